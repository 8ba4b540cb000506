// Band workers: the software renderer draws on up to 16 threads, band b
// owning every row y with (y >> 5) mod N = b. The thread that applies GS
// work is the one producer: it appends every primitive to a ring of
// commands that every band runs in order, each on its own copy of the draw
// state, its own CLUT copy and its own texture cache, drawing only its rows.
// Without locks, correctness rests on the producer's page bookkeeping: it
// knows which pages the queued draws write and read, and waits for the
// bands before anything would read what they write, write what they read or
// address their pages through another buffer layout. Draws that depend on
// themselves are drawn by the producer alone after the bands drained.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <memory>

#include "core/core.h"
#include "core/core_snap.h"
#include "ps2/gs/band_internal.h"
#include "ps2/gs/gs_internal.h"
#include "ps2/gs/texcache_internal.h"

namespace ps2::gs {

int band_count = 0;
bool band_timing = false;
Band_Thread_Create band_thread_create = pthread_create;

namespace {

constexpr uint32_t BAND_RING = 1024;
constexpr uint32_t DS_RING = 64;
constexpr uint32_t CLUT_RING = 16;
constexpr int MAX_BANDS = 16;
constexpr uint32_t SPINS = 4000;
constexpr uint32_t TARGETS = 8;
constexpr uint64_t PUBLISH_BATCH = 16;
constexpr int64_t BATCH_AREA = 64 * 64;
constexpr uint32_t CMD_PAGES = 8, CMD_TC_RESET = 9, CMD_DISPLAY = 10;

struct Band_Cmd {
    uint32_t type;
    // The bands that own a row of the primitive; the others skip it.
    uint16_t bands;
    // Whether written holds the pages the bands' draws wrote since the
    // last command that carried them: only a textured draw looks its
    // texture up against them, so the producer works them out once and
    // hands them to the bands with the next textured draw.
    uint16_t carries_written;
    int64_t ds_seq;
    int64_t clut_seq;
    union {
        Vertex v[3];
        Page_Set pages;
        Display_Rect rect;
    };
    Page_Set written;
};

// Counted by the worker, read by the statistics report while it runs.
struct Worker_Stats {
    std::atomic<uint64_t> idle, spin_wakes, spins, sleeps, busy_ns;
};

struct Band {
    Tex_Cache cache;  // first, as the cache's records expect of a band
    Draw_State ds;
    uint32_t clut[512];
    uint64_t clut_gen;
    int64_t ds_seq;
    int64_t clut_seq;
    pthread_t thread;
    bool started;
    uint32_t index;
    std::atomic<uint64_t> read;
    // Set while a thread runs the band's commands: its own worker, another
    // worker with nothing of its own to do, or the producer waiting for it.
    std::atomic<bool> running;
    Worker_Stats stats;
};

struct Target {
    uint32_t psm, base, width;
    Page_Set pages;
};

// The producer's side. What the workers read while they spin (the index
// and the quit flag) and what they write (the sleeper count) come first,
// away from the statistics the producer updates at every wait: sharing a
// line with those, the spinning workers took it from the producer at each
// update, which cost it a fifth more per small primitive.
struct Producer {
    std::atomic<uint64_t> published;
    std::atomic<bool> quit;
    std::atomic<uint32_t> sleepers;  // workers gone to sleep since the last wake
    std::atomic<uint32_t> wake_seq;
    std::atomic<uint32_t> done_seq;
    std::atomic<bool> waiter;
    uint64_t written;  // commands written
    uint64_t drained;  // all bands finished this many at the last drain
    uint64_t waited;   // all bands were last waited for up to this index
    int64_t ds_count;
    bool dirty;
    int64_t clut_count;
    uint64_t clut_gen_copied;
    bool timing;  // band_timing when the bands started
    Band_Producer_Stats stats;
    // Pending since the last drain.
    Page_Set w, r;
    uint32_t wbits, rbits;
    Target targets[TARGETS];
    uint32_t target_count;
    // Of the current draw state.
    Page_Set x;
    uint32_t read_bits, write_bits;
    bool serialize;
    // Written by draws the producer drew itself.
    Page_Set direct;
    bool direct_any;
    // Written by the bands' draws since the last textured draw.
    Page_Set band_written;
    uint64_t drain_reasons[3];
};

alignas(64) Producer prod;
Band_Cmd ring[BAND_RING];
Draw_State ds_ring[DS_RING];
uint64_t ds_release[DS_RING];
uint32_t clut_ring[CLUT_RING][512];
uint64_t clut_release[CLUT_RING];
Band* bands[MAX_BANDS];
bool drain_registered = false;

inline void cpu_pause() { __builtin_ia32_pause(); }

uint64_t thread_cpu_ns() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

bool z_reads(const Draw_State& d) { return d.zte && (d.ztst == 2 || d.ztst == 3); }
bool z_writes(const Draw_State& d) { return d.zte && !d.zmsk; }

void band_run(Band& b, const Band_Cmd& c) {
    switch (c.type) {
    case CMD_DISPLAY: {
        uint64_t h = c.rect.height, n = uint64_t(band_count);
        display_copy(c.rect, uint32_t(b.index * h / n), uint32_t((b.index + 1) * h / n));
        return;
    }
    case CMD_TC_RESET: tc_reset(b.cache); return;
    case CMD_PAGES: tc_pages_written(b.cache, c.pages); return;
    default: break;
    }
    if (c.type > 6) return;
    if (c.carries_written) page_set_or(b.cache.pending, c.written);
    // The draw state and CLUT are copied when a draw needs them: a slot is
    // released only after every band read past the last command naming it.
    if (!(c.bands >> b.index & 1)) return;
    if (c.ds_seq != b.ds_seq) {
        b.ds = ds_ring[uint64_t(c.ds_seq) % DS_RING];
        b.ds.tex.cache = &b.cache;
        b.ds.band_index = b.index;
        b.ds.band_count = uint32_t(band_count);
        b.ds_seq = c.ds_seq;
        tc_bind(&b.cache, b.ds);
    }
    if (c.clut_seq != b.clut_seq) {
        std::memcpy(b.clut, clut_ring[uint64_t(c.clut_seq) % CLUT_RING], sizeof b.clut);
        b.clut_gen++;
        b.clut_seq = c.clut_seq;
    }
    prim_setup(b.ds, uint8_t(c.type), c.v);
}

// Runs the band's commands from its read index up to the published index,
// or up to limit when that comes first, when no other thread is running
// them; whether it ran any. Whichever thread takes a band runs it on the
// band's own state, in command order, so the picture is the same; what it
// buys is that a band whose worker the machine does not run just then (a
// wake-up still pending, a time slice given to another program) holds up
// neither the frame nor the producer's waits: on a busy machine the frame
// otherwise takes as long as the last band to be given a core.
bool band_take(Band& b, uint64_t limit) {
    const uint64_t end = std::min(prod.published.load(), limit);
    if (b.read.load() >= end || b.running.load() || b.running.exchange(true))
        return false;
    const uint64_t at = b.read.load(std::memory_order_relaxed);
    if (at < end) {
        const uint64_t t0 = prod.timing ? thread_cpu_ns() : 0;
        for (uint64_t i = at; i < end; i++) band_run(b, ring[i % BAND_RING]);
        if (prod.timing) b.stats.busy_ns.fetch_add(thread_cpu_ns() - t0, std::memory_order_relaxed);
        b.read.exchange(end);
    }
    // After the release: a producer that found the band taken and went to
    // sleep on it set the waiter flag first, so it is seen here.
    b.running.store(false);
    if (at < end && prod.waiter.load()) {
        prod.done_seq.fetch_add(1);
        prod.done_seq.notify_all();
    }
    return at < end;
}

// A band that has work and no thread running it, the worker's own first
// (another thread may have let it go short of the published index); whether
// one ran.
bool band_take_any(const Band& b) {
    for (int k = 0; k < band_count; k++)
        if (band_take(*bands[(int(b.index) + k) % band_count], UINT64_MAX)) return true;
    return false;
}

// The worker's wait for work: spinning first, so that the producer rarely
// pays for a wake-up, then asleep on the wake sequence. While it spins it
// looks now and then for another band that no thread is running.
constexpr uint32_t TAKE_EVERY = 64;
void band_idle(Band& b, uint64_t end) {
    constexpr auto relaxed = std::memory_order_relaxed;
    b.stats.idle.fetch_add(1, relaxed);
    for (uint32_t i = 0; i < SPINS; i++) {
        cpu_pause();
        if (prod.published.load() != end || prod.quit.load() ||
            (i % TAKE_EVERY == TAKE_EVERY - 1 && band_take_any(b))) {
            b.stats.spin_wakes.fetch_add(1, relaxed);
            b.stats.spins.fetch_add(i + 1, relaxed);
            return;
        }
    }
    b.stats.sleeps.fetch_add(1, relaxed);
    // The wake sequence is read before the worker counts itself in: a wake
    // that comes between the two changes the sequence, and the wait returns.
    uint32_t seq = prod.wake_seq.load();
    prod.sleepers.fetch_add(1);
    if (prod.published.load() == end && !prod.quit.load()) {
        prod.wake_seq.wait(seq);
        // The producer wakes one sleeper and the first to wake wakes the
        // rest: waking them all took the producer 14 to 36 us of processor
        // time a wake on this machine's virtual processors, more than it
        // spends queueing a large primitive.
        prod.wake_seq.notify_all();
    }
}

void* band_worker(void* arg) {
    Band& b = *static_cast<Band*>(arg);
    for (;;) {
        const uint64_t end = prod.published.load();
        if (band_take(b, UINT64_MAX)) continue;
        if (prod.quit.load()) return nullptr;
        band_idle(b, end);
    }
}

bool band_thread_start(Band& b) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Spans and set-up keep small frames; the default 8 MiB is not needed.
    pthread_attr_setstacksize(&attr, 1 << 20);
    int err = band_thread_create(&b.thread, &attr, band_worker, &b);
    pthread_attr_destroy(&attr);
    b.started = err == 0;
    return b.started;
}

void band_thread_join(Band& b) {
    if (b.started) pthread_join(b.thread, nullptr);
    b.started = false;
}

// Every thread is joined before any band is freed: until it returns, a
// worker may look at any band for work.
void band_join_all() {
    for (Band* b : bands)
        if (b) band_thread_join(*b);
    for (Band*& b : bands) {
        delete b;
        b = nullptr;
    }
}

void band_publish() {
    prod.published.exchange(prod.written);
    // One wake for every worker that went to sleep since the last: a woken
    // worker can take long to run on a busy machine, and waking it again
    // for each command meanwhile costs a system call each. The worker it
    // wakes wakes the others (band_idle).
    if (prod.sleepers.load() > 0 && prod.sleepers.exchange(0) > 0) {
        prod.stats.wakes++;
        prod.wake_seq.fetch_add(1);
        prod.wake_seq.notify_one();
    }
}

void band_wait(uint64_t index) {
    if (prod.waited >= index) return;
    if (prod.published.load() != prod.written) band_publish();
    uint64_t pauses = 0, t0 = 0;
    bool slept = false, timed = false, took = false;
    for (int i = 0; i < band_count; i++) {
        Band& b = *bands[i];
        uint32_t n = 0;
        while (b.read.load() < index) {
            // Read once a wait is certain: most calls find the bands past.
            if (prod.timing && !timed) t0 = thread_cpu_ns(), timed = true;
            // A band that no thread runs is run here, no further than the
            // index waited for: the producer has commands of its own to write.
            if (band_take(b, index)) {
                took = true;
                continue;
            }
            if (n < SPINS) {
                cpu_pause();
                n++;
                pauses++;
                continue;
            }
            prod.waiter.store(true);
            uint32_t seq = prod.done_seq.load();
            if (b.read.load() < index) {
                if (band_take(b, index)) {
                    took = true;
                    continue;
                }
                prod.done_seq.wait(seq);
                slept = true;
            }
        }
    }
    prod.waiter.store(false);
    prod.waited = index;
    if (timed) prod.stats.wait_ns += thread_cpu_ns() - t0;
    if (pauses || slept || took) {
        if (took) prod.stats.took++;
        prod.stats.waits++;
        if (slept)
            prod.stats.sleeps++;
        else
            prod.stats.spin_waits++, prod.stats.spins += pauses;
    }
}

Band_Cmd& band_alloc(uint32_t type) {
    uint64_t w = prod.written;
    if (w >= BAND_RING) band_wait(w - BAND_RING + 1);
    if (prod.dirty) {
        uint32_t slot = uint32_t(uint64_t(prod.ds_count) % DS_RING);
        band_wait(ds_release[slot]);
        ds_ring[slot] = draw_state;
        prod.ds_count++;
        prod.dirty = false;
    }
    if (clut_gen != prod.clut_gen_copied) {
        uint32_t slot = uint32_t(uint64_t(prod.clut_count) % CLUT_RING);
        band_wait(clut_release[slot]);
        std::memcpy(clut_ring[slot], clut, sizeof clut);
        prod.clut_count++;
        prod.clut_gen_copied = clut_gen;
    }
    ds_release[uint64_t(prod.ds_count - 1) % DS_RING] = w + 1;
    clut_release[uint64_t(prod.clut_count - 1) % CLUT_RING] = w + 1;
    prod.written = w + 1;
    Band_Cmd& c = ring[w % BAND_RING];
    c.type = type;
    c.bands = uint16_t((1u << band_count) - 1);
    c.carries_written = 0;
    c.ds_seq = prod.ds_count - 1;
    c.clut_seq = prod.clut_count - 1;
    return c;
}

void queue_pages(const Page_Set& pages) {
    Band_Cmd& c = band_alloc(CMD_PAGES);
    c.pages = pages;
    band_publish();
}

// Another layout of the same pages among the queued draws' targets.
bool band_conflict(uint32_t psm, uint32_t base, uint32_t width, const Page_Set& pages) {
    bool listed = false;
    for (uint32_t i = 0; i < prod.target_count; i++) {
        const Target& t = prod.targets[i];
        if (t.psm == psm && t.base == base && t.width == width) {
            listed = true;
            continue;
        }
        if (pages_overlap(t.pages, pages)) return true;
    }
    return !listed && prod.target_count > 6;
}

void band_target_add(uint32_t psm, uint32_t base, uint32_t width, const Page_Set& pages) {
    for (uint32_t i = 0; i < prod.target_count; i++) {
        Target& t = prod.targets[i];
        if (t.psm == psm && t.base == base && t.width == width) {
            page_set_or(t.pages, pages);
            return;
        }
    }
    // A full list drains at the conflict check before this is reached.
    if (prod.target_count < TARGETS) prod.targets[prod.target_count++] = {psm, base, width, pages};
}

// Whether the rectangle reaches each of its pages once.
bool page_rect_exact(uint32_t psm, uint32_t base, uint32_t width, uint32_t x0, uint32_t y0, uint32_t x1,
                     uint32_t y1, Page_Set& out) {
    if (x1 <= x0 || y1 <= y0) return true;
    if (x1 - x0 > 2048 || y1 - y0 > 2048) return false;
    page_mask_rect(psm, base, width, x0, y0, x1, y1, out);
    Page_Geometry g = page_geometry(psm, width);
    uint64_t spans = uint64_t((x1 - 1) / g.width - x0 / g.width + 1) * ((y1 - 1) / g.height - y0 / g.height + 1);
    uint64_t n = 0;
    for (uint64_t b : out.bits) n += uint64_t(__builtin_popcountll(b));
    return n == spans;
}

uint32_t tex_read_bits(const Draw_State& d) {
    if (!d.tme) return 0;
    switch (d.tex.psm) {
    case PSM_T8H: return 0xFF000000;
    case PSM_T4HH: return 0xF0000000;
    case PSM_T4HL: return 0x0F000000;
    default: return 0xFFFFFFFF;
    }
}

uint32_t frame_write_bits(const Draw_State& d) {
    if (d.fpsm == PSM_CT32) return ~d.fbmsk;
    if (d.fpsm == PSM_CT24) return ~d.fbmsk & 0xFFFFFF;
    return 0xFFFFFFFF;
}

// The texel range of one axis of a level.
void tex_axis_range(uint32_t mode, uint32_t size, uint32_t min, uint32_t max, uint32_t level, uint32_t& lo,
                    uint32_t& hi) {
    switch (mode & 3) {
    case 3: lo = max, hi = min | max; break;
    case 2: lo = std::min(min >> level, max >> level), hi = max >> level; break;
    default: lo = 0, hi = std::max<uint32_t>(size >> level, 1) - 1; break;
    }
}

// The bands that own any of the rows y0 to y1 - 1.
uint16_t band_row_mask(int32_t y0, int32_t y1) {
    const uint32_t n = uint32_t(band_count), all = (1u << n) - 1;
    if (y1 <= y0) return uint16_t(all);
    const uint32_t g0 = uint32_t(y0) >> 5, g1 = uint32_t(y1 - 1) >> 5;
    if (g1 - g0 >= n - 1) return uint16_t(all);
    uint32_t m = 0;
    for (uint32_t g = g0; g <= g1; g++) m |= 1u << (g % n);
    return uint16_t(m);
}

void drain_pending_clear() {
    prod.w = prod.r = Page_Set{};
    prod.wbits = prod.rbits = 0;
    prod.target_count = 0;
}

}  // namespace

