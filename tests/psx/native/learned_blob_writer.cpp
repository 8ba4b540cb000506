// Writes learned R3000 blobs with the tests' writer:
//   learned_blob_writer seeds <folder>   the fuzz target's seeds
//   learned_blob_writer mix <entry> <file>
// The second is the blob of one function, "v0 = a0 * 3 + a1", whose words
// start at the entry (hexadecimal), in x86-64 written by hand.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/psx/native/learned_writer.h"

namespace {

using learned_writer::Blob;
using learned_writer::Span;

Span mix(uint32_t entry, uint32_t start) {
    return Span{2, entry, {{start, learned_writer::mix_words()}}, learned_writer::mix_code()};
}

bool put(const std::string& path, const Blob& b) {
    const std::vector<uint8_t> bytes = learned_writer::write(b);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "mix" && argc == 4) {
        Blob b;
        const uint32_t entry = uint32_t(std::strtoul(argv[2], nullptr, 16));
        b.spans.push_back(mix(entry, entry));
        if (put(argv[3], b)) return 0;
        std::fprintf(stderr, "cannot write %s\n", argv[3]);
        return 1;
    }
    if (mode != "seeds" || argc != 3) {
        std::fprintf(stderr, "usage: learned_blob_writer seeds <folder> | mix <entry> <file>\n");
        return 2;
    }
    const std::string dir = argv[2];
    std::vector<std::pair<std::string, Blob>> files;
    Blob one;
    one.spans.push_back(mix(0x1000, 0x1000));
    files.push_back({"one.bin", one});
    // Two overlays at one entry, a function entered past its first word and
    // one in the kernel segment, with every import name the code may use.
    Blob several = one;
    several.spans.push_back(mix(0x1000, 0x1000));
    several.spans.back().ranges[0].second[1] = 0x00451021;
    several.spans.push_back(mix(0x2008, 0x2000));
    several.spans.push_back(mix(0x80003000, 0x80003000));
    several.imports = {"cpu.state", "cpu.ram", "cpu.call", "io.run_events", "gte.cmd_rtpt", "trace.block_bit",
                       "cpu.sr_isolate", "cpu.lw"};
    files.push_back({"several.bin", several});
    Blob empty;
    files.push_back({"empty.bin", empty});
    Blob outside = one;
    outside.spans[0].entry = 0x1010;
    files.push_back({"outside.bin", outside});
    Blob other = one;
    other.functions = {0x100000};
    files.push_back({"native.bin", other});
    for (const auto& [name, b] : files)
        if (!put(dir + "/" + name, b)) {
            std::fprintf(stderr, "cannot write %s/%s\n", dir.c_str(), name.c_str());
            return 1;
        }
    return 0;
}
