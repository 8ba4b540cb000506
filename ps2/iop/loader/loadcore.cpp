// The IOP module loader: which module images the IOP runs at all, placing
// and relocating an image in IOP memory, linking its import stubs to the
// libraries that loaded modules registered or to functions the host serves,
// registering and releasing libraries, and dropping a module. The console's
// standard libraries are served by the host, so only the game's own modules
// are ever placed in IOP RAM.
#include <xxhash.h>

#include <algorithm>
#include <cstring>

#include "core/core.h"
#include "core/core_snap.h"
#include "ps2/cpu/cpu_calls.h"
#include "ps2/iop/cards/cards.h"
#include "ps2/iop/loader/loader.h"
#include "ps2/iop/loader/loader_internal.h"
#include "psx/cpu/cpu.h"

namespace ps2::iop::loader {

// Brings module images into IOP RAM and keeps the tables that tie their import stubs to a
// provider. iop_load serves the EE: it opens a frame with an undo record, places the image, runs
// its start to the end, then commits or calls load_failed. module_buffer_load only places and
// lists an image, leaving the start to start_module. Placement and lib_register meet in the
// pending list, where an import waits until a matching library is registered.
Iop_Loader iop_loader;
bool run_irx = true;

namespace {

// The names do two jobs: irx_hle_check turns away an image that bears or exports one, and
// link_imports gives an import of one a host stub instead of leaving it pending.
constexpr std::string_view SERVED_NAMES[] = {
    "sysmem",  "loadcore", "excepman", "intrman", "ssbusc",  "dmacman", "timrman", "sysclib", "heaplib", "thbase",
    "thevent", "thsemap",  "thmsgbx",  "thfpool", "thvpool", "thrdman", "vblank",  "stdio",   "sifman",  "sifcmd",
    "loadfile", "modload", "ioman",    "iomanx",  "cdvdman", "cdvdfsv", "sio2man", "padman",  "mtapman", "mcman",
    "mcserv",  "libsd",    "sdrdrv",   "usbd",    "dev9",    "rmman",   "siftool", "reboot",  "eesync",  "cdvdstm",
    "dbcman",  "sio2d",    "ds1o_d",   "ds2o",    "ds2o_d",  "ds2u",    "ds2u_d",  "mc2_d",   "mc2_s1",
};

constexpr uint32_t MODULE_MAX = 0x200000;

std::string key_of(std::string_view path, uint64_t hash) { return core::fmt("%s#%016x", path, hash); }

}  // namespace

// A name of exactly eight letters, such as loadcore, has no 0 byte and fills the array. The view
// must not outlive that array.
std::string_view name8(const uint8_t (&name)[8]) {
    const void* z = std::memchr(name, 0, 8);
    return std::string_view(reinterpret_cast<const char*>(name), z ? size_t(static_cast<const uint8_t*>(z) - name) : 8);
}

std::string_view module_name(const Iop_Module& m) {
    const void* z = std::memchr(m.name, 0, 32);
    return std::string_view(reinterpret_cast<const char*>(m.name),
                            z ? size_t(static_cast<const uint8_t*>(z) - m.name) : 32);
}

bool served_name(std::string_view name) {
    for (std::string_view s : SERVED_NAMES)
        if (core::iequals(s, name)) return true;
    return false;
}

std::span<uint8_t> module_memory(uint32_t base, uint32_t size) {
    const uint32_t b = base & 0x1FFFFF;
    CORE_CHECK(uint64_t(b) + size <= psx::cpu::RAM_SIZE, "module memory %#x + %#x past IOP RAM", base, size);
    return ram_bytes_w(b, size);
}

Iop_Module* module_find(int32_t id) {
    for (Iop_Module& m : iop_loader.modules)
        if (m.id == id) return &m;
    return nullptr;
}

void loader_reset() {
    run_irx = core::env_get("IRX") != "0";
    iop_loader.libs.clear();
    iop_loader.pending.clear();
    iop_loader.stubs.clear();
    iop_loader.modules.clear();
    // Ids start at 3 because start_module, module_stop and module_unload answer id 2 without a
    // list entry.
    iop_loader.next_id = 3;
    std::memset(iop_loader.frames, 0, sizeof iop_loader.frames);
    iop_loader.depth = 0;
    iop_loader.loading = 0;
    undo_clear();
    failed_paths_clear();
    th_reset();
    timr_reset();
    vblank_reset();
}

// False for an image that cannot be read, bears a served name, or exports a served library under
// another module name. Importing a served library is no reason to refuse.
bool irx_hle_check(std::span<const uint8_t> image) {
    const Irx_Parse p = irx_parse(image);
    if (!p.ok) return false;
    if (served_name(core::trim(p.info.name))) return false;
    const uint32_t len = std::min(p.info.text_size, p.info.seg_filesz);
    core::Emu_Vector<Irx_Table> tables;
    irx_tables(image.subspan(p.info.seg_offset, len), 0, tables);
    for (const Irx_Table& t : tables)
        if (!t.import && served_name(name8(t.name))) return false;
    return true;
}

// Imports are linked last, after relocation succeeded, so an error leaves neither a block nor a
// link behind. The returned module is not in the module list yet; adding it is the caller's part.
Module_Place module_place(std::span<const uint8_t> in_place, const Irx_Info& info, int32_t id) {
    Module_Place r;
    // An image in IOP memory may lie in free memory where the module is
    // about to be placed: the module's bytes would overwrite the image
    // before its relocations are read, so the loader works on its own copy.
    const std::vector<uint8_t> copy(in_place.begin(), in_place.begin() + irx_extent(in_place, info));
    const std::span<const uint8_t> image(copy);
    // Summed in 64 bits, as three 32-bit sizes can overflow. The larger size is allocated: text
    // 0x1000, data 0x200, bss 0x100 and a segment of 0x1280 bytes give a block of 0x1300.
    const uint64_t declared = uint64_t(info.text_size) + info.data_size + info.bss_size;
    const uint64_t size = std::max<uint64_t>(declared, info.seg_memsz);
    // With more file bytes than memory bytes, the copy below could run past the block and the
    // length of the cleared tail could wrap.
    if (info.seg_memsz < info.seg_filesz || size > MODULE_MAX) {
        r.error = core::fmt("memory size %#x", info.seg_memsz);
        return r;
    }
    if (ps2::cpu::debug_level > 0 && size != declared)
        core::eprintf_line("iop: %q holds %#x bytes, its module info says %#x", info.name, size, declared);
    Iop_Module& m = r.module;
    m.id = id;
    m.size = int32_t(size);
    std::memcpy(m.name, info.name.data(), std::min<size_t>(info.name.size(), 32));
    const uint32_t base = sys_alloc(uint32_t(Sys_Alloc::Low), uint32_t(size), 0);
    if (base == 0) {
        r.error = "no memory";
        return r;
    }
    std::span<uint8_t> mem = ram_bytes_w(base, size);
    CORE_CHECK(mem.size() == size, "module block %#x + %#x past IOP RAM", base, size);
    std::memcpy(mem.data(), image.data() + info.seg_offset, info.seg_filesz);
    std::memset(mem.data() + info.seg_filesz, 0, size_t(size - info.seg_filesz));
    const Irx_Reloc rel = irx_relocate(image, mem, base);
    if (rel.error != Irx_Error::None) {
        if (rel.error == Irx_Error::Type) core::compat_unknown(28, rel.detail, 0, 0, 0, 0);
        sys_free(base);
        r.error = core::fmt("relocation %v %#x", irx_error_name(rel.error), rel.detail);
        return r;
    }
    m.base = int32_t(base);
    m.entry = int32_t(info.entry + base);
    m.gp = int32_t(info.gp + base);
    core::Emu_Vector<Irx_Table> tables;
    irx_tables(mem.first(std::min<size_t>(info.text_size, size_t(size))), base, tables);
    for (const Irx_Table& t : tables)
        if (t.import) link_imports(base + t.offset, t);
    return r;
}

// After a 20-byte header come stubs of two words, so the third stub of a table at 0x10000 is at
// 0x10024. The low half of the second word is the function number. A library registered by a
// module is tried first, then the host; failing both, the import stays pending.
void link_imports(uint32_t table_addr, const Irx_Table& table) {
    const std::string_view name = name8(table.name);
    for (uint32_t i = 0; i < table.count; i++) {
        const uint32_t stub = table_addr + 20 + 8 * i;
        const uint32_t fno = iop_rd32(stub + 4) & 0xFFFF;
        const Iop_Lib* lib = nullptr;
        // Only the high byte of the version has to agree: 0x102 links to 0x101, 0x201 does not.
        for (const Iop_Lib& l : iop_loader.libs)
            if (name8(l.name) == name && (uint16_t(l.version) >> 8) == (table.version >> 8)) {
                lib = &l;
                break;
            }
        if (lib) {
            const Iop_Lib copy = *lib;
            link_stub(stub, copy, fno);
            continue;
        }
        Hle_Stub s{};
        std::memcpy(s.name, table.name, 8);
        s.fno = int32_t(fno);
        if (served_name(name)) {
            s.version = int16_t(table.version);
        } else {
            Iop_Import imp{};
            std::memcpy(imp.name, table.name, 8);
            imp.version = int16_t(table.version);
            imp.stub = int32_t(stub);
            imp.fno = int32_t(fno);
            iop_loader.pending.push_back(imp);
            s.pending = true;
        }
        iop_loader.stubs[int32_t(stub & 0x1FFFFFFF)] = s;
    }
}

// Turns the stub into a direct jump, or marks it pending when the number lies beyond the library's
// count. lib_register keeps the import in the pending list on false.
bool link_stub(uint32_t stub, const Iop_Lib& lib, uint32_t fno) {
    const int32_t key = int32_t(stub & 0x1FFFFFFF);
    if (fno < uint32_t(lib.count)) {
        const uint32_t target = iop_rd32(uint32_t(lib.table) + 20 + 4 * fno);
        // The undo record's stub list does not hold the stub's code, so both words are kept here
        // before an EE request overwrites them.
        if (frame_ee() >= 0)
            iop_loader.ee_patches.push_back(
                Iop_Patch{int32_t(stub), {int32_t(iop_rd32(stub)), int32_t(iop_rd32(stub + 4))}});
        // A MIPS j with a nop in its delay slot: target 0x12340 gives 0x080048D0. The top four
        // address bits are not encoded and come from the stub's own region.
        iop_wr32(stub, 0x08000000 | ((target >> 2) & 0x03FFFFFF));
        iop_wr32(stub + 4, 0);
        iop_loader.stubs.erase(key);
        return true;
    }
    Hle_Stub s{};
    std::memcpy(s.name, lib.name, 8);
    s.fno = int32_t(fno);
    s.pending = true;
    iop_loader.stubs[key] = s;
    return false;
}

// The table has its version at +8, its name at +12 and function addresses from +20 up to the first
// 0 word, 256 at most. A second library with the same name and high version byte is refused with
// -1.
int32_t lib_register(uint32_t table_addr) {
    if (table_addr == 0 || iop_rd32(table_addr) != 0x41C00000) return -1;
    Iop_Lib lib{};
    lib.version = int16_t(iop_rd32(table_addr + 8) & 0xFFFF);
    for (uint32_t i = 0; i < 8; i += 4) {
        const uint32_t w = iop_rd32(table_addr + 12 + i);
        std::memcpy(lib.name + i, &w, 4);
    }
    // The owner is the module of the newest start under way, or 0 when there is none. module_drop
    // removes libraries by this id, not by address.
    lib.owner = iop_loader.loading;
    lib.table = int32_t(table_addr);
    const std::string_view name = name8(lib.name);
    for (const Iop_Lib& l : iop_loader.libs)
        if (name8(l.name) == name && (uint16_t(l.version) >> 8) == (uint16_t(lib.version) >> 8)) return -1;
    while (lib.count < 256 && iop_rd32(table_addr + 20 + 4 * uint32_t(lib.count)) != 0) lib.count++;
    iop_loader.libs.push_back(lib);
    failed_paths_retry();
    auto& pending = iop_loader.pending;
    // The index moves on only when the import stays, because erasing shifts the next one into its
    // place. A matching name with too high a function number stays pending.
    for (size_t i = 0; i < pending.size();) {
        const Iop_Import imp = pending[i];
        if (name8(imp.name) == name && (uint16_t(imp.version) >> 8) == (uint16_t(lib.version) >> 8) &&
            link_stub(uint32_t(imp.stub), lib, uint32_t(imp.fno))) {
            pending.erase(pending.begin() + ptrdiff_t(i));
        } else {
            i++;
        }
    }
    return 0;
}

// Only the list entry goes. Stubs already turned into jumps keep them, while later imports no
// longer find this library.
int32_t lib_release(uint32_t table_addr) {
    auto& libs = iop_loader.libs;
    for (size_t i = 0; i < libs.size(); i++)
        if ((uint32_t(libs[i].table) & 0x1FFFFFFF) == (table_addr & 0x1FFFFFFF)) {
            libs.erase(libs.begin() + ptrdiff_t(i));
            return 0;
        }
    return -1;
}

void module_drop(const Iop_Module& module) {
    // Callers may pass a reference into the module list, whose entry is erased below, so the rest
    // uses a copy.
    const Iop_Module m = module;
    const uint32_t base = uint32_t(m.base), size = uint32_t(m.size);
    // One unsigned comparison tests both ends: with base 0x10000 and size 0x1000, address 0xFFFF
    // wraps to 0xFFFFFFFF and is outside, while 0x10FFF gives 0xFFF and is inside.
    auto inside = [&](int32_t a) { return (uint32_t(a) & 0x1FFFFFFF) - base < size; };
    auto& pending = iop_loader.pending;
    pending.erase(std::remove_if(pending.begin(), pending.end(), [&](const Iop_Import& i) { return inside(i.stub); }),
                  pending.end());
    auto& libs = iop_loader.libs;
    libs.erase(std::remove_if(libs.begin(), libs.end(), [&](const Iop_Lib& l) { return l.owner == m.id; }),
               libs.end());
    std::erase_if(iop_loader.stubs, [&](const auto& kv) { return inside(kv.first); });
    auto& mods = iop_loader.modules;
    for (size_t i = 0; i < mods.size(); i++)
        if (mods[i].id == m.id) {
            mods.erase(mods.begin() + ptrdiff_t(i));
            break;
        }
    sys_free(base);
    if (m.argv) sys_free(uint32_t(m.argv));
}

void hle_host_stub(uint32_t addr, std::string_view name, uint32_t fno) {
    Hle_Stub s{};
    std::memcpy(s.name, name.data(), std::min<size_t>(name.size(), 8));
    s.fno = int32_t(fno);
    s.version = name == "sio2man" ? 0x201 : 0x101;
    iop_loader.stubs[int32_t(addr & 0x1FFFFFFF)] = s;
}

int64_t iop_load(std::span<const uint8_t> image, const std::string& path, std::span<const uint8_t> args) {
    const Irx_Parse p = irx_parse(image);
    if (!p.ok) {
        core::eprintf_line("iop: %q is no IRX", path);
        return -1;
    }
    const Irx_Info& info = p.info;
    const std::string name(info.name.empty() ? std::string_view(path) : info.name);
    core::compat_progress_note();
    const uint64_t hash = XXH3_64bits(image.data(), image.size());
    const std::string key = key_of(path, hash);
    if (failed_refused(key, name)) return -1;
    if (iop_loader.depth == LOAD_DEPTH) {
        core::eprintf_line("iop: load of %q refused: %d starts under way", name, LOAD_DEPTH);
        core::compat_unknown(12, core::compat_name(name), 0, 0, 0, 0);
        return -1;
    }
    const int32_t id = iop_loader.next_id;
    // The frame saves the undo record, next_id included, so it must come before the id is used up
    // and before memory is allocated.
    frame_push(id, true);
    iop_loader.loading = id;
    iop_loader.next_id += 1;
    int64_t result = -1;
    Module_Place placed = module_place(image, info, id);
    if (!placed.error.empty()) {
        load_failed(key, name, placed.error);
    } else {
        Iop_Module& m = placed.module;
        m.hash = int64_t(hash);
        const std::string error = ee_start(start_thread_create(m, path, args), name);
        if (!error.empty()) {
            // The start's memory goes with the rollback of the block list.
            load_failed(key, name, error);
        } else {
            failed_paths_retry();
            frame_pop(frame_ee());
            // The low two bits decide: 1 drops the module, 2 keeps it and lets module_stop end it
            // later, 0 and 3 keep it without that. A dropped module still reports its id and
            // result.
            const int32_t r = iop_sched.start_result;
            m.started = true;
            m.removable = (r & 3) == 2;
            if ((r & 3) == 1) module_drop(m);
            else iop_loader.modules.push_back(m);
            core::gamedata_irx(module_name(m), uint32_t(m.base), uint32_t(m.size), hash);
            if (ps2::cpu::debug_level > 0)
                core::eprintf_line("iop: %q at %x id %d start %x", name, uint32_t(m.base), id, uint32_t(r));
            result = int64_t(uint32_t(id)) | int64_t(uint64_t(uint32_t(r)) << 32);
            undo_commit();
        }
    }
    iop_schedule_event();
    return result;
}

int32_t module_buffer_load(uint32_t addr) {
    std::span<const uint8_t> view = iop_span(addr, MODULE_MAX);
    const Irx_Parse p = irx_parse(view);
    if (!p.ok) return -201;
    const Irx_Info& info = p.info;
    view = view.first(irx_extent(view, info));
    cards::dbcman_version(core::trim(info.name), view);
    // The caller gets id 2 for an image the host covers. start_module accepts that id with start
    // result 0, so the game sees an ordinary load and start.
    if (!irx_hle_check(view)) return 2;
    const std::string name = info.name.empty() ? core::fmt("irx@%x", addr) : std::string(info.name);
    core::compat_progress_note();
    const uint64_t hash = XXH3_64bits(view.data(), size_t(uint64_t(info.seg_offset) + info.seg_filesz));
    // start_drop builds its key from the stored name of at most 32 bytes. The same cut here lets a
    // failed start be recognised at the next load.
    const std::string key = key_of(std::string_view(name).substr(0, 32), hash);
    if (failed_refused(key, name)) return -1;
    Module_Place placed = module_place(view, info, iop_loader.next_id);
    if (!placed.error.empty()) {
        core::eprintf_line("iop: load of %q failed: %s", name, placed.error);
        failed_add(key, name);
        return -1;
    }
    Iop_Module& m = placed.module;
    m.hash = int64_t(hash);
    // The id is used up only after placement succeeded. The module is listed with started false,
    // which lets start_module run its entry later.
    iop_loader.next_id += 1;
    iop_loader.modules.push_back(m);
    core::gamedata_irx(module_name(m), uint32_t(m.base), uint32_t(m.size), hash);
    if (ps2::cpu::debug_level > 0) core::eprintf_line("iop: %q at %x id %d loaded", name, uint32_t(m.base), m.id);
    return m.id;
}

}  // namespace ps2::iop::loader
