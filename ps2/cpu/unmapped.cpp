// The report of unmapped EE I/O accesses: they are not errors (reads give 0,
// writes are dropped), but the first 64 distinct addresses of each kind are
// logged so that a missing device model shows up in the log.
#include "core/core_snap.h"
#include "ps2/cpu/cpu_calls.h"

namespace ps2::cpu {

core::Emu_Map<uint32_t, bool> unmapped_seen;

namespace {

constexpr uint32_t UNMAPPED_LOG_MAX = 64;

struct Unmapped_Kind {
    uint64_t logged;
    uint64_t total;
};
Unmapped_Kind kinds[2] = {};

}  // namespace

void unmapped(uint32_t address, bool is_write) {
    Unmapped_Kind& k = kinds[is_write ? 1 : 0];
    const char* name = is_write ? "write" : "read";
    k.total++;
    if (k.logged >= UNMAPPED_LOG_MAX) return;
    if (unmapped_seen.count(address)) return;
    unmapped_seen[address] = true;
    k.logged++;
    core::eprintf_line("ee: unmapped %s at %08x", name, address);
    if (k.logged == UNMAPPED_LOG_MAX)
        core::eprintf_line("ee: unmapped %ss: %d addresses logged, more only counted", name, UNMAPPED_LOG_MAX);
}

void unmapped_stats() {
    uint64_t logged = kinds[0].logged + kinds[1].logged;
    if (kinds[0].total + kinds[1].total == logged) return;
    core::eprintf_line("ee: unmapped accesses: %d reads, %d writes, %d logged", kinds[0].total, kinds[1].total,
                       logged);
}

}  // namespace ps2::cpu
