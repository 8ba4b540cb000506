// Emitted code as an outside decoder sees it: Capstone must take every byte
// and find exactly the expected instructions and operands, over sweeps of
// registers, state offsets around the bias, immediates and conditions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/core.h"
#include "native_test_util.h"
#include "recomp/native/native_x64.h"

using namespace native_test;

namespace {

using Lines = std::vector<std::string>;

// The name tables below are indexed by int(r), so their rows follow the enumerator values: 0 is
// eax, 1 is r10d, 2 is r11d, 3 is r13d and 4 is r14d. A reordered enum would make the expected
// text name the wrong register.
constexpr Reg ALL_REGS[] = {Reg::A, Reg::B, Reg::C, Reg::T, Reg::LD};
// Parallel to CC_NAME: the tests use one index c, running up to COND_COUNT, for both arrays. A new
// condition needs an entry at the same position in each, or the loops read past the end.
constexpr Cond ALL_CONDS[] = {Cond::Eq, Cond::Ne, Cond::Lt, Cond::Ge, Cond::Le, Cond::Gt, Cond::Ltu, Cond::Geu};
// The x86 suffixes separate signed from unsigned order: Lt, Ge, Le and Gt map to l, ge, le and g,
// while Ltu and Geu map to b and ae.
const char* const CC_NAME[] = {"e", "ne", "l", "ge", "le", "g", "b", "ae"};

const char* r32(Reg r) {
    static const char* const n[] = {"eax", "r10d", "r11d", "r13d", "r14d"};
    return n[int(r)];
}
const char* r16(Reg r) {
    static const char* const n[] = {"ax", "r10w", "r11w", "r13w", "r14w"};
    return n[int(r)];
}
const char* r8(Reg r) {
    static const char* const n[] = {"al", "r10b", "r11b", "r13b", "r14b"};
    return n[int(r)];
}
// Taking uint32_t turns a negative immediate into its 32-bit pattern, so -128 is expected as
// 0xffffff80 even where the encoding holds a single sign-extended byte.
std::string imm_hex(uint32_t v) { return core::fmt("0x%x", v); }
// The sign is printed even for zero, and size is in bytes: mem("rbx", -120, 8) gives "[rbx-120]:8"
// and a zero displacement gives "+0". Tests compare whole strings, so this must match the
// decoder's text exactly.
std::string mem(const char* base, int64_t disp, int size) { return core::fmt("[%s%+d]:%d", base, disp, size); }
bool fits8(int64_t v) { return v >= -128 && v <= 127; }

// Emits with the Asm after set-up, then decodes what was emitted.
template <class F>
Lines emitted(Asm& a, F&& f, int64_t code_size = -1) {
    // Taken before f runs, so a prologue or other set-up already in the Asm stays out of the
    // decoded range.
    const int64_t from = code_pos(a);
    f();
    return decode(a, from, code_pos(a), code_size);
}

// Chosen around the encoding borders: 0x7F and 0xFFFFFF80 are the largest and smallest values a
// sign-extended byte can hold, 0x80 and 0xFFFFFF7F lie just outside, and 0x7FFFFFFF and 0x80000000
// meet at the 32-bit sign change.
constexpr uint32_t IMMS[] = {0, 1, 2, 0x7F, 0x80, 0xFF, 0xFFFFFF80, 0xFFFFFF7F, 0xFFFFFFFF, 0x7FFFFFFF, 0x80000000,
                             0x12345678};
// With the bias of 120, offset 0 becomes -120, 120 becomes 0, 247 becomes 127 (the last one-byte
// displacement) and 248 becomes 128 (the first four-byte one). Without a bias, 121 still fits a
// byte and 200 does not.
constexpr int32_t OFFSETS[] = {0, 4, 8, 16, 32, 100, 119, 120, 121, 200, 244, 247, 248, 252, 400, 544, 712, 844};

}  // namespace

