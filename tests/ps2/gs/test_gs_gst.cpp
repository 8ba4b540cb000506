// The GS command ring's edge cases with the GS thread running: the transfer
// size where the ring is bypassed, long PACKED blocks split into entries, the
// Skip at the end of the ring, and joins that have nothing to wait for.
#include <gtest/gtest.h>

#include <thread>

#include "gs_fixture.h"

namespace {

using namespace gstest;

// Filled by record through the state.write hook, which may run on the GS thread, so the tests look
// at it only after a gst_join.
std::vector<std::pair<uint8_t, uint64_t>> stored;
void record(uint8_t reg, uint64_t value) { stored.push_back({reg, value}); }

constexpr uint8_t DESCS[8] = {6, 7, 8, 9, 11, 12, 13, 6};

std::thread::id hook_thread;
uint64_t hook_bytes = 0;
void count_transfer(std::span<const uint8_t> d) {
    hook_thread = std::this_thread::get_id();
    hook_bytes += d.size();
}

// The entries from index at to the write index, following Skips.
std::vector<gs::Gst_Entry> entries_from(uint64_t at) {
    std::vector<gs::Gst_Entry> out;
    while (at < gs::gst_w) {
        const gs::Gst_Entry& e = gs::gst_slot(at);
        out.push_back(e);
        switch (gs::gst_kind(e)) {
        case gs::Gst_Kind::Skip: at += e.data; break;
        case gs::Gst_Kind::Packed: at += 1 + (e.head >> 32); break;
        // The byte count is rounded up to 16-byte slots after one head slot: 17 bytes take 1 + 32
        // / 16 = 3 slots.
        case gs::Gst_Kind::Transfer: at += 1 + ((e.head >> 32) + 15) / 16; break;
        default: at += 1; break;
        }
    }
    return out;
}

TEST(GsRing, TransfersUpToTheBigSizeGoThroughTheRing) {
    gst_set(true);
    gs_clear();
    gs::state.transfer = count_transfer;
    // One byte more than the ring takes. 2097136 bytes are 131071 payload slots, 131072 with the
    // head; one more byte would need another slot.
    std::vector<uint8_t> big(2097137, 0x5A);
    struct Case {
        size_t len;
        bool on_gs_thread;
    } cases[] = {{2097136, true}, {2097137, false}, {0, true}};
    // hook_thread is not reset between cases. After the second case it holds this thread's id, so
    // the empty transfer passes only if the hook ran again on the GS thread.
    for (const Case& c : cases) {
        hook_bytes = 0;
        // The counters are running totals, so each case compares differences.
        uint64_t joins = gs::gst_counts.joins[uint32_t(gs::Gst_Join::Big_Transfer)], xfers = gs::gst_counts.xfers;
        gs::gs_image_write(std::span<const uint8_t>(big.data(), c.len));
        gs::gst_join(gs::Gst_Join::Probe);
        EXPECT_EQ(hook_bytes, c.len);
        EXPECT_EQ(hook_thread != std::this_thread::get_id(), c.on_gs_thread) << c.len;
        EXPECT_EQ(gs::gst_counts.joins[uint32_t(gs::Gst_Join::Big_Transfer)] - joins, c.on_gs_thread ? 0u : 1u);
        EXPECT_EQ(gs::gst_counts.xfers - xfers, 1u);
    }
    gst_set(false);
}

TEST(GsRing, LongPackedBlocksSplitIntoEntriesThatKeepTheDescriptorOrder) {
    gst_set(true);
    gs_clear();
    gs::state.write = record;
    // A split entry's start register is the previous start plus its count, modulo nreg: (1 + 4096)
    // % 3 = 2, then (2 + 4096) % 3 = 0.
    struct Case {
        uint32_t nreg, start, qwords;
        std::vector<uint64_t> counts, starts;
    } cases[] = {
        {3, 1, 10000, {4096, 4096, 1808}, {1, 2, 0}},
        {16, 5, 20, {20}, {5}},
    };
    for (const Case& c : cases) {
        stored.clear();
        // These descriptors pass the low half unchanged as that register.
        uint64_t regs = 0;
        for (uint32_t i = 0; i < 16; i++) regs |= uint64_t(DESCS[i % 8]) << (4 * i);
        std::vector<uint8_t> d;
        // The low half of each qword is its index, so the recorded values show the order of
        // execution.
        for (uint32_t k = 0; k < c.qwords; k++) qword(d, k, 0);
        uint64_t w0 = gs::gst_w;
        ASSERT_TRUE(gs::gs_packed_write(regs, c.nreg, c.start, d));
        gs::gst_join(gs::Gst_Join::Probe);
        std::vector<uint64_t> counts, starts;
        for (const gs::Gst_Entry& e : entries_from(w0)) {
            // A Skip can stand among the entries if the block meets the end of the ring.
            if (gs::gst_kind(e) != gs::Gst_Kind::Packed) continue;
            counts.push_back(e.head >> 32);
            starts.push_back((e.head >> 16) & 0xF);
            // The field has four bits, so 16 registers are stored as 0.
            EXPECT_EQ((e.head >> 20) & 0xF, c.nreg % 16);
            EXPECT_EQ(e.data, regs);
        }
        EXPECT_EQ(counts, c.counts);
        EXPECT_EQ(starts, c.starts);
        ASSERT_EQ(stored.size(), c.qwords);
        for (uint32_t k = 0; k < c.qwords; k++) {
            uint32_t slot = (c.start + k) % c.nreg;
            ASSERT_EQ(stored[k].first, DESCS[slot % 8]) << "qword " << k << " nreg " << c.nreg << " value " << stored[k].second;
            ASSERT_EQ(stored[k].second, k);
        }
    }
    gst_set(false);
}

TEST(GsRing, ABlockThatWouldCrossTheEndLeavesASkip) {
    gst_set(true);
    gs_clear();
    gs::state.write = nullptr;
    // Bring the write index to 10 slots before the end of the ring.
    uint64_t pos = gs::gst_w % gs::GST_SIZE, target = gs::GST_SIZE - 10;
    // Adding GST_SIZE first keeps the unsigned difference from wrapping: from 4 slots before the
    // end, the fill is GST_SIZE - 6.
    uint64_t fill = (target + gs::GST_SIZE - pos) % gs::GST_SIZE;
    for (uint64_t i = 0; i < fill; i++) gs::gs_reg_write(0x40, i);
    ASSERT_EQ(gs::gst_w % gs::GST_SIZE, target);
    // The filler must be drained before the hook is set, or its writes could end up in stored.
    gs::gst_join(gs::Gst_Join::Probe);
    gs::state.write = record;
    stored.clear();
    std::vector<uint8_t> d;
    for (uint32_t k = 0; k < 20; k++) qword(d, k, 0);
    uint64_t w0 = gs::gst_w;
    ASSERT_TRUE(gs::gs_packed_write(0x6, 1, 0, d));
    gs::gst_join(gs::Gst_Join::Probe);
    const gs::Gst_Entry& skip = gs::gst_slot(w0);
    EXPECT_EQ(skip.head, 0x200u);
    // The Skip counts its own slot, so w0 + 10 is slot 0 of the ring.
    EXPECT_EQ(skip.data, 10u);
    EXPECT_EQ(gs::gst_kind(gs::gst_slot(0)), gs::Gst_Kind::Packed);
    // Ten skipped slots, then one head and 20 qwords.
    EXPECT_EQ(gs::gst_w, w0 + 10 + 21);
    ASSERT_EQ(stored.size(), 20u);
    EXPECT_EQ(stored[19], (std::pair<uint8_t, uint64_t>{6, 19}));
    gst_set(false);
}

TEST(GsRing, JoinsWithNothingQueuedNeitherPublishNorWait) {
    gst_set(true);
    // Drains whatever is still queued, so the next join has nothing to publish.
    gs::gst_join(gs::Gst_Join::Probe);
    uint64_t flushes = gs::gst_counts.flushes, joins = gs::gst_counts.joins[0], waited = gs::gst_counts.waited[0];
    gs::gst_join(gs::Gst_Join::Readback);
    EXPECT_EQ(gs::gst_counts.flushes, flushes);
    EXPECT_EQ(gs::gst_counts.joins[0], joins + 1);
    EXPECT_EQ(gs::gst_counts.waited[0], waited);
    // Without the GS thread joins are counted and never wait.
    gst_set(false);
    gs::gs_reg_write(0x40, 1);
    gs::gst_join(gs::Gst_Join::Readback);
    EXPECT_EQ(gs::gst_counts.joins[0], joins + 2);
    EXPECT_EQ(gs::gst_counts.waited[0], waited);
    EXPECT_EQ(gs::state.regs[0x40], 1u);
}

TEST(GsRing, StatisticsLines) {
    testing::internal::CaptureStderr();
    gs::gst_stats();
    std::string err = testing::internal::GetCapturedStderr();
    // With position 0, rfind matches only at the very start. The "false" relies on the ring having
    // been switched off before this test.
    EXPECT_EQ(err.rfind("gst: on false writes ", 0), 0u) << err;
    EXPECT_NE(err.find("\ngst: join Readback "), std::string::npos);
    EXPECT_NE(err.find("\ngst: join Room "), std::string::npos);
    EXPECT_NE(err.find(" wait_ms "), std::string::npos);
}

}  // namespace
