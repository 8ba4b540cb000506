// The EE bus: address decoding over every region, accesses at the ends of
// the guest arrays, code-page marks, watches, store probes and the slices.
#include <gtest/gtest.h>

#include "bus_fixture.h"
#include "core/core_snap.h"

namespace bus_test {
namespace {

// The kind of place an address is expected to reach; Io stands for every address with no memory
// behind it.
enum class Where { Ram, Spr, Vu, Mod, Io };

struct Decode_Case {
    uint32_t address;
    Where where;
    uint32_t offset;  // into RAM, the scratchpad, the mod block, or VU window index * 0x4000 + offset
};

// The mod block for the cases below: 0x100 bytes at 0x0E000000.
alignas(16) uint8_t mod_block[0x100];

// Gives the host byte a case should reach, or null for I/O, and the tests use that null to choose
// what to expect. A VU offset packs two numbers: 0xBFFC >> 14 is window 2 and 0xBFFC & 0x3FFF is
// 0x3FFC within it.
uint8_t* backing(const Decode_Case& c) {
    switch (c.where) {
    case Where::Ram: return mem::ram_base + c.offset;
    case Where::Spr: return mem::spr + c.offset;
    case Where::Vu: return vu_mem[c.offset >> 14] + (c.offset & 0x3FFF);
    case Where::Mod: return mod_block + c.offset;
    case Where::Io: return nullptr;
    }
    return nullptr;
}

// The cases pair the segments that mirror RAM (top digit 0, 2, 3, 8 and A) with those that don't,
// and the last words of a region with the first address past it: 0x01FFFFF0 is RAM and 0x02000000
// is I/O, 0x70003FFC is scratchpad and 0x70004000 is not. The mod block is reached here through
// 0x0E, 0x8E and 0xAE, but not through 0x9E or 0xBE.
const Decode_Case DECODE_CASES[] = {
    {0x00001000, Where::Ram, 0x1000},
    {0x01FFFFF0, Where::Ram, 0x1FFFFF0},
    {0x20001000, Where::Ram, 0x1000},
    {0x30001000, Where::Ram, 0x1000},
    {0x80001000, Where::Ram, 0x1000},
    {0xA0001000, Where::Ram, 0x1000},
    {0x81FFFFFC, Where::Ram, 0x1FFFFFC},
    {0x02000000, Where::Io, 0},
    {0x82000000, Where::Io, 0},
    {0x90001000, Where::Io, 0},
    {0x40001000, Where::Io, 0},
    {0x50001000, Where::Io, 0},
    {0x60001000, Where::Io, 0},
    {0xB0001000, Where::Io, 0},
    {0xC0001000, Where::Io, 0},
    {0xF0001000, Where::Io, 0},
    {0x10000000, Where::Io, 0},
    {0x1000F010, Where::Io, 0},
    {0x12001000, Where::Io, 0},
    {0x11000004, Where::Vu, 0x0004},
    {0x11000FFC, Where::Vu, 0x0FFC},
    {0x11001000, Where::Io, 0},
    {0x11004010, Where::Vu, 0x4010},
    {0x11008000, Where::Vu, 0x8000},
    {0x1100BFFC, Where::Vu, 0xBFFC},
    {0x1100C010, Where::Vu, 0xC010},
    {0x11010000, Where::Io, 0},
    {0x70000000, Where::Spr, 0},
    {0x70003FFC, Where::Spr, 0x3FFC},
    {0x70004000, Where::Io, 0},
    {0x7FFF0000, Where::Io, 0},
    {0x0E000010, Where::Mod, 0x10},
    {0x8E0000F0, Where::Mod, 0xF0},
    {0xAE000020, Where::Mod, 0x20},
    {0x0E000100, Where::Io, 0},
    {0x9E000010, Where::Io, 0},
    {0xBE000010, Where::Io, 0},
};

TEST_F(Bus, DecodesEveryRegionForReadsAndWrites) {
    // The block stays installed when the test ends; the next SetUp takes it out.
    mem::mod_region = mod_block;
    mem::mod_region_size = sizeof mod_block;
    for (const Decode_Case& c : DECODE_CASES) {
        SCOPED_TRACE(::testing::Message() << std::hex << "address " << c.address);
        io_log.clear();
        uint8_t* p = backing(c);
        // The marker carries the low 24 bits of the address, so a read from the wrong place shows.
        // For 0x80001000 it is 0xA5001000.
        uint32_t marker = 0xA5000000 | (c.address & 0xFFFFFF);
        // The marker is put in through the host pointer, not the bus, so the read is tested on its
        // own before the write.
        if (p) std::memcpy(p, &marker, 4);
        uint32_t got = mem::rd32(c.address);
        if (!p) {
            ASSERT_EQ(io_log.size(), 1u);
            // The handler sees the address as the guest gave it, segment bits included: 0xB0001000
            // is not reduced first.
            EXPECT_EQ(io_log[0].address, c.address);
            EXPECT_EQ(io_log[0].size, 4u);
            EXPECT_EQ(got, 0x44332211u);  // truncated to the width
        } else {
            EXPECT_TRUE(io_log.empty());
            EXPECT_EQ(got, marker);
        }
        io_log.clear();
        // The stored value differs from the marker in its top half, so a write that went nowhere
        // can't pass. For 0x80001000 it is 0x5A5A8000.
        mem::wr32(c.address, 0x5A5A0000u | (c.address >> 16));
        if (!p) {
            ASSERT_EQ(io_log.size(), 1u);
            EXPECT_TRUE(io_log[0].write);
            EXPECT_EQ(io_log[0].value, 0x5A5A0000u | (c.address >> 16));
        } else {
            EXPECT_TRUE(io_log.empty());
            uint32_t stored;
            std::memcpy(&stored, p, 4);
            EXPECT_EQ(stored, 0x5A5A0000u | (c.address >> 16));
        }
        // The pointer lookup has to agree with the loads and stores, giving null exactly where
        // they went to I/O.
        EXPECT_EQ(mem::guest_ptr(c.address), p);
    }
}

TEST_F(Bus, EveryWidthAgreesWithTheLittleEndianBytes) {
    // Each byte is 0x10 plus its offset, so an expected value can be read off the address: a
    // 32-bit load at offset 4 takes 14, 15, 16, 17 and gives 0x17161514.
    for (uint32_t i = 0; i < 16; i++) mem::ram_base[0x4000 + i] = uint8_t(0x10 + i);
    for (uint32_t seg : {0x00000000u, 0x80000000u, 0x20000000u}) {
        uint32_t a = seg | 0x4000;
        EXPECT_EQ(mem::rd8(a + 3), 0x13);
        EXPECT_EQ(mem::rd16(a + 2), 0x1312);
        EXPECT_EQ(mem::rd32(a + 4), 0x17161514u);
        EXPECT_EQ(mem::rd64(a + 8), 0x1F1E1D1C1B1A1918ull);
        u128 q = mem::rd128(a + 7);  // the low four bits are ignored
        EXPECT_EQ(uint64_t(q), 0x1716151413121110ull);
        EXPECT_EQ(uint64_t(q >> 64), 0x1F1E1D1C1B1A1918ull);
    }
}

TEST_F(Bus, Wr128IgnoresTheLowFourBits) {
    uint8_t v[16];
    for (int i = 0; i < 16; i++) v[i] = uint8_t(0xC0 + i);
    mem::wr128(0x00100008, v);
    EXPECT_EQ(std::memcmp(mem::ram_base + 0x00100000, v, 16), 0);
    // Had the address been used as given, v[8], which is 0xC8, would have landed here.
    EXPECT_EQ(mem::ram_base[0x00100010], 0);
    // 0x7000001F rounds down to scratchpad offset 0x10, so the same masking holds outside RAM.
    mem::wr128(0x7000001F, v);
    EXPECT_EQ(std::memcmp(mem::spr + 0x10, v, 16), 0);
}

// An access that starts in the last bytes of a guest array never reaches
// the host memory after it: RAM and the scratchpad end in guard bytes, the
// mod block and the VU windows treat a straddling access as I/O.
TEST_F(Bus, AccessesAtTheEndOfEachArrayStayInside) {
    std::vector<uint8_t> mod(0x100, 0xEE);  // exactly sized: a sanitizer build sees any overrun
    mem::mod_region = mod.data();
    mem::mod_region_size = uint32_t(mod.size());
    for (uint32_t width : {2u, 4u, 8u}) {
        // back is the number of bytes that lie inside the array, and it stops short of the width
        // so that each access straddles the end. Width 4 with back 1 starts at 0x01FFFFFF, with
        // one byte in RAM and three in the guard.
        for (uint32_t back = 1; back < width; back++) {
            SCOPED_TRACE(::testing::Message() << "width " << width << " back " << back);
            uint32_t ram_a = mem::RAM_SIZE - back;
            uint32_t spr_a = mem::SPR_BASE + mem::SPR_SIZE - back;
            uint64_t v = 0x0102030405060708ull;
            // The third address is the same RAM through a mirror, so the guard has to serve the
            // segments too.
            for (uint32_t a : {ram_a, spr_a, 0x80000000u | ram_a}) {
                io_log.clear();
                uint64_t back_v = 0;
                if (width == 2) mem::wr16(a, uint16_t(v)), back_v = mem::rd16(a);
                if (width == 4) mem::wr32(a, uint32_t(v)), back_v = mem::rd32(a);
                if (width == 8) mem::wr64(a, v), back_v = mem::rd64(a);
                // The value read back includes the bytes held in the guard: 0x0708 for width 2,
                // 0x05060708 for width 4. Width 8 has a mask of its own because shifting a 64-bit
                // one by 64 is undefined.
                EXPECT_EQ(back_v, v & (width == 8 ? ~0ull : (1ull << (8 * width)) - 1));
                EXPECT_TRUE(io_log.empty());
            }
            // The bytes that do lie inside hold the low bytes of the value.
            EXPECT_EQ(mem::ram_base[mem::RAM_SIZE - back], 0x08);
            EXPECT_EQ(mem::spr[mem::SPR_SIZE - back], 0x08);

            io_log.clear();
            uint32_t mod_a = mem::MOD_BASE + 0x100 - back;
            if (width == 2) mem::rd16(mod_a), mem::wr16(mod_a, 1);
            if (width == 4) mem::rd32(mod_a), mem::wr32(mod_a, 1);
            if (width == 8) mem::rd64(mod_a), mem::wr64(mod_a, 1);
            // One entry is the read and one is the write. The whole access goes to I/O and isn't
            // split, so the bytes inside the block stay 0xEE.
            EXPECT_EQ(io_log.size(), 2u);
            EXPECT_EQ(mod[0x100 - back], 0xEE);

            io_log.clear();
            uint32_t vu_a = 0x11001000 - back;  // VU0 micro memory ends here
            if (width == 2) mem::rd16(vu_a);
            if (width == 4) mem::rd32(vu_a);
            if (width == 8) mem::rd64(vu_a);
            // The last byte of the access falls in the gap at 0x11001000, which is enough to make
            // all of it I/O.
            EXPECT_EQ(io_log.size(), 1u);
        }
    }
    // Inside VU1 micro memory a page crossing finds the next bytes of the
    // same block and stays memory.
    io_log.clear();
    // The eight bytes run from 0x11008FFC to 0x11009003. The low word 0x55667788 lies before the
    // page boundary and the high word 0x11223344 after it, which is what the tail shows.
    mem::wr64(0x11008FFC, 0x1122334455667788ull);
    EXPECT_TRUE(io_log.empty());
    EXPECT_EQ(mem::rd64(0x11008FFC), 0x1122334455667788ull);
    uint32_t tail;
    std::memcpy(&tail, vu_mem[2] + 0x1000, 4);
    EXPECT_EQ(tail, 0x11223344u);
}

TEST_F(Bus, ReadsOfIoMarkSideEffectsExceptIntcStat) {
    // The exemption covers 2- and 4-byte reads of 0x1000F000, also through the 0xB segment, and a
    // 2-byte read at 0x1000F002. A 16-byte read of the same register does set the mark. Reads of
    // RAM and the scratchpad never set it here.
    struct Case {
        uint32_t address;
        int width;
        bool dirty;
    } cases[] = {
        {0x1000F000, 4, false}, {0xB000F000, 4, false}, {0x1000F002, 2, false}, {0x1000F010, 4, true},
        {0x1000F000, 16, true}, {0x12001000, 8, true},  {0x00001000, 4, false}, {0x70000000, 16, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.address << " width " << c.width);
        cpu::spin_dirty = 0;
        if (c.width == 2) mem::rd16(c.address);
        if (c.width == 4) mem::rd32(c.address);
        if (c.width == 8) mem::rd64(c.address);
        if (c.width == 16) mem::rd128(c.address);
        // Only bit 0 is compared, as that is the bit this test is about.
        EXPECT_EQ(cpu::spin_dirty & 1, c.dirty ? 1u : 0u);
    }
}

TEST_F(Bus, StoresClearCodePagesAndAdvanceTheEpochOnce) {
    // A page is 4 KiB, so 0x2000 bytes from 0x00100000 mark entries 0x100 and 0x101 and leave
    // 0x102 alone.
    mem::code_pages_mark(0x00100000, 0x2000);
    EXPECT_EQ(mem::code_pages[0x100], 1);
    EXPECT_EQ(mem::code_pages[0x101], 1);
    EXPECT_EQ(mem::code_pages[0x102], 0);

    mem::wr32(0x00100000, 1);
    EXPECT_EQ(mem::code_pages[0x100], 0);
    EXPECT_EQ(mem::code_pages[0x101], 1);
    EXPECT_EQ(mem::code_epoch, 1u);
    // The page has lost its mark by now, so this store is an ordinary one and the epoch stays at
    // 1.
    mem::wr32(0x00100004, 2);
    EXPECT_EQ(mem::code_epoch, 1u);
    EXPECT_EQ(mem::rd32(0x00100004), 2u);

    // Through a mirror the page is cleared as well.
    mem::wr8(0x80101000, 3);
    EXPECT_EQ(mem::code_pages[0x101], 0);
    EXPECT_EQ(mem::code_epoch, 2u);

    // An unaligned doubleword across a page boundary clears both pages.
    mem::code_pages_mark(0x00200000, 0x2000);
    // The store covers 0x00200FFC to 0x00201003. Two marks go, yet the epoch moves by one, since
    // it counts the clearing and not the pages.
    mem::wr64(0x00200FFC, 0);
    EXPECT_EQ(mem::code_pages[0x200], 0);
    EXPECT_EQ(mem::code_pages[0x201], 0);
    EXPECT_EQ(mem::code_epoch, 3u);

    // The last page, with a store that runs into the guard.
    mem::code_pages_mark(mem::RAM_SIZE - 4, 4);
    // Two bytes are in RAM and six in the guard. The guard has no entry in the page table, so only
    // the last entry may be touched.
    mem::wr64(mem::RAM_SIZE - 2, 0);
    EXPECT_EQ(mem::code_pages[mem::CODE_PAGES - 1], 0);
    EXPECT_EQ(mem::code_epoch, 4u);

    // Handing out a slice counts as a write.
    mem::code_pages_mark(0x00300000, 4);
    mem::ram_slice(0x80300000, 16);
    EXPECT_EQ(mem::code_pages[0x300], 0);
    EXPECT_EQ(mem::code_epoch, 5u);

    // None of these three calls finds a mark: an unmarked page, a range that starts at the end of
    // RAM, and an empty range. Code that relies on the epoch must not be disturbed by them, so it
    // stays at 5.
    mem::code_pages_clear(0x00400000, 0x1000);  // nothing set
    mem::code_pages_clear(mem::RAM_SIZE, 0x1000);
    mem::code_pages_clear(0, 0);
    EXPECT_EQ(mem::code_epoch, 5u);
    mem::code_pages_mark(0x00500000, 4);
    // This variant takes an address with its segment bits and reduces 0xA0500000 to page 0x500
    // itself.
    mem::code_pages_clear_bus(0xA0500000, 4);
    EXPECT_EQ(mem::code_pages[0x500], 0);
    EXPECT_EQ(mem::code_epoch, 6u);
    // Every mark set in this test is already gone, and the epoch still advances, so clearing
    // everything counts as a change without looking for marks.
    mem::code_pages_clear_all();
    EXPECT_EQ(mem::code_epoch, 7u);
}

// The clean marks as the rollback buffer reads them: after a reset, each
// store path and each slice reports exactly the RAM pages it reached, loads
// and other regions report nothing, and the learned marks still clear.
TEST_F(Bus, CleanMarksReportThePagesEachWriterReached) {
    // The expected pages are the address without its segment bits, shifted right by 12: 0xA0005FFF
    // gives page 5.
    struct Case {
        const char* what;
        void (*act)();
        std::vector<uint32_t> pages;
    };
    // A row that reaches two pages must report both. The slice at 0x8000B800 of 0x1000 bytes ends
    // at 0xC7FF and gives pages 0xB and 0xC. The store into the guard reports only the last page,
    // and the rows for loads, the scratchpad and I/O must report none.
    const Case cases[] = {
        {"wr8", [] { mem::wr8(0x1234, 1); }, {1}},
        {"wr16", [] { mem::wr16(0x2002, 1); }, {2}},
        {"wr32 through a mirror", [] { mem::wr32(0x80003000, 1); }, {3}},
        {"wr64", [] { mem::wr64(0x20004008, 1); }, {4}},
        {"wr128, low bits ignored", [] { u128 v = 1; mem::wr128(0xA0005FFF, &v); }, {5}},
        {"wr64 across a page", [] { mem::wr64(0x00200FFC, 1); }, {0x200, 0x201}},
        {"wr64 into the guard", [] { mem::wr64(mem::RAM_SIZE - 2, 1); }, {mem::CODE_PAGES - 1}},
        {"SWL", [] { mem::SWL(0x6003, 0x11223344); }, {6}},
        {"SDR", [] { mem::SDR(0x7005, 0x1122334455667788ull); }, {7}},
        {"a learned page (its clean mark is not the only one: the store advances the epoch)",
         [] {
             // The learned mark is set inside the action, after the reset, so the page carries
             // both kinds of mark when the store comes.
             mem::code_pages_mark(0x9000, 4);
             const uint32_t epoch = mem::code_epoch;
             mem::wr32(0x9000, 1);
             EXPECT_EQ(mem::code_epoch, epoch + 1);
         },
         {9}},
        {"under a watch", [] { watch(0x00F00000, 4); mem::wr32(0xA000, 1); }, {0xA}},
        {"a slice", [] { mem::ram_slice(0x8000B800, 0x1000); }, {0xB, 0xC}},
        {"a guest span", [] { (void)mem::guest_span(0x000D0000, 1); }, {0xD0}},
        {"loads", [] { (void)mem::rd32(0xE000); u128 v = mem::rd128(0xF000); (void)v; }, {}},
        {"the scratchpad", [] { mem::wr32(0x70000000, 1); (void)mem::ram_slice(0x70000100, 16); }, {}},
        {"I/O", [] { mem::wr32(0x10000000, 1); }, {}},
    };
    std::vector<uint32_t> got;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // This call is made for its reset, which makes every page clean; the pages it reports
        // belong to what went before and are thrown away.
        mem::ram_pages_written(true, got);
        got.clear();
        c.act();
        // The row that sets a watch would otherwise leave it on for the rows after it, so the
        // watch is taken off each time.
        mem::watch_lo = mem::watch_len = 0;
        mem::watch_on = 0;
        mem::fast_lim = mem::FAST_LIM_OPEN;
        // The first query leaves the marks as they are, the second resets them after reporting,
        // and the third must then find nothing.
        mem::ram_pages_written(false, got);
        EXPECT_EQ(got, c.pages);
        // Without a reset the marks stay; with one they are gone.
        got.clear();
        mem::ram_pages_written(true, got);
        EXPECT_EQ(got, c.pages);
        got.clear();
        mem::ram_pages_written(true, got);
        EXPECT_TRUE(got.empty());
        got.clear();
    }
    // An entry holds more than one flag. The store removed the learned flag of page 9, and the
    // resets since must not have brought it back.
    EXPECT_EQ(mem::code_pages[9] & mem::CODE_PAGE_LEARNED, 0);
    mem::ram_pages_all();
    mem::ram_pages_written(true, got);
    EXPECT_EQ(got.size(), mem::CODE_PAGES);
    // A clean page is not plain RAM for the inline store's test.
    EXPECT_FALSE(mem::store_fast(0x1000));
    // With all pages counted as written there is nothing left to record, and the inline path is
    // open again.
    mem::ram_pages_all();
    EXPECT_TRUE(mem::store_fast(0x1000));
}

TEST_F(Bus, WatchesAreHitByTheFirstByteOrByAnOverlappingQuadword) {
    // A store of up to 8 bytes is tested by its first byte alone: 8 bytes at 0x001FFFFC do cover
    // the watch at 0x00200000 but don't hit. A quadword hits by overlap: 0x00200000 to 0x0020000F
    // takes in a watch at 0x00200008. Segment bits are ignored even where the address isn't RAM,
    // so 0x90200000 hits as well.
    struct Case {
        uint32_t watch;
        uint32_t address;
        int width;
        bool hit;
    } cases[] = {
        {0x00200000, 0x20200003, 1, true},  {0x00200000, 0x00200004, 4, false}, {0x00200000, 0x001FFFFC, 8, false},
        {0x00200008, 0x00200000, 16, true}, {0x00200008, 0x00200004, 8, false}, {0x00200000, 0x801FFFF0, 16, false},
        {0x00200000, 0x00200002, 2, true},  {0x00200000, 0x90200000, 4, true},
    };
    uint8_t q[16] = {};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.address << " width " << c.width);
        watch(c.watch, 4);
        watch_log.clear();
        if (c.width == 1) mem::wr8(c.address, 1);
        if (c.width == 2) mem::wr16(c.address, 1);
        if (c.width == 4) mem::wr32(c.address, 1);
        if (c.width == 8) mem::wr64(c.address, 1);
        if (c.width == 16) mem::wr128(c.address, q);
        EXPECT_EQ(watch_log.size(), c.hit ? 1u : 0u);
    }
}

