// The engine's recording control: the option and argument readers (tables), and scripted runs of
// the script app under a private X server on lavapipe with --record-video, the ring and
// video_save, the refusals and their exit codes, and the files checked by ffprobe and ffmpeg.
#include "entrypoint/qv_video.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app_run.h"
#include "support/test_media_probe.h"
#include "support/test_pulse.h"
#include "support/test_small_disk.h"
#include "support/test_temp_dir.h"
#include "support/test_x_display.h"

namespace {

// One recording run of the script app: a private display, lavapipe, its own data folder.
struct QvvRun {
    TestTempDir folder;
    TestXDisplay display;  // after the folder: XDG_DATA_HOME is put back before the folder is removed
    std::string dir;
    bool ready = false;
    QvvRun() {
        if (!display.start()) return;
        if (!folder.make("qv_vidrun")) return;
        dir = folder.path;
        display.env.set("XDG_DATA_HOME", dir.c_str());
        display.env.set("LP_NUM_THREADS", "2");
        display.env.set("QV_VIDEO_ENCODER", "mf_sw");
        display.env.set("QV_LANES", nullptr);
        display.env.set("PULSE_SERVER", "unix:/nonexistent/qv-no-server/native");
        ready = true;
    }
    AppRun run(const std::string& args, const std::string& script) {
        return app_run("timeout -s KILL 120 " + std::string(QV_SCRIPT_APP) + " --lanes 1 " + args + " --commands \"" +
                       script + "\"");
    }
};

// When a recording's tone and its white picture start, in seconds of the file: the first audio
// sample above 3000 (decoded to mono s16 by ffmpeg) and the first picture whose mean luma is above
// 200 (ffprobe's signalstats). -1 where there is none; rate 0 when the file has no sound. The
// picture before the white one is the last the recording took before the scene turned: white_gap
// is the time between the two (one picture's time unless pictures were skipped in between).
struct QvvToneAndPicture {
    f64 rate = 0;
    f64 tone_at = -1;
    f64 white_at = -1;
    f64 white_gap = 0;
};

QvvToneAndPicture qvv_tone_and_picture(const std::string& file, const std::string& dir) {
    QvvToneAndPicture tp;
    f64 start = 0;
    sscanf(test_command_output(
               "ffprobe -v error -select_streams a:0 -show_entries stream=sample_rate,start_time -of csv=p=0 " + file)
               .c_str(),
           "%lf,%lf", &tp.rate, &start);
    if (tp.rate <= 0) return tp;
    std::string pcm = dir + "/tone.raw";
    if (system(("ffmpeg -v error -y -i " + file + " -map 0:a -ac 1 -f s16le " + pcm).c_str()) != 0) return tp;
    FILE* f = fopen(pcm.c_str(), "rb");
    if (!f) return tp;
    std::vector<i16> s((size_t)tp.rate * 6);
    s.resize(fread(s.data(), 2, s.size(), f));
    fclose(f);
    size_t loud = 0;
    while (loud < s.size() && abs(s[loud]) < 3000) loud++;
    if (loud < s.size()) tp.tone_at = start + loud / tp.rate;
    std::string luma =
        test_command_output("ffprobe -v error -f lavfi -i \"movie=" + file +
                            ",signalstats\" -show_entries frame=pts_time:frame_tags=lavfi.signalstats.YAVG -of "
                            "csv=p=0 2>&1");
    f64 before = -1;
    for (size_t at = 0; at < luma.size();) {
        f64 t = 0, y = 0;
        if (sscanf(luma.c_str() + at, "%lf,%lf", &t, &y) == 2 && tp.white_at < 0) {
            if (y > 200) {
                tp.white_at = t;
                if (before >= 0) tp.white_gap = t - before;
            } else {
                before = t;
            }
        }
        size_t nl = luma.find('\n', at);
        if (nl == std::string::npos) break;
        at = nl + 1;
    }
    return tp;
}

}  // namespace

