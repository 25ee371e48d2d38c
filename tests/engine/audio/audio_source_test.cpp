// Audio sources: PCM copies and the 16-bit rule, in-memory QOA refusals, push-stream ring sizes
// and writes, the pool limit, reference counts, and clip assets loaded through a real asset
// system from files (WAV and QOA clips, one source per clip, the 8-bit and OGG clips that never
// play, QOA streams shorter than their header).
#include "engine/audio/audio_source.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "engine/assets/assets.h"
#include "engine/audio/audio_test_support.h"
#include "engine/audio/audio_voice.h"
#include "lib/blob_asset.h"
#include "os/os_folder.h"
#include "os/os_thread.h"
#include "os/os_time.h"
#include "support/test_log_capture.h"

namespace {

// A WAV file of mono samples at 8000 Hz and `bits` per sample (8 or 16), as a string of bytes.
std::string wav_bytes_of(const std::vector<i16>& pcm, u32 bits) {
    u32 frames = (u32)pcm.size();
    std::vector<u8> narrow(frames);
    for (u32 i = 0; i < frames; i++) narrow[i] = (u8)((pcm[i] >> 8) + 128);
    AudioPcmDesc d;
    audio_pcm16_desc(&d, pcm.data(), frames, 1, 8000);
    if (bits == 8) {
        d.bits_per_sample = 8;
        d.block_align = 1;
        d.byte_rate = 8000;
        d.samples = narrow.data();
        d.data_bytes = frames;
    }
    std::string out(d.data_bytes + 44, '\0');
    EXPECT_EQ(audio_wav_write_to(&d, out.data(), out.size()), out.size());
    return out;
}

std::string wav_bytes(u32 frames, u32 bits) {
    return wav_bytes_of(test_sine(frames, 1, 8000), bits);
}

// A cooked clip naming its sound file.
std::string clip_blob(const char* sound, u32 format) {
    TestArena arena;
    BlobBuilder b;
    blob_builder_init(&b, arena.arena, 0);
    AudioClipBlobAsset* root = (AudioClipBlobAsset*)blob_builder_alloc(&b, sizeof(AudioClipBlobAsset), 8);
    root->file_format = format;
    root->volume = 1.0f;
    blob_builder_string(&b, &root->audio.path, sound, (u32)strlen(sound));
    blob_write_header(&root->header, &b, "AudioClipBlobAsset");
    std::string out(b.size, '\0');
    blob_builder_finish_into(&b, out.data());
    return out;
}

void put(const std::string& path, const std::string& bytes) {
    os_directory_create(path.substr(0, path.rfind('/')).c_str());
    ASSERT_EQ(os_write_file(path.c_str(), bytes.data(), bytes.size()), 1u);
}

// An asset system over a temporary working directory holding cooked clips and their sounds. A
// clip names its sound without the extension, as the audio cook writes it: the clip's format adds
// ".wav" or ".qoa" (an Ogg clip is cooked to WAV, so it looks for ".wav" too).
struct ClipAssets {
    TestFolder folder;
    std::string old_dir;
    AssetSystem* assets = nullptr;
    ClipAssets() {
        char buf[4096];
        old_dir = getcwd(buf, sizeof buf);
        EXPECT_EQ(chdir(folder.dir.c_str()), 0);
        put("cooked/wav_clip.qva", clip_blob("sounds/w16", AUDIO_FORMAT_WAV));
        put("assets/sounds/w16.wav", wav_bytes(1000, 16));
        put("cooked/qoa_clip.qva", clip_blob("sounds/q", AUDIO_FORMAT_QOA));
        folder.qoa("assets/sounds/q.qoa", test_sine(3000, 2, 22050), 2, 22050);
        put("cooked/wav8_clip.qva", clip_blob("sounds/w8", AUDIO_FORMAT_WAV));
        put("assets/sounds/w8.wav", wav_bytes(1000, 8));
        put("cooked/ogg_clip.qva", clip_blob("sounds/music", AUDIO_FORMAT_OGG));
        put("assets/sounds/music.wav", std::string("OggS\0\2") + std::string(200, '\1'));
        AssetSystemCreateDesc d = {};
        assets = asset_system_create(&d);
    }
    ~ClipAssets() {
        asset_system_destroy(assets);
        EXPECT_EQ(chdir(old_dir.c_str()), 0);
    }
    void settle() {
        for (u32 i = 0; i < 1000000 && !asset_system_is_idle(assets); i++) {
            asset_system_tick(assets);
            os_yield();
        }
        asset_system_tick(assets);
    }
};

}  // namespace

