// The vector, float and wide operations run: each is emitted into a function
// of its own that reads its operands from state fields and writes its result
// to another, and is called in-process through an ms_abi pointer on random
// and edge-biased inputs. The results are compared with lane definitions
// written from the instruction set and with the console arithmetic the
// interpreter uses (the saturations, the float procedures, the multiply and
// divide units, the parallel multiply-add), on the interpreter's own record.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>

#include "core/core.h"
#include "native_test_util.h"
#include "ps2/cpu/cpu.h"
#include "ps2/cpu/cpu_arith.h"

using namespace native_test;
using ps2::cpu::Gpr;
using ps2::cpu::gpr_offset;
using ps2::cpu::state;

// The counterpart for the general registers: the last test expects 1 from it when the callee-saved
// ones survived.
extern "C" int zl_call_checked(const void* fn, void* ctx);

// Calls fn(ctx) the Windows way with known values in xmm6-xmm15, which the
// Windows convention makes callee-saved; returns 1 when all of them survived.
extern "C" int zl_call_xmm_checked(const void* fn, void* ctx);
// Fills one register with a pattern of its own: the low half ends in n and 00, the high half in n
// and 11, so a register that ends up with another's value fails too. Only rdx and xmm5 serve as
// temporaries, because rax and rcx already hold the function and its argument for the call.
#define ZL_XSET(n)                                  \
    "  movabsq $0x5A5A5A5A5A5A" #n "00, %rdx\n"     \
    "  movq %rdx, %xmm" #n "\n"                     \
    "  movabsq $0x3C3C3C3C3C3C" #n "11, %rdx\n"     \
    "  movq %rdx, %xmm5\n"                          \
    "  punpcklqdq %xmm5, %xmm" #n "\n"
// Checks both halves, since a callee that saved only the low 64 bits would break the convention as
// well. The high half is brought down through xmm5 for the compare. The call has returned by now,
// so rcx may be overwritten. A mismatch jumps forward to label 2, which returns 0.
#define ZL_XCHK(n)                                  \
    "  movq %xmm" #n ", %rdx\n"                     \
    "  movabsq $0x5A5A5A5A5A5A" #n "00, %rcx\n"     \
    "  cmpq %rcx, %rdx\n  jne 2f\n"                 \
    "  movdqa %xmm" #n ", %xmm5\n"                  \
    "  punpckhqdq %xmm5, %xmm5\n"                   \
    "  movq %xmm5, %rdx\n"                          \
    "  movabsq $0x3C3C3C3C3C3C" #n "11, %rcx\n"     \
    "  cmpq %rcx, %rdx\n  jne 2f\n"
// Entered by the System V convention with fn in rdi and ctx in rsi; ctx moves to rcx, where a
// Windows callee expects its first argument. On entry rsp is 8 off a 16-byte boundary; the push of
// rbx corrects that, and the 48 bytes keep it and include the 32 bytes of shadow space the callee
// may write to. xmm6 to xmm15 need no saving here, because System V lets a function change them.
asm(".text\n"
    ".globl zl_call_xmm_checked\n"
    ".type zl_call_xmm_checked, @function\n"
    "zl_call_xmm_checked:\n"
    "  pushq %rbx\n"
    "  subq $48, %rsp\n"
    "  movq %rdi, %rax\n"
    "  movq %rsi, %rcx\n"
    ZL_XSET(6) ZL_XSET(7) ZL_XSET(8) ZL_XSET(9) ZL_XSET(10) ZL_XSET(11) ZL_XSET(12) ZL_XSET(13) ZL_XSET(14)
    ZL_XSET(15)
    "  call *%rax\n"
    ZL_XCHK(6) ZL_XCHK(7) ZL_XCHK(8) ZL_XCHK(9) ZL_XCHK(10) ZL_XCHK(11) ZL_XCHK(12) ZL_XCHK(13) ZL_XCHK(14)
    ZL_XCHK(15)
    "  movl $1, %eax\n"
    "  jmp 3f\n"
    "2:\n"
    "  xorl %eax, %eax\n"
    "3:\n"
    "  addq $48, %rsp\n"
    "  popq %rbx\n"
    "  ret\n");

