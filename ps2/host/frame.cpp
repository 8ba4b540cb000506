// The host's work at every vertical blank of the modelled console: the GS
// join, window and keyboard events, pad input, one vertical blank of sound,
// the read-out and present of the picture, the diagnostic features that the
// settings switched on, pacing, and the end of the run.
#include <SDL2/SDL.h>
#include <xxhash.h>

#include <chrono>
#include <cmath>
#include <cstdlib>

#include "core/core.h"
#include "core/core_compat.h"
#include "core/core_snap.h"
#include "core/core_state.h"
#include "ps2/cpu/cpu_calls.h"
#include "ps2/gs/gs.h"
#include "ps2/host/host.h"
#include "ps2/host/host_internal.h"
#include "ps2/iop/cards/cards.h"
#include "ps2/iop/iop.h"
#include "ps2/iop/sif/sif.h"
#include "ps2/mem/mem.h"
#include "ps2/native/native.h"
#include "ps2/vu/vu.h"

namespace ps2::host {

namespace {

// SDL's physical key number, so the shortcut stays on the same key whatever the keyboard layout.
constexpr int F9_SCANCODE = 66;

std::span<const uint8_t> ee_ram() { return std::span<const uint8_t>(mem::ram_base, mem::RAM_SIZE); }

// The seed lets several regions be chained into one value: pass the hash so far and the result
// depends on all of the bytes and on their order.
uint64_t hash_of(std::span<const uint8_t> bytes, uint64_t seed = 0) {
    return XXH3_64bits_withSeed(bytes.data(), bytes.size(), seed);
}

// Due at vertical blanks 300, 600 and so on while compat mode runs unpaused; blank 0 is left out
// although it divides evenly.
bool picture_probe_due(int64_t vb) { return core::compat_mode && !core::compat_paused && vb > 0 && vb % 300 == 0; }

// Looks from vb up to ahead blanks on. With ahead 10, blank 289 gives false (300 > 299) and 290
// gives true. At 300 itself next is already 600, so the first test is needed to catch the present
// blank.
bool probe_due_within(int64_t vb, int64_t ahead) {
    if (!core::compat_mode || core::compat_paused) return false;
    int64_t next = (vb / 300 + 1) * 300;
    return (vb > 0 && vb % 300 == 0) || next <= vb + ahead;
}

// Headless, pictures that nothing will look at within ten vertical blanks
// need not be drawn.
bool draw_skip_now() {
    if (!plat.headless) return false;
    // The list is sorted and next_shot points at its first unpassed entry, so testing that one is
    // enough. Below vblank + 11 means at most ten blanks ahead.
    bool next_shot_soon = next_shot < int64_t(plat.shots.size()) && plat.shots[size_t(next_shot)] < vblank + 11;
    bool limit_soon = core::compat_mode && plat.frame_limit != 0 && plat.frame_limit <= vblank + 10;
    // With scripted keys given, drawing is not skipped at all.
    return !(plat.screenshot_requested || keys_given || next_shot_soon || limit_soon || probe_due_within(vblank, 10));
}

// Each event goes to the input layer first, then to the host's shortcuts, and key presses at last
// to the save-state keys. Quitting does not return, so later events of the queue are dropped.
void events() {
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
        if (e.type == SDL_QUIT) platform_quit(0);
        input_event(e);
        if (e.type != SDL_KEYDOWN) continue;
        bool fresh = e.key.repeat == 0;
        if (fresh && !plat.headless) {
            SDL_Keycode key = e.key.keysym.sym;
            bool alt = (e.key.keysym.mod & KMOD_ALT) != 0;
            // F11 or Alt+Enter toggles full screen. There is no continue here, so the same key
            // press still reaches the save-state keys.
            if (key == SDLK_F11 || (key == SDLK_RETURN && alt)) {
                uint32_t wf = SDL_GetWindowFlags(plat.window);
                bool full = (wf & (SDL_WINDOW_FULLSCREEN | SDL_WINDOW_FULLSCREEN_DESKTOP)) != 0;
                SDL_SetWindowFullscreen(plat.window, full ? 0 : SDL_WINDOW_FULLSCREEN_DESKTOP);
            }
        }
        // F9 asks for a screenshot only while no pad button is mapped to it; a mapped F9 falls
        // through like any other key. The request is served after the picture has been read out.
        if (fresh && e.key.keysym.scancode == F9_SCANCODE && key_button(F9_SCANCODE) < 0) {
            plat.screenshot_requested = true;
            continue;
        }
        state_key_event(e);
    }
}

// Shows the software renderer's picture in the window. It must also be called on blanks that show
// nothing, since it keeps track of whether the texture lags behind the output.
void present(int width, int height, bool replaying) {
    bool fresh = gs::display_hints.fresh;
    if (plat.vulkan || plat.headless || replaying || width <= 0 || height <= 0) {
        // A fresh picture that is not uploaded now is remembered here, so that the next real
        // present uploads it even if no newer one has come.
        if (fresh) plat.texture_stale = true;
        return;
    }
    if (plat.texture_stale || fresh) SDL_UpdateTexture(plat.texture, nullptr, gs::sw_output, gs::OUT_W * 4);
    plat.texture_stale = false;
    SDL_RenderClear(plat.renderer);
    SDL_Rect src{0, 0, width, height};
    // Only the width by height corner of the texture holds the picture; with no target rectangle
    // SDL stretches it over the whole window.
    SDL_RenderCopy(plat.renderer, plat.texture, &src, nullptr);
    SDL_RenderPresent(plat.renderer);
}

void state_test() {
    if (!plat.state_save_frame && !plat.state_load_frame) return;
    int64_t op = 0;
    // The load is tested first and sets state_done, which blocks both operations from then on. A
    // load can put frame back to an earlier count, and without the flag the run would reach the
    // load frame again and repeat it.
    if (!plat.state_done && frame == plat.state_load_frame) {
        plat.state_done = true;
        op = 6;
    } else if (!plat.state_done && frame == plat.state_save_frame) {
        op = 5;
    } else {
        return;
    }
    // The request is filled in before snap_pending announces it; the operation itself is not
    // carried out here.
    core::state_request = core::State_Request{plat.state_path, frame};
    core::snap_pending = op;
}

void net_stats_line() {
    core::Net_Stats s = core::net_stats();
    core::eprintf_line(
        "net: vblank %d, ping %.1f ms, ahead %d, offset %.1f, %d rollbacks (%d frames rerun, max back %d), %d stalls, "
        "%d slowed, %d hashes compared, desync %d",
        vblank, double(s.ping.count()) / 1e6, s.ahead, s.offset, s.rollbacks, s.frames_rerun, s.max_back, s.stalls,
        s.slowed, s.hashes, s.desync);
    core::eprintf_line("net: %d foreign and %d malformed datagrams dropped", s.foreign, s.malformed);
}

void shots(bool shown, int width, int height) {
    // Passes every entry up to the present blank but writes only those equal to it; older ones are
    // dropped silently. An entry listed twice writes the same file twice.
    while (next_shot < int64_t(plat.shots.size()) && plat.shots[size_t(next_shot)] <= vblank) {
        if (plat.shots[size_t(next_shot)] == vblank) {
            std::string name = core::fmt("shot_%d.ppm", vblank);
            if (shown) {
                Shown s = shown_pixels(width, height);
                write_ppm(name, s.pixels, s.stride, s.width, s.height);
                core::eprintf_line("shot: vblank %d", vblank);
            } else {
                core::eprintf_line("shot: vblank %d, display off, none written", vblank);
            }
        }
        ++next_shot;
        // The last listed shot ends a headless run that has no frame limit, once any load test
        // asked for has been started. A net session runs on for 60 blanks instead: a last shot at
        // 900 sets the end at 960, unless an end was already set.
        if (next_shot == int64_t(plat.shots.size()) && plat.frame_limit == 0 && plat.headless &&
            (plat.snap_load_frame == 0 || plat.snap_loaded) && (plat.state_load_frame == 0 || plat.state_done)) {
            if (!plat.net_session) platform_quit(0);
            if (plat.quit_vblank == 0) plat.quit_vblank = vblank + 60;
        }
    }
}

}  // namespace