TEST_F(Bus, AStoreProbeFlagsOnlyStoresThatChangeSomething) {
    // The value is stored before the probe goes on, so that the stores below have something to
    // match.
    mem::wr32(0x00001000, 0x12345678);
    probe(true);
    cpu::spin_dirty = 0;
    mem::wr32(0x00001000, 0x12345678);
    // In little-endian order the upper half of 0x12345678 lies at offset 2, so this store through
    // a mirror changes nothing either.
    mem::wr16(0x80001002, 0x1234);
    EXPECT_EQ(cpu::spin_dirty, 0u);
    mem::wr8(0x00001000, 0x79);
    EXPECT_EQ(cpu::spin_dirty, 1u);
    // The probe only observes: the store that changed the low byte from 0x78 to 0x79 has also
    // taken effect.
    EXPECT_EQ(mem::rd32(0x00001000), 0x12345679u);
    cpu::spin_dirty = 0;
    mem::wr32(0x1000F010, 0);  // I/O is never memory
    EXPECT_EQ(cpu::spin_dirty, 1u);
    probe(false);
}

TEST_F(Bus, MicroMemoryAccessesAdvanceTheGeneration) {
    // The count rises in the fixture's window lookup, so even a load from micro memory advances
    // it, and exactly once per access here.
    mem::rd32(0x11008000);
    EXPECT_EQ(vu_micro_gen, 1u);
    mem::rd32(0x1100C000);  // data memory
    EXPECT_EQ(vu_micro_gen, 1u);
}

