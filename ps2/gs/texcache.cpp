// The texture cache: decoded 16 x 16 tiles of the texture levels that draws
// sample, so that a texel costs an array read instead of a swizzled read
// and a conversion. Each instance knows the pages every cached level was
// decoded from and when each page was last written: a level whose pages
// were written since its last validation loses its tiles, and a level that
// the bound draw itself writes is never cached (its texels come straight
// from local memory while the draw changes them).
#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/core.h"
#include "ps2/gs/gs_internal.h"
#include "ps2/gs/texcache_internal.h"

namespace ps2::gs {

// Answers texel reads with decoded tiles, filled on first touch. tc_bind ties a cache to a draw
// and forgets the previous level lookups; the next read of a level runs tc_lookup, which picks a
// slot by key and palette, and tile_at decodes a missing block through tc_fill. Writes are
// gathered in pending, and the next tc_lookup turns them into page stamps that it compares with
// the slot's own. A key for the last tile short-cuts repeated reads, so releasing, evicting or
// rebinding has to clear it.
Tex_Cache tc_main_cache;
Tex_Cache* tc_main = &tc_main_cache;
bool tc_direct = false;

namespace {

constexpr uint32_t PRIM_VERTICES[8] = {1, 2, 2, 3, 3, 3, 2, 1};

struct Tc_Start {
    Tc_Start() { tc_init(tc_main_cache, clut, &clut_gen); }
} tc_start;

// Converting an out-of-range float to int is undefined in C++, so such values saturate. NaN fails
// both comparisons and then v > 0, and comes out as INT32_MIN.
int32_t trunc_i32(float v) {
    if (!(v > -2147483648.0f && v < 2147483648.0f)) return v > 0 ? INT32_MAX : INT32_MIN;
    return int32_t(v);
}

// Gives the slot's tiles back to the free list and empties its map; the key goes too, as key_tile
// may point at one of them. The walk is sized from the slot's height and tiles_per_row, so it must
// run before either is replaced: a 100 x 40 level has 3 rows of 7 tiles, 21 map entries.
void tc_release(Tex_Cache& c, Tc_Slot& s) {
    uint32_t rows = (s.k.height + 15) / 16, n = std::min<uint32_t>(rows * s.tiles_per_row, TC_MAP);
    for (uint32_t i = 0; i < n; i++) {
        uint16_t m = s.map[i];
        if (!m) continue;
        c.owners[m - 1].e = uint16_t(TC_ENTRIES);
        c.free[c.free_count++] = uint16_t(m - 1);
        s.map[i] = 0;
    }
    s.tile_count = 0;
    c.key = TC_NO_KEY;
}

// Takes an unused slot first, then the least recently used. Slots in level_slot are passed over
// because the current draw still reads through them; 7 levels cannot fill 64 slots.
uint32_t tc_victim(const Tex_Cache& c) {
    for (uint32_t i = 0; i < TC_ENTRIES; i++)
        if (!c.slots[i].used) return i;
    int32_t best = -1;
    for (uint32_t i = 0; i < TC_ENTRIES; i++) {
        bool bound = false;
        for (int32_t l : c.level_slot) bound |= l == int32_t(i);
        if (bound) continue;
        if (best < 0 || c.slots[i].last_use < c.slots[uint32_t(best)].last_use) best = int32_t(i);
    }
    if (best < 0) CORE_STOP("best >= 0");
    return uint32_t(best);
}

// Hands out released tiles first, then ones never used, then goes round robin over the full pool.
// By that stage each tile has an owner, whose map entry must be cleared or it would go on pointing
// at another level's texels. The key may name the evicted tile and is dropped.
uint32_t tc_alloc(Tex_Cache& c) {
    if (c.free_count) return c.free[--c.free_count];
    if (c.fresh < TC_TILES) return c.fresh++;
    uint32_t t = c.evict;
    c.evict = (c.evict + 1) % TC_TILES;
    c.key = TC_NO_KEY;
    Tc_Owner o = c.owners[t];
    if (!(o.e < TC_ENTRIES)) CORE_STOP("o.e < TC_ENTRIES");
    c.slots[o.e].map[o.pos] = 0;
    c.slots[o.e].tile_count--;
    return t;
}

uint32_t tc_fill(Tex_Cache& c, Tc_Slot& s, uint32_t slot, const Draw_Tex& tex, uint32_t level, uint32_t col,
                 uint32_t row) {
    uint32_t t = tc_alloc(c);
    uint32_t x0 = col * 16, y0 = row * 16;
    // At the right and bottom edges only the part inside the level is decoded: column 2 of a level
    // 40 wide gets 8 texels per row. The rest keeps old contents, which the bounds checks in
    // tile_at keep from being read.
    tc_decode(c.tiles[t], tex, level, x0, y0, std::min(s.k.width - x0, 16u), std::min(s.k.height - y0, 16u));
    uint32_t pos = row * s.tiles_per_row + col;
    s.map[pos] = uint16_t(t + 1);
    s.tile_count++;
    c.owners[t] = {uint16_t(slot), uint16_t(pos)};
    return t + 1;
}

void draw_pages_of(Tex_Cache& c) {
    c.draw_pages = Page_Set{};
    if (const Draw_State* d = c.ds) {
        uint32_t x0 = d->scissor[0], y0 = d->scissor[2], x1 = d->scissor[1] + 1, y1 = d->scissor[3] + 1;
        page_mask_rect(d->fpsm, d->fbp, d->fbw, x0, y0, x1, y1, c.draw_pages);
        if (d->zte && !d->zmsk) page_mask_rect(d->zpsm, d->zbp, d->fbw, x0, y0, x1, y1, c.draw_pages);
    }
    c.draw_pages_ok = true;
}

// Compares contents, so reloading the same palette keeps the tiles. Indices wrap at 512: csa 31
// with 256 entries starts at 496 and goes on from 0.
bool palette_matches(const Tex_Cache& c, const Tc_Slot& s) {
    for (uint32_t i = 0; i < s.k.clut_n; i++)
        if (s.palette[i] != c.clut_ref[(s.k.csa * 16 + i) % 512]) return false;
    return true;
}

// The tile holding (u, v) of a cached level, or null where the level is
// read straight from local memory.
const uint32_t* tile_at(const Draw_Tex& tex, uint32_t level, uint32_t u, uint32_t v, uint32_t u_last,
                        uint32_t v_last) {
    Tex_Cache& c = *tex.cache;
    int32_t s = c.level_slot[level];
    if (s == -1) s = c.level_slot[level] = tc_lookup(tex, level);
    if (s < 0) return nullptr;
    Tc_Slot& sl = c.slots[s];
    if (u_last >= sl.k.width || v_last >= sl.k.height || u >= sl.k.width || v >= sl.k.height) return nullptr;
    uint32_t pos = (v / 16) * sl.tiles_per_row + u / 16;
    uint32_t t = sl.map[pos];
    if (!t) t = tc_fill(c, sl, uint32_t(s), tex, level, u / 16, v / 16);
    const uint32_t* tile = c.tiles[t - 1];
    // Only a block wholly inside the level may answer without bounds checks.
    if ((u | 15) < sl.k.width && (v | 15) < sl.k.height) {
        // In a level 40 wide, u = 20 ends its block at 31 and may set the key, while u = 33 ends
        // at 47 and comes back through the checks each time.
        c.key = tc_key(level, u, v);
        c.key_tile = tile;
    }
    return tile;
}

// ---------------------------------------------------------------------------
// Tile decoding: one instance per storage format and CLUT depth.

template <uint32_t Psm, bool Clut16>
void decode_block(uint32_t* tile, const Draw_Tex& tex, uint32_t level, uint32_t x0, uint32_t y0, uint32_t tw,
                  uint32_t th) {
    const uint32_t bp = tex.mip_tbp[level], bw = tex.mip_tbw[level];
    const uint32_t* cl = tex_clut(tex);
    const uint32_t off = tex.csa * 16, ta0 = tex.ta0 << 24;
    const bool aem = tex.aem;
    const uint8_t* m8 = local_mem8();
    const uint16_t* m16 = local_mem16();
    for (uint32_t y = 0; y < th; y++) {
        uint32_t* out = tile + y * 16;
        uint32_t v = y0 + y;
        for (uint32_t x = 0; x < tw; x++) {
            uint32_t u = x0 + x;
            uint32_t raw;
            if constexpr (Psm == PSM_CT16 || Psm == PSM_CT16S) {
                raw = m16[addr_ct16(Psm, bp, bw, u, v)];
            } else if constexpr (Psm == PSM_T8) {
                raw = m8[addr_t8(bp, bw, u, v)];
            } else if constexpr (Psm == PSM_T4) {
                uint32_t n = addr_t4(bp, bw, u, v);
                raw = (m8[n / 2] >> ((n & 1) * 4)) & 0xF;
            } else {
                uint32_t w = vram[addr_ct32(Psm, bp, bw, u, v)];
                // These indexed formats sit in the top byte of a 32-bit word: from 0xA5000000, T8H
                // reads 0xA5, T4HL 5 and T4HH 0xA.
                raw = Psm == PSM_T8H ? w >> 24 : Psm == PSM_T4HL ? (w >> 24) & 0xF : Psm == PSM_T4HH ? w >> 28 : w;
            }
            uint32_t c;
            if constexpr (Psm == PSM_CT32) {
                c = raw;
            } else if constexpr (Psm == PSM_CT24) {
                raw &= 0xFFFFFF;
                c = (raw == 0 && aem) ? 0 : raw | ta0;
            } else if constexpr (Psm == PSM_CT16 || Psm == PSM_CT16S) {
                c = color16_expand(tex, raw);
            } else {
                uint32_t e = cl[(off + raw) & 0x1FF];
                c = Clut16 ? color16_expand(tex, e & 0xFFFF) : e;
            }
            out[x] = c;
        }
    }
}

template <uint32_t Psm>
void decode_indexed(uint32_t* tile, const Draw_Tex& tex, uint32_t level, uint32_t x0, uint32_t y0, uint32_t tw,
                    uint32_t th) {
    if (tex.cpsm == 0)
        decode_block<Psm, false>(tile, tex, level, x0, y0, tw, th);
    else
        decode_block<Psm, true>(tile, tex, level, x0, y0, tw, th);
}

}  // namespace

const uint32_t* tex_clut(const Draw_Tex& tex) { return tex.cache ? tex.cache->clut_ref : clut; }

void tc_decode(uint32_t* tile, const Draw_Tex& tex, uint32_t level, uint32_t x0, uint32_t y0, uint32_t tw,
               uint32_t th) {
    switch (tex.psm) {
    case PSM_CT32: decode_block<PSM_CT32, false>(tile, tex, level, x0, y0, tw, th); return;
    case PSM_CT24: decode_block<PSM_CT24, false>(tile, tex, level, x0, y0, tw, th); return;
    case PSM_CT16: decode_block<PSM_CT16, false>(tile, tex, level, x0, y0, tw, th); return;
    case PSM_CT16S: decode_block<PSM_CT16S, false>(tile, tex, level, x0, y0, tw, th); return;
    case PSM_T8: decode_indexed<PSM_T8>(tile, tex, level, x0, y0, tw, th); return;
    case PSM_T4: decode_indexed<PSM_T4>(tile, tex, level, x0, y0, tw, th); return;
    case PSM_T8H: decode_indexed<PSM_T8H>(tile, tex, level, x0, y0, tw, th); return;
    case PSM_T4HL: decode_indexed<PSM_T4HL>(tile, tex, level, x0, y0, tw, th); return;
    case PSM_T4HH: decode_indexed<PSM_T4HH>(tile, tex, level, x0, y0, tw, th); return;
    default:
        for (uint32_t y = 0; y < th; y++)
            for (uint32_t x = 0; x < tw; x++) tile[y * 16 + x] = texel_expand(tex, level, x0 + x, y0 + y);
        return;
    }
}

// ---------------------------------------------------------------------------
// The cache.

void tc_init(Tex_Cache& c, const uint32_t* clut_ref, const uint64_t* clut_gen_ref) {
    // Slots, maps and pool counters are not set here, so the cache must come in zeroed, as static
    // storage provides.
    c.clock = 1;
    c.clut_ref = clut_ref;
    c.clut_gen_ref = clut_gen_ref;
    c.key = TC_NO_KEY;
    for (int32_t& l : c.level_slot) l = -1;
    for (Tc_Owner& o : c.owners) o.e = uint16_t(TC_ENTRIES);
}

// Needed whenever the draw or its texture changes, since key and level_slot know a level only by
// its number, not by its texture. ds is kept by pointer and read at the first lookup, so it must
// still exist then.
void tc_bind(Tex_Cache* c, Draw_State& ds) {
    if (!c) return;
    c->ds = &ds;
    for (int32_t& l : c->level_slot) l = -1;
    c->draw_pages_ok = false;
    c->key = TC_NO_KEY;
}

void tc_sync_stamps(Tex_Cache& c) {
    for (uint32_t w = 0; w < 8; w++)
        for (uint64_t b = c.pending.bits[w]; b; b &= b - 1) c.stamps[w * 64 + uint32_t(__builtin_ctzll(b))] = c.clock;
    c.pending = Page_Set{};
}

// Levels with a slot go back to -1, so that their next read checks the stamps again. Those at -2
// stay, as they read local memory directly and hold nothing that could go stale.
void tc_pages_written(Tex_Cache& c, const Page_Set& pages) {
    page_set_or(c.pending, pages);
    for (int32_t& l : c.level_slot)
        if (l >= 0) l = -1;
    c.key = TC_NO_KEY;
}

// Pending writes can go because no tile is left for them to outdate. The clock and stamps stay: a
// slot filled later takes the current clock, and no page stamp is above that.
void tc_reset(Tex_Cache& c) {
    for (Tc_Slot& s : c.slots) {
        if (s.used && s.tile_count) tc_release(c, s);
        s.used = false;
    }
    c.pending = Page_Set{};
    for (int32_t& l : c.level_slot) l = -1;
    c.draw_pages_ok = false;
    c.key = TC_NO_KEY;
}

int32_t tc_lookup(const Draw_Tex& tex, uint32_t level) {
    if (tc_direct) return -2;
    Tex_Cache& c = *tex.cache;
    Tc_Key k{};
    k.psm = tex.psm;
    k.tbp = tex.mip_tbp[level];
    k.tbw = tex.mip_tbw[level];
    k.width = level < 32 ? std::max<uint32_t>(tex.width >> level, 1) : 1;
    k.height = level < 32 ? std::max<uint32_t>(tex.height >> level, 1) : 1;
    // Only what changes the decoded colours enters the key, so that a new ta0 or ta1 does not cost
    // a CT32 level its tiles.
    if (tex.psm == PSM_CT24 || tex.psm == PSM_CT16 || tex.psm == PSM_CT16S) {
        k.texa = uint64_t(tex.ta0) | uint64_t(tex.ta1) << 32;
        k.aem = tex.aem;
    } else if (tex.psm != PSM_CT32) {
        k.clut32 = tex.cpsm == 0;
        k.csa = tex.csa;
        k.clut_n = (tex.psm & ~8u) == PSM_T8 ? 256 : 16;
        if (tex.cpsm != 0) {
            k.texa = uint64_t(tex.ta0) | uint64_t(tex.ta1) << 32;
            k.aem = tex.aem;
        }
    }
    if (!c.draw_pages_ok) draw_pages_of(c);
    // Must come before the stamp comparison below, or writes since the last lookup would go
    // unseen.
    tc_sync_stamps(c);
    c.lookups++;
    uint64_t gen = *c.clut_gen_ref;
    for (uint32_t i = 0; i < TC_ENTRIES; i++) {
        Tc_Slot& s = c.slots[i];
        if (!s.used || !(s.k == k)) continue;
        if (s.k.clut_n && s.clut_seen != gen) {
            // A differing palette moves on to the next slot instead of refilling this one, so an
            // image drawn with several palettes can keep a slot for each.
            if (!palette_matches(c, s)) continue;
            s.clut_seen = gen;
        }
        if (pages_overlap(s.pages, c.draw_pages)) return -2;
        bool stale = false;
        for (uint32_t w = 0; w < 8 && !stale; w++)
            for (uint64_t b = s.pages.bits[w]; b && !stale; b &= b - 1)
                stale = c.stamps[w * 64 + uint32_t(__builtin_ctzll(b))] > s.stamp;
        if (stale && s.tile_count) tc_release(c, s);
        // Validation at clock 5 stamps the slot 5 and moves the clock to 6. A page written later
        // is stamped 6 or more and makes the slot stale; one synced before has at most 5 and
        // passes.
        s.stamp = c.clock;
        s.last_use = c.lookups;
        c.clock++;
        return int32_t(i);
    }
    Page_Set pages{};
    page_mask_rect(k.psm, k.tbp, k.tbw, 0, 0, k.width, k.height, pages);
    // Tested before a victim is chosen, so that a level the draw itself writes pushes nothing out.
    if (pages_overlap(pages, c.draw_pages)) return -2;
    uint32_t v = tc_victim(c);
    Tc_Slot& s = c.slots[v];
    if (s.used && s.tile_count) tc_release(c, s);
    s.used = true;
    s.k = k;
    s.pages = pages;
    s.tiles_per_row = (k.width + 15) / 16;
    s.stamp = c.clock;
    s.last_use = c.lookups;
    s.clut_seen = gen;
    for (uint32_t i = 0; i < k.clut_n; i++) s.palette[i] = c.clut_ref[(k.csa * 16 + i) % 512];
    c.clock++;
    return int32_t(v);
}

uint32_t tc_texel(const Draw_Tex& tex, uint32_t level, uint32_t u, uint32_t v) {
    Tex_Cache* c = tex.cache;
    if (!c || level > 6) return texel_fetch(tex, level, u, v);
    if (tc_key(level, u, v) == c->key) return c->key_tile[(v & 15) * 16 + (u & 15)];
    const uint32_t* tile = tile_at(tex, level, u, v, u, v);
    if (!tile) return texel_fetch(tex, level, u, v);
    return tile[(v & 15) * 16 + (u & 15)];
}

// Null where no tile can serve. A returned pointer holds only until a later fill reuses that tile.
const uint32_t* tc_tile(const Draw_Tex& tex, uint32_t level, uint32_t u, uint32_t v, uint32_t u_last,
                        uint32_t v_last) {
    Tex_Cache* c = tex.cache;
    if (!c || level > 6) return nullptr;
    if (tc_key(level, u, v) == c->key && tc_key(level, u_last, v_last) == c->key) return c->key_tile;
    return tile_at(tex, level, u, v, u_last, v_last);
}

Prim_Rect prim_rect(const Draw_State& ds, uint8_t type, const Vertex* vs) {
    uint32_t n = PRIM_VERTICES[type & 7];
    float lo_x = vs[0].x, hi_x = vs[0].x, lo_y = vs[0].y, hi_y = vs[0].y;
    for (uint32_t i = 1; i < n; i++) {
        // A NaN running value gives way to the next vertex's.
        lo_x = std::isnan(lo_x) ? vs[i].x : std::min(lo_x, vs[i].x);
        hi_x = std::isnan(hi_x) ? vs[i].x : std::max(hi_x, vs[i].x);
        lo_y = std::isnan(lo_y) ? vs[i].y : std::min(lo_y, vs[i].y);
        hi_y = std::isnan(hi_y) ? vs[i].y : std::max(hi_y, vs[i].y);
    }
    int64_t x0 = std::max<int64_t>({trunc_i32(lo_x), int32_t(ds.scissor[0]), 0});
    int64_t y0 = std::max<int64_t>({trunc_i32(lo_y), int32_t(ds.scissor[2]), 0});
    // The scissor's end is inclusive. A right edge at 10.7 truncates to 10 and gets one pixel of
    // margin, 11, and the returned exclusive bound is 12. The sum is 64-bit because INT32_MAX + 1
    // would overflow.
    int64_t x1 = std::min<int64_t>(int64_t(trunc_i32(hi_x)) + 1, int32_t(ds.scissor[1]));
    int64_t y1 = std::min<int64_t>(int64_t(trunc_i32(hi_y)) + 1, int32_t(ds.scissor[3]));
    if (x0 > x1 || y0 > y1) return {false, 0, 0, 0, 0};
    return {true, int32_t(x0), int32_t(y0), int32_t(x1 + 1), int32_t(y1 + 1)};
}

void prim_pages(const Draw_State& ds, uint8_t type, const Vertex* vs, Page_Set& pages) {
    Prim_Rect r = prim_rect(ds, type, vs);
    if (!r.ok) return;
    page_mask_rect(ds.fpsm, ds.fbp, ds.fbw, uint32_t(r.x0), uint32_t(r.y0), uint32_t(r.x1), uint32_t(r.y1), pages);
    if (ds.zte && !ds.zmsk)
        page_mask_rect(ds.zpsm, ds.zbp, ds.fbw, uint32_t(r.x0), uint32_t(r.y0), uint32_t(r.x1), uint32_t(r.y1), pages);
}

// Leaves level_slot and key alone: the rectangle is clipped to the scissor, so its pages lie
// within draw_pages, and a level overlapping those gets no slot for this draw. The stamps matter
// to later lookups.
void tc_prim_written(Tex_Cache* c, const Draw_State& ds, uint8_t type, const Vertex* vs) {
    if (c) prim_pages(ds, type, vs, c->pending);
}

}  // namespace ps2::gs
