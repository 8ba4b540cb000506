// Stand-ins for the host Parts that are not built yet: the save-state keys
// with the scripted keys, probe mode, input devices and scripted presses.
// Each behaves as its Part does in a plain run with none of its settings
// given: no pads present, no keys bound, no probes.
#include <cerrno>
#include <ctime>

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
void state_key_event(const SDL_Event&) {}
void keys_frame() {}

int64_t probe_step = -1;
int64_t probe_start = 0;
core::Snap_Slot probe_slot;
void probe_init() {
    probe_step = -1;
    probe_slot.id = 2;
}
void probe_frame(int, int) {}

void input_init(bool) {}
void input_map_buttons() {}
void input_map_keys() {}
void input_event(const SDL_Event&) {}
void input_read(int64_t, Host_Pad out[4]) {
    for (int p = 0; p < 4; ++p) out[p] = Host_Pad{false, 0, {0, 0}, {0, 0}};
}
void input_rumble(int, bool, uint8_t) {}
int key_button(int) { return -1; }

bool input_script_load(int, uint32_t) {
    if (!core::env_get("PRESS").empty()) {
        core::eprint_line("PRESS: scripted presses are not supported in this build");
        return false;
    }
    return true;
}
void press_watch_frame(int64_t, std::span<const uint8_t>) {}
std::string watch_message() { return {}; }

}  // namespace ps2::host
