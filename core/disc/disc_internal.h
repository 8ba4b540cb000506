// Pieces of the disc-image reader that its tests and fuzz target reach
// directly; the rest of the system goes through disc.h.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/core.h"
#include "core/disc/disc.h"

namespace core::disc {

// A CUE time m:s:f (one to three digits each, s < 60, f < 75) in sectors.
bool msf_parse(std::string_view text, uint32_t& sectors);

// The SYSTEM.CNF text parser under system_cnf().
bool parse_system_cnf(std::string_view text, System_Cnf& out);

using core::trim;
// Names compare ignoring case by simple case folding of their UTF-8 text;
// bytes that are not UTF-8 compare as they are (ASCII letters folded).
uint32_t fold_rune(uint32_t c);
bool equal_nocase(std::string_view a, std::string_view b);
// The next line of a text split at LF, with one CR before the LF dropped;
// false once the text is used up. pos starts at 0.
bool next_line(std::string_view text, size_t& pos, std::string_view& line);

}  // namespace core::disc
