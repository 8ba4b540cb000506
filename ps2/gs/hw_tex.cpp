// Texture preparation: the 160-byte draw record of every primitive, and the
// choice of where its texture is sampled from: a decoded RGBA8 copy in the
// texture pool (reused until its pages are written, then decoded again page
// by page), the snapshot of local memory (only the pages and blocks that
// changed since their last copy) when the texture lies in the draw's own
// target pages, or local memory in place. Also the per-page bookkeeping
// behind those choices and the marks of blocks rendered at the internal
// scale.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>

#include "core/core.h"
#include "ps2/gs/hw_internal.h"
#include "ps2/gs/texdump_internal.h"

// Vulkan's records are set up by naming their type and leaving the rest zero.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace ps2::gs {

using namespace vkf;

// The value of write_epoch when hw_record last chose a texture source. While the two are equal no
// page has been written since, so the choice kept in rec_last still holds.
uint64_t tex_epoch = 0;
// One mask per 8 KB page, one bit per block, of what the current primitive samples. tex_rects ORs
// bits in, and read_in_place or hw_snap must zero them again, or the next primitive would inherit
// blocks it does not sample.
uint32_t tex_blocks[512];
Vk_Buf snap_mem;
Hw_Tex_Stats hw_tex_stats;

namespace {

// The record last written and its index in the current slot's draw_records. The index means
// nothing in another slot's buffer, hence hw_tex_slot_began clearing rec_valid.
Hw_Draw rec_last;
bool rec_valid = false;
uint32_t rec_index = 0;
uint64_t rec_gen = 0;
// A page sampled in place enters inplace_pages; if it is later copied as well it enters
// snap_sticky, and from then on snap_stale steers textures touching it to the snapshot. Pages are
// not taken out of either set.
Page_Set inplace_pages, snap_sticky;

using Dec_Key = std::array<uint32_t, 13>;
// offset counts 4-byte texels from the start of the pool, texels is the size of one layer over all
// its levels, and stamp is the write_epoch at the time of the decode.
struct Dec_Entry {
    uint32_t offset, texels;
    uint64_t stamp;
};
std::map<Dec_Key, Dec_Entry>* tex_map;
// Starts at 16, so offset 0 is not handed out and a prep_base of 0 can mean that there is no
// decoded copy.
uint32_t tex_next = 16;

bool in_set(const Page_Set& s, uint32_t p) { return s.bits[p / 64] >> (p % 64) & 1; }
void set_add(Page_Set& s, uint32_t p) { s.bits[p / 64] |= uint64_t(1) << (p % 64); }

// An empty range meets nothing, so a draw without depth writes, whose zwrite range stays empty,
// gets neither F_ZFB nor a depth overlap.
bool ranges_meet(Page_Range a, Page_Range b) {
    if (!a.count || !b.count) return false;
    Page_Set s{};
    page_set_add_range(s, a);
    return hw_pages_in_set(s, b);
}

bool palette(uint32_t psm) { return psm == PSM_T8 || psm == PSM_T4 || psm == PSM_T8H || psm == PSM_T4HL || psm == PSM_T4HH; }

uint32_t pal_entries(uint32_t psm) { return psm == PSM_T8 || psm == PSM_T8H ? 256 : 16; }

// Whether the loaded palette window covers the entries this texture indexes. Positions wrap at
// 512: with cur_base 496 and csa 0, from is (0 - 496) & 511 = 16, so a 16-entry palette needs
// cur_count of at least 32.
bool clut_holds(const Draw_Tex& t) {
    if (!clut_state.cur_valid) return false;
    if (clut_state.cur_count >= 512) return true;
    uint32_t from = (t.csa * 16 - clut_state.cur_base) & 511;
    return from + pal_entries(t.psm) <= clut_state.cur_count;
}

// Guards the early return of hw_record: an unchanged draw state may still need its palette loaded
// again.
bool clut_ready(const Draw_State& ds) { return !ds.tme || !palette(ds.tex.psm) || clut_holds(ds.tex); }

// The page range of a buffer's scissor rows.
Page_Range rows_range(uint32_t psm, uint32_t bp, uint32_t fbw, uint32_t y0, uint32_t y1) {
    // y0 and y1 are inclusive. With pages of 64 by 32 pixels, fbw 10 and rows 32 to 447, per_row
    // is 10, the range starts 10 pages after the base, and count is 10 + (13 - 1) * 10 = 130.
    const Psm_Geom& g = psm_geom[psm & 63];
    uint32_t pw = 1u << g.page_w_log2, ph = 1u << g.page_h_log2;
    uint64_t per_row = uint64_t(fbw) * 64 / pw;
    uint64_t first = bp / 32 + uint64_t(y0 / ph) * per_row;
    // Taking the smaller of y0 and y1 keeps the unsigned subtraction from wrapping when the
    // scissor is empty, and a width of 0 still yields one page.
    uint64_t count = std::max<uint64_t>(1, (uint64_t(fbw) * 64 + pw - 1) / pw) + uint64_t(y1 / ph - std::min(y0, y1) / ph) * per_row;
    return {uint32_t(first % 512), uint32_t(std::min<uint64_t>(count, 512))};
}

// Capped at seven levels, the size of the levels array in hw_record and of the level part of
// Dec_Key.
uint32_t level_count(const Draw_Tex& t) { return t.mmin >= 2 ? std::min<uint32_t>(t.mxl, 6) + 1 : 1; }

uint32_t level_base(const Draw_Tex& t, uint32_t i) { return t.mip_tbp[i]; }
uint32_t level_bw(const Draw_Tex& t, uint32_t i) { return t.mip_tbw[i]; }

// Blanks flag bits 15 and up and the prepared base and layer before comparing. The fresh record
// does not have them yet when step 4 asks, while rec_last does.
bool records_equal_early(const Hw_Draw& a, const Hw_Draw& b) {
    Hw_Draw x = a, y = b;
    constexpr uint32_t late = 0xFFFFFFFFu << 15;
    x.flags &= ~late, y.flags &= ~late;
    x.prep_base = y.prep_base = x.prep_layer = y.prep_layer = 0;
    return std::memcmp(&x, &y, sizeof x) == 0;
}

// Uses up tex_blocks: the sampled blocks join the pass's pending texture sources, and the pass is
// ended first if it has already written one of them.
void read_in_place() {
    bool hit = false;
    for (uint32_t p = 0; p < 512; p++) {
        uint32_t b = tex_blocks[p];
        if (!b) continue;
        set_add(inplace_pages, p);
        // The block mask of a page not yet in the set may hold old bits, so it is zeroed as the
        // page enters.
        if (!in_set(pass.tex_src_pending.pages, p)) {
            set_add(pass.tex_src_pending.pages, p);
            pass.tex_src_pending.blocks[p] = 0;
        }
        pass.tex_src_pending.blocks[p] |= b;
        if (in_set(pass.written.pages, p) && (pass.written.blocks[p] & b)) hit = true;
        tex_blocks[p] = 0;
    }
    hw_tex_stats.in_place++;
    // Earlier writes of the open pass become visible to this read only once that pass has ended
    // and a barrier follows; the draws still queued go out before it closes.
    if (hit) {
        hw_clut_run();
        hw_flush_draws();
        hw_end_pass();
        hw_hazard_barrier();
    }
}

// Whether the snapshot lacks something the primitive samples.
bool snap_stale(uint32_t channel_mask) {
    bool stale = false;
    for (uint32_t p = 0; p < 512; p++) {
        if (!tex_blocks[p]) continue;
        // One sticky page settles it for the whole primitive, even if a stale page came before:
        // false sends the caller to hw_snap, not to an in-place read.
        if (in_set(snap_sticky, p)) return false;
        // A page counts as stale when both tests hold: the bits the format reads have changed, and
        // so has a block that is sampled.
        if ((snap_bits[p] & channel_mask) && (snap_blocks[p] & tex_blocks[p])) stale = true;
    }
    return stale;
}

// These three formats keep their index in the top byte of a 32-bit word, so changes confined to
// the lower 24 bits do not make the snapshot stale for them.
uint32_t channel_mask_of(uint32_t psm) {
    return psm == PSM_T8H ? 0xFF000000u : psm == PSM_T4HL ? 0x0F000000u : psm == PSM_T4HH ? 0xF0000000u : ~0u;
}

}  // namespace

