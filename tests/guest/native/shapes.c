/* Code shapes for the native-emission harness: each t_* function is run
   natively and in the interpreter from the same state, and everything it
   leaves in registers and memory must match. Inputs come from volatile
   globals so that the compiler cannot fold the work away. */
#include "guest.h"

typedef unsigned long long u64v;

volatile u32 in32[16] = {1, 2, 3, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 17, 40, 5, 9, 250, 0x1234, 7, 0, 31, 33};
volatile u64 in64[8] = {0x123456789ABCDEF0ull, 0xFFFFFFFF00000001ull, 0x8000000000000000ull, 1, 0x7FFFFFFFFFFFFFFFull,
                        0x00000000FFFFFFFFull, 63, 0xFEDCBA9876543210ull};
/* The tests write separate parts: t_arith 0..15, t_switch 16..24, t_calls 30, t_memory 40 and 41.
   A new test needs indices of its own, or it overwrites another's results. */
u32 out[64];
u64 out64[32];

/* Packing puts w at offset 1, d at 5 and h at 13, so the compiler has to reach them with unaligned
   accesses. */
struct __attribute__((packed)) Packed {
    u8 tag;
    u32 w;
    u64 d;
    u16 h;
};
struct Packed packed_in = {1, 0xA1B2C3D4, 0x1122334455667788ull, 0xBEEF};
struct Packed packed_out;

u32 t_arith(void) {
    u32 s = 0;
    for (int i = 0; i < 16; i++) {
        u32 a = in32[i], b = in32[(i + 3) & 15];
        s += (a << (b & 31)) ^ (a >> 3) ^ (u32)((i32)a >> (b & 7));
        s -= a | ~b;
        s += (a < b) + ((i32)a < (i32)b) * 2;
        out[i] = s;
    }
    return s;
}

u32 t_wide(void) {
    u64 s = 0;
    for (int i = 0; i < 8; i++) {
        u64 a = in64[i], b = in64[(i + 1) & 7];
        s += a + b;
        s ^= (a << (b & 63)) | (a >> 7);
        /* The count runs from 0 to 35, so the last round shifts by more than 32. */
        s -= (u64)((i64)a >> (i * 5));
        s += (a < b) + ((i64)a < (i64)b);
        s = ~(s | b) + (a & 0xFFFF0000FFFFull);
        out64[i] = s;
        /* The low word is sign-extended before the 64-bit add: 0x9ABCDEF0 becomes
           0xFFFFFFFF9ABCDEF0. */
        out64[i + 8] = (i64)(i32)(u32)a + b;
        out64[i + 16] = a * 3 + (b << 32);
    }
    return (u32)(s >> 32) ^ (u32)s;
}

__attribute__((noinline)) static u32 pick(u32 k) {
    switch (k) {
    case 0: return in32[1] + 10;
    case 1: return in32[2] * 3;
    case 2: return in32[3] ^ 5;
    case 3: return in32[4] - 1;
    case 4: return in32[5] + 7;
    case 5: return in32[6] << 2;
    case 6: return 66;
    default: return 99;
    }
}

u32 t_switch(void) {
    u32 s = 0;
    for (u32 k = 0; k < 9; k++) {
        /* in32[13] is 0, so k reaches pick unchanged, and 7 and 8 take the default case. */
        s = s * 31 + pick(k + in32[13]);
        out[16 + k] = s;
    }
    return s;
}

__attribute__((noinline)) u32 leaf(u32 x) { return x * 2 + 1; }
typedef u32 (*Fn)(u32);
__attribute__((noinline)) u32 twice(u32 x) { return leaf(leaf(x)); }
Fn table[3] = {leaf, twice, 0};

/* Called natively, left to the interpreter by the harness, and calling
   native code again. */
__attribute__((noinline)) u32 middle(u32 x) {
    u32 r = 0;
    for (u32 i = 0; i < x; i++) r += leaf(i) + twice(i);
    return r;
}

u32 t_calls(void) {
    u32 s = 0;
    /* The loop stops before the null third entry. leaf(17) = 35 and twice(40) = 163; middle(5)
       then adds 80, for 278. */
    for (int i = 0; i < 2; i++) s += table[i](in32[i + 6]);
    s += middle(in32[8]);
    out[30] = s;
    return s;
}

__attribute__((noinline)) u32 fib(u32 n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }
u32 t_recursion(void) { return fib(in32[9] + 3); }

u32 t_memory(void) {
    static u8 buf[64] __attribute__((aligned(16)));
    for (int i = 0; i < 64; i++) buf[i] = (u8)(in32[i & 15] + i);
    memcpy(&packed_out, &packed_in, sizeof packed_out);
    packed_out.w += packed_in.w;
    packed_out.d ^= packed_in.d << 4;
    packed_out.h = (u16)(packed_out.h + 3);
    u32 s = 0;
    for (int i = 0; i < 60; i++) {
        /* Masking the index keeps each access aligned, as MIPS halfword and word loads require: i
           = 7 reads byte 7, halfwords at 6 and the word at 4. */
        s += *(volatile i8*)&buf[i] + *(volatile u16*)&buf[i & ~1] + *(volatile i16*)&buf[i & ~1];
        s ^= *(volatile u32*)&buf[i & ~3];
    }
    /* The scratchpad and an uncached RAM mirror. */
    volatile u32* spr = (volatile u32*)0x70000100;
    volatile u64* spr64 = (volatile u64*)0x70000108;
    /* Setting this address bit names the same RAM word as out[40]; the value is written and read
       back through the mirror alone. */
    volatile u32* mirror = (volatile u32*)(0x20000000 | (u32)&out[40]);
    spr[0] = s;
    *spr64 = in64[0];
    mirror[0] = spr[0] + 1;
    s += mirror[0] + (u32)*spr64;
    out[41] = s;
    return s;
}

u32 t_loop(void) {
    u32 n = in32[10], s = 0;
    while (n != 0) {
        s += n & 3;
        n--;
    }
    /* The test looks at bit 20 alone, not at a limit. From 375, the eighth step gives 2463655,
       which is past 0x100000 but has the bit clear, so a ninth step ends it at 7390966. */
    do {
        s = s * 3 + 1;
    } while ((s & 0x100000) == 0);
    return s;
}

int main(void) {
    return (int)(t_arith() + t_wide() + t_switch() + t_calls() + t_recursion() + t_memory() + t_loop());
}
