// The IPU's state and the steps its commands share: the bit buffer over the
// input FIFO, the output path, and the decoding and conversion stages.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/core_co.h"
#include "core/core_type.h"
#include "ps2/ipu/ipu.h"

namespace ps2::ipu {

constexpr uint32_t IPU_CMD = 0x10002000;
constexpr uint32_t IPU_CTRL = 0x10002010;
constexpr uint32_t IPU_BP = 0x10002020;
constexpr uint32_t IPU_TOP = 0x10002030;

constexpr uint32_t CTRL_ECD = 1u << 14;
constexpr uint32_t CTRL_SCD = 1u << 15;
constexpr uint32_t CTRL_BUSY = 1u << 31;

// Quadwords are kept as their 16 bytes in memory order.
struct Qw {
    uint8_t b[16];
};
CORE_TYPE(Qw, CORE_FIELD(b))

struct Ipu_Mb8 {
    uint8_t y[16][16];
    uint8_t cb[8][8];
    uint8_t cr[8][8];
};
CORE_TYPE(Ipu_Mb8, CORE_FIELD(y), CORE_FIELD(cb), CORE_FIELD(cr))
struct Ipu_Mb16 {
    int16_t y[16][16];
    int16_t cb[8][8];
    int16_t cr[8][8];
};
CORE_TYPE(Ipu_Mb16, CORE_FIELD(y), CORE_FIELD(cb), CORE_FIELD(cr))

struct Ipu {
    uint32_t ctrl;
    uint32_t cmd;
    uint32_t data;
    uint32_t top;
    bool busy;
    bool cmd_busy;
    bool top_busy;
    Qw buf[3];
    uint32_t bp;
    uint32_t fp;
    Qw in_fifo[8];
    Qw out_fifo[8];
    uint32_t in_r, in_n;
    uint32_t out_r, out_n;
    bool ch4_end;
    int32_t th0, th1;
    uint8_t iq[64];
    uint8_t niq[64];
    uint16_t vqclut[16];
    bool mpeg1, ivf, alt, qst;
    bool fpfd;
    uint32_t idp;
    uint32_t coding;
    int32_t qs;
    int32_t dc_pred[3];
    uint32_t modes;
    uint32_t cbp;
    int16_t block[64];
    Ipu_Mb8 mb8;
    Ipu_Mb16 mb16;
    uint32_t rgb32[256];
    uint16_t rgb16[256];
    uint8_t indx4[128];
    core::Coroutine* co;
    core::Coroutine* caller;
};
CORE_TYPE(Ipu, CORE_FIELD(ctrl), CORE_FIELD(cmd), CORE_FIELD(data), CORE_FIELD(top), CORE_FIELD(busy),
          CORE_FIELD(cmd_busy), CORE_FIELD(top_busy), CORE_FIELD(buf), CORE_FIELD(bp), CORE_FIELD(fp),
          CORE_FIELD(in_fifo), CORE_FIELD(out_fifo), CORE_FIELD(in_r), CORE_FIELD(in_n), CORE_FIELD(out_r),
          CORE_FIELD(out_n), CORE_FIELD(ch4_end), CORE_FIELD(th0), CORE_FIELD(th1), CORE_FIELD(iq), CORE_FIELD(niq),
          CORE_FIELD(vqclut), CORE_FIELD(mpeg1), CORE_FIELD(ivf), CORE_FIELD(alt), CORE_FIELD(qst), CORE_FIELD(fpfd),
          CORE_FIELD(idp), CORE_FIELD(coding), CORE_FIELD(qs), CORE_FIELD(dc_pred), CORE_FIELD(modes),
          CORE_FIELD(cbp), CORE_FIELD(block), CORE_FIELD(mb8), CORE_FIELD(mb16), CORE_FIELD(rgb32),
          CORE_FIELD(rgb16), CORE_FIELD(indx4), CORE_FIELD_TAG(co, "keep"), CORE_FIELD_TAG(caller, "keep"))

enum class Ipu_Phase : uint32_t { Start = 0, Body = 1, Mba = 2, Tail = 3, Top = 4 };
struct Ipu_Run {
    uint32_t cmd;
    Ipu_Phase phase;
    uint32_t left;
};
CORE_TYPE(Ipu_Run, CORE_FIELD(cmd), CORE_FIELD(phase), CORE_FIELD(left))

// The replayable decoder's state of the Flat CPU model: registered, not used
// by this build.
enum class Ipu_Stall : uint32_t { None = 0, In = 1, Out = 2 };
struct Ipu_Mark {
    Qw buf[3];
    uint32_t bp;
    uint32_t fp;
    int32_t dc_pred[3];
    int32_t qs;
    Ipu_Run run;
};
CORE_TYPE(Ipu_Mark, CORE_FIELD(buf), CORE_FIELD(bp), CORE_FIELD(fp), CORE_FIELD(dc_pred), CORE_FIELD(qs),
          CORE_FIELD(run))
struct Ipu_Live {
    Qw buf[3];
    uint32_t bp, fp, ctrl, cbp, top, data;
    int32_t dc_pred[3];
    int32_t qs;
    int16_t block[64];
};
CORE_TYPE(Ipu_Live, CORE_FIELD(buf), CORE_FIELD(bp), CORE_FIELD(fp), CORE_FIELD(ctrl), CORE_FIELD(cbp),
          CORE_FIELD(top), CORE_FIELD(data), CORE_FIELD(dc_pred), CORE_FIELD(qs), CORE_FIELD(block))
struct Ipu_Flat {
    Ipu_Stall stall;
    uint32_t stall_bits;
    bool running;
    Ipu_Mark mark;
    Ipu_Live live;
    Qw journal[256];
    uint32_t jr;
    uint32_t jn;
    Qw pend[64];
    uint32_t pend_n;
    uint32_t ctrl;
    bool ctrl_set;
};
CORE_TYPE(Ipu_Flat, CORE_FIELD(stall), CORE_FIELD(stall_bits), CORE_FIELD(running), CORE_FIELD(mark),
          CORE_FIELD(live), CORE_FIELD(journal), CORE_FIELD(jr), CORE_FIELD(jn), CORE_FIELD(pend),
          CORE_FIELD(pend_n), CORE_FIELD(ctrl), CORE_FIELD(ctrl_set))

extern Ipu ipu;
extern Ipu_Run ipu_run;
extern Ipu_Flat ipu_flat;

// The bit buffer. Reading steps wait (yield the command) until their bits
// have arrived; ipu_fill only asks.
bool ipu_fill(uint32_t n);
// Whether the buffer already holds the next n bits (ipu_fill without moving
// anything in).
inline bool ipu_have(uint32_t n) { return ipu.fp * 128 >= ipu.bp + n; }
// The 64 bits of the buffer from bit position bit, most significant first;
// zeros past its 48 bytes.
inline uint64_t ipu_bits_at(uint32_t bit) {
    const auto* b = reinterpret_cast<const uint8_t*>(ipu.buf);
    uint32_t i = bit >> 3, s = bit & 7;
    if (i + 9 <= sizeof ipu.buf) {
        uint64_t w;
        __builtin_memcpy(&w, b + i, 8);
        w = __builtin_bswap64(w);
        return s ? w << s | uint64_t(b[i + 8]) >> (8 - s) : w;
    }
    auto at = [b](uint32_t k) -> uint64_t { return k < sizeof ipu.buf ? b[k] : 0; };
    uint64_t w = 0;
    for (uint32_t k = 0; k < 8; k++) w = w << 8 | at(i + k);
    return s ? w << s | at(i + 8) >> (8 - s) : w;
}
uint32_t ipu_peek(uint32_t n);
int32_t ipu_peek_signed(uint32_t n);
uint32_t ipu_get(uint32_t n);
void ipu_skip(uint32_t n);
// The 32 bits that follow the next skip bits, which ipu_fill must have found.
uint32_t ipu_peek_ahead(uint32_t skip);
// Moves past n bits that the buffer already holds, dropping spent quadwords.
inline void ipu_advance(uint32_t n) {
    ipu.bp += n;
    while (ipu.bp >= 128 && ipu.fp > 0) {
        ipu.buf[0] = ipu.buf[1];
        ipu.buf[1] = ipu.buf[2];
        ipu.bp -= 128;
        ipu.fp -= 1;
    }
}
void ipu_align();
void ipu_read_bytes(void* destination, size_t length);
void ipu_wait(uint32_t n);
void ipu_out_write(const void* quadwords, uint32_t count);
void ipu_yield();

// Decoding.
void ipu_latch();
uint32_t ipu_mb_type();
uint32_t ipu_mba();
void ipu_idct(int16_t* block);
void ipu_idec(uint32_t cmd);
void ipu_bdec(uint32_t cmd);
void ipu_vdec(uint32_t cmd);
void ipu_fdec(uint32_t cmd);
void ipu_setiq(uint32_t cmd);
void ipu_setvq(uint32_t cmd);

// Colour conversion and packing.
void ipu_csc_mb(bool sign);
void ipu_rgb16(bool dither);
uint32_t ipu_vq_nearest(uint16_t colour);
void ipu_vq();
// mb8 converted and output as RGBA32, or as RGBA16 (dithered or not).
void ipu_out_picture(bool sign, bool rgb16, bool dither);
void ipu_csc(uint32_t cmd);
void ipu_pack(uint32_t cmd);

}  // namespace ps2::ipu
