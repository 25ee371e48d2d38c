// The mixer's voice part: pan and spatial gains, distance attenuation, the per-sample gain ramp,
// the end-of-data tail, push streams waiting for data, culling to the loudest voices, QOA voices
// mixing as their decoded PCM, what an empty mix sends, a mix whose buffers cannot grow, and a
// mix of voices heard on a real PulseAudio null sink.
#include <gtest/gtest.h>

#include "engine/audio/audio_mix_output.h"
#include "engine/audio/audio_source.h"
#include "engine/audio/audio_test_support.h"
#include "engine/audio/audio_voice.h"
#include "os/os_audio.h"
#include "os/os_time.h"

namespace {

// A source of `frames` frames holding one value on every sample.
u64 dc_source(AudioNoDevice& t, u32 frames, i16 value, u32 channels = 1) {
    std::vector<i16> pcm((size_t)frames * channels, value);
    AudioPcmDesc d;
    audio_pcm16_desc(&d, pcm.data(), frames, channels, t.system.sample_rate);
    return audio_source_create_pcm(&t.system, &d, t.arena.get());
}

// The heap of a system whose buffer growth can be made to fail (an allocation the heap refuses).
struct MixGrowthHeap {
    CountingAllocator heap;
    Allocator a = {};
    bool refuse = false;
    MixGrowthHeap() {
        a.alloc = [](void* u, u64 size, u64 align, u32 zero) {
            CountingAllocator* h = &((MixGrowthHeap*)u)->heap;
            return h->a.alloc(h, size, align, zero);
        };
        a.realloc = [](void* u, void* old, u64 size, u32 zero) -> void* {
            MixGrowthHeap* m = (MixGrowthHeap*)u;
            return m->refuse ? nullptr : m->heap.a.realloc(&m->heap, old, size, zero);
        };
        a.free = [](void* u, void* p) { ((MixGrowthHeap*)u)->heap.a.free(&((MixGrowthHeap*)u)->heap, p); };
        a.user = this;
    }
};

}  // namespace

TEST(AudioMix, pan_spatial_placement_and_attenuation) {
    AudioNoDevice t;
    u64 src = dc_source(t, 1000, 1000);
    struct Case {
        const char* what;
        AudioVoiceParams p;
        f32 left, right, attenuation;
    };
    AudioVoiceParams centre = {}, left = {}, east = {}, ahead = {}, far = {}, edge = {}, linear = {}, none = {};
    left.pan = -1.0f;
    east.spatial = 1, east.location[0] = 10.0f, east.atten = AUDIO_ATTEN_NONE;
    ahead.spatial = 1, ahead.location[2] = -10.0f, ahead.atten = AUDIO_ATTEN_NONE;
    far.spatial = 1, far.location[2] = -50.0f;
    edge.spatial = 1, edge.location[2] = -100.0f;
    linear.spatial = 1, linear.location[2] = -52.5f, linear.atten = AUDIO_ATTEN_LINEAR;
    none.spatial = 1, none.location[2] = -500.0f, none.atten = AUDIO_ATTEN_NONE;
    const Case cases[] = {
        {"centre pan is equal power", centre, 0.7071068f, 0.7071068f, 1.0f},
        {"pan -1 is all left", left, 1.0f, 0.0f, 1.0f},
        {"spatial to the right", east, 0.2f, 1.0f, 1.0f},
        {"spatial straight ahead", ahead, 0.6f, 0.6f, 1.0f},
        {"inverse at 50 of 5..100", far, 0.6f * 0.05f, 0.6f * 0.05f, 0.05f},
        {"inverse at 100", edge, 0.0f, 0.0f, 0.0f},
        {"linear at 52.5 of 5..100", linear, 0.6f * 0.5f * 0.475f, 0.6f * 0.5f * 0.475f, 0.5f * 0.475f},
        {"no attenuation", none, 0.6f, 0.6f, 1.0f},
    };
    for (const Case& c : cases) {
        u64 v = audio_voice_play(&t.system, src, &c.p);
        audio_mix(&t.system, 0.0f, 16);
        AudioVoice* voice = audio_voice_get(&t.system, v);
        EXPECT_NEAR(voice->target_left, c.left, 1e-5f) << c.what;
        EXPECT_NEAR(voice->target_right, c.right, 1e-5f) << c.what;
        EXPECT_NEAR(voice->attenuation, c.attenuation, 1e-5f) << c.what;
        audio_voice_remove(&t.system, v);
    }
}

