// The R3000 runtime import table, the learned-blob loader with its
// refusals, the learned functions it registers running natively only while
// their words are in RAM, and the PlayStation I/O event runner.
#include <gtest/gtest.h>

#include <cstring>

#include "psx/cpu/cpu.h"
#include "psx/gte/gte.h"
#include "psx/io/io.h"
#include "psx/native/native.h"
#include "tests/psx/cpu/r3000_fixture.h"
#include "tests/psx/native/learned_writer.h"

namespace {

namespace cpu = psx::cpu;
namespace io = psx::io;
using learned_writer::Blob;
using learned_writer::Span;

// Guest address used as the default entry of the hand-written function and as the place where its
// words go into RAM.
constexpr uint32_t MIX = 0x1000;

struct Loaded {
    bool ok;
    std::string log;
};
// Returns the loader's verdict with what it printed, so a test can check the reason for a refusal.
// The name given here, t.blob, is part of the expected messages.
Loaded load(const std::vector<uint8_t>& bytes) {
    ::testing::internal::CaptureStderr();
    const bool ok = psx::native::load_learned_blob(bytes, "t.blob");
    return {ok, ::testing::internal::GetCapturedStderr()};
}

// The entry and the start of the words are separate, so a test can place one outside the other or
// move both to the edge of RAM.
Span mix_span(uint32_t entry = MIX, uint32_t start = MIX) {
    return Span{2, entry, {{start, learned_writer::mix_words()}}, learned_writer::mix_code()};
}

// The registry of learned functions is global to the process. It is emptied before and after each
// test, so neither an earlier test's functions nor these reach another one.
class Native : public ::testing::Test {
protected:
    void SetUp() override {
        r3000_test::reset();
        cpu::learned_clear();
    }
    void TearDown() override { cpu::learned_clear(); }
};

// A missing name reads as 0, which the checks for procedures treat as a failure.
uint64_t value(const core::Import_Map& m, const char* name) {
    auto it = m.find(name);
    return it == m.end() ? 0 : it->second;
}
template <class T>
uint64_t at(const T* p) {
    return uint64_t(uintptr_t(p));
}

TEST_F(Native, TheImportTableNamesEveryRuntimeCellAndProcedure) {
    core::Import_Map m;
    psx::native::Import_Types types;
    psx::native::imports(m, &types);
    EXPECT_EQ(m.size(), psx::native::IMPORT_COUNT);
    // These values are addresses, apart from trace.block_bit, which is the mask itself. The 2
    // added for cpu.sr_isolate is in bytes, since the address is already an integer: byte 2 of the
    // little-endian register holds bits 16 to 23.
    const std::pair<const char*, uint64_t> cells[] = {
        {"cpu.state", at(&cpu::state)},
        {"cpu.next_event", at(&cpu::next_event)},
        {"cpu.host_camera", at(&cpu::host_camera)},
        {"trace.block_byte", at(&cpu::trace_channels[1])},
        {"trace.block_bit", 4},
        {"trace.watching", at(&cpu::trace_watching)},
        {"cpu.ram", at(cpu::ram)},
        {"cpu.ram_armed", at(cpu::ram_armed)},
        {"cpu.scratch", at(cpu::scratch)},
        {"cpu.sr_isolate", at(&cpu::cop0.sr) + 2},
        {"cpu.cop0", at(&cpu::cop0)},
        {"gte.state", at(&psx::gte::state)},
        {"gte.matrix_filter", at(&psx::gte::matrix_filter)},
    };
    for (const auto& [name, v] : cells) {
        EXPECT_EQ(value(m, name), v) << name;
        EXPECT_EQ(types.count(name), 0u) << name << " is data";
    }
    // The isolate bit is bit 0 of the byte that native code reads.
    cpu::cop0.sr = cpu::SR_ISC;
    EXPECT_EQ(*reinterpret_cast<const uint8_t*>(value(m, "cpu.sr_isolate")) & 1, 1);
    cpu::cop0.sr = 0;
    // The Block channel is the byte and mask that native code tests.
    cpu::trace_channels[1] = 4;
    EXPECT_TRUE(cpu::trace_on(cpu::TRACE_BLOCK));
    cpu::trace_channels[1] = 0;

    const std::pair<const char*, int> procs[] = {
        {"cpu.lb", 3},        {"cpu.lh", 3},         {"cpu.lw", 3},          {"cpu.lbu", 3},        {"cpu.lhu", 3},
        {"cpu.lw_u", 3},      {"cpu.sb", 4},         {"cpu.sh", 4},          {"cpu.sw", 4},         {"cpu.swl", 4},
        {"cpu.swr", 4},       {"cpu.sw_u", 4},       {"cpu.lwl", 5},         {"cpu.lwr", 5},        {"cpu.syscall", 2},
        {"cpu.brk", 4},       {"cpu.mtc0", 4},       {"cpu.rfe", 0},         {"cpu.bad_insn", 4},   {"cpu.call", 2},
        {"cpu.tail_call", 7}, {"cpu.return_link", 5}, {"cpu.call_back", 3},  {"cpu.jump_unknown", 4},
        {"cpu.trace_block", 2}, {"gte.gte_read", 3},  {"gte.gte_write", 4},  {"gte.gte_cmd", 2},
        {"gte.cmd_rtps", 2},  {"gte.cmd_rtpt", 2},   {"gte.cmd_mvmva", 2},   {"io.run_events", 0},
    };
    for (const auto& [name, type] : procs) {
        EXPECT_NE(value(m, name), 0u) << name;
        // A procedure without a type compares as -1, which no row expects.
        EXPECT_EQ(types.count(name) ? types[name] : -1, type) << name;
    }
    // With the size check at the top, this ties the 13 cells and 32 procedures to the count, so a
    // new import needs a row in one of the two tables.
    EXPECT_EQ(std::size(cells) + std::size(procs), psx::native::IMPORT_COUNT);
}

// The procedures keep the core's rules: stores go through the memory map
// (an armed page is hit), loads merge, COP0 writes keep their masks.
TEST_F(Native, ImportedProceduresFollowTheCoresRules) {
    core::Import_Map m;
    psx::native::imports(m);
    using W = __attribute__((ms_abi)) void (*)(uint32_t, uint32_t);
    using R = __attribute__((ms_abi)) uint32_t (*)(uint32_t);
    using R2 = __attribute__((ms_abi)) uint32_t (*)(uint32_t, uint32_t);
    using P = __attribute__((ms_abi)) void (*)(uint32_t);
    // The pointer types carry the Microsoft calling convention, which the imported procedures use.
    // A cast without it would pass the arguments in the wrong registers on a System V host.
    auto w = [&](const char* n) { return reinterpret_cast<W>(value(m, n)); };
    // 0x80002000 is RAM offset 0x2000, which lies in page 2 of 4 KB pages.
    cpu::ram_armed[2] = 1;
    w("cpu.sw")(0x80002000, 0x11223344);
    EXPECT_EQ(cpu::page_gen[2], 1) << "a store into an armed page re-validates it";
    // The load uses the address without the segment bits and still finds the word, as both name
    // the same RAM. The bytes lie as 44 33 22 11, so offset 2 holds 0x22 and the halfword there is
    // 0x1122.
    EXPECT_EQ(reinterpret_cast<R>(value(m, "cpu.lw"))(0x2000), 0x11223344u);
    EXPECT_EQ(reinterpret_cast<R>(value(m, "cpu.lb"))(0x2002), 0x22u);
    EXPECT_EQ(reinterpret_cast<R>(value(m, "cpu.lh"))(0x2002), 0x1122u);
    // From offset 1, the two low bytes 0x3344 go to the top of the register and the old low half
    // 0xCCDD stays.
    EXPECT_EQ(reinterpret_cast<R2>(value(m, "cpu.lwl"))(0x2001, 0xAABBCCDD), 0x3344CCDDu);
    w("cpu.sw_u")(0x2005, 0xCAFEF00D);
    EXPECT_EQ(reinterpret_cast<R>(value(m, "cpu.lw_u"))(0x2005), 0xCAFEF00Du);
    w("cpu.mtc0")(13, 0xFFFFFFFF);
    // Of the 32 ones written to Cause, bits 8 and 9 alone are taken.
    EXPECT_EQ(cpu::cop0.cause, 0x300u);
    // The return from exception moves bits 2 to 5 of SR down by two: 0x40C becomes 0x403. The
    // system call below relies on the interrupt enable this leaves set.
    w("cpu.mtc0")(12, 0x40C);
    reinterpret_cast<__attribute__((ms_abi)) void (*)()>(value(m, "cpu.rfe"))();
    EXPECT_EQ(cpu::cop0.sr, 0x403u);
    // Register 4 selects the call, here the one that enters a critical section: it returns whether
    // interrupts were on and turns them off.
    cpu::state.r[4] = 1;
    reinterpret_cast<P>(value(m, "cpu.syscall"))(0x1234);
    EXPECT_EQ(cpu::state.r[2], 1) << "interrupts were on";
    EXPECT_EQ(cpu::cop0.sr & cpu::SR_IRQ_ON, 0u);
}

// Each bad blob is refused with its reason and registers nothing, even when
// its first span was good.
TEST_F(Native, BadBlobsAreRefusedAndRegisterNothing) {
    // Builds a valid blob of two functions, at 0x3000 and at MIX, then applies one change. The
    // changes to spans touch the second, so the loader has met a good one before the refusal.
    auto with = [](auto change) {
        Blob b;
        b.spans.push_back(mix_span(0x3000, 0x3000));
        b.spans.push_back(mix_span());
        change(b);
        return learned_writer::write(b);
    };
    std::vector<uint8_t> cut = with([](Blob&) {});
    // The header still gives the sizes of the whole file, so losing nine bytes makes them disagree
    // with its length.
    cut.resize(cut.size() - 9);
    std::vector<uint8_t> other_version = with([](Blob&) {});
    // Byte 4 is the low byte of the header's second word, which the writer sets to 17.
    other_version[4] = 16;
    // The function is 16 bytes long, so MIX + 16 is the first address past it and MIX - 4 the word
    // before it. Words starting at 0x1FFFF8 would run to 0x200008, eight bytes past the 2 MB of
    // RAM.
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* reason;
    } cases[] = {
        {"truncated", cut, "bad table sizes"},
        {"empty", {}, "short header"},
        {"another version", other_version, "not a native code file of this version"},
        {"a native.bin", with([](Blob& b) { b.functions = {0x100000}; }), "not a learned blob"},
        {"an EE span", with([](Blob& b) { b.spans[1].kind = 4; }), "a span that is not a learned R3000 function"},
        {"two ranges", with([](Blob& b) { b.spans[1].ranges.push_back({0x2000, {0}}); }),
         "a span that is not a learned R3000 function"},
        {"entry past its range", with([](Blob& b) { b.spans[1].entry = MIX + 16; }), "a learned function outside RAM"},
        {"entry below its range", with([](Blob& b) { b.spans[1].entry = MIX - 4; }), "a learned function outside RAM"},
        {"words past the end of RAM", with([](Blob& b) { b.spans[1] = mix_span(0x1FFFF8, 0x1FFFF8); }),
         "a learned function outside RAM"},
        {"words outside RAM", with([](Blob& b) { b.spans[1] = mix_span(0x1F801000, 0x1F801000); }),
         "a learned function outside RAM"},
        {"no words", with([](Blob& b) { b.spans[1].ranges[0].second.clear(); }), "a learned function outside RAM"},
        {"an unknown import", with([](Blob& b) { b.imports = {"cpu.stat"}; }), "the runtime has no cpu.stat"},
    };
    for (const auto& c : cases) {
        const Loaded l = load(c.bytes);
        EXPECT_FALSE(l.ok) << c.name;
        // The whole log is compared, so a refusal must print this one line and nothing else.
        EXPECT_EQ(l.log, std::string("learned: t.blob: ") + c.reason + "\n") << c.name;
        EXPECT_FALSE(cpu::learned_any) << c.name;
        EXPECT_EQ(cpu::learned_find(0x3000), nullptr) << c.name;
    }
}

