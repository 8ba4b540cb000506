// The learned-function recorder: the setting, the run slots, what makes a
// run's code count as changed (fetched words, the store ring's edges, the
// store stamps and ranges beyond judging), the records it writes (one per
// unchanged repeat, none of the words of a run too long), killed and still
// open runs, the caps, failed and short writes, and hold and release. The
// file goes back through the learned-records reader, which checks every
// record's hash.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/learn_internal.h"
#include "core/learnfile/learnfile.h"

namespace {

using namespace core;
namespace lf = core::learnfile;

// Must be a power of two, because addresses are wrapped with RAM_BYTES - 1.
constexpr uint32_t RAM_BYTES = 0x40000;
std::vector<uint8_t> ram(RAM_BYTES);
// The recorder is given this variable's address; the summary prints its value as the total after
// "insns ... of".
int64_t cycles;

// Words outside RAM: recognisably not memory.
uint32_t read_word(uint32_t a) {
    // Dropping the top three bits makes 0x80001000 and 0x1000 the same word, and below 8 MiB the
    // RAM repeats every RAM_BYTES. The memcpy also allows unaligned addresses.
    if ((a & 0x1FFFFFFF) < 0x800000) {
        uint32_t w;
        std::memcpy(&w, &ram[(a & 0x1FFFFFFF) & (RAM_BYTES - 1)], 4);
        return w;
    }
    return 0xD0000000 | (a & 0xFFFF);
}

// Writes behind the recorder's back: it learns of a store only through learn_store, so a test can
// change a word with or without telling it.
void put(uint32_t a, uint32_t w) { std::memcpy(&ram[a & (RAM_BYTES - 1)], &w, 4); }

// The process id keeps test processes running side by side off each other's files.
std::string temp_path(const char* name) {
    const char* dir = std::getenv("TEST_TMPDIR");
    return std::string(dir ? dir : "/tmp") + "/learn_" + std::to_string(::getpid()) + "_" + name;
}

std::vector<uint8_t> file_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Sets up a fresh recorder over known RAM and a new file, and takes it down again. The recorder's
// state is global, so only one of these can be alive at a time.
struct Learning {
    std::string path;
    explicit Learning(const char* name, bool stamps = false, Learn_Cpu cpu = Learn_Cpu::Ee)
        : path(temp_path(name)) {
        learn_reset();
        // The recorder appends to a file that exists, so a leftover would add its records to this
        // test's.
        std::filesystem::remove(path);
        std::fill(ram.begin(), ram.end(), 0);
        for (uint32_t a = 0; a < RAM_BYTES; a += 4) put(a, 0x24000000 | a);  // addiu-like words, all distinct
        cycles = 1000;
        ::setenv("LW_LEARN", path.c_str(), 1);
        EXPECT_TRUE(learn_init());
        learn_cpu(cpu, &cycles, 1, read_word, RAM_BYTES, stamps, ram);
    }
    ~Learning() {
        // Recording ends before the file is removed.
        learn_reset();
        ::unsetenv("LW_LEARN");
        std::filesystem::remove(path);
    }
    // Can be called while recording goes on, since closed runs reach the file without waiting for
    // the summary.
    std::vector<lf::Learn_Record> records() {
        const lf::Learn_Read r = lf::learn_read(file_bytes(path));
        EXPECT_EQ(r.error, "");
        return r.records;
    }
};

// A function run: its words fetched from entry for count words, closed.
Learn_Run* fetch_words(Learn_Cpu cpu, uint32_t entry, uint32_t count) {
    // learn_open gives null when it refuses a run, and the loop then fetches nothing.
    Learn_Run* r = learn_open(cpu, entry);
    for (uint32_t i = 0; r && i < count; ++i) learn_fetch(r, entry + 4 * i, read_word(entry + 4 * i));
    return r;
}
void run_fn(uint32_t entry, uint32_t count, Learn_Cpu cpu = Learn_Cpu::Ee) { learn_close(fetch_words(cpu, entry, count)); }

// Not just a look at the counters: learn_summary also closes the books, so recording has to be
// started again afterwards.
std::string summary() {
    testing::internal::CaptureStderr();
    learn_summary();
    return testing::internal::GetCapturedStderr();
}

TEST(Learn, TheSettingTurnsItOn) {
    struct Case {
        const char* value;  // null: unset
        const char* line;
    };
    // The parent directory does not exist, so the open must fail, and the recorder must not create
    // it.
    const std::string missing = temp_path("no_dir") + "/x.learn";
    const Case cases[] = {
        {nullptr, ""},
        {"", ""},
        {"0", ""},
        {"1", "learn: LEARN=1 records into a disc's directory, which only play knows; name a file\n"},
    };
    learn_reset();
    for (const Case& c : cases) {
        if (c.value) ::setenv("LW_LEARN", c.value, 1);
        else ::unsetenv("LW_LEARN");
        testing::internal::CaptureStderr();
        EXPECT_FALSE(learn_init()) << (c.value ? c.value : "unset");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
        EXPECT_FALSE(learn_enabled(Learn_Cpu::Ee));
    }
    ::setenv("LW_LEARN", missing.c_str(), 1);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(learn_init());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "learn: cannot open " + missing + ": No such file or directory\n");
    EXPECT_FALSE(std::filesystem::exists(missing));
    ::unsetenv("LW_LEARN");

