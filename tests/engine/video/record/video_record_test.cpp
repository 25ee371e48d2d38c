// Screen recordings on a real device (lavapipe, validation on) with the software encoder and the
// AAC encoder: files checked by ffprobe and decoded by ffmpeg (black boxes), the replay ring and
// its saves, the refusals of begin and save, and every way a running recording stops.
#include "engine/video/record/video_record.h"

#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "app/app.h"
#include "engine/audio/audio_mix_output.h"
#include "engine/gpu/gpu_test_thread.h"
#include "engine/gpu/gpu_video_encode.h"
#include "engine/video/video_aac_encode.h"
#include "support/test_arena.h"
#include "support/test_env.h"
#include "support/test_log_capture.h"
#include "support/test_media_probe.h"
#include "support/test_small_disk.h"
#include "support/test_temp_dir.h"

// The application interface the audio system links against.
const QvAppConfig qv_app_config = {.name = "video record tests"};

namespace {

u32 vr_count(const TestLogCapture& log, const char* text) {
    u32 n = 0;
    for (auto& l : log.lines) n += l.message.find(text) != std::string::npos;
    return n;
}

// One ffprobe value per line for a stream: "codec_name,nb_read_frames".
std::string vr_probe(const std::string& path, const char* select, const char* entries) {
    return test_command_output("ffprobe -v error -count_frames -select_streams " + std::string(select) +
                               " -show_entries stream=" + entries + " -of csv=p=0 " + path + " 2>&1");
}

// ffprobe's start_time and duration of a stream, in seconds.
struct VrSpan {
    f64 start = 0, duration = 0;
    f64 end() const { return start + duration; }
};
VrSpan vr_span(const std::string& path, const char* select) {
    VrSpan s;
    std::string out = vr_probe(path, select, "start_time,duration");
    sscanf(out.c_str(), "%lf,%lf", &s.start, &s.duration);
    return s;
}

// The first decoded video frame's keyframe flag (ffprobe's key_frame of the first frame).
std::string vr_first_key(const std::string& path) {
    return test_command_output(
        "ffprobe -v error -select_streams v:0 -read_intervals %+#1 -show_entries frame=key_frame -of "
        "csv=p=0 " +
        path + " 2>&1");
}

u32 vr_moofs(const std::string& path) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return 0;
    std::vector<u8> bytes;
    u8 buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    fclose(f);
    u32 count = 0;
    for (size_t at = 0; at + 8 <= bytes.size();) {
        u32 size = (u32)bytes[at] << 24 | (u32)bytes[at + 1] << 16 | (u32)bytes[at + 2] << 8 | bytes[at + 3];
        count += memcmp(&bytes[at + 4], "moof", 4) == 0;
        if (size < 8) break;
        at += size;
    }
    return count;
}

// Each decoded picture's time and mean luma (ffmpeg's signalstats).
struct VrPicture {
    f64 time = 0, luma = 0;
};
std::vector<VrPicture> vr_pictures(const std::string& path) {
    std::string out =
        test_command_output("ffprobe -v error -f lavfi -i \"movie=" + path +
                            ",signalstats\" -show_entries frame=pts_time:frame_tags=lavfi.signalstats.YAVG "
                            "-of csv=p=0 2>&1");
    std::vector<VrPicture> pictures;
    for (size_t at = 0; at < out.size();) {
        VrPicture p;
        if (sscanf(out.c_str() + at, "%lf,%lf", &p.time, &p.luma) == 2) pictures.push_back(p);
        size_t nl = out.find('\n', at);
        if (nl == std::string::npos) break;
        at = nl + 1;
    }
    return pictures;
}

// When the decoded sound (the edit list applied) first gets loud, in seconds of the audio track.
f64 vr_tone_onset(const std::string& path, const std::string& pcm) {
    if (system(("ffmpeg -v error -y -i " + path + " -map 0:a -ac 1 -f s16le " + pcm).c_str())) return -1;
    FILE* f = fopen(pcm.c_str(), "rb");
    if (!f) return -1;
    std::vector<i16> s(48000 * 8);
    s.resize(fread(s.data(), 2, s.size(), f));
    fclose(f);
    u32 first_loud = 0;
    while (first_loud < s.size() && abs(s[first_loud]) < 3000) first_loud++;
    return vr_span(path, "a:0").start + first_loud / 48000.0;
}

