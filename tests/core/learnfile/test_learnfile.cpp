/*
 * Tests the learn file's encoder and reader against each other and against fixed bytes. Encoded
 * records are joined with nothing between them, so learn_read must find each boundary from the
 * word count in the 24-byte head before it. The remaining tests pin the head's layout, the hash as
 * an outside tool computes it, the limit on words, and the error for each kind of damage.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <random>
#include <string>
#include <unistd.h>

#include "core/learnfile/learnfile.h"

namespace {

namespace lf = core::learnfile;

std::vector<uint8_t> concat(const std::vector<lf::Learn_Record>& recs) {
    std::vector<uint8_t> out;
    for (const auto& r : recs) {
        auto b = lf::learn_encode(r);
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

TEST(Learnfile, HeadLayout) {
    uint8_t h[24];
    lf::learn_put_head(h, core::Learn_Cpu::Iop, 9, 0x00100008, 0x00100000, 3, 0x1122334455667788ull);
    // Fields are little-endian: the two addresses sit at bytes 4 and 8, the word count at 12 and
    // the hash at 16. Address 0x00100008 is therefore stored as 08 00 10 00.
    const uint8_t want[24] = {0x45, 2, 9, 0, 0x08, 0, 0x10, 0, 0, 0, 0x10, 0, 3, 0, 0, 0,
                              0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
    EXPECT_EQ(0, std::memcmp(h, want, 24));
    // One byte short of a head: the call must die instead of writing past the buffer.
    uint8_t small[23];
    EXPECT_DEATH(lf::learn_put_head(small, core::Learn_Cpu::Ee, 0, 0, 0, 0, 0), "learn: head buffer");
}

TEST(Learnfile, RoundTripOfAdjacentRecords) {
    std::mt19937 rng(7);
    std::vector<lf::Learn_Record> recs;
    for (int i = 0; i < 20; ++i) {
        lf::Learn_Record r;
        r.cpu = i % 3 == 0 ? core::Learn_Cpu::Iop : core::Learn_Cpu::Ee;
        r.flags = uint8_t(i & 0x9);
        r.entry = 0x00100000u + 0x40u * uint32_t(i);
        r.start = r.entry - 8;
        // The length may come out as 0, and a record without words must survive the trip too. The
        // fixed seed makes every run use the same lengths.
        r.words.resize(rng() % 300);
        for (auto& w : r.words) w = uint32_t(rng());
        recs.push_back(r);
    }
    auto bytes = concat(recs);
    lf::Learn_Read back = lf::learn_read(bytes);
    ASSERT_EQ(back.error, "");
    ASSERT_EQ(back.records.size(), recs.size());
    size_t at = 0;
    for (size_t i = 0; i < recs.size(); ++i) {
        EXPECT_EQ(back.records[i].cpu, recs[i].cpu);
        EXPECT_EQ(back.records[i].flags, recs[i].flags);
        EXPECT_EQ(back.records[i].entry, recs[i].entry);
        EXPECT_EQ(back.records[i].start, recs[i].start);
        EXPECT_EQ(back.records[i].words, recs[i].words);
        EXPECT_EQ(bytes[at], 0x45) << "record " << i << " is not adjacent to the one before";
        // A head plus four bytes per word: a record of 10 words moves the offset by 64, where the
        // next magic byte must be.
        at += 24 + 4 * recs[i].words.size();
    }
    EXPECT_EQ(at, bytes.size());
}

// The record's hash is XXH3-64 of the words as stored; check it with xxhsum.
TEST(Learnfile, HashAgreesWithXxhsum) {
    lf::Learn_Record r;
    r.words = {0x27bdfff0, 0xafbf0000, 0x03e00008, 0x00000000};
    auto b = lf::learn_encode(r);
    std::string path = testing::TempDir() + "zl_learn_words_" + std::to_string(getpid()) + ".bin";
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    // The hash covers the words only, so the head's 24 bytes are left out of the file that xxhsum
    // reads.
    std::fwrite(b.data() + 24, 1, b.size() - 24, f);
    std::fclose(f);
    std::string cmd = "xxhsum -H3 " + path;
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_TRUE(p) << "xxhsum is required";
    char out[256] = {};
    const bool printed = std::fgets(out, sizeof out, p) != nullptr;
    const int status = ::pclose(p);
    std::remove(path.c_str());
    ASSERT_TRUE(printed) << "xxhsum -H3 printed nothing";
    ASSERT_EQ(status, 0);
    uint64_t hash;
    std::memcpy(&hash, b.data() + 16, 8);
    char want[32];
    // xxhsum prints 16 hex digits with the highest first, so leading zeros must be kept for the
    // search to match.
    std::snprintf(want, sizeof want, "%016llx", (unsigned long long)hash);
    EXPECT_NE(std::string(out).find(want), std::string::npos) << out << " vs " << want;
}

TEST(Learnfile, RangeLimit) {
    lf::Learn_Record full;
    full.words.assign(lf::LEARN_WORDS_MAX, 0x01234567);
    auto b = lf::learn_encode(full);
    EXPECT_EQ(b.size(), 24u + 4u * 16384u);
    lf::Learn_Record over = full;
    over.words.push_back(0);
    b = lf::learn_encode(over);
    // One word past the limit leaves just a head, with the flag set and a count of 0. It reads
    // back as a valid record without words, not as an error.
    ASSERT_EQ(b.size(), 24u);
    EXPECT_EQ(b[2] & lf::LEARN_TOO_LONG, lf::LEARN_TOO_LONG);
    uint32_t count;
    std::memcpy(&count, &b[12], 4);
    EXPECT_EQ(count, 0u);
    lf::Learn_Read back = lf::learn_read(b);
    ASSERT_EQ(back.error, "");
    EXPECT_TRUE(back.records[0].words.empty());
}

TEST(Learnfile, DamagedFilesGiveTheirErrorAndNoRecords) {
    lf::Learn_Record r;
    r.words = {1, 2, 3};
    // Three words make a record of 24 + 12 = 36 bytes, so the second one starts at byte 36 and the
    // cut below leaves 10 bytes of its head.
    auto good = concat({r, r});
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        const char* error_part;
    };
    std::vector<Case> cases;
    cases.push_back({"cut in a head", std::vector<uint8_t>(good.begin(), good.end() - 36 + 10), "truncated record head"});
    cases.push_back({"cut in the words", std::vector<uint8_t>(good.begin(), good.end() - 1), "truncated record words"});
    auto bad_magic = good;
    bad_magic[36] = 0x46;
    cases.push_back({"second magic", bad_magic, "bad record magic"});
    auto bad_word = good;
    // Byte 30 lies in the first record's second word (bytes 28 to 31); its head, with the stored
    // hash, stays as it was.
    bad_word[30] ^= 1;
    cases.push_back({"changed word", bad_word, "fails its hash"});
    auto huge = good;
    uint32_t n = 0xFFFFFFFF;
    std::memcpy(&huge[12], &n, 4);
    cases.push_back({"huge count", huge, "words (at most"});
    auto bad_cpu = good;
    bad_cpu[1] = 7;
    cases.push_back({"unknown cpu", bad_cpu, "bad record fields"});
    for (const Case& c : cases) {
        lf::Learn_Read back = lf::learn_read(c.bytes);
        EXPECT_NE(back.error.find(c.error_part), std::string::npos) << c.what << ": " << back.error;
        // In the first three cases the first record is intact, yet it must not be returned: one
        // bad record empties the whole result.
        EXPECT_TRUE(back.records.empty()) << c.what;
    }
    // Empty input is a valid file of no records.
    EXPECT_EQ(lf::learn_read({}).error, "");
}

}  // namespace
