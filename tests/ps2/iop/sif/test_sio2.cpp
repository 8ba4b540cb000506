// SIO2 transfers and the DualShock 2 model: the transfer record's chunks and
// status words, absent devices and ports, buffers the record overstates, the
// library's rows, and the pad's answers against a model written from the
// controller's command table (ds2_model.py) over random packets.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>
#include <unistd.h>

#include "tests/ps2/iop/sif/iop_side.h"

using namespace iop_side;

namespace {

// The three areas lie 0x200 bytes apart, so the 144-byte record and the longest packet here, 21
// bytes, stay clear of each other.
constexpr uint32_t REC = 0x9000, SEND = 0x9200, RECV = 0x9400;

// Goes into the record as one word: port in the low bits, send length from bit 8, receive length
// from bit 18. Nothing is masked, so {0, 5, 5} becomes 0x140500 and an oversized length would
// spill into the next field.
struct Chunk {
    uint32_t port, send_len, recv_len;
};

// One transfer of the chunks over the send bytes; the receive bytes back.
std::vector<uint8_t> transfer(const std::vector<Chunk>& chunks, const std::vector<uint8_t>& send,
                              uint32_t recv_size = 0x100, uint32_t send_size = 0) {
    // Clears what an earlier transfer or test left in the record, including chunk words beyond
    // those written now.
    for (uint32_t i = 0; i < 144; i += 4) iop_wr32(REC + i, 0);
    for (size_t i = 0; i < chunks.size(); ++i)
        iop_wr32(REC + 40 + 4 * uint32_t(i), chunks[i].port | chunks[i].send_len << 8 | chunks[i].recv_len << 18);
    // A send_size of 0 stands for the real size; another value lets the record claim a different
    // length than the bytes copied.
    iop_wr32(REC + 108, send_size ? send_size : uint32_t(send.size()));
    iop_wr32(REC + 112, recv_size);
    iop_wr32(REC + 116, SEND);
    iop_wr32(REC + 120, RECV);
    if (!send.empty()) std::memcpy(psx::cpu::ram + SEND, send.data(), send.size());
    // The 0xEE fill makes a byte that the transfer never wrote stand out from an answer.
    std::memset(psx::cpu::ram + RECV, 0xEE, 0x200);
    sio2_transfer(REC);
    uint32_t n = 0;
    for (const Chunk& c : chunks) n += c.recv_len;
    // The chunks may ask for more than the record's receive buffer holds; the result then ends
    // with that buffer.
    n = std::min(n, recv_size);
    return {psx::cpu::ram + RECV, psx::cpu::ram + RECV + n};
}

void fresh_pad() {
    fresh();
    pad_slots[0].connected = 1;
    // A set bit is a pressed button here, while the pad answers with the inverse, low byte first:
    // ~0x4010 is 0xBFEF, read as 0xEF, 0xBF.
    pad_slots[0].buttons = 0x0010 | 0x4000;  // up and cross
}

}  // namespace

