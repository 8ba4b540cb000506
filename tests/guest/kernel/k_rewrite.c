/* A program that rewrites its own code: probe's first two words become
   "return 42", the instruction cache is flushed and probe is called; then
   the original words are put back and the program starts itself again with
   ExecPS2. probe is always called through a pointer, so that every call
   finds its code afresh. */
#include "klib.h"

__attribute__((noinline)) u32 probe(u32 x) { return x * 3 + 1; }

static u32 (*volatile probe_fn)(u32) = probe;
static volatile u32 input = 5;
static u32 saved[2];

static void flush_icache(void) { ksys(100, 2, 0, 0, 0); }

static void again(void) {
    kprint("rewrite: started again, probe %d\n", probe_fn(input));
    for (;;) SleepThread();
}

int main(void) {
    volatile u32* code = (volatile u32*)(u32)probe;
    kprint("rewrite: probe %d\n", probe_fn(input));
    saved[0] = code[0];
    saved[1] = code[1];
    code[0] = 0x03E00008; /* jr ra */
    code[1] = 0x2402002A; /* li v0, 42 (in the delay slot) */
    flush_icache();
    kprint("rewrite: rewritten probe %d\n", probe_fn(input));
    code[0] = saved[0];
    code[1] = saved[1];
    flush_icache();
    kprint("rewrite: restored probe %d\n", probe_fn(input));
    ExecPS2((void*)again, 0, 0, 0);
    kprint("rewrite: ExecPS2 returned\n");
    return 1;
}
