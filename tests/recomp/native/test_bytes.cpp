// The byte examples of the assembler, as tables: each case emits through the
// operations and compares the bytes with the fixed encoding ("xx"
// stands for a byte the code-file writer patches later).
#include <gtest/gtest.h>

#include <functional>

#include "core/core.h"
#include "native_test_util.h"
#include "recomp/native/native_x64.h"

using namespace native_test;

namespace {

// One row of a byte table. The bytes are written as two-digit uppercase hex pairs, and emit may
// start with its own set-up (clearing an import, pinning, opening a function) because it gets the
// Asm before anything of the case is emitted.
struct Byte_Case {
    const char* name;
    int32_t arch;
    bool in_func;  // emitted inside func_begin (a, "cpu.state") with bias 120
    std::function<void(Asm&)> emit;
    const char* bytes;
};

// Splits want into two-character tokens and compares them with got one by one. Runs of spaces
// count as one separator, so string literals joined across lines may end in a space. The digits
// come from %02X, which means a lowercase pair such as "8b" would not match; "xx" accepts any
// value but still stands for exactly one byte.
bool bytes_match(const std::vector<uint8_t>& got, const std::string& want) {
    std::vector<std::string> w;
    for (size_t i = 0; i < want.size();) {
        while (i < want.size() && want[i] == ' ') i++;
        // The skip above may have reached the end of the string, as it does after a trailing
        // space; without this test an empty token would be added and the lengths would differ.
        if (i < want.size()) w.push_back(want.substr(i, 2)), i += 2;
    }
    // Comparing lengths first also protects the loop below, which indexes w by positions of got.
    if (w.size() != got.size()) return false;
    for (size_t i = 0; i < got.size(); i++)
        if (w[i] != "xx" && w[i] != core::fmt("%02X", got[i])) return false;
    // Reached when the lengths agree and no fixed byte differs.
    return true;
}

// Runs a table, giving each row a fresh Asm so that import slots, labels and what is known about
// rdx do not carry over from the row before. A failed row is reported and the next one still runs.
void run_cases(const std::vector<Byte_Case>& cases) {
    for (const Byte_Case& c : cases) {
        Asm a = make(c.arch);
        // The function is opened but not closed here, so a cold path requested by the case is not
        // part of its bytes: the table shows the jump to it and stops.
        if (c.in_func) func_begin(a, "cpu.state", false, {});
        // Taken after the prologue, so that an in_func row lists just what its own operation
        // emits.
        const int64_t from = code_pos(a);
        c.emit(a);
        const auto got = tail(a, from);
        EXPECT_TRUE(bytes_match(got, c.bytes)) << c.name << "\n  got  " << hex(got) << "\n  want " << c.bytes;
        decode(a, from);  // Capstone must take every byte
    }
}

// A cold path with no code of its own. What remains of it is the jump back to its resume label,
// which the last Frame case expects as a lone E9.
void empty_emit(Asm&) {}

}  // namespace

// The encodings also fix the register mapping: A is eax, B r10d, C r11d, T r13d and LD r14d. For
// example 41 89 C2 has ModRM 11 000 010, source eax and destination 2, which REX.B raises to r10d.
// An immediate of 127 fits the sign-extended imm8 form, while 128 would read as -128 there and so
// takes imm32. A shift by a register goes through cl, hence the mov to ecx before shr.
TEST(Bytes, Scalar) {
    run_cases({
        {"mov A, A emits nothing", x64_win, false, [](Asm& a) { mov(a, Reg::A, Reg::A); }, ""},
        {"mov B, A", x64_win, false, [](Asm& a) { mov(a, Reg::B, Reg::A); }, "41 89 C2"},
        {"mov_imm B, 0", x64_win, false, [](Asm& a) { mov_imm(a, Reg::B, 0); }, "45 31 D2"},
        {"mov_imm A, 12345678h", x64_win, false, [](Asm& a) { mov_imm(a, Reg::A, 0x12345678); }, "B8 78 56 34 12"},
        {"mov_imm LD, 1", x64_win, false, [](Asm& a) { mov_imm(a, Reg::LD, 1); }, "41 BE 01 00 00 00"},
        {"alu_imm Add A, 127", x64_win, false, [](Asm& a) { alu_imm(a, Alu::Add, Reg::A, 127); }, "83 C0 7F"},
        {"alu_imm Add A, 128", x64_win, false, [](Asm& a) { alu_imm(a, Alu::Add, Reg::A, 128); },
         "81 C0 80 00 00 00"},
        {"alu_imm Shl B, 31", x64_win, false, [](Asm& a) { alu_imm(a, Alu::Shl, Reg::B, 31); }, "41 C1 E2 1F"},
        {"alu Shr T, C", x64_win, false, [](Asm& a) { alu(a, Alu::Shr, Reg::T, Reg::C); }, "44 89 D9 41 D3 ED"},
        {"not32 A", x64_win, false, [](Asm& a) { not32(a, Reg::A); }, "F7 D0"},
        {"cond Ltu A, B", x64_win, false, [](Asm& a) { cond(a, Cond::Ltu, Reg::A, Reg::B); },
         "44 39 D0 0F 92 C0 0F B6 C0"},
        {"cond_imm leaves the immediate in C", x64_win, false,
         [](Asm& a) { cond_imm(a, Cond::Eq, Reg::A, 7); }, "41 BB 07 00 00 00 44 39 D8 0F 94 C0 0F B6 C0"},
    });
}

