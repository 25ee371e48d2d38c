// A test-only OpenXR runtime, written from the public OpenXR standard: a shared object the real
// OpenXR loader opens through a runtime manifest (XR_RUNTIME_JSON) and negotiates with
// (xrNegotiateLoaderRuntimeInterface). It drives no headset: a table the tests fill says what each
// call answers (results per call, offered extensions and API versions, reference spaces, events,
// where the stage is, the Vulkan device it names), and it counts the calls it serves.
// Tests reach the table through the xr_fake_* exports after opening this same library themselves:
// the loader's later dlopen of the same path finds the same copy.
// Threads: the table is guarded by one mutex; debug messages for malformed calls are raised from a
// thread of the runtime's own, as a runtime's worker would.
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <vulkan/vulkan.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/xr/internal/xr_openxr_api.h"
#include "xr_fake_input.h"

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// One swapchain: images made on the session's device, handed over in attachment layouts.
struct FakeSwapchain {
    std::vector<VkImage> images;
    std::vector<VkDeviceMemory> memory;
    u32 next = 0;       // the image the next acquire hands out
    i32 acquired = -1;  // acquired, not yet released
    u32 waited = 0;
    u32 released = 0;  // images released so far
    u32 is_static = 0;
    u32 acquires = 0;
    i64 format = 0;
    u32 width = 0, height = 0, layers = 0;
};

struct FakeEvent {
    XrEventDataBuffer buffer;
};

struct FakeState {
    std::mutex lock;
    std::map<std::string, i64> values;    // xr_fake_set
    std::map<std::string, i32> results;   // forced results per function name
    std::map<std::string, u32> calls;     // calls served per function name
    std::vector<std::string> extensions;  // offered instance extensions
    std::vector<u32> spaces;              // reference spaces the session lists
    std::deque<FakeEvent> events;
    std::string runtime_name;
    std::string last_extensions;       // space-separated names of the last xrCreateInstance
    std::vector<std::string> enabled;  // the same names, one each
    std::string last_app_name;
    XrVersion last_api_version = 0;
    XrInstance instance = 0;
    XrSession session = 0;
    u64 next_handle = 0x100;
    u32 live_spaces = 0;
    PFN_xrDebugUtilsMessengerCallbackEXT messenger_callback = nullptr;
    void* messenger_user = nullptr;
    XrDebugUtilsMessengerEXT messenger = 0;
    u8 device_uuid[16] = {};
    VkInstance vk_instance = VK_NULL_HANDLE;
    XrGraphicsBindingVulkanKHR binding = {};  // the session's
    std::map<u64, FakeSwapchain> swapchains;
    std::vector<i64> formats;  // swapchain formats offered, VkFormat numbers
    // Frames: 0 idle, 1 waited, 2 begun.
    u32 frame_phase = 0;
    XrTime display_time = 0;
    std::string last_frame;  // what the last xrEndFrame submitted
    u32 last_blend = 0;
};

void reset_locked(FakeState& s);

FakeState& fake() {
    static FakeState* s = [] {
        FakeState* made = new FakeState;
        reset_locked(*made);
        return made;
    }();
    return *s;
}

const char* const k_default_extensions[] = {
    "XR_KHR_vulkan_enable2",
    "XR_EXT_debug_utils",
    "XR_KHR_composition_layer_depth",
    "XR_KHR_convert_timespec_time",
    "XR_EXT_hand_tracking",
    "XR_MND_headless",
    "XR_EXT_local_floor",
    "XR_KHR_generic_controller",
    "XR_EXT_hand_interaction",
    "XR_HTC_vive_cosmos_controller_interaction",
};

// A child process the tests start cannot be reached through the table: QV_XR_FAKE holds its
// settings as "key=value" words, "result.<function>=<XrResult>" forcing a function's result.
void script_from_environment(FakeState& s) {
    const char* script = getenv("QV_XR_FAKE");
    std::string word;
    for (const char* p = script ? script : "";; p++) {
        if (*p && *p != ' ') {
            word += *p;
            continue;
        }
        size_t eq = word.find('=');
        if (eq != std::string::npos) {
            i64 v = strtoll(word.c_str() + eq + 1, nullptr, 10);
            if (word.compare(0, 7, "result.") == 0)
                s.results[word.substr(7, eq - 7)] = (i32)v;
            else
                s.values[word.substr(0, eq)] = v;
        }
        word.clear();
        if (!*p) break;
    }
    // "no_local_floor=1": the session lists no LOCAL_FLOOR space (the system's core validation
    // layer predates it and refuses the space).
    if (s.values.count("no_local_floor") && s.values["no_local_floor"])
        s.spaces.erase(std::remove(s.spaces.begin(), s.spaces.end(), (u32)XR_REFERENCE_SPACE_TYPE_LOCAL_FLOOR),
                       s.spaces.end());
}

void reset_locked(FakeState& s) {
    s.values.clear();
    s.results.clear();
    s.calls.clear();
    s.extensions.assign(k_default_extensions, k_default_extensions + sizeof k_default_extensions / sizeof(char*));
    s.spaces = {XR_REFERENCE_SPACE_TYPE_VIEW, XR_REFERENCE_SPACE_TYPE_LOCAL, XR_REFERENCE_SPACE_TYPE_STAGE,
                XR_REFERENCE_SPACE_TYPE_LOCAL_FLOOR};
    s.events.clear();
    s.runtime_name = "qv fake runtime";
    s.last_extensions.clear();
    s.enabled.clear();
    s.last_app_name.clear();
    s.last_api_version = 0;
    s.values["api_minor_max"] = 1;
    s.values["view_count"] = 2;
    s.values["blend_modes"] = 1;
    s.values["hand_tracking"] = 1;
    s.values["auto_ready"] = 1;
    s.values["stage_located"] = 1;
    s.values["stage_y_mm"] = -1600;
    s.values["vk_min_major"] = 1;
    s.values["swapchain_images"] = 3;
    s.values["should_render"] = 1;
    s.values["period_ns"] = 11111111;
    s.values["view_w"] = 1440;
    s.values["view_h"] = 1584;
    s.values["view_max"] = 4096;
    s.values["mv_w"] = 720;
    s.values["mv_h"] = 792;
    s.formats = {VK_FORMAT_R8G8B8A8_SRGB, VK_FORMAT_B8G8R8A8_SRGB, VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_D32_SFLOAT,
                 VK_FORMAT_R16G16B16A16_SFLOAT};
    s.frame_phase = 0;
    s.display_time = 0;
    s.last_frame.clear();
    s.last_blend = 0;
    script_from_environment(s);
    fake_input_reset(getenv("QV_XR_FAKE"));
}

i64 value(FakeState& s, const char* key) {
    auto it = s.values.find(key);
    return it == s.values.end() ? 0 : it->second;
}

// A list's second call: the count the runtime answers after writing the whole list, overstated
// by "count_overstated" (a faulty runtime whose count exceeds the capacity it was given).
XrResult list_written(FakeState& s, u32* count) {
    *count += (u32)value(s, "count_overstated");
    return XR_SUCCESS;
}

// Counts the call and answers the forced result for it, or XR_SUCCESS.
XrResult enter(FakeState& s, const char* function) {
    s.calls[function]++;
    auto it = s.results.find(function);
    return it == s.results.end() ? XR_SUCCESS : it->second;
}

// Opens a served call: takes the table's lock, counts the call and returns its forced failure.
#define FAKE_ENTER(s, function)                 \
    FakeState& s = fake();                      \
    std::lock_guard<std::mutex> guard_(s.lock); \
    if (XrResult forced_ = enter(s, function); forced_ < 0) return forced_

u64 new_handle(FakeState& s) {
    return s.next_handle++;
}

void queue_state(FakeState& s, u32 state) {
    FakeEvent e = {};
    XrEventDataSessionStateChanged* c = (XrEventDataSessionStateChanged*)&e.buffer;
    c->type = XR_TYPE_EVENT_DATA_SESSION_STATE_CHANGED;
    c->session = s.session;
    c->state = state;
    c->time = 1;
    s.events.push_back(e);
}

bool offered(FakeState& s, const char* name) {
    for (const std::string& e : s.extensions)
        if (e == name) return true;
    return false;
}

// Whether the live instance was created with the extension.
bool enabled(FakeState& s, const char* name) {
    return std::find(s.enabled.begin(), s.enabled.end(), name) != s.enabled.end();
}

// ---- Instance ----

XrResult XRAPI_CALL fake_enumerate_api_layers(u32, u32* count, void*) {
    *count = 0;
    return XR_SUCCESS;
}

XrResult XRAPI_CALL fake_enumerate_extensions(const char* layer, u32 capacity, u32* count,
                                              XrExtensionProperties* properties) {
    FakeState& s = fake();
    std::lock_guard<std::mutex> g(s.lock);
    if (layer) return XR_ERROR_VALIDATION_FAILURE;
    XrResult r = enter(s, "xrEnumerateInstanceExtensionProperties");
    if (r < 0) return r;
    *count = (u32)s.extensions.size();
    if (capacity == 0) return XR_SUCCESS;
    if (capacity < s.extensions.size()) return XR_ERROR_SIZE_INSUFFICIENT;
    for (u32 i = 0; i < s.extensions.size(); i++) {
        snprintf(properties[i].extensionName, sizeof properties[i].extensionName, "%s", s.extensions[i].c_str());
        properties[i].extensionVersion = 1;
    }
    return XR_SUCCESS;
}

