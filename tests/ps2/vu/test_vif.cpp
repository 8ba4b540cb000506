// VIF command processing: one VIF1 stream fed whole, in two pieces at every
// word boundary, word by word, through the FIFO and by DMA must leave the
// same VU1 memories, double buffers and GIF output; interrupt bits stop the
// VIF and its channel until FBRST.STC; a refused DIRECT waits for the GIF;
// and a snapshot or a save-state file taken in the middle of an UNPACK
// resumes to the same memory.
#include <algorithm>

#include "core/core_state.h"
#include "tests/ps2/gif/packets.h"
#include "tests/ps2/vu/vu_asm.h"
#include "tests/ps2/vu/vu_fixture.h"

namespace {

using namespace vu_fixture;
using namespace packets;
namespace gif = ps2::gif;

// Each start at 0x80 or 0x100 counts itself in vi1 and ends at once, so
// TPC tells the last start.
class Vif : public Machine {
protected:
    void SetUp() override {
        Machine::SetUp();
        vu_asm::Program p;
        p.pair(vu_asm::UNOP | vu_asm::E_BIT, vu_asm::iaddiu(1, 1, 1));
        p.pair(vu_asm::UNOP, vu_asm::LNOP);
        p.load(vu::vu1_micro, sizeof vu::vu1_micro, 0x80);
        p.load(vu::vu1_micro, sizeof vu::vu1_micro, 0x100);
    }
};

constexpr uint32_t NOP = 0;
constexpr uint32_t IBIT = 0x80000000;
uint32_t code(uint32_t cmd, uint32_t num, uint32_t imm) { return cmd << 24 | num << 16 | imm; }

void append(std::vector<uint8_t>& out, const std::vector<uint8_t>& b) { out.insert(out.end(), b.begin(), b.end()); }

// STCYCL, BASE/OFFSET, UNPACKs with and without FLG, a masked UNPACK after
// STMASK/STROW, MPG, DIRECT with an A+D packet and two MSCALs.
std::vector<uint8_t> vif1_stream() {
    std::vector<uint8_t> s;
    append(s, words({code(0x01, 0, 0x0101), code(0x03, 0, 0x100), code(0x02, 0, 0x80), code(0x05, 0, 0)}));
    append(s, words({code(0x6C, 2, 0x8000 | 4), 1, 2, 3, 4, 5, 6, 7, 8}));  // V4-32 at TOPS + 4
    append(s, words({code(0x20, 0, 0), 0x0000002D, code(0x30, 0, 0), 0x51, 0x52, 0x53, 0x54}));
    append(s, words({code(0x7C, 1, 0x40), 9, 10, 11, 12}));  // masked by STMASK
    append(s, words({code(0x01, 0, 0x0204), code(0x69, 4, 0x60), 0x00020001, 0x00040003, 0x00060005,
                     0x00080007, 0x000A0009, 0x000C000B}));  // V3-16 skipping, CL 4 WL 2
    append(s, words({code(0x4A, 2, 0x7FF), 0xA1, 0xA2, 0xA3, 0xA4}));  // MPG over the end of micro memory
    append(s, words({code(0x14, 0, 0x10), NOP, NOP, code(0x50, 0, 2)}));
    append(s, bytes({tag(1, true, PACKED, 1, 0xE), {0x1234, 0x3F}}));  // DIRECT: A+D to register 0x3F
    append(s, words({code(0x01, 0, 0x0101), code(0x60, 1, 0x8000 | 1), 0x77, code(0x14, 0, 0x20)}));
    append(s, words({code(0x62, 5, 0x5), 0x04030201, 0x00000005, NOP, NOP, NOP}));  // S-8, ends quadword-aligned
    return s;
}

struct Outcome {
    std::vector<uint8_t> mem, micro;
    uint32_t tops, top, dbf, itop, starts, start_at;
    std::vector<gs_sink::Event> gs;
    bool operator==(const Outcome&) const = default;
};

Outcome outcome() {
    const vu::Vif& v = vu::vifs[1];
    return {std::vector<uint8_t>(vu::vu1_mem, vu::vu1_mem + sizeof vu::vu1_mem),
            std::vector<uint8_t>(vu::vu1_micro, vu::vu1_micro + sizeof vu::vu1_micro),
            v.tops, v.top, v.dbf, v.itop, vu::vu1.vi[1], vu::vu1.tpc, gs_sink::events};
}

TEST_F(Vif, OneStreamGivesOneResultHoweverItArrives) {
    std::vector<uint8_t> s = vif1_stream();
    ASSERT_EQ(s.size() % 16, 0u);
    vu::vif_feed(1, s);
    Outcome whole = outcome();
    EXPECT_TRUE(vu::vifs[1].hold.empty());

    // Worked by hand: the first UNPACK lands at TOPS (BASE 0x100) + 4.
    EXPECT_EQ(mem_word(vu::vu1_mem, 0x104, 0), 1u);
    EXPECT_EQ(mem_word(vu::vu1_mem, 0x105, 3), 8u);
    // Mask 0x2D: x row, y unchanged, z col 0, w data.
    EXPECT_EQ(mem_word(vu::vu1_mem, 0x40, 0), 0x51u);
    EXPECT_EQ(mem_word(vu::vu1_mem, 0x40, 1), 0u);
    EXPECT_EQ(mem_word(vu::vu1_mem, 0x40, 2), 0u) << "col 0 was never set";
    EXPECT_EQ(mem_word(vu::vu1_mem, 0x40, 3), 12u);
    // CL 4 WL 2 skips: vectors at 0x60, 0x61, 0x64, 0x65.
    EXPECT_EQ(mem_word(vu::vu1_mem, 0x61, 2), 6u);
    EXPECT_EQ(mem_word(vu::vu1_mem, 0x62, 0), 0u);
    EXPECT_EQ(mem_word(vu::vu1_mem, 0x65, 0), 10u);
    // MPG at pair 0x7FF runs on at byte 0.
    EXPECT_EQ(mem_word(vu::vu1_micro, 0x3FF, 2), 0xA1u);
    EXPECT_EQ(mem_word(vu::vu1_micro, 0, 0), 0xA3u);
    // Two MSCALs: TOP takes the old TOPS, TOPS swaps between BASE + OFST and BASE.
    EXPECT_EQ(whole.starts, 2u);
    EXPECT_EQ(whole.start_at, 0x110u) << "the second start ended after its delay slot";
    EXPECT_EQ(whole.top, 0x180u);
    EXPECT_EQ(whole.tops, 0x100u);
    EXPECT_FALSE(whole.dbf);
    EXPECT_EQ(mem_word(vu::vu1_mem, 0x181, 0), 0x77u) << "FLG after the first MSCAL uses TOPS 0x180";
    EXPECT_EQ(mem_word(vu::vu1_mem, 0x9, 0), 5u);
    EXPECT_EQ(gs_sink::reg_writes(), (std::vector<std::string>{"3f=1234"}));

    for (size_t cut = 4; cut < s.size(); cut += 4) {
        SetUp();
        vu::vif_feed(1, std::span(s).first(cut));
        vu::vif_feed(1, std::span(s).subspan(cut));
        ASSERT_EQ(outcome(), whole) << "split at byte " << cut;
    }
    SetUp();
    for (size_t at = 0; at < s.size(); at += 4) vu::vif_feed(1, std::span(s).subspan(at, 4));
    EXPECT_EQ(outcome(), whole) << "word by word";

    SetUp();
    for (size_t at = 0; at < s.size(); at += 16) mem::wr128(0x10005000, s.data() + at);
    EXPECT_EQ(outcome(), whole) << "FIFO writes";

    SetUp();
    std::memcpy(mem::ram_base + 0x20000, s.data(), s.size());
    *mem::dma_reg(1, ps2::dma::MADR) = 0x20000;
    *mem::dma_reg(1, ps2::dma::QWC) = uint32_t(s.size() / 16);
    mem::wr32(0x10009000, 0x101);
    mem::rd32(0x1000E010);  // VIF1's start runs at the next register read
    EXPECT_EQ(*mem::dma_reg(1, 0) & 0x100, 0u);
    EXPECT_EQ(outcome(), whole) << "DMA";
}

TEST_F(Vif, InterruptBitStopsTheVifAndItsChannelUntilStc) {
    std::vector<uint8_t> s = words({code(0x01, 0, 0x0101) | IBIT, code(0x60, 1, 2), 0x42, NOP});
    append(s, words({code(0x60, 1, 3), 0x43, NOP, NOP}));
    std::memcpy(mem::ram_base + 0x1000, s.data(), s.size());
    *mem::dma_reg(0, ps2::dma::MADR) = 0x1000;
    *mem::dma_reg(0, ps2::dma::QWC) = 2;
    mem::intc_stat = 0;
    mem::wr32(0x10008000, 0x101);
    EXPECT_TRUE(vu::vifs[0].stalled);
    EXPECT_EQ(*mem::hw_word(0x10003800) & 0xC00, 0xC00u);
    EXPECT_EQ(mem::intc_stat & (1u << 4), 1u << 4);
    EXPECT_EQ(*mem::hw_word(0x10003880), code(0x01, 0, 0x0101) | IBIT) << "CODE";
    EXPECT_EQ(*mem::dma_reg(0, 0) & 0x100, 0x100u) << "the channel waits";
    EXPECT_EQ(mem_word(vu::vu0_mem, 2, 0), 0u) << "nothing after the stopping code ran";

    mem::wr32(0x10003810, 0x8);  // STC
    EXPECT_FALSE(vu::vifs[0].stalled);
    EXPECT_EQ(*mem::hw_word(0x10003800) & 0x3F00, 0u);
    EXPECT_EQ(mem_word(vu::vu0_mem, 2, 0), 0x42u);
    EXPECT_EQ(mem_word(vu::vu0_mem, 3, 0), 0x43u);
    EXPECT_EQ(*mem::dma_reg(0, 0) & 0x100, 0u) << "the channel went on and ended";

    // ERR.MII masks the interrupt bit.
    *mem::hw_word(0x10003820) = 1;
    vu::vif_feed(0, words({code(0x60, 1, 4) | IBIT, 0x44, code(0x60, 1, 5), 0x45}));
    EXPECT_FALSE(vu::vifs[0].stalled);
    EXPECT_EQ(mem_word(vu::vu0_mem, 5, 0), 0x45u);
}

TEST_F(Vif, ResetEmptiesTheHoldAndStcDoesNothingWithIt) {
    vu::vif_feed(1, words({code(0x6C, 1, 0), 1, 2}));
    EXPECT_EQ(vu::vifs[1].hold.size(), 12u);
    vu::vif_fbrst(1, 0x9);  // RST with STC acts as RST
    EXPECT_TRUE(vu::vifs[1].hold.empty());
    vu::vif_feed(1, words({code(0x60, 1, 7), 0x99}));
    EXPECT_EQ(mem_word(vu::vu1_mem, 7, 0), 0x99u) << "the next code starts a fresh command";
    EXPECT_EQ(vu::vifs[1].cl, 1u) << "registers survive a reset";
}

TEST_F(Vif, UnknownCodesAreSkippedAsOneWordAndReportedOnce) {
    std::fill(std::begin(vu::vif_warned), std::end(vu::vif_warned), false);
    testing::internal::CaptureStderr();
    vu::vif_feed(0, words({code(0x08, 0, 0), code(0x60, 1, 1), 0x11}));
    vu::vif_feed(1, words({code(0x08, 0, 0x55), code(0x60, 1, 1), 0x12}));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "vif0: unknown code 08000000\n");
    EXPECT_EQ(mem_word(vu::vu0_mem, 1, 0), 0x11u);
    EXPECT_EQ(mem_word(vu::vu1_mem, 1, 0), 0x12u);
}

