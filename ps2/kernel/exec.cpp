// Which program runs: its arguments and identity, the check that RAM still
// holds the program the native code was built from, ExecPS2 and
// LoadExecPS2 with the kernel reset they imply, the FLAT model's commit and
// resume, and the kernel trace (function entries, system calls, watches).
#include <algorithm>
#include <cstring>
#include <unordered_set>
#include <vector>
#include <xxhash.h>

#include "core/core.h"
#include "ps2/cpu/cpu_calls.h"
#include "ps2/iop/cards/cards.h"
#include "ps2/iop/cdvd/cdvd.h"
#include "ps2/iop/sif/sif.h"
#include "ps2/kernel/kernel_internal.h"
#include "ps2/mem/mem.h"

namespace ps2::kernel {

using cpu::state;

// exec_boot copies its verdict here so that state_text_check can put it back: k.exec belongs to
// the kernel state, and a loaded state brings its own values.
int64_t boot_text_hash = 0;
bool boot_text_ok = false;
uint8_t trace_on = 0;
bool trace_sys_on = false;

namespace {

// An empty set means that kind of trace is off; trace_init fills both from the environment.
std::unordered_set<uint32_t> g_trace_fns;
std::unordered_set<uint32_t> g_trace_sys;
// Both ends of the frame window are inclusive, and the defaults let every frame through.
uint64_t g_trace_lo = 0;
uint64_t g_trace_hi = ~0ull;

// Reads host memory directly with no bounds check, so text_lo..text_hi must already be known to
// lie in RAM. That is what text_ok records, and both callers test it first.
uint64_t text_hash_now() {
    return XXH3_64bits(mem::ram_base + cpu::text_lo, size_t(cpu::text_hi - cpu::text_lo));
}

// Hexadecimal digits without a prefix; underscores between digits are ignored.
bool parse_hex_item(std::string_view s, uint32_t& out) {
    // The value is kept in 64 bits so that a ninth significant digit shows up before it is cut to
    // 32: 1_0000_0000 reaches 0x100000000 and is refused.
    uint64_t v = 0;
    bool any = false;
    for (char c : s) {
        // A leading underscore is not skipped; it falls through to the digit test and fails the
        // item.
        if (c == '_' && any) continue;
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) return false;
        v = (v << 4) | uint64_t(d);
        if (v > 0xFFFFFFFFull) return false;
        any = true;
    }
    out = uint32_t(v);
    return any;
}

using core::trim;

// Adds to the set without clearing it, and passes over items that do not parse: "a, zz,10" adds
// 0xa and 0x10.
void hex_list(const std::string& text, std::unordered_set<uint32_t>& set) {
    size_t at = 0;
    // The comparison includes the end so that text after a last comma is still one item. For
    // "100," the second pass starts at 4, sees an empty item, which is refused, and stops.
    while (at <= text.size()) {
        size_t comma = text.find(',', at);
        std::string_view item = trim(std::string_view(text).substr(at, comma == std::string::npos ? std::string::npos : comma - at));
        uint32_t v;
        if (parse_hex_item(item, v)) set.insert(v);
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
}

// An unsigned number, decimal unless prefixed 0x, 0o, 0b, 0d or 0z: the value
// of the digits before the first that is not one, 0 when there are none.
uint64_t parse_frame(std::string_view s) {
    int base = core::number_base(s);
    uint64_t v = 0;
    for (char c : s) {
        int d = core::digit_value(c);
        if (d >= base) break;
        v = v * uint64_t(base) + uint64_t(d);
    }
    return v;
}

[[noreturn]] void exec_body_fail(uint32_t entry) { cpu::ee_fatal("program %08x started by ExecPS2 returned", entry); }

// First code on the stack that exec_start makes. The replaced coroutine could not be released
// while it was still running, so reap is called here, on the new stack.
void exec_body(void*) {
    reap();
    uint32_t entry = uint32_t(k.current->entry);
    cpu::call_thread_entry(entry);
    exec_body_fail(entry);
}

// Returns whether the native code may run for what RAM now holds, and switches the function table
// to match. The table and the log are touched only when the answer changes.
bool exec_text_check(uint32_t entry) {
    Exec_State& e = k.exec;
    if (e.text_ok) {
        bool same = int64_t(text_hash_now()) == e.text_hash;
        // text_off holds the previous verdict inverted: same text with text_off false, or
        // different text with text_off true, means nothing has changed.
        if (same == !e.text_off) return same;
        e.text_off = !same;
        cpu::fn_table_enable(same);
        if (same)
            core::eprintf_line("ee: exec %08x: text %08x-%08x is the recompiled program again; native", entry,
                               cpu::text_lo, cpu::text_hi);
        else
            core::eprintf_line("ee: exec %08x: text %08x-%08x differs from the recompiled program; interpreting", entry,
                               cpu::text_lo, cpu::text_hi);
        return same;
    }
    // Without a usable text range there is no hash to compare, so the program is interpreted, and
    // this is reported only the first time.
    if (e.text_off) return false;
    e.text_off = true;
    cpu::fn_table_enable(false);
    core::eprintf_line("ee: exec %08x: text %08x-%08x differs from the recompiled program; interpreting", entry,
                       cpu::text_lo, cpu::text_hi);
    return false;
}

// Keeps the current thread object and gives it a fresh coroutine. Control never comes back, so no
// destructor in the callers' frames runs; they must hold nothing that owns memory.
[[noreturn]] void exec_start(uint32_t entry, int32_t prog) {
    Thread* t = k.current;
    k.exec.prog = prog;
    t->entry = int32_t(entry);
    set_v0(cpu::sx32(entry));
    // The old coroutine is only noted here, because this function is still executing on its stack.
    k.exec.dead_co = t->co;
    t->co = core::co_create(exec_body, nullptr, core::emu_allocator());
    core::co_switch(t->co);
    cpu::ee_fatal("program replaced by ExecPS2 resumed");
}

// Plain integers with nothing to destroy, so load_exec can hold one while its stack is abandoned.
struct Exec_Load {
    uint32_t entry;
    int32_t prog;
};

void args_clear() {
    k.exec.argc = 0;
    k.exec.args_len = 0;
    std::memset(k.exec.args, 0, sizeof k.exec.args);
}

}  // namespace

// ---------------------------------------------------------------------------
// Arguments.

void args_add(std::string_view s, std::string_view label) {
    // Strings are packed one after another, each with its terminator, and args_len is the next
    // free byte. The terminator counts against the room: a single string of 255 characters fills
    // the 256 bytes exactly.
    Exec_State& e = k.exec;
    if (e.argc == ARGS_MAX || uint64_t(e.args_len) + s.size() + 1 > uint64_t(ARGS_BYTES))
        cpu::ee_fatal("%s: arguments past %d strings or %d bytes", label, ARGS_MAX, ARGS_BYTES);
    std::memcpy(e.args + e.args_len, s.data(), s.size());
    e.args[e.args_len + int32_t(s.size())] = 0;
    e.argc += 1;
    e.args_len += int32_t(s.size()) + 1;
}

// Copies the strings out of guest memory, so it must run before exec_reset wipes the scratchpad
// and before exec_ram_clear wipes RAM.
void args_read(uint32_t count, uint32_t argv, std::string_view label) {
    // Bounds the loop before any guest read. LoadExecPS2 has already added the path, so there only
    // 15 more fit, and args_add catches the sixteenth.
    if (count > uint32_t(ARGS_MAX)) cpu::ee_fatal("%s: %d arguments, past %d", label, count, ARGS_MAX);
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t a = mem::rd32(argv + 4 * i);
        Guest_String s = guest_cstring(a, 256);
        if (!s.ok) cpu::ee_fatal("%s: argument %d is not in RAM", label, i);
        args_add(s.text, label);
    }
}

