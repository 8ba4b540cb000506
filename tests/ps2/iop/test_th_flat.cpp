// IOP threads in states of the other CPU model: the check that refuses
// continuations this build cannot resume (each refusal with its thread),
// and resumed threads that finish their RPC or sound-driver operation and
// reach the same transcript as a run that was never interrupted.
#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "core/core_co.h"
#include "ps2/iop/sound/sound.h"
#include "tests/ps2/iop/sif/iop_side.h"

using namespace iop_side;
using namespace sif_test;

namespace {

constexpr uint32_t SID = 0x13570000u;

Flat_Ctx* new_flat() {
    void* p = core::mem_alloc(core::emu_allocator(), sizeof(Flat_Ctx), 16).memory;
    return new (p) Flat_Ctx{};
}
void free_flat(Flat_Ctx*& f) {
    if (!f) return;
    f->~Flat_Ctx();
    core::mem_free(core::emu_allocator(), f);
    f = nullptr;
}

Flat_Frame frame(Flat_Kind kind, bool host, int16_t slot = 0, uint32_t ret = 0) {
    return Flat_Frame{ret, 0, 0, 0, kind, host, slot};
}

// A request as the EE's call of the fixture's call() makes it.
Iop_Rpc_Req request_of(const Server& s, uint32_t desc, uint32_t fno, uint32_t size, uint32_t recv, uint32_t rsize) {
    return Iop_Rpc_Req{0, EE_PKT, 0, 0x30000, fno, size, recv, rsize, desc, SID, s.sd, s.qd};
}

// What the EE and the IOP saw: the RPC ends' payloads, the answers in EE
// memory and the server function's notes.
std::vector<uint32_t> transcript() {
    std::vector<uint32_t> t;
    for (const Sif_Reply& r : sif::sif.replies)
        if (cid_of(r) == 0x80000008u)
            for (size_t i = 0; i < 8; ++i) t.push_back(buf_word(r.p, 16 + 4 * i));
    for (uint32_t a = EE_DATA + 0x100; a < EE_DATA + 0x300; a += 4) t.push_back(ee32(a));
    for (uint32_t a = NOTE; a < NOTE + 32; a += 4) t.push_back(iop_rd32(a));
    return t;
}

// The host slot words of an RPC continuation.
Flat_Host rpc_slot(int32_t tag, uint32_t kind, uint32_t qd, uint32_t state, uint32_t ran, const Iop_Rpc_Req& r,
                   const Th_Context& regs) {
    Flat_Host h{};
    h.tag = tag;
    h.w[0] = kind;
    h.w[1] = qd;
    h.w[2] = state;
    h.w[3] = ran;
    std::memcpy(h.w + 4, &r, sizeof r);
    std::memcpy(h.w + 16, regs.r, sizeof regs.r);
    return h;
}

// The thread's coroutine as the loaded state's process had it: gone.
void forget_coroutine(Iop_Thread& t) {
    if (t.co) core::co_kill(t.co, core::emu_allocator());
    t.co = nullptr;
}

// The state of a server thread whose function has served call 5 (request
// a, 12 bytes back to EE_DATA + 0x100) and returned the buffer: the call
// taken off the queue, its end owed, the thread ready on no coroutine.
Iop_Thread& served_call(const Server& s, uint32_t desc, const std::vector<uint8_t>& a) {
    std::memcpy(psx::cpu::ram + s.buf, a.data(), a.size());
    iop_wr32(NOTE, 5);
    iop_wr32(NOTE + 4, 12);
    iop_rpc.queues[0].busy = true;
    iop_rpc.queues[0].cur = request_of(s, desc, 5, 12, EE_DATA + 0x100, 12);
    Iop_Thread& t = *th_find(s.thread);
    forget_coroutine(t);
    t.ctx.r[2] = s.buf;
    th_ready(t, false);
    return t;
}

}  // namespace

