// Opening the host side once per run: the pacing timer, SDL and its window,
// the GS renderer (Vulkan first, the software renderer as the fallback), the
// input layer, audio, and every diagnostic feature that an LW_ setting
// switches on. It ends by making the frame work the kernel's vertical-blank
// hook.
#include <SDL2/SDL.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "core/coldsort/coldsort.h"
#include "core/core.h"
#include "core/core_compat.h"
#include "core/core_snap.h"
#include "core/core_state.h"
#include "ps2/cpu/cpu_calls.h"
#include "ps2/gs/gs.h"
#include "ps2/host/host.h"
#include "ps2/host/host_internal.h"
#include "ps2/iop/sif/sif.h"
#include "ps2/kernel/kernel.h"
#include "ps2/machine/machine.h"
#include "ps2/mem/mem.h"
#include "ps2/native/native.h"

namespace ps2::host {

// Reads the settings into plat, opens the host's parts in the order they depend on each other, and
// installs the hooks through which the kernel calls back. platform_init drives the helpers and
// stops at the first one that returns false. Headless mode is settled first because it decides the
// video driver, the SDL subsystems, the window flags and the pacing. frame, next_shot and vblank
// are registered with the snapshots, so loading a state moves them along with the machine, and
// shots_resync then corrects next_shot for states loaded from a file.
Platform plat;
int64_t frame = 0;
int64_t next_shot = 0;
int64_t vblank = 0;

namespace {

constexpr int WINDOW_W = 1280;

// SIGINT and SIGTERM end the run at the next event step, frame or no frame
// (SDL's own handlers would only queue a quit event for the frame work).
void quit_signal(int) { kernel::quit_requested = 1; }
// Installed as kernel::quit_hook, which keeps the real work of quitting out of the signal handler;
// that only sets a flag.
void quit_now() { platform_quit(0); }
// Called after SDL_Init, so these handlers replace the ones SDL may have installed.
void quit_signals_take() {
    struct sigaction sa{};
    sa.sa_handler = quit_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    kernel::quit_hook = quit_now;
}
constexpr int WINDOW_H = 960;

using core::parse_int;

// An empty or malformed setting gives the fallback without a message.
int64_t int_or(std::string_view text, int64_t fallback) {
    int64_t v = 0;
    return parse_int(text, v) ? v : fallback;
}

// A plain decimal count: digits only.
bool parse_count(std::string_view text, int64_t& out) {
    // Eighteen digits always fit in int64_t, so the loop below cannot overflow.
    if (text.empty() || text.size() > 18) return false;
    int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

// The part of text before the first sep, and the rest after it.
std::pair<std::string_view, std::string_view> cut(std::string_view text, char sep) {
    size_t at = text.find(sep);
    // With no separator the rest is empty, so a setting that gives only its first field leaves the
    // others at their fallbacks.
    if (at == std::string_view::npos) return {text, {}};
    return {text.substr(0, at), text.substr(at + 1)};
}

// Keeps empty parts and returns at least one: "5,,9" gives "5", "" and "9". The parts are views
// into text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    for (;;) {
        size_t at = text.find(sep);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text = text.substr(at + 1);
    }
}

// Must run before SDL_Init. It names a driver only if this SDL has it, preferring dummy, and
// otherwise leaves the choice to SDL.
void hint_video_driver() {
    for (const char* want : {"dummy", "offscreen"}) {
        for (int i = 0; i < SDL_GetNumVideoDrivers(); ++i) {
            const char* name = SDL_GetVideoDriver(i);
            if (name && std::string_view(name) == want) {
                SDL_SetHint(SDL_HINT_VIDEODRIVER, want);
                return;
            }
        }
    }
}

SDL_Window* window_create(uint32_t flags) {
    SDL_Window* w = SDL_CreateWindow(plat.title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, WINDOW_W,
                                     WINDOW_H, flags);
    if (!w) core::eprintf_line("SDL_CreateWindow: %s", SDL_GetError());
    return w;
}

bool software_renderer_open() {
    int bands = 0;
    int64_t n = 0;
    if (parse_int(core::env_get("BANDS"), n)) {
        gs::band_set(int(n));
    } else if (!plat.headless) {
        // The thread count may be reported as 0, so it is held to 1 to 4: 0 gives 1 band and 16
        // gives 4. A headless run without BANDS leaves the band setting untouched.
        bands = int(std::thread::hardware_concurrency());
        gs::band_set(bands < 1 ? 1 : bands > 4 ? 4 : bands);
    }
    // Headless runs ask for SDL's CPU renderer, which needs no graphics driver; 0 lets SDL pick.
    plat.renderer = SDL_CreateRenderer(plat.window, -1, plat.headless ? SDL_RENDERER_SOFTWARE : 0);
    if (!plat.renderer) {
        core::eprintf_line("SDL_CreateRenderer: %s", SDL_GetError());
        return false;
    }
    plat.texture = SDL_CreateTexture(plat.renderer, SDL_PIXELFORMAT_ABGR8888, SDL_TEXTUREACCESS_STREAMING, gs::OUT_W,
                                     gs::OUT_H);
    if (!plat.texture) {
        core::eprintf_line("SDL_CreateTexture: %s", SDL_GetError());
        return false;
    }
    return true;
}

void snap_add_bytes_visit(void* p, size_t len, std::string_view name, const core::Type_Desc* elem) {
    core::snap_add_bytes(p, len, name, elem);
}

// Nothing to save here, since the counters are registered by CORE_SNAP_ADD; it fills the save
// place in the hook that carries shots_resync.
void platform_snap_save(int64_t) {}

}  // namespace

