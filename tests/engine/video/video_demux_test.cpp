// The MP4 reader over ffmpeg-made fixtures (checked against ffprobe's own reading of them), over
// hand-built plain files and over hostile boxes.
#include "engine/video/video_demux.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/video/video_h264.h"
#include "engine/video/video_test_mp4.h"
#include "lib/byte_order.h"
#include "support/test_arena.h"
#include "support/test_log_capture.h"
#include "support/test_temp_dir.h"

namespace {

const char* demux_profile_name(const H264Sps& s) {
    switch (s.profile_idc) {
        case 66:
            return (s.constraint_set_flags & 2) ? "Constrained Baseline" : "Baseline";
        case 77:
            return "Main";
        case 100:
            return "High";
        case 110:
            return "High 10";
        case 122:
            return "High 4:2:2";
        case 244:
            return "High 4:4:4 Predictive";
        default:
            return "?";
    }
}

std::string demux_sar(const H264Sps& s) {
    static const u32 table[17][2] = {{0, 0},   {1, 1},    {12, 11}, {10, 11}, {16, 11}, {40, 33},
                                     {24, 11}, {20, 11},  {32, 11}, {80, 33}, {18, 11}, {15, 11},
                                     {64, 33}, {160, 99}, {4, 3},   {3, 2},   {2, 1}};
    if (!s.vui.aspect_ratio_info_present_flag) return "";
    u32 w = 0, h = 0;
    if (s.vui.aspect_ratio_idc == 255) {
        w = s.vui.sar_width;
        h = s.vui.sar_height;
    } else if (s.vui.aspect_ratio_idc < 17) {
        w = table[s.vui.aspect_ratio_idc][0];
        h = table[s.vui.aspect_ratio_idc][1];
    }
    return std::to_string(w) + ":" + std::to_string(h);
}

std::string demux_matrix(const H264Sps& s) {
    if (!s.vui.colour_description_present_flag) return "unknown";
    switch (s.vui.matrix_coefficients) {
        case 1:
            return "bt709";
        case 5:
            return "bt470bg";
        case 6:
            return "smpte170m";
        default:
            return "unknown";
    }
}

std::string demux_pix_fmt(const H264Sps& s) {
    const char* chroma[] = {"gray", "yuv420p", "yuv422p", "yuv444p"};
    std::string f = chroma[s.chroma_format_idc & 3];
    if (s.bit_depth_luma_minus8) f += std::to_string(s.bit_depth_luma_minus8 + 8) + "le";
    return f;
}

// Compares one track's table with ffprobe's packets of that stream.
void demux_expect_packets(const std::map<std::string, std::string>& probe, u32 stream, const VideoDemuxSamples& t,
                          i64 media_start, const char* name) {
    u32 seen = 0;
    for (u32 p = 0;; p++) {
        std::string key = "packets.packet." + std::to_string(p) + ".";
        auto it = probe.find(key + "stream_index");
        if (it == probe.end()) break;
        if (std::stoul(it->second) != stream) continue;
        ASSERT_LT(seen, t.count) << name;
        const VideoDemuxSample& s = t.samples[seen];
        EXPECT_EQ(std::to_string(s.size), probe.at(key + "size")) << name << " packet " << p;
        EXPECT_EQ(std::to_string(s.offset), probe.at(key + "pos")) << name << " packet " << p;
        EXPECT_EQ(std::to_string(s.dts - media_start), probe.at(key + "dts")) << name << " packet " << p;
        EXPECT_EQ(std::to_string(s.pts - media_start), probe.at(key + "pts")) << name << " packet " << p;
        EXPECT_EQ(s.sync != 0, probe.at(key + "flags")[0] == 'K') << name << " packet " << p;
        seen++;
    }
    EXPECT_EQ(seen, t.count) << name;
}

}  // namespace

