// VIF command processing: the stream of VIF codes from DMA, the MFIFO drain
// or the FIFO, carried out code by code. A command that arrives in pieces is
// gathered in the hold buffer; a DIRECT too long to gather streams to the
// GIF as it arrives. A VIF blocks on an interrupt bit (until FBRST.STC) or
// on a refused PATH2 transfer (until the GIF releases it).
#include <algorithm>
#include <cstring>

#include "core/core.h"
#include "ps2/cpu/cpu_calls.h"
#include "ps2/gif/gif.h"
#include "ps2/mem/mem_hw.h"
#include "ps2/vu/vu.h"

namespace ps2::vu {

// State of VIF0 and VIF1. Bytes enter through vif_span, which first finishes a DIRECT being
// streamed, then the command begun in hold, then runs complete commands straight from the caller's
// bytes, and puts an incomplete tail into hold. That order keeps the stream in sequence, so new
// bytes must never be run while older ones still wait.
Vif vifs[2];
bool vif_warned[128];
void (*vif_release_hook)(uint32_t, bool) = nullptr;

namespace {

constexpr uint32_t CMD_MPG = 0x4A;
constexpr uint32_t CMD_DIRECTHL = 0x51;

uint32_t cmd_of(uint32_t code) { return (code >> 24) & 0x7F; }
// Matches 0x50 and 0x51 alike, since both give 0x28 once the lowest bit is shifted out.
bool is_direct(uint32_t code) { return (cmd_of(code) >> 1) == 0x28; }

uint32_t word_at(const uint8_t* p) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
}

// The register blocks lie 0x400 bytes apart: offset 0x80 is 0x10003880 for id 0 and 0x10003C80 for
// id 1.
uint32_t& hw(const Vif& v, uint32_t offset) { return *mem::hw_word(0x10003800 + uint32_t(v.id) * 0x400 + offset); }

// Acts on bit 31 of a code unless bit 0 of the register at 0x20 masks it. Callers run it after the
// command has taken effect, so a stalled VIF resumes with the next command instead of repeating
// this one.
void ibit(Vif& v, uint32_t code) {
    if (!(code >> 31) || (hw(v, 0x20) & 1)) return;
    hw(v, 0x00) |= 0x0C00;
    v.stalled = true;
    mem::intc_raise(4 + uint32_t(v.id));
}

// VU1 works on two buffers in turn: the program gets the old tops as top, and tops moves to the
// other buffer for the next UNPACKs. With base 0x10, ofst 0x100 and dbf false, tops becomes 0x110;
// the start after that sets it back to 0x10. VU0 has only itop to latch.
void micro_start(Vif& v, uint32_t address) {
    v.itop = v.itops;
    if (v.id == 0) return vu0_call_micro(address);
    v.top = v.tops;
    bool old = v.dbf;
    v.dbf = !old;
    v.tops = (v.base + (old ? 0 : v.ofst)) & 0x3FF;
    vu1_start(address);
}

void mpg(Vif& v, uint32_t code, const uint8_t* data) {
    uint32_t num = (code >> 16) & 0xFF;
    size_t bytes = size_t(num == 0 ? 256 : num) * 8;
    std::span<uint8_t> micro = v.vu->micro;
    // The address counts 8-byte instructions and wraps at the memory size. For VU0's 4096 bytes,
    // address 0x1FF with num 2 writes 8 bytes at 4088 and the other 8 at 0.
    size_t at = size_t(code & 0xFFFF) * 8 % micro.size();
    while (bytes != 0) {
        size_t n = std::min(bytes, micro.size() - at);
        std::memcpy(micro.data() + at, data, n);
        data += n;
        bytes -= n;
        at = 0;
    }
    // The contents have changed, so the unit needs a new generation before a program is next
    // looked up.
    micro_gen_bump(int(v.id));
}

// Carries out one complete command; false when the GIF refused DIRECT data.
bool exec(Vif& v, uint32_t code, const uint8_t* data) {
    uint32_t imm = code & 0xFFFF;
    uint32_t cmd = cmd_of(code);
    switch (cmd) {
    case 0x00: break;
    case 0x01:
        v.cl = imm & 0xFF;
        v.wl = imm >> 8;
        break;
    case 0x02:
        // A new offset also restarts the double buffering: the next VU1 start gets top = base and
        // moves tops to base + ofst.
        v.ofst = imm & 0x3FF;
        v.dbf = false;
        v.tops = v.base;
        break;
    case 0x03: v.base = imm & 0x3FF; break;
    case 0x04: v.itops = imm & 0x3FF; break;
    case 0x05: v.mode = imm & 3; break;
    case 0x06: gif::gif_m3p_set((imm >> 15) & 1); break;
    case 0x07:
    case 0x10:
    case 0x11:
    case 0x13: break;
    case 0x14:
    case 0x15: micro_start(v, imm * 8); break;
    // Goes on from the unit's saved tpc, which is already a byte address, unlike the immediate
    // above that is scaled by 8.
    case 0x17: micro_start(v, v.vu->tpc); break;
    case 0x20: v.mask = word_at(data); break;
    case 0x30:
    case 0x31:
        for (int k = 0; k < 4; k++) (cmd == 0x30 ? v.row : v.col)[k] = word_at(data + 4 * k);
        break;
    case CMD_MPG: mpg(v, code, data); break;
    case 0x50:
    case CMD_DIRECTHL: {
        size_t qw = imm == 0 ? 65536 : imm;
        return gif::gif_send(gif::PATH2, std::span<const uint8_t>(data, qw * 16), cmd == CMD_DIRECTHL);
    }
    default:
        if (cmd >= 0x60) {
            vif_unpack(v, code, data);
        } else if (!vif_warned[cmd]) {
            // Reported once per command number. vif_cmd_len counts such a code as a single word,
            // so the loop goes on with the word after it.
            vif_warned[cmd] = true;
            core::eprintf_line("vif%d: unknown code %08x", int(v.id), code);
        }
        break;
    }
    return true;
}

// Carries out the complete commands at the front of n words; answers the
// words consumed.
size_t cmd_loop(Vif& v, const uint8_t* p, size_t n) {
    size_t i = 0;
    while (i < n) {
        uint32_t code = word_at(p + 4 * i);
        uint32_t len = vif_cmd_len(v, code);
        // An incomplete command is left whole and untouched, with no side effects yet. Two words
        // holding code 0x00 and then 0x20 give 1, because 0x20 still lacks its data word.
        if (n - i < len) break;
        hw(v, 0x80) = code;
        if (!exec(v, code, p + 4 * i + 4)) {
            // The index has not moved past the command, so the whole DIRECT is offered again once
            // the GIF releases the VIF.
            v.gif_wait = true;
            break;
        }
        i += len;
        ibit(v, code);
        if (v.stalled) break;
    }
    return i;
}

// Runs the loop over the hold buffer and drops what it carried out.
void hold_loop(Vif& v) {
    // The division rounds down, so the bytes of a split word stay in hold until the rest arrives.
    size_t used = cmd_loop(v, v.hold.data(), v.hold.size() / 4);
    v.hold.erase(v.hold.begin(), v.hold.begin() + ptrdiff_t(used * 4));
}

bool direct_start(Vif& v, uint32_t code) {
    // Streaming begins only on an idle GIF; otherwise the command is gathered in full like the
    // others and sent in one piece.
    if (!is_direct(code) || !gif::gif_idle()) return false;
    hw(v, 0x80) = code;
    v.direct_left = (code & 0xFFFF) == 0 ? 0x40000 : int64_t(code & 0xFFFF) * 4;
    v.direct_code = code;
    return true;
}

// Passes DIRECT data on as it arrives; answers the bytes consumed.
size_t direct_rest(Vif& v, std::span<const uint8_t> bytes) {
    // The GIF takes whole quadwords, so hold is filled up to one first and the rest is sent in
    // place. With 6 bytes held, 8 words left and 40 new bytes, 10 bytes complete the first
    // quadword, 16 go directly, and the answer is 26; the other 14 belong to the next command.
    bool hl = cmd_of(v.direct_code) == CMD_DIRECTHL;
    size_t taken = 0;
    if (!v.hold.empty()) {
        size_t missing = size_t(v.direct_left) * 4 - std::min(v.hold.size(), size_t(v.direct_left) * 4);
        size_t t = std::min({(16 - v.hold.size() % 16) % 16, missing, bytes.size()});
        v.hold.insert(v.hold.end(), bytes.begin(), bytes.begin() + ptrdiff_t(t));
        taken = t;
        size_t qw = std::min(v.hold.size() / 16, size_t(v.direct_left) / 4);
        if (qw != 0) {
            if (!gif::gif_send(gif::PATH2, std::span<const uint8_t>(v.hold.data(), qw * 16), hl)) {
                v.gif_wait = true;
                // The bytes just added are in hold now and must count as consumed, or the caller
                // would offer them twice.
                return taken;
            }
            v.direct_left -= int64_t(qw) * 4;
            v.hold.erase(v.hold.begin(), v.hold.begin() + ptrdiff_t(qw * 16));
        }
        // A fragment left here means the input ran out inside a quadword. With direct_left at 0,
        // bytes still in hold are later commands, and the interrupt bit below is still due.
        if (v.direct_left != 0 && !v.hold.empty()) return taken;
    }
    std::span<const uint8_t> rest = bytes.subspan(taken);
    size_t qw = std::min(rest.size() / 16, size_t(v.direct_left) / 4);
    if (qw != 0) {
        if (!gif::gif_send(gif::PATH2, rest.first(qw * 16), hl)) {
            v.gif_wait = true;
            return taken;
        }
        v.direct_left -= int64_t(qw) * 4;
        taken += qw * 16;
    }
    if (v.direct_left != 0) {
        // Data still due means that fewer than 16 bytes remain, which wait in hold for the rest of
        // their quadword.
        size_t n = std::min(rest.size() - qw * 16, size_t(v.direct_left) * 4);
        v.hold.insert(v.hold.end(), rest.begin() + ptrdiff_t(qw * 16), rest.begin() + ptrdiff_t(qw * 16 + n));
        return taken + n;
    }
    // The interrupt bit counts only after the last data word has gone out.
    ibit(v, v.direct_code);
    return taken;
}

// Continues the incomplete command at the front of the hold buffer with new
// bytes; answers how many of them it used.
size_t hold_run(Vif& v, std::span<const uint8_t> bytes) {
    // Bytes that arrived while the VIF was blocked can hold complete commands, which come before
    // the new input.
    hold_loop(v);
    if (v.hold.empty() || vif_blocked(v)) return 0;
    uint32_t c = word_at(v.hold.data());
    if (direct_start(v, c)) {
        v.hold.erase(v.hold.begin(), v.hold.begin() + 4);
        return direct_rest(v, bytes);
    }
    // Above 0 here, since hold_loop would have run a complete command. An MPG with num 1 is 12
    // bytes long, so with only its code held, 8 are needed.
    size_t need = size_t(vif_cmd_len(v, c)) * 4 - v.hold.size();
    if (bytes.size() < need) {
        v.hold.insert(v.hold.end(), bytes.begin(), bytes.end());
        return bytes.size();
    }
    if (v.hold.size() == 4) {
        // Only the code waits: its data is read in place from the new bytes.
        hw(v, 0x80) = c;
        if (!exec(v, c, bytes.data())) {
            v.gif_wait = true;
            // The code stays in hold and the data stays with the caller, so the retry finds both.
            return 0;
        }
        v.hold.clear();
        ibit(v, c);
        return need;
    }
    // Takes only what completes this command; span_run reads what follows in place.
    v.hold.insert(v.hold.end(), bytes.begin(), bytes.begin() + ptrdiff_t(need));
    hold_loop(v);
    return need;
}

size_t span_run(Vif& v, std::span<const uint8_t> bytes) {
    if (vif_blocked(v)) return 0;
    size_t used = 0;
    if (v.direct_left != 0) {
        used = direct_rest(v, bytes);
        if (v.direct_left != 0 || vif_blocked(v)) return used;
    }
    if (!v.hold.empty()) {
        used += hold_run(v, bytes.subspan(used));
        // Whatever still waits is older than the remaining bytes, so they must not overtake it.
        if (!v.hold.empty() || vif_blocked(v) || v.direct_left != 0) return used;
    }
    std::span<const uint8_t> rest = bytes.subspan(used);
    size_t words = cmd_loop(v, rest.data(), rest.size() / 4);
    used += words * 4;
    // A blocked VIF leaves the rest unconsumed, so that the caller decides where it waits.
    if (used == bytes.size() || vif_blocked(v)) return used;
    rest = bytes.subspan(used);
    if (rest.size() >= 4 && direct_start(v, word_at(rest.data()))) return used + 4 + direct_rest(v, rest.subspan(4));
    v.hold.insert(v.hold.end(), rest.begin(), rest.end());
    return bytes.size();
}

}  // namespace

