// Stand-ins for the compatibility report and the netplay session until their
// own code lands. Compat mode stays off, so the report notes nothing and no
// probe is ever due; netplay cannot start, so a run asking for a peer fails
// its set-up with a "net:" line instead of playing alone.
#include "core/core.h"
#include "core/core_co.h"
#include "core/core_compat.h"
#include "core/core_state.h"

namespace core {

int64_t compat_lit = -1;
int64_t compat_frames = 0;
void (*pre_fatal_hook)(const std::string& message) = nullptr;

bool compat_init(std::string_view, const uint64_t*, int64_t, const uint64_t*) {
    CORE_STANDIN();
    return true;
}
Probe_Every compat_probe_every() {
    CORE_STANDIN();
    return Probe_Every{3600, true};
}
void compat_frame(uint64_t, bool, std::span<const uint8_t>) { CORE_STANDIN(); }
void compat_picture(uint64_t, std::span<const uint32_t>, int, int, int) { CORE_STANDIN(); }
bool compat_probe_due(uint64_t) {
    CORE_STANDIN();
    return false;
}

// The interpreted-instruction count and the interpreted-entry notes.
int64_t interp_insns = 0;
void compat_interp_note(uint32_t, Learn_Cpu) { CORE_STANDIN(); }
void compat_progress_note() { CORE_STANDIN(); }
// The gamedata report: nothing is noted.
void gamedata_irx(std::string_view, uint32_t, uint32_t, uint64_t) { CORE_STANDIN(); }

std::string (*native_resume_check)() = nullptr;
Coroutine* (*cross_resume_cell)() = nullptr;

}  // namespace core