XrResult XRAPI_CALL fake_create_instance(const XrInstanceCreateInfo* info, XrInstance* instance) {
    FakeState& s = fake();
    std::lock_guard<std::mutex> g(s.lock);
    s.calls["xrCreateInstance"]++;
    s.last_api_version = info->applicationInfo.apiVersion;
    s.last_app_name = info->applicationInfo.applicationName;
    s.last_extensions.clear();
    s.enabled.clear();
    for (u32 i = 0; i < info->enabledExtensionCount; i++) {
        if (i) s.last_extensions += ' ';
        s.last_extensions += info->enabledExtensionNames[i];
        s.enabled.push_back(info->enabledExtensionNames[i]);
    }
    auto forced = s.results.find("xrCreateInstance");
    if (forced != s.results.end()) return forced->second;
    if (QV_XR_VERSION_MAJOR(info->applicationInfo.apiVersion) != 1 ||
        (i64)QV_XR_VERSION_MINOR(info->applicationInfo.apiVersion) > value(s, "api_minor_max"))
        return XR_ERROR_API_VERSION_UNSUPPORTED;
    for (u32 i = 0; i < info->enabledExtensionCount; i++)
        if (!offered(s, info->enabledExtensionNames[i])) return XR_ERROR_EXTENSION_NOT_PRESENT;
    s.instance = new_handle(s);
    *instance = s.instance;
    return XR_SUCCESS;
}

XrResult XRAPI_CALL fake_destroy_instance(XrInstance) {
    FakeState& s = fake();
    std::lock_guard<std::mutex> g(s.lock);
    s.calls["xrDestroyInstance"]++;
    s.instance = 0;
    s.messenger_callback = nullptr;
    return XR_SUCCESS;
}

void raise_message(FakeState& s, const char* id, const char* function, const char* text, XrFlags64 severity) {
    PFN_xrDebugUtilsMessengerCallbackEXT callback = s.messenger_callback;
    void* user = s.messenger_user;
    if (!callback) return;
    // Runtimes report from their own threads; the engine must cope with a thread it never made.
    std::thread t([=] {
        XrDebugUtilsMessengerCallbackDataEXT data = {};
        data.type = XR_TYPE_DEBUG_UTILS_MESSENGER_CALLBACK_DATA_EXT;
        data.messageId = id;
        data.functionName = function;
        data.message = text;
        callback(severity, 2, &data, user);
    });
    t.join();
}

XrResult XRAPI_CALL fake_get_instance_properties(XrInstance, XrInstanceProperties* properties) {
    FAKE_ENTER(s, "xrGetInstanceProperties");
    if (properties->type != XR_TYPE_INSTANCE_PROPERTIES) {
        raise_message(s, "VUID-xrGetInstanceProperties-instanceProperties-parameter", "xrGetInstanceProperties",
                      "instanceProperties is not an XrInstanceProperties", QV_XR_DEBUG_SEVERITY_ERROR);
        return XR_ERROR_VALIDATION_FAILURE;
    }
    properties->runtimeVersion = QV_XR_MAKE_VERSION(1, 2, 3);
    snprintf(properties->runtimeName, sizeof properties->runtimeName, "%s", s.runtime_name.c_str());
    return XR_SUCCESS;
}

struct ResultName {
    XrResult value;
    const char* name;
};
const ResultName k_result_names[] = {
    {XR_SUCCESS, "XR_SUCCESS"},
    {XR_ERROR_VALIDATION_FAILURE, "XR_ERROR_VALIDATION_FAILURE"},
    {XR_ERROR_RUNTIME_FAILURE, "XR_ERROR_RUNTIME_FAILURE"},
    {XR_ERROR_FUNCTION_UNSUPPORTED, "XR_ERROR_FUNCTION_UNSUPPORTED"},
    {XR_ERROR_INSTANCE_LOST, "XR_ERROR_INSTANCE_LOST"},
    {XR_ERROR_SESSION_LOST, "XR_ERROR_SESSION_LOST"},
    {XR_ERROR_FORM_FACTOR_UNAVAILABLE, "XR_ERROR_FORM_FACTOR_UNAVAILABLE"},
    {XR_ERROR_REFERENCE_SPACE_UNSUPPORTED, "XR_ERROR_REFERENCE_SPACE_UNSUPPORTED"},
    {XR_ERROR_GRAPHICS_DEVICE_INVALID, "XR_ERROR_GRAPHICS_DEVICE_INVALID"},
};

XrResult XRAPI_CALL fake_result_to_string(XrInstance, XrResult value, char buffer[64]) {
    for (const ResultName& n : k_result_names)
        if (n.value == value) {
            snprintf(buffer, 64, "%s", n.name);
            return XR_SUCCESS;
        }
    snprintf(buffer, 64, "XR_UNKNOWN_%s_%d", value < 0 ? "FAILURE" : "SUCCESS", value);
    return XR_SUCCESS;
}

// ---- System ----

XrResult XRAPI_CALL fake_get_system(XrInstance, const XrSystemGetInfo* info, XrSystemId* system) {
    FAKE_ENTER(s, "xrGetSystem");
    if (info->formFactor != XR_FORM_FACTOR_HEAD_MOUNTED_DISPLAY) return XR_ERROR_FORM_FACTOR_UNAVAILABLE;
    *system = 0x5151;
    return XR_SUCCESS;
}

XrResult XRAPI_CALL fake_get_system_properties(XrInstance, XrSystemId, XrSystemProperties* p) {
    FAKE_ENTER(s, "xrGetSystemProperties");
    p->systemId = 0x5151;
    p->vendorId = 0x1234;
    snprintf(p->systemName, sizeof p->systemName, "qv fake headset");
    p->graphicsProperties = {4096, 4096, 16};
    p->trackingProperties = {1, 1};
    for (XrEventDataBaseHeader* h = (XrEventDataBaseHeader*)p->next; h; h = (XrEventDataBaseHeader*)h->next)
        if (h->type == XR_TYPE_SYSTEM_HAND_TRACKING_PROPERTIES_EXT)
            ((XrSystemHandTrackingPropertiesEXT*)h)->supportsHandTracking = (XrBool32)value(s, "hand_tracking");
        else if (h->type == XR_TYPE_SYSTEM_PASSTHROUGH_PROPERTIES2_FB)
            ((XrSystemPassthroughProperties2FB*)h)->capabilities =
                value(s, "no_passthrough") ? 0 : QV_XR_PASSTHROUGH_CAPABILITY;
    return XR_SUCCESS;
}

XrResult XRAPI_CALL fake_enumerate_view_configurations(XrInstance, XrSystemId, u32 capacity, u32* count, u32* types) {
    *count = 1;
    if (capacity >= 1) types[0] = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
    return XR_SUCCESS;
}

XrResult XRAPI_CALL fake_enumerate_view_configuration_views(XrInstance, XrSystemId, u32 type, u32 capacity, u32* count,
                                                            XrViewConfigurationView* views) {
    FAKE_ENTER(s, "xrEnumerateViewConfigurationViews");
    if (type != XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO) return -41;
    u32 n = (u32)value(s, "view_count");
    *count = n;
    if (capacity == 0) return XR_SUCCESS;
    if (capacity < n) return XR_ERROR_SIZE_INSUFFICIENT;
    for (u32 i = 0; i < n; i++) {
        views[i].recommendedImageRectWidth = (u32)value(s, "view_w");
        views[i].recommendedImageRectHeight = (u32)value(s, "view_h");
        // The second view's maximum may be smaller ("view1_max"): the smallest over the views caps.
        i64 max = i == 1 && value(s, "view1_max") ? value(s, "view1_max") : value(s, "view_max");
        views[i].maxImageRectWidth = views[i].maxImageRectHeight = (u32)max;
        views[i].recommendedSwapchainSampleCount = 1;
        views[i].maxSwapchainSampleCount = 4;
        // XR_EXT_frame_synthesis: "mv_w" x "mv_h" motion vectors ("mv1_w", "mv1_h" for the second
        // view when set); the record is only valid on an instance with the extension.
        for (XrEventDataBaseHeader* h = (XrEventDataBaseHeader*)views[i].next; h; h = (XrEventDataBaseHeader*)h->next) {
            if (h->type != XR_TYPE_FRAME_SYNTHESIS_CONFIG_VIEW_EXT) continue;
            if (!enabled(s, "XR_EXT_frame_synthesis")) return XR_ERROR_VALIDATION_FAILURE;
            auto* mv = (XrFrameSynthesisConfigViewEXT*)h;
            mv->recommendedMotionVectorImageRectWidth =
                (u32)(i == 1 && value(s, "mv1_w") ? value(s, "mv1_w") : value(s, "mv_w"));
            mv->recommendedMotionVectorImageRectHeight =
                (u32)(i == 1 && value(s, "mv1_h") ? value(s, "mv1_h") : value(s, "mv_h"));
            s.values["mv_config_asked"]++;
        }
    }
    return list_written(s, count);
}

XrResult XRAPI_CALL fake_enumerate_blend_modes(XrInstance, XrSystemId, u32, u32 capacity, u32* count, u32* modes) {
    FakeState& s = fake();
    std::lock_guard<std::mutex> g(s.lock);
    u32 n = (u32)value(s, "blend_modes");
    *count = n;
    if (capacity == 0) return XR_SUCCESS;
    if (capacity < n) return XR_ERROR_SIZE_INSUFFICIENT;
    for (u32 i = 0; i < n; i++) modes[i] = i + 1;  // opaque, additive, alpha blend
    return list_written(s, count);
}

