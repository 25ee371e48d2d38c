// video_clip_asset.h: a video shipped as a baked asset. Its blob, VideoClipBlobAsset, names the
// H.264 payload (MP4) and optionally its sound (QOA) and records what baking learned about the
// stream. Opening one loads the blob through the asset system, streams the MP4 payload through a
// VideoSource, opens the clip over it and checks the baked numbers against the bitstream and the
// container, refusing the video when they disagree.
// Callers: the video system (open steps, close), tests.
// Threads: the thread that runs the video system's update.
// Errors: a failed step leaves state VIDEO_CLIP_ASSET_FAILED after one ERROR line per cause in
// category "video"; a blob still loading is pending, never an error.
// Never: reads a blob field outside the blob, or frees (paths and streams go with the allocator).
#pragma once

#include <stddef.h>

#include "engine/assets/assets.h"
#include "engine/video/video_clip.h"
#include "lib/blob_asset.h"
#include "lib/type_desc.h"

struct VideoClipBlobAsset {
    BlobAssetHeader header;
    BlobAssetRef video;  // MP4 payload; its path is completed with ".mp4"
    BlobAssetRef audio;  // QOA payload, completed with ".qoa"; used only when audio_frames != 0
    u64 video_size;
    u64 audio_size;
    u32 coded_width;
    u32 coded_height;
    u32 display_width;
    u32 display_height;
    u32 timescale;
    u32 picture_count;
    i64 duration;
    u32 audio_sample_rate;
    u32 audio_channels;
    u32 audio_frames;  // 0: no sound
    f32 y_offset;
    f32 y_scale;
    f32 c_scale;
    f32 cr_r;
    f32 cb_g;
    f32 cr_g;
    f32 cb_b;
};
static_assert(sizeof(VideoClipBlobAsset) == 192 && offsetof(VideoClipBlobAsset, video) == 56 &&
                  offsetof(VideoClipBlobAsset, audio) == 80 && offsetof(VideoClipBlobAsset, video_size) == 104 &&
                  offsetof(VideoClipBlobAsset, audio_size) == 112 && offsetof(VideoClipBlobAsset, coded_width) == 120 &&
                  offsetof(VideoClipBlobAsset, display_width) == 128 &&
                  offsetof(VideoClipBlobAsset, timescale) == 136 &&
                  offsetof(VideoClipBlobAsset, picture_count) == 140 && offsetof(VideoClipBlobAsset, duration) == 144 &&
                  offsetof(VideoClipBlobAsset, audio_sample_rate) == 152 &&
                  offsetof(VideoClipBlobAsset, audio_frames) == 160 && offsetof(VideoClipBlobAsset, y_offset) == 164 &&
                  offsetof(VideoClipBlobAsset, cb_b) == 188,
              "VideoClipBlobAsset layout");

extern const TypeDesc video_clip_blob_asset_type;

enum VideoClipAssetState {
    VIDEO_CLIP_ASSET_CLOSED = 0,
    VIDEO_CLIP_ASSET_LOADING = 1,
    VIDEO_CLIP_ASSET_OPENING = 2,
    VIDEO_CLIP_ASSET_READY = 3,
    VIDEO_CLIP_ASSET_FAILED = 4,
};

struct VideoClipAsset {
    VideoClip* clip;
    i32 state;  // VideoClipAssetState
    AssetSystem* asset_system;
    AssetHandle asset;
    Allocator* allocator;
    u32 ring_bytes;
    char* video_path;
    char* audio_path;  // null: no sound
    u64 video_bytes;
    u64 audio_bytes;
    u32 audio_sample_rate, audio_channels, audio_frames;
};

// 1 (state loading) when the blob load was queued; 0 (state failed) otherwise.
i32 video_clip_asset_open_begin(VideoClipAsset* loader, VideoClip* clip, AssetSystem* assets, const char* path,
                                u32 ring_bytes, Allocator* allocator);
// VideoClipOpenStatus: ready, pending or failed.
i32 video_clip_asset_open(VideoClipAsset* loader);
// The payload's resolved file path (the reference's path plus `extension`), or null.
char* video_clip_asset_payload_path(VideoClipAsset* loader, const VideoClipBlobAsset* blob, u64 blob_size,
                                    const BlobAssetRef* ref, const char* extension);
// True when the baked sizes, timescale and picture count match the open clip; logs each mismatch.
bool video_clip_asset_check_baked(const VideoClipAsset* loader, const VideoClipBlobAsset* blob);
void video_clip_asset_close(VideoClipAsset* loader);
// Adds one player reference to a clip.
void video_clip_ref(VideoClip* clip);