// Inside the function rbx holds the state's address plus 120, so field f is addressed at f - 120.
// Field 32 gives -88, or A8; field 247 gives 127, the last disp8; field 248 gives 128 and needs
// disp32. The bias thus brings fields 0 to 247 within one displacement byte. The narrow copy64
// moves words 96 and 100 to 64 and 68 in turn: E8 to C8, then EC to CC.
TEST(Bytes, StateFields) {
    run_cases({
        {"load of field 32 uses disp8 -88", x64_win, true, [](Asm& a) { state_load32(a, Reg::A, 32); }, "8B 43 A8"},
        {"field 247 still disp8", x64_win, true, [](Asm& a) { state_load32(a, Reg::A, 247); }, "8B 43 7F"},
        {"field 248 takes disp32", x64_win, true, [](Asm& a) { state_load32(a, Reg::A, 248); },
         "8B 83 80 00 00 00"},
        {"store of B", x64_win, true, [](Asm& a) { state_store(a, 48, Reg::B); }, "44 89 53 B8"},
        {"store immediate", x64_win, true, [](Asm& a) { state_store_imm(a, 136, 0x12345678); },
         "C7 43 10 78 56 34 12"},
        {"narrow add64 uses the 4-byte immediate", x64_win, true, [](Asm& a) { state_add64(a, 0, 5, false); },
         "48 81 43 88 05 00 00 00"},
        {"narrow sub64", x64_win, true, [](Asm& a) { state_add64(a, 0, 300, true); }, "48 81 6B 88 2C 01 00 00"},
        {"narrow copy64 as two words", x64_win, true, [](Asm& a) { state_copy64(a, 64, 96); },
         "8B 43 E8 89 43 C8 8B 43 EC 89 43 CC"},
    });
}

// An unpinned import is reached by loading its address from its slot into rdx and then using a
// displacement from rdx. The assembler remembers which import rdx holds, and these cases fix when
// that memory may be used.
TEST(Bytes, ImportFields) {
    run_cases({
        {"two loads from one import load rdx once", x64_win, false,
         [](Asm& a) {
             // This load brings the slot's address into rdx with 48 8B 15; the next access names
             // the same import and goes straight to [rdx+4].
             imp_load(a, Reg::A, "vu.status", 0, Width::B32, false);
             imp_load(a, Reg::B, "vu.status", 4, Width::B16, true);
         },
         "48 8B 15 xx xx xx xx 8B 42 00 44 0F BF 52 04"},
        {"a label makes rdx unknown", x64_win, false,
         [](Asm& a) {
             imp_load(a, Reg::A, "vu.status", 0, Width::B32, false);
             // Code at a label can be reached by a jump from a place where rdx held something
             // else, so the store after it has to load the slot again even though the import is
             // the same.
             bind(a, new_label(a));
             imp_store(a, "vu.status", Reg::C, 2, Width::B16);
         },
         "48 8B 15 xx xx xx xx 8B 42 00 48 8B 15 xx xx xx xx 66 44 89 5A 02"},
        {"the pinned import goes through r15 with its bias", x64_win, false,
         [](Asm& a) {
             // With the pin, offsets are taken from r15, which stands for the import plus 544.
             // Offset 512 becomes -32, or E0 as disp8, and 1024 becomes 480, or 1E0h as disp32. No
             // slot load appears, since the function's prologue is what fills r15.
             pin_import(a, "vu.vf+544");
             imp_load(a, Reg::A, "vu.vf", 512, Width::B16, false);
             imp_store(a, "vu.vf", Reg::T, 1024, Width::B32);
         },
         "41 0F B7 47 E0 45 89 AF E0 01 00 00"},
    });
}

// The labels made here are not bound, so their rel32 fields still hold zero as emitted. The number
// given to jump is the x86 condition code added to 0F 80: 5 gives 0F 85, and -1 asks for a plain
// jmp. The double-zero forms drop the sign, send zero away through the first jump, and take the
// second when the exponent bits are all clear or all set. With 7F800000h the narrow form computes
// 7F000000h and jumps; 3F800000h gives 3F000000h and falls through. The wide form does the same on
// the doubled value.
TEST(Bytes, Branches) {
    run_cases({
        {"jmp", x64_win, false, [](Asm& a) { jump(a, -1, new_label(a)); }, "E9 00 00 00 00"},
        {"jne", x64_win, false, [](Asm& a) { jump(a, 5, new_label(a)); }, "0F 85 00 00 00 00"},
        {"br_zero A", x64_win, false, [](Asm& a) { br_zero(a, Reg::A, new_label(a), false); },
         "85 C0 0F 84 00 00 00 00"},
        {"br_zero LD nonzero", x64_win, false, [](Asm& a) { br_zero(a, Reg::LD, new_label(a), true); },
         "45 85 F6 0F 85 00 00 00 00"},
        {"br_cmp_imm Lt B, 0 keeps the compare", x64_win, false,
         [](Asm& a) { br_cmp_imm(a, Cond::Lt, Reg::B, 0, new_label(a)); }, "41 83 FA 00 0F 8C 00 00 00 00"},
        {"br_before_event", x64_win, true, [](Asm& a) { br_before_event(a, new_label(a)); },
         "48 8B 4B 90 48 39 4B 88 0F 82 00 00 00 00"},
        {"narrow br_double_zero", x64_win, false, [](Asm& a) { br_double_zero(a, Reg::A, new_label(a)); },
         "41 89 C3 41 81 E3 FF FF FF 7F 45 85 DB 0F 84 xx xx xx xx 41 81 EB 00 00 80 00 41 81 FB 00 00 00 7F 0F 83 "
         "00 00 00 00"},
        {"wide br_double_zero", x64_sysv, false, [](Asm& a) { br_double_zero(a, Reg::B, new_label(a)); },
         "45 89 D3 45 01 DB 0F 84 xx xx xx xx 41 81 EB 00 00 00 01 41 81 FB 00 00 00 FE 0F 83 00 00 00 00"},
    });
}

