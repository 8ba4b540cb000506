/*
 * Exercises the buddy allocator at two levels: directly on private heaps built by Test_Heap, and
 * through emu_allocator on the process-wide snapshot heap. The private-heap tests allocate and
 * free, then walk the block headers from head to tail to check that sizes, free marks and merges
 * are right. The emu_allocator tests share global state, so those that stop the process or change
 * its settings run in a child, and the census test puts the flag back itself.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>

#include <cstring>
#include <vector>

#include "core/core_snap.h"

namespace {

using core::Alloc_Error;
using core::Alloc_Mode;
using core::Buddy_Heap;
using core::Heap_Block;

// A heap of its own over ordinary memory, so that the allocator's cases do
// not depend on the machine's heap.
struct Test_Heap {
    Buddy_Heap h;
    uint8_t* mem = nullptr;
    size_t size = 0;
    explicit Test_Heap(size_t n) : size(n) {
        // MAP_NORESERVE and zero-fill on demand keep a heap of SNAP_HEAP_SIZE cheap, since only
        // touched pages take memory.
        void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        mem = static_cast<uint8_t*>(p);
        core::buddy_init(h, mem, n, core::HEAP_ALIGN);
    }
    ~Test_Heap() { munmap(mem, size); }
    // Folds each error into null; tests that care which error came back call buddy_alloc
    // themselves.
    void* alloc(size_t n) {
        core::Alloc_Result r = core::buddy_alloc(h, Alloc_Mode::Alloc, n, 16, nullptr, 0);
        return r.err == Alloc_Error::None ? r.memory : nullptr;
    }
    Alloc_Error free(void* p) { return core::buddy_alloc(h, Alloc_Mode::Free, 0, 0, p, 0).err; }
    struct Walked {
        uint64_t size;
        bool free;
    };
    // Steps from header to header by block size, so it relies on the blocks tiling the heap
    // without gaps. A header overwritten with size zero would keep it looping forever.
    std::vector<Walked> walk() const {
        std::vector<Walked> out;
        for (uint8_t* p = h.head; p < h.tail; p += reinterpret_cast<Heap_Block*>(p)->size)
            out.push_back({reinterpret_cast<Heap_Block*>(p)->size, reinterpret_cast<Heap_Block*>(p)->free});
        return out;
    }
    // The header starts 64 bytes before the data, so this works only on a pointer exactly as the
    // allocator returned it.
    uint64_t block_size(void* data) const {
        return reinterpret_cast<Heap_Block*>(static_cast<uint8_t*>(data) - 64)->size;
    }
};

TEST(Heap, WholeHeapIsOneBlockAndOneByteMoreIsOutOfMemory) {
    Test_Heap t(core::SNAP_HEAP_SIZE);
    // The request plus its 64-byte header fills the heap exactly. With SNAP_HEAP_SIZE - 63 the sum
    // is one byte over, which would need a block of twice the heap.
    void* p = t.alloc(core::SNAP_HEAP_SIZE - 64);
    ASSERT_EQ(p, t.mem + 64);
    EXPECT_EQ(t.block_size(p), core::SNAP_HEAP_SIZE);
    ASSERT_EQ(t.free(p), Alloc_Error::None);
    core::Alloc_Result r = core::buddy_alloc(t.h, Alloc_Mode::Alloc, core::SNAP_HEAP_SIZE - 63, 16, nullptr, 0);
    EXPECT_EQ(r.err, Alloc_Error::Out_Of_Memory);
    r = core::buddy_alloc(t.h, Alloc_Mode::Alloc, core::SNAP_HEAP_SIZE + 1, 16, nullptr, 0);
    EXPECT_EQ(r.err, Alloc_Error::Out_Of_Memory);
    ASSERT_EQ(t.walk().size(), 1u);
    EXPECT_TRUE(t.walk()[0].free);
}

TEST(Heap, BlockSizesAlignmentAndZeroing) {
    Test_Heap t(1 << 20);
    struct Case {
        size_t n;
        uint64_t block;
    };
    // Block size is the request plus 64, rounded up to a power of two and at least 128: 64 gives
    // 128, 65 gives 129 and so 256, 4032 gives exactly 4096, and 4096 gives 4160 and so 8192.
    for (Case c : {Case{1, 128}, {64, 128}, {65, 256}, {4096, 8192}, {4032, 4096}}) {
        void* p = t.alloc(c.n);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u) << c.n;
        EXPECT_EQ(t.block_size(p), c.block) << c.n;
        EXPECT_FALSE(reinterpret_cast<Heap_Block*>(static_cast<uint8_t*>(p) - 64)->free);
        // Dirties the memory so that the zero check after Free_All has something to catch.
        std::memset(p, 0xAB, c.n);
    }
    // Freed and handed out again, plain allocation clears the bytes.
    ASSERT_EQ(core::buddy_alloc(t.h, Alloc_Mode::Free_All, 0, 0, nullptr, 0).err, Alloc_Error::None);
    auto* q = static_cast<uint8_t*>(t.alloc(4096));
    for (int i = 0; i < 4096; i++) ASSERT_EQ(q[i], 0);
    EXPECT_EQ(core::buddy_alloc(t.h, Alloc_Mode::Alloc, 0, 16, nullptr, 0).memory, nullptr);
    EXPECT_EQ(core::buddy_alloc(t.h, Alloc_Mode::Alloc, 8, 128, nullptr, 0).err, Alloc_Error::Invalid_Argument);
}

TEST(Heap, FirstSmallBlockComesFromTheEnd) {
    Test_Heap t(core::SNAP_HEAP_SIZE);
    void* p = t.alloc(64);
    // The smallest block is 128 bytes and is split off at the top of the heap; its data begins 64
    // bytes into it.
    EXPECT_EQ(p, t.mem + core::SNAP_HEAP_SIZE - 128 + 64);
    std::vector<Test_Heap::Walked> w = t.walk();
    // Each split leaves the lower half free: from 2^26 down to 2^7 that is 20 free blocks, and the
    // used 128-byte block at the end makes 21.
    ASSERT_EQ(w.size(), 21u);
    uint64_t want = core::SNAP_HEAP_SIZE / 2;
    for (size_t i = 0; i < 20; i++, want /= 2) {
        EXPECT_EQ(w[i].size, want) << i;
        EXPECT_TRUE(w[i].free) << i;
    }
    EXPECT_EQ(w[20].size, 128u);
    EXPECT_FALSE(w[20].free);
}

TEST(Heap, FreeingBuddiesInEitherOrderMerges) {
    // With the header, 1000 bytes take a 2048-byte block and 100 bytes take 256, so keep holds
    // half of the heap and stops it from merging into one block until the end.
    for (bool reverse : {false, true}) {
        Test_Heap t(4096);
        void* keep = t.alloc(1000);  // 1024 from the end
        void* a = t.alloc(100);      // two 256-byte buddies
        void* b = t.alloc(100);
        ASSERT_TRUE(keep && a && b);
        ASSERT_EQ(std::abs(static_cast<uint8_t*>(a) - static_cast<uint8_t*>(b)), 256);
        EXPECT_EQ(t.free(reverse ? b : a), Alloc_Error::None);
        EXPECT_EQ(t.free(reverse ? a : b), Alloc_Error::None);
        uint64_t total = 0;
        for (auto& w : t.walk()) {
            total += w.size;
            // A free block under 512 bytes could only be one of the two 256-byte buddies.
            if (w.free) {
                EXPECT_GE(w.size, 512u) << "buddies left unmerged";
            }
        }
        EXPECT_EQ(total, 4096u);
        EXPECT_EQ(t.free(keep), Alloc_Error::None);
        ASSERT_EQ(t.walk().size(), 1u);
    }
}

TEST(Heap, FreeRefusesPointersItDidNotHandOut) {
    Test_Heap t(4096);
    auto* p = static_cast<uint8_t*>(t.alloc(100));
    int outside = 0;
    EXPECT_EQ(t.free(nullptr), Alloc_Error::None);
    EXPECT_EQ(t.free(&outside), Alloc_Error::Invalid_Pointer);
    // A pointer inside a live block is refused too, and the block stays valid, as the next free
    // shows.
    EXPECT_EQ(t.free(p + 8), Alloc_Error::Invalid_Pointer);
    EXPECT_EQ(t.free(p), Alloc_Error::None);
    EXPECT_EQ(t.free(p), Alloc_Error::Invalid_Pointer) << "a second free";
    ASSERT_EQ(t.walk().size(), 1u);
}

TEST(Heap, ResizeKeepsTheContentsAndZeroesTheGrowth) {
    Test_Heap t(1 << 16);
    auto* p = static_cast<uint8_t*>(t.alloc(100));
    for (int i = 0; i < 100; i++) p[i] = uint8_t(i + 1);
    // An unchanged size gives back the same pointer; growing to 1000 bytes needs a larger block,
    // so the contents must be carried over.
    EXPECT_EQ(core::buddy_alloc(t.h, Alloc_Mode::Resize, 100, 16, p, 100).memory, p);
    auto* q = static_cast<uint8_t*>(core::buddy_alloc(t.h, Alloc_Mode::Resize, 1000, 16, p, 100).memory);
    ASSERT_NE(q, nullptr);
    for (int i = 0; i < 100; i++) ASSERT_EQ(q[i], uint8_t(i + 1));
    for (int i = 100; i < 1000; i++) ASSERT_EQ(q[i], 0);
    // Resizing to zero acts as a free: null memory without an error, and the heap is whole again.
    core::Alloc_Result r = core::buddy_alloc(t.h, Alloc_Mode::Resize, 0, 16, q, 1000);
    EXPECT_EQ(r.memory, nullptr);
    EXPECT_EQ(r.err, Alloc_Error::None);
    ASSERT_EQ(t.walk().size(), 1u);
}

// The last block of the heap is found too: half, then a quarter, free the
// half, and the half is there to take again.
TEST(Heap, LastBlockIsFound) {
    Test_Heap t(1 << 16);
    // Sizes of a power of two less 64 fill their blocks exactly, here 32768 and 16384 bytes.
    void* half = t.alloc((1 << 15) - 64);
    void* quarter = t.alloc((1 << 14) - 64);
    ASSERT_TRUE(half && quarter);
    ASSERT_EQ(t.free(half), Alloc_Error::None);
    void* again = t.alloc((1 << 15) - 64);
    EXPECT_EQ(again, half);
}

// Random work that runs the heap full: every refusal must be one the heap
// could not serve (after the merge, no free block of the size is left).
TEST(Heap, RandomWorkKeepsTheTilingAndTheData) {
    Test_Heap t(1 << 16);
    struct Live {
        uint8_t* p;
        size_t n;
        uint8_t tag;
    };
    std::vector<Live> live;
    uint32_t seed = 12345;
    // A fixed seed makes a failure repeatable. The low bits of such a generator have short
    // periods, so they are shifted out.
    auto rnd = [&] { return seed = seed * 1103515245 + 12345, seed >> 8; };
    int refused = 0;
    for (int step = 0; step < 4000; step++) {
        // About two steps in three allocate, which drives the heap to full and keeps it near
        // there.
        if (live.empty() || rnd() % 3 != 0) {
            size_t n = 1 + rnd() % 3000;
            auto* p = static_cast<uint8_t*>(t.alloc(n));
            if (!p) {
                refused++;
                // Repeats the allocator's rounding: a request of 3000 needs 3064 with its header,
                // hence a 4096-byte block.
                uint64_t need = 128;
                while (need < n + 64) need <<= 1;
                for (auto& w : t.walk())
                    ASSERT_FALSE(w.free && w.size >= need) << "refused " << n << " bytes beside a free block of " << w.size;
                continue;
            }
            uint8_t tag = uint8_t(rnd());
            std::memset(p, tag, n);
            live.push_back({p, n, tag});
        } else {
            size_t i = rnd() % live.size();
            // Each block is filled with its tag, so a block overlapping another, or a header
            // written into live data, shows up here before the free.
            for (size_t k = 0; k < live[i].n; k++) ASSERT_EQ(live[i].p[k], live[i].tag);
            ASSERT_EQ(t.free(live[i].p), Alloc_Error::None);
            live.erase(live.begin() + long(i));
        }
    }
    uint64_t total = 0, used = 0;
    for (auto& w : t.walk()) {
        total += w.size;
        if (!w.free) used++;
    }
    EXPECT_EQ(total, uint64_t(1) << 16);
    // Each live allocation owns exactly one used block, so a leaked or lost block breaks this
    // count.
    EXPECT_EQ(used, live.size());
    EXPECT_GT(refused, 100) << "the work must run the heap full";
    for (Live& l : live)
        for (size_t k = 0; k < l.n; k++) ASSERT_EQ(l.p[k], l.tag);
}

// The machine's own heap through emu_allocator.
void machine_heap() {
    // The heap is global and several tests may need it, so it is set up only if no earlier one has
    // done so.
    if (!core::snap_heap.head) core::snap_init(core::SNAP_HEAP_SIZE);
}

TEST(EmuAllocator, FullHeapLogsAndStops) {
    EXPECT_DEATH(
        {
            machine_heap();
            core::mem_alloc(core::emu_allocator(), 1000);
            core::mem_alloc(core::emu_allocator(), 200000000);
        },
        "snapshot heap full: 200000000 bytes asked at .*test_heap.cpp:[0-9]+:[0-9]+, [0-9]+ of 134217728 in use\n"
        ".*snapshot heap full");
}

TEST(EmuAllocator, InitRefusesSizesThatAreNotPowersOfTwo) {
    EXPECT_DEATH(core::snap_init(0), "snapshot heap size not a power of two");
    // 96 MiB lies between 64 and 128 MiB, so it shows that a round number is not enough.
    EXPECT_DEATH(core::snap_init(96 << 20), "snapshot heap size not a power of two");
}

TEST(EmuAllocator, CensusFollowsTheSetting) {
    struct Case {
        const char* value;
        bool on;
    };
    for (Case c : {Case{"1", true}, {"0", false}, {"yes", false}, {nullptr, false}}) {
        // The child process keeps the environment change and the new heap out of the other tests.
        // Its exit code is 0 only if both the flag and the number of recorded sites are as
        // expected.
        EXPECT_EXIT(
            {
                if (c.value) setenv("LW_STATE_CENSUS", c.value, 1);
                else unsetenv("LW_STATE_CENSUS");
                core::snap_init(1 << 20);
                core::mem_alloc(core::emu_allocator(), 10);
                std::_Exit(core::heap_census == c.on && core::heap_sites.size() == (c.on ? 1u : 0u) ? 0 : 1);
            },
            testing::ExitedWithCode(0), "")
            << (c.value ? c.value : "unset");
    }
}

TEST(EmuAllocator, CensusHoldsExactlyTheLiveBlocks) {
    machine_heap();
    core::Allocator a = core::emu_allocator();
    // The census flag is global; its old value is put back at the end.
    bool was = core::heap_census;
    core::heap_census = true;
    core::heap_sites.clear();
    // The census records the caller's line, and line_alloc is counted back from the line after the
    // call. The two lines must stay adjacent, as must the pair around mem_resize below.
    void* p = core::mem_alloc(a, 100).memory;
    int line_alloc = __LINE__ - 1;
    void* q = core::mem_alloc(a, 100).memory;
    ASSERT_EQ(core::heap_sites.count(p), 1u);
    EXPECT_EQ(int(core::heap_sites[p].line), line_alloc);
    void* r = core::mem_resize(a, p, 100, 5000).memory;
    int line_resize = __LINE__ - 1;
    // Growing from 100 to 5000 bytes moves the block: the old address must leave the census and
    // the new one must carry the line of the resize, not of the first allocation.
    EXPECT_EQ(core::heap_sites.count(p), 0u);
    ASSERT_EQ(core::heap_sites.count(r), 1u);
    EXPECT_EQ(int(core::heap_sites[r].line), line_resize);
    EXPECT_NE(std::string(core::heap_sites[r].file).find("test_heap.cpp"), std::string::npos);
    core::mem_free(a, q);
    EXPECT_EQ(core::heap_sites.size(), 1u);
    core::mem_free(a, r);
    EXPECT_TRUE(core::heap_sites.empty());
    core::heap_census = was;
}

}  // namespace