// ---- Vulkan (XR_KHR_vulkan_enable2) ----

XrResult XRAPI_CALL fake_vulkan_requirements(XrInstance, XrSystemId, XrGraphicsRequirementsVulkanKHR* out) {
    FAKE_ENTER(s, "xrGetVulkanGraphicsRequirements2KHR");
    out->minApiVersionSupported = QV_XR_MAKE_VERSION(value(s, "vk_min_major"), 1, 0);
    out->maxApiVersionSupported = QV_XR_MAKE_VERSION(1, 3, 0);
    return XR_SUCCESS;
}

XrResult XRAPI_CALL fake_create_vulkan_instance(XrInstance, const XrVulkanInstanceCreateInfoKHR* info, void* out,
                                                i32* vk_result) {
    FAKE_ENTER(s, "xrCreateVulkanInstanceKHR");
    PFN_vkCreateInstance create = (PFN_vkCreateInstance)info->pfnGetInstanceProcAddr(nullptr, "vkCreateInstance");
    if (!create) return XR_ERROR_RUNTIME_FAILURE;
    VkInstance instance = VK_NULL_HANDLE;
    *vk_result = create((const VkInstanceCreateInfo*)info->vulkanCreateInfo,
                        (const VkAllocationCallbacks*)info->vulkanAllocator, &instance);
    *(VkInstance*)out = instance;
    s.vk_instance = instance;
    return XR_SUCCESS;
}

XrResult XRAPI_CALL fake_vulkan_device(XrInstance, const XrVulkanGraphicsDeviceGetInfoKHR* info, void* out) {
    FAKE_ENTER(s, "xrGetVulkanGraphicsDevice2KHR");
    VkInstance instance = (VkInstance)info->vulkanInstance;
    VkPhysicalDevice devices[8];
    u32 count = 8;
    if (vkEnumeratePhysicalDevices(instance, &count, devices) < 0 || count == 0) return XR_ERROR_RUNTIME_FAILURE;
    u32 index = (u32)value(s, "device_index");
    if (index >= count) return XR_ERROR_RUNTIME_FAILURE;
    VkPhysicalDeviceIDProperties id = {};
    id.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES;
    VkPhysicalDeviceProperties2 p = {};
    p.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
    p.pNext = &id;
    vkGetPhysicalDeviceProperties2(devices[index], &p);
    memcpy(s.device_uuid, id.deviceUUID, 16);
    *(VkPhysicalDevice*)out = devices[index];
    return XR_SUCCESS;
}

XrResult XRAPI_CALL fake_create_vulkan_device(XrInstance, const XrVulkanDeviceCreateInfoKHR* info, void* out,
                                              i32* vk_result) {
    FAKE_ENTER(s, "xrCreateVulkanDeviceKHR");
    PFN_vkCreateDevice create = (PFN_vkCreateDevice)info->pfnGetInstanceProcAddr(s.vk_instance, "vkCreateDevice");
    if (!create) return XR_ERROR_RUNTIME_FAILURE;
    VkDevice device = VK_NULL_HANDLE;
    *vk_result = create((VkPhysicalDevice)info->vulkanPhysicalDevice, (const VkDeviceCreateInfo*)info->vulkanCreateInfo,
                        (const VkAllocationCallbacks*)info->vulkanAllocator, &device);
    *(VkDevice*)out = device;
    return XR_SUCCESS;
}

XrResult XRAPI_CALL fake_convert_timespec(XrInstance, const QvXrTimespec* t, XrTime* time) {
    *time = t->tv_sec * 1000000000ll + t->tv_nsec;
    return XR_SUCCESS;
}

// ---- Debug utils ----

XrResult XRAPI_CALL fake_create_messenger(XrInstance, const XrDebugUtilsMessengerCreateInfoEXT* info,
                                          XrDebugUtilsMessengerEXT* messenger) {
    FAKE_ENTER(s, "xrCreateDebugUtilsMessengerEXT");
    s.messenger_callback = info->userCallback;
    s.messenger_user = info->userData;
    s.messenger = new_handle(s);
    *messenger = s.messenger;
    return XR_SUCCESS;
}

XrResult XRAPI_CALL fake_destroy_messenger(XrDebugUtilsMessengerEXT) {
    FakeState& s = fake();
    std::lock_guard<std::mutex> g(s.lock);
    s.messenger_callback = nullptr;
    s.messenger = 0;
    return XR_SUCCESS;
}

// ---- Session ----

XrResult XRAPI_CALL fake_create_session(XrInstance, const XrSessionCreateInfo* info, XrSession* session) {
    FAKE_ENTER(s, "xrCreateSession");
    if (info->systemId != 0x5151) return XR_ERROR_SYSTEM_INVALID;
    const XrGraphicsBindingVulkanKHR* binding = (const XrGraphicsBindingVulkanKHR*)info->next;
    bool headless = value(s, "headless_session") != 0;
    if (!headless && (!binding || binding->type != XR_TYPE_GRAPHICS_BINDING_VULKAN_KHR || !binding->device))
        return XR_ERROR_GRAPHICS_DEVICE_INVALID;
    s.session = new_handle(s);
    *session = s.session;
    s.binding = headless ? XrGraphicsBindingVulkanKHR{} : *binding;
    if (value(s, "auto_ready")) {
        queue_state(s, XR_SESSION_STATE_IDLE);
        queue_state(s, XR_SESSION_STATE_READY);
    }
    return XR_SUCCESS;
}

XrResult XRAPI_CALL fake_destroy_session(XrSession) {
    FakeState& s = fake();
    std::lock_guard<std::mutex> g(s.lock);
    s.calls["xrDestroySession"]++;
    s.session = 0;
    s.frame_phase = 0;
    s.display_time = 0;
    return XR_SUCCESS;
}

XrResult XRAPI_CALL fake_begin_session(XrSession, const XrSessionBeginInfo* info) {
    FAKE_ENTER(s, "xrBeginSession");
    return info->primaryViewConfigurationType == XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO ? XR_SUCCESS : -41;
}

// After an exit the application asked for, the ended session goes on to IDLE and EXITING.
XrResult XRAPI_CALL fake_end_session(XrSession) {
    FAKE_ENTER(s, "xrEndSession");
    if (value(s, "exit_asked")) {
        s.values["exit_asked"] = 0;
        queue_state(s, XR_SESSION_STATE_IDLE);
        queue_state(s, XR_SESSION_STATE_EXITING);
    }
    return XR_SUCCESS;
}

// A runtime answers an exit request with STOPPING; "exit_unanswered" makes one that never does.
XrResult XRAPI_CALL fake_request_exit(XrSession) {
    FAKE_ENTER(s, "xrRequestExitSession");
    if (value(s, "exit_unanswered")) return XR_SUCCESS;
    s.values["exit_asked"] = 1;
    queue_state(s, XR_SESSION_STATE_STOPPING);
    return XR_SUCCESS;
}

// ---- Swapchains ----

u32 memory_type(VkPhysicalDevice physical, u32 bits) {
    VkPhysicalDeviceMemoryProperties mp;
    vkGetPhysicalDeviceMemoryProperties(physical, &mp);
    for (u32 i = 0; i < mp.memoryTypeCount; i++)
        if ((bits & (1u << i)) && (mp.memoryTypes[i].propertyFlags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT)) return i;
    return 0;
}

// Moves every image from undefined into the layout the application acquires it in, on the
// session's queue, and waits for it.
void hand_over(const XrGraphicsBindingVulkanKHR& b, const std::vector<VkImage>& images, bool depth, u32 layers) {
    VkDevice device = (VkDevice)b.device;
    VkQueue queue;
    vkGetDeviceQueue(device, b.queueFamilyIndex, b.queueIndex, &queue);
    VkCommandPoolCreateInfo pci = {};
    pci.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    pci.queueFamilyIndex = b.queueFamilyIndex;
    VkCommandPool pool;
    vkCreateCommandPool(device, &pci, nullptr, &pool);
    VkCommandBufferAllocateInfo ai = {};
    ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    ai.commandPool = pool;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 1;
    VkCommandBuffer cmd;
    vkAllocateCommandBuffers(device, &ai, &cmd);
    VkCommandBufferBeginInfo bi = {};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cmd, &bi);
    std::vector<VkImageMemoryBarrier> barriers;
    for (VkImage image : images) {
        VkImageMemoryBarrier b2 = {};
        b2.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
        b2.srcQueueFamilyIndex = b2.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b2.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        b2.newLayout =
            depth ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL : VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        b2.dstAccessMask = depth ? VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT : VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
        b2.image = image;
        b2.subresourceRange = {(VkImageAspectFlags)(depth ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT), 0,
                               1, 0, layers};
        barriers.push_back(b2);
    }
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr, 0,
                         nullptr, (u32)barriers.size(), barriers.data());
    vkEndCommandBuffer(cmd);
    VkSubmitInfo si = {};
    si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cmd;
    vkQueueSubmit(queue, 1, &si, VK_NULL_HANDLE);
    vkQueueWaitIdle(queue);
    vkDestroyCommandPool(device, pool, nullptr);
}

