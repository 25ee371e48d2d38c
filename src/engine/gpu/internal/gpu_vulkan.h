// gpu_vulkan.h: the device record of the Vulkan backend and the backend-private helpers: result
// names, device loss, debug messages and breadcrumbs, the frame's command buffer, the swap chain and its depth buffer,
// deferred release by frame slot, the ring of in-flight submissions and the command allocator pools, the leak report's
// object kinds, and the barrier table and recorder. Callers: the GPU backend's own files and its tests; nothing outside
// src/engine/gpu. Threads: main thread, except the validation counter (atomic) bumped by the debug messenger. Never:
// included by a public header; lets the driver's types leave the backend.
#pragma once

#include <vulkan/vulkan.h>

// The xcb surface's record names the X connection and window by their xcb types; the backend
// only passes them through, so opaque declarations stand in for the X headers.
typedef struct xcb_connection_t xcb_connection_t;
typedef uint32_t xcb_window_t;
typedef uint32_t xcb_visualid_t;
#include <vulkan/vulkan_xcb.h>

#include "engine/gpu/gpu.h"
#include "engine/gpu/gpu_timer.h"
#include "engine/gpu/internal/gpu_vulkan_common.h"
#include "lib/memory.h"

#define GPU_FRAME_SLOTS 3u
#define GPU_MAX_BACK_BUFFERS 8u
#define GPU_DEFAULT_FENCE_DEADLINE_MS 5000u
#define GPU_LATENCY_WAIT_MS 1000u

// A back buffer: a swap-chain image (memory null, owned by the swap chain) or a headless image.
struct GpuBackBuffer {
    VkImage image;
    VkDeviceMemory memory;
    VkImageView view;       // the render view, in the device's back-buffer format
    VkSemaphore presented;  // swap chain only: signaled by the frame that draws it, waited by its present
    u32 tracker_entry;
    u32 use;  // GpuUse of its last barrier; GPU_USE_NONE after a present (contents discarded)
    u32 width, height;
};

// The fence values an object's last use is covered by: the frame fence, the buffer batch's fence
// and the copy fence. An object may go once every one has completed.
struct GpuVkTicket {
    u64 frame, batch, copy;
};

// Where a placed texture's memory lies: its own memory (class 0) or a range of a texture heap.
struct GpuPlacement {
    u32 heap_class;  // 0 own memory, 1 small, 2 large
    u32 heap_index;
    u64 allocation;
};

// Deferred release: what an entry gives back once the fences pass its ticket.
enum GpuRetireKind {
    GPU_RETIRE_IMAGE = 0,   // a VkImage (its tracker entry removed), with `memory` when set
    GPU_RETIRE_BUFFER = 1,  // a VkBuffer (its tracker entry removed), with `memory` when set
    GPU_RETIRE_IMAGE_VIEW = 2,
    GPU_RETIRE_PIPELINE = 3,
    GPU_RETIRE_MEMORY = 4,      // a VkDeviceMemory block alone
    GPU_RETIRE_INDEX = 5,       // a slot or descriptor index, handed to release_index
    GPU_RETIRE_SLOT = 6,        // a shader-visible texture slot (index)
    GPU_RETIRE_PLACEMENT = 7,   // a placed texture's range of its texture heap
    GPU_RETIRE_VIEW_INDEX = 8,  // a view of a view pool: object = view index, index = pool
    GPU_RETIRE_RESERVE = 9,     // a growable buffer's reserve record (object = its pointer)
};

struct GpuRetireEntry {
    u32 kind;  // GpuRetireKind
    u32 index;
    u64 object;  // the Vulkan handle
    u64 memory;  // VkDeviceMemory freed with an image or buffer; 0 for none
    void (*release_index)(u32 index);
    GpuPlacement placement;
    GpuVkTicket ticket;  // set by gpu_vk_retire_push
};