// Lays out the block as the count at a, up to 16 string pointers from a + 4, and the packed
// strings at a + 68 (4 + 16 * 4). For "ab" and "c" the pointers are a + 68 and a + 71. Pointer
// slots past argc are left as they were.
void args_write(uint32_t a) {
    const Exec_State& e = k.exec;
    mem::wr32(a, uint32_t(e.argc));
    int32_t off = 0;
    for (int32_t i = 0; i < e.argc; ++i) {
        mem::wr32(a + 4 + 4 * uint32_t(i), a + 68 + uint32_t(off));
        off += int32_t(strnlen(reinterpret_cast<const char*>(e.args + off), size_t(e.args_len - off))) + 1;
    }
    std::span<uint8_t> dst = mem::ram_slice(a + 68, uint32_t(e.args_len));
    std::memcpy(dst.data(), e.args, size_t(e.args_len));
}

void exec_args_boot(std::string_view path) {
    args_clear();
    args_add(path, "boot");
}

void exec_prog_boot(std::span<const uint8_t> bytes) {
    // The identity is the low 32 bits of the file's hash. load_exec_program computes it the same
    // way, so loading the boot file again yields boot_prog.
    k.exec.boot_prog = k.exec.prog = int32_t(uint32_t(XXH3_64bits(bytes.data(), bytes.size())));
}

