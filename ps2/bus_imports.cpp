// The memory runtime imports of generated native code: thin procedures over
// the bus that first try the direct host pointer.
#include <cstring>

#include "ps2/interp_links_internal.h"
#include "ps2/mem/mem.h"
#include "ps2/ps2_bus.h"

namespace ps2 {

namespace {

// Host bytes for a load that may bypass the bus, or null.
inline uint8_t* fast_load(uint32_t a) {
    // Addresses below fast_lim map straight onto ram_base. A fast_lim of zero fails this test and
    // the next one, so every access then takes the bus.
    if (a < mem::fast_lim) return mem::ram_base + a;
    // The unsigned subtraction wraps for an address below SPR_BASE, so one compare checks both
    // ends of the range.
    if (mem::fast_lim != 0 && a - mem::SPR_BASE < mem::SPR_SIZE) return mem::spr + (a - mem::SPR_BASE);
    return nullptr;
}

// The same for a store: RAM only on a page without code marks.
inline uint8_t* fast_store(uint32_t a) {
    // A page with a code mark yields null, which sends the store through the bus instead of
    // writing RAM behind its back.
    if (a < mem::fast_lim) return mem::code_pages[(a >> mem::CODE_PAGE_SHIFT) & (mem::CODE_PAGES - 1)] ? nullptr : mem::ram_base + a;
    if (mem::fast_lim != 0 && a - mem::SPR_BASE < mem::SPR_SIZE) return mem::spr + (a - mem::SPR_BASE);
    return nullptr;
}

}  // namespace

uint32_t rd8(uint32_t a) { return mem::rd8(a); }
// The narrow signed cast extends the sign: a byte of 0x80 comes back as 0xFFFFFF80.
uint32_t rd8s(uint32_t a) { return uint32_t(int32_t(int8_t(mem::rd8(a)))); }
uint32_t rd16(uint32_t a) { return mem::rd16(a); }
uint32_t rd16s(uint32_t a) { return uint32_t(int32_t(int16_t(mem::rd16(a)))); }
uint32_t rd32(uint32_t a) { return mem::rd32(a); }
void wr8(uint32_t a, uint32_t v) { mem::wr8(a, uint8_t(v)); }
void wr16(uint32_t a, uint32_t v) { mem::wr16(a, uint16_t(v)); }
void wr32(uint32_t a, uint32_t v) { mem::wr32(a, v); }

void ld(uint32_t a, uint32_t reg) {
    uint64_t v;
    if (uint8_t* p = fast_load(a)) std::memcpy(&v, p, 8); else v = mem::rd64(a);
    // Register 0 must stay zero, so its result is dropped, but only after the read has run. The
    // upper 64 bits of any other register keep their value.
    if ((reg & 31) != 0) cpu::gpr(reg)->d[0] = v;
}

void sd(uint32_t a, uint32_t reg) {
    uint64_t v = cpu::gpr(reg)->d[0];
    if (uint8_t* p = fast_store(a)) std::memcpy(p, &v, 8); else mem::wr64(a, v);
}

void lq(uint32_t a, uint32_t reg) {
    // Quadword accesses drop the low four address bits instead of faulting: 0x1239 reads from
    // 0x1230.
    a &= ~15u;
    cpu::Gpr v;
    if (uint8_t* p = fast_load(a)) std::memcpy(&v, p, 16); else v.q = mem::rd128(a);
    if ((reg & 31) != 0) *cpu::gpr(reg) = v;
}

void sq(uint32_t a, uint32_t reg) {
    a &= ~15u;
    cpu::Gpr v;
    v.q = (reg & 31) != 0 ? cpu::gpr(reg)->q : 0;
    if (uint8_t* p = fast_store(a)) std::memcpy(p, &v, 16); else mem::wr128(a, &v);
}

void lqc2(uint32_t a, uint32_t vf) {
    a &= ~15u;
    cpu::Gpr v;
    if (uint8_t* p = fast_load(a)) std::memcpy(&v, p, 16); else v.q = mem::rd128(a);
    vu::vu0_vf_set(vf, &v);
}

void sqc2(uint32_t a, uint32_t vf) {
    a &= ~15u;
    cpu::Gpr v;
    std::memcpy(&v, vu::vu0_vf(vf), 16);
    if (uint8_t* p = fast_store(a)) std::memcpy(p, &v, 16); else mem::wr128(a, &v);
}

namespace {

inline void load_merge(uint32_t reg, uint64_t v) {
    if ((reg & 31) != 0) cpu::gpr(reg)->d[0] = v;
}

}  // namespace

// The partial loads pass in the old low half because only some of its bytes are replaced;
// load_merge then writes the merged value back, except to register 0.
void lwl(uint32_t a, uint32_t reg) { load_merge(reg, mem::LWL(a, cpu::gpr(reg)->d[0])); }
void lwr(uint32_t a, uint32_t reg) { load_merge(reg, mem::LWR(a, cpu::gpr(reg)->d[0])); }
void ldl(uint32_t a, uint32_t reg) { load_merge(reg, mem::LDL(a, cpu::gpr(reg)->d[0])); }
void ldr(uint32_t a, uint32_t reg) { load_merge(reg, mem::LDR(a, cpu::gpr(reg)->d[0])); }
void swl(uint32_t a, uint32_t reg) { mem::SWL(a, cpu::gpr(reg)->d[0]); }
void swr(uint32_t a, uint32_t reg) { mem::SWR(a, cpu::gpr(reg)->d[0]); }
void sdl(uint32_t a, uint32_t reg) { mem::SDL(a, cpu::gpr(reg)->d[0]); }
void sdr(uint32_t a, uint32_t reg) { mem::SDR(a, cpu::gpr(reg)->d[0]); }

}  // namespace ps2
