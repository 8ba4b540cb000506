// The EE runtime import table against the tool's import catalogue, the vu.k
// constants worked out from their meaning, the float adapters, and
// load_native on files written by the assembler's own writer: every access
// shape of the assembler tests run natively through the real bindings and,
// from the same state, in the interpreter; the text range, the refusals and
// their lines, the hooked-set check and the VU program registration.
#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "mem_program.h"
#include "ps2/cpu/cpu_calls.h"
#include "ps2/interp/interp.h"
#include "ps2/kernel/kernel.h"
#include "ps2/mem/mem.h"
#include "ps2/native/native.h"
#include "ps2/r5900/r5900.h"
#include "ps2/vu/vu.h"
#include "recomp/native/native.h"
#include "tests/ps2/cpu_fresh.h"
#include "tests/ps2/interp_fixture.h"
#include "tests/ps2/native/native_files.h"

namespace {

namespace cpu = ps2::cpu;
namespace mem = ps2::mem;
namespace rn = recomp::native;

// Names the runtime binds beyond what native code can list: the function
// trace switch, which only the C++ source form of the game's code reads.
const std::set<std::string> TABLE_ONLY = {"kernel.trace_on"};

TEST(ImportTable, MatchesTheToolsCatalogueNameForName) {
    ps2::native::Import_Signatures sig;
    const core::Import_Map m = ps2::native::native_imports(&sig);
    EXPECT_EQ(m.size(), ps2::native::NATIVE_IMPORT_COUNT);
    std::set<std::string> catalogue;
    for (const rn::Import_Proc& p : rn::IMPORT_PROCS) {
        catalogue.insert(std::string(p.name));
        ASSERT_TRUE(sig.count(std::string(p.name))) << p.name << " is no procedure of the table";
        EXPECT_EQ(sig[std::string(p.name)], ps2::native::import_signature(p.args, p.result)) << p.name;
    }
    EXPECT_EQ(sig.size(), size_t(rn::IMPORT_PROC_COUNT));
    for (int k = 0; k < rn::IMPORT_CELL_COUNT; k++) {
        const std::string_view name = rn::IMPORT_CELLS[k];
        const size_t plus = name.rfind('+');
        catalogue.insert(std::string(plus == std::string_view::npos ? name : name.substr(0, plus)));
    }
    for (uint32_t unit = 0; unit < 2; unit++)
        for (int w = 0; w < rn::VU_IMP_COUNT; w++)
            if (const std::string_view n = rn::vu_import(unit, rn::Imp(w)); !n.empty()) catalogue.insert(std::string(n));
    for (const std::string& n : catalogue) EXPECT_TRUE(m.count(n)) << "the runtime has no " << n;
    for (const auto& [n, v] : m) {
        EXPECT_TRUE(catalogue.count(n) || TABLE_ONLY.count(n)) << n << " is in no catalogue";
        if (n != "mem.ram") {  // RAM may not be mapped yet
            EXPECT_NE(v, 0u) << n;
        }
    }
}

TEST(ImportTable, CellsAreTheRuntimesOwn) {
    const core::Import_Map m = ps2::native::native_imports();
    auto at = [&](const char* n) { return m.at(n); };
    mem::ram_init();
    const core::Import_Map mapped = ps2::native::native_imports();
    EXPECT_EQ(mapped.at("mem.ram"), uint64_t(uintptr_t(mem::ram_base)));  // the value, not the cell
    EXPECT_EQ(at("mem.spr"), uint64_t(uintptr_t(mem::spr)));
    EXPECT_EQ(at("cpu.state"), uint64_t(uintptr_t(&cpu::state)));
    EXPECT_EQ(at("cpu.next_event"), at("cpu.state") + 8);
    EXPECT_EQ(at("cpu.fn_table"), uint64_t(uintptr_t(cpu::fn_table_ptr())));
    EXPECT_EQ(at("vu.vf"), uint64_t(uintptr_t(ps2::vu::vu0_vf(0))));  // what COP2 transfers read
    EXPECT_EQ(at("cpu.call"), uint64_t(uintptr_t(&cpu::call_win)));
    EXPECT_EQ(at("ps2.rd32"), uint64_t(uintptr_t(&ps2::native::rd32)));
}

// The table for x64_sysv code has the same names and cells; its procedures
// are entries of that convention, so none of them is an x64_win entry.
TEST(ImportTable, TheSystemVTableHasTheSameNamesAndCellsAndOwnProcedures) {
    ps2::native::Import_Signatures sig;
    const core::Import_Map win = ps2::native::native_imports(&sig);
    const core::Import_Map sysv = ps2::native::native_imports(nullptr, true);
    ASSERT_EQ(win.size(), sysv.size());
    for (const auto& [n, v] : win) {
        ASSERT_TRUE(sysv.count(n)) << n;
        if (sig.count(n))
            EXPECT_NE(sysv.at(n), v) << n << " is the same entry in both conventions";
        else
            EXPECT_EQ(sysv.at(n), v) << n;
    }
    EXPECT_EQ(sysv.at("cpu.call"), uint64_t(uintptr_t(&cpu::call_sysv)));
    EXPECT_EQ(sysv.at("cpu.jump_unknown"), uint64_t(uintptr_t(&cpu::jump_unknown_sysv)));
}

uint32_t f32(float v) { return std::bit_cast<uint32_t>(v); }

TEST(ImportTable, VuConstantsHoldWhatTheirNamesSay) {
    ps2::native::native_imports();
    const uint8_t* k = ps2::native::vu_k_block();
    EXPECT_EQ(reinterpret_cast<uintptr_t>(k) % 16, 0u);
    auto lanes32 = [&](size_t at) {
        uint32_t v[4];
        std::memcpy(v, k + at, 16);
        EXPECT_TRUE(v[0] == v[1] && v[1] == v[2] && v[2] == v[3]) << "at " << at;
        return v[0];
    };
    auto lanes64 = [&](size_t at) {
        uint64_t v[2];
        std::memcpy(v, k + at, 16);
        EXPECT_EQ(v[0], v[1]) << "at " << at;
        return v[0];
    };
    EXPECT_EQ(lanes32(0), f32(INFINITY));
    EXPECT_EQ(lanes32(16), f32(-0.0f));
    EXPECT_EQ(lanes32(32), f32(FLT_MAX));
    EXPECT_EQ(lanes32(48), ~f32(-0.0f));
    EXPECT_EQ(lanes32(64), 0u);
    for (uint32_t m = 0; m < 16; m++) {
        uint32_t v[4];
        std::memcpy(v, k + 80 + 16 * m, 16);
        const bool on[4] = {bool(m & 8), bool(m & 4), bool(m & 2), bool(m & 1)};  // x y z w
        for (int l = 0; l < 4; l++) EXPECT_EQ(v[l], on[l] ? 0xFFFFFFFFu : 0u) << "mask " << m << " lane " << l;
    }
    EXPECT_EQ(lanes32(336), f32(1.0f / 16));
    EXPECT_EQ(lanes32(352), f32(1.0f / 4096));
    EXPECT_EQ(lanes32(368), f32(1.0f / 32768));
    EXPECT_EQ(lanes32(384), f32(16.0f));
    EXPECT_EQ(lanes32(400), f32(4096.0f));
    EXPECT_EQ(lanes32(416), f32(32768.0f));
    EXPECT_EQ(lanes32(432), f32(std::nextafter(2147483648.0f, 0.0f)));
    EXPECT_EQ(lanes32(448), f32(FLT_MIN));
    EXPECT_EQ(lanes32(464), 23u);
    EXPECT_EQ(lanes32(480), f32(1.0f));
    EXPECT_EQ(lanes64(496), ~((1ull << 29) - 1));
    EXPECT_EQ(lanes64(512), ~std::bit_cast<uint64_t>(-0.0));
    EXPECT_EQ(lanes64(528), std::bit_cast<uint64_t>(std::ldexp(1.0, -126)));
    EXPECT_EQ(lanes32(544), 0x81000000u);
    EXPECT_EQ(lanes32(560), 0x81FFFFFFu);
    // Every build of the table writes them again.
    std::memset(const_cast<uint8_t*>(k), 0x5A, ps2::native::VU_K_BYTES);
    ps2::native::native_imports();
    EXPECT_EQ(lanes32(480), f32(1.0f));
    EXPECT_EQ(lanes32(560), 0x81FFFFFFu);
}

TEST(ImportTable, FloatAdaptersThroughTheirBoundEntries) {
    const core::Import_Map m = ps2::native::native_imports();
    using Two = uint32_t(ZL_MS_ABI*)(uint32_t, uint32_t, void*);
    using Three = uint32_t(ZL_MS_ABI*)(uint32_t, uint32_t, uint32_t, void*);
    const auto efu = reinterpret_cast<Two>(m.at("vu.efu"));
    const auto slow = reinterpret_cast<Three>(m.at("cpu.fpu_slow"));
    struct Efu {
        char code;
        float x;
        uint32_t want;
    };
    const Efu efus[] = {
        {'~', 0.0f, f32(1.0f)},
        {'~', 1.0f, f32(std::exp(-1.0f))},
        {'~', -200.0f, 0x7F7FFFFF},  // e^200 overflows and clamps to the largest finite float
        {'~', 200.0f, 0},            // underflows to zero
        {'|', 0.0f, 0},
        {'|', 1.0f, f32(std::sin(1.0f))},
        {'*', INFINITY, f32(float(M_PI / 2))},
        {'*', -INFINITY, f32(float(-M_PI / 2))},
        {'*', 1.0f, f32(std::atan(1.0f))},
    };
    for (const Efu& e : efus) EXPECT_EQ(efu(uint32_t(e.code), f32(e.x), nullptr), e.want) << e.code << " " << e.x;
    EXPECT_TRUE(std::isnan(std::bit_cast<float>(efu('*', f32(NAN), nullptr))));
    struct Slow {
        uint32_t x, y, code, want;
    };
    const Slow slows[] = {
        {f32(1.5f), f32(2.0f), 0, f32(3.5f)},
        {f32(1.5f), f32(2.0f), 1, f32(-0.5f)},
        {f32(1.5f), f32(2.0f), 2, f32(3.0f)},
        {f32(3.0f), f32(2.0f), 3, f32(1.5f)},
        {f32(-4.0f), 0, 4, f32(2.0f)},     // the root of the magnitude
        {0x00000001, f32(0.0f), 0, 0},      // a denormal operand counts as zero
    };
    for (const Slow& s : slows) EXPECT_EQ(slow(s.x, s.y, s.code, nullptr), s.want) << s.code;
}

TEST(VuPrograms, StatusReadsOfFlagInstructions) {
    struct Case {
        std::vector<uint32_t> words;  // lower, upper pairs
        uint32_t want;
    };
    const Case cases[] = {
        {{0x2C00000F, 0}, 0x00F},            // FSAND reads its immediate
        {{0x2C200001, 0}, 0x801},            // bit 21 is the immediate's bit 11
        {{0x28000000, 0}, 0xFFF},            // FSEQ reads all twelve
        {{0x2E000000, 0}, 0xFFF},            // FSOR too
        {{0x28000000, 0x80000000}, 0},       // the I bit makes the lower word an immediate
        {{0x2C000010, 0, 0x2C000003, 0}, 0x13},
        {{0x2A000000, 0}, 0},                // other lower opcodes read nothing
    };
    for (const Case& c : cases) {
        const ps2::vu::Micro_Range r{0, c.words};
        EXPECT_EQ(ps2::vu::micro_status_reads(std::span(&r, 1)), c.want) << std::hex << c.words[0];
    }
    const uint32_t widen[][2] = {{0, 0}, {1, 0xF}, {15, 0xF}, {16, 0xFFF}, {0x801, 0xFFF}};
    for (const auto& w : widen) EXPECT_EQ(ps2::vu::status_mask_widen(w[0]), w[1]) << w[0];
}

// ---------------------------------------------------------------------------
// load_native.

struct Env {
    const char* name;
    explicit Env(const char* n, const char* value) : name(n) { setenv(n, value, 1); }
    ~Env() { unsetenv(name); }
};

struct Loader : ::testing::Test {
    // ctest runs the cases side by side, and other runs of this program may
    // share the build tree: each process writes its files in a folder of its own.
    std::string dir = std::string(ZL_BUILD_DIR) + "/native_loader/" + std::to_string(getpid());
    void TearDown() override { std::filesystem::remove_all(dir); }
    void SetUp() override {
        ASSERT_TRUE(core::ensure_dir(dir));
        mem::ram_init();
        std::memset(mem::ram_base, 0, 0x10000);
        std::memset(mem::code_pages, 0, sizeof mem::code_pages);
        guest_run::cpu_fresh();
        cpu::text_range(0x00300000, 0x00300010);  // a table that a refused file must leave alone
        ps2::vu::status_read_mask[0] = ps2::vu::status_read_mask[1] = 4095;
    }
    std::string file(const std::string& name, const std::vector<uint8_t>& bytes) {
        const std::string path = dir + "/" + name;
        EXPECT_EQ(native_files::write_file(path, bytes), "");
        return path;
    }
    // load_native's result and its log.
    bool load(const std::string& path, uint64_t hash, std::string* log) {
        ::testing::internal::CaptureStderr();
        const bool ok = ps2::native::load_native(path, hash);
        *log = ::testing::internal::GetCapturedStderr();
        return ok;
    }
    void expect_table_untouched() {
        EXPECT_EQ(cpu::text_lo, 0x00300000u);
        EXPECT_EQ(cpu::text_hi, 0x00300010u);
    }
};

// The guest instruction that each case of the access program does, on the
// registers it uses: a0 the address, a1 a store's value, v0 a narrow load's
// result, v1 (or vf2) a wide one's.
uint32_t guest_word(const mem_test::Case& c) {
    struct Form {
        const char* name;
        uint32_t op, rt;
    };
    const Form forms[] = {
        {"lbu", 0x24, 2},  {"lb", 0x20, 2},  {"lhu", 0x25, 2},  {"lh", 0x21, 2},      {"lw", 0x23, 2},
        {"ld", 0x37, 3},   {"lq", 0x1E, 3},  {"lqc2", 0x36, 2}, {"sb", 0x28, 5},      {"sh", 0x29, 5},
        {"sw", 0x2B, 5},   {"sd", 0x3F, 3},  {"sd_zero", 0x3F, 0}, {"sq", 0x1F, 3},   {"sq_zero", 0x1F, 0},
        {"sqc2", 0x3E, 2}, {"lwl", 0x22, 3}, {"lwr", 0x26, 3},  {"ldl", 0x1A, 3},     {"ldr", 0x1B, 3},
        {"swl", 0x2A, 3},  {"swr", 0x2E, 3}, {"sdl", 0x2C, 3},  {"sdr", 0x2D, 3},
    };
    for (const Form& f : forms)
        if (std::string_view(f.name) == c.name) return f.op << 26 | 4u << 21 | f.rt << 16;
    ADD_FAILURE() << "no guest form for " << c.name;
    return 0;
}

struct Machine {
    cpu::Cpu state;
    std::vector<uint8_t> ram, spr, vf;
};
Machine machine_now() {
    Machine m{cpu::state, std::vector<uint8_t>(mem::ram_base, mem::ram_base + 0x10000),
              std::vector<uint8_t>(mem::spr, mem::spr + mem::SPR_SIZE),
              std::vector<uint8_t>(ps2::vu::vu0_vf(0), ps2::vu::vu0_vf(0) + 512)};
    m.state.cycles = 0;  // the interpreter counts time its own way
    return m;
}
void machine_set(const Machine& m) {
    cpu::state = m.state;
    cpu::state.next_event = ~uint64_t(0);
    std::memcpy(mem::ram_base, m.ram.data(), m.ram.size());
    std::memcpy(mem::spr, m.spr.data(), m.spr.size());
    for (uint32_t n = 1; n < 32; n++) ps2::vu::vu0_vf_set(n, m.vf.data() + 16 * n);
}

// Every case of the access program at every place it can reach, natively
// (the functions of f, loaded) and by the interpreter, from one machine.
void expect_shapes_as_interpreted(const native_files::Mem_File& f) {

    // A starting machine with patterns everywhere an access can reach.
    for (uint32_t k = 0; k < 0x10000; k++) mem::ram_base[k] = uint8_t(k * 13 + (k >> 8));
    for (uint32_t k = 0; k < mem::SPR_SIZE; k++) mem::spr[k] = uint8_t(k * 7 + 1);
    for (uint32_t n = 1; n < 32; n++) {
        for (uint32_t b = 0; b < 16; b++) cpu::gpr(n)->b[b] = uint8_t(n * 16 + b);
        uint8_t v[16];
        for (uint32_t b = 0; b < 16; b++) v[b] = uint8_t(0xA0 ^ (n * 16 + b));
        ps2::vu::vu0_vf_set(n, v);
    }
    cpu::gpr(5)->d[0] = 0xFFFFFFFF8899AABBull;
    const Machine start = machine_now();

    struct Place {
        const char* what;
        uint32_t address;
        bool code_page;
    };
    const Place places[] = {
        {"RAM", 0x00001230, false},
        {"RAM, unaligned", 0x00001237, false},
        {"a RAM mirror", 0x20002240, false},
        {"a page of recompiled code", 0x00005250, true},
        {"the scratchpad", 0x70000120, false},
        {"the scratchpad's last quadword", 0x70003FF0, false},
    };
    for (size_t i = 0; i < mem_test::CASES.size(); i++) {
        const mem_test::Case& c = mem_test::CASES[i];
        const bool any_alignment = c.op == mem_test::Op::Unaligned || c.width == rn::Width::B8;
        for (const Place& p : places) {
            if ((p.address & 15) != 0 && !any_alignment) continue;
            // The access program hands its routines register 3 even where
            // its inline path stores zeros or vf2, so those cases are guest
            // instructions only where no routine runs.
            if (p.code_page && (c.zero || c.vf)) continue;
            const uint32_t address = c.width == rn::Width::B16 || c.width == rn::Width::B32 ? p.address & ~3u
                                                                                             : p.address;
            machine_set(start);
            std::memset(mem::code_pages, 0, sizeof mem::code_pages);
            if (p.code_page) mem::code_pages_mark(address & 0x1FFFFFF, 16);
            cpu::gpr(4)->d[0] = cpu::sx32(address);
            cpu::call(f.entry[i]);
            Machine native = machine_now();

            machine_set(start);
            std::memset(mem::code_pages, 0, sizeof mem::code_pages);
            if (p.code_page) mem::code_pages_mark(address & 0x1FFFFFF, 16);
            cpu::gpr(4)->d[0] = cpu::sx32(address);
            ps2::interp::exec(ps2::r5900::decode(f.entry[i], guest_word(c)));
            const Machine interp = machine_now();
            // The access program keeps a narrow load's 32-bit result in v0's
            // low word; the sign or zero extension above it is the lowering's.
            if (c.op == mem_test::Op::Load) {
                cpu::Gpr& v0 = native.state.r.slot[cpu::gpr_slot[2]];
                const cpu::Gpr& want = interp.state.r.slot[cpu::gpr_slot[2]];
                v0.w[1] = want.w[1], v0.w[2] = want.w[2], v0.w[3] = want.w[3];
            }

            const std::string where = std::string(c.name) + " at " + p.what;
            {
                const uint8_t* x = reinterpret_cast<const uint8_t*>(&native.state);
                const uint8_t* y = reinterpret_cast<const uint8_t*>(&interp.state);
                std::string diff;
                for (size_t b = 0; b < sizeof(cpu::Cpu); b++)
                    if (x[b] != y[b]) diff += core::fmt(" %d:%02x/%02x", b, x[b], y[b]);
                EXPECT_EQ(diff, "") << where;
            }
            EXPECT_TRUE(native.ram == interp.ram) << where;
            EXPECT_TRUE(native.spr == interp.spr) << where;
            EXPECT_TRUE(native.vf == interp.vf) << where;
        }
    }
}

TEST_F(Loader, EveryAccessShapeRunsNativelyAsTheInterpreterRunsIt) {
    const native_files::Mem_File f = native_files::mem_file();
    const std::string path = file("mem.bin", f.bytes);
    std::string log;
    ASSERT_TRUE(load(path, 0, &log)) << log;
    const uint32_t lo = f.entry.front(), hi = f.entry.back() + 4;
    EXPECT_NE(log.find(core::fmt("native: %d functions from %s, standalone (%08x-%08x)", f.entry.size(), path, lo,
                                 hi)),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("native: 1 VU microprograms"), std::string::npos) << log;
    EXPECT_EQ(log.find("fastmem"), std::string::npos) << log;
    expect_shapes_as_interpreted(f);
}

// The same program built for fastmem: its loads off RAM (the mirror, the
// scratchpad) fault, and the handler resumes each at its slow path, so the
// machine ends as the interpreter leaves it.
TEST_F(Loader, FastmemLoadsThatFaultEndAsTheInterpreterRunsThem) {
    ASSERT_TRUE(mem::ram_fenced) << "RAM starts its fenced reservation";
    const native_files::Mem_File f = native_files::mem_file(true);
    const std::string path = file("fast.bin", f.bytes);
    std::string log;
    ASSERT_TRUE(load(path, 0, &log)) << log;
    EXPECT_NE(log.find("native: fastmem: "), std::string::npos) << log;
    const uint64_t before = ps2::native::fault_sites_served();
    expect_shapes_as_interpreted(f);
    EXPECT_GT(ps2::native::fault_sites_served(), before + 8) << "the loads off RAM faulted";
}

// Where RAM has no fenced reservation a fastmem file is refused whole.
TEST_F(Loader, AFastmemFileIsRefusedWhereFastmemIsOff) {
    const std::string path = file("fast.bin", native_files::mem_file(true).bytes);
    std::string log;
    mem::ram_fenced = false;
    const bool ok = load(path, 0, &log);
    mem::ram_fenced = true;
    EXPECT_FALSE(ok);
    EXPECT_NE(log.find(core::fmt("native: %s: fastmem code on a host without fastmem", path)), std::string::npos)
        << log;
    expect_table_untouched();
}

// A fault in the reservation by an instruction that is no fault site is a
// crash, reported with its addresses, and it does not come back to the
// handler: the handler before it ends the process.
TEST_F(Loader, AFaultAtNoFaultSiteIsReportedAsACrash) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string path = file("fast.bin", native_files::mem_file(true).bytes);
    std::string log;
    ASSERT_TRUE(load(path, 0, &log)) << log;
    EXPECT_DEATH(
        {
            volatile uint8_t* p = mem::ram_base + 0x70000010u;
            (void)*p;
        },
        "native: a fault at 0x[0-9a-f]+ \\(guest address 0x70000010\\) by the instruction at 0x[0-9a-f]+, which "
        "is no fault site");
}

