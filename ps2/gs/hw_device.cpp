// The Vulkan device layer: the loader opened at run time, one instance, one
// scored device with one graphics-and-compute queue, the command pool and the
// pipeline cache with its file, and the resource operations the renderer
// builds everything else from. Failures before the device exists are
// reported and survived (the host falls back to the software renderer);
// failures after it end the process, since the GPU copy of local memory
// would be lost.
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

#include "core/core.h"
#include "ps2/gs/hw_internal.h"

// Vulkan's records are set up by naming their type and leaving the rest zero.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace ps2::gs {

namespace vkf {
// Brings Vulkan up in two steps and wraps the calls that make and submit work. vk_instance opens
// the loader and creates the instance; vk_device then scores the devices, creates the logical
// device, its queue, command pool and pipeline cache, and stores them in the shared vk record.
// Function pointers are filled in three stages, global, instance and device, and a pointer may be
// called only after its stage. The start-up steps return false on failure, while the resource
// functions below go through vk_must and exit. vk_release undoes whatever part of the start-up was
// reached.
PFN_vkGetInstanceProcAddr vkGetInstanceProcAddr;
// Defines one pointer for each name in the lists, under the name of the Vulkan function itself, so
// that calls read like ordinary Vulkan calls.
#define HW_VK_DEFINE(name) PFN_##name name;
HW_VK_GLOBAL(HW_VK_DEFINE)
HW_VK_INSTANCE(HW_VK_DEFINE)
HW_VK_DEVICE(HW_VK_DEFINE)
#undef HW_VK_DEFINE
}  // namespace vkf

using namespace vkf;

// Shared by everything below. vk_device reads vk.surface to test for presentation, so a surface
// has to be in place between vk_instance and vk_device; without one, the device is set up with no
// swapchain extension.
Vk_State vk;

namespace {

// The versioned name is what a runtime package installs; the plain libvulkan.so usually comes only
// with the development files.
constexpr const char* LOADER = "libvulkan.so.1";

// The dynamic rendering local read extension is newer than the headers the
// build may have; its feature record is declared here as the registry
// defines it.
constexpr VkStructureType STYPE_LOCAL_READ_FEATURES = VkStructureType(1000232000);
// Field order and types must match the record the driver knows, since it is read and written
// through a pNext chain by its sType alone.
struct Local_Read_Features {
    VkStructureType sType;
    void* pNext;
    VkBool32 dynamicRenderingLocalRead;
};

}  // namespace

// Gives the name without its VK_ prefix for log lines. A code that is not in the list also comes
// back as ERROR_UNKNOWN, so that text does not prove the driver returned VK_ERROR_UNKNOWN.
const char* vk_result_name(VkResult r) {
    switch (r) {
// R(TIMEOUT) becomes case VK_TIMEOUT and returns "TIMEOUT", so a name and its code cannot drift
// apart.
#define R(n) \
    case VK_##n: return #n;
        R(SUCCESS) R(NOT_READY) R(TIMEOUT) R(EVENT_SET) R(EVENT_RESET) R(INCOMPLETE) R(ERROR_OUT_OF_HOST_MEMORY)
        R(ERROR_OUT_OF_DEVICE_MEMORY) R(ERROR_INITIALIZATION_FAILED) R(ERROR_DEVICE_LOST) R(ERROR_MEMORY_MAP_FAILED)
        R(ERROR_LAYER_NOT_PRESENT) R(ERROR_EXTENSION_NOT_PRESENT) R(ERROR_FEATURE_NOT_PRESENT)
        R(ERROR_INCOMPATIBLE_DRIVER) R(ERROR_TOO_MANY_OBJECTS) R(ERROR_FORMAT_NOT_SUPPORTED) R(ERROR_FRAGMENTED_POOL)
        R(ERROR_UNKNOWN) R(ERROR_OUT_OF_POOL_MEMORY) R(ERROR_INVALID_EXTERNAL_HANDLE) R(ERROR_FRAGMENTATION)
        R(ERROR_INVALID_OPAQUE_CAPTURE_ADDRESS) R(PIPELINE_COMPILE_REQUIRED) R(ERROR_SURFACE_LOST_KHR)
        R(ERROR_NATIVE_WINDOW_IN_USE_KHR) R(SUBOPTIMAL_KHR) R(ERROR_OUT_OF_DATE_KHR)
        R(ERROR_INCOMPATIBLE_DISPLAY_KHR) R(ERROR_VALIDATION_FAILED_EXT)
#undef R
    default: return "ERROR_UNKNOWN";
    }
}

