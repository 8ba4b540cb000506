# The library tables of the zmod module: what it imports from the libraries
# the host serves, and the library it exports itself.
#include "irx_tables.h"
        .set noreorder
        .text
        .align 2


        import_table "stdio\0\0\0", 0x101
        stub printf, 4
        .word 0, 0

        import_table "sysclib\0", 0x101
        stub strlen, 27
        .word 0, 0

        import_table "thbase\0\0", 0x101
        stub SleepThread, 24
        .word 0, 0

        import_table "thsemap\0", 0x101
        stub CreateSema, 4
        .word 0, 0

        import_table "loadcore", 0x101
        stub RegisterLibraryEntries, 6
        .word 0, 0

        import_table "excepman", 0x101
        stub ExcepmanLacking, 5
        .word 0, 0

        .globl zmod_exports
zmod_exports:
        .word 0x41c00000, 0, 0x101
        .ascii "zmodlib\0"
        .word twice, plus7, zfn_triple, zfn_square, 0
