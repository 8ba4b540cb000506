// Fuzz target for the module image reader: any bytes as an IOP module from
// the disc. The reader must refuse or summarise them, relocate a placed copy
// and scan its tables without reading or writing outside the bytes it was
// given.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/core_snap.h"
#include "ps2/iop/iop.h"
#include "ps2/iop/loader/loader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace ps2::iop;
    using namespace ps2::iop::loader;
    if (!core::snap_heap.head) core::snap_init(size_t(64) << 20);
    const std::span<const uint8_t> image(data, size);
    const Irx_Parse p = irx_parse(image);
    if (p.info.seg_filesz && uint64_t(p.info.seg_offset) + p.info.seg_filesz > size && p.ok) __builtin_trap();
    if (irx_extent(image, p.info) > size) __builtin_trap();
    if (!p.ok) return 0;
    const uint64_t memsz = std::max(p.info.seg_memsz, p.info.seg_filesz);
    if (memsz > 0x200000) return 0;
    std::vector<uint8_t> mem(size_t(memsz), 0);
    if (p.info.seg_filesz) std::memcpy(mem.data(), data + p.info.seg_offset, p.info.seg_filesz);
    irx_relocate(image, mem, 0x47F00);
    core::Emu_Vector<Irx_Table> tables;
    irx_tables(std::span<const uint8_t>(mem).first(std::min<size_t>(p.info.text_size, mem.size())), 0x47F00, tables);
    for (const Irx_Table& t : tables)
        if (uint64_t(t.offset) + 20 > mem.size()) __builtin_trap();
    return 0;
}
