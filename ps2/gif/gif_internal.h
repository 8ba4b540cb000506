// The GIF's two queues, kept in the machine's state with the paths.
#pragma once

#include <cstdint>

#include "core/core_snap.h"
#include "ps2/gif/gif.h"

namespace ps2::gif {

// PATH1 data waiting (whole XGKICK packets).
extern core::Emu_Vector<uint8_t> gif_q1;
// PATH3 data waiting; its front up to gif_arb.q3_head is consumed.
extern core::Emu_Vector<uint8_t> gif_q3;

}  // namespace ps2::gif
