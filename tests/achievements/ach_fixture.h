// What the achievement client's tests share: a launcher played by the test
// (a listening Unix socket in a temporary folder), a small guest memory and
// a tick count the tests move by hand.
#pragma once

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "achievements/achievements.h"
#include "achievements/achievements_internal.h"

namespace ach_test {

// Session runs Rig's setup before a test and its teardown afterwards; in between, connect brings
// up the socket, and the test alternates launcher writes and memory changes with frame steps, then
// reads back what the client sent. g_mem and g_now outlive a single test, so setup resets both.
// The client is started with g_mem's address, so tests poke bytes in place and never replace the
// vector object.
inline std::vector<uint8_t> g_mem(0x10000);
inline uint64_t g_now = 0;
inline uint64_t fake_ticks() { return g_now; }

// Reads are cut at the end of the memory: with 0x10000 bytes, 16 bytes from 65528 give 8, and an
// address past the end gives 0. The first check also keeps the subtraction from wrapping.
inline uint32_t fake_read(uint32_t a, uint8_t* dst, uint32_t n, void* user) {
    auto* m = static_cast<std::vector<uint8_t>*>(user);
    if (a >= m->size()) return 0;
    if (n > m->size() - a) n = uint32_t(m->size() - a);
    std::memcpy(dst, m->data() + a, n);
    return n;
}

// Text that doesn't parse leaves p null, and the accessors then answer as for a missing member, so
// a bad line fails a comparison instead of crashing the test.
struct Json {
    std::unique_ptr<cJSON, void (*)(cJSON*)> p{nullptr, cJSON_Delete};
    explicit Json(const std::string& text) : p(cJSON_Parse(text.c_str()), cJSON_Delete) {}
    const cJSON* at(const char* k) const { return p ? cJSON_GetObjectItemCaseSensitive(p.get(), k) : nullptr; }
    bool has(const char* k) const { return at(k) != nullptr; }
    std::string str(const char* k) const {
        const cJSON* v = at(k);
        return cJSON_IsString(v) ? v->valuestring : "<none>";
    }
    // -1e300 stands for a member that is missing or no number; has() tells a missing one apart.
    double num(const char* k) const {
        const cJSON* v = at(k);
        return cJSON_IsNumber(v) ? v->valuedouble : -1e300;
    }
    bool truth(const char* k) const { return cJSON_IsTrue(at(k)); }
};

inline std::string temp_dir(const char* stem) {
    const char* base = std::getenv("TEST_TMPDIR");
    std::string t = std::string(base && *base ? base : "/tmp") + "/" + stem + "_XXXXXX";
    std::vector<char> buf(t.begin(), t.end());
    // mkdtemp writes the final name into its argument, so it needs a writable, terminated buffer.
    buf.push_back(0);
    return ::mkdtemp(buf.data()) ? std::string(buf.data()) : std::string();
}

// The launcher's side of the session.
struct Launcher {
    std::string path;
    int lfd = -1, cfd = -1;
    std::string pending;

