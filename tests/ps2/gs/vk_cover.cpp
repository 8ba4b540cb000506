// An outside rasteriser for the coverage tests: draws triangle lists with
// Vulkan (lavapipe in the tests) into an offscreen R8G8B8A8 image, each
// triangle adding 1 to the red channel of every pixel it covers, and writes
// the red channel of every case. Runs under the validation layer when it is
// installed; any message of error severity fails the run.
//
//   vk_cover <vertex.spv> <fragment.spv> <size> <cases> <out>
//
// cases: one case a line, "x0 y0 x1 y1 x2 y2 ..." in framebuffer pixels, six
// numbers a triangle. out: size x size bytes per case, rows top to bottom.
#include <vulkan/vulkan.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Raised by on_message and read once main has torn everything down, so errors reported while
// objects are destroyed fail the run too.
int validation_errors = 0;

// A zeroed Vulkan record of its type.
template <class T>
T vk(VkStructureType type) {
    // The empty braces zero the whole record, so pNext is null and a field the caller leaves alone
    // means none, off or zero to Vulkan.
    T v{};
    v.sType = type;
    return v;
}

// Any result but VK_SUCCESS ends the process with status 1, printing the call's own source text;
// positive codes such as VK_INCOMPLETE count as failures as well. The do/while makes the macro a
// single statement, usable under an if without braces.
#define VK(call)                                                                  \
    do {                                                                          \
        VkResult r_ = (call);                                                     \
        if (r_ != VK_SUCCESS) {                                                   \
            std::fprintf(stderr, "vk_cover: %s failed: %d\n", #call, int(r_));    \
            std::exit(1);                                                         \
        }                                                                         \
    } while (0)

// Called by the validation layer from inside the Vulkan call that triggered the message, once main
// has created the messenger.
VKAPI_ATTR VkBool32 VKAPI_CALL on_message(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                          VkDebugUtilsMessageTypeFlagsEXT, const VkDebugUtilsMessengerCallbackDataEXT* d,
                                          void*) {
    // The messenger asks for warnings as well, but they are dropped here: only errors are printed
    // and counted.
    if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) {
        ++validation_errors;
        std::fprintf(stderr, "vk_cover: validation: %s\n", d->pMessage);
    }
    // VK_FALSE lets the triggering call carry on; VK_TRUE would ask the layer to abort it.
    return VK_FALSE;
}

// SPIR-V is a stream of 32-bit words, so a length that is not a multiple of 4 is refused. A file
// that cannot be opened reads as empty and ends in the same message. The copy into a word vector
// gives the alignment that vkCreateShaderModule needs.
std::vector<uint32_t> read_spv(const char* path) {
    std::ifstream f(path, std::ios::binary);
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (s.empty() || s.size() % 4) {
        std::fprintf(stderr, "vk_cover: cannot read %s\n", path);
        std::exit(1);
    }
    std::vector<uint32_t> w(s.size() / 4);
    std::memcpy(w.data(), s.data(), s.size());
    return w;
}

// Returns the first memory type that the resource allows (bit i of bits stands for type i) and
// that has at least the wanted properties; extra properties do not matter. With bits 0b1010, types
// 1 and 3 are candidates, and 3 is taken only when 1 lacks a wanted flag. Ends the process when
// none fits.
uint32_t memory_type(VkPhysicalDevice pd, uint32_t bits, VkMemoryPropertyFlags want) {
    VkPhysicalDeviceMemoryProperties mp;
    vkGetPhysicalDeviceMemoryProperties(pd, &mp);
    for (uint32_t i = 0; i < mp.memoryTypeCount; i++)
        if ((bits & (1u << i)) && (mp.memoryTypes[i].propertyFlags & want) == want) return i;
    std::fprintf(stderr, "vk_cover: no memory type\n");
    std::exit(1);
}

