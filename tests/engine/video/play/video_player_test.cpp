// Players over the ffmpeg-made fixtures and the decode path's device double: slot counts by
// reference count and decoder mode, the state walk as decodes complete, seeking onto a B-frame,
// rates and pause, looping, the clock taken from a real audio voice (its position set by the
// test, or drained by the output's clock on a run without a device), and the refusals that fail
// the player once.
#include "engine/video/play/video_player.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "engine/audio/audio.h"
#include "engine/audio/audio_source.h"
#include "engine/audio/audio_voice.h"
#include "engine/video/video_mp4_writer.h"
#include "engine/video/video_test_mp4.h"
#include "lib/audio/audio.h"
#include "lib/byte_order.h"
#include "os/os_time.h"
#include "support/test_arena.h"
#include "support/test_pulse.h"
#include "support/test_temp_dir.h"
#include "video_play_test_env.h"

namespace {

// A clip over a fixture (or given bytes) read whole, opened, and a player bound to it.
struct PlayerFixture {
    VideoPlayEnv env;
    TestArena arena;
    std::vector<u8> file;
    VideoClip clip = {};
    VideoPlayer player = {};
    i32 bound = 0;

    explicit PlayerFixture(const char* name, u32 coincide = 0)
        : PlayerFixture(vt_read_file(vt_fixture(name)), coincide) {}
    PlayerFixture(std::vector<u8> bytes, u32 coincide) : file(std::move(bytes)) {
        env.decode.dbl.coincide = coincide;
        VideoSource source;
        video_source_memory(&source, file.data(), file.size());
        open(source);
    }
    // A file streamed through a ring of `ring_bytes`.
    PlayerFixture(const std::string& path, u32 ring_bytes) {
        VideoSourceDesc desc = {path.c_str(), 0, ring_bytes, arena.get()};
        VideoSource source;
        video_source_open_begin(&source, &desc);
        open(source);
    }
    void open(VideoSource source) {
        EXPECT_EQ(video_clip_open_begin(&clip, source, arena.get()), 1);
        i32 status = VIDEO_CLIP_PENDING;
        // Bounded by a count: a streamed read lands on the platform's workers.
        for (int i = 0; i < 20000 && status == VIDEO_CLIP_PENDING; i++) {
            status = video_clip_open(&clip);
            if (status == VIDEO_CLIP_PENDING && i > 8) os_sleep_us(100);
        }
        EXPECT_EQ(status, VIDEO_CLIP_READY);
        bound = video_player_bind(&player, &clip, arena.get());
    }
    ~PlayerFixture() {
        video_player_unbind(&player);
        video_clip_close(&clip);  // a streamed read in flight lands before the arena goes
    }
    // The GPU finishes everything submitted so far.
    void finish_gpu() { env.decode.dbl.completed[0] = gpu_vk_video_queue()->last_value; }
    // Updates at `t` with the GPU finishing each batch: enough rounds to decode any clip here.
    void settle(i64 t) {
        for (int i = 0; i < 24; i++) {
            video_player_update(&player, t);
            finish_gpu();
        }
        video_player_update(&player, t);
    }
    i64 pts(u32 sample) const { return clip.track.video_samples.samples[sample].pts - clip.start_offset; }
    i64 frame_ticks() const { return pts(1) > pts(0) ? pts(1) - pts(0) : pts(0) - pts(1); }
    VideoPicture picture() const {
        VideoPicture p;
        video_player_picture(&p, &player);
        return p;
    }
};

// An audio system on a run without a device, with a silent 48 kHz voice of ten seconds.
struct PlayerVoice {
    TestNoPulse no_server;
    TestArena arena;
    AudioSystem system;
    std::vector<i16> pcm = std::vector<i16>(480000, 0);
    u64 source = 0, voice = 0;
    PlayerVoice() {
        audio_system_init(&system, arena.get(), nullptr);
        AudioPcmDesc desc;
        audio_pcm16_desc(&desc, pcm.data(), (u32)pcm.size(), 1, 48000);
        source = audio_source_create_pcm(&system, &desc, arena.get());
        AudioVoiceParams params = {};
        params.loop = 1;
        voice = audio_voice_play(&system, source, &params);
    }
    ~PlayerVoice() { audio_system_shutdown(&system); }
};

// ipp.mp4's pictures rewritten as a fragmented file by the engine's own writer, with the slice of
// sample `sample` repeated `slices` times and every unit's length in `length_size` bytes (2 or 4:
// the key frame's slice needs more than one).
std::vector<u8> player_file_with_slices(u32 sample, u32 slices, u32 length_size = 4) {
    std::vector<u8> src = vt_read_file(vt_fixture("ipp.mp4"));
    TestArena arena;
    VideoClip clip = {};
    VideoSource source;
    video_source_memory(&source, src.data(), src.size());
    video_clip_open_begin(&clip, source, arena.get());
    for (int i = 0; i < 1000 && video_clip_open(&clip) == VIDEO_CLIP_PENDING; i++) {
    }
    EXPECT_EQ(clip.params.nal_length_size, 4);
    const u8* avcc = clip.track.avcc;
    u32 at = 6;
    u32 sps_size = (u32)avcc[at] << 8 | avcc[at + 1];
    const u8* sps = avcc + at + 2;
    at += 2 + sps_size + 1;
    u32 pps_size = (u32)avcc[at] << 8 | avcc[at + 1];
    const u8* pps = avcc + at + 2;
    std::vector<std::vector<u8>> samples;
    for (u32 i = 0; i < clip.track.video_samples.count; i++) {
        const VideoDemuxSample& d = clip.track.video_samples.samples[i];
        std::vector<u8> bytes(src.begin() + (long)d.offset, src.begin() + (long)(d.offset + d.size));
        std::vector<u8> grown;
        u32 pos = 0, size = 0;
        const u8* unit = nullptr;
        while (h264_next_nal(bytes.data(), (u32)bytes.size(), 4, &pos, &unit, &size)) {
            u32 copies = i == sample && ((unit[0] & 0x1f) == 1 || (unit[0] & 0x1f) == 5) ? slices : 1;
            for (u32 c = 0; c < copies; c++) {
                for (u32 k = length_size; k-- > 0;) grown.push_back((u8)(size >> (8 * k)));
                grown.insert(grown.end(), unit, unit + size);
            }
        }
        samples.push_back(grown);
    }
    Mp4Buffer b = {};
    b.allocator = arena.get();
    Mp4InitDesc init = {};
    init.width = clip.display_width;
    init.height = clip.display_height;
    init.video_timescale = 30000;
    init.sps = sps;
    init.sps_size = sps_size;
    init.pps = pps;
    init.pps_size = pps_size;
    EXPECT_TRUE(mp4_write_init_segment(&b, &init));
    std::vector<Mp4Sample> table;
    for (u32 i = 0; i < samples.size(); i++)
        table.push_back({(u32)samples[i].size(), 1000, clip.track.video_samples.samples[i].sync});
    Mp4FragmentTrack track = {0, table.data(), (u32)table.size()};
    EXPECT_TRUE(mp4_write_fragment_header(&b, 1, &track, nullptr));
    for (const auto& bytes : samples) mp4_put_bytes(&b, bytes.data(), (u32)bytes.size());
    EXPECT_EQ(b.failed, 0u);
    std::vector<u8> out(b.data, b.data + b.length);
    std::string text(out.begin(), out.end());
    size_t record = text.find("avcC");
    EXPECT_NE(record, std::string::npos);
    out[record + 8] = (u8)(0xFC | (length_size - 1));  // lengthSizeMinusOne
    return out;
}

}  // namespace