TEST_F(Loader, TheTextRangeSpansEveryFunction) {
    const std::string path = file("two.bin", native_files::small_file({0x00100010, 0x00100000}));
    std::string log;
    ASSERT_TRUE(load(path, 0, &log)) << log;
    EXPECT_NE(log.find(core::fmt("native: 2 functions from %s, standalone (00100000-00100014)", path)),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("VU microprograms"), std::string::npos) << log;  // no spans, no VU line
    EXPECT_EQ(cpu::fn_table_ptr()->len, 5u);
    EXPECT_NE(cpu::fn_get(0x00100000), nullptr);
    EXPECT_EQ(cpu::fn_get(0x00100004), nullptr);
    EXPECT_NE(cpu::fn_get(0x00100010), nullptr);
    EXPECT_NE(cpu::fn_get(0x00100000), cpu::fn_get(0x00100010));
}

TEST_F(Loader, RefusedFilesLeaveTheFunctionTableAlone) {
    using native_files::small_file;
    std::vector<uint8_t> bad_magic = small_file({0x100000});
    bad_magic[0] = 'X';
    std::vector<uint8_t> short_count = small_file({0x100000});
    short_count[16] = 2;  // two functions listed, one present
    std::vector<uint8_t> truncated = small_file({0x100000});
    truncated.resize(40);
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        uint64_t hash;
        std::string line;  // after "native: <path>: "
    };
    const Case cases[] = {
        {"a wrong magic", bad_magic, 0, "not a native code file of this version"},
        {"a truncated header", truncated, 0, "short header"},
        {"a count that does not add up", short_count, 0, "bad table sizes"},
        {"an import the runtime lacks", small_file({0x100000}, {}, {"ps2.nothing"}), 0, "the runtime has no ps2.nothing"},
        {"no functions", small_file({}, {{0, 0, {{0, {0, 0}}}}}), 0, "no functions"},
        {"functions further apart than RAM", small_file({0x00100000, 0x02100000}), 0,
         "functions at 00100000-02100000 do not fit one text range of RAM's size"},
        {"a function at the top of the address space", small_file({0xFFFFFFFC}), 0,
         "functions at fffffffc-fffffffc do not fit one text range of RAM's size"},
        {"a hooked set without mods", small_file({0x100000}, {}, {"mod_hooks:00000000000000ab"}), 0,
         "built for hooked set 00000000000000ab, the mods hook none: convert or build it again for this mod set (the "
         "recomp option mod_hooks)"},
        {"mods without a hooked set", small_file({0x100000}), 0xAB,
         "built for no hooked set, the mods hook hooked set 00000000000000ab: convert or build it again for this mod "
         "set (the recomp option mod_hooks)"},
        {"another hooked set", small_file({0x100000}, {}, {"mod_hooks:00000000000000ab"}), 0xAC,
         "built for hooked set 00000000000000ab, the mods hook hooked set 00000000000000ac: convert or build it "
         "again for this mod set (the recomp option mod_hooks)"},
    };
    for (const Case& c : cases) {
        const std::string path = file("refused.bin", c.bytes);
        std::string log;
        EXPECT_FALSE(load(path, c.hash, &log)) << c.what;
        EXPECT_EQ(log, core::fmt("native: %s: %s\n", path, c.line)) << c.what;
        expect_table_untouched();
    }
    std::string log;
    EXPECT_FALSE(load(dir + "/missing.bin", 0, &log));
    EXPECT_EQ(log, core::fmt("native: %s/missing.bin: %v\n", dir, core::errno_error(ENOENT)));
    {
        Env off("LW_NATIVE", "0");
        EXPECT_FALSE(load(file("ok.bin", small_file({0x100000})), 0, &log));
        EXPECT_EQ(log, "native: NATIVE=0, and there are no recompiled functions to keep\n");
    }
    uint8_t* ram = mem::ram_base;
    mem::ram_base = nullptr;
    EXPECT_FALSE(load(file("ok.bin", small_file({0x100000})), 0, &log));
    mem::ram_base = ram;
    EXPECT_EQ(log, "native: load_native comes after init, which maps RAM\n");
    expect_table_untouched();
}