XrResult XRAPI_CALL fake_create_swapchain(XrSession, const XrSwapchainCreateInfo* info, XrSwapchain* swapchain) {
    FAKE_ENTER(s, "xrCreateSwapchain");
    if (!s.binding.device) return XR_ERROR_FUNCTION_UNSUPPORTED;
    bool depth = (info->usageFlags & QV_XR_SWAPCHAIN_USAGE_DEPTH_STENCIL_ATTACHMENT) != 0;
    VkImageUsageFlags usage = 0;
    if (info->usageFlags & QV_XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT) usage |= VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    if (depth) usage |= VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
    if (info->usageFlags & QV_XR_SWAPCHAIN_USAGE_SAMPLED) usage |= VK_IMAGE_USAGE_SAMPLED_BIT;
    if (info->usageFlags & QV_XR_SWAPCHAIN_USAGE_TRANSFER_SRC) usage |= VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    bool listed = false;
    for (i64 f : s.formats) listed |= f == info->format;
    // "refuse_format": swapchains of that listed format are refused all the same.
    if (!listed || info->format == value(s, "refuse_format")) return -26;  // XR_ERROR_SWAPCHAIN_FORMAT_UNSUPPORTED
    if (info->sampleCount != 1 || info->faceCount != 1 || info->mipCount != 1 || !info->arraySize || !info->width ||
        !info->height)
        return XR_ERROR_VALIDATION_FAILURE;
    VkDevice device = (VkDevice)s.binding.device;
    FakeSwapchain chain;
    chain.is_static = (info->createFlags & QV_XR_SWAPCHAIN_CREATE_STATIC_IMAGE) != 0;
    u32 image_count = chain.is_static ? 1u : (u32)value(s, "swapchain_images");
    for (u32 i = 0; i < image_count; i++) {
        VkImageCreateInfo ci = {};
        ci.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        ci.imageType = VK_IMAGE_TYPE_2D;
        ci.format = (VkFormat)info->format;
        ci.extent = {info->width, info->height, 1};
        ci.mipLevels = 1;
        ci.arrayLayers = info->arraySize;
        ci.samples = VK_SAMPLE_COUNT_1_BIT;
        ci.tiling = VK_IMAGE_TILING_OPTIMAL;
        ci.usage = usage;
        VkImage image;
        if (vkCreateImage(device, &ci, nullptr, &image) != VK_SUCCESS) return XR_ERROR_RUNTIME_FAILURE;
        VkMemoryRequirements req;
        vkGetImageMemoryRequirements(device, image, &req);
        VkMemoryAllocateInfo mai = {};
        mai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        mai.allocationSize = req.size;
        mai.memoryTypeIndex = memory_type((VkPhysicalDevice)s.binding.physicalDevice, req.memoryTypeBits);
        VkDeviceMemory memory;
        vkAllocateMemory(device, &mai, nullptr, &memory);
        vkBindImageMemory(device, image, memory, 0);
        chain.images.push_back(image);
        chain.memory.push_back(memory);
    }
    hand_over(s.binding, chain.images, depth, info->arraySize);
    chain.format = info->format;
    chain.width = info->width;
    chain.height = info->height;
    chain.layers = info->arraySize;
    // What the last swapchain of each format was made with: "made.<format>.w", ".h", ".layers",
    // ".usage".
    const std::string made = "made." + std::to_string(info->format) + ".";
    s.values[made + "w"] = info->width;
    s.values[made + "h"] = info->height;
    s.values[made + "layers"] = info->arraySize;
    s.values[made + "usage"] = (i64)info->usageFlags;
    *swapchain = new_handle(s);
    s.swapchains[*swapchain] = chain;
    return XR_SUCCESS;
}

XrResult XRAPI_CALL fake_enumerate_swapchain_images(XrSwapchain swapchain, u32 capacity, u32* count, void* images) {
    FAKE_ENTER(s, "xrEnumerateSwapchainImages");
    auto it = s.swapchains.find(swapchain);
    if (it == s.swapchains.end()) return XR_ERROR_HANDLE_INVALID;
    *count = (u32)it->second.images.size();
    if (capacity == 0) return XR_SUCCESS;
    if (capacity < *count) return XR_ERROR_SIZE_INSUFFICIENT;
    XrSwapchainImageVulkanKHR* out = (XrSwapchainImageVulkanKHR*)images;
    for (u32 i = 0; i < *count; i++) out[i].image = (u64)it->second.images[i];
    return list_written(s, count);
}

XrResult XRAPI_CALL fake_destroy_swapchain(XrSwapchain swapchain) {
    FAKE_ENTER(s, "xrDestroySwapchain");
    auto it = s.swapchains.find(swapchain);
    if (it == s.swapchains.end()) return XR_ERROR_HANDLE_INVALID;
    VkDevice device = (VkDevice)s.binding.device;
    for (VkImage image : it->second.images) vkDestroyImage(device, image, nullptr);
    for (VkDeviceMemory memory : it->second.memory) vkFreeMemory(device, memory, nullptr);
    s.swapchains.erase(it);
    return XR_SUCCESS;
}

XrResult XRAPI_CALL fake_enumerate_swapchain_formats(XrSession, u32 capacity, u32* count, i64* formats) {
    FAKE_ENTER(s, "xrEnumerateSwapchainFormats");
    *count = (u32)s.formats.size();
    if (capacity == 0) return XR_SUCCESS;
    if (capacity < s.formats.size()) return XR_ERROR_SIZE_INSUFFICIENT;
    for (u32 i = 0; i < s.formats.size(); i++) formats[i] = s.formats[i];
    return list_written(s, count);
}

// The checks every image call makes: a live swapchain and an info record of the right type.
template <typename Info>
XrResult image_call(FakeState& s, XrSwapchain swapchain, const Info* info, XrStructureType type, FakeSwapchain** out) {
    auto it = s.swapchains.find(swapchain);
    if (it == s.swapchains.end()) return XR_ERROR_HANDLE_INVALID;
    if (!info || info->type != type) return XR_ERROR_VALIDATION_FAILURE;
    *out = &it->second;
    return XR_SUCCESS;
}

// Images rotate through the swapchain; one is acquired at a time here (a runtime may allow more).
// A static swapchain hands out its image once.
XrResult XRAPI_CALL fake_acquire_image(XrSwapchain swapchain, const XrSwapchainImageAcquireInfo* info, u32* index) {
    FAKE_ENTER(s, "xrAcquireSwapchainImage");
    FakeSwapchain* chain = nullptr;
    if (XrResult r = image_call(s, swapchain, info, XR_TYPE_SWAPCHAIN_IMAGE_ACQUIRE_INFO, &chain); r < 0) return r;
    FakeSwapchain& c = *chain;
    if (c.acquired >= 0 || (c.is_static && c.acquires)) return XR_ERROR_CALL_ORDER_INVALID;
    c.acquired = (i32)c.next;
    c.next = (c.next + 1) % (u32)c.images.size();
    c.acquires++;
    *index = (u32)c.acquired;
    return XR_SUCCESS;
}

// "wait_timeouts" waits time out (XR_TIMEOUT_EXPIRED) before the next one succeeds.
XrResult XRAPI_CALL fake_wait_image(XrSwapchain swapchain, const XrSwapchainImageWaitInfo* info) {
    FAKE_ENTER(s, "xrWaitSwapchainImage");
    FakeSwapchain* chain = nullptr;
    if (XrResult r = image_call(s, swapchain, info, XR_TYPE_SWAPCHAIN_IMAGE_WAIT_INFO, &chain); r < 0) return r;
    FakeSwapchain& c = *chain;
    if (c.acquired < 0 || c.waited) return XR_ERROR_CALL_ORDER_INVALID;
    s.values["last_wait_timeout_ns"] = info->timeout;
    if (value(s, "wait_timeouts") > 0) {
        s.values["wait_timeouts"]--;
        return XR_TIMEOUT_EXPIRED;
    }
    c.waited = 1;
    return XR_SUCCESS;
}

XrResult XRAPI_CALL fake_release_image(XrSwapchain swapchain, const XrSwapchainImageReleaseInfo* info) {
    FAKE_ENTER(s, "xrReleaseSwapchainImage");
    FakeSwapchain* chain = nullptr;
    if (XrResult r = image_call(s, swapchain, info, XR_TYPE_SWAPCHAIN_IMAGE_RELEASE_INFO, &chain); r < 0) return r;
    FakeSwapchain& c = *chain;
    if (!c.waited) return XR_ERROR_CALL_ORDER_INVALID;
    c.acquired = -1;
    c.waited = 0;
    c.released++;
    return XR_SUCCESS;
}

// ---- Frames ----

// Display times advance by the period from one second on; "skip_periods" (once) jumps further,
// "hold_time" (once) repeats the last time.
XrResult XRAPI_CALL fake_wait_frame(XrSession, const XrFrameWaitInfo*, XrOpenxrFrameState* state) {
    FAKE_ENTER(s, "xrWaitFrame");
    if (s.frame_phase == 1) return XR_ERROR_CALL_ORDER_INVALID;  // a waited frame must be begun first
    XrDuration period = value(s, "period_ns");
    if (!s.display_time)
        s.display_time = 1000000000ll;
    else if (value(s, "hold_time"))
        s.values["hold_time"] = 0;
    else
        s.display_time += period * (1 + value(s, "skip_periods"));
    s.values["skip_periods"] = 0;
    state->predictedDisplayTime = s.display_time;
    state->predictedDisplayPeriod = period;
    state->shouldRender = value(s, "should_render") ? 1 : 0;
    s.frame_phase = 1;
    // Scripted ends of a run, raised by the runtime after that many waits.
    i64 waits = (i64)s.calls["xrWaitFrame"];
    if (waits == value(s, "loss_at_wait")) queue_state(s, XR_SESSION_STATE_LOSS_PENDING);
    if (waits == value(s, "exit_at_wait")) {
        queue_state(s, XR_SESSION_STATE_STOPPING);
        queue_state(s, XR_SESSION_STATE_EXITING);
    }
    if (waits == value(s, "instance_loss_at_wait")) {
        FakeEvent e = {};
        e.buffer.type = XR_TYPE_EVENT_DATA_INSTANCE_LOSS_PENDING;
        s.events.push_back(e);
    }
    return XR_SUCCESS;
}

