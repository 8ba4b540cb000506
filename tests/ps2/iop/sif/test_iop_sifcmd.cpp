// sifcmd and sifman for IOP code: handler tables and the commands they
// run, commands and DMA to the EE with their sizes and due times, the RPC
// client packets' pool, binds and calls to EE servers with their ends, and
// what happens when a client's memory goes.
#include <gtest/gtest.h>

#include "core/core.h"
#include "tests/ps2/iop/sif/iop_side.h"

using namespace iop_side;
using namespace sif_test;
namespace mem = ps2::mem;

namespace {

constexpr uint32_t CLIENT = 0x5000;
constexpr uint32_t TAB = 0x6000;

// An RPC end from the EE for an IOP client, as the EE's library sends it.
void ee_end(uint32_t client, uint32_t cmd, uint32_t server = 0, uint32_t buf = 0) {
    send_cmd(0x80000008u, 0, {0, 0, 0, client, cmd, server, buf, buf});
}

// A handler that stores a0 and a1 at NOTE and NOTE + 4.
uint32_t note_handler() {
    const uint32_t code[] = {0xAC040000u | NOTE, 0xAC050000u | (NOTE + 4), 0x03E00008u, 0};
    return iop_test::place_code(code);
}

}  // namespace

TEST(IopSifcmd, HandlerTablesAndTheirIndexes) {
    fresh();
    EXPECT_EQ(sifcmd(8, {TAB, 4}), 0u);
    EXPECT_EQ(sifcmd(8, {TAB, 4}), TAB) << "the previous table";
    struct Case {
        uint32_t cid;
        int32_t v0;
    } cases[] = {
        {0x80000000u + 31, 0}, {0x80000000u + 32, -1}, {3, 0}, {4, -1}, {0xFFFFFFFFu, -1},
    };
    for (const Case& c : cases) EXPECT_EQ(int32_t(sifcmd(10, {c.cid, 0x7000, 0x99})), c.v0) << std::hex << c.cid;
    EXPECT_EQ(iop_sifcmd.sys[31].func, 0x7000u);
    EXPECT_EQ(iop_rd32(TAB + 24), 0x7000u);
    EXPECT_EQ(iop_rd32(TAB + 28), 0x99u);
    EXPECT_EQ(iop_rd32(TAB + 32), 0u) << "the entry past the table is untouched";
    sifcmd(11, {3});
    EXPECT_EQ(iop_rd32(TAB + 24), 0u);
    EXPECT_EQ(iop_rd32(TAB + 28), 0x99u);
    // A table whose entries would run past IOP RAM: the 32-bit address would
    // wrap, so the entry does not exist.
    sifcmd(8, {0x1FFFF0, 0x40000000});
    EXPECT_EQ(int32_t(sifcmd(10, {2, 0x7000, 0})), -1);
    EXPECT_EQ(int32_t(sifcmd(10, {0x20000000, 0x7000, 0})), -1);
    EXPECT_EQ(int32_t(sifcmd(10, {1, 0x7000, 0})), 0);
    sif_set_reg(0x80000002u, 7);
    EXPECT_EQ(sifcmd(6, {0x22}), 7u) << "software register 2, the EE's own";
}

TEST(IopSifcmd, RegisteredHandlersRunTheEesCommands) {
    fresh();
    const uint32_t h = note_handler();
    sifcmd(8, {TAB, 8});
    sifcmd(10, {5, h, 0x1234});
    send_cmd(5, 0, {0xAA});
    EXPECT_EQ(iop_rd32(NOTE), SIF_CMD_BUF);
    EXPECT_EQ(iop_rd32(NOTE + 4), 0x1234u);
    sifcmd(10, {0x80000012u, h, 0x77});
    send_cmd(0x80000012u, 0, {});
    EXPECT_EQ(iop_rd32(NOTE + 4), 0x77u);
    // A cleared handler leaves the command to the host.
    sifcmd(11, {0x80000012u});
    testing::internal::CaptureStderr();
    send_cmd(0x80000012u, 0, {});
    EXPECT_EQ(iop_test::captured_log(), "sif: unhandled command 80000012\n");
}

