// The H.264 bit reader, NAL delimiting, parameter sets and the avcC store, over units built by
// the tests' bit writer.
#include "engine/video/video_h264.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/video/video_test_bits.h"
#include "support/test_arena.h"
#include "support/test_log_capture.h"

namespace {

// Expected runs parallel to widths: the loop walks widths and indexes expected with the same i, so
// a row needs as many values as widths. The ok field is compared once, after the last read of the
// row.
struct BitsCase {
    const char* name;
    std::vector<u8> bytes;
    std::vector<u32> widths;    // reads of that many bits
    std::vector<u32> expected;  // their values
    u32 ok;                     // the reader's ok afterwards
};

// Reads a payload (after the header) with the bit reader.
bool h264_test_sps(const std::vector<u8>& nal, H264Sps* out, Allocator* a) {
    H264BitReader r;
    h264_bits_init(&r, nal.data(), (u32)nal.size());
    H264NalHeader h;
    // The header has to be consumed first, because h264_read_sps continues from wherever the
    // reader stands. The parsed header is not looked at, so the caller must pass a real sequence
    // parameter set.
    h264_read_nal_header(&r, &h);
    return h264_read_sps(out, &r, a);
}

// Passing null for sps is allowed and stands for a PPS whose SPS is not known. The tests below
// rely on it: the scaling lists then come out flat and pic_init_qp_minus26 is held to the 8-bit
// range.
bool h264_test_pps(const std::vector<u8>& nal, const H264Sps* sps, H264Pps* out) {
    H264BitReader r;
    h264_bits_init(&r, nal.data(), (u32)nal.size());
    H264NalHeader h;
    h264_read_nal_header(&r, &h);
    return h264_read_pps(out, sps, &r);
}

}  // namespace

TEST(VideoH264, emulation_prevention_bytes_are_dropped_only_after_two_zeros) {
    // The widths count payload bits after the drops. In 00 00 03 00 03 the first 03 goes and the
    // zero run starts again at one, so the second 03 stays: the payload is 00 00 00 03, read as 0
    // and then 3. A reader that kept the old run going would lose that second 03.
    const BitsCase cases[] = {
        {"00 00 03 01 drops the 03", {0, 0, 3, 1}, {24}, {1}, 1},
        {"each 03 after a zero run is dropped", {0, 0, 3, 0, 0, 3, 0}, {8, 8, 8, 8, 8}, {0, 0, 0, 0, 0}, 1},
        {"a run of three zeros counts", {0, 0, 0, 3, 0}, {32}, {0}, 1},
        {"03 ending the unit fails the read into it", {0, 0, 3}, {16, 8}, {0, 0}, 0},
        {"00 03 is data", {0, 3}, {16}, {3}, 1},
        {"zero run restarts after a dropped byte", {0, 0, 3, 0, 3}, {16, 16}, {0, 3}, 1},
        {"a 0x03 right after the dropped one is data", {0, 0, 3, 3, 7}, {24, 8}, {3, 7}, 1},
        {"n = 0 reads nothing", {0x80}, {0, 1}, {0, 1}, 1},
        {"a read past the end yields 0, not the bits so far", {0xFF}, {4, 8}, {15, 0}, 0},
        {"32 bits at once", {0xDE, 0xAD, 0xBE, 0xEF}, {32}, {0xDEADBEEF}, 1},
    };
    for (const BitsCase& c : cases) {
        H264BitReader r;
        h264_bits_init(&r, c.bytes.data(), (u32)c.bytes.size());
        for (size_t i = 0; i < c.widths.size(); i++)
            EXPECT_EQ(h264_read_bits(&r, c.widths[i]), c.expected[i]) << c.name;
        // A short read shows up in two places, the value 0 and ok at 0. With the single byte FF, 4
        // bits give 15 and the next 8 find only 4 left, so that read gives 0 and not the 15 still
        // there.
        EXPECT_EQ(r.ok, c.ok) << c.name;
    }
    H264BitReader r;
    // A null pointer with a nonzero size has to fail in init itself. No read is made here, so ok
    // at 0 shows the reader was refused before touching the data.
    h264_bits_init(&r, nullptr, 4);
    EXPECT_EQ(r.ok, 0u);
}

