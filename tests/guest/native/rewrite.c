/* A function whose words the harness rewrites: victim's first word is its
   entry, its second a word inside it. caller reaches it by a direct call,
   through_pointer by a call through a register, and poke is the store that
   rewrites it (run natively or interpreted). */
#include "guest.h"

__asm__(".text\n"
        ".globl victim\n"
        ".type victim, @function\n"
        ".set push\n"
        ".set noreorder\n"
        "victim:\n"
        "  addiu $2, $4, 7\n"
        "  addiu $2, $2, 100\n"
        "  jr $31\n"
        "  nop\n"
        ".set pop\n"
        ".size victim, .-victim\n");

u32 victim(u32 x);

typedef u32 (*Fn)(u32);
volatile Fn target = victim;

__attribute__((noinline)) u32 caller(u32 x) { return victim(x) * 2 + 1; }
__attribute__((noinline)) u32 through_pointer(u32 x) { return target(x) * 3 + 1; }
__attribute__((noinline)) void poke(volatile u32* p, u32 v) { *p = v; }

int main(void) {
    u32 s = caller(5) + through_pointer(6);
    poke((volatile u32*)&target, (u32)victim);
    return (int)s;
}
