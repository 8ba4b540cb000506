// Generated memory accesses run against a Cpu record, the bus's 32 MiB of
// guest RAM with its guard, the scratchpad, the code-page table and the watch
// byte. The file is written by make_blob, parsed back and loaded by the
// test's own reader, and every runtime memory routine is a test procedure
// behind a thunk that checks the stack alignment and scribbles the volatile
// registers. Each access must take the path the address calls for (inline,
// mirror, scratchpad or routine) and each routine call must see the cycle
// counter advanced by the access's charge, restored afterwards, also when
// the function keeps the counter in a register.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "blob_reader.h"
#include "core/core.h"
#include "mem_program.h"
#include "ps2/cpu/cpu.h"
#include "ps2/mem/mem.h"

using namespace mem_test;
using ps2::cpu::Cpu;
namespace pm = ps2::mem;

namespace {

alignas(16) Cpu cpu;
alignas(16) uint8_t vf[1024];

struct Call {
    std::string routine;
    uint32_t a, b;
    uint64_t cycles;
    void* ctx;
};
std::vector<Call> calls;
void* const CTX = reinterpret_cast<void*>(uintptr_t(0x0123456789ABCDEF));
constexpr uint64_t START_CYCLES = 0x100000000ull + 5000;
// What a routine adds to the cycle counter, as a slow device does.
constexpr uint64_t ROUTINE_CYCLES = 1000;

uint32_t load_result(const char* name) {
    // A value no memory holds, telling the routine's result apart.
    return 0xC0DE0000u | uint32_t(std::strlen(name));
}

}  // namespace

#define LOAD_ROUTINE(fn, text)                                                                            \
    extern "C" __attribute__((ms_abi, used)) uint32_t zl_body_##fn(uint32_t a, void* ctx) {               \
        calls.push_back(Call{text, a, 0, cpu.cycles, ctx});                                               \
        cpu.cycles += ROUTINE_CYCLES;                                                                     \
        return load_result(text);                                                                         \
    }                                                                                                     \
    ZL_THUNK(fn)
#define CALL2_ROUTINE(fn, text)                                                                           \
    extern "C" __attribute__((ms_abi, used)) void zl_body_##fn(uint32_t a, uint32_t b, void* ctx) {       \
        calls.push_back(Call{text, a, b, cpu.cycles, ctx});                                               \
        cpu.cycles += ROUTINE_CYCLES;                                                                     \
    }                                                                                                     \
    ZL_THUNK(fn)

LOAD_ROUTINE(rd8, "ps2.rd8")
LOAD_ROUTINE(rd8s, "ps2.rd8s")
LOAD_ROUTINE(rd16, "ps2.rd16")
LOAD_ROUTINE(rd16s, "ps2.rd16s")
LOAD_ROUTINE(rd32, "ps2.rd32")
CALL2_ROUTINE(wr8, "ps2.wr8")
CALL2_ROUTINE(wr16, "ps2.wr16")
CALL2_ROUTINE(wr32, "ps2.wr32")
CALL2_ROUTINE(ld, "ps2.ld")
CALL2_ROUTINE(sd, "ps2.sd")
CALL2_ROUTINE(lq, "ps2.lq")
CALL2_ROUTINE(sq, "ps2.sq")
CALL2_ROUTINE(lqc2, "ps2.lqc2")
CALL2_ROUTINE(sqc2, "ps2.sqc2")
CALL2_ROUTINE(lwl, "ps2.lwl")
CALL2_ROUTINE(lwr, "ps2.lwr")
CALL2_ROUTINE(ldl, "ps2.ldl")
CALL2_ROUTINE(ldr, "ps2.ldr")
CALL2_ROUTINE(swl, "ps2.swl")
CALL2_ROUTINE(swr, "ps2.swr")
CALL2_ROUTINE(sdl, "ps2.sdl")
CALL2_ROUTINE(sdr, "ps2.sdr")