TEST(AudioSource, pcm_sources_copy_sixteen_bit_samples_and_refuse_other_depths) {
    AudioNoDevice t;
    std::vector<i16> pcm = test_sine(100, 2, 48000);
    AudioPcmDesc d;
    audio_pcm16_desc(&d, pcm.data(), 100, 2, 48000);
    u64 h = audio_source_create_pcm(&t.system, &d, t.arena.get());
    ASSERT_NE(h, 0u);
    AudioSource* src = audio_source_get(&t.system, h);
    EXPECT_NE(src->samples, (const void*)pcm.data());
    EXPECT_EQ(memcmp(src->samples, pcm.data(), pcm.size() * 2), 0);
    EXPECT_EQ(audio_source_sample_rate(&t.system, h), 48000u);
    EXPECT_EQ(audio_source_resident_bytes(&t.system, h), 0u);
    // An 8-bit descriptor would be copied at two bytes a sample, past the end of its data.
    TestLogCapture log;
    d.bits_per_sample = 8;
    EXPECT_EQ(audio_source_create_pcm(&t.system, &d, t.arena.get()), 0u);
    EXPECT_EQ(log.last(), "audio_source_create_pcm: 8 bits per sample; only 16-bit PCM plays");
    // References: the creator's, one retained, both released frees the slot.
    audio_source_retain(&t.system, h);
    EXPECT_EQ(audio_source_refcount(&t.system, h), 2u);
    audio_source_release(&t.system, h);
    audio_source_release(&t.system, h);
    EXPECT_EQ(audio_source_get(&t.system, h), nullptr);
    EXPECT_EQ(audio_source_refcount(&t.system, h), 0u);
    audio_source_release(&t.system, h);  // stale: nothing
}

TEST(AudioSource, qoa_payload_refusals_and_the_pool_limit) {
    AudioSystemDesc desc = {};
    desc.max_sources = 2;
    AudioNoDevice t(&desc);
    TestLogCapture log;
    EXPECT_EQ(audio_source_from_qoa(&t.system, nullptr, 10), 0u);
    EXPECT_EQ(log.last(), "audio_source_from_qoa: empty qoa payload");
    u8 junk[32] = {'q', 'o', 'a', 'x'};
    EXPECT_EQ(audio_source_from_qoa(&t.system, junk, sizeof junk), 0u);
    EXPECT_EQ(log.last(), "audio_source_from_qoa: not a qoa stream");
    std::vector<i16> pcm = test_sine(6000, 1, 32000);
    u32 size = 0;
    u8* qoa = audio_qoa_encode(pcm.data(), 6000, 1, 32000, t.arena.get(), &size);
    u64 a = audio_source_from_qoa(&t.system, qoa, size);
    ASSERT_NE(a, 0u);
    EXPECT_EQ(audio_source_get(&t.system, a)->frames, 6000u);
    EXPECT_EQ(audio_source_resident_bytes(&t.system, a), size);
    AudioStreamDesc sd = {48000, 1, AUDIO_STREAM_BYTES, 64, 0.0f, t.arena.get()};
    EXPECT_NE(audio_source_create_stream(&t.system, &sd), 0u);
    EXPECT_EQ(audio_source_from_qoa(&t.system, qoa, size), 0u);
    EXPECT_EQ(log.last(), "audio: source pool full");
    EXPECT_EQ(audio_source_at(&t.system, 0), a);
    EXPECT_EQ(audio_source_at(&t.system, 2), 0u);
}

