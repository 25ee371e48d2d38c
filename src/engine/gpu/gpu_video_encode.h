// gpu_video_encode.h: H.264 encoding of rendered frames on the GPU device: encoders and their
// handles, the choice of backend, the ring of NV12 surfaces in flight, the capture pass that
// converts a texture or the back buffer into a surface, the packets of encoded access units, and
// the end-of-frame hand-over and shutdown the GPU backend calls.
// Callers: the screen recording (one encoder per recording), tools and tests; gpu_end_frame and
// gpu_shutdown call gpu_video_encoders_submit, gpu_video_encoders_frame_lost and
// gpu_video_encoders_shutdown.
// Threads: main thread. Creation, destruction, capture and the surface read-back refuse any other
// thread with a warning; the packet calls, the wait and the getters do not check. The software
// backend encodes on a worker thread of its own per encoder ("video-encode-mf-sw").
// Backends on this platform: the software encoder (openh264) runs; NVENC (no Vulkan input here)
// and the hardware transform (it would need VK_KHR_video_encode_h264) answer unavailable, and
// automatic choice goes on to software.
// Never: blocks on the GPU in the steady state (captures record, the hand-over queues, packets
// poll); waits longer than its deadline on a readback or the worker; hands out a packet of an
// encoder that has failed; reads a surface the backend still owns.
#pragma once

#include "engine/gpu/gpu_resources.h"
#include "lib/base.h"

enum GpuVideoEncoderBackend {
    GPU_VIDEO_ENCODER_AUTO = 0,
    GPU_VIDEO_ENCODER_NVENC = 1,
    GPU_VIDEO_ENCODER_MF_HW = 2,
    GPU_VIDEO_ENCODER_MF_SW = 3,
    GPU_VIDEO_ENCODER_VIDEOTOOLBOX = 4,
};

#define GPU_VIDEO_ENCODER_MAX_SURFACES 16u
// How long teardown waits for each encode still running, and the worker for each readback.
#define GPU_VIDEO_ENCODER_WAIT_MS 5000u

struct GpuVideoEncoderDesc {
    u32 width;          // pixels; 0 = the swap chain's width; odd values are rounded down
    u32 height;         // likewise
    u32 fps;            // required
    u32 bitrate_kbps;   // 0 = automatic (width x height x fps / 10000, at least 1000)
    u32 surface_count;  // frames in flight: 2..16
    u32 offline;        // nonzero: a paced recording (quality-first rate control)
    i32 backend;        // GpuVideoEncoderBackend; 5 and above are refused
};
static_assert(sizeof(GpuVideoEncoderDesc) == 28, "GpuVideoEncoderDesc layout");

// Slot index in the low 32 bits, generation in the high 32; 0 is no encoder.
typedef u64 GpuVideoEncoder;

struct GpuVideoCaptureSource {
    GpuTexture texture;  // below 2^32 (0, say): the swap chain's current back buffer
    u32 width, height;   // region from the top-left corner; 0 = the whole source
    u64 frame;           // the caller's frame number: the packet's frame and the encoder's time stamp
    u32 keyframe;        // nonzero: encode this picture as an IDR picture
};

struct GpuVideoPacket {
    const u8* data;  // Annex B access unit, valid until gpu_video_encoder_packet_end
    u32 size;        // bytes
    u64 frame;
    u32 keyframe;  // 1 for an IDR picture
    f32 gpu_ms;    // GPU time of the capture pass; 0 without timestamps
};

// Reads QV_VIDEO_ENCODER: "nvenc", "mf_hw", "mf_sw" or "videotoolbox" (exactly) give their kind;
// any other value of 1 to 31 bytes is warned about and gives GPU_VIDEO_ENCODER_AUTO, as does an
// unset or longer one.
i32 gpu_video_encoder_backend_from_env(void);

// 0 on failure, with one line saying why.
GpuVideoEncoder gpu_make_video_encoder(const GpuVideoEncoderDesc* desc);
// Inside a frame, outside any pass: converts the source into the first free surface and queues
// it. False without a message when no surface is free, the back buffer was not drawn this frame
// or the region is empty; false with an error for misuse.
bool gpu_video_encoder_capture(GpuVideoEncoder encoder, const GpuVideoCaptureSource* source);
// Outside a frame: the two planes of the last captured surface, rows packed (luma height rows of
// width bytes, chroma height/2 rows of width bytes, Cb and Cr interleaved). Slow; for checks.
bool gpu_video_encoder_read_surface(GpuVideoEncoder encoder, u8* luma, u32 luma_size, u8* chroma, u32 chroma_size);
// The oldest queued surface's access unit, when it is ready; false means try again later (or,
// after gpu_video_encoder_failed, never). At most one packet is open at a time.
bool gpu_video_encoder_packet_begin(GpuVideoEncoder encoder, GpuVideoPacket* packet);
void gpu_video_encoder_packet_end(GpuVideoEncoder encoder);
// Blocks up to timeout_ms for the oldest queued surface, when it has been handed to the backend.
bool gpu_video_encoder_wait(GpuVideoEncoder encoder, u32 timeout_ms);
// The values in use, with `backend` the kind opened; zeros for a handle that names no encoder.
GpuVideoEncoderDesc gpu_video_encoder_info(GpuVideoEncoder encoder);
// True without a device, for a stale handle, a stopped encoder or a lost device.
bool gpu_video_encoder_failed(GpuVideoEncoder encoder);
u32 gpu_video_encoder_free_surfaces(GpuVideoEncoder encoder);
u32 gpu_video_encoder_pending(GpuVideoEncoder encoder);
// "auto", "NVENC", "hardware H.264 (Vulkan video)", "software H.264 (openh264)", "VideoToolbox",
// else "unknown".
const char* gpu_video_encoder_backend_name(i32 backend);
// Whether a recording can encode here: the capture pipeline builds and some backend is available
// (asked once per device).
bool gpu_video_encoder_supported(void);
// Outside a frame. Waits (bounded) for encodes still running, then frees everything.
void gpu_destroy_video_encoder(GpuVideoEncoder encoder);

// Called by the GPU backend: after the frame's submission signals the frame fence with `value`;
// at shutdown, which reports each live encoder as leaked and tears it down.
void gpu_video_encoders_submit(u64 fence_value);
// Called by the GPU backend when the frame's submission failed: the captures queued in it never
// ran, so their surfaces go back free and those frames get no packet.
void gpu_video_encoders_frame_lost(void);
void gpu_video_encoders_shutdown(void);

// Tests: encoders made from now on convert through R8/RG8 intermediates and copies even where the
// device writes NV12 planes directly.
void gpu_video_encoder_debug_force_copy(u32 on);