TEST_F(Loader, MatchingHookedSetsBindTheMarkerAndTheLastMarkerCounts) {
    std::string log;
    const std::string one = file("hooked.bin", native_files::small_file({0x100000}, {}, {"mod_hooks:00000000000000ab"}));
    EXPECT_TRUE(load(one, 0xAB, &log)) << log;
    const std::vector<uint8_t> two =
        native_files::small_file({0x100000}, {}, {"mod_hooks:00000000000000ab", "mod_hooks:00000000000000cd"});
    EXPECT_EQ(ps2::native::hooked_set_check(two, 0xCD), "");
    EXPECT_NE(ps2::native::hooked_set_check(two, 0xAB), "");
    // The earlier marker is then a name that nothing binds.
    EXPECT_FALSE(load(file("two_marks.bin", two), 0xCD, &log));
    EXPECT_NE(log.find("the runtime has no mod_hooks:00000000000000ab"), std::string::npos) << log;
    // A file the reader refuses passes the check, so that the load reports it.
    EXPECT_EQ(ps2::native::hooked_set_check(std::vector<uint8_t>(10), 0xAB), "");
}

TEST_F(Loader, VuProgramsAreRegisteredWithTheirUnitsStatusMasks) {
    using native_files::Span;
    struct Case {
        const char* what;
        std::vector<Span> spans;
        const char* vunative;
        std::string line;  // empty: none
        uint32_t mask0, mask1;
    };
    const Span vu0_fsand{0, 0, {{0, {0x2C000003, 0}}, {0x100, {0x2C000004, 0}}}};
    const Span vu1_fseq{1, 0, {{0x40, {0, 0, 0x28000000, 0}}}};
    const Span vu1_none{1, 0, {{0x80, {0, 0}}}};
    const Span learned{4, 0x100000, {{0x100000, {0, 0}}}};
    const Span learned_iop{2, 0x1000, {{0x1000, {0, 0}}}};
    const Case cases[] = {
        {"both units", {vu0_fsand, vu1_fseq}, nullptr, "native: 2 VU microprograms", 0xF, 0xFFF},
        {"VU1 only", {vu1_fseq, vu1_none}, nullptr, "native: 2 VU microprograms", 4095, 0xFFF},
        {"a VU1 program that reads no flag", {vu1_none}, nullptr, "native: 1 VU microprograms", 4095, 0},
        {"learned spans only", {learned_iop, learned}, nullptr, "native: 0 VU microprograms", 4095, 4095},
        {"VUNATIVE=0", {vu0_fsand}, "0", "", 4095, 4095},
    };
    for (const Case& c : cases) {
        ps2::vu::status_read_mask[0] = ps2::vu::status_read_mask[1] = 4095;
        const std::string path = file("vu.bin", native_files::small_file({0x100000}, c.spans));
        std::string log;
        if (c.vunative) setenv("LW_VUNATIVE", c.vunative, 1);
        EXPECT_TRUE(load(path, 0, &log)) << c.what << log;
        unsetenv("LW_VUNATIVE");
        if (c.line.empty()) EXPECT_EQ(log.find("VU microprograms"), std::string::npos) << c.what << log;
        else EXPECT_NE(log.find(c.line + "\n"), std::string::npos) << c.what << log;
        EXPECT_EQ(ps2::vu::status_read_mask[0], c.mask0) << c.what;
        EXPECT_EQ(ps2::vu::status_read_mask[1], c.mask1) << c.what;
    }
}

