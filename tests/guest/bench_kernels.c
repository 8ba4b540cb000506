/* Three compute kernels for the interpreter benchmark: CRC-32 over 1 MiB, a
   64x64 integer matrix product and a sort of 100,000 words. KERNEL picks one
   (0, 1, 2) and REPS how often it runs when built as a guest program; the benchmark also compiles this
   file for the host, where bench_kernel runs any of them. The result is a
   checksum, so every build can be compared with the others. */
#if defined(BENCH_HOST)
#include <stdint.h>
#include <string.h>
typedef uint8_t u8;
typedef uint32_t u32;
typedef int32_t i32;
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

#if defined(BENCH_HOST)
u32 bench_kernel(int which) {
    return which == 0 ? crc32_kernel() : which == 1 ? matrix_kernel() : sort_kernel();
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
#else
        bench_result = sort_kernel();
#endif
    }
#if defined(_ABIN32)
    zl_write(1, &bench_result, 4);
#endif
    return 0;
}
#endif
