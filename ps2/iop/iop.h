// The IOP side of the modelled console: the I/O processor, its modules and
// the services they stand on.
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
#include "core/disc/disc.h"

namespace ps2::iop {

// ---------------------------------------------------------------------------
// Mounted disc volume: the process-wide view of the disc image while the game
// runs. Every disc access of the console (file server, module loader, cdvd
// search and read) resolves names and reads through it. Nothing here lives in
// snapshot memory, so restoring machine state neither saves nor disturbs it.

// One opened console file: a plain value (no handle), so IOP state holding it
// survives snapshots and restores.
struct Disc_File {
    bool disc = false;              // the record describes an open file
    core::Emu_String path;          // empty for every file of the mounted volume
    int32_t lba = 0;                // first sector of the extent
    int64_t size = 0;               // bytes
    std::span<const uint8_t> rom;   // when set, the whole content served from memory
};
CORE_TYPE(Disc_File, CORE_FIELD(disc), CORE_FIELD(path), CORE_FIELD(lba), CORE_FIELD(size), CORE_FIELD(rom))

// The mounted image (volume_size 0 until a mount succeeds) and the lookup
// caches of layer 0 and the second layer, keyed by the path as written.
extern core::disc::Disc mounted_disc;
extern std::unordered_map<std::string, core::disc::Entry> disc_cache[2];

bool disc_volume_open(const std::string& image_path);
void disc_image_close();
bool disc_lookup(std::string_view path, int layer, core::disc::Entry& out);
bool disc_resolve(std::string_view path, int layer, Disc_File& file, std::string& host_path);
// Reads never reach past the file's end: a read at or beyond it returns 0.
int64_t disc_file_read(const Disc_File& file, int64_t offset, std::span<uint8_t> buffer, bool clear_flag);
bool disc_file(std::string_view path, std::vector<uint8_t>& out, bool clear_flag);
bool disc_boot(std::string& boot_path, std::string& boot_token);
// Sectors from `first`, zeros where the image ends.
void disc_sectors_read(uint32_t first, std::span<uint8_t> buffer);

// ---------------------------------------------------------------------------
// cdvd model.

// Clears the disc read-state flag before a disc read.
void disc_flag_clear();


// ---------------------------------------------------------------------------
// The IOP, its modules and the SIF as the machine set-up, the boot and the
// host platform reach them.

// The memory-card folder of the card servers; "." until the boot names one.
extern std::string mc_dir;
// The IOP reset with the SIF and its servers; allocates from the context's
// allocator (the snapshot heap during machine set-up).
void sif_init();
void mcserv_init();
void mcraw_init(core::Allocator a);
// Registrations with the snapshot registry, in the machine set-up's order.
void sif_snap();
void fmod_snap();
void mcserv_snap();
void mcraw_snap();
void pad_snap();
void spu_snap();
// Writes both raw memory-card images back when they changed.
void mcraw_flush_all();

// What the EE kernel's event step and system calls drive on the IOP side.
uint64_t iop_next_ee();          // the EE cycle count at which the IOP next needs the EE; all ones when never
void iop_advance(uint64_t now);  // lets the IOP catch up to now
// The EE kernel's vertical-blank times, which time the IOP's vertical-blank handlers.
void iop_vblank_times(int64_t* start, int64_t* end);
uint64_t sif_next_due();         // due time of the next SIF delivery; all ones when none
uint64_t sif_pump();             // delivers one due packet; the queue head's due time, 0 when empty
int32_t sif_dma_stat(uint32_t id);
uint32_t sif_set_dma(uint32_t descriptors, uint32_t count, uint32_t pc);
void sif_set_reg(uint32_t reg, uint32_t value);
uint32_t sif_get_reg(uint32_t reg);
// The SIF registers on the EE bus (the low 16 bits of the address), and the
// bus's note after every write of the DMA status register.
uint32_t sif_reg_read(uint32_t offset);
void sif_reg_write(uint32_t offset, uint32_t value);
void sif_event_update();
void pad_update();
void dbcman_vblank();
void fmod_send_pending();
void fileio_reset();
void mcserv_reboot();

// The sound sources that the host's audio output mixes once per vertical
// blank: the count of 48 kHz stereo frames of vertical blank n (800 or 801,
// n from 1), and the sound library's and the SPU2's mixers, which add that
// many frames (left, right) into the accumulator, the sound library first.
int64_t vblank_samples(uint64_t n);
void fmod_mix(std::span<int32_t> acc);
void spu_mix(std::span<int32_t> acc);

// One pad port as the host writes it each vertical blank and the pad module
// reads it; the module writes the two motor bytes.
struct Pad_Slot {
    uint8_t connected;
    uint16_t buttons;  // bit n = Pad_Button n, set = pressed
    uint8_t right_x, right_y, left_x, left_y;
    uint8_t small_motor;
    uint8_t large_motor;
};
extern Pad_Slot pad_slots[4];

// IOP memory (2 MiB) and the host-buffer area that follows it (6 MiB).
std::span<uint8_t> iop_ram();
std::span<uint8_t> iop_hle();
constexpr uint32_t IOP_HLE_SIZE = 0x600000;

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
// Whether the address is a host stub of a served library (run: and runs it).
bool hle_stub_call(uint32_t address, bool run);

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
};
CORE_TYPE(Iop_Thread, CORE_FIELD(id), CORE_FIELD(attr), CORE_FIELD(option), CORE_FIELD(entry), CORE_FIELD(stack),
          CORE_FIELD(stacksize), CORE_FIELD(gp), CORE_FIELD(prio), CORE_FIELD(init_prio), CORE_FIELD(status),
          CORE_FIELD(start), CORE_FIELD(exit_delete), CORE_FIELD(seq), CORE_FIELD(sema), CORE_FIELD(evf_bits),
          CORE_FIELD(evf_mode), CORE_FIELD(evf_res), CORE_FIELD(msg_res), CORE_FIELD(wakeups), CORE_FIELD(intr_off),
          CORE_FIELD(wake), CORE_FIELD(wake_at), CORE_FIELD(ctx), CORE_FIELD(resume), CORE_FIELD(jumped),
          CORE_FIELD(host_sp), CORE_FIELD(co))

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
// The loader's count of unserved calls against the start of that thread (0:
// the pending start); returns the new count.
int32_t frame_gap(int32_t thid);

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
// timers, vertical blank, SIF and the sound and disc modules).
uint64_t spu_next_due();
uint64_t timr_next_due();
uint64_t cd_next_due();
uint64_t sif_next_due_iop();
uint64_t vblank_next_due();
void libsd_run(uint64_t ee_time);
void timr_run();
void cdvdman_run();
void sif_dma_run(uint64_t ee_time);
void vblank_run();

