// The guest-program harness: the bus's ELF loader places the program, a
// small reader of the ELF symbol table finds its symbols, and main runs in
// the interpreter on a coroutine as a guest thread would.
#include "tests/ps2/cpu_fresh.h"
#include "tests/ps2/guest_run.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include "core/core_co.h"
#include "ps2/cpu/cpu.h"
#include "ps2/cpu/cpu_calls.h"
#include "ps2/interp/interp.h"
#include "ps2/mem/mem.h"

namespace guest_run {

namespace cpu = ps2::cpu;
namespace mem = ps2::mem;

namespace {

// Copies a value from any offset, aligned or not, in host byte order. A read past the end of the
// file returns false and leaves *v as it was, so callers set defaults first.
template <class T>
bool get(const std::vector<uint8_t>& f, uint64_t off, T* v) {
    if (off + sizeof(T) > f.size()) return false;
    std::memcpy(v, f.data() + off, sizeof(T));
    return true;
}

// Lives in run_main's frame, so the result outlasts the coroutine that writes it.
struct Guest_Call {
    uint32_t main;
    int32_t result;
    bool done;
};

void guest_body(void* arg) {
    auto* g = static_cast<Guest_Call*>(arg);
    cpu::call_thread_entry(g->main);
    // Register 2 is v0, where the MIPS calling convention returns an integer.
    g->result = int32_t(cpu::gpr(2)->w[0]);
    g->done = true;
    core::co_switch(&core::co_main);
    // The body never returns; a further switch to it would go straight back.
    for (;;) core::co_switch(&core::co_main);
}

}  // namespace

// The file's bytes stay in the Program because the symbol lookups read them later. On failure
// error is set and entry stays 0.
Program load(const std::string& path) {
    Program p;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        p.error = "cannot open " + path;
        return p;
    }
    p.file.assign(std::istreambuf_iterator<char>(in), {});
    mem::ram_init();
    // Nothing an earlier program left in memory can reach this one.
    std::memset(mem::ram_base, 0, mem::RAM_SIZE);
    const mem::Elf_Load l = mem::load_elf(p.file);
    if (!l.ok) {
        p.error = path + ": " + l.error;
        return p;
    }
    p.entry = l.entry;
    return p;
}

namespace {

// Calls each(name, value, info) for every entry of the symbol table.
template <class F>
void symbols_each(const Program& p, F each) {
    const auto& f = p.file;
    uint32_t shoff = 0;
    uint16_t shentsize = 0, shnum = 0;
    // Section table offset, entry size and entry count, from the ELF32 header.
    if (!get(f, 32, &shoff) || !get(f, 46, &shentsize) || !get(f, 48, &shnum)) return;
    for (uint32_t k = 0; k < shnum; k++) {
        const uint64_t sh = shoff + uint64_t(k) * shentsize;
        uint32_t type = 0, offset = 0, size = 0, link = 0, entsize = 0;
        if (!get(f, sh + 4, &type) || type != 2) continue;  // SHT_SYMTAB
        get(f, sh + 16, &offset);
        get(f, sh + 20, &size);
        get(f, sh + 24, &link);
        get(f, sh + 36, &entsize);
        uint32_t stroff = 0;
        // The linked section holds the names, and +16 is its file offset. Refusing entries under
        // 16 bytes also keeps a zero size from looping forever.
        if (!get(f, shoff + uint64_t(link) * shentsize + 16, &stroff) || entsize < 16) return;
        for (uint64_t s = offset; s + 16 <= uint64_t(offset) + size; s += entsize) {
            uint32_t nm = 0, value = 0;
            uint8_t info = 0;
            get(f, s, &nm);
            get(f, s + 4, &value);
            get(f, s + 12, &info);
            const uint64_t at = uint64_t(stroff) + nm;
            if (at >= f.size()) continue;
            // Bounded by the end of the file, in case a name has no terminator.
            const size_t len = strnlen(reinterpret_cast<const char*>(f.data() + at), f.size() - at);
            each(std::string_view(reinterpret_cast<const char*>(f.data() + at), len), value, info);
        }
    }
}

}  // namespace

uint32_t symbol(const Program& p, const char* name) {
    uint32_t found = 0;
    symbols_each(p, [&](std::string_view n, uint32_t value, uint8_t) {
        // The first match with a nonzero address wins.
        if (found == 0 && n == name) found = value;
    });
    return found;
}

std::vector<std::pair<std::string, uint32_t>> functions(const Program& p) {
    std::vector<std::pair<std::string, uint32_t>> out;
    symbols_each(p, [&](std::string_view n, uint32_t value, uint8_t info) {
        // The low four bits are the type, the high four the binding: 0x12 is a global function.
        if ((info & 15) == 2) out.emplace_back(std::string(n), value);  // STT_FUNC
    });
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    return out;
}

// Expects load to have placed the program already. Decoded instructions are dropped because RAM
// may now hold different code.
int32_t run_main(const Program& p) {
    guest_run::cpu_fresh();
    ps2::interp::decode_cache_reset();
    cpu::gpr(29)->d[0] = symbol(p, "_stack_top");
    cpu::gpr(31)->d[0] = symbol(p, "_zl_end");
    Guest_Call g{symbol(p, "main"), 0, false};
    core::Coroutine* co = core::co_create(guest_body, &g, core::host_allocator());
    // Comes back here when guest_body switches to co_main.
    core::co_switch(co);
    core::co_kill(co, core::host_allocator());
    return g.result;
}

std::string guest_path(const char* name) { return std::string(ZL_BUILD_DIR) + "/guest/" + name + ".elf"; }

// The mask drops the segment bits: with 32 MiB of RAM, 0x80100000 becomes offset 0x100000.
const uint8_t* guest_bytes(uint32_t address) { return mem::ram_base + (address & (mem::RAM_SIZE - 1)); }

}  // namespace guest_run
