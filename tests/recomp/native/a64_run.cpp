// The AArch64 run harness: an AArch64 Linux program (cross-built, run under
// qemu-aarch64) that loads an arm64 native.bin as the runner would, binds
// its imports to a small model of the runtime, runs guest functions from
// states the host test wrote and writes back what they left.
//
// It checks the file as the runner's reader does before anything is mapped,
// maps the code at a 4 KiB boundary with the import slots behind it (the
// ADRP fixups are page arithmetic on code positions), fills the slots and
// flushes the instruction cache. Guest RAM is 32 MiB plus 16 guard bytes;
// the scratchpad, the code-page table and the watch byte are cells of their
// own. cpu.call and cpu.jump_unknown run the file's own entries and keep the
// runtime's call records, so that a jump that leaves calls open (a longjmp)
// unwinds the host frames as the runtime does; the idle-loop probe answers
// as the runtime's does from what the harness holds. The memory
// routines (ps2.rd8 ... ps2.sdr) are modelled with the runtime's rules: RAM
// and its mirrors, the scratchpad, the code-page marks a store clears, the
// plain GS registers; an access anywhere else is the machine's. Every other runtime procedure is
// recorded with its arguments; those that need the real machine (the
// interpreter, I/O, the VU) mark the run, so the host lists the function
// and compares the first such call with the x64_win code's instead of the
// state.
//
// usage: a64_run <job file> <result file>. Job: "A64J", the native.bin
// (u32 length, bytes), per import an i8 role (ROLE_* below), per import its
// argument count, the state offsets of the 32 GPRs (u32 each), the RAM window
// (u32 start, u32 length, bytes), the 16 KiB scratchpad, the code-page table
// (one byte per 4 KiB page of RAM), the 8 KiB of GS registers, the VU0 register
// cell (u32 length, bytes), `vu.k` (u32 length, bytes), the named cells
// (u32 count; each u32 name length, the name, u32 length, bytes), the probe's setting (u32, 1 when on), the RAM
// byte that kernel.run_events sets (u32 offset, none at or above 32 MiB;
// u32 value), then the runs (u32 count; each u32 entry, the
// 848-byte Cpu record, i32 spin count). Result per run: u32 status, u64
// the run's wall-clock nanoseconds (for the benchmark), the
// Cpu record, the RAM window, the scratchpad, the GS registers, the VU0
// cell, the named cells, then the
// recorded lists (u32 count, items): events (u64 cycles), probes, traps,
// syscalls (u32 each), machine calls (u32 import, u32 argument count, the
// arguments).
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

enum Role : int8_t {
    ROLE_CELL = -1,
    ROLE_MACHINE = 0,  // a procedure whose result needs the real machine
    ROLE_EVENTS = 1,
    ROLE_PROBE = 2,
    ROLE_TRAP = 3,
    ROLE_SYSCALL = 4,
    ROLE_CALL = 5,
    ROLE_JUMP = 6,
    ROLE_MEMORY = 7,  // set here, by name, for the routines modelled below
};

constexpr uint32_t CPU_BYTES = 848;
constexpr uint32_t RAM_SIZE = 32u << 20;
constexpr uint32_t GUARD = 16;
constexpr uint32_t SPR_SIZE = 16384;
constexpr int MAX_IMPORTS = 256;
constexpr int MAX_DEPTH = 200;

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "a64_run: %s\n", why.c_str());
    std::exit(2);
}

struct In {
    std::vector<uint8_t> b;
    size_t at = 0;
    uint64_t u32() {
        if (at + 4 > b.size()) fail("short job file");
        uint32_t v;
        std::memcpy(&v, b.data() + at, 4);
        at += 4;
        return v;
    }
    const uint8_t* take(uint64_t n) {
        if (n > b.size() - at) fail("short job file");
        const uint8_t* p = b.data() + at;
        at += size_t(n);
        return p;
    }
};

struct Out {
    std::vector<uint8_t> b;
    void u32(uint32_t v) { put(&v, 4); }
    void u64(uint64_t v) { put(&v, 8); }
    void put(const void* p, size_t n) { b.insert(b.end(), (const uint8_t*)p, (const uint8_t*)p + n); }
};

std::vector<uint8_t> read_file(const char* path) {
    FILE* f = std::fopen(path, "rb");
    if (!f) fail(std::string("cannot open ") + path);
    std::vector<uint8_t> b;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) b.insert(b.end(), buf, buf + n);
    std::fclose(f);
    return b;
}

// ---------------------------------------------------------------------------
// The machine model.