// The first call only fetches the count, the second fills the vector sized from it.
bool has_layer(const char* name) {
    uint32_t n = 0;
    vkEnumerateInstanceLayerProperties(&n, nullptr);
    std::vector<VkLayerProperties> v(n);
    vkEnumerateInstanceLayerProperties(&n, v.data());
    for (auto& l : v)
        if (std::strcmp(l.layerName, name) == 0) return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    // The program name and five arguments. Wrong usage returns 2, which tells it apart from the
    // failures of a run, which return 1.
    if (argc != 6) {
        std::fprintf(stderr, "usage: vk_cover <vertex.spv> <fragment.spv> <size> <cases> <out>\n");
        return 2;
    }
    const uint32_t size = uint32_t(std::atoi(argv[3]));
    std::vector<std::vector<float>> cases;
    {
        std::ifstream in(argv[4]);
        std::string line;
        // A blank line becomes an empty case rather than being skipped, so the n-th block of the
        // output belongs to the n-th line of the input.
        while (std::getline(in, line)) {
            std::istringstream ls(line);
            std::vector<float> v;
            float f;
            while (ls >> f) v.push_back(f);
            // Each vertex is two floats and each triangle three vertices: 12 numbers are two
            // triangles, while 8 leave a remainder of 2 and stop the run before any Vulkan work or
            // output.
            if (v.size() % 6) {
                std::fprintf(stderr, "vk_cover: a case is not whole triangles: %s\n", line.c_str());
                return 1;
            }
            cases.push_back(v);
        }
    }

    // Instance, with the validation layer when it is there.
    const char* layer = "VK_LAYER_KHRONOS_validation";
    // The layer and the debug extension are requested together or not at all, since
    // vkCreateInstance fails when asked for a layer that is not installed.
    bool validate = has_layer(layer);
    const char* ext = VK_EXT_DEBUG_UTILS_EXTENSION_NAME;
    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO, nullptr, "vk_cover", 1, nullptr, 0, VK_API_VERSION_1_1};
    auto ici = vk<VkInstanceCreateInfo>(VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO);
    ici.pApplicationInfo = &app;
    if (validate) {
        ici.enabledLayerCount = 1;
        ici.ppEnabledLayerNames = &layer;
        ici.enabledExtensionCount = 1;
        ici.ppEnabledExtensionNames = &ext;
    }
    VkInstance inst;
    VK(vkCreateInstance(&ici, nullptr, &inst));
    VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
    // Extension entry points have to be fetched from the instance. This one is called at the end
    // only if a messenger was created, which happens only when the extension was enabled.
    auto destroy_messenger = (PFN_vkDestroyDebugUtilsMessengerEXT)vkGetInstanceProcAddr(
        inst, "vkDestroyDebugUtilsMessengerEXT");
    if (validate) {
        auto create = (PFN_vkCreateDebugUtilsMessengerEXT)vkGetInstanceProcAddr(inst, "vkCreateDebugUtilsMessengerEXT");
        auto mci = vk<VkDebugUtilsMessengerCreateInfoEXT>(VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT);
        mci.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT;
        mci.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT;
        mci.pfnUserCallback = on_message;
        VK(create(inst, &mci, nullptr, &messenger));
    }

    // The count comes first, so that having no device gets its own message before pds[0] is read.
    uint32_t npd = 0;
    VK(vkEnumeratePhysicalDevices(inst, &npd, nullptr));
    if (npd == 0) {
        std::fprintf(stderr, "vk_cover: no Vulkan device\n");
        return 1;
    }
    std::vector<VkPhysicalDevice> pds(npd);
    VK(vkEnumeratePhysicalDevices(inst, &npd, pds.data()));
    // The first device listed is used with no ranking, so the driver setup of the machine decides
    // which rasteriser is measured.
    VkPhysicalDevice pd = pds[0];
    VkPhysicalDeviceProperties props;
    vkGetPhysicalDeviceProperties(pd, &props);
    // Vertex positions are snapped to this many fractional bits before coverage is decided, so
    // results at triangle edges depend on it: 8 bits mean steps of 1/256 pixel.
    std::fprintf(stderr, "vk_cover: %s, %u sub-pixel bits\n", props.deviceName, props.limits.subPixelPrecisionBits);
    uint32_t nq = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(pd, &nq, nullptr);
    std::vector<VkQueueFamilyProperties> qf(nq);
    vkGetPhysicalDeviceQueueFamilyProperties(pd, &nq, qf.data());
    // A graphics family also accepts transfer commands, so one queue serves both the drawing and
    // the copy to the read-back buffer.
    uint32_t family = 0;
    while (family < nq && !(qf[family].queueFlags & VK_QUEUE_GRAPHICS_BIT)) family++;
    float prio = 1.0f;
    VkDeviceQueueCreateInfo qci{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO, nullptr, 0, family, 1, &prio};
    auto dci = vk<VkDeviceCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO);
    dci.queueCreateInfoCount = 1;
    dci.pQueueCreateInfos = &qci;
    VkDevice dev;
    VK(vkCreateDevice(pd, &dci, nullptr, &dev));
    VkQueue queue;
    vkGetDeviceQueue(dev, family, 0, &queue);

    // The target image and the read-back buffer.
    const VkFormat format = VK_FORMAT_R8G8B8A8_UNORM;
    // One image serves every case. Its initial layout stays at the zero value,
    // VK_IMAGE_LAYOUT_UNDEFINED, and the render pass does the transitions.
    auto ii = vk<VkImageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO);
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = format;
    ii.extent = {size, size, 1};
    ii.mipLevels = ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    // Optimal tiling has a layout private to the driver, so the pixels cannot be read by mapping
    // the image; they go through a buffer copy, hence the transfer-source usage.
    ii.tiling = VK_IMAGE_TILING_OPTIMAL;
    ii.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    VkImage image;
    VK(vkCreateImage(dev, &ii, nullptr, &image));
    VkMemoryRequirements mr;
    vkGetImageMemoryRequirements(dev, image, &mr);
    VkMemoryAllocateInfo mai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, mr.size,
                             memory_type(pd, mr.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT)};
    VkDeviceMemory image_mem;
    VK(vkAllocateMemory(dev, &mai, nullptr, &image_mem));
    // Memory has to be bound before the view is created.
    VK(vkBindImageMemory(dev, image, image_mem, 0));
    auto vci = vk<VkImageViewCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO);
    vci.image = image;
    vci.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vci.format = format;
    vci.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkImageView view;
    VK(vkCreateImageView(dev, &vci, nullptr, &view));

    // Creates a buffer with its own allocation, handed back through buf and mem for main to free.
    // Host-visible, coherent memory can stay mapped and needs no explicit flush or invalidate
    // calls.
    auto make_buffer = [&](VkDeviceSize bytes, VkBufferUsageFlags usage, VkBuffer& buf, VkDeviceMemory& mem) {
        auto bci = vk<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
        bci.size = bytes;
        bci.usage = usage;
        VK(vkCreateBuffer(dev, &bci, nullptr, &buf));
        VkMemoryRequirements r;
        vkGetBufferMemoryRequirements(dev, buf, &r);
        VkMemoryAllocateInfo a{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, r.size,
                               memory_type(pd, r.memoryTypeBits,
                                           VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT)};
        VK(vkAllocateMemory(dev, &a, nullptr, &mem));
        VK(vkBindBufferMemory(dev, buf, mem, 0));
    };
    // Starting at one triangle keeps the vertex buffer from having size zero, which Vulkan
    // forbids, when there are no cases or only empty ones. Otherwise the largest case sets the
    // size, since all cases share the buffer in turn.
    size_t max_floats = 6;
    for (auto& c : cases) max_floats = std::max(max_floats, c.size());
    VkBuffer vbuf, rbuf;
    VkDeviceMemory vmem, rmem;
    make_buffer(max_floats * 4, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, vbuf, vmem);
    // Four bytes a pixel. The cast comes first so that the whole product is computed in 64 bits.
    make_buffer(VkDeviceSize(size) * size * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT, rbuf, rmem);

    // Render pass and pipeline: no culling, additive blend.
    VkAttachmentDescription att{0, format, VK_SAMPLE_COUNT_1_BIT, VK_ATTACHMENT_LOAD_OP_CLEAR,
                                VK_ATTACHMENT_STORE_OP_STORE, VK_ATTACHMENT_LOAD_OP_DONT_CARE,
                                VK_ATTACHMENT_STORE_OP_DONT_CARE, VK_IMAGE_LAYOUT_UNDEFINED,
                                VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL};
    // The attachment starts from an undefined layout and is cleared, so nothing of the previous
    // case survives, and the pass leaves it in the transfer-source layout that the copy names.
    VkAttachmentReference ref{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    VkSubpassDescription sub{};
    sub.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    sub.colorAttachmentCount = 1;
    sub.pColorAttachments = &ref;
    // Makes the copy after the pass wait for the colour writes and for the final layout
    // transition; without it the copy could read unfinished pixels.
    VkSubpassDependency dep{0, VK_SUBPASS_EXTERNAL, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                            VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                            VK_ACCESS_TRANSFER_READ_BIT, 0};
    auto rpci = vk<VkRenderPassCreateInfo>(VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO);
    rpci.attachmentCount = 1;
    rpci.pAttachments = &att;
    rpci.subpassCount = 1;
    rpci.pSubpasses = &sub;
    rpci.dependencyCount = 1;
    rpci.pDependencies = &dep;
    VkRenderPass pass;
    VK(vkCreateRenderPass(dev, &rpci, nullptr, &pass));
    auto fci = vk<VkFramebufferCreateInfo>(VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO);
    fci.renderPass = pass;
    fci.attachmentCount = 1;
    fci.pAttachments = &view;
    fci.width = fci.height = size;
    fci.layers = 1;
    VkFramebuffer fb;
    VK(vkCreateFramebuffer(dev, &fci, nullptr, &fb));

    VkShaderModule mods[2];
    for (int i = 0; i < 2; i++) {
        // argv[1] is the vertex shader and argv[2] the fragment shader, the order in which the
        // stages below use mods. The words need to live only until the module is created.
        std::vector<uint32_t> code = read_spv(argv[1 + i]);
        VkShaderModuleCreateInfo smci{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO, nullptr, 0, code.size() * 4,
                                      code.data()};
        VK(vkCreateShaderModule(dev, &smci, nullptr, &mods[i]));
    }
    // Eight bytes for the two floats pushed before each draw; the vertex shader's push-constant
    // block has to match.
    VkPushConstantRange pcr{VK_SHADER_STAGE_VERTEX_BIT, 0, 8};
    auto plci = vk<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
    plci.pushConstantRangeCount = 1;
    plci.pPushConstantRanges = &pcr;
    VkPipelineLayout layout;
    VK(vkCreatePipelineLayout(dev, &plci, nullptr, &layout));
    VkPipelineShaderStageCreateInfo stages[2] = {
        {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_VERTEX_BIT, mods[0], "main",
         nullptr},
        {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_FRAGMENT_BIT, mods[1], "main",
         nullptr}};
    // Tightly packed x, y pairs, 8 bytes a vertex, just as the floats of a case lie in memory, so
    // a case can be copied over without conversion.
    VkVertexInputBindingDescription vb{0, 8, VK_VERTEX_INPUT_RATE_VERTEX};
    VkVertexInputAttributeDescription va{0, 0, VK_FORMAT_R32G32_SFLOAT, 0};
    VkPipelineVertexInputStateCreateInfo vis{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO, nullptr, 0, 1,
                                             &vb, 1, &va};
    VkPipelineInputAssemblyStateCreateInfo ias{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO, nullptr, 0,
                                               VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, VK_FALSE};
    // Viewport and scissor are fixed in the pipeline and span the whole image; the scissor
    // rectangle doubles as the render area of each pass.
    VkViewport vp{0, 0, float(size), float(size), 0, 1};
    VkRect2D sc{{0, 0}, {size, size}};
    VkPipelineViewportStateCreateInfo vps{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO, nullptr, 0, 1, &vp, 1,
                                          &sc};
    auto rs = vk<VkPipelineRasterizationStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO);
    rs.polygonMode = VK_POLYGON_MODE_FILL;
    // Triangles of either winding count, so the order of the vertices in the cases file does not
    // matter and frontFace has no effect on coverage.
    rs.cullMode = VK_CULL_MODE_NONE;
    rs.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
    rs.lineWidth = 1;
    auto ms = vk<VkPipelineMultisampleStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO);
    ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    // Colour is source plus destination, so overlapping triangles add up: a pixel hit by both of
    // two triangles sharing an edge reads 2, one missed by both reads 0. The 8-bit format clamps
    // the sum at 255. Alpha is replaced, not summed.
    VkPipelineColorBlendAttachmentState cba{VK_TRUE,
                                            VK_BLEND_FACTOR_ONE,
                                            VK_BLEND_FACTOR_ONE,
                                            VK_BLEND_OP_ADD,
                                            VK_BLEND_FACTOR_ONE,
                                            VK_BLEND_FACTOR_ZERO,
                                            VK_BLEND_OP_ADD,
                                            VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT |
                                                VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT};
    auto cbs = vk<VkPipelineColorBlendStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO);
    cbs.attachmentCount = 1;
    cbs.pAttachments = &cba;
    auto gpci = vk<VkGraphicsPipelineCreateInfo>(VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO);
    gpci.stageCount = 2;
    gpci.pStages = stages;
    gpci.pVertexInputState = &vis;
    gpci.pInputAssemblyState = &ias;
    gpci.pViewportState = &vps;
    gpci.pRasterizationState = &rs;
    gpci.pMultisampleState = &ms;
    gpci.pColorBlendState = &cbs;
    gpci.layout = layout;
    gpci.renderPass = pass;
    VkPipeline pipe;
    VK(vkCreateGraphicsPipelines(dev, VK_NULL_HANDLE, 1, &gpci, nullptr, &pipe));

    // The reset flag is what allows the single command buffer to be reset and recorded again for
    // each case.
    VkCommandPoolCreateInfo cpci{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr,
                                 VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT, family};
    VkCommandPool pool;
    VK(vkCreateCommandPool(dev, &cpci, nullptr, &pool));
    VkCommandBufferAllocateInfo cbai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, pool,
                                     VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
    VkCommandBuffer cb;
    VK(vkAllocateCommandBuffers(dev, &cbai, &cb));
    // Created unsignalled, as the first submit requires.
    auto fenci = vk<VkFenceCreateInfo>(VK_STRUCTURE_TYPE_FENCE_CREATE_INFO);
    VkFence fence;
    VK(vkCreateFence(dev, &fenci, nullptr, &fence));

    void* vmap;
    void* rmap;
    // Both buffers stay mapped for the whole run, which Vulkan allows while the device uses them.
    VK(vkMapMemory(dev, vmem, 0, VK_WHOLE_SIZE, 0, &vmap));
    VK(vkMapMemory(dev, rmem, 0, VK_WHOLE_SIZE, 0, &rmap));
    std::ofstream out(argv[5], std::ios::binary);
    std::vector<uint8_t> red(size_t(size) * size);
    for (const auto& c : cases) {
        // The shared vertex buffer can be overwritten because the previous case waited for its
        // fence. The write has to come before the submit, which makes it visible to the device.
        if (!c.empty()) std::memcpy(vmap, c.data(), c.size() * 4);
        VK(vkResetCommandBuffer(cb, 0));
        VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr,
                                    VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT, nullptr};
        VK(vkBeginCommandBuffer(cb, &bi));
        // All zeros, so every pixel's count starts from 0.
        VkClearValue clear{};
        VkRenderPassBeginInfo rpbi{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO, nullptr, pass, fb, sc, 1, &clear};
        vkCmdBeginRenderPass(cb, &rpbi, VK_SUBPASS_CONTENTS_INLINE);
        vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipe);
        // The vertices are in pixels, so the shader is given the width and height of the
        // framebuffer they refer to.
        const float pc[2] = {float(size), float(size)};
        vkCmdPushConstants(cb, layout, VK_SHADER_STAGE_VERTEX_BIT, 0, 8, pc);
        VkDeviceSize zero = 0;
        vkCmdBindVertexBuffers(cb, 0, 1, &vbuf, &zero);
        // Two floats a vertex: a case of 12 floats draws 6 vertices, two triangles. An empty case
        // skips the draw but still runs the pass, whose clear gives it a block of zeros.
        if (!c.empty()) vkCmdDraw(cb, uint32_t(c.size() / 2), 1, 0, 0);
        vkCmdEndRenderPass(cb);
        // The zero row length and image height mean tightly packed rows, which the read-out loop
        // below relies on.
        VkBufferImageCopy copy{0, 0, 0, {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1}, {0, 0, 0}, {size, size, 1}};
        vkCmdCopyImageToBuffer(cb, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, rbuf, 1, &copy);
        // Makes the copied bytes available to the host. Waiting on the fence shows that the work
        // is finished but does not by itself make the device's writes visible to the CPU.
        VkMemoryBarrier mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER, nullptr, VK_ACCESS_TRANSFER_WRITE_BIT,
                           VK_ACCESS_HOST_READ_BIT};
        vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &mb, 0, nullptr, 0,
                             nullptr);
        VK(vkEndCommandBuffer(cb));
        auto si = vk<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
        si.commandBufferCount = 1;
        si.pCommandBuffers = &cb;
        VK(vkQueueSubmit(queue, 1, &si, fence));
        VK(vkWaitForFences(dev, 1, &fence, VK_TRUE, UINT64_MAX));
        // A fence has to be unsignalled again before the next submit can use it.
        VK(vkResetFences(dev, 1, &fence));
        const uint8_t* px = static_cast<const uint8_t*>(rmap);
        // Red is the first of the four bytes of a pixel. With size 16, the pixel at x 3, y 2 is i
        // = 35 and its red byte is at 140.
        for (size_t i = 0; i < red.size(); i++) red[i] = px[4 * i];
        out.write(reinterpret_cast<const char*>(red.data()), std::streamsize(red.size()));
    }
    // Closing flushes the stream, so a late write failure is recorded in its state before the
    // return value tests it.
    out.close();

    // Objects go before the device that owns them, and the device before the instance. The command
    // buffer is freed with its pool.
    vkDeviceWaitIdle(dev);
    vkDestroyFence(dev, fence, nullptr);
    vkDestroyCommandPool(dev, pool, nullptr);
    vkDestroyPipeline(dev, pipe, nullptr);
    vkDestroyPipelineLayout(dev, layout, nullptr);
    for (VkShaderModule m : mods) vkDestroyShaderModule(dev, m, nullptr);
    vkDestroyFramebuffer(dev, fb, nullptr);
    vkDestroyRenderPass(dev, pass, nullptr);
    vkUnmapMemory(dev, vmem);
    vkUnmapMemory(dev, rmem);
    vkDestroyBuffer(dev, vbuf, nullptr);
    vkDestroyBuffer(dev, rbuf, nullptr);
    vkFreeMemory(dev, vmem, nullptr);
    vkFreeMemory(dev, rmem, nullptr);
    vkDestroyImageView(dev, view, nullptr);
    vkDestroyImage(dev, image, nullptr);
    vkFreeMemory(dev, image_mem, nullptr);
    vkDestroyDevice(dev, nullptr);
    // Kept until after the device is gone, so that complaints about objects left undestroyed are
    // still counted.
    if (messenger) destroy_messenger(inst, messenger, nullptr);
    vkDestroyInstance(inst, nullptr);
    // The output has already been written by now; only the exit status tells the caller not to
    // rely on it.
    if (validation_errors) {
        std::fprintf(stderr, "vk_cover: %d validation errors\n", validation_errors);
        return 1;
    }
    // A stream that failed to open, write or close tests false.
    return out ? 0 : 1;
}