TEST(VideoDemux, ffmpeg_fixtures_read_as_ffprobe_reads_them) {
    if (!vt_have_ffprobe()) GTEST_SKIP() << "ffprobe (package ffmpeg) is not installed";
    struct Case {
        const char* file;
        bool has_audio;
        const char* refusal;  // h264_params_check_stream's reason, null for a playable stream
    };
    const Case cases[] = {
        {"plain.mp4", true, nullptr},
        {"frag.mp4", true, nullptr},
        {"high.mp4", false, nullptr},
        {"ipp.mp4", true, nullptr},
        {"yuv444.mp4", false, "not 8-bit 4:2:0"},
        {"ten_bit.mp4", false, "not 8-bit 4:2:0"},
        {"interlaced.mp4", false, "not progressive"},
    };
    for (const Case& c : cases) {
        TestArena arena;
        std::string path = vt_fixture(c.file);
        std::vector<u8> bytes = vt_read_file(path);
        ASSERT_FALSE(bytes.empty()) << path;
        VideoDemux d;
        ASSERT_EQ(video_demux_buffer(bytes.data(), bytes.size(), arena.get(), &d), VIDEO_DEMUX_OK) << c.file;
        EXPECT_EQ(d.has_audio, c.has_audio ? 1u : 0u) << c.file;
        std::map<std::string, std::string> probe = vt_probe(path);
        ASSERT_EQ(probe["exit"], "0") << c.file;

        H264ParamSets ps;
        ASSERT_TRUE(h264_parse_avcc(&ps, d.avcc, d.avcc_size, arena.get())) << c.file;
        const H264Sps& sps = *h264_params_sps(&ps, ps.first_sps_id);
        u32 width, height;
        h264_sps_sizes(&sps, nullptr, nullptr, &width, &height);
        const std::string v = "streams.stream.0.";
        EXPECT_EQ(std::to_string(width), probe[v + "width"]) << c.file;
        EXPECT_EQ(std::to_string(height), probe[v + "height"]) << c.file;
        EXPECT_EQ(demux_profile_name(sps), probe[v + "profile"]) << c.file;
        EXPECT_EQ(std::to_string(sps.level_idc), probe[v + "level"]) << c.file;
        EXPECT_EQ(demux_pix_fmt(sps), probe[v + "pix_fmt"]) << c.file;
        EXPECT_EQ(demux_matrix(sps), probe[v + "color_space"]) << c.file;
        if (!demux_sar(sps).empty()) {
            EXPECT_EQ(demux_sar(sps), probe[v + "sample_aspect_ratio"]) << c.file;
        }
        EXPECT_EQ(sps.frame_mbs_only_flag != 0, probe[v + "field_order"] == "progressive") << c.file;
        EXPECT_EQ(std::to_string(d.video_timescale), probe[v + "time_base"].substr(2)) << c.file;
        u32 bad_id;
        const char* reason = h264_params_check_stream(&ps, &bad_id);
        if (c.refusal) {
            EXPECT_STREQ(reason, c.refusal) << c.file;
        } else {
            EXPECT_EQ(reason, nullptr) << c.file;
        }

        demux_expect_packets(probe, 0, d.video_samples, d.video_media_start, c.file);
        if (c.has_audio) {
            demux_expect_packets(probe, 1, d.audio_samples, d.audio_media_start, c.file);
            EXPECT_EQ(d.aac_object_type, 2u) << c.file;
            EXPECT_EQ(std::to_string(d.aac_sample_rate), probe["streams.stream.1.sample_rate"]) << c.file;
            EXPECT_EQ(std::to_string(d.aac_channel_config), probe["streams.stream.1.channels"]) << c.file;
        }
    }
}