    {
        Learning l("on");
        EXPECT_TRUE(std::filesystem::exists(l.path));
        for (Learn_Cpu c : {Learn_Cpu::Psx, Learn_Cpu::Ee, Learn_Cpu::Iop}) EXPECT_TRUE(learn_enabled(c));
        // A value outside the known processors must answer false.
        EXPECT_FALSE(learn_enabled(Learn_Cpu(9)));
        EXPECT_TRUE(learn_init()) << "already on";
        run_fn(0x1000, 4);
        summary();
        EXPECT_FALSE(learn_enabled(Learn_Cpu::Ee)) << "the summary ends recording";
        // A second run appends to the same file.
        ::setenv("LW_LEARN", l.path.c_str(), 1);
        ASSERT_TRUE(learn_init());
        // Changes a word so that the second run differs from the one already recorded.
        put(0x1004, 0x12345678);
        run_fn(0x1000, 4);
        summary();
        EXPECT_EQ(l.records().size(), 2u);
    }
}

TEST(Learn, SlotsAreHandedOutLowestFirstAndRefusedPastTheLast) {
    Learning l("slots");
    Learn_Run* a = learn_open(Learn_Cpu::Ee, 0x100);
    Learn_Run* b = learn_open(Learn_Cpu::Ee, 0x200);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->slot, 0);
    EXPECT_EQ(b->slot, 1);
    learn_close(a);
    Learn_Run* c = learn_open(Learn_Cpu::Ee, 0x300);
    EXPECT_EQ(c->slot, 0) << "a freed slot is the next one handed out";
    // Slots 0 and 1 are taken, so this fills 2 to 1023.
    for (int32_t i = 2; i < LEARN_RUNS; ++i) ASSERT_NE(learn_open(Learn_Cpu::Ee, 0x400 + 4 * uint32_t(i)), nullptr);
    EXPECT_EQ(learn_open(Learn_Cpu::Ee, 0x8000), nullptr) << "the 1025th open run";
    // Index 1 is Learn_Cpu::Ee throughout these tests.
    EXPECT_EQ(learn_cpus[1].refused, 1);
    const std::string s = summary();
    // Only the first run was closed; the refused open counts as dropped, not as open.
    EXPECT_NE(s.find("runs 1 open 1024 dropped 1 "), std::string::npos) << s;
}

TEST(Learn, RecordsHoldTheWordsAndRepeatsAreWrittenOnce) {
    Learning l("records");
    run_fn(0x1000, 4);
    run_fn(0x1000, 4);
    run_fn(0x1000, 4);
    put(0x1008, 0xCAFEF00D);  // patched between calls
    run_fn(0x1000, 4);
    std::vector<lf::Learn_Record> r = l.records();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].cpu, Learn_Cpu::Ee);
    EXPECT_EQ(r[0].entry, 0x1000u);
    EXPECT_EQ(r[0].start, 0x1000u);
    EXPECT_EQ(r[0].flags, 0);
    EXPECT_EQ(r[0].words, (std::vector<uint32_t>{0x24001000, 0x24001004, 0x24001008, 0x2400100C}));
    EXPECT_EQ(r[1].words[2], 0xCAFEF00Du);
    EXPECT_EQ(r[1].flags, 0) << "patched before the run, not during it";
    // A run that fetches below its entry starts there; a repeat the memo
    // misses (another entry in its memo entry) is still caught by its key.
    Learn_Run* run = learn_open(Learn_Cpu::Ee, 0x2010);
    // The record covers the whole span from 0x2008 to 0x2010, so it has three words although
    // 0x200C was never fetched.
    learn_fetch(run, 0x2010, read_word(0x2010));
    learn_fetch(run, 0x2008, read_word(0x2008));
    learn_close(run);
    run_fn(0x2010 + 4 * 4 * LEARN_MEMO, 1);
    run = learn_open(Learn_Cpu::Ee, 0x2010);
    // Only 0x2008 is fetched, but the span also takes in the entry at 0x2010. It is therefore the
    // same three words as before and adds no record.
    learn_fetch(run, 0x2008, read_word(0x2008));
    learn_close(run);
    r = l.records();
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[2].start, 0x2008u);
    EXPECT_EQ(r[2].words.size(), 3u);
    cycles = 9000;
    // Three entries were used. The words are 4 first seen at 0x1000, 1 patched, 3 from 0x2008 and
    // 1 at the far entry, making 9; the fetches are four runs of 4, then 2, 1 and 1, making 20.
    EXPECT_EQ(summary(), "learn: ee entries 3 words 9 records 4 smc 0 large 0 runs 7 open 0 dropped 0 insns 20 of 9000\n");
}

