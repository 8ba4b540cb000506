// The host's disc servers, which the EE's disc library calls through SIF
// RPC (drive queries, sector reads into EE or IOP memory, file searches),
// and the IOP heap server behind the EE's IOP memory calls.
#include <algorithm>
#include <cstring>
#include <vector>

#include "core/core.h"
#include "ps2/cpu/cpu_calls.h"
#include "ps2/iop/cdvd/cdvd.h"
#include "ps2/iop/sif/sif_internal.h"

namespace ps2::iop::sif {

// Answers the EE's disc and IOP-heap calls. Each server function gets a function number and the
// call's buffer, reads its arguments from that buffer and writes its answer back over the start of
// it, so arguments must be read before the answer is stored. A true result means the call was
// handled, even when the answer reports failure; false means it was not. Sector data goes through
// a host buffer into EE or IOP memory, and reads also set sif.call_hold. iop_heap_last is shared
// by the heap functions: it keeps the address of the latest successful function 1 allocation until
// that address is freed.
uint32_t iop_heap_last;

namespace {

constexpr uint32_t SECTOR = 2048;
// 1024 sectors of 2048 bytes are 0x200000 bytes, the whole of IOP RAM, so a larger count could
// only run past its end.
constexpr uint32_t IOP_READ_MAX = 1024;  // sectors one IOP read copies at most
// A read into EE memory is refused past this many sectors: the whole of EE
// RAM, so the count can never make the host buffer larger than the target.
constexpr uint64_t EE_READ_MAX = 0x2000000 / SECTOR;

// Sectors into EE memory, refused whole when they do not fit there.
void disc_read(uint32_t lsn, uint32_t count, uint32_t dst) {
    // The product is taken in 64 bits: 0x200000 sectors would be 0x100000000 bytes, which is 0 in
    // 32 bits and would pass the range check.
    const uint64_t bytes = uint64_t(count) * SECTOR;
    // This test comes before the vector is made, so a count from the guest cannot ask for more
    // than 32 MiB of host memory.
    if (count > EE_READ_MAX || !ee_range_ok(dst, bytes)) {
        core::eprintf_line("cdvd: read of %d sectors into %08x lies outside EE memory", count, dst);
        return;
    }
    std::vector<uint8_t> data(static_cast<size_t>(bytes));
    cdvd::disc_sectors_read(lsn, data);
    ee_write(dst, data, "cdvd read buffer");
    cdvd::gd_lsn_load(cdvd::GD_EE, lsn, dst, data);
}

bool sector_read(uint32_t fno, std::span<uint8_t> buf) {
    const uint32_t lsn = buf_word(buf, 0), count = buf_word(buf, 4), dst = buf_word(buf, 8);
    // A buffer of 14 bytes or fewer has no pattern byte and counts as pattern 0, the one value
    // that is served.
    const uint8_t pattern = buf.size() > 14 ? buf[14] : 0;
    if (pattern != 0) {
        core::eprintf_line(fno == 1 ? "cdvd: read with data pattern %d" : "cdvd: IOP read with data pattern %d",
                           pattern);
        return false;
    }
    if (fno == 1) {
        if (ps2::cpu::debug_level > 0) core::eprintf_line("cdvd: read lsn %x sectors %d -> %08x", lsn, count, dst);
        disc_read(lsn, count, dst);
        // The word at 16 is an optional EE address. When it is not 0, eight zero bytes go there
        // after the sector data is in place.
        const uint32_t status = buf_word(buf, 16);
        if (status) {
            const uint8_t zero[8] = {};
            ee_write(status, zero, "cdvd read status");
        }
    } else {
        if (ps2::cpu::debug_level > 0) core::eprintf_line("cdvd: IOP read lsn %x sectors %d -> %x", lsn, count, dst);
        uint8_t sector[SECTOR];
        // Sectors are copied one by one through a stack buffer, and a count above the limit is cut
        // to 1024 without an error.
        for (uint32_t i = 0; i < std::min(count, IOP_READ_MAX); ++i) {
            cdvd::disc_sectors_read(lsn + i, sector);
            // The copy takes its length from the span returned here, so a span shorter than a
            // sector receives just the bytes it can hold.
            std::span<uint8_t> to = iop_ram_span_w(dst + SECTOR * i, SECTOR);
            std::memcpy(to.data(), sector, to.size());
            cdvd::gd_lsn_load(cdvd::GD_IOP, lsn + i, dst + SECTOR * i, to);
        }
    }
    sif.call_hold = SIF_MS;
    buf_set(buf, 0, 1);
    return true;
}

// The send size selects the packet layout. With 296 or 300 bytes the name is at 36, the EE address
// at 292 and the record has 36 bytes; otherwise they are 32, 288 and 32. Only the 300-byte form
// carries a layer, at 296, which is why the buffer must hold 300 bytes.
bool search(std::span<uint8_t> buf, uint32_t send_size) {
    if (buf.size() < 300) return false;
    const bool shifted = send_size == 296 || send_size == 300;
    const size_t name_at = shifted ? 36 : 32, addr_at = shifted ? 292 : 288;
    const std::string name = buf_text(buf, name_at, 256);
    const int layer = send_size == 300 ? int(buf_word(buf, 296)) : 0;
    uint8_t rec[cdvd::CD_RECORD_SIZE];
    // A missing file is still a handled call: word 0 becomes 0, true is returned and the EE's
    // record is left untouched.
    if (!cdvd::cd_lookup(name, layer, rec)) {
        core::eprintf_line("cdvd: search %q not found", name);
        buf_set(buf, 0, 0);
        return true;
    }
    if (ps2::cpu::debug_level > 0)
        core::eprintf_line("cdvd: search %q -> lsn %x size %d", name, buf_word(rec, 0), buf_word(rec, 4));
    ee_write(buf_word(buf, addr_at), std::span<const uint8_t>(rec, shifted ? 36 : 32), "cdvd search record");
    buf_set(buf, 0, 1);
    return true;
}

}  // namespace

bool cdvd_server_592(uint32_t fno, std::span<uint8_t> buf, uint32_t) {
    if (fno != 0) return false;
    const uint32_t w[4] = {1, 0, 0, 255};
    for (size_t i = 0; i < 4; ++i) buf_set(buf, 4 * i, w[i]);
    return true;
}

bool cdvd_server_593(uint32_t fno, std::span<uint8_t> buf, uint32_t) {
    switch (fno) {
        case 1:
            buf_set(buf, 0, 1);
            cdvd::cd_clock(buf.subspan(4));
            return true;
        case 3: buf_set(buf, 0, cdvd::cd_disc_type()); return true;
        case 4: buf_set(buf, 0, 0); return true;
        case 5:
            buf_set(buf, 0, 1);
            buf_set(buf, 4, 0);
            return true;
        case 12: buf_set(buf, 0, cdvd::cd_status()); return true;
        case 22:
        case 34:
        case 35: buf_set(buf, 0, 1); return true;
        case 39: {
            buf_set(buf, 0, 1);
            const uint64_t dl = cdvd::cd_dual_info();
            // The 64-bit value sits at byte 4, which need not be aligned for it, hence the memcpy;
            // the buffer must hold at least 12 bytes.
            std::memcpy(buf.data() + 4, &dl, 8);
            return true;
        }
        default: return false;
    }
}

bool cdvd_server_595(uint32_t fno, std::span<uint8_t> buf, uint32_t) {
    switch (fno) {
        case 1:
        case 13: return sector_read(fno, buf);
        case 5:
            cdvd::disc_flag_clear();
            buf_set(buf, 0, 1);
            return true;
        // cd_stream_command decides what the command does, and any sectors it asks for are read
        // here to the address in word 8. Word 0 is an argument as well as the answer, so it is
        // stored last. The hold comes from the stream, not from SIF_MS.
        case 9: {
            const cdvd::Cd_Stream st = cdvd::cd_stream_command(buf_word(buf, 12), buf_word(buf, 0), buf_word(buf, 4));
            if (st.read_count) disc_read(st.read_lsn, st.read_count, buf_word(buf, 8));
            sif.call_hold = st.delay;
            buf_set(buf, 0, uint32_t(st.answer));
            return true;
        }
        case 14: buf_set(buf, 0, 2); return true;
        default: return false;
    }
}

bool cdvd_server_596(uint32_t, std::span<uint8_t>, uint32_t) { return false; }

bool cdvd_server_597(uint32_t fno, std::span<uint8_t> buf, uint32_t send_size) {
    return fno == 0 && search(buf, send_size);
}

bool cdvd_server_59a(uint32_t fno, std::span<uint8_t> buf, uint32_t) {
    if (fno != 0) return false;
    buf_set(buf, 0, 2);
    return true;
}

bool heap_server(uint32_t fno, std::span<uint8_t> buf, uint32_t) {
    switch (fno) {
        case 1: {
            const uint32_t size = buf_word(buf, 0);
            const uint32_t a = sys_alloc(uint32_t(Sys_Alloc::Low), size, 0);
            // A failed allocation returns 0 and leaves the earlier address as the newest.
            if (a) iop_heap_last = a;
            if (ps2::cpu::debug_level > 0)
                core::eprintf_line("sif: iop heap alloc %x -> %x", uint32_t((uint64_t(size) + 255) & ~uint64_t(255)), a);
            buf_set(buf, 0, a);
            return true;
        }
        case 2: {
            const uint32_t a = buf_word(buf, 0);
            // The test for 0 matters because iop_heap_last is itself 0 when no block is
            // remembered; without it, freeing address 0 would count as the newest.
            const bool newest = a != 0 && a == iop_heap_last;
            const bool freed = sys_free(a);
            if (newest) iop_heap_last = 0;
            if (ps2::cpu::debug_level > 0) {
                core::eprintf_line("sif: iop heap free %x", a);
                if (freed && !newest) core::eprintf_line("sif: iop heap free %x not newest", a);
            }
            buf_set(buf, 0, 0);
            return true;
        }
        case 4: {
            // The mask drops the segment bits of a MIPS address, so 0xA0012000 and 0x80012000 both
            // become 0x00012000.
            const uint32_t size = buf_word(buf, 0), type = buf_word(buf, 4), addr = buf_word(buf, 8) & 0x1FFFFFFF;
            if (type > 2) {
                buf_set(buf, 0, 0);
                return true;
            }
            const uint32_t a = sys_alloc(type, size, addr);
            if (ps2::cpu::debug_level > 0)
                core::eprintf_line("sif: iop heap alloc %d %x at %x -> %x", type, size, addr, a);
            buf_set(buf, 0, a);
            return true;
        }
        default: return false;
    }
}

}  // namespace ps2::iop::sif
