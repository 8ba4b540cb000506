// Shared set-up of the GS tests: a clean GS between cases, the GS thread
// switched on and off, and a GIF call list applied the way the GIF applies
// its tags.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "ps2/cpu/cpu_calls.h"
#include "ps2/gs/gs.h"
#include "ps2/gs/gst_internal.h"
#include "ps2/gs/texcache_internal.h"
#include "ps2/mem/mem_hw.h"

namespace gstest {

namespace gs = ps2::gs;

// Everything the GS core keeps, back to its start values; the hooks are the
// host's.
inline void gs_clear() {
    gs::gst_join(gs::Gst_Join::Probe);
    std::memset(gs::state.regs, 0, sizeof gs::state.regs);
    gs::state.q = 0;
    gs::state.siglbl = 0;
    gs::state.write = gs::sw_reg_write;
    gs::state.transfer = gs::transfer;
    std::memset(gs::vram, 0, sizeof gs::vram);
    // Cases write local memory directly, past the marks that keep the
    // texture cache in step.
    gs::tc_reset(gs::tc_main_cache);
    gs::display_output_valid = false;
    std::memset(gs::clut, 0, sizeof gs::clut);
    gs::xfer = {};
    gs::cbp0 = gs::cbp1 = 0;
    gs::clut_gen = 0;
    gs::gs_gen = 1;
    std::memset(ps2::mem::gsregs, 0, sizeof ps2::mem::gsregs);
    ps2::mem::gs_csr = 0;
    ps2::mem::gs_imr = 0x7F00;
    ps2::mem::intc_stat = 0;
    ps2::cpu::debug_level = 0;
}

// Switches between the GS thread and none; the thread, once started, stays
// and sleeps while it is off, as it does after the last join of a run.
inline void gst_set(bool on) {
    static bool started = false;
    gs::gst_join(gs::Gst_Join::Probe);
    if (on && !started) {
        started = gs::gst_start();
        gs::gst_on = started;
        return;
    }
    gs::gst_on = on && started;
}

enum class Call : uint8_t { Reg, Packed, Q_Reset, Image, Imr, Read };
struct Gif_Call {
    Call kind;
    uint64_t a = 0;  // register, REGS, IMR value
    uint64_t b = 0;  // value, NREG
    uint32_t start = 0;
    std::vector<uint8_t> data = {};
};

inline uint64_t half(const uint8_t* q, int h) {
    uint64_t v;
    std::memcpy(&v, q + 8 * h, 8);
    return v;
}

// Applies the list as the GIF does; local-to-host reads land in reads.
inline void gif_apply(const std::vector<Gif_Call>& calls, std::vector<uint8_t>* reads = nullptr) {
    for (const Gif_Call& c : calls) {
        switch (c.kind) {
        case Call::Reg: gs::gs_reg_write(uint8_t(c.a), c.b); break;
        case Call::Packed:
            if (!gs::gs_packed_write(c.a, uint32_t(c.b), c.start, c.data)) {
                uint32_t slot = c.start;
                for (size_t k = 0; k + 16 <= c.data.size(); k += 16) {
                    const uint8_t* q = c.data.data() + k;
                    gs::Packed_Reg r = gs::packed_decode(uint8_t((c.a >> (4 * slot)) & 0xF), half(q, 0), half(q, 1));
                    if (r.ok) gs::gs_reg_write(r.reg, r.value);
                    slot = slot + 1 == c.b ? 0 : slot + 1;
                }
            }
            break;
        case Call::Q_Reset: gs::gs_q_reset(); break;
        case Call::Image: gs::gs_image_write(c.data); break;
        case Call::Imr: ps2::mem::gs_imr_write(uint32_t(c.a)); break;
        case Call::Read: {
            std::vector<uint8_t> out(c.a);
            gs::transfer_read(out);
            if (reads) reads->insert(reads->end(), out.begin(), out.end());
            break;
        }
        }
    }
    gs::gst_join(gs::Gst_Join::Probe);
}

// One PACKED qword.
inline void qword(std::vector<uint8_t>& d, uint64_t lo, uint64_t hi) {
    uint8_t b[16];
    std::memcpy(b, &lo, 8);
    std::memcpy(b + 8, &hi, 8);
    d.insert(d.end(), b, b + 16);
}

inline uint64_t bitbltbuf(uint32_t sbp, uint32_t sbw, uint32_t spsm, uint32_t dbp, uint32_t dbw, uint32_t dpsm) {
    return uint64_t(sbp) | uint64_t(sbw) << 16 | uint64_t(spsm) << 24 | uint64_t(dbp) << 32 | uint64_t(dbw) << 48 |
           uint64_t(dpsm) << 56;
}
inline uint64_t trxpos(uint32_t sx, uint32_t sy, uint32_t dx, uint32_t dy) {
    return uint64_t(sx) | uint64_t(sy) << 16 | uint64_t(dx) << 32 | uint64_t(dy) << 48;
}
inline uint64_t trxreg(uint32_t w, uint32_t h) { return uint64_t(w) | uint64_t(h) << 32; }

inline uint64_t lcg(uint64_t& s) {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return s >> 17;
}

}  // namespace gstest