TEST(Learn, AFunctionThatRewritesItsOwnCodeIsChanged) {
    Learning l("smc");
    Learn_Run* r = learn_open(Learn_Cpu::Ee, 0x3000);
    learn_fetch(r, 0x3000, read_word(0x3000));
    learn_fetch(r, 0x3004, read_word(0x3004));
    put(0x3004, 0x11111111);  // what a store it does not note would leave
    // With no store noted, only fetching the address again and finding another word can reveal the
    // change.
    learn_fetch(r, 0x3004, read_word(0x3004));
    EXPECT_TRUE(r->changed);
    learn_close(r);
    Learn_Run* same = fetch_words(Learn_Cpu::Ee, 0x4000, 2);
    for (uint32_t i = 0; i < 2; ++i) learn_fetch(same, 0x4000 + 4 * i, read_word(0x4000 + 4 * i));
    EXPECT_FALSE(same->changed) << "the same words fetched twice";
    learn_close(same);
    const std::vector<lf::Learn_Record> rec = l.records();
    ASSERT_EQ(rec.size(), 2u);
    // A changed word and a noted store into the range share this one flag.
    EXPECT_EQ(rec[0].flags, lf::LEARN_STORED);
    EXPECT_EQ(rec[1].flags, 0);
    EXPECT_NE(summary().find(" smc 1 "), std::string::npos);
}

TEST(Learn, TheStoreRingsEdges) {
    struct Case {
        int64_t store;  // from the run's lowest address
        uint8_t flags;
    };
    // The run spans 0x5000-0x500C.
    const Case cases[] = {{-3, lf::LEARN_STORED}, {-4, 0}, {0xC + 3, lf::LEARN_STORED}, {0xC + 4, 0}, {8, lf::LEARN_STORED}};
    // A store is judged as if it could be four bytes wide. At -3 it would reach the first word, at
    // -4 it ends just before it; 0xF is the last byte of the last word and 0x10 is past it.
    for (const Case& c : cases) {
        Learning l("ring");
        Learn_Run* r = fetch_words(Learn_Cpu::Ee, 0x5000, 4);
        learn_store(r, uint32_t(0x5000 + c.store));
        learn_close(r);
        const std::vector<lf::Learn_Record> rec = l.records();
        ASSERT_EQ(rec.size(), 1u);
        EXPECT_EQ(rec[0].flags, c.flags) << c.store;
    }
    Learning l("ring_seq");
    Learn_Run* r = fetch_words(Learn_Cpu::Ee, 0x5000, 4);
    learn_store(r, 0x9000);
    learn_store(r, 0x9000);
    EXPECT_EQ(learn_cpus[1].seq, 1) << "two stores in a row to one address after the open take one entry";
    // Only a repeat of the latest address is folded. After 0x9004, the address 0x9000 takes a new
    // entry, so seq goes 1, 2, 3.
    learn_store(r, 0x9004);
    learn_store(r, 0x9000);
    EXPECT_EQ(learn_cpus[1].seq, 3);
    // More stores than the ring holds: the run is brought up to date before
    // its entries are overwritten, so a hit long ago still counts.
    learn_store(r, 0x5004);
    // Neighbouring addresses differ, so each store takes an entry and the ring is overwritten
    // twice over. None of them touches the run, which leaves 0x5004 as the only possible hit.
    for (uint32_t i = 0; i < 2 * LEARN_STORES_MAX; ++i) learn_store(r, 0x20000 + 4 * (i & 0xFF));
    EXPECT_TRUE(r->overlap);
    learn_close(r);
    EXPECT_EQ(l.records().at(0).flags, lf::LEARN_STORED);
}

