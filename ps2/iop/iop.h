// The IOP of the modelled console: the I/O processor as the R3000 core, its
// memory and system memory, its clock, and its kernel (threads and their
// scheduler, the waitable objects, the vertical-blank handlers, hardware
// timers, alarms and interrupt lines), with the IOP reset and the
// registration of the IOP's state. The module loader, the SIF, the SPU2, the
// disc, the sound library and the memory cards are packages of their own
// below this folder.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/core_alloc.h"
#include "core/core_snap.h"
#include "core/core_type.h"
#include "psx/cpu/cpu.h"

namespace ps2::iop {

// ---------------------------------------------------------------------------
// The IOP as the machine set-up, the boot and the EE kernel reach it.

// The IOP reset with the SIF and its servers; allocates from the context's
// allocator (the snapshot heap during machine set-up).
void sif_init();
// The IOP's registration with the snapshot registry, in the machine set-up's order.
void sif_snap();

// What the EE kernel's event step and system calls drive on the IOP side.
uint64_t iop_next_ee();          // the EE cycle count at which the IOP next needs the EE; all ones when never
void iop_advance(uint64_t now);  // lets the IOP catch up to now
// The EE kernel's vertical-blank times, which time the IOP's vertical-blank handlers.
void iop_vblank_times(int64_t* start, int64_t* end);

// IOP memory (2 MiB, read-only here: writers take iop_span_w, which marks
// the pages) and the host-buffer area that follows it (6 MiB).
std::span<const uint8_t> iop_ram();
std::span<uint8_t> iop_hle();
// The host area to be written at offset (clipped at its end); marks the pages.
std::span<uint8_t> iop_hle_w(uint32_t offset, uint32_t len);
constexpr uint32_t IOP_HLE_SIZE = 0x600000;
// Host slices of IOP memory (addresses modulo 0x800000, lengths clipped).
std::span<const uint8_t> iop_span(uint32_t addr, uint32_t len);
std::span<uint8_t> iop_span_w(uint32_t addr, uint32_t len);
std::span<uint8_t> iop_ram_span_w(uint32_t addr, uint32_t len);

// ---------------------------------------------------------------------------
// The R3000 core as the IOP.

// The 3 KiB above the core's 1 KiB scratchpad, and the scratchpad base register.
constexpr uint32_t SPAD_HI_BASE = 0x1F800400;
constexpr uint32_t SPAD_HI_SIZE = 3072;
constexpr uint32_t SPAD_BASE_REG = 0x1FFE0144;
extern uint8_t iop_spad_hi[SPAD_HI_SIZE];
extern uint32_t iop_spad_base;
extern core::Emu_Map<uint32_t, bool> iop_io_seen;

// Resets the core as the IOP; the IOP reset calls it after zeroing IOP RAM.
void iop_cpu_init();
// Registers the core's state; called once by the IOP state registration.
void iop_cpu_snap();
uint32_t iop_io_read(uint32_t p, uint32_t size);
void iop_io_write(uint32_t p, uint32_t value, uint32_t size);
// Logs "iop: unmapped io ..." once per address, whatever the kind.
void iop_io_note(uint32_t p, uint32_t size, std::string_view kind);
uint32_t iop_learn_read(uint32_t address);
// The word at an IOP address (modulo 0x800000, aligned down): IOP RAM, whose
// page is re-validated on every use, or the host area.
uint32_t* iop_word_ptr(uint32_t addr);
// The word at IOP RAM offset address & 0x1FFFFF.
uint32_t iop_rd32(uint32_t address);
void iop_wr32(uint32_t address, uint32_t value);

// ---------------------------------------------------------------------------
// IOP system memory.

struct Sys_Block {
    int32_t addr;   // a multiple of 256
    int32_t size;   // a multiple of 256, at least 256
    int32_t owner;  // the IOP thread current at the allocation; 0 for none
};
CORE_TYPE(Sys_Block, CORE_FIELD(addr), CORE_FIELD(size), CORE_FIELD(owner))
enum class Sys_Alloc : uint32_t { Low = 0, High = 1, Addr = 2 };
constexpr uint32_t SYS_FLOOR = 0x40000;
constexpr uint32_t SYS_GRANULE = 256;
constexpr uint32_t SYS_MAX_REQUEST = 0x1C0000;
constexpr uint32_t SYS_RANGE_MAX = 0xFF00;

// In address order, never overlapping, inside [SYS_FLOOR, 0x200000).
extern core::Emu_Vector<Sys_Block> sys_blocks;

// The IOP address of a new block, or 0 when nothing was allocated.
uint32_t sys_alloc(uint32_t kind, uint32_t size, uint32_t addr);
// Frees the block that starts exactly at addr.
bool sys_free(uint32_t addr);
struct Sys_Free_Sizes {
    uint32_t largest;
    uint32_t total;
};
Sys_Free_Sizes sys_free_sizes();
struct Sys_Gap {
    uint32_t start;
    uint32_t end;
};
// Gap i of the n + 1 gaps around the n blocks.
Sys_Gap sys_gap(uint32_t i);
bool sys_range_ok(uint32_t addr, uint32_t size);
bool block_find(std::span<const Sys_Block> blocks, uint32_t addr);
void sys_reset();
// The sysmem library row: bit 32 set when served, v0 in the low 32 bits.
uint64_t sysmem_fn(uint32_t fno);

// ---------------------------------------------------------------------------
// The IOP clock and event scheduling. IOP time is EE time / 8; due times
// exchanged between the IOP's parts are EE times, all ones for none.

constexpr uint64_t IOP_SLICE = 0x9000;  // one millisecond of IOP cycles
// The EE time at which the IOP next has something due; saved with the machine.
extern uint64_t iop_wake_ee;
// Raises the IOP clock to ee_time / 8 when that is later; returns the clock before.
uint64_t iop_catch_up(uint64_t ee_time);
// The earliest IOP due time, as an EE time.
uint64_t iop_next_event();
// After a change of an IOP due time: iop_wake_ee anew, and the EE's next
// event lowered to it.
void iop_schedule_event();
void iop_run_events(uint64_t ee_time);

// ---------------------------------------------------------------------------
// IOP threads and their scheduler.

enum class Th_Status : uint8_t { Dormant = 0, Ready, Run, Wait, Evf, Mbx, Lock, Sleep, Delay, Start };
enum class Intr_Stop : uint8_t { None = 0, Blocked = 1, Call = 2 };

// The R3000 values a thread switch saves and restores.
struct Th_Context {
    uint32_t r[32];
    uint32_t hi, lo;
    psx::cpu::Cop0 cop0;
    uint32_t frame_ret;
    int64_t tail_depth;
    psx::cpu::Interp_Frame* interp;
};
CORE_TYPE(Th_Context, CORE_FIELD(r), CORE_FIELD(hi), CORE_FIELD(lo), CORE_FIELD(cop0), CORE_FIELD(frame_ret),
          CORE_FIELD(tail_depth), CORE_FIELD(interp))

// A suspended thread's continuation as a state of the other CPU model
// keeps it: the guest call frames that were open and the host operations
// blocked threads were inside. This build never makes one; it resumes them
// after such a state is loaded.
enum class Flat_Kind : uint8_t { Base = 0, Call = 1, Tail = 2, Jump = 3, Cont = 4, Task = 5 };
struct Flat_Frame {
    uint32_t ret;    // return address of a call frame
    uint32_t start;
    uint32_t outer;  // the return target that ends this frame's run
    uint32_t sp;
    Flat_Kind kind;
    bool host;     // host code was open in this frame
    int16_t slot;  // host slot of a Cont frame
};
CORE_TYPE(Flat_Frame, CORE_FIELD(ret), CORE_FIELD(start), CORE_FIELD(outer), CORE_FIELD(sp), CORE_FIELD(kind),
          CORE_FIELD(host), CORE_FIELD(slot))
static_assert(sizeof(Flat_Frame) == 20);
// tag 1: an SIF RPC library call; 2: a sound-driver user handler's call;
// 3: an RPC server call on its server thread. The words are the
// operation's saved arguments.
struct Flat_Host {
    int32_t tag;
    uint32_t w[48];
};
CORE_TYPE(Flat_Host, CORE_FIELD(tag), CORE_FIELD(w))
struct Flat_Ctx {
    uint32_t pc;  // where the innermost open guest code resumes
    uint32_t start;
    int64_t pending;
    int32_t depth;  // open frames
    bool enter;     // pc not yet entered: resuming calls it
    bool goto_owed;
    uint32_t goto_next;
    bool ended;
    int32_t hosts;  // host slots in use
    Flat_Host host[4];
    uint32_t frame_ret;  // return target of the outermost frame
    int64_t tail_depth;
    bool task;
    core::Emu_Vector<Flat_Frame> frames;  // innermost last
};
CORE_TYPE(Flat_Ctx, CORE_FIELD(pc), CORE_FIELD(start), CORE_FIELD(pending), CORE_FIELD(depth), CORE_FIELD(enter),
          CORE_FIELD(goto_owed), CORE_FIELD(goto_next), CORE_FIELD(ended), CORE_FIELD(hosts), CORE_FIELD(host),
          CORE_FIELD(frame_ret), CORE_FIELD(tail_depth), CORE_FIELD(task), CORE_FIELD(frames))
struct Iop_Flat {
    Flat_Ctx* run;  // in the snapshot heap; none unless a state of the other model brought it
    bool wait;
    bool v0;    // on resumption v0 is the thread's wake code
    bool post;  // on resumption a pending switch is honoured first
};
CORE_TYPE(Iop_Flat, CORE_FIELD(run), CORE_FIELD(wait), CORE_FIELD(v0), CORE_FIELD(post))

struct Iop_Thread {
    int32_t id;
    int32_t attr;
    int32_t option;
    uint32_t entry;
    uint32_t stack;
    int32_t stacksize;
    uint32_t gp;
    int32_t prio;       // a lower number runs first
    int32_t init_prio;
    Th_Status status;
    bool start;         // runs a module's start entry for the loader
    bool exit_delete;
    int64_t seq;        // order among equal priorities; lower goes first
    int32_t sema;       // the object waited on; 0 for host waits
    uint32_t evf_bits, evf_mode, evf_res, msg_res;
    int32_t wakeups;
    bool intr_off;
    int32_t wake;       // what the blocking call returns when readied
    uint64_t wake_at;   // Delay: the IOP cycle time to wake at
    Th_Context ctx;
    uint32_t resume;
    bool jumped;
    uint32_t host_sp;
    core::Coroutine* co;
    Iop_Flat flat;
};
CORE_TYPE(Iop_Thread, CORE_FIELD(id), CORE_FIELD(attr), CORE_FIELD(option), CORE_FIELD(entry), CORE_FIELD(stack),
          CORE_FIELD(stacksize), CORE_FIELD(gp), CORE_FIELD(prio), CORE_FIELD(init_prio), CORE_FIELD(status),
          CORE_FIELD(start), CORE_FIELD(exit_delete), CORE_FIELD(seq), CORE_FIELD(sema), CORE_FIELD(evf_bits),
          CORE_FIELD(evf_mode), CORE_FIELD(evf_res), CORE_FIELD(msg_res), CORE_FIELD(wakeups), CORE_FIELD(intr_off),
          CORE_FIELD(wake), CORE_FIELD(wake_at), CORE_FIELD(ctx), CORE_FIELD(resume), CORE_FIELD(jumped),
          CORE_FIELD(host_sp), CORE_FIELD(co), CORE_FIELD(flat))

// The kernel's waitable objects and pools, in creation order.
struct Iop_Sema {
    int32_t id;
    int32_t attr;  // bit 0: waiters served by priority, else in arrival order
    int32_t option;
    int32_t count;
    int32_t max;
    int32_t initial;
};
CORE_TYPE(Iop_Sema, CORE_FIELD(id), CORE_FIELD(attr), CORE_FIELD(option), CORE_FIELD(count), CORE_FIELD(max),
          CORE_FIELD(initial))
struct Iop_Evf {
    int32_t id;
    int32_t attr;  // bit 1: several threads may wait at once
    int32_t option;
    uint32_t initial;
    uint32_t bits;
};
CORE_TYPE(Iop_Evf, CORE_FIELD(id), CORE_FIELD(attr), CORE_FIELD(option), CORE_FIELD(initial), CORE_FIELD(bits))
struct Iop_Mbx {
    int32_t id;
    int32_t attr;  // bit 0: receivers by priority; bit 2: messages by their priority byte
    int32_t option;
    int32_t count;
    uint32_t last;  // the message received last; its link word points at the first
};
CORE_TYPE(Iop_Mbx, CORE_FIELD(id), CORE_FIELD(attr), CORE_FIELD(option), CORE_FIELD(count), CORE_FIELD(last))
struct Iop_Fpl {
    int32_t id;
    int32_t attr;  // bit 9: memory from the high end
    int32_t option;
    uint32_t block_size;
    uint32_t blocks;
    uint32_t base;
    uint32_t free;  // first free block, 0 when none; each free block's first word links the next
};
CORE_TYPE(Iop_Fpl, CORE_FIELD(id), CORE_FIELD(attr), CORE_FIELD(option), CORE_FIELD(block_size), CORE_FIELD(blocks),
          CORE_FIELD(base), CORE_FIELD(free))

struct Iop_Sched {
    core::Emu_Vector<Iop_Thread> threads;  // in creation order
    core::Emu_Vector<Iop_Sema> semas;
    core::Emu_Vector<Iop_Evf> evfs;
    core::Emu_Vector<Iop_Mbx> mbxs;
    core::Emu_Vector<Iop_Fpl> fpls;
    int32_t next_thid;
    int32_t next_semid, next_evfid, next_mbxid, next_fplid;
    int32_t lock;
    int32_t lock_holder;
    int64_t head;  // the next front sequence, counting down from -1
    int64_t tail;  // the next back sequence, counting up from 0
    int32_t cur;   // the running thread, 0 when none
    bool loader_intr_off;
    bool resched;
    bool budget;
    bool start_done;
    int32_t start_result;
    bool intr;
    Intr_Stop intr_stop;
    uint32_t intr_handler, intr_a0, intr_a1, intr_v0;
    core::Coroutine* intr_co;
};
CORE_TYPE(Iop_Sched, CORE_FIELD(threads), CORE_FIELD(semas), CORE_FIELD(evfs), CORE_FIELD(mbxs), CORE_FIELD(fpls),
          CORE_FIELD(next_thid), CORE_FIELD(next_semid), CORE_FIELD(next_evfid), CORE_FIELD(next_mbxid),
          CORE_FIELD(next_fplid), CORE_FIELD(lock), CORE_FIELD(lock_holder),
          CORE_FIELD(head), CORE_FIELD(tail), CORE_FIELD(cur), CORE_FIELD(loader_intr_off), CORE_FIELD(resched),
          CORE_FIELD(budget), CORE_FIELD(start_done), CORE_FIELD(start_result), CORE_FIELD(intr),
          CORE_FIELD(intr_stop), CORE_FIELD(intr_handler), CORE_FIELD(intr_a0), CORE_FIELD(intr_a1),
          CORE_FIELD(intr_v0), CORE_FIELD(intr_co))

extern Iop_Sched iop_sched;
// Whoever called th_schedule or th_intr; none outside those calls.
extern core::Coroutine* host_co;

Iop_Thread* th_find(int32_t id);
Iop_Thread* th_best_ready();
uint64_t th_next_wake();  // the lowest wake_at of a delayed thread, in IOP cycles
Iop_Thread* th_new(uint32_t entry, uint32_t stack, int32_t stacksize, uint32_t gp, int32_t prio);
void th_ctx_reset(Iop_Thread& t);
void th_ready(Iop_Thread& t, bool front);
void th_wake(Iop_Thread& t, int32_t code);
void th_switch();
int32_t th_block(Th_Status status, int32_t object);
int32_t th_block_host();
void th_unblock_host(int32_t id);
int32_t th_sleep();
int32_t th_delay_until(uint64_t at);
int32_t th_wakeup(int32_t id);
int32_t th_release_wait(int32_t id);
void th_preempt();
// Runs threads until the deadline (IOP cycles); with advance, idle time up
// to the deadline is skipped to the next delayed thread.
void th_schedule(uint64_t deadline, bool advance);
Intr_Stop th_intr(uint32_t handler, uint32_t a0, uint32_t a1);
void th_guest_call(uint32_t address);
void th_stop(Iop_Thread& t, bool del);
void th_exit(bool del);
void th_end(int32_t id);
void th_remove(int32_t id);
void th_reset();

// The host-served thread libraries. Each dispatcher takes the function
// number with the guest's a0 to a3 as the call left them and returns bit 32
// set when the function is served, with the guest's v0 in the low 32 bits.
enum class Th_Lib : uint8_t { Base = 0, Semap, Event, Msgbx, Fpool };
constexpr uint64_t TH_SERVED = 1ull << 32;
// Whether the call must be refused (-100) in the present context.
bool th_context_check(Th_Lib lib, uint32_t fno);
uint64_t th_base(uint32_t fno);
uint64_t th_semap(uint32_t fno);
uint64_t th_event(uint32_t fno);
uint64_t th_msgbx(uint32_t fno);
uint64_t th_fpool(uint32_t fno);
Iop_Sema* sema_find(int32_t id);
Iop_Evf* evf_find(int32_t id);
Iop_Mbx* mbx_find(int32_t id);
Iop_Fpl* fpl_find(int32_t id);
// Remove the object at the array index and wake its waiters with -425.
void sema_delete(size_t index);
void evf_delete(size_t index);
void mbx_delete(size_t index);

// The IOP lock, a counting lock of at most 64.
int32_t th_lock_wait();
int32_t th_lock_signal();
// Rollback after a failed module load: everything created since the mark goes.
struct Th_Mark {
    int32_t thid, semid, evfid, mbxid, fplid;
};
CORE_TYPE(Th_Mark, CORE_FIELD(thid), CORE_FIELD(semid), CORE_FIELD(evfid), CORE_FIELD(mbxid), CORE_FIELD(fplid))
Th_Mark th_mark();
void th_undo(const Th_Mark& mark);
// Ends every thread but the kept and the running one whose stack lies in one of the blocks.
void th_kill_in(std::span<const Sys_Block> ranges, int32_t keep);
// Restarts the running thread at pc on a fresh coroutine (the guest's longjmp).
void th_longjmp(uint32_t pc, uint32_t sp);
// After a library call the host does not serve (v0 already -1): a handler
// run ends as Call, a module start goes on below 64 such calls, any other
// thread stops.
void th_unserved();

// ---------------------------------------------------------------------------
// IOP vertical-blank handlers, timed by the EE kernel's vertical-blank edges.

constexpr uint64_t VBLANK_PERIOD = 4920115;  // EE cycles a frame
constexpr int32_t VBLANK_MAX = 14;
struct Vbl_Handler {
    int32_t end;       // 0 the start edge, 1 the end edge
    int32_t priority;  // a lower number runs first within its edge
    uint32_t handler, arg;
};
CORE_TYPE(Vbl_Handler, CORE_FIELD(end), CORE_FIELD(priority), CORE_FIELD(handler), CORE_FIELD(arg))
struct Iop_Vblank {
    int32_t n;
    Vbl_Handler h[VBLANK_MAX];  // the first n in run order
    uint64_t next[2];           // the next due EE time of the start and the end list
};
CORE_TYPE(Iop_Vblank, CORE_FIELD(n), CORE_FIELD(h), CORE_FIELD(next))
extern Iop_Vblank iop_vbl;
// The first occurrence strictly after t of an edge whose stored EE time is e.
uint64_t vblank_next_edge(uint64_t e, uint64_t t);
int32_t vblank_find(int32_t end, uint32_t handler);
bool vblank_add(const Vbl_Handler& h);
void vblank_remove(int32_t index);
uint64_t vblank_fn(uint32_t fno);
void vblank_reset();

// ---------------------------------------------------------------------------
// IOP hardware timers, alarms and interrupt lines, timed by the IOP clock.

struct Iop_Timer {
    int8_t use;
    int16_t cmp;
    uint32_t mode;  // 0 while stopped; bit 31 while counting
    uint32_t setup;
    uint32_t compare;
    uint32_t handler, arg;
    uint32_t scale;  // IOP cycles per count; 0 when not timed
    uint64_t due;
    uint64_t start;
    uint32_t count;
    uint16_t flags;
    bool spent;
};
CORE_TYPE(Iop_Timer, CORE_FIELD(use), CORE_FIELD(cmp), CORE_FIELD(mode), CORE_FIELD(setup), CORE_FIELD(compare),
          CORE_FIELD(handler), CORE_FIELD(arg), CORE_FIELD(scale), CORE_FIELD(due), CORE_FIELD(start),
          CORE_FIELD(count), CORE_FIELD(flags), CORE_FIELD(spent))
struct Iop_Alarm {
    uint32_t handler, arg;
    uint64_t due;  // IOP cycles
    int32_t seq;   // orders alarms with equal due times
};
CORE_TYPE(Iop_Alarm, CORE_FIELD(handler), CORE_FIELD(arg), CORE_FIELD(due), CORE_FIELD(seq))
struct Iop_Intr {
    uint32_t handler, arg;
};
CORE_TYPE(Iop_Intr, CORE_FIELD(handler), CORE_FIELD(arg))
constexpr int32_t ALARM_MAX = 32;
constexpr uint64_t ALARM_MIN = 3686;  // the shortest alarm interval, in IOP cycles
struct Iop_Timr {
    Iop_Timer t[6];
    int8_t armed;
    Iop_Alarm alarms[ALARM_MAX];  // the first nalarm in use, in no order
    int32_t nalarm;
    int32_t seq;
    Iop_Intr lines[64];
    int64_t line_on;
};
CORE_TYPE(Iop_Timr, CORE_FIELD(t), CORE_FIELD(armed), CORE_FIELD(alarms), CORE_FIELD(nalarm), CORE_FIELD(seq),
          CORE_FIELD(lines), CORE_FIELD(line_on))
extern Iop_Timr iop_timr;

// Alarms: an interval of IOP cycles (a 64-bit value at the address) after
// which the handler runs at interrupt level with the argument.
int32_t alarm_set(uint32_t interval_addr, uint32_t handler, uint32_t arg);
int32_t alarm_cancel(uint32_t handler, uint32_t arg);
void timr_reset();
// The timer manager library row: bit 32 set when served, v0 in the low 32 bits.
uint64_t timrman_fn(uint32_t fno);
// Which timers can interrupt (the armed set), after any change of a timer or a line.
void timr_arm();
// The interrupt-line table: lines 0 to 45, 62 and 63.
bool intr_line_valid(uint32_t line);
int32_t intr_register(uint32_t line, uint32_t handler, uint32_t arg);
int32_t intr_release(uint32_t line);
void intr_enable(uint32_t line, bool on);
// After a failed module load: back to the saved record where the load's
// timers, lines and alarms point into the dropped memory.
void timr_undo(const Iop_Timr& saved, std::span<const Sys_Block> dropped);

// The IOP's other timed work that the clock asks (its owners come with the
// timers and the vertical blank; the SIF, the SPU2, the disc and the sound
// library have theirs in their own packages).
uint64_t timr_next_due();
uint64_t vblank_next_due();
void timr_run();
void vblank_run();
// The services' part in the rollback of a failed load: each gets its saved
// copy and the memory the failed request allocated.
void vblank_undo(const Iop_Vblank& saved, std::span<const Sys_Block> dropped);

// Threads waiting for a module start (status Start).
int32_t th_block_start();
void th_start_wake(int32_t id, int32_t code);
bool th_start_waiting(int32_t id);

// An IOP thread whose state cannot be resumed natively: its id and the
// reason; an empty reason when every thread can be.
struct Th_Check {
    int32_t id = 0;
    std::string reason;
};
Th_Check th_state_check();
void th_cross_resume();
// An interrupted handler run's continuation; only states of the other model carry it.
extern Flat_Ctx* th_intr_flat;
void th_snap();

}  // namespace ps2::iop
