// The demo module's tone: 880 Hz through a looping block transfer on SPU2
// core 0. The buffer's two halves alternate; the transfer's handler, run at
// each half-buffer boundary, refills the half that has just played, so the
// sine goes on without a break.
#include "demomod_tone_sine.h"

int printf(const char *format, ...);
int sceSdSetParam(unsigned int entry, unsigned int value);
int sceSdBlockTrans(int channel, unsigned int mode, void *buffer, unsigned int size, void *start);
void *sceSdSetTransIntrHandler(int channel, int (*handler)(int, void *), void *arg);

// Two halves of four 1 KiB blocks, each 256 left samples then 256 right.
#define TONE_BYTES 0x2000
#define TONE_HALF (TONE_BYTES / 2)
static short tone[TONE_BYTES / 2] __attribute__((aligned(64)));
static unsigned int phase;  // 8.16 steps into the table
static int next_half;
static int refills;
// 880 Hz at 48 kHz: 880 * 256 / 48000 table steps a sample, in 16.16.
#define TONE_STEP 307582u

static void fill_half(int half) {
    for (int b = 0; b < TONE_HALF / 1024; ++b) {
        short *block = tone + (half * TONE_HALF + b * 1024) / 2;
        for (int i = 0; i < 256; ++i) {
            const short s = tone_sine[(phase >> 16) & 255];
            phase += TONE_STEP;
            block[i] = s;
            block[256 + i] = s;
        }
    }
}

static int half_played(int channel, void *arg) {
    (void)channel;
    (void)arg;
    fill_half(next_half);
    next_half ^= 1;
    if (++refills == 1) printf("demomod: tone handler refilled its first half\n");
    return 0;
}

void demo_tone(void) {
    fill_half(0);
    fill_half(1);
    sceSdSetTransIntrHandler(0, half_played, 0);
    sceSdSetParam(0x0F00, 0x7FFF);  // core 0's sound data input volume, left and right
    sceSdSetParam(0x1000, 0x7FFF);
    sceSdBlockTrans(0, 0x10, tone, TONE_BYTES, 0);  // looping, from the start
    printf("demomod: tone of 880 Hz playing\n");
}
