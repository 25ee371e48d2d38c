// gpu_vulkan.h: the device record of the Vulkan backend and the backend-private helpers: result
// names, device loss, the barrier table and recorder, and the frame's command buffer.
// Callers: the GPU backend's own files and its tests; nothing outside src/engine/gpu.
// Threads: main thread, except the validation counter (atomic) bumped by the debug messenger.
// Never: included by a public header; lets the driver's types leave the backend.
#pragma once

#include <vulkan/vulkan.h>

#include "engine/gpu/gpu.h"

#define GPU_FRAME_SLOTS 3u
#define GPU_DEFAULT_FENCE_DEADLINE_MS 5000u

struct GpuBackBuffer {
    VkImage image;
    VkDeviceMemory memory;
    u32 tracker_entry;
    u32 use;  // GpuUse of its last barrier
    VkImageLayout layout;
};

struct GpuDevice {
    VkInstance instance;
    VkDebugUtilsMessengerEXT messenger;
    VkPhysicalDevice physical;
    VkDevice device;
    VkQueue queue;
    u32 queue_family;
    VkSemaphore frame_fence;  // timeline
    VkCommandPool pools[GPU_FRAME_SLOTS];
    VkCommandBuffer cmds[GPU_FRAME_SLOTS];
    u64 last_signaled;
    u64 slot_fence[GPU_FRAME_SLOTS];
    u64 submitted[GPU_FRAME_SLOTS];
    u32 submitted_next;
    u32 slot;
    u32 back_buffer_index;
    u64 frame_counter;
    u32 in_frame;
    u32 frames_in_flight;
    u32 vsync;
    u32 present_interval;
    u32 headless;
    u32 width, height;
    u32 max_anisotropy;
    u32 back_buffer_drawn;
    u32 back_buffer_count;
    GpuBackBuffer back_buffers[GPU_FRAME_SLOTS];
    // Device loss.
    u32 lost;
    i32 lost_result;
    const char* lost_reason;
    u32 wait_deadline_ms;
    u32 validation_count;  // atomic
    u32 debug_layer_on;
    // Capabilities.
    u32 float32_filtering;
    u32 storage_bindings;
    u32 view_count;
    u64 max_buffer_size;
    u32 sample_count_mask;
    u64 timestamp_period_ns_x1000;
    GpuAdapterInfo adapter;
    char* message;
    u32 message_size;
};

GpuDevice* gpu_vk_device(void);

// VkResult names with plain explanations; "unknown" and null for results not in the table.
const char* gpu_vk_result_name(i32 result);
const char* gpu_vk_result_text(i32 result);
// Marks the device lost with a reason (first reason wins) and logs the loss once.
void gpu_vk_mark_device_lost(const char* reason);
// A call result that says the device is gone marks it lost; returns 1 when the device is lost.
u32 gpu_vk_check_device_lost(i32 result);

// The frame's command buffer (null outside a frame) and the current back buffer (null without).
VkCommandBuffer gpu_vk_frame_cmd(void);
GpuBackBuffer* gpu_vk_back_buffer(void);
void gpu_vk_mark_back_buffer_drawn(void);
// Waits up to `ms` milliseconds for the frame fence to reach `value`.
VkResult gpu_vk_wait_value(GpuDevice* d, u64 value, u64 ms);
// Releases the headless back buffers and makes three of the new size.
VkResult gpu_vk_remake_back_buffers(GpuDevice* d, u32 width, u32 height);

// Resource use → (image layout, pipeline stage, access) with synchronization2.
struct GpuVkUseState {
    VkImageLayout layout;
    VkPipelineStageFlags2 stage;
    VkAccessFlags2 access;
};
// 1 and the state for a use accepted for the kind (image 1, buffer 0); 0 for a refused use.
u32 gpu_vk_use_state(u32 use, u32 image, GpuVkUseState* out);

// Collects image barriers and records them with one vkCmdPipelineBarrier2 call.
#define GPU_BARRIER_BATCH_MAX 64u
struct GpuBarrierRecorder {
    VkImageMemoryBarrier2 images[GPU_BARRIER_BATCH_MAX];
    u32 count;
};
// Appends the transition of a whole colour image from its last use to `use`; nothing when the
// use is refused or the layout, stage and access already match (storage writes always get one).
// Returns 1 when a barrier was appended.
u32 gpu_barrier_image(GpuBarrierRecorder* r, VkImage image, u32* last_use, u32 use);
void gpu_barrier_flush(GpuBarrierRecorder* r, VkCommandBuffer cmd);
