// The GIF's paths, tag parsing and arbitration. A path that may not go now is
// queued (PATH1, PATH3) or refused (PATH2, whose data VIF1 keeps); the drain
// runs what waits whenever the bus falls idle, PATH1 first, then PATH2, then
// PATH3. There is no GIF timing: each call finishes what it can at once.
#include "ps2/gif/gif_internal.h"

#include <algorithm>
#include <cstring>

#include "core/core.h"
#include "ps2/cpu/cpu_calls.h"
#include "ps2/gs/gs.h"
#include "ps2/mem/mem_hw.h"

namespace ps2::gif {

// Data enters through gif_send, which parses it at once, queues it or refuses it. gif_parse takes
// the bus by setting gif_arb.apath when it starts or continues a packet, and the bus is freed when
// the packet ends. Whenever apath is 0 after that, gif_drain goes through what waits. Each path's
// place within its tag is kept in gif_paths, so a packet may arrive in pieces and PATH3 can be
// interrupted and continued. gif_tick counts the calls that may change state, which lets a
// GIF_STAT read recognise a poll without progress.
Gif_Path gif_paths[3] = {};
Gif_Arb gif_arb = {};
core::Emu_Vector<uint8_t> gif_q1;
core::Emu_Vector<uint8_t> gif_q3;
void (*gif_release_hook)() = nullptr;
uint64_t gif_tick = 0;
Gif_Stat_Last gif_stat_last = {};

namespace {

constexpr uint32_t QWORD = 16;
constexpr uint32_t IMT_RUN = 8;  // qwords PATH3 may send before yielding in intermittent mode

uint32_t gif_mode() { return *mem::hw_word(GIF_MODE); }
bool imt() { return (gif_mode() & 4) != 0; }

int64_t q3_backlog() { return int64_t(gif_q3.size()) - gif_arb.q3_head; }

// A tag without EOP keeps the packet open even when its loops are done, as another tag must
// follow.
bool in_packet(const Gif_Path& p) { return p.nloop != 0 || p.open; }
bool p3_in_image() { return gif_paths[PATH3].flg >= 2 && gif_paths[PATH3].nloop != 0; }

// The mask only acts at a packet boundary.
bool p3_masked() {
    bool mask = gif_arb.m3p || (gif_mode() & 1) != 0;
    return mask && !in_packet(gif_paths[PATH3]);
}

// Swapping with an empty vector gives the storage back, which clear() would not do.
void gif_q_free(core::Emu_Vector<uint8_t>& q) { core::Emu_Vector<uint8_t>().swap(q); }

uint64_t half(const uint8_t* q, int i) {
    uint64_t v;
    std::memcpy(&v, q + 8 * i, 8);
    return v;
}

// An owned bus admits only its owner, except for the cut-in below. A free bus still refuses
// DIRECTHL while PATH3 is interrupted inside an image.
bool gif_can_send(uint32_t path, bool hl) {
    if (path == PATH3 && p3_masked()) return false;
    if (gif_arb.apath == 0) return !hl || !p3_in_image();
    if (gif_arb.apath == int32_t(path + 1)) return true;
    // PATH1 and plain PATH2 may cut into a PATH3 image in intermittent mode.
    bool cutter = path == PATH1 || (path == PATH2 && !hl);
    return cutter && gif_arb.apath == 3 && p3_in_image() && imt();
}

void gif_push(uint32_t path, std::span<const uint8_t> data) {
    if (data.empty()) return;
    if (path == PATH1) {
        if (int64_t(gif_q1.size()) + int64_t(data.size()) > Q1_MAX)
            cpu::ee_fatal("gif: PATH1 queue overflow (%d bytes waiting, %d more): XGKICKs held too long",
                          int64_t(gif_q1.size()), int64_t(data.size()));
        gif_q1.insert(gif_q1.end(), data.begin(), data.end());
        return;
    }
    int64_t backlog = q3_backlog();
    if (backlog + int64_t(data.size()) > Q3_MAX)
        cpu::ee_fatal("gif: PATH3 queue overflow (%d bytes waiting, %d more): GIF DMA held too long", backlog,
                      int64_t(data.size()));
    // The consumed front is removed only when it is at least as long as the rest, so few bytes are
    // moved for each one freed. With 640 of 1024 bytes consumed, 384 are moved.
    if (gif_arb.q3_head != 0 && gif_arb.q3_head >= backlog) {
        gif_q3.erase(gif_q3.begin(), gif_q3.begin() + gif_arb.q3_head);
        gif_arb.q3_head = 0;
    }
    gif_q3.insert(gif_q3.end(), data.begin(), data.end());
}

// Steps the path past one descriptor; a full round of NREG is one loop.
void reg_step(Gif_Path& p) {
    if (++p.reg == p.nreg) {
        p.reg = 0;
        p.nloop--;
    }
}

// Without EOP the path keeps the bus between tags.
void release_if_done(const Gif_Path& p) {
    if (p.nloop == 0 && !p.open) gif_arb.apath = 0;
}

// PACKED qwords of the current tag; the GS core takes the run whole or the
// qwords are converted here one by one.
size_t parse_packed(Gif_Path& p, const uint8_t* q, size_t qwords) {
    // Quadwords left in the tag, counting the partly done loop: nreg 3, nloop 2 and reg 1 give 3 +
    // 2 = 5.
    size_t left = size_t(p.nreg) * size_t(p.nloop - 1) + size_t(p.nreg - p.reg);
    size_t run = std::min(left, qwords);
    std::span<const uint8_t> block(q, run * QWORD);
    if (gs::gs_packed_write(p.regs, uint32_t(p.nreg), uint32_t(p.reg), block)) {
        // Steps the path as reg_step would have for the whole run. With nreg 3, nloop 2, reg 1 and
        // a run of 4, total is 5, so reg becomes 2 and one loop is taken off.
        size_t total = size_t(p.reg) + run;
        p.reg = int32_t(total % size_t(p.nreg));
        p.nloop -= int32_t(total / size_t(p.nreg));
        return run;
    }
    uint8_t desc[16];
    for (int i = 0; i < 16; i++) desc[i] = uint8_t((p.regs >> (4 * i)) & 15);
    for (size_t i = 0; i < run; i++) {
        const uint8_t* w = q + i * QWORD;
        gs::Packed_Reg r = gs::packed_decode(desc[p.reg], half(w, 0), half(w, 1));
        if (r.ok) gs::gs_reg_write(r.reg, r.value);
        reg_step(p);
    }
    return run;
}

// Returns the bytes consumed, a whole number of qwords.
size_t gif_parse(uint32_t path, std::span<const uint8_t> data) {
    Gif_Path& p = gif_paths[path];
    // Going on with a packet begun in an earlier call takes the bus back before any data is read.
    if (in_packet(p)) {
        gif_arb.apath = int32_t(path + 1);
        if (path == PATH3) gif_arb.ip3 = false;
    }
    size_t qwords = data.size() / QWORD;
    size_t at = 0;
    while (at < qwords) {
        const uint8_t* q = data.data() + at * QWORD;
        if (p.nloop == 0) {
            if (!p.open) {
                if (path != PATH3) {
                    gif_arb.apath = int32_t(path + 1);
                } else {
                    // Before a new packet PATH3 gives way to waiting PATH1 or PATH2 data and obeys
                    // the mask.
                    if (!gif_q1.empty() || gif_arb.p2_wait || p3_masked()) break;
                    gif_arb.apath = 3;
                    gif_arb.ip3 = false;
                }
            }
            uint64_t lo = half(q, 0);
            p.nloop = int32_t(lo & 0x7FFF);
            p.open = ((lo >> 15) & 1) == 0;
            p.flg = int32_t((lo >> 58) & 3);
            p.nreg = int32_t((lo >> 60) & 15);
            // A register count of 0 in the tag stands for 16.
            if (p.nreg == 0) p.nreg = 16;
            p.regs = half(q, 1);
            p.reg = 0;
            gs::gs_q_reset();
            // The tag's own PRIM value is written only when its enable bit is set and the format
            // is PACKED.
            if (((lo >> 46) & 1) && p.flg == 0) gs::gs_reg_write(0, (lo >> 47) & 0x7FF);
            at++;
            // A tag with no loops but with EOP ends its packet here.
            release_if_done(p);
            continue;
        }
        if (p.flg == 1) {
            for (int h = 0; h < 2; h++) {
                uint8_t d = uint8_t((p.regs >> (4 * p.reg)) & 15);
                // Descriptors 14 and 15 write nothing but still use up their half of the quadword.
                if (d < 14) gs::gs_reg_write(d, half(q, h));
                reg_step(p);
                if (p.nloop == 0) break;  // an odd count drops the last high half
            }
            at++;
        } else if (p.flg == 0) {
            at += parse_packed(p, q, qwords - at);
        } else {
            size_t run = std::min(qwords - at, size_t(p.nloop));
            // A waiting DIRECTHL does not limit the run, because it may not cut into an image
            // anyway.
            bool limited = path == PATH3 && imt() &&
                           (!gif_q1.empty() || (gif_arb.p2_wait && !gif_arb.p2_hl));
            if (limited) run = std::min<size_t>(run, IMT_RUN);
            gs::gs_image_write(std::span<const uint8_t>(q, run * QWORD));
            p.nloop -= int32_t(run);
            at += run;
            // The image is unfinished, so PATH3 frees the bus and marks itself interrupted; the
            // drain then serves the waiting path and comes back to the rest.
            if (limited && p.nloop != 0) {
                gif_arb.apath = 0;
                gif_arb.ip3 = true;
                return at * QWORD;
            }
        }
        release_if_done(p);
    }
    return at * QWORD;
}

void gif_drain() {
    // The hook and the end of DMA called below can lead back into gif_send; the flag keeps that
    // from starting a second drain inside this one.
    if (gif_arb.draining || gif_arb.apath != 0) return;
    gif_arb.draining = true;
    while (gif_arb.apath == 0) {
        if (!gif_q1.empty()) {
            // Whole XGKICK packets never leave a rest; one that did is dropped.
            core::Emu_Vector<uint8_t> q1;
            // Emptying the queue before the parse keeps the loop from seeing the same packets
            // again.
            q1.swap(gif_q1);
            gif_parse(PATH1, q1);
            continue;
        }
        if (gif_arb.p2_wait && (!gif_arb.p2_hl || !p3_in_image())) {
            // Cleared before the hook runs, so that a new refusal during the hook can set it
            // again.
            gif_arb.p2_wait = false;
            if (gif_release_hook) gif_release_hook();
            continue;
        }
        if (q3_backlog() > 0) {
            if (p3_masked()) break;
            std::span<const uint8_t> rest(gif_q3.data() + gif_arb.q3_head, size_t(q3_backlog()));
            gif_arb.q3_head += int64_t(gif_parse(PATH3, rest));
            if (q3_backlog() == 0) {
                gif_q_free(gif_q3);
                gif_arb.q3_head = 0;
                // The GIF channel was left started because of this backlog; now that it is gone,
                // its end is delivered.
                if (gif_arb.dma_hold) {
                    gif_arb.dma_hold = false;
                    mem::dma_end(2);
                }
            }
            continue;
        }
        // Nothing else waits, so an unfinished PATH3 packet takes the bus back until more of its
        // data arrives.
        if (in_packet(gif_paths[PATH3])) {
            gif_arb.apath = 3;
            gif_arb.ip3 = false;
        }
        break;
    }
    gif_arb.draining = false;
}

void drain_if_free() {
    if (gif_arb.apath == 0 && !p3_masked()) gif_drain();
}

}  // namespace

bool gif_send(uint32_t path, std::span<const uint8_t> data, bool hl) {
    uint64_t t = cpu::prof_begin();
    gif_tick++;
    bool result = true;
    // New data must queue behind older data of the same path, even if the bus is free now.
    if ((path == PATH3 && q3_backlog() > 0) || (path == PATH1 && !gif_q1.empty())) {
        gif_push(path, data);
    } else if (!gif_can_send(path, hl)) {
        if (path == PATH2) {
            gif_arb.p2_wait = true;
            gif_arb.p2_hl = hl;
            result = false;
        } else {
            gif_push(path, data);
        }
    } else {
        // PATH1 or PATH2 cuts into a PATH3 image; the loops left stay in gif_paths, so PATH3 can
        // continue later.
        if (gif_arb.apath == 3 && path != PATH3) {
            gif_arb.apath = 0;
            gif_arb.ip3 = true;
        }
        size_t used = gif_parse(path, data);
        // PATH2 has no queue and needs none here, as its parse leaves no whole quadword behind.
        if (path != PATH2) gif_push(path, data.subspan(used));
        if (gif_arb.apath == 0) gif_drain();
    }
    cpu::prof_end(cpu::GIF, t);
    return result;
}

// Not a plain query: it also arms or clears dma_hold, which makes the drain end channel 2 later. A
// backlog of 256 bytes still lets the channel end at once; 272 holds it.
bool gif_q3_backlog() {
    gif_arb.dma_hold = q3_backlog() > 256;
    return gif_arb.dma_hold;
}

uint32_t gif_stat_read(uint32_t pc) {
    uint32_t mode = gif_mode();
    int64_t backlog = q3_backlog();
    // The backlog is shown in quadwords and capped at 16, so 80 bytes read as 5 and anything from
    // 256 bytes up as 16.
    uint32_t v = (mode & 1) | uint32_t(gif_arb.m3p) << 1 | (mode & 4) | (*mem::hw_word(GIF_CTRL) & 8) |
                 uint32_t(gif_arb.ip3) << 5 | uint32_t(backlog != 0) << 6 | uint32_t(gif_arb.p2_wait) << 7 |
                 uint32_t(!gif_q1.empty()) << 8 | uint32_t(gif_arb.apath != 0) << 9 |
                 (uint32_t(gif_arb.apath) & 3) << 10 | uint32_t(std::min<int64_t>(backlog, 256) / 16) << 24;
    Gif_Stat_Last now{v, 0, int64_t(gif_q1.size()), backlog, int64_t(gif_tick)};
    // Two equal reads with the same tick mean nothing moved in between; this is reported only
    // while a waiting, active or backlog bit is set.
    if ((v & 0x1F000FE0) && now == gif_stat_last) core::compat_unknown(30, pc, 0, pc, pc, 0);
    gif_stat_last = now;
    return v;
}

void gif_reset() {
    gif_tick++;
    // Both flags are read before gif_arb is cleared, since the channel's end and the PATH2 release
    // are still owed afterwards.
    bool p2 = gif_arb.p2_wait;
    bool hold = gif_arb.dma_hold;
    for (Gif_Path& p : gif_paths) p = {};
    bool draining = gif_arb.draining;
    gif_arb = {};
    // A drain further up the stack still relies on its flag and clears it itself.
    gif_arb.draining = draining;
    gif_q_free(gif_q1);
    gif_q_free(gif_q3);
    *mem::hw_word(GIF_MODE) = 0;
    // Called last, so that whatever these start finds the GIF already reset.
    if (hold) mem::dma_end(2);
    if (p2 && gif_release_hook) gif_release_hook();
}

// Takes no value: the mode is read from the hardware page, so the word must be stored before this
// call. Clearing the mask there can let queued PATH3 data run.
void gif_mode_write() {
    gif_tick++;
    drain_if_free();
}

void gif_m3p_set(bool on) {
    gif_tick++;
    gif_arb.m3p = on;
    drain_if_free();
}

// Forgets a refused PATH2 transfer without calling the release hook and lifts VIF1's mask, which
// may let PATH3 go on.
void gif_p2_reset() {
    gif_tick++;
    gif_arb.p2_wait = false;
    gif_arb.p2_hl = false;
    gif_arb.m3p = false;
    drain_if_free();
}

// A refused PATH2 transfer is not looked at here.
bool gif_idle() { return gif_q1.empty() && q3_backlog() == 0 && !in_packet(gif_paths[PATH3]); }

void gif_snap() {
    CORE_SNAP_ADD(&gif_paths);
    CORE_SNAP_ADD(&gif_arb);
    CORE_SNAP_ADD(&gif_q1);
    CORE_SNAP_ADD(&gif_q3);
}

}  // namespace ps2::gif
