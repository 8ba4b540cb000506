// Transfers in and out of GS local memory and CLUT loads. A TRXDIR write
// arms a host-to-local or local-to-host transfer, copies local to local at
// once, or cancels; image data then arrives in chunks of any size, so a pixel
// may be split between two chunks and waits in a small bit buffer. Every
// coordinate wraps at 2048 and every address inside the 4 MiB.
#include <algorithm>
#include <cstring>

#include "ps2/gs/gs.h"
#include "ps2/gs/gs_internal.h"
#include "ps2/gs/texdump_internal.h"
#include "ps2/gs/texcache_internal.h"

namespace ps2::gs {

// Moves pixels between the host and local memory and fills the CLUT, with xfer as the state that
// ties the calls together: the rectangle, the position in it and the bits of a pixel not yet
// complete. trxdir arms it, transfer or transfer_read then consumes it chunk by chunk, and advance
// or transfer_upload clears active at the last pixel. Without the GPU renderer, transfer marks the
// destination pages and writes to host memory; with it, the pixels go to hw_upload, and to host
// memory as well while texture tracking is on. clut_load stands apart and reads its source through
// clut_copy.
Xfer xfer;
uint32_t clut[512];
// The CBP values remembered by clut_load: CLD 2 and 4 use this one, CLD 3 and 5 the other.
uint32_t cbp0 = 0;
uint32_t cbp1 = 0;
// Goes up when a load on the host changes at least one bit of the CLUT; the GPU path raises gs_gen
// alone.
uint64_t clut_gen = 0;
Upload_Counts upload_counts;

namespace {

// Gives the place of CLUT entry i inside a 16 by 16 pixel square at block 0. Bit 3 of i selects
// the odd row and bit 4 the right half, so entries 8 to 15 lie below 0 to 7, and entry 16 sits at
// x 8, y 0. The square spans 256 pixels, so an offset fits in a byte.
std::array<uint8_t, 256> make_clut_table(bool wide) {
    std::array<uint8_t, 256> t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t x = (i % 8) + 8 * ((i / 16) % 2), y = ((i / 8) % 2) + 2 * (i / 32);
        t[i] = uint8_t(wide ? addr_ct32(PSM_CT32, 0, 1, x, y) : addr_ct16(PSM_CT16, 0, 1, x, y));
    }
    return t;
}


// The 64-bit one matters at 32 bits per pixel, where a 32-bit shift would be undefined.
uint64_t pixel_mask(uint32_t bpp) { return (1ull << bpp) - 1; }

// Moves to the next pixel of the rectangle; after the last one the transfer
// ends.
void advance() {
    if (++xfer.x < xfer.w) return;
    xfer.x = 0;
    if (++xfer.y < xfer.h) return;
    xfer.active = false;
}

void put_pixel(uint32_t value) {
    texel_write(xfer.psm, xfer.bp, xfer.bw, (xfer.x0 + xfer.x) & 2047, (xfer.y0 + xfer.y) & 2047, value);
    advance();
}

uint32_t cur_x() { return (xfer.x0 + xfer.x) & 2047; }
uint32_t cur_y() { return (xfer.y0 + xfer.y) & 2047; }

uint32_t load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
// Reads exactly three bytes, so the last pixel of a chunk does not touch memory beyond the data.
uint32_t load24(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16; }

// Writes pixels 0 to count - 1 in order: G of them with one store of the
// group where the row is aligned and G remain in the row and in the data
// (and, for pixels packed two to a byte, the group starts a byte), else one
// at a time.
template <uint32_t G, bool Nibbles = false, class Group, class One>
void write_grouped(size_t count, Group group, One one) {
    size_t i = 0;
    while (i < count && xfer.active) {
        if ((cur_x() & (G - 1)) == 0 && xfer.w - xfer.x >= G && count - i >= G && (!Nibbles || (i & 1) == 0)) {
            group(i);
            i += G;
            // Stops one short so that advance() takes the last step and handles the end of the row
            // and of the transfer in one place: from x 8 in a row of 16, x goes to 15, then
            // advance() starts the next row.
            xfer.x += G - 1;
            advance();
            continue;
        }
        put_pixel(one(i));
        i++;
    }
}

void xfer_write_32(const uint8_t* p, size_t pixels) {
    // Eight pixels of a row segment lie in one block row as four pairs of
    // words.
    write_grouped<8>(
        pixels,
        [&](size_t i) {
            uint32_t w = addr_ct32(xfer.psm, xfer.bp, xfer.bw, cur_x(), cur_y());
            for (uint32_t k = 0; k < 4; k++) std::memcpy(&vram[w + 4 * k], p + 4 * (i + 2 * k), 8);
        },
        [&](size_t i) { return load32(p + 4 * i); });
}

void xfer_write_24(const uint8_t* p, size_t pixels) {
    // Word offsets of eight neighbouring pixels from the first: pairs four words apart, the same
    // layout that xfer_write_32 fills with 8-byte copies.
    static constexpr uint32_t offs[8] = {0, 1, 4, 5, 8, 9, 12, 13};
    write_grouped<8>(
        pixels,
        [&](size_t i) {
            uint32_t w = addr_ct32(xfer.psm, xfer.bp, xfer.bw, cur_x(), cur_y());
            for (uint32_t k = 0; k < 8; k++) {
                uint32_t& d = vram[w + offs[k]];
                // The top byte of the word survives, because the formats T8H, T4HL and T4HH keep
                // their texels there.
                d = (d & 0xFF000000) | load24(p + 3 * (i + k));
            }
        },
        [&](size_t i) { return load24(p + 3 * i); });
}

void xfer_write_t8(const uint8_t* p, size_t pixels) {
    write_grouped<16>(
        pixels,
        [&](size_t i) {
            const uint8_t* row = column_table8[cur_y() % 16];
            // One address calculation serves the group: taking away the table's offset for the
            // first pixel leaves a base to which the other fifteen offsets are added.
            uint32_t base = addr_t8(xfer.bp, xfer.bw, cur_x(), cur_y()) - row[0];
            for (uint32_t k = 0; k < 16; k++) local_mem8()[base + row[k]] = p[i + k];
        },
        [&](size_t i) { return uint32_t(p[i]); });
}

uint32_t nibble(const uint8_t* p, size_t i) { return (p[i / 2] >> ((i & 1) * 4)) & 0xF; }

void xfer_write_t4(const uint8_t* p, size_t bytes) {
    uint8_t* m = local_mem8();
    write_grouped<32, true>(
        bytes * 2,
        [&](size_t i) {
            // One row of a column holds only low or only high nibbles.
            const uint16_t* row = column_table4[cur_y() % 16];
            uint32_t base = addr_t4(xfer.bp, xfer.bw, cur_x(), cur_y()) - row[0];
            uint32_t shift = (row[0] & 1) * 4;
            // Masks the half of the byte that must survive: shift 0 writes the low nibble and
            // keeps 0xF0, shift 4 writes the high one and keeps 0x0F.
            uint8_t keep = uint8_t(0xF0 >> shift);
            // i is even here, since write_grouped starts a nibble group only on a byte boundary;
            // an odd i would shift the whole group by a pixel.
            const uint8_t* src = p + i / 2;
            for (uint32_t k = 0; k < 32; k += 2) {
                uint8_t s = src[k / 2];
                uint8_t& lo = m[((base + row[k]) / 2) & (4 * VRAM_WORDS - 1)];
                lo = uint8_t((lo & keep) | ((s & 0xF) << shift));
                uint8_t& hi = m[((base + row[k + 1]) / 2) & (4 * VRAM_WORDS - 1)];
                hi = uint8_t((hi & keep) | ((s >> 4) << shift));
            }
        },
        [&](size_t i) { return nibble(p, i); });
}

// The pixel-by-pixel road for formats without a grouped writer. A pixel cut off at the end is not
// written, so transfer_write passes whole pixels and feeds the rest to xfer_byte.
void xfer_write_any(const uint8_t* p, size_t bytes, uint32_t bpp) {
    switch (bpp) {
    case 8:
        for (size_t i = 0; i < bytes && xfer.active; i++) put_pixel(p[i]);
        break;
    case 16:
        for (size_t i = 0; i + 2 <= bytes && xfer.active; i += 2) put_pixel(uint32_t(p[i]) | uint32_t(p[i + 1]) << 8);
        break;
    case 24:
        for (size_t i = 0; i + 3 <= bytes && xfer.active; i += 3) put_pixel(load24(p + i));
        break;
    case 32:
        for (size_t i = 0; i + 4 <= bytes && xfer.active; i += 4) put_pixel(load32(p + i));
        break;
    default:
        for (size_t i = 0; i < bytes * 2 && xfer.active; i++) put_pixel(nibble(p, i));
        break;
    }
}

void feed_bits(uint8_t byte) {
    // Bytes stack up from the low end, so the first byte of a pixel becomes its lowest bits. The
    // test avoids a shift by 64 or more, which is undefined.
    if (xfer.nbits < 64) xfer.bits |= uint64_t(byte) << xfer.nbits;
    xfer.nbits += 8;
}

// The Vulkan renderer's road: pixels go to the GPU copy of local memory.
void transfer_upload(std::span<const uint8_t> data) {
    uint32_t bpp = psm_bpp(xfer.psm);
    uint64_t total = uint64_t(xfer.w) * xfer.h, done = uint64_t(xfer.y) * xfer.w + xfer.x;
    // Counts the pixels that the held bits and the new data complete, capped at what the rectangle
    // still lacks: at 24 bits, 8 held bits and 5 bytes make 48 bits, so 2 pixels.
    uint64_t n = std::min<uint64_t>((xfer.nbits + 8 * uint64_t(data.size())) / bpp, total - done);
    size_t used = 0;
    if (bpp == 32 && xfer.nbits == 0) {
        // Whole words in place where the data is aligned: hw_upload only
        // copies them into the slot's staging, so no scratch copy is needed.
        if (reinterpret_cast<uintptr_t>(data.data()) % alignof(uint32_t) == 0) {
            hw_upload(xfer.psm, xfer.bp, xfer.bw, xfer.x0, xfer.y0, xfer.w, uint32_t(done),
                      std::span<const uint32_t>(reinterpret_cast<const uint32_t*>(data.data()), n));
        } else {
            std::span<uint32_t> px = gst_temp_words(n);
            if (n) std::memcpy(px.data(), data.data(), n * 4);
            hw_upload(xfer.psm, xfer.bp, xfer.bw, xfer.x0, xfer.y0, xfer.w, uint32_t(done), px);
        }
        used = n * 4;
    } else if (n > 0) {
        std::span<uint32_t> px = gst_temp_words(n);
        uint64_t k = 0;
        while (k < n && used < data.size()) {
            feed_bits(data[used++]);
            while (xfer.nbits >= bpp && k < n) {
                px[k++] = uint32_t(xfer.bits & pixel_mask(bpp));
                xfer.bits >>= bpp;
                xfer.nbits -= bpp;
            }
        }
        hw_upload(xfer.psm, xfer.bp, xfer.bw, xfer.x0, xfer.y0, xfer.w, uint32_t(done), px);
    }
    done += n;
    if (done == total) {
        xfer.active = false;
        return;
    }
    // The position is set from the pixel count because this road does not call advance(). The
    // leftover bytes then enter the bit buffer, where the next chunk completes them.
    xfer.x = uint32_t(done % xfer.w);
    xfer.y = uint32_t(done / xfer.w);
    while (used < data.size()) feed_bits(data[used++]);
}

}  // namespace

