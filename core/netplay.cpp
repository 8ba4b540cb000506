// The netplay session: two sides run the whole machine and exchange only pad
// input, entered with a fixed delay. A side runs ahead of the other player's
// known input on a prediction (that player's latest input) and, when the real
// input differs, rewinds the rollback buffer to the first differing frame and
// re-runs. Also here: the two datagram kinds and the UDP socket with its drop
// and lag simulation, all on the emulation thread with no lock.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/core.h"
#include "core/core_snap.h"
#include "core/net_internal.h"

namespace core {

namespace {

Net_Session the_session;

int64_t steady_now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void real_sleep(int64_t ns) {
    timespec ts{time_t(ns / 1000000000), long(ns % 1000000000)};
    nanosleep(&ts, nullptr);
}

constexpr int64_t MS = 1000000;
constexpr int64_t CONNECT_TIMEOUT = 60000 * MS;
constexpr int64_t STALL_TIMEOUT = 10000 * MS;
constexpr int64_t HELLO_EVERY = 50 * MS;
constexpr int64_t STALL_SEND_EVERY = 10 * MS;
// Bounds the prediction. With the peer's input known to frame 92, frame 99 may run but frame 100
// waits; if input 93 then arrives and differs, the rewind covers 93 to 100, which is 8 frames.
constexpr int64_t RUN_AHEAD = 7;
// A flood of datagrams must not hold the frame: one pass takes at most this
// many and leaves the rest for the next frame.
constexpr int DATAGRAMS_PER_PASS = 1024;

// Stands in for input in the first frames, before a delayed input can arrive. The stick axes rest
// at 0x80, the middle of a byte.
constexpr Pad_Input NEUTRAL{0, 0x80, 0x80, 0x80, 0x80};

uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint64_t get64(const uint8_t* p) { return uint64_t(get32(p)) | uint64_t(get32(p + 4)) << 32; }
void put16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v), p[1] = uint8_t(v >> 8); }
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}
void put64(uint8_t* p, uint64_t v) { put32(p, uint32_t(v)), put32(p + 4, uint32_t(v >> 32)); }

void put_pad(uint8_t* p, const Pad_Input& in) {
    put16(p, in.buttons);
    p[2] = in.right_x, p[3] = in.right_y, p[4] = in.left_x, p[5] = in.left_y;
}
Pad_Input get_pad(const uint8_t* p) { return Pad_Input{get16(p), p[2], p[3], p[4], p[5]}; }
bool same_pad(const Pad_Input& a, const Pad_Input& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void put_head(uint8_t* p, uint8_t kind) {
    std::memcpy(p, "LWNP", 4);
    p[4] = NET_PROTOCOL;
    p[5] = kind;
    p[6] = uint8_t(net_session->config.player);
}

// Called when either side's hash of a frame becomes usable, so whichever comes second does the
// comparison. A local flag means confirmed, a peer flag means not yet compared; clearing the
// latter counts each pair once. The frame numbers must match because slots are reused: with a hash
// every 10 frames, frames 10 and 330 share slot 1.
void compare_hash(int64_t f) {
    Net_Session& s = *net_session;
    if (s.config.hash_every <= 0 || f < 0) return;
    size_t i = size_t((f / s.config.hash_every) % NET_HASHES);
    Hash_Slot& l = s.local_hashes[i];
    Hash_Slot& p = s.peer_hashes[i];
    if (l.frame != f || p.frame != f || !l.flag || !p.flag) return;
    s.stats.hashes++;
    p.flag = false;
    if (l.hash != p.hash && s.stats.desync < 0) {
        s.stats.desync = f;
        eprintf_line("net: desync at frame %d (%016x here, %016x on the peer)", f, l.hash, p.hash);
    }
}

// A local hash is final once each player's real input is known through the frame before it and the
// session has moved past it. With inputs known to 120 and 117, the hash of 118 qualifies and 119
// waits. net_frame calls this only when it found nothing to rewind, so a hash made from a wrong
// guess is not confirmed.
void confirm_hashes() {
    Net_Session& s = *net_session;
    if (s.config.hash_every <= 0) return;
    int64_t c = INT64_MAX;
    for (int64_t p = 0; p < s.config.players; p++) c = std::min(c, s.last[p]);
    for (Hash_Slot& h : s.local_hashes) {
        if (h.frame < 0 || h.flag || h.frame - 1 > c || h.frame >= s.current) continue;
        h.flag = true;
        s.report = std::max(s.report, h.frame);
        compare_hash(h.frame);
    }
}

// Known frames give the real input; later ones repeat the player's latest. With input known to 97,
// frame 100 gets that of 97. What was handed out is kept in used, which read_frame compares with
// the real input when it arrives.
void inputs_for(int64_t f, Pad_Input out[4]) {
    Net_Session& s = *net_session;
    for (int64_t p = 0; p < 4; p++) {
        if (p >= s.config.players) {
            out[p] = Pad_Input{};
            continue;
        }
        Pad_Input in = f <= s.last[p] ? net_slot(f).actual[p] : net_slot(s.last[p]).actual[p];
        net_slot(f).used[p] = in;
        out[p] = in;
    }
}

bool some_slot_behind() {
    Net_Session& s = *net_session;
    for (int64_t p = 0; p < s.config.players; p++)
        if (s.last[p] < s.current - RUN_AHEAD) return true;
    return false;
}

bool same_endpoint(const sockaddr_storage& a, const sockaddr_storage& b) {
    if (a.ss_family != b.ss_family) return false;
    if (a.ss_family == AF_INET) {
        auto& x = reinterpret_cast<const sockaddr_in&>(a);
        auto& y = reinterpret_cast<const sockaddr_in&>(b);
        return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
    }
    if (a.ss_family == AF_INET6) {
        auto& x = reinterpret_cast<const sockaddr_in6&>(a);
        auto& y = reinterpret_cast<const sockaddr_in6&>(b);
        return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, 16) == 0;
    }
    return false;
}

