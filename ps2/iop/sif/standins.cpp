// Stand-ins for the IOP side of the SIF until it lands: the host-served
// sifcmd, sifman and sio2man libraries answer "not implemented", no
// IOP-side transfer is ever pending, no RPC server can be registered, and
// the SIO2-level pad state has nothing to reset.
#include "core/core.h"
#include "ps2/iop/sif/sif_internal.h"

namespace ps2::iop::sif {

namespace {
bool said_pool;
}  // namespace

uint64_t sif_next_due_iop() {
    CORE_STANDIN();
    return ~0ull;
}
void sif_dma_run(uint64_t) { CORE_STANDIN(); }

void sif_pool_drop_freed(std::span<const Sys_Block>) {
    core::say_once(said_pool, "iop: IOP-side SIF packets are not built; freeing memory completes none");
}

uint64_t sio2man_fn(uint32_t) {
    CORE_STANDIN();
    return 0;
}
uint64_t sifcmd_fn(uint32_t) {
    CORE_STANDIN();
    return 0;
}
uint64_t sifman_fn(uint32_t) {
    CORE_STANDIN();
    return 0;
}

void rpc_drop_in(std::span<const Sys_Block>) { CORE_STANDIN(); }

void pad_state_reset() { CORE_STANDIN(); }

}  // namespace ps2::iop::sif