// A mix output as the audio system makes it, fed by the test as the mixer would.
struct VrMix {
    TestArena arena;
    AudioMixOutput mix = {};
    VrMix(u32 rate = 48000) {
        mix.allocator = arena.get();
        mix.sample_rate = rate;
        mix.channels = 2;
    }
    // Frames [from, from + n) of a signal that is silent before `tone_at` and a 1 kHz tone after.
    void mix_tone(u64 from, u32 n, u64 tone_at) {
        std::vector<f32> s((size_t)n * 2);
        for (u32 i = 0; i < n; i++) {
            u64 k = from + i;
            f32 v = k >= tone_at ? 0.5f * (f32)sin(2 * M_PI * 1000.0 * (f64)(k - tone_at) / mix.sample_rate) : 0.0f;
            s[2 * i] = s[2 * i + 1] = v;
        }
        audio_mix_output_append(&mix, s.data(), n);
    }
};

}  // namespace

struct VideoRecordTest : GpuValidatedDeviceTest {
    TestEnv encoder{"QV_VIDEO_ENCODER", "mf_sw"};
    TestTempDir folder;
    std::string dir;
    VideoRecordTest() {
        width = 160;
        height = 96;
    }
    void SetUp() override {
        GpuValidatedDeviceTest::SetUp();
        ASSERT_TRUE(folder.make("qv_vrec"));
        dir = folder.path;
    }
    // An offline or realtime recording into dir/name at fps, with or without a mix.
    VideoRecording* begin(const std::string& path, u32 fps, VrMix* mix, bool offline) {
        VideoRecordDesc d = {};
        d.path = path.c_str();
        d.fps = fps;
        return video_record_begin(&d, mix ? &mix->mix : nullptr, offline);
    }
    // An offline recording into `path` at 10 fps that also keeps a 5 s ring for saves.
    VideoRecording* begin_with_ring(const std::string& path) {
        VideoRecordDesc d = {};
        d.path = path.c_str();
        d.ring_seconds = 5;
        d.fps = 10;
        return video_record_begin(&d, nullptr, true);
    }
    void TearDown() override {
        GpuValidatedDeviceTest::TearDown();
        // QV_VREC_KEEP keeps the recordings to look at (where QV_TEST_TEMP_ROOT names a folder of
        // one's own, which the test program leaves in place).
        if (getenv("QV_VREC_KEEP")) folder.path.clear();
    }
    // One engine frame: the back buffer cleared to a grey that steps with `shade`, then the step.
    void frame(VideoRecording* r, f32 dt, f32 shade, VrMix* mix = nullptr, u32 mix_frames = 0, u64 mix_from = 0,
               u64 tone_at = ~0ull) {
        if (mix && mix_frames) mix->mix_tone(mix_from, mix_frames, tone_at);
        frame_of({r}, dt, shade);
    }
    // One engine frame stepping each of several recordings, as the engine steps all it runs.
    void frame_of(std::initializer_list<VideoRecording*> recordings, f32 dt, f32 shade) {
        gpu_begin_frame();
        GpuPassDesc pass = {};
        pass.clear_color[0] = pass.clear_color[1] = pass.clear_color[2] = shade;
        pass.clear_color[3] = 1.0f;
        gpu_begin_pass(&pass);
        gpu_end_pass();
        for (VideoRecording* r : recordings) video_record_frame(r, dt);
        gpu_end_frame();
    }
};

