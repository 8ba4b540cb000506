// The EE memory map and bus: guest RAM, the scratchpad, the mod region, the
// vector-unit windows and I/O, reached through one accessor per width and
// direction. Stores keep the write watch, the spin-detection store probe and
// the code-page marks up to date. The ELF loader lives here too because it is
// the one loader that writes guest memory through guest_span.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "ps2/cpu/cpu.h"

namespace ps2::mem {

using u128 = unsigned __int128;

constexpr uint32_t RAM_SIZE = 0x2000000;
constexpr uint32_t SPR_BASE = 0x70000000;
constexpr uint32_t SPR_SIZE = 0x4000;
constexpr uint32_t MOD_BASE = 0x0E000000;
constexpr uint32_t CODE_PAGE_SHIFT = 12;
constexpr uint32_t CODE_PAGES = RAM_SIZE >> CODE_PAGE_SHIFT;
constexpr uint32_t FAST_LIM_OPEN = RAM_SIZE;
// The accessors test only an access's first byte against the end of RAM and
// of the scratchpad; an access of up to 16 bytes that starts in the last
// bytes runs on into these guard bytes, never into other host memory. The
// generated code relies on the same guard.
constexpr uint32_t GUARD_BYTES = 16;
// The segments n (address >> 28) that mirror RAM: 0, 2, 3, 8 and 10.
constexpr uint32_t MIRROR_SEGMENTS = 0x50D;

// Host address of EE RAM (the import mem.ram); GUARD_BYTES follow it.
extern uint8_t* ram_base;
// The scratchpad (the import mem.spr), with its guard bytes.
alignas(16) extern uint8_t spr[SPR_SIZE + GUARD_BYTES];

// Addresses below it are plain RAM for the generated code's fast path: the
// whole of RAM while nothing is watched, 0 while a watch or a probe is set.
extern uint32_t fast_lim;
// One byte per 4 KiB page of RAM: CODE_PAGE_LEARNED when learned code
// verified it, CODE_PAGE_TEXT while native functions were compiled from words
// on it, CODE_PAGE_CLEAN while the page is unwritten since the rollback
// buffer's last commit. Any of them sends every store to the page down the
// slow path, which clears the learned and clean marks; so a page's first
// store after a commit takes the slow path once, and RAM needs no write watch.
extern uint8_t code_pages[CODE_PAGES];
constexpr uint8_t CODE_PAGE_LEARNED = 1;
constexpr uint8_t CODE_PAGE_TEXT = 2;
constexpr uint8_t CODE_PAGE_CLEAN = 4;
// Advanced whenever set learned marks are cleared.
extern uint32_t code_epoch;
// Set by the native loader while its functions watch their text. A change of
// RAM offsets [offset, offset + length) on a text page is told after the store
// (stored), or when a slice over it is handed out and the bytes are not
// written yet; text_settle then compares what changed without a store (every
// function's words with all).
extern void (*text_changed)(uint32_t offset, uint32_t length, bool stored);
extern void (*text_settle)(bool all);

// The write watch; whoever sets watch_len also sets fast_lim to 0.
extern uint32_t watch_lo;
extern uint32_t watch_len;
extern uint8_t watch_on;
extern bool store_probe;

// The mod region: the mod loader places its block and size; size 0 = none.
extern uint8_t* mod_region;
extern uint32_t mod_region_size;
// Set by the mod loader while its mod-code table is not empty: stops the run
// when any addressed word holds mod code.
extern void (*mod_code_check)(uint32_t address, uint32_t size);

// The procedure values that machine set-up fills; they start at this
// package's own hardware-register dispatch, no VU windows and no watch report.
extern uint64_t (*io_read)(uint32_t address, uint32_t size);
extern void (*io_write)(uint32_t address, uint64_t value, uint32_t size);
extern u128 (*io_read128)(uint32_t address);
extern void (*io_write128)(uint32_t address, const void* value16);
extern uint8_t* (*vu_mem_ptr)(uint32_t address);
extern void (*watch_hit)(uint32_t address, const void* value16);

// ---------------------------------------------------------------------------
// The bus. Plain RAM is the inline fast path; everything else goes out of line.
uint8_t rd8_slow(uint32_t a);
uint16_t rd16_slow(uint32_t a);
uint32_t rd32_slow(uint32_t a);
uint64_t rd64_slow(uint32_t a);
u128 rd128_slow(uint32_t a);
void wr8_slow(uint32_t a, uint8_t v);
void wr16_slow(uint32_t a, uint16_t v);
void wr32_slow(uint32_t a, uint32_t v);
void wr64_slow(uint32_t a, uint64_t v);
void wr128_slow(uint32_t a, const void* v);

template <class T>
inline T ram_load(uint32_t offset) {
    T v;
    std::memcpy(&v, ram_base + offset, sizeof(T));
    return v;
}
template <class T>
inline void ram_store(uint32_t offset, T v) {
    std::memcpy(ram_base + offset, &v, sizeof(T));
}

inline uint8_t rd8(uint32_t a) { return a < RAM_SIZE ? ram_base[a] : rd8_slow(a); }
inline uint16_t rd16(uint32_t a) { return a < RAM_SIZE ? ram_load<uint16_t>(a) : rd16_slow(a); }
inline uint32_t rd32(uint32_t a) { return a < RAM_SIZE ? ram_load<uint32_t>(a) : rd32_slow(a); }
inline uint64_t rd64(uint32_t a) { return a < RAM_SIZE ? ram_load<uint64_t>(a) : rd64_slow(a); }
inline u128 rd128(uint32_t a) {
    a &= ~15u;
    return a < RAM_SIZE ? ram_load<u128>(a) : rd128_slow(a);
}

// fast_lim is 0 while a watch or a probe is set, so one compare covers both;
// a marked code page takes the slow path, which clears the mark.
inline bool store_fast(uint32_t a) {
    return a < fast_lim && code_pages[(a >> CODE_PAGE_SHIFT) & (CODE_PAGES - 1)] == 0;
}

// A page whose only mark is the clean one, for a store of width bytes at RAM
// offset a that stays on the page: its first store since the rollback
// buffer's last commit. Clears the mark and says so; the store then goes
// straight to RAM, so a frame's store loop pays a compare once a page rather
// than a call down the slow path.
inline bool clean_only_cleared(uint32_t a, uint32_t width) {
    uint8_t& m = code_pages[(a >> CODE_PAGE_SHIFT) & (CODE_PAGES - 1)];
    if (m != CODE_PAGE_CLEAN || (a & ((1u << CODE_PAGE_SHIFT) - 1)) > (1u << CODE_PAGE_SHIFT) - width) return false;
    m = 0;
    return true;
}

// The inline stores' test: plain RAM, or a page that only the clean mark
// held back.
template <uint32_t W>
inline bool store_here(uint32_t a) {
    return store_fast(a) || (a < fast_lim && clean_only_cleared(a, W));
}

inline void wr8(uint32_t a, uint8_t v) {
    if (store_here<1>(a)) ram_base[a] = v; else wr8_slow(a, v);
}
inline void wr16(uint32_t a, uint16_t v) {
    if (store_here<2>(a)) ram_store(a, v); else wr16_slow(a, v);
}
inline void wr32(uint32_t a, uint32_t v) {
    if (store_here<4>(a)) ram_store(a, v); else wr32_slow(a, v);
}
inline void wr64(uint32_t a, uint64_t v) {
    if (store_here<8>(a)) ram_store(a, v); else wr64_slow(a, v);
}
inline void wr128(uint32_t a, const void* v) {
    uint32_t b = a & ~15u;
    if (store_here<16>(b)) std::memcpy(ram_base + b, v, 16); else wr128_slow(b, v);
}

// The unaligned loads take the target register's current value and return
// its new one; the stores take the register's 64-bit value.
uint64_t LWL(uint32_t a, uint64_t rt);
uint64_t LWR(uint32_t a, uint64_t rt);
uint64_t LDL(uint32_t a, uint64_t rt);
uint64_t LDR(uint32_t a, uint64_t rt);
void SWL(uint32_t a, uint64_t rt);
void SWR(uint32_t a, uint64_t rt);
void SDL(uint32_t a, uint64_t rt);
void SDR(uint32_t a, uint64_t rt);

// ---------------------------------------------------------------------------
// Slices and pointers for devices and loaders.

// Host bytes of a guest range in RAM (through the mirrors) or the scratchpad;
// handing out a RAM slice clears its code-page marks. Outside both the run
// stops, naming the caller.
std::span<uint8_t> ram_slice(uint32_t address, uint32_t length, const char* caller_file = __builtin_FILE(),
                             int caller_line = __builtin_LINE());

struct Guest_Span {
    std::span<uint8_t> bytes;
    bool ok = false;
};
// As ram_slice, but reports a range outside RAM and the scratchpad.
Guest_Span guest_span(uint32_t address, uint32_t length);

// The host byte of a guest address by the bus's decoding, or null for I/O.
uint8_t* guest_ptr(uint32_t address);
// The same for a store of size bytes, refusing stores into mod code first.
uint8_t* guest_ptr_for_store(uint32_t address, uint32_t size);

// Learned marks of RAM offsets [address, address + length), for bytes about
// to change; text pages among them are told as changed.
void code_pages_clear(uint32_t address, uint32_t length);
// The same for a guest address through the RAM mirrors.
void code_pages_clear_bus(uint32_t address, uint32_t length);
void code_pages_mark(uint32_t address, uint32_t length);
void code_pages_clear_all();
// The pages of RAM written since the last reset, by their clean marks, and
// every page marked written; the rollback buffer's page marks of EE RAM.
void ram_pages_written(bool reset, std::vector<uint32_t>& pages);
void ram_pages_all();

bool mod_region_has(uint32_t address);
struct Mod_Offset {
    uint32_t offset = 0;
    bool inside = false;
};
Mod_Offset mod_offset(uint32_t address);

// The bus address of a DMA memory address: bit 31 picks the scratchpad.
uint32_t dma_addr(uint32_t address);

// Maps EE RAM (with its guard) and opens the fast path. Unless the setting
// FASTMEM is 0, RAM and its guard page start a reservation of FENCE_BYTES
// whose other pages are never mapped, so that a fastmem load [ram_base +
// any 32-bit address] off RAM faults (ram_fenced).
void ram_init();
constexpr uint64_t FENCE_BYTES = (uint64_t(1) << 32) + 0x10000;
extern bool ram_fenced;
// The RAM address mask of fastmem code this machine runs: 0 without the
// fenced reservation.
inline uint32_t fastmem_mask() { return ram_fenced ? ~(RAM_SIZE - 1) : 0; }
// Registers the scratchpad with the snapshot registry.
void mem_snap();

// ---------------------------------------------------------------------------
// The ELF loader.

// The ELF32 header fields the loaders use; the 16-bit ones zero-extended.
struct Elf_Header {
    uint32_t ident;  // file bytes 4 and 5: class and data encoding
    uint32_t type;
    uint32_t machine;
    uint32_t entry;
    uint32_t phoff;
    uint32_t shoff;
    uint32_t ehsize;
    uint32_t phentsize;
    uint32_t phnum;
    uint32_t shentsize;
    uint32_t shnum;
    uint32_t shstrndx;
};
static_assert(sizeof(Elf_Header) == 48);
static_assert(offsetof(Elf_Header, entry) == 12 && offsetof(Elf_Header, shstrndx) == 44);

// The size of an ELF32 program header; shorter table entries are refused.
constexpr uint32_t ELF_PHDR_SIZE = 32;

struct Elf_Parse {
    Elf_Header header{};
    bool ok = false;
};
Elf_Parse elf_parse(std::span<const uint8_t> bytes);

struct Elf_Segment {
    std::span<uint8_t> mem;
    uint32_t offset;
    uint32_t filesz;
    uint32_t vaddr;
    bool exec;
};

struct Elf_Load {
    uint32_t entry = 0;
    bool ok = false;
    std::string error;  // why a load failed, for the caller's own message
};
Elf_Load load_elf(std::span<const uint8_t> image);

// A compressed copy of the program found in the executable segment by the
// last successful load; empty when there is none.
extern std::vector<uint8_t> unpacked_text;
extern uint32_t unpacked_addr;

void unpack(std::span<const uint8_t> s, uint32_t entry, std::span<const Elf_Segment> segments);

struct Inflated {
    std::vector<uint8_t> bytes;
    bool ok = false;
    size_t end = 0;  // just past the last input byte the stream used
};
// Decompresses the zlib stream that starts 4 bytes into the given bytes and
// requires exactly the expected output length.
Inflated inflate(std::span<const uint8_t> bytes, uint32_t expected);

struct Elf_Word {
    uint32_t value = 0;
    bool ok = false;
};
Elf_Word elf_u32(std::span<const uint8_t> bytes, uint64_t offset);
Elf_Word elf_u16(std::span<const uint8_t> bytes, uint64_t offset);

}  // namespace ps2::mem
