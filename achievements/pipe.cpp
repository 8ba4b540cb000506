// The launcher's session under Linux: a Unix-domain stream socket that the
// launcher listens on and the client connects to. Everything here is
// non-blocking except the one bounded wait for a busy listener, so a frame
// step never waits for the launcher.
#include "achievements/achievements_internal.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace achievements {

Pipe_Path pipe_path(std::string_view name) {
    Pipe_Path p;
    if (name.empty()) {
        p.error = "no session name";
        return p;
    }
    if (name.front() == '/') {
        p.path = std::string(name);
    } else {
        // A relative name is confined to the user's runtime folder.
        if (name.find('/') != std::string_view::npos || name == "." || name == "..") {
            p.error = "a session name that is not a path may not hold \"/\"";
            return p;
        }
        const char* dir = std::getenv("XDG_RUNTIME_DIR");
        struct stat st;
        if (!dir || !*dir || ::stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
            p.error = "XDG_RUNTIME_DIR names no folder";
            return p;
        }
        p.path = std::string(dir) + "/" + std::string(name);
    }
    if (p.path.size() >= sizeof(sockaddr_un::sun_path)) {
        p.path.clear();
        p.error = "the socket path is too long";
    }
    return p;
}

namespace {

// A connect on a fresh socket; timeout_ms 0 makes it non-blocking.
Pipe_Open connect_to(const std::string& path, int timeout_ms) {
    Pipe_Open r;
    sockaddr_un addr{};
    if (path.empty() || path.size() >= sizeof addr.sun_path) return r;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (timeout_ms > 0 ? 0 : SOCK_NONBLOCK), 0);
    if (fd < 0) return r;
    if (timeout_ms > 0) {
        // A blocking connect to a listener with a full backlog waits for room
        // up to the send timeout, then fails with EAGAIN.
        timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    int rc;
    do rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    while (rc != 0 && errno == EINTR && timeout_ms == 0);
    if (rc != 0) {
        int e = errno;
        ::close(fd);
        r.result = (e == EAGAIN || e == EWOULDBLOCK || (timeout_ms > 0 && e == EINTR)) ? Open_Result::Busy
                                                                                     : Open_Result::Failed;
        return r;
    }
    // Another user's process could listen at a path we were pointed to: it
    // gets no memory and sets no rules, so it is dropped before any byte.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred ||
        cred.uid != ::geteuid()) {
        ::close(fd);
        r.foreign = true;
        r.peer_uid = uint32_t(cred.uid);
        return r;
    }
    if (timeout_ms > 0) {
        timeval tv{0, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    r.fd = fd;
    r.result = Open_Result::Ok;
    return r;
}

}  // namespace

Pipe_Open pipe_open(const std::string& path) { return connect_to(path, 0); }

Pipe_Open pipe_wait_open(const std::string& path, int ms) { return connect_to(path, ms > 0 ? ms : 1); }

long pipe_peek(int fd, void* buf, size_t cap) {
    ssize_t n;
    do n = ::recv(fd, buf, cap, MSG_PEEK | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n > 0) return long(n);
    if (n == 0) return -1;  // the launcher closed its end
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
}

long pipe_read(int fd, void* buf, size_t cap) {
    ssize_t n;
    do n = ::recv(fd, buf, cap, MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n > 0) return long(n);
    if (n == 0) return -1;
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
}

long pipe_write(int fd, const void* buf, size_t n) {
    ssize_t w;
    do w = ::send(fd, buf, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    while (w < 0 && errno == EINTR);
    if (w >= 0) return long(w);
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
}

void pipe_close(int fd) {
    if (fd >= 0) ::close(fd);
}

uint64_t pipe_ticks() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

uint64_t (*ticks_now)() = pipe_ticks;

}  // namespace achievements
