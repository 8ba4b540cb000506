// Source-text VU packages: their text compiles warning-free for both units
// and every status demand (the corpus, random well-formed programs, every
// upper and lower code), and the programs built from it, loaded into this
// process and registered, agree with the interpreter under the checking
// mode from random states: the Vu record, data memory and GIF packets.
#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/core.h"
#include "tests/recomp/host_compiler.h"
#include "recomp/vu/emit_internal.h"
#include "recomp/vu/vu.h"
#include "tests/ps2/gif/packets.h"
#include "tests/ps2/vu/vu_asm.h"
#include "tests/ps2/vu/vu_fixture.h"
#include "tests/recomp/vu/vu_corpus.h"
#include "tests/recomp/vu/vu_runs.h"

namespace {

using namespace vu_fixture;
using namespace vu_asm;
using namespace vu_corpus;
namespace rvu = recomp::vu;

std::string run_compiler(const std::string& args) { return host_compiler::run(args); }

std::string temp_dir() {
    std::string t = (std::filesystem::temp_directory_path() / "zl_vusrc_XXXXXX").string();
    if (!mkdtemp(t.data())) return {};
    return t;
}

struct Package {
    std::string text;
    rvu::Vu_Tally tally;
    int64_t pairs = 0;
};

Package package(const std::vector<rvu::Vu_Program>& programs, int unit) {
    Package p;
    p.text = rvu::vu_package_text(programs, unit ? rvu::Unit::VU1 : rvu::Unit::VU0, "lw:ps2", p.tally, p.pairs);
    return p;
}

// The compiler's complaints about text; by default only its syntax and
// the warnings that need no optimiser.
std::string syntax_errors(const std::string& text, const char* mode = "-fsyntax-only") {
    const std::string dir = temp_dir();
    const std::string src = dir + "/code.cpp";
    core::write_whole(src, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    const std::string error = run_compiler(core::fmt("%s -Wall -Wextra -Werror %s", mode, src));
    std::filesystem::remove_all(dir);
    return error;
}

// The package built as a shared object and loaded: its register procedure.
using Register = void (*)();
Register load_package(const std::string& text, int unit, std::string& error) {
    const std::string dir = temp_dir();
    const std::string src = dir + "/code.cpp", so = dir + "/code.so";
    core::write_whole(src, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
#ifdef ZL_SOURCE_SANITIZE
    const char* sanitize = " -fsanitize=undefined -fno-sanitize-recover=undefined";
#else
    const char* sanitize = "";
#endif
    error = run_compiler(core::fmt("-O1 -fPIC -shared -Wall -Wextra -Werror%s -o %s %s", sanitize, so, src));
    Register r = nullptr;
    if (error.empty()) {
        void* h = dlopen(so.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!h) error = dlerror();
        else r = reinterpret_cast<Register>(dlsym(h, unit ? "_ZN3vu111register_fnEv" : "_ZN3vu011register_fnEv"));
        if (h && !r) error = "no register procedure";
    }
    std::filesystem::remove_all(dir);
    return r;
}

rvu::Vu_Program whole(const std::vector<uint32_t>& words) { return {words, std::vector<uint8_t>(words.size() / 2, 1), {0}}; }

// Every upper code with register fields that vary, then every extended code.
std::vector<uint32_t> every_upper(std::mt19937& rng) {
    Program p;
    for (uint32_t op = 0; op < 0x40; op++) p.pair(up(op, rng() % 16, rng() % 32, rng() % 32, rng() % 32), LNOP);
    for (uint32_t code = 0; code < 0x80; code++) p.pair(up2(code, rng() % 16, rng() % 32, rng() % 32), LNOP);
    p.pair(UNOP | E_BIT, LNOP);
    p.pair(UNOP, LNOP);
    return p.words;
}

// Every lower opcode but the branches, every first-table form of opcode
// 0x40 and every extended code, with fields that vary.
std::vector<uint32_t> every_lower(std::mt19937& rng, bool status_reads) {
    Program p;
    auto fields = [&](uint32_t w) { return w | (rng() & 0x01FFFFFFu); };
    for (uint32_t op = 0; op < 0x40; op++) {
        if (op >= 0x20 && op <= 0x2F) continue;
        if (!status_reads && (op == 0x14 || op == 0x16 || op == 0x17)) continue;
        p.pair(UNOP, fields(op << 25));
    }
    for (uint32_t f = 0; f < 0x3C; f++) p.pair(UNOP, lf(up(f, 0, rng() % 32, rng() % 32, rng() % 32)));
    for (uint32_t code = 0; code < 0x80; code++) p.pair(UNOP, lop2(code, rng() % 16, rng() % 32, rng() % 32));
    for (uint32_t op = 0x41; op < 0x80; op++) p.pair(UNOP, fields(op << 25));
    p.pair(UNOP | E_BIT, LNOP);
    p.pair(UNOP, LNOP);
    return p.words;
}

class VuSource : public vu_runs::Runs {};

TEST_F(VuSource, PackagesCompileForBothUnitsAndEveryStatusDemand) {
    std::mt19937 rng(57);
    const auto corpus = hand_corpus();
    for (int unit = 0; unit < 2; unit++)
        for (const uint32_t kept : {0u, 15u, 4095u}) {
            SCOPED_TRACE(core::fmt("vu%d keeping %d", unit, kept));
            std::vector<rvu::Vu_Program> programs;
            programs.push_back(whole(every_upper(rng)));
            programs.push_back(whole(every_lower(rng, false)));
            if (kept != 0) {
                Program flags;  // the status read that sets the demand
                flags.pair(UNOP, kept == 15 ? fsand(3, 5) : fsand(3, 0x40));
                flags.pair(UNOP | E_BIT, LNOP);
                flags.pair(UNOP, LNOP);
                programs.push_back(whole(flags.words));
            }
            if (kept == 4095) {
                programs.push_back(whole(every_lower(rng, true)));
                for (int k = 0; k < 6; k++) programs.push_back(whole(random_program(rng, unit, 10 + rng() % 30)));
                for (const auto& [name, prog] : corpus) programs.push_back(whole(prog.words));
            }
            // A program of the .vutext kind: no mask, entered anywhere.
            programs.push_back({kept == 4095 ? random_program(rng, 1, 12) : every_upper(rng), {}, {}});
            const Package p = package(programs, unit);
            ASSERT_EQ(rvu::status_kept_of(programs), kept);
            EXPECT_EQ(syntax_errors(p.text), "");
        }
}

TEST_F(VuSource, CorpusProgramsAgreeWithTheInterpreter) {
    const auto corpus = hand_corpus();
    std::mt19937 rng(5757);
    for (int unit = 0; unit < 2; unit++) {
        std::vector<rvu::Vu_Program> programs;
        std::vector<std::string> names;
        for (const auto& [name, prog] : corpus) {
            if (unit == 1 && name == "E bit at the last pair") continue;
            programs.push_back(whole(prog.words));
            names.push_back(name);
        }
        for (int k = 0; k < 30; k++) {
            programs.push_back(whole(random_program(rng, unit, 8 + rng() % 40)));
            names.push_back(core::fmt("random %d", k));
        }
        const Package p = package(programs, unit);
        std::string error;
        const Register reg = load_package(p.text, unit, error);
        ASSERT_EQ(error, "");
        for (size_t k = 0; k < programs.size(); k++) {
            SCOPED_TRACE(core::fmt("%s on vu%d", names[k], unit));
            SetUp();
            reg();
            load(unit, programs[k].words);
            for (int round = 0; round < 4; round++) {
                randomise(rng, unit);
                vu::Vu& v = unit ? vu::vu1 : vu::vu0;
                if (round == 0) v.vi[1] = 2;
                if (round == 1) v.vi[2] = v.vi[1];
                ASSERT_EQ(check_start(unit, 0), 0);
            }
            int64_t runs = 0;
            for (const vu::Vu_Compiled* c : vu::vu_registries[unit].programs) runs += c->runs;
            EXPECT_GE(runs, 4);
        }
    }
}

}  // namespace

namespace {

// Every upper kind and the lower kinds that keep to the data memory, from
// registers, ACC and memory at the float edges (NaN and infinity patterns,
// denormals, both zeros, the largest value): the helpers' console
// arithmetic bit for bit.
TEST_F(VuSource, ProgramsAtTheFloatEdgesAgreeWithTheInterpreter) {
    std::mt19937 rng(0xED6E);
    for (int unit = 0; unit < 2; unit++) {
        std::vector<rvu::Vu_Program> programs;
        for (int k = 0; k < 24; k++) {
            programs.push_back(whole(edge_program(rng, unit)));
        }
        std::string error;
        const Register reg = load_package(package(programs, unit).text, unit, error);
        ASSERT_EQ(error, "");
        for (size_t k = 0; k < programs.size(); k++) {
            SCOPED_TRACE(core::fmt("program %d on vu%d", k, unit));
            SetUp();
            reg();
            load(unit, programs[k].words);
            for (int round = 0; round < 3; round++) {
                randomise_edges(rng, unit);
                ASSERT_EQ(check_start(unit, 0), 0);
            }
        }
    }
}

// Products whose exact value lies just below the smallest normal are the
// signed zero: the largest of them, truncated to 24 bits, would convert up to
// 2^-126, which random edges hardly meet. Lanes: that one, its negative,
// exactly 2^-126, and a product just above it.
TEST_F(VuSource, ProductsJustBelowTheSmallestNormalAreZero) {
    Program p;
    p.pair(up(MUL, XYZW, 3, 1, 2), LNOP);          // MUL vf3, vf1, vf2
    p.pair(up(0x18, XYZW, 5, 1, 2), LNOP);         // MULx vf5, vf1, vf2x
    p.pair(UNOP | E_BIT, LNOP);
    p.pair(UNOP, LNOP);
    const uint32_t a[4] = {0x3f7fffff, 0xbf7fffff, 0x3f800000, 0x3f7fffff}, b[4] = {0x00800000, 0x00800000, 0x00800000, 0x00800001};
    const uint32_t mul[4] = {0, 0x80000000, 0x00800000, 0x00800000}, mulx[4] = {0, 0x80000000, 0x00800000, 0};
    for (int unit = 0; unit < 2; unit++) {
        SCOPED_TRACE(core::fmt("vu%d", unit));
        std::string error;
        const Register reg = load_package(package({whole(p.words)}, unit).text, unit, error);
        ASSERT_EQ(error, "");
        SetUp();
        reg();
        load(unit, p.words);
        std::mt19937 rng(3);
        randomise(rng, unit);
        vu::Vu& v = unit ? vu::vu1 : vu::vu0;
        for (int k = 0; k < 4; k++) v.vf[1].u[k] = a[k], v.vf[2].u[k] = b[k];
        EXPECT_EQ(check_start(unit, 0), 0);
        for (int k = 0; k < 4; k++) {
            EXPECT_EQ(v.vf[3].u[k], mul[k]) << "lane " << k;
            EXPECT_EQ(v.vf[5].u[k], mulx[k]) << "lane " << k;
        }
        EXPECT_EQ(vu::vu_registries[unit].programs[0]->runs, 1);
    }
}

// The parts of the cases that need their own memory: a register
// jump out of the program, a parked VU0 wait loop that CTC2 resumes, and
// XGKICK with stores into the packet.
TEST_F(VuSource, JumpsOutParksAndKicksAgreeWithTheInterpreter) {
    Program tail;
    tail.pair(UNOP, iaddiu(7, 0, 0x33));
    tail.pair(UNOP | E_BIT, LNOP);
    tail.pair(UNOP, LNOP);
    Program wait;
    wait.pair(UNOP, iaddiu(2, 2, 1));       // 0x00
    wait.pair(0x000002FF, ibeq(1, 0, -1));  // 0x08: wait while vi1 == 0
    wait.pair(0x000002FF, LNOP);            // 0x10 delay slot
    wait.pair(UNOP, iaddiu(3, 1, 2));       // 0x18
    wait.pair(UNOP | E_BIT, LNOP);
    wait.pair(UNOP, LNOP);
    const std::vector<Program> kicks = {kick_with_stores(1), kick_with_stores(8)};
    for (int unit = 0; unit < 2; unit++) {
        SCOPED_TRACE(core::fmt("vu%d", unit));
        std::vector<rvu::Vu_Program> programs = {whole(jump_out().words), whole(wait.words)};
        if (unit == 1)
            for (const Program& p : kicks) programs.push_back(whole(p.words));
        std::string error;
        const Register reg = load_package(package(programs, unit).text, unit, error);
        ASSERT_EQ(error, "");
        vu::Vu& v = unit ? vu::vu1 : vu::vu0;
        std::mt19937 rng(7);

        SetUp();
        reg();
        std::vector<uint32_t> mem(0x400 / 4);
        for (size_t k = 0; k < mem.size(); k += 2) mem[k] = LNOP, mem[k + 1] = UNOP;
        const std::vector<uint32_t> out = jump_out().words;
        std::copy(out.begin(), out.end(), mem.begin());
        std::copy(tail.words.begin(), tail.words.end(), mem.begin() + 0x200 / 4);
        load(unit, mem);
        randomise(rng, unit);
        EXPECT_EQ(check_start(unit, 0), 0);
        EXPECT_EQ(v.vi[7], 0x33) << "the interpreter went on at the target";
        EXPECT_EQ(v.vi[4], 1) << "the delay slot ran";
        EXPECT_EQ(vu::vu_registries[unit].programs[0]->runs, 1);

        if (unit == 0) {
            SetUp();
            reg();
            load(0, wait.words);
            vu::vu0.vi[1] = 0;
            EXPECT_EQ(check_start(0, 0), 0);
            EXPECT_TRUE(vu::vu0_parked);
            EXPECT_EQ(vu::vu0.tpc, 0x08u);
            EXPECT_EQ(vu::vu_registries[0].programs[1]->runs, 1);
            vu::vu_check_on = false;
            vu::vu0_ctrl_write(1, 5);  // CTC2 vi1 resumes the loop
            EXPECT_FALSE(vu::vu0_parked);
            EXPECT_EQ(vu::vu0.vi[3], 7);
            EXPECT_EQ(vu::vu0.vi[2], 1);
            continue;
        }
        for (size_t k = 0; k < kicks.size(); k++) {
            SetUp();
            reg();
            load(1, kicks[k].words);
            randomise(rng, 1);
            kick_packets();
            gs_sink::clear();
            EXPECT_EQ(check_start(1, 0), 0);
            EXPECT_EQ(gs_sink::count(gs_sink::Kind::Image), 3u) << "two pieces and one packet, sent once";
            EXPECT_EQ(vu::vu_registries[1].programs[2 + k]->runs, 1);
        }
    }
}

// ---------------------------------------------------------------------------
// The text itself, where a case shows a rule that the differential runs
// cannot see.

std::string text_of(const std::vector<rvu::Vu_Program>& programs, int unit, rvu::Vu_Tally* tally = nullptr) {
    Package p = package(programs, unit);
    if (tally) *tally = p.tally;
    return p.text;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(VuSourceText, TablesLabelsAndExits) {
    Program e;  // an E bit at 0x0100
    for (int k = 0; k < 32; k++) e.pair(UNOP, LNOP);
    e.pair(UNOP | E_BIT, LNOP);
    e.pair(UNOP, LNOP);
    Program jalr;  // JALR vi15 at 0x0040
    for (int k = 0; k < 8; k++) jalr.pair(UNOP, LNOP);
    jalr.pair(UNOP, low(0x25, 0, 15, 3, 0));
    jalr.pair(UNOP, iaddiu(4, 0, 1));
    jalr.pair(UNOP | E_BIT, LNOP);
    jalr.pair(UNOP, LNOP);
    Program branch_in_slot;
    branch_in_slot.pair(UNOP, b(2));
    branch_in_slot.pair(UNOP, b(2));
    branch_in_slot.pair(UNOP | E_BIT, LNOP);
    branch_in_slot.pair(UNOP, LNOP);
    std::vector<uint32_t> nine(9, LNOP);
    for (size_t k = 1; k < 9; k += 2) nine[k] = UNOP;
    Program wait;  // a settled wait loop on VU0
    wait.pair(UNOP, iaddiu(2, 2, 1));
    wait.pair(0x000002FF, ibeq(1, 0, -1));  // 0x08
    wait.pair(0x000002FF, LNOP);
    wait.pair(UNOP | E_BIT, LNOP);
    wait.pair(UNOP, LNOP);
    Program order2;  // ADD into vf1 beside LQ into vf1
    order2.pair(up(0x28, XYZW, 1, 2, 3), lq(XYZW, 1, 0, 4));
    order2.pair(up(0x28, 0, 1, 2, 3), lq(XYZW, 1, 0, 4));
    order2.pair(UNOP | E_BIT, LNOP);
    order2.pair(UNOP, LNOP);
    rvu::Vu_Program entered = whole(e.words);
    entered.entries = {0, 0x10};
    struct Case {
        const char* name;
        rvu::Vu_Program program;
        std::vector<std::string> parts;
        int unit = 1;
    };
    const std::vector<Case> cases = {
        {"a second entry falls through from the case before", entered,
         {"\t\tcase 0x0000: {", "\t\t}\n\t\t[[fallthrough]];\n\t\tcase 0x0010: {"}},
        {"a wait loop parks on a taken pass after a taken pass while settled", whole(wait.words),
         {"\t\t\tif (tk) {", "\t\t\t\tif (lap == 0x0008 && vu::vu_settled(v)) {return vu::out(budget, left, 0x0008, vu::Park);}\n"
          "\t\t\t\tlap = 0x0008;", "\t\t\t} else {\n\t\t\t\tlap = ~u32(0);"}, 0},
        {"order 2: the lower sees vf1 from before, the upper's result stays", whole(order2.words),
         {"\t\t\t{\n\t\t\tconst Vreg saved = vf[1];", "const Vreg result = vf[1];\n\t\t\tvf[1] = saved;",
          "vf[1].u = q;}\n\t\t\tvf[1] = result;\n\t\t\t}",
          "const Vreg result = vf[1];\n\t\t\tvf[1] = saved;", "vf[1].u = q;}\n\t\t\t(void)result;\n\t\t\t}"}},
        {"a 9-word table has a line of eight words and a line of one", {nine, {}, {}},
         {"constexpr u32 code_0[9] = {\n\t0x" + core::fmt("%08x, 0x%08x, 0x%08x, 0x%08x, 0x%08x, 0x%08x, 0x%08x, 0x%08x,\n\t0x%08x,\n};\n",
                                                          LNOP, UNOP, LNOP, UNOP, LNOP, UNOP, LNOP, UNOP, LNOP).substr(0),
          "\tvu::vu1_register(code_0, run_0, 0x000);"}},
        {"an E bit at 0x0100 returns 0x0110", whole(e.words), {"return vu::out(budget, left, 0x0110, vu::End);"}},
        {"JALR vi15 at 0x0040 links 0xa before its delay slot", whole(jalr.words),
         {"\t\t\tconst bool tk = true;", "\t\t\tvi[15] = 0xa;", "\t\t\tvi[4] = vi[0] + 0x1;", "\t\t\tif (tk) {"}},
        {"a branch in a delay slot leaves at its own pc", whole(branch_in_slot.words),
         {"\t\tcase 0x0000: {\n\t\t\treturn vu::out(budget, left, 0x0000, vu::Leave);"}},
        {"the first pair's label has no fallthrough", whole(e.words), {"\t\tswitch (pc) {\n\t\tcase 0x0000: {\n"}},
    };
    // Straight-line pairs between the entries share one case, though
    // nothing is clamped there.
    EXPECT_FALSE(has(text_of({entered}, 1), "case 0x0008:"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string t = text_of({c.program}, c.unit);
        size_t at = 0;  // the parts stand in this order
        for (const std::string& part : c.parts) {
            const size_t found = t.find(part, at);
            EXPECT_NE(found, std::string::npos) << part << "\nin\n" << t;
            if (found != std::string::npos) at = found + part.size();
        }
    }
}

}  // namespace

namespace {

// COP2 macro words: what one statement holds, and what stays with the
// interpreter.
TEST(VuSourceText, MacroInstructions) {
    auto cop2 = [](uint32_t w) { return 0x4A000000u | w; };
    struct Case {
        const char* name;
        uint32_t word;
        bool handled;
        std::vector<std::string> parts;  // in order; none for an empty text
    };
    const std::vector<Case> cases = {
        {"VCALLMS 0x10 starts at byte 0x80", cop2(0x10u << 6 | 0x38), true, {"vu::vu0_call_micro(0x80);"}},
        {"VCALLMSR starts at CMSAR0", cop2(0x39), true, {"vu::vu0_call_micro(vu::vu0.cmsar * 8);"}},
        {"VWAITQ only completes what is in flight", cop2(up2(0x3B, 0, 0, 0)), true, {"macro_done(vu::vu0);"}},
        {"VNOP only completes what is in flight", cop2(UNOP), true, {"macro_done(vu::vu0);"}},
        {"VRNEXT stays with the interpreter", cop2(up2(0x40, 15, 1, 0)), false, {}},
        {"VISWR's neighbour 0x33 stays with the interpreter", cop2(0x33), false, {}},
        {"VADDx sets status and clears its stale bits", cop2(up(0x00, X, 1, 2, 3)), true,
         {"{auto& v = vu::vu0; auto& vf = v.vf; vu::vu0_status_stale &= ~0xfu; {const f4 s = clamp4(vf[2].f); ",
          "v.mac = mac4(x, 0x8); put_status(v); vf[1].f[0] = x[0];} macro_done(vu::vu0);}"}},
        {"VDIV sets its flags, Q and the result in flight", cop2(up2(0x38, 1u << 2 | 2u, 5, 4)), true,
         {"div_flags(v, vf[4].f[2], vf[5].f[1]); ", "v.q = fdiv(vf[4].f[2], vf[5].f[1]);", "v.q_next = v.q;"}},
        {"VLQI goes through the window check", cop2(up2(0x34, XYZW, 3, 2)), true,
         {"auto& vi = v.vi;", "if (((vi[2] + 0x0) & 0x400) != 0) {vu::vu0_lower(0x81e3137c, 0xffffffff);} else {",
          "u4& q = mq(v, vi[2], vu::VU0_MEM); vf[3].u = q; vi[2] += 1; vi[0] = 0;}"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const rvu::Macro_Text m = rvu::emit_macro(c.word);
        EXPECT_EQ(m.handled, c.handled);
        if (c.parts.empty()) {
            EXPECT_EQ(m.text, "");
        } else if (c.parts.size() == 1) {
            EXPECT_EQ(m.text.find('\n'), std::string::npos) << "one line";
        }
        size_t at = 0;
        for (const std::string& part : c.parts) {
            const size_t found = m.text.find(part, at);
            EXPECT_NE(found, std::string::npos) << part << "\nin\n" << m.text;
            if (found != std::string::npos) at = found + part.size();
        }
    }
}

// Lower and upper rules that the text shows directly: what writes nothing,
// what falls back and under which name, and the clamp variables.
TEST(VuSourceText, PairTextAndCounts) {
    auto one = [](uint32_t upper, uint32_t lower, int unit, rvu::Vu_Tally& tally) {
        Program p;
        p.pair(upper, lower);
        p.pair(UNOP | E_BIT, LNOP);
        p.pair(UNOP, LNOP);
        const std::string t = text_of({whole(p.words)}, unit, &tally);
        return t.substr(t.find("u64 run_0("));
    };
    struct Case {
        const char* name;
        uint32_t upper, lower;
        int unit;
        std::string count;  // the one name counted, or none
        std::vector<std::string> parts, absent;
    };
    const std::vector<Case> cases = {
        {"FSSET makes the pair the interpreter's", UNOP, fsset(0xFC0), 1, "pair", {"vu::vu1_pair(0x000002ff, 0x2a2007c0, 0x0000);"}, {}},
        {"upper 30 falls back by its opcode", up(0x30, XYZW, 1, 2, 3), LNOP, 1, "upper 30", {"vu::vu1_upper(0x01e31070);"}, {}},
        {"LQ into vf0, IADDIU into vi0 and IADD into vi0 write nothing", up(0x28, 0, 0, 1, 2) , lq(XYZW, 0, 1, 2), 1, "", {}, {"mq("}},
        {"XTOP on VU0 falls back", UNOP, lop2(0x68, 0, 3, 0), 0, "lower 40 special 68", {"vu::vu0_lower(0x"}, {}},
        {"XITOP on VU0 reads VIF0", UNOP, lop2(0x69, 0, 3, 0), 0, "", {"vi[3] = u16(vu::vifs[0].itop);"}, {}},
        {"ISW.xw stores vi[it] zero-extended in lanes 0 and 3", UNOP, low(0x05, X | W, 4, 2, 3), 1, "",
         {"{u4& q = mq(v, vi[2] + 0x3, vu::VU1_MEM); const u32 x = u32(vi[4]); q[0] = x; q[3] = x;}"}, {}},
        {"ILW.yz loads lane z", UNOP, low(0x04, Y | Z, 4, 2, 3), 1, "", {"vi[4] = u16(mq(v, vi[2] + 0x3, vu::VU1_MEM)[2]);"}, {}},
        {"MR32 rotates the lanes", UNOP, lop2(0x31, XYZW, 1, 2), 1, "",
         {"vf[1].u[0] = r[1]; vf[1].u[1] = r[2]; vf[1].u[2] = r[3]; vf[1].u[3] = r[0];}"}, {}},
        {"LQD on VU0 checks the window below its base", UNOP, lop2(0x36, X, 1, 2), 0, "",
         {"if (((vi[2] + 0xffff) & 0x400) != 0) {vu::vu0_lower(", "vi[2] -= 1; u4& q = mq(v, vi[2], vu::VU0_MEM); vf[1].u[0] = q[0]; vi[0] = 0;}"}, {}},
        {"DIV writes Q in flight and then its flags", UNOP, qop(DIV, 1, 0, 2, 3), 1, "",
         {"v.q_next = fdiv(vf[1].f[0], vf[2].f[3]);", "v.q_flags = div_bits(vf[1].f[0], vf[2].f[3]);",
          "v.q_at = v.cycle + 7; v.pend |= 3;"}, {}},
        {"an unknown lower makes the pair the interpreter's", UNOP, 0x7Fu << 25, 1, "pair", {"vu::vu1_pair(0x000002ff, 0xfe000000"}, {}},
        {"MAXi reads I unclamped", up(0x1D, XYZW, 1, 2, 0), LNOP, 1, "", {"vmax(s, spu(std::bit_cast<u32>(v.i)))"}, {"const u4 t ="}},
        {"FTOI4.xy converts two lanes, scaled, without flags", up2(0x15, X | Y, 5, 6), LNOP, 1, "",
         {"const i4 x = cvt_w4(s, 16); vf[5].i[0] = x[0]; vf[5].i[1] = x[1];}"}, {"mac4"}},
        {"FTOI12.xyzw writes its register at once", up2(0x16, XYZW, 5, 6), LNOP, 1, "",
         {"const i4 x = cvt_w4(s, 4096); vf[5].i = x;}"}, {"vf[5].i[0]"}},
        {"an I-bit pair loads I after its upper", up(0x22, XYZW, 1, 2, 0) | I_BIT, 0x40400000, 1, "",
         {"fclamp(v.i)", "v.i = std::bit_cast<f32>(u32(0x40400000));"}, {"v.q_at"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rvu::Vu_Tally tally;
        const std::string t = one(c.upper, c.lower, c.unit, tally);
        if (c.count.empty()) {
            EXPECT_TRUE(tally.empty());
        } else {
            EXPECT_EQ(tally, (rvu::Vu_Tally{{c.count, 1}}));
        }
        size_t at = 0;
        for (const std::string& part : c.parts) {
            const size_t found = t.find(part, at);
            EXPECT_NE(found, std::string::npos) << part << "\nin\n" << t;
            if (found != std::string::npos) at = found + part.size();
        }
        for (const std::string& part : c.absent) EXPECT_FALSE(has(t, part)) << part;
    }
}

// A lower the text cannot express is counted by its opcode, when the pair
// reaches the lower text.
TEST(VuSourceText, LowerMissesAreCountedByName) {
    struct Case {
        uint32_t lower;
        const char* name;
    };
    for (const Case& c : {Case{fsset(0xFC0), "lower 15"}, Case{lop2(0x40, XYZW, 1, 0), "lower 40 special 40"},
                          Case{lf(0x33), "lower 40 33"}, Case{0x7Fu << 25, "lower 7f"}}) {
        SCOPED_TRACE(c.name);
        std::string b;
        rvu::Vu_Tally tally;
        rvu::pair_lower(b, rvu::classify_pair(c.lower, UNOP), 0x20, rvu::Unit::VU1, tally, nullptr);
        EXPECT_EQ(b, core::fmt("\t\t\tvu::vu1_lower(0x%08x, 0x0020);\n", c.lower));
        EXPECT_EQ(tally, (rvu::Vu_Tally{{c.name, 1}}));
    }
}

// One clamped copy of a register per case: the second read uses it, a case
// label starts new numbers' use. A register that no pair writes is clamped
// once before the loop over the cases, unless a pair goes to the
// interpreter.
TEST(VuSourceText, ClampVariablesAreNumberedPerProgram) {
    Program p;
    p.pair(up(0x28, XYZW, 1, 2, 3), LNOP);  // ADD vf1, vf2, vf3
    p.pair(up(0x28, XYZW, 4, 2, 3), LNOP);  // reads vf2 and vf3 again
    p.pair(UNOP, b(0));                     // 0x10: to 0x18, a label
    p.pair(UNOP, LNOP);
    p.pair(up(0x28, XYZW, 5, 2, 1), LNOP);  // 0x20: vf1 known clamped, vf2 anew
    p.pair(up(0x28, XYZW, 2, 1, 1), lop2(0x30, XYZW, 3, 1));  // vf2 and vf3 written (MOVE vf3, vf1)
    p.pair(UNOP | E_BIT, LNOP);
    p.pair(UNOP, LNOP);
    const std::string t = text_of({whole(p.words)}, 1);
    const size_t first = t.find("const f4 c2_1 = clamp4(vf[2].f);");
    ASSERT_NE(first, std::string::npos) << t;
    EXPECT_EQ(t.find("const f4 c2_1 =", first + 1), std::string::npos) << "made once";
    EXPECT_TRUE(has(t, "{const f4 s = c2_1; const f4 t = c3_2;")) << t;
    EXPECT_TRUE(has(t, "const f4 c2_3 = clamp4(vf[2].f);")) << t;
    EXPECT_FALSE(has(t, "_0 =")) << t;

    Program loop;  // vf6 read every lap and never written; vf7 loaded in the loop
    loop.pair(UNOP, iaddiu(1, 0, 3));
    loop.pair(up(0x28, XYZW, 8, 6, 7), lq(XYZW, 7, 0, 2));  // 0x08: ADD vf8, vf6, vf7
    loop.pair(UNOP, ibne(1, 0, -2));
    loop.pair(up(0x28, XYZW, 9, 6, 7), isubiu(1, 1, 1));
    loop.pair(UNOP | E_BIT, LNOP);
    loop.pair(UNOP, LNOP);
    const std::string l = text_of({whole(loop.words)}, 1);
    const size_t hoisted = l.find("\tconst f4 c6_0 = clamp4(vf[6].f);\n");
    ASSERT_NE(hoisted, std::string::npos) << l;
    const size_t cases = l.find("switch (pc)");
    EXPECT_LT(hoisted, cases) << l;
    EXPECT_EQ(l.find("clamp4(vf[6].f)", cases), std::string::npos) << l;
    EXPECT_TRUE(has(l, "{const f4 s = c6_0; const f4 t = c7_")) << l;
    EXPECT_FALSE(has(l, "c7_0")) << l;

    loop.words[7] = up(0x30, XYZW, 10, 1, 1);  // an upper the interpreter runs: it might write vf6
    const std::string f = text_of({whole(loop.words)}, 1);
    EXPECT_FALSE(has(f, "c6_0")) << f;
    EXPECT_TRUE(has(f, "const f4 c6_1 = clamp4(vf[6].f);")) << f;
}

}  // namespace

namespace {

// The call: unit 0 without a capture writes nothing; unit 1 always writes
// its package (here without programs); a folder that cannot be made
// gives "cannot write", the path and the error, and false.
TEST(VuSourceGenerate, WritesOnePackageAUnitOrSaysWhyNot) {
    recomp::mips::Image image;
    image.name = "none";
    const std::string dir = temp_dir();
    rvu::Vu_Tally tally;
    uint64_t programs = 7;
    EXPECT_TRUE(rvu::vu_generate(image, dir, "lw:ps2", "", rvu::Unit::VU0, tally, programs));
    EXPECT_EQ(programs, 0u);
    EXPECT_FALSE(std::filesystem::exists(dir + "/vu0"));

    testing::internal::CaptureStdout();
    EXPECT_TRUE(rvu::vu_generate(image, dir, "lw:ps2", "", rvu::Unit::VU1, tally, programs));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), core::fmt("0 VU1 programs, 0 pairs -> %s/vu1/code.cpp\n", dir));
    const core::File_Bytes f = core::read_whole(dir + "/vu1/code.cpp");
    ASSERT_FALSE(f.err);
    const std::string text(f.bytes.begin(), f.bytes.end());
    EXPECT_TRUE(text.starts_with("// Generated by loomwork. Do not edit.\n")) << text;
    EXPECT_TRUE(has(text, "void register_fn() {\n}\n")) << text;
    EXPECT_FALSE(has(text, "u64 run_"));
    EXPECT_EQ(syntax_errors(text), "");

    const std::string blocked = dir + "/file";
    core::write_whole(blocked, std::span<const uint8_t>());
    testing::internal::CaptureStderr();
    EXPECT_FALSE(rvu::vu_generate(image, blocked, "lw:ps2", "", rvu::Unit::VU1, tally, programs));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err.starts_with(core::fmt("cannot write %s/vu1/code.cpp ", blocked))) << err;
    EXPECT_EQ(programs, 0u);
    std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

// The demo's .vutext program, alone and with the programs of the capture
// the real runner wrote of the demo's first frames (the fixture
// vu_demo_capture): each VU1 package compiles warning-free, with the
// optimiser's warnings too, and calls no interpreter.
TEST(VuSourceGenerate, TheDemoProgramAndTheRunnersCaptureCompile) {
    const core::File_Bytes elf = core::read_whole(ZL_BUILD_DIR "/guest/demo.elf");
    ASSERT_FALSE(elf.err) << "the demo's executable: " << elf.err.text;
    const recomp::mips::Image image =
        recomp::mips::image_from_bytes("demo.elf", std::vector<uint8_t>(elf.bytes.begin(), elf.bytes.end()));
    const std::string capture = ZL_BUILD_DIR "/tests/recomp/vu/demo_capture/vu1.cap";
    ASSERT_TRUE(std::filesystem::exists(capture)) << capture;
    for (const std::string& path : {std::string(), capture}) {
        SCOPED_TRACE(path.empty() ? "the .vutext program" : "with the capture");
        const std::string dir = temp_dir();
        rvu::Vu_Tally tally;
        uint64_t programs = 0;
        testing::internal::CaptureStdout();
        const bool ok = rvu::vu_generate(image, dir, "lw:ps2", path, rvu::Unit::VU1, tally, programs);
        const std::string said = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(ok) << said;
        // The capture holds the demo's image entered at its start.
        EXPECT_EQ(programs, path.empty() ? 1u : 2u) << said;
        EXPECT_TRUE(tally.empty()) << said;
        const core::File_Bytes f = core::read_whole(dir + "/vu1/code.cpp");
        ASSERT_FALSE(f.err);
        const std::string text(f.bytes.begin(), f.bytes.end());
        EXPECT_TRUE(has(text, "u64 run_")) << text;
        EXPECT_EQ(syntax_errors(text, "-O2 -c -o /dev/null"), "");
        std::filesystem::remove_all(dir);
    }
}

}  // namespace
