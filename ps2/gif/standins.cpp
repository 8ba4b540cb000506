// Stand-in for the GIF until it lands: no path state to register.
#include "ps2/gif/gif.h"

namespace ps2::gif {

void gif_snap() {}

}  // namespace ps2::gif