// Playback reaches the audio system, an engine service: the test program is an application by name.
const QvAppConfig qv_app_config = {.name = "video playback tests"};

// Reference marking over a run of frames, each put in the first free entry as the player does:
// what stays marked, by frame_num.
TEST(VideoPlayer, reference_marking_keeps_the_frames_the_stream_names) {
    struct DpbPicture {
        u32 frame_num;
        u32 reference;
        std::vector<H264Mmco> mmco;  // adaptive marking when not empty
    };
    struct DpbCase {
        const char* name;
        u32 max_refs;
        std::vector<DpbPicture> pictures;
        std::vector<u32> marked;  // frame_nums, ascending
    };
    const H264Mmco reset = {5, 0, 0};
    const DpbCase cases[] = {
        {"sliding window", 2, {{0, 1, {}}, {1, 1, {}}, {2, 1, {}}}, {1, 2}},
        {"non-reference frames mark nothing", 2, {{0, 1, {}}, {1, 0, {}}, {1, 1, {}}}, {0, 1}},
        {"sliding window across the wrap", 2, {{14, 1, {}}, {15, 1, {}}, {0, 1, {}}}, {0, 15}},
        {"operation 1 unmarks by picture number", 3, {{0, 1, {}}, {1, 1, {}}, {2, 1, {{1, 1, 0}}}}, {1, 2}},
        // After operation 5 the frame counts as frame_num 0: the next frames are 1 and 2, and an
        // operation 1 two pictures back names it.
        {"operation 5 clears and restarts at frame 0", 3, {{6, 1, {}}, {7, 1, {reset}}}, {0}},
        {"operation 1 names the frame that had operation 5",
         3,
         {{6, 1, {}}, {7, 1, {reset}}, {1, 1, {}}, {2, 1, {{1, 1, 0}}}},
         {1, 2}},
    };
    for (const DpbCase& c : cases) {
        VideoDpb dpb = {};
        dpb.dpb_slots = c.max_refs + 1;
        dpb.max_refs = c.max_refs;
        dpb.max_frame_num = 16;
        for (const DpbPicture& p : c.pictures) {
            u32 entry = 0;
            while (entry < dpb.dpb_slots && dpb.entries[entry].used) entry++;
            ASSERT_LT(entry, dpb.dpb_slots) << c.name;
            H264SliceHeader slice = {};
            slice.frame_num = p.frame_num;
            slice.adaptive_ref_pic_marking_mode_flag = !p.mmco.empty();
            for (const H264Mmco& m : p.mmco) {
                slice.mmco[slice.mmco_count++] = m;
                slice.mmco5 |= m.operation == 5;
            }
            video_dpb_mark(&dpb, entry, p.frame_num, 0, 0, p.reference, &slice);
        }
        std::vector<u32> marked;
        for (u32 e = 0; e < VIDEO_DPB_ENTRIES; e++)
            if (dpb.entries[e].used) marked.push_back(dpb.entries[e].frame_num);
        std::sort(marked.begin(), marked.end());
        EXPECT_EQ(marked, c.marked) << c.name;
    }
}

