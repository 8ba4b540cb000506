// The ELF loader: cross-compiled programs land in EE memory exactly as
// objcopy lays out the same range, hand-made headers exercise every refusal
// (sizes summed in 64 bits, short program header entries, ranges outside
// EE memory), and the compressed-copy detection keeps only acceptable images.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include <unistd.h>

#include "ps2/mem/mem.h"

namespace {

using namespace ps2;

std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    EXPECT_TRUE(f.good()) << path;
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr) << cmd;
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << cmd;
    return out;
}

// A symbol's address by the cross toolchain's own nm.
uint32_t symbol(const std::string& elf, const std::string& name) {
    std::string out = run("mipsel-linux-gnu-nm '" + elf + "'");
    size_t at = out.find(" " + name + "\n");
    EXPECT_NE(at, std::string::npos) << name;
    if (at == std::string::npos) return 0;
    size_t line = out.rfind('\n', at);
    line = line == std::string::npos ? 0 : line + 1;
    return uint32_t(std::stoul(out.substr(line, at - line).substr(0, 8), nullptr, 16));
}

class Elf : public ::testing::Test {
protected:
    void SetUp() override {
        mem::ram_init();
        std::memset(mem::ram_base, 0xCC, mem::RAM_SIZE);
        std::memset(mem::code_pages, 0, sizeof mem::code_pages);
    }
};

// Loads a cross-compiled program and compares it with objcopy's image of the
// same range, then checks that the no-bits part up to __bss_end is zero.
void check_against_objcopy(const std::string& name) {
    std::string elf = std::string(ZL_BUILD_DIR) + "/guest/" + name + ".elf";
    std::string bin = ::testing::TempDir() + name + "_" + std::to_string(getpid()) + ".bin";
    run("mipsel-linux-gnu-objcopy -O binary '" + elf + "' '" + bin + "'");
    std::vector<uint8_t> image = read_file(elf);
    std::vector<uint8_t> flat = read_file(bin);
    std::remove(bin.c_str());
    ASSERT_FALSE(flat.empty());
    uint32_t start = symbol(elf, "_start");
    uint32_t bss_end = symbol(elf, "__bss_end");
    ASSERT_EQ(start, 0x00100000u);

    mem::code_pages_mark(start, 0x1000);
    mem::Elf_Load r = mem::load_elf(image);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.entry, start);
    EXPECT_EQ(std::memcmp(mem::ram_base + start, flat.data(), flat.size()), 0);
    ASSERT_GT(bss_end, start + flat.size());
    for (uint32_t a = start + uint32_t(flat.size()); a < bss_end; a++)
        ASSERT_EQ(mem::ram_base[a], 0) << std::hex << a;
    EXPECT_EQ(mem::ram_base[start - 1], 0xCC);
    EXPECT_EQ(mem::code_pages[start >> 12], 0);  // loading counts as a write
    EXPECT_TRUE(mem::unpacked_text.empty());
}

TEST_F(Elf, SixtyFourBitRegisterBuildLoadsAsObjcopyLaysItOut) { check_against_objcopy("elf_load64"); }
TEST_F(Elf, ThirtyTwoBitRegisterBuildLoadsAsObjcopyLaysItOut) { check_against_objcopy("elf_load32"); }
TEST_F(Elf, NoBitsSectionAboveTheCodeIsZeroed) { check_against_objcopy("elf_nobits"); }

// ---------------------------------------------------------------------------
// Hand-made executables.

struct Phdr {
    uint32_t type, offset, vaddr, paddr, filesz, memsz, flags, align;
};
static_assert(sizeof(Phdr) == 32);

void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    if (b.size() < at + 4) b.resize(at + 4);
    for (int i = 0; i < 4; i++) b[at + i] = uint8_t(v >> (8 * i));
}
void put16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}

