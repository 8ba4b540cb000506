// The mod region: mod code and data at physical 0x1F400000, mod functions
// that run natively, and the fixed entry through which a mod function that
// replaces a game function calls the function it replaced. Mods may never
// store into their own code, and the replaced function is called only while
// its code is still in RAM, so a mod written for one overlay never runs the
// game code of another.
#include "psx/cpu/cpu_internal.h"

namespace psx::cpu {

int64_t mod_depth;
bool events_pending;
Mod_Region mod_region;
Mod_Frame* mod_frame;

namespace {

inline uint32_t R(uint32_t n) { return uint32_t(state.r[n]); }

// A word of RAM or the scratchpad as it is, with no bus side effects.
uint32_t view_word(uint32_t a) {
    uint32_t w;
    if ((a & 0x1FFFFC00) == 0x1F800000) __builtin_memcpy(&w, scratch + (a & 0x3FC), 4);
    else __builtin_memcpy(&w, ram + (a & 0x1FFFFC), 4);
    return w;
}

[[noreturn]] void store_into_code(uint32_t p) {
    const uint32_t a = p & 0x1FFFFFFF;
    for (const Mod_Span& m : mod_region.mods)
        if (a >= m.lo && a < m.hi)
            fatalf("mod %s: store into its code at %08x (mods cannot change their code)", m.name, a);
    fatalf("mod: store into mod code at %08x", a);
}

}  // namespace

void mod_region_setup(uint32_t size) {
    CORE_CHECK(size % 4 == 0 && size <= 0x400000, "mod region of %#x bytes", size);
    mod_region = Mod_Region{};
    mod_region.bytes.assign(size, 0);
    mod_region.code.assign(size / 4, 0);
    mod_region.fns.assign(size / 4, nullptr);
    mod_size = size;
    mod_frame = nullptr;
    mod_depth = 0;
}

void mod_hook_run(int64_t hook, Native_Proc proc) {
    Mod_Frame f{hook, mod_depth + 1, mod_frame};
    mod_frame = &f;
    mod_depth += 1;
    proc(native_context);
    mod_depth -= 1;
    mod_frame = f.outer;
}

uint32_t mod_read(uint32_t p, uint32_t size, int64_t off) {
    const uint32_t o = p - MOD_BASE;
    if (uint64_t(o) + size <= mod_size) {
        uint32_t v = 0;
        for (uint32_t i = 0; i < size; i++) v |= uint32_t(mod_region.bytes[o + i]) << (8 * i);
        return v;
    }
    uint32_t v = 0;
    for (uint32_t i = 0; i < size; i++) v |= bus_read(p + i, 1, off) << (8 * i);
    return v;
}

void mod_write(uint32_t p, uint32_t value, uint32_t size, int64_t off) {
    const uint32_t o = p - MOD_BASE;
    if (uint64_t(o) + size <= mod_size) {
        if (mod_region.code[o >> 2] || mod_region.code[(o + size - 1) >> 2]) store_into_code(p);
        for (uint32_t i = 0; i < size; i++) mod_region.bytes[o + i] = uint8_t(value >> (8 * i));
        return;
    }
    for (uint32_t i = 0; i < size; i++) bus_write(p + i, i < 4 ? (value >> (8 * i)) & 0xFF : 0, 1, off);
}

Native_Proc mod_fn(uint32_t target) {
    const uint32_t o = (target & 0x1FFFFFFF) - MOD_BASE;
    if ((o & 3) || o >= mod_size) return nullptr;
    return mod_region.fns[o >> 2];
}

void mod_call_original() {
    const Mod_Frame* f = mod_frame;
    if (!f || f->hook < 0 || f->depth != mod_depth || uint64_t(f->hook) >= mod_region.hooks.size())
        fatalf("mod: a call to mod_call_original (%08x) outside a replacement (ra %08x)", MOD_CALL_ORIGINAL, R(31));
    const Mod_Hook h = mod_region.hooks[size_t(f->hook)];
    const uint32_t found = h.check_address ? view_word(h.check_address) : 0;
    bool same = !h.check_address || found == h.check_word;
    for (uint32_t i = 0; same && i < 4; i++) same = view_word(h.code_address + 4 * i) == h.w[i];
    if (!same) {
        if (h.check_address)
            fatalf("mod: mod_call_original for %08x, in overlay %08x at %08x: that code is no longer in RAM "
                   "(overlay %08x there)",
                   h.code_address, h.check_word, h.check_address, found);
        fatalf("mod: mod_call_original for %08x: that code is no longer in RAM", h.code_address);
    }
    Mod_Frame inner{-1, mod_depth, mod_frame};
    mod_frame = &inner;
    if (h.proc) h.proc(native_context);
    else call_fallback(h.code_address);
    mod_frame = inner.outer;
}

}  // namespace psx::cpu