TEST(QvVideo, option_and_argument_readers) {
    const struct {
        const char* text;
        bool ok;
        u32 w, h;
    } sizes[] = {{"1280x720", true, 1280, 720}, {"1280X720", true, 1280, 720}, {"1280x720p", false, 0, 0},
                 {"0x720", false, 0, 0},        {"1280x0", false, 0, 0},       {"x720", false, 0, 0},
                 {"1280x", false, 0, 0},        {"1280", false, 0, 0},         {"4294967296x2", false, 0, 0},
                 {"-1x2", false, 0, 0},         {"1x2x3", false, 0, 0},        {"", false, 0, 0}};
    for (auto& c : sizes) {
        u32 w = 0, h = 0;
        EXPECT_EQ(qv_video_parse_size(c.text, &w, &h), c.ok) << c.text;
        if (c.ok) {
            EXPECT_TRUE(w == c.w && h == c.h) << c.text;
        }
    }
    const struct {
        const char* text;
        bool ok;
    } fps[] = {{"1", true},      {"240", true}, {"60", true},          {"0", false},   {"241", false},
               {"30fps", false}, {"", false},   {"4294967297", false}, {"-30", false}, {" 30", false}};
    for (auto& c : fps) {
        u32 v = 0;
        EXPECT_EQ(qv_video_parse_fps(c.text, &v), c.ok) << c.text;
    }
    // Lengths: finite numbers above 0 up to an hour; nothing else reaches a conversion.
    const struct {
        const char* text;
        bool ok;
    } seconds[] = {{"10", true},     {"0.5", true},   {"3600", true},   {"0", false},    {"-1", false},
                   {"nan", false},   {"inf", false},  {"1e39", false},  {"3601", false}, {"", false},
                   {"abc", false},   {"-inf", false}, {"1e-50", false}, {"10s", false},  {" 10", false},
                   {"1.5.2", false}, {"2e1", true},   {"1.5", true},    {"1e", false},   {"1e+", false}};
    for (auto& c : seconds) {
        f32 v = 0;
        EXPECT_EQ(qv_video_parse_seconds(c.text, &v), c.ok) << c.text;
    }
    // video_save splits at the last ':' so that a path with a colon (a drive letter) keeps it.
    char path[64];
    f32 s = 0;
    ASSERT_TRUE(qv_video_parse_save("C:/clips/a.mp4:10", path, sizeof path, &s));
    EXPECT_STREQ(path, "C:/clips/a.mp4");
    EXPECT_EQ(s, 10.0f);
    for (const char* bad : {":10", "a.mp4:", "a.mp4", "a.mp4:0", "a.mp4:nan", "a.mp4:inf", "a.mp4:-3", "", "a.mp4:10s"})
        EXPECT_FALSE(qv_video_parse_save(bad, path, sizeof path, &s)) << bad;
    EXPECT_FALSE(qv_video_parse_save("a-long-path-name.mp4:3", path, 8, &s)) << "no room for the path";
}