// Packs the range with the first page in the low 32 bits and the count in the high 32.
uint64_t pages_last_write(Page_Range r) { return pages_last_write(uint64_t(r.first) | uint64_t(r.count) << 32); }

// The new epoch does three things at once: it makes decoded copies of these pages out of date,
// marks their snapshot wholly stale, and stops hw_record from reusing a textured record. Pages
// past 511 wrap to 0.
void pages_written(Page_Range r) {
    write_epoch++;
    for (uint32_t i = 0; i < r.count && i < 512; i++) {
        uint32_t p = (r.first + i) % 512;
        page_stamp[p] = write_epoch;
        snap_bits[p] = snap_blocks[p] = ~0u;
    }
}

// umax and vmax are the last texel, inclusive. The count must allow for a base inside a page: with
// bp 48 and one full 32-block page, the highest block is 48 + 31 = 79, in page 2, so the range is
// pages 1 and 2.
Page_Range tex_level_pages(uint32_t psm, uint32_t bp, uint32_t bw, uint32_t umax, uint32_t vmax) {
    const Psm_Geom& g = psm_geom[psm & 63];
    uint32_t pw = 1u << g.page_w_log2, ph = 1u << g.page_h_log2;
    uint32_t m = umax % pw, o = vmax % ph;
    // The highest block number that pixels (0..m, 0..o) of a page reach.
    uint32_t mask = block_cols[g.block_layout][0][m >> g.block_w_log2] & block_rows[g.block_layout][0][o >> g.block_h_log2];
    // Depth formats use the same tables with the block number's bits 3 and 4 flipped, which on a
    // 32-bit mask is a byte swap: block 0 becomes block 24.
    if (g.is_z) mask = __builtin_bswap32(mask);
    uint32_t l = mask ? 31 - uint32_t(__builtin_clz(mask)) : 0;
    // bw counts 64 texels, while a page of these two formats is 128 texels wide.
    uint64_t per_row = (psm == PSM_T8 || psm == PSM_T4) ? bw / 2 : bw;
    uint64_t count = uint64_t(umax / pw) + uint64_t(vmax / ph) * per_row + ((uint64_t(bp) + l) >> 5) - bp / 32 + 1;
    return {(bp / 32) % 512, uint32_t(std::min<uint64_t>(count, 512))};
}

