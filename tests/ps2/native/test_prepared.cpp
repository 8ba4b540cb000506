// The native.bin that Zandolin2Prepare wrote for a disc of the cross-compiled
// code-shapes program, bound by load_native with the runtime's own import
// table: every function of the program runs natively and, from the same
// state, in the interpreter, and the whole Cpu record, RAM, the scratchpad
// and VU0's registers must match.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/core_native.h"
#include "ps2/cpu/cpu_calls.h"
#include "ps2/interp/interp.h"
#include "ps2/mem/mem.h"
#include "ps2/native/native.h"
#include "ps2/vu/vu.h"
#include "tests/ps2/guest_run.h"

namespace {

namespace cpu = ps2::cpu;
namespace mem = ps2::mem;

const std::string PREPARED = std::string(ZL_BUILD_DIR) + "/prepared/native_shapes/Recomp/native.bin";
const std::string PREPARED_LONGJMP = std::string(ZL_BUILD_DIR) + "/prepared/native_longjmp/Recomp/native.bin";
const std::string PREPARED_REWRITE = std::string(ZL_BUILD_DIR) + "/prepared/native_rewrite/Recomp/native.bin";
constexpr uint32_t RETURN_ADDRESS = 0x000DEAD0;  // ra at entry: no code there, never executed

struct Machine {
    cpu::Cpu state;
    std::vector<uint8_t> ram, spr, vf;
};

Machine machine_now() {
    return {cpu::state, std::vector<uint8_t>(mem::ram_base, mem::ram_base + mem::RAM_SIZE),
            std::vector<uint8_t>(mem::spr, mem::spr + mem::SPR_SIZE),
            std::vector<uint8_t>(ps2::vu::vu0_vf(0), ps2::vu::vu0_vf(0) + 512)};
}

void machine_set(const Machine& m) {
    cpu::state = m.state;
    std::memcpy(mem::ram_base, m.ram.data(), m.ram.size());
    std::memcpy(mem::spr, m.spr.data(), m.spr.size());
    for (uint32_t n = 1; n < 32; n++) ps2::vu::vu0_vf_set(n, m.vf.data() + 16 * n);
    std::memset(mem::code_pages, 0, sizeof mem::code_pages);
    ps2::interp::decode_cache_reset();
    ps2::native::spin_tick = 1000;
    cpu::spin_dirty = 0;
}

// The first differing bytes of two machines, or empty.
std::string differences(const Machine& x, const Machine& y) {
    std::string out;
    const uint8_t* a = reinterpret_cast<const uint8_t*>(&x.state);
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&y.state);
    for (size_t i = 0; i < sizeof(cpu::Cpu); i++)
        if (a[i] != b[i]) out += core::fmt(" cpu+%d:%02x/%02x", i, a[i], b[i]);
    auto first = [&](const char* what, const std::vector<uint8_t>& u, const std::vector<uint8_t>& v) {
        for (size_t i = 0; i < u.size(); i++)
            if (u[i] != v[i]) {
                out += core::fmt(" %s+%x:%02x/%02x", what, i, u[i], v[i]);
                return;
            }
    };
    first("ram", x.ram, y.ram);
    first("spr", x.spr, y.spr);
    first("vf", x.vf, y.vf);
    return out;
}

// Binds the tool's native.bin as the runner does, with the call fallbacks
// wired; the log it printed is kept in log.
bool bind_prepared(const std::string& path, std::string& log) {
    std::memset(mem::code_pages, 0, sizeof mem::code_pages);
    cpu::interp_call = ps2::interp::interp_call;
    cpu::interp_jump = ps2::interp::interp_jump;
    cpu::interp_top = nullptr;
    cpu::learned_top = nullptr;
    ::testing::internal::CaptureStderr();
    const bool loaded = ps2::native::load_native(path, 0);
    log = ::testing::internal::GetCapturedStderr();
    return loaded;
}