void exec_boot() {
    Exec_State& e = k.exec;
    // The range must be non-empty and end inside RAM; every later hash of the text relies on this.
    e.text_ok = cpu::text_lo < cpu::text_hi && cpu::text_hi <= mem::RAM_SIZE;
    if (!e.text_ok) {
        core::eprintf_line("ee: recompiled text %08x-%08x is not in RAM; a program started by ExecPS2 runs interpreted",
                           cpu::text_lo, cpu::text_hi);
    } else if (!mem::unpacked_text.empty() && mem::unpacked_addr < cpu::text_hi) {
        // Hash the text as it will be once the game has unpacked itself.
        std::vector<uint8_t> image(mem::ram_base, mem::ram_base + cpu::text_hi);
        // The image stops at text_hi, so unpacked bytes beyond it are cut off. With text_hi
        // 0x200000 and unpacked_addr 0x180000, at most 0x80000 bytes are copied.
        size_t room = image.size() > mem::unpacked_addr ? image.size() - mem::unpacked_addr : 0;
        std::memcpy(image.data() + mem::unpacked_addr, mem::unpacked_text.data(), std::min(room, mem::unpacked_text.size()));
        e.text_hash = int64_t(XXH3_64bits(image.data() + cpu::text_lo, size_t(cpu::text_hi - cpu::text_lo)));
        // The entry words are kept from the patched image, not from RAM, so that later checks
        // compare against the unpacked program.
        cpu::entries_keep(image);
    } else {
        e.text_hash = int64_t(text_hash_now());
        cpu::entries_keep(std::span<const uint8_t>(mem::ram_base, mem::RAM_SIZE));
    }
    boot_text_hash = e.text_hash;
    boot_text_ok = e.text_ok;
    // The hook gets true where a whole program or state has just been put in place, and false for
    // a mere FlushCache.
    if (mem::text_settle) mem::text_settle(true);
}

void text_check_flush() {
    // With the code watch each function follows its own words: the flush
    // compares what devices wrote since.
    if (mem::text_settle) return mem::text_settle(false);
    Exec_State& e = k.exec;
    // This check only ever goes from native to interpreted. Going back takes exec_text_check or a
    // state load.
    if (!e.text_ok || e.text_off) return;
    // Compares the kept function entry words rather than hashing the whole text, so a change
    // elsewhere in a function is not seen here.
    cpu::Entries_Changed c = cpu::entries_changed(std::span<const uint8_t>(mem::ram_base, mem::RAM_SIZE));
    if (c.changed == 0) return;
    e.text_off = true;
    cpu::fn_table_enable(false);
    core::eprintf_line(
        "ee: FlushCache at frame %d: text %08x-%08x differs from the recompiled program (%d of %d function entry "
        "words); interpreting",
        k.frame, cpu::text_lo, cpu::text_hi, c.changed, c.kept);
}

// Brings the kernel back to a single thread, the caller, whose coroutine must survive because it
// is running this code. The caller then replaces that coroutine through exec_start.
void exec_reset(std::string_view label) {
    if (cpu::in_interrupt) cpu::ee_fatal("%s from an interrupt handler", label);
    if (mod_depth > 0) cpu::ee_fatal("mod: %s in a mod's before or after hook", label);
    // These chains describe calls on stacks that are about to be dropped and will never unwind, so
    // both the live heads and the per-thread copies are cleared.
    mod_frame_top = nullptr;
    cpu::interp_top = nullptr;
    cpu::learned_top = nullptr;
    std::fill(std::begin(mod_frame_tops), std::end(mod_frame_tops), nullptr);
    std::fill(std::begin(cpu::interp_tops), std::end(cpu::interp_tops), nullptr);
    std::fill(std::begin(cpu::learned_tops), std::end(cpu::learned_tops), nullptr);
    reap();
    Thread* cur = k.current;
    cur->wakeups = 0;
    cur->prio = 0;
    for (int i = 0; i < THREAD_SLOTS; ++i) {
        Thread* t = k.threads[i];
        if (!t || t == cur) continue;
        // The coroutine goes before the thread object that holds the only pointer to it used here.
        if (t->co) core::co_kill(t->co, core::emu_allocator());
        free_thread(t);
        k.threads[i] = nullptr;
    }
    // One past the highest slot in use, now that only the current thread remains: id 5 gives 6,
    // and id 0 still gives 2.
    k.thread_end = std::max(cur->id, 1) + 1;
    kernel_objects_clear();
    k.heap_end = 0;
    std::memset(mem::spr, 0, mem::SPR_SIZE);
    event_schedule();
}