TEST_F(Vif, RefusedDirectWaitsForTheGifAndTheChannelGoesOn) {
    // PATH3 is inside an IMAGE packet: PATH2 may not cut in.
    std::vector<uint8_t> p3 = cat({bytes({tag(2, true, IMAGE, 0, 0)}), image(1, 0x10)});
    ASSERT_TRUE(gif::gif_send(gif::PATH3, p3, false));
    std::vector<uint8_t> s = words({NOP, NOP, NOP, code(0x50, 0, 2)});
    append(s, bytes({tag(1, true, PACKED, 1, 0xE), {0x55, 0x3F}}));
    append(s, words({code(0x60, 1, 0x30), 0x66, NOP, NOP}));
    std::memcpy(mem::ram_base + 0x4000, s.data(), s.size());
    *mem::dma_reg(1, ps2::dma::MADR) = 0x4000;
    *mem::dma_reg(1, ps2::dma::QWC) = uint32_t(s.size() / 16);
    mem::wr32(0x10009000, 0x101);
    mem::rd32(0x1000E010);
    EXPECT_TRUE(vu::vifs[1].gif_wait);
    EXPECT_EQ(*mem::dma_reg(1, 0) & 0x100, 0x100u);
    EXPECT_TRUE(gs_sink::reg_writes().empty());

    ASSERT_TRUE(gif::gif_send(gif::PATH3, image(1, 0x20), false));  // the IMAGE ends
    EXPECT_FALSE(vu::vifs[1].gif_wait);
    EXPECT_EQ(gs_sink::reg_writes(), (std::vector<std::string>{"3f=55"}));
    EXPECT_EQ(mem_word(vu::vu1_mem, 0x30, 0), 0x66u);
    EXPECT_EQ(*mem::dma_reg(1, 0) & 0x100, 0u);
}

