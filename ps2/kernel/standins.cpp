// Stand-ins for the mod hook cells until the mods land: no mod's hook ever
// runs, so the kernel never defers an event step or refuses a switch.
#include "ps2/kernel/kernel_internal.h"

namespace ps2 {

int64_t mod_depth = 0;
bool mod_events_owed = false;
void* mod_frame_top = nullptr;
void* mod_frame_tops[256] = {};

}  // namespace ps2
