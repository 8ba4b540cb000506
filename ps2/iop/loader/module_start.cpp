// Starting, stopping and unloading IOP modules. A module's entry runs on a
// start thread of its own and its return value says whether the module
// stays. The EE's requests run the IOP synchronously, inside the EE's
// service call, until the start is over; IOP code's StartModule blocks the
// calling thread while the scheduler runs the start among the other threads.
// Starts under way form a stack of at most eight frames.
#include <cstring>

#include "core/core.h"
#include "ps2/cpu/cpu_calls.h"
#include "ps2/iop/loader/loader.h"
#include "ps2/iop/loader/loader_internal.h"
#include "ps2/iop/sif/sif.h"
#include "psx/cpu/cpu.h"

namespace ps2::iop::loader {

namespace cpu = psx::cpu;

namespace {

// Runs module entries on threads of their own and acts on what they return. For the EE, the caller
// pushes a frame with an undo record and ee_start drives the scheduler until frame_set_result
// reports the end. For IOP code, start_module pushes a plain frame and blocks the caller;
// load_start_finish later keeps or drops the module and wakes it. frame_set_result has to come
// before load_start_finish, which reads the result from the frame. A start that fails on the IOP
// path goes through start_drop.
constexpr uint32_t START_STACK = 8192;
constexpr int32_t START_PRIO = 8;
constexpr uint64_t START_IOP_BUDGET = 0x1000000;
// The EE clock counts eight cycles for one IOP cycle, so both budgets span the same time:
// 0x1000000 * 8 = 0x8000000.
constexpr uint64_t START_EE_BUDGET = 0x8000000;
constexpr int64_t START_SLICES = 0x10000;

uint64_t served(int32_t v0) { return TH_SERVED | uint32_t(v0); }
uint64_t iop_clock() { return uint64_t(cpu::state.cycles); }

int32_t frame_of(int32_t thid) {
    for (int32_t i = 0; i < iop_loader.depth; i++)
        if (iop_loader.frames[i].thid == thid) return i;
    return -1;
}

int64_t result_pair(int32_t low, int32_t high) { return int64_t(uint64_t(uint32_t(low)) | uint64_t(uint32_t(high)) << 32); }

// A start (or, with stop, a stop) thread at the module's entry with the
// argument block; 0 when its stack cannot be had.
int32_t entry_thread(const Iop_Module& m, uint32_t argv, bool stop) {
    const uint32_t stack = sys_alloc(uint32_t(Sys_Alloc::High), START_STACK, 0);
    if (stack == 0) return 0;
    Iop_Thread* t = th_new(uint32_t(m.entry), stack, int32_t(START_STACK), uint32_t(m.gp), START_PRIO);
    t->start = true;
    t->exit_delete = true;
    const int32_t argc = int32_t(iop_rd32(argv));
    // The sign of argc tells the shared entry what is asked: two arguments arrive as 2 for a start
    // and as -2 for a stop.
    t->ctx.r[4] = uint32_t(stop ? -argc : argc);
    t->ctx.r[5] = argv + 4;
    th_ready(*t, false);
    return t->id;
}

// Whether the address lies in a non-empty handler slot inside the blocks.
void count_in(std::span<const Sys_Block> blocks, uint32_t addr, int32_t& n) {
    if (addr != 0 && block_find(blocks, addr)) n++;
}

struct Drop_Counts {
    int32_t handlers = 0, stubs = 0, libraries = 0;
};

// Only counts, for the log line in start_drop. It has to run before module_drop, which removes the
// module's libraries from the list read here.
Drop_Counts drop_counts(std::span<const Sys_Block> blocks, const Iop_Module& module) {
    Drop_Counts c;
    for (const Iop_Timer& t : iop_timr.t) count_in(blocks, t.handler, c.handlers);
    for (const Iop_Intr& l : iop_timr.lines) count_in(blocks, l.handler, c.handlers);
    for (int32_t i = 0; i < iop_timr.nalarm; i++) count_in(blocks, iop_timr.alarms[i].handler, c.handlers);
    for (int32_t i = 0; i < iop_vbl.n; i++) count_in(blocks, iop_vbl.h[i].handler, c.handlers);
    for (const Iop_Module& m : iop_loader.modules) {
        if (m.id == module.id || m.size < 8) continue;
        const uint32_t base = uint32_t(m.base);
        // link_stub erases the record of a stub it links, so linked stubs are found by their code:
        // a j followed by a nop, tried at each word. 0x080048D0 and 0 in low memory lead to
        // 0x12340.
        for (uint32_t a = base; a + 8 <= base + uint32_t(m.size); a += 4) {
            const uint32_t w = iop_rd32(a), w2 = iop_rd32(a + 4);
            if ((w & 0xFC000000) != 0x08000000 || w2 != 0) continue;
            const uint32_t target = (w & 0x03FFFFFF) << 2 | ((a + 4) & 0xF0000000);
            if (target != 0 && block_find(blocks, target)) c.stubs++;
        }
    }
    for (const Iop_Lib& l : iop_loader.libs)
        if (l.owner == module.id) c.libraries++;
    return c;
}

}  // namespace

// A full stack is fatal, so callers test the depth first. An EE frame saves its undo record before
// the request changes anything, and the request then works on copies of the lists: module pointers
// taken earlier must be looked up again.
Load_Frame& frame_push(int32_t id, bool ee) {
    if (iop_loader.depth >= LOAD_DEPTH) cpu::fatal("iop: starts nested too deep");
    Load_Frame& f = iop_loader.frames[iop_loader.depth++];
    f = {};
    f.id = id;
    f.ee = ee;
    if (ee) {
        iop_loader.ee_mark = th_mark();
        iop_loader.ee_patches.clear();
        undo_save(iop_loader.ee_undo);
    }
    iop_loader.loading = id;
    return f;
}

// Any frame may end, not just the top one. With three frames, popping index 1 moves frame 2 down
// and clears slot 2, so indexes and references above the popped one become stale.
void frame_pop(int32_t index) {
    CORE_CHECK(index >= 0 && index < iop_loader.depth, "frame %d of %d", index, iop_loader.depth);
    for (int32_t i = index; i + 1 < iop_loader.depth; i++) iop_loader.frames[i] = iop_loader.frames[i + 1];
    iop_loader.depth -= 1;
    iop_loader.frames[iop_loader.depth] = {};
    iop_loader.loading = iop_loader.depth ? iop_loader.frames[iop_loader.depth - 1].id : 0;
}

int32_t frame_ee() {
    for (int32_t i = 0; i < iop_loader.depth; i++)
        if (iop_loader.frames[i].ee) return i;
    return -1;
}

void frame_set_result(int32_t thid, int32_t r) {
    const int32_t i = frame_of(thid);
    if (i < 0) return;
    Load_Frame& f = iop_loader.frames[i];
    f.result = r;
    if (f.ee) {
        iop_sched.start_done = true;
        iop_sched.start_result = r;
    }
}

bool ee_start_failed() {
    const int32_t i = frame_ee();
    return i >= 0 && iop_loader.frames[i].failed;
}

// One unserved call is enough to mark the start as failed, but the start still runs on until its
// end. Thread 0 means the EE's start.
int32_t frame_gap(int32_t thid) {
    const int32_t i = thid ? frame_of(thid) : frame_ee();
    if (i < 0) return 0;
    Load_Frame& f = iop_loader.frames[i];
    f.failed = true;
    return ++f.gaps;
}

// Called for a start thread that ends; without a frame the start is already settled. An IOP start
// is dropped at once. An EE start with no result yet is marked both failed and done, since
// start_run waits for done.
void start_thread_end(int32_t thid) {
    const int32_t i = frame_of(thid);
    if (i < 0) return;
    if (!iop_loader.frames[i].ee) {
        start_drop(i, "start thread stopped before it returned");
    } else if (!iop_sched.start_done) {
        iop_loader.frames[i].failed = true;
        iop_sched.start_done = true;
        iop_sched.start_result = 0;
    }
}

void load_start_finish(int32_t thid) {
    const int32_t i = frame_of(thid);
    if (i < 0 || iop_loader.frames[i].ee) return;
    const Load_Frame f = iop_loader.frames[i];
    // The result is written only while the caller is still blocked in its start; later the address
    // may hold something else.
    if (f.result_at && th_start_waiting(f.waiter)) iop_wr32(uint32_t(f.result_at), uint32_t(f.result));
    if (f.failed) {
        start_drop(i, "start called what the HLE lacks");
        return;
    }
    Iop_Module* m = module_find(f.id);
    if (!m) cpu::fatal("iop: a started module not loaded");
    m->removable = (f.result & 3) == 2;
    failed_paths_retry();
    frame_pop(i);
    if (ps2::cpu::debug_level > 0)
        core::eprintf_line("iop: %q at %x id %d started %x", module_name(*m), uint32_t(m->base), m->id,
                           uint32_t(f.result));
    // The drop erases the entry m points to, so the log comes before it and the wake uses the
    // frame copy.
    if ((f.result & 3) == 1) module_drop(*m);
    th_start_wake(f.waiter, f.id);
}

// Builds argc, the pointers, a null and the strings in one block. For path "a.irx" and arguments
// x, 0, y, c is 3 and the size 5 + 3 + 12 + 10 = 30: strings start at 20, 26 and 28. Clearing the
// block supplies the terminators. Empty arguments are skipped, so c may exceed argc. 0 means too
// large or no memory.
uint32_t argv_build(std::string_view path, std::span<const uint8_t> args) {
    uint64_t c = 1;
    for (uint8_t b : args) c += b == 0;
    if (!args.empty() && args.back() != 0) c += 1;
    const uint64_t size = path.size() + args.size() + 4 * c + 10;
    if (size > SYS_MAX_REQUEST) return 0;
    const uint32_t block = sys_alloc(uint32_t(Sys_Alloc::High), uint32_t(size), 0);
    if (block == 0) return 0;
    std::span<uint8_t> mem = ram_bytes_w(block, size);
    std::memset(mem.data(), 0, mem.size());
    uint32_t at = uint32_t(8 + 4 * c);
    uint32_t argc = 0;
    auto add = [&](std::span<const uint8_t> s) {
        iop_wr32(block + 4 + 4 * argc++, block + at);
        std::memcpy(mem.data() + at, s.data(), s.size());
        at += uint32_t(s.size()) + 1;
    };
    add(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(path.data()), path.size()));
    for (size_t i = 0; i < args.size();) {
        size_t j = i;
        while (j < args.size() && args[j] != 0) j++;
        if (j > i) add(args.subspan(i, j - i));
        i = j + 1;
    }
    iop_wr32(block, argc);
    return block;
}

