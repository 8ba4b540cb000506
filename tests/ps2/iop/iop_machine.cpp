#include "tests/ps2/iop/iop_machine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "core/core_snap.h"
#include "ps2/iop/sound/sound.h"
#include "ps2/iop/spu2/spu2.h"
#include "tests/psx/cpu/r3000_fixture.h"

namespace iop_test {

void fresh_iop() {
    static bool once = false;
    if (!once) {
        once = true;
        if (!core::snap_heap.head) core::snap_init(core::SNAP_HEAP_SIZE);
        core::co_set_allocator(core::emu_allocator());
        ps2::iop::sif_snap();
    }
    ps2::iop::sif_init();
    // The IOP's reset leaves the sound library and the SPU2 alone; a sound
    // test's handler, pending transfer end or armed interrupt would make an
    // empty IOP due.
    ps2::iop::sound::iop_sd = {};
    ps2::iop::spu2::spu.irq_on = 0;
}

namespace {
uint32_t code_at = 0x10000;
}  // namespace

void code_reset() { code_at = 0x10000; }

uint32_t place_code(std::span<const uint32_t> words) {
    const uint32_t at = code_at;
    std::memcpy(psx::cpu::ram + at, words.data(), 4 * words.size());
    code_at += uint32_t(4 * words.size() + 64);
    return at;
}

int32_t start_thread(uint32_t entry, int32_t prio, bool start) {
    const uint32_t stack = ps2::iop::sys_alloc(1, 0x800, 0);
    ps2::iop::Iop_Thread* t = ps2::iop::th_new(entry, stack, 0x800, 0, prio);
    const int32_t id = t->id;
    if (start) ps2::iop::th_wake(*t, 0);
    return id;
}

uint32_t place_recorder(uint32_t log) {
    using namespace r3000_test;
    const uint32_t words[] = {
        i_type(0x0D, 0, 9, log),       // ori t1, zero, log
        i_type(0x23, 9, 8, 0),         // lw t0, 0(t1)
        r_type(0x00, 0, 8, 10, 3),     // sll t2, t0, 3
        r_type(0x21, 10, 9, 10),       // addu t2, t2, t1
        i_type(0x2B, 10, 4, 4),        // sw a0, 4(t2)
        i_type(0x2B, 10, 5, 8),        // sw a1, 8(t2)
        i_type(0x09, 8, 8, 1),         // addiu t0, t0, 1
        i_type(0x2B, 9, 8, 0),         // sw t0, 0(t1)
        JR_RA,
        NOP,
    };
    std::memset(psx::cpu::ram + log, 0, 4);
    return place_code(words);
}

std::vector<Call_Args> recorded(uint32_t log) {
    std::vector<Call_Args> out;
    const uint32_t n = std::min<uint32_t>(ps2::iop::iop_rd32(log), 1000);
    for (uint32_t i = 0; i < n; ++i)
        out.push_back({ps2::iop::iop_rd32(log + 4 + 8 * i), ps2::iop::iop_rd32(log + 8 + 8 * i)});
    return out;
}

uint64_t lib_call(uint64_t (*fn)(uint32_t), uint32_t fno, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3,
                  uint32_t a4) {
    constexpr uint32_t STACK = 0x1F0000;
    const uint32_t a[4] = {a0, a1, a2, a3};
    for (int i = 0; i < 4; ++i) psx::cpu::state.r[4 + i] = int32_t(a[i]);
    psx::cpu::state.r[29] = int32_t(STACK);
    ps2::iop::iop_wr32(STACK + 16, a4);
    return fn(fno);
}

std::string captured_log() {
    std::istringstream in(testing::internal::GetCapturedStderr());
    std::string out;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("stand-in reached: ", 0) != 0) out += line + "\n";
    return out;
}

}  // namespace iop_test