// Visits the blocks a rectangle touches in hires_blocks. Mode 0 clears their marks, mode 1 sets
// them, and mode 2 changes nothing but raises hit if one is set.
void hires_walk(uint32_t psm, uint32_t bp, uint32_t bw, int32_t x, int32_t y, int32_t w, int32_t h, int mode,
                bool& hit) {
    if (w <= 0 || h <= 0) return;
    // Transfer rectangles wrap at 2048 on both axes: what lies past an edge
    // starts again at 0. Each piece lies inside, so this recurses once.
    if (x >= 0 && y >= 0 && (int64_t(x) + w > 2048 || int64_t(y) + h > 2048)) {
        // With x 2000 and w 100, the first piece is 48 wide at 2000 and the second is 52 wide at
        // 0. Sizes are cut to 2048 first, as more would cover the same blocks twice.
        int32_t x0 = x % 2048, y0 = y % 2048, ww = std::min(w, 2048), hh = std::min(h, 2048);
        int32_t wa = std::min(ww, 2048 - x0), ha = std::min(hh, 2048 - y0);
        hires_walk(psm, bp, bw, x0, y0, wa, ha, mode, hit);
        if (ww > wa) hires_walk(psm, bp, bw, 0, y0, ww - wa, ha, mode, hit);
        if (hh > ha) hires_walk(psm, bp, bw, x0, 0, wa, hh - ha, mode, hit);
        if (ww > wa && hh > ha) hires_walk(psm, bp, bw, 0, 0, ww - wa, hh - ha, mode, hit);
        return;
    }
    const Psm_Geom& g = psm_geom[psm & 63];
    int64_t pw = int64_t(1) << g.page_w_log2, ph = int64_t(1) << g.page_h_log2;
    // Negative origins skip the wrapping above and are clamped here. Both ends are inclusive, and
    // 64-bit sums keep x + w from overflowing.
    int64_t x0 = std::clamp<int64_t>(x, 0, 2047), y0 = std::clamp<int64_t>(y, 0, 2047);
    int64_t x1 = std::clamp<int64_t>(int64_t(x) + w - 1, 0, 2047), y1 = std::clamp<int64_t>(int64_t(y) + h - 1, 0, 2047);
    uint64_t per_row = uint64_t(bw) * 64 / uint64_t(pw);
    uint32_t shift = bp % 32;
    auto apply = [&](uint32_t page, uint32_t mask) {
        page %= 512;
        if (mode == 2) hit = hit || (hires_blocks[page] & mask);
        else if (mode == 1) hires_blocks[page] |= mask;
        else hires_blocks[page] &= ~mask;
    };
    for (int64_t r = y0 / ph; r <= y1 / ph; r++)
        for (int64_t c = x0 / pw; c <= x1 / pw; c++) {
            // The part of the rectangle inside this page, in pixels from the page's corner, which
            // is how the block tables are indexed.
            int64_t px0 = std::max(x0, c * pw) - c * pw, px1 = std::min(x1, c * pw + pw - 1) - c * pw;
            int64_t py0 = std::max(y0, r * ph) - r * ph, py1 = std::min(y1, r * ph + ph - 1) - r * ph;
            // A block is touched when both its column and its row are, so the mask is the AND of
            // the two table entries.
            uint32_t mask = block_cols[g.block_layout][px0 >> g.block_w_log2][px1 >> g.block_w_log2] &
                            block_rows[g.block_layout][py0 >> g.block_h_log2][py1 >> g.block_h_log2];
            if (g.is_z) mask = __builtin_bswap32(mask);
            uint32_t page = uint32_t(bp / 32 + uint64_t(c) + uint64_t(r) * per_row);
            // A base inside a page pushes blocks into the next one: with bp 40 the shift is 8, so
            // block 30 of the mask lands on bit 38, which is bit 6 of the following page.
            uint64_t wide = uint64_t(mask) << shift;
            apply(page, uint32_t(wide));
            if (wide >> 32) apply(page + 1, uint32_t(wide >> 32));
        }
}

void hires_mark(uint32_t psm, uint32_t bp, uint32_t bw, int32_t x, int32_t y, int32_t w, int32_t h, bool set) {
    bool hit = false;
    hires_walk(psm, bp, bw, x, y, w, h, set ? 1 : 0, hit);
}

// One marked block anywhere in the rectangle is enough for true.
bool hires_test(uint32_t psm, uint32_t bp, uint32_t bw, int32_t x, int32_t y, int32_t w, int32_t h) {
    bool hit = false;
    hires_walk(psm, bp, bw, x, y, w, h, 2, hit);
    return hit;
}

