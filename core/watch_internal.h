// How a watched range is tracked, for the layer's own tests.
#pragma once

namespace core {

enum class Watch_Kind { None, Kernel, Protection };

// The tracking of the watched range holding p (None when p is not watched).
Watch_Kind watch_kind(const void* p);
// While on, ranges added later use page protection even where the kernel
// offers its own tracking.
void watch_force_protection(bool on);

}  // namespace core
