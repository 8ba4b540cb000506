// The wasm32 back end's bytes: LEB128, the local.tee fusion, calls of labels,
// runtime procedures and the shared routines, the structuring of branch
// pieces into blocks, loops and the dispatch, and the module's sections,
// checked by wasm-validate and wasm-objdump.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/core.h"
#include "native_test_util.h"
#include "recomp/native/native_wasm.h"
#include "wasm_tools.h"

using namespace native_test;
using wasm_test::make_wasm;

namespace {

std::vector<uint8_t> code_from(const Asm& a, int64_t from) { return tail(a, from); }

// A function open for emission, its code starting at 0.
Asm open_func(bool ctx_only = false) {
    // ctx_only is set before func_begin because it changes the function's signature: the context
    // is then local 0, where otherwise it is local 1.
    Asm a = make_wasm();
    a.ctx_only = ctx_only;
    func_begin(a, "cpu.state", false, {});
    return a;
}

}  // namespace

TEST(WasmBytes, Leb128) {
    // Each byte carries seven bits, lowest first, with bit 7 set on all but the last. 300 is
    // 0b10_0101100: the low seven bits 0x2C become AC, the remaining 2 becomes 02.
    const std::pair<uint64_t, const char*> u[] = {{0, "00"}, {127, "7F"}, {128, "80 01"}, {300, "AC 02"},
                                                  {65536, "80 80 04"}, {0xFFFFFFFF, "FF FF FF FF 0F"}};
    for (const auto& [v, text] : u) {
        std::vector<uint8_t> b;
        wa_uleb(b, v);
        EXPECT_EQ(hex(b), text) << v;
        // The size function has to agree with the bytes actually written, or lengths computed
        // ahead of emission would be off.
        EXPECT_EQ(wa_uleb_size(v), int(b.size())) << v;
    }
    // In the signed form bit 6 of the last byte is the sign. 63 fits in 3F, but 64 alone would be
    // 40, which reads as -64, so it takes a second byte 00. 0xFFFFFFFF is passed as a positive
    // 64-bit value and therefore ends in 0F, not in a sign-extended byte.
    const std::pair<int64_t, const char*> s[] = {{-1, "7F"},        {63, "3F"},     {64, "C0 00"},
                                                 {-64, "40"},        {-65, "BF 7F"}, {256, "80 02"},
                                                 {INT32_MIN, "80 80 80 80 78"}, {0xFFFFFFFFll, "FF FF FF FF 0F"}};
    for (const auto& [v, text] : s) {
        std::vector<uint8_t> b;
        wa_sleb(b, v);
        EXPECT_EQ(hex(b), text) << v;
    }
}

TEST(WasmBytes, TeeFusion) {
    {
        Asm a = open_func();
        const int64_t at = code_pos(a);
        // 21 is local.set, 20 local.get and 22 local.tee; a set directly followed by a get of the
        // same local becomes one tee, which stores and keeps the value on the stack.
        wa_local(a, WA_SET, 2);
        wa_local(a, WA_GET, 2);
        EXPECT_EQ(hex(code_from(a, at)), "22 02");
        EXPECT_EQ(a.wasm.stat_tee, 1);
    }
    {
        // A label between them starts a new piece: the set stays.
        Asm a = open_func();
        const int64_t at = code_pos(a);
        wa_local(a, WA_SET, 2);
        // A branch may arrive at the label without the value on the stack, so a tee across it
        // would be wrong for that path.
        bind(a, new_label(a));
        wa_local(a, WA_GET, 2);
        EXPECT_EQ(hex(code_from(a, at)), "21 02 20 02");
        EXPECT_EQ(a.wasm.stat_tee, 0);
    }
    {
        Asm a = open_func();
        const int64_t at = code_pos(a);
        // Three near misses and one hit: set 2 then get 3 differ in the local, set 200 and get 200
        // have a drop (1A) between them, and only set 130, get 130 fuses. Indices from 128 take
        // two bytes, 200 as C8 01 and 130 as 82 01, so the fusion must cope with both lengths. The
        // sequence is not stack-balanced; only its bytes are compared.
        wa_local(a, WA_SET, 2);
        wa_local(a, WA_GET, 3);
        wa_local(a, WA_SET, 200);
        wa_op(a, 0x1A);
        wa_local(a, WA_GET, 200);
        wa_local(a, WA_SET, 130);
        wa_local(a, WA_GET, 130);
        EXPECT_EQ(hex(code_from(a, at)), "21 02 20 03 21 C8 01 1A 20 C8 01 22 82 01");
    }
    {
        // mov, then an alu on the moved register: the get after the set fuses.
        Asm a = open_func();
        const int64_t at = code_pos(a);
        // A is local 2 and B local 3. The mov ends in a set of 3 and the add begins with a get of
        // 3, giving get 2, tee 3, const 5, i32.add, set 3.
        mov(a, Reg::B, Reg::A);
        alu_imm(a, Alu::Add, Reg::B, 5);
        EXPECT_EQ(hex(code_from(a, at)), "20 02 22 03 41 05 6A 21 03");
    }
}

