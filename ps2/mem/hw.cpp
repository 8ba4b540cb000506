// The EE hardware-register dispatch: the register page and the GS page, the
// interrupt controller, the DMA status and channel starts, and the timers,
// whose counts are derived from the cycle count instead of being stepped.
#include <algorithm>
#include <cstdio>

#include "core/core.h"
#include "ps2/cpu/cpu_calls.h"
#include "ps2/mem/links_internal.h"
#include "ps2/mem/mem_hw.h"

namespace ps2::mem {

// Backing bytes for registers with no variable of their own, including the timers' mode and
// compare words. INTC_STAT, INTC_MASK, D_STAT and the timer counts are answered from elsewhere, so
// their bytes here are not what the guest reads.
alignas(16) uint8_t hwregs[HW_PAGE_SIZE] = {};
alignas(16) uint8_t gsregs[GS_PAGE_SIZE] = {};
uint32_t intc_stat = 0;
uint32_t intc_mask = 0;
uint32_t intc_pending = 0;
uint32_t dmac_stat = 0;
uint32_t gs_csr = 0;
// Bits 8 to 12 mask the five event bits of gs_csr. They start set, so an event stays masked until
// gs_imr_write clears its bit.
uint32_t gs_imr = 0x7F00;
namespace {
// Gives gs_siglblid a valid target, so a guest access before machine set-up does not go through a
// null pointer.
uint64_t siglblid_unset = 0;
void gs_reset_unset() {}
}  // namespace
uint64_t* gs_siglblid = &siglblid_unset;
void (*gs_reset)() = gs_reset_unset;
// The cycle at which each timer's count was 0. It may wrap below zero when a large count is
// written early; the unsigned subtraction in timer_count undoes the wrap.
uint64_t timer_origin[TIMERS] = {};
uint64_t timer_next[TIMERS] = {TIMER_NONE, TIMER_NONE, TIMER_NONE, TIMER_NONE};

namespace {

constexpr uint32_t DMA_BASE[DMA_CHANNELS] = {0x8000, 0x9000, 0xA000, 0xB000, 0xB400,
                                             0xC000, 0xC400, 0xC800, 0xD000, 0xD400};
constexpr uint32_t D_CTRL = 0xE000;
constexpr uint32_t TIMER_DIV[4] = {2, 32, 512, 18779};

uint64_t hw_u64(uint32_t off) {
    uint64_t v;
    std::memcpy(&v, hwregs + off, 8);
    return v;
}

// Size 8 is handled apart because shifting a 64-bit value by 64 is undefined; size 2 gives 0xFFFF.
uint64_t size_mask(uint32_t size) { return size >= 8 ? ~0ull : (1ull << (8 * size)) - 1; }

uint32_t& t_mode(uint32_t t) { return *hw_word(t * 0x800 + 0x10); }
uint32_t t_comp(uint32_t t) { return *hw_word(t * 0x800 + 0x20) & 0xFFFF; }

// The channel whose CHCR lies at this page offset, or -1.
int chcr_channel(uint32_t c) {
    for (uint32_t ch = 0; ch < DMA_CHANNELS; ch++)
        if (DMA_BASE[ch] == c) return int(ch);
    return -1;
}

void event_now() {
    if (!cpu::in_interrupt) cpu::state.next_event = cpu::state.cycles;
}

// Stores into the page and applies the CHCR rules. The address is rounded to its word for the
// channel lookup, so a byte store inside a CHCR is also held to the running-channel rule.
void generic_store(uint32_t a, uint64_t value, uint32_t size) {
    if (size != 1 && size != 2 && size != 4 && size != 8) return;
    uint32_t off = a & 0xFFFF;
    int ch = chcr_channel(a & 0xFFFC);
    // Must be read before the copy below overwrites it, since the running test and the restored
    // bits depend on the earlier value.
    uint32_t old = ch >= 0 ? *dma_reg(uint32_t(ch), 0) : 0;
    // A store that starts in the page's last bytes keeps inside the page.
    std::memcpy(hwregs + off, &value, std::min<uint32_t>(size, HW_PAGE_SIZE - off));
    if (ch < 0) return;
    uint32_t* chcr = dma_reg(uint32_t(ch), 0);
    if (old & CHCR_STR) {
        // A running channel can only be stopped.
        *chcr = (old & ~CHCR_STR) | (*chcr & CHCR_STR);
    } else if (off == DMA_BASE[ch] && (value & CHCR_STR)) {
        dma_start(uint32_t(ch));
    }
}

// The character port: printable text and line ends go to the log as they
// come; every other byte is shown escaped so that guest output can never
// drive the terminal.
void char_port(uint8_t c) {
    // The longest output is an escape such as \x1b: four characters and the terminator.
    char buf[8];
    size_t n = 0;
    if ((c >= 0x20 && c < 0x7F) || c == '\n') {
        buf[n++] = char(c);
    } else if (c == '\t') {
        n = size_t(std::snprintf(buf, sizeof buf, "\\t"));
    } else if (c == '\r') {
        n = size_t(std::snprintf(buf, sizeof buf, "\\r"));
    } else {
        n = size_t(std::snprintf(buf, sizeof buf, "\\x%02x", c));
    }
    std::fwrite(buf, 1, n, stderr);
}

}  // namespace

uint32_t* hw_word(uint32_t address) { return reinterpret_cast<uint32_t*>(hwregs + ((address & 0xFFFF) & ~3u)); }

uint32_t* dma_reg(uint32_t channel, uint32_t offset) {
    if (channel >= DMA_CHANNELS) CORE_STOP("dma_reg: ch is a DMA_* channel (%d)", channel);
    return hw_word((DMA_BASE[channel] + offset) & 0xFFFF);
}

// Marks a transfer finished: the guest sees STR drop and the channel's D_STAT bit set, for example
// bit 2 for channel 2. The mask bits in the upper half of D_STAT are not consulted here.
void dma_end(uint32_t channel) {
    if (channel >= DMA_CHANNELS) CORE_STOP("dma_reg: ch is a DMA_* channel (%d)", channel);
    *dma_reg(channel, 0) &= ~CHCR_STR;
    dmac_stat |= 1u << channel;
    event_now();
}

// Sets the line in both the guest-visible status and the pending set, whatever intc_mask holds.
// The range check keeps the shift defined.
void intc_raise(uint32_t line) {
    if (line >= 32) return;
    intc_stat |= 1u << line;
    intc_pending |= 1u << line;
    event_now();
}

void dma_start(uint32_t ch) {
    if (cpu::debug_level == 2)
        core::eprintf_line("dma: start ch %d chcr %08x tadr %08x", ch, *dma_reg(ch, 0), *dma_reg(ch, 0x30));
    if (is_mfifo_drain(ch)) {
        // A true result means the drain is complete and the channel ends here; otherwise STR stays
        // set.
        if (mfifo_start(ch)) dma_end(ch);
        return;
    }
    switch (ch) {
    case 0: dma_vif(0); break;
    case 1:
        // With CHCR bit 0 set, the transfer is put off unless D_CTRL bits 6-7 hold 1, as in 0x40.
        // The dispatch calls vif1_deferred_run before accesses that could observe or disturb the
        // waiting transfer.
        if ((*dma_reg(1, 0) & 1) && ((*hw_word(D_CTRL) >> 6) & 3) != 1)
            vif1_defer();
        else
            dma_vif(1);
        break;
    case 2:
        dma_gif();
        // While a backlog remains the channel keeps STR set and signals no completion from here.
        if (gif_q3_backlog()) return;
        dma_end(2);
        break;
    case 3:
    case 4: dma_ipu(ch); break;
    case 8:
        dma_from_spr();
        dma_end(8);
        break;
    case 9:
        dma_to_spr();
        dma_end(9);
        break;
    // SIF0 carries the IOP's packets to the EE: started, it waits for the
    // next one, and the SIF's delivery ends it. A start with nothing queued
    // signals nothing, so a handler that starts it again for the next
    // packet, as the console's SIF libraries do, is not called again at once.
    case 5: break;
    default: dma_end(ch); break;
    }
}

void gs_imr_write(uint32_t value) {
    // Raises the interrupt for events that are already set and become unmasked by this write. With
    // gs_imr 0x7F00, CSR bit 3 set and value 0x7700, bit 11 falls and the line is raised. It needs
    // the old mask, so the assignment comes after.
    if ((((gs_imr & ~value) >> 8) & (gs_csr & 0x1F)) != 0) intc_raise(INTC_GS);
    gs_imr = value;
}

void fifo_write(uint32_t a, const void* value16) {
    if ((a & 0xFFFF) < 0x4000) return;
    std::span<const uint8_t> q(static_cast<const uint8_t*>(value16), 16);
    switch ((a >> 12) & 0xF) {
    case 5:
        // Deferred channel 1 data was started earlier, so it must reach VIF1 before this quadword.
        vif1_deferred_run();
        vif_feed(1, q);
        break;
    case 6: gif_send(2, q, 0); break;
    case 7: ipu_fifo_write(value16); break;
    default: vif_feed(0, q); break;
    }
}

// ---------------------------------------------------------------------------
// Timers.

uint32_t timer_div(uint32_t mode) { return TIMER_DIV[mode & 3]; }

uint16_t timer_count(uint32_t t) {
    return uint16_t((cpu::state.cycles - timer_origin[t]) / timer_div(t_mode(t)));
}

void timer_write(uint32_t t, uint32_t offset, uint32_t v) {
    uint64_t now = cpu::state.cycles;
    if (offset == 0x10) {
        // Taken before the mode changes, because timer_count divides by the divider of the stored
        // mode.
        uint64_t count = timer_count(t);
        uint32_t old = t_mode(t);
        // The two flags are cleared by writing 1 and kept by writing 0: old 0xC00 with v 0x480
        // gives 0x880, dropping T_EQUF and keeping T_OVFF.
        uint32_t m = (v & 0x3FF) | (old & ~v & (T_EQUF | T_OVFF));
        t_mode(t) = m;
        // Moves the origin so the count carries on under the new divider. At cycle 10000 with
        // count 100 and divider 32 it becomes 6800; a partly elapsed tick is lost.
        timer_origin[t] = now - count * timer_div(m);
    } else if (offset == 0) {
        timer_origin[t] = now - uint64_t(v & 0xFFFF) * timer_div(t_mode(t));
    } else {
        *hw_word(t * 0x800 + offset) = v & 0xFFFF;
    }
    timer_schedule(t, now);
}

// Finds the first cycle after now at which the timer needs service. Call it after a change to
// mode, compare or origin, or timer_next goes stale.
void timer_schedule(uint32_t t, uint64_t now) {
    timer_next[t] = TIMER_NONE;
    uint32_t m = t_mode(t);
    if (!(m & T_CUE) || !(m & (T_ZRET | T_CMPE | T_OVFE))) return;
    uint64_t div = timer_div(m);
    // Ticks since the origin, not cut to 16 bits, so the upper bits count past wraps and e is the
    // tick of the next one.
    uint64_t n = (now - timer_origin[t]) / div;
    uint64_t e = (n & ~0xFFFFull) + 0x10000;
    uint64_t f = TIMER_NONE;
    uint32_t comp = t_comp(t);
    // The next tick, strictly after n, whose low 16 bits equal comp. For n 0x12345, comp 0x3000
    // gives 0x13000, while comp 0x2000 has already passed and gives 0x22000.
    if (m & (T_CMPE | T_ZRET)) f = ((n & 0xFFFF) < comp ? n & ~0xFFFFull : e) | comp;
    uint64_t tick = (m & T_OVFE) && f >= e ? e : f;
    timer_next[t] = timer_origin[t] + div * tick;
    if (!cpu::in_interrupt) cpu::state.next_event = std::min(cpu::state.next_event, timer_next[t]);
}

void timer_fire(uint64_t now) {
    for (uint32_t t = 0; t < TIMERS; t++) {
        // Catches up on several missed events, handling each at its own due cycle d instead of at
        // now, so late servicing adds no drift. timer_schedule returns a later tick each round,
        // which lets the loop end.
        while (now >= timer_next[t]) {
            uint64_t d = timer_next[t];
            uint32_t m = t_mode(t);
            uint32_t count = uint32_t((d - timer_origin[t]) / timer_div(m)) & 0xFFFF;
            uint32_t comp = t_comp(t);
            uint32_t flags = 0;
            if (count == 0 && (m & T_OVFE)) flags |= T_OVFF;
            if (count == comp && (m & T_CMPE)) flags |= T_EQUF;
            // Restarts the count at the match itself: with comp 100 and divider 2 the timer
            // matches every 200 cycles. It must precede timer_schedule, which measures from the
            // origin.
            if (count == comp && (m & T_ZRET)) timer_origin[t] = d;
            // Raises the interrupt just when a flag goes from 0 to 1. A flag the guest has not
            // cleared through T_MODE holds back further interrupts for that event.
            if (flags & ~m) intc_raise(INTC_TIMER0 + t);
            t_mode(t) = m | flags;
            timer_schedule(t, d);
        }
    }
}

// ---------------------------------------------------------------------------
// The dispatch.

uint64_t hw_io_read(uint32_t a, uint32_t size) {
    // Dropping the top three address bits lets the segment mirrors reach the same registers, so
    // 0xB000F000 is decoded like 0x1000F000.
    if ((a & 0x1FFF0000) != 0x10000000) {
        if ((a & 0x1FFFE000) == 0x12000000) {
            uint32_t r = a & 0x1FF8;
            if (r == 0x1080) return *gs_siglblid;
            if (r == 0x1010) return gs_imr;
            if (r == 0x1000) return gs_csr | 0x551B0000;
            uint64_t v;
            std::memcpy(&v, gsregs + r, 8);
            return v;
        }
        cpu::unmapped(a & 0x1FFFFFFF, false);
        return 0;
    }
    uint32_t c = a & 0xFFFC;
    uint32_t shift = (a & 7) * 8;
    uint64_t mask = size_mask(size);
    // Loads the aligned doubleword and shifts the wanted bytes down; a 2-byte read at offset 6
    // shifts by 48.
    auto generic = [&] { return (hw_u64(a & 0xFFF8) >> shift) & mask; };
    if (c == 0x0000 || c == 0x0800 || c == 0x1000 || c == 0x1800) return timer_count(c >> 11);
    if (c >= 0x2000 && c <= 0x203C) {
        if (a & 8) return 0;
        return (ipu_read(0x10000000 | (a & 0xFFF0)) >> shift) & mask;
    }
    if ((c >= 0x9000 && c <= 0x908C) || (c >= 0x3C00 && c <= 0x3CDC)) {
        // A deferred channel 1 transfer is run first, so the guest reads the registers as that
        // transfer leaves them.
        vif1_deferred_run();
        return generic();
    }
    if (c == 0x3020) {
        vif1_deferred_run();
        return (uint64_t(gif_stat_read(cpu::gpr(31)->w[0])) >> (shift & 0x18)) & mask;
    }
    if (c == 0xB000 || c == 0xB020 || c == 0xB400 || c == 0xB420) {
        ipu_pump();
        return generic();
    }
    if (c == 0xE010) {
        // Both units may have work waiting that finishes a channel, so they run before the status
        // is sampled.
        vif1_deferred_run();
        ipu_pump();
        return dmac_stat & mask;
    }
    if (c == 0xF000) return intc_stat & mask;
    if (c == 0xF010) return intc_mask & mask;
    if (c >= 0xF200 && c <= 0xF260) return sif_reg_read(a & 0xFFFF) & mask;
    return generic();
}

void hw_io_write(uint32_t a, uint64_t value, uint32_t size) {
    if ((a & 0x1FFF0000) != 0x10000000) {
        if ((a & 0x1FFFE000) == 0x12000000) {
            uint32_t r = a & 0x1FF8;
            if (r == 0x1080) {
                *gs_siglblid = value;
            } else if (r == 0x1010) {
                gs_imr_write(uint32_t(value));
            } else if (r == 0x1000) {
                // The five event bits are cleared by writing 1 to them; other bits of gs_csr are
                // untouched here.
                gs_csr &= ~uint32_t(value & 0x1F);
                if (value & 0x200) gs_reset();
            } else {
                std::memcpy(gsregs + r, &value, 8);
            }
            return;
        }
        cpu::unmapped(a & 0x1FFFFFFF, true);
        return;
    }
    uint32_t c = a & 0xFFFC;
    uint32_t v = uint32_t(value);
    if (c <= 0x183C) {
        // Passes just offsets 0, 0x10, 0x20 and 0x30 of each timer block: 0x1010 becomes timer 2,
        // offset 0x10.
        if ((a & 0x7CF) == 0) return timer_write((a & 0xFFFF) >> 11, a & 0x30, v);
        return generic_store(a, value, size);
    }
    if (c >= 0x2000 && c <= 0x203C) {
        if ((a & 0xF) == 0) ipu_write(0x10000000 | (a & 0xFFFF), value);
        return;
    }
    switch (c) {
    case 0x3000:
        if (v & 1) gif_reset();
        return generic_store(a, value, size);
    case 0x3010:
        // Stored first because gif_mode_write is handed no value.
        generic_store(a, value, size);
        return gif_mode_write();
    case 0x3020: return;
    case 0x3810: return vif_fbrst(0, v);
    case 0x3C10:
        vif1_deferred_run();
        return vif_fbrst(1, v);
    case 0xE000:
    case 0xE020:
        // The waiting transfer runs under the old control values; the store and the resume then
        // follow in that order.
        vif1_deferred_run();
        generic_store(a, value, size);
        return vif1_dma_resume();
    case 0xE010:
        // Writing 1 clears a status bit in the low half and toggles a mask bit in the high half:
        // 0x00040006 written with 0x00020002 becomes 0x00060004.
        dmac_stat = ((dmac_stat & ~v) & 0xFFFF) | ((dmac_stat ^ v) & 0xFFFF0000);
        return sif_event_update();
    case 0xF000:
        intc_stat &= ~v;
        // Cleared with the status, so an acknowledged line does not stay pending.
        intc_pending &= ~v;
        return;
    case 0xF010: intc_mask ^= v; return;
    case 0xF180: return char_port(uint8_t(v));
    default: break;
    }
    if (c >= 0x9000 && c <= 0x908C) {
        // Finishes an earlier deferred transfer before its channel registers change or a new start
        // replaces it.
        vif1_deferred_run();
        return generic_store(a, value, size);
    }
    if (c >= 0xF200 && c <= 0xF260) return sif_reg_write(a & 0xFFFF, v);
    generic_store(a, value, size);
}

u128 hw_io_read128(uint32_t a) {
    if ((a & 0x1FFFFFF0) == 0x10007000) return ipu_fifo_read();
    // Other quadwords are read as two doublewords, low half first, through the installed io_read
    // procedure.
    u128 lo = io_read(a, 8);
    u128 hi = io_read(a + 8, 8);
    return lo | (hi << 64);
}

void hw_io_write128(uint32_t a, const void* value16) {
    uint32_t f = a & 0x1FFFFFF0;
    if (f == 0x10004000 || f == 0x10005000 || f == 0x10006000 || f == 0x10007010)
        return fifo_write(a & 0x1FFFFFFF, value16);
    // Registers outside the FIFOs take the quadword as two 8-byte stores, low half first, so side
    // effects of the low half happen before the high half is written.
    uint64_t half[2];
    std::memcpy(half, value16, 16);
    io_write(a & 0x1FFFFFFF, half[0], 8);
    io_write((a & 0x1FFFFFFF) + 8, half[1], 8);
}

}  // namespace ps2::mem
