// What the host platform's files share: the frame work's picture access, and
// the procedures of pacing and statistics, audio output, screenshots and
// video frames, save-state keys, probe mode, input devices and scripted
// presses (those not built yet live in standins.cpp).
#pragma once

#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <vector>

#include <SDL2/SDL.h>

namespace ps2::host {

// CLOCK_MONOTONIC in nanoseconds, the clock of the pacing's absolute waits:
// the pacing deadline and the test operations' timings.
inline int64_t now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Pacing and statistics.
void pace_timer_open();
void pace_timer_close();
void pace_frame();
double audio_speed();
void frame_stats();
void stats_report();

// Audio output.
void audio_setup(bool headless);
void audio_frame(int64_t vb, bool queue, double speed);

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

// Probe mode.
void probe_init();
extern int64_t probe_step;
extern int64_t probe_start;
extern core::Snap_Slot probe_slot;
void probe_frame(int width, int height);

// Input devices.
struct Host_Pad {
    bool present;
    uint16_t buttons;
    float left[2];
    float right[2];
};
void input_init(bool shared);
void input_map_buttons();
void input_map_keys();
void input_event(const SDL_Event& event);
void input_read(int64_t frame_number, Host_Pad out[4]);
void input_rumble(int port, bool small_on, uint8_t large);
// The pad button a keyboard scancode is mapped to; -1 for none.
int key_button(int scancode);

// Scripted presses.
bool input_script_load(int hold_frames, uint32_t ram_size);
void press_watch_frame(int64_t frame_number, std::span<const uint8_t> ram);
std::string watch_message();

}  // namespace ps2::host

// What the quit reaches of the fatal stop's neighbours (their stand-ins live
// with the CPU package's fatal stop).
namespace ps2::cpu {
void learn_summary();
void compat_report(const std::string& reason);
}  // namespace ps2::cpu