namespace {

#define BIND(fn, text) {text, reinterpret_cast<const void*>(zl_thunk_##fn)}

typedef __attribute__((ms_abi)) void (*Native_Fn)(void* ctx);

struct Program {
    Built built;
    blob_test::Parsed parsed;
    blob_test::Loaded loaded;
    Native_Fn fn(uint32_t guest) const {
        for (const auto& e : parsed.entries)
            if (e.address == guest) return reinterpret_cast<Native_Fn>(loaded.base + e.offset);
        ADD_FAILURE() << "no entry for " << guest;
        return nullptr;
    }
};

// The three ways a function reaches its stubs: plain (no charge, no field
// set), pushed (each use pushes its charge) and pushed with the cycle counter
// held in a register (each use also names the function's field set, whose
// write-back and reload bracket the routine call and its charge).
enum Mode { PLAIN, PUSHED, HELD };

Program* make_program(Mode mode) {
    pm::ram_init();
    auto* p = new Program;
    p->built = build(mode != PLAIN, x64_win, mode == HELD);
    p->parsed = blob_test::parse(p->built.file);
    EXPECT_TRUE(p->parsed.ok) << p->parsed.error;
    p->loaded = blob_test::load(p->parsed, {
        {"cpu.state", &cpu}, {"mem.ram", pm::ram_base}, {"mem.code_pages", pm::code_pages}, {"mem.spr", pm::spr},
        {"mem.watch_on", &pm::watch_on}, {"vu.vf", vf}, {"vu.k", vf},
        BIND(rd8, "ps2.rd8"), BIND(rd8s, "ps2.rd8s"), BIND(rd16, "ps2.rd16"), BIND(rd16s, "ps2.rd16s"),
        BIND(rd32, "ps2.rd32"), BIND(wr8, "ps2.wr8"), BIND(wr16, "ps2.wr16"), BIND(wr32, "ps2.wr32"),
        BIND(ld, "ps2.ld"), BIND(sd, "ps2.sd"), BIND(lq, "ps2.lq"), BIND(sq, "ps2.sq"), BIND(lqc2, "ps2.lqc2"),
        BIND(sqc2, "ps2.sqc2"), BIND(lwl, "ps2.lwl"), BIND(lwr, "ps2.lwr"), BIND(ldl, "ps2.ldl"),
        BIND(ldr, "ps2.ldr"), BIND(swl, "ps2.swl"), BIND(swr, "ps2.swr"), BIND(sdl, "ps2.sdl"),
        BIND(sdr, "ps2.sdr")});
    EXPECT_TRUE(p->loaded.error.empty()) << "cannot bind " << p->loaded.error;
    return p;
}

const Case& case_named(std::string_view name, size_t* index) {
    for (size_t i = 0; i < CASES.size(); i++)
        if (name == CASES[i].name) return *index = i, CASES[i];
    ADD_FAILURE() << "no case " << name;
    return *index = 0, CASES[0];
}

uint8_t* field_at(int32_t offset) { return reinterpret_cast<uint8_t*>(&cpu) + offset; }
uint64_t v1() {
    uint64_t v;
    std::memcpy(&v, field_at(v1_field()), 8);
    return v;
}

// The host bytes behind a guest address by the console's map (RAM, its
// mirrors, the scratchpad), or null for what only a routine serves.
uint8_t* host(uint32_t a) {
    if (a < pm::RAM_SIZE) return pm::ram_base + a;
    if ((a & 0xEE000000) == 0x20000000) return pm::ram_base + (a & (pm::RAM_SIZE - 1));
    if (a - pm::SPR_BASE < pm::SPR_SIZE) return pm::spr + (a - pm::SPR_BASE);
    return nullptr;
}

// MIPS little-endian unaligned accesses, byte by byte: what the shapes must do.
uint64_t unaligned_load(uint8_t shape, uint32_t a, uint64_t rt, const uint8_t* m) {
    uint8_t r[8];
    std::memcpy(r, &rt, 8);
    const uint32_t s = shape == SHAPE_LDL || shape == SHAPE_LDR ? a & 7 : a & 3;
    switch (shape) {
    case SHAPE_LWL:
        for (uint32_t i = 0; i <= s; i++) r[3 - i] = m[-int64_t(i)];
        break;
    case SHAPE_LWR:
        for (uint32_t i = 0; i <= 3 - s; i++) r[i] = m[i];
        break;
    case SHAPE_LDL:
        for (uint32_t i = 0; i <= s; i++) r[7 - i] = m[-int64_t(i)];
        break;
    case SHAPE_LDR:
        for (uint32_t i = 0; i <= 7 - s; i++) r[i] = m[i];
        break;
    }
    uint64_t v;
    std::memcpy(&v, r, 8);
    // A word load that fills the whole word writes the sign-extended word;
    // LWR of a partial word leaves the upper half alone.
    if (shape == SHAPE_LWL || (shape == SHAPE_LWR && s == 0)) v = uint64_t(int64_t(int32_t(uint32_t(v))));
    return v;
}

void unaligned_store(uint8_t shape, uint32_t a, uint64_t rt, uint8_t* m) {
    uint8_t r[8];
    std::memcpy(r, &rt, 8);
    const uint32_t s = shape == SHAPE_SDL || shape == SHAPE_SDR ? a & 7 : a & 3;
    switch (shape) {
    case SHAPE_SWL:
        for (uint32_t i = 0; i <= s; i++) m[-int64_t(i)] = r[3 - i];
        break;
    case SHAPE_SWR:
        for (uint32_t i = 0; i <= 3 - s; i++) m[i] = r[i];
        break;
    case SHAPE_SDL:
        for (uint32_t i = 0; i <= s; i++) m[-int64_t(i)] = r[7 - i];
        break;
    case SHAPE_SDR:
        for (uint32_t i = 0; i <= 7 - s; i++) m[i] = r[i];
        break;
    }
}

class Mem_Run : public testing::TestWithParam<Mode> {
protected:
    static Program* programs[3];
    static void SetUpTestSuite() {
        for (Mode m : {PLAIN, PUSHED, HELD}) programs[m] = make_program(m);
    }
    static void TearDownTestSuite() {
        for (Program*& p : programs) {
            blob_test::unload(p->loaded);
            delete p;
            p = nullptr;
        }
    }
    void SetUp() override {
        std::memset(&cpu, 0, sizeof cpu);
        cpu.cycles = START_CYCLES;
        std::mt19937 rng(7);
        for (uint32_t i = 0; i < 0x4000; i++) pm::ram_base[0x1000 + i] = uint8_t(rng());
        for (uint32_t i = 0; i < 0x100; i++) pm::ram_base[pm::RAM_SIZE - 0x100 + i] = uint8_t(rng());
        for (uint8_t& b : pm::spr) b = uint8_t(rng());
        for (uint8_t& b : vf) b = uint8_t(rng());
        std::memset(pm::code_pages, 0, sizeof pm::code_pages);
        pm::watch_on = 0;
        calls.clear();
        zl_misaligned_calls = 0;
    }
    void TearDown() override { EXPECT_EQ(zl_misaligned_calls, 0) << "a routine was called with a misaligned stack"; }