TEST(AudioMix, gains_ramp_over_one_buffer_and_sends_follow_them) {
    AudioNoDevice t;
    u64 src = dc_source(t, 10000, 16384, 2);  // 0.5 on both sides
    AudioVoiceParams p = {};
    p.pan = -1.0f;  // left gain 1, right 0
    p.fade_in = 0.0001f;
    p.bus = AUDIO_BUS_SFX;
    p.send = 0.5f;
    f32 seen = 0.0f;
    audio_set_send_effect(
        &t.system, [](void* user, f32* s, u32, u32) { *(f32*)user = s[6]; }, &seen);
    audio_bus_set_tap(&t.system, AUDIO_BUS_SFX, 1);
    u64 v = audio_voice_play(&t.system, src, &p);
    // The fade-in's ramp ends within this mix: the gain goes 0 -> 1 linearly over the buffer.
    audio_mix(&t.system, 0.001f, 100);
    u32 frames = 0;
    const f32* tap = audio_bus_tap_read(&t.system, AUDIO_BUS_SFX, &frames);
    ASSERT_EQ(frames, 100u);
    EXPECT_NEAR(tap[0], 0.5f * 0.01f, 1e-6f);
    EXPECT_NEAR(tap[2 * 3], 0.5f * 0.04f, 1e-6f);
    EXPECT_NEAR(tap[2 * 99], 0.5f, 1e-6f);
    EXPECT_NEAR(tap[1], 0.0f, 1e-6f);
    EXPECT_NEAR(seen, 0.5f * 0.04f * 0.5f, 1e-6f) << "the send carries the ramped gain times the send level";
    EXPECT_EQ(audio_voice_get(&t.system, v)->gain_left, 1.0f);
    audio_set_send_effect(&t.system, nullptr, nullptr);
}

TEST(AudioMix, bus_and_master_gains_ramp_per_sample_to_their_value_at_each_mix_end) {
    struct Case {
        const char* what;
        u32 bus;
        f32 seconds;  // negative: audio_bus_set_gain
        f32 target;
        f32 at_end[2];  // the bus gain at the end of each of the two mixes
    };
    const Case cases[] = {
        {"a bus fade over 50 ms", AUDIO_BUS_SFX, 0.05f, 0.0f, {0.8f, 0.6f}},
        {"a master fade over 50 ms", AUDIO_BUS_MASTER, 0.05f, 0.0f, {0.8f, 0.6f}},
        {"a bus gain set ramps over one mix", AUDIO_BUS_SFX, -1.0f, 0.5f, {0.5f, 0.5f}},
    };
    const f32 level = 0.5f * 0.7071068f;  // DC 0.5 at centre pan
    for (const Case& c : cases) {
        AudioNoDevice t;
        AudioVoiceParams p = {};
        p.bus = AUDIO_BUS_SFX;
        audio_voice_play(&t.system, dc_source(t, 10000, 16384), &p);
        audio_mix(&t.system, 0.01f, 441);
        f32 last = t.system.out[2 * 440];
        if (c.seconds < 0)
            audio_bus_set_gain(&t.system, c.bus, c.target);
        else
            audio_bus_fade_gain(&t.system, c.bus, c.target, c.seconds);
        for (u32 k = 0; k < 2; k++) {
            audio_mix(&t.system, 0.01f, 441);
            const f32* out = t.system.out;
            f32 worst = fabsf(out[0] - last);
            for (u32 i = 1; i < 441; i++) worst = fmaxf(worst, fabsf(out[2 * i] - out[2 * i - 2]));
            EXPECT_LT(worst, 0.001f) << c.what << ", mix " << k;
            EXPECT_NEAR(out[2 * 440], 0.95f * audio_soft_clip(level * c.at_end[k]), 1e-6f) << c.what << ", mix " << k;
            last = out[2 * 440];
        }
    }
}