XrResult XRAPI_CALL fake_begin_frame(XrSession, const XrFrameBeginInfo*) {
    FAKE_ENTER(s, "xrBeginFrame");
    if (s.frame_phase != 1) return XR_ERROR_CALL_ORDER_INVALID;
    s.frame_phase = 2;
    return XR_SUCCESS;
}

// Names a space by its reference type (the fake's handles carry it).
const char* space_name(XrSpace space) {
    switch ((u32)(space >> 32)) {
        case XR_REFERENCE_SPACE_TYPE_VIEW:
            return "view";
        case XR_REFERENCE_SPACE_TYPE_LOCAL:
            return "local";
        case XR_REFERENCE_SPACE_TYPE_STAGE:
            return "stage";
        case XR_REFERENCE_SPACE_TYPE_LOCAL_FLOOR:
            return "floor";
        default:
            return "?";
    }
}

// A layer names a swapchain image that was released at least once, or the layer is invalid.
bool sub_image_ready(FakeState& s, const XrSwapchainSubImage& sub) {
    auto it = s.swapchains.find(sub.swapchain);
    return it != s.swapchains.end() && it->second.released && it->second.acquired < 0;
}

// A view's frame-synthesis record (XR_EXT_frame_synthesis, on an instance that enabled it): the
// motion vectors from a released RGBA16F swapchain and the depth from a released D32F one, both
// at the view's array index over the same rectangle from 0, 0 inside the images, and depth values
// in order. Its text goes into the frame's record (", synthesis WxH[ relaxed]"); the first view's
// values are kept as "synthesis.*" (scales and poses in thousandths).
bool synthesis_valid(FakeState& s, const XrFrameSynthesisInfoEXT* f, u32 view, std::string* text) {
    if (!enabled(s, "XR_EXT_frame_synthesis")) return false;
    const XrSwapchainSubImage* subs[2] = {&f->motionVectorSubImage, &f->depthSubImage};
    const i64 formats[2] = {VK_FORMAT_R16G16B16A16_SFLOAT, VK_FORMAT_D32_SFLOAT};
    for (u32 k = 0; k < 2; k++) {
        const XrSwapchainSubImage& sub = *subs[k];
        auto it = s.swapchains.find(sub.swapchain);
        if (!sub_image_ready(s, sub) || it->second.format != formats[k] || sub.imageArrayIndex != view ||
            sub.imageArrayIndex >= it->second.layers || sub.imageRect.offset.x || sub.imageRect.offset.y ||
            sub.imageRect.extent.width <= 0 || sub.imageRect.extent.height <= 0 ||
            (u32)sub.imageRect.extent.width > it->second.width || (u32)sub.imageRect.extent.height > it->second.height)
            return false;
    }
    if (memcmp(&f->motionVectorSubImage.imageRect, &f->depthSubImage.imageRect, sizeof(XrRect2Di)) ||
        (f->layerFlags & ~QV_XR_FRAME_SYNTHESIS_REQUEST_RELAXED_FRAME_INTERVAL) || !(f->minDepth < f->maxDepth))
        return false;
    const XrRect2Di& r = f->motionVectorSubImage.imageRect;
    *text = ", synthesis " + std::to_string(r.extent.width) + "x" + std::to_string(r.extent.height) +
            (f->layerFlags ? " relaxed" : "");
    if (view != 0) return true;
    auto milli = [](f32 v) { return (i64)lroundf(v * 1000.0f); };
    s.values["synthesis.scale_x"] = milli(f->motionVectorScale.x);
    s.values["synthesis.scale_y"] = milli(f->motionVectorScale.y);
    s.values["synthesis.scale_z"] = milli(f->motionVectorScale.z);
    s.values["synthesis.scale_w"] = milli(f->motionVectorScale.w);
    s.values["synthesis.offset_sum"] = milli(fabsf(f->motionVectorOffset.x) + fabsf(f->motionVectorOffset.y) +
                                             fabsf(f->motionVectorOffset.z) + fabsf(f->motionVectorOffset.w));
    s.values["synthesis.delta_x"] = milli(f->appSpaceDeltaPose.position.x);
    s.values["synthesis.delta_qw"] = milli(f->appSpaceDeltaPose.orientation.w);
    s.values["synthesis.far"] = milli(f->farZ);
    s.values["synthesis.near_infinite"] = isinf(f->nearZ) ? 1 : 0;
    return true;
}

// A layer's pose: finite, with a quaternion of unit length.
bool pose_sound(const XrPosef& p) {
    const XrQuaternionf& q = p.orientation;
    const f32 values[7] = {q.x, q.y, q.z, q.w, p.position.x, p.position.y, p.position.z};
    for (f32 v : values)
        if (!isfinite(v)) return false;
    return fabsf(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w - 1.0f) <= 1e-3f;
}

// Records the layers as text: "projection(2 views, depth) quad(view, 1.5, 512x256)" ..., and the
// projection layer's space as "projection.space".
XrResult XRAPI_CALL fake_end_frame(XrSession, const XrFrameEndInfo* info) {
    FAKE_ENTER(s, "xrEndFrame");
    if (s.frame_phase != 2) return XR_ERROR_CALL_ORDER_INVALID;
    if (info->displayTime != s.display_time) return -36;  // XR_ERROR_TIME_INVALID
    s.frame_phase = 0;
    std::string text;
    for (u32 i = 0; i < info->layerCount; i++) {
        const XrCompositionLayerBaseHeader* l = info->layers[i];
        if (!text.empty()) text += ' ';
        if (l->type == XR_TYPE_COMPOSITION_LAYER_PROJECTION) {
            const XrCompositionLayerProjection* p = (const XrCompositionLayerProjection*)l;
            bool depth = false;
            std::string synthesis;
            for (u32 v = 0; v < p->viewCount; v++) {
                if (!sub_image_ready(s, p->views[v].subImage) || p->views[v].subImage.imageArrayIndex != v)
                    return -23;  // XR_ERROR_LAYER_INVALID
                if (!pose_sound(p->views[v].pose)) return -39;  // XR_ERROR_POSE_INVALID
                for (const XrEventDataBaseHeader* h = (const XrEventDataBaseHeader*)p->views[v].next; h;
                     h = (const XrEventDataBaseHeader*)h->next) {
                    if (h->type == XR_TYPE_COMPOSITION_LAYER_DEPTH_INFO_KHR) {
                        if (!sub_image_ready(s, ((const XrCompositionLayerDepthInfoKHR*)h)->subImage)) return -23;
                        depth = true;
                    } else if (h->type == XR_TYPE_FRAME_SYNTHESIS_INFO_EXT) {
                        std::string seen;
                        if (!synthesis_valid(s, (const XrFrameSynthesisInfoEXT*)h, v, &seen)) return -23;
                        if (v == 0) synthesis = seen;
                    } else {
                        return XR_ERROR_VALIDATION_FAILURE;  // nothing else may be chained to a view
                    }
                }
            }
            s.values["projection.space"] = (i64)p->space;
            const bool alpha = (p->layerFlags & QV_XR_COMPOSITION_LAYER_BLEND_TEXTURE_SOURCE_ALPHA) != 0;
            text += "projection(" + std::to_string(p->viewCount) + " views" + (depth ? ", depth" : "") + synthesis +
                    (alpha ? ", alpha" : "") + ", " + space_name(p->space) + ")";
        } else if (l->type == XR_TYPE_COMPOSITION_LAYER_PASSTHROUGH_FB) {
            const XrCompositionLayerPassthroughFB* p = (const XrCompositionLayerPassthroughFB*)l;
            if (!p->layerHandle) return -23;
            text +=
                (p->flags & QV_XR_COMPOSITION_LAYER_BLEND_TEXTURE_SOURCE_ALPHA) ? "passthrough(alpha)" : "passthrough";
        } else if (l->type == XR_TYPE_COMPOSITION_LAYER_QUAD) {
            const XrCompositionLayerQuad* q = (const XrCompositionLayerQuad*)l;
            if (!sub_image_ready(s, q->subImage)) return -23;
            char pos[32];
            snprintf(pos, sizeof pos, "%g", q->pose.position.x);
            text += std::string("quad(") + space_name(q->space) + ", " + pos + ", " +
                    std::to_string(q->subImage.imageRect.extent.width) + "x" +
                    std::to_string(q->subImage.imageRect.extent.height) + ")";
        } else {
            text += "?";
        }
    }
    s.last_frame = text;
    s.last_blend = info->environmentBlendMode;
    return XR_SUCCESS;
}

