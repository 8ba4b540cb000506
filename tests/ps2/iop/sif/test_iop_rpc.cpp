// RPC servers registered by IOP code: EE calls delivered to the serving
// thread and answered by its server loop, which server of an id takes a
// call, the buffer check, calls that wait while nobody takes them, the
// removal results, and the registry's clean-up when threads end and memory
// goes.
#include <gtest/gtest.h>

#include "core/core.h"
#include "tests/ps2/iop/sif/iop_side.h"

using namespace iop_side;
using namespace sif_test;
namespace mem = ps2::mem;

namespace {

constexpr uint32_t SID = 0x12340000u;

// The RPC end that answered the last call, if the queue holds one.
const Sif_Reply* last_end() {
    for (size_t i = sif::sif.replies.size(); i-- > 0;)
        if (cid_of(sif::sif.replies[i]) == 0x80000008u && buf_word(sif::sif.replies[i].p, 32) == 0x8000000Au)
            return &sif::sif.replies[i];
    return nullptr;
}

}  // namespace

TEST(IopRpc, ACallRunsOnTheServerThreadAndItsAnswerGoesBack) {
    fresh();
    const Server s = server(SID, 0);
    const uint32_t desc = bind(0x30000, SID);
    EXPECT_EQ(desc, SIF_DESC_BASE) << "an IOP server's id is bound like a host server's";
    call(desc, 7, request({0x11111111, 0x22222222, 0x33333333}), EE_DATA + 0x1000, 12, 0x30040);
    EXPECT_EQ(iop_rd32(NOTE), 7u);
    EXPECT_EQ(iop_rd32(NOTE + 4), 12u);
    EXPECT_EQ(iop_rd32(s.buf + 4), 0x22222222u);
    EXPECT_EQ(ee32(EE_DATA + 0x1000 + 8), 0x33333333u) << "the echo reached the EE";
    const Sif_Reply* end = last_end();
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(buf_word(end->p, 16 + 12), 0x30040u);
    EXPECT_EQ(buf_word(end->p, 16 + 20), desc);
    EXPECT_EQ(iop_rpc.calls, 1);
    EXPECT_FALSE(iop_rpc.queues[0].busy);
    EXPECT_EQ(th_find(s.thread)->status, Th_Status::Sleep) << "back in its loop";
    // IOP-side ends are due at the IOP's time, never before; a host server's
    // end is due at once.
    EXPECT_EQ(end->due, int64_t(pcpu::state.cycles) * 8);
    EXPECT_GT(end->due, int64_t(ps2::cpu::state.cycles));
    EXPECT_EQ(sif::sif.replies.front().due, int64_t(ps2::cpu::state.cycles)) << "the bind's end, the host's";
}

TEST(IopRpc, WhichServerOfAnIdTakesACall) {
    fresh();
    // The second server of the id sits on the queue registered first.
    const Server late = server(0x77, 1);
    const Server first_q = server(0x99, 2);
    sifcmd(17, {first_q.sd + 0x100, 0x77, server_fn(3), first_q.buf, 0, 0, late.qd});
    sifcmd(17, {first_q.sd + 0x200, 0x77, server_fn(4), first_q.buf, 0, 0, first_q.qd});
    EXPECT_EQ(iop_rpc.servers[rpc_find_server(0x77)].sd, late.sd) << "same queue: the earlier registration";
    // A server whose queue is missing ranks after all others.
    sifcmd(17, {late.sd, 0x55, server_fn(5), late.buf, 0, 0, 0x1234});
    sifcmd(17, {first_q.sd + 0x300, 0x55, server_fn(6), first_q.buf, 0, 0, first_q.qd});
    EXPECT_EQ(iop_rpc.servers[rpc_find_server(0x55)].sd, first_q.sd + 0x300);
    // Re-registering a record replaced its id and queue in place.
    EXPECT_EQ(iop_rpc.servers[0].sid, 0x55u);
    EXPECT_EQ(iop_rpc.servers[0].qd, 0x1234u);
    EXPECT_EQ(iop_rpc.n_servers, 5);
    EXPECT_EQ(rpc_find_server(0x66), -1);
}

