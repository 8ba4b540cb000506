// Learned-function blobs: loading and its refusals, lookups that compare the
// guest words only when code may have changed, variant order, the state-load
// hook, refused entries, and learned code entered from the call paths.
#include <string>
#include <vector>

#include "core/core_snap.h"
#include "ps2/native/native.h"
#include "tests/ps2/interp_fixture.h"
#include "tests/ps2/learned_blob.h"

namespace {

using namespace interp_test;
using namespace learned_blob;

using Learned = Interp;

TEST_F(Learned, RangesOutsideRamAreRefused) {
    struct Case {
        uint32_t start, count, entry;
        bool ok;
        const char* why;
    };
    const Case cases[] = {
        {0x01FFFFFC, 1, 0x01FFFFFC, true, ""},  // the last word of RAM
        {0x01FFFFFC, 2, 0x01FFFFFC, false, "a learned function outside RAM"},  // one word past it
        {0x00100000, 4, 0x00100010, false, "a learned function outside RAM"},  // entry at start + 4 * count
        {0x02000000, 1, 0x02000000, false, "a learned function outside RAM"},
        {0x00100002, 4, 0x00100004, false, "bad span range"},  // the reader refuses a misaligned range
    };
    for (const Case& c : cases) {
        std::string err;
        const bool ok = load(make_blob({{4, c.entry, {{c.start, std::vector<uint32_t>(c.count, 0)}}}}), &err);
        EXPECT_EQ(ok, c.ok) << std::hex << c.start << " " << c.count;
        if (!c.ok) {
            EXPECT_NE(err.find(std::string("learned: t.blob: ") + c.why), std::string::npos) << err;
        }
    }
}

TEST_F(Learned, OtherBlobsAreRefusedAndLeaveNothing) {
    std::string err;
    EXPECT_FALSE(load(make_blob({{4, 0x3000, {{0x3000, {1}}, {0x3100, {2}}}}}), &err));
    EXPECT_NE(err.find("a span that is not a learned EE function"), std::string::npos) << err;
    EXPECT_FALSE(load(make_blob({{0, 0x3000, {{0x3000, {1}}}}}), &err));
    EXPECT_NE(err.find("a span that is not a learned EE function"), std::string::npos) << err;
    EXPECT_FALSE(load(make_blob({{4, 0x3000, {{0x3000, {1}}}}}, 1), &err));
    EXPECT_NE(err.find("not a learned blob"), std::string::npos) << err;
    std::vector<uint8_t> bad = make_blob({{4, 0x3000, {{0x3000, {1}}}}});
    bad[4] = 16;
    EXPECT_FALSE(load(bad, &err));
    EXPECT_NE(err.find("learned: t.blob: not a native code file of this version"), std::string::npos) << err;
    EXPECT_EQ(ps2::native::learned_find(0x3000), nullptr);
}

TEST_F(Learned, DamagedBlobsAreRefusedCleanly) {
    // Every truncation of a good blob, and every single-byte change of its
    // tables, is refused with a message or loads consistently; none reads
    // past the bytes.
    const std::vector<uint8_t> good = make_blob({{4, 0x3A00, {{0x3A00, {1, 2, 3}}}}});
    for (size_t n = 0; n < good.size(); n++) {
        std::string err;
        EXPECT_FALSE(load(std::vector<uint8_t>(good.begin(), good.begin() + n), &err)) << n;
        EXPECT_NE(err.find("learned: t.blob: "), std::string::npos) << n;
    }
    const size_t tables_end = good.size() - 16 - 8;  // the code and its slot follow
    for (size_t at = 12; at < tables_end; at++) {
        std::vector<uint8_t> b = good;
        b[at] ^= 0xA5;
        std::string err;
        if (!load(b, &err)) {
            EXPECT_NE(err.find("learned: t.blob: "), std::string::npos) << at;
        }
    }
}

TEST_F(Learned, VariantsAreCheckedAgainstMemory) {
    put(0x4000, {0x11111111, 0x22222222});
    // Two blobs with a variant each for 0x4000; only the second matches.
    ASSERT_TRUE(load(make_blob({{4, 0x4000, {{0x4000, {0x11111111, 0x33333333}}}}})));
    ASSERT_TRUE(load(make_blob({{4, 0x4000, {{0x4000, {0x11111111, 0x22222222}}}}})));
    const uint64_t words = cpu::learned_counts.words;
    ps2::native::Learned_Code code = ps2::native::learned_find(0x4000);
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(cpu::learned_counts.words - words, 4u);  // both compared once
    EXPECT_EQ(ps2::native::learned_find(0x4000), code);     // no new comparison
    EXPECT_EQ(cpu::learned_counts.words - words, 4u);

    // A store into the verified page advances the epoch; changed words miss.
    mem::wr32(0x4004, 0x44444444);
    const uint64_t interpreted = cpu::learned_counts.interpreted;
    EXPECT_EQ(ps2::native::learned_find(0x4000), nullptr);
    EXPECT_EQ(cpu::learned_counts.interpreted - interpreted, 1u);
    mem::wr32(0x4004, 0x22222222);
    EXPECT_EQ(ps2::native::learned_find(0x4000), code);
}

TEST_F(Learned, StateLoadForcesAComparison) {
    put(0x5000, {0x55555555});
    ASSERT_TRUE(load(make_blob({{4, 0x5000, {{0x5000, {0x55555555}}}}})));
    ASSERT_NE(ps2::native::learned_find(0x5000), nullptr);
    const uint64_t words = cpu::learned_counts.words;
    const uint32_t gen = ps2::native::learned_gen;
    for (const core::Snap_Hook& h : core::snap_hooks) h.load(0);
    EXPECT_EQ(ps2::native::learned_gen, gen + 1);
    ASSERT_NE(ps2::native::learned_find(0x5000), nullptr);
    EXPECT_EQ(cpu::learned_counts.words - words, 1u);
    // An instruction-cache flush steps the generation alone, with no store
    // that moves the code epoch: the variant is compared again all the same.
    ps2::native::learned_gen++;
    ASSERT_NE(ps2::native::learned_find(0x5000), nullptr);
    EXPECT_EQ(cpu::learned_counts.words - words, 2u);
    ASSERT_NE(ps2::native::learned_find(0x5000), nullptr);
    EXPECT_EQ(cpu::learned_counts.words - words, 2u);
}

TEST_F(Learned, CallsRunLearnedCode) {
    put(0x6000, {addiu(V0, ZERO, 1), jr(RA), NOP});
    ASSERT_TRUE(load(make_blob({{4, 0x6000, {{0x6000, {addiu(V0, ZERO, 1), jr(RA), NOP}}}}})));
    set_reg(RA, 0xDEAD0);
    cpu::call(0x6000);
    EXPECT_EQ(reg(V0), 100u);  // the learned code's value, not the interpreted 1
    EXPECT_EQ(cpu::learned_top, nullptr);
    mem::wr32(0x6000, addiu(V0, ZERO, 2));  // a guest store into the verified code
    cpu::call(0x6000);
    EXPECT_EQ(reg(V0), 2u);  // changed words: interpreted
}

TEST_F(Learned, RefusedEntriesCountDistinctAddressesWithoutCode) {
    put(0x7000, {0x77777777});
    ASSERT_TRUE(load(make_blob({{4, 0x7000, {{0x7000, {0x77777777}}}}})));
    const ps2::native::Learned_Refused list[] = {{0x7000, {}}, {0x9000, {}}, {0x8000, {}}, {0x9000, {}}};
    ::testing::internal::CaptureStderr();
    ps2::native::learned_refuse(list);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("learned: 2 EE entries left to the interpreter open no LEARN run"), std::string::npos) << err;
}

