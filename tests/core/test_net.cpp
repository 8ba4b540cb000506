// The netplay session over real loopback sockets with a fake clock: two
// sessions live in one process by switching the current record, and a
// rewind is played back the way the host does it (the frame counter returns
// to the first differing frame).
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>

#include "core/core.h"
#include "core/core_snap.h"
#include "core/net_internal.h"

namespace {

using core::Net_Session;
using core::Pad_Input;

int64_t fake_ns = 1000000000;
int64_t fake_now() { return fake_ns; }
void (*sleep_extra)() = nullptr;
void fake_sleep(int64_t ns) {
    fake_ns += ns;
    if (sleep_extra) sleep_extra();
}

// Every socket here binds port 0 and the cases pass the port the kernel
// gave on to the other side: a port chosen from the process id could meet
// another program's socket, the kernel's own picks for outgoing ones among
// them. A session bound before its peer starts aimed at a stand-in port
// (NOWHERE) and is pointed at the peer once the peer is bound.
constexpr int NOWHERE = 9;

uint16_t bound_port(int fd) {
    sockaddr_storage at{};
    socklen_t len = sizeof at;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) != 0) return 0;
    return ntohs(at.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(at).sin6_port
                                          : reinterpret_cast<sockaddr_in&>(at).sin_port);
}

// A UDP socket on a loopback address (either family) at a port the kernel picks.
int loopback_socket(const char* addr) {
    sockaddr_storage at{};
    socklen_t len = 0;
    if (inet_pton(AF_INET6, addr, &reinterpret_cast<sockaddr_in6&>(at).sin6_addr) == 1) {
        at.ss_family = AF_INET6;
        len = sizeof(sockaddr_in6);
    } else if (inet_pton(AF_INET, addr, &reinterpret_cast<sockaddr_in&>(at).sin_addr) == 1) {
        at.ss_family = AF_INET;
        len = sizeof(sockaddr_in);
    }
    int fd = socket(at.ss_family, SOCK_DGRAM, 0);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&at), len), 0) << addr;
    return fd;
}

// Points session s at the address socket fd is bound to.
void aim(Net_Session& s, int fd) {
    s.peer_len = sizeof s.peer_addr;
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&s.peer_addr), &s.peer_len), 0);
}

std::string run_text(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
    return out;
}

bool same(const Pad_Input& a, const Pad_Input& b) { return std::memcmp(&a, &b, sizeof a) == 0; }
Pad_Input pad(uint16_t b) { return Pad_Input{b, 0x80, 0x80, uint8_t(b), 0x80}; }
constexpr Pad_Input NEUTRAL{0, 0x80, 0x80, 0x80, 0x80};

core::Net_Config config(int player, int delay, int port_self, int port_peer) {
    core::Net_Config c;
    c.bind = "127.0.0.1:" + std::to_string(port_self);
    c.peer = "127.0.0.1:" + std::to_string(port_peer);
    c.player = player;
    c.delay = delay;
    c.hash_every = 4;
    return c;
}

// One side: its session record, its frame counter and the inputs each frame
// last ran with.
struct Side {
    Net_Session s;
    int64_t next = 10;
    std::map<int64_t, Pad_Input[2]> ran;
    std::map<int64_t, uint64_t> hashes;  // what the state hash would be
};

struct Net_Pair : testing::Test {
    Side a, b;
    Net_Session* saved = nullptr;
    int64_t held = 0;
    int64_t (*saved_now)() = nullptr;
    void (*saved_sleep)(int64_t) = nullptr;

    void use(Side& x) { core::net_session = &x.s; }

    // Both sides bound at ports of the kernel's choosing, then each aimed
    // at the other; the family side a's peer resolved in is kept.
    sa_family_t resolved = AF_UNSPEC;
    void open(int delay, core::Net_Config ca = {}, core::Net_Config cb = {}) {
        if (ca.bind.empty()) ca = config(0, delay, 0, NOWHERE);
        if (cb.bind.empty()) cb = config(1, delay, 0, NOWHERE);
        use(a);
        ASSERT_TRUE(core::net_start(ca));
        a.s.connected = true;
        a.s.peer_slot = 1;
        use(b);
        ASSERT_TRUE(core::net_start(cb));
        b.s.connected = true;
        b.s.peer_slot = 0;
        resolved = a.s.peer_addr.ss_family;
        aim(a.s, b.s.sock);
        aim(b.s, a.s.sock);
    }