// RAM is left alone, since the new program is already there. If the text still matches, it counts
// as the boot program; otherwise its identity is 0.
void exec_ps2(uint32_t entry, uint32_t argc, uint32_t argv) {
    args_clear();
    args_read(argc, argv, "ExecPS2");
    exec_reset("ExecPS2");
    exec_start(entry, exec_text_check(entry) ? k.exec.boot_prog : 0);
}

void exec_ram_clear() {
    // The fill goes straight to host memory, past whatever notes guest writes, which is why the
    // pages have to be marked separately afterwards.
    std::memset(mem::ram_base + 0x82000, 0, mem::RAM_SIZE - 0x82000);
    mem::code_pages_clear_all();
}

// Reads and loads the program LoadExecPS2 names. Kept apart from the start,
// which never returns: the replaced coroutine's stack is dropped without
// running destructors, so nothing that owns memory may live there.
static Exec_Load load_exec_program(uint32_t filename, uint32_t argc, uint32_t argv) {
    args_clear();
    Guest_String name = guest_cstring(filename, 256);
    if (!name.ok) cpu::ee_fatal("LoadExecPS2: the filename is not in RAM");
    // name.text is only a view, while the path is still needed after RAM has been cleared, so it
    // is copied.
    std::string path(name.text);
    // The path becomes argument 0, ahead of the strings the caller passed.
    args_add(path, "LoadExecPS2");
    args_read(argc, argv, "LoadExecPS2");
    exec_reset("LoadExecPS2");
    iop::sif::fileio_reset();
    iop::cards::mcserv_reboot();
    std::vector<uint8_t> bytes;
    // Only names without a device, or starting with cdrom, are looked up on the disc. A name such
    // as mc0:/x ends the run without a lookup.
    bool plain = path.find(':') == std::string::npos || path.rfind("cdrom", 0) == 0;
    if (!plain || !iop::cdvd::disc_file(path, bytes, true))
        cpu::ee_fatal("LoadExecPS2: no ELF %s (the console would boot its browser)", path);
    // Must come before load_elf, or it would wipe the program just loaded.
    exec_ram_clear();
    mem::Elf_Load load = mem::load_elf(bytes);
    int32_t id = int32_t(uint32_t(XXH3_64bits(bytes.data(), bytes.size())));
    if (!load.ok) cpu::ee_fatal("LoadExecPS2: %s is not a loadable ELF (the console would boot its browser)", path);
    core::eprintf_line("kernel: LoadExecPS2 %s, entry %08x", path, load.entry);
    if (mem::text_settle) mem::text_settle(true);
    // Called for its effect on the function table; the result is not needed because the identity
    // comes from the file's hash.
    exec_text_check(load.entry);
    return {load.entry, id};
}

void load_exec(uint32_t filename, uint32_t argc, uint32_t argv) {
    Exec_Load l = load_exec_program(filename, argc, argv);
    exec_start(l.entry, l.prog);
}

// ---------------------------------------------------------------------------
// Moving a state between the native and the FLAT model.

Cross_Reason ee_cross_check(uint32_t mask) {
    if (flat.from) return {flat.from->id, "a thread switch was pending"};
    if (k.dead) return {k.dead->id, "a deleted thread was not yet freed"};
    if (flat.nest_depth > 0) return {current_thread_id(), "a guest call from the host was running"};
    for (int64_t i = 0; i < k.thread_end; ++i) {
        Thread* t = k.threads[i];
        // A dormant thread has no calls to rebuild, unless it is the current one.
        if (!t || (t->status == Thread_Status::Dormant && t != k.current)) continue;
        const Flat_Ctx& c = flat.ee[t->id & 255];
        if (c.depth >= 1792) return {t->id, "a thread's calls are past cpu.INTERP_DEPTH_MAX"};
        // depth counts open calls, and each needs its return record; with fewer records the call
        // chain could not be continued.
        if (int64_t(c.ret.size()) < int64_t(c.depth)) return {t->id, "a thread's call records are cut short"};
        for (int32_t j = 0; j < c.depth; ++j)
            if (uint32_t(c.ret[size_t(j)]) & mask) return {t->id, "a hooked call (a mod's) was open"};
    }
    return {};
}