struct GpuRetireList {
    Arena* arena;  // "gpu: frame_staging", one per frame slot
    GpuRetireEntry* entries;
    u32 count, capacity;
};

#define GPU_RETIRE_START 512u

// Command allocators: a command pool with its one command buffer, reset as a whole when the
// submission that used it retires. Lists outside the frame take one of their queue type.
enum GpuQueueType {
    GPU_QUEUE_DIRECT = 0,
    GPU_QUEUE_COPY = 1,
};
#define GPU_ALLOCATOR_POOL_MAX 64u

struct GpuVkCmd {
    VkCommandPool pool;
    VkCommandBuffer cmd;
    u32 queue_type;  // GpuQueueType: the pool it returns to
};

// An in-flight submission: the timeline value it signals, the upload-ring position its
// completion gives back (0 for none) and the allocator to recycle then.
#define GPU_SUBMISSION_RING 64u
struct GpuVkSubmission {
    VkSemaphore fence;
    u64 value;
    u64 retire_position;
    GpuVkCmd cmd;
};

// Breadcrumbs (QV_GPU_DRED=1): per frame slot, the text of every marked draw and dispatch in
// recording order, and a counter in host-visible memory that the GPU overwrites with the number of
// marked operations it has finished. After a loss the counters tell which frame stopped where.
#define GPU_DRED_MARKERS 65536u
#define GPU_DRED_TEXT_BYTES 0x200000u
struct GpuVkDredSlot {
    const char** markers;  // GPU_DRED_MARKERS entries, each a copy in `text`
    char* text;            // GPU_DRED_TEXT_BYTES
    u32 count;             // markers recorded in the slot's current frame
    u32 text_used;
    u32 written;    // the count the slot's last breadcrumb write carries
    u32 submitted;  // the slot's frame reached the queue: its counter is tracked
};
struct GpuVkDred {
    u32 on;
    u32 device_fault;  // VK_EXT_device_fault enabled: the driver's own fault report is read too
    GpuVkDredSlot slots[GPU_FRAME_SLOTS];
    const char* last_text;  // the caller's pointer of the last marker, whose copy is last_copy
    const char* last_copy;
    VkBuffer crumbs;  // one u32 per frame slot
    VkDeviceMemory crumb_memory;
    volatile u32* crumb_values;
    PFN_vkCmdInsertDebugUtilsLabelEXT insert_label;
    PFN_vkSetDebugUtilsObjectNameEXT set_name;
};

// An embedded run: the game's X window is a child of the editor's view. The swap-chain images are
// the reserve; the placement moves and sizes the child window inside the view at the next present.
struct GpuVkEmbedded {
    u32 on;
    void* connection;  // the X connection of the child window
    u32 window;
    u32 reserve_width, reserve_height;
    f32 x, y;
    u32 width, height;  // 0: the device's size
    u32 pending;
};

