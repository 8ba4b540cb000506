// The render-state keys of the software renderer: the twelve fields of a
// draw state that the specialised routines fix as constants, the table of
// the 108 states that have such routines, and the three routine tables that
// run parallel to it. The key table is the one hand-copied input; every
// routine is an instance of the templates in key_routines.cpp built from it.
#pragma once

#include <array>
#include <cstdint>

#include "ps2/gs/draw_internal.h"

namespace ps2::gs {

struct Render_Key {
    int32_t tfx;    // TEX0.TFX, -1 untextured
    bool tcc;       // TEX0.TCC, false untextured
    int32_t ztst;   // 1 without depth work
    bool zmsk;      // true without depth work
    int32_t zpsm;   // ZBUF.PSM | 0x30, 0 without depth work
    int32_t blend;  // A | B << 2 | C << 4 | D << 6, 255 without blending
    int32_t fpsm;
    bool fbmsk;     // FBMSK is not zero
    int32_t atst;   // 1 when the alpha test is off or ALWAYS
    int32_t afail;  // 0 when the alpha test is off or ALWAYS
    int32_t fge;
    int32_t date;   // 0 off, 1 DATM 0, 2 DATM 1
    constexpr bool operator==(const Render_Key&) const = default;
};

constexpr int KEY_COUNT = 108;

// TFX, TCC, ZTST, ZMSK, ZPSM, blend, FPSM, FBMSK, ATST, AFAIL, FGE, DATE.
inline constexpr Render_Key RENDER_KEYS[KEY_COUNT] = {
    {0,1,2,0,0x3A,68,1,0,1,0,0,0},  // 0
    {0,0,1,1,0x3A,104,0,0,1,0,0,0},  // 1
    {-1,0,1,0,0x3A,255,0,0,1,0,0,0},  // 2
    {1,1,1,1,0x30,68,0,1,1,0,0,0},  // 3
    {0,0,1,1,0x3A,68,0,0,1,0,0,0},  // 4
    {0,0,1,1,0x3A,68,1,0,1,0,0,0},  // 5
    {-1,0,1,1,0x3A,68,0,0,1,0,0,0},  // 6
    {0,0,1,1,0x3A,255,0,0,1,0,0,0},  // 7
    {0,1,1,0,0x3A,41,0,0,1,0,0,0},  // 8
    {0,1,1,0,0x3A,255,0,0,1,0,0,0},  // 9
    {-1,0,1,0,0x3A,68,0,0,1,0,0,0},  // 10
    {0,1,1,0,0x3A,68,0,0,6,0,0,0},  // 11
    {-1,0,1,0,0x3A,68,0,0,6,0,0,0},  // 12
    {0,1,2,0,0x3A,72,1,0,1,0,0,0},  // 13
    {-1,0,1,0,0x31,255,0,0,1,0,0,0},  // 14
    {0,1,1,0,0x31,68,0,0,1,0,0,0},  // 15
    {-1,0,2,0,0x31,68,0,0,6,0,0,0},  // 16
    {0,1,2,0,0x31,68,0,0,5,3,1,0},  // 17
    {0,1,1,1,0x31,68,0,0,5,1,0,0},  // 18
    {1,1,1,1,0x30,255,1,0,1,0,0,0},  // 19
    {-1,0,1,0,0x31,68,0,0,1,0,0,0},  // 20
    {-1,0,1,0,0x31,100,0,0,0,1,0,2},  // 21
    {1,1,1,0,0x31,255,0,0,0,1,0,0},  // 22
    {-1,0,1,0,0x31,100,0,0,0,1,0,0},  // 23
    {0,1,2,0,0x31,255,0,0,5,0,1,0},  // 24
    {0,1,2,0,0x31,255,0,0,1,0,1,0},  // 25
    {0,1,1,1,0x31,255,0,0,1,0,0,0},  // 26
    {0,0,1,0,0x31,72,0,0,1,0,0,0},  // 27
    {0,0,1,1,0x31,68,0,1,1,0,0,0},  // 28
    {0,0,1,0,0x31,68,0,0,1,0,0,0},  // 29
    {0,1,1,0,0x31,255,0,0,1,0,1,0},  // 30
    {0,1,1,0,0x31,88,0,0,1,0,0,0},  // 31
    {-1,0,1,0,0x30,255,0,0,1,0,0,0},  // 32
    {-1,0,2,1,0x30,68,0,0,7,1,0,0},  // 33
    {-1,0,1,0,0x30,255,0,0,7,1,0,0},  // 34
    {0,1,2,1,0x30,68,0,0,7,1,0,0},  // 35
    {0,1,2,1,0x30,68,0,0,0,1,0,0},  // 36
    {0,1,3,1,0x30,68,0,0,1,0,0,0},  // 37
    {-1,0,3,1,0x30,68,0,0,1,0,0,0},  // 38
    {0,1,2,1,0x30,68,0,0,1,0,0,0},  // 39
    {0,0,3,0,0x30,255,0,0,1,0,0,0},  // 40
    {-1,0,1,0,0x31,68,0,0,0,2,0,0},  // 41
    {0,0,1,1,0x31,255,1,0,1,0,0,0},  // 42
    {0,1,1,0,0x31,255,0,0,0,1,0,0},  // 43
    {-1,0,1,0,0x31,255,0,0,0,1,0,0},  // 44
    {0,1,2,0,0x31,68,0,0,5,1,0,0},  // 45
    {-1,0,2,0,0x31,68,0,0,5,1,0,0},  // 46
    {0,1,1,1,0x31,255,0,1,1,0,0,0},  // 47
    {0,1,2,0,0x31,0,0,0,1,0,1,0},  // 48
    {0,1,1,1,0x31,72,0,0,0,3,0,0},  // 49
    {0,1,2,0,0x31,68,0,0,5,3,0,0},  // 50
    {-1,0,1,1,0x31,255,0,0,0,1,0,0},  // 51
    {0,1,1,1,0x31,255,0,0,0,3,0,0},  // 52
    {0,1,2,1,0x31,255,1,0,1,0,0,0},  // 53
    {0,0,2,0,0x31,255,0,0,6,0,0,0},  // 54
    {0,1,2,0,0x31,68,0,0,7,0,0,0},  // 55
    {0,1,1,1,0x31,68,0,0,7,0,0,0},  // 56
    {-1,0,1,1,0x31,255,0,1,1,0,0,0},  // 57
    {0,1,2,1,0x31,255,0,1,1,0,0,0},  // 58
    {0,1,2,0,0x31,0,0,0,5,0,1,0},  // 59
    {-1,0,1,1,0x31,255,0,0,1,0,0,0},  // 60
    {0,1,1,0,0x31,68,0,0,6,0,0,0},  // 61
    {-1,0,1,1,0x31,73,0,0,1,0,0,0},  // 62
    {0,1,1,1,0x31,68,0,0,1,0,0,0},  // 63
    {1,1,1,1,0x31,98,0,1,1,0,0,0},  // 64
    {1,1,1,1,0x31,255,0,1,1,0,0,0},  // 65
    {0,1,2,0,0x31,255,0,0,6,0,1,0},  // 66
    {-1,0,1,0,0x31,255,0,0,0,2,0,0},  // 67
    {0,1,1,1,0x3A,68,1,1,1,0,0,0},  // 68
    {-1,0,1,0,0x31,255,0,1,1,0,0,0},  // 69
    {-1,0,1,1,0x3A,68,1,1,1,0,0,0},  // 70
    {-1,0,1,1,0x3A,255,1,1,1,0,0,0},  // 71
    {0,1,1,0,0x31,68,0,1,7,0,0,0},  // 72
    {0,1,1,1,0x3A,88,0,0,1,0,0,0},  // 73
    {-1,0,1,1,0x3A,169,0,0,1,0,0,0},  // 74
    {0,1,1,1,0x3A,104,0,1,1,0,0,0},  // 75
    {0,1,2,0,0x31,68,0,0,6,3,1,0},  // 76
    {0,1,1,1,0x3A,100,1,0,1,0,0,0},  // 77
    {0,1,1,1,0x3A,255,1,0,1,0,0,0},  // 78
    {1,1,1,1,0x3A,255,1,1,1,0,0,0},  // 79
    {0,1,1,1,0x3A,100,0,1,1,0,0,0},  // 80
    {0,1,2,1,0x31,255,0,1,1,0,1,0},  // 81
    {0,1,1,1,0x3A,68,0,1,1,0,0,0},  // 82
    {0,1,1,1,0x3A,100,0,0,1,0,0,0},  // 83
    {0,1,2,1,0x31,68,1,1,1,0,1,0},  // 84
    {0,1,1,1,0x3A,255,0x31,0,1,0,0,0},  // 85
    {0,1,1,1,0x31,100,1,1,1,0,0,0},  // 86
    {0,1,1,1,0x31,68,1,0,1,0,0,0},  // 87
    {-1,0,1,0,0x31,255,1,0,1,0,0,0},  // 88
    {0,1,2,1,0x31,68,0,1,1,0,1,0},  // 89
    {-1,0,2,1,0x31,68,0,1,1,0,1,0},  // 90
    {0,1,2,1,0x31,88,0,0,1,0,1,1},  // 91
    {0,1,2,1,0x31,88,0,0,1,0,1,0},  // 92
    {0,1,2,0,0x31,68,0,1,1,0,1,0},  // 93
    {-1,0,1,1,0x31,255,1,0,1,0,0,0},  // 94
    {-1,0,1,1,0x31,100,1,0,1,0,0,0},  // 95
    {-1,0,1,1,0x31,68,1,0,1,0,0,0},  // 96
    {0,1,1,1,0x31,72,1,1,1,0,0,0},  // 97
    {-1,0,1,1,0x31,169,0,0,4,0,0,0},  // 98
    {0,1,1,1,0x3A,84,0,1,1,0,0,0},  // 99
    {1,0,1,1,0x3A,104,0,1,1,0,0,0},  // 100
    {1,0,1,1,0x3A,100,0,1,1,0,0,0},  // 101
    {1,1,1,1,0x3A,100,0,0,1,0,0,0},  // 102
    {1,1,1,1,0x3A,255,0,0,1,0,0,0},  // 103
    {0,1,2,0,0x3A,68,0,0,6,0,0,0},  // 104
    {-1,0,3,0,0x3A,68,0,0,1,0,0,0},  // 105
    {1,1,1,1,0x3A,137,0,0,1,0,0,0},  // 106
    {1,1,1,1,0x3A,255,2,1,1,0,0,0},  // 107
};

// A key as the lookup compares it: an entry without depth work (ALWAYS, Z
// not written) keeps a Z format in the table that no draw state carries.
constexpr Render_Key key_compared(Render_Key k) {
    if (k.ztst == 1 && k.zmsk) k.zpsm = 0;
    return k;
}

// The depth-test stage a key's routines run. ALWAYS without Z reads or
// stores is no stage at all: the no-depth keys, and the alpha test NEVER
// with FB_ONLY, which never lets a Z store through.
enum class Depth_Stage : uint8_t { Off, Always, Gequal, Greater };
constexpr Depth_Stage depth_stage(const Render_Key& k) {
    if (k.ztst == 2) return Depth_Stage::Gequal;
    if (k.ztst == 3) return Depth_Stage::Greater;
    if (k.zmsk || (k.atst == 0 && k.afail == 1)) return Depth_Stage::Off;
    return Depth_Stage::Always;
}

// The key of a draw state; false when the state is one no specialised
// routine serves whatever its key (PABE, FBA, colours wrapped instead of
// clamped, a frame or an in-use Z buffer without a row cursor).
bool render_key_of(const Draw_State& ds, Render_Key& key);
// The table index of the draw state's key, -1 for none.
int key_index(const Draw_State& ds);

extern const std::array<Pixel_Fn, KEY_COUNT> KEY_PIXELS;
extern const std::array<Tri_Span_Fn, KEY_COUNT> KEY_TRI_SPANS;
extern const std::array<Sprite_Span_Fn, KEY_COUNT> KEY_SPRITE_SPANS;

}  // namespace ps2::gs