bool vif_blocked(const Vif& v) { return v.stalled || v.gif_wait; }

uint32_t vif_cmd_len(const Vif& v, uint32_t code) {
    uint32_t cmd = cmd_of(code);
    if (cmd >= 0x60) return 1 + unpack_words(v, cmd, (code >> 16) & 0xFF);
    if (cmd == 0x20) return 2;
    if ((cmd >> 1) == 0x18) return 5;
    if (cmd == CMD_MPG) {
        uint32_t num = (code >> 16) & 0xFF;
        // A num of 0 means 256 instructions of two words each, 513 words with the code.
        return (num == 0 ? 256 : num) * 2 + 1;
    }
    if ((cmd >> 1) == 0x28) {
        uint32_t imm = code & 0xFFFF;
        return (imm == 0 ? 65536 : imm) * 4 + 1;
    }
    return 1;
}

size_t vif_span(Vif& v, std::span<const uint8_t> bytes) {
    uint64_t t = cpu::prof_begin();
    size_t used = span_run(v, bytes);
    cpu::prof_end(cpu::VIF, t);
    return used;
}

void vif_feed(uint32_t id, std::span<const uint8_t> bytes) {
    Vif& v = vifs[id & 1];
    size_t used = vif_span(v, bytes);
    // Nothing is lost when the VIF is blocked: span_run answers 0 and all the bytes join the end
    // of hold in order.
    v.hold.insert(v.hold.end(), bytes.begin() + ptrdiff_t(used), bytes.end());
}