// The wide (x64_sysv) 64-bit forms in a function of the state import (bias
// 120: field 32 is disp8 A8), with guest register 32's doubleword cached in
// rsi where the case says so.
TEST(Bytes, Wide) {
    // Like Byte_Case, but with a flag for the field cache in place of a target, because this table
    // has a set-up of its own.
    struct Case {
        const char* name;
        // When set, offsets 32 to 39 live in rsi, so an access to field 32 or 36 has to use the
        // register and not memory.
        bool cached;
        std::function<void(Asm&)> emit;
        const char* bytes;
    };
    // A store to one half of a cached doubleword must keep the other. For the high half, mov esi,
    // esi clears the upper 32 bits, the new value is shifted up in rcx and or-ed in; for the low
    // half, rsi is shifted right and left by 32 first. Storing 0 needs no or. cond64_imm clears
    // its result register before the compare, because xor would destroy the flags and setcc writes
    // just one byte.
    const Case cases[] = {
        {"state_store64", false, [](Asm& a) { state_store64(a, 32); }, "48 89 43 A8"},
        {"state_store64 into the cache register", true, [](Asm& a) { state_store64(a, 32); }, "48 89 C6"},
        {"state_alu64 Sub", false, [](Asm& a) { state_alu64(a, Alu::Sub, 32); }, "48 2B 43 A8"},
        {"state_alu64 Xor of the cache register", true, [](Asm& a) { state_alu64(a, Alu::Xor, 32); }, "48 33 C6"},
        {"cond64_imm 0 tests", false, [](Asm& a) { cond64_imm(a, Cond::Lt, Reg::B, Reg::A, 0); },
         "45 31 D2 48 85 C0 41 0F 9C C2"},
        {"cond64_imm -1 is imm8", false, [](Asm& a) { cond64_imm(a, Cond::Ne, Reg::B, Reg::A, 0xFFFFFFFF); },
         "45 31 D2 48 83 F8 FF 41 0F 95 C2"},
        {"cond64_imm 200 is imm32", false, [](Asm& a) { cond64_imm(a, Cond::Ltu, Reg::B, Reg::A, 200); },
         "45 31 D2 48 81 F8 C8 00 00 00 41 0F 92 C2"},
        {"state_copy64 is one doubleword", false, [](Asm& a) { state_copy64(a, 48, 32); }, "48 8B 43 A8 48 89 43 B8"},
        {"state_copy64 from the cache register", true, [](Asm& a) { state_copy64(a, 48, 32); }, "48 8B C6 48 89 43 B8"},
        {"field_ext signed", false, [](Asm& a) { x64_field_ext(a, 48, true); }, "48 63 C0 48 89 43 B8"},
        {"field_ext unsigned", false, [](Asm& a) { x64_field_ext(a, 48, false); }, "89 C0 48 89 43 B8"},
        {"field_ext into the cache register", true, [](Asm& a) { x64_field_ext(a, 32, true); }, "48 63 F0"},
        {"field_ext unsigned into the cache register", true, [](Asm& a) { x64_field_ext(a, 32, false); }, "89 C6"},
        // 32-bit accesses to a cached doubleword read or merge its halves.
        {"state_load32 of the low half", true, [](Asm& a) { state_load32(a, Reg::A, 32); }, "89 F0"},
        {"state_load32 of the high half", true, [](Asm& a) { state_load32(a, Reg::B, 36); }, "49 89 F2 49 C1 EA 20"},
        {"state_store into the high half", true, [](Asm& a) { state_store(a, 36, Reg::A); },
         "89 C1 89 F6 48 C1 E1 20 48 09 CE"},
        {"state_store into the low half", true, [](Asm& a) { state_store(a, 32, Reg::A); },
         "89 C1 48 C1 EE 20 48 C1 E6 20 48 09 CE"},
        {"state_store_imm 0 into the low half", true, [](Asm& a) { state_store_imm(a, 32, 0); },
         "48 C1 EE 20 48 C1 E6 20"},
        {"state_store_imm 0 into the high half", true, [](Asm& a) { state_store_imm(a, 36, 0); }, "89 F6"},
        {"state_store_imm 5 into the high half", true, [](Asm& a) { state_store_imm(a, 36, 5); },
         "B9 05 00 00 00 89 F6 48 C1 E1 20 48 09 CE"},
        {"state_load32 of an uncached field", true, [](Asm& a) { state_load32(a, Reg::A, 40); }, "8B 43 B0"},
    };
    // The loop follows run_cases but has to change the Asm between its creation and func_begin,
    // which a row's emit would be too late to do.
    for (const Case& c : cases) {
        Asm a = make(x64_sysv);
        // With near_state empty, a function of cpu.state gets the ordinary prologue on x64_sysv as
        // well, without the trampoline that NearFunctions covers.
        a.near_state.clear();
        // Pairs of a field's byte offset and the host register that holds its doubleword.
        const std::pair<int32_t, int8_t> held[] = {{32, int8_t(RSI)}};
        if (c.cached) cache_fields(a, held);
        func_begin(a, "cpu.state", false, {});
        // Both the cache set-up and the prologue lie before this point and are left out of the
        // comparison.
        const int64_t from = code_pos(a);
        c.emit(a);
        const auto got = tail(a, from);
        EXPECT_TRUE(bytes_match(got, c.bytes)) << c.name << "\n  got  " << hex(got) << "\n  want " << c.bytes;
        decode(a, from);
    }
}

// A runtime call moves its arguments into the host's argument registers and then loads the context
// from the frame as one more, at [rsp+20h] on x64_win and [rsp] on x64_sysv. Three arguments
// therefore fill all four Win64 registers: ecx, edx, r8d and r9. leave_exit writes its record
// through rdx: the kind at 0, T at 4, a target at 8 and B at 12, with the kind deciding which of
// them are stored. It uses C for the kind and again for the target, so C does not survive it.
TEST(Bytes, Calls) {
    run_cases({
        {"call_imp with no arguments", x64_win, false, [](Asm& a) { call_imp(a, "kernel.run_events"); },
         "48 8B 4C 24 20 FF 15 xx xx xx xx"},
        {"one argument on x64_win", x64_win, false, [](Asm& a) { x64_call_import(a, imp(a, "f"), {Reg::A}); },
         "89 C1 48 8B 54 24 20 FF 15 xx xx xx xx"},
        {"one argument on x64_sysv", x64_sysv, false, [](Asm& a) { x64_call_import(a, imp(a, "f"), {Reg::A}); },
         "89 C7 48 8B 74 24 00 FF 15 xx xx xx xx"},
        {"three arguments", x64_win, false,
         [](Asm& a) { call_imp(a, "f", {Reg::T, Reg::LD, Reg::B}); },
         "44 89 E9 44 89 F2 45 89 D0 4C 8B 4C 24 20 FF 15 xx xx xx xx"},
        {"call_leave tests the state byte", x64_win, true,
         [](Asm& a) { call_leave(a, 40, "kernel.run_events"); },
         "48 8B 4C 24 20 FF 15 xx xx xx xx 80 7B B0 00 0F 85 xx xx xx xx"},
        {"leave_exit Eret stores only the kind", x64_win, true, [](Asm& a) { leave_exit(a, Exit::Eret, 0); },
         "41 BB 05 00 00 00 48 8B 15 xx xx xx xx 44 89 5A 00 E9 xx xx xx xx"},
        {"leave_exit Call stores kind, pc and target", x64_win, true,
         [](Asm& a) { leave_exit(a, Exit::Call, 0x00100000); },
         "41 BB 02 00 00 00 48 8B 15 xx xx xx xx 44 89 5A 00 44 89 6A 04 41 BB 00 00 10 00 44 89 5A 08 "
         "E9 xx xx xx xx"},
        {"leave_exit Events stores B as the value", x64_win, true, [](Asm& a) { leave_exit(a, Exit::Events, 0); },
         "41 BB 01 00 00 00 48 8B 15 xx xx xx xx 44 89 5A 00 44 89 6A 04 44 89 52 0C E9 xx xx xx xx"},
        {"leave_exit None clears C by xor", x64_win, true, [](Asm& a) { leave_exit(a, Exit::None, 0); },
         "45 31 DB 48 8B 15 xx xx xx xx 44 89 5A 00 44 89 6A 04 E9 xx xx xx xx"},
        {"poll_events in a function branches to its cold path when an event is due", x64_win, true,
         [](Asm& a) { poll_events(a); }, "48 8B 4B 90 48 39 4B 88 0F 83 xx xx xx xx"},
        {"poll_events outside a function keeps the call inline", x64_win, false, [](Asm& a) { poll_events(a); },
         "48 8B 4B 08 48 39 4B 00 0F 82 xx xx xx xx 48 8B 4C 24 20 FF 15 xx xx xx xx"},
    });
}