TEST(VideoPlayer, bind_takes_decoder_slots_by_reference_count_and_mode) {
    struct Case {
        const char* fixture;
        u32 coincide;
        u32 dpb, outputs, slot_count, reserve;
    } cases[] = {
        // One reference frame: 2 reference slots, 6 outputs (the last kept for decode-only pictures);
        // read from the reference slots themselves: 1 + 6.
        {"ipp.mp4", 0, 2, 6, 5, 1},
        {"ipp.mp4", 1, 7, 7, 7, 0},
        // Four reference frames: 5 and 9; 10 and 10.
        {"bpyramid.mp4", 0, 5, 9, 8, 1},
        {"bpyramid.mp4", 1, 10, 10, 10, 0},
    };
    for (const Case& c : cases) {
        PlayerFixture f(c.fixture, c.coincide);
        ASSERT_EQ(f.bound, 1) << c.fixture;
        const H264Sps* sps = h264_params_sps(&f.clip.params, f.clip.params.first_sps_id);
        GpuVkVideoDecoder* dec = gpu_vk_video_decoder(f.player.decoder);
        ASSERT_NE(dec, nullptr);
        EXPECT_EQ(dec->dpb_slots, c.dpb) << c.fixture << " coincide " << c.coincide << " refs "
                                         << sps->max_num_ref_frames;
        EXPECT_EQ(dec->output_count, c.outputs) << c.fixture << " coincide " << c.coincide;
        EXPECT_EQ(f.player.slot_count, c.slot_count) << c.fixture << " coincide " << c.coincide;
        EXPECT_EQ(f.player.reserve, c.reserve) << c.fixture << " coincide " << c.coincide;
        EXPECT_EQ(f.clip.player_refs, 1);
        EXPECT_STREQ(video_player_state_name(f.player.state), "prerolling");
    }
}

