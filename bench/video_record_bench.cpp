// Screen recording against openh264 alone, and the AAC encoder against real time. An offline
// recording of 1280 x 720 frames on the device (lavapipe here, offscreen back buffer): each frame
// clears the back buffer to its own shade and steps the recording, whose capture, read-back,
// encode, GOP assembly and fragment writing to a file in $TMPDIR all count, up to the end that
// writes the last fragment; beside it openh264 with the recording's settings encoding the same
// frames handed to it as I420 in memory. A real-time recording of 600 frames at 60 fps reports the
// frames it dropped (0 expected; run under taskset -c 0,1 for the two-core figure). The AAC row
// encodes ten seconds of a stereo tone and reports how many times faster than real time it ran.
// Counters: ours_ns and peer_ns per frame, peer/ours (the target is at least 1/1.3), dropped,
// x_realtime, and the machine's load.
#include <benchmark/benchmark.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <wels/codec_api.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/app.h"
#include "bench_openh264.h"
#include "bench_pair.h"
#include "engine/gpu/gpu.h"
#include "engine/gpu/internal/gpu_video_encode.h"
#include "engine/video/record/video_record.h"
#include "engine/video/video_aac_encode.h"
#include "lib/memory.h"
#include "lib/thread_context.h"

// The recording links the audio system, an engine service of an application.
const QvAppConfig qv_app_config = {.name = "video record bench"};

