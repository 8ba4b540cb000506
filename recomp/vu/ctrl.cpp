// The VU0 control registers as the R5900 recompiler's CFC2 and CTC2 reach
// them, and the VI register load that every VU emitter shares.
#include "core/core.h"
#include "recomp/vu/lower_internal.h"

namespace recomp::vu {

namespace {

struct Ctrl_Row {
    std::string_view name;
    uint8_t access;  // 0 no cell, 1 read only, 2 read and write
};

// Numbers 16-31; the read-only rows change only through the runtime.
constexpr Ctrl_Row CTRL_ROWS[16] = {
    {"vu.status", 2}, {"vu.mac", 1}, {"vu.clip", 2}, {"", 0},  {"vu.r", 2},    {"vu.i", 2},
    {"vu.q", 2},      {"", 0},       {"", 0},        {"", 0},  {"vu.tpc", 1},  {"vu.cmsar", 2},
    {"vu.fbrst", 2},  {"", 0},       {"", 0},        {"vu.cmsar1", 1},
};

}  // namespace

Ctrl_Cell ctrl_import(uint32_t number, bool reading) {
    if (number < 16 || number > 31) return {"", false};
    const Ctrl_Row& row = CTRL_ROWS[number - 16];
    if (row.access == 0) return {"", false};
    return {row.name, row.access == 2 || reading};
}

void vi_load(native::Asm& a, uint32_t unit, native::Reg reg, uint32_t n, bool is_signed) {
    CORE_CHECK(unit <= 1, "vu: vi_load of unit %v", unit);
    rec_load(a, reg, native::vu_import(unit, native::Imp::Vf), int32_t(512 + 2 * (n & 15)), native::Width::B16,
             is_signed);
}

}  // namespace recomp::vu
