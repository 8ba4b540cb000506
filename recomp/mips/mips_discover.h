// Function discovery: turns the executable image into guest functions that
// the generator can emit one by one. The walk, the function record and the
// module pipeline live here; the scanners and passes the pipeline runs are
// in discover_internal.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "recomp/mips/mips.h"

namespace recomp::mips {

// ---------------------------------------------------------------------------
// Sets and maps keyed by guest address. Discovery builds millions of these
// entries over a large executable, so they are flat open-addressing tables
// rather than node-based ones. Any u32 is a valid key.

// The table under both: linear probing at most half full, and beside each
// key a value of type V (none is stored for an empty V). The key that marks
// a free slot is kept beside the table when it is a member itself.
template <class V>
struct Addr_Table {
    static constexpr uint32_t HOLE = 0xFFFFFFFFu;  // marks a free slot
    static constexpr bool KEYS_ONLY = std::is_empty_v<V>;
    std::vector<uint32_t> keys;
    std::vector<V> vals;    // by slot; empty when KEYS_ONLY
    size_t used = 0;        // keys in the slots
    bool has_hole = false;  // HOLE itself is a member
    V hole_val{};

    size_t size() const { return used + (has_hole ? 1 : 0); }
    bool empty() const { return size() == 0; }
    void clear();
    // The value of k, made when k was not yet a member (fresh tells).
    V* insert(uint32_t k, bool& fresh);
    // The value of k, or null when k is no member.
    const V* lookup(uint32_t k) const;
    // fn(key, value) for every member: the slots in order, then HOLE.
    template <class F>
    void each_entry(F&& fn) const {
        for (size_t i = 0; i < keys.size(); ++i)
            if (keys[i] != HOLE) fn(keys[i], value_at(i));
        if (has_hole) fn(HOLE, hole_val);
    }

private:
    const V& value_at(size_t i) const {
        if constexpr (KEYS_ONLY) return hole_val;
        else return vals[i];
    }
};

struct No_Value {};

struct U32_Set : Addr_Table<No_Value> {
    bool add(uint32_t v) {  // true when v was not yet a member
        bool fresh;
        insert(v, fresh);
        return fresh;
    }
    bool has(uint32_t v) const { return lookup(v) != nullptr; }
    template <class F>
    void each(F&& fn) const {
        each_entry([&](uint32_t k, const No_Value&) { fn(k); });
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
struct Flow_Map : Addr_Table<Flow> {
    void put(uint32_t pc, const Flow& f) {
        bool fresh;
        *insert(pc, fresh) = f;
    }
    const Flow* find(uint32_t pc) const { return lookup(pc); }
    bool has(uint32_t pc) const { return find(pc) != nullptr; }
    template <class F>
    void each(F&& fn) const {
        each_entry([&](uint32_t, const Flow& f) { fn(f); });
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