// Null until it is set; cross_resume_body then ends the run for a thread that is not dormant.
void (*interp_resume)(Cross_Resume* block) = nullptr;

// Judges the loaded RAM against the boot program, not against whatever verdict the state carried.
static void state_text_check() {
    Exec_State& e = k.exec;
    e.text_hash = boot_text_hash;
    e.text_ok = boot_text_ok;
    e.text_off = false;
    if (mem::text_settle) mem::text_settle(true);
    cpu::Entries_Changed c{};
    if (e.text_ok) c = cpu::entries_changed(std::span<const uint8_t>(mem::ram_base, mem::RAM_SIZE));
    e.text_off = !e.text_ok || c.changed > 0;
    // Set unconditionally, because the table may still be in the mode of the run before the load.
    cpu::fn_table_enable(!e.text_off);
    if (e.text_ok && c.changed > 0)
        core::eprintf_line(
            "ee: FLAT state load at frame %d: text %08x-%08x differs from the recompiled program (%d of %d function "
            "entry words); interpreting",
            k.frame, cpu::text_lo, cpu::text_hi, c.changed, c.kept);
}

// Body of a rebuilt coroutine, run when its thread is first switched to. It finishes what the
// thread was in the middle of, lets the interpreter work off the saved calls, then goes on as an
// ordinary thread in thread_body.
static void cross_resume_body(void* arg) {
    Cross_Resume* b = static_cast<Cross_Resume*>(arg);
    reap();
    Thread* t = b->thread;
    // Only the current thread can have been stopped inside an event step, so it alone completes
    // the step, and then picks a thread again if the machine was idling.
    if (b->is_current) {
        cpu::in_interrupt = true;
        run_events_rest(nullptr, uint32_t(b->dirty), state.cycles, true);
        // flat_idle_wait overwrites the status register while idling; this puts the thread's own
        // value back.
        if (b->idle == Flat_Idle::On) state.cop0[cpu::COP0_STATUS] = uint32_t(b->idle_status);
        if (b->idle != Flat_Idle::None) reschedule();
    }
    // Delivered after any reschedule above, so that the result lands in v0 when this thread really
    // continues.
    if (b->owed) set_v0s(t->wait_result);
    if (t->status != Thread_Status::Dormant) {
        if (!interp_resume) cpu::ee_fatal("thread %d: no interpreter to resume its calls", t->id);
        interp_resume(b);
        switch (b->end) {
            case Flat_End::Call: cpu::ee_fatal("thread %d: a host call's run resumed as a thread", t->id);
            case Flat_End::Exec: cpu::ee_fatal("program %08x started by ExecPS2 returned", uint32_t(t->entry));
            case Flat_End::Main: cpu::ee_fatal("entry returned");
            // The thread's entry function returned. Reschedule comes back only once the thread is
            // made to run again, and thread_body takes over from there.
            case Flat_End::Thread:
                t->status = Thread_Status::Dormant;
                reschedule();
                break;
        }
    }
    thread_body(t);
}

