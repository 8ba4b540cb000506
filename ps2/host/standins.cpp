// Stand-ins for the host's pieces that are not built yet: the save-state
// keys with the scripted keys, and probe mode. Each behaves as the real one
// will in a plain run with none of its settings given: no keys bound, no
// probes.
#include "core/core.h"
#include "core/core_snap.h"
#include "ps2/host/host.h"
#include "ps2/host/host_internal.h"

namespace ps2::host {

bool keys_given = false;
bool state_keys_init() {
    if (!core::env_get("KEYS").empty()) {
        core::eprint_line("KEYS: scripted keys are not supported in this build");
        return false;
    }
    return true;
}
void state_key_event(const SDL_Event&) { CORE_STANDIN(); }
void keys_frame() { CORE_STANDIN(); }

int64_t probe_step = -1;
int64_t probe_start = 0;
core::Snap_Slot probe_slot;
void probe_init() {
    probe_step = -1;
    probe_slot.id = 2;
}
void probe_frame(int, int) { CORE_STANDIN(); }

}  // namespace ps2::host
