// libsd, the console's low-level IOP sound library, as the host serves it to
// the game's IOP modules: register access on the SPU2 model by entry id,
// batches of register commands, voice and block transfers, effects, the
// note and pitch conversions, and the handlers the game installs for
// transfer ends and SPU2 interrupts, which the IOP's timed work runs here
// when they come due.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/core.h"
#include "ps2/cpu/cpu_calls.h"
#include "ps2/iop/sound/sound.h"
#include "ps2/iop/sound/sound_internal.h"
#include "ps2/iop/spu2/spu2.h"
#include "ps2/mem/mem.h"
#include "psx/cpu/cpu.h"

namespace ps2::iop::sound {

// Answers library calls by function number, with arguments taken from the emulated registers.
// libsd_fn brings the SPU2 model up to the current sample and then dispatches; single calls and
// batch entries end in the same setters and getters. iop_sd is the shared state: the installed
// handlers and a mask of events still to be reported. Calls only install handlers and set marks,
// while libsd_run calls the handlers later. sd_undo puts earlier handlers back when the memory
// behind the current ones is dropped.
Iop_Sd iop_sd;

namespace {

// Bit 32 lies above any 32-bit result, so a served call that returns 0 differs from the plain 0 of
// an unknown function or command.
constexpr uint64_t SERVED = 1ull << 32;
constexpr int32_t HALF_RUNS_MAX = 16;  // half-buffer handlers one timed-work step runs per channel

uint64_t served(uint32_t v0) { return SERVED | v0; }
// Valid for i from 0 to 3: the MIPS calling convention passes four arguments in registers 4 to 7.
// The fifth lies 16 bytes above the stack pointer, register 29, where arg5 reads it.
uint32_t arg(int i) { return uint32_t(psx::cpu::state.r[4 + i]); }
uint32_t arg5() { return iop_rd32(uint32_t(psx::cpu::state.r[29]) + 16); }

// EE memory for the batch commands that answer there; a range outside EE
// RAM and the scratchpad is refused whole.
void ee_put(uint32_t addr, std::span<const uint8_t> bytes) {
    if (bytes.empty()) return;
    const mem::Guest_Span s = mem::guest_span(addr, uint32_t(bytes.size()));
    if (!s.ok) {
        core::eprintf_line("iop: libsd batch write %08x+%x lies outside EE memory", addr, bytes.size());
        return;
    }
    std::memcpy(s.bytes.data(), bytes.data(), bytes.size());
}

// The getters and setters by entry id. Each falls back from the voice form
// to the core form, and reports an id neither takes.
uint32_t fail(uint32_t fno, uint32_t id) {
    sd_not_decoded(fno, id);
    return 0;
}
uint32_t got(uint32_t fno, uint32_t id, spu2::Spu_Read r) { return r.handled ? r.value : fail(fno, id); }
void took(uint32_t fno, uint32_t id, bool handled) {
    if (!handled) fail(fno, id);
}

void param_set(uint32_t id, uint32_t value) {
    took(5, id, id <= 0x4FF ? spu2::spu_set_voice_param(id, value) : spu2::spu_set_core_param(id, value));
}
uint32_t param_get(uint32_t id) {
    return got(6, id, id < 0x800 ? spu2::spu_get_voice_param(id) : spu2::spu_get_core_param(id));
}
void switch_set(uint32_t id, uint32_t value) {
    took(7, id, id >= 0x1500 && id <= 0x16FF ? spu2::spu_key_switch(id, value) : spu2::spu_set_switch(id, value));
}
uint32_t switch_get(uint32_t id) { return got(8, id, spu2::spu_get_switch(id)); }
void addr_set(uint32_t id, uint32_t value) {
    // The core form is tried only when the voice form did not take the id, as || stops at the
    // first success.
    took(9, id, spu2::spu_set_voice_addr(id, value) || spu2::spu_set_core_addr(id, value));
}
uint32_t addr_get(uint32_t id) {
    spu2::Spu_Read r = spu2::spu_get_voice_addr(id);
    if (!r.handled) r = spu2::spu_get_core_addr(id);
    return got(10, id, r);
}
void attr_set(uint32_t attr, uint32_t value) { took(11, attr, spu2::spu_set_core_attr(attr, value)); }
uint32_t attr_get(uint32_t attr) { return got(12, attr, spu2::spu_get_core_attr(attr)); }

void report_stop(uint32_t handler, Intr_Stop stop) {
    if (stop == Intr_Stop::Blocked) {
        core::compat_unknown(15, handler, 0, handler, handler, 0);
        core::eprintf_line("iop: libsd handler at %x blocked", handler);
    } else if (stop == Intr_Stop::Call) {
        core::eprintf_line("iop: libsd handler at %x stopped", handler);
    }
}

// A channel's transfer handler: the new-style one with the channel and its
// argument, else the old-style callback.
void run_trans(uint32_t c) {
    // Copied first, because the handler may itself install another one while it runs.
    const Sd_Handler h = iop_sd.trans[c];
    if (h.func != 0) {
        report_stop(uint32_t(h.func), th_intr(uint32_t(h.func), c, uint32_t(h.arg)));
    } else if (const uint32_t cb = uint32_t(iop_sd.trans_cb[c]); cb != 0) {
        report_stop(cb, th_intr(cb, 0, 0));
    }
}

// Only leaves a mark, which libsd_run serves. Without a handler no mark is made, so one installed
// later is not called for a transfer that ended before.
void mark_pending(uint32_t c) {
    if (!sd_trans_handler_exists(c)) return;
    iop_sd.pending |= uint8_t(1u << c);
    iop_schedule_event();
}

struct Entry {
    uint32_t command, entry, value;
};
// An entry is two words: command in the low half and entry id in the high half of the first, value
// in the second. The words 0x05000001 and 0x1FFF give command 1, entry 0x500 and value 0x1FFF.
Entry batch_entry(uint32_t batch, uint32_t i) {
    const uint32_t w0 = iop_get32(batch + 8 * i), w1 = iop_get32(batch + 8 * i + 4);
    return {w0 & 0xFFFF, w0 >> 16, w1};
}

// The entries of a batch that lie in IOP memory: a count beyond them would
// read nothing the game wrote, and would keep the host busy for nothing.
uint32_t batch_count(uint32_t batch, uint32_t count) {
    // Asks for the largest range and counts what exists of it: 20 bytes before the end of memory
    // leave room for two entries.
    const uint64_t room = iop_span(batch, 0xFFFFFFF8u).size() / 8;
    return uint32_t(std::min<uint64_t>(count, room));
}

// Runs the entries in order and returns their number, or minus the one-based position of the first
// unknown command: a bad third entry gives -3, with the first two already carried out. With a
// result buffer, each entry has the slot of its own index, and a setter stores 0 there.
int32_t batch(uint32_t list, uint32_t ret, uint32_t count) {
    const uint32_t n = batch_count(list, count);
    for (uint32_t i = 0; i < n; ++i) {
        const Entry e = batch_entry(list, i);
        const uint64_t r = sd_batch_one(e.command, e.entry, e.value, ret);
        if (!(r & SERVED)) {
            sd_not_decoded(15, e.command);
            return -int32_t(i + 1);
        }
        if (ret != 0) iop_put32(ret + 4 * i, uint32_t(r));
    }
    return int32_t(n);
}

// Like batch, except that one entry can stand for all 24 voices, narrowed by mask. Results are
// therefore placed by the running count r and not by the entry's index, and the return value can
// exceed the number of entries.
int32_t batch_voices(uint32_t list, uint32_t ret, uint32_t count, uint32_t mask) {
    const uint32_t n = batch_count(list, count);
    uint32_t r = 0;
    auto store = [&](uint32_t slot, uint32_t v) {
        if (ret != 0) iop_put32(ret + 4 * slot, v);
    };
    for (uint32_t i = 0; i < n; ++i) {
        const Entry e = batch_entry(list, i);
        // A voice field of all ones asks for the spread over the voices. The field checked is five
        // bits wide for commands 1 and 17 and six bits wide for 3 and 19, both from bit 1 up.
        const bool all = ((e.command == 1 || e.command == 17) && ((e.entry >> 1) & 0x1F) == 0x1F) ||
                         ((e.command == 3 || e.command == 19) && ((e.entry >> 1) & 0x3F) == 0x3F);
        if (!all) {
            const uint64_t res = sd_batch_one(e.command, e.entry, e.value, ret);
            if (!(res & SERVED)) {
                sd_not_decoded(16, e.command);
                return -int32_t(i + 1);
            }
            store(r++, uint32_t(res));
            continue;
        }
        const uint32_t first = r;
        uint32_t last = 0;
        for (uint32_t v = 0; v < 24; ++v) {
            // Only bits 1 to 5 are replaced by the voice number; entry 0x207E becomes 0x2046 for
            // voice 3.
            const uint32_t id = (e.entry & ~0x3Eu) | v << 1;
            const bool selected = (mask >> v) & 1;
            switch (e.command) {
            case 1:
            case 3:
                if (!selected) break;
                sd_batch_one(e.command, id, e.value, ret);
                r++;
                break;
            // Fills 24 slots whatever the mask, repeating the last value read for a voice that is
            // not selected. With mask 5, slots 0 and 1 hold voice 0's value and slots 2 to 23
            // voice 2's, where command 19 would fill two slots.
            case 17:
                if (selected) last = uint32_t(sd_batch_one(17, id, e.value, ret));
                store(r++, last);
                break;
            default:  // 19
                if (!selected) break;
                last = uint32_t(sd_batch_one(19, id, e.value, ret));
                store(r++, last);
                break;
            }
        }
        // Changes something only for commands 1 and 3, which count slots without storing: the last
        // slot they counted becomes 0. For 17 and 19 it repeats the value already there.
        if (r > first) store(r - 1, last);
    }
    return int32_t(r);
}

// floor(2^(x / div) * 32768): the steps of the semitone and fine tables.
uint32_t step_of(int32_t x, double div) { return uint32_t(std::floor(std::exp2(x / div) * 32768.0)); }

// The core comes from the argument, so the record's first word is skipped, although effect_get
// does write it.
uint32_t effect_set(uint32_t core, uint32_t rec) {
    const Sd_Effect_Attr a{core, iop_get32(rec + 4), iop_get32(rec + 8), iop_get32(rec + 12), iop_get32(rec + 16)};
    return uint32_t(sd_effect_set(a));
}

uint32_t effect_get(uint32_t core, uint32_t rec) {
    const Sd_Effect_Attr a = sd_effect_get(core);
    const uint32_t w[5] = {a.core, a.mode, a.depth, a.delay, a.feedback};
    for (uint32_t i = 0; i < 5; ++i) iop_put32(rec + 4 * i, w[i]);
    return 0;
}

}  // namespace

bool sd_trans_handler_exists(uint32_t channel) {
    const uint32_t c = channel & 1;
    return iop_sd.trans[c].func != 0 || iop_sd.trans_cb[c] != 0;
}

void sd_not_decoded(uint32_t fno, uint32_t id) {
    // Register 31 is the MIPS return address, so the report tells which guest code made the call.
    core::compat_unknown(14, id, fno, 0, uint32_t(psx::cpu::state.r[31]), 0);
    if (ps2::cpu::debug_level >= 1) core::eprintf_line("iop: libsd fno %d id %04x not decoded", fno, id);
}

// Splits the distance from the centre note into octave o, semitone g and fine step h, with 128
// fine steps to a semitone, multiplies the two table factors and shifts by the octave. A note
// equal to its centre gives 0x1000 and one 12 semitones higher 0x2000.
Sd_Pitch sd_note_to_pitch(uint16_t centre_note, uint16_t centre_fine, uint16_t note, uint16_t fine) {
    // The sums are cut to signed 16 bits, so extreme inputs wrap instead of growing.
    const int32_t e = int16_t(uint16_t(int16_t(fine) + int32_t(centre_fine)));
    const int32_t f = int16_t(uint16_t(int32_t(int16_t(note)) + e / 128 - int32_t(int16_t(centre_note))));
    int32_t g = f % 12, o = f / 12 - 2, h = e % 128;
    // Division truncates toward zero, so a negative distance is moved up into the octave below: f
    // = -1 gives g = 11 and o = -3.
    if (g < 0) {
        g += 12;
        o = f / 12 - 3;
    }
    // A negative fine step borrows a semitone further down, which g = 0 does not have. Fine -1 on
    // the centre note first becomes g = 12 an octave lower, then g = 11 with h = 127.
    if (g == 0 && h < 0) {
        g = 12;
        o = f / 12 - 3;
    }
    if (h < 0) {
        g = g + e / 128 - 1;
        h = e + 128;
    }
    // Fine sums too far below zero end here: e = -130 leaves h at -2, which the unsigned
    // comparison refuses.
    if (uint32_t(g) > 11 || uint32_t(h) > 127) return {false, 0};
    const uint32_t p = uint32_t(uint64_t(step_of(g, 12)) * step_of(h, 1536) >> 16);
    if (o >= 0) return {true, uint16_t(p)};
    const uint32_t shift = uint32_t(-o);
    // Past 32 places nothing of the sum is left.
    if (shift >= 32) return {true, 0};
    // Half of the divisor is added first, so the shift rounds to nearest.
    return {true, uint16_t((uint64_t(p) + (1ull << (shift - 1))) >> shift)};
}

// Goes the other way by search: k is the highest set bit of the pitch, s the largest semitone step
// that fits and t the largest fine step in what remains. The result has the note in the high byte
// and the fine part in the low one; pitch 0x1000 with centre 60 and fine 0 gives 0x3C00.
uint16_t sd_pitch_to_note(uint16_t centre_note, uint16_t centre_fine, uint16_t pitch) {
    const uint32_t p = std::min<uint32_t>(pitch, 0x3FFF);
    uint32_t k = 0;
    if (pitch >= 0x2000) {
        k = 13;
    } else {
        for (uint32_t b = 12; b >= 1; --b)
            if ((p >> b) & 1) {
                k = b;
                break;
            }
    }
    // Moves the highest set bit to bit 15, so that f is on the scale of step_of, where 0x8000
    // stands for 1.
    const uint32_t f = (p << (15 - k)) & 0xFFFF;
    uint32_t s = 0;
    for (uint32_t i = 11; i >= 1; --i)
        if (f >= step_of(int32_t(i), 12)) {
            s = i;
            break;
        }
    const uint32_t q = ((f * 32768u) / step_of(int32_t(s), 12)) & 0xFFFF;
    uint32_t t = 0;
    for (uint32_t i = 127; i >= 1; --i)
        if (q >= step_of(int32_t(i), 1536)) {
            t = i;
            break;
        }
    // A sum of 128 or more carries into the semitone below: centre_fine 127 with t = 0 gives w =
    // 128, one semitone and no fine part.
    const uint32_t w = uint32_t(centre_fine) + t + 1;
    // Adding 0x7000 and dropping the carry takes off 144 semitones, the 12 * 12 that k = 12
    // contributes at pitch 0x1000.
    return uint16_t(((((centre_note & 0xFFu) + k * 12 + s + (w >> 7)) * 256 + 0x7000) & 0xFFFF) | (w & 0x7E));
}

// Carries out one entry. Commands 5 and 6 store the entry field itself as a word at the address in
// value, in IOP and EE memory; 7 copies the start of the result buffer to the EE, so a batch can
// deliver what its earlier entries read.
uint64_t sd_batch_one(uint32_t command, uint32_t entry, uint32_t value, uint32_t ret_buf) {
    switch (command) {
    case 1: param_set(entry, value & 0xFFFF); return served(0);
    case 2: switch_set(entry, value); return served(0);
    case 3: addr_set(entry, value); return served(0);
    case 4: attr_set(entry, value & 0xFFFF); return served(0);
    case 5: iop_put32(value, entry & 0xFFFF); return served(0);
    case 6: {
        const uint32_t w = entry & 0xFFFF;
        uint8_t b[4];
        std::memcpy(b, &w, 4);
        ee_put(value, b);
        return served(0);
    }
    case 7: {
        // At most the 16-bit entry's count of bytes, as far as IOP memory goes.
        const std::span<const uint8_t> from = iop_span(ret_buf, entry & 0xFFFF);
        ee_put(value, from);
        return served(0);
    }
    case 17: return served(param_get(entry) & 0xFFFF);
    case 18: return served(switch_get(entry));
    case 19: return served(addr_get(entry));
    case 20: return served(attr_get(entry) & 0xFFFF);
    default: return 0;
    }
}

uint64_t libsd_fn(uint32_t fno) {
    // Register changes take effect from the current sample on.
    spu2::spu_catch_up();
    // Worked out for all cases at once, but they mean something only where the first argument is a
    // channel or a register id.
    const uint32_t c = arg(0) & 1;
    const uint32_t id = arg(0) & 0xFFFF;
    switch (fno) {
    case 4:
        spu2::spu_init();
        spu2::spu_core_reset();
        // Forgets the installed handlers and the pending marks along with the register state.
        iop_sd = Iop_Sd{};
        return served(0);
    case 5: param_set(id, arg(1)); return served(0);
    case 6: return served(param_get(id));
    case 7: switch_set(id, arg(1)); return served(0);
    case 8: return served(switch_get(id));
    case 9: addr_set(id, arg(1)); return served(0);
    case 10: return served(addr_get(id));
    case 11: attr_set(id, arg(1)); return served(0);
    case 12: return served(attr_get(id));
    case 13: {
        const Sd_Pitch p = sd_note_to_pitch(uint16_t(arg(0)), uint16_t(arg(1)), uint16_t(arg(2)), uint16_t(arg(3)));
        if (!p.ok) sd_not_decoded(13, arg(3) & 0xFFFF);
        return served(p.pitch);
    }
    case 14: return served(sd_pitch_to_note(uint16_t(arg(0) & 0xFF), uint16_t(arg(1)), uint16_t(arg(2))));
    case 15: return served(uint32_t(batch(arg(0), arg(1), arg(2))));
    case 16: return served(uint32_t(batch_voices(arg(0), arg(1), arg(2), arg(3))));
    case 17: {
        const uint32_t mode = arg(1), size = arg5();
        if (mode & 2) return served(0);
        spu2::spu_voice_trans(mode, arg(2), arg(3), size);
        // Bit 3 of the mode suppresses the end-of-transfer mark, so no handler is called for this
        // transfer.
        if (!(mode & 8)) mark_pending(c);
        // Returns the size rounded up to a multiple of 64: 100 becomes 128.
        return served((size + 63) & ~63u);
    }
    case 18: {
        const uint32_t mode = arg(1);
        const int32_t r = spu2::spu_block_trans(c, mode, arg(2), arg(3), arg5());
        if ((mode & 3) != 2) spu2::spu_block_play(c, sd_trans_handler_exists(c));
        iop_schedule_event();
        return served(uint32_t(r));
    }
    case 19: return served(1);
    case 20: return served(spu2::spu_block_status(c));
    case 21: {
        const uint32_t old = uint32_t(iop_sd.trans_cb[c]);
        iop_sd.trans_cb[c] = int32_t(arg(1));
        // A new callback can make an event worth running, so the timed work is scheduled again, as
        // after a block transfer and in case 26.
        iop_schedule_event();
        return served(old);
    }
    case 22: {
        const uint32_t old = uint32_t(iop_sd.spu2_cb);
        iop_sd.spu2_cb = int32_t(arg(0));
        return served(old);
    }
    case 23: return served(effect_set(arg(0), arg(1)));
    case 24: return served(effect_get(arg(0), arg(1)));
    case 25: spu2::spu_effect_clear(c); return served(0);
    case 26: {
        const uint32_t old = uint32_t(iop_sd.trans[c].func);
        iop_sd.trans[c] = {int32_t(arg(1)), int32_t(arg(2))};
        iop_schedule_event();
        return served(old);
    }
    case 27: {
        const uint32_t old = uint32_t(iop_sd.spu2.func);
        iop_sd.spu2 = {int32_t(arg(0)), int32_t(arg(1))};
        return served(old);
    }
    case 28:
        // The channel is checked here and not masked: a value above 1 is reported and answered
        // with 0.
        if (arg(0) < 2) return served(uint32_t(iop_sd.trans[arg(0)].arg));
        sd_not_decoded(28, arg(0));
        return served(0);
    case 29: return served(uint32_t(iop_sd.spu2.arg));
    case 30: return served(spu2::spu_block_stop(c));
    case 31: {
        const uint32_t mode = arg(2) & 0xFF;
        if (mode > 9) return served(uint32_t(-100));
        if (mode != 0) {
            spu2::spu_effect_clear(c);
            // The end mark goes to the channel named by the second argument, which can differ from
            // the core being cleared. Mode 0 does neither step.
            mark_pending(arg(1) & 1);
        }
        return served(0);
    }
    default: return 0;
    }
}

void libsd_run(uint64_t now) {
    for (uint32_t c = 0; c < 2; ++c) {
        // The handler is looked up again in each round, since it may remove itself, and the limit
        // keeps a channel that stays due from holding up the step.
        for (int32_t n = 0; n < HALF_RUNS_MAX && sd_trans_handler_exists(c); ++n) {
            const spu2::Spu_Due due = spu2::spu_block_due(c, now);
            if (!due.fired) break;
            run_trans(c);
            // Runs after the handler, which thus has its chance to write new data first. The
            // generation dates from before the call, as the handler may start or stop a transfer.
            spu2::spu_block_refill(c, due.generation);
        }
    }
    spu2::spu_irq_run(now);
    // Taken and cleared before the handlers below run, so a mark that one of them sets waits for
    // the next run instead of being lost.
    const uint8_t pending = iop_sd.pending;
    iop_sd.pending = 0;
    for (uint32_t c = 0; c < 2; ++c)
        if (((pending >> c) & 1) && sd_trans_handler_exists(c)) run_trans(c);
    // Bits 2 and 3 of the mask are the two cores. Both together give 3 and lead to one call, not
    // two.
    const uint32_t cores = (pending >> 2) & 3;
    if (cores == 0) return;
    const Sd_Handler h = iop_sd.spu2;
    if (h.func != 0) report_stop(uint32_t(h.func), th_intr(uint32_t(h.func), cores, uint32_t(h.arg)));
    else if (const uint32_t cb = uint32_t(iop_sd.spu2_cb); cb != 0) report_stop(cb, th_intr(cb, 0, 0));
}

// Restores a channel's saved handlers if the code or the argument of the current ones lies in a
// dropped block, and leaves the other channel alone. Both handler styles go back together, and the
// pending mark is cleared so that the restored handler is not called for an event of the one it
// replaces.
void sd_undo(const Iop_Sd& saved, std::span<const Sys_Block> dropped) {
    auto in = [&](int32_t a) { return block_find(dropped, uint32_t(a)); };
    for (uint32_t c = 0; c < 2; ++c) {
        if (in(iop_sd.trans[c].func) || in(iop_sd.trans[c].arg) || in(iop_sd.trans_cb[c])) {
            iop_sd.trans[c] = saved.trans[c];
            iop_sd.trans_cb[c] = saved.trans_cb[c];
            iop_sd.pending &= uint8_t(~(1u << c));
        }
    }
    if (in(iop_sd.spu2.func) || in(iop_sd.spu2.arg) || in(iop_sd.spu2_cb)) {
        iop_sd.spu2 = saved.spu2;
        iop_sd.spu2_cb = saved.spu2_cb;
        // Clears bits 2 and 3, the marks of both cores, since they share one handler.
        iop_sd.pending &= uint8_t(~0xCu);
    }
    spu2::spu_undo(dropped);
}

}  // namespace ps2::iop::sound
