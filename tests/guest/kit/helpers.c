/* The runtime helpers the compiler calls for these programs, which have no
   libgcc: 64-bit multiply, divide and count-leading-zeros, and the memory
   procedures. Each is written with 32x32 multiplies, shifts, adds and
   compares only, so none of them can turn into a call to itself; the memory
   loops are kept from being turned back into memset/memcpy calls. */
#include "guest.h"

#define NO_LIBCALL __attribute__((optimize("no-tree-loop-distribute-patterns")))

/* One widening 32 x 32 multiply. Written as MULTU: for the R5900, which
   has no 64-bit multiply, gcc would turn a C widening multiply back into a
   call of __muldi3. */
static u64 mul_wide(u32 a, u32 b) {
    u32 lo, hi;
    __asm__("multu %2, %3\n\tmflo %0\n\tmfhi %1" : "=r"(lo), "=r"(hi) : "r"(a), "r"(b) : "hi", "lo");
    return ((u64)hi << 32) | lo;
}

u64 __muldi3(u64 a, u64 b) {
    u32 al = (u32)a, ah = (u32)(a >> 32), bl = (u32)b, bh = (u32)(b >> 32);
    u64 low = mul_wide(al, bl);
    u32 cross = al * bh + ah * bl;
    return low + ((u64)cross << 32);
}

/* Unsigned shift-and-subtract division; a divisor of 0 gives all ones and the
   dividend as remainder, as the hardware divider does for 32 bits. */
static u64 udivmod(u64 n, u64 d, u64* rem) {
    if (d == 0) {
        if (rem) *rem = n;
        return ~(u64)0;
    }
    u64 q = 0, r = 0;
    int bits = 64 - __clzdi2(n | 1);
    for (int i = bits - 1; i >= 0; i--) {
        u64 top = r >> 63;  /* the shifted remainder may need a 65th bit */
        r = (r << 1) | ((n >> i) & 1);
        if (top || r >= d) {
            r -= d;
            q |= (u64)1 << i;
        }
    }
    if (rem) *rem = r;
    return q;
}

u64 __udivdi3(u64 a, u64 b) { return udivmod(a, b, 0); }

u64 __umoddi3(u64 a, u64 b) {
    u64 r;
    udivmod(a, b, &r);
    return r;
}

i64 __divdi3(i64 a, i64 b) {
    u64 ua = a < 0 ? -(u64)a : (u64)a, ub = b < 0 ? -(u64)b : (u64)b;
    u64 q = udivmod(ua, ub, 0);
    return (i64)(((a < 0) != (b < 0)) ? -q : q);
}

i64 __moddi3(i64 a, i64 b) {
    u64 ua = a < 0 ? -(u64)a : (u64)a, ub = b < 0 ? -(u64)b : (u64)b, r;
    udivmod(ua, ub, &r);
    return (i64)(a < 0 ? -r : r);
}

int __clzsi2(u32 a) {
    int n = 0;
    if (a == 0) return 32;
    if (!(a & 0xFFFF0000u)) { n += 16; a <<= 16; }
    if (!(a & 0xFF000000u)) { n += 8; a <<= 8; }
    if (!(a & 0xF0000000u)) { n += 4; a <<= 4; }
    if (!(a & 0xC0000000u)) { n += 2; a <<= 2; }
    if (!(a & 0x80000000u)) n += 1;
    return n;
}

int __clzdi2(u64 a) {
    u32 hi = (u32)(a >> 32);
    return hi ? __clzsi2(hi) : 32 + __clzsi2((u32)a);
}

NO_LIBCALL void* memcpy(void* dst, const void* src, size_t n) {
    u8* d = dst;
    const u8* s = src;
    while (n--) *d++ = *s++;
    return dst;
}

NO_LIBCALL void* memmove(void* dst, const void* src, size_t n) {
    u8* d = dst;
    const u8* s = src;
    if (d < s) {
        while (n--) *d++ = *s++;
    } else {
        while (n--) d[n] = s[n];
    }
    return dst;
}

NO_LIBCALL void* memset(void* dst, int c, size_t n) {
    u8* d = dst;
    while (n--) *d++ = (u8)c;
    return dst;
}

int memcmp(const void* a, const void* b, size_t n) {
    const u8 *x = a, *y = b;
    for (size_t i = 0; i < n; i++)
        if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
    return 0;
}
