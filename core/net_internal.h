// The netplay session's record, its packets and its UDP transport, as the
// session's own tests reach them: two sessions can live in one process by
// switching the current record, and the clock can be replaced.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <span>
#include <vector>

#include "core/core_state.h"

namespace core {

constexpr int NET_RING = 64;
constexpr int NET_HASHES = 32;
constexpr int NET_MAX_INPUTS = 32;
constexpr int NET_HELLO_SIZE = 35;
constexpr int NET_FRAME_HEAD = 42;
constexpr int NET_RECV_SIZE = 1532;
constexpr uint8_t NET_PROTOCOL = 3;

struct Input_Slot {
    int64_t frame = -1;
    Pad_Input actual[4];
    Pad_Input used[4];
};

struct Hash_Slot {
    int64_t frame = -1;
    uint64_t hash = 0;
    bool flag = false;
};

struct Delayed_Packet {
    int64_t due;
    std::vector<uint8_t> bytes;
};

struct Net_Session {
    bool active = false, connected = false;
    Net_Config config;
    int64_t peer_slot = -1;
    uint64_t build = 0;
    int64_t started = 0;
    Input_Slot frames[NET_RING];
    int64_t last[4] = {};
    int64_t acked = 0;
    int64_t current = -1;
    int64_t frame = -1;
    int64_t earliest = INT64_MAX;
    bool rewinding = false;
    int64_t peer_frame = 0;
    float lead = 0, pace = 0, peer_lead = 0;
    uint32_t echo = 0;
    int64_t last_send = 0;
    Hash_Slot local_hashes[NET_HASHES];
    Hash_Slot peer_hashes[NET_HASHES];
    int64_t report = -1;
    std::vector<Delayed_Packet> lag_queue;
    uint64_t drop_state = 0;
    Net_Stats stats;
    // Transport.
    int sock = -1;
    sockaddr_storage peer_addr{};
    socklen_t peer_len = 0;
    bool send_error_logged = false;
};

// The record the procedures below work on; tests point it at their own.
extern Net_Session* net_session;
// The session's clock in nanoseconds and its sleep; tests replace both.
extern int64_t (*net_now)();
extern void (*net_sleep)(int64_t ns);

struct Net_Head {
    bool ok;
    uint8_t kind;
    uint8_t slot;
};
Net_Head read_head(std::span<const uint8_t> d);
// The first failing check's reason, or nullptr when the hello is accepted.
const char* check_hello(std::span<const uint8_t> d);
void read_frame(uint8_t slot, std::span<const uint8_t> d);
void send_frame();
void send_hello(bool ready);
void net_poll();
bool net_connect();
void net_release();
Input_Slot& net_slot(int64_t frame);

bool udp_open(const Net_Config& c);
void udp_close();
size_t udp_recv(uint8_t* buf, size_t cap);
void net_send(std::span<const uint8_t> d);
void flush_delayed();
uint64_t build_id();
uint64_t xorshift_next(uint64_t x);
constexpr uint64_t NET_DROP_SEED = 0x9E3779B97F4A7C15ull;

}  // namespace core
