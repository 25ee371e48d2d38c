// video_clip_asset.cpp: the baked clip blob's description and the steps that open it.
#include "engine/video/play/video_clip_asset.h"

#include <string.h>

#include "lib/memory.h"
#include "os/os_log.h"

// Describes the baked clip blob to the asset system, then takes a VideoClipAsset from a queued
// blob load to an open, checked clip. After video_clip_asset_open_begin the owner calls
// video_clip_asset_open repeatedly; the loader's state picks the step, so a call does one stage
// and returns pending instead of waiting. The loading stage turns the blob's references into file
// paths and starts the stream, and the opening stage steps the clip and compares it with the blob.
// A failure at either stage parks the loader in the failed state, where later calls keep answering
// failed until it is begun again.
static const FieldDesc k_video_clip_fields[] = {
    field_desc("header", FIELD_TYPE_BLOB_HEADER, 0, sizeof(BlobAssetHeader)),
    field_desc("video", FIELD_TYPE_ASSET_REF, offsetof(VideoClipBlobAsset, video), 24),
    field_desc("audio", FIELD_TYPE_ASSET_REF, offsetof(VideoClipBlobAsset, audio), 24),
    field_desc("video_size", FIELD_TYPE_U64, offsetof(VideoClipBlobAsset, video_size), 8),
    field_desc("audio_size", FIELD_TYPE_U64, offsetof(VideoClipBlobAsset, audio_size), 8),
    field_desc("coded_width", FIELD_TYPE_U32, offsetof(VideoClipBlobAsset, coded_width), 4),
    field_desc("coded_height", FIELD_TYPE_U32, offsetof(VideoClipBlobAsset, coded_height), 4),
    field_desc("display_width", FIELD_TYPE_U32, offsetof(VideoClipBlobAsset, display_width), 4),
    field_desc("display_height", FIELD_TYPE_U32, offsetof(VideoClipBlobAsset, display_height), 4),
    field_desc("timescale", FIELD_TYPE_U32, offsetof(VideoClipBlobAsset, timescale), 4),
    field_desc("picture_count", FIELD_TYPE_U32, offsetof(VideoClipBlobAsset, picture_count), 4),
    field_desc("duration", FIELD_TYPE_I64, offsetof(VideoClipBlobAsset, duration), 8),
    field_desc("audio_sample_rate", FIELD_TYPE_U32, offsetof(VideoClipBlobAsset, audio_sample_rate), 4),
    field_desc("audio_channels", FIELD_TYPE_U32, offsetof(VideoClipBlobAsset, audio_channels), 4),
    field_desc("audio_frames", FIELD_TYPE_U32, offsetof(VideoClipBlobAsset, audio_frames), 4),
    field_desc("y_offset", FIELD_TYPE_F32, offsetof(VideoClipBlobAsset, y_offset), 4),
    field_desc("y_scale", FIELD_TYPE_F32, offsetof(VideoClipBlobAsset, y_scale), 4),
    field_desc("c_scale", FIELD_TYPE_F32, offsetof(VideoClipBlobAsset, c_scale), 4),
    field_desc("cr_r", FIELD_TYPE_F32, offsetof(VideoClipBlobAsset, cr_r), 4),
    field_desc("cb_g", FIELD_TYPE_F32, offsetof(VideoClipBlobAsset, cb_g), 4),
    field_desc("cr_g", FIELD_TYPE_F32, offsetof(VideoClipBlobAsset, cr_g), 4),
    field_desc("cb_b", FIELD_TYPE_F32, offsetof(VideoClipBlobAsset, cb_b), 4),
};
// The field table must follow the struct byte for byte: video starts at 56 and takes 24 bytes, so
// audio starts at 80. A member added to VideoClipBlobAsset needs a row in the table and new
// numbers in the header's static_assert. The name is the same text that
// video_clip_asset_open_begin puts in type_name, so change both together.
const TypeDesc video_clip_blob_asset_type = {"VideoClipBlobAsset",
                                             sizeof(VideoClipBlobAsset),
                                             8,
                                             QV_ARRAY_COUNT(k_video_clip_fields),
                                             1,
                                             k_video_clip_fields,
                                             type_name_hash64("VideoClipBlobAsset"),
                                             nullptr};

// Records the failure and hands back the status to return, so a step can fail in one statement. It
// releases nothing: the asset handle stays held until video_clip_asset_close.
static i32 clip_asset_fail(VideoClipAsset* loader) {
    loader->state = VIDEO_CLIP_ASSET_FAILED;
    return VIDEO_CLIP_FAILED;
}

