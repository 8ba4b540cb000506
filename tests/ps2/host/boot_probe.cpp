// Boots a disc image through the boot with no native code file, as the tests
// need it: the runner itself always names one. Usage: boot_probe <disc>.
// Prints its process id (so a test can close its window by signal), checks
// that the per-vblank callback runs after the host's frame work, and reports
// from the exit callback.
#include <SDL2/SDL.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "core/core.h"
#include "core/core_compat.h"
#include "core/core_snap.h"
#include "ps2/host/host.h"
#include "ps2/machine/machine.h"

namespace {

int64_t calls = 0;
bool in_order = true;

bool on_start() {
    core::eprintf_line("probe: start, pid %d", int64_t(getpid()));
    return true;
}

// The host's frame work counted this vertical blank already. At the vertical
// blank that ZL_PROBE_F9 names, the screenshot key goes into SDL's queue, as
// a player's press would.
void on_vblank() {
    if (ps2::host::vblank != ++calls) in_order = false;
    static const char* f9 = std::getenv("ZL_PROBE_F9");
    if (f9 && std::atoll(f9) == calls) {
        SDL_Event e{};
        e.type = SDL_KEYDOWN;
        e.key.keysym.scancode = SDL_SCANCODE_F9;
        e.key.keysym.sym = SDLK_F9;
        SDL_PushEvent(&e);
    }
}

// Reports the callback order, the registry's blocks in registration order and
// whether the state at this vertical blank could be resumed natively.
void on_exit() {
    core::eprintf_line("probe: exit callback after %d vblanks, in order %v", calls, in_order);
    core::eprintf_line("probe: report frame count %d", core::compat_frames);
    std::string names;
    for (const core::Snap_Entry& e : core::snap_entries) names += " " + e.name;
    core::eprint_line("probe: registry" + names);
    core::eprintf_line("probe: native resume %q", ps2::machine::native_resume_restriction());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: boot_probe <disc>\n");
        return 2;
    }
    static const char title[] = "boot probe";
    ps2::machine::Boot_Config cfg;
    cfg.disc = argv[1];
    cfg.title = title;
    cfg.on_start = on_start;
    cfg.on_vblank = on_vblank;
    cfg.on_exit = on_exit;
    ps2::machine::boot(cfg);
    core::eprint_line("probe: boot failed");
    return 1;
}
