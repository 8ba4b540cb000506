// What the generator's files share: the option readers, the steps of the
// driver, and the native half of the generator (the assembler states, their
// entry labels, per-function emission and the native code file).
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "recomp/r5900/r5900.h"

namespace recomp::r5900 {

// A signed decimal number ("+" or "-" first when the text has two or more
// characters, "_" skipped); anything else stops the tool.
int64_t parse_dec(std::string_view text);
// The option's value; an absent key stops the tool.
std::string_view option_required(const Gen_Run& run, std::string_view key);

void apply_words(const Gen_Run& run, recomp::mips::Image& image);
// Drops the functions that hold import placeholders (only when some function
// holds a JAL to address 0); returns how many were dropped.
size_t drop_imports(std::vector<recomp::mips::Func*>& funcs, bool quiet);
// The hooked addresses of the list file, sorted, without duplicates.
std::vector<uint32_t> read_mod_hooks(const std::string& path);

// The assembler slots: x86-64, AArch64, wasm32.
constexpr int SLOTS = 3;
struct Native_Out {
    std::unique_ptr<recomp::native::Asm> states[SLOTS];
    std::unordered_map<uint32_t, recomp::native::Label> labels[SLOTS];
    Tally tallies[SLOTS];
    int native_slot = -1;  // the slot of the state that produces native.bin
    std::vector<recomp::native::Blob_Entry> entries;
    // Per function, the words its code was compiled from, so that the
    // runner can watch them.
    std::vector<recomp::native::Blob_Program> texts;
};
// The target of a native_arch text, or 0 for an unknown one.
int32_t arch_of(std::string_view text);
void native_setup(Native_Out& n, const Gen_Run& run, uint64_t hooked_hash, std::span<const uint32_t> hooked,
                  std::span<recomp::mips::Func* const> funcs);
void native_emit(Native_Out& n, const recomp::mips::Image& image, const recomp::mips::Func& f,
                 const recomp::mips::U32_Set& module_labels, int cycles_per_insn);
void native_write(Native_Out& n, const Gen_Run& run, const recomp::mips::Image& image);
void native_coverage(const Native_Out& n);
// VU-only mode: only the VU micro-programs into a native code file.
void vu_only(const Gen_Run& run, const recomp::mips::Image& image);

// The source-text output: built when out or coverage is set, written only
// below out (empty: nothing is written).
struct Source_Out {
    std::string out;
    std::string runtime;
    int cycles_per_insn = 1;
    bool quiet = false;
    std::vector<uint32_t> hooked;  // sorted
    uint64_t hooked_hash = 0;
    const recomp::mips::U32_Set* module_labels = nullptr;
    std::unordered_map<uint32_t, int> package_of;  // function entry -> package index
    Tally tally;       // "emit": the instructions whose text is a fallback call
    std::string text;  // the package being built
    bool vu_packages[2] = {false, false};  // vu0 and vu1 written beside the EE's
};
// A runtime value that would break the include line.
bool runtime_acceptable(std::string_view runtime);
void source_setup(Source_Out& s, const Gen_Run& run, const std::vector<std::vector<recomp::mips::Func*>>& packages);
void source_package_begin(Source_Out& s, int index, const std::vector<recomp::mips::Func*>& funcs);
void emit_func(Source_Out& s, const recomp::mips::Func& f, int package);
void source_package_end(Source_Out& s, int index);
void remove_stale_packages(const std::string& out, int packages);
void source_all(const Source_Out& s, int packages, uint32_t lo, uint32_t hi);
// One coverage report of a fallback tally on standard output.
void coverage(std::string_view name, const Tally& tally);

}  // namespace recomp::r5900
