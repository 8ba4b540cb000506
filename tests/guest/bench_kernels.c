/* Compute kernels for the interpreter and native benchmarks: CRC-32 over
   1 MiB, a 64x64 integer matrix product, a sort of 100,000 words, a 64-bit
   hash over 1 MiB, a store-heavy walk of a linked list and calls through
   function pointers. KERNEL picks one (0 to 5) and REPS how often it runs
   when built as a guest program; the benchmarks also compile this file for
   the host, where bench_kernel (or the name BENCH_NAME gives) runs any of
   them. The result is a checksum, so every build can be compared with the
   others. */
#if defined(BENCH_HOST)
#include <stdint.h>
#include <string.h>
typedef uint8_t u8;
typedef uint32_t u32;
typedef int32_t i32;
typedef uint64_t u64;
#else
#include "guest.h"
#endif

#define CRC_BYTES (1u << 20)
#define MAT_N 64
#define SORT_N 100000

static u8 crc_data[CRC_BYTES];
static u32 crc_table[256];
static i32 mat_a[MAT_N * MAT_N], mat_b[MAT_N * MAT_N], mat_c[MAT_N * MAT_N];
static u32 sort_words[SORT_N], sort_tmp[SORT_N];

static u32 lcg_state;
static u32 lcg(void) {
    lcg_state = lcg_state * 1103515245u + 12345u;
    return lcg_state >> 8;
}

