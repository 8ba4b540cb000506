// The DMA channels: chains walked tag by tag with the address stack, the
// GIF channel delivering a chain's packets to a recording GS, channels held
// by a masked PATH3 or a stopped VIF and resumed later, runaway chains, bad
// addresses, and a snapshot taken while a chain waits.
#include <gtest/gtest.h>

#include <cstring>

#include "core/core_snap.h"
#include "ps2/cpu/cpu_calls.h"
#include "ps2/dma/dma_internal.h"
#include "ps2/gif/gif.h"
#include "ps2/mem/mem.h"
#include "ps2/mem/mem_hw.h"
#include "ps2/vu/vu.h"
#include "tests/ps2/mem/device_machine.h"
#include "tests/ps2/gif/gs_sink.h"
#include "tests/ps2/gif/packets.h"

namespace {

namespace dma = ps2::dma;
namespace gif = ps2::gif;
namespace mem = ps2::mem;
namespace vu = ps2::vu;
using namespace packets;
using gs_sink::Kind;

enum Id : uint32_t { REFE = 0, CNT = 1, NEXT = 2, REF = 3, REFS = 4, CALL = 5, RET = 6, END = 7 };

constexpr uint32_t CH2 = 0x1000A000;
constexpr uint32_t CHAIN = 0x104;  // STR | MOD 1
constexpr uint32_t DIR = 1;
constexpr uint32_t TIE = 0x80;

Qword dtag(uint32_t qwc, Id id, uint32_t addr = 0, bool irq = false) {
    return {uint64_t(qwc) | uint64_t(id) << 28 | uint64_t(irq) << 31 | uint64_t(addr) << 32, 0};
}

void poke(uint32_t address, const std::vector<uint8_t>& b) { std::memcpy(mem::ram_base + address, b.data(), b.size()); }

uint32_t& ch(uint32_t channel, uint32_t offset) { return *mem::dma_reg(channel, offset); }

class Dma : public testing::Test {
protected:
    void SetUp() override {
        device_machine::machine_once({gif::gif_snap});
        device_machine::bus_clear();
        gif::gif_reset();
        dma::vif1_deferred = false;
        for (vu::Vif& v : vu::vifs) v.stalled = v.gif_wait = false;
        gs_sink::clear();
    }
};

TEST_F(Dma, AChainOfGifPacketsStartedByChcrReachesTheGsInOrder) {
    gs_sink::packed_accept = true;
    // cnt: a REGLIST tag of two registers that leaves the packet open.
    poke(0x100000, bytes({dtag(2, CNT), tag(1, false, REGLIST, 2, 0x21), {0xAAA, 0xBBB}}));
    // call into a subroutine that sends an IMAGE by ref and returns.
    poke(0x100030, bytes({dtag(0, CALL, 0x200000)}));
    poke(0x200000, bytes({dtag(3, REF, 0x300000), dtag(0, RET)}));
    poke(0x300000, cat({bytes({tag(2, false, IMAGE, 0, 0)}), image(2, 0x40)}));
    // cnt: a PACKED tag with EOP; end: a one-register REGLIST packet.
    poke(0x100040, bytes({dtag(3, CNT), tag(1, true, PACKED, 2, 0x43), {1, 2}, {3, 4}}));
    poke(0x100080, bytes({dtag(2, END), tag(1, true, REGLIST, 1, 0x0), {0x5, 0x6}}));
    mem::wr32(CH2 + 0x30, 0x100000);
    mem::wr32(CH2 + 0x20, 0);
    mem::wr32(CH2, CHAIN | DIR);

    using namespace gs_sink;
    std::vector<Event> want = {q_reset(), reg(0x1, 0xAAA), reg(0x2, 0xBBB),
                               q_reset(), gs_sink::image(packets::image(2, 0x40)),
                               q_reset(), packed(0, 0x43, 2, bytes({{1, 2}, {3, 4}})),
                               q_reset(), reg(0x0, 0x5)};
    EXPECT_EQ(gs_sink::events, want);
    EXPECT_EQ(ch(2, 0) & 0x100, 0u) << "the channel ended";
    EXPECT_EQ(mem::dmac_stat, 4u);
    EXPECT_EQ(ch(2, 0) >> 28, 7u) << "CHCR keeps the end tag's ID";
    EXPECT_EQ((ch(2, 0) >> 4) & 3, 0u) << "the stack is empty again";
    EXPECT_EQ(ch(2, dma::TADR), 0x100080u) << "end leaves TADR at itself";
    EXPECT_EQ(ch(2, dma::ASR0), 0x100040u);
    EXPECT_TRUE(gif::gif_idle());
}

struct Tag_At {
    uint32_t at;
    Qword tag;
    uint8_t label;  // every data quadword of the tag is filled with it
};

struct Chain_Case {
    const char* name;
    std::vector<Tag_At> tags;
    bool tie;
    std::vector<uint8_t> labels;  // the collected quadwords' labels, in order
    uint32_t tadr;
    uint32_t asp;
};

class Chains : public Dma, public testing::WithParamInterface<Chain_Case> {};

TEST_P(Chains, WalkTagsAndTheAddressStack) {
    const Chain_Case& c = GetParam();
    for (const Tag_At& t : c.tags) {
        poke(t.at, bytes({t.tag}));
        uint32_t id = uint32_t(t.tag.lo >> 28) & 7;
        uint32_t qwc = uint32_t(t.tag.lo & 0xFFFF);
        uint32_t addr = uint32_t(t.tag.lo >> 32);
        bool follows = id == CNT || id == NEXT || id == CALL || id == RET || id == END;
        uint32_t d = mem::dma_addr(follows ? t.at + 16 : addr);
        uint8_t* p = d >= mem::SPR_BASE ? mem::spr + (d - mem::SPR_BASE) : mem::ram_base + d;
        std::memset(p, t.label, qwc * 16);
    }
    ch(2, dma::CHCR) = 0x104 | (c.tie ? TIE : 0);
    ch(2, dma::TADR) = c.tags[0].at;
    core::Emu_Vector<uint8_t> got;
    dma::dma_collect(2, got);
    std::vector<uint8_t> labels;
    for (size_t i = 0; i < got.size(); i += 16) labels.push_back(got[i]);
    EXPECT_EQ(labels, c.labels);
    EXPECT_EQ(ch(2, dma::TADR), c.tadr);
    EXPECT_EQ((ch(2, dma::CHCR) >> 4) & 3, c.asp);
}

INSTANTIATE_TEST_SUITE_P(
    Dma, Chains,
    testing::Values(
        // The third call finds the stack full and acts as next; two rets
        // return through ASR1 and ASR0 and the third ends the chain.
        Chain_Case{"CallCallCallRetRetRet",
                   {{0x1000, dtag(1, CALL, 0x2000), 1},
                    {0x2000, dtag(1, CALL, 0x3000), 2},
                    {0x3000, dtag(1, CALL, 0x4000), 3},
                    {0x4000, dtag(1, RET), 4},
                    {0x2020, dtag(1, RET), 5},
                    {0x1020, dtag(1, RET), 6}},
                   false, {1, 2, 3, 4, 5, 6}, 0x1020, 0},
        Chain_Case{"IrqWithTieEndsAfterItsData",
                   {{0x1000, dtag(1, CNT, 0, true), 1}, {0x1020, dtag(1, END), 2}},
                   true, {1}, 0x1020, 0},
        Chain_Case{"IrqWithoutTieGoesOn",
                   {{0x1000, dtag(1, CNT, 0, true), 1}, {0x1020, dtag(1, END), 2}},
                   false, {1, 2}, 0x1020, 0},
        Chain_Case{"RefeEndsWithItsData", {{0x1000, dtag(2, REFE, 0x5000), 7}}, false, {7, 7}, 0x1000, 0},
        Chain_Case{"NextThenRefsThenEnd",
                   {{0x1000, dtag(1, NEXT, 0x6000), 1}, {0x6000, dtag(1, REFS, 0x5000), 2}, {0x6010, dtag(0, END), 0}},
                   false, {1, 2}, 0x6010, 0},
        Chain_Case{"RefReadsTheScratchpad",
                   {{0x1000, dtag(1, REF, 0x80000100), 9}, {0x1010, dtag(0, END), 0}},
                   false, {9}, 0x1010, 0},
        Chain_Case{"CallPushesWhatFollowsItsData",
                   {{0x1000, dtag(2, CALL, 0x3000), 1}, {0x3000, dtag(0, END), 0}},
                   false, {1, 1}, 0x3000, 1}),
    [](const testing::TestParamInfo<Chain_Case>& i) { return std::string(i.param.name); });

TEST_F(Dma, RunawayChainsStopWithALineAndTheRunGoesOn) {
    // A next tag that names itself, and one that also carries data each lap.
    poke(0x1000, bytes({dtag(0, NEXT, 0x1000)}));
    ch(2, dma::TADR) = 0x1000;
    testing::internal::CaptureStderr();
    mem::wr32(CH2, CHAIN | DIR);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "dma: ch 2 chain did not end\n");
    EXPECT_EQ(ch(2, 0) & 0x100, 0u);