i32 video_clip_asset_open_begin(VideoClipAsset* loader, VideoClip* clip, AssetSystem* assets, const char* path,
                                u32 ring_bytes, Allocator* allocator) {
    // The reset below forgets any handle the loader held without releasing it, so a loader already
    // in use has to be closed first.
    if (!loader) return 0;
    *loader = {};
    // Stored before the arguments are checked, so video_clip_asset_close still reaches the clip
    // after a refused begin.
    loader->clip = clip;
    if (!clip || !assets || !path || !allocator) {
        QV_LOG_ERROR("video", "video_clip_asset_open_begin: needs an asset system, a path and an allocator");
        loader->state = VIDEO_CLIP_ASSET_FAILED;
        return 0;
    }
    loader->asset_system = assets;
    loader->allocator = allocator;
    loader->ring_bytes = ring_bytes;
    AssetLoadDesc desc = {};
    desc.path = path;
    desc.type_name = "VideoClipBlobAsset";
    loader->asset = asset_load(assets, &desc);
    if (!loader->asset) {
        QV_LOG_ERROR("video", "video_clip_asset_open_begin: could not queue %", path);
        loader->state = VIDEO_CLIP_ASSET_FAILED;
        return 0;
    }
    loader->state = VIDEO_CLIP_ASSET_LOADING;
    return 1;
}

// The loaded blob and its size, or null when it is not there or too short for the record.
static const VideoClipBlobAsset* clip_asset_blob(const VideoClipAsset* loader, u64* out_size) {
    const AssetEntry* entry = asset_get_entry(loader->asset_system, loader->asset);
    // This bounds only the fixed 192-byte record: a 191-byte entry is refused. Path strings lie
    // outside the record and are checked separately against the full size handed back here.
    if (!entry || !entry->blob || entry->size < sizeof(VideoClipBlobAsset)) return nullptr;
    *out_size = entry->size;
    return (const VideoClipBlobAsset*)entry->blob;
}

// Checks the reference's string against the blob's size, appends the extension and resolves the
// result through the asset system. A path of 11 characters with ".mp4" takes 11 + 4 + 1 = 16
// bytes. An empty path or a failed allocation gives null. The joined text is not freed here; it
// lasts as long as the allocator's memory.
char* video_clip_asset_payload_path(VideoClipAsset* loader, const VideoClipBlobAsset* blob, u64 blob_size,
                                    const BlobAssetRef* ref, const char* extension) {
    u32 len = 0;
    const char* error = nullptr;
    const char* text = blob_string_checked(blob, blob_size, &ref->path, &len, &error);
    if (!text || !len) return nullptr;
    u64 ext = strlen(extension);
    char* joined = (char*)loader->allocator->alloc(loader->allocator->user, (u64)len + ext + 1, 1, 0);
    if (!joined) return nullptr;
    memcpy(joined, text, len);
    // The extra byte copies the extension's terminator; the first copy brings none, since it takes
    // exactly len bytes.
    memcpy(joined + len, extension, ext + 1);
    return asset_resolve_path(loader->asset_system, joined, loader->allocator);
}

// Runs on each call while the blob loads, and does its work once, on the call that finds the asset
// ready. The state moves to opening only after both the stream and the clip have begun, so the
// clip is not stepped before it has a source.
static i32 clip_asset_load_step(VideoClipAsset* loader) {
    u32 state = asset_get_state(loader->asset_system, loader->asset);
    if (state == ASSET_STATE_FAILED) {
        QV_LOG_ERROR("video", "video asset: metadata load failed");
        return clip_asset_fail(loader);
    }
    // Any state other than failed or ready counts as still loading.
    if (state != ASSET_STATE_READY) return VIDEO_CLIP_PENDING;
    u64 size = 0;
    const VideoClipBlobAsset* blob = clip_asset_blob(loader, &size);
    if (!blob) {
        QV_LOG_ERROR("video", "video asset: metadata blob resolved to nothing");
        return clip_asset_fail(loader);
    }
    loader->video_path = video_clip_asset_payload_path(loader, blob, size, &blob->video, ".mp4");
    loader->video_bytes = blob->video_size;
    if (!loader->video_path) {
        QV_LOG_ERROR("video", "video asset: blob carries no video payload reference");
        return clip_asset_fail(loader);
    }
    loader->audio_sample_rate = blob->audio_sample_rate;
    loader->audio_channels = blob->audio_channels;
    loader->audio_frames = blob->audio_frames;
    // With no audio frames the path keeps the null from the reset. Unlike the video path, a null
    // audio path does not fail the open.
    if (blob->audio_frames) {
        loader->audio_path = video_clip_asset_payload_path(loader, blob, size, &blob->audio, ".qoa");
        loader->audio_bytes = blob->audio_size;
    }
    VideoSourceDesc desc = {loader->video_path, loader->video_bytes, loader->ring_bytes, loader->allocator};
    VideoSource source;
    video_source_open_begin(&source, &desc);
    if (source.failed) {
        QV_LOG_ERROR("video", "video asset: could not stream %", loader->video_path);
        return clip_asset_fail(loader);
    }
    if (!video_clip_open_begin(loader->clip, source, loader->allocator)) return clip_asset_fail(loader);
    loader->state = VIDEO_CLIP_ASSET_OPENING;
    return VIDEO_CLIP_PENDING;
}

