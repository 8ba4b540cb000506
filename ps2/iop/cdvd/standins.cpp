// Stand-ins for the disc manager until it lands: a spinning drive with no
// second layer and no streaming, nothing of the disc ever due, and the
// host-served cdvdman and ioman libraries answering "not implemented".
#include "core/core.h"
#include "ps2/iop/cdvd/cdvd.h"

namespace ps2::iop::cdvd {

uint32_t disc_drive_status() {
    CORE_STANDIN();
    return 10;
}
uint64_t disc_dual_layer() {
    CORE_STANDIN();
    return 0;
}
uint32_t cdvd_stream(uint32_t, uint32_t, uint32_t, uint32_t) {
    CORE_STANDIN();
    return 0;
}
void cdvdman_reset() { CORE_STANDIN(); }

uint64_t cd_next_due() {
    CORE_STANDIN();
    return ~0ull;
}
void cdvdman_run() { CORE_STANDIN(); }

uint64_t cdvdman_fn(uint32_t) {
    CORE_STANDIN();
    return 0;
}
uint64_t ioman_fn(uint32_t) {
    CORE_STANDIN();
    return 0;
}

}  // namespace ps2::iop::cdvd
