// A moving picture through capture, the software encoder and packets: the parameter sets read by
// the engine's own H.264 readers, keyframes exactly where asked, and the stream decoded by ffmpeg
// (a black-box decoder) to PNG and compared with the source.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/gpu/gpu_video_encode.h"
#include "engine/video/video_h264.h"
#include "gpu_test_thread.h"
#include "gpu_video_test_frames.h"
#include "lib/allocator_tlsf.h"
#include "lib/image/image.h"
#include "support/test_temp_dir.h"

namespace {

// Synthetic pictures go into the encoder as textures, one capture per frame, and the packets that
// come back are copied into one byte vector per access unit. The first test keeps the source
// pictures too, since they are the reference for the decoded PNGs at the end. The splitter for NAL
// units serves three readers: the keyframe check, the parameter set check and the writer of the
// file given to ffmpeg. The second test needs no decoder: it takes each packet straight after its
// capture and looks at the keyframe flag alone.
const u32 kVsWidth = 160, kVsHeight = 96, kVsFrames = 30;

// Smooth waves drifting at different speeds: every frame differs, nothing is flat.
std::vector<u8> vs_pattern(u32 frame) {
    std::vector<u8> px(kVsWidth * kVsHeight * 4);
    for (u32 y = 0; y < kVsHeight; y++)
        for (u32 x = 0; x < kVsWidth; x++) {
            u8* p = &px[(y * kVsWidth + x) * 4];
            // The waves stay inside a byte, so the casts never wrap: red and green run from 28 to
            // 228, blue from 48 to 208. The frame factor is a double on purpose: y - 2.0 * frame
            // at y 0, frame 1 is -2.0, where unsigned arithmetic would give a huge number.
            p[0] = (u8)(128 + 100 * sin((x + 3.0 * frame) / 17.0));
            p[1] = (u8)(128 + 100 * sin((y - 2.0 * frame) / 13.0));
            p[2] = (u8)(128 + 80 * sin((x + y + 5.0 * frame) / 23.0));
            p[3] = 255;
        }
    return px;
}

// A view into the access unit's own vector, so it is good only while that vector lives and is not
// resized.
struct VsUnit {
    const u8* data;  // after the start code, header byte first
    u32 size;
};

// The NAL units of an Annex B access unit.
std::vector<VsUnit> vs_units(const std::vector<u8>& au) {
    std::vector<VsUnit> out;
    // A length of 0 means that no start code was found, which ends the loop. For 00 00 01 67 AA 00
    // 00 01 68 BB the first unit begins at 3 and the next code is at 5, giving 2 bytes; the second
    // begins at 8. The last size is measured to the position a failed search returns, so that has
    // to be the buffer's end, here 10.
    u32 length = 0, at = h264_find_start_code(au.data(), (u32)au.size(), 0, &length);
    while (length) {
        u32 begin = at + length, next_length = 0;
        u32 next = h264_find_start_code(au.data(), (u32)au.size(), begin, &next_length);
        out.push_back({au.data() + begin, next - begin});
        at = next;
        length = next_length;
    }
    return out;
}

u32 vs_type(const VsUnit& u) {
    // nal_unit_type is the low five bits of the header byte: 0x67 gives 7 (SPS), 0x65 gives 5 (IDR
    // slice). The unit must hold at least that one byte.
    return u.data[0] & 0x1F;
}

// The test's Annex B writer: every unit of every access unit behind a four-byte start code.
std::vector<u8> vs_annex_b(const std::vector<std::vector<u8>>& aus) {
    std::vector<u8> out;
    for (auto& au : aus)
        for (const VsUnit& u : vs_units(au)) {
            out.insert(out.end(), {0, 0, 0, 1});
            out.insert(out.end(), u.data, u.data + u.size);
        }
    return out;
}

// Peak signal-to-noise ratio in decibels over red, green and blue; alpha is left out because the
// video does not carry it.
double vs_psnr(const u8* a, const u8* b, u32 pixels) {
    double sum = 0;
    for (u32 i = 0; i < pixels; i++)
        for (u32 c = 0; c < 3; c++) {
            double d = (double)a[i * 4 + c] - (double)b[i * 4 + c];
            sum += d * d;
        }
    double mse = sum / (pixels * 3.0);
    // Identical pictures have no error to divide by, so they get a fixed high score.
    return mse > 0 ? 10.0 * log10(255.0 * 255.0 / mse) : 99.0;
}

}  // namespace

struct GpuVideoStreamTest : GpuValidatedDeviceTest {};

