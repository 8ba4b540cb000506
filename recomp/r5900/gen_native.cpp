// The native half of the generator: the assembler states that native code is
// emitted into (the chosen target's, plus in coverage mode the others that
// only count fallbacks), an entry label per function in each, per-function
// emission into every state, and the native code file with its statistics
// line.
#include <algorithm>
#include <cstdio>

#include "recomp/r5900/r5900_gen.h"
#include "recomp/vu/vu.h"

namespace recomp::r5900 {

using namespace recomp::native;
using recomp::mips::fatal;

int32_t arch_of(std::string_view text) {
    if (text == "x64_sysv") return x64_sysv;
    if (text == "x64_win") return x64_win;
    if (text == "arm64") return arm64;
    if (text == "wasm32") return wasm32;
    return 0;
}

// The span unit of a function's text, as the runner's loader reads it.
constexpr uint32_t EE_TEXT_UNIT = 4;

static int slot_of(int32_t arch) { return arch == arm64 ? 1 : arch == wasm32 ? 2 : 0; }

void native_setup(Native_Out& n, const Gen_Run& run, uint64_t hooked_hash, std::span<const uint32_t> hooked,
                  std::span<recomp::mips::Func* const> funcs) {
    const std::string_view target = recomp::mips::option(run, "native_arch");
    if (!target.empty()) {
        const int32_t arch = arch_of(target);
        if (arch == 0) fatal("%s: unknown native_arch %s", run.name, target);
        n.native_slot = slot_of(arch);
        n.states[n.native_slot] = std::make_unique<Asm>();
        native_state(*n.states[n.native_slot], arch);
        // Direct loads whose faults the runner serves; its files carry the
        // fault sites.
        if (recomp::mips::option_on(run, "fastmem")) {
            if (arch != x64_sysv) fatal("%s: fastmem is built for x64_sysv only", run.name);
            n.states[n.native_slot]->fastmem = true;
        }
        // The code grows to tens of bytes per guest word; room for it up
        // front spares the copies of a growing buffer (untouched room costs
        // no memory).
        uint64_t words = 0;
        for (const recomp::mips::Func* f : funcs) words += (f->end - f->start) / 4;
        n.states[n.native_slot]->code.reserve(size_t(std::min<uint64_t>(words * 48, uint64_t(1) << 32)));
        // Import 0 of the file names the hooked set it was built for.
        if (hooked_hash != 0) imp(*n.states[n.native_slot], mod_hooks_name(hooked_hash));
    }
    if (recomp::mips::option_on(run, "coverage")) {
        for (int32_t arch : {int32_t(x64_sysv), int32_t(arm64)}) {
            if (n.states[slot_of(arch)]) continue;
            n.states[slot_of(arch)] = std::make_unique<Asm>();
            native_state(*n.states[slot_of(arch)], arch);
        }
    }
    for (int s = 0; s < SLOTS; s++) {
        if (!n.states[s]) continue;
        n.labels[s].reserve(funcs.size());
        for (const recomp::mips::Func* f : funcs)
            if (!std::binary_search(hooked.begin(), hooked.end(), f->entry))
                n.labels[s].emplace(f->entry, new_label(*n.states[s]));
    }
}

void native_emit(Native_Out& n, const recomp::mips::Image& image, const recomp::mips::Func& f,
                 const recomp::mips::U32_Set& module_labels, int cycles_per_insn) {
    for (int s = 0; s < SLOTS; s++) {
        if (!n.states[s]) continue;
        const std::vector<uint32_t> inner = interior_entries(module_labels, f);
        const std::vector<uint64_t> records = native_func(*n.states[s], f, inner, cycles_per_insn, n.tallies[s], n.labels[s]);
        if (s != n.native_slot || records.empty()) continue;
        for (uint64_t r : records) n.entries.push_back(Blob_Entry{uint32_t(r), uint32_t(r >> 32)});
        Blob_Range text{f.start, {}};
        text.words.reserve((f.end - f.start) / 4);
        for (uint32_t a = f.start; a < f.end; a += 4) {
            if (!recomp::mips::readable(image, a)) fatal("native: function %08x: its word at %08x is not in the image", f.entry, a);
            text.words.push_back(recomp::mips::word_at(image, a));
        }
        n.texts.push_back(Blob_Program{EE_TEXT_UNIT, f.entry, uint32_t(records[0] >> 32), {std::move(text)}});
    }
}

// The guest address of the function at a function index: its first entry.
static uint32_t guest_of(std::span<const Blob_Entry> entries, int64_t index) {
    for (const Blob_Entry& e : entries)
        if (int64_t(e.pos) == index) return e.address;
    return 0;
}

static void wasm_statistics(const Asm& a, std::span<const Blob_Entry> entries) {
    const Wasm_State& w = a.wasm;
    const double share = w.stat_branches == 0 ? 0.0 : 100.0 * double(w.stat_dispatched) / double(w.stat_branches);
    std::printf("wasm32: %lld functions; largest %lld bytes (%08x); most dispatch arms %lld (%08x); %lld of %lld "
                "branches through a dispatch (%.2f%%); %lld local.tee fused\n",
                static_cast<long long>(w.stat_funcs), static_cast<long long>(w.stat_largest),
                guest_of(entries, w.stat_largest_func), static_cast<long long>(w.stat_arms),
                guest_of(entries, w.stat_arms_func), static_cast<long long>(w.stat_dispatched),
                static_cast<long long>(w.stat_branches), share, static_cast<long long>(w.stat_tee));
}

void native_write(Native_Out& n, const Gen_Run& run, const recomp::mips::Image& image) {
    if (n.native_slot < 0) return;
    const std::string path(option_required(run, "native_out"));
    Asm& a = *n.states[n.native_slot];
    std::vector<Blob_Program> programs;
    if (recomp::mips::option_on(run, "native_vu")) {
        // The VU recompiler writes x86-64 and AArch64 instructions; in a
        // wasm32 module they would be garbage.
        if (a.arch == wasm32) fatal("%s: native_vu is not built for wasm32", run.name);
        programs = recomp::vu::native_programs(run, image, a, true);
    }
    programs.insert(programs.end(), std::make_move_iterator(n.texts.begin()), std::make_move_iterator(n.texts.end()));
    const Blob_Written w = write_blob(path, a, n.entries, {}, programs, {});
    if (!w.ok) fatal("cannot write %s", path);
    std::printf("native: %lld bytes -> %s\n", static_cast<long long>(w.code_bytes), path.c_str());
    if (a.arch == wasm32) wasm_statistics(a, n.entries);
}

void native_coverage(const Native_Out& n) {
    static constexpr const char* NAMES[SLOTS] = {"native x64", "native arm64", "native wasm32"};
    for (int s = 0; s < SLOTS; s++)
        if (n.states[s]) coverage(NAMES[s], n.tallies[s]);
}

void vu_only(const Gen_Run& run, const recomp::mips::Image& image) {
    const std::string_view target = option_required(run, "native_arch");
    const int32_t arch = arch_of(target);
    if (arch == 0) fatal("%s: unknown native_arch %s", run.name, target);
    if (arch == wasm32) fatal("%s: native_vu is not built for wasm32", run.name);
    Asm a;
    native_state(a, arch);
    const std::vector<Blob_Program> programs = recomp::vu::native_programs(run, image, a, false);
    const std::string path(option_required(run, "native_out"));
    const Blob_Written w = write_blob(path, a, {}, {}, programs, {});
    if (!w.ok) fatal("cannot write %s", path);
    std::printf("native: %zu VU microprograms, %lld bytes -> %s\n", programs.size(),
                static_cast<long long>(w.code_bytes), path.c_str());
}

}  // namespace recomp::r5900
