// The SIO2 manager (the IOP library "sio2man") for modules that talk to the
// controller ports themselves: raw command packets to the devices, answered
// byte by byte by a DualShock 2 on port 0 that reads the same host pad as
// the pad module does; every other device answers as absent. Its lock
// functions are the IOP kernel's lock.
#include <algorithm>
#include <cstring>

#include "core/core.h"
#include "ps2/iop/sif/sif_internal.h"
#include "psx/cpu/cpu.h"

namespace ps2::iop::sif {

// A transfer record in IOP memory describes up to 16 packets, and sio2_transfer feeds each
// controller packet on port 0 byte by byte to ds2_byte. That is a state machine over ds2: position
// 1 latches the command and later positions act on it, so bytes must arrive in order. Mode, motor
// mapping and mask persist between packets. pad_state_reset sets the starting values, and
// sio2man_fn is how IOP code reaches the transfer.
Ds2 ds2;

namespace {

// Sits above the 32-bit result, so a served call that returns 0 differs from an unserved one,
// which is plain 0.
constexpr uint64_t SERVED = 1ull << 32;

// Valid for j from 3 to 8 only; the caller must rule out other positions.
uint8_t model_byte(int j) {
    static constexpr uint8_t MASK_ANSWER[6] = {0xFF, 0xFF, 0x03, 0x00, 0x00, 0x5A};
    return MASK_ANSWER[j - 3];
}

}  // namespace

void pad_state_reset() {
    ds2 = {};
    ds2.mode = 0x41;
    // 0 would map every position to the small motor; 0xFF maps to none.
    std::memset(ds2.align, 0xFF, sizeof ds2.align);
}

uint8_t ds2_byte(int j, uint8_t b) {
    if (j == 1) {
        ds2.command = b;
        // Command 0x43 can change config at byte 3, but the rest of that packet must answer for
        // the state it began in. On leaving config mode, config is already false while these bytes
        // still answer 0.
        ds2.command_config = ds2.config;
        return ds2.config ? 0xF3 : ds2.mode;
    }
    if (j == 2) return 0x5A;
    if (j < 3) return 0;
    const bool info = ds2.info != 0;
    switch (ds2.command) {
        case 0x40: return j == 5 ? 2 : j == 8 ? 0x5A : 0;
        case 0x41: return ds2.mode == 0x41 || j >= 9 ? 0 : model_byte(j);
        case 0x42:
            if (j <= 8) {
                // Positions 3 to 8 pick align entries 0 to 5, where 1 routes the byte to the large
                // motor and 0 its lowest bit to the small one.
                Pad_Slot& p = pad_slots[0];
                if (ds2.align[j - 3] == 1) p.large_motor = b;
                else if (ds2.align[j - 3] == 0) p.small_motor = b & 1;
            }
            return ds2_data_byte(0, j - 3);
        case 0x43:
            if (j == 3) ds2.config = b != 0;
            return ds2.command_config ? 0 : ds2_data_byte(0, j - 3);
        case 0x44:
            if (j == 3) {
                ds2.analog = b;
                ds2.mode = b ? 0x73 : 0x41;
            } else if (j == 4) {
                ds2.lock = b == 3;
            }
            return 0;
        case 0x45:
            switch (j) {
                case 3: return 3;
                case 4:
                case 6: return 2;
                case 5: return ds2.analog;
                case 7: return 1;
                default: return 0;
            }
        case 0x46:
            switch (j) {
                // Stored at byte 3 and read back by the later bytes of the same packet, which
                // therefore describe the entry just selected.
                case 3: ds2.info = b != 0; return 0;
                case 5: return 1;
                case 6: return info ? 1 : 2;
                case 7: return info ? 1 : 0;
                case 8: return info ? 20 : 10;
                default: return 0;
            }
        case 0x47: return j == 5 ? 2 : j == 7 ? 1 : 0;
        case 0x4C:
            if (j == 3) {
                ds2.info = b != 0;
                return 0;
            }
            return j == 6 ? (info ? 7 : 4) : 0;
        case 0x4D: {
            // The align table has six entries, so positions past 8 must not index it.
            if (j >= 9) return 0xFF;
            const uint8_t old = ds2.align[j - 3];
            ds2.align[j - 3] = b;
            return old;
        }
        case 0x4F:
            if (j == 3) ds2.mask = (ds2.mask & ~0xFFu) | b;
            else if (j == 4) ds2.mask = (ds2.mask & ~0xFF00u) | uint32_t(b) << 8;
            else if (j == 5) {
                // The mask arrives low byte first, so mode and analog are worked out only now that
                // it is complete: FF FF 03 gives 0x3FFFF and sets analog.
                ds2.mask = uint32_t(b) << 16 | (ds2.mask & 0xFFFF);
                ds2.mode = pad_mode_id(ds2.mask);
                ds2.analog = ds2.mask == 63 || ds2.mask == 0x3FFFF ? 1 : 0;
            }
            return j == 8 ? 0x5A : 0;
        default: return 0;
    }
}

void sio2_transfer(uint32_t record) {
    std::span<uint8_t> send = iop_ram_span_w(iop_rd32(record + 116), iop_rd32(record + 108));
    std::span<uint8_t> recv = iop_ram_span_w(iop_rd32(record + 120), iop_rd32(record + 112));
    uint32_t status = 0;
    size_t sp = 0, rp = 0;
    for (uint32_t i = 0; i < 16; ++i) {
        // The low two bits are the port, bits 8-16 the send length and bits 18-26 the receive
        // length: 0x240900 means port 0 with 9 bytes each way. A zero word ends the list.
        const uint32_t ctrl = iop_rd32(record + 40 + 4 * i);
        if (ctrl == 0) break;
        const uint32_t port = ctrl & 3;
        // Both lengths are cut to what is left of the buffers, so sp and rp cannot run past the
        // end.
        const size_t n = std::min<size_t>((ctrl >> 8) & 0x1FF, send.size() - sp);
        const size_t m = std::min<size_t>((ctrl >> 18) & 0x1FF, recv.size() - rp);
        // Absent devices leave this fill as their answer, and so does byte 0 of a pad's answer,
        // since the loop below starts at 1.
        std::fill(recv.begin() + ptrdiff_t(rp), recv.begin() + ptrdiff_t(rp + m), uint8_t(0xFF));
        if (n == 0 || send[sp] != 0x01) {
            status = 0x1D100;
        } else {
            if (status & 0x100) status = (status & ~0x300u) | 0x200;
            else status |= 0x100;
            if (port != 0 || !pad_slots[0].connected) {
                status |= port == 0 ? 0x1D000 : 0x2D000;
            } else {
                status |= 0x1000;
                for (size_t j = 1; j < n; ++j) {
                    // Called even when the answer has no room for the byte, because the byte sent
                    // may still change the pad's state.
                    const uint8_t a = ds2_byte(int(j), send[sp + j]);
                    if (j < m) recv[rp + j] = a;
                }
            }
        }
        sp += n;
        rp += m;
    }
    iop_wr32(record, status);
    iop_wr32(record + 36, 15);
    iop_wr32(record + 104, 0);
}

uint64_t sio2man_fn(uint32_t fno) {
    const uint32_t a0 = uint32_t(psx::cpu::state.r[4]);
    switch (fno) {
        case 25:
        case 51:
            // Such a record is turned down before anything in it is written.
            if (iop_rd32(a0 + 124) != 0 || iop_rd32(a0 + 136) != 0) return 0;
            sio2_transfer(a0);
            return SERVED | 1;
        // The cast to 32 bits keeps a negative result from spreading into the SERVED bit and
        // above.
        case 61:
        case 63: return SERVED | uint32_t(th_lock_wait());
        case 62:
            th_lock_signal();
            return SERVED;
        case 23:
        case 24:
        case 26:
        case 46:
        case 47:
        case 48:
        case 49:
        case 50:
        case 52: return SERVED;
        default: return 0;
    }
}

}  // namespace ps2::iop::sif
