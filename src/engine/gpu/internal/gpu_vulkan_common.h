// gpu_vulkan_common.h: three self-contained helpers that make a texture, a depth buffer or a
// render target from nothing but a Vulkan device, a queue and a descriptor set the caller owns (no
// handle arrays, texture heaps, view pools, staging ring or retire lists), each with its destroy;
// and the image, memory and view makers they share with the backend.
// Callers: small programs and tools that drive Vulkan themselves; the backend's swap-chain depth
// buffer; tests.
// Threads: any, one call at a time per device objects passed in; texture creation waits on the CPU
// for the GPU.
// Never: frees descriptor slots (the caller owns the sets and their counters); changes a caller's
// counter on failure; records into a command buffer other than the upload record's own.
#pragma once

#include <vulkan/vulkan.h>

#include "lib/base.h"

// The device objects a texture upload needs: the queue, a command pool with one command buffer,
// and a timeline semaphore whose value grows by one per upload.
struct GpuVkCommonUpload {
    VkDevice device;
    VkPhysicalDevice physical;
    VkQueue queue;
    VkCommandPool pool;
    VkCommandBuffer cmd;
    VkSemaphore fence;  // timeline
    u64 fence_value;    // the last value signaled
};

struct GpuVkSimpleTexture {
    VkImage image;  // owned, with its memory and view
    VkDeviceMemory memory;
    VkImageView view;
    u32 slot;  // element of the caller's sampled-image binding
    u32 width, height;
};

struct GpuVkDepthBufferDesc {
    u32 format;   // VkFormat of a depth format
    u32 samples;  // 1, 2, 4, ...
    u32 sampled;  // nonzero asks for a shader view (32-bit float and 24-8 depth only)
};

struct GpuVkDepthBuffer {
    VkImage image;  // owned, with its memory and views
    VkDeviceMemory memory;
    VkImageView dsv;  // the depth attachment's view
    VkImageView srv;  // the shader view; null when there is none
    i32 srv_index;    // its element of the caller's binding; -1 when there is none
    u32 width, height, samples;
    u32 format;
    // The use the caller's first barrier brings it to: Vulkan images start without a layout.
    u32 use;  // GpuUse
};

struct GpuVkRenderTargetDesc {
    u32 format;  // VkFormat
    u32 samples;
    u32 shader_readable;  // nonzero asks for a shader view and a shader-readable starting use
};

struct GpuVkSimpleRenderTarget {
    VkImage image;  // owned, with its memory and views
    VkDeviceMemory memory;
    VkImageView rtv;
    VkImageView srv;  // null when there is none
    i32 srv_index;    // -1 when there is none
    u32 width, height, format, samples;
    u32 use;  // GpuUse the caller's first barrier brings it to (GPU_USE_SHADER_READ or _RENDER_TARGET)
};

// Shared makers. The first memory type of `bits` with every property of `want`; ~0u when none.
u32 gpu_vk_memory_type_of(VkPhysicalDevice physical, u32 bits, VkMemoryPropertyFlags want);
// A 2D image of one mip and one layer in memory of its own: device-local for optimal tiling.
// bytes (when not null) receives the memory's size. On failure nothing is left made.
VkResult gpu_vk_image_alloc(VkDevice device, VkPhysicalDevice physical, VkFormat format, u32 width, u32 height,
                            u32 samples, VkImageUsageFlags usage, VkImage* image, VkDeviceMemory* memory, u64* bytes);
// The same with creation flags (a multi-planar image viewed plane by plane, say).
VkResult gpu_vk_image_alloc_flags(VkDevice device, VkPhysicalDevice physical, VkFormat format, u32 width, u32 height,
                                  u32 samples, VkImageCreateFlags flags, VkImageUsageFlags usage, VkImage* image,
                                  VkDeviceMemory* memory, u64* bytes);
// A view of the whole of a one-mip, one-layer image (a multisampled one too).
VkResult gpu_vk_image_view_make(VkDevice device, VkImage image, VkFormat format, VkImageAspectFlags aspect,
                                VkImageView* out);

// The staging row pitch of an RGBA8 texture: width × 4 rounded up to 256 bytes.
static inline u32 gpu_vk_texture_row_pitch(u32 width) {
    return (width * 4 + 255) & ~255u;
}

// An RGBA8 texture filled with `pixels` (rows of width × 4 bytes), ready for sampling, with its
// view written at element *next_slot of the set's sampled-image binding (then incremented).
// 1 on success, 0 (logged) on failure. Waits until the upload has finished on the GPU.
u32 gpu_vk_texture_create(GpuVkSimpleTexture* out, GpuVkCommonUpload* upload, VkDescriptorSet set, u32 binding,
                          u32* next_slot, const u8* pixels, u32 width, u32 height);
void gpu_vk_texture_destroy(VkDevice device, GpuVkSimpleTexture* t);

// A depth buffer with its depth view; with `sampled`, a 32-bit float or 24-8 format, a set and a
// counter, also a shader view at element *next_slot of the set's binding. VK_SUCCESS or the failing
// call's result (logged).
VkResult gpu_vk_depth_buffer_create(GpuVkDepthBuffer* out, VkDevice device, VkPhysicalDevice physical, u32 width,
                                    u32 height, const GpuVkDepthBufferDesc* desc, VkDescriptorSet set, u32 binding,
                                    u32* next_slot);
// Releases the image, its memory and views, and zeroes the record (a zeroed record: nothing).
void gpu_vk_depth_buffer_destroy(VkDevice device, GpuVkDepthBuffer* z);

// A colour render target with its attachment view; shader-readable with a set and a counter, also
// a shader view at element *next_slot of the set's binding. 1 on success, 0 (logged) on failure.
u32 gpu_vk_render_target_create(GpuVkSimpleRenderTarget* out, VkDevice device, VkPhysicalDevice physical, u32 width,
                                u32 height, const GpuVkRenderTargetDesc* desc, VkDescriptorSet set, u32 binding,
                                u32* next_slot);
void gpu_vk_render_target_destroy(VkDevice device, GpuVkSimpleRenderTarget* rt);
