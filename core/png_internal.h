// The PNG writer's pieces, for its tests: the zlib stream encoder, the row
// filter with its predictor, the chunk writer and the CRC-32 of PNG and zlib.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace core {

// Appends a complete zlib stream of input (one fixed-code deflate block).
void deflate(std::vector<uint8_t>& out, std::span<const uint8_t> input);
// Filters len bytes of row with the PNG filter type (0..4); above is the row
// before it, or null for the first row.
void filter_row(uint8_t* dst, const uint8_t* row, const uint8_t* above, size_t len, int bpp, int type);
uint8_t paeth(uint8_t a, uint8_t b, uint8_t c);
// Appends a chunk: length, type, data, CRC of type and data.
void chunk(std::vector<uint8_t>& out, const char type[4], std::span<const uint8_t> data);
uint32_t crc32_png(std::span<const uint8_t> bytes, uint32_t crc = 0);

}  // namespace core
