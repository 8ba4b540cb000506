// The GS thread and its command ring. The emulation thread (the only
// producer) turns GS work into ring entries; the GS thread (the only
// consumer) applies them in order. Indices are monotonic entry counts
// published with atomic exchanges; both sides sleep on address waits and
// wake each other only when the other announced that it sleeps.
#include <emmintrin.h>
#include <pthread.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "core/core.h"
#include "core/core_snap.h"
#include "ps2/gs/gst_internal.h"

namespace ps2::gs {

Gst_Entry* gst_ring = nullptr;
// Plain variables of the producer: gst_w is the next index to fill, gst_w_pub the index last
// stored in gst_head, and gst_r_seen a remembered gst_tail that may lag behind, so the room test
// errs towards full.
uint64_t gst_w = 0;
uint64_t gst_w_pub = 0;
uint64_t gst_r_seen = 0;
std::atomic<uint64_t> gst_head{0};
std::atomic<uint64_t> gst_tail{0};
std::atomic<uint32_t> gst_sleeping{0};
std::atomic<uint32_t> gst_wake{0};
std::atomic<uint32_t> gst_waiting{0};
std::atomic<uint32_t> gst_space{0};
bool gst_on = false;
Gst_Stats gst_counts;

namespace {

const char* const JOIN_NAMES[GST_JOINS] = {"Readback", "Vblank", "Snap", "Probe", "Quit", "Big_Transfer", "Room"};

// The temporary words of the thread that applies GS work, released as a
// whole by a Temp entry (or by the vertical blank when there is no GS
// thread).
thread_local std::vector<std::vector<uint32_t>> temp_blocks;

uint64_t now_ns() {
    return uint64_t(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Bits 0 to 7 are the register, 8 to 15 the kind and 32 up the count; Packed also puts its start
// index at bit 16 and NREG at bit 20. Start 2, NREG 3 and 5 qwords give 0x500320500.
uint64_t head_of(Gst_Kind kind, uint64_t low = 0, uint64_t count = 0) {
    return low | uint64_t(kind) << 8 | count << 32;
}

uint64_t slots_of(uint64_t bytes) { return (bytes + 15) / 16; }

// Blocks until gst_tail reaches target. The target must already be covered by gst_head, or the GS
// thread would sleep without getting there, so callers flush first.
void gst_wait(uint64_t target, Gst_Join reason) {
    uint32_t r = uint32_t(reason);
    uint64_t tail = gst_tail.load();
    if (tail >= target) {
        gst_r_seen = tail;
        return;
    }
    uint64_t start = now_ns();
    gst_counts.waited[r]++;
    for (int i = 0; i < GST_SPIN && gst_tail.load() < target; i++) _mm_pause();
    if (gst_tail.load() < target) {
        // gst_waiting goes up before gst_tail is tested again, while gst_retire stores gst_tail
        // before it reads gst_waiting, so one side must see the other. Reading gst_space before
        // the test makes the wait return at once if the bump came in between.
        gst_waiting.exchange(1);
        uint32_t v = gst_space.load();
        while (gst_tail.load() < target) {
            gst_space.wait(v);
            v = gst_space.load();
        }
        gst_waiting.exchange(0);
    }
    gst_r_seen = gst_tail.load();
    gst_counts.wait_ns[r] += now_ns() - start;
}

// Makes sure n more slots from gst_w are free.
void gst_room(uint64_t n) {
    // With gst_w 524300, n 1 and a remembered tail of 10, 524291 exceeds the 524288 slots, so the
    // real tail is looked up and, if need be, waited for until it reaches 13.
    if (gst_w + n - gst_r_seen <= GST_SIZE) return;
    gst_r_seen = gst_tail.load();
    if (gst_w + n - gst_r_seen <= GST_SIZE) return;
    gst_flush();
    gst_wait(gst_w + n - GST_SIZE, Gst_Join::Room);
}

void publish_due() {
    if (gst_w - gst_w_pub >= GST_PUBLISH) gst_flush();
}

void gst_put(uint64_t head, uint64_t data) {
    gst_room(1);
    gst_slot(gst_w) = Gst_Entry{head, data};
    gst_w++;
    publish_due();
}

// n contiguous slots from the returned index; a Skip entry fills the end of
// the ring when they would not fit there.
uint64_t gst_reserve(uint64_t n) {
    // Payloads are read and copied as flat memory, so they must not wrap. At slot 524280 a request
    // for 10 writes a Skip of 8 and starts again at slot 0. gst_w is not moved past the n slots;
    // the caller fills them and then advances it.
    uint64_t pos = gst_w & (GST_SIZE - 1);
    if (pos + n > GST_SIZE) {
        uint64_t f = GST_SIZE - pos;
        gst_room(f);
        gst_slot(gst_w) = Gst_Entry{head_of(Gst_Kind::Skip), f};
        gst_w += f;
    }
    gst_room(n);
    return gst_w;
}

void gst_retire(uint64_t r) {
    gst_tail.exchange(r);
    if (gst_waiting.load() != 0) {
        gst_space.fetch_add(1);
        gst_space.notify_one();
    }
}

void gst_packed_apply(uint64_t r) {
    const Gst_Entry& e = gst_slot(r);
    uint8_t desc[16];
    // Each nibble of REGS is one descriptor. NREG 16 was stored as 0, and the index carries on
    // from the span's start, so start 2 with NREG 3 uses descriptors 2, 0, 1, 2.
    for (uint32_t i = 0; i < 16; i++) desc[i] = uint8_t((e.data >> (4 * i)) & 0xF);
    uint32_t n = uint32_t((e.head >> 20) & 0xF);
    if (n == 0) n = 16;
    uint32_t i = uint32_t((e.head >> 16) & 0xF);
    uint64_t count = e.head >> 32;
    for (uint64_t k = 0; k < count; k++) {
        const Gst_Entry& q = gst_slot(r + 1 + k);
        Packed_Reg p = packed_decode(desc[i], q.head, q.data);
        if (p.ok && p.reg < GS_REGS) gs_reg_store(p.reg, p.value);
        i = i + 1 == n ? 0 : i + 1;
    }
}

[[noreturn]] void gst_run(uint64_t r) {
    pthread_setname_np(pthread_self(), "gst");
    uint64_t last = r;
    for (;;) {
        uint64_t h = gst_head.load();
        if (h == r) {
            // gst_wake is read before gst_sleeping is set and gst_head is tested again, so a flush
            // in between either shows a new head or changes gst_wake, and the wait does not miss
            // it.
            uint32_t v = gst_wake.load();
            gst_sleeping.exchange(1);
            if (gst_head.load() == r) gst_wake.wait(v);
            gst_sleeping.exchange(0);
            continue;
        }
        last = r;
        while (r != h) {
            const Gst_Entry e = gst_slot(r);
            switch (gst_kind(e)) {
            case Gst_Kind::Write:
                gs_reg_store(uint8_t(e.head & 0xFF), e.data);
                r += 1;
                break;
            case Gst_Kind::Transfer: {
                uint64_t b = e.head >> 32;
                // The callback reads straight out of the ring. These slots are retired after it
                // returns, so the producer cannot overwrite them meanwhile.
                if (state.transfer)
                    state.transfer(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&gst_slot(r + 1)), b));
                r += 1 + slots_of(b);
                break;
            }
            case Gst_Kind::Skip: r += e.data; break;
            case Gst_Kind::Reset:
                gs_reset_apply();
                r += 1;
                break;
            case Gst_Kind::Temp:
                temp_blocks.clear();
                r += 1;
                break;
            case Gst_Kind::Packed:
                gst_packed_apply(r);
                r += 1 + (e.head >> 32);
                break;
            case Gst_Kind::Q_Reset: {
                uint32_t one = Q_ONE;
                std::memcpy(&state.q, &one, 4);
                r += 1;
                break;
            }
            default: CORE_STOP("gst: entry of kind %d at %d", uint32_t(gst_kind(e)), r);
            }
            // Long runs are retired in pieces, so a producer waiting for room can go on before the
            // whole published range is done.
            if (r - last >= GST_RETIRE) {
                gst_retire(r);
                last = r;
            }
        }
        gst_retire(r);
    }
}

}  // namespace

bool gst_start() {
    if (gst_on) return true;
    if (!gst_ring) gst_ring = new Gst_Entry[GST_SIZE]();
    try {
        std::thread(gst_run, gst_tail.load()).detach();
    } catch (const std::system_error& e) {
        core::eprintf_line("gst: the GS thread did not start: %s", e.what());
        return false;
    }
    gst_on = true;
    core::snap_quiesce.push_back(gst_snap_join);
    return gst_on;
}

void gst_flush() {
    gst_counts.flushes++;
    gst_w_pub = gst_w;
    // The head is stored before gst_sleeping is read, the mirror of the order in gst_run. Clearing
    // the flag by compare-exchange means later flushes skip the notify until the thread announces
    // sleep again.
    gst_head.exchange(gst_w);
    uint32_t one = 1;
    if (gst_sleeping.load() != 0 && gst_sleeping.compare_exchange_strong(one, 0)) {
        gst_counts.wakes++;
        gst_wake.fetch_add(1);
        gst_wake.notify_one();
    }
}

void gst_write(uint8_t reg, uint64_t value) {
    gst_counts.writes++;
    gst_put(head_of(Gst_Kind::Write, reg), value);
}

void gst_q_reset() { gst_put(head_of(Gst_Kind::Q_Reset), 0); }

void gst_reset() {
    gst_counts.resets++;
    gst_put(head_of(Gst_Kind::Reset), 0);
}

void gst_free_temp() {
    gst_put(head_of(Gst_Kind::Temp), 0);
    gst_flush();
}

void gst_transfer(std::span<const uint8_t> data) {
    uint64_t len = data.size();
    gst_counts.xfers++;
    gst_counts.xfer_bytes += len;
    // One header slot plus the payload: 20 bytes take 3 slots, with 12 zero bytes at the end. The
    // header keeps the exact 20, so the callback's span leaves out the padding.
    uint64_t n = slots_of(len) + 1;
    if (n > GST_BIG) {
        // Large data bypasses the ring. After the join the GS thread has applied all earlier work,
        // so running the callback on this thread keeps the order.
        gst_join(Gst_Join::Big_Transfer);
        if (state.transfer) state.transfer(data);
        return;
    }
    uint64_t at = gst_reserve(n);
    gst_slot(at) = Gst_Entry{head_of(Gst_Kind::Transfer, 0, len), 0};
    uint8_t* dst = reinterpret_cast<uint8_t*>(&gst_slot(at + 1));
    if (len) std::memcpy(dst, data.data(), len);
    if (len % 16) std::memset(dst + len, 0, 16 - len % 16);
    gst_w += n;
    publish_due();
}

void gst_packed(uint64_t regs, uint32_t nreg, uint32_t start, std::span<const uint8_t> data) {
    uint64_t left = data.size() / 16;
    const uint8_t* p = data.data();
    // Bytes past the last whole qword are ignored; nreg must not be 0, as it divides below.
    while (left > 0) {
        uint64_t q = left < GST_PACKED_MAX ? left : GST_PACKED_MAX;
        gst_counts.spans++;
        gst_counts.span_qwords += q;
        uint64_t at = gst_reserve(q + 1);
        gst_slot(at) = Gst_Entry{head_of(Gst_Kind::Packed, uint64_t(start & 0xF) << 16 | uint64_t(nreg % 16) << 20, q),
                                 regs};
        std::memcpy(&gst_slot(at + 1), p, q * 16);
        gst_w += q + 1;
        publish_due();
        p += q * 16;
        left -= q;
        // The next piece resumes the descriptor cycle: start 1 with nreg 3 after 4096 qwords gives
        // 4097 % 3 = 2.
        start = uint32_t((start + q) % nreg);
    }
}

void gst_join(Gst_Join reason) {
    uint32_t r = uint32_t(reason);
    CORE_CHECK(r < GST_JOINS, "gst: join reason %d", r);
    gst_counts.joins[r]++;
    if (!gst_on) {
        // Without a GS thread the emulation thread applies GS work, and the
        // vertical blank is where it releases its temporary memory.
        if (reason == Gst_Join::Vblank) temp_blocks.clear();
        return;
    }
    if (gst_w != gst_w_pub) gst_flush();
    gst_wait(gst_w, reason);
}

void gst_snap_join() { gst_join(Gst_Join::Snap); }

void gst_stats() {
    const Gst_Stats& s = gst_counts;
    core::eprintf_line("gst: on %v writes %d spans %d span_qwords %d xfers %d xfer_bytes %d resets %d flushes %d wakes %d",
                       gst_on, s.writes, s.spans, s.span_qwords, s.xfers, s.xfer_bytes, s.resets, s.flushes, s.wakes);
    for (uint32_t j = 0; j < GST_JOINS; j++)
        core::eprintf_line("gst: join %v %d waited %d wait_ms %.3f", JOIN_NAMES[j], s.joins[j], s.waited[j],
                           double(s.wait_ns[j]) / 1e6);
}

std::span<uint32_t> gst_temp_words(size_t n) {
    // Growing temp_blocks moves the inner vectors but not their storage, so spans handed out
    // earlier stay valid until the blocks are cleared. The words start as zero.
    temp_blocks.emplace_back(n);
    return temp_blocks.back();
}

}  // namespace ps2::gs
