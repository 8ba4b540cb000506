// The mods on the machine: the mod region's layout and its checks, the hook
// dispatcher's isolation rules (registers, time, events, the stack), the
// replacement and mod_call_original, and the installation's refusals.
#include <algorithm>
#include <cstring>
#include <functional>
#include <unistd.h>

#include "core/core_snap.h"
#include "core/core_state.h"
#include "ps2/kernel/kernel.h"
#include "ps2/native/mods_internal.h"
#include "native_files.h"
#include "ps2/native/native.h"
#include "tests/ps2/interp_fixture.h"
#include "tests/ps2/learned_blob.h"
#include "tests/ps2/state_roads.h"

namespace {

using namespace interp_test;
namespace native = ps2::native;
namespace mods = ps2::native::mods;
using ps2::native::Mod_Set;

constexpr uint32_t sll(uint32_t rd, uint32_t rt, uint32_t sa) { return r_op(0, rt, rd, sa, 0); }
constexpr uint32_t T3 = 11, T4 = 12;
constexpr uint32_t LOG = 0x2000;  // count, then the logged marks
constexpr uint32_t SEEN = 0x2100;  // words the hooks store what they saw into

// Appends mark to the log in RAM (uses t0 to t3).
std::vector<uint32_t> log_mark(uint32_t mark) {
    return {lw(T0, LOG, ZERO), sll(T2, T0, 2), addiu(T3, ZERO, int32_t(mark)), sw(T3, LOG + 4, T2),
            addiu(T0, T0, 1), sw(T0, LOG, ZERO)};
}

std::vector<uint32_t> operator+(std::vector<uint32_t> a, const std::vector<uint32_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

void put_words(uint32_t addr, const std::vector<uint32_t>& words) {
    for (uint32_t w : words) {
        mem::wr32(addr, w);
        addr += 4;
    }
}

uint32_t ram32(uint32_t a) {
    uint32_t w;
    std::memcpy(&w, mem::ram_base + a, 4);
    return w;
}

std::vector<uint32_t> logged() {
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < ram32(LOG) && i < 64; i++) out.push_back(ram32(LOG + 4 + 4 * i));
    return out;
}

// A mod image built from functions at fixed places of one code segment,
// with a data part behind it.
struct Image_Maker {
    std::vector<uint8_t> bytes;
    mods::Mod_Image image;
    Image_Maker(uint32_t low, uint32_t code_bytes, uint32_t data_bytes) : bytes(code_bytes + data_bytes, 0) {
        image.low = low;
        image.high = low + code_bytes + data_bytes;
        image.segments.push_back(mods::Mod_Segment{low, code_bytes + data_bytes, {}, true});
    }
    void func(uint32_t address, const std::vector<uint32_t>& words) {
        const uint32_t at = address - image.low;
        std::memcpy(bytes.data() + at, words.data(), 4 * words.size());
        image.funcs.push_back(mods::Mod_Func{address, {}, uint32_t(4 * words.size())});
    }
    mods::Mod_Image done() {
        image.segments[0].bytes = bytes;
        for (mods::Mod_Func& f : image.funcs) f.code = std::span<const uint8_t>(bytes).subspan(f.address - image.low, f.size);
        return image;
    }
};

struct Mods : Interp {
    void SetUp() override {
        Interp::SetUp();
        native::hooks_clear();
        native::mod_ram_free();
        ps2::mod_depth = 0;
        ps2::mod_events_owed = false;
        ps2::mod_frame_top = nullptr;
        ps2::kernel::k.exec.prog = ps2::kernel::k.exec.boot_prog = int32_t(PROGRAM);
        ps2::kernel::k.exec.text_off = false;
    }
    void TearDown() override {
        native::hooks_clear();
        native::mod_ram_free();
    }
    static constexpr uint32_t PROGRAM = 0x600DF00D;

