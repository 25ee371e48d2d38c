// The audio system without a sound server: defaults, the unpaced step that keeps mixing while the
// output drains on the clock, pacing with exact frame totals, captures (four readers, growth, the
// cap on an unread capture), taps, the soft clip, the shutdown warning and a mix clock that never
// runs back.
#include <gtest/gtest.h>
#include <math.h>

#include <vector>

#include "app/app.h"
#include "engine/audio/audio.h"
#include "engine/audio/audio_mix_output.h"
#include "engine/audio/audio_source.h"
#include "engine/audio/audio_test_support.h"
#include "engine/audio/audio_voice.h"
#include "os/os_audio.h"
#include "os/os_time.h"
#include "support/test_arena.h"
#include "support/test_log_capture.h"
#include "support/test_main_thread.h"
#include "support/test_pulse.h"

namespace {

// A master effect that writes one constant into every sample.
void constant_effect(void* user, f32* samples, u32 frames, u32) {
    for (u32 i = 0; i < frames * 2; i++) samples[i] = *(const f32*)user;
}

}  // namespace

// The audio library is an engine service: its test program is an application by name.
const QvAppConfig qv_app_config = {.name = "audio tests"};

TEST(AudioSystem, zero_desc_takes_the_defaults) {
    AudioNoDevice t;
    EXPECT_EQ(t.system.max_voices, 128u);
    EXPECT_EQ(t.system.max_mixed_voices, 32u);
    EXPECT_EQ(t.system.max_sources, 64u);
    EXPECT_EQ(t.system.sample_rate, 44100u);
    EXPECT_EQ(t.system.channels, 2u);
    u32 frames = 1;
    EXPECT_EQ(audio_bus_tap_read(&t.system, AUDIO_BUS_SFX, &frames), nullptr);
    EXPECT_EQ(frames, 0u);
}

TEST(AudioSystem, unpaced_updates_keep_mixing_while_the_output_drains_on_the_clock) {
    AudioNoDevice t;
    f32 level = 0.25f;
    audio_bus_set_callback(&t.system, AUDIO_BUS_MASTER, constant_effect, &level);
    u64 deadline = os_now_ns() + 20000000000ull;
    // A second of sound: more than the output's FIFO holds, so only the clock drain lets it in.
    while (audio_system_frames_mixed(&t.system) < 44100 && os_now_ns() < deadline) {
        audio_system_update(&t.system, 0.005f);
        os_sleep_us(5000);
    }
    EXPECT_GE(audio_system_frames_mixed(&t.system), 44100u);
    EXPECT_GT(os_audio_frames_played(), 0u);
    EXPECT_EQ(t.system.last_send_frames > 0, true);
    // A non-finite dt is refused: the clock does not move.
    f64 time = t.system.time;
    audio_system_update(&t.system, NAN);
    audio_system_update(&t.system, INFINITY);
    EXPECT_EQ(t.system.time, time);
}

// A frame time below 0 (a caller's clock that stepped back) leaves the mix clock where it is:
// running it back read every fade before its start, past its ends (a fade-in below silence, a
// stop or bus fade above full).
TEST(AudioSystem, a_negative_dt_does_not_run_the_mix_clock_back) {
    enum { FADE_IN, STOP_FADE, BUS_FADE };
    struct Case {
        const char* what;
        u32 ramp;
    };
    const Case cases[] = {{"a voice fading in", FADE_IN}, {"a voice stopping", STOP_FADE}, {"a bus fading", BUS_FADE}};
    for (const Case& c : cases) {
        AudioNoDevice t;
        std::vector<i16> pcm(44100, 16384);
        AudioPcmDesc d;
        audio_pcm16_desc(&d, pcm.data(), 44100, 1, 44100);
        u64 src = audio_source_create_pcm(&t.system, &d, t.arena.get());
        AudioVoiceParams p = {};
        p.fade_in = c.ramp == FADE_IN ? 1.0f : 0.0f;
        p.bus = c.ramp == BUS_FADE ? AUDIO_BUS_SFX : AUDIO_BUS_MASTER;
        u64 v = audio_voice_play(&t.system, src, &p);
        if (c.ramp == STOP_FADE) audio_voice_stop(&t.system, v, 1.0f);
        if (c.ramp == BUS_FADE) audio_bus_fade_gain(&t.system, AUDIO_BUS_SFX, 0.0f, 1.0f);
        // The output takes frames once its render thread has started.
        for (u32 i = 0; i < 10000 && audio_system_frames_mixed(&t.system) == 0; i++) {
            audio_system_update(&t.system, -0.5f);
            if (audio_system_frames_mixed(&t.system) == 0) os_sleep_us(1000);
        }
        u64 n = audio_system_frames_mixed(&t.system);
        ASSERT_GT(n, 0u) << c.what;
        EXPECT_EQ(t.system.time, 0.0) << c.what;
        const f32 full = 0.95f * audio_soft_clip(0.5f * 0.70710678f) + 1e-6f;
        u32 outside = 0;
        for (u64 j = 0; j < 2 * n; j++) outside += t.system.out[j] < 0.0f || t.system.out[j] > full;
        EXPECT_EQ(outside, 0u) << c.what << ": first sample " << t.system.out[0];
    }
}

