// The R3000 core as the PlayStation 2's I/O processor: its reset and hook
// assignment, the few IOP addresses the core cannot map itself (the upper
// scratchpad area and the scratchpad base register), a once-per-address note
// of every other I/O access, the registration of the core's state with the
// snapshot registry, 32-bit host access to IOP RAM and the host's views of
// IOP memory.
#include <sys/mman.h>

#include <algorithm>
#include <cstring>

#include "core/core_snap.h"
#include "ps2/iop/iop.h"
#include "ps2/iop/loader/loader.h"
#include "psx/cpu/cpu.h"

namespace ps2::iop {

namespace cpu = psx::cpu;

uint8_t iop_spad_hi[SPAD_HI_SIZE];
uint32_t iop_spad_base;
core::Emu_Map<uint32_t, bool> iop_io_seen;

namespace {

constexpr uint32_t IOP_SPACE = 0x800000;
constexpr uint32_t IOP_RAM_END = 0x200000;

[[noreturn]] void iop_bios_vector(uint32_t fn) { cpu::fatalf("iop: call to a PS1 BIOS vector, function %#x", fn); }
[[noreturn]] void iop_syscall() { cpu::fatalf("iop: syscall %d", cpu::state.r[4]); }
void iop_nothing() {}

// The function table: 4 MiB of empty entries, read-only, so that nothing can
// register native PlayStation functions into the IOP by mistake.
cpu::Native_Proc* dispatch_memory;

void iop_dispatch_init() {
    if (!dispatch_memory) {
        const size_t bytes = size_t(cpu::TABLE_SIZE) * sizeof(cpu::Native_Proc);
        void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) cpu::fatal("iop: dispatch table not mapped");
        if (mprotect(p, bytes, PROT_READ) != 0) cpu::fatal("iop: dispatch table not made read-only");
        dispatch_memory = static_cast<cpu::Native_Proc*>(p);
    }
    if (!cpu::dispatch.table.empty() && cpu::dispatch.table.data() != dispatch_memory)
        cpu::fatal("iop: PS1 functions registered");
    cpu::dispatch.table = std::span<cpu::Native_Proc>(dispatch_memory, cpu::TABLE_SIZE);
}

void code_gen_bump(int64_t) { cpu::code_gen += 1; }

}  // namespace

void iop_cpu_init() {
    cpu::state = {};
    cpu::mode = cpu::Mode::Iop;
    // The IOP's 2 MiB are small enough for a store stamp per word.
    core::learn_cpu(core::Learn_Cpu::Iop, &cpu::state.cycles, 2, iop_learn_read, 0x200000, true, {});
    cpu::cop0 = {};
    std::memset(cpu::scratch, 0, sizeof cpu::scratch);
    cpu::next_event = cpu::NEVER;
    cpu::hooks = {};
    cpu::hooks.bios_a = iop_bios_vector;
    cpu::hooks.bios_b = iop_bios_vector;
    cpu::hooks.bios_c = iop_bios_vector;
    cpu::hooks.syscall = iop_syscall;
    cpu::hooks.stub = loader::hle_stub_call;
    cpu::hooks.sr_changed = iop_nothing;
    cpu::hooks.interpret = cpu::interpret;
    cpu::hooks.run_events = iop_nothing;
    cpu::hooks.io_read = iop_io_read;
    cpu::hooks.bus_read = iop_io_read;
    cpu::hooks.io_write = iop_io_write;
    cpu::hooks.bus_write = iop_io_write;
    std::memset(iop_spad_hi, 0, sizeof iop_spad_hi);
    iop_spad_base = 0;
    iop_io_seen.clear();
    iop_dispatch_init();
}

void iop_cpu_snap() {
    core::snap_add(&cpu::state, "&r3000.state", __FILE__);
    core::snap_add(&cpu::cop0, "&r3000.cop0", __FILE__);
    core::snap_add(&cpu::next_event, "&r3000.next_event", __FILE__);
    core::snap_add(&cpu::scratch, "&r3000.scratch", __FILE__);
    CORE_SNAP_ADD(&iop_spad_hi);
    CORE_SNAP_ADD(&iop_spad_base);
    // IOP RAM is an area whose writers keep the core's clean page marks (the
    // core's stores, the native stores through the same imports, and every
    // host slice: DMA, SIF, the served libraries, the loaders). This departs
    // from the design, which registers it as a value copied whole into every
    // rollback frame: 2 MiB a frame, where a frame writes a few pages.
    static bool ram_added = false;
    if (!ram_added) core::snap_area_add({cpu::ram, cpu::RAM_SIZE}, "iop.ram", {cpu::ram_pages_written, cpu::ram_pages_all});
    ram_added = true;
    CORE_SNAP_ADD(&iop_io_seen);
    core::snap_add(&cpu::dispatch.reported, "&r3000.dispatch.reported", __FILE__);
    core::snap_hooks.push_back(core::Snap_Hook{[](int64_t) {}, code_gen_bump, nullptr, nullptr});
}