// A mix that overflowed (gains near the float maximum summed, or multiplied by a muted master) or
// a bus effect gone wrong holds NaN; the output's clip used to pass it to the device.
// A listener with a coordinate that is not a finite number is refused whole: the last one stays,
// and a spatial voice keeps the gains it gave, never NaN.
TEST(AudioMix, a_listener_that_is_not_finite_keeps_the_last_one) {
    AudioNoDevice t;
    AudioVoiceParams east = {};
    east.spatial = 1, east.location[0] = 10.0f, east.atten = AUDIO_ATTEN_NONE;
    u64 v = audio_voice_play(&t.system, dc_source(t, 100000, 1000), &east);
    const f32 listener[3][3] = {{0, 0, 5}, {0, 0, -1}, {0, 1, 0}};
    audio_set_listener(&t.system, listener[0], listener[1], listener[2]);
    audio_mix(&t.system, 0.0f, 16);
    const AudioVoice* voice = audio_voice_get(&t.system, v);
    const f32 left = voice->target_left, right = voice->target_right, attenuation = voice->attenuation;
    for (u32 vector = 0; vector < 3; vector++)
        for (f32 bad : {NAN, INFINITY, -INFINITY}) {
            SCOPED_TRACE(testing::Message() << "vector " << vector << " holds " << bad);
            f32 given[3][3];
            memcpy(given, listener, sizeof given);
            given[vector][vector] = bad;
            audio_set_listener(&t.system, given[0], given[1], given[2]);
            EXPECT_EQ(memcmp(t.system.listener_position, listener[0], sizeof listener[0]), 0);
            EXPECT_EQ(memcmp(t.system.listener_forward, listener[1], sizeof listener[1]), 0);
            EXPECT_EQ(memcmp(t.system.listener_up, listener[2], sizeof listener[2]), 0);
            audio_mix(&t.system, 0.0f, 16);
            EXPECT_EQ(voice->target_left, left);
            EXPECT_EQ(voice->target_right, right);
            EXPECT_EQ(voice->attenuation, attenuation);
        }
}

TEST(AudioMix, the_output_stays_finite_when_the_mix_does_not) {
    struct Case {
        const char* what;
        f32 sfx_gain, music_gain, master_gain;
        i16 music_value;
        AudioBusFn* sfx_effect;
    };
    const Case cases[] = {
        {"overflow under a muted master", 3e38f, 1.0f, 0.0f, 0, nullptr},
        {"opposite overflows on two buses", 3e38f, 3e38f, 1.0f, -16384, nullptr},
        {"an effect writes NaN", 1.0f, 1.0f, 1.0f, 0,
         [](void*, f32* s, u32 n, u32) {
             for (u32 i = 0; i < 2 * n; i += 3) s[i] = NAN;
         }},
    };
    for (const Case& c : cases) {
        AudioNoDevice t;
        AudioVoiceParams sfx = {}, music = {};
        sfx.bus = AUDIO_BUS_SFX;
        sfx.volume = 3e38f;
        music.bus = AUDIO_BUS_MUSIC;
        music.volume = 3e38f;
        audio_voice_play(&t.system, dc_source(t, 10000, 16384), &sfx);
        if (c.music_value) audio_voice_play(&t.system, dc_source(t, 10000, c.music_value), &music);
        audio_bus_set_gain(&t.system, AUDIO_BUS_SFX, c.sfx_gain);
        audio_bus_set_gain(&t.system, AUDIO_BUS_MUSIC, c.music_gain);
        audio_bus_set_gain(&t.system, AUDIO_BUS_MASTER, c.master_gain);
        audio_bus_set_callback(&t.system, AUDIO_BUS_SFX, c.sfx_effect, nullptr);
        u32 unbounded = 0;
        for (u32 k = 0; k < 3; k++) {
            audio_mix(&t.system, 0.01f, 64);
            for (u32 i = 0; i < 128; i++) unbounded += fabsf(t.system.out[i]) <= 0.95f ? 0 : 1;
        }
        EXPECT_EQ(unbounded, 0u) << c.what;
    }
}