// Anything but VK_SUCCESS counts as a failure, including positive status codes such as
// VK_INCOMPLETE or VK_SUBOPTIMAL_KHR. A caller that accepts one of those has to map it before the
// call, as vk_device does when it lists devices.
bool vk_check(VkResult r, Vk_Where w) {
    if (r == VK_SUCCESS) return true;
    std::string at = core::fmt("%s:%d:%d %s", w.at.file_name(), int64_t(w.at.line()), int64_t(w.at.column()),
                               w.at.function_name());
    core::eprintf_line("vulkan: %s failed: %v (%v)", w.call, vk_result_name(r), at);
    return false;
}

// For calls made once the device exists: logs the failure and ends the process with status 1, so
// code after it may rely on the result.
void vk_must(VkResult r, Vk_Where w) {
    if (!vk_check(r, w)) std::exit(1);
}

// First step of the start-up. The caller names the instance extensions it needs, such as those for
// a window surface. On failure vk is left as if nothing had been opened, so the caller can go on
// without Vulkan.
bool vk_instance(std::span<const char* const> extensions) {
    vk.loader = dlopen(LOADER, RTLD_NOW | RTLD_LOCAL);
    if (!vk.loader) {
        core::eprintf_line("vulkan: %s not found", LOADER);
        return false;
    }
    // The one symbol looked up in the library directly; the other entry points are reached through
    // it.
    vkGetInstanceProcAddr = reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(vk.loader, "vkGetInstanceProcAddr"));
    if (!vkGetInstanceProcAddr) {
        core::eprintf_line("vulkan: %s lacks vkGetInstanceProcAddr", LOADER);
        vk_release();
        return false;
    }
// A null instance yields only the functions that work before an instance exists, vkCreateInstance
// among them.
#define HW_VK_LOAD(name) name = reinterpret_cast<PFN_##name>(vkGetInstanceProcAddr(nullptr, #name));
    HW_VK_GLOBAL(HW_VK_LOAD)
#undef HW_VK_LOAD
    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.pApplicationName = "loomwork";
    // The highest API version the program will use. The 1.3 feature records in vk_device and the
    // device filter in vk_choose rest on the same version.
    app.apiVersion = VK_MAKE_API_VERSION(0, 1, 3, 0);
    VkInstanceCreateInfo ci{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    ci.pApplicationInfo = &app;
    ci.enabledExtensionCount = uint32_t(extensions.size());
    ci.ppEnabledExtensionNames = extensions.data();
    // The lookup yields null where the loader lacks the function; that is reported as a failed
    // creation instead of being called.
    VkResult r = vkCreateInstance ? vkCreateInstance(&ci, nullptr, &vk.instance) : VK_ERROR_INITIALIZATION_FAILED;
    if (!vk_check(r, VK_AT("vkCreateInstance"))) {
        // The handle has no defined value after a failed creation, and vk_release would destroy
        // anything that is not null.
        vk.instance = VK_NULL_HANDLE;
        vk_release();
        return false;
    }
// Second stage: these pointers are bound to this instance and must not be used after it is
// destroyed.
#define HW_VK_LOAD(name) name = reinterpret_cast<PFN_##name>(vkGetInstanceProcAddr(vk.instance, #name));
    HW_VK_INSTANCE(HW_VK_LOAD)
#undef HW_VK_LOAD
    return true;
}

// Picks a device and queue family from plain records, without calling Vulkan. Devices below 1.3 or
// without a needed feature drop out, and the rest are ranked by type. A wished-for interlock adds
// 8, more than any type is worth, so an integrated GPU with it (11) beats a discrete one without
// it (4). A software device gets no bonus and stays last.
Vk_Choice vk_choose(std::span<const Vk_Candidate> devices, bool require_interlock, bool want_interlock,
                    bool interlock_refused) {
    Vk_Choice c;
    // Starts below zero so that a CPU device, which scores 0, can still be chosen when nothing
    // better is there.
    int best = -1;
    for (size_t i = 0; i < devices.size(); i++) {
        const Vk_Candidate& d = devices[i];
        if (d.api < VK_MAKE_API_VERSION(0, 1, 3, 0)) continue;
        int score = d.type == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU ? 3
                    : d.type == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU ? 4
                    : d.type == VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU  ? 2
                    : d.type == VK_PHYSICAL_DEVICE_TYPE_CPU          ? 0
                                                                     : 1;
        if (!d.sync2 || !d.demote || !d.ind_blend) continue;
        if (require_interlock && !d.interlock) continue;
        if (want_interlock && !require_interlock && !interlock_refused && d.type != VK_PHYSICAL_DEVICE_TYPE_CPU &&
            d.interlock)
            score += 8;
        // Equal scores keep the earlier device, so the driver's listing order breaks ties.
        if (score <= best) continue;
        // The first family that can do graphics, compute and presenting is taken, because a single
        // queue carries all the work. A device without such a family leaves the best score
        // untouched, so a weaker one can still win.
        for (size_t f = 0; f < d.families.size(); f++) {
            VkQueueFlags need = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT;
            if ((d.families[f].flags & need) == need && d.families[f].can_present) {
                c = {int(i), uint32_t(f), score};
                best = score;
                break;
            }
        }
    }
    return c;
}

