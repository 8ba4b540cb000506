// Input devices at the pad-record level: a fake keyboard and SDL's virtual
// game controllers go through the frame work's pad step into the pad slots;
// hot-plug, player slots and rumble.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "ps2/host/host.h"
#include "ps2/host/host_internal.h"
#include "ps2/iop/sif/sif.h"

namespace {

namespace fs = std::filesystem;
using namespace ps2::host;

// Indexed by SDL scancode, nonzero meaning held. The pad step reads it through input.ops, so a
// test presses a key by writing here before step().
uint8_t fake_keys[512];
const uint8_t* fake_key_state(int* n) {
    *n = 512;
    return fake_keys;
}
// Moved by hand, so the rumble timing below is exact and needs no sleeping.
uint32_t fake_ms = 0;
uint32_t fake_ticks() { return fake_ms; }
// The defaulted comparison lets a whole list of rumble requests be checked with one EXPECT_EQ.
struct Sent {
    uint16_t low, high;
    uint32_t ms;
    bool operator==(const Sent&) const = default;
};
std::vector<Sent> sent;
// Returns 0, SDL's success value, so the pad step sees a controller that can rumble. The
// controller argument is dropped: the list does not tell which pad a request was for.
int fake_rumble(SDL_GameController*, uint16_t low, uint16_t high, uint32_t ms) {
    sent.push_back({low, high, ms});
    return 0;
}

// SDL with its joystick layer, the maps, and the fakes; every controller is
// closed and detached at the end.
struct Input_Fixture : testing::Test {
    std::vector<int> attached;
    void SetUp() override {
        ASSERT_EQ(SDL_Init(SDL_INIT_GAMECONTROLLER | SDL_INIT_JOYSTICK), 0) << SDL_GetError();
        input_init(false);
        input_map_buttons();
        input_map_keys();
        input.ops = Input_Ops{fake_key_state, fake_ticks, fake_rumble};
        std::fill(std::begin(fake_keys), std::end(fake_keys), 0);
        // Either a headless run or a frame limit stops the pad step from reading devices, so both
        // are cleared before each test.
        plat.headless = false;
        plat.frame_limit = 0;
        plat.players = 0;
        sent.clear();
    }
    // The input state is global, so each slot is closed and nulled before its device goes away.
    // Detaching index 0 until none is left works because the remaining devices move down.
    void TearDown() override {
        for (int s = 0; s < 4; ++s) {
            if (input.pads[s]) SDL_GameControllerClose(input.pads[s]);
            input.pads[s] = nullptr;
        }
        while (SDL_NumJoysticks() > 0) SDL_JoystickDetachVirtual(0);
        // The fakes must not outlive the test in the global input state.
        input.ops = Input_Ops{SDL_GetKeyboardState, SDL_GetTicks, SDL_GameControllerRumble};
        SDL_Quit();
    }
    // A virtual controller with every standard button and axis; its device index.
    int attach(const char* name) {
        SDL_VirtualJoystickDesc d{};
        d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
        d.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
        // With the full standard counts, a controller's axis or button number also serves as the
        // joystick's own index, which the tests rely on when they set virtual values.
        d.naxes = SDL_CONTROLLER_AXIS_MAX;
        d.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
        d.name = name;
        int index = SDL_JoystickAttachVirtualEx(&d);
        EXPECT_GE(index, 0) << SDL_GetError();
        return index;
    }
    // The slot must hold an open controller. The joystick belongs to that controller and is not
    // closed separately.
    SDL_Joystick* joy(int slot) { return SDL_GameControllerGetJoystick(input.pads[slot]); }
    // SDL turns a trigger's full-range joystick axis into 0..32767: finds the
    // joystick value that slot 0's controller reads as want.
    void trigger(SDL_GameControllerAxis a, int16_t want) {
        // Inverts the scaling, then tries four values to either side for rounding. For 16384 the
        // centre is 2 * 16384 - 32768 = 0, so -4 to 4 are tried; for 32767 the range runs past
        // 32767 and is clamped.
        for (int raw = 2 * want - 32768 - 4; raw <= 2 * want - 32768 + 4; ++raw) {
            SDL_JoystickSetVirtualAxis(joy(0), a, int16_t(std::clamp(raw, -32768, 32767)));
            // A virtual axis value becomes readable only after an update.
            SDL_JoystickUpdate();
            if (SDL_GameControllerGetAxis(input.pads[0], a) == want) return;
        }
        ADD_FAILURE() << "no joystick value reads as " << want;
    }
    void added(int index) {
        SDL_Event e{};
        e.type = SDL_CONTROLLERDEVICEADDED;
        // For an added event SDL defines this field as the device index; for a removed event it is
        // the instance id, hence pad_ids in removed().
        e.cdevice.which = index;
        input_event(e);
    }
    // Only delivers the event. The virtual device stays attached, so the indexes of the others do
    // not shift.
    void removed(int slot) {
        SDL_Event e{};
        e.type = SDL_CONTROLLERDEVICEREMOVED;
        e.cdevice.which = input.pad_ids[slot];
        input_event(e);
    }
    // The update comes first, so that values set on virtual devices are visible when pads_frame
    // fills the pad slots.
    static void step() {
        SDL_JoystickUpdate();
        pads_frame();
    }
};

TEST_F(Input_Fixture, KeyboardDrivesPadOne) {
    struct Key {
        int scancode;
        int button;  // -1: none
    };
    // The second number is a bit position: scancode 79 must give 1 << 5 = 32, and -1 must leave
    // the buttons at 0.
    const Key keys[] = {{79, 5},  {80, 7},  {81, 6},  {82, 4}, {29, 14}, {27, 13},  {4, 15}, {22, 12},
                        {20, 10}, {26, 11}, {30, 8}, {31, 9}, {40, 3},  {229, 0}, {44, -1}, {66, -1}};
    for (const Key& k : keys) {
        // Releases the previous key; the exact comparison below allows one bit at most.
        std::fill(std::begin(fake_keys), std::end(fake_keys), 0);
        fake_keys[k.scancode] = 1;
        step();
        EXPECT_EQ(ps2::iop::sif::pad_slots[0].buttons, k.button < 0 ? 0 : 1 << k.button) << k.scancode;
        EXPECT_EQ(key_button(k.scancode), k.button) << k.scancode;
        EXPECT_EQ(ps2::iop::sif::pad_slots[0].connected, 1);
        for (int p = 1; p < 4; ++p) EXPECT_EQ(ps2::iop::sif::pad_slots[p].connected, 0);
        EXPECT_EQ(ps2::iop::sif::pad_slots[0].left_x, 0x80);
    }
    // Headless, or with a frame limit, the host's devices are not read.
    fake_keys[29] = 1;
    plat.headless = true;
    step();
    EXPECT_EQ(ps2::iop::sif::pad_slots[0].buttons, 0);
    // Switched back so that the frame limit alone has to block the held key.
    plat.headless = false;
    plat.frame_limit = 100;
    step();
    EXPECT_EQ(ps2::iop::sif::pad_slots[0].buttons, 0);
}

TEST_F(Input_Fixture, ControllerButtonsTriggersAndSticks) {
    attach("pad zero");
    added(0);
    ASSERT_NE(input.pads[0], nullptr);
    struct Button {
        int sdl;
        int pad;  // -1: none
    };
    const Button buttons[] = {{0, 14}, {1, 13}, {2, 15},  {3, 12},  {4, 0},   {5, -1},  {6, 3},
                              {7, 1},  {8, 2},  {9, 10},  {10, 11}, {11, 4},  {12, 6},  {13, 7},
                              {14, 5}, {15, -1}, {16, -1}, {17, -1}, {18, -1}, {19, -1}, {20, -1}};
    for (const Button& b : buttons) {
        SDL_JoystickSetVirtualButton(joy(0), b.sdl, 1);
        step();
        EXPECT_EQ(ps2::iop::sif::pad_slots[0].buttons, b.pad < 0 ? 0 : 1 << b.pad) << "button " << b.sdl;
        // The release reaches SDL with the next step's update, before the next button is judged.
        SDL_JoystickSetVirtualButton(joy(0), b.sdl, 0);
    }
    // The keyboard ORs into the same pad.
    SDL_JoystickSetVirtualButton(joy(0), 0, 1);
    fake_keys[27] = 1;
    step();
    EXPECT_EQ(ps2::iop::sif::pad_slots[0].buttons, (1 << 14) | (1 << 13));
    SDL_JoystickSetVirtualButton(joy(0), 0, 0);
    fake_keys[27] = 0;

    struct Axes {
        int16_t lx, ly, rx, ry, lt, rt;
        uint16_t buttons;
        uint8_t left_x, left_y, right_x, right_y;
    };
    // The stick bytes are the axis divided by 256, rounded down, plus 128: 16384 gives 64 + 128 =
    // 0xC0. The last row pins the rounding: -1 gives 0x7F and -257 gives 0x7E, where rounding
    // toward zero would give 0x80 and 0x7F. Triggers count as pressed from 16384.
    const Axes axes[] = {
        {0, 0, 0, 0, 16055, 16383, 0, 0x80, 0x80, 0x80, 0x80},  // 0.49 and just below 0.5: no triggers
        {0, 0, 0, 0, 16384, 32767, (1 << 8) | (1 << 9), 0x80, 0x80, 0x80, 0x80},
        {32767, -32768, 16384, -16384, 0, 0, 0, 0xFF, 0x00, 0xC0, 0x40},
        {-1, 255, 256, -257, 0, 0, 0, 0x7F, 0x80, 0x81, 0x7E},
    };
    for (const Axes& a : axes) {
        SDL_JoystickSetVirtualAxis(joy(0), SDL_CONTROLLER_AXIS_LEFTX, a.lx);
        SDL_JoystickSetVirtualAxis(joy(0), SDL_CONTROLLER_AXIS_LEFTY, a.ly);
        SDL_JoystickSetVirtualAxis(joy(0), SDL_CONTROLLER_AXIS_RIGHTX, a.rx);
        SDL_JoystickSetVirtualAxis(joy(0), SDL_CONTROLLER_AXIS_RIGHTY, a.ry);
        trigger(SDL_CONTROLLER_AXIS_TRIGGERLEFT, a.lt);
        trigger(SDL_CONTROLLER_AXIS_TRIGGERRIGHT, a.rt);
        step();
        const ps2::iop::sif::Pad_Slot& s = ps2::iop::sif::pad_slots[0];
        EXPECT_EQ(s.buttons, a.buttons) << a.lt << " " << a.rt;
        EXPECT_EQ(s.left_x, a.left_x) << a.lx;
        EXPECT_EQ(s.left_y, a.left_y) << a.ly;
        EXPECT_EQ(s.right_x, a.right_x) << a.rx;
        EXPECT_EQ(s.right_y, a.right_y) << a.ry;
    }
}

TEST_F(Input_Fixture, HotPlugFillsAndFreesSlots) {
    for (int i = 0; i < 5; ++i) attach(("pad " + std::to_string(i)).c_str());
    testing::internal::CaptureStderr();
    for (int i = 0; i < 5; ++i) added(i);
    added(2);  // already open: nothing
    std::string err = testing::internal::GetCapturedStderr();
    // Five devices and a repeated event give exactly five lines, so the repeat must stay silent.
    EXPECT_EQ(err,
              "gamepad: player 1: pad 0\ngamepad: player 2: pad 1\ngamepad: player 3: pad 2\n"
              "gamepad: player 4: pad 3\ngamepad: ignoring device 4 - all 4 slots in use\n");
    step();
    for (int p = 0; p < 4; ++p) EXPECT_EQ(ps2::iop::sif::pad_slots[p].connected, 1) << p;
    EXPECT_EQ(SDL_GameControllerGetPlayerIndex(input.pads[2]), 2);

    SDL_JoystickSetVirtualButton(joy(2), 3, 1);  // Y on player 3
    step();
    EXPECT_EQ(ps2::iop::sif::pad_slots[2].buttons, 1 << 12);
    EXPECT_EQ(ps2::iop::sif::pad_slots[0].buttons, 0);

    testing::internal::CaptureStderr();
    removed(1);
    step();
    EXPECT_EQ(ps2::iop::sif::pad_slots[1].connected, 0);
    // Device 4 was turned away earlier; a new event for it now takes the slot that player 2 left.
    added(4);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "gamepad: player 2 unplugged\ngamepad: player 2: pad 4\n");
    step();
    EXPECT_EQ(ps2::iop::sif::pad_slots[1].connected, 1);