struct GpuDevice {
    VkInstance instance;
    VkDebugUtilsMessengerEXT messenger;
    VkPhysicalDevice physical;
    VkDevice device;
    VkQueue queue;
    u32 queue_family;
    // The queue texture uploads are copied on: a transfer family of its own, a second queue of the
    // graphics family, or (one queue only) the graphics queue itself.
    VkQueue copy_queue;
    u32 copy_family;
    u32 copy_queue_index;
    // The H.264 decode queue (gpu_vulkan_video*.cpp); family ~0u and no queue when the device has none.
    VkQueue video_queue;
    u32 video_family;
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
    u32 resize_width, resize_height;  // a resize asked inside a frame, made at its end; 0 none
    u32 max_anisotropy;
    u32 back_buffer_drawn;
    u32 back_buffer_count;
    VkFormat back_buffer_format;
    GpuBackBuffer back_buffers[GPU_MAX_BACK_BUFFERS];
    // Presentation to the window (gpu_vulkan_swapchain.cpp).
    VkSurfaceKHR surface;
    VkSwapchainKHR swapchain;
    VkPresentModeKHR present_mode;
    VkSemaphore acquired[GPU_FRAME_SLOTS];  // per slot: the acquire of the slot's image
    u32 image_acquired;                     // this frame holds a swap-chain image
    u32 swapchain_copyable;                 // its images were made with TRANSFER_SRC: regions can be copied out
    u32 swapchain_stale;                    // out of date or suboptimal: made again at the next begin frame
    u32 picture_shown;                      // the last frame's image was presented to the window as it is
    u32 unsynced;                           // present without waiting for the vertical blank
    u32 vsync_yield;                        // an XR session paces the frames: presents do not wait for the blank
    u32 vsync_yield_told;                   // the FIFO fallback while yielding was logged
    u32 latency_warned;
    u64 swapchain_copy;  // GpuTexture the frame's end copies the presented image into; 0 none
    // The swap-chain depth buffer, made with the back buffers at their size.
    GpuVkDepthBuffer depth;
    u32 depth_use;
    u32 depth_tracker_entry;
    // Deferred release, one list per frame slot.
    GpuRetireList retire[GPU_FRAME_SLOTS];
    // Submissions in flight (a ring, oldest at the head) and the free allocators by queue type.
    GpuVkSubmission submissions[GPU_SUBMISSION_RING];
    u32 submission_head, submission_count;
    GpuVkCmd allocators[2][GPU_ALLOCATOR_POOL_MAX];
    u32 allocator_count[2];
    // GPU frame time: a begin and an end timestamp per frame slot.
    VkQueryPool frame_timer;
    u32 frame_timer_pending[GPU_FRAME_SLOTS];
    u64 timestamp_mask;
    f64 timestamp_period_ns;
    f64 gpu_frame_ms;
    // Device loss.
    u32 lost;
    i32 lost_result;
    const char* lost_reason;
    u32 wait_deadline_ms;
    u32 validation_count;  // atomic
    u32 xr_message_count;  // atomic: messages raised inside calls into the XR runtime
    u32 xr_runtime_call;   // set while the main thread is inside a call into the XR runtime
    u32 xr_bound;          // the XR runtime made the instance and the device (XrGpuBinding)
    u32 vrs_tile;          // pixels per shading-rate attachment texel; 0 without attachment rates
    u32 vrs_additional_rates;
    u8 device_uuid[16];
    u32 debug_layer_on;
    i32 debug_submit_result;  // tests: the next frame submit is not made and returns this instead
    i32 debug_begin_result;   // tests: the next frame's command buffer is not begun; this is returned
    i32 debug_end_result;     // tests: the next frame's command buffer is not ended; this is returned
    i32 debug_list_submit_result;  // tests: the next copy list, batch or upload context submit likewise
    GpuVkDred dred;
    GpuVkEmbedded embedded;
    // Capabilities.
    u32 float32_filtering;
    u32 shader_int64;  // 64-bit integers in shaders (enabled when offered)
    u32 storage_bindings;
    u32 view_count;
    u64 max_buffer_size;
    u32 sample_count_mask;
    // Optional device abilities the pipelines use when present.
    u32 push_descriptors;     // VK_KHR_push_descriptor enabled
    u32 anisotropy;           // samplerAnisotropy
    u32 depth_clamp;          // depthClamp (depth clip off)
    u32 fill_mode_non_solid;  // wireframe
    u32 draw_indirect_count;  // vkCmdDraw*IndirectCount
    u32 viewport_array;       // multiViewport with the viewport index written by vertex shaders: 8 viewports
    u32 shader_model;         // major × 16 + minor, from what the device offers (see gpu_init)
    VkQueue sparse_queue;     // binds memory into sparse buffers; null when the device cannot
    u32 host_import;          // VK_EXT_external_memory_host enabled: host pages become device memory
    GpuAdapterInfo adapter;
    char* error_text;
    u32 error_text_capacity;
    u32 max_retired_per_frame;  // starting entries of each slot's retire list
    u32 max_pipelines, max_compute_pipelines;
    // The video encoders' state (gpu_video_encode.cpp), made on first use; null until then.
    struct VideoEncodeState* video_encode;
    u32 back_buffer_sampled;  // the back buffers can be read by shaders (the video capture)
};