const std::array<uint8_t, 256> clut_table32 = make_clut_table(true);
const std::array<uint8_t, 256> clut_table16 = make_clut_table(false);

// Runs before any pixel is written, so that work depending on the old contents can be settled and
// cached texels dropped. transfer passes the full rectangle for each chunk, not just the rows that
// the chunk covers.
void xfer_dest_mark(uint32_t bp, uint32_t bw, uint32_t psm, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h) {
    if (haz_on) haz_xfer(psm, bp, bw, x0, y0, w, h);
    Page_Set p{};
    page_mask_rect(psm, bp, bw, x0, y0, x0 + w, y0 + h, p);
    if (band_count >= 2) band_mark_pages(p);
    tc_pages_written(tc_main_cache, p);
    for (int i = 0; i < 8; i++) rb_pages.bits[i] |= p.bits[i];
}

void trxdir(uint32_t value) {
    uint64_t bb = state.regs[REG_BITBLTBUF], pos = state.regs[REG_TRXPOS], reg = state.regs[REG_TRXREG];
    uint32_t sbp = uint32_t(bits(bb, 0, 14)), sbw = uint32_t(bits(bb, 16, 6)), spsm = uint32_t(bits(bb, 24, 6));
    uint32_t dbp = uint32_t(bits(bb, 32, 14)), dbw = uint32_t(bits(bb, 48, 6)), dpsm = uint32_t(bits(bb, 56, 6));
    uint32_t ssax = uint32_t(bits(pos, 0, 11)), ssay = uint32_t(bits(pos, 16, 11));
    uint32_t dsax = uint32_t(bits(pos, 32, 11)), dsay = uint32_t(bits(pos, 48, 11));
    uint32_t rrw = uint32_t(bits(reg, 0, 12)), rrh = uint32_t(bits(reg, 32, 12));
    uint32_t dir = value & 3;
    if (dir == 3) {
        xfer.active = false;
        return;
    }
    if (dir == 2) {
        display_touch_rect(sbp, sbw, spsm, ssay, rrh);
        if (hw_on) {
            hw_copy(sbp, sbw, spsm, dbp, dbw, dpsm, ssax, ssay, dsax, dsay, rrw, rrh);
            return;
        }
        // The source must be up to date in host memory before texel_read looks at it.
        band_sync_rect(spsm, sbp, sbw, ssax, ssay, rrw, rrh);
        xfer_dest_mark(dbp, dbw, dpsm, dsax, dsay, rrw, rrh);
        // A forward copy whatever TRXPOS's direction bits say: each source
        // pixel is read just before its destination is written.
        for (uint32_t i = 0; i < rrh; i++)
            for (uint32_t j = 0; j < rrw; j++) {
                uint32_t v = texel_read(spsm, sbp, sbw, (ssax + j) & 2047, (ssay + i) & 2047);
                texel_write(dpsm, dbp, dbw, (dsax + j) & 2047, (dsay + i) & 2047, v);
            }
        return;
    }
    bool out = dir == 1;
    // Direction picks the source or the destination half of the registers. The zeros reset the
    // position and the bit buffer, so part of a pixel left by an earlier transfer cannot leak into
    // this one.
    xfer = Xfer{true,        out ? sbp : dbp, out ? sbw : dbw, out ? spsm : dpsm, out ? ssax : dsax, out ? ssay : dsay,
                rrw,         rrh,             0,               0,                 0,                 0,
                out};
    // advance() tests for the end only after a pixel has been handled, so an armed empty rectangle
    // would still move one.
    if (xfer.w == 0 || xfer.h == 0) {
        xfer.active = false;
        return;
    }
    if (out) {
        display_touch_rect(xfer.bp, xfer.bw, xfer.psm, xfer.y0, xfer.h);
        // transfer_read takes pixels from host memory, so what the GPU holds has to come back
        // first.
        if (hw_on) hw_download_all();
    }
}