namespace {

const u32 k_width = 1280, k_height = 720, k_fps = 60, k_batch = 60;

f32 bench_shade(u32 f) {
    return 0.1f + 0.8f * (f32)((f * 7) % 60) / 60.0f;
}

struct BenchRecord {
    ThreadContext ctx;
    u32 ok = 0;
    std::string dir;
    BenchRecord() {
        tctx_create(&ctx, 0, 1, nullptr, nullptr, QV_MB(8), 0);
        tctx_set(&ctx);
        setenv("QV_VIDEO_ENCODER", "mf_sw", 1);
        GpuInitDesc d = {};
        d.offscreen = 1;
        d.width = k_width;
        d.height = k_height;
        ok = gpu_init(&d);
        const char* tmp = getenv("TMPDIR");
        dir = std::string(tmp ? tmp : "/tmp") + "/qv_video_record_bench_" + std::to_string(getpid());
        std::string mk = "mkdir -p " + dir;
        ok = ok && system(mk.c_str()) == 0;
    }
    ~BenchRecord() { (void)system(("rm -rf " + dir).c_str()); }
    // One engine frame: the back buffer cleared to the frame's shade, then the recording's step.
    void frame(VideoRecording* r, u32 f, f32 dt) {
        gpu_begin_frame();
        GpuPassDesc pass = {};
        pass.clear_color[0] = pass.clear_color[1] = pass.clear_color[2] = bench_shade(f);
        pass.clear_color[3] = 1.0f;
        gpu_begin_pass(&pass);
        gpu_end_pass();
        video_record_frame(r, dt);
        gpu_end_frame();
    }
};

BenchRecord* bench_record() {
    static BenchRecord b;
    return &b;
}

// The same shade as the capture's BT.709 limited-range conversion gives for a grey.
std::vector<u8> bench_i420(u32 f) {
    f64 linear = bench_shade(f);
    f64 srgb = linear <= 0.0031308 ? linear * 12.92 : 1.055 * pow(linear, 1 / 2.4) - 0.055;
    std::vector<u8> yuv((size_t)k_width * k_height * 3 / 2, 128);
    memset(yuv.data(), (int)lround(16.0 + 219.0 * srgb), (size_t)k_width * k_height);
    return yuv;
}

void BM_offline_recording_720p_vs_openh264_i420(benchmark::State& state) {
    BenchRecord* b = bench_record();
    if (!b->ok) return state.SkipWithError("no GPU device");
    ISVCEncoder* peer_enc = nullptr;
    if (WelsCreateSVCEncoder(&peer_enc) || !gpu_video_sw_configure(peer_enc, k_width, k_height, k_fps, 5529, 1))
        return state.SkipWithError("openh264 did not open");
    std::vector<std::vector<u8>> frames;
    for (u32 f = 0; f < k_batch; f++) frames.push_back(bench_i420(f));
    u32 run = 0;
    auto ours = [&] {
        std::string path = b->dir + "/r" + std::to_string(run++ % 2) + ".mp4";
        VideoRecordDesc d = {};
        d.path = path.c_str();
        d.width = k_width;
        d.height = k_height;
        d.fps = k_fps;
        VideoRecording* r = video_record_begin(&d, nullptr, true);
        if (!r) return 0;
        for (u32 f = 0; f < k_batch; f++) b->frame(r, f, 1.0f / k_fps);
        bool stopped = video_record_stopped(r);
        VideoRecordStats st = video_record_stats(r);
        video_record_end(r);
        return (int)(!stopped && st.dropped == 0 && st.frames >= k_batch - 8);
    };
    u64 peer_frame = 0;
    auto peer = [&] {
        u32 ok = 1;
        for (u32 f = 0; f < k_batch; f++) {
            SFrameBSInfo info;
            ok &= bench_openh264_encode(peer_enc, frames[f].data(), k_width, k_height, k_fps, peer_frame++, f == 0,
                                        &info);
        }
        return (int)ok;
    };
    bench_pair(state, 1, ours, peer);
    state.counters["ours_ns"] = state.counters["ours_ns"] / k_batch;
    state.counters["peer_ns"] = state.counters["peer_ns"] / k_batch;
    state.counters["frames"] = k_batch;
    peer_enc->Uninitialize();
    WelsDestroySVCEncoder(peer_enc);
}
// 10 batches of 60: the 600 frames.
BENCHMARK(BM_offline_recording_720p_vs_openh264_i420)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_realtime_recording_720p_dropped_frames(benchmark::State& state) {
    BenchRecord* b = bench_record();
    if (!b->ok) return state.SkipWithError("no GPU device");
    u64 dropped = 0, frames = 0;
    for (auto _ : state) {
        std::string path = b->dir + "/rt.mp4";
        VideoRecordDesc d = {};
        d.path = path.c_str();
        d.width = k_width;
        d.height = k_height;
        d.fps = k_fps;
        VideoRecording* r = video_record_begin(&d, nullptr, false);
        if (!r) return state.SkipWithError("the recording did not begin");
        // Frames paced at 60 Hz by the clock, as a window with vsync would be.
        auto start = std::chrono::steady_clock::now();
        for (u32 f = 0; f < 600; f++) {
            auto due = start + std::chrono::microseconds((u64)f * 1000000 / k_fps);
            while (std::chrono::steady_clock::now() < due) usleep(200);
            b->frame(r, f, 1.0f / k_fps);
        }
        VideoRecordStats st = video_record_stats(r);
        dropped += st.dropped;
        video_record_end(r);
        frames += 600;
    }
    state.counters["dropped"] = (double)dropped;
    state.counters["frames"] = (double)frames;
}
BENCHMARK(BM_realtime_recording_720p_dropped_frames)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_aac_encode_stereo_48k_times_real_time(benchmark::State& state) {
    const u32 rate = 48000, seconds = 10;
    std::vector<f32> tone((size_t)rate * 2);
    for (u32 i = 0; i < rate; i++) tone[2 * i] = tone[2 * i + 1] = 0.5f * (f32)sin(2 * M_PI * 1000.0 * i / rate);
    double x = 0;
    for (auto _ : state) {
        Arena* arena = ARENA_CREATE(QV_MB(64), QV_KB(64));
        Allocator a;
        arena_allocator(&a, arena);
        VideoBytes bytes = {0, 0, nullptr, &a};
        VideoU32s sizes = {0, 0, nullptr, &a};
        auto t0 = std::chrono::steady_clock::now();
        VideoAacEncoderDesc d = {rate, 2, 192000};
        VideoAacEncoder* e = video_aac_encoder_open(&d);
        if (!e) return state.SkipWithError("the AAC encoder did not open");
        for (u32 s = 0; s < seconds * 60; s++) video_aac_encoder_push_samples(e, &tone[(size_t)(s % 60) * 1600], 800);
        video_aac_encoder_finish(e);
        u32 units = video_aac_encoder_take(e, &bytes, &sizes);
        video_aac_encoder_close(e);
        f64 elapsed = std::chrono::duration<f64>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(elapsed);
        if (units < seconds * rate / 1024) return state.SkipWithError("too few AAC frames");
        x = (f64)seconds / elapsed;
        arena_destroy(arena);
    }
    state.counters["x_realtime"] = x;
}
BENCHMARK(BM_aac_encode_stereo_48k_times_real_time)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
