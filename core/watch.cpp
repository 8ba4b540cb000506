// Write watching. Where the kernel offers it, its own write-protect
// tracking does the work: a range registered with userfaultfd in
// asynchronous write-protect mode has each first write after a reset
// resolved inside the kernel (no signal, no thread), and the pagemap scan
// lists the written pages and protects them again in one call. The kernel's
// own stores (a read(2) into the range) are tracked the same way.
//
// Elsewhere (an older kernel, or userfaultfd refused) the layer falls back
// to page protection: a watched page stays read-only until it is first
// written; the fault handler then marks it written and opens it, so the next
// writes run at full speed. There the kernel does not take the fault for its
// own stores: a read(2) into a closed page fails with EFAULT, so watch_touch
// opens the pages first.
#include <fcntl.h>
#include <linux/userfaultfd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "core/core.h"
#include "core/core_snap.h"
#include "core/core_native.h"
#include "core/watch_internal.h"

// The pagemap scan and asynchronous write-protect faults (Linux 6.7), for
// system headers that predate them.
#ifndef PAGEMAP_SCAN
struct page_region {
    uint64_t start;
    uint64_t end;
    uint64_t categories;
};
struct pm_scan_arg {
    uint64_t size;
    uint64_t flags;
    uint64_t start;
    uint64_t end;
    uint64_t walk_end;
    uint64_t vec;
    uint64_t vec_len;
    uint64_t max_pages;
    uint64_t category_inverted;
    uint64_t category_mask;
    uint64_t category_anyof_mask;
    uint64_t return_mask;
};
#define PAGEMAP_SCAN _IOWR('f', 16, struct pm_scan_arg)
#define PM_SCAN_WP_MATCHING (1 << 0)
#define PM_SCAN_CHECK_WPASYNC (1 << 1)
#define PAGE_IS_WRITTEN (1 << 1)
#endif
#ifndef UFFD_FEATURE_WP_ASYNC
#define UFFD_FEATURE_WP_UNPOPULATED (1 << 13)
#define UFFD_FEATURE_WP_ASYNC (1 << 15)
#endif

namespace core {

void signal_pass_on(const struct sigaction& previous, int sig, siginfo_t* info, void* uc) {
    if (previous.sa_flags & SA_SIGINFO) {
        previous.sa_sigaction(sig, info, uc);
    } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
        previous.sa_handler(sig);
    } else {
        signal(sig, SIG_DFL);  // the faulting instruction runs again and ends the process
    }
}

namespace {

struct Watch_Range {
    uint8_t* start;
    size_t len;
    Watch_Kind kind;
    uint64_t* bits;  // protection: one per page, set when written
};

// The kernel tracking's two descriptors, opened at the first range; -1 when
// the kernel does not offer it.
int uffd = -1;
int pagemap_fd = -1;
bool kernel_tried = false;
bool force_protection = false;

bool kernel_open() {
    if (kernel_tried) return uffd >= 0;
    kernel_tried = true;
    int fd = int(syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK | UFFD_USER_MODE_ONLY));
    if (fd < 0) return false;
    uffdio_api api{};
    api.api = UFFD_API;
    api.features = UFFD_FEATURE_WP_ASYNC | UFFD_FEATURE_WP_UNPOPULATED;
    int pm = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    if (ioctl(fd, UFFDIO_API, &api) != 0 || pm < 0) {
        close(fd);
        if (pm >= 0) close(pm);
        return false;
    }
    uffd = fd;
    pagemap_fd = pm;
    return true;
}

bool kernel_protect(void* start, size_t len) {
    uffdio_writeprotect wp{};
    wp.range.start = reinterpret_cast<uintptr_t>(start);
    wp.range.len = len;
    wp.mode = UFFDIO_WRITEPROTECT_MODE_WP;
    return ioctl(uffd, UFFDIO_WRITEPROTECT, &wp) == 0;
}

