// The IPU: its registers and FIFOs, commands that wait for their input in the
// command coroutine, VDEC and FDEC on hand-made bit strings, the colour
// conversion and packing worked by hand, the integer IDCT against a double
// precision transform, and ffmpeg's intra movies decoded through the DMA
// channels and compared with ffmpeg's own pictures.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <random>

#include <unistd.h>

#include "core/core_snap.h"
#include "ps2/cpu/cpu_calls.h"
#include "ps2/dma/dma.h"
#include "ps2/ipu/ipu_internal.h"
#include "ps2/mem/mem.h"
#include "ps2/mem/mem_hw.h"
#include "tests/ps2/mem/device_machine.h"
#include "tests/ps2/ipu/movie.h"

namespace {

namespace ipu = ps2::ipu;
namespace mem = ps2::mem;

constexpr uint32_t CMD = 0x10002000, CTRL = 0x10002010, BP = 0x10002020, TOP = 0x10002030;
constexpr uint32_t CH3 = 0x1000B000, CH4 = 0x1000B400;
constexpr uint32_t IN_FIFO = 0x10007010, OUT_FIFO = 0x10007000;
constexpr uint64_t BUSY63 = 1ull << 63;

class Ipu : public testing::Test {
protected:
    void SetUp() override {
        device_machine::machine_once({ipu::ipu_snap});
        device_machine::bus_clear();
        mem::wr32(CTRL, 1u << 30);
        mem::intc_stat = 0;
    }