TEST(VideoPlayer, states_follow_completed_decodes_and_the_clock) {
    for (u32 coincide = 0; coincide < 2; coincide++) {
        PlayerFixture f("ipp.mp4", coincide);
        ASSERT_EQ(f.bound, 1);
        VideoPlayer& p = f.player;
        video_player_set_paused(&p, 1);  // the clock stands; the test moves it with seeks
        video_player_update(&p, 0);
        EXPECT_EQ(p.state, (u32)VIDEO_PLAYER_PREROLLING) << coincide;
        EXPECT_GT(video_player_decoding(&p), 0u);
        EXPECT_FALSE(f.picture().valid);
        f.finish_gpu();
        video_player_update(&p, 0);
        EXPECT_EQ(p.state, (u32)VIDEO_PLAYER_PLAYING) << coincide;
        VideoPicture pic = f.picture();
        ASSERT_TRUE(pic.valid);
        EXPECT_EQ(pic.pts, 0);
        EXPECT_EQ(pic.display_index, 0u);
        EXPECT_EQ(pic.width, 72u);
        EXPECT_EQ(pic.height, 40u);
        EXPECT_NE(pic.luma, 0u);
        EXPECT_EQ(pic.chroma, pic.luma + 1);  // the double's plane pair of one slot
        EXPECT_FLOAT_EQ(pic.uv_scale[0], 72.0f / 80.0f);
        EXPECT_FLOAT_EQ(pic.uv_scale[1], 40.0f / 48.0f);
        EXPECT_FLOAT_EQ(pic.uv_offset_2[0], 0.5f / 80.0f);

        // The clock runs ahead and the GPU catches up: picture 9 is shown, the ones before it were
        // dropped unseen.
        video_player_set_paused(&p, 0);
        i64 t = f.frame_ticks() * 9;
        f.settle(t);
        EXPECT_EQ(p.state, (u32)VIDEO_PLAYER_PLAYING) << coincide;
        EXPECT_EQ(f.picture().display_index, 9u) << coincide;
        EXPECT_GT(p.dropped, 0) << coincide;
        // Back to the start while the GPU holds everything back: the shown picture is no longer
        // due and nothing else is decoded, so the player underruns with the old picture on screen.
        video_player_seek(&p, 0, 0);
        video_player_update(&p, t);
        EXPECT_EQ(p.state, (u32)VIDEO_PLAYER_UNDERRUN) << coincide;
        EXPECT_EQ(f.picture().display_index, 9u) << coincide;
        f.settle(t);
        EXPECT_EQ(p.state, (u32)VIDEO_PLAYER_PLAYING) << coincide;
        EXPECT_EQ(f.picture().display_index, 0u) << coincide;
        // To the end: the last picture stays shown and due, so the state stays playing.
        for (i64 k = 1; k <= 13; k++) f.settle(t + f.frame_ticks() * k);
        EXPECT_EQ(f.picture().display_index, 11u) << coincide;
        EXPECT_EQ(p.state, (u32)VIDEO_PLAYER_PLAYING) << coincide;
        EXPECT_EQ(p.eos_signalled, 1);
        EXPECT_EQ(video_player_buffered(&p), 1u);
    }
}

