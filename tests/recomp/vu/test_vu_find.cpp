// Finding and analysing micro programs: .vutext sections that the cross
// binutils add to a real ELF, capture files that the runner's own capture
// writes (their image hashes confirmed by xxhsum -H3) and hand-cut ones with
// broken records; extents and keys; the analysis cases as tables, and Q/P
// timing sets that hold every latency the interpreter shows; and the
// driver's spans, status demand and messages.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "recomp/vu/vu.h"
#include "tests/discs/disc_fixture.h"
#include "tests/guest/host_tool.h"
#include "tests/ps2/vu/vu_asm.h"
#include "tests/ps2/vu/vu_fixture.h"
#include "tests/recomp/native/native_test_util.h"

namespace {

using namespace vu_asm;
namespace rvu = recomp::vu;
namespace fs = std::filesystem;

// Gives the tool's output back even when it fails: a nonzero exit status marks the test failed but
// does not stop it, so callers go on with whatever text came out.
std::string run(const std::string& cmd) {
    int status = 0;
    std::string out = zl_test::run_tool(cmd, &status);
    EXPECT_EQ(status, 0) << cmd;
    return out;
}

// The process id in the path keeps test processes that run side by side apart. Within one process
// the same name gives the same folder again, so a later call with that name finds the earlier
// files and writes over them.
fs::path scratch_dir(const std::string& name) {
    const fs::path d = fs::path(testing::TempDir()) / ("vufind_" + std::to_string(getpid()) + "_" + name);
    fs::create_directories(d);
    disc_fixture::scratch_dirs().dirs.push_back(d.string());  // removed when the process ends
    return d;
}

// A file that cannot be opened gives an empty vector and no error; the caller's own checks have to
// notice it.
std::vector<uint8_t> read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Writes the words in the host's byte order, which must be little-endian to match the mipsel tools
// and the VU's words.
void write_words(const fs::path& p, const std::vector<uint32_t>& words) {
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(words.data()), std::streamsize(words.size() * 4));
}

// A MIPS ELF with the words as its .vutext at 0x00200000, made by the cross
// assembler, linker and objcopy.
recomp::mips::Image elf_with_vutext(const std::string& name, const std::vector<uint32_t>& words) {
    const fs::path d = scratch_dir(name);
    write_words(d / "v.bin", words);
    // The steps are joined by && so that the status run() checks covers them all. The one nop at
    // _start only gives the linker something to place. Moving .vutext to 0x200000 fixes the
    // addresses in the expected messages: word 5 of the section is reported as 00200014.
    run("cd " + d.string() +
        " && printf '.text\\n.globl _start\\n_start: nop\\n' > x.s && mipsel-linux-gnu-as -o x.o x.s"
        " && mipsel-linux-gnu-ld -Ttext=0x100000 -e _start -o x.elf x.o"
        " && mipsel-linux-gnu-objcopy --add-section .vutext=v.bin"
        " --set-section-flags .vutext=alloc,contents,load,readonly --change-section-address .vutext=0x200000"
        " x.elf y.elf 2>/dev/null");
    return recomp::mips::image_from_bytes(name, read_file(d / "y.elf"));
}

using VuMachine = vu_fixture::Machine;

// Builds the VIF's MPG command: NUM in bits 16 to 23 counts pairs of 8 bytes, and the low bits
// hold the load address in pairs. mpg(2, 2) therefore announces four words for byte address 0x10.
// NUM keeps 8 bits only, and 0 stands for 256 pairs, or 512 words.
uint32_t mpg(uint32_t num, uint32_t load_pairs) { return 0x4A000000u | (num & 0xFF) << 16 | load_pairs; }

// Notes of the recompiler, collected.
std::vector<std::string> notes;
void collect(std::string_view m) { notes.emplace_back(m); }

// note_log is one variable for the whole process, so the fixture installs the collector before
// each test and takes it out after, and a test starts with no notes from the one before. Tests
// that make several calls clear the notes in between, to compare the exact list of each call.
class VuFind : public testing::Test {
protected:
    void SetUp() override {
        notes.clear();
        recomp::mips::note_log = collect;
    }
    void TearDown() override { recomp::mips::note_log = nullptr; }
};

