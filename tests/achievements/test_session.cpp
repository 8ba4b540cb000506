// The launcher session: connection, framing of incoming lines, the send
// queue while the launcher is away, reconnection and the drain at stop,
// each case against a launcher the test plays over a real socket.
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "ach_fixture.h"

namespace ach_test {
namespace {

using achievements::ach_frame;
using achievements::client_view;

// Builds one newline-terminated request. The frame that handles it answers with the same seq and
// the bytes as lowercase hex, which is how the cases match answers to requests.
std::string peek_line(int seq, uint32_t address, int size = 1) {
    return "{\"t\":\"peek\",\"address\":" + std::to_string(address) + ",\"size\":" + std::to_string(size) +
           ",\"seq\":" + std::to_string(seq) + "}\n";
}

// One row of the session table. The run function returns void because the ASSERT macros leave by a
// plain return, which ends that row's function and not the whole test.
struct Case {
    const char* name;
    std::function<void(Rig&, Launcher&)> run;
    // False for rows that call ach_start themselves, because they test the start or need the
    // socket in a special state before it.
    bool connected_first = true;
};

TEST_F(Session, HelloNamesTheClient) {
    // The socket must be listening before ach_start, which makes the first attempt to connect. The
    // kernel completes a connection while it still waits in the backlog, so the test can accept it
    // afterwards on the same thread.
    r.launcher.listen_at(r.sock());
    ::setenv("LV_SESSION", r.sock().c_str(), 1);
    achievements::ach_start("ps2", fake_read, &g_mem);
    ASSERT_TRUE(r.launcher.accept_one());
    std::vector<std::string> l = r.launcher.lines();
    ASSERT_EQ(l.size(), 1u);
    Json h(l[0]);
    EXPECT_EQ(h.str("t"), "hello");
    EXPECT_EQ(h.num("sdk"), 1);
    EXPECT_EQ(h.str("console"), "ps2");
    EXPECT_TRUE(h.truth("memory"));
    EXPECT_EQ(h.str("game"), "zandolin2-recomp");
    EXPECT_EQ(h.str("version"), "0.1.6");
}

TEST_F(Session, HelloWithoutReaderOrNames) {
    // A null name and an empty one come to the same thing: the key is left out of the hello, not
    // sent empty.
    achievements::ach_game(nullptr, "");
    r.launcher.listen_at(r.sock());
    ::setenv("LV_SESSION", r.sock().c_str(), 1);
    achievements::ach_start("a console name far too long", nullptr, nullptr);
    ASSERT_TRUE(r.launcher.accept_one());
    std::vector<std::string> l = r.launcher.lines();
    ASSERT_EQ(l.size(), 1u);
    Json h(l[0]);
    // The console name is cut to 15 characters, so the expected text ends in the space after
    // "name".
    EXPECT_EQ(h.str("console"), "a console name ");
    EXPECT_FALSE(h.truth("memory"));
    EXPECT_FALSE(h.has("game"));
    EXPECT_FALSE(h.has("version"));
    // Without a reader a peek is not answered.
    r.launcher.write(peek_line(1, 0));
    EXPECT_TRUE(r.step(3).empty());
}

// A session name is a socket path, or a plain name in the user's runtime
// folder; nothing else reaches outside it.
TEST_F(Session, SessionNames) {
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    // Copied because the setenv calls below may invalidate the pointer getenv gave. From here on
    // old only tells whether the variable was set.
    std::string saved = old ? old : "";
    // A plain file, used below as a runtime folder that is not a folder, which must be refused.
    std::string file = r.dir + "/file";
    std::FILE* f = std::fopen(file.c_str(), "w");
    std::fclose(f);
    struct Name {
        const char* xdg;  // null: unset
        std::string name, path;  // empty path: refused
    };
    // Absolute paths are taken whatever the runtime folder is; plain names need a set, non-empty
    // one that is a real folder. The last two rows sit on the length limit: a slash and 107
    // letters make 108 characters and are refused, a slash and 106 make 107 and pass. On Linux
    // sun_path has 108 bytes, the ending zero included.
    const Name names[] = {
        {"", "/run/user/7/lv.sock", "/run/user/7/lv.sock"},
        {nullptr, "/abs", "/abs"},
        {r.dir.c_str(), "lv-123", r.dir + "/lv-123"},
        {r.dir.c_str(), "a/b", ""},
        {r.dir.c_str(), "..", ""},
        {r.dir.c_str(), ".", ""},
        {nullptr, "lv-123", ""},
        {"", "lv-123", ""},
        {file.c_str(), "lv-123", ""},
        {r.dir.c_str(), "", ""},
        {nullptr, "/" + std::string(107, 'x'), ""},
        {nullptr, "/" + std::string(106, 'x'), "/" + std::string(106, 'x')},
    };
    for (const Name& n : names) {
        SCOPED_TRACE(n.name);
        if (n.xdg) ::setenv("XDG_RUNTIME_DIR", n.xdg, 1);
        else ::unsetenv("XDG_RUNTIME_DIR");
        achievements::Pipe_Path p = achievements::pipe_path(n.name);
        EXPECT_EQ(p.path, n.path);
        // Exactly one of path and error is filled: a refused name must give a reason, an accepted
        // one must give none.
        EXPECT_EQ(p.error.empty(), !n.path.empty());
    }
    // A plain name connects inside the runtime folder.
    ::setenv("XDG_RUNTIME_DIR", r.dir.c_str(), 1);
    r.launcher.listen_at(r.dir + "/lv-9");
    ::setenv("LV_SESSION", "lv-9", 1);
    achievements::ach_start("ps2", fake_read, &g_mem);
    // Nothing has accepted yet; a connection waiting in the listener's backlog already counts as
    // connected.
    EXPECT_TRUE(client_view().connected);
    // The environment belongs to the whole process, so the variable goes back to its old value, or
    // to unset, for the tests that follow.
    if (old) ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    else ::unsetenv("XDG_RUNTIME_DIR");
}

// The cases of the session, each on a fresh client and launcher.
TEST(SessionTable, Cases) {
    const Case cases[] = {
        {"two messages in one read",
         [](Rig& s, Launcher& l) {
             g_mem[0] = 0xAB, g_mem[1] = 0xCD;
             // Both requests go out in a single write, and one frame must answer both, in the
             // order they were sent.
             l.write(peek_line(1, 0) + peek_line(2, 1));
             std::vector<std::string> got = s.step(1);
             ASSERT_EQ(got.size(), 2u);
             EXPECT_EQ(Json(got[0]).num("seq"), 1);
             EXPECT_EQ(Json(got[0]).str("hex"), "ab");
             EXPECT_EQ(Json(got[1]).num("seq"), 2);
             EXPECT_EQ(Json(got[1]).str("hex"), "cd");
         }},
        {"one message split over three reads",
         [](Rig& s, Launcher& l) {
             g_mem[5] = 0x5A;
             std::string m = peek_line(7, 5);
             // The cuts fall inside the message: first {"t", then ten characters up to the a of
             // address, then the rest with the newline. Until the newline arrives, the frames must
             // answer nothing and keep the partial bytes.
             l.write(m.substr(0, 4));
             EXPECT_TRUE(s.step(1).empty());
             l.write(m.substr(4, 10));
             EXPECT_TRUE(s.step(1).empty());
             EXPECT_GT(client_view().received, 0u);
             l.write(m.substr(14));
             std::vector<std::string> got = s.step(1);
             ASSERT_EQ(got.size(), 1u);
             EXPECT_EQ(Json(got[0]).num("seq"), 7);
             EXPECT_EQ(Json(got[0]).str("hex"), "5a");
             EXPECT_TRUE(s.step(2).empty());
             // The finished line must leave the receive buffer entirely, or its remains would be
             // joined to the next message.
             EXPECT_EQ(client_view().received, 0u);
         }},
        {"a stream past the buffer is dropped to its line's end",
         [](Rig&, Launcher& l) {
             // The tail of the oversized line looks like a message: it is not one.
             std::string big(achievements::RECEIVE_SIZE + 20000, ' ');
             big += "{\"t\":\"peek\",\"address\":0,\"seq\":99}\n";
             // So large a write can fill the socket and block until the client reads, so it runs
             // on its own thread beside the frames that drain it. Only the request with seq 2,
             // after the long line's newline, may be answered.
             std::thread writer([&] { l.write(big + peek_line(2, 0)); });
             std::vector<std::string> got;
             for (int f = 0; f < 200 && got.empty(); ++f) {
                 ach_frame();
                 EXPECT_LE(client_view().received, achievements::RECEIVE_SIZE);
                 got = l.lines(2);
             }
             // Joined before the first ASSERT: leaving early with a joinable thread would end the
             // process.
             writer.join();
             ASSERT_EQ(got.size(), 1u);
             EXPECT_EQ(Json(got[0]).num("seq"), 2);
         }},
        {"a line that just fits is handled",
         [](Rig& s, Launcher& l) {
             std::string m = peek_line(3, 0);
             // Pads with spaces just before the closing brace and newline, so the line stays valid
             // JSON and its length, newline included, is exactly RECEIVE_SIZE.
             m.insert(m.size() - 2, achievements::RECEIVE_SIZE - m.size(), ' ');
             ASSERT_EQ(m.size(), achievements::RECEIVE_SIZE);
             std::thread writer([&] { l.write(m); });
             std::vector<std::string> got = s.step_until_lines(200);
             writer.join();
             ASSERT_EQ(got.size(), 1u);
             EXPECT_EQ(Json(got[0]).num("seq"), 3);
         }},
        {"the launcher closing: hello first, then the waiting unlock; progress and presence lost",
         [](Rig& s, Launcher& l) {
             // Rule 11 unlocks when byte 0x10 is 1. Rule 12 measures byte 0x11 towards 5, and the
             // presence text shows byte 0x10, so two bytes of memory drive all three kinds of
             // message.
             l.write(
                 "{\"t\":\"list\",\"achievements\":[{\"id\":11,\"trigger\":\"0xH0010=1\"},"
                 "{\"id\":12,\"trigger\":\"M:0xH0011>=5\"}],"
                 "\"rich_presence\":\"Display:\\nScore @Num(0xH0010)\\n\\nFormat:Num\\nFormatType=VALUE\\n\"}\n");
             std::vector<std::string> got = s.step(2);
             ASSERT_EQ(kinds(got), std::vector<std::string>{"list_ok"});
             // The launcher goes away, listener and all.
             l.hang_up();
             ::close(l.lfd);
             l.lfd = -1;
             ::unlink(s.sock().c_str());
             // One frame is enough for the client to notice the hang-up.
             s.step(1);
             EXPECT_FALSE(client_view().connected);
             // 2 of 5 is progress without an unlock. It happens while nobody listens, and must not
             // be sent after the reconnection.
             g_mem[0x11] = 2;  // progress on 12
             s.step(2);
             g_mem[0x10] = 1;  // unlocks 11
             s.step(achievements::PRESENCE_FRAMES + 2);  // a presence check
             EXPECT_GE(client_view().queued, 1u);
             EXPECT_FALSE(client_view().connected);
             l.listen_at(s.sock());
             // The test moves the client's clock by hand, so the reconnection falls due at once
             // without a real wait.
             g_now += achievements::RECONNECT_MS;
             ach_frame();
             ASSERT_TRUE(l.accept_one());
             got = l.lines();
             // The exact list matters: hello has to come before the kept unlock, and a progress or
             // presence message held over from the time away would show up here.
             ASSERT_EQ(kinds(got), (std::vector<std::string>{"hello", "unlock"}));
             EXPECT_EQ(Json(got[1]).num("id"), 11);
             // Presence comes again at the next check, as the launcher is new.
             got = s.step_until_lines(int(achievements::PRESENCE_FRAMES) + 2);
             ASSERT_EQ(kinds(got), std::vector<std::string>{"presence"});
             EXPECT_EQ(Json(got[0]).str("text"), "Score 1");
         }},
        {"stop with unsent messages waits at most about 250 ms",
         [](Rig& s, Launcher& l) {
             // The launcher reads nothing: the socket fills and answers queue up.
             std::string many;
             // Each request asks for 256 bytes, which is 512 hex digits in the answer. Thousands
             // of those outgrow what the socket holds while the launcher reads nothing, and the
             // rest must wait in the client's queue.
             for (int k = 0; k < 3000; ++k) many += peek_line(k, 0, 256);
             l.write(many);
             s.step(1);
             ASSERT_GT(client_view().queued, 100u);
             auto t0 = std::chrono::steady_clock::now();
             achievements::ach_stop();
             double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
             // The lower bound shows that stop did try to drain the queue. It sits a little under
             // 250 ms to leave room for timing.
             EXPECT_GE(ms, 240.0);
             // The drain gives up at 250 ms; a loaded machine can add a
             // few of its 5 ms pauses and the close. A stop that waited for
             // the queue would never return, one on the start's 1 s busy
             // wait would pass 900 ms.
             EXPECT_LT(ms, 900.0);
             EXPECT_FALSE(client_view().connected);
             // What could not be sent in time is discarded, so nothing is carried into a later
             // start.
             EXPECT_EQ(client_view().queued, 0u);
         }},
        {"the launcher starting after the runner",
         [](Rig& s, Launcher& l) {
             ::setenv("LV_SESSION", s.sock().c_str(), 1);
             // There is no socket at the path yet. The start must still succeed, leaving the
             // client started but not connected.
             achievements::ach_start("ps2", fake_read, &g_mem);
             EXPECT_TRUE(client_view().started);
             EXPECT_FALSE(client_view().connected);
             s.step(3);
             l.listen_at(s.sock());
             // One millisecond short of the retry time: the frame must make no attempt, although
             // the launcher is listening by now. The single millisecond added below reaches the
             // limit exactly, and the next frame connects.
             g_now += achievements::RECONNECT_MS - 1;
             ach_frame();
             EXPECT_FALSE(l.accept_one(50));
             g_now += 1;
             ach_frame();
             ASSERT_TRUE(l.accept_one());
             std::vector<std::string> got = l.lines();
             ASSERT_EQ(kinds(got), std::vector<std::string>{"hello"});
             g_mem[0] = 0x42;
             l.write(peek_line(1, 0));
             got = s.step(1);
             ASSERT_EQ(got.size(), 1u);
             EXPECT_EQ(Json(got[0]).str("hex"), "42");
         },
         false},
        {"a busy launcher at start is waited for",
         [](Rig& s, Launcher& l) {
             // With a backlog of 0, Linux lets one connection wait on a Unix socket; the next
             // caller finds it full until that one is accepted.
             l.listen_at(s.sock(), 0);
             // A first caller fills the backlog; the launcher takes it a little later.
             Launcher other;
             // Non-blocking, so that if the slot were already taken the connect would fail at once
             // and not hang the test.
             other.cfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
             sockaddr_un a{};
             a.sun_family = AF_UNIX;
             std::strncpy(a.sun_path, s.sock().c_str(), sizeof a.sun_path - 1);
             ASSERT_EQ(::connect(other.cfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
             // Frees the slot after about 300 ms while ach_start is still trying on the main
             // thread.
             std::thread taker([&] {
                 std::this_thread::sleep_for(std::chrono::milliseconds(300));
                 int first = ::accept(l.lfd, nullptr, nullptr);
                 if (first >= 0) ::close(first);
             });
             ::setenv("LV_SESSION", s.sock().c_str(), 1);
             auto t0 = std::chrono::steady_clock::now();
             achievements::ach_start("ps2", fake_read, &g_mem);
             double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
             taker.join();
             EXPECT_TRUE(client_view().connected);
             // The taker's sleep may begin slightly before t0, so the bound is 250 and not 300.
             // The upper bound keeps the connection inside the start's 1 s wait.
             EXPECT_GE(ms, 250.0);
             EXPECT_LT(ms, 1000.0);
             // The taker accepted the first caller, so the next connection in line is the client's
             // own.
             ASSERT_TRUE(l.accept_one());
             EXPECT_EQ(kinds(l.lines()), std::vector<std::string>{"hello"});
         },
         false},
    };
    for (const Case& c : cases) {
        // An ASSERT that fails ends only its own row, and teardown still runs. HasFatalFailure
        // looks at the whole test, though, so after one such failure the later rows are set up and
        // torn down without being run.
        SCOPED_TRACE(c.name);
        Rig s;
        s.setup();
        if (c.connected_first) s.connect();
        if (!::testing::Test::HasFatalFailure()) c.run(s, s.launcher);
        s.teardown();
    }
}

// A launcher socket served by another user's process: the client drops it
// before a byte moves, and again at each reconnection.
TEST_F(Session, PeerUnderAnotherUidIsRefused) {
    // Only root can start a process under another uid, so the test is skipped where that or either
    // program is lacking.
    if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0 || ::access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "a peer under another uid needs root, setpriv (util-linux) and /usr/bin/python3";
    std::string d = "/tmp/ach_uid_XXXXXX";
    ASSERT_NE(::mkdtemp(d.data()), nullptr);
    // The folder goes whatever the checks find.
    struct Remove {
        std::string dir;
        // Runs on the early returns of the ASSERT macros too. The error_code form keeps a failed
        // removal from throwing out of a destructor.
        ~Remove() {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    } remove{d};
    ::chmod(d.c_str(), 0777);
    // mkdtemp makes the folder for its owner only; the wider mode set above lets uid 65534 create
    // its socket in it.
    std::string path = d + "/s";
    // The peer prints ready only once it is listening, so the client cannot start too early. It
    // then accepts exactly two connections, adds up the bytes received until each one closes, and
    // prints the sum. The five-second timeouts keep it from waiting for ever.
    const std::string script =
        "import socket,sys\n"
        "s=socket.socket(socket.AF_UNIX);s.bind(sys.argv[1]);s.listen(4);print('ready',flush=True)\n"
        "s.settimeout(5);n=0\n"
        "for k in range(2):\n"
        "  c,_=s.accept();c.settimeout(5)\n"
        "  while True:\n"
        "    b=c.recv(65536)\n"
        "    if not b: break\n"
        "    n+=len(b)\n"
        "print('got',n,flush=True)\n";
    // The script uses only single quotes inside, so the shell passes it on whole between the
    // double quotes.
    std::string cmd = "setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 -c \"" + script + "\" " + path;
    FILE* peer = ::popen(cmd.c_str(), "r");
    ASSERT_NE(peer, nullptr);
    char line[64] = {};
    ASSERT_NE(std::fgets(line, sizeof line, peer), nullptr);
    ASSERT_STREQ(line, "ready\n");
    ::setenv("LV_SESSION", path.c_str(), 1);
    achievements::ach_start("ps2", fake_read, &g_mem);
    // The listener is there and the connection itself can be made; it is the owner of the other
    // end that makes the client give it up.
    EXPECT_FALSE(client_view().connected);
    g_now += achievements::RECONNECT_MS;
    achievements::ach_frame();
    EXPECT_FALSE(client_view().connected);
    achievements::ach_stop();
    // This line appears only after two connections have come and closed, so it proves both that
    // the client tried again and that neither attempt sent even the hello.
    ASSERT_NE(std::fgets(line, sizeof line, peer), nullptr);
    EXPECT_STREQ(line, "got 0\n");
    EXPECT_EQ(::pclose(peer), 0);
}

}  // namespace
}  // namespace ach_test
