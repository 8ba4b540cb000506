// The achievement client. The launcher owns the rules and the player's
// account; it sends the rules as JSON lines over its session, the client
// evaluates them once per frame through rcheevos against guest memory and
// answers with unlocks, progress, leaderboard attempts, a presence line and
// memory reads. Without a launcher a test mode evaluates a local list and
// writes every event as a line. Everything runs on the emulation thread; the
// one lock guards the socket and the send queue.
#include "achievements/achievements.h"

#include <cjson/cJSON.h>
#include <rcheevos/rc_runtime.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>

#include "achievements/achievements_internal.h"
#include "core/core.h"

namespace achievements {

namespace {

constexpr size_t SESSION_MAX = 159;
constexpr size_t PRESENCE_MAX = 255;
constexpr size_t PEEK_MAX = 256;
constexpr int START_ATTEMPTS = 4;
constexpr int BUSY_WAIT_MS = 1000;
constexpr uint64_t STOP_DRAIN_MS = 250;
constexpr long TEST_LIST_MAX = 4194303;
constexpr size_t TEST_LINE_MAX = 699;
// A launcher that writes faster than we read must not hold a frame step:
// what is left waits for the next frame.
constexpr int READS_PER_FRAME = 64;

struct Client {
    bool started = false;
    std::string console, game, version;
    Mem_Reader reader = nullptr;
    void* user = nullptr;

    std::string session;  // empty: no launcher session
    std::string path;     // the socket; empty when the name was refused
    int fd = -1;
    uint64_t next_connect = 0;
    bool foreign_said = false;

    std::deque<std::string> queue;
    size_t head_written = 0;
    uint64_t dropped = 0;
    bool full_said = false;

    std::unique_ptr<char[]> rx;  // RECEIVE_SIZE bytes and a terminator
    size_t rx_fill = 0;
    bool rx_skip = false;  // dropping the rest of an oversized line
    char chunk[READ_CHUNK];

    rc_runtime_t rt{};
    bool rt_live = false;
    int rules = 0, boards = 0;
    bool presence = false;
    uint64_t presence_frame = 0;
    std::string last_presence;
    bool held = false;

