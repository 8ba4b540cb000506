// The fastmem fault handler. Fastmem code loads guest memory straight from
// [RAM base + guest address] with no window test; RAM starts a reservation
// whose other pages are never mapped (ps2::mem::ram_fenced), so a load off
// RAM faults there. Every such load is a fault site of its file: the
// handler finds the faulting instruction among the sites and resumes at the
// site's recovery code, which takes the slow path as a failed window test
// would. A fault in the reservation at any other instruction is a real crash:
// it is reported with the addresses and handed to the handler before this
// one, so it never runs again.
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "core/core.h"
#include "ps2/mem/mem.h"
#include "ps2/native/native.h"

namespace ps2::native {

namespace {

struct Host_Site {
    uintptr_t start, end, recovery;
};

// Sites sorted by start; a new table replaces the old one whole, so the
// handler always sees a complete table. Replaced tables are kept: a handler
// on another thread may still read one.
struct Site_Table {
    const Host_Site* sites;
    size_t count;
};
std::atomic<const Site_Table*> table{nullptr};
// Never destroyed, so that the tables stay reachable to the end.
std::vector<const Site_Table*>& replaced = *new std::vector<const Site_Table*>();
struct sigaction previous_segv;
std::atomic<bool> installed{false};
std::atomic<uint64_t> served{0};

const Host_Site* site_at(uintptr_t pc) {
    const Site_Table* t = table.load(std::memory_order_acquire);
    if (!t) return nullptr;
    size_t lo = 0, hi = t->count;
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (t->sites[mid].end <= pc) lo = mid + 1;
        else hi = mid;
    }
    return lo < t->count && t->sites[lo].start <= pc ? &t->sites[lo] : nullptr;
}

// Async-signal-safe text: a fixed buffer and write(2).
struct Line {
    char text[160];
    size_t n = 0;
    void put(const char* s) {
        while (*s && n < sizeof text - 1) text[n++] = *s++;
    }
    void hex(uint64_t v) {
        put("0x");
        char d[16];
        int k = 0;
        do {
            d[k++] = "0123456789abcdef"[v & 15];
            v >>= 4;
        } while (v && k < 16);
        while (k > 0 && n < sizeof text - 1) text[n++] = d[--k];
    }
};

void on_segv(int sig, siginfo_t* info, void* uc) {
    auto* ctx = static_cast<ucontext_t*>(uc);
    const uintptr_t pc = uintptr_t(ctx->uc_mcontext.gregs[REG_RIP]);
    if (const Host_Site* s = site_at(pc)) {
        ctx->uc_mcontext.gregs[REG_RIP] = greg_t(s->recovery);
        served.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const uintptr_t at = uintptr_t(info->si_addr), base = uintptr_t(mem::ram_base);
    if (mem::ram_fenced && at - base < mem::FENCE_BYTES) {
        Line l;
        l.put("native: a fault at ");
        l.hex(at);
        l.put(" (guest address ");
        l.hex(uint32_t(at - base));
        l.put(") by the instruction at ");
        l.hex(pc);
        l.put(", which is no fault site\n");
        ssize_t ignored = write(2, l.text, l.n);
        (void)ignored;
        // The next handler sees it as the crash it is; this one is gone, so
        // the fault cannot come back here.
        sigaction(SIGSEGV, &previous_segv, nullptr);
        installed.store(false);
        return;
    }
    core::signal_pass_on(previous_segv, sig, info, uc);
}

void install() {
    if (installed.exchange(true)) return;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = on_segv;
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    CORE_CHECK(sigaction(SIGSEGV, &sa, &previous_segv) == 0, "native: the fastmem fault handler");
}

}  // namespace

void fault_sites_add(const uint8_t* code, std::span<const core::Native_Fault> sites) {
    if (sites.empty()) return;
    const Site_Table* old = table.load(std::memory_order_acquire);
    const size_t n = (old ? old->count : 0) + sites.size();
    auto* out = new Host_Site[n];
    size_t k = 0;
    if (old) k = size_t(std::copy(old->sites, old->sites + old->count, out) - out);
    for (const core::Native_Fault& f : sites) {
        const uintptr_t start = uintptr_t(code) + f.code_offset;
        out[k++] = {start, start + f.length, uintptr_t(code) + f.recovery};
    }
    std::sort(out, out + n, [](const Host_Site& x, const Host_Site& y) { return x.start < y.start; });
    if (old) replaced.push_back(old);
    table.store(new Site_Table{out, n}, std::memory_order_release);
    install();
}

void fault_sites_clear() {
    if (const Site_Table* old = table.exchange(nullptr)) replaced.push_back(old);
}

uint64_t fault_sites_served() { return served.load(std::memory_order_relaxed); }

}  // namespace ps2::native