// The whole frame of an x64_win function with the RAM import configured.
TEST(Bytes, Frame) {
    // The pushes and the stack adjustment together keep rsp a multiple of 16 at calls. On x64_win
    // the return address and six pushes take 56 bytes and 28h more makes 96; with four pushes it
    // is 40 + 40 = 80. That is why r15 and rbp are saved as a pair or not at all. The 28h is the
    // 32 bytes of Win64 shadow space followed by the context's slot at 20h.
    run_cases({
        {"x64_win frame", x64_win, false,
         [](Asm& a) {
             // The three slot loads fill rbx with the biased state, r15 with RAM and rbp with the
             // import that FrameImports lists third.
             func_begin(a, "cpu.state", false, {});
             func_end(a, "");
         },
         "53 41 54 41 55 41 56 41 57 55 48 83 EC 28 48 89 4C 24 20 48 8B 1D xx xx xx xx 4C 8B 3D xx xx xx xx 48 8B 2D "
         "xx xx xx xx 48 83 C4 28 5D 41 5F 41 5E 41 5D 41 5C 5B C3"},
        {"x64_sysv frame of a function that is not near", x64_sysv, false,
         [](Asm& a) {
             // A state other than cpu.state keeps this full prologue on x64_sysv. The frame is
             // smaller than on x64_win, 8 bytes instead of 28h, since System V has no shadow
             // space: 56 + 8 = 64.
             func_begin(a, "vu.k", false, {});
             func_end(a, "");
         },
         "53 41 54 41 55 41 56 41 57 55 48 83 EC 08 48 89 7C 24 00 48 8B 1D xx xx xx xx 4C 8B 3D xx xx xx xx 48 8B 2D "
         "xx xx xx xx 48 83 C4 08 5D 41 5F 41 5E 41 5D 41 5C 5B C3"},
        {"without RAM import or pin r15 and rbp stay", x64_win, false,
         [](Asm& a) {
             // Has to come before func_begin, which decides from it which registers to push and
             // load; func_end then pops the same set.
             a.ram_import.clear();
             func_begin(a, "cpu.state", false, {});
             func_end(a, "");
         },
         "53 41 54 41 55 41 56 48 83 EC 28 48 89 4C 24 20 48 8B 1D xx xx xx xx 48 83 C4 28 41 5E 41 5D 41 5C 5B C3"},
        {"a pinned import replaces RAM in r15", x64_win, false,
         [](Asm& a) {
             // rbp is pushed here but not loaded. Leaving out its push would put rsp off by 8 at
             // the calls in the body.
             pin_import(a, "vu.vf+544");
             func_begin(a, "vu.k", false, {});
             func_end(a, "");
         },
         "53 41 54 41 55 41 56 41 57 55 48 83 EC 28 48 89 4C 24 20 48 8B 1D xx xx xx xx 4C 8B 3D xx xx xx xx "
         "48 83 C4 28 5D 41 5F 41 5E 41 5D 41 5C 5B C3"},
        {"round_zero loads 0xFFC0 last and 0x1F80 first", x64_win, false,
         [](Asm& a) {
             // One ldmxcsr closes the prologue and one opens the epilogue. The wildcards hide
             // which constant each loads; MxcsrAroundCalls follows such operands to their values.
             a.ram_import.clear();
             func_begin(a, "vu.k", true, {});
             func_end(a, "");
         },
         "53 41 54 41 55 41 56 48 83 EC 28 48 89 4C 24 20 48 8B 1D xx xx xx xx 0F AE 15 xx xx xx xx "
         "0F AE 15 xx xx xx xx 48 83 C4 28 41 5E 41 5D 41 5C 5B C3"},
        {"four constants load xmm12-xmm15 in order", x64_sysv, false,
         [](Asm& a) {
             // Byte offsets from the state import, taken in array order: the first goes to xmm12
             // and the last to xmm15. 1C0h is beyond disp8 and gets the four-byte form. The
             // function is left open, so the expected bytes end with the prologue.
             a.ram_import.clear();
             const int32_t c[] = {0x20, 0x10, 0x1C0, 0x30};
             func_begin(a, "vu.k", false, c);
         },
         "53 41 54 41 55 41 56 48 83 EC 08 48 89 7C 24 00 48 8B 1D xx xx xx xx F3 44 0F 6F 63 20 F3 44 0F 6F 6B 10 "
         "F3 44 0F 6F B3 C0 01 00 00 F3 44 0F 6F 7B 30"},
        {"x64_win ignores constants", x64_win, false,
         [](Asm& a) {
             // Under Win64 xmm12 to xmm15 belong to the caller, and this prologue has no code to
             // save them; the offsets passed in leave no trace in the bytes.
             a.ram_import.clear();
             const int32_t c[] = {0x20};
             func_begin(a, "vu.k", false, c);
         },
         "53 41 54 41 55 41 56 48 83 EC 28 48 89 4C 24 20 48 8B 1D xx xx xx xx"},
        {"a tail import is called on the leave path", x64_win, false,
         [](Asm& a) {
             // The ordinary return comes first. The leave path follows it with the context load,
             // the call of the tail import and a second copy of the epilogue, so a normal return
             // does not run the import.
             a.ram_import.clear();
             func_begin(a, "vu.k", false, {});
             func_end(a, "t.tail");
         },
         "53 41 54 41 55 41 56 48 83 EC 28 48 89 4C 24 20 48 8B 1D xx xx xx xx "
         "48 83 C4 28 41 5E 41 5D 41 5C 5B C3 48 8B 4C 24 20 FF 15 xx xx xx xx 48 83 C4 28 41 5E 41 5D 41 5C 5B C3"},
        {"a cold record without a generator is a near call and the jump back", x64_win, false,
         [](Asm& a) {
             // Rounding toward zero is on so that the stub's call shows its surroundings: MXCSR is
             // switched before the near call and switched back before the jump to resume.
             a.ram_import.clear();
             func_begin(a, "vu.k", true, {});
             const Label stub = new_label(a), entry = new_label(a), resume = new_label(a);
             // The record is pushed by hand, in the order entry, resume, stub, generator. With a
             // null generator, func_end emits a call to the stub label in place of generated code.
             a.cold.push_back(Cold{entry, resume, stub, nullptr});
             bind(a, resume);
             // The stub's position does not matter to the comparison; binding it just gives the
             // near call a target.
             bind(a, stub);
             func_end(a, "");
         },
         "53 41 54 41 55 41 56 48 83 EC 28 48 89 4C 24 20 48 8B 1D xx xx xx xx 0F AE 15 xx xx xx xx "
         "0F AE 15 xx xx xx xx 48 83 C4 28 41 5E 41 5D 41 5C 5B C3 "
         "0F AE 15 xx xx xx xx E8 xx xx xx xx 0F AE 15 xx xx xx xx E9 xx xx xx xx"},
        {"the event poll's call follows the epilogue with the registers cached where it polls", x64_win, false,
         [](Asm& a) {
             // Field 0 is held in rsi, so the poll compares rsi itself with field 8 in memory (48
             // 3B 73 90). The cold path writes rsi and rdi back to fields 0 and 32, makes the call
             // and loads both again, because the runtime works on memory and may change them.
             a.ram_import.clear();
             func_begin(a, "cpu.state", false, {});
             const std::pair<int32_t, int8_t> held[] = {{0, RSI}, {32, RDI}};
             cache_fields(a, held);
             poll_events(a);
             // The cache is emptied before func_end emits the cold path, yet that path still saves
             // and reloads rsi and rdi. It has to use the field set in force at the poll, not the
             // one current when it is emitted.
             cache_fields(a, {});
             func_end(a, "");
         },
         "53 41 54 41 55 41 56 48 83 EC 28 48 89 4C 24 20 48 8B 1D xx xx xx xx 48 3B 73 90 0F 83 xx xx xx xx "
         "48 83 C4 28 41 5E 41 5D 41 5C 5B C3 "
         "48 89 73 88 48 89 7B A8 48 8B 4C 24 20 FF 15 xx xx xx xx 48 8B 73 88 48 8B 7B A8 E9 xx xx xx xx"},
        {"cold paths follow the epilogue in request order", x64_win, false,
         [](Asm& a) {
             a.ram_import.clear();
             func_begin(a, "vu.k", false, {});
             // out_of_line queues the generator and returns two labels. The caller jumps to entry
             // and binds resume where the path should come back; func_end emits the queued code
             // after the epilogue, each piece ending in its jump to resume.
             const Cold_Entry c1 = out_of_line(a, [](Asm& x) { mov_imm(x, Reg::A, 1); });
             jmp(a, c1.entry);
             bind(a, c1.resume);
             // Nothing jumps to this entry, but the path is emitted all the same, after the first
             // one.
             const Cold_Entry c2 = out_of_line(a, empty_emit);
             bind(a, c2.resume);
             func_end(a, "");
         },
         "53 41 54 41 55 41 56 48 83 EC 28 48 89 4C 24 20 48 8B 1D xx xx xx xx E9 xx xx xx xx "
         "48 83 C4 28 41 5E 41 5D 41 5C 5B C3 B8 01 00 00 00 E9 xx xx xx xx E9 xx xx xx xx"},
    });
}