TEST_F(GpuVideoStreamTest, moving_pattern_decodes_in_ffmpeg_with_our_parameter_sets_and_keyframes) {
    // Checked before the encoder or a texture exists, so a skip leaves nothing to release.
    if (system("ffmpeg -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg is not installed";
    const u64 keyframes[] = {0, 17};
    GpuVideoEncoderDesc d = {kVsWidth, kVsHeight, 30, 0, 4, 0, GPU_VIDEO_ENCODER_MF_SW};
    GpuVideoEncoder e = gpu_make_video_encoder(&d);
    ASSERT_NE(e, 0u);
    std::vector<std::vector<u8>> sources, aus;
    std::vector<u32> key_flags;
    std::vector<u64> frames;
    // Collects packets until none is pending or a wait runs out; with 0 it only polls. Pending is
    // asked first so that an idle encoder is not waited on. The bytes are copied before packet_end
    // gives the packet back, and each successful begin has its end.
    auto take = [&](u32 wait_ms) {
        GpuVideoPacket p;
        while (gpu_video_encoder_pending(e) && gpu_video_encoder_wait(e, wait_ms) &&
               gpu_video_encoder_packet_begin(e, &p)) {
            aus.emplace_back(p.data, p.data + p.size);
            key_flags.push_back(p.keyframe);
            frames.push_back(p.frame);
            gpu_video_encoder_packet_end(e);
        }
    };
    for (u32 f = 0; f < kVsFrames; f++) {
        sources.push_back(vs_pattern(f));
        GpuTexture t = gpu_make_texture_rgba8(kVsWidth, kVsHeight, sources.back().data(), 0);
        // With no surface free the capture below could not succeed, so finished packets are first
        // drained with a real wait.
        if (!gpu_video_encoder_free_surfaces(e)) take(GPU_VIDEO_ENCODER_WAIT_MS);
        gpu_begin_frame();
        // The frame number travels with the picture and comes back in the packet, which is how
        // order is checked later. Frame 17 asks for its keyframe in mid-stream, where one would
        // not appear merely because the stream starts.
        GpuVideoCaptureSource src = {t, 0, 0, f, f == keyframes[0] || f == keyframes[1]};
        ASSERT_TRUE(gpu_video_encoder_capture(e, &src)) << f;
        gpu_end_frame();
        gpu_destroy_texture(t);
        take(0);
    }
    // The polls in the loop may leave the last pictures in flight; they have to be collected
    // before the encoder is destroyed.
    take(GPU_VIDEO_ENCODER_WAIT_MS);
    EXPECT_FALSE(gpu_video_encoder_failed(e));
    gpu_destroy_video_encoder(e);
    // The loops below index every vector up to kVsFrames, so a wrong count must stop the test
    // here.
    ASSERT_EQ(aus.size(), kVsFrames);

    // Capture order, and IDR pictures exactly where asked (each with its parameter sets).
    for (u32 f = 0; f < kVsFrames; f++) {
        bool asked = f == keyframes[0] || f == keyframes[1];
        EXPECT_EQ(frames[f], f);
        EXPECT_EQ(key_flags[f], asked ? 1u : 0u) << f;
        u32 sps = 0, idr = 0;
        for (const VsUnit& u : vs_units(aus[f])) {
            // A picture may be cut into several slices, each its own unit, so the checks ask for
            // more than zero and not for exactly one.
            sps += vs_type(u) == 7;
            idr += vs_type(u) == 5;
        }
        EXPECT_EQ(idr > 0, asked) << f;
        EXPECT_EQ(sps > 0, asked) << f;
    }

    // The parameter sets as our readers see them: High profile, the size, BT.709 limited range.
    TlsfHeap* heap = TLSF_CREATE(QV_MB(4), QV_KB(64));
    Allocator a = {};
    tlsf_allocator(&a, heap);
    H264Sps sps = {};
    H264Pps pps = {};
    u32 have_sps = 0, have_pps = 0;
    for (const VsUnit& u : vs_units(aus[0])) {
        H264BitReader r;
        h264_bits_init(&r, u.data, u.size);
        H264NalHeader h;
        h264_read_nal_header(&r, &h);
        if (h.nal_unit_type == 7) have_sps = h264_read_sps(&sps, &r, &a);
        // A PPS can only be read against its SPS, so one that came first would be passed over and
        // fail the assertion below.
        if (h.nal_unit_type == 8 && have_sps) have_pps = h264_read_pps(&pps, &sps, &r);
    }
    ASSERT_TRUE(have_sps);
    ASSERT_TRUE(have_pps);
    u32 cw, ch, dw, dh;
    h264_sps_sizes(&sps, &cw, &ch, &dw, &dh);
    EXPECT_EQ(dw, kVsWidth);
    EXPECT_EQ(dh, kVsHeight);
    EXPECT_EQ(sps.profile_idc, 100u);
    // 1 stands for 4:2:0 chroma.
    EXPECT_EQ(sps.chroma_format_idc, 1u);
    EXPECT_EQ(sps.vui.video_signal_type_present_flag, 1u);
    EXPECT_EQ(sps.vui.video_full_range_flag, 0u);
    EXPECT_EQ(sps.vui.colour_primaries, 1u);
    EXPECT_EQ(sps.vui.transfer_characteristics, 1u);
    EXPECT_EQ(sps.vui.matrix_coefficients, 1u);
    EXPECT_EQ(pps.seq_parameter_set_id, sps.seq_parameter_set_id);
    tlsf_destroy(heap);

    // ffmpeg decodes the stream to one PNG per picture, converting with the matrix our VUI names.
    TestTempDir dir("qv_video_stream");
    ASSERT_FALSE(dir.path.empty());
    std::string stream = dir / "stream.h264";
    std::vector<u8> bytes = vs_annex_b(aus);
    FILE* fp = fopen(stream.c_str(), "wb");
    ASSERT_TRUE(fp);
    ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), fp), bytes.size());
    // Closing flushes the buffered bytes; ffmpeg must find the whole stream on disk.
    fclose(fp);
    // Numbering starts at 0 so that f_000.png is the picture of frame 0; ffmpeg would otherwise
    // start at 1.
    std::string command = "ffmpeg -v error -f h264 -i '" + stream +
                          "' -vf scale=in_color_matrix=bt709:in_range=tv,format=rgb24 -start_number 0 '" + dir.path +
                          "/f_%03d.png'";
    ASSERT_EQ(system(command.c_str()), 0) << command;
    for (u32 f = 0; f < kVsFrames; f++) {
        char path[4096];
        snprintf(path, sizeof path, "%s/f_%03u.png", dir.c_str(), f);
        FILE* png = fopen(path, "rb");
        ASSERT_TRUE(png) << path;
        std::vector<u8> file;
        u8 chunk[65536];
        size_t n;
        while ((n = fread(chunk, 1, sizeof chunk, png)) > 0) file.insert(file.end(), chunk, chunk + n);
        fclose(png);
        ImageDecodeOptions opts = {};
        ImageInfo info = {};
        u8* px = image_decode_rgba8(file.data(), file.size(), &opts, &info);
        ASSERT_TRUE(px) << path << ": " << (info.error ? info.error : "");
        ASSERT_EQ(info.width, kVsWidth);
        ASSERT_EQ(info.height, kVsHeight);
        // 35 dB allows a mean squared error of about 20.6 (65025 / 10^3.5), or roughly 4.5 steps
        // of 255 per channel.
        EXPECT_GE(vs_psnr(px, sources[f].data(), kVsWidth * kVsHeight), 35.0) << "frame " << f;
        image_free(px, &info);
    }
    // The pictures are f_000 to f_029, so an extra one would be f_030.
    char last[4096];
    snprintf(last, sizeof last, "%s/f_%03u.png", dir.c_str(), kVsFrames);
    EXPECT_NE(access(last, 0), 0) << "one picture per access unit";
}