TEST(VideoPlayer, seek_onto_a_b_frame_shows_that_picture_and_keeps_the_old_one_until_then) {
    PlayerFixture f("bpyramid.mp4");
    ASSERT_EQ(f.bound, 1);
    VideoPlayer& p = f.player;
    video_player_set_paused(&p, 1);
    f.settle(0);
    ASSERT_EQ(f.picture().display_index, 0u);
    // Display picture 14 is a B-frame of the second GOP (decode order I P B b b ...).
    const VideoClipPicture* target = nullptr;
    for (u32 i = 0; i < f.clip.picture_count; i++) {
        if (f.clip.pictures[i].display_index == 14) target = &f.clip.pictures[i];
    }
    ASSERT_NE(target, nullptr);
    ASSERT_FALSE(target->reference && target->idr);
    i64 when = f.pts(target->sample);
    video_player_seek(&p, when, 0);
    EXPECT_EQ(p.state, (u32)VIDEO_PLAYER_PREROLLING);
    EXPECT_EQ(p.next_decode, 12u);             // the GOP of the sync sample before it
    EXPECT_EQ(f.picture().display_index, 0u);  // the old picture until a new one is due
    i32 presented = p.presented;
    f.settle(when);
    VideoPicture pic = f.picture();
    ASSERT_TRUE(pic.valid);
    EXPECT_EQ(pic.display_index, 14u);
    EXPECT_EQ(pic.pts, when);
    EXPECT_EQ(p.presented, presented + 1);  // nothing before the target was shown
    EXPECT_EQ(video_player_clock(&p), when);
}

// The last picture due at a time is the latest in display order among those decoded by then, not
// the first due one met walking back in decode order (I P B b b: at P's time the b before it).
TEST(VideoPlayer, the_last_due_picture_is_the_latest_shown_by_then_across_reordering) {
    PlayerFixture f("bpyramid.mp4");  // 512 ticks a picture; decode order pts 0 2048 1024 512 1536 4096 ...
    ASSERT_EQ(f.bound, 1);
    struct Case {
        i64 time;
        i64 expected;
    } cases[] = {
        {-1100, INT64_MIN},  // nothing decoded yet
        {-1024, INT64_MIN},  // the I picture decoded, not yet due
        {0, 0},
        {1180, 1024},  // 1024 and 512 both decoded and due
        {2204, 2048},  // the P picture, decoded before three B pictures
        {5788, 5632},
        {6144, 6144},    // the second GOP's IDR picture
        {12287, 11776},  // the last picture
    };
    for (const Case& c : cases) EXPECT_EQ(video_player_last_due_pts(&f.player, c.time), c.expected) << c.time;
}

TEST(VideoPlayer, rates_pause_and_refusals_move_the_unsynced_clock) {
    struct Case {
        const char* what;
        f32 rate;
        u32 paused;
        i64 expected;  // clock after a step of 1000 ticks
        const char* message;
    } cases[] = {
        {"rate 1", 1.0f, 0, 1000, nullptr},
        {"rate 2 doubles the step", 2.0f, 0, 2000, nullptr},
        {"rate 0.5 halves it", 0.5f, 0, 500, nullptr},
        {"rate 0 stands", 0.0f, 0, 0, nullptr},
        {"paused stands", 1.0f, 1, 0, nullptr},
        {"negative is refused", -1.0f, 0, 1000,
         "video_player_set_rate: negative rate -1 is not supported (reverse playback needs a decode order this "
         "player does not build)"},
        {"NaN is refused", NAN, 0, 1000, "video_player_set_rate: rate nan is not a finite number"},
        {"infinity is refused", INFINITY, 0, 1000, "video_player_set_rate: rate inf is not a finite number"},
    };
    for (const Case& c : cases) {
        PlayerFixture f("ipp.mp4");
        ASSERT_EQ(f.bound, 1);
        TestLogCapture log;
        video_player_set_rate(&f.player, c.rate);
        video_player_set_paused(&f.player, c.paused);
        if (c.message) {
            EXPECT_EQ(log.last(), c.message) << c.what;
            EXPECT_EQ(video_player_rate(&f.player), 1.0f) << c.what;
        }
        video_player_update(&f.player, 5000);  // the first update only remembers the time
        EXPECT_EQ(video_player_clock(&f.player), 0) << c.what;
        video_player_update(&f.player, 6000);
        EXPECT_EQ(video_player_clock(&f.player), c.expected) << c.what;
        if (c.paused) {
            f.settle(6000);
            EXPECT_EQ(f.player.state, (u32)VIDEO_PLAYER_PLAYING) << c.what;
        }
    }
}