// x64_sysv R5900 functions are near functions: the first one brings the
// file's trampoline, every one enters through it, and the near body (where
// direct calls land) keeps only r13, r14 and the context in its frame.
TEST(Bytes, NearFunctions) {
    // The trampoline finds the body from its own return address. After its four pushes that
    // address lies at [rsp+20h] and points at the C3 behind the 5-byte call, so adding one gives
    // the body at entry + 6. When the body returns, the trampoline restores the registers and its
    // ret lands on that C3. Direct calls from other near functions skip all this by aiming at the
    // body.
    Asm a = make(x64_sysv);
    const int64_t first = func_begin(a, "cpu.state", false, {});
    // Read before the next func_begin, which sets near_start to its own body.
    const int64_t body1 = a.near_start;
    func_end(a, "");
    const int64_t second = func_begin(a, "cpu.state", false, {});
    const int64_t body2 = a.near_start;
    func_end(a, "");
    // Taken from offset 0 to include the trampoline, which is 44 bytes long and padded with CC to
    // 48; the first function of 17 bytes is padded to 32 in the same way.
    const auto got = tail(a, 0);
    EXPECT_TRUE(bytes_match(got,
                            // the trampoline
                            "53 41 54 41 57 55 48 8B 1D xx xx xx xx 4C 8B 3D xx xx xx xx 48 8B 2D xx xx xx xx "
                            "48 8B 44 24 20 48 FF C0 FF D0 5D 41 5F 41 5C 5B C3 CC CC CC CC "
                            // two functions, aligned: entry, near body, epilogue
                            "E8 xx xx xx xx C3 41 55 41 56 57 59 41 5E 41 5D C3 "
                            "CC CC CC CC CC CC CC CC CC CC CC CC CC CC CC "
                            "E8 xx xx xx xx C3 41 55 41 56 57 59 41 5E 41 5D C3"))
        << hex(got);
    decode(a, 0);
    // Six is the 5-byte call plus its ret, the distance the trampoline relies on when it adds one
    // to the return address.
    EXPECT_EQ(body1, first + 6);
    EXPECT_EQ(body2, second + 6);
    // Both entries call the trampoline, which loads the biased state slot.
    ASSERT_GE(a.tramp_label, 0);
    int calls = 0;
    // A branch record's position is that of its rel32, one byte past the E8 opcode, hence first +
    // 1 and second + 1.
    for (const Branch& b : a.branches)
        if (b.at == first + 1 || b.at == second + 1) calls += b.label == a.tramp_label;
    EXPECT_EQ(calls, 2);
    // Bound at the start of the code: the first near function emits the trampoline ahead of
    // itself, and the second reuses it.
    EXPECT_EQ(a.labels[size_t(a.tramp_label)], 0);
    // The second function adds no name, since the slot loads sit in the shared trampoline.
    EXPECT_EQ(a.imp_names, (std::vector<std::string>{"cpu.state+120", "mem.ram", "mem.code_pages"}));
    // Functions of another state keep their prologue.
    const int64_t vu = func_begin(a, "vu.k", false, {});
    // 53 is push rbx, the start of the ordinary prologue; a near entry would begin with E8.
    EXPECT_EQ(a.code[size_t(vu)], 0x53);
}