// Layouts made by ffmpeg at test time, each read as ffprobe reads it: every sample's place, size,
// key flag, presentation and decode times, and the track's duration.
TEST(VideoDemux, ffmpeg_layouts_read_as_ffprobe_reads_them) {
    if (!vt_have_ffprobe()) GTEST_SKIP() << "ffprobe (package ffmpeg) is not installed";
    TestTempDir folder("qv_video_layouts");
    ASSERT_FALSE(folder.path.empty());
    struct Case {
        const char* name;
        const char* output;     // ffmpeg's output options, then the file
        bool pipe;              // the file is written through a pipe, which ffmpeg cannot seek back in
        const char* version_0;  // every box of this type is rewritten as version 0, or null
    };
    const Case cases[] = {
        {"b-frames with an edit list", "-bf 3", false, nullptr},
        {"fragments, every one based on its moof", "-bf 3 -movflags frag_keyframe+empty_moov+default_base_moof", false,
         nullptr},
        // Written to a pipe, the moov counts only the first fragment's samples in its duration.
        {"fragments after a moov with samples, piped", "-g 10 -movflags frag_keyframe -f mp4", true, nullptr},
        // Smooth Streaming headers give every duration as all ones: unknown.
        {"ismv, durations unknown", "-movflags frag_keyframe -f ismv", false, nullptr},
        // Negative composition offsets in version 0 boxes, as many writers store them.
        {"negative offsets in a version 0 ctts", "-bf 3 -use_editlist 0 -movflags negative_cts_offsets", false, "ctts"},
        {"negative offsets in version 0 truns", "-bf 3 -movflags frag_keyframe+empty_moov+negative_cts_offsets", false,
         "trun"},
        // Each traf's data follows the one before's, the second sound track's too, which is not taken.
        {"fragments of two sound tracks then video, no base offsets",
         "-f lavfi -i sine=duration=1 -f lavfi -i sine=duration=1 -map 1:a -map 2:a -map 0:v -c:a aac "
         "-movflags frag_keyframe+empty_moov+omit_tfhd_offset",
         false, nullptr},
    };
    for (const Case& c : cases) {
        std::string path = folder / "layout.mp4";
        std::string command = "ffmpeg -v error -y -f lavfi -i testsrc=size=64x48:rate=25:duration=1 " +
                              std::string(c.output) + " -c:v libx264 -preset ultrafast -pix_fmt yuv420p" +
                              (c.pipe ? " pipe:1 > " : " ") + path;
        ASSERT_EQ(system(command.c_str()), 0) << c.name;
        std::vector<u8> bytes = vt_read_file(path);
        if (c.version_0) {
            std::string text(bytes.begin(), bytes.end());
            for (size_t at = text.find(c.version_0); at != std::string::npos; at = text.find(c.version_0, at + 4))
                bytes[at + 4] = 0;
            ASSERT_TRUE(vt_write_file(path, bytes)) << c.name;
        }
        TestArena arena;
        VideoDemux d;
        ASSERT_EQ(video_demux_buffer(bytes.data(), bytes.size(), arena.get(), &d), VIDEO_DEMUX_OK) << c.name;
        std::map<std::string, std::string> probe = vt_probe(path);
        ASSERT_EQ(probe["exit"], "0") << c.name;
        std::string stream = "0";
        while (probe.count("streams.stream." + stream + ".codec_type") &&
               probe["streams.stream." + stream + ".codec_type"] != "video")
            stream = std::to_string(std::stoul(stream) + 1);
        EXPECT_EQ(std::to_string(d.video_duration), probe["streams.stream." + stream + ".duration_ts"]) << c.name;
        std::vector<std::string> packets;
        for (u32 p = 0; probe.count("packets.packet." + std::to_string(p) + ".size"); p++) {
            std::string key = "packets.packet." + std::to_string(p) + ".";
            if (probe[key + "stream_index"] == stream) packets.push_back(key);
        }
        const VideoDemuxSamples& t = d.video_samples;
        ASSERT_EQ(packets.size(), t.count) << c.name;
        // ffprobe moves one of the two times by the largest negative composition offset, so both
        // are compared from the first sample's on.
        const i64 probe_dts0 = std::stoll(probe[packets[0] + "dts"]);
        const i64 probe_pts0 = std::stoll(probe[packets[0] + "pts"]);
        for (u32 i = 0; i < t.count; i++) {
            const VideoDemuxSample& s = t.samples[i];
            const std::string& key = packets[i];
            EXPECT_EQ(std::to_string(s.offset), probe[key + "pos"]) << c.name << " sample " << i;
            EXPECT_EQ(std::to_string(s.size), probe[key + "size"]) << c.name << " sample " << i;
            EXPECT_EQ(s.sync != 0, probe[key + "flags"][0] == 'K') << c.name << " sample " << i;
            EXPECT_EQ(s.pts - t.samples[0].pts, std::stoll(probe[key + "pts"]) - probe_pts0)
                << c.name << " sample " << i;
            EXPECT_EQ(s.dts - t.samples[0].dts, std::stoll(probe[key + "dts"]) - probe_dts0)
                << c.name << " sample " << i;
        }
    }
}

TEST(VideoDemux, a_media_duration_of_all_ones_is_unknown_and_the_samples_give_it) {
    std::vector<u8> file = vt_plain_file({VtTrack{}});
    std::string text(file.begin(), file.end());
    size_t mdhd = text.find("mdhd");
    ASSERT_NE(mdhd, std::string::npos);
    store_be32(file.data() + mdhd + 20, 0xFFFFFFFFu);  // after version, flags, both times, timescale
    TestArena arena;
    VideoDemux d;
    ASSERT_EQ(video_demux_buffer(file.data(), file.size(), arena.get(), &d), VIDEO_DEMUX_OK);
    EXPECT_EQ(d.video_duration, 4000);  // four samples of 1000 ticks
}

TEST(VideoDemux, the_high_profile_fixture_carries_the_default_scaling_lists) {
    TestArena arena;
    std::vector<u8> bytes = vt_read_file(vt_fixture("high.mp4"));
    VideoDemux d;
    ASSERT_EQ(video_demux_buffer(bytes.data(), bytes.size(), arena.get(), &d), VIDEO_DEMUX_OK);
    H264ParamSets ps;
    ASSERT_TRUE(h264_parse_avcc(&ps, d.avcc, d.avcc_size, arena.get()));
    const H264Sps* sps = h264_params_sps(&ps, ps.first_sps_id);
    const H264Pps* pps = h264_params_pps(&ps, ps.first_pps_id);
    // The encoder signals its matrix in the PPS, with every list falling back to the defaults.
    ASSERT_EQ(sps->seq_scaling_matrix_present_flag + pps->pic_scaling_matrix_present_flag, 1u);
    ASSERT_EQ(pps->transform_8x8_mode_flag, 1u);
    for (u32 i = 0; i < 6; i++)
        EXPECT_EQ(memcmp(pps->scaling_list_4x4[i], h264_default_scaling_list(i, nullptr), 16), 0) << i;
    for (u32 i = 0; i < 2; i++)
        EXPECT_EQ(memcmp(pps->scaling_list_8x8[i], h264_default_scaling_list(6 + i, nullptr), 64), 0) << i;
}

