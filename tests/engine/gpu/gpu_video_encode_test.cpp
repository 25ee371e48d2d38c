// The video encoders on the validated lavapipe device: the NV12 capture's colours on both the
// direct and the copy path, the back buffer as a source, the front end's refusals, sizes, bitrates
// and backend choice, the surface queue and its packets, a moving picture encoded by the software
// kind and decoded by ffmpeg, and shutdown with encoders still alive.
#include "engine/gpu/gpu_video_encode.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/internal/gpu_video_encode.h"
#include "engine/video/video_h264.h"
#include "gpu_test_thread.h"
#include "lib/allocator_tlsf.h"
#include "lib/image/image.h"
#include "support/test_log_capture.h"

namespace {

// Forcing the copy path is a global switch. Resetting it here rather than in the test body covers
// an ASSERT that leaves the test early, which would otherwise hand the forced path to later tests.
struct GpuVideoEncodeTest : GpuValidatedDeviceTest {
    void TearDown() override {
        gpu_video_encoder_debug_force_copy(0);
        GpuValidatedDeviceTest::TearDown();
    }
};

// The fields are filled by position: size, 30 fps, bitrate 0 (let the encoder choose), surfaces,
// offline 0, backend. The software kind is the default because it is the one that opens on this
// device.
GpuVideoEncoderDesc vet_desc(u32 width, u32 height, u32 surfaces = 4, i32 backend = GPU_VIDEO_ENCODER_MF_SW) {
    return {width, height, 30, 0, surfaces, 0, backend};
}

GpuVideoEncoder vet_open(u32 width, u32 height, u32 surfaces) {
    GpuVideoEncoderDesc d = vet_desc(width, height, surfaces);
    return gpu_make_video_encoder(&d);
}

GpuTexture vet_solid(u32 width, u32 height, u8 r, u8 g, u8 b) {
    // The cast widens the product before it is multiplied, so large sizes do not overflow u32.
    std::vector<u8> px((size_t)width * height * 4);
    for (size_t i = 0; i < px.size(); i += 4) {
        px[i] = r;
        px[i + 1] = g;
        px[i + 2] = b;
        px[i + 3] = 255;
    }
    return gpu_make_texture_rgba8(width, height, px.data(), 0);
}

// Records one capture in a frame of its own, outside any pass. The frame is ended even when the
// capture is refused, so a caller may ASSERT on the result without leaving a frame open. A true
// result means the capture was recorded, not that a packet will follow.
bool vet_capture_frame(GpuVideoEncoder e, GpuTexture source, u64 frame, u32 keyframe = 0) {
    gpu_begin_frame();
    GpuVideoCaptureSource src = {source, 0, 0, frame, keyframe};
    bool ok = gpu_video_encoder_capture(e, &src);
    gpu_end_frame();
    return ok;
}

// An owned copy of a packet, made while the packet is open, so it can be inspected after its
// surface has gone back to the encoder.
struct VetPacket {
    std::vector<u8> bytes;
    u64 frame;
    u32 keyframe;
};

// Every packet that comes within the deadline, in the order they come.
std::vector<VetPacket> vet_drain(GpuVideoEncoder e) {
    std::vector<VetPacket> out;
    GpuVideoPacket p;
    // The deadline applies to each packet, not to the whole drain. A timeout or a failed encoder
    // ends the loop just as an empty queue does, so callers that care must check what came back.
    while (gpu_video_encoder_pending(e) && gpu_video_encoder_wait(e, GPU_VIDEO_ENCODER_WAIT_MS) &&
           gpu_video_encoder_packet_begin(e, &p)) {
        out.push_back({std::vector<u8>(p.data, p.data + p.size), p.frame, p.keyframe});
        gpu_video_encoder_packet_end(e);
    }
    return out;
}

// Counts the lines that contain the text, not its occurrences: a line holding it twice adds one.
u32 vet_count(const TestLogCapture& log, const char* text) {
    u32 n = 0;
    for (auto& l : log.lines) n += l.message.find(text) != std::string::npos;
    return n;
}

}  // namespace

