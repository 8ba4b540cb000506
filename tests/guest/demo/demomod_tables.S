# The library tables of the demo's IOP module: what it imports from the
# libraries the host serves.
#include "irx_tables.h"
        .set noreorder
        .text
        .align 2


        import_table "stdio\0\0\0", 0x101
        stub printf, 4
        .word 0, 0

        import_table "sysclib\0", 0x101
        stub sprintf, 19
        stub strcat, 20
        stub strcpy, 23
        stub strlen, 27
        .word 0, 0

        import_table "thbase\0\0", 0x101
        stub CreateThread, 4
        stub StartThread, 6
        stub GetThreadId, 20
        stub DelayThread, 33
        .word 0, 0

        import_table "sifcmd\0\0", 0x101
        stub sceSifSetCmdBuffer, 8
        stub sceSifAddCmdHandler, 10
        stub sceSifSendCmd, 12
        stub sceSifSetRpcQueue, 19
        stub sceSifRegisterRpc, 17
        stub sceSifRpcLoop, 22
        stub sceSifGetOtherData, 23
        stub sceSifBindRpc, 15
        stub sceSifCallRpc, 16
        .word 0, 0

        import_table "sifman\0\0", 0x101
        stub sceSifSetDmaIntr, 32
        .word 0, 0

        import_table "sio2man\0", 0x201
        stub sio2_transfer, 25
        .word 0, 0

        import_table "sdrdrv\0\0", 0x101
        stub sdrSetUserCommandFunction, 5
        .word 0, 0
