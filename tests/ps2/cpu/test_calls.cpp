// The call machinery of the EE CPU package: the function table and its
// parking, the routes of cpu.call and jump_unknown, barrier records, the kept
// entry words, the profile counters and the fatal stop with its dump.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/core_snap.h"
#include "ps2/cpu/cpu_calls.h"

namespace {

using namespace ps2::cpu;

// Exercises how calls and jumps out of native code are routed. Stub targets and hook functions
// append a line to the shared trail, and a test compares that trail with the order it expects. The
// function table, interpreter hooks and frame pointer are process-wide, so the fixture sets them
// again before each of its tests; counters that it leaves alone are compared by difference or by
// pattern. Stops that end the process run in death-test children, and the last test checks which
// CPU globals are registered for snapshots.
std::vector<std::string> trail;
uint32_t seen_depth = 0;
bool seen_barrier = false;

ZL_MS_ABI void native_a() { trail.push_back("native a"); }
ZL_MS_ABI void native_b() {
    trail.push_back("native b");
    seen_barrier = interp_top && interp_top->barrier;
    // 99 stands for "no record", so a missing frame can't be mistaken for the depth of 7 that the
    // barrier test expects.
    seen_depth = interp_top ? interp_top->depth : 99;
}
void interp_call_rec(uint32_t a) { trail.push_back("interp call " + std::to_string(a)); }
void interp_jump_rec(uint32_t a) { trail.push_back("interp jump " + std::to_string(a)); }

class Calls : public ::testing::Test {
protected:
    void SetUp() override {
        // The range spans 0x100 bytes at one entry per four-byte word, which gives the 0x40
        // entries checked below. Its end is exclusive: 0x00100100 is already outside.
        text_range(0x00100000, 0x00100100);
        interp_call = interp_call_rec;
        interp_jump = interp_jump_rec;
        // Needed because the barrier test leaves this pointing at a frame on its own stack.
        interp_top = nullptr;
        spin_dirty = 0;
        trail.clear();
    }
    // With both hooks null, a call or jump that finds no native entry stops the process instead of
    // writing to the trail.
    void TearDown() override {
        interp_call = nullptr;
        interp_jump = nullptr;
    }
};

TEST_F(Calls, CallsGoToNativeCodeOrTheInterpreter) {
    fn_set(0x00100000, native_a);
    EXPECT_EQ(fn_table_ptr()->len, 0x40u);
    call(0x00100000);
    // Only an aligned address inside the range with a filled entry runs native code. The other
    // four reach the interpreter hook with the address unrounded, so this one arrives as 1048578,
    // not 1048576.
    call(0x00100002);  // not a word address
    call(0x000FFFFC);  // below the text
    call(0x00100100);  // past the table
    call(0x00100004);  // no entry
    EXPECT_EQ(spin_dirty, 1u);
    std::vector<std::string> want = {"native a", "interp call 1048578", "interp call 1048572",
                                     "interp call 1048832", "interp call 1048580"};
    EXPECT_EQ(trail, want);
    trail.clear();
    // The first argument is the function jumping and the second its target. Only the target picks
    // the route: 0x00100000 has an entry, while 0x00100008 has none and goes to the jump hook, not
    // the call hook.
    jump_unknown(0x00100010, 0x00100000);
    jump_unknown(0x00100010, 0x00100008);
    want = {"native a", "interp jump 1048584"};
    EXPECT_EQ(trail, want);
}

TEST_F(Calls, SwitchingNativeCodeOffParksTheTable) {
    fn_set(0x00100000, native_a);
    fn_table_enable(false);
    // Repeating the switch must change nothing: parking a second time must not replace the parked
    // entries with the empty table. The doubled enable below checks the same for the way back.
    fn_table_enable(false);
    EXPECT_EQ(fn_get(0x00100000), nullptr);
    fn_set(0x00100008, native_b);  // fills the parked table
    call(0x00100000);
    EXPECT_EQ(trail.back(), "interp call 1048576");
    fn_table_enable(true);
    fn_table_enable(true);
    EXPECT_EQ(fn_get(0x00100000), native_a);
    EXPECT_EQ(fn_get(0x00100008), native_b);
    // The index is the word offset from the start of the text: (0x00100008 - 0x00100000) / 4 = 2.
    EXPECT_EQ(fn_table_ptr()->ptr[2], native_b);
}

TEST_F(Calls, BarrierRecordsFrameTheCallAndAreCounted) {
    fn_set(0x00100004, native_b);
    gpr(29)->d[0] = 0x01FFFF00;
    // The fourth value is the depth, which the barrier's own record must carry on as 7. The flags
    // here are all false, so the barrier flag seen by native_b can only come from the new record.
    Interp_Frame outer = {0, 0, 0, 7, 0, false, false, nullptr, false};
    interp_top = &outer;
    uint64_t before = interp_counts.barriers;
    call_barrier(0x00100004);
    EXPECT_TRUE(seen_barrier);
    EXPECT_EQ(seen_depth, 7u);
    // The record lasts only for the call; afterwards the caller's frame is on top again.
    EXPECT_EQ(interp_top, &outer);
    EXPECT_EQ(interp_counts.barriers, before + 1);
    call_thread_entry(0x00100004);
    EXPECT_EQ(top_entry, 0x00100004u);
}

TEST_F(Calls, KeptEntriesNoticeReplacedCode) {
    // Indexed directly by guest address, so 2 MiB is enough to cover the text range.
    std::vector<uint8_t> ram(0x00200000, 0);
    fn_set(0x00100000, native_a);
    fn_set(0x00100010, native_b);
    entries_keep(ram);
    // A count of two relies on text_range in SetUp leaving no entries from earlier tests.
    EXPECT_EQ(entries_changed(ram).kept, 2u);
    EXPECT_EQ(entries_changed(ram).changed, 0u);
    // This is the second byte of the word at 0x00100010, so the comparison has to cover more than
    // an entry's first byte.
    ram[0x00100011] = 0x24;
    EXPECT_EQ(entries_changed(ram).changed, 1u);
    ram[0x00100004] = 0x24;  // not an entry
    EXPECT_EQ(entries_changed(ram).changed, 1u);
}

TEST_F(Calls, NestedProfileSectionsCountOnceOverall) {
    prof_on = true;
    uint64_t outer = prof_begin();
    uint64_t inner = prof_begin();
    // Volatile keeps the compiler from dropping the loop, so measurable time passes inside the
    // inner section.
    volatile uint64_t spin = 0;
    for (int i = 0; i < 10000; i++) spin = spin + uint64_t(i);
    prof_end(GIF, inner);
    uint64_t gif = prof_totals[GIF];
    EXPECT_GT(gif, 0u);
    // An inner section is credited to its own counter, but the overall total waits for the
    // outermost end. Adding both would count the GIF time twice, since VU1's time already includes
    // it.
    EXPECT_EQ(prof_total, 0u);
    prof_end(VU1, outer);
    EXPECT_GE(prof_totals[VU1], gif);
    EXPECT_EQ(prof_total, prof_totals[VU1]);
    EXPECT_EQ(prof_depth, 0u);
    prof_on = false;
    EXPECT_EQ(prof_now(), 0u);
}

using Calls_Death = Calls;

TEST_F(Calls_Death, UnknownTargetsStopWithTheirMessages) {
    // The fixture's recorders would otherwise accept these targets and nothing would stop.
    interp_call = nullptr;
    interp_jump = nullptr;
    // The upper half is set to show that the message prints only the low 32 bits of ra.
    gpr(31)->d[0] = 0xFFFFFFFF80012344ull;
    EXPECT_EXIT(call(0x00100000), ::testing::ExitedWithCode(1),
                "ee: call to unknown function 00100000 \\(ra 80012344\\)");
    EXPECT_EXIT(jump_unknown(0x00100020, 0x00100044), ::testing::ExitedWithCode(1),
                "ee: function 00100020: jump to 00100044 which is not a label");
    // The code sits above the six function bits of the instruction word: 0xF00D >> 6 = 0x3C0 =
    // 960.
    EXPECT_EXIT(brk(0x00100040, 0x0000F00D), ::testing::ExitedWithCode(1), "ee: break 960 at 00100040");
    EXPECT_EXIT(trap(0x00100048), ::testing::ExitedWithCode(1), "ee: trap at 00100048");
    EXPECT_EXIT(bad_insn(0x0010004C, 0xFC000000), ::testing::ExitedWithCode(1),
                "ee: invalid instruction fc000000 at 0010004c");
    EXPECT_DEATH(fn_set(0x00100100, native_a), "fn_set: 00100100 is outside the text range");
}

TEST_F(Calls_Death, TheFatalStopDumpsRegistersThenStatistics) {
    // The high half repeats one hex digit, n % 15, and the low half is n, so a swapped register or
    // lost half shows. For ra, 31 % 15 = 1 gives 11111111 0000001f.
    for (uint32_t n = 0; n < 32; n++) gpr(n)->d[0] = n == 0 ? 0 : 0x1111111100000000ull * (n % 15) + n;
    state.hi.d[0] = 0xABCDEF0123456789ull;
    state.lo.d[0] = 42;
    state.cycles = 123456789;
    std::string dump =
        "ee: stopped for the test\n"
        "zero 0000000000000000    at 1111111100000001    v0 2222222200000002    v1 3333333300000003\n"
        "  a0 4444444400000004    a1 5555555500000005    a2 6666666600000006    a3 7777777700000007\n"
        "  t0 8888888800000008    t1 9999999900000009    t2 aaaaaaaa0000000a    t3 bbbbbbbb0000000b\n"
        "  t4 cccccccc0000000c    t5 dddddddd0000000d    t6 eeeeeeee0000000e    t7 000000000000000f\n"
        "  s0 1111111100000010    s1 2222222200000011    s2 3333333300000012    s3 4444444400000013\n"
        "  s4 5555555500000014    s5 6666666600000015    s6 7777777700000016    s7 8888888800000017\n"
        "  t8 9999999900000018    t9 aaaaaaaa00000019    k0 bbbbbbbb0000001a    k1 cccccccc0000001b\n"
        "  gp dddddddd0000001c    sp eeeeeeee0000001d    fp 000000000000001e    ra 111111110000001f\n"
        "  hi abcdef0123456789    lo 000000000000002a  cycles 123456789\n"
        "ee interp: [0-9]+ calls open at most, [0-9]+ barrier records\n"
        "ee interp: 0 unwinds \\(0 across native code\\), 0 jumps \\(0 across native code\\), 0 jumps refused at "
        "NATIVE_STALE_MAX\n$";
    // The expected text is a regular expression: the first statistics are digit patterns because
    // earlier tests in the same process may have raised them.
    EXPECT_EXIT(ee_fatal("stopped for the %s", "test"), ::testing::ExitedWithCode(1), dump);
}

}  // namespace