// "host:port", the host optionally in brackets (for IPv6 literals).
bool split_host_port(std::string_view text, std::string& host, std::string& port) {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon + 1 >= text.size()) return false;
    std::string_view h = text.substr(0, colon);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    host = std::string(h);
    port = std::string(text.substr(colon + 1));
    return !host.empty();
}

bool parse_port(const std::string& t, uint16_t& port) {
    if (t.empty() || t.size() > 5) return false;
    uint32_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + uint32_t(c - '0');
    }
    if (v > 65535) return false;
    port = uint16_t(v);
    return true;
}

void udp_send(std::span<const uint8_t> d) {
    Net_Session& s = *net_session;
    if (s.sock < 0) return;
    ssize_t r = sendto(s.sock, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&s.peer_addr), s.peer_len);
    // The session's repetition covers a lost datagram, but a peer that can
    // never be reached should show why once.
    if (r < 0 && !s.send_error_logged) {
        s.send_error_logged = true;
        eprintf_line("net: send failed: %v", errno_error(errno));
    }
}

}  // namespace

Net_Session* net_session = &the_session;
int64_t (*net_now)() = steady_now;
void (*net_sleep)(int64_t ns) = real_sleep;

// Returns the ring slot for a frame, clearing it first if it held another. Frames 64 apart share a
// slot, so asking for frame 164 wipes frame 100, and asking for 100 again would wipe 164; callers
// must stay inside one window of NET_RING frames. The second modulo keeps negative frames in
// range: -1 maps to 63.
Input_Slot& net_slot(int64_t frame) {
    Input_Slot& e = net_session->frames[((frame % NET_RING) + NET_RING) % NET_RING];
    if (e.frame != frame) {
        e = Input_Slot{};
        e.frame = frame;
        std::memset(e.actual, 0, sizeof e.actual);
        std::memset(e.used, 0, sizeof e.used);
    }
    return e;
}

// Zero maps to zero, so the seed must be nonzero. net_start sets the same seed each time, so the
// simulated drops follow the same sequence in each session.
uint64_t xorshift_next(uint64_t x) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
}

// The running executable itself, not the first argument: a program started
// through a link or from another directory must hash the same file.
uint64_t build_id() {
    FILE* f = std::fopen("/proc/self/exe", "rb");
    // An identity of 0 makes check_hello refuse the peer unless any_build is set.
    if (!f) return 0;
    XXH3_state_t* st = XXH3_createState();
    XXH3_64bits_reset(st);
    static uint8_t buf[65536];
    for (;;) {
        size_t n = std::fread(buf, 1, sizeof buf, f);
        if (n > 0) XXH3_64bits_update(st, buf, n);
        if (n < sizeof buf) break;
    }
    uint64_t h = XXH3_64bits_digest(st);
    XXH3_freeState(st);
    std::fclose(f);
    return h;
}

