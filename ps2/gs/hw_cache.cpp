// The pipeline cache and its file Cache/vk_pipeline.cache in the data folder:
// read once at start-up so that the large draw shaders are not compiled anew
// on every start, written again only when the driver's data changed size.
#include <cstdlib>

#include "core/core.h"
#include "ps2/gs/hw_internal.h"

// Vulkan's records are set up by naming their type and leaving the rest zero.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace ps2::gs {

using namespace vkf;

namespace {

std::string data_folder() {
    std::string d = core::env_get("DATA");
    if (!d.empty()) return d;
    const char* e = std::getenv("LUMIVANE_DATA");
    return e ? e : "";
}

}  // namespace

VkResult vk_pipeline_cache_init() {
    std::string folder = data_folder();
    std::string bytes;
    if (!folder.empty()) {
        vk.cache_path = new std::string(folder + "/Cache/vk_pipeline.cache");
        core::File_Bytes f = core::read_whole(*vk.cache_path, uint64_t(1) << 30);
        if (!f.err.failed()) bytes = std::move(f.bytes);
    }
    VkPhysicalDeviceProperties p;
    vkGetPhysicalDeviceProperties(vk.physical_device, &p);
    std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    // A file from another device or driver, or a damaged one, starts the
    // cache empty; the next save replaces it.
    if (!vk_cache_header_ok(data, p.vendorID, p.deviceID, p.pipelineCacheUUID)) data = {};
    VkPipelineCacheCreateInfo ci{VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO};
    ci.initialDataSize = data.size();
    ci.pInitialData = data.empty() ? nullptr : data.data();
    VkResult r = vkCreatePipelineCache(vk.device, &ci, nullptr, &vk.pipeline_cache);
    if (r != VK_SUCCESS) vk.pipeline_cache = VK_NULL_HANDLE;
    else vk.cache_size = data.size();
    return r;
}

void vk_pipeline_cache_save() {
    if (!vk.device || !vk.pipeline_cache || !vk.cache_path) return;
    size_t size = 0;
    if (vkGetPipelineCacheData(vk.device, vk.pipeline_cache, &size, nullptr) != VK_SUCCESS) return;
    if (size == 0 || size == vk.cache_size) return;
    std::vector<uint8_t> data(size);
    if (vkGetPipelineCacheData(vk.device, vk.pipeline_cache, &size, data.data()) != VK_SUCCESS || size == 0) return;
    data.resize(size);
    std::string dir = vk.cache_path->substr(0, vk.cache_path->rfind('/'));
    if (core::make_dir(dir).failed()) return;
    if (!core::write_atomic(*vk.cache_path, data).failed()) vk.cache_size = size;
}

}  // namespace ps2::gs