// Marks in tex_blocks what the primitive can sample and returns the touched pages as runs. On
// false the footprint is not known and tex_blocks holds no marks from this call; hw_record then
// copies whole levels instead.
bool tex_rects(const Draw_State& ds, uint8_t kind, const Vertex* v, std::vector<Page_Range>& runs) {
    runs.clear();
    if (kind < 3 || kind > 6) return false;
    const Draw_Tex& t = ds.tex;
    uint32_t level = 0;
    if (t.mmin >= 2 && t.mmin <= 5 && t.mxl != 0) {
        // Here the level varies with q across the primitive, so no single level's rectangle would
        // cover it.
        if (!ds.fst && !t.lcm) return false;
        if (t.k > 0) {
            if (t.mmin == 2 || t.mmin == 4) {
                // k is in sixteenths of a level: 40 is 2.5 and rounds to level 3, before the limit
                // of mxl.
                level = std::min<uint32_t>(uint32_t(std::lround(double(t.k) / 16)), t.mxl);
            } else {
                // These modes blend two neighbouring levels. A k of 32 sits exactly on level 2,
                // but 40 would need levels 2 and 3, and one rectangle describes just one of them.
                if (double(t.k) / 16 < t.mxl && (t.k & 15)) return false;
                level = std::min<uint32_t>(uint32_t(t.k >> 4), t.mxl);
            }
        }
    }
    uint32_t n = kind == 6 ? 2 : 3;
    double lo_u = 1e30, hi_u = -1e30, lo_v = 1e30, hi_v = -1e30;
    for (uint32_t i = 0; i < n; i++) {
        double u, w;
        if (ds.fst) {
            u = v[i].u, w = v[i].v;
        } else {
            double q = kind == 6 ? v[1].q : v[i].q;
            // With q positive at the corners, s/q and t/q have their extremes at the corners, so
            // the vertices bound the whole primitive. The negated test also turns away NaN.
            if (!(q > 0)) return false;
            u = v[i].s / q * t.width, w = v[i].t / q * t.height;
        }
        lo_u = std::min(lo_u, u), hi_u = std::max(hi_u, u), lo_v = std::min(lo_v, w), hi_v = std::max(hi_v, w);
    }
    double f = std::ldexp(1.0, -int(level));
    lo_u *= f, hi_u *= f, lo_v *= f, hi_v *= f;
    // Written as a negation so that NaN fails too. The limit keeps the conversions to integers in
    // range and the power-of-two loop below short.
    for (double b : {lo_u, hi_u, lo_v, hi_v})
        if (!(b > -1048576.0 && b < 1048576.0)) return false;
    struct Iv {
        int64_t lo, hi;
    };
    // Turns a coordinate range into one or two inclusive texel intervals for a wrap mode and
    // returns how many. The range is widened by a texel on both sides to take in the neighbours
    // that filtering reads.
    auto axis = [&](double mn, double mx, uint32_t mode, uint32_t size, uint32_t MIN, uint32_t MAX, Iv* out) {
        int64_t lo = int64_t(std::floor(mn)) - 1, hi = int64_t(std::floor(mx)) + 1;
        int64_t nn = std::max<int64_t>(size >> level, 1);
        if (mode == 2) MIN >>= level, MAX >>= level;
        switch (mode) {
        case 0:
            // A range shorter than the texture may straddle its edge: with nn 64, lo 60 and hi 69,
            // a is 60 and b is 5, giving 0 to 5 and 60 to 63. Longer ranges take the whole axis.
            if (hi - lo + 1 < nn) {
                int64_t a = ((lo % nn) + nn) % nn, b = ((hi % nn) + nn) % nn;
                if (b < a) {
                    out[0] = {0, b}, out[1] = {a, nn - 1};
                    return 2;
                }
                out[0] = {a, b};
                return 1;
            }
            out[0] = {0, nn - 1};
            return 1;
        case 1: out[0] = {std::clamp<int64_t>(lo, 0, nn - 1), std::clamp<int64_t>(hi, 0, nn - 1)}; return 1;
        case 2:
            // With the limits reversed the clamp has no meaningful interval, so the whole axis up
            // to MAX is taken.
            if (MAX < MIN) out[0] = {0, std::max<int64_t>(nn - 1, MAX)};
            else out[0] = {std::min<int64_t>(std::max<int64_t>(lo, MIN), MAX), std::min<int64_t>(std::max<int64_t>(hi, MIN), MAX)};
            return 1;
        default:
            if (lo < 0) {
                out[0] = {0, std::max<int64_t>(nn - 1, MIN | MAX)};
            } else {
                // This mode yields (u & MIN) | MAX, so the result lies between MAX and MAX with
                // the reachable bits of MIN added. For mx 20.5, P is 32; with MIN 63 and MAX 128
                // the interval is 128 to 159.
                int64_t P = 1;
                while (P < int64_t(std::floor(mx)) + 2) P <<= 1;
                out[0] = {MAX, MAX | (MIN & (P - 1))};
            }
            return 1;
        }
    };
    Iv us[2], vs[2];
    int nu = axis(lo_u, hi_u, t.wms, t.width, t.minu, t.maxu, us);
    int nv = axis(lo_v, hi_v, t.wmt, t.height, t.minv, t.maxv, vs);
    uint32_t base = level_base(t, level), bw = level_bw(t, level);
    const Psm_Geom& g = psm_geom[t.psm & 63];
    int64_t pw = int64_t(1) << g.page_w_log2, ph = int64_t(1) << g.page_h_log2;
    uint64_t per_row = uint64_t(bw) * 64 / uint64_t(pw);
    if (t.psm == PSM_T8 || t.psm == PSM_T4) per_row = std::max<uint64_t>(bw / 2, 0);
    Page_Set touched{};
    for (int a = 0; a < nu; a++)
        for (int b = 0; b < nv; b++) {
            Iv U = us[a], V = vs[b];
            U.lo = std::clamp<int64_t>(U.lo, 0, 2047), U.hi = std::clamp<int64_t>(U.hi, 0, 2047);
            V.lo = std::clamp<int64_t>(V.lo, 0, 2047), V.hi = std::clamp<int64_t>(V.hi, 0, 2047);
            if (U.lo > U.hi || V.lo > V.hi) continue;
            for (int64_t r = V.lo / ph; r <= V.hi / ph; r++)
                for (int64_t c = U.lo / pw; c <= U.hi / pw; c++) {
                    int64_t px0 = std::max(U.lo, c * pw) - c * pw, px1 = std::min(U.hi, c * pw + pw - 1) - c * pw;
                    int64_t py0 = std::max(V.lo, r * ph) - r * ph, py1 = std::min(V.hi, r * ph + ph - 1) - r * ph;
                    uint32_t mask = block_cols[g.block_layout][px0 >> g.block_w_log2][px1 >> g.block_w_log2] &
                                    block_rows[g.block_layout][py0 >> g.block_h_log2][py1 >> g.block_h_log2];
                    if (g.is_z) mask = __builtin_bswap32(mask);
                    uint32_t page = uint32_t((base / 32 + uint64_t(c) + uint64_t(r) * per_row) % 512);
                    uint64_t wide = uint64_t(mask) << (base % 32);
                    // ORed, since two intervals or a base inside a page can reach the same page
                    // more than once.
                    tex_blocks[page] |= uint32_t(wide);
                    set_add(touched, page);
                    if (wide >> 32) {
                        tex_blocks[(page + 1) % 512] |= uint32_t(wide >> 32);
                        set_add(touched, (page + 1) % 512);
                    }
                }
        }
    // Joins neighbouring touched pages into runs. A texture that wraps past page 511 comes out as
    // two runs, as the scan does not wrap.
    for (uint32_t p = 0; p < 512;) {
        if (!in_set(touched, p)) {
            p++;
            continue;
        }
        uint32_t e = p;
        while (e < 512 && in_set(touched, e)) e++;
        if (runs.size() == 128) {
            // Giving up after marking has to undo the marks, since the caller's whole-level copy
            // does not look at tex_blocks or clear it.
            for (uint32_t i = 0; i < 512; i++)
                if (in_set(touched, i)) tex_blocks[i] = 0;
            runs.clear();
            return false;
        }
        runs.push_back({p, e - p});
        p = e;
    }
    return true;
}

