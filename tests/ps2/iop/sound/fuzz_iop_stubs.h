// What the sound package's fuzz targets need of the IOP around it, without
// the IOP: memory as one array with the real clipping rules, a clock, and
// handler runs that return at once. Each fuzz input fills the memory.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>

#include "core/core_snap.h"
#include "ps2/iop/iop.h"
#include "ps2/mem/mem.h"
#include "psx/cpu/cpu.h"
#include "tests/ps2/mem/fuzz_ram.h"

namespace psx::cpu {
Cpu state;
alignas(16) uint8_t ram[RAM_SIZE];
}  // namespace psx::cpu

namespace fuzz_iop {
constexpr uint32_t SPACE = 0x800000, RAM_END = 0x200000;
inline uint8_t hle[SPACE - RAM_END];

// The snapshot heap that the bus's bookkeeping allocates from, and EE RAM.
inline void machine_once() {
    static bool once = false;
    if (once) return;
    once = true;
    if (!core::snap_heap.head) core::snap_init(size_t(64) << 20);
    fuzz_ram_map();
    ps2::mem::fast_lim = ps2::mem::FAST_LIM_OPEN;
}
}  // namespace fuzz_iop

namespace ps2::iop {

std::span<const uint8_t> iop_span(uint32_t addr, uint32_t len) {
    const uint32_t a = addr % fuzz_iop::SPACE;
    if (a < fuzz_iop::RAM_END) return {psx::cpu::ram + a, std::min(len, fuzz_iop::RAM_END - a)};
    return {fuzz_iop::hle + (a - fuzz_iop::RAM_END), std::min(len, fuzz_iop::SPACE - a)};
}
std::span<uint8_t> iop_span_w(uint32_t addr, uint32_t len) {
    const std::span<const uint8_t> s = iop_span(addr, len);
    return {const_cast<uint8_t*>(s.data()), s.size()};
}
uint32_t iop_rd32(uint32_t address) {
    uint32_t v;
    std::memcpy(&v, psx::cpu::ram + (address & 0x1FFFFC), 4);
    return v;
}
void iop_wr32(uint32_t address, uint32_t value) { std::memcpy(psx::cpu::ram + (address & 0x1FFFFC), &value, 4); }
void iop_schedule_event() {}
Intr_Stop th_intr(uint32_t, uint32_t, uint32_t) { return Intr_Stop::None; }
bool block_find(std::span<const Sys_Block> blocks, uint32_t addr) {
    for (const Sys_Block& b : blocks)
        if ((addr & 0x1FFFFFFF) - uint32_t(b.addr) < uint32_t(b.size)) return true;
    return false;
}

}  // namespace ps2::iop
