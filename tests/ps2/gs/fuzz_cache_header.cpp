// The pipeline cache file's header check on any bytes: the file comes from
// the disk, and a damaged or foreign one must be refused, never read past.
// Half the inputs are checked against the device their own header names, so
// that the comparisons behind the size checks are reached.
#include <cstdlib>
#include <cstring>

#include "ps2/gs/hw_cache_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint8_t uuid[VK_UUID_SIZE] = {};
    uint32_t vendor = 0x10005, device = 0;
    if (size >= 32 && (size & 1)) {
        std::memcpy(&vendor, data + 8, 4);
        std::memcpy(&device, data + 12, 4);
        std::memcpy(uuid, data + 16, VK_UUID_SIZE);
    }
    bool ok = ps2::gs::vk_cache_header_ok(std::span<const uint8_t>(data, size), vendor, device, uuid);
    if (ok && size < 32) std::abort();
    return 0;
}
