// Coroutines: every guest thread gets its own host stack on the single
// emulation thread, and control moves between them only by explicit
// switches. Stacks come from a pool of 64 slots of 8 MiB that is made once
// and reused, so that a snapshot can save the live part of each stack and put
// it back at the same address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/core_alloc.h"
#include "core/core_type.h"

namespace core {

constexpr int CO_STACKS = 64;
constexpr size_t CO_STACK_SIZE = 0x800000;
// The floating-point control state a new coroutine starts with.
constexpr uint32_t CO_MXCSR = 0x1F80;
constexpr uint16_t CO_X87_CW = 0x027F;

// A suspended coroutine's saved state. sp points at the saved frame: slot 0
// the MXCSR (low 32 bits) with the x87 control word (next 16), slots 1-6
// r15, r14, r13, r12, rbx, rbp, slot 7 the return address.
struct Co_Context {
    void* sp;
    uint8_t* stack;  // lowest address of the 8 MiB stack; null until started
};
constexpr int CO_FRAME_SLOTS = 8;

using Co_Entry = void (*)(void* arg);

struct Coroutine {
    Co_Context ctx;
    Co_Entry entry;  // must never return
    void* arg;
    bool started;
};
CORE_TYPE(Co_Context, CORE_FIELD(sp), CORE_FIELD(stack))
CORE_TYPE(Coroutine, CORE_FIELD(ctx), CORE_FIELD(entry), CORE_FIELD(arg), CORE_FIELD(started))

// The coroutine that stands for the host thread's own stack.
extern Coroutine co_main;
// Which coroutine owns each stack slot; registered with the snapshot registry.
extern Coroutine* co_stack_owner[CO_STACKS];

// The allocator that coroutine bodies get in their context (machine set-up
// sets the snapshot heap's); absent until set.
void co_set_allocator(Allocator a);

Coroutine* co_running();
Coroutine* co_create(Co_Entry entry, void* arg, Allocator a);
// The argument block follows the record at the next 16-byte boundary, zeroed.
Coroutine* co_create_owned(Co_Entry entry, size_t arg_size, Allocator a);
void co_switch(Coroutine* target);
void co_kill(Coroutine* co, Allocator a);

// The live part of each owned slot's stack (from the owner's saved sp to
// the top), in slot order; returns how many.
struct Co_Stack_Part {
    uint8_t* sp;
    size_t len;
};
size_t co_stack_parts(Co_Stack_Part out[CO_STACKS]);
// The lowest address of a slot's stack memory, or none while the slot has
// never been used.
uint8_t* co_slot_stack(int slot);
// Appends, for each owned slot in index order, the bytes from the owner's
// saved sp to the top of its stack.
void co_stacks_put(std::vector<uint8_t>& buf);
// Copies the same ranges back from bytes at cursor, advancing it.
void co_stacks_get(std::span<const uint8_t> bytes, size_t& cursor);

// The learned-function recorder closes the runs that a coroutine owns when
// the coroutine is killed.
void learn_co_killed(Coroutine* co);

// The learned-function recorder as the interpreters drive it: a run per
// recorded function entry, the words it fetches and the stores it sees.
// The processor tag of learned records and interpreted-entry notes, which is
// also the R3000 core's mode.
enum class Learn_Cpu : uint8_t { Psx = 0, Ee = 1, Iop = 2 };
// A run is the recorder's own record; it stands here so that the note of
// each fetched word, once per interpreted instruction, inlines into the
// interpreters.
struct Learn_Run {
    uint8_t processor;
    uint16_t slot;
    uint32_t entry;
    uint32_t lowest, highest;
    int64_t mark;  // seq at the open; with the store ring, how far it has been compared
    bool overlap;
    uint32_t epoch;
    bool changed;
    Coroutine* owner;
    // The processor's, taken at the open: its fetched memo (one word and
    // its epoch per RAM word), the addresses that count as RAM (below
    // ram_limit, 0 for none, mirrored by ram_mask) and its epoch; the
    // fetches, which join the processor's count when the run closes.
    uint64_t* memo;
    uint32_t ram_limit, ram_mask;
    const uint32_t* cpu_epoch;
    int64_t fetches;
};
bool learn_enabled(Learn_Cpu cpu);
Learn_Run* learn_open(Learn_Cpu cpu, uint32_t entry);
// Most fetches fall inside the range and find the memo as they left it, so
// both are written only on change.
inline void learn_fetch(Learn_Run* run, uint32_t address, uint32_t word) {
    if (!run) return;
    if (address < run->lowest) run->lowest = address;
    else if (address > run->highest) run->highest = address;
    run->fetches += 1;
    const uint32_t a = address & 0x1FFFFFFF;
    if (a >= run->ram_limit) return;
    uint64_t& m = run->memo[(a & run->ram_mask) >> 2];
    const uint64_t now = uint64_t(*run->cpu_epoch) << 32 | word;
    if (m == now) return;
    if (uint32_t(m) != word && uint32_t(m >> 32) >= run->epoch) run->changed = true;
    m = now;
}
void learn_store(Learn_Run* run, uint32_t address);
void learn_close(Learn_Run* run);
void learn_close_killed(Learn_Run* run);
bool learn_span_far(Learn_Run* run, uint32_t address);
// Set-up: LEARN names the records file (false: learning stays off); each
// processor registers its cycle counter, cycles per instruction, word
// reader, RAM size (a power of two), whether it tracks stores per word
// (else in a ring) and its RAM bytes (or none).
bool learn_init();
void learn_cpu(Learn_Cpu cpu, const int64_t* cycles, int64_t per_insn, uint32_t (*read)(uint32_t),
               uint32_t ram_bytes, bool track_stores, std::span<const uint8_t> ram);
// The R3000 core hands a run from its call path to its interpreter.
void learn_park(Learn_Cpu cpu, Learn_Run* run);
Learn_Run* learn_take_held(Learn_Cpu cpu);
// Around work whose effects must not be learned: afterwards the recorder is
// exactly as it was.
void learn_hold();
void learn_release();
// Writes the runs still open, prints the "learn:" lines and closes the file.
void learn_summary();

}  // namespace core
