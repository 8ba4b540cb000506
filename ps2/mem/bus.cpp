// The bus's slow paths: address decoding beyond plain RAM, the store side
// channels (write watch, store probe, code-page marks, mod code), and the
// slices and pointers that devices and loaders take.
#include <algorithm>

#include "core/core.h"
#include "core/core_snap.h"
#include "ps2/cpu/cpu_calls.h"
#include "ps2/mem/mem.h"
#include "ps2/mem/mem_hw.h"
#include "ps2/mem/mem_internal.h"

namespace ps2::mem {

uint8_t* ram_base = nullptr;
alignas(16) uint8_t spr[SPR_SIZE + GUARD_BYTES] = {};
uint32_t fast_lim = 0;
uint8_t code_pages[CODE_PAGES] = {};
uint32_t code_epoch = 0;
void (*text_changed)(uint32_t, uint32_t, bool) = nullptr;
void (*text_settle)(bool) = nullptr;
uint32_t watch_lo = 0;
uint32_t watch_len = 0;
uint8_t watch_on = 0;
bool store_probe = false;
uint8_t* mod_region = nullptr;
uint32_t mod_region_size = 0;
void (*mod_code_check)(uint32_t, uint32_t) = nullptr;

namespace {

uint8_t* no_vu_window(uint32_t) { return nullptr; }
void no_watch_report(uint32_t, const void*) {}

}  // namespace

uint64_t (*io_read)(uint32_t, uint32_t) = hw_io_read;
void (*io_write)(uint32_t, uint64_t, uint32_t) = hw_io_write;
u128 (*io_read128)(uint32_t) = hw_io_read128;
void (*io_write128)(uint32_t, const void*) = hw_io_write128;
uint8_t* (*vu_mem_ptr)(uint32_t) = no_vu_window;
void (*watch_hit)(uint32_t, const void*) = no_watch_report;

// ---------------------------------------------------------------------------
// Decoding.

Target decode(uint32_t a, uint32_t width) {
    if (a < RAM_SIZE) return {ram_base + a, Region::Ram, a};
    uint32_t n = a >> 28;
    uint32_t m = a & 0x0FFFFFFF;
    if (n > 10) return {};
    if ((MIRROR_SEGMENTS >> n) & 1) {
        if (m < RAM_SIZE) return {ram_base + m, Region::Ram, m};
        uint32_t off = m - MOD_BASE;
        // The mod block has no guard: an access must lie wholly inside it.
        if (off < mod_region_size && uint64_t(off) + width <= mod_region_size)
            return {mod_region + off, Region::Mod, off};
        return {};
    }
    if (n == 1) {
        uint8_t* p = vu_mem_ptr(a);
        if (!p) return {};
        // The windows are whole 4 KiB pages; an access that crosses into the
        // next page must find the next byte of the same block there.
        if ((a & 0xFFF) + width > 0x1000 && vu_mem_ptr(a + width - 1) != p + width - 1) return {};
        return {p, Region::Vu, 0};
    }
    if (n == 7) {
        uint32_t off = a - SPR_BASE;
        if (off <= SPR_SIZE - 1) return {spr + off, Region::Spr, off};
    }
    return {};
}

bool spin_exempt(uint32_t a) { return (a & 0x1FFFFFFC) == 0x1000F000; }

// ---------------------------------------------------------------------------
// Code pages.

namespace {

// Clears the learned and clean marks of the pages that RAM offsets
// [address, end) touch; the marks that were set, OR-ed. Every writer of RAM
// passes here (the slow store path, and every slice handed out), which is
// what makes the clean marks a record of the pages written.
uint8_t learned_clear(uint32_t address, uint64_t end) {
    uint8_t seen = 0;
    for (uint32_t p = address >> CODE_PAGE_SHIFT; p <= uint32_t((end - 1) >> CODE_PAGE_SHIFT); p++) {
        seen |= code_pages[p];
        code_pages[p] &= uint8_t(~(CODE_PAGE_LEARNED | CODE_PAGE_CLEAN));
    }
    if (seen & CODE_PAGE_LEARNED) code_epoch++;
    return seen;
}

// A store of width bytes at RAM offset a whose first page holds a mark.
void ram_store_marked(uint32_t a, const void* bytes, uint32_t width) {
    const uint64_t end = std::min<uint64_t>(uint64_t(a) + width, RAM_SIZE);
    const uint8_t seen = learned_clear(a, end);
    std::memcpy(ram_base + a, bytes, width);
    if ((seen & CODE_PAGE_TEXT) && text_changed) text_changed(a, uint32_t(end - a), true);
}

}  // namespace

void code_pages_clear(uint32_t address, uint32_t length) {
    if (address >= RAM_SIZE || length == 0) return;
    const uint64_t end = std::min<uint64_t>(uint64_t(address) + length, RAM_SIZE);
    if ((learned_clear(address, end) & CODE_PAGE_TEXT) && text_changed)
        text_changed(address, uint32_t(end - address), false);
}

void code_pages_clear_bus(uint32_t address, uint32_t length) {
    uint32_t n = address >> 28;
    uint32_t m = address & 0x0FFFFFFF;
    if (address < 0xB0000000 && ((MIRROR_SEGMENTS >> n) & 1) && m < RAM_SIZE) code_pages_clear(m, length);
}

void code_pages_mark(uint32_t address, uint32_t length) {
    if (address >= RAM_SIZE || length == 0) return;
    uint64_t end = std::min<uint64_t>(uint64_t(address) + length, RAM_SIZE);
    for (uint64_t p = address >> CODE_PAGE_SHIFT; p <= (end - 1) >> CODE_PAGE_SHIFT; p++)
        code_pages[p] |= CODE_PAGE_LEARNED;
}

// The text marks stay: they follow the native functions, not what was
// verified, and whoever rewrote RAM wholesale settles them. RAM counts as
// written everywhere.
void code_pages_clear_all() {
    for (uint8_t& m : code_pages) m &= CODE_PAGE_TEXT;
    code_epoch++;
}

// The rollback buffer's view of the clean marks: a page without one was
// written since the last reset. EE RAM is therefore not mapped with write
// watching, unlike the other areas.
void ram_pages_written(bool reset, std::vector<uint32_t>& pages) {
    core::clean_marks_take(code_pages, CODE_PAGE_CLEAN, reset, pages);
}

void ram_pages_all() { core::clean_marks_all(code_pages, CODE_PAGE_CLEAN); }

// ---------------------------------------------------------------------------
// Reads.

namespace {

template <class T>
T rd_slow(uint32_t a) {
    Target t = decode(a, sizeof(T));
    if (t.p) {
        T v;
        std::memcpy(&v, t.p, sizeof(T));
        return v;
    }
    if (!spin_exempt(a)) cpu::spin_dirty |= 1;
    return T(io_read(a, sizeof(T)));
}

}  // namespace

uint8_t rd8_slow(uint32_t a) { return rd_slow<uint8_t>(a); }
uint16_t rd16_slow(uint32_t a) { return rd_slow<uint16_t>(a); }
uint32_t rd32_slow(uint32_t a) { return rd_slow<uint32_t>(a); }
uint64_t rd64_slow(uint32_t a) { return rd_slow<uint64_t>(a); }

u128 rd128_slow(uint32_t a) {
    a &= ~15u;
    Target t = decode(a, 16);
    if (t.p) {
        u128 v;
        std::memcpy(&v, t.p, 16);
        return v;
    }
    cpu::spin_dirty |= 1;
    return io_read128(a);
}

// ---------------------------------------------------------------------------
// Writes.

void store_probe_check(uint32_t a, const void* bytes, uint32_t width) {
    Target t = decode(a, width);
    if (!t.p || std::memcmp(t.p, bytes, width) != 0) cpu::spin_dirty |= 1;
}

void store_to(const Target& t, uint32_t a, const void* bytes, uint32_t width) {
    if (t.region == Region::Mod && mod_code_check) mod_code_check(a, width);
    if (t.region == Region::Ram) return ram_store_marked(t.offset, bytes, width);
    std::memcpy(t.p, bytes, width);
}

namespace {

template <class T>
void wr_slow(uint32_t a, T v) {
    uint32_t m = a & 0x0FFFFFFF;
    if (m - watch_lo < watch_len) {
        u128 wide = v;
        watch_hit(a, &wide);
    }
    if (store_probe) store_probe_check(a, &v, sizeof(T));
    if (a < RAM_SIZE) {
        if (!clean_only_cleared(a, sizeof(T)) && code_pages[a >> CODE_PAGE_SHIFT])
            return ram_store_marked(a, &v, sizeof(T));
        std::memcpy(ram_base + a, &v, sizeof(T));
        return;
    }
    Target t = decode(a, sizeof(T));
    if (!t.p) return io_write(a, v, sizeof(T));
    store_to(t, a, &v, sizeof(T));
}

}  // namespace

void wr8_slow(uint32_t a, uint8_t v) { wr_slow(a, v); }
void wr16_slow(uint32_t a, uint16_t v) { wr_slow(a, v); }
void wr32_slow(uint32_t a, uint32_t v) { wr_slow(a, v); }
void wr64_slow(uint32_t a, uint64_t v) { wr_slow(a, v); }

void wr128_slow(uint32_t a, const void* v) {
    a &= ~15u;
    uint32_t m = a & 0x0FFFFFF0;
    if (watch_len != 0 && m < uint64_t(watch_lo) + watch_len && watch_lo < uint64_t(m) + 16) watch_hit(a, v);
    if (store_probe) store_probe_check(a, v, 16);
    if (a < RAM_SIZE) {
        if (!clean_only_cleared(a, 16) && code_pages[a >> CODE_PAGE_SHIFT]) return ram_store_marked(a, v, 16);
        std::memcpy(ram_base + a, v, 16);
        return;
    }
    Target t = decode(a, 16);
    if (!t.p) return io_write128(a, v);
    store_to(t, a, v, 16);
}

// ---------------------------------------------------------------------------
// Slices and pointers.

namespace {

const char* MOD_NOTE = " (in the mod region: only mods' own loads and stores reach it; pass the game a buffer in its RAM)";

}  // namespace

Guest_Span guest_span(uint32_t address, uint32_t length) {
    if ((address >> 28) == 7) {
        uint64_t off = address - SPR_BASE;
        if (address > SPR_BASE + SPR_SIZE - 1 || off + length > SPR_SIZE) return {};
        return {{spr + off, length}, true};
    }
    uint32_t m = address & 0x0FFFFFFF;
    if (uint64_t(m) + length > RAM_SIZE) return {};
    code_pages_clear(m, length);
    return {{ram_base + m, length}, true};
}

std::span<uint8_t> ram_slice(uint32_t address, uint32_t length, const char* caller_file, int caller_line) {
    Guest_Span s = guest_span(address, length);
    if (!s.ok) {
        std::string where = core::fmt("%s:%d", caller_file, caller_line);
        cpu::ee_fatal("ram_slice %08x+%x out of range%s (%v)", address, length,
                      mod_region_has(address) ? MOD_NOTE : "", where);
    }
    return s.bytes;
}

uint8_t* guest_ptr(uint32_t address) { return decode(address, 1).p; }

uint8_t* guest_ptr_for_store(uint32_t address, uint32_t size) {
    Target t = decode(address, 1);
    if (t.region == Region::Mod && mod_code_check) mod_code_check(address, size);
    return t.p;
}

Mod_Offset mod_offset(uint32_t address) {
    uint32_t n = address >> 28;
    uint32_t off = (address & 0x0FFFFFFF) - MOD_BASE;
    if (address < 0xB0000000 && ((MIRROR_SEGMENTS >> n) & 1) && off < mod_region_size) return {off, true};
    return {};
}

bool mod_region_has(uint32_t address) { return mod_offset(address).inside; }

uint32_t dma_addr(uint32_t address) {
    if (address & 0x80000000) return SPR_BASE | (address & 0x3FFF);
    uint32_t m = address & 0x0FFFFFFF;
    if (mod_region_size != 0 && mod_region_has(m)) cpu::ee_fatal("mod: DMA at %08x, in the mod region", address);
    return m;
}

}  // namespace ps2::mem
