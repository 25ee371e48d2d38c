// The audio clip asset's dependency step.
#include "engine/assets/asset_audio_clip.h"

AssetDepList* asset_audio_clip_dependencies(AssetDepList* out, const void* blob, u32 size, u32, Allocator* scratch) {
    *out = {};
    if (size < sizeof(AudioClipBlobAsset)) {
        out->error = "the blob is shorter than an AudioClipBlobAsset";
        return out;
    }
    const AudioClipBlobAsset* clip = (const AudioClipBlobAsset*)blob;
    u32 len = 0;
    const char* path = asset_blob_string(blob, size, &clip->audio.path, &len, &out->error);
    if (!path || len == 0) return out;
    out->items = (AssetDep*)scratch->alloc(scratch->user, sizeof(AssetDep), 8, 1);
    out->items[0] = {path, 1};
    out->count = 1;
    return out;
}
