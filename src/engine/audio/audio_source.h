// audio_source.h: what a voice can play. 16-bit PCM in memory, a QOA stream in memory, a QOA file
// streamed from disk, a push stream the application feeds, or a cooked clip asset that resolves
// to PCM or QOA. Sources live in the audio system's source pool under handles and are counted:
// the creator holds one reference and every voice on the source one more; the last release frees
// what the source owns.
// Callers: the application, video playback; the voices and the mixer read the records.
// Threads: the audio system's thread (push streams are written there too).
// Errors: one line per refusal ("audio: source pool full", a bad QOA payload, a clip that fails);
// invalid handles give 0 and change nothing.
// Never: copies a clip asset's or a QOA payload's bytes (they must outlive the source); accepts
// PCM that is not 16-bit (a wider or narrower sample would be read past its data).
#pragma once

#include "engine/assets/asset_audio_clip.h"
#include "engine/audio/audio.h"
#include "lib/audio/audio.h"
#include "lib/blob_asset.h"
#include "lib/sample_ring.h"

struct AssetSystem;
struct AudioQoaFile;
struct AudioQoaFileDesc;

enum AudioSourceKind {
    AUDIO_SOURCE_PCM = 0,
    AUDIO_SOURCE_STREAM = 1,
    AUDIO_SOURCE_QOA = 2,
};

enum AudioStreamMode {
    AUDIO_STREAM_BYTES = 0,
    AUDIO_STREAM_LATENCY = 1,
};

struct AudioSource {
    u32 kind;
    u32 sample_rate;  // 0: the output's rate
    u32 channels;
    u32 refcount;
    u32 ready;         // 0 while a clip asset is still loading
    u32 owns_samples;  // `samples` was allocated by the source
    Allocator* allocator;  // of the source's own memory; null: the system's
    u64 asset;             // AssetHandle of the clip behind the source
    const void* samples;   // i16 PCM frames; a WAV clip's may be unaligned (read with audio_load_i16)
    u32 frames;            // per channel (PCM and QOA)
    const u8* qoa_bytes;   // not owned
    u32 qoa_size;
    AudioQoaFile* qoa_file;
    SampleRing ring;  // push streams
    u32 ended;
    u32 stream_mode;
    u32 max_buffered;  // frames; 0: no cap
    u32 dropped;
};

struct AudioStreamDesc {
    u32 sample_rate;
    u32 channels;  // 0 counts as 1; the mixer reads 1 or 2
    u32 mode;      // AudioStreamMode
    u32 bytes;     // ring bytes for AUDIO_STREAM_BYTES, rounded down to whole frames
    f32 latency;   // seconds kept at most for AUDIO_STREAM_LATENCY
    Allocator* allocator;  // of the ring (required)
};

// Creation: a handle with one reference, or 0.
u64 audio_source_create_pcm(AudioSystem* system, const AudioPcmDesc* desc, Allocator* allocator);
u64 audio_source_from_qoa(AudioSystem* system, const void* bytes, u32 size);
u64 audio_source_create_qoa_file(AudioSystem* system, const AudioQoaFileDesc* desc);
u64 audio_source_create_stream(AudioSystem* system, const AudioStreamDesc* desc);
u64 audio_source_create_clip(AudioSystem* system, AssetSystem* assets, const char* path);
u64 audio_source_create_clip_ref(AudioSystem* system, AssetSystem* assets, const BlobAssetRef* ref);
// The clip whole as PCM without a source: QOA decoded into the allocator, WAV pointing into the
// asset's bytes. The descriptor stays not `valid` when the clip cannot be read as 16-bit PCM.
void audio_clip_load_pcm(AudioPcmDesc* out, const AudioClipBlobAsset* clip, AssetSystem* assets, Allocator* allocator);
// Fills the sources whose clip asset has loaded; called once per frame while clips load.
void audio_system_resolve_sources(AudioSystem* system, AssetSystem* assets);
// The asset system clip sources resolve in and whose reloads they follow: new data for a clip or
// for its sound re-point the sources on them (and their voices) before the old bytes are freed.
// Clip creation and resolving set it; shutdown sets null. Moves the listeners from the last one.
void audio_source_set_assets(AudioSystem* system, AssetSystem* assets);

// References and queries.
void audio_source_retain(AudioSystem* system, u64 source);
void audio_source_release(AudioSystem* system, u64 source);
u32 audio_source_refcount(AudioSystem* system, u64 source);
u32 audio_source_sample_rate(AudioSystem* system, u64 source);
u32 audio_source_resident_bytes(AudioSystem* system, u64 source);
u64 audio_source_at(AudioSystem* system, u32 i);
// The live source, or null for an invalid handle.
AudioSource* audio_source_get(AudioSystem* system, u64 source);

// Push streams.
void audio_stream_write(AudioSystem* system, u64 source, const void* bytes, u32 size);
void audio_stream_finish(AudioSystem* system, u64 source);
void audio_stream_clear(AudioSystem* system, u64 source);
u32 audio_stream_buffered_frames(AudioSystem* system, u64 source);
u32 audio_stream_free_bytes(AudioSystem* system, u64 source);
u32 audio_stream_has_data(AudioSystem* system, u64 source);
u32 audio_stream_dropped_frames(AudioSystem* system, u64 source);