TEST(VideoH264, exp_golomb_codes_decode_up_to_31_leading_zeros) {
    struct Case {
        // An unsigned code is written as value + 1 behind one zero fewer than its bit count. For 3
        // that is 100 behind two zeros. 0xFFFFFFFE becomes 0xFFFFFFFF with 31 zeros, the longest
        // accepted, while 0xFFFFFFFF becomes a 33-bit number with 32 zeros and is refused.
        u64 value;
        u32 ok;
    };
    // ue: 1, 010, 011, 00100 and the two longest codes a reader meets.
    for (Case c : {Case{0, 1}, Case{1, 1}, Case{2, 1}, Case{3, 1}, Case{0xFFFFFFFEull, 1}, Case{0xFFFFFFFFull, 0}}) {
        VtBits w;
        w.ue(c.value);
        w.put(1, 1);
        w.align_zero();
        H264BitReader r;
        h264_bits_init(&r, w.bytes.data(), (u32)w.bytes.size());
        u32 v = h264_read_ue(&r);
        EXPECT_EQ(r.ok, c.ok) << c.value;
        // A refused code has to read as 0, so a caller that checks ok late does not go on with a
        // half-built value.
        EXPECT_EQ(v, c.ok ? (u32)c.value : 0u) << c.value;
    }
    // se: codes 1, 2, 3, 4 are 1, -1, 2, -2; the extremes stay inside i32.
    const i32 se_expected[] = {1, -1, 2, -2, 2147483647, -2147483647};
    // Odd codes k map to (k + 1) / 2 and even ones to -(k / 2). The largest odd code, 0xFFFFFFFD,
    // gives 2147483647 and 0xFFFFFFFE gives -2147483647, so -2147483648 cannot arise and negating
    // the result stays within i32.
    const u64 codes[] = {1, 2, 3, 4, 0xFFFFFFFDull, 0xFFFFFFFEull};
    for (u32 i = 0; i < 6; i++) {
        VtBits w;
        w.ue(codes[i]);
        w.trailing();
        H264BitReader r;
        h264_bits_init(&r, w.bytes.data(), (u32)w.bytes.size());
        EXPECT_EQ(h264_read_se(&r), se_expected[i]);
        EXPECT_EQ(r.ok, 1u);
    }
    // A code cut by the end of the unit fails.
    const u8 cut[] = {0x00, 0x01};
    H264BitReader r;
    h264_bits_init(&r, cut, 2);
    // The two bytes hold 15 zeros and then a 1, so the code needs 15 more bits and the unit has
    // none. The failure falls in the suffix, after the prefix was read in full.
    EXPECT_EQ(h264_read_ue(&r), 0u);
    EXPECT_EQ(r.ok, 0u);
}

TEST(VideoH264, more_rbsp_data_stops_at_the_stop_bit_and_skips_trailing_zeros) {
    const u8 unit[] = {0xA5, 0x80, 0x00, 0x00};  // 8 data bits then the stop bit in byte 1
    H264BitReader r;
    h264_bits_init(&r, unit, sizeof unit);
    // Seven of the eight bits of A5 are gone, which leaves one data bit in front of the stop bit,
    // so there is more to read. One bit further on the position equals that of the stop bit and
    // the answer flips.
    h264_read_bits(&r, 7);
    EXPECT_TRUE(h264_more_rbsp_data(&r));
    h264_read_bits(&r, 1);
    EXPECT_FALSE(h264_more_rbsp_data(&r));  // the next bit is the stop bit itself
    // With no 1 bit anywhere there is no stop bit to measure against. The answer has to be false,
    // or a parser would go on to optional fields made of padding.
    const u8 zeros[] = {0, 0, 0};
    h264_bits_init(&r, zeros, sizeof zeros);
    EXPECT_FALSE(h264_more_rbsp_data(&r));
    const u8 mid[] = {0x0C};  // stop bit is bit 2 (offset 5)
    h264_bits_init(&r, mid, 1);
    // 0C is 00001100, so the 1 at offset 4 is data and only the last 1, at offset 5, is the stop
    // bit. A search for the first 1 from the front would answer false here already.
    h264_read_bits(&r, 4);
    EXPECT_TRUE(h264_more_rbsp_data(&r));
    h264_read_bits(&r, 1);
    EXPECT_FALSE(h264_more_rbsp_data(&r));
}

TEST(VideoH264, start_codes_and_length_prefixed_walks) {
    struct Case {
        std::vector<u8> bytes;
        // The search begins at index start. The result at is where the start code begins, and
        // length is 3 or 4 depending on whether one zero before 00 00 01 belongs to it. When
        // nothing is found, at is the size of the data and length is 0.
        u32 start, at, length;
    };
    const Case cases[] = {
        {{0, 0, 1, 0x65}, 0, 0, 3},
        {{0, 0, 0, 1, 0x65}, 0, 0, 4},
        {{0, 0, 0, 0, 1}, 0, 1, 4},
        {{0x12, 0, 0, 1}, 0, 1, 3},
        {{0, 0}, 0, 2, 0},
        {{0, 0, 2, 0, 0, 3}, 0, 6, 0},
        {{0, 0, 0, 1, 9, 0, 0, 1}, 1, 1, 3},  // the zero before the start index is not counted
    };
    for (const Case& c : cases) {
        // Preset to a value no case expects, so the rows without a start code prove that the
        // function writes 0 and does not leave length alone.
        u32 length = 99;
        EXPECT_EQ(h264_find_start_code(c.bytes.data(), (u32)c.bytes.size(), c.start, &length), c.at);
        EXPECT_EQ(length, c.length);
    }

    // Two units, then a zero length.
    const u8 sample[] = {0, 0, 0, 2, 0x65, 0xAA, 0, 0, 0, 1, 0x41, 0, 0, 0, 0, 0x99};
    // The walk keeps its place in pos, which each successful call moves past one prefix and its
    // unit: 0 to 6 for the two-byte unit, then 6 to 11 for the one-byte unit. The prefix at 11 is
    // 0 and ends the walk, although a byte follows it.
    u32 pos = 0, size = 0;
    const u8* unit = nullptr;
    ASSERT_TRUE(h264_next_nal(sample, sizeof sample, 4, &pos, &unit, &size));
    // The unit is a pointer into the sample, just behind its 4-byte prefix. Nothing is copied, so
    // it is good only as long as the sample buffer is.
    EXPECT_EQ(unit, sample + 4);
    EXPECT_EQ(size, 2u);
    ASSERT_TRUE(h264_next_nal(sample, sizeof sample, 4, &pos, &unit, &size));
    EXPECT_EQ(size, 1u);
    EXPECT_FALSE(h264_next_nal(sample, sizeof sample, 4, &pos, &unit, &size));
    // A length past the sample, a length field cut by the end, length sizes 0 and 5.
    const u8 over[] = {0, 0, 0, 9, 1, 2};
    pos = 0;
    EXPECT_FALSE(h264_next_nal(over, sizeof over, 4, &pos, &unit, &size));
    const u8 cut[] = {0, 0, 1};
    pos = 0;
    EXPECT_FALSE(h264_next_nal(cut, sizeof cut, 4, &pos, &unit, &size));
    // The prefix reads as 0xFFFFFFFF. Added to the position 4 in 32 bits it would wrap to 3 and
    // seem to lie inside the 5 bytes, so the length has to be held against the bytes that remain.
    const u8 huge[] = {0xFF, 0xFF, 0xFF, 0xFF, 1};
    pos = 0;
    EXPECT_FALSE(h264_next_nal(huge, sizeof huge, 4, &pos, &unit, &size));
    pos = 0;
    EXPECT_FALSE(h264_next_nal(sample, sizeof sample, 0, &pos, &unit, &size));
    EXPECT_FALSE(h264_next_nal(sample, sizeof sample, 5, &pos, &unit, &size));
    const u8 one[] = {2, 0x65, 0x88};
    pos = 0;
    EXPECT_TRUE(h264_next_nal(one, sizeof one, 1, &pos, &unit, &size));
    // One prefix byte plus two unit bytes puts pos exactly at the end. A unit that fills the rest
    // of the sample is valid, so the bound must allow equality.
    EXPECT_EQ(pos, 3u);
}

