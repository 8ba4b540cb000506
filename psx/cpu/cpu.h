// The R3000A core: the machine state, the memory map with its exact address
// masks, the bus for everything that is not plain RAM or scratchpad, the
// host procedure slots through which the core reaches the machine it is built
// into, the interpreter and the call machinery that runs guest calls as host
// calls. The same core can be a PlayStation's processor or, as here, the
// PlayStation 2's I/O processor; `mode` says which.
//
// All state is package-level so that the snapshot registry can save it by
// address. Only the emulation thread touches it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/core.h"
#include "core/core_snap.h"
#include "core/core_type.h"
#include "core/core_co.h"

namespace psx::cpu {

// ---------------------------------------------------------------------------
// Machine state.

struct Cpu {
    int32_t r[32];  // r[0] is forced to 0 after every interpreted instruction
    int32_t hi;
    int32_t lo;
    int64_t cycles;  // the core's clock, in core cycles
};
CORE_TYPE(Cpu, CORE_FIELD(r), CORE_FIELD(hi), CORE_FIELD(lo), CORE_FIELD(cycles))
static_assert(sizeof(Cpu) == 144 && offsetof(Cpu, cycles) == 136);

// COP0 registers 12, 13 and 14.
struct Cop0 {
    uint32_t sr;
    uint32_t cause;
    uint32_t epc;
};
CORE_TYPE(Cop0, CORE_FIELD(sr), CORE_FIELD(cause), CORE_FIELD(epc))

constexpr uint32_t SR_ISC = 0x10000;       // isolate cache: stores never reach RAM
constexpr uint32_t SR_IRQ_ON = 0x401;      // both bits set: interrupts enabled
constexpr uint32_t RAM_SIZE = 0x200000;
constexpr uint32_t SCRATCH_SIZE = 1024;
constexpr uint32_t PAGES = 512;            // 4 KiB pages of RAM
constexpr uint32_t TABLE_SIZE = 0x80000;   // one dispatch entry per RAM word
constexpr uint64_t NEVER = ~0ull;
constexpr uint32_t CACHE_CONTROL = 0xFFFE0130;
constexpr uint32_t MOD_BASE = 0x1F400000;
constexpr uint32_t MOD_CALL_ORIGINAL = 0x1F3FFFF0;

using Mode = core::Learn_Cpu;

// A native R3000 function: entered with the runtime context pointer.
using Native_Proc = void(__attribute__((ms_abi))*)(void* context);

struct Dispatch {
    std::span<Native_Proc> table;  // TABLE_SIZE entries, or empty
    core::Emu_Map<uint32_t, bool> reported;
};

// The host procedure slots. The core calls a slot only where the design says;
// slots marked "must be set" are called without a test.
struct Cpu_Hooks {
    void (*bios_a)(uint32_t fn);                  // must be set
    void (*bios_b)(uint32_t fn);                  // must be set
    void (*bios_c)(uint32_t fn);                  // must be set
    void (*syscall)();                            // must be set; the code is r[4]
    bool (*stub)(uint32_t address, bool run);     // empty: no address is a stub
    void (*sr_changed)();                         // must be set
    void (*interpret)(uint32_t entry);            // must be set
    void (*run_events)();                         // must be set
    void (*cop2_cmd)(uint32_t command);           // empty: COP2 is reserved
    uint32_t (*cop2_read)(uint32_t reg);          // empty: COP2 is reserved
    void (*cop2_write)(uint32_t reg, uint32_t v); // empty: COP2 is reserved
    uint32_t (*io_read)(uint32_t p, uint32_t size);             // must be set
    void (*io_write)(uint32_t p, uint32_t value, uint32_t size); // must be set
    uint32_t (*bus_read)(uint32_t p, uint32_t size);             // empty: unmapped log, 0
    void (*bus_write)(uint32_t p, uint32_t value, uint32_t size); // empty: unmapped log
    void (*page_written)(uint32_t page);                         // empty: nothing
};

// A call made by interpreted code; lives on the host stack of the call.
struct Interp_Frame {
    int32_t ret;
    int32_t sp;
    int32_t target;
    bool tight;
    bool tail;
    Interp_Frame* prev;
};
CORE_TYPE(Interp_Frame, CORE_FIELD(ret), CORE_FIELD(sp), CORE_FIELD(target), CORE_FIELD(tight), CORE_FIELD(tail),
          CORE_FIELD(prev))

extern Cpu state;
extern Cop0 cop0;
extern uint64_t next_event;  // due when cycles >= next_event, unsigned
alignas(16) extern uint8_t ram[RAM_SIZE];
alignas(16) extern uint8_t scratch[SCRATCH_SIZE];
// One byte per 4 KiB page of RAM; any bit set sends the page's next store
// down the page hit. RAM_ARMED: the page holds validated code. RAM_CLEAN:
// the page is unwritten since the rollback buffer's last commit, so a page's
// first store after a commit takes the page hit once and the rollback buffer
// needs no write watch over IOP RAM.
extern uint8_t ram_armed[PAGES];
constexpr uint8_t RAM_ARMED = 1;
constexpr uint8_t RAM_CLEAN = 2;
extern int32_t page_gen[PAGES];
extern int32_t code_gen;
extern Mode mode;
extern int64_t present;
extern uint64_t host_camera;
extern Dispatch dispatch;
extern Cpu_Hooks hooks;
extern uint32_t mod_size;  // bytes of the mod region at MOD_BASE
// Mod hooks running: while positive, guest time is frozen, and the event
// runner only notes that events are pending.
extern int64_t mod_depth;
extern bool events_pending;

// The call context, per guest thread (the owner's thread switch saves it).
extern uint32_t frame_ret;
extern Interp_Frame* interp_top;
extern Interp_Frame* unwind_to;
extern uint32_t call_pending;
extern int64_t tail_depth;
extern uint32_t longjmps;
extern int64_t unwinds, jumps, past_returns;

// The instructions interpreted, counted for the compatibility report.
extern int64_t interp_insns;

// Trace channels the core tests (ids in the framework's channel set) and the
// store-watching switch.
enum Trace_Bit : uint16_t { TRACE_INTERP = 1, TRACE_CALL = 2, TRACE_MEM = 4, TRACE_EVENT = 8, TRACE_BLOCK = 0x104 };
using core::trace_addr_on;
using core::trace_channels;
using core::trace_on;
using core::trace_pc_on;
using core::trace_put;
extern bool trace_watching;
// Traces a store before it happens when it meets the watched address window.
void trace_store(uint32_t address, uint32_t value, uint32_t size);
// Traces the registers at a block's start when the pc lies in the trace window.
void trace_block(uint32_t pc);

// ---------------------------------------------------------------------------
// Addresses.

inline bool in_ram(uint32_t a) { return (a & 0x1F800000) == 0; }
inline uint32_t ram_index(uint32_t a) { return a & 0x1FFFFF; }
inline bool in_scratch(uint32_t a) { return (a & 0x7FFFFC00) == 0x1F800000; }
inline uint32_t scratch_index(uint32_t a) { return a & 0x3FF; }
inline uint32_t table_index(uint32_t a) { return (a >> 2) & 0x7FFFF; }
inline bool span_in_ram(uint32_t a, int64_t n) {
    return (a & 0x1F800003) == 0 && n > 0 && int64_t(a & 0x1FFFFC) + 4 * n <= int64_t(RAM_SIZE);
}
// A learned native function of the entry, made from the words at start
// (a span in RAM); a record with the same start and words is kept once.
void register_learned(uint32_t entry, uint32_t start, std::span<const uint32_t> words, Native_Proc proc);
// The learned function for the entry whose words RAM holds now, or none.
Native_Proc learned_find(uint32_t entry);
extern bool learned_any;  // set once any is registered
// Forgets every learned function (tests).
void learned_clear();

// ---------------------------------------------------------------------------
// Memory access through the map. `off` is the time offset in cycles that the
// bus adds to cycles while a hook runs.

uint32_t bus_read(uint32_t a, uint32_t size, int64_t off);
void bus_write(uint32_t a, uint32_t value, uint32_t size, int64_t off);
// An access that runs past the end of RAM, byte by byte through the map (the
// next byte is the mirror's first).
uint32_t split_read(uint32_t a, uint32_t size, int64_t off);
void split_write(uint32_t a, uint32_t value, uint32_t size, int64_t off);
// The first write to an armed page (and every host write that ram_touch reports).
void page_hit(uint32_t page);

template <uint32_t N>
inline uint32_t load(uint32_t a, int64_t off) {
    if (in_ram(a)) {
        const uint32_t i = ram_index(a);
        if (i <= RAM_SIZE - N) [[likely]] {
            if constexpr (N == 1) return ram[i];
            if constexpr (N == 2) return uint32_t(ram[i]) | uint32_t(ram[i + 1]) << 8;
            if constexpr (N == 4) {
                uint32_t w;
                __builtin_memcpy(&w, ram + i, 4);
                return w;
            }
        }
        return split_read(a, N, off);
    } else if (in_scratch(a)) {
        const uint32_t i = scratch_index(a);
        if (i <= SCRATCH_SIZE - N) {
            if constexpr (N == 1) return scratch[i];
            if constexpr (N == 2) return uint32_t(scratch[i]) | uint32_t(scratch[i + 1]) << 8;
            if constexpr (N == 4) {
                uint32_t w;
                __builtin_memcpy(&w, scratch + i, 4);
                return w;
            }
        }
        return bus_read(a, N, off);
    }
    return bus_read(a, N, off);
}

template <uint32_t N>
inline void store(uint32_t a, uint32_t v, int64_t off) {
    if (in_ram(a) && !(cop0.sr & SR_ISC)) {
        const uint32_t i = ram_index(a);
        if (i <= RAM_SIZE - N) [[likely]] {
            const uint32_t page = i >> 12;
            if (ram_armed[page]) [[unlikely]] page_hit(page);
            if constexpr (N == 1) ram[i] = uint8_t(v);
            if constexpr (N == 2) ram[i] = uint8_t(v), ram[i + 1] = uint8_t(v >> 8);
            if constexpr (N == 4) __builtin_memcpy(ram + i, &v, 4);
            return;
        }
        return split_write(a, v, N, off);
    } else if (in_scratch(a)) {
        const uint32_t i = scratch_index(a);
        if (i <= SCRATCH_SIZE - N) {
            if constexpr (N == 1) scratch[i] = uint8_t(v);
            if constexpr (N == 2) scratch[i] = uint8_t(v), scratch[i + 1] = uint8_t(v >> 8);
            if constexpr (N == 4) __builtin_memcpy(scratch + i, &v, 4);
            return;
        }
    }
    bus_write(a, v, N, off);
}

inline uint32_t lwl_merge(uint32_t a, uint32_t w, uint32_t old) {
    switch (a & 3) {
    case 0: return (w << 24) | (old & 0xFFFFFF);
    case 1: return (w << 16) | (old & 0xFFFF);
    case 2: return (w << 8) | (old & 0xFF);
    default: return w;
    }
}
inline uint32_t lwr_merge(uint32_t a, uint32_t w, uint32_t old) {
    switch (a & 3) {
    case 0: return w;
    case 1: return (w >> 8) | (old & 0xFF000000);
    case 2: return (w >> 16) | (old & 0xFFFF0000);
    default: return (w >> 24) | (old & 0xFFFFFF00);
    }
}
inline uint32_t swl_merge(uint32_t a, uint32_t d, uint32_t v) {
    switch (a & 3) {
    case 0: return (d & ~0xFFu) | (v >> 24);
    case 1: return (d & ~0xFFFFu) | (v >> 16);
    case 2: return (d & 0xFF000000) | (v >> 8);
    default: return v;
    }
}
inline uint32_t swr_merge(uint32_t a, uint32_t d, uint32_t v) {
    switch (a & 3) {
    case 0: return v;
    case 1: return (d & 0xFF) | (v << 8);
    case 2: return (d & 0xFFFF) | (v << 16);
    default: return (d & 0xFFFFFF) | (v << 24);
    }
}

inline uint32_t lb(uint32_t a, int64_t off = 0) { return uint32_t(int32_t(int8_t(load<1>(a, off)))); }
inline uint32_t lbu(uint32_t a, int64_t off = 0) { return load<1>(a, off); }
inline uint32_t lh(uint32_t a, int64_t off = 0) { return uint32_t(int32_t(int16_t(load<2>(a, off)))); }
inline uint32_t lhu(uint32_t a, int64_t off = 0) { return load<2>(a, off); }
inline uint32_t lw(uint32_t a, int64_t off = 0) { return load<4>(a, off); }
inline uint32_t lwl(uint32_t a, uint32_t old, int64_t off = 0) { return lwl_merge(a, load<4>(a & ~3u, off), old); }
inline uint32_t lwr(uint32_t a, uint32_t old, int64_t off = 0) { return lwr_merge(a, load<4>(a & ~3u, off), old); }
inline void sb(uint32_t a, uint32_t v, int64_t off = 0) { store<1>(a, v & 0xFF, off); }
inline void sh(uint32_t a, uint32_t v, int64_t off = 0) { store<2>(a, v & 0xFFFF, off); }
inline void sw(uint32_t a, uint32_t v, int64_t off = 0) { store<4>(a, v, off); }
inline void swl(uint32_t a, uint32_t v, int64_t off = 0) {
    store<4>(a & ~3u, swl_merge(a, load<4>(a & ~3u, off), v), off);
}
inline void swr(uint32_t a, uint32_t v, int64_t off = 0) {
    store<4>(a & ~3u, swr_merge(a, load<4>(a & ~3u, off), v), off);
}
uint32_t lw_u(uint32_t a, int64_t off = 0);
void sw_u(uint32_t a, uint32_t v, int64_t off = 0);
// The rules native code shares with the interpreter: SYSCALL (its function
// code in r[4]), a write to a COP0 register and RFE.
void syscall_rule();
void mtc0(uint32_t reg, uint32_t value);
void rfe();

// Host code that wrote guest RAM directly re-validates the code on the pages
// (and marks them written for the rollback buffer).
void ram_touch(uint32_t address, uint64_t length);
// The rollback buffer's view of the clean marks: the pages written since the
// last reset (reset marks every page clean again); ram_pages_all counts every
// page written, after RAM was rewritten behind its writers.
void ram_pages_written(bool reset, std::vector<uint32_t>& pages);
void ram_pages_all();

// ---------------------------------------------------------------------------
// Interpreter and calls.

void interpret(uint32_t entry);
// Runs the guest function at target; returns when it returns.
void call(uint32_t target);
void jump_unknown(uint32_t start, uint32_t target);
uint32_t tail_call(uint32_t target, uint32_t start, uint32_t end);
uint32_t return_link(uint32_t start, uint32_t end);
uint32_t call_back(uint32_t target);
bool stub_or_vector(uint32_t target, bool run);
void call_fallback(uint32_t target);
void interpret_new(uint32_t target);
void report_once(uint32_t address, std::string_view reason);

// ---------------------------------------------------------------------------
// Stops and reports.

// Logs "fatal: <message>", writes RAM to the RAMDUMP path when one is set,
// logs the unmapped summary, the statistics line and the learning summary,
// writes the compatibility report and exits with code 1.
[[noreturn]] void fatal(std::string_view message);
template <class... A>
[[noreturn]] void fatalf(std::string_view f, const A&... a) {
    fatal(core::fmt(f, a...));
}
// The statistics line of the call machinery and the game tasks.
std::string stats_line();
void stats_print();
// The unmapped-access log (kind 0 reads, 1 writes): whether to log this one.
bool unmapped(uint32_t address, int kind);
void unmapped_summary();
// Forgets the unmapped log (the owner's reset).
void unmapped_reset();

}  // namespace psx::cpu
