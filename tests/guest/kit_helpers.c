/* Checks the kit's 64-bit helpers against the native 64-bit instructions of
   MIPS III (run under qemu-user); exits with the number of mismatches. */
#include "print.h"

static u64 rng = 0x9E3779B97F4A7C15ull;

/* Each step is a shift and xor of the state, so a state of 0 would yield 0 forever; the seed must
   be nonzero. */
static u64 next(void) {
    rng ^= rng << 13;
    rng ^= rng >> 7;
    rng ^= rng << 17;
    return rng;
}

/* For v = 0 the probe bit shifts out to 0, which ends the loop with n = 64. */
static int clz_ref(u64 v) {
    int n = 0;
    for (u64 bit = 1ull << 63; bit && !(v & bit); bit >>= 1) n++;
    return n;
}

static int failures;

static void check(const char* what, u64 a, u64 b, u64 got, u64 want) {
    if (got == want) return;
    failures++;
    out_text(what);
    out_char(' ');
    out_hex(a);
    out_char(' ');
    out_hex(b);
    out_text(" got ");
    out_hex(got);
    out_text(" want ");
    out_hex(want);
    out_char('\n');
}

static const u64 EDGES[] = {0, 1, 2, 3, 10, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x100000000ull,
                            0x7FFFFFFFFFFFFFFFull, 0x8000000000000000ull, 0x8000000000000001ull,
                            0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFEull, 0xC000000000000000ull};

/* A zero divisor skips all four divisions, and the most negative value over -1 skips the signed
   pair, since C leaves those undefined and no native answer exists to compare with. */
static void one(u64 a, u64 b) {
    check("muldi3", a, b, __muldi3(a, b), a * b);
    if (b != 0) {
        check("udivdi3", a, b, __udivdi3(a, b), a / b);
        check("umoddi3", a, b, __umoddi3(a, b), a % b);
        if (!(a == 0x8000000000000000ull && b == ~0ull)) {
            check("divdi3", a, b, (u64)__divdi3((i64)a, (i64)b), (u64)((i64)a / (i64)b));
            check("moddi3", a, b, (u64)__moddi3((i64)a, (i64)b), (u64)((i64)a % (i64)b));
        }
    }
    check("clzdi2", a, 0, a ? (u64)__clzdi2(a) : 64, (u64)clz_ref(a));
    /* The reference counts 64 bits, so a zero-extended word has 32 extra leading zeros to take
       off: for 1, 63 - 32 = 31. */
    check("clzsi2", (u32)a, 0, (u32)a ? (u64)__clzsi2((u32)a) : 32, (u64)clz_ref((u32)a) - 32);
}

int main(void) {
    unsigned n = sizeof EDGES / sizeof EDGES[0];
    for (unsigned i = 0; i < n; i++)
        for (unsigned j = 0; j < n; j++) one(EDGES[i], EDGES[j]);
    for (int i = 0; i < 20000; i++) {
        u64 a = next(), b = next();
        one(a, b);
        one(a, b >> (b & 63));  /* small divisors too */
        one(a >> (a & 63), b >> 40);
    }
    char buf[64], src[64];
    for (int i = 0; i < 64; i++) src[i] = (char)i;
    memset(buf, 0x5A, sizeof buf);
    memcpy(buf + 3, src, 40);
    /* The ranges overlap: bytes 3..42 move down to 1..40, so the copy must run upwards or it would
       overwrite source bytes not yet read. */
    memmove(buf + 1, buf + 3, 40);
    for (int i = 0; i < 40; i++) check("memmove", i, 0, (u8)buf[1 + i], (u64)i);
    check("memcmp", 0, 0, (u64)(memcmp(src, src, 64) == 0), 1);
    /* buf[0] still holds the 0x5A fill, as both copies start above it, so src[0] = 0 compares
       lower. */
    check("memcmp", 1, 0, (u64)(memcmp(src, buf, 1) < 0), 1);
    /* Output stays in the buffer until it fills, so the tail must be flushed before exit. */
    out_flush();
    return failures;
}