    poke(0x1000, bytes({dtag(0xFFFF, NEXT, 0x1000)}));
    ch(2, dma::CHCR) = 0x104;
    ch(2, dma::TADR) = 0x1000;
    core::Emu_Vector<uint8_t> got;
    testing::internal::CaptureStderr();
    dma::dma_collect(2, got);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "dma: ch 2 chain did not end\n");
    EXPECT_LE(got.size(), dma::COLLECT_LIMIT + 0x100000);
}

using Dma_Death = Dma;
TEST_F(Dma_Death, AddressesOutsideGuestMemoryStopTheMachine) {
    // A tag outside RAM, and a normal transfer that runs past its end.
    EXPECT_DEATH(
        {
            ch(2, dma::TADR) = 0x02000000;
            mem::wr32(CH2, CHAIN | DIR);
        },
        "ram_slice 02000000\\+8 out of range");
    EXPECT_DEATH(
        {
            ch(2, dma::MADR) = 0x01FFFFF0;
            ch(2, dma::QWC) = 2;
            mem::wr32(CH2, 0x101);
        },
        "ram_slice 01fffff0\\+20 out of range");
}

TEST_F(Dma, MaskedPath3HoldsTheChannelAndASnapshotResumesTheSameBytes) {
    mem::wr32(gif::GIF_MODE, 1);
    poke(0x10000, cat({bytes({tag(40, true, IMAGE, 0, 0)}), image(40, 3)}));
    poke(0x20000, bytes({dtag(41, REF, 0x10000), dtag(0, END)}));
    mem::wr32(CH2 + 0x30, 0x20000);
    mem::wr32(CH2, CHAIN | DIR);
    EXPECT_EQ(ch(2, 0) & 0x100, 0x100u) << "STR stays set while PATH3 is masked";
    EXPECT_EQ(gs_sink::events.size(), 0u);
    EXPECT_EQ(mem::rd32(gif::GIF_STAT) & 0x41, 0x41u) << "M3R and P3Q";

    core::Snap_Slot slot;
    core::snap_save(slot);
    mem::wr32(gif::GIF_MODE, 0);
    std::vector<gs_sink::Event> first = gs_sink::events;
    EXPECT_EQ(ch(2, 0) & 0x100, 0u);
    EXPECT_EQ(mem::dmac_stat & 4, 4u);
    ASSERT_EQ(gs_sink::image_bytes(), image(40, 3));

    core::snap_load(slot);
    EXPECT_EQ(ch(2, 0) & 0x100, 0x100u) << "the restored channel waits again";
    gs_sink::clear();
    mem::wr32(gif::GIF_MODE, 0);
    EXPECT_EQ(gs_sink::events, first);
    EXPECT_EQ(ch(2, 0) & 0x100, 0u);
}

