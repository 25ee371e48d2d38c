// The video system over the decode path's device double (and, for the last test, lavapipe, which
// has no decode queue): paths as streams or assets, opening and playing to the end, seeks while
// opening, closing one of three, refusals of values that are not finite, calls from other threads,
// surfaces, and destroy releasing every arena.
#include "engine/video/play/video_system.h"

#include <gtest/gtest.h>
#include <math.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "engine/audio/audio.h"
#include "engine/audio/audio_source.h"
#include "engine/audio/audio_voice.h"
#include "engine/gpu/gpu_test_thread.h"
#include "engine/video/play/video_surface.h"
#include "engine/video/video_test_mp4.h"
#include "lib/audio/audio.h"
#include "os/os_time.h"
#include "support/test_pulse.h"
#include "video_asset_test_folder.h"
#include "video_play_test_env.h"

namespace {

void video_system_frame(VideoSystem* system, VideoPlayEnv* env, f32 dt) {
    video_update(system, dt);
    if (env) env->decode.dbl.completed[0] = gpu_vk_video_queue()->last_value;
    VideoBusy busy;
    video_busy(&busy, system);
    for (u32 i = 0; i < 200000 && busy.reading; i++) {
        usleep(50);
        video_busy(&busy, system);
    }
}

struct VideoSystemFixture {
    VideoPlayEnv env;
    VideoSystem* system = video_create(nullptr);
    ~VideoSystemFixture() {
        if (system) video_destroy(system);
    }
    VideoHandle open(const char* fixture, u32 play = 1, u32 loop = 0) {
        std::string path = vt_fixture(fixture);
        VideoOpenDesc d = {};
        d.path = path.c_str();
        d.play = play;
        d.loop = loop;
        return video_open(system, &d);
    }
    // One frame of `dt` seconds with the GPU finishing what was submitted and the file reads
    // started landing before the next frame (bounded; a read is no test of speed).
    void frame(f32 dt) { video_system_frame(system, &env, dt); }
    void until_open(VideoHandle v) {
        for (int i = 0; i < 200 && video_state(system, v) == VIDEO_STATE_OPENING; i++) frame(0);
    }
    // ipp.mp4 open and a tenth of a second in.
    VideoHandle playing() {
        VideoHandle v = open("ipp.mp4");
        until_open(v);
        frame(0.1f);
        return v;
    }
};

}  // namespace

TEST(VideoSystem, paths_ending_in_mp4_stream_and_every_other_path_is_an_asset) {
    struct Case {
        const char* path;
        bool file;
    } cases[] = {{"clips/intro.mp4", true},
                 {"CLIPS/INTRO.MP4", true},
                 {"clips/intro.mov", false},
                 {"videos/intro.qva", false},
                 {"mp4", false},
                 {"clip.Mp4", false}};
    for (const Case& c : cases) EXPECT_EQ(video_path_is_file(c.path), c.file) << c.path;

    VideoSystemFixture f;
    TestLogCapture log;
    VideoOpenDesc d = {};
    d.path = "clips/intro.mov";
    EXPECT_EQ(video_open(f.system, &d), 0u);
    EXPECT_EQ(log.last(),
              "video_open: clips/intro.mov is an asset path but the video system was created without an asset system");
    d.path = "/nonexistent/intro.mp4";
    EXPECT_EQ(video_open(f.system, &d), 0u);
    EXPECT_EQ(vp_count(log, "video_open: could not open /nonexistent/intro.mp4"), 1u);
    d.path = nullptr;
    EXPECT_EQ(video_open(f.system, &d), 0u);
    EXPECT_EQ(log.last(), "video_open: needs a system and a path");
    // Each refused open gave its arena back.
    EXPECT_EQ(f.system->arenas_created, f.system->arenas_released);
    EXPECT_EQ(f.system->videos.count, 0u);
}

