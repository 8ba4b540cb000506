// The IPU as the machine set-up and the save-state rules see it.
#pragma once

namespace ps2::ipu {

void ipu_snap();
// True while an IPU command is under way.
bool ipu_running();

}  // namespace ps2::ipu