    void SetUp() override {
        saved = core::net_session;
        saved_now = core::net_now;
        saved_sleep = core::net_sleep;
        core::net_now = fake_now;
        core::net_sleep = fake_sleep;
        held = core::rb_held;
        core::rb_held = core::RB_FRAMES;
        // A side that waits for the other lets the other run meanwhile, as
        // the other process would.
        self = this;
        nested = false;
        sleep_extra = [] {
            if (nested) return;
            nested = true;
            Net_Session* waiting = core::net_session;
            Side& other = waiting == &self->a.s ? self->b : self->a;
            self->step(other, pad(uint16_t(0x300 + other.next % 3)));
            core::net_session = waiting;
            nested = false;
        };
    }
    static inline Net_Pair* self;
    static inline bool nested;
    void TearDown() override {
        for (Side* x : {&a, &b}) {
            use(*x);
            core::net_release();
        }
        sleep_extra = nullptr;
        core::net_session = saved;
        core::net_now = saved_now;
        core::net_sleep = saved_sleep;
        core::rb_held = held;
        core::snap_pending = 0;
    }

    // One frame of side x with its local input; returns net_frame's answer.
    bool step(Side& x, Pad_Input local) {
        use(x);
        Pad_Input in[4] = {local, {}, {}, {}}, out[4];
        core::snap_pending = 0;
        bool ok = core::net_frame(uint64_t(x.next), in, out);
        if (!ok) return false;
        int64_t f = x.next;
        if (core::net_hash_due()) {
            // The state at frame f depends on the inputs of every frame before.
            uint64_t h = uint64_t(f);
            for (auto& [g, in] : x.ran)
                if (g < f) h = h * 1000003 ^ (uint64_t(in[0].buttons) << 16 | in[1].buttons);
            core::net_hash_put(x.hashes.count(f) ? x.hashes[f] : h);
        }
        x.ran[f][0] = out[0];
        x.ran[f][1] = out[1];
        if (core::snap_pending == 4) {
            EXPECT_TRUE(core::net_replaying());
            x.next = f - core::rb_rewind_depth + 1;
        } else {
            EXPECT_EQ(core::snap_pending, 3) << "every step that does not rewind commits";
            x.next = f + 1;
        }
        fake_ns += 16 * 1000000;
        return true;
    }
    Net_Session& sess(Side& x) { return x.s; }
};

TEST_F(Net_Pair, PrimingRunsTheDelayFramesNeutral) {
    // delay, then how many first frames run neutral for both players.
    struct Case {
        int delay;
        int neutral;
    } cases[] = {{0, 1}, {1, 1}, {2, 2}, {5, 5}};
    for (Case c : cases) {
        TearDown();
        SetUp();
        a = Side{}, b = Side{};
        open(c.delay);
        for (int i = 0; i < 200 && std::min(a.next, b.next) < 32; i++) {
            ASSERT_TRUE(step(a, pad(uint16_t(0x100 + a.next - 10))));
            ASSERT_TRUE(step(b, pad(uint16_t(0x200 + b.next - 10))));
        }
        for (int i = 0; i < 10; i++) {
            int64_t f = 10 + i;
            for (int p = 0; p < 2; p++) {
                SCOPED_TRACE(testing::Message() << "delay " << c.delay << " frame " << f << " player " << p);
                EXPECT_TRUE(same(a.ran[f][p], b.ran[f][p])) << "both sides end with the same inputs";
                if (i < c.neutral) {
                    EXPECT_TRUE(same(a.ran[f][p], NEUTRAL));
                } else {
                    // Frame 10 + i carries the input entered at frame
                    // 10 + i - delay (with delay 0 the first one is lost).
                    uint16_t want = uint16_t((p ? 0x200 : 0x100) + i - c.delay);
                    EXPECT_TRUE(same(a.ran[f][p], pad(want))) << a.ran[f][p].buttons << " want " << want;
                }
            }
        }
    }
}