TEST(WasmBytes, CallsAndEntry) {
    {
        Asm a = open_func();
        const Label l = new_label(a);
        const int64_t at = code_pos(a);
        wa_call_label(a, l);
        // The callee's index is not known yet, so the field is a zero padded to five bytes. The
        // recorded position is one past the opcode 10, at the field itself, for wasm_finish to
        // fill in.
        EXPECT_EQ(hex(code_from(a, at)), "10 80 80 80 80 00");
        ASSERT_EQ(a.wasm.calls.size(), 1u);
        EXPECT_EQ(a.wasm.calls[0].at, at + 1);
        EXPECT_EQ(a.wasm.calls[0].label, l);
    }
    {
        Asm a = open_func();
        const int64_t at = code_pos(a);
        entry_pc(a);
        // Local 0, the first parameter, is copied to local 5, the same local that inline_call
        // passes on below.
        EXPECT_EQ(hex(code_from(a, at)), "20 00 21 05");
    }
    {
        Asm a = open_func();
        const Label l = new_label(a);
        // Counted before the call so that the growth can be checked: one piece for the bytes and
        // one for the jump to l.
        const size_t pieces = a.wasm.pieces.size();
        const int64_t at = code_pos(a);
        // The routine gets local 5, the constant 256 (80 02) and the context. A zero result makes
        // the caller return at once (45 04 40 0F 0B), before the reload; any other result reloads
        // the counter and goes on to l. That last jump is a piece of its own, so it is absent from
        // the bytes.
        inline_call(a, 256, l);
        // The write-back and the reload of the cycle counter surround it.
        EXPECT_EQ(hex(code_from(a, at)),
                  "23 00 20 10 37 03 00 20 05 41 80 02 20 01 10 80 80 80 80 00 45 04 40 0F 0B 23 00 29 03 00 21 10");
        ASSERT_EQ(a.wasm.pieces.size(), pieces + 2);
        EXPECT_EQ(a.wasm.pieces.back().kind, PIECE_JUMP);
        EXPECT_EQ(a.wasm.pieces.back().label, l);
        EXPECT_TRUE(a.wasm.call_routine.present);
        EXPECT_EQ(a.wasm.calls.back().label, a.wasm.call_routine.label);
    }
    {
        Asm a = open_func();
        // The import's value is a table index held in a global; e is that global's number, read by
        // 23 before the call_indirect (11).
        const int64_t e = imp(a, "ps2.rd32");
        const int64_t at = code_pos(a);
        call_imp(a, "ps2.rd32", {Reg::A});
        // Types are interned, so asking again after the call returns the index the call used. A
        // call emitted with another signature would show up as a different number.
        const int32_t t = wa_type(a, {WA_I32, WA_I32}, WA_I32);
        EXPECT_EQ(hex(code_from(a, at)), core::fmt("23 00 20 10 37 03 00 20 02 20 01 23 %02X 11 %02X 00 21 02 23 00 29 03 00 21 10",
                                                   int(e), t));
    }
    {
        // A context-only function passes local 0 as the context.
        Asm a = open_func(true);
        const int64_t at = code_pos(a);
        // With -1 there is no cycle local, so neither the write-back nor the reload is emitted
        // around the call.
        a.wasm_cycles = -1;
        call_imp(a, "kernel.ei");
        const int32_t t = wa_type(a, {WA_I32}, 0);
        EXPECT_EQ(hex(code_from(a, at)), core::fmt("20 00 23 %02X 11 %02X 00", int(imp(a, "kernel.ei")), t));
    }
}

