// asset_audio_clip.h: the cooked audio clip asset. Its record names the clip's ".wav" or ".qoa"
// file, which the asset system loads raw as the clip's one dependency, so the sound's bytes are
// in memory when the clip is ready.
// Callers: the asset system's table of types (the dependency step); the audio system's clip
// sources read the record.
// Threads: the dependency step runs on the asset lanes; it only reads the blob.
// Never: names a dependency outside the blob's bounds (the path is read through the checked reads).
#pragma once

#include "engine/assets/assets.h"
#include "lib/blob_asset.h"

struct AudioClipBlobAsset {
    BlobAssetHeader header;
    BlobAssetRef audio;  // the clip's sound file, loaded raw
    u32 file_format;     // AudioFileFormat of the audio system
    f32 volume;
    u32 loop;
    u32 _pad0;
};
static_assert(sizeof(AudioClipBlobAsset) == 96 && offsetof(AudioClipBlobAsset, audio) == 56 &&
                  offsetof(AudioClipBlobAsset, file_format) == 80 && offsetof(AudioClipBlobAsset, volume) == 84 &&
                  offsetof(AudioClipBlobAsset, loop) == 88,
              "AudioClipBlobAsset layout");

// The clip's sound file as a raw dependency (none when the path is empty); `error` set for a blob
// too short for the record or a path outside it.
AssetDepList* asset_audio_clip_dependencies(AssetDepList* out, const void* blob, u32 size, u32 skip_file_checks,
                                            Allocator* scratch);