    void listen_at(const std::string& p, int backlog = 4) {
        path = p;
        lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // The struct starts zeroed and the last byte is never copied to, so the path stays
        // terminated.
        std::strncpy(a.sun_path, p.c_str(), sizeof a.sun_path - 1);
        ::unlink(p.c_str());
        ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
        ASSERT_EQ(::listen(lfd, backlog), 0);
    }
    bool accept_one(int ms = 2000) {
        pollfd pf{lfd, POLLIN, 0};
        if (::poll(&pf, 1, ms) <= 0) return false;
        cfd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        // Half a line left from an earlier connection must not be joined to the first line of this
        // one.
        pending.clear();
        return cfd >= 0;
    }
    void write(const std::string& s) {
        size_t off = 0;
        while (off < s.size()) {
            // A send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a closed
            // peer into a failed assertion instead of a SIGPIPE that ends the test program.
            ssize_t n = ::send(cfd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
            ASSERT_GT(n, 0);
            off += size_t(n);
        }
    }
    // The whole lines that arrived, waiting up to ms for the first bytes.
    std::vector<std::string> lines(int ms = 100) {
        std::vector<std::string> out;
        if (cfd < 0) return out;
        for (int round = 0;; ++round) {
            pollfd pf{cfd, POLLIN, 0};
            // Only the first round waits; later ones take what is already there. A closed peer
            // makes recv return 0, which ends the loop but still returns the lines gathered.
            if (::poll(&pf, 1, round == 0 ? ms : 0) <= 0) break;
            char buf[65536];
            ssize_t n = ::recv(cfd, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) break;
            pending.append(buf, size_t(n));
        }
        size_t nl;
        // Text after the last newline stays in pending for the next call: "a\nb" gives "a" now and
        // keeps "b".
        while ((nl = pending.find('\n')) != std::string::npos) {
            out.push_back(pending.substr(0, nl));
            pending.erase(0, nl + 1);
        }
        return out;
    }
    void hang_up() {
        if (cfd >= 0) ::close(cfd);
        // With the descriptor cleared, the destructor can't close a number that has since been
        // reused.
        cfd = -1;
    }
    ~Launcher() {
        hang_up();
        if (lfd >= 0) ::close(lfd);
    }
};

inline std::vector<std::string> kinds(const std::vector<std::string>& lines) {
    std::vector<std::string> k;
    for (const std::string& l : lines) k.push_back(Json(l).str("t"));
    return k;
}

// A client started on a fresh session, stopped afterwards.
struct Rig {
    std::string dir;
    Launcher launcher;

    void setup() {
        // A client left running by an earlier test is stopped before the memory and clock it uses
        // are reset.
        achievements::ach_stop();
        g_mem.assign(0x10000, 0);
        g_now = 1000;
        achievements::ticks_now = fake_ticks;
        dir = temp_dir("ach");
        ASSERT_FALSE(dir.empty());
        ::unsetenv("LV_SESSION");
        ::unsetenv("LV_ACH_TEST");
        ::unsetenv("LV_ACH_TEST_LOG");
        achievements::ach_game("zandolin2-recomp", "0.1.6");
    }
    void teardown() {
        // The client stops before its clock is restored and its socket's folder is removed.
        achievements::ach_stop();
        achievements::ticks_now = achievements::pipe_ticks;
        ::unsetenv("LV_SESSION");
        ::unsetenv("LV_ACH_TEST");
        ::unsetenv("LV_ACH_TEST_LOG");
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
    std::string sock() const { return dir + "/s"; }
    // Listens, starts the client and takes the connection and its hello.
    void connect(achievements::Mem_Reader reader = fake_read) {
        // Listening must come before ach_start, so that the client's connection can wait in the
        // backlog until accept_one takes it.
        launcher.listen_at(sock());
        ::setenv("LV_SESSION", sock().c_str(), 1);
        achievements::ach_start("ps2", reader, &g_mem);
        ASSERT_TRUE(launcher.accept_one());
        std::vector<std::string> l = launcher.lines();
        ASSERT_EQ(l.size(), 1u);
        ASSERT_EQ(Json(l[0]).str("t"), "hello");
    }
    // Frame steps until a line arrives or the steps run out.
    std::vector<std::string> step_until_lines(int frames) {
        std::vector<std::string> got;
        for (int f = 0; f < frames && got.empty(); ++f) {
            achievements::ach_frame();
            // The waits are short until the last step, which allows 100 ms for a late line.
            got = launcher.lines(f == frames - 1 ? 100 : 2);
        }
        return got;
    }
    std::vector<std::string> step(int frames = 1) {
        // Lines are collected only after all the steps, so messages from several frames come back
        // together.
        for (int f = 0; f < frames; ++f) achievements::ach_frame();
        return launcher.lines(20);
    }
};

class Session : public ::testing::Test {
protected:
    Rig r;
    void SetUp() override { r.setup(); }
    void TearDown() override { r.teardown(); }
};

}  // namespace ach_test
