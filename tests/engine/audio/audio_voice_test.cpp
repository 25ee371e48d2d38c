// Voices: the step from rates, the pool-full rule, pause and resume, stops that end at the next
// mix, seeks clamped to the source, the heard position against the output's queue, and the
// refusals of non-finite numbers and of loops on push streams.
#include <gtest/gtest.h>

#include "engine/audio/audio_source.h"
#include "engine/audio/audio_test_support.h"
#include "engine/audio/audio_voice.h"
#include "support/test_log_capture.h"

namespace {

// A mono PCM source of `frames` frames at `rate`.
u64 pcm_source(AudioNoDevice& t, u32 frames, u32 rate) {
    std::vector<i16> pcm = test_sine(frames, 1, rate);
    AudioPcmDesc d;
    audio_pcm16_desc(&d, pcm.data(), frames, 1, rate);
    return audio_source_create_pcm(&t.system, &d, t.arena.get());
}

}  // namespace

TEST(AudioVoice, step_follows_rate_and_source_rate_and_bad_rates_change_nothing) {
    AudioNoDevice t;
    u64 src = pcm_source(t, 1000, 22050);
    AudioVoiceParams p = {};
    p.rate = 2.0f;
    u64 v = audio_voice_play(&t.system, src, &p);
    ASSERT_NE(v, 0u);
    EXPECT_EQ(audio_voice_get(&t.system, v)->step, 1ull << 32);
    for (f32 bad : {0.0f, -1.0f, NAN, INFINITY}) {
        audio_voice_set_rate(&t.system, v, bad);
        EXPECT_EQ(audio_voice_get(&t.system, v)->rate, 2.0f);
    }
    audio_voice_set_rate(&t.system, v, 0.5f);
    EXPECT_EQ(audio_voice_get(&t.system, v)->step, 1ull << 30);
    EXPECT_EQ(audio_source_refcount(&t.system, src), 2u);
    EXPECT_EQ(audio_voice_play(&t.system, src + (1ull << 32), nullptr), 0u) << "a stale source handle";
}

// A rate or a source rate so high that the step does not fit 64 bits: the voice still runs
// through its source and ends, it does not stand on its first sample for good.
TEST(AudioVoice, a_step_too_large_for_its_field_still_moves_the_voice_to_its_end) {
    struct Case {
        const char* what;
        u32 source_rate;
        f32 rate;
        bool set_later;
    };
    const Case cases[] = {
        {"a rate of 5e9 at play", 44100, 5e9f, false},
        {"a rate of 1e12 set later", 44100, 1e12f, true},
        {"a source of 4e9 frames per second at rate 1e5", 4000000000u, 1e5f, false},
    };
    for (const Case& c : cases) {
        AudioNoDevice t;
        u64 src = pcm_source(t, 1000, c.source_rate);
        AudioVoiceParams p = {};
        p.rate = c.set_later ? 1.0f : c.rate;
        u64 once = audio_voice_play(&t.system, src, &p);
        p.loop = 1;
        u64 looping = audio_voice_play(&t.system, src, &p);
        if (c.set_later) {
            audio_voice_set_rate(&t.system, once, c.rate);
            audio_voice_set_rate(&t.system, looping, c.rate);
        }
        EXPECT_GE(audio_voice_get(&t.system, once)->step, 1000ull << 32) << c.what;
        audio_mix(&t.system, 0.01f, 200);
        EXPECT_EQ(audio_voice_get(&t.system, once), nullptr) << c.what << ": ended after its tail";
        ASSERT_NE(audio_voice_get(&t.system, looping), nullptr) << c.what;
        EXPECT_LT(audio_voice_get(&t.system, looping)->position, 1000ull << 32) << c.what;
    }
}

