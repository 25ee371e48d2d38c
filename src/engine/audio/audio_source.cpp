// Audio sources: creation of every kind, clip assets, reference counts, push streams.
#include "engine/audio/audio_source.h"

#include <string.h>

#include "engine/assets/assets.h"
#include "engine/audio/audio_qoa_voice.h"
#include "engine/audio/audio_voice.h"
#include "lib/audio/audio_qoa.h"
#include "os/os_log.h"

AudioSource* audio_source_get(AudioSystem* s, u64 h) {
    HandleArray* a = &s->sources;
    return (AudioSource*)handle_array_get(a->slots, a->items, h, a->slot_count, sizeof(AudioSource));
}

u64 audio_source_at(AudioSystem* s, u32 i) {
    return handle_array_handle_at(&s->sources, i);
}

// Room for one more source, else the warning every creation gives.
static bool pool_has_room(AudioSystem* s) {
    if (handle_array_has_room(&s->sources)) return true;
    QV_LOG_WARN("engine", "audio: source pool full");
    return false;
}

static u64 source_add(AudioSystem* s, const AudioSource* src) {
    HandleArray* a = &s->sources;
    return handle_array_add(a->slots, a->items, a->dense_to_slot, &a->count, &a->slot_count, &a->free_head,
                            a->capacity, src, sizeof(AudioSource));
}

// A playable source of one kind with its creator's reference.
static AudioSource source_new(u32 kind, u32 sample_rate, u32 channels) {
    AudioSource src = {};
    src.kind = kind;
    src.sample_rate = sample_rate;
    src.channels = channels;
    src.refcount = 1;
    src.ready = 1;
    return src;
}

// Only 16-bit integer PCM plays: the mixer reads two bytes per sample.
static bool pcm16_ok(const AudioPcmDesc* d) {
    return d->valid && d->bits_per_sample == 16 && d->channels > 0;
}

u64 audio_source_create_pcm(AudioSystem* s, const AudioPcmDesc* desc, Allocator* allocator) {
    if (!desc || !allocator) return 0;
    if (desc->bits_per_sample != 16) {
        QV_LOG_ERROR("engine", "audio_source_create_pcm: % bits per sample; only 16-bit PCM plays",
                     desc->bits_per_sample);
        return 0;
    }
    if (!pool_has_room(s)) return 0;
    u64 bytes = (u64)desc->channels * desc->frames * 2;
    void* copy = allocator->alloc(allocator->user, bytes ? bytes : 2, 16, 1);
    if (!copy) return 0;
    if (bytes && desc->samples) memcpy(copy, desc->samples, bytes);
    AudioSource src = source_new(AUDIO_SOURCE_PCM, desc->sample_rate, desc->channels);
    src.owns_samples = 1;
    src.allocator = allocator;
    src.samples = copy;
    src.frames = desc->frames;
    return source_add(s, &src);
}

u64 audio_source_from_qoa(AudioSystem* s, const void* bytes, u32 size) {
    if (!bytes || size == 0) {
        QV_LOG_ERROR("engine", "audio_source_from_qoa: empty qoa payload");
        return 0;
    }
    AudioQoaStream stream;
    if (!audio_qoa_stream_open(&stream, bytes, size)) {
        QV_LOG_ERROR("engine", "audio_source_from_qoa: not a qoa stream");
        return 0;
    }
    if (!pool_has_room(s)) return 0;
    AudioSource src = source_new(AUDIO_SOURCE_QOA, stream.sample_rate, stream.channels);
    src.frames = qoa_samples_held(stream.channels, stream.samples, size);
    src.qoa_bytes = (const u8*)bytes;
    src.qoa_size = size;
    return source_add(s, &src);
}

u64 audio_source_create_qoa_file(AudioSystem* s, const AudioQoaFileDesc* desc) {
    if (!s || !desc || !desc->path) return 0;
    if (!pool_has_room(s)) return 0;
    AudioQoaFile* f = audio_source_from_qoa_file(s->allocator, desc);
    if (!f) return 0;
    AudioSource src = source_new(AUDIO_SOURCE_QOA, f->sample_rate, f->channels);
    src.frames = f->samples;
    src.qoa_file = f;
    return source_add(s, &src);
}

