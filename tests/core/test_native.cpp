// The native code file reader: a table of malformed files, each refused with
// its message and an empty image; the binding rule (exact names, "base+N",
// duplicates, the first name that fails); and a file that loads, whose
// mapped code reads the bound values back out of its slots when it runs.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/core_native.h"

namespace {

// A file laid out by hand from the format: counts follow the tables unless
// a case overrides a header word after the fact.
struct File {
    // Each name costs two places in the file: a length-prefixed string after the header and an
    // 8-byte slot after the code. Its index here is its slot index.
    std::vector<std::string> names;
    // An address, then the offset of its code. The offset must lie inside the machine code: with
    // 16 bytes of code, 15 loads and 16 is refused.
    std::vector<std::pair<uint32_t, uint32_t>> functions;
    // The eighth word is a code offset, held to the same bound as a function's.
    std::vector<std::vector<uint32_t>> labels;   // eight words each
    // Only a count: each record is written as 12 zero bytes, since the cases need the reader to
    // step over them, not to read them.
    uint32_t records3 = 0;
    // In order: kind, address, code offset, index of the first range, number of ranges. Kinds 0, 1
    // and 3 load in the cases below, 5 does not.
    std::vector<std::vector<uint32_t>> spans;    // five words each
    // In order: address, number of pool words, index of the first pool word. Address 6 is refused
    // where 0, 8 and 0x10 load.
    std::vector<std::vector<uint32_t>> ranges;   // three words each
    std::vector<uint32_t> pool;
    uint32_t faults = 0;  // zero-filled sites
    std::vector<std::vector<uint32_t>> sites;  // offset, recovery, length
    // The last header word. The fault site cases use it as the RAM mask the file was built for.
    uint32_t fault_word = 0;
    std::vector<uint8_t> code;  // the machine code, without the slots
    // It changes the header alone. The tables are still written from the vectors, so a patched
    // count disagrees with the bytes that follow, which is how the size cases are made.
    std::function<void(uint32_t*)> patch;  // rewrites header words last
    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> out;
        // Words go out low byte first whatever the host's order.
        auto word = [&](uint32_t v) {
            for (int b = 0; b < 4; b++) out.push_back(uint8_t(v >> (8 * b)));
        };
        // Fourteen words make the 56-byte header that the truncation cases count from. Word 10 is
        // the code with its slots and word 11 the code alone: 16 bytes of code and one name give
        // 24 and 16.
        uint32_t h[14] = {0, 17, 2, uint32_t(names.size()), uint32_t(functions.size()), uint32_t(labels.size()),
                          records3, uint32_t(spans.size()), uint32_t(ranges.size()), uint32_t(pool.size()),
                          uint32_t(code.size() + 8 * names.size()), uint32_t(code.size()),
                          uint32_t(faults + sites.size()), fault_word};
        std::memcpy(&h[0], "LWKN", 4);
        if (patch) patch(h);
        for (uint32_t w : h) word(w);
        for (const std::string& n : names) {
            // The length takes two bytes, low byte first, and the name follows with no terminator
            // or padding.
            out.push_back(uint8_t(n.size()));
            out.push_back(uint8_t(n.size() >> 8));
            out.insert(out.end(), n.begin(), n.end());
        }
        for (auto [a, o] : functions) word(a), word(o);
        for (const auto& l : labels) for (uint32_t w : l) word(w);
        out.resize(out.size() + 12 * records3);
        for (const auto& s : spans) for (uint32_t w : s) word(w);
        for (const auto& r : ranges) for (uint32_t w : r) word(w);
        for (uint32_t w : pool) word(w);
        out.resize(out.size() + 12 * faults);
        for (const auto& f : sites) for (uint32_t w : f) word(w);
        out.insert(out.end(), code.begin(), code.end());
        // The slots are written as zeros; the values come from the import map at load time.
        out.resize(out.size() + 8 * names.size());
        return out;
    }
};

// The filler byte 0xCC is int3 on x64, so a jump that strays into it traps instead of running on.
std::vector<uint8_t> nops(size_t n) { return std::vector<uint8_t>(n, 0xCC); }

// Holds for a refused load and equally for an image that native_free has reset; the cases use it
// for both.
bool image_empty(const core::Native_Image& im) {
    return !im.code && im.code_len == 0 && im.functions.empty() && im.labels.empty() && im.spans.empty() &&
           im.ranges.empty() && im.pool.empty();
}