TEST(WasmBytes, TypesIntern) {
    Asm a = make_wasm();
    // The expectations are relative to t because make_wasm may have interned types already. The
    // result is part of the key: the same parameters with no result (0) make a new type.
    const int32_t t = wa_type(a, {WA_I32, WA_I64}, WA_I32);
    EXPECT_EQ(wa_type(a, {WA_I32}, WA_I32), t + 1);
    EXPECT_EQ(wa_type(a, {WA_I32, WA_I64}, WA_I32), t);
    EXPECT_EQ(wa_type(a, {WA_I32, WA_I64}, 0), t + 2);
}

TEST(WasmBytes, MisuseStops) {
    // Lambdas without captures convert to plain function pointers, so each case builds its own Asm
    // within the process that is expected to die. The message is matched as a regular expression
    // anywhere in stderr.
    const std::pair<void (*)(), const char*> cases[] = {
        {[] { Asm a = make_wasm(); wa_type(a, {WA_I32, WA_I32, WA_I32, WA_I32, WA_I32, WA_I32}, 0); },
         "native: wasm32 type arity"},
        {[] { Asm a = open_func(); call_imp(a, "cpu.call", {Reg::A, Reg::B}); },
         "native: wasm32 call of cpu.call with 2 arguments; its signature has 1"},
        {[] { Asm a = open_func(); call_imp(a, "no.such", {}); }, "native: wasm32 call of no.such, which has no signature"},
        {[] { Asm a = open_func(); call_leave(a, 16, "kernel.ei"); }, "native: call_leave on wasm32"},
        {[] { Asm a = make_wasm(); bind(a, new_label(a)); }, "native: wasm32 bind outside a function"},
        {[] { Asm a = make_wasm(); func_end(a, ""); }, "native: wasm32 func_end outside a function"},
        {[] { Asm a = make_wasm(); wasm_finalize(a); }, "native: wasm32 layout with no function"},
        {[] { Asm a = make(x64_win); entry_pc(a); }, "native: entry_pc off wasm32"},
        {[] { Asm a = open_func(true); entry_pc(a); }, "native: entry_pc in a ctx_only function"},
        {[] { Asm a = make(x64_win); inline_call(a, 0, 0); }, "native: inline_call is wasm32's"},
        {[] { Asm a = open_func(true); inline_call(a, 0, new_label(a)); }, "native: wasm32 inline_call under ctx_only"},
        {[] { Asm a = make(x64_win); inline_jump(a); }, "native: inline_jump is wasm32's"},
        {[] { Asm a = open_func(true); inline_jump(a); }, "native: wasm32 inline_jump under ctx_only"},
        {[] {
             Asm a = open_func();
             inline_jump(a);
             // The first inline_jump records the routine's configuration for the whole module.
             // Altering the record makes the second request differ from it, which one shared
             // routine cannot serve.
             a.wasm.jump_routine.config.depth_limit = 3;
             inline_jump(a);
         },
         "native: wasm32 inline_jump with two routines"},
        {[] {
             Asm a = open_func();
             inline_call(a, 4, new_label(a));
             a.wasm.call_routine.config.state = "vu.state";
             inline_call(a, 4, new_label(a));
         },
         "native: wasm32 inline_call with two routines"},
        {[] {
             Asm a = open_func();
             // Branches are resolved within their function, so this already stops at the layout.
             // The call of a label in the case below is resolved across functions and stops only
             // in wasm_finish.
             jmp(a, new_label(a));
             wasm_finalize(a);
         },
         "native: wasm32 branch to label 1, not bound in its function"},
        {[] {
             Asm a = open_func();
             wa_call_label(a, new_label(a));
             wasm_finish(a);
         },
         "native: wasm32 call of unbound function label 1"},
        {[] {
             Asm a = open_func();
             const Label routine = new_label(a);
             a.wasm.jump_routine = Routine{Routine_Config{}, routine, true};
             // A function label's entry holds a function index, so 0 marks the routine as already
             // bound; wasm_finish then tries to bind it again when it emits the routine.
             a.labels[size_t(routine)] = 0;
             wasm_finish(a);
         },
         "native: label bound twice"},
    };
    for (const auto& [fn, message] : cases) EXPECT_DEATH(fn(), message) << message;
}