// ---- The capture pass ----

TEST_F(GpuVideoEncodeTest, solid_colours_convert_to_limited_range_bt709_on_both_paths) {
    // The expected values follow from BT.709 in limited range. White is 16 + 219 = 235. Red's luma
    // is 16 + 219 * 0.2126 = 62.6, so 63; its Cb is 128 - 224 * 0.2126 / 1.8556 = 102.3, so 102;
    // its Cr is 128 + 112 = 240.
    struct Case {
        const char* name;
        u8 r, g, b;
        u32 y, cb, cr;
    } cases[] = {
        {"white", 255, 255, 255, 235, 128, 128},
        {"black", 0, 0, 0, 16, 128, 128},
        {"red", 255, 0, 0, 63, 102, 240},
    };
    for (u32 copy = 0; copy < 2; copy++) {
        // Set before the encoder opens; the direct field of the new encoder then shows which path
        // it took.
        gpu_video_encoder_debug_force_copy(copy);
        GpuVideoEncoder e = vet_open(32, 16, 4);
        ASSERT_NE(e, 0u);
        EXPECT_EQ(gpu_video_encoder_get(e)->direct, copy ? 0u : 1u) << "lavapipe writes NV12 planes through views";
        for (const Case& c : cases) {
            // The source is larger than the 32x16 picture, so the capture has to scale as well. A
            // solid colour comes through filtering unchanged, which keeps the expected values
            // exact.
            GpuTexture t = vet_solid(40, 24, c.r, c.g, c.b);
            ASSERT_TRUE(vet_capture_frame(e, t, 1)) << c.name;
            // NV12 has a full-size luma plane, 512 bytes here, and a half-height plane of
            // interleaved Cb and Cr pairs, 256 bytes.
            std::vector<u8> luma(32 * 16), chroma(32 * 8);
            ASSERT_TRUE(
                gpu_video_encoder_read_surface(e, luma.data(), (u32)luma.size(), chroma.data(), (u32)chroma.size()));
            // One step of tolerance allows for rounding in the conversion.
            for (u32 i = 0; i < luma.size(); i++)
                ASSERT_NEAR(luma[i], c.y, 1) << c.name << " copy " << copy << " @" << i;
            for (u32 i = 0; i < chroma.size(); i += 2) {
                ASSERT_NEAR(chroma[i], c.cb, 1) << c.name << " copy " << copy << " Cb @" << i;
                ASSERT_NEAR(chroma[i + 1], c.cr, 1) << c.name << " copy " << copy << " Cr @" << i;
            }
            // Takes the packet so that its surface is free again before the next colour is
            // captured.
            vet_drain(e);
            gpu_destroy_texture(t);
        }
        gpu_destroy_video_encoder(e);
    }
}

