// The controller manager's card protocol on the raw card: the card's code
// against a model written from its definition, correction of one flipped
// bit, the new-card handshake of both drivers, page reads and writes, the
// safe write through two backup blocks and its recovery, and parameters
// out of range.
#include <cstdio>
#include <random>
#include <sstream>

#include "tests/ps2/iop/cards/card_fixture.h"

using namespace card_test;
using namespace ps2::iop::cards;

namespace {

// The tests send card commands to the manager through a socket opened on port 0 and compare three
// things: the result word in the request, the status and pages sent to EE memory, and the bytes
// the raw card holds afterwards. card_up must come first, as it resets the global state and opens
// the socket that cmd addresses as number 0. Statuses alternate between BUF0 and BUF1, with the
// status in the first 128 bytes and page data behind it. The code tests skip the socket and work
// on mc2.page directly, with a Python model as the second opinion.
constexpr uint32_t BUF0 = 0x100000, BUF1 = 0x140000;

// The defaults describe a valid card: 16384 pages of 512 bytes at 16 pages a block make 1024
// blocks, so the backup blocks 1000 and 1001 are near its end. A test changes just the fields it
// is about. cmd sends the ten fields in this order.
struct Params {
    int32_t start = 0, count = 0, size = 512, ppb = 16, total = 16384, bk1 = 1000, bk2 = 1001, src = 0, dst = 0,
            ecc = 1;
};

// Opens a card socket on port 0 of a card that the game acknowledged.
void card_up(bool s1 = false, bool ack = true) {
    fresh_cards(fresh_folder());
    dbcman_reset();
    // The driver is named after the reset, because a reset would forget it.
    if (s1) dbcman_version("host:mc2_s1.irx", {});
    std::vector<uint8_t> open(0xFF00, 0);
    // Flags 1 with type 2 asks for a card, so the socket must end up on endpoint 2, the card in
    // port 0; the assertions below stop a test whose setup did not get there.
    put32(open, 0, 1), put32(open, 4, 2);
    put32(open, 40, BUF0), put32(open, 44, BUF1);
    ASSERT_TRUE(dbc_server(0x1301, open, 64));
    ASSERT_EQ(get32(open, 36), 0u);
    ASSERT_EQ(dbc.sockets[0].driver, 2);
    // The acknowledgement is set directly instead of through command 13, so that no status has
    // been sent and the first command of a test still goes to BUF0.
    if (ack) mc2.fresh[0] = false;
}

// A device command through the large-request server; the result word.
int32_t cmd(uint32_t c, const Params& p, const std::vector<uint8_t>& data = {}) {
    std::vector<uint8_t> b(0xFF00, 0);
    put32(b, 0, 0), put32(b, 4, c);
    const int32_t w[10] = {p.start, p.count, p.size, p.ppb, p.total, p.bk1, p.bk2, p.src, p.dst, p.ecc};
    // Ten words of 4 bytes fill bytes 12 to 51, so page data starts at 52 and the request length
    // is 52 plus the data.
    std::memcpy(b.data() + 12, w, 40);
    if (!data.empty()) std::memcpy(b.data() + 52, data.data(), data.size());
    EXPECT_TRUE(dbc_server_131c(0, b, uint32_t(52 + data.size())));
    const int32_t r = int32_t(get32(b, 8332));
    // A result of 2 usually means a new card that was turned away early, and then word 2 stays 0.
    // Commands 4, 5, 6 and 12 also answer 2 after they ran, so for them word 2 must be 0x2080 even
    // then.
    EXPECT_EQ(get32(b, 8), r == 2 && c != 12 && c != 4 && c != 5 && c != 6 ? 0u : 0x2080u) << "word 2 of a command run";
    return r;
}

std::vector<uint8_t> chunk_random(std::mt19937& rng) {
    std::vector<uint8_t> c(128);
    for (uint8_t& v : c) v = uint8_t(rng());
    return c;
}

std::string hex(const uint8_t* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) s += d[p[i] >> 4], s += d[p[i] & 15];
    return s;
}