void xfer_byte(uint8_t byte, uint32_t bpp) {
    if (!xfer.active) return;
    feed_bits(byte);
    // A loop, since one byte holds two 4-bit pixels; the check inside drops the second when the
    // first has completed the rectangle.
    while (xfer.nbits >= bpp) {
        uint32_t px = uint32_t(xfer.bits & pixel_mask(bpp));
        xfer.nbits -= bpp;
        xfer.bits >>= bpp;
        put_pixel(px);
        if (!xfer.active) return;
    }
}

void transfer_write(std::span<const uint8_t> data) {
    uint32_t bpp = psm_bpp(xfer.psm);
    size_t i = 0, n = data.size();
    while (xfer.nbits != 0 && i < n) xfer_byte(data[i++], bpp);
    if (!xfer.active) return;
    size_t left = n - i;
    // The bytes that form complete pixels: with 10 bytes left at 24 bits, 80 - 8 bits give 9
    // bytes, and the tenth waits in the bit buffer. The counters below go by this amount, even if
    // the rectangle ends sooner.
    size_t whole = (8 * left - (8 * left) % bpp) / 8;
    const uint8_t* p = data.data() + i;
    switch (xfer.psm) {
    case PSM_CT32: case PSM_Z32: xfer_write_32(p, whole / 4); break;
    case PSM_T4:
        upload_counts.psmt4 += 2 * whole;
        xfer_write_t4(p, whole);
        break;
    case PSM_T8:
        upload_counts.psmt8 += whole;
        xfer_write_t8(p, whole);
        break;
    case PSM_CT24: case PSM_Z24:
        upload_counts.ct24 += whole / 3;
        xfer_write_24(p, whole / 3);
        break;
    default:
        upload_counts.transfer_px += whole * 8 / bpp;
        xfer_write_any(p, whole, bpp);
        break;
    }
    for (size_t k = i + whole; k < n; k++) xfer_byte(data[k], bpp);
}