// Covers the choice of source: part of a texture first, then the back buffer, which is tried
// before, during and after the pass that draws it.
TEST_F(GpuVideoEncodeTest, region_is_stretched_and_back_buffer_needs_a_pass_first) {
    // Left half white, right half black: a region of the left half stretches white over the picture.
    std::vector<u8> px(64 * 16 * 4, 255);
    // Only three bytes per pixel are cleared, so the black half stays opaque.
    for (u32 y = 0; y < 16; y++)
        for (u32 x = 32; x < 64; x++) memset(&px[(y * 64 + x) * 4], 0, 3);
    GpuTexture t = gpu_make_texture_rgba8(64, 16, px.data(), 0);
    GpuVideoEncoder e = vet_open(32, 16, 4);
    ASSERT_NE(e, 0u);
    gpu_begin_frame();
    // The region is 30 wide, two columns short of the black half that starts at 32, so filtering
    // at its edge has no black to pick up.
    GpuVideoCaptureSource half = {t, 30, 0, 1, 0};
    EXPECT_TRUE(gpu_video_encoder_capture(e, &half));
    gpu_end_frame();
    std::vector<u8> luma(32 * 16), chroma(32 * 8);
    ASSERT_TRUE(gpu_video_encoder_read_surface(e, luma.data(), (u32)luma.size(), chroma.data(), (u32)chroma.size()));
    // Each pixel has to be white: if the region were ignored, the right half would read near 16.
    for (u32 i = 0; i < luma.size(); i++) ASSERT_NEAR(luma[i], 235, 1) << i;

    // The back buffer (sRGB) is refused before a pass has drawn it, taken after; a pass that clears
    // it to red gives red's stored values.
    gpu_begin_frame();
    // Texture 0 names the back buffer.
    GpuVideoCaptureSource back = {0, 0, 0, 2, 0};
    EXPECT_FALSE(gpu_video_encoder_capture(e, &back));
    GpuPassDesc pass = {};
    // The channels are 0 and 1, which sRGB encoding leaves as they are, so the stored pixel is
    // plain 255, 0, 0 and the values of the red case above apply.
    pass.clear_color[0] = 1.0f;
    pass.clear_color[3] = 1.0f;
    gpu_begin_pass(&pass);
    {
        // A different refusal from the one before the pass: here the open pass is the reason, and
        // the log line proves it.
        TestLogCapture log;
        EXPECT_FALSE(gpu_video_encoder_capture(e, &back));
        EXPECT_EQ(vet_count(log, "must be called inside a frame, outside any pass"), 1u);
    }
    gpu_end_pass();
    EXPECT_TRUE(gpu_video_encoder_capture(e, &back));
    gpu_end_frame();
    ASSERT_TRUE(gpu_video_encoder_read_surface(e, luma.data(), (u32)luma.size(), chroma.data(), (u32)chroma.size()));
    // Luma 63 and Cr 240 are red's values; chroma[1] is the Cr of the first pair.
    EXPECT_NEAR(luma[0], 63, 1);
    EXPECT_NEAR(chroma[1], 240, 1);
    vet_drain(e);
    gpu_destroy_video_encoder(e);
    gpu_destroy_texture(t);
}

// ---- The front end ----

TEST_F(GpuVideoEncodeTest, invalid_descs_and_unbuilt_kinds_are_refused_with_their_lines) {
    // The first four rows each break one field and fail the common check. 15x600 is rounded to
    // 14x600 before its size is judged, as its line shows. The last three are valid descs that
    // name a kind this device cannot open; a kind asked for by name gives 0 and does not fall back
    // to software.
    struct Case {
        const char* name;
        GpuVideoEncoderDesc desc;
        const char* line;
    } cases[] = {
        {"one surface", {64, 32, 30, 0, 1, 0, 3}, "invalid desc (fps set, 2..16 surfaces)"},
        {"seventeen surfaces", {64, 32, 30, 0, 17, 0, 3}, "invalid desc (fps set, 2..16 surfaces)"},
        {"no fps", {64, 32, 0, 0, 4, 0, 3}, "invalid desc (fps set, 2..16 surfaces)"},
        {"backend 5", {64, 32, 30, 0, 4, 0, 5}, "invalid desc (fps set, 2..16 surfaces)"},
        {"15x600", {15, 600, 30, 0, 4, 0, 3}, "gpu_make_video_encoder: 14x600 is too small to encode"},
        {"VideoToolbox", {64, 32, 30, 0, 4, 0, 4}, "video encode: VideoToolbox is not available in this build"},
        {"NVENC", {64, 32, 30, 0, 4, 0, 1}, "video encode: NVENC is not available: it has no Vulkan input"},
        {"hardware", {64, 32, 30, 0, 4, 0, 2}, "hardware H.264 (Vulkan video) is not available: it would need"},
    };
    for (const Case& c : cases) {
        // A new capture for each case, so the count of one belongs to this call alone.
        TestLogCapture log;
        EXPECT_EQ(gpu_make_video_encoder(&c.desc), 0u) << c.name;
        EXPECT_EQ(vet_count(log, c.line), 1u) << c.name << ": " << log.last();
    }
}