TEST(Prepared, EveryFunctionRunsNativelyAsTheInterpreterRunsIt) {
    const guest_run::Program prog = guest_run::load(guest_run::guest_path("native_shapes"));
    ASSERT_EQ(prog.error, "");
    std::string log;
    ASSERT_TRUE(bind_prepared(PREPARED, log)) << log;
    ASSERT_NE(log.find(core::fmt("functions from %s, standalone (%08x-", PREPARED, 0x00100000)), std::string::npos)
        << log;

    const auto functions = guest_run::functions(prog);
    const uint32_t stack_top = guest_run::symbol(prog, "_stack_top");
    std::memset(&cpu::state, 0, sizeof cpu::state);
    cpu::state.next_event = ~uint64_t(0);
    cpu::state.cycles = 1000;
    cpu::gpr(29)->d[0] = stack_top - 64;
    // Counts, sizes and pointers alike: small, word-aligned and in RAM.
    for (uint32_t a = 4; a < 8; a++) cpu::gpr(a)->d[0] = 8;
    const Machine start = machine_now();

    // The interpreter names each function it enters for the first time.
    ::testing::internal::CaptureStderr();
    int compared = 0;
    std::string skipped;
    for (const auto& [name, address] : functions) {
        if (name == "_start") continue;  // ends in the harness's end signal, a break
        // The tool translates what discovery reaches from the entry and the
        // code's own references; a helper the program never calls is not.
        if (cpu::fn_get(address) == nullptr) {
            skipped += name + " ";
            continue;
        }
        machine_set(start);
        cpu::gpr(31)->d[0] = RETURN_ADDRESS;
        cpu::fn_table_enable(true);
        cpu::call(address);
        const Machine native = machine_now();

        machine_set(start);
        cpu::gpr(31)->d[0] = RETURN_ADDRESS;
        cpu::fn_table_enable(false);
        cpu::call(address);
        cpu::fn_table_enable(true);
        const Machine interp = machine_now();

        EXPECT_EQ(differences(native, interp), "") << name;
        EXPECT_GT(interp.state.cycles, start.state.cycles) << name << " ran no instruction";
        compared++;
    }
    const std::string run_log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(run_log.find("fatal"), std::string::npos) << run_log;
    EXPECT_GE(compared, 14) << "left to the interpreter: " << skipped;
    for (const char* name : {"main", "t_arith", "t_wide", "t_switch", "t_calls", "t_recursion", "t_memory", "t_loop",
                             "pick", "middle", "fib", "memcpy"})
        EXPECT_EQ(skipped.find(std::string(name) + " "), std::string::npos) << name << " has no native code";
    cpu::text_range(0, 0);
}

// The tool's native.bin of the program that __builtin_longjmps out of 40
// nested calls (through a function pointer, and through direct calls only),
// twice, each caller carrying on after: main runs natively as the machine
// set-up wires the call entries, and must leave the machine as the
// interpreter does.
TEST(Prepared, ALongjmpPastNativeFramesEndsAsInterpreted) {
    const guest_run::Program prog = guest_run::load(guest_run::guest_path("native_longjmp"));
    ASSERT_EQ(prog.error, "");
    std::string log;
    ASSERT_TRUE(bind_prepared(PREPARED_LONGJMP, log)) << log;
    auto* const settle_before = cpu::call_settle;
    cpu::call_settle = ps2::interp::call_settle;
    const uint32_t main = guest_run::symbol(prog, "main");
    ASSERT_NE(cpu::fn_get(main), nullptr);
    ASSERT_NE(cpu::fn_get(guest_run::symbol(prog, "dive")), nullptr);

    std::memset(&cpu::state, 0, sizeof cpu::state);
    cpu::state.next_event = ~uint64_t(0);
    cpu::gpr(29)->d[0] = guest_run::symbol(prog, "_stack_top") - 64;
    cpu::gpr(31)->d[0] = RETURN_ADDRESS;
    const Machine start = machine_now();

    ::testing::internal::CaptureStderr();
    cpu::fn_table_enable(false);
    cpu::call(main);
    cpu::fn_table_enable(true);
    const Machine interp = machine_now();
    machine_set(start);
    cpu::call(main);
    const Machine native = machine_now();
    const std::string run_log = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(interp.state.r.slot[cpu::gpr_slot[2]].w[0], 96017u);  // main's result, from the C source
    EXPECT_EQ(differences(native, interp), "");
    EXPECT_EQ(cpu::interp_top, nullptr);
    EXPECT_EQ(run_log.find("unmapped"), std::string::npos) << run_log;
    cpu::call_settle = settle_before;
    cpu::text_range(0, 0);
}

