// The GS ring under ThreadSanitizer: the real producer and consumer with a
// random mix of every entry kind, ring wraps, full-ring waits, oversized
// transfers and joins. The consumer's side effects are folded into a hash
// that must equal the producer's own at every join. Built with
// -fsanitize=thread from the ring's source alone; the GS procedures the
// consumer calls are stand-ins here that only record what they were given.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "core/core_snap.h"
#include "ps2/gs/gst_internal.h"

namespace core {
std::vector<void (*)()> snap_quiesce;
}

namespace {
uint64_t seen = 1469598103934665603ull;  // written where GS work is applied
void mix(uint64_t& h, uint64_t v) { h = (h ^ v) * 1099511628211ull; }
uint64_t slow_every = 0;
constexpr size_t STALL = 12345;
}  // namespace

namespace ps2::gs {
State state;
Packed_Reg packed_decode(uint8_t desc, uint64_t lo, uint64_t hi) { return {desc, lo ^ hi, desc != 0xF}; }
void gs_reg_store(uint8_t reg, uint64_t value) {
    mix(seen, reg);
    mix(seen, value);
}
void gs_reset_apply() { mix(seen, 0x5E5E7); }
}  // namespace ps2::gs

namespace {

namespace gs = ps2::gs;

// A sample of the bytes: the ends and every 61st.
uint64_t sum_of(std::span<const uint8_t> d) {
    uint64_t sum = 0;
    for (size_t i = 0; i < d.size(); i += (i < 16 || i + 16 >= d.size()) ? 1 : 61) sum = sum * 31 + d[i];
    return sum;
}

void on_transfer(std::span<const uint8_t> d) {
    mix(seen, d.size());
    mix(seen, sum_of(d));
    // A slow consumer lets the producer fill the ring; a burst's first entry
    // stalls it long enough for the whole ring to fill.
    if (d.size() == STALL) std::this_thread::sleep_for(std::chrono::milliseconds(150));
    else if (slow_every && d.size() % slow_every == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

uint64_t rng = 88172645463325252ull;
uint64_t next() {
    rng ^= rng << 13;
    rng ^= rng >> 7;
    rng ^= rng << 17;
    return rng;
}

}  // namespace

int main() {
    gs::state.transfer = on_transfer;
    if (!gs::gst_start()) return 2;
    uint64_t want = seen;
    std::vector<uint8_t> buf(2200000);
    for (size_t i = 0; i < buf.size(); i++) buf[i] = uint8_t(i * 7 + (i >> 9));
    int joins = 0;
    for (int op = 0; op < 6000; op++) {
        uint64_t r = next() % 100;
        if (r < 45) {
            uint8_t reg = uint8_t(next() % 100);
            uint64_t v = next();
            gs::gst_write(reg, v);
            mix(want, reg);
            mix(want, v);
        } else if (r < 70) {
            uint32_t nreg = 1 + uint32_t(next() % 16), start = uint32_t(next() % nreg);
            uint64_t regs = next();
            size_t q = 1 + next() % (r < 68 ? 64 : 9000);
            size_t at = next() % (buf.size() - q * 16);
            gs::gst_packed(regs, nreg, start, std::span<const uint8_t>(buf.data() + at, q * 16));
            for (size_t k = 0; k < q; k++) {
                uint8_t desc = uint8_t((regs >> (4 * start)) & 0xF);
                uint64_t lo, hi;
                std::memcpy(&lo, buf.data() + at + 16 * k, 8);
                std::memcpy(&hi, buf.data() + at + 16 * k + 8, 8);
                if (desc != 0xF) {
                    mix(want, desc);
                    mix(want, lo ^ hi);
                }
                start = start + 1 == nreg ? 0 : start + 1;
            }
        } else if (r < 90) {
            size_t len = r < 89 ? next() % 40000 : (next() % 3 == 0 ? 2097137 : 1000000 + next() % 1097136);
            size_t at = next() % (buf.size() - len);
            std::span<const uint8_t> d(buf.data() + at, len);
            gs::gst_transfer(d);
            mix(want, len);
            mix(want, sum_of(d));
        } else if (r < 93) {
            gs::gst_reset();
            mix(want, 0x5E5E7);
        } else if (r < 95) {
            gs::gst_q_reset();
        } else if (r < 96) {
            gs::gst_free_temp();
        } else if (r < 97 && next() % 5 == 0) {
            // A burst larger than the ring.
            for (int k = 0; k < 260; k++) {
                if (k == 0) {
                    std::span<const uint8_t> d(buf.data(), STALL);
                    gs::gst_transfer(d);
                    mix(want, d.size());
                    mix(want, sum_of(d));
                }
                std::span<const uint8_t> d(buf.data() + k, 40000 - k % 3);
                gs::gst_transfer(d);
                mix(want, d.size());
                mix(want, sum_of(d));
            }
        } else {
            gs::gst_join(gs::Gst_Join::Vblank);
            joins++;
            slow_every = next() % 3 == 0 ? 1 + next() % 3 : 0;
            if (seen != want) {
                std::fprintf(stderr, "gst stress: the GS thread applied something else before join %d\n", joins);
                return 1;
            }
        }
    }
    gs::gst_join(gs::Gst_Join::Quit);
    if (seen != want) {
        std::fprintf(stderr, "gst stress: the GS thread applied something else before the last join\n");
        return 1;
    }
    const gs::Gst_Stats& s = gs::gst_counts;
    std::printf("gst stress: %d joins, %llu room waits, %llu big transfers, ring index %llu (%.1f laps)\n", joins,
                (unsigned long long)s.waited[uint32_t(gs::Gst_Join::Room)],
                (unsigned long long)s.joins[uint32_t(gs::Gst_Join::Big_Transfer)], (unsigned long long)gs::gst_w,
                double(gs::gst_w) / double(gs::GST_SIZE));
    return s.waited[uint32_t(gs::Gst_Join::Room)] > 0 && gs::gst_w > 2 * gs::GST_SIZE ? 0 : 3;
}