TEST(AudioMix, pcm_voice_ends_with_a_tail_of_112_frames_in_the_same_mix) {
    AudioNoDevice t;
    u64 src = dc_source(t, 50, 16384);
    audio_bus_set_tap(&t.system, AUDIO_BUS_MASTER, 1);
    u64 v = audio_voice_play(&t.system, src, nullptr);
    audio_mix(&t.system, 0.0f, 300);
    u32 frames = 0;
    const f32* tap = audio_bus_tap_read(&t.system, AUDIO_BUS_MASTER, &frames);
    const f32 g = 0.7071068f * 0.5f;
    EXPECT_NEAR(tap[2 * 49], g, 1e-5f);
    EXPECT_NEAR(tap[2 * 50], g, 1e-5f) << "the tail starts from the last sample";
    EXPECT_NEAR(tap[2 * 51], g * 0.94f, 1e-5f);
    EXPECT_GT(tap[2 * (50 + 111)], 0.0f);
    EXPECT_LT(tap[2 * (50 + 111)], g * 0.0011f);
    EXPECT_EQ(audio_voice_get(&t.system, v), nullptr) << "removed at the end of the mix that ended it";
    EXPECT_EQ(audio_source_refcount(&t.system, src), 1u);
}

// A mix whose buffers cannot grow mixes nothing and changes nothing: a stop or a pause whose fade
// ended there used to be dropped (the voice neither removed nor paused, and never after).
TEST(AudioMix, a_mix_whose_buffers_cannot_grow_leaves_the_voices_for_the_next_one) {
    TestNoPulse no_server;
    MixGrowthHeap heap;
    AudioSystem s;
    audio_system_init(&s, &heap.a, nullptr);
    std::vector<i16> pcm(44100, 1000);
    AudioPcmDesc d;
    audio_pcm16_desc(&d, pcm.data(), 44100, 1, s.sample_rate);
    u64 src = audio_source_create_pcm(&s, &d, &heap.a);
    u64 stopped = audio_voice_play(&s, src, nullptr);
    u64 paused = audio_voice_play(&s, src, nullptr);
    audio_voice_stop(&s, stopped, 0.0f);
    audio_voice_set_paused(&s, paused, 1, 0.0f);
    heap.refuse = true;
    audio_mix(&s, 0.01f, 256);
    EXPECT_EQ(audio_system_frames_mixed(&s), 0u);
    EXPECT_EQ(s.time, 0.0) << "an unmixed buffer does not run the clock";
    heap.refuse = false;
    audio_mix(&s, 0.01f, 256);
    EXPECT_EQ(audio_system_frames_mixed(&s), 256u);
    EXPECT_EQ(audio_voice_get(&s, stopped), nullptr) << "the stop ends the voice at the next mix";
    ASSERT_NE(audio_voice_get(&s, paused), nullptr);
    EXPECT_EQ(audio_voice_get(&s, paused)->state, (u32)AUDIO_VOICE_PAUSED);
    EXPECT_EQ(audio_source_refcount(&s, src), 2u);
    audio_system_shutdown(&s);
}

