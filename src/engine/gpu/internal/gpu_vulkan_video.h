// gpu_vulkan_video.h: the video decode path's records and its device table. The decode logic
// (handles, the ring of four command buffers and its timeline values, staging segments, slot
// states, picture descriptions, drains and waits; gpu_vulkan_video.cpp) reaches the driver only
// through GpuVkVideoOps, which gpu_vulkan_video_device.cpp fills with Vulkan video calls and tests
// replace with a double whose timeline values and slots they control.
// Callers: the backend's video files, gpu_shutdown, the GPU tests.
// Threads: main thread.
// Never: included by a public header.
#pragma once

#include "engine/gpu/gpu_video.h"
#include "engine/gpu/internal/gpu_vulkan.h"

// Recorded slot states. COMMON is the layout a decoded picture is sampled and copied in (general);
// READ is a reference in the DPB layout; WRITE is the picture being decoded.
enum GpuVideoSlotState {
    GPU_VIDEO_STATE_COMMON = 0,
    GPU_VIDEO_STATE_READ = 0x10000,
    GPU_VIDEO_STATE_WRITE = 0x20000,
};

enum GpuVideoTimeline {
    GPU_VIDEO_TIMELINE_DECODE = 0,
    GPU_VIDEO_TIMELINE_READBACK = 1,
};

enum GpuVideoImage {
    GPU_VIDEO_IMAGE_DPB = 0,
    GPU_VIDEO_IMAGE_OUTPUT = 1,
};

// The device's video objects, made at most once per device.
struct GpuVkVideoQueue {
    u32 done;    // atomic: the one-time creation ran
    u32 result;  // its result, kept for the life of the device
    i32 lock;
    u32 ring_index;
    u32 list_open;
    u64 recording;  // counts list openings
    u64 ring_value[GPU_VIDEO_RING];
    u64 last_value;     // decode timeline value last signalled
    u64 readback_last;  // readback timeline value last signalled
    // Driver objects (the Vulkan table's).
    u32 family;
    VkQueue queue;
    VkCommandPool pools[GPU_VIDEO_RING];
    VkCommandBuffer cmds[GPU_VIDEO_RING];
    VkSemaphore timeline[2];     // GpuVideoTimeline
    u32 readback_family_shared;  // the DPB is shared with the graphics family (concurrent)
    void* driver;                // the Vulkan table's entry points
};

// What one picture asks of the driver, filled by the decode logic.
struct GpuVkVideoPicture {
    StdVideoDecodeH264PictureInfo std_picture;
    StdVideoDecodeH264ReferenceInfo std_refs[GPU_VIDEO_MAX_REFS];
    i32 ref_slots[GPU_VIDEO_MAX_REFS];
    u32 ref_count;
    u32 dpb_slot;
    u32 output_slot;  // mode distinct; the DPB slot in mode coincide
    u64 bitstream_offset;
    u64 bitstream_range;  // bitstream_size rounded up to the profile's size alignment
    u32 bitstream_size;
    const u32* slice_offsets;
    u32 slice_count;
    const H264Sps* sps;
    const H264Pps* pps;
};

struct GpuVkVideoDecoder {
    u32 live;
    u32 generation;  // of the handle
    u32 width, height;
    u32 dpb_slots;
    u32 output_slots;  // asked for; the output count in mode distinct
    u32 coincide;
    u32 output_count;
    u32 dpb_states[GPU_VIDEO_MAX_DPB_SLOTS + 1];
    u32 output_states[GPU_VIDEO_MAX_OUTPUT_SLOTS];
    GpuTexture planes[GPU_VIDEO_MAX_OUTPUT_SLOTS][2];
    u8* staging;  // mapped for the decoder's life
    u64 segment_size;
    u64 staging_size;              // 4 segments
    u64 staging_used;              // end of what the current segment holds
    u32 offset_align, size_align;  // the profile's bitstream offset and size alignments
    u64 generation_recorded;       // recording counter when it last placed staging in a segment
    u64 last_fence;
    u64 readback_size;
    void* objects;  // the driver's objects of this decoder (the Vulkan table's record)
};