int32_t start_thread_create(Iop_Module& module, std::string_view path, std::span<const uint8_t> args) {
    const uint32_t argv = argv_build(path, args);
    module.argv = int32_t(argv);
    if (argv == 0) return 0;
    const int32_t id = entry_thread(module, argv, false);
    if (id == 0) {
        sys_free(argv);
        module.argv = 0;
    }
    return id;
}

// Returns an empty text on success. Slices run until the start is done and no thread is ready, so
// threads it created get time too; a failed start ends the loop as soon as it is done. The
// deadline, the event limit and the slice count bound the wait.
std::string start_run(std::string_view name) {
    iop_sched.start_done = false;
    iop_catch_up(ps2::cpu::state.cycles);
    const uint64_t t0 = iop_clock();
    const uint64_t deadline = t0 + START_IOP_BUDGET;
    const uint64_t ee_limit = t0 * 8 + START_EE_BUDGET;
    int64_t n = 0;
    for (;;) {
        n++;
        th_schedule(std::min(deadline, iop_clock() + IOP_SLICE), true);
        if (iop_clock() >= deadline) break;
        if (iop_sched.start_done && ee_start_failed()) break;
        if (!iop_sched.budget) {
            if (iop_sched.start_done) break;
            const uint64_t next = iop_next_event();
            if (next >= ee_limit) break;
            // With no thread ready, time jumps to the next event. Adding 7 makes a division by
            // eight round up: an event at 17 is reached at IOP cycle 3, while 17 / 8 gives 2,
            // before the event.
            iop_catch_up(next + 7);
        }
        iop_run_events(iop_clock() * 8);
        if (n >= START_SLICES) break;
    }
    if (n > 1) core::eprintf_line("iop: start of %q ran %d slices", name, n);
    const int32_t name_id = int32_t(core::compat_name(name));
    // Not done with the budget used up means the thread is still busy; not done otherwise means it
    // waits for something that did not come. Done with other threads still busy counts as success.
    if (!iop_sched.start_done && iop_sched.budget) {
        core::compat_unknown(9, uint32_t(name_id), 0, 0, 0, 0);
        return "start ran out of its budget";
    }
    if (!iop_sched.start_done) {
        core::compat_unknown(10, uint32_t(name_id), 0, 0, 0, 0);
        return "start waits with no thread ready";
    }
    if (ee_start_failed()) return "start called what the HLE lacks";
    if (iop_sched.budget) {
        core::compat_unknown(11, uint32_t(name_id), 0, 0, 0, 0);
        core::eprintf_line("iop: threads of %q ran out of the budget", name);
    }
    return {};
}