void vif_resume(Vif& v) {
    // An empty span carries on with held data alone. That may block the VIF again, hence the test
    // before the hook is called.
    vif_span(v, {});
    if (!vif_blocked(v) && vif_release_hook) vif_release_hook(uint32_t(v.id), false);
}

void vif1_gif_done() {
    vifs[1].gif_wait = false;
    // An interrupt stall outlasts the GIF's release; vif_fbrst resumes the VIF in that case.
    if (!vifs[1].stalled) vif_resume(vifs[1]);
}

void vif_fbrst(uint32_t id, uint32_t value) {
    Vif& v = vifs[id & 1];
    // Bit 0 wins over bit 3. It drops held bytes and a DIRECT under way, but leaves settings such
    // as cl, mask and row as they are.
    if (value & 1) {
        v.hold.clear();
        v.stalled = v.gif_wait = false;
        v.direct_left = 0;
        if (v.id == 1) gif::gif_p2_reset();
        hw(v, 0x00) &= ~0x3F00u;
        if (vif_release_hook) vif_release_hook(uint32_t(v.id), true);
    } else if (value & 8) {
        hw(v, 0x00) &= ~0x3F00u;
        if (v.stalled) {
            // Cleared before resuming, as span_run does nothing on a blocked VIF. While the GIF
            // still refuses data, the resume is left to vif1_gif_done.
            v.stalled = false;
            if (!v.gif_wait) vif_resume(v);
        }
    }
}

void vif_reset() {
    for (int n = 0; n < 2; n++) {
        vifs[n] = Vif{};
        vifs[n].id = n;
        vifs[n].vu = n == 0 ? &vu0 : &vu1;
        vifs[n].cl = vifs[n].wl = 1;
    }
    // Without this hook a refused PATH2 transfer would leave VIF1 waiting, as only the hook or a
    // reset clears gif_wait.
    gif::gif_release_hook = vif1_gif_done;
}

void vif_snap() {
    CORE_SNAP_ADD(&vifs);
    CORE_SNAP_ADD(&vif_warned);
}

}  // namespace ps2::vu
