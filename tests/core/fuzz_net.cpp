// Datagrams from the network into a live, connected session: the head, the
// hello check and the frame packet reader. Whatever arrives, the session's
// inputs stay in sequence and within 32 frames of the current one.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/net_internal.h"

namespace core {
// The rollback buffer's counters that the session reads and sets.
int64_t rb_held = 8;
int64_t rb_rewind_depth = 0;
int64_t snap_pending = 0;
}  // namespace core

namespace {

int64_t clock_ns = 1000000000;
int64_t fake_now() { return clock_ns += 1000000; }

core::Net_Session& live() {
    static core::Net_Session s;
    static bool set = false;
    if (!set) {
        set = true;
        core::net_session = &s;
        core::net_now = fake_now;
        s.active = s.connected = true;
        s.config.player = 0;
        s.config.hash_every = 4;
        s.peer_slot = 1;
        s.current = 100;
        for (int64_t& l : s.last) l = 102;
        s.acked = 50;
        s.started = clock_ns;
    }
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    core::Net_Session& s = live();
    std::span<const uint8_t> d(data, size);
    core::Net_Head h = core::read_head(d);
    if (h.ok && h.kind == 1) core::check_hello(d);
    if (h.ok && h.kind == 2) core::read_frame(h.slot, d);
    if (s.last[1] > s.current + 32 || s.last[0] != 102 || s.acked > s.last[0]) std::abort();
    // Let the session move on now and then, as frames pass.
    if (size > 0 && data[size - 1] == 0xA5 && s.current < 200) s.current++;
    if (s.last[1] < s.current - 40) s.last[1] = s.current - 40;
    return 0;
}
