// What moves data into and out of the SPU2 and what makes it interrupt:
// voice transfers between IOP memory and sound RAM, block transfers that
// stream stereo PCM from an IOP buffer into a core's sound data input
// through a ring, the input read from sound RAM when no block plays, the
// SPU2 IRQ, and the earliest due time of all of it for the IOP clock.
// Interrupts are handed to the sound library as its pending bits; the
// library runs the game's handlers from the IOP's timed work.
#include <algorithm>
#include <cstring>

#include "ps2/iop/sound/sound.h"
#include "ps2/iop/spu2/spu2.h"
#include "psx/cpu/cpu.h"

namespace ps2::iop::spu2 {

namespace {

// The EE clock runs at eight times the IOP's, and the times in this file are kept in EE cycles.
uint64_t ee_now() { return uint64_t(psx::cpu::state.cycles) * 8; }

// The transfer position in bytes from the block's start: 192000 bytes a
// second, wrapping when the block loops.
int64_t block_pos(const Sdr_Block& b) {
    const uint64_t elapsed = ee_now() - uint64_t(b.cycles);
    // Whole seconds and the remainder are scaled apart so that the product cannot overflow on a
    // long run; one byte lasts 1536 EE cycles.
    const int64_t pos = int64_t(elapsed / EE_HZ * 192000 + elapsed % EE_HZ * 192000 / EE_HZ) + b.start;
    // An empty block must leave before the modulo, which would divide by zero.
    if (b.size <= 0) return pos;
    return b.loop ? pos % b.size : std::min<int64_t>(pos, b.size);
}

bool handler_exists(uint32_t c) { return sound::iop_sd.trans[c].func != 0 || sound::iop_sd.trans_cb[c] != 0; }

// The half-buffer interrupt's EE time; all ones when none is due.
uint64_t block_due_time(const Sdr_Block& b) {
    if (!b.on || !b.play || b.next == -1) return ~0ull;
    // A one-shot block stops interrupting once the next boundary lies past its end. With size
    // 0x1000 from offset 0 it is due at 0x800 and 0x1000, and not again.
    if (!b.loop && b.size < b.next + b.start) return ~0ull;
    return uint64_t(b.cycles) + (uint64_t(b.next) * EE_HZ + 191488) / 192000;
}

bool iop_pair(uint32_t addr, int16_t& v) {
    const std::span<const uint8_t> s = iop_span(addr, 2);
    if (s.size() < 2) return false;
    v = int16_t(uint16_t(s[0] | s[1] << 8));
    return true;
}

}  // namespace

// Bit 0 of mode selects sound RAM to IOP. The start address wraps into sound RAM but the length is
// cut at its end, so 0x100 bytes at 0x1FFFF0 move only 16. The copy is done on return, and the
// result is the number of bytes moved.
uint32_t spu_voice_trans(uint32_t mode, uint32_t iop_address, uint32_t spu_address, uint32_t size) {
    const uint32_t a = spu_address & (SPU_RAM_SIZE - 1);
    const uint32_t n = std::min(size, SPU_RAM_SIZE - a);
    const std::span<uint8_t> iop = iop_span_w(iop_address, n);
    const size_t count = std::min<size_t>(n, iop.size());
    if (mode & 1) std::memcpy(iop.data(), spu.ram + a, count);
    else std::memcpy(spu_ram_span_w(a, uint32_t(count)).data(), iop.data(), count);
    return uint32_t(count);
}

int32_t spu_block_trans(uint32_t core, uint32_t mode, uint32_t address, uint32_t size, uint32_t start_address) {
    Sdr_Block& b = spu.blocks[core & 1];
    if ((mode & 3) == 2) {
        // The position is saved while the block still counts as running, so that later status
        // calls report where it stopped.
        if (b.on && b.size != 0) b.start = int32_t(block_pos(b));
        b.on = false;
        // An IOP address, which wraps as addresses do.
        return int32_t(uint32_t(b.base) + uint32_t(b.start));
    }
    // The count outlives the clear, so a refill meant for an earlier transfer can be told apart
    // and dropped.
    const int64_t generation = b.generation + 1;
    std::memset(&b, 0, sizeof b);
    b.base = int32_t(address);
    b.size = int32_t(size);
    b.cycles = int64_t(ee_now());
    b.loop = mode & 0x10;
    b.on = true;
    b.generation = generation;
    // The unsigned difference also rejects a start below the buffer, which wraps to a huge offset;
    // such a block starts at 0.
    if ((mode & 3) == 3 && start_address - address < size) b.start = int32_t(start_address - address);
    return 0;
}

void spu_block_play(uint32_t core, bool notify) {
    Sdr_Block& b = spu.blocks[core & 1];
    b.play = true;
    const int64_t half = b.size / 2;
    // The first boundary strictly after the start: size 0x1000 and start 0x900 give 0x800 * 2 -
    // 0x900 = 0x700 bytes.
    b.next = half < 1 ? -1 : half * (b.start / half + 1) - b.start;
    // The bytes that may be read so far. A looping block with notify gets one buffer and then half
    // a buffer per refill; without notify, -1 compares as the largest unsigned value and never
    // runs out.
    b.audio_available = b.loop ? (notify ? b.size : -1) : b.size - b.start;
    spu_block_fill(b);
}

void spu_block_fill(Sdr_Block& b) {
    auto exhausted = [&] { return uint64_t(b.audio_capture + 4) > uint64_t(b.audio_available); };
    if (b.size <= 0 || exhausted()) return;
    while (b.audio_write - b.audio_read <= BLOCK_RING - 1) {
        const uint32_t p = uint32_t((b.audio_capture + b.start) % b.size);
        // The buffer alternates 512 bytes of left with 512 of right. Position 0x404 is frame 1 of
        // the second 1024 bytes: left at 0x402, right at 0x602.
        const uint32_t left = ((p & ~0x3FFu) + uint32_t(b.base) + ((p >> 1) & 0x1FE)) & ~1u;
        int16_t l, r;
        // Nothing has been advanced yet, so an unreadable address is simply tried again on the
        // next fill.
        if (!iop_pair(left, l) || !iop_pair(left + 0x200, r)) return;
        int16_t* slot = b.audio[b.audio_write & (BLOCK_RING - 1)];
        slot[0] = l;
        slot[1] = r;
        b.audio_write += 1;
        b.audio_capture += 4;
        if (exhausted()) return;
    }
}

void spu_block_mix(Sdr_Block& b, const int32_t volumes[2], std::span<int32_t> out) {
    spu_block_fill(b);
    const size_t frames = out.size() / 2;
    for (size_t j = 0; j < frames; ++j) {
        // Refilling inside the loop lets one call take more frames than the ring holds.
        if (b.audio_write == b.audio_read) spu_block_fill(b);
        if (b.audio_write == b.audio_read) {
            // Only a looping block counts the missing frames; a one-shot that runs dry has merely
            // ended.
            if (b.loop) b.audio_underruns += int64_t(frames - j);
            break;
        }
        const int16_t* f = b.audio[b.audio_read & (BLOCK_RING - 1)];
        b.audio_read += 1;
        out[2 * j] += volumes[0] * f[0] >> 15;
        out[2 * j + 1] += volumes[1] * f[1] >> 15;
    }
    spu_block_fill(b);
}

void spu_input_ram(uint32_t core, std::span<int32_t> out) {
    const int64_t s = int64_t(ee_now() / EE_HZ * SPU_HZ + ee_now() % EE_HZ * SPU_HZ / EE_HZ);
    const int64_t m = int64_t(out.size() / 2);
    const int32_t* vol = spu.bvol[core & 1];
    for (int64_t j = 0; j < m; ++j) {
        // The frames wanted are the ones just before now, from a 512-frame circle. Early on s - m
        // is negative and so is the remainder, hence the correction below.
        int64_t off = (2 * (s - m + j)) % 1024;
        if (off < 0) off += 1024;
        const uint32_t a = uint32_t(off) + 0x4000 + (core & 1) * 0x800;
        out[2 * j] += vol[0] * spu_rd16(a) >> 15;
        out[2 * j + 1] += vol[1] * spu_rd16(a + 0x400) >> 15;
    }
}

Spu_Due spu_block_due(uint32_t core, uint64_t now) {
    Sdr_Block& b = spu.blocks[core & 1];
    const uint64_t due = block_due_time(b);
    if (due == ~0ull || now < due) return {b.generation, false};
    // Moves on by one half per call, so boundaries already passed are reported one at a time by
    // further calls.
    b.next += b.size / 2;
    return {b.generation, true};
}

void spu_block_refill(uint32_t core, int64_t generation) {
    Sdr_Block& b = spu.blocks[core & 1];
    // Unlimited blocks must stay at -1, since adding to it would turn it into a real limit.
    if (!b.on || !b.play || !b.loop || b.generation != generation || b.audio_available == -1) return;
    b.audio_available += b.size / 2;
    spu_block_fill(b);
}

uint32_t spu_block_status(uint32_t core) {
    const Sdr_Block& b = spu.blocks[core & 1];
    const int64_t p = b.on && b.size != 0 ? block_pos(b) : b.start;
    // Bits 0 to 23 are the address and bit 24 says the second half is playing: base 0x100000, size
    // 0x1000 and position 0x900 give 0x1100900.
    return (uint32_t(b.base + p) & 0xFFFFFF) | uint32_t(b.size != 0 && p >= b.size / 2) << 24;
}

uint32_t spu_block_stop(uint32_t core) {
    Sdr_Block& b = spu.blocks[core & 1];
    if (!b.on) return 0;
    const uint32_t status = spu_block_status(core);
    b.start = int32_t(b.size != 0 ? block_pos(b) : b.start);
    b.on = false;
    return status;
}

// Both cores are tested for each voice, so a voice can set off the other core's interrupt.
void spu_irq_check(const Spu_Voice& v, int32_t mask) {
    for (uint32_t c = 0; c < 2; ++c)
        if (((spu.irq_on >> c) & 1) && (spu.irqa[c] & uint32_t(mask)) == (uint32_t(v.nax) & ~0xFu)) spu_irq_fire(c);
}

// Firing also switches the interrupt off, so it comes once until the enable is set again.
void spu_irq_fire(uint32_t core) {
    sound::iop_sd.pending |= uint8_t(4u << core);
    spu.irq_on &= uint8_t(~(1u << core));
    spu.irq_due[core] = -1;
}

void spu_irq_arm(uint32_t core) {
    spu.irq_due[core] = -1;
    const uint32_t a = spu.irqa[core];
    if (((spu.irq_on >> core) & 1) && a >= 0x800 && a < 0x5000) {
        const int64_t now = spu_sample_now();
        // The low areas are circles of 512 samples, so the mask gives the wait until the slot
        // comes round: address 0x4010 at sample 0x1F0 is 0x18 samples away. Other addresses get no
        // due time and depend on spu_irq_check.
        const int64_t due = now + ((int64_t(a / 2) - now) & 0x1FF);
        spu.irq_due[core] = (due * int64_t(EE_HZ) + 294959999) / int64_t(SPU_HZ);
    }
    iop_schedule_event();
}

void spu_irq_run(uint64_t now) {
    for (uint32_t c = 0; c < 2; ++c)
        if (((spu.irq_on >> c) & 1) && now >= uint64_t(spu.irq_due[c])) spu_irq_fire(c);
}

uint64_t spu_next_due() {
    // Pending bits already wait for the library, so the next event is due at once.
    if (sound::iop_sd.pending) return ee_now();
    uint64_t next = ~0ull;
    for (uint32_t c = 0; c < 2; ++c) {
        // A block's boundary counts only if a handler would hear of it.
        if (handler_exists(c)) next = std::min(next, block_due_time(spu.blocks[c]));
        if ((spu.irq_on >> c) & 1) next = std::min(next, uint64_t(spu.irq_due[c]));
    }
    return next;
}

void spu_undo(std::span<const Sys_Block> dropped) {
    for (Sdr_Block& b : spu.blocks) {
        if (!b.on) continue;
        for (const Sys_Block& r : dropped) {
            // One unsigned comparison tests both ends of the dropped range, after the segment bits
            // are taken off the base. Such a block is stopped because its buffer is no longer
            // allocated.
            if ((uint32_t(b.base) & 0x1FFFFFFF) - uint32_t(r.addr) < uint32_t(r.size)) {
                b.on = false;
                b.play = false;
                break;
            }
        }
    }
}

}  // namespace ps2::iop::spu2
