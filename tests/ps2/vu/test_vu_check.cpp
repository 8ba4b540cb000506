// The checking mode and the start statistics: a source-built program that
// steps the interpreter's own pairs agrees with the interpreted run; the
// same program with one planted fault (a lane, a VI, a status bit that it
// claims to keep, another XGKICK packet, a wrong end pc, a memory byte)
// gives the report line with exactly that item; the machine and the GIF go
// on with the interpreted outcome; stale status bits are forgiven; reports
// stop after 20; the per-frame and end-of-run statistics count starts.

#include <bit>
#include <string>
#include <vector>

#include "core/core.h"
#include "tests/ps2/gif/packets.h"
#include "tests/ps2/vu/vu_asm.h"
#include "tests/ps2/vu/vu_fixture.h"

namespace {

using namespace vu_fixture;
using namespace vu_asm;

// A fault planted into the source-built program after the pair at pc.
struct Fault {
    uint32_t pc = ~0u;
    void (*apply)(vu::Vu& v) = nullptr;
    uint32_t end_shift = 0;  // added to the End pc
};
Fault fault;
int mirror_unit = 1;

// The interpreter's own steps, pair by pair, to the end of the program:
// a correct compiled program, until a fault is planted.
uint64_t mirror(uint32_t pc, int32_t* budget) {
    vu::Vu& v = mirror_unit ? vu::vu1 : vu::vu0;
    const uint32_t mask = vu::pc_mask(v);
    bool prev_e = false, prev_taken = false;
    uint32_t target = 0;
    while (*budget > 0) {
        const bool e_before = prev_e;
        *budget -= 1;
        const uint32_t here = pc;
        const uint32_t lower = vu::micro_word(v, pc), upper = vu::micro_word(v, pc + 4);
        const uint64_t br = vu::pair_step(v, upper, lower, pc, true);
        if (here == fault.pc && fault.apply) fault.apply(v);
        if (prev_taken) {
            pc = target & mask;
            for (uint32_t& h : v.vih) h = 0;
        } else {
            pc = (pc + 8) & mask;
        }
        if (e_before) return (pc + fault.end_shift) & mask;
        prev_e = (upper & E_BIT) != 0;
        prev_taken = (br & 1) != 0;
        target = uint32_t(br >> 32);
    }
    return uint64_t(1) << 32 | pc;
}

uint32_t fb(float f) { return std::bit_cast<uint32_t>(f); }

// A VU1 program with a division, a wait, a kick, a loop on a VI register
// and a store into data memory.
Program kick_program() {
    Program p;
    p.pair(UNOP, iaddiu(1, 0, 0x10));              // 0x00 kick address
    p.pair(up(ADD, XYZW, 3, 1, 2), iaddiu(2, 0, 3));  // 0x08 vf3 = vf1 + vf2, loop count
    p.pair(UNOP, xgkick(1));                        // 0x10
    p.pair(UNOP, qop(DIV, 1, 0, 2, 1));             // 0x18 Q = vf1.x / vf2.y
    p.pair(up(ADD, XYZW, 5, 5, 1), isubiu(2, 2, 1));  // 0x20 loop: vf5 += vf1
    p.pair(UNOP, ibne(2, 0, -2));                   // 0x28
    p.pair(UNOP, LNOP);                             // 0x30 delay slot
    p.pair(UNOP, WAITQ);                            // 0x38
    p.pair(up(MULq, XYZW, 4, 3, 0), LNOP);          // 0x40 vf4 = vf3 * Q
    p.pair(UNOP, sq(XYZW, 4, 0, 0x20));             // 0x48 store vf4 at qword 0x20
    p.pair(UNOP | E_BIT, LNOP);                     // 0x50
    p.pair(UNOP, LNOP);                             // 0x58
    return p;
}

class VuCheck : public Machine {
protected:
    void SetUp() override {
        Machine::SetUp();
        vu::micro_registry_reset(0);
        vu::micro_registry_reset(1);
        fault = Fault{};
        mirror_unit = 1;
        vu::vu_check_on = true;
        vu::vucheck_reports = 0;
        vu::vu1_kick_hash = 0;
    }
    void TearDown() override {
        vu::vu_check_on = saved_check;
        vu::vu_stats_on[0] = saved_stats[0];
        vu::vu_stats_on[1] = saved_stats[1];
        vu::vu_starts_compiled[0] = vu::vu_starts_compiled[1] = 0;
        vu::vu_starts_interpreted[0] = vu::vu_starts_interpreted[1] = 0;
    }
    // Loads the kick program with its packet and registers the mirror for it.
    void load_kick_program(uint32_t status_mask) {
        using namespace packets;
        const Program p = kick_program();
        words_ = p.words;
        p.load(vu::vu1_micro, sizeof vu::vu1_micro, 0);
        vu::micro_gen_bump(1);
        const std::vector<uint8_t> packet = cat({bytes({tag(1, true, IMAGE, 0, 0)}), image(1, 0x40)});
        std::memcpy(vu::vu1_mem + 0x10 * 16, packet.data(), packet.size());
        const std::vector<uint8_t> other = cat({bytes({tag(1, true, IMAGE, 0, 0)}), image(1, 0x90)});
        std::memcpy(vu::vu1_mem + 0x30 * 16, other.data(), other.size());
        const vu::Micro_Range r{0, words_};
        vu::micro_register(vu::vu_registries[1], std::span(&r, 1), mirror, nullptr, status_mask);
        vu::vu1.vf[1].u[0] = fb(3.0f), vu::vu1.vf[1].u[1] = fb(-1.5f), vu::vu1.vf[1].u[2] = fb(1e30f);
        vu::vu1.vf[1].u[3] = fb(0.25f);
        vu::vu1.vf[2].u[0] = fb(7.0f), vu::vu1.vf[2].u[1] = fb(2.0f), vu::vu1.vf[2].u[2] = fb(-1e30f);
        vu::vu1.vf[2].u[3] = 0x7F800000;
    }
    // One checked start; answers the log lines.
    std::vector<std::string> checked_start() {
        testing::internal::CaptureStderr();
        vu::vu1_start(0);
        const std::string text = testing::internal::GetCapturedStderr();
        std::vector<std::string> lines;
        size_t at = 0;
        while (at < text.size()) {
            const size_t nl = text.find('\n', at);
            lines.push_back(text.substr(at, nl - at));
            at = nl == std::string::npos ? text.size() : nl + 1;
        }
        return lines;
    }
    std::vector<uint32_t> words_;
    // The settings as the process had them; a test calls SetUp again for
    // each of its cases, so they are kept once, here.
    const bool saved_check = vu::vu_check_on;
    const bool saved_stats[2] = {vu::vu_stats_on[0], vu::vu_stats_on[1]};
};

TEST_F(VuCheck, ACorrectProgramAgreesAndTheMachineMatchesAnUncheckedRun) {
    load_kick_program(0xFFF);
    vu::vu_check_on = false;
    const vu::Vu start = vu::vu1;
    vu::vu1_start(0);
    const vu::Vu plain = vu::vu1;
    const std::vector<uint8_t> plain_mem(vu::vu1_mem, vu::vu1_mem + vu::VU1_MEM);
    const std::vector<gs_sink::Event> plain_gs = gs_sink::events;
    ASSERT_EQ(gs_sink::count(gs_sink::Kind::Image), 1u);

    // The same start checked: no report, the same machine, the same packets.
    gs_sink::clear();
    const std::span<uint8_t> m = vu::vu1.mem, u = vu::vu1.micro;
    vu::vu1 = start;
    vu::vu1.mem = m, vu::vu1.micro = u;
    std::memset(vu::vu1_mem + 0x20 * 16, 0, 16);
    vu::vu_check_on = true;
    EXPECT_EQ(checked_start(), std::vector<std::string>{});
    EXPECT_EQ(std::memcmp(&vu::vu1, &plain, vu::VU_COMPARED), 0);
    EXPECT_EQ(std::vector<uint8_t>(vu::vu1_mem, vu::vu1_mem + vu::VU1_MEM), plain_mem);
    EXPECT_EQ(gs_sink::events, plain_gs) << "the GIF gets the interpreted packet once";
    EXPECT_EQ(vu::vu_registries[1].programs[0]->runs, 2) << "once unchecked, once in the compiled run";
    EXPECT_EQ(vu::vucheck_reports, 0);
}

TEST_F(VuCheck, EachPlantedFaultGivesTheLineWithItsItem) {
    struct Case {
        const char* name;
        Fault fault;
        uint32_t status_mask;
        const char* items;   // the report's item list, from "kick" to the end
        const char* detail;  // a following line, or empty
    };
    const Case cases[] = {
        {"a wrong lane", {0x08, [](vu::Vu& v) { v.vf[3].u[1] ^= 1; }}, 0xFFF,
         "kick false vf true vi false acc false q false p false i false clip false mac false (",
         "  vf3 "},
        {"a wrong VI", {0x48, [](vu::Vu& v) { v.vi[9] = 0x1234; }}, 0xFFF,
         "kick false vf false vi true acc false", "  vi9 0000 / 1234"},
        {"another XGKICK packet", {0x10, [](vu::Vu&) { vu::vu1_kick_issue(0x30); }}, 0xFFF,
         "kick true vf false vi false", ""},
        {"a wrong end pc", {~0u, nullptr, 8}, 0xFFF, "tpc true parked false mem false", ""},
        {"a kept status bit", {0x50, [](vu::Vu& v) { v.status ^= 2; }}, 0xFFF, "status true", ""},
        {"a kept bit under a narrow mask", {0x50, [](vu::Vu& v) { v.status ^= 2; }}, 0xF, "status true", ""},
        {"a kept Q flag", {0x50, [](vu::Vu& v) { v.q_flags ^= 0x10; }}, 0xFFF, "status true", ""},
        {"a byte of data memory", {0x50, [](vu::Vu& v) { v.mem[0x200] ^= 1; }}, 0xFFF, "mem true", ""},
        {"the I register", {0x50, [](vu::Vu& v) { v.i = 2.0f; }}, 0xFFF, "i true", ""},
        {"a MAC flag", {0x50, [](vu::Vu& v) { v.mac ^= 0x80; }}, 0xFFF, "mac true", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        load_kick_program(c.status_mask);
        vu::vu1_start(0);  // the interpreted answer, checked
        const vu::Vu want = vu::vu1;
        const std::vector<uint8_t> want_mem(vu::vu1_mem, vu::vu1_mem + vu::VU1_MEM);
        const size_t want_images = gs_sink::count(gs_sink::Kind::Image);
        ASSERT_EQ(vu::vucheck_reports, 0);
        // Again from the same start, with the fault.
        SetUp();
        load_kick_program(c.status_mask);
        fault = c.fault;
        const std::vector<std::string> lines = checked_start();
        ASSERT_GE(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind("vucheck: vu1 program 0 entry 0000 differs: ", 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find(c.items), std::string::npos) << lines[0];
        if (*c.detail) {
            ASSERT_GE(lines.size(), 2u);
            EXPECT_EQ(lines[1].rfind(c.detail, 0), 0u) << lines[1];
        } else {
            EXPECT_EQ(lines.size(), 1u);
        }
        EXPECT_EQ(std::memcmp(&vu::vu1, &want, vu::VU_COMPARED), 0) << "the interpreted outcome stands";
        EXPECT_EQ(std::vector<uint8_t>(vu::vu1_mem, vu::vu1_mem + vu::VU1_MEM), want_mem);
        EXPECT_EQ(gs_sink::count(gs_sink::Kind::Image), want_images) << "only the interpreted packets";
    }
}

TEST_F(VuCheck, TheReportNamesBothValuesOfStatusAndMac) {
    load_kick_program(0xFFF);
    fault = {0x50, [](vu::Vu& v) {
                 v.status = 0x0ABC;
                 v.mac = 0x1234;
             }};
    checked_start();
    const uint32_t status = vu::vu1.status, mac = vu::vu1.mac;
    SetUp();
    load_kick_program(0xFFF);
    fault = {0x50, [](vu::Vu& v) {
                 v.status = 0x0ABC;
                 v.mac = 0x1234;
             }};
    const std::vector<std::string> lines = checked_start();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(core::fmt("mac true (%04x/1234) status true (%04x/0abc)", mac, status)),
              std::string::npos)
        << lines[0];
}

TEST_F(VuCheck, StaleStatusBitsAreForgiven) {
    // The program keeps bits 0-3: a sticky bit or a divide flag it leaves
    // out of date is no difference, and the interpreted status stands.
    const Fault forgiven[] = {
        {0x50, [](vu::Vu& v) { v.status ^= 0x40; }},
        {0x50, [](vu::Vu& v) { v.status ^= 0x800; }},
        {0x50, [](vu::Vu& v) { v.q_flags ^= 0x10; }},
    };
    for (const Fault& f : forgiven) {
        SetUp();
        load_kick_program(0xF);
        fault = f;
        EXPECT_EQ(checked_start(), std::vector<std::string>{});
        EXPECT_EQ(vu::vu1_status_stale, 0u) << "the checked run's stale bits never reach the machine";
    }
    // Keeping nothing forgives every status bit.
    SetUp();
    load_kick_program(0);
    fault = {0x50, [](vu::Vu& v) { v.status ^= 0x3; }};
    EXPECT_EQ(checked_start(), std::vector<std::string>{});
}

TEST_F(VuCheck, TheTwentyFirstReportIsSilent) {
    int reports = 0;
    for (int k = 0; k < 21; k++) {
        SetUp();
        vu::vucheck_reports = k;
        load_kick_program(0xFFF);
        fault = {0x08, [](vu::Vu& v) { v.vf[3].u[0] ^= 1; }};
        const std::vector<std::string> lines = checked_start();
        if (!lines.empty() && lines[0].rfind("vucheck:", 0) == 0) reports++;
    }
    EXPECT_EQ(reports, 20);
    EXPECT_EQ(vu::vucheck_reports, 20);
}

TEST_F(VuCheck, StartsWithoutAProgramRunOnce) {
    Program p;
    p.pair(UNOP, iaddiu(4, 4, 1));
    p.pair(UNOP | E_BIT, LNOP);
    p.pair(UNOP, LNOP);
    p.load(vu::vu1_micro, sizeof vu::vu1_micro, 0x200);
    p.load(vu::vu0_micro, sizeof vu::vu0_micro, 0x200);
    vu::micro_gen_bump(0);
    vu::micro_gen_bump(1);
    vu::vu1_start(0x200);
    vu::vu0_call_micro(0x200);
    EXPECT_EQ(vu::vu1.vi[4], 1);
    EXPECT_EQ(vu::vu0.vi[4], 1);
}

TEST_F(VuCheck, Vu0StartsAreCheckedToo) {
    Program p;
    p.pair(up(ADD, XYZW, 3, 1, 2), iaddiu(4, 4, 3));
    p.pair(UNOP | E_BIT, LNOP);
    p.pair(UNOP, LNOP);
    p.load(vu::vu0_micro, sizeof vu::vu0_micro, 0x100);
    vu::micro_gen_bump(0);
    const vu::Micro_Range r{0x100, p.words};
    vu::micro_register(vu::vu_registries[0], std::span(&r, 1), mirror, nullptr, 0xFFF);
    mirror_unit = 0;
    vu::vu0.vf[1].f[0] = 1.0f;
    testing::internal::CaptureStderr();
    vu::vu0_call_micro(0x100);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(vu::vu0.vi[4], 3);
    EXPECT_EQ(vu::vu_registries[0].programs[0]->runs, 1);
    fault = {0x100, [](vu::Vu& v) { v.vi[4] = 9; }};
    testing::internal::CaptureStderr();
    vu::vu0_call_micro(0x100);
    const std::string text = testing::internal::GetCapturedStderr();
    EXPECT_EQ(text.rfind("vucheck: vu0 program 0 entry 0100 differs: kick false vf false vi true", 0), 0u) << text;
    EXPECT_NE(text.find("\n  vi4 0006 / 0009\n"), std::string::npos) << text;
    EXPECT_EQ(vu::vu0.vi[4], 6) << "the interpreted outcome stands";
}

TEST_F(VuCheck, StatisticsCountStartsPerFrameAndListPrograms) {
    vu::vu_check_on = false;
    vu::vu_stats_on[1] = true;
    vu::vu_stats_on[0] = false;
    load_kick_program(0xFFF);
    Program other;
    other.pair(UNOP | E_BIT, LNOP);
    other.pair(UNOP, LNOP);
    other.load(vu::vu1_micro, sizeof vu::vu1_micro, 0x800);
    vu::micro_gen_bump(1);
    for (int k = 0; k < 100; k++) vu::vu1_start(k < 60 ? 0 : 0x800);
    testing::internal::CaptureStderr();
    vu::vu_starts_report(300);
    vu::vu_starts_report(600);
    vu::vu_stats_dump();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "vu1 starts to f300: 60 compiled, 40 interpreted\n"
              "vu1 starts to f600: 0 compiled, 0 interpreted\n"
              "vu1 program 0 at 0000, 12 pairs: 60 runs, 1 checks, 0 misses\n");
}

}  // namespace