// The Vulkan read-back brings its own size and ignores the arguments. The software output is a
// fixed buffer, so its stride stays OUT_W pixels while width and height mark the part in use.
Shown shown_pixels(int width, int height) {
    if (plat.vulkan) {
        gs::Readback r = gs::hw_readback();
        return Shown{r.pixels, r.width, r.width, r.height};
    }
    return Shown{std::span<const uint32_t>(gs::sw_output, size_t(gs::OUT_W) * gs::OUT_H), gs::OUT_W, width, height};
}

// Names the blanks at which vblank_frame later reads pixels, so a new reader of the picture needs
// its condition here too. Ask before shots() runs, because that moves next_shot past the entry.
bool picture_wanted(int64_t vb) {
    bool shot_now = next_shot < int64_t(plat.shots.size()) && plat.shots[size_t(next_shot)] == vb;
    bool limit_now = core::compat_mode && plat.frame_limit != 0 && plat.frame_limit == vb;
    return plat.screenshot_requested || shot_now || limit_now || picture_probe_due(vb);
}

// An interval of 0 means the configured one. Due frames are multiples of the interval, not counted
// from dump_from: from 100 with interval 30, the first is 120.
bool dump_due(int64_t frame_number, uint64_t interval) {
    if (interval == 0) interval = plat.dump_every;
    return !plat.dump_dir.empty() && frame_number >= int64_t(plat.dump_from) && uint64_t(frame_number) % interval == 0;
}