alignas(16) uint8_t g_cpu[4096];
uint8_t* g_ram;
alignas(16) uint8_t g_spr[SPR_SIZE + GUARD];
uint8_t g_code_pages[RAM_SIZE >> 12];
uint8_t g_watch_on;
int32_t g_spin_tick;
uint32_t g_spin_dirty;
alignas(16) uint8_t g_vf[4096];
alignas(16) uint8_t g_vk[1024];
alignas(16) uint8_t g_cells[MAX_IMPORTS][1024];

std::vector<std::string> g_names;
// The job's named cells: name, the contents every run starts from, the cell.
struct Named {
    std::string name;
    std::vector<uint8_t> start;
    uint8_t* cell;
};
std::vector<Named> g_named;
int8_t g_roles[MAX_IMPORTS];
int g_args[MAX_IMPORTS];
std::vector<std::pair<uint32_t, uint32_t>> g_entries;  // guest address, code offset
uint8_t* g_code;
void* g_context = &g_cpu[2048];
int g_depth;

struct Record {
    uint32_t status = 0;  // 0 ran; 1 needed the machine; 2 no entry; 3 too deep; 4 unwound into the interpreter
    std::vector<uint64_t> events;
    std::vector<uint32_t> probes, traps, syscalls;
    std::vector<std::vector<uint32_t>> machine;
} g_rec;

uint32_t g_gpr_field[32];  // the state offset of each GPR

uint32_t guest_sp() {
    uint32_t v;
    std::memcpy(&v, g_cpu + g_gpr_field[29], 4);
    return v;
}

using Native_Fn = void (*)(void*);

Native_Fn entry_of(uint32_t address) {
    for (const auto& [a, pos] : g_entries)
        if (a == address) return reinterpret_cast<Native_Fn>(g_code + pos);
    return nullptr;
}

constexpr uint32_t UNWINDING = 16;  // the Cpu record's unwinding byte

uint32_t guest_ra() {
    uint32_t v;
    std::memcpy(&v, g_cpu + g_gpr_field[31], 4);
    return v;
}
bool unwinding() { return g_cpu[UNWINDING] != 0; }

// The call of an entry with x19-x28 set to known values, which AAPCS64 has
// a callee keep: a frame that uses one of them without saving it stops the
// harness. The result is the number of registers that changed.
uint64_t call_keeping(Native_Fn f, void* context) {
    register uint64_t x0 asm("x0") = reinterpret_cast<uint64_t>(context);
    register uint64_t x1 asm("x1") = reinterpret_cast<uint64_t>(f);
    asm volatile(
        "mov x19, #19\n mov x20, #20\n mov x21, #21\n mov x22, #22\n mov x23, #23\n"
        "mov x24, #24\n mov x25, #25\n mov x26, #26\n mov x27, #27\n mov x28, #28\n"
        "blr x1\n mov x0, #0\n"
        "cmp x19, #19\n cinc x0, x0, ne\n cmp x20, #20\n cinc x0, x0, ne\n"
        "cmp x21, #21\n cinc x0, x0, ne\n cmp x22, #22\n cinc x0, x0, ne\n"
        "cmp x23, #23\n cinc x0, x0, ne\n cmp x24, #24\n cinc x0, x0, ne\n"
        "cmp x25, #25\n cinc x0, x0, ne\n cmp x26, #26\n cinc x0, x0, ne\n"
        "cmp x27, #27\n cinc x0, x0, ne\n cmp x28, #28\n cinc x0, x0, ne\n"
        : "+r"(x0), "+r"(x1)
        :
        : "x2", "x3", "x4", "x5", "x6", "x7", "x8", "x9", "x10", "x11", "x12", "x13", "x14", "x15", "x16", "x17",
          "x18", "x19", "x20", "x21", "x22", "x23", "x24", "x25", "x26", "x27", "x28", "x30", "v0", "v1", "v2", "v3",
          "v4", "v5", "v6", "v7", "v16", "v17", "v18", "v19", "v20", "v21", "v22", "v23", "v24", "v25", "v26", "v27",
          "v28", "v29", "v30", "v31", "memory", "cc");
    return x0;
}

void run_entry(uint32_t address) {
    Native_Fn f = entry_of(address);
    if (!f) {
        if (g_rec.status == 0) g_rec.status = 2;
        return;
    }
    if (++g_depth > MAX_DEPTH) {
        g_rec.status = 3;
        g_cpu[UNWINDING] = 1;  // every frame returns at once
        return;
    }
    if (const uint64_t changed = call_keeping(f, g_context)) {
        char why[64];
        std::snprintf(why, sizeof why, "the entry %08x changed %llu of x19-x28", address, (unsigned long long)changed);
        fail(why);
    }
    g_depth--;
}

// ---------------------------------------------------------------------------
// The runtime's call records. Native code keeps none of its own: each call
// through cpu.call leaves one, so that a guest that comes back above it (a
// longjmp past open calls) unwinds the host frames in between, and the
// record whose callee the guest is in now runs it on from where it went.