// Gives each live thread a new coroutine holding a copy of its FLAT call records, and returns the
// one to switch to, or null without a current thread.
core::Coroutine* ee_cross_resume() {
    k.exec.dead_co = nullptr;
    state_text_check();
    for (int64_t i = 0; i < k.thread_end; ++i) {
        Thread* t = k.threads[i];
        if (!t) continue;
        // Cleared rather than killed: a coroutine pointer that came with a loaded state names no
        // stack of this run.
        t->co = nullptr;
        if (t->status == Thread_Status::Dormant && t != k.current) continue;
        const Flat_Ctx& c = flat.ee[t->id & 255];
        size_t depth = size_t(std::max(c.depth, 0));
        // Room for the two arrays behind the block, ret first and then sp: a depth of 10 needs 80
        // bytes.
        size_t extra = 2 * depth * sizeof(int32_t);
        core::Coroutine* co = core::co_create_owned(cross_resume_body, sizeof(Cross_Resume) + extra, core::emu_allocator());
        // The block starts at the first 16-byte boundary after the coroutine header: a header
        // ending at 0x1048 puts it at 0x1050. This must be the same address that cross_resume_body
        // receives as its argument.
        auto* b = reinterpret_cast<Cross_Resume*>(
            (reinterpret_cast<uintptr_t>(co) + sizeof(core::Coroutine) + 15) & ~uintptr_t(15));
        int32_t* words = reinterpret_cast<int32_t*>(b + 1);
        b->thread = t;
        b->pc = c.pc;
        b->depth = c.depth;
        b->enter = c.enter;
        b->back = c.back;
        b->end = c.end;
        b->ra = c.ra;
        b->ra_sp = c.ra_sp;
        b->ret = std::span<int32_t>(words, depth);
        b->sp = std::span<int32_t>(words + depth, depth);
        for (size_t j = 0; j < depth; ++j) {
            // Records missing from the state read as 0 instead of running past the end of the
            // vector.
            b->ret[j] = j < c.ret.size() ? c.ret[j] : 0;
            b->sp[j] = j < c.sp.size() ? c.sp[j] : 0;
        }
        b->owed = flat.wait[t->id & 255];
        b->is_current = t == k.current;
        // For other threads these fields are not filled in; cross_resume_body reads them only
        // under is_current.
        if (b->is_current) {
            b->dirty = flat.dirty;
            b->idle = flat.idle;
            b->idle_status = flat.idle_status;
        }
        t->co = co;
    }
    return k.current ? k.current->co : nullptr;
}

// Waits until some thread can run, moving time forward from event to event, and makes that thread
// current. Registers are not exchanged here; flat_commit does that.
static void flat_idle_wait() {
    // The status value is saved once, on the step from Owed to On, before the loop below
    // overwrites it.
    if (flat.idle == Flat_Idle::Owed) {
        flat.idle = Flat_Idle::On;
        flat.idle_status = int32_t(state.cop0[cpu::COP0_STATUS]);
    }
    for (;;) {
        Thread* t = pick();
        if (!t) {
            if (state.next_event == NO_EVENT) cpu::ee_fatal("deadlock: every thread waits and no event is pending");
            // No thread is ready, so the clock jumps: at cycle 1000 with the next event at 1500,
            // 500 idle cycles are counted and time becomes 1500.
            if (state.next_event > state.cycles) {
                idle_cycles += state.next_event - state.cycles;
                state.cycles = state.next_event;
            }
            state.cop0[cpu::COP0_STATUS] = STATUS_THREAD;
            run_events();
            // The event step can end the idle state itself, and then there is no status left to
            // restore.
            if (flat.idle == Flat_Idle::None) return;
            continue;
        }
        if (t != k.current) {
            if (flat.nest_depth > 0) cpu::ee_fatal("thread switch to %d in a nested guest call", t->id);
            if (!flat.sync) cpu::ee_fatal("thread switch to %d outside a syscall or events check", t->id);
            if (k.current && k.current->status == Thread_Status::Run) k.current->status = Thread_Status::Ready;
            // Only the first thread left is remembered, since the live registers are still its
            // own. After A to B to C without a commit they must be saved to A; B's were never
            // loaded.
            if (!flat.from) flat.from = k.current;
            k.current = t;
            t->status = Thread_Status::Run;
        }
        break;
    }
    if (flat.idle != Flat_Idle::None) {
        state.cop0[cpu::COP0_STATUS] = uint32_t(flat.idle_status);
        flat.idle = Flat_Idle::None;
    }
}

// Completes a pending switch at a boundary: saves the registers of the thread left, loads those of
// the current one, then delivers an owed wait result. Inside a nested guest call it does nothing.
void flat_commit() {
    if (flat.nest_depth > 0) return;
    if (flat.idle != Flat_Idle::None) flat_idle_wait();
    flat.sync = false;
    Thread* from = flat.from;
    flat.from = nullptr;
    // If the switches led back to the same thread, the live registers are already right.
    if (from && from != k.current) {
        // A thread that deleted itself has no registers worth saving, and can be freed now that it
        // has been left.
        if (from == k.dead) {
            k.dead = nullptr;
            free_thread(from);
        } else {
            from->regs = state;
        }
        cpu::cpu_restore(&k.current->regs);
    }
    Thread* cur = k.current;
    // Must follow the register load, or the result would go into the previous thread's v0 and be
    // lost to this one.
    if (cur && flat.wait[cur->id & 255]) {
        flat.wait[cur->id & 255] = false;
        set_v0s(cur->wait_result);
    }
}

