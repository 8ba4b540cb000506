// The texture cache's records: one instance per drawing thread (the main
// one for the thread that applies GS work, one at the head of every band
// worker's record), each a single block with its own 4 MiB tile pool.
#pragma once

#include <cstdint>

#include "ps2/gs/draw_internal.h"

namespace ps2::gs {

constexpr uint32_t TC_ENTRIES = 64;
constexpr uint32_t TC_TILES = 4096;
constexpr uint32_t TC_MAP = 4096;
constexpr uint64_t TC_NO_KEY = ~0ull;

struct Tc_Owner {
    uint16_t e;    // owning slot; TC_ENTRIES for none
    uint16_t pos;  // index in the owner's tile map
};

// What makes two cached levels the same; fields a format does not use are 0.
struct Tc_Key {
    uint32_t psm, tbp, tbw, width, height;
    uint8_t clut32;
    uint32_t csa, clut_n;
    uint64_t texa;
    uint8_t aem;
    bool operator==(const Tc_Key&) const = default;
};

struct Tc_Slot {
    bool used;
    Tc_Key k;
    uint32_t tiles_per_row;
    uint64_t stamp;      // clock at the last validation
    uint64_t last_use;   // lookups at the last use
    uint64_t clut_seen;  // CLUT generation the palette was last confirmed against
    uint32_t tile_count;
    Page_Set pages;
    uint32_t palette[256];
    uint16_t map[TC_MAP];  // pool tile + 1 per 16 x 16 block; 0 = not decoded
};

struct Tex_Cache {
    Tc_Slot slots[TC_ENTRIES];
    uint32_t tiles[TC_TILES][256];
    Tc_Owner owners[TC_TILES];
    uint32_t fresh;
    uint32_t evict;
    uint32_t free_count;
    uint16_t free[TC_TILES];
    uint64_t stamps[512];
    uint64_t clock;
    Page_Set pending;
    uint64_t lookups;
    const uint32_t* clut_ref;
    const uint64_t* clut_gen_ref;
    int32_t level_slot[7];  // -1 not looked up, -2 not cacheable for this draw
    Draw_State* ds;
    Page_Set draw_pages;
    bool draw_pages_ok;
    uint64_t key;
    const uint32_t* key_tile;
};

// A tile is found again by its level and block; coordinates of any size
// keep their own bits.
inline uint64_t tc_key(uint32_t level, uint32_t u, uint32_t v) {
    return uint64_t(level) << 56 | uint64_t(v >> 4) << 28 | uint64_t(u >> 4);
}

void tc_init(Tex_Cache& c, const uint32_t* clut_ref, const uint64_t* clut_gen_ref);
void tc_reset(Tex_Cache& c);
void tc_sync_stamps(Tex_Cache& c);
// A transfer or a drawn page set wrote local memory: its pages go pending
// and the bound levels are looked up again.
void tc_pages_written(Tex_Cache& c, const Page_Set& pages);
int32_t tc_lookup(const Draw_Tex& tex, uint32_t level);
void tc_decode(uint32_t* tile, const Draw_Tex& tex, uint32_t level, uint32_t x0, uint32_t y0, uint32_t tw,
               uint32_t th);
extern Tex_Cache tc_main_cache;

}  // namespace ps2::gs