TEST(Sio2, PacketsAndTheirStatus) {
    struct Case {
        const char* what;
        bool config;
        std::vector<Chunk> chunks;
        std::vector<uint8_t> send;
        std::vector<uint8_t> recv;
        // Among these rows one answered chunk gives 0x1100 and two give 0x1200; silence gives
        // 0x1D100 on port 0 and 0x2D100 on port 1.
        uint32_t status;
    } cases[] = {
        {"read data, digital", false, {{0, 5, 5}}, {1, 0x42, 0, 0, 0}, {0xFF, 0x41, 0x5A, 0xEF, 0xBF}, 0x1100},
        {"read data, configuration", true, {{0, 5, 5}}, {1, 0x42, 0, 0, 0}, {0xFF, 0xF3, 0x5A, 0xEF, 0xBF}, 0x1100},
        {"configuration mode suppresses 0x43's data", true, {{0, 5, 5}}, {1, 0x43, 0, 0, 0},
         {0xFF, 0xF3, 0x5A, 0, 0}, 0x1100},
        {"a memory card", false, {{0, 4, 4}}, {0x81, 0x42, 0, 0}, {0xFF, 0xFF, 0xFF, 0xFF}, 0x1D100},
        {"two pad chunks", false, {{0, 3, 3}, {0, 3, 3}}, {1, 0x42, 0, 1, 0x42, 0},
         {0xFF, 0x41, 0x5A, 0xFF, 0x41, 0x5A}, 0x1200},
        {"port 1 answers absent", false, {{1, 3, 3}}, {1, 0x42, 0}, {0xFF, 0xFF, 0xFF}, 0x2D100},
        {"a shorter receive length", false, {{0, 5, 3}}, {1, 0x42, 0, 0, 0}, {0xFF, 0x41, 0x5A}, 0x1100},
        {"no send bytes", false, {{0, 0, 2}}, {}, {0xFF, 0xFF}, 0x1D100},
    };
    for (const Case& c : cases) {
        fresh_pad();
        ds2.config = c.config;
        EXPECT_EQ(transfer(c.chunks, c.send), c.recv) << c.what;
        EXPECT_EQ(iop_rd32(REC), c.status) << c.what;
        // These two words come out the same in each row, whether or not a device answered.
        EXPECT_EQ(iop_rd32(REC + 36), 15u);
        EXPECT_EQ(iop_rd32(REC + 104), 0u);
    }
    fresh_pad();
    pad_slots[0].connected = 0;
    transfer({{0, 3, 3}}, {1, 0x42, 0});
    EXPECT_EQ(iop_rd32(REC), 0x1D100u) << "port 0 with nobody there";
}

TEST(Sio2, LengthsPastTheBuffersStopAtTheirEnds) {
    fresh_pad();
    // The record says 3 send bytes and 4 receive bytes; the chunk asks 255 of each.
    const std::vector<uint8_t> got = transfer({{0, 0x1FF, 0x1FF}, {0, 0x1FF, 0x1FF}}, {1, 0x42, 0}, 4);
    // The pad answers the three bytes that exist; the fourth receive byte has no send byte behind
    // it and reads 0xFF.
    EXPECT_EQ(got, (std::vector<uint8_t>{0xFF, 0x41, 0x5A, 0xFF}));
    EXPECT_EQ(psx::cpu::ram[RECV + 4], 0xEE) << "nothing past the receive buffer";
    EXPECT_EQ(iop_rd32(REC), 0x1D100u) << "the second chunk has no bytes left";
    // Buffers at the end of IOP RAM are clipped there.
    iop_wr32(REC + 116, 0x1FFFFE);
    iop_wr32(REC + 120, 0x1FFFFF);
    // The chunk words are not written again, so the lengths of the transfer above now meet two
    // send bytes and a single receive byte.
    iop_wr32(REC + 108, 0x100);
    iop_wr32(REC + 112, 0x100);
    psx::cpu::ram[0x1FFFFE] = 1;
    psx::cpu::ram[0x1FFFFF] = 0x42;
    sio2_transfer(REC);
    // This byte is both the last send byte and the only receive byte, so the 0x42 placed there
    // gives way to the first answer, 0xFF.
    EXPECT_EQ(psx::cpu::ram[0x1FFFFF], 0xFF);
}