TEST(IopFlat, TheCheckRefusesWhatThisBuildCannotResume) {
    struct Case {
        const char* why;
        bool task;
        int32_t depth;
        std::vector<Flat_Frame> frames;
        int32_t tag = 1;
    };
    const std::vector<Case> cases = {
        {"", false, 0, {}},
        {"", false, 1, {frame(Flat_Kind::Base, true)}},
        {"", false, 2, {frame(Flat_Kind::Base, true), frame(Flat_Kind::Cont, false)}},
        {"", false, 3, {frame(Flat_Kind::Base, false), frame(Flat_Kind::Call, true), frame(Flat_Kind::Cont, false)}},
        {"an IOP game task's run was open", true, 0, {}},
        {"an IOP run's call records are cut short", false, 3, {frame(Flat_Kind::Base, true)}},
        {"an IOP run's call records are cut short", false, -1, {}},
        {"an IOP continuation with no host call under it", false, 1, {frame(Flat_Kind::Cont, false)}},
        {"an IOP game task's call was open", false, 1, {frame(Flat_Kind::Task, false)}},
        {"IOP host code was open under guest code", false, 2,
         {frame(Flat_Kind::Base, true), frame(Flat_Kind::Call, false)}},
        {"an IOP continuation with no host call under it", false, 3,
         {frame(Flat_Kind::Base, false), frame(Flat_Kind::Call, false), frame(Flat_Kind::Cont, false)}},
        {"an IOP continuation past the run's", false, 2,
         {frame(Flat_Kind::Base, true), frame(Flat_Kind::Cont, false, 1)}},
        {"an IOP continuation past the run's", false, 2,
         {frame(Flat_Kind::Base, true), frame(Flat_Kind::Cont, false, -3)}},
        {"an IOP continuation of a kind this build does not resume", false, 2,
         {frame(Flat_Kind::Base, true), frame(Flat_Kind::Cont, false)}, 4},
        {"an IOP game task's call was open", false, 2, {frame(Flat_Kind::Base, false), frame(Flat_Kind::Task, false)}},
        {"IOP host code was open under guest code", false, 3,
         {frame(Flat_Kind::Base, false), frame(Flat_Kind::Call, true), frame(Flat_Kind::Call, false)}},
        {"IOP host code was open under guest code", false, 2,
         {frame(Flat_Kind::Base, false), frame(Flat_Kind::Call, true)}},
    };
    for (const Case& c : cases) {
        fresh();
        const int32_t other = iop_test::start_thread(0x10000, 30, false);
        const int32_t id = iop_test::start_thread(0x10000, 30, false);
        Flat_Ctx* f = new_flat();
        f->task = c.task;
        f->depth = c.depth;
        f->hosts = 1;
        f->host[0].tag = c.tag;
        f->frames.assign(c.frames.begin(), c.frames.end());
        th_find(id)->flat.run = f;
        const Th_Check got = th_state_check();
        EXPECT_EQ(got.reason, c.why) << c.why << " depth " << c.depth;
        EXPECT_EQ(got.id, c.why[0] ? id : 0) << c.why;
        (void)other;
        free_flat(th_find(id)->flat.run);
    }
    // An open handler run is refused first, as thread 0.
    fresh();
    th_intr_flat = new_flat();
    EXPECT_EQ(th_state_check().reason, "an IOP handler's run was open");
    EXPECT_EQ(th_state_check().id, 0);
    th_intr_flat->ended = true;
    EXPECT_EQ(th_state_check().reason, "");
    free_flat(th_intr_flat);
}

TEST(IopFlat, WithoutContinuationsOnlyTheCoroutinesAreForgotten) {
    fresh();
    const Server s = server(SID, 0);
    Iop_Thread& t = *th_find(s.thread);
    forget_coroutine(t);
    const Iop_Thread before = t;
    th_cross_resume();
    EXPECT_EQ(t.co, nullptr);
    EXPECT_EQ(t.status, before.status);
    EXPECT_EQ(t.flat.run, nullptr);
}