TEST(Decode, Moves) {
    for (Reg d : ALL_REGS) {
        for (Reg s : ALL_REGS) {
            Asm a = make();
            const Lines got = emitted(a, [&] { mov(a, d, s); });
            // A move onto itself must emit no bytes. On x86-64 even mov eax, eax would have an
            // effect, since a 32-bit write clears the upper half of the register.
            EXPECT_EQ(got, d == s ? Lines{} : Lines{core::fmt("mov %s, %s", r32(d), r32(s))});
        }
        for (uint32_t v : IMMS) {
            Asm a = make();
            const Lines got = emitted(a, [&] { mov_imm(a, d, v); });
            // Zero is loaded with xor, which overwrites the flags, unlike mov. Code that calls
            // mov_imm between a compare and the use of its flags would therefore break for zero.
            EXPECT_EQ(got, Lines{v ? core::fmt("mov %s, %s", r32(d), imm_hex(v))
                                   : core::fmt("xor %s, %s", r32(d), r32(d))});
        }
        Asm a = make();
        EXPECT_EQ(emitted(a, [&] { not32(a, d); }), Lines{core::fmt("not %s", r32(d))});
    }
}

TEST(Decode, Alu) {
    static const char* const mn[] = {"add", "sub", "and", "or", "xor", "shl", "shr", "sar"};
    for (int k = 0; k < ALU_COUNT; k++) {
        const Alu kind = Alu(k);
        // The mnemonic table follows the Alu enumerator values, with shl, shr and sar last at 5 to
        // 7. These take different operand forms, so the split at 5 must move if an operation is
        // inserted before them.
        const bool shift = k >= 5;
        for (Reg d : ALL_REGS) {
            for (Reg s : ALL_REGS) {
                Asm a = make();
                const Lines got = emitted(a, [&] { alu(a, kind, d, s); });
                // x86 takes a variable shift count from cl, so this form overwrites ecx. None of
                // the five Regs is ecx, so the copy leaves both operands intact, including when d
                // and s are the same register.
                const Lines want = shift ? Lines{core::fmt("mov ecx, %s", r32(s)), core::fmt("%s %s, cl", mn[k], r32(d))}
                                         : Lines{core::fmt("%s %s, %s", mn[k], r32(d), r32(s))};
                EXPECT_EQ(got, want);
            }
            if (shift) {
                // Shift counts cover 0 to 31, the range a 32-bit shift can use, in place of the
                // wide immediates below. A count of 0 is still expected as an instruction.
                for (uint32_t n = 0; n < 32; n++) {
                    Asm a = make();
                    EXPECT_EQ(emitted(a, [&] { alu_imm(a, kind, d, n); }),
                              Lines{core::fmt("%s %s, %s", mn[k], r32(d), imm_hex(n))});
                }
                continue;
            }
            for (uint32_t v : IMMS) {
                Asm a = make();
                const Lines got = emitted(a, [&] { alu_imm(a, kind, d, v); });
                EXPECT_EQ(got, Lines{core::fmt("%s %s, %s", mn[k], r32(d), imm_hex(v))});
                // The short form whenever the immediate fits a signed byte.
                const size_t len = (d != Reg::A) + (fits8(int32_t(v)) ? 3 : 6);
                // The 3 bytes are opcode, ModRM and imm8; the 6 have an imm32 instead; registers
                // other than eax add a REX prefix. So add eax, 0x7f takes 3 bytes, add r10d, 0x7f
                // takes 4, and add eax, 0x80 takes 6, because the shorter accumulator form is not
                // expected.
                EXPECT_EQ(a.code.size(), len) << mn[k] << " " << v;
            }
        }
    }
}

TEST(Decode, Conditions) {
    for (int c = 0; c < COND_COUNT; c++) {
        for (Reg x : ALL_REGS) {
            for (Reg y : ALL_REGS) {
                Asm a = make();
                // The result replaces x. setcc writes just the low byte, so the movzx is needed to
                // clear the rest and leave a full 0 or 1. The pairs include x equal to y, where
                // the compare still has to happen before x is overwritten.
                EXPECT_EQ(emitted(a, [&] { cond(a, ALL_CONDS[c], x, y); }),
                          (Lines{core::fmt("cmp %s, %s", r32(x), r32(y)), core::fmt("set%s %s", CC_NAME[c], r8(x)),
                                 core::fmt("movzx %s, %s", r32(x), r8(x))}));
            }
            for (uint32_t v : {0u, 5u, 0xFFFFFFFFu}) {
                // cond_imm loads v into r11d, which is Reg::C, so an x held there would be lost
                // before the compare. Callers must keep x out of that register.
                if (x == Reg::C) continue;
                Asm a = make();
                // The load has to precede the cmp: for zero it is an xor, which would destroy the
                // flags that setcc reads. Small values go through r11d as well; no immediate
                // compare is expected here.
                const std::string load = v ? core::fmt("mov r11d, %s", imm_hex(v)) : "xor r11d, r11d";
                EXPECT_EQ(emitted(a, [&] { cond_imm(a, ALL_CONDS[c], x, v); }),
                          (Lines{load, core::fmt("cmp %s, r11d", r32(x)), core::fmt("set%s %s", CC_NAME[c], r8(x)),
                                 core::fmt("movzx %s, %s", r32(x), r8(x))}));
            }
        }
    }
}