TEST(AudioVoice, full_pool_takes_the_earliest_unprotected_voice) {
    AudioSystemDesc desc = {};
    desc.max_voices = 4;
    AudioNoDevice t(&desc);
    u64 src = pcm_source(t, 1000, 44100);
    AudioVoiceParams prot = {};
    prot.is_protected = 1;
    u64 first = audio_voice_play(&t.system, src, &prot);
    u64 second = audio_voice_play(&t.system, src, nullptr);
    u64 third = audio_voice_play(&t.system, src, nullptr);
    audio_voice_play(&t.system, src, nullptr);
    u64 fifth = audio_voice_play(&t.system, src, nullptr);
    ASSERT_NE(fifth, 0u);
    EXPECT_NE(audio_voice_get(&t.system, first), nullptr) << "protected";
    EXPECT_EQ(audio_voice_get(&t.system, second), nullptr) << "the earliest unprotected goes";
    EXPECT_NE(audio_voice_get(&t.system, third), nullptr);
    EXPECT_EQ(audio_source_refcount(&t.system, src), 5u);
    // All protected: refused.
    TestLogCapture log;
    for (u32 i = 0; i < 4; i++) audio_voice_remove(&t.system, audio_voice_at(&t.system, 0));
    for (u32 i = 0; i < 4; i++) ASSERT_NE(audio_voice_play(&t.system, src, &prot), 0u);
    EXPECT_EQ(audio_voice_play(&t.system, src, nullptr), 0u);
    EXPECT_EQ(log.last(), "audio: voice pool full, all protected");
}

TEST(AudioVoice, pause_resume_and_stop_through_the_mix) {
    AudioNoDevice t;
    u64 src = pcm_source(t, 44100, 44100);
    u64 v = audio_voice_play(&t.system, src, nullptr);
    audio_mix(&t.system, 0.01f, 64);
    u64 at = audio_voice_get(&t.system, v)->position;
    EXPECT_EQ(at, 64ull << 32);
    audio_voice_set_paused(&t.system, v, 1, 0.0f);
    audio_mix(&t.system, 0.01f, 64);
    EXPECT_EQ(audio_voice_get(&t.system, v)->state, (u32)AUDIO_VOICE_PAUSED);
    EXPECT_EQ(audio_voice_alive(&t.system, v), 0u);
    EXPECT_EQ(audio_voice_get(&t.system, v)->target_left, 0.0f) << "mixed silent";
    // Paused voices are neither mixed nor advanced.
    u64 held = audio_voice_get(&t.system, v)->position;
    audio_mix(&t.system, 0.01f, 64);
    EXPECT_EQ(audio_voice_get(&t.system, v)->position, held);
    audio_voice_set_paused(&t.system, v, 0, 0.0f);
    EXPECT_EQ(audio_voice_alive(&t.system, v), 1u);
    audio_mix(&t.system, 0.01f, 64);
    EXPECT_EQ(audio_voice_get(&t.system, v)->position, held + (64ull << 32));
    // A stop with a fade ends once the clock passes it; resuming before that cancels it.
    audio_voice_stop(&t.system, v, 0.05f);
    audio_mix(&t.system, 0.01f, 64);
    audio_voice_set_paused(&t.system, v, 0, 0.0f);
    audio_mix(&t.system, 0.1f, 64);
    EXPECT_EQ(audio_voice_alive(&t.system, v), 1u);
    audio_voice_stop(&t.system, v, 0.0f);
    audio_mix(&t.system, 0.0f, 64);
    EXPECT_EQ(audio_voice_get(&t.system, v), nullptr);
    EXPECT_EQ(audio_source_refcount(&t.system, src), 1u);
    // Stopping a bus: master stops every voice whatever its bus.
    AudioVoiceParams music = {};
    music.bus = AUDIO_BUS_MUSIC;
    u64 a = audio_voice_play(&t.system, src, &music);
    u64 b = audio_voice_play(&t.system, src, nullptr);
    audio_stop_bus(&t.system, AUDIO_BUS_SFX);
    audio_mix(&t.system, 0.0f, 16);
    EXPECT_NE(audio_voice_get(&t.system, a), nullptr);
    audio_stop_bus(&t.system, AUDIO_BUS_MASTER);
    audio_mix(&t.system, 0.0f, 16);
    EXPECT_EQ(audio_voice_get(&t.system, a), nullptr);
    EXPECT_EQ(audio_voice_get(&t.system, b), nullptr);
}