// The same session over IPv6 loopback: a literal in brackets binds, the peer
// resolves in the bind's family, inputs cross, and a sender on another port
// of [::1] is counted foreign; an IPv4 peer for an IPv6 bind is refused.
TEST_F(Net_Pair, Ipv6LoopbackCarriesTheSession) {
    core::Net_Config ca = config(0, 1, 0, 0), cb = config(1, 1, 0, 0);
    ca.bind = cb.bind = "[::1]:0";
    ca.peer = cb.peer = "[::1]:" + std::to_string(NOWHERE);
    open(1, ca, cb);
    EXPECT_EQ(resolved, AF_INET6);
    for (int i = 0; i < 200 && std::min(a.next, b.next) < 24; i++) {
        ASSERT_TRUE(step(a, pad(uint16_t(0x100 + a.next))));
        ASSERT_TRUE(step(b, pad(uint16_t(0x200 + b.next))));
    }
    ASSERT_GE(std::min(a.next, b.next), 24);
    for (int64_t f = 12; f < 20; f++) {
        EXPECT_TRUE(same(a.ran[f][1], pad(uint16_t(0x200 + f - 1)))) << f << ": " << a.ran[f][1].buttons;
        EXPECT_TRUE(same(b.ran[f][0], pad(uint16_t(0x100 + f - 1)))) << f << ": " << b.ran[f][0].buttons;
    }
    use(a);
    int64_t foreign = a.s.stats.foreign;
    int fd = loopback_socket("::1");
    sockaddr_storage to{};
    socklen_t to_len = sizeof to;
    ASSERT_EQ(getsockname(a.s.sock, reinterpret_cast<sockaddr*>(&to), &to_len), 0);
    ASSERT_EQ(sendto(fd, "LWNP", 4, 0, reinterpret_cast<sockaddr*>(&to), to_len), 4);
    close(fd);
    uint8_t buf[64];
    for (int i = 0; i < 100 && a.s.stats.foreign == foreign; i++) {
        core::udp_recv(buf, sizeof buf);
        usleep(1000);
    }
    EXPECT_EQ(a.s.stats.foreign, foreign + 1);

    Net_Session other;
    core::net_session = &other;
    core::Net_Config mixed = config(0, 1, 0, 0);
    mixed.bind = "[::1]:0";
    mixed.peer = "127.0.0.1:" + std::to_string(NOWHERE);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(core::net_start(mixed));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("net: cannot resolve", 0), 0u) << err;
    core::net_release();
}

TEST_F(Net_Pair, LateInputRollsBackOnlyWhenItDiffers) {
    // b holds its input while a runs ahead on the prediction; then b steps
    // with the predicted input (no rollback) or another one (a rollback of
    // F - f + 1 frames, f the first frame that input belongs to).
    struct Case {
        Pad_Input late;
        int64_t rollbacks, back;
    } cases[] = {{pad(0x10), 0, 0}, {pad(0x20), 1, 3}};
    for (Case c : cases) {
        TearDown();
        SetUp();
        a = Side{}, b = Side{};
        open(2);
        for (int i = 0; i < 4; i++) {
            ASSERT_TRUE(step(a, pad(0x10)));
            ASSERT_TRUE(step(b, pad(0x10)));
        }
        // a at frame 14; b's input known up to 15. a runs 14..17 ahead.
        for (int i = 0; i < 4; i++) ASSERT_TRUE(step(a, pad(0x10)));
        ASSERT_EQ(a.next, 18);
        // b's next step enters its input for frame 16; a at 18 learns it.
        ASSERT_TRUE(step(b, c.late));
        ASSERT_TRUE(step(a, pad(0x10)));
        EXPECT_EQ(sess(a).stats.rollbacks, c.rollbacks);
        EXPECT_EQ(sess(a).stats.max_back, c.back) << "frame 18 back to frame 16: 18 - 16 + 1";
        if (c.rollbacks) {
            EXPECT_EQ(a.next, 16) << "the counter returns to the first differing frame";
            // The re-run frames are replays and take no new local input.
            ASSERT_TRUE(step(a, pad(0x77)));
            use(a);
            EXPECT_TRUE(core::net_replaying());
            EXPECT_EQ(core::net_pace(), 0.0f);
            EXPECT_TRUE(same(a.ran[16][1], c.late));
        }
    }
}