u64 audio_source_create_stream(AudioSystem* s, const AudioStreamDesc* desc) {
    if (!desc || !desc->allocator) return 0;
    u32 channels = desc->channels ? desc->channels : 1;
    // A frame must fit the ring's 32-bit stride: a wrapped one would be 0 or too small.
    if ((u64)channels * 2 > 0xffffffffull) return 0;
    u32 stride = channels * 2;
    u64 size;
    u32 cap = 0;
    if (desc->mode == AUDIO_STREAM_LATENCY) {
        // A rate of 0 is the output's, as for the voice's step.
        f64 n = (f64)(desc->sample_rate ? desc->sample_rate : s->sample_rate) * desc->latency;
        u64 frames = n >= 1.0 && n < 1e9 ? (u64)n : 1;  // a NaN or absurd latency keeps one frame
        size = (2 * frames + 1) * stride;
        cap = (u32)frames;
    } else {
        size = desc->bytes - desc->bytes % stride;
    }
    if (size > 0xffffffffull) return 0;
    if (!pool_has_room(s)) return 0;
    u8* ring = size ? (u8*)desc->allocator->alloc(desc->allocator->user, size, 16, 1) : nullptr;
    if (size && !ring) return 0;
    AudioSource src = source_new(AUDIO_SOURCE_STREAM, desc->sample_rate, channels);
    src.allocator = desc->allocator;
    src.ring.data = ring;
    src.ring.capacity = (u32)size;
    src.ring.frame = stride;
    src.stream_mode = desc->mode;
    src.max_buffered = cap;
    return source_add(s, &src);
}

// ---- Clip assets ----

// Points the source at the clip's sound bytes; false when they are missing or not playable.
static bool source_fill_clip(AudioSystem* s, AudioSource* src, const AudioClipBlobAsset* clip) {
    u32 size = 0;
    const u8* bytes = (const u8*)asset_ref_bytes(s->assets, &clip->audio, &size);
    if (!bytes || size == 0) return false;
    if (clip->file_format == AUDIO_FORMAT_QOA) {
        AudioQoaStream stream;
        if (!audio_qoa_stream_open(&stream, bytes, size)) return false;
        src->kind = AUDIO_SOURCE_QOA;
        src->qoa_bytes = bytes;
        src->qoa_size = size;
        src->frames = qoa_samples_held(stream.channels, stream.samples, size);
        src->sample_rate = stream.sample_rate;
        src->channels = stream.channels;
    } else {
        AudioPcmDesc d;
        if (!audio_wav_parse(bytes, size, &d) || !pcm16_ok(&d)) return false;
        src->kind = AUDIO_SOURCE_PCM;
        src->samples = d.samples;
        src->owns_samples = 0;
        src->frames = d.frames;
        src->sample_rate = d.sample_rate;
        src->channels = d.channels;
    }
    src->ready = 1;
    return true;
}

u64 audio_source_create_clip(AudioSystem* s, AssetSystem* assets, const char* path) {
    if (!s || !assets || !path) return 0;
    audio_source_set_assets(s, assets);
    AssetLoadDesc d = {};
    d.path = path;
    d.type_name = "AudioClipBlobAsset";
    u64 asset = asset_load(assets, &d);
    if (!asset) return 0;
    for (u32 i = 0; i < s->sources.count; i++) {
        AudioSource* src = (AudioSource*)s->sources.items + i;
        if (src->asset != asset) continue;
        asset_release(assets, asset);
        src->refcount++;
        return audio_source_at(s, i);
    }
    if (!pool_has_room(s)) {
        asset_release(assets, asset);
        return 0;
    }
    AudioSource src = {};
    src.refcount = 1;
    src.asset = asset;
    if (asset_is_ready(assets, asset)) {
        const AudioClipBlobAsset* clip = (const AudioClipBlobAsset*)asset_get_blob(assets, asset);
        if (clip) source_fill_clip(s, &src, clip);
    }
    return source_add(s, &src);
}

u64 audio_source_create_clip_ref(AudioSystem* s, AssetSystem* assets, const BlobAssetRef* ref) {
    if (!s || !assets || !ref || handle_generation(ref->handle) == 0) return 0;
    const char* path = asset_get_path(assets, ref->handle);
    return path ? audio_source_create_clip(s, assets, path) : 0;
}