bool host_env_init() {
    plat.headless = core::env_on("HEADLESS");
    if (plat.headless) {
        hint_video_driver();
        // Admits only a device with these ids, so controllers plugged into the machine stay out of
        // a headless run.
        SDL_SetHint("SDL_GAMECONTROLLER_IGNORE_DEVICES_EXCEPT", "0x0000/0x0000");
    }
    // 0 means no limit, and input_read uses live devices only in that case. A malformed count
    // stops the start, because running on without a limit might never end.
    plat.frame_limit = 0;
    std::string frames = core::env_get("FRAMES");
    if (!frames.empty()) {
        int64_t n = 0;
        if (!parse_count(frames, n)) {
            core::eprintf_line("%s is not a vblank count: %s", core::env_name("FRAMES"), frames);
            return false;
        }
        plat.frame_limit = n;
    }
    return true;
}

bool dump_init() {
    plat.dump_dir = core::env_get("DUMP");
    core::set_dump_dir(plat.dump_dir);
    for (auto [name, field] : {std::pair{"DUMP_FROM", &plat.dump_from}, std::pair{"DUMP_EVERY", &plat.dump_every}}) {
        // An absent setting keeps the field's default, while one that is present but not a
        // positive number fails the start.
        if (!core::env_lookup(name).present) continue;
        core::Env_Number n = core::env_positive(name);
        if (!n.ok) return false;
        *field = n.value;
    }
    if (plat.dump_dir.empty()) return true;
    std::string fd_text = core::env_get("DUMP_FD");
    // A descriptor takes precedence: this branch returns before DUMP_HASH is looked at.
    if (!fd_text.empty()) {
        int64_t fd = 0;
        // parse_count allows 18 digits, so without this limit the cast to int would turn
        // 4294967297 into descriptor 1.
        if (!parse_count(fd_text, fd) || fd > INT32_MAX) {
            core::eprintf_line("%s is not a file descriptor: %s", core::env_name("DUMP_FD"), fd_text);
            return false;
        }
        // The stream takes over the descriptor, and closing it closes both.
        plat.dump_stream = fdopen(int(fd), "wb");
        if (!plat.dump_stream) {
            core::eprintf_line("%s is not open: %s", core::env_name("DUMP_FD"), fd_text);
            return false;
        }
        return true;
    }
    if (core::env_on("DUMP_HASH")) {
        std::string path = core::fmt("%s/hashes.tsv", plat.dump_dir);
        plat.dump_hashes = std::fopen(path.c_str(), "w");
        if (!plat.dump_hashes) {
            core::eprintf_line("LW_DUMP_HASH: cannot create %s %v", path, core::errno_error(errno));
            return false;
        }
    }
    return true;
}

