// Page and CLUT tracking for texture dumps and packs: a hash per 8 KiB page of
// local memory that every upload moves on (and that a page covered whole gets
// from the upload's content alone), the pages written while a movie played,
// the renderer's write stamp each page had at its last upload, and for each
// row of the CLUT the load that filled it with a hash of its source pages.
// Binds read these tables so that a texture seen before costs no texel read.
#include <time.h>
#include <x86intrin.h>
#include <xxhash.h>

#include <algorithm>
#include <cstring>

#include "core/core.h"
#include "ps2/gs/texdump_internal.h"
#include "ps2/ipu/ipu.h"

namespace ps2::gs {

Tex_Track track;
bool tex_active = false;

namespace {

XXH3_state_t* stream() { return static_cast<XXH3_state_t*>(track.stream); }

template <typename F>
void each_page(uint64_t span, F f) {
    uint32_t first = uint32_t(span), count = uint32_t(span >> 32);
    for (uint32_t i = 0; i < count && i < 512; i++) f((first + i) % 512);
}

bool whole_page_format(uint32_t psm) {
    switch (psm) {
    case PSM_CT32: case PSM_CT16: case PSM_CT16S: case PSM_T8: case PSM_T4: case PSM_Z32: case PSM_Z16:
    case PSM_Z16S: return true;
    default: return false;
    }
}

}  // namespace

uint64_t tdump_tsc() { return __rdtsc(); }

uint64_t tdump_now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

uint64_t tdump_mix(uint64_t a, uint64_t b) {
    uint64_t x = (a ^ b) * 0x9E3779B97F4A7C15ull;
    return x ^ (x >> 29);
}

uint64_t psm_page_size(uint32_t psm) {
    Page_Geometry g = page_geometry(psm, 0);
    return uint64_t(g.width) | uint64_t(g.height) << 32;
}

uint64_t pages_last_write(uint64_t pages) {
    uint64_t last = 0;
    each_page(pages, [&](uint32_t p) { last = std::max(last, page_stamp[p]); });
    return last;
}

void tdump_start() {
    if (tex_active) return;
    last_bound = -1;
    if (!track.stream) track.stream = XXH3_createState();
    CORE_CHECK(track.stream != nullptr, "texture dump: no memory for the hash state");
    track.start_tsc = tdump_tsc();
    track.start_ns = tdump_now_ns();
    tex_active = true;
}

void tdump_transfer(uint32_t psm, uint32_t bp, uint32_t bw, uint32_t x0, uint32_t y0, uint32_t w, uint32_t offset,
                    std::span<const uint32_t> pixels) {
    // A transfer of width 0 is never armed; its rows could not be counted.
    if (pixels.empty() || w == 0) return;
    uint64_t t0 = tdump_tsc();
    uint64_t n = pixels.size();
    if (offset == 0) {
        uint64_t seed = uint64_t(psm) | uint64_t(bp) << 8 | uint64_t(bw) << 24 | uint64_t(x0) << 32 |
                        uint64_t(y0) << 44 | uint64_t(w) << 56;
        XXH3_64bits_reset_withSeed(stream(), seed);
    }
    // The host is little-endian: the words go in as their bytes lie.
    XXH3_64bits_update(stream(), pixels.data(), n * 4);
    uint64_t r0 = offset / w, r1 = (uint64_t(offset) + n - 1) / w;
    uint64_t span = page_span(psm, bp, bw, x0, y0 + uint32_t(r0), w, uint32_t(r1 - r0 + 1));
    track.xfer_seq++;
    bool movie = ipu::movie_countdown != 0;
    each_page(span, [&](uint32_t p) {
        track.page_hash[p] = tdump_mix(track.page_hash[p], track.xfer_seq);
        track.movie_page[p] = track.movie_page[p] || movie;
    });
    if (uint64_t(offset) + n == uint64_t(xfer.w) * xfer.h) {
        uint64_t d = XXH3_64bits_digest(stream());
        each_page(page_span(psm, bp, bw, x0, y0, w, xfer.h),
                  [&](uint32_t p) { track.page_hash[p] = tdump_mix(track.page_hash[p], d); });
        uint64_t ps = psm_page_size(psm);
        uint32_t pw = uint32_t(ps), ph = uint32_t(ps >> 32);
        uint64_t width = uint64_t(bw) * 64;
        if (whole_page_format(psm) && bp % 32 == 0 && width % pw == 0 && uint64_t(x0) + w <= width &&
            uint64_t(y0) + xfer.h <= 2048) {
            uint64_t ppr = width / pw;
            for (uint64_t R = (y0 + ph - 1) / ph; R < (uint64_t(y0) + xfer.h) / ph; R++)
                for (uint64_t C = (x0 + pw - 1) / pw; C < (uint64_t(x0) + w) / pw; C++) {
                    uint64_t k = R * ppr + C;
                    uint32_t p = uint32_t((bp / 32 + k) % 512);
                    track.page_hash[p] = tdump_mix(d, k + 1);
                    if (track.page_hash[p] != track.full_hash[p]) track.movie_page[p] = movie;
                    track.full_hash[p] = track.page_hash[p];
                }
        }
    }
    track.vblank_tsc += tdump_tsc() - t0;
}

void tdump_rt_pages(uint32_t first, uint32_t count) {
    hw_write_marks_forget();
    each_page(first | uint64_t(count) << 32, [&](uint32_t p) { track.synced_stamp[p] = write_epoch; });
}

bool tdump_page_rt(uint32_t page) { return page_stamp[page % 512] != track.synced_stamp[page % 512]; }

Clut_Src tdump_clut_src_hash(const Tdump_Clut_Row& row) {
    uint64_t span, flag;
    if (row.csm) {
        span = page_span(row.cpsm, row.cbp, row.cbw, row.cou * 16, row.cov, row.count, 1);
        flag = uint64_t(1) << 32;
    } else {
        // CSM1 reads the four blocks from CBP whatever the entry count.
        uint32_t first = row.cbp / 32;
        span = first | uint64_t((row.cbp + 3) / 32 - first + 1) << 32;
        flag = 0;
    }
    uint64_t h = tdump_mix((uint64_t(row.cpsm) | uint64_t(row.cbp) << 8 | uint64_t(row.cbw) << 24 |
                            uint64_t(row.cou) << 32 | uint64_t(row.cov) << 40) ^
                               (uint64_t(row.count) | uint64_t(row.offset) << 16 | flag),
                           0);
    bool rt = false;
    each_page(span, [&](uint32_t p) {
        bool d = tdump_page_rt(p);
        rt = rt || d;
        h = tdump_mix(h, track.page_hash[p] ^ uint64_t(d));
    });
    return {h, rt};
}

void tdump_clut(uint32_t cpsm, uint32_t cbp, uint32_t cbw, uint32_t cou, uint32_t cov, bool csm, uint32_t count,
                uint32_t offset) {
    Tdump_Clut_Row row{0, cpsm, cbp, cbw, cou, cov, count, offset, csm};
    Clut_Src src = tdump_clut_src_hash(row);
    row.hash = src.hash;
    for (uint32_t r = offset / 16; r < (offset + count + 15) / 16; r++) {
        uint32_t bit = 1u << (r % 32);
        track.clut_rt = src.rt ? track.clut_rt | bit : track.clut_rt & ~bit;
        track.clut_rows[r % 32] = row;
    }
}

uint64_t tdump_clut_hash(uint32_t start, uint32_t count) {
    uint64_t h = 0;
    for (uint32_t r = start / 16; r < (start + count) / 16; r++) h = tdump_mix(h, track.clut_rows[r % 32].hash);
    return h;
}

bool tdump_clut_check(uint32_t start, uint32_t count) {
    for (uint32_t r = start / 16; r < (start + count) / 16; r++) {
        const Tdump_Clut_Row& row = track.clut_rows[r % 32];
        if (row.count == 0) continue;
        if (tdump_clut_src_hash(row).hash != row.hash) {
            track.clut_gone++;
            return false;
        }
        // The GPU renderer loads CLUTs on the GPU only: this copy is what
        // makes the host's CLUT right for dumps and packs.
        uint32_t f = (r * 16 - row.offset) % 512;
        clut_copy(row.cpsm, row.cbp, row.cbw, row.cou, row.cov, row.csm, row.offset, f, f + 16);
    }
    return true;
}

void tex_reset() {
    tex_pack_reset();
    tex_dump_reset();
    void* keep = track.stream;
    track = Tex_Track{};
    track.stream = keep;
    tex_active = false;
}

}  // namespace ps2::gs
