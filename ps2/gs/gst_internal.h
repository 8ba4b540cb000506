// The GS command ring as its producer and consumer share it: the slot
// format, the indices, the wait words and the statistics.
#pragma once

#include <atomic>
#include <cstdint>

#include "ps2/gs/gs.h"

namespace ps2::gs {

struct Gst_Entry {
    uint64_t head;  // register or 0, kind, Packed descriptor index and NREG, byte or qword count
    uint64_t data;  // value, slots to skip or REGS
};
static_assert(sizeof(Gst_Entry) == 16);

enum class Gst_Kind : uint8_t { Write = 0, Transfer = 1, Skip = 2, Reset = 3, Temp = 4, Packed = 5, Q_Reset = 6 };

constexpr uint64_t GST_SIZE = 0x80000;
constexpr uint64_t GST_PUBLISH = 8192;
constexpr uint64_t GST_RETIRE = 4096;
constexpr uint64_t GST_BIG = 0x20000;
constexpr uint64_t GST_PACKED_MAX = 4096;
constexpr int GST_SPIN = 2000;

extern Gst_Entry* gst_ring;
extern uint64_t gst_w;
extern uint64_t gst_w_pub;
extern uint64_t gst_r_seen;
extern std::atomic<uint64_t> gst_head;
extern std::atomic<uint64_t> gst_tail;
extern std::atomic<uint32_t> gst_sleeping;
extern std::atomic<uint32_t> gst_wake;
extern std::atomic<uint32_t> gst_waiting;
extern std::atomic<uint32_t> gst_space;

struct Gst_Stats {
    uint64_t writes;
    uint64_t xfers;
    uint64_t xfer_bytes;
    uint64_t resets;
    uint64_t flushes;
    uint64_t wakes;
    uint64_t spans;
    uint64_t span_qwords;
    uint64_t joins[GST_JOINS];
    uint64_t waited[GST_JOINS];
    uint64_t wait_ns[GST_JOINS];
};
extern Gst_Stats gst_counts;

inline Gst_Kind gst_kind(const Gst_Entry& e) { return Gst_Kind((e.head >> 8) & 0xFF); }
inline Gst_Entry& gst_slot(uint64_t index) { return gst_ring[index & (GST_SIZE - 1)]; }

}  // namespace ps2::gs