// Second step of the start-up; needs the instance from vk_instance. require_interlock rejects
// devices without the fragment shader interlock, while want_interlock only prefers those that have
// it. On failure vk_release has already run, so the instance is gone too and a new attempt must
// begin with vk_instance.
bool vk_device(bool require_interlock, bool want_interlock) {
    uint32_t n = 0;
    VkResult r = vkEnumeratePhysicalDevices(vk.instance, &n, nullptr);
    std::vector<VkPhysicalDevice> phys(n);
    if (r == VK_SUCCESS && n) r = vkEnumeratePhysicalDevices(vk.instance, &n, phys.data());
    // VK_INCOMPLETE means that the list grew between the two calls; the devices that were returned
    // are still usable.
    if (!vk_check(r == VK_INCOMPLETE ? VK_SUCCESS : r, VK_AT("vkEnumeratePhysicalDevices"))) {
        vk_release();
        return false;
    }
    // The second call may also return fewer devices than the first one counted.
    phys.resize(n);
    bool refused = core::env_get("NO_INTERLOCK") == "1";
    std::vector<Vk_Candidate> cands(n);
    for (uint32_t i = 0; i < n; i++) {
        VkPhysicalDeviceProperties p;
        vkGetPhysicalDeviceProperties(phys[i], &p);
        Vk_Candidate& c = cands[i];
        c.name = p.deviceName;
        c.api = p.apiVersion;
        c.type = p.deviceType;
        // An older device does not know the 1.3 feature record. It keeps only its name, version
        // and type, enough for the list of rejected candidates below.
        if (p.apiVersion < VK_MAKE_API_VERSION(0, 1, 3, 0)) continue;
        VkPhysicalDeviceFragmentShaderInterlockFeaturesEXT il{
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FRAGMENT_SHADER_INTERLOCK_FEATURES_EXT};
        VkPhysicalDeviceVulkan13Features f13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES, &il};
        VkPhysicalDeviceFeatures2 f2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &f13};
        vkGetPhysicalDeviceFeatures2(phys[i], &f2);
        c.sync2 = f13.synchronization2;
        c.demote = f13.shaderDemoteToHelperInvocation;
        c.ind_blend = f2.features.independentBlend;
        c.interlock = il.fragmentShaderPixelInterlock;
        uint32_t nf = 0;
        vkGetPhysicalDeviceQueueFamilyProperties(phys[i], &nf, nullptr);
        std::vector<VkQueueFamilyProperties> fams(nf);
        vkGetPhysicalDeviceQueueFamilyProperties(phys[i], &nf, fams.data());
        for (uint32_t f = 0; f < nf; f++) {
            // With no surface there is nothing to present to, so each family passes this test. A
            // failed query counts as not able to present.
            VkBool32 ok = VK_TRUE;
            if (vk.surface && vkGetPhysicalDeviceSurfaceSupportKHR(phys[i], f, vk.surface, &ok) != VK_SUCCESS)
                ok = VK_FALSE;
            c.families.push_back({fams[f].queueFlags, ok == VK_TRUE});
        }
    }
    Vk_Choice choice = vk_choose(cands, require_interlock, want_interlock, refused);
    if (choice.device < 0) {
        core::eprintf_line("vulkan: no Vulkan 1.3 device with a graphics and compute queue, synchronization2, "
                           "demote to helper invocation%s",
                           require_interlock ? ", independent blend and fragment shader pixel interlock"
                                             : " and independent blend");
        for (const Vk_Candidate& c : cands) {
            // Unpacks the packed version: 4206592 is 1 << 22 plus 3 << 12, which prints as 1.3.0.
            int64_t major = c.api >> 22, minor = (c.api >> 12) & 0x3FF, patch = c.api & 0xFFF;
            if (c.api < VK_MAKE_API_VERSION(0, 1, 3, 0))
                core::eprintf_line("vulkan:   candidate %q api=%d.%d.%d (< 1.3)", c.name, major, minor, patch);
            else
                core::eprintf_line("vulkan:   candidate %q api=%d.%d.%d sync2=%v demote=%v indBlend=%v interlock=%v",
                                   c.name, major, minor, patch, c.sync2, c.demote, c.ind_blend, c.interlock);
        }
        core::eprint_line(
            "vulkan: a newer graphics driver may add what is missing (AMD on Windows: Adrenalin 24.12.1 or later)");
        vk_release();
        return false;
    }
    vk.physical_device = phys[size_t(choice.device)];
    vk.queue_family = choice.family;

    VkPhysicalDeviceDriverProperties drv{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES};
    VkPhysicalDeviceProperties2 p2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &drv};
    vkGetPhysicalDeviceProperties2(vk.physical_device, &p2);
    core::eprintf_line("vulkan: %s (vendor %04x, driver %s %s)", p2.properties.deviceName, p2.properties.vendorID,
                       drv.driverName, drv.driverInfo);
    vk.vendor = p2.properties.vendorID;
    vk.integrated = p2.properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
    vk.sub_pixel_bits = p2.properties.limits.subPixelPrecisionBits;
    vkGetPhysicalDeviceMemoryProperties(vk.physical_device, &vk.memory_properties);
    uint32_t ne = 0;
    vkEnumerateDeviceExtensionProperties(vk.physical_device, nullptr, &ne, nullptr);
    std::vector<VkExtensionProperties> exts(ne);
    vkEnumerateDeviceExtensionProperties(vk.physical_device, nullptr, &ne, exts.data());
    exts.resize(ne);
    for (const VkExtensionProperties& e : exts)
        if (std::strcmp(e.extensionName, "VK_KHR_dynamic_rendering_local_read") == 0) {
            // A listed extension does not mean that its feature is on offer, so the feature bit is
            // asked for separately.
            Local_Read_Features lr{STYPE_LOCAL_READ_FEATURES, nullptr, VK_FALSE};
            VkPhysicalDeviceFeatures2 f2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &lr};
            vkGetPhysicalDeviceFeatures2(vk.physical_device, &f2);
            vk.local_read = lr.dynamicRenderingLocalRead;
        }
    // Asked before device creation because enabling a feature the device lacks makes
    // vkCreateDevice fail; optional features are therefore copied from these answers.
    VkPhysicalDeviceVulkan12Features s12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
    VkPhysicalDeviceFeatures2 core_f{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &s12};
    vkGetPhysicalDeviceFeatures2(vk.physical_device, &core_f);
    vk.int64 = core_f.features.shaderInt64;
    vk.memory_model = s12.vulkanMemoryModel;
    const Vk_Candidate& cc = cands[size_t(choice.device)];
    // NO_INTERLOCK set to 1 comes first and turns the interlock off whatever the caller asked. A
    // required interlock needs no second look here, since vk_choose dropped the devices without
    // it.
    if (refused) vk.interlock = false;
    else if (require_interlock) vk.interlock = true;
    else if (!want_interlock) vk.interlock = false;
    else {
        vk.interlock = cc.interlock;
        if (!vk.interlock && vk.vendor == 0x1002)
            core::eprint_line("vulkan: this driver has no fragment shader pixel interlock; AMD's Adrenalin 24.12.1 "
                              "or later may add it, for full speed");
    }

    // Device creation.
    VkPhysicalDeviceFragmentShaderInterlockFeaturesEXT il{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FRAGMENT_SHADER_INTERLOCK_FEATURES_EXT};
    il.fragmentShaderPixelInterlock = VK_TRUE;
    // The feature records form one chain: f2, f12, f13, then lr and il, each of the last two
    // present only if its extension is enabled below. With both, f13 points to lr and lr to il;
    // with the interlock alone, f13 points straight to il.
    Local_Read_Features lr{STYPE_LOCAL_READ_FEATURES, vk.interlock ? &il : nullptr, VK_TRUE};
    VkPhysicalDeviceVulkan13Features f13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
    f13.pNext = vk.local_read ? static_cast<void*>(&lr) : vk.interlock ? static_cast<void*>(&il) : nullptr;
    f13.shaderDemoteToHelperInvocation = VK_TRUE;
    f13.synchronization2 = VK_TRUE;
    f13.dynamicRendering = VK_TRUE;
    VkPhysicalDeviceVulkan12Features f12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES, &f13};
    f12.bufferDeviceAddress = VK_TRUE;
    // The shaders are built against the Vulkan memory model; a device that
    // offers it must have it enabled for their modules to be valid.
    f12.vulkanMemoryModel = vk.memory_model;
    // Device scope is an addition to the memory model, so it is enabled only together with it.
    f12.vulkanMemoryModelDeviceScope = vk.memory_model && s12.vulkanMemoryModelDeviceScope;
    VkPhysicalDeviceFeatures2 f2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &f12};
    f2.features.independentBlend = VK_TRUE;
    f2.features.fragmentStoresAndAtomics = VK_TRUE;
    f2.features.shaderInt64 = vk.int64;
    // Enabled only when the interlock was wished for and is in use, and only where the device
    // reports it.
    f2.features.shaderStorageImageExtendedFormats =
        vk.interlock && want_interlock && core_f.features.shaderStorageImageExtendedFormats;
    float prio = 1.0f;
    VkDeviceQueueCreateInfo qi{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    qi.queueFamilyIndex = vk.queue_family;
    qi.queueCount = 1;
    qi.pQueuePriorities = &prio;
    std::vector<const char*> dev_exts;
    // These conditions must match the ones that linked the feature records above, since a feature
    // may be enabled only along with its extension.
    if (vk.interlock) dev_exts.push_back("VK_EXT_fragment_shader_interlock");
    if (vk.local_read) dev_exts.push_back("VK_KHR_dynamic_rendering_local_read");
    if (vk.surface) dev_exts.push_back("VK_KHR_swapchain");
    // Features travel in the pNext chain, so pEnabledFeatures has to stay null; Vulkan forbids
    // giving both.
    VkDeviceCreateInfo di{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO, &f2};
    di.queueCreateInfoCount = 1;
    di.pQueueCreateInfos = &qi;
    di.enabledExtensionCount = uint32_t(dev_exts.size());
    di.ppEnabledExtensionNames = dev_exts.data();
    if (!vk_check(vkCreateDevice(vk.physical_device, &di, nullptr, &vk.device), VK_AT("vkCreateDevice"))) {
        vk.device = VK_NULL_HANDLE;
        vk_release();
        return false;
    }
// Third stage. It must come before anything that can end in vk_release with a live device, because
// vk_release calls these pointers. Pointers fetched for the device also skip the loader's dispatch
// step.
#define HW_VK_LOAD(name) name = reinterpret_cast<PFN_##name>(vkGetDeviceProcAddr(vk.device, #name));
    HW_VK_DEVICE(HW_VK_LOAD)
#undef HW_VK_LOAD
    vkGetDeviceQueue(vk.device, vk.queue_family, 0, &vk.queue);
    VkCommandPoolCreateInfo pi{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    // Lets vk_begin reset one command buffer by itself; without the flag only the whole pool could
    // be reset.
    pi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pi.queueFamilyIndex = vk.queue_family;
    if (!vk_check(vkCreateCommandPool(vk.device, &pi, nullptr, &vk.command_pool), VK_AT("vkCreateCommandPool"))) {
        vk.command_pool = VK_NULL_HANDLE;
        vk_release();
        return false;
    }
    (void)vk_pipeline_cache_init();
    return true;
}

// Works from any point of the start-up, since each handle is tested before use. Children go before
// their parents: pool and cache before the device, surface before the instance, and the loader
// last because it holds the code being called. Buffers, images and pipelines made by the functions
// below are not recorded here, so their owners must destroy them first. vk_pipeline_cache_save
// also has to run earlier, as it needs the device, the cache and the path.
void vk_release() {
    if (vk.device) {
        // Objects still used by submitted work must not be destroyed, so the device finishes
        // first.
        vkDeviceWaitIdle(vk.device);
        if (vk.pipeline_cache) vkDestroyPipelineCache(vk.device, vk.pipeline_cache, nullptr);
        if (vk.command_pool) vkDestroyCommandPool(vk.device, vk.command_pool, nullptr);
        vkDestroyDevice(vk.device, nullptr);
    }
    delete vk.cache_path;
    if (vk.instance) {
        if (vk.surface) vkDestroySurfaceKHR(vk.instance, vk.surface, nullptr);
        vkDestroyInstance(vk.instance, nullptr);
    }
    if (vk.loader) dlclose(vk.loader);
    delete vk.swap_images;
    delete vk.swap_sems;
    // Clears the freed pointers and handles, so a second call finds nothing to do and a new start
    // begins from defaults.
    vk = Vk_State{};
}

// Returns the first memory type that type_bits allows and that has all wanted flags, or -1.
// HOST_CACHED is only a preference: the second pass drops it. If types 1 and 3 are allowed, type 1
// is host-visible and type 3 also cached, a request for both flags takes 3; were type 3 missing,
// the second pass would take 1.
int vk_mem_pick(const VkPhysicalDeviceMemoryProperties& props, uint32_t type_bits, VkMemoryPropertyFlags wanted) {
    for (int pass = 0; pass < 2; pass++) {
        VkMemoryPropertyFlags w = pass ? wanted & ~VkMemoryPropertyFlags(VK_MEMORY_PROPERTY_HOST_CACHED_BIT) : wanted;
        // type_bits has 32 bits, and a shift by 32 or more would be undefined, hence the second
        // bound.
        for (uint32_t i = 0; i < props.memoryTypeCount && i < 32; i++)
            if ((type_bits >> i & 1) && (props.memoryTypes[i].propertyFlags & w) == w) return int(i);
    }
    return -1;
}

// For the message in vk_mem_type: gives text such as {HOST_VISIBLE,HOST_COHERENT}, or {} for no
// flags. Bits outside the table are left out.
std::string vk_mem_flags_text(VkMemoryPropertyFlags flags) {
    static const struct {
        VkMemoryPropertyFlags bit;
        const char* name;
    } names[] = {{VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, "DEVICE_LOCAL"},
                 {VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT, "HOST_VISIBLE"},
                 {VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, "HOST_COHERENT"},
                 {VK_MEMORY_PROPERTY_HOST_CACHED_BIT, "HOST_CACHED"},
                 {VK_MEMORY_PROPERTY_LAZILY_ALLOCATED_BIT, "LAZILY_ALLOCATED"},
                 {VK_MEMORY_PROPERTY_PROTECTED_BIT, "PROTECTED"}};
    std::string t = "{";
    for (const auto& n : names)
        if (flags & n.bit) {
            // The text starts with the brace, so a length above 1 means that a name is already
            // there.
            if (t.size() > 1) t += ",";
            t += n.name;
        }
    return t + "}";
}

// Ends the process where vk_mem_pick finds nothing, so callers may use the index without a test.
uint32_t vk_mem_type(uint32_t type_bits, VkMemoryPropertyFlags wanted) {
    int i = vk_mem_pick(vk.memory_properties, type_bits, wanted);
    if (i < 0) CORE_STOP("vulkan: no memory type with %v", vk_mem_flags_text(wanted));
    return uint32_t(i);
}

Vk_Buf vk_buf_create(uint64_t size, VkBufferUsageFlags usage, VkMemoryPropertyFlags props) {
    Vk_Buf b;
    b.size = size;
    VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bi.size = size;
    bi.usage = usage | VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT;
    bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    vk_must(vkCreateBuffer(vk.device, &bi, nullptr, &b.buffer), VK_AT("vkCreateBuffer"));
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(vk.device, b.buffer, &req);
    VkMemoryAllocateFlagsInfo fi{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO};
    // Needed along with the usage bit above; a buffer whose address is taken must be bound to
    // memory allocated with this flag.
    fi.flags = VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT;
    VkMemoryAllocateInfo ai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, &fi};
    // The requirement may be larger than the size asked for because of alignment, so it is what
    // gets allocated, while the mapping covers only size.
    ai.allocationSize = req.size;
    ai.memoryTypeIndex = vk_mem_type(req.memoryTypeBits, props);
    vk_must(vkAllocateMemory(vk.device, &ai, nullptr, &b.memory), VK_AT("vkAllocateMemory"));
    vk_must(vkBindBufferMemory(vk.device, b.buffer, b.memory, 0), VK_AT("vkBindBufferMemory"));
    VkBufferDeviceAddressInfo ad{VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO};
    ad.buffer = b.buffer;
    // Valid only after the memory is bound, so this has to follow vkBindBufferMemory.
    b.address = vkGetBufferDeviceAddress(vk.device, &ad);
    if (props & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT)
        vk_must(vkMapMemory(vk.device, b.memory, 0, size, 0, &b.mapped), VK_AT("vkMapMemory"));
    return b;
}