TEST_F(Loader, SpanRangesReferToThePool) {
    const std::vector<uint8_t> bytes = native_files::small_file(
        {0x100000}, {{0, 0, {{0x10, {1, 2, 3, 4}}, {0x20, {3, 4, 9, 9}}}}, {1, 0, {{0x10, {1, 2}}}}});
    core::Native_Load l = core::native_load(bytes, ps2::native::native_imports(nullptr, true), core::NATIVE_ARCH_SYSV);
    ASSERT_EQ(l.error, "");
    const std::vector<ps2::vu::Micro_Range> a = ps2::native::span_ranges(l.image, l.image.spans[0]);
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[1].start, 0x20u);
    EXPECT_EQ(std::vector<uint32_t>(a[1].words.begin(), a[1].words.end()), (std::vector<uint32_t>{3, 4, 9, 9}));
    const std::vector<ps2::vu::Micro_Range> b = ps2::native::span_ranges(l.image, l.image.spans[1]);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(std::vector<uint32_t>(b[0].words.begin(), b[0].words.end()), (std::vector<uint32_t>{1, 2}));
    core::native_free(&l.image);
}

// Functions built by the assembler and bound by load_native, mixed with
// interpreted guest code: a native function calls an interpreted one, which
// calls native code again; and an interpreted callee returns straight past
// the native function that called it.
struct Mixed : interp_test::Interp {
    void load_calls(const std::vector<native_files::Calling_Fn>& fns) {
        // One file per test: ctest runs the cases of this fixture side by side.
        const std::string path = std::string(ZL_BUILD_DIR) + "/native_loader/calls_" +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
                                 std::to_string(getpid()) + ".bin";
        ASSERT_TRUE(core::ensure_dir(std::string(ZL_BUILD_DIR) + "/native_loader"));
        ASSERT_EQ(native_files::write_file(path, native_files::calls_file(fns)), "");
        ::testing::internal::CaptureStderr();
        const bool ok = ps2::native::load_native(path, 0);
        const std::string log = ::testing::internal::GetCapturedStderr();
        std::remove(path.c_str());
        ASSERT_TRUE(ok) << log;
    }
    void TearDown() override { cpu::text_range(0, 0); }
};