uint32_t iop_io_read(uint32_t p, uint32_t size) {
    if (p >= SPAD_HI_BASE && uint64_t(p) + size <= SPAD_HI_BASE + SPAD_HI_SIZE) {
        uint32_t v = 0;
        for (uint32_t i = 0; i < size; i++) v |= uint32_t(iop_spad_hi[p - SPAD_HI_BASE + i]) << (8 * i);
        return v;
    }
    if (p == SPAD_BASE_REG && size == 4) return iop_spad_base;
    iop_io_note(p, size, "read");
    return 0;
}

void iop_io_write(uint32_t p, uint32_t value, uint32_t size) {
    if (p >= SPAD_HI_BASE && uint64_t(p) + size <= SPAD_HI_BASE + SPAD_HI_SIZE) {
        for (uint32_t i = 0; i < size; i++) iop_spad_hi[p - SPAD_HI_BASE + i] = i < 4 ? uint8_t(value >> (8 * i)) : 0;
        return;
    }
    if (p == SPAD_BASE_REG && size == 4) {
        iop_spad_base = value;
        return;
    }
    iop_io_note(p, size, "write");
}

void iop_io_note(uint32_t p, uint32_t size, std::string_view kind) {
    if (iop_io_seen.count(p)) return;
    iop_io_seen[p] = true;
    core::eprintf_line("iop: unmapped io %s%d %08x", kind, size * 8, p);
}

// As the EE's: device registers read as 0 rather than through their
// handlers; RAM, the scratchpad and the boot ROM are read as they are.
uint32_t iop_learn_read(uint32_t address) {
    const uint32_t p = address & 0x1FFFFFFF;
    if (p >= 0x1F000000 && p < 0x1FC00000 && (p & 0x1FFFFC00) != 0x1F800000) return 0;
    return cpu::lw(address, 0);
}

uint32_t* iop_word_ptr(uint32_t addr) {
    const uint32_t a = addr & 0x7FFFFC;
    if (a < cpu::RAM_SIZE) {
        cpu::ram_touch(a, 4);
        return reinterpret_cast<uint32_t*>(cpu::ram + a);
    }
    return reinterpret_cast<uint32_t*>(iop_hle_w(a - cpu::RAM_SIZE, 4).data());
}

uint32_t iop_rd32(uint32_t address) { return *iop_word_ptr(address & 0x1FFFFF); }
void iop_wr32(uint32_t address, uint32_t value) { *iop_word_ptr(address & 0x1FFFFF) = value; }

std::span<const uint8_t> iop_ram() { return std::span<const uint8_t>(cpu::ram, cpu::RAM_SIZE); }

// ---------------------------------------------------------------------------
// Memory views.

std::span<const uint8_t> iop_span(uint32_t addr, uint32_t len) {
    const uint32_t a = addr % IOP_SPACE;
    if (a < IOP_RAM_END) return {psx::cpu::ram + a, std::min<uint32_t>(len, IOP_RAM_END - a)};
    std::span<uint8_t> hle = iop_hle();
    CORE_CHECK(hle.size() == IOP_HLE_SIZE, "iop_span: the host area %08x is not mapped", a);
    return {hle.data() + (a - IOP_RAM_END), std::min<uint32_t>(len, IOP_SPACE - a)};
}

std::span<uint8_t> iop_span_w(uint32_t addr, uint32_t len) {
    const uint32_t a = addr % IOP_SPACE;
    if (a < IOP_RAM_END) {
        const uint32_t n = std::min<uint32_t>(len, IOP_RAM_END - a);
        if (n) psx::cpu::ram_touch(a, n);
        return {psx::cpu::ram + a, n};
    }
    return iop_hle_w(a - IOP_RAM_END, len);
}

std::span<uint8_t> iop_ram_span_w(uint32_t addr, uint32_t len) {
    const uint32_t a = addr & 0x1FFFFF;
    const uint32_t n = std::min<uint32_t>(len, IOP_RAM_END - a);
    if (n) psx::cpu::ram_touch(a, n);
    return {psx::cpu::ram + a, n};
}

}  // namespace ps2::iop