TEST(QvVideoRun, record_video_writes_a_scene_with_its_tone_that_ffprobe_accepts) {
    if (!test_have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    QvvRun r;
    ASSERT_TRUE(r.ready);
    // A fixed frame time: offline, the mix paced at 60 fps; the scene turns white with a tone at 1.5 s.
    r.display.env.set("QV_SCRIPT_SCENE", "1.5");
    std::string out = r.dir + "/out.mp4";
    AppRun run = r.run("--fixed-dt --record-video " + out, "3.0:quit");
    ASSERT_EQ(run.exit_code, 0) << run.output;
    ASSERT_TRUE(test_path_exists(out)) << run.output;
    EXPECT_TRUE(test_temporary_files(r.dir).empty());
    std::string streams =
        test_command_output("ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 " + out);
    EXPECT_EQ(streams, "h264,320,200\naac\n") << run.output;
    EXPECT_EQ(test_command_output("ffmpeg -v error -i " + out + " -f null - 2>&1"), "");
    QvvToneAndPicture tp = qvv_tone_and_picture(out, r.dir);
    ASSERT_GT(tp.rate, 0);
    ASSERT_GE(tp.tone_at, 0) << "the tone is in the file";
    ASSERT_GT(tp.white_at, 0);
    EXPECT_NEAR(tp.tone_at, tp.white_at, 1024.0 / tp.rate) << "the tone starts with its picture";
}

TEST(QvVideoRun, bad_options_end_the_run_with_exit_code_1_and_good_ones_record) {
    QvvRun r;
    ASSERT_TRUE(r.ready);
    const struct {
        const char* args;
        int exit_code;
        const char* line;
    } cases[] = {
        {"--record-video-fps 0", 1, "--record-video-fps wants 1..240, got '0'"},
        {"--record-video-fps 241", 1, "--record-video-fps wants 1..240, got '241'"},
        {"--record-video-fps 240", 0, "video_record: software H.264 (openh264) 320x200 @ 240 fps"},
        {"--record-video-size 1280x720p", 1, "--record-video-size wants <w>x<h>, got '1280x720p'"},
        {"--record-video-size 0x720", 1, "--record-video-size wants <w>x<h>, got '0x720'"},
        {"--record-video-size 1280X720", 0, "video_record: software H.264 (openh264) 1280x720 @ 60 fps"},
        {"--record-video-ring nan", 1, "--record-video-ring wants seconds > 0, got 'nan'"},
        {"--record-video-ring 1e39", 1, "--record-video-ring wants seconds > 0, got '1e39'"},
    };
    for (auto& c : cases) {
        std::string out = r.dir + "/o.mp4";
        AppRun run =
            r.run(std::string("--fixed-dt --record-video-no-audio --record-video ") + out + " " + c.args, "0.3:quit");
        EXPECT_EQ(run.exit_code, c.exit_code) << c.args << "\n" << run.output;
        EXPECT_TRUE(has(run, c.line)) << c.args << "\n" << run.output;
        if (c.exit_code) {
            EXPECT_TRUE(has(run, "video recording could not start (reason above); exiting")) << c.args;
        } else {
            // The recording ran to the end (the script app draws nothing, so it holds no frame).
            EXPECT_TRUE(has(run, "video_record: ended " + out + " - ")) << c.args << "\n" << run.output;
        }
    }
    AppRun unwritable = r.run("--record-video /nonexistent-folder/x.mp4", "0.3:quit");
    EXPECT_EQ(unwritable.exit_code, 1) << unwritable.output;
    EXPECT_TRUE(has(unwritable, "video_record_begin: cannot create /nonexistent-folder/x.mp4."));
}

TEST(QvVideoRun, a_ring_only_run_saves_its_last_seconds_on_command) {
    if (!test_have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    QvvRun r;
    ASSERT_TRUE(r.ready);
    r.display.env.set("QV_SCRIPT_SCENE", "1");
    std::string a = r.dir + "/ring.mp4", b = r.dir + "/ring2.mp4";
    AppRun run = r.run("--fixed-dt --record-video-ring 30",
                       "2.5:video_save:" + a + ":10;2.6:video_save:" + b + ":1;2.7:video_save:nowhere;2.8:quit");
    // The save with no seconds fails, and with it the run.
    EXPECT_EQ(run.exit_code, 1) << run.output;
    EXPECT_TRUE(has(run, "commands: step 3 'video_save' at t=2.7 failed; the run ends with exit code 1")) << run.output;
    EXPECT_TRUE(has(run, "command: video_save " + a + " (last 10 s) queued in")) << run.output;
    EXPECT_TRUE(has(run, "video_record_save: wrote " + a)) << run.output;
    EXPECT_TRUE(has(run, "video_record_save: wrote " + b)) << run.output;
    EXPECT_TRUE(has(run, "command: video_save wants <path>:<seconds>, got 'nowhere'")) << run.output;
    EXPECT_EQ(test_command_output("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + a), "h264\naac\n");
    EXPECT_EQ(test_command_output("ffmpeg -v error -i " + b + " -f null - 2>&1"), "");
}

TEST(QvVideoRun, at_most_four_recordings_run_and_shutdown_ends_them) {
    QvvRun r;
    ASSERT_TRUE(r.ready);
    r.display.env.set("QV_SCRIPT_VIDEO_STARTS", "5");
    AppRun run = r.run("--fixed-dt", "0.3:quit");
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_TRUE(has(run, "app: video starts 4 of 5")) << run.output;
    EXPECT_TRUE(has(run, "video_record_begin: the engine records at most 4 videos at once")) << run.output;
    EXPECT_TRUE(has(run, "video_record: a recording was still running at shutdown; ending it")) << run.output;
}

TEST(QvVideoRun, console_commands_start_stop_and_refuse) {
    QvvRun r;
    ASSERT_TRUE(r.ready);
    std::string out = r.dir + "/cmd.mp4";
    AppRun run = r.run("--fixed-dt", "0.2:video_stop;0.2:video_save:x.mp4:3;0.3:video_start:" + out +
                                         ";0.4:video_start:" + out + ";0.6:video_stop;0.7:quit");
    EXPECT_TRUE(has(run, "command: video_stop with no recording")) << run.output;
    EXPECT_TRUE(has(run, "command: video_save with no recording (--record-video-ring <s> keeps one)"));
    EXPECT_TRUE(has(run, "command: video_start " + out)) << run.output;
    EXPECT_TRUE(has(run, "command: video_start while recording; ignored")) << run.output;
    EXPECT_TRUE(has(run, "command: video_stop\n")) << run.output;
    EXPECT_FALSE(has(run, "still running at shutdown")) << run.output;
    EXPECT_TRUE(has(run, "video_record: ended " + out + " - ")) << run.output;
}

TEST(QvVideoRun, without_a_gpu_nothing_records) {
    QvvRun r;
    ASSERT_TRUE(r.ready);
    AppRun run = r.run("--no-gpu --record-video " + r.dir + "/x.mp4", "0.1:video_start:" + r.dir + "/y.mp4;0.2:quit");
    EXPECT_TRUE(has(run, "video_record_begin: no gpu device (--no-gpu); nothing is rendered to record")) << run.output;
    EXPECT_TRUE(has(run, "video_start: no encoder opened (see log)")) << run.output;
    EXPECT_FALSE(test_path_exists(r.dir + "/x.mp4"));
}

TEST(QvVideoRun, a_record_video_run_whose_recording_stopped_by_itself_exits_1) {
    QvvRun r;
    ASSERT_TRUE(r.ready);
    // A disk with room for about one fragment: the writer fails, the recording stops itself, and
    // what it wrote stays under the path asked for.
    TestSmallDisk disk(r.dir + "/small", 8);
    if (!disk.mounted) GTEST_SKIP() << disk.why;
    r.display.env.set("QV_SCRIPT_SCENE", "0.5");
    std::string out = disk.path + "/full.mp4";
    AppRun run = r.run("--fixed-dt --record-video " + out, "3.0:quit");
    EXPECT_EQ(run.exit_code, 1) << run.output;
    EXPECT_TRUE(has(run, "video_record: writing the file failed - recording stopped")) << run.output;
    EXPECT_TRUE(has(run, "(disk full or removed?); the file ends at the last whole fragment")) << run.output;
    EXPECT_TRUE(test_path_exists(out));
    EXPECT_TRUE(test_temporary_files(disk.path).empty());
}

TEST(QvVideoRun, a_realtime_recording_with_a_sound_server_keeps_sound_and_pictures_together) {
    if (!test_have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    QvvRun r;
    ASSERT_TRUE(r.ready);
    TestPulseServer pulse;  // a null sink: the mix goes out as it would to a sound card
    if (!pulse.ok) GTEST_SKIP() << pulse.why;
    r.display.env.set("QV_SCRIPT_SCENE", "0.3");
    std::string out = r.dir + "/live.mp4";
    AppRun run = r.run("--record-video " + out, "1.5:quit");
    ASSERT_EQ(run.exit_code, 0) << run.output;
    EXPECT_TRUE(has(run, "realtime, file " + out + ", ring 0 s, audio AAC, as mixed")) << run.output;
    EXPECT_EQ(test_command_output("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + out),
              "h264\naac\n");
    EXPECT_EQ(test_command_output("ffmpeg -v error -i " + out + " -f null - 2>&1"), "");
    // Realtime sound is as mixed: the fed audio keeps within half a second of the pictures, with
    // silence where the mixer delivered less, so both tracks end together within that.
    f64 v = 0, au = 0;
    sscanf(test_command_output("ffprobe -v error -select_streams v:0 -show_entries stream=duration -of csv=p=0 " + out)
               .c_str(),
           "%lf", &v);
    sscanf(test_command_output("ffprobe -v error -select_streams a:0 -show_entries stream=duration -of csv=p=0 " + out)
               .c_str(),
           "%lf", &au);
    EXPECT_GT(v, 0.5);
    EXPECT_NEAR(au, v, 0.6);
    // The tone is heard: the device took the mix as it played it, so the mixer ran all along. The
    // capture holds the mix as made, which runs ahead of what is heard by up to the output's queue
    // (8192 frames): the tone may lead its picture by that much, and by the pictures a realtime
    // recording skipped before the white one (a frame late, or the encoder's surfaces all busy, on
    // a loaded machine). It trails by no more than the device holds (a 2048-frame refill), a
    // picture and an AAC frame; a device that held the stream off would leave silence in its place,
    // all of it but the feed's jitter allowance (a tenth of a second) filled in.
    QvvToneAndPicture tp = qvv_tone_and_picture(out, r.dir);
    ASSERT_GT(tp.rate, 0);
    ASSERT_GE(tp.tone_at, 0) << "the tone is in the file\n" << run.output;
    ASSERT_GT(tp.white_at, 0);
    f64 skipped = std::max(0.0, tp.white_gap - 1.0 / 60.0);
    EXPECT_GE(tp.tone_at, tp.white_at - skipped - 8192.0 / 44100.0 - 1024.0 / tp.rate)
        << "the tone leads its picture (" << skipped << " s of pictures skipped before it)";
    EXPECT_LE(tp.tone_at, tp.white_at + 2048.0 / 44100.0 + 1.0 / 60.0 + 1024.0 / tp.rate)
        << "the tone trails its picture";
}