TEST(VideoH264, sps_limits_refuse_one_past_the_largest_value) {
    TestArena arena;
    struct Case {
        const char* name;
        // Sets one field either to its largest legal value or, with past, to one more. Both are
        // needed: the first catches a limit that is too tight, the second one that is too loose.
        void (*set)(VtSps*, bool past);
    };
    const Case cases[] = {
        {"seq_parameter_set_id", [](VtSps* s, bool past) { s->id = past ? 32 : 31; }},
        {"log2_max_frame_num_minus4", [](VtSps* s, bool past) { s->log2_max_frame_num_minus4 = past ? 13 : 12; }},
        {"pic_order_cnt_type", [](VtSps* s, bool past) { s->poc_type = past ? 3 : 2; }},
        {"log2_max_pic_order_cnt_lsb_minus4", [](VtSps* s, bool past) { s->log2_max_poc_lsb_minus4 = past ? 13 : 12; }},
        {"max_num_ref_frames", [](VtSps* s, bool past) { s->max_num_ref_frames = past ? 17 : 16; }},
        {"pic_width_in_mbs_minus1", [](VtSps* s, bool past) { s->width_mbs_minus1 = past ? 1024 : 1023; }},
        {"pic_height_in_map_units_minus1",
         [](VtSps* s, bool past) { s->height_map_units_minus1 = past ? 1024 : 1023; }},
        {"offset cycle length",
         [](VtSps* s, bool past) {
             s->poc_type = 1;
             // Offsets of 1 keep the cycle sum at 255 or 256, far from the i32 limit, so the count
             // alone decides the outcome.
             s->offset_for_ref_frame.assign(past ? 256 : 255, 1);
         }},
    };
    for (const Case& c : cases) {
        for (bool past : {false, true}) {
            // A fresh builder for each pass keeps a field set by one case from leaking into the
            // next, which would blur which limit refused the set.
            VtSps s;
            c.set(&s, past);
            H264Sps out;
            EXPECT_EQ(h264_test_sps(vt_sps_payload(s), &out, arena.get()), !past) << c.name << " past=" << past;
            EXPECT_EQ(out.ok, past ? 0u : 1u) << c.name;
        }
    }
}

TEST(VideoH264, poc_type_1_cycle_sums_outside_i32_refuse_the_sps) {
    TestArena arena;
    struct Case {
        // It is the running sum that must fit i32, not just each entry. -2147483647 and -1 add up
        // to -2147483648, which still fits, and one more -1 does not. The last row shows that sums
        // are signed: 2000000000, 0, 2000000000 stays in range.
        std::vector<i64> offsets;
        bool ok;
    };
    const Case cases[] = {
        {{2147483647}, true},
        {{2147483647, 1}, false},  // the running sum wraps a 32-bit adder
        {{-2147483647, -1}, true},
        {{-2147483647, -1, -1}, false},
        {std::vector<i64>(255, 8421504), true},   // 255 x 8421504 = 2147483520
        {std::vector<i64>(255, 8421505), false},  // 2147483775
        {{2000000000, -2000000000, 2000000000}, true},
    };
    for (const Case& c : cases) {
        VtSps s;
        s.poc_type = 1;
        s.offset_for_non_ref_pic = -2;
        // These two offsets are not part of the checked sum. The row with the single offset
        // 2147483647 is accepted even though adding this 1 to it would leave i32.
        s.offset_for_top_to_bottom_field = 1;
        s.offset_for_ref_frame = c.offsets;
        H264Sps out;
        EXPECT_EQ(h264_test_sps(vt_sps_payload(s), &out, arena.get()), c.ok) << c.offsets.size();
        if (c.ok) {
            // Must stop the test on a mismatch, because the next line uses the same count to index
            // the stored offsets.
            ASSERT_EQ(out.offset_for_ref_frame_count, c.offsets.size());
            EXPECT_EQ(out.offset_for_ref_frame[c.offsets.size() - 1], (i32)c.offsets.back());
            EXPECT_EQ(out.offset_for_non_ref_pic, -2);
            EXPECT_EQ(out.offset_for_top_to_bottom_field, 1);
        }
    }
    // Without an allocator an empty cycle still parses; a non-empty one is refused with the message.
    VtSps empty;
    empty.poc_type = 1;
    H264Sps out;
    EXPECT_TRUE(h264_test_sps(vt_sps_payload(empty), &out, nullptr));
    VtSps one = empty;
    one.offset_for_ref_frame = {5};
    // The capture starts after the empty cycle was parsed and before the refused call, so the
    // single line counted below belongs to the refusal.
    TestLogCapture log;
    EXPECT_FALSE(h264_test_sps(vt_sps_payload(one), &out, nullptr));
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].tag, "video");
    EXPECT_EQ(log.last(), "h264_read_sps: pic_order_cnt_type 1 needs an allocator for offset_for_ref_frame");
}

