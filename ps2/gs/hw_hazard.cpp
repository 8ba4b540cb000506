// Pass hazard tracking: the fragment shaders read and write the GPU copy of
// local memory directly, so nothing orders a pass's accesses but this
// bookkeeping of which pages and blocks the open pass has written, sampled
// and used as targets, and the rules by which a primitive joins the pass or
// first ends it.
#include <algorithm>
#include <bit>
#include <cmath>

#include "core/core.h"
#include "ps2/gs/hw_internal.h"

namespace ps2::gs {

// Shared state for the open pass. hw_pass_reset empties it, hw_mark_writes records written pages
// and blocks through hw_rect_blocks, and hw_rt_note and hw_tex_src_fold record targets and texture
// sources. hw_pass_note_prim keeps a list of primitive shapes, against which hw_pass_keep tests a
// newcomer. Block words and stamps mean something only for pages whose bit is set in the matching
// page set, so test the set before reading them.
Hw_Pass pass;
// One bit per block of each page. Marking writes only add bits, and hw_pass_reset leaves them, so
// they outlast the pass.
uint32_t hires_blocks[512];
Hw_Stats hw_stats;

namespace {

bool in_set(const Page_Set& s, uint32_t p) { return s.bits[p / 64] >> (p % 64) & 1; }
void set_add(Page_Set& s, uint32_t p) { s.bits[p / 64] |= uint64_t(1) << (p % 64); }

// The pixel bounds are inclusive and relative to one page. A block is covered when both its column
// and its row fall in range, hence the AND of the two masks.
uint32_t cover_mask(uint32_t layout, uint32_t bw_log2, uint32_t bh_log2, int64_t px0, int64_t px1, int64_t py0,
                    int64_t py1) {
    return block_cols[layout][px0 >> bw_log2][px1 >> bw_log2] & block_rows[layout][py0 >> bh_log2][py1 >> bh_log2];
}

}  // namespace

Page_Range page_range_of(uint64_t span) { return {uint32_t(span & 0xFFFFFFFF), uint32_t(span >> 32)}; }

void page_set_add_range(Page_Set& set, Page_Range r) {
    // Pages wrap at the end of local memory: first 510 with count 4 gives 510, 511, 0 and 1. The
    // cap at 512 keeps a larger count from going round again.
    for (uint32_t i = 0; i < r.count && i < 512; i++) set_add(set, (r.first + i) % 512);
}

bool hw_pages_in_set(const Page_Set& set, Page_Range r) {
    for (uint32_t i = 0; i < r.count && i < 512; i++)
        if (in_set(set, (r.first + i) % 512)) return true;
    return false;
}

uint32_t target_stamp(uint32_t bp, uint32_t fbw, uint32_t psm) {
    // The 24-bit and 32-bit forms of a format share a stamp, so switching between them on the same
    // buffer is no target conflict.
    if (psm == PSM_CT24) psm = PSM_CT32;
    if (psm == PSM_Z24) psm = PSM_Z32;
    // The fields stay apart only while bp is below 1 << 14 and fbw below 1 << 6.
    return bp | fbw << 14 | psm << 20;
}

bool hw_rt_conflict(Page_Range r, uint32_t stamp) {
    for (uint32_t i = 0; i < r.count && i < 512; i++) {
        uint32_t p = (r.first + i) % 512;
        // rt_stamp is not cleared between passes, so the page bit has to be tested first.
        if (in_set(pass.rt_pages, p) && pass.rt_stamp[p] != stamp) return true;
    }
    return false;
}

// Overwrites any earlier stamp on these pages, so hw_rt_conflict has to be asked before this is
// called; afterwards the pages would match.
void hw_rt_note(Page_Range r, uint32_t stamp) {
    for (uint32_t i = 0; i < r.count && i < 512; i++) {
        uint32_t p = (r.first + i) % 512;
        set_add(pass.rt_pages, p);
        pass.rt_stamp[p] = stamp;
    }
}

// Moves the pending texture sources into the pass's own set, page by page, merging their block
// masks.
void hw_tex_src_fold() {
    for (uint32_t p = 0; p < 512; p++) {
        if (!in_set(pass.tex_src_pending.pages, p)) continue;
        pass.tex_src_pending.pages.bits[p / 64] &= ~(uint64_t(1) << (p % 64));
        if (!in_set(pass.tex_src.pages, p)) {
            set_add(pass.tex_src.pages, p);
            // The block word may be left from an earlier pass, since a reset clears only the page
            // bits. It is zeroed when the page first enters the set.
            pass.tex_src.blocks[p] = 0;
        }
        pass.tex_src.blocks[p] |= pass.tex_src_pending.blocks[p];
    }
}

// Makes the next hw_mark_writes mark in full instead of relying on its remembered rectangle. That
// is needed once marks made earlier have been cleared or have to carry a newer epoch.
void hw_write_marks_forget() { pass.mark_valid = false; }

void hw_pass_reset() {
    // Clearing the page sets is enough to retire rt_stamp and the block words. tex_src_pending is
    // not touched, so sources still pending survive into the next pass.
    pass.rt_pages = pass.written.pages = pass.tex_src.pages = Page_Set{};
    pass.tex_pages = pass.zread_pages = pass.nonmono_pages = pass.z32_pages = pass.snapped = Page_Set{};
    pass.prim_count = 0;
    pass.prims_off = false;
    pass.targets_noted = pass.tex_checked = pass.rt_cache_valid = false;
    // The written set is now empty; a remembered rectangle would let hw_mark_writes skip pages
    // that the new pass has not marked.
    pass.mark_valid = false;
}

Hw_Rect hw_prim_rect(const Draw_State& ds, uint8_t kind, const Vertex* v) {
    // Kind 0 has one vertex, kinds 3 to 5 have three, and the others two.
    uint32_t n = kind == 0 ? 1 : kind >= 3 && kind <= 5 ? 3 : 2;
    float minx = v[0].x, maxx = v[0].x, miny = v[0].y, maxy = v[0].y;
    for (uint32_t i = 1; i < n; i++) {
        minx = std::min(minx, v[i].x), maxx = std::max(maxx, v[i].x);
        miny = std::min(miny, v[i].y), maxy = std::max(maxy, v[i].y);
    }
    // Coordinates far outside the 2048-pixel space are clamped before they
    // become integers, so that no conversion overflows.
    auto fl = [](double d) { return int32_t(std::clamp(std::floor(d), -65536.0, 65536.0)); };
    auto ce = [](double d) { return int32_t(std::clamp(std::ceil(d), -65536.0, 65536.0)); };
    // The box grows by 1 pixel on the low side and 2 on the high side, then is cut to the
    // inclusive scissor, stored as x0, x1, y0, y1. An x extent of 10.25 to 20.5 becomes 9 to 23.
    Hw_Rect r{true, std::max(int32_t(ds.scissor[0]), fl(minx - 1.0)), std::max(int32_t(ds.scissor[2]), fl(miny - 1.0)),
              std::min(int32_t(ds.scissor[1]), ce(maxx + 2.0)), std::min(int32_t(ds.scissor[3]), ce(maxy + 2.0))};
    if (std::isnan(minx) || std::isnan(miny) || std::isnan(maxx) || std::isnan(maxy) || r.x0 > r.x1 || r.y0 > r.y1)
        return Hw_Rect{};
    return r;
}

// Walks the pages under an inclusive rectangle in one of two modes. With both masks and pages
// given it only asks whether a covered block is already in that set, and stops at the first hit.
// Otherwise it marks the blocks as written and returns false.
bool hw_rect_blocks(uint32_t psm, uint32_t bp, uint32_t bw, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                    uint32_t writer_bits, const uint32_t* masks, const Page_Set* pages) {
    if (x0 > x1 || y0 > y1) return false;
    x0 = std::clamp(x0, 0, 2047), x1 = std::clamp(x1, 0, 2047);
    y0 = std::clamp(y0, 0, 2047), y1 = std::clamp(y1, 0, 2047);
    const Psm_Geom& g = psm_geom[psm & 63];
    uint32_t pw = 1u << g.page_w_log2, ph = 1u << g.page_h_log2;
    // bw counts units of 64 pixels. With pages 128 wide and bw 1 this is 0, which sends the
    // rectangle to the linear walk below.
    uint32_t per_row = bw * 64 / pw;
    // A base that is not a multiple of 32 blocks starts inside a page, so the block masks no
    // longer line up with memory pages. Such buffers count every block of each page they touch,
    // and one page more.
    bool aligned = bp % 32 == 0;
    bool query = masks && pages;
    bool hit = false;
    auto visit = [&](uint32_t page, uint32_t covered) {
        page %= 512;
        // Swapping the bytes moves the bit of block b to b ^ 24, so block 0 becomes block 24:
        // depth formats place their blocks in that order within a page.
        if (g.is_z) covered = __builtin_bswap32(covered);
        if (query) {
            if (in_set(*pages, page) && (masks[page] & covered)) hit = true;
            return;
        }
        page_stamp[page] = write_epoch;
        snap_bits[page] |= writer_bits;
        snap_blocks[page] |= covered;
        hires_blocks[page] |= covered;
        if (in_set(pass.written.pages, page)) {
            pass.written.blocks[page] |= covered;
        } else {
            set_add(pass.written.pages, page);
            // Assigned, not merged, because the word may still hold blocks of an earlier pass.
            pass.written.blocks[page] = covered;
        }
    };
    // Inside the buffer's width each page row can be walked by its own columns. With 64x32 pages,
    // bw 10 and bp 0, the rectangle 70..130 by 40..50 touches pages 11 and 12, covering x 6..63 of
    // the first and 0..2 of the second.
    if (uint32_t(x1) < bw * 64 && per_row >= 1) {
        uint32_t c0 = uint32_t(x0) / pw, c1 = uint32_t(x1) / pw + (aligned ? 0 : 1);
        for (uint32_t r = uint32_t(y0) / ph; r <= uint32_t(y1) / ph; r++) {
            int64_t py0 = std::max<int64_t>(y0, int64_t(r) * ph) - int64_t(r) * ph;
            int64_t py1 = std::min<int64_t>(y1, int64_t(r) * ph + ph - 1) - int64_t(r) * ph;
            for (uint32_t c = c0; c <= c1; c++) {
                uint32_t covered = ~0u;
                if (aligned) {
                    int64_t px0 = std::max<int64_t>(x0, int64_t(c) * pw) - int64_t(c) * pw;
                    int64_t px1 = std::min<int64_t>(x1, int64_t(c) * pw + pw - 1) - int64_t(c) * pw;
                    covered = cover_mask(g.block_layout, g.block_w_log2, g.block_h_log2, px0, px1, py0, py1);
                }
                visit(bp / 32 + r * per_row + c, covered);
                if (hit) return true;
            }
        }
        return hit;
    }
    uint32_t first = bp / 32 + (uint32_t(y0) / ph) * per_row;
    // A rectangle past the buffer's width reaches page columns beyond the
    // row's own, which are the pages of later rows: the last row counts up
    // to the rectangle's last column, not only to the buffer's width.
    uint64_t cols = std::max<uint64_t>({1, (uint64_t(bw) * 64 + pw - 1) / pw, uint64_t(x1) / pw + 1});
    // With 64-pixel pages, bw 1, an aligned base, x1 130 and two page rows, this is 1 + 3 = 4
    // pages.
    uint64_t count = (aligned ? 0 : 1) + uint64_t(per_row) * (uint32_t(y1) / ph - uint32_t(y0) / ph) + cols;
    count = std::min<uint64_t>(count, 512);
    for (uint64_t i = 0; i < count && !hit; i++) visit(first + uint32_t(i), ~0u);
    return hit;
}

void hw_mark_writes(const Draw_State& ds, const Vertex* v, uint32_t count, uint64_t rebuild_key) {
    // Advances even when the draw turns out to mark nothing; pages marked below are stamped with
    // the new value.
    write_epoch++;
    if (count == 0) return;
    float minx = v[0].x, maxx = v[0].x, miny = v[0].y, maxy = v[0].y;
    for (uint32_t i = 1; i < count; i++) {
        minx = std::min(minx, v[i].x), maxx = std::max(maxx, v[i].x);
        miny = std::min(miny, v[i].y), maxy = std::max(maxy, v[i].y);
    }
    if (std::isnan(minx) || std::isnan(maxx) || std::isnan(miny) || std::isnan(maxy)) return;
    auto fl = [](double d) { return int32_t(std::clamp(std::floor(d), -65536.0, 65536.0)); };
    auto ce = [](double d) { return int32_t(std::clamp(std::ceil(d), -65536.0, 65536.0)); };
    int32_t x0 = std::max(int32_t(ds.scissor[0]), fl(minx - 1.0)), y0 = std::max(int32_t(ds.scissor[2]), fl(miny - 1.0));
    int32_t x1 = std::min(int32_t(ds.scissor[1]), ce(maxx + 1.0)), y1 = std::min(int32_t(ds.scissor[3]), ce(maxy + 1.0));
    if (x0 > x1 || y0 > y1) return;
    bool zwrite = ds.zte && !ds.zmsk;
    // Past the buffer's width hw_rect_blocks takes its linear walk and marks other pages, so a
    // remembered rectangle serves only draws on the same side of this test.
    bool wide = uint64_t(x1) >= uint64_t(ds.fbw) * 64;
    // The bits of a word this draw can change. A 24-bit format never touches the top byte; formats
    // other than the 24-bit and 32-bit ones claim every bit.
    uint32_t fbits = ds.fpsm == PSM_CT32 || ds.fpsm == PSM_Z32   ? ~ds.fbmsk
                     : ds.fpsm == PSM_CT24 || ds.fpsm == PSM_Z24 ? ~ds.fbmsk & 0xFFFFFF
                                                                 : ~0u;
    // An equal rebuild_key is accepted without comparing these fields, so the caller has to change
    // the key whenever one of them changes.
    bool same_buffers = pass.mark_fpsm == ds.fpsm && pass.mark_fbp == ds.fbp && pass.mark_fbw == ds.fbw &&
                        pass.mark_bits == fbits && pass.mark_zbp == (zwrite ? ds.zbp : ~0u) &&
                        pass.mark_zpsm == (zwrite ? ds.zpsm : ~0u);
    if (pass.mark_valid && x0 >= pass.mark_x0 && y0 >= pass.mark_y0 && x1 <= pass.mark_x1 && y1 <= pass.mark_y1 &&
        zwrite == pass.mark_zwrite && wide == pass.mark_wide && (rebuild_key == pass.mark_gen || same_buffers))
        return;
    // Remember the rectangle rounded out to whole pages: a later draw inside
    // it marks nothing new.
    auto round_out = [](uint32_t psm, int32_t& a0, int32_t& b0, int32_t& a1, int32_t& b1) {
        const Psm_Geom& g = psm_geom[psm & 63];
        int32_t pw = 1 << g.page_w_log2, ph = 1 << g.page_h_log2;
        a0 = a0 / pw * pw, b0 = b0 / ph * ph, a1 = (a1 / pw + 1) * pw - 1, b1 = (b1 / ph + 1) * ph - 1;
    };
    int32_t rx0 = x0, ry0 = y0, rx1 = x1, ry1 = y1;
    round_out(ds.fpsm, rx0, ry0, rx1, ry1);
    if (zwrite) {
        int32_t zx0 = x0, zy0 = y0, zx1 = x1, zy1 = y1;
        round_out(ds.zpsm, zx0, zy0, zx1, zy1);
        rx0 = std::max(rx0, zx0), ry0 = std::max(ry0, zy0), rx1 = std::min(rx1, zx1), ry1 = std::min(ry1, zy1);
    }
    pass.mark_valid = true;
    pass.mark_x0 = rx0, pass.mark_y0 = ry0, pass.mark_x1 = rx1, pass.mark_y1 = ry1;
    pass.mark_zwrite = zwrite, pass.mark_wide = wide, pass.mark_gen = rebuild_key;
    pass.mark_fpsm = ds.fpsm, pass.mark_fbp = ds.fbp, pass.mark_fbw = ds.fbw, pass.mark_bits = fbits;
    pass.mark_zbp = zwrite ? ds.zbp : ~0u, pass.mark_zpsm = zwrite ? ds.zpsm : ~0u;
    hw_rect_blocks(ds.fpsm, ds.fbp, ds.fbw, x0, y0, x1, y1, fbits, nullptr, nullptr);
    // Depth has no width of its own and uses fbw. Z24 leaves the top byte of each word alone.
    if (zwrite) hw_rect_blocks(ds.zpsm, ds.zbp, ds.fbw, x0, y0, x1, y1, ds.zpsm == PSM_Z24 ? 0xFFFFFF : ~0u, nullptr,
                               nullptr);
}

// Answers whether a primitive can stay in the pass because it is apart from every recorded one.
// Any doubt returns false. Being apart on screen proves nothing unless distinct pixels also have
// distinct memory, which the checks before the loop establish.
bool hw_pass_keep(const Draw_State& ds, const Prim_Shape& shape) {
    // OVERLAP=0 turns the overlap test off: any primitive that hits what the
    // pass wrote ends the pass.
    if (hw.overlap_off || pass.prims_off || pass.prim_count == 0) return false;
    if (ds.fbp != pass.id_fbp || ds.fbw != pass.id_fbw || ds.fpsm != pass.id_fpsm || ds.zpsm != pass.id_zpsm ||
        ds.zbp != pass.id_zbp)
        return false;
    // Pixels past the buffer's width land in the memory of later rows, so shapes that are apart on
    // screen could still share words.
    if (uint64_t(std::max(pass.prims_x1, int32_t(ds.scissor[1]))) >= uint64_t(ds.fbw) * 64) return false;
    int32_t y0 = std::min(pass.prims_y0, int32_t(ds.scissor[2])), y1 = std::max(pass.prims_y1, int32_t(ds.scissor[3]));
    uint32_t rows = uint32_t(y1 - y0 + 1);
    // Takes whole rows over the union of the pass's scissors and this one. Both ends are
    // inclusive, so y 0 to 447 is 448 rows.
    Page_Range fr = page_range_of(page_span(ds.fpsm, ds.fbp, ds.fbw, 0, uint32_t(y0), ds.fbw * 64, rows));
    // A range of 512 pages fills all of local memory and may wrap onto itself.
    if (fr.count >= 512) return false;
    if (pass.prims_zte || ds.zte) {
        Page_Range zr = page_range_of(page_span(ds.zpsm, ds.zbp, ds.fbw, 0, uint32_t(y0), ds.fbw * 64, rows));
        if (zr.count >= 512) return false;
        Page_Set fs{}, zs{};
        page_set_add_range(fs, fr);
        page_set_add_range(zs, zr);
        // If colour and depth share a page, one primitive's depth could fall on another's colour
        // at a different pixel.
        if (fr.count && zr.count && pages_meet(fs, zs)) return false;
    }
    for (uint32_t i = 0; i < pass.prim_count; i++) {
        const Pass_Prim& p = pass.prims[i];
        // The flipped box was stored by hw_pass_note_prim. Only pairs whose boxes overlap go on to
        // the separation test.
        if (boxes_overlap(p.flipped, shape) && !prims_separated(p.shape, shape, hw.edge_bias)) {
            hw_stats.overlap_splits++;
            return false;
        }
    }
    hw_stats.kept++;
    return true;
}

void hw_pass_note_prim(const Draw_State& ds, const Prim_Shape& shape, bool valid) {
    if (pass.prims_off) return;
    // hw_pass_keep can vouch only against a complete list. An invalid shape or a 129th primitive
    // therefore turns the list off until the next reset.
    if (!valid || pass.prim_count == 128) {
        pass.prims_off = true;
        return;
    }
    if (pass.prim_count == 0) {
        pass.id_fbp = ds.fbp, pass.id_fbw = ds.fbw, pass.id_fpsm = ds.fpsm, pass.id_zpsm = ds.zpsm,
        pass.id_zbp = ds.zbp;
        // The first primitive seeds the bounds, since those of the previous pass are still in
        // place; the lines after the branch then widen them.
        pass.prims_y0 = int32_t(ds.scissor[2]), pass.prims_x1 = int32_t(ds.scissor[1]),
        pass.prims_y1 = int32_t(ds.scissor[3]);
        pass.prims_zte = false;
    } else if (ds.fbp != pass.id_fbp || ds.fbw != pass.id_fbw || ds.fpsm != pass.id_fpsm ||
               ds.zpsm != pass.id_zpsm || ds.zbp != pass.id_zbp) {
        // The list describes one set of buffers, so a primitive drawn to others ends its use for
        // the rest of the pass.
        pass.prims_off = true;
        return;
    }
    pass.prims_y0 = std::min(pass.prims_y0, int32_t(ds.scissor[2]));
    pass.prims_y1 = std::max(pass.prims_y1, int32_t(ds.scissor[3]));
    pass.prims_x1 = std::max(pass.prims_x1, int32_t(ds.scissor[1]));
    pass.prims_zte = pass.prims_zte || ds.zte;
    pass.prims[pass.prim_count++] = {shape, box_flip(shape)};
}

// Reports averages since the previous call, using totals kept in static locals: 300 more passes
// over 60 frames print as 5.0. Zero frames divides by 1.
std::string hw_stats_line(uint64_t frames) {
    static uint64_t last_passes, last_prims, last_splits, last_kept;
    double f = frames ? double(frames) : 1.0;
    std::string line = core::fmt("stats: gpu/frame  passes %.1f  prims %.1f  overlap splits %.1f  kept %.1f",
                                 double(hw.pass_count - last_passes) / f, double(hw_stats.prims - last_prims) / f,
                                 double(hw_stats.overlap_splits - last_splits) / f,
                                 double(hw_stats.kept - last_kept) / f);
    last_passes = hw.pass_count, last_prims = hw_stats.prims, last_splits = hw_stats.overlap_splits,
    last_kept = hw_stats.kept;
    return line;
}

}  // namespace ps2::gs
