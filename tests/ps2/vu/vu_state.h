// Both VU units' state as one block of bytes, for tests that run the same
// work twice (natively and interpreted) and compare: the records up to
// CMSAR0, the data memories and VU0's stale status bits.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "ps2/vu/vu.h"

namespace vu_state {

template <class F>
void each_part(F&& f) {
    namespace vu = ps2::vu;
    f(&vu::vu0, vu::VU_COMPARED);
    f(&vu::vu1, vu::VU_COMPARED);
    f(vu::vu0_mem, vu::VU0_MEM);
    f(vu::vu1_mem, vu::VU1_MEM);
    f(&vu::vu0_status_stale, sizeof vu::vu0_status_stale);
}

inline std::vector<uint8_t> bytes() {
    std::vector<uint8_t> b;
    each_part([&](const void* p, size_t n) {
        const uint8_t* u = static_cast<const uint8_t*>(p);
        b.insert(b.end(), u, u + n);
    });
    return b;
}

inline void set(const std::vector<uint8_t>& b) {
    size_t at = 0;
    each_part([&](void* p, size_t n) {
        std::memcpy(p, b.data() + at, n);
        at += n;
    });
}

}  // namespace vu_state
