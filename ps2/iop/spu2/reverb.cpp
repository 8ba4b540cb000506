// The effect unit of each SPU2 core: the console's reverb network with its
// nine fixed presets, run at half the output rate over a work area that each
// reverb owns (the console keeps it in sound RAM; nothing here reads it
// there, so the game's effect area addresses are only stored).
#include <algorithm>
#include <cstring>

#include "ps2/iop/spu2/spu2.h"

namespace ps2::iop::spu2 {

namespace {

// Selects a reverb preset and runs it over interleaved stereo samples. reverb_set stores the mode
// and the two output gains; reverb_run takes that mode's size and table row, folds four input
// values (two frames) into one step of the network and adds the result onto what out already
// holds. The position, the last outputs and the work area stay in the Reverb between calls, so a
// buffer split at a multiple of four values sounds the same as one run over the whole.
enum Reg : uint8_t {
    dAPF1, dAPF2, vIIR, vCOMB1, vCOMB2, vCOMB3, vCOMB4, vWALL, vAPF1, vAPF2,
    mLSAME, mRSAME, mLCOMB1, mRCOMB1, mLCOMB2, mRCOMB2, dLSAME, dRSAME, mLDIFF, mRDIFF,
    mLCOMB3, mRCOMB3, mLCOMB4, mRCOMB4, dLDIFF, dRDIFF, mLAPF1, mRAPF1, mLAPF2, mRAPF2, vLIN, vRIN,
};

// The work area's length per mode, counted in 16-bit samples. Mode 0 has none and must not reach
// the modulo in reverb_run.
constexpr int32_t SIZES[10] = {0, 4960, 4000, 9248, 14320, 22256, 31584, 49184, 49184, 7680};

// One row per mode, its columns in the order of Reg, so the two must change together. The v
// columns are signed fractions of 0x8000; the m and d columns are unsigned and count units of four
// samples.
constexpr uint16_t PRESETS[10][32] = {
    {},
    {0x007D, 0x005B, 0x6D80, 0x54B8, 0xBED0, 0x0000, 0x0000, 0xBA80, 0x5800, 0x5300, 0x04D6, 0x0333, 0x03F0, 0x0227,
     0x0374, 0x01EF, 0x0334, 0x01B5, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x01B4, 0x0136,
     0x00B8, 0x005C, 0x8000, 0x8000},
    {0x0033, 0x0025, 0x70F0, 0x4FA8, 0xBCE0, 0x4410, 0xC0F0, 0x9C00, 0x5280, 0x4EC0, 0x03E4, 0x031B, 0x03A4, 0x02AF,
     0x0372, 0x0266, 0x031C, 0x025D, 0x025C, 0x018E, 0x022F, 0x0135, 0x01D2, 0x00B7, 0x018F, 0x00B5, 0x00B4, 0x0080,
     0x004C, 0x0026, 0x8000, 0x8000},
    {0x00B1, 0x007F, 0x70F0, 0x4FA8, 0xBCE0, 0x4510, 0xBEF0, 0xB4C0, 0x5280, 0x4EC0, 0x0904, 0x076B, 0x0824, 0x065F,
     0x07A2, 0x0616, 0x076C, 0x05ED, 0x05EC, 0x042E, 0x050F, 0x0305, 0x0462, 0x02B7, 0x042F, 0x0265, 0x0264, 0x01B2,
     0x0100, 0x0080, 0x8000, 0x8000},
    {0x00E3, 0x00A9, 0x6F60, 0x4FA8, 0xBCE0, 0x4510, 0xBEF0, 0xA680, 0x5680, 0x52C0, 0x0DFB, 0x0B58, 0x0D09, 0x0A3C,
     0x0BD9, 0x0973, 0x0B59, 0x08DA, 0x08D9, 0x05E9, 0x07EC, 0x04B0, 0x06EF, 0x03D2, 0x05EA, 0x031D, 0x031C, 0x0238,
     0x0154, 0x00AA, 0x8000, 0x8000},
    {0x01A5, 0x0139, 0x6000, 0x5000, 0x4C00, 0xB800, 0xBC00, 0xC000, 0x6000, 0x5C00, 0x15BA, 0x11BB, 0x14C2, 0x10BD,
     0x11BC, 0x0DC1, 0x11C0, 0x0DC3, 0x0DC0, 0x09C1, 0x0BC4, 0x07C1, 0x0A00, 0x06CD, 0x09C2, 0x05C1, 0x05C0, 0x041A,
     0x0274, 0x013A, 0x8000, 0x8000},
    {0x033D, 0x0231, 0x7E00, 0x5000, 0xB400, 0xB000, 0x4C00, 0xB000, 0x6000, 0x5400, 0x1ED6, 0x1A31, 0x1D14, 0x183B,
     0x1BC2, 0x16B2, 0x1A32, 0x15EF, 0x15EE, 0x1055, 0x1334, 0x0F2D, 0x11F6, 0x0C5D, 0x1056, 0x0AE1, 0x0AE0, 0x07A2,
     0x0464, 0x0232, 0x8000, 0x8000},
    {0x0001, 0x0001, 0x7FFF, 0x7FFF, 0x0000, 0x0000, 0x0000, 0x8100, 0x0000, 0x0000, 0x1FFF, 0x0FFF, 0x1005, 0x0005,
     0x0000, 0x0000, 0x1005, 0x0005, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x1004, 0x1002,
     0x0004, 0x0002, 0x8000, 0x8000},
    {0x0001, 0x0001, 0x7FFF, 0x7FFF, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x1FFF, 0x0FFF, 0x1005, 0x0005,
     0x0000, 0x0000, 0x1005, 0x0005, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x1004, 0x1002,
     0x0004, 0x0002, 0x8000, 0x8000},
    {0x0017, 0x0013, 0x70F0, 0x4FA8, 0xBCE0, 0x4510, 0xBEF0, 0x8500, 0x5F80, 0x54C0, 0x0371, 0x02AF, 0x02E5, 0x01DF,
     0x02B0, 0x01D7, 0x0358, 0x026A, 0x01D6, 0x011E, 0x012D, 0x00B1, 0x011F, 0x0059, 0x01A0, 0x00E3, 0x0058, 0x0040,
     0x0028, 0x0014, 0x8000, 0x8000},
};

int32_t clamp16(int32_t v) { return std::clamp(v, -0x8000, 0x7FFF); }
// 32-bit wrapping products, as the hardware's multipliers give them.
int32_t mul(int32_t a, int32_t b) { return int32_t(uint32_t(a) * uint32_t(b)); }
// Going through unsigned makes an overflow wrap, where a signed one would be undefined.
int32_t add(int32_t a, int32_t b) { return int32_t(uint32_t(a) + uint32_t(b)); }
int32_t sub(int32_t a, int32_t b) { return int32_t(uint32_t(a) - uint32_t(b)); }

}  // namespace

int32_t reverb_set(Reverb& r, int32_t mode, int32_t depth_l, int32_t depth_r, bool clear) {
    // Without clear, the samples stored under the former mode stay and are heard through the new
    // one's taps.
    if (clear) {
        r.pos = 0;
        r.last[0] = r.last[1] = 0;
        std::memset(r.work, 0, sizeof r.work);
    }
    // A mode outside the table becomes 0, which reverb_run leaves at once; the caller gets the
    // mode really stored.
    r.mode = mode >= 0 && mode < 10 ? mode : 0;
    r.evol[0] = depth_l;
    r.evol[1] = depth_r;
    return r.mode;
}

void reverb_run(Reverb& r, std::span<const int32_t> in, std::span<int32_t> out) {
    if (r.mode <= 0 || r.mode >= 10 || in.size() < 4) return;
    const int32_t n = SIZES[r.mode];
    const uint16_t* row = PRESETS[r.mode];
    // The registers, positions and outputs are kept in locals for the run:
    // the work area's 16-bit stores could otherwise be the preset table's
    // or the reverb's own fields for all the compiler knows.
    int32_t coef[32];
    // The cast gives the volumes their sign: 0x8000 becomes -32768, a gain of -1. Offsets are
    // taken from row instead, where they stay unsigned.
    for (int32_t x = 0; x < 32; ++x) coef[x] = int16_t(row[x]);
    auto v = [&](Reg x) { return coef[x]; };
    int16_t* const work = r.work;
    const int32_t evol_l = r.evol[0], evol_r = r.evol[1];
    int32_t last_l = r.last[0], last_r = r.last[1];
    // Addresses are offsets from the position, taken modulo the mode's size
    // (floored, so negative ones wrap to the end). Each offset is reduced
    // once here; the position stays below the size, so that one subtraction
    // at most brings their sum back into the work area.
    auto wrap = [&](int64_t a) {
        // The remainder takes the sign of a, so with n = 4960 an offset of -1 gives -1 and is then
        // lifted to 4959.
        const int64_t m = a % n;
        return int32_t(m < 0 ? m + n : m);
    };
    // The stored position may come from a larger mode set without clear, and at() needs it below
    // n.
    int32_t pos = wrap(r.pos);
    auto at = [&](int32_t offset) -> int16_t& {
        const int32_t a = pos + offset;
        return work[a >= n ? a - n : a];
    };
    int32_t off[32], before[32];
    for (int32_t x = 0; x < 32; ++x) {
        off[x] = wrap(4 * int64_t(row[x]));
        // One sample below the offset lies what the previous step stored there, since the position
        // has moved up by one since.
        before[x] = wrap(4 * int64_t(row[x]) - 1);
    }
    auto A = [&](Reg x) { return off[x]; };
    const int64_t d1 = 4 * int64_t(row[dAPF1]), d2 = 4 * int64_t(row[dAPF2]);
    // An all-pass reads its own store from d1 steps ago: in mode 1 it writes at 4 * 0x1B4 = 1744
    // and reads at 1244, 500 steps later.
    const int32_t apf1_l = wrap(4 * int64_t(row[mLAPF1]) - d1), apf1_r = wrap(4 * int64_t(row[mRAPF1]) - d1);
    const int32_t apf2_l = wrap(4 * int64_t(row[mLAPF2]) - d2), apf2_r = wrap(4 * int64_t(row[mRAPF2]) - d2);
    const size_t limit = std::min(in.size(), out.size());
    // A remainder of fewer than four values gets no reverb and leaves the state alone.
    for (size_t i = 0; i + 3 < limit; i += 4) {
        // Averaging two frames halves the rate. The mix can exceed 16 bits, so it is clamped
        // before the product.
        const int32_t lin = mul(clamp16(add(in[i], in[i + 2]) / 2), v(vLIN)) >> 15;
        const int32_t rin = mul(clamp16(add(in[i + 1], in[i + 3]) / 2), v(vRIN)) >> 15;
        auto reflect = [&](Reg m, Reg d, int32_t input) {
            const int32_t p = at(before[m]);
            const int32_t wall = mul(v(vWALL), at(A(d))) >> 15;
            // A one-pole low-pass: the previous value moves towards input plus wall by the
            // fraction vIIR. With 0x6D80, a previous value of 0 and a target of 1000, it stores
            // 855.
            at(A(m)) = int16_t(clamp16(add(p, mul(v(vIIR), sub(add(input, wall), p)) >> 15)));
        };
        reflect(mLSAME, dLSAME, lin);
        reflect(mRSAME, dRSAME, rin);
        // The cross reflections take their wall term from the other side's delay line: in mode 2
        // the left one reads at 724 what the right one stored at 1592, 868 steps before.
        reflect(mLDIFF, dRDIFF, lin);
        reflect(mRDIFF, dLDIFF, rin);
        auto comb = [&](Reg c1, Reg c2, Reg c3, Reg c4) {
            int32_t sum = mul(v(vCOMB1), at(A(c1)));
            sum = add(sum, mul(v(vCOMB2), at(A(c2))));
            sum = add(sum, mul(v(vCOMB3), at(A(c3))));
            sum = add(sum, mul(v(vCOMB4), at(A(c4))));
            // The four products are shifted once, after the sum, so their low bits still count;
            // the result is clamped only in the all-pass.
            return sum >> 15;
        };
        const int32_t cl = comb(mLCOMB1, mLCOMB2, mLCOMB3, mLCOMB4);
        const int32_t cr = comb(mRCOMB1, mRCOMB2, mRCOMB3, mRCOMB4);
        const int32_t a1l = at(apf1_l);
        // With vAPF1 = 0x5800, cl = 1000 and a1l = 400, this stores 1000 - 275 = 725; the stage
        // then passes on 400 + 498 = 898 to the second one.
        const int32_t l1 = clamp16(sub(cl, mul(v(vAPF1), a1l) >> 15));
        at(A(mLAPF1)) = int16_t(l1);
        const int32_t a1r = at(apf1_r);
        const int32_t r1 = clamp16(sub(cr, mul(v(vAPF1), a1r) >> 15));
        at(A(mRAPF1)) = int16_t(r1);
        const int32_t a2l = at(apf2_l);
        const int32_t l2 = clamp16(sub(add(a1l, mul(v(vAPF1), l1) >> 15), mul(v(vAPF2), a2l) >> 15));
        at(A(mLAPF2)) = int16_t(l2);
        const int32_t a2r = at(apf2_r);
        const int32_t r2 = clamp16(sub(add(a1r, mul(v(vAPF1), r1) >> 15), mul(v(vAPF2), a2r) >> 15));
        at(A(mRAPF2)) = int16_t(r2);
        // Moving the position ages all stored samples by one step, so every at() of this step has
        // to come before it.
        pos = pos + 1 == n ? 0 : pos + 1;
        const int32_t outl = mul(clamp16(add(a2l, mul(v(vAPF2), l2) >> 15)), evol_l) >> 15;
        const int32_t outr = mul(clamp16(add(a2r, mul(v(vAPF2), r2) >> 15)), evol_r) >> 15;
        // Back to the full rate: the first frame gets the midpoint between the last output and
        // this one, the second this one itself. From 100 to 200 they get 150 and 200.
        out[i] += add(outl, last_l) / 2;
        out[i + 1] += add(outr, last_r) / 2;
        out[i + 2] += outl;
        out[i + 3] += outr;
        last_l = outl;
        last_r = outr;
    }
    if (limit >= 4) {
        r.pos = pos;
        r.last[0] = last_l;
        r.last[1] = last_r;
    }
}

}  // namespace ps2::iop::spu2
