// DMA tags, chain walks and the GIF and VIF channels. The GIF channel
// gathers its whole transfer and hands it to PATH3 at once; the VIF channels
// feed their VIF piece by piece, so a VIF that stops leaves MADR and QWC at
// the first quadword it has not seen and a resume goes on from there.
#include "ps2/dma/dma_internal.h"

#include <algorithm>
#include <cstring>

#include "core/core.h"
#include "ps2/cpu/cpu_calls.h"
#include "ps2/gif/gif.h"
#include "ps2/gs/gs.h"
#include "ps2/mem/mem.h"
#include "ps2/mem/mem_hw.h"
#include "ps2/vu/vu.h"

namespace ps2::dma {

core::Emu_Vector<uint8_t> dma_buf;
bool vif_last[2] = {};
bool vif1_deferred = false;
bool mfifo_last = false;
bool mfifo_stalled = false;
bool vif_busy[2] = {};

namespace {

constexpr uint32_t D_STAT_STALL = 1u << 13;

// Offers bytes to a VIF; whatever it consumed moves MADR and QWC on.
void vif_send(uint32_t vif, uint32_t counted_from, uint32_t from, uint32_t count) {
    if (cpu::debug_level == 2 && count >= 0x4000) core::eprintf_line("dma: data %08x bytes %x", from, count);
    std::span<uint8_t> bytes = mem::ram_slice(mem::dma_addr(from), count);
    uint32_t used = uint32_t(vu::vif_span(vu::vifs[vif], bytes));
    if (used < count && ((from + used) & 15) != 0) {
        // The rest of a quadword the VIF started goes to its hold buffer.
        uint32_t extra = std::min(16 - ((from + used) & 15), count - used);
        vu::vifs[vif].hold.insert(vu::vifs[vif].hold.end(), bytes.begin() + used, bytes.begin() + used + extra);
        used += extra;
    }
    if (from + used > counted_from) {
        uint32_t dist = from + used - counted_from;
        reg(vif, MADR) += dist & ~15u;
        qwc_set(vif, qwc(vif) - (dist >> 4));
    }
}

// Walks a VIF channel until its chain is done (true) or its VIF stops.
bool vif_chain_run(uint32_t ch) {
    vif_busy[ch] = true;
    bool complete = true;
    uint32_t steps = 0;
    while (qwc(ch) != 0 || !vif_last[ch]) {
        if (steps++ == CHAIN_LIMIT) {
            chain_runaway(ch);
            break;
        }
        if (vu::vifs[ch].stalled || vu::vifs[ch].gif_wait) {
            complete = false;
            break;
        }
        uint32_t chcr = reg(ch, CHCR);
        if (qwc(ch) != 0) {
            uint32_t madr = reg(ch, MADR);
            uint32_t n = qwc(ch) * 16;
            if (ch == CH_VIF1 && ((d_ctrl() >> 6) & 3) == 1 && ((chcr >> 28) & 7) == 4 &&
                (*mem::hw_word(D_STADR) & 0x1FFFFFF0) < mem::dma_addr(madr) + n) {
                mem::dmac_stat |= D_STAT_STALL;
                complete = false;
                break;
            }
            vif_send(ch, madr, madr, n);
            continue;
        }
        uint32_t t = reg(ch, TADR);
        Dma_Tag_Step s = dma_tag_next(ch, t);
        reg(ch, MADR) = s.addr;
        qwc_set(ch, s.qwc);
        vif_last[ch] = s.end;
        if (reg(ch, CHCR) & CHCR_TTE) {
            bool follows = s.id == 1 || s.id == 2 || s.id == 5 || s.id == 6 || s.id == 7;
            vif_send(ch, t + 16, t + 8, follows ? s.qwc * 16 + 8 : 8);
        }
    }
    vif_busy[ch] = false;
    return complete;
}

}  // namespace

void chain_runaway(uint32_t channel) { core::eprintf_line("dma: ch %d chain did not end", channel); }

Dma_Tag_Step dma_tag_next(uint32_t channel, uint32_t t) {
    uint64_t tag;
    std::memcpy(&tag, mem::ram_slice(mem::dma_addr(t), 8).data(), 8);
    uint32_t& chcr = reg(channel, CHCR);
    chcr = (chcr & 0xFFFF) | (uint32_t(tag) & 0xFFFF0000);
    Dma_Tag_Step s{};
    s.qwc = uint32_t(tag) & 0xFFFF;
    s.id = uint32_t(tag >> 28) & 7;
    uint32_t addr = uint32_t(tag >> 32) & ~15u;
    uint32_t next = t + 16;
    uint32_t after = next + s.qwc * 16;
    uint32_t& tadr = reg(channel, TADR);
    uint32_t asp = (chcr >> 4) & 3;
    s.addr = next;
    switch (s.id) {
    case 0:  // refe
        s.addr = addr;
        s.end = true;
        break;
    case 1: tadr = after; break;  // cnt
    case 2: tadr = addr; break;   // next
    case 3:                       // ref
    case 4:                       // refs
        s.addr = addr;
        tadr = next;
        break;
    case 5:  // call: a full stack pushes nothing and the tag acts as next
        if (asp < 2) {
            reg(channel, asp == 0 ? ASR0 : ASR1) = after;
            chcr = (chcr & ~0x30u) | ((asp + 1) << 4);
        }
        tadr = addr;
        break;
    case 6:  // ret
        if (asp > 0) {
            tadr = reg(channel, asp == 1 ? ASR0 : ASR1);
            chcr = (chcr & ~0x30u) | ((asp - 1) << 4);
        } else {
            s.end = true;
        }
        break;
    default: s.end = true; break;  // end
    }
    if ((tag >> 31) & (chcr & CHCR_TIE) >> 7) s.end = true;
    return s;
}

bool dma_chain_ended(uint32_t chcr) {
    uint32_t id = (chcr >> 28) & 7;
    return id == 0 || id == 7 || ((chcr >> 31) && (chcr & CHCR_TIE));
}

namespace {

// How many of n more bytes the sink takes: a walk gathers at most
// COLLECT_LIMIT bytes, and the sink grows to no more than that, since the
// vector's own doubling would ask the machine's heap for a block twice the
// limit, which need not fit beside the rest.
size_t sink_room(core::Emu_Vector<uint8_t>& sink, size_t n) {
    size_t fit = std::min(n, COLLECT_LIMIT - std::min(sink.size(), COLLECT_LIMIT));
    size_t want = sink.size() + fit;
    if (want > sink.capacity()) sink.reserve(std::min(COLLECT_LIMIT, std::max(want, sink.capacity() * 2)));
    return fit;
}

void sink_put(core::Emu_Vector<uint8_t>& sink, std::span<const uint8_t> b) {
    size_t fit = sink_room(sink, b.size());
    sink.insert(sink.end(), b.begin(), b.begin() + ptrdiff_t(fit));
}

}  // namespace

void tag_tte(uint32_t channel, core::Emu_Vector<uint8_t>& sink, uint32_t t) {
    if (!(reg(channel, CHCR) & CHCR_TTE)) return;
    if (channel <= CH_VIF1) sink_put(sink, mem::ram_slice(mem::dma_addr(t + 8), 8));
    else if (channel == CH_TO_SPR) sink_put(sink, mem::ram_slice(mem::dma_addr(t), 16));
}

void data(uint32_t channel, uint32_t address, uint32_t qwc, core::Emu_Vector<uint8_t>& sink) {
    if (cpu::debug_level == 2 && qwc >= 1024) core::eprintf_line("dma: data %08x qwc %x", address, qwc);
    if (qwc == 0) return;
    uint32_t a = mem::dma_addr(address);
    uint32_t n = qwc * 16;
    uint32_t zeros = 0;
    if (channel == CH_TO_SPR && a < mem::RAM_SIZE && uint64_t(a) + n > mem::RAM_SIZE) {
        zeros = uint32_t(uint64_t(a) + n - mem::RAM_SIZE);
        n -= zeros;
    }
    sink_put(sink, mem::ram_slice(a, n));
    sink.insert(sink.end(), sink_room(sink, zeros), 0);
}

void dma_collect(uint32_t ch, core::Emu_Vector<uint8_t>& sink) {
    if (mod(reg(ch, CHCR)) != 1) {
        uint32_t n = qwc(ch);
        data(ch, reg(ch, MADR), n, sink);
        reg(ch, MADR) += n * 16;
        qwc_set(ch, 0);
        return;
    }
    if (qwc(ch) != 0) {
        data(ch, reg(ch, MADR), qwc(ch), sink);
        qwc_set(ch, 0);
    }
    // A chain that loops back on its data would gather without end: the
    // walk also stops once it has gathered more than any real transfer.
    for (uint32_t i = 0; i < CHAIN_LIMIT; i++) {
        uint32_t t = reg(ch, TADR);
        tag_tte(ch, sink, t);
        Dma_Tag_Step s = dma_tag_next(ch, t);
        data(ch, s.addr, s.qwc, sink);
        if (s.end) return;
        if (sink.size() >= COLLECT_LIMIT) break;
    }
    chain_runaway(ch);
}

void dma_gif() {
    dma_buf.clear();
    dma_collect(CH_GIF, dma_buf);
    gif::gif_send(gif::PATH3, dma_buf, false);
    // A large transfer's buffer is not kept in the machine's state.
    if (dma_buf.capacity() > 0x100000) core::Emu_Vector<uint8_t>().swap(dma_buf);
    else dma_buf.clear();
}

void dma_vif(uint32_t ch) {
    uint32_t chcr = reg(ch, CHCR);
    if (ch == CH_VIF1 && !(chcr & CHCR_DIR)) {
        uint32_t n = (reg(ch, QWC) << 4) & 0xFFFF0;
        if (n != 0) gs::transfer_read(mem::ram_slice(mem::dma_addr(reg(ch, MADR)), n));
        reg(ch, MADR) += n;
        qwc_set(ch, 0);
        mem::dma_end(CH_VIF1);
        return;
    }
    vif_last[ch] = mod(chcr) != 1 || (qwc(ch) != 0 && dma_chain_ended(chcr));
    if (vif_chain_run(ch)) mem::dma_end(ch);
}

void vif1_defer() { vif1_deferred = true; }

void vif1_deferred_run() {
    if (!vif1_deferred) return;
    vif1_deferred = false;
    if (reg(CH_VIF1, CHCR) & CHCR_STR) dma_vif(CH_VIF1);
}

void vif_dma_resume(uint32_t id, bool force) {
    uint32_t ch = id == 1 ? 1 : 0;
    uint32_t chcr = reg(ch, CHCR);
    if (!(chcr & CHCR_STR)) return;
    if (ch == CH_VIF1 && (!(chcr & CHCR_DIR) || ((d_ctrl() >> 2) & 3) == 2)) return;
    if (!force) {
        if (vif_busy[ch]) return;
        if (!vif_chain_run(ch)) return;
    }
    mem::dma_end(ch);
}

void vif1_dma_resume() {
    uint32_t chcr = reg(CH_VIF1, CHCR);
    if (!(chcr & CHCR_STR) || !(chcr & CHCR_DIR) || ((d_ctrl() >> 2) & 3) == 2 || vif_busy[CH_VIF1]) return;
    if (vif_chain_run(CH_VIF1)) mem::dma_end(CH_VIF1);
}

bool is_mfifo_drain(uint32_t ch) {
    uint32_t mfd = (d_ctrl() >> 2) & 3;
    return (mfd == 3 && ch == CH_GIF) || (mfd == 2 && ch == CH_VIF1 && (reg(CH_VIF1, CHCR) & CHCR_DIR));
}

void dma_snap() {
    CORE_SNAP_ADD(&dma_buf);
    CORE_SNAP_ADD(&vif_last);
    CORE_SNAP_ADD(&vif1_deferred);
    CORE_SNAP_ADD(&mfifo_last);
    CORE_SNAP_ADD(&mfifo_stalled);
}

}  // namespace ps2::dma