TEST(AudioSystem, soft_clip_and_master_gain) {
    AudioNoDevice t;
    struct Case {
        f32 sum, out;
    };
    const Case cases[] = {{2.0f, 0.95f * 0.9862875f}, {0.5f, 0.401375f}, {-2.0f, -0.95f * 0.9862875f}, {0.0f, 0.0f}};
    for (const Case& c : cases) {
        f32 level = c.sum;
        audio_bus_set_callback(&t.system, AUDIO_BUS_MASTER, constant_effect, &level);
        audio_mix(&t.system, 0.0f, 64);
        EXPECT_NEAR(t.system.out[0], c.out, 1e-6f);
        EXPECT_NEAR(t.system.out[127], c.out, 1e-6f);
    }
}

TEST(AudioSystem, paced_updates_mix_exact_frame_totals_and_send_nothing) {
    AudioNoDevice t;
    AudioMixOutput* m = audio_mix_output(&t.system);
    f32 level = 0.5f;
    audio_bus_set_callback(&t.system, AUDIO_BUS_MASTER, constant_effect, &level);
    ASSERT_EQ(audio_system_pace_begin(m, 60), 1u);
    u32 cap = audio_capture_begin(m);
    u64 pushed_before = os_audio_queued_frames();
    for (u32 i = 0; i < 60; i++) {
        u64 before = audio_system_frames_mixed(&t.system);
        audio_system_update(&t.system, 1.0f / 60);
        EXPECT_EQ(audio_system_frames_mixed(&t.system) - before, 735u);
        u64 frames = 0;
        audio_capture_read(m, cap, &frames);
        EXPECT_EQ(frames, 735u);
    }
    EXPECT_EQ(os_audio_queued_frames(), pushed_before);
    audio_system_update(&t.system, 0.0f);
    audio_system_update(&t.system, -1.0f);
    EXPECT_EQ(audio_system_frames_mixed(&t.system), 44100u);
    // Nesting: the same rate nests, another is refused, two ends unpace.
    EXPECT_EQ(audio_system_pace_begin(m, 60), 1u);
    TestLogCapture log;
    EXPECT_EQ(audio_system_pace_begin(m, 30), 0u);
    EXPECT_EQ(log.last(), "audio_system_pace_begin: already paced at 60 fps, asked for 30");
    EXPECT_EQ(audio_system_pace_begin(m, 0), 0u);
    audio_system_pace_end(m);
    EXPECT_EQ(m->pace_fps, 60u);
    audio_system_pace_end(m);
    EXPECT_EQ(m->pace_fps, 0u);

    // 144 updates at 48000 frames per second: 333, 333, 334, ... and exactly 48000.
    AudioMixOutput other = {};
    other.sample_rate = 48000;
    ASSERT_EQ(audio_system_pace_begin(&other, 144), 1u);
    u64 total = 0;
    std::vector<u32> counts;
    for (u32 i = 0; i < 144; i++) {
        u32 n = audio_mix_output_paced_frames(&other, 1.0f / 144);
        counts.push_back(n);
        total += n;
    }
    EXPECT_EQ(counts[0], 333u);
    EXPECT_EQ(counts[1], 333u);
    EXPECT_EQ(counts[2], 334u);
    EXPECT_EQ(total, 48000u);
}