TEST(VideoDemux, plain_tables_edit_lists_and_hostile_boxes) {
    struct Case {
        const char* name;
        void (*edit)(std::vector<VtTrack>*);
        VideoDemuxError expected;
    };
    const Case cases[] = {
        {"the hand-made file", [](std::vector<VtTrack>*) {}, VIDEO_DEMUX_OK},
        {"only a sound track", [](std::vector<VtTrack>* t) { (*t)[0].handler = "soun", (*t)[0].entry = "mp4a"; },
         VIDEO_DEMUX_NO_VIDEO},
        {"an hvc1 video track", [](std::vector<VtTrack>* t) { (*t)[0].entry = "hvc1"; }, VIDEO_DEMUX_UNSUPPORTED_CODEC},
        {"stsz sample_count 4194305",
         [](std::vector<VtTrack>* t) {
             (*t)[0].stsz = vt_words({7, 4194305});
         },
         VIDEO_DEMUX_TOO_MANY_SAMPLES},
        {"stsz 0 samples",
         [](std::vector<VtTrack>* t) {
             (*t)[0].stsz = vt_words({7, 0});
         },
         VIDEO_DEMUX_INCOMPLETE_TABLE},
        {"stsz entries cut short",
         [](std::vector<VtTrack>* t) {
             (*t)[0].stsz = vt_words({0, 4, 10});
         },
         VIDEO_DEMUX_MALFORMED},
        {"stsc with no entries", [](std::vector<VtTrack>* t) { (*t)[0].stsc = vt_words({0}); }, VIDEO_DEMUX_MALFORMED},
        {"stsc claiming four billion entries",
         [](std::vector<VtTrack>* t) {
             (*t)[0].stsc = vt_words({0xFFFFFFFF, 1, 1, 1});
         },
         VIDEO_DEMUX_MALFORMED},
        {"chunks that do not cover the samples",
         [](std::vector<VtTrack>* t) {
             (*t)[0].chunks = vt_words({1, 32});
         },
         VIDEO_DEMUX_INCOMPLETE_TABLE},
        {"a chunk offset past the file",
         [](std::vector<VtTrack>* t) {
             (*t)[0].chunks = vt_words({2, 32, 5000});
         },
         VIDEO_DEMUX_OUTSIDE_FILE},
        {"a co64 offset that wraps with the sample size",
         [](std::vector<VtTrack>* t) {
             (*t)[0].chunk_type = "co64";
             (*t)[0].chunks = vt_words({2}) + vt_words({32, 0xFFFFFFFFFFFFFFF0ull}, 8);
         },
         VIDEO_DEMUX_OUTSIDE_FILE},
        {"stts short of the samples",
         [](std::vector<VtTrack>* t) {
             (*t)[0].stts = vt_words({1, 3, 1000});
         },
         VIDEO_DEMUX_INCOMPLETE_TABLE},
        {"stts claiming more entries than it holds",
         [](std::vector<VtTrack>* t) {
             (*t)[0].stts = vt_words({9, 1, 1000});
         },
         VIDEO_DEMUX_MALFORMED},
        {"two empty edits then one real edit",
         [](std::vector<VtTrack>* t) {
             (*t)[0].elst = vt_words({3, 100, 0xFFFFFFFF, 0x10000, 50, 0xFFFFFFFF, 0x10000, 0, 2000, 0x10000});
         },
         VIDEO_DEMUX_OK},
        {"a real edit then an empty one",
         [](std::vector<VtTrack>* t) {
             (*t)[0].elst = vt_words({2, 0, 1000, 0x10000, 50, 0xFFFFFFFF, 0x10000});
         },
         VIDEO_DEMUX_OK},
        {"two real edits",
         [](std::vector<VtTrack>* t) {
             (*t)[0].elst = vt_words({2, 0, 1000, 0x10000, 0, 3000, 0x10000});
         },
         VIDEO_DEMUX_MALFORMED},
        {"a real edit at rate 2.0",
         [](std::vector<VtTrack>* t) {
             (*t)[0].elst = vt_words({1, 0, 1000, 0x20000});
         },
         VIDEO_DEMUX_MALFORMED},
        {"mdhd timescale 0", [](std::vector<VtTrack>* t) { (*t)[0].timescale = 0; }, VIDEO_DEMUX_MALFORMED},
    };
    for (const Case& c : cases) {
        std::vector<VtTrack> tracks(1);
        c.edit(&tracks);
        std::vector<u8> file = vt_plain_file(tracks);
        TestArena arena;
        TestLogCapture log;
        VideoDemux d;
        EXPECT_EQ(video_demux_buffer(file.data(), file.size(), arena.get(), &d), c.expected) << c.name;
        bool edit_refusal =
            c.expected == VIDEO_DEMUX_MALFORMED && std::string(c.name).find("edit") != std::string::npos;
        EXPECT_EQ(log.lines.size(), edit_refusal ? 1u : 0u) << c.name;
        if (c.expected != VIDEO_DEMUX_OK) continue;
        ASSERT_EQ(d.video_samples.count, 4u) << c.name;
        EXPECT_EQ(d.width, 64u);
        EXPECT_EQ(d.height, 48u);
        EXPECT_EQ(d.video_samples.samples[3].offset, 92u);
        EXPECT_EQ(d.video_samples.samples[3].dts, 3000);
        EXPECT_EQ(d.video_samples.samples[0].sync, 1u);
        EXPECT_EQ(d.video_samples.samples[1].sync, 0u);
    }
    // The start delay: 150 movie ticks of empty edits at 1000/s are 4500 ticks of a 30000/s track.
    std::vector<VtTrack> tracks(1);
    tracks[0].elst = vt_words({3, 100, 0xFFFFFFFF, 0x10000, 50, 0xFFFFFFFF, 0x10000, 0, 2000, 0x10000});
    std::vector<u8> file = vt_plain_file(tracks);
    TestArena arena;
    VideoDemux d;
    ASSERT_EQ(video_demux_buffer(file.data(), file.size(), arena.get(), &d), VIDEO_DEMUX_OK);
    EXPECT_EQ(d.video_start_delay, 4500u);
    EXPECT_EQ(d.video_media_start, 2000);

    // Time-to-sample entries whose ticks add up past what an i64 holds (two of 2^31 samples of
    // 2^31 ticks): the track's end stops at the largest time, and the four samples keep theirs.
    std::vector<VtTrack> long_track(1);
    long_track[0].stts = vt_words({2, 0x80000000, 0x80000000, 0x80000000, 0x80000000});
    std::vector<u8> long_file = vt_plain_file(long_track);
    VideoDemux ld;
    ASSERT_EQ(video_demux_buffer(long_file.data(), long_file.size(), arena.get(), &ld), VIDEO_DEMUX_OK);
    EXPECT_EQ(ld.video_samples.samples[3].dts, 3ll << 31);
}

