// Texture dumps and replacement packs, as the GPU renderer, the CLUT load and
// the tests reach them: the page and CLUT tracking that uploads feed, the
// bind path that resolves a bound texture to an entry of the texture table,
// and the pack jobs that turn a pack's PNG files into pack-buffer images.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ps2/gs/draw_internal.h"

namespace ps2::gs {

// ---------------------------------------------------------------------------
// Page and CLUT tracking.
struct Tdump_Clut_Row {
    uint64_t hash;
    uint32_t cpsm, cbp, cbw, cou, cov, count, offset;
    bool csm;
};

struct Tex_Track {
    uint64_t page_hash[512];
    uint64_t full_hash[512];
    bool movie_page[512];
    uint64_t synced_stamp[512];
    uint64_t xfer_seq;
    Tdump_Clut_Row clut_rows[32];
    uint32_t clut_rt;
    int64_t clut_gone;
    uint64_t vblank_tsc;
    uint64_t start_tsc, start_ns;
    void* stream;  // the XXH3-64 streaming state
};
extern Tex_Track track;

uint64_t tdump_mix(uint64_t a, uint64_t b);
void tdump_clut(uint32_t cpsm, uint32_t cbp, uint32_t cbw, uint32_t cou, uint32_t cov, bool csm, uint32_t count,
                uint32_t offset);
bool tdump_page_rt(uint32_t page);
struct Clut_Src {
    uint64_t hash;
    bool rt;
};
Clut_Src tdump_clut_src_hash(const Tdump_Clut_Row& row);
uint64_t tdump_clut_hash(uint32_t start, uint32_t count);
bool tdump_clut_check(uint32_t start, uint32_t count);
uint64_t tdump_tsc();
uint64_t tdump_now_ns();

// The renderer's write stamps: raised by each write it makes of local memory
// and stored for every page written; and its cached draw-overlap result,
// stale after each change of stamps.
extern uint64_t write_epoch;
extern uint64_t page_stamp[512];
void hw_write_marks_forget();
// first page | count << 32 of a rectangle's whole page rows.
uint64_t page_span(uint32_t psm, uint32_t bp, uint32_t bw, uint32_t x, uint32_t y, uint32_t w, uint32_t h);

// Page width | page height << 32 of a storage format.
uint64_t psm_page_size(uint32_t psm);
// The largest renderer write stamp over first page | count << 32.
uint64_t pages_last_write(uint64_t pages);

// ---------------------------------------------------------------------------
// Texture dumps: the texture table and the bind path.
struct Tdump_Entry {
    uint64_t image_hash, clut_hash;
    uint32_t psm, width, height, max_alpha;
    uint64_t tex0, texa;
    float u0, v0, u1, v1;
    bool dumped, attempted;
    uint32_t pack_state, pack_scale;
};

struct Tdump_Counts {
    int64_t dump_files, rt_skips, big_skips, vblank_rehash, worst_rehash;
    uint64_t vblank_no, worst_rehash_at, worst_tsc, worst_tsc_at;
    int64_t movie_binds;  // the sum over formats and sizes
};

extern bool dump_on, pack_on;
extern std::vector<Tdump_Entry> textures;
extern int64_t last_bound;
Tdump_Counts tdump_counts();

// What the renderer hands over for a bound texture: the draw state's texture
// fields; pages are first page | count << 32 of the texture's page span.
uint64_t tdump_bind(const Draw_Tex& tex, uint64_t pages);
// The vertices of one drawn textured primitive; u, v (uv) or s, t and q.
struct Tdump_Vertex {
    float s, t, q;
};
void tdump_uv(std::span<const Tdump_Vertex> vertices, bool uv);
// The picture of a texture as a dump holds it: RGBA, alpha doubled; returns
// the largest GS alpha.
uint32_t tdump_rgba(const Draw_Tex& tex, std::vector<uint32_t>& out);
std::string tdump_hex(uint64_t hash);
double tdump_ms(uint64_t ticks);

// ---------------------------------------------------------------------------
// Texture packs.
struct Tpack_Name {
    uint64_t image_hash, clut_hash;
    uint32_t psm, w, h;
    bool patch;
    uint32_t x, y, pw, ph;
    bool ok;
};
Tpack_Name tpack_name(std::string_view name);

struct Png_Scale {
    uint32_t s;
    bool ok;
};
Png_Scale tpack_png_scale(std::span<const uint8_t> bytes, uint32_t w, uint32_t h);
struct Png_Image {
    std::vector<uint32_t> pixels;
    uint32_t width, height;
    bool ok;
};
Png_Image tpack_decode(std::span<const uint8_t> bytes);

uint32_t tpack_load(Tdump_Entry& entry, int64_t index, const Draw_Tex& tex);
void tpack_frame();
void tpack_poll();
void tpack_print();

// Where the pack buffer lives and how images reach it. The GPU renderer's
// road is the default; the tests put a buffer in host memory in its place.
struct Tpack_Device {
    bool (*create)(uint64_t bytes);
    void (*upload)(uint32_t offset, std::span<const uint32_t> pixels);
    void (*pipelines)(bool packs);
    void (*bind_forget)();
};
extern Tpack_Device tpack_device;
bool tpack_gpu_create(uint64_t bytes);
void tpack_gpu_upload(uint32_t offset, std::span<const uint32_t> pixels);
void tpack_gpu_pipelines(bool packs);
void tpack_gpu_bind_forget();
// Counts a bind of an entry in the pack state it has after the bind.
void tpack_note_bind(uint32_t pack_state, uint64_t vblank_no);
struct Tpack_Counts {
    int64_t files, skipped, replaced, full_textures, full_binds, loading_binds, jobs_out;
    uint64_t loading_vblank, used, cap, budget;
    size_t hitches;
};
Tpack_Counts tpack_counts();
// A test's random pause for each job before it runs, in microseconds (0: none).
extern uint32_t tpack_test_delay_us;

void tex_dump_reset();
void tex_pack_reset();

}  // namespace ps2::gs
