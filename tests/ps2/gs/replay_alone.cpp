// The neighbours of the GS that the replay tool reaches, for the replay tool
// built apart from the rest under ThreadSanitizer: a call list registers no
// snapshots and raises no interrupts anyone listens to.
#include "core/core_snap.h"
#include "ps2/cpu/cpu_calls.h"
#include "ps2/mem/mem_hw.h"

namespace core {
std::vector<Snap_Hook> snap_hooks;
std::vector<void (*)()> snap_quiesce;
Snap_Entry& snap_add_typed(void*, size_t, const Type_Desc*, std::string_view, std::string_view, bool, Snap_Model) {
    static Snap_Entry none;
    return none;
}
std::span<uint8_t> snap_area_add(std::span<uint8_t> range, std::string_view, Page_Marks) { return range; }
}  // namespace core

namespace ps2::cpu {
int debug_level = 0;
}  // namespace ps2::cpu

namespace ps2::mem {
alignas(16) uint8_t gsregs[GS_PAGE_SIZE];
uint32_t gs_csr = 0;
uint32_t gs_imr = 0x7F00;
uint32_t intc_stat = 0;
void intc_raise(uint32_t) {}
}  // namespace ps2::mem

namespace ps2::ipu {
uint32_t movie_countdown = 0;
}  // namespace ps2::ipu
