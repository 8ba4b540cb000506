// libsd as IOP code calls it: register access and what no register takes,
// the note and pitch conversions against a model written from their
// definition, batches and their all-voice entries, transfers and the
// handlers they mark, the handlers' run times, effects, and the rollback of
// a failed load's handlers.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "core/core.h"
#include "tests/ps2/iop/sound/sound_fixture.h"

namespace {

using namespace ps2::iop;
using namespace ps2::iop::sound;
using namespace ps2::iop::spu2;
using namespace sound_test;

// Scratch addresses in IOP RAM, spaced so that the batches, their results and the records written
// here do not overlap.
constexpr uint32_t LOG = 0x7000, BATCH = 0x8000, RET = 0x9000, REC = 0x9800;
// That is 1536 EE cycles a byte, times 8192 bytes. The tests reach EE time by multiplying the
// IOP's cycle count by 8.
constexpr uint64_t HALF_OF_0x4000 = 12582912;  // 0x2000 bytes at 192000 bytes a second, in EE cycles

// An entry is two words: the command in the low half of the first with the register entry above
// it, then the value. Command 1 on entry 0x0200 gives 0x02000001. The command must fit 16 bits, or
// it would run into the entry.
void put_entry(uint32_t at, uint32_t command, uint32_t entry, uint32_t value) {
    iop_wr32(at, command | entry << 16);
    iop_wr32(at + 4, value);
}

// Joins the notes in their order, one line each, so comparing the whole string also checks their
// number and order. Tests call compat_reset() first to leave out earlier notes.
std::string compat_lines() {
    std::string out;
    for (const core::Compat_Note& n : core::compat_notes()) out += core::compat_kind_name(n.key) + "\n";
    return out;
}

// Every row the model prints is checked against the conversion function directly, and every 97th
// row also through the library call, which covers the argument passing without a library call for
// each row.
TEST(Libsd, NoteAndPitchAgainstTheModel) {
    fresh();
    const std::string cmd = "python3 " + std::string(ZL_SOURCE_DIR) + "/tests/ps2/iop/sound/pitch_model.py";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string text;
    char buf[65536];
    // The pipe is read to its end before pclose, so the script can't block on a full pipe and its
    // exit status covers the whole output.
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
    ASSERT_EQ(::pclose(p), 0) << "python3 runs the model";
    std::istringstream in(text);
    std::string kind;
    int n2p = 0, p2n = 0, bad = 0;
    while (in >> kind) {
        if (kind == "n2p") {
            uint32_t cn, cf, note, fine, ok, pitch;
            in >> cn >> cf >> note >> fine >> ok >> pitch;
            const Sd_Pitch got = sd_note_to_pitch(uint16_t(cn), uint16_t(cf), uint16_t(note), uint16_t(fine));
            // A refused conversion must match in its pitch too, not only in ok. bad counts
            // mismatches only, and after ten of them the rest go unprinted, the test having failed
            // already.
            if ((got.ok != (ok != 0) || got.pitch != pitch) && bad++ < 10) {
                ADD_FAILURE() << "note " << cn << " " << cf << " " << note << " " << fine << ": " << got.pitch;
            }
            // Rows 0, 97, 194 and so on; more than 10000 rows give at least 104 library calls.
            if (n2p++ % 97 == 0) {
                EXPECT_EQ(sd(13, cn, cf, note, fine), served(pitch)) << "through the library";
            }
        } else {
            uint32_t cn, cf, pitch, note;
            in >> cn >> cf >> pitch >> note;
            const uint16_t got = sd_pitch_to_note(uint16_t(cn), uint16_t(cf), uint16_t(pitch));
            if (got != note && bad++ < 10) {
                ADD_FAILURE() << "pitch " << cn << " " << cf << " " << pitch << ": " << got;
            }
            if (p2n++ % 97 == 0) {
                // Bit 8 is set on purpose: the answer must equal the one for the plain centre
                // note, so only the low byte may count.
                EXPECT_EQ(sd(14, cn | 0x100, cf, pitch), served(note)) << "the centre note's low byte";
            }
        }
    }
    // Without these floors a script that printed little or nothing and exited with 0 would pass,
    // as the loop would have nothing to compare.
    EXPECT_GT(n2p, 10000);
    EXPECT_GT(p2n, 40000);
    // The published examples.
    EXPECT_EQ(sd(13, 60, 0, 60, 0), served(0x1000));
    // Twelve semitones up double the pitch, 0x1000 to 0x2000, and twelve down halve it to 0x800.
    EXPECT_EQ(sd(13, 60, 0, 72, 0), served(0x2000));
    EXPECT_EQ(sd(13, 60, 0, 48, 0), served(0x800));
    // The answer packs the note above the fine part: 60 is 0x3C, with fine 0 below it.
    EXPECT_EQ(sd(14, 60, 0, 0x1000), served(0x3C00));
}

TEST(Libsd, APitchOutOfTheTableIsNoted) {
    fresh();
    core::compat_reset();
    // A fine sum far below zero leaves the semitone past the table.
    ASSERT_FALSE(sd_note_to_pitch(60, 0, 60, uint16_t(-2000)).ok);
    EXPECT_EQ(sd(13, 60, 0, 60, uint16_t(-2000)), served(0));
    // The note's id is the fine argument as 16 bits: -2000 becomes f830.
    EXPECT_EQ(compat_lines(), core::fmt("IOP libsd fno 13 id %04x\n", uint16_t(-2000)));
}

TEST(Libsd, RegistersAndWhatNoneTakes) {
    fresh();
    // Bit 0 of an entry is the core and the bits above it the voice, so 0x0202 is voice 1 of core
    // 0.
    EXPECT_EQ(sd(5, 0x0202, 0x1234), served(0));
    EXPECT_EQ(spu.voices[0][1].pitch, 0x1234);
    EXPECT_EQ(sd(6, 0x0202), served(0x1234));
    EXPECT_EQ(sd(7, 0x1501, 0b101), served(0)) << "key on";
    EXPECT_NE(spu.voices[1][0].phase, Spu_Phase::Stopped);
    EXPECT_NE(spu.voices[1][2].phase, Spu_Phase::Stopped);
    EXPECT_EQ(spu.voices[1][1].phase, Spu_Phase::Stopped);
    EXPECT_EQ(sd(7, 0x1300, 0xFF), served(0)) << "pitch modulation";
    EXPECT_EQ(sd(8, 0x1300), served(0xFF));
    // The address reads back as 0x12340, so its low bits are not kept.
    EXPECT_EQ(sd(9, 0x2004, 0x12345), served(0)) << "voice 2's start address";
    EXPECT_EQ(sd(10, 0x2004), served(0x12340));
    EXPECT_EQ(sd(9, 0x1C01, 0x100000), served(0)) << "core 1's effect start";
    EXPECT_EQ(sd(10, 0x1C01), served(0x100000));
    EXPECT_EQ(sd(11, 6, 1), served(0));
    EXPECT_EQ(sd(12, 6), served(1));
    core::compat_reset();
    struct Case {
        uint32_t fno, entry;
    };
    // Which entries are taken depends on the function: 0x1300 is refused by 5 and 6 here, though 7
    // and 8 accept it above. Each refusal still answers served(0) and leaves one note, in call
    // order.
    const Case nothing[] = {{5, 0x1300}, {6, 0x1300}, {7, 0x1D00}, {8, 0x1D00}, {9, 0x2300},
                            {10, 0x2300}, {11, 12}, {12, 12}, {28, 2}};
    std::string want;
    for (const Case& c : nothing) {
        EXPECT_EQ(sd(c.fno, c.entry, 7), served(0)) << c.fno;
        want += core::fmt("IOP libsd fno %d id %04x\n", c.fno, c.entry);
    }
    EXPECT_EQ(compat_lines(), want);
    // These expect a bare 0, where a served call answering zero gives served(0).
    for (const uint32_t fno : {0u, 3u, 32u, 100u}) EXPECT_EQ(sd(fno), 0u) << fno << " is not served";
}

TEST(Libsd, BatchesStopAtTheFirstCommandNotServed) {
    fresh();
    put_entry(BATCH, 1, 0x0200, 0xABCD1234);
    put_entry(BATCH + 8, 9, 0x0202, 0x555);
    put_entry(BATCH + 16, 1, 0x0202, 0x555);
    core::compat_reset();
    // A filler value, so that the 0 found later proves the result was stored.
    iop_wr32(RET, 0xEEEE);
    EXPECT_EQ(sd(15, BATCH, RET, 3), served(-2));
    EXPECT_EQ(spu.voices[0][0].pitch, 0x1234) << "the first ran, with the value's low 16 bits";
    EXPECT_EQ(spu.voices[0][1].pitch, 0x3FFF) << "the third did not";
    EXPECT_EQ(iop_rd32(RET), 0u) << "the first's result";
    EXPECT_EQ(compat_lines(), "IOP libsd fno 15 id 0009\n");

    // Every command kind, and results in the return buffer.
    ps2::mem::wr32(0x100, 0);
    // Set aside for command 7 below; nine results fill only RET to RET + 0x23, so this word
    // survives the batch.
    iop_wr32(RET + 0x40, 0x11223344);
    // Commands 17 to 20 read back what 1 to 4 set. Each entry has its own result slot, and sets
    // and memory writes store 0 in theirs: slot 4 holds the 3 set by the entry before it, slot 8
    // the low 16 bits of 0x10001.
    put_entry(BATCH, 17, 0x0200, 0);
    put_entry(BATCH + 8, 5, 0xBEEF, REC);
    put_entry(BATCH + 16, 6, 0xCAFE, 0x100);
    put_entry(BATCH + 24, 2, 0x1301, 0x3);
    put_entry(BATCH + 32, 18, 0x1301, 0);
    put_entry(BATCH + 40, 3, 0x2200 + 0x0A, 0x2000);
    put_entry(BATCH + 48, 19, 0x2200 + 0x0A, 0);
    put_entry(BATCH + 56, 4, 6, 0x10001);
    put_entry(BATCH + 64, 20, 6, 0);
    EXPECT_EQ(sd(15, BATCH, RET, 9), served(9));
    const uint32_t want[] = {0x1234, 0, 0, 0, 3, 0, 0x2000, 0, 1};
    for (uint32_t i = 0; i < 9; ++i) EXPECT_EQ(iop_rd32(RET + 4 * i), want[i]) << i;
    EXPECT_EQ(iop_rd32(REC), 0xBEEFu) << "command 5 writes the entry into IOP memory";
    EXPECT_EQ(ps2::mem::rd32(0x100), 0xCAFEu) << "command 6 into EE memory";
    // For command 7 the entry field is a byte count and the value an EE address. The word already
    // in the first result slot is what must arrive.
    put_entry(BATCH, 7, 8, 0x200);
    EXPECT_EQ(sd(15, BATCH, RET + 0x40, 1), served(1));
    EXPECT_EQ(ps2::mem::rd32(0x200), 0x11223344u) << "command 7 copies from the return buffer";
    // An address past the end of EE memory is logged and nothing more: the entry still counts as
    // run.
    put_entry(BATCH, 7, 8, 0x7FFFFF0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(sd(15, BATCH, RET, 1), served(1));
    EXPECT_EQ(iop_test::captured_log(), "iop: libsd batch write 07fffff0+8 lies outside EE memory\n");
    EXPECT_EQ(sd(15, BATCH, 0, 0), served(0));
    // This entry fills the last eight bytes below 0x800000, so a count of 0xFFFFFFFF has to be cut
    // to one instead of reading on.
    const uint32_t last[2] = {18 | 0x1301u << 16, 0};
    std::memcpy(iop_span_w(0x7FFFF8, 8).data(), last, 8);
    EXPECT_EQ(sd(15, 0x7FFFF8, 0, 0xFFFFFFFF), served(1)) << "only the entries that lie in IOP memory";
}

TEST(Libsd, AllVoiceBatchEntries) {
    fresh();
    // Each voice gets its own pitch and start address, so a value taken from the wrong voice
    // shows.
    for (uint32_t v = 0; v < 24; ++v) spu.voices[0][v].pitch = int32_t(100 + v);
    for (uint32_t v = 0; v < 24; ++v) spu.voices[0][v].ssa = int32_t(0x1000 * (v + 1));
    // 0x3E fills the voice field, which stands for all voices; the last argument of function 16 is
    // the mask that selects among them.
    put_entry(BATCH, 17, 0x0200 | 0x3E, 0);
    for (uint32_t i = 0; i < 30; ++i) iop_wr32(RET + 4 * i, 0xEEEE);
    // The pitch fetch fills 24 slots whatever the mask. A voice left out repeats the last value
    // fetched: voice 1 gets voice 0's 100, and voices 3 to 23 get voice 2's 102. The slot at RET +
    // 96 stays untouched.
    EXPECT_EQ(sd(16, BATCH, RET, 1, 0b101), served(24));
    std::vector<uint32_t> got, want = {100, 100, 102};
    want.resize(24, 102);
    for (uint32_t i = 0; i < 24; ++i) got.push_back(iop_rd32(RET + 4 * i));
    EXPECT_EQ(got, want);
    EXPECT_EQ(iop_rd32(RET + 96), 0xEEEEu);

    // A single entry, then a set for voices 1 and 2, then their start addresses.
    put_entry(BATCH, 18, 0x1300, 0);
    put_entry(BATCH + 8, 1, 0x0200 | 0x3E, 0x777);
    put_entry(BATCH + 16, 19, 0x2000 | 0x7E, 0);
    for (uint32_t i = 0; i < 30; ++i) iop_wr32(RET + 4 * i, 0xEEEE);
    // The single entry counts one and the set two, one for each selected voice. The address fetch
    // also counts two, unlike the pitch fetch above, so its results start at slot 3.
    EXPECT_EQ(sd(16, BATCH, RET, 3, 0b0110), served(1 + 2 + 2));
    EXPECT_EQ(spu.voices[0][1].pitch, 0x777);
    EXPECT_EQ(spu.voices[0][2].pitch, 0x777);
    EXPECT_EQ(spu.voices[0][0].pitch, 100);
    EXPECT_EQ(iop_rd32(RET + 4), 0xEEEEu) << "sets store nothing";
    EXPECT_EQ(iop_rd32(RET + 8), 0u) << "but the last counted slot gets the last value fetched, none";
    EXPECT_EQ(iop_rd32(RET + 12), 0x2000u) << "voice 1's start address: mask bit 1";
    EXPECT_EQ(iop_rd32(RET + 16), 0x3000u);
    put_entry(BATCH, 1, 0x0200 | 0x3E, 0x777);
    put_entry(BATCH + 8, 8, 0, 0);
    core::compat_reset();
    EXPECT_EQ(sd(16, BATCH, RET, 2, 0), served(-2)) << "no voice selected counts nothing; 8 is no command";
    EXPECT_EQ(compat_lines(), "IOP libsd fno 16 id 0008\n");
}

TEST(Libsd, TransfersMarkTheirHandlers) {
    fresh();
    for (uint32_t i = 0; i < 64; ++i) psx::cpu::ram[0x20000 + i] = uint8_t(i + 1);
    EXPECT_EQ(sd(17, 0, 2, 0x20000, 0x1000, 64), served(0)) << "mode bit 1: nothing";
    EXPECT_EQ(spu.ram[0x1000], 0);
    // Sizes are rounded up to 64 bytes, so 60 answers 64, as does the 4 further down.
    EXPECT_EQ(sd(17, 0, 0, 0x20000, 0x1000, 60), served(64));
    EXPECT_EQ(spu.ram[0x1000 + 59], 60);
    EXPECT_EQ(iop_sd.pending, 0) << "no handler, nothing pending";
    EXPECT_EQ(sd(26, 1, 0x4000, 7), served(0));
    EXPECT_EQ(sd(26, 1, 0x5000, 8), served(0x4000)) << "the old handler";
    EXPECT_EQ(sd(17, 1, 8, 0x20000, 0x2000, 64), served(64));
    EXPECT_EQ(spu.ram[0x2000], 1) << "mode 8 copies";
    EXPECT_EQ(iop_sd.pending, 0) << "but marks nothing";
    EXPECT_EQ(sd(17, 1, 1, 0x30000, 0x2000, 4), served(64)) << "from sound RAM";
    EXPECT_EQ(psx::cpu::ram[0x30000], 1);
    // Pending bit n belongs to channel n, so channel 1 gives 2.
    EXPECT_EQ(iop_sd.pending, 2);
    EXPECT_EQ(sd(28, 1), served(8));
    EXPECT_EQ(sd(21, 0, 0x6000), served(0));
    EXPECT_EQ(sd(21, 0, 0x6100), served(0x6000));
    EXPECT_EQ(sd(22, 0x6200), served(0));
    EXPECT_EQ(sd(27, 0x6300, 9), served(0));
    EXPECT_EQ(sd(27, 0x6400, 10), served(0x6300));
    EXPECT_EQ(sd(29), served(10));
    // Installing 0 removes the callback and still answers the old one.
    EXPECT_EQ(sd(22, 0), served(0x6200));
    EXPECT_EQ(sd(19), served(1));
    EXPECT_EQ(sd(4), served(0));
    EXPECT_EQ(iop_sd.trans[1].func, 0) << "function 4 forgets the handlers";
    EXPECT_EQ(iop_sd.pending, 0);
}

TEST(Libsd, HandlersRunAtTheirHalfBufferTimes) {
    fresh();
    const uint32_t h = iop_test::place_recorder(LOG);
    const uint64_t t0 = uint64_t(psx::cpu::state.cycles) * 8;
    EXPECT_EQ(sd(18, 0, 0x10, 0x20000, 0x4000, 0), served(0)) << "a looping block without a handler";
    EXPECT_EQ(spu_next_due(), ~0ull);
    // Set to never, so the wake time checked next can only come from installing the handler.
    iop_wake_ee = ~0ull;
    EXPECT_EQ(sd(26, 0, h, 0x55), served(0));
    EXPECT_EQ(iop_wake_ee, t0 + HALF_OF_0x4000) << "installing a handler reschedules the IOP";
    // The clock has not moved since channel 0 started, so both channels reach each half at the
    // same moment and the run counts rise in twos.
    EXPECT_EQ(sd(18, 1, 0x10, 0x28000, 0x4000, 0), served(0));
    EXPECT_EQ(sd(21, 1, h), served(0));
    struct Step {
        uint64_t at;
        size_t runs;
    };
    // Running late catches up on at most 16 halves a channel: from half 2 to half 20 there are 18,
    // but only 16 run on each, giving 36 calls in all and not 40.
    const Step steps[] = {{t0 + HALF_OF_0x4000 - 1, 0}, {t0 + HALF_OF_0x4000, 2}, {t0 + HALF_OF_0x4000 + 5, 2},
                          {t0 + 2 * HALF_OF_0x4000, 4}, {t0 + 20 * HALF_OF_0x4000, 4 + 2 * 16}};
    for (const Step& s : steps) {
        libsd_run(s.at);
        EXPECT_EQ(iop_test::recorded(LOG).size(), s.runs) << s.at - t0;
    }
    const std::vector<iop_test::Call_Args> got = iop_test::recorded(LOG);
    EXPECT_EQ(got[0].a0, 0u);
    EXPECT_EQ(got[0].a1, 0x55u) << "new style: the channel and the argument";
    EXPECT_EQ(got[1].a0, 0u) << "old style: no arguments";
    EXPECT_EQ(got[1].a1, 0u);
    // One and a half halves is 0x3000 bytes, so channel 0 stands at 0x20000 + 0x3000. Bit 24 marks
    // the second half.
    psx::cpu::state.cycles = int64_t((t0 + HALF_OF_0x4000 * 3 / 2) / 8);
    EXPECT_EQ(sd(20, 0), served(0x23000 | 0x1000000)) << "the second half plays";
    EXPECT_EQ(sd(30, 1), served(0x2B000 | 0x1000000)) << "the stop answers the status";
    EXPECT_EQ(sd(30, 1), served(0)) << "stopped already";
}

TEST(Libsd, PendingEventsRunTheirHandlersOnce) {
    fresh();
    const uint32_t h = iop_test::place_recorder(LOG);
    sd(26, 1, h, 0x77);
    sd(17, 1, 0, 0x20000, 0x1000, 16);
    sd(27, h, 0x99);
    // Bits 2 and 3 are the SPU2 events of the two cores. Together with channel 1's bit three
    // events are pending, yet only two calls follow, since both cores share one.
    iop_sd.pending |= 4 | 8;
    libsd_run(uint64_t(psx::cpu::state.cycles) * 8);
    libsd_run(uint64_t(psx::cpu::state.cycles) * 8);
    const std::vector<iop_test::Call_Args> got = iop_test::recorded(LOG);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].a0, 1u);
    EXPECT_EQ(got[0].a1, 0x77u);
    EXPECT_EQ(got[1].a0, 3u) << "the SPU2 handler gets both cores";
    EXPECT_EQ(got[1].a1, 0x99u);
    EXPECT_EQ(iop_sd.pending, 0);
    // The new-style handler is removed first, leaving only the old-style callback to take the
    // event.
    sd(27, 0, 0);
    sd(22, h);
    iop_sd.pending = 8;
    libsd_run(uint64_t(psx::cpu::state.cycles) * 8);
    EXPECT_EQ(iop_test::recorded(LOG).back().a0, 0u) << "the old-style SPU2 callback";
    EXPECT_EQ(iop_test::recorded(LOG).size(), 3u);
}