void transfer(std::span<const uint8_t> data) {
    if (!xfer.active || xfer.out) return;
    if (!hw_on) {
        xfer_dest_mark(xfer.bp, xfer.bw, xfer.psm, xfer.x0, xfer.y0, xfer.w, xfer.h);
        transfer_write(data);
        return;
    }
    if (tex_active) {
        // Both roads must consume the same chunk. transfer_write moves the position and the bit
        // buffer, so they are put back before transfer_upload reads them.
        Xfer saved = xfer;
        transfer_write(data);
        xfer = saved;
        xfer.out = false;
    }
    transfer_upload(data);
}

void transfer_read(std::span<uint8_t> out) {
    gst_join(Gst_Join::Readback);
    // Only a local-to-host transfer owns the bit buffer; while a host-to-local
    // transfer waits for the rest of a split pixel, a read must not take it.
    if (!xfer.out) {
        std::fill(out.begin(), out.end(), uint8_t(0));
        return;
    }
    if (xfer.active) band_drain();
    uint32_t bpp = psm_bpp(xfer.psm);
    for (uint8_t& b : out) {
        // Refills to at least eight bits: two pixels at 4 bits, one at the wider formats. Once the
        // rectangle is exhausted, the remaining bits drain and further bytes come out as zero.
        if (xfer.nbits <= 7 && xfer.active) {
            while (xfer.nbits < 8 && xfer.active) {
                uint64_t px = texel_read(xfer.psm, xfer.bp, xfer.bw, cur_x(), cur_y()) & pixel_mask(bpp);
                xfer.bits |= px << xfer.nbits;
                xfer.nbits += bpp;
                advance();
            }
        }
        b = uint8_t(xfer.bits);
        xfer.bits >>= 8;
        xfer.nbits = xfer.nbits >= 8 ? xfer.nbits - 8 : 0;
    }
}