TEST_F(GpuVideoEncodeTest, sizes_round_to_even_and_bitrate_follows_the_pixel_rate) {
    // The wanted bitrates fit a tenth of a bit per pixel with a floor of 1000 kbps: 1280 * 720 *
    // 60 / 10 is 5529600 bits, cut to 5529 kbps, while 640 * 480 * 30 / 10 gives 921 and is raised
    // to 1000. A bitrate that is given, such as 777, is kept.
    struct Case {
        u32 width, height, fps, kbps;
        u32 want_width, want_height, want_kbps;
    } cases[] = {
        {17, 17, 30, 0, 16, 16, 1000},    {640, 480, 30, 0, 640, 480, 1000}, {1280, 720, 60, 0, 1280, 720, 5529},
        {101, 63, 30, 777, 100, 62, 777}, {0, 0, 30, 0, 64, 32, 1000},  // the swap chain's size
    };
    for (const Case& c : cases) {
        GpuVideoEncoderDesc d = {c.width, c.height, c.fps, c.kbps, 2, 0, GPU_VIDEO_ENCODER_MF_SW};
        GpuVideoEncoder e = gpu_make_video_encoder(&d);
        ASSERT_NE(e, 0u) << c.width << "x" << c.height;
        GpuVideoEncoderDesc got = gpu_video_encoder_info(e);
        EXPECT_EQ(got.width, c.want_width);
        EXPECT_EQ(got.height, c.want_height);
        EXPECT_EQ(got.bitrate_kbps, c.want_kbps);
        EXPECT_EQ(got.backend, GPU_VIDEO_ENCODER_MF_SW);
        EXPECT_EQ(gpu_video_encoder_free_surfaces(e), 2u);
        gpu_destroy_video_encoder(e);
        // The handle is stale from here on. Queries on it must still answer: the info is zeroed,
        // and the encoder counts as failed, so a caller polling it stops.
        GpuVideoEncoderDesc zero = gpu_video_encoder_info(e);
        EXPECT_EQ(zero.width + zero.height + zero.fps + zero.surface_count, 0u) << "a stale handle reads zeros";
        EXPECT_TRUE(gpu_video_encoder_failed(e));
    }
}

TEST_F(GpuVideoEncodeTest, offline_encoders_open_and_encode_like_realtime_ones) {
    // An offline (quality-first) encoder is what paced recordings open; it must take pictures too.
    GpuTexture t = vet_solid(32, 16, 200, 30, 30);
    // Differs from the realtime descs in the sixth field, offline, which is 1.
    GpuVideoEncoderDesc d = {32, 16, 30, 0, 8, 1, GPU_VIDEO_ENCODER_MF_SW};
    GpuVideoEncoder e = gpu_make_video_encoder(&d);
    ASSERT_NE(e, 0u);
    EXPECT_EQ(gpu_video_encoder_info(e).offline, 1u);
    gpu_begin_frame();
    GpuVideoCaptureSource src = {t, 0, 0, 0, 1};
    EXPECT_TRUE(gpu_video_encoder_capture(e, &src));
    gpu_end_frame();
    GpuVideoPacket p;
    // The wait comes after gpu_end_frame because a capture is handed to the encoder only when its
    // frame ends.
    ASSERT_TRUE(gpu_video_encoder_wait(e, GPU_VIDEO_ENCODER_WAIT_MS));
    ASSERT_TRUE(gpu_video_encoder_packet_begin(e, &p));
    EXPECT_EQ(p.keyframe, 1u);
    EXPECT_GT(p.size, 0u);
    gpu_video_encoder_packet_end(e);
    gpu_destroy_video_encoder(e);
    gpu_destroy_texture(t);
}