struct Call_Record {
    uint32_t ret, sp, target;
    Call_Record* prev;
};
Call_Record* g_top;
Call_Record* g_unwind_to;
bool g_resume_on;
uint32_t g_resume_pc;

// The guest went on (at ra, its stack at sp) above the call of f: unwind to
// the newest older record with its stack at or above sp; it runs the guest
// on unless the guest returned to exactly that call's return address.
void unwind_past(Call_Record* f) {
    const uint32_t ra = guest_ra(), sp = guest_sp();
    for (Call_Record* g = f->prev; g; g = g->prev) {
        if (g->sp < sp) continue;
        g_unwind_to = g;
        g_resume_on = !(g->ret == ra && g->sp == sp);
        g_resume_pc = ra;
        g_cpu[UNWINDING] = 1;
        return;
    }
}

// The runtime goes on at pc as a jump: natively, or in the interpreter,
// which this model lacks.
void run_from(uint32_t pc) {
    if (entry_of(pc)) return run_entry(pc);
    if (g_rec.status == 0) g_rec.status = 4;
}

void settle(Call_Record* own) {
    if (!own) {
        // After a jump whose target came back: at the innermost open call's
        // own return the frames above it are left behind.
        Call_Record* top = g_top;
        if (unwinding() || !top) return;
        const uint32_t sp = guest_sp();
        if (top->ret == guest_ra() && top->sp == sp) {
            g_unwind_to = top;
            g_resume_on = false;
            g_cpu[UNWINDING] = 1;
        } else if (sp > top->sp) {
            unwind_past(top);
        }
        return;
    }
    bool resumed = false;
    for (int lap = 0; g_rec.status == 0; lap++) {
        if (lap == 4 * MAX_DEPTH) {
            g_rec.status = 3;
            return;
        }
        if (unwinding()) {
            if (g_unwind_to != own) return;
            g_unwind_to = nullptr;
            g_cpu[UNWINDING] = 0;
            if (!g_resume_on) return;
            g_resume_on = false;
            resumed = true;
            run_from(g_resume_pc);
            continue;
        }
        const uint32_t sp = guest_sp();
        if (sp > own->sp) {
            unwind_past(own);
            if (!unwinding()) return;
            continue;
        }
        // Code run on from an unwind returns where its own caller called
        // it; until the guest is back at this call it goes on there.
        if (resumed && sp < own->sp && guest_ra() != own->ret) {
            run_from(guest_ra());
            continue;
        }
        return;
    }
}

void call(uint32_t address) {
    g_spin_dirty |= 1;
    const uint32_t sp = guest_sp();
    Call_Record f{guest_ra(), sp, address, g_top};
    g_top = &f;
    run_entry(address);
    if (unwinding() || guest_sp() > sp) settle(&f);
    g_top = f.prev;
}

void jump(uint32_t to) {
    g_spin_dirty |= 1;
    run_entry(to);
    // The target came back at or above the innermost open call: the code
    // that jumped may have been left behind with it.
    if (!unwinding() && g_top && guest_sp() >= g_top->sp) settle(nullptr);
}

// ---------------------------------------------------------------------------
// The memory routines, by the runtime's rules. An access that decodes to
// neither RAM (through its mirrors), the scratchpad nor a plain GS register
// sets g_io: the routine is then the machine's and the run is listed.

constexpr uint32_t SPR_BASE = 0x70000000;
constexpr uint32_t MIRROR_SEGMENTS = 0x50D;  // address >> 28: 0, 2, 3, 8, 10
constexpr uint8_t PAGE_LEARNED = 1, PAGE_CLEAN = 4;
constexpr uint32_t GS_BYTES = 0x2000;
alignas(16) uint8_t g_gs[GS_BYTES];
bool g_io;

// The host bytes of guest address a, or null outside RAM and the
// scratchpad; ram_off is the RAM offset, or -1.
uint8_t* guest(uint32_t a, int64_t* ram_off) {
    *ram_off = -1;
    const uint32_t n = a >> 28, m = a & 0x0FFFFFFF;
    if (a < RAM_SIZE || (n <= 10 && ((MIRROR_SEGMENTS >> n) & 1) && m < RAM_SIZE)) {
        *ram_off = m;
        return g_ram + m;
    }
    if (n == 7 && a - SPR_BASE < SPR_SIZE) return g_spr + (a - SPR_BASE);
    return nullptr;
}