GpuDevice* gpu_vk_device(void);

// The copy queue for texture uploads: the first family that transfers and neither draws nor
// computes; else a second queue of the graphics family; else the graphics queue itself (family
// and index of that queue). Returns the number of queues to ask of the graphics family (1 or 2).
u32 gpu_vk_choose_copy_queue(const VkQueueFamilyProperties* families, u32 count, u32 graphics_family, u32* family,
                             u32* index);

// VkResult names with plain explanations; "unknown" and null for results not in the table.
const char* gpu_vk_hresult_name(i32 result);
const char* gpu_vk_hresult_text(i32 result);
// Marks the device lost with a reason (first reason wins) and logs the loss once.
void gpu_vk_mark_device_lost(const char* reason);
// The last result of a submit, present or wait: VK_ERROR_DEVICE_LOST marks the device lost with
// it (logged on the main thread only, once); returns 1 when the device is lost.
u32 gpu_vk_check_device_removed(i32 result);
// Tests: the next frame submit is not made and returns `result` (VK_ERROR_DEVICE_LOST, say).
void gpu_vk_debug_fail_next_submit(i32 result);
// Tests: the next frame's vkBeginCommandBuffer is not made and returns `result`.
void gpu_vk_debug_fail_next_begin(i32 result);
// Tests: the next frame's vkEndCommandBuffer is not made and returns `result`.
void gpu_vk_debug_fail_next_end(i32 result);
// Tests: the next submit of the copy list, the buffer batch or the upload context is not made and
// returns `result`.
void gpu_vk_debug_fail_next_list_submit(i32 result);

// Debug messages (gpu_vulkan_debug.cpp). The messenger reports what the main thread raises at
// once and queues what other threads raise; the drain reports the queue, in order, on the main
// thread: at every end of frame while the layer is on, after a failed end or present, from
// gpu_validation_error_count and at shutdown.
void gpu_vk_messenger_info(GpuDevice* d, VkDebugUtilsMessengerCreateInfoEXT* out);
VkResult gpu_vk_messenger_create(GpuDevice* d);
void gpu_vk_messenger_destroy(GpuDevice* d);
void gpu_vk_drain_debug_messages(void);

// Breadcrumbs (gpu_vulkan_dred.cpp). Wanted when QV_GPU_DRED starts with '1'; set up once the
// device exists. A marker goes before each draw and dispatch with its pipeline's name; a crumb,
// recorded outside passes (after a dispatch, at the end of each pass and of the frame), makes the
// GPU write how many of the slot's markers it has finished. Main thread.
u32 gpu_vk_dred_wanted(void);
void gpu_vk_dred_init(GpuDevice* d);
void gpu_vk_dred_shutdown(GpuDevice* d);
void gpu_vk_dred_frame_begin(GpuDevice* d, VkCommandBuffer cmd);
void gpu_vk_dred_marker(VkCommandBuffer cmd, const char* text);
void gpu_vk_dred_crumb(VkCommandBuffer cmd);
void gpu_vk_dred_submitted(GpuDevice* d);
// A name's text is about to be released or moved (null: any text): a later marker must not take
// a new text at that address for the old one's copy.
void gpu_vk_dred_forget(const char* text);
// Names a Vulkan object for the layer's and the driver's reports (DRED on only).
void gpu_vk_dred_name(u32 object_type, u64 handle, const char* label);
// The report of a lost device: what each tracked frame reached, else the marker summary.
void gpu_vk_dred_report(GpuDevice* d);

// Gives a block of the device's allocator back (nothing for null) and clears the pointer.
void gpu_vk_free(void** p);