TEST_F(GpuVideoEncodeTest, auto_tries_the_hardware_kind_once_then_opens_software) {
    // Captures both opens, so the counts tell what is logged once per device from what is logged
    // for each encoder.
    TestLogCapture log;
    GpuVideoEncoderDesc d = vet_desc(64, 32, 2, GPU_VIDEO_ENCODER_AUTO);
    GpuVideoEncoder a = gpu_make_video_encoder(&d);
    GpuVideoEncoder b = gpu_make_video_encoder(&d);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    EXPECT_EQ(gpu_video_encoder_info(a).backend, GPU_VIDEO_ENCODER_MF_SW);
    EXPECT_STREQ(gpu_video_encoder_backend_name(gpu_video_encoder_info(a).backend), "software H.264 (openh264)");
    // The second automatic open does not try the hardware kind again: one refusal line against two
    // lines for the software kind.
    EXPECT_EQ(vet_count(log, "is not available: it would need VK_KHR_video_encode_h264"), 1u) << "once per device";
    EXPECT_EQ(vet_count(log, "NVENC"), 0u) << "lavapipe is not an NVIDIA adapter";
    EXPECT_EQ(vet_count(log, "video encode: software H.264 (openh264) on "), 2u);
    EXPECT_TRUE(gpu_video_encoder_supported());
    gpu_destroy_video_encoder(a);
    gpu_destroy_video_encoder(b);
}

TEST_F(GpuVideoEncodeTest, backend_from_the_environment) {
    // Names must match exactly, case included: MF_SW is as unknown as x264, and both warn and fall
    // back to automatic choice. The overlong value falls back too, but without a warning.
    struct Case {
        const char* value;  // null: unset
        i32 kind;
        u32 warned;
    } cases[] = {
        {nullptr, GPU_VIDEO_ENCODER_AUTO, 0},
        {"nvenc", GPU_VIDEO_ENCODER_NVENC, 0},
        {"mf_hw", GPU_VIDEO_ENCODER_MF_HW, 0},
        {"mf_sw", GPU_VIDEO_ENCODER_MF_SW, 0},
        {"videotoolbox", GPU_VIDEO_ENCODER_VIDEOTOOLBOX, 0},
        {"MF_SW", GPU_VIDEO_ENCODER_AUTO, 1},
        {"x264", GPU_VIDEO_ENCODER_AUTO, 1},
        {"a-value-of-forty-bytes-is-never-read-xxx", GPU_VIDEO_ENCODER_AUTO, 0},
    };
    for (const Case& c : cases) {
        TestEnv env{"QV_VIDEO_ENCODER", c.value};
        TestLogCapture log;
        EXPECT_EQ(gpu_video_encoder_backend_from_env(), c.kind) << (c.value ? c.value : "unset");
        EXPECT_EQ(vet_count(log, "choosing by adapter"), c.warned) << (c.value ? c.value : "unset");
    }
    // An unknown value leads to automatic choice, which opens the software kind here.
    TestEnv env{"QV_VIDEO_ENCODER", "bogus"};
    GpuVideoEncoderDesc d = vet_desc(64, 32, 2, gpu_video_encoder_backend_from_env());
    GpuVideoEncoder e = gpu_make_video_encoder(&d);
    EXPECT_EQ(gpu_video_encoder_info(e).backend, GPU_VIDEO_ENCODER_MF_SW);
    gpu_destroy_video_encoder(e);
}

