/*
 * Puts the R3000 core into a known state, copies guest ELF programs into its RAM and calls
 * functions in them. A test runs reset first, because it clears RAM and fills the hooks; load or
 * put_words then place code, and call enters it. The I/O hooks append to io_log for the test to
 * read back, while the vector and syscall hooks end the process through fatalf. Program keeps the
 * whole file so that symbol can still search it after load.
 */
#include "tests/psx/cpu/r3000_fixture.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace r3000_test {

namespace cpu = psx::cpu;

std::vector<Io_Access> io_log;

namespace {

[[noreturn]] void vector_stop(uint32_t fn) { cpu::fatalf("test: BIOS vector %#x", fn); }
[[noreturn]] void syscall_stop() { cpu::fatalf("test: syscall %d", cpu::state.r[4]); }
void nothing() {}
uint32_t io_read(uint32_t p, uint32_t size) {
    io_log.push_back({p, 0, size, false});
    return 0;
}
void io_write(uint32_t p, uint32_t value, uint32_t size) { io_log.push_back({p, value, size, true}); }

// Copies a field out of the file at any alignment. A field that would run past the end reads as
// zero, so load and symbol can follow the offsets they find.
template <class T>
T get(const std::vector<uint8_t>& f, size_t at) {
    T v{};
    if (at + sizeof(T) <= f.size()) std::memcpy(&v, f.data() + at, sizeof(T));
    return v;
}

}  // namespace

void reset() {
    // The first reset of the process makes the heap; later ones find its head set and keep it.
    if (!core::snap_heap.head) core::snap_init(core::SNAP_HEAP_SIZE);
    cpu::state = {};
    cpu::cop0 = {};
    cpu::next_event = cpu::NEVER;
    std::memset(cpu::ram, 0, sizeof cpu::ram);
    std::memset(cpu::scratch, 0, sizeof cpu::scratch);
    std::memset(cpu::ram_armed, 0, sizeof cpu::ram_armed);
    std::memset(cpu::page_gen, 0, sizeof cpu::page_gen);
    cpu::mode = cpu::Mode::Iop;
    cpu::dispatch.table = {};
    cpu::dispatch.reported.clear();
    cpu::frame_ret = 0;
    cpu::interp_top = nullptr;
    cpu::unwind_to = nullptr;
    cpu::call_pending = 0;
    cpu::tail_depth = 0;
    cpu::unwinds = cpu::jumps = cpu::past_returns = 0;
    cpu::unmapped_reset();
    // Drops every hook of the test before, so a test installs its own hooks after reset, as
    // reset_bus does.
    cpu::hooks = {};
    cpu::hooks.bios_a = cpu::hooks.bios_b = cpu::hooks.bios_c = vector_stop;
    cpu::hooks.syscall = syscall_stop;
    cpu::hooks.sr_changed = nothing;
    cpu::hooks.interpret = cpu::interpret;
    cpu::hooks.run_events = nothing;
    cpu::hooks.io_read = io_read;
    cpu::hooks.io_write = io_write;
    io_log.clear();
}

Program load(const std::string& path) {
    Program p;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        p.error = "cannot open " + path;
        return p;
    }
    p.file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    const auto& f = p.file;
    // 52 bytes is the size of the ELF32 header, which holds the fields read below.
    if (f.size() < 52 || std::memcmp(f.data(), "\x7F" "ELF", 4) != 0) {
        p.error = "not an ELF file";
        return p;
    }
    const uint32_t phoff = get<uint32_t>(f, 28);
    const uint16_t phentsize = get<uint16_t>(f, 42), phnum = get<uint16_t>(f, 44);
    for (uint32_t i = 0; i < phnum; i++) {
        const size_t h = size_t(phoff) + size_t(i) * phentsize;
        if (get<uint32_t>(f, h) != 1) continue;
        const uint32_t off = get<uint32_t>(f, h + 4), vaddr = get<uint32_t>(f, h + 8);
        const uint32_t filesz = get<uint32_t>(f, h + 16), memsz = get<uint32_t>(f, h + 20);
        // Folds a segment address to an offset in the 2 MiB of RAM: 0x80010000 becomes 0x10000.
        const uint32_t base = vaddr & 0x1FFFFF;
        // The sums are 64-bit so that a large size cannot wrap round and pass. On an error,
        // segments copied earlier stay in RAM.
        if (uint64_t(base) + memsz > cpu::RAM_SIZE || uint64_t(off) + filesz > f.size()) {
            p.error = "a segment outside RAM or the file";
            return p;
        }
        std::memcpy(cpu::ram + base, f.data() + off, filesz);
        std::memset(cpu::ram + base + filesz, 0, memsz - filesz);
    }
    return p;
}

// Returns the value of the first symbol with this name, or 0 when there is none.
uint32_t symbol(const Program& p, const char* name) {
    const auto& f = p.file;
    const uint32_t shoff = get<uint32_t>(f, 32);
    const uint16_t shentsize = get<uint16_t>(f, 46), shnum = get<uint16_t>(f, 48);
    for (uint32_t i = 0; i < shnum; i++) {
        const size_t h = size_t(shoff) + size_t(i) * shentsize;
        if (get<uint32_t>(f, h + 4) != 2) continue;  // SHT_SYMTAB
        const uint32_t off = get<uint32_t>(f, h + 16), size = get<uint32_t>(f, h + 20);
        const uint32_t link = get<uint32_t>(f, h + 24);
        // sh_link is the index of the section with the names; its file offset lies 16 bytes into
        // that header.
        const uint32_t stroff = get<uint32_t>(f, size_t(shoff) + size_t(link) * shentsize + 16);
        for (uint32_t s = 0; s + 16 <= size; s += 16) {
            const uint32_t n = get<uint32_t>(f, off + s);
            const size_t at = size_t(stroff) + n;
            if (at < f.size() && std::strcmp(reinterpret_cast<const char*>(f.data() + at), name) == 0)
                return get<uint32_t>(f, off + s + 4);
        }
    }
    return 0;
}

std::string guest_path(const char* name) { return std::string(ZL_BUILD_DIR) + "/guest/" + name + ".elf"; }

uint32_t call(uint32_t entry, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3) {
    cpu::state.r[4] = int32_t(a0), cpu::state.r[5] = int32_t(a1);
    cpu::state.r[6] = int32_t(a2), cpu::state.r[7] = int32_t(a3);
    cpu::state.r[29] = int32_t(STACK_TOP);
    // The guest's final jr $ra to this address is what ends the call.
    cpu::state.r[31] = int32_t(HOST_RA);
    cpu::call(entry);
    return uint32_t(cpu::state.r[2]);
}

void put_words(uint32_t address, std::initializer_list<uint32_t> words) {
    for (uint32_t w : words) {
        // Writes RAM directly and not through cpu::sw, so an armed page stays armed.
        std::memcpy(cpu::ram + (address & 0x1FFFFF), &w, 4);
        address += 4;
    }
}

}  // namespace r3000_test
