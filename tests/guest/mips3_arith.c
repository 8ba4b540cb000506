/* Plain MIPS III arithmetic over a table of operand pairs, run under
   qemu-mipsn32el -cpu R4000 as an outside model. Each line is
   "<kind> <a> <b> <results...>" in hex; the EE arithmetic tests read the
   lines and compare their own procedures. Divisions by zero and the most
   negative quotient overflow are left out: MIPS III leaves them undefined. */
#include "print.h"

static const u64 VALUES[] = {
    0, 1, 2, 3, 7, 31, 32, 63, 64, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x100000000ull,
    0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFEull, 0xFFFFFFFFFFFFFFF9ull, 0xFFFFFFFF80000000ull,
    0x8000000000000000ull, 0x7FFFFFFFFFFFFFFFull, 0x123456789ABCDEF0ull, 0xFEDCBA9876543210ull,
    0x00000000FFFF0000ull, 0x0000FFFF00000000ull, 0x89ABCDEF01234567ull, 0x00000000DEADBEEFull,
};
#define N_VALUES (sizeof VALUES / sizeof VALUES[0])

static u64 sx(u64 v) { return (u64)(i64)(i32)(u32)v; }

static void line(const char* kind, u64 a, u64 b, int n, u64 r0, u64 r1) {
    out_text(kind);
    out_char(' ');
    out_hex(a);
    out_char(' ');
    out_hex(b);
    out_char(' ');
    out_hex(r0);
    if (n > 1) {
        out_char(' ');
        out_hex(r1);
    }
    out_char('\n');
}

/* The divides are written "div $0, rs, rt": that is the bare instruction,
   where the assembler expands other forms into checked macros. */
#define HILO(name, insn, a, b)                                                                     \
    do {                                                                                     \
        u64 hi_, lo_;                                                                        \
        __asm__ volatile(insn " %2, %3\n\tmfhi %0\n\tmflo %1\n\tnop\n\tnop"            \
                         : "=&r"(hi_), "=&r"(lo_) : "r"(a), "r"(b) : "hi", "lo");           \
        line(name, a, b, 2, hi_, lo_);                                                       \
    } while (0)

#define R3(insn, a, b)                                                                       \
    do {                                                                                     \
        u64 r_;                                                                              \
        __asm__ volatile(insn " %0, %1, %2" : "=r"(r_) : "r"(a), "r"(b));                    \
        line(insn, a, b, 1, r_, 0);                                                         \
    } while (0)

int main(void) {
    for (unsigned i = 0; i < N_VALUES; i++) {
        for (unsigned j = 0; j < N_VALUES; j++) {
            u64 a = VALUES[i], b = VALUES[j];
            u64 wa = sx(a), wb = sx(b);  /* 32-bit operations take sign-extended words */
            HILO("mult", "mult", wa, wb);
            HILO("multu", "multu", wa, wb);
            if ((u32)wb != 0) HILO("divu", "divu $0,", wa, wb);
            if ((u32)wb != 0 && !((u32)wa == 0x80000000u && (u32)wb == 0xFFFFFFFFu)) HILO("div", "div $0,", wa, wb);
            R3("addu", wa, wb);
            R3("subu", wa, wb);
            R3("sllv", wa, b);
            R3("srlv", wa, b);
            R3("srav", wa, b);
            R3("daddu", a, b);
            R3("dsubu", a, b);
            R3("dsllv", a, b);
            R3("dsrlv", a, b);
            R3("dsrav", a, b);
            R3("slt", a, b);
            R3("sltu", a, b);
        }
    }
    out_text("end\n");
    out_flush();
    return 0;
}