TEST(AudioMix, a_voice_on_a_source_without_frames_ends_at_its_first_mix) {
    AudioNoDevice t;
    u64 src = dc_source(t, 0, 0);
    ASSERT_NE(src, 0u);
    for (u32 loop : {0u, 1u}) {
        AudioVoiceParams p = {};
        p.loop = loop;
        u64 v = audio_voice_play(&t.system, src, &p);
        ASSERT_NE(v, 0u);
        audio_mix(&t.system, 0.01f, 64);
        EXPECT_EQ(audio_voice_get(&t.system, v), nullptr) << "loop " << loop;
        EXPECT_EQ(audio_source_refcount(&t.system, src), 1u) << "loop " << loop;
    }
}

TEST(AudioMix, push_stream_waits_for_data_then_fades_out_once_ended) {
    AudioNoDevice t;
    AudioStreamDesc sd = {44100, 1, AUDIO_STREAM_BYTES, 4000, 0.0f, t.arena.get()};
    u64 src = audio_source_create_stream(&t.system, &sd);
    audio_bus_set_tap(&t.system, AUDIO_BUS_MASTER, 1);
    u64 v = audio_voice_play(&t.system, src, nullptr);
    audio_mix(&t.system, 0.0f, 64);
    EXPECT_EQ(audio_voice_get(&t.system, v)->position, 0u) << "no data: silence, held";
    std::vector<i16> block(100, 8192);
    audio_stream_write(&t.system, src, block.data(), 200);
    audio_mix(&t.system, 0.0f, 64);
    EXPECT_EQ(audio_stream_buffered_frames(&t.system, src), 36u) << "64 frames consumed";
    u32 frames = 0;
    const f32* tap = audio_bus_tap_read(&t.system, AUDIO_BUS_MASTER, &frames);
    EXPECT_NEAR(tap[0], 0.25f * 0.7071068f, 1e-5f);
    audio_mix(&t.system, 0.0f, 64);
    ASSERT_NE(audio_voice_get(&t.system, v), nullptr) << "not ended: it waits";
    audio_stream_finish(&t.system, src);
    audio_mix(&t.system, 0.0f, 200);
    EXPECT_EQ(audio_voice_get(&t.system, v), nullptr);

    // A live stream over its latency cap drops its oldest frames.
    AudioStreamDesc live = {44100, 1, AUDIO_STREAM_LATENCY, 0, 0.001f, t.arena.get()};  // 44 frames
    u64 ls = audio_source_create_stream(&t.system, &live);
    audio_voice_play(&t.system, ls, nullptr);
    audio_stream_write(&t.system, ls, block.data(), 2 * 80);
    audio_mix(&t.system, 0.0f, 4);
    EXPECT_EQ(audio_stream_buffered_frames(&t.system, ls), 44u);
    EXPECT_EQ(audio_stream_dropped_frames(&t.system, ls), 80u - 4 - 44);
}

// A byte-sized stream whose ring rounds down to no whole frame can never hold data: its voice is
// silence, and ends once the stream is finished.
TEST(AudioMix, push_stream_without_a_ring_mixes_silence) {
    AudioNoDevice t;
    for (u32 bytes : {0u, 1u, 3u}) {
        AudioStreamDesc sd = {44100, 2, AUDIO_STREAM_BYTES, bytes, 0.0f, t.arena.get()};
        u64 src = audio_source_create_stream(&t.system, &sd);
        u64 v = audio_voice_play(&t.system, src, nullptr);
        ASSERT_NE(v, 0u) << bytes;
        audio_mix(&t.system, 0.0f, 64);
        EXPECT_EQ(t.system.out[0], 0.0f) << bytes;
        audio_stream_finish(&t.system, src);
        audio_mix(&t.system, 0.0f, 200);
        EXPECT_EQ(audio_voice_get(&t.system, v), nullptr) << bytes;
        audio_source_release(&t.system, src);
    }
}

