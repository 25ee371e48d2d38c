// xr_openxr.h: the XR context record and the helpers its sources share (context and instance in
// xr_openxr.cpp, session, spaces and events in xr_openxr_session.cpp).
// Callers: the XR library's sources and its tests.
// Threads: main thread, except the debug queue, which the runtime's threads fill.
// Never: reaches outside the XR library.
#pragma once

#include "engine/xr/internal/xr_openxr_api.h"
#include "engine/xr/xr.h"

struct Arena;

#define QV_XR_MAX_EXTENSIONS 48u
#define QV_XR_RETIRED_SPACES 8u
#define QV_XR_DEBUG_QUEUE 32u
#define QV_XR_DEBUG_TEXT 512u

// One message of the runtime's debug callback, copied on the runtime's thread and logged on the
// main thread. A slot is written only while its `state` is 1 (claimed) and read only at 2 (full).
struct XrDebugMessage {
    u32 state;  // 0 free, 1 being written, 2 ready
    u32 validation;
    u32 error;
    char text[QV_XR_DEBUG_TEXT];  // "id\x1fmessage\x1ffunction"
};

struct XrContext {
    Arena* arena;
    // Loader.
    void* loader;
    PFN_xrGetInstanceProcAddr get_instance_proc_addr;
    PFN_xrEnumerateApiLayerProperties enumerate_api_layer_properties;
    PFN_xrEnumerateInstanceExtensionProperties enumerate_instance_extension_properties;
    PFN_xrCreateInstance create_instance;
    // Instance functions, always required.
    PFN_xrDestroyInstance xrDestroyInstance;
    PFN_xrGetInstanceProperties xrGetInstanceProperties;
    PFN_xrResultToString xrResultToString;
    PFN_xrGetSystem xrGetSystem;
    PFN_xrGetSystemProperties xrGetSystemProperties;
    PFN_xrPollEvent xrPollEvent;
    PFN_xrVoidFunction xrEnumerateViewConfigurations;
    PFN_xrEnumerateViewConfigurationViews xrEnumerateViewConfigurationViews;
    PFN_xrEnumerateEnvironmentBlendModes xrEnumerateEnvironmentBlendModes;
    PFN_xrCreateSession xrCreateSession;
    PFN_xrDestroySession xrDestroySession;
    PFN_xrBeginSession xrBeginSession;
    PFN_xrEndSession xrEndSession;
    PFN_xrRequestExitSession xrRequestExitSession;
    PFN_xrEnumerateReferenceSpaces xrEnumerateReferenceSpaces;
    PFN_xrCreateReferenceSpace xrCreateReferenceSpace;
    PFN_xrDestroySpace xrDestroySpace;
    PFN_xrLocateSpace xrLocateSpace;
    // The frame, input and swapchain calls are resolved now and used by the frame loop to come.
    PFN_xrVoidFunction later_calls[27];
    // Instance functions of enabled extensions.
    PFN_xrGetVulkanGraphicsRequirements2KHR xrGetVulkanGraphicsRequirements2KHR;
    PFN_xrCreateVulkanInstanceKHR xrCreateVulkanInstanceKHR;
    PFN_xrGetVulkanGraphicsDevice2KHR xrGetVulkanGraphicsDevice2KHR;
    PFN_xrCreateVulkanDeviceKHR xrCreateVulkanDeviceKHR;
    PFN_xrConvertTimespecTimeToTimeKHR xrConvertTimespecTimeToTimeKHR;
    PFN_xrCreateDebugUtilsMessengerEXT xrCreateDebugUtilsMessengerEXT;
    PFN_xrDestroyDebugUtilsMessengerEXT xrDestroyDebugUtilsMessengerEXT;
    PFN_xrVoidFunction hand_tracking_calls[3];
    // Instance.
    XrInstance instance;
    XrSystemId system;
    XrVersion api_version;
    char runtime_name[128];
    i32 error_kind;
    XrVersion runtime_version;
    u32 runtime_is_meta;
    XrCreateDesc desc;
    // Extension flags: 1 when enabled on the instance (and its functions resolved). has_vulkan
    // stands where a D3D12 build has its flag; has_timespec_time where it has the Win32 clock.
    u32 has_vulkan, has_debug_utils, has_local_floor, has_composition_depth, has_performance_settings,
        has_display_refresh_rate, has_color_space, has_headless, has_timespec_time, has_hand_tracking,
        has_hand_tracking_data_source, has_passthrough, has_frame_synthesis;
    const char* enabled_extensions[QV_XR_MAX_EXTENSIONS];
    char enabled_names[QV_XR_MAX_EXTENSIONS][128];  // the names the pointers above point to
    u32 enabled_extension_count;
    // Debug messenger.
    XrDebugUtilsMessengerEXT debug_messenger;
    u32 validation_messages;  // atomic
    u32 debug_dropped;        // atomic: messages that found the queue full
    XrDebugMessage debug_queue[QV_XR_DEBUG_QUEUE];
    // GPU binding and the system.
    XrGpuBinding gpu_binding;
    u32 preferred_blend_mode, alpha_blend_offered;
    u32 hand_tracking_supported;
    u32 view_count;
    XrViewConfigurationView view_config[2];
    // Session.
    XrSession session;
    u32 session_state, session_running, exit_asked, exit_requested, instance_lost;
    // Spaces.
    XrSpace view_space, local_space, stage_space, app_space;
    u8 origin_mode;
    XrSpace retired_spaces[QV_XR_RETIRED_SPACES];
    u32 retired_space_count;
    // App-space reference.
    u32 app_space_type;
    f32 floor_offset;  // metres
    XrPosef app_space_pose;
    XrTime recenter_due;
    u32 recentered;
    u32 recreate_pending;
    i64 next_recreate_ns;
    u32 profile_changed;  // the input layer's interaction-profile-changed flag
    // Frame (the frame loop owns these; the session clears them).
    u32 frame_phase;  // 0 idle, 1 waited, 2 begun
    XrTime last_display_time;
    // Statistics.
    u64 sessions_created, sessions_lost;
};

// The loader's library name; tests point it at a stand-in (null restores the default).
void xr_loader_name_set(const char* name);

// "xr: % failed: % (%)" with the runtime's text for the result.
void xr_log_failure(XrContext* c, const char* function, XrResult result);
// Finds the head-mounted display and its views and blend modes (also when recreating a session).
bool xr_find_system(XrContext* c, bool log_missing);
// Reads the runtime's Vulkan requirements into the binding.
bool xr_read_graphics_requirements(XrContext* c);
// Logs the messages the debug callback queued, on the main thread.
void xr_debug_drain(XrContext* c);

// Spaces (xr_openxr_session.cpp).
XrSpace xr_create_reference_space(XrContext* c, u32 type, const XrPosef* pose);
XrSpace xr_create_space_at_height(XrContext* c, u32 type, f32 height);
bool xr_recreate_app_space(XrContext* c);
// The per-frame origin upkeep of a waited frame with predicted display time `display_time`.
void xr_origin_upkeep(XrContext* c, XrTime display_time);
// Destroys the app spaces retired while a frame was open (the frame's end).
void xr_destroy_retired_spaces(XrContext* c);
// Hands one event to the event handler.
void xr_handle_event(XrContext* c, const XrEventDataBuffer* event);
