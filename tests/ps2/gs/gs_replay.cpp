// Replays a GS call list through the GS core and the software renderer and
// writes the displayed picture as a PNG file, then prints the XXH3-64 hash
// of local memory as "vram <16 hex digits>".
//
//   gs_replay [--direct] <call list> [picture.png]
//
// LW_BANDS gives the number of band workers (none by default); --direct
// reads every texel straight from local memory instead of through the
// texture cache.
//
// The call list has one call a line; blank lines and lines starting with #
// are skipped:
//   gs: <reg> = <value>       a register write, as the GS trace prints it
//                             (hex register number and value)
//   priv <offset> <value>     a privileged register (PMODE, DISPFB, ...)
//   image <word> <word> ...   IMAGE data, 32-bit little-endian words in hex
//   frame                     a vertical blank's display read-out; the last
//                             one is the picture written
#include <xxhash.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/core.h"
#include "ps2/gs/gs.h"
#include "ps2/gs/texcache_internal.h"
#include "ps2/mem/mem_hw.h"

namespace gs = ps2::gs;

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--direct") == 0) {
        gs::tc_direct = true;
        argv++, argc--;
    }
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: gs_replay [--direct] <call list> [picture.png]\n");
        return 2;
    }
    if (const char* bands = std::getenv("LW_BANDS")) gs::band_set(std::atoi(bands));
    std::ifstream in(argv[1]);
    if (!in) {
        std::fprintf(stderr, "gs_replay: cannot read %s\n", argv[1]);
        return 1;
    }
    gs::state.write = gs::sw_reg_write;
    gs::state.transfer = gs::transfer;
    gs::gs_q_reset();
    std::string line;
    int line_no = 0;
    gs::Display_Size size;
    bool framed = false;
    while (std::getline(in, line)) {
        ++line_no;
        std::istringstream ls(line);
        std::string word;
        if (!(ls >> word) || word[0] == '#') continue;
        bool ok = true;
        if (word == "gs:") {
            std::string reg, eq, value;
            ok = bool(ls >> reg >> eq >> value) && eq == "=";
            if (ok) gs::gs_reg_write(uint8_t(std::stoul(reg, nullptr, 16)), std::stoull(value, nullptr, 16));
        } else if (word == "priv") {
            std::string off, value;
            ok = bool(ls >> off >> value);
            uint64_t o = ok ? std::stoull(off, nullptr, 16) : 0, v = ok ? std::stoull(value, nullptr, 16) : 0;
            ok = ok && o + 8 <= sizeof ps2::mem::gsregs && o % 8 == 0;
            if (ok) std::memcpy(ps2::mem::gsregs + o, &v, 8);
        } else if (word == "image") {
            std::vector<uint8_t> bytes;
            std::string w;
            while (ls >> w) {
                uint32_t v = uint32_t(std::stoul(w, nullptr, 16));
                for (int i = 0; i < 4; i++) bytes.push_back(uint8_t(v >> (8 * i)));
            }
            gs::gs_image_write(bytes);
        } else if (word == "frame") {
            gs::display_hints.display_skip = false;
            size = gs::display_frame();
            framed = true;
        } else {
            ok = false;
        }
        if (!ok) {
            std::fprintf(stderr, "gs_replay: %s:%d: not a call: %s\n", argv[1], line_no, line.c_str());
            return 1;
        }
    }
    gs::band_stop();
    if (argc == 3) {
        if (!framed || size.width <= 0 || size.height <= 0) {
            std::fprintf(stderr, "gs_replay: no picture shown\n");
            return 1;
        }
        std::vector<uint8_t> rgb;
        rgb.reserve(size_t(size.width) * size_t(size.height) * 3);
        for (int y = 0; y < size.height; y++)
            for (int x = 0; x < size.width; x++) {
                uint32_t p = gs::sw_output[y * gs::OUT_W + x];
                rgb.push_back(uint8_t(p)), rgb.push_back(uint8_t(p >> 8)), rgb.push_back(uint8_t(p >> 16));
            }
        if (!core::png_write(argv[2], rgb, size.width, size.height, 3)) {
            std::fprintf(stderr, "gs_replay: cannot write %s\n", argv[2]);
            return 1;
        }
    }
    std::printf("vram %016llx\n", (unsigned long long)XXH3_64bits(gs::vram, sizeof gs::vram));
    return 0;
}