// Follows a surface through its whole cycle: taken by a capture, handed over when the frame ends,
// held while its packet is open, and free again at packet end. With two surfaces the free count
// goes 0, 0, 1 along the way.
TEST_F(GpuVideoEncodeTest, surfaces_queue_in_capture_order_and_free_at_packet_end) {
    GpuTexture t = vet_solid(32, 16, 40, 80, 120);
    GpuVideoEncoder e = vet_open(32, 16, 2);
    ASSERT_NE(e, 0u);
    GpuVideoPacket p;
    gpu_begin_frame();
    // Only frame 10 asks for a keyframe, so the keyframe flags of the two packets must differ.
    GpuVideoCaptureSource src = {t, 0, 0, 10, 1};
    EXPECT_TRUE(gpu_video_encoder_capture(e, &src));
    src.frame = 11;
    src.keyframe = 0;
    EXPECT_TRUE(gpu_video_encoder_capture(e, &src));
    src.frame = 12;
    // A full queue refuses the capture at once instead of waiting for a surface; pending stays at
    // 2.
    EXPECT_FALSE(gpu_video_encoder_capture(e, &src)) << "both surfaces are taken";
    EXPECT_EQ(gpu_video_encoder_pending(e), 2u);
    EXPECT_EQ(gpu_video_encoder_free_surfaces(e), 0u);
    EXPECT_FALSE(gpu_video_encoder_packet_begin(e, &p)) << "not handed over before the end of frame";
    // A wait of zero milliseconds only asks whether a packet is ready.
    EXPECT_FALSE(gpu_video_encoder_wait(e, 0));
    gpu_end_frame();
    ASSERT_TRUE(gpu_video_encoder_wait(e, GPU_VIDEO_ENCODER_WAIT_MS));
    ASSERT_TRUE(gpu_video_encoder_packet_begin(e, &p));
    EXPECT_EQ(p.frame, 10u);
    EXPECT_EQ(p.keyframe, 1u);
    EXPECT_GT(p.size, 0u);
    EXPECT_EQ(gpu_video_encoder_free_surfaces(e), 0u) << "an open packet keeps its surface";
    gpu_video_encoder_packet_end(e);
    EXPECT_EQ(gpu_video_encoder_free_surfaces(e), 1u);
    ASSERT_TRUE(gpu_video_encoder_wait(e, GPU_VIDEO_ENCODER_WAIT_MS));
    ASSERT_TRUE(gpu_video_encoder_packet_begin(e, &p));
    // Packets come in capture order, and with nothing pending after this one, the refused frame 12
    // has left no trace.
    EXPECT_EQ(p.frame, 11u);
    EXPECT_EQ(p.keyframe, 0u);
    gpu_video_encoder_packet_end(e);
    EXPECT_EQ(gpu_video_encoder_pending(e), 0u);
    EXPECT_FALSE(gpu_video_encoder_packet_begin(e, &p));
    EXPECT_FALSE(gpu_video_encoder_failed(e));
    gpu_destroy_video_encoder(e);
    gpu_destroy_texture(t);
}

TEST_F(GpuVideoEncodeTest, destroying_with_encodes_in_flight_waits_and_frees) {
    GpuTexture t = vet_solid(32, 16, 200, 10, 10);
    GpuVideoEncoder e = vet_open(32, 16, 4);
    ASSERT_NE(e, 0u);
    // Fills all four surfaces, so with one packet opened below, destroy meets one open packet and
    // three captures whose packets nobody has taken.
    for (u64 f = 0; f < 4; f++) ASSERT_TRUE(vet_capture_frame(e, t, f, f == 0));
    GpuVideoPacket p;
    ASSERT_TRUE(gpu_video_encoder_wait(e, GPU_VIDEO_ENCODER_WAIT_MS));
    ASSERT_TRUE(gpu_video_encoder_packet_begin(e, &p)) << "destroy releases an open packet too";
    // Started just before the destroy so that only its own lines are counted.
    TestLogCapture log;
    gpu_destroy_video_encoder(e);
    EXPECT_EQ(vet_count(log, "did not finish"), 0u);
    EXPECT_EQ(gpu_video_encoder_pending(e), 0u);
    gpu_destroy_texture(t);
}

