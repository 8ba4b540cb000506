// The differential harness of native emission: guest functions are
// discovered, lowered and emitted into one native.bin in-process, the file
// is read back and mapped by the test's own reader, its imports are bound to
// the runtime (memory routines behind thunks that scribble every register
// the slow path does not promise to keep), and each function runs natively
// and, from an identical starting state, in the EE interpreter. The whole
// Cpu record, guest RAM, the scratchpad and both VU units (records and data
// memories) must then match.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "blob_reader.h"
#include "ps2/cpu/cpu.h"
#include "recomp/r5900/r5900.h"

namespace harness {

using recomp::mips::Func;
using recomp::mips::Image;

// The target that build emits and the bindings serve: x64_win, or the
// value of ZL_NATIVE_TARGET (x64_win or x64_sysv), so that ctest runs every
// differential on both.
extern int32_t target;

// What the runtime stubs of the harness saw.
struct Seen {
    std::vector<uint64_t> events;   // cycle counts at kernel.run_events
    std::vector<uint32_t> probes;   // ps2.spin_probe edges
    std::vector<uint32_t> traps;    // cpu.trap pcs
    ps2::cpu::Cpu trap_state{};     // the record at the first cpu.trap
    std::vector<uint32_t> syscalls; // kernel.syscall pcs
    std::vector<uint32_t> calls;    // cpu.call targets
    // The calls whose answer only the machine has, "name(args)" in hex
    // (name without its package): the interpreter's, the VU's, the console
    // float and multiply procedures, and memory routines on I/O.
    std::vector<std::string> machine;
    uint64_t next_event_after = ~0ull;  // next_event that run_events leaves
    void (*on_event)() = nullptr;       // what run_events does besides
    // When set: the context a native run starts with, and the runtime calls
    // that received it or another value.
    void* context = nullptr;
    int context_calls = 0, wrong_context = 0;
};
extern Seen seen;

struct Native {
    std::vector<uint8_t> file;
    blob_test::Parsed parsed;
    blob_test::Loaded loaded;
    recomp::r5900::Tally tally;
    std::map<uint32_t, uint32_t> entries;  // guest address -> code offset
    std::string undecoded;                 // Capstone's first failure, empty when all code decodes
};

// Capstone's decoding of the code part: empty when every byte decodes (the
// zero padding at its end aside), else where it stopped.
std::string undecodable(const blob_test::Parsed& p);

// The runtime and harness procedures and cells by import name.
std::map<std::string, const void*> bindings();

// Emits the functions (all labelled for direct calls except those in
// interpreted, which are not emitted at all), writes and loads native.bin,
// and checks the code with Capstone.
Native build(const std::vector<Func*>& funcs, const recomp::mips::U32_Set& module_labels,
             const std::set<uint32_t>& interpreted = {});
// Registers every entry of the file in the runtime's function table.
void install(const Native& n, uint32_t lo, uint32_t hi);
void release(Native& n);
// Runs native code at code with a context argument, by the target's convention.
void enter_with(const void* code, void* context);

// Source-built code: the functions' package text, written with the all
// file into a fresh folder, compiled by the host compiler into a shared
// object (under UndefinedBehaviorSanitizer in the sanitizer build) that
// binds to this program's runtime, and registered by its register_all.
// Functions in interpreted are left out of the package.
struct Source {
    std::string dir;
    std::string error;  // the compiler's or the loader's complaint; empty when it loaded
    void* handle = nullptr;
    recomp::r5900::Tally tally;  // the "emit" tally
    std::vector<std::string> files;
};
Source source_build(const std::vector<Func*>& funcs, const recomp::mips::U32_Set& module_labels, uint32_t lo,
                    uint32_t hi, const std::set<uint32_t>& interpreted = {});
void source_release(Source& s);
// The host compiler's complaints about the files under the generated
// text's own standard (-std=c++20 -Wall -Wextra -Werror, compiled at -O0 so
// that the flow warnings run too); empty when there are none.
std::string syntax_check(const std::vector<std::string>& files);
// A fresh folder below the system's temporary folder.
std::string temp_dir(const char* what);

// A function discovered from words placed at address in RAM and in an image.
struct Placed {
    Image image;
    std::vector<Func*> funcs;
    recomp::mips::U32_Set labels;
};
// Places the words at base (RAM and image) and discovers one function at
// each entry, each bounded by the next entry (the last by the end of words);
// interior addresses join the module's label set, as calls into the middle
// of a function would put them there.
Placed place(uint32_t base, const std::vector<uint32_t>& words, const std::vector<uint32_t>& entries,
             const std::vector<uint32_t>& interior = {});
void free_placed(Placed& p);

// The state one run leaves, for comparison.
struct Outcome {
    ps2::cpu::Cpu cpu;
    std::vector<uint8_t> ram;  // the compared window
    std::vector<uint8_t> spr;
    std::vector<uint8_t> vf;   // both VU units (tests/ps2/vu/vu_state.h)
    std::vector<uint8_t> gs;
};

constexpr uint32_t RETURN_ADDRESS = 0x00000010;  // ra at entry; never executed
constexpr uint32_t STACK_TOP = 0x01F00000;

// Keeps the compared RAM window [lo, hi), the scratchpad, the VU state
// and the GS registers as they are now; every run starts from these.
void snapshot(uint32_t lo, uint32_t hi);
// Runs the function at entry from the state init (ra and sp as the caller
// set them), natively through the function table or interpreted only; the
// spin count starts at spin.
Outcome run(uint32_t entry, const ps2::cpu::Cpu& init, bool native, int32_t spin = 1000);
// The differences between two outcomes, one line each; empty when equal.
std::string compare(const Outcome& x, const Outcome& y);

// Fresh machine memory: RAM mapped and cleared, the interpreter installed.
void machine_reset();

}  // namespace harness
