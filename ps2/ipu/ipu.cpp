// The IPU's outer shell: its registers, the two FIFOs of eight quadwords, the
// fromIPU and toIPU DMA channels, the bit buffer the commands read the stream
// from, and the coroutine a command runs in. A command reads and writes as if
// input and room were always there; when they are not, it yields to whoever
// drove the IPU and goes on at the next register, FIFO or DMA access.
#include <algorithm>
#include <cstring>

#include "core/core.h"
#include "core/core_co.h"
#include "core/core_snap.h"
#include "ps2/cpu/cpu_calls.h"
#include "ps2/dma/dma.h"
#include "ps2/ipu/ipu_internal.h"
#include "ps2/mem/mem.h"
#include "ps2/mem/mem_hw.h"

namespace ps2::ipu {

Ipu ipu;
Ipu_Run ipu_run;
Ipu_Flat ipu_flat;
uint32_t movie_countdown = 0;

namespace {

constexpr uint32_t CH_FROM = 3;
constexpr uint32_t CH_TO = 4;
constexpr uint32_t STR = 0x100;
// Tag steps of the toIPU chain that give no data before it counts as running away.
constexpr int TAG_STEPS = 256;
// The most quadwords the IPU takes from the toIPU channel in one pump: far
// more than one picture of a stream within MPEG-2's buffer limits, so that a
// movie never waits on it, while a chain that gives data for ever (a next tag
// pointing at itself) leaves the command waiting for the next pump instead of
// keeping the host inside this one.
constexpr uint32_t PUMP_QWORDS = 1u << 18;
uint32_t pump_taken = 0;

uint32_t& reg(uint32_t channel, uint32_t offset) { return *mem::dma_reg(channel, offset); }
bool started(uint32_t channel) { return reg(channel, dma::CHCR) & STR; }
bool chain_mode(uint32_t channel) { return ((reg(channel, dma::CHCR) >> 2) & 3) == 1; }

// Bytes of RAM or scratchpad from a bus address to the end of its region; 0
// for an address in neither.
uint32_t region_left(uint32_t bus) {
    if (bus < mem::RAM_SIZE) return mem::RAM_SIZE - bus;
    if (bus >= mem::SPR_BASE && bus < mem::SPR_BASE + mem::SPR_SIZE) return mem::SPR_BASE + mem::SPR_SIZE - bus;
    return 0;
}

void raise() { mem::intc_raise(mem::INTC_IPU); }

void out_dma() {
    while (ipu.out_n > 0 && started(CH_FROM) && reg(CH_FROM, dma::QWC) > 0) {
        mem::wr128(mem::dma_addr(reg(CH_FROM, dma::MADR)), ipu.out_fifo[ipu.out_r].b);
        ipu.out_r = (ipu.out_r + 1) & 7;
        ipu.out_n -= 1;
        reg(CH_FROM, dma::MADR) += 16;
        if (--reg(CH_FROM, dma::QWC) == 0) mem::dma_end(CH_FROM);
    }
}

void in_put(const void* q) {
    std::memcpy(ipu.in_fifo[(ipu.in_r + ipu.in_n) & 7].b, q, 16);
    ipu.in_n += 1;
}

void in_took(uint32_t n) {
    reg(CH_TO, dma::MADR) += 16 * n;
    reg(CH_TO, dma::QWC) -= n;
    if (reg(CH_TO, dma::QWC) == 0 && ipu.ch4_end) mem::dma_end(CH_TO);
}

// Copies what fits straight from the toIPU channel's memory; how many quadwords.
uint32_t in_bulk() {
    if (!started(CH_TO)) return 0;
    uint32_t bus = mem::dma_addr(reg(CH_TO, dma::MADR));
    uint32_t n = std::min({8 - ipu.in_n, reg(CH_TO, dma::QWC), region_left(bus) / 16, PUMP_QWORDS - pump_taken});
    if (n == 0) return 0;
    pump_taken += n;
    std::span<uint8_t> src = mem::ram_slice(bus, n * 16);
    for (uint32_t i = 0; i < n; i++) in_put(src.data() + 16 * i);
    in_took(n);
    return n;
}

// One quadword of the toIPU channel, walking its tags as needed.
bool in_qword() {
    for (int step = 0; step < TAG_STEPS; step++) {
        if (!started(CH_TO) || pump_taken >= PUMP_QWORDS) return false;
        if (reg(CH_TO, dma::QWC) != 0) {
            pump_taken++;
            mem::u128 q = mem::rd128(mem::dma_addr(reg(CH_TO, dma::MADR)));
            in_put(&q);
            in_took(1);
            return true;
        }
        if (!chain_mode(CH_TO) || ipu.ch4_end) {
            mem::dma_end(CH_TO);
            return false;
        }
        uint32_t& tadr = reg(CH_TO, dma::TADR);
        uint64_t tag = mem::rd64(mem::dma_addr(tadr));
        uint32_t qwc = tag & 0xFFFF, id = (tag >> 28) & 7, addr = uint32_t(tag >> 32);
        uint32_t& chcr = reg(CH_TO, dma::CHCR);
        chcr = (chcr & 0xFFFF) | (uint32_t(tag) & 0xFFFF0000);
        reg(CH_TO, dma::QWC) = qwc;
        uint32_t& madr = reg(CH_TO, dma::MADR);
        uint32_t asp = (chcr >> 4) & 3;
        bool end = false;
        switch (id) {
        case 0: madr = addr; tadr += 16; end = true; break;
        case 1: madr = tadr + 16; tadr = madr + 16 * qwc; break;
        case 2: madr = tadr + 16; tadr = addr; break;
        case 3:
        case 4: madr = addr; tadr += 16; break;
        case 5:
            madr = tadr + 16;
            if (asp < 2) {
                reg(CH_TO, asp == 0 ? dma::ASR0 : dma::ASR1) = madr + 16 * qwc;
                chcr = (chcr & ~0x30u) | ((asp + 1) << 4);
            }
            tadr = addr;
            break;
        case 6:
            madr = tadr + 16;
            if (asp > 0) {
                asp -= 1;
                tadr = reg(CH_TO, asp == 0 ? dma::ASR0 : dma::ASR1);
                chcr = (chcr & ~0x30u) | (asp << 4);
            } else {
                end = true;
            }
            break;
        default: madr = tadr + 16; end = true; break;
        }
        if ((tag >> 31) & (chcr >> 7) & 1) end = true;
        if (end) ipu.ch4_end = true;
    }
    core::eprint_line("ipu: toIPU chain did not end");
    mem::dma_end(CH_TO);
    return false;
}

void in_dma() {
    while (ipu.in_n < 8) {
        if (in_bulk() == 0 && !in_qword()) return;
    }
}

[[noreturn]] void ipu_body(void*) {
    for (;;) {
        uint32_t cmd = ipu_run.cmd;
        // Texture dumps leave alone what a decoding command's movie writes
        // for the next vertical blanks.
        if ((cmd >> 28) >= 1 && (cmd >> 28) <= 4) movie_countdown = 3;
        switch (cmd >> 28) {
        case 1: ipu_idec(cmd); break;
        case 2: ipu_bdec(cmd); break;
        case 3: ipu_vdec(cmd); break;
        case 4: ipu_fdec(cmd); break;
        case 5: ipu_setiq(cmd); break;
        case 6: ipu_setvq(cmd); break;
        case 7: ipu_csc(cmd); break;
        case 8: ipu_pack(cmd); break;
        default: core::eprintf_line("ipu: unknown command %08x", cmd); break;
        }
        ipu.busy = ipu.cmd_busy = ipu.top_busy = false;
        ipu.ctrl &= ~CTRL_BUSY;
        raise();
        core::co_switch(ipu.caller);
    }
}

void cmd_write(uint32_t value) {
    if (cpu::debug_level == 2) core::eprintf_line("ipu: cmd %08x", value);
    ipu.ctrl &= ~(CTRL_ECD | CTRL_SCD);
    ipu.cmd = value;
    uint32_t code = value >> 28;
    if (code == 0) {
        ipu.in_r = ipu.in_n = 0;
        ipu.fp = 0;
        ipu.bp = value & 0x7F;
        raise();
        return;
    }
    if (code == 9) {
        ipu.th0 = value & 0x1FF;
        ipu.th1 = (value >> 16) & 0x1FF;
        raise();
        return;
    }
    if (code >= 1 && code <= 4) ipu.top_busy = true;
    if (code == 3 || code == 4) ipu.cmd_busy = true;
    if (!ipu.busy) ipu_run = {value, Ipu_Phase::Start, 0};
    ipu.busy = true;
    ipu.ctrl |= CTRL_BUSY;
    ipu_pump();
}

void ctrl_write(uint32_t value) {
    ipu.ctrl = (value & 0x47F30000) | (ipu.ctrl & 0x8000FFFF);
    if (((ipu.ctrl >> 16) & 3) == 3) ipu.ctrl &= ~(2u << 16);
    if (!(value & (1u << 30))) return;
    if (ipu.co) {
        core::co_kill(ipu.co, core::emu_allocator());
        ipu.co = nullptr;
    }
    ipu.bp = ipu.fp = 0;
    ipu.cbp = 0;
    ipu.th0 = ipu.th1 = 0;
    ipu.in_r = ipu.in_n = ipu.out_r = ipu.out_n = 0;
    ipu.ctrl &= 0x07F33F00;
    ipu.cmd = ipu.data = ipu.top = 0;
    ipu.busy = ipu.cmd_busy = ipu.top_busy = false;
    raise();
}

}  // namespace

bool ipu_fill(uint32_t n) {
    while (!ipu_have(n)) {
        CORE_CHECK(ipu.fp < 3, "ipu: a read of %v bits at bit %v needs more than three quadwords", n, ipu.bp);
        if (ipu.in_n == 0) in_dma();
        if (ipu.in_n == 0) return false;
        ipu.buf[ipu.fp++] = ipu.in_fifo[ipu.in_r];
        ipu.in_r = (ipu.in_r + 1) & 7;
        ipu.in_n -= 1;
    }
    return true;
}

void ipu_wait(uint32_t n) {
    while (!ipu_fill(n)) ipu_yield();
}

uint32_t ipu_peek(uint32_t n) {
    ipu_wait(n);
    return uint32_t(ipu_bits_at(ipu.bp) >> (64 - n));
}

int32_t ipu_peek_signed(uint32_t n) {
    ipu_wait(n);
    return int32_t(int64_t(ipu_bits_at(ipu.bp)) >> (64 - n));
}

uint32_t ipu_peek_ahead(uint32_t skip) { return uint32_t(ipu_bits_at(ipu.bp + skip) >> 32); }

void ipu_skip(uint32_t n) {
    while (n > 0) {
        uint32_t k = std::min(n, 32u);
        ipu_wait(k);
        ipu_advance(k);
        n -= k;
    }
}

uint32_t ipu_get(uint32_t n) {
    uint32_t v = ipu_peek(n);
    ipu_skip(n);
    return v;
}

void ipu_align() { ipu_skip((8 - (ipu.bp & 7)) & 7); }

void ipu_read_bytes(void* destination, size_t length) {
    auto* d = static_cast<uint8_t*>(destination);
    while (length > 0) {
        // A BCLR while this waits may leave the bit pointer anywhere, so the
        // check is made at every step: off a byte boundary, or with less than
        // a whole byte buffered, the bytes come one at a time.
        if ((ipu.bp & 7) || !ipu_have(8)) {
            *d++ = uint8_t(ipu_get(8));
            length--;
            continue;
        }
        size_t run = std::min<size_t>(length, (ipu.fp * 128 - ipu.bp) / 8);
        std::memcpy(d, reinterpret_cast<const uint8_t*>(ipu.buf) + ipu.bp / 8, run);
        d += run;
        length -= run;
        ipu_advance(uint32_t(run) * 8);
    }
}

void ipu_yield() { core::co_switch(ipu.caller); }

void ipu_out_write(const void* quadwords, uint32_t count) {
    auto* q = static_cast<const uint8_t*>(quadwords);
    while (count > 0) {
        if (ipu.out_n == 0 && started(CH_FROM) && mem::watch_len == 0) {
            uint32_t n = std::min(count, reg(CH_FROM, dma::QWC));
            uint32_t bus = mem::dma_addr(reg(CH_FROM, dma::MADR));
            if (n > 0 && region_left(bus) >= n * 16) {
                std::memcpy(mem::ram_slice(bus, n * 16).data(), q, n * 16);
                reg(CH_FROM, dma::MADR) += n * 16;
                reg(CH_FROM, dma::QWC) -= n;
                if (reg(CH_FROM, dma::QWC) == 0) mem::dma_end(CH_FROM);
                q += n * 16;
                count -= n;
                continue;
            }
        }
        while (ipu.out_n == 8) {
            out_dma();
            if (ipu.out_n == 8) ipu_yield();
        }
        std::memcpy(ipu.out_fifo[(ipu.out_r + ipu.out_n) & 7].b, q, 16);
        ipu.out_n += 1;
        out_dma();
        q += 16;
        count -= 1;
    }
}

void ipu_pump() {
    if (!ipu.co || core::co_running() != ipu.co) pump_taken = 0;
    out_dma();
    in_dma();
    if (!ipu.busy) return;
    if (ipu.co && core::co_running() == ipu.co) return;
    if (!ipu.co) ipu.co = core::co_create(ipu_body, nullptr, core::emu_allocator());
    ipu.caller = core::co_running();
    uint64_t t = cpu::prof_begin();
    core::co_switch(ipu.co);
    cpu::prof_end(cpu::IPU, t);
}

uint64_t ipu_read(uint32_t address) {
    ipu_pump();
    switch (address) {
    case IPU_CMD: {
        uint32_t code = ipu.cmd >> 28;
        if (code != 3 && code != 4 && ipu_fill(32)) ipu.data = uint32_t(ipu_bits_at(ipu.bp) >> 32);
        return ipu.data | uint64_t(ipu.cmd_busy) << 63;
    }
    case IPU_CTRL: return ipu.ctrl | ipu.in_n | ipu.out_n << 4 | ipu.cbp << 8;
    case IPU_BP: return (ipu.bp & 0x7F) | ipu.in_n << 8 | ipu.fp << 16;
    case IPU_TOP: return ipu.top | uint64_t(ipu.top_busy) << 63;
    default: return 0;
    }
}

void ipu_write(uint32_t address, uint64_t value) {
    if (address == IPU_CMD) cmd_write(uint32_t(value));
    else if (address == IPU_CTRL) ctrl_write(uint32_t(value));
}

unsigned __int128 ipu_fifo_read() {
    ipu_pump();
    if (ipu.out_n == 0) return 0;
    unsigned __int128 q;
    std::memcpy(&q, ipu.out_fifo[ipu.out_r].b, 16);
    ipu.out_r = (ipu.out_r + 1) & 7;
    ipu.out_n -= 1;
    ipu_pump();
    return q;
}

void ipu_fifo_write(const void* value16) {
    if (ipu.in_n < 8) in_put(value16);
    ipu_pump();
}

void dma_ipu(uint32_t channel) {
    if (channel == CH_TO) {
        if (chain_mode(CH_TO))
            ipu.ch4_end = reg(CH_TO, dma::QWC) != 0 && dma::dma_chain_ended(reg(CH_TO, dma::CHCR));
        else
            ipu.ch4_end = true;
    }
    if (reg(channel, dma::QWC) != 0 || (channel == CH_TO && chain_mode(CH_TO) && !ipu.ch4_end))
        ipu_pump();
    else
        mem::dma_end(channel);
}

bool ipu_running() { return ipu.busy; }

void ipu_snap() {
    CORE_SNAP_ADD(&ipu);
    CORE_SNAP_ADD_MODEL(&ipu_run, core::Snap_Model::Flat);
    CORE_SNAP_ADD_MODEL(&ipu_flat, core::Snap_Model::Flat);
}

}  // namespace ps2::ipu
