// The pack buffer on the GPU: one device-local storage buffer that the draw
// shaders read replacements from, filled through the frame slots' staging
// areas. Allocation is checked rather than fatal, so that a budget the
// device cannot hold refuses the pack set-up instead of ending the run.
#include <algorithm>
#include <cstring>

#include "core/core.h"
#include "ps2/gs/hw_internal.h"
#include "ps2/gs/texdump_internal.h"

// Vulkan's records are set up by naming their type and leaving the rest zero.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace ps2::gs {

using namespace vkf;

Vk_Buf pack_buffer;

bool tpack_gpu_create(uint64_t bytes) {
    Vk_Buf b;
    b.size = bytes;
    VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bi.size = bytes;
    bi.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
               VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT;
    bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (!vk_check(vkCreateBuffer(vk.device, &bi, nullptr, &b.buffer), VK_AT("vkCreateBuffer"))) return false;
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(vk.device, b.buffer, &req);
    int type = vk_mem_pick(vk.memory_properties, req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    VkMemoryAllocateFlagsInfo fi{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO};
    fi.flags = VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT;
    VkMemoryAllocateInfo ai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, &fi};
    ai.allocationSize = req.size;
    ai.memoryTypeIndex = uint32_t(type);
    if (type < 0 || !vk_check(vkAllocateMemory(vk.device, &ai, nullptr, &b.memory), VK_AT("vkAllocateMemory"))) {
        vkDestroyBuffer(vk.device, b.buffer, nullptr);
        return false;
    }
    vk_must(vkBindBufferMemory(vk.device, b.buffer, b.memory, 0), VK_AT("vkBindBufferMemory"));
    VkBufferDeviceAddressInfo ad{VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO};
    ad.buffer = b.buffer;
    b.address = vkGetBufferDeviceAddress(vk.device, &ad);
    pack_buffer = b;
    return true;
}

void tpack_gpu_upload(uint32_t offset, std::span<const uint32_t> pixels) {
    hw_flush_uploads();
    hw_flush_pass();
    uint64_t done = 0;
    while (done < pixels.size()) {
        if (hw_slot().staging_words >= STAGING_WORDS) {
            hw_next_slot();
            hw_end_pass();
        }
        Hw_Slot& s = hw_slot();
        uint64_t n = std::min<uint64_t>(pixels.size() - done, STAGING_WORDS - s.staging_words);
        std::memcpy(static_cast<uint32_t*>(s.staging.mapped) + s.staging_words, pixels.data() + done, n * 4);
        VkBufferCopy c{s.staging_words * 4, (uint64_t(offset) + done) * 4, n * 4};
        vkCmdCopyBuffer(s.cmd.cmd, s.staging.buffer, pack_buffer.buffer, 1, &c);
        s.staging_words += n;
        done += n;
    }
    // The next draw reads the buffer only after a transfer barrier.
    hw.barrier_due = true;
    hw.footprint_complete = false;
}

void tpack_gpu_pipelines(bool packs) { hw_pipelines(packs); }

// A finished pack image takes effect at the next draw: the cached draw
// record goes, so that draw binds its texture again.
void tpack_gpu_bind_forget() { hw_tex_slot_began(); }

}  // namespace ps2::gs