// Runs the model over the input lines; its output lines.
std::vector<std::string> model(const std::string& input, const char* args = "") {
    const std::string in = card_dir_for_test() + ".in";
    // The stream is a temporary, destroyed at the end of this statement, so the file is written
    // and closed before the model starts to read it.
    std::ofstream(in) << input;
    const std::string command =
        std::string("python3 ") + ZL_SOURCE_DIR + "/tests/ps2/iop/cards/ecc_model.py " + args + " < " + in;
    FILE* f = popen(command.c_str(), "r");
    EXPECT_NE(f, nullptr);
    std::vector<std::string> out;
    char line[1024];
    while (f && fgets(line, sizeof line, f)) out.emplace_back(line, strcspn(line, "\n"));
    if (f) {
        // pclose waits for the model and gives its exit status, so a Python error fails the test
        // here and not just as missing lines.
        EXPECT_EQ(pclose(f), 0);
    }
    fs::remove(in);
    return out;
}

std::vector<uint8_t> page_data(int seed, size_t n = 512) {
    std::vector<uint8_t> d(n);
    // i * 7 alone repeats every 256 bytes, so i >> 8 is added to tell the halves of a page apart:
    // with seed 3, byte 0 is 93 and byte 256 is 94. Pages or chunks copied to the wrong place
    // therefore show up.
    for (size_t i = 0; i < n; ++i) d[i] = uint8_t(seed * 31 + i * 7 + (i >> 8));
    return d;
}

// The raw page as the card holds it (data and code).
std::vector<uint8_t> raw(uint32_t page, size_t n = 524) {
    // The default of 524 bytes is the 512 of data plus 12 of code, three for each 128-byte chunk.
    // Callers pass 528 to see the whole raw page.
    std::vector<uint8_t> b(n);
    EXPECT_TRUE(mcraw_read(0, page, b));
    return b;
}

}  // namespace

TEST(Mc2Ecc, CodesAgreeWithTheModel) {
    // The fixed seed gives the same chunks on each run, so a failing chunk number can be looked up
    // again.
    std::mt19937 rng(42);
    std::vector<std::vector<uint8_t>> chunks = {std::vector<uint8_t>(128, 0), std::vector<uint8_t>(128, 0xFF)};
    for (int i = 0; i < 300; ++i) chunks.push_back(chunk_random(rng));
    // Sparse chunks reach the index sums with few parity bits set.
    for (int i = 0; i < 100; ++i) {
        std::vector<uint8_t> c(128, 0);
        c[rng() % 128] = uint8_t(rng());
        c[rng() % 128] = uint8_t(rng());
        chunks.push_back(c);
    }
    // The chunks go to the model in one batch, which starts Python once. The answers match by
    // position, so the count is checked before the lines are indexed.
    std::string input;
    for (const auto& c : chunks) input += hex(c.data(), 128) + "\n";
    const std::vector<std::string> want = model(input);
    ASSERT_EQ(want.size(), chunks.size());
    EXPECT_EQ(want[0], "777f7f");
    EXPECT_EQ(want[1], "777f7f");
    for (size_t i = 0; i < chunks.size(); ++i) {
        uint8_t got[3];
        mc2_ecc_chunk(chunks[i].data(), got);
        ASSERT_EQ(hex(got, 3), want[i]) << "chunk " << i;
    }
}

TEST(Mc2Ecc, OneFlippedBitIsCorrectedTwoAreNot) {
    std::mt19937 rng(7);
    // No command runs here, so the page size and the code size that the fill and check functions
    // use are set by hand: four chunks of 3 bytes are 12.
    mc2 = {};
    mc2.p.size = 512;
    mc2.eccsize = 12;
    std::string input;
    std::vector<std::vector<uint8_t>> flipped;
    for (int trial = 0; trial < 64; ++trial) {
        std::vector<uint8_t> page(512);
        for (uint8_t& v : page) v = uint8_t(rng());
        std::memcpy(mc2.page, page.data(), 512);
        mc2_ecc_fill();
        uint8_t code[12];
        std::memcpy(code, mc2.page + 512, 12);
        const int bits = 1 + trial % 2;
        // A bit number in the page's 4096. Bit 2500, for example, is bit 4 of byte 312 and lies in
        // chunk 2.
        const uint32_t at = rng() % 4096;
        mc2.page[at / 8] ^= uint8_t(1 << (at % 8));
        if (bits == 2) {
            // A chunk is 1024 bits, so clearing the low ten bits of at gives its chunk's start:
            // for 2500 the second bit falls in 2048 to 3071. Two errors in different chunks would
            // each be correctable. Hitting the same bit twice would undo the flip, hence the step
            // to its neighbour.
            uint32_t other = (at & ~1023u) | (rng() % 1024);  // a second bit in the same chunk
            if (other == at) other ^= 1;
            mc2.page[other / 8] ^= uint8_t(1 << (other % 8));
        }
        const int k = int(at / 1024);
        // The model's input is taken before mc2_ecc_check, which corrects mc2.page in place.
        input += hex(code + 3 * k, 3) + " " + hex(mc2.page + 128 * k, 128) + "\n";
        flipped.push_back(std::vector<uint8_t>(mc2.page + 128 * k, mc2.page + 128 * k + 128));
        std::memcpy(mc2.page + 512, code, 12);
        SCOPED_TRACE(trial);
        EXPECT_EQ(mc2_ecc_check(), bits == 1);
        if (bits == 1) {
            EXPECT_EQ(std::memcmp(mc2.page, page.data(), 512), 0);
        }
    }
    const std::vector<std::string> want = model(input, "--correct");
    ASSERT_EQ(want.size(), 64u);
    // Even trials flipped one bit and odd ones two, so the model's lines must alternate in the
    // same way as the results above.
    for (int trial = 0; trial < 64; ++trial) EXPECT_EQ(want[trial].substr(0, 2), trial % 2 == 0 ? "ok" : "ba");
}

