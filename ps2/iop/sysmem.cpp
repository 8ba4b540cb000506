// IOP system memory: the allocator of the 2 MiB of IOP RAM, served to IOP
// modules as the console's sysmem library and used by the host whenever it
// places something in IOP RAM. The bookkeeping stays on the host: a list of
// allocated blocks in address order, free memory being the gaps between
// them. The lowest 256 KiB belong to the IOP kernel and are never handed out.
#include "core/core_snap.h"
#include "ps2/iop/iop.h"
#include "ps2/iop/sif/sif.h"
#include "psx/cpu/cpu.h"

namespace ps2::iop {

core::Emu_Vector<Sys_Block> sys_blocks;

namespace {

constexpr uint32_t SYS_END = 0x200000;

uint32_t gap_start(size_t i) {
    return i == 0 ? SYS_FLOOR : uint32_t(sys_blocks[i - 1].addr) + uint32_t(sys_blocks[i - 1].size);
}
uint32_t gap_end(size_t i) { return i == sys_blocks.size() ? SYS_END : uint32_t(sys_blocks[i].addr); }

}  // namespace

Sys_Gap sys_gap(uint32_t i) { return {gap_start(i), gap_end(i)}; }

uint32_t sys_alloc(uint32_t kind, uint32_t size, uint32_t addr) {
    if (size > SYS_MAX_REQUEST) return 0;
    const uint32_t r = (size + 255) & 0x3FFF00;
    const uint32_t need = r < SYS_GRANULE ? SYS_GRANULE : r;
    const size_t n = sys_blocks.size();
    size_t gap = 0;
    uint32_t at = 0;
    bool found = false;
    switch (kind) {
    case uint32_t(Sys_Alloc::Low):
        for (size_t i = 0; i <= n && !found; i++) {
            if (gap_end(i) - gap_start(i) >= need) gap = i, at = gap_start(i), found = true;
        }
        break;
    case uint32_t(Sys_Alloc::High):
        for (size_t i = n + 1; i-- > 0 && !found;) {
            if (gap_end(i) - gap_start(i) >= need) gap = i, at = gap_end(i) - r, found = true;
        }
        break;
    case uint32_t(Sys_Alloc::Addr):
        if (addr % SYS_GRANULE != 0) return 0;
        for (size_t i = 0; i <= n && !found; i++) {
            if (gap_start(i) <= addr && uint64_t(addr) + need <= gap_end(i)) gap = i, at = addr, found = true;
        }
        break;
    default: return 0;
    }
    if (!found) return 0;
    if (r == 0) return at;
    sys_blocks.insert(sys_blocks.begin() + ptrdiff_t(gap), Sys_Block{int32_t(at), int32_t(r), iop_sched.cur});
    return at;
}

bool sys_free(uint32_t addr) {
    for (size_t i = 0; i < sys_blocks.size(); i++) {
        if (uint32_t(sys_blocks[i].addr) != addr) continue;
        const Sys_Block block = sys_blocks[i];
        sif::sif_pool_drop_freed(std::span<const Sys_Block>(&block, 1));
        // The clean-up may have changed the list; find the block again.
        for (size_t k = 0; k < sys_blocks.size(); k++) {
            if (uint32_t(sys_blocks[k].addr) == addr) {
                sys_blocks.erase(sys_blocks.begin() + ptrdiff_t(k));
                break;
            }
        }
        return true;
    }
    return false;
}

Sys_Free_Sizes sys_free_sizes() {
    Sys_Free_Sizes f{0, 0};
    for (size_t i = 0; i <= sys_blocks.size(); i++) {
        const uint32_t size = gap_end(i) - gap_start(i);
        if (size > f.largest) f.largest = size;
        f.total += size;
    }
    return f;
}

bool sys_range_ok(uint32_t addr, uint32_t size) {
    addr &= 0x1FFFFFFF;
    if (size > SYS_RANGE_MAX || addr >= SYS_END || size > SYS_END - addr) return false;
    for (const Sys_Block& b : sys_blocks) {
        if (addr - uint32_t(b.addr) < uint32_t(b.size)) return size <= uint32_t(b.addr) + uint32_t(b.size) - addr;
    }
    return true;
}

bool block_find(std::span<const Sys_Block> blocks, uint32_t addr) {
    addr &= 0x1FFFFFFF;
    for (const Sys_Block& b : blocks)
        if (addr - uint32_t(b.addr) < uint32_t(b.size)) return true;
    return false;
}

void sys_reset() { sys_blocks.clear(); }

uint64_t sysmem_fn(uint32_t fno) {
    const uint32_t a0 = uint32_t(psx::cpu::state.r[4]), a1 = uint32_t(psx::cpu::state.r[5]),
                   a2 = uint32_t(psx::cpu::state.r[6]);
    constexpr uint64_t SERVED = 1ull << 32;
    switch (fno) {
    case 4: return SERVED | (a0 > 2 ? 0 : sys_alloc(a0, a1, a2 & 0x1FFFFFFF));
    case 5: return SERVED | (sys_free(a0 & 0x1FFFFFFF) ? 0 : 0xFFFFFFFFu);
    case 6: return SERVED | SYS_END;
    case 7: return SERVED | sys_free_sizes().largest;
    case 8: return SERVED | sys_free_sizes().total;
    case 14: return SERVED;
    default: return 0;
    }
}

}  // namespace ps2::iop