// Stores the socket only once it is bound and non-blocking; each failure after its creation closes
// it. The bind address must be a numeric literal, while the peer may be a name.
bool udp_open(const Net_Config& c) {
    Net_Session& s = *net_session;
    std::string host, port;
    sockaddr_storage local{};
    socklen_t local_len = 0;
    uint16_t port_no = 0;
    bool ok = split_host_port(c.bind, host, port) && parse_port(port, port_no);
    if (ok) {
        auto& v4 = reinterpret_cast<sockaddr_in&>(local);
        auto& v6 = reinterpret_cast<sockaddr_in6&>(local);
        if (inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
            v4.sin_family = AF_INET;
            v4.sin_port = htons(port_no);
            local_len = sizeof v4;
        } else if (inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
            v6.sin6_family = AF_INET6;
            v6.sin6_port = htons(port_no);
            local_len = sizeof v6;
        } else {
            ok = false;
        }
    }
    if (!ok) {
        eprintf_line("net: bad bind address %q", c.bind);
        return false;
    }
    // The peer in the bind's own family: an address of the other family could
    // never be reached from this socket.
    std::string peer_host, peer_port;
    if (!split_host_port(c.peer, peer_host, peer_port)) {
        eprintf_line("net: cannot resolve %q: no port given", c.peer);
        return false;
    }
    addrinfo hints{};
    hints.ai_family = local.ss_family;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    int err = getaddrinfo(peer_host.c_str(), peer_port.c_str(), &hints, &res);
    if (err != 0 || !res) {
        eprintf_line("net: cannot resolve %q: %s", c.peer, err != 0 ? gai_strerror(err) : "no address");
        if (res) freeaddrinfo(res);
        return false;
    }
    std::memcpy(&s.peer_addr, res->ai_addr, std::min(size_t(res->ai_addrlen), sizeof s.peer_addr));
    s.peer_len = socklen_t(res->ai_addrlen);
    freeaddrinfo(res);
    int fd = socket(local.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&local), local_len) != 0) {
        eprintf_line("net: cannot bind %q: %v", c.bind, errno_error(errno));
        if (fd >= 0) close(fd);
        return false;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        eprintf_line("net: cannot make the socket non-blocking: %v", errno_error(errno));
        close(fd);
        return false;
    }
    s.sock = fd;
    return true;
}

void udp_close() {
    Net_Session& s = *net_session;
    if (s.sock >= 0) close(s.sock);
    s.sock = -1;
}

size_t udp_recv(uint8_t* buf, size_t cap) {
    Net_Session& s = *net_session;
    if (s.sock < 0) return 0;
    for (int i = 0; i < DATAGRAMS_PER_PASS; i++) {
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(s.sock, buf, cap, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) return 0;
        if (same_endpoint(from, s.peer_addr)) return size_t(n);
        s.stats.foreign++;
    }
    return 0;
}

// Simulated loss comes first, then lag. With drop at 25, remainders 0 to 24 of 100 are thrown
// away, about a quarter. A lagged datagram is copied because the senders build theirs on the
// stack.
void net_send(std::span<const uint8_t> d) {
    Net_Session& s = *net_session;
    if (s.config.drop > 0) {
        s.drop_state = xorshift_next(s.drop_state);
        if (s.drop_state % 100 < uint64_t(s.config.drop)) return;
    }
    if (s.config.lag.count() > 0) {
        s.lag_queue.push_back(Delayed_Packet{net_now() + s.config.lag.count(), std::vector<uint8_t>(d.begin(), d.end())});
        return;
    }
    udp_send(d);
}

// The lag is fixed for a session, so the queue is already in due order and the first entry not yet
// due ends the pass.
void flush_delayed() {
    Net_Session& s = *net_session;
    int64_t now = net_now();
    size_t sent = 0;
    while (sent < s.lag_queue.size() && s.lag_queue[sent].due <= now) udp_send(s.lag_queue[sent++].bytes);
    s.lag_queue.erase(s.lag_queue.begin(), s.lag_queue.begin() + ptrdiff_t(sent));
}

