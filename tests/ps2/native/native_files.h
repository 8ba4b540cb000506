// native.bin files written by the assembler's own writer, as the tool writes
// them: the memory-access program of the assembler tests (a function per
// access shape and a VU0 program), and small files whose functions, spans
// and hooked-set marker a test chooses.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace native_files {

// Every guest memory access shape, one function each at 0x00100000 +
// 0x100 * case, then one VU0 program.
struct Mem_File {
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> entry;  // per case of the program
};
// With fastmem its loads are direct, with fault sites.
Mem_File mem_file(bool fastmem = false);

struct Span {
    uint32_t unit;  // 0 VU0, 1 VU1, 4 a learned EE function
    uint32_t address;
    std::vector<std::pair<uint32_t, std::vector<uint32_t>>> ranges;  // start, words
};
// Empty functions at the addresses, then the spans; the names are interned
// first, as the tool does with a hooked-set marker.
std::vector<uint8_t> small_file(const std::vector<uint32_t>& functions, const std::vector<Span>& spans = {},
                                const std::vector<std::string>& names = {});

// A function that, when target is not 0, sets ra and calls the guest target
// through cpu.call (returning at once when the call ends in an unwind), then
// adds add to v0's low word.
struct Calling_Fn {
    uint32_t address, ra, target, add;
};
std::vector<uint8_t> calls_file(const std::vector<Calling_Fn>& functions);

// Writes the bytes; an empty text, or the reason it could not.
std::string write_file(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace native_files