TEST_F(Net_Pair, StallWaitsForThePeerThenTimesOut) {
    open(2);
    ASSERT_TRUE(step(a, pad(1)));
    ASSERT_TRUE(step(b, pad(1)));
    // a may run 7 frames past b's last known input (frame 12) without waiting.
    for (int i = 0; i < 9; i++) ASSERT_TRUE(step(a, pad(1)));
    EXPECT_EQ(sess(a).stats.stalls, 0);
    // The next frame waits; the peer catches up during the wait.
    sleep_extra = [] {
        sleep_extra = nullptr;
        self->step(self->b, pad(1));
        self->use(self->a);
    };
    ASSERT_TRUE(step(a, pad(1)));
    EXPECT_EQ(sess(a).stats.stalls, 1);
    // Now the peer is gone: after 10 s the session ends.
    int64_t t0 = fake_ns;
    testing::internal::CaptureStderr();
    bool ok = true;
    for (int i = 0; i < 3 && ok; i++) ok = step(a, pad(1));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ok);
    EXPECT_NE(err.find("net: peer timed out"), std::string::npos) << err;
    EXPECT_GE(fake_ns - t0, int64_t(10) * 1000000000);
    use(a);
    EXPECT_FALSE(core::net_on());
    Pad_Input in[4] = {}, out[4] = {pad(5), pad(5), pad(5), pad(5)};
    EXPECT_FALSE(core::net_frame(40, in, out));
    EXPECT_TRUE(same(out[0], Pad_Input{}));
}

TEST_F(Net_Pair, RandomInputsWithDropsEndEqualOnBothSides) {
    core::Net_Config ca = config(0, 1, 0, NOWHERE);
    core::Net_Config cb = config(1, 1, 0, NOWHERE);
    ca.drop = cb.drop = 30;
    open(1, ca, cb);
    std::mt19937 rng(7);
    for (int i = 0; i < 400; i++) {
        // Uneven progress: one side is often several frames ahead.
        Side& x = rng() % 2 ? a : b;
        ASSERT_TRUE(step(x, pad(uint16_t(rng() % 4))));
        (void)0;
    }
    int64_t end = std::min(a.next, b.next) - 9;
    ASSERT_GT(end, 100);
    for (int64_t f = 10; f < end; f++)
        for (int p = 0; p < 2; p++)
            ASSERT_TRUE(same(a.ran[f][p], b.ran[f][p])) << "frame " << f << " player " << p;
    EXPECT_GT(sess(a).stats.rollbacks + sess(b).stats.rollbacks, 0);
    EXPECT_LE(std::max(sess(a).stats.max_back, sess(b).stats.max_back), 8);
    EXPECT_GT(sess(a).stats.hashes, 10) << "equal hashes compared";
    for (Side* x : {&a, &b})
        EXPECT_LE(x->s.stats.hashes, (x->next - 10) / 4 + 1) << "each hash frame is compared once";
    EXPECT_EQ(sess(a).stats.desync, -1);
    EXPECT_EQ(sess(b).stats.desync, -1);
}