// Lists (and with reset protects again) the written pages of a range.
bool kernel_scan(uint8_t* start, size_t len, bool reset, std::vector<uint32_t>* pages) {
    static page_region vec[512];
    pm_scan_arg a{};
    a.size = sizeof a;
    a.flags = PM_SCAN_CHECK_WPASYNC | (reset ? PM_SCAN_WP_MATCHING : 0);
    a.start = reinterpret_cast<uintptr_t>(start);
    a.end = a.start + len;
    a.vec = reinterpret_cast<uintptr_t>(vec);
    a.vec_len = sizeof vec / sizeof vec[0];
    a.category_mask = PAGE_IS_WRITTEN;
    a.return_mask = PAGE_IS_WRITTEN;
    for (;;) {
        long n = ioctl(pagemap_fd, PAGEMAP_SCAN, &a);
        if (n < 0) return false;
        if (pages)
            for (long i = 0; i < n; i++)
                for (uint64_t p = vec[i].start; p < vec[i].end; p += WATCH_PAGE)
                    pages->push_back(uint32_t((p - reinterpret_cast<uintptr_t>(start)) / WATCH_PAGE));
        if (a.walk_end >= a.end || a.walk_end == 0) return true;
        a.start = a.walk_end;
    }
}

// Registers a range with the kernel tracking, all pages unwritten.
bool kernel_add(void* start, size_t len) {
    if (!kernel_open()) return false;
    uffdio_register reg{};
    reg.range.start = reinterpret_cast<uintptr_t>(start);
    reg.range.len = len;
    reg.mode = UFFDIO_REGISTER_MODE_WP;
    if (ioctl(uffd, UFFDIO_REGISTER, &reg) != 0) return false;
    if (kernel_protect(start, len) && kernel_scan(static_cast<uint8_t*>(start), len, false, nullptr)) return true;
    uffdio_range r{reinterpret_cast<uintptr_t>(start), len};
    ioctl(uffd, UFFDIO_UNREGISTER, &r);
    return false;
}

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
    signal_pass_on(previous_segv, sig, info, uc);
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
    if (!force_protection && kernel_add(start, len)) {
        ranges[n] = Watch_Range{static_cast<uint8_t*>(start), len, Watch_Kind::Kernel, nullptr};
        range_count.store(n + 1, std::memory_order_release);
        return;
    }
    install_handler();
    size_t pages = len / WATCH_PAGE;
    uint64_t* bits = new uint64_t[(pages + 63) / 64]();
    ranges[n] = Watch_Range{static_cast<uint8_t*>(start), len, Watch_Kind::Protection, bits};
    range_count.store(n + 1, std::memory_order_release);
    if (mprotect(start, len, PROT_READ) != 0) CORE_STOP("snapshot memory");
}

Watch_Kind watch_kind(const void* p) {
    Watch_Range* r = range_of(p);
    return r ? r->kind : Watch_Kind::None;
}

void watch_force_protection(bool on) { force_protection = on; }

void watch_get(void* start, size_t len, bool reset, std::vector<uint32_t>& pages) {
    Watch_Range* r = range_checked(start, len);
    if (r->kind == Watch_Kind::Kernel) {
        if (!kernel_scan(static_cast<uint8_t*>(start), len, reset, &pages)) CORE_STOP("GetWriteWatch");
        return;
    }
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
    if (r->kind == Watch_Kind::Kernel) {
        if (!kernel_protect(start, len)) CORE_STOP("GetWriteWatch");
        return;
    }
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
        if (r->kind == Watch_Kind::Kernel) {
            // The kernel tracks its own stores here.
            a = r->start + r->len;
            continue;
        }
        if (!(r->bits[i / 64] >> (i % 64) & 1) && !open_page(r, i)) CORE_STOP("GetWriteWatch");
        a = r->start + (i + 1) * WATCH_PAGE;
    }
}

ssize_t watch_read(int fd, void* p, size_t len) {
    watch_touch(p, len);
    return read(fd, p, len);
}

}  // namespace core