namespace {

// The attribute makes the host compiler pass ctx in rcx and reserve the shadow space, whatever its
// own default convention.
typedef __attribute__((ms_abi)) void (*Native_Fn)(void* ctx);
// Not a usable address: a dereference would fault, so a function that took its operands from ctx
// instead of cpu.state would not go unnoticed.
void* const CTX = reinterpret_cast<void*>(uintptr_t(0x0F0E0D0C0B0A0908));

// Operands in the registers of r1 and r2, results in r3 and r4.
const int32_t X = int32_t(gpr_offset(1)), Y = int32_t(gpr_offset(2)), Z = int32_t(gpr_offset(3));
// Views the state's bytes at an offset as a register. The emitted code uses the same offsets, so a
// write through this sets an operand for the next call and a read fetches its result.
Gpr& field(int32_t offset) { return *reinterpret_cast<Gpr*>(reinterpret_cast<uint8_t*>(&state) + offset); }

// The storage behind test.block. The alignment matters to the fields function, whose xorps takes
// block + 16 as a memory operand, and that must lie on a 16-byte boundary.
alignas(16) uint8_t block[64];

using ps2::cpu::bits;
using ps2::cpu::from_bits;
// The biased exponent, 0 to 255: 3F800000 gives 127.
uint32_t exp_of(uint32_t u) { return (u >> 23) & 255; }
// Neither a zero nor a normal number: where the console and the host part.
bool special(uint32_t u) { return (exp_of(u) == 0 && (u & 0x7FFFFF)) || exp_of(u) == 255; }
// 7F800000 is an infinity and gives false; 7FC00000 has a mantissa bit set and gives true.
bool is_nan(uint32_t u) { return exp_of(u) == 255 && (u & 0x7FFFFF); }

// Destination and source for each Vop. V4 in the second pair shows up a form that has xmm0 fixed
// as its destination. V2 and V3 are absent because vec_op needs them as scratch.
constexpr Vreg PAIRS[2][2] = {{Vreg::V0, Vreg::V1}, {Vreg::V4, Vreg::V0}};
// The float test picks its console function and its host expression by the position in this array,
// so the order must match both.
constexpr Vop FLOAT_KINDS[4] = {Vop::Fadd, Vop::Fsub, Vop::Fmul, Vop::Fdiv};
// One byte for each result lane, the lowest for lane 0, each naming a source lane from 0 to 3.
// With 0x02000301 the result lanes 0 to 3 take the source lanes 1, 3, 0 and 2.
constexpr uint32_t SELS[] = {0x00010203, 0x03030303, 0x02000301, 0x00000000, 0x01000302};
// 31 is the largest count allowed; vec_shift32 stops at 32.
constexpr uint32_t COUNTS32[] = {0, 1, 7, 16, 31};
// Counts past 15 are legal here and clear the lane or fill it with its sign. 259 does not fit a
// byte: cut to 8 bits it would become a shift by 3, which the test would see.
constexpr uint32_t COUNTS16[] = {0, 1, 15, 16, 40, 259};
// The shift test tells the kinds apart by index: 0 left, 1 logical right, 2 arithmetic right.
constexpr Alu SHIFTS[3] = {Alu::Shl, Alu::Shr, Alu::Sar};

// The functions share one block of code. The int64_t members are entry offsets into it, set while
// emitting and usable through call only after build has filled m. The index of size 2 picks the
// register pair for vop and fop, unsigned or signed for mul and div, and root or quotient for eds.
struct Program {
    Asm a = make();
    Mapped m;
    int64_t vop[VOP_COUNT][2];
    int64_t abs32_in_place;
    int64_t fop[4][2];
    int64_t fsqrt, from_int, to_int, mul[2], div[2], eds[2];
    int64_t shuf32[std::size(SELS)], shuf16[std::size(SELS)];
    int64_t shift32[3][std::size(COUNTS32)], shift16[3][std::size(COUNTS16)];
    int64_t splat, ldst, ldst_pinned, fields;
    // The entries in order of emission, for the test of preserved registers.
    std::vector<int64_t> all;
    void call(int64_t entry) const { reinterpret_cast<Native_Fn>(m.base + entry)(CTX); }
};

// Opens a function and records its entry in all. A function opened with func_begin directly would
// escape the test of preserved registers.
int64_t begin(Program& p) {
    const int64_t e = func_begin(p.a, "cpu.state", false, {});
    p.all.push_back(e);
    return e;
}

// Emits the functions one after another into a single assembler and maps the code last, when it is
// complete. Most of them follow one pattern: load operands from r1 and r2, run one operation,
// store to r3.
Program build() {
    Program p;
    Asm& a = p.a;
    for (int k = 0; k < VOP_COUNT; k++) {
        for (int r = 0; r < 2; r++) {
            p.vop[k][r] = begin(p);
            vec_load(a, PAIRS[r][0], X, "");
            vec_load(a, PAIRS[r][1], Y, "");
            // Only the destination is stored afterwards, as some forms change the source register
            // while they work.
            vec_op(a, Vop(k), PAIRS[r][0], PAIRS[r][1]);
            vec_store(a, Z, PAIRS[r][0], "");
            func_end(a, "");
        }
    }
    p.abs32_in_place = begin(p);
    vec_load(a, Vreg::V4, Y, "");
    // Abs32 may have one register as both operands because it takes the sign into xmm2 before it
    // writes the destination. Abs16 would lose its source and stops instead.
    vec_op(a, Vop::Abs32, Vreg::V4, Vreg::V4);
    vec_store(a, Z, Vreg::V4, "cpu.state");
    func_end(a, "");

    for (int k = 0; k < 4; k++) {
        // The second pair lies in r14d and r11d, so its moves to and from the vector registers
        // need other encodings than those for eax.
        const Reg regs[2][2] = {{Reg::A, Reg::B}, {Reg::LD, Reg::C}};
        for (int r = 0; r < 2; r++) {
            p.fop[k][r] = begin(p);
            state_load32(a, regs[r][0], X);
            state_load32(a, regs[r][1], Y);
            float_op(a, FLOAT_KINDS[k], regs[r][0], regs[r][1]);
            state_store(a, Z, regs[r][0]);
            func_end(a, "");
        }
    }
    // unary and unary_at run in parallel: entry k of the second receives the function made with
    // entry k of the first.
    void (*const unary[3])(Asm&) = {float_sqrt, float_from_int, float_to_int};
    int64_t* const unary_at[3] = {&p.fsqrt, &p.from_int, &p.to_int};
    for (int k = 0; k < 3; k++) {
        *unary_at[k] = begin(p);
        state_load32(a, Reg::A, X);
        unary[k](a);
        state_store(a, Z, Reg::A);
        func_end(a, "");
    }
    // s is 1 for the signed form and d is 1 for the division. The low half or the quotient goes to
    // word 0 of r3, the high half or the remainder to word 1.
    for (int s = 0; s < 2; s++) {
        for (int d = 0; d < 2; d++) {
            (d ? p.div : p.mul)[s] = begin(p);
            // The wide operations have fixed operands: A is the dividend and B the divisor, so
            // these two loads cannot trade places.
            state_load32(a, Reg::A, X);
            state_load32(a, Reg::B, Y);
            (d ? div_wide : mul_wide)(a, s == 1, Z, Z + 4);
            func_end(a, "");
        }
    }
    // The test reads the value from word 0 of r3, a 1 in word 1 when the branch was taken, and the
    // sign from word 2.
    for (int d = 0; d < 2; d++) {
        p.eds[d] = begin(p);
        exact_div_sqrt_body(a, d == 1, X, Y, Z);
    }
    for (size_t i = 0; i < std::size(SELS); i++) {
        p.shuf32[i] = begin(p);
        vec_load(a, Vreg::V3, X, "");
        // Source and destination differ because vec_shuf32 stops on a shuffle in place.
        vec_shuf32(a, Vreg::V4, Vreg::V3, SELS[i]);
        vec_store(a, Z, Vreg::V4, "");
        func_end(a, "");
        p.shuf16[i] = begin(p);
        vec_load(a, Vreg::V0, X, "");
        // Names no registers: it reads V0 and writes V1.
        vec_shuf16(a, SELS[i]);
        vec_store(a, Z, Vreg::V1, "");
        func_end(a, "");
    }
    for (int k = 0; k < 3; k++) {
        for (size_t i = 0; i < std::size(COUNTS32); i++) {
            p.shift32[k][i] = begin(p);
            vec_load(a, Vreg::V2, X, "");
            // V2 is allowed here, unlike in vec_op, because a shift by a constant needs no scratch
            // register.
            vec_shift32(a, SHIFTS[k], Vreg::V2, COUNTS32[i]);
            vec_store(a, Z, Vreg::V2, "");
            func_end(a, "");
        }
        for (size_t i = 0; i < std::size(COUNTS16); i++) {
            p.shift16[k][i] = begin(p);
            vec_load(a, Vreg::V0, X, "");
            vec_shift16(a, SHIFTS[k], COUNTS16[i]);
            vec_store(a, Z, Vreg::V0, "");
            func_end(a, "");
        }
    }
    p.splat = begin(p);
    // The word at bytes 8 to 11 of the block goes to all four lanes.
    vec_splat_imp(a, Vreg::V1, "test.block", 8);
    vec_store(a, Z, Vreg::V1, "");
    func_end(a, "");

    // Load the 16 bytes at block + X.w0 into r3, store r2 at block + X.w1;
    // once through the slot's address in rdx, once with the block pinned.
    for (int64_t* at : {&p.ldst, &p.ldst_pinned}) {
        // The pin is set only after the first function is finished, so the two differ in nothing
        // but the way they reach the block.
        if (at == &p.ldst_pinned) pin_import(a, "test.block");
        *at = begin(p);
        state_load32(a, Reg::A, X);
        vec_imp_ldst(a, Vreg::V2, "test.block", false);
        vec_store(a, Z, Vreg::V2, "");
        vec_load(a, Vreg::V3, Y, "");
        // A is replaced only now, since the load above still needed the first offset.
        state_load32(a, Reg::A, X + 4);
        vec_imp_ldst(a, Vreg::V3, "test.block", true);
        func_end(a, "");
    }
    pin_import(a, "");

    // r3 = min(r1, r2) as floats; r4 = r1 xor block[16..31]; r5 = r1 + r2
    // with signed saturation, the field taken through V4.
    p.fields = begin(p);
    vec_load(a, Vreg::V0, X, "");
    // V3 is merely offered as scratch; Min32p reads the field straight from memory.
    vec_op_field(a, Vop::Min32p, Vreg::V0, Vreg::V3, Y, "");
    vec_store(a, Z, Vreg::V0, "");
    // r1 is loaded afresh, because the minimum has replaced it in V0.
    vec_load(a, Vreg::V1, X, "");
    vec_op_field(a, Vop::Xorf, Vreg::V1, Vreg::V3, 16, "test.block");
    vec_store(a, int32_t(gpr_offset(4)), Vreg::V1, "");
    vec_load(a, Vreg::V0, X, "");
    // The sequence of Adds32 needs xmm2 and xmm3 for itself and changes its source, so the field
    // is first copied to a scratch register, and that one must be neither V2 nor V3.
    vec_op_field(a, Vop::Adds32, Vreg::V0, Vreg::V4, Y, "cpu.state");
    vec_store(a, int32_t(gpr_offset(5)), Vreg::V0, "");
    func_end(a, "");

    // The emitted code refers to imports by name, and this list gives each name its address. No
    // function above names mem.ram or mem.code_pages; they are bound to block as well.
    p.m = map_exec(a, {{"cpu.state", &state}, {"test.block", block}, {"mem.ram", block},
                       {"mem.code_pages", block}});
    return p;
}

// ---------------------------------------------------------------------------
// Inputs: lanes drawn from the edges of the 8-, 16- and 32-bit and float
// encodings, or at random.

struct Gen {
    // The seed is fixed and each sweep makes its own Gen, so the inputs do not change from run to
    // run or with the order of the tests.
    std::mt19937_64 rng{0x5EED1234};
    // Integer limits stand next to float ones: 4EFFFFFF is the last float below 2^31 and 4F000000
    // is 2^31 itself.
    uint32_t edge32() {
        static constexpr uint32_t pool[] = {
            0,          1,          0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x80000001, 0x7FFFFFFE, 0x00800000,
            0x007FFFFF, 0x7F800000, 0xFF800000, 0x7FC00000, 0xFFC00000, 0x7F7FFFFF, 0x3F800000, 0xBF800000,
            0x4F000000, 0xCF000000, 0x00000080, 0x00008000, 0x7FFF7FFF, 0x80008000, 0x7F7F7F7F, 0x80808080,
            0xFFFF0000, 0x0000FFFF, 0x7F000000, 0x00000001, 0x80800000, 0x4EFFFFFF,
        };
        return pool[rng() % std::size(pool)];
    }
    uint32_t edge16() {
        static constexpr uint16_t pool[] = {0, 1, 0x7FFF, 0x8000, 0xFFFF, 0x7F80, 0x0080, 0xFF7F, 0x00FF, 0x8001};
        // The halves are drawn separately, so unlike edges can meet in one word, such as 7FFF
        // above 8000.
        return pool[rng() % std::size(pool)] | uint32_t(pool[rng() % std::size(pool)]) << 16;
    }
    // A float pattern: a sign, an exponent near the edges of the range or
    // anywhere, and a mantissa at its edges or anywhere.
    uint32_t from_bits() {
        static constexpr uint32_t exps[] = {0, 1, 2, 24, 103, 126, 127, 128, 150, 200, 253, 254, 255};
        const uint64_t r = rng();
        // One 64-bit draw feeds the whole pattern: bit 0 chooses between the edge list and a free
        // exponent, bit 16 does the same for the mantissa, and bit 63 is the sign.
        const uint32_t e = (r & 1) ? exps[(r >> 1) % std::size(exps)] : uint32_t(r >> 8) % 256;
        static constexpr uint32_t mants[] = {0, 1, 0x7FFFFF, 0x400000, 0x000FFF};
        const uint32_t m = (r & 0x10000) ? mants[(r >> 20) % std::size(mants)] : uint32_t(r >> 32) & 0x7FFFFF;
        // Sign 0, exponent 127 and mantissa 400000 give 3FC00000, which is 1.5.
        return uint32_t(r >> 63) << 31 | e << 23 | m;
    }
    uint32_t lane() {
        // Of eight draws, on average two are 32-bit edges, one is a pair of 16-bit edges, two are
        // float patterns and three are plain random words.
        switch (rng() % 8) {
        case 0: case 1: return edge32();
        case 2: return edge16();
        case 3: case 4: return from_bits();
        default: return uint32_t(rng());
        }
    }
    Gpr vec() {
        Gpr g;
        for (uint32_t& w : g.w) w = lane();
        if (rng() % 8 == 0) g.d[1] = g.d[0];  // equal halves: compare and min/max ties
        return g;
    }
};

// ---------------------------------------------------------------------------
// The lane definitions.

int32_t sat_u(int64_t v, int64_t hi) { return int32_t(v < 0 ? 0 : v > hi ? hi : v); }
// std::min(d, s) would not do: it returns d when the compare fails, whereas a NaN on either side,
// or +0 against -0, has to give s here.
float min_ps(float d, float s) { return d < s ? d : s; }  // minps: s unless d < s

// Exponent 158 stands for 2^31, the first positive value an int32_t cannot hold. 4EFFFFFF has
// exponent 157 and is converted; 4F000000, the infinities and the NaNs give 80000000, as the host
// instruction does. -2^31 takes the same path, where that answer is exact.
int32_t ftoi(uint32_t u) { return exp_of(u) < 158 ? ps2::cpu::cvt_w(from_bits(u)) : INT32_MIN; }

// Computes what one Vop must leave in its destination, with d as the destination's old value and s
// as the source. Lanes count from the least significant end. One-operand forms such as Abs16, Itof
// and Widen_Lo read s alone. A Vop without a case here would give zeros.
Gpr ref(Vop op, const Gpr& d, const Gpr& s) {
    using namespace ps2::cpu;
    Gpr r{};
    // The casts in these three helpers cut a result to its lane, which gives the plain sums their
    // wrap: FF + 01 stores 00 in a byte.
    auto each8 = [&](auto f) { for (int i = 0; i < 16; i++) r.b[i] = uint8_t(f(i)); };
    auto each16 = [&](auto f) { for (int i = 0; i < 8; i++) r.h[i] = uint16_t(f(i)); };
    auto each32 = [&](auto f) { for (int i = 0; i < 4; i++) r.w[i] = uint32_t(f(i)); };
    auto fl = [](const Gpr& g, int i) { return from_bits(g.w[i]); };
    double dd[2], ds[2];
    // Copied out bytewise for the forms that treat the operands as two doubles each.
    std::memcpy(dd, d.b, 16);
    std::memcpy(ds, s.b, 16);
    switch (op) {
    case Vop::Or: case Vop::Orf: r.q = d.q | s.q; break;
    case Vop::And: case Vop::Andf: r.q = d.q & s.q; break;
    case Vop::Xor: case Vop::Xorf: r.q = d.q ^ s.q; break;
    case Vop::Nor: r.q = ~(d.q | s.q); break;
    case Vop::Andn: r.q = ~d.q & s.q; break;
    case Vop::Add8: each8([&](int i) { return d.b[i] + s.b[i]; }); break;
    case Vop::Sub8: each8([&](int i) { return d.b[i] - s.b[i]; }); break;
    // Bytes and halfwords are widened to int before the sum, so nothing is lost ahead of the
    // clamp: 7F + 01 is 128 and becomes 7F.
    case Vop::Adds8: each8([&](int i) { return sat<int8_t>(d.sb[i] + s.sb[i]); }); break;
    case Vop::Subs8: each8([&](int i) { return sat<int8_t>(d.sb[i] - s.sb[i]); }); break;
    case Vop::Addu8: each8([&](int i) { return sat_u(d.b[i] + s.b[i], 0xFF); }); break;
    case Vop::Subu8: each8([&](int i) { return sat_u(d.b[i] - s.b[i], 0xFF); }); break;
    case Vop::Gt8: each8([&](int i) { return d.sb[i] > s.sb[i] ? 0xFF : 0; }); break;
    case Vop::Eq8: each8([&](int i) { return d.b[i] == s.b[i] ? 0xFF : 0; }); break;
    case Vop::Add16: each16([&](int i) { return d.h[i] + s.h[i]; }); break;
    case Vop::Sub16: each16([&](int i) { return d.h[i] - s.h[i]; }); break;
    case Vop::Adds16: each16([&](int i) { return sat<int16_t>(d.sh[i] + s.sh[i]); }); break;
    case Vop::Subs16: each16([&](int i) { return sat<int16_t>(d.sh[i] - s.sh[i]); }); break;
    case Vop::Addu16: each16([&](int i) { return sat_u(d.h[i] + s.h[i], 0xFFFF); }); break;
    case Vop::Subu16: each16([&](int i) { return sat_u(d.h[i] - s.h[i], 0xFFFF); }); break;
    case Vop::Max16: each16([&](int i) { return std::max(d.sh[i], s.sh[i]); }); break;
    case Vop::Min16: each16([&](int i) { return std::min(d.sh[i], s.sh[i]); }); break;
    case Vop::Gt16: each16([&](int i) { return d.sh[i] > s.sh[i] ? 0xFFFF : 0; }); break;
    case Vop::Eq16: each16([&](int i) { return d.h[i] == s.h[i] ? 0xFFFF : 0; }); break;
    // -32768 has no positive counterpart in 16 bits; taken as int32_t it becomes 32768 and is
    // clamped to 7FFF.
    case Vop::Abs16: each16([&](int i) { return sat<int16_t>(std::abs(int32_t(s.sh[i]))); }); break;
    case Vop::Add32: each32([&](int i) { return d.w[i] + s.w[i]; }); break;
    case Vop::Sub32: each32([&](int i) { return d.w[i] - s.w[i]; }); break;
    // The reference clamps a 64-bit sum. The emitted form stays in 32 bits and calls it an
    // overflow when both operands differ in sign from the sum: 7FFFFFFF + 1 gives 80000000, the
    // mask becomes all ones, and the first operand's sign selects the limit 7FFFFFFF.
    case Vop::Adds32: each32([&](int i) { return sat<int32_t>(int64_t(d.sw[i]) + s.sw[i]); }); break;
    case Vop::Subs32: each32([&](int i) { return sat<int32_t>(int64_t(d.sw[i]) - s.sw[i]); }); break;
    case Vop::Addu32: each32([&](int i) { return std::min<uint64_t>(uint64_t(d.w[i]) + s.w[i], 0xFFFFFFFF); }); break;
    // Compared before subtracting, because an unsigned difference below zero would wrap to a large
    // value.
    case Vop::Subu32: each32([&](int i) { return d.w[i] > s.w[i] ? d.w[i] - s.w[i] : 0; }); break;
    case Vop::Max32: each32([&](int i) { return std::max(d.sw[i], s.sw[i]); }); break;
    case Vop::Min32: each32([&](int i) { return std::min(d.sw[i], s.sw[i]); }); break;
    case Vop::Gt32: each32([&](int i) { return d.sw[i] > s.sw[i] ? ~0u : 0; }); break;
    case Vop::Eq32: each32([&](int i) { return d.w[i] == s.w[i] ? ~0u : 0; }); break;
    case Vop::Abs32: each32([&](int i) { return sat<int32_t>(std::abs(int64_t(s.sw[i]))); }); break;
    case Vop::Madd16:
        each32([&](int i) {
            // A product is at most 40000000 and fits an int, but two of those make 80000000. The
            // sum is therefore unsigned, where wrapping is defined.
            return uint32_t(d.sh[2 * i] * s.sh[2 * i]) + uint32_t(d.sh[2 * i + 1] * s.sh[2 * i + 1]);
        });
        break;
    // The zips interleave: even result lanes come from d and odd ones from s. Byte 5 is s.b[2] for
    // Zip_Lo8 and s.b[10] for Zip_Hi8.
    case Vop::Zip_Lo8: each8([&](int i) { return (i & 1 ? s : d).b[i / 2]; }); break;
    case Vop::Zip_Hi8: each8([&](int i) { return (i & 1 ? s : d).b[8 + i / 2]; }); break;
    case Vop::Zip_Lo16: each16([&](int i) { return (i & 1 ? s : d).h[i / 2]; }); break;
    case Vop::Zip_Hi16: each16([&](int i) { return (i & 1 ? s : d).h[4 + i / 2]; }); break;
    case Vop::Zip_Lo32: each32([&](int i) { return (i & 1 ? s : d).w[i / 2]; }); break;
    case Vop::Zip_Hi32: each32([&](int i) { return (i & 1 ? s : d).w[2 + i / 2]; }); break;
    case Vop::Zip_Lo64: r.d[0] = d.d[0], r.d[1] = s.d[0]; break;
    case Vop::Zip_Hi64: r.d[0] = d.d[1], r.d[1] = s.d[1]; break;
    // Takes the low byte of each halfword, first from d and then from s: byte 9 is s.b[2].
    case Vop::Even8: each8([&](int i) { return (i < 8 ? d : s).b[2 * (i % 8)]; }); break;
    case Vop::Even16: each16([&](int i) { return (i < 4 ? d : s).h[2 * (i % 4)]; }); break;
    case Vop::Even32: r.w[0] = d.w[0], r.w[1] = d.w[2], r.w[2] = s.w[0], r.w[3] = s.w[2]; break;
    // Each 64-bit half repeats its own lowest halfword.
    case Vop::Dup16: each16([&](int i) { return s.h[i < 4 ? 0 : 4]; }); break;
    case Vop::Fadd: each32([&](int i) { return bits(fl(d, i) + fl(s, i)); }); break;
    case Vop::Fsub: each32([&](int i) { return bits(fl(d, i) - fl(s, i)); }); break;
    case Vop::Fmul: each32([&](int i) { return bits(fl(d, i) * fl(s, i)); }); break;
    case Vop::Fdiv: each32([&](int i) { return bits(fl(d, i) / fl(s, i)); }); break;
    case Vop::Min32p: each32([&](int i) { return bits(min_ps(fl(d, i), fl(s, i))); }); break;
    case Vop::Itof: each32([&](int i) { return bits(float(s.sw[i])); }); break;
    case Vop::Ftoi: each32([&](int i) { return ftoi(s.w[i]); }); break;
    case Vop::Widen_Lo: case Vop::Widen_Hi: {
        // Widen_Hi starts at float 2, so it turns floats 2 and 3 into doubles.
        const int h = op == Vop::Widen_Hi ? 2 : 0;
        const double w[2] = {double(fl(s, h)), double(fl(s, h + 1))};
        std::memcpy(r.b, w, 16);
        break;
    }
    case Vop::Narrow:
        // d supplies the two low floats and s the two high ones, each rounded to single by the
        // cast.
        r.w[0] = bits(float(dd[0])), r.w[1] = bits(float(dd[1])), r.w[2] = bits(float(ds[0])),
        r.w[3] = bits(float(ds[1]));
        break;
    case Vop::Fmul64: {
        const double m[2] = {dd[0] * ds[0], dd[1] * ds[1]};
        std::memcpy(r.b, m, 16);
        break;
    }
    // A compare with a NaN is false and leaves the lane zero.
    case Vop::Lt64f: r.d[0] = dd[0] < ds[0] ? ~0ull : 0, r.d[1] = dd[1] < ds[1] ? ~0ull : 0; break;
    }
    return r;
}

// The forms same_lanes treats as float results. Min32p is left out: which operand it returns is
// defined even for NaNs, so it has to match exactly.
bool float_lanes(Vop op) {
    return op == Vop::Fadd || op == Vop::Fsub || op == Vop::Fmul || op == Vop::Fdiv || op == Vop::Widen_Lo ||
           op == Vop::Widen_Hi || op == Vop::Narrow || op == Vop::Fmul64;
}

// Two results agree bit for bit, except that where both operands of a float
// lane are NaNs the host may return either one (the compiler is free to swap
// the operands of a commutative operation).
bool same_lanes(Vop op, const Gpr& got, const Gpr& want, const Gpr& d, const Gpr& s) {
    if (got.q == want.q) return true;
    if (!float_lanes(op)) return false;
    if (op == Vop::Widen_Lo || op == Vop::Widen_Hi || op == Vop::Narrow || op == Vop::Fmul64) {
        double g[2], w[2];
        std::memcpy(g, got.b, 16), std::memcpy(w, want.b, 16);
        // Narrow is sent down this path but gets no allowance: any difference counts.
        if (op == Vop::Narrow) return false;
        // For the widening forms and Fmul64 a lane passes if both results are NaNs, whatever their
        // payloads.
        for (int i = 0; i < 2; i++)
            if (std::bit_cast<uint64_t>(g[i]) != std::bit_cast<uint64_t>(w[i]) && !(std::isnan(g[i]) && std::isnan(w[i])))
                return false;
        return true;
    }
    // Here the operands are looked at too: with a single NaN operand there is no choice of
    // payload, so a mismatch still counts.
    for (int i = 0; i < 4; i++)
        if (got.w[i] != want.w[i] && !(is_nan(d.w[i]) && is_nan(s.w[i]) && is_nan(got.w[i]))) return false;
    return true;
}

// The highest word comes first, so the text reads as one 128-bit number.
std::string text(const Gpr& g) {
    return core::fmt("%08x %08x %08x %08x", g.w[3], g.w[2], g.w[1], g.w[0]);
}

class Vec_Run : public Program_Suite<Program, build> {
protected:
    // Clears the registers so that no test sees values left by another. block is not cleared; the
    // test that checks its contents fills it first.
    void SetUp() override { std::memset(&state, 0, sizeof state); }
};

// Reports the first few mismatches of a sweep and counts the rest.
struct Tally {
    int bad = 0;
    void miss(const std::string& what) {
        if (++bad <= 8) ADD_FAILURE() << what;
    }
    // A sweep needs no closing check of its own: when the Tally goes out of scope, the total is
    // reported, including the misses past the eight printed.
    ~Tally() { EXPECT_EQ(bad, 0); }
};

}  // namespace

