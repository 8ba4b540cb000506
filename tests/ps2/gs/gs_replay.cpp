// Replays a GS call list through the GS core and the software renderer (or,
// with --vulkan, the GPU renderer without a window, at the given scale) and
// writes the displayed picture as a PNG file, then prints the XXH3-64 hash
// of local memory as "vram <16 hex digits>". With --dump the 4 MiB of local
// memory are also written to a file, and with --shown the displayed words
// (red in the low byte) of the last frame, rows without padding. With
// --texdump (GPU renderer only) the textures the draws bind are dumped into
// the folder as a run's texture dumps are, each frame a vertical blank.
//
//   gs_replay [--direct] [--vulkan=<scale>] [--dump=<file>] [--shown=<file>] [--texdump=<folder>]
//             <call list> [picture.png]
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
//   pattern <n> <seed>        IMAGE data of n 32-bit words, word i being
//                             (i x 2654435761 + seed) mod 2^32 (decimal n, seed)
//   field <0|1>               SMODE2 INT and FFMD both set (interlaced field
//                             mode) or not, for the read-outs that follow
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

namespace {

bool write_file(const std::string& path, const void* data, size_t n) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    bool ok = f && std::fwrite(data, 1, n, f) == n;
    if (f && std::fclose(f) != 0) ok = false;
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    uint32_t vulkan_scale = 0;
    std::string dump, shown_path, texdump;
    while (argc > 1 && std::strncmp(argv[1], "--", 2) == 0) {
        std::string a = argv[1];
        if (a == "--direct") gs::tc_direct = true;
        else if (a.rfind("--vulkan=", 0) == 0) vulkan_scale = uint32_t(std::stoul(a.substr(9)));
        else if (a.rfind("--dump=", 0) == 0) dump = a.substr(7);
        else if (a.rfind("--shown=", 0) == 0) shown_path = a.substr(8);
        else if (a.rfind("--texdump=", 0) == 0) texdump = a.substr(10);
        else break;
        argv++, argc--;
    }
    if (argc < 2 || argc > 3 || vulkan_scale > 8 || (!texdump.empty() && !vulkan_scale)) {
        std::fprintf(stderr, "usage: gs_replay [--direct] [--vulkan=<scale>] [--dump=<file>] [--shown=<file>] "
                             "[--texdump=<folder>] <call list> [picture.png]\n");
        return 2;
    }
    if (const char* bands = std::getenv("LW_BANDS")) gs::band_set(std::atoi(bands));
    std::ifstream in(argv[1]);
    if (!in) {
        std::fprintf(stderr, "gs_replay: cannot read %s\n", argv[1]);
        return 1;
    }
    if (vulkan_scale) {
        if (!gs::hw_init(nullptr, vulkan_scale)) {
            std::fprintf(stderr, "gs_replay: no Vulkan renderer\n");
            return 3;
        }
        if (!texdump.empty() && !gs::tex_dump_init(texdump)) return 1;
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
        } else if (word == "pattern") {
            uint64_t n = 0, seed = 0;
            ok = bool(ls >> n >> seed) && n <= (uint64_t(1) << 24);
            std::vector<uint8_t> bytes(ok ? n * 4 : 0);
            for (uint64_t i = 0; i < n; i++) {
                uint32_t v = uint32_t(i * 2654435761u + seed);
                std::memcpy(bytes.data() + 4 * i, &v, 4);
            }
            if (ok) gs::gs_image_write(bytes);
        } else if (word == "field") {
            int on = 0;
            ok = bool(ls >> on);
            uint64_t v = on ? 3 : 0;
            std::memcpy(ps2::mem::gsregs + 0x20, &v, 8);
        } else if (word == "frame") {
            gs::display_hints.display_skip = false;
            size = gs::display_frame();
            framed = true;
            if (gs::tex_active) gs::tex_vblank();
        } else {
            ok = false;
        }
        if (!ok) {
            std::fprintf(stderr, "gs_replay: %s:%d: not a call: %s\n", argv[1], line_no, line.c_str());
            return 1;
        }
    }
    gs::band_stop();
    if (gs::tex_active) gs::tex_dump_print();
    // The displayed words: the software road's output rows, or the GPU
    // renderer's read-back of its last presented picture.
    std::vector<uint32_t> words;
    int32_t width = size.width, height = size.height;
    if (framed && vulkan_scale) {
        gs::Readback r = gs::hw_readback();
        words.assign(r.pixels.begin(), r.pixels.end());
        width = r.width, height = r.height;
    } else if (framed) {
        for (int y = 0; y < height; y++)
            words.insert(words.end(), gs::sw_output + y * gs::OUT_W, gs::sw_output + y * gs::OUT_W + width);
    }
    if (!shown_path.empty() && !write_file(shown_path, words.data(), words.size() * 4)) {
        std::fprintf(stderr, "gs_replay: cannot write %s\n", shown_path.c_str());
        return 1;
    }
    if (vulkan_scale) gs::hw_download_all();
    if (argc == 3) {
        if (!framed || width <= 0 || height <= 0) {
            std::fprintf(stderr, "gs_replay: no picture shown\n");
            return 1;
        }
        std::vector<uint8_t> rgb;
        rgb.reserve(words.size() * 3);
        for (uint32_t p : words) rgb.push_back(uint8_t(p)), rgb.push_back(uint8_t(p >> 8)), rgb.push_back(uint8_t(p >> 16));
        size.width = width, size.height = height;
        if (!core::png_write(argv[2], rgb, size.width, size.height, 3)) {
            std::fprintf(stderr, "gs_replay: cannot write %s\n", argv[2]);
            return 1;
        }
    }
    if (!dump.empty() && !write_file(dump, gs::vram, sizeof gs::vram)) {
        std::fprintf(stderr, "gs_replay: cannot write %s\n", dump.c_str());
        return 1;
    }
    std::printf("vram %016llx\n", (unsigned long long)XXH3_64bits(gs::vram, sizeof gs::vram));
    return 0;
}