    static bool intc() { return mem::intc_stat & (1u << mem::INTC_IPU); }
    // Feeds bytes through the toIPU channel in normal mode.
    static void feed(const std::vector<uint8_t>& b, uint32_t at = 0x200000) {
        std::vector<uint8_t> padded = b;
        padded.resize((b.size() + 15) & ~size_t(15));
        std::memcpy(mem::ram_base + at, padded.data(), padded.size());
        mem::wr32(CH4 + 0x10, at);
        mem::wr32(CH4 + 0x20, uint32_t(padded.size() / 16));
        mem::wr32(CH4, 0x100);
    }
    static void fifo(const std::vector<uint8_t>& b) {
        for (size_t k = 0; k < b.size(); k += 16) {
            uint8_t q[16] = {};
            std::memcpy(q, b.data() + k, std::min<size_t>(16, b.size() - k));
            mem::wr128(IN_FIFO, q);
        }
    }
};

// Bits written as text ("0101 1"), packed most significant first, zero padded.
std::vector<uint8_t> bits(const std::string& s, size_t min_bytes = 16) {
    std::vector<uint8_t> out;
    int n = 0;
    for (char c : s) {
        if (c != '0' && c != '1') continue;
        if (n % 8 == 0) out.push_back(0);
        if (c == '1') out.back() |= uint8_t(0x80 >> (n % 8));
        n++;
    }
    if (out.size() < min_bytes) out.resize(min_bytes);
    return out;
}

TEST_F(Ipu, RegistersBclrSetthResetAndIdp) {
    fifo(bits("1010"));
    mem::wr32(CMD, 0x00000045);  // BCLR at bit 0x45
    EXPECT_EQ(mem::rd64(BP), 0x45u);
    EXPECT_TRUE(intc());
    EXPECT_FALSE(mem::rd64(CTRL) & (1u << 31));

    mem::wr32(CTRL, 3u << 16);
    EXPECT_EQ((mem::rd64(CTRL) >> 16) & 3, 1u);

    mem::intc_stat = 0;
    mem::wr32(CMD, 0xA0000000);  // unknown code: ends at once
    EXPECT_TRUE(intc());
    EXPECT_FALSE(ipu::ipu_running());
}

TEST_F(Ipu, CmdReadShowsTheNextBitsWithoutTakingThem) {
    fifo({0x12, 0x34, 0x56, 0x78, 0x9A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(mem::rd64(CMD), 0x12345678u);
    EXPECT_EQ(mem::rd64(CMD), 0x12345678u);
    EXPECT_EQ(mem::rd64(BP) & 0x7F, 0u);
    EXPECT_EQ(mem::rd64(BP) >> 16, 1u);  // one quadword in the bit buffer
}

TEST_F(Ipu, FifosDropOverflowAndAnswerZeroWhenEmpty) {
    for (int k = 0; k < 9; k++) fifo(std::vector<uint8_t>(16, uint8_t(k)));
    EXPECT_EQ(mem::rd64(CTRL) & 0xF, 8u);
    EXPECT_EQ(mem::rd128(OUT_FIFO), mem::u128(0));
}

TEST_F(Ipu, CommandWaitsForInputAcrossTransfersAndResetEndsIt) {
    // SETIQ with no input: busy until 64 bytes have come.
    mem::wr32(CMD, 0x50000000);
    EXPECT_TRUE(mem::rd64(CTRL) & (1u << 31));
    std::vector<uint8_t> m(64);
    for (int k = 0; k < 64; k++) m[size_t(k)] = uint8_t(k + 1);
    feed(std::vector<uint8_t>(m.begin(), m.begin() + 32));
    EXPECT_TRUE(ipu::ipu_running());
    EXPECT_FALSE(intc());
    feed(std::vector<uint8_t>(m.begin() + 32, m.end()), 0x300000);
    EXPECT_FALSE(ipu::ipu_running());
    EXPECT_TRUE(intc());
    EXPECT_EQ(std::memcmp(ipu::ipu.iq, m.data(), 64), 0);

    // FDEC waiting, then a reset: all empty, the next command runs afresh.
    mem::wr32(CMD, 0x40000000);
    EXPECT_EQ(mem::rd64(TOP) & BUSY63, BUSY63);
    mem::wr32(CTRL, 1u << 30);
    EXPECT_FALSE(ipu::ipu_running());
    EXPECT_EQ(mem::rd64(BP), 0u);
    EXPECT_EQ(mem::rd64(CTRL) & 0xFF, 0u);
    fifo({0xCA, 0xFE, 0xBA, 0xBE});
    mem::wr32(CMD, 0x40000000);
    EXPECT_EQ(mem::rd64(CMD), 0xCAFEBABEu);
}

TEST_F(Ipu, FdecAndVdecOnHandMadeBits) {
    struct Case {
        uint32_t ctrl, cmd;
        std::string in;
        uint32_t data;
        bool ecd;
    };
    const Case cases[] = {
        {0, 0x40000008, "11111111 00000000 00000000 00000001 10110111", 0x000001B7, true},  // FDEC FB 8
        {0, 0x40000000, "1100 1010", 0xCA000000, false},
        {0, 0x38000000, "010", 0x00020001, false},                 // VDEC motion_code +1
        {0, 0x38000000, "011", 0xFFFFFFFF, false},                 // motion_code -1
        {0, 0x38000000, "1", 0x00010000, false},                   // motion_code 0
        {0, 0x38000000, "0000 0011 000", 0x000A0010, false},       // motion_code +16
        {0, 0x30000000, "0000 0001 000", 0x000B0023, false},       // escape
        {0, 0x30000000, "0000 0001 111", 0, true},                 // stuffing, MPEG-2
        {1u << 23, 0x30000000, "0000 0001 111", 0x000B0022, false},  // stuffing, MPEG-1
        {0, 0x30000000, "0000 0011 000", 0x000B0021, false},       // increment 33
        {0, 0x30000000, "011", 0x00030002, false},
        {0, 0x30000000, "0000 0000 0000", 0, true},                // no code
        {1u << 24, 0x34000000, "01", 0x11, false},                 // I macroblock_type, quantiser
        {2u << 24, 0x34000000, "00010", 0x9A, false},              // P: forward, coded, quantiser
        {3u << 24, 0x34000000, "11", 0x2008E, false},              // B: interpolated, coded
        {4u << 24, 0x34000000, "1", 0x10001, false},               // D
        {0, 0x3C000000, "11", 0xFFFFFFFF, false},                  // dmvector -1
        {0, 0x3C000000, "0", 0x00010000, false},                   // dmvector 0
        {0, 0x38000000, "0000 0000 0000", 0, true},                // no motion_code
        {2u << 24, 0x34000000, "0000 0000", 0, true},              // no P macroblock_type
        {1u << 24, 0x34000000, "0010", 0, true},                   // no I macroblock_type
        {5u << 24, 0x34000000, "1111", 0, true},                   // no such picture type
    };
    for (const Case& c : cases) {
        mem::wr32(CTRL, 1u << 30);
        mem::wr32(CTRL, c.ctrl);
        fifo(bits(c.in, 32));
        mem::wr32(CMD, c.cmd);
        SCOPED_TRACE(c.in);
        EXPECT_FALSE(ipu::ipu_running());
        EXPECT_EQ(uint32_t(mem::rd64(CMD)), c.data);
        EXPECT_EQ(bool(mem::rd64(CTRL) & (1u << 14)), c.ecd);
    }
}

TEST_F(Ipu, BdecNonIntraWithoutCodedBlocksOutputsZerosStraightToMemory) {
    // coded_block_pattern 0 ("0000 0000 1"), then a start code.
    fifo(bits("0000 0000 1 0000000 00000000 00000000 00000001 10110011", 32));
    std::memset(mem::ram_base + 0x400000, 0xEE, 48 * 16);
    mem::wr32(CH3 + 0x10, 0x400000);
    mem::wr32(CH3 + 0x20, 48);
    mem::wr32(CH3, 0x100);
    mem::wr32(CMD, 0x20000000);
    EXPECT_FALSE(ipu::ipu_running());
    EXPECT_EQ(mem::rd32(CH3) & 0x100, 0u);  // the channel ended
    EXPECT_EQ(mem::rd64(CTRL) & 0xF0, 0u);  // nothing went through the FIFO
    for (int k = 0; k < 48 * 16; k++) ASSERT_EQ(mem::ram_base[0x400000 + k], 0) << k;
    EXPECT_TRUE(mem::rd64(CTRL) & (1u << 15));
    EXPECT_EQ(uint32_t(mem::rd64(TOP)), 0x000001B3u);
}

// An intra macroblock of MPEG-2 with every DC differential 0 and one AC
// coefficient of level +1 at scan position 1 in each block, to the byte.
const std::string INTRA_MB = "100 110 10  100 110 10  100 110 10  100 110 10  00 110 10  00 110 10  00";
const std::string START_CODE = "0000 0000 0000 0000 0000 0000 0000 0001 1011 0011";

// BDEC of one macroblock into memory; its 48 quadwords of 16-bit samples.
std::vector<int16_t> bdec_out(uint32_t cmd, const std::string& in) {
    mem::wr32(CTRL, 1u << 30);
    std::memset(mem::ram_base + 0x400000, 0xEE, 48 * 16);
    mem::wr32(CH3 + 0x10, 0x400000);
    mem::wr32(CH3 + 0x20, 48);
    mem::wr32(CH3, 0x100);
    std::vector<uint8_t> b = bits(in, 64);
    b.resize((b.size() + 15) & ~size_t(15));
    for (size_t k = 0; k < b.size(); k += 16) mem::wr128(IN_FIFO, b.data() + k);
    mem::wr32(CMD, cmd);
    std::vector<int16_t> out(384);
    std::memcpy(out.data(), mem::ram_base + 0x400000, 768);
    return out;
}

// What the decoder makes of what is not a valid stream: each ends where its
// command defines (or waits, for input that has not come) and never runs
// away.
TEST_F(Ipu, BadInputEndsOrWaitsAsDefined) {
    for (uint8_t& w : ipu::ipu.iq) w = 16;
    // Quantiser scale 0 (linear, and code 0 of the non-linear table) leaves
    // only the DC: flat blocks, where a scale of 16 gives a pattern. Each
    // block has one coefficient of level 40 at scan position 1.
    const std::string level40 = "0000 0000 0010 000 0  10";
    const std::string mb40 = "100" + level40 + "100" + level40 + "100" + level40 + "100" + level40 + "00" + level40 +
                             "00" + level40 + "0000";
    struct Case {
        uint32_t ctrl, cmd;
        bool flat;
    };
    const Case qs_cases[] = {
        {0, 0x2C000000, true},               // BDEC intra, DCR, QSC 0
        {1u << 22, 0x2C000000, true},        // non-linear QSC 0
        {0, 0x2C080000, false},              // QSC 8: scale 16
        {1u << 22, 0x2C100000, false},       // non-linear QSC 16: scale 24
    };
    for (const Case& c : qs_cases) {
        SCOPED_TRACE(c.cmd);
        mem::wr32(CTRL, 1u << 30);
        mem::wr32(CTRL, c.ctrl);
        std::vector<uint8_t> b = bits(mb40 + START_CODE, 32);
        mem::wr32(CH3 + 0x10, 0x400000);
        mem::wr32(CH3 + 0x20, 48);
        mem::wr32(CH3, 0x100);
        fifo(b);
        mem::wr32(CMD, c.cmd);
        ASSERT_FALSE(ipu::ipu_running());
        EXPECT_TRUE(mem::rd64(CTRL) & (1u << 15));  // SCD
        const int16_t* y = reinterpret_cast<const int16_t*>(mem::ram_base + 0x400000);
        bool flat = true;
        for (int k = 0; k < 384; k++) flat = flat && y[k] == 128;
        EXPECT_EQ(flat, c.flat);
    }

    // A coefficient code that matches nothing (twelve zeros) ends its block:
    // the rest of the macroblock is read from the bits after it, and the
    // command ends with its 48 quadwords out.
    std::vector<int16_t> cut = bdec_out(0x2C080000, "100 110 0000 0000 0000 1111 00000" + START_CODE);
    EXPECT_FALSE(ipu::ipu_running());
    EXPECT_NE(cut[0], int16_t(0xEEEE));
    EXPECT_NE(cut[383], int16_t(0xEEEE));
    // A coded_block_pattern that matches nothing counts as no coded block.
    std::vector<int16_t> none = bdec_out(0x20000000, "0000 0000 0000 0000 0000 0000" + START_CODE);
    EXPECT_FALSE(ipu::ipu_running());
    EXPECT_EQ(none, std::vector<int16_t>(384, 0));

    // A stream cut in the middle of a block (one quadword of a first block
    // of 40 coefficients) leaves the command waiting, its output not yet
    // written; a reset ends it and the next command runs.
    std::string long_block = "100";
    for (int k = 0; k < 40; k++) long_block += "110";
    mem::wr32(CTRL, 1u << 30);
    mem::wr32(CH3 + 0x10, 0x400000);
    mem::wr32(CH3 + 0x20, 48);
    mem::wr32(CH3, 0x100);
    mem::wr128(IN_FIFO, bits(long_block + "110 110 110", 16).data());
    mem::wr32(CMD, 0x2C080000);
    EXPECT_TRUE(ipu::ipu_running());
    EXPECT_EQ(mem::rd32(CH3 + 0x20), 48u);
    EXPECT_EQ(mem::rd64(TOP) & BUSY63, BUSY63);
    mem::wr32(CTRL, 1u << 30);
    EXPECT_FALSE(ipu::ipu_running());
    std::vector<int16_t> whole = bdec_out(0x2C080000, INTRA_MB + START_CODE);
    EXPECT_FALSE(ipu::ipu_running());
    EXPECT_NE(whole[0], int16_t(0xEEEE));
}

// Random bytes as the stream of every command under random IPU_CTRL flags,
// with the output going to memory or left in the FIFO: each command ends or
// waits for more, the registers stay in range, and a reset ends whatever is
// left. (The sanitizer build runs this too.)
TEST_F(Ipu, RandomStreamsNeverRunAway) {
    std::mt19937 rng(31);
    for (int n = 0; n < 400; n++) {
        SCOPED_TRACE(n);
        mem::wr32(CTRL, 1u << 30);
        mem::wr32(CTRL, rng() & 0x07F30000);
        if (n & 1) {
            mem::wr32(CH3 + 0x10, 0x400000);
            mem::wr32(CH3 + 0x20, 0x2000);
            mem::wr32(CH3, 0x100);
        }
        std::vector<uint8_t> b(512);
        for (uint8_t& v : b) v = uint8_t(rng());
        // Runs of zeros make start codes and the codes that zeros begin.
        if (n % 3 == 0) std::fill(b.begin() + rng() % 256, b.begin() + 256 + rng() % 256, 0);
        uint32_t cmd = uint32_t(1 + n % 8) << 28 | (rng() & 0x0FFFFFFF);
        if ((cmd >> 28) >= 7) cmd = (cmd & ~0x7FFu) | (rng() % 4);  // CSC and PACK: a few macroblocks
        feed(b, 0x200000 + uint32_t(n % 4) * 0x1000);
        mem::wr32(CMD, cmd);
        uint64_t ctrl = mem::rd64(CTRL), bp = mem::rd64(BP);
        EXPECT_LE(ctrl & 0xF, 8u);
        EXPECT_LE((ctrl >> 4) & 0xF, 8u);
        EXPECT_LE(bp >> 16, 3u);
        for (int k = 0; k < 10; k++) mem::rd128(OUT_FIFO);
        mem::wr32(CTRL, 1u << 30);
        ASSERT_FALSE(ipu::ipu_running());
        ASSERT_EQ(mem::rd64(BP) & ~0xF00ull, 0u);  // the FIFO refills from the channel still running
    }
}

// A command word written while another command runs changes IPU_CMD's word
// and its BUSY bits, not the running command, which goes on with what comes
// after; a BCLR meanwhile empties only the input it has not taken yet.
TEST_F(Ipu, CommandsWrittenWhileBusyLeaveTheRunningCommand) {
    std::vector<uint8_t> m(64);
    for (int k = 0; k < 64; k++) m[size_t(k)] = uint8_t(200 - k);
    mem::wr32(CMD, 0x50000000);  // SETIQ, waiting for 64 bytes
    fifo(std::vector<uint8_t>(m.begin(), m.begin() + 32));
    mem::wr32(CMD, 0x40000000);  // FDEC: only the word and the BUSY bits
    EXPECT_TRUE(ipu::ipu_running());
    EXPECT_EQ(mem::rd64(CMD) & BUSY63, BUSY63);
    EXPECT_EQ(mem::rd64(TOP) & BUSY63, BUSY63);
    mem::wr32(CMD, 0x00000000);  // BCLR
    EXPECT_EQ(mem::rd64(BP), 0u);
    EXPECT_TRUE(ipu::ipu_running());
    fifo(std::vector<uint8_t>(m.begin() + 32, m.end()));
    fifo(std::vector<uint8_t>(16, 0x77));
    EXPECT_FALSE(ipu::ipu_running());
    EXPECT_EQ(std::memcmp(ipu::ipu.iq, m.data(), 64), 0);
    EXPECT_EQ(mem::rd64(CMD) & BUSY63, 0u);
    EXPECT_EQ(mem::rd64(TOP) & BUSY63, 0u);
    // The FDEC never ran: what follows is still there.
    EXPECT_EQ(uint32_t(mem::rd64(CMD)), 0x77777777u);
}

// A BCLR to bit 127 while CSC waits for its macroblock leaves the bit pointer
// off a byte boundary with less than a byte before the end of a quadword at
// every step of the read: the bytes are taken from bit 127 on, across each
// quadword's end, and the command neither hangs nor ends early.
TEST_F(Ipu, ABclrOffAByteBoundaryWhileCscWaitsReadsFromThatBit) {
    std::vector<uint8_t> mb(384);
    for (size_t k = 0; k < mb.size(); k++) mb[k] = uint8_t(k * 37 + 11);
    std::vector<uint8_t> stream(400, 0);  // 127 bits of padding, then mb
    for (size_t k = 0; k < mb.size() * 8; k++)
        if ((mb[k / 8] >> (7 - k % 8)) & 1) stream[(127 + k) / 8] |= uint8_t(0x80 >> ((127 + k) % 8));
    auto run = [&] {
        mem::wr32(CH3 + 0x10, 0x400000);
        mem::wr32(CH3 + 0x20, 64);
        mem::wr32(CH3, 0x100);
        mem::wr32(CMD, 0x70000001);  // CSC of one macroblock to RGB32, no input yet
        mem::wr32(CMD, 0x0000007F);  // BCLR to bit 127
        feed(std::vector<uint8_t>(stream.begin(), stream.begin() + 384));
    };
    // A hang here would hold the whole test program, so it is first tried in
    // a child with a deadline.
    EXPECT_EXIT(
        {
            alarm(10);
            run();
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
    if (HasFailure()) return;
    run();
    EXPECT_TRUE(ipu::ipu_running());  // 24 quadwords hold 368 whole bytes from bit 127
    feed(std::vector<uint8_t>(stream.begin() + 384, stream.end()), 0x300000);
    EXPECT_FALSE(ipu::ipu_running());
    EXPECT_EQ(std::memcmp(&ipu::ipu.mb8, mb.data(), mb.size()), 0);
    EXPECT_EQ(mem::rd32(CH3 + 0x20), 0u);  // all 64 quadwords of the picture went out
}

// After a slice the zeros lead to a start code (SCD) or to something else
// (ECD); a start code that comes in a later transfer than the zeros before it
// is waited for, and so is the rest of a stream that stops in zeros.
TEST_F(Ipu, SliceEndFindsTheStartCodeAcrossTransfers) {
    const std::string cbp0 = "0000 0000 1 0000000";  // BDEC non-intra, no coded block, to the byte
    auto bdec = [](const std::vector<uint8_t>& first) {
        mem::wr32(CTRL, 1u << 30);
        mem::wr32(CH3 + 0x10, 0x400000);
        mem::wr32(CH3 + 0x20, 48);
        mem::wr32(CH3, 0x100);
        feed(first);
        mem::wr32(CMD, 0x20000000);
    };
    bdec(bits(cbp0 + "00000000 11111111 00000001 10110011", 16));
    EXPECT_FALSE(ipu::ipu_running());
    EXPECT_EQ(mem::rd64(CTRL) & 0xC000, 0x4000u);  // ECD, no SCD
    EXPECT_EQ(uint32_t(mem::rd64(TOP)), 0x00FF01B3u);

    bdec(bits(cbp0 + "00000000 00000000", 3));
    EXPECT_TRUE(ipu::ipu_running());
    EXPECT_EQ(mem::rd64(TOP) & BUSY63, BUSY63);
    feed({0x00, 0x01, 0xB3, 0x12, 0x34}, 0x300000);
    EXPECT_FALSE(ipu::ipu_running());
    EXPECT_EQ(mem::rd64(CTRL) & 0xC000, 0x8000u);  // SCD
    EXPECT_EQ(mem::rd64(TOP), 0x000001B3u);
}

TEST_F(Ipu, OutputWaitsInTheFifoUntilItIsRead) {
    // CSC of one macroblock to RGB16 (32 quadwords) with no fromIPU channel.
    std::vector<uint8_t> mb(384, 128);
    std::fill(mb.begin(), mb.begin() + 256, 235);
    fifo(std::vector<uint8_t>(mb.begin(), mb.begin() + 128));
    mem::wr32(CMD, 0x78000001);
    fifo(std::vector<uint8_t>(mb.begin() + 128, mb.end()));
    EXPECT_TRUE(ipu::ipu_running());
    EXPECT_EQ((mem::rd64(CTRL) >> 4) & 0xF, 8u);
    for (int q = 0; q < 32; q++) {
        mem::u128 v = mem::rd128(OUT_FIFO);
        ASSERT_EQ(uint16_t(v), 0x7FFF) << q;
    }
    EXPECT_FALSE(ipu::ipu_running());
}

TEST_F(Ipu, ColourConversionWorkedCases) {
    struct Case {
        uint8_t y, cb, cr;
        int th0, th1;
        bool sgn;
        uint32_t rgb32;
        uint16_t rgb16;
    };
    const Case cases[] = {
        {235, 128, 128, 0, 0, false, 0x80FFFFFF, 0x7FFF},
        {16, 128, 128, 1, 0, false, 0x00000000, 0x0000},
        {16, 128, 128, 1, 0, true, 0x00808080, 0x4210},
        {16, 128, 128, 0, 0x100, false, 0x40000000, 0x8000},
        {3, 128, 128, 0, 0, false, 0x80000000, 0x0000},      // below 16 as 16
        {81, 90, 240, 0, 0, false, 0x800000FE, 0x001F},        // G and B clamp to 0
        {145, 54, 34, 0, 0, false, 0x8001FF00, 0x03E0},        // G clamps to 255
    };
    for (const Case& c : cases) {
        memset(&ipu::ipu.mb8, 0, sizeof ipu::ipu.mb8);
        memset(ipu::ipu.mb8.y, c.y, sizeof ipu::ipu.mb8.y);
        memset(ipu::ipu.mb8.cb, c.cb, sizeof ipu::ipu.mb8.cb);
        memset(ipu::ipu.mb8.cr, c.cr, sizeof ipu::ipu.mb8.cr);
        ipu::ipu.th0 = c.th0;
        ipu::ipu.th1 = c.th1;
        ipu::ipu_csc_mb(c.sgn);
        ipu::ipu_rgb16(false);
        SCOPED_TRACE(int(c.y));
        EXPECT_EQ(ipu::ipu.rgb32[37], c.rgb32);
        EXPECT_EQ(ipu::ipu.rgb16[37], c.rgb16);
    }
}

// The conversion of one pixel as defined, for the vector form to meet.
uint32_t csc_reference(int y, int cb, int cr, int th0, int th1, bool sign) {
    auto clamp = [](int v) { return std::clamp(v, 0, 255); };
    int t = (std::max(y, 16) * 149 - 2384) >> 6;
    cr -= 128;
    cb -= 128;
    int r = clamp((t + ((cr * 204) >> 6) + 1) >> 1);
    int g = clamp((t + ((cr * -104) >> 6) + ((cb * -50) >> 6) + 1) >> 1);
    int b = clamp((t + ((cb * 258) >> 6) + 1) >> 1);
    int mx = std::max({r, g, b});
    uint32_t p = uint32_t(r) | uint32_t(g) << 8 | uint32_t(b) << 16 | (mx < th1 ? 0x40u : 0x80u) << 24;
    if (sign) p ^= 0x808080;
    if (th0 >= 1 && mx < th0) p = sign ? 0x808080 : 0;
    return p;
}

// Random macroblocks and thresholds (9 bits each, so above every colour
// too): each pixel as the definition gives it, at its place.
TEST_F(Ipu, ColourConversionOfWholeMacroblocksMatchesThePixelDefinition) {
    std::mt19937 rng(107);
    std::uniform_int_distribution<int> byte(0, 255), th(0, 511);
    const int thresholds[] = {0, 1, 16, 128, 255, 256, 511};
    for (int n = 0; n < 300; n++) {
        uint8_t* mb = reinterpret_cast<uint8_t*>(&ipu::ipu.mb8);
        for (size_t k = 0; k < sizeof ipu::ipu.mb8; k++) mb[k] = uint8_t(byte(rng));
        ipu::ipu.th0 = n < 49 ? thresholds[n % 7] : th(rng) / (n % 3 + 1);
        ipu::ipu.th1 = n < 49 ? thresholds[n / 7] : th(rng);
        bool sign = n & 1;
        ipu::ipu_csc_mb(sign);
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 16; x++)
                ASSERT_EQ(ipu::ipu.rgb32[y * 16 + x],
                          csc_reference(ipu::ipu.mb8.y[y][x], ipu::ipu.mb8.cb[y / 2][x / 2], ipu::ipu.mb8.cr[y / 2][x / 2],
                                        ipu::ipu.th0, ipu::ipu.th1, sign))
                    << "case " << n << " at " << x << "," << y;
    }
}

TEST_F(Ipu, DitherAndVectorQuantisation) {
    // Dither: grey 100 at each of the four columns of row 1 (+2, -2, +3, -1).
    for (int i = 0; i < 256; i++) ipu::ipu.rgb32[i] = 0x80646464;
    ipu::ipu_rgb16(true);
    const uint16_t row1[4] = {uint16_t((102 >> 3) * 0x421), uint16_t((98 >> 3) * 0x421),
                              uint16_t((103 >> 3) * 0x421), uint16_t((99 >> 3) * 0x421)};
    for (int x = 0; x < 4; x++) EXPECT_EQ(ipu::ipu.rgb16[16 + x], row1[x]) << x;
    // Dither clamps at the ends of the range.
    ipu::ipu.rgb32[0] = 0x80FFFF02;  // -4 at (0, 0)
    ipu::ipu_rgb16(true);
    EXPECT_EQ(ipu::ipu.rgb16[0], 0x7FE0);

    // Entries 3 and 7 are equally near: the lower wins; bit 15 is ignored.
    for (uint16_t& e : ipu::ipu.vqclut) e = 0x7FFF;
    ipu::ipu.vqclut[3] = 0x0002;
    ipu::ipu.vqclut[7] = 0x0000;
    EXPECT_EQ(ipu::ipu_vq_nearest(0x8001), 3u);
    ipu::ipu.vqclut[7] = 0x0001;
    EXPECT_EQ(ipu::ipu_vq_nearest(0x8001), 7u);
}

TEST_F(Ipu, PackToIndicesThroughTheCommand) {
    // SETVQ: entry 0 black, entry 1 white, the rest red.
    std::vector<uint8_t> clut(32);
    for (int k = 2; k < 16; k++) clut[size_t(2 * k)] = 0x1F;
    clut[2] = 0xFF;
    clut[3] = 0x7F;
    fifo(clut);
    mem::wr32(CMD, 0x60000000);
    // PACK of one RGBA32 macroblock: white and black alternating.
    std::vector<uint8_t> px(1024);
    for (int i = 0; i < 256; i++) {
        uint32_t v = i & 1 ? 0x80000000 : 0x80FFFFFF;
        std::memcpy(&px[size_t(4 * i)], &v, 4);
    }
    mem::wr32(CH3 + 0x10, 0x400000);
    mem::wr32(CH3 + 0x20, 8);
    mem::wr32(CH3, 0x100);
    mem::wr32(CMD, 0x80000001);
    fifo(px);
    EXPECT_FALSE(ipu::ipu_running());
    for (int k = 0; k < 128; k++) ASSERT_EQ(mem::ram_base[0x400000 + k], 0x01) << k;
}

TEST_F(Ipu, ChainOfTagsFeedsTheInputAndARunawayChainEnds) {
    // call -> ref -> ret -> end, four bytes of FDEC input in the ref.
    auto tag = [](uint32_t at, uint32_t qwc, uint32_t id, uint32_t addr) {
        uint64_t t = uint64_t(qwc) | uint64_t(id) << 28 | uint64_t(addr) << 32;
        std::memcpy(mem::ram_base + at, &t, 8);
    };
    tag(0x10000, 0, 5, 0x20000);   // call
    tag(0x20000, 1, 3, 0x30000);   // ref
    tag(0x20010, 0, 6, 0);         // ret
    tag(0x10010, 0, 7, 0);         // end
    mem::ram_base[0x30000] = 0xAB;
    mem::wr32(CH4 + 0x30, 0x10000);
    mem::wr32(CH4 + 0x20, 0);
    mem::wr32(CH4, 0x104);
    mem::wr32(CMD, 0x40000000);
    EXPECT_EQ(mem::rd64(CMD), 0xAB000000u);
    EXPECT_EQ(mem::rd32(CH4) & 0x100, 0u);

    // next to itself: no data in 256 steps.
    tag(0x50000, 0, 2, 0x50000);
    mem::wr32(CTRL, 1u << 30);
    mem::wr32(CH4 + 0x30, 0x50000);
    mem::wr32(CH4, 0x104);
    EXPECT_EQ(mem::rd32(CH4) & 0x100, 0u);
}

// A toIPU chain whose next tag points at itself gives zeros for ever, and
// IDEC skips zeros looking for a start code: each pump takes a bounded share
// of the input and comes back with the command still waiting. Run apart, so
// that a pump that never comes back fails within the alarm.
TEST_F(Ipu, AChainThatFeedsForEverLeavesEveryPump) {
    EXPECT_EXIT(
        {
            alarm(10);
            const uint64_t tag = 4 | uint64_t(2) << 28 | uint64_t(0x50000) << 32;
            std::memcpy(mem::ram_base + 0x50000, &tag, 8);
            mem::wr32(CH3 + 0x10, 0x100000);
            mem::wr32(CH3 + 0x20, 0xFFFF);
            mem::wr32(CH3, 0x100);
            mem::wr32(CMD, 0x10000000);  // IDEC
            mem::wr32(CH4 + 0x30, 0x50000);
            mem::wr32(CH4 + 0x20, 0);
            mem::wr32(CH4, 0x105);
            const bool first = ipu::ipu_running();
            const bool again = (mem::rd32(CH4) & 0x100) && (mem::rd32(CH4) & 0x100);
            std::exit(first && again && ipu::ipu_running() ? 0 : 2);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(Ipu, AStartWithNoDataEndsTheChannelAtOnce) {
    mem::wr32(CH3 + 0x20, 0);
    mem::wr32(CH3, 0x100);
    EXPECT_EQ(mem::rd32(CH3) & 0x100, 0u);
    EXPECT_TRUE(mem::dmac_stat & (1u << 3));
}

// The integer transform as the hardware defines it, one line at a time on
// 32-bit integers that wrap, results cut to 16 bits.
void idct_reference(int16_t* blk) {
    constexpr int64_t W1 = 2841, W2 = 2676, W3 = 2408, W5 = 1609, W6 = 1108, W7 = 565;
    auto w32 = [](int64_t v) { return int32_t(uint32_t(uint64_t(v))); };
    int32_t t[64];
    for (int r = 0; r < 8; r++) {
        const int16_t* c = blk + r * 8;
        int32_t* o = t + r * 8;
        if (!(c[1] | c[2] | c[3] | c[4] | c[5] | c[6] | c[7])) {
            for (int k = 0; k < 8; k++) o[k] = int16_t(c[0] * 8);
            continue;
        }
        int64_t e0 = ((c[0] + c[4]) << 11) + 128, e1 = ((c[0] - c[4]) << 11) + 128;
        int64_t l = W2 * c[2] + W6 * c[6], m = W6 * c[2] - W2 * c[6];
        int64_t u = W1 * c[1] + W7 * c[7] + W3 * c[3] + W5 * c[5];
        int64_t v = (W1 * c[1] + W7 * c[7]) - (W3 * c[3] + W5 * c[5]);
        int64_t w = W7 * c[1] - W1 * c[7], a = W3 * c[5] - W5 * c[3];
        int64_t b = w32((v + w - a) * 181) >> 8, f = w32((v - w + a) * 181) >> 8;
        const int64_t out[8] = {e0 + l + u, e1 + m + b, e1 - m + f, e0 - l + (w + a),
                                e0 - l - (w + a), e1 - m - f, e1 + m - b, e0 + l - u};
        for (int k = 0; k < 8; k++) o[k] = int16_t(w32(out[k]) >> 8);
    }
    for (int col = 0; col < 8; col++) {
        int64_t r[8];
        for (int k = 0; k < 8; k++) r[k] = t[k * 8 + col];
        int64_t E0 = (r[0] << 11) + 65536 + (r[4] << 11), E1 = (r[0] << 11) + 65536 - (r[4] << 11);
        int64_t L = W2 * r[2] + W6 * r[6], M = W6 * r[2] - W2 * r[6];
        int64_t U1 = W1 * r[1] + W7 * r[7], U2 = W3 * r[3] + W5 * r[5];
        int64_t V1 = W7 * r[1] - W1 * r[7], V2 = W3 * r[5] - W5 * r[3];
        int64_t du = w32(U1 - U2) >> 8, dv = w32(V1 - V2) >> 8;
        int64_t B = w32((du + dv) * 181), F = w32((du - dv) * 181);
        const int64_t out[8] = {E0 + L + U1 + U2, E1 + M + B, E1 - M + F, E0 - L + (V1 + V2),
                                E0 - L - (V1 + V2), E1 - M - F, E1 + M - B, E0 + L - U1 - U2};
        for (int k = 0; k < 8; k++) blk[k * 8 + col] = int16_t(w32(out[k]) >> 17);
    }
}

// The vector transform gives the definition's values bit for bit: sparse and
// dense blocks over the dequantiser's range, its extremes (where the products
// by 181 wrap), and the whole 16-bit range.
TEST(IpuIdct, MatchesTheIntegerDefinitionExactly) {
    std::mt19937 rng(7);
    struct Range {
        int lo, hi, density;  // per 64 coefficients
    };
    const Range ranges[] = {{-2048, 2047, 64}, {-2048, 2047, 3}, {-40, 40, 10}, {-32768, 32767, 64}, {-32768, 32767, 5}};
    for (const Range& r : ranges) {
        std::uniform_int_distribution<int> val(r.lo, r.hi), pick(0, 63);
        for (int n = 0; n < 4000; n++) {
            int16_t a[64] = {}, b[64];
            for (int k = 0; k < 64; k++)
                if (pick(rng) < r.density) a[k] = int16_t(val(rng));
            if (n % 7 == 0)
                for (int k = 0; k < 64; k++) a[k] = int16_t(pick(rng) & 1 ? r.hi : r.lo);
            std::memcpy(b, a, sizeof a);
            idct_reference(a);
            ipu::ipu_idct(b);
            ASSERT_EQ(std::memcmp(a, b, sizeof a), 0) << "range " << r.lo << ".." << r.hi << " block " << n;
        }
    }
}

// IEEE 1180-style: random blocks, forward DCT in double precision, rounded
// and clamped, then both inverse transforms compared.
TEST(IpuIdct, MeetsIeee1180ErrorBounds) {
    struct Range {
        int lo, hi;
        int sign;
    };
    const Range ranges[] = {{-256, 255, 1}, {-5, 5, 1}, {-300, 300, 1}, {-256, 255, -1}};
    double c[8][8];
    for (int k = 0; k < 8; k++)
        for (int n = 0; n < 8; n++)
            c[k][n] = (k == 0 ? std::sqrt(0.125) : 0.5) * std::cos((2 * n + 1) * k * M_PI / 16);
    for (const Range& r : ranges) {
        std::mt19937 rng(1180);
        std::uniform_int_distribution<int> d(r.lo, r.hi);
        constexpr int N = 10000;
        double err_sum[64] = {}, sq_sum[64] = {};
        int peak = 0;
        for (int b = 0; b < N; b++) {
            double px[64], coef[64];
            for (double& v : px) v = r.sign * d(rng);
            for (int u = 0; u < 8; u++)
                for (int v = 0; v < 8; v++) {
                    double s = 0;
                    for (int y = 0; y < 8; y++)
                        for (int x = 0; x < 8; x++) s += c[u][y] * c[v][x] * px[y * 8 + x];
                    coef[u * 8 + v] = std::clamp(std::round(s), -2048.0, 2047.0);
                }
            int16_t blk[64];
            for (int k = 0; k < 64; k++) blk[k] = int16_t(coef[k]);
            ipu::ipu_idct(blk);
            for (int y = 0; y < 8; y++)
                for (int x = 0; x < 8; x++) {
                    double s = 0;
                    for (int u = 0; u < 8; u++)
                        for (int v = 0; v < 8; v++) s += c[u][y] * c[v][x] * coef[u * 8 + v];
                    int ref = int(std::clamp(std::round(s), -256.0, 255.0));
                    int e = std::clamp<int>(blk[y * 8 + x], -256, 255) - ref;
                    peak = std::max(peak, std::abs(e));
                    err_sum[y * 8 + x] += e;
                    sq_sum[y * 8 + x] += e * e;
                }
        }
        double worst_mse = 0, worst_me = 0, total_mse = 0, total_me = 0;
        for (int k = 0; k < 64; k++) {
            worst_mse = std::max(worst_mse, sq_sum[k] / N);
            worst_me = std::max(worst_me, std::abs(err_sum[k]) / N);
            total_mse += sq_sum[k];
            total_me += err_sum[k];
        }
        SCOPED_TRACE(r.hi);
        EXPECT_LE(peak, 1);
        EXPECT_LE(worst_mse, 0.06);
        EXPECT_LE(total_mse / (64.0 * N), 0.02);
        EXPECT_LE(worst_me, 0.015);
        EXPECT_LE(std::abs(total_me) / (64.0 * N), 0.0015);
    }
    // An all-zero block stays zero.
    int16_t z[64] = {};
    ipu::ipu_idct(z);
    for (int16_t v : z) EXPECT_EQ(v, 0);
}

}  // namespace

namespace {

const char* const INTRA_MATRIX =
    "8,16,19,22,26,27,29,34,16,16,22,24,27,29,34,37,19,22,26,27,29,34,34,38,22,22,26,27,29,34,37,40,"
    "22,26,27,29,32,35,40,48,26,27,29,32,35,40,48,58,26,27,29,34,38,46,56,69,27,29,35,38,46,56,69,83";

// A matrix that is not the standard one, nor symmetric: 16 + 4 x column + 11 x row.
const char* const STEEP_MATRIX =
    "16,20,24,28,32,36,40,44,27,31,35,39,43,47,51,55,38,42,46,50,54,58,62,66,49,53,57,61,65,69,73,77,"
    "60,64,68,72,76,80,84,88,71,75,79,83,87,91,95,99,82,86,90,94,98,102,106,110,93,97,101,105,109,113,117,121";

struct Stream_Case {
    const char* name;
    const char* codec;
    int w = 64, h = 48, frames = 4;
    const char* matrix = INTRA_MATRIX;  // null: the stream loads none, as most movies
};

class IpuMovie : public Ipu, public testing::WithParamInterface<Stream_Case> {};

// ffmpeg's own decode of the stream, as 4:2:0 frames.
std::vector<uint8_t> reference(const std::vector<uint8_t>& es, const char* name) {
    std::string path = std::filesystem::temp_directory_path() /
                       (std::string("zl_ipu_in_") + name + "_" + std::to_string(getpid()) + ".m2v");
    {
        std::ofstream f(path, std::ios::binary);
        f.write(reinterpret_cast<const char*>(es.data()), std::streamsize(es.size()));
    }
    std::vector<uint8_t> raw = movie::ffmpeg("-i '" + path + "' -fps_mode passthrough -f rawvideo -pix_fmt yuv420p", "ref.yuv");
    std::filesystem::remove(path);
    return raw;
}

TEST_P(IpuMovie, DecodesFfmpegIntraStreamsLikeFfmpeg) {
    const Stream_Case& c = GetParam();
    const size_t frames = size_t(c.frames), picture = size_t(c.w * c.h * 3 / 2);
    std::vector<uint8_t> es = movie::ffmpeg("-f lavfi -i testsrc2=s=" + std::to_string(c.w) + "x" + std::to_string(c.h) +
                                                " -frames:v " + std::to_string(c.frames) + " -g 1 -q:v 3 " +
                                                (c.matrix ? std::string("-intra_matrix ") + c.matrix + " " : "") +
                                                c.codec + " -f mpeg2video",
                                            std::string(c.name) + ".m2v");
    ASSERT_FALSE(es.empty()) << "ffmpeg made no stream";
    std::vector<uint8_t> ref = reference(es, c.name);
    ASSERT_EQ(ref.size(), frames * picture);

    movie::Result bdec = movie::decode(es, false);
    ASSERT_EQ(bdec.error, "");
    ASSERT_EQ(bdec.frames.size(), frames);
    int worst = 0;
    for (size_t f = 0; f < frames; f++) {
        const movie::Frame& fr = bdec.frames[f];
        const uint8_t* r = ref.data() + f * picture;
        std::vector<uint8_t> got = fr.y;
        got.insert(got.end(), fr.cb.begin(), fr.cb.end());
        got.insert(got.end(), fr.cr.begin(), fr.cr.end());
        for (size_t k = 0; k < got.size(); k++) worst = std::max(worst, std::abs(int(got[k]) - int(r[k])));
    }
    EXPECT_LE(worst, 2);

    // Fed by small transfers that end anywhere in the stream, as a game feeds
    // a movie, the commands wait for each next one and decode alike.
    movie::Result fed = movie::decode(es, false, true, movie::Feed{5});
    ASSERT_EQ(fed.error, "");
    ASSERT_EQ(fed.frames.size(), frames);
    for (size_t f = 0; f < frames; f++) {
        EXPECT_EQ(fed.frames[f].y, bdec.frames[f].y) << "frame " << f;
        EXPECT_EQ(fed.frames[f].cb, bdec.frames[f].cb) << "frame " << f;
        EXPECT_EQ(fed.frames[f].cr, bdec.frames[f].cr) << "frame " << f;
    }

    // IDEC over whole slices gives the colour conversion of the same samples.
    movie::Result idec = movie::decode(es, true);
    ASSERT_EQ(idec.error, "");
    ASSERT_EQ(idec.frames.size(), frames);
    for (size_t f = 0; f < frames; f++) {
        const movie::Frame& b = bdec.frames[f];
        for (int my = 0; my < c.h / 16; my++)
            for (int mx = 0; mx < c.w / 16; mx++) {
                for (int y = 0; y < 16; y++)
                    for (int x = 0; x < 16; x++) {
                        ipu::ipu.mb8.y[y][x] = b.y[size_t((my * 16 + y) * c.w + mx * 16 + x)];
                        if (y < 8 && x < 8) {
                            ipu::ipu.mb8.cb[y][x] = b.cb[size_t((my * 8 + y) * (c.w / 2) + mx * 8 + x)];
                            ipu::ipu.mb8.cr[y][x] = b.cr[size_t((my * 8 + y) * (c.w / 2) + mx * 8 + x)];
                        }
                    }
                ipu::ipu.th0 = ipu::ipu.th1 = 0;
                ipu::ipu_csc_mb(false);
                for (int y = 0; y < 16; y++)
                    for (int x = 0; x < 16; x++)
                        ASSERT_EQ(idec.frames[f].rgb[size_t((my * 16 + y) * c.w + mx * 16 + x)],
                                  ipu::ipu.rgb32[y * 16 + x])
                            << "frame " << f << " macroblock " << mx << "," << my;
            }
    }
}

// A machine state saved while a command waits in the middle of a slice, then
// disturbed (the command runs on over other bytes, a reset ends it, another
// command starts) and loaded again: the decode goes on as if nothing had
// happened, to the same pictures bit for bit.
struct Mid_Slice {
    uint32_t code;  // the command to catch in its middle: 1 IDEC, 2 BDEC
    int waits = 0;
    bool done = false;
    core::Snap_Slot slot;
};

void save_disturb_load(void* arg) {
    auto& m = *static_cast<Mid_Slice*>(arg);
    // Far enough into the stream to be past the headers, and with part of
    // the command's output written.
    if (m.done || ++m.waits < 12 || !ipu::ipu_running() || (ipu::ipu.cmd >> 28) != m.code) return;
    if (m.code == 1 && mem::rd32(CH3 + 0x10) == movie::OUT) return;
    m.done = true;
    core::snap_save(m.slot);
    std::mt19937 rng(9);
    for (uint32_t k = 0; k < 64 * 16; k++) mem::ram_base[0x1800000 + k] = uint8_t(rng());
    mem::wr32(CH4 + 0x10, 0x1800000);
    mem::wr32(CH4 + 0x20, 64);
    mem::wr32(CH4, 0x100);
    mem::wr32(CTRL, 1u << 30);
    mem::wr32(CMD, 0x70000001);  // CSC, left waiting for its 384 bytes
    ASSERT_TRUE(ipu::ipu_running());
    core::snap_load(m.slot);
    EXPECT_EQ(ipu::ipu.cmd >> 28, m.code);
}

TEST_F(Ipu, SnapshotInTheMiddleOfASliceResumesToTheSamePictures) {
    std::vector<uint8_t> es = movie::ffmpeg("-f lavfi -i testsrc2=s=160x112 -frames:v 2 -g 1 -q:v 3 -intra_matrix " +
                                                std::string(INTRA_MATRIX) + " -c:v mpeg2video -f mpeg2video",
                                            "snap.m2v");
    ASSERT_FALSE(es.empty()) << "ffmpeg made no stream";
    for (uint32_t code : {1u, 2u}) {
        bool idec = code == 1;
        SCOPED_TRACE(idec ? "IDEC" : "BDEC");
        movie::Result plain = movie::decode(es, idec, true, movie::Feed{5});
        ASSERT_EQ(plain.error, "");
        ASSERT_EQ(plain.frames.size(), 2u);
        Mid_Slice m;
        m.code = code;
        movie::Result again = movie::decode(es, idec, true, movie::Feed{5, save_disturb_load, &m});
        ASSERT_TRUE(m.done);
        ASSERT_EQ(again.error, "");
        ASSERT_EQ(again.frames.size(), 2u);
        for (size_t f = 0; f < 2; f++) {
            EXPECT_EQ(again.frames[f].rgb, plain.frames[f].rgb) << "frame " << f;
            EXPECT_EQ(again.frames[f].y, plain.frames[f].y) << "frame " << f;
            EXPECT_EQ(again.frames[f].cb, plain.frames[f].cb) << "frame " << f;
            EXPECT_EQ(again.frames[f].cr, plain.frames[f].cr) << "frame " << f;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, IpuMovie,
                         testing::Values(Stream_Case{"mpeg2", "-c:v mpeg2video"},
                                         Stream_Case{"intra_vlc", "-c:v mpeg2video -intra_vlc 1"},
                                         Stream_Case{"dc10", "-c:v mpeg2video -dc 10"},
                                         Stream_Case{"mpeg1", "-c:v mpeg1video"},
                                         Stream_Case{"alternate", "-c:v mpeg2video -alternate_scan 1"},
                                         Stream_Case{"field_dct", "-c:v mpeg2video -flags +ildct -vf il=l=i:c=i", 64, 64},
                                         Stream_Case{"non_linear", "-c:v mpeg2video -non_linear_quant 1 -qmax 28"},
                                         Stream_Case{"mpeg2_160x112", "-c:v mpeg2video", 160, 112, 12},
                                         Stream_Case{"mpeg1_160x112", "-c:v mpeg1video", 160, 112, 12},
                                         Stream_Case{"no_matrix", "-c:v mpeg2video", 64, 48, 4, nullptr},
                                         Stream_Case{"mpeg1_no_matrix", "-c:v mpeg1video", 64, 48, 4, nullptr},
                                         Stream_Case{"steep_matrix", "-c:v mpeg2video", 64, 48, 4, STEEP_MATRIX}),
                         [](const testing::TestParamInfo<Stream_Case>& i) { return std::string(i.param.name); });

}  // namespace

// Decoding commands (1 to 4) mark a movie as playing for the GS's texture
// dumps; the others leave the mark alone.
TEST_F(Ipu, DecodingCommandsStartTheMovieCountdown) {
    const struct {
        uint32_t cmd;
        uint32_t countdown;
    } cases[] = {{0x40000008, 3}, {0x30000000, 3}, {0x50000000, 0}, {0x70000001, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd);
        ipu::movie_countdown = 0;
        mem::wr32(CMD, c.cmd);
        EXPECT_EQ(ipu::movie_countdown, c.countdown);
        mem::wr32(CTRL, 1u << 30);  // reset: the command ends
    }
    ipu::movie_countdown = 0;
}
