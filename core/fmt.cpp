// The formatter behind every message the system prints: printf conversions,
// plus %v for a value's natural text and %q for a quoted text, all with widths.
#include "core/core.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace core {

// Builds text from a format string and arguments that carry their own kind, and sends finished
// lines to stderr. format_args walks the format once, collects flags, width and precision in a
// Spec, then takes the next argument. Numbers go through c_spec and append_printf, which hand a
// rebuilt conversion to snprintf, while text and %v values go through natural, quote and pad_into.
// standin_reached, say_once and invariant_stop print through eprint_line, which flushes after each
// line.
std::string quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                // Control bytes without a short escape become two hex digits, so byte 0x1b is
                // written \x1b. Bytes from 0x80 up pass unchanged, which keeps UTF-8 text
                // readable; c is unsigned so that they do not compare as negative and land here.
                if (c < 0x20 || c == 0x7f) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\x%02x", c);
                    out += buf;
                } else {
                    out.push_back(char(c));
                }
        }
    }
    out.push_back('"');
    return out;
}

namespace {

struct Spec {
    bool left = false, zero = false, plus = false, space = false, alt = false;
    int width = -1, prec = -1;
    char conv = 0;
};

// Pads with spaces to the width, counted in bytes, and never cuts a longer body. The zero flag has
// no effect here; it works for numbers because c_spec passes it on to snprintf.
void pad_into(std::string& out, std::string_view body, const Spec& sp) {
    size_t w = sp.width > 0 ? size_t(sp.width) : 0;
    if (body.size() >= w) {
        out += body;
        return;
    }
    if (sp.left) {
        out += body;
        out.append(w - body.size(), ' ');
    } else {
        out.append(w - body.size(), ' ');
        out += body;
    }
}

std::string natural(const Fmt_Arg& a) {
    char buf[64];
    switch (a.kind) {
        case Fmt_Arg::Int: std::snprintf(buf, sizeof buf, "%lld", (long long)a.i); return buf;
        case Fmt_Arg::Uint: std::snprintf(buf, sizeof buf, "%llu", (unsigned long long)a.u); return buf;
        case Fmt_Arg::Float: std::snprintf(buf, sizeof buf, "%g", a.f); return buf;
        case Fmt_Arg::Bool: return a.u ? "true" : "false";
        case Fmt_Arg::Ptr: std::snprintf(buf, sizeof buf, "%p", a.p); return buf;
        case Fmt_Arg::Text: return std::string(a.s);
    }
    return {};
}

// Integer value as unsigned in the argument's own width (printf's %x of -1).
uint64_t as_unsigned(const Fmt_Arg& a) {
    if (a.kind == Fmt_Arg::Int) {
        uint64_t v = uint64_t(a.i);
        // Cuts the sign extension down to the argument's width: a 32-bit -1 becomes 0xffffffff. A
        // 64-bit value skips this, since shifting by 64 is undefined.
        if (a.bits < 64) v &= (uint64_t(1) << a.bits) - 1;
        return v;
    }
    if (a.kind == Fmt_Arg::Float) return uint64_t(int64_t(a.f));
    if (a.kind == Fmt_Arg::Ptr) return uint64_t(uintptr_t(a.p));
    return a.u;
}

int64_t as_signed(const Fmt_Arg& a) {
    if (a.kind == Fmt_Arg::Int) return a.i;
    if (a.kind == Fmt_Arg::Float) return int64_t(a.f);
    return int64_t(a.u);
}

// Rebuilds the conversion with a length that fits the type the caller passes, as the length in the
// format was skipped. Zero flag, width 8, "ll" and 'x' give %08llx.
std::string c_spec(const Spec& sp, const char* length, char conv) {
    std::string s = "%";
    if (sp.left) s += '-';
    if (sp.zero) s += '0';
    if (sp.plus) s += '+';
    if (sp.space) s += ' ';
    if (sp.alt) s += '#';
    if (sp.width >= 0) s += std::to_string(sp.width);
    if (sp.prec >= 0) s += "." + std::to_string(sp.prec);
    s += length;
    s += conv;
    return s;
}

void append_printf(std::string& out, const std::string& spec, auto value) {
    char buf[128];
    // snprintf returns the length the text needs, even when it was cut. A result of 128 or more,
    // such as from a width of 200, is printed again into a string with one extra byte for the
    // terminator; a negative result adds nothing.
    int n = std::snprintf(buf, sizeof buf, spec.c_str(), value);
    if (n < 0) return;
    if (size_t(n) < sizeof buf) {
        out.append(buf, size_t(n));
        return;
    }
    std::string big(size_t(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), spec.c_str(), value);
    big.resize(size_t(n));
    out += big;
}

}  // namespace