// Both ways of taking the machine back: an in-memory snapshot, and a
// save-state file built and loaded in this process. After either, the VIF
// must write the arrays the units read (a file load that decodes the units'
// memory views as copies leaves the VIF writing arrays the units no longer
// look at).
TEST_F(Vif, SnapshotInTheMiddleOfAnUnpackResumes) {
    std::vector<uint8_t> s = words({code(0x03, 0, 0x40), code(0x02, 0, 0x10), code(0x14, 0, 0), code(0x01, 0, 0x0204)});
    append(s, words({code(0x6D, 8, 0x8000 | 2)}));  // V4-16, CL 4 WL 2, at TOPS + 2
    for (uint32_t k = 0; k < 8 * 2; k++) append(s, words({0x00010001u * (k + 1)}));
    append(s, words({NOP, NOP, NOP}));
    size_t cut = 4 * 12;
    for (bool file : {false, true}) {
        SCOPED_TRACE(file ? "save-state file" : "snapshot");
        vu::vif_reset();
        std::memset(vu::vu1_mem, 0, sizeof vu::vu1_mem);
        vu::vif_feed(1, std::span(s).first(cut));
        ASSERT_FALSE(vu::vifs[1].hold.empty()) << "the UNPACK waits for its data";
        core::Snap_Slot slot;
        std::vector<uint8_t> state;
        if (file) core::state_build(state, 1);
        else core::snap_save(slot);
        vu::vif_feed(1, std::span(s).subspan(cut));
        std::vector<uint8_t> want(vu::vu1_mem, vu::vu1_mem + sizeof vu::vu1_mem);
        vu::Vif after = vu::vifs[1];
        EXPECT_EQ(mem_word(vu::vu1_mem, 0x50 + 2, 0), 1u);

        std::memset(vu::vu1_mem, 0xAB, sizeof vu::vu1_mem);
        vu::vif_reset();
        if (file) ASSERT_EQ(core::state_load_bytes(state), "");
        else core::snap_load(slot);
        EXPECT_EQ(vu::vu1.mem.data(), vu::vu1_mem);
        EXPECT_EQ(vu::vu1.micro.data(), vu::vu1_micro);
        EXPECT_EQ(vu::vu0.mem.data(), vu::vu0_mem);
        EXPECT_EQ(vu::vu0.micro.data(), vu::vu0_micro);
        EXPECT_EQ(vu::vifs[1].hold.size(), cut - 16);
        vu::vif_feed(1, std::span(s).subspan(cut));
        EXPECT_EQ(std::memcmp(want.data(), vu::vu1_mem, want.size()), 0);
        EXPECT_EQ(vu::vifs[1].tops, after.tops);
        EXPECT_EQ(vu::vifs[1].cl, 4u);
        EXPECT_TRUE(vu::vifs[1].hold.empty());
    }
}

}  // namespace
