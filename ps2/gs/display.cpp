// The display read-out: once per vertical blank the displayed rectangle of
// the enabled display circuit becomes the host's 640 x 512 picture, and the
// list of recently shown buffers is kept for the draw state's shown-buffer
// flag and the headless skip of draws into shown buffers.
#include <algorithm>
#include <cstring>

#include "core/core.h"
#include "ps2/gs/draw_internal.h"
#include "ps2/gs/band_internal.h"
#include "ps2/gs/gs_internal.h"
#include "ps2/gs/texcache_internal.h"

namespace ps2::gs {

// Rows lie OUT_W entries apart whatever the picture's width. A conversion writes just its own
// width and height, so entries beyond them keep earlier pixels.
uint32_t sw_output[OUT_W * OUT_H];
Display_Hints display_hints;
// A last base of 0xFFFFFFFF stands for no base seen yet; a real one is nine bits shifted left by
// 5, at most 0x3FE0. The 3 means no recent flip.
Display_State display = {{}, 0, {0xFFFFFFFF, 0xFFFFFFFF}, 3, 0, 0, {0, 0}, 0};
bool display_field = false;
// True while sw_output holds the picture of the last rectangle given to display_unchanged. Every
// path in display_frame that returns without looking at that picture clears it, which forces a
// full conversion next time.
bool display_output_valid = false;

namespace {

constexpr uint32_t PRIV_PMODE = 0x0000, PRIV_SMODE2 = 0x0020, PRIV_DISPFB1 = 0x0070, PRIV_DISPLAY1 = 0x0080,
                   PRIV_DISPFB2 = 0x0090, PRIV_DISPLAY2 = 0x00A0;


// The base is in blocks, 32 to a page. The height is in buffer rows before display_frame's field
// halving and clamping: a DISPLAY height field of 447 with magv 1 gives 448 / 2 = 224.
Shown_Buffer shown_entry(uint64_t dispfb, uint64_t disp) {
    uint32_t dh = uint32_t(bits(disp, 44, 11)), magv = uint32_t(bits(disp, 27, 2));
    return {uint32_t(bits(dispfb, 0, 9)) << 5, uint32_t(bits(dispfb, 9, 6)), uint32_t(bits(dispfb, 15, 5)),
            (dh + 1) / (magv + 1), uint32_t(bits(dispfb, 43, 11))};
}

bool entry_equal(const Shown_Buffer& a, const Shown_Buffer& b) {
    return a.base == b.base && a.fbw == b.fbw && a.psm == b.psm && a.height == b.height && a.y == b.y;
}

// The block span of rows y to y + height of a buffer.
void rect_blocks(uint32_t base, uint32_t fbw, uint32_t psm, uint32_t y, uint32_t height, uint64_t& first,
                 uint64_t& end) {
    // Works in whole rows of pages. With 64 x 32 pages, base 0, fbw 10, y 40 and height 10, rows
    // 40 to 49 lie in page row 1, so the span is blocks 320 up to but not including 640. A zero
    // width or height counts as one page or one row, so the span is not empty.
    Page_Geometry g = page_geometry(psm, 0);
    uint64_t per_row = std::max<uint64_t>(1, uint64_t(fbw) * 64 / g.width);
    uint64_t e = uint64_t(y) + std::max<uint32_t>(height, 1);
    // A span that runs past row 2048 is widened to all 2048 rows, since its rows no longer form
    // one run.
    first = base + per_row * 32 * (e > 2048 ? 0 : y / g.height);
    end = base + per_row * 32 * ((std::min<uint64_t>(e, 2048) + g.height - 1) / g.height);
}

}  // namespace

// Each 5-bit channel moves to the top of its byte and the low three bits stay zero, so 0x7FFF
// becomes 0xFFF8F8F8. Bit 15 is dropped and alpha is forced to 255.
uint32_t display_rgba(uint32_t value, bool is16) {
    if (!is16) return value | 0xFF000000u;
    return 0xFF000000u | ((value & 0x1F) << 3) | ((value << 6) & 0xF800) | ((value << 9) & 0xF80000);
}

void display_rows32(Row_Cursor& c, uint32_t base, uint32_t width, uint32_t x0, uint32_t y0, uint32_t count,
                    uint32_t row_first, uint32_t row_end) {
    for (uint32_t e = row_first; e < row_end; e++) {
        cursor_row(c, base, width, y0 + e);
        uint32_t* out = sw_output + size_t(e) * OUT_W;
        // Pixels up to the next multiple of 8 go singly, because STEP holds only from the left
        // edge of a block. With x0 5, head is 3 and the groups begin at x 8. If count ends sooner,
        // the later loops do nothing.
        uint32_t i = 0, head = (0u - x0) & 7;
        for (; i < count && i != head; i++) out[i] = vram_read_masked(c, cursor_addr_ct32(c, x0 + i)) | 0xFF000000u;
        for (; i + 8 <= count; i += 8) {
            uint32_t a = cursor_addr_ct32(c, x0 + i);
            // Word offsets of the eight pixels of one block row from its leftmost pixel; the words
            // are not consecutive in memory.
            static constexpr uint32_t STEP[8] = {0, 1, 4, 5, 8, 9, 12, 13};
            for (uint32_t k = 0; k < 8; k++) out[i + k] = vram[(a + STEP[k]) & 0xFFFFF] | 0xFF000000u;
        }
        for (; i < count; i++) out[i] = vram_read_masked(c, cursor_addr_ct32(c, x0 + i)) | 0xFF000000u;
    }
}

void display_rows16(Row_Cursor& c, uint32_t base, uint32_t width, uint32_t x0, uint32_t y0, uint32_t count,
                    uint32_t row_first, uint32_t row_end) {
    for (uint32_t e = row_first; e < row_end; e++) {
        cursor_row(c, base, width, y0 + e);
        uint32_t* out = sw_output + size_t(e) * OUT_W;
        for (uint32_t i = 0; i < count; i++) out[i] = display_rgba(vram_read16(cursor_addr16x(c, x0 + i)), true);
    }
}

// The format is not checked here: anything not wide is read as 16-bit, so callers must filter
// first. Output rows follow the row number, so calls with separate row ranges write separate rows.
void display_copy(const Display_Rect& r, uint32_t row_first, uint32_t row_end) {
    Row_Cursor c = psm_info(r.psm);
    if (c.wide)
        display_rows32(c, r.fbp, r.fbw, r.dbx, r.dby, uint32_t(r.width), row_first, row_end);
    else
        display_rows16(c, r.fbp, r.fbw, r.dbx, r.dby, uint32_t(r.width), row_first, row_end);
}

// Takes a half-open block range. The first overlap with a listed buffer sets a latch that turns
// the headless skip off; display_update keeps it off until display_reset or a restored state
// clears the latch.
void display_touch(uint32_t first, uint32_t end) {
    if (display.overwritten) return;
    for (int64_t i = 0; i < display.count && i < 4; i++) {
        const Shown_Buffer& s = display.shown[i];
        uint64_t f, e;
        rect_blocks(s.base, s.fbw, s.psm, s.y, s.height, f, e);
        if (first < e && f < end) {
            display.overwritten = 1;
            display.headless_skip = 0;
            if (display_hints.draw_skip)
                core::eprintf_line(
                    "gs: shown buffer at block %x read back from block %x; headless draw skip off until the display "
                    "resets",
                    s.base, first);
            return;
        }
    }
}

void display_touch_rect(uint32_t base, uint32_t width, uint32_t psm, uint32_t y, uint32_t height) {
    uint64_t f, e;
    rect_blocks(base, width, psm, y, height, f, e);
    display_touch(uint32_t(f), uint32_t(std::min<uint64_t>(e, 0xFFFFFFFFu)));
}

void display_update(uint64_t pmode) {
    bool flipped = false;
    for (int circuit = 0; circuit < 2; circuit++) {
        if (!(pmode & (1u << circuit))) continue;
        Shown_Buffer n = shown_entry(gs_priv_read(circuit ? PRIV_DISPFB2 : PRIV_DISPFB1),
                                     gs_priv_read(circuit ? PRIV_DISPLAY2 : PRIV_DISPLAY1));
        // The first base seen on a circuit is recorded without counting as a flip.
        if (n.base != display.last_base[circuit]) {
            if (display.last_base[circuit] != 0xFFFFFFFF) flipped = true;
            display.last_base[circuit] = n.base;
        }
        // All listed buffers share width, format and height; base and y may differ. A buffer of
        // another shape, or a fifth distinct one, empties the list and starts it again with the
        // new entry.
        bool mixed = false, listed = false;
        for (int64_t i = 0; i < display.count && i < 4; i++) {
            const Shown_Buffer& s = display.shown[i];
            if (s.fbw != n.fbw || s.psm != n.psm || s.height != n.height) mixed = true;
            if (entry_equal(s, n)) listed = true;
        }
        if (listed && !mixed) continue;
        if (mixed || display.count >= 4) display.count = 0;
        display.shown[display.count++] = n;
        gs_gen++;
    }
    // Counts 0 at a flip, then 1 and 2, and stays at 3 until the next flip. The skip is thus
    // possible at the flip's vertical blank and the two after it.
    if (flipped)
        display.vblanks_since_flip = 0;
    else if (display.vblanks_since_flip >= -1 && display.vblanks_since_flip <= 1)
        display.vblanks_since_flip++;
    else
        display.vblanks_since_flip = 3;
    uint8_t skip = uint8_t(display_hints.draw_skip && !display_hints.state_tests && display.vblanks_since_flip != 3 &&
                           !display.overwritten);
    // Each direction is logged once, so a skip that toggles often does not flood the log.
    if (display_hints.draw_skip && skip != display.headless_skip && !display.logged[skip]) {
        display.logged[skip] = 1;
        core::eprintf_line("gs: headless skip of shown-buffer draws %s (%d shown); later toggles not logged",
                           skip ? "on" : "off", display.count);
    }
    display.headless_skip = skip;
}

// The last log key and the logged flags survive, so a reset does not repeat those messages.
void display_reset() {
    display.count = 0;
    display.overwritten = 0;
    display.headless_skip = 0;
    display.last_base[0] = display.last_base[1] = 0xFFFFFFFF;
    display.vblanks_since_flip = 3;
}

// Asking has a side effect: the rectangle and epoch are recorded as converted. On false the caller
// must convert at once, or the next call would report a stale picture as current.
bool display_unchanged(const Display_Rect& r) {
    // The main cache's clock is the epoch: every page written since the
    // last conversion is stamped above it at the next synchronisation.
    static Display_Rect last{};
    static uint64_t last_epoch = 0;
    Tex_Cache& c = tc_main_cache;
    // Pending page writes must be stamped before the stamps are compared, or a changed page would
    // look old.
    tc_sync_stamps(c);
    bool same = display_output_valid && r.fbp == last.fbp && r.fbw == last.fbw && r.psm == last.psm &&
                r.dbx == last.dbx && r.dby == last.dby && r.width == last.width && r.height == last.height &&
                r.fbw != 0;
    if (same) {
        Page_Set pages{};
        page_mask_rect(r.psm, r.fbp, r.fbw, r.dbx, r.dby, uint32_t(r.dbx + r.width), uint32_t(r.dby + r.height), pages);
        for (uint32_t p = 0; p < 512 && same; p++)
            if (pages.bits[p / 64] >> (p % 64) & 1) same = c.stamps[p] <= last_epoch;
    }
    last = r;
    // If the clock is 7, the epoch becomes 7 and the clock 8, so pages stamped from then on exceed
    // the epoch and count as changed.
    last_epoch = c.clock++;
    display_output_valid = true;
    return same;
}

void display_state_get(Display_State& out) {
    gst_join(Gst_Join::Probe);
    out = display;
}

void display_state_set(const Display_State& in) {
    gst_join(Gst_Join::Probe);
    display = in;
    gs_gen++;
}

// The bytes are the raw memory image of the state, so they fit just a build with the same
// structure layout.
std::vector<uint8_t> display_state_get() {
    gst_join(Gst_Join::Probe);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&display);
    return std::vector<uint8_t>(p, p + sizeof display);
}

