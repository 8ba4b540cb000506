// The GPU renderer's shader modules as SPIR-V words, compiled from the GLSL
// beside this header at build time and carried in the runner's read-only
// data.
#pragma once

#include <cstdint>
#include <span>

namespace shaders {

extern const std::span<const uint32_t> c1_upload;
extern const std::span<const uint32_t> c2_copy;
extern const std::span<const uint32_t> c3_display;
extern const std::span<const uint32_t> c4_clut;
extern const std::span<const uint32_t> c5_clut;
extern const std::span<const uint32_t> c6_decode;
extern const std::span<const uint32_t> c7_fsr;
extern const std::span<const uint32_t> draw_vert;
extern const std::span<const uint32_t> draw_frag;
extern const std::span<const uint32_t> draw_frag_il;
extern const std::span<const uint32_t> draw_frag_set;

}  // namespace shaders
