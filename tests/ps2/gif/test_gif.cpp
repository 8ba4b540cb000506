// The GIF: tag parsing into GS writes, the arbitration between the three
// paths, PATH3 masking, the intermittent-mode rules, GIF_STAT and the queue
// limits, checked against a recording GS.
#include <gtest/gtest.h>

#include <cstring>

#include "core/core_compat.h"
#include "core/core_snap.h"
#include "ps2/cpu/cpu_calls.h"
#include "ps2/gif/gif_internal.h"
#include "ps2/mem/mem.h"
#include "ps2/mem/mem_hw.h"
#include "tests/ps2/gif/gs_sink.h"
#include "tests/ps2/gif/packets.h"

namespace {

namespace gif = ps2::gif;
namespace mem = ps2::mem;
using namespace packets;
using gs_sink::Kind;

// Counts calls of the release hook, which tells a refused PATH2 sender to try again. SetUp zeroes
// it, and a test that installs its own hook has to count there itself.
int releases = 0;
void count_release() { releases++; }

class Gif : public testing::Test {
protected:
    void SetUp() override {
        static bool heap = false;
        // The comma expression puts all three steps under the if, so the heap and the guest RAM
        // are set up once per process while the state below is renewed for each test.
        if (!heap) core::snap_init(core::SNAP_HEAP_SIZE), mem::ram_init(), heap = true;
        std::memset(mem::hwregs, 0, sizeof mem::hwregs);
        mem::dmac_stat = 0;
        ps2::cpu::debug_level = 0;
        // The hook stays null while gif_reset runs, so a lambda left by an earlier test cannot
        // fire and send a packet into the state being cleared. The counting hook goes in
        // afterwards.
        gif::gif_release_hook = nullptr;
        gif::gif_reset();
        gif::gif_release_hook = count_release;
        releases = 0;
        // Also turns packed_accept off, so PACKED data arrives as single register writes unless a
        // test asks for whole runs.
        gs_sink::clear();
        core::compat_reset();
    }
    // Stores the register and then calls the write handler, which also runs the drain. Tests that
    // preset a state by hand store the word alone, so that nothing moves before their own send.
    static void mode(uint32_t v) {
        *mem::hw_word(gif::GIF_MODE) = v;
        gif::gif_mode_write();
    }
    static bool send(uint32_t path, const std::vector<uint8_t>& b, bool hl = false) {
        return gif::gif_send(path, b, hl);
    }
};

// A one-register REGLIST packet that writes value to register reg.
std::vector<uint8_t> reg_packet(uint32_t reg, uint64_t value, bool eop = true) {
    // One loop of one descriptor is an odd count of values, so the zero in the high half is
    // padding and is not written. The packet is 32 bytes: the tag and one data qword.
    return bytes({tag(1, eop, REGLIST, 1, reg), {value, 0}});
}

TEST_F(Gif, TagsTurnIntoRegisterWritesPackedRunsAndImageData) {
    // PACKED refused by the GS: each qword is decoded with its descriptor,
    // NOP yields nothing, A+D names its register in the high half; PRE
    // writes PRIM first; NREG 3 over 2 loops.
    auto p = bytes({tag(2, false, PACKED, 3, 0x0F1E, true, 0x123), {0x11, 0x42}, {0x22, 0}, {0x33, 0},
                    {0x44, 0x50}, {0x55, 0}, {0x66, 0}});
    // REGLIST of 3 values (an odd count drops the last high half); 14 and 15 write nothing.
    auto r = bytes({tag(1, false, REGLIST, 3, 0x3E2), {0x77, 0x88}, {0x99, 0xAA}});
    // NREG 0 means 16 descriptors: one loop of 16 PACKED qwords.
    std::vector<uint8_t> n16 = bytes({tag(1, false, PACKED, 0, 0x0123456789ABCDEFull)});
    // Descriptors are taken from the lowest nibble up: F drops 0x100, and E is A+D, so 0x101 goes
    // to register 0x60. The other qwords ignore their high half.
    for (int i = 0; i < 16; i++) put(n16, {uint64_t(0x100 + i), 0x60});
    auto img = cat({bytes({tag(2, true, IMAGE, 0, 0)}), image(2, 0x10)});
    EXPECT_TRUE(send(gif::PATH3, cat({p, r, n16, img})));

    std::vector<std::string> want = {"00=123", "42=11", "01=22", "50=44", "01=55", "02=77", "03=99", "60=101"};
    // From the third qword on, the descriptor is 15 - i, so the list runs from 0d=102 down to
    // 00=10f.
    for (int i = 2; i < 16; i++) {
        char b[16];
        std::snprintf(b, sizeof b, "%02x=%x", 15 - i, 0x100 + i);
        want.push_back(b);
    }
    EXPECT_EQ(gs_sink::reg_writes(), want);
    EXPECT_EQ(gs_sink::image_bytes(), image(2, 0x10));
    EXPECT_EQ(gs_sink::count(Kind::Q_Reset), 4u) << "one Q reset per tag";
    EXPECT_EQ(gif::gif_arb.apath, 0) << "EOP at the end of the image releases the bus";
}

TEST_F(Gif, PackedRunsGoWholeAndContinueAcrossSends) {
    gs_sink::packed_accept = true;
    auto t = bytes({tag(3, true, PACKED, 2, 0x21)});
    std::vector<uint8_t> d;
    for (int i = 0; i < 6; i++) put(d, {uint64_t(i), 0});
    // NLOOP 3 times NREG 2 makes six qwords. The first send carries the tag and three of them,
    // which ends in the middle of the second loop, so the path has to remember both the loops left
    // and the next descriptor.
    EXPECT_TRUE(send(gif::PATH3, cat({t, std::vector<uint8_t>(d.begin(), d.begin() + 48)})));
    EXPECT_EQ(gif::gif_arb.apath, 3) << "inside the packet PATH3 keeps the bus";
    EXPECT_TRUE(send(gif::PATH3, std::vector<uint8_t>(d.begin() + 48, d.end())));
    ASSERT_EQ(gs_sink::count(Kind::Packed), 2u);
    // Event 0 is the Q reset of the tag; the continued send has no tag and so adds no reset
    // between the two runs.
    const gs_sink::Event& a = gs_sink::events[1];
    const gs_sink::Event& b = gs_sink::events[2];
    EXPECT_EQ(a.reg, 0u);
    EXPECT_EQ(a.nreg, 2u);
    EXPECT_EQ(a.value, 0x21u);
    EXPECT_EQ(a.bytes.size(), 48u);
    EXPECT_EQ(b.reg, 1u) << "the second run starts at the descriptor after the first's last";
    EXPECT_EQ(b.bytes, std::vector<uint8_t>(d.begin() + 48, d.end()));
    EXPECT_EQ(gif::gif_arb.apath, 0);
    EXPECT_EQ(gif::gif_paths[gif::PATH3].nloop, 0);
}

TEST_F(Gif, EmptyTagsKeepOrReleaseTheBusByEop) {
    EXPECT_TRUE(send(gif::PATH1, bytes({tag(0, false, PACKED, 1, 0)})));
    EXPECT_EQ(gif::gif_arb.apath, 1) << "NLOOP 0 without EOP: the packet goes on";
    EXPECT_TRUE(send(gif::PATH1, bytes({tag(0, true, PACKED, 1, 0)})));
    EXPECT_EQ(gif::gif_arb.apath, 0);
}

enum class P3 { None, Packed, Image, Cut };
// Queued bytes are kept by the GIF, so the send returns true and must not be repeated. A refused
// send returns false and the sender keeps its bytes until the release hook runs. The cases below
// expect a refusal just for PATH2.
enum class Out { Goes, Queued, Refused };

struct Arb_Case {
    // Becomes the last part of the gtest name, so it has to be unique in the table and made of
    // letters, digits or underscores.
    const char* name;
    P3 p3;        // what PATH3 is in the middle of
    // The path that owns the bus, counted from 1, with 0 for an idle bus. The path field below
    // counts from 0, so PATH3 is apath 3 but path 2.
    int32_t apath;
    bool imt, mask;
    uint32_t path;
    bool hl;
    Out out;
};

class Arbitration : public Gif, public testing::WithParamInterface<Arb_Case> {};

TEST_P(Arbitration, DecidesWhoGoes) {
    const Arb_Case& c = GetParam();
    *mem::hw_word(gif::GIF_MODE) = (c.imt ? 4 : 0) | (c.mask ? 1 : 0);
    gif::Gif_Path& p3 = gif::gif_paths[gif::PATH3];
    // One PACKED loop with one descriptor is left, so a single data qword finishes it. The IMAGE
    // states below have four qwords left.
    if (c.p3 == P3::Packed) p3 = {1, 0, 1, 0x1, 0, false};
    if (c.p3 == P3::Image || c.p3 == P3::Cut) p3 = {4, 2, 1, 0, 0, false};
    // The owner also needs an open packet, here one REGLIST loop, so that PATH1 really is in the
    // middle of something when the others ask for the bus.
    if (c.apath == 1) gif::gif_paths[gif::PATH1] = {1, 1, 1, 0x1, 0, false};
    gif::gif_arb.apath = c.apath;
    // A cut image leaves the bus idle but PATH3 unfinished; this flag is what sets that state
    // apart from a plain idle bus.
    gif::gif_arb.ip3 = c.p3 == P3::Cut;
    // PATH3 in the middle of a packet continues it; everyone else starts one.
    std::vector<uint8_t> data = c.path == gif::PATH3 && c.p3 != P3::None ? bytes({{0x5A, 0}})
                                                                          : reg_packet(0x3, 0x5A);
    bool r = send(c.path, data, c.hl);
    // Q resets are left out because they carry no data, and Packed events cannot occur while
    // packed_accept is off.
    bool reached = gs_sink::count(Kind::Reg) + gs_sink::count(Kind::Image) > 0;
    switch (c.out) {
    case Out::Goes:
        EXPECT_TRUE(r);
        EXPECT_TRUE(reached);
        break;
    case Out::Queued:
        EXPECT_TRUE(r);
        EXPECT_FALSE(reached);
        // The queue holds the whole packet with its tag, so nothing of it was parsed before it had
        // to wait.
        EXPECT_EQ((c.path == gif::PATH1 ? gif::gif_q1 : gif::gif_q3).size(), data.size());
        break;
    case Out::Refused:
        EXPECT_FALSE(r);
        EXPECT_FALSE(reached);
        EXPECT_TRUE(gif::gif_arb.p2_wait);
        // The kind of the refused transfer is remembered, since a DIRECTHL has to wait in places
        // where a DIRECT may go.
        EXPECT_EQ(gif::gif_arb.p2_hl, c.hl);
        break;
    }
}

// With IMT on, PATH1 and a DIRECT may cut into PATH3's IMAGE data but not into PACKED data. A
// DIRECTHL never cuts and is refused even on an idle bus between the halves of an image. The mask
// holds PATH3 at a packet boundary, not inside a packet.
INSTANTIATE_TEST_SUITE_P(
    Gif, Arbitration,
    testing::Values(Arb_Case{"IdlePath1", P3::None, 0, false, false, 0, false, Out::Goes},
                    Arb_Case{"IdlePath2", P3::None, 0, false, false, 1, false, Out::Goes},
                    Arb_Case{"IdleDirectHl", P3::None, 0, false, false, 1, true, Out::Goes},
                    Arb_Case{"IdlePath3", P3::None, 0, false, false, 2, false, Out::Goes},
                    Arb_Case{"MaskedPath3", P3::None, 0, false, true, 2, false, Out::Queued},
                    Arb_Case{"MaskWaitsForTheEndOfThePacket", P3::Packed, 3, false, true, 2, false, Out::Goes},
                    Arb_Case{"DirectHlBetweenImageHalves", P3::Cut, 0, true, false, 1, true, Out::Refused},
                    Arb_Case{"DirectBetweenImageHalves", P3::Cut, 0, true, false, 1, false, Out::Goes},
                    Arb_Case{"Path2BehindPacked", P3::Packed, 3, true, false, 1, false, Out::Refused},
                    Arb_Case{"Path1BehindPacked", P3::Packed, 3, true, false, 0, false, Out::Queued},
                    Arb_Case{"Path1BehindImageWithoutImt", P3::Image, 3, false, false, 0, false, Out::Queued},
                    Arb_Case{"Path1CutsImageWithImt", P3::Image, 3, true, false, 0, false, Out::Goes},
                    Arb_Case{"Path2CutsImageWithImt", P3::Image, 3, true, false, 1, false, Out::Goes},
                    Arb_Case{"DirectHlNeverCuts", P3::Image, 3, true, false, 1, true, Out::Refused},
                    Arb_Case{"Path3BehindPath1", P3::None, 1, false, false, 2, false, Out::Queued},
                    Arb_Case{"Path2BehindPath1", P3::None, 1, false, false, 1, false, Out::Refused}),
    [](const testing::TestParamInfo<Arb_Case>& i) { return std::string(i.param.name); });

TEST_F(Gif, QueuedPath1GoesBeforeQueuedPath3AndARefusedPath2WaitsForTheEop) {
    // PATH3 owns the bus inside a PACKED packet.
    EXPECT_TRUE(send(gif::PATH3, bytes({tag(2, true, PACKED, 1, 0x1), {0x30, 0}})));
    // PATH2 has no queue here: the refusal shows as P2Q in GIF_STAT, and the same packet is sent
    // again from the hook below.
    EXPECT_FALSE(send(gif::PATH2, reg_packet(0x3, 0x20)));
    EXPECT_EQ(gif::gif_stat_read(0) >> 7 & 1, 1u) << "P2Q";
    EXPECT_TRUE(send(gif::PATH1, reg_packet(0x3, 0x10)));
    // VIF1 resends its held DIRECT when released.
    gif::gif_release_hook = [] {
        releases++;
        EXPECT_TRUE(gif::gif_send(gif::PATH2, reg_packet(0x3, 0x20), false));
    };
    // The end of PATH3's packet: its next packet waits behind the queued
    // PATH1 and the refused PATH2, which the drain runs first.
    EXPECT_TRUE(send(gif::PATH3, cat({bytes({{0x31, 0}}), reg_packet(0x3, 0x32)})));
    EXPECT_EQ(releases, 1);
    // The two 01 writes are PATH3's open packet. PATH1's 10 comes before PATH2's 20 although PATH2
    // asked first, and 32, sent along with the end of the first packet, comes last.
    EXPECT_EQ(gs_sink::reg_writes(), (std::vector<std::string>{"01=30", "01=31", "03=10", "03=20", "03=32"}));
    EXPECT_TRUE(gif::gif_idle());
    EXPECT_EQ(gif::gif_q3.size(), 0u);
}

TEST_F(Gif, AnImtImageIsCutByPath1AndPath3Resumes) {
    mode(4);
    // Two of the six image qwords are sent, so PATH3 holds the bus with four to go when PATH1
    // arrives. The later image(4, 32) carries on the byte count from there.
    EXPECT_TRUE(send(gif::PATH3, cat({bytes({tag(6, true, IMAGE, 0, 0)}), image(2, 0)})));
    EXPECT_EQ(gif::gif_arb.apath, 3);
    EXPECT_TRUE(send(gif::PATH1, reg_packet(0x3, 0x77)));
    EXPECT_EQ(gif::gif_arb.apath, 3) << "the drain hands the bus back to PATH3 after PATH1's packet";
    EXPECT_EQ(gif::gif_stat_read(0) & 0x20, 0u) << "IP3 clears when PATH3 takes the bus back";
    EXPECT_TRUE(send(gif::PATH3, image(4, 32)));
    ASSERT_EQ(gs_sink::events.size(), 5u);
    EXPECT_EQ(gs_sink::events[2].kind, Kind::Q_Reset) << "PATH1's tag comes between the image's halves";
    EXPECT_EQ(gs_sink::events[3].kind, Kind::Reg);
    EXPECT_EQ(gs_sink::image_bytes(), image(6, 0));
    EXPECT_EQ(gif::gif_arb.apath, 0);
}

TEST_F(Gif, AnImtImageYieldsEveryEightQwordsToAWaitingDirect) {
    mode(4);
    // Without EOP this PACKED tag and the IMAGE tag after it form one packet. The waiting DIRECT
    // therefore gets no turn between them, and its first chance comes inside the image.
    EXPECT_TRUE(send(gif::PATH3, bytes({tag(1, false, PACKED, 1, 0x1)})));
    EXPECT_FALSE(send(gif::PATH2, reg_packet(0x3, 0x20)));
    // VIF1 resends its DIRECT when released, as VIF1 does.
    static bool resent;
    // The variable is static so that the lambda can set it without a capture; it is cleared here
    // because it would keep its value if the test ran again in the same process.
    resent = false;
    gif::gif_release_hook = [] { resent = gif::gif_send(gif::PATH2, reg_packet(0x3, 0x20), false); };
    EXPECT_TRUE(send(gif::PATH3, cat({bytes({{0x30, 0}, tag(100, true, IMAGE, 0, 0)}), image(100, 0)})));
    EXPECT_TRUE(resent);
    // 8 qwords of image, then the DIRECT, then the rest of the image.
    size_t at = 0;
    while (gs_sink::events[at].kind != Kind::Image) at++;
    // 128 bytes are the eight qwords sent before the yield. The next two events are the DIRECT's
    // tag and its register write.
    EXPECT_EQ(gs_sink::events[at].bytes.size(), 128u);
    EXPECT_EQ(gs_sink::events[at + 1].kind, Kind::Q_Reset);
    EXPECT_EQ(gs_sink::events[at + 2].value, 0x20u);
    EXPECT_EQ(gs_sink::image_bytes(), image(100, 0));
    EXPECT_TRUE(gif::gif_idle());
}

TEST_F(Gif, ADirectHlWaitsForTheEndOfACutImage) {
    // PATH3 was cut inside an image of 4 more qwords and the bus is idle.
    *mem::hw_word(gif::GIF_MODE) = 4;
    // Sets up the cut by hand: four IMAGE qwords left, with no owner on the bus. The first send
    // uses two of them and leaves two for the end of the test.
    gif::gif_paths[gif::PATH3] = {4, 2, 1, 0, 0, false};
    gif::gif_arb.ip3 = true;
    EXPECT_TRUE(send(gif::PATH3, image(2, 0)));
    EXPECT_EQ(gif::gif_arb.apath, 3) << "PATH3 takes the bus back to go on inside its packet";
    EXPECT_FALSE(gif::gif_arb.ip3);
    // Puts the state back to a cut image on an idle bus, now with two qwords left, so that the
    // DIRECTHL is refused because of the image and not because of an owner.
    gif::gif_arb.apath = 0;
    gif::gif_arb.ip3 = true;
    EXPECT_FALSE(send(gif::PATH2, reg_packet(0x3, 0x20), true));
    // IMT is already set; the call is made for the drain, which gives the bus back to PATH3
    // instead of releasing PATH2.
    mode(4);
    EXPECT_EQ(releases, 0) << "the drain passes over a DIRECTHL behind the image";
    EXPECT_EQ(gif::gif_arb.apath, 3);
    EXPECT_TRUE(send(gif::PATH3, image(2, 32)));
    EXPECT_EQ(releases, 1) << "the image's end lets it go";
}

TEST_F(Gif, MaskedPath3WaitsUntilUnmaskedAndStatusShowsTheBacklog) {
    gif::gif_m3p_set(true);
    // The tag and 32 qwords make 528 bytes of backlog, well past the 16 qwords that FQC can show.
    auto p = cat({bytes({tag(32, true, IMAGE, 0, 0)}), image(32, 0)});
    EXPECT_TRUE(send(gif::PATH3, p));
    EXPECT_EQ(gs_sink::events.size(), 0u);
    uint32_t stat = gif::gif_stat_read(0);
    EXPECT_EQ(stat & 0x42, 0x42u) << "M3P and P3Q";
    EXPECT_EQ(stat >> 24, 16u) << "FQC counts at most 256 bytes of backlog";
    EXPECT_TRUE(gif::gif_q3_backlog());
    gif::gif_m3p_set(false);
    EXPECT_EQ(gs_sink::image_bytes(), image(32, 0));
    EXPECT_FALSE(gif::gif_arb.dma_hold);
    // Bit 2 stands for DMA channel 2, the GIF channel; SetUp cleared the word, so the bit was
    // raised in this test.
    EXPECT_EQ(mem::dmac_stat & 4, 4u) << "the drain ends the held GIF channel";
}

TEST_F(Gif, StatusPolledWithoutProgressIsOneCompatibilityNote) {
    // A tag without its data keeps PATH3 on the bus, so GIF_STAT reads the same each time and the
    // polls below see no progress.
    EXPECT_TRUE(send(gif::PATH3, bytes({tag(1, true, PACKED, 1, 0x1)})));
    EXPECT_FALSE(send(gif::PATH2, reg_packet(0x3, 1)));
    uint32_t a = gif::gif_stat_read(0x00100040);
    // 0x80 is P2Q, 0x200 is OPH and 0xC00 is APATH with the value 3.
    EXPECT_EQ(a & 0xE80, 0xE80u) << "P2Q, OPH and APATH 3";
    gif::gif_stat_read(0x00100040);
    gif::gif_stat_read(0x00100040);
    ASSERT_EQ(core::compat_notes().size(), 1u);
    EXPECT_EQ(core::compat_notes()[0].key.kind, 30);
    EXPECT_EQ(core::compat_notes()[0].key.a, 0x00100040u);
    // Three reads from one address are expected to give a single note with a count of 2, keyed by
    // the value passed to gif_stat_read.
    EXPECT_EQ(core::compat_notes()[0].seen.n, 2);
}

TEST_F(Gif, ResetClearsEverythingEndsHeldDmaAndReleasesPath2) {
    gif::gif_m3p_set(true);
    EXPECT_TRUE(send(gif::PATH3, cat({bytes({tag(32, true, IMAGE, 0, 0)}), image(32, 0)})));
    EXPECT_TRUE(gif::gif_q3_backlog());
    // Set by hand, because a PATH2 packet sent now would find the bus idle and go through instead
    // of being refused.
    gif::gif_arb.p2_wait = true;
    // Nonzero on purpose, so the check for 0 after the reset proves that the register was cleared.
    // Both writes go through the memory bus as a guest's would.
    mem::wr32(gif::GIF_MODE, 5);
    mem::wr32(gif::GIF_CTRL, 1);
    EXPECT_EQ(releases, 1);
    EXPECT_EQ(mem::dmac_stat & 4, 4u);
    EXPECT_EQ(*mem::hw_word(gif::GIF_MODE), 0u);
    EXPECT_TRUE(gif::gif_idle());
    EXPECT_EQ(gif::gif_stat_read(0), 0u);
    // The queued image is thrown away by the reset; none of it may reach the GS.
    EXPECT_EQ(gs_sink::events.size(), 0u);
}

TEST_F(Gif, TheBusFifoFeedsPath3) {
    auto p = reg_packet(0x3, 0x99);
    // One 128-bit store carries one qword, so the tag and its data arrive in separate writes and
    // PATH3 has to keep the parsed tag between them.
    mem::wr128(0x10006000, p.data());
    mem::wr128(0x10006000, p.data() + 16);
    EXPECT_EQ(gs_sink::reg_writes(), (std::vector<std::string>{"03=99"}));
}

void overflow_path1() {
    // PATH3 owns the bus inside a PACKED packet, so the zero bytes below are queued for PATH1 and
    // not parsed. The first send stops 16 bytes short of the limit and the second goes 16 bytes
    // past it.
    gif::gif_paths[gif::PATH3] = {1, 0, 1, 0x1, 0, false};
    gif::gif_arb.apath = 3;
    gif::gif_send(gif::PATH1, std::vector<uint8_t>(gif::Q1_MAX - 16), false);
    gif::gif_send(gif::PATH1, std::vector<uint8_t>(32), false);
}

void overflow_path3() {
    gif::gif_m3p_set(true);
    // Fills the queue exactly to its limit, which is allowed; one more qword is what stops the
    // machine. The mask keeps PATH3 from draining.
    gif::gif_send(gif::PATH3, std::vector<uint8_t>(gif::Q3_MAX), false);
    gif::gif_send(gif::PATH3, std::vector<uint8_t>(16), false);
}

using Gif_Death = Gif;
TEST_F(Gif_Death, QueuesPastTheirLimitsStopTheMachine) {
    // EXPECT_EXIT runs the call in a child process, so the exit does not end the test program and
    // the second case does not see the state of the first. The text is a regular expression
    // matched against stderr, hence the escaped parentheses.
    EXPECT_EXIT(overflow_path1(), testing::ExitedWithCode(1),
                "gif: PATH1 queue overflow \\(65520 bytes waiting, 32 more\\): XGKICKs held too long");
    EXPECT_EXIT(overflow_path3(), testing::ExitedWithCode(1),
                "gif: PATH3 queue overflow \\(4194304 bytes waiting, 16 more\\): GIF DMA held too long");
}

}  // namespace