TEST_F(Bus, SpansAndSlicesStayInsideTheirArrays) {
    // The lengths include two that overflow 32 bits. 0x01FFFFFF + 0xFFFFFFFF wraps to 0x01FFFFFE,
    // which looks like an end inside RAM, so the bounds test must not rely on the plain sum. An
    // empty span is refused too when it starts past the scratchpad. With the top four bits
    // ignored, 0x10000010 is RAM here, while a load from 0x10000000 goes to I/O.
    struct Case {
        uint32_t address;
        uint32_t length;
        bool ok;
        uint8_t* start;
    } cases[] = {
        {0x00000000, mem::RAM_SIZE, true, mem::ram_base},
        {0x10000010, 16, true, mem::ram_base + 0x10},  // the top four bits are ignored
        {0x01FFFFF0, 0x11, false, nullptr},
        {0xFFFFFFF0, 0x20, false, nullptr},
        {0x01FFFFFF, 0xFFFFFFFF, false, nullptr},
        {0x70000000, mem::SPR_SIZE, true, mem::spr},
        {0x70003FF0, 0x11, false, nullptr},
        {0x70004000, 0, false, nullptr},
        {0x02000000, 4, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.address << "+" << c.length);
        mem::Guest_Span s = mem::guest_span(c.address, c.length);
        EXPECT_EQ(s.ok, c.ok);
        // A refused span is judged by its flag alone; its bytes are not looked at.
        if (c.ok) {
            EXPECT_EQ(s.bytes.data(), c.start);
            EXPECT_EQ(s.bytes.size(), c.length);
        }
    }
}

