// The SIF link on the EE side: registers, the transfer calls and their
// modelled duration, the command buffer, the reply queue's order and delays,
// delivery one packet per handler run, binds and their descriptors, calls
// and their ends, and requests that point outside memory.
#include <gtest/gtest.h>

#include "core/core.h"
#include "ps2/iop/loader/loader.h"
#include "ps2/iop/sif/sif.h"
#include "tests/ps2/iop/sif/sif_fixture.h"

using namespace ps2::iop;
using namespace ps2::iop::loader;
using namespace ps2::iop::sif;
using namespace sif_test;
namespace cpu = ps2::cpu;
namespace mem = ps2::mem;

namespace {

void now(int64_t t) { cpu::state.cycles = uint64_t(t); }

// A host server that asks for its answer to be held back.
bool slow_server(uint32_t fno, std::span<uint8_t> buf, uint32_t) {
    sif::sif.call_hold = 29491;
    buf_set(buf, 0, 0xA0 + fno);
    return true;
}
constexpr uint32_t SLOW = 0x12340001u;

}  // namespace

TEST(Sif, RegistersAndSoftwareRegisters) {
    fresh_sif();
    EXPECT_EQ(sif_reg_read(0xF230), 0x70000u);
    EXPECT_EQ(sif_get_reg(0x80000000u), 0x1F000u);
    sif_reg_write(0xF200, 5);
    sif_reg_write(0xF220, 1);
    sif_reg_write(0xF220, 4);
    sif_reg_write(0xF230, 0);  // the IOP's flags are not the EE's to write
    sif_reg_write(0xF250, 9);
    sif_reg_write(0xF260, 7);
    sif_reg_write(0xF200 + 112, 3);
    EXPECT_EQ(sif_reg_read(0xF200), 5u);
    EXPECT_EQ(sif_reg_read(0xF220), 5u);
    EXPECT_EQ(sif_reg_read(0xF230), 0x70000u);
    EXPECT_EQ(sif_reg_read(0xF250), 0u);
    EXPECT_EQ(sif_reg_read(0xF260), 7u);
    EXPECT_EQ(sif_reg_read(0xF200 + 112), 0u);
    sif_set_reg(0x80000000u, 0x1234);  // register 0 stays the command buffer
    sif_set_reg(0x80000003u, 0x99);
    sif_set_reg(3, 0x10);
    sif_set_reg(7, 0x55);
    EXPECT_EQ(sif_get_reg(0x80000000u), 0x1F000u);
    EXPECT_EQ(sif_get_reg(0x80000003u), 0x99u);
    EXPECT_EQ(sif_get_reg(3), 0x15u);
    EXPECT_EQ(sif_get_reg(4), 0x70000u);
    EXPECT_EQ(sif_get_reg(7), 0u);
}

TEST(Sif, TransfersCopyClipAndTakeTheirTime) {
    fresh_sif();
    EXPECT_EQ(sif_dma_stat(0), -1);
    for (uint32_t i = 0; i < 0x1000; ++i) mem::ram_base[EE_DATA + i] = uint8_t(i * 7);
    // 0x1000 bytes to IOP 0x1FF800: 0x800 copied, 0x800 counted.
    const uint32_t a = sif_dma({{EE_DATA, 0x1FF800, 0x1000}});
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(std::memcmp(psx::cpu::ram + 0x1FF800, mem::ram_base + EE_DATA, 0x800), 0);
    EXPECT_EQ(sif::sif.dma_done, T0 + 0x1000);
    EXPECT_EQ(sif_dma_stat(a), 0);
    now(T0 + 0xFFF);
    EXPECT_EQ(sif_dma_stat(a), 0);
    // A second transfer starts at the end of the first, and the older id is done at once.
    const uint32_t b = sif_dma({{EE_DATA, 0x1000, 0x10}});
    EXPECT_EQ(b, 2u);
    EXPECT_EQ(sif_dma_stat(a), -1);
    EXPECT_EQ(sif::sif.dma_done, T0 + 0x1000 + 0x20);
    now(T0 + 0x1020);
    EXPECT_EQ(sif_dma_stat(b), -1);
    // Host-area destinations go to the host area, clipped at its end.
    sif_dma({{EE_DATA, 0x7FFFF8, 0x100}});
    EXPECT_EQ(std::memcmp(iop_hle().data() + 0x5FFFF8, mem::ram_base + EE_DATA, 8), 0);
    EXPECT_EQ(sif::sif.dma_done, T0 + 0x1020 + 16);
    // A call with no records still takes an id; ids run 1..0xFFFF.
    sif::sif.next_dma = 0xFFFF;
    EXPECT_EQ(sif_set_dma(EE_LIST, 0, 0), 0xFFFFu);
    EXPECT_EQ(sif_set_dma(EE_LIST, 0, 0), 1u);
    EXPECT_EQ(sif::sif.last_dma, 1u);
}