// Uses the first sink that is set: stream, hash lines, then a file of its own. A failed write is
// logged and the run goes on; ext matters only for files.
void dump_write(std::string_view name, std::string_view ext, int64_t frame_number, std::span<const uint8_t> bytes) {
    if (plat.dump_stream) {
        // The header line carries the byte count, so a reader knows where the raw bytes that
        // follow end and the next record begins.
        std::string head = core::fmt("%s\t%d\t%d\n", name, frame_number, bytes.size());
        bool ok = std::fwrite(head.data(), 1, head.size(), plat.dump_stream) == head.size() &&
                  std::fwrite(bytes.data(), 1, bytes.size(), plat.dump_stream) == bytes.size() &&
                  std::fflush(plat.dump_stream) == 0;
        if (!ok) core::eprintf_line("LW_DUMP_FD: write failed: %v", core::errno_error(errno));
        return;
    }
    if (plat.dump_hashes) {
        std::string line = core::fmt("%s\t%d\t%016x\n", name, frame_number, hash_of(bytes));
        bool ok = std::fwrite(line.data(), 1, line.size(), plat.dump_hashes) == line.size() &&
                  std::fflush(plat.dump_hashes) == 0;
        if (!ok) core::eprintf_line("LW_DUMP_HASH: write failed: %v", core::errno_error(errno));
        return;
    }
    // Frame 42 of "ram" with extension "bin" becomes ram_00042.bin in the dump folder.
    std::string path = core::fmt("%s/%s_%05d.%s", plat.dump_dir, name, frame_number, ext);
    if (core::Error err = core::write_whole(path, bytes)) core::eprintf_line("LW_DUMP: write failed: %s %v", path, err);
}

