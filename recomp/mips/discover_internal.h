// The scanners and passes of function discovery: raw-word scans of the image
// and the per-module entry, label and building passes that the pipeline in
// pipeline.cpp runs in a fixed order.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "recomp/mips/mips_discover.h"

namespace recomp::mips {

// Fields of an instruction word.
inline uint32_t op_of(uint32_t w) { return w >> 26; }
inline uint32_t rs_of(uint32_t w) { return (w >> 21) & 31; }
inline uint32_t rt_of(uint32_t w) { return (w >> 16) & 31; }
inline uint32_t rd_of(uint32_t w) { return (w >> 11) & 31; }
inline int32_t simm(uint32_t w) { return int32_t(int16_t(w & 0xFFFF)); }

// ---------------------------------------------------------------------------
// Scanners.

bool in_delay_slot(const Isa& isa, const Image& image, uint32_t a);
U32_Set call_targets(const Isa& isa, const Image& image, uint32_t start, uint32_t end);
void address_constants(const Isa& isa, const Image& image, uint32_t start, uint32_t end, uint32_t lo, uint32_t hi,
                       U32_Set& out);
bool entry_like(const Image& image, uint32_t a);

struct Def {
    bool found = false;
    uint32_t at = 0;
    uint32_t word = 0;
};
Def find_def(const Image& image, uint32_t lo, uint32_t from, uint8_t reg, int limit, bool stop_at_transfers);

struct Pointer_Pair {
    uint32_t a;
    uint32_t b;
};
// A run of three or more code pointers inside a writable code section.
struct Mixed_Table {
    uint32_t start = 0;
    std::vector<uint32_t> words;
};

void scan(std::span<const uint8_t> bytes, uint32_t lo, uint32_t hi, U32_Set& pointers, std::vector<Pointer_Pair>& pairs);
void data_pointers(const Image& image, uint32_t lo, uint32_t hi, U32_Set& pointers, std::vector<Pointer_Pair>& pairs);
void mixed_words(const Image& image, uint32_t lo, uint32_t hi, U32_Set& words, std::vector<Mixed_Table>& tables);

// A section with data that is both writable and executable.
bool in_writable_code(const Image& image, uint32_t a);

// ---------------------------------------------------------------------------
// The sets one module's passes hand to one another.
struct Module {
    uint32_t lo = 0;
    uint32_t hi = 0;
    U32_Set call_targets;  // JAL targets of this range alone
    U32_Set entries;       // where functions begin
    U32_Set boundary;      // entries found only after returns
    U32_Set table_labels;  // addresses tables or data point at inside functions
};

// Entry passes. module_entries runs pointer_entries, adds the module's call
// targets, then runs return_boundaries.
void pointer_entries(const Isa& isa, const Image& image, Module& m, const U32_Set& candidates);
void return_boundaries(const Image& image, Module& m);
void module_entries(const Isa& isa, const Image& image, Module& m, const U32_Set& entries, const U32_Set& candidates);
void vtable_entries(const Isa& isa, const Image& image, Module& m, std::span<const Mixed_Table> tables);
bool thunk_body(const Isa& isa, const Image& image, const Module& m, uint32_t w, uint32_t istart, uint32_t iend);

// Label passes.
void table_labels(const Isa& isa, const Image& image, Module& m, const U32_Set& pointers,
                  std::span<const Pointer_Pair> pairs);
void jump_tables(const Image& image, Module& m);
U32_Set reached_code(const Isa& isa, const Image& image, const Module& m);
void drop_data_labels(const Image& image, const Module& m, const U32_Set& reached, U32_Set& labels);

// Module building: the split at the module entries with merges, then the
// functions for the addresses they leave to.
struct Built {
    std::vector<Func*> main;   // in the order of the module entries
    std::vector<Func*> extra;  // in the order they were made
    U32_Set merged;            // entries folded into the function before them
};
Built build_module(const Isa& isa, const Image& image, const Module& m, const U32_Set& labels,
                   const U32_Set& call_targets);
// Drops the functions that are data and keeps what the rest reaches; gives
// the module's functions in list order and frees the others.
std::vector<Func*> drop_data(const Module& m, Built& built);

}  // namespace recomp::mips
