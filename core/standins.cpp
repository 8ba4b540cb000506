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

// The learned-function recorder: learning stays off, so no run is opened.
bool learn_enabled(Learn_Cpu) {
    CORE_STANDIN();
    return false;
}
Learn_Run* learn_open(Learn_Cpu, uint32_t) {
    CORE_STANDIN();
    return nullptr;
}
void learn_fetch(Learn_Run*, uint32_t, uint32_t) { CORE_STANDIN(); }
void learn_store(Learn_Run*, uint32_t) { CORE_STANDIN(); }
void learn_close(Learn_Run*) { CORE_STANDIN(); }
void learn_close_killed(Learn_Run*) { CORE_STANDIN(); }
bool learn_span_far(Learn_Run*, uint32_t) {
    CORE_STANDIN();
    return false;
}
void learn_co_killed(Coroutine*) { CORE_STANDIN(); }

std::string (*native_resume_check)() = nullptr;
Coroutine* (*cross_resume_cell)() = nullptr;

bool net_start(const Net_Config& cfg) {
    eprintf_line("net: cannot reach %s: netplay is not supported in this build", cfg.peer);
    return false;
}
bool net_on() {
    CORE_STANDIN();
    return false;
}
bool net_frame(uint64_t, const Pad_Input local[4], Pad_Input out[4]) {
    for (int p = 0; p < 4; ++p) out[p] = local[p];
    return false;
}
bool net_replaying() {
    CORE_STANDIN();
    return false;
}
float net_pace() {
    CORE_STANDIN();
    return 0;
}
bool net_hash_due() {
    CORE_STANDIN();
    return false;
}
void net_hash_put(uint64_t) { CORE_STANDIN(); }
Net_Stats net_stats() {
    CORE_STANDIN();
    return {};
}

}  // namespace core