// Two eyes 64 mm apart at 1.6 m, looking along minus Z; "views_untracked" clears the valid flags,
// "views_nan" puts a NaN in the left eye's x and keeps them. The space the views were last located
// in is kept as "views.space".
XrResult XRAPI_CALL fake_locate_views(XrSession, const XrViewLocateInfo* info, XrViewState* state, u32 capacity,
                                      u32* count, XrOpenxrView* views) {
    FAKE_ENTER(s, "xrLocateViews");
    if (info->viewConfigurationType != XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO || !info->space) return -41;
    s.values["views.space"] = (i64)info->space;
    *count = 2;
    if (capacity == 0) return XR_SUCCESS;
    if (capacity < 2) return XR_ERROR_SIZE_INSUFFICIENT;
    state->viewStateFlags = value(s, "views_untracked") ? 0 : 0xf;
    for (u32 i = 0; i < 2; i++) {
        views[i].pose = {{0, 0, 0, 1}, {i ? 0.032f : -0.032f, 1.6f, 0}};
        views[i].fov = {-0.8f, 0.75f, 0.8f, -0.85f};
    }
    if (value(s, "views_nan")) views[0].pose.position.x = __builtin_nanf("");
    return XR_SUCCESS;
}

XrResult XRAPI_CALL fake_poll_event(XrInstance, XrEventDataBuffer* event) {
    FAKE_ENTER(s, "xrPollEvent");
    if (s.events.empty()) return XR_EVENT_UNAVAILABLE;
    *event = s.events.front().buffer;
    s.events.pop_front();
    return XR_SUCCESS;
}

XrResult XRAPI_CALL fake_enumerate_spaces(XrSession, u32 capacity, u32* count, u32* types) {
    FAKE_ENTER(s, "xrEnumerateReferenceSpaces");
    *count = (u32)s.spaces.size();
    if (capacity == 0) return XR_SUCCESS;
    if (capacity < s.spaces.size()) return XR_ERROR_SIZE_INSUFFICIENT;
    for (u32 i = 0; i < s.spaces.size(); i++) types[i] = s.spaces[i];
    return list_written(s, count);
}

XrResult XRAPI_CALL fake_create_space(XrSession, const XrReferenceSpaceCreateInfo* info, XrSpace* space) {
    FAKE_ENTER(s, "xrCreateReferenceSpace");
    bool listed = false;
    for (u32 t : s.spaces) listed |= t == info->referenceSpaceType;
    if (!listed) return XR_ERROR_REFERENCE_SPACE_UNSUPPORTED;
    // Remember each space's type in the handle's upper bits so that locating can tell them apart.
    *space = ((u64)info->referenceSpaceType << 32) | new_handle(s);
    s.live_spaces++;
    return XR_SUCCESS;
}

XrResult XRAPI_CALL fake_destroy_space(XrSpace space) {
    if (fake_input_destroy_space(space)) return XR_SUCCESS;
    FakeState& s = fake();
    std::lock_guard<std::mutex> g(s.lock);
    s.calls["xrDestroySpace"]++;
    s.live_spaces--;
    return XR_SUCCESS;
}

// The base space of the last location of a hand's action space is kept as "hands.space".
XrResult XRAPI_CALL fake_locate_space(XrSpace space, XrSpace base, XrTime, XrSpaceLocation* location) {
    if (fake_input_locate(space, location)) {
        FakeState& s = fake();
        std::lock_guard<std::mutex> g(s.lock);
        s.values["hands.space"] = (i64)base;
        return XR_SUCCESS;
    }
    FAKE_ENTER(s, "xrLocateSpace");
    location->locationFlags = 0;
    location->pose = {{0, 0, 0, 1}, {0, 0, 0}};
    if ((space >> 32) == XR_REFERENCE_SPACE_TYPE_STAGE && value(s, "stage_located")) {
        location->locationFlags = 0xf;
        location->pose.position.y = (f32)value(s, "stage_y_mm") / 1000.0f;
    }
    // "head_tracked": the head (the view space) at head_x_mm, head_y_mm, head_z_mm, turned by
    // head_yaw_mdeg about +Y; "head_nan" puts a NaN in its x, still flagged valid, as a glitching
    // runtime may.
    if ((space >> 32) == XR_REFERENCE_SPACE_TYPE_VIEW && value(s, "head_tracked")) {
        f32 half = (f32)value(s, "head_yaw_mdeg") * 3.14159265f / 360000.0f;
        location->locationFlags = 0xf;
        location->pose.orientation = {0, sinf(half), 0, cosf(half)};
        location->pose.position = {(f32)value(s, "head_x_mm") / 1000.0f, (f32)value(s, "head_y_mm") / 1000.0f,
                                   (f32)value(s, "head_z_mm") / 1000.0f};
        if (value(s, "head_nan")) location->pose.position.x = __builtin_nanf("");
    }
    return XR_SUCCESS;
}

XrResult XRAPI_CALL fake_unsupported(void) {
    return XR_ERROR_FUNCTION_UNSUPPORTED;
}

// ---- Display features: refresh rates, performance levels, colour spaces ----
// "refresh_count" rates, "refresh<i>_mhz" each, the current one "refresh_mhz"; a request queues
// the runtime's refresh-rate event and becomes current. A performance level set is kept as
// "perf<domain>_level"; "color_space_count" spaces listed, "color_space<i>" each, the one set kept
// as "color_space_set".

XrResult XRAPI_CALL fake_enumerate_refresh_rates(XrSession, u32 capacity, u32* count, f32* rates) {
    FAKE_ENTER(s, "xrEnumerateDisplayRefreshRatesFB");
    *count = (u32)value(s, "refresh_count");
    if (capacity == 0) return XR_SUCCESS;
    if (capacity < *count) return XR_ERROR_SIZE_INSUFFICIENT;
    for (u32 i = 0; i < *count; i++)
        rates[i] = (f32)value(s, ("refresh" + std::to_string(i) + "_mhz").c_str()) / 1000.0f;
    return XR_SUCCESS;
}

XrResult XRAPI_CALL fake_get_refresh_rate(XrSession, f32* rate) {
    FAKE_ENTER(s, "xrGetDisplayRefreshRateFB");
    *rate = (f32)value(s, "refresh_mhz") / 1000.0f;
    return XR_SUCCESS;
}

XrResult XRAPI_CALL fake_request_refresh_rate(XrSession, f32 rate) {
    FAKE_ENTER(s, "xrRequestDisplayRefreshRateFB");
    FakeEvent e = {};
    auto* changed = (XrEventDataDisplayRefreshRateChangedFB*)(void*)&e.buffer;
    changed->type = XR_TYPE_EVENT_DATA_DISPLAY_REFRESH_RATE_CHANGED_FB;
    changed->fromDisplayRefreshRate = (f32)value(s, "refresh_mhz") / 1000.0f;
    changed->toDisplayRefreshRate = rate;
    s.events.push_back(e);
    s.values["refresh_mhz"] = (i64)lroundf(rate * 1000.0f);
    return XR_SUCCESS;
}

XrResult XRAPI_CALL fake_set_performance_level(XrSession, u32 domain, u32 level) {
    FAKE_ENTER(s, "xrPerfSettingsSetPerformanceLevelEXT");
    s.values["perf" + std::to_string(domain) + "_level"] = level;
    return XR_SUCCESS;
}

XrResult XRAPI_CALL fake_enumerate_color_spaces(XrSession, u32 capacity, u32* count, i32* spaces) {
    FAKE_ENTER(s, "xrEnumerateColorSpacesFB");
    *count = (u32)value(s, "color_space_count");
    if (capacity == 0) return XR_SUCCESS;
    if (capacity < *count) return XR_ERROR_SIZE_INSUFFICIENT;
    for (u32 i = 0; i < *count; i++) spaces[i] = (i32)value(s, ("color_space" + std::to_string(i)).c_str());
    return XR_SUCCESS;
}

XrResult XRAPI_CALL fake_set_color_space(XrSession, i32 space) {
    FAKE_ENTER(s, "xrSetColorSpaceFB");
    s.values["color_space_set"] = space;
    return XR_SUCCESS;
}

// ---- Passthrough (XR_FB_passthrough) ----
// "no_passthrough" withholds the system's capability. "passthrough_live" and
// "passthrough_layers_live" count the objects, "passthrough_running" whether the passthrough runs.

XrResult XRAPI_CALL fake_create_passthrough(XrSession, const XrPassthroughCreateInfoFB* info, XrPassthroughFB* out) {
    FAKE_ENTER(s, "xrCreatePassthroughFB");
    s.values["passthrough_live"]++;
    s.values["passthrough_running"] = (info->flags & QV_XR_PASSTHROUGH_IS_RUNNING_AT_CREATION) ? 1 : 0;
    *out = new_handle(s);
    return XR_SUCCESS;
}

XrResult XRAPI_CALL fake_destroy_passthrough(XrPassthroughFB) {
    FAKE_ENTER(s, "xrDestroyPassthroughFB");
    s.values["passthrough_live"]--;
    s.values["passthrough_running"] = 0;
    return XR_SUCCESS;
}

XrResult XRAPI_CALL fake_passthrough_start(XrPassthroughFB) {
    FAKE_ENTER(s, "xrPassthroughStartFB");
    s.values["passthrough_running"] = 1;
    return XR_SUCCESS;
}

XrResult XRAPI_CALL fake_passthrough_pause(XrPassthroughFB) {
    FAKE_ENTER(s, "xrPassthroughPauseFB");
    s.values["passthrough_running"] = 0;
    return XR_SUCCESS;
}

