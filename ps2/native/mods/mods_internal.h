// What the mods' files share among themselves: the bounded file reader that
// never follows a link, the line splitter and the printing of hostile paths.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/core.h"

namespace ps2::native::mods {

struct File_Read {
    std::string bytes;
    core::Error err;
    bool missing = false;  // the file does not exist (err is set too)
};
// A regular file of at most limit bytes; a symbolic link is refused, not
// followed, so that a mods folder cannot reach files outside itself.
File_Read file_read(const std::string& path, uint64_t limit);
// The path as it is, or quoted when it holds control bytes: folder names
// are outside input and must not write to the terminal.
std::string path_text(std::string_view path);

// Calls fn with each line of the text (split at LF, trailing CRs removed)
// until it returns false.
template <class Fn>
void text_lines(std::string_view text, Fn&& fn) {
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!fn(line)) return;
    }
}

}  // namespace ps2::native::mods
