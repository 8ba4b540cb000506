// The IOP reset and the registration of the IOP's state with the snapshot
// registry. The reset puts memory and the processor in their power-on state;
// the IOP's own modules are loaded later, on the EE's request.
#include <cstring>

#include "core/core_snap.h"
#include "core/core_state.h"
#include "ps2/iop/cdvd/cdvd.h"
#include "ps2/iop/loader/loader.h"
#include "ps2/iop/sif/sif.h"
#include "ps2/iop/sound/sound.h"
#include "psx/cpu/cpu.h"

namespace ps2::iop {

namespace {
std::span<uint8_t> hle_area;
}  // namespace

std::span<uint8_t> iop_hle() { return hle_area; }

void sif_init() {
    std::memset(psx::cpu::ram, 0, psx::cpu::RAM_SIZE);
    iop_cpu_init();
    sys_reset();
    sif::iop_heap_last = 0;
    loader::loader_reset();
    // The host-served libraries place buffers that IOP code must see at IOP
    // addresses 0x200000-0x7FFFFF; the area lives for the whole run.
    if (hle_area.empty()) hle_area = core::snap_area_map(IOP_HLE_SIZE, "iop.hle");
    sif::sif_link_reset();
    sif::pad_reset();
    cdvd::cdvdman_reset();
    sif::sif_servers_init();
    sif::iop_sif_reset();
    sound::sdr_reset();
}

void sif_snap() {
    sif::sif_link_snap();
    CORE_SNAP_ADD(&sys_blocks);
    CORE_SNAP_ADD(&iop_sched);
    CORE_SNAP_ADD(&iop_timr);
    // Named by its type: the host's diagnostics are told apart from the
    // registry listing by a "vbl " prefix.
    core::snap_add(&iop_vbl, "&iop_vbl", __FILE__);
    CORE_SNAP_ADD(&iop_wake_ee);
    core::snap_add(&loader::iop_loader, "&iop_loader", __FILE__);
    // The sound library's handlers and the pending bits that sound transfers
    // set: machine state that a failed load's rollback reads back.
    core::snap_add_bytes(&sound::iop_sd, sizeof sound::iop_sd, "iop/reset.cpp:&iop_sd");
    core::snap_add(&sif::iop_sifcmd, "&iop_sifcmd", __FILE__);
    core::snap_add(&sound::iop_sdr, "&iop_sdr", __FILE__);
    core::snap_add(&sif::iop_rpc, "&iop_rpc", __FILE__);
    core::snap_add(&cdvd::iop_cd, "&iop_cd", __FILE__);
    sound::adx_snap();
    iop_cpu_snap();
    th_snap();
}

}  // namespace ps2::iop
