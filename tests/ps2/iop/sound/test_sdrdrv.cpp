// The sound driver: every command on the SPU2, answers written over the
// request, short buffers, user-command handlers and their slots, the driver
// thread that runs them once one exists (reached by the EE's calls to
// 0x80000701), and the rollback of handlers a failed load left behind.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/core.h"
#include "ps2/iop/loader/loader.h"
#include "ps2/iop/sound/sound.h"
#include "ps2/iop/spu2/spu2.h"
#include "tests/ps2/iop/sif/sif_fixture.h"
#include "tests/ps2/iop/spu2/spu_fixture.h"

namespace {

using namespace ps2::iop;
using namespace ps2::iop::sound;
namespace spu2 = ps2::iop::spu2;
namespace pcpu = psx::cpu;

std::vector<uint8_t> words(std::initializer_list<uint32_t> w, size_t size = 64) {
    std::vector<uint8_t> b(std::max(size, 4 * w.size()), 0xCC);
    size_t i = 0;
    for (uint32_t v : w) std::memcpy(b.data() + 4 * i++, &v, 4);
    return b;
}
uint32_t w_at(const std::vector<uint8_t>& b, size_t n) {
    uint32_t v;
    std::memcpy(&v, b.data() + 4 * n, 4);
    return v;
}

void fresh() {
    spu_test::fresh_spu();
    sif_test::fresh_sif();
    loader::run_irx = true;
}

uint32_t set_handler(uint32_t command, uint32_t handler) {
    pcpu::state.r[4] = int32_t(command);
    pcpu::state.r[5] = int32_t(handler);
    const uint64_t r = sdrdrv_fn(5);
    EXPECT_TRUE(r & TH_SERVED);
    return uint32_t(r);
}

// Voice 3 of core 1 under the driver's register ids.
constexpr uint32_t V = 3 << 1 | 1;

}  // namespace

TEST(Sdrdrv, EveryCommand) {
    fresh();
    for (uint32_t i = 0; i < 64; ++i) psx::cpu::ram[0x8000 + i] = uint8_t(i + 1);
    struct Case {
        const char* what;
        uint32_t command;
        std::vector<uint8_t> buf;
        int32_t result;
    } cases[] = {
        {"init", 0x8000, words({0}), 0},
        {"voice pitch", 0x8010, words({0, 0x0200 | V, 0x1234}), 0},
        {"core master volume", 0x8010, words({0, 0x0F01 | 0, 0}), 0},
        {"key on", 0x8030, words({0, 0x1500 | 1, 1u << 3}), 0},
        {"start address", 0x8050, words({0, 0x2000 | V, 0x12345}), 0},
        {"get the start address", 0x8060, words({0, 0x2000 | V}), 0x12340},
        {"get another code", 0x8060, words({0, 0x2300 | V}), 0},
        {"core attribute", 0x8070, words({0, 0x0006 | 1, 1}), 0},
        {"voice transfer", 0x80D0, words({0, 0, 0, 0x8000, 0x1000, 64}), 64},
        {"voice transfer status", 0x80F0, words({0}), 1},
        {"effect set, refused mode", 0x8131, words({0, 99, 0, 0, 0}), -1},
        {"effect set", 0x8131, words({0, 7, 0x10002000, 30, 60}), 0},
        {"nothing", 0xE620, words({0}), 0},
        {"nothing either", 0xE630, words({0}), 0},
    };
    for (Case& c : cases) {
        EXPECT_TRUE(sdr_command(c.command, c.buf, uint32_t(c.buf.size()), 0)) << c.what;
        EXPECT_EQ(int32_t(w_at(c.buf, 0)), c.result) << c.what;
        EXPECT_EQ(w_at(c.buf, 1), 0u) << c.what << ": the answer is zeroed";
    }
    EXPECT_EQ(spu2::spu.voices[1][3].pitch, 0x1234);
    EXPECT_EQ(spu2::spu.voices[1][3].ssa, 0x12340);
    EXPECT_NE(spu2::spu.voices[1][3].phase, spu2::Spu_Phase::Stopped) << "keyed on";
    EXPECT_EQ(spu2::spu.mute & 2, 2);
    EXPECT_EQ(spu2::spu.ram[0x1000 + 63], 64);
    // The effect read answers the five attribute words, the core first.
    std::vector<uint8_t> get = words({0});
    EXPECT_TRUE(sdr_command(0x8141, get, 64, 0));
    EXPECT_EQ(w_at(get, 0), 1u);
    EXPECT_EQ(w_at(get, 1), 7u);
    EXPECT_EQ(w_at(get, 3), 30u);
    EXPECT_EQ(w_at(get, 4), 60u);
    EXPECT_EQ(w_at(get, 2), sd_effect_get(1).depth);
    // A block transfer reports its position but does not play.
    std::vector<uint8_t> block = words({0, 0, 1, 0x8000, 0x800, 0});
    EXPECT_TRUE(sdr_command(0x80E0, block, 64, 0));
    EXPECT_FALSE(spu2::spu.blocks[0].play);
    std::vector<uint8_t> st = words({0, 0});
    EXPECT_TRUE(sdr_command(0x8100, st, 64, 0));
    EXPECT_EQ(w_at(st, 0), spu2::spu_block_status(0));
    // An undecoded core attribute is reported as libsd's function 11 reports it.
    std::vector<uint8_t> bad = words({0, 0x0040, 1});
    EXPECT_TRUE(sdr_command(0x8070, bad, 64, 0));
    bool reported = false;
    for (const core::Compat_Note& n : core::compat_notes()) reported |= n.key.kind == 14 && n.key.a == 0x40 && n.key.b == 11;
    EXPECT_TRUE(reported);
}