// Only the addresses of these cells matter. They give two distinct values that the tests can
// compute again for comparison.
int cells[4];
const core::Import_Map MAP = {{"cpu.state", uint64_t(uintptr_t(&cells[0]))},
                              {"vu.vf", uint64_t(uintptr_t(&cells[1]))},
                              {"kernel.run_events", 0x1234}};

// Leaves the target and the RAM mask at their defaults, which the expected messages show to be
// arch 2 and no fastmem.
core::Native_Load load(const std::vector<uint8_t>& bytes) { return core::native_load(bytes, MAP); }

}  // namespace

// The EE runner asks for x64_sysv files, the other readers for x64_win: a
// file of the other target is refused whole, with both numbers.
TEST(NativeFile, TheReaderTakesTheTargetItIsAskedForOnly) {
    File win;
    win.names = {"cpu.state"};
    win.functions = {{0x100000, 0}};
    win.code = nops(16);
    // Copied before the patch is set, so win keeps arch 2 and the two files differ in that one
    // header word.
    File sysv = win;
    sysv.patch = [](uint32_t* h) { h[2] = 1; };
    core::Native_Load l = core::native_load(win.bytes(), MAP, core::NATIVE_ARCH_SYSV);
    EXPECT_EQ(l.error, "built for arch 2, this host runs 1");
    EXPECT_TRUE(image_empty(l.image));
    // native_slots takes no import map but makes the same target check, so both entry points must
    // give the same message.
    EXPECT_EQ(core::native_slots(win.bytes(), core::NATIVE_ARCH_SYSV).error, "built for arch 2, this host runs 1");
    l = core::native_load(sysv.bytes(), MAP, core::NATIVE_ARCH_SYSV);
    ASSERT_EQ(l.error, "");
    EXPECT_EQ(l.image.functions.size(), 1u);
    core::native_free(&l.image);
    EXPECT_EQ(load(sysv.bytes()).error, "built for arch 1, this host runs 2");
}

