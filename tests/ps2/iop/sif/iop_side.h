// IOP code on the link for tests: sifcmd and sifman called as IOP code calls
// them (arguments in a0-a3 and on the stack), server threads that run the
// RPC loop, small server functions, and the EE packets that reach them.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>

#include "ps2/iop/loader/loader.h"
#include "tests/ps2/iop/sif/sif_fixture.h"

namespace iop_side {

namespace pcpu = psx::cpu;
using namespace ps2::iop;
using namespace ps2::iop::sif;

constexpr uint32_t SP = 0x1E000;
constexpr uint32_t LOOP_STUB = 0x3000;  // sifcmd 22, the server loop
constexpr uint32_t NOTE = 0x2000;        // what the server functions saw

// A library function as IOP code calls it: v0, with the served bit checked.
inline uint32_t lib(uint64_t (*fn)(uint32_t), uint32_t fno, std::initializer_list<uint32_t> args) {
    uint32_t i = 0;
    pcpu::state.r[29] = int32_t(SP);
    for (uint32_t a : args) {
        if (i < 4) pcpu::state.r[4 + i] = int32_t(a);
        else iop_wr32(SP + 16 + 4 * (i - 4), a);
        ++i;
    }
    for (; i < 4; ++i) pcpu::state.r[4 + i] = 0;
    const uint64_t r = fn(fno);
    EXPECT_TRUE(r & TH_SERVED) << "fno " << fno;
    return uint32_t(r);
}
inline uint32_t sifcmd(uint32_t fno, std::initializer_list<uint32_t> args) { return lib(sifcmd_fn, fno, args); }
inline uint32_t sifman(uint32_t fno, std::initializer_list<uint32_t> args) { return lib(sifman_fn, fno, args); }

// A server function: notes fno and size at NOTE + 8 * slot, then answers
// with its receive buffer (an echo), or with 0.
inline uint32_t server_fn(uint32_t slot, bool echo = true) {
    const uint32_t at = NOTE + 8 * slot;
    const uint32_t code[] = {
        0xAC040000u | at,        // sw a0, note(zero)
        0xAC060000u | (at + 4),  // sw a2, note+4(zero)
        echo ? 0x00A01021u : 0x00001021u,  // move v0, a1 / move v0, zero
        0x03E00008u, 0,
    };
    return iop_test::place_code(code);
}

// A thread that serves the queue record qd through the server loop.
inline int32_t loop_thread(uint32_t qd, int32_t prio = 20) {
    loader::hle_host_stub(LOOP_STUB, "sifcmd", 22);
    const int32_t id = iop_test::start_thread(LOOP_STUB, prio);
    th_find(id)->ctx.r[4] = int32_t(qd);
    return id;
}

// Queue and server records in a block of their own; the server's receive
// buffer is the block's second half.
struct Server {
    uint32_t block, qd, sd, buf;
    int32_t thread;
};
inline Server server(uint32_t sid, uint32_t slot, bool echo = true, int32_t thread = 0) {
    Server s{};
    s.block = sys_alloc(uint32_t(Sys_Alloc::Low), 0x1000, 0);
    s.qd = s.block;
    s.sd = s.block + 0x40;
    s.buf = s.block + 0x800;
    s.thread = thread ? thread : loop_thread(s.qd);
    sifcmd(19, {s.qd, uint32_t(s.thread)});
    sifcmd(17, {s.sd, sid, server_fn(slot, echo), s.buf, 0, 0, s.qd});
    return s;
}

inline void fresh() {
    sif_test::fresh_sif();
    iop_test::code_reset();
    loader::run_irx = true;
    sif_test::set_ee_buf();
}

}  // namespace iop_side