// A small language for piece lists: "c" a code piece (nop), "jN" a jump to
// label N, "bN" a conditional branch to N on i32.const 1, "LN" binds N.
static std::vector<uint8_t> layout(const std::string& program, Asm* out = nullptr) {
    Asm a = make_wasm();
    // No cycle local, so the bodies hold nothing but what the program asks for.
    a.wasm_cycles = -1;
    func_begin(a, "cpu.state", false, {});
    std::vector<Label> labels;
    // Labels are created on first mention, filling any gap below n, so that a jump can name a
    // label that is bound later.
    auto label = [&](int n) {
        while (int(labels.size()) <= n) labels.push_back(new_label(a));
        return labels[size_t(n)];
    };
    for (size_t i = 0; i < program.size(); i++) {
        const char c = program[i];
        if (c == ' ') continue;
        if (c == 'c') {
            wa_op(a, 0x01);
            // The flush closes the piece; without it adjacent nops would gather in one piece.
            wa_flush(a);
            continue;
        }
        // Label numbers are a single digit; the increment steps over it.
        const int n = program[++i] - '0';
        if (c == 'L') bind(a, label(n));
        if (c == 'j') jmp(a, label(n));
        if (c == 'b') {
            wa_cond_begin(a);
            wa_i32_const(a, 1);
            wa_cond_end(a, label(n));
        }
    }
    wasm_finalize(a);
    // The first seven bytes declare the locals: a group count and three pairs of count and type.
    // Dropping them leaves only the structured code and its final 0B.
    std::vector<uint8_t> body(a.wasm.code_section.begin() + 7, a.wasm.code_section.end());
    // The body is copied out above first, since the move takes the code section with it.
    if (out) *out = std::move(a);
    return body;
}

TEST(WasmLayout, Constructs) {
    // Branch depths count outwards from the innermost construct. For the crossing loops, b0 sits
    // inside both and targets the outer one (0D 01), while b1 targets the inner one (0D 00). For
    // the crossing blocks, j0 leaves the inner block (0C 00) and j1 the outer (0C 01).
    const std::pair<const char*, const char*> cases[] = {
        {"c", "01 0B"},
        // forward jump: a block from the jump to the label
        {"c j0 c L0 c", "01 02 40 0C 00 01 0B 01 0B"},
        // backward conditional branch: a loop from the label to the branch
        {"c L0 c b0 c", "01 03 40 01 41 01 0D 00 0B 01 0B"},
        // reached both ways: a block up to the label, then a loop from it
        {"c b0 c L0 c b0 c", "01 02 40 41 01 0D 00 01 0B 03 40 01 41 01 0D 00 0B 01 0B"},
        // two loops that cross: the outer one is lengthened
        {"L0 c L1 c b0 c b1", "03 40 01 03 40 01 41 01 0D 01 01 41 01 0D 00 0B 0B 0B"},
        // two blocks that cross: the later one opens with the first
        {"c j0 c j1 c L0 c L1 c", "01 02 40 02 40 0C 00 01 0C 01 01 0B 01 0B 01 0B"},
        // a loop crossing a block: both labels go through the dispatch
        {"c j0 L1 c L0 c b1 c",
         "03 40 02 40 02 40 02 40 20 0B 0E 03 00 01 02 00 0B 01 41 02 21 0B 0C 02 0B 01 0B 01 "
         "41 01 04 40 41 01 21 0B 0C 01 0B 01 0B 0B"},
    };
    // In the dispatch case local 11 selects the arm through br_table and starts at zero, the entry
    // arm. j0 sets it to 2, the arm of L0, and branches to the enclosing loop at depth 2. b1 sets
    // it to 1, the arm of L1, and needs only depth 1, since the blocks are closed by then and just
    // its own if lies between. Arm 1 falls through into arm 2.
    for (const auto& [program, bytes] : cases) EXPECT_EQ(hex(layout(program)), bytes) << program;
}