TEST(IopRpc, RemovalResults) {
    fresh();
    const Server a = server(0x10, 0);
    sifcmd(17, {a.sd + 0x100, 0x11, server_fn(1), a.buf, 0, 0, a.qd});
    sifcmd(17, {a.sd + 0x200, 0x12, server_fn(2), a.buf, 0, 0, a.qd});
    const Server b = server(0x20, 3);
    struct Case {
        uint32_t fno, a0, a1, v0;
    } cases[] = {
        {24, a.sd + 0x100, a.qd, a.sd},           // the second on its queue: the first's
        {24, a.sd, a.qd, a.sd},                   // the first: itself
        {24, a.sd, a.qd, 0},                      // gone already
        {24, b.sd, a.qd, 0},                      // the wrong queue
        {25, b.qd, 0, a.qd},                      // the second queue: the first's
        {25, a.qd, 0, a.qd},                      // the first: itself
        {25, a.qd, 0, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(sifcmd(c.fno, {c.a0, c.a1}), c.v0) << c.fno << " " << std::hex << c.a0;
    EXPECT_EQ(iop_rpc.n_queues, 0);
    EXPECT_EQ(iop_rpc.n_servers, 0) << "a queue takes its servers";
}

TEST(IopRpc, TheBufferMustHoldTheCall) {
    struct Case {
        const char* what;
        uint32_t buf, size;
        bool fits;
    } cases[] = {
        {"in its block", 0, 0x800, true},
        {"past its block", 0, 0x801, false},
        {"65281 bytes", 0, 65281, false},
        {"free memory into a block", 0x1000, 0x180, false},
        {"wholly free memory", 0x1000, 0x80, true},
        {"below the kernel's floor", 0x20000 - 0x40, 0x10, false},
    };
    for (const Case& c : cases) {
        fresh();
        Server s = server(SID, 0);
        // A neighbour block from 0x1080 bytes past the server's block.
        const uint32_t hole = sys_alloc(uint32_t(Sys_Alloc::Low), 0x100, 0);
        sys_alloc(uint32_t(Sys_Alloc::Low), 0x100, 0);
        sys_free(hole);
        const uint32_t buffer = c.buf == 0 ? s.buf : c.buf == 0x1000 ? hole : c.buf;
        iop_wr32(s.sd + 8, buffer);
        const uint32_t desc = bind(0x30000, SID);
        std::vector<uint8_t> req(std::min<uint32_t>(c.size, SIF_DATA_SIZE), 0xAB);
        testing::internal::CaptureStderr();
        call(desc, 3, req, 0, 0);
        const std::string log = iop_test::captured_log();
        // The call is delivered all the same, with the size it may copy.
        EXPECT_EQ(iop_rd32(NOTE + 4), c.fits ? c.size : 0u) << c.what;
        EXPECT_EQ(log.find("do not fit the buffer") != std::string::npos, !c.fits) << c.what << "\n" << log;
        EXPECT_NE(last_end(), nullptr) << c.what;
    }
}

TEST(IopRpc, WaitingCallsAreKeptUntilTheThreadTakesThem) {
    fresh();
    // The serving thread waits on something else: calls pile up.
    const int32_t other = iop_test::start_thread(0x10000, 30, false);
    th_find(other)->status = Th_Status::Wait;
    const Server s = server(SID, 0, true, other);
    const uint32_t desc = bind(0x30000, SID);
    testing::internal::CaptureStderr();
    // At least 256 are kept, far past the 16 of a fixed table.
    for (uint32_t i = 0; i < 256; ++i) call(desc, i, {}, 0, 0, 0x30000 + 0x40 * i);
    EXPECT_EQ(iop_rpc.n_reqs, 256);
    std::string log = iop_test::captured_log();
    EXPECT_EQ(log.find("gets no RPC_END"), std::string::npos) << "the 17th and later calls are kept";
    EXPECT_NE(log.find("called while the server holds a request"), std::string::npos);
    testing::internal::CaptureStderr();
    call(desc, 999, {}, 0, 0);
    EXPECT_EQ(iop_test::captured_log(), core::fmt("iop: rpc %08x fno 999 gets no RPC_END\n", SID));
    // Taking them keeps their order.
    Iop_Rpc_Req r;
    ASSERT_TRUE(rpc_take(s.qd, r));
    EXPECT_EQ(r.fno, 0u);
    ASSERT_TRUE(rpc_take(s.qd, r));
    EXPECT_EQ(r.fno, 1u);
    EXPECT_TRUE(iop_rpc.queues[0].busy);
    EXPECT_EQ(rpc_queue_client(s.qd), 0x30040u);
}

TEST(IopRpc, AServerAnsweringZeroOrOutOfRangeCopiesNothing) {
    fresh();
    server(SID, 0, false);
    const uint32_t desc = bind(0x30000, SID);
    ee_words(EE_DATA + 0x1000, {0x5555});
    call(desc, 1, request({1}), EE_DATA + 0x1000, 4);
    EXPECT_EQ(ee32(EE_DATA + 0x1000), 0x5555u);
    EXPECT_NE(last_end(), nullptr);
    fresh();
    server(SID, 0);
    const uint32_t d2 = bind(0x30000, SID);
    testing::internal::CaptureStderr();
    call(d2, 2, request({1}), 0x01FFFFFC, 8);
    EXPECT_NE(iop_test::captured_log().find("out of range"), std::string::npos);
    EXPECT_NE(last_end(), nullptr);
}

TEST(IopRpc, EndingThreadsAndDroppedMemoryTakeTheirQueues) {
    fresh();
    const Server s = server(SID, 0);
    // The thread ends: its queue and servers go, and calls are the host's again.
    Iop_Thread* t = th_find(s.thread);
    t->status = Th_Status::Dormant;
    th_end(s.thread);
    EXPECT_EQ(iop_rpc.n_queues, 0);
    EXPECT_EQ(iop_rpc.n_servers, 0);
    testing::internal::CaptureStderr();
    const uint32_t desc = bind(0x30000, SID);
    EXPECT_EQ(desc, 0u) << "nobody serves the id now";
    iop_test::captured_log();
    // Dropped memory: servers whose buffer lies in it go, others stay.
    fresh();
    const Server a = server(0x10, 0);
    const Server b = server(0x20, 1);
    const uint32_t other = sys_alloc(uint32_t(Sys_Alloc::Low), 0x100, 0);
    iop_wr32(b.sd + 8, other);
    const Sys_Block dropped{int32_t(other), 0x100, 0};
    rpc_drop_in({&dropped, 1});
    EXPECT_EQ(iop_rpc.n_servers, 1);
    EXPECT_EQ(iop_rpc.servers[0].sd, a.sd);
    EXPECT_EQ(iop_rpc.n_queues, 2);
    const Sys_Block qblock{int32_t(a.block), 0x1000, 0};
    rpc_drop_in({&qblock, 1});
    EXPECT_EQ(iop_rpc.n_queues, 1);
    EXPECT_EQ(iop_rpc.n_servers, 0);
}

TEST(IopRpc, ExecRequestWithoutARequestIsReported) {
    fresh();
    const Server s = server(SID, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(sifcmd(21, {s.sd}), 0u);
    EXPECT_EQ(iop_test::captured_log(), core::fmt("iop: sceSifExecRequest(%x) with no request taken\n", s.sd));
    EXPECT_EQ(sifcmd(20, {s.qd}), 0u) << "nothing to take";
    EXPECT_EQ(sifcmd(14, {}), 0u);
}
