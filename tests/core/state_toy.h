// A toy machine for the save-state tests and the save-state fuzz target: a
// 1 MiB snapshot heap, one area, and registered values of every shape the
// codec treats differently (plain, owned pointers shared and in a cycle,
// heap strings, maps and arrays, Keep and Drop fields, raw unions, a raw
// pointer without a tag, values of each CPU model) and one guest coroutine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/core_snap.h"
#include "core/state_internal.h"

namespace toy {

struct Regs {
    uint32_t r[4];
    uint16_t mode;
};
CORE_TYPE(Regs, CORE_FIELD(r), CORE_FIELD(mode))

union Bits {
    uint32_t w;
    float f;
};
CORE_UNION(Bits, CORE_FIELD(w), CORE_FIELD(f))

// A raw union that can hold a pointer: encodable only while it is zero.
union Word {
    uint64_t u;
    Regs* p;
};
CORE_UNION(Word, CORE_FIELD(u), CORE_FIELD(p))

struct Node {
    int64_t value;
    Node* next;
    core::Emu_Vector<uint32_t> items;
};
CORE_TYPE(Node, CORE_FIELD(value), CORE_FIELD_TAG(next, "own"), CORE_FIELD(items))

struct Graph {
    Node* a;
    Node* b;
    core::Emu_String name;
    core::Emu_Map<uint32_t, core::Emu_String> names;
    void* hold;
    Node* scratch;
    Bits bits;
    Word word;
    core::Emu_Vector<Regs> list;
};
CORE_TYPE(Graph, CORE_FIELD_TAG(a, "own"), CORE_FIELD_TAG(b, "own"), CORE_FIELD(name), CORE_FIELD(names),
          CORE_FIELD_TAG(hold, "keep"), CORE_FIELD_TAG(scratch, "drop"), CORE_FIELD(bits), CORE_FIELD(word),
          CORE_FIELD(list))

// A pointer without a codec tag: while it is set the value goes to "local".
struct Hosty {
    Regs* raw;
    int64_t n;
};
CORE_TYPE(Hosty, CORE_FIELD(raw), CORE_FIELD(n))

// The FLAT model's thread state stand-in: what a cross-model load fills.
struct Flat_Thread {
    int64_t pc;
    Node* frames;
};
CORE_TYPE(Flat_Thread, CORE_FIELD(pc), CORE_FIELD_TAG(frames, "own"))

extern Regs regs;
extern Graph graph;
extern Hosty hosty;
extern int64_t native_count;
extern Flat_Thread flat_thread;
extern std::span<uint8_t> ram;
extern core::Coroutine* guest;
extern int64_t guest_steps;

// Sets the machine up once per process and fills it with a known state;
// fill puts that state back (new heap objects, a running guest).
void machine();
void fill(uint64_t seed);
Node* node(int64_t value);

// XXH3 of every registered value, area, heap block (a free one by its
// header) and live stack part: equal before and after a refused load.
uint64_t machine_hash();

// The file f as a FLAT build writes it: model 1, "local" its zero count.
std::vector<uint8_t> flat_of(const std::vector<uint8_t>& f);

}  // namespace toy