    // PLAYERS counts pads as connected without a controller.
    for (int s = 0; s < 4; ++s) removed(s);
    plat.players = 3;
    step();
    EXPECT_EQ(ps2::iop::sif::pad_slots[2].connected, 1);
    EXPECT_EQ(ps2::iop::sif::pad_slots[3].connected, 0);
    plat.players = 0;

    // A controller gone between SDL's update and the read reads released.
    int late = attach("late");
    added(late);
    ASSERT_NE(input.pads[0], nullptr);
    SDL_JoystickSetVirtualButton(joy(0), 0, 1);
    SDL_JoystickUpdate();
    SDL_JoystickDetachVirtual(late);
    // Called directly instead of through step(), whose update would come after the detach and
    // spoil the order being tested.
    pads_frame();
    // Bit 14, the one button 0 sets, is masked out, so either state of it passes; every other bit
    // must be clear.
    EXPECT_EQ(ps2::iop::sif::pad_slots[0].buttons & ~(1 << 14), 0);
    removed(0);
    EXPECT_EQ(input.pads[0], nullptr);
}

TEST_F(Input_Fixture, Rumble) {
    attach("rumbler");
    added(0);
    struct Step {
        uint32_t ms;
        uint8_t small, large;
        std::vector<Sent> want;
    };
    // The large motor drives the low frequency, scaled by 257 (128 gives 32896); the small one is
    // on or off. An unchanged level is not resent after 190 ms but is after 250, a change goes out
    // at once, and a stop is sent a single time with no refresh.
    const Step steps[] = {
        {0, 0, 0, {}},
        {10, 1, 255, {{65535, 65535, 500}}},
        {200, 1, 255, {}},
        {260, 1, 255, {{65535, 65535, 500}}},  // refreshed before the 500 ms run out
        {300, 0, 128, {{32896, 0, 500}}},
        {400, 0, 0, {{0, 0, 0}}},
        {1000, 0, 0, {}},
        {1100, 1, 0, {{0, 65535, 500}}},
    };
    for (const Step& s : steps) {
        sent.clear();
        fake_ms = s.ms;
        ps2::iop::sif::pad_slots[0].small_motor = s.small;
        ps2::iop::sif::pad_slots[0].large_motor = s.large;
        step();
        EXPECT_EQ(sent, s.want) << "at " << s.ms;
    }
    // A controller that cannot rumble is logged once and not asked again.
    input.ops.rumble = SDL_GameControllerRumble;
    testing::internal::CaptureStderr();
    // Each pass changes the level and moves the clock on a second, so each gives a reason to send;
    // still only one line may be logged.
    for (uint8_t large : {10, 20, 30}) {
        fake_ms += 1000;
        ps2::iop::sif::pad_slots[0].large_motor = large;
        step();
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("gamepad: no rumble on rumbler - ", 0), 0u) << err;
    EXPECT_EQ(err.find("gamepad:", 1), std::string::npos) << err;
    // The pad slots are global too, so the motors are stopped for the tests that follow.
    ps2::iop::sif::pad_slots[0].small_motor = ps2::iop::sif::pad_slots[0].large_motor = 0;
}

TEST_F(Input_Fixture, UnreadableControllerDatabase) {
    // The process id keeps test processes running side by side out of each other's folder.
    std::string dir = std::string(ZL_BUILD_DIR) + "/tests/ps2/host/tmp/db." + std::to_string(getpid());
    fs::remove_all(dir);
    fs::create_directories(dir + "/gamecontrollerdb.txt");  // a folder: exists, cannot be read
    fs::path old = fs::current_path();
    fs::current_path(dir);
    testing::internal::CaptureStderr();
    input_init(false);
    std::string err = testing::internal::GetCapturedStderr();
    // The working folder belongs to the whole process, so it is restored before the check.
    fs::current_path(old);
    EXPECT_EQ(err.rfind("gamepad: cannot read gamecontrollerdb.txt - ", 0), 0u) << err;
}

}  // namespace