// Makes a single-level 2D image in device-local memory. Views are left to the caller, and usage
// must name every later use, since it cannot be changed afterwards.
Vk_Image vk_image_create(uint32_t width, uint32_t height, VkFormat format, VkImageUsageFlags usage) {
    Vk_Image im;
    VkImageCreateInfo ii{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = format;
    ii.extent = {width, height, 1};
    ii.mipLevels = 1;
    ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.tiling = VK_IMAGE_TILING_OPTIMAL;
    ii.usage = usage;
    ii.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    // The image starts without defined contents or layout; the caller has to move it to a usable
    // layout before its first use.
    ii.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    vk_must(vkCreateImage(vk.device, &ii, nullptr, &im.image), VK_AT("vkCreateImage"));
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(vk.device, im.image, &req);
    VkMemoryAllocateInfo ai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    ai.allocationSize = req.size;
    ai.memoryTypeIndex = vk_mem_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    vk_must(vkAllocateMemory(vk.device, &ai, nullptr, &im.memory), VK_AT("vkAllocateMemory"));
    vk_must(vkBindImageMemory(vk.device, im.image, im.memory, 0), VK_AT("vkBindImageMemory"));
    return im;
}

// The caller owns the module and destroys it; the pipeline functions below do so as soon as their
// pipeline exists.
VkShaderModule vk_shader_module(std::span<const uint32_t> code) {
    VkShaderModuleCreateInfo si{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    // Vulkan wants bytes while the span counts 32-bit words: 250 words are 1000 bytes.
    si.codeSize = code.size() * 4;
    si.pCode = code.data();
    VkShaderModule m = VK_NULL_HANDLE;
    vk_must(vkCreateShaderModule(vk.device, &si, nullptr, &m), VK_AT("vkCreateShaderModule"));
    return m;
}

// One push constant range from offset 0, shared by the given stages; vkCmdPushConstants must name
// the same stages. push_size must be a multiple of 4 and not zero, since the range is always
// declared. An empty sets span gives a layout without descriptors.
VkPipelineLayout vk_layout_create(VkShaderStageFlags stages, uint32_t push_size,
                                  std::span<const VkDescriptorSetLayout> sets) {
    VkPushConstantRange range{stages, 0, push_size};
    VkPipelineLayoutCreateInfo li{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    li.setLayoutCount = uint32_t(sets.size());
    li.pSetLayouts = sets.data();
    li.pushConstantRangeCount = 1;
    li.pPushConstantRanges = &range;
    VkPipelineLayout l = VK_NULL_HANDLE;
    vk_must(vkCreatePipelineLayout(vk.device, &li, nullptr, &l), VK_AT("vkCreatePipelineLayout"));
    return l;
}

// Builds a pipeline from SPIR-V whose entry point must be called main. The caller owns the result.
VkPipeline vk_compute_pipeline(std::span<const uint32_t> code, VkPipelineLayout layout) {
    VkShaderModule m = vk_shader_module(code);
    VkComputePipelineCreateInfo ci{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    ci.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    ci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    ci.stage.module = m;
    ci.stage.pName = "main";
    ci.layout = layout;
    VkPipeline p = VK_NULL_HANDLE;
    // The cache handle may be null if its creation failed at start-up; Vulkan then simply compiles
    // without a cache.
    vk_must(vkCreateComputePipelines(vk.device, vk.pipeline_cache, 1, &ci, nullptr, &p),
            VK_AT("vkCreateComputePipelines"));
    vkDestroyShaderModule(vk.device, m, nullptr);
    return p;
}

// Builds a triangle-list pipeline for dynamic rendering, with no depth test and no blending, so a
// fragment's output replaces the attachment's channels that its mask selects. spec reaches the
// fragment stage only and may be null. formats must agree with the attachments of the rendering it
// is used in.
VkPipeline vk_draw_pipeline(std::span<const uint32_t> vert, std::span<const uint32_t> frag, VkPipelineLayout layout,
                            std::span<const VkFormat> formats, std::span<const VkColorComponentFlags> masks,
                            const VkSpecializationInfo* spec) {
    // Each format pairs with the mask at the same index, and the attachment array below holds
    // four.
    CORE_CHECK(formats.size() == masks.size() && formats.size() <= 4,
               "len(formats) == len(masks) && len(formats) <= 4");
    VkShaderModule vm = vk_shader_module(vert), fm = vk_shader_module(frag);
    VkPipelineShaderStageCreateInfo st[2]{{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO},
                                          {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO}};
    st[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    st[0].module = vm;
    st[0].pName = "main";
    st[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    st[1].module = fm;
    st[1].pName = "main";
    st[1].pSpecializationInfo = spec;
    // No vertex buffers are declared, so the vertex shader has to produce or fetch its vertices
    // itself.
    VkPipelineVertexInputStateCreateInfo vi{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    VkPipelineInputAssemblyStateCreateInfo ia{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    VkPipelineViewportStateCreateInfo vp{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    vp.viewportCount = 1;
    vp.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo rs{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    rs.polygonMode = VK_POLYGON_MODE_FILL;
    // Nothing is culled, so the winding of a triangle does not matter.
    rs.cullMode = VK_CULL_MODE_NONE;
    rs.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
    rs.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo ms{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkPipelineColorBlendAttachmentState att[4]{};
    // Masks may differ between attachments, which Vulkan allows only with independentBlend;
    // vk_choose demands that feature and vk_device enables it.
    for (size_t i = 0; i < masks.size(); i++) att[i].colorWriteMask = masks[i];
    VkPipelineColorBlendStateCreateInfo cb{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    cb.attachmentCount = uint32_t(masks.size());
    cb.pAttachments = att;
    // Only the counts are fixed in the pipeline, so viewport and scissor must be set in the
    // command buffer before a draw.
    VkDynamicState dyn[2] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    VkPipelineDynamicStateCreateInfo ds{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
    ds.dynamicStateCount = 2;
    ds.pDynamicStates = dyn;
    // Takes the place of a render pass object: the attachment formats are given here, and
    // gi.renderPass stays null.
    VkPipelineRenderingCreateInfo ri{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
    ri.colorAttachmentCount = uint32_t(formats.size());
    ri.pColorAttachmentFormats = formats.data();
    VkGraphicsPipelineCreateInfo gi{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO, &ri};
    gi.stageCount = 2;
    gi.pStages = st;
    gi.pVertexInputState = &vi;
    gi.pInputAssemblyState = &ia;
    gi.pViewportState = &vp;
    gi.pRasterizationState = &rs;
    gi.pMultisampleState = &ms;
    gi.pColorBlendState = &cb;
    gi.pDynamicState = &ds;
    gi.layout = layout;
    VkPipeline p = VK_NULL_HANDLE;
    vk_must(vkCreateGraphicsPipelines(vk.device, vk.pipeline_cache, 1, &gi, nullptr, &p),
            VK_AT("vkCreateGraphicsPipelines"));
    vkDestroyShaderModule(vk.device, vm, nullptr);
    vkDestroyShaderModule(vk.device, fm, nullptr);
    return p;
}

// Makes the writes of all earlier commands visible to all later ones, at the cost of letting
// nothing overlap across it. It is a pure memory barrier and changes no image layout.
void vk_barrier(VkCommandBuffer cmd) {
    VkMemoryBarrier mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    mb.srcAccessMask = mb.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 1, &mb, 0,
                         nullptr, 0, nullptr);
}

Vk_Cmd vk_cmd_create() {
    Vk_Cmd c;
    VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    ai.commandPool = vk.command_pool;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 1;
    vk_must(vkAllocateCommandBuffers(vk.device, &ai, &c.cmd), VK_AT("vkAllocateCommandBuffers"));
    VkFenceCreateInfo fi{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    // vk_begin waits on the fence before the first submit; created unsignalled, it would block
    // there for ever.
    fi.flags = VK_FENCE_CREATE_SIGNALED_BIT;
    vk_must(vkCreateFence(vk.device, &fi, nullptr, &c.fence), VK_AT("vkCreateFence"));
    return c;
}

// Starts recording once the buffer's last submission is done. After this the fence is unsignalled,
// so the buffer must go through vk_submit with the same fence, or the next vk_begin never returns.
void vk_begin(VkCommandBuffer cmd, VkFence fence) {
    // Has to come first, since a command buffer the GPU still uses must not be reset.
    vk_must(vkWaitForFences(vk.device, 1, &fence, VK_TRUE, UINT64_MAX), VK_AT("vkWaitForFences"));
    vk_must(vkResetFences(vk.device, 1, &fence), VK_AT("vkResetFences"));
    vk_must(vkResetCommandBuffer(cmd, 0), VK_AT("vkResetCommandBuffer"));
    VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vk_must(vkBeginCommandBuffer(cmd, &bi), VK_AT("vkBeginCommandBuffer"));
}

// Ends the recording and queues it; the fence signals when the work is done. Either semaphore may
// be null, and its count of 0 then keeps the pointer from being read.
void vk_submit(VkCommandBuffer cmd, VkFence fence, VkSemaphore wait, VkSemaphore signal) {
    vk_must(vkEndCommandBuffer(cmd), VK_AT("vkEndCommandBuffer"));
    // The wait semaphore holds back transfer commands only. Earlier compute or draw work may start
    // before it signals, so what depends on the semaphore must be done by transfers or ordered
    // after them.
    VkPipelineStageFlags stage = VK_PIPELINE_STAGE_TRANSFER_BIT;
    VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    si.waitSemaphoreCount = wait ? 1 : 0;
    si.pWaitSemaphores = &wait;
    si.pWaitDstStageMask = &stage;
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cmd;
    si.signalSemaphoreCount = signal ? 1 : 0;
    si.pSignalSemaphores = &signal;
    vk_must(vkQueueSubmit(vk.queue, 1, &si, fence), VK_AT("vkQueueSubmit"));
}

}  // namespace ps2::gs

#if defined(__SANITIZE_ADDRESS__)
// lavapipe runs the invocations of each compute workgroup as coroutines and takes every
// coroutine's frame from posix_memalign(4096, 192), freeing it again after the group: a few
// thousand a frame here. The address sanitizer's quarantine counts only the 192 requested
// bytes while each held chunk pins a 4 KiB-aligned block, so its default 256 MB quarantine
// grows the process by some 40 MB a frame to about 11 GB before it recycles anything. A small
// quarantine still catches a use after a recent free and keeps the process near its normal
// size; a quarantine set in ASAN_OPTIONS wins over this default.
extern "C" const char* __asan_default_options() {
    // The first limit, 4 MB, is for the whole process; the second, 64 KB, is what each thread may
    // hold before it passes blocks on.
    return "quarantine_size_mb=4:thread_local_quarantine_size_kb=64";
}
#endif
