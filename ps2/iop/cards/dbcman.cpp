// The controller manager (the game's Dbc_Manager module, served by the
// host): sockets that the game opens on it attach to four endpoints (two pad
// ports, two card ports), a flag buffer in EE memory says which are
// attached, and every vertical blank each pad socket gets its pad data in
// one of its two EE buffers. The module's version picks which RPC functions
// exist; the pad and card driver modules set the pad mode and the card
// protocol by being loaded.
#include <algorithm>
#include <cstring>

#include "ps2/cpu/cpu_calls.h"
#include "ps2/iop/cards/cards_internal.h"
#include "ps2/iop/loader/loader.h"
#include "ps2/iop/sif/sif.h"

namespace ps2::iop::cards {

using sif::buf_set;
using sif::buf_word;

// One object holds the sockets, the flag buffer address, the pad mode, the frame counters and the
// version choice, so dbcman_snap can register all of it by address in one go.
Dbc dbc;
Mc2 mc2;

namespace {

// Errors are negative so that a game can tell them from the socket numbers 0 to 15 and the
// endpoint numbers 0 to 3 that share the same result word.
constexpr int32_t E_NO_SOCKET = -21, E_BAD_SOCKET = -22, E_NO_ENDPOINT = -23, E_NO_DEVICE = -12;
constexpr uint8_t COMPAT_SERVER_FNO = 5;

// What one module version serves: base is subtracted from a function number to get d, version is
// the answer to function 99, result_at is the byte offset of function 26's result, and the three
// flags switch on the extra command servers.
struct Dbc_Set {
    uint64_t served[2];  // bit d: function base + d
    uint32_t base, version, result_at;
    bool s131b, s131c, s131e;
};
// Positions must stay within 0 to 63, which is why function 99 is written apart as bit 99 - 64 =
// 35 of the second word.
constexpr uint64_t bits(std::initializer_list<int> ds) {
    uint64_t v = 0;
    for (int d : ds) v |= uint64_t(1) << d;
    return v;
}
// Rows pair up with SET_NAMES, since both are indexed by the same servers value. The all-ones mask
// of the first row is also what served() takes to mean that no function number is refused.
constexpr Dbc_Set dbc_sets[3] = {
    {{~0ull, ~0ull}, 0x1300, 0x310, 140, false, true, true},
    {{bits({1, 2, 3, 4, 26}), uint64_t(1) << (99 - 64)}, 0x1300, 0x310, 524, true, true, false},
    {{bits({1, 2, 3, 4, 23, 26}), uint64_t(1) << (99 - 64)}, 0x900, 0x202, 140, false, false, false},
};
constexpr const char* SET_NAMES[3] = {"Fast", "Sid_131b", "Sid_900"};

// One bit per function offset, so each unserved function is logged once; offsets of 127 and above
// share the last bit.
uint64_t dbc_warned[2];
bool version_warned, image_warned;

const Dbc_Set& set() { return dbc_sets[int(dbc.servers) % 3]; }
const char* set_name() { return SET_NAMES[int(dbc.servers) % 3]; }

// A function number below the base wraps to a huge d (0x8FF with base 0x900 gives 0xFFFFFFFF), so
// it lands in the d > 127 branch instead of indexing past the two words.
bool served(const Dbc_Set& s, uint32_t d) {
    const bool all = s.served[0] == ~0ull && s.served[1] == ~0ull;
    if (d > 127) return all;
    return (s.served[d / 64] >> (d % 64)) & 1;
}

// The driver must be -1 for "not attached", because 0 is a valid endpoint index.
void socket_clear(Dbc_Socket& s) {
    s = {};
    s.driver = -1;
}

// The top byte must be 1 and the next byte 1 to 3; those two and the low 14 bits form the key. For
// example 0x0103000B gives 3 * 256 + 0x0B = 0x30B. The cases that answer with data put its byte
// count at byte 8 and the data from byte 12.
int32_t pad_command(const Dbc_Endpoint& ep, uint32_t command, std::span<uint8_t> buf, size_t len) {
    if (command >> 24 != 0x01) return -1;
    const uint32_t mid = (command >> 16) & 0xFF;
    if (mid < 1 || mid > 3) return -2;
    const uint32_t key = mid * 256 + command % 16384;
    switch (key) {
        case 0x102:
            buf_set(buf, 8, 4);
            buf_set(buf, 12, dbc.pad.id);
            return 1;
        case 0x10C:
            buf_set(buf, 8, 1);
            if (buf.size() > 12) buf[12] = 1;
            return 1;
        case 0x202:
            buf_set(buf, 8, 4);
            if (buf.size() >= 16) std::memcpy(buf.data() + 12, dbc.pad.filler, 4);
            return 1;
        case 0x302:
            buf_set(buf, 8, 1);
            if (buf.size() > 12) buf[12] = 3;
            return 1;
        case 0x30B: {
            const uint32_t p = buf_word(buf, 16);
            // The length is tested first because len - 20 would wrap for a short buffer. It also
            // makes bytes 20 and 21 readable, and p < len - 20 keeps the selector at 20 + p inside
            // the buffer.
            if (len < 22 || p >= len - 20) return -1;
            const uint8_t which = buf[20 + p], b20 = buf[20], b21 = buf[21];
            const int32_t player = sif::pad_player(uint32_t(ep.port), 0);
            // With no player on the port the command still succeeds; there is just no motor to
            // set.
            sif::Pad_Slot* pad = player >= 0 ? &sif::pad_slots[player] : nullptr;
            switch (which) {
                case 3:
                    // Both motors are packed: bit 0 is the small one and the next eight bits,
                    // running into the second byte, are the large one. Bytes 0x81, 0x01 give small
                    // 1 and large 128 + 64 = 192.
                    if (pad) pad->small_motor = b20 % 2, pad->large_motor = uint8_t((b21 * 128 + b20 / 2) % 256);
                    break;
                case 2:
                    if (pad) pad->large_motor = b20;
                    break;
                case 1:
                    if (pad) pad->small_motor = b20 % 2;
                    break;
                default: return -1;
            }
            return 1;
        }
        default:
            if (!core::compat_unknown(COMPAT_SERVER_FNO, 0x80001300u, command, 0, 0, 0))
                core::eprintf_line("dbcman: unhandled pad command %08x", command);
            return -3;
    }
}

// The device-command servers that carry their result at a fixed offset.
bool cmd_at(std::span<uint8_t> buf, uint32_t send, uint32_t limit, size_t at) {
    // An oversized request or a short buffer is left untouched yet counts as served. Each caller's
    // limit is at least at + 4, so past this test the result word fits.
    if (send > limit || buf.size() < limit) return true;
    buf_set(buf, at, uint32_t(dbc_cmd(buf_word(buf, 0), buf_word(buf, 4), buf, send, false)));
    return true;
}

}  // namespace

// A card endpoint's port less 2 is the raw card's index; a pad endpoint counts as connected while
// some player is mapped to its port.
bool dbc_connected(int j) {
    const Dbc_Endpoint& e = dbc_endpoints[j];
    if (e.type == 2) return mcraw_present(e.port - 2);
    return sif::pad_player(uint32_t(e.port), 0) >= 0;
}

// Rebuilds every attachment from scratch in socket order, so lower sockets choose first and no
// endpoint goes to two sockets. Closing one socket can therefore move another onto the freed
// endpoint. The return value says whether any driver changed, which lets the vertical blank skip
// needless flag writes.
bool dbc_assign() {
    bool taken[4] = {};
    bool changed = false;
    for (Dbc_Socket& s : dbc.sockets) {
        int32_t pick = -1;
        if (s.used)
            for (int j = 0; j < 4 && pick < 0; ++j) {
                const Dbc_Endpoint& e = dbc_endpoints[j];
                if (taken[j] || !dbc_connected(j)) continue;
                // Each flag bit turns on one filter; a socket with no bits set takes the first
                // free connected endpoint. A filter on slot, sub or name only lets through zero or
                // empty values, so asking for anything else never attaches.
                if ((s.flags & 1) && e.type != s.type) continue;
                if ((s.flags & 2) && (e.port != s.port || s.slot != 0)) continue;
                if ((s.flags & 4) && s.sub != 0) continue;
                if ((s.flags & 8) && s.name[0] != 0) continue;
                pick = j;
                taken[j] = true;
            }
        if (s.driver != pick) changed = true;
        s.driver = pick;
    }
    return changed;
}

// Writes one word per socket, all ones when attached and zero when not. A zero address means the
// game has not given a buffer yet.
void dbc_flags_push() {
    if (!dbc.flag_buf) return;
    uint8_t words[64];
    for (int i = 0; i < 16; ++i) {
        const uint32_t v = dbc.sockets[i].driver >= 0 ? 0xFFFFFFFFu : 0;
        std::memcpy(words + 4 * i, &v, 4);
    }
    sif::ee_write(uint32_t(dbc.flag_buf), words, "controller flag buffer");
}

// Needs a buffer of 128 bytes. The low four bits of the pad id count the data in pairs of bytes:
// 0x73 gives n = 6, with the filler at byte 34, and 0x79 gives n = 18, with the filler at 46. The
// frame count always sits in the last word.
void dbc_pad_fill(std::span<uint8_t> b, int32_t pad, int32_t f) {
    std::fill(b.begin(), b.end(), uint8_t(0));
    const int n = 2 * (dbc.pad.id % 16);
    b[0] = 1, b[1] = uint8_t(n + 4), b[2] = uint8_t(n), b[3] = 4, b[4] = 1;
    for (int k = 0; k < n; ++k) b[28 + k] = sif::ds2_data_byte(pad, k);
    std::memcpy(b.data() + 28 + n, dbc.pad.filler, 4);
    std::memcpy(b.data() + 124, &f, 4);
}

void dbcman_forget_warnings() {
    dbc_warned[0] = dbc_warned[1] = 0;
    version_warned = image_warned = false;
}

// Both card ports start fresh, so mc2_cmd answers 2 until the game acknowledges the card. The
// second filler byte is set only here; the driver modules leave it alone.
void dbcman_reset() {
    dbc = {};
    for (Dbc_Socket& s : dbc.sockets) s.driver = -1;
    dbc.pad = {0x73, {0xFF, 0xFF, 0x0F, 0x00}};
    mc2 = {};
    mc2.fresh[0] = mc2.fresh[1] = true;
}

void dbcman_snap() {
    CORE_SNAP_ADD(&dbc);
    CORE_SNAP_ADD(&mc2);
}

// Reduces the path to the bare module name, so "host:irx/ds2u_d.irx" becomes "ds2u_d"; the
// comparisons are case-sensitive. The manager itself is recognised by the name inside its image,
// whatever the file is called, and the file name counts only when the image gives nothing.
void dbcman_version(std::string_view path, std::span<const uint8_t> image) {
    const size_t cut = path.find_last_of("\\/:");
    std::string_view name = cut == std::string_view::npos ? path : path.substr(cut + 1);
    name = name.substr(0, name.find('.'));
    bool have = false;
    uint32_t v = 0;
    if (!image.empty()) {
        const loader::Irx_Parse p = loader::irx_parse(image);
        if (p.ok && core::trim(p.info.name) == "Dbc_Manager") have = true, v = p.info.version;
    }
    if (have) {
        dbc.servers = v == 0x202 ? Dbc_Servers::Sid_900 : v == 0x301 ? Dbc_Servers::Sid_131b : Dbc_Servers::Fast;
        core::eprintf_line("dbcman: Dbc_Manager module version %#x: the %v set", v, set_name());
        if (v != 0x202 && v != 0x301 && v != 0x310 && !version_warned) {
            version_warned = true;
            core::eprintf_line("dbcman: Dbc_Manager module version %#x not known; serving the fast set", v);
        }
    } else if (name == "dbcman") {
        dbc.servers = Dbc_Servers::Fast;
        if (!image_warned) {
            image_warned = true;
            core::eprintf_line("dbcman: no image of %s to read the version of; serving the fast set", path);
        }
    }
    // This choice decides which command acknowledges a fresh card in mc2_cmd: 4 when s1 is set, 13
    // when it is not.
    if (name == "mc2_d") mc2.s1 = false;
    if (name == "mc2_s1") mc2.s1 = true;
    // A change of pad mode also restarts the frame counters, so the next pad data goes to the
    // first buffer with count 0.
    if (name == "ds1o_d" || name == "ds2o_d") {
        dbc.pad.id = 0x73;
        dbc.pad.filler[0] = 0xFF, dbc.pad.filler[2] = 0x0F, dbc.pad.filler[3] = 0x00;
        std::fill(std::begin(dbc.frame), std::end(dbc.frame), 0);
    } else if (name == "ds2u" || name == "ds2u_d" || name == "ds2o") {
        dbc.pad.id = 0x79;
        dbc.pad.filler[0] = 0xFF, dbc.pad.filler[2] = 0xFF, dbc.pad.filler[3] = 0xFF;
        std::fill(std::begin(dbc.frame), std::end(dbc.frame), 0);
    }
}

// Attachments are refreshed before any pad data goes out, so data never goes through a stale
// driver. The counters advance last, because the same value picks the buffer and is stored in the
// data.
void dbcman_vblank() {
    if (dbc_assign()) dbc_flags_push();
    for (const Dbc_Socket& s : dbc.sockets) {
        if (s.driver < 0 || dbc_endpoints[s.driver].type != 1) continue;
        const int32_t f = dbc.frame[s.driver];
        const uint32_t addr = uint32_t(s.addr[f % 2]);
        // A socket without a buffer address for this frame is skipped, but its endpoint's counter
        // still moves on.
        if (!addr) continue;
        uint8_t b[128];
        dbc_pad_fill(b, sif::pad_player(uint32_t(dbc_endpoints[s.driver].port), 0), f);
        sif::ee_write(addr, b, "controller pad buffer");
    }
    // Even counts use the first buffer and odd ones the second; an unplugged endpoint starts again
    // at 0.
    for (int j = 0; j < 4; ++j) dbc.frame[j] = dbc_connected(j) ? dbc.frame[j] + 1 : 0;
}

// The query flag matters only for cards, which then answer 1 without running the command; a pad
// command runs either way. The length is cut to the buffer here for pads, while mc2_cmd does it
// for cards.
int32_t dbc_cmd(uint32_t socket, uint32_t command, std::span<uint8_t> buf, size_t len, bool query) {
    if (socket > 15 || !dbc.sockets[socket].used) return E_BAD_SOCKET;
    const int32_t j = dbc.sockets[socket].driver;
    if (j < 0) return E_NO_ENDPOINT;
    if (dbc_endpoints[j].type == 2) return query ? 1 : mc2_cmd(j, command, buf, len);
    return pad_command(dbc_endpoints[j], command, buf, std::min(len, buf.size()));
}

// Arguments and results share the one buffer, so a case must read its arguments before writing
// over them. An unserved function still returns true, with the buffer as the game sent it.
bool dbc_server(uint32_t fno, std::span<uint8_t> buf, uint32_t send) {
    const Dbc_Set& s = set();
    const uint32_t d = (fno % 65536) - s.base;
    const uint32_t server = s.base | 0x80000000u;
    if (!served(s, d)) {
        const uint32_t bit = std::min<uint32_t>(d, 127);
        if (!((dbc_warned[bit / 64] >> (bit % 64)) & 1)) {
            dbc_warned[bit / 64] |= uint64_t(1) << (bit % 64);
            core::eprintf_line("dbcman: fno %08x not served by the %v set; the buffer left as sent", fno, set_name());
        }
        core::compat_unknown(COMPAT_SERVER_FNO, server, fno, 0, 0, 0);
        return true;
    }
    // Both helpers count in 4-byte words: put(35, ...) writes at byte 140.
    auto w = [&](size_t i) { return buf_word(buf, 4 * i); };
    auto put = [&](size_t i, uint32_t v) { buf_set(buf, 4 * i, v); };
    switch (d) {
        // Takes the lowest free socket, or answers -21 when all 16 are in use.
        case 1: {
            int32_t got = E_NO_SOCKET;
            for (int i = 0; i < 16 && got < 0; ++i) {
                Dbc_Socket& k = dbc.sockets[i];
                if (k.used) continue;
                // The name is cleared first, so a buffer too short to carry one leaves it empty,
                // which is what the name filter in dbc_assign requires.
                k = {true, int32_t(w(0)), int32_t(w(1)), int32_t(w(2)), int32_t(w(3)), int32_t(w(4)), {},
                     {int32_t(w(10)), int32_t(w(11))}, -1};
                if (buf.size() >= 36) std::memcpy(k.name, buf.data() + 20, 16);
                got = i;
                dbc_assign();
                dbc_flags_push();
            }
            put(9, uint32_t(got));
            break;
        }
        case 2:
            if (w(0) < 16 && dbc.sockets[w(0)].used) {
                // The socket must be cleared before the reassignment, so that its endpoint is free
                // for another waiting socket.
                socket_clear(dbc.sockets[w(0)]);
                dbc_assign();
                dbc_flags_push();
                put(1, 1);
            } else {
                put(1, uint32_t(E_BAD_SOCKET));
            }
            break;
        case 3:
            if (w(0) < 16 && dbc.sockets[w(0)].used) {
                const int32_t drv = dbc.sockets[w(0)].driver;
                put(1, uint32_t(drv >= 0 ? drv : E_NO_DEVICE));
            } else {
                put(1, uint32_t(E_BAD_SOCKET));
            }
            break;
        case 4:
            dbc.flag_buf = int32_t(w(1));
            // Pushed at once, since the vertical blank writes the flags only when an attachment
            // changes.
            dbc_flags_push();
            put(0, 1);
            break;
        case 23: put(1, 0); break;
        case 25: put(35, uint32_t(dbc_cmd(w(0), w(1), buf, send, false))); break;
        case 26: buf_set(buf, s.result_at, uint32_t(dbc_cmd(w(0), w(1), buf, send, true))); break;
        // Finds which socket holds the endpoint of a given port: -12 if nothing is connected
        // there, -22 if no socket holds it. dbc_assign attaches an endpoint to one socket at most,
        // so the search order cannot change the answer.
        case 29: {
            int32_t r = E_NO_DEVICE;
            int j = -1;
            for (int k = 0; k < 4 && j < 0; ++k)
                if (uint32_t(dbc_endpoints[k].port) == w(4)) j = k;
            if (w(5) == 0 && j >= 0 && dbc_connected(j)) {
                r = dbc.sockets[0].driver == j ? 0 : E_BAD_SOCKET;
                for (int i = 15; i >= 1; --i)
                    if (dbc.sockets[i].driver == j) {
                        r = i;
                        break;
                    }
            }
            put(1, uint32_t(r));
            break;
        }
        case 99: put(0, s.version); break;
        default:
            if (!core::compat_unknown(COMPAT_SERVER_FNO, server, fno, 0, 0, 0))
                core::eprintf_line("dbcman: unhandled fno %08x", fno);
            put(1, 0);
            break;
    }
    return true;
}

// The multitap server uses the same function range, so it gets the call unless the loaded manager
// is the version that lives there.
bool dbc_server_900(uint32_t fno, std::span<uint8_t> buf, uint32_t send) {
    if (dbc.servers == Dbc_Servers::Sid_900) return dbc_server(fno, buf, send);
    return sif::mtap_command(fno, buf);
}

bool dbc_server_91b(uint32_t, std::span<uint8_t> buf, uint32_t send) {
    if (dbc.servers != Dbc_Servers::Sid_900) return false;
    return cmd_at(buf, send, 1024, 140);
}

// False means the loaded version has no such server. The result takes the last word of the 4240
// bytes.
bool dbc_server_131b(uint32_t, std::span<uint8_t> buf, uint32_t send) {
    if (!set().s131b) return false;
    return cmd_at(buf, send, 4240, 4236);
}

bool dbc_server_131c(uint32_t, std::span<uint8_t> buf, uint32_t send) {
    if (!set().s131c) return false;
    return cmd_at(buf, send, 8336, 8332);
}

bool dbc_server_131e(uint32_t, std::span<uint8_t> buf, uint32_t send) {
    if (!set().s131e) return false;
    return cmd_at(buf, send, 144, 140);
}

}  // namespace ps2::iop::cards