// The GS privileged registers as the bus's I/O path serves them: 64-bit
// registers read whole (a narrower load takes the low bytes, whatever the
// address's low bits) and written whole (a narrower store zero-extends).
// CSR, IMR and SIGLBLID act on the machine; every other I/O address too.
uint8_t* gs_reg(uint32_t a) {
    const uint32_t r = a & 0x1FF8;
    if ((a & 0x1FFFE000) != 0x12000000 || r == 0x1000 || r == 0x1010 || r == 0x1080) {
        g_io = true;
        return nullptr;
    }
    return g_gs + r;
}
uint64_t io_read64(uint32_t a) {
    uint64_t v = 0;
    if (const uint8_t* p = gs_reg(a)) std::memcpy(&v, p, 8);
    g_spin_dirty |= 1;  // a read of I/O may see the machine move on
    return v;
}
void io_write64(uint32_t a, uint64_t v) {
    if (uint8_t* p = gs_reg(a)) std::memcpy(p, &v, 8);
}

template <class T>
T rd(uint32_t a) {
    int64_t off;
    T v{};
    if (const uint8_t* p = guest(a, &off)) {
        std::memcpy(&v, p, sizeof v);
    } else if constexpr (sizeof(T) == 16) {
        const uint64_t half[2] = {io_read64(a), io_read64(a + 8)};
        std::memcpy(&v, half, 16);
    } else {
        const uint64_t w = io_read64(a);
        std::memcpy(&v, &w, sizeof v);
    }
    return v;
}

// A store clears the learned and clean marks of the RAM pages it touches.
// While the idle-loop probe watches, a store that changes memory (or goes
// to I/O) counts as a change.
bool g_store_probe;
void wr_bytes(uint32_t a, const void* v, uint32_t width) {
    int64_t off;
    uint8_t* p = guest(a, &off);
    if (g_store_probe && (!p || std::memcmp(p, v, width) != 0)) g_spin_dirty |= 1;
    if (!p) {
        uint64_t half[2] = {};
        std::memcpy(half, v, width);
        io_write64(a & 0x1FFFFFFF, half[0]);
        if (width == 16) io_write64((a & 0x1FFFFFFF) + 8, half[1]);
        return;
    }
    if (off >= 0) {
        const uint64_t end = std::min<uint64_t>(uint64_t(off) + width, RAM_SIZE);
        for (uint64_t q = uint64_t(off) >> 12; q <= (end - 1) >> 12; q++)
            g_code_pages[q] &= uint8_t(~(PAGE_LEARNED | PAGE_CLEAN));
    }
    std::memcpy(p, v, width);
}
template <class T>
void wr(uint32_t a, T v) {
    wr_bytes(a, &v, sizeof v);
}

uint8_t* gpr(uint32_t reg) { return g_cpu + g_gpr_field[reg & 31]; }
uint64_t gpr_d(uint32_t reg) {
    uint64_t v;
    std::memcpy(&v, gpr(reg), 8);
    return v;
}
void gpr_set(uint32_t reg, const void* v, size_t n) {
    if ((reg & 31) != 0) std::memcpy(gpr(reg), v, n);
}
uint64_t sx32(uint32_t v) { return uint64_t(int64_t(int32_t(v))); }

struct Q {
    uint8_t b[16];
};

enum Mem_Kind : int8_t {
    M_NONE, M_RD8, M_RD8S, M_RD16, M_RD16S, M_RD32, M_WR8, M_WR16, M_WR32, M_LD, M_SD, M_LQ, M_SQ, M_LQC2,
    M_SQC2, M_LWL, M_LWR, M_LDL, M_LDR, M_SWL, M_SWR, M_SDL, M_SDR,
};
constexpr const char* MEM_NAMES[] = {"",       "ps2.rd8",  "ps2.rd8s", "ps2.rd16", "ps2.rd16s", "ps2.rd32",
                                     "ps2.wr8", "ps2.wr16", "ps2.wr32", "ps2.ld",   "ps2.sd",    "ps2.lq",
                                     "ps2.sq",  "ps2.lqc2", "ps2.sqc2", "ps2.lwl",  "ps2.lwr",   "ps2.ldl",
                                     "ps2.ldr", "ps2.swl",  "ps2.swr",  "ps2.sdl",  "ps2.sdr"};
int8_t g_mem_kind[MAX_IMPORTS];

Mem_Kind mem_kind(const std::string& name) {
    for (int k = 1; k < int(sizeof MEM_NAMES / sizeof *MEM_NAMES); k++)
        if (name == MEM_NAMES[k]) return Mem_Kind(k);
    return M_NONE;
}

