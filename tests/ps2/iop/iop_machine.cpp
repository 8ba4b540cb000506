#include "tests/ps2/iop/iop_machine.h"

#include "core/core_snap.h"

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
}

}  // namespace iop_test