TEST(NativeFile, MalformedFilesAreRefusedWithTheirMessageAndLeaveNothing) {
    struct Case {
        const char* what;
        // Yields bytes rather than a File, so that a case can also cut or extend the finished
        // file.
        std::function<std::vector<uint8_t>()> make;
        std::string error;
    };
    // Starts from a file that loads, one function in 16 bytes of code, so the edit is the only
    // reason for a refusal. The edit is captured by value because the returned lambda outlives
    // this call.
    auto file = [](std::function<void(File&)> edit) {
        return [edit] {
            File f;
            f.code = nops(16);
            f.functions = {{0x100000, 0}};
            edit(f);
            return f.bytes();
        };
    };
    // Where a case breaks two rules, its message also fixes the order of the checks.
    const std::vector<Case> cases = {
        {"empty", [] { return std::vector<uint8_t>(); }, "short header"},
        {"55 bytes",
         [] {
             std::vector<uint8_t> b = File{}.bytes();
             // One byte less than the header's 14 x 4 = 56.
             b.resize(55);
             return b;
         },
         "short header"},
        {"wrong magic", file([](File& f) { f.patch = [](uint32_t* h) { h[0] = 0x4E4B574D; }; }),
         "not a native code file of this version"},
        {"version 16", file([](File& f) { f.patch = [](uint32_t* h) { h[1] = 16; }; }),
         "not a native code file of this version"},
        {"architecture 1", file([](File& f) { f.patch = [](uint32_t* h) { h[2] = 1; }; }),
         "built for arch 1, this host runs 2"},
        {"100 imports in 80 bytes",
         [] {
             File f;
             // After the header 80 - 56 = 24 bytes remain, while 100 names need at least 200 for
             // their lengths alone.
             f.patch = [](uint32_t* h) { h[3] = 100; };
             std::vector<uint8_t> b = f.bytes();
             b.resize(80);
             return b;
         },
         "short import table"},
        {"an import count of 2^32 - 1", file([](File& f) { f.patch = [](uint32_t* h) { h[3] = 0xFFFFFFFF; }; }),
         "short import table"},
        {"a name past the end",
         [] {
             File f;
             f.names = {"cpu.state"};
             std::vector<uint8_t> b = f.bytes();
             // Keeps the header, the length, which says 9, and only four of the name's bytes.
             b.resize(56 + 2 + 4);
             return b;
         },
         "short import table"},
        {"a name length past the end",
         [] {
             File f;
             f.patch = [](uint32_t* h) { h[3] = 1; };
             std::vector<uint8_t> b = f.bytes();
             b.push_back(9);  // one byte of the two-byte length
             return b;
         },
         "short import table"},
        {"a byte too many", file([](File& f) { f.pool = {7}; f.patch = [](uint32_t* h) { h[9] = 0; }; }),
         "bad table sizes"},
        {"a count past the file", file([](File& f) { f.patch = [](uint32_t* h) { h[6] = 0x40000000; }; }),
         "bad table sizes"},
        {"counts that wrap 32 bits",
         file([](File& f) {
             f.patch = [](uint32_t* h) { h[4] = 0x20000002; };  // 8 x count wraps to 16 in 32 bits
         }),
         "bad table sizes"},
        {"code size not a multiple of 16",
         file([](File& f) {
             f.names = {"cpu.state", "vu.vf"};
             // 40 is 2 x 16 + 8. The rule is on the code without its slots: 16 bytes of code and
             // one slot make 24, and that loads in the fault site cases.
             f.code = nops(40);
         }),
         "bad import slots"},
        {"code bytes one short of the slots",
         file([](File& f) {
             f.names = {"cpu.state", "vu.vf"};
             // The header claims 32 bytes of code and so needs 32 + 16 for two slots, but the
             // combined size is 31 + 16 = 47.
             f.code = nops(31);
             f.patch = [](uint32_t* h) { h[11] = 32; };
         }),
         "bad import slots"},
        {"a function at the code size", file([](File& f) { f.functions = {{0x100000, 16}}; }),
         "function outside the code"},
        {"a label outside the code", file([](File& f) { f.labels = {{1, 2, 3, 4, 5, 6, 7, 16}}; }),
         "function outside the code"},
        {"span kind 5 with its code outside too", file([](File& f) { f.spans = {{5, 0, 99, 0, 0}}; }),
         "bad span kind"},
        {"a span's code outside", file([](File& f) { f.spans = {{0, 0, 16, 0, 0}}; }), "function outside the code"},
        {"span ranges 3 + 2 of 4",
         file([](File& f) {
             // Ranges 3 and 4 are asked for, and 4 ranges end at index 3. The same span loads with
             // 5 ranges in the boundary cases.
             f.spans = {{1, 0, 0, 3, 2}};
             f.ranges.assign(4, {0, 0, 0});
         }),
         "bad span ranges"},
        {"span ranges that wrap", file([](File& f) { f.spans = {{1, 0, 0, 0xFFFFFFFF, 2}}; f.ranges.assign(1, {0, 0, 0}); }),
         "bad span ranges"},
        {"a range at an odd address", file([](File& f) { f.ranges = {{6, 1, 0}}; f.pool = {1}; }), "bad span range"},
        {"a range past the pool", file([](File& f) { f.ranges = {{8, 2, 1}}; f.pool = {1, 2}; }), "bad span range"},
        {"two spans sharing a range",
         file([](File& f) {
             // The first span owns ranges 0 and 1, the second 1 and 2, so range 1 would have two
             // owners.
             f.spans = {{0, 0, 0, 0, 2}, {0, 0x40, 0, 1, 2}};
             f.ranges.assign(3, {0, 0, 0});
         }),
         "bad span range"},
        {"a span inside another's ranges",
         file([](File& f) {
             // The owners are 0 to 2, then 3, then 1. No two neighbours in the list overlap, so a
             // check of each span against the one before it would miss the clash between the first
             // and the third.
             f.spans = {{1, 0, 0, 0, 3}, {0, 0, 0, 3, 1}, {1, 0x10, 0, 1, 1}};
             f.ranges.assign(4, {0, 0, 0});
         }),
         "bad span range"},
        {"a fault site", file([](File& f) { f.faults = 1; }), "fastmem code on a host without fastmem"},
        {"an import the runtime lacks", file([](File& f) { f.names = {"cpu.state", "ps2.nothing"}; }),
         "the runtime has no ps2.nothing"},
        {"a plus sign first", file([](File& f) { f.names = {"+544"}; }), "the runtime has no +544"},
        {"a suffix that is no number", file([](File& f) { f.names = {"vu.vf+x"}; }), "the runtime has no vu.vf+x"},
        {"a suffix with a sign", file([](File& f) { f.names = {"vu.vf+-4"}; }), "the runtime has no vu.vf+-4"},
        {"an empty suffix", file([](File& f) { f.names = {"vu.vf+"}; }), "the runtime has no vu.vf+"},
        {"a suffix past 64 bits", file([](File& f) { f.names = {"vu.vf+18446744073709551616"}; }),
         "the runtime has no vu.vf+18446744073709551616"},
        {"a suffix in hexadecimal", file([](File& f) { f.names = {"vu.vf+0x10"}; }), "the runtime has no vu.vf+0x10"},
        {"the first of two unknown names", file([](File& f) { f.names = {"a.first", "cpu.state", "b.second"}; }),
         "the runtime has no a.first"},
    };
    for (const Case& c : cases) {
        core::Native_Load r = load(c.make());
        EXPECT_EQ(r.error, c.error) << c.what;
        EXPECT_TRUE(image_empty(r.image)) << c.what;
        // Runs for refused files as well, so native_free has to accept an empty image.
        core::native_free(&r.image);
    }
}