// One leaf function, x86-64 by hand: it runs natively while RAM holds its
// words, is interpreted while something else is written over it, and runs
// natively again once its words are back.
TEST_F(Native, ALearnedFunctionRunsWhileItsWordsAreInRam) {
    const auto words = learned_writer::mix_words();
    // The words are in RAM before the first call because a learned function is found by its entry
    // and by the words now there.
    std::memcpy(cpu::ram + MIX, words.data(), 16);
    Blob b;
    b.spans.push_back(mix_span());
    const Loaded l = load(learned_writer::write(b));
    ASSERT_TRUE(l.ok) << l.log;
    EXPECT_EQ(l.log, "learned: 1 functions from t.blob\n");
    // The interpreter's instruction count shows which way a call ran: it stays the same for native
    // code and grows for interpreted code.
    const int64_t before = cpu::interp_insns;
    // 4 * 3 + 5 = 17.
    EXPECT_EQ(r3000_test::call(MIX, 4, 5), 17u);
    EXPECT_EQ(cpu::interp_insns, before) << "ran natively";
    // Another body at the same entry: v0 = a0 - a1.
    // Written as guest code writes it, through the memory map.
    cpu::sw(MIX, r3000_test::r_type(0x23, 4, 5, 2));
    // The jump returns after its delay slot at MIX + 8, so the fourth old word is left in RAM and
    // is not reached.
    cpu::sw(MIX + 4, r3000_test::JR_RA);
    cpu::sw(MIX + 8, r3000_test::NOP);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(r3000_test::call(MIX, 4, 5), uint32_t(-1));
    ::testing::internal::GetCapturedStderr();
    EXPECT_GT(cpu::interp_insns, before) << "interpreted while overwritten";
    // The words go back through the memory map as well, so the change is noticed and the native
    // code can be found again.
    for (uint32_t k = 0; k < 4; k++) cpu::sw(MIX + 4 * k, words[k]);
    // The interpreted call raised the count, so a new base is taken before checking that it stands
    // still.
    const int64_t restored = cpu::interp_insns;
    EXPECT_EQ(r3000_test::call(MIX, 6, 1), 19u);
    EXPECT_EQ(cpu::interp_insns, restored) << "native again after the restore";
}