TEST(Learn, StoreStampsAndRangesBeyondJudging) {
    struct Case {
        const char* what;
        uint32_t lowest, highest;
        int64_t store;  // an address, or -1 for none
        uint8_t flags;
    };
    const Case cases[] = {
        {"a store into the range", 0x6000, 0x6010, 0x600C, lf::LEARN_STORED},
        {"a store beside the range", 0x6000, 0x6010, 0x6014, 0},
        {"a store through a mirror of RAM", 0x6000, 0x6010, 0x80006008 + RAM_BYTES, lf::LEARN_STORED},
        {"no store at all", 0x6000, 0x6010, -1, 0},
        {"a range wrapping the end of RAM", RAM_BYTES - 8, RAM_BYTES + 4, 0x7000, lf::LEARN_UNTRACKED},
        {"a range outside RAM", 0x1FC00000, 0x1FC00008, 0x1FC00004, lf::LEARN_UNTRACKED},
    };
    for (const Case& c : cases) {
        // Here stores are judged by stamps on RAM, not by the ring, which needs the range to map
        // onto one unbroken piece of RAM. Otherwise the run is marked untracked whatever was
        // stored.
        Learning l("stamps", true, Learn_Cpu::Iop);
        if (c.store >= 0) {
            // An earlier run's store, before this one opened, counts for nothing.
            Learn_Run* before = learn_open(Learn_Cpu::Iop, 0x100);
            // Stores to the very address the next run starts at, so a stamp counted without regard
            // to when the run opened would wrongly mark it.
            learn_store(before, c.lowest);
            learn_close(before);
        }
        Learn_Run* r = learn_open(Learn_Cpu::Iop, c.lowest);
        learn_fetch(r, c.lowest, read_word(c.lowest));
        // Fetching the two ends is enough to set the range; 0x6000 to 0x6010 gives (0x10 + 4) / 4,
        // or 5 words.
        learn_fetch(r, c.highest, read_word(c.highest));
        if (c.store >= 0) learn_store(r, uint32_t(c.store));
        learn_close(r);
        const std::vector<lf::Learn_Record> rec = l.records();
        ASSERT_FALSE(rec.empty()) << c.what;
        // The last record is the one judged, as the earlier run may have left one too.
        EXPECT_EQ(rec.back().flags, c.flags) << c.what;
        EXPECT_EQ(rec.back().cpu, Learn_Cpu::Iop);
        ASSERT_EQ(rec.back().words.size(), (c.highest - c.lowest + 4) / 4) << c.what;
        EXPECT_EQ(rec.back().words.back(), read_word(c.highest)) << c.what;
    }
}

TEST(Learn, RunsTooLongCarryNoWords) {
    Learning l("long");
    // A span is measured to the start of the last word, so 0xFFFC means 0x10000 bytes or 0x4000
    // words, the longest that is kept. One byte more is too long.
    for (uint32_t span : {0xFFFCu, 0xFFFDu}) {
        Learn_Run* r = learn_open(Learn_Cpu::Ee, 0x10000);
        EXPECT_EQ(learn_span_far(r, 0x10000 + span), span >= 0xFFFD);
        learn_fetch(r, 0x10000, read_word(0x10000));
        learn_fetch(r, 0x10000 + span, read_word(0x10000 + span));
        learn_close(r);
    }
    const std::vector<lf::Learn_Record> rec = l.records();
    ASSERT_EQ(rec.size(), 2u);
    EXPECT_EQ(rec[0].words.size(), 0x4000u);
    EXPECT_EQ(rec[0].flags, 0);
    EXPECT_EQ(rec[1].words.size(), 0u);
    EXPECT_EQ(rec[1].flags, lf::LEARN_TOO_LONG);
    EXPECT_NE(summary().find(" large 1 "), std::string::npos);
}