// The frame's command buffer (null outside a frame) and the current back buffer (null without).
VkCommandBuffer gpu_vk_frame_cmd(void);
GpuBackBuffer* gpu_vk_back_buffer(void);
void gpu_vk_mark_back_buffer_drawn(void);
// Waits up to `ms` milliseconds for the frame fence to reach `value`.
VkResult gpu_vk_wait_value(GpuDevice* d, u64 value, u64 ms);
// The same within the device's deadline (5000 ms by default); nothing for 0 or a lost device; a
// missed deadline loses the device.
void gpu_vk_wait_fence(GpuDevice* d, u64 value);
// The same for another timeline of the device (the copy list's, the buffer batch's).
void gpu_vk_wait_timeline(GpuDevice* d, VkSemaphore timeline, u64 value);
// Releases the headless back buffers and makes three of the new size.
VkResult gpu_vk_remake_back_buffers(GpuDevice* d, u32 width, u32 height);

// Presentation: the surface and the swap chain (gpu_vulkan_swapchain.cpp). The instance and
// device extensions a window needs; the queue family must present to the surface.
u32 gpu_vk_window_instance_extensions(const char** out);
VkResult gpu_vk_surface_create(GpuDevice* d, void* connection, void* window);
u32 gpu_vk_queue_presents(GpuDevice* d, u32 family);
// Makes (or makes again, at the window's size) the swap chain with its images, views and semaphores.
VkResult gpu_vk_swapchain_create(GpuDevice* d, u32 width, u32 height);
void gpu_vk_swapchain_destroy(GpuDevice* d);
// Begin frame: a stale swap chain is made again before the frame records.
void gpu_vk_swapchain_refresh(GpuDevice* d);
// Inside a frame: the back buffer the frame draws to, acquired from the swap chain on first use
// (waiting at most the latency wait), marked drawn; null when there is none this frame.
GpuBackBuffer* gpu_vk_acquire_back_buffer(void);
// End of frame, inside it: copies this frame's back buffer whole into subresource 0 of a texture
// of its size (a blit where the formats differ), for both the direct and the queued request;
// what it cannot fill is refused with an ERROR line saying why.
void gpu_vk_swapchain_copy_record(GpuDevice* d, VkCommandBuffer cmd, GpuTexture texture);
// End frame, with the frame's command buffer still open: the acquired image goes to the present
// layout. After the submit: presents it; returns 0 when the device is now lost.
void gpu_vk_swapchain_prepare_present(GpuDevice* d, VkCommandBuffer cmd);
u32 gpu_vk_swapchain_present(GpuDevice* d);
// The swap chain cannot be used any more: logs the step and loses the device with its result.
void gpu_vk_swapchain_unusable(GpuDevice* d, const char* step, VkResult result);
VkResult gpu_vk_make_view(GpuDevice* d, VkImage image, VkFormat format, VkImageAspectFlags aspect, VkImageView* out);

// The swap-chain depth buffer at a size: made (with the depth helper of gpu_vulkan_common.h), or
// replaced when the size changed, with its tracker entry; 0 and 0 release it.
VkResult gpu_vk_swapchain_depth(GpuDevice* d, u32 width, u32 height);
// Embedded runs: applies a pending placement to the child window (end of frame, before present).
void gpu_vk_embedded_apply(GpuDevice* d);
// The backend resize of an embedded run: the child window and the swap chain grow to the size;
// 0 when the images could not be made (the swap chain is then unusable).
u32 gpu_vk_embedded_reserve(GpuDevice* d, u32 width, u32 height);

