// Text services shared by the recompiler packages: options, hexadecimal
// numbers, import paths and the fatal exit.
#include <cstdio>
#include <cstdlib>

#include "recomp/mips/mips.h"

namespace recomp::mips {

// A set fatal_log receives the message in addition to standard error, whereas a set note_log
// replaces standard error.
void (*fatal_log)(std::string_view message) = nullptr;
void (*note_log)(std::string_view message) = nullptr;

void note_text(std::string_view message) {
    if (note_log)
        note_log(message);
    else
        core::eprint_line(message);
}

// The view points into the run's own map, so it must not outlive that entry.
std::string_view option(const Gen_Run& run, std::string_view key) {
    auto it = run.options.find(std::string(key));
    if (it == run.options.end()) return {};
    return it->second;
}

bool option_on(const Gen_Run& run, std::string_view key) { return option(run, key) == "true"; }

void fatal_text(std::string_view message) {
    if (fatal_log) fatal_log(message);
    // Flushed first so that earlier normal output precedes the error message.
    std::fflush(stdout);
    core::eprint_line(message);
    std::exit(1);
}

uint32_t parse_hex(std::string_view text) {
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
    std::string_view rest = text;
    // One plus sign is accepted after the optional prefix, but not alone.
    if (rest.size() >= 2 && rest[0] == '+') rest.remove_prefix(1);
    uint64_t value = 0;
    int digits = 0;
    bool ok = !rest.empty();
    for (char c : rest) {
        int d;
        // Underscores may separate digits and are not counted, so "_" alone fails the digits test
        // below.
        if (c == '_') continue;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else {
            ok = false;
            break;
        }
        value = value * 16 + uint64_t(d);
        ++digits;
        // Testing after each digit keeps value small enough that the next multiplication by 16
        // cannot overflow 64 bits.
        if (value > 0xFFFFFFFFu) {
            ok = false;
            break;
        }
    }
    if (!ok || digits == 0) fatal("not a hex number: %s", text);
    return uint32_t(value);
}

std::string import_path(std::string_view folder, bool up) {
    // A folder containing a colon is returned unchanged even when up is set; otherwise "a/b"
    // becomes "../a/b".
    if (folder.find(':') != std::string_view::npos || !up) return std::string(folder);
    std::string out = "../";
    out += folder;
    return out;
}

}  // namespace recomp::mips