TEST(Libsd, EffectsAndTheirClear) {
    fresh();
    // The record's first word is the core, but the one passed as an argument decides: the 9 here
    // reads back as 0.
    const uint32_t rec[5] = {9, 7, 0x20001000, 5, 6};
    for (uint32_t i = 0; i < 5; ++i) iop_wr32(REC + 4 * i, rec[i]);
    EXPECT_EQ(sd(23, 0, REC), served(0));
    EXPECT_EQ(sd(24, 0, REC + 0x40), served(0));
    const uint32_t want[5] = {0, 7, 0x20001000, 5, 6};
    for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(iop_rd32(REC + 0x40 + 4 * i), want[i]) << i;
    // Only the mode word changes; the other words stay from the first record.
    iop_wr32(REC + 4, 10);
    EXPECT_EQ(sd(23, 1, REC), served(-1)) << "mode 10";
    EXPECT_EQ(sd(23, 2, REC), served(-1)) << "core 2";
    // Bit 8 asks for the work area to be cleared, and the low byte is the mode, here 3.
    iop_wr32(REC + 4, 0x103);
    spu.effect[1].work[5] = 123;
    EXPECT_EQ(sd(23, 1, REC), served(0)) << "mode 3, clearing";
    EXPECT_EQ(spu.effect[1].work[5], 0);
    EXPECT_EQ(iop_sd.effect[1].delay, 0) << "only modes 7 and 8 keep a delay";
    spu.effect[1].work[5] = 123;
    // Function 25 clears the work area without touching the mode.
    EXPECT_EQ(sd(25, 1), served(0));
    EXPECT_EQ(spu.effect[1].work[5], 0);
    EXPECT_EQ(spu.effect[1].mode, 3);
    sd(26, 0, 0x4000, 0);
    spu.effect[0].work[5] = 123;
    // The arguments are core, channel and mode. The channel only decides whose handler is marked,
    // which is why the same clear leaves pending at 0 for channel 1 and sets bit 0 for channel 0.
    EXPECT_EQ(sd(31, 0, 1, 10), served(-100));
    EXPECT_EQ(spu.effect[0].work[5], 123) << "a mode above 9 does nothing";
    EXPECT_EQ(sd(31, 0, 1, 0x105), served(0));
    EXPECT_EQ(spu.effect[0].work[5], 0);
    EXPECT_EQ(iop_sd.pending, 0) << "channel 1 has no handler";
    EXPECT_EQ(sd(31, 0, 0, 5), served(0));
    EXPECT_EQ(iop_sd.pending, 1);
}

