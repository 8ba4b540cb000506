// The GPU renderer's side of texture dumps and packs, played by the tests
// until the renderer draws: uploads that feed the page tracking and stamp
// their pages, CLUT loads through the GS core, textured sprites drawn by the
// software renderer that bind through the dump path and stamp their frame's
// pages, and a pack buffer in host memory filled through 16 MiB staging
// slots.
#pragma once

#include <cstring>
#include <vector>

#include "ps2/gs/hw_internal.h"
#include "ps2/gs/texdump_internal.h"
#include "ps2/ipu/ipu.h"
#include "tests/ps2/gs/gs_fixture.h"

namespace texlayer {

namespace gs = ps2::gs;

struct Pack_Host {
    std::vector<uint32_t> buffer;
    uint64_t staging_fill;  // words of the current slot's staging area
    uint64_t slots_used;
    uint64_t forgets;
    bool pipelines_packs;
    bool refuse;  // the device has no room for any buffer
};
inline Pack_Host pack_host;

inline bool host_create(uint64_t bytes) {
    if (pack_host.refuse) return false;
    pack_host.buffer.assign(size_t(bytes / 4), 0);
    return true;
}
inline void host_upload(uint32_t offset, std::span<const uint32_t> px) {
    uint64_t done = 0;
    while (done < px.size()) {
        if (pack_host.staging_fill >= gs::STAGING_WORDS) pack_host.staging_fill = 0, pack_host.slots_used++;
        uint64_t n = std::min<uint64_t>(px.size() - done, gs::STAGING_WORDS - pack_host.staging_fill);
        std::memcpy(&pack_host.buffer[size_t(offset + done)], px.data() + done, size_t(n) * 4);
        pack_host.staging_fill += n;
        done += n;
    }
}
inline void host_pipelines(bool packs) { pack_host.pipelines_packs = packs; }
inline void host_forget() { pack_host.forgets++; }

// A fresh run with the renderer "on" for the set-up calls.
inline void layer_start() {
    gstest::gst_set(false);
    gstest::gs_clear();
    gs::tex_reset();
    // A generation no draw state was built for: the first draw builds its
    // own, whatever the last case drew. Register writes advance the
    // generation too, so each case starts 2^32 past the last one's start,
    // beyond any generation that case could reach.
    static uint64_t generation = uint64_t(1) << 40;
    generation += uint64_t(1) << 32;
    gs::gs_gen = generation;
    // The epoch starts again, so the GPU renderer's decoded textures and
    // cached CLUT loads of an earlier case, stamped past it, go too: they
    // would look current over pages written since.
    gs::write_epoch = 0;
    std::memset(gs::page_stamp, 0, sizeof gs::page_stamp);
    gs::hw_tex_forget();
    gs::hw_clut_forget();
    ps2::ipu::movie_countdown = 0;
    pack_host = Pack_Host{};
    gs::tpack_device = {host_create, host_upload, host_pipelines, host_forget};
    gs::tpack_test_delay_us = 0;
}
// Set-up calls see the renderer on; drawing is the software renderer's.
template <typename F>
bool with_renderer(F f) {
    gs::hw_on = true;
    bool ok = f();
    gs::hw_on = false;
    return ok;
}

inline void stamp(uint64_t span) {
    gs::write_epoch++;
    uint32_t first = uint32_t(span), count = uint32_t(span >> 32);
    for (uint32_t i = 0; i < count; i++) gs::page_stamp[(first + i) % 512] = gs::write_epoch;
}

inline std::vector<uint8_t> pack_pixels(uint32_t psm, std::span<const uint32_t> px) {
    std::vector<uint8_t> out;
    uint32_t bpp = gs::psm_bpp(psm);
    uint64_t bits = 0;
    uint32_t n = 0;
    for (uint32_t p : px) {
        bits |= uint64_t(p & (bpp == 32 ? 0xFFFFFFFFu : (1u << bpp) - 1)) << n;
        n += bpp;
        while (n >= 8) out.push_back(uint8_t(bits)), bits >>= 8, n -= 8;
    }
    if (n) out.push_back(uint8_t(bits));
    return out;
}

// A host-to-local upload of one value per pixel, in chunks of chunk pixels,
// as the renderer's upload and its run flush see it.
inline void upload(uint32_t psm, uint32_t bp, uint32_t bw, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                   std::span<const uint32_t> px, uint32_t chunk = 0) {
    gs::gs_reg_write(gs::REG_BITBLTBUF, uint64_t(bp) << 32 | uint64_t(bw) << 48 | uint64_t(psm) << 56);
    gs::gs_reg_write(gs::REG_TRXPOS, uint64_t(x) << 32 | uint64_t(y) << 48);
    gs::gs_reg_write(gs::REG_TRXREG, uint64_t(w) | uint64_t(h) << 32);
    gs::gs_reg_write(gs::REG_TRXDIR, 0);
    std::vector<uint8_t> bytes = pack_pixels(psm, px);
    gs::gs_image_write(bytes);
    if (chunk == 0) chunk = uint32_t(px.size());
    for (uint32_t at = 0; at < px.size(); at += chunk) {
        uint32_t n = std::min<uint32_t>(chunk, uint32_t(px.size()) - at);
        gs::tdump_transfer(psm, bp, bw, x, y, w, at, px.subspan(at, n));
    }
    uint64_t span = gs::page_span(psm, bp, bw, x, y, w, h);
    stamp(span);
    gs::tdump_rt_pages(uint32_t(span), uint32_t(span >> 32));
}

// The GPU drawing into a buffer: its pages move on without an upload.
inline void gpu_draw_into(uint32_t psm, uint32_t bp, uint32_t bw, uint32_t y, uint32_t h) {
    stamp(gs::page_span(psm, bp, bw, 0, y, bw * 64, h));
}

struct Tex {
    uint32_t psm, tbp, tbw, tw, th;  // tw, th: log2 sizes
    uint32_t cpsm = 0, csm = 0, csa = 0, cbp = 0, cld = 0;
    uint32_t tcc = 1, tfx = 1;
};
inline uint64_t tex0_of(const Tex& t) {
    return uint64_t(t.tbp) | uint64_t(t.tbw) << 14 | uint64_t(t.psm) << 20 | uint64_t(t.tw) << 26 |
           uint64_t(t.th) << 30 | uint64_t(t.tcc) << 34 | uint64_t(t.tfx) << 35 | uint64_t(t.cbp) << 37 |
           uint64_t(t.cpsm) << 51 | uint64_t(t.csm) << 55 | uint64_t(t.csa) << 56 | uint64_t(t.cld) << 61;
}

// A textured sprite over the texture's whole size into a 640-wide CT32
// frame at block 0x2000, drawn by the software renderer; its texture is
// bound through the dump path as the renderer binds it; when not drawn, the
// renderer binds it but draws nothing. Returns tdump_bind's result.
inline uint64_t draw(const Tex& t, bool drawn = true) {
    gs::gs_reg_write(gs::REG_TEX0_1, tex0_of(t));
    gs::gs_reg_write(0x4C, uint64_t(0x2000 / 32) | uint64_t(10) << 16);  // FRAME_1
    gs::gs_reg_write(0x40, uint64_t(639) << 16 | uint64_t(511) << 48);   // SCISSOR_1
    gs::gs_reg_write(0x47, 0);                                           // TEST_1
    gs::gs_reg_write(0x1A, 1);                                           // PRMODECONT: PRIM's attributes
    gs::gs_reg_write(gs::REG_PRIM, 6 | 1 << 4 | 1 << 8);                 // sprite, textured, UV
    uint32_t w = 1u << t.tw, h = 1u << t.th;
    uint32_t dw = std::min(w, 64u), dh = std::min(h, 64u);
    gs::gs_reg_write(0x03, 0);
    gs::gs_reg_write(0x05, 0);
    gs::gs_reg_write(0x03, uint64_t(dw * 16) | uint64_t(dh * 16) << 16);
    gs::gs_reg_write(0x05, uint64_t(dw * 16) | uint64_t(dh * 16) << 16);
    const gs::Draw_Tex& dt = gs::draw_state.tex;
    uint64_t r = gs::tdump_bind(dt, gs::page_span(dt.psm, dt.tbp0, dt.tbw, 0, 0, dt.width, dt.height));
    gs::Tdump_Vertex v[2] = {{0, 0, 1}, {float(dw), float(dh), 1}};
    if (!drawn) return r;
    gs::tdump_uv(v, true);
    gpu_draw_into(gs::PSM_CT32, 0x2000, 10, 0, dh);
    return r;
}

}  // namespace texlayer
