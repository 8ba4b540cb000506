// The core's state, its memory map beyond the inline RAM and scratchpad
// paths, the bus, the unmapped-access log and the fatal stop. Unmapped
// accesses never fail: reads give 0, writes are dropped, and the first 64
// distinct addresses of each kind are logged so that a missing device shows.
#include <cstring>
#include <unordered_map>

#include "core/core_compat.h"
#include "psx/cpu/cpu_internal.h"

namespace psx::cpu {

// Routes guest loads and stores that miss the inline paths to the scratchpad, the I/O hooks, the
// mod region or the fallback hooks, and tracks writes to code pages. A store into a page with
// marks goes through page_hit, which raises the page's generation, demotes its native functions
// and tells the hook; learned_find compares that generation to decide whether to check its words
// again. The state defined here is shared with the other cpu files.
Cpu state;
Cop0 cop0;
uint64_t next_event = NEVER;
alignas(16) uint8_t ram[RAM_SIZE];
alignas(16) uint8_t scratch[SCRATCH_SIZE];
uint8_t ram_armed[PAGES];
int32_t page_gen[PAGES];
// Starting at 1 keeps it different from the stamp 0 that register_learned gives, so the first
// lookup of a new record compares its words.
int32_t code_gen = 1;
Mode mode = Mode::Psx;
int64_t present;
uint64_t host_camera;
Dispatch dispatch;
Cpu_Hooks hooks;
uint32_t mod_size;
uint8_t has_code[PAGES];
int64_t interp_insns;
bool trace_watching;

namespace {

constexpr int64_t UNMAPPED_LOG_MAX = 64;
std::unordered_map<uint32_t, bool> unmapped_seen;
int64_t unmapped_logged[2];
int64_t unmapped_total[2];

// After the line of a logged address: the note that the log is now full.
void unmapped_full_note(int kind) {
    // Callers come here only after printing a line, and unmapped returns false once the count is
    // 64, so the note appears once per kind.
    if (unmapped_logged[kind] == UNMAPPED_LOG_MAX)
        core::eprintf_line("bus: unmapped %ss: %d addresses logged, more only counted", kind ? "write" : "read",
                           UNMAPPED_LOG_MAX);
}

// Adds the time offset to the clock while a hook runs.
struct Time_Offset {
    int64_t off;
    explicit Time_Offset(int64_t o) : off(o) { state.cycles += off; }
    ~Time_Offset() { state.cycles -= off; }
};

}  // namespace

uint32_t split_read(uint32_t a, uint32_t size, int64_t off) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < size; i++) v |= load<1>(a + i, off) << (8 * i);
    return v;
}

void split_write(uint32_t a, uint32_t value, uint32_t size, int64_t off) {
    // A 32-bit value has no bytes past the fourth, and shifting it by 32 or more is undefined, so
    // those bytes are stored as 0.
    for (uint32_t i = 0; i < size; i++) store<1>(a + i, i < 4 ? (value >> (8 * i)) & 0xFF : 0, off);
}

uint32_t bus_read(uint32_t a, uint32_t size, int64_t off) {
    Time_Offset t(off);
    const uint32_t p = a & 0x1FFFFFFF;
    if (in_scratch(a)) {
        const uint32_t i = scratch_index(a);
        if (i + size > SCRATCH_SIZE) {
            uint32_t v = 0;
            // The clock already holds the offset, so the bytes pass 0; passing off again would
            // count it twice. A single byte in the scratchpad fits, so the recursion ends there,
            // while bytes past the end are routed by their own address.
            for (uint32_t k = 0; k < size; k++) v |= bus_read(a + k, 1, 0) << (8 * k);
            return v;
        }
        uint32_t v = 0;
        std::memcpy(&v, scratch + i, size);
        return v;
    }
    if (p >= 0x1F801000 && p <= 0x1F802FFF) return hooks.io_read(p, size);
    if ((p & 0x1FF80000) == 0x1FC00000) return 0;
    // The subtraction is unsigned, so one comparison checks both bounds: MOD_BASE - 4 wraps to
    // 0xFFFFFFFC and fails. With mod_size 0 nothing matches.
    if (p - MOD_BASE < mod_size) return mod_read(p, size, 0);
    if (a == CACHE_CONTROL) return 0;
    if (hooks.bus_read) return hooks.bus_read(p, size);
    if (unmapped(a, 0)) {
        core::eprintf_line("bus: read%d from unmapped %#08x (present %d, ra %#08x)", size * 8, a, present,
                           uint32_t(state.r[31]));
        unmapped_full_note(0);
    }
    return 0;
}

void bus_write(uint32_t a, uint32_t value, uint32_t size, int64_t off) {
    Time_Offset t(off);
    // While the cache is isolated, stores are dropped before any device or memory sees them.
    if (cop0.sr & SR_ISC) return;
    const uint32_t p = a & 0x1FFFFFFF;
    if (in_scratch(a)) {
        const uint32_t i = scratch_index(a);
        if (i + size <= SCRATCH_SIZE) {
            std::memcpy(scratch + i, &value, size);
            return;
        }
        for (uint32_t k = 0; k < size; k++) bus_write(a + k, k < 4 ? (value >> (8 * k)) & 0xFF : 0, 1, 0);
        return;
    }
    if (p >= 0x1F801000 && p <= 0x1F802FFF) return hooks.io_write(p, value, size);
    if (p - MOD_BASE < mod_size) return mod_write(p, value, size, 0);
    if (a == CACHE_CONTROL) return;
    if (hooks.bus_write) return hooks.bus_write(p, value, size);
    if (unmapped(a, 1)) {
        core::eprintf_line("bus: write%d %#x to unmapped %#08x (present %d, ra %#08x)", size * 8, value, a, present,
                           uint32_t(state.r[31]));
        unmapped_full_note(1);
    }
}