// Each section goes through the real ELF tools and find_programs. Bundles join into one program
// while each loads where the previous one ended; a load at 0 starts the next program.
TEST_F(VuFind, VutextChainsFormProgramsAndBrokenChainsAreSkipped) {
    const std::vector<uint32_t> b1 = {1, 2, 3, 4}, b2 = {5, 6, 7, 8};
    struct Case {
        const char* name;
        std::vector<uint32_t> section;
        std::vector<std::vector<uint32_t>> programs;
        std::vector<std::string> notes;
    };
    std::vector<uint32_t> num0 = {0x11, mpg(0, 0)};  // a stray word first
    for (uint32_t k = 0; k < 512; k++) num0.push_back(k);
    std::vector<uint32_t> all512(512);
    for (uint32_t k = 0; k < 512; k++) all512[k] = k;
    // In the gap case the first bundle holds words 1 to 4 and ends at byte 0x10. The next MPG is
    // word 5, at 00200014, and loads pair 3, which is 0x18, so it is left out with a note. The
    // bundle for pair 2 that follows is dropped too, without a second note, because the chain
    // stays broken until a load at 0 begins the program 7, 7, 6, 6.
    const Case cases[] = {
        {"one chain", {mpg(2, 0), 1, 2, 3, 4, mpg(2, 2), 5, 6, 7, 8}, {{1, 2, 3, 4, 5, 6, 7, 8}}, {}},
        {"a gap drops until a load at 0",
         {mpg(2, 0), 1, 2, 3, 4, mpg(2, 3), 5, 6, 7, 8, mpg(1, 2), 9, 9, mpg(1, 0), 7, 7, mpg(1, 1), 6, 6},
         {{1, 2, 3, 4}, {7, 7, 6, 6}},
         {"vu: MPG at 00200014 loads 0018, expected 0010: its bundle is left out, and runs in the interpreter "
          "unless a capture has it"}},
        {"no program yet", {mpg(1, 4), 1, 2}, {},
         {"vu: MPG at 00200000 loads 0020, expected 0000: its bundle is left out, and runs in the interpreter "
          "unless a capture has it"}},
        {"NUM 0 carries 512 words", num0, {all512}, {}},
        {"the interrupt bit", {mpg(1, 0) | 0x80000000u, 3, 4}, {{3, 4}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        notes.clear();
        const recomp::mips::Image img = elf_with_vutext("chain", c.section);
        const rvu::Found f = rvu::find_programs(img, "", rvu::Unit::VU1);
        EXPECT_TRUE(f.ok);
        ASSERT_EQ(f.programs.size(), c.programs.size());
        for (size_t k = 0; k < c.programs.size(); k++) {
            EXPECT_EQ(f.programs[k].words, c.programs[k]);
            // An empty mask means that the whole word list belongs to the program, unlike a
            // captured program, whose mask picks its pairs out of a full memory image. The only
            // known entry of a .vutext program is address 0.
            EXPECT_TRUE(f.programs[k].mask.empty());
            EXPECT_EQ(f.programs[k].entries, std::vector<uint32_t>{0});
        }
        EXPECT_EQ(notes, c.notes);
    }
    // A bundle past the end of the section fails with no programs.
    notes.clear();
    // The second MPG promises four words and the section has two. The complete first bundle is
    // given up as well, so a caller that sees ok false gets no half-read set of programs.
    const recomp::mips::Image img = elf_with_vutext("past", {mpg(2, 0), 1, 2, 3, 4, mpg(2, 2), 5, 6});
    const rvu::Found f = rvu::find_programs(img, "", rvu::Unit::VU1);
    EXPECT_FALSE(f.ok);
    EXPECT_TRUE(f.programs.empty());
    EXPECT_EQ(notes, std::vector<std::string>{"vu: MPG at 00200014 runs past .vutext"});
    // VU0 reads no .vutext, and without a capture finds nothing silently.
    notes.clear();
    EXPECT_TRUE(rvu::find_programs(img, "", rvu::Unit::VU0).programs.empty());
    EXPECT_TRUE(notes.empty());
}

// Capture bytes by hand: 'I' records and 'E' records.
std::string le(uint64_t v, int n) {
    std::string s;
    // Emits the lowest byte first. n may be at most 8, since a shift by 64 bits or more is
    // undefined.
    for (int k = 0; k < n; k++) s.push_back(char(v >> (8 * k)));
    return s;
}
// An image record is the letter, 8 hash bytes and the full micro memory, so with 4096 bytes it is
// 4105 long. Words beyond the given size are cut and missing ones read as zero. The hash is not
// computed here: in these hand-made files it is just a number that ties entries to their image.
std::string image_rec(uint64_t hash, const std::vector<uint32_t>& words, size_t bytes) {
    std::string s = "I" + le(hash, 8);
    std::string img(bytes, '\0');
    std::memcpy(img.data(), words.data(), std::min(bytes, words.size() * 4));
    return s + img;
}
// An entry record is 13 bytes: the letter, the hash of its image and the start address in bytes.
std::string entry_rec(uint64_t hash, uint32_t start) { return "E" + le(hash, 8) + le(start, 4); }

// Feeds capture_read hand-made bytes, whole, cut short and with an unknown record type, and then
// tries paths that are missing or unreadable. Only a short last record and a missing file count as
// success.
TEST_F(VuFind, CaptureRecordsGiveProgramsByExtent) {
    // Image 1: a loop at 0x10-0x20 entered at 0x10 and 0x13 (the same pair)
    // and at 0x18 (inside the same loop: the same extent).
    Program p;
    p.pair(UNOP, LNOP);                   // 0x00
    p.pair(UNOP, LNOP);                   // 0x08
    p.pair(UNOP, iaddiu(1, 1, 1));        // 0x10
    // The offset counts pairs from the one after the branch: from pair 3, 4 - 2 gives pair 2, at
    // 0x10. Starting at 0x18 thus reaches 0x10 as well, and both starts cover pairs 2 to 6.
    p.pair(UNOP, ibne(1, 2, -2));         // 0x18
    p.pair(UNOP, LNOP);                   // 0x20 delay slot
    p.pair(UNOP | E_BIT, LNOP);           // 0x28
    p.pair(UNOP, LNOP);                   // 0x30
    // Five entries shrink to two: 0x13 rounds down to its pair at 0x10, the second 0x10 is a
    // repeat, and the entry of hash 99 belongs to no image in the file.
    std::string bytes = image_rec(7, p.words, 4096) + entry_rec(7, 0x10) + entry_rec(7, 0x13) + entry_rec(7, 0x18) +
                        entry_rec(7, 0x10) + entry_rec(99, 0x40);
    const rvu::Found f = rvu::capture_read(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
                                           "c.cap", rvu::Unit::VU0, {});
    ASSERT_TRUE(f.ok);
    ASSERT_EQ(f.programs.size(), 1u) << "equal extents give one program";
    EXPECT_EQ(f.programs[0].entries, (std::vector<uint32_t>{0x10, 0x18})) << "0x13 is 0x10; 0x40 has no image";
    std::vector<uint8_t> want(512, 0);
    for (int k = 2; k <= 6; k++) want[k] = 1;
    EXPECT_EQ(f.programs[0].mask, want);
    // The program keeps all 1024 words of the image, not just the masked pairs, so a pair's index
    // is still its address divided by 8.
    EXPECT_EQ(f.programs[0].words.size(), 1024u);
    EXPECT_TRUE(notes.empty());

    // Cut short 12 bytes into an 'E' record: the records before it stay.
    std::string cut = bytes.substr(0, 4105 + 13) + entry_rec(7, 0x28).substr(0, 12);
    notes.clear();
    // The image takes 4105 bytes and the first entry 13, so the broken record starts at 4118, the
    // offset in the note. It has 12 of its 13 bytes, one short of being usable.
    const rvu::Found g = rvu::capture_read(std::span(reinterpret_cast<const uint8_t*>(cut.data()), cut.size()),
                                           "c.cap", rvu::Unit::VU0, {});
    EXPECT_TRUE(g.ok);
    EXPECT_EQ(g.programs.size(), 1u);
    EXPECT_EQ(notes, std::vector<std::string>{"vu: c.cap: last record at 4118 cut short; the file ends there"});

    // A bad record type fails and keeps the programs found before.
    std::string bad = bytes.substr(0, 4105) + "X";
    notes.clear();
    // One empty program stands for what an earlier source found. The image in the bad file has no
    // entry and adds none, so the single program left at the end is this one.
    std::vector<rvu::Vu_Program> before(1);
    const rvu::Found h = rvu::capture_read(std::span(reinterpret_cast<const uint8_t*>(bad.data()), bad.size()),
                                           "c.cap", rvu::Unit::VU0, before);
    EXPECT_FALSE(h.ok);
    EXPECT_EQ(h.programs.size(), 1u);
    EXPECT_EQ(notes, std::vector<std::string>{"vu: c.cap: bad record 58 at 4105"});

    // A missing file is no failure; a folder cannot be read.
    notes.clear();
    // An Image without sections keeps .vutext out of the result, leaving the capture path as the
    // only source.
    recomp::mips::Image none;
    EXPECT_TRUE(rvu::find_programs(none, "/nonexistent/v.cap", rvu::Unit::VU0).ok);
    EXPECT_EQ(notes, std::vector<std::string>{
                         "vu: /nonexistent/v.cap missing; VU0 microcode from data runs in the interpreter"});
    notes.clear();
    EXPECT_FALSE(rvu::find_programs(none, testing::TempDir(), rvu::Unit::VU0).ok);
    ASSERT_EQ(notes.size(), 1u);
    // Only the start of the message is compared, since what follows the path is not fixed by this
    // test. rfind with position 0 matches at the beginning or not at all.
    EXPECT_EQ(notes[0].rfind("vu: cannot read " + testing::TempDir(), 0), 0u) << notes[0];
}

TEST_F(VuFind, ExtentsFollowBranchesAndWrapAtTheEndOfMemory) {
    // A branch at the last pair of VU0 memory: its delay slot is pair 0.
    std::vector<uint32_t> words(1024);
    // A pair is stored lower word first: word 2k is the lower and 2k + 1 the upper instruction of
    // pair k.
    for (size_t k = 0; k < words.size(); k += 2) words[k] = LNOP, words[k + 1] = UNOP;
    // The pair after 511 would be 512, and 512 - 3 gives 509. From there the code runs on through
    // 510 back to the branch.
    words[2 * 511] = b(-3);         // to pair 509
    words[2 * 1 + 1] = UNOP | E_BIT;  // pair 1 ends
    // 0xFF8 is the byte address of pair 511. Pair 0 comes in only as the branch's delay slot, so
    // the walk must not go on from it into pair 1.
    const std::vector<uint8_t> in = rvu::extent(words, 0xFF8, rvu::Unit::VU0);
    std::vector<uint8_t> want(512, 0);
    want[509] = want[510] = want[511] = want[0] = 1;
    EXPECT_EQ(in, want) << "B is followed to 509; 0 is only its delay slot";
    // Started at 0 the same pair is ordinary code: it falls into pair 1, whose E bit allows one
    // more pair. Ranges are half open, so {0, 3} means pairs 0 to 2.
    const std::vector<uint8_t> from0 = rvu::extent(words, 0, rvu::Unit::VU0);
    EXPECT_EQ(rvu::ranges(from0), (std::vector<std::pair<uint32_t, uint32_t>>{{0, 3}}));
    // BAL and JALR also continue after their delay slot.
    words[2 * 0] = vu_asm::low(0x25, 0, 15, 3, 0);  // JALR vi15, vi3
    // Pair 1 is now the JALR's delay slot, so its E bit has to go. The walk resumes at pair 2 as
    // the place a call returns to and ends with E in pair 4 and its slot, pair 5. The target
    // itself lies in a register and adds nothing.
    words[2 * 1 + 1] = UNOP;
    words[2 * 4 + 1] = UNOP | E_BIT;
    EXPECT_EQ(rvu::ranges(rvu::extent(words, 0, rvu::Unit::VU0)),
              (std::vector<std::pair<uint32_t, uint32_t>>{{0, 6}}));
    // The key names the first pair of a range and then its words in hex, lower before upper. Pair
    // 0 is masked out, so its words must leave no trace in the key.
    EXPECT_EQ(rvu::prog_key(std::vector<uint32_t>{0x8000033C, 0x2FF, 0x10, 0x20}, std::vector<uint8_t>{0, 1}),
              "1:10,20,");
}

// Lets the interpreter's capture write a file, checks the stored hash with an outside tool and
// then reads the file back with find_programs. This ties the writer and the reader to one format.
TEST_F(VuMachine, RunnerCapturesGiveTheirProgramsAndXxhsumAgreesOnTheHashes) {
    const fs::path d = scratch_dir("runner");
    const fs::path file = d / "vu1.cap";
    // A file left by an earlier process with the same id would spoil the size check below.
    fs::remove(file);
    // The variable has to be set before capture_open, and it is removed straight after so that
    // nothing opened later in this process, and no tool it starts, sees it.
    setenv("LW_VU1_CAPTURE", file.c_str(), 1);
    ps2::vu::capture_open(1);
    unsetenv("LW_VU1_CAPTURE");
    Program p;
    p.pair(UNOP, iaddiu(1, 0, 1));
    p.pair(UNOP | E_BIT, LNOP);
    p.pair(UNOP, LNOP);
    p.pair(UNOP, iaddiu(2, 0, 2));  // 0x18: a second start
    p.pair(UNOP | E_BIT, LNOP);
    p.pair(UNOP, LNOP);
    // The rest of the memory is cleared because the whole image is hashed and written, not just
    // the loaded pairs.
    std::memset(ps2::vu::vu1_micro, 0, sizeof ps2::vu::vu1_micro);
    p.load(ps2::vu::vu1_micro, sizeof ps2::vu::vu1_micro, 0);
    ps2::vu::micro_gen_bump(1);
    ps2::vu::vu1_start(0);
    ps2::vu::vu1_start(0x18);
    ps2::vu::vu1_start(0);
    ps2::vu::capture_close_all();

    const std::vector<uint8_t> bytes = read_file(file);
    // One image record of 1 + 8 + 16384 bytes and two entries of 13. The third start repeats
    // address 0 with the same image and must add nothing.
    ASSERT_EQ(bytes.size(), 16393u + 2 * 13u);
    const fs::path img = d / "image.bin";
    // The image begins at byte 9, after the letter and the hash. The stream is a temporary, so the
    // file is closed at the end of this statement, before xxhsum reads it.
    std::ofstream(img, std::ios::binary).write(reinterpret_cast<const char*>(&bytes[9]), 16384);
    uint64_t stored = 0;
    // The hash starts at the odd offset 1, so it is copied out rather than read through a pointer.
    std::memcpy(&stored, &bytes[1], 8);
    const std::string sum = run("xxhsum -H3 " + img.string());
    EXPECT_NE(sum.find(core::fmt("%016x", stored)), std::string::npos) << sum;

    recomp::mips::Image none;
    const rvu::Found f = rvu::find_programs(none, file.string(), rvu::Unit::VU1);
    ASSERT_TRUE(f.ok);
    ASSERT_EQ(f.programs.size(), 2u);
    EXPECT_EQ(rvu::ranges(f.programs[0].mask), (std::vector<std::pair<uint32_t, uint32_t>>{{0, 3}}));
    EXPECT_EQ(rvu::ranges(f.programs[1].mask), (std::vector<std::pair<uint32_t, uint32_t>>{{3, 6}}));
    // The entry 0x18 is pair 3, outside this program's pairs 0 to 2. The entries are therefore not
    // limited to the mask, and code using them must not assume that they lie inside it.
    EXPECT_EQ(f.programs[0].entries, (std::vector<uint32_t>{0, 0x18}));
}

// ---------------------------------------------------------------------------
// Analysis.

TEST(VuAnalysis, PairClassificationAndSlotConflicts) {
    // The expected order is 0 when the two halves do not meet. The cases give 2 when the lower one
    // writes or reads the vf register the upper one writes, 1 for a read of the MAC flags, and 3
    // where the lower one sets flags itself. For branch, 1 is a plain jump, 2 a conditional one
    // and 3 a jump through a register.
    struct Case {
        const char* name;
        uint32_t upper, lower;
        uint8_t order, branch;
    };
    const Case cases[] = {
        {"ADDx fd vf5 with LQ into vf5", up(0x00, X, 5, 1, 2), lq(XYZW, 5, 0, 0), 2, 0},
        {"ADDx fd vf0 with LQ into vf0", up(0x00, X, 0, 1, 2), lq(XYZW, 0, 0, 0), 0, 0},
        {"SQ of the upper's target", up(ADD, XYZW, 7, 1, 2), sq(XYZW, 7, 0, 0), 2, 0},
        {"FCSET with CLIP", up2(CLIP, 0xE, 0, 1), 0x11u << 25, 3, 0},
        {"FCSET alone", UNOP, 0x11u << 25, 0, 0},
        {"FSSET", UNOP, fsset(0), 3, 0},
        {"FMAND reads MAC", UNOP, fmand(1, 2), 1, 0},
        {"MFIR naming the upper's target", up(ADD, XYZW, 4, 1, 2), mfir(XYZW, 4, 1), 2, 0},
        {"WAITQ never", up(ADD, XYZW, 4, 1, 2), WAITQ, 0, 0},
        {"B", UNOP, b(3), 0, 1},
        {"IBLTZ", UNOP, vu_asm::low(0x2C, 0, 0, 1, 2), 0, 2},
        {"JALR", UNOP, vu_asm::low(0x25, 0, 15, 1, 0), 0, 3},
        {"a branch under the I bit", UNOP | I_BIT, b(3), 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const rvu::Pair p = rvu::classify_pair(c.lower, c.upper);
        EXPECT_EQ(p.order, c.order);
        EXPECT_EQ(p.branch, c.branch);
    }
    EXPECT_EQ(rvu::classify_pair(fsset(0), UNOP).status_use, 9);
    EXPECT_EQ(rvu::classify_pair(LNOP, up2(CLIP, 0xE, 0, 1)).clip_use, 1);
    EXPECT_EQ(rvu::classify_pair(LNOP, up(MAX, XYZW, 1, 2, 3)).flag_writes, 0) << "MAX sets no flags";
    EXPECT_EQ(rvu::classify_pair(LNOP, up(ADD, XYZW, 1, 2, 3)).flag_writes, 1);

    // Each check looks at a pair and the one after it. Pair 4 is neither a branch nor an E pair,
    // so the E bit behind it is no conflict, while pair 5 is an E pair whose delay slot would lie
    // past the end of the list.
    std::vector<rvu::Pair> ps = {rvu::classify_pair(b(1), UNOP), rvu::classify_pair(b(1), UNOP),
                                 rvu::classify_pair(LNOP, UNOP | E_BIT), rvu::classify_pair(b(0), UNOP | E_BIT),
                                 rvu::classify_pair(LNOP, UNOP), rvu::classify_pair(LNOP, UNOP | E_BIT)};
    EXPECT_TRUE(rvu::slot_conflict(ps, 0)) << "a branch in the delay slot";
    EXPECT_TRUE(rvu::slot_conflict(ps, 1)) << "an E pair in the delay slot";
    EXPECT_TRUE(rvu::slot_conflict(ps, 2)) << "a branch after an E pair";
    EXPECT_TRUE(rvu::slot_conflict(ps, 3)) << "E and a branch in one pair";
    EXPECT_FALSE(rvu::slot_conflict(ps, 4));
    EXPECT_TRUE(rvu::slot_conflict(ps, 5)) << "the last pair";
}

// An integer branch right after a pair that writes its register still compares the old value.
// delay_pairs marks such branches and the earlier pairs whose values may be needed; analyze uses
// the same rule to tell which wait loops are settled.
TEST(VuAnalysis, DelayedBranchesAndWaitLoops) {
    // IBLTZ compares only is: a write of its it field never delays it.
    std::vector<rvu::Pair> ps = {rvu::classify_pair(iaddiu(3, 0, 1), UNOP),
                                 rvu::classify_pair(vu_asm::low(0x2C, 0, 3, 1, -2), UNOP),
                                 rvu::classify_pair(LNOP, UNOP), rvu::classify_pair(LNOP, UNOP | E_BIT),
                                 rvu::classify_pair(LNOP, UNOP)};
    EXPECT_EQ(rvu::delay_pairs(ps, {}, {}).delayed, (std::vector<uint8_t>{0, 0, 0, 0, 0}));
    // Now the pair before writes vi1, the register that IBLTZ does compare, so the branch at pair
    // 1 is delayed. Four pairs back from there are 0, 4, 3 and 2, which is the history expected
    // below.
    ps[0] = rvu::classify_pair(iaddiu(1, 0, 1), UNOP);
    const rvu::Delays d = rvu::delay_pairs(ps, {}, {});
    EXPECT_EQ(d.delayed, (std::vector<uint8_t>{0, 1, 0, 0, 0}));
    EXPECT_EQ(d.history, (std::vector<uint8_t>{1, 0, 1, 1, 1})) << "four pairs back, wrapping";
    // At pair 0 with the last pair outside the mask.
    std::vector<rvu::Pair> qs = {rvu::classify_pair(ibne(1, 2, 1), UNOP), rvu::classify_pair(LNOP, UNOP),
                                 rvu::classify_pair(LNOP, UNOP)};
    // The pair before pair 0 is the last one, by wrapping. With it masked out its effect is
    // unknown and the branch must be taken as delayed; with no mask it is seen to be a no-op, and
    // the branch is not delayed.
    EXPECT_EQ(rvu::delay_pairs(qs, std::vector<uint8_t>{1, 1, 0}, {}).delayed, (std::vector<uint8_t>{1, 0, 0}));
    EXPECT_EQ(rvu::delay_pairs(qs, {}, {}).delayed, (std::vector<uint8_t>{0, 0, 0}));

    // A two-pair VU0 wait loop is settled unless the pair before writes vi1.
    Program w;
    w.pair(UNOP, LNOP);
    // The offset -1 from pair 1 leads back to pair 1, so the loop is this branch and its delay
    // slot, and its head is at byte 8.
    w.pair(0x2FF, ibne(1, 0, -1));
    w.pair(0x2FF, LNOP);
    w.pair(UNOP | E_BIT, LNOP);
    w.pair(UNOP, LNOP);
    const uint32_t entries[1] = {0};
    rvu::Analysis a = rvu::analyze(w.words, {}, entries, rvu::Unit::VU0, 0);
    EXPECT_EQ(a.pairs[1].wait_role, 1);
    EXPECT_EQ(a.pairs[1].wait_head, 8u);
    EXPECT_EQ(rvu::analyze(w.words, {}, entries, rvu::Unit::VU1, 0).pairs[1].wait_role, 0) << "not on VU1";
    // Word 0 is the lower half of pair 0. Writing vi1 there means that the first comparison sees
    // the value from before the write and later ones the new value, so the loop can no longer be
    // settled by one look.
    w.words[0] = iaddiu(1, 0, 1);
    EXPECT_EQ(rvu::analyze(w.words, {}, entries, rvu::Unit::VU0, 0).pairs[1].wait_role, 0);
}

// DIV delivers Q seven cycles after it starts. With five pairs between, WAITQ comes six cycles
// later and may still wait for one; with six between it comes at seven and finds Q ready.
TEST(VuAnalysis, DivideWaitsStallUpToFivePairsLater) {
    for (int between = 0; between <= 6; between++) {
        Program p;
        p.pair(UNOP, qop(DIV, 1, 0, 2, 0));
        for (int k = 0; k < between; k++) p.pair(UNOP, LNOP);
        p.pair(UNOP, WAITQ);
        p.pair(UNOP | E_BIT, LNOP);
        p.pair(UNOP, LNOP);
        const uint32_t entries[1] = {0};
        const rvu::Analysis a = rvu::analyze(p.words, {}, entries, rvu::Unit::VU1, 4095);
        EXPECT_EQ(a.pairs[size_t(between) + 1].may_stall, between <= 5 ? 1 : 0) << between;
    }
}

// The last argument of analyze limits which status bits count as wanted: with 0 even the FSAND in
// the program asks for nothing, and with 15 its demand reaches back to the ADD.
TEST(VuAnalysis, DemandAndDispatchTargets) {
    Program p;
    p.pair(up(ADD, XYZW, 1, 1, 2), LNOP);
    p.pair(UNOP, fsand(1, 0x3));
    p.pair(UNOP | E_BIT, LNOP);
    p.pair(UNOP, LNOP);
    p.pair(UNOP, LNOP);  // after the end's delay slot
    p.pair(UNOP, b(-1));  // to itself
    p.pair(UNOP, LNOP);
    p.pair(UNOP, LNOP);
    const uint32_t entries[1] = {0};
    const rvu::Analysis none = rvu::analyze(p.words, {}, entries, rvu::Unit::VU1, 0);
    for (const rvu::Pair& q : none.pairs) EXPECT_EQ(q.status_demand, 0);
    const rvu::Analysis kept = rvu::analyze(p.words, {}, entries, rvu::Unit::VU1, 15);
    EXPECT_EQ(kept.pairs[0].status_demand & 8, 8) << "the FSAND reads the oldest stage";
    // classify_pair alone gives an ADD the value 1 here; the further bit comes from the analysis,
    // once the status result is wanted.
    EXPECT_EQ(kept.pairs[0].flag_writes, 3);
    // The B in pair 5 has offset -1 and so jumps to itself. The list reads as pair 0 for the
    // entry, 4 after the end, 5 for the branch target and 7 after the branch's delay slot.
    EXPECT_EQ(kept.targets, (std::vector<uint8_t>{1, 0, 0, 0, 1, 1, 0, 1}))
        << "the entry, after E's delay slot, B's target and after B's delay slot";
}

// The Q and P sets hold every remaining latency the interpreter shows when
// it reaches a pair, over random straight programs of divides, EFU ops and
// waits.
TEST_F(VuMachine, TimingSetsHoldTheInterpretersLatencies) {
    // The fixed seed gives the same programs on each run, so the numbers in a failure message can
    // be found again.
    std::mt19937 rng(9);
    int checked = 0;
    for (int prog = 0; prog < 200; prog++) {
        Program p;
        const int n = 6 + int(rng() % 30);
        for (int k = 0; k < n; k++) {
            switch (rng() % 7) {
            case 0: p.pair(UNOP, qop(DIV + rng() % 3, 1, 0, 2, 0)); break;
            case 1: p.pair(UNOP, WAITQ); break;
            case 2: {
                static const uint32_t codes[] = {0x70, 0x71, 0x72, 0x73, 0x74, 0x76, 0x78, 0x79, 0x7A, 0x7C, 0x7E};
                p.pair(UNOP, efu(codes[rng() % 11], 1, 0));
                break;
            }
            case 3: p.pair(UNOP, WAITP); break;
            default: p.pair(UNOP, LNOP);
            }
        }
        p.pair(UNOP | E_BIT, LNOP);
        p.pair(UNOP, LNOP);
        const uint32_t entries[1] = {0};
        const rvu::Analysis a = rvu::analyze(p.words, {}, entries, rvu::Unit::VU1, 4095);
        ps2::vu::Vu& v = ps2::vu::vu1;
        v.vf[1].f[0] = 2.0f, v.vf[2].f[0] = 3.0f;
        // Nothing may still be in flight from the program before, since the analysis assumes that
        // a program starts with settled pipelines at its entry.
        v.pend = 0;
        v.cycle = 0;
        ps2::vu::pipelines_settle(v);
        for (size_t k = 0; k < a.pairs.size(); k++) {
            // A pair is issued in the cycle after the current one, so the remaining wait counts
            // from cycle + 1. With q_at at 12 and cycle at 8, q is 3. Without the pending bit, or
            // once the time has passed, it is 0.
            const int32_t at = v.cycle + 1;
            const int32_t q = (v.pend & ps2::vu::PEND_Q) ? std::max(0, v.q_at - at) : 0;
            const int32_t pp = (v.pend & ps2::vu::PEND_P) ? std::max(0, v.p_at - at) : 0;
            // These have to stop the test, because the latency becomes a shift count right below.
            ASSERT_LT(q, 64);
            ASSERT_LT(pp, 64);
            // Bit n of the set stands for n cycles still to wait. Only membership is checked: the
            // analysis may list latencies that this run does not show, but leaving out one that
            // occurs would let compiled code skip a needed wait.
            EXPECT_TRUE(a.pairs[k].q_pending >> q & 1) << "program " << prog << " pair " << k << " q " << q;
            EXPECT_TRUE(a.pairs[k].p_pending >> pp & 1) << "program " << prog << " pair " << k << " p " << pp;
            checked++;
            // The pair runs after the check, so the sets describe the state on arrival. The upper
            // word is passed first here, the reverse of the order in memory.
            ps2::vu::pair_step(v, p.words[2 * k + 1], p.words[2 * k], uint32_t(8 * k), true);
        }
    }
    // A program has at least 8 pairs, so 200 of them could give as few as 1600 checks; this makes
    // sure that the random mix was not that thin.
    EXPECT_GT(checked, 2000);
}

// ---------------------------------------------------------------------------
// The driver.

TEST_F(VuFind, StatusDemandSpansAndTheDriversLines) {
    // Status demand over all programs of a unit.
    auto kept = [](std::vector<uint32_t> words) {
        // Wraps one program with no mask, so all of its words are searched for instructions that
        // read status.
        std::vector<rvu::Vu_Program> ps(1);
        ps[0].words = std::move(words);
        return rvu::status_kept_of(ps);
    };
    EXPECT_EQ(kept({LNOP, UNOP}), 0u);
    // A mask within the low four bits asks for just those four, but one touching bit 4 asks for
    // all twelve.
    EXPECT_EQ(kept({fsand(1, 0x003), UNOP}), 15u);
    EXPECT_EQ(kept({fsand(1, 0x010), UNOP}), 4095u);
    EXPECT_EQ(kept({fsand(1, 0x010), UNOP | I_BIT}), 0u) << "an I immediate is no instruction";
    EXPECT_EQ(kept({0x14u << 25, UNOP}), 4095u);
    EXPECT_TRUE(rvu::can_xgkick(std::vector<uint32_t>{LNOP, UNOP, xgkick(1), UNOP}));
    EXPECT_FALSE(rvu::can_xgkick(std::vector<uint32_t>{LNOP, xgkick(1)})) << "an upper word is no lower";

    // A capture program in pairs 0..3 and 10..11 gives two spans.
    const fs::path d = scratch_dir("driver");
    Program p;
    p.pair(UNOP, LNOP);
    p.pair(UNOP, b(8));  // to pair 10; its delay slot is pair 2
    p.pair(UNOP, LNOP);
    // The program's six words are followed by no-op pairs up to the full 1024, so that only the
    // branch can carry the extent to pair 10. The E bit there makes pair 11 the last one.
    std::vector<uint32_t> words = p.words;
    words.resize(1024, 0);
    for (size_t k = 6; k < words.size(); k += 2) words[k] = LNOP, words[k + 1] = UNOP;
    words[2 * 9 + 1] = UNOP;
    words[2 * 10] = xgkick(1);
    words[2 * 10 + 1] = UNOP | E_BIT;
    const std::string cap = image_rec(5, words, 4096) + entry_rec(5, 0);
    std::ofstream(d / "vu0.cap", std::ios::binary).write(cap.data(), std::streamsize(cap.size()));
    recomp::mips::Gen_Run run{"gen", {{"vu0_capture", (d / "vu0.cap").string()}, {"vu1_capture", "/nonexistent"}}};
    recomp::mips::Image img;
    img.name = "ABCD_123.45";
    recomp::native::Asm a = native_test::make(recomp::native::x64_win, true);
    const std::vector<recomp::native::Blob_Program> out = rvu::native_programs(run, img, a, true);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].unit, 0u);
    // Range starts are byte addresses, so pair 10 is at 80. The first range has pairs 0 to 2, six
    // words, and the second pairs 10 and 11, four words.
    ASSERT_EQ(out[0].ranges.size(), 2u);
    EXPECT_EQ(out[0].ranges[0].start, 0u);
    EXPECT_EQ(out[0].ranges[0].words.size(), 6u);
    EXPECT_EQ(out[0].ranges[1].start, 80u);
    EXPECT_EQ(out[0].ranges[1].words.size(), 4u);
    EXPECT_EQ(notes, (std::vector<std::string>{
                         "vu0: 0 delayed branches, 0 of them fixed at compile time",
                         "vu0: interpreter calls left: vu.lower XTOP or XGKICK on VU0 1",
                         "vu: /nonexistent missing; VU1 microcode from data runs in the interpreter",
                         "vu1: 0 of 0 programs can XGKICK and count their pairs, 0 dispatch entries carry pairs",
                         "vu1: 0 delayed branches, 0 of them fixed at compile time",
                         "vu1: interpreter calls left: none"}));

    // A broken VU1 capture in the tolerant mode: one line, nothing else for VU1.
    std::ofstream(d / "bad.cap", std::ios::binary).write("Z", 1);
    run.options["vu1_capture"] = (d / "bad.cap").string();
    notes.clear();
    // The one program is the VU0 capture's, which still compiles. Its two lines come first in the
    // notes, followed by the reader's message and the driver's line for VU1.
    EXPECT_EQ(rvu::native_programs(run, img, a, true).size(), 1u);
    ASSERT_EQ(notes.size(), 4u);
    EXPECT_EQ(notes[2], "vu: " + (d / "bad.cap").string() + ": bad record 5a at 0");
    EXPECT_EQ(notes[3], "ABCD_123.45: bad .vutext or VU1 capture: no VU1 microprograms compiled, the interpreter runs them");
    // The VU-only mode stops the tool instead.
    recomp::mips::note_log = nullptr;
    EXPECT_EXIT(rvu::native_programs(run, img, a, false), testing::ExitedWithCode(1),
                "ABCD_123.45: bad .vutext or VU1 capture\n");
}

}  // namespace