TEST(VideoDemux, the_audio_track_is_the_first_aac_one) {
    // An MP3 track (mp4a with object type 0x6B) ahead of the AAC one was taken for the AAC track.
    VtTrack video, mp3, aac;
    mp3.handler = aac.handler = "soun";
    mp3.entry = aac.entry = "mp4a";
    mp3.object_type = 0x6B;
    // Tracks passed over may carry edit lists the player does not model: they refused the file.
    VtTrack edited_video = video, edited_mp3 = mp3, edited_aac = aac;
    edited_video.elst = edited_mp3.elst = edited_aac.elst = vt_words({2, 0, 1000, 0x10000, 0, 3000, 0x10000});
    // A sound track without a usable table refused the file too; the player never needs it.
    VtTrack empty_aac = aac, outside_aac = aac;
    empty_aac.stsz = vt_words({0, 0});
    outside_aac.chunks = vt_words({2, 32, 100000});
    struct Case {
        const char* what;
        std::vector<VtTrack> tracks;
        u32 has_audio;
    } cases[] = {
        {"MP3 then AAC", {video, mp3, aac}, 1},
        {"MP3 alone", {video, mp3}, 0},
        {"AAC alone", {video, aac}, 1},
        {"a second video track with two edits", {video, edited_video, aac}, 1},
        {"MP3 with two edits then AAC", {video, edited_mp3, aac}, 1},
        {"a second AAC track with two edits", {video, aac, edited_aac}, 1},
        {"an AAC track without samples", {video, empty_aac}, 0},
        {"an AAC track with samples outside the file, then a good one", {video, outside_aac, aac}, 1},
    };
    for (const Case& c : cases) {
        std::vector<u8> file = vt_plain_file(c.tracks);
        TestArena arena;
        VideoDemux d;
        ASSERT_EQ(video_demux_buffer(file.data(), file.size(), arena.get(), &d), VIDEO_DEMUX_OK) << c.what;
        EXPECT_EQ(d.has_audio, c.has_audio) << c.what;
        EXPECT_EQ(d.audio_samples.count, c.has_audio ? 4u : 0u) << c.what;
        if (!c.has_audio) continue;
        ASSERT_NE(d.asc, nullptr) << c.what;
        video_demux_parse_asc(&d);
        EXPECT_EQ(d.aac_object_type, 2u) << c.what;
    }
}