// Reads the host's pads, lets a net session replace them with the agreed input, and fills the four
// guest pad slots. The motor values go the other way, from the slots to the host's controllers.
void pads_frame() {
    Host_Pad host[4];
    input_read(frame, host);
    core::Pad_Input local[4];
    auto axis = [](float a) {
        double v = std::round(double(a) * 32767.0);  // halves away from zero
        // Keeps the high byte of the 16-bit value and flips its sign bit, giving 0 to 255 around
        // 0x80: -1.0 gives 0x00, 0.0 gives 0x80 and 1.0 (0x7FFF) gives 0xFF.
        return uint8_t(((int32_t(v) >> 8) & 0xFF) ^ 0x80);
    };
    for (int p = 0; p < 4; ++p) {
        local[p] = core::Pad_Input{host[p].buttons, axis(host[p].right[0]), axis(host[p].right[1]),
                                   axis(host[p].left[0]), axis(host[p].left[1])};
    }
    core::Pad_Input use[4] = {local[0], local[1], local[2], local[3]};
    // Without a session the local input stands. When the session ends, the exit code is 0 if an
    // end of the run was already set and 1 otherwise.
    if (plat.net_session && !core::net_frame(uint64_t(vblank), local, use)) {
        if (plat.quit_vblank) platform_quit(0);
        core::eprint_line("net: session over");
        platform_quit(1);
    }
    for (int p = 0; p < 4; ++p) {
        iop::sif::Pad_Slot& s = iop::sif::pad_slots[p];
        // A session has ports 0 and 1 connected whatever the local hardware. Otherwise a port
        // counts as connected with a real device or when players exceeds its index: players 2
        // connects ports 0 and 1.
        s.connected = plat.net_session ? p < 2 : (host[p].present || plat.players > p);
        s.buttons = use[p].buttons;
        s.right_x = use[p].right_x;
        s.right_y = use[p].right_y;
        s.left_x = use[p].left_x;
        s.left_y = use[p].left_y;
        input_rumble(p, s.small_motor != 0, s.large_motor);
    }
}

void snap_test() {
    // Reports the operation requested by an earlier call, so the time runs from that request to
    // the next shown frame and includes the work between.
    if (plat.snap_started != 0) {
        double ms = double(now_ns() - plat.snap_started) / 1e6;
        core::eprintf_line("snap: %v took %.2f ms, %d MiB", plat.snap_loaded ? "load" : "save", ms,
                           plat.snap_slot.data.size() >> 20);
        plat.snap_started = 0;
    }
    int64_t op = 0;
    if (!plat.snap_loaded && frame == plat.snap_load_frame) {
        // Set at the request: it stops a second save or load after frame has gone back, and tells
        // the next call's report that this was a load.
        plat.snap_loaded = true;
        op = 2;
    } else if (!plat.snap_loaded && frame == plat.snap_save_frame) {
        op = 1;
    } else {
        return;
    }
    plat.snap_slot.id = 0;
    core::snap_pending_slot = &plat.snap_slot;
    core::snap_pending = op;
    plat.snap_started = now_ns();
}

void rollback_test() {
    if (frame < plat.rb_start) return;
    // Requested on every frame from rb_start on; a rewind below replaces it with 4.
    core::snap_pending = 3;
    // rb_last is not rewound with frame, so the frame that triggered a rewind does not trigger it
    // again when rerun. With start 100 and interval 10, a rewind at 110 is followed by the next at
    // 120. More than rb_depth states must be held first.
    if (frame > plat.rb_last && (frame - plat.rb_start) % plat.rb_interval == 0 && core::rb_held > plat.rb_depth) {
        core::rb_rewind_depth = plat.rb_depth;
        core::snap_pending = 4;
        plat.rb_last = frame;
    }
    if (frame % 600 == 0) {
        core::Rb_Stats s = core::rb_stats();
        // At least 1, so the page average below does not divide by zero before the first commit.
        int64_t n = s.commits < 2 ? 1 : s.commits;
        double total_ms = double(s.total.count()) / 1e6;
        core::eprintf_line("rb: %d commits, avg %.3f ms (%.1f pages, %d KiB whole), worst %.3f ms", s.commits,
                           s.commits ? total_ms / double(s.commits) : 0.0, double(s.pages) / double(n),
                           s.last_bytes / 1024, double(s.longest.count()) / 1e6);
        if (core::rb_check)
            core::eprintf_line("rb check: %d commits, %d pages compared, none changed without a report",
                               core::rb_checked_commits, core::rb_checked_pages);
    }
}

// The count is stored even without a limit. The comparison is not an exact match, so a blank
// number past the limit ends the run as well.
bool frames_reached(int64_t vb) {
    core::compat_frames = vb;
    if (plat.frame_limit == 0 || vb < plat.frame_limit) return false;
    core::eprintf_line("frames: %d reached", vb);
    return true;
}

bool probe_running() { return probe_step >= 0; }