// ---------------------------------------------------------------------------
// IOP module images (IRX): the reader. Views of bytes in, records out;
// nothing is allocated in IOP memory and nothing is logged.

struct Irx_Info {
    std::string_view name;  // a view into the image, may be empty
    uint16_t version;
    uint32_t entry, gp, text_size, data_size, bss_size;
    uint32_t seg_offset, seg_filesz, seg_memsz;
};
struct Irx_Parse {
    Irx_Info info{};
    bool ok = false;
};
enum class Irx_Error : uint8_t { None = 0, Bounds = 1, Type = 2, Orphan_Hi16 = 3 };
struct Irx_Reloc {
    Irx_Error error = Irx_Error::None;
    uint32_t detail = 0;
};
struct Irx_Table {
    uint32_t offset;  // of the table header inside the scanned range
    bool import;
    uint16_t version;
    uint8_t name[8];
    uint32_t count;
};
CORE_TYPE(Irx_Table, CORE_FIELD(offset), CORE_FIELD(import), CORE_FIELD(version), CORE_FIELD(name), CORE_FIELD(count))
struct Irx_Entries {
    uint32_t count = 0;
    bool terminated = false;
};

Irx_Parse irx_parse(std::span<const uint8_t> image);
uint32_t irx_extent(std::span<const uint8_t> image, const Irx_Info& info);
Irx_Reloc irx_relocate(std::span<const uint8_t> image, std::span<uint8_t> memory, uint32_t base);
// Appends the valid tables found in the range to out; base is the address of the range's first byte.
void irx_tables(std::span<const uint8_t> range, uint32_t base, core::Emu_Vector<Irx_Table>& out);
Irx_Entries irx_table_entries(std::span<const uint8_t> range, uint32_t base, uint32_t entries_offset, bool import);
uint32_t irx_word(std::span<const uint8_t> image, uint64_t offset);
std::string_view irx_error_name(Irx_Error e);

// ---------------------------------------------------------------------------
// The module loader: loaded modules, registered libraries, imports waiting
// for their library, the addresses the host serves, the starts under way,
// and the undo record of an EE-requested load.

struct Iop_Module {
    int32_t id;
    int32_t base;
    int32_t size;
    int32_t argv;
    int32_t entry;
    int32_t gp;
    bool started;
    bool removable;
    bool stopped;
    int64_t hash;
    uint8_t name[32];
};
CORE_TYPE(Iop_Module, CORE_FIELD(id), CORE_FIELD(base), CORE_FIELD(size), CORE_FIELD(argv), CORE_FIELD(entry),
          CORE_FIELD(gp), CORE_FIELD(started), CORE_FIELD(removable), CORE_FIELD(stopped), CORE_FIELD(hash),
          CORE_FIELD(name))
