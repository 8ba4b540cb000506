// The generator's small services shared by its outputs: the fallback tally
// of instructions left to the runtime's interpreter, the interior entries of
// a function, and the assembler state that native code is emitted into.
#include <algorithm>

#include "ps2/mem/mem.h"
#include "recomp/r5900/r5900_internal.h"

namespace recomp::r5900 {

void count_slow(Tally& tally, const Decoded& d) {
    std::string key;
    if (d.op == ps2::r5900::VU0) {
        if (((d.word >> 2) & 15) == 15)
            key = core::fmt("VU0 special %02x", (d.word & 3) | ((d.word >> 4) & 0x7c));
        else
            key = core::fmt("VU0 %02x", d.word & 0x3f);
    } else {
        key = ps2::r5900::op_name(d.op);
    }
    tally[key]++;
}

std::vector<uint32_t> interior_entries(const recomp::mips::U32_Set& module_labels, const recomp::mips::Func& func) {
    std::vector<uint32_t> out;
    func.labels.each([&](uint32_t v) {
        if (v != func.entry && module_labels.has(v)) out.push_back(v);
    });
    std::sort(out.begin(), out.end());
    return out;
}

// The bus's own map: RAM from address 0, its mirrors in segments 2 and 3
// (the kernel segments' mirrors go to the routine), the scratchpad, and the
// code-page table's page size.
static_assert((ps2::mem::MIRROR_SEGMENTS >> 2 & 3) == 3, "segments 2 and 3 mirror RAM");

void native_state(Asm& a, int32_t arch) {
    namespace pm = ps2::mem;
    a = Asm{};
    asm_init(a, arch);
    // x64_sysv is wide: a guest register's 64-bit value is one host
    // register or one doubleword of the record; its R5900 functions are near
    // functions.
    a.ram_import = "mem.ram";
    a.ram_mask = ~(pm::RAM_SIZE - 1);
    a.ram_size = pm::RAM_SIZE;
    a.code_pages_import = "mem.code_pages";
    a.page_shift = pm::CODE_PAGE_SHIFT;
    a.watch = {Watch{"mem.watch_on", 0xFF}};
    a.mirror_mask = 0xE0000000 | (0x0FFFFFFF & ~(pm::RAM_SIZE - 1));
    a.mirror_base = 0x20000000;
    a.spr_import = "mem.spr";
    a.spr_mask = 0;
    a.spr_base = pm::SPR_BASE;
    a.spr_size = pm::SPR_SIZE;
    a.inline_stores = true;
    if (arch == native::wasm32) native::wasm_set_sigs(a);
}

}  // namespace recomp::r5900