Net_Head read_head(std::span<const uint8_t> d) {
    if (d.size() < 7 || std::memcmp(d.data(), "LWNP", 4) != 0 || d[4] != NET_PROTOCOL) return Net_Head{false, 0, 0};
    return Net_Head{true, d[5], d[6]};
}

void send_hello(bool ready) {
    Net_Session& s = *net_session;
    uint8_t b[NET_HELLO_SIZE] = {};
    put_head(b, 1);
    b[7] = uint8_t(s.config.players);
    b[8] = uint8_t(s.config.delay);
    b[9] = ready ? 1 : 0;
    b[10] = uint8_t(s.config.hash_every);
    put64(b + 11, s.build);
    put64(b + 19, s.config.mods);
    put64(b + 27, s.config.disc);
    net_send(b);
}

// A difference in these fields could make the two machines drift apart, so the first one found
// refuses the peer. The length test comes first, since the last field ends at byte 34. The slot
// tests leave a value that can index last.
const char* check_hello(std::span<const uint8_t> d) {
    Net_Session& s = *net_session;
    if (d.size() < size_t(NET_HELLO_SIZE)) return "a short hello";
    // An identity of 0 means the executable could not be read: two such
    // sides would agree without knowing they run the same build.
    uint64_t build = get64(&d[11]);
    if (!s.config.any_build && (build != s.build || build == 0)) return "a different build";
    if (get64(&d[19]) != s.config.mods) return "a different mod set";
    if (get64(&d[27]) != s.config.disc) return "a different disc";
    if (d[7] != uint64_t(s.config.players)) return "a different player count";
    if (d[8] != uint64_t(s.config.delay)) return "a different input delay";
    if (d[10] != uint64_t(s.config.hash_every)) return "a different hash interval";
    if (d[6] >= uint64_t(s.config.players)) return "a player slot past the player count";
    if (d[6] == uint64_t(s.config.player)) return "the same player slot";
    return nullptr;
}

// Takes in one frame datagram: acknowledgement, timing, hash, then inputs. Duplicated or reordered
// datagrams cannot move the acknowledgement or the known inputs back. The input count in d[7] is
// read only after the head's length is known.
void read_frame(uint8_t slot, std::span<const uint8_t> d) {
    Net_Session& s = *net_session;
    if (d.size() < size_t(NET_FRAME_HEAD) || int64_t(slot) != s.peer_slot ||
        d.size() < size_t(NET_FRAME_HEAD) + 6 * size_t(d[7])) {
        s.stats.malformed++;
        return;
    }
    // An ack of inputs never sent would stop this side's inputs from being
    // repeated, and the peer would wait for them until it timed out.
    int64_t ack = get32(&d[12]);
    if (ack > s.last[s.config.player] || ack > s.current + NET_RING) {
        s.stats.malformed++;
        return;
    }
    int64_t pf = get32(&d[8]);
    // An older datagram must not disturb the timing. lead is a running average that moves a
    // sixteenth of the way each time: from 0, a difference of 4 gives 0.25. peer_lead arrives in
    // signed sixteenths, so 24 means 1.5.
    if (pf >= s.peer_frame) {
        s.peer_frame = pf;
        s.lead += (float(s.current - pf) - s.lead) / 16.0f;
        s.peer_lead = float(int16_t(get16(&d[40]))) / 16.0f;
    }
    s.stats.ahead = s.current - s.peer_frame;
    s.acked = std::max(s.acked, ack);
    s.echo = get32(&d[20]);
    // This is our own stamp coming back, in milliseconds since started, so both readings use the
    // same clock. Stamp 200 read at 230 ms gives a ping of 30 ms, including the time the peer held
    // it. 0 means no stamp yet.
    uint32_t e = get32(&d[24]);
    if (e != 0) s.stats.ping = std::chrono::nanoseconds((net_now() - s.started) - int64_t(e) * MS);
    uint32_t h = get32(&d[28]);
    if (h != 0xFFFFFFFFu && s.config.hash_every > 0) {
        Hash_Slot& p = s.peer_hashes[(h / uint64_t(s.config.hash_every)) % NET_HASHES];
        // The peer repeats its latest hash in each frame datagram; a repeat must not set the flag
        // again, or the pair would be counted twice.
        if (p.frame != int64_t(h)) {
            p = Hash_Slot{int64_t(h), get64(&d[32]), true};
            compare_hash(h);
        }
    }
    int64_t first = get32(&d[16]);
    size_t n = d[7];
    // Keeps the known inputs free of gaps. With last at 50, a datagram with inputs 48 to 52 skips
    // three and takes 51 and 52; one that starts at 53 is left, and the peer sends again what is
    // not acknowledged.
    for (size_t i = 0; i < n; i++) {
        int64_t f = first + int64_t(i);
        if (f <= s.last[slot]) continue;
        if (f != s.last[slot] + 1 || f > s.current + NET_MAX_INPUTS) break;
        Pad_Input in = get_pad(&d[NET_FRAME_HEAD + 6 * i]);
        Input_Slot& e = net_slot(f);
        e.actual[slot] = in;
        s.last[slot] = f;
        // Frames before current already ran on a guess, so a differing input marks where the
        // rewind must begin.
        if (f < s.current && !same_pad(in, e.used[slot])) s.earliest = std::min(s.earliest, f);
    }
}

