// The SIF link as the EE sees it: its registers, the EE kernel's four SIF
// system calls, the copy of EE->IOP transfers into IOP memory, and the road
// back, a time-ordered queue of packets delivered one at a time into the
// EE's receive buffer, each raising the SIF0 channel's completion bit so the
// game's own SIF handler reads it.
#include <algorithm>
#include <cstring>

#include "core/core.h"
#include "core/core_state.h"
#include "ps2/cpu/cpu.h"
#include "ps2/cpu/cpu_calls.h"
#include "ps2/iop/sif/sif_internal.h"
#include "ps2/iop/sound/sound.h"
#include "ps2/mem/mem.h"
#include "ps2/mem/mem_hw.h"
#include "psx/cpu/cpu.h"

namespace ps2::iop::sif {

Sif sif;
Bind_Retries bind_retries;

void sif_link_snap() {
    CORE_SNAP_ADD(&sif);
    CORE_SNAP_ADD(&fileio);
    core::state_check_add(&fileio, fileio_check);
    CORE_SNAP_ADD(&iop_heap_last);
}

namespace {

constexpr uint32_t SIF0_BIT = 1u << 5;
constexpr uint32_t IOP_SPACE = 0x800000;

int64_t now() { return int64_t(ps2::cpu::state.cycles); }

// A new entry's due time may move the EE's next event earlier, never later.
void lower_next_event(int64_t due) {
    if (ps2::cpu::in_interrupt) return;
    uint64_t d = uint64_t(std::max<int64_t>(due, 0));
    if (d < ps2::cpu::state.next_event) ps2::cpu::state.next_event = d;
}

Sif_Reply make_reply(int64_t due, std::span<const uint8_t> packet) {
    Sif_Reply r{due, {}};
    r.p.assign(packet.begin(), packet.end());
    return r;
}

// After every entry due at or before the time, before the first later one.
void insert_due(core::Emu_Vector<Sif_Reply>& list, Sif_Reply&& r) {
    size_t at = list.size();
    while (at > 0 && list[at - 1].due > r.due) --at;
    list.insert(list.begin() + ptrdiff_t(at), std::move(r));
}

}  // namespace

// ---------------------------------------------------------------------------
// Registers and system calls.

uint32_t sif_reg_read(uint32_t offset) {
    if (offset < 0xF200 || offset >= 0xF200 + 112) return 0;
    switch ((offset - 0xF200) >> 4) {
        case 0: return sif.mscom;
        case 1: return sif.smcom;
        case 2: return sif.msflg;
        case 3: return sif.smflg;
        case 4: return sif.ctrl;
        case 6: return sif.bd6;
        default: return 0;
    }
}

void sif_reg_write(uint32_t offset, uint32_t value) {
    if (offset < 0xF200 || offset >= 0xF200 + 112) return;
    switch ((offset - 0xF200) >> 4) {
        case 0: sif.mscom = value; break;
        case 1: sif.smcom = value; break;
        case 2: sif.msflg |= value; break;
        case 4: sif.ctrl = value; break;
        case 6: sif.bd6 = value; break;
        default: break;
    }
}

void sif_set_reg(uint32_t reg, uint32_t value) {
    switch (reg) {
        case 1: sif.mscom = value; return;
        case 2: sif.smcom = value; return;
        case 3: sif.msflg |= value; return;
        case 4: return;
        case 0x80000000u: return;  // the command buffer address stays the IOP's
        default:
            if (reg & 0x80000000u) sif.sreg[reg & 31] = value;
            return;
    }
}

uint32_t sif_get_reg(uint32_t reg) {
    switch (reg) {
        case 1: return sif.mscom;
        case 2: return sif.smcom;
        case 3: return sif.msflg;
        case 4: return sif.smflg;
        default: return (reg & 0x80000000u) ? sif.sreg[reg & 31] : 0;
    }
}

int32_t sif_dma_stat(uint32_t id) {
    if (id == 0 || id != sif.last_dma || now() >= sif.dma_done) return -1;
    return 0;
}

uint32_t sif_set_dma(uint32_t list, uint32_t count, uint32_t pc) {
    // The EE kernel's transfer queue holds SIF_DMA_QUEUE records: a longer
    // list, or one that does not lie in EE memory, is refused with 0 (no
    // transfer id is ever 0) before a record is read.
    if (count > SIF_DMA_QUEUE || !ee_range_ok(list, 16ull * count)) {
        core::eprintf_line("sif: SifSetDma of %v transfers at %08x refused", count, list);
        return 0;
    }
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t rec = list + 16 * i;
        const uint32_t src = mem::rd32(rec);
        const uint32_t dst = mem::rd32(rec + 4) % IOP_SPACE;
        const uint32_t size = mem::rd32(rec + 8);
        std::span<uint8_t> target = iop_span_w(dst, size);
        const uint32_t n = uint32_t(target.size());
        if (n && !ee_read(src, target, "sif dma source")) {
            // A source outside EE memory copies nothing; the IOP side keeps what it had.
        }
        if (ps2::cpu::debug_level == 2)
            core::eprintf_line("sif: dma %08x -> %08x size %x (%d/%d)", src, dst, n, i, count);
        if (dst == SIF_CMD_BUF) sif_command(dst, pc);
        sound::dtx_transfer(dst, size);
        total += n;
    }
    const uint32_t id = sif.next_dma;
    sif.next_dma = id % 0xFFFF + 1;
    sif.last_dma = id;
    sif.dma_done = std::max(now(), sif.dma_done) + int64_t(2 * total);
    return id;
}

