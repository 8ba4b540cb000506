/* The R5900's own instructions, which no other MIPS model has: the parallel
   (MMI) operations, the second multiply pipeline, quadword loads and stores,
   COP0 moves and the console's float rules. Each result goes to the table
   in a fixed order that the test compares with its expected values. */
#include "guest.h"

typedef unsigned int u128 __attribute__((mode(TI)));

u32 results[512] __attribute__((aligned(16)));
u32 nresults;

static void put(u32 v) { results[nresults++] = v; }

static u32 qa[4] __attribute__((aligned(16))) = {0x7FFF0001, 0x80008000, 0x00010002, 0xFFFF7FFF};
static u32 qb[4] __attribute__((aligned(16))) = {0x00017FFF, 0x80000001, 0xFFFEFFFF, 0x12345678};
static u32 qout[4] __attribute__((aligned(16)));
static u32 qlohi[8] __attribute__((aligned(16)));

static void put_q(void) {
    for (int i = 0; i < 4; i++) put(qout[i]);
}

/* rd = op rs, rt over the two quadwords, stored with sq. */
#define MMI(op)                                                                                   \
    __asm__ volatile("lq $8, 0(%0)\n lq $9, 0(%1)\n " op " $10, $8, $9\n sq $10, 0(%2)\n" ::"r"(qa), \
                     "r"(qb), "r"(qout)                                                           \
                     : "$8", "$9", "$10", "memory");                                              \
    put_q()
/* rd = op rt (the one-operand forms read rt). */
#define MMI1(op)                                                                                 \
    __asm__ volatile("lq $9, 0(%0)\n " op " $10, $9\n sq $10, 0(%1)\n" ::"r"(qb), "r"(qout)    \
                     : "$9", "$10", "memory");                                                   \
    put_q()

/* rd = op rt, sa (the shifts by an immediate). */
#define MMIS(op, n)                                                                                   \
    __asm__ volatile("lq $9, 0(%0)\n " op " $10, $9, " #n "\n sq $10, 0(%1)\n" ::"r"(qb), "r"(qout) \
                     : "$9", "$10", "memory");                                                        \
    put_q()

/* An operation on the two quadwords that writes only LO and HI; both are
   stored, LO first. */
#define MMI_LOHI(op)                                                                                            \
    __asm__ volatile("lq $8, 0(%0)\n lq $9, 0(%1)\n " op "\n pmflo $10\n sq $10, 0(%2)\n pmfhi $10\n" \
                     " sq $10, 16(%2)\n" ::"r"(qa), "r"(qb), "r"(qlohi)                                         \
                     : "$8", "$9", "$10", "memory");                                                             \
    for (int i = 0; i < 8; i++) put(qlohi[i])

__attribute__((noinline)) static void mmi(void) {
    MMI("paddsw");
    MMI("pcgth");
    MMI("pextlb");
    MMI("ppacw");
    MMI1("pabsh");
    MMI("pinth");
    MMI1("pexew");
    MMI1("prot3w");
    MMI("pcpyld");
    MMI("psubuh");
    MMI("paddub");
    MMI("psubsb");
    MMI("pceqb");
    MMI("pmaxh");
    MMI("pminw");
    MMI("padsbh");
    MMI("pinteh");
    MMI("pcpyud");
    MMI("pnor");
    MMI("pextuw");
    MMI("pextuh");
    MMI("pextub");
    MMI("ppach");
    MMI("ppacb");
    MMI("psravw");
    MMI("psllvw");
    MMI("paddsh");
    MMI("psubuw");
    MMI("pcgtb");
    MMI1("pabsw");
    MMI1("pexch");
    MMI1("pcpyh");
    MMI1("pexcw");
    MMI1("prevh");
    MMI1("pext5");
    MMI1("ppac5");
    MMIS("psllh", 3);
    MMIS("psrah", 4);
    MMIS("psraw", 31);
    MMIS("psrlw", 7);
    MMI1("pexeh");
    /* the two parallel divides leave their results in LO and HI */
    MMI_LOHI("pdivw $8, $9");
    MMI_LOHI("pdivuw $8, $9");
    /* pmulth leaves its products in HI and LO as well */
    MMI("pmulth");
    __asm__ volatile("pmfhi $10\n sq $10, 0(%0)\n" ::"r"(qout) : "$10", "memory");
    put_q();
    /* qfsrv by three bytes */
    __asm__ volatile("li $11, 3\n mtsab $11, 0\n lq $8, 0(%0)\n lq $9, 0(%1)\n qfsrv $10, $8, $9\n sq $10, 0(%2)\n" ::"r"(
                         qa),
                     "r"(qb), "r"(qout)
                     : "$8", "$9", "$10", "$11", "memory");
    put_q();
    /* plzcw of words 0x00000001 and 0xFFFFFFFF */
    u32 lo, hi;
    __asm__ volatile("li $8, 1\n li $9, -1\n dsll32 $9, $9, 0\n or $8, $8, $9\n plzcw $10, $8\n"
                     "sw $10, 0(%2)\n dsrl32 $10, $10, 0\n sw $10, 4(%2)\n lw %0, 0(%2)\n lw %1, 4(%2)\n"
                     : "=&r"(lo), "=&r"(hi)
                     : "r"(qout)
                     : "$8", "$9", "$10", "memory");
    put(lo);
    put(hi);
}