// The device table. Every entry is called on the main thread; a failed entry logs its own line.
struct GpuVkVideoOps {
    // The decode queue, its four command buffers (closed) and both timelines; 1 on success.
    u32 (*init)(GpuVkVideoQueue* q);
    void (*shutdown)(GpuVkVideoQueue* q);
    // 1 when the device decodes H.264 at the size; *coincide 1 when decoded pictures are read
    // straight from the DPB, 0 when a separate output picture is written.
    u32 (*support)(GpuVkVideoQueue* q, u32 width, u32 height, u32* coincide, u32* offset_align, u32* size_align);
    // The decoder's session, DPB, output, staging (mapped at dec->staging) and plane textures.
    u32 (*create)(GpuVkVideoQueue* q, GpuVkVideoDecoder* dec);
    void (*release)(GpuVkVideoQueue* q, GpuVkVideoDecoder* dec);
    u64 (*completed)(GpuVkVideoQueue* q, u32 timeline);
    // 1 when the timeline reached the value within ms milliseconds.
    u32 (*wait)(GpuVkVideoQueue* q, u32 timeline, u64 value, u32 ms);
    // Resets ring entry `entry`'s command buffer and begins recording it.
    u32 (*open)(GpuVkVideoQueue* q, u32 entry);
    // A transition of both planes of one slot of the DPB or output image.
    void (*barrier)(GpuVkVideoQueue* q, GpuVkVideoDecoder* dec, u32 image, u32 slot, u32 from, u32 to);
    void (*decode)(GpuVkVideoQueue* q, GpuVkVideoDecoder* dec, const GpuVkVideoPicture* picture);
    // Ends the entry's command buffer and submits it, signalling `value` on the decode timeline.
    u32 (*submit)(GpuVkVideoQueue* q, u32 entry, u64 value);
    // Copies both planes of a slot (mode coincide: the DPB, else the output image) into the
    // decoder's readback buffer (made or grown here) on the graphics queue, signalling `value` on
    // the readback timeline; fills the plane pitches, rows and offsets.
    u32 (*copy_slot)(GpuVkVideoQueue* q, GpuVkVideoDecoder* dec, u32 slot, u64 value, u64* luma_offset, u32* luma_pitch,
                     u32* luma_rows, u64* chroma_offset, u32* chroma_pitch, u32* chroma_rows);
    // The readback buffer's bytes, mapped; null on failure. unmap undoes it.
    const u8* (*map_readback)(GpuVkVideoQueue* q, GpuVkVideoDecoder* dec);
    void (*unmap_readback)(GpuVkVideoQueue* q, GpuVkVideoDecoder* dec);
};

// The Vulkan table (gpu_vulkan_video_device.cpp).
const GpuVkVideoOps* gpu_vk_video_device_ops(void);
// Tests: replaces the table (null restores the Vulkan one) and forgets the queue's one-time
// creation, as a new device would.
void gpu_vk_video_set_ops(const GpuVkVideoOps* ops);
// The queue state (tests inspect ring values and the open list).
GpuVkVideoQueue* gpu_vk_video_queue(void);
GpuVkVideoDecoder* gpu_vk_video_decoder(GpuVideoDecoder handle);
// gpu_shutdown: reports live decoders as leaked and destroys them, then the queue objects.
void gpu_vk_video_shutdown(void);
// Segment size of a decoder: width × height rounded up to 256, at least 2 MiB.
u64 gpu_vk_video_segment_size(u32 width, u32 height);
// The device's decode queue family (gpu_init): the first family with video decode that the
// device offers H.264 decoding on, with the extensions to enable; ~0u when there is none.
u32 gpu_vk_video_choose_family(VkPhysicalDevice physical, const VkQueueFamilyProperties* families, u32 count,
                               const VkExtensionProperties* extensions, u32 extension_count);
// The extensions gpu_init enables with a decode family (3 names).
u32 gpu_vk_video_extensions(const char** out);
