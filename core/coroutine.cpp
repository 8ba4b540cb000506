// Coroutines over a pool of 64 stacks of 8 MiB. A stack slot is taken at a
// coroutine's first switch and given back when it is killed; the stack
// memory itself is made once per slot and kept for the rest of the run, so
// that creating and ending guest threads costs no mapping calls and a
// snapshot finds every stack where it left it.
#include <sys/mman.h>

#include <cstring>

// g++ says AddressSanitizer is on with a macro, clang (the fuzz targets'
// compiler) only through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define CO_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CO_ASAN 1
#endif
#endif
#if CO_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

#include "core/core.h"
#include "core/core_co.h"
#include "core/core_snap.h"

extern "C" void co_switch_raw(core::Co_Context* from, void* to_sp);
extern "C" void co_start_stub();

namespace core {

Coroutine co_main{};
Coroutine* co_stack_owner[CO_STACKS];

namespace {

Coroutine* running = &co_main;
uint8_t* stack_table[CO_STACKS];
Allocator co_allocator{};
bool co_allocator_set = false;

#if CO_ASAN
// AddressSanitizer must be told about every change of stack; the host
// thread's own stack bounds are learnt at its first switch away.
const void* main_bottom = nullptr;
size_t main_size = 0;
Coroutine* switching_from = nullptr;

void asan_leave(Coroutine* target, void** fake) {
    if (target == &co_main) __sanitizer_start_switch_fiber(fake, main_bottom, main_size);
    else __sanitizer_start_switch_fiber(fake, target->ctx.stack, CO_STACK_SIZE);
}

void asan_arrive(void* fake) {
    const void* bottom = nullptr;
    size_t size = 0;
    __sanitizer_finish_switch_fiber(fake, &bottom, &size);
    if (switching_from == &co_main) {
        main_bottom = bottom;
        main_size = size;
    }
}

// A live stack part holds the poisoned red zones of its frames; snapshots
// copy it as plain bytes.
void asan_open(void* p, size_t n) { __asan_unpoison_memory_region(p, n); }
#else
void asan_open(void*, size_t) {}
#endif

// One page below each stack is left inaccessible, so that an overflowing
// coroutine faults instead of writing into the neighbouring slot's stack.
constexpr size_t GUARD = 4096;

[[noreturn]] void co_trampoline(Coroutine* co) {
#if CO_ASAN
    asan_arrive(nullptr);
#endif
    Run_Context ctx{host_allocator()};
    if (co_allocator_set) ctx.allocator = co_allocator;
    context_set(&ctx);
    co->entry(co->arg);
    CORE_STOP("coroutine returned from its entry");
}

[[gnu::noinline, gnu::cold]] void co_start(Coroutine* co) {
    int slot = -1;
    for (int i = 0; i < CO_STACKS; i++) {
        if (!co_stack_owner[i]) {
            slot = i;
            break;
        }
    }
    if (slot < 0) CORE_STOP("coroutine stacks exhausted");
    if (!stack_table[slot]) {
        void* p = mmap(nullptr, CO_STACK_SIZE + GUARD, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
        if (p == MAP_FAILED) CORE_STOP("coroutine stack");
        if (mprotect(p, GUARD, PROT_NONE) != 0) CORE_STOP("coroutine stack");
        stack_table[slot] = static_cast<uint8_t*>(p) + GUARD;
    }
    co_stack_owner[slot] = co;
    co->ctx.stack = stack_table[slot];
    asan_open(co->ctx.stack, CO_STACK_SIZE);
    uint8_t* top = co->ctx.stack + CO_STACK_SIZE;
    uint64_t* frame = reinterpret_cast<uint64_t*>(top - 16 - 8 * CO_FRAME_SLOTS);
    std::memset(frame, 0, 8 * CO_FRAME_SLOTS);
    frame[0] = uint64_t(CO_MXCSR) | uint64_t(CO_X87_CW) << 32;
    frame[4] = reinterpret_cast<uint64_t>(co);                       // r12
    frame[5] = reinterpret_cast<uint64_t>(&co_trampoline);           // rbx
    frame[7] = reinterpret_cast<uint64_t>(&co_start_stub);           // return address
    co->ctx.sp = frame;
}

}  // namespace

void co_set_allocator(Allocator a) {
    co_allocator = a;
    co_allocator_set = true;
}

Coroutine* co_running() { return running; }

Coroutine* co_create(Co_Entry entry, void* arg, Allocator a) {
    Alloc_Result r = mem_alloc(a, sizeof(Coroutine), 16);
    CORE_CHECK(r.err == Alloc_Error::None && r.memory, "co_create: allocation failed");
    Coroutine* co = static_cast<Coroutine*>(r.memory);
    co->entry = entry;
    co->arg = arg;
    return co;
}

Coroutine* co_create_owned(Co_Entry entry, size_t arg_size, Allocator a) {
    constexpr size_t head = (sizeof(Coroutine) + 15) & ~size_t(15);
    Alloc_Result r = mem_alloc(a, head + arg_size, 16);
    if (r.err != Alloc_Error::None || !r.memory) CORE_STOP("co_create_owned: allocation failed");
    Coroutine* co = static_cast<Coroutine*>(r.memory);
    co->entry = entry;
    co->arg = static_cast<uint8_t*>(r.memory) + head;
    return co;
}

void co_switch(Coroutine* target) {
    if (target == running) return;
    if (target != &co_main && !target->started) {
        target->started = true;
        co_start(target);
    }
    Coroutine* prev = running;
    running = target;
    // The run context belongs to the coroutine: keep ours on our own stack
    // and take it back when something switches to us again.
    Run_Context* mine = context_set(nullptr);
#if CO_ASAN
    void* fake = nullptr;
    switching_from = prev;
    asan_leave(target, &fake);
    co_switch_raw(&prev->ctx, target->ctx.sp);
    asan_arrive(fake);
#else
    co_switch_raw(&prev->ctx, target->ctx.sp);
#endif
    context_set(mine);
}

void co_kill(Coroutine* co, Allocator a) {
    if (co == running) CORE_STOP("co_kill on the running coroutine");
    CORE_CHECK(co != &co_main, "co_kill on the main context");
    learn_co_killed(co);
    for (Coroutine*& owner : co_stack_owner)
        if (owner == co) owner = nullptr;
    mem_free(a, co);
}

size_t co_stack_parts(Co_Stack_Part out[CO_STACKS]) {
    size_t n = 0;
    for (Coroutine* owner : co_stack_owner) {
        if (!owner) continue;
        uint8_t* sp = static_cast<uint8_t*>(owner->ctx.sp);
        size_t len = size_t(owner->ctx.stack + CO_STACK_SIZE - sp);
        asan_open(sp, len);
        out[n++] = Co_Stack_Part{sp, len};
    }
    return n;
}

uint8_t* co_slot_stack(int slot) { return slot >= 0 && slot < CO_STACKS ? stack_table[slot] : nullptr; }

void co_stacks_put(std::vector<uint8_t>& buf) {
    Co_Stack_Part parts[CO_STACKS];
    size_t n = co_stack_parts(parts);
    for (size_t i = 0; i < n; i++) buf.insert(buf.end(), parts[i].sp, parts[i].sp + parts[i].len);
}

void co_stacks_get(std::span<const uint8_t> bytes, size_t& cursor) {
    Co_Stack_Part parts[CO_STACKS];
    size_t n = co_stack_parts(parts);
    for (size_t i = 0; i < n; i++) std::memcpy(parts[i].sp, snap_take(bytes, cursor, parts[i].len), parts[i].len);
}

}  // namespace core
