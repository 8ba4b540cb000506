// The memory runtime imports of generated native code: thin procedures over
// the bus, whose inline paths already serve plain RAM directly. Stores serve
// the words beside the watched text on its pages themselves.
#include <cstring>

#include "ps2/mem/mem.h"
#include "ps2/native/native.h"
#include "ps2/native/text_watch_internal.h"

namespace ps2::native {

namespace {

// The bus's path of a store, kept apart: an ms_abi procedure that calls
// ordinary code saves xmm6-xmm15 on every entry, which the stores beside the
// text would pay for nothing.
template <class T>
__attribute__((noinline)) ZL_MS_ABI void bus_store(uint32_t a, T v) {
    if constexpr (sizeof(T) == 1) mem::wr8(a, v);
    else if constexpr (sizeof(T) == 2) mem::wr16(a, v);
    else if constexpr (sizeof(T) == 4) mem::wr32(a, v);
    else if constexpr (sizeof(T) == 8) mem::wr64(a, v);
    else mem::wr128(a, &v);
}

// An aligned store of T at a.
template <class T>
inline void store(uint32_t a, const T& v) {
    if ((a & (sizeof(T) - 1)) == 0 && beside_text(a, sizeof(T)))
        std::memcpy(mem::ram_base + a, &v, sizeof(T));
    else
        bus_store<T>(a, v);
}

}  // namespace


uint32_t rd8(uint32_t a) { return mem::rd8(a); }
uint32_t rd8s(uint32_t a) { return uint32_t(int32_t(int8_t(mem::rd8(a)))); }
uint32_t rd16(uint32_t a) { return mem::rd16(a); }
uint32_t rd16s(uint32_t a) { return uint32_t(int32_t(int16_t(mem::rd16(a)))); }
uint32_t rd32(uint32_t a) { return mem::rd32(a); }
void wr8(uint32_t a, uint32_t v) { store(a, uint8_t(v)); }
void wr16(uint32_t a, uint32_t v) { store(a, uint16_t(v)); }
void wr32(uint32_t a, uint32_t v) { store(a, v); }

void ld(uint32_t a, uint32_t reg) {
    uint64_t v = mem::rd64(a);
    if ((reg & 31) != 0) cpu::gpr(reg)->d[0] = v;
}

void sd(uint32_t a, uint32_t reg) { store(a, cpu::gpr(reg)->d[0]); }

void lq(uint32_t a, uint32_t reg) {
    cpu::Gpr v;
    v.q = mem::rd128(a);
    if ((reg & 31) != 0) *cpu::gpr(reg) = v;
}

void sq(uint32_t a, uint32_t reg) {
    cpu::Gpr v;
    v.q = (reg & 31) != 0 ? cpu::gpr(reg)->q : 0;
    store(a & ~15u, v);
}

void lqc2(uint32_t a, uint32_t vf) {
    cpu::Gpr v;
    v.q = mem::rd128(a);
    vu::vu0_vf_set(vf, &v);
}

void sqc2(uint32_t a, uint32_t vf) {
    cpu::Gpr v;
    std::memcpy(&v, vu::vu0_vf(vf), 16);
    store(a & ~15u, v);
}

namespace {

inline void load_merge(uint32_t reg, uint64_t v) {
    if ((reg & 31) != 0) cpu::gpr(reg)->d[0] = v;
}

}  // namespace

void lwl(uint32_t a, uint32_t reg) { load_merge(reg, mem::LWL(a, cpu::gpr(reg)->d[0])); }
void lwr(uint32_t a, uint32_t reg) { load_merge(reg, mem::LWR(a, cpu::gpr(reg)->d[0])); }
void ldl(uint32_t a, uint32_t reg) { load_merge(reg, mem::LDL(a, cpu::gpr(reg)->d[0])); }
void ldr(uint32_t a, uint32_t reg) { load_merge(reg, mem::LDR(a, cpu::gpr(reg)->d[0])); }
void swl(uint32_t a, uint32_t reg) { mem::SWL(a, cpu::gpr(reg)->d[0]); }
void swr(uint32_t a, uint32_t reg) { mem::SWR(a, cpu::gpr(reg)->d[0]); }
void sdl(uint32_t a, uint32_t reg) { mem::SDL(a, cpu::gpr(reg)->d[0]); }
void sdr(uint32_t a, uint32_t reg) { mem::SDR(a, cpu::gpr(reg)->d[0]); }

}  // namespace ps2::native