TEST_F(GpuVideoEncodeTest, shutdown_reports_and_tears_down_live_encoders) {
    GpuTexture t = vet_solid(32, 16, 10, 200, 10);
    GpuVideoEncoder a = vet_open(32, 16, 3);
    GpuVideoEncoder b = vet_open(32, 16, 3);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    ASSERT_TRUE(vet_capture_frame(a, t, 0, 1));
    ASSERT_TRUE(vet_capture_frame(b, t, 0, 1));
    // Destroyed first so that the encoders are the only things left alive; a texture still alive
    // would spoil the count of leaked lines below.
    gpu_destroy_texture(t);
    // Read while the device still exists; validation messages raised during the shutdown are
    // looked for in the log instead.
    EXPECT_EQ(gpu_validation_error_count(), 0u);
    TestLogCapture log;
    gpu_shutdown();
    // One line for each live encoder. The next check counts every line with "leaked" and must also
    // find two, so the encoders' own textures and buffers were freed before the general leak
    // report.
    EXPECT_EQ(vet_count(log, "gpu_shutdown: leaked video encoder"), 2u);
    EXPECT_EQ(vet_count(log, "leaked"), 2u) << "nothing of theirs is left for the leak report";
    EXPECT_EQ(vet_count(log, "vulkan validation"), 0u);
    EXPECT_FALSE(gpu_has_device());
}

TEST_F(GpuVideoEncodeTest, an_encoder_that_cannot_open_leaves_nothing) {
    // openh264 takes no picture above 36864 macroblocks: the worker's start-up fails, the open waits
    // for it and undoes itself.
    TestLogCapture log;
    // 4096x2320 is 256 by 145 macroblocks, 37120 in all and just over the limit; 2304 rows would
    // give exactly 36864.
    GpuVideoEncoderDesc d = vet_desc(4096, 2320, 2);
    EXPECT_EQ(gpu_make_video_encoder(&d), 0u);
    EXPECT_EQ(vet_count(log, "video encode: software H.264 (openh264) refused 4096x2320"), 1u);
    EXPECT_EQ(vet_count(log, "gpu_make_video_encoder: no H.264 encoder opened on"), 1u);
    // The failed open must also give back its entry in the encoder pool.
    EXPECT_EQ(gpu_video_state(0)->encoders.count, 0u);
}

TEST_F(GpuVideoEncodeTest, a_lost_device_fails_the_encoder_and_hands_out_nothing) {
    GpuTexture t = vet_solid(32, 16, 9, 9, 9);
    GpuVideoEncoder e = vet_open(32, 16, 2);
    ASSERT_NE(e, 0u);
    gpu_begin_frame();
    GpuVideoCaptureSource src = {t, 0, 0, 0, 1};
    ASSERT_TRUE(gpu_video_encoder_capture(e, &src));
    // The device goes after the capture was accepted but before the frame ends, so the surface is
    // taken while its commands never reach the encoder.
    gpu_debug_remove_device();
    gpu_end_frame();
    GpuVideoPacket p;
    EXPECT_TRUE(gpu_video_encoder_failed(e));
    EXPECT_FALSE(gpu_video_encoder_wait(e, GPU_VIDEO_ENCODER_WAIT_MS)) << "nothing was handed over";
    EXPECT_FALSE(gpu_video_encoder_packet_begin(e, &p));
    GpuVideoEncoderDesc d = vet_desc(32, 16, 2);
    // A lost device refuses new encoders as well.
    EXPECT_EQ(gpu_make_video_encoder(&d), 0u);
    // Destroying must still work on a lost device, and the handle then reads as having nothing
    // pending.
    gpu_destroy_video_encoder(e);
    EXPECT_EQ(gpu_video_encoder_pending(e), 0u);
    gpu_destroy_texture(t);
}