TEST(Libsd, AFailedLoadGivesTheOldHandlersBackAndStopsItsTransfers) {
    fresh();
    sd(26, 0, 0x4000, 1);
    sd(21, 1, 0x4100);
    sd(27, 0x4200, 2);
    // The copy must be taken after the old handlers are in and before the load's own, as sd_undo
    // restores from it.
    const Iop_Sd saved = iop_sd;
    const Sys_Block dropped[] = {{0x50000, 0x10000, 0}};
    sd(26, 0, 0x50010, 1);
    // This callback lies outside the dropped block, yet the undo puts 0x4100 back, while other
    // handlers or arguments do point into the block. In the second undo none does, and 0x4500 and
    // the pending bit stay.
    sd(21, 1, 0x4180);
    sd(26, 1, 0x4300, 0x50020);
    sd(22, 0x50030);
    iop_sd.pending = 0xF;
    // Channel 0's buffer lies inside 0x50000 to 0x5FFFF and channel 1's outside, so only the first
    // transfer may be stopped.
    sd(18, 0, 0x10, 0x58000, 0x1000, 0);
    sd(18, 1, 0x10, 0x20000, 0x1000, 0);
    sd_undo(saved, dropped);
    EXPECT_EQ(iop_sd.trans[0].func, 0x4000);
    EXPECT_EQ(iop_sd.trans[1].func, 0) << "an argument in the dropped memory counts too";
    EXPECT_EQ(iop_sd.trans_cb[1], 0x4100);
    EXPECT_EQ(iop_sd.spu2.func, 0x4200);
    EXPECT_EQ(iop_sd.spu2_cb, 0);
    EXPECT_EQ(iop_sd.pending, 0);
    EXPECT_FALSE(spu.blocks[0].on) << "its buffer lay in the dropped memory";
    EXPECT_TRUE(spu.blocks[1].on);
    sd(21, 1, 0x4500);
    iop_sd.pending = 2;
    sd_undo(saved, dropped);
    EXPECT_EQ(iop_sd.trans_cb[1], 0x4500) << "outside the dropped memory nothing changes";
    EXPECT_EQ(iop_sd.pending, 2);
}

}  // namespace
