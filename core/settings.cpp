// Settings (LW_ environment variables), the data folder and whole-file writes.
#include "core/core.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace core {

// While this is set, write_atomic reports success without touching the disk, so its callers cannot
// tell a skipped write from a finished one. write_whole does not look at it and still writes.
bool writes_suppressed = false;
static std::string g_dump_dir;

std::string env_name(std::string_view name) {
    std::string n = "LW_";
    n += name;
    return n;
}

std::string env_get(std::string_view name) { return env_lookup(name).value; }

// Keeps an unset variable apart from one set to an empty string: the first gives a default
// Env_Value, the second an empty value with true. env_get and its users drop that difference.
Env_Value env_lookup(std::string_view name) {
    const char* v = std::getenv(env_name(name).c_str());
    if (!v) return {};
    return Env_Value{v, true};
}

bool env_on(std::string_view name) { return env_get(name) == "1"; }

// Cuts the prefix off s only when it knows it: "0x1F" becomes "1F" with base 16. A leading zero
// alone does not mean octal, so "017" stays whole and is decimal 17. Only X may be upper case;
// "0B1" stays whole in base 10 and then fails at the B.
int number_base(std::string_view& s) {
    if (s.size() < 2 || s[0] != '0') return 10;
    int base = 0;
    switch (s[1]) {
        case 'x': case 'X': base = 16; break;
        case 'o': base = 8; break;
        case 'b': base = 2; break;
        case 'd': base = 10; break;
        case 'z': base = 12; break;
        default: return 10;
    }
    s.remove_prefix(2);
    return base;
}

int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    // Above each base that number_base returns, so the d >= base test in parse_magnitude refuses a
    // stray character just as it refuses a digit too large for the base.
    return 99;
}

namespace {

// Digits after the sign: a prefix, then at least one digit of its base.
bool parse_magnitude(std::string_view s, uint64_t& out) {
    int base = number_base(s);
    // A bare prefix such as "0x" or a lone sign leaves nothing here and is refused, not read as
    // zero.
    if (s.empty()) return false;
    uint64_t v = 0;
    for (char c : s) {
        int d = digit_value(c);
        if (d >= base) return false;
        // Tests for overflow before multiplying. In base 10 with v at 1844674407370955161, a next
        // digit 5 passes and gives UINT64_MAX, while a 6 lowers the quotient to
        // 1844674407370955160 and is refused.
        if (v > (UINT64_MAX - uint64_t(d)) / uint64_t(base)) return false;
        v = v * uint64_t(base) + uint64_t(d);
    }
    // Written only on success, so a failed parse leaves the caller's value as it was.
    out = v;
    return true;
}

}  // namespace

bool parse_uint(std::string_view text, uint64_t& out) {
    // Only one plus is dropped. A minus stays in the text and fails as a digit, so "-1" is refused
    // and does not wrap round.
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    return parse_magnitude(text, out);
}

bool parse_int(std::string_view text, int64_t& out) {
    bool neg = !text.empty() && text[0] == '-';
    // The sign comes before the base prefix: "-0x10" is -16, while "0x-10" fails.
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
    uint64_t m = 0;
    if (!parse_magnitude(text, m)) return false;
    // The negative side reaches one further: 9223372036854775808 is accepted only with a minus.
    if (neg ? m > uint64_t(INT64_MAX) + 1 : m > uint64_t(INT64_MAX)) return false;
    // Negating in unsigned arithmetic keeps INT64_MIN in range; negating that magnitude as a
    // signed value would overflow.
    out = neg ? int64_t(0 - m) : int64_t(m);
    return true;
}

Env_Number env_positive(std::string_view name) {
    std::string v = env_get(name);
    // Unset and empty both mean the default of 1, without a message. Zero and text that does not
    // parse are printed and give false.
    if (v.empty()) return {1, true};
    uint64_t n = 0;
    if (!parse_uint(v, n) || n == 0) {
        eprint_line(env_name(name) + " is not a positive number: " + v);
        return {0, false};
    }
    return {n, true};
}