TEST_F(VideoRecordTest, begin_refuses_what_it_cannot_record_and_leaves_nothing) {
    TestLogCapture log;
    EXPECT_EQ(video_record_begin(nullptr, nullptr, false), nullptr);
    EXPECT_EQ(vr_count(log, "video_record_begin: desc is required"), 1u);
    VideoRecordDesc none = {};
    EXPECT_EQ(video_record_begin(&none, nullptr, false), nullptr);
    EXPECT_EQ(vr_count(log, "nothing to record into (no path and no ring_seconds)"), 1u);
    // Lengths that are not finite numbers above 0 (or are past the bound) never become a count.
    for (f32 ring : {INFINITY, NAN, 1e30f, 3601.0f}) {
        VideoRecordDesc d = {};
        d.ring_seconds = ring;
        d.path = ring != ring ? nullptr : "/nonexistent/x.mp4";
        EXPECT_EQ(video_record_begin(&d, nullptr, false), nullptr) << ring;
    }
    EXPECT_EQ(vr_count(log, "ring_seconds must be a number in (0, 3600]"), 3u);  // NaN is not above 0
    VideoRecordDesc unwritable = {};
    unwritable.path = "/nonexistent-folder/out.mp4";
    EXPECT_EQ(video_record_begin(&unwritable, nullptr, false), nullptr);
    EXPECT_EQ(vr_count(log, "video_record_begin: cannot create /nonexistent-folder/out.mp4."), 1u);
    EXPECT_FALSE(video_record_seconds_ok(0));
    EXPECT_FALSE(video_record_seconds_ok(-1));
    EXPECT_TRUE(video_record_seconds_ok(3600));
    EXPECT_TRUE(video_record_stopped(nullptr));
    EXPECT_EQ(video_record_stats(nullptr).frames, 0u);
    // A recording ended before its first frame leaves no file (it left an empty one at the path).
    std::string empty = dir + "/empty.mp4";
    VideoRecording* r = begin(empty, 30, nullptr, true);
    ASSERT_NE(r, nullptr);
    video_record_end(r);
    EXPECT_FALSE(test_path_exists(empty));
    EXPECT_TRUE(test_temporary_files(dir).empty());
    EXPECT_EQ(vr_count(log, ("video_record: " + empty + " got no frame; no file written").c_str()), 1u);
}

