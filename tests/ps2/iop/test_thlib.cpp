// The IOP thread libraries as guest threads call them: small MIPS I threads
// set a0 to a3 and jump to a host stub that stands for one library function;
// the stub serves it through the library's dispatcher and notes
// "t<caller> <library><number>=<v0>" when the call returns to the guest. Each
// scenario's transcript is worked out by hand from the scheduling rule and
// the objects' rules.
#include <sstream>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/core_co.h"
#include "core/core_snap.h"
#include "ps2/cpu/cpu_calls.h"
#include "ps2/kernel/kernel.h"
#include "ps2/mem/mem.h"
#include "ps2/mem/mem_hw.h"
#include "tests/ps2/iop/iop_machine.h"

namespace {

namespace cpu = psx::cpu;
using namespace ps2::iop;
using Lines = std::vector<std::string>;

// Checks the IOP thread libraries by running small guest programs, assembled as MIPS words at run
// time, and comparing the lines they leave in one shared transcript with expected lists, next to
// direct checks of kernel objects, guest memory and clocks. A scenario begins with fresh(), which
// installs lib_stub; it then makes objects through create or host_call, adds guest threads, and
// either runs the scheduler or sets the clock by hand and runs what is due. A guest call jumps
// into the STUBS window, where lib_stub works out the library and function from the address. The
// last scenarios couple the IOP to the EE kernel's event loop.
enum Lib : uint32_t { BASE = 0, SEMAP, EVENT, MSGBX, FPOOL, VBLANK, TIMRMAN };
const char* const LIB_NAMES[] = {"base", "semap", "event", "msgbx", "fpool", "vblank", "timrman"};
// Indexed by Lib, so the order must match the enum and LIB_NAMES. A dispatcher returns two things
// in 64 bits: a non-zero high half means the function number is served, and the low half is then
// the guest's v0. That keeps a served call that returns an error code apart from a number the
// library does not know.
uint64_t (*const LIBS[])(uint32_t) = {th_base, th_semap, th_event, th_msgbx, th_fpool, vblank_fn, timrman_fn};
constexpr uint32_t NLIBS = 7;
// Each library gets 0x100 bytes, which is room for function numbers 0 to 63. Semaphore function 8,
// for example, sits at 0x3000 + 0x100 + 0x20 = 0x3120.
constexpr uint32_t STUBS = 0x3000;  // library l, function n at STUBS + l * 0x100 + n * 4

// Shared by every scenario and appended to by lib_stub; fresh() empties it, and some tests also
// clear it midway to look at one phase alone.
std::vector<std::string> transcript;
uint64_t delay_called_at;  // the IOP clock when a thread last called the delay function

bool echo_transcript;   // also write each transcript line to stderr
bool stamp_transcript;  // end each line with "@<IOP clock>"
// Declared here because lib_stub calls it; the definition stands further down, next to the list of
// delays it fills.
void note_delay();

// The note stubs begin where the last library's window ends, at 0x3000 + 7 * 0x100 = 0x3700, so
// they cannot be mistaken for a library function.
constexpr uint32_t NOTE = STUBS + NLIBS * 0x100;  // notes "h<a0>" for a handler run
constexpr uint32_t NOTE_AT = NOTE + 4;             // notes "h<a0>@<IOP clock>"

// With run false this only answers whether the address is a stub and must change nothing; with run
// true it also serves the call. Addresses outside the window give false. The note stubs are tested
// first because they lie above the range check for the libraries.
bool lib_stub(uint32_t a, bool run) {
    if (a == NOTE || a == NOTE_AT) {
        if (!run) return true;
        std::string line = "h" + std::to_string(cpu::state.r[4]);
        if (a == NOTE_AT || stamp_transcript) line += "@" + std::to_string(cpu::state.cycles);
        transcript.push_back(line);
        return true;
    }
    if (a < STUBS || a >= STUBS + NLIBS * 0x100) return false;
    if (!run) return true;
    // Undoes the address formula: 0x3120 - 0x3000 = 0x120 gives library 1 and, from the remaining
    // 0x20 bytes, function 8.
    const uint32_t lib = (a - STUBS) / 0x100, fno = (a - STUBS) % 0x100 / 4;
    // Read before the dispatcher runs, since the call may block and let other threads run; the
    // line must name the thread that made the call. In a handler run this is 0, which is where the
    // "t0" lines come from.
    const int32_t caller = iop_sched.cur;
    // The clock has to be taken before the dispatcher is entered: a delay returns only when it has
    // ended, and by then the IOP clock has moved on.
    if (lib == BASE && fno == 33) delay_called_at = uint64_t(cpu::state.cycles);
    // A call that blocks comes back here only when its thread runs again. The transcript is
    // therefore in the order in which calls return, not the order in which they were made.
    const uint64_t r = LIBS[lib](fno);
    if (!(r >> 32)) {
        // The line is noted before th_unserved, because that stops the calling thread or ends the
        // handler run, and the thread's later calls do not happen.
        transcript.push_back("t" + std::to_string(caller) + " " + LIB_NAMES[lib] + std::to_string(fno) + " unserved");
        cpu::state.r[2] = -1;
        th_unserved();
        return true;
    }
    cpu::state.r[2] = int32_t(uint32_t(r));
    // Done before the preemption check below, so that the clocks recorded for the return are those
    // of the delay's end and do not include time spent in another thread.
    if (lib == BASE && fno == 33) note_delay();
    transcript.push_back("t" + std::to_string(caller) + " " + LIB_NAMES[lib] + std::to_string(fno) + "=" +
                         std::to_string(int32_t(uint32_t(r))));
    if (stamp_transcript) transcript.back() += "@" + std::to_string(cpu::state.cycles);
    if (echo_transcript) std::fprintf(stderr, "%s\n", transcript.back().c_str());
    // A call that made a more urgent thread ready switches only now, after its own line is
    // written. This is why a signal's line comes before the line of the wait it released.
    if (iop_sched.resched) th_preempt();
    return true;
}

// One library call with its arguments.
struct Call {
    Lib lib;
    uint32_t fno;
    uint32_t a0 = 0, a1 = 0, a2 = 0, a3 = 0;
};

// Assembles a guest routine that makes the calls in order and returns. Each jal overwrites ra, so
// the return address is kept in s0. A call takes ten words: eight to load a0 to a3, the jal and
// the nop in its delay slot. All four arguments are loaded each time, so nothing left over from an
// earlier call can pass for an argument. An empty list gives three words that return at once.
uint32_t body(const std::vector<Call>& calls) {
    std::vector<uint32_t> w;
    w.push_back(0x03E08021);  // move s0, ra
    for (const Call& c : calls) {
        const uint32_t args[4] = {c.a0, c.a1, c.a2, c.a3};
        for (uint32_t r = 0; r < 4; r++) {
            // The low half is added with ori, which does not sign-extend, so the high half needs
            // no correction: 0xFFFFFFF0 becomes lui 0xFFFF and ori 0xFFF0.
            w.push_back(0x3C000000 | (4 + r) << 16 | args[r] >> 16);                     // lui aN, hi
            w.push_back(0x34000000 | (4 + r) << 21 | (4 + r) << 16 | (args[r] & 0xFFFF));  // ori aN, aN, lo
        }
        // The shift binds tighter than the or, so the word address fills the jump's target field:
        // 0x3120 becomes 0x0C000C48. The jump takes its top four address bits from the program
        // counter, so the code must lie in the same 256 MB region as the stubs.
        w.push_back(0x0C000000 | (STUBS + c.lib * 0x100 + c.fno * 4) >> 2);  // jal stub
        w.push_back(0);
    }
    w.push_back(0x02000008);  // jr s0
    w.push_back(0);
    return iop_test::place_code(w);
}

// A handler that notes its argument and returns v0.
uint32_t handler(uint32_t v0) {
    // a0 is still the argument the kernel passed when the jal to NOTE runs, as nothing before it
    // touches a0. The value in v0 tells the kernel what comes next: for an alarm, 0 ends it and
    // another value is the next interval; for a vertical-blank handler, 0 takes it off the list.
    const uint32_t w[] = {0x03E08021,                   // move s0, ra
                          0x0C000000 | NOTE >> 2, 0,    // jal NOTE
                          0x3C020000 | v0 >> 16,        // lui v0, hi
                          0x34420000 | (v0 & 0xFFFF),   // ori v0, v0, lo
                          0x02000008, 0};               // jr s0
    return iop_test::place_code(w);
}

// Ids count up from 1 in the order of creation after fresh(), so the first call here is the "t1"
// of the expected lines. A smaller priority number is more urgent.
int32_t thread(int32_t prio, const std::vector<Call>& calls) { return iop_test::start_thread(body(calls), prio); }

// Must come before any object, thread or code of a scenario, since the state it resets holds them.
// The two output flags are cleared here so that a stamped or echoed scenario cannot change the
// lines of the next one.
void fresh() {
    iop_test::fresh_iop();
    echo_transcript = stamp_transcript = false;
    cpu::hooks.stub = lib_stub;
    transcript.clear();
    iop_test::code_reset();
}

// Gives the IOP up to four slices from the present clock. Threads that wait stay as they are, so a
// test can change something from the host and call this again to carry on.
void run() { th_schedule(uint64_t(cpu::state.cycles) + 4 * IOP_SLICE, true); }

// A call from host context (no thread, no handler run), as the host makes
// them while it sets a scenario up.
int32_t host_call(Lib lib, uint32_t fno, uint32_t a0 = 0, uint32_t a1 = 0, uint32_t a2 = 0, uint32_t a3 = 0) {
    // The dispatchers take their arguments from the guest registers, so the host puts them in a0
    // to a3 itself. The call does not pass through lib_stub, so it leaves no transcript line.
    cpu::state.r[4] = int32_t(a0);
    cpu::state.r[5] = int32_t(a1);
    cpu::state.r[6] = int32_t(a2);
    cpu::state.r[7] = int32_t(a3);
    const uint64_t r = LIBS[lib](fno);
    // Looks at the high half, so a refusal such as -400 passes as a served call while an unknown
    // function number fails the test.
    EXPECT_TRUE(r >> 32) << LIB_NAMES[lib] << fno << " is served";
    return int32_t(uint32_t(r));
}

constexpr uint32_t PARAMS = 0x8000, RES = 0xA000;
// Writes the words as a parameter record in guest memory and passes its address to function 4,
// which is the creation call in the base, semaphore, event, message box and pool libraries. It
// does not fit the other two, whose function 4 means something else. The result is the new id or a
// negative code. Each call overwrites the record at PARAMS.
int32_t create(Lib lib, std::initializer_list<uint32_t> words) {
    uint32_t k = 0;
    for (uint32_t v : words) iop_wr32(PARAMS + 4 * k++, v);
    return host_call(lib, 4, PARAMS);
}

// ---------------------------------------------------------------------------
// Semaphores.

TEST(IopSemaphores, WaitersAreServedInArrivalOrderOrByPriority) {
    // t1 (30) waits first; t2 (50) raises itself to 20 and waits second; t3
    // (60) signals four times and polls twice on a semaphore of maximum 1.
    for (uint32_t attr : {0u, 1u, 0x101u}) {
        // Only bit 0 of the attribute selects priority order, so 0x101 must behave like 1.
        fresh();
        const int32_t s = create(SEMAP, {attr, 0, 0, 1});
        ASSERT_EQ(s, 1);
        thread(30, {{SEMAP, 8, 1}});
        // t1 arrives first, but t2 is more urgent by the time it waits. The two orders therefore
        // give different first waiters, and priority order must use the raised 20, not the 50 the
        // thread started with.
        thread(50, {{BASE, 14, 0, 20}, {SEMAP, 8, 1}});
        // The first two signals go straight to the waiters and leave the count at 0. The third
        // raises it to its maximum of 1, so the fourth is refused with -420. The first poll then
        // takes the 1 and the second finds nothing and returns -419.
        thread(60, {{SEMAP, 6, 1}, {SEMAP, 6, 1}, {SEMAP, 6, 1}, {SEMAP, 6, 1}, {SEMAP, 9, 1}, {SEMAP, 9, 1}});
        run();
        const std::string first = (attr & 1) ? "t2" : "t1", second = (attr & 1) ? "t1" : "t2";
        EXPECT_EQ(transcript, (Lines{"t2 base14=0", "t3 semap6=0", first + " semap8=0", "t3 semap6=0",
                                     second + " semap8=0", "t3 semap6=0", "t3 semap6=-420", "t3 semap9=0",
                                     "t3 semap9=-419"}))
            << "attr " << attr;
    }
}

TEST(IopSemaphores, DeletionWakesEveryWaiterWithTheDeletedCode) {
    fresh();
    create(SEMAP, {0, 0, 0, 3});
    // The second wait shows the difference between the two codes: a thread that was waiting when
    // the semaphore went gets -425, while a call made afterwards finds no object and gets -408. t1
    // makes both calls before t2 runs, as their priorities are equal and t1 does not block again.
    thread(30, {{SEMAP, 8, 1}, {SEMAP, 8, 1}});
    thread(30, {{SEMAP, 8, 1}});
    thread(40, {{SEMAP, 11, 1, RES}, {SEMAP, 5, 1}, {SEMAP, 6, 1}, {SEMAP, 11, 1, RES + 0x40}});
    run();
    EXPECT_EQ(transcript, (Lines{"t3 semap11=0", "t3 semap5=0", "t1 semap8=-425", "t1 semap8=-408",
                                 "t2 semap8=-425", "t3 semap6=-408", "t3 semap11=-408"}));
    // Taken before the deletion: the maximum is 3, the count 0, and the final 2 is the number of
    // waiting threads.
    const uint32_t status[6] = {0, 0, 0, 3, 0, 2};
    for (uint32_t k = 0; k < 6; k++) EXPECT_EQ(iop_rd32(RES + 4 * k), status[k]) << "status word " << k;
    EXPECT_EQ(iop_rd32(RES + 0x40), 0u) << "no record for a deleted semaphore";
    EXPECT_EQ(create(SEMAP, {0, 0, 0, 1}), 2) << "ids are not reused";
    EXPECT_EQ(create(SEMAP, {2, 0, 0, 1}), -401);
}

// ---------------------------------------------------------------------------
// Event flags.

TEST(IopEventFlags, SetReleasesSatisfiedWaitersInArrivalOrderAndClearModeEmptiesTheFlag) {
    fresh();
    // Attribute 2 lets more than one thread wait on the flag, and the flag starts with bit 0 set.
    // The first waiter needs bits 0 and 1, so it still has to wait for bit 1.
    create(EVENT, {2, 0, 1});
    constexpr uint32_t AND = 0, OR = 1, CLEAR = 0x10;
    thread(30, {{EVENT, 10, 1, 3, AND | CLEAR, RES}});
    thread(30, {{EVENT, 10, 1, 2, OR, RES + 4}});
    // The first set turns 1 into 3, which satisfies t1; its clear mode empties the flag before t2
    // is looked at, so t2 keeps waiting. The second set gives 2 and releases t2, which does not
    // clear. The third gives 0xFF. Function 8 keeps only the bits in its argument, leaving 0xF0,
    // so the poll for any of 0x0F fails with -421, while the poll for 0x30 succeeds and reports
    // the whole 0xF0.
    thread(40, {{EVENT, 6, 1, 2},
                {EVENT, 6, 1, 2},
                {EVENT, 6, 1, 0xFF},
                {EVENT, 8, 1, 0xFFFFFFF0},
                {EVENT, 11, 1, 0x0F, OR, RES + 8},
                {EVENT, 11, 1, 0x30, AND | CLEAR, RES + 8},
                {EVENT, 13, 1, RES + 0x20},
                {EVENT, 10, 1, 1, 2, 0},
                {EVENT, 10, 1, 0, 0, 0},
                {EVENT, 10, 9, 1, 0, 0},
                {EVENT, 6, 9, 1}});
    run();
    EXPECT_EQ(transcript, (Lines{"t3 event6=0", "t1 event10=0", "t3 event6=0", "t2 event10=0", "t3 event6=0",
                                 "t3 event8=0", "t3 event11=-421", "t3 event11=0", "t3 event13=0",
                                 "t3 event10=-405", "t3 event10=-423", "t3 event10=-409", "t3 event6=-409"}));
    EXPECT_EQ(iop_rd32(RES), 3u) << "the AND waiter got both bits";
    EXPECT_EQ(iop_rd32(RES + 4), 2u) << "the OR waiter was not released by the set that the clear-mode wait emptied";
    EXPECT_EQ(iop_rd32(RES + 8), 0xF0u) << "only the low four bits were cleared";
    // The third word is the initial pattern and stays 1; the fourth is the present one. It is 0
    // although the last poll asked only for 0x30, so clear mode empties the whole flag and not
    // just the bits asked for.
    const uint32_t status[5] = {2, 0, 1, 0, 0};
    for (uint32_t k = 0; k < 5; k++) EXPECT_EQ(iop_rd32(RES + 0x20 + 4 * k), status[k]) << "status word " << k;
}

TEST(IopEventFlags, ASingleWaiterFlagRefusesASecondWaiter) {
    fresh();
    create(EVENT, {0, 0, 0});
    thread(30, {{EVENT, 10, 1, 1, 0, 0}});
    // With attribute 0 the second wait does not block but returns -422 at once, so t2 goes on to
    // delete the flag, which wakes t1 with the deleted code.
    thread(30, {{EVENT, 10, 1, 1, 0, 0}, {EVENT, 5, 1}});
    run();
    EXPECT_EQ(transcript, (Lines{"t2 event10=-422", "t2 event5=0", "t1 event10=-425"}));
}

// ---------------------------------------------------------------------------
// Message boxes.

TEST(IopMessageBoxes, AWaitingReceiverGetsTheMessageAtOnce) {
    fresh();
    create(MSGBX, {0, 0});
    thread(30, {{MSGBX, 8, RES, 1}});
    // The send finds t1 already waiting and gives it the message's address directly. Nothing is
    // queued, so the poll that follows returns -424 and the box's count stays 0. In the receive
    // calls a0 is where the message address goes and a1 is the box id.
    thread(40, {{MSGBX, 6, 1, 0x9000}, {MSGBX, 9, RES + 4, 1}, {MSGBX, 8, RES, 7}});
    run();
    EXPECT_EQ(transcript, (Lines{"t2 msgbx6=0", "t1 msgbx8=0", "t2 msgbx9=-424", "t2 msgbx8=-410"}));
    EXPECT_EQ(iop_rd32(RES), 0x9000u);
    EXPECT_EQ(mbx_find(1)->count, 0);
}

TEST(IopMessageBoxes, MessagesComeOutInArrivalOrderOrByTheirPriorityByte) {
    struct Case {
        uint32_t attr;
        std::vector<uint32_t> order;  // indices of the messages as received
    };
    // Messages sent in this order with priorities 1, 5, 5, 5, 3.
    const uint8_t prios[5] = {1, 5, 5, 5, 3};
    // With attribute 4 the smaller priority byte comes out first and equal ones keep their arrival
    // order. Priorities 1, 5, 5, 5, 3 thus give messages 0, 4, 1, 2, 3, that is addresses 0x9000,
    // 0x9040, 0x9010, 0x9020 and 0x9030.
    for (const Case& c : {Case{0, {0, 1, 2, 3, 4}}, Case{4, {0, 4, 1, 2, 3}}}) {
        fresh();
        create(MSGBX, {c.attr, 0});
        for (uint32_t k = 0; k < 5; k++) {
            const uint32_t m = 0x9000 + 0x10 * k;
            // The first word of a message is filled with junk before the send, so the order of the
            // receives cannot depend on what the sender left there. The priority is the byte at
            // offset 4.
            iop_wr32(m, 0xDEADBEEF);
            iop_wr32(m + 4, prios[k]);
            EXPECT_EQ(host_call(MSGBX, 6, 1, m), 0);
        }
        EXPECT_EQ(mbx_find(1)->count, 5);
        for (uint32_t k = 0; k < 5; k++) {
            ASSERT_EQ(host_call(MSGBX, 9, RES, 1), 0);
            EXPECT_EQ(iop_rd32(RES), 0x9000 + 0x10 * c.order[k]) << "attr " << c.attr << " receive " << k;
        }
        EXPECT_EQ(host_call(MSGBX, 9, RES, 1), -424);
        // A drained box must also forget its last message; otherwise the next send would be linked
        // behind one that has already been handed out.
        EXPECT_EQ(mbx_find(1)->last, 0u);
    }
}

// ---------------------------------------------------------------------------
// Pools.

TEST(IopPools, BlocksAreRoundedTakenInOrderAndCheckedWhenFreed) {
    fresh();
    // A block size of 5 is rounded up to 8, so the three blocks lie at base, base + 8 and base +
    // 16. That makes base + 4 the middle of a block and base + 24 the first address past the pool,
    // and both are refused when freed.
    const int32_t p = create(FPOOL, {0, 0, 5, 3});
    ASSERT_EQ(p, 1);
    const uint32_t base = fpl_find(1)->base;
    ASSERT_NE(base, 0u);
    EXPECT_EQ(host_call(FPOOL, 7, 1), int32_t(base));
    EXPECT_EQ(host_call(FPOOL, 7, 1), int32_t(base + 8));
    EXPECT_EQ(host_call(FPOOL, 7, 1), int32_t(base + 16));
    EXPECT_EQ(host_call(FPOOL, 7, 1), -400);
    EXPECT_EQ(host_call(FPOOL, 9, 1, base + 4), -426);
    EXPECT_EQ(host_call(FPOOL, 9, 1, base + 24), -426);
    EXPECT_EQ(host_call(FPOOL, 9, 1, base + 8), 0);
    EXPECT_EQ(host_call(FPOOL, 9, 1, base + 8), -426) << "already free";
    EXPECT_EQ(host_call(FPOOL, 11, 1, RES), 0);
    // The third word is the rounded block size, the fourth the number of blocks, and the fifth the
    // one block that is free after three takes and one successful free.
    const uint32_t status[10] = {0, 0, 8, 3, 1, 0, 0, 0, 0, 0};
    for (uint32_t k = 0; k < 10; k++) EXPECT_EQ(iop_rd32(RES + 4 * k), status[k]) << "status word " << k;

    // A free list corrupted in guest memory refuses the take and leaves the list alone.
    iop_wr32(base + 8, base + 3);
    EXPECT_EQ(host_call(FPOOL, 7, 1), -400);
    EXPECT_EQ(fpl_find(1)->free, base + 8);

    EXPECT_EQ(host_call(FPOOL, 5, 1), 0);
    EXPECT_TRUE(sys_blocks.empty()) << "the pool's memory went back to sysmem";
    EXPECT_EQ(host_call(FPOOL, 7, 1), -412);
}

TEST(IopPools, CreationChecksItsParameters) {
    struct Case {
        uint32_t attr, size, blocks;
        int32_t v0;
    };
    // Zero sizes and zero counts have their own code, while sizes that memory cannot hold give
    // -400. Two blocks of 0x100000 are the whole 0x200000 bytes of memory, so even that request
    // fails. After each refusal neither a pool record nor a memory block may be left behind.
    for (const Case& c : {Case{2, 8, 1, -401}, Case{0, 0, 4, -427}, Case{0, 4, 0, -427}, Case{0, 0x200001, 1, -400},
                          Case{0, 0x100000, 3, -400}, Case{0, 0x100000, 2, -400}}) {
        fresh();
        EXPECT_EQ(create(FPOOL, {c.attr, 0, c.size, c.blocks}), c.v0) << c.size << " x " << c.blocks;
        EXPECT_TRUE(iop_sched.fpls.empty());
        EXPECT_TRUE(sys_blocks.empty());
    }
    fresh();
    ASSERT_EQ(create(FPOOL, {0x200, 0, 256, 2}), 1);
    EXPECT_EQ(fpl_find(1)->base, 0x200000u - 512) << "bit 9 takes memory from the high end";
}

// ---------------------------------------------------------------------------
// The context rule.

TEST(IopThreadLibraries, HandlerOnlyAndThreadOnlyCallsAreRefusedInTheOtherContext) {
    fresh();
    create(SEMAP, {0, 0, 0, 5});
    // The waiter parks in its first call. It makes the other two, both handler-run forms, only
    // after the handler below has signalled the semaphore.
    const int32_t waiter = thread(30, {{SEMAP, 8, 1}, {BASE, 26, 2}, {SEMAP, 7, 1}});
    run();
    EXPECT_EQ(transcript, (Lines{}));
    // A handler run: the interrupt forms are served, the thread forms refused
    // before anything else is looked at, so the wait never blocks the handler.
    const uint32_t handler = body({{SEMAP, 6, 1}, {SEMAP, 8, 1}, {SEMAP, 7, 1}, {BASE, 26, 9}, {FPOOL, 8, 9}});
    // Raised for both captures, whose log lines the test looks for, and put back to 0 after the
    // second so that later tests are not affected.
    ps2::cpu::debug_level = 1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(th_intr(handler, 0, 0), Intr_Stop::None);
    const std::string log = testing::internal::GetCapturedStderr();
    // Functions 26 and 8 of the pool library get as far as looking up id 9 and return the codes
    // for an unknown thread and an unknown pool, which shows the context check let them through.
    // The -100 results come from calls whose semaphore does exist.
    EXPECT_EQ(transcript, (Lines{"t0 semap6=-100", "t0 semap8=-100", "t0 semap7=0", "t0 base26=-407",
                                 "t0 fpool8=-412"}));
    EXPECT_NE(log.find("iop: Semap fno 6 in the wrong context (intr true) ra "), std::string::npos) << log;
    // The signal from the handler makes the waiter ready but does not run it; its line appears
    // only after the next run().
    EXPECT_TRUE(th_find(waiter)->status == Th_Status::Ready);
    transcript.clear();
    testing::internal::CaptureStderr();
    run();
    const std::string log2 = testing::internal::GetCapturedStderr();
    ps2::cpu::debug_level = 0;
    EXPECT_EQ(transcript, (Lines{"t1 semap8=0", "t1 base26=-100", "t1 semap7=-100"}));
    EXPECT_NE(log2.find("iop: Base fno 26 in the wrong context (intr false)"), std::string::npos) << log2;
    EXPECT_EQ(th_base(64), 0u) << "not served";
    EXPECT_EQ(th_semap(10), 0u);
    EXPECT_EQ(th_event(12), 0u);
    EXPECT_EQ(th_fpool(6), 0u);
    EXPECT_EQ(th_msgbx(3), 0u);
}

// ---------------------------------------------------------------------------
// Calls that name no object: never made, id 0, or deleted while a thread
// waited on it. Each returns its kind's code and leaves a bystander alone.

TEST(IopThreadLibraries, IdsThatNameNothingReturnTheKindsCode) {
    struct Case {
        Lib lib;
        uint32_t fno;
        int slot;  // the argument register that carries the id
        int32_t v0;
    };
    const Case cases[] = {
        {SEMAP, 5, 0, -408}, {SEMAP, 6, 0, -408}, {SEMAP, 8, 0, -408},  {SEMAP, 9, 0, -408},  {SEMAP, 11, 0, -408},
        {EVENT, 5, 0, -409}, {EVENT, 6, 0, -409}, {EVENT, 8, 0, -409},  {EVENT, 11, 0, -409}, {EVENT, 13, 0, -409},
        {MSGBX, 5, 0, -410}, {MSGBX, 6, 0, -410}, {MSGBX, 8, 1, -410},  {MSGBX, 9, 1, -410},  {FPOOL, 5, 0, -412},
        {FPOOL, 7, 0, -412}, {FPOOL, 9, 0, -412}, {FPOOL, 11, 0, -412}, {BASE, 5, 0, -407},   {BASE, 6, 0, -407},
        {BASE, 10, 0, -407}, {BASE, 14, 0, -407}, {BASE, 22, 0, -407},  {BASE, 25, 0, -407},
        {BASE, 27, 0, -407},
    };
    // Thread 2 waits on each kind in turn, and each object is deleted under
    // it: id 1 of every kind is a deleted object.
    fresh();
    const int32_t bystander = thread(50, {{BASE, 24}});
    create(SEMAP, {0, 0, 0, 1});
    create(EVENT, {0, 0, 0});
    create(MSGBX, {0, 0});
    create(FPOOL, {0, 0, 8, 2});
    // The deletions below need a run() between them: each one wakes this thread, which must run to
    // get its -425 and enter the next wait before that object is deleted in turn. The pool has no
    // waiter and is simply deleted.
    thread(40, {{SEMAP, 8, 1}, {EVENT, 10, 1, 1, 0, RES}, {MSGBX, 8, RES, 1}});
    run();
    EXPECT_EQ(host_call(SEMAP, 5, 1), 0);
    run();
    EXPECT_EQ(host_call(EVENT, 5, 1), 0);
    run();
    EXPECT_EQ(host_call(MSGBX, 5, 1), 0);
    run();
    EXPECT_EQ(host_call(FPOOL, 5, 1), 0);
    EXPECT_EQ(transcript, (Lines{"t2 semap8=-425", "t2 event10=-425", "t2 msgbx8=-425"}));
    // A copy, not a reference, so that the checks after the loop compare the bystander with its
    // state before any of the failing calls.
    const Iop_Thread before = *th_find(bystander);
    for (uint32_t id : {0u, 1u, 99u}) {
        for (const Case& c : cases) {
            // Thread ids: 1 is the bystander, and 0 means the caller for 14,
            // 22 and 27 but names no thread for the others.
            if (c.lib == BASE && id == 1) continue;
            if (c.lib == BASE && id == 0 && (c.fno == 14 || c.fno == 22 || c.fno == 27)) continue;
            // The defaults are usable arguments: a writable address first and 1 second. Only the
            // register that carries the id is then replaced, so the id is what the call must
            // object to. For the message box receives that is a1.
            uint32_t a[4] = {RES, 1, 0, 0};
            a[c.slot] = id;
            // Thread calls tell id 0 from an unknown id: 0 gives -406 and 99 gives -407. For the
            // other kinds 0, a deleted id and an id that was never made give the same code.
            EXPECT_EQ(host_call(c.lib, c.fno, a[0], a[1], a[2], a[3]), c.lib == BASE && id == 0 ? -406 : c.v0)
                << LIB_NAMES[c.lib] << c.fno << " id " << id;
        }
    }
    const Iop_Thread& after = *th_find(bystander);
    EXPECT_TRUE(after.status == Th_Status::Sleep);
    EXPECT_EQ(after.wakeups, before.wakeups);
    EXPECT_EQ(after.seq, before.seq);
    EXPECT_EQ(std::memcmp(&after.ctx, &before.ctx, sizeof before.ctx), 0);

    // Wrong kinds of thread and of block.
    ASSERT_EQ(create(FPOOL, {0, 0, 8, 2}), 2);
    ASSERT_EQ(create(FPOOL, {0, 0, 8, 2}), 3);
    const int32_t other = host_call(FPOOL, 7, 3);
    EXPECT_EQ(host_call(FPOOL, 9, 2, uint32_t(other)), -426) << "a block of another pool";
    EXPECT_EQ(host_call(BASE, 5, uint32_t(bystander)), -414) << "only a dormant thread is deleted";
    EXPECT_EQ(host_call(BASE, 6, uint32_t(bystander)), -414) << "only a dormant thread starts";
    const uint32_t release = uint32_t(bystander);
    // Function 19 releases another thread's wait and is called here from a handler run. The first
    // release ends the bystander's sleep, so the second finds it no longer waiting and returns
    // -416. Once the bystander runs, its sleep returns -418.
    EXPECT_EQ(th_intr(body({{BASE, 19, 0}, {BASE, 19, 99}, {BASE, 19, release}, {BASE, 19, release}}), 0, 0),
              Intr_Stop::None);
    EXPECT_EQ(std::vector<std::string>(transcript.end() - 4, transcript.end()),
              (Lines{"t0 base19=-406", "t0 base19=-407", "t0 base19=0", "t0 base19=-416"}))
        << "a sleeper's wait is released, and then it no longer waits";
    run();
    EXPECT_EQ(transcript.back(), "t1 base24=-418");
    EXPECT_EQ(host_call(BASE, 25, uint32_t(bystander)), -413) << "it ended";
    EXPECT_EQ(host_call(BASE, 10, uint32_t(bystander)), -413);
}

TEST(IopThreadLibraries, EveryWaitFromAHandlerRunIsRefused) {
    fresh();
    create(SEMAP, {0, 0, 0, 1});
    create(EVENT, {0, 0, 0});
    create(MSGBX, {0, 0});
    // These are the forms that could block or reschedule the caller. A handler run is not a
    // thread, so each must return -100 before it looks at its object; a wait that went through
    // would leave the run blocked and change the result of th_intr.
    const uint32_t h = body({{BASE, 24}, {BASE, 33, 1000}, {SEMAP, 8, 1}, {EVENT, 10, 1, 1, 0, 0}, {MSGBX, 8, RES, 1},
                             {BASE, 8}, {BASE, 16}, {BASE, 14, 0, 10}});
    EXPECT_EQ(th_intr(h, 0, 0), Intr_Stop::None) << "no wait blocked the handler";
    EXPECT_EQ(transcript, (Lines{"t0 base24=-100", "t0 base33=-100", "t0 semap8=-100", "t0 event10=-100",
                                 "t0 msgbx8=-100", "t0 base8=-100", "t0 base16=-100",
                                 "t0 base14=-100"}));
}

// ---------------------------------------------------------------------------
// The thread library.

TEST(IopThreadBase, CreationChecksTheRecordAndRoundsTheStack) {
    struct Case {
        uint32_t attr, entry, size;
        int32_t prio;
        int32_t v0;
        uint32_t size_after;
    };
    // The stack size is rounded up to a multiple of 256 and written back to the record: 304
    // becomes 512, while 303 is below the minimum. Priorities 0 and 127 are refused, as is an
    // entry that is not word aligned. In the last case 0x1BFF01 passes the size check and is
    // rounded to 0x1C0000 before the allocation fails, so the record changes although the call is
    // refused.
    const Case cases[] = {
        {0, 0x10000, 304, 10, 1, 512},          {0, 0x10000, 303, 10, -404, 303},
        {0, 0x10000, 0x1C0001, 10, -400, 0x1C0001}, {0, 0x10000, 0x400, 127, -403, 0x400},
        {0, 0x10000, 0x400, 0, -403, 0x400},     {1, 0x10000, 0x400, 10, -401, 0x400},
        {0, 0x10002, 0x400, 10, -402, 0x400},    {0x02000000, 0x10000, 0x1BFF01, 126, -400, 0x1C0000},
    };
    for (const Case& c : cases) {
        fresh();
        if (c.v0 == -400 && c.size < 0x1C0001) sys_alloc(0, 0x100, 0);  // leaves too little for the stack
        EXPECT_EQ(create(BASE, {c.attr, 0, c.entry, c.size, uint32_t(c.prio)}), c.v0) << c.size;
        EXPECT_EQ(iop_rd32(PARAMS + 12), c.size_after) << c.size;
        if (c.v0 < 0) {
            EXPECT_TRUE(iop_sched.threads.empty());
        }
    }
    fresh();
    ASSERT_EQ(create(BASE, {0, 7, 0x10000, 304, 10}), 1);
    const Iop_Thread* t = th_find(1);
    EXPECT_EQ(t->stack, 0x200000u - 512) << "stacks come from the high end";
    EXPECT_EQ(t->option, 7);
    // The stack is 512 bytes, so the fill covers offsets 0 to 463 and the top 512 - 464 = 48 bytes
    // stay zero.
    EXPECT_EQ(cpu::ram[t->stack + 463], 0xFF);
    EXPECT_EQ(cpu::ram[t->stack + 464], 0) << "all but the top 48 bytes are filled";
    // Function 7 starts the thread with an argument length and a pointer, which become its a0 and
    // a1.
    EXPECT_EQ(host_call(BASE, 7, 1, 12, 0x9000), 0);
    EXPECT_EQ(th_find(1)->ctx.r[4], 12u);
    EXPECT_EQ(th_find(1)->ctx.r[5], 0x9000u);
    EXPECT_TRUE(th_find(1)->status == Th_Status::Ready);
}

TEST(IopThreadBase, StartTerminatePriorityAndExit) {
    fresh();
    const uint32_t t2 = body({{BASE, 20}, {BASE, 42}, {BASE, 22, 1, RES}, {BASE, 9}, {BASE, 20}});
    // The record is written by hand because t1 creates t2 with a guest call. It has to stay
    // untouched until t1 runs, so no create() may come in between.
    iop_wr32(PARAMS, 0);
    iop_wr32(PARAMS + 4, 0);
    iop_wr32(PARAMS + 8, t2);
    iop_wr32(PARAMS + 12, 0x400);
    iop_wr32(PARAMS + 16, 20);
    // A new priority of 0 means the caller's own, so function 14 puts t2 at 5 without a switch.
    // Setting its own priority to 5 again moves t1 behind t2 in that priority, so t2 runs now. It
    // reads back 5, notes t1's status, then exits and deletes itself, so its last call is not
    // made. When t1 continues, id 2 names nothing and gives -407.
    thread(5, {{BASE, 4, PARAMS}, {BASE, 6, 2, 0x55}, {BASE, 6, 2}, {BASE, 10, 1}, {BASE, 10, 0}, {BASE, 10, 9},
               {BASE, 5, 2}, {BASE, 20}, {BASE, 42}, {BASE, 14, 2, 0}, {BASE, 14, 0, 5}, {BASE, 5, 2},
               {BASE, 22, 2, RES + 0x60}});
    run();
    EXPECT_EQ(transcript, (Lines{"t1 base4=2", "t1 base6=0", "t1 base6=-414", "t1 base10=-406", "t1 base10=-406",
                                 "t1 base10=-407", "t1 base5=-414", "t1 base20=1", "t1 base42=5", "t1 base14=0",
                                 "t2 base20=2", "t2 base42=5", "t2 base22=0", "t1 base14=0", "t1 base5=-407",
                                 "t1 base22=-407"}));
    // t1 as t2 saw it: Ready, having given way to an equal priority.
    const uint32_t status[12] = {0, 0, 2, th_find(1)->entry, th_find(1)->stack, 0x800, 0, 5, 5, 0, 0, 0};
    for (uint32_t k = 0; k < 12; k++) EXPECT_EQ(iop_rd32(RES + 4 * k), status[k]) << "status word " << k;
    EXPECT_EQ(iop_sched.threads.size(), 1u) << "exit-and-delete removed t2";
}

TEST(IopThreadBase, SleepWakeupDelayAndCancel) {
    fresh();
    // The three wakeups at the end find t2 asleep. The first ends that sleep and the other two are
    // stored. t1 is more urgent, so t2 runs only after all three: its first sleep returns, its
    // second uses up one stored wakeup without waiting, and the cancel reports the 1 that is left.
    thread(10, {{BASE, 24}, {BASE, 34, RES}, {BASE, 33, 1000}, {BASE, 34, RES + 8}, {BASE, 25, 2}, {BASE, 25, 2},
                {BASE, 25, 2}});
    thread(20, {{BASE, 25, 1}, {BASE, 27, 0}, {BASE, 22, 0, RES + 0x20}, {BASE, 24}, {BASE, 24}, {BASE, 27, 0}});
    run();
    EXPECT_EQ(transcript, (Lines{"t2 base25=0", "t1 base24=0", "t1 base34=0", "t2 base27=0", "t2 base22=0",
                                 "t1 base33=0", "t1 base34=0", "t1 base25=0", "t1 base25=0", "t1 base25=0",
                                 "t2 base24=0", "t2 base24=0", "t2 base27=1"}));
    const uint64_t before = iop_rd32(RES) | uint64_t(iop_rd32(RES + 4)) << 32;
    const uint64_t after = iop_rd32(RES + 8) | uint64_t(iop_rd32(RES + 12)) << 32;
    EXPECT_GE(before, 36864000u) << "system time starts one second ahead";
    EXPECT_EQ(th_find(1)->wake_at, delay_called_at + 36864) << "1000 us is 36,864 IOP cycles";
    // The upper limit leaves 200 cycles for the guest instructions between the two clock reads and
    // for t2, which runs during the delay.
    EXPECT_GT(after - before, 36864u);
    EXPECT_LT(after - before, 36864u + 200);
    EXPECT_EQ(iop_rd32(RES + 0x20 + 8), 1u) << "t2 saw itself running";
}

TEST(IopThreadBase, ClockValuesAndTheIdleThreadsView) {
    fresh();
    // Chosen so that the system time, which is one second or 36,864,000 cycles ahead of the clock,
    // is 2^32 + 5. The low word is then 5 and the high word 1, which a 32-bit sum would lose.
    cpu::state.cycles = int64_t(0x100000000ull - 36864000 + 5);
    EXPECT_EQ(host_call(BASE, 34, RES), 0);
    EXPECT_EQ(iop_rd32(RES), 5u);
    EXPECT_EQ(iop_rd32(RES + 4), 1u);
    EXPECT_EQ(host_call(BASE, 43), 5);
    struct Us {
        uint32_t us;
        uint64_t clock;
    };
    // The largest argument needs a 64-bit product: 4294967295 us times 36.864 is 158329674362.88
    // cycles, and the fraction is dropped.
    for (const Us& c : {Us{1000000, 36864000}, Us{1000, 36864}, Us{0xFFFFFFFF, 158329674362ull}}) {
        EXPECT_EQ(host_call(BASE, 39, c.us, RES), 0);
        EXPECT_EQ(iop_rd32(RES) | uint64_t(iop_rd32(RES + 4)) << 32, c.clock) << c.us;
    }
    struct Clock {
        uint64_t clock;
        uint32_t s, us;
    };
    // The conversion back rounds down as well. One cycle past a second is still 1 s and 0 us, and
    // one cycle short of a second is 999999 us, not 1 s.
    for (const Clock& c : {Clock{36864001, 1, 0}, Clock{3 * 36864000ull + 18432000, 3, 500000},
                           Clock{36863999, 0, 999999}}) {
        iop_wr32(RES, uint32_t(c.clock));
        iop_wr32(RES + 4, uint32_t(c.clock >> 32));
        EXPECT_EQ(host_call(BASE, 40, RES, RES + 8, RES + 12), 0);
        EXPECT_EQ(iop_rd32(RES + 8), c.s) << c.clock;
        EXPECT_EQ(iop_rd32(RES + 12), c.us) << c.clock;
    }
    // The record is first filled with a pattern, so that the zeros expected below must have been
    // written by the call. With no thread running, the caller is reported as id 0, state 1 and
    // priority 8.
    for (uint32_t k = 0; k < 17; k++) iop_wr32(RES + 4 * k, 0xAAAAAAAA);
    EXPECT_EQ(host_call(BASE, 22, 0, RES), 0);
    for (uint32_t k = 0; k < 17; k++)
        EXPECT_EQ(iop_rd32(RES + 4 * k), k == 2 ? 1u : k == 7 || k == 8 ? 8u : 0u) << "status word " << k;
    EXPECT_EQ(host_call(BASE, 42), 8);
    EXPECT_EQ(host_call(BASE, 20), 0);
    EXPECT_EQ(host_call(BASE, 14, 0, 0), 0);
    EXPECT_EQ(host_call(BASE, 14, 0, 127), -403);
    EXPECT_EQ(host_call(BASE, 14, 9, 10), -407);
    EXPECT_EQ(host_call(BASE, 16), 0);
    EXPECT_EQ(host_call(BASE, 8), -100);
}

TEST(IopThreadBase, StatusRecordsTellWhatAThreadWaitsFor) {
    struct Case {
        Th_Status status;
        int32_t object;
        uint32_t code, type, id;
    };
    const Case cases[] = {
        {Th_Status::Dormant, 0, 16, 0, 0}, {Th_Status::Sleep, 0, 4, 1, 0}, {Th_Status::Delay, 0, 4, 2, 0},
        {Th_Status::Wait, 3, 4, 3, 3},     {Th_Status::Wait, 0, 4, 4, 0},  {Th_Status::Evf, 2, 4, 4, 2},
        {Th_Status::Mbx, 5, 4, 5, 5},      {Th_Status::Lock, 0, 4, 3, 0},  {Th_Status::Start, 0, 4, 4, 0},
    };
    // The thread is made directly and its state forced, so states that are awkward to reach by
    // guest calls can be tested too. One field holds the id of whatever is waited for. A semaphore
    // wait with object 0 is reported as type 4, and a thread waiting for the IOP lock as type 3
    // with id 0.
    for (const Case& c : cases) {
        fresh();
        Iop_Thread* t = th_new(0x10000, 0x50000, 0x800, 0, 40);
        t->status = c.status;
        t->sema = c.object;
        t->wakeups = 2;
        ASSERT_EQ(host_call(BASE, 22, 1, RES), 0);
        EXPECT_EQ(iop_rd32(RES + 8), c.code) << int(c.status);
        EXPECT_EQ(iop_rd32(RES + 36), c.type) << int(c.status);
        EXPECT_EQ(iop_rd32(RES + 40), c.id) << int(c.status);
        EXPECT_EQ(iop_rd32(RES + 44), 2u);
    }
}

// ---------------------------------------------------------------------------
// Alarms.

TEST(IopAlarms, AlarmsFireInDueOrderAndAreReAddedAtTheFloor) {
    fresh();
    constexpr uint64_t T0 = 1000;
    constexpr uint32_t IV = 0x8800;
    cpu::state.cycles = int64_t(T0);
    // The first handler asks to be run again after 1000 cycles, which is itself below the floor,
    // so its next interval is raised to 3686 as the first one was. The second returns 0 and ends.
    const uint32_t again = handler(1000), once = handler(0);
    iop_wr32(IV, 10);
    iop_wr32(IV + 4, 0);
    ps2::cpu::state.next_event = ~0ull;
    EXPECT_EQ(host_call(BASE, 35, IV, again, 1), 0);
    EXPECT_EQ(iop_rd32(IV), 3686u) << "the interval was raised to the floor";
    // EE clocks count eight to one IOP cycle: the alarm at 1000 + 3686 is EE time 4686 * 8 =
    // 37488.
    EXPECT_EQ(ps2::cpu::state.next_event, (T0 + 3686) * 8) << "the EE's next event was lowered to the alarm";
    EXPECT_EQ(host_call(BASE, 35, IV, once, 2), 0);
    // An alarm is known by its handler and argument together. Setting the same pair twice gives
    // -104, and cancelling a pair that is not set gives -105.
    EXPECT_EQ(host_call(BASE, 35, IV, again, 1), -104);
    EXPECT_EQ(timr_next_due(), (T0 + 3686) * 8);

    cpu::state.cycles = int64_t(T0 + 3685);
    timr_run();
    EXPECT_EQ(transcript, (Lines{})) << "not yet due";
    cpu::state.cycles = int64_t(T0 + 3686);
    timr_run();
    EXPECT_EQ(transcript, (Lines{"h1", "h2"})) << "equal due times run in the order they were set";
    EXPECT_EQ(timr_next_due(), (T0 + 2 * 3686) * 8) << "a return of 1000 re-adds the alarm 3686 cycles on";
    EXPECT_EQ(iop_timr.nalarm, 1);

    cpu::state.cycles = int64_t(T0 + 2 * 3686 + 5);
    timr_run();
    EXPECT_EQ(transcript, (Lines{"h1", "h2", "h1"}));
    EXPECT_EQ(host_call(BASE, 37, again, 1), 0);
    EXPECT_EQ(host_call(BASE, 37, again, 1), -105);
    EXPECT_EQ(host_call(BASE, 37, once, 2), -105) << "an alarm that returned 0 is gone";
    EXPECT_EQ(timr_next_due(), ~0ull);
}

TEST(IopAlarms, AllAlarmsSetRefusesTheNext) {
    fresh();
    constexpr uint32_t IV = 0x8800;
    iop_wr32(IV, 5000);
    // The alarms share one handler and differ only in their argument, which is enough to make them
    // 32 separate ones.
    for (uint32_t k = 0; k < 32; k++) ASSERT_EQ(host_call(BASE, 35, IV, 0x20000, k), 0);
    EXPECT_EQ(host_call(BASE, 35, IV, 0x20000, 99), -400);
    EXPECT_EQ(host_call(BASE, 36, IV, 0x20000, 98), -100) << "the handler-run form from host context";
}

// ---------------------------------------------------------------------------
// Hardware timers and interrupt lines.

constexpr uint32_t TIMER_BASES[6] = {0xBF801100, 0xBF801110, 0xBF801120, 0xBF801480, 0xBF801490, 0xBF8014A0};
// The row number plus one goes into the top four bits and the base address, shifted down by four,
// below it. Timer 5 gives 6 << 28 | 0x0BF8014A = 0x6BF8014A. The shift leaves the top four bits of
// the base zero, so the two parts do not overlap.
uint32_t timer_id(int i) { return uint32_t(i + 1) << 28 | TIMER_BASES[i] >> 4; }

constexpr uint32_t RET = 0x7000;  // the word that handler_ret returns
// A handler that notes its argument and returns the word at RET.
uint32_t handler_ret() {
    // The result is loaded from memory, so a test can change what an installed handler returns by
    // writing RET. RET is below 0x8000, so the load's signed offset stays positive. The nop in the
    // delay slot of the return also gives the load time to reach v0.
    const uint32_t w[] = {0x03E08021,               // move s0, ra
                          0x0C000000 | NOTE >> 2, 0,  // jal NOTE
                          0x3C020000,               // lui v0, 0
                          0x8C420000 | RET,         // lw v0, RET(v0)
                          0x02000008, 0};           // jr s0
    return iop_test::place_code(w);
}
// A handler that never returns: it runs out its budget.
uint32_t handler_spin() {
    // The branch offset of -1 counts from the delay slot and so leads back to the branch itself.
    const uint32_t w[] = {0x1000FFFF, 0};  // b .
    return iop_test::place_code(w);
}
constexpr uint64_t T0 = 1000;  // the IOP clock at which a timer scenario starts
// A fresh IOP at T0 whose handler_ret handlers return ret; the timer's id.
uint32_t timer_scenario(int timer, uint32_t ret = 0) {
    fresh();
    cpu::state.cycles = int64_t(T0);
    iop_wr32(RET, ret);
    return timer_id(timer);
}
// Sets the clock and runs whatever timer work is due by then. The handlers are guest code and take
// time, so the clock may stand later than t afterwards.
void at(uint64_t t) {
    cpu::state.cycles = int64_t(t);
    timr_run();
}

TEST(IopTimers, AllocationFollowsTheSearchOrderAndFreeChecksTheId) {
    fresh();
    struct Case {
        uint32_t sources, bits, prescale;
        int32_t v0;
    };
    // The first two requests take timers 5 and 4. Timer 3 is still free but does not offer a
    // prescale of 8, so the second 16-bit request finds nothing once timer 2 is taken. The 256
    // request fails because the timers that have it are in use, and the last because timers 1 and
    // 3, which count source 4, are both taken.
    const Case cases[] = {
        {1, 32, 1, int32_t(timer_id(5))}, {1, 32, 1, int32_t(timer_id(4))}, {1, 16, 8, int32_t(timer_id(2))},
        {1, 16, 8, -150},                 {1, 32, 1, int32_t(timer_id(3))}, {1, 32, 256, -150},
        {2, 16, 1, int32_t(timer_id(0))}, {8, 16, 1, int32_t(timer_id(1))}, {4, 16, 1, -150},
    };
    for (const Case& c : cases)
        EXPECT_EQ(host_call(TIMRMAN, 4, c.sources, c.bits, c.prescale), c.v0)
            << c.sources << " " << c.bits << " " << c.prescale;
    EXPECT_EQ(timer_id(5), 0x6BF8014Au);
    // Freeing checks both parts of the id. A row number outside 1 to 6 gives -151; a valid row
    // with the wrong base, or a timer that is not allocated, gives -150.
    EXPECT_EQ(host_call(TIMRMAN, 6, timer_id(5)), 0);
    EXPECT_EQ(host_call(TIMRMAN, 6, timer_id(5)), -150) << "already free";
    EXPECT_EQ(host_call(TIMRMAN, 6, timer_id(4) ^ 0x10), -150) << "the row's number with another base";
    EXPECT_EQ(host_call(TIMRMAN, 6, TIMER_BASES[4] >> 4), -151) << "no row number";
    EXPECT_EQ(host_call(TIMRMAN, 6, 7u << 28), -151);
    EXPECT_EQ(host_call(TIMRMAN, 4, 1, 32, 1), int32_t(timer_id(5)));

    // In a handler run allocation, freeing and setup are refused; starting is not.
    const uint32_t h = body({{TIMRMAN, 4, 1, 32, 1}, {TIMRMAN, 6, timer_id(5)}, {TIMRMAN, 22, timer_id(4), 1, 0, 1},
                             {TIMRMAN, 23, timer_id(4)}});
    EXPECT_EQ(th_intr(h, 0, 0), Intr_Stop::None);
    EXPECT_EQ(transcript, (Lines{"t0 timrman4=-100", "t0 timrman6=-100", "t0 timrman22=-100", "t0 timrman23=-155"}));
    for (uint32_t fno : {3u, 5u, 9u, 12u, 15u, 17u, 19u, 21u, 25u}) EXPECT_EQ(timrman_fn(fno), 0u) << fno;
}

TEST(IopTimers, SetupChecksSourceModeAndPrescale) {
    struct Case {
        int timer;
        uint32_t source, mode, prescale;
        int32_t v0;
        uint32_t setup, scale;
    };
    // A scale of 0 marks a combination that is accepted but not timed: source 2 and the gate modes
    // 1, 3, 5 and 7. A timed one holds the IOP cycles per count, 2342 for source 4. The top bit of
    // setup says the timer has been set up; a source other than 1 adds 0x100. A refused call must
    // leave both fields at 0.
    const Case cases[] = {
        {2, 1, 0, 8, 0, 0x80000200, 8},   {2, 1, 0, 16, -153, 0, 0},        {3, 1, 0, 16, -153, 0, 0},
        {4, 1, 0, 16, 0, 0x80004000, 16}, {5, 1, 0, 256, 0, 0x80006000, 256}, {4, 1, 0, 8, 0, 0x80002000, 8},
        {5, 1, 0, 4, -153, 0, 0},         {5, 1, 0, 0, -153, 0, 0},          {5, 1, 0, 3, -153, 0, 0},
        {4, 1, 2, 1, -405, 0, 0},         {4, 1, 9, 1, -405, 0, 0},          {4, 1, 1, 1, 0, 0x80000001, 0},
        {0, 2, 0, 1, 0, 0x80000100, 0},   {1, 4, 0, 1, 0, 0x80000100, 2342}, {3, 4, 0, 1, 0, 0x80000100, 2342},
        {5, 1, 3, 1, 0, 0x80000003, 0},   {1, 4, 5, 1, 0, 0x80000105, 0},   {5, 1, 7, 1, 0, 0x80000007, 0},
        {2, 4, 0, 1, -152, 0, 0},         {0, 8, 0, 1, -152, 0, 0},          {0, 3, 0, 1, -152, 0, 0},
    };
    for (const Case& c : cases) {
        fresh();
        // The notes must be reset for each case, as the count checked at its end is that of this
        // case alone.
        core::compat_reset();
        testing::internal::CaptureStderr();
        EXPECT_EQ(host_call(TIMRMAN, 22, timer_id(c.timer), c.source, c.mode, c.prescale), c.v0)
            << "timer " << c.timer << " source " << c.source << " mode " << c.mode << " prescale " << c.prescale;
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(iop_timr.t[c.timer].setup, c.setup) << c.timer << " " << c.prescale;
        EXPECT_EQ(iop_timr.t[c.timer].scale, c.scale) << c.timer << " " << c.prescale;
        const bool untimed = c.v0 == 0 && c.scale == 0;
        const std::string said = "iop: timer " + std::to_string(c.timer) + " counts source " +
                                 std::to_string(c.source) + " in mode " + std::to_string(c.mode) + ", not timed here\n";
        EXPECT_EQ(log.find(untimed ? said : "not timed") != std::string::npos, untimed) << log;
        EXPECT_EQ(core::compat_notes().size(), untimed ? 1u : 0u);
    }

    fresh();
    const uint32_t id = timer_id(4);
    // Walks one timer through its states: starting needs a setup, stopping needs a running timer,
    // and a running timer refuses a second start, a setup and a new handler. The last start
    // succeeds without another setup, so stopping keeps it.
    const struct {
        uint32_t fno;
        int32_t v0;
    } steps[] = {{23, -155}, {24, -156}, {22, 0}, {23, 0}, {23, -154}, {22, -154}, {20, -154}, {24, 0}, {24, -156}, {23, 0}};
    for (const auto& s : steps)
        EXPECT_EQ(host_call(TIMRMAN, s.fno, id, s.fno == 22 ? 1 : 0, 0, 1), s.v0) << "function " << s.fno;
}

TEST(IopTimers, AHandlerTimerFiresAtItsCompareAndItsResultSetsTheNext) {
    // The first interrupt comes compare counts after the start, at the rate
    // the setup chose; a compare of 0 is a full wrap.
    struct Case {
        int timer;
        uint32_t prescale, compare;
        uint64_t after;
    };
    // The delay is the compare value times the prescale: 100 at 8 is 800 cycles and 3 at 256 is
    // 768. On the 16-bit timers a compare of 0 means 65536, and 0x10005 keeps only its low half,
    // 5.
    for (const Case& c : {Case{5, 1, 100, 100}, Case{2, 8, 100, 800}, Case{4, 256, 3, 768}, Case{0, 1, 0, 65536},
                          Case{1, 1, 0x10005, 5}}) {
        const uint32_t id = timer_scenario(c.timer), h = handler_ret();
        ASSERT_EQ(host_call(TIMRMAN, 20, id, c.compare, h, 7), 0);
        ASSERT_EQ(host_call(TIMRMAN, 22, id, 1, 0, c.prescale), 0);
        // Set to the latest possible time first, so the check below can only pass if starting the
        // timer lowered it.
        ps2::cpu::state.next_event = ~0ull;
        ASSERT_EQ(host_call(TIMRMAN, 23, id), 0);
        EXPECT_EQ(iop_timr.t[c.timer].mode, iop_timr.t[c.timer].setup | 0x58) << "a handler adds its mode bits";
        EXPECT_EQ(timr_next_due(), (T0 + c.after) * 8) << c.timer;
        EXPECT_EQ(ps2::cpu::state.next_event, (T0 + c.after) * 8) << "the EE's next event was lowered";
        at(T0 + c.after - 1);
        EXPECT_EQ(transcript, (Lines{})) << c.timer;
        at(T0 + c.after);
        EXPECT_EQ(transcript, (Lines{"h7"})) << c.timer;
        EXPECT_EQ(iop_timr.t[c.timer].mode, 0u) << "a result of 0 stopped it";
        EXPECT_EQ(timr_next_due(), ~0ull);
    }

    // A result other than 0 is the next compare value, counted from the interrupt and not from the
    // start: the first comes at 100 and the second at 100 + 200 = 300.
    const uint32_t id = timer_scenario(5, 200), h = handler_ret();
    host_call(TIMRMAN, 20, id, 100, h, 5);
    host_call(TIMRMAN, 22, id, 1, 0, 1);
    host_call(TIMRMAN, 23, id);
    at(T0 + 100);
    EXPECT_EQ(timr_next_due(), (T0 + 300) * 8) << "a result of 200 is the next compare";
    // The handler's own instructions have moved the clock, so the count read here is the time
    // since the target and not exactly 0.
    EXPECT_EQ(host_call(TIMRMAN, 10, id), cpu::state.cycles - int64_t(T0 + 100)) << "the count restarted at the target";
    cpu::state.cycles = int64_t(T0 + 150);
    EXPECT_EQ(host_call(TIMRMAN, 10, id), 50);
    iop_wr32(RET, 0);
    at(T0 + 299);
    EXPECT_EQ(transcript, (Lines{"h5"}));
    at(T0 + 300);
    EXPECT_EQ(transcript, (Lines{"h5", "h5"}));
    EXPECT_EQ(iop_timr.t[5].mode, 0u);
    const int32_t count = host_call(TIMRMAN, 10, id);
    cpu::state.cycles = int64_t(T0 + 5000);
    EXPECT_EQ(host_call(TIMRMAN, 10, id), count) << "a stopped timer keeps its count";
    EXPECT_EQ(host_call(TIMRMAN, 24, id), -156);
}

TEST(IopTimers, TimersThatFellFarBehindRunSixteenInterruptsThenSkipTheRest) {
    const uint32_t id = timer_scenario(5, 100);
    host_call(TIMRMAN, 20, id, 100, handler_ret(), 1);
    host_call(TIMRMAN, 22, id, 1, 0, 1);
    host_call(TIMRMAN, 23, id);
    // By now 40 periods of 100 cycles have passed, but one call runs only sixteen interrupts. The
    // limit keeps a timer with a short period from holding the machine while it catches up.
    at(T0 + 4003);
    EXPECT_EQ(transcript.size(), 16u);
    // The sixteenth ran the interrupt due at T0 + 1600; the rest are skipped
    // to the next whole period after the present.
    const uint64_t now = uint64_t(cpu::state.cycles), due = iop_timr.t[5].due;
    // Checked as a range because the sixteen handler runs move the clock on by themselves. The new
    // due time must still be a whole number of periods from the start, so skipping does not shift
    // the timer's phase.
    EXPECT_GT(due, now);
    EXPECT_LE(due, now + 100);
    EXPECT_EQ((due - T0) % 100, 0u);
    transcript.clear();
    at(due - 1);
    EXPECT_EQ(transcript.size(), 0u);
    at(due);
    EXPECT_EQ(transcript.size(), 1u);
}

TEST(IopTimers, CompareAndCountWhileCountingAndIdsThatNameNoTimer) {
    const uint32_t id = timer_scenario(0);
    core::compat_reset();
    ASSERT_EQ(host_call(TIMRMAN, 7, id, 0x0008), 0);
    // The mode value given is 0x0008; the top bit is added to mark the timer as counting.
    EXPECT_EQ(iop_timr.t[0].mode, 0x80000008u);
    cpu::state.cycles = int64_t(T0 + 70000);
    EXPECT_EQ(host_call(TIMRMAN, 10, id), 70000 - 65536) << "a compare of 0 counts the full 16 bits";
    cpu::state.cycles = int64_t(T0 + 500);
    // The count is already at 500 when the compare becomes 300, so the target can only be met
    // after the 16-bit count has wrapped.
    EXPECT_EQ(host_call(TIMRMAN, 11, id, 0x10000 + 300), 0);
    EXPECT_EQ(iop_timr.t[0].compare, 300u) << "16-bit timers keep the low half";
    EXPECT_EQ(iop_timr.t[0].due, T0 + 300 + 65536) << "a target already passed comes one wrap later";
    EXPECT_EQ(host_call(TIMRMAN, 10, id), 200);
    EXPECT_EQ(host_call(TIMRMAN, 8, id), 0x0008);
    // Function 16 gives the timer's interrupt line, 16 for timer 5 and 6 for timer 2; the tests
    // that register line handlers use these numbers.
    EXPECT_EQ(host_call(TIMRMAN, 16, timer_id(5)), 16);
    EXPECT_EQ(host_call(TIMRMAN, 16, timer_id(2)), 6);
    EXPECT_EQ(host_call(TIMRMAN, 16, 0x12345678), -1);
    // With an unknown id these three calls return 0, like a quiet success, so each also leaves a
    // compatibility note with its function number. Function 16 answers -1 instead and leaves none.
    EXPECT_EQ(host_call(TIMRMAN, 10, 7u << 28), 0);
    EXPECT_EQ(host_call(TIMRMAN, 7, 0x12345678, 0x58), 0);
    EXPECT_EQ(host_call(TIMRMAN, 11, 0x12345678, 5), 0);
    const uint32_t name = core::compat_name("timrman");
    std::vector<uint32_t> fnos;
    for (const core::Compat_Note& n : core::compat_notes())
        if (n.key.kind == 7 && n.key.a == name) fnos.push_back(n.key.b);
    EXPECT_EQ(fnos, (std::vector<uint32_t>{10, 7, 11}));
    EXPECT_EQ(iop_timr.t[3].mode, 0u) << "nothing was set through an unknown id";
}

TEST(IopTimers, TimersWithoutAHandlerRunTheirInterruptLine) {
    const uint32_t id = timer_scenario(2, 1);
    ASSERT_EQ(intr_register(6, handler_ret(), 9), 0);
    ASSERT_EQ(host_call(TIMRMAN, 11, id, 50), 0);
    ASSERT_EQ(host_call(TIMRMAN, 7, id, 0x58), 0);
    EXPECT_EQ(iop_timr.armed, 0) << "the line is not enabled";
    intr_enable(6, true);
    EXPECT_EQ(timr_next_due(), (T0 + 50) * 8);
    at(T0 + 49);
    EXPECT_EQ(host_call(TIMRMAN, 8, id), 0x58);
    at(T0 + 50);
    // 0x800 is set in the mode when the interrupt has happened, and reading the mode clears it, so
    // the second read gives 0x58 again.
    EXPECT_EQ(host_call(TIMRMAN, 8, id), 0x858) << "the line ran";
    EXPECT_EQ(host_call(TIMRMAN, 8, id), 0x58) << "the read cleared it";
    at(T0 + 99);
    at(T0 + 100);
    // Until now the handler returned 1, which keeps the line enabled. From here it returns 0, so
    // the interrupt at T0 + 150 is the last.
    iop_wr32(RET, 0);
    at(T0 + 149);
    at(T0 + 150);
    EXPECT_EQ(transcript, (Lines{"h9", "h9", "h9"}));
    EXPECT_EQ(iop_timr.line_on, 0) << "a result of 0 disables the line";
    EXPECT_EQ(timr_next_due(), ~0ull);

    // Without the repeat bit the interrupt happens once.
    iop_wr32(RET, 1);
    intr_enable(6, true);
    // 0x18 is 0x58 without 0x40, the repeat bit. The line has to be enabled again first, as the
    // handler's 0 switched it off.
    ASSERT_EQ(host_call(TIMRMAN, 7, id, 0x18), 0);
    const uint64_t t1 = uint64_t(cpu::state.cycles);
    at(t1 + 50);
    at(t1 + 100);
    EXPECT_EQ(transcript.size(), 4u);
    EXPECT_EQ(iop_timr.armed, 0);
    EXPECT_TRUE(iop_timr.t[2].spent);
}

TEST(IopTimers, HandlerRunsThatBlockOrMakeAnUnservedCallEndTheirTimerLineOrAlarm) {
    enum Kind { TIMER, LINE, ALARM };
    struct Case {
        Kind kind;
        bool spin;
        const char* log;
    };
    const Case cases[] = {
        {TIMER, true, "iop: timer handler at %x blocked"},     {TIMER, false, "iop: timer handler at %x stopped"},
        {LINE, true, "iop: interrupt handler at %x blocked"},  {LINE, false, "iop: interrupt handler at %x stopped"},
        {ALARM, true, "iop: alarm handler at %x blocked"},     {ALARM, false, "iop: alarm handler at %x stopped"},
    };
    for (const Case& c : cases) {
        const uint32_t id = timer_scenario(5);
        core::compat_reset();
        // The spinning handler uses up its run's budget and is logged as blocked; the other makes
        // a call that is not served and is logged as stopped. Only the first also leaves a
        // compatibility note, of kind 22, under the handler's address.
        const uint32_t h = c.spin ? handler_spin() : body({{EVENT, 12}});
        if (c.kind == TIMER) {
            host_call(TIMRMAN, 20, id, 4000, h, 0);
            host_call(TIMRMAN, 22, id, 1, 0, 1);
            host_call(TIMRMAN, 23, id);
        } else if (c.kind == LINE) {
            // 16 is timer 5's interrupt line, so the same timer drives this case and the one
            // above, once through the line and once through its own handler.
            intr_register(16, h, 0);
            intr_enable(16, true);
            host_call(TIMRMAN, 11, id, 4000);
            host_call(TIMRMAN, 7, id, 0x58);
        } else {
            iop_wr32(0x8800, 4000);
            host_call(BASE, 35, 0x8800, h, 0);
        }
        testing::internal::CaptureStderr();
        at(T0 + 4000);
        // Only the kernel's own lines: the once-per-process notes of the
        // R3000 side (first interpretation, learning off) come and go with
        // test order.
        std::string log;
        {
            std::istringstream in(testing::internal::GetCapturedStderr());
            for (std::string line; std::getline(in, line);)
                if (line.rfind("iop: ", 0) == 0) log += line + "\n";
        }
        char want[96];
        std::snprintf(want, sizeof want, c.log, h);
        EXPECT_EQ(log, std::string(want) + "\n");
        size_t blocked = 0;
        for (const core::Compat_Note& n : core::compat_notes()) blocked += n.key.kind == 22 && n.key.a == h;
        EXPECT_EQ(blocked, c.spin ? 1u : 0u) << want;
        // Whatever started the handler must be switched off with it, or the same broken handler
        // would be run again at the next due time.
        EXPECT_EQ(timr_next_due(), ~0ull) << want;
        if (c.kind == TIMER) {
            EXPECT_EQ(iop_timr.t[5].mode, 0u);
        }
        if (c.kind == LINE) {
            EXPECT_EQ(iop_timr.line_on, 0);
        }
        EXPECT_EQ(iop_sched.intr_co, nullptr) << "the abandoned run's coroutine went";
    }
}

TEST(IopInterruptLines, RegistrationChecksTheLineAndTheContext) {
    fresh();
    struct Case {
        uint32_t line;
        int32_t v0;
    };
    // The valid lines are 0 to 45 and also 62 and 63; both edges of the gap are tried. A valid
    // line refuses a second registration and a second release, while a bad number gets the same
    // -101 each time.
    for (const Case& c : {Case{0, 0}, Case{45, 0}, Case{46, -101}, Case{61, -101}, Case{62, 0}, Case{63, 0},
                          Case{64, -101}, Case{0xFFFFFFFF, -101}}) {
        EXPECT_EQ(intr_register(c.line, 0x20000 + c.line, 1), c.v0) << c.line;
        if (c.v0 == 0) {
            EXPECT_EQ(intr_register(c.line, 0x30000, 1), -104) << c.line;
        }
        EXPECT_EQ(intr_release(c.line), c.v0) << c.line;
        EXPECT_EQ(intr_release(c.line), c.v0 == 0 ? -105 : c.v0) << c.line;
    }
    intr_enable(63, true);
    intr_enable(64, true);
    intr_enable(0xFFFFFFFF, true);
    // Only bit 63 may be set: enabling 64 or 0xFFFFFFFF has to be ignored and must not wrap round
    // to another line.
    EXPECT_EQ(iop_timr.line_on, int64_t(1ull << 63));
    iop_sched.intr = true;  // as a handler run sees it
    EXPECT_EQ(intr_register(3, 0x20000, 0), -100);
    EXPECT_EQ(intr_release(3), -100);
    iop_sched.intr = false;
}

TEST(IopTimers, UndoDropsWhatAFailedLoadLeftInItsMemory) {
    fresh();
    const uint32_t kept = sys_alloc(0, 0x1000, 0), dropped = sys_alloc(0, 0x1000, 0);
    const uint32_t id5 = uint32_t(host_call(TIMRMAN, 4, 1, 32, 1));
    host_call(TIMRMAN, 20, id5, 100, kept, 0);
    // The undo works from this copy, taken before the load: what the load changed in the timers
    // goes back to it, so timer 5 gets its earlier handler again.
    const Iop_Timr saved = iop_timr;
    // The load: takes timer 4, points timer 5 into its memory, registers a
    // line into it and one outside it, and sets an alarm of each kind.
    host_call(TIMRMAN, 4, 1, 32, 1);
    host_call(TIMRMAN, 20, id5, 100, dropped + 8, 0);
    host_call(TIMRMAN, 20, timer_id(3), 50, kept + 4, dropped);  // the argument lies in the dropped block
    // Registered with the top address bit set, so the undo has to compare addresses without their
    // segment bits to see that the handler lies in the dropped block.
    intr_register(9, dropped | 0x80000000, 0);
    intr_register(10, kept, 0);
    iop_wr32(0x8800, 5000);
    host_call(BASE, 35, 0x8800, dropped, 1);
    host_call(BASE, 35, 0x8800, kept, 2);
    host_call(BASE, 35, 0x8800, kept, dropped + 0x10);
    const Sys_Block gone{int32_t(dropped), 0x1000, 0};
    timr_undo(saved, std::span<const Sys_Block>(&gone, 1));
    EXPECT_EQ(iop_timr.t[4].use, 0) << "the load's allocation is undone";
    EXPECT_EQ(iop_timr.t[5].handler, kept);
    EXPECT_EQ(iop_timr.t[3].handler, 0u);
    EXPECT_EQ(iop_timr.lines[9].handler, 0u);
    EXPECT_EQ(iop_timr.lines[10].handler, kept);
    // Of the three alarms one has its handler in the dropped block and one its argument, and both
    // go. The one with argument 2 touches only kept memory and stays, although the load set it.
    ASSERT_EQ(iop_timr.nalarm, 1);
    EXPECT_EQ(iop_timr.alarms[0].arg, 2u);
}

// ---------------------------------------------------------------------------
// Vertical-blank handlers and waits, against the EE kernel's start-up edge
// times (the kernel is not running, so they stay put).

constexpr uint64_t P = VBLANK_PERIOD;
int64_t ee_vbl_start, ee_vbl_end;
void fresh_vblank() {
    fresh();
    ee_vbl_start = 4507489;
    ee_vbl_end = 4920115;
    // The IOP side is given pointers to the EE's edge times, so the two variables must outlive the
    // scenario. The call comes after fresh(), which resets the IOP.
    iop_vblank_times(&ee_vbl_start, &ee_vbl_end);
}
// Rounds up so that the edge has passed: (4507489 + 7) / 8 = 563437, which is EE time 4507496. A
// plain division would stop one EE cycle before the edge.
void at_ee(uint64_t t) { cpu::state.cycles = int64_t((t + 7) / 8); }  // the first IOP cycle at or after t

TEST(IopVblank, HandlersRunByPriorityOncePerDueEdgeHoweverLateTheIopLooks) {
    fresh_vblank();
    const uint32_t h1 = handler(1), h2 = handler(1), h3 = handler(0), h4 = handler(1);
    EXPECT_EQ(host_call(VBLANK, 8, 0, 5, h1, 1), 0);
    EXPECT_EQ(host_call(VBLANK, 8, 0, 3, h2, 2), 0);
    EXPECT_EQ(host_call(VBLANK, 8, 0, 5, h3, 3), 0);
    // The same handler on the same edge is refused even with another priority and argument, so a
    // handler address stands for one entry on each edge.
    EXPECT_EQ(host_call(VBLANK, 8, 0, 9, h1, 7), -104);
    EXPECT_EQ(vblank_next_due(), 4507496u) << "the start edge, rounded up to a whole IOP cycle";
    at_ee(4507488);
    vblank_run();
    EXPECT_EQ(transcript, (Lines{}));
    at_ee(4507496);
    vblank_run();
    EXPECT_EQ(transcript, (Lines{"h2", "h1", "h3"})) << "3 before the two 5s, which keep their order";
    EXPECT_EQ(iop_vbl.n, 2) << "the handler that returned 0 is gone";

    transcript.clear();
    // After the first run the next start was due one period on, so ten starts have passed by now,
    // the last one 100 EE cycles ago.
    const uint64_t late = 4507489 + 10 * P + 100;
    at_ee(late);
    EXPECT_EQ(host_call(VBLANK, 8, 1, 1, h4, 4), 0);
    EXPECT_EQ(iop_vbl.next[1], 4920115 + 10 * P) << "the first end after the IOP clock";
    vblank_run();
    EXPECT_EQ(transcript, (Lines{"h2", "h1"})) << "ten missed starts run the list once";
    EXPECT_EQ(iop_vbl.next[0], 4507489 + 11 * P);
    at_ee(4920115 + 10 * P);
    vblank_run();
    EXPECT_EQ(transcript, (Lines{"h2", "h1", "h4"}));
    EXPECT_EQ(iop_vbl.next[1], 4920115 + 11 * P);
    EXPECT_EQ(vblank_next_due(), ((4507489 + 11 * P) + 7) & ~7ull);

    EXPECT_EQ(host_call(VBLANK, 9, 0, h4), -105) << "h4 is an end handler";
    EXPECT_EQ(host_call(VBLANK, 9, 1, h4), 0);
    const uint32_t from_handler = body({{VBLANK, 8, 0, 1, h4, 0}, {VBLANK, 4}});
    transcript.clear();
    EXPECT_EQ(th_intr(from_handler, 0, 0), Intr_Stop::None);
    EXPECT_EQ(transcript, (Lines{"t0 vblank8=-100", "t0 vblank4=-100"}));
    // h2 and h1 are still registered; twelve more handlers fit and the thirteenth is refused, with
    // a log line that gives its address.
    for (uint32_t k = 0; k < 12; k++) ASSERT_EQ(host_call(VBLANK, 8, 1, 1, 0x20000 + 4 * k, 0), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(host_call(VBLANK, 8, 1, 1, 0x30000, 0), -400);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "iop: vblank handler at 30000: no room\n");
}

TEST(IopVblank, WaitsEndAtTheEdgeTheyAskFor) {
    fresh_vblank();
    thread(10, {{VBLANK, 4}, {VBLANK, 6}, {VBLANK, 4}, {VBLANK, 7}, {VBLANK, 5}});
    th_schedule(uint64_t(cpu::state.cycles) + 2'000'000, true);
    EXPECT_EQ(transcript, (Lines{"t1 vblank4=0", "t1 vblank6=0", "t1 vblank4=0", "t1 vblank7=0", "t1 vblank5=0"}));
    // 4 waits for the first start; 6 inside the blank returns at once; 4
    // waits for the next start; 7 after that start waits for the end; 5 waits
    // for the next end after that.
    EXPECT_EQ(th_find(1)->wake_at, (4920115 + 2 * P + 7) / 8);
}

// ---------------------------------------------------------------------------
// Rollback after a failed load, the IOP lock and ending threads by stack.

TEST(IopThreadRollback, UndoRemovesWhatTheLoadCreatedAndWakesItsWaiters) {
    fresh();
    create(SEMAP, {0, 0, 0, 5});
    // t1 waits on semaphore 2, which does not exist yet. It only gets there in run(), after the
    // load below has made that semaphore; had the threads run earlier, the call would have
    // returned an unknown-id code instead of waiting.
    const int32_t t1 = thread(10, {{SEMAP, 8, 2}, {SEMAP, 8, 1}});
    const int32_t t2 = thread(40, {{SEMAP, 8, 1}});
    // Marks the state before the load. What is created from here on, objects and threads 3 and 4,
    // is what th_undo must take away.
    const Th_Mark mark = th_mark();
    create(SEMAP, {0, 0, 0, 5});
    create(EVENT, {0, 0, 0});
    create(MSGBX, {0, 0});
    create(FPOOL, {0, 0, 16, 2});
    thread(20, {{BASE, 24}});
    thread(30, {{SEMAP, 8, 1}});
    run();
    ASSERT_EQ(transcript, (Lines{}));
    // Set by hand as if thread 4, one of the threads the load made, had taken the lock and not
    // given it back.
    iop_sched.lock_holder = 4;
    iop_sched.lock = 0;
    th_undo(mark);
    ASSERT_EQ(iop_sched.threads.size(), 2u);
    EXPECT_EQ(iop_sched.threads[0].id, t1);
    EXPECT_EQ(iop_sched.threads[1].id, t2);
    EXPECT_EQ(iop_sched.semas.size(), 1u);
    EXPECT_TRUE(iop_sched.evfs.empty() && iop_sched.mbxs.empty() && iop_sched.fpls.empty());
    EXPECT_EQ(iop_sched.lock, 1) << "a lock held by a removed thread is given back";
    EXPECT_FALSE(iop_sched.resched);
    EXPECT_TRUE(th_find(t1)->status == Th_Status::Ready);
    run();
    // Losing semaphore 2 wakes t1 with the deleted code. Its next call waits on semaphore 1, which
    // existed before the mark and is still there, so no second line follows. t2 was on that
    // semaphore throughout and is not disturbed.
    EXPECT_EQ(transcript, (Lines{"t1 semap8=-425"}));
    EXPECT_EQ(create(SEMAP, {0, 0, 0, 5}), 3) << "ids go on from where the failed load left them";
}

TEST(IopThreadRollback, TheLockCountsToSixtyFourAndHandsItselfToTheFirstWaiter) {
    fresh();
    // The lock starts with a count of 1. The first wait takes it to 0, and the second would have
    // to block, which host context cannot do.
    EXPECT_EQ(th_lock_wait(), 0);
    EXPECT_EQ(iop_sched.lock, 0);
    EXPECT_EQ(th_lock_wait(), -417) << "no thread to block";
    Iop_Thread* a = th_new(0x10000, 0x50000, 0x800, 0, 10);
    a->status = Th_Status::Lock;
    a->seq = 7;
    Iop_Thread* b = th_new(0x10000, 0x50000, 0x800, 0, 5);
    b->status = Th_Status::Lock;
    b->seq = 3;
    EXPECT_EQ(th_lock_signal(), 0);
    EXPECT_EQ(iop_sched.lock_holder, 2) << "the earliest waiter, whatever its priority";
    EXPECT_TRUE(th_find(2)->status == Th_Status::Ready);
    // A signal with a waiter passes the lock on and leaves the count at 0. Both waiters are now
    // served, so the 64 signals that follow have nobody to hand it to and raise the count to its
    // limit, where one more is refused with -420.
    EXPECT_EQ(th_lock_signal(), 0);
    EXPECT_EQ(iop_sched.lock_holder, 1);
    EXPECT_EQ(iop_sched.lock, 0);
    for (int k = 1; k <= 64; k++) ASSERT_EQ(th_lock_signal(), 0);
    EXPECT_EQ(iop_sched.lock, 64);
    EXPECT_EQ(th_lock_signal(), -420);
    EXPECT_EQ(iop_sched.lock, 64);
}

TEST(IopThreadRollback, KillInEndsTheThreadsWhoseStackLiesInTheBlocks) {
    fresh();
    const uint32_t s1 = sys_alloc(0, 0x800, 0), s2 = sys_alloc(0, 0x800, 0), s3 = sys_alloc(0, 0x800, 0);
    th_new(0x10000, s1 | 0x80000000, 0x800, 0, 10)->status = Th_Status::Sleep;
    th_new(0x10000, s2, 0x800, 0, 10)->status = Th_Status::Ready;
    th_new(0x10000, s3, 0x800, 0, 10)->status = Th_Status::Sleep;
    // The range covers the first two stacks. The thread on the second survives because its id is
    // passed as the one to keep, and the third lies outside. The first thread's stack carries the
    // top address bit, which must not hide it from the comparison.
    const Sys_Block range{int32_t(s1), 0x1000, 0};
    th_kill_in(std::span<const Sys_Block>(&range, 1), 2);
    ASSERT_EQ(iop_sched.threads.size(), 2u);
    EXPECT_EQ(iop_sched.threads[0].id, 2) << "the kept thread stays";
    EXPECT_EQ(iop_sched.threads[1].id, 3) << "outside the range";
    EXPECT_FALSE(block_find(sys_blocks, s1)) << "the ended thread's stack was freed";
}

TEST(IopThreadRollback, AnUnservedCallStopsAThreadOrEndsAHandlerRun) {
    fresh();
    thread(10, {{BASE, 20}, {SEMAP, 10}, {BASE, 20}});
    thread(20, {{BASE, 20}});
    testing::internal::CaptureStderr();
    run();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(transcript, (Lines{"t1 base20=1", "t1 semap10 unserved", "t2 base20=2"}));
    EXPECT_NE(log.find("iop: thread 1 stopped\n"), std::string::npos) << log;
    EXPECT_TRUE(th_find(1)->status == Th_Status::Dormant);
    transcript.clear();
    // The handler run ends at the unserved call with its own stop reason, so the call after it
    // leaves no line, as with the stopped thread above.
    EXPECT_EQ(th_intr(body({{EVENT, 12}, {BASE, 20}}), 0, 0), Intr_Stop::Call);
    EXPECT_EQ(transcript, (Lines{"t0 event12 unserved"}));
    EXPECT_EQ(iop_sched.intr_co, nullptr);
}

// ---------------------------------------------------------------------------
// A save and a load in the middle of a scenario: every thread blocked in the
// kernel (semaphore, event flag, message box, sleep, delay), a pool with a
// block taken, and an alarm and a timer pending. The load resumes the
// threads' coroutines where the save found them.

// Runs the IOP from one due time to the next, as the EE event step would,
// until nothing is due.
void run_to_idle() {
    // The number of steps is limited so that a source which keeps setting itself again makes the
    // test fail its comparison and not hang.
    for (int n = 0; n < 1000 && iop_next_event() != ~0ull; n++) iop_advance(iop_next_event());
}

// Sets the scenario up and runs it until every thread waits.
void blocked_scenario() {
    fresh();
    stamp_transcript = true;
    create(SEMAP, {0, 0, 0, 1});
    create(EVENT, {0, 0, 0});
    create(MSGBX, {0, 0});
    create(FPOOL, {0, 0, 16, 2});
    const uint32_t base = fpl_find(1)->base;
    constexpr uint32_t AND_CLEAR = 0x10;
    thread(10, {{SEMAP, 8, 1}, {BASE, 20}});
    thread(11, {{EVENT, 10, 1, 3, AND_CLEAR, RES}, {EVENT, 11, 1, 3, 1, RES}});
    thread(12, {{MSGBX, 8, RES + 4, 1}, {BASE, 20}});
    // This thread is t4. It holds the first block while it sleeps, and after the free both blocks
    // are there, so its last two takes succeed.
    thread(13, {{FPOOL, 7, 1}, {BASE, 24}, {FPOOL, 9, 1, base}, {FPOOL, 7, 1}, {FPOOL, 7, 1}});
    thread(14, {{BASE, 33, 3500}, {BASE, 20}});
    thread(20, {{BASE, 33, 1000}, {SEMAP, 6, 1}, {BASE, 33, 1000}, {EVENT, 6, 1, 1}, {EVENT, 6, 1, 2},
                {BASE, 33, 1000}, {MSGBX, 6, 1, 0x9000}, {BASE, 25, 4}, {BASE, 33, 1000}});
    // The alarm is due at exactly 2 ms and the timer 5 cycles after 3 ms. The sixth thread's
    // delays each start a few instructions after the last one ended, so its second and third end a
    // little later still, and h7 and h8 come before them.
    iop_wr32(0x8800, 2 * 36864);
    host_call(BASE, 35, 0x8800, handler(0), 7);
    host_call(TIMRMAN, 20, timer_id(5), 3 * 36864 + 5, handler(0), 8);
    host_call(TIMRMAN, 22, timer_id(5), 1, 0, 1);
    host_call(TIMRMAN, 23, timer_id(5));
    // One slice lets the six threads reach their first wait; the rest happens only when
    // run_to_idle moves from one due time to the next.
    th_schedule(uint64_t(cpu::state.cycles) + IOP_SLICE, false);
}

struct Iop_Picture {
    Lines transcript;
    std::vector<uint8_t> ram;
    int64_t cycles;
    std::vector<int32_t> regs;
};
Iop_Picture picture() {
    // Copies the values out, guest memory included, because the next scenario or a load overwrites
    // them.
    return {transcript, std::vector<uint8_t>(cpu::ram, cpu::ram + cpu::RAM_SIZE), cpu::state.cycles,
            std::vector<int32_t>(cpu::state.r, cpu::state.r + 32)};
}

TEST(IopThreadSaveStates, ALoadAmongBlockedThreadsResumesToTheSameTranscript) {
    blocked_scenario();
    run_to_idle();
    const Iop_Picture whole = picture();
    // t6 drives the others: at 1 ms it signals t1's semaphore; at 2 ms, after
    // the alarm, it sets the two bits t2's AND wait needs; after the timer at
    // 3 ms it sends t3 a message and wakes t4, which frees its block and
    // takes both; t5's delay ends at 3.5 ms and t6's last at 4 ms.
    const std::string b0 = std::to_string(fpl_find(1)->base), b1 = std::to_string(fpl_find(1)->base + 16);
    const Lines lines = {"t4 fpool7=" + b0, "t6 base33=0",  "t6 semap6=0",    "t1 semap8=0",     "t1 base20=1",
                         "h7",              "t6 base33=0",  "t6 event6=0",    "t6 event6=0",     "t2 event10=0",
                         "t2 event11=-421", "h8",           "t6 base33=0",    "t6 msgbx6=0",     "t3 msgbx8=0",
                         "t3 base20=3",     "t6 base25=0",  "t4 base24=0",    "t4 fpool9=0",     "t4 fpool7=" + b0,
                         "t4 fpool7=" + b1, "t5 base33=0",  "t5 base20=5",    "t6 base33=0"};
    // The hand-written list has no clock stamps, so they are cut off for this comparison only. The
    // comparisons after the save and the load keep them and so check the timing too.
    Lines unstamped;
    for (const std::string& l : whole.transcript) unstamped.push_back(l.substr(0, l.find('@')));
    EXPECT_EQ(unstamped, lines);
    EXPECT_EQ(iop_timr.nalarm, 0);
    EXPECT_EQ(iop_timr.t[5].mode, 0u);

    blocked_scenario();
    // The transcript belongs to the host and is not part of the saved state, so after the load it
    // has to be cut back by hand to its length at the save.
    const size_t before = transcript.size();
    for (const Iop_Thread& t : iop_sched.threads)
        ASSERT_TRUE(t.status != Th_Status::Ready && t.status != Th_Status::Run) << "thread " << t.id;
    core::Snap_Slot slot{0, {}};
    core::snap_save(slot);
    run_to_idle();
    EXPECT_EQ(picture().transcript, whole.transcript) << "saving disturbed the run";
    // The run has gone to its end by now and the threads have left the waits they were saved in,
    // so the load has to bring back the coroutines as well as the memory and the kernel's tables.
    core::snap_load(slot);
    EXPECT_EQ(iop_sched.threads.size(), 6u);
    transcript.resize(before);
    run_to_idle();
    const Iop_Picture loaded = picture();
    EXPECT_EQ(loaded.transcript, whole.transcript);
    EXPECT_TRUE(loaded.ram == whole.ram);
    EXPECT_EQ(loaded.cycles, whole.cycles);
    EXPECT_EQ(loaded.regs, whole.regs);
}

// ---------------------------------------------------------------------------
// The IOP driven by the EE kernel's event loop: the EE's only thread waits
// on a semaphore that nothing signals, so the EE idles from event to event
// and the IOP runs only when the EE event step finds it due.

namespace ee = ps2::cpu;
namespace kn = ps2::kernel;

struct Delay_Seen {
    uint64_t called;   // IOP clock at the call
    uint64_t resumed;  // IOP clock at the return
    uint64_t ee;       // EE clock at the return
};
std::vector<Delay_Seen> delays;
void note_delay() { delays.push_back({delay_called_at, uint64_t(cpu::state.cycles), ee::state.cycles}); }
int frames_left;

int64_t ee_sys(int n, uint32_t a0 = 0) {
    // The call number goes into register 3 and the first argument into register 4, both
    // sign-extended to the EE's 64 bits; the result is read from register 2.
    ee::gpr(3)->d[0] = ee::sx32(uint32_t(n));
    ee::gpr(4)->d[0] = ee::sx32(a0);
    kn::syscall(0x1000);
    return ee::gpr(2)->sd[0];
}

void ee_wait_forever(void*) {
    constexpr uint32_t PARAM = 0x00200000;  // a semaphore of count 0, maximum 1
    const uint32_t words[6] = {0, 1, 0, 0, 0, 0};
    for (uint32_t k = 0; k < 6; k++) ps2::mem::wr32(PARAM + 4 * k, words[k]);
    // The inner call, 64, makes the semaphore and 68 waits on the id it returns. Nothing signals
    // it, so the thread gives way here for good. Should it be woken after all, the lines below
    // record a failure and go back to the test.
    ee_sys(68, uint32_t(ee_sys(64, PARAM)));
    ADD_FAILURE() << "the EE thread was woken";
    core::co_switch(&core::co_main);
}

void count_frame() {
    // Called at each EE vertical blank. On the last one it switches to the main coroutine from
    // inside the event loop, which is how run_ee gets to return.
    if (--frames_left == 0) core::co_switch(&core::co_main);
}

// The EE kernel freshly started (its vertical blanks timing the IOP's) and
// the IOP freshly reset; the EE thread starts waiting when run_ee runs.
void fresh_ee() {
    static bool mapped = false;
    fresh();
    // The EE memory is set up once for the process, while everything after this block is cleared
    // for each scenario. The hook is set last, after the kernel has been cleared and started.
    if (!mapped) {
        mapped = true;
        ps2::mem::ram_init();
    }
    std::memset(&ee::state, 0, sizeof ee::state);
    ps2::mem::intc_mask = ps2::mem::intc_pending = ps2::mem::dmac_stat = 0;
    kn::kernel_clear();
    kn::kernel_init();
    kn::vblank_hook = count_frame;
    delays.clear();
}

void run_ee(int frames) {
    frames_left = frames;
    // The EE thread gets a new coroutine for each run. The switch below comes back only when
    // count_frame has seen the given number of frames.
    kn::k.current->co = core::co_create(ee_wait_forever, nullptr, core::emu_allocator());
    core::co_switch(kn::k.current->co);
}

// A thread that delays for a millisecond, over and over.
uint32_t delay_loop() {
    // Does not save ra, as it never returns. The branch is the fifth word and its offset of -5
    // counts from the sixth, which leads to the first, so a0 is loaded again for each call.
    const uint32_t w[] = {0x3C040000, 0x348403E8,                           // a0 = 1000
                          0x0C000000 | (STUBS + BASE * 0x100 + 33 * 4) >> 2, 0,  // jal delay
                          0x1000FFFB, 0};                                    // b to the start
    return iop_test::place_code(w);
}

TEST(IopWithTheEe, TheClocksKeepTheirRatioAndIopDueTimesBringTheEeEventStepForward) {
    fresh_ee();
    thread(10, {});  // ends at once
    const int32_t looper = iop_test::start_thread(delay_loop(), 20);
    ASSERT_EQ(host_call(VBLANK, 8, 0, 1, handler(1), 3), 0);
    iop_wr32(0x8800, 5 * 36864);
    // The handler returns the interval it was set with, 5 * 36864 = 184320 cycles, so the alarm
    // keeps coming at the same spacing.
    ASSERT_EQ(host_call(BASE, 35, 0x8800, handler(5 * 36864), 4), 0);
    // Brings the EE's next event forward to the IOP's first due time; what was set up from the
    // host has to be known to the EE before it starts to idle.
    iop_schedule_event();
    constexpr int FRAMES = 10000;
    run_ee(FRAMES);

    const uint64_t ee_now = ee::state.cycles, iop_now = uint64_t(cpu::state.cycles);
    EXPECT_EQ(ee_now, kn::VBLANK_START_FIRST + (FRAMES - 1) * VBLANK_PERIOD) << "the last frame's start";
    EXPECT_LE(iop_now, ee_now / 8 + IOP_SLICE);
    EXPECT_LE(ee_now / 8, iop_now + IOP_SLICE) << "the IOP is never more than a slice behind";
    // Every delay ended at its due time. Where nothing else brought the IOP
    // in within the millisecond before, the EE's next event was lowered to
    // it from the next vertical blank and the EE met it exactly; otherwise
    // the IOP's slice skipped ahead to it.
    ASSERT_GT(delays.size(), 100u);
    size_t met = 0;
    uint64_t lead = 0;
    for (const Delay_Seen& d : delays) {
        // A handler run due at the same time goes first.
        ASSERT_GE(d.resumed, d.called + 36864);
        // The 64 cycles leave room for a handler run that goes first. The next check says the EE
        // is not yet past the time at which the thread resumed.
        ASSERT_LE(d.resumed, d.called + 36864 + 64);
        ASSERT_LE(d.ee, 8 * d.resumed);
        lead = std::max(lead, d.resumed - d.ee / 8);
        // Counts the delays that the EE reached exactly, with its clock at eight times the IOP's.
        // More than half must be so, which shows that a due time on the IOP really moves the EE's
        // next event.
        met += d.ee == 8 * d.resumed;
    }
    EXPECT_GT(met, delays.size() / 2);
    // A slice that skips ahead to a delay leaves the IOP up to a slice ahead
    // of the EE, and one more for each EE event that brings it in while it
    // is ahead; the alarm and the vertical blanks are too sparse for more.
    EXPECT_LT(lead, 3 * IOP_SLICE);
    const uint64_t span = delays.back().resumed - delays.front().called;
    EXPECT_GE(span / delays.size(), 36864u);
    EXPECT_LE(span / delays.size(), 36864u + 64) << "a millisecond and the loop's few instructions";
    size_t vblanks = 0, alarms = 0;
    for (const std::string& line : transcript) {
        vblanks += line == "h3";
        alarms += line == "h4";
    }
    EXPECT_EQ(vblanks, size_t(FRAMES - 1)) << "one IOP vertical-blank run per frame before the last one's";
    EXPECT_EQ(alarms, iop_now / (5 * 36864)) << "the alarm came every five milliseconds";
    EXPECT_TRUE(th_find(looper)->status == Th_Status::Delay);
}

// The statement runs in a child process and is judged by its exit code and what it writes to
// stderr, which is why the transcript is echoed. The two delay lines must come before the deadlock
// message: they show that the machine went on while a delay was pending and gave up only once the
// semaphore wait left nothing due.
TEST(IopWithTheEeDeathTest, EveryThreadOnBothSidesWaitingWithNothingDueIsADeadlock) {
    // The EE kernel's own vertical blanks are switched off; the IOP's delays
    // keep the machine going until its last thread waits on a semaphore.
    EXPECT_EXIT(
        {
            fresh_ee();
            echo_transcript = true;
            create(SEMAP, {0, 0, 0, 1});
            thread(10, {{BASE, 33, 1000}, {BASE, 33, 1000}, {SEMAP, 8, 1}});
            kn::k.vblank_start = kn::k.vblank_end = -1;
            ee::state.next_event = kn::NO_EVENT;
            iop_schedule_event();  // as the loader leaves it after a module's start
            run_ee(1);
        },
        testing::ExitedWithCode(1), "t1 base33=0\nt1 base33=0\n(.|\n)*deadlock: every thread waits and no event is pending");
}

}  // namespace