__attribute__((noinline)) static void pipelines(void) {
    u32 a = 0x7FFFFFFF, b = 2, lo0, hi0, lo1, hi1;
    __asm__ volatile("mult1 $0, %4, %5\n mflo1 %0\n mfhi1 %1\n mult $0, %5, %5\n mflo %2\n mfhi %3\n"
                     : "=r"(lo1), "=r"(hi1), "=r"(lo0), "=r"(hi0)
                     : "r"(a), "r"(b));
    put(lo1);
    put(hi1);
    put(lo0);
    put(hi0);
    u32 n = (u32)-7, d = 2;
    __asm__ volatile("div1 $0, %2, %3\n mflo1 %0\n mfhi1 %1\n" : "=r"(lo1), "=r"(hi1) : "r"(n), "r"(d));
    put(lo1);
    put(hi1);
    /* madd1 accumulates onto HI1:LO1 = 0:5 */
    u32 r;
    __asm__ volatile("li $8, 5\n mtlo1 $8\n mthi1 $0\n madd1 %0, %1, %2\n mflo1 %0\n" : "=r"(r) : "r"(a), "r"(b) : "$8");
    put(r);
}

__attribute__((noinline)) static void quadwords(void) {
    static u32 src[8] __attribute__((aligned(16))) = {1, 2, 3, 4, 5, 6, 7, 8};
    static u32 dst[8] __attribute__((aligned(16)));
    /* both ignore the low four address bits */
    __asm__ volatile("lq $8, 7(%0)\n sq $8, 19(%1)\n" ::"r"(src), "r"(dst) : "$8", "memory");
    for (int i = 0; i < 8; i++) put(dst[i]);
}

__attribute__((noinline)) static void cop0(void) {
    u32 prid, status, c0, c1;
    __asm__ volatile("mfc0 %0, $15\n" : "=r"(prid));
    put(prid);
    __asm__ volatile("li $8, 0x1234\n mtc0 $8, $12\n mfc0 %0, $12\n" : "=r"(status) : : "$8");
    put(status);
    __asm__ volatile("mtc0 $0, $9\n mfc0 %0, $9\n nop\n nop\n nop\n mfc0 %1, $9\n" : "=r"(c0), "=r"(c1));
    put(c1 - c0);
}

static float f_of(u32 u) {
    float f;
    memcpy(&f, &u, 4);
    return f;
}
static u32 u_of(float f) {
    u32 u;
    memcpy(&u, &f, 4);
    return u;
}
static volatile u32 fbits[] = {0x3F800000, 0x00000001, 0x7F7FFFFF, 0x7F000000, 0x40800000,
                               0x00000000, 0xBF800000, 0x4F32D05E, 0xC0800000, 0x80000000};

__attribute__((noinline)) static void floats(void) {
    float one = f_of(fbits[0]), denorm = f_of(fbits[1]), big = f_of(fbits[2]), huge = f_of(fbits[3]);
    float four = f_of(fbits[4]), zero = f_of(fbits[5]), mone = f_of(fbits[6]), e9 = f_of(fbits[7]);
    float mfour = f_of(fbits[8]), nzero = f_of(fbits[9]);
    put(u_of(one + denorm));
    put(u_of(big + big));
    put(u_of(huge * four));
    put(u_of(denorm * mone));
    put(u_of(one / zero));
    put(u_of(one / nzero));
    put(u_of(mone / zero));
    put((u32)(i32)e9);
    put((u32)(i32)(-e9));
    put(zero == denorm);
    put(denorm < zero);
    /* sqrt.s $f0, $f1 with its operand in the ft field, where the console
       reads it (the assembler would put it in fs) */
    u32 root;
    __asm__ volatile("mtc1 %1, $f1\n .word 0x46010004\n mfc1 %0, $f0\n" : "=r"(root) : "r"(u_of(mfour)) : "$f0", "$f1");
    put(root);
    u32 fcr0;
    __asm__ volatile("cfc1 %0, $0\n" : "=r"(fcr0));
    put(fcr0);
    /* the accumulator forms, the reciprocal root and the key compares, on
       2, 3 and 4; results stored with swc1 */
    static u32 acc_out[10];
    __asm__ volatile(
        "mtc1 %0, $f1\n mtc1 %1, $f2\n mtc1 %2, $f3\n mtc1 $0, $f7\n"
        "mula.s $f1, $f2\n madda.s $f1, $f2\n msuba.s $f1, $f2\n"
        "madd.s $f4, $f1, $f2\n msub.s $f5, $f1, $f2\n"
        "adda.s $f1, $f2\n madd.s $f6, $f7, $f7\n suba.s $f1, $f2\n madd.s $f8, $f7, $f7\n"
        "rsqrt.s $f9, $f2, $f3\n max.s $f10, $f1, $f2\n min.s $f11, $f1, $f2\n"
        "neg.s $f12, $f1\n abs.s $f13, $f12\n"
        "swc1 $f4, 0(%3)\n swc1 $f5, 4(%3)\n swc1 $f6, 8(%3)\n swc1 $f8, 12(%3)\n swc1 $f9, 16(%3)\n"
        "swc1 $f10, 20(%3)\n swc1 $f11, 24(%3)\n swc1 $f12, 28(%3)\n swc1 $f13, 32(%3)\n"
        ::"r"(0x40000000), "r"(0x40400000), "r"(0x40800000), "r"(acc_out)
        : "$f1", "$f2", "$f3", "$f4", "$f5", "$f6", "$f7", "$f8", "$f9", "$f10", "$f11", "$f12", "$f13", "memory");
    for (int i = 0; i < 9; i++) put(acc_out[i]);
}

int main(void) {
    mmi();
    pipelines();
    quadwords();
    cop0();
    floats();
    return (int)nresults;
}