TEST(VideoSystem, a_streamed_file_plays_to_its_end_and_play_starts_it_again) {
    VideoSystemFixture f;
    VideoHandle v = f.open("ipp.mp4");
    ASSERT_NE(v, 0u);
    EXPECT_EQ(video_state(f.system, v), (u32)VIDEO_STATE_OPENING);
    EXPECT_EQ(video_duration(f.system, v), 0.0f);
    f.until_open(v);
    ASSERT_EQ(video_state(f.system, v), (u32)VIDEO_STATE_PLAYING);
    u32 w = 0, h = 0;
    video_size(f.system, v, &w, &h);
    EXPECT_EQ(w, 72u);
    EXPECT_EQ(h, 40u);
    EXPECT_FLOAT_EQ(video_duration(f.system, v), 0.4f);
    for (int i = 0; i < 4; i++) f.frame(0.0f);
    VideoPicture pic;
    video_picture(&pic, f.system, v);
    EXPECT_TRUE(pic.valid);
    EXPECT_EQ(pic.display_index, 0u);
    for (int i = 0; i < 40 && video_state(f.system, v) == VIDEO_STATE_PLAYING; i++) f.frame(1.0f / 30);
    EXPECT_EQ(video_state(f.system, v), (u32)VIDEO_STATE_ENDED);
    EXPECT_FLOAT_EQ(video_time(f.system, v), 0.4f);
    EXPECT_EQ(video_player_paused(&video_get(f.system, v)->player), 1u);
    video_picture(&pic, f.system, v);
    EXPECT_EQ(pic.display_index, 11u);
    // Time stands while ended.
    f.frame(1.0f);
    EXPECT_FLOAT_EQ(video_time(f.system, v), 0.4f);
    video_play(f.system, v);
    EXPECT_EQ(video_state(f.system, v), (u32)VIDEO_STATE_PLAYING);
    EXPECT_EQ(video_time(f.system, v), 0.0f);
    for (int i = 0; i < 4; i++) f.frame(0.0f);
    video_picture(&pic, f.system, v);
    EXPECT_EQ(pic.display_index, 0u);
}

TEST(VideoSystem, a_seek_while_opening_is_applied_once_open) {
    VideoSystemFixture f;
    VideoHandle v = f.open("ipp.mp4", 0);
    video_seek(f.system, v, 0.2f);
    EXPECT_EQ(video_get(f.system, v)->pending_seek, 0.2f);
    f.until_open(v);
    EXPECT_EQ(video_state(f.system, v), (u32)VIDEO_STATE_PAUSED);
    EXPECT_EQ(video_get(f.system, v)->pending_seek, -1.0f);
    for (int i = 0; i < 6; i++) f.frame(1.0f / 30);  // paused: the clock stays
    EXPECT_FLOAT_EQ(video_time(f.system, v), 0.2f);
    VideoPicture pic;
    video_picture(&pic, f.system, v);
    EXPECT_EQ(pic.display_index, 6u);
}

// A seek past the end shows the end, however far past: a time beyond what ticks can count came
// back as a negative tick count and showed the start. Open or still opening alike.
TEST(VideoSystem, a_seek_far_past_the_end_shows_the_end) {
    const f32 times[] = {10.0f, 1e30f, 3.4e38f};
    for (f32 t : times) {
        for (u32 while_opening = 0; while_opening < 2; while_opening++) {
            VideoSystemFixture f;
            VideoHandle v = f.open("ipp.mp4", 0);
            if (while_opening) video_seek(f.system, v, t);
            f.until_open(v);
            if (!while_opening) video_seek(f.system, v, t);
            for (int i = 0; i < 6; i++) f.frame(0.0f);
            EXPECT_NEAR(video_time(f.system, v), video_duration(f.system, v), 0.01f) << t << " " << while_opening;
            VideoPicture pic;
            video_picture(&pic, f.system, v);
            EXPECT_EQ(pic.display_index, 11u) << t << " " << while_opening;
        }
    }
}

// A looping video keeps its pace however long it has played: its time was a float that added
// up every frame, so after hours each 1/60 s step rounded to a coarser grid (10 hours: 6% slow)
// and after six days to nothing (the pictures stood still).
TEST(VideoSystem, a_looping_video_keeps_its_pace_after_playing_for_days) {
    struct Case {
        f64 hours;
    } cases[] = {{0}, {1}, {10}, {150}};
    for (const Case& c : cases) {
        VideoSystemFixture f;
        VideoHandle v = f.open("ipp.mp4", 1, 1);
        f.until_open(v);
        VideoEntry* e = video_get(f.system, v);
        e->time = c.hours * 3600;  // as though it had played that long
        f.frame(0);
        i64 start = video_player_clock(&e->player);
        for (int i = 0; i < 12; i++) f.frame(1.0f / 60);
        // 0.2 s of ipp.mp4's 15360 ticks a second, inside one loop.
        EXPECT_NEAR((f64)(video_player_clock(&e->player) - start), 3072, 2) << c.hours << " hours";
    }
}