__attribute__((unused)) static u32 crc32_kernel(void) {
    for (u32 n = 0; n < 256; n++) {
        u32 c = n;
        for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        crc_table[n] = c;
    }
    lcg_state = 1;
    for (u32 i = 0; i < CRC_BYTES; i++) crc_data[i] = (u8)lcg();
    u32 crc = 0xFFFFFFFFu;
    for (u32 i = 0; i < CRC_BYTES; i++) crc = crc_table[(crc ^ crc_data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

__attribute__((unused)) static u32 matrix_kernel(void) {
    lcg_state = 2;
    for (u32 i = 0; i < MAT_N * MAT_N; i++) {
        mat_a[i] = (i32)(lcg() & 0xFFF) - 2048;
        mat_b[i] = (i32)(lcg() & 0xFFF) - 2048;
    }
    for (u32 i = 0; i < MAT_N; i++)
        for (u32 j = 0; j < MAT_N; j++) {
            i32 s = 0;
            for (u32 k = 0; k < MAT_N; k++) s += mat_a[i * MAT_N + k] * mat_b[k * MAT_N + j];
            mat_c[i * MAT_N + j] = s;
        }
    u32 sum = 0;
    for (u32 i = 0; i < MAT_N * MAT_N; i++) sum = sum * 31 + (u32)mat_c[i];
    return sum;
}

/* Bottom-up merge sort: no recursion, no library. */
__attribute__((unused)) static u32 sort_kernel(void) {
    lcg_state = 3;
    for (u32 i = 0; i < SORT_N; i++) sort_words[i] = lcg();
    u32 *src = sort_words, *dst = sort_tmp;
    for (u32 width = 1; width < SORT_N; width *= 2) {
        for (u32 lo = 0; lo < SORT_N; lo += 2 * width) {
            u32 mid = lo + width < SORT_N ? lo + width : SORT_N;
            u32 hi = lo + 2 * width < SORT_N ? lo + 2 * width : SORT_N;
            u32 i = lo, j = mid, o = lo;
            while (i < mid && j < hi) dst[o++] = src[i] <= src[j] ? src[i++] : src[j++];
            while (i < mid) dst[o++] = src[i++];
            while (j < hi) dst[o++] = src[j++];
        }
        u32* t = src;
        src = dst;
        dst = t;
    }
    u32 sum = 0;
    for (u32 i = 0; i < SORT_N; i += 97) sum = sum * 33 + src[i];
    return sum;
}

#define HASH_WORDS (1u << 18)
#define LIST_N 16384
#define LIST_LAPS 48
#define CALLS 1000000

static u32 hash_words[HASH_WORDS];

/* 64-bit shifts, rotates, adds and xors (the R5900 has no 64-bit multiply). */
__attribute__((unused)) static u32 hash64_kernel(void) {
    lcg_state = 4;
    for (u32 i = 0; i < HASH_WORDS; i++) hash_words[i] = lcg();
    u64 h = 0x9E3779B97F4A7C15ull;
    for (u32 lap = 0; lap < 4; lap++)
        for (u32 i = 0; i < HASH_WORDS; i++) {
            h ^= hash_words[i] + ((u64)lap << 40);
            h = (h << 13) | (h >> 51);
            h += h << 5;
            h ^= h >> 17;
        }
    return (u32)(h ^ (h >> 32));
}

struct Node {
    u32 next, a, b, c;
};
static struct Node nodes[LIST_N];

/* Every visit stores three fields of the node it reads. */
__attribute__((unused)) static u32 list_kernel(void) {
    lcg_state = 5;
    for (u32 i = 0; i < LIST_N; i++) {
        nodes[i].next = i;
        nodes[i].a = lcg();
        nodes[i].b = lcg();
        nodes[i].c = 0;
    }
    /* A random cycle through every node. */
    for (u32 i = LIST_N - 1; i > 0; i--) {
        u32 j = lcg() % (i + 1), t = nodes[i].next;
        nodes[i].next = nodes[j].next;
        nodes[j].next = t;
    }
    u32 at = 0, sum = 0;
    for (u32 k = 0; k < LIST_N * LIST_LAPS; k++) {
        struct Node* n = &nodes[at];
        n->a += n->b;
        n->c = n->a ^ (n->c << 1);
        n->b = n->c + k;
        sum += n->c;
        at = n->next;
    }
    return sum;
}

typedef u32 (*Step_Fn)(u32, u32);
__attribute__((noinline)) static u32 step_add(u32 x, u32 i) { return x + i; }
__attribute__((noinline)) static u32 step_xor(u32 x, u32 i) { return (x ^ i) + 7; }
__attribute__((noinline)) static u32 step_rot(u32 x, u32 i) { return ((x << 5) | (x >> 27)) + i; }
__attribute__((noinline)) static u32 step_sub(u32 x, u32 i) { return x - (i >> 1); }
/* Filled at run time and read as volatile, so no build can call directly. */
static Step_Fn volatile step_table[4];

__attribute__((unused)) static u32 calls_kernel(void) {
    step_table[0] = step_add;
    step_table[1] = step_xor;
    step_table[2] = step_rot;
    step_table[3] = step_sub;
    u32 x = 1;
    for (u32 i = 0; i < CALLS; i++) x = step_table[(x ^ i) & 3](x, i);
    return x;
}

#if defined(BENCH_HOST)
#ifndef BENCH_NAME
#define BENCH_NAME bench_kernel
#endif
u32 BENCH_NAME(int which) {
    switch (which) {
    case 0: return crc32_kernel();
    case 1: return matrix_kernel();
    case 2: return sort_kernel();
    case 3: return hash64_kernel();
    case 4: return list_kernel();
    default: return calls_kernel();
    }
}
#else
u32 bench_result;

#ifndef REPS
#define REPS 1
#endif

int main(void) {
    for (int r = 0; r < REPS; r++) {
#if KERNEL == 0
        bench_result = crc32_kernel();
#elif KERNEL == 1
        bench_result = matrix_kernel();
#elif KERNEL == 2
        bench_result = sort_kernel();
#elif KERNEL == 3
        bench_result = hash64_kernel();
#elif KERNEL == 4
        bench_result = list_kernel();
#else
        bench_result = calls_kernel();
#endif
    }
#if defined(_ABIN32)
    zl_write(1, &bench_result, 4);
#endif
    return 0;
}
#endif