TEST(IopSifcmd, CommandsToTheEeAndTheirSizes) {
    fresh();
    constexpr uint32_t PK = 0x8000, EXTRA = 0x8100;
    psx::cpu::state.cycles = 20000;  // the IOP ahead of the EE
    for (uint32_t i = 0; i < 64; ++i) psx::cpu::ram[EXTRA + i] = uint8_t(i);
    struct Case {
        uint32_t psize, sent;
    } cases[] = {{8, 16}, {0x140, 0x40}, {16, 16}, {0x20, 0x20}, {0x105, 16}};
    for (const Case& c : cases) {
        const size_t before = sif::sif.replies.size();
        const uint32_t id = sifcmd(12, {0x1234, PK, c.psize, EXTRA, EE_DATA + 0x100, 24});
        ASSERT_EQ(sif::sif.replies.size(), before + 1);
        const Sif_Reply& r = sif::sif.replies.back();
        EXPECT_EQ(r.p.size(), c.sent) << std::hex << c.psize;
        EXPECT_EQ(buf_word(r.p, 0), c.sent | 24u << 8);
        EXPECT_EQ(buf_word(r.p, 4), EE_DATA + 0x100);
        EXPECT_EQ(buf_word(r.p, 8), 0x1234u);
        EXPECT_EQ(id, iop_sifcmd.dma_id);
    }
    EXPECT_EQ(ee32(EE_DATA + 0x100 + 20), 0x17161514u);
    EXPECT_EQ(ee32(EE_DATA + 0x100 + 24), 0u) << "exactly the extra size";
    // Sends are in order and never due before the IOP's own time.
    for (size_t i = 1; i < sif::sif.replies.size(); ++i)
        EXPECT_GE(sif::sif.replies[i].due, sif::sif.replies[i - 1].due);
    EXPECT_EQ(sif::sif.replies.back().due, int64_t(psx::cpu::state.cycles - 200) * 8);
}

TEST(IopSifman, TransfersTheirCallbacksAndDueTimes) {
    fresh();
    constexpr uint32_t LIST = 0x8000, SRC = 0x8400;
    for (uint32_t i = 0; i < 0x100; ++i) psx::cpu::ram[SRC + i] = uint8_t(i ^ 0x5A);
    const uint32_t h = note_handler();
    const int64_t start = std::max<int64_t>(psx::cpu::state.cycles * 8, ps2::cpu::state.cycles);
    struct Case {
        uint32_t bytes;
        int64_t after;  // the due time past the previous one's
    } cases[] = {{2, 8}, {100, 200}, {0, 8}};
    int64_t last = start;
    for (const Case& c : cases) {
        const uint32_t dst = EE_DATA + 0x400;
        iop_wr32(LIST, SRC);
        iop_wr32(LIST + 4, dst);
        iop_wr32(LIST + 8, c.bytes);
        const uint32_t id = sifman(32, {LIST, 1, h, c.bytes});
        const Sif_Dma_Cb& cb = iop_sifcmd.dma_cb[iop_sifcmd.n_dma_cb - 1];
        EXPECT_EQ(cb.id, id);
        EXPECT_EQ(cb.due - last, c.after) << c.bytes;
        last = cb.due;
    }
    EXPECT_EQ(ee32(EE_DATA + 0x400), 0x59585B5Au);
    // Status: the first pending 0, later ones 1, others -1.
    const uint32_t first = iop_sifcmd.dma_cb[0].id, second = iop_sifcmd.dma_cb[1].id;
    EXPECT_EQ(int32_t(sifman(8, {first})), 0);
    EXPECT_EQ(int32_t(sifman(8, {second})), 1);
    EXPECT_EQ(int32_t(sifman(8, {0x999})), -1);
    EXPECT_EQ(sif_next_due_iop(), uint64_t(iop_sifcmd.dma_cb[0].due));
    // The first callback runs when its time comes, with its argument.
    sif_dma_run(uint64_t(iop_sifcmd.dma_cb[0].due));
    EXPECT_EQ(iop_rd32(NOTE), 2u);
    EXPECT_EQ(iop_sifcmd.n_dma_cb, 2);
    EXPECT_EQ(int32_t(sifman(8, {first})), -1);
    EXPECT_EQ(int32_t(sifman(8, {second})), 0);
    // Counts past 32, and a 33rd callback, are refused.
    EXPECT_EQ(sifman(7, {LIST, 33}), 0u);
    EXPECT_EQ(sifman(32, {LIST, 33, h, 0}), 0u);
    while (iop_sifcmd.n_dma_cb < SIF_DMA_CBS) sifman(32, {LIST, 0, h, 0});
    const uint32_t id = iop_sifcmd.dma_id;
    EXPECT_EQ(sifman(32, {LIST, 1, h, 0}), 0u);
    EXPECT_EQ(iop_sifcmd.dma_id, id);
    EXPECT_EQ(sifman(5, {}), 1u);
    EXPECT_EQ(sifman(29, {}), 1u);
    EXPECT_EQ(sifman_fn(9), 0u);
}