TEST(Sif, TransferListsPastTheQueueOrOutsideEeMemoryAreRefused) {
    fresh_sif();
    for (uint32_t i = 0; i < SIF_DMA_QUEUE; ++i) ee_words(EE_LIST + 16 * i, {EE_DATA, 0x1000, 0x10, 0});
    struct Case {
        uint32_t list, count;
        bool queued;
    } cases[] = {
        {EE_LIST, SIF_DMA_QUEUE, true},
        {EE_LIST, SIF_DMA_QUEUE + 1, false},
        {EE_LIST, 3405809747u, false},  // a garbage count: refused at once, no record walked
        {0x01FFFFF0, 2, false},         // the list runs past the end of EE RAM
        {0x0A000000, 1, false},         // no EE memory there
    };
    for (const Case& c : cases) {
        const uint32_t next = sif::sif.next_dma;
        const int64_t done = sif::sif.dma_done;
        const uint32_t id = sif_set_dma(c.list, c.count, 0);
        ASSERT_EQ(id != 0, c.queued) << std::hex << c.list << " " << std::dec << c.count;
        if (c.queued) continue;
        EXPECT_EQ(sif::sif.next_dma, next);
        EXPECT_EQ(sif::sif.dma_done, done);
    }
}

TEST(Sif, OnlyTheCommandBufferRunsACommand) {
    struct Case {
        uint32_t dst;
        bool runs;
    } cases[] = {{0x1F000, true}, {0x1F010, false}, {0x81F000, true}, {0x21F000, false}};
    for (const Case& c : cases) {
        fresh_sif();
        ee_words(EE_PKT, {20, 0, 0x80000000u, 0, EE_RX});
        sif_dma({{EE_PKT, c.dst, 20}});
        EXPECT_EQ(sif::sif.ee_buf, c.runs ? EE_RX : 0u) << std::hex << c.dst;
    }
}