// Steps of a few ticks each (a timescale of 30 or 600 at 60 updates a second) add up at any rate:
// the clock lost each step's fraction, so rate 0.5 over one-tick steps never moved.
TEST(VideoPlayer, the_unsynced_clock_adds_up_steps_of_a_few_ticks_at_any_rate) {
    struct Case {
        f32 rate;
        i64 step;  // ticks between inputs
        i64 updates;
        i64 expected;
    } cases[] = {
        {0.5f, 1, 1000, 500},  // timescale 30 at 60 updates a second: half the steps are 1 tick
        {1.5f, 1, 1000, 1500},  {0.25f, 10, 100, 250},  // timescale 600
        {0.75f, 10, 120, 900},  {1.0f, 3, 100, 300},    // whole steps lose nothing
        {3.7f, 213, 60, 47286},                         // 12800 at 60 a second
    };
    for (const Case& c : cases) {
        PlayerFixture f("ipp.mp4");
        ASSERT_EQ(f.bound, 1);
        video_player_set_rate(&f.player, c.rate);
        video_player_update(&f.player, 0);
        for (i64 k = 1; k <= c.updates; k++) video_player_update(&f.player, k * c.step);
        EXPECT_EQ(video_player_clock(&f.player), c.expected) << "rate " << c.rate << " step " << c.step;
    }
}

TEST(VideoPlayer, a_looping_player_wraps_its_clock_and_shows_the_start_again) {
    PlayerFixture f("ipp.mp4");
    ASSERT_EQ(f.bound, 1);
    VideoPlayer& p = f.player;
    video_player_set_loop(&p, 1);
    i64 duration = video_clip_duration(&f.clip);
    ASSERT_GT(duration, 0);
    f.settle(0);
    f.settle(duration - 1);
    EXPECT_EQ(f.picture().display_index, 11u);
    // Past the end by a frame and a half: the clock wraps into the first pictures.
    i64 t = duration - 1 + f.frame_ticks() * 3 / 2;
    video_player_update(&p, t);
    EXPECT_LT(video_player_clock(&p), f.frame_ticks() * 2);
    video_player_set_paused(&p, 1);
    f.settle(t);
    EXPECT_LE(f.picture().display_index, 1u);
    EXPECT_EQ(p.state, (u32)VIDEO_PLAYER_PLAYING);
}

// The update that wraps is part of the clock's step: the next one steps on from it (the clock stood
// still for an update at each wrap and fell a frame further behind the input every loop).
TEST(VideoPlayer, a_looping_player_keeps_stepping_its_clock_after_the_wrap) {
    PlayerFixture f("ipp.mp4");
    ASSERT_EQ(f.bound, 1);
    video_player_set_loop(&f.player, 1);
    i64 duration = video_clip_duration(&f.clip);
    f.settle(0);
    for (i64 loop = 1; loop <= 2; loop++)
        for (i64 after : {0, 100, 200}) {
            video_player_update(&f.player, loop * duration + after);
            EXPECT_EQ(video_player_clock(&f.player), after) << "loop " << loop;
        }
}

TEST(VideoPlayer, the_shown_picture_follows_the_voice_position) {
    PlayerFixture f("ipp.mp4");
    ASSERT_EQ(f.bound, 1);
    PlayerVoice audio;
    VideoPlayer& p = f.player;
    video_player_attach_audio(&p, &audio.system, audio.voice, 48000);
    video_player_set_loop(&p, 1);
    const i64 ts = f.clip.timescale;  // 15360
    const i64 frame = f.frame_ticks();
    struct Case {
        const char* what;
        f32 voice_seconds;
        i64 clock;
        u32 display;
    } cases[] = {
        {"0.1 s", 0.1f, ts / 10, 3},  // ipp: 12 pictures at 30 per second
        {"0.2 s", 0.2f, ts / 5, 6},
        {"a third of a second", 1.0f / 3, ts / 3, 10},
        // Past the end of the 0.4 s clip the voice's time wraps, more than half a clip behind the
        // video: the video seeks there.
        {"past the clip's end", 0.4f + 1.0f / 30, frame, 1},
    };
    for (const Case& c : cases) {
        audio_voice_seek(&audio.system, audio.voice, c.voice_seconds);
        // The time argument is ignored while a voice drives the clock.
        for (int i = 0; i < 24; i++) {
            video_player_update_synced(&p, 123456);
            f.finish_gpu();
        }
        video_player_update_synced(&p, 123456);
        EXPECT_EQ(video_player_clock(&p), c.clock) << c.what;
        EXPECT_EQ(f.picture().display_index, c.display) << c.what;
    }
    // A voice back at the start while the video is late in the clip: the video seeks to the voice
    // and leaves the voice where it is.
    audio_voice_seek(&audio.system, audio.voice, 0.3f);
    video_player_update_synced(&p, 0);
    ASSERT_EQ(video_player_clock(&p), ts * 3 / 10);
    audio_voice_seek(&audio.system, audio.voice, 1.0f / 60);
    u64 position = audio_voice_position(&audio.system, audio.voice);
    video_player_update_synced(&p, 0);
    EXPECT_EQ(p.state, (u32)VIDEO_PLAYER_PREROLLING);
    EXPECT_EQ(video_player_clock(&p), ts / 60);
    EXPECT_EQ(audio_voice_position(&audio.system, audio.voice), position);
}