TEST(IopSifman, ACommandAmongTheRecordsGoesOnTheQueue) {
    fresh();
    constexpr uint32_t LIST = 0x8000, PK = 0x8400;
    iop_wr32(PK, 16);
    iop_wr32(PK + 8, 0x4321);
    iop_wr32(LIST, PK);
    iop_wr32(LIST + 4, sif::sif.ee_buf);
    iop_wr32(LIST + 8, 16);
    const size_t before = sif::sif.replies.size();
    sifman(32, {LIST, 1, note_handler(), 0});
    ASSERT_EQ(sif::sif.replies.size(), before + 1);
    EXPECT_EQ(cid_of(sif::sif.replies.back()), 0x4321u);
    EXPECT_GE(iop_sifcmd.dma_cb[0].due, sif::sif.replies.back().due) << "not done before its packet is due";
}

TEST(IopRpcClient, BindCallAndTheirEnds) {
    fresh();
    // A bind that does not wait: the packet is out until the EE's end.
    EXPECT_EQ(sifcmd(15, {CLIENT, 0x80001234u, 1}), 0u);
    const uint32_t pkt = iop_rd32(CLIENT);
    ASSERT_NE(pkt, 0u);
    const Sif_Reply& bind_pkt = sif::sif.replies.back();
    EXPECT_EQ(cid_of(bind_pkt), 0x80000009u);
    EXPECT_EQ(bind_pkt.p.size(), 64u);
    EXPECT_EQ(buf_word(bind_pkt.p, 32), 0x80001234u);
    EXPECT_EQ(buf_word(bind_pkt.p, 48), 1u);
    EXPECT_EQ(sifcmd(18, {CLIENT}), 1u);
    ee_end(CLIENT, 0x80000009u, 0xABC00, 0xABD00);
    EXPECT_EQ(iop_rd32(CLIENT + 36), 0xABC00u);
    EXPECT_EQ(iop_rd32(CLIENT + 20), 0xABD00u);
    EXPECT_EQ(sifcmd(18, {CLIENT}), 0u) << "the packet went back to the pool";
    // A call with an end function: the function runs at the end.
    iop_wr32(CLIENT + 20, EE_DATA);
    for (uint32_t i = 0; i < 16; ++i) psx::cpu::ram[0x8000 + i] = uint8_t(0xC0 + i);
    const uint32_t h = note_handler();
    EXPECT_EQ(sifcmd(16, {CLIENT, 3, 1, 0x8000, 16, 0x8100, 16, h, 0x4444}), 0u);
    EXPECT_EQ(ee32(EE_DATA + 12), 0xCFCECDCCu) << "the send data went to the EE buffer";
    const Sif_Reply& call_pkt = sif::sif.replies.back();
    EXPECT_EQ(cid_of(call_pkt), 0x8000000Au);
    EXPECT_EQ(buf_word(call_pkt.p, 0), 64u | 16u << 8);
    EXPECT_EQ(buf_word(call_pkt.p, 52), 0xABC00u);
    ee_end(CLIENT, 0x8000000Au);
    EXPECT_EQ(iop_rd32(NOTE), 0x4444u);
    // A call that neither waits nor has an end function gets no end: its
    // packet goes back to the pool at once.
    EXPECT_EQ(sifcmd(16, {CLIENT, 4, 1, 0, 0, 0, 0, 0, 0}), 0u);
    EXPECT_EQ(buf_word(sif::sif.replies.back().p, 48), 0u);
    EXPECT_EQ(sifcmd(18, {CLIENT}), 0u);
    testing::internal::CaptureStderr();
    ee_end(CLIENT, 0x8000000Au);
    EXPECT_EQ(iop_test::captured_log(), core::fmt("iop: RPC_END of 8000000a for client %x, which has no packet out\n",
                                                  CLIENT));
}

TEST(IopRpcClient, RefusalsAndThePool) {
    fresh();
    struct Case {
        const char* what;
        uint32_t client, server, send, send_size, recv, recv_size, end_fn, ee_buf;
        int32_t v0;
    } cases[] = {
        {"unaligned client", CLIENT + 2, 1, 0, 0, 0, 0, 0, EE_DATA, -2},
        {"client past its range", 0x1FFFDC, 1, 0, 0, 0, 0, 0, EE_DATA, -2},
        {"not bound", CLIENT, 0, 0, 0, 0, 0, 0, EE_DATA, -2},
        {"send past IOP RAM", CLIENT, 1, 0x1FFFF0, 0x20, 0, 0, 0, EE_DATA, -2},
        {"32-bit wrap of the receive range", CLIENT, 1, 0, 0, 0x100, 0xFFFFFF80, 0, EE_DATA, -2},
        {"end function past RAM", CLIENT, 1, 0, 0, 0, 0, 0x200000, EE_DATA, -2},
        {"EE buffer in the scratchpad", CLIENT, 1, 0x8000, 16, 0, 0, 0, 0x70000000, -2},
        {"EE buffer past EE RAM", CLIENT, 1, 0x8000, 16, 0, 0, 0, 0x01FFFFF8, -2},
        {"fits", CLIENT, 1, 0x8000, 16, 0x8100, 16, 0, EE_DATA, 0},
    };
    for (const Case& c : cases) {
        iop_wr32(CLIENT + 36, c.server);
        iop_wr32(CLIENT + 20, c.ee_buf);
        testing::internal::CaptureStderr();
        EXPECT_EQ(int32_t(sifcmd(16, {c.client, 9, 1, c.send, c.send_size, c.recv, c.recv_size, c.end_fn, 0})), c.v0)
            << c.what;
        const std::string log = iop_test::captured_log();
        EXPECT_EQ(log.find("refused") != std::string::npos, c.v0 == -2) << c.what << "\n" << log;
    }
    EXPECT_EQ(int32_t(sifcmd(15, {3, 1, 1})), -2);
    // 32 packets; the 33rd request fails.
    fresh();
    for (uint32_t i = 0; i < 32; ++i) EXPECT_EQ(sifcmd(15, {CLIENT + 64 * i, 0x100 + i, 1}), 0u) << i;
    EXPECT_EQ(int32_t(sifcmd(15, {CLIENT + 64 * 32, 0x200, 1})), -1);
    EXPECT_EQ(int32_t(sifcmd(23, {CLIENT, EE_DATA, 0x8000, 16, 0})), -1);
}