void audio_clip_load_pcm(AudioPcmDesc* out, const AudioClipBlobAsset* clip, AssetSystem* assets, Allocator* allocator) {
    *out = {};
    u32 size = 0;
    const u8* bytes = (const u8*)asset_ref_bytes(assets, &clip->audio, &size);
    if (!bytes || size == 0) return;
    if (clip->file_format == AUDIO_FORMAT_QOA) {
        u32 frames = 0, channels = 0, rate = 0;
        i16* pcm = audio_qoa_decode(bytes, size, allocator, &frames, &channels, &rate);
        if (!pcm) return;
        audio_pcm16_desc(out, pcm, frames, channels, rate);
        return;
    }
    AudioPcmDesc d;
    if (audio_wav_parse(bytes, size, &d) && pcm16_ok(&d)) *out = d;
}

// Voices started while the clip loaded took the output's rate for their step and had no QOA
// decoder to make: they get both now that the source knows what it holds.
static void source_ready_voices(AudioSystem* s, u64 h, const AudioSource* src) {
    for (u32 i = 0; i < s->voices.count; i++) {
        AudioVoice* v = (AudioVoice*)s->voices.items + i;
        if (v->source != h) continue;
        audio_voice_set_rate(s, audio_voice_at(s, i), v->rate);
        if (src->kind != AUDIO_SOURCE_QOA || v->decoder) continue;
        v->decoder = qoa_voice_decoder_get(s, src->qoa_bytes, src->qoa_size, src->channels, src->qoa_file);
        if (!v->decoder) QV_LOG_WARN("engine", "audio: QOA voice decode init failed, will play silent");
    }
}

// Fills the clip sources that wait for a loaded clip; `warn` logs each one that cannot be filled.
static void sources_fill_waiting(AudioSystem* s, bool warn) {
    AssetSystem* assets = s->assets;
    for (u32 i = 0; i < s->sources.count; i++) {
        AudioSource* src = (AudioSource*)s->sources.items + i;
        if (src->ready || handle_generation(src->asset) == 0 || !asset_is_ready(assets, src->asset)) continue;
        const AudioClipBlobAsset* clip = (const AudioClipBlobAsset*)asset_get_blob(assets, src->asset);
        if (!clip) {
            if (warn) QV_LOG_WARN("engine", "audio: source asset failed to load");
        } else if (!source_fill_clip(s, src, clip)) {
            if (warn) QV_LOG_WARN("engine", "audio: source asset produced no playable data");
        } else {
            source_ready_voices(s, audio_source_at(s, i), src);
        }
    }
}

void audio_system_resolve_sources(AudioSystem* s, AssetSystem* assets) {
    audio_source_set_assets(s, assets);
    sources_fill_waiting(s, true);
}

// ---- Reloads ----

// A filled clip source back to the state of one whose clip still loads, its voices' decoders
// returned to the pool (they read the bytes): the mixer skips its voices until it is filled again.
static void source_unfill(AudioSystem* s, u64 h, AudioSource* src) {
    for (u32 i = 0; i < s->voices.count; i++) {
        AudioVoice* v = (AudioVoice*)s->voices.items + i;
        if (v->source != h) continue;
        qoa_voice_decoder_put(s, v->decoder);
        v->decoder = nullptr;
    }
    src->kind = AUDIO_SOURCE_PCM;
    src->samples = nullptr;
    src->qoa_bytes = nullptr;
    src->qoa_size = 0;
    src->frames = 0;
    src->sample_rate = 0;
    src->channels = 0;
    src->ready = 0;
}

// New data for a clip or for a raw file. Before the swap (phase 0) the clip sources that point
// into the bytes about to be freed let go of them: those of the clip itself (its old sound is
// released after the swap), and those whose samples or QOA stream lie in the file's bytes. After
// it (phase 1) every waiting clip source is filled from what is there now; one that cannot be
// waits for audio_system_resolve_sources, which warns about it.
static void on_sound_change(AssetSystem* assets, AssetHandle h, u32 phase, void* user) {
    AudioSystem* s = (AudioSystem*)user;
    if (phase != 0) {
        sources_fill_waiting(s, false);
        return;
    }
    BlobAssetRef ref = {};
    ref.handle = h;
    u32 size = 0;
    const u8* bytes = (const u8*)asset_ref_bytes(assets, &ref, &size);
    for (u32 i = 0; i < s->sources.count; i++) {
        AudioSource* src = (AudioSource*)s->sources.items + i;
        if (handle_generation(src->asset) == 0 || !src->ready) continue;
        const u8* p = (const u8*)(src->kind == AUDIO_SOURCE_QOA ? src->qoa_bytes : src->samples);
        if (src->asset == h || (bytes && p >= bytes && p < bytes + size)) source_unfill(s, audio_source_at(s, i), src);
    }
}

