// gpu.h: the GPU backend's interface: the one process-wide device over Vulkan 1.3, its frames and
// presentation, device loss and its report, shutdown, the adapter description and device queries.
// Callers: engine start-up (gpu_init), the frame step, pacing and shutdown, the renderer, tests.
// Threads: main thread only, except gpu_validation_error_count's counter which any thread may bump.
// Never: reports a device it does not have; records GPU work outside a frame; hands out Vulkan
// types (only the backend and the platform layer see the driver's headers).
#pragma once

#include "lib/base.h"

struct GpuInitDesc {
    // The X window to present into (os_window_id in the pointer) and its connection
    // (os_window_native_connection); with either missing the device is headless.
    void* window;
    void* platform;
    // An embedded run: the editor's X window that `window` is a child of (see the embedded calls).
    void* composition_surface;
    u32 offscreen;              // with no window: make three back buffers of the given size anyway
    u32 composition;            // no composition swap chains on X: kept for callers, never read
    u32 width, height;          // pixels
    u32 vsync;
    u32 validate;  // the caller wants validation: warns when the validation layer is missing
    // An XrGpuBinding (below) from xr_gpu_binding, or null.
    void* xr_gpu_binding;
    // Capacities; 0 takes the default.
    u32 max_buffers;            // buffer handles (2048)
    u32 max_textures;           // texture handles (16384)
    u32 max_pipelines;          // graphics pipeline handles (256)
    u32 max_render_targets;     // render-target handles (256)
    u32 max_compute_pipelines;  // compute pipeline handles (256)
    u32 max_pending_uploads;    // texture uploads in flight before creation waits for the oldest (512)
    u32 max_retired_per_frame;  // starting entries of each frame slot's retire list (512); it grows
    u32 upload_ring_size;       // bytes of the upload ring (64 MiB)
    u32 max_anisotropy;         // 0 gives 8, above 16 gives 16
    u32 frames_in_flight;       // 1, 2 or 3; anything else gives 3
    char* error_text;           // for the user when no device results; may be null
    u32 error_text_capacity;    // its size, terminating zero included
    u32 simulate_present_unavailable;  // diagnostic: swap-chain creation fails as a window that cannot present
};

// The XR runtime's part in making the device: filled by the XR layer (xr_gpu_binding), read by
// gpu_init. With kind 3 the runtime makes the Vulkan instance and the device and names the
// physical device (XR_KHR_vulkan_enable2), so the device is the one the headset is driven by. Each
// call returns a VkResult; the XR layer brackets the runtime call with gpu_xr_runtime_call.
struct XrGpuBinding {
    u32 kind;       // 3 = Vulkan through the runtime; 0 = no binding yet
    void* context;  // the owning XrContext
    i32 (*create_instance)(void* context, void* get_instance_proc_addr, const void* instance_info, void* instance_out);
    i32 (*physical_device)(void* context, void* instance, void* physical_out);
    i32 (*create_device)(void* context, void* get_instance_proc_addr, void* physical, const void* device_info,
                         void* device_out);
    u64 reserved[2];
    u64 min_api_version;  // the runtime's lowest Vulkan version, as an OpenXR version word
    u64 max_api_version;
};

enum GpuAdapterKind {
    GPU_ADAPTER_NONE = 0,
    GPU_ADAPTER_DISCRETE = 1,
    GPU_ADAPTER_INTEGRATED = 2,
    GPU_ADAPTER_SOFTWARE = 3,
};

// What gpu_adapter_info copies out; all zeros without a device.
struct GpuAdapterInfo {
    char backend[16];  // "vulkan"
    char vendor_name[32];
    char name[64];
    char driver_version[64];
    u32 vendor_id;
    u32 device_id;
    u32 kind;        // GpuAdapterKind
    u32 backend_id;  // 3 for vulkan
    u64 memory_bytes;
    u64 reserved;
};
static_assert(sizeof(GpuAdapterInfo) == 208, "GpuAdapterInfo layout");

#define GPU_BACKEND_VULKAN 3u

// 1 when a device was created; 0 with desc->error_text explaining why not (the device is shut down).
u32 gpu_init(const GpuInitDesc* desc);
// Three names of one question, for their different callers: does the device exist?
u32 gpu_has_device(void);
u32 gpu_is_initialized(void);
u32 gpu_available(void);
// Releases the device; reports and destroys what is still alive. Never inside a frame.
void gpu_shutdown(void);
void gpu_adapter_info(GpuAdapterInfo* out);