TEST(AudioMix, culling_keeps_the_earliest_of_equal_voices_and_honours_cull_modes) {
    AudioNoDevice t;
    u64 src = dc_source(t, 44100, 100);
    std::vector<u64> voices;
    AudioVoiceParams p = {};
    p.cull_mode = AUDIO_CULL_ADVANCE;
    for (u32 i = 0; i < 40; i++) voices.push_back(audio_voice_play(&t.system, src, &p));
    audio_mix(&t.system, 0.0f, 32);
    for (u32 i = 0; i < 40; i++)
        EXPECT_EQ(audio_voice_get(&t.system, voices[i])->position, 32ull << 32) << "culled voices advance too";
    const AudioVoice* items = (const AudioVoice*)t.system.voices.items;
    for (u32 k = 0; k < 32; k++) EXPECT_LE(items[t.system.mix_order[k]].sequence, 32u) << "mixed: the 32 earliest";
    // A louder late voice displaces the earliest; a culled STOP voice ends at the next mix.
    AudioVoiceParams loud = {};
    loud.volume = 2.0f;
    AudioVoiceParams stop = {};
    stop.cull_mode = AUDIO_CULL_STOP;
    stop.volume = 0.001f;
    u64 l = audio_voice_play(&t.system, src, &loud);
    u64 s = audio_voice_play(&t.system, src, &stop);
    audio_mix(&t.system, 0.0f, 32);
    audio_mix(&t.system, 0.0f, 32);
    EXPECT_EQ(audio_voice_get(&t.system, s), nullptr);
    EXPECT_EQ(audio_voice_get(&t.system, l)->position, 64ull << 32);
}

// A culled voice that advances past the end of a source it does not loop stays there, however
// long it is culled and however fast it runs: its position used to wrap 64 bits and bring it back
// into the source. Heard again, it ends.
TEST(AudioMix, a_culled_advancing_voice_stays_at_the_end_of_its_source) {
    AudioSystemDesc desc = {};
    desc.max_mixed_voices = 1;
    AudioNoDevice t(&desc);
    u64 src = dc_source(t, 1000, 100);
    AudioVoiceParams loud = {};
    loud.loop = 1;
    u64 l = audio_voice_play(&t.system, src, &loud);
    AudioVoiceParams culled = {};
    culled.cull_mode = AUDIO_CULL_ADVANCE;
    culled.volume = 0.5f;
    culled.rate = 1e10f;  // the largest step
    u64 v = audio_voice_play(&t.system, src, &culled);
    u32 inside = 0;
    for (u32 k = 0; k < 100; k++) {
        audio_mix(&t.system, 0.0f, 1024);
        inside += audio_voice_get(&t.system, v)->position < 1000ull << 32;
    }
    EXPECT_EQ(inside, 0u);
    audio_voice_stop(&t.system, l, 0.0f);
    audio_mix(&t.system, 0.0f, 1024);
    audio_mix(&t.system, 0.0f, 1024);
    EXPECT_EQ(audio_voice_get(&t.system, v), nullptr);
}

TEST(AudioMix, qoa_voice_mixes_as_its_decoded_pcm) {
    AudioNoDevice t;
    const u32 frames = 12000;
    std::vector<i16> pcm = test_sine(frames, 2, 44100);
    u32 size = 0;
    u8* qoa = audio_qoa_encode(pcm.data(), frames, 2, 44100, t.arena.get(), &size);
    u32 n = 0, ch = 0, rate = 0;
    i16* decoded = audio_qoa_decode(qoa, size, t.arena.get(), &n, &ch, &rate);
    AudioPcmDesc d;
    audio_pcm16_desc(&d, decoded, n, ch, rate);
    AudioVoiceParams half = {};
    half.rate = 0.75f;  // fractional positions: the cubic on both paths
    half.bus = AUDIO_BUS_SFX;
    audio_voice_play(&t.system, audio_source_from_qoa(&t.system, qoa, size), &half);
    half.bus = AUDIO_BUS_MUSIC;
    audio_voice_play(&t.system, audio_source_create_pcm(&t.system, &d, t.arena.get()), &half);
    audio_bus_set_tap(&t.system, AUDIO_BUS_SFX, 1);
    audio_bus_set_tap(&t.system, AUDIO_BUS_MUSIC, 1);
    f32 worst = 0.0f;
    for (u32 round = 0; round < 20; round++) {
        audio_mix(&t.system, 0.0f, 512);
        u32 a = 0, b = 0;
        const f32* qa = audio_bus_tap_read(&t.system, AUDIO_BUS_SFX, &a);
        const f32* pa = audio_bus_tap_read(&t.system, AUDIO_BUS_MUSIC, &b);
        for (u32 i = 0; i < 1024; i++) worst = fmaxf(worst, fabsf(qa[i] - pa[i]));
    }
    EXPECT_LT(worst, 1e-6f);
}