TEST(VideoH264, sps_fields_profiles_vui_and_crop) {
    TestArena arena;
    H264Sps out;
    // Baseline carries no chroma format or bit depth.
    VtSps base;
    base.profile_idc = 66;
    // The bits are 1100 0011. Set0 is the top bit in the stream but bit 0 in the stored flags, so
    // the two top bits become 0x03 and the two reserved bits at the bottom vanish. In the same way
    // 0x10, the fourth bit from the top, becomes 0x08.
    base.constraint = 0xC3;  // set0, set1 and the two reserved bits
    ASSERT_TRUE(h264_test_sps(vt_sps_payload(base), &out, arena.get()));
    EXPECT_EQ(out.chroma_format_idc, 1u);
    EXPECT_EQ(out.bit_depth_luma_minus8, 0u);
    EXPECT_EQ(out.constraint_set_flags, 0x03u);  // bit i = constraint_set<i>_flag, read from the top bit down
    EXPECT_EQ(out.scaling_list_4x4[0][5], 16);   // flat without a matrix
    VtSps level1b = base;
    level1b.constraint = 0x10;  // set3 alone
    ASSERT_TRUE(h264_test_sps(vt_sps_payload(level1b), &out, arena.get()));
    EXPECT_EQ(out.constraint_set_flags, 0x08u);

    // 1920x1080 as 120x68 macroblocks with a bottom crop of 4, SAR 4:3 and a deep HRD loop.
    VtSps hd;
    hd.width_mbs_minus1 = 119;
    hd.height_map_units_minus1 = 67;
    hd.crop = true;
    // Crop offsets count units, not pixels. With 4:2:0 and whole frames a unit is 2 rows, so 4
    // units remove 8 rows and 68 x 16 = 1088 becomes 1080.
    hd.crop_bottom = 4;
    hd.vui = true;
    // Index 255 means the ratio is not taken from the table of fixed ratios but follows as
    // explicit width and height. With any other index sar_w and sar_h would have no place in the
    // stream.
    hd.sar_idc = 255;
    hd.sar_w = 4;
    hd.sar_h = 3;
    hd.nal_hrd = true;
    // This gives 32 entries, the most the syntax allows. They sit in front of the reorder and
    // buffering counts, so the values 2 and 4 checked below come out right only if every entry was
    // read at its proper width.
    hd.hrd_cpb_cnt_minus1 = 31;
    hd.bitstream_restriction = true;
    hd.max_num_reorder = 2;
    hd.max_dec_buffering = 4;
    ASSERT_TRUE(h264_test_sps(vt_sps_payload(hd), &out, arena.get()));
    u32 cw, ch, dw, dh, left, top;
    h264_sps_sizes(&out, &cw, &ch, &dw, &dh);
    EXPECT_EQ(cw, 1920u);
    EXPECT_EQ(ch, 1088u);
    EXPECT_EQ(dw, 1920u);
    EXPECT_EQ(dh, 1080u);
    h264_sps_crop_origin(&out, &left, &top);
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(top, 0u);
    EXPECT_EQ(out.vui.present, 1u);
    EXPECT_EQ(out.vui.sar_width, 4u);
    EXPECT_EQ(out.vui.sar_height, 3u);
    EXPECT_EQ(out.vui.nal_hrd_parameters_present_flag, 1u);
    EXPECT_EQ(out.vui.max_num_reorder_frames, 2u);
    EXPECT_EQ(out.vui.max_dec_frame_buffering, 4u);

    // A crop as large as the coded size leaves that dimension alone; huge offsets cannot wrap.
    VtSps big = hd;
    big.crop_left = 480;
    big.crop_right = 480;
    // The two offsets add up to 0xFFFFFFFE, and doubling that in 32 bits gives 0xFFFFFFFC, which
    // acts as -4 and would turn 1088 into 1092. Across, 480 + 480 units of 2 are the whole 1920,
    // so that crop is dropped as well.
    big.crop_top = 0x7FFFFFFF;
    big.crop_bottom = 0x7FFFFFFF;
    ASSERT_TRUE(h264_test_sps(vt_sps_payload(big), &out, arena.get()));
    // Any of the size outputs may be null, here the coded pair and further down the display pair.
    h264_sps_sizes(&out, nullptr, nullptr, &dw, &dh);
    EXPECT_EQ(dw, 1920u);
    EXPECT_EQ(dh, 1088u);
    h264_sps_crop_origin(&out, &left, &top);
    EXPECT_EQ(left, 0u);  // the crop left alone moves no origin: the shown window stays in the picture
    EXPECT_EQ(top, 0u);

    // Interlaced 4:2:2 crop units: 2 across and (2 - frame_mbs_only) down.
    VtSps i422;
    i422.profile_idc = 122;
    i422.chroma_format_idc = 2;
    i422.frame_mbs_only = 0;
    i422.crop = true;
    i422.crop_left = 1;
    i422.crop_top = 1;
    ASSERT_TRUE(h264_test_sps(vt_sps_payload(i422), &out, arena.get()));
    h264_sps_sizes(&out, &cw, &ch, nullptr, nullptr);
    // Without frame_mbs_only a map unit covers two macroblock rows, so the 15 units are 30 rows of
    // 16 lines, 480 in all. Code that forgets the factor reports half the height.
    EXPECT_EQ(ch, 2u * 15 * 16);
    h264_sps_crop_origin(&out, &left, &top);
    EXPECT_EQ(left, 2u);
    EXPECT_EQ(top, 2u);

    // A VUI that runs past the data refuses the whole set; so does a unit cut before the flag.
    std::vector<u8> cut = vt_sps_payload(hd, false);
    // The VUI is the last thing in the set, so everything in front of it still reads well. The
    // call must return false all the same and not hand out a set whose VUI is half filled.
    cut.erase(cut.end() - 3, cut.end());
    EXPECT_FALSE(h264_test_sps(cut, &out, arena.get()));
    std::vector<u8> no_flag = vt_sps_payload(base, false);
    no_flag.pop_back();
    EXPECT_FALSE(h264_test_sps(no_flag, &out, arena.get()));
}