// LW_NATIVE=interp binds the file as a native run does and leaves every
// function to the interpreter; unset, the same file runs natively.
TEST(Prepared, NativeInterpLeavesEveryFunctionToTheInterpreter) {
    const guest_run::Program prog = guest_run::load(guest_run::guest_path("native_rewrite"));
    ASSERT_EQ(prog.error, "");
    const uint32_t main = guest_run::symbol(prog, "main");
    for (const bool interp : {true, false}) {
        if (interp) setenv("LW_NATIVE", "interp", 1);
        std::string log;
        const bool loaded = bind_prepared(PREPARED_REWRITE, log);
        unsetenv("LW_NATIVE");
        ASSERT_TRUE(loaded) << log;
        EXPECT_EQ(cpu::fn_get(main) == nullptr, interp) << log;
        EXPECT_EQ(log.find("native: NATIVE=interp: ") != std::string::npos, interp) << log;
        EXPECT_EQ(mem::text_settle == nullptr, interp) << "the watch follows native functions only";
        ps2::native::text_watch_reset();
        cpu::text_range(0, 0);
    }
}

// The code watch: the program's victim is rewritten, at its entry word or a
// word inside it, with another value or the same one, by native code, by
// the interpreter or through a device's slice (then flushed). Its callers,
// direct and through a pointer, must then get the interpreter's result
// natively, and once the word is back victim is native again.
enum class Store_Path { Native, Interpreted, Slice };

struct Rewrite {
    const char* name;
    uint32_t index;  // the word of victim
    bool same;       // the store writes the word it finds
    Store_Path path;
};

class Text_Watch : public ::testing::Test {
protected:
    void SetUp() override {
        prog = guest_run::load(guest_run::guest_path("native_rewrite"));
        ASSERT_EQ(prog.error, "");
        std::string log;
        ASSERT_TRUE(bind_prepared(PREPARED_REWRITE, log)) << log;
        ASSERT_NE(mem::text_settle, nullptr) << "native.bin names no function's text";
        victim = guest_run::symbol(prog, "victim");
        for (const char* name : {"victim", "caller", "through_pointer", "poke"})
            ASSERT_NE(cpu::fn_get(guest_run::symbol(prog, name)), nullptr) << name << " has no native code";
        victim_code = cpu::fn_get(victim);
        // Every function's entry has the frame the redirection expects.
        const ps2::native::Text_Watch_Stats stats = ps2::native::text_watch_stats();
        EXPECT_GE(stats.functions, 4u);
        EXPECT_EQ(stats.redirectable, stats.functions);
        std::memset(&cpu::state, 0, sizeof cpu::state);
        cpu::state.next_event = ~uint64_t(0);
        cpu::gpr(29)->d[0] = guest_run::symbol(prog, "_stack_top") - 64;
        start = machine_now();
        mem::text_settle(true);
    }
    void TearDown() override {
        cpu::fn_table_enable(true);
        ps2::native::text_watch_reset();
        cpu::text_range(0, 0);
    }
    // The machine of the start, and the watch settled on its RAM.
    void restart() {
        cpu::state = start.state;
        std::memcpy(mem::ram_base, start.ram.data(), start.ram.size());
        ps2::interp::decode_cache_reset();
        mem::text_settle(true);
    }
    uint32_t run(const char* name, uint32_t a0, uint32_t a1 = 0) {
        cpu::gpr(4)->d[0] = a0;
        cpu::gpr(5)->d[0] = a1;
        cpu::gpr(31)->d[0] = RETURN_ADDRESS;
        cpu::call(guest_run::symbol(prog, name));
        return cpu::gpr(2)->w[0];
    }
    void store(Store_Path path, uint32_t address, uint32_t value) {
        switch (path) {
        case Store_Path::Native: run("poke", address, value); break;
        case Store_Path::Interpreted:
            cpu::fn_table_enable(false);
            run("poke", address, value);
            cpu::fn_table_enable(true);
            break;
        case Store_Path::Slice:
            std::memcpy(mem::ram_slice(address, 4).data(), &value, 4);
            // Written through a slice: interpreted until the flush compares.
            EXPECT_TRUE(ps2::native::text_dropped(victim));
            mem::text_settle(false);
            break;
        }
    }
    // caller(5) and through_pointer(6), natively and then interpreted.
    std::pair<uint32_t, uint32_t> results(bool native) {
        cpu::fn_table_enable(native);
        const uint32_t x = run("caller", 5), y = run("through_pointer", 6);
        cpu::fn_table_enable(true);
        return {x, y};
    }