TEST(VideoDemux, top_level_refusals_and_sizes_past_their_parent) {
    TestArena arena;
    VideoDemux d;
    std::vector<u8> good = vt_plain_file({VtTrack{}});
    EXPECT_EQ(video_demux_buffer(good.data(), 7, arena.get(), &d), VIDEO_DEMUX_NOT_MP4);
    EXPECT_EQ(video_demux_buffer(nullptr, 100, arena.get(), &d), VIDEO_DEMUX_NOT_MP4);
    EXPECT_EQ(video_demux_buffer(good.data(), good.size(), nullptr, &d), VIDEO_DEMUX_NOT_MP4);
    // Without ftyp the file still reads; without moov it is no MP4.
    std::vector<u8> no_ftyp(good.begin() + 24, good.end());
    EXPECT_EQ(video_demux_buffer(no_ftyp.data(), no_ftyp.size(), arena.get(), &d), VIDEO_DEMUX_OK);
    std::vector<u8> no_moov(good.begin(), good.begin() + 132);
    EXPECT_EQ(video_demux_buffer(no_moov.data(), no_moov.size(), arena.get(), &d), VIDEO_DEMUX_NOT_MP4);

    // A moov whose size passes the file, a trak whose size passes the moov, a largesize header.
    std::vector<u8> moov_past = good;
    moov_past[135] += 1;
    EXPECT_EQ(video_demux_buffer(moov_past.data(), moov_past.size(), arena.get(), &d), VIDEO_DEMUX_NOT_MP4);
    std::string trak = vt_trak(VtTrack{}, 1);
    std::string grown;
    vt_be(&grown, trak.size() + 40, 4);
    trak.replace(0, 4, grown);
    std::string bad_moov = vt_box("moov", vt_full("mvhd", 0, 0, vt_words({0, 0, 1000, 0})) + trak);
    std::vector<u8> nested(bad_moov.begin(), bad_moov.end());
    EXPECT_EQ(video_demux_buffer(nested.data(), nested.size(), arena.get(), &d), VIDEO_DEMUX_NO_VIDEO);
    std::string tiny = vt_words({1}) + "moov" + vt_words({4}, 8);  // largesize below its own header
    EXPECT_EQ(video_demux_buffer((const u8*)tiny.data(), tiny.size(), arena.get(), &d), VIDEO_DEMUX_NOT_MP4);
    // A box of size 0 runs to the end of its container.
    std::string open_ended =
        vt_words({0}) + "moov" + vt_full("mvhd", 0, 0, vt_words({0, 0, 1000, 0})) + vt_trak(VtTrack{}, 1);
    std::string with_mdat =
        vt_box("ftyp", "isom" + vt_words({0x200}) + "isomavc1") + vt_box("mdat", std::string(100, '\x11')) + open_ended;
    EXPECT_EQ(video_demux_buffer((const u8*)with_mdat.data(), with_mdat.size(), arena.get(), &d), VIDEO_DEMUX_OK);
    EXPECT_EQ(d.movie_timescale, 1000u);
}

TEST(VideoDemux, a_table_the_allocator_cannot_hold_is_refused_not_fatal) {
    // 200,000 samples need 8 MB of table; an arena of 1 MiB reports too little room.
    std::vector<VtTrack> tracks(1);
    tracks[0].stsz = vt_words({1, 200000});
    tracks[0].stts = vt_words({1, 200000, 1});
    tracks[0].stsc = vt_words({1, 1, 200000, 1});
    tracks[0].chunks = vt_words({1, 32});
    tracks[0].stss.clear();
    std::vector<u8> file = vt_plain_file(tracks, 200000);
    Arena* small = arena_create_raw(QV_MB(1), 0);
    Allocator a;
    arena_allocator(&a, small);
    VideoDemux d;
    EXPECT_EQ(video_demux_buffer(file.data(), file.size(), &a, &d), VIDEO_DEMUX_TOO_MANY_SAMPLES);
    arena_destroy(small);
    TestArena big;
    ASSERT_EQ(video_demux_buffer(file.data(), file.size(), big.get(), &d), VIDEO_DEMUX_OK);
    EXPECT_EQ(d.video_samples.count, 200000u);
    EXPECT_EQ(d.video_samples.samples[199999].offset, 32u + 199999);
}

