// What the kernel's files share among themselves (the IOP side's services
// come from the IOP package's header).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "ps2/cpu/cpu.h"
#include "ps2/iop/iop.h"
#include "ps2/kernel/kernel.h"

namespace ps2::kernel {

inline uint32_t reg_w(int n) { return cpu::gpr(n)->w[0]; }
inline void set_v0(uint64_t v) { cpu::gpr(2)->d[0] = v; }
inline void set_v0s(int32_t v) { set_v0(cpu::sx32(uint32_t(v))); }

// Slot lookups for calls that take ids as unsigned words: 0 is the current
// thread, anything above 255 or an empty slot is a bad id.
Thread* thread_at(uint32_t id);
Sema* sema_at(uint32_t id);
Thread* new_thread(int32_t id);
void free_thread(Thread* t);
void make_ready(Thread* t);
void wake(Thread* t, int32_t result);
void thread_body(void* arg);
// Frees every semaphore and empties the handler and alarm lists, their id
// counters starting again at 1.
void kernel_objects_clear();
bool trace_frame_in_window();
extern bool trace_sys_on;

}  // namespace ps2::kernel