uint32_t lw_u(uint32_t a, int64_t off) {
    // The limit of 4092 keeps all four bytes in one 4 KB page; at page offset 4093 the last byte
    // would lie in the next.
    if (in_ram(a) && (a & 0xFFF) <= 4092) {
        uint32_t w;
        std::memcpy(&w, ram + ram_index(a), 4);
        return w;
    }
    return lwr(a, lwl(a + 3, 0, off), off);
}

void sw_u(uint32_t a, uint32_t v, int64_t off) {
    if (in_ram(a) && (a & 0xFFF) <= 4092 && !trace_watching && !(cop0.sr & SR_ISC)) {
        const uint32_t page = ram_index(a) >> 12;
        // Must run before the copy: code_demote saves the first four words of each function from
        // RAM, and they have to be the old ones.
        if (ram_armed[page]) page_hit(page);
        std::memcpy(ram + ram_index(a), &v, 4);
        return;
    }
    swl(a + 3, v, off);
    swr(a, v, off);
}

void page_hit(uint32_t page) {
    const uint8_t marks = ram_armed[page];
    // Cleared before the hook runs, so later stores skip this call until something marks the page
    // again, and a mark set by the hook survives.
    ram_armed[page] = 0;
    // Only the clean mark: no code on the page to validate again.
    if (marks == RAM_CLEAN) return;
    page_gen[page] += 1;
    if (has_code[page]) code_demote(page);
    if (hooks.page_written) hooks.page_written(page);
}

void ram_touch(uint32_t address, uint64_t length) {
    if (length == 0 || (address & 0x1FFFFC00) == 0x1F800000) return;
    if (length > RAM_SIZE) fatal("RAM write wider than RAM");
    const uint32_t first = (address >> 12) & 0x1FF;
    // Page numbers wrap at 512, as RAM repeats every 2 MB. For address 0x801FF800 and length
    // 0x1000, first is 0x1FF and last is 0, so the loop visits page 0x1FF and then page 0. Length
    // 0 has to leave earlier, since the - 1 would give a wrong last page.
    const uint32_t last = uint32_t((uint64_t(address) + length - 1) >> 12) & 0x1FF;
    for (uint32_t page = first;; page = (page + 1) & 0x1FF) {
        if (ram_armed[page]) page_hit(page);
        if (page == last) break;
    }
}

void ram_pages_written(bool reset, std::vector<uint32_t>& pages) {
    core::clean_marks_take(ram_armed, RAM_CLEAN, reset, pages);
}

void ram_pages_all() { core::clean_marks_all(ram_armed, RAM_CLEAN); }

bool unmapped(uint32_t address, int kind) {
    // Counted before the early returns, so the totals include accesses that get no line. True
    // tells the caller to print one.
    unmapped_total[kind] += 1;
    if (unmapped_logged[kind] == UNMAPPED_LOG_MAX) return false;
    if (unmapped_seen.count(address)) return false;
    unmapped_seen[address] = true;
    unmapped_logged[kind] += 1;
    return true;
}

void unmapped_summary() {
    const int64_t logged = unmapped_logged[0] + unmapped_logged[1];
    // Equal sums mean each access had its own line, leaving nothing to add. Five reads of one
    // address give a total of 5 against 1 logged, so the summary prints.
    if (unmapped_total[0] + unmapped_total[1] == logged) return;
    core::eprintf_line("bus: unmapped accesses: %d reads, %d writes, %d logged", unmapped_total[0],
                       unmapped_total[1], logged);
}

void unmapped_reset() {
    unmapped_seen.clear();
    unmapped_logged[0] = unmapped_logged[1] = 0;
    unmapped_total[0] = unmapped_total[1] = 0;
}

std::string stats_line() {
    return core::fmt(
        "%s jr $ra: %d unwinds to an outer call, %d jumps; %d native returns past the caller; %d game task "
        "switches, %d tasks discarded, %d resumed after discard, %d replaced on their stack",
        mode == Mode::Iop ? "iop" : "psx", unwinds, jumps, past_returns, task_switches, tasks_discarded,
        tasks_resumed_after_discard, tasks_replaced);
}

void stats_print() { core::eprint_line(stats_line()); }

void fatal(std::string_view message) {
    core::eprintf_line("fatal: %s", message);
    const std::string dump = core::env_get("RAMDUMP");
    if (!dump.empty()) {
        if (core::Error e = core::write_whole(dump, std::span<const uint8_t>(ram, RAM_SIZE)))
            core::eprintf_line("LW_RAMDUMP: write failed: %s %v", dump, e);
    }
    unmapped_summary();
    stats_print();
    core::learn_summary();
    core::compat_report(std::string(message));
    // _Exit does not promise to flush stdio buffers and runs no destructors or exit handlers, so
    // the output above could be lost without this.
    std::fflush(nullptr);
    std::_Exit(1);
}

}  // namespace psx::cpu