TEST_F(GpuVideoStreamTest, a_hard_cut_gets_no_idr_it_was_not_asked_for) {
    // Smooth waves that jump back to their start: the encoder sees a scene cut at frame 30, yet
    // only frame 0 asks for an IDR.
    const u32 width = 640, height = 368, cycle = 30;
    GpuVideoEncoderDesc d = {width, height, 30, 0, 2, 0, GPU_VIDEO_ENCODER_MF_SW};
    GpuVideoEncoder e = gpu_make_video_encoder(&d);
    ASSERT_NE(e, 0u);
    std::vector<GpuTexture> t;
    std::vector<u8> px((size_t)width * height * 4);
    for (u32 f = 0; f < cycle; f++) {
        gpu_video_test_frame(px.data(), width, height, f);
        t.push_back(gpu_make_texture_rgba8(width, height, px.data(), 0));
    }
    for (u32 f = 0; f < cycle + 2; f++) {
        gpu_begin_frame();
        // At frame 30 the index wraps to 0: the bright block jumps from (580, 232) back to (0, 0)
        // along with the waves. Frame 31 checks that no late keyframe follows.
        GpuVideoCaptureSource src = {t[f % cycle], 0, 0, f, f == 0};
        ASSERT_TRUE(gpu_video_encoder_capture(e, &src));
        gpu_end_frame();
        GpuVideoPacket p;
        // Waiting for each packet before the next capture ties the packet to frame f.
        ASSERT_TRUE(gpu_video_encoder_wait(e, GPU_VIDEO_ENCODER_WAIT_MS));
        ASSERT_TRUE(gpu_video_encoder_packet_begin(e, &p));
        EXPECT_EQ(p.keyframe, f == 0 ? 1u : 0u) << f;
        gpu_video_encoder_packet_end(e);
    }
    gpu_destroy_video_encoder(e);
    for (GpuTexture x : t) gpu_destroy_texture(x);
}