    const Program& prog() const { return *programs[GetParam()]; }
    bool pushed() const { return GetParam() != PLAIN; }

    // Runs the case's function (the charge-0 twin when twin is set) on an
    // address and a store value; checks the routine calls it made.
    void run(std::string_view name, uint32_t address, uint32_t value, bool expect_routine, bool twin = false,
             uint32_t routine_address = UINT32_MAX) {
        size_t index;
        const Case& c = case_named(name, &index);
        SCOPED_TRACE(core::fmt("%s at %08x (%s)", c.name, address, GetParam() == PLAIN ? "plain" : GetParam() == PUSHED ? "pushed" : "held"));
        std::memcpy(field_at(a0_field()), &address, 4);
        std::memcpy(field_at(a1_field()), &value, 4);
        calls.clear();
        cpu.cycles = START_CYCLES;
        const uint32_t guest = twin ? prog().built.entry_zero[index] : prog().built.entry[index];
        prog().fn(guest)(CTX);
        // A held counter's own charge stays; the access's charge is taken back.
        const uint64_t held = GetParam() == HELD ? HELD_CHARGE : 0;
        EXPECT_EQ(cpu.cycles, START_CYCLES + held + (calls.empty() ? 0 : ROUTINE_CYCLES))
            << "the charge was not taken back, or the routine's time was lost";
        if (!expect_routine) {
            EXPECT_TRUE(calls.empty()) << "unexpected call of " << (calls.empty() ? "" : calls[0].routine);
            return;
        }
        ASSERT_EQ(calls.size(), 1u);
        const Call& k = calls[0];
        EXPECT_EQ(k.routine, c.routine);
        EXPECT_EQ(k.a, routine_address == UINT32_MAX ? address : routine_address);
        const bool narrow = c.width != Width::B64 && c.width != Width::B128;
        if (c.op == Op::Store) {
            EXPECT_EQ(k.b, value);
        }
        if (!narrow) {
            EXPECT_EQ(k.b, FIELD_REG);
        }
        EXPECT_EQ(k.ctx, CTX);
        const int32_t charge = twin ? 0 : case_charge(index, pushed());
        EXPECT_EQ(k.cycles, START_CYCLES + held + uint64_t(charge)) << "the routine does not see the access's charge";
    }
};
Program* Mem_Run::programs[3];

// RAM, both kinds of mirror, the scratchpad and its last whole access take
// the direct paths; I/O, kernel segments and a scratchpad access that would
// cross the end go to the routine.
TEST_P(Mem_Run, Loads) {
    struct Where {
        uint32_t address;
        bool routine;
    };
    for (const char* name : {"lbu", "lb", "lhu", "lh", "lw"}) {
        size_t index;
        const Case& c = case_named(name, &index);
        const uint32_t bytes = c.width == Width::B8 ? 1 : c.width == Width::B16 ? 2 : 4;
        const Where wheres[] = {{0x1000, false},
                                {0x1FFE, false},
                                {0x20001234, false},
                                {0x31003000, false},
                                {0x70000100, false},
                                {0x70004000 - bytes, false},
                                {0x70004000 - bytes + 1, true},
                                {0x70004000, true},
                                {0x10003000, true},
                                {0x80001000, true},
                                {0x12000000, true}};
        for (const Where& w : wheres) {
            cpu.r.slot[ps2::cpu::gpr_slot[2]].d[0] = 0xFFFFFFFFFFFFFFFF;
            run(name, w.address, 0, w.routine);
            uint32_t want;
            if (w.routine) {
                want = load_result(c.routine);
            } else {
                const uint8_t* m = host(w.address);
                uint32_t raw = 0;
                std::memcpy(&raw, m, bytes);
                want = bytes == 4 ? raw
                       : c.is_signed ? uint32_t(bytes == 1 ? int32_t(int8_t(raw)) : int32_t(int16_t(raw)))
                                     : raw;
            }
            EXPECT_EQ(cpu.r.slot[ps2::cpu::gpr_slot[2]].w[0], want) << name << " " << w.address;
        }
    }
    // The pushed program's charge-0 twin shares the stub body.
    if (pushed()) run("lw", 0x10000000, 0, true, true);
}

// A load that starts in RAM's last bytes runs into the guard bytes, never
// into other host memory, and takes no routine.
TEST_P(Mem_Run, LoadsAtTheEndOfRam) {
    run("lw", pm::RAM_SIZE - 2, 0, false);
    uint16_t low;
    std::memcpy(&low, pm::ram_base + pm::RAM_SIZE - 2, 2);
    EXPECT_EQ(cpu.r.slot[ps2::cpu::gpr_slot[2]].w[0] & 0xFFFF, low);
    run("lq", pm::RAM_SIZE - 1, 0, false);
    EXPECT_EQ(field_at(v1_field())[0], pm::ram_base[pm::RAM_SIZE - 1]);
}

// Every access at the edges of the windows the inline path and the stubs
// test, by the bus's own map: the last whole access of RAM, of each mirror
// segment and of the scratchpad goes direct, the first byte past each and
// a scratchpad access that would cross its end go to the routine.
TEST_P(Mem_Run, WindowEdges) {
    for (const Case& c : CASES) {
        const uint32_t bytes = c.shape ? 8 : 1u << int(c.width);
        const uint32_t spr_end = pm::SPR_BASE + pm::SPR_SIZE;
        const struct {
            uint32_t address;
            bool routine;
        } edges[] = {{pm::RAM_SIZE - bytes, false},
                     {pm::RAM_SIZE, true},
                     {0x20000000 + pm::RAM_SIZE - bytes, false},
                     {0x20000000 + pm::RAM_SIZE, true},
                     {0x30000000 + pm::RAM_SIZE - bytes, false},
                     {0x30000000 + pm::RAM_SIZE, true},
                     {pm::SPR_BASE - bytes, true},
                     {pm::SPR_BASE, false},
                     {spr_end - bytes, false},
                     {spr_end - bytes + 1, true},
                     {spr_end, true}};
        for (const auto& e : edges) {
            const uint32_t value = 0xA1B2C3D4;
            uint8_t* field = c.vf ? vf + VF_OFFSET : field_at(v1_field());
            for (int i = 0; i < 16; i++) field[i] = uint8_t(0x40 + i);
            std::memset(field_at(v0_field()), 0xEE, 8);
            run(c.name, e.address, value, e.routine);
            if (e.routine || c.shape) continue;  // the shapes' data: UnalignedShapes
            const uint8_t* m = host(e.address);
            ASSERT_NE(m, nullptr) << c.name << " " << e.address;
            const uint8_t zeros[16] = {};
            const void* want = c.op == Op::Store ? static_cast<const void*>(&value)
                               : c.zero          ? zeros
                                                 : field;
            if (c.op == Op::Load) {
                EXPECT_EQ(std::memcmp(field_at(v0_field()), m, bytes), 0) << c.name << " " << e.address;
            } else if (c.op == Op::Load_State) {
                EXPECT_EQ(std::memcmp(field, m, bytes), 0) << c.name << " " << e.address;
            } else {
                EXPECT_EQ(std::memcmp(m, want, bytes), 0) << c.name << " " << e.address;
            }
        }
    }
}

TEST_P(Mem_Run, WideLoads) {
    for (const char* name : {"ld", "lq", "lqc2"}) {
        size_t index;
        const Case& c = case_named(name, &index);
        const uint32_t bytes = c.width == Width::B64 ? 8 : 16;
        uint8_t* field = c.vf ? vf + VF_OFFSET : field_at(v1_field());
        for (uint32_t address : {0x1010u, 0x20002000u, 0x70000040u, 0x70004000u - bytes}) {
            std::memset(field, 0xEE, 16);
            run(name, address, 0, false);
            EXPECT_EQ(std::memcmp(field, host(address), bytes), 0) << name << " " << address;
            if (bytes == 8) {
                EXPECT_EQ(field[8], 0xEE) << "a 64-bit load wrote past its field";
            }
        }
        for (uint32_t address : {0x10000000u, 0x70004000u - bytes + 1}) {
            std::memset(field, 0xEE, 16);
            run(name, address, 0, true);
            EXPECT_EQ(field[0], 0xEE) << "the routine's path wrote the field itself";
        }
    }
}

TEST_P(Mem_Run, Stores) {
    for (const char* name : {"sb", "sh", "sw"}) {
        size_t index;
        const Case& c = case_named(name, &index);
        const uint32_t bytes = c.width == Width::B8 ? 1 : c.width == Width::B16 ? 2 : 4;
        const uint32_t value = 0xA1B2C3D4;
        for (uint32_t address : {0x2000u, 0x20002100u, 0x30002200u, 0x70000200u, 0x70004000u - bytes}) {
            uint8_t before[8];
            std::memcpy(before, host(address), 8);
            run(name, address, value, false);
            EXPECT_EQ(std::memcmp(host(address), &value, bytes), 0) << name << " " << address;
            EXPECT_EQ(std::memcmp(host(address) + bytes, before + bytes, 8 - bytes), 0) << "wrote too much";
        }
        for (uint32_t address : {0x10002000u, 0x70004000u - bytes + 1, 0x80002000u}) run(name, address, value, true);

        // A page with translated code goes to the routine, which clears it;
        // the native store leaves RAM alone.
        pm::code_pages[0x3000 >> 12] = 1;
        const uint32_t before = pm::ram_load<uint32_t>(0x3000);
        run(name, 0x3004 - bytes, value, true);
        // A mirror is folded before the code-page test: the routine gets the
        // RAM address of the same bytes.
        run(name, 0x20003000, value, true, false, 0x3000);
        EXPECT_EQ(pm::ram_load<uint32_t>(0x3000), before);
        pm::code_pages[0x3000 >> 12] = 0;

        // While anything is watched every store goes to the routine.
        pm::watch_on = 1;
        for (uint32_t address : {0x2000u, 0x20002100u, 0x70000200u}) run(name, address, value, true);
        pm::watch_on = 0;
    }
}

TEST_P(Mem_Run, WideStores) {
    for (const char* name : {"sd", "sd_zero", "sq", "sq_zero", "sqc2"}) {
        size_t index;
        const Case& c = case_named(name, &index);
        const uint32_t bytes = c.width == Width::B64 ? 8 : 16;
        const uint8_t* field = c.vf ? vf + VF_OFFSET : field_at(v1_field());
        if (!c.vf)
            for (int i = 0; i < 16; i++) field_at(v1_field())[i] = uint8_t(0x40 + i);
        uint8_t want[16] = {};
        if (!c.zero) std::memcpy(want, field, 16);
        for (uint32_t address : {0x2040u, 0x20002080u, 0x700000C0u, 0x70004000u - bytes}) {
            std::memset(host(address), 0x5A, bytes + 1);
            run(name, address, 0, false);
            EXPECT_EQ(std::memcmp(host(address), want, bytes), 0) << name << " " << address;
            EXPECT_EQ(host(address)[bytes], 0x5A) << "wrote past the access";
        }
        run(name, 0x10002000, 0, true);
        pm::code_pages[2] = 1;
        run(name, 0x2040, 0, true);
        pm::code_pages[2] = 0;
        pm::watch_on = 0x80;
        run(name, 0x2040, 0, true);
        pm::watch_on = 0;
    }
}

// Every unaligned shape at every byte offset, in RAM, a mirror and the
// scratchpad, against the byte-wise model; outside them the routine.
TEST_P(Mem_Run, UnalignedShapes) {
    for (const char* name : {"lwl", "lwr", "ldl", "ldr", "swl", "swr", "sdl", "sdr"}) {
        size_t index;
        const Case& c = case_named(name, &index);
        const bool load = c.shape <= SHAPE_LDR;
        for (uint32_t base : {0x2100u, 0x20002200u, 0x70000300u, 0x70003FF0u}) {
            for (uint32_t s = 0; s < 8; s++) {
                const uint32_t address = base + s;
                const uint64_t rt = 0x8877665544332211ull ^ (uint64_t(s) << 60);
                std::memcpy(field_at(v1_field()), &rt, 8);
                uint8_t mem_before[16];
                uint8_t* aligned = host(address & ~7u);
                std::memcpy(mem_before, aligned, 16);
                run(name, address, 0, false);
                if (load) {
                    EXPECT_EQ(v1(), unaligned_load(c.shape, address, rt, host(address))) << name << " s=" << s;
                } else {
                    uint8_t want[16];
                    std::memcpy(want, mem_before, 16);
                    unaligned_store(c.shape, address, rt, want + (address & 7));
                    EXPECT_EQ(std::memcmp(aligned, want, 16), 0) << name << " s=" << s;
                    EXPECT_EQ(v1(), rt);
                }
            }
        }
        run(name, 0x10002003, 0, true);
        run(name, 0x70003FFB, 0, true);  // the last doubleword's limit holds for every shape
        if (!load) {
            pm::code_pages[2] = 1;
            run(name, 0x2101, 0, true);
            pm::code_pages[2] = 0;
            pm::watch_on = 1;
            run(name, 0x2101, 0, true);
            pm::watch_on = 0;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, Mem_Run, testing::Values(PLAIN, PUSHED, HELD), [](const testing::TestParamInfo<Mode>& i) {
    return i.param == PLAIN ? "Plain" : i.param == PUSHED ? "Pushed" : "Held";
});

}  // namespace