// A server thread in its loop whose server function had answered: the end
// is sent and the loop serves the next call, as without the interruption.
TEST(IopFlat, AServerLoopFinishesItsRequest) {
    auto setup = [] {
        fresh();
        const Server s = server(SID, 0);
        return std::make_pair(s, bind(0x30000, SID));
    };
    const std::vector<uint8_t> a = request({1, 2, 3}), b = request({4, 5, 6});
    auto [s0, d0] = setup();
    call(d0, 5, a, EE_DATA + 0x100, 12);
    call(d0, 6, b, EE_DATA + 0x200, 12);
    const std::vector<uint32_t> want = transcript();

    auto [s, desc] = setup();
    // The state: the call delivered and served, its end owed.
    Iop_Thread& t = served_call(s, desc, a);
    Flat_Ctx* f = new_flat();
    f->depth = 2;
    f->hosts = 1;
    f->host[0] = rpc_slot(1, 0, s.qd, 2, 0, iop_rpc.queues[0].cur, t.ctx);
    f->frames.assign({frame(Flat_Kind::Base, true), frame(Flat_Kind::Cont, false)});
    t.flat.run = f;
    ASSERT_EQ(th_state_check().reason, "");
    th_cross_resume();
    EXPECT_EQ(t.flat.run, nullptr);
    iop_run_now();
    EXPECT_EQ(th_find(s.thread)->status, Th_Status::Sleep);
    call(desc, 6, b, EE_DATA + 0x200, 12);
    EXPECT_EQ(transcript(), want);
}

// A thread that took a request and ran it through sceSifExecRequest, then
// stores the call's result and returns: resumed after the server function,
// it sends the end, gets 0 back from the library and runs on.
TEST(IopFlat, AServerCallFinishesAndItsCallerRunsOn) {
    constexpr uint32_t TAKE = 0x3200, EXEC = 0x3208;
    auto setup = [](std::vector<uint32_t>& code_out, uint32_t& ret) {
        fresh();
        loader::hle_host_stub(TAKE, "sifcmd", 20);
        loader::hle_host_stub(EXEC, "sifcmd", 21);
        // The thread's queue and server records first, then its code.
        const uint32_t block = sys_alloc(uint32_t(Sys_Alloc::Low), 0x1000, 0);
        const uint32_t qd = block, sd = block + 0x40;
        std::vector<uint32_t> code = {
            0x03E08021,  // move s0, ra
            0x3C040000u | qd >> 16, 0x34840000u | (qd & 0xFFFF), 0x0C000000u | TAKE >> 2, 0,
            0x3C040000u | sd >> 16, 0x34840000u | (sd & 0xFFFF), 0x0C000000u | EXEC >> 2, 0,
            0xAC020000u | (NOTE + 16), 0x02000008, 0,  // sw v0, note; jr s0
        };
        const uint32_t at = iop_test::place_code(code);
        ret = at + 9 * 4;
        const int32_t id = iop_test::start_thread(at, 20, false);
        th_find(id)->status = Th_Status::Sleep;
        iop_wr32(NOTE + 16, 0xDEAD);
        Server s{block, qd, sd, block + 0x800, id};
        sifcmd(19, {qd, uint32_t(id)});
        sifcmd(17, {sd, SID, server_fn(0), s.buf, 0, 0, qd});
        code_out = code;
        return std::make_pair(s, bind(0x30000, SID));
    };
    const std::vector<uint8_t> a = request({7, 8, 9});
    std::vector<uint32_t> code;
    uint32_t ret = 0;
    auto [s0, d0] = setup(code, ret);
    call(d0, 5, a, EE_DATA + 0x100, 12);
    const std::vector<uint32_t> want = transcript();
    EXPECT_EQ(iop_rd32(NOTE + 16), 0u);
    EXPECT_EQ(th_find(s0.thread)->status, Th_Status::Dormant);

    auto [s, desc] = setup(code, ret);
    Iop_Thread& t = served_call(s, desc, a);
    Flat_Ctx* f = new_flat();
    f->depth = 3;
    f->hosts = 1;
    f->host[0] = rpc_slot(3, 1, s.qd, 0, 1, iop_rpc.queues[0].cur, t.ctx);
    f->frames.assign({frame(Flat_Kind::Base, false), frame(Flat_Kind::Call, true, 0, ret), frame(Flat_Kind::Cont, false)});
    t.flat.run = f;
    ASSERT_EQ(th_state_check().reason, "");
    th_cross_resume();
    iop_run_now();
    EXPECT_EQ(transcript(), want);
    EXPECT_EQ(th_find(s.thread)->status, Th_Status::Dormant) << "it ran on to its end";
}