TEST(Learn, KilledAndStillOpenRunsAreMarked) {
    Learning l("killed");
    Learn_Run* r = fetch_words(Learn_Cpu::Ee, 0x7000, 2);
    // Ends the run open under this owner and frees its slot. The run at 0x7100 opens only
    // afterwards and so is left for the summary to close.
    learn_co_killed(r->owner);
    EXPECT_FALSE(learn_in_use[r->slot]);
    fetch_words(Learn_Cpu::Ee, 0x7100, 2);
    run_fn(0x7200, 1);
    const std::string s = summary();
    // The killed run and the one open at the summary both count as open; only 0x7200 was closed
    // normally.
    EXPECT_EQ(s, "learn: ee entries 3 words 5 records 3 smc 0 large 0 runs 1 open 2 dropped 0 insns 5 of 1000\n");
    const std::vector<lf::Learn_Record> rec = l.records();
    ASSERT_EQ(rec.size(), 3u);
    EXPECT_EQ(rec[0].flags, lf::LEARN_NO_RETURN);
    // Records stand in the order the runs ended: 0x7100 opened before 0x7200 but is written by the
    // summary.
    EXPECT_EQ(rec[1].entry, 0x7200u);
    EXPECT_EQ(rec[1].flags, 0);
    EXPECT_EQ(rec[2].entry, 0x7100u);
    EXPECT_EQ(rec[2].flags, lf::LEARN_NO_RETURN) << "open at the summary";
    EXPECT_EQ(summary(), "") << "the summary ended recording";
}

TEST(Learn, TheCapsStopWritingOnce) {
    {
        Learning l("cap_records");
        // One run more than the cap, each with its own entry so that none is dropped as a repeat.
        // A record is 24 bytes plus one word, and 65536 times 28 gives the 1835008 bytes in the
        // message.
        for (uint32_t i = 0; i <= LEARN_RECORDS_CAP; ++i) {
            Learn_Run* r = learn_open(Learn_Cpu::Ee, 4 * i);
            learn_fetch(r, 4 * i, read_word(4 * i));
            // Captures only the close that meets the cap; a message any earlier would be missing
            // from the text compared below.
            if (i == LEARN_RECORDS_CAP) testing::internal::CaptureStderr();
            learn_close(r);
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "learn: cap reached (65536 records, 1835008 bytes); no more are kept\n");
        run_fn(0x1234 * 4, 1);
        const std::string s = summary();
        EXPECT_NE(s.find("records 65536 "), std::string::npos) << s;
        EXPECT_NE(s.find("\nlearn: capped\n"), std::string::npos) << s;
        EXPECT_EQ(l.records().size(), LEARN_RECORDS_CAP);
    }
    Learning l("cap_bytes");
    // Records of 0x4000 words: the 256th would pass 16 MiB.
    int64_t records = 0;
    testing::internal::CaptureStderr();
    // Each record takes 24 + 0x10000 = 65560 bytes: 255 of them are 16717800, and one more would
    // pass 16777216. The loop meets the cap twice, so a message printed twice would show.
    for (uint32_t i = 0; i < 257; ++i) {
        put(0x10000, i);  // each record's words differ
        Learn_Run* r = learn_open(Learn_Cpu::Ee, 0x10000);
        learn_fetch(r, 0x10000, read_word(0x10000));
        learn_fetch(r, 0x10000 + 0xFFFC, read_word(0x10000 + 0xFFFC));
        learn_close(r);
        records = learn_cpus[1].records;
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "learn: cap reached (255 records, 16717800 bytes); no more are kept\n");
    EXPECT_EQ(records, 255);
    EXPECT_EQ(file_bytes(l.path).size(), 255u * (24 + 0x10000));
}

TEST(Learn, AFailedWriteEndsWritingAndACutRecordIsTakenBack) {
    {
        // Set up by hand, because Learning would record into a temporary file. /dev/full opens
        // normally but fails each write for lack of space.
        learn_reset();
        ::setenv("LW_LEARN", "/dev/full", 1);
        ASSERT_TRUE(learn_init());
        learn_cpu(Learn_Cpu::Ee, &cycles, 1, read_word, RAM_BYTES, false, ram);
        testing::internal::CaptureStderr();
        run_fn(0x1000, 2);
        // The second run must fail silently, as writing has already ended.
        run_fn(0x2000, 2);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "learn: write failed: No space left on device; no more are kept\n");
        EXPECT_NE(summary().find("learn: capped"), std::string::npos);
        learn_reset();
    }
    Learning l("short");
    run_fn(0x1000, 2);
    const size_t whole = file_bytes(l.path).size();
    // A 24-byte head and two words of four bytes.
    ASSERT_EQ(whole, 24u + 8);
    // A file size limit that lets only part of the next record through.
    struct rlimit old {};
    ::getrlimit(RLIMIT_FSIZE, &old);
    // Only the soft limit is lowered, so the old one can be set again without privileges.
    struct rlimit lim = old;
    // The next record needs 24 + 16 = 40 bytes, and the limit lets 30 through.
    lim.rlim_cur = whole + 30;
    // By default this signal kills a process that writes past its file size limit; ignored, the
    // write reports the failure instead.
    void (*was)(int) = ::signal(SIGXFSZ, SIG_IGN);
    ::setrlimit(RLIMIT_FSIZE, &lim);
    testing::internal::CaptureStderr();
    run_fn(0x2000, 4);
    const std::string line = testing::internal::GetCapturedStderr();
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, was);
    EXPECT_EQ(line, "learn: write failed: 30 of 40 bytes written; no more are kept\n");
    // A partial record left at the end would keep the reader from parsing the file.
    EXPECT_EQ(file_bytes(l.path).size(), whole) << "cut back to the last whole record";
    EXPECT_EQ(l.records().size(), 1u);
    run_fn(0x3000, 1);
    EXPECT_EQ(file_bytes(l.path).size(), whole) << "nothing more is written";
}