// Reply order and delays, with the cycle at which each packet is due.
TEST(Sif, RepliesKeepTheirOrderAndDelays) {
    struct Expect {
        uint32_t cid, opt;
        int64_t due;
    };
    struct Case {
        const char* name;
        void (*run)();
        std::vector<Expect> replies;  // due now, in delivery order
        std::vector<Expect> held;
    };
    static const Case cases[] = {
        {"init with option 0 answers twice", [] { send_cmd(0x80000002u, 0, {}); },
         {{0x80000002u, 1, T0}, {0x80000001u, 0, T0}}, {}},
        {"init with option 1 answers once", [] { send_cmd(0x80000002u, 1, {}); }, {{0x80000001u, 0, T0}}, {}},
        {"two held answers of one server, one after the other",
         [] {
             const uint32_t d = bind(0x30000, SLOW);
             sif::sif.replies.clear();
             call(d, 1, request({0}), 0, 0);
             call(d, 2, request({0}), 0, 0);
         },
         {},
         {{0x80000008u, 0, T0 + 29491}, {0x80000008u, 0, T0 + 2 * 29491}}},
        {"a held answer counts from the latest one, not from its own time",
         [] {
             const uint32_t d = bind(0x30000, SLOW);
             sif::sif.replies.clear();
             call(d, 1, request({0}), 0, 0);
             now(T0 + 100);
             call(d, 2, request({0}), 0, 0);
         },
         {},
         {{0x80000008u, 0, T0 + 29491}, {0x80000008u, 0, T0 + 2 * 29491}}},
        {"a held answer of another server still waits for the one held before it",
         [] {
             const uint32_t d1 = bind(0x30000, SLOW);
             const uint32_t d2 = bind(0x30010, SLOW + 1);
             sif::sif.replies.clear();
             call(d1, 1, request({0}), 0, 0);
             call(d2, 1, request({0}), 0, 0);
         },
         {},
         {{0x80000008u, 0, T0 + 29491}, {0x80000008u, 0, T0 + 2 * 29491}}},
        {"an IOP packet waits for the IOP's time; a host answer for now goes first",
         [] {
             psx::cpu::state.cycles = (T0 + 800) / 8;
             const uint8_t p[16] = {16, 0, 0, 0, 0, 0, 0, 0, 0x44, 0, 0, 0, 0, 0, 0, 0};
             sif_queue(p, true);
             sif_queue(p, true);  // never overtakes the one before
             send_cmd(0x80000002u, 1, {});
         },
         {{0x80000001u, 0, T0}, {0x44, 0, T0 + 800}, {0x44, 0, T0 + 800}},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_sif();
        sif::sif.servers[SLOW] = slow_server;
        sif::sif.servers[SLOW + 1] = slow_server;
        c.run();
        ASSERT_EQ(sif::sif.replies.size(), c.replies.size());
        for (size_t i = 0; i < c.replies.size(); ++i) {
            EXPECT_EQ(cid_of(sif::sif.replies[i]), c.replies[i].cid) << i;
            EXPECT_EQ(buf_word(sif::sif.replies[i].p, 12), c.replies[i].opt) << i;
            EXPECT_EQ(sif::sif.replies[i].due, c.replies[i].due) << i;
        }
        ASSERT_EQ(sif::sif.held.size(), c.held.size());
        for (size_t i = 0; i < c.held.size(); ++i) {
            EXPECT_EQ(cid_of(sif::sif.held[i]), c.held[i].cid) << i;
            EXPECT_EQ(sif::sif.held[i].due, c.held[i].due) << i;
        }
    }
}

TEST(Sif, DeliveryWaitsForTheBufferAndTheHandler) {
    fresh_sif();
    send_cmd(0x80000002u, 0, {});
    EXPECT_EQ(cpu::state.next_event, uint64_t(T0));
    // No receive buffer yet: both wait, in order.
    EXPECT_EQ(sif_pump(), uint64_t(T0));
    EXPECT_EQ(sif::sif.replies.size(), 2u);
    set_ee_buf();
    sif_pump();
    EXPECT_EQ(ee32(EE_RX + 8), 0x80000002u);
    EXPECT_EQ(ee32(EE_RX + 12), 1u);
    EXPECT_EQ(mem::dmac_stat & 0x20, 0x20u);
    // The SIF0 bit is still set: the second waits for the handler.
    sif_pump();
    EXPECT_EQ(ee32(EE_RX + 8), 0x80000002u);
    mem::dmac_stat &= ~0x20u;
    // The delivery ends a started SIF0 transfer.
    *mem::dma_reg(5, 0) = mem::CHCR_STR | 0x84;
    EXPECT_EQ(sif_pump(), 0u);
    EXPECT_EQ(ee32(EE_RX + 8), 0x80000001u);
    EXPECT_EQ(ee32(EE_RX + 20), 1u);
    EXPECT_EQ(*mem::dma_reg(5, 0), 0x84u);
    // A held packet moves to the queue when it is due.
    mem::dmac_stat = 0;
    sif_reply(0x80000011u, 0, {}, false, 500, 0);
    EXPECT_EQ(sif_pump(), 0u);
    EXPECT_EQ(sif_next_due(), uint64_t(T0 + 500));
    now(T0 + 500);
    sif_pump();
    EXPECT_EQ(ee32(EE_RX + 8), 0x80000011u);
    EXPECT_TRUE(sif::sif.held.empty() && sif::sif.replies.empty());
    // Clearing the bit while a packet is due asks for the pump at once.
    sif_reply(0x80000011u, 0, {}, false, 0, 0);
    mem::dmac_stat = 0x20;
    cpu::state.next_event = ~0ull;
    sif_event_update();
    EXPECT_EQ(cpu::state.next_event, uint64_t(T0 + 500));
}

TEST(Sif, BindsReuseTheirDescriptorsUntilAnIopReset) {
    fresh_sif();
    // Without the game's own modules (IRX "0") every server is the host's to describe.
    run_irx = false;
    const uint32_t a = bind(0x30000, 0x80000001u);
    const uint32_t b = bind(0x30010, 0x80000006u);
    const uint32_t a2 = bind(0x30020, 0x80000001u);
    EXPECT_EQ(a, 0x200000u);
    EXPECT_EQ(b, 0x210000u);
    EXPECT_EQ(a2, 0x200000u);
    EXPECT_EQ(*iop_word_ptr(b), 0x80000006u);
    const Sif_Reply& end = sif::sif.replies.back();
    EXPECT_EQ(buf_word(end.p, 16 + 12), 0x30020u) << "the client record";
    EXPECT_EQ(buf_word(end.p, 16 + 16), 0x80000009u);
    EXPECT_EQ(buf_word(end.p, 16 + 24), 0x200100u);
    EXPECT_EQ(buf_word(end.p, 16 + 28), 0x200100u);
    // An unknown id gets a descriptor and is reported.
    testing::internal::CaptureStderr();
    EXPECT_EQ(bind(0x30030, 0x87654321u), 0x220000u);
    EXPECT_EQ(iop_test::captured_log(), "sif: bind to unimplemented server 87654321\n");
    // The reset command starts the descriptors over and drops the queue.
    set_ee_buf();
    testing::internal::CaptureStderr();
    ee_words(EE_PKT, {16 + 8 + 12, 0, 0x80000003u, 0, 0, 0});
    std::memcpy(mem::ram_base + EE_PKT + 24, "rom0:UDNL", 10);
    sif_dma({{EE_PKT, SIF_CMD_BUF, 36}});
    EXPECT_EQ(iop_test::captured_log(), "sif: IOP reset \"rom0:UDNL\"\n");
    EXPECT_TRUE(sif::sif.replies.empty());
    EXPECT_EQ(sif::sif.ee_buf, 0u);
    EXPECT_EQ(bind(0x30000, 0x80000006u), 0x200000u);
}

TEST(Sif, BindsBeyondTheHostAreaGetServerZero) {
    fresh_sif();
    // Without the game's own modules (IRX "0") every server is the host's to describe.
    run_irx = false;
    for (uint32_t i = 0; i < SIF_DESC_MAX; ++i) ASSERT_EQ(bind(0x30000, 0x70000000u + i), 0x200000u + i * 0x10000);
    testing::internal::CaptureStderr();
    EXPECT_EQ(bind(0x30000, 0x7FFFFFFFu), 0u);
    EXPECT_NE(iop_test::captured_log().find("no room for another server descriptor"), std::string::npos);
    EXPECT_EQ(bind(0x30000, 0x70000000u), 0x200000u) << "bound ids keep theirs";
}

TEST(Sif, CallsCopyTheAnswerAndEndOnlyForRealDescriptors) {
    fresh_sif();
    sif::sif.servers[SLOW] = slow_server;
    const uint32_t d = bind(0x30000, SLOW);
    sif::sif.replies.clear();
    // The answer goes back whole up to the data area's size.
    std::memset(mem::ram_base + 0x100000, 0x77, 0x10004);
    call(d, 3, request({1, 2, 3}), 0x100000, 0x10000);
    EXPECT_EQ(ee32(0x100000), 0xA3u);
    EXPECT_EQ(ee32(0x100004), 2u);
    EXPECT_EQ(ee32(0x100000 + 0xFEFC), 0u);
    EXPECT_EQ(ee32(0x100000 + 0xFF00), 0x77777777u);
    ASSERT_EQ(sif::sif.held.size(), 1u);
    EXPECT_EQ(buf_word(sif::sif.held[0].p, 16 + 20), d);
    // A descriptor 4 bytes into a block, or past the last one handed out,
    // gets no end, and each is logged once.
    for (uint32_t bad : {d + 4, d + 0x10000}) {
        testing::internal::CaptureStderr();
        call(bad, 1, request({0}), 0, 0);
        call(bad, 1, request({0}), 0, 0);
        EXPECT_EQ(iop_test::captured_log(),
                  core::fmt("sif: rpc fno 1 to %08x, no server descriptor: no RPC_END\n", bad));
    }
    EXPECT_EQ(sif::sif.held.size(), 1u);
    EXPECT_TRUE(sif::sif.replies.empty());
    // An unknown function still ends, echoing the request; a receive
    // address outside EE memory copies nothing and the call still ends.
    const uint32_t f = bind(0x30000, 0x80000001u);
    sif::sif.replies.clear();
    testing::internal::CaptureStderr();
    call(f, 77, request({0xCAFE}), 0x100000, 8);
    call(f, 77, request({0xCAFE}), 0x7FFFFFF0, 64);
    const std::string log = iop_test::captured_log();
    EXPECT_NE(log.find("sif: unhandled rpc 80000001 fno 77 send 4 recv 8\n"), std::string::npos);
    EXPECT_NE(log.find("lies outside EE memory; nothing copied"), std::string::npos);
    EXPECT_EQ(ee32(0x100000), 0xCAFEu);
    EXPECT_EQ(sif::sif.replies.size(), 2u);
}

TEST(Sif, OtherDataIsClippedAtTheEndOfIopRam) {
    fresh_sif();
    std::memset(psx::cpu::ram + 0x1FFFF0, 0x5A, 16);
    std::memset(mem::ram_base + 0x100000, 0x11, 0x40);
    send_cmd(0x8000000Cu, 0, {0, EE_PKT, 0, 0x30040, 0x1FFFF0, 0x100000, 0x40});
    EXPECT_EQ(ee32(0x10000C), 0x5A5A5A5Au);
    EXPECT_EQ(ee32(0x100010), 0x11111111u);
    ASSERT_EQ(sif::sif.replies.size(), 1u);
    EXPECT_EQ(buf_word(sif::sif.replies[0].p, 16 + 12), 0x30040u);
    EXPECT_EQ(buf_word(sif::sif.replies[0].p, 16 + 16), 0x8000000Cu);
}

TEST(Sif, UnknownCommandsAreReportedAndTheLinkGoesOn) {
    fresh_sif();
    testing::internal::CaptureStderr();
    send_cmd(0x80000077u, 0, {});
    send_cmd(0x80000004u, 0, {});
    EXPECT_EQ(iop_test::captured_log(), "sif: unhandled command 80000077\n");
    // A transfer list or packet source outside EE memory copies nothing.
    testing::internal::CaptureStderr();
    sif_dma({{0x7FFFFFF0, 0x1000, 0x100}});
    EXPECT_NE(iop_test::captured_log().find("outside EE memory"), std::string::npos);
    EXPECT_TRUE(sif::sif.replies.empty());
}
