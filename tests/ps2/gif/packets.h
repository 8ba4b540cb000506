// GIF packets for tests: tags and data qwords as little-endian bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace packets {

struct Qword {
    uint64_t lo;
    uint64_t hi;
};

enum Flg : uint32_t { PACKED = 0, REGLIST = 1, IMAGE = 2 };

// NLOOP goes to bits 0-14, EOP to 15, PRE to 46, PRIM to 47-57, FLG to 58-59 and NREG to 60-63.
// The masks cut what does not fit, so nreg 16 is stored as 0. tag(1, true, REGLIST, 1, 3) gives lo
// 0x1400000000008001 and hi 3.
inline Qword tag(uint32_t nloop, bool eop, Flg flg, uint32_t nreg, uint64_t regs, bool pre = false,
                 uint32_t prim = 0) {
    uint64_t lo = uint64_t(nloop & 0x7FFF) | uint64_t(eop) << 15 | uint64_t(pre) << 46 | uint64_t(prim & 0x7FF) << 47 |
                  uint64_t(flg) << 58 | uint64_t(nreg & 15) << 60;
    return {lo, regs};
}

inline void put(std::vector<uint8_t>& out, Qword q) {
    size_t at = out.size();
    out.resize(at + 16);
    std::memcpy(out.data() + at, &q.lo, 8);
    std::memcpy(out.data() + at + 8, &q.hi, 8);
}

inline std::vector<uint8_t> bytes(std::initializer_list<Qword> qs) {
    std::vector<uint8_t> out;
    for (Qword q : qs) put(out, q);
    return out;
}

// n qwords of IMAGE data whose bytes count up from first.
inline std::vector<uint8_t> image(uint32_t n, uint8_t first) {
    std::vector<uint8_t> out(n * 16);
    // The value wraps after 256 bytes, or 16 qwords. image(4, 32) holds the same bytes as the last
    // four qwords of image(6, 0), so tests can check an image sent in pieces.
    for (size_t i = 0; i < out.size(); i++) out[i] = uint8_t(first + i);
    return out;
}

inline std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace packets
