// A module that registers RPC servers and queues, command handlers, a DMA
// callback and a sound-driver handler during its start, removes a queue
// that was there before, and then fails: the RPC, sifcmd and sound-driver
// records and the user command table are as they were before the request.
#include <gtest/gtest.h>
#include <xxhash.h>

#include <cstring>
#include <vector>

#include "ps2/iop/loader/loader.h"
#include "ps2/iop/sif/sif.h"
#include "ps2/iop/sound/sound.h"
#include "tests/ps2/iop/iop_machine.h"
#include "tests/ps2/iop/loader/irx_fixture.h"
#include "tests/ps2/iop/loader/loader_fixture.h"

namespace {

using namespace ps2::iop;
using namespace ps2::iop::loader;
using namespace iop_test;

struct Call {
    const char* lib;
    uint32_t fno;
    std::vector<uint32_t> args;  // a0-a3, then the stack words from sp + 16
};

// A module whose start makes the calls in order, each argument a constant.
std::vector<uint8_t> module_of(const std::vector<Call>& calls) {
    Irx_Spec s;
    s.name = "sifundo";
    std::vector<std::pair<uint32_t, uint32_t>> rel;
    std::vector<uint32_t>& w = s.seg;
    w = {0x27BDFFC0, 0xAFBF003C};  // addiu sp, -64; sw ra, 60(sp)
    size_t code_words = 2 + 4;
    for (const Call& c : calls) code_words += 8 + 3 * (c.args.size() > 4 ? c.args.size() - 4 : 0) + 2;
    for (size_t i = 0; i < calls.size(); ++i) {
        const Call& c = calls[i];
        for (size_t k = 4; k < c.args.size(); ++k) {
            const uint32_t v = c.args[k];
            w.insert(w.end(), {0x3C080000u | v >> 16, 0x35080000u | (v & 0xFFFF),
                               0xAFA80000u | uint32_t(16 + 4 * (k - 4))});
        }
        for (uint32_t r = 0; r < 4; ++r) {
            const uint32_t v = r < c.args.size() ? c.args[r] : 0;
            w.insert(w.end(), {0x3C000000u | (4 + r) << 16 | v >> 16, 0x34000000u | (4 + r) << 21 | (4 + r) << 16 | (v & 0xFFFF)});
        }
        const uint32_t stub = uint32_t(4 * (code_words + 9 * i + 5));
        rel.push_back({uint32_t(4 * w.size()), 4});
        w.insert(w.end(), {0x0C000000u | (stub >> 2), 0});
    }
    w.insert(w.end(), {0x8FBF003C, 0x34020000, 0x03E00008, 0x27BD0040});
    EXPECT_EQ(w.size(), code_words);
    for (const Call& c : calls) iop_test::import_stub(w, c.lib, c.fno);
    s.rels = {rel};
    s.text_size = uint32_t(4 * w.size());
    return make_irx(s);
}

uint64_t records_hash() {
    std::vector<uint8_t> b;
    auto add = [&](const void* p, size_t n) { b.insert(b.end(), (const uint8_t*)p, (const uint8_t*)p + n); };
    add(&sif::iop_rpc, sizeof sif::iop_rpc);
    add(&sif::iop_sifcmd, sizeof sif::iop_sifcmd);
    add(&sound::iop_sdr, sizeof sound::iop_sdr);
    add(psx::cpu::ram + 0x6000, 0x40);
    return XXH3_64bits(b.data(), b.size());
}

}  // namespace

TEST(IopLoader, AFailedLoadLeavesTheSifRecordsAsTheyWere) {
    fresh_loader();
    sif::iop_sif_reset();
    sound::sdr_reset();
    run_irx = true;
    const int32_t t = start_thread(0x10000, 30, false);
    // What was there before: a queue and its server, a user table with an
    // entry, a system handler, a driver handler.
    namespace pcpu = psx::cpu;
    auto sifcmd = [](uint32_t fno, std::initializer_list<uint32_t> args) {
        uint32_t i = 0;
        pcpu::state.r[29] = 0x1E000;
        for (uint32_t a : args) {
            if (i < 4) pcpu::state.r[4 + i] = int32_t(a);
            else iop_wr32(0x1E000 + 16 + 4 * (i - 4), a);
            ++i;
        }
        return sif::sifcmd_fn(fno);
    };
    sifcmd(19, {0x6100, uint32_t(t)});
    sifcmd(17, {0x6140, 0x4444, 0x7000, 0x7400, 0, 0, 0x6100});
    sifcmd(8, {0x6000, 4});
    sifcmd(10, {1, 0x7000, 0x11});
    sifcmd(10, {0x80000003u, 0x7100, 0});
    sound::iop_sdr.user[0] = 0x7200;
    const uint64_t before = records_hash();
    const uint32_t B = 0x150000;
    const std::vector<uint8_t> image = module_of({
        {"sysmem", 4, {2, 0x1000, B}},
        {"sifcmd", 25, {0x6100}},
        {"sifcmd", 19, {B, uint32_t(t)}},
        {"sifcmd", 17, {B + 0x40, 0x5555, B + 0x100, B + 0x800, 0, 0, B}},
        {"sifcmd", 10, {1, B + 0x300, B + 0x400}},
        {"sifcmd", 10, {0x80000003u, B + 0x300, 0}},
        {"sifcmd", 8, {B + 0x200, 2}},
        {"sifman", 32, {B + 0x400, 0, B + 0x300, 0}},
        {"sdrdrv", 5, {0x9000, B + 0x300}},
        {"sifcmd", 5, {}},
    });
    testing::internal::CaptureStderr();
    EXPECT_EQ(iop_load(image, "host0:sifundo.irx", args_of("")), -1);
    const std::string log = captured_log();
    EXPECT_NE(log.find("iop: load of \"sifundo\" failed"), std::string::npos) << log;
    EXPECT_EQ(sif::iop_rpc.n_queues, 1);
    EXPECT_EQ(sif::iop_rpc.queues[0].qd, 0x6100u) << "the removed queue is back";
    EXPECT_EQ(sif::iop_rpc.n_servers, 1) << "and its server with it";
    EXPECT_EQ(records_hash(), before);
    EXPECT_EQ(sif::iop_sifcmd.n_dma_cb, 0);
    EXPECT_EQ(iop_rd32(0x6008), 0x7000u);
    EXPECT_EQ(sound::iop_sdr.user[0], 0x7200);
}