TEST_F(Vec_Run, EveryVopMatchesItsLaneDefinition) {
    Gen gen;
    Tally t;
    for (int n = 0; n < 3000; n++) {
        // Every sixteenth round uses equal operands, which independent draws would hardly ever
        // give in all lanes; compares, minima and differences have edges there.
        const Gpr d = gen.vec(), s = n % 16 == 0 ? d : gen.vec();
        for (int k = 0; k < VOP_COUNT; k++) {
            const Gpr want = ref(Vop(k), d, s);
            for (int r = 0; r < 2; r++) {
                // Clearing r3 keeps an earlier result from passing for this one.
                field(X) = d, field(Y) = s, field(Z).q = 0;
                p->call(p->vop[k][r]);
                if (!same_lanes(Vop(k), field(Z), want, d, s))
                    t.miss(core::fmt("%s pair %d of %s, %s: %s, want %s", vop_name(Vop(k)), r, text(d).c_str(),
                                     text(s).c_str(), text(field(Z)).c_str(), text(want).c_str()));
            }
        }
        // The parallel multiply-add of the interpreter gives the same words.
        field(X) = d, field(Y) = s;
        // Both computations read r1 and r2, but the interpreter's result goes to r5, so the two
        // stand side by side for the compare.
        p->call(p->vop[int(Vop::Madd16)][0]);
        ps2::cpu::phmadh(5, 1, 2);
        if (field(Z).q != ps2::cpu::gpr(5)->q) t.miss("Madd16 against PHMADH: " + text(d) + ", " + text(s));
        field(Y) = s;
        // The in-place form reads r2 alone.
        p->call(p->abs32_in_place);
        if (field(Z).q != ref(Vop::Abs32, d, s).q) t.miss("Abs32 in place of " + text(s));
    }
}

