// Guest programs that use the kernel's calls, run in the interpreter on
// thread 1's coroutine for a number of vertical blanks; what they print
// through the kernel's debug print must equal the expected transcripts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/core_co.h"
#include "core/core_snap.h"
#include "ps2/cpu/cpu_calls.h"
#include "ps2/interp/interp.h"
#include "ps2/iop/cards/cards.h"
#include "ps2/iop/cdvd/cdvd.h"
#include "ps2/iop/iop.h"
#include "ps2/iop/sif/sif.h"
#include "ps2/iop/spu2/spu2.h"
#include "ps2/kernel/kernel.h"
#include "ps2/mem/mem.h"
#include "ps2/mem/mem_hw.h"
#include "ps2/native/native.h"
#include "ps2/vu/vu.h"
#include "tests/ps2/guest_run.h"
#include "tests/ps2/kernel/kernel_guest.h"

namespace core {
// The interpreted-instruction count that the compatibility report keeps.
extern int64_t interp_insns;
}  // namespace core

namespace {

namespace kn = ps2::kernel;
namespace cpu = ps2::cpu;
namespace mem = ps2::mem;

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace

namespace {

std::string expected(const char* name) {
    return slurp(std::string(ZL_SOURCE_DIR) + "/tests/ps2/kernel/expected/" + name + ".txt");
}

struct Case {
    const char* name;
    int vblanks;
    bool returns;
};

class Transcript : public testing::TestWithParam<Case> {};

TEST_P(Transcript, EqualsExpected) {
    const Case& c = GetParam();
    // The demo reads a file of its own disc.
    const bool demo = std::string(c.name) == "demo";
    const std::string had_cards = ps2::iop::cards::card_folder;
    if (demo) {
        ASSERT_TRUE(ps2::iop::cdvd::disc_volume_open(std::string(ZL_BUILD_DIR) + "/discs/native_demo.iso"));
        // The demo saves to both cards: blank ones, in a folder of its own.
        const std::string cards = testing::TempDir() + "kernel_demo_cards_" + std::to_string(getpid());
        std::filesystem::remove_all(cards);
        ps2::iop::cards::card_folder = cards;
        ps2::iop::cards::mcserv_init();
        ps2::iop::cards::mcraw_init(core::emu_allocator());
    }
    std::string got = run_guest(c.name, c.vblanks);
    if (demo) {
        ps2::iop::cdvd::disc_image_close();
        std::filesystem::remove_all(ps2::iop::cards::card_folder);
        ps2::iop::cards::card_folder = had_cards;
    }
    EXPECT_EQ(guest_returned(), c.returns);
    EXPECT_EQ(got, expected(c.name)) << "transcript of " << c.name << ":\n" << got;
}

INSTANTIATE_TEST_SUITE_P(Kernel, Transcript,
                         testing::Values(Case{"k_threads", 5, true}, Case{"k_sema", 5, true},
                                         Case{"k_events", 20, true}, Case{"k_exec", 3, false},
                                         Case{"demo", 125, false}),
                         [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// Busy waits on a RAM word and on the vertical-blank counter end in the same
// guest-visible state with the probe on and off; with it on the loops are
// skipped instead of run lap by lap.
TEST(KernelGuest, SpinDetectionSkipsIdleLoopsWithoutChangingTheResult) {
    struct Result {
        std::string transcript;
        int64_t insns;
        uint64_t cycles;
    };
    auto run = [](const char* spin) {
        ::setenv("LW_SPIN", spin, 1);
        core::interp_insns = 0;
        Result r;
        r.transcript = run_guest("k_spin", 10);
        r.insns = core::interp_insns;
        r.cycles = cpu::state.cycles;
        return r;
    };
    Result off = run("0");
    Result on = run("1");
    ::unsetenv("LW_SPIN");
    EXPECT_TRUE(guest_returned());
    EXPECT_EQ(on.transcript, "[_print] flag set at frame 3\n[_print] waited to frame 5\n");
    EXPECT_EQ(on.transcript, off.transcript);
    EXPECT_GT(ps2::native::spin_skipped, 0);
    EXPECT_LT(on.insns * 20, off.insns) << "on " << on.insns << " off " << off.insns;
    // Both runs stop in the same frame; the skipped laps end just before each event.
    EXPECT_EQ(on.cycles / kn::FRAME_CYCLES, off.cycles / kn::FRAME_CYCLES);
}

TEST(KernelGuest, LoadExecReadsTheProgramFromTheDisc) {
    ASSERT_TRUE(ps2::iop::cdvd::disc_volume_open(std::string(ZL_BUILD_DIR) + "/discs/kernel_exec.iso"));
    std::string got = run_guest("k_loadexec", 3);
    EXPECT_EQ(got,
              "[_print] first program loads the second\n"
              "kernel: LoadExecPS2 cdrom0:\\SECOND.ELF;1, entry 00100000\n"
              "ee: exec 00100000: text 00000000-00000000 differs from the recompiled program; interpreting\n"
              "[_print] second program from the disc: argc 3: cdrom0:\\SECOND.ELF;1 one two\n");
    EXPECT_FALSE(guest_returned());
}

TEST(KernelGuest, LoadExecOfAnotherDeviceStops) {
    EXPECT_EXIT(
        {
            core::snap_init(core::SNAP_HEAP_SIZE);
            guest_run::Program p = guest_run::load(guest_run::guest_path("k_loadexec"));
            (void)p;
            kn::kernel_clear();
            kn::kernel_init();
            uint32_t name = 0x00300000;
            std::memcpy(mem::ram_base + name, "host0:game.elf", 15);
            kn::load_exec(name, 0, 0);
        },
        testing::ExitedWithCode(1), "LoadExecPS2: no ELF host0:game.elf \\(the console would boot its browser\\)");
}

TEST(KernelGuest, MoreThreadsThanStacksStops) {
    EXPECT_DEATH(run_guest("k_stacks", 5, false), "coroutine stacks exhausted");
}

}  // namespace
