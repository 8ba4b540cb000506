// What the loader's files share among themselves.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "ps2/iop/loader/loader.h"

namespace ps2::iop::loader {

// A library or module name up to its first 0 byte.
std::string_view name8(const uint8_t (&name)[8]);
std::string_view module_name(const Iop_Module& m);
// One of the module and library names that the host serves itself (case ignored).
bool served_name(std::string_view name);

// Runs the EE-requested start (or stop) on its thread, recorded in the EE
// frame; the error text, "no memory" when there is no thread.
std::string ee_start(int32_t thid, std::string_view name);


}  // namespace ps2::iop::loader