// Values worked out by hand from the instruction definitions.
TEST_F(Vec_Run, SaturationEdges) {
    struct Case {
        Vop op;
        uint32_t d, s, want;
    };
    // Adds16 meets both limits in one word: 7FFF + 1 stays 7FFF, and 8000 + FFFF, which is -32768
    // - 1, stays 8000. In Subu8 the bytes 01 - 02 and 02 - 02 give 0, 03 - 02 gives 1 and 04 - 02
    // gives 2. Madd16 adds 40000000 to itself, the one input that reaches 80000000.
    const Case cases[] = {
        {Vop::Abs16, 0, 0x80008000, 0x7FFF7FFF},  {Vop::Abs32, 0, 0x80000000, 0x7FFFFFFF},
        {Vop::Addu32, 0xFFFFFFFF, 1, 0xFFFFFFFF}, {Vop::Subu32, 1, 2, 0},
        {Vop::Adds32, 0x7FFFFFFF, 1, 0x7FFFFFFF}, {Vop::Subs32, 0x80000000, 1, 0x80000000},
        {Vop::Adds16, 0x7FFF8000, 0x0001FFFF, 0x7FFF8000}, {Vop::Subu8, 0x01020304, 0x02020202, 0x00000102},
        {Vop::Madd16, 0x80008000, 0x80008000, 0x80000000}, {Vop::Ftoi, 0, 0x4F000000, 0x80000000},
    };
    for (const Case& c : cases) {
        field(X).q = 0, field(Y).q = 0;
        // Only word 1 is set and the others are zero, so a form that mixed up its lanes would miss
        // the expected value.
        field(X).w[1] = c.d, field(Y).w[1] = c.s;
        p->call(p->vop[int(c.op)][0]);
        EXPECT_EQ(field(Z).w[1], c.want) << vop_name(c.op);
    }
}

