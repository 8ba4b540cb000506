// The two forms of UNPACK, kept apart so that the specialised routines can
// be held against the general algorithm.
#pragma once

#include <cstdint>

#include "ps2/vu/vu.h"

namespace ps2::vu {

// One UNPACK by the general algorithm: every format, mask, mode and cycle.
void unpack_general(Vif& vif, uint32_t code, const uint8_t* data);

using Unpack_Fn = void (*)(Vif& vif, uint32_t code, const uint8_t* data);
// The specialised routine for a mode, mask flag, USN flag and UNPACK CMD
// (vn and vl), or null when that combination has none.
Unpack_Fn unpack_special(uint32_t mode, bool masked, bool usn, uint32_t cmd);

}  // namespace ps2::vu

namespace ps2::vu {

// What the run-loop stand-ins saw: starts per unit and the last address.
struct Vu_Start_Seen {
    uint32_t count;
    uint32_t address;
};
extern Vu_Start_Seen vu_starts_seen[2];

}  // namespace ps2::vu