TEST(VideoDemux, aac_configs_and_seeking) {
    VideoDemux d = {};
    const u8 lc[] = {0x12, 0x10};
    d.asc = lc;
    d.asc_size = 2;
    video_demux_parse_asc(&d);
    EXPECT_EQ(d.aac_object_type, 2u);
    EXPECT_EQ(d.aac_sample_rate, 44100u);
    EXPECT_EQ(d.aac_output_rate, 44100u);
    EXPECT_EQ(d.aac_channel_config, 2u);
    EXPECT_STREQ(video_aac_object_name(2), "AAC-LC");
    EXPECT_STREQ(video_aac_object_name(29), "HE-AAC v2 (SBR+PS)");
    EXPECT_STREQ(video_aac_object_name(7), "unsupported");
    // HE-AAC: 24000 core, extension index 3 (48000); an explicit 24-bit rate.
    const u8 he[] = {0x2B, 0x09, 0x80};
    d.asc = he;
    d.asc_size = 3;
    video_demux_parse_asc(&d);
    EXPECT_EQ(d.aac_object_type, 5u);
    EXPECT_EQ(d.aac_sample_rate, 24000u);
    EXPECT_EQ(d.aac_output_rate, 48000u);
    EXPECT_STREQ(video_demux_error_name(7), "sample points outside the file");
    EXPECT_STREQ(video_demux_error_name(9), "unknown");

    // Samples: sync at 0 and 4; the second sync sample's pts is later than the time asked.
    VideoDemuxSample s[8] = {};
    const i64 dts[8] = {0, 10, 20, 30, 40, 50, 60, 70};
    const i64 pts[8] = {20, 50, 30, 40, 90, 70, 80, 100};
    for (u32 i = 0; i < 8; i++) {
        s[i].dts = dts[i];
        s[i].pts = pts[i];
        s[i].sync = i == 0 || i == 4;
    }
    d.video_samples = {8, s};
    EXPECT_EQ(video_demux_seek_sample(&d, 45), 0u);  // sample 4 (dts 40) shows at 90: back to 0
    EXPECT_EQ(video_demux_seek_sample(&d, 95), 4u);
    EXPECT_EQ(video_demux_seek_sample(&d, -5), 0u);
    d.video_samples = {0, nullptr};
    EXPECT_EQ(video_demux_seek_sample(&d, 45), 0u);
}

// A fragmented file by hand: an empty moov table, one moof whose traf gives `base` as its base
// data offset and one trun of a 10-byte sample at `data_offset` from it, then a 64-byte mdat.
// `more` are further moov tracks (ids 2 on), which no fragment names; `mvex_more` follows the trex.
static std::vector<u8> demux_frag_file(u64 base, u32 data_offset, const std::vector<VtTrack>& more = {},
                                       const std::string& mvex_more = "") {
    VtTrack t;
    t.stts = vt_words({0});
    t.stsc = vt_words({0});
    t.stsz = vt_words({0, 0});
    t.chunks = vt_words({0});
    t.stss.clear();
    std::vector<VtTrack> tracks = {t};
    tracks.insert(tracks.end(), more.begin(), more.end());
    std::string trex = vt_full("trex", 0, 0, vt_words({1, 1, 0, 0, 0}));
    std::vector<u8> head = vt_plain_file(tracks, 8, vt_box("mvex", trex + mvex_more));
    std::string file(head.begin(), head.end());
    std::string tfhd = vt_full("tfhd", 0, 0x000001, vt_words({1}) + vt_words({base}, 8));
    std::string trun = vt_full("trun", 0, 0x000301, vt_words({1, data_offset, 100, 10}));
    file += vt_box("moof", vt_full("mfhd", 0, 0, vt_words({1})) + vt_box("traf", tfhd + trun));
    file += vt_box("mdat", std::string(64, '\x22'));
    return std::vector<u8>(file.begin(), file.end());
}

TEST(VideoDemux, a_fragment_data_offset_past_two_to_the_64_is_refused_not_wrapped) {
    std::vector<u8> probe = demux_frag_file(0, 0);
    const u64 mdat = probe.size() - 64;  // the mdat payload's file offset
    struct Case {
        const char* name;
        u64 base;
        u32 data_offset;
        VideoDemuxError expected;
    };
    const Case cases[] = {
        {"base and offset inside the file", mdat - 4, 4, VIDEO_DEMUX_OK},
        {"base 2^64 - 4 and offset 4 + the mdat's", UINT64_MAX - 3, (u32)mdat + 4, VIDEO_DEMUX_MALFORMED},
        {"base 2^64 - 1 and offset 1", UINT64_MAX, 1, VIDEO_DEMUX_MALFORMED},
    };
    for (const Case& c : cases) {
        std::vector<u8> file = demux_frag_file(c.base, c.data_offset);
        TestArena arena;
        VideoDemux d;
        ASSERT_EQ(video_demux_buffer(file.data(), file.size(), arena.get(), &d), c.expected) << c.name;
        if (c.expected != VIDEO_DEMUX_OK) continue;
        ASSERT_EQ(d.video_samples.count, 1u) << c.name;
        EXPECT_EQ(d.video_samples.samples[0].offset, mdat) << c.name;
    }
}

// Runs of four billion samples with no per-sample fields, which no file carries: in trafs of a
// track the moov does not have (walked only for where their data ends) and in the video's own.
// Each is refused by its count at once: walked sample by sample to the limit, the trafs of a
// half-megabyte file took minutes.
TEST(VideoDemux, fragment_runs_past_the_sample_limit_are_refused_by_their_count) {
    std::vector<u8> probe = demux_frag_file(0, 0);
    std::vector<u8> plain = demux_frag_file(0, (u32)(probe.size() - 64));
    std::string trun = vt_full("trun", 0, 0, vt_words({0xFFFFFFFF}));
    struct Case {
        const char* name;
        u32 track_id;
        u32 trafs;
        VideoDemuxError expected;
    };
    const Case cases[] = {
        {"a track not taken, in many trafs", 9, 12000, VIDEO_DEMUX_OK},
        {"the video track", 1, 1, VIDEO_DEMUX_TOO_MANY_SAMPLES},
    };
    for (const Case& c : cases) {
        std::string trafs;
        for (u32 i = 0; i < c.trafs; i++) trafs += vt_box("traf", vt_full("tfhd", 0, 0, vt_words({c.track_id})) + trun);
        std::string file(plain.begin(), plain.end());
        file += vt_box("moof", vt_full("mfhd", 0, 0, vt_words({2})) + trafs);
        TestArena arena;
        VideoDemux d;
        ASSERT_EQ(video_demux_buffer((const u8*)file.data(), file.size(), arena.get(), &d), c.expected) << c.name;
        if (c.expected == VIDEO_DEMUX_OK) {
            EXPECT_EQ(d.video_samples.count, 1u) << c.name;
        }
    }
}