TEST(WasmLayout, StatisticsAndContextOnly) {
    Asm a;
    layout("c j0 L1 c L0 c b1 c", &a);
    EXPECT_EQ(a.wasm.stat_funcs, 1);
    // The three arms are the entry, L1 and L0; both branches, j0 and b1, go through the dispatch.
    EXPECT_EQ(a.wasm.stat_arms, 3);
    EXPECT_EQ(a.wasm.stat_branches, 2);
    EXPECT_EQ(a.wasm.stat_dispatched, 2);
    EXPECT_EQ(a.wasm.stat_largest, int64_t(a.wasm.code_section.size()));
    // The layout moves the function's code into code_section and leaves the working buffers empty
    // for the next function.
    EXPECT_FALSE(a.wasm.in_func);
    EXPECT_TRUE(a.code.empty() && a.wasm.pieces.empty());

    Asm b = make_wasm();
    b.ctx_only = true;
    b.wasm_cycles = -1;
    func_begin(b, "cpu.state", false, {});
    func_end(b, "");
    wasm_finalize(b);
    // The locals are 13 i32, 3 i64 and 6 v128, followed by func_end's return (0F) and the closing
    // end (0B).
    EXPECT_EQ(hex(b.wasm.code_section), "03 0D 7F 03 7E 06 7B 0F 0B");
    EXPECT_EQ(b.wasm.types[size_t(b.wasm.bodies[0].type)].count, 1);
    // Finalizing must not reset the mode chosen by the caller.
    EXPECT_TRUE(b.ctx_only);
}

TEST(WasmModule, EmptyModule) {
    Asm a = make_wasm();
    // Unlike wasm_finalize, wasm_finish accepts a module with no function.
    const std::vector<uint8_t> m = wasm_finish(a);
    // After the eight header bytes come one type, the imports env.memory (shared, at most 65536
    // pages), env.table and env.base, then the function, element and code sections, written even
    // though they hold no functions. The element offset is global.get 0, as env.base is the first
    // global when there are no named imports.
    EXPECT_EQ(hex(m),
              "00 61 73 6D 01 00 00 00 "
              "01 07 01 60 02 7F 7F 01 7E "
              "02 2C 03 03 65 6E 76 06 6D 65 6D 6F 72 79 02 03 00 80 80 04 "
              "03 65 6E 76 05 74 61 62 6C 65 01 70 00 00 03 65 6E 76 04 62 61 73 65 03 7F 00 "
              "03 01 00 09 06 01 00 23 00 0B 00 0A 01 00");
    EXPECT_EQ(wasm_test::validate(m), "");
}

// Three imports, two functions with a call of the jump routine and of a
// stub: the globals, the element offset, the shrunk call fields, and what
// wasm-objdump reads.
TEST(WasmModule, SectionsAndCallFields) {
    Asm a = make_wasm();
    a.wasm_cycles = -1;
    func_begin(a, "cpu.state", false, {});
    // These register imports without emitting code, each becoming an imported global.
    imp(a, "cpu.native_exit");
    imp(a, "mem.ram");
    mov_imm(a, Reg::T, 0x100);
    inline_jump(a);
    func_end(a, "");
    func_begin(a, "cpu.state", false, {});
    func_end(a, "");
    const std::vector<uint8_t> m = wasm_finish(a);
    ASSERT_EQ(wasm_test::validate(m), "");
    EXPECT_EQ(a.labels[size_t(a.wasm.jump_routine.label)], 2);  // after the two native functions
    const std::string path = wasm_test::scratch() + "/sections.wasm";
    wasm_test::write_file(path, m);
    const std::string dump = wasm_test::run("wasm-objdump -x " + path);
    // Read after wasm_finish, so names registered during emission are counted too. The n named
    // globals come first among the globals, which gives env.base index n; memory, table and base
    // make the import count n + 3.
    const size_t n = a.imp_names.size();
    EXPECT_NE(dump.find("Import[" + std::to_string(n + 3) + "]:"), std::string::npos) << dump;
    EXPECT_NE(dump.find("<- env.s0"), std::string::npos) << dump;
    EXPECT_NE(dump.find("global[" + std::to_string(n) + "] i32 mutable=0 <- env.base"), std::string::npos) << dump;
    EXPECT_NE(dump.find("init global=" + std::to_string(n) + " <env.base>"), std::string::npos) << dump;
    EXPECT_NE(dump.find("memory[0] pages: initial=0 max=65536 shared"), std::string::npos) << dump;
    // Two native functions and the shared jump routine.
    EXPECT_NE(dump.find("Function[3]:"), std::string::npos) << dump;
    EXPECT_NE(dump.find("Elem[1]:"), std::string::npos) << dump;
    EXPECT_NE(dump.find("Type["), std::string::npos) << dump;
    EXPECT_NE(dump.find("Code[3]:"), std::string::npos) << dump;
}