// A million cases over the scalar float operations: the host operation, and
// where operands and result are ordinary the console procedure the
// interpreter runs.
TEST_F(Vec_Run, FloatOperationsMatchTheConsoleWhereOrdinary) {
    using namespace ps2::cpu;
    float (*const console[4])(float, float) = {fpu_add, fpu_sub, fpu_mul, fpu_div};
    Gen gen;
    Tally t;
    int ordinary = 0;
    // 125000 operand pairs, 4 operations and 2 register pairs make the million.
    for (int n = 0; n < 125000; n++) {
        // Three draws in four are float patterns; the rest come from the mix that lane gives.
        const uint32_t x = gen.rng() % 4 ? gen.from_bits() : gen.lane(), y = gen.rng() % 4 ? gen.from_bits() : gen.lane();
        for (int k = 0; k < 4; k++) {
            const float fx = from_bits(x), fy = from_bits(y);
            const float host = k == 0 ? fx + fy : k == 1 ? fx - fy : k == 2 ? fx * fy : fx / fy;
            for (int r = 0; r < 2; r++) {
                // The marker in r3 would show a function that stored nothing.
                field(X).w[0] = x, field(Y).w[0] = y, field(Z).w[0] = 0xDEADBEEF;
                p->call(p->fop[k][r]);
                const uint32_t got = field(Z).w[0];
                if (got != bits(host) && !(is_nan(x) && is_nan(y) && is_nan(got)))
                    t.miss(core::fmt("%s %08x %08x: %08x, host %08x", vop_name(FLOAT_KINDS[k]), x, y, got, bits(host)));
                // Zeros count as ordinary here. Denormals, infinities and NaNs do not, whether as
                // operand or result; those cases are held to the host result alone.
                if (!special(x) && !special(y) && !special(got)) {
                    // Counted for the first register pair only, so that one input is not counted
                    // twice.
                    ordinary += r == 0;
                    const uint32_t want = bits(console[k](fx, fy));
                    if (got != want) t.miss(core::fmt("%s %08x %08x: %08x, console %08x", vop_name(FLOAT_KINDS[k]), x, y, got, want));
                }
            }
        }
    }
    // At most 500000 cases can count. Without this floor the test could pass while hardly ever
    // reaching the console comparison.
    EXPECT_GT(ordinary, 200000);
}