// Brings the snapshot up to date for the given pages, at the same offsets as in local memory and
// for each of the scale * scale layers. With use_blocks, a page whose sampled blocks are current
// is skipped.
void hw_snap(std::span<const Page_Range> runs_in, uint32_t channel_mask, bool use_blocks) {
    uint64_t s2 = uint64_t(hw.scale) * hw.scale;
    if (!snap_mem.buffer) {
        snap_mem = vk_buf_create(s2 * LAYER_BYTES, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                 VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
        // A new buffer holds nothing usable, so the marks start fully stale and a page gets copied
        // before its first use.
        std::fill(std::begin(snap_bits), std::end(snap_bits), ~0u);
        std::fill(std::begin(snap_blocks), std::end(snap_blocks), ~0u);
    }
    Page_Set need{};
    // Stays true if the copy can go ahead of the open pass without ending it. That fails when the
    // pass has written a needed block, or when a needed page is already among its texture sources
    // or snapshots.
    bool ahead = true;
    for (Page_Range r : runs_in)
        for (uint32_t i = 0; i < r.count && i < 512; i++) {
            uint32_t p = (r.first + i) % 512;
            uint32_t blocks = use_blocks ? tex_blocks[p] : ~0u;
            if (!(snap_bits[p] & channel_mask) || !(snap_blocks[p] & blocks)) continue;
            set_add(need, p);
            if ((in_set(pass.written.pages, p) && (pass.written.blocks[p] & blocks)) || in_set(pass.tex_src.pages, p) ||
                in_set(pass.snapped, p))
                ahead = false;
        }
    // Done before the early return below, so the marks are used up even when nothing needs
    // copying.
    if (use_blocks)
        for (Page_Range r : runs_in)
            for (uint32_t i = 0; i < r.count && i < 512; i++) tex_blocks[(r.first + i) % 512] = 0;
    bool any = false;
    for (uint64_t w : need.bits) any = any || w;
    if (!any) return;
    if (!ahead) {
        hw_clut_run();
        hw_flush_draws();
        hw_end_pass();
    }
    std::vector<VkBufferCopy> regions;
    Hw_Footprint fp{};
    for (uint32_t p = 0; p < 512;) {
        if (!in_set(need, p)) {
            p++;
            continue;
        }
        uint32_t e = p;
        while (e < 512 && in_set(need, e)) e++;
        for (uint32_t k = p; k < e; k++) {
            // A copy placed ahead of the pass misses what the pass wrote in this page, so those
            // blocks remain stale: with snap_blocks 0xFF and written blocks 0xF0, 0xF0 stays
            // marked. Otherwise the page is now current.
            if (ahead && in_set(pass.written.pages, k) && (pass.written.blocks[k] & snap_blocks[k])) {
                snap_blocks[k] &= pass.written.blocks[k];
            } else {
                snap_bits[k] = snap_blocks[k] = 0;
            }
            if (in_set(inplace_pages, k)) set_add(snap_sticky, k);
            set_add(fp.reads, k);
            set_add(fp.excl, k);
        }
        for (uint64_t k = 0; k < s2; k++) {
            // Pages are 8192 bytes. A run of pages 2 to 4 in layer 1 copies 24576 bytes from
            // LAYER_BYTES + 16384.
            uint64_t off = k * LAYER_BYTES + uint64_t(p) * 8192;
            regions.push_back({off, off, uint64_t(e - p) * 8192});
        }
        p = e;
    }
    if (hw_conflicts(fp)) hw_hazard_barrier(!ahead);
    VkCommandBuffer cmd = hw_slot().cmd.cmd;
    for (size_t i = 0; i < regions.size(); i += 64)
        vkCmdCopyBuffer(cmd, hw.gs_mem.buffer, snap_mem.buffer, uint32_t(std::min<size_t>(64, regions.size() - i)),
                        regions.data() + i);
    hw_footprint_add(fp);
    hw_tex_stats.snaps++;
}

// Returns the pool offset in the low half and the texels per layer in the high half, or 0 when the
// texture is not decoded: other formats, the region wrap modes, or too many texels.
uint64_t hw_dec(const Draw_Tex& t, const Hw_Draw& rec, Page_Range span) {
    if (!(t.psm == PSM_CT32 || t.psm == PSM_CT24 || t.psm == PSM_CT16 || t.psm == PSM_CT16S) || t.wms > 1 || t.wmt > 1)
        return 0;
    uint32_t levels = (t.mmin >= 2 && t.mmin <= 5) ? std::min<uint32_t>(t.mxl, 6) + 1 : 1;
    uint64_t texels = 0;
    for (uint32_t i = 0; i < levels; i++)
        texels += uint64_t(std::max<uint32_t>(1, t.width >> i)) * std::max<uint32_t>(1, t.height >> i);
    uint64_t s2 = uint64_t(hw.scale) * hw.scale;
    // The limit counts the layers too: at scale 2 a 1024 by 1024 texture without mip levels comes
    // to exactly 4194304 and fits, while adding a level does not.
    if (s2 * texels > 4194304) return 0;
    if (!tex_map) tex_map = new std::map<Dec_Key, Dec_Entry>;
    // Holds what changes the decoded texels. Filtering and wrap modes are left out, so draws that
    // differ only there share one copy.
    Dec_Key key{};
    key[0] = t.psm, key[1] = rec.texa, key[2] = t.aem, key[3] = t.width, key[4] = t.height, key[5] = levels;
    for (uint32_t i = 0; i < levels; i++) key[6 + i] = t.mip_tbp[i] | t.mip_tbw[i] << 16;
    uint64_t last = pages_last_write(span);
    auto it = tex_map->find(key);
    uint32_t offset;
    uint64_t mask_addr = 0;
    bool mask_valid = false;
    if (it != tex_map->end()) {
        // No page of the span was written after the decode, so the copy is returned as it is.
        if (it->second.stamp >= last) return it->second.offset | uint64_t(it->second.texels) << 32;
        offset = it->second.offset;
        Hw_Slot& s = hw_slot();
        // The 16 words are 512 bits, one per page, set for pages written since the decode, so that
        // the same place in the pool is updated rather than filled anew. If staging is full,
        // mask_valid stays false and the shader is told there is no mask.
        if (STAGING_WORDS - s.staging_words >= 16) {
            uint32_t* m = static_cast<uint32_t*>(s.staging.mapped) + s.staging_words;
            std::memset(m, 0, 64);
            for (uint32_t i = 0; i < span.count && i < 512; i++) {
                uint32_t p = (span.first + i) % 512;
                if (page_stamp[p] > it->second.stamp) m[p / 32] |= 1u << (p % 32);
            }
            mask_addr = s.staging.address + 4 * s.staging_words;
            s.staging_words += 16;
            mask_valid = true;
        }
        hw_tex_stats.partial_decodes++;
    } else {
        offset = tex_next;
        // A full pool is not compacted: the entries are dropped and filling restarts at 16. With
        // tex_next 16000000 and 1048576 texels to place, the sum passes 16777216 and the reset
        // happens.
        if (uint64_t(tex_next) + s2 * texels > 16777216) {
            tex_map->clear();
            offset = 16;
            hw_tex_stats.pool_resets++;
        }
        tex_next = uint32_t(offset + s2 * texels);
    }
    (*tex_map)[key] = {offset, uint32_t(texels), write_epoch};
    std::vector<uint8_t> push;
    push_put(push, hw.gs_mem.address);
    push_put(push, hw.tex_pool.address + uint64_t(offset) * 4);
    push_put(push, mask_addr);
    for (uint32_t v : {t.psm, rec.texa, uint32_t(t.aem), t.width, t.height, levels, uint32_t(texels), uint32_t(mask_valid)})
        push_put(push, v);
    // Unused levels are pushed as zero so the block keeps one size; the final word brings it from
    // 84 to 88 bytes, a multiple of its 8-byte addresses.
    for (uint32_t i = 0; i < 7; i++) push_put(push, i < levels ? key[6 + i] : 0u);
    push_put(push, 0u);
    Hw_Footprint fp{};
    page_set_add_range(fp.reads, span);
    fp.span = {offset, uint32_t(offset + s2 * texels)};
    // One row of groups per layer, at 64 texels a group rounded up, so 100 texels take 2 groups.
    hw_compute(C6, push, uint32_t((texels + 63) / 64), uint32_t(s2), &fp);
    hw_tex_stats.decodes++;
    return offset | texels << 32;
}

// Returns the index of the draw's record in the current slot, reusing the last one where possible.
// The texture source is settled in order: replacement image, decoded copy, then for overlapping
// textures in place or snapshot. It reads vertex_queue, so the primitive's vertices must already
// be there.
uint32_t hw_record(const Draw_State& ds, uint8_t kind, bool same_pixel) {
    const Draw_Tex& t = ds.tex;
    // 1. Nothing moved since the last record.
    if (rec_valid && draw_state_gen == rec_gen && clut_ready(ds) &&
        (!ds.tme || (write_epoch == tex_epoch && same_pixel == bool(rec_last.flags & F_INPLACE))))
        return rec_index;
    rec_gen = draw_state_gen;
    // 2. The record from the draw state.
    Hw_Draw r{};
    r.fbp = ds.fbp, r.fbw = ds.fbw, r.fpsm = ds.fpsm, r.fbmsk = ds.fbmsk, r.zbp = ds.zbp, r.zpsm = ds.zpsm;
    // The position in this list is the flag's bit number, so the order has to match what reads the
    // record.
    const uint8_t bits[12] = {ds.tme, ds.fge, ds.abe, ds.fst, ds.ate, ds.date, ds.datm, ds.zte, ds.zmsk, ds.pabe, ds.fba, ds.colclamp};
    for (int i = 0; i < 12; i++)
        if (bits[i]) r.flags |= 1u << i;
    r.scissor_x0 = ds.scissor[0], r.scissor_x1 = ds.scissor[1], r.scissor_y0 = ds.scissor[2], r.scissor_y1 = ds.scissor[3];
    r.atst = ds.atst, r.aref = ds.aref, r.afail = ds.afail, r.ztst = ds.ztst;
    // Two bits per selector: a 0, b 1, c 0, d 1 packs to 4 + 64 = 68.
    r.alpha = ds.blend_a | ds.blend_b << 2 | ds.blend_c << 4 | ds.blend_d << 6;
    r.fix = ds.fix;
    r.fogcol = ds.fog_rgb[0] | ds.fog_rgb[1] << 8 | ds.fog_rgb[2] << 16;
    if (ds.tme) {
        if (t.tcc) r.flags |= F_TCC;
        if (t.mmag) r.flags |= F_BILINEAR;
        if (t.aem) r.flags |= F_AEM;
        r.tbp0 = t.tbp0, r.tbw = t.tbw, r.tpsm = t.psm, r.tw = t.width, r.th = t.height;
        r.tfx = t.tfx, r.cpsm = t.cpsm, r.csa = t.csa;
        r.wrap = t.wms | t.wmt << 2;
        r.clamp_u = t.minu | t.maxu << 16, r.clamp_v = t.minv | t.maxv << 16;
        r.texa = t.ta0 | t.ta1 << 8;
        // k keeps its low 12 bits at bit 16, in two's complement when negative: -16 becomes
        // 0x0FF00000.
        r.lod = t.lcm | t.mxl << 1 | t.mmin << 4 | t.l << 7 | ((uint32_t(t.k) << 16) & 0x0FFF0000u);
        for (int i = 0; i < 6; i++) r.mip[i] = t.mip_tbp[i + 1] | t.mip_tbw[i + 1] << 16;
        // A valid palette that lacks the needed entries and no valid palette at all take different
        // calls. The version is read after them, so the record names the palette that is current
        // by then.
        if (palette(t.psm)) {
            if (clut_state.cur_valid && !clut_holds(t)) hw_clut_job_room(Clut_Key{}, true);
            else if (!clut_state.cur_valid) hw_clut(Clut_Key{});
            r.clut = clut_state.cur_version;
        }
    }
    // 3. The target ranges.
    Hw_Ranges rg{};
    rg.frame = rows_range(ds.fpsm, ds.fbp, ds.fbw, ds.scissor[2], ds.scissor[3]);
    if (ds.zte && !ds.zmsk) rg.zwrite = rows_range(ds.zpsm, ds.zbp, ds.fbw, ds.scissor[2], ds.scissor[3]);
    if (ds.zte && ds.zmsk) rg.zread = rows_range(ds.zpsm, ds.zbp, ds.fbw, ds.scissor[2], ds.scissor[3]);
    // Colour and depth writes share pages in this draw.
    if (ranges_meet(rg.frame, rg.zwrite)) r.flags |= F_ZFB;
    rg.frame_stamp = target_stamp(ds.fbp, ds.fbw, ds.fpsm);
    rg.z_stamp = target_stamp(ds.zbp, ds.fbw, ds.zpsm);
    // 4. The same record as the last one, its texture still current.
    if (rec_valid && records_equal_early(r, rec_last) && (!ds.tme || (write_epoch == tex_epoch &&
                                                                       same_pixel == bool(rec_last.flags & F_INPLACE))))
        return rec_index;
    Page_Range levels[7];
    uint32_t nlevels = 0;
    if (ds.tme) {
        // 5. The pages of every level.
        nlevels = level_count(t);
        uint64_t lo = UINT64_MAX, hi = 0;
        for (uint32_t i = 0; i < nlevels; i++) {
            uint32_t umax = std::max<uint32_t>(t.width >> i, 1) - 1, vmax = std::max<uint32_t>(t.height >> i, 1) - 1;
            // The region modes can address texels beyond the texture's own size, so the last texel
            // is raised to the furthest one they can produce.
            if (t.wms == 2) umax = std::max(umax, std::max(t.minu, t.maxu) >> i);
            if (t.wms == 3) umax = std::max(umax, t.minu | t.maxu);
            if (t.wmt == 2) vmax = std::max(vmax, std::max(t.minv, t.maxv) >> i);
            if (t.wmt == 3) vmax = std::max(vmax, t.minv | t.maxv);
            levels[i] = tex_level_pages(t.psm, level_base(t, i), level_bw(t, i), umax, vmax);
            lo = std::min<uint64_t>(lo, levels[i].first);
            hi = std::max<uint64_t>(hi, uint64_t(levels[i].first) + levels[i].count);
            if (ranges_meet(levels[i], rg.frame) || ranges_meet(levels[i], rg.zwrite)) rg.tex_overlap = true;
        }
        // One range from the lowest page to the highest end, gaps included: levels at pages 100 to
        // 107 and 200 to 201 give first 100 and count 102. A write in the gap therefore also makes
        // the decoded copy look out of date.
        Page_Range span{uint32_t(lo % 512), uint32_t(std::min<uint64_t>(hi - lo, 512))};
        // 6. Where the texels come from: a pack's replacement image first,
        // then the decoded copy.
        uint64_t pack = tex_active ? tdump_bind(t, uint64_t(span.first) | uint64_t(span.count) << 32) : 0;
        if (pack) {
            r.prep_base = uint32_t(pack);
            r.prep_layer = 0;
            // The shift by 15 moves bit 32 of the pack value to bit 17, so its bits 32 to 46 fill
            // flag bits 17 to 31.
            r.flags |= F_PACK | (uint32_t(pack >> 15) & 0xFFFE0000u);
        } else if (!rg.tex_overlap) {
            uint64_t d = hw_dec(t, r, span);
            r.prep_base = uint32_t(d);
            r.prep_layer = uint32_t(d >> 32);
        }
        // One level with a block rendered at the internal scale is enough to set the flag.
        if (!pack && hw.scale >= 2 && t.psm != PSM_T8 && t.psm != PSM_T4) {
            for (uint32_t i = 0; i < nlevels; i++)
                if (hires_test(t.psm, level_base(t, i), level_bw(t, i), 0, 0, int32_t(std::max<uint32_t>(t.width >> i, 1)),
                               int32_t(std::max<uint32_t>(t.height >> i, 1)))) {
                    r.flags |= F_HIRES;
                    break;
                }
        }
        tex_epoch = write_epoch;
        // 7. A texture in the draw's own target pages.
        if (r.prep_base == 0 && rg.tex_overlap) {
            bool z_hit = false;
            for (uint32_t i = 0; i < nlevels; i++) z_hit = z_hit || ranges_meet(levels[i], rg.zwrite);
            std::vector<Page_Range> runs;
            uint32_t cmask = channel_mask_of(t.psm);
            // Reading the pixel's own texel needs no copy, but only while the overlap is with
            // colour; a level that meets the depth pages being written goes through the rectangle
            // test.
            if (same_pixel && !z_hit) {
                r.flags |= F_INPLACE;
            } else if (tex_rects(ds, kind, vertex_queue, runs)) {
                bool in_place = false;
                if (snap_stale(cmask)) {
                    Hw_Rect pr = hw_prim_rect(ds, kind, vertex_queue);
                    Page_Set tp{};
                    for (uint32_t p = 0; p < 512; p++)
                        if (tex_blocks[p]) set_add(tp, p);
                    // A stale snapshot can be avoided if the primitive writes none of the blocks
                    // it samples, in colour or in depth. Both outcomes below clear tex_blocks.
                    in_place = !pr.ok ||
                               !(hw_rect_blocks(ds.fpsm, ds.fbp, ds.fbw, pr.x0, pr.y0, pr.x1, pr.y1, 0, tex_blocks, &tp) ||
                                 (ds.zte && !ds.zmsk &&
                                  hw_rect_blocks(ds.zpsm, ds.zbp, ds.fbw, pr.x0, pr.y0, pr.x1, pr.y1, 0, tex_blocks, &tp)));
                }
                if (in_place) {
                    read_in_place();
                } else {
                    hw_snap(runs, cmask, true);
                    // Noted so that a later copy of these pages in the same pass is not placed
                    // ahead of draws that sample the present one.
                    for (Page_Range run : runs) page_set_add_range(pass.snapped, run);
                    r.flags |= F_SNAP;
                }
            } else {
                // Without a known footprint, the levels are copied whole, every block counting as
                // sampled.
                hw_snap(std::span<const Page_Range>(levels, nlevels), cmask, false);
                for (uint32_t i = 0; i < nlevels; i++) page_set_add_range(pass.snapped, levels[i]);
                r.flags |= F_SNAP;
            }
        }
    }
    // 8. A new record.
    if (rec_valid && std::memcmp(&r, &rec_last, sizeof r) == 0) return rec_index;
    Hw_Slot& s = hw_slot();
    rec_last = r;
    rec_valid = true;
    rec_index = uint32_t(s.records_used);
    std::memcpy(static_cast<Hw_Draw*>(s.draw_records.mapped) + rec_index, &r, sizeof r);
    s.records_used++;
    // The texture is read from local memory directly, so its pages are listed in the draw's
    // ranges; a pool or pack texture leaves the list empty.
    if (ds.tme && r.prep_base == 0 && !rg.tex_overlap) {
        for (uint32_t i = 0; i < nlevels; i++) rg.tex[i] = levels[i];
        rg.tex_count = nlevels;
    }
    ranges = rg;
    // The ranges have just changed, so what the pass concluded from the old ones no longer
    // applies.
    pass.targets_noted = false;
    pass.tex_checked = false;
    return rec_index;
}

void hw_tex_slot_began() { rec_valid = false; }

// Drops the decoded copies along with the cached record, which may hold a prep_base into the
// emptied pool.
void hw_tex_forget() {
    if (tex_map) tex_map->clear();
    tex_next = 16;
    rec_valid = false;
}

// Has the effect of a write to all 512 pages: decoded copies stay in the map but count as out of
// date, and the snapshot is stale throughout.
void hw_tex_reset_all() {
    write_epoch++;
    for (uint32_t p = 0; p < 512; p++) {
        page_stamp[p] = write_epoch;
        snap_bits[p] = snap_blocks[p] = ~0u;
    }
}

}  // namespace ps2::gs