// call_shared: one routine per distinct key, called with a bare call; the
// routine's calls find the context above its return address and pushes.
TEST(Bytes, SharedRoutines) {
    // What tells routines apart here is the generator, the flag for saving registers and the bias
    // in force at the call. Five calls with four such combinations give four routines, emitted
    // later by emit_shared in the order they were first asked for.
    Asm a = make(x64_sysv);
    func_begin(a, "cpu.state", false, {});
    // Leaves through the end label, as a generator with several exits would. The routine binds
    // that label in front of its register restores, so a jump there does not skip them.
    const auto seven = [](Asm& x, Label end) {
        mov_imm(x, Reg::A, 7);
        jmp(x, end);
    };
    // Falls off its end without using the label. Its context load reads [rsp+30h]: five saved
    // registers take 40 bytes and the return address 8, above which the caller's frame keeps the
    // context at its bottom.
    const auto runtime = [](Asm& x, Label) { call_imp(x, "f"); };
    const int64_t from = code_pos(a);
    call_shared(a, seven, true);
    call_shared(a, seven, true);
    // Without saving, the same generator needs a second routine that has no pushes or pops.
    call_shared(a, seven, false);
    call_shared(a, runtime, true);
    // Changed by hand to stand for code with another state base. A routine may address fields
    // through the biased rbx, so one made for bias 120 cannot serve bias 0, even if this generator
    // touches no field.
    a.bias = 0;
    call_shared(a, seven, true);
    a.bias = 120;
    EXPECT_TRUE(bytes_match(tail(a, from), "E8 xx xx xx xx E8 xx xx xx xx E8 xx xx xx xx E8 xx xx xx xx E8 xx xx xx xx"));
    ASSERT_EQ(a.shared.size(), 4u);
    // The five calls are the newest branches, so these are the first two of them, which must share
    // one routine.
    EXPECT_EQ(a.branches[a.branches.size() - 5].label, a.branches[a.branches.size() - 4].label);
    EXPECT_EQ(a.shared[3].bias, 0);
    func_end(a, "");
    const int64_t routines = code_pos(a);
    // Comes after func_end, so the routines lie outside the function. Until it runs, the calls
    // refer to labels without a position.
    emit_shared(a);
    EXPECT_TRUE(bytes_match(tail(a, routines),
                            "56 57 41 50 41 51 51 B8 07 00 00 00 E9 xx xx xx xx 59 41 59 41 58 5F 5E C3 "
                            "B8 07 00 00 00 E9 xx xx xx xx C3 "
                            "56 57 41 50 41 51 51 48 8B 7C 24 30 FF 15 xx xx xx xx 59 41 59 41 58 5F 5E C3 "
                            "56 57 41 50 41 51 51 B8 07 00 00 00 E9 xx xx xx xx 59 41 59 41 58 5F 5E C3"))
        << hex(tail(a, routines));
    decode(a, routines);
    // Each routine's label must now be bound, at or after the point where emission began.
    for (const Shared& r : a.shared) EXPECT_GE(a.labels[size_t(r.label)], routines);
}

// The imports the frame names, in order of first use.
TEST(Bytes, FrameImports) {
    // The order matters because an import's index is its slot number in the file. The pinned
    // function lists two names: the pin takes r15 in place of RAM, and the third frame import is
    // not loaded.
    Asm a = make();
    func_begin(a, "cpu.state", false, {});
    func_end(a, "");
    EXPECT_EQ(a.imp_names, (std::vector<std::string>{"cpu.state+120", "mem.ram", "mem.code_pages"}));
    EXPECT_EQ(a.bias, 120);
    Asm v = make();
    pin_import(v, "vu.vf+544");
    func_begin(v, "vu.k", false, {});
    EXPECT_EQ(v.imp_names, (std::vector<std::string>{"vu.k", "vu.vf+544"}));
    // The bias belongs to the configured state import; another state is addressed from its plain
    // address.
    EXPECT_EQ(v.bias, 0);
}