void band_drain() {
    if (band_count < 2) return;
    if (prod.written != prod.drained) {
        band_wait(prod.written);
        prod.drained = prod.written;
    }
    drain_pending_clear();
}

void band_pages() {
    if (band_count < 2) return;
    const Draw_State& d = draw_state;
    prod.dirty = true;
    prod.x = Page_Set{};
    uint32_t x0 = d.scissor[0], y0 = d.scissor[2], x1 = d.scissor[1] + 1, y1 = d.scissor[3] + 1;
    Page_Set f{}, z{};
    bool exact = page_rect_exact(d.fpsm, d.fbp, d.fbw, x0, y0, x1, y1, f);
    bool zrw = z_reads(d) || z_writes(d);
    if (zrw) exact = page_rect_exact(d.zpsm, d.zbp, d.fbw, x0, y0, x1, y1, z) && exact;
    if (d.tme) {
        const Draw_Tex& t = d.tex;
        for (uint32_t i = 0; i <= std::min<uint32_t>(t.mxl, 6); i++) {
            uint32_t u0, u1, v0, v1;
            tex_axis_range(t.wms, t.width, t.minu, t.maxu, i, u0, u1);
            tex_axis_range(t.wmt, t.height, t.minv, t.maxv, i, v0, v1);
            page_mask_rect(t.psm, t.mip_tbp[i], t.mip_tbw[i], u0, v0, u1 + 1, v1 + 1, prod.x);
        }
    }
    prod.read_bits = tex_read_bits(d);
    prod.write_bits = frame_write_bits(d);
    bool self_read = (pages_overlap(prod.x, f) && (prod.write_bits & prod.read_bits)) || pages_overlap(prod.x, z);
    prod.serialize = !exact || self_read || pages_overlap(f, z);
}