TEST(AudioSource, push_stream_rings_and_writes) {
    AudioNoDevice t;
    struct Case {
        const char* what;
        AudioStreamDesc desc;
        u32 ring_bytes, max_buffered;
    };
    const Case cases[] = {
        {"latency 0.05 s at 48000, stereo", {48000, 2, AUDIO_STREAM_LATENCY, 0, 0.05f, t.arena.get()}, 19204, 2400},
        {"1001 bytes of stereo round down", {48000, 2, AUDIO_STREAM_BYTES, 1001, 0.0f, t.arena.get()}, 1000, 0},
        {"channels 0 count as 1", {8000, 0, AUDIO_STREAM_BYTES, 7, 0.0f, t.arena.get()}, 6, 0},
        {"a latency below a frame keeps one", {8000, 1, AUDIO_STREAM_LATENCY, 0, 0.0f, t.arena.get()}, 6, 1},
        {"rate 0 is the output's rate", {0, 1, AUDIO_STREAM_LATENCY, 0, 0.05f, t.arena.get()}, 8822, 2205},
    };
    for (const Case& c : cases) {
        u64 h = audio_source_create_stream(&t.system, &c.desc);
        ASSERT_NE(h, 0u) << c.what;
        AudioSource* src = audio_source_get(&t.system, h);
        EXPECT_EQ(src->ring.capacity, c.ring_bytes) << c.what;
        EXPECT_EQ(src->max_buffered, c.max_buffered) << c.what;
        EXPECT_EQ(src->kind, (u32)AUDIO_SOURCE_STREAM);
        audio_source_release(&t.system, h);
    }
    // Channel counts whose frame of 16-bit samples does not fit 32 bits make no stream.
    const AudioStreamDesc wide[] = {{8000, 0x80000000u, AUDIO_STREAM_BYTES, 64, 0.0f, t.arena.get()},
                                    {8000, 0x80000001u, AUDIO_STREAM_BYTES, 64, 0.0f, t.arena.get()},
                                    {8000, 0xffffffffu, AUDIO_STREAM_BYTES, 64, 0.0f, t.arena.get()},
                                    {8000, 0x80000000u, AUDIO_STREAM_LATENCY, 0, 0.05f, t.arena.get()}};
    for (const AudioStreamDesc& d : wide)
        EXPECT_EQ(audio_source_create_stream(&t.system, &d), 0u) << d.channels << " channels, mode " << d.mode;
    AudioStreamDesc mono = {8000, 1, AUDIO_STREAM_BYTES, 20, 0.0f, t.arena.get()};
    u64 h = audio_source_create_stream(&t.system, &mono);
    const u8 bytes[40] = {1, 2, 3, 4, 5};
    audio_stream_write(&t.system, h, bytes, 5);
    EXPECT_EQ(audio_stream_buffered_frames(&t.system, h), 2u);
    EXPECT_EQ(audio_stream_free_bytes(&t.system, h), 20u - 2 - 4);
    EXPECT_EQ(audio_stream_has_data(&t.system, h), 1u);
    // More than the ring holds: only the newest that fit stay.
    audio_stream_write(&t.system, h, bytes, 40);
    EXPECT_EQ(audio_stream_buffered_frames(&t.system, h), 9u);
    audio_stream_clear(&t.system, h);
    EXPECT_EQ(audio_stream_buffered_frames(&t.system, h), 0u);
    EXPECT_EQ(audio_stream_has_data(&t.system, h), 0u);
    audio_stream_finish(&t.system, h);
    EXPECT_EQ(audio_source_get(&t.system, h)->ended, 1u);
}

TEST(AudioSource, clip_assets_resolve_to_pcm_or_qoa_and_share_one_source_per_clip) {
    ClipAssets files;
    AudioNoDevice t;
    u64 wav = audio_source_create_clip(&t.system, files.assets, "wav_clip.qva");
    u64 qoa = audio_source_create_clip(&t.system, files.assets, "qoa_clip.qva");
    ASSERT_NE(wav, 0u);
    ASSERT_NE(qoa, 0u);
    EXPECT_EQ(audio_source_create_clip(&t.system, files.assets, "wav_clip.qva"), wav);
    EXPECT_EQ(audio_source_refcount(&t.system, wav), 2u);
    files.settle();
    TestLogCapture log;
    audio_system_resolve_sources(&t.system, files.assets);
    EXPECT_TRUE(log.lines.empty()) << log.last();
    AudioSource* w = audio_source_get(&t.system, wav);
    ASSERT_EQ(w->ready, 1u);
    EXPECT_EQ(w->kind, (u32)AUDIO_SOURCE_PCM);
    EXPECT_EQ(w->frames, 1000u);
    EXPECT_EQ(w->sample_rate, 8000u);
    EXPECT_EQ(w->owns_samples, 0u);
    AudioSource* q = audio_source_get(&t.system, qoa);
    ASSERT_EQ(q->ready, 1u);
    EXPECT_EQ(q->kind, (u32)AUDIO_SOURCE_QOA);
    EXPECT_EQ(q->frames, 3000u);
    EXPECT_EQ(q->channels, 2u);
    // Releasing once keeps the shared source; the second release frees it and its asset.
    audio_source_release(&t.system, wav);
    EXPECT_NE(audio_source_get(&t.system, wav), nullptr);
    u64 again = audio_source_create_clip(&t.system, files.assets, "qoa_clip.qva");
    EXPECT_EQ(again, qoa);
    audio_source_release(&t.system, wav);
    EXPECT_EQ(audio_source_get(&t.system, wav), nullptr);
    // A clip made while its asset is loaded (held elsewhere) is filled at once.
    AssetLoadDesc keep_desc = {};
    keep_desc.path = "qoa_clip.qva";
    AssetHandle keep = asset_load(files.assets, &keep_desc);
    audio_source_release(&t.system, qoa);
    audio_source_release(&t.system, qoa);
    EXPECT_EQ(audio_source_get(&t.system, qoa), nullptr);
    u64 fresh = audio_source_create_clip(&t.system, files.assets, "qoa_clip.qva");
    ASSERT_NE(fresh, 0u);
    EXPECT_EQ(audio_source_get(&t.system, fresh)->ready, 1u);
    asset_release(files.assets, keep);
    qoa = fresh;

    // Whole PCM from clips: QOA decoded, WAV in place.
    const AudioClipBlobAsset* qclip =
        (const AudioClipBlobAsset*)asset_get_blob(files.assets, audio_source_get(&t.system, qoa)->asset);
    AudioPcmDesc d;
    audio_clip_load_pcm(&d, qclip, files.assets, t.arena.get());
    EXPECT_EQ(d.valid, 1u);
    EXPECT_EQ(d.frames, 3000u);
    EXPECT_EQ(d.channels, 2u);
    EXPECT_EQ(d.bits_per_sample, 16u);
    EXPECT_EQ(d.byte_rate, 2u * 22050 * 2);
    EXPECT_EQ(d.data_bytes, 3000u * 4);
}

