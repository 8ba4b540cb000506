// The GS as the host platform drives it: the GS thread and its joins, the
// register-writer and transfer hooks, texture dumps and packs, hazard
// tracking, the software renderer's band workers, display read-out and output
// picture, and the Vulkan renderer's set-up, scale, snapshot hooks and
// read-back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/core_snap.h"
#include "core/core_type.h"

struct SDL_Window;

namespace ps2::gs {

// ---------------------------------------------------------------------------
// GS core.
enum class Gst_Join : uint8_t { Vblank = 0, Quit = 1, Snap = 2 };
void gs_snap();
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
void gst_join(Gst_Join reason);
void gst_free_temp();
extern bool gst_running;
bool gst_start();
void gst_stats();
extern void (*gs_reg_writer)(uint32_t reg, uint64_t value);
extern void (*gs_transfer_hook)();
void transfer();
void haz_set(bool on);
extern bool tex_active;
void tex_vblank();
bool tex_dump_init(const std::string& dir);
bool tex_pack_init(const std::string& path);
void tex_dump_print();

// ---------------------------------------------------------------------------
// Software renderer.
constexpr int OUT_W = 640;
constexpr int OUT_H = 512;
void band_set(int count);
void sw_reg_write(uint32_t reg, uint64_t value);
using Field_Visitor = void (*)(void* p, size_t len, std::string_view name, const core::Type_Desc* elem);
void gs_state_fields(Field_Visitor visit);
struct Display_Size {
    int32_t width = 0;
    int32_t height = 0;
};
// Reads the display circuits; builds the picture into sw_output unless the
// display skip hint is set.
Display_Size display_frame();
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
bool hw_init(SDL_Window* window, uint32_t scale);
uint32_t hw_scale();
extern const core::Snap_Hook hw_state_ops;
struct Readback {
    std::span<const uint32_t> pixels;
    int32_t width = 0;
    int32_t height = 0;
};
Readback hw_readback();
extern bool present_off;

}  // namespace ps2::gs
