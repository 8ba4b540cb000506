// IOP system memory against a model of its own: IOP RAM as 256-byte
// granules, each free or taken, with blocks remembered by their start.
// Random allocate and free sequences go through both and must agree on
// every answer, and the block list must keep its invariants throughout.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "tests/ps2/iop/iop_machine.h"

namespace {

using namespace ps2::iop;

// Placement works on granules 1024 to 8191, as FLOOR / G is 1024 and NG is 8192. Those 7168
// granules make up the 0x1C0000 bytes that an empty machine reports as free.
constexpr uint32_t END = 0x200000, FLOOR = 0x40000, G = 256, NG = END / G;

// The two members must change together: a granule is taken exactly when a recorded block covers
// it. Sizes are kept rounded up to whole granules, so free can clear what alloc set without
// knowing the size first asked for.
struct Model {
    std::vector<bool> taken = std::vector<bool>(NG, false);
    std::map<uint32_t, uint32_t> blocks;  // start -> size

    // The bound is tested before the loop so that taken is not indexed past its end. A run
    // starting at 0x200000 is granule 8192 and fails here even for one granule.
    bool run_free(uint32_t from, uint32_t n) const {
        if (from < FLOOR / G || from + n > NG) return false;
        for (uint32_t g = from; g < from + n; g++)
            if (taken[g]) return false;
        return true;
    }
    // The free runs, as [start, end) granule ranges in address order.
    std::vector<std::pair<uint32_t, uint32_t>> runs() const {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        // The loop header has no step: a taken granule moves g by one, a free run moves it to the
        // run's end.
        for (uint32_t g = FLOOR / G; g < NG;) {
            if (taken[g]) {
                g++;
                continue;
            }
            uint32_t e = g;
            while (e < NG && !taken[e]) e++;
            out.push_back({g, e});
            g = e;
        }
        return out;
    }
    // Returns 0 for failure, which no placement can be confused with since the lowest place is
    // FLOOR. Kind 0 takes the lowest run that fits, 1 the highest, 2 the given address; any other
    // kind finds nothing.
    uint32_t alloc(uint32_t kind, uint32_t size, uint32_t addr) {
        if (size > 0x1C0000) return 0;
        // r is what gets recorded, need is what must be free. 300 bytes give r = 512 and need = 2;
        // size 0 gives r = 0 but need = 1, so even an empty request fails when no granule is free.
        const uint32_t r = (size + G - 1) / G * G, need = std::max(r, G) / G;
        uint32_t at = 0;
        bool found = false;
        auto rs = runs();
        if (kind == 0) {
            for (auto [s, e] : rs)
                if (e - s >= need) {
                    at = s * G, found = true;
                    break;
                }
        } else if (kind == 1) {
            for (auto it = rs.rbegin(); it != rs.rend(); ++it)
                if (it->second - it->first >= need) {
                    // Subtracting r and not need puts a size 0 request at the very end of the run:
                    // 0x200000 on an empty machine, where 1 byte gives 0x1FFF00.
                    at = it->second * G - r, found = true;
                    break;
                }
        } else if (kind == 2) {
            // The alignment has to be tested first, because addr / G drops the low bits and
            // 0x100080 would otherwise pass as 0x100000.
            if (addr % G == 0 && run_free(addr / G, need)) at = addr, found = true;
        }
        if (!found) return 0;
        if (r == 0) return at;
        for (uint32_t g = at / G; g < (at + r) / G; g++) taken[g] = true;
        blocks[at] = r;
        return at;
    }
    bool free(uint32_t addr) {
        auto it = blocks.find(addr);
        if (it == blocks.end()) return false;
        for (uint32_t g = addr / G; g < (addr + it->second) / G; g++) taken[g] = false;
        blocks.erase(it);
        return true;
    }
    Sys_Free_Sizes sizes() const {
        Sys_Free_Sizes f{0, 0};
        for (auto [s, e] : runs()) f.largest = std::max(f.largest, (e - s) * G), f.total += (e - s) * G;
        return f;
    }
};

// A failed ASSERT leaves only this function, so the caller has to ask for a fatal failure itself.
// The sizes are compared first, which keeps the map iterator from running past its end in the
// loop.
void check_invariants(const Model& m) {
    ASSERT_EQ(sys_blocks.size(), m.blocks.size());
    uint32_t prev_end = FLOOR;
    auto it = m.blocks.begin();
    for (const Sys_Block& b : sys_blocks) {
        ASSERT_EQ(uint32_t(b.addr) % G, 0u);
        ASSERT_EQ(uint32_t(b.size) % G, 0u);
        ASSERT_GE(b.size, 256);
        ASSERT_GE(uint32_t(b.addr), prev_end) << "ordered and not overlapping";
        prev_end = uint32_t(b.addr) + uint32_t(b.size);
        ASSERT_LE(prev_end, END);
        ASSERT_EQ(uint32_t(b.addr), it->first);
        ASSERT_EQ(uint32_t(b.size), it->second);
        ++it;
    }
    const Sys_Free_Sizes got = sys_free_sizes(), want = m.sizes();
    ASSERT_EQ(got.largest, want.largest);
    ASSERT_EQ(got.total, want.total);
}

// Half the draws are small, up to 0x6000 bytes, so that many blocks can live side by side. The
// rest aim at edges: zero, exact granule multiples, and sizes at or just around the 0x1C0000
// limit, which case 1 can exceed by one byte.
uint32_t random_size(std::mt19937& rng) {
    switch (rng() % 8) {
    case 0: return 0;
    case 1: return uint32_t(rng() % 0x1C0002);
    case 2: return (1 + rng() % 64) * G;
    case 3: return 0x1C0000 - uint32_t(rng() % 3);
    default: return 1 + uint32_t(rng() % 0x6000);
    }
}

TEST(Sysmem, RandomSequencesAgreeWithTheModel) {
    for (uint32_t seed : {1u, 2u, 3u, 4u}) {
        iop_test::fresh_iop();
        Model m;
        std::mt19937 rng(seed);
        // Starts of the blocks now recorded. Size 0 answers are left out, since they record
        // nothing that could be freed.
        std::vector<uint32_t> live;
        for (int step = 0; step < 4000; step++) {
            SCOPED_TRACE(testing::Message() << "seed " << seed << " step " << step);
            const uint32_t op = rng() % 10;
            if (op < 6) {
                const uint32_t kind = rng() % 4, size = random_size(rng);
                uint32_t addr = uint32_t(rng() % 0x220000);
                // Three in four addresses are aligned down; left raw, only about one in 256 would
                // be a multiple of G and fixed placement would hardly ever succeed.
                if (rng() % 4 != 0) addr &= ~(G - 1);
                const uint32_t want = m.alloc(kind, size, addr);
                ASSERT_EQ(sys_alloc(kind, size, addr), want) << kind << " " << size << " " << addr;
                if (want && size) live.push_back(want);
            } else {
                // Mostly starts of live blocks, sometimes addresses inside one.
                uint32_t addr = live.empty() ? FLOOR : live[rng() % live.size()];
                // The shifted address may also be the start of a neighbouring block, in which case
                // both sides free that one. This is why the erase below searches for addr and does
                // not reuse the drawn index.
                if (rng() % 5 == 0) addr += G * (1 + rng() % 2);
                const bool want = m.free(addr);
                ASSERT_EQ(sys_free(addr), want) << addr;
                if (want) live.erase(std::find(live.begin(), live.end(), addr));
            }
            check_invariants(m);
            if (testing::Test::HasFatalFailure()) return;
        }
    }
}

// The steps build on one another: each expected address follows from the blocks placed before it.
TEST(Sysmem, EdgesOfPlacement) {
    iop_test::fresh_iop();
    EXPECT_EQ(sys_free_sizes().largest, 0x1C0000u);
    EXPECT_EQ(sys_free_sizes().total, 0x1C0000u);
    EXPECT_EQ(sys_alloc(0, 0x1C0001, 0), 0u);
    EXPECT_EQ(sys_alloc(1, 0x1C0001, 0), 0u);
    EXPECT_EQ(sys_alloc(0, 0, 0), 0x40000u) << "size 0: the place, nothing recorded";
    EXPECT_EQ(sys_alloc(1, 0, 0), 0x200000u);
    EXPECT_EQ(sys_alloc(2, 0, 0x100000), 0x100000u);
    EXPECT_TRUE(sys_blocks.empty());
    EXPECT_EQ(sys_alloc(1, 1, 0), 0x1FFF00u);
    EXPECT_EQ(sys_alloc(0, 1, 0), 0x40000u);
    // The list is in address order, not order of allocation, so index 0 is the block at 0x40000
    // although the one at 0x1FFF00 came first.
    ASSERT_EQ(sys_blocks.size(), 2u);
    EXPECT_EQ(sys_blocks[0].size, 256);
    EXPECT_EQ(sys_alloc(0, 300, 0), 0x40100u);
    EXPECT_EQ(sys_blocks[1].size, 512) << "300 bytes take two granules";
    EXPECT_EQ(sys_alloc(2, 0, 0x100080), 0u);
    EXPECT_EQ(sys_alloc(2, 16, 0x100080), 0u) << "not a multiple of 256";
    EXPECT_EQ(sys_alloc(2, 16, 0x3FF00), 0u) << "below the floor";
    EXPECT_EQ(sys_alloc(2, 0x200, 0x1FFF00), 0u) << "runs into a block";
    EXPECT_EQ(sys_alloc(2, 0x100, 0x1FFE00), 0x1FFE00u);
    EXPECT_EQ(sys_alloc(3, 16, 0), 0u);

    // Free only exact starts, once; a freed place is reused by Low.
    const uint32_t a = sys_alloc(0, 0x1000, 0), b = sys_alloc(0, 0x1000, 0);
    EXPECT_FALSE(sys_free(a + 0x100));
    EXPECT_TRUE(sys_free(a));
    EXPECT_FALSE(sys_free(a));
    // The freed gap of 0x1000 bytes lies below b and is the lowest that fits 0x800, so the same
    // start comes back.
    EXPECT_EQ(sys_alloc(0, 0x800, 0), a);
    EXPECT_NE(b, 0u);

    iop_test::fresh_iop();
    EXPECT_EQ(sys_alloc(0, 0x1C0000, 0), 0x40000u);
    EXPECT_EQ(sys_free_sizes().largest, 0u);
    EXPECT_EQ(sys_free_sizes().total, 0u);
    const std::vector<Sys_Block> before(sys_blocks.begin(), sys_blocks.end());
    for (uint32_t kind = 0; kind < 3; kind++) EXPECT_EQ(sys_alloc(kind, 1, 0x100000), 0u) << "out of memory";
    ASSERT_EQ(sys_blocks.size(), before.size());
    EXPECT_EQ(sys_blocks[0].addr, before[0].addr);
    EXPECT_EQ(sys_blocks[0].size, before[0].size);
}

TEST(Sysmem, GapsRangesAndBlockLookups) {
    iop_test::fresh_iop();
    const uint32_t a = sys_alloc(2, 0x1000, 0x80000);
    ASSERT_EQ(a, 0x80000u);
    // Gap 0 is the space below the first block and gap 1 the space after it, up to the end of
    // memory.
    EXPECT_EQ(sys_gap(0).start, 0x40000u);
    EXPECT_EQ(sys_gap(0).end, 0x80000u);
    EXPECT_EQ(sys_gap(1).start, 0x81000u);
    EXPECT_EQ(sys_gap(1).end, 0x200000u);

    // A range that starts inside a block must end within it: 0x80800 + 0x801 is one byte too far.
    // One that starts in free space may run into a block, but the expected limit is 0xFF00 bytes
    // and the end of memory.
    struct Case {
        uint32_t addr, size;
        bool ok;
    } ranges[] = {
        {0x60000, 0xFF00, true},   {0x60000, 0xFF01, false}, {0x7F000, 0x4000, true},  // starts free, runs into it
        {0x80000, 0x1000, true},   {0x80800, 0x801, false},  {0xA0080000, 0x10, true},  // a segment address
        {0x1FFF00, 0x100, true},   {0x1FFF00, 0x101, false}, {0x200000, 0, false},
        {0x10000, 0x100, true},  // the kernel's area counts as free here
    };
    for (const Case& c : ranges) EXPECT_EQ(sys_range_ok(c.addr, c.size), c.ok) << std::hex << c.addr << " " << c.size;

    // The lookup works on whatever list it is handed, here one separate from sys_blocks. The last
    // byte 0x80FFF belongs to the block, 0x81000 no longer does.
    const Sys_Block dropped[] = {{0x80000, 0x1000, 0}};
    EXPECT_TRUE(block_find(dropped, 0x80FFF));
    EXPECT_TRUE(block_find(dropped, 0x80080000));
    EXPECT_FALSE(block_find(dropped, 0x81000));
    EXPECT_FALSE(block_find(dropped, 0x7FFFF));
}

TEST(Sysmem, LibraryRowsReadTheArgumentRegisters) {
    iop_test::fresh_iop();
    namespace cpu = psx::cpu;
    // Arguments left out are written as 0, so no row sees registers left over from the one before.
    auto row = [](uint32_t fno, uint32_t a0, uint32_t a1 = 0, uint32_t a2 = 0) {
        cpu::state.r[4] = int32_t(a0), cpu::state.r[5] = int32_t(a1), cpu::state.r[6] = int32_t(a2);
        return sysmem_fn(fno);
    };
    // Bit 32 marks a served call and the low 32 bits carry its result, which keeps a served answer
    // of 0 apart from a function that is not served.
    constexpr uint64_t SERVED = 1ull << 32;
    EXPECT_EQ(row(4, 2, 0x100, 0x80100000), SERVED | 0x100000) << "the segment bits of the address are cleared";
    EXPECT_EQ(row(4, 3, 0x100), SERVED | 0);
    EXPECT_EQ(row(5, 0x80100010), SERVED | 0xFFFFFFFF) << "not the start of a block";
    EXPECT_EQ(row(5, 0xA0100000), SERVED | 0);
    EXPECT_EQ(row(6, 0), SERVED | 0x200000);
    // All of it is free again only because the row with 0xA0100000 released the block; the next
    // allocation of 0x1000 then leaves 0x1BF000.
    EXPECT_EQ(row(7, 0), SERVED | 0x1C0000);
    row(4, 0, 0x1000);
    EXPECT_EQ(row(8, 0), SERVED | 0x1BF000);
    EXPECT_EQ(row(14, 0), SERVED);
    EXPECT_EQ(row(9, 0), 0u) << "not served";
    EXPECT_EQ(row(3, 0), 0u);
}

}  // namespace