// Sends the inputs the peer has not acknowledged, up to 32 from the oldest on, so a later datagram
// makes up for a lost one.
void send_frame() {
    Net_Session& s = *net_session;
    int64_t me = s.config.player;
    int64_t n = std::clamp<int64_t>(s.last[me] - s.acked, 0, NET_MAX_INPUTS);
    uint8_t b[NET_FRAME_HEAD + 6 * NET_MAX_INPUTS] = {};
    put_head(b, 2);
    b[7] = uint8_t(n);
    put32(b + 8, uint32_t(s.current));
    put32(b + 12, uint32_t(s.peer_slot >= 0 && s.peer_slot < 4 ? s.last[s.peer_slot] : 0));
    put32(b + 16, uint32_t(s.acked + 1));
    uint32_t stamp = uint32_t((net_now() - s.started) / MS);
    // The receiver takes an echo of 0 as no stamp, so the first millisecond is sent as 1.
    put32(b + 20, stamp == 0 ? 1 : stamp);
    put32(b + 24, s.echo);
    uint32_t hf = 0xFFFFFFFFu;
    uint64_t hv = 0;
    if (s.report >= 0 && s.config.hash_every > 0) {
        const Hash_Slot& h = s.local_hashes[(s.report / s.config.hash_every) % NET_HASHES];
        hf = uint32_t(h.frame);
        hv = h.hash;
    }
    put32(b + 28, hf);
    put64(b + 32, hv);
    float l = std::clamp(s.lead * 16.0f, -32768.0f, 32767.0f);
    put16(b + 40, uint16_t(int16_t(std::trunc(l))));
    for (int64_t i = 0; i < n; i++) put_pad(b + NET_FRAME_HEAD + 6 * i, net_slot(s.acked + 1 + i).actual[me]);
    net_send(std::span<const uint8_t>(b, size_t(NET_FRAME_HEAD + 6 * n)));
    s.last_send = net_now();
}

void net_poll() {
    Net_Session& s = *net_session;
    flush_delayed();
    static uint8_t buf[NET_RECV_SIZE];
    for (int i = 0; i < DATAGRAMS_PER_PASS && s.active; i++) {
        size_t n = udp_recv(buf, sizeof buf);
        if (n == 0) break;
        std::span<const uint8_t> d(buf, n);
        Net_Head h = read_head(d);
        if (h.ok && h.kind == 2) {
            read_frame(h.slot, d);
        } else if (h.ok && h.kind == 1) {
            // A hello during play can mean that the peer is still in net_connect and missed our
            // last one; it needs a ready hello to finish.
            send_hello(true);
        } else {
            s.stats.malformed++;
        }
    }
}

