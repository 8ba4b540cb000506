// Probe mode: when the compatibility report suspects the game is stuck, it
// asks whether the game reacts to the pad at all. The machine is saved once,
// then seven short runs are played from that same snapshot, a baseline with
// no input and six with one press each; each run's EE RAM is compared with
// the baseline's and the snapshot loaded again. The machine ends where it
// was, and the report judges the six counts. The probe's own state is the
// host's, outside snapshots, so that it survives the loads it causes.
#include <cstring>

#include "core/core.h"
#include "core/core_compat.h"
#include "core/core_snap.h"
#include "ps2/gs/gs.h"
#include "ps2/host/host.h"
#include "ps2/host/host_internal.h"
#include "ps2/iop/sif/sif.h"
#include "ps2/mem/mem.h"

namespace ps2::host {

int64_t probe_step = -1;
int64_t probe_start = 0;
core::Snap_Slot probe_slot;

namespace {

constexpr int64_t PROBE_SLOT_ID = 2;
constexpr int RUNS = 7;
constexpr int64_t RUN_VBLANKS = 90;
constexpr int64_t HELD_VBLANKS = 60;

struct Run_Input {
    uint16_t buttons;
    uint8_t sticks;
};
constexpr Run_Input RUN_INPUT[RUNS] = {
    {0, 0},
    {pad_bit(Pad_Button::Start), 0},
    {pad_bit(Pad_Button::Cross), 0},
    {pad_bit(Pad_Button::Circle), 0},
    {pad_bit(Pad_Button::Up), 0},
    {pad_bit(Pad_Button::Down), 0},
    {0, stick_bit(Stick_Dir::LUp)},
};

uint8_t* g_baseline = nullptr;
std::vector<uint8_t> g_display;
int64_t g_changed[RUNS - 1] = {};
bool g_done = false;

std::span<const uint8_t> ee_ram() { return std::span<const uint8_t>(mem::ram_base, mem::RAM_SIZE); }

void probe_hook_save(int64_t id) {
    if (id != PROBE_SLOT_ID) return;
    core::compat_probe_begin();
    g_display = gs::display_state_get();
}

void probe_hook_load(int64_t id) {
    if (id != PROBE_SLOT_ID) return;
    gs::display_state_set(g_display);
    if (!g_done) return;
    g_done = false;
    core::compat_probe_end(uint64_t(probe_start), g_changed);
}

uint8_t axis_byte(float a) { return a < 0 ? 0x00 : a > 0 ? 0xFF : 0x80; }

}  // namespace

void probe_init() {
    probe_step = -1;
    probe_slot.id = PROBE_SLOT_ID;
    g_done = false;
    core::snap_hooks.push_back(core::Snap_Hook{probe_hook_save, probe_hook_load, nullptr, nullptr});
}

void probe_pads() {
    for (iop::sif::Pad_Slot& s : iop::sif::pad_slots) {
        s.buttons = 0;
        s.right_x = s.right_y = s.left_x = s.left_y = 0x80;
    }
    if (vblank - probe_start > HELD_VBLANKS || probe_step < 0 || probe_step >= RUNS) return;
    const Run_Input& in = RUN_INPUT[probe_step];
    iop::sif::Pad_Slot& p = iop::sif::pad_slots[0];
    p.buttons = in.buttons;
    const Stick_Axes a = stick_axes(in.sticks);
    p.left_x = axis_byte(a.lx);
    p.left_y = axis_byte(a.ly);
    p.right_x = axis_byte(a.rx);
    p.right_y = axis_byte(a.ry);
}

void probe_frame(int width, int height) {
    if (width > 0 && height > 0) ++frame;
    core::compat_probe_tick();
    if (vblank - probe_start < RUN_VBLANKS) return;
    if (probe_step == 0) {
        // Kept for later probes; the host's allocator, not the snapshot heap.
        if (!g_baseline) g_baseline = new uint8_t[mem::RAM_SIZE];
        std::memcpy(g_baseline, mem::ram_base, mem::RAM_SIZE);
    } else {
        g_changed[probe_step - 1] = core::ram_bytes_changed({g_baseline, mem::RAM_SIZE}, ee_ram());
    }
    if (++probe_step == RUNS) {
        probe_step = -1;
        g_done = true;
    }
    core::snap_pending_slot = &probe_slot;
    core::snap_pending = 2;
}

}  // namespace ps2::host
