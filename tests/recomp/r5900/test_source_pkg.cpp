// Source-text packages: the function frame and its items, the registration,
// one golden package, the all file, the removal of stale package folders
// and the coverage reports.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "enc.h"
#include "harness.h"
#include "recomp/r5900/emit_internal.h"
#include "recomp/r5900/r5900_gen.h"

using namespace enc;
namespace fs = std::filesystem;
namespace rr = recomp::r5900;

namespace {

constexpr uint32_t CODE = 0x00100000;

struct Built {
    std::string text;
    rr::Tally tally;
};

// The package text of placed functions: all in package 0 unless other
// lists the entries of another package; hooked entries are hooked.
Built package_of(const harness::Placed& p, const std::set<uint32_t>& other = {}, std::vector<uint32_t> hooked = {},
                 uint64_t hash = 0, int index = 0) {
    rr::Source_Out s;
    s.runtime = "lw:ps2";
    s.module_labels = &p.labels;
    s.hooked = hooked;
    s.hooked_hash = hash;
    std::vector<recomp::mips::Func*> mine;
    for (recomp::mips::Func* f : p.funcs) {
        s.package_of[f->entry] = other.count(f->entry) ? index + 1 : index;
        if (!other.count(f->entry)) mine.push_back(f);
    }
    rr::source_package_begin(s, index, mine);
    for (const recomp::mips::Func* f : mine) rr::emit_func(s, *f, index);
    rr::source_package_end(s, index);
    return {s.text, s.tally};
}

// The text of one function, from its head to its closing line.
std::string function_text(const std::string& text, uint32_t entry) {
    const std::string head = core::fmt("ZL_MS_ABI void f_%08x() {", entry);
    size_t at = text.find(head + "\n");
    if (at == std::string::npos) at = text.find(head + "f_");
    if (at == std::string::npos) return {};
    const size_t end = text.find("\n}\n", text.find("\t\tdefault:", at));
    return text.substr(at, end + 3 - at);
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

}  // namespace

TEST(Source_Package, the_frame_of_a_function_follows_its_items) {
    harness::machine_reset();
    // f0: straight-line; f1: a loop (backward goto) and a forward branch;
    // f2: calls f0 (same package), f3 (hooked) and f4 (another package).
    const uint32_t f0 = CODE, f1 = CODE + 0x20, f2 = CODE + 0x60, f3 = CODE + 0xA0, f4 = CODE + 0xC0;
    std::vector<uint32_t> w(0xE0 / 4, NOP);
    auto at = [&](uint32_t a, uint32_t word) { w[(a - CODE) / 4] = word; };
    at(f0, addiu(2, 0, 1));
    at(f0 + 4, jr(31));
    at(f1, addiu(4, 0, 3));
    at(f1 + 4, addiu(4, 4, -1));                             // loop:
    at(f1 + 8, branch(5, f1 + 8, 4, 0, f1 + 4));              // bne a0, zero, loop
    at(f1 + 16, branch(4, f1 + 16, 5, 6, f1 + 28));           // beq a1, a2, skip
    at(f1 + 24, addiu(2, 0, 7));
    at(f1 + 28, jr(31));                                     // skip:
    at(f2, addiu(29, 29, -16));
    at(f2 + 4, sw(31, 0, 29));
    at(f2 + 8, jal(f0));
    at(f2 + 16, jal(f3));
    at(f2 + 24, jal(f4));
    at(f2 + 32, lw(31, 0, 29));
    at(f2 + 36, jr(31));
    at(f2 + 40, addiu(29, 29, 16));
    at(f3, jr(31));
    at(f4, jr(31));
    harness::Placed p = harness::place(CODE, w, {f0, f1, f2, f3, f4});
    const Built b = package_of(p, {f4}, {f3});
    const std::string t0 = function_text(b.text, f0), t1 = function_text(b.text, f1), t2 = function_text(b.text, f2);
    ASSERT_FALSE(t0.empty());
    ASSERT_FALSE(t1.empty());
    ASSERT_FALSE(t2.empty());
    // Entered only from its entry: one case besides the default.
    EXPECT_EQ(count(t0, "\t\tcase 0x"), 1u) << t0;
    EXPECT_EQ(t0.find("[[fallthrough]];"), std::string::npos) << t0;
    // The loop's block is fallen into; its backward goto polls events before
    // continuing, the forward branch does not.
    EXPECT_NE(t1.find("\t\t\t[[fallthrough]];\n\t\tcase 0x00100024:"), std::string::npos) << t1;
    EXPECT_NE(t1.find("pc = 0x00100024;\n\t\t\t\tif (cyc >= cpu::state.next_event) {sync(true); kernel::run_events(); "
                      "sync(false);}\n\t\t\t\tcontinue;"),
              std::string::npos)
        << t1;
    EXPECT_NE(t1.find("pc = 0x0010003c;\n\t\t\t\tcontinue;"), std::string::npos) << t1;
    // Lines inside a skip are indented one tab more; test brackets are not.
    EXPECT_NE(t1.find("\t\t\t{\n\t\t\tconst bool t = g5 == g6;"), std::string::npos) << t1;
    // Calls: same package directly, hooked and other package through the
    // runtime, each between the write-back of the registers kept in locals
    // and their reload; every return writes them back.
    EXPECT_NE(t2.find("sync(true); f_00100000(); sync(false);"), std::string::npos) << t2;
    EXPECT_NE(t2.find("sync(true); cpu::call(0x001000a0); sync(false);"), std::string::npos) << t2;
    EXPECT_NE(t2.find("sync(true); cpu::call(0x001000c0); sync(false);"), std::string::npos) << t2;
    EXPECT_EQ(count(t2, "if (cpu::state.unwinding) {sync(true); return;}"), 3u) << t2;
    EXPECT_EQ(count(t2, "return;"), count(t2, "sync(true); return;")) << t2;
    // sp and ra, written, go back; the memory helpers write back off their
    // fast path what the bus reads (sp, ra and the cycle count) and reload
    // no guest register.
    EXPECT_NE(t2.find("\t\tif (back) {\n\t\t\tc.r.slot[0].d[0] = g0;\n\t\t\tc.r.slot[10].d[0] = g10;\n"),
              std::string::npos)
        << t2;
    EXPECT_NE(t2.find("\tconst auto bus_back = [&]() __attribute__((always_inline)) {\n"
                      "\t\tc.r.slot[0].d[0] = g0;\n\t\tc.r.slot[10].d[0] = g10;\n\t\tc.cycles = cyc;\n\t};\n"
                      "\tHeld_Bus<decltype(bus_back)> bus{bus_back};\n"),
              std::string::npos)
        << t2;
    EXPECT_NE(t2.find("wr32(bus, u32(g0), u32(g10));"), std::string::npos) << t2;
    EXPECT_NE(t2.find("g10 = sx32(rd32(bus, u32(g0)));"), std::string::npos) << t2;
    // Registration: every function of the package, no hash without hooks.
    EXPECT_NE(b.text.find("\tcpu::register_fn(0x00100060, f_00100060);"), std::string::npos);
    EXPECT_EQ(b.text.find("register_fn(0x001000c0"), std::string::npos);
    EXPECT_EQ(b.text.find("mod_hooks_hash"), std::string::npos);
    EXPECT_NE(package_of(p, {f4}, {f3}, 0x1234).text.find("\tcpu::mod_hooks_hash = 0x0000000000001234;"),
              std::string::npos);
    EXPECT_EQ(package_of(p, {}, {f3}, 0x1234, 1).text.find("mod_hooks_hash"), std::string::npos);
    harness::free_placed(p);
}

TEST(Source_Package, interior_entries_register_lambdas_into_the_body) {
    harness::machine_reset();
    std::vector<uint32_t> w = {addiu(2, 0, 1), addiu(2, 2, 1), addiu(2, 2, 1), jr(31), NOP};
    harness::Placed p = harness::place(CODE, w, {CODE}, {CODE + 8});
    const Built b = package_of(p);
    EXPECT_NE(b.text.find("ZL_MS_ABI void f_00100000() {f_00100000_at(0x00100000);}\n\n"
                          "ZL_MS_ABI void f_00100000_at(u32 start) {\n\tauto& c = cpu::state;\n"
                          "\tif (kernel::trace_on) {kernel::trace_call(start);}\n"),
              std::string::npos)
        << b.text;
    EXPECT_NE(b.text.find("\tcpu::register_fn(0x00100008, []() ZL_MS_ABI {f_00100000_at(0x00100008);});"),
              std::string::npos);
    const std::string dir = harness::temp_dir("inner");
    std::ofstream(dir + "/code.cpp") << b.text;
    EXPECT_EQ(harness::syntax_check({dir + "/code.cpp"}), "");
    fs::remove_all(dir);
    harness::free_placed(p);
}

// Locals are few; a loop's registers take them before registers named more
// often in the straight-line code around it.
TEST(Source_Package, registers_of_a_loop_win_the_locals) {
    harness::machine_reset();
    std::vector<uint32_t> w;
    for (uint32_t r = 8; r <= 17; r++)  // ten registers, each named six times
        for (int k = 0; k < 3; k++) w.push_back(addiu(r, r, 1));
    const uint32_t loop = CODE + uint32_t(w.size() * 4);
    w.push_back(addiu(4, 4, -1));  // a0, named four times, three of them in the loop
    w.push_back(branch(5, loop + 4, 4, 0, loop));
    w.push_back(NOP);
    w.push_back(jr(31));
    w.push_back(NOP);
    harness::Placed p = harness::place(CODE, w, {CODE});
    const std::string t = function_text(package_of(p).text, CODE);
    const uint32_t a0 = ps2::cpu::gpr_slot[4];
    EXPECT_NE(t.find(core::fmt("\tu64 g%d = c.r.slot[%d].d[0];", a0, a0)), std::string::npos) << t;
    EXPECT_EQ(count(t, "\tu64 g"), 8u) << t;
    harness::free_placed(p);
}

// The whole package of a small function, apart from the helpers.
TEST(Source_Package, golden_package) {
    harness::machine_reset();
    std::vector<uint32_t> w = {branch(4, CODE, 4, 0, CODE + 12), addiu(2, 0, 1), 0x4C000000u, jr(31), addiu(2, 2, 5)};
    harness::Placed p = harness::place(CODE, w, {CODE});
    Built b = package_of(p);
    const size_t helpers_at = b.text.find("// The EE helpers");
    const size_t helpers_end = b.text.find("\nZL_MS_ABI void f_00100000();");
    ASSERT_NE(helpers_at, std::string::npos);
    ASSERT_NE(helpers_end, std::string::npos);
    b.text.replace(helpers_at, helpers_end - helpers_at, "<helpers>\n");
    EXPECT_EQ(b.text, R"(// Generated by loomwork. Do not edit.
#include "ps2/native/native_source.h"

namespace p00 {
using namespace ::lw::types;
namespace ps2 = ::lw::ps2;
namespace cpu = ::lw::cpu;
namespace kernel = ::lw::kernel;
namespace mem = ::lw::mem;
namespace vu = ::lw::vu;
namespace intrinsics = ::lw::intrinsics;

<helpers>

ZL_MS_ABI void f_00100000();

void register_fn() {
	cpu::register_fn(0x00100000, f_00100000);
}

ZL_MS_ABI void f_00100000() {
	auto& c = cpu::state;
	if (kernel::trace_on) {kernel::trace_call(0x00100000);}
	if (c.cycles >= cpu::state.next_event) {kernel::run_events();}
	u64 g2 = c.r.slot[2].d[0];
	u64 g4 = c.r.slot[4].d[0];
	u64 cyc = c.cycles;
	const auto sync = [&](bool back) __attribute__((always_inline)) {
		if (back) {
			c.r.slot[2].d[0] = g2;
			c.cycles = cyc;
		} else {
			g2 = c.r.slot[2].d[0];
			g4 = c.r.slot[4].d[0];
			cyc = c.cycles;
		}
	};
	u32 pc = 0x00100000;
	for (;;) {
		switch (pc) {
		case 0x00100000:
			{
			const bool t = g4 == u64(0);
			g2 = 0x1;
			cyc += 2;
			if (t) {
				pc = 0x0010000c;
				continue;
			}
			}
			cyc += 1;
			sync(true); cpu::bad_insn(0x00100008, 0x4c000000); sync(false);
			sync(true); return;
		case 0x0010000c:
			g2 = sx32(u32(g2) + 0x00000005);
			cyc += 2;
			sync(true); return;
		default:
			sync(true); cpu::jump_unknown(0x00100000, pc); sync(false);
			sync(true); return;
		}
	}
}

}  // namespace p00
)");
    EXPECT_EQ(b.tally.size(), 1u);
    EXPECT_EQ(b.tally["INVALID"], 1);
    harness::free_placed(p);
}

namespace {

struct Stale : testing::Test {
    std::string out;
    void SetUp() override { out = harness::temp_dir("stale"); }
    void TearDown() override { fs::remove_all(out); }
    void folder(const std::string& name, const std::string& code, bool other = false) {
        fs::create_directories(out + "/" + name);
        if (!code.empty()) std::ofstream(out + "/" + name + "/code.cpp") << code;
        if (other) std::ofstream(out + "/" + name + "/notes.txt") << "mine";
    }
    bool has(const std::string& name) { return fs::exists(fs::symlink_status(out + "/" + name)); }
};

const std::string GENERATED = "// Generated by loomwork. Do not edit.\nnamespace p07 {}\n";

}  // namespace

TEST_F(Stale, only_generated_package_folders_beyond_the_count_go) {
    folder("p02", GENERATED);
    folder("p03", GENERATED);
    folder("p07", GENERATED);
    folder("p08", GENERATED, true);
    folder("p09", "// my own code\n");
    folder("p7", GENERATED);
    folder("pa1", GENERATED);
    folder("q07", GENERATED);
    folder("p100", GENERATED);
    // A link to a folder elsewhere is never followed.
    const std::string elsewhere = harness::temp_dir("elsewhere");
    std::ofstream(elsewhere + "/code.cpp") << GENERATED;
    fs::create_directory_symlink(elsewhere, out + "/p10");

    testing::internal::CaptureStderr();
    rr::remove_stale_packages(out, 3);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(has("p02"));
    EXPECT_FALSE(has("p03"));
    EXPECT_FALSE(has("p07"));
    EXPECT_FALSE(has("p100"));
    EXPECT_TRUE(has("p08"));
    EXPECT_TRUE(fs::exists(out + "/p08/notes.txt"));
    EXPECT_FALSE(fs::exists(out + "/p08/code.cpp"));
    EXPECT_TRUE(fs::exists(out + "/p09/code.cpp"));
    for (const char* name : {"p7", "pa1", "q07"}) EXPECT_TRUE(fs::exists(out + "/" + name + "/code.cpp")) << name;
    EXPECT_TRUE(has("p10"));
    EXPECT_TRUE(fs::exists(elsewhere + "/code.cpp"));
    EXPECT_NE(err.find(out + "/p08: kept, it holds more than a generated package\n"), std::string::npos) << err;
    EXPECT_NE(err.find(out + "/p09: kept, it holds more than a generated package\n"), std::string::npos) << err;
    EXPECT_EQ(count(err, "kept"), 2u) << err;
    fs::remove_all(elsewhere);
}

TEST(Source_Package, runtime_texts_that_would_break_the_include_are_refused) {
    for (const char* bad : {"lw:\"ps2", "lw:ps2\\x", "lw:ps2\nx", "a\rb"}) EXPECT_FALSE(rr::runtime_acceptable(bad)) << bad;
    for (const char* good : {"lw:ps2", "../runtime", "rt"}) EXPECT_TRUE(rr::runtime_acceptable(good)) << good;
    recomp::mips::Gen_Run run{"test", {{"runtime", "lw:\"x"}}};
    rr::Source_Out s;
    EXPECT_EXIT(rr::source_setup(s, run, {}), testing::ExitedWithCode(1), "runtime");
}

TEST(Coverage, reports_rows_by_count_then_key) {
    struct Case {
        rr::Tally tally;
        std::string want;
    };
    const std::string long_key(30, 'K');
    const Case cases[] = {
        {{}, "coverage emit: 0 sites in 0 ops call the interpreter\n"},
        {{{"LWL", 3}, {"LQ", 3}, {"INVALID", 5}},
         "coverage emit: 11 sites in 3 ops call the interpreter\n"
         "  INVALID                  5\n  LQ                       3\n  LWL                      3\n"},
        {{{"LWL", 2}, {"LW", 2}},
         "coverage emit: 4 sites in 2 ops call the interpreter\n  LW                       2\n"
         "  LWL                      2\n"},
        {{{long_key, 1}}, "coverage emit: 1 sites in 1 ops call the interpreter\n  " + long_key + " 1\n"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        rr::coverage("emit", c.tally);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.want);
    }
}

// With out, the packages and the all file; without it nothing is written,
// and with coverage the emit tally is reported first, the VU text's last.
TEST(Source_Package, a_run_writes_its_packages_only_with_out) {
    const std::string exe = core::fmt("%s/guest/decode_corpus.elf", ZL_BUILD_DIR);
    const std::string out = harness::temp_dir("run");
    fs::create_directories(out + "/p05");
    std::ofstream(out + "/p05/code.cpp") << GENERATED;
    testing::internal::CaptureStdout();
    rr::generate({"test", {{"exe", exe}, {"out", out}, {"quiet", "true"}, {"package_insns", "100"}}});
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(fs::exists(out + "/all.cpp"));
    EXPECT_TRUE(fs::exists(out + "/p00/code.cpp"));
    EXPECT_TRUE(fs::exists(out + "/p01/code.cpp"));
    EXPECT_FALSE(fs::exists(out + "/p05"));
    std::ifstream all(out + "/all.cpp");
    const std::string text((std::istreambuf_iterator<char>(all)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("\tp00::register_fn();\n\tp01::register_fn();\n"), std::string::npos) << text;
    // The VU1 package stands beside them (no .vutext here: no programs);
    // VU0's only with a capture.
    EXPECT_NE(text.find("\tvu1::register_fn();\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("vu0"), std::string::npos);
    EXPECT_TRUE(fs::exists(out + "/vu1/code.cpp"));
    EXPECT_FALSE(fs::exists(out + "/vu0"));
    fs::remove_all(out);

    const std::string native = harness::temp_dir("native");
    testing::internal::CaptureStdout();
    rr::generate({"test", {{"exe", exe}, {"coverage", "true"}, {"quiet", "true"}, {"native_arch", "x64_win"},
                           {"native_out", native + "/native.bin"}}});
    const std::string report = testing::internal::GetCapturedStdout();
    const size_t emit = report.find("coverage emit: "), vu = report.find("coverage vu: 0 sites in 0 ops");
    ASSERT_NE(emit, std::string::npos) << report;
    ASSERT_NE(vu, std::string::npos) << report;
    EXPECT_LT(emit, vu);
    // Of the COP2 macro words only the random unit's are interpreted on
    // x86-64 (the AArch64 state sends every macro word to the interpreter).
    const size_t arm64 = report.find("coverage native arm64: ");
    ASSERT_NE(arm64, std::string::npos) << report;
    const std::string x86 = report.substr(0, arm64);
    EXPECT_EQ(x86.find("  VU0 special 3f"), std::string::npos) << report;
    EXPECT_NE(x86.find("  VU0 special 40           1\n"), std::string::npos) << report;
    EXPECT_EQ(report.find("coverage vu0"), std::string::npos);
    EXPECT_EQ(report.find("coverage native wasm32"), std::string::npos);
    // The chosen x64_win state is counted between the two.
    const size_t x64 = report.find("coverage native x64: ");
    EXPECT_TRUE(emit < x64 && x64 < vu) << report;
    fs::remove_all(native);

    // With no target chosen the x86-64 slot holds the wide x64_sysv state,
    // which sends the same instructions to the interpreter as x64_win.
    testing::internal::CaptureStdout();
    rr::generate({"test", {{"exe", exe}, {"coverage", "true"}, {"quiet", "true"}}});
    const std::string bare = testing::internal::GetCapturedStdout();
    const size_t bare_x64 = bare.find("coverage native x64: "), bare_arm64 = bare.find("coverage native arm64: ");
    ASSERT_TRUE(bare_x64 != std::string::npos && bare_x64 < bare_arm64) << bare;
    EXPECT_EQ(bare.substr(bare_x64, bare_arm64 - bare_x64), report.substr(x64, arm64 - x64));
}
