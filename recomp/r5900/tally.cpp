// The generator's small services shared by its outputs: the fallback tally
// of instructions left to the runtime's interpreter, the interior entries of
// a function, and the assembler state that native code is emitted into.
#include <algorithm>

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

void native_state(Asm& a, int32_t arch) {
    a = Asm{};
    asm_init(a, arch);
    a.ram_import = "mem.ram";
    a.ram_mask = 0xFE000000;
    a.ram_size = 0x02000000;
    a.code_pages_import = "mem.code_pages";
    a.page_shift = 12;
    a.watch = {Watch{"mem.watch_on", 0xFF}};
    a.mirror_mask = 0xEE000000;
    a.mirror_base = 0x20000000;
    a.spr_import = "mem.spr";
    a.spr_mask = 0;
    a.spr_base = 0x70000000;
    a.spr_size = 0x4000;
}

}  // namespace recomp::r5900