TEST(AudioVoice, pauses_and_stops_ramp_to_silence_in_their_last_mix_and_resumes_ramp_up_from_it) {
    // Each action is followed by one mix of 10 ms; the last mix's first and last samples are read.
    struct Act {
        char op;  // 'p' pause, 'r' resume, 's' stop, '-' none
        f32 seconds;
    };
    struct Case {
        const char* what;
        std::vector<Act> acts;
        f32 first, last;
        bool alive;
    };
    const f32 g = 0.5f * 0.7071068f;  // a playing voice: DC 0.5 at centre pan
    const f32 step = 1.0f / 441;
    const f32 down = g * (0.75f - 0.1875f * step);  // from 0.75 on to 0.5625 in a mix
    const Case cases[] = {
        {"a stop ramps to 0 within its mix", {{'s', 0.0f}}, g * (1 - step), 0.0f, false},
        {"so does a pause", {{'p', 0.0f}}, g * (1 - step), 0.0f, true},
        {"a fade's last mix ramps to 0", {{'p', 0.03f}, {'-', 0}, {'-', 0}}, g / 3 * (1 - step), 0.0f, true},
        {"a paused voice resumes from silence", {{'p', 0.0f}, {'-', 0}, {'r', 0}}, g * step, g, true},
        {"a paused voice stopped ends silent", {{'p', 0.0f}, {'-', 0}, {'s', 0.5f}}, 0.0f, 0.0f, false},
        {"a paused voice paused again stays silent", {{'p', 0.0f}, {'-', 0}, {'p', 0.5f}}, 0.0f, 0.0f, true},
        {"a resume during a stop fade cancels it", {{'s', 0.05f}, {'r', 0}}, g * (0.8f + 0.2f * step), g, true},
        // A second fade goes on down from the first one's level (0.75 after 10 of 40 ms), not from full.
        {"a stop in a pause fade goes on down", {{'p', 0.04f}, {'s', 0.04f}}, down, g * 0.5625f, true},
        {"a pause in a stop fade goes on down", {{'s', 0.04f}, {'p', 0.04f}}, down, g * 0.5625f, true},
    };
    for (const Case& c : cases) {
        AudioNoDevice t;
        std::vector<i16> dc(44100, 16384);
        AudioPcmDesc d;
        audio_pcm16_desc(&d, dc.data(), 44100, 1, 44100);
        u64 v = audio_voice_play(&t.system, audio_source_create_pcm(&t.system, &d, t.arena.get()), nullptr);
        audio_bus_set_tap(&t.system, AUDIO_BUS_MASTER, 1);
        audio_mix(&t.system, 0.01f, 441);
        const f32* tap = nullptr;
        for (const Act& a : c.acts) {
            if (a.op == 'p' || a.op == 'r') audio_voice_set_paused(&t.system, v, a.op == 'p', a.seconds);
            if (a.op == 's') audio_voice_stop(&t.system, v, a.seconds);
            audio_mix(&t.system, 0.01f, 441);
            u32 frames = 0;
            tap = audio_bus_tap_read(&t.system, AUDIO_BUS_MASTER, &frames);
        }
        EXPECT_NEAR(tap[0], c.first, 1e-5f) << c.what;
        EXPECT_NEAR(tap[2 * 440], c.last, 1e-5f) << c.what;
        EXPECT_EQ(audio_voice_get(&t.system, v) != nullptr, c.alive) << c.what;
    }
}