TEST_F(Net_Pair, EachHashPairIsComparedOnceAndTheFirstDesyncLogged) {
    open(2);
    b.hashes[20] = 0xBAD;
    b.hashes[24] = 0xBAD2;
    testing::internal::CaptureStderr();
    for (int i = 0; i < 30; i++) {
        ASSERT_TRUE(step(a, pad(1)));
        ASSERT_TRUE(step(b, pad(1)));
    }
    std::string err = testing::internal::GetCapturedStderr();
    // Hashes at 12, 16, ... 36 are confirmed once every input before them
    // is known; the later ones are still open.
    int64_t pairs = sess(a).stats.hashes;
    EXPECT_GE(pairs, 5);
    EXPECT_LE(pairs, 7);
    EXPECT_EQ(sess(a).stats.desync, 20);
    EXPECT_NE(err.find("net: desync at frame 20 ("), std::string::npos) << err;
    EXPECT_EQ(err.find("desync at frame 24"), std::string::npos) << "only the first desync is logged";
    EXPECT_EQ(pairs, sess(b).stats.hashes) << "each pair counted once on each side";
    // A re-run puts the hash of an already compared frame again: the pair is
    // not counted a second time, only pairs of frames confirmed anew are.
    use(a);
    int64_t keep = a.s.frame;
    a.s.frame = 28;
    core::net_hash_put(a.hashes.count(28) ? a.hashes[28] : 0);
    a.s.frame = keep;
    std::vector<int64_t> open_before;
    for (const core::Hash_Slot& h : a.s.local_hashes)
        if (h.frame >= 0 && !h.flag && h.frame != 28) open_before.push_back(h.frame);
    int64_t before = sess(a).stats.hashes;
    ASSERT_TRUE(step(a, pad(1)));
    int64_t anew = 0;
    for (const core::Hash_Slot& h : a.s.local_hashes)
        for (int64_t f : open_before)
            if (h.frame == f && h.flag && b.s.peer_hashes[(f / 4) % 32].frame == f) anew++;
    EXPECT_TRUE(a.s.local_hashes[(28 / 4) % 32].flag) << "frame 28 is confirmed again";
    EXPECT_LE(sess(a).stats.hashes - before, anew) << "frame 28 compared twice";
}

TEST_F(Net_Pair, BadFramePacketsAreDroppedWithoutEffect) {
    open(2);
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(step(a, pad(1)));
        ASSERT_TRUE(step(b, pad(1)));
    }
    use(a);
    Net_Session& s = sess(a);
    auto frame_packet = [&](uint8_t slot, uint32_t first, uint8_t n, uint32_t ack) {
        std::vector<uint8_t> d(size_t(42 + 6 * n), 0);
        std::memcpy(d.data(), "LWNP", 4);
        d[4] = 3, d[5] = 2, d[6] = slot, d[7] = n;
        uint32_t cur = uint32_t(s.current);
        std::memcpy(&d[8], &cur, 4);
        std::memcpy(&d[12], &ack, 4);
        std::memcpy(&d[16], &first, 4);
        uint32_t none = 0xFFFFFFFF;
        std::memcpy(&d[28], &none, 4);
        for (int i = 0; i < n; i++) d[size_t(42 + 6 * i)] = 0x55;
        return d;
    };
    int64_t last = s.last[1];
    struct Case {
        const char* what;
        std::vector<uint8_t> d;
        int64_t malformed;
    } cases[] = {
        {"short", std::vector<uint8_t>(41, 0), 1},
        {"another slot", frame_packet(0, uint32_t(last + 1), 2, 0), 1},
        {"shorter than its count", [&] { auto d = frame_packet(1, uint32_t(last + 1), 2, 0); d.pop_back(); return d; }(), 1},
        {"ack past this side's inputs", frame_packet(1, uint32_t(last + 1), 1, uint32_t(s.last[0] + 1)), 1},
        {"a gap after last", frame_packet(1, uint32_t(last + 2), 2, 0), 0},
        {"33 ahead", frame_packet(1, uint32_t(last + 1), 40, 0), 0},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        int64_t before = s.stats.malformed;
        int64_t prev_last = s.last[1];
        core::read_frame(c.d.size() > 6 ? c.d[6] : 1, c.d);
        EXPECT_EQ(s.stats.malformed - before, c.malformed);
        if (std::string(c.what) == "33 ahead") {
            EXPECT_EQ(s.last[1], s.current + 32) << "inputs stop 32 frames past current";
            s.last[1] = prev_last;
        } else {
            EXPECT_EQ(s.last[1], prev_last);
        }
    }
    EXPECT_EQ(s.earliest, INT64_MAX);
}

