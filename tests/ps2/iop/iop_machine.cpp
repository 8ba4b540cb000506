#include "tests/ps2/iop/iop_machine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "core/core_snap.h"
#include "ps2/iop/sound/sound.h"
#include "ps2/iop/spu2/spu2.h"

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

std::string captured_log() {
    std::istringstream in(testing::internal::GetCapturedStderr());
    std::string out;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("stand-in reached: ", 0) != 0) out += line + "\n";
    return out;
}

}  // namespace iop_test