// Until a new card is acknowledged, commands answer 2 and do no work, though each still sends a
// status and moves on to the other buffer. By default command 4 only reports the state and command
// 13 acknowledges. With mc2_s1 it is the first command 4 that acknowledges while still answering
// 2, so the second one answers 1.
TEST(Mc2, NewCardsAnswerTwoUntilAcknowledged) {
    card_up(false, false);
    Params p;
    p.count = 1;
    EXPECT_EQ(cmd(1, p), 2);
    EXPECT_EQ(mc2.status.seq, 0) << "the early answer does not count";
    EXPECT_EQ(get32({ee(BUF0), 128}, 8), 2u) << "status to buffer 0";
    EXPECT_EQ(mc2.toggle, 1);
    EXPECT_EQ(get32({ee(BUF0 + 128), 4}, 0), 0u) << "no page data sent";
    EXPECT_EQ(cmd(4, p), 2);
    EXPECT_EQ(get32({ee(BUF1), 128}, 8), 2u) << "the toggle flipped to buffer 1";
    EXPECT_TRUE(mc2.fresh[0]);
    EXPECT_EQ(cmd(13, p), 1);
    EXPECT_EQ(cmd(4, p), 1);
    EXPECT_EQ(cmd(1, p), 1);

    card_up(true, false);
    EXPECT_EQ(cmd(13, p), 2) << "mc2_s1 acknowledges through the state query";
    EXPECT_EQ(cmd(4, p), 2);
    EXPECT_FALSE(mc2.fresh[0]);
    EXPECT_EQ(cmd(4, p), 1);
}

TEST(Mc2, ReadsCheckAndCorrectEachPage) {
    card_up();
    Params p;
    p.start = 100, p.count = 1;
    const std::vector<uint8_t> d = page_data(3);
    ASSERT_EQ(cmd(11, p, d), 1);
    std::vector<uint8_t> r = raw(100);
    EXPECT_TRUE(std::equal(d.begin(), d.end(), r.begin()));
    uint8_t code[3];
    mc2_ecc_chunk(d.data() + 256, code);
    // The codes follow the data in chunk order, so chunk 2 has its code at 512 + 3 * 2 = 518.
    EXPECT_EQ(std::memcmp(r.data() + 518, code, 3), 0) << "chunk 2's code at bytes 518-520";
    p.count = 2;  // page 101 was never written: its code is all 0xFF
    // The page goes back with one bit changed and its old code, which is an error the read can
    // repair. Page 101, still erased, must pass the check as well, or the command as a whole would
    // not answer 1.
    r[77] ^= 0x10;
    ASSERT_TRUE(mcraw_write(0, 100, r));
    EXPECT_EQ(cmd(1, p), 1);
    EXPECT_EQ(std::memcmp(ee(BUF0 + 128), d.data(), 512), 0) << "corrected before it is sent";
    EXPECT_EQ(ee(BUF0 + 128 + 512)[0], 0xFF);
    EXPECT_EQ(get32({ee(BUF0), 128}, 8), 1u);
    // Byte 78 is in the same chunk as byte 77, whose flip is still in r, so the chunk now has two
    // wrong bits. The command fails with 0, yet the page is sent uncorrected.
    r[78] ^= 0x01;
    ASSERT_TRUE(mcraw_write(0, 100, r));
    EXPECT_EQ(cmd(1, p), 0);
    EXPECT_EQ(ee(BUF0 + 128)[77], d[77] ^ 0x10) << "sent as read";
    EXPECT_EQ(ee(BUF0 + 128)[0], d[0]);
    // Command 8: the page with its code, 640 bytes.
    std::memset(ee(BUF0 + 128), 0xEE, 1200);
    // With ecc 0 the page that just failed is delivered with result 1, wrong bits and code
    // included. The count is still 2, but byte 640 keeps its 0xEE, so command 8 sent a single
    // page.
    p.ecc = 0;
    EXPECT_EQ(cmd(8, p), 1);
    EXPECT_EQ(std::memcmp(ee(BUF0 + 128), r.data(), 524), 0);
    EXPECT_NE(ee(BUF0 + 128 + 639)[0], 0xEE);
    EXPECT_EQ(ee(BUF0 + 128 + 640)[0], 0xEE);
}

