/* IOP work that calls out to the host between rounds: the host-served
   function at 0x3000 is where a test takes snapshots, in the middle of main
   and of the nested calls that lead to it. */
#include "guest.h"

#define HOST_CALL ((u32(*)(u32, u32))0x00003000)

u32 table[2048];
static volatile u32 seed = 0x9E3779B9;

__attribute__((noinline)) static u32 mix(u32 x, u32 k) {
    x ^= x >> 15;
    x *= 0x2C1B3C6D;
    x ^= k + (x << 7);
    return x ^ (x >> 13);
}

__attribute__((noinline)) static u32 round_of(u32 h, u32 round) {
    for (u32 i = 0; i < 2048; i++) {
        h = mix(h ^ table[(i * 7 + round) & 2047], i + round);
        table[i] = h;
        if ((i & 511) == 511) h += HOST_CALL(round, i);
    }
    return h;
}

int main(void) {
    u32 h = seed;
    for (u32 round = 0; round < 6; round++) h = round_of(h, round);
    return (int)h;
}
