// The disc manager (cdvdman) as the host serves it to the game's IOP
// modules: sector and stream reads straight from the image, the drive's
// state and fixed answers, and the completion callback, which is the only
// thing deferred: its codes wait for the IOP's next timed-work step. The
// EE-side disc servers answer from the same state through the small
// operations here, so the two sides never disagree about the drive.
#include <algorithm>
#include <cstring>

#include "core/core.h"
#include "ps2/cpu/cpu_calls.h"
#include "ps2/iop/cdvd/cdvd.h"
#include "ps2/iop/loader/loader.h"
#include "psx/cpu/cpu.h"

namespace ps2::iop::cdvd {

// Serves numbered disc calls from the game through cdvdman_fn, which takes its arguments from
// guest registers and acts on one shared iop_cd record. Reads copy sectors before the call
// returns; completion codes go into a short queue that cd_next_due reports as due and cdvdman_run
// hands to the game's callback. The EE-side operations change the same stopped flag and stream
// position, so a stream started on one side continues on the other.
Iop_Cd iop_cd;

namespace {

// Bit 32 marks a call as handled. An unlisted function number returns plain 0, while a handled
// call whose result is 0 returns 0x100000000, so the two stay distinct.
constexpr uint64_t SERVED = 1ull << 32;
constexpr uint8_t CLOCK[8] = {0x00, 0x00, 0x00, 0x12, 0x01, 0x01, 0x01, 0x04};
constexpr int64_t STREAM_HOLD = 29491;  // 0.1 ms of EE cycles before a stream read's reply
constexpr uint32_t SECTOR = core::disc::SECTOR_SIZE;

uint64_t served(uint32_t v0) { return SERVED | v0; }
// r[4] to r[7] are the four MIPS argument registers, so i must stay within 0 to 3.
uint32_t arg(int i) { return uint32_t(psx::cpu::state.r[4 + i]); }

// Guest words and bytes through the clipped views: what does not fit in IOP
// memory is left out, never wrapped.
void put_bytes(uint32_t addr, std::span<const uint8_t> bytes) {
    std::span<uint8_t> to = iop_span_w(addr, uint32_t(bytes.size()));
    std::memcpy(to.data(), bytes.data(), to.size());
}
void put32(uint32_t addr, uint32_t v) {
    uint8_t b[4];
    std::memcpy(b, &v, 4);
    put_bytes(addr, b);
}

// Sectors from lsn into IOP memory at the buffer, at most CD_READ_MAX; the
// bytes that landed, for the gamedata note.
std::span<uint8_t> read_into(uint32_t lsn, uint32_t count, uint32_t buffer) {
    // Capping before the multiplication keeps the byte count from overflowing: a guest count of
    // 0xFFFFFFFF becomes 1024 sectors.
    const uint32_t n = std::min(count, CD_READ_MAX);
    // A zero count leaves before disc_sectors_read, so it does not clear the stopped flag.
    if (n == 0) return {};
    std::span<uint8_t> to = iop_span_w(buffer, n * SECTOR);
    disc_sectors_read(lsn, to);
    return to;
}

// A nonzero mode is a guest address, and the byte at mode + 2 selects the data pattern. A nonzero
// pattern is refused with 0 and queues no completion code; a byte outside the readable view counts
// as 0. Otherwise the answer is 1, even for a zero count or a read past the image.
uint64_t read(uint32_t lsn, uint32_t count, uint32_t buffer, uint32_t mode) {
    if (mode != 0) {
        const std::span<const uint8_t> m = iop_span(mode + 2, 1);
        const uint8_t pattern = m.empty() ? 0 : m[0];
        if (pattern != 0) {
            core::compat_unknown(16, pattern, 0, 0, uint32_t(psx::cpu::state.r[31]), 0);
            core::eprintf_line("iop: cdvdman read with data pattern %d", pattern);
            return served(0);
        }
    }
    if (ps2::cpu::debug_level > 0)
        core::eprintf_line("iop: cdvdman read lsn %x sectors %d -> %x", lsn, count, buffer);
    gd_lsn_load(GD_IOP, lsn, buffer, read_into(lsn, count, buffer));
    cd_callback_queue(1);
    return served(1);
}

// Continues from st_lsn and queues no completion code. With the position at 100 and a count of
// 2000, 1024 sectors are read, the position becomes 1124 and 1024 is returned. The position moves
// by that count even if the buffer was clipped. The error word is zeroed even when the stream is
// off.
uint64_t stream_read(uint32_t count, uint32_t buffer, uint32_t err) {
    if (err != 0) put32(err, 0);
    if (!iop_cd.st_on) return served(0);
    const uint32_t n = std::min(count, CD_READ_MAX);
    const uint32_t lsn = uint32_t(iop_cd.st_lsn);
    gd_lsn_load(GD_IOP, lsn, buffer, read_into(lsn, n, buffer));
    iop_cd.st_lsn = int32_t(lsn + n);
    return served(n);
}

// The guest's record is written only after a successful lookup; on failure it keeps its old
// contents.
bool cd_search(uint32_t record, uint32_t name, int layer) {
    uint8_t rec[CD_RECORD_SIZE];
    if (!cd_lookup(loader::iop_cstring(name), layer, rec)) return false;
    put_bytes(record, rec);
    return true;
}

}  // namespace

void disc_flag_clear() { iop_cd.stopped = false; }

// Value initialisation zeroes the whole record, so the callback and undelivered codes go along
// with the stream state.
void cdvdman_reset() { iop_cd = Iop_Cd{}; }

void cd_clock(std::span<uint8_t> out8) { std::memcpy(out8.data(), CLOCK, std::min<size_t>(out8.size(), 8)); }

// A DVD, and also an empty drive, answers 0x14. On other media one audio track is enough for 0x13;
// without one the answer is 0x12.
uint32_t cd_disc_type() {
    const core::disc::Disc& d = mounted_disc;
    if (d.volume_size == 0 || core::disc::media_is_dvd(d)) return 0x14;
    for (const core::disc::Track& t : d.tracks)
        if (t.audio) return 0x13;
    return 0x12;
}

// A mounted disc that is not a DVD gives 0 in both halves. A layer-1 start of 0x1000 packs to
// 0x0000100000000001; without a second layer the flag is 0 and the high half carries the sector
// count instead.
uint64_t cd_dual_info() {
    const core::disc::Disc& d = mounted_disc;
    if (d.volume_size != 0 && !core::disc::media_is_dvd(d)) return 0;
    if (d.layer1_start != 0) return 1 | uint64_t(d.layer1_start) << 32;
    return uint64_t(core::disc::sector_count(d)) << 32;
}

uint32_t cd_status() { return iop_cd.stopped ? 0 : 10; }

// Carries out the same stream operations as the IOP calls, except that type 2 copies nothing and
// only names the sectors. An unlisted type changes no state and answers 0.
Cd_Stream cd_stream_command(uint32_t type, uint32_t sector, uint32_t count) {
    Cd_Stream r{0, 0, 0, 0};
    switch (type) {
    case 1:
        iop_cd.stopped = false;
        iop_cd.st_on = true;
        iop_cd.st_lsn = int32_t(sector);
        r.answer = 1;
        break;
    case 4:
    case 9:
        iop_cd.st_lsn = int32_t(sector);
        r.answer = 1;
        break;
    case 2:
        if (!iop_cd.st_on) break;
        r.read_lsn = uint32_t(iop_cd.st_lsn);
        // Only the low 16 bits count, so 0x10002 asks for 2 sectors. The CD_READ_MAX cap of
        // stream_read does not apply here.
        r.read_count = count & 0xFFFF;
        // The position moves before the server has read anything, so the server must use read_lsn,
        // not st_lsn.
        iop_cd.st_lsn = int32_t(r.read_lsn + r.read_count);
        r.delay = STREAM_HOLD;
        r.answer = int32_t(r.read_count);
        break;
    case 3: iop_cd.st_on = false, r.answer = 1; break;
    case 5:
        iop_cd.st_on = false;
        // Here the sector argument carries the value for st_bufmax. Type 6 answers it only while
        // the stream is on, so it gives 0 until a start follows.
        iop_cd.st_bufmax = int32_t(sector);
        r.answer = 1;
        break;
    case 6: r.answer = iop_cd.st_on ? iop_cd.st_bufmax : 0; break;
    case 7:
    case 8: r.answer = 1; break;
    default: break;
    }
    return r;
}

bool cd_lookup(std::string_view name, int layer, uint8_t (&rec)[CD_RECORD_SIZE]) {
    Disc_File f;
    std::string host;
    if (!disc_resolve(name, layer, f, host)) return false;
    gd_note(f, f.lba, name);
    std::memset(rec, 0, sizeof rec);
    const uint32_t lba = uint32_t(f.lba), size = uint32_t(f.size);
    std::memcpy(rec, &lba, 4);
    std::memcpy(rec + 4, &size, 4);
    const size_t sep = name.find_last_of("\\/");
    const std::string_view base = sep == std::string_view::npos ? name : name.substr(sep + 1);
    // At most 15 characters are copied, so byte 23 stays zero from the memset and ends the name.
    std::memcpy(rec + 8, base.data(), std::min<size_t>(base.size(), 15));
    return true;
}

// Without a callback the code is discarded, not kept for one installed later. When four codes
// already wait, the new one is dropped and the older ones stay.
void cd_callback_queue(int32_t code) {
    const uint32_t cb = uint32_t(iop_cd.callback);
    if (cb == 0) return;
    if (iop_cd.n_pending >= CD_PENDING_MAX) {
        core::compat_unknown(23, cb, uint32_t(code), cb, cb, 0);
        core::eprintf_line("iop: cdvdman callback at %x: %d runs owed, code %d dropped", cb, CD_PENDING_MAX, code);
        return;
    }
    iop_cd.pending[iop_cd.n_pending++] = code;
    iop_schedule_event();
}

// Waiting codes are due at the current time, with IOP cycles scaled by 8 to the EE clock; ~0 means
// nothing is due.
uint64_t cd_next_due() { return iop_cd.n_pending > 0 ? uint64_t(psx::cpu::state.cycles) * 8 : ~0ull; }

void cdvdman_run() {
    int32_t codes[CD_PENDING_MAX];
    const int32_t n = std::clamp(iop_cd.n_pending, 0, CD_PENDING_MAX);
    std::copy_n(iop_cd.pending, n, codes);
    // The queue is emptied before any callback runs, because a callback may start another read.
    // Its code then lands in the fresh queue and waits for the next step.
    iop_cd.n_pending = 0;
    for (int32_t i = 0; i < n; ++i) {
        // The callback may replace or remove itself while the codes run.
        const uint32_t cb = uint32_t(iop_cd.callback);
        // Once the callback has removed itself, the remaining codes of this batch are dropped.
        if (cb == 0) continue;
        const Intr_Stop stop = th_intr(cb, uint32_t(codes[i]), 0);
        if (stop == Intr_Stop::Blocked) {
            core::compat_unknown(23, cb, 0, cb, cb, 0);
            core::eprintf_line("iop: cdvdman callback at %x blocked", cb);
        } else if (stop == Intr_Stop::Call) {
            core::eprintf_line("iop: cdvdman callback at %x stopped", cb);
        }
    }
}

uint64_t cdvdman_fn(uint32_t fno) {
    switch (fno) {
    case 4: case 39: case 67: case 68: case 75: return served(1);
    case 5:
        iop_cd.stopped = false;
        cd_callback_queue(5);
        return served(1);
    case 6: return read(arg(0), arg(1), arg(2), arg(3));
    case 8: case 11: case 44: return served(0);
    case 10: return served(cd_search(arg(0), arg(1), 0) ? 1 : 0);
    case 12: return served(cd_disc_type());
    case 13: return served(arg(0) == 8 ? 0x40 : 2);
    case 14:
        if (arg(1) != 0) put32(arg(1), 0);
        return served(1);
    case 15:
        iop_cd.stopped = true;
        cd_callback_queue(6);
        return served(1);
    case 24:
        put_bytes(arg(0), CLOCK);
        return served(1);
    case 28: return served(cd_status() == 0 ? 0 : 10);
    case 37: {
        // Codes already queued are kept, and go to the new callback because cdvdman_run looks up
        // the address at delivery.
        const uint32_t old = uint32_t(iop_cd.callback);
        iop_cd.callback = int32_t(arg(0));
        return served(old);
    }
    case 38:
        iop_cd.stopped = false;
        cd_callback_queue(7);
        return served(1);
    case 56:
        iop_cd.st_on = false;
        iop_cd.st_bufmax = int32_t(arg(0));
        return served(1);
    case 57: return stream_read(arg(0), arg(1), arg(3));
    case 58: case 77:
        iop_cd.st_lsn = int32_t(arg(0));
        return served(1);
    case 59:
        iop_cd.stopped = false;
        iop_cd.st_on = true;
        iop_cd.st_lsn = int32_t(arg(0));
        return served(1);
    case 60: return served(iop_cd.st_on ? uint32_t(iop_cd.st_bufmax) : 0);
    case 61:
        iop_cd.st_on = false;
        return served(1);
    case 78: {
        const uint32_t old = uint32_t(iop_cd.poff[0]);
        iop_cd.poff[0] = int32_t(arg(0));
        iop_cd.poff[1] = int32_t(arg(1));
        return served(old);
    }
    case 83: {
        const uint64_t dual = cd_dual_info();
        put32(arg(0), uint32_t(dual));
        put32(arg(1), uint32_t(dual >> 32));
        return served(1);
    }
    // Any nonzero argument selects layer 1, which keeps the layer within the range disc_resolve
    // accepts.
    case 84: return served(cd_search(arg(0), arg(1), arg(2) != 0 ? 1 : 0) ? 1 : 0);
    default: return 0;
    }
}

// The whole record reverts, including queued codes and stream position. If the callback lies
// outside the dropped blocks, changes made during the load stand.
void cd_undo(const Iop_Cd& saved, std::span<const Sys_Block> dropped) {
    if (block_find(dropped, uint32_t(iop_cd.callback))) iop_cd = saved;
}

}  // namespace ps2::iop::cdvd