TEST_F(Dma, VifChannelsEndStallAndResume) {
    // Chain mode restarted in its last block: the 5 quadwords go and TADR,
    // outside RAM, is never read.
    ch(0, dma::MADR) = 0x1000;
    ch(0, dma::QWC) = 5;
    ch(0, dma::TADR) = 0x0A000000;
    mem::wr32(0x10008000, 0x70000000 | CHAIN | DIR);
    EXPECT_EQ(ch(0, 0) & 0x100, 0u);
    EXPECT_EQ(ch(0, dma::MADR), 0x1050u);
    EXPECT_EQ(ch(0, dma::QWC), 0u);

    // A stopped VIF leaves the channel started; its release hook goes on.
    vu::vifs[0].stalled = true;
    ch(0, dma::MADR) = 0x2000;
    ch(0, dma::QWC) = 4;
    mem::wr32(0x10008000, 0x101);
    EXPECT_EQ(ch(0, 0) & 0x100, 0x100u);
    EXPECT_EQ(ch(0, dma::MADR), 0x2000u);
    vu::vifs[0].stalled = false;
    dma::vif_dma_resume(0, false);
    EXPECT_EQ(ch(0, 0) & 0x100, 0u);
    EXPECT_EQ(ch(0, dma::MADR), 0x2040u);
    // After a VIF reset the channel ends without moving more.
    vu::vifs[0].stalled = true;
    ch(0, dma::QWC) = 4;
    mem::wr32(0x10008000, 0x101);
    dma::vif_dma_resume(0, true);
    EXPECT_EQ(ch(0, 0) & 0x100, 0u);
    EXPECT_EQ(ch(0, dma::QWC), 4u);
}

