/* The AArch64 benchmark's anchor: the kernels' C built by aarch64-linux-gnu-gcc
   and run under qemu-aarch64 as the guest code's AArch64 build runs there.
   usage: bench_a64_host KERNEL REPS. One pass of REPS kernel runs first (so
   that qemu has translated the code, as the guest side's first run does),
   then a timed pass; prints the result and the timed pass's nanoseconds. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

uint32_t bench_kernel(int which);

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const int k = atoi(argv[1]), reps = atoi(argv[2]);
    uint32_t r = 0;
    for (int i = 0; i < reps; i++) r = bench_kernel(k);
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    for (int i = 0; i < reps; i++) r = bench_kernel(k);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    printf("%u %lld\n", r, (long long)(t1.tv_sec - t0.tv_sec) * 1000000000LL + (t1.tv_nsec - t0.tv_nsec));
    return 0;
}