TEST(VideoPlayer, without_a_sound_device_the_drained_clock_keeps_pictures_coming) {
    PlayerFixture f("ipp.mp4");
    ASSERT_EQ(f.bound, 1);
    PlayerVoice audio;
    video_player_attach_audio(&f.player, &audio.system, audio.voice, 48000);
    // Bounded by a deadline, never by a speed: the output drains on the wall clock.
    u64 deadline = os_now_ns() + 20000000000ull;
    while (f.picture().display_index < 3 && os_now_ns() < deadline) {
        audio_system_update(&audio.system, 0.005f);
        video_player_update_synced(&f.player, 0);
        f.finish_gpu();
        os_sleep_us(5000);
    }
    EXPECT_GE(f.picture().display_index, 3u);
    EXPECT_GT(audio_voice_position(&audio.system, audio.voice), 0u);
    EXPECT_EQ(f.player.state, (u32)VIDEO_PLAYER_PLAYING);
}

TEST(VideoPlayer, a_picture_with_too_many_slices_fails_the_player_once) {
    struct Case {
        u32 slices;
        bool fails;
        u32 length_size;
    } cases[] = {{1, false, 4}, {256, false, 4}, {257, true, 4}, {400, true, 4}, {256, false, 2}};
    for (const Case& c : cases) {
        PlayerFixture f(player_file_with_slices(2, c.slices, c.length_size), 0);
        ASSERT_EQ(f.bound, 1) << c.slices << " slices, length size " << c.length_size;
        TestLogCapture log;
        for (int i = 0; i < 10; i++) f.settle(f.frame_ticks() * 3);
        const std::string message = "video_player: picture has more than 256 slices";
        EXPECT_EQ(vp_count(log, message), c.fails ? 1u : 0u) << c.slices;
        EXPECT_EQ(f.player.state, c.fails ? (u32)VIDEO_PLAYER_FAILED : (u32)VIDEO_PLAYER_PLAYING) << c.slices;
        EXPECT_EQ(f.picture().valid, c.fails ? 0u : 1u) << c.slices;
        if (!c.fails) {
            // Every slice reached the decoder, each after its start code.
            ASSERT_GT(f.env.decode.dbl.slice_offsets.size(), 2u) << c.slices;
            const std::vector<u32>& offsets = f.env.decode.dbl.slice_offsets[2];
            EXPECT_EQ(offsets.size(), c.slices);
        }
    }
}