// State fields through the biased base (cpu.state, bias 120) and an unbiased
// one (vu.k): the displacement is the offset minus the bias, one byte while
// it fits.
TEST(Decode, StateFields) {
    for (const char* state : {"cpu.state", "vu.k"}) {
        const int bias = std::string(state) == "cpu.state" ? 120 : 0;
        for (int32_t o : OFFSETS) {
            const int64_t disp = o - bias;
            // A zero displacement counts as one byte too: offset 120 in cpu.state, or offset 0 in
            // vu.k, is expected with an explicit disp8 and not the form without a displacement.
            const size_t mod_len = fits8(disp) ? 1 : 4;
            for (Reg r : ALL_REGS) {
                Asm a = make();
                // func_begin selects the state base that later state_ calls address through rbx,
                // so it must run first. Its prologue ends before the range being decoded.
                func_begin(a, state, false, {});
                int64_t from = code_pos(a);
                EXPECT_EQ(emitted(a, [&] { state_load32(a, r, o); }),
                          Lines{core::fmt("mov %s, %s", r32(r), mem("rbx", disp, 4))});
                // Opcode and ModRM make 2 bytes, and a register other than eax adds a REX prefix.
                // Loading r10d from cpu.state offset 248 (displacement 128) thus takes 2 + 1 + 4 =
                // 7 bytes.
                EXPECT_EQ(size_t(code_pos(a) - from), 2 + (r != Reg::A) + mod_len);
                EXPECT_EQ(emitted(a, [&] { state_store(a, o, r); }),
                          Lines{core::fmt("mov %s, %s", mem("rbx", disp, 4), r32(r))});
            }
            for (uint32_t v : {0u, 0x80u, 0xFFFFFFFFu}) {
                Asm a = make();
                func_begin(a, state, false, {});
                EXPECT_EQ(emitted(a, [&] { state_store_imm(a, o, v); }),
                          Lines{core::fmt("mov %s, %s", mem("rbx", disp, 4), imm_hex(v))});
            }
            // The values stop at 0x7FFFFFFF because a 64-bit add or sub sign-extends its 32-bit
            // immediate; a larger pattern would act as a negative number.
            for (uint32_t v : {0u, 5u, 127u, 128u, 0x7FFFFFFFu}) {
                for (bool sub : {false, true}) {
                    Asm a = make();
                    func_begin(a, state, false, {});
                    const int64_t from = code_pos(a);
                    EXPECT_EQ(emitted(a, [&] { state_add64(a, o, v, sub); }),
                              Lines{core::fmt("%s %s, %s", sub ? "sub" : "add", mem("rbx", disp, 8), imm_hex(v))});
                    // A narrow Asm always takes the 4-byte immediate.
                    EXPECT_EQ(size_t(code_pos(a) - from), 3 + mod_len + 4);
                }
            }
            Asm a = make();
            func_begin(a, state, false, {});
            // The destination offset comes first, here 32. Eight bytes move as two 32-bit halves
            // through eax, low half first, so eax is lost. Source offset 244 in cpu.state is the
            // interesting one: its halves sit at displacements 124 and 128, on either side of the
            // one-byte limit.
            EXPECT_EQ(emitted(a, [&] { state_copy64(a, 32, o); }),
                      (Lines{core::fmt("mov eax, %s", mem("rbx", disp, 4)), core::fmt("mov %s, eax", mem("rbx", 32 - bias, 4)),
                             core::fmt("mov eax, %s", mem("rbx", disp + 4, 4)),
                             core::fmt("mov %s, eax", mem("rbx", 36 - bias, 4))}));
        }
    }
}