void band_queue(const Draw_State& d, uint8_t type) {
    Prim_Rect pr = prim_rect(d, type, vertex_queue);
    Page_Set fp{}, zp{}, written{};
    bool zrw = z_reads(d) || z_writes(d);
    if (pr.ok) {
        page_mask_rect(d.fpsm, d.fbp, d.fbw, uint32_t(pr.x0), uint32_t(pr.y0), uint32_t(pr.x1), uint32_t(pr.y1), fp);
        if (zrw)
            page_mask_rect(d.zpsm, d.zbp, d.fbw, uint32_t(pr.x0), uint32_t(pr.y0), uint32_t(pr.x1), uint32_t(pr.y1),
                           zp);
        written = fp;
        if (z_writes(d)) page_set_or(written, zp);
        page_set_or(tc_main_cache.pending, written);
        page_set_or(rb_pages, written);  // the pages prim_pages gives the snapshots
    }
    if (prod.serialize) {
        band_drain();
        page_set_or(prod.direct, written);
        prod.direct_any = true;
        prim_setup(draw_state, type, vertex_queue);
        return;
    }
    uint32_t f = z_writes(d) ? 0xFFFFFFFF : prod.write_bits;
    if (prod.written != prod.drained) {
        int reason = -1;
        if (pages_overlap(prod.x, prod.w) && (prod.wbits & prod.read_bits))
            reason = 0;
        else if (pages_overlap(written, prod.r) && (prod.rbits & f))
            reason = 1;
        else if (pr.ok && (band_conflict(d.fpsm, d.fbp, d.fbw, fp) || (zrw && band_conflict(d.zpsm, d.zbp, d.fbw, zp))))
            reason = 2;
        if (reason >= 0) {
            prod.drain_reasons[reason]++;
            band_drain();
        }
    }
    if (pr.ok) {
        band_target_add(d.fpsm, d.fbp, d.fbw, fp);
        if (zrw) band_target_add(d.zpsm, d.zbp, d.fbw, zp);
    }
    page_set_or(prod.r, prod.x);
    prod.rbits |= prod.read_bits;
    if (z_reads(d) && !z_writes(d)) {
        page_set_or(prod.r, zp);
        prod.rbits = 0xFFFFFFFF;
    }
    page_set_or(prod.w, written);
    prod.wbits |= f;
    if (prod.direct_any) {
        Band_Cmd& c = band_alloc(CMD_PAGES);
        c.pages = prod.direct;
        prod.direct = Page_Set{};
        prod.direct_any = false;
    }
    page_set_or(prod.band_written, written);
    Band_Cmd& c = band_alloc(type);
    std::memcpy(c.v, vertex_queue, sizeof c.v);
    // A primitive the rectangle misses draws nothing; every band sees it.
    if (pr.ok) c.bands = band_row_mask(pr.y0, pr.y1);
    if (d.tme) {
        c.written = prod.band_written;
        c.carries_written = 1;
        prod.band_written = Page_Set{};
    }
    // Small primitives go out in batches: each publish takes the index's
    // cache line from every worker spinning on it, which costs the producer
    // more than such a primitive costs a band to draw. Every wait publishes
    // first, so nothing queued is left unseen.
    const int64_t area = pr.ok ? int64_t(pr.x1 - pr.x0) * (pr.y1 - pr.y0) : 0;
    if (area >= BATCH_AREA || prod.written - prod.published.load(std::memory_order_relaxed) >= PUBLISH_BATCH)
        band_publish();
}

