/* Non-local jumps across native frames: a function takes a
   __builtin_setjmp, recurses through a function pointer, and the deepest
   frame __builtin_longjmps back past every open call. The harness runs the
   program natively (with chosen functions left to the interpreter) and in
   the interpreter alone; both must leave the same machine. */
#include "guest.h"

typedef u32 (*Step)(u32);

void* jump_buf[5];
volatile u32 depth_in = 40;
volatile Step step, step_even;
u32 trail[64];
u32 out[8];

/* Every level writes its trail and calls the next through the pointer, so
   no call is a tail call; the deepest jumps back. */
__attribute__((noinline)) u32 dive(u32 n) {
    trail[n & 63] = n * 3 + 1;
    if (n == 0) __builtin_longjmp(jump_buf, 1);
    return step(n - 1) + n;
}

/* The same recursion, one level in two through a second function, so that
   native and interpreted frames alternate when one of them is left out. */
__attribute__((noinline)) u32 dive_odd(u32 n);
__attribute__((noinline)) u32 dive_even(u32 n) {
    trail[n & 63] += n;
    if (n == 0) __builtin_longjmp(jump_buf, 1);
    return dive_odd(n - 1) + 2;
}
__attribute__((noinline)) u32 dive_odd(u32 n) {
    trail[n & 63] ^= n << 4;
    if (n == 0) __builtin_longjmp(jump_buf, 1);
    return step_even(n - 1) + 3;
}

__attribute__((noinline)) u32 t_longjmp(void) {
    step = dive;
    volatile u32 before = trail[7];
    if (__builtin_setjmp(jump_buf)) {
        out[0] = trail[0] + trail[5] + trail[39] + before;
        return out[0] + 1000;
    }
    return dive(depth_in) + 7;  /* never returns this way */
}

__attribute__((noinline)) u32 t_alternate(void) {
    step_even = dive_even;
    volatile u32 before = trail[3];
    if (__builtin_setjmp(jump_buf)) {
        out[1] = trail[0] + trail[1] + trail[2] + before;
        return out[1] + 2000;
    }
    return dive_even(depth_in - 1) + 9;
}

/* A caller between main and the function that takes the setjmp, so that
   the code after the jump returns through a frame of its own first. */
__attribute__((noinline)) u32 t_wrapped(void) { return t_longjmp() * 3 + trail[6]; }

/* After the jump the caller goes on calling: the machine must be whole. */
__attribute__((noinline)) u32 after(u32 x) { return x * 5 + trail[4]; }

int main(void) {
    u32 s = t_wrapped();
    s = after(s);
    s += t_alternate();
    s = after(s);
    out[2] = s;
    return (int)s;
}