struct Iop_Lib {
    uint8_t name[8];
    int16_t version;
    int32_t table;
    int32_t count;
    int32_t owner;
};
CORE_TYPE(Iop_Lib, CORE_FIELD(name), CORE_FIELD(version), CORE_FIELD(table), CORE_FIELD(count), CORE_FIELD(owner))
struct Iop_Import {
    uint8_t name[8];
    int16_t version;
    int32_t stub;
    int32_t fno;
};
CORE_TYPE(Iop_Import, CORE_FIELD(name), CORE_FIELD(version), CORE_FIELD(stub), CORE_FIELD(fno))
struct Hle_Stub {
    uint8_t name[8];
    int32_t fno;
    bool pending;
    int16_t version;
};
CORE_TYPE(Hle_Stub, CORE_FIELD(name), CORE_FIELD(fno), CORE_FIELD(pending), CORE_FIELD(version))
struct Iop_Patch {
    int32_t stub;
    int32_t words[2];
};
CORE_TYPE(Iop_Patch, CORE_FIELD(stub), CORE_FIELD(words))
struct Load_Frame {
    int32_t id;
    int32_t thid;
    int32_t waiter;
    int32_t result_at;
    bool ee;
    bool failed;
    int32_t gaps;
    int32_t result;
};
CORE_TYPE(Load_Frame, CORE_FIELD(id), CORE_FIELD(thid), CORE_FIELD(waiter), CORE_FIELD(result_at), CORE_FIELD(ee),
          CORE_FIELD(failed), CORE_FIELD(gaps), CORE_FIELD(result))
struct Failed_Path {
    core::Emu_String key;
    int8_t fails;
    bool retry;
    bool told;
};
CORE_TYPE(Failed_Path, CORE_FIELD(key), CORE_FIELD(fails), CORE_FIELD(retry), CORE_FIELD(told))
// The lists hold the live lists' own storage during an EE request (the
// request works on copies), so that a rollback gives each list back the very
// storage it had; outside a request the record is empty.
struct Load_Undo {
    core::Emu_Vector<Iop_Lib> libs;
    core::Emu_Vector<Iop_Import> pending;
    core::Emu_Map<int32_t, Hle_Stub> stubs;
    core::Emu_Vector<Iop_Module> modules;
    int32_t next_id;
    core::Emu_Vector<Sys_Block> blocks;
    Iop_Timr timr;
    Iop_Vblank vbl;
    // The scheduler's lists: only their storage is kept; what the request
    // left in them after the thread rollback goes back into it.
    core::Emu_Vector<Iop_Thread> threads;
    core::Emu_Vector<Iop_Sema> semas;
    core::Emu_Vector<Iop_Evf> evfs;
    core::Emu_Vector<Iop_Mbx> mbxs;
    core::Emu_Vector<Iop_Fpl> fpls;
    // The retry flag of each failed-image entry: a library that a failed
    // request registered, or a start that succeeded inside it, is gone with
    // the rollback and changed nothing that would let an image be tried again.
    core::Emu_Vector<uint8_t> retry;
};
CORE_TYPE(Load_Undo, CORE_FIELD(libs), CORE_FIELD(pending), CORE_FIELD(stubs), CORE_FIELD(modules), CORE_FIELD(next_id),
          CORE_FIELD(blocks), CORE_FIELD(timr), CORE_FIELD(vbl), CORE_FIELD(threads), CORE_FIELD(semas),
          CORE_FIELD(evfs), CORE_FIELD(mbxs), CORE_FIELD(fpls), CORE_FIELD(retry))
constexpr int32_t LOAD_DEPTH = 8;
struct Iop_Loader {
    core::Emu_Vector<Iop_Lib> libs;
    core::Emu_Vector<Iop_Import> pending;
    core::Emu_Map<int32_t, Hle_Stub> stubs;  // keyed by address & 0x1FFFFFFF
    core::Emu_Vector<Iop_Module> modules;
    int32_t next_id;
    Load_Frame frames[LOAD_DEPTH];
    int32_t depth;
    int32_t loading;
    Load_Undo ee_undo;
    Th_Mark ee_mark;
    core::Emu_Vector<Iop_Patch> ee_patches;
    core::Emu_Vector<Failed_Path> failed_paths;  // in the order first failed
};
CORE_TYPE(Iop_Loader, CORE_FIELD(libs), CORE_FIELD(pending), CORE_FIELD(stubs), CORE_FIELD(modules),
          CORE_FIELD(next_id), CORE_FIELD(frames), CORE_FIELD(depth), CORE_FIELD(loading), CORE_FIELD(ee_undo),
          CORE_FIELD(ee_mark), CORE_FIELD(ee_patches), CORE_FIELD(failed_paths))

extern Iop_Loader iop_loader;
// The game's own IOP modules are loaded (the setting IRX is not "0").
extern bool run_irx;