// Header, program headers at 52 with the given entry size, then the payload.
std::vector<uint8_t> make_elf(const std::vector<Phdr>& ph, uint32_t phentsize, const std::vector<uint8_t>& payload,
                              uint32_t entry = 0x00100000) {
    std::vector<uint8_t> b(52, 0);
    b[0] = 0x7F, b[1] = 'E', b[2] = 'L', b[3] = 'F', b[4] = 1, b[5] = 1, b[6] = 1;
    put16(b, 16, 2);
    put16(b, 18, 8);
    put32(b, 24, entry);
    put32(b, 28, 52);
    put16(b, 40, 52);
    put16(b, 42, phentsize);
    put16(b, 44, uint32_t(ph.size()));
    for (size_t i = 0; i < ph.size(); i++) {
        std::vector<uint8_t> e(sizeof(Phdr));
        std::memcpy(e.data(), &ph[i], sizeof(Phdr));
        e.resize(phentsize, 0);
        b.insert(b.end(), e.begin(), e.end());
    }
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

constexpr uint32_t PAYLOAD_AT = 52 + 32;

TEST_F(Elf, HeaderParsingNeedsTheMagicAndFiftyTwoBytes) {
    std::vector<uint8_t> b = make_elf({}, 32, {});
    EXPECT_TRUE(mem::elf_parse(b).ok);
    EXPECT_EQ(mem::elf_parse(b).header.entry, 0x00100000u);
    EXPECT_EQ(mem::elf_parse(b).header.ident, 0x0101u);
    EXPECT_EQ(mem::elf_parse(b).header.machine, 8u);
    EXPECT_FALSE(mem::elf_parse(std::span(b).first(51)).ok);
    b[4] = 2, b[5] = 2;  // 64-bit big-endian still parses; the loader does not judge class
    EXPECT_TRUE(mem::elf_parse(b).ok);
    b[1] = 'e';
    EXPECT_FALSE(mem::elf_parse(b).ok);
    EXPECT_FALSE(mem::load_elf(b).ok);
}

TEST_F(Elf, SegmentsAreCopiedAndZeroFilled) {
    std::vector<uint8_t> payload(0x100);
    for (size_t i = 0; i < payload.size(); i++) payload[i] = uint8_t(i + 1);
    Phdr p = {1, PAYLOAD_AT, 0x00100000, 0, 0x100, 0x1000, 5, 16};
    mem::Elf_Load r = mem::load_elf(make_elf({p}, 32, payload));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(std::memcmp(mem::ram_base + 0x00100000, payload.data(), 0x100), 0);
    for (uint32_t a = 0x00100100; a < 0x00101000; a++) ASSERT_EQ(mem::ram_base[a], 0);
    EXPECT_EQ(mem::ram_base[0x00101000], 0xCC);

    // The top four bits are ignored: 0x10000000 is RAM offset 0.
    p.vaddr = 0x10000000;
    ASSERT_TRUE(mem::load_elf(make_elf({p}, 32, payload)).ok);
    EXPECT_EQ(mem::ram_base[0], 1);

    // No program headers: nothing loads, the entry comes back.
    r = mem::load_elf(make_elf({}, 0, {}, 0x00123450));
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.entry, 0x00123450u);

    // A segment with no file bytes may point anywhere.
    Phdr z = {1, 0xFFFFFFF0, 0x00200000, 0, 0, 0x20, 6, 16};
    ASSERT_TRUE(mem::load_elf(make_elf({z}, 32, {})).ok);
    EXPECT_EQ(mem::ram_base[0x0020001F], 0);
    // Other header types are skipped whatever they hold.
    Phdr note = {4, 0xFFFFFFFF, 0x0E000000, 0, 0xFFFFFFFF, 0, 0, 0};
    EXPECT_TRUE(mem::load_elf(make_elf({note}, 32, {})).ok);
}

// Overlapping segments load as if each were copied and zero-filled in turn:
// the later one wins wherever they overlap, its zero fill included.
TEST_F(Elf, LaterSegmentsWinWhereTheyOverlap) {
    std::vector<uint8_t> payload(0x200);
    std::memset(payload.data(), 'A', 0x100);
    std::memset(payload.data() + 0x100, 'B', 0x100);
    // Offsets count from the payload, which follows the headers.
    Phdr a = {1, 0, 0x00300000, 0, 0x100, 0x400, 6, 16};          // A x 0x100, zero to 0x400
    Phdr b = {1, 0x100, 0x00300080, 0, 0x40, 0x80, 6, 16};        // B x 0x40 at 0x80, zero to 0x100
    Phdr c = {1, 0x100, 0x003000F0, 0, 0x20, 0x20, 6, 16};        // B x 0x20 at 0xF0
    auto want = [](std::initializer_list<std::pair<uint32_t, uint8_t>> runs, uint32_t end) {
        std::vector<uint8_t> w;
        std::vector<std::pair<uint32_t, uint8_t>> r(runs);
        for (size_t i = 0; i < r.size(); i++)
            w.resize(i + 1 < r.size() ? r[i + 1].first : end, r[i].second);
        return w;
    };
    struct Case {
        const char* what;
        std::vector<Phdr> ph;
        std::vector<uint8_t> ram;
    } cases[] = {
        {"a, then b inside it", {a, b}, want({{0, 'A'}, {0x80, 'B'}, {0xC0, 0}, {0x100, 0}}, 0x400)},
        {"b, then a over it", {b, a}, want({{0, 'A'}, {0x100, 0}}, 0x400)},
        {"a, b, then c across b's zeros and a's fill", {a, b, c},
         want({{0, 'A'}, {0x80, 'B'}, {0xC0, 0}, {0xF0, 'B'}, {0x110, 0}}, 0x400)},
        {"the same segment many times", std::vector<Phdr>(300, a), want({{0, 'A'}, {0x100, 0}}, 0x400)},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::memset(mem::ram_base + 0x00300000, 0xCC, 0x500);
        std::vector<Phdr> ph = k.ph;
        for (Phdr& p : ph) p.offset += 52 + uint32_t(ph.size()) * 32;
        ASSERT_TRUE(mem::load_elf(make_elf(ph, 32, payload)).ok);
        ASSERT_EQ(std::vector<uint8_t>(mem::ram_base + 0x00300000, mem::ram_base + 0x00300400), k.ram);
        EXPECT_EQ(mem::ram_base[0x00300400], 0xCC);
    }
}

