// VIF UNPACK: packed vectors from the VIF stream expanded into quadwords of
// VU data memory, with the write cycle (skipping or filling), the mask and
// the offset and difference modes. The common combinations have routines
// specialised at compile time that write each quadword in one store; they
// walk the same addresses and give the same words as the general form.
#include <algorithm>
#include <cstring>

#include "ps2/vu/vu_internal.h"

namespace ps2::vu {

namespace {

// Expands one UNPACK code into VU data memory. vif_unpack picks a routine from SPECIALS or falls
// back to unpack_general; both take count and address from unpack_start, decode with read_vector
// and step the address by the cycle registers cl and wl. The Vif supplies mask, row and column
// values, and mode 2 also changes its row, so vectors have to be handled in stream order. The data
// must hold as many words as unpack_words computes for the same registers.
struct Unpack_Start {
    uint32_t n;      // vectors written
    uint32_t a;      // quadword address before wrapping
    uint32_t qmask;  // quadwords of data memory - 1
};

// A count field of 0 means 256. The address stays unwrapped here because the callers mask it at
// each write, which relies on a power-of-two memory size.
Unpack_Start unpack_start(const Vif& v, uint32_t code) {
    uint32_t num = (code >> 16) & 0xFF;
    uint32_t a = code & 0x3FF;
    // Only VIF1 has the double-buffer base TOPS, so on VIF0 bit 15 changes nothing.
    if (v.id == 1 && (code & 0x8000)) a += v.tops;
    return {num == 0 ? 256u : num, a, uint32_t(v.vu->mem.size() / 16 - 1)};
}

// Reads vector p of a format into its four values before the mask.
inline void read_vector(uint32_t vn, uint32_t vl, bool usn, const uint8_t* data, uint32_t p, uint32_t out[4]) {
    // The 5-5-5-1 format ignores vn and the sign option. Each colour moves up to the top of a byte
    // and the last bit becomes 0x80: 0x8421 gives 8, 8, 8, 0x80.
    if (vl == 3) {
        uint16_t v;
        std::memcpy(&v, data + size_t(p) * 2, 2);
        out[0] = uint32_t(v & 0x1F) << 3;
        out[1] = uint32_t((v >> 5) & 0x1F) << 3;
        out[2] = uint32_t((v >> 10) & 0x1F) << 3;
        out[3] = (v & 0x8000) ? 0x80 : 0;
        return;
    }
    uint32_t width = 4 >> vl;  // bytes per element
    // Vectors lie packed without padding: with three 16-bit elements, vector 2 starts at byte 12.
    const uint8_t* at = data + size_t(p) * (vn + 1) * width;
    uint32_t e[4] = {};
    for (uint32_t k = 0; k <= vn; k++) {
        const uint8_t* b = at + k * width;
        if (width == 4) {
            std::memcpy(&e[k], b, 4);
        } else if (width == 2) {
            uint16_t h;
            std::memcpy(&h, b, 2);
            // 0xFFFF becomes 0x0000FFFF when unsigned and 0xFFFFFFFF when signed.
            e[k] = usn ? h : uint32_t(int32_t(int16_t(h)));
        } else {
            e[k] = usn ? *b : uint32_t(int32_t(int8_t(*b)));
        }
    }
    // Formats with fewer than four elements still fill all four words: one element is repeated,
    // two alternate, and three leave the last word 0.
    switch (vn) {
    case 0: out[0] = out[1] = out[2] = out[3] = e[0]; break;
    case 1:
        out[0] = out[2] = e[0];
        out[1] = out[3] = e[1];
        break;
    case 2:
        out[0] = e[0];
        out[1] = e[1];
        out[2] = e[2];
        out[3] = 0;
        break;
    default: std::copy(e, e + 4, out); break;
    }
}

// The mask step of one component: writes word c of the quadword.
inline void put_component(Vif& v, uint32_t m, uint32_t c, uint32_t k, uint32_t value, uint32_t mode, uint32_t* q) {
    // Selector 3 leaves q[c] alone, so the caller must have loaded the old quadword into q. The
    // mode applies to stream data only, not to row or column values.
    switch (m) {
    case 0:
        if (mode == 1) value += v.row[c];
        else if (mode == 2) v.row[c] = value = value + v.row[c];
        q[c] = value;
        break;
    case 1: q[c] = v.row[c]; break;
    case 2: q[c] = v.col[k]; break;
    default: break;
    }
}

// A skipping (or equal) write cycle with fixed format, mask and mode.
template <uint32_t VN, uint32_t VL, bool USN, bool MASKED, uint32_t MODE>
void unpack_fixed(Vif& v, uint32_t code, const uint8_t* data) {
    Unpack_Start s = unpack_start(v, code);
    uint8_t* mem = v.vu->mem.data();
    uint32_t a = s.a;
    uint32_t i = 0;
    for (uint32_t p = 0; p < s.n; p++) {
        uint32_t in[4];
        read_vector(VN, VL, USN, data, p, in);
        uint8_t* at = mem + size_t(a & s.qmask) * 16;
        alignas(16) uint32_t q[4];
        // Without a mask all four words are replaced, so the old quadword need not be read.
        if constexpr (MASKED) {
            std::memcpy(q, at, 16);
            // The mask has rows for four vectors of a cycle, and later ones share the last. Row 1,
            // component 2 uses bits 12-13.
            uint32_t k = std::min(i, 3u);
            for (uint32_t c = 0; c < 4; c++) put_component(v, (v.mask >> (8 * k + 2 * c)) & 3, c, k, in[c], MODE, q);
        } else {
            for (uint32_t c = 0; c < 4; c++) {
                if constexpr (MODE == 1) q[c] = in[c] + v.row[c];
                else if constexpr (MODE == 2) q[c] = v.row[c] = in[c] + v.row[c];
                else q[c] = in[c];
            }
        }
        std::memcpy(at, q, 16);
        if (i + 1 == v.wl) {
            // a - i is the start of the cycle, so the next one begins cl quadwords after it: cl =
            // 4 and wl = 2 write quadwords 0, 1, 4, 5. Equal values give a contiguous run.
            a = a - i + v.cl;
            i = 0;
        } else {
            a += 1;
            i += 1;
        }
    }
}

// The first four fields are the lookup key and must all match. That is why 32-bit formats appear
// with both settings of usn, though read_vector ignores it for them.
struct Special {
    uint32_t mode;
    bool masked;
    bool usn;
    uint32_t cmd;  // vn << 2 | vl
    Unpack_Fn fn;
};

constexpr uint32_t S32 = 0, S16 = 1, S8 = 2, V2_32 = 4, V2_16 = 5, V2_8 = 6, V3_32 = 8, V3_16 = 9, V3_8 = 10,
                   V4_32 = 12, V4_16 = 13, V4_8 = 14, V4_5 = 15;

template <uint32_t F, bool USN, bool MASKED, uint32_t MODE>
constexpr Special sp() {
    return {MODE, MASKED, USN, F, &unpack_fixed<(F >> 2), (F & 3), USN, MASKED, MODE>};
}

// Combinations not listed here still work through unpack_general. Entries must be limited to modes
// 0 to 2, the ones unpack_fixed tells apart.
constexpr Special SPECIALS[] = {
    // mode 0, no mask
    sp<V2_32, false, false, 0>(), sp<V2_16, false, false, 0>(), sp<V3_32, false, false, 0>(),
    sp<V3_16, false, false, 0>(), sp<V3_8, false, false, 0>(), sp<V4_32, false, false, 0>(),
    sp<V4_16, false, false, 0>(), sp<V4_8, false, false, 0>(), sp<V4_5, false, false, 0>(),
    sp<S8, true, false, 0>(), sp<V2_32, true, false, 0>(), sp<V3_32, true, false, 0>(),
    sp<V4_32, true, false, 0>(), sp<V4_16, true, false, 0>(), sp<V4_8, true, false, 0>(),
    sp<V4_5, true, false, 0>(),
    // mode 0, mask
    sp<V2_32, false, true, 0>(), sp<V2_32, true, true, 0>(), sp<V3_32, false, true, 0>(),
    sp<V3_32, true, true, 0>(), sp<V2_16, false, true, 0>(), sp<S8, true, true, 0>(),
    // mode 1, no mask
    sp<S32, false, false, 1>(), sp<S32, true, false, 1>(), sp<V3_32, false, false, 1>(),
    sp<V3_32, true, false, 1>(), sp<V4_32, false, false, 1>(), sp<V4_32, true, false, 1>(),
    sp<V4_5, false, false, 1>(), sp<V4_5, true, false, 1>(), sp<V3_8, false, false, 1>(),
    sp<V4_16, false, false, 1>(), sp<V4_16, true, false, 1>(), sp<V4_8, false, false, 1>(),
    sp<V4_8, true, false, 1>(),
    // mode 1, mask
    sp<V2_16, false, true, 1>(), sp<V3_16, false, true, 1>(), sp<S8, true, true, 1>(),
    // mode 2, no mask
    sp<V2_16, false, false, 2>(), sp<V2_8, false, false, 2>(), sp<V3_16, false, false, 2>(),
    sp<V3_8, false, false, 2>(), sp<V3_32, false, false, 2>(), sp<V3_32, true, false, 2>(),
};

}  // namespace

// Counts the vectors taken from the stream, which is fewer than those written when the cycle
// fills. With cl = 2, wl = 4 and num = 10, two full cycles give 4 and the remaining two vectors
// give 2, so 6.
uint32_t unpack_count(const Vif& v, uint32_t num) {
    uint32_t n = num == 0 ? 256 : num;
    // This return also covers wl = 0, which would otherwise divide by zero below.
    if (v.cl >= v.wl) return n;
    return v.cl * (n / v.wl) + std::min(n % v.wl, v.cl);
}

uint32_t unpack_bits(uint32_t cmd) {
    uint32_t vl = cmd & 3, vn = (cmd >> 2) & 3;
    return vl == 3 ? 16 : (vn + 1) * (32 >> vl);
}

uint32_t unpack_words(const Vif& v, uint32_t cmd, uint32_t num) {
    // Rounds up to whole 32-bit words: three vectors of 24 bits are 72 bits and take 3 words.
    return uint32_t((uint64_t(unpack_count(v, num)) * unpack_bits(cmd) + 31) >> 5);
}

// Handles any cycle, format, mask and mode, deciding at run time what unpack_fixed has as
// constants. Mode 3 matches neither addition in put_component, so it stores data as mode 0 does.
void unpack_general(Vif& v, uint32_t code, const uint8_t* data) {
    uint32_t cmd = (code >> 24) & 0x7F;
    uint32_t vl = cmd & 3, vn = (cmd >> 2) & 3;
    bool masked = cmd & 0x10;
    bool usn = code & 0x4000;
    Unpack_Start s = unpack_start(v, code);
    uint8_t* mem = v.vu->mem.data();
    uint32_t a = s.a;
    uint32_t i = 0, p = 0;
    bool filling = v.wl > v.cl;
    for (uint32_t j = 0; j < s.n; j++) {
        uint32_t in[4] = {};
        bool fill = filling && i >= v.cl;
        // p moves only when data is read, so filled quadwords use up nothing from the stream.
        if (!fill) read_vector(vn, vl, usn, data, p++, in);
        uint8_t* at = mem + size_t(a & s.qmask) * 16;
        uint32_t q[4];
        std::memcpy(q, at, 16);
        uint32_t k = std::min(i, 3u);
        for (uint32_t c = 0; c < 4; c++) {
            uint32_t m = masked ? (v.mask >> (8 * k + 2 * c)) & 3 : 0;
            // A filled quadword has no data, so components that would take it get the row value
            // instead, without the mode's addition.
            if (fill && m == 0) m = 1;
            put_component(v, m, c, k, in[c], v.mode, q);
        }
        std::memcpy(at, q, 16);
        // A filling cycle writes contiguous quadwords, and cl only limits how many of them read
        // data: cl = 1 and wl = 3 give one vector from the stream, then two filled.
        if (filling) {
            a += 1;
            if (++i == v.wl) i = 0;
        } else if (i + 1 == v.wl) {
            a = a - i + v.cl;
            i = 0;
        } else {
            a += 1;
            i += 1;
        }
    }
}

// Only the low four bits of cmd name the format; the mask bit above them is passed separately. A
// null result sends the caller to the general form.
Unpack_Fn unpack_special(uint32_t mode, bool masked, bool usn, uint32_t cmd) {
    for (const Special& s : SPECIALS)
        if (s.mode == mode && s.masked == masked && s.usn == usn && s.cmd == (cmd & 15)) return s.fn;
    return nullptr;
}

void vif_unpack(Vif& v, uint32_t code, const uint8_t* data) {
    uint32_t cmd = (code >> 24) & 0x7F;
    // Filling cycles must not reach the special routines, which read a vector for each quadword
    // they write and would run past the data.
    if (v.cl >= v.wl && v.mode != 3) {
        if (Unpack_Fn f = unpack_special(v.mode, cmd & 0x10, code & 0x4000, cmd)) return f(v, code, data);
    }
    unpack_general(v, code, data);
}

}  // namespace ps2::vu