// A track not taken is walked for where its data ends, with the sample size of its trex: the
// last one of its id among many. A second moof holds many trafs of that track, one with a sample
// of the trex's size, then the video's traf, whose data starts where that sample ends. Each of
// those trafs once searched the whole mvex, so that the file took most of a minute.
TEST(VideoDemux, the_trex_of_a_track_not_taken_is_found_among_many) {
    const u32 many = 40000;
    std::string mvex_more;
    for (u32 i = 0; i < many; i++) mvex_more += vt_full("trex", 0, 0, vt_words({1000 + i, 1, 0, 99, 0}));
    mvex_more += vt_full("trex", 0, 0, vt_words({9, 1, 0, 99, 0})) + vt_full("trex", 0, 0, vt_words({9, 1, 0, 10, 0}));
    std::vector<u8> probe = demux_frag_file(0, 0, {}, mvex_more);
    std::vector<u8> plain = demux_frag_file(0, (u32)(probe.size() - 64), {}, mvex_more);
    std::string trafs = vt_full("mfhd", 0, 0, vt_words({2}));
    for (u32 i = 0; i < many; i++) trafs += vt_box("traf", vt_full("tfhd", 0, 0, vt_words({9})));
    std::string other_trun = vt_full("trun", 0, 0x000001, vt_words({1, 0}));
    std::string video =
        vt_box("traf", vt_full("tfhd", 0, 0, vt_words({1})) + vt_full("trun", 0, 0x000300, vt_words({1, 100, 10})));
    // The data offset is the moof's size and the mdat header: the track's sample opens the mdat.
    const u32 moof_size = (u32)(8 + trafs.size() + 8 + 16 + other_trun.size() + video.size());
    other_trun = vt_full("trun", 0, 0x000001, vt_words({1, moof_size + 8}));
    trafs += vt_box("traf", vt_full("tfhd", 0, 0, vt_words({9})) + other_trun) + video;
    std::string moof = vt_box("moof", trafs);
    ASSERT_EQ(moof.size(), moof_size);
    std::string file(plain.begin(), plain.end());
    const u64 second = file.size();
    file += moof + vt_box("mdat", std::string(20, '\x33'));
    TestArena arena;
    VideoDemux d;
    ASSERT_EQ(video_demux_buffer((const u8*)file.data(), file.size(), arena.get(), &d), VIDEO_DEMUX_OK);
    ASSERT_EQ(d.video_samples.count, 2u);
    EXPECT_EQ(d.video_samples.samples[1].offset, second + moof_size + 8 + 10);
    EXPECT_EQ(d.video_samples.samples[1].size, 10u);
}

TEST(VideoDemux, a_broken_sound_table_in_a_fragmented_file_passes_the_sound_over) {
    struct Case {
        const char* name;
        void (*edit)(VtTrack*);
        u32 has_audio;
    };
    const Case cases[] = {
        {"a sound track without moov samples",
         [](VtTrack* a) {
             a->stsz = vt_words({0, 0});
         },
         1},
        {"an stsc with no entries", [](VtTrack* a) { a->stsc = vt_words({0}); }, 0},
        {"chunks past the file",
         [](VtTrack* a) {
             a->chunks = vt_words({2, 32, 0xFFFFFF00});
         },
         0},
    };
    for (const Case& c : cases) {
        VtTrack sound;
        sound.handler = "soun";
        sound.entry = "mp4a";
        c.edit(&sound);
        std::vector<u8> probe = demux_frag_file(0, 0, {sound});
        std::vector<u8> file = demux_frag_file(0, (u32)(probe.size() - 64), {sound});
        TestArena arena;
        VideoDemux d;
        ASSERT_EQ(video_demux_buffer(file.data(), file.size(), arena.get(), &d), VIDEO_DEMUX_OK) << c.name;
        EXPECT_EQ(d.video_samples.count, 1u) << c.name;
        EXPECT_EQ(d.has_audio, c.has_audio) << c.name;
        if (!c.has_audio) {
            EXPECT_EQ(d.asc, nullptr) << c.name;
        }
    }
}
