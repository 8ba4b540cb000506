// What the host platform's files share: the frame work's picture access, and
// the procedures of pacing and statistics, audio output, screenshots and
// video frames, save-state keys, probe mode, input devices and scripted
// presses (those not built yet live in standins.cpp).
#pragma once

#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <SDL2/SDL.h>

#include "core/core_snap.h"
#include "core/core_type.h"

namespace ps2::host {

// Pacing and statistics.
struct Speed_Estimate {
    double ratio = 1.0;
    double sum = 0;
    int64_t count = 0;
    double pending = 0;
    bool smoothing = false;
    double last = 0;
};
constexpr int FRAME_RING = 300;
struct Pace {
    bool timer = false;      // the high-resolution wait is open
    int64_t wait_total = 0;  // nanoseconds spent pacing, while statistics are on
    Speed_Estimate speed;
    double speed_sum = 0;  // of every ratio handed out
    int64_t speed_count = 0;
    double frame_ms[FRAME_RING] = {};  // work of a shown frame, at frame % 300
    int64_t stamp = 0;                 // the previous shown frame's time; 0 before the first
    int64_t wait_at_stamp = 0;
};
extern Pace pace;
// The clock and the wait of the pacing step; tests put a fake clock here.
extern int64_t (*pace_now)();
extern void (*pace_sleep)(int64_t left, int64_t deadline);
// Returns once the monotonic clock has reached the deadline.
void pace_wait(int64_t left, int64_t deadline);
double speed_estimate(Speed_Estimate& e, double nominal, double measured);
double audio_speed();
void frame_stats();
void slow_frame_line(double work_ms, int64_t interval, int64_t waited);
void stats_report();

// Audio output.
struct Audio_Stats {
    int64_t pushed = 0;
    int64_t dry = 0;
    int64_t dropped = 0;
    double low_ms = 0;
    double drift = 0;
};
constexpr int64_t AUDIO_LATENCY_MIN = 20;  // milliseconds
constexpr int64_t AUDIO_LATENCY_MAX = 250;
constexpr int64_t AUDIO_CHUNK = 256;  // frames per resampling call
constexpr double AUDIO_RATE_MAX = 0.005;
constexpr double AUDIO_MIN_SPEED = 0.25;
constexpr size_t AUDIO_OUT_MAX = 1026;
constexpr int64_t AUDIO_SILENCE = 1024;
// The device's queue as the output sees it; tests put a model queue here.
struct Audio_Device_Ops {
    uint32_t (*queued)(uint32_t device);                               // bytes
    int (*queue)(uint32_t device, const void* data, uint32_t bytes);  // 0 on success
    void (*close)(uint32_t device);
};
// A frame is one stereo pair of 16-bit samples, left in the low half.
struct Audio {
    int64_t rate = 48000;
    uint32_t device = 0;
    bool ready = false;  // SDL's audio subsystem is open
    int64_t target = 0;  // queue depth to hold, in frames
    int64_t pushed = 0;
    int64_t dry = 0;
    int64_t dropped = 0;
    int64_t lowest = INT64_MAX;
    double drift = 0;
    int64_t settle = 0;  // frames during which the drift holds still
    double position = 0;
    uint32_t history[3] = {};  // the previous chunk's last three input frames, oldest first
    double last_ratio = 0;
    uint32_t out[AUDIO_OUT_MAX] = {};
    uint32_t silence[AUDIO_SILENCE] = {};
    int wav_fd = -1;
    int64_t wav_bytes = 0;
    int32_t volume = 100;
    Audio_Device_Ops ops;
};
extern Audio audio;
void audio_setup(bool headless);
bool audio_init(int64_t rate, const std::string& wav_path, bool open);
void audio_apply(int64_t latency_ms);
// VOLUME's text: trimmed, one trailing "%" dropped, a decimal number rounded
// to 0..100; false leaves out unchanged.
bool volume_parse(std::string_view text, int32_t& out);
void audio_frame(int64_t vb, bool queue, double speed);
void mix_frame(std::span<int16_t> out);
void audio_push(std::span<const uint32_t> frames, double speed);
std::span<const uint32_t> audio_resample(std::span<const uint32_t> in, double step0, double step1);
void wav_append(std::span<const uint32_t> frames);
bool wav_header();
// Holds the drift control still for one second of sound.
void audio_hold();
// Takes the counters since the last call and clears them.
Audio_Stats audio_stats();

// The displayed picture: the read-back of the Vulkan renderer, else the
// software renderer's output picture.
struct Shown {
    std::span<const uint32_t> pixels;
    int stride = 0;
    int width = 0;
    int height = 0;
};
Shown shown_pixels(int width, int height);
// Whether this vertical blank must build a picture (a requested screenshot,
// a listed shot, the compat frame limit, a picture probe).
bool picture_wanted(int64_t vb);

// Screenshots, video frames and thumbnails.
extern int64_t screenshot_count;
extern std::string thumb_path;  // empty: no thumbnail at quit
void save_screenshot_png(std::span<const uint32_t> pixels, int stride, int width, int height);
void write_ppm(const std::string& name, std::span<const uint32_t> pixels, int stride, int width, int height);
// The 160 by 120 average of the picture as RGB bytes; red_low: red in bits 0-7.
std::vector<uint8_t> thumb_make(std::span<const uint32_t> pixels, int stride, int width, int height, bool red_low);
std::vector<uint8_t> ppm_encode(int width, int height, std::span<const uint8_t> rgb);
void thumb_write(std::span<const uint32_t> pixels, int stride, int width, int height, bool red_low);
void quit_thumbnail();
int64_t lit_pixels(int width, int height);

// Save-state keys and the scripted keys of KEYS.
bool state_keys_init();
void state_key_event(const SDL_Event& event);
void keys_frame();
extern bool keys_given;
struct Scripted_Key {
    int64_t frame;
    int32_t scancode;
};
struct Keys_Parse {
    std::vector<Scripted_Key> keys;
    std::string bad;  // the first entry that did not parse
    bool ok = false;
};
Keys_Parse keys_parse(std::string_view text);
// The current slot, 1 to 9.
extern int64_t state_slot;
struct Slot_Path {
    std::string path;
    bool ok = false;
};
// The slot's file in the data folder's "states" folder, named after the title.
Slot_Path state_slot_path(int64_t slot);
// The title's bytes with every one outside letters, digits, "-", "." and "_"
// turned into "_".
std::string state_base_name(std::string_view title);

// Probe mode.
void probe_init();
extern int64_t probe_step;
extern int64_t probe_start;
extern core::Snap_Slot probe_slot;
void probe_pads();
void probe_frame(int width, int height);

// Input devices.
// Bit n of a pad's 16-bit button word, in the console pad's own order.
enum class Pad_Button : uint8_t {
    Select = 0, L3, R3, Start, Up, Right, Down, Left, L2, R2, L1, R1, Triangle, Circle, Cross, Square
};
// Bit n of an 8-bit set of stick directions.
enum class Stick_Dir : uint8_t { LUp = 0, LDown, LLeft, LRight, RUp, RDown, RLeft, RRight };
constexpr uint16_t pad_bit(Pad_Button b) { return uint16_t(1u << unsigned(b)); }
constexpr uint8_t stick_bit(Stick_Dir d) { return uint8_t(1u << unsigned(d)); }

// One pad for a frame; axes run -1..1, x to the right, y downwards.
struct Host_Pad {
    bool present;
    uint16_t buttons;
    float left[2];
    float right[2];
};

// The condition of a scripted press on guest memory.
struct Press_Watch {
    int8_t width;  // 1, 2 or 4 bytes; 0: no condition
    bool equal;    // "==" rather than "!="
    int32_t addr;  // masked to 29 bits
    int32_t value;
    int64_t every;  // repeat interval in frames; 0: none
    int64_t timeout;
};
CORE_TYPE(Press_Watch, CORE_FIELD(width), CORE_FIELD(equal), CORE_FIELD(addr), CORE_FIELD(value), CORE_FIELD(every),
          CORE_FIELD(timeout))
constexpr int64_t PRESS_NEVER = -1;  // all ones: an at that is never reached
struct Scripted_Press {
    int64_t at;  // the frame the press begins, or its condition is first tested
    int64_t hold;
    uint16_t buttons;
    uint8_t sticks;
    int64_t player;  // 0..3
    Press_Watch watch;
};
CORE_TYPE(Scripted_Press, CORE_FIELD(at), CORE_FIELD(hold), CORE_FIELD(buttons), CORE_FIELD(sticks),
          CORE_FIELD(player), CORE_FIELD(watch))
struct Script_Watch {
    int64_t gate;  // entries before it are settled
    bool pressing;  // a repeat press of the gate entry runs
    int64_t pressed;
    int64_t repeats;
};
CORE_TYPE(Script_Watch, CORE_FIELD(gate), CORE_FIELD(pressing), CORE_FIELD(pressed), CORE_FIELD(repeats))

struct Rumble {
    uint8_t small;
    uint8_t large;
    uint32_t since;  // millisecond tick of the last send
};
// What the input layer asks of SDL beside the controllers themselves; tests
// put a fake keyboard and clock here.
struct Input_Ops {
    const uint8_t* (*key_state)(int* count);
    uint32_t (*ticks)();
    int (*rumble)(SDL_GameController* c, uint16_t low, uint16_t high, uint32_t ms);  // 0 on success
};
constexpr int KEY_COUNT = 512;
constexpr int PAD_CONTROLLER_BUTTONS = 21;
struct Input {
    uint16_t keys[KEY_COUNT] = {};
    uint16_t buttons[PAD_CONTROLLER_BUTTONS] = {};
    uint16_t triggers[2] = {};
    bool shared = false;
    SDL_GameController* pads[4] = {};
    SDL_JoystickID pad_ids[4] = {};
    bool rumble_off[4] = {};
    Rumble rumble[4] = {};
    std::vector<Scripted_Press> script = {};
    std::vector<std::string> texts = {};  // kept while the script has a condition
    Script_Watch watch = {};
    std::string watch_message = {};
    int64_t press_count = 0;
    Input_Ops ops;
};
extern Input input;
void input_init(bool shared);
void input_map_buttons();
void input_map_keys();
void input_event(const SDL_Event& event);
void input_open(int device_index);
void input_close(SDL_JoystickID id);
void input_read(int64_t frame_number, Host_Pad out[4]);
void input_read_host(Host_Pad pads[4]);
void input_rumble(int port, bool small_on, uint8_t large);
// Replaces the stick's pair by (x, y) only when that is strictly longer, so
// that where several sources drive one pad the most deflected stick wins.
void stick_max(float pair[2], float x, float y);
// The pad button a keyboard scancode is mapped to; -1 for none.
int key_button(int scancode);

// Scripted presses.
bool input_script_load(int hold_frames, uint32_t ram_size);
void input_script_clear();
// Buttons in bits 0-15, sticks in 16-23, bit 24 on success; 0 on failure.
uint32_t press_names(std::string_view text);
bool press_parse(std::string_view text, int64_t default_hold, uint32_t ram_size, Scripted_Press& out);
bool watch_parse(std::string_view text, uint32_t ram_size, Press_Watch& out);
// The scripted presses due at the frame, into the pads (the pad assembly).
void script_apply(int64_t frame_number, Host_Pad pads[4]);
void press_watch_frame(int64_t frame_number, std::span<const uint8_t> ram);
std::string watch_message();
void script_snap();
struct Stick_Axes {
    float lx, ly, rx, ry;
};
Stick_Axes stick_axes(uint8_t sticks);

}  // namespace ps2::host
