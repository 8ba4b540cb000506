// The host-served IOP libraries: the core's stub hook, which runs a host
// function when guest code calls an import the loader bound to the host, the
// version and function-number checks with their messages, the table from
// library name to handler, and the handlers of loadcore, intrman, usbd,
// heaplib and modload.
#include <cstring>

#include "core/core.h"
#include "ps2/cpu/cpu_calls.h"
#include "ps2/iop/cdvd/cdvd.h"
#include "ps2/iop/loader/loader.h"
#include "ps2/iop/loader/loader_internal.h"
#include "ps2/iop/sif/sif.h"
#include "ps2/iop/sound/sound.h"
#include "psx/cpu/cpu.h"

namespace ps2::iop::loader {

namespace cpu = psx::cpu;

namespace {

uint64_t served(int32_t v0) { return TH_SERVED | uint32_t(v0); }
uint32_t arg(int i) { return uint32_t(cpu::state.r[4 + i]); }

uint64_t loadcore_fn(uint32_t fno) {
    switch (fno) {
    case 4: case 5: case 12: case 27: return served(0);
    case 6: return served(lib_register(arg(0)));
    case 7: return served(lib_release(arg(0)));
    default: return 0;
    }
}

uint64_t intrman_fn(uint32_t fno) {
    switch (fno) {
    case 4: return served(intr_register(arg(0), arg(2), arg(3)));
    case 5: return served(intr_release(arg(0)));
    case 6: intr_enable(arg(0), true); return served(0);
    case 7:
        intr_enable(arg(0) & 0xFF, false);
        if (arg(1)) iop_wr32(arg(1), arg(0));
        return served(0);
    case 8: {
        const bool was = intr_off_get();
        intr_off_set(true);
        return served(was ? -102 : 0);
    }
    case 9: intr_off_set(false); return served(0);
    case 17: {
        const bool was = intr_off_get();
        if (arg(0)) iop_wr32(arg(0), was ? 0 : 1);
        intr_off_set(true);
        return served(was ? -102 : 0);
    }
    case 18: intr_off_set((arg(0) & 1) == 0); return served(0);
    case 23: return served(iop_sched.intr ? 1 : 0);
    default: return 0;
    }
}

uint64_t usbd_fn(uint32_t fno) { return fno == 4 || fno == 5 ? served(0) : 0; }

constexpr uint32_t HEAP_STEPS = 0x2000;

bool block_at(uint32_t addr) {
    for (const Sys_Block& b : sys_blocks)
        if (uint32_t(b.addr) == (addr & 0x1FFFFFFF)) return true;
    return false;
}

// Writes the ids of the loaded modules whose name matches (all when name is
// empty and not asked for) into the buffer; the number of matches to count_at.
uint64_t module_list(bool by_name, std::string_view name, uint32_t buffer, uint32_t capacity, uint32_t count_at) {
    uint32_t written = 0, matching = 0;
    for (const Iop_Module& m : iop_loader.modules) {
        if (by_name && module_name(m) != name) continue;
        if (written < capacity) iop_wr32(buffer + 4 * written++, uint32_t(m.id));
        matching++;
    }
    if (count_at) iop_wr32(count_at, matching);
    return served(int32_t(written));
}

// Walks a heap's block chain from its head, calling visit(link, block) for
// each block until it returns true; the link is the word that points at the
// block. Each step follows a link word that guest code may have bent into a
// cycle, so the walk is cut after as many steps as IOP RAM has blocks.
template <typename Visit>
bool heap_walk(uint32_t heap, Visit visit) {
    uint32_t link = heap;
    for (uint32_t steps = 0, b = iop_rd32(heap); b && steps < HEAP_STEPS; steps++) {
        const uint32_t next = iop_rd32(b);
        if (visit(link, b)) return true;
        link = b;
        b = next;
    }
    return false;
}

}  // namespace

bool intr_off_get() {
    if (iop_sched.intr) return true;
    if (const Iop_Thread* t = th_find(iop_sched.cur)) return t->intr_off;
    return iop_sched.loader_intr_off;
}

void intr_off_set(bool off) {
    if (iop_sched.intr) return;
    if (Iop_Thread* t = th_find(iop_sched.cur)) t->intr_off = off;
    else iop_sched.loader_intr_off = off;
}

uint64_t heaplib_fn(uint32_t fno) {
    switch (fno) {
    case 4: {
        const uint32_t head = sys_alloc(uint32_t(Sys_Alloc::Low), 4, 0);
        if (head) iop_wr32(head, 0);
        return served(int32_t(head));
    }
    case 5: {
        const uint32_t heap = arg(0);
        if (!block_at(heap)) return served(-1);
        heap_walk(heap, [](uint32_t, uint32_t b) {
            sys_free(b & 0x1FFFFFFF);
            return false;
        });
        sys_free(heap & 0x1FFFFFFF);
        return served(0);
    }
    case 6: {
        const uint32_t heap = arg(0);
        const uint64_t size = uint64_t(arg(1)) + 8;
        const uint32_t b = size > 0xFFFFFFFFull ? 0 : sys_alloc(uint32_t(Sys_Alloc::Low), uint32_t(size), 0);
        if (!b) return served(0);
        iop_wr32(b, iop_rd32(heap));
        iop_wr32(b + 4, heap);
        iop_wr32(heap, b);
        return served(int32_t(b + 8));
    }
    case 7: {
        const uint32_t heap = arg(0), want = arg(1) & 0x1FFFFFFF;
        const bool found = heap_walk(heap, [&](uint32_t link, uint32_t b) {
            if (((b + 8) & 0x1FFFFFFF) != want) return false;
            iop_wr32(link, iop_rd32(b));
            sys_free(b & 0x1FFFFFFF);
            return true;
        });
        return served(found ? 0 : -1);
    }
    default: return 0;
    }
}

uint64_t modload_fn(uint32_t fno) {
    if (iop_sched.intr) return served(-100);
    switch (fno) {
    case 8: return start_module();
    case 10: return served(module_buffer_load(arg(0)));
    case 16: return module_list(false, {}, arg(0), arg(1), arg(2));
    case 18: return module_list(arg(0) != 0, iop_cstring(arg(0)), arg(1), arg(2), arg(3));
    case 22: {
        if (arg(0) == 0) return served(-202);
        const std::string_view name = iop_cstring(arg(0));
        if (ps2::cpu::debug_level > 0)
            core::eprintf_line("iop: SearchModuleByName(%q) ra %08x", name, uint32_t(cpu::state.r[31]));
        for (size_t i = iop_loader.modules.size(); i-- > 0;)
            if (module_name(iop_loader.modules[i]) == name) return served(iop_loader.modules[i].id);
        return served(-202);
    }
    default: return 0;
    }
}

uint64_t hle_fn(std::string_view name, uint32_t fno) {
    struct Row {
        std::string_view name;
        uint64_t (*fn)(uint32_t);
    };
    static constexpr Row rows[] = {
        {"sysmem", sysmem_fn},   {"modload", modload_fn}, {"heaplib", heaplib_fn}, {"loadcore", loadcore_fn},
        {"intrman", intrman_fn}, {"usbd", usbd_fn},       {"thbase", th_base},     {"thsemap", th_semap},
        {"thmsgbx", th_msgbx},   {"thfpool", th_fpool},   {"sio2man", sif::sio2man_fn}, {"thevent", th_event},
        {"vblank", vblank_fn},   {"stdio", stdio_fn},     {"sysclib", sysclib_fn}, {"sifcmd", sif::sifcmd_fn},
        {"sifman", sif::sifman_fn},   {"libsd", sound::libsd_fn},     {"sdrdrv", sound::sdrdrv_fn},   {"timrman", timrman_fn},
        {"cdvdman", cdvd::cdvdman_fn}, {"ioman", cdvd::ioman_fn},
    };
    for (const Row& r : rows)
        if (r.name == name) return r.fn(fno) & 0xFFFFFFFFFFull;
    return 0;
}

void hle_call(uint32_t addr, const Hle_Stub& stub) {
    const std::string_view name = name8(stub.name);
    const uint32_t fno = uint32_t(stub.fno);
    const uint32_t ra = uint32_t(cpu::state.r[31]);
    const uint32_t major = name == "sio2man" ? 2 : 1;
    if (stub.pending) {
        core::compat_unknown(8, core::compat_name(name), 0, addr, ra, 0);
        core::eprintf_line("iop: call to %s fno %d, which no module registered", name, fno);
    } else if ((uint16_t(stub.version) >> 8) != major) {
        core::compat_unknown(8, core::compat_name(name), uint16_t(stub.version), addr, ra, 0);
        core::eprintf_line("iop: call to %s version %x fno %d, a major version the HLE does not serve", name,
                           uint16_t(stub.version), fno);
    } else {
        const uint64_t r = hle_fn(name, fno);
        if (r & TH_SERVED) {
            cpu::state.r[2] = int32_t(uint32_t(r));
            if (iop_sched.resched) th_preempt();
            return;
        }
        core::compat_unknown(7, core::compat_name(name), fno, addr, ra, 0);
        core::eprintf_line("iop: %s fno %d not implemented", name, fno);
    }
    cpu::state.r[2] = -1;
    th_unserved();
}

bool hle_stub_call(uint32_t addr, bool run) {
    const auto it = iop_loader.stubs.find(int32_t(addr & 0x1FFFFFFF));
    if (it == iop_loader.stubs.end()) return false;
    if (run) {
        // The handler may change the map (a library registers, a module
        // drops), so it works on a copy of the entry.
        const Hle_Stub stub = it->second;
        hle_call(addr, stub);
    }
    return true;
}

void iop_return(uint32_t v0) {
    cpu::state.r[2] = int32_t(v0);
    if (iop_sched.resched) th_preempt();
}

}  // namespace ps2::iop::loader