TEST(WasmModule, CallFieldsShrinkToTheIndex) {
    // Indices 5 and 200: one and two bytes, the body 4 and 3 bytes shorter.
    for (int index : {5, 200}) {
        Asm a = make_wasm();
        a.wasm_cycles = -1;
        // The routine is emitted after the native functions, so its index equals their number.
        // Only function 0 calls it; the rest are there to push the index up.
        for (int i = 0; i < index; i++) {
            func_begin(a, "cpu.state", false, {});
            if (i == 0) {
                mov_imm(a, Reg::T, 0x100);
                inline_jump(a);
            }
            func_end(a, "");
        }
        wasm_finalize(a);
        // Taken before wasm_finish, while the call field still has its five padded bytes.
        const int64_t before = a.wasm.bodies[0].end - a.wasm.bodies[0].start;
        const std::vector<uint8_t> m = wasm_finish(a);
        ASSERT_EQ(wasm_test::validate(m), "") << index;
        EXPECT_EQ(a.labels[size_t(a.wasm.jump_routine.label)], index);
        std::vector<uint8_t> field;
        wa_uleb(field, uint64_t(index));
        // The shrunk call is directly followed by a return: 10 05 0F for index 5, 10 C8 01 0F for
        // 200. A field left padded would not match.
        std::vector<uint8_t> needle = {0x10};
        needle.insert(needle.end(), field.begin(), field.end());
        needle.push_back(0x0F);
        EXPECT_NE(std::search(m.begin(), m.end(), needle.begin(), needle.end()), m.end()) << index;
        // The code section's first body size is the shrunk one.
        size_t p = m.size();
        // Sections start after the eight-byte header, each an id byte, a LEB128 length and the
        // payload. The length loop stops with j on its last byte, so the payload begins at j + 1.
        for (size_t i = 8; i < m.size();) {
            const uint8_t id = m[i];
            uint64_t len = 0;
            int shift = 0;
            size_t j = i + 1;
            for (;; j++, shift += 7) {
                len |= uint64_t(m[j] & 0x7F) << shift;
                if (!(m[j] & 0x80)) break;
            }
            if (id == 10) {
                p = j + 1;
                break;
            }
            i = j + 1 + len;
        }
        ASSERT_LT(p, m.size());
        // The number of bodies is decoded only to get past it; the first body's size follows.
        uint64_t count = 0;
        int shift = 0;
        for (;; p++, shift += 7) {
            count |= uint64_t(m[p] & 0x7F) << shift;
            if (!(m[p] & 0x80)) break;
        }
        // The loop leaves p on the count's last byte.
        p++;
        uint64_t size0 = 0;
        shift = 0;
        for (;; p++, shift += 7) {
            size0 |= uint64_t(m[p] & 0x7F) << shift;
            if (!(m[p] & 0x80)) break;
        }
        // Five bytes shrink to one for index 5, saving 4, and to two for index 200, saving 3. A
        // size not adjusted by the same amount would misplace the bodies after it.
        EXPECT_EQ(int64_t(size0), before - (index < 128 ? 4 : 3)) << index;
    }
}