void audio_source_set_assets(AudioSystem* s, AssetSystem* assets) {
    if (s->assets == assets) return;
    if (s->assets) asset_remove_change_listener(s->assets, on_sound_change, s);
    s->assets = assets;
    if (!assets) return;
    asset_add_change_listener(assets, blob_type_hash("AudioClipBlobAsset"), on_sound_change, s);
    asset_add_change_listener(assets, 0, on_sound_change, s);  // a clip's sound is loaded raw, of no type
}

// ---- References and queries ----

void audio_source_retain(AudioSystem* s, u64 h) {
    if (AudioSource* src = audio_source_get(s, h)) src->refcount++;
}

void audio_source_release(AudioSystem* s, u64 h) {
    AudioSource* src = audio_source_get(s, h);
    if (!src) return;
    if (src->refcount > 1) {
        src->refcount--;
        return;
    }
    Allocator* a = src->allocator ? src->allocator : s->allocator;
    if (src->owns_samples && src->samples) a->free(a->user, (void*)src->samples);
    if (src->kind == AUDIO_SOURCE_STREAM && src->ring.data) a->free(a->user, src->ring.data);
    // The file's windows go only once no read writes into them any more.
    if (src->qoa_file) audio_qoa_file_free(src->qoa_file);
    if (handle_generation(src->asset) != 0 && s->assets) asset_release(s->assets, src->asset);
    HandleArray* p = &s->sources;
    handle_array_remove(p->slots, p->items, p->dense_to_slot, &p->count, &p->free_head, p->slot_count,
                        sizeof(AudioSource), h);
}

u32 audio_source_refcount(AudioSystem* s, u64 h) {
    AudioSource* src = audio_source_get(s, h);
    return src ? src->refcount : 0;
}

u32 audio_source_sample_rate(AudioSystem* s, u64 h) {
    AudioSource* src = audio_source_get(s, h);
    return src ? src->sample_rate : 0;
}

u32 audio_source_resident_bytes(AudioSystem* s, u64 h) {
    AudioSource* src = audio_source_get(s, h);
    if (!src) return 0;
    return src->qoa_file ? 2 * src->qoa_file->window_bytes : src->qoa_size;
}

// ---- Push streams ----

static AudioSource* stream_get(AudioSystem* s, u64 h) {
    AudioSource* src = audio_source_get(s, h);
    return src && src->kind == AUDIO_SOURCE_STREAM && src->ring.capacity ? src : nullptr;
}

void audio_stream_write(AudioSystem* s, u64 h, const void* bytes, u32 size) {
    AudioSource* src = stream_get(s, h);
    if (src && bytes) ring_write(&src->ring, bytes, size);
}

void audio_stream_finish(AudioSystem* s, u64 h) {
    if (AudioSource* src = audio_source_get(s, h)) src->ended = 1;
}

void audio_stream_clear(AudioSystem* s, u64 h) {
    AudioSource* src = stream_get(s, h);
    if (!src) return;
    src->ring.write = src->ring.read = 0;
    memset(src->ring.data, 0, src->ring.capacity);
}

u32 audio_stream_buffered_frames(AudioSystem* s, u64 h) {
    AudioSource* src = stream_get(s, h);
    return src ? ring_count(&src->ring) / (src->channels * 2) : 0;
}

u32 audio_stream_free_bytes(AudioSystem* s, u64 h) {
    AudioSource* src = stream_get(s, h);
    return src ? ring_free(&src->ring) : 0;
}

u32 audio_stream_has_data(AudioSystem* s, u64 h) {
    AudioSource* src = stream_get(s, h);
    return src && ring_count(&src->ring) > src->ring.frame ? 1 : 0;
}

u32 audio_stream_dropped_frames(AudioSystem* s, u64 h) {
    AudioSource* src = audio_source_get(s, h);
    return src ? src->dropped : 0;
}