// A voice may start on a clip that still loads: it waits, then plays the clip as a voice started
// after the load would (its step from the clip's rate, a decoder for a QOA clip).
TEST(AudioSource, voices_started_while_a_clip_loads_play_it_at_its_rate_once_it_resolves) {
    ClipAssets files;
    AudioNoDevice t;
    struct Case {
        const char* what;
        const char* clip;
    };
    const Case cases[] = {
        {"a WAV clip at 8000 Hz", "wav_clip.qva"},
        {"a QOA clip at 22050 Hz", "qoa_clip.qva"},
    };
    audio_bus_set_tap(&t.system, AUDIO_BUS_MASTER, 1);
    for (const Case& c : cases) {
        u64 src = audio_source_create_clip(&t.system, files.assets, c.clip);
        ASSERT_EQ(audio_source_get(&t.system, src)->ready, 0u) << c.what;
        u64 early = audio_voice_play(&t.system, src, nullptr);
        files.settle();
        audio_system_resolve_sources(&t.system, files.assets);
        u64 late = audio_voice_play(&t.system, src, nullptr);
        AudioVoice* v = audio_voice_get(&t.system, early);
        EXPECT_EQ(v->step, audio_voice_get(&t.system, late)->step) << c.what;
        audio_voice_remove(&t.system, late);
        audio_mix(&t.system, 0.01f, 441);
        u32 frames = 0;
        const f32* tap = audio_bus_tap_read(&t.system, AUDIO_BUS_MASTER, &frames);
        f32 peak = 0.0f;
        for (u32 i = 0; i < 2 * frames; i++) peak = fmaxf(peak, fabsf(tap[i]));
        EXPECT_GT(peak, 0.2f) << c.what << " is heard";
        audio_voice_remove(&t.system, early);
        audio_source_release(&t.system, src);
    }
}

TEST(AudioSource, eight_bit_and_ogg_clips_never_play_and_warn_at_every_resolve) {
    ClipAssets files;
    AudioNoDevice t;
    u64 narrow = audio_source_create_clip(&t.system, files.assets, "wav8_clip.qva");
    u64 ogg = audio_source_create_clip(&t.system, files.assets, "ogg_clip.qva");
    files.settle();
    for (u32 round = 0; round < 2; round++) {
        TestLogCapture log;
        audio_system_resolve_sources(&t.system, files.assets);
        u32 warnings = 0;
        for (const auto& line : log.lines) warnings += line.message == "audio: source asset produced no playable data";
        EXPECT_EQ(warnings, 2u);
    }
    EXPECT_EQ(audio_source_get(&t.system, narrow)->ready, 0u);
    EXPECT_EQ(audio_source_get(&t.system, ogg)->ready, 0u);
    // The whole-clip read refuses the 8-bit file too (it would read two bytes per one-byte sample).
    const AudioClipBlobAsset* clip =
        (const AudioClipBlobAsset*)asset_get_blob(files.assets, audio_source_get(&t.system, narrow)->asset);
    AudioPcmDesc d;
    d.valid = 1;
    audio_clip_load_pcm(&d, clip, files.assets, t.arena.get());
    EXPECT_EQ(d.valid, 0u);
}

