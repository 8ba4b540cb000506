/* MIPS I work whose results are the same on any MIPS I machine: integer
   arithmetic, shifts, multiply and divide, loads and stores of every width
   and the unaligned pairs at every offset, branches with their delay slots,
   jumps through registers and tables, calls and returns. Built for the IOP
   (mode r3000) it runs in the R3000 interpreter; built as a Linux program
   (mode r3000-linux) it runs under qemu-mipsel and writes its table to
   standard output. The two tables must be byte-identical. Division by zero
   is left out: qemu divides by one there, the console does not. */
#include "guest.h"

#define MAX_RESULTS 8192
u32 results[MAX_RESULTS];
u32 nresults;

static void put(u32 v) {
    if (nresults < MAX_RESULTS) results[nresults++] = v;
}

static volatile u32 w[] = {0,          1,          2,          7,          31,         32,         33,
                           0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x12345678, 0xDEADBEEF, 1000003,    0xFFFF8000,
                           0x00008000, 0xFFFFFFFE};
#define NW (sizeof w / sizeof w[0])

/* The branch and jump cases, in r3000_branch.S. */
u32 br_cases(u32 a, u32 b);
u32 br_link(u32 a);
u32 br_jalr(u32 a);

static void mul_div(u32 a, u32 b) {
    u32 hi, lo;
    __asm__ volatile("mult %2, %3\n mfhi %0\n mflo %1" : "=r"(hi), "=r"(lo) : "r"(a), "r"(b));
    put(hi), put(lo);
    __asm__ volatile("multu %2, %3\n mfhi %0\n mflo %1" : "=r"(hi), "=r"(lo) : "r"(a), "r"(b));
    put(hi), put(lo);
    if (b == 0) return;
    __asm__ volatile("div $0, %2, %3\n mfhi %0\n mflo %1" : "=r"(hi), "=r"(lo) : "r"(a), "r"(b));
    put(hi), put(lo);
    __asm__ volatile("divu $0, %2, %3\n mfhi %0\n mflo %1" : "=r"(hi), "=r"(lo) : "r"(a), "r"(b));
    put(hi), put(lo);
}

__attribute__((noinline)) static void alu(void) {
    for (u32 i = 0; i < NW; i++) {
        for (u32 j = 0; j < NW; j++) {
            u32 a = w[i], b = w[j];
            i32 sa = (i32)a, sb = (i32)b;
            put(a + b), put(a - b), put(a & b), put(a | b), put(a ^ b), put(~(a | b));
            put((u32)(sa < sb) | (u32)(a < b) << 1);
            put(a << (b & 31)), put(a >> (b & 31)), put((u32)(sa >> (b & 31)));
            mul_div(a, b);
        }
        u32 a = w[i];
        put(a + 0x7FFF), put(a - 0x8000), put(a < 100), put((i32)a < -5), put((i32)a < 0x7FFF);
        put(a & 0xF0F0), put(a | 0x8001), put(a ^ 0xFFFF), put(a << 7), put(a >> 13), put((u32)((i32)a >> 29));
        put(a * 10), put(a * 0x10001);
    }
}

/* Every width at every offset, and the unaligned pairs through the asm forms. */
__attribute__((noinline)) static void memory(void) {
    static volatile u8 buf[24];
    for (u32 k = 0; k < sizeof buf; k++) buf[k] = (u8)(0x81 + 37 * k);
    for (u32 off = 0; off < 8; off++) {
        volatile u8* p = buf + off;
        put((u32)(i32) * (volatile i8*)p), put(*p);
        if ((off & 1) == 0) put((u32)(i32) * (volatile i16*)p), put(*(volatile u16*)p);
        if ((off & 3) == 0) put(*(volatile u32*)p);
        u32 l = 0x11223344, r = 0x55667788;
        __asm__ volatile("lwl %0, 0(%2)\n lwr %1, 0(%2)" : "+r"(l), "+r"(r) : "r"(p) : "memory");
        put(l), put(r);
        u32 pair;
        __asm__ volatile("lwl %0, 3(%1)\n lwr %0, 0(%1)" : "=&r"(pair) : "r"(p) : "memory");
        put(pair);
    }
    for (u32 off = 0; off < 4; off++) {
        static volatile u32 words[4];
        words[0] = 0xA1A2A3A4, words[1] = 0xB1B2B3B4, words[2] = 0xC1C2C3C4, words[3] = 0xD1D2D3D4;
        volatile u8* p = (volatile u8*)words + 4 + off;
        __asm__ volatile("swl %0, 0(%1)" : : "r"(0x01020304), "r"(p) : "memory");
        __asm__ volatile("swr %0, 4(%1)" : : "r"(0x05060708), "r"(p) : "memory");
        __asm__ volatile("swl %0, 3(%1)\n swr %0, 0(%1)" : : "r"(0x090A0B0C), "r"((volatile u8*)words + off)
                         : "memory");
        put(words[0]), put(words[1]), put(words[2]), put(words[3]);
        buf[off] = (u8)(off * 3);
        *(volatile u16*)(buf + 8 + 2 * off) = (u16)(0xFE00 + off);
        put(*(volatile u32*)buf), put(*(volatile u32*)(buf + 8)), put(*(volatile u32*)(buf + 12));
    }
}

/* A dense switch: the compiler makes a table of addresses and a jr through it. */
__attribute__((noinline)) static u32 dense(u32 k) {
    switch (k) {
    case 0: return 0x100;
    case 1: return w[1] + 5;
    case 2: return w[2] * 3;
    case 3: return w[3] ^ 0x55;
    case 4: return 0x404;
    case 5: return w[5] << 2;
    case 6: return 66;
    case 7: return w[7] - 9;
    case 8: return 0x808;
    case 9: return w[9] >> 3;
    default: return 0xDEF;
    }
}

typedef u32 (*op_fn)(u32, u32);
__attribute__((noinline)) static u32 op_add(u32 a, u32 b) { return a + b; }
__attribute__((noinline)) static u32 op_sub(u32 a, u32 b) { return a - b; }
__attribute__((noinline)) static u32 op_mix(u32 a, u32 b) { return (a << 3) ^ (b >> 2); }
static op_fn volatile ops[] = {op_add, op_sub, op_mix};

__attribute__((noinline)) static u32 fib(u32 n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }

/* More arguments than registers: the rest go on the stack. */
__attribute__((noinline)) static u32 many(u32 a, u32 b, u32 c, u32 d, u32 e, u32 f, u32 g) {
    return a + 2 * b + 3 * c + 4 * d + 5 * e + 6 * f + 7 * g;
}

__attribute__((noinline)) static void control(void) {
    for (u32 i = 0; i < NW; i++)
        for (u32 j = 0; j < NW; j += 3) put(br_cases(w[i], w[j]));
    for (u32 i = 0; i < NW; i++) put(br_link(w[i])), put(br_jalr(w[i]));
    for (u32 k = 0; k < 13; k++) put(dense(k));
    for (u32 i = 0; i < NW; i++)
        for (u32 k = 0; k < 3; k++) put(ops[k](w[i], w[(i + 5) % NW]));
    put(fib(15));
    put(many(w[1], w[2], w[3], w[4], w[5], w[6], w[10]));
}

int main(void) {
    alu();
    memory();
    control();
#if defined(ZL_LINUX)
    zl_write(1, results, nresults * 4);
#endif
    return (int)nresults;
}