TEST(VideoSystem, closing_the_first_of_three_keeps_the_others_playing) {
    VideoSystemFixture f;
    VideoHandle v[3];
    for (auto& h : v) h = f.open("ipp.mp4", 1, 1);
    for (auto h : v) f.until_open(h);
    f.frame(0.1f);
    video_close(f.system, v[0]);
    EXPECT_EQ(video_get(f.system, v[0]), nullptr);
    EXPECT_EQ(video_state(f.system, v[0]), (u32)VIDEO_STATE_FAILED);
    f32 before[2] = {video_time(f.system, v[1]), video_time(f.system, v[2])};
    for (int i = 0; i < 3; i++) f.frame(0.05f);
    for (int k = 1; k < 3; k++) {
        EXPECT_EQ(video_state(f.system, v[k]), (u32)VIDEO_STATE_PLAYING) << k;
        EXPECT_GT(video_time(f.system, v[k]), before[k - 1]) << k;
        // The moved entry's links followed it.
        VideoEntry* e = video_get(f.system, v[k]);
        EXPECT_EQ(e->player.clip, &e->clip) << k;
        EXPECT_EQ(e->clip.player_refs, 1) << k;
    }
    // The freed slot comes back under a new generation.
    VideoHandle again = f.open("ipp.mp4");
    EXPECT_EQ((u32)again, (u32)v[0]);
    EXPECT_NE(again, v[0]);
    EXPECT_EQ(f.system->arenas_created - f.system->arenas_released, 3u);
}

TEST(VideoSystem, values_that_are_not_numbers_and_negative_rates_are_refused) {
    VideoSystemFixture f;
    VideoHandle v = f.playing();
    f32 time = video_time(f.system, v);
    struct Case {
        const char* what;
        void (*call)(VideoSystem*, VideoHandle);
        const char* message;
    } cases[] = {
        {"negative rate", [](VideoSystem* s, VideoHandle h) { video_set_rate(s, h, -1.0f); },
         "video_set_rate: negative rate -1 is not supported (reverse playback needs a decode order the player does "
         "not build)"},
        {"NaN rate", [](VideoSystem* s, VideoHandle h) { video_set_rate(s, h, NAN); },
         "video_set_rate: rate nan is not a finite number"},
        {"infinite seek", [](VideoSystem* s, VideoHandle h) { video_seek(s, h, INFINITY); },
         "video_seek: time inf is not a finite number"},
        {"NaN volume", [](VideoSystem* s, VideoHandle h) { video_set_volume(s, h, NAN); },
         "video_set_volume: volume nan is not a finite number"},
        {"NaN frame time", [](VideoSystem* s, VideoHandle) { video_update(s, NAN); },
         "video_update: frame time nan is not a finite number"},
    };
    for (const Case& c : cases) {
        TestLogCapture log;
        c.call(f.system, v);
        EXPECT_EQ(log.last(), c.message) << c.what;
        EXPECT_EQ(video_rate(f.system, v), 1.0f) << c.what;
        EXPECT_EQ(video_get(f.system, v)->volume, 1.0f) << c.what;
        EXPECT_EQ(video_time(f.system, v), time) << c.what;
    }
    // Invalid handles answer 0 and the failed state.
    EXPECT_EQ(video_state(f.system, 0), (u32)VIDEO_STATE_FAILED);
    EXPECT_EQ(video_state(f.system, v + (1ull << 32)), (u32)VIDEO_STATE_FAILED);
    EXPECT_EQ(video_duration(f.system, 12345), 0.0f);
}

TEST(VideoSystem, calls_from_another_thread_return_at_once) {
    VideoSystemFixture f;
    VideoHandle v = f.playing();
    f32 time = video_time(f.system, v);
    VideoHandle opened = 1;
    std::thread other([&] {
        video_update(f.system, 1.0f);
        std::string path = vt_fixture("ipp.mp4");
        VideoOpenDesc d = {};
        d.path = path.c_str();
        opened = video_open(f.system, &d);
        video_close(f.system, v);
    });
    other.join();
    EXPECT_EQ(opened, 0u);
    EXPECT_EQ(video_time(f.system, v), time);
    EXPECT_NE(video_get(f.system, v), nullptr);
    EXPECT_EQ(f.system->videos.count, 1u);
}