    bool test_mode = false;
    FILE* test_log = nullptr;
    cJSON* test_list = nullptr;
};

Client g;
// Frame steps since the process started; a stop does not reset it.
uint64_t g_frame = 0;
std::mutex g_lock;

// ---------------------------------------------------------------------------
// Numbers from the launcher. A value is usable as a 32-bit id or address
// only when it is finite and fits in 32 bits (signed or unsigned); a larger
// one would otherwise wrap into some other achievement or address.
bool as_u32(const cJSON* item, uint32_t& out) {
    if (!cJSON_IsNumber(item)) return false;
    double v = item->valuedouble;
    if (!std::isfinite(v) || v < -2147483648.0 || v > 4294967295.0) return false;
    out = uint32_t(int64_t(v));
    return true;
}

const cJSON* key(const cJSON* obj, const char* name) { return cJSON_GetObjectItemCaseSensitive(obj, name); }

// A list's member that must be an array; cJSON would walk an object's
// members just the same.
const cJSON* array(const cJSON* obj, const char* name) {
    const cJSON* a = key(obj, name);
    return cJSON_IsArray(a) ? a : nullptr;
}

bool nonempty_text(const cJSON* item) {
    return cJSON_IsString(item) && item->valuestring && item->valuestring[0];
}

// ---------------------------------------------------------------------------
// Test mode's lines: on standard error and in the test log.
void test_line(const char* format, ...) __attribute__((format(printf, 1, 2)));
void test_line(const char* format, ...) {
    char line[TEST_LINE_MAX + 1];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    core::eprint_line(std::string("[Recomp Achievements] ") + line);
    if (g.test_log) {
        std::fprintf(g.test_log, "%s\n", line);
        std::fflush(g.test_log);
    }
}

const char* test_title(uint32_t id) {
    const cJSON* e = nullptr;
    cJSON_ArrayForEach(e, array(g.test_list, "achievements")) {
        uint32_t v;
        if (as_u32(key(e, "id"), v) && v == id) {
            const cJSON* t = key(e, "title");
            return cJSON_IsString(t) && t->valuestring ? t->valuestring : "";
        }
    }
    return "";
}

// ---------------------------------------------------------------------------
// The socket and the send queue. The lock is held by the caller.

void close_pipe() {
    pipe_close(g.fd);
    g.fd = -1;
    g.head_written = 0;
    g.rx_fill = 0;
    g.rx_skip = false;
}

std::string hello_text() {
    cJSON* m = cJSON_CreateObject();
    cJSON_AddStringToObject(m, "t", "hello");
    cJSON_AddNumberToObject(m, "sdk", 1);
    cJSON_AddStringToObject(m, "console", g.console.c_str());
    cJSON_AddBoolToObject(m, "memory", g.reader != nullptr);
    if (!g.game.empty()) cJSON_AddStringToObject(m, "game", g.game.c_str());
    if (!g.version.empty()) cJSON_AddStringToObject(m, "version", g.version.c_str());
    char* s = cJSON_PrintUnformatted(m);
    std::string text = s ? std::string(s) + "\n" : std::string();
    cJSON_free(s);
    cJSON_Delete(m);
    return text;
}

// A new connection starts with a hello and whole messages; a hello that
// never left on an earlier connection would only repeat it.
void connected(int fd) {
    g.fd = fd;
    g.head_written = 0;
    g.rx_fill = 0;
    g.rx_skip = false;
    g.last_presence.clear();
    static const char HELLO_PREFIX[] = "{\"t\":\"hello\"";
    for (auto it = g.queue.begin(); it != g.queue.end();)
        it = it->compare(0, sizeof HELLO_PREFIX - 1, HELLO_PREFIX) == 0 ? g.queue.erase(it) : it + 1;
    g.queue.push_front(hello_text());
}

void note_refused(const Pipe_Open& o) {
    if (!o.foreign || g.foreign_said) return;
    g.foreign_said = true;
    core::eprintf_line("achievements: the session %s is served by uid %v, not this runner's uid %v: refused",
                       g.path, o.peer_uid, uint32_t(::geteuid()));
}

void connect_at_start() {
    for (int attempt = 0; attempt < START_ATTEMPTS; ++attempt) {
        Pipe_Open o = pipe_open(g.path);
        if (o.result == Open_Result::Ok) {
            connected(o.fd);
            return;
        }
        note_refused(o);
        if (o.result != Open_Result::Busy) break;
        // The wait takes the connection itself once the listener has room.
        Pipe_Open w = pipe_wait_open(g.path, BUSY_WAIT_MS);
        if (w.result == Open_Result::Ok) {
            connected(w.fd);
            return;
        }
        note_refused(w);
        break;
    }
    g.next_connect = ticks_now() + RECONNECT_MS;
}

void write_queue() {
    if (!g.path.empty() && g.rx && g.fd < 0) {
        uint64_t now = ticks_now();
        if (now >= g.next_connect) {
            g.next_connect = now + RECONNECT_MS;
            Pipe_Open o = pipe_open(g.path);
            if (o.result == Open_Result::Ok) connected(o.fd);
            else note_refused(o);
        }
    }
    while (g.fd >= 0 && !g.queue.empty()) {
        const std::string& m = g.queue.front();
        long n = pipe_write(g.fd, m.data() + g.head_written, m.size() - g.head_written);
        if (n < 0) {
            close_pipe();
            break;
        }
        g.head_written += size_t(n);
        if (g.head_written < m.size()) break;
        g.queue.pop_front();
        g.head_written = 0;
    }
}

// Kinds that mean nothing to a launcher that was not there to see them.
bool lost_while_closed(const char* kind) {
    static const char* const KINDS[] = {"progress", "presence", "mem", "lboard_start", "lboard_cancel", "list_ok"};
    for (const char* k : KINDS)
        if (std::strcmp(kind, k) == 0) return true;
    return false;
}

void enqueue(cJSON* m) {
    const char* kind = key(m, "t")->valuestring;
    std::lock_guard<std::mutex> hold(g_lock);
    if (g.fd < 0 && lost_while_closed(kind)) return;
    // Each achievement unlocks once per list, so unlocks stay bounded and
    // pass a full queue; everything else is dropped and counted.
    if (g.queue.size() >= QUEUE_SIZE && (std::strcmp(kind, "unlock") != 0 || g.queue.size() >= QUEUE_HARD_MAX)) {
        ++g.dropped;
        if (!g.full_said) {
            g.full_said = true;
            core::eprintf_line("achievements: the send queue holds %v messages: further ones are dropped",
                               QUEUE_SIZE);
        }
        return;
    }
    char* s = cJSON_PrintUnformatted(m);
    if (s) g.queue.push_back(std::string(s) + "\n");
    cJSON_free(s);
}

// Hands a message to the launcher, or in test mode writes its line.
void send(cJSON* m) {
    if (g.test_mode) {
        const char* kind = key(m, "t")->valuestring;
        auto num = [&](const char* name) { return key(m, name) ? key(m, name)->valuedouble : 0.0; };
        auto u32 = [&](const char* name) { return unsigned(uint32_t(int64_t(num(name)))); };
        auto i32 = [&](const char* name) { return int(int64_t(num(name))); };
        if (!std::strcmp(kind, "unlock")) {
            test_line("Unlocked #%u \"%s\" from a memory rule", u32("id"), test_title(u32("id")));
        } else if (!std::strcmp(kind, "progress")) {
            test_line("Progress on #%u: %d of %d", u32("id"), i32("value"), i32("target"));
        } else if (!std::strcmp(kind, "lboard")) {
            test_line("Leaderboard #%u: %d", u32("id"), i32("value"));
        } else if (!std::strcmp(kind, "lboard_start")) {
            test_line("Leaderboard #%u %s", u32("id"), "attempt started");
        } else if (!std::strcmp(kind, "lboard_cancel")) {
            test_line("Leaderboard #%u %s", u32("id"), "attempt ended with no result");
        } else if (!std::strcmp(kind, "presence")) {
            test_line("Now playing: %s", key(m, "text")->valuestring);
        } else if (!std::strcmp(kind, "broken")) {
            bool board = key(m, "board") != nullptr;
            const cJSON* why = key(m, "why");
            test_line("PROBLEM: %s #%u: %s", board ? "leaderboard" : "achievement", u32(board ? "board" : "id"),
                      why ? why->valuestring : "it reads memory this game doesn't have");
        }
    } else if (!g.session.empty()) {
        enqueue(m);
    }
    cJSON_Delete(m);
}

cJSON* message(const char* kind) {
    cJSON* m = cJSON_CreateObject();
    cJSON_AddStringToObject(m, "t", kind);
    return m;
}

void send_broken(const char* what, uint32_t id, const char* why) {
    cJSON* m = message("broken");
    if (what) cJSON_AddNumberToObject(m, what, id);
    if (why) cJSON_AddStringToObject(m, "why", why);
    send(m);
}

// ---------------------------------------------------------------------------
// Guest memory for rcheevos: little-endian values through the reader; bytes
// the reader does not give read as 0.
unsigned rc_peek(unsigned address, unsigned num_bytes, void*) {
    uint8_t b[4] = {};
    uint32_t n = num_bytes < 4 ? num_bytes : 4;
    if (g.reader) g.reader(address, b, n, g.user);
    return unsigned(b[0]) | unsigned(b[1]) << 8 | unsigned(b[2]) << 16 | unsigned(b[3]) << 24;
}

void reset_rules() {
    if (g.rt_live) rc_runtime_destroy(&g.rt);
    rc_runtime_init(&g.rt);
    g.rt_live = true;
    g.rules = g.boards = 0;
    g.presence = false;
    g.last_presence.clear();
}

void teardown_rules() {
    if (g.rt_live) rc_runtime_destroy(&g.rt);
    g.rt_live = false;
    g.rules = g.boards = 0;
    g.presence = false;
    g.last_presence.clear();
}

// rcheevos 10.6 copies each clause of a value in the old format ("VAL:" of
// a leaderboard, a rich-presence macro's argument) into a 64-byte stack
// buffer behind "A:" with no bound, and a '*' may grow by a byte: a longer
// clause from the launcher would overrun its stack. Clauses end at the
// characters its parser stops at; a chain goes on after '_' and '$'.
constexpr size_t LEGACY_CLAUSE_MAX = 64 - 3;

// The end of the chain that starts at s, or null when a clause is too long.
const char* clauses_end(const char* s) {
    size_t len = 0;
    for (;; ++s) {
        char c = *s;
        if (c == 0 || c == '_' || c == '$' || c == ':' || c == ')') {
            if (len > LEGACY_CLAUSE_MAX) return nullptr;
            if (c != '_' && c != '$') return s;
            len = 0;
            continue;
        }
        len += c == '*' ? 2 : 1;
    }
}

// Looks at every place a value may begin, and more: each "VAL:" or "PRO:"
// in any case, and each '(' after an '@' on the same line. A start inside a
// chain already looked at gives a part of it, so each byte is looked at
// about once.
bool values_fit(const char* text) {
    const char* checked = text;   // chains before this fit
    const char* searched = text;  // no '(' for an '@' before this
    for (const char* p = text; *p; ++p) {
        const char* start = nullptr;
        if (*p == '@' && p >= searched) {
            const char* q = p + 1;
            while (*q && *q != '\n' && *q != '(') ++q;
            searched = q;
            if (*q == '(') start = q + 1;
        } else if (p[1] && p[2] && p[3] == ':' && (!strncasecmp(p, "VAL", 3) || !strncasecmp(p, "PRO", 3))) {
            start = p + 4;
        }
        if (!start || start < checked) continue;
        const char* end = clauses_end(start);
        if (!end) return false;
        checked = end;
    }
    return true;
}

void apply_list(const cJSON* list, bool reply) {
    reset_rules();
    // A repeated id replaces the earlier rule in the runtime; it counts once.
    std::unordered_set<uint32_t> unlocked, rules, boards;
    const cJSON* e = nullptr;
    cJSON_ArrayForEach(e, array(list, "unlocked")) {
        uint32_t id;
        if (as_u32(e, id)) unlocked.insert(id);
    }
    cJSON_ArrayForEach(e, array(list, "achievements")) {
        uint32_t id;
        const cJSON* trigger = key(e, "trigger");
        if (!as_u32(key(e, "id"), id) || !nonempty_text(trigger) || unlocked.count(id)) continue;
        if (rc_runtime_activate_achievement(&g.rt, id, trigger->valuestring, nullptr, 0) == RC_OK) {
            rules.insert(id);
        } else {
            rules.erase(id);  // the runtime dropped the earlier rule of this id
            send_broken("id", id, "rule didn't parse");
        }
    }
    g.rules = int(rules.size());
    cJSON_ArrayForEach(e, array(list, "leaderboards")) {
        uint32_t id;
        if (!as_u32(key(e, "id"), id)) continue;
        std::string def;
        const cJSON* mem = key(e, "mem");
        if (nonempty_text(mem)) {
            def = mem->valuestring;
        } else {
            const cJSON* parts[4] = {key(e, "start"), key(e, "cancel"), key(e, "submit"), key(e, "value")};
            bool texts = true;
            for (const cJSON* p : parts) texts = texts && cJSON_IsString(p) && p->valuestring;
            if (!texts) continue;
            def = std::string("STA:") + parts[0]->valuestring + "::CAN:" + parts[1]->valuestring + "::SUB:" +
                  parts[2]->valuestring + "::VAL:" + parts[3]->valuestring;
        }
        if (!values_fit(def.c_str())) {
            send_broken("board", id, "leaderboard didn't parse");
        } else if (rc_runtime_activate_lboard(&g.rt, id, def.c_str(), nullptr, 0) == RC_OK) {
            boards.insert(id);
        } else {
            boards.erase(id);
            send_broken("board", id, "leaderboard didn't parse");
        }
    }
    g.boards = int(boards.size());
    const cJSON* rp = key(list, "rich_presence");
    if (nonempty_text(rp)) {
        if (values_fit(rp->valuestring) && rc_runtime_activate_richpresence(&g.rt, rp->valuestring, nullptr, 0) == RC_OK)
            g.presence = true;
        else send_broken(nullptr, 0, "rich presence didn't parse");
    }
    if (!reply) return;
    cJSON* m = message("list_ok");
    cJSON_AddNumberToObject(m, "rules", g.rules);
    cJSON_AddNumberToObject(m, "boards", g.boards);
    cJSON_AddBoolToObject(m, "presence", g.presence);
    send(m);
}

void on_event(const rc_runtime_event_t* e) {
    cJSON* m = nullptr;
    switch (e->type) {
    case RC_RUNTIME_EVENT_ACHIEVEMENT_TRIGGERED:
        m = message("unlock");
        cJSON_AddNumberToObject(m, "id", e->id);
        cJSON_AddNumberToObject(m, "frame", double(g_frame));
        send(m);
        rc_runtime_deactivate_achievement(&g.rt, e->id);
        if (g.rules > 0) --g.rules;
        return;
    case RC_RUNTIME_EVENT_ACHIEVEMENT_PROGRESS_UPDATED: {
        unsigned value = 0, target = 0;
        if (!rc_runtime_get_achievement_measured(&g.rt, e->id, &value, &target) || target == 0) return;
        m = message("progress");
        cJSON_AddNumberToObject(m, "id", e->id);
        cJSON_AddNumberToObject(m, "value", value);
        cJSON_AddNumberToObject(m, "target", target);
        break;
    }
    case RC_RUNTIME_EVENT_LBOARD_STARTED:
    case RC_RUNTIME_EVENT_LBOARD_CANCELED:
        m = message(e->type == RC_RUNTIME_EVENT_LBOARD_STARTED ? "lboard_start" : "lboard_cancel");
        cJSON_AddNumberToObject(m, "id", e->id);
        cJSON_AddNumberToObject(m, "frame", double(g_frame));
        break;
    case RC_RUNTIME_EVENT_LBOARD_TRIGGERED:
        m = message("lboard");
        cJSON_AddNumberToObject(m, "id", e->id);
        cJSON_AddNumberToObject(m, "value", e->value);
        cJSON_AddNumberToObject(m, "frame", double(g_frame));
        break;
    case RC_RUNTIME_EVENT_ACHIEVEMENT_DISABLED:
        send_broken("id", e->id, nullptr);
        return;
    case RC_RUNTIME_EVENT_LBOARD_DISABLED:
        send_broken("board", e->id, nullptr);
        return;
    default:
        return;
    }
    send(m);
}

// A size that is negative or not finite would reach the reader as a huge
// length; it reads nothing.
void peek(const cJSON* req) {
    if (!g.reader) return;
    size_t size = 16;
    const cJSON* s = key(req, "size");
    if (cJSON_IsNumber(s)) {
        double v = s->valuedouble;
        size = !std::isfinite(v) || v < 0 ? 0 : v >= double(PEEK_MAX) ? PEEK_MAX : size_t(v);
    }
    std::string hex;
    uint32_t address;
    if (as_u32(key(req, "address"), address) && size > 0) {
        uint8_t buf[PEEK_MAX];
        uint32_t n = g.reader(address, buf, uint32_t(size), g.user);
        if (n > size) n = uint32_t(size);
        static const char DIGITS[] = "0123456789abcdef";
        hex.reserve(2 * n);
        for (uint32_t k = 0; k < n; ++k) {
            hex.push_back(DIGITS[buf[k] >> 4]);
            hex.push_back(DIGITS[buf[k] & 15]);
        }
    }
    cJSON* m = message("mem");
    const cJSON* seq = key(req, "seq");
    if (cJSON_IsNumber(seq)) cJSON_AddNumberToObject(m, "seq", seq->valuedouble);
    cJSON_AddStringToObject(m, "hex", hex.c_str());
    send(m);
}

// text[n] is 0: the parse must end exactly at it. cJSON takes a NUL byte
// for a blank; no JSON text holds one, so such a line is no message.
void handle_terminated(const char* text, size_t n) {
    if (std::memchr(text, 0, n)) return;
    cJSON* j = cJSON_ParseWithLengthOpts(text, n + 1, nullptr, 1);
    if (!j) return;
    const cJSON* t = key(j, "t");
    if (cJSON_IsObject(j) && cJSON_IsString(t) && t->valuestring) {
        if (!std::strcmp(t->valuestring, "list")) apply_list(j, true);
        else if (!std::strcmp(t->valuestring, "peek")) peek(j);
        // "quiet" and every other kind change nothing.
    }
    cJSON_Delete(j);
}

// Appends what was read and hands on each whole line. A stream that would
// overrun the buffer is dropped up to the end of its line, so that the
// line's tail is never taken for a message of its own.
void take(const char* p, size_t n) {
    if (g.rx_skip) {
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', n));
        if (!nl) return;
        g.rx_skip = false;
        n -= size_t(nl + 1 - p);
        p = nl + 1;
    }
    if (g.rx_fill + n > RECEIVE_SIZE) {
        g.rx_fill = 0;
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', n));
        if (!nl) {
            g.rx_skip = true;
            return;
        }
        n -= size_t(nl + 1 - p);
        p = nl + 1;
    }
    char* buf = g.rx.get();
    size_t scan = g.rx_fill;
    std::memcpy(buf + g.rx_fill, p, n);
    g.rx_fill += n;
    size_t line = 0;
    while (char* nl = static_cast<char*>(std::memchr(buf + scan, '\n', g.rx_fill - scan))) {
        *nl = 0;
        handle_terminated(buf + line, size_t(nl - (buf + line)));
        line = scan = size_t(nl + 1 - buf);
    }
    if (line > 0) {
        std::memmove(buf, buf + line, g.rx_fill - line);
        g.rx_fill -= line;
    }
}

void receive() {
    for (int reads = 0; reads < READS_PER_FRAME; ++reads) {
        long n;
        {
            std::lock_guard<std::mutex> hold(g_lock);
            if (g.fd < 0) return;
            n = pipe_peek(g.fd, g.chunk, sizeof g.chunk);
            if (n > 0) n = pipe_read(g.fd, g.chunk, sizeof g.chunk);
            if (n < 0) close_pipe();
            if (n <= 0) return;
        }
        take(g.chunk, size_t(n));
    }
}

void test_mode_start() {
    const char* spec = std::getenv("LV_ACH_TEST");
    if (!spec || !*spec || !std::strcmp(spec, "0")) return;
    g.test_mode = true;
    const char* log = std::getenv("LV_ACH_TEST_LOG");
    std::string log_path = log && *log ? log : "lv_achievements_test.log";
    g.test_log = std::fopen(log_path.c_str(), "w");
    if (!g.test_log) core::eprintf_line("achievements: cannot write the test log %s: %v", log_path, core::errno_error(errno));
    test_line("Test Mode: no launcher, every unlock is written here (console \"%s\", %s)", g.console.c_str(),
              g.reader ? "reads memory" : "no memory reader");
    if (!std::strcmp(spec, "1")) return;
    cJSON* list = nullptr;
    // Opened without blocking: a FIFO named here must not hold the start.
    int fd = ::open(spec, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 1 && st.st_size <= TEST_LIST_MAX) {
        std::string bytes(size_t(st.st_size), '\0');
        size_t got = 0;
        while (got < bytes.size()) {
            ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += size_t(n);
        }
        if (got == bytes.size() && !std::memchr(bytes.data(), 0, bytes.size())) {
            list = cJSON_ParseWithLengthOpts(bytes.c_str(), bytes.size() + 1, nullptr, 1);
            if (list && !cJSON_IsObject(list)) {
                cJSON_Delete(list);
                list = nullptr;
            }
        }
    }
    if (fd >= 0) ::close(fd);
    if (!list) {
        test_line("PROBLEM: couldn't read the list at %s (missing, or not valid JSON)", spec);
        return;
    }
    g.test_list = list;
    apply_list(list, false);
    test_line("List: %d achievements, memory rules running: %d, leaderboards: %d",
              cJSON_GetArraySize(array(list, "achievements")), g.rules, g.boards);
}

std::string bounded(const char* text, size_t max) {
    std::string s = text ? text : "";
    if (s.size() > max) s.resize(max);
    return s;
}

}  // namespace

void ach_game(const char* game, const char* version) {
    g.game = bounded(game, 95);
    g.version = bounded(version, 47);
}

void ach_start(const char* console, Mem_Reader reader, void* user) {
    const char* session = std::getenv("LV_SESSION");
    if (g.started) return;
    g.started = true;
    g.fd = -1;
    g.console = bounded(console, 15);
    g.reader = reader;
    g.user = user;
    reset_rules();
    if (!session || !*session) {
        test_mode_start();
        return;
    }
    g.rx.reset(new (std::nothrow) char[RECEIVE_SIZE + 1]);
    if (!g.rx) return;
    g.rx_fill = 0;
    g.session = session;
    // A longer name would be cut to some other socket's name.
    Pipe_Path p = g.session.size() > SESSION_MAX ? Pipe_Path{"", "the name is longer than 159 characters"}
                                                 : pipe_path(g.session);
    if (!p.error.empty()) core::eprintf_line("achievements: LV_SESSION %q: %s; no launcher session", g.session, p.error);
    g.path = p.path;
    std::lock_guard<std::mutex> hold(g_lock);
    if (g.path.empty()) return;
    connect_at_start();
    write_queue();
}

void ach_frame() {
    if (!g.started) return;
    ++g_frame;
    receive();
    {
        std::lock_guard<std::mutex> hold(g_lock);
        write_queue();
    }
    if (g.held || !g.reader) return;
    if (g.rules > 0 || g.boards > 0 || g.presence) rc_runtime_do_frame(&g.rt, on_event, rc_peek, nullptr, nullptr);
    if (g.presence && g_frame - g.presence_frame >= PRESENCE_FRAMES) {
        g.presence_frame = g_frame;
        char text[PRESENCE_MAX + 1] = {};
        int n = rc_runtime_get_richpresence(&g.rt, text, sizeof text, rc_peek, nullptr, nullptr);
        if (n > 0 && text[0] && g.last_presence != text) {
            g.last_presence = text;
            cJSON* m = message("presence");
            cJSON_AddStringToObject(m, "text", text);
            send(m);
        }
    }
}

void ach_hold(bool held) { g.held = held; }

void ach_stop() {
    {
        std::unique_lock<std::mutex> hold(g_lock);
        if (g.started) {
            write_queue();
            timespec t0;
            clock_gettime(CLOCK_MONOTONIC, &t0);
            for (;;) {
                if (g.queue.empty() || g.fd < 0) break;
                timespec t;
                clock_gettime(CLOCK_MONOTONIC, &t);
                int64_t ms = (t.tv_sec - t0.tv_sec) * 1000 + (t.tv_nsec - t0.tv_nsec) / 1000000;
                if (ms >= int64_t(STOP_DRAIN_MS)) break;
                hold.unlock();
                timespec pause{0, 5000000};
                ::nanosleep(&pause, nullptr);
                hold.lock();
                write_queue();
            }
        }
        if (g.fd >= 0) close_pipe();
        if (g.dropped > 0)
            core::eprintf_line("achievements: %v messages were dropped while the send queue was full", g.dropped);
        g.queue.clear();
        g.head_written = 0;
        g.dropped = 0;
        g.full_said = false;
        g.session.clear();
        g.path.clear();
        g.next_connect = 0;
        g.foreign_said = false;
    }
    teardown_rules();
    g.rx.reset();
    if (g.test_list) cJSON_Delete(g.test_list);
    g.test_list = nullptr;
    if (g.test_mode) test_line("Test Mode: game closed");
    if (g.test_log) std::fclose(g.test_log);
    g.test_log = nullptr;
    g.test_mode = false;
    g.rx_fill = 0;
    g.rx_skip = false;
    g.started = false;
    g.held = false;
}

void handle_line(const char* text, size_t n) {
    std::string copy(text, n);
    handle_terminated(copy.c_str(), n);
}

Client_View client_view() {
    std::lock_guard<std::mutex> hold(g_lock);
    Client_View v;
    v.started = g.started;
    v.connected = g.fd >= 0;
    v.test_mode = g.test_mode;
    v.queued = g.queue.size();
    v.dropped = g.dropped;
    v.frame = g_frame;
    v.rules = g.rules;
    v.boards = g.boards;
    v.presence = g.presence;
    v.received = g.rx_fill;
    return v;
}

}  // namespace achievements
