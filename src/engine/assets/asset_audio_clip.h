// asset_audio_clip.h: the cooked audio clip asset. Its record names the clip's ".wav" or ".qoa"
// file, which the asset system loads raw as the clip's one dependency, so the sound's bytes are
// in memory when the clip is ready.
// Callers: the asset system's table of types (asset_single_file.h: the dependency step); the audio system's clip
// sources read the record; the audio cook writes it from its typed text.
// Threads: any; a plain record and a constant descriptor.
#pragma once

#include "engine/assets/assets.h"
#include "lib/blob_asset.h"
#include "lib/type_desc.h"

// The stored form of a clip's sound.
enum AudioFileFormat {
    AUDIO_FORMAT_WAV = 0,
    AUDIO_FORMAT_OGG = 1,
    AUDIO_FORMAT_QOA = 2,
};

struct AudioClipBlobAsset {
    BlobAssetHeader header;
    BlobAssetRef audio;  // the clip's sound file, loaded raw
    u32 file_format;     // AudioFileFormat
    f32 volume;
    u32 loop;
    u32 _pad0;
};
static_assert(sizeof(AudioClipBlobAsset) == 96 && offsetof(AudioClipBlobAsset, audio) == 56 &&
                  offsetof(AudioClipBlobAsset, file_format) == 80 && offsetof(AudioClipBlobAsset, volume) == 84 &&
                  offsetof(AudioClipBlobAsset, loop) == 88,
              "AudioClipBlobAsset layout");

// The record's reflected description, for the typed text a clip is authored in.
extern const TypeDesc audio_clip_blob_asset_type;