void band_mark_pages(const Page_Set& pages) {
    if (band_count < 2) return;
    if (pages_overlap(pages, prod.w) || pages_overlap(pages, prod.r)) band_drain();
    queue_pages(pages);
}

void band_sync_rect(uint32_t psm, uint32_t bp, uint32_t bw, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
    if (haz_on) haz_rect(psm, bp, bw, x, y, w, h);
    if (band_count < 2) return;
    Page_Set p{};
    page_mask_rect(psm, bp, bw, x, y, x + w, y + h, p);
    if (pages_overlap(p, prod.w)) band_drain();
}

void band_sync_range(uint32_t first, uint32_t end) {
    if (haz_on) haz_words_check(first, end);
    if (band_count < 2) return;
    Page_Set p{};
    for (uint64_t b = first; b < end; b++) page_set_add(p, uint32_t(b / 32) % 512);
    if (pages_overlap(p, prod.w)) band_drain();
}

void band_barrier() {
    if (band_count < 2) return;
    band_drain();
    band_alloc(CMD_TC_RESET);
    band_publish();
    prod.band_written = Page_Set{};  // the reset forgets the bands' pending pages
    prod.clut_gen_copied = ~clut_gen;
    band_pages();
}

void band_display(const Display_Rect& r) {
    Band_Cmd& c = band_alloc(CMD_DISPLAY);
    c.rect = r;
    band_publish();
    band_drain();
}