// ---------------------------------------------------------------------------
// The queue.

void sif_queue(std::span<const uint8_t> packet, bool iop_side) {
    if (iop_side) {
        int64_t due = std::max(now(), int64_t(psx::cpu::state.cycles) * 8);
        if (!sif.replies.empty()) due = std::max(due, sif.replies.back().due);
        sif.replies.push_back(make_reply(due, packet));
        lower_next_event(due);
        return;
    }
    insert_due(sif.replies, make_reply(now(), packet));
    lower_next_event(now());
}

void sif_send_raw(std::span<const uint8_t> packet) {
    sif_queue(packet, true);
    psx::cpu::state.cycles += 200;
}

void sif_reply(uint32_t cid, uint32_t opt, std::span<const uint32_t> words, bool iop_side, int64_t delay,
               int64_t not_before) {
    std::vector<uint8_t> p(16 + 4 * words.size());
    buf_set(p, 0, uint32_t(p.size()));
    buf_set(p, 4, 0);
    buf_set(p, 8, cid);
    buf_set(p, 12, opt);
    for (size_t i = 0; i < words.size(); ++i) buf_set(p, 16 + 4 * i, words[i]);
    if (delay == 0 && not_before == 0) {
        sif_queue(p, iop_side);
        return;
    }
    int64_t due = std::max(not_before, now());
    if (delay != 0) {
        if (!sif.held.empty()) due = std::max(due, sif.held.back().due);
        due += delay;
    }
    insert_due(sif.held, make_reply(due, p));
    lower_next_event(due);
}

void sif_drop_replies() {
    sif.replies.clear();
    sif.held.clear();
}

uint64_t sif_next_due() {
    uint64_t d = ~0ull;
    if (!sif.replies.empty()) d = std::min(d, uint64_t(sif.replies.front().due));
    if (!sif.held.empty()) d = std::min(d, uint64_t(sif.held.front().due));
    return d;
}

void sif_event_update() {
    if (ps2::cpu::in_interrupt) return;
    if (ps2::cpu::state.cycles >= sif_next_due()) ps2::cpu::state.next_event = ps2::cpu::state.cycles;
}

uint64_t sif_pump() {
    const int64_t t = now();
    while (!sif.held.empty() && sif.held.front().due <= t) {
        Sif_Reply r = std::move(sif.held.front());
        sif.held.erase(sif.held.begin());
        r.due = t;
        insert_due(sif.replies, std::move(r));
        lower_next_event(t);
    }
    if (sif.replies.empty()) return 0;
    Sif_Reply& head = sif.replies.front();
    if (head.due > t || sif.ee_buf == 0 || (mem::dmac_stat & SIF0_BIT)) return uint64_t(head.due);
    ee_write(sif.ee_buf, head.p, "sif receive buffer");
    sif.replies.erase(sif.replies.begin());
    // The delivery is the end of a started SIF0 transfer.
    *mem::dma_reg(5, 0) &= ~mem::CHCR_STR;
    mem::dmac_stat |= SIF0_BIT;
    return sif.replies.empty() ? 0 : uint64_t(sif.replies.front().due);
}

// ---------------------------------------------------------------------------
// Copies between host bytes and EE memory.

bool ee_write(uint32_t addr, std::span<const uint8_t> bytes, const char* what) {
    if (bytes.empty()) return true;
    mem::Guest_Span s = mem::guest_span(addr, uint32_t(bytes.size()));
    if (!s.ok || bytes.size() > 0xFFFFFFFFull) {
        core::eprintf_line("sif: %s %08x+%x lies outside EE memory; nothing copied", what, addr, bytes.size());
        return false;
    }
    std::memcpy(s.bytes.data(), bytes.data(), bytes.size());
    return true;
}

bool ee_range_ok(uint32_t addr, uint64_t len) {
    return len <= 0xFFFFFFFFull && mem::guest_span(addr, uint32_t(len)).ok;
}

bool ee_read(uint32_t addr, std::span<uint8_t> bytes, const char* what) {
    if (bytes.empty()) return true;
    mem::Guest_Span s = mem::guest_span(addr, uint32_t(bytes.size()));
    if (!s.ok) {
        core::eprintf_line("sif: %s %08x+%x lies outside EE memory; nothing copied", what, addr, bytes.size());
        return false;
    }
    std::memcpy(bytes.data(), s.bytes.data(), bytes.size());
    return true;
}

uint32_t buf_word(std::span<const uint8_t> b, size_t at) {
    if (at > b.size() || b.size() - at < 4) return 0;
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

void buf_set(std::span<uint8_t> b, size_t at, uint32_t v) {
    if (at > b.size() || b.size() - at < 4) return;
    std::memcpy(b.data() + at, &v, 4);
}

std::string buf_text(std::span<const uint8_t> b, size_t at, size_t max) {
    std::string s;
    for (size_t i = at; i < b.size() && i - at < max && b[i]; ++i) s.push_back(char(b[i]));
    return s;
}

}  // namespace ps2::iop::sif
