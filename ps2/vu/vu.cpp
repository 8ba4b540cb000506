// The two vector units' state and memories: set-up, the EE's window onto the
// memories, the COP2 control registers as CFC2 and CTC2 see them, and the
// snapshot registration of everything the units keep.
#include <cstring>

#include "core/core.h"
#include "ps2/cpu/cpu_arith.h"
#include "ps2/cpu/cpu_calls.h"
#include "ps2/vu/vu_internal.h"

namespace ps2::vu {

namespace {

// A unit as it is before set-up: everything 0 but vf0 = (0, 0, 0, 1).
Vu vu_fresh() {
    Vu v{};
    v.vf[0].u[3] = 0x3F800000;
    return v;
}

}  // namespace

Vu vu0 = vu_fresh();
Vu vu1 = vu_fresh();
alignas(16) uint8_t vu0_mem[VU0_MEM];
alignas(16) uint8_t vu0_micro[VU0_MEM];
alignas(16) uint8_t vu1_mem[VU1_MEM];
alignas(16) uint8_t vu1_micro[VU1_MEM];
// Both units draw their generations from gen_counter, so a number handed out later never equals an
// earlier one of either unit.
uint32_t vu0_micro_gen = 1;
uint32_t vu1_micro_gen = 1;
uint32_t vu0_status_stale = 0;
uint32_t vu1_status_stale = 0;
bool vu0_parked = false;
bool vu0_overrun = false;
bool vu1_overrun = false;

namespace {

// Hands out micro generations; host-side, so a restored state never reuses
// a generation that a later lookup could mistake for its own.
uint32_t gen_counter = 1;
// Limits the stale status message to one per process; it is not part of the snapshot.
bool stale_logged = false;

void vf0_set(Vu& v) {
    v.vf[0].u[0] = v.vf[0].u[1] = v.vf[0].u[2] = 0;
    v.vf[0].f[3] = 1.0f;
}

void vu_snap_load(int64_t slot) {
    // A state file brings generations counted in another run, which could equal numbers in use
    // here, so both units get new ones: with the counter at 7 they become 8 and 9. Other slots
    // keep the restored numbers, as the counter never goes back within a run.
    if (slot != core::SNAP_SLOT_FILE) return;
    vu0_micro_gen = gen_counter + 1;
    vu1_micro_gen = gen_counter + 2;
    gen_counter += 2;
}

}  // namespace

void micro_gen_bump(int unit) {
    gen_counter += 1;
    (unit == 0 ? vu0_micro_gen : vu1_micro_gen) = gen_counter;
}

void vu_init() {
    // The spans must be set before any VIF data arrives, because mpg takes its address modulo the
    // size of micro.
    vu0.mem = std::span<uint8_t>(vu0_mem, VU0_MEM);
    vu0.micro = std::span<uint8_t>(vu0_micro, VU0_MEM);
    vu1.mem = std::span<uint8_t>(vu1_mem, VU1_MEM);
    vu1.micro = std::span<uint8_t>(vu1_micro, VU1_MEM);
    vf0_set(vu0);
    vf0_set(vu1);
    vif_reset();
    // Any non-empty value turns a setting on, even 0.
    vu_nocomp_on = !core::env_get("VUNOCOMP").empty();
    vu_registries[0].nocomp = vu_registries[1].nocomp = vu_nocomp_on;
    vu_check_on = !core::env_get("VUCHECK").empty();
    vu_stats_on[0] = !core::env_get("VU0_STATS").empty();
    vu_stats_on[1] = !core::env_get("VU1_STATS").empty();
    capture_open(0);
    capture_open(1);
}

uint8_t* vu_mem_ptr(uint32_t a) {
    if (a < 0x11000000 || a > 0x1100FFFF) return nullptr;
    // Each of the four windows spans 16 KiB, and bits 14 and 15 choose one. 0x11004010 selects
    // window 1 at offset 0x10, in vu0_mem. VU0's memories fill only the first 4 KiB of theirs, so
    // 0x11001000 gives null.
    uint32_t off = a & 0x3FFF;
    switch ((a >> 14) & 3) {
    case 0:
        if (off > 0xFFF) return nullptr;
        // The caller may write through the pointer unseen, so handing it out already counts as a
        // change. Code that writes again later should ask for the pointer again.
        micro_gen_bump(0);
        return vu0_micro + off;
    case 1: return off > 0xFFF ? nullptr : vu0_mem + off;
    case 2: micro_gen_bump(1); return vu1_micro + off;
    default: return vu1_mem + off;
    }
}

const uint8_t* vu0_vf(uint32_t n) { return reinterpret_cast<const uint8_t*>(&vu0.vf[n & 31]); }

void vu0_vf_set(uint32_t n, const void* value16) {
    if ((n & 0xFF) == 0) return;
    std::memcpy(&vu0.vf[n & 31], value16, 16);
}

uint32_t vu0_ctrl_read(uint32_t n) {
    cpu::spin_dirty |= 1;
    n &= 0xFF;
    if (n < 16) return vu0.vi[n];
    switch (n) {
    case 16:
        // Compiled code may have skipped computing these 12 flag bits. Each such read is counted
        // as a compatibility event, while the stored value is returned regardless.
        if ((vu0_status_stale & 0xFFF) != 0) {
            core::compat_unknown(31, 3, 0, 0, 0, 0);
            if (!stale_logged) {
                stale_logged = true;
                core::eprintf_line("vu0: status read (%v, pc %04x) after compiled code that does not compute it",
                                   "Cfc2", 0);
            }
        }
        return vu0.status;
    case 17: return vu0.mac;
    case 18: return vu0.clip;
    case 20: return vu0.r;
    case 21: return cpu::bits(vu0.i);
    case 22: return cpu::bits(vu0.q);
    case 26: return vu0.tpc;
    case 27: return vu0.cmsar;
    case 28: return vu0.fbrst;
    case 29: return vu0_parked ? 1 : 0;
    case 31: return vu1.cmsar;
    default: return 0;
    }
}

void vu0_ctrl_write(uint32_t n, uint32_t v) {
    cpu::spin_dirty |= 1;
    n &= 0xFF;
    // Integer register 0 stays 0.
    if (n == 0) return;
    if (n < 16) {
        // Integer registers are 16 bits wide: 0x12345 is stored as 0x2345. A parked VU0 program
        // then runs on from tpc, and the value is stored first so that the program sees it.
        vu0.vi[n] = uint16_t(v);
        if (vu0_parked) vu_run(0, vu0.tpc, true);
        return;
    }
    // Numbers without a case, such as 17 for MAC and 26 for tpc, can be read but ignore writes.
    switch (n) {
    case 16:
        vu0.status = v;
        // The value written is current by definition, so later reads must not report it as stale.
        vu0_status_stale = 0;
        break;
    case 18: vu0.clip = v; break;
    case 20: vu0.r = v & 0x7FFFFF; break;
    case 21: vu0.i = cpu::from_bits(v); break;
    case 22: vu0.q = cpu::from_bits(v); break;
    case 27: vu0.cmsar = v; break;
    case 28: vu0.fbrst = v; break;
    // Writing register 31 starts VU1 at this byte address, whereas reading it gives vu1.cmsar.
    case 31: vu1_start(v); break;
    default: break;
    }
}

void vu_snap() {
    CORE_SNAP_ADD(&vu0);
    CORE_SNAP_ADD(&vu1);
    CORE_SNAP_ADD(&vu0_mem);
    CORE_SNAP_ADD(&vu0_micro);
    CORE_SNAP_ADD(&vu1_mem);
    CORE_SNAP_ADD(&vu1_micro);
    CORE_SNAP_ADD(&vu0_overrun);
    CORE_SNAP_ADD(&vu0_parked);
    CORE_SNAP_ADD(&vu1_overrun);
    CORE_SNAP_ADD(&vu1_status_stale);
    CORE_SNAP_ADD(&vu0_status_stale);
    // Saved together with the micro memories they describe; vu_snap_load replaces them after a
    // load from a file.
    CORE_SNAP_ADD(&vu0_micro_gen);
    CORE_SNAP_ADD(&vu1_micro_gen);
    CORE_SNAP_ADD(&vu0_pairs);
    CORE_SNAP_ADD(&vu1_pairs);
    CORE_SNAP_ADD(&vu1_kick_hash);
    CORE_SNAP_ADD(&vu1_kick_mute);
    CORE_SNAP_ADD(&vu1_kick_addr);
    CORE_SNAP_ADD(&vu1_kick_cycle);
    CORE_SNAP_ADD(&vu1_kick_dropped);
    core::snap_hooks.push_back(core::Snap_Hook{[](int64_t) {}, vu_snap_load, nullptr, nullptr});
}

}  // namespace ps2::vu