XrResult XRAPI_CALL fake_create_passthrough_layer(XrSession, const XrPassthroughLayerCreateInfoFB* info,
                                                  XrPassthroughLayerFB* out) {
    FAKE_ENTER(s, "xrCreatePassthroughLayerFB");
    if (!info->passthrough) return XR_ERROR_HANDLE_INVALID;
    s.values["passthrough_layers_live"]++;
    *out = new_handle(s);
    return XR_SUCCESS;
}

XrResult XRAPI_CALL fake_destroy_passthrough_layer(XrPassthroughLayerFB) {
    FAKE_ENTER(s, "xrDestroyPassthroughLayerFB");
    s.values["passthrough_layers_live"]--;
    return XR_SUCCESS;
}

// ---- Hands (XR_EXT_hand_tracking) ----
// A tracker's handle keeps its hand (1 left, 2 right) in the upper bits. "hand<h>_active" (h 0
// left, 1 right) shows the hand; its joints then lie along a line, joint j at x = -0.2 (left) or
// 0.2 (right), y = 1 + j / 100, z = -0.3, unturned, radius (10 + j) mm, each with location flags
// "hand<h>_flags" (0xF when unset) except the joints of "hand<h>_invalid" (a joint mask), which get
// none; the joints of "hand<h>_nan" (a joint mask) keep their flags with a NaN x, as a glitching
// runtime may. With a data-source state chained, "hand<h>_source" (0: inactive) is its source.
// "hand_source_asked" records how many sources the last tracker creation asked for;
// "hand_refuse_right" refuses the right hand's tracker.

XrResult XRAPI_CALL fake_create_hand_tracker(XrSession, const XrHandTrackerCreateInfoEXT* info, XrHandTrackerEXT* out) {
    FAKE_ENTER(s, "xrCreateHandTrackerEXT");
    if (!value(s, "hand_tracking")) return XR_ERROR_FEATURE_UNSUPPORTED;
    if (info->hand != XR_HAND_LEFT_EXT && info->hand != XR_HAND_RIGHT_EXT) return XR_ERROR_VALIDATION_FAILURE;
    if (info->hand == XR_HAND_RIGHT_EXT && value(s, "hand_refuse_right")) return XR_ERROR_RUNTIME_FAILURE;
    u32 asked = 0;
    for (const XrEventDataBaseHeader* h = (const XrEventDataBaseHeader*)info->next; h;
         h = (const XrEventDataBaseHeader*)h->next)
        if (h->type == XR_TYPE_HAND_TRACKING_DATA_SOURCE_INFO_EXT)
            asked = ((const XrHandTrackingDataSourceInfoEXT*)h)->requestedDataSourceCount;
    s.values["hand_source_asked"] = asked;
    s.values["hand_trackers_live"]++;
    *out = ((u64)info->hand << 40) | new_handle(s);
    return XR_SUCCESS;
}

XrResult XRAPI_CALL fake_destroy_hand_tracker(XrHandTrackerEXT) {
    FAKE_ENTER(s, "xrDestroyHandTrackerEXT");
    s.values["hand_trackers_live"]--;
    return XR_SUCCESS;
}

XrResult XRAPI_CALL fake_locate_hand_joints(XrHandTrackerEXT tracker, const XrHandJointsLocateInfoEXT* info,
                                            XrHandJointLocationsEXT* out) {
    FAKE_ENTER(s, "xrLocateHandJointsEXT");
    if (!info->time || out->jointCount != QV_XR_HAND_JOINT_COUNT) return XR_ERROR_VALIDATION_FAILURE;
    const u32 hand = (u32)(tracker >> 40) == XR_HAND_RIGHT_EXT ? 1u : 0u;
    const std::string key = "hand" + std::to_string(hand) + "_";
    out->isActive = value(s, (key + "active").c_str()) != 0;
    const i64 flags = s.values.count(key + "flags") ? value(s, (key + "flags").c_str()) : 0xF;
    const i64 invalid = value(s, (key + "invalid").c_str());
    const i64 nan = value(s, (key + "nan").c_str());
    for (u32 j = 0; j < out->jointCount; j++) {
        XrHandJointLocationEXT& l = out->jointLocations[j];
        l.locationFlags = out->isActive && !(invalid >> j & 1) ? (XrFlags64)flags : 0;
        l.pose = {{0, 0, 0, 1}, {hand ? 0.2f : -0.2f, 1.0f + (f32)j / 100.0f, -0.3f}};
        l.radius = (f32)(10 + j) / 1000.0f;
        if (nan >> j & 1) l.pose.position.x = __builtin_nanf("");
    }
    for (XrEventDataBaseHeader* h = (XrEventDataBaseHeader*)out->next; h; h = (XrEventDataBaseHeader*)h->next)
        if (h->type == XR_TYPE_HAND_TRACKING_DATA_SOURCE_STATE_EXT) {
            auto* state = (XrHandTrackingDataSourceStateEXT*)h;
            state->dataSource = (u32)value(s, (key + "source").c_str());
            state->isActive = out->isActive && state->dataSource != 0;
        }
    return XR_SUCCESS;
}

struct FakeFunction {
    const char* name;
    PFN_xrVoidFunction function;
    const char* extension;  // null: core
};

#define FN(name, f) \
    { name, (PFN_xrVoidFunction)f, nullptr }
#define EXT(name, f, ext) \
    { name, (PFN_xrVoidFunction)f, ext }

const FakeFunction k_functions[] = {
    FN("xrEnumerateApiLayerProperties", fake_enumerate_api_layers),
    FN("xrEnumerateInstanceExtensionProperties", fake_enumerate_extensions),
    FN("xrCreateInstance", fake_create_instance),
    FN("xrDestroyInstance", fake_destroy_instance),
    FN("xrGetInstanceProperties", fake_get_instance_properties),
    FN("xrResultToString", fake_result_to_string),
    FN("xrGetSystem", fake_get_system),
    FN("xrGetSystemProperties", fake_get_system_properties),
    FN("xrPollEvent", fake_poll_event),
    FN("xrEnumerateViewConfigurations", fake_enumerate_view_configurations),
    FN("xrEnumerateViewConfigurationViews", fake_enumerate_view_configuration_views),
    FN("xrEnumerateEnvironmentBlendModes", fake_enumerate_blend_modes),
    FN("xrCreateSession", fake_create_session),
    FN("xrDestroySession", fake_destroy_session),
    FN("xrBeginSession", fake_begin_session),
    FN("xrEndSession", fake_end_session),
    FN("xrRequestExitSession", fake_request_exit),
    FN("xrEnumerateReferenceSpaces", fake_enumerate_spaces),
    FN("xrCreateReferenceSpace", fake_create_space),
    FN("xrDestroySpace", fake_destroy_space),
    FN("xrLocateSpace", fake_locate_space),
    FN("xrCreateSwapchain", fake_create_swapchain),
    FN("xrEnumerateSwapchainImages", fake_enumerate_swapchain_images),
    FN("xrDestroySwapchain", fake_destroy_swapchain),
    FN("xrEnumerateSwapchainFormats", fake_enumerate_swapchain_formats),
    FN("xrAcquireSwapchainImage", fake_acquire_image),
    FN("xrWaitSwapchainImage", fake_wait_image),
    FN("xrReleaseSwapchainImage", fake_release_image),
    FN("xrWaitFrame", fake_wait_frame),
    FN("xrBeginFrame", fake_begin_frame),
    FN("xrEndFrame", fake_end_frame),
    FN("xrLocateViews", fake_locate_views),
    EXT("xrGetVulkanGraphicsRequirements2KHR", fake_vulkan_requirements, "XR_KHR_vulkan_enable2"),
    EXT("xrCreateVulkanInstanceKHR", fake_create_vulkan_instance, "XR_KHR_vulkan_enable2"),
    EXT("xrGetVulkanGraphicsDevice2KHR", fake_vulkan_device, "XR_KHR_vulkan_enable2"),
    EXT("xrCreateVulkanDeviceKHR", fake_create_vulkan_device, "XR_KHR_vulkan_enable2"),
    EXT("xrConvertTimespecTimeToTimeKHR", fake_convert_timespec, "XR_KHR_convert_timespec_time"),
    EXT("xrCreateDebugUtilsMessengerEXT", fake_create_messenger, "XR_EXT_debug_utils"),
    EXT("xrDestroyDebugUtilsMessengerEXT", fake_destroy_messenger, "XR_EXT_debug_utils"),
    // Hand tracking resolves, but this fake tracks no hands.
    EXT("xrEnumerateDisplayRefreshRatesFB", fake_enumerate_refresh_rates, "XR_FB_display_refresh_rate"),
    EXT("xrGetDisplayRefreshRateFB", fake_get_refresh_rate, "XR_FB_display_refresh_rate"),
    EXT("xrRequestDisplayRefreshRateFB", fake_request_refresh_rate, "XR_FB_display_refresh_rate"),
    EXT("xrPerfSettingsSetPerformanceLevelEXT", fake_set_performance_level, "XR_EXT_performance_settings"),
    EXT("xrEnumerateColorSpacesFB", fake_enumerate_color_spaces, "XR_FB_color_space"),
    EXT("xrSetColorSpaceFB", fake_set_color_space, "XR_FB_color_space"),
    EXT("xrCreatePassthroughFB", fake_create_passthrough, "XR_FB_passthrough"),
    EXT("xrDestroyPassthroughFB", fake_destroy_passthrough, "XR_FB_passthrough"),
    EXT("xrPassthroughStartFB", fake_passthrough_start, "XR_FB_passthrough"),
    EXT("xrPassthroughPauseFB", fake_passthrough_pause, "XR_FB_passthrough"),
    EXT("xrCreatePassthroughLayerFB", fake_create_passthrough_layer, "XR_FB_passthrough"),
    EXT("xrDestroyPassthroughLayerFB", fake_destroy_passthrough_layer, "XR_FB_passthrough"),
    EXT("xrCreateHandTrackerEXT", fake_create_hand_tracker, "XR_EXT_hand_tracking"),
    EXT("xrDestroyHandTrackerEXT", fake_destroy_hand_tracker, "XR_EXT_hand_tracking"),
    EXT("xrLocateHandJointsEXT", fake_locate_hand_joints, "XR_EXT_hand_tracking"),
};