void band_stop() {
    if (band_count < 2 && !bands[0]) return;
    band_drain();
    prod.quit.store(true);
    prod.wake_seq.fetch_add(1);
    prod.wake_seq.notify_all();
    band_join_all();
    band_count = 0;
}

void band_set(int count) {
    band_stop();
    if (count < 2) return;
    if (!drain_registered) {
        drain_registered = true;
        core::snap_quiesce.push_back(band_drain);
    }
    int n = std::min(count, MAX_BANDS);
    prod.quit.store(false);
    prod.timing = band_timing;
    prod.sleepers.store(0);
    uint64_t at = prod.published.load();
    prod.written = prod.drained = prod.waited = at;
    prod.dirty = true;
    prod.clut_gen_copied = ~clut_gen;
    drain_pending_clear();
    prod.direct = Page_Set{};
    prod.direct_any = false;
    prod.band_written = Page_Set{};
    for (int b = 0; b < n; b++) {
        Band* band = new Band();
        tc_init(band->cache, band->clut, &band->clut_gen);
        band->clut_gen = 1;
        band->ds_seq = band->clut_seq = -1;
        band->index = uint32_t(b);
        band->read.store(at);
        bands[b] = band;
    }
    band_count = n;
    for (int b = 0; b < n; b++) {
        if (band_thread_start(*bands[b])) continue;
        core::eprintf_line("gs: BANDS=%d: worker %d has no thread, drawing on one", count, b);
        // The bands already running stop; the rest never started.
        prod.quit.store(true);
        prod.wake_seq.fetch_add(1);
        prod.wake_seq.notify_all();
        band_join_all();
        band_count = 0;
        return;
    }
    band_pages();
}

int band_stats(std::span<Band_Stats> out, Band_Producer_Stats& producer) {
    producer = prod.stats;
    int n = std::min<int>(band_count, int(out.size()));
    for (int i = 0; i < n; i++) {
        const Worker_Stats& s = bands[i]->stats;
        out[size_t(i)] = {s.idle.load(), s.spin_wakes.load(), s.spins.load(), s.sleeps.load(), s.busy_ns.load()};
    }
    return n;
}

}  // namespace ps2::gs