void display_state_set(std::span<const uint8_t> copy) {
    gst_join(Gst_Join::Probe);
    CORE_CHECK(copy.size() == sizeof display, "display_state_set: %d bytes, not %d", copy.size(), sizeof display);
    std::memcpy(&display, copy.data(), sizeof display);
    gs_gen++;
}

Display_Size display_frame() {
    if (band_count >= 2) band_drain();
    // The host's flag means a new picture was made: set only when this
    // read-out converts.
    display_hints.fresh = false;
    uint64_t pmode = gs_priv_read(PRIV_PMODE);
    // Runs before any early return, so the shown list and flip count advance even when no picture
    // is converted.
    display_update(pmode);
    Display_Size size;
    if (!(pmode & 3)) {
        display_output_valid = false;
        if (hw_on) hw_present(0, 0, 0, 0, 0, 0, 0);
        return size;
    }
    // With both circuits enabled, circuit 1 alone is shown.
    int circuit = (pmode & 1) ? 1 : 2;
    uint64_t dispfb = gs_priv_read(circuit == 1 ? PRIV_DISPFB1 : PRIV_DISPFB2);
    uint64_t disp = gs_priv_read(circuit == 1 ? PRIV_DISPLAY1 : PRIV_DISPLAY2);
    Display_Rect r;
    r.fbp = uint32_t(bits(dispfb, 0, 9)) << 5;
    r.fbw = uint32_t(bits(dispfb, 9, 6));
    r.psm = uint32_t(bits(dispfb, 15, 5));
    r.dbx = uint32_t(bits(dispfb, 32, 11));
    r.dby = uint32_t(bits(dispfb, 43, 11));
    uint32_t magh = uint32_t(bits(disp, 23, 4)), magv = uint32_t(bits(disp, 27, 2));
    // Sizes are stored less one and in magnified units: a width field of 2559 with magh 3 gives
    // 2560 / 4 = 640.
    int32_t width = int32_t(bits(disp, 32, 12) + 1) / int32_t(magh + 1);
    int32_t height = int32_t(bits(disp, 44, 11) + 1) / int32_t(magv + 1);
    display_field = (gs_priv_read(PRIV_SMODE2) & 3) == 3;
    if (display_field) height /= 2;

    // The key leaves out the buffer base, so flipping between buffers of one layout does not log a
    // line each time.
    uint64_t key = (dispfb & ~0x1FFull) ^ (pmode << 7) ^ (disp << 1);
    if (key != display.last_key) {
        display.last_key = key;
        core::eprintf_line("gs: display c%d fbp %x fbw %d psm %x at %d,%d size %dx%d (mag %d,%d)", circuit, r.fbp,
                           r.fbw, r.psm, r.dbx, r.dby, width, height, magh, magv);
    }
    // The clamp keeps the conversion inside sw_output.
    width = std::min(width, OUT_W);
    height = std::min(height, OUT_H);
    size.width = width;
    size.height = height;
    r.width = uint64_t(width);
    r.height = uint64_t(height);
    if (hw_on) {
        display_output_valid = false;
        hw_present(r.psm, r.fbp, r.fbw, r.dbx, r.dby, uint32_t(width), uint32_t(height));
        return size;
    }
    if (display_hints.display_skip) {
        display_output_valid = false;
        return size;
    }
    // Must stay the last test before converting, because it records the picture as made.
    if (display_unchanged(r)) return size;
    display_hints.fresh = true;
    Row_Cursor c = psm_info(r.psm);
    // The row copiers handle wide and these two 16-bit formats; others go pixel by pixel through
    // texel_read.
    if (c.valid && (c.wide || r.psm == PSM_CT16 || r.psm == PSM_CT16S)) {
        if (band_count >= 2 && height >= 2)
            band_display(r);
        else
            display_copy(r, 0, uint32_t(height));
    } else {
        bool is16 = r.psm == PSM_CT16 || r.psm == PSM_CT16S;
        for (int32_t i = 0; i < height; i++)
            for (int32_t j = 0; j < width; j++)
                sw_output[i * OUT_W + j] =
                    display_rgba(texel_read(r.psm, r.fbp, r.fbw, r.dbx + uint32_t(j), r.dby + uint32_t(i)), is16);
    }
    return size;
}

}  // namespace ps2::gs
