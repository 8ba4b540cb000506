// The exact forms of guest memory access and of the slow-path stubs: the
// inline RAM path, fastmem loads with their fault sites, how stubs and their
// variants are shared, the pushed variant words, the routine calls' stack
// adjustments and argument set-up, and the misuse that stops the tool.
#include <gtest/gtest.h>

#include <functional>

#include "blob_reader.h"
#include "core/core.h"
#include "mem_program.h"
#include "ps2/cpu/cpu.h"

using namespace native_test;
using mem_test::tool_asm;
using mem_test::wide_asm;

namespace {

using Lines = std::vector<std::string>;

// A function that loads a0 into Reg A and then runs the body.
int64_t emit_fn(Asm& a, const std::function<void(Asm&)>& body, const char* state = "cpu.state") {
    const int64_t entry = func_begin(a, state, false, {});
    state_load32(a, Reg::A, mem_test::a0_field());
    body(a);
    func_end(a, "");
    return entry;
}

// Laid out by make_blob: the file's code size.
int64_t lay_out_blob(Asm& a) {
    const std::vector<uint8_t> file = make_blob(a, {}, {}, {}, {});
    return blob_test::parse(file).code_size();
}

// The instructions of one stub, from a variant's label to its last ret.
Lines stub_lines(const Asm& a, Label variant, int64_t code_size) {
    int64_t end = code_size;
    while (end > 0 && a.code[size_t(end - 1)] == 0) end--;
    return decode(a, a.labels[size_t(variant)], end, code_size);
}

size_t find_line(const Lines& lines, std::string_view prefix, size_t from = 0) {
    for (size_t i = from; i < lines.size(); i++)
        if (lines[i].compare(0, prefix.size(), prefix) == 0) return i;
    return lines.size();
}

}  // namespace

TEST(Mem_Bytes, InlineLoads) {
    struct Load_Case {
        Width width;
        bool is_signed;
        const char* routine;
        const char* load;
    };
    const Load_Case cases[] = {
        {Width::B32, false, "ps2.rd32", "41 8B 04 07"},
        {Width::B8, true, "ps2.rd8s", "41 0F BE 04 07"},
        {Width::B8, false, "ps2.rd8", "41 0F B6 04 07"},
        {Width::B16, false, "ps2.rd16", "41 0F B7 04 07"},
        {Width::B16, true, "ps2.rd16s", "41 0F BF 04 07"},
    };
    for (const Load_Case& c : cases) {
        Asm a = tool_asm();
        func_begin(a, "cpu.state", false, {});
        const int64_t at = code_pos(a);
        load(a, c.width, c.is_signed, c.routine, false);
        const std::vector<uint8_t> bytes = tail(a, at);
        ASSERT_GT(bytes.size(), 11u);
        EXPECT_EQ(hex(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 7)), "A9 00 00 00 FE 0F 85");
        EXPECT_EQ(hex(std::vector<uint8_t>(bytes.begin() + 11, bytes.end())), c.load);
        ASSERT_EQ(a.cold.size(), 1u);
        EXPECT_EQ(a.labels[size_t(a.cold[0].resume)], code_pos(a)) << "done follows the load";
        func_end(a, "");
    }
}

// A store calls its stub, or (the tool's setting) tests and stores in place
// with the stub's call in the cold code.
TEST(Mem_Bytes, StoresCallTheirStubOrStoreInPlace) {
    for (const bool in_place : {false, true}) {
        SCOPED_TRACE(in_place);
        Asm a = tool_asm();
        EXPECT_TRUE(a.inline_stores);
        a.inline_stores = in_place;
        func_begin(a, "cpu.state", false, {});
        const int64_t at = code_pos(a);
        mem_call(a, Width::B16, "ps2.wr16");
        const std::string bytes = hex(tail(a, at));
        if (!in_place) {
            EXPECT_EQ(tail(a, at).size(), 5u);
            EXPECT_EQ(a.code[size_t(at)], 0xE8);
            EXPECT_TRUE(a.cold.empty());
        } else {
            // mov [r15 + rax], r10w ends it, where the cold path comes back;
            // the page index comes straight from eax (mov edx, eax).
            EXPECT_TRUE(bytes.ends_with("66 45 89 14 07")) << bytes;
            EXPECT_NE(bytes.find("89 C2 C1 EA 0C"), std::string::npos) << bytes;
            EXPECT_NE(bytes.find("A9 00 00 00 FE"), std::string::npos) << "the RAM window: " << bytes;
            ASSERT_EQ(a.cold.size(), 1u);
            EXPECT_EQ(a.labels[size_t(a.cold[0].resume)], code_pos(a));
            EXPECT_GE(a.cold[0].call, 0) << "the cold path calls the stub";
        }
        func_end(a, "");
    }
}