namespace {

TEST(Cpu_Snap, RegistersTheRecordFirstAndTheCallRecordsForNativeCodeOnly) {
    // Other modules may have registered entries already, so only those added after this point are
    // checked.
    size_t first = core::snap_entries.size();
    cpu_snap();
    struct Want {
        const char* name;
        size_t len;
        core::Snap_Model model;
    } want[] = {
        {"&state", sizeof(Cpu), core::Snap_Model::Both},
        {"&next_event", 8, core::Snap_Model::Both},
        {"&in_interrupt", 1, core::Snap_Model::Both},
        {"&reported", sizeof(reported), core::Snap_Model::Both},
        {"&interp_top", sizeof(void*), core::Snap_Model::Native},
        {"&interp_tops", sizeof(interp_tops), core::Snap_Model::Native},
        {"&learned_top", sizeof(void*), core::Snap_Model::Native},
        {"&learned_tops", sizeof(learned_tops), core::Snap_Model::Native},
    };
    // An assertion that ends the test, because the loop below indexes both lists by this count.
    ASSERT_EQ(core::snap_entries.size() - first, std::size(want));
    for (size_t i = 0; i < std::size(want); i++) {
        const core::Snap_Entry& e = core::snap_entries[first + i];
        SCOPED_TRACE(e.name);
        // Only the end of the name is compared, so a qualifier in front of it doesn't matter.
        EXPECT_EQ(e.name.substr(e.name.size() - std::strlen(want[i].name)), want[i].name);
        EXPECT_EQ(core::snap_values[first + i].len, want[i].len);
        EXPECT_EQ(e.model, want[i].model);
    }
    EXPECT_TRUE(core::snap_entries[first].flat);
    EXPECT_EQ(core::snap_values[first].start, reinterpret_cast<uint8_t*>(&state));
}

}  // namespace