TEST(Mc2, PlainWritesGiveEachPageItsOwnData) {
    card_up();
    Params p;
    p.start = 47, p.count = 3;  // across a block start: page 48 erases block 3 first
    // Page 50 lies in block 3 but outside the write of 47 to 49. Its 0x12 turning into 0xFF is the
    // proof that the block was erased when page 48, its first, was written.
    ASSERT_TRUE(mcraw_write(0, 50, std::vector<uint8_t>(528, 0x12)));
    std::vector<uint8_t> d;
    for (int k = 0; k < 3; ++k) {
        const std::vector<uint8_t> one = page_data(10 + k);
        d.insert(d.end(), one.begin(), one.end());
    }
    EXPECT_EQ(cmd(11, p, d), 1);
    for (int k = 0; k < 3; ++k) {
        const std::vector<uint8_t> r = raw(47 + k);
        EXPECT_TRUE(std::equal(d.begin() + 512 * k, d.begin() + 512 * (k + 1), r.begin())) << k;
    }
    EXPECT_EQ(raw(50)[0], 0xFF) << "the block was erased at its first page";
    // Three pages of data are 1536 bytes and four pages need 2048, so the command is refused.
    p.count = 4;  // more pages than the data holds
    EXPECT_EQ(cmd(11, p, d), 0);
}

TEST(Mc2, SafeWritesGoThroughTheBackupBlocks) {
    card_up();
    // Block 2, pages 32 to 47, gets a different pattern in each page. Bytes 512 to 523 are pattern
    // too, not real codes, so finding them again below means the backup copies them as they are.
    for (uint32_t page = 32; page < 48; ++page) ASSERT_TRUE(mcraw_write(0, page, page_data(int(page), 528)));
    Params p;
    p.start = 40, p.count = 2;
    std::vector<uint8_t> d = page_data(90);
    const std::vector<uint8_t> d2 = page_data(91);
    d.insert(d.end(), d2.begin(), d2.end());
    EXPECT_EQ(cmd(2, p, d), 1);
    for (uint32_t page = 32; page < 48; ++page) {
        const std::vector<uint8_t> r = raw(page, 528);
        if (page == 40 || page == 41) {
            EXPECT_TRUE(std::equal(r.begin(), r.begin() + 512, d.begin() + 512 * (page - 40))) << page;
        } else {
            EXPECT_TRUE(std::equal(r.begin(), r.begin() + 524, page_data(int(page), 528).begin()))
                << "restored from the backup: " << page;
        }
        // Page 32 is backed up to 1000 * 16 = 16000 and page 40 to 16008. The backup holds the old
        // content for pages 40 and 41 too, since it is made before the block is erased.
        EXPECT_EQ(raw(1000 * 16 + page - 32, 524), page_data(int(page), 524)) << "the backup block";
    }
    EXPECT_EQ(mcraw[0].blocks[1001], nullptr) << "the marks are erased at the end";
}