// Copies entries first to end - 1 of a load whose entry 0 goes to CLUT index base, wrapping at
// 512. The result collects the differing bits, so it is zero exactly when nothing changed. A
// partial range lets tdump_clut_check restore one row of 16.
uint32_t clut_copy(uint32_t cpsm, uint32_t cbp, uint32_t cbw, uint32_t cou, uint32_t cov, bool csm2, uint32_t base,
                   uint32_t first, uint32_t end) {
    uint32_t changed = 0;
    for (uint32_t i = first; i < end; i++) {
        uint32_t v;
        if (csm2) {
            v = texel_read(cpsm, cbp, cbw, cou * 16 + i, cov);
        } else if (cpsm == PSM_CT32 || cpsm == PSM_CT24) {
            v = vram[(cbp * 64 + clut_table32[i & 255]) & (VRAM_WORDS - 1)];
            if (cpsm == PSM_CT24) v &= 0x00FFFFFF;
        } else if (cpsm == PSM_CT16 || cpsm == PSM_CT16S) {
            v = local_mem16()[(cbp * 128 + clut_table16[i & 255]) & (2 * VRAM_WORDS - 1)];
        } else {
            v = 0;
        }
        uint32_t& e = clut[(base + i) & 511];
        changed |= v ^ e;
        e = v;
    }
    return changed;
}

