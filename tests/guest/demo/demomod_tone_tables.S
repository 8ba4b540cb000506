# The library tables of the demo module's tone.
#include "irx_tables.h"
        .set noreorder
        .text
        .align 2

        import_table "libsd\0\0\0", 0x101
        stub sceSdSetParam, 5
        stub sceSdBlockTrans, 18
        stub sceSdSetTransIntrHandler, 26
        .word 0, 0
