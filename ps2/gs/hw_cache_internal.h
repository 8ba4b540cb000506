// The pipeline cache file's header check, apart from the rest of the
// renderer so that its fuzz target builds from it alone.
#pragma once

#define VK_NO_PROTOTYPES
#include <vulkan/vulkan.h>

#include <cstdint>
#include <span>

namespace ps2::gs {

// Whether cache data starts with the header that this device writes; data
// from another device or driver, or cut short, is not handed to the driver.
bool vk_cache_header_ok(std::span<const uint8_t> data, uint32_t vendor, uint32_t device_id,
                        const uint8_t (&uuid)[VK_UUID_SIZE]);

}  // namespace ps2::gs