TEST(Mem_Bytes, FastmemLoads) {
    Asm a = wide_asm();
    a.fastmem = true;
    func_begin(a, "vu.k", false, {});
    int64_t at = code_pos(a);
    load(a, Width::B32, false, "ps2.rd32", false);
    EXPECT_EQ(hex(tail(a, at)), "41 8B 44 07 00");
    at = code_pos(a);
    load(a, Width::B8, false, "ps2.rd8", false);
    EXPECT_EQ(hex(tail(a, at)), "41 0F B6 04 07");
    at = code_pos(a);
    load(a, Width::B32, true, "ps2.rd32", true);
    EXPECT_EQ(hex(tail(a, at)), "49 63 44 07 00");
    EXPECT_EQ(a.cold.size(), 3u) << "each site's recovery calls its stub";
    // A quadword: movups, five bytes where movdqu takes six, then the store
    // into the field.
    at = code_pos(a);
    load_state(a, Width::B128, 0x40, 0, "ps2.lq", "");
    EXPECT_TRUE(hex(tail(a, at)).starts_with("41 0F 10 04 07 F3 0F 7F")) << hex(tail(a, at));
    func_end(a, "");
    ASSERT_EQ(a.faults.size(), 4u);
    const std::vector<uint8_t> file = make_blob(a, {}, {}, {}, {});
    const blob_test::Parsed p = blob_test::parse(file);
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.header[12], 4u);
    EXPECT_EQ(p.header[13], 0xFE000000u);
    for (const auto& f : p.faults) {
        EXPECT_EQ(f.length, 5u);
        EXPECT_EQ(p.code[f.offset], 0x41 | (p.code[f.offset] & 8));
        EXPECT_GT(f.recovery, f.offset);
        EXPECT_EQ(p.code[f.recovery], 0xE8) << "the recovery is the cold block's call of the stub";
    }
}

TEST(Mem_Bytes, StubsAreShared) {
    Asm a = tool_asm();
    Label first = -1;
    emit_fn(a, [&](Asm& a) {
        load(a, Width::B32, false, "ps2.rd32", false);
        first = a.cold[0].call;
    });
    emit_fn(a, [&](Asm& a) {
        load(a, Width::B32, false, "ps2.rd32", false);
        EXPECT_EQ(a.cold[0].call, first) << "same charge and set: the same label";
        load(a, Width::B32, true, "ps2.rd32", false);
        EXPECT_NE(a.cold[1].call, first) << "another descriptor";
    });
    EXPECT_EQ(a.slow.size(), 2u);
    EXPECT_EQ(a.variants.size(), 2u);
}

// One descriptor with charges 3 and 0: two variants of one entry; the first
// pushes 3 and jumps to the body, the second pushes 0 and falls into it.
TEST(Mem_Bytes, PushedVariants) {
    Asm a = tool_asm();
    Label with3 = -1, with0 = -1;
    emit_fn(a, [&](Asm& a) {
        a.charge = 3;
        mem_call(a, Width::B32, "ps2.wr32");
        a.charge = 0;
        mem_call(a, Width::B32, "ps2.wr32");
        with3 = a.variants[0].label;
        with0 = a.variants[1].label;
    });
    ASSERT_EQ(a.slow.size(), 1u);
    lay_out_blob(a);
    const int64_t p3 = a.labels[size_t(with3)], p0 = a.labels[size_t(with0)];
    EXPECT_EQ(p3 % 16, 0);
    EXPECT_EQ(hex({a.code[size_t(p3)], a.code[size_t(p3) + 1], a.code[size_t(p3) + 2]}), "6A 03 EB");
    EXPECT_EQ(p0, p3 + 4);
    EXPECT_EQ(hex({a.code[size_t(p0)], a.code[size_t(p0) + 1]}), "6A 00");
    EXPECT_EQ(a.labels[size_t(a.slow[0].label)], p0 + 2);
    EXPECT_EQ(p3 + 4 + a.code[size_t(p3) + 3], p0 + 2) << "the first variant jumps to the body";

    // A charge above 0x7F pushes an imm32.
    Asm b = tool_asm();
    emit_fn(b, [](Asm& a) {
        a.charge = 0x1234;
        load(a, Width::B8, false, "ps2.rd8", false);
    });
    lay_out_blob(b);
    const int64_t v = b.labels[size_t(b.variants[0].label)];
    EXPECT_EQ(hex(std::vector<uint8_t>(b.code.begin() + v, b.code.begin() + v + 5)), "68 34 12 00 00");
}