TEST_F(Vec_Run, SquareRootAndConversions) {
    using namespace ps2::cpu;
    Gen gen;
    Tally t;
    // Runs a one-operand function on x and returns word 0 of r3.
    auto run = [&](int64_t entry, uint32_t x) {
        field(X).w[0] = x;
        p->call(entry);
        return field(Z).w[0];
    };
    for (int n = 0; n < 100000; n++) {
        const uint32_t x = n % 2 ? gen.from_bits() : gen.lane();
        const uint32_t root = run(p->fsqrt, x);
        if (root != bits(std::sqrt(from_bits(x))) && !(is_nan(x) && is_nan(root))) t.miss(core::fmt("sqrt %08x: %08x", x, root));
        // The console root is compared only where the sign bit is clear; negative values, -0
        // included, are held to the host result.
        if (!special(x) && !(x & 0x80000000) && root != bits(fpu_sqrt(from_bits(x))))
            t.miss(core::fmt("sqrt %08x: %08x, console %08x", x, root, bits(fpu_sqrt(from_bits(x)))));
        const uint32_t i = run(p->to_int, x);
        if (i != uint32_t(ftoi(x))) t.miss(core::fmt("to_int %08x: %08x", x, i));
        // The same 32 bits are now read as a signed integer.
        const uint32_t f = run(p->from_int, x);
        if (f != bits(float(int32_t(x)))) t.miss(core::fmt("from_int %08x: %08x", x, f));
    }
    // By hand: 2^31 and -2^31 and an unordered value give 80000000; 01000001
    // is rounded to the nearest even float, 2^24 + 2 = 4B800001.
    EXPECT_EQ(run(p->to_int, 0x4F000000), 0x80000000u);
    EXPECT_EQ(run(p->to_int, 0xCF000000), 0x80000000u);
    EXPECT_EQ(run(p->to_int, 0x7FC00000), 0x80000000u);
    EXPECT_EQ(run(p->to_int, 0xC0780000), uint32_t(-3));  // -3.875 truncates toward zero
    EXPECT_EQ(run(p->from_int, 0x01000001), 0x4B800000u);
    EXPECT_EQ(run(p->from_int, 0x01000003), 0x4B800002u);
    EXPECT_EQ(run(p->fsqrt, 0x40800000), 0x40000000u);
}