TEST(AudioMix, an_empty_mix_sends_nothing_but_captures_get_silence) {
    AudioNoDevice t;
    AudioMixOutput* m = audio_mix_output(&t.system);
    u32 cap = audio_capture_begin(m);
    audio_mix(&t.system, 0.0f, 256);
    EXPECT_EQ(t.system.last_send_frames, 0u);
    u64 frames = 0;
    const f32* got = audio_capture_read(m, cap, &frames);
    ASSERT_EQ(frames, 256u);
    for (u32 i = 0; i < 512; i++) ASSERT_EQ(got[i], 0.0f);
    // A voice waiting for data makes the mix count as produced: it is sent.
    AudioStreamDesc sd = {44100, 1, AUDIO_STREAM_BYTES, 64, 0.0f, t.arena.get()};
    audio_voice_play(&t.system, audio_source_create_stream(&t.system, &sd), nullptr);
    audio_mix(&t.system, 0.0f, 256);
    EXPECT_EQ(t.system.last_send_frames, 256u);
}

TEST(AudioMix, a_mix_of_voices_is_heard_on_the_null_sink) {
    TestPulseServer server;
    if (!server.ok) GTEST_SKIP() << "no PulseAudio server: " << server.why;
    TestArena arena;
    AudioSystem s;
    audio_system_init(&s, arena.get(), nullptr);
    u64 deadline = os_now_ns() + 10000000000ull;
    while (!os_audio_device_open() && os_now_ns() < deadline) os_sleep_us(1000);
    ASSERT_EQ(os_audio_device_open(), 1u);
    // Two voices: a 1 kHz tone left and the same tone at a lower level right (spatial placement
    // and pan both go through the gains).
    std::vector<i16> tone = test_sine(44100, 1, 44100, 1000.0);
    AudioPcmDesc d;
    audio_pcm16_desc(&d, tone.data(), 44100, 1, 44100);
    u64 src = audio_source_create_pcm(&s, &d, arena.get());
    AudioVoiceParams left = {}, right = {};
    left.pan = -1.0f, left.loop = 1;
    right.pan = 1.0f, right.loop = 1, right.volume = 0.5f;
    audio_voice_play(&s, src, &left);
    audio_voice_play(&s, src, &right);
    server.record_begin(44100);
    // A second and a half of sound played by the sink, however long the server takes to start.
    deadline = os_now_ns() + 20000000000ull;
    while (os_audio_frames_played() < 66150 && os_now_ns() < deadline) {
        audio_system_update(&s, 0.005f);
        os_sleep_us(5000);
    }
    std::vector<f32> got = server.record_end();
    audio_system_shutdown(&s);
    TestPulseTone heard = test_pulse_tone(got, 0.05f);
    ASSERT_GT(heard.frames, 22050u) << "less than half a second of the mix reached the sink";
    EXPECT_NEAR(heard.hz(44100.0), 1000.0, 10.0);
    // Left: amplitude 16000/32768 through the soft clip; right: half of it.
    f64 amp = 16000.0 / 32768.0;
    f64 want_left = 0.95 * (0.87 * amp - 0.1 * amp * amp * amp * 0.75) / sqrt(2.0);
    EXPECT_NEAR(heard.left_rms(), want_left, 0.02);
    EXPECT_NEAR(heard.right_rms() / heard.left_rms(), 0.5, 0.05);
}