// Fault sites load only for a caller that serves fastmem faults for the
// RAM mask the file was built for, and each must be one instruction inside
// the code with its recovery elsewhere in it.
TEST(NativeFile, FaultSitesLoadOnlyWhereTheirFaultsAreServed) {
    struct Case {
        const char* what;
        std::vector<uint32_t> site;
        uint32_t file_mask, host_mask;
        const char* error;
    };
    // The code is 16 bytes long. Offset 11 with length 5 ends at 16 and loads; offset 12 ends at
    // 17 and does not. 0xFFFFFFFE + 5 would wrap to 3 in 32 bits. Offset 4 covers bytes 4 to 8, so
    // a recovery at 8 falls on the instruction's own last byte.
    const Case cases[] = {
        {"a site served", {0, 8, 5}, 0xFE000000, 0xFE000000, ""},
        {"a site ending at the code's end", {11, 0, 5}, 0xFE000000, 0xFE000000, ""},
        {"a host without fastmem", {0, 8, 5}, 0xFE000000, 0, "fastmem code on a host without fastmem"},
        {"another RAM mask", {0, 8, 5}, 0xFF000000, 0xFE000000,
         "fastmem code for the RAM mask ff000000, this host has fe000000"},
        {"a site past the code", {12, 0, 5}, 0xFE000000, 0xFE000000, "bad fault site"},
        {"a site that wraps", {0xFFFFFFFE, 0, 5}, 0xFE000000, 0xFE000000, "bad fault site"},
        {"a recovery past the code", {0, 16, 5}, 0xFE000000, 0xFE000000, "bad fault site"},
        {"a recovery inside the instruction", {4, 8, 5}, 0xFE000000, 0xFE000000, "bad fault site"},
        {"an empty instruction", {0, 8, 0}, 0xFE000000, 0xFE000000, "bad fault site"},
    };
    for (const Case& c : cases) {
        File f;
        // The name adds a slot behind the code, at bytes 16 to 23. A site ending at 17 or a
        // recovery at 16 would fit the mapped size, so these cases show that the bound is the code
        // alone.
        f.names = {"cpu.state"};
        f.code = nops(16);
        f.sites = {c.site};
        f.fault_word = c.file_mask;
        // A host mask of 0 means that the caller serves no fastmem faults. Any other mask must
        // equal the file's.
        core::Native_Load r = core::native_load(f.bytes(), MAP, core::NATIVE_ARCH, c.host_mask);
        EXPECT_EQ(r.error, c.error) << c.what;
        if (r.error.empty()) {
            ASSERT_EQ(r.image.fault_sites.size(), 1u) << c.what;
            const core::Native_Fault& s = r.image.fault_sites[0];
            EXPECT_EQ(std::vector<uint32_t>({s.code_offset, s.recovery, s.length}), c.site) << c.what;
        } else {
            EXPECT_TRUE(image_empty(r.image)) << c.what;
        }
        core::native_free(&r.image);
    }
}

