// The bus's decoding and store steps, shared by the aligned accessors and
// the unaligned ones so that both see the same memory map and side channels.
#pragma once

#include <cstdint>

namespace ps2::mem {

enum class Region : uint8_t { Io, Ram, Mod, Vu, Spr };

// Where an access of width bytes at a guest address lands: a host pointer
// whose width bytes all belong to guest memory (or its guard), or null for
// I/O. offset is the RAM offset for Ram.
struct Target {
    uint8_t* p = nullptr;
    Region region = Region::Io;
    uint32_t offset = 0;
};
Target decode(uint32_t a, uint32_t width);

// INTC_STAT in any segment: games poll it, so reading it is no side effect.
bool spin_exempt(uint32_t a);

// Sets the spin flag unless a store of these bytes would change nothing.
void store_probe_check(uint32_t a, const void* bytes, uint32_t width);
// The store proper into decoded memory: mod code check, code-page marks.
void store_to(const Target& t, uint32_t a, const void* bytes, uint32_t width);

}  // namespace ps2::mem
