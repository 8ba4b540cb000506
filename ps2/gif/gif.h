// The GIF's paths and arbitration as the machine set-up registers them.
#pragma once

namespace ps2::gif {

void gif_snap();

}  // namespace ps2::gif