TEST(NativeFile, BoundariesThatLoad) {
    struct Case {
        const char* what;
        std::function<void(File&)> edit;
    };
    const std::vector<Case> cases = {
        {"all counts 0", [](File& f) { f.code.clear(); }},
        {"two slots after 32 bytes of code", [](File& f) { f.names = {"cpu.state", "vu.vf"}; f.code = nops(32); }},
        {"a function one byte before the code's end", [](File& f) { f.functions = {{0x100000, 15}}; }},
        {"span ranges 3 + 2 of 5",
         [](File& f) {
             f.spans = {{1, 0, 0, 3, 2}};
             f.ranges.assign(5, {0, 0, 0});
         }},
        {"kind 3 and the three-word records read past", [](File& f) { f.spans = {{3, 0, 0, 0, 0}}; f.records3 = 2; }},
        {"spans side by side, with no ranges, and ranges sharing pool words",
         [](File& f) {
             // Ranges 0 and 1 go to the first span and 2 to the second. The last two spans own
             // none, so a start inside another's ranges (1) or at the table's end (3) is allowed.
             f.spans = {{0, 0, 0, 0, 2}, {1, 0, 0, 2, 1}, {0, 8, 0, 1, 0}, {1, 8, 0, 3, 0}};
             // These read pool words 0 to 1, 1 to 2 and 0 to 2. Spans may not share ranges, but
             // ranges may share pool words.
             f.ranges = {{0, 2, 0}, {8, 2, 1}, {0, 3, 0}};
             f.pool = {1, 2, 3};
         }},
        {"a range that ends at the pool's end", [](File& f) { f.ranges = {{8, 2, 1}}; f.pool = {1, 2, 3}; }},
    };
    for (const Case& c : cases) {
        // No functions by default, so the case that clears the code leaves no offset pointing
        // outside it.
        File f;
        f.code = nops(16);
        c.edit(f);
        core::Native_Load r = load(f.bytes());
        EXPECT_EQ(r.error, "") << c.what;
        // A file without code loads with a null code pointer, so callers cannot take null for a
        // failure; the error string decides that.
        EXPECT_EQ(r.image.code != nullptr, !f.code.empty()) << c.what;
        core::native_free(&r.image);
        // native_free must reset the tables and the pointer too, not just release the code.
        EXPECT_TRUE(image_empty(r.image)) << c.what;
    }
}

// The code reads its slots when it runs: slot i holds the value bound to
// name i, "base+N" adds N, and a name listed twice is bound twice.
TEST(NativeFile, MappedCodeReadsTheBoundValuesFromItsSlots) {
    File f;
    // The suffix is decimal even with a leading zero: 0544 adds 544, where an octal reading would
    // add 356.
    f.names = {"vu.vf+0544", "cpu.state", "kernel.run_events", "cpu.state"};
    // mov rax, [rip + slot k]; ret, one 16-byte function per slot.
    for (uint32_t k = 0; k < 4; k++) {
        const uint32_t at = uint32_t(f.code.size());
        // Slots start at 64, after four 16-byte functions, and the displacement counts from the
        // end of the 7-byte mov. For k = 1 that is 72 - 23 = 49.
        const int32_t rel = int32_t(64 + 8 * k) - int32_t(at + 7);
        std::vector<uint8_t> c = {0x48, 0x8B, 0x05, 0, 0, 0, 0, 0xC3};
        std::memcpy(&c[3], &rel, 4);
        // Padding to 16 keeps each function at 16 x k and the code size a multiple of 16, as the
        // reader demands.
        c.resize(16, 0xCC);
        f.code.insert(f.code.end(), c.begin(), c.end());
        f.functions.push_back({0x100000 + 4 * k, at});
    }
    f.labels = {{1, 2, 3, 4, 5, 6, 7, 48}};
    f.spans = {{0, 0x10, 32, 0, 1}};
    f.ranges = {{0x10, 2, 1}};
    f.pool = {9, 10, 11};
    core::Native_Load r = load(f.bytes());
    ASSERT_EQ(r.error, "");
    const core::Native_Image& im = r.image;
    // The mapped length covers the slots as well as the code, so the displacements computed above
    // hold in memory.
    EXPECT_EQ(im.code_len, 64u + 32u);
    ASSERT_EQ(im.functions.size(), 4u);
    EXPECT_EQ(im.functions[3].address, 0x10000Cu);
    EXPECT_EQ(im.functions[3].code_offset, 48u);
    ASSERT_EQ(im.labels.size(), 1u);
    EXPECT_EQ(im.labels[0].words[6], 7u);
    ASSERT_EQ(im.spans.size(), 1u);
    EXPECT_EQ(im.spans[0].address, 0x10u);
    EXPECT_EQ(im.ranges[0].pool_index, 1u);
    EXPECT_EQ(im.pool, (std::vector<uint32_t>{9, 10, 11}));
    using Fn = uint64_t (*)();
    const uint64_t want[4] = {uint64_t(uintptr_t(&cells[1])) + 544, uint64_t(uintptr_t(&cells[0])), 0x1234,
                              uint64_t(uintptr_t(&cells[0]))};
    // Both x64 calling conventions return an integer in rax and the functions take no arguments,
    // so a plain call works for either target.
    for (int k = 0; k < 4; k++) EXPECT_EQ(reinterpret_cast<Fn>(im.code + 16 * k)(), want[k]) << "slot " << k;
    // Comes after the last call, since the functions live in the memory this releases and im
    // refers to the same image.
    core::native_free(&r.image);
}