TEST(AudioVoice, seeks_clamp_to_the_source_and_positions_lag_by_the_queue) {
    AudioNoDevice t;
    u64 src = pcm_source(t, 4 * 44100, 44100);
    u64 v = audio_voice_play(&t.system, src, nullptr);
    struct Case {
        f32 seconds;
        u64 frame;
    };
    const Case cases[] = {{10.0f, 4 * 44100 - 1}, {-1.0f, 0}, {1.5f, 66150}, {NAN, 66150}, {INFINITY, 66150}};
    for (const Case& c : cases) {
        audio_voice_seek(&t.system, v, c.seconds);
        EXPECT_EQ(audio_voice_get(&t.system, v)->position >> 32, c.frame) << c.seconds;
        EXPECT_EQ(audio_voice_get(&t.system, v)->frames_advanced, c.frame) << c.seconds;
    }
    // Before any send: the mixer's position.
    EXPECT_EQ(audio_voice_position(&t.system, v), 66150u);
    // Right after a send that left 8192 frames queued: that much less.
    t.system.last_send_ns = ~0ull >> 1;  // in the future: no frames heard since
    t.system.last_send_frames = 1024;
    t.system.last_send_queued = 8192;
    EXPECT_EQ(audio_voice_position(&t.system, v), 66150u - 8192);
    // Behind the start of a looping voice: counted back from the end.
    AudioVoiceParams looping = {};
    looping.loop = 1;
    u64 w = audio_voice_play(&t.system, src, &looping);
    EXPECT_EQ(audio_voice_position(&t.system, w), 4u * 44100 - 8192);
    EXPECT_EQ(audio_voice_position(&t.system, audio_voice_play(&t.system, src, nullptr)), 0u);
    // A queue of whole loops of a short source puts the looping voice back at its first frame.
    u64 short_src = pcm_source(t, 4096, 44100);
    u64 s = audio_voice_play(&t.system, short_src, &looping);
    for (u64 queued : {4096u, 8192u, 8192u + 1}) {
        t.system.last_send_queued = queued;
        EXPECT_EQ(audio_voice_position(&t.system, s), (4096 - queued % 4096) % 4096) << queued;
    }
    t.system.last_send_queued = 8192;
    // A voice started at a time begins there, from silence.
    AudioVoiceParams late = {};
    late.start_time = 2.0f;
    u64 l = audio_voice_play(&t.system, src, &late);
    EXPECT_EQ(audio_voice_get(&t.system, l)->position >> 32, 88200u);
    EXPECT_EQ(audio_voice_get(&t.system, l)->gain_left, 0.0f);
}

TEST(AudioVoice, refusals_of_non_finite_numbers_and_stream_loops) {
    AudioNoDevice t;
    u64 src = pcm_source(t, 100, 44100);
    TestLogCapture log;
    AudioVoiceParams bad = {};
    bad.pan = NAN;
    EXPECT_EQ(audio_voice_play(&t.system, src, &bad), 0u);
    EXPECT_EQ(log.last(), "audio_voice_play: a parameter is not a finite number");
    u64 v = audio_voice_play(&t.system, src, nullptr);
    audio_voice_set_volume(&t.system, v, NAN);
    audio_voice_set_pan(&t.system, v, INFINITY);
    audio_voice_fade_volume(&t.system, v, 0.5f, NAN);
    audio_voice_set_send(&t.system, v, NAN);
    const f32 nowhere[3] = {0, NAN, 0};
    audio_voice_set_position(&t.system, v, nowhere);
    audio_voice_stop(&t.system, v, NAN);
    AudioVoice* voice = audio_voice_get(&t.system, v);
    EXPECT_EQ(voice->volume, 1.0f);
    EXPECT_EQ(voice->pan, 0.0f);
    EXPECT_EQ(voice->volume_ramp.active, 0u);
    EXPECT_EQ(voice->location[1], 0.0f);
    EXPECT_EQ(voice->state, (u32)AUDIO_VOICE_PLAYING);
    audio_voice_set_send(&t.system, v, 3.0f);
    EXPECT_EQ(voice->send, 1.0f);

    AudioStreamDesc sd = {44100, 1, AUDIO_STREAM_BYTES, 64, 0.0f, t.arena.get()};
    u64 stream = audio_source_create_stream(&t.system, &sd);
    AudioVoiceParams looping = {};
    looping.loop = 1;
    u64 sv = audio_voice_play(&t.system, stream, &looping);
    ASSERT_NE(sv, 0u);
    EXPECT_EQ(log.last(), "audio: loop ignored on a stream voice (no stable content start to loop back to)");
    EXPECT_EQ(audio_voice_get(&t.system, sv)->loop, 0u);
    EXPECT_EQ(audio_voice_position(&t.system, sv), 0u);
}
