// gpu_video_encode.h (internal): the records behind the video encoders: the per-device state with
// its handle array and capture pipeline, the encoder record with its NV12 surfaces and queue, and
// the table every backend implements.
// Callers: gpu_video_encode.cpp (front end), gpu_video_capture.cpp (the capture pass) and the
// backends (gpu_video_encode_nvenc.cpp, gpu_video_encode_sw.cpp); the GPU tests.
// Threads: main thread, except what a backend's own worker touches of its own state.
// Never: included outside src/engine/gpu and its tests.
#pragma once

#include "engine/gpu/gpu_video_encode.h"
#include "engine/gpu/internal/gpu_vulkan_pipeline.h"
#include "lib/handle.h"

struct VideoEncoder;

// One backend. Surfaces are always made by the front end here; `close` accepts a partly opened
// state; `wait` answers ready-or-failed; `read_packet` fills data, size and keyframe.
struct VideoEncodeBackend {
    i32 kind;  // GpuVideoEncoderBackend
    bool (*available)(void);
    bool (*open)(VideoEncoder* e);
    void (*close)(VideoEncoder* e);
    bool (*submit)(VideoEncoder* e, u32 surface, u64 fence_value);
    bool (*ready)(VideoEncoder* e, u32 surface);
    bool (*wait)(VideoEncoder* e, u32 surface, u32 timeout_ms);
    bool (*read_packet)(VideoEncoder* e, u32 surface, GpuVideoPacket* packet);
    void (*release_packet)(VideoEncoder* e, u32 surface);
};

enum VideoEncodeSurfaceState {
    VIDEO_SURFACE_FREE = 0,
    VIDEO_SURFACE_CAPTURED = 1,
    VIDEO_SURFACE_SUBMITTED = 2,
};

// An NV12 surface (VK_FORMAT_G8_B8R8_2PLANE_420_UNORM). Between captures it rests as a copy
// source (the layout every readback copies it in); a capture rewrites it whole.
struct VideoEncodeSurface {
    VkImage image;
    VkDeviceMemory memory;
    VkImageView luma_view, chroma_view;  // plane views as R8 and R8G8 (direct mode only)
    u32 state;                           // VideoEncodeSurfaceState
    u64 frame;
    u32 keyframe;
    u64 fence_value;  // frame-fence value after which the capture is complete; 0 until submitted
};

struct VideoEncoder {
    u32 width, height, fps, bitrate_kbps, surface_count, offline;
    i32 backend;  // the kind requested
    const VideoEncodeBackend* table;
    VideoEncodeSurface surfaces[GPU_VIDEO_ENCODER_MAX_SURFACES];
    u32 surfaces_made;
    u32 queue[GPU_VIDEO_ENCODER_MAX_SURFACES];  // surface indices in capture order
    u32 queue_head, queue_count;
    u32 packet_open;
    u32 stopped;
    // Copy mode: the R8 and R8G8 images the pass writes, copied into the planes after it.
    VkImage r8, rg8;
    VkDeviceMemory r8_memory, rg8_memory;
    VkImageView r8_view, rg8_view;
    u32 direct;              // 1 when the pass writes the NV12 planes themselves
    VkQueryPool timestamps;  // 2 per surface: the pass's start and end; null without timestamps
    u32 last_captured;
    u32 has_captured;
    void* backend_state;
};

struct VideoEncodeState {
    HandleArray encoders;  // VideoEncoder records
    // The capture pipeline and its bindings (registers and sets from the shader record).
    GpuVkLayout layout;
    VkPipeline pipelines[2][2];  // by the shader's constants SRC_SRGB and SRC_EXACT
    u32 uniform_binding, luma_binding, chroma_binding, src_binding, src_space;
    u32 pipeline_built, pipeline_failed;
    u32 nv12_storage;  // the device writes NV12 planes through R8/R8G8 storage views
    u32 probe_done, probe_result;
    u32 force_copy;
    // Each unavailable kind says so once per device.
    u32 told_unavailable[GPU_VIDEO_ENCODER_VIDEOTOOLBOX + 1];
};

// The state, made on first need when `make` is set; null without a device.
VideoEncodeState* gpu_video_state(u32 make);
VideoEncoder* gpu_video_encoder_get(GpuVideoEncoder encoder);
// One INFO line per device and kind: "video encode: % is not available: %".
void gpu_video_tell_unavailable(i32 kind, const char* why);

// The capture pipeline (gpu_video_capture.cpp): built once per device, a failure remembered;
// released at shutdown.
bool gpu_video_capture_pipeline_build(GpuDevice* d, VideoEncodeState* s);
void gpu_video_capture_pipeline_release(GpuDevice* d, VideoEncodeState* s);

// The NV12 image format and the plane copy regions shared by the capture's copies and the
// readbacks: plane 0 is width x height R8 texels, plane 1 width/2 x height/2 R8G8 texels.
#define GPU_VIDEO_NV12_FORMAT VK_FORMAT_G8_B8R8_2PLANE_420_UNORM
// Tightly packed NV12 in a buffer: luma rows of `width` bytes, then chroma rows of `width` bytes.
void gpu_video_nv12_buffer_regions(u32 width, u32 height, VkBufferImageCopy regions[2]);
// A memory barrier from every earlier write to the copy stage's reads and writes.
void gpu_video_barrier_to_copy(VkCommandBuffer cmd);

extern const VideoEncodeBackend gpu_video_backend_nvenc;
extern const VideoEncodeBackend gpu_video_backend_hw;
extern const VideoEncodeBackend gpu_video_backend_sw;

// The software kind's encoder settings, shared with its benchmark peer: `encoder` is an openh264
// ISVCEncoder, initialised for width x height at fps with the bitrate (quality first when
// offline; else bitrate mode without frame skips), no periodic intra picture, High profile, and
// the BT.709 limited-range colour description in the VUI. False when openh264 refuses.
bool gpu_video_sw_configure(void* encoder, u32 width, u32 height, u32 fps, u32 bitrate_kbps, u32 offline);
// 1 when an Annex B access unit holds an IDR slice (NAL type 5 after a 00 00 01 start code).
u32 gpu_video_has_idr(const u8* data, u32 size);