TEST(Sio2, ModeCommandsAndTheLibrary) {
    struct Case {
        uint32_t mask;
        uint8_t mode, analog;
    } cases[] = {{0x3FFFF, 0x79, 1}, {63, 0x73, 1}, {0x1234, 0x41, 0}};
    for (const Case& c : cases) {
        fresh_pad();
        // The mask travels low byte first: 0x1234 is sent as 0x34, 0x12, 0x00.
        transfer({{0, 9, 9}}, {1, 0x4F, 0, uint8_t(c.mask), uint8_t(c.mask >> 8), uint8_t(c.mask >> 16), 0, 0, 0});
        EXPECT_EQ(ds2.mode, c.mode) << std::hex << c.mask;
        EXPECT_EQ(ds2.analog, c.analog);
        // A second transfer shows that the mode outlasts the packet that set it; the answer's
        // second byte carries it.
        EXPECT_EQ(transfer({{0, 3, 3}}, {1, 0x42, 0})[1], c.mode);
    }
    fresh_pad();
    // The transfer rows; DMA addresses are not served.
    iop_wr32(REC + 124, 0x1000);
    // Register 4 holds the first argument, the record's address, for the direct calls below.
    psx::cpu::state.r[4] = int32_t(REC);
    EXPECT_EQ(sio2man_fn(25) & TH_SERVED, 0u);
    // Cleared first, so that the next refusal can only come from the word at 136.
    iop_wr32(REC + 124, 0);
    iop_wr32(REC + 136, 4);
    EXPECT_EQ(sio2man_fn(51) & TH_SERVED, 0u);
    for (uint32_t fno : {23u, 24u, 26u, 46u, 50u, 52u}) EXPECT_EQ(lib(sio2man_fn, fno, {}), 0u) << fno;
    EXPECT_EQ(sio2man_fn(27), 0u);
    // The lock: the host's own count goes down and comes back.
    const int32_t lock = iop_sched.lock;
    EXPECT_EQ(lib(sio2man_fn, 61, {}), 0u);
    // Compared with the count saved above, so the test does not depend on its starting value.
    EXPECT_EQ(iop_sched.lock, lock - 1);
    EXPECT_EQ(lib(sio2man_fn, 62, {}), 0u);
    EXPECT_EQ(iop_sched.lock, lock);
}

// Writes the pad's 18 data bytes on the first line, then one "sent|received" line in hex per
// packet, and leaves the comparison to the Python model's exit status. The pad is set up just
// once, so modes set by one packet carry into the next and the order of the lines matters.
TEST(Sio2, TheModelAgreesOnRandomPackets) {
    fresh_pad();
    pad_slots[0].right_x = 0x12;
    pad_slots[0].left_y = 0xE0;
    // A fixed seed gives the same packets on each run, so a mismatch can be reproduced.
    std::mt19937 rng(39);
    const uint8_t commands[] = {0x40, 0x41, 0x42, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x4C, 0x4D, 0x4F, 0x48, 0x00};
    const uint8_t bytes[] = {0, 0, 1, 1, 2, 3, 0xFF, 0x3F, 0x5A};
    std::string text;
    for (int k = 0; k < 18; ++k) text += core::fmt("%02x", ds2_data_byte(0, k));
    text += "\n";
    for (int n = 0; n < 3000; ++n) {
        // 3 to 21 bytes: the three leading bytes and up to the 18 data bytes of the longest
        // answer.
        std::vector<uint8_t> send(3 + rng() % 19);
        send[0] = 1;
        send[1] = commands[rng() % sizeof commands];
        // About two of three bytes come from the short list, which favours small values and 0xFF;
        // the rest are arbitrary.
        for (size_t i = 2; i < send.size(); ++i) send[i] = rng() % 3 ? bytes[rng() % sizeof bytes] : uint8_t(rng());
        const std::vector<uint8_t> got = transfer({{0, uint32_t(send.size()), uint32_t(send.size())}}, send);
        for (uint8_t b : send) text += core::fmt("%02x", b);
        text += "|";
        for (uint8_t b : got) text += core::fmt("%02x", b);
        text += "\n";
    }
    // The process id keeps test processes running at the same time from sharing a file.
    const std::string path = testing::TempDir() + "ds2_packets_" + std::to_string(getpid()) + ".txt";
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    // Closed before the model starts, so that the buffered text is on disk when it reads the file.
    std::fclose(f);
    const std::string cmd =
        "python3 '" + std::string(ZL_SOURCE_DIR) + "/tests/ps2/iop/sif/ds2_model.py' '" + path + "'";
    // An EXPECT, not an ASSERT, so the file is removed after a mismatch too.
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::remove(path.c_str());
}