TEST(VideoH264, scaling_lists_defaults_fallbacks_and_hostile_deltas) {
    TestArena arena;
    H264Sps sps;
    u32 size;
    // Lists 0 to 5 hold 16 entries and those from 6 on hold 64, so index 7 is the second 8x8 list.
    // The size output may be null, as the comparisons below use it.
    const u8* intra = h264_default_scaling_list(0, &size);
    EXPECT_EQ(size, 16u);
    // Raster order: the scan's second entry (13) sits at raster 1, its third at raster 4.
    EXPECT_EQ(intra[0], 6);
    EXPECT_EQ(intra[1], 13);
    EXPECT_EQ(intra[4], 13);
    EXPECT_EQ(intra[15], 42);
    const u8* inter8 = h264_default_scaling_list(7, &size);
    EXPECT_EQ(size, 64u);
    EXPECT_EQ(inter8[0], 9);
    EXPECT_EQ(inter8[8], 13);
    EXPECT_EQ(inter8[63], 35);

    // List 0 with a first delta of -8 (next 0): the default; list 1 absent copies list 0; list 3
    // with deltas that reach 0 later repeats its last value; 4:4:4 drops its four extra lists.
    VtSps hi;
    hi.profile_idc = 244;
    hi.chroma_format_idc = 3;
    hi.scaling_matrix = true;
    // 4:4:4 carries twelve lists, six of 4x4 and six of 8x8. An entry left empty is an absent
    // list, which is how lists 1 and 4 get to show the copy from the list before them.
    hi.scaling_deltas.resize(12);
    hi.scaling_deltas[0] = {-8};
    hi.scaling_deltas[3] = {2, 3, -13};  // values 10, 13, then next 0: 13 to the end
    hi.scaling_deltas[6] = {4};          // 12, then +0 deltas are not written: next stays 12
    // Every list starts from 8, so the first delta of 4 gives 12. The next value does not reach 0,
    // which means the list does not end early and all 64 deltas have to be in the stream.
    hi.scaling_deltas[6].resize(64, 0);
    // List 9 is one of the four that are not kept. Its deltas must still be read, or every field
    // behind the matrix would be taken from the wrong bit position.
    hi.scaling_deltas[9] = {1};
    hi.scaling_deltas[9].resize(64, 0);
    ASSERT_TRUE(h264_test_sps(vt_sps_payload(hi), &sps, arena.get()));
    EXPECT_EQ(memcmp(sps.scaling_list_4x4[0], h264_default_scaling_list(0, nullptr), 16), 0);
    EXPECT_EQ(memcmp(sps.scaling_list_4x4[1], sps.scaling_list_4x4[0], 16), 0);
    EXPECT_EQ(sps.scaling_list_4x4[3][0], 10);
    EXPECT_EQ(sps.scaling_list_4x4[3][1], 13);
    EXPECT_EQ(sps.scaling_list_4x4[3][4], 13);  // scan 2 -> raster 4
    EXPECT_EQ(sps.scaling_list_4x4[3][15], 13);
    EXPECT_EQ(memcmp(sps.scaling_list_4x4[4], sps.scaling_list_4x4[3], 16), 0);
    EXPECT_EQ(sps.scaling_list_8x8[0][63], 12);
    // List 7 is absent and is the first of its kind among the 8x8 lists, so it takes the default
    // and does not copy list 6, whose entries are all 12.
    EXPECT_EQ(memcmp(sps.scaling_list_8x8[1], h264_default_scaling_list(7, nullptr), 64), 0);

    // Deltas outside -128..127 are no scaling list.
    for (i32 delta : {-129, 128, 2147483647, -2147483647}) {
        VtSps bad;
        bad.profile_idc = 100;
        bad.scaling_matrix = true;
        bad.scaling_deltas = {{delta}};
        EXPECT_FALSE(h264_test_sps(vt_sps_payload(bad), &sps, arena.get())) << delta;
    }
    for (i32 delta : {-128, 127}) {
        VtSps edge;
        edge.profile_idc = 100;
        edge.scaling_matrix = true;
        // With -128 the value runs 8, 136, 8, 136, because sums are taken modulo 256. It does not
        // hit 0, so the list uses all 16 deltas.
        edge.scaling_deltas = {std::vector<i32>(16, delta)};
        EXPECT_TRUE(h264_test_sps(vt_sps_payload(edge), &sps, arena.get())) << delta;
    }
}