// A RAM window wider than RAM (the mask leaves mirror bits): the inline load
// and the store stub both fold the address before it indexes RAM or the
// code-page table.
TEST(Mem_Bytes, RamWindowWiderThanRam) {
    Asm a = tool_asm();
    a.ram_mask = 0xF8000000;
    Label store = -1;
    emit_fn(a, [&](Asm& a) {
        const int64_t at = code_pos(a);
        load(a, Width::B32, false, "ps2.rd32", false);
        const std::vector<uint8_t> bytes = tail(a, at);
        ASSERT_EQ(bytes.size(), 20u);
        EXPECT_EQ(hex(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 5)), "A9 00 00 00 F8");
        EXPECT_EQ(hex(std::vector<uint8_t>(bytes.begin() + 11, bytes.end())), "25 FF FF FF 01 41 8B 04 07");
        mem_call(a, Width::B32, "ps2.wr32");
        store = a.variants[1].label;
    });
    const int64_t size = lay_out_blob(a);
    const Lines lines = stub_lines(a, store, size);
    const size_t test = find_line(lines, "test eax, 0xf8000000");
    ASSERT_LT(test + 3, lines.size()) << testing::PrintToString(lines);
    EXPECT_EQ(lines[test + 2], "and eax, 0x1ffffff");
    EXPECT_EQ(lines[test + 3], "mov ecx, eax");
}

// The routine call of a stub on both conventions and in both modes.
TEST(Mem_Bytes, RoutineCalls) {
    struct Call_Case {
        int32_t arch;
        int32_t charge;
        Width width;
        Lines before_call;  // the lines between the routine label's rsp adjustment and the call
        const char* sub;
        const char* add;
    };
    const Call_Case cases[] = {
        {x64_win, 0, Width::B32, {}, "sub rsp, 0x28", "add rsp, 0x28"},
        {x64_win, 5, Width::B32, {}, "sub rsp, 0x20", "add rsp, 0x20"},
        {x64_win, 0, Width::B64, {"xor r10d, r10d"}, "sub rsp, 0x28", "add rsp, 0x28"},
        {x64_sysv, 0, Width::B64, {"xor r10d, r10d"}, "sub rsp, 0x8", "add rsp, 0x8"},
        {x64_sysv, 5, Width::B32, {}, nullptr, nullptr},
    };
    for (const Call_Case& c : cases) {
        SCOPED_TRACE(core::fmt("arch %d charge %d width %d", c.arch, c.charge, int(c.width)));
        Asm a = c.arch == x64_sysv ? wide_asm() : tool_asm(c.arch);
        emit_fn(
            a,
            [&](Asm& a) {
                a.charge = c.charge;
                if (c.width == Width::B64) {
                    mem_field(a, Width::B64, mem_test::v1_field(), 0, "ps2.sd", false, "");
                } else {
                    mem_call(a, Width::B32, "ps2.wr32");
                }
                a.charge = 0;
            },
            c.arch == x64_sysv ? "vu.k" : "cpu.state");
        const int64_t size = lay_out_blob(a);
        const Lines lines = stub_lines(a, a.variants[0].label, size);
        const char* routine = c.width == Width::B64 ? "ps2.sd" : "ps2.wr32";
        const size_t call = find_line(lines, core::fmt("call [imp:%s]", routine));
        ASSERT_LT(call, lines.size()) << testing::PrintToString(lines);
        const size_t args = 3;  // the address, Reg B and the context
        ASSERT_GE(call, args + c.before_call.size());
        const size_t setup = call - args - c.before_call.size();
        for (size_t i = 0; i < c.before_call.size(); i++) EXPECT_EQ(lines[setup + i], c.before_call[i]);
        if (c.sub) {
            EXPECT_EQ(lines[setup - 1], c.sub);
            EXPECT_EQ(lines[call + 1], c.add);
        } else {
            // SysV in push mode: the pushed word keeps the stack aligned.
            EXPECT_EQ(lines[setup - 1].compare(0, 4, "add "), 0) << lines[setup - 1];
            EXPECT_EQ(lines[call + 1], "mov ecx, [rsp+0]:4");
        }
        EXPECT_EQ(lines.back(), "ret");
        if (c.charge) {
            EXPECT_EQ(lines[lines.size() - 2], "pop rcx");
            EXPECT_LT(find_line(lines, "sub [rbx"), lines.size()) << "the charge is taken back";
        }
    }
}

