// Stand-ins for the netplay session's cross-process resume until its own code
// lands: no save state from another process can be loaded, so no check runs.
#include "core/core.h"
#include "core/core_co.h"
#include "core/core_state.h"

namespace core {

std::string (*native_resume_check)() = nullptr;
Coroutine* (*cross_resume_cell)() = nullptr;

}  // namespace core
