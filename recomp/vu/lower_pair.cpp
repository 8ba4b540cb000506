// A micro-program pair in native code where the runtime's pair step would
// add nothing: no result of the divide unit or the EFU in flight (else no
// stall, completion or early P applies), and halves that see the same
// registers whether run one after the other or side by side. Then the
// step is the upper, the lower and the flag pipelines' push; any other
// pair, and a pair found with results in flight at run time, goes through
// the unit's pair import as before.
#include "core/core.h"
#include "recomp/vu/lower_internal.h"

namespace recomp::vu {

using namespace recomp::native;

namespace {

constexpr uint32_t UPPER_I = 1u << 31;
constexpr int32_t OLD_FLAGS[3] = {588, 600, 612};  // old_mac, old_status, old_clip
constexpr int32_t NOW_FLAGS[3] = {VU_MAC, VU_STATUS, VU_CLIP};
// Scratch bytes 48-63 keep the flags before the pair and Reg LD.
constexpr int32_t SCRATCH_FLAGS = 48, SCRATCH_LD = 60;

// The register the upper writes as a whole in a parallel step: fd for the
// first table, ft for ITOF, FTOI and ABS, none (0) otherwise and with dest 0.
uint32_t upper_target(uint32_t upper) {
    if (((upper >> 21) & 15) == 0) return 0;
    if ((upper & 0x3C) != 0x3C) return (upper >> 6) & 31;
    const uint32_t code = ((upper >> 6) & 0x1F) << 2 | (upper & 3);
    return (code >= 0x10 && code < 0x18) || code == 0x1D ? (upper >> 16) & 31 : 0;
}

// Whether the lower reads or writes the upper's target, where running the
// halves one after the other would differ from the step's parallel run.
bool halves_meet(uint32_t upper, uint32_t lower) {
    const uint32_t b = upper_target(upper);
    if (b == 0) return false;
    const uint32_t op = lower >> 25, ft = (lower >> 16) & 31, fs = (lower >> 11) & 31;
    switch (op) {
    case 0x00: return ft == b;
    case 0x01: return fs == b;
    case 0x40: {
        if ((lower & 0x3C) != 0x3C) return false;
        const uint32_t code = ((lower >> 6) & 0x1F) << 2 | (lower & 3);
        switch (code) {
        case 0x3B: case 0x3E: case 0x3F: case 0x68: case 0x69: case 0x6C: case 0x7B: return false;
        default: return ft == b || fs == b;
        }
    }
    default: return false;  // no vf register
    }
}

// The flag tests read the pipelines' oldest stage, which the pair's push
// must not have moved yet.
bool reads_flags(uint32_t lower) {
    const uint32_t op = lower >> 25;
    return op >= 0x10 && op <= 0x1C && op != 0x11 && op != 0x15;
}

// old_X[2] = old_X[1], old_X[1] = old_X[0] for the three flags, and
// old_X[0] = X now (when from_scratch is false) or as kept before the pair.
void push_flags(Asm& a, std::string_view vf, std::string_view scratch, bool from_scratch) {
    for (int k = 0; k < 3; k++) {
        const int base = field_reg(a, vf);
        op_state(a, 1, 0x8B, RAX, OLD_FLAGS[k], base);      // mov rax, [old_X]
        op_state(a, 1, 0x89, RAX, OLD_FLAGS[k] + 4, base);  // mov [old_X + 4], rax
        if (from_scratch) rec_load(a, Reg::A, scratch, SCRATCH_FLAGS + 4 * k, Width::B32, false);
        else rec_load(a, Reg::A, vf, NOW_FLAGS[k], Width::B32, false);
        rec_store(a, vf, Reg::A, OLD_FLAGS[k], Width::B32);
    }
}

bool is_branch(uint32_t op) { return op == 0x20 || op == 0x21 || op == 0x28 || op == 0x29 || (op >= 0x2C && op <= 0x2F); }

// Whether both halves have native lowerings, tried on a scratch Asm.
bool lowered(uint32_t unit, uint32_t upper, uint32_t lower, uint32_t pc) {
    Asm t;
    asm_init(t, x64_win);
    if (!native_upper(t, unit, upper, 2, nullptr, int32_t(pc), unit == 0)) return false;
    if (upper & UPPER_I) return true;
    return is_branch(lower >> 25) || native_lower(t, unit, lower, pc, nullptr);
}

}  // namespace

bool native_pair(Asm& a, uint32_t unit, uint32_t upper, uint32_t lower, uint32_t pc) {
    CORE_CHECK(unit <= 1, "vu: native pair of unit %v", unit);
    if (!(upper & UPPER_I) && halves_meet(upper, lower)) return false;
    if (!lowered(unit, upper, lower, pc)) return false;
    const std::string_view vf = vu_import(unit, Imp::Vf), scratch = vu_import(unit, Imp::Scratch);
    const Label hot = new_label(a), done = new_label(a);
    rec_load(a, Reg::C, vf, VU_PEND, Width::B32, false);
    br_zero(a, Reg::C, hot, false);
    mov_imm(a, Reg::A, upper);
    mov_imm(a, Reg::B, lower);
    mov_imm(a, Reg::C, pc);
    call_imp(a, vu_import(unit, Imp::Pair), {Reg::A, Reg::B, Reg::C});
    jmp(a, done);

    bind(a, hot);
    // The push goes first unless the lower reads the pipelines.
    const bool late = !(upper & UPPER_I) && reads_flags(lower);
    if (late) {
        for (int k = 0; k < 3; k++) {
            rec_load(a, Reg::A, vf, NOW_FLAGS[k], Width::B32, false);
            rec_store(a, scratch, Reg::A, SCRATCH_FLAGS + 4 * k, Width::B32);
        }
    } else {
        push_flags(a, vf, scratch, false);
    }
    rec_store(a, scratch, Reg::LD, SCRATCH_LD, Width::B32);
    native_upper(a, unit, upper, 2, nullptr, int32_t(pc), unit == 0);
    if (upper & UPPER_I) {
        mov_imm(a, Reg::A, lower);
        rec_store(a, vf, Reg::A, VU_I, Width::B32);
    } else if ((lower >> 25) == 0x21) {  // BAL's link; the branch itself is the function's
        mov_imm(a, Reg::A, (pc + 16) >> 3);
        if ((lower >> 16) & 15) rec_store(a, vf, Reg::A, vi_off((lower >> 16) & 15), Width::B16);
    } else if (!is_branch(lower >> 25)) {
        native_lower(a, unit, lower, pc, nullptr);
    }
    if (late) push_flags(a, vf, scratch, true);
    rec_load(a, Reg::LD, scratch, SCRATCH_LD, Width::B32, false);
    bind(a, done);
    return true;
}

}  // namespace recomp::vu