TEST_F(Dma, Vif1WaitsForTheNextRegisterReadOrTheStallAddress) {
    // From memory with no stall drain: deferred until D_STAT is read.
    ch(1, dma::MADR) = 0x1000;
    ch(1, dma::QWC) = 2;
    mem::wr32(0x10009000, 0x101);
    EXPECT_EQ(ch(1, 0) & 0x100, 0x100u);
    EXPECT_EQ(mem::rd32(0x1000E010) & 2, 2u) << "the read runs the start before D_STAT is read";
    EXPECT_EQ(ch(1, 0) & 0x100, 0u);
    EXPECT_EQ(mem::dmac_stat & 2, 2u);

    // A refs block whose end passes the stall address waits for it.
    mem::dmac_stat = 0;
    mem::wr32(dma::D_CTRL, 0x40);
    mem::wr32(dma::D_STADR, 0x8020);
    poke(0x1000, bytes({dtag(4, REFS, 0x8000), dtag(0, END)}));
    ch(1, dma::TADR) = 0x1000;
    mem::wr32(0x10009000, CHAIN | DIR);
    EXPECT_EQ(ch(1, 0) & 0x100, 0x100u);
    EXPECT_EQ(mem::dmac_stat, 1u << 13);
    EXPECT_EQ(ch(1, dma::MADR), 0x8000u);
    EXPECT_EQ(ch(1, dma::QWC), 4u);
    mem::wr32(dma::D_STADR, 0x9000);
    EXPECT_EQ(ch(1, 0) & 0x100, 0u);
    EXPECT_EQ(ch(1, dma::TADR), 0x1010u);
}

TEST_F(Dma, Vif1ToMemoryReadsTheGsTransfer) {
    ch(1, dma::MADR) = 0x3000;
    ch(1, dma::QWC) = 0;
    mem::wr32(0x10009000, 0x100);
    EXPECT_EQ(ch(1, 0) & 0x100, 0u);
    EXPECT_EQ(gs_sink::count(Kind::Read), 0u) << "QWC 0 ends without a readback";
    ch(1, dma::QWC) = 2;
    mem::wr32(0x10009000, 0x100);
    ASSERT_EQ(gs_sink::count(Kind::Read), 1u);
    EXPECT_EQ(gs_sink::events[0].bytes.size(), 32u);
    EXPECT_EQ(mem::ram_base[0x3000], 0xA0);
    EXPECT_EQ(mem::ram_base[0x301F], 0xBF);
    EXPECT_EQ(ch(1, dma::MADR), 0x3020u);
    EXPECT_EQ(ch(1, 0) & 0x100, 0u);
}

// --- Scratchpad channels and the MFIFO -------------------------------------

constexpr uint32_t CH8 = 0x1000D000;
constexpr uint32_t CH9 = 0x1000D400;

// Quadword k of a pattern: every byte is label + k.
std::vector<uint8_t> labelled(uint32_t n, uint8_t label) {
    std::vector<uint8_t> out(n * 16);
    for (uint32_t k = 0; k < n; k++) std::memset(out.data() + k * 16, label + k, 16);
    return out;
}

TEST_F(Dma, ScratchpadChannelsMoveQuadwordsInOrder) {
    // fromSPR interleaved: 2 quadwords written, 1 skipped, three times.
    std::memcpy(mem::spr + 0x100, labelled(6, 0x10).data(), 96);
    std::memset(mem::ram_base + 0x8000, 0xEE, 0x100);
    *mem::hw_word(0x1000E030) = 0x00020001;
    ch(8, dma::SADR) = 0x100;
    ch(8, dma::MADR) = 0x8000;
    ch(8, dma::QWC) = 6;
    mem::wr32(CH8, 0x108);
    const uint8_t want[9] = {0x10, 0x11, 0xEE, 0x12, 0x13, 0xEE, 0x14, 0x15, 0xEE};
    for (int q = 0; q < 9; q++) EXPECT_EQ(mem::ram_base[0x8000 + q * 16 + 7], want[q]) << "quadword " << q;
    EXPECT_EQ(ch(8, dma::SADR), 0x160u);
    EXPECT_EQ(ch(8, dma::MADR), 0x8090u);
    EXPECT_EQ(ch(8, 0) & 0x100, 0u);

    // toSPR from the last two quadwords of RAM: the rest arrives as zeros.
    std::memcpy(mem::ram_base + 0x1FFFFE0, labelled(2, 0x30).data(), 32);
    std::memset(mem::spr, 0xEE, 0x80);
    ch(9, dma::SADR) = 0x3FE0;  // wraps at the scratchpad's end
    ch(9, dma::MADR) = 0x1FFFFE0;
    ch(9, dma::QWC) = 4;
    mem::wr32(CH9, 0x100);
    EXPECT_EQ(mem::spr[0x3FE0], 0x30);
    EXPECT_EQ(mem::spr[0x3FF0], 0x31);
    EXPECT_EQ(mem::spr[0x0000], 0);
    EXPECT_EQ(mem::spr[0x001F], 0);
    EXPECT_EQ(mem::spr[0x0020], 0xEE);
    EXPECT_EQ(ch(9, dma::SADR), 0x20u);

    // A toSPR chain with TTE puts each tag's 16 bytes before its data.
    poke(0x9000, cat({bytes({dtag(1, CNT)}), labelled(1, 0x50), bytes({dtag(1, END)}), labelled(1, 0x60)}));
    ch(9, dma::SADR) = 0x200;
    ch(9, dma::TADR) = 0x9000;
    ch(9, dma::QWC) = 0;
    mem::wr32(CH9, 0x144);
    EXPECT_EQ(std::memcmp(mem::spr + 0x200, mem::ram_base + 0x9000, 64), 0);
    EXPECT_EQ(ch(9, dma::SADR), 0x240u);
}