TEST(Bytes, MxcsrAroundCalls) {
    // Code that rounds toward zero has to call the runtime with the nearest-rounding MXCSR and set
    // its own again afterwards. A near region moves that switch to its edges, so several calls
    // inside share one pair of loads.
    Asm a = make(x64_win, true);
    func_begin(a, "vu.k", true, {});
    int64_t from = code_pos(a);
    call_imp(a, "f");
    EXPECT_TRUE(bytes_match(tail(a, from), "48 8B 4C 24 20 0F AE 15 xx xx xx xx FF 15 xx xx xx xx 0F AE 15 xx xx xx xx"))
        << hex(tail(a, from));
    from = code_pos(a);
    near_begin(a);
    // Regions nest: the inner begin and end emit nothing, which the single instruction decoded on
    // either side of the call confirms.
    near_begin(a);
    const int64_t inner = code_pos(a);
    call_imp(a, "f");
    EXPECT_TRUE(bytes_match(tail(a, inner), "48 8B 4C 24 20 FF 15 xx xx xx xx")) << hex(tail(a, inner));
    near_end(a);
    near_end(a);
    const int64_t end = code_pos(a);
    func_end(a, "");
    // One load of 0x1F80 on the way in, one of 0xFFC0 on the way out.
    const int64_t code_size = lay_out(a);
    const auto in = decode(a, from, inner, code_size);
    ASSERT_EQ(in.size(), 1u);
    // The call sequence checked above is 11 bytes, 5 for the context load and 6 for the indirect
    // call, so decoding from here sees just what the two near_end calls emitted.
    const auto out = decode(a, inner + 11, end, code_size);
    ASSERT_EQ(out.size(), 1u);
    // Both are RIP-relative loads of the two constants after the code.
    auto target = [&](int64_t at) { return at + 7 + int32_t(code_get32(a, at + 3)); };
    EXPECT_EQ(code_get32(a, target(from)), MXCSR_NEAREST);
    // near_end emitted its load last before end, so it starts 7 bytes earlier.
    EXPECT_EQ(code_get32(a, target(end - 7)), MXCSR_ZERO);
}

// imp returns an index into imp_names and adds a name the first time it is seen. imp_biased does
// the same with the biased name where one is configured, and also sets a.bias for the field
// accesses that follow, so the latest call decides it: 120 after cpu.state, 0 after vu.k.
TEST(Bytes, Imports) {
    Asm a = make();
    EXPECT_EQ(imp(a, "kernel.run_events"), 0);
    EXPECT_EQ(imp(a, "kernel.run_events"), 0);
    EXPECT_EQ(imp(a, "ps2.rd32"), 1);
    EXPECT_EQ(imp_biased(a, "cpu.state"), 2);
    EXPECT_EQ(a.imp_names[2], "cpu.state+120");
    EXPECT_EQ(a.bias, 120);
    EXPECT_EQ(imp_biased(a, "vu.k"), 3);
    EXPECT_EQ(a.bias, 0);
}

// A suffix splits the pin into the plain name that accesses are matched against, the biased name
// whose slot fills r15, and the number to subtract. Pinning again replaces all three, so no bias
// is left over from the previous pin.
TEST(Bytes, PinImport) {
    Asm a = make();
    pin_import(a, "vu.vf+544");
    EXPECT_EQ(a.pin_name, "vu.vf");
    EXPECT_EQ(a.pin_biased, "vu.vf+544");
    EXPECT_EQ(a.pin_bias, 544);
    pin_import(a, "vu.vf");
    EXPECT_EQ(a.pin_name, "vu.vf");
    EXPECT_EQ(a.pin_biased, "");
    EXPECT_EQ(a.pin_bias, 0);
    pin_import(a, "");
    EXPECT_EQ(a.pin_name, "");
    // Other targets drop the suffix.
    Asm w = make(arm64);
    pin_import(w, "vu.vf+544");
    EXPECT_EQ(w.pin_name, "vu.vf");
    EXPECT_EQ(w.pin_bias, 0);
}

// The default bias is the 120 used by the tables above. The largest accepted value is 2147483647,
// the limit of a signed 32-bit displacement.
TEST(Bytes, StateBiasConfig) {
    Asm a = make();
    EXPECT_EQ(a.state_import, "cpu.state");
    EXPECT_EQ(a.state_biased, "cpu.state+120");
    EXPECT_EQ(a.state_bias, 120);
    state_bias(a, "vu.k+2147483647");
    EXPECT_EQ(a.state_bias, 0x7FFFFFFF);
}