TEST(Net, ConfigAndAddressesAreRefused) {
    struct Case {
        const char* line;
        core::Net_Config c;
    };
    auto c = [](auto edit) {
        core::Net_Config x = config(0, 2, 0, NOWHERE);
        edit(x);
        return x;
    };
    Case cases[] = {
        {"net: bad config", c([](core::Net_Config& x) { x.player = -1; })},
        {"net: bad config", c([](core::Net_Config& x) { x.player = 2; })},
        {"net: bad config", c([](core::Net_Config& x) { x.delay = 9; })},
        {"net: bad config", c([](core::Net_Config& x) { x.hash_every = 256; })},
        {"net: bad config", c([](core::Net_Config& x) { x.players = 3; })},
        {"net: bad bind address", c([](core::Net_Config& x) { x.bind = "localhost:7000"; })},
        {"net: bad bind address", c([](core::Net_Config& x) { x.bind = "127.0.0.1:70000"; })},
        {"net: cannot resolve", c([](core::Net_Config& x) { x.peer = "no-such-host.invalid:7000"; })},
        {"net: cannot resolve", c([](core::Net_Config& x) { x.peer = "::1:7000"; })},
        {"net: cannot bind", c([](core::Net_Config& x) { x.bind = "192.0.2.1:7000"; })},
    };
    for (Case& k : cases) {
        SCOPED_TRACE(k.c.bind + " " + k.c.peer);
        testing::internal::CaptureStderr();
        bool ok = core::net_start(k.c);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(ok);
        EXPECT_EQ(err.rfind(k.line, 0), 0u) << err;
        EXPECT_FALSE(core::net_on());
    }
    // A negative drop drops nothing; it is not refused.
    core::Net_Config ok = c([](core::Net_Config& x) { x.drop = -5; });
    EXPECT_TRUE(core::net_start(ok));
    core::net_release();
}

TEST(Net, HelloChecksInOrder) {
    Net_Session s;
    Net_Session* saved = core::net_session;
    core::net_session = &s;
    s.config = config(0, 2, 1, 2);
    s.build = 0x1122334455667788ull;
    s.config.mods = 5;
    s.config.disc = 6;
    uint8_t good[35] = {'L', 'W', 'N', 'P', 3, 1, 1, 2, 2, 0, 4};
    auto put64 = [](uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); };
    put64(good + 11, s.build);
    put64(good + 19, 5);
    put64(good + 27, 6);
    EXPECT_EQ(core::check_hello(good), nullptr);
    // Each edit breaks one check and every later one: the first reason wins.
    struct Case {
        const char* reason;
        int off;
        uint8_t v;
    } cases[] = {{"a different build", 11, 0}, {"a different mod set", 19, 0}, {"a different disc", 27, 0},
                 {"a different player count", 7, 3}, {"a different input delay", 8, 3},
                 {"a different hash interval", 10, 5}, {"a player slot past the player count", 6, 2},
                 {"the same player slot", 6, 0}};
    uint8_t bad[35];
    std::memcpy(bad, good, 35);
    for (int i = 7; i >= 0; i--) {
        bad[cases[i].off] = cases[i].v;
        EXPECT_STREQ(core::check_hello(bad), cases[i].reason);
    }
    s.config.any_build = true;
    EXPECT_STREQ(core::check_hello(bad), "a different mod set");
    s.config.any_build = false;
    s.build = 0;
    put64(good + 11, 0);
    EXPECT_STREQ(core::check_hello(good), "a different build") << "two unreadable executables never match";
    EXPECT_FALSE(core::read_head(std::span<const uint8_t>(good, 6)).ok);
    good[4] = 2;
    EXPECT_FALSE(core::read_head(good).ok);
    core::net_session = saved;
}

TEST(Net, BuildIdentityIsTheExecutablesHash) {
    std::string out = run_text("xxhsum -H3 /proc/" + std::to_string(getpid()) + "/exe");
    ASSERT_FALSE(out.empty()) << "xxhsum is needed";
    // "XXH3 (<file>) = <hex>"
    size_t eq = out.rfind("= ");
    ASSERT_NE(eq, std::string::npos) << out;
    size_t start = eq + 2;
    uint64_t want = std::stoull(out.substr(start, 16), nullptr, 16);
    EXPECT_EQ(core::build_id(), want) << out;
}

