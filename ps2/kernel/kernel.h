// The EE kernel model: the console's kernel is not run, its interface is.
// System calls, guest threads on coroutines with the kernel's priority
// scheduling, semaphores, alarms, interrupt and DMA handlers, the event step
// that drives time (vertical blanks, timers, the IOP, the SIF), spin
// detection's thread snapshot, program replacement (ExecPS2, LoadExecPS2)
// and the kernel trace.
#pragma once

#include <csignal>
#include <cstdint>
#include <string>
#include <span>
#include <string_view>

#include "core/core_co.h"
#include "core/core_snap.h"
#include "core/core_type.h"
#include "ps2/cpu/cpu.h"
#include "ps2/cpu/cpu_type.h"

namespace ps2::kernel {

constexpr int THREAD_SLOTS = 256;
constexpr int SEMA_SLOTS = 256;
constexpr uint64_t FRAME_CYCLES = 4920115;
constexpr uint64_t VBLANK_START_FIRST = 4506977;
constexpr uint64_t VBLANK_END_FIRST = 4920115;
constexpr uint64_t ALARM_TICK = 18779;
constexpr uint32_t STATUS_THREAD = 0x70030C11;
constexpr uint32_t SYSCALL_TABLE = 0x00010000;
constexpr uint32_t HANDLER_SP = 0x7FFF0;
constexpr uint64_t NO_EVENT = ~0ull;
// Passes of the interrupt dispatch in one event step.
constexpr int32_t INTR_PASSES = 32;
constexpr int ARGS_MAX = 16;
constexpr int ARGS_BYTES = 256;

// Result codes the console's kernel gives.
constexpr int32_t KE_ERROR = -1;
constexpr int32_t KE_UNKNOWN_SEMID = -408;
constexpr int32_t KE_RELEASE_WAIT = -418;
constexpr int32_t KE_SEMA_ZERO = -419;

enum class Thread_Status : int32_t { Run = 1, Ready = 2, Wait = 4, Suspend = 8, Wait_Suspend = 12, Dormant = 16 };
enum class Wait_Kind : int32_t { None = 0, Sleep = 1, Sema = 2 };

struct Thread {
    int32_t id;
    Thread_Status status;
    int32_t entry;
    int32_t stack;
    int32_t stack_size;
    int32_t gp;
    int32_t init_prio;
    int32_t prio;
    int32_t attr;
    int32_t option;
    Wait_Kind wait;
    int32_t wait_id;
    int32_t wait_result;
    int32_t wakeups;
    int64_t seq;
    int32_t syscall_pc;
    cpu::Cpu regs;
    core::Coroutine* co;
};

struct Sema {
    int32_t id, count, max, init, attr, option, waiters;
};

struct Alarm {
    int32_t id;
    int64_t deadline;
    int32_t time;
    int32_t fn;
    int32_t arg;
    int32_t gp;
};

struct Handler {
    int32_t id;
    int32_t cause;
    int32_t fn;
    int32_t arg;
    int32_t gp;
    bool enabled;
};

struct Exec_State {
    int32_t argc;
    int32_t args_len;
    int8_t args[ARGS_BYTES];
    int64_t text_hash;
    bool text_ok;
    bool text_off;
    int32_t prog;
    int32_t boot_prog;
    core::Coroutine* dead_co;
};

struct Kernel {
    Thread* threads[THREAD_SLOTS];
    int64_t thread_end;
    Thread* current;
    Thread* dead;
    Sema* semas[SEMA_SLOTS];
    core::Emu_Vector<Handler> intc;
    core::Emu_Vector<Handler> dmac;
    core::Emu_Vector<Alarm> alarms;
    int32_t next_handler;
    int32_t next_alarm;
    int64_t seq;
    int32_t heap_end;
    int32_t osd_config;
    int8_t osd_config2[128];
    int64_t vblank_start;
    int64_t vblank_end;
    int64_t frame;
    Exec_State exec;
    int32_t exc_handlers[14];
    int32_t vsync_flag;
    int32_t vsync_csr;
};

// The FLAT model: threads as register sets switched at system-call and
// event boundaries. No program of this runner builds FLAT code; its paths
// are kept so that states of that model can be checked and resumed.
enum class Flat_End : uint8_t { Thread = 0, Main = 1, Exec = 2, Call = 3 };
enum class Flat_Idle : uint8_t { None = 0, Owed = 1, On = 2 };
struct Flat_Learn {
    int32_t entry;
    int16_t slot;
};
struct Flat_Ctx {
    int32_t pc;
    int32_t depth;
    bool enter;
    bool back;
    Flat_End end;
    int32_t ra;
    int32_t ra_sp;
    core::Emu_Vector<int32_t> ret;
    core::Emu_Vector<int32_t> sp;
    core::Emu_Vector<Flat_Learn> learn;
};
struct Flat {
    Flat_Ctx ee[THREAD_SLOTS];
    Flat_Ctx nest[8];
    int64_t nest_depth;
    Thread* from;
    bool wait[THREAD_SLOTS];
    bool sync;
    int32_t dirty;
    Flat_Idle idle;
    int32_t idle_status;
};

CORE_TYPE(Thread, CORE_FIELD(id), CORE_FIELD(status), CORE_FIELD(entry), CORE_FIELD(stack), CORE_FIELD(stack_size),
          CORE_FIELD(gp), CORE_FIELD(init_prio), CORE_FIELD(prio), CORE_FIELD(attr), CORE_FIELD(option),
          CORE_FIELD(wait), CORE_FIELD(wait_id), CORE_FIELD(wait_result), CORE_FIELD(wakeups), CORE_FIELD(seq),
          CORE_FIELD(syscall_pc), CORE_FIELD(regs), CORE_FIELD(co))
CORE_TYPE(Sema, CORE_FIELD(id), CORE_FIELD(count), CORE_FIELD(max), CORE_FIELD(init), CORE_FIELD(attr),
          CORE_FIELD(option), CORE_FIELD(waiters))
CORE_TYPE(Alarm, CORE_FIELD(id), CORE_FIELD(deadline), CORE_FIELD(time), CORE_FIELD(fn), CORE_FIELD(arg),
          CORE_FIELD(gp))
CORE_TYPE(Handler, CORE_FIELD(id), CORE_FIELD(cause), CORE_FIELD(fn), CORE_FIELD(arg), CORE_FIELD(gp),
          CORE_FIELD(enabled))
CORE_TYPE(Exec_State, CORE_FIELD(argc), CORE_FIELD(args_len), CORE_FIELD(args), CORE_FIELD(text_hash),
          CORE_FIELD(text_ok), CORE_FIELD(text_off), CORE_FIELD(prog), CORE_FIELD(boot_prog), CORE_FIELD(dead_co))
CORE_TYPE(Kernel, CORE_FIELD_TAG(threads, "own"), CORE_FIELD(thread_end), CORE_FIELD_TAG(current, "own"),
          CORE_FIELD_TAG(dead, "own"), CORE_FIELD_TAG(semas, "own"), CORE_FIELD(intc), CORE_FIELD(dmac),
          CORE_FIELD(alarms), CORE_FIELD(next_handler), CORE_FIELD(next_alarm), CORE_FIELD(seq), CORE_FIELD(heap_end),
          CORE_FIELD(osd_config), CORE_FIELD(osd_config2), CORE_FIELD(vblank_start), CORE_FIELD(vblank_end),
          CORE_FIELD(frame), CORE_FIELD(exec), CORE_FIELD(exc_handlers), CORE_FIELD(vsync_flag),
          CORE_FIELD(vsync_csr))
CORE_TYPE(Flat_Learn, CORE_FIELD(entry), CORE_FIELD(slot))
CORE_TYPE(Flat_Ctx, CORE_FIELD(pc), CORE_FIELD(depth), CORE_FIELD(enter), CORE_FIELD(back), CORE_FIELD(end),
          CORE_FIELD(ra), CORE_FIELD(ra_sp), CORE_FIELD(ret), CORE_FIELD(sp), CORE_FIELD_TAG(learn, "drop"))
CORE_TYPE(Flat, CORE_FIELD(ee), CORE_FIELD(nest), CORE_FIELD(nest_depth), CORE_FIELD_TAG(from, "own"),
          CORE_FIELD(wait), CORE_FIELD(sync), CORE_FIELD(dirty), CORE_FIELD(idle), CORE_FIELD(idle_status))

extern Kernel k;
extern Flat flat;
extern uint64_t idle_cycles;
// Called once per vertical-blank start; the host's frame work goes here.
extern void (*vblank_hook)();
// Set by the host's SIGINT and SIGTERM handlers: the next event step ends
// the run through quit_hook, so a guest that shows no frame still ends.
extern volatile std::sig_atomic_t quit_requested;
extern void (*quit_hook)();
// The boot program's text, kept for the check after a state load.
extern int64_t boot_text_hash;
extern bool boot_text_ok;
// Set while the function trace set is not empty (runtime data import kernel.trace_on).
extern uint8_t trace_on;

extern const char* const syscall_names[131];

// ---------------------------------------------------------------------------
// System calls. The entries that generated code calls (kernel.syscall,
// kernel.run_events, kernel.ei, ...) are plain procedures here; the native
// import table reaches them through ms_abi thunks.
void syscall(uint32_t pc);
bool sys_in_place(uint32_t pc);
std::string print_format(std::string_view format, int first);
struct Guest_String {
    std::string_view text;
    bool ok = false;
};
Guest_String guest_cstring(uint32_t address, int max);

// Threads and semaphores.
int32_t create_thread(uint32_t param);
int32_t delete_thread(uint32_t id);
int32_t start_thread(uint32_t id, uint32_t arg);
[[noreturn]] void exit_thread();
[[noreturn]] void exit_delete_thread();
int32_t terminate_thread(uint32_t id);
int32_t change_priority(uint32_t id, int32_t prio);
int32_t rotate_ready(int32_t prio);
int32_t release_wait(uint32_t id);
int32_t refer_thread(uint32_t id, uint32_t status_block);
int32_t sleep_thread();
int32_t wakeup_thread(uint32_t id);
int32_t cancel_wakeup(uint32_t id);
int32_t suspend_thread(uint32_t id);
int32_t resume_thread(uint32_t id);
int32_t create_sema(uint32_t param);
int32_t delete_sema(uint32_t id);
int32_t signal_sema(uint32_t id);
int32_t wait_sema(uint32_t id);
int32_t poll_sema(uint32_t id);
int32_t refer_sema(uint32_t id, uint32_t status_block);
int32_t current_thread_id();
Thread* pick();
void reschedule();
void thread_switch(Thread* t);
void reap();
void dump_threads();
const char* status_name(Thread_Status s);
const char* wait_name(Wait_Kind w);

// Alarms, handlers and the event step.
void run_events();
void ei();
bool events_in_place(bool again);
void run_events_rest(void* mod_frame, uint32_t dirty, uint64_t now, bool vblank_due);
int32_t add_handler(core::Emu_Vector<Handler>& list, int32_t cause, int32_t fn, int32_t arg);
int32_t remove_handler(core::Emu_Vector<Handler>& list, int32_t id);
void enable_handlers(core::Emu_Vector<Handler>& list, int32_t id_a, int32_t id_b, bool on);
int32_t set_alarm(uint32_t ticks, int32_t fn, int32_t arg);
int32_t release_alarm(int32_t id);
int32_t handler_call(uint32_t fn, uint32_t gp, uint32_t a0, uint32_t a1, uint32_t a2);
void event_schedule();
void intr_dispatch();
void kernel_init();
void kernel_snap();

// Spin detection's thread snapshot.
void spin_snapshot();
bool spin_same();
void spin_shift(uint64_t laps, uint64_t lap);
bool spin_may_arm();
bool spin_may_skip();

// Programs: arguments, exec, text checks, the FLAT model's steps, trace.
void exec_args_boot(std::string_view path);
void exec_prog_boot(std::span<const uint8_t> bytes);
void exec_boot();
// The FlushCache check of the booted program's text against the recompiled one.
void text_check_flush();
[[noreturn]] void load_exec(uint32_t filename, uint32_t argc, uint32_t argv);
[[noreturn]] void exec_ps2(uint32_t entry, uint32_t argc, uint32_t argv);
void exec_reset(std::string_view label);
// RAM above the kernel's own cleared for a new program; every page counts as
// written, for the native code's checks and the rollback buffer alike.
void exec_ram_clear();
void args_add(std::string_view s, std::string_view label);
void args_read(uint32_t count, uint32_t argv, std::string_view label);
void args_write(uint32_t address);
struct Cross_Reason {
    int32_t id = 0;
    std::string reason;
};
// The argument block of a coroutine rebuilt after a state of the FLAT model
// was loaded; ret and sp point into the space behind the block.
struct Cross_Resume {
    Thread* thread;
    int32_t pc, depth;
    bool enter, back;
    Flat_End end;
    int32_t ra, ra_sp;
    std::span<int32_t> ret, sp;
    bool owed, is_current;
    int32_t dirty;
    Flat_Idle idle;
    int32_t idle_status;
};
// Continues a rebuilt thread's saved guest calls (the interpreter's resume,
// set by the machine's save-state hooks).
extern void (*interp_resume)(Cross_Resume* block);
Cross_Reason ee_cross_check(uint32_t mask);
core::Coroutine* ee_cross_resume();
void flat_commit();
void trace_init();
void trace_call(uint32_t address);
void watch_hit(uint32_t address, const void* value16);
void trace_syscall(int32_t n, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3);
bool trace_sys_has(uint32_t n);

// Forgets every thread, semaphore, handler and alarm and sets the kernel up
// again (tests start each case from a fresh kernel).
void kernel_clear();

}  // namespace ps2::kernel

namespace ps2 {
// The mods' hook cells that the kernel honours: how deep a mod's before or
// after hook runs (no event step, no wait, no thread switch inside one), the
// event step such a hook owed, and the per-thread innermost frame of a
// running replacement or hooked function (the mods' dispatcher owns its
// layout; the kernel only keeps it per thread and clears it while events run).
extern int64_t mod_depth;
extern bool mod_events_owed;
extern void* mod_frame_top;
extern void* mod_frame_tops[256];
}  // namespace ps2