TEST(Sdrdrv, ShortBuffersAndUnknownCommands) {
    fresh();
    // Four bytes: the result fits, the attribute words do not.
    std::vector<uint8_t> four(4, 0xCC);
    EXPECT_TRUE(sdr_command(0x8140, four, 4, 0));
    EXPECT_EQ(w_at(four, 0), 0u);
    std::vector<uint8_t> none;
    EXPECT_TRUE(sdr_command(0x8050, none, 0, 0));
    std::vector<uint8_t> b = words({0});
    EXPECT_FALSE(sdr_command(0x9000, b, 64, 0)) << "no handler";
    EXPECT_FALSE(sdr_command(0x7770, b, 64, 0));
    // A registered user handler the host cannot run: reported, logged once.
    set_handler(0x9010, 0x12000);
    testing::internal::CaptureStderr();
    std::vector<uint8_t> u = words({0x04030201, 0x08070605});
    EXPECT_TRUE(sdr_command(0x9013, u, 64, 0x30000));
    std::vector<uint8_t> u2 = words({0});
    EXPECT_TRUE(sdr_command(0x9013, u2, 64, 0x30000));
    EXPECT_EQ(iop_test::captured_log(), "iop: sdrdrv command 9013 handler 00012000 not run, buf 0102030405060708\n");
}

TEST(Sdrdrv, HandlerSlots) {
    fresh();
    struct Case {
        uint32_t command;
        int32_t v0;
    } cases[] = {{0x9000, 0}, {0x9000, 0x11000}, {0x90F0, 0}, {0x90F8, -1}, {0x8FFF, -1}, {0x9100, -1}};
    for (const Case& c : cases) EXPECT_EQ(int32_t(set_handler(c.command, 0x11000)), c.v0) << std::hex << c.command;
    EXPECT_EQ(iop_sdr.user[15], 0x11000);
    EXPECT_EQ(sdr_user_handler(0x90F8), 0x11000u) << "0x90F8 looks up slot 15";
    loader::run_irx = false;
    EXPECT_EQ(sdr_user_handler(0x90F0), 0u) << "only with the game's modules";
    loader::run_irx = true;
    EXPECT_EQ(sdrdrv_fn(6), 0u);
    // A failed load's handler goes back to what the slot had.
    iop_sdr.user[2] = 0x60000;
    Iop_Sdr saved = iop_sdr;
    saved.user[2] = 0x11100;
    iop_sdr.user[3] = 0x61000;
    const Sys_Block dropped{0x60000, 0x800, 0};
    sdr_undo(saved, {&dropped, 1});
    EXPECT_EQ(iop_sdr.user[2], 0x11100);
    EXPECT_EQ(iop_sdr.user[3], 0x61000);
}