TEST(IopRpcClient, AWaitingThreadWakesAtTheEnd) {
    fresh();
    // A thread that binds and waits: the host stub of sifcmd 15, then notes v0.
    loader::hle_host_stub(0x3100, "sifcmd", 15);
    const uint32_t code[] = {
        0x27BDFFE0, 0xAFBF001C,                   // addiu sp, -32; sw ra
        0x34040000u | CLIENT, 0x3C058000, 0x34A50777, 0x34060000,  // a0 client, a1 0x80000777, a2 0
        0x0C000000u | (0x3100 >> 2), 0,            // jal stub
        0xAC020000u | NOTE,                        // sw v0, NOTE
        0x34080001, 0xAC080000u | (NOTE + 4),      // NOTE+4 = 1
        0x8FBF001C, 0x03E00008, 0x27BD0020,
    };
    const int32_t id = iop_test::start_thread(iop_test::place_code(code), 20);
    iop_wr32(NOTE + 4, 0);
    iop_run_now();
    EXPECT_EQ(th_find(id)->status, Th_Status::Wait);
    EXPECT_EQ(iop_rd32(CLIENT + 8), uint32_t(id));
    EXPECT_EQ(iop_rd32(NOTE + 4), 0u);
    ee_end(CLIENT, 0x80000009u, 0x1000, 0x2000);
    EXPECT_EQ(iop_rd32(NOTE + 4), 1u) << "woken and ran on";
    EXPECT_EQ(iop_rd32(NOTE), 0u);
}

TEST(IopRpcClient, ReadsOfEeMemory) {
    fresh();
    ee_words(EE_DATA, {0x11223344, 0x55667788});
    struct Case {
        uint32_t src, dst, size;
        bool copies;
    } cases[] = {
        {EE_DATA, 0x8000, 8, true},
        {EE_DATA | 0x20000000u, 0x8010, 8, true},
        {0x10000000u | EE_DATA, 0x8020, 8, false},
        {0x01FFFFFC, 0x8030, 8, false},
        {EE_DATA, 0x1FFFFC, 8, false},
        {EE_DATA, 0xFFFFFFFC, 8, false},
        {0x0E000000, 0x8040, 4, false},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(sifcmd(23, {CLIENT, c.src, c.dst, c.size, 1}), 0u);
        const std::string log = iop_test::captured_log();
        if (c.copies) {
            EXPECT_EQ(iop_rd32(c.dst + 4), 0x55667788u) << std::hex << c.src;
        }
        EXPECT_EQ(log.find("out of range") == std::string::npos, c.copies) << std::hex << c.src << " " << log;
        EXPECT_EQ(iop_rd32(CLIENT + 8), 0xFFFFFFFFu);
        EXPECT_NE(iop_rd32(CLIENT + 4), 0u) << "the packet's id";
    }
}

TEST(IopRpcClient, FreedClientMemoryEndsItsWait) {
    fresh();
    const uint32_t block = sys_alloc(uint32_t(Sys_Alloc::Low), 0x100, 0);
    EXPECT_EQ(sifcmd(15, {block, 0x80000777u, 1}), 0u);
    iop_wr32(block + 8, 0xFFFFFFFFu);
    sys_free(block);
    testing::internal::CaptureStderr();
    ee_end(block, 0x80000009u, 0x1000, 0);
    EXPECT_EQ(iop_test::captured_log(), core::fmt("iop: RPC_END of 80000009 for client %x, which was freed\n", block));
    EXPECT_EQ(iop_rd32(block + 36), 0u) << "nothing written into the freed record";
}
