// Input devices: the keyboard and up to four SDL game controllers feed the
// console's four pads. Controllers take the lowest free player slot as they
// are plugged in and free it when unplugged; keys, buttons, triggers and
// sticks go through fixed maps onto the pad's 16 buttons and two sticks, and
// the pad module's actuator requests drive the controllers' rumble motors.
#include <filesystem>

#include "core/core.h"
#include "ps2/host/host.h"
#include "ps2/host/host_internal.h"

namespace ps2::host {

// Turns keyboard, controller and scripted input into four Host_Pad values on each input_read, with
// all lasting state in the one global input. input_map_buttons and input_map_keys must fill the
// mask tables first; reading then ORs masks together. input_event opens and closes controllers and
// so keeps the slot arrays pads, pad_ids, rumble and rumble_off in step, and input_rumble drives
// motors through those same slots. Key state, time and rumble calls go through input.ops, so they
// can be replaced in one place.
Input input{.ops = {SDL_GetKeyboardState, SDL_GetTicks, SDL_GameControllerRumble}};

namespace {

// Half of RUMBLE_MS. The refresh happens inside rumble_slot, so for an unbroken rumble its calls
// must come less than 250 ms apart.
constexpr uint32_t RUMBLE_REFRESH_MS = 250;
constexpr uint32_t RUMBLE_MS = 500;
// 64 MiB, which also fits the int that input_init passes to SDL as the size.
constexpr uint64_t DB_LIMIT = 64 << 20;

// SDL gives null for a controller without a name, and the log lines need a string.
const char* controller_name(SDL_GameController* c) {
    const char* n = SDL_GameControllerName(c);
    return n ? n : "";
}

int64_t player_of(int slot) { return input.shared ? 1 : slot + 1; }

// SDL's range is -32768 to 32767. Dividing by 32767 makes full positive exactly 1, but -32768
// lands just beyond -1 and is clamped.
float axis(SDL_GameController* c, SDL_GameControllerAxis a) {
    float v = float(SDL_GameControllerGetAxis(c, a)) / 32767.0f;
    return v < -1.0f ? -1.0f : v;
}

// After one failure the slot stays silent until input_open fills it again, so a controller without
// motors logs one message and not one per refresh.
void rumble_send(int s, uint8_t small, uint8_t large) {
    SDL_GameController* c = input.pads[s];
    if (!c || input.rumble_off[s]) return;
    // The large motor keeps its level, with 255 becoming 65535; the small one is just on or off.
    auto low = uint16_t(float(large) / 255.0f * 65535.0f);
    uint16_t high = small ? 0xFFFF : 0;
    uint32_t ms = small || large ? RUMBLE_MS : 0;
    if (input.ops.rumble(c, low, high, ms) != 0) {
        input.rumble_off[s] = true;
        core::eprintf_line("gamepad: no rumble on %s - %s", controller_name(c), SDL_GetError());
    }
}

void rumble_slot(int s, bool small_on, uint8_t large) {
    // Milliseconds in 32 bits. The unsigned difference from r.since stays right when the clock
    // wraps.
    uint32_t t = input.ops.ticks();
    Rumble& r = input.rumble[s];
    uint8_t small = small_on ? 1 : 0;
    if (small == r.small && large == r.large) {
        if (!small && !large) return;
        // A running motor is asked again before its 500 ms run out.
        if (t - r.since < RUMBLE_REFRESH_MS) return;
    }
    r = Rumble{small, large, t};
    rumble_send(s, small, large);
}

}  // namespace

// Replaces x and y together, so one controller's x never meets another's y. Squared lengths are
// enough to compare: (0.6, 0.6) gives 0.72 and beats (0.8, 0) with 0.64. On a tie the earlier pair
// stays.
void stick_max(float pair[2], float x, float y) {
    if (x * x + y * y > pair[0] * pair[0] + pair[1] * pair[1]) {
        pair[0] = x;
        pair[1] = y;
    }
}

void input_init(bool shared) {
    input.shared = shared;
    const char* db = "gamecontrollerdb.txt";
    std::error_code ec;
    // The database is optional. With the error code, a failed lookup counts as absent and does not
    // throw.
    if (!std::filesystem::exists(db, ec)) return;
    // Read here, with a size limit, so that SDL only ever sees the bytes of
    // a plain file (a folder of that name once made it ask for exabytes).
    core::File_Bytes f = core::read_whole(db, DB_LIMIT);
    if (f.err) {
        core::eprintf_line("gamepad: cannot read %s - %v", db, f.err);
        return;
    }
    // The final 1 lets SDL free the RWops, while the bytes stay owned by f until the call is over.
    if (SDL_GameControllerAddMappingsFromRW(SDL_RWFromConstMem(f.bytes.data(), int(f.bytes.size())), 1) < 0)
        core::eprintf_line("gamepad: cannot read %s - %s", db, SDL_GetError());
}

void input_map_buttons() {
    std::fill(std::begin(input.buttons), std::end(input.buttons), 0);
    auto map = [](SDL_GameControllerButton b, Pad_Button p) { input.buttons[b] = pad_bit(p); };
    map(SDL_CONTROLLER_BUTTON_A, Pad_Button::Cross);
    map(SDL_CONTROLLER_BUTTON_B, Pad_Button::Circle);
    map(SDL_CONTROLLER_BUTTON_X, Pad_Button::Square);
    map(SDL_CONTROLLER_BUTTON_Y, Pad_Button::Triangle);
    map(SDL_CONTROLLER_BUTTON_BACK, Pad_Button::Select);
    map(SDL_CONTROLLER_BUTTON_START, Pad_Button::Start);
    map(SDL_CONTROLLER_BUTTON_LEFTSTICK, Pad_Button::L3);
    map(SDL_CONTROLLER_BUTTON_RIGHTSTICK, Pad_Button::R3);
    map(SDL_CONTROLLER_BUTTON_LEFTSHOULDER, Pad_Button::L1);
    map(SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, Pad_Button::R1);
    map(SDL_CONTROLLER_BUTTON_DPAD_UP, Pad_Button::Up);
    map(SDL_CONTROLLER_BUTTON_DPAD_DOWN, Pad_Button::Down);
    map(SDL_CONTROLLER_BUTTON_DPAD_LEFT, Pad_Button::Left);
    map(SDL_CONTROLLER_BUTTON_DPAD_RIGHT, Pad_Button::Right);
    // SDL reports triggers as axes, so L2 and R2 cannot sit in the button table.
    input.triggers[0] = pad_bit(Pad_Button::L2);
    input.triggers[1] = pad_bit(Pad_Button::R2);
}

// Scancodes name key positions, not printed letters, so the layout holds on other keyboards.
void input_map_keys() {
    std::fill(std::begin(input.keys), std::end(input.keys), 0);
    auto map = [](SDL_Scancode k, Pad_Button p) { input.keys[k] = pad_bit(p); };
    map(SDL_SCANCODE_RIGHT, Pad_Button::Right);
    map(SDL_SCANCODE_LEFT, Pad_Button::Left);
    map(SDL_SCANCODE_DOWN, Pad_Button::Down);
    map(SDL_SCANCODE_UP, Pad_Button::Up);
    map(SDL_SCANCODE_Z, Pad_Button::Cross);
    map(SDL_SCANCODE_X, Pad_Button::Circle);
    map(SDL_SCANCODE_A, Pad_Button::Square);
    map(SDL_SCANCODE_S, Pad_Button::Triangle);
    map(SDL_SCANCODE_Q, Pad_Button::L1);
    map(SDL_SCANCODE_W, Pad_Button::R1);
    map(SDL_SCANCODE_1, Pad_Button::L2);
    map(SDL_SCANCODE_2, Pad_Button::R2);
    map(SDL_SCANCODE_RETURN, Pad_Button::Start);
    map(SDL_SCANCODE_RSHIFT, Pad_Button::Select);
}

// Gives the bit number of a key's mask, so 0x4000 gives 14. Unmapped keys must leave early because
// __builtin_ctz is undefined for 0.
int key_button(int scancode) {
    if (scancode < 0 || scancode >= KEY_COUNT || input.keys[scancode] == 0) return -1;
    return __builtin_ctz(input.keys[scancode]);
}

// The field which holds a device index when a controller is added but an instance id when it is
// removed.
void input_event(const SDL_Event& e) {
    if (e.type == SDL_CONTROLLERDEVICEADDED) input_open(e.cdevice.which);
    if (e.type == SDL_CONTROLLERDEVICEREMOVED) input_close(e.cdevice.which);
}

void input_open(int d) {
    SDL_JoystickID id = SDL_JoystickGetDeviceInstanceID(d);
    // A controller announced twice must not take a second slot.
    for (int s = 0; s < 4; ++s)
        if (input.pads[s] && input.pad_ids[s] == id) return;
    int s = 0;
    while (s < 4 && input.pads[s]) ++s;
    if (s == 4) {
        core::eprintf_line("gamepad: ignoring device %d - all %d slots in use", d, 4);
        return;
    }
    SDL_GameController* c = SDL_GameControllerOpen(d);
    if (!c) {
        core::eprintf_line("gamepad: cannot open device %d %s", d, SDL_GetError());
        return;
    }
    input.pads[s] = c;
    // Device indexes shift as controllers come and go; the instance id stays, and input_close
    // looks for it.
    input.pad_ids[s] = SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(c));
    input.rumble_off[s] = false;
    input.rumble[s] = Rumble{};
    if (!input.shared) SDL_GameControllerSetPlayerIndex(c, s);
    core::eprintf_line("gamepad: player %d: %s", player_of(s), controller_name(c));
}

