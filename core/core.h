// Framework services that every package of both programs stands on: the text
// formatter, the invariant stop, settings read from LW_ variables, the data
// folder, whole-file writes and the notes on unimplemented console features.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace core {

// ---------------------------------------------------------------------------
// Errors: a failure is a value with a message; an empty message means success.
struct Error {
    std::string text;
    bool failed() const { return !text.empty(); }
    explicit operator bool() const { return failed(); }
};
Error errno_error(int err);           // the operating system's text for errno
Error error_of(const std::error_code& ec);

// ---------------------------------------------------------------------------
// Formatting. printf-style conversions plus %v (a value's natural text),
// %q (a quoted, escaped text) and widths on every conversion (%-24v).
struct Fmt_Arg {
    enum Kind : uint8_t { Int, Uint, Float, Text, Bool, Ptr };
    Kind kind;
    uint8_t bits = 64;  // width of an integer argument, for %x of negatives
    union {
        int64_t i;
        uint64_t u;
        double f;
        const void* p;
    };
    std::string_view s;

    template <class T>
        requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
    Fmt_Arg(T v) : kind(std::is_signed_v<T> ? Int : Uint), bits(uint8_t(sizeof(T) * 8)) {
        if constexpr (std::is_signed_v<T>) i = int64_t(v); else u = uint64_t(v);
    }
    template <class T>
        requires std::is_enum_v<T>
    Fmt_Arg(T v) : Fmt_Arg(std::underlying_type_t<T>(v)) {}
    Fmt_Arg(char c) : kind(Int), bits(8), i(c) {}
    Fmt_Arg(bool b) : kind(Bool), u(b) {}
    Fmt_Arg(double v) : kind(Float), f(v) {}
    Fmt_Arg(float v) : kind(Float), f(v) {}
    Fmt_Arg(const char* t) : kind(Text), u(0), s(t ? t : "") {}
    Fmt_Arg(std::string_view t) : kind(Text), u(0), s(t) {}
    Fmt_Arg(const std::string& t) : kind(Text), u(0), s(t) {}
    Fmt_Arg(const Error& e) : kind(Text), u(0), s(e.text) {}
    Fmt_Arg(const void* v) : kind(Ptr), p(v) {}
    Fmt_Arg(std::nullptr_t) : kind(Ptr), p(nullptr) {}
};
// Paths are formatted through their text; the caller keeps the string alive.
std::string format_args(std::string_view fmt, std::span<const Fmt_Arg> args);

template <class... A>
std::string fmt(std::string_view f, const A&... a) {
    const Fmt_Arg args[sizeof...(A) + 1] = {Fmt_Arg(a)..., Fmt_Arg(0)};
    return format_args(f, std::span<const Fmt_Arg>(args, sizeof...(A)));
}

// The quoted form that %q prints.
std::string quote(std::string_view text);

// One line on standard error (the line and "\n" in one write).
void eprint_line(std::string_view line);
template <class... A>
void eprintf_line(std::string_view f, const A&... a) { eprint_line(fmt(f, a...)); }

// ---------------------------------------------------------------------------
// Channel trace. The channel set is two bytes; a channel's id is its byte
// index times 256 plus its mask there. No part of the runner switches a
// channel on, so the callers' channel tests keep every trace line unwritten;
// the trace window spans every value and the watched address window is empty.
extern uint8_t trace_channels[2];
inline bool trace_on(uint16_t channel) { return trace_channels[channel >> 8] & (channel & 0xFF); }
// One trace line on standard error.
void trace_put(uint16_t channel, const std::string& line);
// Whether lo <= value <= hi for the trace window.
bool trace_pc_on(uint32_t value);
// Whether [address, address + size), the address masked to 29 bits, meets
// the watched address window.
bool trace_addr_on(uint32_t address, uint32_t size);

// ---------------------------------------------------------------------------
// The invariant stop: a broken internal invariant ends the program with the
// message, the procedure's name and the source position.
[[noreturn]] void invariant_stop(const char* proc, const char* file, int line, std::string_view msg);

// A stand-in (a procedure whose owner has not landed yet) says so once per
// run when it is first reached, so that a run shows what is still missing.
void standin_reached(const char* what);
#define CORE_STANDIN()                                   \
    do {                                                 \
        static bool standin_seen_ = false;               \
        if (!standin_seen_) [[unlikely]] {               \
            standin_seen_ = true;                        \
            ::core::standin_reached(__PRETTY_FUNCTION__); \
        }                                                \
    } while (0)
// A stand-in that says in its own words what is missing: the line is logged
// the first time, when said is still false.
void say_once(bool& said, std::string_view line);