// The order matters: join the GS, take events and input, set the skip hints, read the picture out,
// then let its users have it, and only then test for the end of the run and pace. vblank counts
// every call; frame counts only shown pictures outside probe mode.
void vblank_frame() {
    gs::gst_join(gs::Gst_Join::Vblank);
    if (gs::gst_on) gs::gst_free_temp();
    ++vblank;
    if (gs::tex_active) gs::tex_vblank();
    events();

    // A probe run takes this short path: its own pad input, no queued sound, no present. It
    // returns before the frame count, shots, frame limit and pacing, so none of them sees the
    // probe's blanks.
    if (probe_step >= 0) {
        probe_pads();
        audio_frame(vblank, false, 1.0);
        gs::display_hints.display_skip = true;
        gs::present_off = true;
        gs::display_hints.draw_skip = draw_skip_now();
        gs::Display_Size d = gs::display_frame();
        probe_frame(d.width, d.height);
        return;
    }

    pads_frame();
    // Taken after pads_frame has run the session's step, and used for the rest of this blank:
    // rerun frames queue no sound, present nothing and are not paced.
    bool replaying = core::net_replaying();
    // One hash over EE RAM, IOP RAM and the IOP's HLE state, each seeded with the one before. Both
    // sides must use the same order for their hashes to compare equal.
    if (core::net_hash_due()) {
        uint64_t h = hash_of(ee_ram());
        h = hash_of(iop::iop_ram(), h);
        h = hash_of(iop::iop_hle(), h);
        core::net_hash_put(h);
    }
    audio_frame(vblank, !replaying, audio_speed());
    gs::present_off = replaying;

    if (plat.headless) {
        // The hints must be set before display_frame. This one also depends on
        // screenshot_requested, which is cleared only after the read-out.
        gs::display_hints.display_skip = !picture_wanted(vblank);
        gs::display_hints.draw_skip = draw_skip_now();
    } else {
        gs::display_hints.display_skip = false;
        gs::display_hints.draw_skip = false;
    }

    uint64_t t = cpu::prof_begin();
    gs::Display_Size d = gs::display_frame();
    plat.last_width = d.width;
    plat.last_height = d.height;
    bool shown = d.width > 0 && d.height > 0;
    if (plat.screenshot_requested) {
        // Cleared even when the display is off, so the request is dropped with a message and not
        // held for a later picture.
        plat.screenshot_requested = false;
        if (shown) {
            Shown s = shown_pixels(d.width, d.height);
            save_screenshot_png(s.pixels, s.stride, s.width, s.height);
        } else {
            core::eprint_line("screenshot: display off, none written");
        }
    }
    present(d.width, d.height, replaying);
    cpu::prof_end(cpu::PRESENT, t);

    core::compat_frame(uint64_t(vblank), shown, ee_ram());
    // Runs before frame is advanced, so the line carries the count before this picture, and blanks
    // with the display off repeat the same number. A vblog_last of 0 turns the log off.
    if (plat.vblog_last > 0 && frame >= plat.vblog_first && frame <= plat.vblog_last) {
        uint64_t h = plat.vblog_hash ? hash_of(ee_ram()) : 0;
        core::eprint_line(core::fmt("vbl %d f %d fresh %d %dx%d cyc %d h %16x", vblank, frame,
                                    gs::display_hints.fresh ? 1 : 0, d.width, d.height, cpu::state.cycles, h));
    }
    if (shown) {
        // Advanced first, so the work below sees 1 for the first shown picture. That is why 0 can
        // mean "off" in the save and load frame settings.
        ++frame;
        if (plat.stats_on) frame_stats();
        press_watch_frame(frame, ee_ram());
        // This test and the two after it write the same core::snap_pending, so the later call wins
        // when several are due on one frame.
        snap_test();
        state_test();
        keys_frame();
        if (plat.rb_interval > 0) rollback_test();
        if (plat.stats_on && frame % 300 == 0) stats_report();
        if (frame % 300 == 0) vu::vu_starts_report(frame);
        if (dump_due(frame, 0)) {
            uint64_t cycles = cpu::state.cycles;
            uint8_t cyc[8];
            // Written low byte first whatever the host's byte order: a count of 0x0102 gives 02 01
            // and six zero bytes.
            for (int i = 0; i < 8; ++i) cyc[i] = uint8_t(cycles >> (8 * i));
            dump_write("cyc", "bin", frame, cyc);
            dump_write("ram", "bin", frame, ee_ram());
            dump_write("iop", "bin", frame, iop::iop_ram());
            dump_write("iophle", "bin", frame, iop::iop_hle());
            // With the software renderer asked for (LW_SW=1), local memory is
            // the host's own and settled here: the band workers drained for
            // the read-out.
            static const bool sw_asked = core::env_on("SW");
            if (sw_asked && !gs::hw_on) dump_write("gsmem", "bin", frame, {gs::local_mem8(), gs::VRAM_WORDS * 4});
            // With the GPU renderer asked for (LW_SW=0, as the runner sets it
            // by default) it is the device's: its first layer is read back
            // into the host's copy first.
            static const bool gpu_asked = core::env_get("SW") == "0";
            if (gpu_asked && gs::hw_on) {
                gs::hw_download_all();
                dump_write("gsmem", "bin", frame, {gs::local_mem8(), gs::VRAM_WORDS * 4});
            }
        }
    }
    // Outside the shown branch, so that listed blanks are passed, and the run can end, while the
    // display is off.
    shots(shown, d.width, d.height);
    if (plat.net_session && vblank % 600 == 0) net_stats_line();
    if (plat.quit_vblank && vblank >= plat.quit_vblank) {
        net_stats_line();
        platform_quit(0);
    }
    // Has to come before frames_reached ends the run at this same blank, as platform_quit makes
    // the compat report.
    if (core::compat_mode && vblank == plat.frame_limit) core::compat_lit = lit_pixels(d.width, d.height);
    if (picture_probe_due(vblank)) {
        if (shown) {
            Shown s = shown_pixels(d.width, d.height);
            core::compat_picture(uint64_t(vblank), s.pixels, s.stride, s.width, s.height);
        } else {
            core::compat_picture(uint64_t(vblank), {}, 0, 0, 0);
        }
        bool tests = plat.snap_save_frame || plat.snap_load_frame || plat.state_save_frame || plat.state_load_frame ||
                     plat.rb_interval || plat.net_session;
        // A probe saves and restores through the snapshot machinery, so it does not start beside a
        // test feature, a net session or an operation already pending.
        if (!tests && core::snap_pending == 0 && core::compat_probe_due(uint64_t(vblank))) {
            probe_start = vblank;
            // Step 0 sends the next blank down the probe path, while operation 1 saves the present
            // state into the probe's own slot.
            probe_step = 0;
            core::snap_pending_slot = &probe_slot;
            core::snap_pending = 1;
        }
    }
    if (frames_reached(vblank)) platform_quit(0);
    if (!watch_message().empty()) platform_quit(1);
    // Rerun frames skip the wait so that a rollback catches up quickly; a rate of 0 runs unpaced.
    if (!replaying && plat.pace_rate != 0) pace_frame();
}

