// What libsd and the stream player share inside the sound package: words of
// IOP memory through its clipped views, so that a guest address at the end
// of a memory reads zeros beyond it and a write there is cut, never wrapped.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

#include "ps2/iop/iop.h"

namespace ps2::iop::sound {

inline uint32_t iop_get32(uint32_t addr) {
    uint8_t b[4] = {};
    const std::span<const uint8_t> from = iop_span(addr, 4);
    std::memcpy(b, from.data(), from.size());
    uint32_t v;
    std::memcpy(&v, b, 4);
    return v;
}

inline void iop_put32(uint32_t addr, uint32_t v) {
    std::span<uint8_t> to = iop_span_w(addr, 4);
    std::memcpy(to.data(), &v, to.size());
}

}  // namespace ps2::iop::sound