TEST(Learn, HoldAndReleaseLeaveTheStateAsItWas) {
    // Stores are judged in two ways, by ring and by stamps, and a hold must leave both untouched.
    for (bool stamps : {false, true}) {
        Learning l("hold", stamps);
        run_fn(0x1000, 2);
        Learn_Run* r = fetch_words(Learn_Cpu::Ee, 0x2000, 2);
        const Learn_Run before = *r;
        // A reference to the live state, so the counters and the memo are copied out below to
        // compare against after the hold.
        const Learn_Cpu_State& s = learn_cpus[1];
        const int64_t fetches = s.fetches, seq = s.seq, opened = s.opened;
        const uint32_t epoch = s.epoch;
        const std::vector<uint64_t> memo = s.memo;
        learn_hold();
        EXPECT_FALSE(learn_enabled(Learn_Cpu::Ee)) << "nothing opens while held";
        // Without the hold, these calls would widen the range, mark the code changed, note a store
        // into it, and end the run twice over.
        learn_fetch(r, 0x2100, 0x99999999);
        learn_fetch(r, 0x2004, 0x99999999);
        learn_store(r, 0x2004);
        learn_close(r);
        learn_co_killed(r->owner);
        learn_release();
        EXPECT_TRUE(learn_enabled(Learn_Cpu::Ee));
        EXPECT_TRUE(learn_in_use[r->slot]) << "the close while held was ignored";
        EXPECT_EQ(r->lowest, before.lowest);
        EXPECT_EQ(r->highest, before.highest);
        EXPECT_EQ(r->changed, before.changed);
        EXPECT_EQ(r->overlap, before.overlap);
        EXPECT_EQ(r->mark, before.mark);
        EXPECT_EQ(r->fetches, before.fetches);
        EXPECT_EQ(s.fetches, fetches);
        EXPECT_EQ(s.seq, seq);
        EXPECT_EQ(s.opened, opened);
        EXPECT_EQ(s.epoch, epoch);
        EXPECT_TRUE(s.memo == memo) << "the held notes went to the second tables";
        // The same run closes normally now. Its two words show that the fetch at 0x2100 did not
        // stretch the range.
        learn_close(r);
        const std::vector<lf::Learn_Record> rec = l.records();
        ASSERT_EQ(rec.size(), 2u);
        EXPECT_EQ(rec[1].flags, 0) << "no store or changed word of the hold counts";
        EXPECT_EQ(rec[1].words.size(), 2u);
    }
}

TEST(Learn, TheEpochWrapMarksOpenRunsChanged) {
    Learning l("epoch");
    Learn_Run* open = fetch_words(Learn_Cpu::Ee, 0x1000, 1);
    // Puts the counter at its last value so that the next open wraps it.
    learn_cpus[1].epoch = 0xFFFFFFFF;
    Learn_Run* next = learn_open(Learn_Cpu::Ee, 0x2000);
    // The memo is cleared at the wrap and the count restarts at 1, not 0.
    EXPECT_EQ(learn_cpus[1].epoch, 1u);
    EXPECT_EQ(next->epoch, 1u);
    // With its memo entries cleared, the open run can no longer compare a word fetched again with
    // the first fetch, so it is counted as changed rather than taken for unchanged.
    EXPECT_TRUE(open->changed) << "its memo entries are gone";
    EXPECT_FALSE(next->changed);
    EXPECT_EQ(learn_cpus[1].memo[0x1000 / 4], 0u);
}

}  // namespace
