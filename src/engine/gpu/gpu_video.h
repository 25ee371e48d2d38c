// gpu_video.h: hardware H.264 decoding on the GPU's video decode queue: decoders (a video session
// with its decoded picture buffer, output pictures, bitstream staging and the plane textures the
// renderer samples), recording pictures into the shared decode list, submitting it with a timeline
// value, and reading a decoded picture back to CPU memory as NV12 planes.
// Callers: the video player and decoder pool (through their decode table), tools, tests.
// Threads: main thread only; every call from another thread logs "% can only be called from the
// main thread" (category "gpu") and does nothing. The queries make no such test.
// Errors: 0 handles and false results with one ERROR line in category "gpu"; a device without an
// H.264 decode queue refuses every decoder after one message per device.
// Never: keeps reference lists or order counts of its own (each picture's desc carries them),
// rewrites a staging segment the GPU may still read, frees a decoder the queue may still write.
#pragma once

#include "engine/gpu/gpu_resources.h"
#include "engine/video/video_h264.h"
#include "lib/base.h"

// Slot index in the low 32 bits, generation in the high 32; 0 is none.
typedef u64 GpuVideoDecoder;

#define GPU_VIDEO_MAX_DPB_SLOTS 17u
#define GPU_VIDEO_MAX_OUTPUT_SLOTS 24u
#define GPU_VIDEO_RING 4u
#define GPU_VIDEO_MAX_SLICES 256u
#define GPU_VIDEO_MAX_REFS 16u
#define GPU_VIDEO_SEGMENT_MIN 2097152u  // bytes of one staging segment at least

struct GpuVideoDecoderDesc {
    u32 profile;        // callers pass 0: H.264 only
    u32 width, height;  // luma samples of the coded picture
    u32 dpb_slots;      // 0 means 2; above 17 means 17
    u32 output_slots;   // 0 means dpb_slots + 4; above 24 means 24
    const char* label;
};

struct GpuVideoSlice {
    u32 offset;  // of the slice's NAL unit (start code included) in the picture's bitstream
    u32 size;
};

struct GpuVideoDecodeDesc {
    const H264Sps* sps;
    const H264Pps* pps;
    const H264SliceHeader* slice;  // the picture's first slice
    const u8* avcc;
    u64 avcc_size;
    const u8* bitstream;  // the picture's slices as Annex B units, back to back
    u32 bitstream_size;
    const GpuVideoSlice* slices;  // null: one slice over the whole bitstream
    u32 slice_count;
    u32 dpb_slot;
    u32 output_slot;  // mode distinct only
    i32 ref_slots[GPU_VIDEO_MAX_REFS];
    i32 ref_poc_top[GPU_VIDEO_MAX_REFS];
    i32 ref_poc_bottom[GPU_VIDEO_MAX_REFS];
    i32 ref_frame_num[GPU_VIDEO_MAX_REFS];
    u32 ref_count;
    i32 poc_top, poc_bottom;
    u32 frame_num;
    u32 idr;
    u32 reference;
    i32 status_index;
};

// ---- Decoders ----

GpuVideoDecoder gpu_make_video_decoder(const GpuVideoDecoderDesc* desc);
// Waits up to 2 s for the queue to drain; a decoder it cannot drain is leaked, never freed under
// the hardware. The handle is stale afterwards either way.
void gpu_destroy_video_decoder(GpuVideoDecoder decoder);

// Queries (0 for a stale handle).
u32 gpu_video_output_is_dpb(GpuVideoDecoder decoder);  // 1: pictures are read from the DPB itself
u32 gpu_video_output_count(GpuVideoDecoder decoder);
void gpu_video_decoder_size(GpuVideoDecoder decoder, u32* width, u32* height);
// plane 0 luma (R8), 1 chroma (RG8); 0 for a plane above 1 or a slot not below the output count.
GpuTexture gpu_video_output_plane(GpuVideoDecoder decoder, u32 slot, u32 plane);
// True for 0 or a value the video timeline has reached.
bool gpu_video_fence_done(u64 value);
// The backend-neutral per-slot calls, answered with constants: completion is by timeline value.
u32 gpu_video_is_async(GpuVideoDecoder decoder);
u32 gpu_video_slot_done(u32 slot);
u32 gpu_video_decoder_lost(GpuVideoDecoder decoder);
u32 gpu_video_can_accept(GpuVideoDecoder decoder);
void gpu_video_reset(GpuVideoDecoder decoder);
void gpu_video_end_of_stream(GpuVideoDecoder decoder);
void gpu_video_release_slot(GpuVideoDecoder decoder, u32 slot);

// ---- Decoding ----

// 1 when the decode list is open after the call; 0 when every ring entry is still in flight.
u32 gpu_video_begin_recording(GpuVideoDecoder decoder);
// Records one picture (opening the list when it is closed); false when refused or no ring entry
// is free (the caller retries in a later frame).
bool gpu_video_decode(GpuVideoDecoder decoder, const GpuVideoDecodeDesc* desc);
// Submits every decoder's pictures recorded since the list opened: the timeline value that marks
// them done, 0 when nothing was open.
u64 gpu_video_submit(GpuVideoDecoder decoder);
// Returns once the decoder's last submitted work is done; a wait past the device's fence deadline
// loses the device.
void gpu_video_flush(GpuVideoDecoder decoder);

// ---- Reading back ----

// Copies an output slot's picture into NV12 planes (luma, then interleaved CbCr at half size),
// each row at the pitch reported; a destination smaller than a plane gets its first bytes. Blocking,
// every wait bounded by the device's fence deadline. For tools and diagnostics.
bool gpu_video_read_slot(GpuVideoDecoder decoder, u32 slot, void* luma, u32 luma_capacity, void* chroma,
                         u32 chroma_capacity, u32* luma_pitch, u32* chroma_pitch);