void loader_reset();
bool irx_hle_check(std::span<const uint8_t> image);
// The module id in the low word and the start result in the high word; -1
// in the low word when refused or failed.
int64_t iop_load(std::span<const uint8_t> image, const std::string& path, std::span<const uint8_t> args);
int32_t module_buffer_load(uint32_t addr);
struct Module_Place {
    Iop_Module module{};
    std::string error;  // empty on success
};
Module_Place module_place(std::span<const uint8_t> image, const Irx_Info& info, int32_t id);
void link_imports(uint32_t table_addr, const Irx_Table& table);
bool link_stub(uint32_t stub, const Iop_Lib& lib, uint32_t fno);
int32_t lib_register(uint32_t table_addr);
int32_t lib_release(uint32_t table_addr);
void module_drop(const Iop_Module& module);
void hle_host_stub(uint32_t addr, std::string_view name, uint32_t fno);
Iop_Module* module_find(int32_t id);

// Starts, stops and unloads.
Load_Frame& frame_push(int32_t id, bool ee);
void frame_pop(int32_t index);
int32_t frame_ee();
void frame_set_result(int32_t thid, int32_t r);
bool ee_start_failed();
void start_thread_end(int32_t thid);
void load_start_finish(int32_t thid);
uint32_t argv_build(std::string_view path, std::span<const uint8_t> args);
int32_t start_thread_create(Iop_Module& module, std::string_view path, std::span<const uint8_t> args);
std::string start_run(std::string_view name);
uint64_t start_module();
void start_drop(int32_t index, std::string_view reason);
int64_t module_stop(int32_t id, std::span<const uint8_t> args);
int32_t module_unload(int32_t id);

// Rollback of a failed EE request and the memory of failed images.
void undo_save(Load_Undo& undo);
void undo_restore();
// The EE request stands: the lists go back into their own storage and the
// record is emptied.
void undo_commit();
// Empties the record, the stub patches and the thread mark.
void undo_clear();
void load_failed(std::string_view key, std::string_view name, std::string_view reason);
bool failed_refused(std::string_view key, std::string_view name);
void failed_add(std::string_view key, std::string_view name);
void failed_paths_retry();
void failed_paths_clear();

// The host-served libraries: the library table by name and the call path
// from a stub address.
void hle_call(uint32_t addr, const Hle_Stub& stub);
uint64_t hle_fn(std::string_view name, uint32_t fno);
void iop_return(uint32_t v0);
uint64_t modload_fn(uint32_t fno);
uint64_t heaplib_fn(uint32_t fno);

// The interrupt-disable state of the running context: a handler run's (always
// off), the running thread's, or the loader's when no thread runs.
bool intr_off_get();
void intr_off_set(bool off);
// The other host-served libraries' dispatchers.
uint64_t sio2man_fn(uint32_t fno);
uint64_t sifcmd_fn(uint32_t fno);
uint64_t sifman_fn(uint32_t fno);
uint64_t libsd_fn(uint32_t fno);
uint64_t sdrdrv_fn(uint32_t fno);
uint64_t cdvdman_fn(uint32_t fno);
uint64_t ioman_fn(uint32_t fno);
// The services' part in the rollback of a failed load: each gets its saved
// copy and the memory the failed request allocated.
void vblank_undo(const Iop_Vblank& saved, std::span<const Sys_Block> dropped);
// Removes the RPC servers and queues whose records lie in the blocks.
void rpc_drop_in(std::span<const Sys_Block> blocks);

// Threads waiting for a module start (status Start).
int32_t th_block_start();
void th_start_wake(int32_t id, int32_t code);
bool th_start_waiting(int32_t id);

// ---------------------------------------------------------------------------
// IOP text: strings and buffers in IOP RAM (address & 0x1FFFFF, clipped at
// the end of RAM), the printf formatter, and the stdio and sysclib rows.

std::string_view iop_cstring(uint32_t addr);
std::span<const uint8_t> ram_bytes(uint32_t addr, uint64_t n);
std::span<uint8_t> ram_bytes_w(uint32_t addr, uint64_t n);
constexpr uint64_t FMT_LIST = 1ull << 32;
uint32_t iop_arg(int64_t& index, uint64_t list);
// Returns the count of every character the format produced; text stays
// valid until the next formatting call.
int32_t iop_format(std::string_view format, int64_t first, uint64_t list, std::string_view& text);
uint64_t stdio_fn(uint32_t fno);
uint64_t sysclib_fn(uint32_t fno);

// Completes the SIF packets that point into freed memory.
void sif_pool_drop_freed(std::span<const Sys_Block> blocks);
bool load_learned_file(const std::string& path);
// An IOP thread whose state cannot be resumed natively: its id and the
// reason; an empty reason when every thread can be.
struct Th_Check {
    int32_t id = 0;
    std::string reason;
};
Th_Check th_state_check();
void th_cross_resume();

}  // namespace ps2::iop
