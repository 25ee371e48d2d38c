// video_system.h: what an application plays videos with. A video is opened by path (a name ending
// in ".mp4" or ".MP4" is a streamed file, anything else an asset path to a VideoClipBlobAsset whose
// sound then plays as a voice that drives the pictures) and named by a handle; every video is run
// once per frame (opening steps, decoding, timing, audio sync, the end of the clip) and controlled
// with play, pause, seek, loop, rate and volume. Each video lives in an arena of its own, so
// closing it frees everything it allocated at once. Videos are drawn through surfaces
// (video_render.h).
// Callers: the application (main thread).
// Threads: video_open, video_close and video_update check for the main thread and return at once
// elsewhere; the other calls assume it.
// Errors: one ERROR line in category "video" per refusal; an invalid handle does nothing and
// answers 0 (video_state: VIDEO_STATE_FAILED). A failed video stays until closed.
// Never: lets a frame time, seek time, rate or volume that is not a finite number reach a clock;
// destroys the decoder pool (process-wide); leaks a video's arena past video_destroy.
#pragma once

#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_resources.h"
#include "engine/video/play/video_clip_asset.h"
#include "engine/video/play/video_player.h"
#include "lib/base.h"
#include "lib/memory.h"

struct AssetSystem;
struct AudioSystem;
struct RendererState;

typedef u64 VideoHandle;  // slot index in the low 32 bits, generation in the high 32; 0 is none

#define VIDEO_MAX_SURFACES 4u
#define VIDEO_DEFAULT_MAX_VIDEOS 8u
#define VIDEO_SYSTEM_ARENA_BYTES QV_MB(256)
#define VIDEO_ENTRY_ARENA_BYTES QV_MB(64)

enum VideoState {
    VIDEO_STATE_OPENING = 0,
    VIDEO_STATE_PLAYING = 1,
    VIDEO_STATE_PAUSED = 2,
    VIDEO_STATE_ENDED = 3,
    VIDEO_STATE_FAILED = 4,
};

enum VideoSurfaceKind {
    VIDEO_SURFACE_SCREEN = 0,
    VIDEO_SURFACE_WORLD = 1,
    VIDEO_SURFACE_UI = 2,
};

struct VideoSurfaceDesc {
    u32 kind;           // VideoSurfaceKind
    u32 layer;          // screen: 0 under transparent geometry, 1 in the overlay
    f32 rect[4];        // x0, y0, x1, y1 as fractions of the target; all 0: the whole target
    u32 stretch;        // 1 fills rect; 0 keeps the picture's aspect, centred
    f32 transform[16];  // world: the quad's model matrix; last element 0 counts as identity
    f32 tint[4];        // all 0 counts as white
};

struct VideoSurface {
    u32 valid;
    VideoPlayer* player;  // none until the video is open
    VideoSurfaceDesc desc;
    u32 visible;
    u32 id;  // 1, 2, 3 ... per video
};

// [0] screen layer 0, [1] screen layer 1, [2] world, [3] UI.
struct VideoRenderPipelines {
    GpuPipeline pipelines[4];
    u32 built[4];
};

struct VideoSystemDesc {
    AssetSystem* asset_system;  // needed for asset paths
    AudioSystem* audio;         // needed for sound; its update runs in video_update
    RendererState* renderer;    // adds the renderer feature "video"
    u32 max_videos;             // 0: 8
    u64 decoder_budget;         // 0: 384 MiB
    u32 stream_ring_bytes;      // 0: the source's default
    GpuRenderTarget output_target;
};

struct VideoOpenDesc {
    const char* path;
    u32 loop;
    u32 play;
    f32 rate;    // not above 0: 1
    f32 volume;  // not above 0: 1
    VideoSurfaceDesc surface;
};

struct VideoEntry {
    u32 alive;
    u32 state;  // VideoState
    Arena* arena;
    Allocator* allocator;
    u32 is_file;
    char* path;
    VideoClip clip;
    VideoClipAsset clip_asset;
    u32 opening;
    VideoPlayer player;
    u32 surface_count;
    VideoSurface surfaces[VIDEO_MAX_SURFACES];
    u32 last_surface_id;
    u32 surfaces_bound;
    u64 audio_source;
    u64 voice;
    u32 has_audio;
    f32 volume;
    u32 play;
    u32 loop;
    f32 rate;
    f32 pending_seek;  // seconds, -1 for none
    f64 time;          // seconds of input: a float would lose the frame steps after hours
};

struct VideoSlot {
    u32 index;  // dense index while used; the next free slot while free
    u32 generation;
};

struct VideoArray {
    VideoEntry* entries;  // dense
    u32* dense_to_slot;
    VideoSlot* slots;
    u32 capacity, count, high_water;
    u32 free_head;  // ~0u: none
};

struct VideoSystem {
    Allocator allocator;
    Arena* arena;
    AssetSystem* asset_system;
    AudioSystem* audio;
    RendererState* renderer;
    u32 stream_ring_bytes;
    GpuRenderTarget output_target;
    VideoArray videos;
    u32 feature;
    VideoRenderPipelines pipelines;
    u32 pipelines_built;
    u64 overlay_layout_key;  // the renderer's OVERLAY pass layout the layer 1 screen pipeline fits
    VideoRenderPipelines pending_pipelines;
    u64 pending_overlay_key;  // the same for the pending set's
    u32 arenas_created, arenas_released;
};

struct VideoBusy {
    u32 reading;   // some streamed source has a read in flight
    u32 decoding;  // pictures in flight and not yet decoded
    u32 async;     // some player uses per-slot completion
};

VideoSystem* video_create(const VideoSystemDesc* desc);
void video_destroy(VideoSystem* system);

VideoHandle video_open(VideoSystem* system, const VideoOpenDesc* desc);
void video_close(VideoSystem* system, VideoHandle video);
void video_update(VideoSystem* system, f32 dt);

void video_play(VideoSystem* system, VideoHandle video);
void video_pause(VideoSystem* system, VideoHandle video);
void video_seek(VideoSystem* system, VideoHandle video, f32 seconds);
void video_set_loop(VideoSystem* system, VideoHandle video, u32 loop);
void video_set_volume(VideoSystem* system, VideoHandle video, f32 volume);
void video_set_rate(VideoSystem* system, VideoHandle video, f32 rate);

u32 video_state(VideoSystem* system, VideoHandle video);
bool video_is_playing(VideoSystem* system, VideoHandle video);
f32 video_time(VideoSystem* system, VideoHandle video);
f32 video_duration(VideoSystem* system, VideoHandle video);
void video_size(VideoSystem* system, VideoHandle video, u32* width, u32* height);
u32 video_loop(VideoSystem* system, VideoHandle video);
f32 video_rate(VideoSystem* system, VideoHandle video);
void video_picture(VideoPicture* out, VideoSystem* system, VideoHandle video);
VideoEntry* video_get(VideoSystem* system, VideoHandle video);
VideoClip* video_entry_clip(VideoEntry* entry);
void video_busy(VideoBusy* out, VideoSystem* system);
u64 video_memory_used(VideoSystem* system);
// ".mp4" or ".MP4" at the end.
bool video_path_is_file(const char* path);
