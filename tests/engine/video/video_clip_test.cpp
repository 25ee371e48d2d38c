// Clips over the ffmpeg-made fixtures: display order against the file's own presentation times
// (B-pyramid and open GOP), the merge of recovery-point GOPs in one pass, memory and streamed
// sources agreeing, an empty last sample, sizes and colour, refusals by what the stream uses, and
// picture order counts of types 0, 1 and 2 over hand-set records.
#include "engine/video/video_clip.h"

#include <gtest/gtest.h>
#include <math.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "engine/video/video_test_bits.h"
#include "engine/video/video_test_mp4.h"
#include "lib/byte_order.h"
#include "lib/data/fuzz_mutate.h"
#include "support/test_arena.h"
#include "support/test_log_capture.h"
#include "support/test_temp_dir.h"

namespace {

// A clip over a fixture read whole; open steps until ready or failed.
struct ClipFixture {
    TestArena arena;
    std::vector<u8> file;
    VideoClip clip = {};
    i32 status = VIDEO_CLIP_FAILED;

    explicit ClipFixture(const char* name, bool open = true) : ClipFixture(vt_fixture(name), open) {}
    ClipFixture(const std::string& path, bool open) : ClipFixture(vt_read_file(path), open) {}
    ClipFixture(std::vector<u8> bytes, bool open) : file(std::move(bytes)) {
        VideoSource source;
        video_source_memory(&source, file.data(), file.size());
        EXPECT_EQ(video_clip_open_begin(&clip, source, arena.get()), 1);
        if (open) status = finish();
    }
    i32 finish() {
        for (int i = 0; i < 1000; i++) {
            status = video_clip_open(&clip);
            if (status != VIDEO_CLIP_PENDING) break;
        }
        return status;
    }
    void build_all() {
        for (u32 g = 0; g < clip.gop_count; g++) {
            while (!video_clip_build(&clip, g, 1000)) ASSERT_FALSE(clip.failed) << g;
        }
    }
};

// Display indices follow the file's presentation times and never cross a GOP boundary.
void clip_expect_display_order(const VideoClip& c) {
    for (u32 g = 0; g < c.gop_count; g++) {
        const VideoClipGop& gop = c.gops[g];
        ASSERT_TRUE(gop.built);
        ASSERT_EQ(gop.first_display, gop.first);
        std::vector<u32> seen;
        for (u32 i = gop.first; i < gop.first + gop.count; i++) seen.push_back(c.pictures[i].display_index);
        std::sort(seen.begin(), seen.end());
        for (u32 k = 0; k < gop.count; k++) ASSERT_EQ(seen[k], gop.first + k) << "GOP " << g;
    }
    std::vector<u32> by_display(c.picture_count);
    for (u32 i = 0; i < c.picture_count; i++) by_display[c.pictures[i].display_index] = i;
    for (u32 k = 1; k < c.picture_count; k++) {
        EXPECT_LT(c.track.video_samples.samples[by_display[k - 1]].pts,
                  c.track.video_samples.samples[by_display[k]].pts)
            << "display index " << k;
    }
}

bool clip_logged(const TestLogCapture& log, const std::string& text) {
    for (const auto& line : log.lines) {
        if (line.message == text) return true;
    }
    return false;
}

// The box of `size` bytes at `at` in the file `s` replaced by `grown`, each of the boxes named in
// `parents` (the nearest one before it, innermost first) growing by the difference.
std::vector<u8> clip_replace_box(std::string s, size_t at, u32 size, const std::string& grown,
                                 std::initializer_list<const char*> parents) {
    i64 delta = (i64)grown.size() - (i64)size;
    for (const char* parent : parents) {
        size_t p = s.rfind(parent, at) - 4;
        u8 be[4];
        store_be32(be, (u32)((i64)load_be32((const u8*)&s[p]) + delta));
        s.replace(p, 4, (const char*)be, 4);
    }
    s.replace(at, size, grown);
    return std::vector<u8>(s.begin(), s.end());
}

// A set field by field with the coded size, crop, frame numbering and reference count of `own`.
VtSps clip_sps_like(const H264Sps& own) {
    VtSps s;
    s.id = own.seq_parameter_set_id;
    s.level_idc = own.level_idc;
    s.log2_max_frame_num_minus4 = own.log2_max_frame_num_minus4;
    s.max_num_ref_frames = own.max_num_ref_frames;
    s.width_mbs_minus1 = own.pic_width_in_mbs_minus1;
    s.height_map_units_minus1 = own.pic_height_in_map_units_minus1;
    s.crop = own.frame_cropping_flag;
    s.crop_right = own.frame_crop_right_offset;
    s.crop_bottom = own.frame_crop_bottom_offset;
    return s;
}

// A fixture (moov after the mdat) with one more SPS in its avcC record, after the others or
// before them; the boxes around the record grow with it.
std::vector<u8> clip_with_extra_sps(const std::vector<u8>& extra, const char* fixture = "ipp.mp4",
                                    bool before = false) {
    std::vector<u8> file = vt_read_file(vt_fixture(fixture));
    std::string s(file.begin(), file.end());
    size_t at = s.find("avcC") - 4;
    u32 box = (u32)load_be32((const u8*)&s[at]);
    const u8* rec = (const u8*)&s[at + 8];
    u32 length_size = (rec[4] & 3) + 1, pos = 6;
    std::vector<std::vector<u8>> sps, pps;
    for (u32 i = 0, n = rec[5] & 31; i < n; i++, pos += 2 + load_be16(rec + pos))
        sps.emplace_back(rec + pos + 2, rec + pos + 2 + load_be16(rec + pos));
    for (u32 i = 0, n = rec[pos++]; i < n; i++, pos += 2 + load_be16(rec + pos))
        pps.emplace_back(rec + pos + 2, rec + pos + 2 + load_be16(rec + pos));
    sps.insert(before ? sps.begin() : sps.end(), extra);
    std::vector<u8> record = vt_avcc(sps, pps, length_size);
    std::string grown = vt_box("avcC", std::string(record.begin(), record.end()));
    return clip_replace_box(s, at, box, grown, {"avc1", "stsd", "stbl", "minf", "mdia", "trak", "moov"});
}

// plain.mp4 (moov after the mdat) with its edit list replaced by a version 1 one: empty edits
// of `empty` movie ticks each, then the real edit from media time `media`.
std::vector<u8> clip_with_elst(const std::vector<u64>& empty, i64 media) {
    std::vector<u8> file = vt_read_file(vt_fixture("plain.mp4"));
    std::string s(file.begin(), file.end());
    size_t at = s.find("elst") - 4;
    u32 box = (u32)load_be32((const u8*)&s[at]);
    std::string entries = vt_words({empty.size() + 1});
    for (u64 e : empty) entries += vt_words({e, UINT64_MAX}, 8) + vt_words({0x10000});
    entries += vt_words({0x190, (u64)media}, 8) + vt_words({0x10000});
    return clip_replace_box(s, at, box, vt_full("elst", 1, 0, entries), {"edts", "trak", "moov"});
}

// One sample of a P slice over the clip's first sets (order-count type 2, as ipp.mp4 has) whose
// marking is operation 5 alone; the index reads headers only, so no slice data follows.
std::string clip_mmco5_sample(const VideoClip& c, u32 frame_num) {
    const H264Pps* pps = h264_params_pps(&c.params, c.params.first_pps_id);
    const H264Sps* sps = h264_params_sps(&c.params, pps->seq_parameter_set_id);
    EXPECT_EQ(sps->pic_order_cnt_type, 2u);
    VtBits w;
    w.ue(0);  // first_mb_in_slice
    w.ue(5);  // P
    w.ue(pps->pic_parameter_set_id);
    w.put(frame_num, sps->log2_max_frame_num_minus4 + 4);
    w.bit(0);  // num_ref_idx_active_override_flag
    w.bit(0);  // ref_pic_list_modification_flag_l0
    if (pps->weighted_pred_flag) {
        w.ue(0);  // luma_log2_weight_denom
        w.ue(0);  // chroma_log2_weight_denom
        for (u32 i = 0; i <= pps->num_ref_idx_l0_default_active_minus1; i++) {
            w.bit(0);
            w.bit(0);
        }
    }
    w.bit(1);  // adaptive_ref_pic_marking_mode_flag
    w.ue(5);
    w.ue(0);
    w.trailing();
    std::vector<u8> nal = w.nal(2, 1);
    std::string out;
    vt_be(&out, nal.size(), (u32)c.params.nal_length_size);
    return out + std::string(nal.begin(), nal.end());
}

// ipp.mp4's pictures laid out anew, one sample per letter of `kinds`: 'I' its IDR, 'P' its first
// P picture, 'R' that picture as a sync sample (a recovery point, as a file whose sync table is
// wrong or missing marks it), 'G' a later P picture (a frame_num gap after 'P'), 'X' a sync
// sample with no slice, 'Z' (last only) an empty sample in a chunk of its own at the end of the
// file, after the moov and 64 KiB of free space (no read of the samples before reaches it), 'D'
// its IDR again but no sync sample, 'M' a P picture after 'P' whose marking ends with operation 5.
// A file whose samples are all sync samples has no sync table.
std::vector<u8> clip_gop_file(const std::string& kinds) {
    ClipFixture ipp("ipp.mp4");
    EXPECT_EQ(ipp.status, VIDEO_CLIP_READY);
    const VideoDemuxSample* at = ipp.clip.track.video_samples.samples;
    auto bytes_of = [&](u32 i) { return std::string((const char*)&ipp.file[at[i].offset], at[i].size); };
    std::string nal_length((size_t)ipp.clip.params.nal_length_size - 1, '\0');
    const std::string no_slice = nal_length + "\x02\x06\x80";  // an SEI unit alone
    std::string mdat, sizes, sync;
    u32 syncs = 0;
    for (size_t i = 0; i < kinds.size(); i++) {
        char k = kinds[i];
        std::string sample = k == 'I' || k == 'D' ? bytes_of(0)
                             : k == 'G'           ? bytes_of(4)
                             : k == 'X'           ? no_slice
                             : k == 'Z'           ? std::string()
                             : k == 'M'           ? clip_mmco5_sample(ipp.clip, 2)
                                                  : bytes_of(1);
        mdat += sample;
        vt_be(&sizes, sample.size(), 4);
        if (k == 'I' || k == 'R' || k == 'X') {
            vt_be(&sync, i + 1, 4);
            syncs++;
        }
    }
    VtTrack t;
    t.stts = vt_words({1, kinds.size(), 1000});
    t.stsc = vt_words({1, 1, kinds.size(), 1});
    t.stsz = vt_words({0, kinds.size()}) + sizes;
    t.chunks = vt_words({1, 32});
    const bool empty_last = kinds.size() > 1 && kinds.back() == 'Z';
    if (empty_last) {
        t.stsc = vt_words({2, 1, kinds.size() - 1, 1, 2, 1, 1});
        t.chunks = vt_words({2, 32, 0});  // the second offset becomes the file's size below
    }
    t.stss = syncs == kinds.size() ? "" : vt_words({syncs}) + sync;
    std::vector<u8> plain = vt_plain_file({t}, (u32)mdat.size());
    std::string s(plain.begin(), plain.end());
    s.replace(32, mdat.size(), mdat);
    const std::string own(ipp.file.begin(), ipp.file.end());
    size_t from = own.find("avcC") - 4, to = s.find("avcC") - 4;
    std::string record = own.substr(from, load_be32((const u8*)&own[from]));
    std::vector<u8> out = clip_replace_box(s, to, load_be32((const u8*)&s[to]), record,
                                           {"avc1", "stsd", "stbl", "minf", "mdia", "trak", "moov"});
    if (empty_last) {
        std::string done(out.begin(), out.end());
        size_t stco = done.find("stco") - 4;
        std::string pad = vt_box("free", std::string(65536, '\0'));
        out.insert(out.end(), pad.begin(), pad.end());
        store_be32(&out[stco + 20], (u32)out.size());
    }
    return out;
}

// The GOP table as "first+count" entries, a '*' on each built one.
std::string clip_gop_table(const VideoClip& c) {
    std::string out;
    for (u32 g = 0; g < c.gop_count; g++) {
        out += (g ? " " : "") + std::to_string(c.gops[g].first) + "+" + std::to_string(c.gops[g].count);
        if (c.gops[g].built) out += "*";
    }
    return out;
}

}  // namespace