TEST_F(Vec_Run, WideMultiplyAndDivideMatchTheUnits) {
    using namespace ps2::cpu;
    Gen gen;
    Tally t;
    auto run = [&](int64_t entry, uint32_t x, uint32_t y) {
        field(X).w[0] = x, field(Y).w[0] = y, field(Z).q = 0;
        p->call(entry);
        return std::pair{field(Z).w[0], field(Z).w[1]};
    };
    for (int n = 0; n < 20000; n++) {
        // Every third y lies between -4 and 4, so that large quotients, a divisor of -1 and a zero
        // turn up often.
        const uint32_t x = gen.lane(), y = n % 3 ? gen.lane() : uint32_t(gen.rng() % 9) - 4;
        for (int s = 0; s < 2; s++) {
            // The console units write LO1/HI1 here; the native results are read first.
            auto [lo, hi] = run(p->mul[s], x, y);
            (s ? mult : multu)(0, x, y, 1);
            if (lo != state.lo.w[2] || hi != state.hi.w[2]) t.miss(core::fmt("mul %d %08x %08x", s, x, y));
            // The host's divide instruction raises an exception for these operands. The product
            // has been checked by now, so only the division is left out.
            if (y == 0 || (s && x == 0x80000000 && y == 0xFFFFFFFF)) continue;
            std::tie(lo, hi) = run(p->div[s], x, y);
            (s ? ps2::cpu::div : divu)(x, y, 1);
            if (lo != state.lo.w[2] || hi != state.hi.w[2]) t.miss(core::fmt("div %d %08x %08x", s, x, y));
        }
    }
    // -1 * 2 is -2, whose high half is all ones. Read as unsigned, the product is 1FFFFFFFE and
    // the high half is 1.
    EXPECT_EQ(run(p->mul[1], 0xFFFFFFFF, 2), std::pair(0xFFFFFFFEu, 0xFFFFFFFFu));
    EXPECT_EQ(run(p->mul[0], 0xFFFFFFFF, 2), std::pair(0xFFFFFFFEu, 1u));
    // -7 / 2 truncates to -3 with remainder -1. Read as unsigned, -7 is FFFFFFF9, which gives
    // 7FFFFFFC with remainder 1.
    EXPECT_EQ(run(p->div[1], uint32_t(-7), 2), std::pair(uint32_t(-3), uint32_t(-1)));
    EXPECT_EQ(run(p->div[0], uint32_t(-7), 2), std::pair(0x7FFFFFFCu, 1u));
}

// The quotient and root through double are the correctly rounded single
// results whenever they are normal; everything else takes the branch.
TEST_F(Vec_Run, ExactDivisionAndRoot) {
    using namespace ps2::cpu;
    Gen gen;
    Tally t;
    // The test looks at sign only where branched is set.
    struct Out {
        uint32_t value;
        bool branched;
        uint32_t sign;
    };
    auto run = [&](bool div, uint32_t x, uint32_t y) {
        // With r3 cleared, word 1 reads 1 only if this very call took the branch.
        field(X).w[0] = x, field(Y).w[0] = y, field(Z).q = 0;
        p->call(p->eds[div]);
        return Out{field(Z).w[0], field(Z).w[1] == 1, field(Z).w[2]};
    };
    auto normal = [](uint32_t u) { return exp_of(u) >= 1 && exp_of(u) <= 254; };
    int taken = 0;
    for (int n = 0; n < 200000; n++) {
        uint32_t x = gen.from_bits(), y = gen.from_bits();
        // Zeros, denormals, infinities and NaNs are skipped as operands, so in this sweep only the
        // quotient can cause the branch.
        if (!normal(x) || !normal(y)) continue;
        const Out q = run(true, x, y);
        const uint32_t want = bits(fpu_div(from_bits(x), from_bits(y)));
        if (q.branched) {
            taken++;
            // The branch is right when the expected quotient is not normal. The smallest normal
            // magnitude, 00800000, is tolerated as well, so at that edge either path passes.
            if (normal(want) && (want & 0x7FFFFFFF) != 0x00800000) t.miss(core::fmt("div %08x %08x branched", x, y));
            // On the branch the sign must still be that of the quotient, the exclusive or of the
            // operands' signs.
            if (q.sign != ((x ^ y) & 0x80000000)) t.miss(core::fmt("div %08x %08x: sign %08x", x, y, q.sign));
        } else if (q.value != want) {
            t.miss(core::fmt("div %08x %08x: %08x, console %08x", x, y, q.value, want));
        }
        // A root roughly halves the exponent, so a positive normal number always has a normal root
        // and a branch here is a miss.
        x &= 0x7FFFFFFF;
        const Out r = run(false, x, 0);
        if (r.branched || r.value != bits(fpu_sqrt(from_bits(x))))
            t.miss(core::fmt("sqrt %08x: %08x%s", x, r.value, r.branched ? " branched" : ""));
    }
    // Makes sure the sweep did reach the branch often enough for the checks on it to mean
    // something.
    EXPECT_GT(taken, 1000);
    // 1 / 4 is 0.25, or 3E800000.
    const Out quarter = run(true, 0x3F800000, 0x40800000);
    EXPECT_FALSE(quarter.branched);
    EXPECT_EQ(quarter.value, 0x3E800000u);
    // 2^-126 / 2^127 is 2^-253, far below the smallest normal value; the next line's -2^127 /
    // 2^-126 is -2^253, far above the largest.
    EXPECT_TRUE(run(true, 0x00800000, 0x7F000000).branched);  // underflow
    EXPECT_TRUE(run(true, 0xFF000000, 0x00800000).branched);  // overflow
    EXPECT_EQ(run(true, 0xFF000000, 0x00800000).sign, 0x80000000u);
    EXPECT_TRUE(run(false, 0xC0800000, 0).branched);  // the root of a negative value
    // Zero is not negative, but its root is not a normal number either.
    EXPECT_TRUE(run(false, 0, 0).branched);
}

