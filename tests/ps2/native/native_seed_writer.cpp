// Writes the seed files of the native code reader's fuzz target into the
// folder named on the command line: files of the assembler's own writer
// (the memory-access program, functions with VU spans and a hooked-set
// marker, the same spans without it, a learned-function span, one function
// far above any program's text) and the smallest file that loads.
#include <cstdio>
#include <string>

#include "tests/ps2/native/native_files.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: native_seed_writer <folder>\n");
        return 2;
    }
    const std::string dir = argv[1];
    using native_files::Span;
    const std::pair<const char*, std::vector<uint8_t>> files[] = {
        {"mem.bin", native_files::mem_file().bytes},
        {"small.bin", native_files::small_file({0x100000, 0x100010},
                                               {Span{0, 0, {{0, {1, 2, 0x2C00000F, 0}}}},
                                                Span{1, 0, {{8, {0x28000000, 0}}, {0x40, {5, 6}}}}},
                                               {"mod_hooks:00000000000000ab"})},
        {"spans.bin", native_files::small_file({}, {Span{0, 0, {{0, {1, 2, 0x2C00000F, 0}}}},
                                                    Span{1, 0, {{8, {0x28000000, 0}}, {0x40, {5, 6}}}}})},
        {"learned.bin", native_files::small_file({}, {Span{4, 0x200004, {{0x200000, {1, 2, 3}}}}})},
        {"empty.bin", native_files::small_file({})},
        {"far.bin", native_files::small_file({0x01F00000})},
    };
    for (const auto& [name, bytes] : files) {
        const std::string err = native_files::write_file(dir + "/" + name, bytes);
        if (!err.empty()) {
            std::fprintf(stderr, "%s\n", err.c_str());
            return 1;
        }
    }
    return 0;
}