    guest_run::Program prog;
    uint32_t victim = 0;
    cpu::Native_Fn victim_code = nullptr;
    Machine start;
};

TEST_F(Text_Watch, ARewrittenFunctionGivesTheInterpretersResultUntilItsTextIsBack) {
    // addiu $2, $4, 7 and addiu $2, $2, 100, and what replaces them.
    const uint32_t words[2] = {0x24820007, 0x24420064};
    const uint32_t changed[2] = {0x24820009, 0x244200C8};
    const Rewrite cases[] = {
        {"entry, native store", 0, false, Store_Path::Native},
        {"inside, native store", 1, false, Store_Path::Native},
        {"entry, same value", 0, true, Store_Path::Native},
        {"inside, same value", 1, true, Store_Path::Native},
        {"entry, interpreted store", 0, false, Store_Path::Interpreted},
        {"inside, interpreted store", 1, false, Store_Path::Interpreted},
        {"inside, same value interpreted", 1, true, Store_Path::Interpreted},
        {"entry, slice", 0, false, Store_Path::Slice},
        {"inside, slice", 1, false, Store_Path::Slice},
        {"inside, same value through a slice", 1, true, Store_Path::Slice},
    };
    ::testing::internal::CaptureStderr();
    for (const Rewrite& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        const uint32_t at = victim + 4 * c.index;
        ASSERT_EQ(guest_run::guest_bytes(at)[0], uint8_t(words[c.index]));
        ASSERT_NE(mem::code_pages[at >> 12] & mem::CODE_PAGE_TEXT, 0);
        store(c.path, at, c.same ? words[c.index] : changed[c.index]);
        EXPECT_EQ(ps2::native::text_dropped(victim), !c.same);
        EXPECT_EQ(cpu::fn_get(victim) == nullptr, !c.same);
        const auto interp = results(false), native = results(true);
        EXPECT_EQ(native, interp);
        // victim(x) is x + 107; the rewrites make it x + 109 and x + 207.
        const uint32_t add = c.same ? 107 : c.index == 0 ? 109 : 207;
        EXPECT_EQ(interp, std::make_pair((5 + add) * 2 + 1, (6 + add) * 3 + 1));

        store(c.path, at, words[c.index]);
        EXPECT_FALSE(ps2::native::text_dropped(victim));
        EXPECT_EQ(cpu::fn_get(victim), victim_code);
        EXPECT_EQ(results(true), std::make_pair(225u, 340u));
    }
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(core::fmt("native: %08x: its text changed; interpreted until it is restored", victim)),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("fatal"), std::string::npos) << log;
}

// A store beside the functions' words on their page (the program's data
// follows its text there) is plain RAM: nothing is compared or dropped.
TEST_F(Text_Watch, AStoreBesideTheTextOnItsPageIsPlainRam) {
    const uint32_t beside = guest_run::symbol(prog, "target");
    ASSERT_EQ(beside >> 12, victim >> 12) << "the data no longer shares the text's page";
    for (const Store_Path path : {Store_Path::Native, Store_Path::Interpreted}) {
        restart();
        store(path, beside, 0x12345678);
        uint32_t now;
        std::memcpy(&now, guest_run::guest_bytes(beside), 4);
        EXPECT_EQ(now, 0x12345678u);
        EXPECT_EQ(ps2::native::text_watch_stats().drops, 0u);
        EXPECT_EQ(cpu::fn_get(victim), victim_code);
    }
    // Natively the import stores it itself; the interpreter's store reaches
    // the watch, which finds no word of a function there.
    EXPECT_EQ(ps2::native::text_watch_stats().stores, 0u);
}

}  // namespace
