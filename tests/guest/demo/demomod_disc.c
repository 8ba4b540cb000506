// The demo module's disc and sound-library part: it reads HELLO.TXT through
// ioman and sixteen sectors through cdvdman with a completion callback,
// prints their XXH3-64s, the disc type and the clock, and converts a few
// notes to pitches and back through libsd.
#include "xxh3_small.h"

int printf(const char *format, ...);
int open(const char *name, int flags);
int close(int fd);
int read(int fd, void *buffer, int size);
int sceCdRead(unsigned int lsn, unsigned int sectors, void *buffer, void *mode);
int sceCdGetDiskType(void);
int sceCdReadClock(void *clock);
void *sceCdCallback(void (*callback)(int));
unsigned int sceSdNote2Pitch(unsigned int centre_note, unsigned int centre_fine, unsigned int note, int fine);
unsigned int sceSdPitch2Note(unsigned int centre_note, unsigned int centre_fine, unsigned int pitch);

static unsigned char sectors[16 * 2048];
static unsigned char text[2048];

static void print_hash(const char *what, const void *data, unsigned int len) {
    const xu64 h = xxh3_64(data, len);
    printf("demomod: %s %d bytes xxh3 %08x%08x\n", what, len, (unsigned int)(h >> 32), (unsigned int)h);
}

static void read_done(int code) { printf("demomod: cdvdman callback code %d\n", code); }

void demo_disc(void) {
    const int fd = open("cdrom0:\\HELLO.TXT;1", 1);
    const int n = fd >= 0 ? read(fd, text, sizeof text) : fd;
    if (fd >= 0) close(fd);
    if (n >= 0) print_hash("HELLO.TXT", text, (unsigned int)n);
    else printf("demomod: HELLO.TXT not read (%d)\n", n);
    sceCdCallback(read_done);
    if (sceCdRead(16, 16, sectors, 0)) print_hash("sectors 16-31", sectors, sizeof sectors);
    unsigned char clock[8];
    sceCdReadClock(clock);
    printf("demomod: disc type %02x clock %02x:%02x:%02x %02x/%02x/%02x\n", sceCdGetDiskType(), clock[3], clock[2],
           clock[1], clock[5], clock[6], clock[7]);
    static const int notes[][2] = {{60, 0}, {72, 0}, {48, 0}, {69, 0}, {61, -1}, {84, 64}};
    for (unsigned int i = 0; i < sizeof notes / sizeof notes[0]; ++i) {
        const unsigned int pitch = sceSdNote2Pitch(60, 0, (unsigned int)notes[i][0], notes[i][1]);
        printf("demomod: note %d fine %d pitch %04x back %04x\n", notes[i][0], notes[i][1], pitch,
               sceSdPitch2Note(60, 0, pitch));
    }
}
