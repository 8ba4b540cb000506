# The library tables of the demo module's disc and sound part.
#include "irx_tables.h"
        .set noreorder
        .text
        .align 2

        import_table "ioman\0\0\0", 0x101
        stub open, 4
        stub close, 5
        stub read, 6
        .word 0, 0

        import_table "cdvdman\0", 0x101
        stub sceCdRead, 6
        stub sceCdGetDiskType, 12
        stub sceCdReadClock, 24
        stub sceCdCallback, 37
        .word 0, 0

        import_table "libsd\0\0\0", 0x101
        stub sceSdNote2Pitch, 13
        stub sceSdPitch2Note, 14
        .word 0, 0