TEST(VideoH264, pps_copies_or_falls_back_to_the_sps_lists) {
    TestArena arena;
    H264Sps flat, matrix;
    VtSps s;
    s.profile_idc = 100;
    ASSERT_TRUE(h264_test_sps(vt_sps_payload(s), &flat, arena.get()));
    s.scaling_matrix = true;
    s.scaling_deltas = {{1}};
    s.scaling_deltas[0].resize(16, 0);  // list 0 all 9
    ASSERT_TRUE(h264_test_sps(vt_sps_payload(s), &matrix, arena.get()));
    // Confirms the setup: the first delta makes 8 + 1 = 9 and the zeros keep it. Without this the
    // comparisons with 9 below could fail for reasons that lie in the SPS.
    ASSERT_EQ(matrix.scaling_list_4x4[0][7], 9);

    H264Pps pps;
    VtPps p;
    ASSERT_TRUE(h264_test_pps(vt_pps_payload(p), &matrix, &pps));
    EXPECT_EQ(memcmp(pps.scaling_list_4x4, matrix.scaling_list_4x4, sizeof pps.scaling_list_4x4), 0);
    EXPECT_EQ(pps.transform_8x8_mode_flag, 0u);
    // A PPS that ends before the optional tail has no second offset, so the second chroma plane
    // takes the first one's.
    EXPECT_EQ(pps.second_chroma_qp_index_offset, pps.chroma_qp_index_offset);

    // A PPS matrix with list 0 absent: fall-back to the SPS's list with a matrix, the default without.
    p.extended = true;
    p.transform_8x8 = 1;
    p.scaling_matrix = true;
    p.chroma_qp_index_offset = 3;
    // It differs from the first offset in value and sign, so the checks can tell a value that was
    // read from one that was copied.
    p.second_chroma_qp_index_offset = -4;
    ASSERT_TRUE(h264_test_pps(vt_pps_payload(p), &matrix, &pps));
    EXPECT_EQ(pps.scaling_list_4x4[0][3], 9);
    EXPECT_EQ(pps.chroma_qp_index_offset, 3);
    EXPECT_EQ(pps.second_chroma_qp_index_offset, -4);
    // The payload is the same as for the matrix SPS and only the SPS differs. The result for list
    // 0 therefore depends on which SPS is passed in, and a PPS has to be parsed against the one it
    // names.
    ASSERT_TRUE(h264_test_pps(vt_pps_payload(p), &flat, &pps));
    EXPECT_EQ(memcmp(pps.scaling_list_4x4[0], h264_default_scaling_list(0, nullptr), 16), 0);
    EXPECT_EQ(memcmp(pps.scaling_list_8x8[1], h264_default_scaling_list(7, nullptr), 64), 0);
    // A PPS naming no known SPS parses with flat lists.
    VtPps plain;
    ASSERT_TRUE(h264_test_pps(vt_pps_payload(plain), nullptr, &pps));
    EXPECT_EQ(pps.scaling_list_8x8[0][10], 16);
}

