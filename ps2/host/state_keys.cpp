// The save-state keys beside the pad keys: F6 steps through nine slots, F5
// writes the machine to the current slot's file and F7 reads it back; a
// slot's file name comes from the game title. The scripted keys of KEYS
// press keys at given shown frames through SDL's own event queue, so that
// they take the way a player's keys take.
#include <SDL2/SDL.h>

#include "core/core.h"
#include "core/core_snap.h"
#include "ps2/host/host.h"
#include "ps2/host/host_internal.h"

namespace ps2::host {

bool keys_given = false;
int64_t state_slot = 1;

namespace {

constexpr int F5_SCANCODE = 62;
constexpr int F6_SCANCODE = 63;
constexpr int F7_SCANCODE = 64;
constexpr int SLOTS = 9;
constexpr size_t SLOT_PATH_MAX = 1024;

std::vector<Scripted_Key> g_keys;
size_t g_next = 0;
std::string g_slot_path;

// Queues the save-state operation on the current slot's file. Netplay runs
// the machine from its own rollback frames, so no file goes in or out there.
void request(int64_t op) {
    if (plat.net_session) {
        core::eprint_line("state: no state files in netplay");
        return;
    }
    if (core::snap_pending != 0) {
        core::eprintf_line("state: another state operation is pending; slot %d left alone", state_slot);
        return;
    }
    Slot_Path p = state_slot_path(state_slot);
    if (!p.ok) return;
    core::state_request = core::State_Request{p.path, frame};
    core::snap_pending = op;
}

}  // namespace

void state_key_event(const SDL_Event& e) {
    if (e.type != SDL_KEYDOWN || e.key.repeat != 0) return;
    const int code = int(e.key.keysym.scancode);
    if (code != F5_SCANCODE && code != F6_SCANCODE && code != F7_SCANCODE) return;
    if (key_button(code) >= 0) return;  // a pad key
    if (code == F5_SCANCODE) {
        // A file of this build loads only in the run that wrote it; the
        // line says so before the save's own line.
        if (!plat.net_session) core::eprint_line("state: saving needs the FLAT build (S6); F7 loads its files");
        return request(5);
    }
    if (code == F7_SCANCODE) return request(6);
    if (plat.net_session) {
        core::eprint_line("state: no state files in netplay");
        return;
    }
    state_slot = state_slot % SLOTS + 1;
    core::eprintf_line("state: slot %d", state_slot);
}

std::string state_base_name(std::string_view title) {
    std::string out(title);
    for (char& c : out) {
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_';
        if (!kept) c = '_';
    }
    return out;
}

Slot_Path state_slot_path(int64_t slot) {
    core::Path_Result data = core::data_dir();
    if (!data.ok) return {};
    const std::string folder = data.path + "/states";
    if (core::Error e = core::make_dir(folder)) {
        core::eprintf_line("state: cannot make %s %v", folder, e);
        return {};
    }
    const std::string path = folder + "/" + core::fmt("%s-%d.state", state_base_name(plat.title), slot);
    if (path.size() > SLOT_PATH_MAX) {
        core::eprintf_line("state: path too long: %s", path);
        return {};
    }
    g_slot_path = path;
    return Slot_Path{g_slot_path, true};
}

bool state_keys_init() {
    g_keys.clear();
    g_next = 0;
    state_slot = 1;
    core::Env_Value v = core::env_lookup("KEYS");
    keys_given = false;
    if (!v.present) return true;
    Keys_Parse p = keys_parse(v.value);
    if (!p.ok) {
        core::eprintf_line("KEYS: bad entry %s", p.bad);
        return false;
    }
    g_keys = std::move(p.keys);
    keys_given = true;
    return true;
}

void keys_frame() {
    while (g_next < g_keys.size() && g_keys[g_next].frame <= frame) {
        SDL_Event e{};
        e.type = SDL_KEYDOWN;
        e.key.state = SDL_PRESSED;
        e.key.repeat = 0;
        e.key.keysym.scancode = SDL_Scancode(g_keys[g_next].scancode);
        e.key.keysym.sym = 0;
        e.key.keysym.mod = 0;
        e.key.windowID = 0;
        e.key.timestamp = 0;
        SDL_PushEvent(&e);
        ++g_next;
    }
}

}  // namespace ps2::host