TEST(NativeFile, HeaderAndNamesAloneAndTheHeaderOfARefusedFile) {
    File f;
    // The first name is not in MAP. native_slots only lists names and binds nothing, so it is no
    // error here.
    f.names = {"mod_hooks:00000000000000ab", "cpu.state"};
    f.code = nops(16);
    // Kept in a variable because the returned names point into these bytes, which must outlive
    // them.
    const std::vector<uint8_t> bytes = f.bytes();
    core::Native_Slots s = core::native_slots(bytes);
    EXPECT_EQ(s.error, "");
    ASSERT_EQ(s.names.size(), 2u);
    EXPECT_EQ(s.names[0], "mod_hooks:00000000000000ab");
    // The header, then a 2-byte length and 26 characters, then a 2-byte length and 9: the table
    // ends at 95.
    EXPECT_EQ(s.names_end, 56u + 2 + 26 + 2 + 9);
    EXPECT_GE(s.names[1].data(), reinterpret_cast<const char*>(bytes.data()));  // in place, not copied
    f.patch = [](uint32_t* h) { h[1] = 16; h[4] = 77; };
    // The file's bytes are a temporary that is gone after this statement, so only the error and
    // the header are looked at afterwards, not the names.
    s = core::native_slots(f.bytes());
    EXPECT_EQ(s.error, "not a native code file of this version");
    // The header is filled in even when the version is refused, so a caller can still report what
    // the file claims.
    EXPECT_EQ(s.header.functions, 77u);
}

TEST(NativeFile, PageReadsOfWholeFilesEmptyFilesAndMissingOnes) {
    // The process id keeps test runs going on at the same time out of each other's directory.
    const std::string dir = std::string(ZL_BUILD_DIR) + "/native_pages_" + std::to_string(getpid());
    ASSERT_TRUE(core::ensure_dir(dir));
    const std::string full = dir + "/full.bin", empty = dir + "/empty.bin";
    // With 4 KiB pages this is 17 whole pages and 368 bytes, so the size returned must be the
    // file's and not one rounded up to pages.
    std::vector<uint8_t> bytes(70000);
    for (size_t k = 0; k < bytes.size(); k++) bytes[k] = uint8_t(k * 7);
    // A true result here means an error, hence the FALSE checks for success.
    ASSERT_FALSE(core::write_whole(full, bytes));
    ASSERT_FALSE(core::write_whole(empty, {}));
    core::Page_Bytes p = core::file_read_pages(full);
    EXPECT_FALSE(p.err);
    ASSERT_EQ(p.bytes.size(), bytes.size());
    EXPECT_EQ(std::memcmp(p.bytes.data(), bytes.data(), bytes.size()), 0);
    // The bytes are released by hand before p is assigned again.
    core::file_free_pages(p.bytes);
    p = core::file_read_pages(empty);
    EXPECT_FALSE(p.err);
    EXPECT_TRUE(p.bytes.empty());
    core::file_free_pages(p.bytes);
    // A missing file is told from an empty one by the error alone; both come back with no bytes.
    p = core::file_read_pages(dir + "/missing.bin");
    EXPECT_EQ(p.err.text, core::errno_error(ENOENT).text);
    EXPECT_TRUE(p.bytes.empty());
    // The files go first, because rmdir removes only an empty directory.
    std::remove(full.c_str());
    std::remove(empty.c_str());
    ::rmdir(dir.c_str());
}