    mods::Hook_Chain chain(uint32_t target) {
        mods::Hook_Chain c{0, PROGRAM, target, {}, {}, {}, {}, 0};
        for (int i = 0; i < 4; i++) c.code[i] = ram32(target + 4 * uint32_t(i));
        return c;
    }
    Mod_Set set_of(int mods_count) {
        Mod_Set s;
        for (int i = 0; i < mods_count; i++) {
            s.manifests.emplace_back();
            s.manifests.back().id = std::string(1, char('a' + i));
        }
        return s;
    }
};

constexpr uint32_t GAME = 0x1000, GAME2 = 0x1200, GAME3 = 0x1400, GAME4 = 0x1600, HOST_RA = 0x000DEAD0;
constexpr uint32_t MOD_CALL = native::MOD_CALL_ORIGINAL;
constexpr uint32_t HOOK_A = 0x0E000000, HOOK_B = 0x0E000100, AFTER_B = 0x0E000200, AFTER_A = 0x0E000300,
                   NESTED = 0x0E000400, REPLACE = 0x0E000500, INNER = 0x0E000600, PATCHER = 0x0E000700,
                   CALLER = 0x0E000780;

// The game's function logs 'F', keeps the a0 it saw and returns a0 + 1.
void game_function() {
    put(GAME, {});
    put_words(GAME, log_mark('F') + std::vector<uint32_t>{sw(A0, SEEN + 12, ZERO), addiu(V0, A0, 1), jr(RA), NOP});
}

void call_guest(uint32_t f) {
    set_reg(RA, HOST_RA);
    cpu::call(f);
}

TEST_F(Mods, BeforeAndAfterHooksRunInLoadOrderAndChangeNoRegister) {
    game_function();
    Image_Maker m(0x0E000000, 0x800, 0x100);
    // Before A writes a0, v0 and a saved register; before B records a0.
    m.func(HOOK_A, log_mark('a') + std::vector<uint32_t>{addiu(A0, ZERO, 99), addiu(V0, ZERO, 55), addiu(S0, ZERO, 7),
                                                        jr(RA), NOP});
    m.func(HOOK_B, log_mark('b') + std::vector<uint32_t>{sw(A0, SEEN, ZERO), jr(RA), NOP});
    // After B records the result and changes it; after A records a0.
    m.func(AFTER_B, log_mark('B') + std::vector<uint32_t>{sw(V0, SEEN + 4, ZERO), addiu(V0, ZERO, 1234), jr(RA), NOP});
    m.func(AFTER_A, log_mark('A') + std::vector<uint32_t>{sw(A0, SEEN + 8, ZERO), jr(RA), NOP});
    const std::vector<mods::Mod_Image> images = {m.done()};
    ASSERT_EQ(native::mod_ram_load(images, std::vector<std::string>{"ab"}), "");
    Mod_Set set = set_of(2);
    mods::Hook_Chain c = chain(GAME);
    c.before = {{0, HOOK_A, 0}, {1, HOOK_B, 0}};
    c.after = {{1, AFTER_B, 0}, {0, AFTER_A, 0}};
    std::vector<mods::Hook_Chain> chains = {c};
    ASSERT_EQ(native::mod_install(set, std::move(chains), PROGRAM), "");

    // The same call unhooked, for the function's own time.
    set_reg(A0, 5);
    set_reg(S0, 1);
    const uint64_t c0 = cpu::state.cycles;
    native::hooks.program = PROGRAM + 1;  // the code check fails: no hook runs
    call_guest(GAME);
    const uint64_t own = cpu::state.cycles - c0;
    EXPECT_EQ(logged(), (std::vector<uint32_t>{'F'}));
    native::hooks.program = PROGRAM;
    mem::wr32(LOG, 0);

    const uint64_t c1 = cpu::state.cycles;
    const uint32_t count1 = cpu::count_get(cpu::state);
    const uint32_t sp = uint32_t(reg(SP));
    call_guest(GAME);
    EXPECT_EQ(logged(), (std::vector<uint32_t>{'a', 'b', 'F', 'B', 'A'}));
    EXPECT_EQ(ram32(SEEN), 5u);       // before B saw the call's a0
    EXPECT_EQ(ram32(SEEN + 12), 5u);  // and so did the function
    EXPECT_EQ(ram32(SEEN + 4), 6u);   // after B saw the result
    EXPECT_EQ(ram32(SEEN + 8), 5u);   // after A saw the call's a0
    EXPECT_EQ(reg(V0), 6u);           // not after B's 1234
    EXPECT_EQ(reg(S0), 1u);
    EXPECT_EQ(uint32_t(reg(SP)), sp);
    EXPECT_EQ(cpu::state.cycles - c1, own);
    EXPECT_EQ(cpu::count_get(cpu::state) - count1, uint32_t(own));
    EXPECT_EQ(ps2::mod_depth, 0);
    EXPECT_EQ(ps2::mod_frame_top, nullptr);
}

// A hook run natively that finds an event due: the event step is owed, not
// run, and next_event comes down to the call's time for the check after.
uint64_t event_seen_next = 0, game_seen_next = 0, game_seen_cycles = 0;
uint32_t event_seen_dirty = 0;
ZL_MS_ABI void native_hook_with_event() {
    cpu::state.cycles += 500;
    cpu::state.next_event = cpu::state.cycles;
    cpu::spin_dirty = 0;
    ps2::kernel::run_events();
    event_seen_next = cpu::state.next_event;
    event_seen_dirty = cpu::spin_dirty;
    cpu::gpr(A0)->d[0] = 1;
}
ZL_MS_ABI void native_game() {
    game_seen_next = cpu::state.next_event;
    game_seen_cycles = cpu::state.cycles;
    cpu::state.cycles += 10;
}

TEST_F(Mods, AnEventDueInAHookIsTakenAfterIt) {
    game_function();
    Image_Maker m(0x0E000000, 0x100, 0);
    m.func(HOOK_A, {jr(RA), NOP});
    const std::vector<mods::Mod_Image> images = {m.done()};
    ASSERT_EQ(native::mod_ram_load(images, std::vector<std::string>{"a"}), "");
    native::mod_native_set(HOOK_A, native_hook_with_event);
    mods::Hook_Chain c = chain(GAME);
    c.before = {{0, HOOK_A, 0}};
    std::vector<mods::Hook_Chain> chains = {c};
    ASSERT_EQ(native::mod_install(set_of(1), std::move(chains), PROGRAM), "");
    native::mod_native_resolve();
    cpu::state.cycles = 1000;
    cpu::state.next_event = 1'000'000;
    // The game's function as a native entry, which sees the machine as the
    // hook left it.
    native::hooks.rows[0].game = native_game;
    const uint64_t calls = native::mod_native_calls;
    call_guest(GAME);
    EXPECT_EQ(event_seen_next, ~uint64_t(0));
    EXPECT_EQ(event_seen_dirty & 2, 0u);  // no event step ran inside the hook
    EXPECT_EQ(native::mod_native_calls, calls + 1);
    EXPECT_FALSE(ps2::mod_events_owed);
    EXPECT_EQ(game_seen_cycles, 1000u);  // the hook's 500 cycles are gone
    EXPECT_EQ(game_seen_next, 1000u);    // the owed step comes at the next check
    EXPECT_EQ(cpu::state.cycles, 1010u);
}

TEST_F(Mods, NestedHooksKeepTheirStack) {
    game_function();
    put(GAME2, {jr(RA), NOP});
    Image_Maker m(0x0E000000, 0x800, 0);
    // Before hook of the game function: moves its stack and calls GAME2,
    // whose own before hook records the stack it runs on.
    m.func(NESTED, {sw(SP, SEEN + 16, ZERO), addiu(SP, SP, -32), sw(RA, 0, SP), jal(GAME2), NOP, lw(RA, 0, SP),
                    addiu(SP, SP, 32), jr(RA), NOP});
    m.func(INNER, {sw(SP, SEEN + 20, ZERO), jr(RA), NOP});
    const std::vector<mods::Mod_Image> images = {m.done()};
    ASSERT_EQ(native::mod_ram_load(images, std::vector<std::string>{"a"}), "");
    mods::Hook_Chain c1 = chain(GAME), c2 = chain(GAME2);
    c1.before = {{0, NESTED, 0}};
    c2.before = {{0, INNER, 0}};
    std::vector<mods::Hook_Chain> chains = {c1, c2};
    ASSERT_EQ(native::mod_install(set_of(1), std::move(chains), PROGRAM), "");
    const uint32_t sp = uint32_t(reg(SP));
    call_guest(GAME);
    EXPECT_EQ(ram32(SEEN + 16), native::mod_region.stack_top);
    EXPECT_EQ(ram32(SEEN + 20), native::mod_region.stack_top - 32);
    EXPECT_EQ(uint32_t(reg(SP)), sp);
    EXPECT_EQ(logged(), (std::vector<uint32_t>{'F'}));
}

TEST_F(Mods, AReplacementCallsTheOriginalTwice) {
    game_function();
    Image_Maker m(0x0E000000, 0x800, 0);
    // Calls the original twice (the second with the first's result) and adds
    // 100 to what it gives.
    m.func(REPLACE, log_mark('R') + std::vector<uint32_t>{addiu(SP, SP, -16), sw(RA, 0, SP), jal(MOD_CALL), NOP,
                                                         addu(A0, V0, ZERO), jal(MOD_CALL), NOP, lw(RA, 0, SP),
                                                         addiu(SP, SP, 16), addiu(V0, V0, 100), jr(RA), NOP});
    const std::vector<mods::Mod_Image> images = {m.done()};
    ASSERT_EQ(native::mod_ram_load(images, std::vector<std::string>{"c"}), "");
    mods::Hook_Chain c = chain(GAME);
    c.replacement = {0, REPLACE, 0};
    c.has_replacement = 1;
    std::vector<mods::Hook_Chain> chains = {c};
    ASSERT_EQ(native::mod_install(set_of(1), std::move(chains), PROGRAM), "");
    set_reg(A0, 5);
    call_guest(GAME);
    EXPECT_EQ(logged(), (std::vector<uint32_t>{'R', 'F', 'F'}));
    EXPECT_EQ(reg(V0), 107u);
    EXPECT_EQ(ps2::mod_frame_top, nullptr);
}

TEST_F(Mods, ModCallOriginalOutsideAReplacementIsFatal) {
    game_function();
    Image_Maker m(0x0E000000, 0x800, 0);
    m.func(REPLACE, {addiu(SP, SP, -16), sw(RA, 0, SP), jal(MOD_CALL), NOP, lw(RA, 0, SP), addiu(SP, SP, 16), jr(RA),
                     NOP});
    m.func(HOOK_A, {jal(MOD_CALL), NOP, jr(RA), NOP});
    // A replacement that changes the replaced function's first word first.
    m.func(PATCHER, {sw(ZERO, GAME3, ZERO), addiu(SP, SP, -16), sw(RA, 0, SP), jal(MOD_CALL), NOP, lw(RA, 0, SP),
                     addiu(SP, SP, 16), jr(RA), NOP});
    // A replacement that calls a hooked function, whose before hook calls
    // mod_call_original.
    m.func(CALLER, {addiu(SP, SP, -16), sw(RA, 0, SP), jal(GAME), NOP, lw(RA, 0, SP), addiu(SP, SP, 16), jr(RA), NOP});
    const std::vector<mods::Mod_Image> images = {m.done()};
    ASSERT_EQ(native::mod_ram_load(images, std::vector<std::string>{"c"}), "");
    // The hooked function itself calls mod_call_original.
    put(GAME2, {addiu(SP, SP, -16), sw(RA, 0, SP), jal(MOD_CALL), NOP, lw(RA, 0, SP), addiu(SP, SP, 16), jr(RA), NOP});
    mods::Hook_Chain c = chain(GAME2);
    c.replacement = {0, REPLACE, 0};
    c.has_replacement = 1;
    mods::Hook_Chain d = chain(GAME);
    d.before = {{0, HOOK_A, 0}};
    put(GAME3, {addiu(V0, ZERO, 1), jr(RA), NOP});
    mods::Hook_Chain e = chain(GAME3);
    e.replacement = {0, PATCHER, 0};
    e.has_replacement = 1;
    put(GAME4, {jr(RA), NOP});
    mods::Hook_Chain g = chain(GAME4);
    g.replacement = {0, CALLER, 0};
    g.has_replacement = 1;
    std::vector<mods::Hook_Chain> chains = {c, d, e, g};
    ASSERT_EQ(native::mod_install(set_of(1), std::move(chains), PROGRAM), "");
    // From inside the hooked function, from a before hook, from no hook.
    EXPECT_EXIT(call_guest(GAME2), testing::ExitedWithCode(1),
                "mod: a call to mod_call_original \\(0dfffff0\\) outside a replacement \\(ra 00001210\\)");
    EXPECT_EXIT(call_guest(GAME), testing::ExitedWithCode(1), "outside a replacement \\(ra 0e000008\\)");
    EXPECT_EXIT(call_guest(MOD_CALL), testing::ExitedWithCode(1), "outside a replacement \\(ra 000dead0\\)");
    EXPECT_EXIT(call_guest(GAME4), testing::ExitedWithCode(1), "outside a replacement \\(ra 0e000008\\)");
    // The replaced code changed between the dispatch and the call.
    EXPECT_EXIT(call_guest(GAME3), testing::ExitedWithCode(1),
                "mod: mod_call_original for 00001400: that code is no longer in RAM");
}

// Natives for the tests below, each writing a mark into the log.
void host_log(uint32_t mark) {
    const uint32_t n = ram32(LOG);
    mem::wr32(LOG + 4 + 4 * n, mark);
    mem::wr32(LOG, n + 1);
}
void conv_before() {
    host_log('b');
    cpu::gpr(A0)->d[0] = 99;
}
void conv_replace() {
    host_log('R');
    native::mod_call_original();
    cpu::gpr(A0)->d[0] = cpu::gpr(V0)->d[0];
    native::mod_call_original();
    cpu::gpr(V0)->d[0] += 100;
}
void conv_after() {
    host_log('A');
    cpu::gpr(V0)->d[0] = 1;
}
// The game's function as a native entry: logs 'N' and returns a0 + 1.
void conv_game() {
    host_log('N');
    cpu::gpr(V0)->d[0] = cpu::gpr(A0)->d[0] + 1;
}
#define CONV_PAIR(name)                                                                     \
    ZL_MS_ABI void name##_win() { name(); }                                                 \
    __attribute__((sysv_abi)) void name##_sysv() { name(); }                                \
    cpu::Native_Fn name##_of(bool sysv) {                                                   \
        return sysv ? reinterpret_cast<cpu::Native_Fn>(name##_sysv) : name##_win;           \
    }
CONV_PAIR(conv_before)
CONV_PAIR(conv_replace)
CONV_PAIR(conv_after)
CONV_PAIR(conv_game)

// The hooks' road of natives, through the table's trampoline, in the
// convention of each target the runner binds: x64_win, and x64_sysv (this
// host's), whose road is a build of its own. The replacement calls the
// original twice.
TEST_F(Mods, NativeHooksRunInTheBoundConvention) {
    for (const bool sysv : {false, true}) {
        SCOPED_TRACE(sysv ? "x64_sysv" : "x64_win");
        native::hooks_clear();
        native::mod_ram_free();
        cpu::native_sysv = sysv;
        mem::wr32(LOG, 0);
        game_function();
        cpu::text_range(GAME, GAME + 0x100);
        cpu::fn_set(GAME, conv_game_of(sysv));
        Image_Maker m(0x0E000000, 0x800, 0);
        for (uint32_t f : {HOOK_A, REPLACE, AFTER_A}) m.func(f, {jr(RA), NOP});
        const std::vector<mods::Mod_Image> images = {m.done()};
        ASSERT_EQ(native::mod_ram_load(images, std::vector<std::string>{"a"}), "");
        native::mod_native_set(HOOK_A, conv_before_of(sysv));
        native::mod_native_set(REPLACE, conv_replace_of(sysv));
        native::mod_native_set(AFTER_A, conv_after_of(sysv));
        mods::Hook_Chain ch = chain(GAME);
        ch.before = {{0, HOOK_A, 0}};
        ch.replacement = {0, REPLACE, 0};
        ch.has_replacement = 1;
        ch.after = {{0, AFTER_A, 0}};
        std::vector<mods::Hook_Chain> chains = {ch};
        ASSERT_EQ(native::mod_install(set_of(1), std::move(chains), PROGRAM), "");
        native::mod_native_resolve();
        const uint64_t calls = native::mod_native_calls;
        set_reg(A0, 5);
        set_reg(S0, 0x1234);
        call_guest(GAME);
        EXPECT_EQ(logged(), (std::vector<uint32_t>{'b', 'R', 'N', 'N', 'A'}));
        EXPECT_EQ(reg(V0), 107u);  // (5 + 1) + 1 + 100; not the after hook's 1
        EXPECT_EQ(reg(S0), 0x1234u);
        EXPECT_EQ(native::mod_native_calls, calls + 3);
        EXPECT_EQ(ps2::mod_depth, 0);
        EXPECT_EQ(ps2::mod_frame_top, nullptr);
    }
    cpu::native_sysv = false;
}

// The register file as the hooks put it back: r, hi, lo, sa, the FPRs, ACC
// and FCR31, every byte of them.
constexpr size_t REGS_AT = offsetof(cpu::Cpu, r), REGS_END = offsetof(cpu::Cpu, fcr31) + 4;
uint8_t* regs_bytes() { return reinterpret_cast<uint8_t*>(&cpu::state) + REGS_AT; }
std::vector<uint8_t> regs_seen;
ZL_MS_ABI void trashing_hook() { std::memset(regs_bytes(), 0x5A, REGS_END - REGS_AT); }
ZL_MS_ABI void game_sees_registers() {
    regs_seen.assign(regs_bytes(), regs_bytes() + (REGS_END - REGS_AT));
    cpu::gpr(V0)->d[0] = 7;
}

TEST_F(Mods, HooksLeaveEveryByteOfTheRegisterFile) {
    game_function();
    cpu::text_range(GAME, GAME + 0x100);
    cpu::fn_set(GAME, game_sees_registers);
    Image_Maker m(0x0E000000, 0x800, 0);
    m.func(HOOK_A, {jr(RA), NOP});
    m.func(AFTER_A, {jr(RA), NOP});
    const std::vector<mods::Mod_Image> images = {m.done()};
    ASSERT_EQ(native::mod_ram_load(images, std::vector<std::string>{"a"}), "");
    native::mod_native_set(HOOK_A, trashing_hook);
    native::mod_native_set(AFTER_A, trashing_hook);
    mods::Hook_Chain ch = chain(GAME);
    ch.before = {{0, HOOK_A, 0}};
    ch.after = {{0, AFTER_A, 0}};
    std::vector<mods::Hook_Chain> chains = {ch};
    ASSERT_EQ(native::mod_install(set_of(1), std::move(chains), PROGRAM), "");
    native::mod_native_resolve();
    set_reg(RA, HOST_RA);
    for (size_t i = 0; i < REGS_END - REGS_AT; i++) regs_bytes()[i] = uint8_t(i * 7 + 1);
    const std::vector<uint8_t> before(regs_bytes(), regs_bytes() + (REGS_END - REGS_AT));
    cpu::call(GAME);
    EXPECT_EQ(regs_seen, before);  // the before hook's writes are gone
    std::vector<uint8_t> expect = before;
    const uint64_t seven = 7;
    std::memcpy(expect.data() + cpu::gpr_offset(V0) - REGS_AT, &seven, 8);
    EXPECT_EQ(std::vector<uint8_t>(regs_bytes(), regs_bytes() + (REGS_END - REGS_AT)), expect);
}

// Learned code leaves itself through its imports: a jump (ps2.learned_goto)
// takes the learned call step, which looks the target up in the hook rows;
// a call (cpu.call) takes the table or the call fallback. Either way a
// hooked target runs its hooks around the game's function, interpreted or
// native; once the code check fails, or the hooks are gone, the same call is
// the plain one.
TEST_F(Mods, LearnedCodeCallingAHookedFunctionGoesThroughItsHooks) {
    struct Case {
        const char* import;
        uint32_t entry;  // of the learned function
        bool native;     // the game's function has a native entry
    } cases[] = {
        {"ps2.learned_goto", 0x5C00, false},
        {"ps2.learned_goto", 0x5D00, true},
        {"cpu.call", 0x5E00, false},
        {"cpu.call", 0x5F00, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.import << (c.native ? " native" : " interpreted"));
        native::hooks_clear();
        native::mod_ram_free();
        cpu::text_range(0, 0);
        mem::wr32(LOG, 0);
        game_function();
        if (c.native) {
            cpu::text_range(GAME, GAME + 0x100);
            cpu::fn_set(GAME, conv_game_win);
        }
        const uint32_t game = c.native ? 'N' : 'F';
        // The learned function's words: a jump to the game's function, or a
        // call of it that returns to the caller.
        const bool jumps = std::string(c.import) == "ps2.learned_goto";
        const std::vector<uint32_t> words =
            jumps ? std::vector<uint32_t>{j(GAME), NOP} : std::vector<uint32_t>{jal(GAME), NOP, jr(RA), NOP};
        put_words(c.entry, words);
        const uint32_t a = jumps ? c.entry : GAME, b = jumps ? GAME : 0;
        ASSERT_TRUE(learned_blob::load(
            learned_blob::make_blob_of({{4, c.entry, {{c.entry, words}}}}, {learned_blob::call_import_code(a, b)},
                                       c.import)));

        Image_Maker m(0x0E000000, 0x800, 0);
        m.func(HOOK_A, log_mark('a') + std::vector<uint32_t>{addiu(A0, ZERO, 99), jr(RA), NOP});
        m.func(AFTER_A, log_mark('A') + std::vector<uint32_t>{addiu(V0, ZERO, 77), jr(RA), NOP});
        const std::vector<mods::Mod_Image> images = {m.done()};
        ASSERT_EQ(native::mod_ram_load(images, std::vector<std::string>{"a"}), "");
        mods::Hook_Chain ch = chain(GAME);
        ch.before = {{0, HOOK_A, 0}};
        ch.after = {{0, AFTER_A, 0}};
        std::vector<mods::Hook_Chain> chains = {ch};
        ASSERT_EQ(native::mod_install(set_of(1), std::move(chains), PROGRAM), "");

        const uint64_t learned = cpu::learned_counts.calls;
        set_reg(A0, 5);
        call_guest(c.entry);
        EXPECT_EQ(cpu::learned_counts.calls, learned + 1);  // the learned code ran, not its words
        EXPECT_EQ(logged(), (std::vector<uint32_t>{'a', game, 'A'}));
        EXPECT_EQ(reg(V0), 6u);
        EXPECT_EQ(reg(A0), 5u);

        // Another program runs: the code check fails and no hook runs.
        mem::wr32(LOG, 0);
        native::hooks.program = PROGRAM + 1;
        call_guest(c.entry);
        EXPECT_EQ(logged(), (std::vector<uint32_t>{game}));
        EXPECT_EQ(reg(V0), 6u);

        // The hooks gone: the plain call, the game's own entry in the table.
        native::hooks_clear();
        if (c.native) {
            EXPECT_EQ(cpu::fn_get(GAME), conv_game_win);
        }
        mem::wr32(LOG, 0);
        set_reg(V0, 0);
        call_guest(c.entry);
        EXPECT_EQ(logged(), (std::vector<uint32_t>{game}));
        EXPECT_EQ(reg(V0), 6u);
    }
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// The region.

mods::Mod_Image span_image(uint32_t low, uint32_t high) {
    mods::Mod_Image m;
    m.low = low;
    m.high = high;
    m.segments.push_back(mods::Mod_Segment{low, high - low, {}, false});
    return m;
}

TEST_F(Mods, RegionLayoutAtItsEdges) {
    struct Case {
        std::vector<std::pair<uint32_t, uint32_t>> images;
        std::string error;
        uint32_t guard, size;
    } cases[] = {
        {{{0x0E000000, 0x0E000010}}, "", 0x10, 0x5000},
        {{{0x0E000000, 0x0E000FF1}}, "", 0x1000, 0x6000},
        {{{0x0E000000, 0x0E00BFFC}}, "", 0xBFFC + 4, 0x11000},
        {{{0x0E000000, 0x0E001000}, {0x0E001000, 0x0E001010}}, "", 0x1010, 0x6000},
        {{{0x0E800000, 0x0E800004}, {0x0E000000, 0x0E000100}}, "", 0x800010, 0x805000},
        {{{0x0EFFF000, 0x0F000000}}, "mod: images and stack need 16797696 bytes, the region has 16777216", 0, 0},
        {{{0x0DFF0000, 0x0E000010}}, "mod a: image 0dff0000-0e000010 is outside the mod region", 0, 0},
        {{{0x0E000000, 0x0F000004}}, "mod a: image 0e000000-0f000004 is outside the mod region", 0, 0},
        {{{0x0E000000, 0x0E000100}, {0x0E0000F0, 0x0E000200}},
         "mod a and mod b: images 0e000000-0e000100 and 0e0000f0-0e000200 overlap", 0, 0},
    };
    for (const Case& c : cases) {
        native::mod_ram_free();
        std::vector<mods::Mod_Image> images;
        std::vector<std::string> ids;
        for (auto [lo, hi] : c.images) {
            images.push_back(span_image(lo, hi));
            ids.push_back(std::string(1, char('a' + ids.size())));
        }
        EXPECT_EQ(native::mod_ram_load(images, ids), c.error) << c.guard;
        if (!c.error.empty()) {
            EXPECT_EQ(native::mod_region.size, 0u);
            EXPECT_EQ(mem::mod_region, nullptr);
            continue;
        }
        EXPECT_EQ(native::mod_region.guard_offset, c.guard);
        EXPECT_EQ(native::mod_region.size, c.size);
        EXPECT_EQ(native::mod_region.stack_top, 0x0E000000u + c.size);
        EXPECT_EQ(mem::rd32(0x0E000000 + c.guard), native::MOD_GUARD);
        EXPECT_EQ(mem::mod_region_size, c.size);
        EXPECT_EQ(native::mod_ram_load(images, ids), "mod: region loaded twice");
    }
    native::mod_ram_free();
    const std::vector<mods::Mod_Image> one = {span_image(0x0E000000, 0x0E000010)};
    ASSERT_EQ(native::mod_ram_load(one, std::vector<std::string>{"a"}), "");
    EXPECT_EQ(native::mod_ram_load({}, {}), "mod: region loaded twice");
    native::mod_ram_free();
    EXPECT_EQ(native::mod_ram_load({}, {}), "");
    EXPECT_EQ(native::mod_region.size, 0u);
}

struct Region_Code : Mods {
    void SetUp() override {
        Mods::SetUp();
        Image_Maker m(0x0E000000, 0x40, 0x40);
        m.func(0x0E000020, {jr(RA), NOP});
        images = {m.done()};
        ASSERT_EQ(native::mod_ram_load(images, std::vector<std::string>{"a"}), "");
    }
    std::vector<mods::Mod_Image> images;
};

TEST_F(Region_Code, FunctionsAndNativeEntries) {
    struct Case {
        uint32_t address, words;
    } cases[] = {{0x0E000020, 2}, {0x0E000024, 0}, {0x0E000022, 0}, {0x8E000020, 2}, {0xAE000020, 2},
                 {0x1E000020, 0}, {0xBE000020, 0}, {0x0E000000, 0}};
    for (const Case& c : cases) EXPECT_EQ(native::mod_func_words(c.address), c.words) << std::hex << c.address;
    EXPECT_EQ(native::mod_native_lookup(0x0E000020), nullptr);
    EXPECT_EQ(mem::rd32(0x0E000020), jr(RA));
}

TEST_F(Region_Code, StoresIntoCodeStop) {
    mem::wr32(0x0E000010, 1);
    mem::wr32(0x0E000040, 2);
    mem::wr32(0x0E00001C, 3);
    EXPECT_EQ(mem::rd32(0x0E000040), 2u);
    EXPECT_EXIT(mem::wr32(0x0E000020, 0), testing::ExitedWithCode(1),
                "mod a: store into its code at 0e000020 \\(mods cannot change their code\\)");
    EXPECT_EXIT(mem::wr8(0x8E000027, 0), testing::ExitedWithCode(1), "store into its code at 8e000027");
    // A store that starts before a code word and reaches into it.
    EXPECT_EXIT(native::mod_code_check(0x0E00001E, 4), testing::ExitedWithCode(1), "store into its code at 0e00001e");
    native::mod_code_check(0x0E00001C, 4);
    mem::wr64(0x0E000018, 4);
    mem::wr64(0x0E000028, 4);
}

TEST_F(Mods, AHookOverflowingTheStackIsFatal) {
    game_function();
    Image_Maker m(0x0E000000, 0x100, 0);
    m.func(HOOK_A, {lui(T0, 0x0E00), sw(ZERO, 0x100, T0), jr(RA), NOP});
    const std::vector<mods::Mod_Image> images = {m.done()};
    ASSERT_EQ(native::mod_ram_load(images, std::vector<std::string>{"a"}), "");
    ASSERT_EQ(native::mod_region.guard_offset, 0x100u);
    mods::Hook_Chain c = chain(GAME);
    c.after = {{0, HOOK_A, 0}};
    std::vector<mods::Hook_Chain> chains = {c};
    ASSERT_EQ(native::mod_install(set_of(1), std::move(chains), PROGRAM), "");
    EXPECT_EXIT(call_guest(GAME), testing::ExitedWithCode(1),
                "mod: the hook at 0e000000 overflowed the 16384-byte mod stack");
}

// The region is guest memory: what a hook wrote into its mod's data and
// stack after a snapshot, a rollback commit or a save-state file comes back
// with the load, the rewind or the file, as EE RAM does.
TEST_F(Mods, SnapshotsRewindsAndFilesPutTheRegionBack) {
    if (!core::snap_heap.head) core::snap_init(core::SNAP_HEAP_SIZE);
    game_function();
    constexpr uint32_t COUNT = 0x0E000800;
    Image_Maker m(0x0E000000, 0x800, 0x100);
    // Counts its calls in the mod's data and leaves the count on its stack.
    m.func(HOOK_A, {lui(T0, 0x0E00), lw(T1, 0x800, T0), addiu(T1, T1, 1), sw(T1, 0x800, T0), sw(T1, -4, SP),
                    jr(RA), NOP});
    const std::vector<mods::Mod_Image> images = {m.done()};
    ASSERT_EQ(native::mod_ram_load(images, std::vector<std::string>{"a"}), "");
    mods::Hook_Chain c = chain(GAME);
    c.before = {{0, HOOK_A, 0}};
    std::vector<mods::Hook_Chain> chains = {c};
    ASSERT_EQ(native::mod_install(set_of(1), std::move(chains), PROGRAM), "");

    core::Snap_Slot slot;
    std::vector<uint8_t> file;
    const std::vector<state_roads::Road> roads = state_roads::roads(slot, file, true);
    const std::span<const uint8_t> region = native::mod_region.bytes;
    for (const state_roads::Road& r : roads) {
        SCOPED_TRACE(r.name);
        call_guest(GAME);
        const uint32_t n = mem::rd32(COUNT);
        ASSERT_GT(n, 0u);
        const std::vector<uint8_t> saved(region.begin(), region.end());
        r.save();
        call_guest(GAME);
        call_guest(GAME);
        ASSERT_EQ(mem::rd32(COUNT), n + 2);
        r.load();
        EXPECT_EQ(mem::rd32(COUNT), n);
        EXPECT_TRUE(std::equal(saved.begin(), saved.end(), region.begin())) << "data and stack as saved";
        call_guest(GAME);
        EXPECT_EQ(mem::rd32(COUNT), n + 1) << "the hook runs on from the loaded count";
    }
}

// ---------------------------------------------------------------------------
// Installation.

// A set of two mods whose images hold a before hook each and whose hook
// records say what the case gives them.
struct Install : Mods {
    Mod_Set make(std::vector<mods::Mod_Hook> hooks) {
        Mod_Set s = set_of(2);
        for (int i = 0; i < 2; i++) {
            Image_Maker m(0x0E000000 + 0x1000 * uint32_t(i), 0x100, 0x20);
            m.func(0x0E000000 + 0x1000 * uint32_t(i), {jr(RA), NOP});
            s.images.push_back(m.done());
            s.elf.push_back(std::move(m.bytes));
            s.images.back().segments[0].bytes = s.elf.back();
        }
        s.order = {0, 1};
        s.hooks = std::move(hooks);
        return s;
    }
    mods::Mod_Hook hook(uint8_t kind, int64_t mod, uint32_t target) {
        mods::Mod_Hook h{0, PROGRAM, target, {}, kind, mod, 0x0E000000 + 0x1000 * uint32_t(mod)};
        for (int i = 0; i < 4; i++) h.code[i] = ram32((target & 0x01FFFFFF) + 4 * uint32_t(i));
        return h;
    }
    // Nothing of a refused set is left behind.
    void expect_untouched() {
        EXPECT_TRUE(native::hooks.rows.empty());
        EXPECT_TRUE(native::hooks.row_map.empty());
        EXPECT_EQ(cpu::mod_on, 0);
        EXPECT_EQ(cpu::interp_call, ps2::interp::interp_call);
        EXPECT_EQ(cpu::interp_jump, ps2::interp::interp_jump);
        EXPECT_EQ(mem::mod_region, nullptr);
        EXPECT_EQ(native::mod_region.size, 0u);
        EXPECT_EQ(cpu::fn_get(GAME), game_native);
    }
    static ZL_MS_ABI void game_native() { cpu::gpr(V0)->d[0] = 42; }
    void SetUp() override {
        Mods::SetUp();
        game_function();
        put(GAME2, {jr(RA), NOP});
        cpu::text_range(GAME, GAME + 0x1000);
        cpu::fn_set(GAME, game_native);
    }
};

TEST_F(Install, RefusalsLeaveTheMachineAsItWas) {
    struct Case {
        const char* what;
        std::function<void(mods::Mod_Hook&)> edit;
        std::string error;
    } cases[] = {
        {"slot", [](mods::Mod_Hook& h) { h.slot = 1; },
         "mod a: a hook on 00001000 in slot 00000001: EE hooks name the boot program, slot 0"},
        {"program", [](mods::Mod_Hook& h) { h.program = 0x12345678; },
         "mod a: a hook on 00001000 in program 12345678; the boot program is 600df00d (EE hooks name only it)"},
        {"kseg0", [](mods::Mod_Hook& h) { h.target = 0x80001000; },
         "mod a: a hook on 80001000, which is not a function in RAM"},
        {"ram end", [](mods::Mod_Hook& h) { h.target = 0x01FFFFF0; },
         "mod a: a hook on 01fffff0, which is not a function in RAM"},
        {"unaligned", [](mods::Mod_Hook& h) { h.target = 0x1002; },
         "mod a: a hook on 00001002, which is not a function in RAM"},
        {"code", [](mods::Mod_Hook& h) { h.code[3] ^= 1; },
         "mod a: the code at 00001000 is not the code it was built for"},
        {"no mod", [](mods::Mod_Hook& h) { h.mod = 2; }, "mod: a hook on 00001000 is from no loaded mod"},
    };
    for (const Case& c : cases) {
        // Mod b's before hook on a good chain first, then the case's.
        mods::Mod_Hook h = hook(mods::Replace, 0, GAME);
        c.edit(h);
        mods::Mod_Hook g = hook(mods::Before, 1, GAME2);
        EXPECT_EQ(native::mods_load(make({g, h})), c.error) << c.what;
        expect_untouched();
    }
    // The chain's owner is its replacer, else its first before hook's mod.
    mods::Mod_Hook b = hook(mods::Before, 1, GAME), r = hook(mods::Replace, 0, GAME);
    b.code[0] = r.code[0] = 0;
    EXPECT_EQ(native::mods_load(make({b, r})), "mod a: the code at 00001000 is not the code it was built for");
    EXPECT_EQ(native::mods_load(make({b})), "mod b: the code at 00001000 is not the code it was built for");
    expect_untouched();
}

TEST_F(Install, InstallsOnceWithTrampolinesInTheTable) {
    Mod_Set s = make({hook(mods::Before, 0, GAME), hook(mods::After, 1, GAME), hook(mods::Before, 1, GAME2)});
    ASSERT_EQ(native::mods_load(std::move(s)), "");
    ASSERT_EQ(native::hooks.rows.size(), 2u);
    EXPECT_EQ(native::hooks.rows[0].chain.address, GAME);
    EXPECT_EQ(native::hooks.rows[0].game, game_native);
    EXPECT_EQ(cpu::fn_get(GAME), native::hooks.trampolines[0]);
    EXPECT_EQ(native::hooks.rows[1].game, nullptr);  // outside the text: the fallbacks find it
    EXPECT_EQ(native::hook_row(GAME2), 1);
    EXPECT_EQ(cpu::mod_on, 1);
    EXPECT_EQ(cpu::interp_call, native::mod_call_fallback);
    // Road one: the table's trampoline runs the hooks around the native entry.
    call_guest(GAME);
    EXPECT_EQ(reg(V0), 42u);
    EXPECT_EQ(native::mod_interp_calls, 2u);
    // The game changed the function: its native entry runs alone; with its
    // native code switched off, the interpreter does.
    mem::wr32(GAME + 8, ori(T3, ZERO, 'F'));
    set_reg(V0, 0);
    call_guest(GAME);
    EXPECT_EQ(reg(V0), 42u);
    EXPECT_EQ(native::mod_interp_calls, 2u);
    ps2::kernel::k.exec.text_off = true;
    call_guest(GAME);
    EXPECT_EQ(logged(), (std::vector<uint32_t>{'F'}));

    // Native code's jump to a hooked address reaches the row through the
    // jump fallback; to an unhooked one, the interpreter's jump.
    mem::wr32(LOG, 0);
    set_reg(RA, HOST_RA);
    native::mod_jump_fallback(GAME2);
    EXPECT_EQ(native::mod_interp_calls, 3u);  // mod b's before hook on GAME2 ran

    EXPECT_EQ(native::mods_load(make({})), "mod: mods loaded twice");
    std::vector<mods::Hook_Chain> again(1);
    again[0].address = GAME;
    EXPECT_EQ(native::mod_install(native::mods_kept, std::move(again), PROGRAM), "mod: hooks installed twice");
    EXPECT_EQ(native::hooks.rows.size(), 2u);
}

TEST_F(Install, HookCountsAndEmptySets) {
    // A set whose mods hook nothing goes into the region and changes nothing else.
    ASSERT_EQ(native::mods_load(make({})), "");
    EXPECT_NE(native::mod_region.size, 0u);
    EXPECT_EQ(cpu::mod_on, 0);
    EXPECT_EQ(cpu::interp_call, ps2::interp::interp_call);
    native::mod_ram_free();

    std::vector<mods::Hook_Chain> chains(1);
    chains[0].address = GAME;
    EXPECT_EQ(native::mod_install(set_of(1), std::move(chains), PROGRAM), "mod: no mod stack");
    const std::vector<mods::Mod_Image> images = {span_image(0x0E000000, 0x0E000010)};
    ASSERT_EQ(native::mod_ram_load(images, std::vector<std::string>{"a"}), "");
    auto many = [&](uint32_t n) {
        std::vector<mods::Hook_Chain> out;
        for (uint32_t i = 0; i < n; i++) {
            out.push_back(chain(0x100000 + 16 * i));
            out.back().before = {{0, 0x0E000000, 0}};
        }
        return out;
    };
    EXPECT_EQ(native::mod_install(set_of(1), many(513), PROGRAM), "mod: 513 functions hooked, at most 512");
    std::vector<mods::Hook_Chain> two = many(2);
    two[1] = two[0];
    EXPECT_EQ(native::mod_install(set_of(1), std::move(two), PROGRAM), "mod a: a second chain on 00100000");
    EXPECT_EQ(native::mod_install(set_of(1), many(512), PROGRAM), "");
    EXPECT_EQ(native::hooks.rows.size(), 512u);
    // 512 distinct trampolines.
    std::vector<cpu::Native_Fn> t(native::hooks.trampolines, native::hooks.trampolines + native::HOOK_SLOTS);
    std::sort(t.begin(), t.end());
    EXPECT_EQ(std::unique(t.begin(), t.end()), t.end());
}

}  // namespace

// ---------------------------------------------------------------------------
// The mods' native code.


namespace {

struct Blob : Region_Code {
    std::string path(const std::string& name) {
        const char* tmp = std::getenv("TMPDIR");
        return std::string(tmp ? tmp : "/tmp") + "/mods_blob_" + std::to_string(::getpid()) + "_" + name;
    }
    std::string load(const std::string& name, const std::vector<uint8_t>& bytes) {
        const std::string p = path(name);
        EXPECT_EQ(native_files::write_file(p, bytes), "");
        // The blob is read in the convention of the bound code: the runner's,
        // once its native.bin is loaded.
        cpu::native_sysv = true;
        const std::string r = native::load_mods(p);
        cpu::native_sysv = false;
        std::remove(p.c_str());
        return r;
    }
};

TEST_F(Blob, EveryFunctionMustBeTheModsCode) {
    using native_files::Span;
    const std::vector<uint32_t> code = {jr(RA), NOP};
    struct Case {
        const char* what;
        std::vector<uint8_t> file;
        std::string why;
    } cases[] = {
        {"a function entry", native_files::small_file({0x100000}), "not a mods blob"},
        {"a VU program", native_files::small_file({}, {Span{0, 0, {{0, {0, 0}}}}}), "a span that is not a mod function"},
        {"two ranges", native_files::small_file({}, {Span{4, 0x0E000020, {{0x0E000020, code}, {0x0E000028, {0}}}}}),
         "a span that is not a mod function"},
        {"inside a function", native_files::small_file({}, {Span{4, 0x0E000024, {{0x0E000024, {NOP}}}}}),
         "its function at 0e000024 is not the mods' code"},
        {"another entry", native_files::small_file({}, {Span{4, 0x0E000028, {{0x0E000020, code}}}}),
         "its function at 0e000020 is not the mods' code"},
        {"a changed word", native_files::small_file({}, {Span{4, 0x0E000020, {{0x0E000020, {jr(RA), 1}}}}}),
         "its function at 0e000020 is not the mods' code"},
        {"too short", native_files::small_file({}, {Span{4, 0x0E000020, {{0x0E000020, {jr(RA)}}}}}),
         "its function at 0e000020 is not the mods' code"},
        {"in RAM", native_files::small_file({}, {Span{4, 0x00100000, {{0x00100000, code}}}}),
         "its function at 00100000 is not the mods' code"},
        {"not a native code file", {1, 2, 3, 4}, ""},
    };
    for (const Case& c : cases) {
        const std::string r = load(c.what, c.file);
        const std::string prefix = "mods: " + path(c.what) + ": ";
        EXPECT_EQ(r.substr(0, prefix.size()), prefix) << c.what;
        if (!c.why.empty()) {
            EXPECT_EQ(r.substr(std::min(r.size(), prefix.size())), c.why) << c.what;
        }
        EXPECT_EQ(native::mod_native_lookup(0x0E000020), nullptr) << c.what;
    }
    EXPECT_EQ(native::load_mods(path("missing")), "mods: " + path("missing") + ": No such file or directory");

    testing::internal::CaptureStderr();
    EXPECT_EQ(load("empty", native_files::small_file({})), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "mods: 0 functions from " + path("empty") + "\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(load("good", native_files::small_file({}, {Span{4, 0x8E000020, {{0x8E000020, code}}}})), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "mods: 1 functions from " + path("good") + "\n");
    EXPECT_NE(native::mod_native_lookup(0x0E000020), nullptr);
    EXPECT_EQ(native::mod_native_lookup(0x0E000024), nullptr);
}

TEST_F(Mods, LoadModsNeedsTheRegion) {
    EXPECT_EQ(native::load_mods("/nonexistent/blob"),
              "mods: /nonexistent/blob: no mods in the region (load_mods comes after mods_load)");
}

}  // namespace