std::string ee_start(int32_t thid, std::string_view name) {
    if (thid == 0) return "no memory";
    // Needs an EE frame already pushed. The thread is recorded before it runs because
    // frame_set_result finds the frame by it.
    iop_loader.frames[frame_ee()].thid = thid;
    return start_run(name);
}

uint64_t start_module() {
    const int32_t cur = iop_sched.cur;
    if (cur == 0) return served(-100);
    const int32_t id = int32_t(cpu::state.r[4]);
    const uint32_t name_at = uint32_t(cpu::state.r[5]);
    const uint32_t arglen = uint32_t(cpu::state.r[6]);
    const uint32_t args_at = uint32_t(cpu::state.r[7]);
    const uint32_t result_at = iop_rd32(uint32_t(cpu::state.r[29]) + 16);
    if (id == 2) {
        if (result_at) iop_wr32(result_at, 0);
        return served(2);
    }
    Iop_Module* m = module_find(id);
    if (!m) return served(-202);
    if (m->started) return served(-206);
    if (iop_loader.depth > 0) {
        const Load_Frame& top = iop_loader.frames[iop_loader.depth - 1];
        // A nested start may come from any thread during an EE request, otherwise only from the
        // newest start's own thread. That keeps the frames nested and the owner taken by
        // lib_register right.
        if (top.ee || top.thid == cur) {
            if (iop_loader.depth >= LOAD_DEPTH) {
                core::eprintf_line("iop: StartModule of %d: %d starts under way", id, LOAD_DEPTH);
                return 0;
            }
        } else {
            core::eprintf_line("iop: StartModule of %d from thread %d while another start runs", id, cur);
            return 0;
        }
    }
    const std::string path(name_at ? iop_cstring(name_at) : module_name(*m));
    const std::span<const uint8_t> args = arglen ? ram_bytes(args_at, arglen) : std::span<const uint8_t>();
    // The arguments are a view of IOP RAM. argv_build clears and fills a new block there, which
    // could cover them if they lie in free memory.
    const std::vector<uint8_t> arg_copy(args.begin(), args.end());
    const int32_t thid = start_thread_create(*m, path, arg_copy);
    if (thid == 0) {
        core::eprintf_line("iop: StartModule of %q: no memory", module_name(*m));
        return served(-400);
    }
    m->started = true;
    Load_Frame& f = frame_push(id, false);
    f.thid = thid;
    f.waiter = cur;
    f.result_at = int32_t(result_at);
    return served(th_block_start());
}