// Hundreds of headers over the whole of RAM: each byte is written once, not
// once per header (which took minutes), and all of RAM ends up zeroed.
TEST_F(Elf, ManyWholeRamSegmentsLoadInOnePass) {
    std::vector<Phdr> ph;
    for (uint32_t i = 0; i < 600; i++)
        ph.push_back({1, 0, 0x00100000 * (i % 2), 0, 0, mem::RAM_SIZE - 0x00100000 * (i % 2), 6, 16});
    std::memset(mem::ram_base, 0xCC, mem::RAM_SIZE);
    ASSERT_TRUE(mem::load_elf(make_elf(ph, 32, {})).ok);
    for (uint32_t a = 0; a < mem::RAM_SIZE; a += 4093) ASSERT_EQ(mem::ram_base[a], 0) << a;
    EXPECT_EQ(mem::ram_base[mem::RAM_SIZE - 1], 0);
}

TEST_F(Elf, BrokenOrHostileHeadersAreRefusedBeforeAnythingIsWritten) {
    std::vector<uint8_t> payload(0x40, 0x77);
    Phdr good = {1, PAYLOAD_AT, 0x00100000, 0, 0x40, 0x40, 5, 16};
    struct Case {
        const char* what;
        Phdr bad;
        uint32_t phentsize;
        const char* error;
    } cases[] = {
        {"file size above memory size", {1, PAYLOAD_AT, 0x00200000, 0, 0x40, 0x3F, 6, 16}, 32, "above memory size"},
        {"bytes past the file", {1, PAYLOAD_AT + 0x40, 0x00200000, 0, 0x41, 0x41, 6, 16}, 32, "past the file"},
        {"offset + size wraps in 32 bits", {1, 0xFFFFFFF0, 0x00200000, 0, 0x20, 0x20, 6, 16}, 32, "past the file"},
        {"mod region", {1, PAYLOAD_AT, 0x0E000000, 0, 0x40, 0x40, 6, 16}, 32, "outside EE RAM"},
        {"past RAM", {1, PAYLOAD_AT, 0x02000000, 0, 0x40, 0x40, 6, 16}, 32, "outside EE RAM"},
        {"vaddr + memsz wraps in 32 bits", {1, PAYLOAD_AT, 0x01FFFFF0, 0, 0, 0xFFFFFFF0, 6, 16}, 32, "outside EE RAM"},
        {"scratchpad overrun", {1, PAYLOAD_AT, 0x70003FF0, 0, 0x20, 0x20, 6, 16}, 32, "outside EE RAM"},
        {"entries of 24 bytes", {1, PAYLOAD_AT, 0x00200000, 0, 0x40, 0x40, 6, 16}, 24, "at least 32"},
        {"entries of 31 bytes", {1, PAYLOAD_AT, 0x00200000, 0, 0x40, 0x40, 6, 16}, 31, "at least 32"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::memset(mem::ram_base + 0x00100000, 0xCC, 0x40);
        std::vector<uint8_t> b = make_elf({good, c.bad}, c.phentsize, payload);
        mem::Elf_Load r = mem::load_elf(b);
        EXPECT_FALSE(r.ok);
        EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
        EXPECT_EQ(mem::ram_base[0x00100000], 0xCC);  // the good segment was not copied either
    }
    // A table that claims more entries than the file holds, also when the
    // product only overflows 32 bits.
    std::vector<uint8_t> b = make_elf({good}, 32, payload);
    put16(b, 44, 0xFFFF);
    put16(b, 42, 0xFFFF);
    EXPECT_NE(mem::load_elf(b).error.find("past the file"), std::string::npos);
    put32(b, 28, 0xFFFFFFF0);
    put16(b, 44, 1);
    put16(b, 42, 32);
    EXPECT_NE(mem::load_elf(b).error.find("past the file"), std::string::npos);
    // Entries larger than 32 bytes are fine.
    EXPECT_TRUE(mem::load_elf(make_elf({good}, 40, payload)).ok);
}

// An executable segment that starts with [length][zlib stream][address][start].
std::vector<uint8_t> packed(const std::vector<uint8_t>& data, uint32_t length, uint32_t addr, uint32_t start) {
    uLongf n = compressBound(uLong(data.size()));
    std::vector<uint8_t> z(n);
    EXPECT_EQ(compress(z.data(), &n, data.data(), uLong(data.size())), Z_OK);
    z.resize(n);
    std::vector<uint8_t> s(4);
    put32(s, 0, length);
    s.insert(s.end(), z.begin(), z.end());
    size_t at = s.size();
    put32(s, at, addr);
    put32(s, at + 4, start);
    s.resize(s.size() + 3, 0);  // keep the segment word-sized
    s.resize(s.size() & ~size_t(3));
    return s;
}

TEST_F(Elf, ACompressedCopyIsKeptOnlyWhenItIsAcceptable) {
    std::vector<uint8_t> data(0x3000);
    for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 7 + (i >> 8));
    uint32_t n = uint32_t(data.size());
    struct Case {
        const char* what;
        uint32_t length, addr, start;
        bool kept;
    } cases[] = {
        {"acceptable", n, 0x00200000, 0x00200010, true},
        {"inside the segment", n, 0x00100000, 0x00100000, false},
        {"other top byte than the entry", n, 0x01200000, 0x01200000, false},
        {"start outside the copy", n, 0x00200000, 0x00200000 + n, false},
        {"unaligned address", n, 0x00200002, 0x00200002, false},
        {"length does not match", n + 1, 0x00200000, 0x00200000, false},
        {"length too large", 0x02000000, 0x00200000, 0x00200000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> seg = packed(data, c.length, c.addr, c.start);
        Phdr p = {1, PAYLOAD_AT, 0x00100000, 0, uint32_t(seg.size()), uint32_t(seg.size()), 5, 16};
        mem::Elf_Load r = mem::load_elf(make_elf({p}, 32, seg));
        ASSERT_TRUE(r.ok) << r.error;  // a rejected copy never fails the load
        EXPECT_EQ(!mem::unpacked_text.empty(), c.kept);
        if (c.kept) {
            EXPECT_EQ(mem::unpacked_text, data);
            EXPECT_EQ(mem::unpacked_addr, c.addr);
        }
    }
    // A later load without a copy forgets the earlier one.
    std::vector<uint8_t> seg = packed(data, n, 0x00200000, 0x00200000);
    Phdr p = {1, PAYLOAD_AT, 0x00100000, 0, uint32_t(seg.size()), uint32_t(seg.size()), 5, 16};
    ASSERT_TRUE(mem::load_elf(make_elf({p}, 32, seg)).ok);
    ASSERT_FALSE(mem::unpacked_text.empty());
    p.flags = 6;  // not executable
    ASSERT_TRUE(mem::load_elf(make_elf({p}, 32, seg)).ok);
    EXPECT_TRUE(mem::unpacked_text.empty());
}

TEST_F(Elf, InflateNeedsTheExactLength) {
    std::vector<uint8_t> data(1000, 0x42);
    std::vector<uint8_t> s = packed(data, 1000, 0, 0);
    mem::Inflated in = mem::inflate(s, 1000);
    ASSERT_TRUE(in.ok);
    EXPECT_EQ(in.bytes, data);
    EXPECT_EQ(mem::elf_u32(s, in.end).value, 0u);
    EXPECT_LE(in.end + 8, s.size());
    EXPECT_FALSE(mem::inflate(s, 999).ok);
    EXPECT_FALSE(mem::inflate(s, 1001).ok);
    EXPECT_FALSE(mem::inflate(std::span(s).first(s.size() / 2), 1000).ok);
    EXPECT_FALSE(mem::inflate(std::span(s).first(3), 0).ok);
}

TEST_F(Elf, WordReadersCheckTheirBounds) {
    std::vector<uint8_t> b = {1, 2, 3, 4, 5};
    EXPECT_EQ(mem::elf_u32(b, 1).value, 0x05040302u);
    EXPECT_FALSE(mem::elf_u32(b, 2).ok);
    EXPECT_FALSE(mem::elf_u32(b, ~0ull - 1).ok);
    EXPECT_EQ(mem::elf_u16(b, 3).value, 0x0504u);
    EXPECT_FALSE(mem::elf_u16(b, 4).ok);
}

}  // namespace