// The slice buffer holds the clip's largest sample, whose size the file gives: ipp.mp4 with 12 MiB
// more at its end and the first sample of its last GOP (which opening does not read) claiming
// them, played from an 8 MiB arena. Binding is refused; the buffer was taken from the arena
// without asking it, which stopped the process.
TEST(VideoPlayer, a_sample_larger_than_the_clip_memory_refuses_the_bind) {
    VideoPlayEnv env;
    std::vector<u8> file = vt_read_file(vt_fixture("ipp.mp4"));
    ASSERT_FALSE(file.empty());
    std::string s(file.begin(), file.end());
    const size_t stsz = s.find("stsz") - 4;
    ASSERT_EQ(load_be32((const u8*)&s[stsz + 12]), 0u) << "a size per sample";
    const u32 claimed = 12u << 20;
    s += vt_box("free", std::string(claimed, '\0'));
    u8 be[4];
    store_be32(be, claimed);
    s.replace(stsz + 20 + 4 * 10, 4, (const char*)be, 4);
    file.assign(s.begin(), s.end());
    Arena* arena = arena_create_raw(QV_MB(8), 0);
    Allocator allocator;
    arena_allocator(&allocator, arena);
    TestLogCapture log;
    VideoSource source;
    video_source_memory(&source, file.data(), file.size());
    VideoClip clip;
    ASSERT_EQ(video_clip_open_begin(&clip, source, &allocator), 1);
    i32 status = VIDEO_CLIP_PENDING;
    for (int i = 0; i < 100 && status == VIDEO_CLIP_PENDING; i++) status = video_clip_open(&clip);
    ASSERT_EQ(status, VIDEO_CLIP_READY);
    VideoPlayer player;
    EXPECT_EQ(video_player_bind(&player, &clip, &allocator), 0);
    EXPECT_EQ(player.state, (u32)VIDEO_PLAYER_FAILED);
    ASSERT_EQ(clip.params.nal_length_size, 4);
    EXPECT_EQ(vp_count(log, "video_player_bind: a slice buffer of " + std::to_string(claimed + 64) +
                                " bytes does not fit the video's memory"),
              1u);
    video_player_unbind(&player);
    video_clip_close(&clip);
    arena_destroy(arena);
}

// A clip that cannot go on (a group of pictures its index refuses, a streamed file cut short under
// the reader) fails the player once it is needed: the player waited for it for good and stayed
// "underrun" with its last picture, so the video never reported its failure.
TEST(VideoPlayer, a_clip_that_cannot_go_on_fails_the_player_when_it_is_needed) {
    // ipp.mp4: GOPs at samples 0, 5 and 10.
    std::vector<u8> bad_gop = vt_read_file(vt_fixture("ipp.mp4"));
    {
        PlayerFixture probe(bad_gop, 0);
        const VideoDemuxSample& s = probe.clip.track.video_samples.samples[10];
        memset(&bad_gop[s.offset], 0xFF, s.size);  // its length prefix runs past the sample
    }
    TestTempDir folder("qv_vplay");
    std::string cut = folder.path + "/cut.mp4";
    ASSERT_TRUE(vt_write_file(cut, vt_read_file(vt_fixture("ipp.mp4"))));
    struct Case {
        const char* what;
        bool streamed;
        u32 shown;  // the picture shown before the failure, at least
    } cases[] = {{"a refused GOP", false, 4}, {"a file cut short", true, 0}};
    for (const Case& c : cases) {
        // Two 1 KiB windows: the opening moved them past the first picture, which is read again
        // after the cut.
        std::unique_ptr<PlayerFixture> f(c.streamed ? new PlayerFixture(cut, 2048) : new PlayerFixture(bad_gop, 0));
        ASSERT_EQ(f->bound, 1) << c.what;
        if (c.streamed) {
            ASSERT_EQ(truncate(cut.c_str(), 0), 0);
        }
        TestLogCapture log;
        u32 shown = 0;
        for (u32 k = 0; k < 12 && f->player.state != VIDEO_PLAYER_FAILED; k++) {
            // Bounded by a count: a streamed read lands on the platform's workers.
            for (int i = 0; i < 2000 && f->player.state != VIDEO_PLAYER_FAILED; i++) {
                f->settle(f->frame_ticks() * k);
                if (f->picture().valid && f->picture().display_index == k) break;
                os_sleep_us(100);
            }
            if (f->picture().valid) shown = f->picture().display_index;
        }
        EXPECT_EQ(f->player.state, (u32)VIDEO_PLAYER_FAILED) << c.what;
        EXPECT_GE(shown, c.shown) << c.what;
        u32 lines = 0;
        for (const auto& l : log.lines) lines += l.message.find("; failing the clip") != std::string::npos;
        EXPECT_EQ(lines, 1u) << c.what;
    }
}