void start_drop(int32_t index, std::string_view reason) {
    const Load_Frame f = iop_loader.frames[index];
    frame_pop(index);
    Iop_Module* found = module_find(f.id);
    if (!found) cpu::fatal("iop: a started module not loaded");
    const Iop_Module m = *found;
    const std::string name(module_name(m));
    core::eprintf_line("iop: start of %q failed: %s", name, reason);
    // When another thread caused the drop, it is still running on its stack, so the block holding
    // that stack is left out below.
    const Iop_Thread* running = iop_sched.cur != f.thid ? th_find(iop_sched.cur) : nullptr;
    core::Emu_Vector<Sys_Block> blocks;
    for (const Sys_Block& b : sys_blocks) {
        const bool mine = (b.owner != 0 && b.owner == f.thid) || b.addr == m.base || (m.argv && b.addr == m.argv);
        if (!mine) continue;
        if (running && (running->stack & 0x1FFFFFFF) - uint32_t(b.addr) < uint32_t(b.size)) continue;
        blocks.push_back(b);
    }
    const Drop_Counts c = drop_counts(blocks, m);
    if (c.handlers || c.stubs || c.libraries)
        core::eprintf_line(
            "iop: %q dropped with %d handlers and %d stubs of other modules into its memory, kept as on retail, and %d "
            "libraries of its own, removed",
            name, c.handlers, c.stubs, c.libraries);
    th_kill_in(blocks, f.thid);
    sif::rpc_drop_in(blocks);
    module_drop(m);
    // module_drop has already freed the module and its argument block; freeing them here would do
    // it twice.
    for (const Sys_Block& b : blocks)
        if (b.addr != m.base && b.addr != m.argv) sys_free(uint32_t(b.addr));
    failed_add(core::fmt("%s#%016x", name, uint64_t(m.hash)), name);
    th_start_wake(f.waiter, -1);
}

