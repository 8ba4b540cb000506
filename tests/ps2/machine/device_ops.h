// The input format of the device fuzz target: a sequence of guest
// operations on the EE's bus, as a guest program's loads and stores would
// make them, with the passing of time between them. The seed writer records
// guest programs' traffic into it and the fuzz driver's mutator edits it.
//
// Each operation starts with one byte: bits 0-2 the width (1, 2, 4, 8 or 16
// bytes for codes 0-4; codes 5-7 let time pass), bit 3 set for a store,
// bits 4-7 the window the address lies in. A 4-byte little-endian offset
// follows (for time, the number of cycles), then, for a store, the value's
// bytes. A short last operation is ignored.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "ps2/kernel/kernel.h"

namespace device_ops {

enum Window : uint8_t { HW = 0, GS_PRIV = 1, VU_MEM = 2, RAM = 3, SPR = 4, RAW = 5, WINDOWS = 6 };

constexpr uint8_t WIDTH_CODES = 5;
constexpr uint8_t TIME_CODE = 5;
constexpr uint8_t STORE = 8;
// The most cycles one time operation lets pass, and the most an input may
// pass in all: a few frames, so that vertical blanks, timers and the IOP
// come round while every input stays quick.
constexpr uint32_t STEP_MAX = 1u << 22;
constexpr uint64_t CYCLES_MAX = 4 * ps2::kernel::FRAME_CYCLES;

inline uint32_t width_bytes(uint8_t code) { return 1u << code; }

// The bus address of a window offset.
inline uint32_t address_of(uint8_t window, uint32_t offset) {
    switch (window % WINDOWS) {
    case HW: return 0x10000000u | (offset & 0xFFFF);
    case GS_PRIV: return 0x12000000u | (offset & 0x1FFF);
    case VU_MEM: return 0x11000000u | (offset & 0xFFFF);
    case RAM: return offset & 0x1FFFFFF;
    case SPR: return 0x70000000u | (offset & 0x3FFF);
    default: return offset;
    }
}

inline void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int k = 0; k < 4; k++) out.push_back(uint8_t(v >> (8 * k)));
}

// Appends a load or a store of width_bytes(code) bytes.
inline void access(std::vector<uint8_t>& out, bool store, uint8_t window, uint32_t offset, uint8_t code,
                   const void* value = nullptr) {
    out.push_back(uint8_t(code | (store ? STORE : 0) | window << 4));
    put32(out, offset);
    if (store) {
        const uint8_t* v = static_cast<const uint8_t*>(value);
        out.insert(out.end(), v, v + width_bytes(code));
    }
}

inline void time(std::vector<uint8_t>& out, uint32_t cycles) {
    out.push_back(TIME_CODE);
    put32(out, cycles);
}

// The window and offset of a bus address, as the recorder needs them.
struct Place {
    uint8_t window;
    uint32_t offset;
};
inline Place place_of(uint32_t address) {
    const uint32_t a = address & 0x1FFFFFFF;
    if ((address >> 28) == 7 && (address & 0x0FFFC000) == 0) return {SPR, address & 0x3FFF};
    if ((a & 0x1FFF0000) == 0x10000000) return {HW, a & 0xFFFF};
    if ((a & 0x1FFFE000) == 0x12000000) return {GS_PRIV, a & 0x1FFF};
    if ((a & 0x1FFF0000) == 0x11000000) return {VU_MEM, a & 0xFFFF};
    if (a < 0x2000000 && address < 0xC0000000u) return {RAM, a};
    return {RAW, address};
}

// One operation as the executor and the mutator read it.
struct Op {
    uint8_t head;
    uint32_t offset;
    const uint8_t* value;  // store bytes, or null
    size_t size;           // bytes the operation takes in the input
};

// Reads the operation at data[at]; size 0 when too few bytes are left.
inline Op op_at(const uint8_t* data, size_t size, size_t at) {
    Op op{};
    if (at + 5 > size) return op;
    op.head = data[at];
    std::memcpy(&op.offset, data + at + 1, 4);
    size_t n = 5;
    const uint8_t code = op.head & 7;
    if (code < WIDTH_CODES && (op.head & STORE)) {
        if (at + 5 + width_bytes(code) > size) return Op{};
        op.value = data + at + 5;
        n += width_bytes(code);
    }
    op.size = n;
    return op;
}

}  // namespace device_ops