// ---------------------------------------------------------------------------
// Trace.

void trace_init() {
    g_trace_fns.clear();
    g_trace_sys.clear();
    hex_list(core::env_get("TRACE"), g_trace_fns);
    trace_on = g_trace_fns.empty() ? 0 : 1;
    hex_list(core::env_get("TRACE_SYS"), g_trace_sys);
    trace_sys_on = !g_trace_sys.empty();
    std::string w = core::env_get("WATCH");
    size_t colon = w.find(':');
    uint32_t addr = 0, len = 4;
    // WATCH is address or address:length, both in hexadecimal without 0x; 100000:10 watches 16
    // bytes. A length that does not parse leaves the default of 4.
    if (parse_hex_item(std::string_view(w).substr(0, colon), addr)) {
        if (colon != std::string::npos) {
            uint32_t l;
            if (parse_hex_item(std::string_view(w).substr(colon + 1), l)) len = l;
        }
        // Drops the top four address bits, so 0x20100000 watches the same place as 0x00100000.
        mem::watch_lo = addr & 0x0FFFFFFF;
        mem::watch_len = len;
        mem::fast_lim = 0;
        mem::watch_on = 1;
    }
    std::string f = core::env_get("TRACE_FRAMES");
    g_trace_lo = 0;
    g_trace_hi = ~0ull;
    // "100-200" covers both end frames, "100" alone runs from frame 100 onward, and "-200" starts
    // at 0.
    if (!f.empty()) {
        size_t dash = f.find('-');
        g_trace_lo = parse_frame(std::string_view(f).substr(0, dash));
        if (dash != std::string::npos) g_trace_hi = parse_frame(std::string_view(f).substr(dash + 1));
    }
}

bool trace_frame_in_window() { return uint64_t(k.frame) >= g_trace_lo && uint64_t(k.frame) <= g_trace_hi; }
bool trace_sys_has(uint32_t n) { return g_trace_sys.count(n) != 0; }

// Common end of every trace line. The stack part is a guess at the callers: it lists aligned words
// that fall inside the text, so stale values can appear among real return addresses.
static std::string tail() {
    uint32_t sp = reg_w(29);
    std::string out = core::fmt(" ra %x thread %d frame %d cyc %d stack", reg_w(31), current_thread_id(), k.frame,
                                state.cycles);
    // The mask turns sp into a word-aligned RAM offset: 0x20100006 becomes 0x100004. The scan
    // stops after 128 words or at the end of RAM.
    for (uint32_t a = sp & 0x1FFFFFC, n = 0; n < 128 && a + 4 <= mem::RAM_SIZE; ++n, a += 4) {
        uint32_t w = mem::ram_load<uint32_t>(a);
        if (w % 4 == 0 && w >= cpu::text_lo && w < cpu::text_hi) out += core::fmt(" %x", w);
    }
    return out;
}

void trace_call(uint32_t address) {
    // Marked ahead of the filters, so it happens whether or not the call is printed.
    cpu::spin_dirty |= 1;
    if (!g_trace_fns.count(address) || !trace_frame_in_window()) return;
    core::eprint_line(core::fmt("trace f_%08x a0 %x a1 %x a2 %x a3 %x", address, reg_w(4), reg_w(5), reg_w(6), reg_w(7)) +
                      tail());
}

void trace_syscall(int32_t n, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3) {
    // Only the frame window is tested here; choosing the system call by number is trace_sys_has's
    // part.
    if (!trace_frame_in_window()) return;
    core::eprint_line(core::fmt("syscall %x a0 %x a1 %x a2 %x a3 %x", n, a0, a1, a2, a3) + tail());
}

// value16 must point at 16 readable bytes; they are copied out, so no alignment is needed.
void watch_hit(uint32_t address, const void* value16) {
    if (!trace_frame_in_window()) return;
    cpu::u128 v;
    std::memcpy(&v, value16, 16);
    uint64_t lo = uint64_t(v), hi = uint64_t(v >> 64);
    // When the upper half is set, the lower half is padded to 16 digits to keep its place: 1 and 2
    // print as 10000000000000002.
    std::string value = hi ? core::fmt("%x%016x", hi, lo) : core::fmt("%x", lo);
    core::eprint_line(core::fmt("watch %08x = %s", address, value) + tail());
}

}  // namespace ps2::kernel