TEST(VideoH264, pps_ranges_and_slice_group_maps) {
    struct Case {
        const char* name;
        void (*set)(VtPps*);
        bool ok;
    };
    // All rows are parsed without an SPS, so the initial QP runs from -26 to 25. The list defaults
    // are stored minus one: 31 means 32 references and is the last accepted value.
    const Case cases[] = {
        {"pic_init_qp_minus26 25", [](VtPps* p) { p->pic_init_qp_minus26 = 25; }, true},
        {"pic_init_qp_minus26 26", [](VtPps* p) { p->pic_init_qp_minus26 = 26; }, false},
        {"pic_init_qp_minus26 -26", [](VtPps* p) { p->pic_init_qp_minus26 = -26; }, true},
        {"pic_init_qp_minus26 -27", [](VtPps* p) { p->pic_init_qp_minus26 = -27; }, false},
        {"pic_init_qp_minus26 huge", [](VtPps* p) { p->pic_init_qp_minus26 = 2147483647; }, false},
        {"pic_init_qs_minus26 25", [](VtPps* p) { p->pic_init_qs_minus26 = 25; }, true},
        {"pic_init_qs_minus26 26", [](VtPps* p) { p->pic_init_qs_minus26 = 26; }, false},
        {"pic_init_qs_minus26 -27", [](VtPps* p) { p->pic_init_qs_minus26 = -27; }, false},
        {"l0 default active 32", [](VtPps* p) { p->l0_default_minus1 = 31; }, true},
        {"l0 default active 33", [](VtPps* p) { p->l0_default_minus1 = 32; }, false},
        {"l1 default active 257", [](VtPps* p) { p->l1_default_minus1 = 256; }, false},
        {"chroma_qp_index_offset 12", [](VtPps* p) { p->chroma_qp_index_offset = 12; }, true},
        {"chroma_qp_index_offset 13", [](VtPps* p) { p->chroma_qp_index_offset = 13; }, false},
        {"chroma_qp_index_offset -13", [](VtPps* p) { p->chroma_qp_index_offset = -13; }, false},
        {"second_chroma_qp_index_offset -12",
         [](VtPps* p) {
             // The second offset sits in the optional tail of the PPS. Without this flag the value
             // would not be written and the row would test nothing.
             p->extended = true;
             p->second_chroma_qp_index_offset = -12;
         },
         true},
        {"second_chroma_qp_index_offset 200",
         [](VtPps* p) {
             p->extended = true;
             p->second_chroma_qp_index_offset = 200;
         },
         false},
        {"pps id 255", [](VtPps* p) { p->id = 255; }, true},
        {"pps id 256", [](VtPps* p) { p->id = 256; }, false},
        {"sps id 32", [](VtPps* p) { p->sps_id = 32; }, false},
        {"slice groups type 0", [](VtPps* p) { p->num_slice_groups_minus1 = 3; }, true},
        {"slice groups type 4",
         [](VtPps* p) {
             p->num_slice_groups_minus1 = 1;
             p->slice_group_map_type = 4;
         },
         true},
    };
    for (const Case& c : cases) {
        VtPps p;
        c.set(&p);
        H264Pps out;
        EXPECT_EQ(h264_test_pps(vt_pps_payload(p), nullptr, &out), c.ok) << c.name;
    }
    // A slice-group count of four billion: the run-length loop ends when the unit runs dry.
    VtBits w;
    w.ue(0);
    w.ue(0);
    w.put(0, 2);
    // The stored value is the count minus one. A loop that trusted it would run about four billion
    // times, so it has to stop as soon as a read fails.
    w.ue(0xFFFFFFFE);
    w.ue(0);
    // Three run lengths are real and the rest are missing, so the loop gets under way before the
    // unit runs out. That tests the check inside the loop and not just the one in front of it.
    for (u32 i = 0; i < 3; i++) w.ue(5);
    w.trailing();
    H264Pps out;
    EXPECT_FALSE(h264_test_pps(w.nal(3, 8), nullptr, &out));
    // A 10-bit SPS widens the low end of pic_init_qp_minus26 to -38.
    TestArena arena;
    VtSps s;
    s.profile_idc = 110;
    // Each extra bit of luma depth lowers the bound by 6: two bits make -(26 + 12) = -38. The same
    // payload fails without the SPS, where the bound stays at -26.
    s.bit_depth_luma_minus8 = 2;
    H264Sps sps;
    ASSERT_TRUE(h264_test_sps(vt_sps_payload(s), &sps, arena.get()));
    VtPps p;
    p.pic_init_qp_minus26 = -38;
    EXPECT_TRUE(h264_test_pps(vt_pps_payload(p), &sps, &out));
    EXPECT_FALSE(h264_test_pps(vt_pps_payload(p), nullptr, &out));
    VtPps groups;
    groups.num_slice_groups_minus1 = 2;
    groups.slice_group_map_type = 4;
    ASSERT_TRUE(h264_test_pps(vt_pps_payload(groups), nullptr, &out));
    EXPECT_EQ(out.slice_group_change_rate_minus1, 7u);
}

TEST(VideoH264, avcc_records_fill_the_store_by_id) {
    TestArena arena;
    H264ParamSets ps;
    VtSps s0, s1, s0b;
    s1.id = 1;
    // It keeps id 0 like s0 but is 40 macroblocks wide, so the width read back tells which of the
    // two the store holds.
    s0b.width_mbs_minus1 = 39;
    VtPps p0, p1;
    p1.id = 7;
    p1.sps_id = 1;
    std::vector<u8> rec = vt_avcc({vt_sps_payload(s0), vt_sps_payload(s1), vt_sps_payload(s0b)},
                                  {vt_pps_payload(p0), vt_pps_payload(p1)}, 2);
    ASSERT_TRUE(h264_parse_avcc(&ps, rec.data(), rec.size(), arena.get()));
    EXPECT_EQ(ps.nal_length_size, 2);
    // Three SPS entries went in and two are counted, because the store is keyed by id and a
    // repeated id replaces the earlier set without adding to the count.
    EXPECT_EQ(ps.sps_count, 2u);
    EXPECT_EQ(ps.first_sps_id, 0u);
    EXPECT_EQ(h264_params_sps(&ps, 0)->pic_width_in_mbs_minus1, 39u);  // the second id 0 replaced the first
    EXPECT_EQ(h264_params_pps(&ps, 7)->seq_parameter_set_id, 1u);
    EXPECT_EQ(ps.first_pps_id, 0u);
    EXPECT_EQ(h264_params_sps(&ps, 2), nullptr);
    // Ids outside the range, 32 for an SPS and 256 for a PPS, give null just like an id that is in
    // range but was not stored. Callers can pass an id straight from the stream and test the
    // result.
    EXPECT_EQ(h264_params_sps(&ps, 32), nullptr);
    EXPECT_EQ(h264_params_pps(&ps, 256), nullptr);
    EXPECT_EQ(h264_params_sps(nullptr, 0), nullptr);
    EXPECT_FALSE(h264_params_use_slice_groups(&ps));
    // Trailing high-profile bytes after the PPS list are ignored.
    rec.insert(rec.end(), {0xFD, 0xF8, 0xF8, 0x00});
    EXPECT_TRUE(h264_parse_avcc(&ps, rec.data(), rec.size(), arena.get()));
}