// Deferred release: every GPU object and descriptor index goes through the current frame slot's
// list. An entry's ticket covers everything that may still use the object: inside a frame this
// frame's value, outside one the values last signaled (an open copy or batch list: the value it
// will signal). A slot's list is processed when the slot begins its next frame; processing
// releases the entries whose ticket has completed (every entry with `all`), keeping the rest in
// order.
void gpu_vk_retire_push(const GpuRetireEntry* entry);
void gpu_vk_retire(u32 kind, u64 object, u32 index);
void gpu_vk_retire_index(void (*release_index)(u32 index), u32 index);
void gpu_vk_retire_placement(GpuPlacement placement);
void gpu_vk_retire_process(GpuDevice* d, u32 slot, u32 all);
// Every slot's list: after a wait for idle, when slots run out, at shutdown.
void gpu_vk_retire_process_slots(u32 all);
VkResult gpu_vk_retire_init(GpuDevice* d);
void gpu_vk_retire_release(GpuDevice* d);
// The bytes of device memory an image or buffer needs, for its tracker entry.
enum GpuVkResourceKind {
    GPU_VK_RESOURCE_IMAGE = 0,
    GPU_VK_RESOURCE_BUFFER = 1,
};
u64 gpu_vk_resource_size(u32 kind, u64 object);
static inline u64 gpu_vk_image_size(VkImage image) {
    return gpu_vk_resource_size(GPU_VK_RESOURCE_IMAGE, (u64)image);
}
static inline u64 gpu_vk_buffer_size(VkBuffer buffer) {
    return gpu_vk_resource_size(GPU_VK_RESOURCE_BUFFER, (u64)buffer);
}
u32 gpu_vk_memory_type(GpuDevice* d, u32 bits, VkMemoryPropertyFlags want);
// A 2D image of one mip and one sample in device-local memory of its own; bytes (when not null)
// receives the memory's size.
VkResult gpu_vk_make_image(GpuDevice* d, VkFormat format, u32 width, u32 height, VkImageUsageFlags usage,
                           VkImage* image, VkDeviceMemory* memory, u64* bytes);

// Submissions (gpu_vulkan_submit.cpp). The value a timeline has reached; everything counts as
// reached on a lost device.
u64 gpu_vk_fence_completed(VkSemaphore fence);
// A timeline semaphore starting at 0; a wait on one for `value` of at most `ms` milliseconds (any
// thread: the video encoders' workers wait on their readback fences).
VkResult gpu_vk_timeline_create(VkDevice device, VkSemaphore* out);
VkResult gpu_vk_timeline_wait(VkDevice device, VkSemaphore timeline, u64 value, u64 ms);
// An allocator of the queue type, reset, from its pool or newly made; 0 (logged) when none can be
// made. Released allocators go back to their pool, or are destroyed when it already holds 64.
u32 gpu_vk_acquire_allocator(u32 queue_type, GpuVkCmd* out);
void gpu_vk_release_allocator(GpuVkCmd cmd);
// Appends to the ring; a full ring first waits, without a deadline, for its oldest entry.
void gpu_vk_submission_push(const GpuVkSubmission* entry);
// Retires entries from the head while their fence has passed: the upload ring's tail rises to
// their positions and their allocators return to the pools.
void gpu_vk_submissions_retire(void);
// Shutdown, after the queue is idle: retires every entry and destroys the pooled allocators.
void gpu_vk_submissions_release(GpuDevice* d);

// Timestamp pairs (a begin and an end) in a query pool, pair p's begin at timestamp 2p and its end
// at 2p + 1. Each timestamp owns as many queries as the device has views: a timestamp written
// inside a multiview pass takes one query per view from its index on, and lavapipe (Mesa 25.0)
// takes as many for every timestamp after such a pass until the command buffer ends, so adjacent
// queries would be overwritten and the pool's last timestamp would write past its end.
VkResult gpu_vk_timestamp_pool(GpuDevice* d, u32 pairs, VkQueryPool* pool);
void gpu_vk_timestamp_reset(GpuDevice* d, VkCommandBuffer cmd, VkQueryPool pool, u32 first_pair, u32 pairs);
void gpu_vk_timestamp_write(GpuDevice* d, VkCommandBuffer cmd, VkPipelineStageFlags2 stage, VkQueryPool pool,
                            u32 timestamp);