TEST_F(Bus, DmaAddressesPickTheScratchpadByBit31) {
    EXPECT_EQ(mem::dma_addr(0x80001230), 0x70001230u);
    // The scratchpad offset wraps at 16 KiB: 0xF230 & 0x3FFF is 0x3230. Without bit 31 the top
    // digit is dropped, as in 0x30001230.
    EXPECT_EQ(mem::dma_addr(0x8000F230), 0x70003230u);
    EXPECT_EQ(mem::dma_addr(0x30001230), 0x00001230u);
    // This passes through only while no mod region is set; with one installed, an address inside
    // it ends the run, as the death test below shows.
    EXPECT_EQ(mem::dma_addr(0x0E000000), 0x0E000000u);  // no mod region
}

using Bus_Death = Bus;

TEST_F(Bus_Death, SlicesOutsideGuestMemoryStopTheRun) {
    static uint8_t block[0x100000];
    mem::mod_region = block;
    mem::mod_region_size = sizeof block;
    // EXPECT_EXIT runs the call in a child process, so the test goes on after the exit. The
    // pattern also requires the caller's file and line at the end of the message.
    EXPECT_EXIT(mem::ram_slice(0x0E000000, 16), ::testing::ExitedWithCode(1),
                "ee: ram_slice 0e000000\\+10 out of range \\(in the mod region: only mods' own loads and stores "
                "reach it; pass the game a buffer in its RAM\\) \\(.*test_bus.cpp:[0-9]+\\)");
    // The slice starts inside the scratchpad and ends 0x10 bytes past it, so a valid start address
    // isn't enough.
    EXPECT_EXIT(mem::ram_slice(0x70003FF0, 0x20), ::testing::ExitedWithCode(1),
                "ee: ram_slice 70003ff0\\+20 out of range \\(");
    EXPECT_EXIT(mem::dma_addr(0x0E000040), ::testing::ExitedWithCode(1), "ee: mod: DMA at 0e000040, in the mod region");
}

