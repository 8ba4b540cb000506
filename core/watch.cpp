// Write watching through page protection. A watched page stays read-only
// until it is first written; the fault handler then marks it written and
// opens it, so the next writes run at full speed. A reset closes the whole
// range again in one call, which also lets the kernel merge the range back
// into one mapping.
//
// The kernel does not take the fault for its own stores: a read(2) into a
// closed page fails with EFAULT. watch_touch opens the pages first.
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "core/core.h"
#include "core/core_snap.h"

namespace core {

namespace {

struct Watch_Range {
    uint8_t* start;
    size_t len;
    uint64_t* bits;  // one per page, set when written
};

// Few ranges exist (the heap and three areas); a fixed table keeps the fault
// handler free of allocation and locks.
constexpr int WATCH_RANGES = 16;
Watch_Range ranges[WATCH_RANGES];
std::atomic<int> range_count{0};
struct sigaction previous_segv;
bool handler_installed = false;

Watch_Range* range_of(const void* p) {
    const uint8_t* a = static_cast<const uint8_t*>(p);
    int n = range_count.load(std::memory_order_acquire);
    for (int i = 0; i < n; i++)
        if (a >= ranges[i].start && a < ranges[i].start + ranges[i].len) return &ranges[i];
    return nullptr;
}

// Marks page index i of r written and opens it; safe in a signal handler.
bool open_page(Watch_Range* r, size_t i) {
    __atomic_fetch_or(&r->bits[i / 64], uint64_t(1) << (i % 64), __ATOMIC_RELAXED);
    return mprotect(r->start + i * WATCH_PAGE, WATCH_PAGE, PROT_READ | PROT_WRITE) == 0;
}

void on_segv(int sig, siginfo_t* info, void* uc) {
    if (info->si_code == SEGV_ACCERR) {
        if (Watch_Range* r = range_of(info->si_addr)) {
            size_t i = size_t(static_cast<uint8_t*>(info->si_addr) - r->start) / WATCH_PAGE;
            if (open_page(r, i)) return;
            static const char msg[] = "write watch: cannot open a written page\n";
            ssize_t ignored = write(2, msg, sizeof msg - 1);
            (void)ignored;
            _exit(1);
        }
    }
    // Not ours: hand the fault to whoever handled it before.
    if (previous_segv.sa_flags & SA_SIGINFO) {
        previous_segv.sa_sigaction(sig, info, uc);
    } else if (previous_segv.sa_handler != SIG_DFL && previous_segv.sa_handler != SIG_IGN) {
        previous_segv.sa_handler(sig);
    } else {
        signal(SIGSEGV, SIG_DFL);  // the faulting instruction runs again and ends the process
    }
}

void install_handler() {
    if (handler_installed) return;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = on_segv;
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGSEGV, &sa, &previous_segv) != 0) CORE_STOP("snapshot memory");
    handler_installed = true;
}

Watch_Range* range_checked(void* start, size_t len) {
    Watch_Range* r = range_of(start);
    uint8_t* s = static_cast<uint8_t*>(start);
    if (!r || len > r->len - size_t(s - r->start) || size_t(s - r->start) % WATCH_PAGE != 0) CORE_STOP("GetWriteWatch");
    return r;
}

}  // namespace

void watch_add(void* start, size_t len) {
    CORE_CHECK(reinterpret_cast<uintptr_t>(start) % WATCH_PAGE == 0 && len % WATCH_PAGE == 0,
               "write watch: range not page-aligned");
    int n = range_count.load();
    CORE_CHECK(n < WATCH_RANGES, "write watch: more than %d ranges", WATCH_RANGES);
    install_handler();
    size_t pages = len / WATCH_PAGE;
    uint64_t* bits = new uint64_t[(pages + 63) / 64]();
    ranges[n] = Watch_Range{static_cast<uint8_t*>(start), len, bits};
    range_count.store(n + 1, std::memory_order_release);
    if (mprotect(start, len, PROT_READ) != 0) CORE_STOP("snapshot memory");
}

void watch_get(void* start, size_t len, bool reset, std::vector<uint32_t>& pages) {
    Watch_Range* r = range_checked(start, len);
    size_t first = size_t(static_cast<uint8_t*>(start) - r->start) / WATCH_PAGE;
    size_t count = (len + WATCH_PAGE - 1) / WATCH_PAGE;
    size_t run_start = 0, run_len = 0;
    // Closing only the runs of written pages keeps a scan's cost in step
    // with the pages written rather than with the size of the range.
    auto close_run = [&] {
        if (run_len == 0) return;
        if (mprotect(r->start + run_start * WATCH_PAGE, run_len * WATCH_PAGE, PROT_READ) != 0) CORE_STOP("GetWriteWatch");
        for (size_t i = run_start; i < run_start + run_len; i++)
            __atomic_fetch_and(&r->bits[i / 64], ~(uint64_t(1) << (i % 64)), __ATOMIC_RELAXED);
        run_len = 0;
    };
    for (size_t i = first; i < first + count;) {
        uint64_t word = r->bits[i / 64];
        if (word == 0 && i % 64 == 0 && i + 64 <= first + count) {
            if (reset) close_run();
            i += 64;
            continue;
        }
        if (word >> (i % 64) & 1) {
            pages.push_back(uint32_t(i - first));
            if (reset) {
                if (run_len == 0) run_start = i;
                run_len++;
            }
        } else if (reset) {
            close_run();
        }
        i++;
    }
    if (reset) close_run();
}

void watch_reset(void* start, size_t len) {
    Watch_Range* r = range_checked(start, len);
    size_t first = size_t(static_cast<uint8_t*>(start) - r->start) / WATCH_PAGE;
    size_t count = (len + WATCH_PAGE - 1) / WATCH_PAGE;
    // Other threads that write machine memory are at rest here (the quiesce
    // procedures run before every scan).
    if (mprotect(start, count * WATCH_PAGE, PROT_READ) != 0) CORE_STOP("GetWriteWatch");
    for (size_t i = first; i < first + count; i++)
        __atomic_fetch_and(&r->bits[i / 64], ~(uint64_t(1) << (i % 64)), __ATOMIC_RELAXED);
}

void watch_touch(void* p, size_t len) {
    if (len == 0) return;
    uint8_t* a = static_cast<uint8_t*>(p);
    uint8_t* end = a + len;
    while (a < end) {
        Watch_Range* r = range_of(a);
        if (!r) {
            a = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(a) | (WATCH_PAGE - 1)) + 1);
            continue;
        }
        size_t i = size_t(a - r->start) / WATCH_PAGE;
        if (!(r->bits[i / 64] >> (i % 64) & 1) && !open_page(r, i)) CORE_STOP("GetWriteWatch");
        a = r->start + (i + 1) * WATCH_PAGE;
    }
}

ssize_t watch_read(int fd, void* p, size_t len) {
    watch_touch(p, len);
    return read(fd, p, len);
}

}  // namespace core
