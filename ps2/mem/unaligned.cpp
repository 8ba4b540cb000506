// The R5900's unaligned loads and stores. Each works on the aligned word or
// doubleword that holds the address, through the ordinary accessors of that
// width, so I/O, watches, probes, code pages and mod code behave as for an
// aligned access; a store to I/O reads the register and writes it back.
#include "ps2/mem/mem.h"

namespace ps2::mem {

namespace {

inline uint64_t sx32(uint32_t v) { return cpu::sx32(v); }

}  // namespace

uint64_t LWL(uint32_t a, uint64_t rt) {
    uint32_t s = a & 3;
    uint32_t w = rd32(a & ~3u);
    return sx32((uint32_t(rt) & (0x00FFFFFFu >> (8 * s))) | (w << (24 - 8 * s)));
}

uint64_t LWR(uint32_t a, uint64_t rt) {
    uint32_t s = a & 3;
    uint32_t w = rd32(a & ~3u);
    if (s == 0) return sx32(w);
    uint64_t keep = rt & (0xFFFFFFFF00000000ull | ((0xFFFFFFFFull << (32 - 8 * s)) & 0xFFFFFFFFull));
    return keep | (w >> (8 * s));
}

uint64_t LDL(uint32_t a, uint64_t rt) {
    uint32_t s = a & 7;
    uint64_t d = rd64(a & ~7u);
    return (rt & (0x00FFFFFFFFFFFFFFull >> (8 * s))) | (d << (56 - 8 * s));
}

uint64_t LDR(uint32_t a, uint64_t rt) {
    uint32_t s = a & 7;
    uint64_t d = rd64(a & ~7u);
    uint64_t m = s == 0 ? 0 : ~0ull << (64 - 8 * s);
    return (rt & m) | (d >> (8 * s));
}

void SWL(uint32_t a, uint64_t rt) {
    uint32_t s = a & 3, al = a & ~3u;
    uint32_t w = rd32(al);
    uint32_t m = s == 3 ? 0 : 0xFFFFFF00u << (8 * s);
    wr32(al, (w & m) | (uint32_t(rt) >> (24 - 8 * s)));
}

void SWR(uint32_t a, uint64_t rt) {
    uint32_t s = a & 3, al = a & ~3u;
    uint32_t w = rd32(al);
    uint32_t m = s == 0 ? 0 : 0xFFFFFFFFu >> (32 - 8 * s);
    wr32(al, (w & m) | (uint32_t(rt) << (8 * s)));
}

void SDL(uint32_t a, uint64_t rt) {
    uint32_t s = a & 7, al = a & ~7u;
    uint64_t d = rd64(al);
    uint64_t m = s == 7 ? 0 : 0xFFFFFFFFFFFFFF00ull << (8 * s);
    wr64(al, (d & m) | (rt >> (56 - 8 * s)));
}

void SDR(uint32_t a, uint64_t rt) {
    uint32_t s = a & 7, al = a & ~7u;
    uint64_t d = rd64(al);
    uint64_t m = s == 0 ? 0 : ~0ull >> (64 - 8 * s);
    wr64(al, (d & m) | (rt << (8 * s)));
}

}  // namespace ps2::mem