TEST_F(Bus, StoresIntoTheModRegionAskTheModCodeCheck) {
    // The hook is a plain function pointer, so its lambda can't capture anything; the list is
    // static for that reason and is emptied first in case the test is repeated.
    static std::vector<std::pair<uint32_t, uint32_t>> checks;
    checks.clear();
    alignas(16) static uint8_t block[0x100];
    mem::mod_region = block;
    mem::mod_region_size = sizeof block;
    mem::wr32(0x8E000010, 7);  // no mod code: no check
    EXPECT_TRUE(checks.empty());
    mem::mod_code_check = [](uint32_t a, uint32_t size) { checks.push_back({a, size}); };
    mem::wr32(0x8E000010, 7);
    uint8_t q[16] = {};
    mem::wr128(0x0E000020, q);
    // Asking for a store pointer counts as a store of the given size, because the bus can't see
    // what is later written through it.
    mem::guest_ptr_for_store(0x0E000040, 8);
    ASSERT_EQ(checks.size(), 3u);
    // The check receives the address with its segment bits, so a hook must reduce 0x8E000010
    // itself if it wants an offset.
    EXPECT_EQ(checks[0], std::make_pair(0x8E000010u, 4u));
    EXPECT_EQ(checks[1], std::make_pair(0x0E000020u, 16u));
    EXPECT_EQ(checks[2], std::make_pair(0x0E000040u, 8u));
    EXPECT_EQ(block[0x10], 7);
    // 0xFF is the last byte of the 0x100-byte block and 0x100 the first one past it. The 0x9E
    // segment isn't a mirror of the region, which agrees with the decoding cases.
    EXPECT_TRUE(mem::mod_region_has(0xAE0000FF));
    EXPECT_FALSE(mem::mod_region_has(0xAE000100));
    EXPECT_FALSE(mem::mod_region_has(0x9E000000));
    EXPECT_EQ(mem::mod_offset(0x2E000042).offset, 0x42u);
}

}  // namespace
}  // namespace bus_test

