// The XR block of input recordings: canonical records, encoder and decoder in step over a moving
// session, empty blocks for unchanged frames, invalid frames, cut blocks and version 3 joints.
#include "engine/input_xr_codec.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <vector>

#include "lib/bit_stream.h"
#include "lib/rng.h"
#include "support/test_arena.h"

namespace {

void set_pose(XrPose* p, Pcg32* g, f32 t, f32 spread) {
    f32 a = t + pcg32_range_f32(g, -spread, spread);
    f32 q[4] = {sinf(a) * 0.3f, cosf(a * 0.7f) * 0.2f, sinf(a * 1.3f) * 0.1f, 1.0f};
    f32 n = sqrtf(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    for (u32 k = 0; k < 4; k++) p->orientation[k] = q[k] / n;
    for (u32 k = 0; k < 3; k++) p->position[k] = sinf(a + (f32)k) * 0.5f + pcg32_range_f32(g, -spread, spread);
}

// A session that moves, loses and regains tracking, presses buttons and now and then stands still.
XrFrameRecord make_frame(Pcg32* g, u32 i) {
    XrFrameRecord r;
    memset(&r, 0, sizeof r);
    if (i % 23 == 7) return r;  // XR produced no frame
    f32 t = (f32)i * 0.05f;
    r.frame_valid = 5;  // any non-zero word
    r.begun = 1;
    r.should_render = i % 9 != 0;
    r.session_state = 5 + (i / 40) % 3;
    XrInputSnapshot* in = &r.input;
    in->dt = i % 3 ? 1.0f / 72.0f : 1.0f / 90.0f;
    in->views_valid = 1;
    in->view_count = i % 31 == 3 ? 1 : 2;
    for (u32 v = 0; v < 2; v++) {
        set_pose(&in->views[v].pose, g, t, 0.001f);
        for (u32 k = 0; k < 4; k++) in->views[v].fov[k] = (i / 50) * 0.01f + 0.7f + (f32)k * 0.1f;
    }
    if (i % 17 == 4) {  // a sign flip of the head's quaternion: the same rotation
        for (u32 k = 0; k < 4; k++) in->views[0].pose.orientation[k] = -in->views[0].pose.orientation[k];
    }
    for (u32 h = 0; h < 2; h++) {
        XrHandInput* hand = &in->hands[h];
        hand->pose_valid[0] = (i + h) % 13 != 0;
        hand->pose_valid[1] = (i + h) % 11 != 0;
        set_pose(&hand->poses[0], g, t + (f32)h, 0.01f);
        set_pose(&hand->poses[1], g, t + (f32)h, 0.01f);
        for (u32 k = 0; k < 6; k++) hand->analog[k] = sinf(t * (f32)(k + 1)) * (k == 5 ? 9.0f : 1.0f);
        hand->buttons = (i / 5) % 4;
        hand->pressed = (i % 19 == 0) ? 0xFF : 0;  // mostly what the held bits imply, sometimes not
        hand->released = 0;
        hand->button_mask = i / 30;
        hand->profile_kind = 300 + i;  // only the low byte is kept
        hand->profile = i % 41 == 0 ? 300 : 5;
        XrHandJoints* j = &in->joints[h];
        j->tracked = 1;
        j->valid_mask = (i % 29 == 2) ? 0x3FFFFFDu : 0x7FFFFFFu;  // sometimes without joint 1
        j->tracked_mask = 0xFFFFFFFFu;
        for (u32 k = 0; k < QV_XR_HAND_JOINTS; k++) {
            set_pose(&j->joints[k], g, t + (f32)k * 0.1f, 0.002f);
            j->radii[k] = 0.01f + (f32)((i / 60) % 2) * 0.001f;
        }
    }
    return r;
}

struct XrCodecTest : ::testing::Test {
    TestArena arena;
    XrCodec* enc = nullptr;
    XrCodec* dec = nullptr;
    void SetUp() override {
        enc = xr_codec_create(arena.get());
        dec = xr_codec_create(arena.get());
        enc->version = dec->version = 4;
    }
    // Encodes one frame, decodes it on the other side, and checks both agree; the block's length.
    u32 step(XrFrameRecord* r, f32 frame_time) {
        xr_codec_encode(enc, r, frame_time);
        EXPECT_LE(enc->out_length, QV_XR_BLOCK_MAX);
        if (enc->out_length == 0) {
            xr_codec_hold(dec);
        } else {
            u64 position = 0;
            EXPECT_EQ(xr_codec_decode(dec, enc->out, enc->out_length, &position, frame_time), 1u);
            EXPECT_EQ(position, enc->out_length);
        }
        EXPECT_EQ(memcmp(&dec->previous, r, sizeof *r), 0);
        EXPECT_EQ(memcmp(dec->poses, enc->poses, sizeof enc->poses), 0);
        return enc->out_length;
    }
};

TEST_F(XrCodecTest, a_moving_session_decodes_to_the_encoders_canonical_records) {
    Pcg32 g;
    pcg32_seed(&g, 7, 1);
    u32 bytes = 0, empty = 0;
    XrFrameRecord last = {};
    for (u32 i = 0; i < 400; i++) {
        XrFrameRecord r = i % 10 == 9 ? last : make_frame(&g, i);  // every tenth frame repeats the last
        last = r;
        u32 n = step(&r, 1.0f / 72.0f);
        bytes += n;
        empty += n == 0;
        ASSERT_FALSE(HasFailure()) << "frame " << i;
    }
    EXPECT_GE(empty, 30u);               // the repeated frames and the second of two invalid ones cost nothing
    EXPECT_LT(bytes, 400u * 2048u / 4);  // far below the raw records
}

TEST_F(XrCodecTest, invalid_frames_code_as_one_zero_byte_then_nothing) {
    XrFrameRecord r;
    memset(&r, 0, sizeof r);
    ASSERT_EQ(step(&r, 0.01f), 1u);
    EXPECT_EQ(enc->out[0], 0u);
    for (u32 p = 0; p < QV_XR_CODEC_POSES; p++) EXPECT_EQ(xr_record_pose(&r, p)->orientation[3], 1.0f) << p;
    EXPECT_EQ(step(&r, 0.01f), 0u);
}

TEST_F(XrCodecTest, canonical_form_keeps_what_the_file_can_carry) {
    XrFrameRecord r;
    memset(&r, 0, sizeof r);
    r.frame_valid = 9;
    r.session_state = 0x13;
    r.input.view_count = 5;
    r.input.hands[0].profile = 300;
    r.input.hands[1].profile = -7;
    r.input.hands[0].analog[0] = 9.0f;
    r.input.hands[0].analog[1] = 0.3f;
    r.input.hands[0].profile_kind = 0x1FF;
    r.input.joints[0].valid_mask = 0xFFFFFFFFu;
    r.input.joints[0].tracked_mask = 0x5u;
    r.input.joints[0].radii[0] = 0.5f;
    r.input.joints[0].radii[1] = 2.0f;
    XrFrameRecord c;
    xr_record_canonicalize(&r, &c);
    EXPECT_EQ(c.frame_valid, 1u);
    EXPECT_EQ(c.session_state, 3u);
    EXPECT_EQ(c.input.view_count, 2u);
    EXPECT_EQ(c.input.hands[0].profile, -1);
    EXPECT_EQ(c.input.hands[1].profile, -1);
    EXPECT_EQ(c.input.hands[0].analog[0], 8.0f);
    EXPECT_EQ(c.input.hands[0].analog[1], roundf(0.3f * 4096) / 4096);
    EXPECT_EQ(c.input.hands[0].profile_kind, 0xFFu);
    EXPECT_EQ(c.input.joints[0].valid_mask, 0x3FFFFFFu);
    EXPECT_EQ(c.input.joints[0].tracked_mask, 0x5u);
    EXPECT_EQ(c.input.joints[0].radii[0], 0.5f);
    EXPECT_EQ(c.input.joints[0].radii[1], 65535.0f / 65536.0f);  // clamped to the 16-bit code
}

TEST_F(XrCodecTest, every_cut_of_a_block_is_refused) {
    Pcg32 g;
    pcg32_seed(&g, 3, 3);
    XrFrameRecord r = make_frame(&g, 1);
    xr_codec_encode(enc, &r, 0.01f);
    std::vector<u8> block(enc->out, enc->out + enc->out_length);
    ASSERT_GT(block.size(), 100u);
    for (u32 cut = 0; cut < block.size(); cut++) {
        XrCodec* d = xr_codec_create(arena.get());
        d->version = 4;
        u64 position = 0;
        ASSERT_EQ(xr_codec_decode(d, block.data(), cut, &position, 0.01f), 0u) << cut;
        EXPECT_EQ(position, 0u);
    }
}

TEST_F(XrCodecTest, version_3_joint_headers_carry_no_tracked_mask) {
    // A version 3 block written by hand: valid frame, no header change, same frame time, no fov,
    // two unchanged hands, joint record 0 with a new header (A 1, B 0, valid mask 0x5), no radii,
    // joint record 1 unchanged; then joints 0 and 2 of hand 0 as one group at zero residuals.
    u8 buf[64] = {};
    BitWriter w;
    bit_writer_init(&w, buf, sizeof buf);
    bit_writer_write_u32(&w, 1, 1);                                  // frame valid
    bit_writer_write_u32(&w, 0, 1);                                  // header unchanged
    bit_writer_write_u32(&w, 1, 1);                                  // frame time as passed
    bit_writer_write_u32(&w, 0, 1);                                  // fov unchanged
    for (u32 h = 0; h < 2; h++) bit_writer_write_u32(&w, 0b010, 3);  // unchanged, derived, no analogue change
    bit_writer_write_u32(&w, 1, 1);
    bit_writer_write_u32(&w, 1, 1);
    bit_writer_write_u32(&w, 0, 1);
    bit_writer_write_u32(&w, 0x5, 26);
    bit_writer_write_u32(&w, 0, 1);   // radii unchanged
    bit_writer_write_u32(&w, 0, 2);   // joint record 1: nothing changed
    bit_writer_write_u32(&w, 0, 11);  // group 3: first order, k 0 and 0
    for (u32 i = 0; i < 14; i++) bit_writer_write_rice(&w, i % 7 == 6 ? 4096 : 0, 0);  // w of both joints
    u32 n = bit_writer_flush(&w);
    dec->version = 3;
    u64 position = 0;
    // 4096 as a Rice code with k 0 takes the escape: still a valid block.
    ASSERT_EQ(xr_codec_decode(dec, buf, n, &position, 0.02f), 1u);
    EXPECT_EQ(dec->previous.input.joints[0].tracked_mask, 0x5u);
    EXPECT_EQ(dec->previous.input.dt, 0.02f);
    EXPECT_EQ(dec->previous.input.joints[0].joints[0].orientation[3], 1.0f);
    EXPECT_EQ(dec->list_count, 2u);
}

TEST(RiceParameter, follows_the_mean_of_the_zigzag_values) {
    struct Case {
        i32 values[4];
        u32 k;
    } cases[] = {
        {{0, 0, 0, 0}, 0},
        {{1, -1, 0, 0}, 0},   // means 0 and 1 ... (zigzag 2 + 1) / 4 = 0
        {{1, 1, 1, 1}, 1},    // mean 2
        {{-2, -2, 1, 2}, 1},  // zigzag 3, 3, 2, 4: mean 3
        {{1 << 30, 1 << 30, 1 << 30, 1 << 30}, 30},
        {{-2147483647 - 1, 5, 5, 5}, 30},
    };
    for (const Case& c : cases) EXPECT_EQ(rice_parameter(c.values, 2, 2, 0, 2), c.k) << c.values[0];
}

}  // namespace
