// Page sets and the hazard tracker. A page set is the coarse answer to
// "which 8 KiB pages does this buffer rectangle touch", shared by the band
// workers, the texture cache and the transfers. The tracker is a measuring
// instrument: it follows every primitive, transfer and read at the grain of
// single words and counts how often a stream of primitives would have to be
// cut if they were drawn in batches. Nothing that draws looks at its
// answers.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/core.h"
#include "ps2/gs/draw_internal.h"
#include "ps2/gs/gs_internal.h"

namespace ps2::gs {

bool haz_on = false;
Haz_Counts haz_counts;

namespace {

constexpr uint32_t PAGES = 512;
constexpr uint32_t PAGE_WORDS = 2048;
// Beyond this many texels over its levels a primitive's reads are taken as
// its whole texture's pages.
constexpr double TEXEL_LIMIT = 262144.0;
constexpr uint32_t PRIM_VERTICES[8] = {1, 2, 2, 3, 3, 3, 2, 1};

// One entry per word: haz_writes and haz_reads hold the stamp of the primitive that last wrote or
// read it, and haz_ordinals the pixel number of a sprite's first write to it.
uint32_t* haz_writes = nullptr;
uint32_t* haz_reads = nullptr;
uint32_t* haz_ordinals = nullptr;
// haz_stamp numbers the primitives and haz_epoch is the first stamp of the current batch, so a
// word belongs to the batch when its stamp is at least haz_epoch. Starting a batch therefore needs
// no clearing of the arrays.
uint32_t haz_stamp = 0;
uint32_t haz_epoch = 0;
// batch_tex holds the pages of textures that were not followed by word; their reads have no stamps
// in haz_reads, so a page overlap has to count as a conflict.
Page_Set batch_writes, batch_reads, batch_tex;

// What one primitive's texel walk carries. Flag 1 is a read of a word an earlier primitive of the
// batch wrote, flag 2 a read of a word this primitive writes, and flag 4 that the write came, or
// may have come, at an earlier pixel.
struct Haz_Class {
    uint32_t stamp;
    bool second;
    uint32_t ordinal;
    bool sprite;
    uint8_t flags;
    Page_Set reads;
};

void page_add_word(Page_Set& s, uint32_t w) { page_set_add(s, (w / PAGE_WORDS) % PAGES); }

void haz_new_batch(uint32_t epoch) {
    haz_counts.batches++;
    haz_epoch = epoch;
    batch_writes = batch_reads = batch_tex = Page_Set{};
}

void haz_word(Haz_Class& r, uint32_t w) {
    w &= VRAM_WORDS - 1;
    // The first pass runs before this primitive's writes are stamped, so a stamp found in the
    // batch is an earlier primitive's. The second pass looks for this primitive's own stamp.
    if (!r.second) {
        if (haz_writes[w] >= haz_epoch) r.flags |= 1;
        haz_reads[w] = r.stamp;
        page_add_word(r.reads, w);
        return;
    }
    if (haz_writes[w] != r.stamp) return;
    if (!r.sprite) {
        r.flags |= 6;
        return;
    }
    // At pixel 12, a word first written at pixel 10 sets both flags, one first written at pixel 15
    // sets flag 2 alone, and one first written by pixel 12 itself sets neither.
    uint32_t o = haz_ordinals[w];
    if (o != r.ordinal) {
        r.flags |= 2;
        if (o < r.ordinal) r.flags |= 4;
    }
}

// A texel coordinate as the sampler floors it; values outside the 32-bit
// range become the lowest integer, as there.
int32_t floor_coord(double v) {
    double f = std::floor(v);
    if (!(f >= -2147483648.0 && f < 2147483648.0)) return INT32_MIN;
    return int32_t(f);
}

void texel_visit(Haz_Class& r, const Draw_Tex& t, uint32_t l, int32_t u, int32_t v) {
    int32_t c[4] = {u, u, v, v};
    tex_clamp4(c, t.clamp[l]);
    haz_word(r, texel_word(t.psm, t.mip_tbp[l], t.mip_tbw[l], uint32_t(c[0]), uint32_t(c[2])));
}

// Visits the texels of the box around the vertices' coordinates, which may be more than are
// sampled. False means no usable box; those returns come before the first visit, so r is unchanged
// and the caller falls back to haz_tex_pages.
bool haz_tex(Haz_Class& r, const Draw_State& d, uint32_t n, const Vertex* vs) {
    Lod_Params lod;
    span_lod_setup(lod, d);
    double umin = 0, umax = 0, vmin = 0, vmax = 0;
    bool neg = false, pos = false;
    for (uint32_t i = 0; i < n; i++) {
        const Vertex& v = vs[i];
        if (!d.fst) (v.q < 0 ? neg : pos) = true;
        const float stuv[4] = {v.s, v.t, v.u, v.v};
        float s, t;
        texcoord_at(lod, stuv, v.q, s, t);
        if (!std::isfinite(s) || !std::isfinite(t)) return false;
        if (i == 0 || s < umin) umin = s;
        if (i == 0 || s > umax) umax = s;
        if (i == 0 || t < vmin) vmin = t;
        if (i == 0 || t > vmax) vmax = t;
    }
    // With q of both signs the division passes through zero inside the primitive, so its
    // coordinates can lie far outside the vertices' range.
    if (!d.fst && neg && pos) return false;
    const Draw_Tex& t = d.tex;
    uint32_t levels = t.fixed_filter ? 0 : std::min<uint32_t>(t.mxl, 6);
    double total = 0;
    for (uint32_t l = 0; l <= levels; l++) {
        double k = std::ldexp(1.0, -int(l));
        // The 3 is the inclusive end plus a border of one texel on both sides: 0 to 15.5 at level
        // 0 gives 15 - 0 + 3 = 18, the texels -1 to 16 walked below.
        total += (std::floor(umax * k) - std::floor(umin * k) + 3) * (std::floor(vmax * k) - std::floor(vmin * k) + 3);
    }
    // The texel walk below steps 32-bit integers: coordinates whose range is
    // small but that lie beyond it are taken coarsely too.
    if (total > TEXEL_LIMIT || std::fabs(umin) > 1e9 || std::fabs(umax) > 1e9 || std::fabs(vmin) > 1e9 ||
        std::fabs(vmax) > 1e9)
        return false;
    for (uint32_t l = 0; l <= levels; l++) {
        double k = std::ldexp(1.0, -int(l));
        int64_t u0 = int64_t(std::floor(umin * k)) - 1, u1 = int64_t(std::floor(umax * k)) + 1;
        int64_t v0 = int64_t(std::floor(vmin * k)) - 1, v1 = int64_t(std::floor(vmax * k)) + 1;
        for (int64_t v = v0; v <= v1; v++)
            for (int64_t u = u0; u <= u1; u++) texel_visit(r, t, l, int32_t(u), int32_t(v));
    }
    return true;
}

void haz_sprite(Haz_Class& r, const Draw_State& d, const Sprite_Rect& rect, float q) {
    const Draw_Tex& t = d.tex;
    uint32_t mxl = std::min<uint32_t>(t.mxl, 6);
    for (int32_t y = rect.y0; y <= rect.y1; y++) {
        float row_v, row_t;
        edge_lerp(rect, y, row_v, row_t);
        for (int32_t x = rect.x0; x <= rect.x1; x++) {
            float s, tt;
            int32_t lod = row_texcoord(d, rect, x, row_v, row_t, q, s, tt);
            // This must count like d_pos in haz_stamp_writes. In a rectangle ten pixels wide, the
            // third row at x0 + 3 gives 2 * 10 + 3 = 23.
            r.ordinal = uint32_t(int64_t(y - rect.y0) * (int64_t(rect.x1) - rect.x0 + 1) + (x - rect.x0));
            bool nearest;
            uint32_t lv[2] = {0, 0}, nl = 1;
            if (lod > 0) {
                nearest = t.mmin == 0 || t.mmin == 2 || t.mmin == 3;
                if (t.mmin == 2 || t.mmin == 4) {
                    // lod has 23 fraction bits, and adding a half rounds to the nearest level: 1.5
                    // is 0xC00000, and the sum 0x1000000 gives level 2. The sum is 64 bits wide so
                    // that it cannot overflow.
                    lv[0] = std::min<uint32_t>(uint32_t((int64_t(lod) + 0x400000) >> 23), mxl);
                } else if (t.mmin == 3 || t.mmin == 5) {
                    lv[0] = std::min<uint32_t>(uint32_t(lod >> 23), mxl);
                    lv[1] = std::min<uint32_t>(lv[0] + 1, mxl);
                    nl = 2;
                }
            } else {
                nearest = t.mmag == 0;
            }
            for (uint32_t i = 0; i < nl; i++) {
                uint32_t l = lv[i];
                double k = std::ldexp(1.0, -int(l));
                if (nearest) {
                    texel_visit(r, t, l, floor_coord(s * k), floor_coord(tt * k));
                    continue;
                }
                // Bilinear filtering reads a 2 by 2 block. The 1/512 nudges the floor up: s =
                // 10.499 at level 0 gives about 10.001, so texels 10 and 11 rather than 9 and 10.
                int32_t a = floor_coord(s * k - 0.5 + 1.0 / 512), b = floor_coord(tt * k - 0.5 + 1.0 / 512);
                int32_t a1 = a == INT32_MAX ? a : a + 1, b1 = b == INT32_MAX ? b : b + 1;
                texel_visit(r, t, l, a, b), texel_visit(r, t, l, a1, b);
                texel_visit(r, t, l, a, b1), texel_visit(r, t, l, a1, b1);
            }
        }
    }
}

Page_Set haz_tex_pages(const Draw_State& d) {
    Page_Set s{};
    const Draw_Tex& t = d.tex;
    for (uint32_t l = 0; l <= std::min<uint32_t>(t.mxl, 6); l++) {
        // Wrap modes 2 and 3 can address texels beyond the texture's own size, so the full 1024 is
        // taken for them.
        uint32_t w = (t.wms == 2 || t.wms == 3) ? 1024 : std::max<uint32_t>(1, t.width >> l);
        uint32_t h = (t.wmt == 2 || t.wmt == 3) ? 1024 : std::max<uint32_t>(1, t.height >> l);
        page_mask_rect(t.psm, t.mip_tbp[l], t.mip_tbw[l], 0, 0, w, h, s);
    }
    return s;
}

void haz_stamp_writes(const Draw_State& d, uint32_t stamp, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                      bool sprite, Page_Set& out) {
    bool frame = d.fbmsk != 0xFFFFFFFF, depth = d.zte && !d.zmsk;
    if (!frame && !depth) return;
    uint32_t d_pos = 0;
    for (int32_t y = y0; y <= y1; y++)
        for (int32_t x = x0; x <= x1; x++, d_pos++) {
            uint32_t ws[2], n = 0;
            if (frame) ws[n++] = texel_word(d.fpsm, d.fbp, d.fbw, uint32_t(x), uint32_t(y));
            if (depth) ws[n++] = texel_word(d.zpsm, d.zbp, d.fbw, uint32_t(x), uint32_t(y));
            for (uint32_t i = 0; i < n; i++) {
                uint32_t w = ws[i] & (VRAM_WORDS - 1);
                // Formats below 32 bits put several pixels in one word; the first keeps its
                // ordinal, so the order test in haz_word uses the earliest write.
                if (haz_writes[w] != stamp) {
                    haz_writes[w] = stamp;
                    haz_ordinals[w] = sprite ? d_pos : 0;
                }
                page_add_word(out, w);
            }
        }
}

// The first word of the rectangle that the current batch wrote (or, with
// reads too, read); the rectangle's coordinates wrap at 2048.
bool rect_meets_batch(uint32_t psm, uint32_t bp, uint32_t bw, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h,
                      bool reads) {
    for (uint32_t j = 0; j < h; j++)
        for (uint32_t i = 0; i < w; i++) {
            uint32_t word = texel_word(psm, bp, bw, (x0 + i) & 2047, (y0 + j) & 2047) & (VRAM_WORDS - 1);
            if (haz_writes[word] >= haz_epoch || (reads && haz_reads[word] >= haz_epoch)) return true;
        }
    return false;
}

}  // namespace

void page_set_add(Page_Set& s, uint32_t page) { s.bits[(page / 64) % 8] |= 1ull << (page % 64); }

bool pages_overlap(const Page_Set& a, const Page_Set& b) {
    uint64_t any = 0;
    for (int i = 0; i < 8; i++) any |= a.bits[i] & b.bits[i];
    return any != 0;
}

void page_set_or(Page_Set& to, const Page_Set& from) {
    for (int i = 0; i < 8; i++) to.bits[i] |= from.bits[i];
}

bool page_set_empty(const Page_Set& s) {
    uint64_t any = 0;
    for (int i = 0; i < 8; i++) any |= s.bits[i];
    return any == 0;
}

void page_mask_rect(uint32_t psm, uint32_t bp, uint32_t bw, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1,
                    Page_Set& set) {
    // A rectangle that runs past the 2048 coordinate space wraps round it,
    // so it covers the whole axis.
    if (x1 > 2048) x0 = 0, x1 = 2048;
    if (y1 > 2048) y0 = 0, y1 = 2048;
    if (x1 <= x0 || y1 <= y0) return;
    Page_Geometry g = page_geometry(psm, bw);
    for (uint32_t r = y0 / g.height; r <= (y1 - 1) / g.height; r++)
        for (uint32_t c = x0 / g.width; c <= (x1 - 1) / g.width; c++) {
            // A base that is not page-aligned makes one buffer page straddle
            // two pages of memory.
            uint32_t b = bp + (r * g.per_row + c) * 32;
            // Bases count units of 64 words, 32 to a page. Base 40 marks pages 40 / 32 = 1 and 71
            // / 32 = 2, while the aligned base 32 marks page 1 twice.
            page_set_add(set, (b / 32) % PAGES);
            page_set_add(set, ((b + 31) / 32) % PAGES);
        }
}

void haz_set(bool on) {
    if (!on || haz_on) return;
    if (!haz_writes) {
        haz_writes = static_cast<uint32_t*>(std::calloc(VRAM_WORDS, sizeof(uint32_t)));
        haz_reads = static_cast<uint32_t*>(std::calloc(VRAM_WORDS, sizeof(uint32_t)));
        haz_ordinals = static_cast<uint32_t*>(std::calloc(VRAM_WORDS, sizeof(uint32_t)));
        if (!haz_writes || !haz_reads || !haz_ordinals) CORE_STOP("gs: no memory for the hazard tracker");
        // Zeroed stamps lie below epoch 1, so untouched words do not count as part of the batch.
        haz_epoch = 1;
    }
    haz_on = true;
}

// The order is fixed: reads are tested against earlier writes, the batch is cut if they meet, this
// primitive's writes are stamped, and its reads are walked again against them. Stamping first
// would overwrite the earlier writers' stamps.
uint8_t haz_prim(const Draw_State& d, uint8_t kind) {
    if (!haz_on) return 0;
    kind &= 7;
    // When the stamp wraps to 0, old stamps would look newer than the new epoch, so the arrays are
    // cleared and a new batch starts at 1.
    if (++haz_stamp == 0) {
        std::memset(haz_writes, 0, VRAM_WORDS * sizeof(uint32_t));
        std::memset(haz_reads, 0, VRAM_WORDS * sizeof(uint32_t));
        haz_counts.batches++;
        haz_stamp = haz_epoch = 1;
        batch_writes = batch_reads = batch_tex = Page_Set{};
    }
    Haz_Class r{};
    r.stamp = haz_stamp;
    Page_Set tex_pages{};
    bool coarse = false;
    const Vertex* vs = vertex_queue;
    Sprite_Rect rect{};
    if (kind == 6) {
        if (!sprite_rect(d, vs[0], vs[1], rect) || rect.x0 > rect.x1 || rect.y0 > rect.y1) return 0;
        if (d.tme) {
            r.sprite = true;
            haz_sprite(r, d, rect, vs[1].q);
        }
    } else if (d.tme && !haz_tex(r, d, PRIM_VERTICES[kind], vs)) {
        tex_pages = haz_tex_pages(d);
        if (pages_overlap(tex_pages, batch_writes)) r.flags |= 1;
        coarse = true;
    }
    if (r.flags & 1) {
        haz_counts.batches++;
        haz_counts.raw++;
        // The cut falls before this primitive, so its own stamp opens the new batch and its reads
        // carry over; its writes are added further down.
        haz_epoch = haz_stamp;
        batch_writes = Page_Set{};
        batch_reads = r.reads;
        batch_tex = tex_pages;
    } else {
        page_set_or(batch_reads, r.reads);
        page_set_or(batch_tex, tex_pages);
    }
    Page_Set written{};
    if (kind == 6) {
        haz_stamp_writes(d, haz_stamp, rect.x0, rect.y0, rect.x1, rect.y1, true, written);
    } else {
        Prim_Rect pr = prim_rect(d, kind, vs);
        if (pr.ok) haz_stamp_writes(d, haz_stamp, pr.x0, pr.y0, pr.x1 - 1, pr.y1 - 1, false, written);
    }
    page_set_or(batch_writes, written);
    if (coarse) {
        if (pages_overlap(tex_pages, written)) r.flags |= 6;
    } else if (d.tme && pages_overlap(r.reads, written)) {
        // The page overlap is a cheap filter for the second walk. haz_tex has already succeeded on
        // the same input, so its result need not be tested again.
        r.second = true;
        if (kind == 6)
            haz_sprite(r, d, rect, vs[1].q);
        else
            haz_tex(r, d, PRIM_VERTICES[kind], vs);
    }
    if (r.flags & 2) haz_counts.snapshot++;
    if (r.flags & 4) haz_counts.ordered++;
    return r.flags;
}

void haz_xfer(uint32_t psm, uint32_t bp, uint32_t bw, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h) {
    if (!haz_on) return;
    Page_Set p{};
    page_mask_rect(psm, bp, bw, x0, y0, x0 + w, y0 + h, p);
    // A transfer clear of everything the batch read or wrote could move ahead of it and counts as
    // hoist. Meeting batch_tex cuts at once; other page overlaps are settled word by word.
    bool cut = pages_overlap(p, batch_tex);
    if (!cut && (pages_overlap(p, batch_writes) || pages_overlap(p, batch_reads)) && h > 0)
        cut = rect_meets_batch(psm, bp, bw, x0, y0, w, h, true);
    if (!cut) {
        haz_counts.hoist++;
        return;
    }
    haz_counts.xfer++;
    // The new batch starts with the next primitive, so the stamps given so far fall out of it.
    haz_new_batch(haz_stamp + 1);
}

void haz_rect(uint32_t psm, uint32_t bp, uint32_t bw, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h) {
    if (!haz_on) return;
    Page_Set p{};
    page_mask_rect(psm, bp, bw, x0, y0, x0 + w, y0 + h, p);
    // A read conflicts with the batch's writes alone, so haz_reads and batch_tex play no part
    // here.
    if (!pages_overlap(p, batch_writes) || h == 0) return;
    if (!rect_meets_batch(psm, bp, bw, x0, y0, w, h, false)) return;
    haz_counts.read++;
    haz_new_batch(haz_stamp + 1);
}

void haz_words_check(uint32_t first, uint32_t end) {
    if (!haz_on) return;
    // first and end count blocks of 64 words, with end exclusive. The first hit ends the check, so
    // a call counts at most one read and one new batch.
    for (uint64_t b = first; b < end; b++)
        for (uint32_t i = 0; i < 64; i++)
            if (haz_writes[(b * 64 + i) & (VRAM_WORDS - 1)] >= haz_epoch) {
                haz_counts.read++;
                haz_new_batch(haz_stamp + 1);
                return;
            }
}

}  // namespace ps2::gs