TEST(Mc2, AnInterruptedSafeWriteIsFinishedFromTheBackup) {
    card_up();
    // The state a safe write of block 2 leaves when cut after its erase:
    // the backup in block 1000, both marks naming block 2, block 2 erased.
    for (uint32_t i = 0; i < 16; ++i) ASSERT_TRUE(mcraw_write(0, 1000 * 16 + i, page_data(int(i), 524)));
    // A mark is a page whose first word is the number of the block being rewritten. Marks take
    // pages 0 and 1 of the second backup block, and both must be there for the backup to count as
    // complete.
    std::vector<uint8_t> mark(524, 0);
    put32(mark, 0, 2);
    ASSERT_TRUE(mcraw_write(0, 1001 * 16, mark));
    ASSERT_TRUE(mcraw_write(0, 1001 * 16 + 1, mark));
    Params p;
    // Command 5 looks for an unfinished write and answers 2 with the block number; command 6
    // copies the backup into that block and erases the marks. A second query then answers 1 with
    // -1 for no block.
    EXPECT_EQ(cmd(5, p), 2);
    EXPECT_EQ(get32({mc2.status.extra, 4}, 0), 2u);
    EXPECT_EQ(cmd(6, p), 2);
    for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(raw(32 + i), page_data(int(i), 524)) << i;
    EXPECT_EQ(mcraw[0].blocks[1001], nullptr);
    EXPECT_EQ(cmd(5, p), 1);
    EXPECT_EQ(int32_t(get32({mc2.status.extra, 4}, 0)), -1);
    // Only mark 0: the backup was not finished; the block is dropped.
    ASSERT_TRUE(mcraw_write(0, 1001 * 16, mark));
    EXPECT_EQ(cmd(5, p), 1);
    EXPECT_EQ(mcraw[0].blocks[1001], nullptr);
}

TEST(Mc2, ParametersOutOfRangeFailTheCommand) {
    // Each lambda changes the defaults just enough to break one rule, several at the exact limit:
    // 16385 pages is one too many, block 1024 is one past the last, and start 16383 with count 2
    // runs one page over the end.
    struct Case {
        const char* what;
        Params p;
    } cases[] = {
        {"8 pages a block", [] { Params p; p.ppb = 8; return p; }()},
        {"too many pages", [] { Params p; p.total = 16385; return p; }()},
        {"negative size", [] { Params p; p.size = -128; return p; }()},
        {"page too large", [] { Params p; p.size = 1100; return p; }()},
        {"backup off the card", [] { Params p; p.bk2 = 1024; return p; }()},
        {"negative start", [] { Params p; p.start = -1; return p; }()},
        {"past the end", [] { Params p; p.start = 16383; p.count = 2; return p; }()},
        {"huge size", [] { Params p; p.size = 0x7FFFFFFF; return p; }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        card_up();
        // These three cases have a valid geometry and break a limit that commands 7 and 9 do not
        // look at, so those two are left out for them. The other cases must fail all eight
        // commands.
        const bool range_only = std::string(c.what) == "backup off the card" || std::string(c.what) == "negative start" ||
                                std::string(c.what) == "past the end";
        for (uint32_t command : {1u, 2u, 5u, 6u, 7u, 8u, 9u, 11u}) {
            SCOPED_TRACE(command);
            const bool checked = !range_only || (command != 7 && command != 9);
            if (checked) {
                EXPECT_EQ(cmd(command, c.p, std::vector<uint8_t>(1024, 1)), 0);
            }
        }
        EXPECT_EQ(cmd(3, c.p), 1) << "the geometry needs no parameters";
    }
    card_up();
    Params p;
    EXPECT_EQ(cmd(3, p), 1);
    // Little-endian fields: 0x0200 is 512 bytes a page, 0x0010 is 16 pages a block and 0x00004000
    // is 16384 pages.
    EXPECT_EQ(std::memcmp(mc2.status.extra, "\x00\x02\x10\x00\x00\x40\x00\x00", 8), 0);
    EXPECT_EQ(cmd(12, p), 2);
    // For command 9 dst is a block number, and 1023 is the last of the 1024 blocks.
    p.dst = 1023;
    EXPECT_EQ(cmd(9, p), 1);
    p.dst = 1024;
    EXPECT_EQ(cmd(9, p), 0);
}

TEST(Mc2, ShortAndOddRequestsAreSafe) {
    card_up();
    std::vector<uint8_t> b(0xFF00, 0);
    put32(b, 4, 11);
    put32(b, 12, 0), put32(b, 16, 1);  // start 0, count 1, the rest missing: ppb 0
    EXPECT_TRUE(dbc_server_131c(0, b, 20));
    EXPECT_EQ(int32_t(get32(b, 8332)), 0);
    EXPECT_TRUE(dbc_server_131c(0, b, 8337)) << "served, but too long a request changes nothing";
    // Command numbers below 1 and above 13 are answered with 1 and not treated as failures.
    for (uint32_t c : {0u, 14u, 0xFFFFFFFFu}) {
        Params p;
        EXPECT_EQ(cmd(c, p), 1);
    }
}
