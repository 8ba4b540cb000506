/* Links every kit helper into console code, in both R5900 modes, and leaves
   its results in a table a harness can read through the symbol "results". */
#include "guest.h"

volatile u64 inputs[2] = {0x123456789ABCDEF0ull, 0x1234567ull};
u64 results[8];
static char zeroed[64];

int main(void) {
    u64 a = inputs[0], b = inputs[1];
    results[0] = a * b;
    results[1] = a / b;
    results[2] = a % b;
    results[3] = (u64)((i64)a / -(i64)b);
    results[4] = (u64)((i64)a % -(i64)b);
    results[5] = (u64)__builtin_clzll(b) + (u64)__builtin_clz((u32)b);
    for (int i = 0; i < 64; i++) results[6] += (u8)zeroed[i];  /* .bss was cleared */
    memset(zeroed, 1, sizeof zeroed);
    results[7] = (u64)memcmp(&results[0], &results[0], 8);
    return (int)results[6];
}