bool net_config_init() {
    core::Env_Value peer = core::env_lookup("NET_PEER");
    // NET_PEER alone switches netplay on; without it the other NET_ settings have no effect here.
    if (!peer.present) return true;
    core::Net_Config c;
    c.bind = core::env_get("NET_BIND");
    if (c.bind.empty()) c.bind = "0.0.0.0:7000";
    c.peer = peer.value;
    int64_t player = 0;
    // Players count from 1 in the setting and from 0 inside, so 2 becomes 1 and a missing value
    // becomes player 0.
    c.player = parse_int(core::env_get("NET_PLAYER"), player) ? player - 1 : 0;
    c.players = 2;
    c.delay = int_or(core::env_get("NET_DELAY"), 2);
    c.hash_every = int_or(core::env_get("NET_HASH"), 60);
    c.mods = native::mod_set_hash;
    c.disc = machine::disc_hash;
    c.drop = int_or(core::env_get("NET_DROP"), 0);
    // Given in milliseconds: 50 becomes 50000000 ns.
    c.lag = std::chrono::nanoseconds(int_or(core::env_get("NET_LAG"), 0) * 1000000);
    c.any_build = core::env_on("NET_ANY_BUILD");
    if (!core::net_start(c)) return false;
    plat.net_session = true;
    return true;
}

// A state file can land on any vblank, so the next shot is looked up again. With shots at 100, 200
// and 300 and vblank 150 it becomes index 1; past 300 it becomes 3, meaning none are left. The
// search needs the list in ascending order.
void shots_resync(int64_t slot) {
    if (slot != core::SNAP_SLOT_FILE) return;
    next_shot = int64_t(plat.shots.size());
    for (size_t i = 0; i < plat.shots.size(); ++i)
        if (plat.shots[i] >= vblank) {
            next_shot = int64_t(i);
            break;
        }
}