TEST(Decode, ImportFields) {
    constexpr int32_t offs[] = {0, 2, 126, 127, 128, -4, -128, -129, 1024};
    for (bool pinned : {false, true}) {
        for (int32_t o : offs) {
            for (Reg r : ALL_REGS) {
                Asm a = make();
                // The pin is made before func_begin, and the expected body contains no load of
                // r15, so the pinned base has to be in place by the time the body starts.
                if (pinned) pin_import(a, "vu.vf+544");
                func_begin(a, "vu.k", false, {});
                const int64_t code_start = code_pos(a);
                // Five accesses in a row to one import check that the base is reused: without a
                // pin, a single load of rdx must serve them all.
                imp_load(a, r, "vu.vf", o, Width::B32, false);
                imp_load(a, r, "vu.vf", o, Width::B16, false);
                imp_load(a, r, "vu.vf", o, Width::B16, true);
                imp_store(a, "vu.vf", r, o, Width::B32);
                imp_store(a, "vu.vf", r, o, Width::B16);
                // The end is taken before func_end so that the epilogue is not decoded. Layout
                // still has to come before decoding, which needs its size to name the import slot.
                const int64_t end = code_pos(a);
                func_end(a, "");
                const int64_t size = lay_out(a);
                const char* base = pinned ? "r15" : "rdx";
                // The pin "vu.vf+544" places r15 544 bytes into the import, so offset 0 is reached
                // at -544 and offset 1024 at 480.
                const int64_t disp = pinned ? o - 544 : o;
                Lines want;
                if (!pinned) want.push_back("mov rdx, [imp:vu.vf]:8");
                want.push_back(core::fmt("mov %s, %s", r32(r), mem(base, disp, 4)));
                want.push_back(core::fmt("movzx %s, %s", r32(r), mem(base, disp, 2)));
                want.push_back(core::fmt("movsx %s, %s", r32(r), mem(base, disp, 2)));
                want.push_back(core::fmt("mov %s, %s", mem(base, disp, 4), r32(r)));
                want.push_back(core::fmt("mov %s, %s", mem(base, disp, 2), r16(r)));
                EXPECT_EQ(decode(a, code_start, end, size), want);
            }
        }
    }
}

TEST(Decode, Branches) {
    for (Reg r : ALL_REGS) {
        for (bool nonzero : {false, true}) {
            Asm a = make();
            const Label l = new_label(a);
            // One nop puts the label at address 1, so the backward jump has a target other than
            // the start of the code.
            emit8(a, 0x90);
            bind(a, l);
            br_zero(a, r, l, nonzero);
            const int64_t end = code_pos(a);
            lay_out(a);
            EXPECT_EQ(decode(a, 1, end),
                      (Lines{core::fmt("test %s, %s", r32(r), r32(r)), core::fmt("j%s 1", nonzero ? "ne" : "e")}));
        }
        for (int c = 0; c < COND_COUNT; c++) {
            for (uint32_t v : IMMS) {
                Asm a = make();
                const Label l = new_label(a);
                br_cmp_imm(a, ALL_CONDS[c], r, v, l);
                const int64_t end = code_pos(a);
                // The padding puts the forward target 300 bytes past the branch, beyond the 127 a
                // short jump can reach. The jump is emitted before its label is bound, so its
                // displacement has to be filled in afterwards.
                for (int i = 0; i < 300; i++) emit8(a, 0x90);
                bind(a, l);
                lay_out(a);
                EXPECT_EQ(decode(a, 0, end), (Lines{core::fmt("cmp %s, %s", r32(r), imm_hex(v)),
                                                    core::fmt("j%s %d", CC_NAME[c], end + 300)}));
            }
        }
    }
    for (const char* state : {"cpu.state", "vu.k"}) {
        const int bias = std::string(state) == "cpu.state" ? 120 : 0;
        Asm a = make();
        func_begin(a, state, false, {});
        const Label l = new_label(a);
        bind(a, l);
        const int64_t from = code_pos(a);
        br_before_event(a, l);
        const int64_t end = code_pos(a);
        lay_out(a);
        // The 64-bit field at offset 8 is loaded into rcx, and the field at offset 0 is compared
        // with it. jb is unsigned, so the branch is taken while the first is below the second;
        // equality falls through. For cpu.state the displacements are -112 and -120. rcx is
        // overwritten.
        EXPECT_EQ(decode(a, from, end),
                  (Lines{core::fmt("mov rcx, %s", mem("rbx", 8 - bias, 8)), core::fmt("cmp %s, rcx", mem("rbx", -bias, 8)),
                         core::fmt("jb %d", a.labels[size_t(l)])}));
    }
}