// A wide signed 32-bit load with ext64 extends the routine's result.
TEST(Mem_Bytes, WideLoadExtendsTheRoutineResult) {
    Asm a = wide_asm();
    emit_fn(a, [](Asm& a) { load(a, Width::B32, true, "ps2.rd32", true); }, "vu.k");
    const int64_t size = lay_out_blob(a);
    const Lines lines = stub_lines(a, a.variants[0].label, size);
    const size_t call = find_line(lines, "call [imp:ps2.rd32]");
    ASSERT_LT(call + 1, lines.size());
    EXPECT_EQ(lines[call + 1], "movsxd rax, eax");
}

// Without a RAM import every access is a charged call of its routine.
TEST(Mem_Bytes, WithoutRamImport) {
    Asm a = make(x64_win, true);
    func_begin(a, "cpu.state", false, {});
    const int64_t at = code_pos(a);
    a.charge = 5;
    load(a, Width::B16, true, "ps2.rd16s", false);
    load_state(a, Width::B64, mem_test::v1_field(), 0, "ps2.ld", "");
    a.charge = 0;
    mem_call(a, Width::B8, "ps2.wr8");
    const int64_t end = code_pos(a);
    func_end(a, "");
    const int64_t size = lay_out(a);
    const Lines got = decode(a, at, end, size);
    const Lines expect = {
        "add [rbx-120]:8, 0x5", "mov ecx, eax", "mov rdx, [rsp+32]:8", "call [imp:ps2.rd16s]:8", "sub [rbx-120]:8, 0x5",
        "xor r10d, r10d", "add [rbx-120]:8, 0x5", "mov ecx, eax", "mov edx, r10d", "mov r8, [rsp+32]:8",
        "call [imp:ps2.ld]:8", "sub [rbx-120]:8, 0x5", "mov ecx, eax", "mov edx, r10d", "mov r8, [rsp+32]:8",
        "call [imp:ps2.wr8]:8"};
    EXPECT_EQ(got, expect);
}

TEST(Mem_Bytes, Misuse) {
    const std::pair<std::function<void()>, const char*> cases[] = {
        {[] { Asm a = tool_asm(); func_begin(a, "cpu.state", false, {}); load_field(a, Width::B32, false, "ps2.rd32", 0); },
         "native: load_field"},
        {[] { Asm a = tool_asm(); func_begin(a, "cpu.state", false, {}); load(a, Width::B32, true, "ps2.rd32", true); },
         "native: 64-bit load off a wide Asm"},
        {[] {
             Asm a = tool_asm();
             pin_import(a, "vu.vf+544");
             func_begin(a, "vu.k", false, {});
             load(a, Width::B32, false, "ps2.rd32", false);
         },
         "native: a RAM access with a pinned import"},
        {[] { Asm a = tool_asm(); func_begin(a, "cpu.state", false, {}); mem_load_field(a, 9, 48, 0, "ps2.sdr"); },
         "native: unaligned op"},
        {[] { Asm a = tool_asm(); func_begin(a, "cpu.state", false, {}); mem_field(a, Width::B128, 40, 0, "ps2.sq", false, ""); },
         "native: wide state offset"},
        {[] { Asm a = tool_asm(); func_begin(a, "cpu.state", false, {}); load_state(a, Width::B64, 32, 0, "ps2.ld", "vu.vf"); },
         "native: wide field off a base"},
        {[] {
             Asm a = tool_asm();
             a.fastmem = true;
             func_begin(a, "cpu.state", false, {});
             load(a, Width::B32, false, "ps2.rd32", false);
         },
         "native: fastmem off x86-64 SysV or with RAM mirrors"},
        {[] {
             Asm a = tool_asm();
             func_begin(a, "cpu.state", true, {});
             near_begin(a);
             load(a, Width::B32, false, "ps2.rd32", false);
         },
         "native: a cold path in a near region"},
        {[] {
             Asm a = tool_asm();
             emit_fn(a, [](Asm& a) {
                 a.charge = 0x20000;
                 mem_call(a, Width::B8, "ps2.wr8");
             });
             make_blob(a, {}, {}, {}, {});
         },
         "native: slow charge over the set's bits"},
        {[] { Asm a = make(wasm32); call_label(a, new_label(a)); }, "native: wasm32"},
    };
    for (const auto& [fn, message] : cases) EXPECT_DEATH(fn(), message) << message;
}
