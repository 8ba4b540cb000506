// Stand-ins for the pieces of the core that this system does not reach yet:
// R3000 mods and the framework's trace. Each behaves as the runner
// does with the feature unused and says so once, the first time it is
// reached.
#include "psx/cpu/cpu_internal.h"

namespace psx::cpu {

namespace {

bool said_mod, said_trace;

}  // namespace

void trace_put(uint8_t, const std::string&) { core::say_once(said_trace, "trace: the trace service is not built"); }
bool trace_pc_on(uint32_t) {
    CORE_STANDIN();
    return false;
}



uint32_t mod_read(uint32_t, uint32_t, int64_t) {
    core::say_once(said_mod, "mod: the R3000 mod region is not built");
    return 0;
}
void mod_write(uint32_t, uint32_t, uint32_t, int64_t) {
    core::say_once(said_mod, "mod: the R3000 mod region is not built");
}
Native_Proc mod_fn(uint32_t) {
    core::say_once(said_mod, "mod: the R3000 mod region is not built");
    return nullptr;
}
// No mod installs a replacement, so no call of the original is ever inside one.
void mod_call_original() {
    fatalf("mod: a call to mod_call_original (%08x) outside a replacement (ra %08x)", MOD_CALL_ORIGINAL,
           uint32_t(state.r[31]));
}


}  // namespace psx::cpu
