/* Integer, 64-bit, memory, branch, jump-table, call and simple float work
   whose results are the same on any MIPS III machine: built for the R5900 it
   runs in the interpreter, built for MIPS III n32 it runs under qemu, and the
   two result tables must be byte-identical. */
#include "guest.h"

#define MAX_RESULTS 4096
u64 results[MAX_RESULTS];
u32 nresults;

static void put(u64 v) {
    if (nresults < MAX_RESULTS) results[nresults++] = v;
}

/* Inputs through volatile storage, so that nothing folds at compile time. */
static volatile u32 w32[] = {0, 1, 2, 7, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x12345678, 0xDEADBEEF, 1000003};
static volatile u64 w64[] = {0,
                             1,
                             0x7FFFFFFFFFFFFFFFull,
                             0x8000000000000000ull,
                             0xFFFFFFFFFFFFFFFFull,
                             0x0123456789ABCDEFull,
                             0xFEDCBA9876543210ull,
                             0x00000000FFFFFFFFull};
#define N32 (sizeof w32 / sizeof w32[0])
#define N64 (sizeof w64 / sizeof w64[0])

/* Widening products through the multiply unit itself. The compiler would
   call __muldi3 for them in R5900 mode, so both builds use the same two
   instructions, which both instruction sets have. */
static u64 mulu_wide(u32 a, u32 b) {
    u32 hi, lo;
    __asm__("multu %2, %3\n mfhi %0\n mflo %1\n" : "=r"(hi), "=r"(lo) : "r"(a), "r"(b) : "hi", "lo");
    return (u64)hi << 32 | lo;
}
static u64 muls_wide(u32 a, u32 b) {
    u32 hi, lo;
    __asm__("mult %2, %3\n mfhi %0\n mflo %1\n" : "=r"(hi), "=r"(lo) : "r"(a), "r"(b) : "hi", "lo");
    return (u64)hi << 32 | lo;
}
/* The low 64 bits of a 64-bit product from 32-bit pieces. */
static u64 mul64(u64 a, u64 b) {
    return mulu_wide((u32)a, (u32)b) + ((u64)((u32)a * (u32)(b >> 32) + (u32)(a >> 32) * (u32)b) << 32);
}

__attribute__((noinline)) static void integer32(void) {
    for (u32 i = 0; i < N32; i++) {
        for (u32 j = 0; j < N32; j++) {
            u32 a = w32[i], b = w32[j];
            i32 sa = (i32)a, sb = (i32)b;
            put((u64)(i64)(i32)(a + b) ^ ((u64)(a - b) << 32));
            put((a & b) ^ ((u64)(a | b) << 32));
            put((u64)(a ^ b) | ((u64)(u32)~(a | b) << 32));
            put((u64)(sa < sb) | (u64)(a < b) << 1 | (u64)(sa <= sb) << 2 | (u64)(a >= b) << 3);
            put((u64)(a << (b & 31)) | ((u64)(a >> (b & 31)) << 32));
            put((u64)(i64)(sa >> (b & 31)));
            put(mulu_wide(a, b));
            put(muls_wide(a, b));
            put((u64)(u32)(a * b));
            if (b != 0) {
                put(a / b);
                put(a % b);
                if (!(sa == (i32)0x80000000 && sb == -1)) {
                    put((u64)(i64)(sa / sb));
                    put((u64)(i64)(sa % sb));
                }
            }
        }
        put((u64)(i64)(i32)(w32[i] + 0x7FFF));
        put((u64)(i64)(i32)(w32[i] - 0x8000));
        put(w32[i] < 100);
        put((i32)w32[i] < -5);
    }
}

__attribute__((noinline)) static void integer64(void) {
    for (u32 i = 0; i < N64; i++) {
        for (u32 j = 0; j < N64; j++) {
            u64 a = w64[i], b = w64[j];
            i64 sa = (i64)a, sb = (i64)b;
            put(a + b);
            put(a - b);
            put(a & ~b);
            put((u64)(sa < sb) | (u64)(a < b) << 1);
            put(a << (b & 63));
            put(a >> (b & 63));
            put((u64)(sa >> (b & 63)));
            put(mul64(a, b));
            if (b != 0) {
                put(a / b);
                put(a % b);
            }
        }
        put(w64[i] << 7);
        put(w64[i] >> 40);
        put((u64)((i64)w64[i] >> 33));
        put(w64[i] + 0x12345);
    }
}

struct __attribute__((packed)) Unaligned {
    u8 pad;
    u16 h;
    u32 w;
    u64 d;
};

static u8 buffer[64] __attribute__((aligned(16)));