// Blocks until both sides have accepted each other, or fails on timeout or the first refusal. Each
// side repeats its hello and sets ready once it has accepted the other's. If A hears B's plain
// hello, A answers ready; B then has both, sends a last ready hello and is done, and that one lets
// A finish.
bool net_connect() {
    Net_Session& s = *net_session;
    int64_t t0 = net_now();
    int64_t last_hello = 0;
    bool sent = false, got_hello = false, peer_ready = false;
    static uint8_t buf[NET_RECV_SIZE];
    for (;;) {
        int64_t now = net_now();
        if (now - t0 > CONNECT_TIMEOUT) {
            eprintf_line("net: no answer from %s", s.config.peer);
            return false;
        }
        if (!sent || now - last_hello > HELLO_EVERY) {
            send_hello(got_hello);
            sent = true;
            last_hello = now;
        }
        bool had_hello = got_hello;
        flush_delayed();
        for (int i = 0; i < DATAGRAMS_PER_PASS; i++) {
            size_t n = udp_recv(buf, sizeof buf);
            if (n == 0) break;
            std::span<const uint8_t> d(buf, n);
            // read_head would only call this malformed, so another protocol version is caught
            // first and its reason printed.
            if (n >= 5 && std::memcmp(buf, "LWNP", 4) == 0 && buf[4] != NET_PROTOCOL) {
                eprintf_line("net: peer refused: protocol v%d, this build v%d", int(buf[4]), int(NET_PROTOCOL));
                return false;
            }
            Net_Head h = read_head(d);
            if (!h.ok) {
                s.stats.malformed++;
                continue;
            }
            if (h.kind == 1 && n >= size_t(NET_HELLO_SIZE)) {
                if (const char* why = check_hello(d)) {
                    eprintf_line("net: peer refused: %s", why);
                    return false;
                }
                s.peer_slot = h.slot;
                got_hello = true;
                peer_ready = peer_ready || d[9] != 0;
            } else if (h.kind == 2) {
                // Frames come from a peer that has finished connecting, so they count as ready
                // once its hello was accepted. The inputs in this one are not kept; the peer
                // repeats them until they are acknowledged.
                peer_ready = got_hello;
            } else {
                s.stats.malformed++;
            }
        }
        (void)had_hello;
        net_sleep(MS);
        if (got_hello && peer_ready) {
            send_hello(true);
            s.connected = true;
            eprintf_line("net: connected to %s as player %d of %d, delay %d", s.config.peer, s.config.player + 1,
                         s.config.players, s.config.delay);
            return true;
        }
    }
}

// Leaves stats in place, so net_stats still reports the ended session until net_start resets the
// record.
void net_release() {
    Net_Session& s = *net_session;
    udp_close();
    s.lag_queue.clear();
    s.lag_queue.shrink_to_fit();
    s.active = false;
    s.connected = false;
}

// Opens the socket without waiting for the peer; the first net_frame does that. A running session
// is released first, or the reset below would lose its socket.
bool net_start(const Net_Config& cfg) {
    Net_Session& s = *net_session;
    if (s.active) net_release();
    // The casts refuse negatives too, as -1 turns into a huge number. hash_every must fit the
    // hello's single byte.
    bool ok = cfg.players == 2 && uint64_t(cfg.player) <= 1 && uint64_t(cfg.delay) <= 8 &&
              uint64_t(cfg.hash_every) < 256;
    if (!ok) {
        eprintf_line(
            "net: bad config (bind %q, peer %q, player %d, players %d, delay %d, hash every %d, drop %d, lag %d ms, "
            "any build %v)",
            cfg.bind, cfg.peer, cfg.player, cfg.players, cfg.delay, cfg.hash_every, cfg.drop,
            int64_t(cfg.lag.count() / MS), cfg.any_build);
        net_release();
        return false;
    }
    s = Net_Session{};
    s.config = cfg;
    s.stats.desync = -1;
    s.drop_state = NET_DROP_SEED;
    s.build = build_id();
    if (cfg.any_build) eprint_line("net: build check off (testing)");
    s.started = net_now();
    if (!udp_open(cfg)) {
        net_release();
        return false;
    }
    s.active = true;
    return true;
}

bool net_on() { return net_session->active; }