// The pointer is cleared because a non-null entry means an open controller everywhere else. An id
// without a slot changes nothing.
void input_close(SDL_JoystickID id) {
    for (int s = 0; s < 4; ++s) {
        if (!input.pads[s] || input.pad_ids[s] != id) continue;
        SDL_GameControllerClose(input.pads[s]);
        input.pads[s] = nullptr;
        core::eprintf_line("gamepad: player %d unplugged", player_of(s));
    }
}

// Adds to what p already holds, so input_read has to reset the pads first.
void input_read_host(Host_Pad p[4]) {
    int count = 0;
    const uint8_t* keys = input.ops.key_state(&count);
    for (int k = 0; keys && k < count && k < KEY_COUNT; ++k)
        if (keys[k]) p[0].buttons |= input.keys[k];
    for (int s = 0; s < 4; ++s) {
        SDL_GameController* c = input.pads[s];
        if (!c) continue;
        Host_Pad& t = input.shared ? p[0] : p[s];
        t.present = true;
        for (int b = 0; b < PAD_CONTROLLER_BUTTONS; ++b)
            if (input.buttons[b] && SDL_GameControllerGetButton(c, SDL_GameControllerButton(b))) t.buttons |= input.buttons[b];
        // Half travel counts as pressed: a raw 16384 is just over 0.5.
        if (axis(c, SDL_CONTROLLER_AXIS_TRIGGERLEFT) >= 0.5f) t.buttons |= input.triggers[0];
        if (axis(c, SDL_CONTROLLER_AXIS_TRIGGERRIGHT) >= 0.5f) t.buttons |= input.triggers[1];
        stick_max(t.left, axis(c, SDL_CONTROLLER_AXIS_LEFTX), axis(c, SDL_CONTROLLER_AXIS_LEFTY));
        stick_max(t.right, axis(c, SDL_CONTROLLER_AXIS_RIGHTX), axis(c, SDL_CONTROLLER_AXIS_RIGHTY));
    }
}

void input_read(int64_t f, Host_Pad out[4]) {
    // Pad 0 is present even without a controller, since the keyboard feeds it.
    for (int p = 0; p < 4; ++p) out[p] = Host_Pad{p == 0, 0, {0, 0}, {0, 0}};
    // Scripted, headless and frame-limited runs skip the live devices, so a key touched by chance
    // cannot change them.
    if (input.script.empty() && !plat.headless && plat.frame_limit == 0) input_read_host(out);
    script_apply(f, out);
}

void input_rumble(int p, bool small_on, uint8_t large) {
    if (input.shared) {
        CORE_CHECK(p == 0, "input: shared pads have one player");
        for (int s = 0; s < 4; ++s) rumble_slot(s, small_on, large);
        return;
    }
    // Here p indexes the slot arrays directly and must be 0 to 3.
    rumble_slot(p, small_on, large);
}

}  // namespace ps2::host
