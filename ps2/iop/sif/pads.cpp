// The pad module as the game's pad library sees it: its RPC servers, and at
// every vertical blank two pad frames per open slot written into the game's
// pad buffers from the host's pad records, with the game's rumble requests
// taken back to the host. Only port 0 has pads: player 1 in slot 0 and,
// through the multitap, players 2 to 4 in slots 1 to 3.
#include <algorithm>
#include <cstring>

#include "core/core.h"
#include "ps2/cpu/cpu_calls.h"
#include "ps2/iop/cards/cards.h"
#include "ps2/iop/sif/sif_internal.h"
#include "ps2/mem/mem.h"

namespace ps2::iop::sif {

// Keeps the pad library's state in tables indexed by port and slot, which commands fill and
// pad_update turns into frames. A nonzero buffer address marks a slot as open; the player behind
// it is worked out anew from the connected flags and the multitap state. Rumble arrives by direct
// command or through a shared IOP area that pad_update polls, and both ways end in pad_set_motors.
// Commands answer by writing into their own request buffer.
Pad_Slot pad_slots[4];
// EE address of each slot's buffer of two 128-byte frames; 0 means closed.
uint32_t pad_area[2][4];
// IOP block of 512 bytes, 64 for each of the 2 x 4 slots; 0 until the first open allocates it.
uint32_t pad_dma_base;
uint32_t btn_mask[2][4];
// For each of the six bytes of a motor command, the motor it drives: 0 small, 1 large, any other
// value none.
uint8_t act_align[4][6];
Mtap mtap;
uint32_t pad_frame;

namespace {

constexpr uint32_t FRAME_SIZE = 128;
// The low 6 bits match data bytes 0-5 of ds2_data_byte, and the full 18 bits add the pressure
// bytes 6-17.
constexpr uint32_t MASK_ANALOG = 0x3F;
constexpr uint32_t MASK_PRESSURE = 0x3FFFF;

// The pressure bytes' buttons, in pad data order (bytes 6-17).
constexpr uint8_t PRESSURE_BUTTON[12] = {5, 7, 4, 6, 12, 13, 14, 15, 10, 11, 8, 9};

bool others_connected() { return pad_slots[1].connected || pad_slots[2].connected || pad_slots[3].connected; }

// Guards the table indexes; the arguments are unsigned, so a negative number from the game fails
// too.
bool slot_ok(uint32_t port, uint32_t slot) { return port <= 1 && slot <= 3; }

// Holds only for an open slot that has a player, so slot 2 fails while the multitap is closed.
bool query_ok(uint32_t port, uint32_t slot) {
    return port == 0 && slot <= 3 && pad_area[0][slot] != 0 && pad_player(0, slot) >= 0;
}

void mtap_status() {
    mem::Guest_Span s = mem::guest_span(mtap.area, FRAME_SIZE);
    if (!s.ok) return;
    buf_set(s.bytes, 0, 1);
    buf_set(s.bytes, 0x18, others_connected() ? 1 : 0);
    buf_set(s.bytes, 0x1C, 0);
}

}  // namespace

// The masks must match exactly: any value but these two, even one with some pressure bits, gives
// the digital id 0x41.
uint8_t pad_mode_id(uint32_t mask) {
    if (mask == MASK_ANALOG) return 0x73;
    if (mask == MASK_PRESSURE) return 0x79;
    return 0x41;
}

// Button bits are inverted, as the controller reports pressed as 0: with only button 5 held, byte
// 0 is 0xDF. Pressure is all or nothing, so byte 6 is then 0xFF.
uint8_t ds2_data_byte(int32_t player, int k) {
    const Pad_Slot& p = pad_slots[player & 3];
    switch (k) {
        case 0: return uint8_t(~p.buttons);
        case 1: return uint8_t(~p.buttons >> 8);
        case 2: return p.right_x;
        case 3: return p.right_y;
        case 4: return p.left_x;
        case 5: return p.left_y;
        default:
            if (k < 6 || k > 17) return 0;
            return (p.buttons >> PRESSURE_BUTTON[k - 6]) & 1 ? 0xFF : 0;
    }
}

// Slot 0 maps to player 0 even when its pad is not connected. The other slots need their own pad
// connected and multitap entry 2 open.
int32_t pad_player(uint32_t port, uint32_t slot) {
    if (port != 0 || slot > 3) return -1;
    if (slot == 0) return 0;
    if (others_connected() && mtap.open[2] && pad_slots[slot].connected) return int32_t(slot);
    return -1;
}

void pad_set_motors(uint32_t port, uint32_t slot, const uint8_t bytes[6]) {
    const int32_t player = pad_player(port, slot);
    if (player < 0) return;
    Pad_Slot& p = pad_slots[player];
    // Both motors are cleared first, so one that no byte is mapped to stops. With the mapping 0, 1
    // and bytes 1, 200, small becomes 1 and large 200.
    p.small_motor = p.large_motor = 0;
    for (int j = 0; j < 6; ++j) {
        if (act_align[slot][j] == 0) p.small_motor = bytes[j];
        else if (act_align[slot][j] == 1) p.large_motor = bytes[j];
    }
}

void pad_write_frame(std::span<uint8_t> f, uint32_t number, int32_t player, uint32_t mask) {
    if (f.size() < FRAME_SIZE) return;
    // Without a player the frame is all zero except its number. With one, the bytes not set below
    // keep their old content.
    if (player < 0) {
        std::fill(f.begin(), f.begin() + FRAME_SIZE, uint8_t(0));
        buf_set(f, 0x58, number);
        return;
    }
    const uint8_t mode = pad_mode_id(mask);
    f[0] = 0;
    f[1] = mode;
    f[2] = ds2_data_byte(player, 0);
    f[3] = ds2_data_byte(player, 1);
    for (int k = 0; k < 4; ++k) f[4 + k] = mode == 0x41 ? 0 : ds2_data_byte(player, 2 + k);
    for (int k = 0; k < 12; ++k) f[8 + k] = mode == 0x79 ? ds2_data_byte(player, 6 + k) : 0;
    static constexpr uint8_t TAIL30[8] = {1, 0, 0, 1, 1, 1, 1, 0x0A};
    std::memcpy(f.data() + 0x30, TAIL30, 8);
    f[0x50] = 4, f[0x51] = 0, f[0x52] = 7, f[0x53] = 0;
    buf_set(f, 0x58, number);
    // The length of the data from byte 0, taken from the id's low digit: 4 for 0x41, 8 for 0x73,
    // 20 for 0x79.
    buf_set(f, 0x60, uint32_t(mode & 0x0F) * 2 + 2);
    const uint8_t info[8] = {2, mode, 3, 1, 2, uint8_t(mode != 0x41), 2, 0};
    std::memcpy(f.data() + 0x64, info, 8);
    f[0x70] = 6, f[0x71] = 0, f[0x72] = 1;
    f[0x79] = 0xFF, f[0x7A] = 0xFF, f[0x7B] = 3, f[0x7C] = 0;
}

// Also called when a port opens and when the multitap area is set, so the frame count can advance
// more than once per vertical blank.
void pad_update() {
    pad_frame += 1;
    for (uint32_t port = 0; port < 2; ++port)
        for (uint32_t slot = 0; slot < 4; ++slot) {
            if (!pad_area[port][slot]) continue;
            if (pad_dma_base) {
                std::span<uint8_t> x = iop_span_w(pad_dma_base + port * 256 + slot * 64, 64);
                if (x.size() == 64) {
                    // The area has two 32-byte halves, each led by a counter, and the higher one
                    // is used. Counters 5 and 6 pick the second half, whose motor bytes start at
                    // 44; a tie picks the first.
                    const size_t half = buf_word(x, 0) < buf_word(x, 32) ? 32 : 0;
                    if (buf_word(x, half + 4)) {
                        pad_set_motors(port, slot, x.data() + half + 12);
                        // Clearing the flag makes each request take effect once.
                        buf_set(x, half + 4, 0);
                    }
                }
            }
            // An open slot on port 1 still gets frames, but empty ones.
            const int32_t player = port == 0 ? pad_player(port, slot) : -1;
            mem::Guest_Span b = mem::guest_span(pad_area[port][slot], 2 * FRAME_SIZE);
            if (!b.ok) continue;  // a buffer the game placed outside EE memory gets nothing
            // The pair gets consecutive numbers: count 3 gives 6 and 7.
            pad_write_frame(b.bytes.first(FRAME_SIZE), pad_frame * 2, player, btn_mask[port][slot]);
            pad_write_frame(b.bytes.subspan(FRAME_SIZE), pad_frame * 2 + 1, player, btn_mask[port][slot]);
        }
    if (mtap.area) mtap_status();
}

void pad_reset() {
    // The reset drops the pad module: no port stays open, so no frame goes
    // on into the buffers of a program that is gone.
    std::memset(pad_area, 0, sizeof pad_area);
    mtap = {};
    for (Pad_Slot& p : pad_slots) p.right_x = p.right_y = p.left_x = p.left_y = 0x80;
    pad_slots[0].connected = 1;
    // 0xFF maps no byte to a motor, so rumble has no effect until command 8 sets a mapping.
    std::memset(act_align, 0xFF, sizeof act_align);
    for (auto& port : btn_mask)
        for (uint32_t& m : port) m = MASK_ANALOG;
    pad_dma_base = 0;
    pad_state_reset();
}

// The first three words are copied before any answer is written, since some answers land on them.
// Which word holds the answer depends on the command.
bool pad_command(uint32_t server, std::span<uint8_t> buf) {
    const uint32_t w0 = buf_word(buf, 0), w1 = buf_word(buf, 4), w2 = buf_word(buf, 8);
    auto set = [&](size_t n, uint32_t v) { buf_set(buf, 4 * n, v); };
    switch (w0) {
        case 1:
        case 0x80000100u: {
            const uint32_t data = buf_word(buf, 16);
            if (ps2::cpu::debug_level > 0) core::eprintf_line("pad: open port %d slot %d data %08x", w1, w2, data);
            if (slot_ok(w1, w2)) {
                pad_area[w1][w2] = data;
                btn_mask[w1][w2] = MASK_ANALOG;
            }
            if (!pad_dma_base) pad_dma_base = sys_alloc(uint32_t(Sys_Alloc::Low), 512, 0);
            if (pad_dma_base && slot_ok(w1, w2)) {
                const uint32_t x = pad_dma_base + w1 * 256 + w2 * 64;
                set(5, x);
                // Zeroed so that old content is not taken for a rumble request by the update that
                // follows.
                std::span<uint8_t> area = iop_span_w(x, 64);
                std::fill(area.begin(), area.end(), uint8_t(0));
            }
            // Fills the game's buffer at once instead of at the next vertical blank, so it must
            // come after the address is stored.
            pad_update();
            set(3, 1);
            return true;
        }
        case 14:
        case 0x8000010Du:
            if (slot_ok(w1, w2)) pad_area[w1][w2] = 0;
            set(3, 1);
            return true;
        case 15:
            std::memset(pad_area, 0, sizeof pad_area);
            set(3, 1);
            return true;
        case 16:
        case 0x80000105u: set(3, 1); return true;
        case 6: set(5, 1); return true;
        case 7:
            if (slot_ok(w1, w2)) pad_set_motors(w1, w2, buf.data() + 12);
            set(5, 1);
            return true;
        case 8:
            if (slot_ok(w1, w2)) {
                const int32_t player = pad_player(w1, w2);
                // Stored by player but read by slot in pad_set_motors; the two agree because
                // pad_player returns the slot number itself.
                if (player >= 0) std::memcpy(act_align[player], buf.data() + 12, 6);
            }
            set(5, 1);
            return true;
        case 9: set(3, query_ok(w1, w2) ? MASK_PRESSURE : 0); return true;
        case 10: {
            const bool ok = query_ok(w1, w2);
            // The game's bits start at the first pressure byte, and the low six are forced on:
            // 0xFFF gives 0x3FFFF and id 0x79, while 0 gives 0x3F and id 0x73.
            if (ok) btn_mask[0][w2] = (buf_word(buf, 12) << 6) | 0x3F;
            set(4, ok ? 1 : 0);
            return true;
        }
        case 11: set(7, query_ok(w1, w2) ? 1 : 0); return true;
        case 12: set(3, 2); return true;
        case 13: set(3, w1 == 0 && others_connected() && mtap.open[2] ? 4 : 1); return true;
        // Reports four slots only on port 0 with the multitap in use, otherwise one.
        case 18: set(3, 0x400); return true;
        case 20:
        case 24: set(2, 1); return true;
        default:
            if (!core::compat_unknown(5, server, w0, 0, 0, 0)) core::eprintf_line("pad: unhandled command %08x", w0);
            set(3, 0);
            return true;
    }
}

bool mtap_command(uint32_t fno, std::span<uint8_t> buf) {
    const uint32_t w0 = buf_word(buf, 0);
    switch (fno) {
        case 1:
        case 2:
            // An entry above 3 is ignored, yet the answer is still 1.
            if (w0 <= 3) mtap.open[w0] = fno == 1;
            buf_set(buf, 4, 1);
            return true;
        case 3: buf_set(buf, 4, w0 == 0 && others_connected() ? 1 : 0); return true;
        case 5: buf_set(buf, 0, 0x310); return true;
        case 6:
            mtap.area = buf_word(buf, 4);
            // Writes the status into the new area immediately; an address of 0 turns the status
            // off.
            pad_update();
            buf_set(buf, 0, 1);
            return true;
        default:
            core::eprintf_line("mtap: unhandled fno %d", fno);
            buf_set(buf, 0, 0);
            return true;
    }
}

// pad_slots is not registered here, as the host writes those records itself.
void pad_snap() {
    CORE_SNAP_ADD(&pad_area);
    CORE_SNAP_ADD(&pad_dma_base);
    CORE_SNAP_ADD(&btn_mask);
    CORE_SNAP_ADD(&act_align);
    CORE_SNAP_ADD(&mtap);
    CORE_SNAP_ADD(&pad_frame);
    cards::dbcman_snap();
    CORE_SNAP_ADD(&ds2);
}

}  // namespace ps2::iop::sif
