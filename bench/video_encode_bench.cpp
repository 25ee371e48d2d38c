// The video encoder's whole path against openh264 alone: 1280 x 720 frames captured from textures
// into NV12 surfaces on the device (lavapipe here), read back, packed and encoded by the software
// kind in real-time mode, until every packet is out; beside it openh264 with the same settings
// encoding the same frames handed to it as I420 in memory. Both sides force an IDR picture at the
// first frame of each batch and check that every frame gave a non-empty access unit.
// Counters: ours_ns and peer_ns per frame, peer/ours, fps (ours), and the machine's load. Run it
// on two processors for the real-time figure: taskset -c 0,1 build/release/bench_video_encode_bench
#include <benchmark/benchmark.h>
#include <math.h>
#include <string.h>
#include <wels/codec_api.h>

#include <vector>

#include "bench_openh264.h"
#include "bench_pair.h"
#include "engine/gpu/gpu.h"
#include "engine/gpu/gpu_video_encode.h"
#include "engine/gpu/gpu_video_test_frames.h"
#include "engine/gpu/internal/gpu_video_encode.h"
#include "lib/thread_context.h"

namespace {

// 30 distinct frames, encoded three times over per batch so that filling and draining the
// encoder's pipeline weighs little against its steady state.
const u32 k_width = 1280, k_height = 720, k_fps = 60, k_frames = 30, k_batch = 90;

struct BenchVideo {
    ThreadContext ctx;
    u32 ok = 0;
    std::vector<GpuTexture> textures;
    std::vector<std::vector<u8>> i420;  // the same frames for the peer
    BenchVideo() {
        tctx_create(&ctx, 0, 1, nullptr, nullptr, QV_MB(8), 0);
        tctx_set(&ctx);
        GpuInitDesc d = {};
        d.offscreen = 1;
        d.width = 64;
        d.height = 32;
        ok = gpu_init(&d);
        if (!ok) return;
        std::vector<u8> rgba((size_t)k_width * k_height * 4);
        for (u32 f = 0; f < k_frames; f++) {
            gpu_video_test_frame(rgba.data(), k_width, k_height, f);
            textures.push_back(gpu_make_texture_rgba8(k_width, k_height, rgba.data(), 0));
            // BT.709 limited range, chroma from the mean of each 2 x 2 block, as the capture does.
            std::vector<u8> yuv((size_t)k_width * k_height * 3 / 2);
            u8* u = yuv.data() + (size_t)k_width * k_height;
            u8* v = u + (size_t)k_width * k_height / 4;
            for (u32 y = 0; y < k_height; y++)
                for (u32 x = 0; x < k_width; x++) {
                    const u8* p = &rgba[((size_t)y * k_width + x) * 4];
                    double l = 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2];
                    yuv[(size_t)y * k_width + x] = (u8)lround(16.0 + 219.0 / 255.0 * l);
                }
            for (u32 y = 0; y < k_height / 2; y++)
                for (u32 x = 0; x < k_width / 2; x++) {
                    double m[3] = {0, 0, 0};
                    for (u32 k = 0; k < 4; k++) {
                        const u8* p = &rgba[((size_t)(2 * y + k / 2) * k_width + 2 * x + k % 2) * 4];
                        for (u32 c = 0; c < 3; c++) m[c] += p[c] / 4.0;
                    }
                    u[(size_t)y * k_width / 2 + x] =
                        (u8)lround(128.0 + 224.0 / 255.0 * (-0.1146 * m[0] - 0.3854 * m[1] + 0.5 * m[2]));
                    v[(size_t)y * k_width / 2 + x] =
                        (u8)lround(128.0 + 224.0 / 255.0 * (0.5 * m[0] - 0.4542 * m[1] - 0.0458 * m[2]));
                }
            i420.push_back(std::move(yuv));
        }
        // Uploads land before the first timed batch.
        gpu_begin_frame();
        gpu_end_frame();
        gpu_wait_idle();
    }
};

BenchVideo* bench_video() {
    static BenchVideo v;
    return &v;
}

void BM_capture_to_packet_720p_vs_openh264_i420(benchmark::State& state) {
    BenchVideo* b = bench_video();
    if (!b->ok) return state.SkipWithError("no GPU device");
    GpuVideoEncoderDesc desc = {k_width, k_height, k_fps, 0, 4, 0, GPU_VIDEO_ENCODER_MF_SW};
    GpuVideoEncoder e = gpu_make_video_encoder(&desc);
    if (!e) return state.SkipWithError("the software encoder did not open");
    ISVCEncoder* peer_enc = nullptr;
    if (WelsCreateSVCEncoder(&peer_enc) ||
        !gpu_video_sw_configure(peer_enc, k_width, k_height, k_fps, gpu_video_encoder_info(e).bitrate_kbps, 0))
        return state.SkipWithError("openh264 did not open");
    u64 next_frame = 0;
    double capture_ms = 0;
    u32 captured = 0;
    auto ours = [&] {
        u32 packets = 0, ok = 1;
        // Takes what is ready; with a wait, blocks for the oldest picture first.
        auto take = [&](u32 wait_ms) {
            GpuVideoPacket p;
            if (wait_ms) gpu_video_encoder_wait(e, wait_ms);
            while (gpu_video_encoder_packet_begin(e, &p)) {
                ok &= p.size > 0 && p.keyframe == (packets == 0);
                packets++;
                capture_ms += p.gpu_ms;
                captured++;
                gpu_video_encoder_packet_end(e);
            }
        };
        for (u32 f = 0; f < k_batch; f++) {
            if (!gpu_video_encoder_free_surfaces(e)) take(GPU_VIDEO_ENCODER_WAIT_MS);
            gpu_begin_frame();
            GpuVideoCaptureSource src = {b->textures[f % k_frames], 0, 0, next_frame++, f == 0};
            ok &= gpu_video_encoder_capture(e, &src);
            gpu_end_frame();
            take(0);
        }
        while (gpu_video_encoder_pending(e) && ok) {
            u32 before = packets;
            take(GPU_VIDEO_ENCODER_WAIT_MS);
            if (packets == before) ok = 0;
        }
        return (int)(ok && packets == k_batch && !gpu_video_encoder_failed(e));
    };
    u64 peer_frame = 0;
    auto peer = [&] {
        u32 ok = 1;
        for (u32 f = 0; f < k_batch; f++) {
            SFrameBSInfo info;
            ok &= bench_openh264_encode(peer_enc, b->i420[f % k_frames].data(), k_width, k_height, k_fps, peer_frame++,
                                        f == 0, &info) &&
                  info.iFrameSizeInBytes > 0 && (info.eFrameType == videoFrameTypeIDR) == (f == 0);
        }
        return (int)ok;
    };
    bench_pair(state, 1, ours, peer);
    // Per frame rather than per batch; fps is ours.
    double ours_ns = state.counters["ours_ns"] / k_batch, peer_ns = state.counters["peer_ns"] / k_batch;
    state.counters["ours_ns"] = ours_ns;
    state.counters["peer_ns"] = peer_ns;
    state.counters["fps"] = ours_ns > 0 ? 1e9 / ours_ns : 0;
    state.counters["frames"] = k_batch;
    // The capture pass's own time on the device, from its timestamps.
    state.counters["capture_ms"] = captured ? capture_ms / captured : 0;
    peer_enc->Uninitialize();
    WelsDestroySVCEncoder(peer_enc);
    gpu_destroy_video_encoder(e);
}
BENCHMARK(BM_capture_to_packet_720p_vs_openh264_i420)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);

}  // namespace