// The R5900's unaligned forms work on the aligned word or doubleword.
uint64_t memory(Mem_Kind k, uint32_t a, uint32_t b) {
    const uint32_t s4 = a & 3, s8 = a & 7, a4 = a & ~3u, a8 = a & ~7u;
    switch (k) {
    case M_RD8: return rd<uint8_t>(a);
    case M_RD8S: return uint32_t(int32_t(int8_t(rd<uint8_t>(a))));
    case M_RD16: return rd<uint16_t>(a);
    case M_RD16S: return uint32_t(int32_t(int16_t(rd<uint16_t>(a))));
    case M_RD32: return rd<uint32_t>(a);
    case M_WR8: wr(a, uint8_t(b)); break;
    case M_WR16: wr(a, uint16_t(b)); break;
    case M_WR32: wr(a, b); break;
    case M_LD: {
        const uint64_t v = rd<uint64_t>(a);
        gpr_set(b, &v, 8);
        break;
    }
    case M_SD: wr(a, gpr_d(b)); break;
    case M_LQ: {
        const Q v = rd<Q>(a & ~15u);
        gpr_set(b, &v, 16);
        break;
    }
    case M_SQ: {
        Q v{};
        if ((b & 31) != 0) std::memcpy(&v, gpr(b), 16);
        wr(a & ~15u, v);
        break;
    }
    case M_LQC2: {
        const Q v = rd<Q>(a & ~15u);
        if ((b & 0xFF) != 0) std::memcpy(g_vf + 16 * (b & 31), &v, 16);
        break;
    }
    case M_SQC2: {
        Q v;
        std::memcpy(&v, g_vf + 16 * (b & 31), 16);
        wr(a & ~15u, v);
        break;
    }
    case M_LWL: {
        const uint32_t w = rd<uint32_t>(a4);
        const uint64_t v = sx32((uint32_t(gpr_d(b)) & (0x00FFFFFFu >> (8 * s4))) | (w << (24 - 8 * s4)));
        gpr_set(b, &v, 8);
        break;
    }
    case M_LWR: {
        const uint32_t w = rd<uint32_t>(a4);
        const uint64_t rt = gpr_d(b);
        const uint64_t v =
            s4 == 0 ? sx32(w)
                    : (rt & (0xFFFFFFFF00000000ull | ((0xFFFFFFFFull << (32 - 8 * s4)) & 0xFFFFFFFFull))) |
                          (w >> (8 * s4));
        gpr_set(b, &v, 8);
        break;
    }
    case M_LDL: {
        const uint64_t d = rd<uint64_t>(a8);
        const uint64_t v = (gpr_d(b) & (0x00FFFFFFFFFFFFFFull >> (8 * s8))) | (d << (56 - 8 * s8));
        gpr_set(b, &v, 8);
        break;
    }
    case M_LDR: {
        const uint64_t d = rd<uint64_t>(a8);
        const uint64_t m = s8 == 0 ? 0 : ~0ull << (64 - 8 * s8);
        const uint64_t v = (gpr_d(b) & m) | (d >> (8 * s8));
        gpr_set(b, &v, 8);
        break;
    }
    case M_SWL: {
        const uint32_t w = rd<uint32_t>(a4), m = s4 == 3 ? 0 : 0xFFFFFF00u << (8 * s4);
        if (!g_io) wr(a4, (w & m) | (uint32_t(gpr_d(b)) >> (24 - 8 * s4)));
        break;
    }
    case M_SWR: {
        const uint32_t w = rd<uint32_t>(a4), m = s4 == 0 ? 0 : 0xFFFFFFFFu >> (32 - 8 * s4);
        if (!g_io) wr(a4, (w & m) | (uint32_t(gpr_d(b)) << (8 * s4)));
        break;
    }
    case M_SDL: {
        const uint64_t d = rd<uint64_t>(a8), m = s8 == 7 ? 0 : 0xFFFFFFFFFFFFFF00ull << (8 * s8);
        if (!g_io) wr(a8, (d & m) | (gpr_d(b) >> (56 - 8 * s8)));
        break;
    }
    case M_SDR: {
        const uint64_t d = rd<uint64_t>(a8), m = s8 == 0 ? 0 : ~0ull >> (64 - 8 * s8);
        if (!g_io) wr(a8, (d & m) | (gpr_d(b) << (8 * s8)));
        break;
    }
    case M_NONE: break;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// The idle-loop probe, by the runtime's rules, on what this model holds: no
// interrupt, no watched range and one thread, so the probe may always arm
// and skip. It takes a picture of the Cpu record and the VU0 cell at one
// loop edge and, at the next pass over it with nothing but the cycle count
// changed, moves the count forward by whole laps to just before the next
// event.

constexpr uint32_t CPU_COMPARED_FROM = 32, CPU_COMPARED = 812;
constexpr uint32_t INTERVAL_FIRST = 64, INTERVAL_MAX = 4096;
constexpr int32_t MISSES_MAX = 16;

struct Probe {
    uint32_t interval = 0;
    bool armed = false;
    uint32_t edge = 0;
    uint64_t cycles = 0;
    int32_t misses = 0;
    uint8_t cpu[CPU_BYTES] = {};
    uint8_t vf[sizeof g_vf] = {};
} g_probe;
bool g_spin_on = true;
uint64_t g_vf_len;
uint32_t g_event_at = ~0u;
uint8_t g_event_byte;

uint64_t cpu_u64(uint32_t off) {
    uint64_t v;
    std::memcpy(&v, g_cpu + off, 8);
    return v;
}

uint32_t back_off() {
    const uint32_t twice = g_probe.interval * 2;
    g_probe.interval = twice < INTERVAL_MAX ? twice : INTERVAL_MAX;
    return g_probe.interval;
}

void disarm() {
    g_probe.armed = false;
    g_store_probe = false;
    g_watch_on = 0;
}

uint32_t probe(uint32_t edge) {
    if (!g_spin_on) return 0x7FFFFFFF;
    if (g_probe.interval == 0) g_probe.interval = INTERVAL_FIRST;
    const uint64_t cycles = cpu_u64(0), next_event = cpu_u64(8);
    if (!g_probe.armed) {
        if (next_event == ~0ull) return g_probe.interval;
        g_probe.armed = true;
        g_probe.edge = edge;
        g_probe.cycles = cycles;
        g_probe.misses = 0;
        std::memcpy(g_probe.cpu, g_cpu, CPU_BYTES);
        std::memcpy(g_probe.vf, g_vf, g_vf_len);
        g_spin_dirty = 0;
        g_store_probe = true;
        g_watch_on = 1;  // every store takes the memory routines, which look
        return 1;
    }
    bool changed = false;
    if (edge != g_probe.edge) {
        if (g_probe.misses < MISSES_MAX) {
            g_probe.misses += 1;
            return 1;
        }
        changed = true;
    }
    disarm();
    if (std::memcmp(g_cpu + CPU_COMPARED_FROM, g_probe.cpu + CPU_COMPARED_FROM, CPU_COMPARED) != 0) changed = true;
    if (std::memcmp(g_vf, g_probe.vf, g_vf_len) != 0) changed = true;
    const uint64_t elapsed = cycles - g_probe.cycles;
    // (The kernel's and the event loop's marks on spin_dirty are never set
    // here: system calls and events are only recorded.)
    if (g_spin_dirty == 0 && !changed && elapsed != 0 && next_event != ~0ull && cycles < next_event) {
        const uint64_t laps = (next_event - cycles - 1) / elapsed, skipped = cycles + laps * elapsed;
        std::memcpy(g_cpu, &skipped, 8);
        g_probe.interval = INTERVAL_FIRST;
        return 1;
    }
    return back_off();
}

uint64_t dispatch(int n, uint64_t a, uint64_t b, uint64_t c) {
    const uint32_t x = uint32_t(a), y = uint32_t(b);
    switch (g_roles[n]) {
    case ROLE_EVENTS: {
        uint64_t cycles;
        std::memcpy(&cycles, g_cpu, 8);
        g_rec.events.push_back(cycles);
        const uint64_t never = ~0ull;
        std::memcpy(g_cpu + 8, &never, 8);
        if (g_event_at < RAM_SIZE) g_ram[g_event_at] = g_event_byte;
        return 0;
    }
    case ROLE_PROBE:
        g_rec.probes.push_back(x);
        g_spin_tick = int32_t(probe(x));
        return 0;
    case ROLE_MEMORY: {
        // A load on I/O must not leave a guessed value behind: the run is
        // listed, and its state is not compared.
        g_io = false;
        const uint64_t v = memory(Mem_Kind(g_mem_kind[n]), x, y);
        if (!g_io) return v;
        break;
    }
    case ROLE_TRAP: g_rec.traps.push_back(x); return 0;
    case ROLE_SYSCALL: g_rec.syscalls.push_back(x); return 0;
    case ROLE_CALL: call(x); return 0;
    case ROLE_JUMP: jump(y); return 0;
    default: break;
    }
    std::vector<uint32_t> call = {uint32_t(n)};
    const uint64_t args[3] = {a, b, c};
    for (int i = 0; i < g_args[n] && i < 3; i++) call.push_back(uint32_t(args[i]));
    g_rec.machine.push_back(call);
    if (g_rec.status == 0) g_rec.status = 1;
    return 0;
}

// One entry point per import slot, so that the procedure knows its import.
// Each one leaves garbage in the caller-saved registers that native code
// keeps values in across a call's write-back and reload (its cached guest
// registers and the spin counter's address), as any runtime procedure may.
template <int N>
uint64_t proc(uint64_t a, uint64_t b, uint64_t c) {
    const uint64_t r = dispatch(N, a, b, c);
    asm volatile(
        "movz x4, #0xdead, lsl #16\n mov x5, x4\n mov x6, x4\n mov x7, x4\n mov x8, x4\n mov x14, x4\n"
        " mov x15, x4\n mov x17, x4" ::: "x4", "x5", "x6", "x7", "x8", "x14", "x15", "x17");
    return r;
}

template <int... N>
constexpr auto make_procs(std::integer_sequence<int, N...>) {
    return std::array<uint64_t (*)(uint64_t, uint64_t, uint64_t), sizeof...(N)>{&proc<N>...};
}
const auto PROCS = make_procs(std::make_integer_sequence<int, MAX_IMPORTS>{});

const void* cell_of(int n, const std::string& name) {
    if (name == "cpu.state") return g_cpu;
    if (name == "mem.ram") return g_ram;
    if (name == "mem.code_pages") return g_code_pages;
    if (name == "mem.spr") return g_spr;
    if (name == "mem.watch_on") return &g_watch_on;
    if (name == "ps2.spin_tick") return &g_spin_tick;
    if (name == "cpu.spin_dirty") return &g_spin_dirty;
    if (name == "vu.vf") return g_vf;
    if (name == "vu.k") return g_vk;
    for (const Named& c : g_named)
        if (c.name == name) return c.cell;
    return g_cells[n];
}

// ---------------------------------------------------------------------------
// The file, checked as the runner's reader checks it.

struct Header {
    uint32_t w[14];
};

void load(const std::vector<uint8_t>& file) {
    In r{file};
    Header h;
    for (int i = 0; i < 14; i++) h.w[i] = uint32_t(r.u32());
    if (std::memcmp(&h.w[0], "LWKN", 4) != 0 || h.w[1] != 17) fail("not a native code file of this version");
    if (h.w[2] != 3) fail("built for arch " + std::to_string(h.w[2]) + ", this harness runs 3");
    const uint64_t imports = h.w[3];
    if (imports > MAX_IMPORTS) fail("too many imports");
    for (uint64_t k = 0; k < imports; k++) {
        const uint8_t* len = r.take(2);
        const uint64_t n = len[0] | uint64_t(len[1]) << 8;
        g_names.emplace_back(reinterpret_cast<const char*>(r.take(n)), size_t(n));
        g_mem_kind[k] = mem_kind(g_names.back());
        if (g_mem_kind[k] != M_NONE && g_roles[k] == ROLE_MACHINE) g_roles[k] = ROLE_MEMORY;
    }
    const uint64_t entries = h.w[4];
    if (entries * 8 > file.size() - r.at) fail("short entry table");
    for (uint64_t k = 0; k < entries; k++) {
        const uint32_t a = uint32_t(r.u32()), pos = uint32_t(r.u32());
        g_entries.emplace_back(a, pos);
    }
    const uint64_t skip = 32ull * h.w[5] + 12ull * h.w[6] + 20ull * h.w[7] + 12ull * h.w[8] + 4ull * h.w[9] +
                          12ull * h.w[12];
    r.take(skip);
    const uint64_t code_bytes = h.w[10], code_size = h.w[11];
    if (code_bytes != file.size() - r.at) fail("code size");
    if (code_size % 16 != 0 || code_size > code_bytes || code_bytes - code_size != 8 * imports)
        fail("import slots");
    for (const auto& e : g_entries)
        if (e.second >= code_size || e.second % 4 != 0) fail("an entry outside the code");
    const uint8_t* code = r.take(code_bytes);

    const size_t map = (code_bytes + 4095) & ~size_t(4095);
    void* m = mmap(nullptr, map == 0 ? 4096 : map, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) fail("cannot map the code");
    g_code = static_cast<uint8_t*>(m);
    std::memcpy(g_code, code, code_bytes);
    for (uint64_t k = 0; k < imports; k++) {
        const int8_t role = g_roles[k];
        const void* v = role == ROLE_CELL ? cell_of(int(k), g_names[k]) : reinterpret_cast<const void*>(PROCS[k]);
        std::memcpy(g_code + code_size + 8 * k, &v, 8);
    }
    if (mprotect(m, map, PROT_READ | PROT_EXEC) != 0) fail("cannot protect the code");
    __builtin___clear_cache(reinterpret_cast<char*>(g_code), reinterpret_cast<char*>(g_code + code_bytes));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) fail("usage: a64_run <job> <result>");
    In job{read_file(argv[1])};
    if (std::memcmp(job.take(4), "A64J", 4) != 0) fail("not a job file");
    const uint64_t file_len = job.u32();
    const uint8_t* file_p = job.take(file_len);
    const std::vector<uint8_t> file(file_p, file_p + file_len);
    if (file.size() < 16) fail("short header");
    uint32_t imports;
    std::memcpy(&imports, file.data() + 12, 4);
    if (imports > MAX_IMPORTS) fail("too many imports");
    const uint8_t* roles = job.take(imports);
    for (uint32_t k = 0; k < imports; k++) g_roles[k] = int8_t(roles[k]);
    const uint8_t* args = job.take(imports);
    for (uint32_t k = 0; k < imports; k++) g_args[k] = int8_t(args[k]);
    for (uint32_t& f : g_gpr_field) {
        f = uint32_t(job.u32());
        if (f > CPU_BYTES - 16) fail("GPR field");
    }

    g_ram = static_cast<uint8_t*>(std::calloc(RAM_SIZE + GUARD, 1));
    const uint64_t lo = job.u32(), len = job.u32();
    if (lo > RAM_SIZE || len > RAM_SIZE - lo) fail("RAM window");
    const uint8_t* window = job.take(len);
    const uint8_t* spr = job.take(SPR_SIZE);
    const uint8_t* pages = job.take(sizeof g_code_pages);
    const uint8_t* gs = job.take(GS_BYTES);
    const uint64_t vf_len = job.u32();
    if (vf_len > sizeof g_vf) fail("VU0 cell");
    const uint8_t* vf = job.take(vf_len);
    g_vf_len = vf_len;
    const uint64_t vk_len = job.u32();
    if (vk_len > sizeof g_vk) fail("vu.k cell");
    std::memcpy(g_vk, job.take(vk_len), vk_len);
    const uint64_t named = job.u32();
    if (named > MAX_IMPORTS) fail("named cells");
    for (uint64_t k = 0; k < named; k++) {
        const uint64_t n = job.u32();
        const char* name = reinterpret_cast<const char*>(job.take(n));
        const uint64_t len = job.u32();
        if (len > 65536) fail("a named cell");
        const uint8_t* bytes = job.take(len);
        // 16-byte aligned, with room behind for a quadword access at the end.
        auto* cell = static_cast<uint8_t*>(std::aligned_alloc(16, (size_t(len) + 31) & ~size_t(15)));
        g_named.push_back(Named{std::string(name, size_t(n)), std::vector<uint8_t>(bytes, bytes + len), cell});
    }
    g_spin_on = (job.u32() & 1) != 0;
    g_event_at = uint32_t(job.u32());
    g_event_byte = uint8_t(job.u32());
    load(file);

    Out out;
    const uint64_t runs = job.u32();
    for (uint64_t i = 0; i < runs; i++) {
        const uint32_t entry = uint32_t(job.u32());
        std::memcpy(g_cpu, job.take(CPU_BYTES), CPU_BYTES);
        g_spin_tick = int32_t(job.u32());
        std::memcpy(g_ram + lo, window, len);
        std::memcpy(g_spr, spr, SPR_SIZE);
        std::memcpy(g_code_pages, pages, sizeof g_code_pages);
        std::memcpy(g_gs, gs, GS_BYTES);
        std::memcpy(g_vf, vf, vf_len);
        for (const Named& c : g_named) std::memcpy(c.cell, c.start.data(), c.start.size());
        g_spin_dirty = 0;
        g_rec = Record{};
        g_depth = 0;
        g_top = g_unwind_to = nullptr;
        g_resume_on = false;
        g_probe = Probe{};
        g_store_probe = false;
        g_watch_on = 0;
        timespec t0, t1;
        clock_gettime(CLOCK_MONOTONIC, &t0);
        // The runtime enters through its call entry, as the kernel enters a
        // thread.
        call(entry);
        clock_gettime(CLOCK_MONOTONIC, &t1);
        out.u32(g_rec.status);
        out.u64(uint64_t(t1.tv_sec - t0.tv_sec) * 1000000000u + uint64_t(t1.tv_nsec) - uint64_t(t0.tv_nsec));
        out.put(g_cpu, CPU_BYTES);
        out.put(g_ram + lo, len);
        out.put(g_spr, SPR_SIZE);
        out.put(g_gs, GS_BYTES);
        out.put(g_vf, vf_len);
        for (const Named& c : g_named) out.put(c.cell, c.start.size());
        out.u32(uint32_t(g_rec.events.size()));
        for (uint64_t e : g_rec.events) out.u64(e);
        for (const auto* list : {&g_rec.probes, &g_rec.traps, &g_rec.syscalls}) {
            out.u32(uint32_t(list->size()));
            for (uint32_t v : *list) out.u32(v);
        }
        out.u32(uint32_t(g_rec.machine.size()));
        for (const auto& call : g_rec.machine) {
            out.u32(call[0]);
            out.u32(uint32_t(call.size() - 1));
            for (size_t k = 1; k < call.size(); k++) out.u32(call[k]);
        }
    }
    FILE* f = std::fopen(argv[2], "wb");
    if (!f || std::fwrite(out.b.data(), 1, out.b.size(), f) != out.b.size()) fail("cannot write the result");
    std::fclose(f);
    return 0;
}