TEST(Net, DropsFollowTheXorshiftAndLagKeepsOrder) {
    // The generator's published steps, in Python, against the C++ one.
    std::string py = run_text(
        "python3 -c \"\nx=" + std::to_string(core::NET_DROP_SEED) +
        "\nm=(1<<64)-1\nfor i in range(40):\n x^=(x<<13)&m; x^=x>>7; x^=(x<<17)&m\n print(int(x%100<20),end='')\"");
    ASSERT_EQ(py.size(), 40u) << "python3 is needed";
    Net_Session s;
    Net_Session* saved = core::net_session;
    int64_t (*saved_now)() = core::net_now;
    core::net_session = &s;
    core::net_now = fake_now;
    // A listening socket plays the peer.
    int rx = loopback_socket("127.0.0.1");
    core::Net_Config c = config(0, 2, 0, bound_port(rx));
    c.drop = 20;
    c.lag = std::chrono::milliseconds(30);
    ASSERT_TRUE(core::net_start(c));
    std::string kept;
    for (int i = 0; i < 40; i++) {
        uint8_t d[1] = {uint8_t(i)};
        core::net_send(d);
    }
    core::flush_delayed();
    uint8_t buf[8];
    EXPECT_LT(recv(rx, buf, sizeof buf, MSG_DONTWAIT), 0) << "nothing leaves before its lag";
    fake_ns += 30 * 1000000;
    core::flush_delayed();
    std::string seen;
    int prev = -1;
    for (int i = 0; i < 40; i++) {
        if (py[size_t(i)] == '0') kept += char(i);
    }
    while (recv(rx, buf, sizeof buf, MSG_DONTWAIT) == 1) {
        EXPECT_GT(int(buf[0]), prev) << "in sending order";
        prev = buf[0];
        seen += char(buf[0]);
    }
    EXPECT_EQ(seen, kept);
    core::net_release();
    close(rx);
    core::net_session = saved;
    core::net_now = saved_now;
}

TEST(Net, ForeignSendersNeverReachTheSession) {
    Net_Session s;
    Net_Session* saved = core::net_session;
    core::net_session = &s;
    // The peer's socket, and senders on another port and another address.
    int peer = loopback_socket("127.0.0.1");
    ASSERT_TRUE(core::net_start(config(0, 2, 0, bound_port(peer))));
    auto from = [&](int fd, const char* text) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(bound_port(s.sock));
        inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        sendto(fd, text, std::strlen(text), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        close(fd);
    };
    from(loopback_socket("127.0.0.1"), "other port");
    // The other address on the peer's own port: the port alone is not the peer.
    int other = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(bound_port(peer));
    inet_pton(AF_INET, "127.0.0.2", &at.sin_addr);
    EXPECT_EQ(bind(other, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    from(other, "other address");
    from(peer, "peer");
    uint8_t buf[64];
    size_t n = core::udp_recv(buf, sizeof buf);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), "peer");
    EXPECT_EQ(s.stats.foreign, 2);
    core::net_release();
    core::net_session = saved;
}

// Two processes connect over loopback with the real clock; the second
// case refuses for another input delay.
TEST(Net, TwoProcessesConnectOrRefuse) {
    struct Case {
        int peer_delay;
        bool connects;
        const char* line;
    } cases[] = {{2, true, "net: connected to 127.0.0.1:"}, {3, false, "net: peer refused: a different input delay"}};
    for (Case c : cases) {
        // This side binds first: a refusing peer answers only once.
        Net_Session s;
        Net_Session* saved = core::net_session;
        core::net_session = &s;
        int64_t held = core::rb_held;
        core::rb_held = core::RB_FRAMES;
        ASSERT_TRUE(core::net_start(config(0, 2, 0, NOWHERE)));
        const uint16_t pa = bound_port(s.sock);
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(s.sock);
            close(ready[0]);
            static core::Net_Session cs;
            core::net_session = &cs;
            core::rb_held = core::RB_FRAMES;
            if (!core::net_start(config(1, c.peer_delay, 0, pa))) _exit(3);
            // Bound: the other side learns the port, and this side's first
            // hello then reaches it.
            const uint16_t pb = bound_port(cs.sock);
            if (write(ready[1], &pb, sizeof pb) != ssize_t(sizeof pb)) _exit(6);
            close(ready[1]);
            Pad_Input in[4] = {pad(9)}, out[4];
            for (int f = 0; f < 30; f++)
                if (!core::net_frame(uint64_t(f), in, out)) _exit(c.connects ? 4 : 0);
            _exit(same(out[0], pad(7)) && same(out[1], pad(9)) ? 0 : 5);
        }
        close(ready[1]);
        uint16_t pb = 0;
        ASSERT_EQ(read(ready[0], &pb, sizeof pb), ssize_t(sizeof pb));
        close(ready[0]);
        s.config.peer = "127.0.0.1:" + std::to_string(pb);
        auto& to = reinterpret_cast<sockaddr_in&>(s.peer_addr);
        to.sin_port = htons(pb);
        testing::internal::CaptureStderr();
        Pad_Input in[4] = {pad(7)}, out[4];
        bool ok = true;
        for (int f = 0; f < 30 && ok; f++) ok = core::net_frame(uint64_t(f), in, out);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ok, c.connects);
        EXPECT_NE(err.find(c.line), std::string::npos) << err;
        if (ok) {
            EXPECT_TRUE(same(out[0], pad(7)));
            EXPECT_TRUE(same(out[1], pad(9)));
        }
        // Let the child finish its frames before this side goes away.
        for (int i = 0; i < 200 && ok; i++) {
            core::net_poll();
            core::send_frame();
            usleep(1000);
        }
        core::net_release();
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        core::net_session = saved;
        core::rb_held = held;
        core::snap_pending = 0;
    }
}

}  // namespace