// Every argument list of up to three Regs, on both x86-64 conventions.
TEST(Decode, Calls) {
    for (int32_t arch : {x64_win, x64_sysv}) {
        const bool win = arch == x64_win;
        const char* arg32[] = {win ? "ecx" : "edi", win ? "edx" : "esi", win ? "r8d" : "edx"};
        // One entry longer than arg32, because the context is passed right after the last
        // argument: with three arguments it goes in r9 on Windows and rcx on System V.
        const char* arg64[] = {win ? "rcx" : "rdi", win ? "rdx" : "rsi", win ? "r8" : "rdx", win ? "r9" : "rcx"};
        // Starts with the empty list, then adds 5 + 25 + 125 lists, repeated registers included,
        // for 156 per convention.
        std::vector<std::vector<Reg>> lists{{}};
        for (Reg x : ALL_REGS) {
            lists.push_back({x});
            for (Reg y : ALL_REGS) {
                lists.push_back({x, y});
                for (Reg z : ALL_REGS) lists.push_back({x, y, z});
            }
        }
        for (const auto& args : lists) {
            Asm a = make(arch);
            func_begin(a, "vu.k", false, {});
            const int64_t from = code_pos(a);
            const int64_t index = imp(a, "ps2.wr32");
            std::initializer_list<Reg> none{};
            switch (args.size()) {
            case 0: x64_call_import(a, index, none); break;
            case 1: x64_call_import(a, index, {args[0]}); break;
            case 2: x64_call_import(a, index, {args[0], args[1]}); break;
            default: x64_call_import(a, index, {args[0], args[1], args[2]}); break;
            }
            const int64_t end = code_pos(a);
            func_end(a, "");
            const int64_t size = lay_out(a);
            Lines want;
            // The moves can run in plain order because no source register (eax, r10d, r11d, r13d,
            // r14d) is also an argument register in either convention, so an earlier move cannot
            // destroy a later source.
            for (size_t i = 0; i < args.size(); i++) want.push_back(core::fmt("mov %s, %s", arg32[i], r32(args[i])));
            // The context comes from the frame's slot above the shadow space.
            want.push_back(core::fmt("mov %s, [rsp+%d]:8", arg64[args.size()], win ? 32 : 0));
            want.push_back("call [imp:ps2.wr32]:8");
            EXPECT_EQ(decode(a, from, end, size), want);
        }
    }
}

TEST(Decode, CallLeaveTest) {
    // Less the bias of 120, offsets 247 and 248 give displacements 127 and 128, the two sides of
    // the one-byte limit.
    for (int32_t test : {0, 16, 40, 247, 248, 800}) {
        Asm a = make();
        func_begin(a, "cpu.state", false, {});
        const int64_t from = code_pos(a);
        call_leave(a, test, "ps2.ld", {Reg::A, Reg::B});
        const int64_t end = code_pos(a);
        func_end(a, "");
        const int64_t size = lay_out(a);
        // After the call returns, one byte of state is tested and a nonzero value jumps to the
        // leave label. The compare must follow the call so that it sees what the call wrote.
        EXPECT_EQ(decode(a, from, end, size),
                  (Lines{"mov ecx, eax", "mov edx, r10d", "mov r8, [rsp+32]:8", "call [imp:ps2.ld]:8",
                         core::fmt("cmp %s, 0x0", mem("rbx", test - 120, 1)),
                         core::fmt("jne %d", a.labels[size_t(a.leave_label)])}));
    }
}