// Wrong use of the assembler must stop the process with a message, not emit bad bytes.
// EXPECT_DEATH runs the call in a child process and matches the text as a regular expression
// against its stderr, so a case may leave its Asm in any state.
TEST(BytesDeath, Misuse) {
    const std::vector<std::pair<std::function<void()>, const char*>> cases = {
        {[] { Asm a = make(); alu_imm(a, Alu::Shl, Reg::A, 32); }, "native: shift count"},
        {[] { Asm a = make(); alu_imm(a, Alu::Sar, Reg::A, uint32_t(-1)); }, "native: shift count"},
        {[] { Asm a = make(); call_imp(a, "f", {Reg::A, Reg::B, Reg::C, Reg::T}); }, "native: too many arguments"},
        {[] { Asm a = make(); pin_import(a, "vu.vf+0"); }, "native: pin bias"},
        {[] { Asm a = make(); pin_import(a, "vu.vf+5x"); }, "native: pin bias"},
        {[] { Asm a = make(); pin_import(a, "+544"); }, "native: pin bias"},
        {[] { Asm a = make(); pin_import(a, "vu.vf+2147483648"); }, "native: pin bias"},
        {[] { Asm a = make(); state_bias(a, "cpu.state"); }, "native: state bias"},
        {[] { Asm a = make(); state_bias(a, "cpu.state+0"); }, "native: state bias"},
        {[] { Asm a = make(); state_bias(a, "cpu.state+-1"); }, "native: state bias"},
        {[] { Asm a = make(); const uint32_t o[] = {8, 16}; set_cached(a, o); }, "native: set_cached"},
        {[] { Asm a = make(); set_cached(a, {}); }, "native: set_cached"},
        {[] { Asm a = make(x64_sysv); const uint32_t o[] = {16, 8}; set_cached(a, o); },
         "native: cached field offsets"},
        {[] { Asm a = make(x64_sysv); const uint32_t o[] = {8, 8}; set_cached(a, o); },
         "native: cached field offsets"},
        {[] { Asm a = make(x64_sysv); const uint32_t o[] = {4}; set_cached(a, o); }, "native: cached field offsets"},
        {[] { Asm a = make(x64_sysv); const uint32_t o[] = {0, 8, 16, 24, 32}; set_cached(a, o); },
         "native: set_cached"},
        {[] {
             // The cached doubleword covers offsets 40 to 47, so a 32-bit load at 44 would read
             // memory that may be stale. The narrow target has no code for taking half of a cached
             // register and refuses.
             Asm a = make();
             const std::pair<int32_t, int8_t> f[] = {{40, int8_t(RSI)}};
             cache_fields(a, f);
             state_load32(a, Reg::A, 44);
         },
         "native: the state field at 44 is held in a register"},
        {[] { Asm a = make(); const std::pair<int32_t, int8_t> f[] = {{40, int8_t(RAX)}}; cache_fields(a, f); },
         "native: cache register"},
        {[] { Asm a = make(wasm32); const std::pair<int32_t, int8_t> f[] = {{40, int8_t(RSI)}}; cache_fields(a, f); },
         "native: cache_fields"},
        // AArch64 takes only the registers no emitted code uses as scratch
        // (x9, Reg A, is one), and refuses record access to a cached field.
        {[] { Asm a = make(arm64); const std::pair<int32_t, int8_t> f[] = {{40, 9}}; cache_fields(a, f); },
         "native: cache register 9"},
        {[] {
             Asm a = make(arm64);
             const std::pair<int32_t, int8_t> f[] = {{40, 4}};
             cache_fields(a, f);
             state_load32(a, Reg::A, 44);
         },
         "native: the state field at 44 is held in a register"},
        {[] {
             // Each round caches a different offset and so makes a new field set. The bound is
             // inclusive, to ask for one set more than fits.
             Asm a = make();
             for (int i = 0; i <= SET_MAX; i++) {
                 const std::pair<int32_t, int8_t> f[] = {{8 * i, int8_t(RSI)}};
                 cache_fields(a, f);
             }
         },
         "native: more than 16383 field sets"},
        {[] { Asm a = make(); op_state(a, 0, 0x8B, 0, 0, RSP); }, "native: state base register"},
        {[] { Asm a = make(); op_state(a, 0, 0x8B, 0, 0, R12); }, "native: state base register"},
        {[] { Asm a = make(); op_state(a, 0, 0x8B, 0, 0, R15); }, "native: r15 as a field base with no pinned import"},
        {[] { Asm a = make(); state_add64(a, 0, 0x80000000, false); }, "native: add64 immediate"},
        {[] { Asm a = make(); state_store64(a, 0); }, "native: 64-bit operation off a wide Asm"},
        {[] { Asm a = make(); state_alu64(a, Alu::Add, 0); }, "native: 64-bit state alu"},
        {[] { Asm a = make(); cond64_imm(a, Cond::Eq, Reg::A, Reg::B, 0); }, "native: cond64"},
        {[] { Asm a = make(x64_sysv); cond64_imm(a, Cond::Eq, Reg::A, Reg::A, 0); }, "native: cond64"},
        {[] {
             // A doubleword at 36 covers 36 to 43: half of it would be in rsi and half in memory.
             Asm a = make(x64_sysv);
             const std::pair<int32_t, int8_t> held[] = {{32, int8_t(RSI)}};
             cache_fields(a, held);
             state_store64(a, 36);
         },
         "native: 64-bit field at a cached one's high word"},
        {[] { Asm a = make(x64_sysv); state_alu64(a, Alu::Shl, 32); }, "native: 64-bit state alu"},
        {[] { Asm a = make(); const int32_t c[5] = {}; func_begin(a, "cpu.state", false, c); },
         "native: too many consts"},
        {[] { Asm a = make(x64_sysv); const int32_t c[] = {8}; func_begin(a, "vu.k", false, c); },
         "native: const offset"},
        {[] { Asm a = make(arm64); func_begin(a, "cpu.state", true, {}); }, "native: round_zero off x86-64"},
        {[] { Asm a = make(); x64_mxcsr(a, 0x1F81); }, "native: mxcsr value"},
        {[] { Asm a = make(); x64_mxcsr(a, 0xFFBF); }, "native: mxcsr value"},
        {[] { Asm a = make(); func_begin(a, "vu.k", true, {}); near_end(a); }, "native: near_end without near_begin"},
        {[] { Asm a = make(); func_begin(a, "vu.k", true, {}); near_begin(a); func_end(a, ""); },
         "native: a near region left open"},
        {[] { Asm a = make(); func_begin(a, "vu.k", true, {}); near_begin(a); out_of_line(a, nullptr); },
         "native: a cold path in a near region"},
        {[] { Asm a = make(); call_shared(a, nullptr, false); }, "native: call_shared is x86-64 SysV's"},
        {[] {
             // Written to the members directly, since pin_import sets the biased name together
             // with the bias and could not produce this mismatch.
             Asm a = make();
             a.pin_name = "vu.vf";
             a.pin_bias = 8;
             func_begin(a, "vu.k", false, {});
         },
         "native: pin bias without its slot"},
        {[] { Asm a = make(); imp_load(a, Reg::A, "x", 0, Width::B8, false); }, "native: import field width"},
        {[] { Asm a = make(); cond_imm(a, Cond::Eq, Reg::C, 1); }, "native: cond_imm of Reg C"},
        // Forms of later back ends stop instead of emitting nothing.
        {[] { Asm a = make(wasm32); func_begin(a, "cpu.state", true, {}); }, "native: round_zero off x86-64"},
        {[] { Asm a = make(x64_sysv); func_begin(a, "cpu.state", true, {}); },
         "native: a near function with per-function entry state"},
        {[] {
             Asm a = make(x64_sysv, true);
             func_begin(a, "cpu.state", false, {});
         },
         "native: a near function with per-function entry state"},
        {[] {
             // Asks for near functions on the default target, which is not SysV and has no
             // trampoline.
             Asm a = make();
             a.near_state = "cpu.state";
             func_begin(a, "cpu.state", false, {});
         },
         "native: a near entry off x86-64 SysV"},
        {[] { Asm a = make(x64_sysv); x64_near_entry(a); }, "native: a near entry without the trampoline"},
    };
    // The callable runs inside the macro, in the child; building the table executes none of them.
    for (const auto& [fn, message] : cases) EXPECT_DEATH(fn(), message) << message;
}