// The imports that learned native code calls, with the learned function's
// run pushed as the learned call path does.
struct Learned_Imports : Interp {
    cpu::Learned_Run l{};
    void enter_learned(uint32_t entry, uint32_t ra) {
        set_reg(RA, ra);
        l = {{ra, uint32_t(reg(SP)), 0, true, false}, entry, nullptr};
        cpu::learned_top = &l;
    }
    void TearDown() override { cpu::learned_top = nullptr; }
};

TEST_F(Learned_Imports, OwnReturnDoesNothing) {
    enter_learned(0x3000, 0x1100);
    ps2::native::learned_jr(0x3010);
    EXPECT_FALSE(cpu::state.unwinding);
    EXPECT_EQ(cpu::interp_counts.jumps, 0u);
}

TEST_F(Learned_Imports, ReturnToNoCallContinuesInterpreted) {
    // The learned code returns to 0x3400, where no call returns: the rest of
    // the function is interpreted there, up to its own return.
    put(0x3400, {addiu(V0, ZERO, 9), lui(RA, 0), ori(RA, RA, 0x1100), jr(RA), NOP});
    enter_learned(0x3000, 0x1100);
    set_reg(RA, 0x3400);
    ps2::native::learned_jr(0x3010);
    EXPECT_EQ(reg(V0), 9u);
    EXPECT_EQ(cpu::interp_counts.jumps, 1u);
}

TEST_F(Learned_Imports, GotoInterpretsAsPartOfTheFunction) {
    put(0x3800, {addiu(V0, ZERO, 7), jr(RA), NOP});
    enter_learned(0x3000, 0x1100);
    ps2::native::learned_goto(0x3020, 0x3800);
    EXPECT_EQ(reg(V0), 7u);
    cpu::learned_top = nullptr;
    set_reg(V0, 0);
    set_reg(RA, 0x1100);
    ps2::native::learned_goto(0x3020, 0x3800);  // no learned function entered: a call
    EXPECT_EQ(reg(V0), 7u);
}

TEST_F(Learned_Imports, ReturnPastTheLearnedFunctionUnwindsToIt) {
    // Inside the learned function, an interpreted callee returns straight to
    // the learned function's caller: the unwind stops at its run, which the
    // learned code ends with learned_left.
    put(0x2000, {lui(RA, 0), ori(RA, RA, 0x1100), jr(RA), NOP, addiu(V1, V1, 1)});
    enter_learned(0x3000, 0x1100);
    set_reg(RA, 0x3040);
    cpu::call(0x2000);
    EXPECT_TRUE(cpu::state.unwinding);
    EXPECT_EQ(ps2::interp::unwind_learned, &l);
    ps2::native::learned_left();
    EXPECT_FALSE(cpu::state.unwinding);
    EXPECT_EQ(ps2::interp::unwind_learned, nullptr);
    EXPECT_EQ(cpu::interp_counts.unwinds, 1u);
    EXPECT_EQ(reg(V1), 0u);
}

}  // namespace
