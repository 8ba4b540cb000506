/* Reads files of its own disc through the host's file server with its own
   SIF client: stats, opens, seeks and reads each file of a table in chunks
   of odd sizes, and prints where the bytes landed so the test can hash them;
   then the error answers of bad requests. */
#include "sifrpc.h"

static const char* const files[] = {
    "cdrom0:\\SYSTEM.CNF;1",          "cdrom0:\\ONE.BIN;1",
    "cdrom0:\\ODD.BIN;1",             "cdrom0:\\DATA\\SUB\\DEEP\\NESTED.BIN;1",
    "cdrom0:\\DATA\\LARGE.BIN;1",     "cdrom0:\\DATA\\SECTOR.BIN;1",
    "cdrom0:\\EMPTY.BIN;1",
};

static u8 data[0x30000] __attribute__((aligned(64)));
static u8 scratch[64] __attribute__((aligned(64)));

int main(void) {
    sif_init();
    u32 v = fio_init();
    kprint("fileio version %c%c%c%c\n", v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF, v >> 24);
    u8* at = data;
    for (u32 i = 0; i < sizeof files / sizeof files[0]; ++i) {
        const char* name = files[i];
        u32 mode = 0, size = 0;
        int st = fio_getstat(name, &mode, &size);
        int fd = fio_open(name, 1);
        int end = fio_lseek(fd, 0, 2);
        int back = fio_lseek(fd, -20, 0);
        int got = 0, n;
        /* Chunks of 777 bytes, so reads start and end inside sectors. */
        while ((n = fio_read(fd, at + got, 777)) > 0) got += n;
        int past = fio_read(fd, at + got, 100);
        int seek = fio_lseek(fd, 10, 1);
        kprint("file %s stat %d mode %x size %d\n", name, st, mode, size);
        kprint("fd %d end %d back %d past %d seek %d\n", fd, end, back, past, seek);
        kprint("bytes %s at %08x count %d\n", name, (u32)at, got);
        kprint("close %d\n", fio_close(fd));
        at += (got + 63) & ~63;
    }
    u32 mode = 0, size = 0;
    kprint("root stat %d mode %x\n", fio_getstat("cdrom0:\\", &mode, &size), mode);
    kprint("folder stat %d mode %x\n", fio_getstat("cdrom0:\\DATA\\SUB", &mode, &size), mode);
    kprint("other device stat %d\n", fio_getstat("host0:FILE.BIN", &mode, &size));
    kprint("two digits stat %d\n", fio_getstat("cdrom00:\\ONE.BIN;1", &mode, &size));
    kprint("missing stat %d\n", fio_getstat("cdrom0:\\NOPE.BIN;1", &mode, &size));
    kprint("missing open %d\n", fio_open("cdrom0:\\NOPE.BIN;1", 1));
    kprint("dotdot open %d\n", fio_open("cdrom0:\\DATA\\..\\ONE.BIN;1", 1));
    kprint("folder open %d\n", fio_open("cdrom0:\\DATA", 1));
    kprint("write open %d\n", fio_open("cdrom0:\\ONE.BIN;1", 2));
    kprint("bad fd read %d close %d seek %d\n", fio_read(9, scratch, 4), fio_close(9), fio_lseek(9, 0, 0));
    int fd = fio_open("rom0:ROMVER", 1);
    int n = fio_read(fd, scratch, 64);
    scratch[15] = 0;
    kprint("romver fd %d read %d %s\n", fd, n, (char*)scratch);
    kprint("bad whence %d\n", fio_lseek(fd, 0, 3));
    kprint("romver longer %d\n", fio_open("rom0:ROMVERX", 1));
    int two = fio_open("cdrom0:\\ONE.BIN;1", 1);
    kprint("read outside EE memory %d\n", fio_read(two, (void*)0x02000000, 1));
    kprint("done commands %d\n", sif_fileio_done);
    return 0;
}