// The sound driver's thread inside the game's handler of command 0x9000,
// just before the handler returns: resumed, it answers with the handler's
// v0 and its loop sends the end, as the uninterrupted call did.
TEST(IopFlat, ADriverHandlerFinishesItsCall) {
    const uint32_t handler_code[] = {
        0x8CA80000,  // lw t0, 0(a1)
        0x03E00008,  // jr ra
        0x00881021,  // addu v0, a0, t0
    };
    auto setup = [&] {
        fresh();
        const uint32_t h = iop_test::place_code(handler_code);
        pcpu::state.r[4] = 0x9000;
        pcpu::state.r[5] = int32_t(h);
        ps2::iop::sound::sdrdrv_fn(5);
        const uint32_t desc = bind(0x30000, 0x80000701u);
        call(desc, 0x80F0, request({0}), EE_DATA + 0x200, 4);  // makes the thread
        return std::make_pair(h, desc);
    };
    const std::vector<uint8_t> a = request({5});
    auto [h0, d0] = setup();
    call(d0, 0x9000, a, EE_DATA + 0x100, 8);
    const std::vector<uint32_t> want = transcript();
    EXPECT_EQ(ee32(EE_DATA + 0x100), 0x9005u);

    auto [h, desc] = setup();
    Iop_Thread& t = *th_find(ps2::iop::sound::iop_sdr.thread);
    const uint32_t d = t.entry, qd = d + 16, sd = d + 64, b = d + 256;
    std::memcpy(psx::cpu::ram + b, a.data(), a.size());
    Iop_Rpc_Queue& q = iop_rpc.queues[iop_rpc.n_queues - 1];
    ASSERT_EQ(q.qd, qd);
    q.busy = true;
    q.cur = Iop_Rpc_Req{0, EE_PKT, 0, 0x30000, 0x9000, 4, EE_DATA + 0x100, 8, desc, 0x80000701u, sd, qd};
    forget_coroutine(t);
    const Th_Context regs = t.ctx;
    t.ctx.r[4] = 0x9000;
    t.ctx.r[5] = int32_t(b);
    t.ctx.r[8] = 5;
    t.ctx.r[31] = 0x3300;
    th_ready(t, false);
    Flat_Ctx* f = new_flat();
    f->pc = h + 4;
    f->frame_ret = 0x3300;
    f->depth = 4;
    f->hosts = 2;
    f->host[0] = rpc_slot(1, 0, qd, 2, 0, q.cur, regs);
    f->host[1].tag = 2;
    f->host[1].w[0] = b;
    f->frames.assign({frame(Flat_Kind::Base, true), frame(Flat_Kind::Cont, true, 0), frame(Flat_Kind::Cont, false, 1),
                      frame(Flat_Kind::Call, false)});
    t.flat.run = f;
    ASSERT_EQ(th_state_check().reason, "");
    th_cross_resume();
    iop_run_now();
    EXPECT_EQ(transcript(), want);
    EXPECT_EQ(th_find(ps2::iop::sound::iop_sdr.thread)->status, Th_Status::Sleep) << "back in its loop";
}