TEST_F(Vec_Run, ShufflesAndShifts) {
    Gen gen;
    Tally t;
    for (int n = 0; n < 2000; n++) {
        const Gpr x = gen.vec();
        for (size_t i = 0; i < std::size(SELS); i++) {
            Gpr w32, w16;
            for (int l = 0; l < 4; l++) {
                // The 16-bit shuffle applies the same selector to both halves, with the upper one
                // choosing among halfwords 4 to 7.
                const uint32_t sel = (SELS[i] >> (8 * l)) & 3;
                w32.w[l] = x.w[sel];
                w16.h[l] = x.h[sel];
                w16.h[4 + l] = x.h[4 + sel];
            }
            field(X) = x;
            p->call(p->shuf32[i]);
            if (field(Z).q != w32.q) t.miss(core::fmt("shuf32 %08x of %s", SELS[i], text(x).c_str()));
            p->call(p->shuf16[i]);
            if (field(Z).q != w16.q) t.miss(core::fmt("shuf16 %08x of %s", SELS[i], text(x).c_str()));
        }
        for (int k = 0; k < 3; k++) {
            for (size_t i = 0; i < std::size(COUNTS32); i++) {
                const uint32_t c = COUNTS32[i];
                Gpr w;
                // sw is signed, so the arithmetic shift brings in the sign: 80000000 by 31 gives
                // FFFFFFFF.
                for (int l = 0; l < 4; l++)
                    w.w[l] = k == 0 ? x.w[l] << c : k == 1 ? x.w[l] >> c : uint32_t(x.sw[l] >> c);
                field(X) = x;
                p->call(p->shift32[k][i]);
                if (field(Z).q != w.q) t.miss(core::fmt("shift32 %d by %d of %s", k, c, text(x).c_str()));
            }
            for (size_t i = 0; i < std::size(COUNTS16); i++) {
                const uint32_t c = COUNTS16[i];
                Gpr w;
                for (int l = 0; l < 8; l++) {
                    const uint32_t u = x.h[l];
                    const int32_t sv = x.sh[l];
                    // Counts past 15 are spelled out, because C++ does not define a 32-bit shift
                    // by 40 or 259. Below that, the cast drops the bits a left shift pushes out of
                    // the halfword.
                    w.h[l] = uint16_t(c >= 16 ? (k == 2 ? (sv < 0 ? 0xFFFF : 0) : 0)
                                              : k == 0 ? u << c : k == 1 ? u >> c : uint32_t(sv >> c));
                }
                field(X) = x;
                p->call(p->shift16[k][i]);
                if (field(Z).q != w.q) t.miss(core::fmt("shift16 %d by %d of %s", k, c, text(x).c_str()));
            }
        }
    }
}

TEST_F(Vec_Run, ImportFieldsAndFieldOperands) {
    // 7 is odd, so the 64 bytes all differ, and a load from a wrong offset cannot give the
    // expected ones.
    for (int i = 0; i < 64; i++) block[i] = uint8_t(i * 7 + 1);
    uint32_t word;
    std::memcpy(&word, block + 8, 4);
    p->call(p->splat);
    for (int l = 0; l < 4; l++) EXPECT_EQ(field(Z).w[l], word);

    for (int64_t entry : {p->ldst, p->ldst_pinned}) {
        // Filled again because the store of the first round changed the block.
        for (int i = 0; i < 64; i++) block[i] = uint8_t(i * 7 + 1);
        Gpr want;
        std::memcpy(want.b, block + 3, 16);  // an unaligned offset
        field(X).w[0] = 3, field(X).w[1] = 40;
        field(Y).d[0] = 0x0123456789ABCDEF, field(Y).d[1] = 0xFEDCBA9876543210;
        p->call(entry);
        EXPECT_EQ(field(Z).q, want.q);
        EXPECT_EQ(std::memcmp(block + 40, field(Y).b, 16), 0);
        // Bytes 39 and 56 border the 16 stored ones and must not have changed.
        EXPECT_EQ(block[39], uint8_t(39 * 7 + 1));
        EXPECT_EQ(block[56], uint8_t(56 * 7 + 1));
    }

    Gen gen;
    for (int n = 0; n < 500; n++) {
        const Gpr x = gen.vec(), y = gen.vec();
        field(X) = x, field(Y) = y;
        Gpr b;
        // The block still holds what the last store left; the fields function only reads it, so
        // the copy is valid for the call.
        std::memcpy(b.b, block + 16, 16);
        p->call(p->fields);
        const Gpr mn = ref(Vop::Min32p, x, y), xr = ref(Vop::Xorf, x, b), sat = ref(Vop::Adds32, x, y);
        EXPECT_EQ(field(Z).q, mn.q) << text(x) << ", " << text(y);
        EXPECT_EQ(ps2::cpu::gpr(4)->q, xr.q);
        EXPECT_EQ(ps2::cpu::gpr(5)->q, sat.q);
        EXPECT_EQ(field(Y).q, y.q);  // the field operand is read, never written
    }
}

// Every function leaves xmm6-xmm15 and the callee-saved general registers of
// the Windows convention as they were.
TEST_F(Vec_Run, PreservesXmm6To15AndCalleeSavedRegisters) {
    Gen gen;
    field(X) = gen.vec(), field(Y) = gen.vec();
    field(X).w[0] = 8, field(X).w[1] = 16;  // in-bounds offsets for the import accesses
    field(Y).w[0] = 3;                      // a divisor
    // The functions write r3 to r5 and the block but not r1 or r2, so the offsets and the divisor
    // set above hold throughout. Each function runs twice because each wrapper watches its own set
    // of registers.
    for (int64_t e : p->all) {
        EXPECT_EQ(zl_call_xmm_checked(p->m.base + e, CTX), 1) << e;
        EXPECT_EQ(zl_call_checked(p->m.base + e, CTX), 1) << e;
    }
}
