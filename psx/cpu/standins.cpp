// Stand-ins for the framework's trace service, which this system does not
// reach yet. Each behaves as the runner does with the feature unused and
// says so once, the first time it is reached.
#include "psx/cpu/cpu_internal.h"

namespace psx::cpu {

namespace {

bool said_trace;

}  // namespace

void trace_put(uint16_t, const std::string&) { core::say_once(said_trace, "trace: the trace service is not built"); }
bool trace_pc_on(uint32_t) {
    CORE_STANDIN();
    return false;
}
bool trace_addr_on(uint32_t, uint32_t) {
    CORE_STANDIN();
    return false;
}

}  // namespace psx::cpu