// A pair's begin and end (masked to the valid bits); false unless both are available.
bool gpu_vk_timestamp_read(GpuDevice* d, VkQueryPool pool, u32 pair, u64* begin, u64* end);
// Timestamps count modulo mask + 1 and wrap: the step from one to the other, taken modulo the
// mask, negative when it is past half the range (the later one went back).
i64 gpu_vk_timestamp_step(u64 from, u64 to, u64 mask);

// Named timers (gpu_vulkan_timer.cpp): their query pool, made after the frame timer (none when
// the queue writes no timestamps); at each begin frame, with the slot's previous frame complete,
// the read-back of its timers and the reset of its queries on the frame's command buffer.
VkResult gpu_vk_timers_init(GpuDevice* d);
void gpu_vk_timers_frame_begin(GpuDevice* d, VkCommandBuffer cmd);
// One timer's timestamps from a resolved frame; read is 0 when its queries gave no results.
struct GpuVkTimestampPair {
    u64 begin;
    u64 end;
    u32 read;
};
// The spans of a frame's pairs (at most GPU_TIMER_MAX) in milliseconds from their earliest begin, the timestamps
// wrapping at mask + 1. A pair is valid when it was read, its begin is not 0 and its end does not go back. ms gets the
// duration of each read pair (0 when its end goes back); the offsets from the earliest begin go into the granularity
// (their gcd, 0 when none was seen).
void gpu_vk_timer_spans(const GpuVkTimestampPair* pairs, u32 count, u64 mask, f64 tick_ms, GpuTimerSpan* spans, f32* ms,
                        u64* granularity);
// The current slot's frame was not submitted: its timers wrote nothing (nor was its reset run),
// so the slot resolves none of them when it comes round.
void gpu_vk_timers_frame_lost(GpuDevice* d);
void gpu_vk_timers_shutdown(GpuDevice* d);

// The leak report at shutdown: each object kind lists its live handles, names them and destroys
// them, in this order.
enum GpuLeakOrder {
    GPU_LEAK_RENDER_TARGET = 0,
    GPU_LEAK_TEMPORAL_UPSCALER,
    GPU_LEAK_VIDEO_DECODER,
    GPU_LEAK_TIMER,
    GPU_LEAK_PIPELINE,
    GPU_LEAK_COMPUTE_PIPELINE,
    GPU_LEAK_TEXTURE,
    GPU_LEAK_BUFFER,
    GPU_LEAK_KIND_COUNT,
};
struct GpuLeakKind {
    const char* word;                         // "texture", "buffer", ...
    u32 (*live)(u64* handles, u32 capacity);  // lists up to capacity live handles; returns how many live
    const char* (*label)(u64 handle);         // null or a null result: "unlabeled"
    void (*destroy)(u64 handle);
};
// Sets (or with null clears) the kind reported at `order`; the object code sets it when the device
// makes its handle array.
void gpu_vk_leak_kind_set(u32 order, const GpuLeakKind* kind);
// ERROR "gpu_shutdown: leaked % '%' (handle %:%)".
void gpu_vk_report_leak(const char* kind, const char* label, u64 handle);
// Shutdown: reports and destroys every live object, kind by kind.
void gpu_vk_report_leaks(void);
// gpu_debug_reset: destroys, without a report, every live render target, compute pipeline,
// graphics pipeline, texture and buffer, each kind from its last live handle back.
void gpu_vk_destroy_objects(void);

// Resource use → (image layout, pipeline stage, access) with synchronization2.
struct GpuVkUseState {
    VkImageLayout layout;
    VkPipelineStageFlags2 stage;
    VkAccessFlags2 access;
};
// 1 and the state for a use accepted for the kind (image 1, buffer 0); 0 for a refused use.
u32 gpu_vk_use_state(u32 use, u32 image, GpuVkUseState* out);
// The backend's own use past the public ones: a pass reads the image as its shading rates.
#define GPU_VK_USE_SHADING_RATE 8u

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
