# The shapes of an IOP module's library tables, for the modules' table
# files: an import table's head (magic, link word, version, the library's
# name in 8 bytes), each imported function's stub (jr ra with the function
# number in the delay slot's addiu) and its label. A table ends with two 0
# words.
        .macro import_table name, version
        .word 0x41e00000, 0, \version
        .ascii "\name"
        .endm
        .macro stub label, fno
        .globl \label
\label:
        .word 0x03e00008, 0x24000000 + \fno
        .endm
