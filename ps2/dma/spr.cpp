// The scratchpad channels (fromSPR 8 and toSPR 9) and the MFIFO: fromSPR
// fills a ring in RAM while the drain channel (VIF1 or the GIF) reads tags
// and data out of it, stopping when it catches up with the ring's write
// pointer and going on after the next fromSPR transfer.
#include <algorithm>
#include <cstring>

#include "core/core.h"
#include "ps2/cpu/cpu_calls.h"
#include "ps2/dma/dma_internal.h"
#include "ps2/gif/gif.h"
#include "ps2/mem/mem.h"
#include "ps2/vu/vu.h"

namespace ps2::dma {

namespace {

// Transfers run at once on the channel registers, which are stepped in place so that they hold the
// progress. A fromSPR start copies any leftover QWC through spr0_copy, walks tags in chain mode
// and then calls mfifo_kick. FromSPR's MADR doubles as the ring's write pointer, so the drain
// measures what it may read against it. mfifo_run gathers ring data into dma_buf and hands it on
// in one piece; mfifo_stalled and mfifo_last carry its state from one run to the next.
constexpr uint32_t FROM_SPR = CH_FROM_SPR;
constexpr uint32_t TO_SPR = CH_TO_SPR;
constexpr uint32_t D_SQWC = 0x1000E030;
constexpr uint32_t D_RBSR = 0x1000E040;
constexpr uint32_t D_RBOR = 0x1000E050;
constexpr uint32_t D_STAT_MFIFO_EMPTY = 1u << 14;
constexpr uint32_t SPR_CHAIN_LIMIT = 1024;
constexpr uint32_t RAM_LAST_QWORD = mem::RAM_SIZE - 16;

// Not saved: the message is given once per run of the program.
bool spr_tag_warned = false;

// The base must be aligned to the ring size, since has() compares only the bits above the mask.
// With mask 0x3FF0 the ring is 0x4000 bytes, and wrap(base + 0x4010) gives base + 0x10.
struct Ring {
    uint32_t base;
    uint32_t mask;  // ring size - 16
    bool has(uint32_t a) const { return ((mask ^ 0xFFFFFFF0) & a) == base; }
    uint32_t wrap(uint32_t a) const { return base + (a & mask); }
    // Quadwords written by fromSPR and not yet read at r.
    uint32_t available(uint32_t r) const {
        uint32_t w = reg(FROM_SPR, MADR);
        // A write pointer below r has wrapped, so one ring size is added. With mask 0x3FF0, w =
        // base + 0x20 and r = base + 0x3FF0 the result is 3 quadwords. Equal pointers count as
        // empty.
        if (w < r) w += mask + 16;
        return (w - r) >> 4;
    }
};

Ring ring() { return {*mem::hw_word(D_RBOR) & 0x7FFFFFF0, *mem::hw_word(D_RBSR) & 0x7FFFFFF0}; }

// Returns the current scratchpad offset and steps SADR past it, wrapping from 0x3FF0 to 0.
uint32_t sadr_step(uint32_t& sadr) {
    uint32_t at = sadr & 0x3FF0;
    sadr = (sadr + 16) & 0x3FF0;
    return at;
}

// One quadword to a DMA address; one that would land past the end of RAM
// is dropped.
void put_qword(uint32_t madr, const uint8_t* q) {
    uint32_t a = mem::dma_addr(madr);
    if (a < 0x70000000 && a > RAM_LAST_QWORD) return;
    std::memcpy(mem::ram_slice(a, 16).data(), q, 16);
}

// Copies count quadwords in blocks, moving MADR on by skip quadwords after each block, the last
// one included. Count 5, block 2, skip 3 copies 2, 2 and 1, so SADR advances 5 quadwords and MADR
// 14.
void spr0_copy(uint32_t count, uint32_t block, uint32_t skip) {
    Ring r = ring();
    uint32_t& madr = reg(FROM_SPR, MADR);
    uint32_t& sadr = reg(FROM_SPR, SADR);
    bool in_ring = (d_ctrl() >> 2 & 3) != 0 && r.mask != 0 && r.has(madr);
    // A block of 0 would make n 0 and the loop below would not end.
    if (block == 0) block = count;
    while (count != 0) {
        uint32_t n = std::min(count, block);
        for (uint32_t k = 0; k < n; k++) {
            put_qword(madr, mem::spr + sadr_step(sadr));
            madr += 16;
            if (in_ring) madr = r.wrap(madr);
        }
        count -= n;
        madr += skip * 16;
        if (in_ring) madr = r.wrap(madr);
    }
}

// Each tag lies in the scratchpad directly before its data, so SADR steps through both. The tag's
// upper word is the destination in memory.
void spr_chain() {
    uint32_t& chcr = reg(FROM_SPR, CHCR);
    uint32_t& sadr = reg(FROM_SPR, SADR);
    for (uint32_t i = 0; i < SPR_CHAIN_LIMIT; i++) {
        uint64_t tag;
        std::memcpy(&tag, mem::spr + sadr_step(sadr), 8);
        // Only the upper half of CHCR takes the tag; the lower half keeps the mode and TIE, which
        // the end test below reads.
        chcr = (chcr & 0xFFFF) | (uint32_t(tag) & 0xFFFF0000);
        uint32_t id = uint32_t(tag >> 28) & 7;
        if (id >= 2 && id <= 6) {
            if (!spr_tag_warned) {
                spr_tag_warned = true;
                core::eprintf_line("dma: fromSPR destination chain tag ID %d unsupported", id);
            }
            return;
        }
        uint32_t n = uint32_t(tag) & 0xFFFF;
        reg(FROM_SPR, MADR) = uint32_t(tag >> 32) & ~15u;
        spr0_copy(n, n, 0);
        // With this D_CTRL setting, an ID 0 tag publishes how far memory is filled and lets VIF1
        // go on up to there.
        if (id == 0 && ((d_ctrl() >> 6) & 3) == 1) {
            *mem::hw_word(D_STADR) = reg(FROM_SPR, MADR);
            vif1_dma_resume();
        }
        if (id == 7 || ((tag >> 31) && (chcr & CHCR_TIE))) return;
    }
    core::eprintf_line("dma: fromSPR destination chain ran past the scratchpad without an end tag");
}

// Copies whole quadwords only; a shorter rest is dropped, and SADR wraps inside the scratchpad.
void spr_write(std::span<const uint8_t> bytes) {
    uint32_t& sadr = reg(TO_SPR, SADR);
    for (size_t at = 0; at + 16 <= bytes.size(); at += 16) std::memcpy(mem::spr + sadr_step(sadr), &bytes[at], 16);
}

// The part of the source past the end of RAM reads as zeros. For 64 bytes starting 32 before the
// end, two quadwords are copied and two cleared, so SADR still advances by the full length.
void spr_write_mem(uint32_t address, uint32_t length) {
    uint32_t a = mem::dma_addr(address);
    if (a >= 0x70000000 || uint64_t(a) + length <= mem::RAM_SIZE) return spr_write(mem::ram_slice(a, length));
    uint32_t inside = a < mem::RAM_SIZE ? mem::RAM_SIZE - a : 0;
    if (inside != 0) spr_write(mem::ram_slice(a, inside));
    uint32_t& sadr = reg(TO_SPR, SADR);
    for (uint32_t left = length - inside; left >= 16; left -= 16) std::memset(mem::spr + sadr_step(sadr), 0, 16);
}

// Returns 0 when no channel drains the ring; VIF1 counts only while its CHCR has the direction bit
// set.
uint32_t drain_channel() {
    uint32_t mfd = (d_ctrl() >> 2) & 3;
    if (mfd == 3) return CH_GIF;
    if (mfd == 2 && (reg(CH_VIF1, CHCR) & CHCR_DIR)) return CH_VIF1;
    return 0;
}

// Each pass moves data from the ring, moves data from outside it, or reads the next tag. Returns
// whether the channel may end now; after a stall MADR, QWC and TADR say where to go on.
bool mfifo_run(uint32_t ch) {
    dma_buf.clear();
    mfifo_stalled = false;
    Ring r = ring();
    for (uint32_t step = 0; step < CHAIN_LIMIT; step++) {
        // Tags in the ring may name data outside it, a whole QWC each: the
        // drain stops, as the collecting walk does, once it holds more than
        // any real transfer, and hands on what it has.
        if (dma_buf.size() >= COLLECT_LIMIT) {
            chain_runaway(ch);
            break;
        }
        uint32_t n = qwc(ch);
        uint32_t madr = reg(ch, MADR);
        if (n != 0 && r.has(madr)) {
            uint32_t avail = r.available(madr);
            if (avail == 0) {
                mfifo_stalled = true;
                break;
            }
            uint32_t e = std::min(n, avail);
            // A run that crosses the ring's end is read in two parts. In a 0x4000-byte ring with
            // MADR at base + 0x3FE0, QWC 5 and 4 available, 2 quadwords come from there and 2 from
            // the base. MADR becomes base + 0x20 and QWC 1, and the next pass stalls.
            uint32_t to_end = (r.base + r.mask + 16 - madr) >> 4;
            uint32_t first = std::min(e, to_end);
            data(ch, madr, first, dma_buf);
            data(ch, r.base, e - first, dma_buf);
            reg(ch, MADR) = r.base + ((madr + e * 16) & r.mask);
            qwc_set(ch, n - e);
            continue;
        }
        if (n != 0) {
            data(ch, madr, n, dma_buf);
            reg(ch, MADR) = madr + n * 16;
            qwc_set(ch, 0);
            continue;
        }
        // Tested only once QWC is 0, so the last tag's data has been gathered first.
        if (mfifo_last) break;
        uint32_t t = r.wrap(reg(ch, TADR));
        reg(ch, TADR) = t;
        // A tag not yet written by fromSPR must not be read, as it would be stale ring contents.
        if (r.available(t) == 0) {
            mfifo_stalled = true;
            break;
        }
        tag_tte(ch, dma_buf, t);
        Dma_Tag_Step s = dma_tag_next(ch, t);
        // These IDs have their data address wrapped into the ring; IDs 0, 3 and 4 keep the tag's
        // address as it is.
        bool in_ring_data = s.id == 1 || s.id == 2 || s.id == 5 || s.id == 6 || s.id == 7;
        reg(ch, TADR) = r.wrap(reg(ch, TADR));
        reg(ch, MADR) = in_ring_data ? r.wrap(s.addr) : s.addr;
        qwc_set(ch, s.qwc);
        mfifo_last = s.end;
    }
    // Done after a stall too: the registers have already moved past these bytes, so they would
    // otherwise be lost.
    if (!dma_buf.empty()) {
        if (ch == CH_GIF) gif::gif_send(gif::PATH3, dma_buf, false);
        else vu::vif_feed(1, dma_buf);
    }
    dma_buf.clear();
    if (mfifo_stalled) {
        mem::dmac_stat |= D_STAT_MFIFO_EMPTY;
        return false;
    }
    // With a large PATH3 backlog the GIF channel stays started, and the GIF ends it when its queue
    // runs empty.
    return ch != CH_GIF || !gif::gif_q3_backlog();
}

// Goes on with a stalled drain without touching mfifo_last, which only a fresh start sets.
void mfifo_kick() {
    if (!mfifo_stalled) return;
    uint32_t ch = drain_channel();
    if (ch == 0 || !(reg(ch, CHCR) & CHCR_STR)) return;
    if (mfifo_run(ch)) mem::dma_end(ch);
}

}  // namespace

bool mfifo_start(uint32_t ch) {
    // Outside chain mode no tag is read: the drain ends as soon as QWC is used up.
    mfifo_last = mod(reg(ch, CHCR)) != 1;
    return mfifo_run(ch);
}

void dma_from_spr() {
    uint32_t chcr = reg(FROM_SPR, CHCR);
    uint32_t m = mod(chcr);
    if (m == 3) core::eprintf_line("dma: fromSPR mode 3 unsupported");
    uint32_t n = qwc(FROM_SPR);
    uint32_t block = n, skip = 0;
    if (m == 2) {
        uint32_t sqwc = *mem::hw_word(D_SQWC);
        // Skip is in bits 0 to 7 and block in bits 16 to 23, so 0x00040002 copies 4 quadwords and
        // skips 2.
        skip = sqwc & 0xFF;
        block = (sqwc >> 16) & 0xFF;
        if (block == 0) block = n;
    }
    if (cpu::debug_level >= 2)
        core::eprintf_line("dma: fromSPR %04x -> %08x qwc %d block %d skip %d", reg(FROM_SPR, SADR),
                           reg(FROM_SPR, MADR), n, block, skip);
    spr0_copy(n, block, skip);
    qwc_set(FROM_SPR, 0);
    // Leftover QWC whose tag was already the last one ends the chain here; otherwise tags are read
    // next.
    if (m == 1 && !(n != 0 && dma_chain_ended(chcr))) spr_chain();
    // Must come after the copies, since the drain reads up to the MADR they leave behind.
    mfifo_kick();
}

void dma_to_spr() {
    uint32_t chcr = reg(TO_SPR, CHCR);
    uint32_t m = mod(chcr);
    uint32_t madr = reg(TO_SPR, MADR);
    uint32_t sadr = reg(TO_SPR, SADR);
    if (m == 1) {
        core::Emu_Vector<uint8_t> bytes;
        dma_collect(TO_SPR, bytes);
        if (cpu::debug_level >= 2)
            core::eprintf_line("dma: toSPR %08x -> %04x bytes %d", madr, sadr, int64_t(bytes.size()));
        spr_write(bytes);
        return;
    }
    uint32_t n = qwc(TO_SPR);
    if (m == 2) {
        uint32_t sqwc = *mem::hw_word(D_SQWC);
        uint32_t skip = sqwc & 0xFF;
        uint32_t block = (sqwc >> 16) & 0xFF;
        if (block == 0) block = n;
        if (cpu::debug_level >= 2)
            core::eprintf_line("dma: toSPR %08x -> %04x qwc %d interleave %d/%d", madr, sadr, n, block, skip);
        for (uint32_t left = n; left != 0;) {
            uint32_t k = std::min(left, block);
            spr_write_mem(reg(TO_SPR, MADR), k * 16);
            // MADR also moves past the gap after the last block.
            reg(TO_SPR, MADR) += (k + skip) * 16;
            left -= k;
        }
    } else {
        if (cpu::debug_level >= 2) core::eprintf_line("dma: toSPR %08x -> %04x bytes %d", madr, sadr, n * 16);
        spr_write_mem(madr, n * 16);
        reg(TO_SPR, MADR) = madr + n * 16;
    }
    qwc_set(TO_SPR, 0);
}

}  // namespace ps2::dma