namespace {

// The hello and a frame packet as a listening socket receives them, against
// the same datagrams packed in Python from the wire tables.
TEST(Net, DatagramsMatchTheWireTables) {
    Net_Session s;
    Net_Session* saved = core::net_session;
    int64_t (*saved_now)() = core::net_now;
    core::net_session = &s;
    core::net_now = fake_now;
    int rx = loopback_socket("127.0.0.1");
    core::Net_Config c = config(1, 3, 0, bound_port(rx));
    c.mods = 0x0102030405060708ull;
    c.disc = 0xA1A2A3A4A5A6A7A8ull;
    ASSERT_TRUE(core::net_start(c));
    s.build = 0x1122334455667788ull;
    core::send_hello(true);
    // A session at frame 300 that holds this side's inputs to 302, acked to
    // 299, with a confirmed hash of frame 296 and a lead of -1.53 frames.
    s.peer_slot = 0;
    s.current = 300;
    s.last[1] = 302;
    s.last[0] = 297;
    s.acked = 299;
    s.echo = 4321;
    for (int64_t f = 300; f <= 302; f++) core::net_slot(f).actual[1] = Pad_Input{uint16_t(f), 1, 2, 3, uint8_t(f)};
    s.report = 296;
    s.local_hashes[(296 / 4) % 32] = core::Hash_Slot{296, 0xCAFEF00DBEEF1234ull, true};
    s.lead = -1.53f;
    fake_ns = s.started + 70000 * 1000000ll + 999999;  // stamp 70000
    core::send_frame();
    std::string got;
    uint8_t buf[300];
    for (int i = 0; i < 2; i++) {
        ssize_t n = recv(rx, buf, sizeof buf, MSG_DONTWAIT);
        ASSERT_GT(n, 0);
        char hex[3];
        for (ssize_t k = 0; k < n; k++) snprintf(hex, sizeof hex, "%02x", buf[k]), got += hex;
        got += "\n";
    }
    std::string py = run_text(
        "python3 -c \"\n"
        "import struct\n"
        "h=lambda kind: b'LWNP'+bytes([3,kind,1])\n"
        "print((h(1)+struct.pack('<BBBBQQQ',2,3,1,4,0x1122334455667788,0x0102030405060708,0xA1A2A3A4A5A6A7A8)).hex())\n"
        "ins=b''.join(struct.pack('<HBBBB',f,1,2,3,f&255) for f in (300,301,302))\n"
        "print((h(2)+struct.pack('<BIIIIIIQh',3,300,297,300,70000,4321,296,0xCAFEF00DBEEF1234,-24)+ins).hex())\n"
        "\"");
    EXPECT_EQ(got, py);
    core::net_release();
    close(rx);
    core::net_session = saved;
    core::net_now = saved_now;
}

}  // namespace
