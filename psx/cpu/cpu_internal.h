// What the core's own files share: the interpreter activation and the
// procedures of the pieces that serve mods, game tasks, overlays, learned
// functions and learning, which the call machinery consults at fixed points.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "psx/cpu/cpu.h"

namespace core {
struct Learn_Run;
}

namespace psx::cpu {

// One interpreter activation, on the host stack.
struct Interp_State {
    uint32_t pc;
    uint32_t entry;
    bool ended;
    bool tight;
    int64_t count;  // instructions since the last cycle flush
    core::Learn_Run* learn;
};

void interp_call(Interp_State& s, uint32_t ret, uint32_t target, bool tail);
void interp_goto(Interp_State& s, uint32_t target);
bool unwind_jr_ra(Interp_State& s, uint32_t target);

// Overlays and demoted functions of the code-page watch.
struct Overlay_Fn {
    uint32_t entry;
    uint32_t check_address;
    uint32_t check_word;
    uint32_t w[4];
    Native_Proc proc;
};
extern uint8_t has_code[PAGES];
void code_demote(uint32_t page);
void register_overlay_funcs(std::span<const Overlay_Fn> records);
Overlay_Fn* overlay_find(uint32_t address);
void overlay_rearm(Overlay_Fn* record);

// The mod region and mod functions. Nothing in this system installs R3000
// mods; the set-up below is what an installer (and the tests) fill.
struct Mod_Span {
    uint32_t lo, hi;  // [lo, hi), physical addresses in the region
    std::string name;
};
struct Mod_Hook {
    uint32_t check_address;  // 0: none
    uint32_t check_word;
    uint32_t code_address;  // of the replaced function
    uint32_t w[4];          // its first four code words
    Native_Proc proc;       // the replaced function's native code, or none
};
struct Mod_Frame {
    int64_t hook;  // -1: a frame made by a call of the replaced function
    int64_t depth;
    Mod_Frame* outer;
};
struct Mod_Region {
    std::vector<uint8_t> bytes;  // mod_size of them
    std::vector<uint8_t> code;   // per word: the word is mod code
    std::vector<Native_Proc> fns;  // per word: the mod function there, or none
    std::vector<Mod_Span> mods;
    std::vector<Mod_Hook> hooks;
};
extern Mod_Region mod_region;
extern Mod_Frame* mod_frame;
// A region of size bytes (a multiple of 4), zeroed, with no code, function,
// mod or hook; 0 takes it away.
void mod_region_setup(uint32_t size);
// Runs the mod function that replaces the game function of hook record
// `hook`, in frozen time.
void mod_hook_run(int64_t hook, Native_Proc proc);
uint32_t mod_read(uint32_t p, uint32_t size, int64_t off);
void mod_write(uint32_t p, uint32_t value, uint32_t size, int64_t off);
Native_Proc mod_fn(uint32_t target);
void mod_call_original();

// Game tasks.
bool task_suspended(uint32_t sp, uint32_t ra);
bool task_discarded_take(uint32_t sp, uint32_t ra);  // clears the ring entry when found
void task_switch(uint32_t sp0, uint32_t ra0);
// Ends every suspended task and forgets the discarded ones (tests).
void tasks_clear();
extern int64_t task_switches, tasks_discarded, tasks_resumed_after_discard, tasks_replaced;

// The context a native procedure is entered with.
extern void* native_context;

}  // namespace psx::cpu