// The result is a view into the caller's text and must not outlive it.
std::string_view trim(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

namespace {
// Folds ASCII letters only and maps one byte to one byte, so UTF-8 sequences pass through
// unchanged and iequals may compare lengths first.
char fold(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
}  // namespace

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = fold(c);
    return out;
}

bool is_dir(const std::string& path) {
    struct stat st{};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// What counts is that a directory stands at the path afterwards, whether this call made it or not,
// so the path is looked at again after success and after an error.
Error make_dir(const std::string& path) {
    if (path.empty()) return Error{"no such file or directory"};
    std::error_code ec;
    fs::create_directories(path, ec);
    if (!ec) {
        if (fs::is_directory(path, ec)) return {};
        ec = std::make_error_code(std::errc::not_a_directory);
    } else if (fs::is_directory(path)) {
        return {};
    }
    return error_of(ec);
}

bool ensure_dir(const std::string& path) {
    Error e = make_dir(path);
    if (e) eprint_line(fmt("cannot create %s %v", path, e));
    return !e;
}

Path_Result data_dir() {
    std::string d = env_get("DATA");
    if (!d.empty()) {
        // A folder named by LW_DATA that cannot be made is a failure; there is no fall back to the
        // per-user folder.
        if (ensure_dir(d)) return {d, true};
        return {};
    }
    // The per-user preference folder of an application named "loomwork"
    // with no organisation: $XDG_DATA_HOME/loomwork, else ~/.local/share/loomwork.
    std::string base;
    // An empty variable counts as unset, here and for HOME.
    if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) base = x;
    else if (const char* h = std::getenv("HOME"); h && *h) base = std::string(h) + "/.local/share";
    if (base.empty()) {
        eprint_line("sdl: no user data directory: HOME is not set");
        return {};
    }
    std::string p = base + "/loomwork";
    std::error_code ec;
    fs::create_directories(p, ec);
    if (ec && !fs::is_directory(p)) {
        eprint_line("sdl: no user data directory: " + ec.message());
        return {};
    }
    while (!p.empty() && (p.back() == '/' || p.back() == '\\')) p.pop_back();
    return {p, true};
}

Dir_List dir_entries(const std::string& path) {
    Dir_List out;
    std::error_code ec;
    fs::directory_iterator it(path, ec);
    if (ec) {
        out.err = error_of(ec);
        return out;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        Dir_Entry e;
        e.path = it->path().string();
        e.name = it->path().filename().string();
        std::error_code ec2;
        // A failed type query does not end the listing; the entry is just marked as no directory.
        e.is_dir = it->is_directory(ec2);
        out.entries.push_back(std::move(e));
    }
    // An error part way leaves the entries read so far in the list beside it, so a caller that
    // needs a full listing must look at err.
    if (ec) out.err = error_of(ec);
    return out;
}

Error write_whole(const std::string& path, std::span<const uint8_t> bytes) {
    // The old content is gone from here on, and a later failure leaves a partial file.
    // write_atomic avoids that by pointing this at a temporary name.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return errno_error(errno);
    size_t done = 0;
    Error err;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno_error(errno);
            break;
        }
        if (n == 0) {
            err = Error{"short write"};
            break;
        }
        // write may take fewer bytes than asked, so the loop goes on from where it stopped.
        done += size_t(n);
    }
    // Flushed before the close, so that write_atomic renames only a file whose bytes have been
    // handed to the disk.
    if (!err && ::fsync(fd) != 0) err = errno_error(errno);
    // Runs after a failed write too, to release the descriptor; the first error is the one kept.
    if (::close(fd) != 0 && !err) err = errno_error(errno);
    return err;
}

Error write_atomic(const std::string& path, std::span<const uint8_t> bytes) {
    if (writes_suppressed) return {};
    // The temporary file lies beside the target, because rename works only within one filesystem.
    std::string tmp = fmt("%s%s", path, ".loomwork-tmp");
    Error err = write_whole(tmp, bytes);
    if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno_error(errno);
    if (err) ::unlink(tmp.c_str());
    return err;
}

File_Bytes read_whole(const std::string& path, uint64_t limit) {
    File_Bytes out;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        out.err = errno_error(errno);
        return out;
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        out.err = errno_error(errno);
        ::close(fd);
        return out;
    }
    if (S_ISDIR(st.st_mode)) {
        out.err = Error{"is a directory"};
        ::close(fd);
        return out;
    }
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            out.err = errno_error(errno);
            break;
        }
        if (n == 0) break;
        // Checked against the bytes really read, not the size from fstat, so a file that grows
        // meanwhile still stops at the limit. A file of exactly limit bytes passes.
        if (uint64_t(out.bytes.size()) + uint64_t(n) > limit) {
            out.err = Error{"file too large"};
            break;
        }
        out.bytes.append(buf, size_t(n));
    }
    ::close(fd);
    // A failed read hands back no partial content.
    if (out.err) out.bytes.clear();
    return out;
}

std::string dump_dir() { return g_dump_dir; }
void set_dump_dir(std::string dir) { g_dump_dir = std::move(dir); }

}  // namespace core