__attribute__((noinline)) static void memory(void) {
    for (u32 i = 0; i < 64; i++) buffer[i] = (u8)(i * 37 + 11);
    for (u32 off = 0; off < 8; off++) {
        volatile struct Unaligned* u = (volatile struct Unaligned*)(buffer + off);
        put(u->h);
        put(u->w);
        put(u->d);
    }
    for (u32 off = 0; off < 8; off++) {
        volatile struct Unaligned* u = (volatile struct Unaligned*)(buffer + 24 + off);
        u->w = 0xA1B2C3D4u + off;
        u->d = 0x1122334455667788ull * (off + 1);
        u->h = (u16)(0xBEEF + off);
    }
    for (u32 i = 0; i < 64; i += 8) {
        u64 v;
        memcpy(&v, buffer + i, 8);
        put(v);
    }
    volatile i8* sb = (volatile i8*)buffer;
    volatile i16* sh = (volatile i16*)buffer;
    volatile i32* sw = (volatile i32*)buffer;
    volatile u16* uh = (volatile u16*)buffer;
    volatile u32* uw = (volatile u32*)buffer;
    for (u32 i = 0; i < 8; i++) {
        put((u64)(i64)sb[i * 5]);
        put((u64)(i64)sh[i * 3]);
        put((u64)(i64)sw[i]);
        put(uh[i * 3]);
        put(uw[i]);
        put(((volatile u8*)buffer)[i * 7]);
    }
    /* the sign-extending byte and halfword loads and the zero-extending
       word load, which the compiler seldom picks itself */
    for (u32 i = 0; i < 4; i++) {
        u64 b, h, w;
        __asm__ volatile("lb %0, 0(%3)\n lh %1, 0(%4)\n lwu %2, 0(%5)\n"
                         : "=&r"(b), "=&r"(h), "=&r"(w)
                         : "r"(buffer + 9 * i), "r"(buffer + 6 * i), "r"(buffer + 12 * i)
                         : "memory");
        put(b);
        put(h);
        put(w);
    }
    sb[3] = -2;
    sh[5] = -300;
    sw[3] = -70000;
    put(((volatile u64*)buffer)[0]);
    put(((volatile u64*)buffer)[1]);
}

/* Branch-likely forms in both instruction sets: the delay slot runs only
   when the branch is taken. */
__attribute__((noinline)) static u32 likely_count(u32 a, u32 b) {
    u32 r = 0;
    __asm__ volatile(
        ".set push\n.set noreorder\n"
        "beql %1, %2, 1f\n"
        "addiu %0, %0, 1\n"
        "addiu %0, %0, 16\n"
        "1: bnel %1, %2, 2f\n"
        "addiu %0, %0, 256\n"
        "addiu %0, %0, 4096\n"
        "2: blezl %1, 3f\n"
        "addiu %0, %0, 8192\n"
        "3:\n.set pop\n"
        : "+r"(r)
        : "r"(a), "r"(b));
    return r;
}

__attribute__((noinline)) static u32 classify(u32 x) {
    switch (x) {
    case 0: return 11;
    case 1: return 23;
    case 2: return 37;
    case 3: return 41;
    case 4: return 59;
    case 5: return 61;
    case 6: return 73;
    case 7: return 89;
    case 8: return 97;
    case 9: return 101;
    default: return x * 3;
    }
}

static u32 f_add(u32 a, u32 b) { return a + b; }
static u32 f_sub(u32 a, u32 b) { return a - b; }
static u32 f_mul(u32 a, u32 b) { return a * b; }
static u32 f_xor(u32 a, u32 b) { return a ^ b; }
static u32 (*const volatile table[4])(u32, u32) = {f_add, f_sub, f_mul, f_xor};

__attribute__((noinline)) static u32 fib(u32 n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }

__attribute__((noinline)) static u32 ackermann(u32 m, u32 n) {
    if (m == 0) return n + 1;
    if (n == 0) return ackermann(m - 1, 1);
    return ackermann(m - 1, ackermann(m, n - 1));
}

__attribute__((noinline)) static void control(void) {
    for (u32 i = 0; i < N32; i++)
        for (u32 j = 0; j < N32; j++) put(likely_count(w32[i], w32[j]));
    for (u32 x = 0; x < 14; x++) put(classify(x));
    for (u32 k = 0; k < 4; k++)
        for (u32 i = 0; i < N32; i++) put(table[k](w32[i], w32[(i + 3) % N32]));
    put(fib(18));
    put(ackermann(2, 5));
    u32 loops = 0;
    for (volatile u32 i = 0; i < 1000; i++) loops += i & 3;
    put(loops);
}

/* Floats in the normal range, where the console's rules and IEEE agree.
   They are given as bit patterns: the compiler's R5900 target rounds float
   literals toward zero, as the console does, so 0.001f would not be the same
   number in both builds. */
static volatile u32 fin_bits[] = {0x3F800000, 0xC0200000, 0x40500000, 0x447A0000,
                                  0x3E000000, 0xC0F80000, 0x4640E6B6, 0x3A83126F};
#define NF (sizeof fin_bits / sizeof fin_bits[0])
static float fin_at(u32 i) {
    float f;
    u32 u = fin_bits[i];
    memcpy(&f, &u, 4);
    return f;
}

static u32 bits(float f) {
    u32 u;
    memcpy(&u, &f, 4);
    return u;
}

__attribute__((noinline)) static void floats(void) {
    for (u32 i = 0; i < NF; i++) {
        for (u32 j = 0; j < NF; j++) {
            float a = fin_at(i), b = fin_at(j);
            put(bits(a + b) | (u64)bits(a * b) << 32);
            put(bits(a - b) | (u64)bits(a / b) << 32);
            put((u64)(a < b) | (u64)(a <= b) << 1 | (u64)(a == b) << 2);
        }
        put((u64)(i64)(i32)fin_at(i));
        put(bits((float)(i32)(i * 1000 - 3000)));
        put(bits(-fin_at(i)) | (u64)bits(__builtin_fabsf(fin_at(i))) << 32);
    }
}

int main(void) {
    integer32();
    integer64();
    memory();
    control();
    floats();
#if defined(_ABIN32)
    zl_write(1, results, nresults * 8);
#endif
    return (int)nresults;
}