// Handles one emulated frame, reruns included. A new frame records the local pad; the newest frame
// polls, waits if the peer's input is too far behind, and sends; a frame older than current just
// gets its inputs again. If a guess proved wrong, it requests a rewind. Returns false with default
// pads once the session is over.
bool net_frame(uint64_t vblank, const Pad_Input local[4], Pad_Input out[4]) {
    Net_Session& s = *net_session;
    auto over = [&] {
        for (int p = 0; p < 4; p++) out[p] = Pad_Input{};
        return false;
    };
    if (!s.active) return over();
    if (!s.connected && !net_connect()) {
        if (s.active) net_release();
        return over();
    }
    int64_t f = int64_t(vblank);
    if (s.current < 0) {
        // The first delayed input lands at f + delay, so the frames before it are filled with
        // neutral pads. Starting at 100 with delay 3 fills 100 to 102, and the first real input is
        // for 103. These frames count as known and acknowledged, so they are never sent.
        int64_t n = std::max<int64_t>(s.config.delay, 1);
        for (int64_t g = f; g < f + n; g++) {
            Input_Slot& e = net_slot(g);
            for (Pad_Input& in : e.actual) in = NEUTRAL;
        }
        for (int64_t& l : s.last) l = f + n - 1;
        s.acked = f + n - 1;
        s.current = f - 1;
    }
    s.frame = f;
    s.rewinding = false;
    if (f > s.current) {
        s.current = f;
        int64_t d = f + s.config.delay;
        int64_t me = s.config.player;
        // local[0] is the local pad whichever slot this side plays. It is taken once, when the
        // frame is new, because a rerun must see the same input that was sent.
        if (d > s.last[me]) {
            net_slot(d).actual[me] = local[0];
            s.last[me] = d;
        }
    }
    if (f >= s.current) {
        s.earliest = INT64_MAX;
        net_poll();
        if (some_slot_behind()) {
            s.stats.stalls++;
            int64_t t = net_now();
            while (some_slot_behind()) {
                if (net_now() - t > STALL_TIMEOUT) {
                    eprint_line("net: peer timed out");
                    net_release();
                    return over();
                }
                // Sending goes on during the wait, as the peer may be stalled too, for inputs of
                // ours that were lost.
                if (net_now() - s.last_send > STALL_SEND_EVERY) send_frame();
                net_sleep(MS);
                net_poll();
            }
        }
        send_frame();
        // Equal transit time raises both leads alike, so half the difference leaves the true
        // distance. Two frames ahead with 3 in transit gives leads of 5 and 1, and (5 - 1) / 2 =
        // 2.
        s.stats.offset = double((s.lead - s.peer_lead) * 0.5f);
        if (s.stats.offset >= 1.0) {
            s.pace = 0.25f;
            s.stats.slowed++;
        } else {
            s.pace = 0;
        }
        if (s.earliest < f) {
            // The current frame is included: at 100 with the first difference at 97, k is 4, for
            // frames 97 to 100. The rollback buffer must hold that many.
            int64_t k = f - s.earliest + 1;
            if (rb_held < k) CORE_STOP("net: rollback past the held frames");
            s.stats.rollbacks++;
            s.stats.frames_rerun += k;
            s.stats.max_back = std::max(s.stats.max_back, k);
            rb_rewind_depth = k;
            snap_pending = 4;
            s.rewinding = true;
            inputs_for(f, out);
            return true;
        }
        confirm_hashes();
    }
    inputs_for(f, out);
    snap_pending = 3;
    return true;
}

// rewinding covers the call that asked for the rewind, whose frame still equals current; the next
// net_frame clears it.
bool net_replaying() {
    const Net_Session& s = *net_session;
    return s.active && (s.frame < s.current || s.rewinding);
}

float net_pace() { return net_replaying() || !net_session->active ? 0.0f : net_session->pace; }

bool net_hash_due() {
    const Net_Session& s = *net_session;
    return s.active && s.config.hash_every > 0 && s.frame >= 0 && s.frame % s.config.hash_every == 0;
}

// A rerun overwrites the hash of its earlier run. The slot starts unconfirmed, so compare_hash
// ignores it until confirm_hashes marks it.
void net_hash_put(uint64_t hash) {
    Net_Session& s = *net_session;
    if (s.config.hash_every <= 0 || s.frame < 0) return;
    s.local_hashes[(s.frame / s.config.hash_every) % NET_HASHES] = Hash_Slot{s.frame, hash, false};
}

Net_Stats net_stats() { return net_session->stats; }

}  // namespace core
