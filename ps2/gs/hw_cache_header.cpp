// The pipeline cache file's header check. The file holds the driver's cache
// data as it was fetched; before it goes back to the driver, its header must
// name this device, since a file copied from another machine or cut short
// must not reach a driver that trusts it.
#include <cstring>

#include "ps2/gs/hw_cache_internal.h"

namespace ps2::gs {

bool vk_cache_header_ok(std::span<const uint8_t> data, uint32_t vendor, uint32_t device_id,
                        const uint8_t (&uuid)[VK_UUID_SIZE]) {
    constexpr size_t HEADER = 16 + VK_UUID_SIZE;
    if (data.size() < HEADER) return false;
    uint32_t f[4];
    std::memcpy(f, data.data(), sizeof f);
    // The header's own size may grow in later versions, but never past the data.
    if (f[0] < HEADER || f[0] > data.size()) return false;
    if (f[1] != VK_PIPELINE_CACHE_HEADER_VERSION_ONE) return false;
    if (f[2] != vendor || f[3] != device_id) return false;
    return std::memcmp(data.data() + 16, uuid, VK_UUID_SIZE) == 0;
}

}  // namespace ps2::gs
