// video_pool.h: the process's one pool of hardware H.264 decoders. Players borrow a decoder of an
// exact shape (profile, coded size, reference and output slots) and give it back; a given-back
// decoder stays alive, idle, for the next player of that shape, because making one is slow and
// its picture buffers are large. Every decoder, idle or lent, counts against one byte budget; a
// new decoder that would not fit is refused after destroying idle decoders in its way.
// Callers: video players (acquire on bind, release on unbind), the video system (budget), tests.
// Threads: the thread that runs the video system's update, which is also the one allowed to make
// and destroy GPU decoders. One global record, no lock.
// Errors: 0 with one ERROR line in category "video" naming the refusal; a decoder the GPU backend
// refuses returns 0 with the backend's own message.
// Never: destroys a lent decoder (except at shutdown), or evicts an idle decoder that still fits
// the budget just to free an entry.
#pragma once

#include "engine/gpu/gpu_video.h"
#include "lib/base.h"

#define VIDEO_POOL_MAX_DECODERS 16u
#define VIDEO_POOL_DEFAULT_BUDGET 402653184ull  // 384 MiB
#define VIDEO_POOL_MAX_WIDTH 4096u
#define VIDEO_POOL_MAX_HEIGHT 2304u

struct VideoPoolEntry {
    u32 profile;
    u32 width, height;
    u32 dpb_slots;
    u32 output_slots;
    GpuVideoDecoder decoder;
    u32 live;   // lent to a player
    u32 valid;  // holds a decoder, lent or idle
    u64 bytes;  // its estimated size
};

struct VideoPool {
    VideoPoolEntry entries[VIDEO_POOL_MAX_DECODERS];
    u32 entry_count;  // entries ever used (high-water mark)
    u64 budget;
    u64 in_use;  // estimated bytes of every existing decoder, idle ones included
    i32 initialised;
};

// A lent decoder, or 0 after a logged refusal.
GpuVideoDecoder video_pool_acquire(u32 profile, u32 width, u32 height, u32 dpb_slots, u32 output_slots);
// Marks the decoder's entry idle; 0 or a decoder the pool does not lend is ignored.
void video_pool_release(GpuVideoDecoder decoder);

void video_pool_set_budget(u64 bytes);
u64 video_pool_budget(void);
u64 video_pool_in_use(void);
u32 video_pool_entry_count(void);
u32 video_pool_idle_count(void);

// Destroys every idle decoder.
void video_pool_trim(void);
// Destroys idle decoders in entry order until `bytes` more would fit the budget; true when it fits.
bool video_pool_make_room(VideoPool* pool, u64 bytes);
// The global pool (given its default budget on first use).
VideoPool* video_pool_get(void);
// Destroys every decoder, lent ones included: for the end of the process or of a GPU device.
void video_pool_shutdown(void);

// Estimated bytes of a decoder: one NV12 picture per reference and output slot.
u64 video_pool_bytes(u32 width, u32 height, u32 dpb_slots, u32 output_slots);
