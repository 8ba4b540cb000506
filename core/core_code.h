// Executable code memory: machine code copied into its own mapping, its
// import slots filled, then made read-execute; only the code watch's
// redirections of function entries write it again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace core {

// Code mappings are made in whole 64 KiB units.
constexpr size_t CODE_GRANULE = 0x10000;

// The size raised to the next multiple of 64 KiB.
constexpr size_t code_round(size_t size) { return (size + 0xFFFF) & ~size_t(0xFFFF); }

// Maps a copy of code, writes each import address as 8 little-endian bytes at
// slot_offset + 8 * index, and returns the executable copy. A mapping or
// protection failure stops the program with "code memory".
void* map_code(std::span<const uint8_t> code, std::span<const uint64_t> imports = {}, size_t slot_offset = 0);
// Overwrites bytes of a mapping made by map_code, which is writable only for
// the length of the copy. Nothing may run the bytes meanwhile.
void code_write(void* at, const void* bytes, size_t length);
// Releases a whole mapping made by map_code.
void unmap_code(void* code);

}  // namespace core