// Core calls this runtime does not serve yet still resolve (to an unsupported answer), as every
// core function of a conformant runtime does.
const char* const k_core_unsupported[] = {
    "xrDestroyAction",
    "xrStructureTypeToString",
    "xrGetReferenceSpaceBoundsRect",
    "xrGetViewConfigurationProperties",
    "xrEnumerateBoundSourcesForAction",
    "xrGetInputSourceLocalizedName",
    "xrLocateSpaces",
};

XrResult XRAPI_CALL fake_get_instance_proc_addr(XrInstance instance, const char* name, PFN_xrVoidFunction* function) {
    *function = nullptr;
    FakeState& s = fake();
    std::lock_guard<std::mutex> g(s.lock);
    std::string missing = "missing." + std::string(name);
    if (value(s, missing.c_str())) return XR_ERROR_FUNCTION_UNSUPPORTED;
    for (const FakeFunction& f : k_functions) {
        if (strcmp(f.name, name)) continue;
        if (!instance && strcmp(name, "xrEnumerateApiLayerProperties") && strcmp(name, "xrCreateInstance") &&
            strcmp(name, "xrEnumerateInstanceExtensionProperties"))
            return XR_ERROR_HANDLE_INVALID;
        if (f.extension && !offered(s, f.extension)) return XR_ERROR_FUNCTION_UNSUPPORTED;
        *function = f.function;
        return XR_SUCCESS;
    }
    if (!strcmp(name, "xrGetInstanceProcAddr")) {
        *function = (PFN_xrVoidFunction)fake_get_instance_proc_addr;
        return XR_SUCCESS;
    }
    if (PFN_xrVoidFunction f = instance ? fake_input_function(name) : nullptr) {
        *function = f;
        return XR_SUCCESS;
    }
    for (const char* n : k_core_unsupported)
        if (!strcmp(n, name) && instance) {
            *function = (PFN_xrVoidFunction)fake_unsupported;
            return XR_SUCCESS;
        }
    return XR_ERROR_FUNCTION_UNSUPPORTED;
}

}  // namespace

// ---- The loader's entry ----

FAKE_EXPORT XrResult xrNegotiateLoaderRuntimeInterface(const XrNegotiateLoaderInfo* info,
                                                       XrNegotiateRuntimeRequest* request) {
    if (!info || !request || info->structType != QV_XR_LOADER_INTERFACE_STRUCT_LOADER_INFO ||
        request->structType != QV_XR_LOADER_INTERFACE_STRUCT_RUNTIME_REQUEST ||
        info->minInterfaceVersion > QV_XR_LOADER_RUNTIME_INTERFACE_VERSION ||
        info->maxInterfaceVersion < QV_XR_LOADER_RUNTIME_INTERFACE_VERSION)
        return XR_ERROR_INITIALIZATION_FAILED;
    request->runtimeInterfaceVersion = QV_XR_LOADER_RUNTIME_INTERFACE_VERSION;
    request->runtimeApiVersion = info->maxApiVersion;
    request->getInstanceProcAddr = fake_get_instance_proc_addr;
    return XR_SUCCESS;
}

// ---- The tests' table ----

FAKE_EXPORT void xr_fake_reset(void) {
    FakeState& s = fake();
    std::lock_guard<std::mutex> g(s.lock);
    reset_locked(s);
}

// Numbers: "api_minor_max", "view_count", "blend_modes", "hand_tracking", "auto_ready",
// "stage_located", "stage_y_mm", "device_index", "headless_session", "missing.<function>",
// "count_overstated";
// swapchains: "swapchain_images", "wait_timeouts", "view_w", "view_h", "view_max", "view1_max",
// "refuse_format"; motion vectors (XR_EXT_frame_synthesis): "mv_w", "mv_h", "mv1_w", "mv1_h";
// frames: "period_ns", "skip_periods", "hold_time", "should_render", "views_untracked";
// scripted ends after that many frame waits: "loss_at_wait", "exit_at_wait", "instance_loss_at_wait";
// "exit_unanswered": an exit request succeeds and the session never leaves its state.
FAKE_EXPORT void xr_fake_set(const char* key, i64 v) {
    FakeState& s = fake();
    std::lock_guard<std::mutex> g(s.lock);
    s.values[key] = v;
}

// The result a function answers from now on (XR_SUCCESS puts back its own behaviour).
FAKE_EXPORT void xr_fake_result(const char* function, i32 result) {
    FakeState& s = fake();
    std::lock_guard<std::mutex> g(s.lock);
    if (result == XR_SUCCESS)
        s.results.erase(function);
    else
        s.results[function] = result;
}

FAKE_EXPORT void xr_fake_set_runtime_name(const char* name) {
    FakeState& s = fake();
    std::lock_guard<std::mutex> g(s.lock);
    s.runtime_name = name;
}

FAKE_EXPORT void xr_fake_set_extensions(const char* const* names, u32 count) {
    FakeState& s = fake();
    std::lock_guard<std::mutex> g(s.lock);
    s.extensions.assign(names, names + count);
}

FAKE_EXPORT void xr_fake_set_spaces(const u32* types, u32 count) {
    FakeState& s = fake();
    std::lock_guard<std::mutex> g(s.lock);
    s.spaces.assign(types, types + count);
}

// Queues an event; its session field (when it has one) is filled with the live session.
FAKE_EXPORT void xr_fake_push_event(const XrEventDataBuffer* event) {
    FakeState& s = fake();
    std::lock_guard<std::mutex> g(s.lock);
    FakeEvent e = {};
    e.buffer = *event;
    switch (e.buffer.type) {
        case XR_TYPE_EVENT_DATA_SESSION_STATE_CHANGED:
        case XR_TYPE_EVENT_DATA_REFERENCE_SPACE_CHANGE_PENDING:
        case XR_TYPE_EVENT_DATA_INTERACTION_PROFILE_CHANGED: {
            XrEventDataSessionStateChanged* c = (XrEventDataSessionStateChanged*)&e.buffer;
            if (!c->session) c->session = s.session;
            break;
        }
        default:
            break;
    }
    s.events.push_back(e);
}

FAKE_EXPORT u32 xr_fake_calls(const char* function) {
    FakeState& s = fake();
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.calls.find(function);
    return it == s.calls.end() ? 0 : it->second;
}

// "extensions" (space-separated names), "app_name", "api_version" (major.minor) of the last
// xrCreateInstance.
FAKE_EXPORT void xr_fake_last(const char* what, char* out, u32 capacity) {
    FakeState& s = fake();
    std::lock_guard<std::mutex> g(s.lock);
    std::string v;
    if (!strcmp(what, "extensions")) v = s.last_extensions;
    if (!strcmp(what, "app_name")) v = s.last_app_name;
    if (!strcmp(what, "api_version"))
        v = std::to_string(QV_XR_VERSION_MAJOR(s.last_api_version)) + "." +
            std::to_string(QV_XR_VERSION_MINOR(s.last_api_version));
    snprintf(out, capacity, "%s", v.c_str());
}

FAKE_EXPORT void xr_fake_set_formats(const i64* formats, u32 count) {
    FakeState& s = fake();
    std::lock_guard<std::mutex> g(s.lock);
    s.formats.assign(formats, formats + count);
}

// The layers of the last successful xrEndFrame as text, and its blend mode.
FAKE_EXPORT u32 xr_fake_last_frame(char* out, u32 capacity) {
    FakeState& s = fake();
    std::lock_guard<std::mutex> g(s.lock);
    snprintf(out, capacity, "%s", s.last_frame.c_str());
    return s.last_blend;
}

FAKE_EXPORT i64 xr_fake_value(const char* key) {
    FakeState& s = fake();
    std::lock_guard<std::mutex> g(s.lock);
    return value(s, key);
}

FAKE_EXPORT u32 xr_fake_live_swapchains(void) {
    FakeState& s = fake();
    std::lock_guard<std::mutex> g(s.lock);
    return (u32)s.swapchains.size();
}

FAKE_EXPORT u32 xr_fake_live_spaces(void) {
    FakeState& s = fake();
    std::lock_guard<std::mutex> g(s.lock);
    return s.live_spaces;
}

FAKE_EXPORT void xr_fake_device_uuid(u8 out[16]) {
    FakeState& s = fake();
    std::lock_guard<std::mutex> g(s.lock);
    memcpy(out, s.device_uuid, 16);
}

// The fake may also stand in for the loader itself (opened directly, no manifest): the OpenXR 1.1
// path, which the system's 1.0 loader refuses before any runtime sees it, and core functions a
// runtime leaves out, which a loader would paper over with its own entry points.
FAKE_EXPORT XrResult xrGetInstanceProcAddr(XrInstance instance, const char* name, PFN_xrVoidFunction* function) {
    return fake_get_instance_proc_addr(instance, name, function);
}
