// cook_audio: the audio clip cook. A clip is authored as a typed text of AudioClipBlobAsset that
// names its sound by an extensionless source name; the cook finds the source, decodes it (".wav"
// itself, other formats through the caller's decoder), writes the payload beside the cooked
// assets (QOA for AUDIO_FORMAT_QOA, else a 16-bit PCM WAV) and returns the clip blob.
// Callers: cook tools; any lane.
// Threads: no state; everything comes from the caller's allocator.
// Never: accepts a source name that would put the payload outside the output folder, writes a
// payload for a source it refused (each refusal is one ERROR line, tag "assets", and no blob), or
// reads anything but 16-bit PCM from a WAV.
#pragma once

#include "engine/assets/cook/asset_cook_utils.h"
#include "lib/base.h"
#include "lib/memory.h"
#include "lib/type_desc.h"

// Decoded sound.
struct CookPcm {
    const i16* samples;  // interleaved
    u32 frame_count;
    u32 channels;
    u32 sample_rate;
};

// The caller's decoder for sources that are not WAV: non-zero on success; reports its own failures.
typedef u32 CookAudioDecodeFn(const char* path, const void* bytes, u64 length, Allocator* allocator, CookPcm* out);

// The clip blob (its size in *blob_size) or null. text_path names the clip only in messages;
// clip_type is the reflected AudioClipBlobAsset; decoder, inputs and outputs may be null.
void* cook_audio(const CookRoots* tree, const char* text_path, const char* text, u32 text_length, u32* blob_size,
                 Allocator* allocator, const TypeDesc* clip_type, CookAudioDecodeFn* decoder, CookPathList* inputs,
                 CookPathList* outputs);
// WAV bytes as 16-bit PCM pointing into them; 0 after one ERROR line otherwise.
u32 cook_decode_wav(const char* path, const void* bytes, u64 length, CookPcm* pcm);
