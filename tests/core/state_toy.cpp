// The toy machine of the save-state tests.
#include "tests/core/state_toy.h"

#include <xxhash.h>

#include <cstring>
#include <unordered_set>

#include "core/core.h"

namespace toy {

Regs regs;
Graph graph;
Hosty hosty;
int64_t native_count;
Flat_Thread flat_thread;
std::span<uint8_t> ram;
core::Coroutine* guest = nullptr;
int64_t guest_steps = 0;

namespace {

// Made current by fill(), so that the toy's allocations come from the emulated allocator.
core::Run_Context machine_context;

// Each switch to the guest runs one pass and goes back to co_main. The volatile mark keeps a value
// in the stack frame that differs per pass, such as 0x5AFE0003 when guest_steps is 3, so the saved
// stack has contents that change.
void guest_body(void*) {
    for (;;) {
        volatile uint64_t mark = 0x5AFE0000 + uint64_t(guest_steps);
        guest_steps++;
        core::co_switch(&core::co_main);
        (void)mark;
    }
}

void release_nodes(Node* start, std::unordered_set<Node*>& seen) {
    // A failed insert ends the walk, which stops it on the ring that fill() builds and keeps a
    // node shared by a and b from being freed twice.
    for (Node* n = start; n && seen.insert(n).second; n = n->next) {}
}

void release() {
    std::unordered_set<Node*> seen;
    release_nodes(graph.a, seen);
    release_nodes(graph.b, seen);
    release_nodes(flat_thread.frames, seen);
    // Freeing waits until all the lists are walked, because the walks read next from the nodes.
    for (Node* n : seen) {
        n->items.~vector();
        core::mem_free(core::emu_allocator(), n);
    }
    graph.a = graph.b = graph.scratch = nullptr;
    flat_thread.frames = nullptr;
    graph.name = core::Emu_String();
    graph.names = core::Emu_Map<uint32_t, core::Emu_String>();
    graph.list = core::Emu_Vector<Regs>();
}

// Compares addresses without following the pointer: guest counts as alive only while it owns one
// of the coroutine stacks.
bool guest_alive() {
    if (!guest) return false;
    for (core::Coroutine* c : core::co_stack_owner)
        if (c == guest) return true;
    return false;
}

}  // namespace

Node* node(int64_t value) {
    Node* n = static_cast<Node*>(core::value_alloc(core::type_of<Node>(), 1));
    n->value = value;
    return n;
}

void machine() {
    static bool done = false;
    if (done) return;
    // Set before the work, since fill() below calls machine() again and would otherwise recurse
    // without end.
    done = true;
    core::snap_init(0x100000);
    core::co_set_allocator(core::emu_allocator());
    machine_context.allocator = core::emu_allocator();
    ram = core::snap_area_map(0x10000, "toy.ram");
    CORE_SNAP_ADD(&regs);
    CORE_SNAP_ADD(&graph);
    CORE_SNAP_ADD(&hosty);
    CORE_SNAP_ADD_MODEL(&native_count, core::Snap_Model::Native);
    CORE_SNAP_ADD_MODEL(&flat_thread, core::Snap_Model::Flat);
    core::state_disc_id = "TOY_123.45.0123456789abcdef";
    core::state_build_id = "0123456789abcdef0123456789abcdef01234567";
    fill(1);
}

// Derives the machine's contents from the seed: seed 2 gives registers 2000 to 2003 and a
// native_count of 22. The guest also moves one pass on, so a repeated seed does not restore its
// stack.
void fill(uint64_t seed) {
    machine();
    core::Run_Context* old = core::context_set(&machine_context);
    release();
    for (int i = 0; i < 4; i++) regs.r[i] = uint32_t(seed * 1000 + uint64_t(i));
    regs.mode = uint16_t(seed);
    // a and b share one node; the second node points back at the first.
    Node* first = node(int64_t(seed));
    Node* second = node(int64_t(seed) + 1);
    first->next = second;
    second->next = first;
    first->items = {1, 2, uint32_t(seed)};
    graph.a = first;
    graph.b = first;
    graph.name = core::Emu_String("graph name long enough to leave the inline buffer ") + std::to_string(seed).c_str();
    graph.names[7] = "seven";
    // With seed 7 this replaces "seven" and the map holds one entry instead of two.
    graph.names[uint32_t(seed)] = "seed";
    graph.hold = nullptr;
    graph.scratch = nullptr;
    graph.bits.w = uint32_t(seed) * 3;
    graph.word.u = 0;
    graph.list = {Regs{{1, 2, 3, 4}, 5}, Regs{{6, 7, 8, 9}, uint16_t(seed)}};
    hosty.raw = &regs;
    hosty.n = int64_t(seed);
    native_count = int64_t(seed) * 11;
    flat_thread.pc = 0;
    for (size_t i = 0; i < ram.size(); i++) ram[i] = uint8_t(i * 7 + seed);
    if (!guest_alive()) guest = core::co_create(guest_body, nullptr, core::emu_allocator());
    // Comes back when the guest switches to co_main, so fill() has to be called from there.
    core::co_switch(guest);
    core::context_set(old);
}

// Expects a complete file from state_build: a 60-byte head, then six sections, each with a 32-byte
// head that holds its payload length at byte 24. The lengths are used as read.
std::vector<uint8_t> flat_of(const std::vector<uint8_t>& f) {
    std::vector<uint8_t> out(f.begin(), f.begin() + 60);
    out[8] = 1;
    size_t pos = 60;
    for (int k = 0; k < 6; k++) {
        uint64_t len;
        std::memcpy(&len, &f[pos + 24], 8);
        std::vector<uint8_t> head(f.begin() + long(pos), f.begin() + long(pos) + 32);
        std::vector<uint8_t> payload(f.begin() + long(pos) + 32, f.begin() + long(pos + 32 + len));
        if (k == core::Sec_Local) payload.assign(4, 0);
        uint64_t n = payload.size();
        // The local section's payload is now four bytes, so its head must carry the new length;
        // the others get their old one back.
        std::memcpy(&head[24], &n, 8);
        out.insert(out.end(), head.begin(), head.end());
        out.insert(out.end(), payload.begin(), payload.end());
        // Steps by the length in the input, not by n, as pos walks the original file.
        pos += 32 + size_t(len);
    }
    return out;
}

// Hashes raw bytes, pointers included, so moving a node to another address changes the result even
// if its values are equal.
uint64_t machine_hash() {
    XXH3_state_t* st = XXH3_createState();
    XXH3_64bits_reset(st);
    for (const core::Snap_Range& v : core::snap_values) XXH3_64bits_update(st, v.start, v.len);
    for (const core::Snap_Range& a : core::snap_areas) XXH3_64bits_update(st, a.start, a.len);
    for (uint8_t* p = core::snap_heap.head; p < core::snap_heap.tail;) {
        const core::Heap_Block* b = reinterpret_cast<const core::Heap_Block*>(p);
        // A block's size counts its own header, which is why it also leads to the next block. Free
        // blocks add just their header, so stale bytes in them do not affect the hash.
        XXH3_64bits_update(st, p, b->free ? sizeof(core::Heap_Block) : b->size);
        p += b->size;
    }
    core::Co_Stack_Part parts[core::CO_STACKS];
    size_t n = core::co_stack_parts(parts);
    for (size_t i = 0; i < n; i++) XXH3_64bits_update(st, parts[i].sp, parts[i].len);
    uint64_t h = XXH3_64bits_digest(st);
    XXH3_freeState(st);
    return h;
}

}  // namespace toy
