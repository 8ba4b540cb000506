// Stand-ins for the IOP's host-served libraries,
// SIF and its servers, memory cards, pads and sound side until they land: no
// module is loaded, so no thread is ever created and nothing else is ever
// due, no transfer is ever pending, no address is a host stub, the pads are
// only the slots the host fills, and no learned IOP functions can be loaded.
#include "core/core.h"
#include "ps2/iop/iop.h"
#include "ps2/iop/spu_internal.h"

namespace ps2::iop {

std::string mc_dir = ".";
Pad_Slot pad_slots[4];

void mcserv_init() {}
void mcraw_init(core::Allocator) {}
void fmod_snap() {}
void mcserv_snap() {}
void mcraw_snap() {}
void pad_snap() {}

uint64_t sif_next_due() { return ~0ull; }
void sif_pump() {}
int32_t sif_dma_stat(uint32_t) { return -1; }
uint32_t sif_set_dma(uint32_t, uint32_t, uint32_t) { return 0; }
void sif_set_reg(uint32_t, uint32_t) {}
uint32_t sif_get_reg(uint32_t) { return 0; }
void mcraw_flush_all() {}
void pad_update() {}
void dbcman_vblank() {}
void fmod_send_pending() {}
void fileio_reset() {}
void mcserv_reboot() {}


bool load_learned_file(const std::string& path) {
    core::eprintf_line("learned: %s: %v", path, "learned IOP functions are not supported in this build");
    return false;
}

namespace {
void once(bool& said, const char* text) {
    if (said) return;
    said = true;
    core::eprint_line(text);
}
bool said_pool, said_stubs, said_frames;
}  // namespace

// Nothing else of the IOP is timed yet: no SIF transfer, disc or sound
// callback is ever due.
uint64_t cd_next_due() { return ~0ull; }
uint64_t sif_next_due_iop() { return ~0ull; }
void libsd_run(uint64_t) {}
void cdvdman_run() {}
void sif_dma_run(uint64_t) {}


void sif_pool_drop_freed(std::span<const Sys_Block>) {
    once(said_pool, "iop: IOP-side SIF packets are not built; freeing memory completes none");
}

bool hle_stub_call(uint32_t, bool) {
    once(said_stubs, "iop: host-served IOP libraries are not built; no address is a host stub");
    return false;
}

// The sound library's own mixer and the stream player are silent; the sound
// library's state holds no handler and nothing pending until it lands.
void fmod_mix(std::span<int32_t>) {}
Iop_Sd iop_sd;
void adx_mix(std::span<int32_t>) {}

// IOP memory views of the SIF: 2 MiB of RAM, then the host area, addresses
// modulo 0x800000, lengths clipped at the end of each.
std::span<const uint8_t> iop_span(uint32_t addr, uint32_t len) {
    CORE_STANDIN();
    addr &= 0x7FFFFF;
    if (addr < psx::cpu::RAM_SIZE) return {psx::cpu::ram + addr, std::min<size_t>(len, psx::cpu::RAM_SIZE - addr)};
    const std::span<uint8_t> hle = iop_hle();
    const size_t at = addr - psx::cpu::RAM_SIZE;
    if (at >= hle.size()) return {};
    return {hle.data() + at, std::min<size_t>(len, hle.size() - at)};
}
std::span<uint8_t> iop_span_w(uint32_t addr, uint32_t len) {
    CORE_STANDIN();
    const std::span<const uint8_t> s = iop_span(addr, len);
    if ((addr & 0x7FFFFF) < psx::cpu::RAM_SIZE && !s.empty()) psx::cpu::ram_touch(addr & 0x1FFFFF, s.size());
    return {const_cast<uint8_t*>(s.data()), s.size()};
}

// No module loader yet, so no start is ever pending to count against.
int32_t frame_gap(int32_t) {
    once(said_frames, "iop: the module loader is not built; an unserved call counts against no start");
    return 0;
}

Th_Check th_state_check() { return {}; }
void th_cross_resume() {}

}  // namespace ps2::iop
