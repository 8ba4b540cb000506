// Save states, rollback and netplay as the host platform and the machine
// set-up reach them: the netplay session's per-frame exchange and hashing,
// and the save-state code's two cells for states of the other CPU model.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/core_co.h"
#include "core/core_type.h"

namespace core {

// One pad's input of a frame: the netplay input unit.
struct Pad_Input {
    uint16_t buttons;  // bit n = Pad_Button n, set = pressed
    uint8_t right_x, right_y, left_x, left_y;
};
static_assert(sizeof(Pad_Input) == 6);
static_assert(offsetof(Pad_Input, right_x) == 2 && offsetof(Pad_Input, left_y) == 5);

struct Net_Config {
    std::string bind;
    std::string peer;
    int64_t player = 0;
    int64_t players = 2;
    int64_t delay = 2;
    int64_t hash_every = 60;
    uint64_t mods = 0;
    uint64_t disc = 0;
    int64_t drop = 0;
    std::chrono::nanoseconds lag{0};
    bool any_build = false;
};
bool net_start(const Net_Config& cfg);
bool net_on();
// The four records to use this frame in out; false when the session is over.
bool net_frame(uint64_t vblank, const Pad_Input local[4], Pad_Input out[4]);
bool net_replaying();
// The session's pacing factor: the frame period is stretched by this share
// of itself (0 outside a session).
float net_pace();
bool net_hash_due();
void net_hash_put(uint64_t hash);
struct Net_Stats {
    std::chrono::nanoseconds ping{0};
    int64_t ahead = 0;
    double offset = 0;
    int64_t slowed = 0, rollbacks = 0, frames_rerun = 0, max_back = 0, stalls = 0, hashes = 0, desync = -1;
    // Received datagrams that never reached the session: from another
    // address or port, and malformed ones (bad head, short, wrong slot,
    // inputs out of sequence or too far ahead, an ack past what was sent).
    int64_t foreign = 0, malformed = 0;
};
Net_Stats net_stats();

// The save-state code's cells: whether a state may be resumed in the native
// CPU model (an empty text when it may), and the resume of a state saved
// under the other model (the coroutine to continue with).
extern std::string (*native_resume_check)();
extern Coroutine* (*cross_resume_cell)();

// What a save-state file's header says of the run: the disc id (its first
// 16 bytes), the build's commit id (its first 12 characters) and the
// renderer's resolution scale. Set by the boot, the runner and the host.
extern std::string state_disc_id;
extern const char* state_build_id;
extern uint8_t state_render_scale;

// A save-state file of the machine built into buf for frame, and a file's
// bytes checked and loaded (the refusal text, empty when loaded; flat tells
// whether it was a FLAT build's): what state_save and state_load do apart
// from the file's write and read.
void state_build(std::vector<uint8_t>& buf, int64_t frame);
std::string state_load_bytes(std::span<const uint8_t> file, bool* flat = nullptr);

// The save-state check list: before a file is loaded, the check of every
// value that the file holds encoded runs with the file's copy of the value
// in its place, and a non-empty text refuses the load with that text.
void state_check_add(const void* value, std::string (*check)());

// A converter that reads a record saved under an older layout (file type F)
// into the build's type B; both must be plain. Registered during machine
// set-up, before any load.
struct State_Converter {
    const Type_Desc* build;
    const Type_Desc* file;
    void (*proc)(void* dst, const void* src);
};
void state_convert_add(const Type_Desc* build, const Type_Desc* file, void (*proc)(void* dst, const void* src));
template <class B, class F>
void state_convert(void (*proc)(B* dst, const F* src)) {
    state_convert_add(type_of<B>(), type_of<F>(), reinterpret_cast<void (*)(void*, const void*)>(proc));
}

}  // namespace core