TEST(VideoSystem, surfaces_keep_their_ids_and_take_the_player_once_open) {
    VideoSystemFixture f;
    VideoHandle v = f.open("ipp.mp4");
    // Without a renderer, the open description's surface keeps no player; later ones get it.
    EXPECT_EQ(video_first_surface(f.system, v), 1u);
    VideoSurfaceDesc d = {};
    d.kind = VIDEO_SURFACE_UI;
    EXPECT_EQ(video_add_surface(f.system, v, &d), 2u);
    f.until_open(v);
    EXPECT_EQ(video_surface_find(f.system, v, 1)->player, nullptr);
    EXPECT_EQ(video_surface_find(f.system, v, 2)->player, nullptr);
    EXPECT_EQ(video_add_surface(f.system, v, &d), 3u);
    EXPECT_EQ(video_surface_find(f.system, v, 3)->player, &video_get(f.system, v)->player);
    EXPECT_EQ(video_add_surface(f.system, v, &d), 4u);
    {
        TestLogCapture log;
        EXPECT_EQ(video_add_surface(f.system, v, &d), 0u);
        EXPECT_EQ(log.last(), "video: at most 4 surfaces per video");
    }
    video_remove_surface(f.system, v, 2);
    VideoEntry* e = video_get(f.system, v);
    ASSERT_EQ(e->surface_count, 3u);
    EXPECT_EQ(e->surfaces[0].id, 1u);
    EXPECT_EQ(e->surfaces[1].id, 3u);
    EXPECT_EQ(e->surfaces[2].id, 4u);
    EXPECT_EQ(video_add_surface(f.system, v, &d), 5u);
    EXPECT_EQ(video_surface_find(f.system, v, 0), nullptr);
    EXPECT_EQ(video_surface_find(f.system, v, 2), nullptr);
    const f32 rect[4] = {0.5f, 0.5f, 0.5f, 1.0f};
    video_set_rect(f.system, v, rect);
    EXPECT_EQ(video_surface_find(f.system, v, 1)->desc.rect[3], 1.0f);
    EXPECT_EQ(video_set_stretch(f.system, v, 1), 1u);
    video_set_visible(f.system, v, 0);
    EXPECT_EQ(video_surface_find(f.system, v, 1)->visible, 0u);
}

TEST(VideoSystem, destroy_closes_open_videos_and_logs_nothing) {
    VideoPlayEnv env;
    TestLogCapture log;
    VideoSystem* s = video_create(nullptr);
    std::string path = vt_fixture("ipp.mp4");
    VideoOpenDesc d = {};
    d.path = path.c_str();
    d.play = 1;
    VideoHandle a = video_open(s, &d);
    VideoHandle b = video_open(s, &d);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    for (int i = 0; i < 20; i++) video_system_frame(s, &env, 0.01f);
    EXPECT_GT(video_memory_used(s), 0u);
    EXPECT_EQ(video_pool_idle_count(), 0u);
    video_destroy(s);
    for (const auto& l : log.lines) EXPECT_NE(l.level, OS_LOG_ERROR) << l.message;
    // Both decoders went back to the pool.
    EXPECT_EQ(video_pool_idle_count(), 2u);
}

struct VideoSystemOnLavapipe : GpuValidatedDeviceTest {};

TEST_F(VideoSystemOnLavapipe, every_video_fails_with_the_one_decoder_message) {
    video_pool_shutdown();
    TestLogCapture log;
    VideoSystem* s = video_create(nullptr);
    std::string path = vt_fixture("ipp.mp4");
    VideoOpenDesc d = {};
    d.path = path.c_str();
    d.play = 1;
    VideoHandle v[3];
    for (auto& h : v) h = video_open(s, &d);
    for (int i = 0; i < 200; i++) video_system_frame(s, nullptr, 0.01f);
    for (auto h : v) EXPECT_EQ(video_state(s, h), (u32)VIDEO_STATE_FAILED);
    EXPECT_EQ(vp_count(log, "vulkan: device does not expose an H.264 video decode queue (no hardware video decode)"),
              1u);
    VideoPicture pic;
    video_picture(&pic, s, v[0]);
    EXPECT_FALSE(pic.valid);
    video_destroy(s);
}