namespace {

// Mono sound at one constant level, as a WAV or QOA file's bytes: what a reload puts in.
std::string source_reload_sound(i16 level, u32 frames, u32 format) {
    std::vector<i16> pcm(frames, level);
    if (format != AUDIO_FORMAT_QOA) return wav_bytes_of(pcm, 16);
    TestArena arena;
    u32 size = 0;
    u8* bytes = audio_qoa_encode(pcm.data(), frames, 1, 8000, arena.get(), &size);
    EXPECT_NE(bytes, nullptr);
    return std::string((const char*)bytes, size);
}

void* source_reload_heap_copy(AssetSystem* assets, const std::string& bytes) {
    void* p = asset_heap_alloc(assets, bytes.size());
    EXPECT_NE(p, nullptr);
    memcpy(p, bytes.data(), bytes.size());
    return p;
}

}  // namespace

// The bytes a clip source plays go when its sound is reloaded, or when its clip is reloaded to
// name another sound (the old one is released). Its voices go on with the new bytes or fall
// silent; they never read the freed ones, also once the heap has given that memory out again.
TEST(AudioSource, voices_on_a_reloaded_clip_play_the_new_sound_or_silence_never_the_freed_bytes) {
    ClipAssets files;
    AudioNoDevice t;
    enum { RELOAD_SOUND, RELOAD_CLIP };
    struct Case {
        const char* what;
        const char* clip;
        u32 format;
        u32 reload;
    };
    const Case cases[] = {
        {"a WAV clip's sound reloaded", "wav_clip.qva", AUDIO_FORMAT_WAV, RELOAD_SOUND},
        {"a QOA clip's sound reloaded", "qoa_clip.qva", AUDIO_FORMAT_QOA, RELOAD_SOUND},
        {"a WAV clip reloaded naming another sound", "wav_clip.qva", AUDIO_FORMAT_WAV, RELOAD_CLIP},
        {"a QOA clip reloaded naming another sound", "qoa_clip.qva", AUDIO_FORMAT_QOA, RELOAD_CLIP},
    };
    audio_bus_set_tap(&t.system, AUDIO_BUS_MASTER, 1);
    // One mix: every sample is the new sound's level (a mono voice at the centre: times
    // cos(pi / 4) on each channel), or silence where that is allowed.
    auto heard = [&](const char* what, i16 level, bool silence_ok) {
        audio_mix(&t.system, 0.01f, 441);
        u32 frames = 0;
        const f32* tap = audio_bus_tap_read(&t.system, AUDIO_BUS_MASTER, &frames);
        ASSERT_EQ(frames, 441u);
        f32 want = 0.70710678f * level / 32768.0f;
        u32 wrong = 0;
        for (u32 i = 0; i < 2 * frames; i++) wrong += fabsf(tap[i] - want) > 0.01f && !(silence_ok && tap[i] == 0.0f);
        EXPECT_EQ(wrong, 0u) << what << ": first sample " << tap[0] << ", want " << want;
    };
    for (const Case& c : cases) {
        u64 src = audio_source_create_clip(&t.system, files.assets, c.clip);
        files.settle();
        audio_system_resolve_sources(&t.system, files.assets);
        ASSERT_EQ(audio_source_get(&t.system, src)->ready, 1u) << c.what;
        AudioVoiceParams params = {};
        params.loop = 1;
        u64 voice = audio_voice_play(&t.system, src, &params);
        audio_mix(&t.system, 0.01f, 441);
        AssetHandle clip = audio_source_get(&t.system, src)->asset;
        BlobAssetRef sound = ((const AudioClipBlobAsset*)asset_get_blob(files.assets, clip))->audio;
        const i16 levels[] = {8000, -12000};
        if (c.reload == RELOAD_SOUND) {
            // Twice: the second reload frees bytes of the asset heap, which is then filled with
            // small blocks (smaller free blocks are given out first) until one lands in them.
            for (u32 round = 0; round < 2; round++) {
                u32 old_size = 0;
                const u8* old = (const u8*)asset_ref_bytes(files.assets, &sound, &old_size);
                std::string next = source_reload_sound(levels[round], 2000, c.format);
                asset_replace_data(files.assets, sound.handle, source_reload_heap_copy(files.assets, next),
                                   (u32)next.size());
                std::vector<void*> fill;
                bool covered = round == 0;
                for (u32 k = 0; k < 8192 && !covered; k++) {
                    u8* p = (u8*)asset_heap_alloc(files.assets, 256);
                    if (!p) break;
                    memset(p, 0x7f, 256);
                    fill.push_back(p);
                    covered = p + 256 > old + 64 && p < old + old_size;
                }
                EXPECT_TRUE(covered) << c.what << ": the freed bytes were given out again";
                heard(c.what, levels[round], false);
                for (void* p : fill) asset_heap_free(files.assets, p);
            }
        } else {
            put(c.format == AUDIO_FORMAT_QOA ? "assets/sounds/other.qoa" : "assets/sounds/other.wav",
                source_reload_sound(levels[0], 2000, c.format));
            std::string record = clip_blob("sounds/other", c.format);
            const void* old_record = asset_get_blob(files.assets, clip);
            asset_replace_data(files.assets, clip, source_reload_heap_copy(files.assets, record), (u32)record.size());
            EXPECT_EQ(asset_get_blob(files.assets, clip), old_record) << c.what << ": kept until the new sound loads";
            files.settle();
            heard(c.what, levels[0], true);  // the old sound has gone
            audio_system_resolve_sources(&t.system, files.assets);
            heard(c.what, levels[0], false);
        }
        audio_voice_remove(&t.system, voice);
        audio_source_release(&t.system, src);
    }
}

