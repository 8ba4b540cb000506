// Display output and presentation: the shown rectangle of the GPU copy of
// local memory composed into the slot's picture (fields blended in
// interlaced field mode), scaled 4:3 into the swapchain image by a linear
// blit or FSR 1, presented; and the read-back of the last presented picture.
#include <algorithm>
#include <cstring>

#include "core/core.h"
#include "ps2/gs/hw_internal.h"

// Vulkan's records are set up by naming their type and leaving the rest zero.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace ps2::gs {

using namespace vkf;

namespace {

// Leaving bufferRowLength and bufferImageHeight at zero tells Vulkan the rows are tightly packed,
// so the buffer must hold exactly w pixels per row with no padding. The image must already be in
// the transfer-destination layout.
void buffer_to_image(VkCommandBuffer cmd, VkBuffer buf, VkImage image, int32_t x, int32_t y, int32_t w, int32_t h) {
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageOffset = {x, y, 0};
    region.imageExtent = {uint32_t(w), uint32_t(h), 1};
    vkCmdCopyBufferToImage(cmd, buf, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
}

// Covers the one mip level and one layer of a colour image and transfers no queue ownership.
// Passing VK_IMAGE_LAYOUT_UNDEFINED as the old layout lets the driver discard the contents, so do
// that only when everything read afterwards is written again.
void image_barrier(VkCommandBuffer cmd, VkImage image, VkPipelineStageFlags src_stage, VkPipelineStageFlags dst_stage,
                   VkAccessFlags src, VkAccessFlags dst, VkImageLayout from, VkImageLayout to) {
    VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    b.srcAccessMask = src;
    b.dstAccessMask = dst;
    b.oldLayout = from;
    b.newLayout = to;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdPipelineBarrier(cmd, src_stage, dst_stage, 0, 0, nullptr, 0, nullptr, 1, &b);
}

// Only fsr_mid is tested because both buffers are always created together with the same size. They
// grow and never shrink, so going back to a smaller window reuses them.
void fsr_buffers(Hw_Slot& s, uint64_t bytes) {
    if (s.fsr_mid.buffer && s.fsr_mid.size >= bytes) return;
    // Earlier submissions may still use the old buffers, so the device must be idle before they
    // are destroyed.
    vk_must(vkDeviceWaitIdle(vk.device), VK_AT("vkDeviceWaitIdle"));
    for (Vk_Buf* b : {&s.fsr_mid, &s.fsr_out})
        if (b->buffer) {
            vkDestroyBuffer(vk.device, b->buffer, nullptr);
            vkFreeMemory(vk.device, b->memory, nullptr);
            *b = Vk_Buf{};
        }
    s.fsr_mid = vk_buf_create(bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    s.fsr_out = vk_buf_create(bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                              VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
}

// Runs the compute pipeline twice. Pass 0 reads the composed picture at disp_w by disp_h and
// writes fsr_mid at the output size; pass 1 reads fsr_mid and writes fsr_out, both at the output
// size. The buffers are sized before any command that uses them is recorded.
void output_fsr(Hw_Slot& s, VkImage image, int32_t x, int32_t y, int32_t w, int32_t h) {
    fsr_buffers(s, uint64_t(w) * uint64_t(h) * 4);
    VkCommandBuffer cmd = s.cmd.cmd;
    // A buffer-to-image copy moves bytes without converting the channel order, so the shader has
    // to be told when the swapchain image stores blue first. The blit path needs no such flag,
    // since a blit converts between formats.
    uint32_t swap = vk.swap_format == VK_FORMAT_B8G8R8A8_UNORM ? 1 : 0;
    for (uint32_t p = 0; p < 2; p++) {
        std::vector<uint8_t> push;
        push_put(push, p == 0 ? (s.disp_blended ? hw.field_blend.address : s.disp.address) : s.fsr_mid.address);
        push_put(push, p == 0 ? s.fsr_mid.address : s.fsr_out.address);
        for (uint32_t v : {uint32_t(p == 0 ? s.disp_w : w), uint32_t(p == 0 ? s.disp_h : h), uint32_t(w), uint32_t(h),
                           p, swap})
            push_put(push, v);
        push_put(push, 0.2f);
        push_put(push, 0u);
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, hw.compute_pipe[C7]);
        vkCmdPushConstants(cmd, hw.compute_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, uint32_t(push.size()), push.data());
        // One group per 8 by 8 block of output pixels, rounded up so the right and bottom edges
        // are covered: a width of 1283 gives 161 groups, which reach 1288.
        vkCmdDispatch(cmd, (uint32_t(w) + 7) / 8, (uint32_t(h) + 7) / 8, 1);
        // Pass 1 reads what pass 0 wrote, and the copy after the loop reads what pass 1 wrote, so
        // each dispatch needs a barrier behind it.
        hw_hazard_barrier();
    }
    buffer_to_image(cmd, s.fsr_out.buffer, image, x, y, w, h);
}

// Records into the slot's open command buffer and submits nothing itself. The image's earlier
// contents are dropped, and it is left in the layout that vkQueuePresentKHR requires.
void output(Hw_Slot& s, VkImage image) {
    VkCommandBuffer cmd = s.cmd.cmd;
    // The image was acquired with a semaphore that the submit waits on at
    // the transfer stage; the layout change waits there too.
    image_barrier(cmd, image, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0,
                  VK_ACCESS_TRANSFER_WRITE_BIT, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    // The clear paints the bars around the 4:3 picture, which nothing later writes.
    VkClearColorValue black{};
    VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdClearColorImage(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &black, 1, &range);
    // The layout stays the same here; the barrier only orders the clear before the copy or blit,
    // since both write the image in the transfer stage.
    image_barrier(cmd, image, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                  VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                  VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    int32_t W = int32_t(vk.swap_extent.width), H = int32_t(vk.swap_extent.height), w, h;
    // Picks the largest 4:3 rectangle that fits and centres it. For 1920 by 1080, 5760 > 4320, so
    // the picture is 1440 by 1080 at x = 240; for 600 by 800 it is 600 by 450 at y = 175.
    if (3 * W > 4 * H) w = 4 * H / 3, h = H;
    else w = W, h = 3 * W / 4;
    int32_t x = (W - w) / 2, y = (H - h) / 2;
    // FSR only runs when neither axis shrinks. A window smaller than the composed picture takes
    // the linear blit instead.
    if (hw.fsr_on && w >= s.disp_w && h >= s.disp_h) {
        output_fsr(s, image, x, y, w, h);
    } else {
        // The old contents can be discarded because the copy below rewrites the whole area the
        // blit reads. The source side covers the transfer read, so the write waits for an earlier
        // frame's blit from this shared image.
        image_barrier(cmd, hw.disp_image.image, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                      VK_ACCESS_TRANSFER_READ_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                      VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        // A blit works only between images, so the picture in the buffer goes through disp_image
        // first.
        buffer_to_image(cmd, s.disp_blended ? hw.field_blend.buffer : s.disp.buffer, hw.disp_image.image, 0, 0,
                        s.disp_w, s.disp_h);
        image_barrier(cmd, hw.disp_image.image, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                      VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                      VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        VkImageBlit blit{};
        blit.srcSubresource = blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        blit.srcOffsets[1] = {s.disp_w, s.disp_h, 1};
        blit.dstOffsets[0] = {x, y, 0};
        blit.dstOffsets[1] = {x + w, y + h, 1};
        vkCmdBlitImage(cmd, hw.disp_image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, image,
                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit, VK_FILTER_LINEAR);
    }
    // No destination access is named because presentation is ordered by the semaphore that the
    // submit signals, not by this barrier.
    image_barrier(cmd, image, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT,
                  VK_ACCESS_TRANSFER_WRITE_BIT, 0, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                  VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);
}

}  // namespace

// Builds the first swapchain or replaces the current one. The wait comes first because frames in
// flight may still use the old images and semaphores.
void swap_create() {
    vk_must(vkDeviceWaitIdle(vk.device), VK_AT("vkDeviceWaitIdle"));
    VkSurfaceCapabilitiesKHR caps;
    vk_must(vkGetPhysicalDeviceSurfaceCapabilitiesKHR(vk.physical_device, vk.surface, &caps),
            VK_AT("vkGetPhysicalDeviceSurfaceCapabilitiesKHR"));
    // A current width of 0xFFFFFFFF is Vulkan's way of saying that the swapchain decides the
    // surface size, so a default is used.
    VkExtent2D ext = caps.currentExtent.width == 0xFFFFFFFF ? VkExtent2D{640, 480} : caps.currentExtent;
    // A minimised window can report a zero extent, for which no swapchain can be created. The
    // existing swapchain, if there is one, stays in place.
    if (ext.width == 0 || ext.height == 0) return;
    // The format is chosen once and kept for later rebuilds. The first listed 8-bit RGBA or BGRA
    // UNORM format wins; without one, the first format offered is used.
    if (vk.swap_format == VK_FORMAT_UNDEFINED) {
        uint32_t n = 0;
        vk_must(vkGetPhysicalDeviceSurfaceFormatsKHR(vk.physical_device, vk.surface, &n, nullptr),
                VK_AT("vkGetPhysicalDeviceSurfaceFormatsKHR"));
        std::vector<VkSurfaceFormatKHR> formats(n);
        vk_must(vkGetPhysicalDeviceSurfaceFormatsKHR(vk.physical_device, vk.surface, &n, formats.data()),
                VK_AT("vkGetPhysicalDeviceSurfaceFormatsKHR"));
        CORE_CHECK(n > 0, "vulkan: the surface offers no formats");
        vk.swap_format = formats[0].format;
        for (uint32_t i = 0; i < n; i++)
            if (formats[i].format == VK_FORMAT_B8G8R8A8_UNORM || formats[i].format == VK_FORMAT_R8G8B8A8_UNORM) {
                vk.swap_format = formats[i].format;
                break;
            }
    }
    uint32_t nm = 0;
    vk_must(vkGetPhysicalDeviceSurfacePresentModesKHR(vk.physical_device, vk.surface, &nm, nullptr),
            VK_AT("vkGetPhysicalDeviceSurfacePresentModesKHR"));
    std::vector<VkPresentModeKHR> modes(nm);
    vk_must(vkGetPhysicalDeviceSurfacePresentModesKHR(vk.physical_device, vk.surface, &nm, modes.data()),
            VK_AT("vkGetPhysicalDeviceSurfacePresentModesKHR"));
    // FIFO is the mode every Vulkan surface must support. The outer loop runs in rising
    // preference, so a surface offering both immediate and mailbox ends up with mailbox.
    VkPresentModeKHR mode = VK_PRESENT_MODE_FIFO_KHR;
    for (VkPresentModeKHR want : {VK_PRESENT_MODE_IMMEDIATE_KHR, VK_PRESENT_MODE_MAILBOX_KHR})
        for (VkPresentModeKHR m : modes)
            if (m == want) mode = want;
    // Asks for one image above the minimum and at least three: a minimum of 2 gives 3, and a
    // minimum of 3 gives 4. A maxImageCount of zero means no upper limit, hence the test before
    // clamping.
    uint32_t count = std::max(caps.minImageCount + 1, 3u);
    if (caps.maxImageCount) count = std::min(count, caps.maxImageCount);
    VkSwapchainCreateInfoKHR ci{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
    ci.surface = vk.surface;
    ci.minImageCount = count;
    ci.imageFormat = vk.swap_format;
    ci.imageColorSpace = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
    ci.imageExtent = ext;
    ci.imageArrayLayers = 1;
    // The images are only cleared, copied into and blitted into, so transfer destination is the
    // only usage they need.
    ci.imageUsage = VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    ci.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    ci.preTransform = caps.currentTransform;
    ci.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    ci.presentMode = mode;
    ci.clipped = VK_TRUE;
    // The old swapchain is handed over for reuse of its resources and must outlive the create
    // call, so it is destroyed only afterwards.
    ci.oldSwapchain = vk.swapchain;
    VkSwapchainKHR sc = VK_NULL_HANDLE;
    vk_must(vkCreateSwapchainKHR(vk.device, &ci, nullptr, &sc), VK_AT("vkCreateSwapchainKHR"));
    if (vk.swapchain) vkDestroySwapchainKHR(vk.device, vk.swapchain, nullptr);
    vk.swapchain = sc;
    vk.swap_extent = ext;
    uint32_t ni = 0;
    vk_must(vkGetSwapchainImagesKHR(vk.device, sc, &ni, nullptr), VK_AT("vkGetSwapchainImagesKHR"));
    vk.swap_images->resize(ni);
    vk_must(vkGetSwapchainImagesKHR(vk.device, sc, &ni, vk.swap_images->data()), VK_AT("vkGetSwapchainImagesKHR"));
    // One semaphore per image, indexed by image and not by slot: a present may still be waiting on
    // its semaphore until that same image is acquired again. The list only grows, so a rebuild
    // with fewer images keeps the spare ones.
    while (vk.swap_sems->size() < ni) {
        VkSemaphoreCreateInfo si{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
        VkSemaphore sem;
        vk_must(vkCreateSemaphore(vk.device, &si, nullptr, &sem), VK_AT("vkCreateSemaphore"));
        vk.swap_sems->push_back(sem);
    }
}

// Composes the picture into the current slot, records the swapchain output if there is any,
// submits the slot exactly once and then starts the next one. Pending uploads are flushed first so
// the picture includes them.
void hw_present(uint32_t psm, uint32_t fbp, uint32_t fbw, uint32_t dbx, uint32_t dby, uint32_t width,
                uint32_t height) {
    hw_flush_uploads();
    Hw_Slot& s = hw_slot();
    // The limit applies before scaling, so at scale 2 the composed picture can be up to twice
    // OUT_W wide.
    width = std::min<uint32_t>(width, OUT_W);
    height = std::min<uint32_t>(height, OUT_H);
    s.disp_w = int32_t(width * hw.scale);
    s.disp_h = int32_t(height * hw.scale);
    s.disp_blended = false;
    // An empty rectangle skips both composing and presenting, but the slot is still submitted and
    // the slots still rotate.
    bool shown = width >= 1 && height >= 1;
    if (shown) {
        uint32_t mode = 0;
        if (display_field && hw.field_blend.buffer) {
            // Mode 2 means the previous field had the same size as this one; mode 1 means it did
            // not, as for the first field after a resize. Mode 0 is a picture without field
            // blending.
            mode = s.disp_w == hw.field_w && s.disp_h == hw.field_h ? 2 : 1;
            hw.field_w = s.disp_w;
            hw.field_h = s.disp_h;
            s.disp_blended = true;
        } else {
            // Forgetting the size makes the next field start with mode 1, so it is not matched
            // with a field from before this picture.
            hw.field_w = hw.field_h = 0;
        }
        std::vector<uint8_t> push;
        push_put(push, hw.gs_mem.address);
        push_put(push, s.disp.address);
        push_put(push, hw.field_last.address);
        push_put(push, hw.field_blend.address);
        for (uint32_t v : {psm, fbp, fbw, dbx, dby, uint32_t(s.disp_w), uint32_t(s.disp_h), hw.scale, mode, 0u})
            push_put(push, v);
        hw_compute(C3, push, (uint32_t(s.disp_w) + 7) / 8, (uint32_t(s.disp_h) + 7) / 8, nullptr);
    }
    hw_clut_run();
    hw_flush_draws();
    // Clears, copies and blits cannot be recorded inside a Vulkan render pass, so the pass ends
    // before the output. The barrier after it lets the output read the picture composed above.
    hw_end_pass();
    hw_hazard_barrier();
    bool presented = false;
    if (hw.windowed && !present_off && shown && vk.swapchain) {
        uint32_t index = 0;
        VkResult r =
            vkAcquireNextImageKHR(vk.device, vk.swapchain, UINT64_MAX, s.acquire_sem, VK_NULL_HANDLE, &index);
        // A suboptimal result still delivers an image and signals acquire_sem, so it has to be
        // drawn and presented like a success.
        if (r == VK_SUCCESS || r == VK_SUBOPTIMAL_KHR) {
            output(s, (*vk.swap_images)[index]);
            VkSemaphore done = (*vk.swap_sems)[index];
            hw_submit_slot(s.acquire_sem, done);
            VkPresentInfoKHR pi{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
            pi.waitSemaphoreCount = 1;
            pi.pWaitSemaphores = &done;
            pi.swapchainCount = 1;
            pi.pSwapchains = &vk.swapchain;
            pi.pImageIndices = &index;
            VkResult pr = vkQueuePresentKHR(vk.queue, &pi);
            // The slot was already submitted at this point, so presented becomes true even when
            // the swapchain has to be rebuilt; otherwise it would be submitted a second time
            // below.
            if (pr == VK_SUBOPTIMAL_KHR || pr == VK_ERROR_OUT_OF_DATE_KHR) swap_create();
            else vk_must(pr, VK_AT("vkQueuePresentKHR"));
            presented = true;
        } else if (r == VK_ERROR_OUT_OF_DATE_KHR) {
            // No image was acquired and acquire_sem was not signalled, so this frame is not shown.
            // It falls through to the plain submit, which waits on no semaphore.
            swap_create();
        } else {
            // A lost surface or device is not a frame to skip quietly.
            vk_must(r, VK_AT("vkAcquireNextImageKHR"));
        }
    }
    // The drawing recorded in the slot must reach the GPU even when nothing is shown, because
    // later frames build on it.
    if (!presented) hw_submit_slot(VK_NULL_HANDLE, VK_NULL_HANDLE);
    // slot_prev remembers where this picture lives so that hw_readback can find it. The three
    // slots rotate, so slot 2 is followed by slot 0.
    hw.slot_prev = hw.slot_cur;
    hw.slot_cur = (hw.slot_cur + 1) % 3;
    hw_begin_slot();
}

// Copies the slot's own composed picture, not the field blend, into host memory and blocks until
// it is there. The returned pixels point into shot_buf's mapping, so the next call overwrites
// them. An empty picture gives an empty span.
Readback hw_readback() {
    // Equal indices mean the picture's slot is the one now being recorded, so recording moves to
    // another slot before the wait on its fence.
    if (hw.slot_prev == hw.slot_cur) hw_next_slot();
    Hw_Slot& s = hw.slots[hw.slot_prev];
    vk_must(vkWaitForFences(vk.device, 1, &s.cmd.fence, VK_TRUE, UINT64_MAX), VK_AT("vkWaitForFences"));
    // Created once and sized for the whole disp buffer, not for the current picture, so a larger
    // picture later still fits.
    if (!hw.shot_buf.buffer) {
        hw.shot_buf = vk_buf_create(s.disp.size, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                    VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT |
                                        VK_MEMORY_PROPERTY_HOST_CACHED_BIT);
        hw.shot_cmd = vk_cmd_create();
    }
    vk_begin(hw.shot_cmd.cmd, hw.shot_cmd.fence);
    vk_barrier(hw.shot_cmd.cmd);
    uint64_t bytes = uint64_t(s.disp_w) * uint64_t(s.disp_h) * 4;
    // Vulkan forbids a copy of zero bytes. The submission still happens, so the fence wait below
    // ends either way.
    if (bytes) {
        VkBufferCopy region{0, 0, bytes};
        vkCmdCopyBuffer(hw.shot_cmd.cmd, s.disp.buffer, hw.shot_buf.buffer, 1, &region);
        // The fence shows that the copy has finished, but this barrier is what makes its writes
        // visible to the CPU.
        VkMemoryBarrier mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
        mb.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        mb.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
        vkCmdPipelineBarrier(hw.shot_cmd.cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &mb, 0,
                             nullptr, 0, nullptr);
    }
    vk_submit(hw.shot_cmd.cmd, hw.shot_cmd.fence, VK_NULL_HANDLE, VK_NULL_HANDLE);
    vk_must(vkWaitForFences(vk.device, 1, &hw.shot_cmd.fence, VK_TRUE, UINT64_MAX), VK_AT("vkWaitForFences"));
    Readback r;
    r.pixels = std::span<const uint32_t>(static_cast<const uint32_t*>(hw.shot_buf.mapped),
                                         size_t(s.disp_w) * size_t(s.disp_h));
    r.width = s.disp_w;
    r.height = s.disp_h;
    return r;
}

}  // namespace ps2::gs
