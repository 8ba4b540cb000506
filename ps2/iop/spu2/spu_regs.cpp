// The SPU2's registers as the sound library names them: a 16-bit id holds
// the core (bit 0), the voice (bits 1-5) and the register code (bits 8-15).
// Each operation says whether it took the id, so that a caller can try the
// voice form first and the core form next, and report what neither takes.
// Callers catch the mix up first, so every change applies from the current
// sample on.
#include <cstring>

#include "core/core.h"
#include "ps2/iop/spu2/spu2.h"

namespace ps2::iop::spu2 {

namespace {

// An id of 0x0207 splits into code 2 and core 1, with voice 3 in the bits between.
uint32_t code_of(uint32_t id) { return (id >> 8) & 0xFF; }
uint32_t core_of(uint32_t id) { return id & 1; }

}  // namespace

// False for codes above 4 lets the caller go on to the core form. Codes 0 and 1 double as the
// index into vol. With bit 15 set, a sweep, only reg changes and cur carries on from where it
// stands; otherwise 0x3FFF gives 0x7FFE and 0x4000 gives -0x8000.
bool spu_set_voice_param(uint32_t id, uint32_t value) {
    Spu_Voice& v = spu_voice_at(id);
    switch (code_of(id)) {
    case 0x00:
    case 0x01: {
        Spu_Vol& vol = v.vol[code_of(id)];
        vol.reg = int16_t(uint16_t(value));
        // A fixed volume is 15 bits signed; the mix works with 16.
        if (!(value & 0x8000)) vol.cur = int16_t(uint16_t(value * 2));
        return true;
    }
    // The cap keeps a voice just under four source samples per output sample, 0x1000 being one.
    case 0x02: v.pitch = int32_t(std::min<uint32_t>(value & 0xFFFF, 0x3FFF)); return true;
    case 0x03: v.adsr1 = int32_t(value & 0xFFFF); return true;
    case 0x04: v.adsr2 = int32_t(value & 0xFFFF); return true;
    default: return false;
    }
}

// The bound on the id leaves codes 0 to 7, so the default case sees only 6 and 7 and its index
// stays within vol. The volume register reads back without its sweep bit, while codes 6 and 7 give
// the current volume as 16 bits.
Spu_Read spu_get_voice_param(uint32_t id) {
    if (id >= 0x800) return {false, 0};
    const Spu_Voice& v = spu_voice_at(id);
    switch (code_of(id)) {
    case 0x00:
    case 0x01: return {true, uint32_t(uint16_t(v.vol[code_of(id)].reg)) & 0x7FFF};
    case 0x02: return {true, uint32_t(v.pitch)};
    case 0x03: return {true, uint32_t(v.adsr1)};
    case 0x04: return {true, uint32_t(v.adsr2)};
    case 0x05: return {true, uint32_t(v.level)};
    default: return {true, uint32_t(v.vol[code_of(id) - 6].cur) & 0xFFFF};
    }
}

bool spu_set_core_param(uint32_t id, uint32_t value) {
    const uint32_t c = core_of(id), code = code_of(id);
    if (code < 0x08 || code > 0x12) return false;
    switch (code) {
    case 0x08: spu.mmix[c] = uint16_t(value); break;
    case 0x09:
    case 0x0A: {
        const uint32_t side = code - 0x09;
        // The raw word is kept beside the decoded one because reads return what was written. A
        // fixed volume is signed in 15 bits, so the shifts extend bit 14: 0x7FFF becomes -1.
        spu.mvol_reg[c][side] = uint16_t(value);
        // A sweep is not modelled for the main volume: it is held near unity.
        spu.mvol[c][side] = (value & 0x8000) ? 0x3FFF : int32_t(uint32_t(value) << 17) >> 17;
        break;
    }
    // Only the depth changes here; the preset and the reverb's work area stay as they are.
    case 0x0B:
    case 0x0C: spu.effect[c].evol[code - 0x0B] = int16_t(uint16_t(value)); break;
    case 0x0F:
    case 0x10: spu.bvol[c][code - 0x0F] = int16_t(uint16_t(value)); break;
    default: break;  // AVOL and MVOLX take the write and change nothing
    }
    return true;
}

// Codes 8 to 0x0C pass the range test, which leaves only the mix register, code 8, for the default
// case.
Spu_Read spu_get_core_param(uint32_t id) {
    if (id < 0x800 || id > 0xCFF) return {false, 0};
    const uint32_t c = core_of(id), code = code_of(id);
    switch (code) {
    case 0x09:
    case 0x0A: return {true, spu.mvol_reg[c][code - 0x09]};
    case 0x0B:
    case 0x0C: return {true, uint32_t(spu.effect[c].evol[code - 0x0B]) & 0xFFFF};
    default: return {true, spu.mmix[c]};
    }
}

// Restarts the voice from its start address, even if it is still sounding. The address and the
// cleared history must be in place before the decode at the end, which fills pcm for the first
// samples. Clearing loop_mode lets loop-start flags move the loop address again, so a loop address
// meant to hold has to be written after key-on.
void spu_key_on(Spu_Voice& v) {
    v.endx = false;
    v.phase = Spu_Phase::Attack;
    v.level = 0;
    v.counter = 0;
    v.nax = v.ssa;
    v.loop_mode = false;
    v.idx = 0;
    v.frac = 0;
    std::memset(v.last, 0, sizeof v.last);
    std::memset(v.hist, 0, sizeof v.hist);
    spu_decode_block(v);
}

// Code 0x15 keys on and 0x16 keys off, bit n standing for voice n; clear bits leave their voices
// alone. Key-off keeps the level, so the release falls from wherever the envelope was, and a
// stopped voice is not woken into a release.
bool spu_key_switch(uint32_t id, uint32_t bits) {
    if (id < 0x1500 || id > 0x16FF) return false;
    const bool on = id < 0x1600;
    for (int32_t n = 0; n < 24; ++n) {
        if (!((bits >> n) & 1)) continue;
        Spu_Voice& v = spu.voices[core_of(id)][n];
        if (on) {
            spu_key_on(v);
        } else if (v.phase != Spu_Phase::Stopped) {
            v.phase = Spu_Phase::Release;
            v.counter = 0;
        }
    }
    return true;
}

// Turns a register code into an index of spu.switches. The codes in the gap, 0x15 to 0x17, are
// key-on, key-off and the end flags, which have no switch word.
int32_t spu_switch_of(uint32_t id) {
    switch (code_of(id)) {
    case 0x13: return PMON;
    case 0x14: return NON;
    case 0x18: return VMIXL;
    case 0x19: return VMIXEL;
    case 0x1A: return VMIXR;
    case 0x1B: return VMIXER;
    default: return -1;
    }
}

bool spu_set_switch(uint32_t id, uint32_t value) {
    const uint32_t c = core_of(id);
    // A write to the end flags clears them for all 24 voices of the core, whatever the value.
    if (id >= 0x1700 && id <= 0x17FF) {
        for (Spu_Voice& v : spu.voices[c]) v.endx = false;
        return true;
    }
    const int32_t s = spu_switch_of(id);
    if (s < 0) return false;
    spu.switches[c][s] = value & 0xFFFFFF;
    // Each voice has a single dry flag for both effect sides, so the later of the two writes
    // decides it.
    if (s == VMIXEL || s == VMIXER)
        for (int32_t n = 0; n < 24; ++n) spu.voices[c][n].dry = !((value >> n) & 1);
    return true;
}

// The end flags live in the voices and are gathered into a mask here; reading does not clear them.
Spu_Read spu_get_switch(uint32_t id) {
    const uint32_t c = core_of(id);
    if (id >= 0x1700 && id <= 0x17FF) {
        uint32_t mask = 0;
        for (int32_t n = 0; n < 24; ++n) mask |= uint32_t(spu.voices[c][n].endx) << n;
        return {true, mask};
    }
    const int32_t s = spu_switch_of(id);
    if (s < 0) return {false, 0};
    return {true, spu.switches[c][s]};
}

bool spu_set_voice_addr(uint32_t id, uint32_t address) {
    Spu_Voice& v = spu_voice_at(id);
    // Keeps the address inside the 2 MB of sound RAM and on a 16-byte block: 0x123456 becomes
    // 0x123450.
    const int32_t a = int32_t(address & 0x1FFFF0);
    switch (code_of(id)) {
    case 0x20: v.ssa = a; return true;
    case 0x21:
        v.lsa = a;
        v.loop_mode = true;
        return true;
    // Moving the play address decodes the new block at once, since pcm still holds the old one.
    // Unlike key-on, the envelope, pitch phase and decoder history carry on.
    case 0x22:
        v.nax = a;
        v.idx = 0;
        spu_decode_block(v);
        return true;
    default: return false;
    }
}

Spu_Read spu_get_voice_addr(uint32_t id) {
    const Spu_Voice& v = spu_voice_at(id);
    switch (code_of(id)) {
    case 0x20: return {true, uint32_t(v.ssa)};
    case 0x21: return {true, uint32_t(v.lsa)};
    case 0x22: return {true, uint32_t(v.nax)};
    default: return {false, 0};
    }
}

bool spu_set_core_addr(uint32_t id, uint32_t address) {
    if (id < 0x1C00 || id > 0x1FFF) return false;
    const uint32_t c = core_of(id);
    switch (code_of(id)) {
    case 0x1C: spu.esa[c] = address & ~0xFu; break;
    // The effect area's end is rounded up to the last byte of its 128 KB: 0x1C0000 becomes
    // 0x1DFFFF.
    case 0x1D: spu.eea[c] = address | 0x1FFFF; break;
    case 0x1E: break;  // the transfer address: transfers name their own
    case 0x1F:
        spu.irqa[c] = address & 0x1FFFFF;
        // The due time is worked out from the address, so it must be computed again after each
        // change.
        spu_irq_arm(c);
        break;
    }
    return true;
}

Spu_Read spu_get_core_addr(uint32_t id) {
    const uint32_t c = core_of(id);
    switch (code_of(id)) {
    case 0x1C: return {true, spu.esa[c]};
    case 0x1D: return {true, spu.eea[c]};
    case 0x1F: return {true, spu.irqa[c]};
    default: return {false, 0};
    }
}

// Bit 0 of attr is the core and the rest picks the attribute, so 4 and 5 are the interrupt enables
// of cores 0 and 1.
bool spu_set_core_attr(uint32_t attr, uint32_t value) {
    const uint32_t c = attr & 1;
    switch (attr & ~1u) {
    case 2: spu_effect_enable(c, value != 0); return true;
    case 4:
        spu.irq_on = uint8_t((spu.irq_on & ~(1u << c)) | uint32_t(value != 0) << c);
        spu_irq_arm(c);
        return true;
    case 6: spu.mute = uint8_t((spu.mute & ~(1u << c)) | (value & 1) << c); return true;
    case 8: spu.noise_clk[c] = uint8_t(value & 0x3F); return true;
    case 10: {
        const uint32_t low = value & 15;
        // Both cores share this one setting. Other low nibbles leave it unchanged, yet the write
        // still counts as handled.
        if (low <= 2 || low == 15) spu.spdif = uint16_t(value);
        return true;
    }
    default: return false;
    }
}

Spu_Read spu_get_core_attr(uint32_t attr) {
    const uint32_t c = attr & 1;
    switch (attr & ~1u) {
    case 2: return {true, uint32_t(spu.effect_on[c])};
    case 4: return {true, (spu.irq_on >> c) & 1u};
    case 6: return {true, (spu.mute >> c) & 1u};
    case 8: return {true, spu.noise_clk[c]};
    case 10: return {true, spu.spdif};
    default: return {false, 0};
    }
}

void spu_effect_enable(uint32_t core, bool on) {
    CORE_CHECK(core < 2, "spu: no such core");
    spu.effect_on[core] = on;
}

// Bit 8 of mode asks for the work area to be cleared: 0x105 is preset 5 with a clear. Any other
// high bit makes m at least 10 and is refused.
bool spu_effect_set(uint32_t core, uint32_t mode, int32_t depth_l, int32_t depth_r) {
    const uint32_t m = mode & ~0x100u;
    if (core >= 2 || m >= 10) return false;
    reverb_set(spu.effect[core], int32_t(m), depth_l, depth_r, mode & 0x100);
    return true;
}

uint32_t spu_effect_depth(uint32_t core) {
    const Reverb& r = spu.effect[core & 1];
    // The right depth sits in the high half. The left is masked because its sign would otherwise
    // spill over it: left -1 and right 2 give 0x0002FFFF.
    return uint32_t(r.evol[1]) << 16 | (uint32_t(r.evol[0]) & 0xFFFF);
}

void spu_effect_clear(uint32_t core) {
    Reverb& r = spu.effect[core & 1];
    reverb_set(r, r.mode, r.evol[0], r.evol[1], true);
}

// Parks all voices, stopped by the zero fill, on a block at 0x5000 whose flag byte of 7 marks loop
// start, repeat and end, so it loops on itself. v.flags matches that byte.
void spu_init() {
    std::span<uint8_t> silence = spu_ram_span_w(0x5000, 0x20);
    std::memset(silence.data(), 0, 0x20);
    std::memset(silence.data(), 7, 0x10);
    for (auto& core : spu.voices) {
        for (Spu_Voice& v : core) {
            std::memset(&v, 0, sizeof v);
            v.ssa = v.lsa = v.nax = 0x5000;
            v.pitch = 0x3FFF;
            v.flags = 7;
        }
    }
}

// Resets the core state but not the voices, the main volumes or the reverb's contents. Due times
// are set to -1 directly, which reads as never once compared unsigned.
void spu_core_reset() {
    for (uint32_t c = 0; c < 2; ++c) {
        spu.irq_due[c] = -1;
        spu.bvol[c][0] = spu.bvol[c][1] = 0;
        spu.irqa[c] = 0;
        spu.effect_on[c] = false;
        std::memset(&spu.blocks[c], 0, sizeof spu.blocks[c]);
        spu.noise_clk[c] = 0;
        spu.switches[c][PMON] = spu.switches[c][NON] = 0;
        // Relies on the four mix switches being consecutive in Spu_Switch; every voice starts out
        // routed to both sides, dry and effect.
        for (int32_t s = VMIXL; s <= VMIXER; ++s) spu.switches[c][s] = 0xFFFFFF;
    }
    spu.esa[0] = 0x1DFFF0;
    spu.esa[1] = 0x1FFFF0;
    spu.eea[0] = 0x1DFFFF;
    spu.eea[1] = 0x1FFFFF;
    spu.irq_on = 0;
    spu.mute = 0;
    spu.mmix[0] = 0x0FF0;
    spu.mmix[1] = 0x0FFC;
}

}  // namespace ps2::iop::spu2