// A QOA payload or clip sound cut in its tenth frame while its header still counts twelve: the
// source ends after the nine whole frames, so a voice on it ends there and a looping one comes
// back to the start, instead of playing the missing frames as silence.
TEST(AudioSource, a_qoa_stream_shorter_than_its_header_ends_at_its_last_whole_frame) {
    ClipAssets files;
    AudioNoDevice t;
    const u32 frames = 5120 * 12, whole = 5120 * 9;
    std::string bytes = test_qoa_sine_bytes(frames);
    ASSERT_FALSE(bytes.empty());
    u32 frame_bytes = audio_qoa_frame_bytes(1, 5120);
    const u32 cuts[] = {AUDIO_QOA_HEADER_SIZE + frame_bytes * 9 + frame_bytes / 2,
                        AUDIO_QOA_HEADER_SIZE + frame_bytes * 9};
    put("assets/sounds/cut.qoa", bytes.substr(0, cuts[0]));
    put("cooked/cut_clip.qva", clip_blob("sounds/cut", AUDIO_FORMAT_QOA));
    struct Case {
        const char* what;
        u64 source;
    };
    const Case cases[] = {
        {"payload cut in a frame", audio_source_from_qoa(&t.system, bytes.data(), cuts[0])},
        {"payload cut after a frame", audio_source_from_qoa(&t.system, bytes.data(), cuts[1])},
        {"clip sound cut in a frame", audio_source_create_clip(&t.system, files.assets, "cut_clip.qva")},
    };
    files.settle();
    audio_system_resolve_sources(&t.system, files.assets);
    audio_bus_set_tap(&t.system, AUDIO_BUS_MASTER, 1);
    for (const Case& c : cases) {
        AudioSource* src = audio_source_get(&t.system, c.source);
        ASSERT_NE(src, nullptr) << c.what;
        ASSERT_EQ(src->ready, 1u) << c.what;
        EXPECT_EQ(src->frames, whole) << c.what;
        u64 once = audio_voice_play(&t.system, c.source, nullptr);
        audio_mix(&t.system, 0.0f, whole + 200);
        EXPECT_EQ(audio_voice_get(&t.system, once), nullptr) << c.what << ": ends after its whole frames";
        AudioVoiceParams looping = {};
        looping.loop = 1;
        u64 again = audio_voice_play(&t.system, c.source, &looping);
        audio_mix(&t.system, 0.0f, whole + 1000);
        u32 n = 0;
        const f32* tap = audio_bus_tap_read(&t.system, AUDIO_BUS_MASTER, &n);
        f32 loudest = 0.0f;
        for (u32 i = whole; i < n; i++) loudest = fmaxf(loudest, fabsf(tap[2 * i]));
        EXPECT_GT(loudest, 0.1f) << c.what << ": the loop starts again after the whole frames";
        audio_voice_remove(&t.system, again);
        audio_source_release(&t.system, c.source);
    }
}