TEST(AudioSystem, four_capture_readers_growth_and_the_cap) {
    AudioNoDevice t;
    AudioMixOutput* m = audio_mix_output(&t.system);
    TestLogCapture log;
    EXPECT_EQ(audio_capture_begin(m), 1u);
    EXPECT_EQ(audio_capture_begin(m), 2u);
    EXPECT_EQ(audio_capture_begin(m), 3u);
    EXPECT_EQ(audio_capture_begin(m), 4u);
    EXPECT_EQ(audio_capture_begin(m), 0u);
    EXPECT_EQ(log.last(), "audio_capture_begin: all 4 captures are in use");
    EXPECT_EQ(m->captures[0].capacity, 22050u);
    // Every reader sees every frame.
    std::vector<f32> mix(8192 * 2);
    for (u32 i = 0; i < mix.size(); i++) mix[i] = (f32)i;
    audio_mix_output_append(m, mix.data(), 8192);
    for (u32 n = 1; n <= 4; n++) {
        u64 frames = 0;
        const f32* p = audio_capture_read(m, n, &frames);
        ASSERT_EQ(frames, 8192u);
        EXPECT_EQ(p[16383], 16383.0f);
        const f32* again = audio_capture_read(m, n, &frames);
        EXPECT_EQ(again, p);
        EXPECT_EQ(frames, 0u);
    }
    // 20000 frames held, 8192 more: the buffer doubles to 44100.
    audio_capture_end(m, 2);
    audio_capture_end(m, 3);
    audio_capture_end(m, 4);
    std::vector<f32> block(20000 * 2, 1.0f);
    audio_mix_output_append(m, block.data(), 20000);
    audio_mix_output_append(m, mix.data(), 8192);
    EXPECT_EQ(m->captures[0].capacity, 44100u);
    // Unread for far longer than the cap: the newest frames stay, the rest are counted as dropped.
    for (u32 i = 0; i < 60; i++) audio_mix_output_append(m, mix.data(), 8192);
    u64 frames = 0;
    const f32* p = audio_capture_read(m, 1, &frames);
    EXPECT_EQ(frames, 44100u * AUDIO_CAPTURE_MAX_SECONDS);
    EXPECT_EQ(audio_capture_dropped(m, 1), 20000u + 61 * 8192 - frames);
    EXPECT_EQ(p[frames * 2 - 1], 16383.0f);
    EXPECT_EQ(audio_capture_read(m, 5, &frames), nullptr);
    EXPECT_EQ(audio_capture_read(m, 2, &frames), nullptr);
}

TEST(AudioSystem, taps_copy_bus_buffers_and_shutdown_warns_for_running_captures) {
    TestNoPulse no_server;
    TestArena arena;
    AudioSystem s;
    audio_system_init(&s, arena.get(), nullptr);
    audio_bus_set_tap(&s, AUDIO_BUS_MUSIC, 1);
    audio_mix(&s, 0.0f, 100);
    u32 frames = 0;
    const f32* tap = audio_bus_tap_read(&s, AUDIO_BUS_MUSIC, &frames);
    ASSERT_NE(tap, nullptr);
    EXPECT_EQ(frames, 100u);
    audio_bus_set_tap(&s, AUDIO_BUS_MUSIC, 0);
    EXPECT_EQ(audio_bus_tap_read(&s, AUDIO_BUS_MUSIC, &frames), nullptr);
    // A bus fade runs on the mix clock.
    audio_bus_fade_gain(&s, AUDIO_BUS_SFX, 0.0f, 1.0f);
    audio_mix(&s, 0.5f, 10);
    EXPECT_NEAR(s.bus_gain[AUDIO_BUS_SFX], 0.5f, 1e-6f);
    audio_mix(&s, 0.5f, 10);
    EXPECT_EQ(s.bus_gain[AUDIO_BUS_SFX], 0.0f);
    EXPECT_EQ(s.bus_ramp[AUDIO_BUS_SFX].active, 0u);

    AudioMixOutput* m = audio_mix_output(&s);
    audio_capture_begin(m);
    audio_capture_begin(m);
    audio_capture_end(m, 1);
    TestLogCapture log;
    audio_system_shutdown(&s);
    u32 warnings = 0;
    for (const auto& line : log.lines)
        if (line.message.find("audio_system_shutdown: capture") == 0) {
            warnings++;
            EXPECT_EQ(line.message,
                      "audio_system_shutdown: capture 2 is still running (a recording of this mix); it ends here");
        }
    EXPECT_EQ(warnings, 1u);
}