// Frames.
void gpu_begin_frame(void);
void gpu_end_frame(void);
u32 gpu_in_frame(void);
// Inside a frame that has taken its back buffer the resize is made when the frame ends (the frame
// draws the old size); before that, at once.
void gpu_resize_swapchain(u32 width, u32 height);
// 1 when the present interval (1 to 4 refreshes per frame, clamped) was stored: vsync on, device
// not lost, not headless; else 0. The frame pacing reads it: Vulkan's FIFO presents at most once
// per refresh and cannot hold one image for several, so the backend itself presents every frame.
u32 gpu_set_present_interval(u32 interval);
void gpu_set_max_frames_in_flight(u32 count);
u32 gpu_max_frames_in_flight(void);
u64 gpu_get_frame_index(void);
u32 gpu_get_frame_slot(void);
f64 gpu_frame_gpu_ms(void);
// Vsync presents at the vertical blank; off presents at once (tearing where the window offers it).
// Refused (0) without a device or when headless. The unsynced flag overrides vsync while set.
u32 gpu_set_vsync(u32 on);
u32 gpu_vsync_enabled(void);
void gpu_swapchain_immediate(u32 on);
// The swap chain (a VkSwapchainKHR) as an opaque pointer; null without a device or a window.
void* gpu_native_swapchain(void);
// Embedded runs (a composition surface was given: the editor's view, whose child the window is).
// The placement (pixels in the view; width or height 0: the device's) moves and sizes the window
// at the next present when any value changed. The reserve grows the swap chain's images to at
// least the size (never while the device is lost). Nothing outside an embedded run.
void gpu_swapchain_place_embedded(f32 x, f32 y, u32 width, u32 height);
void gpu_swapchain_reserve_embedded(u32 width, u32 height);
// Presents the window's swap chain has accepted so far (0 before the first).
u64 gpu_swapchain_present_count(void);
// 1 when the window shows the last frame's picture and its swap chain stays as it is: that frame
// presented its image and found it neither suboptimal nor out of date, and no change of present
// mode waits. Also 1 without a window (an offscreen device shows nothing) or without a device;
// 0 once the device is lost. Frames may be skipped only while it holds.
u32 gpu_picture_settled(void);
// 1 when this frame drew to the window's back buffer (it is presented at the end of the frame).
u32 gpu_frame_drew_swapchain(void);
// Display refreshes per present; 0 while unknown (this backend cannot measure it on X).
u32 gpu_present_measured_interval(void);
u32 gpu_refreshes_per_present(void);
u32 gpu_pipelines_pending(void);
void gpu_pipeline_cache_save(void);
// While set (an XR session on a headset paces the frames) the window's presents do not wait for
// vsync: IMMEDIATE, else MAILBOX, else FIFO (said once at INFO). Nothing without a device.
void gpu_set_vsync_yield(u32 yield);
// Submits the buffer batch, then waits (within the fence deadline) for the last frame submitted.
void gpu_wait_idle(void);
// Submits the pending copy list and buffer batch without waiting for them.
void gpu_flush(void);
typedef u64 GpuTexture;  // gpu_resources.h
// Asks the next gpu_end_frame to copy the presented image into mip 0 of a texture of the same
// size, which then stands in the copy-destination use. The same format is copied as it stands;
// another colour format (a window's BGRA image into an RGBA texture) is converted colour for
// colour. A stale handle, another size or a format without colours is refused with an error line.
void gpu_copy_swapchain_to_texture(GpuTexture texture);

// Device loss and validation.
u32 gpu_device_lost(void);
const char* gpu_device_lost_reason(void);
void gpu_report_device_lost(void);
void gpu_device_lost_diagnose(void);
u32 gpu_validation_error_count(void);
void gpu_debug_remove_device(void);
void gpu_debug_set_wait_deadline(u32 milliseconds);
void gpu_debug_wait_frame_fence(u64 count);
u32 gpu_debug_trigger_validation_error(void);
// 1 before and 0 after each call into the XR runtime: validation messages raised in between are
// the runtime's (a WARN line, not counted as validation errors). Main thread.
void gpu_xr_runtime_call(i32 inside);
void gpu_debug_reset(void);

// Device queries (safe without a device).
u64 gpu_max_buffer_size(u32 kind);
u32 gpu_max_storage_bindings(void);
u32 gpu_max_view_count(void);
u32 gpu_supports_float32_filtering(void);
// 1 when programs may use 64-bit integers (and the forms built for them); 0 without a device.
u32 gpu_supports_shader_int64(void);
// 1 when a GpuDepthFormat can be a depth attachment and be sampled with linear filtering on this
// device (from the format's optimal-tiling features); 0 without a device or for unknown formats.
u32 gpu_depth_format_filterable(u32 format);
u32 gpu_supports_alpha_to_coverage(u32 format);
u32 gpu_supports_pass_resolve(void);
u32 gpu_supports_tile_stage(void);
u32 gpu_supports_tile_resolve(void);
u32 gpu_supports_viewport_array(void);
u64 gpu_get_clip_conventions(void);
u32 gpu_get_native_codec(u32 codec);
u32 gpu_supported_sample_count_mask(void);
u32 gpu_busy(void);
u32 gpu_capture(const char* name, u32 frames);
u32 gpu_surface_release(void);
u32 gpu_surface_replace(void* window, u32 width, u32 height);
void gpu_swapchain_ui_hint(void);
// Not offered by this backend: each is an assertion failure.
void gpu_swapchain_region_read_begin(void);
void gpu_swapchain_region_read_end(void);
u64 wgpu_get_limit(u32 limit);
// The debug-marker hook: a name opens a marker, null closes it; nothing in this backend.
void gpu_debug_marker(const char* text);
// The backend in use (GPU_BACKEND_VULKAN here) and the name of a backend code: "metal" (1),
// "d3d12" (2), "vulkan" (3), "webgpu" (4), "none" for anything else.
u32 gpu_backend(void);
const char* gpu_backend_name(u32 backend);

// Texture codecs of gpu_get_native_codec.
enum GpuTextureCodec {
    GPU_CODEC_BC1 = 1,
    GPU_CODEC_BC2 = 2,
    GPU_CODEC_BC3 = 3,
    GPU_CODEC_BC5 = 4,
    GPU_CODEC_BC7 = 5,
    GPU_CODEC_ETC2 = 6,
    GPU_CODEC_ASTC = 7,
};

// What callers say a resource is needed for next; the only vocabulary of barriers.
enum GpuUse {
    GPU_USE_NONE = 0,
    GPU_USE_SHADER_READ = 1,
    GPU_USE_STORAGE_WRITE = 2,
    GPU_USE_RENDER_TARGET = 3,
    GPU_USE_DEPTH_WRITE = 4,
    GPU_USE_INDIRECT_ARGUMENTS = 5,
    GPU_USE_COPY_SOURCE = 6,
    GPU_USE_COPY_DEST = 7,
};

#include "engine/gpu/gpu_resources.h"
