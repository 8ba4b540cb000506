/* A MIPS I compute kernel for the R3000 interpreter's benchmark: CRC-32 over
   64 KiB and an insertion sort of 1,500 words, REPS times. Built for the IOP
   it runs in the interpreter; built as a Linux program it runs under
   qemu-mipsel and writes its result, so both run the same instructions. */
#include "guest.h"

#ifndef REPS
#define REPS 1
#endif

static u8 buf[65536];
static u32 crc_table[256];
static u32 words[1500];

__attribute__((noinline)) static u32 crc32(const u8* p, u32 n) {
    u32 c = 0xFFFFFFFF;
    for (u32 i = 0; i < n; i++) c = crc_table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return ~c;
}

__attribute__((noinline)) static u32 sort(u32 seed) {
    u32 x = seed | 1;
    for (u32 i = 0; i < 1500; i++) x = x * 1103515245 + 12345, words[i] = x >> 8;
    for (u32 i = 1; i < 1500; i++) {
        u32 v = words[i], j = i;
        while (j > 0 && words[j - 1] > v) words[j] = words[j - 1], j--;
        words[j] = v;
    }
    return words[0] ^ words[749] ^ words[1499];
}

int main(void) {
    for (u32 i = 0; i < 256; i++) {
        u32 c = i;
        for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320 ^ (c >> 1) : c >> 1;
        crc_table[i] = c;
    }
    for (u32 i = 0; i < sizeof buf; i++) buf[i] = (u8)(i * 131 + (i >> 7));
    u32 r = 0;
    for (int k = 0; k < REPS; k++) r += crc32(buf, sizeof buf) + sort((u32)k);
#if defined(ZL_LINUX)
    zl_write(1, &r, 4);
#endif
    return (int)r;
}