TEST(VideoClip, gops_in_display_order_for_b_pyramid_and_open_gop_fixtures) {
    struct {
        const char* name;
        u32 sync_gops;   // GOPs the sample table's sync flags give
        u32 built_gops;  // after recovery points joined the GOP before
    } cases[] = {
        {"bpyramid.mp4", 2, 2},  // IDR every 12 pictures, three B pictures in a pyramid
        {"opengop.mp4", 3, 1},   // IDR, then two recovery-point I pictures that are sync samples
        {"plain.mp4", 0, 0},
        {"ipp.mp4", 0, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClipFixture f(c.name);
        ASSERT_EQ(f.status, VIDEO_CLIP_READY);
        if (c.sync_gops) {
            EXPECT_EQ(f.clip.track.video_samples.count, 24u);
        }
        f.build_all();
        if (c.built_gops) {
            EXPECT_EQ(f.clip.gop_count, c.built_gops);
        }
        clip_expect_display_order(f.clip);
        EXPECT_TRUE(f.clip.pictures[0].idr);
        EXPECT_EQ(f.clip.pictures[0].poc, 0);
    }
}

TEST(VideoClip, recovery_points_join_the_gop_before_in_one_pass) {
    // Built in order, each sample is indexed once: a call per sample with a budget of one.
    {
        ClipFixture f("opengop.mp4", false);
        ASSERT_EQ(video_clip_open(&f.clip), VIDEO_CLIP_PENDING);  // header parsed, nothing indexed
        ASSERT_EQ(f.clip.gop_count, 3u);
        u32 calls = 1;
        while (!video_clip_build(&f.clip, 0, 1)) {
            ASSERT_FALSE(f.clip.failed);
            calls++;
            ASSERT_LE(calls, 24u);
        }
        EXPECT_EQ(calls, f.clip.picture_count);
        EXPECT_EQ(f.clip.gop_count, 1u);
        EXPECT_EQ(f.clip.gops[0].count, 24u);
        clip_expect_display_order(f.clip);
    }
    // Asked for a recovery-point GOP first: it joins the GOP before, which builds whole after.
    {
        ClipFixture f("opengop.mp4", false);
        ASSERT_EQ(video_clip_open(&f.clip), VIDEO_CLIP_PENDING);
        EXPECT_EQ(video_clip_build(&f.clip, 2, 100), 0);
        EXPECT_FALSE(f.clip.failed);
        EXPECT_EQ(f.clip.gop_count, 2u);
        EXPECT_EQ(f.clip.gops[1].count, 17u);
        EXPECT_EQ(video_clip_build(&f.clip, 0, 100), 1);
        EXPECT_EQ(f.clip.gop_count, 1u);
        clip_expect_display_order(f.clip);
    }
    // The limit of one sample over a 12-picture GOP: 0 eleven times, then 1.
    {
        ClipFixture f("bpyramid.mp4", false);
        ASSERT_EQ(video_clip_open(&f.clip), VIDEO_CLIP_PENDING);
        for (u32 i = 0; i < 11; i++) ASSERT_EQ(video_clip_build(&f.clip, 1, 1), 0) << i;
        EXPECT_EQ(video_clip_build(&f.clip, 1, 1), 1);
        EXPECT_EQ(video_clip_gop_of(&f.clip, 11), 0u);
        EXPECT_EQ(video_clip_gop_of(&f.clip, 12), 1u);
        EXPECT_EQ(video_clip_gop_of(&f.clip, 23), 1u);
    }
}

// Every picture decoded before an IDR or a picture with marking operation 5 is shown before it,
// whatever its order count: the counts start afresh there, also inside one GOP of the sync table.
TEST(VideoClip, order_counts_that_start_afresh_inside_a_gop_keep_the_pictures_before_first) {
    for (const char* kinds : {"IPPDP", "IPMP", "IPMPDPMP"}) {
        SCOPED_TRACE(kinds);
        ClipFixture f(clip_gop_file(kinds), true);
        ASSERT_EQ(f.status, VIDEO_CLIP_READY);
        f.build_all();
        EXPECT_EQ(clip_gop_table(f.clip), "0+" + std::to_string(strlen(kinds)) + "*");
        clip_expect_display_order(f.clip);
    }
}

// Runs of recovery points, refusals inside them and requests out of order: after each call the
// result, the refusal and the GOP table are the ones merging one GOP at a time left.
TEST(VideoClip, recovery_point_merges_keep_the_table_of_every_request_order) {
    struct {
        const char* kinds;
        std::vector<std::pair<u32, u32>> builds;  // GOP, sample budget
        std::vector<const char*> tables;          // as opened, then each call's result and the table after
    } cases[] = {
        {"IPRPRRP",
         {{0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}},
         {"0+2 2+2 4+1 5+2", "0 0+2 2+2 4+1 5+2", "0 0+4 4+1 5+2", "0 0+4 4+1 5+2", "0 0+5 5+2", "0 0+7", "0 0+7",
          "1 0+7*"}},
        {"IRRRIRR", {{0, 100}, {1, 100}}, {"0+1 1+1 2+1 3+1 4+1 5+1 6+1", "1 0+4* 4+1 5+1 6+1", "1 0+4* 4+3*"}},
        {"IRRRRRR",
         {{3, 5}, {2, 1}, {1, 2}, {0, 3}, {0, 3}},
         {"0+1 1+1 2+1 3+1 4+1 5+1 6+1", "0 0+1 1+1 2+2 4+1 5+1 6+1", "0 0+1 1+3 4+1 5+1 6+1", "0 0+4 4+1 5+1 6+1",
          "0 0+4 4+1 5+1 6+1", "0 0+7"}},
        {"IRRIRRRIR",
         {{2, 2}, {1, 2}, {1, 2}, {0, 2}, {0, 2}, {0, 2}, {1, 1}},
         {"0+1 1+1 2+1 3+1 4+1 5+1 6+1 7+1 8+1", "0 0+1 1+2 3+1 4+1 5+1 6+1 7+1 8+1", "0 0+3 3+1 4+1 5+1 6+1 7+1 8+1",
          "0 0+3 3+3 6+1 7+1 8+1", "0 0+3 3+3 6+1 7+1 8+1", "1 0+3* 3+3 6+1 7+1 8+1", "1 0+3* 3+3 6+1 7+1 8+1",
          "0 0+3* 3+3 6+1 7+1 8+1"}},
        {"IRXRR", {{0, 100}, {1, 100}}, {"0+1 1+1 2+1 3+1 4+1", "1 0+2* 2+1 3+1 4+1", "0! 0+2* 2+1 3+1 4+1"}},
        {"IRRGRR", {{0, 100}, {0, 100}}, {"0+1 1+1 2+2 4+1 5+1", "0! 0+4 4+1 5+1", "0! 0+4 4+1 5+1"}},
        {"IRRRRGRI",
         {{0, 3}, {0, 3}, {1, 1}},
         {"0+1 1+1 2+1 3+1 4+2 6+1 7+1", "0 0+4 4+2 6+1 7+1", "0! 0+6 6+1 7+1", "0! 0+6 6+1 7+1"}},
        {"RRRI", {{1, 100}, {0, 100}}, {"0+1 1+1 2+1 3+1", "0 0+2 2+1 3+1", "0! 0+2 2+1 3+1"}},
        {"IPPPRRRR",
         {{0, 4}, {0, 1}, {0, 1}},
         {"0+4 4+1 5+1 6+1 7+1", "0 0+5 5+1 6+1 7+1", "0 0+6 6+1 7+1", "0 0+7 7+1"}},
    };
    TestLogCapture quiet;
    for (auto& c : cases) {
        SCOPED_TRACE(c.kinds);
        ClipFixture f(clip_gop_file(c.kinds), false);
        ASSERT_EQ(video_clip_open(&f.clip), VIDEO_CLIP_PENDING);
        std::vector<std::string> tables = {clip_gop_table(f.clip)};
        for (auto [g, budget] : c.builds) {
            i32 built = video_clip_build(&f.clip, g, budget);
            tables.push_back(std::to_string(built) + (f.clip.failed ? "! " : " ") + clip_gop_table(f.clip));
        }
        EXPECT_EQ(tables, std::vector<std::string>(c.tables.begin(), c.tables.end()));
    }
}

// A P-picture stream whose every sample is marked sync (no sync table) merges into the GOPs its
// two IDR pictures start while the clip opens and the second GOP builds.
TEST(VideoClip, a_stream_of_sync_p_pictures_merges_into_its_idr_gops) {
    const u32 half = 50000;
    std::string kinds = "I" + std::string(half - 1, 'R') + "I" + std::string(half - 1, 'R');
    ClipFixture f(clip_gop_file(kinds), false);
    i32 status = video_clip_open(&f.clip);
    ASSERT_EQ(f.clip.gop_count, 2 * half);
    for (u32 i = 0; i < 2 * half && status == VIDEO_CLIP_PENDING; i++) status = video_clip_open(&f.clip);
    ASSERT_EQ(status, VIDEO_CLIP_READY);
    ASSERT_EQ(f.clip.gop_count, half + 1);
    EXPECT_EQ(f.clip.gops[1].first, half);
    while (!video_clip_build(&f.clip, 1, QV_VIDEO_CLIP_OPEN_SAMPLES)) ASSERT_FALSE(f.clip.failed);
    EXPECT_EQ(clip_gop_table(f.clip), "0+50000* 50000+50000*");
    clip_expect_display_order(f.clip);
}

TEST(VideoClip, a_streamed_clip_indexes_as_the_memory_clip_does) {
    ClipFixture memory("bpyramid.mp4");
    ASSERT_EQ(memory.status, VIDEO_CLIP_READY);
    memory.build_all();
    std::string path = vt_fixture("bpyramid.mp4");
    TestArena arena;
    VideoSourceDesc desc = {path.c_str(), 0, 4096, arena.get()};  // 2 KiB windows: most samples miss
    VideoSource source;
    video_source_open_begin(&source, &desc);
    VideoClip clip;
    ASSERT_EQ(video_clip_open_begin(&clip, source, arena.get()), 1);
    i32 status = VIDEO_CLIP_PENDING;
    while (status == VIDEO_CLIP_PENDING) {
        status = video_clip_open(&clip);
        usleep(100);
    }
    ASSERT_EQ(status, VIDEO_CLIP_READY);
    u32 pending = 0;
    while (!video_clip_build(&clip, 1, 1000)) {
        ASSERT_FALSE(clip.failed) << "a pending read is no refusal";
        pending++;
        usleep(100);
        video_source_tick(&clip.source);
    }
    EXPECT_GT(pending, 0u);
    ASSERT_EQ(clip.gop_count, memory.clip.gop_count);
    for (u32 i = 0; i < clip.picture_count; i++) {
        EXPECT_EQ(clip.pictures[i].poc, memory.clip.pictures[i].poc) << i;
        EXPECT_EQ(clip.pictures[i].display_index, memory.clip.pictures[i].display_index) << i;
    }
    // Closing with a read in flight lets it land: the arena may go right after.
    while (video_source_reading(&clip.source)) usleep(100);
    video_source_tick(&clip.source);
    const u8* bytes = nullptr;
    const VideoDemuxSample& first = clip.track.video_samples.samples[0];  // GOP 0: no longer resident
    ASSERT_EQ(video_source_request(&clip.source, first.offset, first.size, &bytes), VIDEO_SOURCE_PENDING);
    video_clip_close(&clip);
    EXPECT_EQ(clip.source.stream->read, nullptr);
    EXPECT_FALSE(clip.open);
}

// An empty last sample at the very end of the file is refused for what it is, from memory and
// streamed alike, and the streamed source stays usable for the samples before it.
TEST(VideoClip, an_empty_last_sample_is_refused_as_the_sample_it_is) {
    std::vector<u8> bytes = clip_gop_file("IPPZ");
    TestTempDir dir;
    ASSERT_TRUE(dir.make("qv_clip_empty"));
    std::string path = dir.path + "/empty_last.mp4";
    ASSERT_TRUE(vt_write_file(path, bytes));
    const std::string refusal = "video_clip_build: no decodable slice in sample 3";
    for (bool streamed : {false, true}) {
        SCOPED_TRACE(streamed ? "streamed" : "memory");
        TestArena arena;
        TestLogCapture log;
        VideoSource source;
        if (streamed) {
            VideoSourceDesc desc = {path.c_str(), 0, 4096, arena.get()};
            video_source_open_begin(&source, &desc);
        } else {
            video_source_memory(&source, bytes.data(), bytes.size());
        }
        VideoClip clip;
        ASSERT_EQ(video_clip_open_begin(&clip, source, arena.get()), 1);
        i32 status = VIDEO_CLIP_PENDING;
        for (u32 i = 0; i < 100000 && status == VIDEO_CLIP_PENDING; i++) {
            status = video_clip_open(&clip);
            if (status == VIDEO_CLIP_PENDING) usleep(50);
        }
        EXPECT_EQ(status, VIDEO_CLIP_FAILED);
        ASSERT_EQ(clip.picture_count, 4u);
        EXPECT_TRUE(clip_logged(log, refusal)) << log.last();
        EXPECT_FALSE(clip.source.failed) << "an empty sample reads nothing and fails no read";
        const VideoDemuxSample& first = clip.track.video_samples.samples[0];
        const u8* read = nullptr;
        u32 got = VIDEO_SOURCE_PENDING;
        for (u32 i = 0; i < 100000 && got == VIDEO_SOURCE_PENDING; i++) {
            got = video_source_request(&clip.source, first.offset, first.size, &read);
            if (got == VIDEO_SOURCE_PENDING) {
                usleep(50);
                video_source_tick(&clip.source);
            }
        }
        ASSERT_EQ(got, VIDEO_SOURCE_READY);
        EXPECT_EQ(memcmp(read, &bytes[first.offset], first.size), 0);
        video_clip_close(&clip);
    }
}

TEST(VideoClip, sizes_colour_and_durations_of_the_fixtures) {
    struct {
        const char* name;
        u32 coded_w, coded_h, display_w, display_h;
        u32 colour_space;
    } cases[] = {
        {"hd.mp4", 1920, 1088, 1920, 1080, VIDEO_COLOUR_BT709},  // bottom crop of 4 units of 2 rows
        {"sd.mp4", 720, 576, 720, 576, VIDEO_COLOUR_BT601},
        {"plain.mp4", 80, 48, 72, 40, VIDEO_COLOUR_BT601},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClipFixture f(c.name);
        ASSERT_EQ(f.status, VIDEO_CLIP_READY);
        EXPECT_EQ(f.clip.coded_width, c.coded_w);
        EXPECT_EQ(f.clip.coded_height, c.coded_h);
        EXPECT_EQ(f.clip.display_width, c.display_w);
        EXPECT_EQ(f.clip.display_height, c.display_h);
        EXPECT_EQ(f.clip.crop_x, 0u);
        EXPECT_EQ(f.clip.crop_y, 0u);
        EXPECT_EQ(f.clip.colour.colour_space, c.colour_space);
        EXPECT_EQ(f.clip.colour.full_range, 0u);
        EXPECT_EQ(f.clip.colour.colour_described, 0u);
        EXPECT_EQ(f.clip.max_sample_bytes > 64, true);
    }
    // 24 pictures at 24 per second last one second of clip time whatever the leading B delay (the
    // edit starts two pictures into the media time, and ffprobe reads 1.0 s too).
    ClipFixture f("bpyramid.mp4");
    ASSERT_EQ(f.status, VIDEO_CLIP_READY);
    EXPECT_GT(f.clip.start_offset, 0);
    EXPECT_EQ(video_clip_duration(&f.clip), (i64)f.clip.timescale);
    ClipFixture ipp("ipp.mp4");
    ASSERT_EQ(ipp.status, VIDEO_CLIP_READY);
    EXPECT_EQ(video_clip_duration(&ipp.clip), ipp.clip.track.video_duration - ipp.clip.start_offset);
    VideoClip closed = f.clip;
    video_clip_close(&closed);
    EXPECT_EQ(video_clip_duration(&closed), 0);
}

// Stream copies made by ffmpeg, each lasting as ffprobe reads it. A cut's media header gives its
// presentation span, longer than the samples' decode times, which had the last picture shown for
// several frame times more; an edit shorter than the media (a trim without re-encoding) was
// played to the media's end.
TEST(VideoClip, stream_copies_cut_or_trimmed_last_as_ffprobe_reads_them) {
    if (!vt_have_ffprobe()) GTEST_SKIP() << "ffprobe (package ffmpeg) is not installed";
    TestTempDir folder("qv_video_cut");
    ASSERT_FALSE(folder.path.empty());
    struct Case {
        const char* input;  // ffmpeg's input options around the fixture's name
        u32 edit_ms;        // the copy's one edit is then given this length, or 0 to keep it
    } cases[] = {
        {"-ss 0.3 -i %s -t 0.4", 0},
        {"-ss 0.4 -i %s", 0},
        {"-i %s", 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        std::string path = folder / "cut.mp4";
        char input[512];
        snprintf(input, sizeof input, c.input, vt_fixture("bpyramid.mp4").c_str());
        std::string command = std::string("ffmpeg -v error -y ") + input + " -c copy -an " + path;
        ASSERT_EQ(system(command.c_str()), 0);
        if (c.edit_ms) {
            std::vector<u8> bytes = vt_read_file(path);
            std::string text(bytes.begin(), bytes.end());
            size_t elst = text.find("elst");
            ASSERT_NE(elst, std::string::npos);
            ASSERT_EQ(bytes[elst + 4], 0);             // version 0: 32-bit durations
            store_be32(&bytes[elst + 12], c.edit_ms);  // after version, flags and the count
            ASSERT_TRUE(vt_write_file(path, bytes));
        }
        ClipFixture f(path, true);
        ASSERT_EQ(f.status, VIDEO_CLIP_READY);
        std::map<std::string, std::string> probe = vt_probe(path);
        EXPECT_EQ(std::to_string(video_clip_duration(&f.clip)), probe["streams.stream.0.duration_ts"]);
    }
}

TEST(VideoClip, an_edit_list_that_leaves_the_timeline_is_refused) {
    struct {
        const char* name;
        std::vector<u64> empty;
        i64 media;
        i32 status;
    } cases[] = {
        {"no delay, media from 0", {0}, 0, VIDEO_CLIP_READY},
        {"a delay of 1000 ticks", {1000}, 0, VIDEO_CLIP_READY},
        {"delays of 600 and 400 ticks", {600, 400}, 0, VIDEO_CLIP_READY},
        {"a delay past 2^63 ticks", {UINT64_MAX}, 0, VIDEO_CLIP_FAILED},
        {"a delay past 2^63 ticks before media time 2^63 - 1", {UINT64_MAX}, INT64_MAX, VIDEO_CLIP_FAILED},
        {"two delays whose sum passes 2^64 by 1000 ticks", {1ull << 63, (1ull << 63) + 1000}, 0, VIDEO_CLIP_FAILED},
        {"media time -2^63", {1000}, INT64_MIN, VIDEO_CLIP_FAILED},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestLogCapture quiet;
        TestArena arena;
        std::vector<u8> file = clip_with_elst(c.empty, c.media);
        VideoSource source;
        video_source_memory(&source, file.data(), file.size());
        VideoClip clip = {};
        ASSERT_EQ(video_clip_open_begin(&clip, source, arena.get()), 1);
        i32 status = VIDEO_CLIP_PENDING;
        for (int i = 0; i < 100 && status == VIDEO_CLIP_PENDING; i++) status = video_clip_open(&clip);
        EXPECT_EQ(status, c.status);
        if (status == VIDEO_CLIP_READY) {
            EXPECT_GT(video_clip_duration(&clip), 0);
        }
    }
}

TEST(VideoClip, colour_from_vui) {
    struct {
        const char* name;
        u32 vui, described_flag, matrix, full, w, h;
        u32 space, described, primaries;
    } cases[] = {
        {"no vui, HD size", 0, 0, 0, 0, 1920, 1080, VIDEO_COLOUR_BT709, 0, 2},
        {"no vui, SD size", 0, 0, 0, 0, 720, 576, VIDEO_COLOUR_BT601, 0, 2},
        {"one past SD width", 0, 0, 0, 0, 1025, 576, VIDEO_COLOUR_BT709, 0, 2},
        {"matrix 1", 1, 1, 1, 0, 640, 480, VIDEO_COLOUR_BT709, 1, 1},
        {"matrix 6, full range", 1, 1, 6, 1, 1920, 1080, VIDEO_COLOUR_BT601, 1, 1},
        {"matrix 9", 1, 1, 9, 0, 640, 480, VIDEO_COLOUR_BT2020, 1, 1},
        {"matrix 0", 1, 1, 0, 1, 640, 480, VIDEO_COLOUR_IDENTITY, 1, 1},
        {"matrix 2 chooses by size", 1, 1, 2, 0, 640, 480, VIDEO_COLOUR_BT601, 0, 1},
        {"vui without description", 1, 0, 0, 1, 640, 480, VIDEO_COLOUR_BT601, 0, 2},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        H264Sps sps = {};
        sps.vui.present = c.vui;
        sps.vui.video_full_range_flag = c.full;
        sps.vui.colour_description_present_flag = c.described_flag;
        sps.vui.colour_primaries = 1;
        sps.vui.transfer_characteristics = 1;
        sps.vui.matrix_coefficients = c.matrix;
        VideoColour col = video_colour_from_vui(&sps, c.w, c.h);
        EXPECT_EQ(col.colour_space, c.space);
        EXPECT_EQ(col.colour_described, c.described);
        EXPECT_EQ(col.primaries, c.primaries);
        EXPECT_EQ(col.full_range, c.full);
    }
    // The constants: bt709 limited range and bt601 full range as the standards give them.
    VideoColour limited = video_colour_for_space(VIDEO_COLOUR_BT709, 0);
    EXPECT_NEAR(limited.cr_r, 1.7927, 1e-3);
    EXPECT_NEAR(limited.cb_g, 0.2132, 1e-3);
    EXPECT_NEAR(limited.cr_g, 0.5329, 1e-3);
    EXPECT_NEAR(limited.cb_b, 2.1124, 1e-3);
    EXPECT_NEAR(limited.y_offset, 16.0 / 255, 1e-6);
    EXPECT_NEAR(limited.y_scale, 255.0 / 219, 1e-6);
    EXPECT_EQ(limited.c_scale, 1.0f);  // the range is in the matrix constants, never twice
    VideoColour full = video_colour_for_space(VIDEO_COLOUR_BT601, 1);
    EXPECT_NEAR(full.cr_r, 1.402, 1e-3);
    EXPECT_NEAR(full.cb_g, 0.3441, 1e-3);
    EXPECT_NEAR(full.cr_g, 0.7141, 1e-3);
    EXPECT_NEAR(full.cb_b, 1.772, 1e-3);
    EXPECT_EQ(full.y_offset, 0.0f);
    VideoColour identity = video_colour_for_space(VIDEO_COLOUR_IDENTITY, 1);
    EXPECT_EQ(identity.cr_r + identity.cb_g + identity.cr_g + identity.cb_b, 0.0f);
    VideoColour above = video_colour_for_space(7, 0);
    EXPECT_EQ(above.cr_r, limited.cr_r);
    const char* names[] = {"bt709", "bt601", "bt2020", "identity", "unknown"};
    for (u32 i = 0; i < 5; i++) EXPECT_STREQ(video_colour_space_name(i), names[i]);
}

TEST(VideoClip, refusals_name_what_the_stream_uses) {
    struct {
        const char* name;
        const char* message;
    } opens[] = {
        {"yuv444.mp4",
         "video_clip_open: unsupported stream (only h264 8-bit 4:2:0 progressive); chroma_format_idc=3 "
         "bit_depth_luma=8 frame_mbs_only=1"},
        {"ten_bit.mp4",
         "video_clip_open: unsupported stream (only h264 8-bit 4:2:0 progressive); chroma_format_idc=1 "
         "bit_depth_luma=10 frame_mbs_only=1"},
        {"interlaced.mp4",
         "video_clip_open: unsupported stream (only h264 8-bit 4:2:0 progressive); chroma_format_idc=1 "
         "bit_depth_luma=8 frame_mbs_only=0"},
    };
    for (auto& c : opens) {
        SCOPED_TRACE(c.name);
        TestLogCapture log;
        ClipFixture f(c.name);
        EXPECT_EQ(f.status, VIDEO_CLIP_FAILED);
        EXPECT_EQ(f.clip.open, 0);
        EXPECT_EQ(f.clip.open_state, VIDEO_CLIP_OPEN_FAILED);
        EXPECT_TRUE(clip_logged(log, c.message)) << log.last();
    }
    // Samples moved in the table after the header: a frame_num gap (sample 2 takes sample 4's
    // bytes) and a first sample that is no IDR.
    struct {
        u32 at, from;
        const char* message;
    } edits[] = {
        {2, 4, "video_clip_build: frame_num gap at sample 2 (4 after 1); gaps_in_frame_num is not implemented"},
        {0, 1, "video_clip_build: first sample is not an IDR; the stream has no decodable starting point"},
    };
    for (auto& e : edits) {
        SCOPED_TRACE(e.message);
        TestLogCapture log;
        ClipFixture f("ipp.mp4", false);
        ASSERT_EQ(video_clip_open(&f.clip), VIDEO_CLIP_PENDING);
        VideoDemuxSample* samples = f.clip.track.video_samples.samples;
        samples[e.at].offset = samples[e.from].offset;
        samples[e.at].size = samples[e.from].size;
        EXPECT_EQ(f.finish(), VIDEO_CLIP_FAILED);
        EXPECT_TRUE(clip_logged(log, e.message)) << log.lines.front().message;
        EXPECT_EQ(log.last(), "video_clip_open: could not build the first gop");
        EXPECT_EQ(video_clip_build(&f.clip, 0, 100), 0) << "a refused index stays refused";
    }
    // A slice may name any stored SPS: one the decoder cannot take refuses the clip at open.
    VtSps yuv444;
    yuv444.id = 1;
    yuv444.profile_idc = 244;
    yuv444.chroma_format_idc = 3;
    VtSps larger;
    larger.id = 2;
    larger.width_mbs_minus1 = 19;
    struct {
        VtSps sps;
        const char* message;
    } extra[] = {
        {yuv444, "video_clip_open: sps 1 cannot be decoded (not 8-bit 4:2:0)"},
        {larger, "video_clip_open: sps 2 cannot be decoded (coded size differs from the active sps)"},
    };
    for (auto& e : extra) {
        SCOPED_TRACE(e.message);
        std::vector<u8> file = clip_with_extra_sps(vt_sps_payload(e.sps));
        TestArena arena;
        TestLogCapture log;
        VideoSource source;
        video_source_memory(&source, file.data(), file.size());
        VideoClip clip;
        ASSERT_EQ(video_clip_open_begin(&clip, source, arena.get()), 1);
        EXPECT_EQ(video_clip_open(&clip), VIDEO_CLIP_FAILED);
        EXPECT_EQ(log.last(), e.message);
    }
    TestLogCapture log;
    VideoClip clip;
    VideoSource none;
    video_source_memory(&none, nullptr, 0);
    EXPECT_EQ(video_clip_open_begin(&clip, none, nullptr), 0);
    EXPECT_EQ(log.last(), "video_clip_open_begin: needs an allocator and a usable source");
    EXPECT_EQ(video_clip_open(&clip), VIDEO_CLIP_FAILED);
}

// A slice's order count is read with the SPS its PPS names, not with the record's first one: a
// first SPS of order-count type 2 (display order = decode order) beside bpyramid.mp4's own.
TEST(VideoClip, each_picture_is_indexed_with_the_sps_its_slice_names) {
    ClipFixture plain("bpyramid.mp4");
    ASSERT_EQ(plain.status, VIDEO_CLIP_READY);
    plain.build_all();
    const H264Sps* own = h264_params_sps(&plain.clip.params, plain.clip.params.first_sps_id);
    ASSERT_NE(own, nullptr);
    ASSERT_EQ(own->pic_order_cnt_type, 0u);
    VtSps decoy = clip_sps_like(*own);
    decoy.id = own->seq_parameter_set_id + 1;
    decoy.profile_idc = 77;
    decoy.poc_type = 2;
    std::vector<u8> file = clip_with_extra_sps(vt_sps_payload(decoy), "bpyramid.mp4", true);
    TestArena arena;
    VideoSource source;
    video_source_memory(&source, file.data(), file.size());
    VideoClip clip;
    ASSERT_EQ(video_clip_open_begin(&clip, source, arena.get()), 1);
    i32 status = VIDEO_CLIP_PENDING;
    for (int i = 0; i < 100 && status == VIDEO_CLIP_PENDING; i++) status = video_clip_open(&clip);
    ASSERT_EQ(status, VIDEO_CLIP_READY);
    ASSERT_EQ(clip.params.first_sps_id, decoy.id);
    for (u32 g = 0; g < clip.gop_count; g++) {
        while (!video_clip_build(&clip, g, 1000)) ASSERT_FALSE(clip.failed) << g;
    }
    clip_expect_display_order(clip);
    for (u32 i = 0; i < clip.picture_count; i++)
        EXPECT_EQ(clip.pictures[i].poc, plain.clip.pictures[i].poc) << "picture " << i;
}

TEST(VideoClip, references_and_close) {
    ClipFixture f("ipp.mp4");
    ASSERT_EQ(f.status, VIDEO_CLIP_READY);
    EXPECT_FALSE(video_clip_unref(&f.clip));
    f.clip.player_refs = 2;
    EXPECT_FALSE(video_clip_unref(&f.clip));
    EXPECT_EQ(video_clip_refs(&f.clip), 1);
    TestLogCapture log;
    video_clip_close(&f.clip);
    EXPECT_EQ(log.last(), "video_clip_close: closing a clip still referenced by 1 player(s)");
    EXPECT_TRUE(video_clip_unref(&f.clip));
    EXPECT_EQ(video_clip_refs(nullptr), 0);
}

TEST(VideoClip, poc_compute_for_types_0_1_and_2) {
    i32 cycle[2] = {2, 3};
    struct Pic {
        u32 type;  // nal_unit_type
        u32 ref_idc;
        u32 frame_num;
        u32 lsb;
        u32 mmco5;
        i32 poc;
    };
    struct {
        const char* name;
        u32 poc_type;
        std::vector<Pic> pics;
    } cases[] = {
        // Type 0 with MaxPicOrderCntLsb 16: the LSB wraps forward twice; a non-reference picture
        // does not move the state, so the one after it wraps from the reference before.
        {"type 0",
         0,
         {{5, 1, 0, 0, 0, 0},
          {1, 1, 1, 6, 0, 6},
          {1, 1, 2, 12, 0, 12},
          {1, 1, 3, 2, 0, 18},
          {1, 0, 4, 14, 0, 14},
          {1, 1, 4, 8, 0, 24},
          {1, 1, 5, 10, 1, 0},  // memory_management_control_operation 5: counts restart at 0
          {1, 1, 1, 4, 0, 4}}},
        // Type 1 with a cycle of two reference frames (+2, +3) and -1 for non-reference pictures;
        // MaxFrameNum 16, so frame_num 0 after 15 adds 16 to the offset.
        {"type 1",
         1,
         {{5, 1, 0, 0, 0, 0},
          {1, 1, 1, 0, 0, 2},
          {1, 0, 2, 0, 0, 1},
          {1, 1, 2, 0, 0, 5},
          {1, 1, 15, 0, 0, 2 * 7 + 3 * 7 + 2},  // abs 15: 7 cycles and one
          {1, 1, 0, 0, 0, 2 * 8 + 3 * 8}}},     // abs 16 after the wrap
        // Type 2: twice the frame number, one less for non-reference pictures.
        {"type 2",
         2,
         {{5, 1, 0, 0, 0, 0},
          {1, 1, 1, 0, 0, 2},
          {1, 0, 2, 0, 0, 3},
          {1, 1, 2, 0, 0, 4},
          {1, 1, 3, 0, 1, 0},  // mmco 5: frame_num taken as 0 after
          {1, 1, 1, 0, 0, 2},
          {1, 1, 15, 0, 0, 30},
          {1, 1, 0, 0, 0, 32}}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        H264Sps sps = {};
        sps.pic_order_cnt_type = c.poc_type;
        sps.log2_max_frame_num_minus4 = 0;
        sps.log2_max_pic_order_cnt_lsb_minus4 = 0;
        sps.num_ref_frames_in_pic_order_cnt_cycle = 2;
        sps.offset_for_ref_frame = cycle;
        sps.offset_for_non_ref_pic = -1;
        VideoPocState state;
        memset(&state, 0x5A, sizeof state);  // an IDR must reset whatever came before
        for (size_t i = 0; i < c.pics.size(); i++) {
            const Pic& p = c.pics[i];
            H264NalHeader nal = {(i32)p.ref_idc, (i32)p.type};
            H264SliceHeader sh = {};
            sh.frame_num = p.frame_num;
            sh.pic_order_cnt_lsb = p.lsb;
            sh.mmco5 = p.mmco5;
            i32 top = -99, bottom = -99;
            EXPECT_EQ(video_poc_compute(&state, &sps, &sh, &nal, &top, &bottom), p.poc) << "picture " << i;
            EXPECT_EQ(top, p.poc);
        }
    }
}

// Counts that run on past 32 bits, each kind over long forward runs of one GOP: a type-0 LSB
// stepping just under half its range, type-2 frame numbers wrapping on every other picture, and
// a type-1 cycle of the largest sum whose product with the cycle count passes 64 bits. Every
// count is in order until the first one that cannot be held, which is flagged, never cut.
TEST(VideoClip, poc_counts_past_32_bits_are_flagged_not_cut) {
    i32 cycle[1] = {INT32_MAX};
    struct {
        const char* name;
        u32 poc_type;
        u32 log2_lsb_minus4;
        u32 (*frame_num)(u32 i);
        u32 (*lsb)(u32 i);
    } cases[] = {
        {"type 0", 0, 12, [](u32) { return 0u; }, [](u32 i) { return (u32)((u64)i * 32767 % 65536); }},
        {"type 1", 1, 0, [](u32 i) { return i % 2 ? 65535u : 0u; }, [](u32) { return 0u; }},
        {"type 2", 2, 0, [](u32 i) { return i % 2 ? 65535u : 0u; }, [](u32) { return 0u; }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        H264Sps sps = {};
        sps.pic_order_cnt_type = c.poc_type;
        sps.log2_max_frame_num_minus4 = 12;
        sps.log2_max_pic_order_cnt_lsb_minus4 = c.log2_lsb_minus4;
        sps.num_ref_frames_in_pic_order_cnt_cycle = 1;
        sps.offset_for_ref_frame = cycle;
        // One case's run; a failure ends that run only.
        [&] {
            VideoPocState state = {};
            i64 last = -1;
            u32 flagged = 0;
            for (u32 i = 0; i < 140000; i++) {
                H264NalHeader nal = {1, i == 0 ? 5 : 1};
                H264SliceHeader sh = {};
                sh.frame_num = c.frame_num(i);
                sh.pic_order_cnt_lsb = c.lsb(i);
                i32 poc = video_poc_compute(&state, &sps, &sh, &nal, nullptr, nullptr);
                if (state.out_of_range) {
                    if (!flagged) flagged = i;
                    ASSERT_EQ(poc, 0) << "picture " << i;
                    continue;
                }
                ASSERT_EQ(flagged, 0u) << "picture " << i << " came back in range after picture " << flagged;
                ASSERT_GT(poc, last) << "picture " << i;
                last = poc;
            }
            EXPECT_GT(flagged, 0u);
        }();
    }
}

// A clip whose order counts leave 32 bits is refused while it is indexed: ipp.mp4 with its SPS
// replaced by one of type 1 whose cycle adds the largest offset per frame (slices of types 1
// without order-count fields and 2 read alike).
TEST(VideoClip, a_clip_whose_order_counts_leave_32_bits_is_refused) {
    ClipFixture plain("ipp.mp4");
    ASSERT_EQ(plain.status, VIDEO_CLIP_READY);
    const H264Sps* own = h264_params_sps(&plain.clip.params, plain.clip.params.first_sps_id);
    ASSERT_NE(own, nullptr);
    ASSERT_EQ(own->pic_order_cnt_type, 2u);
    VtSps wide = clip_sps_like(*own);
    wide.profile_idc = own->profile_idc;
    wide.poc_type = 1;
    wide.delta_pic_order_always_zero = 1;
    wide.offset_for_ref_frame = {INT32_MAX};
    TestLogCapture log;
    ClipFixture f(clip_with_extra_sps(vt_sps_payload(wide)), true);
    EXPECT_EQ(f.status, VIDEO_CLIP_FAILED);
    EXPECT_TRUE(clip_logged(log, "video_clip_build: picture order count of sample 2 leaves the 32-bit range"))
        << (log.lines.empty() ? "" : log.lines.front().message);
}

int video_clip_fuzz_one(const uint8_t* data, size_t size);

TEST(VideoClip, mutated_fixtures_are_refused_or_indexed_soundly) {
    TestLogCapture quiet;
    const char alphabet[] = "\x00\x01\x02\x03\x05\x07\x08\x10\x20\x40\x41\x65\x67\x68\x80\xFF";
    Pcg32 g;
    pcg32_seed(&g, 0xC11Bu, 62);
    for (const char* name : {"ipp.mp4", "bpyramid.mp4", "opengop.mp4", "frag.mp4"}) {
        SCOPED_TRACE(name);
        std::vector<u8> bytes = vt_read_file(vt_fixture(name));
        ASSERT_FALSE(bytes.empty());
        const std::string seed(bytes.begin(), bytes.end());
        std::string body = seed;
        for (u32 i = 0; i < 2000; i++) {
            video_clip_fuzz_one((const uint8_t*)body.data(), body.size());
            if (pcg32_range_u32(&g, 0, 24) == 0) body = seed;
            fuzz_mutate(&body, &g, alphabet, sizeof alphabet - 1, 1 << 16);
        }
    }
}
