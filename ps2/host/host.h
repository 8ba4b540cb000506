// The host side of the machine: SDL with its window and the choice of GS
// renderer, the diagnostic settings, and the work done at every vertical
// blank (GS join, events, pad input, sound, read-out and present, the test
// features, dumps, pacing) with the run's end.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/core_snap.h"

struct SDL_Window;
struct SDL_Renderer;
struct SDL_Texture;

namespace ps2::host {

// The host platform's state, one instance; the frame work, the pacing,
// audio, screenshots and probes share it.
struct Platform {
    bool headless = false;
    int64_t frame_limit = 0;  // the vertical blank at which the run ends; 0: none
    bool stats_on = false;
    bool stats_detail = false;
    int64_t pace_rate = 60;
    std::string title;
    SDL_Window* window = nullptr;
    SDL_Renderer* renderer = nullptr;  // software renderer only
    SDL_Texture* texture = nullptr;    // software renderer only
    bool vulkan = false;
    uint32_t gs_scale = 1;
    std::vector<int64_t> shots;  // sorted vertical-blank numbers of the video frames
    bool screenshot_requested = false;
    bool texture_stale = false;
    int32_t last_width = 0;
    int32_t last_height = 0;
    int64_t players = 0;
    bool net_session = false;
    int64_t quit_vblank = 0;
    // SNAPTEST: save at one shown frame, load at a later one.
    int64_t snap_save_frame = 0;
    int64_t snap_load_frame = 0;
    bool snap_loaded = false;
    core::Snap_Slot snap_slot;
    int64_t snap_started = 0;  // monotonic nanoseconds of the running operation; 0 when none
    // STATE: write a save-state file at one frame, read it at another.
    int64_t state_save_frame = 0;
    int64_t state_load_frame = 0;
    std::string state_path;
    bool state_done = false;
    // RBTEST: start frame, interval, depth.
    int64_t rb_start = 0;
    int64_t rb_interval = 0;
    int64_t rb_depth = 0;
    int64_t rb_last = 0;
    // VBLOG: the frames that log a line each.
    int64_t vblog_first = 0;
    int64_t vblog_last = 0;
    bool vblog_hash = false;
    // Dumps: one of a stream, hash lines or files.
    std::string dump_dir;
    uint64_t dump_from = 1;
    uint64_t dump_every = 1;
    FILE* dump_stream = nullptr;
    FILE* dump_hashes = nullptr;
    uint64_t probe_every = 0;
    void (*exit_callback)() = nullptr;
    int64_t deadline = 0;  // pacing deadline, monotonic nanoseconds
    int64_t speed_tick = 0;
};
extern Platform plat;
// Registered with the snapshot registry: shown frames, the index of the next
// listed video frame, and the vertical blanks the frame work saw.
extern int64_t frame;
extern int64_t next_shot;
extern int64_t vblank;

// Opens the host side once per run; false ends the boot.
bool platform_init(const char* title);
bool host_env_init();
bool dump_init();
bool net_config_init();
void shots_resync(int64_t slot);

// The work of one vertical blank; the kernel's vertical-blank hook.
void vblank_frame();
// True while probe mode plays its runs, whose effects are undone after.
bool probe_running();
void pads_frame();
void snap_test();
void rollback_test();
bool dump_due(int64_t frame_number, uint64_t interval);
void dump_write(std::string_view name, std::string_view ext, int64_t frame_number, std::span<const uint8_t> bytes);
// Ends the run: cards, GS, the exit callback, the statistics and reports, then
// the process exit with the code.
[[noreturn]] void platform_quit(int code);
// The vertical blank the run's frame count last saw; true (after logging)
// when the frame limit is reached.
bool frames_reached(int64_t vb);

// CLOCK_MONOTONIC in nanoseconds, the clock of the pacing's absolute waits:
// the pacing deadline and the test operations' timings.
inline int64_t now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Frame pacing: nanoseconds per frame at a rate (16,683,333 for 60, that is
// 59.94 Hz), the high-resolution wait opened and closed, and the pacing
// step that ends a shown frame.
int64_t frame_period(int64_t rate);
void pace_timer_open();
void pace_timer_close();
void pace_frame();

}  // namespace ps2::host
