// What the client keeps to itself and its own tests reach: the Linux layer
// under the launcher's session (a Unix-domain stream socket where the
// design had a named pipe), the incoming-message handler and a few views of
// the client's state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace achievements {

// The socket path for a session name: the name itself when absolute, else a
// name inside $XDG_RUNTIME_DIR. An empty path comes with the reason.
struct Pipe_Path {
    std::string path;
    std::string error;
};
Pipe_Path pipe_path(std::string_view name);

enum class Open_Result { Ok, Busy, Failed };
struct Pipe_Open {
    int fd = -1;
    Open_Result result = Open_Result::Failed;
    // Set when the listener runs under another uid than ours.
    bool foreign = false;
    uint32_t peer_uid = 0;
};
// One non-blocking connect; a full backlog is Busy. A listener of another
// user is refused (closed, Failed with foreign set) before a byte moves.
Pipe_Open pipe_open(const std::string& path);
// Waits up to ms for a busy listener to take the connection: Ok with the
// connected socket, Busy when the time ran out, Failed otherwise.
Pipe_Open pipe_wait_open(const std::string& path, int ms);
// Bytes waiting (at most cap, copied into buf without consuming them):
// -1 for a closed or failed socket, 0 for none.
long pipe_peek(int fd, void* buf, size_t cap);
// Reads or writes without blocking: the count moved (0 when nothing could
// be), -1 for a failure. Writes never raise SIGPIPE.
long pipe_read(int fd, void* buf, size_t cap);
long pipe_write(int fd, const void* buf, size_t n);
void pipe_close(int fd);
// Milliseconds of the monotonic clock.
uint64_t pipe_ticks();

// The tick count the frame step's reconnection timer reads; tests move it.
extern uint64_t (*ticks_now)();

constexpr size_t RECEIVE_SIZE = 0x40000;
constexpr size_t READ_CHUNK = 8192;
constexpr size_t QUEUE_SIZE = 4096;
// Unlocks pass a full queue; only a launcher that keeps sending lists and
// never reads could pile up this many.
constexpr size_t QUEUE_HARD_MAX = 65536;
constexpr uint64_t RECONNECT_MS = 2000;
constexpr uint64_t PRESENCE_FRAMES = 300;

// One incoming line (without its "\n"), as the receive step hands it on.
void handle_line(const char* text, size_t n);

struct Client_View {
    bool started = false;
    bool connected = false;
    bool test_mode = false;
    size_t queued = 0;
    uint64_t dropped = 0;
    uint64_t frame = 0;
    int rules = 0;
    int boards = 0;
    bool presence = false;
    size_t received = 0;  // bytes held in the receive buffer
};
Client_View client_view();

}  // namespace achievements