namespace bus_test {
namespace {

TEST_F(Bus, RamScratchpadAndRegistersAreSnapshotState) {
    bool found = false;
    // The names and the areas are parallel lists, so the index that finds the name also finds the
    // start and length.
    for (size_t i = 0; i < core::snap_area_names.size(); i++) {
        if (core::snap_area_names[i] != "ee.ram") continue;
        found = true;
        EXPECT_EQ(core::snap_areas[i].start, mem::ram_base);
        EXPECT_EQ(core::snap_areas[i].len, mem::RAM_SIZE);  // the guard is not saved
    }
    EXPECT_TRUE(found);
    // Other registrations may come first, so the count is noted and only the entries added by the
    // next two calls are examined.
    size_t first = core::snap_entries.size();
    mem::mem_snap();
    mem::hw_snap();
    // The order here is the order of registration, and the two size checks at the end rely on it:
    // the scratchpad comes first and the hardware registers second.
    const char* names[] = {"&spr",      "&hwregs",    "&gsregs", "&intc_stat",    "&intc_mask", "&intc_pending",
                           "&dmac_stat", "&gs_csr",   "&gs_imr", "&timer_origin", "&timer_next"};
    // This is an ASSERT because the loop below indexes the new entries by position and would run
    // past them if fewer were added.
    ASSERT_EQ(core::snap_entries.size() - first, std::size(names));
    for (size_t i = 0; i < std::size(names); i++) {
        const std::string& n = core::snap_entries[first + i].name;
        // Only the end of each name is compared, so whatever stands before the ampersand may
        // change without breaking the test.
        EXPECT_EQ(n.substr(n.size() - std::strlen(names[i])), names[i]);
        EXPECT_TRUE(core::snap_entries[first + i].flat);
    }
    EXPECT_EQ(core::snap_values[first].len, mem::SPR_SIZE);
    EXPECT_EQ(core::snap_values[first + 1].len, sizeof mem::hwregs);
}

}  // namespace
}  // namespace bus_test