TEST(Decode, Exits) {
    struct Exit_Case {
        Exit kind;
        Lines stores;
    };
    // The first store is the exit code, 0 to 5, passed through r11d. r13d goes to +4 except for
    // Eret. Events also stores r10d at +12, and Call stores its address at +8, reusing r11d, which
    // is why the code has to be stored first.
    const Exit_Case cases[] = {
        {Exit::None, {"xor r11d, r11d", "mov rdx, [imp:cpu.native_exit]:8", "mov [rdx+0]:4, r11d", "mov [rdx+4]:4, r13d"}},
        {Exit::Events,
         {"mov r11d, 0x1", "mov rdx, [imp:cpu.native_exit]:8", "mov [rdx+0]:4, r11d", "mov [rdx+4]:4, r13d",
          "mov [rdx+12]:4, r10d"}},
        {Exit::Call,
         {"mov r11d, 0x2", "mov rdx, [imp:cpu.native_exit]:8", "mov [rdx+0]:4, r11d", "mov [rdx+4]:4, r13d",
          "mov r11d, 0x100000", "mov [rdx+8]:4, r11d"}},
        {Exit::Return, {"mov r11d, 0x3", "mov rdx, [imp:cpu.native_exit]:8", "mov [rdx+0]:4, r11d", "mov [rdx+4]:4, r13d"}},
        {Exit::Sys, {"mov r11d, 0x4", "mov rdx, [imp:cpu.native_exit]:8", "mov [rdx+0]:4, r11d", "mov [rdx+4]:4, r13d"}},
        {Exit::Eret, {"mov r11d, 0x5", "mov rdx, [imp:cpu.native_exit]:8", "mov [rdx+0]:4, r11d"}},
    };
    for (const Exit_Case& c : cases) {
        Asm a = make();
        func_begin(a, "cpu.state", false, {});
        const int64_t from = code_pos(a);
        // The address is passed for each kind, but the expected stores contain it, as 0x100000,
        // just for Exit::Call.
        leave_exit(a, c.kind, 0x00100000);
        const int64_t end = code_pos(a);
        func_end(a, "");
        const int64_t size = lay_out(a);
        // The closing jump is appended here because the address of the exit label is known only
        // after layout.
        Lines want = c.stores;
        want.push_back(core::fmt("jmp %d", a.labels[size_t(a.exit_label)]));
        EXPECT_EQ(decode(a, from, end, size), want) << int(c.kind);
    }
}

TEST(Decode, Frame) {
    Asm a = make();
    const int64_t entry = func_begin(a, "cpu.state", true, {});
    const int64_t body = code_pos(a);
    func_end(a, "");
    const int64_t end = code_pos(a);
    const int64_t size = lay_out(a);
    const Lines lines = decode(a, entry, end, size);
    // Slot 0 holds the label of the MXCSR_NEAREST word and slot 1 that of MXCSR_ZERO. ldmxcsr
    // reads from memory, so both words are stored alongside the code.
    const int64_t nearest_at = a.labels[size_t(a.mxcsr_labels[0])], zero_at = a.labels[size_t(a.mxcsr_labels[1])];
    // Six pushes and 0x28 take 88 bytes; with the return address that is 96, which keeps rsp
    // 16-byte aligned for calls. The 0x28 is 32 bytes of shadow space plus the context slot at
    // rsp+32. Pops mirror the pushes, and MXCSR_NEAREST is loaded last, so the function returns
    // with it in force.
    const Lines want = {"push rbx", "push r12", "push r13", "push r14", "push r15", "push rbp", "sub rsp, 0x28",
                        "mov [rsp+32]:8, rcx", "mov rbx, [imp:cpu.state+120]:8", "mov r15, [imp:mem.ram]:8",
                        "mov rbp, [imp:mem.code_pages]:8", core::fmt("ldmxcsr [at:%d]:4", zero_at),
                        core::fmt("ldmxcsr [at:%d]:4", nearest_at), "add rsp, 0x28", "pop rbp", "pop r15", "pop r14",
                        "pop r13", "pop r12", "pop rbx", "ret"};
    EXPECT_EQ(lines, want);
    EXPECT_EQ(code_get32(a, nearest_at), MXCSR_NEAREST);
    EXPECT_EQ(code_get32(a, zero_at), MXCSR_ZERO);
    EXPECT_GT(body, entry);
}