TEST_F(VideoRecordTest, offline_recording_with_a_tone_lines_up_sound_and_picture) {
    if (!test_have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    // 3 s at 30 fps, the mix paced at 1600 frames a frame; at frame 45 (1.5 s) the picture turns
    // white and a 1 kHz tone starts.
    VrMix m;
    std::string path = dir + "/tone.mp4";
    VideoRecording* r = begin(path, 30, &m, true);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(m.mix.pace_fps, 30u);
    EXPECT_EQ(test_temporary_files(dir).size(), 1u) << "written under a temporary name";
    EXPECT_FALSE(test_path_exists(path));
    const u32 per = 48000 / 30, onset = 45;
    for (u32 f = 0; f < 90; f++) frame(r, 1.0f / 30, f >= onset ? 1.0f : 0.1f, &m, per, (u64)f * per, onset * per);
    EXPECT_FALSE(video_record_stopped(r));
    VideoRecordStats st = video_record_stats(r);
    EXPECT_EQ(st.dropped, 0u);
    EXPECT_STREQ(st.encoder_name, "software H.264 (openh264)");
    video_record_end(r);
    EXPECT_EQ(m.mix.pace_fps, 0u) << "pacing released";
    EXPECT_FALSE(m.mix.captures[0].running);
    ASSERT_TRUE(test_path_exists(path));
    EXPECT_TRUE(test_temporary_files(dir).empty());

    EXPECT_EQ(vr_probe(path, "v:0", "codec_name,nb_read_frames"), "h264,90\n");
    EXPECT_EQ(vr_probe(path, "a:0", "codec_name,sample_rate,channels"), "aac,48000,2\n");
    EXPECT_EQ(vr_moofs(path), 3u) << "one fragment per one-second GOP";
    EXPECT_EQ(vr_span(path, "v:0").start, 0.0);
    EXPECT_NEAR(vr_span(path, "v:0").duration, 3.0, 0.001);
    // The edit list puts audio time 0 at the first picture: decoders see the priming before it.
    VrSpan audio = vr_span(path, "a:0");
    EXPECT_NEAR(audio.start, -(f64)VIDEO_AAC_PRIMING / 48000, 0.0001);
    EXPECT_NEAR(audio.end(), 3.0, 1024.0 / 48000 + 0.001);
    EXPECT_EQ(test_command_output("ffmpeg -v error -i " + path + " -f null - 2>&1"), "")
        << "both tracks decode cleanly";

    // The tone's onset in the decoded sound against the picture's change.
    EXPECT_NEAR(vr_tone_onset(path, dir + "/a.raw"), onset / 30.0, 1024.0 / 48000)
        << "onset within one AAC frame of its picture";
    std::vector<VrPicture> y = vr_pictures(path);
    ASSERT_GE(y.size(), 90u);
    EXPECT_LT(y[onset - 1].luma, 100.0);
    EXPECT_GT(y[onset].luma, 200.0);
}

TEST_F(VideoRecordTest, ring_saves_start_on_a_keyframe_and_overlap_from_shared_gops) {
    if (!test_have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    // A 5 s ring over 12 s at 10 fps without audio (GOPs of 10 frames), offline.
    VideoRecordDesc d = {};
    d.ring_seconds = 5;
    d.fps = 10;
    VideoRecording* r = video_record_begin(&d, nullptr, true);
    ASSERT_NE(r, nullptr);
    {
        TestLogCapture log;
        EXPECT_FALSE(video_record_save(r, (dir + "/early.mp4").c_str(), 3));
        EXPECT_EQ(vr_count(log, "video_record_save: nothing has been encoded yet"), 1u);
        for (f32 bad : {0.0f, -2.0f, NAN, INFINITY})
            EXPECT_FALSE(video_record_save(r, (dir + "/bad.mp4").c_str(), bad)) << bad;
        EXPECT_EQ(vr_count(log, "needs a recorder, a path and seconds > 0"), 3u);
        EXPECT_EQ(vr_count(log, "seconds must be a number in (0, 3600]"), 1u);
    }
    for (u32 f = 0; f < 120; f++) frame(r, 0.1f, (f % 10) / 10.0f);
    std::string a = dir + "/a.mp4", b = dir + "/b.mp4", c = dir + "/c.mp4";
    EXPECT_TRUE(video_record_save(r, a.c_str(), 3));
    frame(r, 0.1f, 0.5f);
    EXPECT_TRUE(video_record_save(r, b.c_str(), 3));
    frame(r, 0.1f, 0.5f);
    EXPECT_TRUE(video_record_save(r, c.c_str(), 3));  // still writing when the recording ends
    video_record_end(r);
    EXPECT_TRUE(test_temporary_files(dir).empty());
    for (const std::string& p : {a, b, c}) {
        ASSERT_TRUE(test_path_exists(p)) << p;
        EXPECT_EQ(vr_first_key(p), "1\n") << p;
        EXPECT_EQ(vr_span(p, "v:0").start, 0.0) << p;
        EXPECT_NEAR(vr_span(p, "v:0").duration, 3.0, 1.0) << p;
        EXPECT_EQ(test_command_output("ffmpeg -v error -i " + p + " -f null - 2>&1"), "") << p;
    }
}

TEST_F(VideoRecordTest, saves_to_one_path_at_once_each_write_a_whole_file) {
    if (!test_have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    // A replay key pressed twice: two saves of the same path are written side by side, and the
    // recording's own file is that path too.
    std::string p = dir + "/replay.mp4";
    VideoRecording* r = begin_with_ring(p);
    ASSERT_NE(r, nullptr);
    for (u32 f = 0; f < 60; f++) frame(r, 0.1f, (f % 10) / 10.0f);
    TestLogCapture log;
    EXPECT_TRUE(video_record_save(r, p.c_str(), 2));
    EXPECT_TRUE(video_record_save(r, p.c_str(), 4));
    video_record_end(r);
    EXPECT_EQ(vr_count(log, ("video_record_save: wrote " + p).c_str()), 2u);
    EXPECT_EQ(vr_count(log, "failed"), 0u);
    EXPECT_EQ(vr_count(log, "cannot move"), 0u);
    ASSERT_TRUE(test_path_exists(p));
    EXPECT_EQ(test_command_output("ls -A " + dir), "replay.mp4\n") << "no temporary file is left";
    EXPECT_EQ(vr_first_key(p), "1\n");
    EXPECT_EQ(test_command_output("ffmpeg -v error -i " + p + " -f null - 2>&1"), "");
    EXPECT_GE(atoi(vr_probe(p, "v:0", "nb_read_frames").c_str()), 20) << "a whole save of at least 2 s";
}

TEST_F(VideoRecordTest, two_recordings_to_one_path_at_once_each_write_a_whole_file) {
    if (!test_have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    // Two recordings started on the same path: each writes a temporary file of its own, the first
    // to end leaves its whole file at the path, and the second to end replaces it with its own.
    std::string p = dir + "/same.mp4";
    VideoRecording* a = begin(p, 10, nullptr, true);
    ASSERT_NE(a, nullptr);
    VideoRecording* b = begin(p, 10, nullptr, true);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(test_temporary_files(dir).size(), 2u);
    TestLogCapture log;
    for (u32 f = 0; f < 20; f++) frame_of({a, b}, 0.1f, (f % 10) / 10.0f);
    video_record_end(a);
    ASSERT_TRUE(test_path_exists(p));
    EXPECT_EQ(vr_probe(p, "v:0", "nb_read_frames"), "20\n") << "the first recording, whole";
    EXPECT_EQ(test_command_output("ffmpeg -v error -i " + p + " -f null - 2>&1"), "");
    for (u32 f = 0; f < 10; f++) frame(b, 0.1f, (f % 10) / 10.0f);
    video_record_end(b);
    EXPECT_EQ(vr_count(log, "failed"), 0u);
    EXPECT_EQ(vr_count(log, "cannot move"), 0u);
    EXPECT_TRUE(test_temporary_files(dir).empty()) << "no temporary file is left";
    EXPECT_EQ(vr_probe(p, "v:0", "nb_read_frames"), "30\n") << "the second recording, whole";
    EXPECT_EQ(vr_first_key(p), "1\n");
    EXPECT_EQ(test_command_output("ffmpeg -v error -i " + p + " -f null - 2>&1"), "");
}

TEST_F(VideoRecordTest, a_temporary_name_already_taken_is_passed_over_not_truncated) {
    if (!test_have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    // Another writer of the same path (another process numbering its files as this one does, or a
    // file a crashed one left) holds the name this process would take next: a recording and a save
    // begun now each make a file of their own and leave that one as it was.
    std::string p = dir + "/shared.mp4";
    VideoRecording* probe = begin_with_ring(p);
    ASSERT_NE(probe, nullptr);
    std::vector<std::string> names = test_temporary_files(dir);
    ASSERT_EQ(names.size(), 1u);
    video_record_end(probe);
    // The name after the one just used: its last number, one up.
    std::string used = names[0].substr(0, names[0].size() - 4);
    size_t digits = used.find_last_not_of("0123456789") + 1;
    const std::string stem = used.substr(0, digits);
    u32 next = (u32)atoi(used.c_str() + digits) + 1;
    std::vector<std::string> taken;
    for (u32 i = 0; i < 4; i++) {
        taken.push_back(dir + "/" + stem + std::to_string(next + i) + ".tmp");
        FILE* f = fopen(taken.back().c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fputs("another writer's bytes", f);
        fclose(f);
    }
    TestLogCapture log;
    VideoRecording* r = begin_with_ring(p);
    ASSERT_NE(r, nullptr);
    for (u32 f = 0; f < 30; f++) frame(r, 0.1f, (f % 10) / 10.0f);
    std::string saved = dir + "/saved.mp4";
    EXPECT_TRUE(video_record_save(r, saved.c_str(), 2));
    video_record_end(r);
    EXPECT_EQ(vr_count(log, "failed"), 0u);
    for (const std::string& t : taken) {
        ASSERT_TRUE(test_path_exists(t)) << t;
        EXPECT_EQ(test_command_output("cat " + t), "another writer's bytes") << t;
        unlink(t.c_str());
    }
    EXPECT_TRUE(test_temporary_files(dir).empty()) << "no temporary file of this process is left";
    EXPECT_EQ(vr_probe(p, "v:0", "nb_read_frames"), "30\n");
    EXPECT_EQ(test_command_output("ffmpeg -v error -i " + p + " -f null - 2>&1"), "");
    EXPECT_EQ(vr_first_key(saved), "1\n");
    EXPECT_EQ(test_command_output("ffmpeg -v error -i " + saved + " -f null - 2>&1"), "");
}

TEST_F(VideoRecordTest, a_save_with_audio_lines_its_sound_up_with_its_first_frame) {
    if (!test_have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    VrMix m;
    VideoRecordDesc d = {};
    d.ring_seconds = 4;
    d.fps = 30;
    VideoRecording* r = video_record_begin(&d, &m.mix, true);
    ASSERT_NE(r, nullptr);
    const u32 per = 1600;
    for (u32 f = 0; f < 150; f++) frame(r, 1.0f / 30, 0.2f, &m, per, (u64)f * per, 0);
    std::string p = dir + "/s.mp4";
    ASSERT_TRUE(video_record_save(r, p.c_str(), 2));
    video_record_end(r);
    EXPECT_EQ(vr_probe(p, "a:0", "codec_name"), "aac\n");
    VrSpan v = vr_span(p, "v:0"), au = vr_span(p, "a:0");
    EXPECT_NEAR(v.duration, 2.0, 1.01);
    EXPECT_LE(au.start, 0.0) << "audio time 0 is the save's first picture";
    EXPECT_GT(au.start, -(f64)VIDEO_AAC_PRIMING / 48000 - 0.001);
    EXPECT_NEAR(au.end(), v.end(), 1024.0 / 48000) << "the sound ends with the pictures it pairs with";
    EXPECT_EQ(test_command_output("ffmpeg -v error -i " + p + " -f null - 2>&1"), "");
}

TEST_F(VideoRecordTest, a_lost_device_stops_the_recording_and_keeps_what_was_written) {
    std::string path = dir + "/lost.mp4";
    VideoRecording* r = begin(path, 10, nullptr, true);
    ASSERT_NE(r, nullptr);
    for (u32 f = 0; f < 25; f++) frame(r, 0.1f, 0.3f);
    TestLogCapture log;
    gpu_debug_remove_device();
    frame(r, 0.1f, 0.3f);
    frame(r, 0.1f, 0.3f);
    EXPECT_TRUE(video_record_stopped(r));
    EXPECT_EQ(vr_count(log, "video_record: the encoder failed - recording stopped"), 1u);
    u64 frames = video_record_stats(r).frames;
    video_record_end(r);
    EXPECT_GE(frames, 20u);
    ASSERT_TRUE(test_path_exists(path)) << "a recording that stopped on its own keeps its file";
    EXPECT_TRUE(test_temporary_files(dir).empty());
    if (test_have_ffmpeg()) {
        EXPECT_EQ(vr_first_key(path), "1\n");
    }
}

TEST_F(VideoRecordTest, a_full_disk_stops_the_recording_with_the_writer_reason) {
    TestSmallDisk disk(dir + "/small", 16);
    if (!disk.mounted) GTEST_SKIP() << disk.why;
    std::string path = disk.path + "/full.mp4";
    VideoRecordDesc d = {};
    d.path = path.c_str();
    d.fps = 10;
    d.kbps = 4000;
    VideoRecording* r = video_record_begin(&d, nullptr, true);
    ASSERT_NE(r, nullptr);
    TestLogCapture log;
    // Noise-like shades make every GOP large; the writer runs out of room within a few seconds.
    for (u32 f = 0; f < 400 && !video_record_stopped(r); f++) frame(r, 0.1f, (f * 37 % 100) / 100.0f);
    EXPECT_TRUE(video_record_stopped(r));
    EXPECT_EQ(vr_count(log, "video_record: writing the file failed - recording stopped"), 1u);
    video_record_end(r);
    EXPECT_EQ(vr_count(log, "(disk full or removed?); the file ends at the last whole fragment"), 1u);
    EXPECT_TRUE(test_path_exists(path));
}

TEST_F(VideoRecordTest, lost_capture_frames_are_counted_and_recorded_as_silence) {
    VrMix m;
    VideoRecording* r = begin(dir + "/gap.mp4", 30, &m, false);
    ASSERT_NE(r, nullptr);
    frame(r, 1.0f / 30, 0.2f, &m, 1600, 0);
    // Nine seconds mixed without a frame step: the capture keeps its newest eight.
    for (u32 i = 0; i < 9; i++) m.mix_tone(0, 48000, 0);
    frame(r, 1.0f / 30, 0.2f);
    EXPECT_EQ(video_record_stats(r).audio_dropped, 48000u);
    video_record_end(r);
}

TEST_F(VideoRecordTest, realtime_sound_stays_with_its_pictures_after_a_frame_hitch) {
    if (!test_have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    // 30 fps; the mixer's stream runs one frame (1600 samples) ahead of the frame clock. At frame
    // 24 a hitch of `hitch` s, and the picture turns white with a tone that starts at the stream's
    // sample for that frame's time (one frame before the end of what the mixer wrote).
    // fifo: the mixer writes at most its output queue's room (2 frames) per update, so the rest
    // of a hitch is never mixed; otherwise the mix covers the whole hitch. late: updates at which
    // the mixer writes nothing and catches up at the next (ordinary jitter, no time lost, so no
    // silence: the tone within one AAC frame of its picture).
    const f64 frame_and_aac = 1.0 / 30 + 1024.0 / 48000, aac = 1024.0 / 48000;
    struct Case {
        f32 hitch;
        bool fifo;
        std::vector<u32> late;
        f64 within;
    } cases[] = {
        {0.0f, true, {}, frame_and_aac},  {0.3f, true, {}, frame_and_aac},  {1.0f, true, {}, frame_and_aac},
        {0.3f, false, {}, frame_and_aac}, {1.0f, false, {}, frame_and_aac}, {0.0f, false, {8, 9, 16, 17}, aac},
    };
    const u32 white = 24, frames = 36, lead = 1600;
    for (const Case& c : cases) {
        std::string what = "hitch " + std::to_string(c.hitch) + (c.fifo ? " s, fifo" : " s, whole") +
                           (c.late.empty() ? "" : ", late updates");
        VrMix m;
        std::string path = dir + "/hitch.mp4";
        VideoRecording* r = begin(path, 30, &m, false);
        ASSERT_NE(r, nullptr);
        f64 t = 0;
        u64 mixed = 0, never = 0, tone_at = ~0ull;
        for (u32 f = 0; f < frames; f++) {
            f32 dt = 1.0f / 30 + (f == white ? c.hitch : 0.0f);
            t += f ? dt : 0;
            u64 n = (u64)(48000 * t) + lead - never - mixed;
            if (c.fifo && n > 2 * lead) {
                never += n - 2 * lead;
                n = 2 * lead;
            }
            for (u32 l : c.late)
                if (f == l) n = 0;
            if (f == white) tone_at = mixed + n - lead;
            frame(r, dt, f >= white ? 1.0f : 0.1f, &m, (u32)n, mixed, tone_at);
            mixed += n;
            // Time for the encoder to keep up; a frame it drops anyway skips the checks below.
            usleep(20000);
        }
        u64 dropped = video_record_stats(r).dropped;
        video_record_end(r);
        if (dropped) continue;
        f64 picture = -1;
        for (const VrPicture& p : vr_pictures(path))
            if (p.luma > 200.0 && picture < 0) picture = p.time;
        ASSERT_GE(picture, 0.0) << what;
        EXPECT_NEAR(vr_tone_onset(path, dir + "/a.raw"), picture, c.within) << what;
    }
}