bool platform_init(const char* title) {
    pace_timer_open();
    plat.title = title;
    // Makes SDL name face buttons by position and not by label, so that A is the bottom button and
    // input_map_buttons can pair it with Cross.
    SDL_SetHint("SDL_GAMECONTROLLER_USE_BUTTON_LABELS", "0");
    SDL_SetHint("SDL_JOYSTICK_HIDAPI_PS4_RUMBLE", "1");
    SDL_SetHint("SDL_JOYSTICK_HIDAPI_PS5_RUMBLE", "1");
    if (!host_env_init()) return false;

    core::compat_sources.mods_hash = &native::mod_set_hash;
    core::compat_sources.presses = [] { return input.press_count; };
    core::compat_sources.watch = watch_message;
    // Copied by value, so host_env_init has to have read FRAMES before this point.
    core::compat_sources.frame_limit = plat.frame_limit;
    if (!core::compat_init("ps2", &cpu::state.cycles, 1, &kernel::idle_cycles)) return false;
    core::Probe_Every every = core::compat_probe_every();
    if (!every.ok) return false;
    plat.probe_every = every.interval;

    core::learn_init();
    core::learn_cpu(core::Learn_Cpu::Ee, reinterpret_cast<const int64_t*>(&cpu::state.cycles), 1,
                    native::learn_read_word, mem::RAM_SIZE, false,
                    std::span<const uint8_t>(mem::ram_base, mem::RAM_SIZE));

    std::string stats = core::env_get("STATS");
    // 1 gives the periodic report and 2 adds a line for each slow frame; other values leave both
    // off.
    plat.stats_on = stats == "1" || stats == "2";
    plat.stats_detail = stats == "2";
    cpu::prof_on = plat.stats_on;
    // A headless run goes as fast as it can unless PACE gives a rate.
    if (plat.headless) plat.pace_rate = int_or(core::env_get("PACE"), 0);

    if (!dump_init()) return false;

    core::Env_Value snaptest = core::env_lookup("SNAPTEST");
    if (snaptest.present) {
        auto [save, load] = cut(snaptest.value, ',');
        plat.snap_save_frame = int_or(save, 0);
        plat.snap_load_frame = int_or(load, 0);
    }
    core::Env_Value state = core::env_lookup("STATE");
    if (state.present) {
        // "300,600,run.bin" saves at frame 300, loads at 600 and uses run.bin. The path is
        // whatever follows the second comma, so it may contain commas itself.
        auto [save, rest] = cut(state.value, ',');
        auto [load, path] = cut(rest, ',');
        plat.state_save_frame = int_or(save, 0);
        plat.state_load_frame = int_or(load, 0);
        plat.state_path = std::string(path);
    }
    if (!state_keys_init()) return false;
    core::Env_Value rbtest = core::env_lookup("RBTEST");
    if (rbtest.present) {
        std::vector<std::string_view> parts = split(rbtest.value, ',');
        int64_t* fields[3] = {&plat.rb_start, &plat.rb_interval, &plat.rb_depth};
        // Fields that are not given keep their defaults, and parts after the third are ignored.
        for (size_t i = 0; i < 3 && i < parts.size(); ++i) *fields[i] = int_or(parts[i], 0);
    }
    core::rb_check = core::env_on("RBCHECK");

    // Restored with each snapshot; otherwise work tied to these counters would run at the wrong
    // moment after a load.
    CORE_SNAP_ADD(&frame);
    CORE_SNAP_ADD(&next_shot);
    CORE_SNAP_ADD(&vblank);
    core::snap_hooks.push_back(core::Snap_Hook{platform_snap_save, shots_resync, nullptr, nullptr});

    uint32_t sdl_flags = plat.headless ? SDL_INIT_VIDEO : SDL_INIT_VIDEO | SDL_INIT_AUDIO | SDL_INIT_GAMECONTROLLER;
    if (SDL_Init(sdl_flags) != 0) {
        core::eprintf_line("sdl: %s", SDL_GetError());
        return false;
    }
    // Only a wish at this point: if hw_init fails below, the flag is cleared, and later steps go
    // by the final value.
    plat.vulkan = !core::env_on("SW");
    if (!plat.vulkan && core::env_on("HAZ")) gs::haz_set(true);
    gs::sw_force_generic = core::env_on("SW_GENERIC");

    std::string vblog = core::env_get("VBLOG");
    if (!vblog.empty()) {
        auto [first, last] = cut(vblog, '-');
        plat.vblog_first = int_or(first, 0);
        plat.vblog_last = int_or(last, 0);
    }
    plat.vblog_hash = core::env_on("VBLOG_HASH");

    int64_t scale = int_or(core::env_get("SCALE"), 0);
    // Values outside 1 to 8 count as not given, which means 1 when headless and 0 with a window.
    // The scale really in use is read back from gs::hw_scale.
    uint32_t hw_scale = scale >= 1 && scale <= 8 ? uint32_t(scale) : plat.headless ? 1 : 0;

    uint32_t flags = SDL_WINDOW_RESIZABLE;
    if (plat.vulkan && !plat.headless) flags |= SDL_WINDOW_VULKAN;
    if (plat.headless)
        flags |= SDL_WINDOW_HIDDEN;
    else if (core::env_on("FULLSCREEN"))
        flags |= SDL_WINDOW_FULLSCREEN_DESKTOP;
    plat.window = window_create(flags);
    if (!plat.window) return false;

    if (plat.vulkan && !gs::hw_init(plat.headless ? nullptr : plat.window, hw_scale)) {
        core::eprint_line("gs: Vulkan renderer unavailable; falling back to multi-threaded Software GS renderer");
        plat.vulkan = false;
        // A window's Vulkan flag is fixed when it is created, so the fallback needs a new window.
        // The mask removes that flag alone, and resizing and fullscreen carry over.
        SDL_DestroyWindow(plat.window);
        plat.window = window_create(flags & ~uint32_t(SDL_WINDOW_VULKAN));
        if (!plat.window) return false;
    }
    // Serves both a run that asked for software and one whose Vulkan start just failed.
    if (!plat.vulkan && !software_renderer_open()) return false;

    gs::gs_state_fields(snap_add_bytes_visit);
    gs::gs_vram_area();
    if (plat.vulkan) {
        plat.gs_scale = gs::hw_scale();
        core::snap_hooks.push_back(gs::hw_state_ops);
    } else {
        plat.gs_scale = 1;
    }
    core::state_render_scale = uint8_t(plat.gs_scale);
    std::string tex_dump = core::env_get("TEXTURE_DUMP");
    if (!tex_dump.empty() && !gs::tex_dump_init(tex_dump)) return false;
    std::string tex_pack = core::env_get("TEXTURE_PACK");
    if (!tex_pack.empty() && !gs::tex_pack_init(tex_pack)) return false;

    input_init(false);
    input_map_buttons();
    input_map_keys();
    int64_t players = 0;
    if (parse_int(core::env_get("PLAYERS"), players)) {
        // Held to 1 to 4, so 0 gives one player and 9 gives four. Without the setting, no pad is
        // marked connected here.
        plat.players = players < 1 ? 1 : players > 4 ? 4 : players;
        for (int64_t p = 0; p < plat.players; ++p) iop::sif::pad_slots[p].connected = 1;
    }
    if (!net_config_init()) return false;
    // These tests request their own snapshot operation in place of the
    // session's commit, and the next rewind would then stop the program.
    if (plat.net_session && (plat.snap_save_frame || plat.snap_load_frame || plat.state_save_frame ||
                             plat.state_load_frame || plat.rb_interval)) {
        core::eprint_line("net: LW_SNAPTEST, LW_STATE and LW_RBTEST are refused under netplay");
        plat.snap_save_frame = plat.snap_load_frame = plat.state_save_frame = plat.state_load_frame = 0;
        plat.rb_interval = 0;
    }

    // Computed after the netplay block has cleared the refused tests, so it reflects what will
    // really run.
    gs::display_hints.state_tests = plat.snap_save_frame || plat.snap_load_frame || plat.state_save_frame ||
                                    plat.state_load_frame || plat.rb_interval || keys_given || plat.net_session;
    gs::state.write = gs::sw_reg_write;
    gs::state.transfer = gs::transfer;
    // The order of the tests matters: gst_start is tried only with Vulkan running and GST not set
    // to 0.
    if (plat.vulkan && core::env_get("GST") != "0" && gs::gst_start())
        core::eprint_line("gst: GS back end on its own thread");
    // Installed once the window, renderer and input exist, so the frame work cannot run before
    // them.
    kernel::vblank_hook = vblank_frame;
    quit_signals_take();
    probe_init();
    audio_setup(plat.headless);
    // Both clocks start here, so the time spent on set-up counts neither as a late first frame nor
    // as a slow first interval for the audio.
    plat.deadline = plat.speed_tick = now_ns();

    core::Env_Value shot = core::env_lookup("SHOT");
    if (shot.present) {
        // Entries that are not positive numbers are dropped without a message: "300,abc,100"
        // becomes 100, 300 after the sort, the order shots_resync depends on.
        for (std::string_view part : split(shot.value, ',')) {
            int64_t n = 0;
            if (parse_int(part, n) && n > 0) plat.shots.push_back(n);
        }
        core::coldsort::sort(std::span<int64_t>(plat.shots));
    }
    return input_script_load(6, mem::RAM_SIZE);
}

}  // namespace ps2::host
