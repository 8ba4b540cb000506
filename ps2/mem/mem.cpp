#include "ps2/mem/mem.h"

namespace ps2::mem {

uint8_t* ram_base = nullptr;

}  // namespace ps2::mem