// The dispatch over five sorted addresses: one unsigned compare on the third,
// the upper three equality tests, then the lower two at the new label.
// The longest field set, all seven cache registers with 32-bit
// displacements, fits its fixed slot in both tables: its stores (loads),
// ret, then int3 up to the next set's slot.
TEST(Decode, TheLongestFieldSetFitsItsTableSlot) {
    Asm a = make();
    const int8_t regs[] = {int8_t(RSI), int8_t(RDI), int8_t(R8), int8_t(R9), int8_t(RBP), int8_t(R12), int8_t(R14)};
    // The elements are one byte wide, so sizeof is their count. This ties the list, and the names
    // further down, to the number of cache slots.
    static_assert(sizeof regs == CACHE_SLOTS);
    std::vector<std::pair<int32_t, int8_t>> fields;
    // Offsets 400 to 496 less the bias give displacements 280 to 376, so none fits a byte and each
    // instruction has its longest form.
    for (int i = 0; i < CACHE_SLOTS; i++) fields.emplace_back(400 + 16 * i, regs[i]);
    cache_fields(a, fields);
    ASSERT_EQ(a.set, 1);
    cache_fields(a, {});
    emit_set_tables(a);
    const int64_t size = lay_out(a);
    const char* names[] = {"rsi", "rdi", "r8", "r9", "rbp", "r12", "r14"};
    for (int which = 0; which < 2; which++) {
        // The set created above has index 1, so its routine starts one slot past the beginning of
        // the table.
        const int64_t slot = a.labels[size_t(a.set_tables[which])] + SET_ROUTINE_BYTES;
        Lines want;
        for (int i = 0; i < CACHE_SLOTS; i++) {
            const std::string field = mem("rbx", 400 + 16 * i - 120, 8);
            want.push_back(which == 0 ? core::fmt("mov %s, %s", field.c_str(), names[i])
                                      : core::fmt("mov %s, %s", names[i], field.c_str()));
        }
        want.push_back("ret");
        // Each 64-bit move takes 7 bytes: REX.W, opcode, ModRM and a 4-byte displacement. Seven of
        // them put the ret at byte 49 of the slot.
        const int64_t ret = slot + 7 * CACHE_SLOTS;
        EXPECT_EQ(decode(a, slot, ret + 1, size), want) << which;
        for (int64_t at = ret + 1; at < slot + SET_ROUTINE_BYTES; at++) EXPECT_EQ(a.code[size_t(at)], 0xCC) << at;
    }
}

TEST(Decode, SearchShape) {
    Asm a = make();
    const uint32_t addrs[] = {0x100, 0x200, 0x300, 0x400, 0x500};
    std::unordered_map<uint32_t, Label> labels;
    for (uint32_t x : addrs) labels[x] = new_label(a);
    const Label fallback = new_label(a);
    search(a, addrs, labels, fallback);
    const int64_t end = code_pos(a);
    // A one-byte nop follows each bound label, so the targets are p to p + 4 in address order and
    // the fallback is p + 5.
    int64_t p = end;
    for (uint32_t x : addrs) {
        bind(a, labels[x]);
        emit8(a, 0x90);
    }
    bind(a, fallback);
    emit8(a, 0xC3);
    lay_out(a);
    const Lines got = decode(a, 0, end);
    // The lower half starts right after the first jump to the fallback.
    const int64_t lower = 7 + 6 + 3 * (7 + 6) + 5;
    // A cmp of r13d with imm32 is 7 bytes, a near jcc 6 and a near jmp 5, so the lower half starts
    // at 13 + 39 + 5 = 57. The pivot 0x300 belongs to the upper half, hence its second compare: jb
    // sends just smaller addresses down.
    const Lines want = {"cmp r13d, 0x300", core::fmt("jb %d", lower),
                        "cmp r13d, 0x300", core::fmt("je %d", p + 2),
                        "cmp r13d, 0x400", core::fmt("je %d", p + 3),
                        "cmp r13d, 0x500", core::fmt("je %d", p + 4),
                        core::fmt("jmp %d", p + 5),
                        "cmp r13d, 0x100", core::fmt("je %d", p + 0),
                        "cmp r13d, 0x200", core::fmt("je %d", p + 1),
                        core::fmt("jmp %d", p + 5)};
    EXPECT_EQ(got, want);

    // With no addresses the search shrinks to a jump to the fallback. It fills the 5 bytes of the
    // near form although the target is close enough for a short jump.
    Asm e = make();
    const Label only = new_label(e);
    bind(e, only);
    search(e, {}, {}, only);
    lay_out(e);
    EXPECT_EQ(decode(e, 0, 5), Lines{"jmp 0"});
}