std::string format_args(std::string_view f, std::span<const Fmt_Arg> args) {
    std::string out;
    out.reserve(f.size() + 16 * args.size());
    size_t next = 0;
    size_t i = 0;
    while (i < f.size()) {
        char c = f[i];
        if (c != '%') {
            size_t j = f.find('%', i);
            if (j == std::string_view::npos) j = f.size();
            out.append(f.substr(i, j - i));
            i = j;
            continue;
        }
        // start keeps the place of the percent sign, so that a conversion that is cut off, unknown
        // or without an argument can be copied out as written.
        size_t start = i++;
        if (i < f.size() && f[i] == '%') {
            out.push_back('%');
            ++i;
            continue;
        }
        Spec sp;
        // Flags may come in any order. A leading zero is taken here, so %08d sets zero and then
        // reads width 8.
        for (; i < f.size(); ++i) {
            char g = f[i];
            if (g == '-') sp.left = true;
            else if (g == '0') sp.zero = true;
            else if (g == '+') sp.plus = true;
            else if (g == ' ') sp.space = true;
            else if (g == '#') sp.alt = true;
            else break;
        }
        while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
            sp.width = (sp.width < 0 ? 0 : sp.width) * 10 + (f[i] - '0');
            // Capping after each digit keeps the next step at 40969 or less, so a long run of
            // digits cannot overflow the int.
            if (sp.width > 4096) sp.width = 4096;
            ++i;
        }
        if (i < f.size() && f[i] == '.') {
            ++i;
            sp.prec = 0;
            while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
                sp.prec = sp.prec * 10 + (f[i] - '0');
                if (sp.prec > 4096) sp.prec = 4096;
                ++i;
            }
        }
        while (i < f.size() && (f[i] == 'l' || f[i] == 'h' || f[i] == 'z' || f[i] == 'j' || f[i] == 't' || f[i] == 'L'))
            ++i;
        if (i >= f.size()) {
            out.append(f.substr(start));
            break;
        }
        sp.conv = f[i++];
        if (next >= args.size()) {
            // A conversion without an argument is shown as written.
            out.append(f.substr(start, i - start));
            continue;
        }
        // The argument is used up before the letter is known to be valid: with 1 and 2, "%y %d"
        // prints "%y 2".
        const Fmt_Arg& a = args[next++];
        switch (sp.conv) {
            case 'd':
            case 'i':
                if (a.kind == Fmt_Arg::Text || a.kind == Fmt_Arg::Bool) pad_into(out, natural(a), sp);
                else append_printf(out, c_spec(sp, "ll", 'd'), (long long)as_signed(a));
                break;
            case 'u':
            case 'x':
            case 'X':
            case 'o':
                if (a.kind == Fmt_Arg::Text || a.kind == Fmt_Arg::Bool) pad_into(out, natural(a), sp);
                else append_printf(out, c_spec(sp, "ll", sp.conv), (unsigned long long)as_unsigned(a));
                break;
            case 'c': {
                char ch = char(as_unsigned(a));
                pad_into(out, std::string_view(&ch, 1), sp);
                break;
            }
            case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': case 'a': case 'A': {
                double v = a.kind == Fmt_Arg::Float ? a.f
                           : a.kind == Fmt_Arg::Int ? double(a.i)
                                                    : double(a.u);
                if (a.kind == Fmt_Arg::Text) pad_into(out, natural(a), sp);
                else append_printf(out, c_spec(sp, "", sp.conv), v);
                break;
            }
            case 'p': {
                char buf[32];
                std::snprintf(buf, sizeof buf, "%p", a.kind == Fmt_Arg::Ptr ? a.p : nullptr);
                pad_into(out, buf, sp);
                break;
            }
            case 's': {
                std::string t = natural(a);
                // Precision counts bytes and is applied before padding: %5.2s of abc gives three
                // spaces and ab. Numbers are cut the same way, being text by now.
                if (sp.prec >= 0 && t.size() > size_t(sp.prec)) t.resize(size_t(sp.prec));
                pad_into(out, t, sp);
                break;
            }
            case 'v':
                pad_into(out, natural(a), sp);
                break;
            case 'q':
                pad_into(out, quote(natural(a)), sp);
                break;
            default:
                out.append(f.substr(start, i - start));
                break;
        }
    }
    return out;
}

void standin_reached(const char* what) { eprint_line(fmt("stand-in reached: %s", what)); }

void say_once(bool& said, std::string_view line) {
    if (said) return;
    // The flag is the caller's, so each place that passes its own flag prints once.
    said = true;
    eprint_line(line);
}

void eprint_line(std::string_view line) {
    // Line and newline are joined first so that they go out in one fwrite.
    std::string s;
    s.reserve(line.size() + 1);
    s.append(line);
    s.push_back('\n');
    // stderr is looked up on every call: the runner replaces it by its log tee.
    std::fwrite(s.data(), 1, s.size(), stderr);
    std::fflush(stderr);
}

[[noreturn]] void invariant_stop(const char* proc, const char* file, int line, std::string_view msg) {
    std::string s = fmt("invariant broken in %s (%s:%d): %s", proc, file, line, msg);
    eprint_line(s);
    // abort need not flush the stdio streams, so whatever other files still hold is written out
    // first.
    std::fflush(nullptr);
    std::abort();
}

Error errno_error(int err) { return Error{std::strerror(err)}; }

Error error_of(const std::error_code& ec) {
    if (!ec) return {};
    return Error{ec.message()};
}

}  // namespace core