// The sound may be longer than the pictures, as long, or a little shorter: its voice loops, and a
// voice that wrapped before the clock reached the clip's end held the pictures a frame short of
// it, so the video never ended and its sound played on from the start. A full voice pool takes the
// oldest voice it may: never the one the pictures follow, or they stood still.
TEST(VideoSystem, an_asset_video_plays_its_sound_and_stops_with_it_at_the_end) {
    struct Case {
        const char* sound;
        u32 frames;  // 48 kHz; the pictures are 0.4 s
        u32 crowd;   // other voices played once the video plays (the pool holds 128)
    } cases[] = {{"sounds/ipp", 48000, 0},
                 {"sounds/as_long", 19200, 0},
                 {"sounds/shorter", 18000, 0},
                 {"sounds/ipp", 48000, 200}};
    for (const Case& c : cases) {
        VideoPlayEnv env;
        ClipAssetFolder folder;
        folder.folder.qoa((std::string("assets/") + c.sound + ".qoa").c_str(), std::vector<i16>(c.frames, 0), 1, 48000);
        VideoClipBlobAsset baked = clip_asset_baked_ipp();
        baked.audio_sample_rate = 48000;
        baked.audio_channels = 1;
        baked.audio_frames = c.frames;
        clip_asset_put("cooked/videos/intro.qva", clip_asset_blob(baked, "videos/ipp", c.sound));
        TestNoPulse no_server;
        TestArena arena;
        AudioSystem audio;
        audio_system_init(&audio, arena.get(), nullptr);
        VideoSystemDesc sd = {};
        sd.asset_system = folder.assets;
        sd.audio = &audio;
        VideoSystem* s = video_create(&sd);
        VideoOpenDesc d = {};
        d.path = "videos/intro.qva";
        d.play = 1;
        VideoHandle v = video_open(s, &d);
        ASSERT_NE(v, 0u);
        std::vector<i16> blip(480, 0);
        AudioPcmDesc pcm;
        audio_pcm16_desc(&pcm, blip.data(), (u32)blip.size(), 1, 48000);
        u64 other = audio_source_create_pcm(&audio, &pcm, arena.get());
        bool crowded = false;
        // Bounded by a deadline, never by a speed: the sound drains on the wall clock.
        u64 deadline = os_now_ns() + 10000000000ull;
        while (video_state(s, v) != VIDEO_STATE_ENDED && video_state(s, v) != VIDEO_STATE_FAILED &&
               os_now_ns() < deadline) {
            asset_system_tick(folder.assets);
            video_system_frame(s, &env, 0.005f);
            if (!crowded && video_get(s, v)->has_audio) {
                for (u32 i = 0; i < c.crowd; i++) audio_voice_play(&audio, other, nullptr);
                crowded = true;
            }
            usleep(2000);
        }
        VideoEntry* e = video_get(s, v);
        ASSERT_EQ(e->state, (u32)VIDEO_STATE_ENDED) << c.sound;
        EXPECT_EQ(e->has_audio, 1u);
        EXPECT_EQ(video_player_voice(&e->player), e->voice);
        EXPECT_FLOAT_EQ(video_time(s, v), 0.4f) << c.sound;
        VideoPicture pic;
        video_picture(&pic, s, v);
        EXPECT_EQ(pic.display_index, 11u) << c.sound << ": the last picture stays";
        const AudioVoice* voice = audio_voice_get(&audio, e->voice);
        ASSERT_NE(voice, nullptr);
        EXPECT_NE(voice->state, (u32)AUDIO_VOICE_PLAYING);
        EXPECT_GT(e->player.presented, 1);
        u64 voice_handle = e->voice;
        video_close(s, v);
        ASSERT_NE(audio_voice_get(&audio, voice_handle), nullptr);  // it leaves at a later mix
        EXPECT_EQ(audio_voice_get(&audio, voice_handle)->state, (u32)AUDIO_VOICE_STOPPING);
        video_destroy(s);
        audio_system_shutdown(&audio);
    }
}