// Callable from anywhere in the blank's work, as it does not return. Cards are finished and the GS
// is joined and its workers stopped before the exit callback and the reports run.
void platform_quit(int code) {
    iop::cards::card_quit();
    gs::gst_join(gs::Gst_Join::Quit);
    // The band workers read GS state that exit handlers may tear down.
    gs::band_stop();
    if (core::env_on("GST_STATS")) gs::gst_stats();
    if (plat.exit_callback) plat.exit_callback();
    // Only a run that ended normally leaves a thumbnail.
    if (code == 0) quit_thumbnail();
    vu::vu_stats_dump();
    cpu::unmapped_stats();
    cpu::learned_stats();
    native::mod_ram_stats();
    gs::tex_dump_print();
    cpu::interp_stats();
    core::learn_summary();
    core::compat_report("");
    pace_timer_close();
    if (plat.dump_hashes) std::fclose(plat.dump_hashes);
    // The run ends on a guest coroutine's stack: nothing below the host loop
    // unwinds, so exit handlers (the leak check among them) would only find
    // the host stack's objects lost. Everything to keep is written by now.
    std::fflush(nullptr);
    // Skips exit handlers and does not flush stdio itself, so output still buffered, the dump
    // stream's included, depends on the flush just before.
    std::_Exit(code);
}

}  // namespace ps2::host