void clut_load(uint64_t tex0) {
    uint32_t cbp = uint32_t(bits(tex0, 37, 14)), cld = uint32_t(bits(tex0, 61, 3));
    // CLD 1 to 3 load unconditionally, 2 and 3 also remembering CBP. 4 and 5 load only when CBP
    // differs from the remembered one, even if the memory behind it has changed; other values do
    // nothing.
    switch (cld) {
    case 1: break;
    case 2: cbp0 = cbp; break;
    case 3: cbp1 = cbp; break;
    case 4:
        if (cbp == cbp0) return;
        cbp0 = cbp;
        break;
    case 5:
        if (cbp == cbp1) return;
        cbp1 = cbp;
        break;
    default: return;
    }
    uint32_t cpsm = uint32_t(bits(tex0, 51, 4));
    if (cpsm == 1) cpsm = 0;
    // The mask covers the PSM field at bits 20 to 25 except its bit 3, so 0x13 (T8) and 0x1B (T8H)
    // both match and take 256 entries.
    uint32_t entries = (tex0 & 0x3700000) == 0x1300000 ? 256 : 16;
    bool csm2 = bits(tex0, 55, 1);
    uint32_t base = uint32_t(bits(tex0, 56, 5)) * 16;
    uint64_t texclut = state.regs[REG_TEXCLUT];
    uint32_t cbw = uint32_t(bits(texclut, 0, 6)), cou = uint32_t(bits(texclut, 6, 6)),
             cov = uint32_t(bits(texclut, 12, 10));
    if (csm2) {
        display_touch_rect(cbp, cbw, cpsm, cov, 1);
        band_sync_rect(cpsm, cbp, cbw, cou * 16, cov, entries, 1);
    } else {
        // Four blocks are covered even for 16 entries.
        display_touch(cbp, cbp + 4);
        band_sync_range(cbp, cbp + 4);
    }
    // Dumps and packs keep each load to rebuild the host's CLUT at binds.
    if (tex_active) tdump_clut(cpsm, cbp, cbw, cou, cov, csm2, entries, base);
    if (hw_on) {
        if (hw_clut_load(cpsm, cbp, cbw, cou, cov, csm2, entries, base)) gs_gen++;
        return;
    }
    // Reloading an identical palette leaves both counters alone, so state keyed to them stays
    // valid.
    if (clut_copy(cpsm, cbp, cbw, cou, cov, csm2, base, 0, entries) != 0) {
        clut_gen++;
        gs_gen++;
    }
}

}  // namespace ps2::gs
