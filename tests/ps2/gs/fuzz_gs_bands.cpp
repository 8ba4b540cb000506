// Random GS call lists through the software renderer alone and on four band
// workers: both must leave the same local memory and the same picture, and
// neither may reach outside local memory, a tile pool or a ring. An input is
// a run of records: an op byte below 0x80 writes that register with the
// next 8 bytes (little-endian); 0x80 writes the privileged register at
// 8 times the next byte with the 8 bytes after it; 0x81 sends the next byte's
// count of 32-bit words as image data; 0x82 reads out the display. Scissor
// and transfer sizes are kept small so that one input stays quick.
#include <cstdint>
#include <cstring>
#include <vector>

#include "gs_fixture.h"

namespace gs = ps2::gs;

namespace {

void gs_fresh() {
    const uint64_t gen = gs::gs_gen, cgen = gs::clut_gen;
    gstest::gs_clear();
    // Never a generation of an earlier input's draw state or CLUT.
    gs::gs_gen = gen + 1;
    gs::clut_gen = cgen + 1;
    std::memset(gs::sw_output, 0, sizeof gs::sw_output);
    gs::vertex_count = 0;
    gs::vertex_cur = {};
    gs::display_reset();
    gs::display = {};
    gs::display.last_base[0] = gs::display.last_base[1] = 0xFFFFFFFF;
    gs::display.vblanks_since_flip = 3;
    gs::gs_q_reset();
}

uint64_t le64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) v |= uint64_t(p[i]) << (8 * i);
    return v;
}

void replay(const uint8_t* data, size_t size) {
    size_t i = 0;
    while (i < size) {
        uint8_t op = data[i++];
        if (op < 0x80) {
            if (size - i < 8) return;
            uint64_t v = le64(data + i);
            i += 8;
            if (op == gs::REG_SCISSOR_1 || op == gs::REG_SCISSOR_1 + 1) v &= 0x007F007F007F007Full;
            if (op == gs::REG_TRXREG) v &= 0x0000007F0000007Full;
            gs::gs_reg_write(op, v);
        } else if (op == 0x80) {
            if (size - i < 9) return;
            uint32_t off = uint32_t(data[i]) * 8 % ps2::mem::GS_PAGE_SIZE;
            uint64_t v = le64(data + i + 1);
            std::memcpy(ps2::mem::gsregs + off, &v, 8);
            i += 9;
        } else if (op == 0x81) {
            if (size - i < 1) return;
            size_t n = size_t(data[i++]) * 4;
            if (size - i < n) n = size - i;
            gs::gs_image_write(std::span<const uint8_t>(data + i, n));
            i += n;
        } else if (op == 0x82) {
            gs::display_hints.display_skip = false;
            gs::display_frame();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::vector<uint32_t> alone_vram(gs::VRAM_WORDS), alone_out(gs::OUT_W * gs::OUT_H);
    gs::band_set(0);
    gs_fresh();
    replay(data, size);
    std::memcpy(alone_vram.data(), gs::vram, sizeof gs::vram);
    std::memcpy(alone_out.data(), gs::sw_output, sizeof gs::sw_output);
    gs_fresh();
    gs::band_set(4);
    replay(data, size);
    gs::band_stop();
    if (std::memcmp(alone_vram.data(), gs::vram, sizeof gs::vram) != 0) __builtin_trap();
    if (std::memcmp(alone_out.data(), gs::sw_output, sizeof gs::sw_output) != 0) __builtin_trap();
    return 0;
}
