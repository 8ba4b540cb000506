// The runtime names of source-built micro programs: registration with the
// program registry and the stall, arrival, park and branch-history rules,
// each the interpreter's own.
#include "ps2/vu/vu_internal.h"

namespace ps2::vu {

void vu_source_register(uint32_t unit, std::span<const Micro_Range> spans, Vu_Source_Entry entry,
                        uint32_t status_mask) {
    micro_register(vu_registries[unit & 1], spans, entry, nullptr, status_mask);
}

void vu_wait(Vu& v, int32_t cycles) {
    v.cycle += cycles;
    pipelines_advance(v, cycles);
}

void vu_resolve(Vu& v) { pending_due(v); }

bool vu_settled(Vu& v) { return vu_may_enter(v); }

void vu0_macro_call(uint32_t address) {
    if (vu0_parked) vu0_park_note(1);
    const int32_t q_at = vu0.q_at, p_at = vu0.p_at;
    vu0_call_micro(address);
    pending_commit_all(vu0);
    vu0.q_at = q_at;
    vu0.p_at = p_at;
}

uint16_t vi_branch(Vu& v, uint32_t reg, uint32_t pc) { return branch_value(v, reg, pc); }

}  // namespace ps2::vu
