// The GS: its register state and the GIF's intake, the GS thread with its
// command ring and joins, the 4 MiB local memory with the console's storage
// formats, transfers and CLUT loads, the state it hands to snapshots, and
// what the host platform drives of the two renderers (texture dumps and
// packs, hazard tracking, band workers, display read-out and the Vulkan
// renderer's set-up, scale, snapshot hooks and read-back).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/core_snap.h"
#include "core/core_type.h"

struct SDL_Window;

namespace ps2::gs {

// ---------------------------------------------------------------------------
// GS registers and GIF intake.
constexpr uint32_t GS_REGS = 100;
constexpr uint8_t REG_PRIM = 0x00;
constexpr uint8_t REG_TEX0_1 = 0x06;
constexpr uint8_t REG_TEX0_2 = 0x07;
constexpr uint8_t REG_TEX2_1 = 0x16;
constexpr uint8_t REG_TEX2_2 = 0x17;
constexpr uint8_t REG_TEXCLUT = 0x1C;
constexpr uint8_t REG_BITBLTBUF = 0x50;
constexpr uint8_t REG_TRXPOS = 0x51;
constexpr uint8_t REG_TRXREG = 0x52;
constexpr uint8_t REG_TRXDIR = 0x53;
constexpr uint8_t REG_HWREG = 0x54;
constexpr uint8_t REG_SIGNAL = 0x60;
constexpr uint8_t REG_FINISH = 0x61;
constexpr uint8_t REG_LABEL = 0x62;
constexpr uint32_t Q_ONE = 0x3F800000;  // 1.0f

using Reg_Writer = void (*)(uint8_t reg, uint64_t value);
using Transfer_Hook = void (*)(std::span<const uint8_t> data);

struct State {
    uint64_t regs[GS_REGS];  // the last value written to each general register
    float q;                 // the Q that the last PACKED ST carried
    uint64_t siglbl;         // SIGLBLID: SIGID in bits 0-31, LBLID in 32-63
    Reg_Writer write;        // the active renderer's register writer
    Transfer_Hook transfer;  // the host-to-local transfer handler
};
CORE_TYPE(State, CORE_FIELD(regs), CORE_FIELD(q), CORE_FIELD(siglbl), CORE_FIELD_TAG(write, "keep"),
          CORE_FIELD_TAG(transfer, "keep"))
extern State state;
// Raised by register writes that change drawing state, CLUT loads, resets and
// snapshot loads; the draw path rebuilds its draw state when it moves.
extern uint64_t gs_gen;

// The GIF's intake: register writes, runs of PACKED qwords of one tag, the
// Q reset at every tag, IMAGE data, and local-to-host data for VIF1.
struct Packed_Reg {
    uint8_t reg;
    uint64_t value;
    bool ok;
};
void gs_reg_write(uint8_t reg, uint64_t value);
bool gs_packed_write(uint64_t regs, uint32_t nreg, uint32_t start, std::span<const uint8_t> data);
Packed_Reg packed_decode(uint8_t desc, uint64_t lo, uint64_t hi);
void gs_q_reset();
void gs_image_write(std::span<const uint8_t> data);
void transfer_read(std::span<uint8_t> out);
void gs_reg_store(uint8_t reg, uint64_t value);
uint64_t gs_priv_read(uint32_t offset);
bool gs_packed_queued();
// The EE side's GS reset (CSR bit 9) and the half that runs where GS work is
// applied.
void gs_reset();
void gs_reset_apply();

// ---------------------------------------------------------------------------
// The GS thread and its command ring.
enum class Gst_Join : uint8_t { Readback = 0, Vblank = 1, Snap = 2, Probe = 3, Quit = 4, Big_Transfer = 5, Room = 6 };
constexpr uint32_t GST_JOINS = 7;
extern bool gst_on;
bool gst_start();
void gst_write(uint8_t reg, uint64_t value);
void gst_packed(uint64_t regs, uint32_t nreg, uint32_t start, std::span<const uint8_t> data);
void gst_q_reset();
void gst_reset();
void gst_transfer(std::span<const uint8_t> data);
void gst_free_temp();
void gst_flush();
void gst_join(Gst_Join reason);
void gst_snap_join();
void gst_stats();
// A 32-bit scratch array that lives until the next Temp entry (or, with no
// GS thread, the next vertical blank's release) on the thread that applies
// GS work.
std::span<uint32_t> gst_temp_words(size_t n);

// ---------------------------------------------------------------------------
// Local memory, storage formats and addressing.
constexpr uint32_t VRAM_WORDS = 1u << 20;
constexpr uint32_t PSM_CT32 = 0, PSM_CT24 = 1, PSM_CT16 = 2, PSM_CT16S = 10, PSM_T8 = 19, PSM_T4 = 20, PSM_T8H = 27,
                   PSM_T4HL = 36, PSM_T4HH = 44, PSM_Z32 = 48, PSM_Z24 = 49, PSM_Z16 = 50, PSM_Z16S = 58;
alignas(64) extern uint32_t vram[VRAM_WORDS];
inline uint8_t* local_mem8() { return reinterpret_cast<uint8_t*>(vram); }
inline uint16_t* local_mem16() { return reinterpret_cast<uint16_t*>(vram); }
inline void local_store16(uint32_t index, uint16_t value) { local_mem16()[index & 0x1FFFFF] = value; }

extern const uint8_t block_table32[4][8];
extern const uint8_t block_table16[8][4];
extern const uint8_t block_table16s[8][4];
extern const uint8_t (&column_table32)[8][8];
extern const uint8_t (&column_table16)[8][16];
extern const uint8_t (&column_table8)[16][16];
extern const uint16_t (&column_table4)[16][32];

uint32_t texel_read(uint32_t psm, uint32_t bp, uint32_t bw, uint32_t x, uint32_t y);
void texel_write(uint32_t psm, uint32_t bp, uint32_t bw, uint32_t x, uint32_t y, uint32_t value);
uint32_t addr_ct32(uint32_t psm, uint32_t bp, uint32_t bw, uint32_t x, uint32_t y);
uint32_t addr_ct16(uint32_t psm, uint32_t bp, uint32_t bw, uint32_t x, uint32_t y);
uint32_t addr_t8(uint32_t bp, uint32_t bw, uint32_t x, uint32_t y);
uint32_t addr_t4(uint32_t bp, uint32_t bw, uint32_t x, uint32_t y);
uint32_t texel_word(uint32_t psm, uint32_t bp, uint32_t bw, uint32_t x, uint32_t y);
uint32_t psm_bpp(uint32_t psm);
inline bool psm_is_z(uint32_t psm) { return (psm & 0x30) == 0x30; }
struct Page_Geometry {
    uint32_t width;
    uint32_t height;
    uint32_t per_row;  // pages per buffer row
};
Page_Geometry page_geometry(uint32_t psm, uint32_t bw);

struct Row_Cursor {
    bool valid;
    bool wide;
    uint32_t zxor;
    uint32_t mask;
    bool s16;
    int32_t row;
    int32_t row_base;
    const uint8_t* block_row;
    const uint8_t* column_row;
};
Row_Cursor psm_info(uint32_t psm);
void cursor_row(Row_Cursor& c, uint32_t bp, uint32_t bw, uint32_t y);
uint32_t cursor_addr(const Row_Cursor& c, uint32_t x);
uint32_t cursor_read(const Row_Cursor& c, uint32_t address);
void cursor_write(const Row_Cursor& c, uint32_t address, uint32_t value);
void swizzle_check();

// ---------------------------------------------------------------------------
// Transfers and CLUT loads.
struct Xfer {
    bool active;
    uint32_t bp;
    uint32_t bw;
    uint32_t psm;
    uint32_t x0;
    uint32_t y0;
    uint32_t w;
    uint32_t h;
    uint32_t x;
    uint32_t y;
    uint64_t bits;
    uint32_t nbits;
    bool out;
};
CORE_TYPE(Xfer, CORE_FIELD(active), CORE_FIELD(bp), CORE_FIELD(bw), CORE_FIELD(psm), CORE_FIELD(x0), CORE_FIELD(y0),
          CORE_FIELD(w), CORE_FIELD(h), CORE_FIELD(x), CORE_FIELD(y), CORE_FIELD(bits), CORE_FIELD(nbits),
          CORE_FIELD(out))
static_assert(sizeof(Xfer) == 56);
static_assert(offsetof(Xfer, bits) == 40);
extern Xfer xfer;
extern uint32_t clut[512];
extern uint32_t cbp0;
extern uint32_t cbp1;
extern uint64_t clut_gen;
struct Upload_Counts {
    uint64_t psmt8;
    uint64_t psmt4;
    uint64_t ct24;
    uint64_t transfer_px;
};
extern Upload_Counts upload_counts;
// Where CLUT entry i lies under CSM1, from the start of block CBP: a word
// offset in the 32-bit layout and a 16-bit unit offset in the 16-bit one.
extern const std::array<uint8_t, 256> clut_table32;
extern const std::array<uint8_t, 256> clut_table16;

void trxdir(uint32_t value);
void transfer(std::span<const uint8_t> data);
void transfer_write(std::span<const uint8_t> data);
void xfer_byte(uint8_t byte, uint32_t bpp);
void xfer_dest_mark(uint32_t bp, uint32_t bw, uint32_t psm, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h);
void clut_load(uint64_t tex0);
uint32_t clut_copy(uint32_t cpsm, uint32_t cbp, uint32_t cbw, uint32_t cou, uint32_t cov, bool csm2, uint32_t base,
                   uint32_t first, uint32_t end);

// ---------------------------------------------------------------------------
// Snapshots.
void gs_snap();
using Field_Visitor = void (*)(void* p, size_t len, std::string_view name, const core::Type_Desc* elem);
void gs_state_fields(Field_Visitor visit);
// The software renderer's local memory as a snapshot area (none under the
// Vulkan renderer, which keeps its own). Its writers, the draws and the
// transfers, mark the pages they reach for the rollback buffer, so that a
// commit copies only those rather than all 4 MiB; this departs from copying
// it whole with the registered values.
void gs_vram_area();
void vram_pages_written(bool reset, std::vector<uint32_t>& pages);
void vram_pages_all();
void gs_snap_load(int64_t slot);

// ---------------------------------------------------------------------------
// Hazard tracking and texture features.
void haz_set(bool on);
extern bool haz_on;
// 512 bits, one per 8 KiB page of local memory.
struct Page_Set {
    uint64_t bits[8];
};
void page_mask_rect(uint32_t psm, uint32_t bp, uint32_t bw, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1,
                    Page_Set& set);
bool pages_overlap(const Page_Set& a, const Page_Set& b);
void haz_xfer(uint32_t psm, uint32_t bp, uint32_t bw, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h);
void haz_rect(uint32_t psm, uint32_t bp, uint32_t bw, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h);
void haz_words_check(uint32_t first_block, uint32_t end_block);
// Totals since tracking was switched on, as the statistics line names them.
struct Haz_Counts {
    uint64_t batches, raw, xfer, read, hoist, snapshot, ordered;
};
extern Haz_Counts haz_counts;
// The software renderer reads every texel straight from local memory, past
// the texture cache; for comparisons with the cache.
extern bool tc_direct;
extern bool tex_active;
void tex_vblank();
bool tex_dump_init(const std::string& dir);
bool tex_pack_init(const std::string& path);
void tex_dump_print();
// The page tracking that dumps and packs keep: started by their set-up; fed
// by the GPU renderer with each upload chunk (offset: the chunk's first pixel
// in the transfer, one value a pixel) and with the pages an applied upload
// stamped.
void tdump_start();
void tdump_transfer(uint32_t psm, uint32_t bp, uint32_t bw, uint32_t x0, uint32_t y0, uint32_t w, uint32_t offset,
                    std::span<const uint32_t> pixels);
void tdump_rt_pages(uint32_t first, uint32_t count);
// Everything of dumps and packs back to its start: a fresh run.
void tex_reset();
// A pack job: the files that replace one texture (the base file, then the
// patches, each with the rectangle of the texture it covers) in, eight
// levels of the replacement out. Runs on a pool thread.
struct Tpack_File {
    std::string path;
    uint32_t x, y, w, h;
};
struct Tpack_Job {
    int64_t index;
    uint64_t seq;
    uint32_t width, height;
    std::vector<Tpack_File> files;
    std::vector<uint32_t> base;
    std::vector<uint32_t> pixels;
    uint32_t scale;
    bool ok;
    std::vector<std::string> messages;
    // A test's pause before the job runs, to shuffle the pool's finishing order.
    uint32_t delay_us;
};
void tpack_job(Tpack_Job& job);
struct Tpack_Levels {
    uint32_t w[8], h[8];
    uint64_t total;
};
Tpack_Levels tpack_levels(uint32_t w, uint32_t h, uint32_t s);

// ---------------------------------------------------------------------------
// Software renderer.
constexpr int OUT_W = 640;
constexpr int OUT_H = 512;
struct Vertex {
    float x, y;
    double z;
    float c[4];
    float s, t, q;
    float u, v;
    float fog;
};
CORE_TYPE(Vertex, CORE_FIELD(x), CORE_FIELD(y), CORE_FIELD(z), CORE_FIELD(c), CORE_FIELD(s), CORE_FIELD(t),
          CORE_FIELD(q), CORE_FIELD(u), CORE_FIELD(v), CORE_FIELD(fog))
static_assert(sizeof(Vertex) == 56);
extern Vertex vertex_cur;
extern Vertex vertex_queue[3];
extern int64_t vertex_count;

// A primitive's outline for overlap tests: points in use, their box (least
// x, least y, greatest x, greatest y), and whether it is an axis-aligned
// rectangle.
struct Prim_Shape {
    float points[4][2];
    float box[4];
    uint8_t count;
    bool rect;
};
bool prim_box(const Vertex* v, uint8_t kind, float scale, Prim_Shape& out);
// (least x, least y, -greatest x, -greatest y): one four-lane comparison
// against another shape's box.
std::array<float, 4> box_flip(const Prim_Shape& s);
bool boxes_overlap(const std::array<float, 4>& flipped_a, const Prim_Shape& b);
bool prims_separated(const Prim_Shape& a, const Prim_Shape& b, double eps);
bool prim_edge_separates(const Prim_Shape& a, const Prim_Shape& b, double eps);

void band_set(int count);
void band_stop();
extern int band_count;
struct Band_Stats {
    uint64_t idle, spin_wakes, spins, sleeps;
    uint64_t busy_ns;  // thread processor time running commands, while band_timing
};
struct Band_Producer_Stats {
    uint64_t waits, spin_waits, spins, sleeps;
    uint64_t wakes;    // publishes that woke sleeping workers
    uint64_t took;     // waits in which the producer ran a band's commands itself
    uint64_t wait_ns;  // thread processor time waiting for the bands, while band_timing
};
// Read by band_set: the bands started then count the processor time they
// spend on commands and the producer the time it spends waiting, two clock
// reads a batch, so that a benchmark can tell what the bands would take on
// a machine with a free core for each from the share a busy one gave them.
extern bool band_timing;
int band_stats(std::span<Band_Stats> bands, Band_Producer_Stats& producer);
void band_mark_pages(const Page_Set& pages);
void band_sync_rect(uint32_t psm, uint32_t bp, uint32_t bw, uint32_t x, uint32_t y, uint32_t w, uint32_t h);
void band_sync_range(uint32_t first_block, uint32_t end_block);
void band_drain();
void band_barrier();
void sw_reg_write(uint8_t reg, uint64_t value);
// Set, every draw state built from then on takes the software renderer's
// generic routines: the reference the specialised ones are compared and
// measured against.
extern bool sw_force_generic;
void display_touch_rect(uint32_t bp, uint32_t bw, uint32_t psm, uint32_t y, uint32_t h);
void display_touch(uint32_t first_block, uint32_t end_block);
struct Display_Size {
    int32_t width = 0;
    int32_t height = 0;
};
// Reads the display circuits; builds the picture into sw_output unless the
// display skip hint is set.
Display_Size display_frame();
// The read-out's own state (the shown buffers, the flip count, the skip
// flags), which snapshots leave alone, as bytes: probe mode puts it back
// after the runs it plays from a snapshot. Both join the GS thread first.
std::vector<uint8_t> display_state_get();
void display_state_set(std::span<const uint8_t> copy);
// 640 x 512 pixels, red in the low byte, row pitch 640 pixels.
extern uint32_t sw_output[OUT_W * OUT_H];
struct Display_Hints {
    bool display_skip = false;
    bool draw_skip = false;
    bool state_tests = false;
    bool fresh = false;  // set by the read-out when it produced a new picture
};
extern Display_Hints display_hints;

// ---------------------------------------------------------------------------
// Vulkan renderer.
// Set by hw_init when the Vulkan renderer came up; fixed for the run.
extern bool hw_on;
bool hw_init(SDL_Window* window, uint32_t scale);
uint32_t hw_scale();
extern const core::Snap_Hook hw_state_ops;
void hw_state_put(std::vector<uint8_t>& buf);
void hw_state_get(std::span<const uint8_t> payload, size_t& cursor);
struct Readback {
    std::span<const uint32_t> pixels;
    int32_t width = 0;
    int32_t height = 0;
};
Readback hw_readback();
extern bool present_off;
void hw_copy(uint32_t sbp, uint32_t sbw, uint32_t spsm, uint32_t dbp, uint32_t dbw, uint32_t dpsm, uint32_t ssax,
             uint32_t ssay, uint32_t dsax, uint32_t dsay, uint32_t rrw, uint32_t rrh);
void hw_download_all();
void hw_upload(uint32_t psm, uint32_t bp, uint32_t bw, uint32_t x0, uint32_t y0, uint32_t w, uint32_t first,
               std::span<const uint32_t> pixels);
bool hw_clut_load(uint32_t cpsm, uint32_t cbp, uint32_t cbw, uint32_t cou, uint32_t cov, bool csm2,
                  uint32_t entries, uint32_t base);
// The periodic line "stats: gpu/frame ..." with the GPU renderer's passes,
// primitives, overlap splits and kept primitives per frame since the last.
std::string hw_stats_line(uint64_t frames);

}  // namespace ps2::gs