// Even when nothing has to be waited for, ready takes two calls: one finds the blob and begins the
// clip, the next finishes it.
i32 video_clip_asset_open(VideoClipAsset* loader) {
    if (!loader) return VIDEO_CLIP_FAILED;
    switch (loader->state) {
        case VIDEO_CLIP_ASSET_LOADING:
            return clip_asset_load_step(loader);
        case VIDEO_CLIP_ASSET_OPENING: {
            i32 status = video_clip_open(loader->clip);
            if (status == VIDEO_CLIP_PENDING) return VIDEO_CLIP_PENDING;
            if (status != VIDEO_CLIP_READY) return clip_asset_fail(loader);
            u64 size = 0;
            // The blob is fetched again through the handle, not kept between calls, which is one
            // reason the asset stays held after loading.
            const VideoClipBlobAsset* blob = clip_asset_blob(loader, &size);
            if (!blob || !video_clip_asset_check_baked(loader, blob)) {
                // video_player_bind refuses a clip whose open is 0, so a clip that contradicts its
                // blob cannot be played.
                loader->clip->open = 0;
                return clip_asset_fail(loader);
            }
            loader->state = VIDEO_CLIP_ASSET_READY;
            return VIDEO_CLIP_READY;
        }
        case VIDEO_CLIP_ASSET_READY:
            return VIDEO_CLIP_READY;
        // Closed and failed loaders both end here.
        default:
            return VIDEO_CLIP_FAILED;
    }
}

// Meaningful only once video_clip_open has reported ready, as it reads the clip's own numbers. It
// does not stop at the first difference: a wrong coded size and a wrong timescale log two lines
// and give one false. A baked coded height of 1080 against 1088 in the stream is a mismatch, with
// no tolerance. Duration, sound and colour values are not compared.
bool video_clip_asset_check_baked(const VideoClipAsset* loader, const VideoClipBlobAsset* blob) {
    const VideoClip* clip = loader->clip;
    bool ok = true;
    if (blob->coded_width != clip->coded_width || blob->coded_height != clip->coded_height) {
        QV_LOG_ERROR("video", "video asset: baked coded size %x% but the bitstream is %x%", blob->coded_width,
                     blob->coded_height, clip->coded_width, clip->coded_height);
        ok = false;
    }
    if (blob->display_width != clip->display_width || blob->display_height != clip->display_height) {
        QV_LOG_ERROR("video", "video asset: baked display size %x% but the bitstream is %x%", blob->display_width,
                     blob->display_height, clip->display_width, clip->display_height);
        ok = false;
    }
    if (blob->timescale != clip->timescale) {
        QV_LOG_ERROR("video", "video asset: baked timescale % but the container says %", blob->timescale,
                     clip->timescale);
        ok = false;
    }
    if (blob->picture_count != clip->picture_count) {
        QV_LOG_ERROR("video", "video asset: baked % pictures but the container has %", blob->picture_count,
                     clip->picture_count);
        ok = false;
    }
    return ok;
}

void video_clip_asset_close(VideoClipAsset* loader) {
    if (!loader) return;
    if (loader->asset && loader->asset_system) asset_release(loader->asset_system, loader->asset);
    // Clearing the handle keeps a second close from releasing the asset twice.
    loader->asset = 0;
    if (loader->clip) video_clip_close(loader->clip);
    loader->state = VIDEO_CLIP_ASSET_CLOSED;
}

// Raises the same count that video_player_bind raises, so each call needs its own
// video_clip_unref, as video_player_unbind does for a bind.
void video_clip_ref(VideoClip* clip) {
    if (clip) clip->player_refs++;
}