// Losing one frame's commands must cost that frame's packet and nothing else. Each case loses a
// different frame of three, at the submit or, in the last row, at the end of the command buffer,
// and lists the frames that must still arrive.
TEST_F(GpuVideoEncodeTest, captures_of_a_frame_whose_commands_never_ran_get_no_packet) {
    struct Case {
        u64 lost;  // the frame whose commands never run
        void (*fail)(i32 result);
        std::vector<u64> packets;
    };
    const Case cases[] = {{0, gpu_vk_debug_fail_next_submit, {1, 2}},
                          {1, gpu_vk_debug_fail_next_submit, {0, 2}},
                          {2, gpu_vk_debug_fail_next_submit, {0, 1}},
                          {1, gpu_vk_debug_fail_next_end, {0, 2}}};
    GpuTexture t = vet_solid(32, 16, 40, 80, 120);
    // The source is sampled once first: a lost frame's barriers would leave its layout behind.
    GpuVideoEncoder warm = vet_open(32, 16, 2);
    ASSERT_TRUE(vet_capture_frame(warm, t, 0, 1));
    EXPECT_EQ(vet_drain(warm).size(), 1u);
    gpu_destroy_video_encoder(warm);
    for (const Case& c : cases) {
        GpuVideoEncoder e = vet_open(32, 16, 4);
        ASSERT_NE(e, 0u);
        for (u64 f = 0; f < 3; f++) {
            // The hook hits the next submit or end, so it is armed right before the frame that
            // should be lost.
            if (f == c.lost) c.fail(VK_ERROR_OUT_OF_DEVICE_MEMORY);
            // The capture still returns true for the lost frame, because the failure comes later,
            // when the frame ends. The frame after it asks for a keyframe: with frame 1 lost,
            // frames 0 and 2 ask for one.
            ASSERT_TRUE(vet_capture_frame(e, t, f, f == 0 || f == c.lost + 1));
            if (f == c.lost) {
                // Earlier captures still hold their surfaces since nothing has been drained: with
                // frame 1 lost, frame 0 holds one and 4 - 1 = 3 are free.
                EXPECT_EQ(gpu_video_encoder_free_surfaces(e), 4u - f) << "the lost capture's surface is free";
            }
        }
        std::vector<u64> frames;
        for (const VetPacket& p : vet_drain(e)) frames.push_back(p.frame);
        EXPECT_EQ(frames, c.packets) << "lost frame " << c.lost;
        // Unlike a lost device, a lost frame leaves the encoder usable.
        EXPECT_FALSE(gpu_video_encoder_failed(e));
        EXPECT_EQ(gpu_validation_error_count(), 0u) << "lost frame " << c.lost;
        gpu_destroy_video_encoder(e);
    }
    gpu_destroy_texture(t);
}

using GpuVideoEncodeDeathTest = GpuVideoEncodeTest;

// The two captures make sure a second packet is on its way, so what stops the second begin is the
// open packet and not an empty queue.
TEST_F(GpuVideoEncodeDeathTest, a_second_packet_before_the_first_ends_asserts) {
    GpuTexture t = vet_solid(32, 16, 1, 2, 3);
    GpuVideoEncoder e = vet_open(32, 16, 2);
    ASSERT_TRUE(vet_capture_frame(e, t, 0, 1));
    ASSERT_TRUE(vet_capture_frame(e, t, 1, 0));
    GpuVideoPacket p;
    ASSERT_TRUE(gpu_video_encoder_wait(e, GPU_VIDEO_ENCODER_WAIT_MS));
    ASSERT_TRUE(gpu_video_encoder_packet_begin(e, &p));
    // EXPECT_DEATH runs the call in a child process. In this process the first packet is still
    // open, so it has to be ended before the rest can be drained.
    EXPECT_DEATH(gpu_video_encoder_packet_begin(e, &p), "the previous packet was not ended");
    gpu_video_encoder_packet_end(e);
    vet_drain(e);
    gpu_destroy_video_encoder(e);
    gpu_destroy_texture(t);
}