#define CORE_STOP(...) ::core::invariant_stop(__func__, __FILE__, __LINE__, ::core::fmt(__VA_ARGS__))
#define CORE_CHECK(cond, ...)                                                                   \
    do {                                                                                        \
        if (!(cond)) [[unlikely]]                                                               \
            ::core::invariant_stop(__func__, __FILE__, __LINE__, ::core::fmt(__VA_ARGS__));     \
    } while (0)

// ---------------------------------------------------------------------------
// Text helpers. trim removes blanks (space, tab, CR, LF, VT, FF) at both
// ends; iequals and lower fold ASCII letters only.
std::string_view trim(std::string_view s);
bool iequals(std::string_view a, std::string_view b);
std::string lower(std::string_view s);

// ---------------------------------------------------------------------------
// Integers written as text. A number is decimal unless led by a base prefix:
// 0x or 0X (16), 0o (8), 0b (2), 0d (10), 0z (12); leading zeros are decimal.
// number_base strips a prefix from s and gives its base (10 when there is none);
// digit_value gives a character's digit value, 99 for a character that is none.
int number_base(std::string_view& s);
int digit_value(char c);
// The whole text is the number: an optional sign ("+" or "-" for parse_int,
// "+" only for parse_uint), then the digits; no blanks, no "_". A value that
// does not fit fails.
bool parse_int(std::string_view text, int64_t& out);
bool parse_uint(std::string_view text, uint64_t& out);

// ---------------------------------------------------------------------------
// Settings: the setting NAME is the environment variable LW_NAME.
std::string env_name(std::string_view name);
std::string env_get(std::string_view name);
struct Env_Value {
    std::string value;
    bool present = false;
};
Env_Value env_lookup(std::string_view name);
struct Env_Number {
    uint64_t value = 0;
    bool ok = false;
};
Env_Number env_positive(std::string_view name);
// A switch setting is on only when its value is exactly "1".
bool env_on(std::string_view name);

// ---------------------------------------------------------------------------
// Data folder and files.
struct Path_Result {
    std::string path;
    bool ok = false;
};
Path_Result data_dir();
// A folder with its parents; an existing folder is fine, anything else in
// its place is an error. ensure_dir logs the failure ("cannot create ...").
Error make_dir(const std::string& path);
bool ensure_dir(const std::string& path);
// True when the path names a folder (following links).
bool is_dir(const std::string& path);

struct Dir_Entry {
    std::string path;
    std::string name;
    bool is_dir = false;
};
struct Dir_List {
    std::vector<Dir_Entry> entries;
    Error err;
};
Dir_List dir_entries(const std::string& path);

Error write_whole(const std::string& path, std::span<const uint8_t> bytes);
Error write_atomic(const std::string& path, std::span<const uint8_t> bytes);
inline Error write_atomic(const std::string& path, std::string_view text) {
    return write_atomic(path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}
// Reads a whole file; the error is set when it cannot be read.
struct File_Bytes {
    std::string bytes;
    Error err;
};
File_Bytes read_whole(const std::string& path, uint64_t limit = UINT64_MAX);

// Writes an 8-bit RGB (channels 3) or RGBA (channels 4) picture, rows top
// to bottom without padding, as a PNG file; false when the file could not be
// written.
bool png_write(const std::string& path, std::span<const uint8_t> pixels, int width, int height, int channels);

std::string dump_dir();
void set_dump_dir(std::string dir);
// While set, write_atomic writes nothing and reports success.
extern bool writes_suppressed;

// ---------------------------------------------------------------------------
// Unimplemented-feature notes.
struct Compat_Key {
    uint8_t kind;
    uint8_t zero[3];
    uint32_t a;
    uint32_t b;
};
static_assert(sizeof(Compat_Key) == 12);
struct Compat_Seen {
    int64_t n;
    uint32_t pc, ra, client;
};
struct Compat_Note {
    Compat_Key key;
    Compat_Seen seen;
};

extern bool compat_mode;
extern bool compat_paused;

bool compat_unknown(uint8_t kind, uint32_t a, uint32_t b, uint32_t pc, uint32_t ra, uint32_t client);
uint32_t compat_name(std::string_view name);
// One sign of progress (an IOP module about to be loaded) for the stall check.
void compat_progress_note();
// A loaded IOP module for the gamedata report.
void gamedata_irx(std::string_view name, uint32_t base, uint32_t size, uint64_t hash);
std::string compat_kind_name(const Compat_Key& key);
// The notes in the order they were first reported.
std::span<const Compat_Note> compat_notes();
// Forgets every note and name (tests only; the runner never clears them).
void compat_reset();

}  // namespace core
