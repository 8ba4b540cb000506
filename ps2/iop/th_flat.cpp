// IOP threads in save states of the other CPU model. That model keeps every
// suspended IOP thread as a continuation (the guest call frames that were
// open and the host operation a blocked thread was inside) where this one
// keeps coroutines, whose host stacks no state can carry. This file checks
// whether a loaded state's continuations can be resumed here, and rebuilds
// each such thread's coroutine so that it finishes its operation and returns
// through its guest frames as the uninterrupted run would have.
#include <cstring>

#include "core/core.h"
#include "core/core_co.h"
#include "core/core_snap.h"
#include "ps2/iop/iop.h"
#include "ps2/iop/loader/loader.h"
#include "ps2/iop/sif/sif.h"
#include "ps2/iop/sound/sound.h"
#include "psx/cpu/cpu.h"

namespace ps2::iop {

namespace cpu = psx::cpu;

Flat_Ctx* th_intr_flat;

namespace {

// What a rebuilt coroutine owns: the thread, where to go on, and copies of
// the host slots and of the open frames (stored at the block's end).
struct Resume_Block {
    int32_t id;
    uint32_t pc;
    uint32_t frame_ret;
    uint8_t enter, v0, post, pad;
    int32_t n_frames;
    uint32_t pad2[3];
    Flat_Host host[4];
    Flat_Frame frames[1];
};
static_assert(offsetof(Resume_Block, frames) == 816);

// A guest run resumed in the middle: at most this many returns are followed
// before the run counts as lost, so that a corrupt state cannot spin.
constexpr int RUN_RETURNS = 1 << 16;

void run_until(uint32_t pc, uint32_t target) {
    cpu::frame_ret = target;
    cpu::jump_unknown(pc, pc);
    for (int i = 0; i < RUN_RETURNS; ++i) {
        const uint32_t ra = uint32_t(cpu::state.r[31]);
        if (ra == target || ra == 0) return;
        cpu::frame_ret = target;
        cpu::jump_unknown(ra, ra);
    }
    core::eprintf_line("iop: thread %d resumed run never reached %x", iop_sched.cur, target);
}

void flat_host(const Flat_Host& h) {
    switch (h.tag) {
        case 1: sif::rpc_resume(h.w); return;
        case 2: loader::iop_return(sound::sdr_handler_done(h.w[0], uint32_t(cpu::state.r[2]))); return;
        case 3:
            sif::rpc_exec_resume(h.w);
            loader::iop_return(0);
            return;
        default: cpu::fatalf("iop: flat continuation %d resumed", h.tag);
    }
}

void flat_run(const Resume_Block& b, bool jumped) {
    if (b.enter) {
        if (!jumped) return cpu::call(b.pc);
        cpu::frame_ret = 0;
        cpu::jump_unknown(b.pc, b.pc);
        for (int i = 0; i < RUN_RETURNS && cpu::state.r[31] != 0; ++i) cpu::call(uint32_t(cpu::state.r[31]));
        return;
    }
    const int32_t n = b.n_frames;
    uint32_t cont = b.pc;
    int32_t top = n;
    while (top > 0) {
        int32_t j = top - 1;
        while (j >= 0 && !b.frames[j].host && b.frames[j].kind != Flat_Kind::Cont) --j;
        if (j + 1 <= top - 1) {
            // The plain guest frames above j run on to the return that ends them.
            run_until(cont, j + 2 < n ? b.frames[j + 2].outer : b.frame_ret);
            top = j + 1;
            if (top == 0) return;
        }
        const Flat_Frame& f = b.frames[top - 1];
        if (f.kind == Flat_Kind::Cont) {
            flat_host(b.host[f.slot & 3]);
        } else if (f.kind == Flat_Kind::Base) {
            return;
        } else {
            cont = f.kind == Flat_Kind::Call ? f.ret : uint32_t(cpu::state.r[31]);
        }
        top -= 1;
    }
}

void flat_body(void* arg) {
    const Resume_Block& b = *static_cast<const Resume_Block*>(arg);
    Iop_Thread* t = th_find(b.id);
    if (!t) cpu::fatal("iop: a resumed thread is gone");
    Th_Context c = t->ctx;
    for (int i = 0; i < 32; i++) cpu::state.r[i] = int32_t(c.r[i]);
    cpu::state.hi = int32_t(c.hi);
    cpu::state.lo = int32_t(c.lo);
    cpu::cop0 = c.cop0;
    cpu::frame_ret = 0;
    cpu::tail_depth = 0;
    cpu::interp_top = nullptr;
    if (b.v0) cpu::state.r[2] = t->wake;
    if (b.post && iop_sched.resched) {
        iop_sched.resched = false;
        th_ready(*t, true);
        th_switch();
    }
    flat_run(b, th_find(b.id)->jumped);
    if (Iop_Thread* done = th_find(b.id)) th_stop(*done, false);
    for (;;) core::co_switch(host_co);
}

void flat_free(Flat_Ctx* f) {
    if (!f) return;
    f->~Flat_Ctx();
    core::mem_free(core::emu_allocator(), f);
}

}  // namespace

void th_snap() { CORE_SNAP_ADD_MODEL(&th_intr_flat, core::Snap_Model::Flat); }

Th_Check th_state_check() {
    if (th_intr_flat && !th_intr_flat->ended) return {0, "an IOP handler's run was open"};
    for (const Iop_Thread& t : iop_sched.threads) {
        const Flat_Ctx* f = t.flat.run;
        if (!f) continue;
        auto refuse = [&](const char* why) { return Th_Check{t.id, why}; };
        if (f->task) return refuse("an IOP game task's run was open");
        // The depth is the state's word: checked before anything is sized by it.
        if (f->depth < 0 || size_t(f->depth) > f->frames.size()) return refuse("an IOP run's call records are cut short");
        if (f->depth == 0) continue;
        const Flat_Frame* fr = f->frames.data();
        if (fr[0].kind == Flat_Kind::Cont) return refuse("an IOP continuation with no host call under it");
        if (fr[0].kind == Flat_Kind::Task) return refuse("an IOP game task's call was open");
        if (fr[0].host) {
            if (f->depth == 1) continue;
            if (fr[1].kind != Flat_Kind::Cont) return refuse("IOP host code was open under guest code");
        } else if (f->depth == 1) {
            continue;
        }
        for (int32_t k = 1; k < f->depth; ++k) {
            const Flat_Frame& x = fr[k];
            if (x.kind == Flat_Kind::Cont) {
                if (!fr[k - 1].host) return refuse("an IOP continuation with no host call under it");
                if (x.slot < 0 || x.slot >= f->hosts || x.slot >= 4) return refuse("an IOP continuation past the run's");
                const int32_t tag = f->host[x.slot].tag;
                if (tag < 1 || tag > 3) return refuse("an IOP continuation of a kind this build does not resume");
            } else if (x.kind == Flat_Kind::Task) {
                return refuse("an IOP game task's call was open");
            } else if (x.host && (k + 1 >= f->depth || fr[k + 1].kind != Flat_Kind::Cont)) {
                return refuse("IOP host code was open under guest code");
            }
        }
    }
    return {};
}

void th_cross_resume() {
    // The coroutines of the state's process do not exist in this one.
    iop_sched.intr_co = nullptr;
    host_co = nullptr;
    for (Iop_Thread& t : iop_sched.threads) {
        t.co = nullptr;
        Flat_Ctx* f = t.flat.run;
        if (!f) continue;
        const int32_t depth = std::max(0, std::min<int32_t>(f->depth, int32_t(f->frames.size())));
        const size_t size = offsetof(Resume_Block, frames) + sizeof(Flat_Frame) * size_t(depth);
        core::Coroutine* co = core::co_create_owned(flat_body, size, core::emu_allocator());
        auto* b = static_cast<Resume_Block*>(co->arg);
        std::memset(static_cast<void*>(b), 0, size);
        b->id = t.id;
        b->pc = f->pc;
        b->frame_ret = f->frame_ret;
        b->enter = f->enter;
        b->v0 = t.flat.v0;
        b->post = t.flat.post;
        b->n_frames = depth;
        std::memcpy(b->host, f->host, sizeof b->host);
        if (depth) std::memcpy(b->frames, f->frames.data(), sizeof(Flat_Frame) * size_t(depth));
        t.co = co;
        flat_free(f);
        t.flat = {};
    }
    if (th_intr_flat) {
        flat_free(th_intr_flat);
        th_intr_flat = nullptr;
    }
}

}  // namespace ps2::iop
