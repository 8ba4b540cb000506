// The mod region on a region that only the tests set up (nothing in this
// system installs R3000 mods): its reads and writes through the memory map,
// mod functions, the call of a replaced function through the fixed entry,
// and every stop the region makes.
#include <gtest/gtest.h>

#include <functional>

#include "psx/cpu/cpu_internal.h"
#include "tests/psx/cpu/r3000_fixture.h"

namespace {

using namespace r3000_test;
namespace cpu = psx::cpu;

constexpr uint32_t V0 = 2, A0 = 4, RA = 31;
constexpr uint32_t GAME = 0x1000;  // the game function a mod replaces: v0 = a0 + 1
constexpr uint32_t REGION = cpu::MOD_BASE;

// A region of 64 bytes: words 0-1 data, 2-3 code of mod "m1", words 4-5 code
// that no mod lists, the rest data; a mod function on word 2; one hook for
// the game function, checked by the word at 0x2000.
void region() {
    reset();
    cpu::mod_region_setup(64);
    cpu::mod_region.code[2] = cpu::mod_region.code[3] = cpu::mod_region.code[4] = cpu::mod_region.code[5] = 1;
    cpu::mod_region.mods.push_back({REGION + 8, REGION + 16, "m1"});
    put_words(GAME, {i_type(9, A0, V0, 1), JR_RA, NOP});
    put_words(0x2000, {0xC0DE});
    cpu::mod_region.hooks.push_back({0x2000, 0xC0DE, GAME, {i_type(9, A0, V0, 1), JR_RA, NOP, 0}, nullptr});
}

uint32_t past_region(uint32_t p, uint32_t size) { return size == 1 ? p - REGION : 0xEEEEEEEE; }

int mod_runs;
__attribute__((ms_abi)) void mod_fn(void*) { mod_runs++, cpu::state.r[V0] = 77; }
// A replacement that calls the function it replaces, then doubles v0.
__attribute__((ms_abi)) void replacement(void*) {
    cpu::state.r[RA] = int32_t(HOST_RA);
    cpu::call(cpu::MOD_CALL_ORIGINAL);
    cpu::state.r[V0] *= 2;
}
__attribute__((ms_abi)) void calls_original_twice(void*) {
    cpu::state.r[RA] = int32_t(HOST_RA);
    cpu::call(cpu::MOD_CALL_ORIGINAL);
}

class Mod : public ::testing::Test {
protected:
    void TearDown() override { cpu::mod_region_setup(0); }
};

TEST_F(Mod, TheRegionIsMemoryWithModFunctionsAndCallsOfTheReplacedFunction) {
    region();
    cpu::sw(REGION, 0x11223344);
    cpu::sh(REGION + 24, 0xBEEF);
    EXPECT_EQ(cpu::lw(REGION), 0x11223344u);
    EXPECT_EQ(cpu::lhu(REGION + 2), 0x1122u);
    EXPECT_EQ(cpu::lw(0x80000000 | REGION), 0x11223344u) << "the kernel segment's view";
    EXPECT_EQ(cpu::lbu(REGION + 24), 0xEFu);
    // A word at the region's last two bytes: the two past its end are read
    // through the bus.
    cpu::sh(REGION + 62, 0xA55A);
    cpu::hooks.bus_read = past_region;
    EXPECT_EQ(cpu::lw(REGION + 62), 0x4140A55Au);
    cpu::hooks.bus_read = nullptr;

    cpu::mod_region.fns[2] = mod_fn;
    mod_runs = 0;
    EXPECT_EQ(call(REGION + 8), 77u);
    EXPECT_EQ(call(0x80000000 | (REGION + 8)), 77u);
    EXPECT_EQ(mod_runs, 2);
    EXPECT_EQ(cpu::mod_fn(REGION + 9), nullptr);
    EXPECT_EQ(cpu::mod_fn(REGION + 12), nullptr);

    cpu::state.r[A0] = 20;
    cpu::mod_hook_run(0, replacement);
    EXPECT_EQ(cpu::state.r[V0], 42) << "(20 + 1) * 2, the game function interpreted";
    EXPECT_EQ(cpu::mod_depth, 0);
    EXPECT_EQ(cpu::mod_frame, nullptr);
}

TEST(ModDeath, StoresIntoModCodeAndCallsOutsideAReplacementStop) {
    const struct {
        const char* name;
        std::function<void()> code;
        const char* message;
    } cases[] = {
        // The mod is looked up by the store's own address, which lies before
        // the code's.
        {"a halfword whose last byte is code", [] { cpu::sh(REGION + 7, 1); },
         "fatal: mod: store into mod code at 1f400007"},
        {"a word into code of the mod", [] { cpu::sw(0xA0000000 | (REGION + 12), 1); },
         "fatal: mod m1: store into its code at 1f40000c \\(mods cannot change their code\\)"},
        {"a byte into code of no mod", [] { cpu::sb(REGION + 17, 1); }, "fatal: mod: store into mod code at 1f400011"},
        {"a word whose last bytes are code", [] { cpu::sw(REGION + 6, 0); },
         "fatal: mod: store into mod code at 1f400006"},
        {"no mod frame", [] { call(cpu::MOD_CALL_ORIGINAL); },
         "fatal: mod: a call to mod_call_original \\(1f3ffff0\\) outside a replacement \\(ra 001ffff0\\)"},
        {"inside a call of the replaced function",
         [] {
             cpu::mod_region.hooks[0].proc = calls_original_twice;
             cpu::mod_hook_run(0, calls_original_twice);
         },
         "fatal: mod: a call to mod_call_original \\(1f3ffff0\\) outside a replacement \\(ra 001ffff0\\)"},
        {"a frame of another depth",
         [] {
             cpu::mod_hook_run(0, [](void*) __attribute__((ms_abi)) {
                 cpu::mod_depth += 1;
                 cpu::call(cpu::MOD_CALL_ORIGINAL);
             });
         },
         "fatal: mod: a call to mod_call_original \\(1f3ffff0\\) outside a replacement"},
        {"another overlay at the check address",
         [] {
             put_words(0x2000, {0xBAD});
             cpu::mod_hook_run(0, replacement);
         },
         "fatal: mod: mod_call_original for 00001000, in overlay 0000c0de at 00002000: that code is no longer in "
         "RAM \\(overlay 00000bad there\\)"},
        {"other code at the replaced function",
         [] {
             cpu::mod_region.hooks[0].check_address = 0;
             put_words(GAME + 8, {JR_RA});
             cpu::mod_hook_run(0, replacement);
         },
         "fatal: mod: mod_call_original for 00001000: that code is no longer in RAM"},
        {"a task switch in a hook",
         [] {
             cpu::mod_depth = 1;
             cpu::state.r[29] = 0x8000;
             cpu::state.r[RA] = 0x1234;
             cpu::task_switch(0x9000, 0x1000);
         },
         "fatal: game task switch to 0x001234 inside a mod hook: hooks run in frozen time and cannot switch tasks "
         "\\(sp 0x008000\\)"},
    };
    for (const auto& c : cases)
        EXPECT_EXIT(
            {
                region();
                c.code();
            },
            testing::ExitedWithCode(1), c.message)
            << c.name;
}

}  // namespace
