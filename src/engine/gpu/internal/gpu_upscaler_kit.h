// gpu_upscaler_kit.h: the table of calls into the GPU vendor's upscaling kit (NGX, Vulkan flavour)
// through which the temporal upscaler reaches it. The kit is not part of the system's packages:
// the table is filled from its shared library when the adapter is NVIDIA's and the library loads,
// and stays empty (the upscaler unavailable) otherwise. Tests put a double of the kit in its place.
// Callers: gpu_upscaler.cpp; the upscaler tests (gpu_vk_upscaler_kit_override).
// Threads: the table is filled by the load (the "ngx-load" thread or the main thread) before any
// other call reads it; the override is set on the main thread while no load runs.
// Never: calls the kit without a table entry; is included outside the backend.
#pragma once

#include <stddef.h>

#include "engine/gpu/internal/gpu_vulkan.h"

// The kit's results: a value whose top 12 bits are 0xBAD is a failure.
static inline u32 gpu_upscaler_kit_failed(i32 result) {
    return ((u32)result >> 20) == 0xBADu;
}

#define GPU_UPSCALER_KIT_FEATURE_SUPER_SAMPLING 1u
#define GPU_UPSCALER_KIT_SDK_VERSION 0x15u
#define GPU_UPSCALER_KIT_ENGINE_CUSTOM 0u

// An image handed to the kit as a parameter: the kit's image-view resource record.
struct GpuUpscalerKitImage {
    VkImageView view;
    VkImage image;
    VkImageSubresourceRange range;
    VkFormat format;
    u32 width, height;
    u32 type;       // 0: an image view
    u8 read_write;  // 1 for the output the kit writes
};

typedef void GpuUpscalerKitLog(const char* message, i32 level, i32 source);
typedef i32 GpuUpscalerKitSettingsCallback(void* parameters);

// The common information passed at initialisation: no extra search paths and a log callback.
struct GpuUpscalerKitCommonInfo {
    const wchar_t** paths;
    u32 path_count;
    void* internal;
    GpuUpscalerKitLog* log;
    i32 min_log_level;  // 0: off
    u8 disable_other_sinks;
};

struct GpuUpscalerKit {
    i32 (*init)(const char* project_id, u32 engine_type, const char* engine_version, const wchar_t* data_folder,
                VkInstance instance, VkPhysicalDevice physical, VkDevice device, PFN_vkGetInstanceProcAddr gipa,
                PFN_vkGetDeviceProcAddr gdpa, const GpuUpscalerKitCommonInfo* info, u32 sdk_version);
    i32 (*get_capability_parameters)(void** out);
    i32 (*allocate_parameters)(void** out);
    i32 (*destroy_parameters)(void* parameters);
    i32 (*create_feature)(VkCommandBuffer cmd, u32 feature, void* parameters, void** out);
    i32 (*evaluate_feature)(VkCommandBuffer cmd, const void* feature, const void* parameters, void* progress);
    i32 (*release_feature)(void* feature);
    i32 (*shutdown)(VkDevice device);
    void (*set_ui)(void* parameters, const char* name, u32 value);
    void (*set_f)(void* parameters, const char* name, f32 value);
    void (*set_ptr)(void* parameters, const char* name, void* value);
    i32 (*get_i)(void* parameters, const char* name, i32* out);
    i32 (*get_ui)(void* parameters, const char* name, u32* out);
    i32 (*get_ptr)(void* parameters, const char* name, void** out);
};

// Tests: with a kit, the adapter is taken to be of `vendor_id` and the kit stands in for the
// vendor's library; null gives the library back. Only while the device has not begun a load.
void gpu_vk_upscaler_kit_override(const GpuUpscalerKit* kit, u32 vendor_id);

// Device hooks: each frame start releases the kit objects of upscalers destroyed three frames
// before; shutdown waits for a running load, releases every kit object and shuts the kit down.
void gpu_vk_upscaler_frame_begin(GpuDevice* d);
void gpu_vk_upscaler_shutdown(GpuDevice* d);
// Kit objects of destroyed upscalers still waiting for their frames to retire.
u32 gpu_vk_upscaler_deferred_count(void);
