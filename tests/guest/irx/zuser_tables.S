# The zuser module's imports: two functions of the zmod module's library and
# one beyond the end of its export table.
        .set noreorder
        .text
        .align 2
        .word 0x41e00000, 0, 0x0105
        .ascii "zmodlib\0"
        .globl zmod_triple
zmod_triple:
        .word 0x03e00008, 0x24000002
        .globl zmod_square
zmod_square:
        .word 0x03e00008, 0x24000003
        .globl zmod_missing
zmod_missing:
        .word 0x03e00008, 0x24000009
        .word 0, 0