TEST(Sdrdrv, TheDriverThreadRunsUserHandlers) {
    using namespace sif_test;
    fresh();
    set_ee_buf();
    // Without a handler the host serves the driver's calls.
    const uint32_t desc = bind(0x30000, 0x80000701u);
    call(desc, 0x80F0, request({0}), EE_DATA + 0x100, 4);
    EXPECT_EQ(ee32(EE_DATA + 0x100), 1u);
    EXPECT_EQ(iop_sdr.thread, 0);
    // A handler (v0 = a0 + the buffer's first word) makes the thread.
    const uint32_t code[] = {
        0x8CA80000,  // lw t0, 0(a1)
        0x03E00008,  // jr ra
        0x00881021,  // addu v0, a0, t0
    };
    iop_test::code_reset();
    set_handler(0x9000, iop_test::place_code(code));
    call(desc, 0x9000, request({0x5}), EE_DATA + 0x200, 8);
    ASSERT_NE(iop_sdr.thread, 0);
    EXPECT_EQ(ee32(EE_DATA + 0x200), 0x9005u) << "the handler's v0 answered";
    EXPECT_EQ(ee32(EE_DATA + 0x204), 0u);
    EXPECT_EQ(th_find(iop_sdr.thread)->status, Th_Status::Sleep) << "back in its loop";
    EXPECT_EQ(th_find(iop_sdr.thread)->prio, 24);
    // Built-in commands go through the thread too.
    call(desc, 0x80F0, request({0}), EE_DATA + 0x300, 4);
    EXPECT_EQ(ee32(EE_DATA + 0x300), 1u);
    EXPECT_EQ(sif::iop_rpc.calls, 2);
    // An unknown command through the thread is reported as the server's.
    call(desc, 0x7770, request({0}), EE_DATA + 0x300, 4);
    bool reported = false;
    for (const core::Compat_Note& n : core::compat_notes())
        reported |= n.key.kind == 5 && n.key.a == 0x80000701u && n.key.b == 0x7770;
    EXPECT_TRUE(reported);
}

TEST(Sdrdrv, NoRoomForTheThreadIsToldOnce) {
    using namespace sif_test;
    fresh();
    set_ee_buf();
    set_handler(0x9000, 0x11000);
    while (sys_alloc(uint32_t(Sys_Alloc::Low), 0x10000, 0)) {
    }
    while (sys_alloc(uint32_t(Sys_Alloc::Low), 0x100, 0)) {
    }
    const uint32_t desc = bind(0x30000, 0x80000701u);
    testing::internal::CaptureStderr();
    call(desc, 0x9000, request({0}), EE_DATA + 0x100, 4);
    call(desc, 0x9000, request({0}), EE_DATA + 0x100, 4);
    const std::string log = iop_test::captured_log();
    EXPECT_EQ(log.find("iop: no memory or no rpc room for the sdrdrv thread, its user handlers not run\n"), 0u) << log;
    EXPECT_EQ(log.rfind("no memory or no rpc room"), log.find("no memory or no rpc room"));
    EXPECT_TRUE(iop_sdr.failed);
    EXPECT_EQ(ee32(EE_DATA + 0x100), 0u) << "answered 0 by the host";
}
