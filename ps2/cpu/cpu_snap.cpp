// The snapshot registration of the EE CPU package's state.
#include "core/core_snap.h"
#include "ps2/cpu/cpu_calls.h"
#include "ps2/cpu/cpu_type.h"

namespace ps2::cpu {

void cpu_snap() {
    CORE_SNAP_ADD(&state);
    // States saved with the register file as a plain array in MIPS order.
    state_convert<Gpr[32], Gpr_File>(gpr_file_from_mips);
    core::snap_add(&state.next_event, "&next_event", __FILE__);
    CORE_SNAP_ADD(&in_interrupt);
    CORE_SNAP_ADD(&reported);
    CORE_SNAP_ADD_MODEL(&interp_top, core::Snap_Model::Native);
    CORE_SNAP_ADD_MODEL(&interp_tops, core::Snap_Model::Native);
    CORE_SNAP_ADD_MODEL(&learned_top, core::Snap_Model::Native);
    CORE_SNAP_ADD_MODEL(&learned_tops, core::Snap_Model::Native);
}

}  // namespace ps2::cpu