int64_t module_stop(int32_t id, std::span<const uint8_t> args) {
    if (id == 2) return result_pair(2, 1);
    Iop_Module* m = module_find(id);
    // The mask leaves the high word 0: -202 becomes 0x00000000FFFFFF36, an error without a stop
    // result.
    if (!m) return -202 & 0xFFFFFFFFll;
    if (!m->started) return -207 & 0xFFFFFFFFll;
    if (m->stopped) return -208 & 0xFFFFFFFFll;
    if (!m->removable) return -211 & 0xFFFFFFFFll;
    const std::string name(module_name(*m));
    if (iop_loader.depth >= LOAD_DEPTH) {
        core::eprintf_line("iop: stop of %q refused: %d starts under way", name, LOAD_DEPTH);
        return -1 & 0xFFFFFFFFll;
    }
    frame_push(id, true);
    // The request works on a copy of the module list.
    m = module_find(id);
    int64_t result = -1 & 0xFFFFFFFFll;
    const uint32_t argv = argv_build("other", args);
    const std::string error = ee_start(argv ? entry_thread(*m, argv, true) : 0, name);
    if (!error.empty()) {
        load_failed("", name, error);
    } else {
        frame_pop(frame_ee());
        sys_free(argv);
        const int32_t r = iop_sched.start_result;
        if (ps2::cpu::debug_level > 0) core::eprintf_line("iop: %q id %d stop %x", name, id, uint32_t(r));
        // For a stop, 1 in the low two bits means the module agreed, and module_unload may then
        // remove it. Other values give -209. The lookup is repeated because the entry may have
        // changed the list.
        if ((r & 3) == 1) {
            if (Iop_Module* again = module_find(id)) again->stopped = true;
            result = result_pair(id, r);
        } else {
            result = result_pair(-209, r);
        }
        undo_commit();
    }
    iop_schedule_event();
    return result;
}

int32_t module_unload(int32_t id) {
    if (id == 2) return 2;
    Iop_Module* m = module_find(id);
    if (!m) return -202;
    // A module that was never started can go at once. A started one must be removable and already
    // stopped.
    if (m->started && !m->removable) return -211;
    if (m->started && !m->stopped) return -210;
    if (ps2::cpu::debug_level > 0) core::eprintf_line("iop: %q id %d unloaded", module_name(*m), id);
    module_drop(*m);
    return id;
}

}  // namespace ps2::iop::loader
