// Function discovery: turns the executable image into guest functions that
// the generator can emit one by one. The walk, the function record and the
// module pipeline live here; the scanners and passes the pipeline runs are
// in discover_internal.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "recomp/mips/mips.h"

namespace recomp::mips {

// ---------------------------------------------------------------------------
// Sets and maps keyed by guest address. Discovery builds millions of these
// entries over a large executable, so they are flat open-addressing tables
// rather than node-based ones. Any u32 is a valid key.

struct U32_Set {
    static constexpr uint32_t HOLE = 0xFFFFFFFFu;  // marks a free slot
    std::vector<uint32_t> slots;
    size_t used = 0;        // keys in slots
    bool has_hole = false;  // HOLE itself is a member

    bool add(uint32_t v);  // true when v was not yet a member
    bool has(uint32_t v) const;
    size_t size() const { return used + (has_hole ? 1 : 0); }
    bool empty() const { return size() == 0; }
    void clear();
    template <class F>
    void each(F&& fn) const {
        for (uint32_t k : slots)
            if (k != HOLE) fn(k);
        if (has_hole) fn(HOLE);
    }
};

enum class Flow_Kind : uint8_t {
    Plain = 0,          // everything else, ERET and the trap instructions too
    Cond_Branch = 1,    // conditional branches, REGIMM and coprocessor branches
    Jump = 2,           // J
    Jump_Link = 3,      // JAL
    Jump_Reg = 4,       // JR
    Jump_Link_Reg = 5,  // JALR
    Invalid = 6,        // a word the decoder does not know
    Trap = 7,           // SYSCALL, BREAK
};

// Kinds 1 to 5 have a delay slot.
constexpr bool has_delay_slot(Flow_Kind k) { return k >= Flow_Kind::Cond_Branch && k <= Flow_Kind::Jump_Link_Reg; }

// The control-flow view of one instruction.
struct Flow {
    uint32_t pc = 0;
    uint32_t word = 0;
    uint32_t target = 0;  // branch, J or JAL target
    Flow_Kind kind = Flow_Kind::Plain;
    uint8_t rs = 0;
    bool eret = false;
};
static_assert(sizeof(Flow) == 16);

// Instructions of a function by address.
struct Flow_Map {
    std::vector<uint32_t> keys;  // U32_Set::HOLE marks a free slot
    std::vector<Flow> vals;
    size_t used = 0;
    bool has_hole = false;
    Flow hole_val;

    void put(uint32_t pc, const Flow& f);
    const Flow* find(uint32_t pc) const;
    bool has(uint32_t pc) const { return find(pc) != nullptr; }
    size_t size() const { return used + (has_hole ? 1 : 0); }
    bool empty() const { return size() == 0; }
    template <class F>
    void each(F&& fn) const {
        for (size_t i = 0; i < keys.size(); ++i)
            if (keys[i] != U32_Set::HOLE) fn(vals[i]);
        if (has_hole) fn(hole_val);
    }
};

// The instruction-set hooks discovery decodes through.
struct Isa {
    Flow (*decode)(uint32_t pc, uint32_t word);
    bool has_delay_slots;  // read only by the address-constant scan
};
extern const Isa R5900_ISA;

// One discovered guest function.
struct Func {
    uint32_t entry = 0;  // where native code is entered
    uint32_t start = 0;  // first address the body may occupy (<= entry)
    uint32_t end = 0;    // first address past that interval
    Flow_Map insns;      // every decoded instruction, delay slots included
    U32_Set labels;      // addresses other code may jump to
    U32_Set delay_slots; // the address after every reached transfer
    U32_Set exits;       // targets outside [start, end), and end when code runs into it
    bool indirect = false;  // a JR through a register other than ra was met
};

Func* func_make(uint32_t entry, uint32_t start, uint32_t end);
void func_free(Func* f);

// Guest address a holds a word of the image (aligned and inside mem).
bool readable(const Image& image, uint32_t a);
// The little-endian word at a readable address.
uint32_t word_at(const Image& image, uint32_t a);

// A word whose primary opcode is 0 is well-formed unless a field its function
// code ignores is non-zero; words of other opcodes always are.
bool well_formed(uint32_t word);
// ADDIU or DADDIU sp, sp, -n with n >= 1.
bool stack_alloc(uint32_t word);

// The Flow of the instruction at a; false when a is not readable (out is all
// zero), when the decoder does not know the word, or for an op-0 word that
// is not well-formed.
bool fetch(const Image& image, uint32_t a, Flow& out);

// Walks from the addresses in work (consumed, as a stack) over f's interval,
// recording into f; seen carries the walked addresses between calls.
void walk(const Isa& isa, const Image& image, Func& f, std::vector<uint32_t>& work, U32_Set& seen);
// Fills a function made by func_make from its entry and the label addresses
// known from elsewhere (sorted ascending).
void discover(const Isa& isa, const Image& image, Func& f, std::span<const uint32_t> known);

// The members in ascending order.
std::vector<uint32_t> sorted_keys(const U32_Set& s);
std::vector<uint32_t> sorted_keys(const Flow_Map& m);

// ---------------------------------------------------------------------------
// The discovery pipeline.

struct Code_Range {
    uint32_t lo;
    uint32_t hi;
};
static_assert(sizeof(Code_Range) == 8);

struct Code_Ranges {
    std::vector<Code_Range> ranges;  // ascending, without overlaps
    bool from_sections = false;
};

// The address ranges that hold code: from the options code_ranges (a table
// with columns lo and hi) or code_lo/code_hi, else from the sections. Stops
// the tool through fatal when the ranges are missing or unusable.
Code_Ranges code_ranges(const Gen_Run& run, const Image& image);

struct Discovery {
    std::vector<Func*> funcs;  // range after range, each range by entry
    U32_Set labels;            // addresses that must be jump targets
    uint32_t lo = 0;           // lo of the first code range
    uint32_t hi = 0;           // hi of the last code range
};

Discovery discover_module(const Gen_Run& run, const Image& image);
// Frees the functions of a result.
void discovery_free(Discovery& d);

}  // namespace recomp::mips