TEST_F(Native, AnUnreadableFileIsRefused) {
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(psx::native::load_learned_file("/nonexistent/learned.bin"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "learned: /nonexistent/learned.bin: No such file or directory\n");
    EXPECT_FALSE(cpu::learned_any);
}

// ---------------------------------------------------------------------------
// The I/O event runner.

std::vector<int> fired;
// Each handler records its own number, so the list shows the order of the calls. This one does not
// move its own due time, yet it runs once per due time, as the runner retires the event.
void on_vblank() {
    fired.push_back(0);
    io::events.due[int(io::Event::Timer2)] = 50;  // due already: runs in the same call
}
// Makes an earlier event due, once: it runs in a second pass.
void on_timer2() {
    fired.push_back(8);
    // The size is 3 when this handler first runs, after VBlank, DMA and itself, so the CD-ROM
    // event is armed once.
    if (fired.size() == 3) io::events.due[int(io::Event::Cdrom)] = 60;
}
void on_cdrom() { fired.push_back(1); }
void on_dma() {
    fired.push_back(3);
    // The handler arms itself again from the current cycle count, 400 cycles on, which is how a
    // repeating event is kept alive.
    io::events.due[int(io::Event::Dma)] = uint64_t(cpu::state.cycles) + 400;
}
int interrupts;
void on_interrupt() { interrupts++; }

TEST_F(Native, TheEventRunnerRunsDueEventsInOrderUntilNoneIsDue) {
    io::events_reset();
    fired.clear();
    interrupts = 0;
    io::events.handler[int(io::Event::VBlank)] = on_vblank;
    io::events.handler[int(io::Event::Timer2)] = on_timer2;
    io::events.handler[int(io::Event::Dma)] = on_dma;
    io::events.handler[int(io::Event::Cdrom)] = on_cdrom;
    io::events.interrupt_entry = on_interrupt;
    io::events.due[int(io::Event::Dma)] = 90;
    io::events.due[int(io::Event::VBlank)] = 100;
    io::events.due[int(io::Event::Sio)] = 101;
    // The deadline caps the next event time even when no event is due by then.
    io::events.deadline = 700;
    cpu::state.cycles = 100;
    io::run_events();
    // A pass goes by event position and not by due time: VBlank, due at 100, runs before DMA, due
    // at 90. Timer 2, armed during the pass, is still ahead and joins it; the CD-ROM position has
    // gone by, so it waits for the second pass.
    EXPECT_EQ(fired, (std::vector<int>{0, 3, 8, 1}));
    EXPECT_EQ(io::events.now, 60u) << "the last event's due time";
    // The serial event at 101 is one cycle past the clock of 100, so it does not run and comes
    // before DMA at 500 and the deadline at 700.
    EXPECT_EQ(cpu::next_event, 101u);
    EXPECT_EQ(io::events.due[int(io::Event::Dma)], 500u);
    EXPECT_EQ(interrupts, 0);

    // The interrupt is entered when raised, unmasked, enabled and not
    // entered already.
    const struct {
        uint32_t status, mask, sr;
        bool in_interrupt;
        int entered;
    } gates[] = {
        {4, 4, 0x401, false, 1}, {4, 2, 0x401, false, 0}, {4, 4, 0x400, false, 0},
        {4, 4, 0x001, false, 0}, {4, 4, 0x401, true, 0},
    };
    // The first row meets each condition and enters; each other row breaks one of them: the mask
    // bit, SR bit 0, SR bit 10, or being in an interrupt already. No event is due at cycle 100, so
    // the gate alone is tested.
    for (const auto& g : gates) {
        interrupts = 0;
        io::events.status = g.status;
        io::events.mask = g.mask;
        io::events.in_interrupt = g.in_interrupt;
        cpu::cop0.sr = g.sr;
        io::run_events();
        EXPECT_EQ(interrupts, g.entered) << g.status << " " << g.mask << " " << g.sr << " " << g.in_interrupt;
    }
    io::events.status = 0;

    // Stopped, or in frozen time: nothing runs and nothing is due.
    fired.clear();
    // At cycle 1000 the serial event, DMA and the deadline are overdue, so an empty list shows
    // that the runner held them back.
    cpu::state.cycles = 1000;
    io::events.stopped = true;
    io::run_events();
    EXPECT_EQ(cpu::next_event, cpu::NEVER);
    io::events.stopped = false;
    cpu::mod_depth = 1;
    cpu::events_pending = false;
    io::run_events();
    // Frozen time leaves a mark that events were held back, which the stopped case is not checked
    // for.
    EXPECT_TRUE(cpu::events_pending);
    EXPECT_EQ(cpu::next_event, cpu::NEVER);
    EXPECT_TRUE(fired.empty());
    cpu::mod_depth = 0;
    cpu::events_pending = false;
    io::run_events();
    // DMA's due time of 500 survived both holds and fires now. The serial event has no handler, so
    // it is retired without a call and no longer sets the next event time.
    EXPECT_EQ(fired, (std::vector<int>{3}));
    EXPECT_EQ(cpu::next_event, 700u) << "the deadline";
    EXPECT_EQ(io::events.due[int(io::Event::Dma)], 1400u);
    // Takes the local handlers out of the global event table, so they cannot run in a later test.
    io::events_reset();
}

}  // namespace