TEST_F(Mixed, NativeCallsInterpretedCallsNative) {
    using namespace interp_test;
    // native 0x1800 -> interpreted 0x1500 -> native 0x1900, each adding to v0.
    load_calls({{0x1800, 0x1810, 0x1500, 1}, {0x1900, 0, 0, 1000}});
    put(0x1500, {addiu(SP, SP, -16), sw(RA, 0, SP), jal(0x1900), NOP, lw(RA, 0, SP), addiu(SP, SP, 16),
                 addiu(V0, V0, 10), jr(RA), NOP});
    set_reg(RA, 0x000DEAD0);
    cpu::call(0x1800);
    EXPECT_EQ(reg(V0), 1011u);
    EXPECT_EQ(reg(SP), 0x80000u);
    EXPECT_FALSE(cpu::state.unwinding);
}

TEST_F(Mixed, AnUnwindCrossesNativeCode) {
    using namespace interp_test;
    // main calls the native 0x1800, which calls the interpreted 0x1400; that
    // returns straight to main's call. The native function sees the unwind
    // and returns without adding its 100.
    load_calls({{0x1800, 0x1810, 0x1400, 100}});
    put(0x1000, {move_ra_to_s1(), jal(0x1800), NOP, addiu(V0, V0, 1), addu(RA, S1, ZERO), jr(RA), NOP});
    put(0x1400, {lui(RA, 0), ori(RA, RA, 0x100C), jr(RA), NOP});
    set_reg(RA, 0x000DEAD0);
    cpu::call(0x1000);
    EXPECT_EQ(reg(V0), 1u);
    EXPECT_FALSE(cpu::state.unwinding);
    EXPECT_EQ(cpu::interp_counts.unwinds_native, 1u);
}

TEST_F(Mixed, RewrittenTextDropsToTheInterpreterAtFlushCache) {
    using namespace interp_test;
    namespace kn = ps2::kernel;
    // The guest text that the native function at 0x1800 stands for.
    put(0x1800, {addiu(V0, V0, 7), jr(RA), NOP});
    load_calls({{0x1800, 0, 0, 1000}});
    kn::k.exec = {};
    kn::exec_boot();
    set_reg(RA, 0x000DEAD0);
    cpu::call(0x1800);
    EXPECT_EQ(reg(V0), 1000u);  // native
    put(0x1800, {addiu(V0, V0, 5)});  // the game rewrites its code
    ::testing::internal::CaptureStderr();
    kn::text_check_flush();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("text 00001800-00001804 differs from the recompiled program (1 of 1 function entry words); "
                       "interpreting"),
              std::string::npos)
        << log;
    set_reg(V0, 0);
    set_reg(RA, 0x000DEAD0);
    cpu::call(0x1800);
    EXPECT_EQ(reg(V0), 5u);  // the changed function runs interpreted
    kn::k.exec = {};
    cpu::fn_table_enable(true);
}

}  // namespace