TEST_F(Dma, MfifoRingIntoTheGifWrapsStallsAndResumes) {
    const uint32_t base = 0x100000;
    *mem::hw_word(0x1000E050) = base;    // D_RBOR
    *mem::hw_word(0x1000E040) = 0x0FF0;  // D_RBSR: a 4 KiB ring
    mem::wr32(dma::D_CTRL, 0x0C);        // MFD 3: the GIF drains
    ch(8, dma::MADR) = base + 0xFE0;     // the ring's write pointer
    ch(2, dma::TADR) = base + 0xFE0;
    ch(2, dma::QWC) = 0;
    mem::wr32(CH2, CHAIN | DIR);
    EXPECT_EQ(ch(2, 0) & 0x100, 0x100u) << "an empty ring leaves the drain started";
    EXPECT_EQ(mem::dmac_stat & (1u << 14), 1u << 14);

    // One packet whose data runs over the ring's end.
    std::memcpy(mem::spr, bytes({dtag(2, CNT), tag(1, true, PACKED, 1, 0xE), {0x1, 0x3F}}).data(), 48);
    ch(8, dma::SADR) = 0;
    ch(8, dma::QWC) = 3;
    mem::wr32(CH8, 0x100);
    EXPECT_EQ(ch(8, dma::MADR), base + 0x10) << "fromSPR wrapped in the ring";
    EXPECT_EQ(gs_sink::reg_writes(), (std::vector<std::string>{"3f=1"}));
    EXPECT_EQ(ch(2, 0) & 0x100, 0x100u) << "the next tag is not written yet";
    EXPECT_EQ(ch(2, dma::TADR), base + 0x10);

    std::memcpy(mem::spr + 0x30, bytes({dtag(2, END), tag(1, true, PACKED, 1, 0xE), {0x2, 0x3F}}).data(), 48);
    ch(8, dma::QWC) = 3;
    mem::wr32(CH8, 0x100);
    EXPECT_EQ(gs_sink::reg_writes(), (std::vector<std::string>{"3f=1", "3f=2"}));
    EXPECT_EQ(ch(2, 0) & 0x100, 0u) << "the end tag finished the drain";
    EXPECT_EQ(ch(8, dma::MADR), base + 0x40);
    mem::wr32(dma::D_CTRL, 0);
}

// A ring full of ref tags that each name a whole QWC of data outside it: the
// drain stops gathering past the collecting limit, as the GIF chain walk
// does, instead of filling the machine's heap. Run apart, so that before
// the limit the stop of a full heap fails this test alone.
TEST_F(Dma, MfifoDrainOfRefsOutsideTheRingStopsAtTheCollectLimit) {
    EXPECT_EXIT(
        {
            const uint32_t base = 0x100000;
            *mem::hw_word(0x1000E050) = base;    // D_RBOR
            *mem::hw_word(0x1000E040) = 0x0FF0;  // D_RBSR: a 4 KiB ring
            for (uint32_t k = 0; k < 255; k++) poke(base + 16 * k, bytes({dtag(0xFFFF, REF, 0x800000)}));
            mem::wr32(dma::D_CTRL, 0x0C);     // MFD 3: the GIF drains
            ch(8, dma::MADR) = base + 0xFF0;  // every tag written
            ch(2, dma::TADR) = base;
            ch(2, dma::QWC) = 0;
            mem::wr32(CH2, CHAIN | DIR);
            std::exit((ch(2, 0) & 0x100) == 0 ? 0 : 2);
        },
        testing::ExitedWithCode(0), "dma: ch 2 chain did not end");
}

}  // namespace