TEST(VideoH264, avcc_refusals) {
    TestArena arena;
    H264ParamSets ps;
    std::vector<u8> sps = vt_sps_payload(VtSps{}), pps = vt_pps_payload(VtPps{});
    std::vector<u8> good = vt_avcc({sps}, {pps});
    struct Case {
        const char* name;
        std::vector<u8> bytes;
    };
    std::vector<u8> v0 = good, v2 = good, short_len = good, past = good, no_pps_byte = vt_avcc({sps}, {});
    v0[0] = 0;
    v2[0] = 2;
    // Bytes 6 and 7 are the big-endian length of the first SPS entry, behind six fixed bytes.
    // Setting them to 0 and 1 declares one byte, and 0xFF in byte 7 declares more than the record
    // holds.
    short_len[6] = 0;
    short_len[7] = 1;  // an SPS entry length below 2
    past[7] = 0xFF;
    // With no PPS the record ends in its count byte, which is 0. Taking it off separates a missing
    // count from a count of zero, and both are refused.
    no_pps_byte.pop_back();
    const Case cases[] = {
        {"six bytes", std::vector<u8>(good.begin(), good.begin() + 6)},
        {"version 0", v0},
        {"version 2", v2},
        {"entry length below 2", short_len},
        {"entry past the end", past},
        {"no pps count byte", no_pps_byte},
        {"an sps entry holding a pps", vt_avcc({pps}, {pps})},
        {"no pps", vt_avcc({sps}, {})},
        {"pps entry holding an sps", vt_avcc({sps}, {sps})},
    };
    TestLogCapture log;
    for (const Case& c : cases) {
        EXPECT_FALSE(h264_parse_avcc(&ps, c.bytes.data(), c.bytes.size(), arena.get())) << c.name;
        EXPECT_EQ(ps.ok, 0u) << c.name;
    }
    // Malformed records are refused without a log line, since they come from the input. The
    // missing allocator and the full pool below do log.
    EXPECT_TRUE(log.lines.empty());
    EXPECT_FALSE(h264_parse_avcc(&ps, good.data(), good.size(), nullptr));
    EXPECT_EQ(log.last(), "h264_parse_avcc: allocator is required");

    // 255 PPS entries are more than the store addresses; 254 fit.
    std::vector<std::vector<u8>> many;
    for (u32 i = 0; i < 255; i++) {
        VtPps p;
        p.id = i;
        many.push_back(vt_pps_payload(p));
    }
    std::vector<u8> rec255 = vt_avcc({sps}, many);
    EXPECT_FALSE(h264_parse_avcc(&ps, rec255.data(), rec255.size(), arena.get()));
    EXPECT_EQ(log.last(), "h264_parse_avcc: 255 pps entries exceeds the 254 the pool addresses");
    // The ids ran from 0 to 254, so this leaves 0 to 253 and exactly 254 entries. That is why the
    // last lookup asks for 253.
    many.pop_back();
    std::vector<u8> rec254 = vt_avcc({sps}, many);
    ASSERT_TRUE(h264_parse_avcc(&ps, rec254.data(), rec254.size(), arena.get()));
    EXPECT_EQ(ps.pps_count, 254u);
    EXPECT_EQ(h264_params_pps(&ps, 253)->pic_parameter_set_id, 253u);
}

TEST(VideoH264, every_stored_sps_is_checked_against_the_stream_not_only_the_active_one) {
    TestArena arena;
    struct Case {
        const char* name;
        void (*set)(VtSps*);
        const char* reason;
    };
    const Case cases[] = {
        {"a second 4:2:0 8-bit set of the same size", [](VtSps*) {}, nullptr},
        {"10-bit",
         [](VtSps* s) {
             s->profile_idc = 110;
             s->bit_depth_luma_minus8 = 2;
         },
         "not 8-bit 4:2:0"},
        {"4:4:4",
         [](VtSps* s) {
             s->profile_idc = 244;
             s->chroma_format_idc = 3;
         },
         "not 8-bit 4:2:0"},
        {"interlaced", [](VtSps* s) { s->frame_mbs_only = 0; }, "not progressive"},
        {"larger", [](VtSps* s) { s->width_mbs_minus1 = 1000; }, "coded size differs from the active sps"},
    };
    for (const Case& c : cases) {
        VtSps active, other;
        // The second set has its own id and is named by a PPS of its own, so a picture could
        // switch to it in mid-stream. Looking at the active set alone would miss that.
        other.id = 5;
        c.set(&other);
        VtPps p0, p5;
        p5.id = 1;
        p5.sps_id = 5;
        std::vector<u8> rec =
            vt_avcc({vt_sps_payload(active), vt_sps_payload(other)}, {vt_pps_payload(p0), vt_pps_payload(p5)});
        H264ParamSets ps;
        // The record parses in all cases, since each set is legal by itself. The refusal has to
        // come from the stream check that follows, so a caller needs both calls.
        ASSERT_TRUE(h264_parse_avcc(&ps, rec.data(), rec.size(), arena.get())) << c.name;
        u32 id = 99;
        const char* reason = h264_params_check_stream(&ps, &id);
        if (!c.reason) {
            EXPECT_EQ(reason, nullptr) << c.name;
        } else {
            ASSERT_NE(reason, nullptr) << c.name;
            // The reason also fixes the order of the checks. The interlaced set doubles its height
            // and so differs in size too, yet it must be reported as not progressive.
            EXPECT_STREQ(reason, c.reason) << c.name;
            EXPECT_EQ(id, 5u) << c.name;
        }
    }
}
