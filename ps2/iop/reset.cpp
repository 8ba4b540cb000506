// The IOP reset and the registration of the IOP's state with the snapshot
// registry. The reset puts memory and the processor in their power-on state;
// the IOP's own modules are loaded later, on the EE's request.
#include <algorithm>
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

// The host area's pages written since the rollback buffer's last commit: its
// writers are the host's (iop_hle_w), so the area is not mapped with write
// watching as the design maps every area.
uint64_t hle_marks[IOP_HLE_SIZE / core::WATCH_PAGE / 64];
void hle_pages_written(bool reset, std::vector<uint32_t>& pages) { core::page_bits_take(hle_marks, reset, pages); }
void hle_pages_all() { core::page_bits_all(hle_marks); }
}  // namespace

std::span<uint8_t> iop_hle() { return hle_area; }

std::span<uint8_t> iop_hle_w(uint32_t offset, uint32_t len) {
    CORE_CHECK(hle_area.size() == IOP_HLE_SIZE && offset <= IOP_HLE_SIZE, "iop: the host area %08x is not mapped",
               offset);
    const uint32_t n = std::min(len, IOP_HLE_SIZE - offset);
    core::page_bits_mark(hle_marks, offset, n);
    return hle_area.subspan(offset, n);
}

void sif_init() {
    std::memset(psx::cpu::ram, 0, psx::cpu::RAM_SIZE);
    psx::cpu::ram_pages_all();
    iop_cpu_init();
    sys_reset();
    sif::iop_heap_last = 0;
    loader::loader_reset();
    // The host-served libraries place buffers that IOP code must see at IOP
    // addresses 0x200000-0x7FFFFF; the area lives for the whole run.
    if (hle_area.empty())
        hle_area = core::snap_area_add(core::snap_map(IOP_HLE_SIZE, false), "iop.hle", {hle_pages_written, hle_pages_all});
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
