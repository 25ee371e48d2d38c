// render_frame_bench: the frame function's CPU cost on one lane, on a real device (lavapipe here).
//   empty_forward3d: a renderer made with the built-in forward3d pipeline drawing into a 1920 x 1080
//     RGBA8 output target; each frame clears (no instances) and runs the passes. 120 warm-up frames,
//     then 600 timed ones: the time of each renderer_update call alone (the GPU frame's begin and
//     end are outside it). Counters "median_ms" and "p95_ms" (nearest rank) per run; the target is
//     a median of at most 0.3 ms. Its check: every frame was counted, and the HDR target read back
//     after the last frame holds the clear colour.
//   The GPU side (the final pass against a full-screen copy of the same target) needs the final
//   pass and a copy pipeline this renderer does not make yet; it is not measured here.
// The row reports the machine's load (bench_util.h). Run with --benchmark_repetitions=5 (or more)
// and --benchmark_out=<file> --benchmark_out_format=json for the JSON record.
#include <benchmark/benchmark.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "app/app.h"
#include "bench_util.h"
#include "engine/gpu/gpu.h"
#include "engine/gpu/gpu_resources.h"
#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_frame.h"
#include "engine/rendering/renderer_pipeline.h"
#include "support/test_main_thread.h"

const QvAppConfig qv_app_config = {.name = "render frame bench"};

namespace {

constexpr u32 k_width = 1920, k_height = 1080;
constexpr u32 k_warmup = 120, k_frames = 600;

struct RenderFrameBenchDevice {
    TestMainThread main_thread;
    u32 ok;
    RenderFrameBenchDevice() {
        GpuInitDesc d = {};
        d.offscreen = 1;
        d.width = k_width;
        d.height = k_height;
        ok = gpu_init(&d);
    }
};

bool render_frame_bench_device(benchmark::State& state) {
    static RenderFrameBenchDevice device;
    if (!device.ok) state.SkipWithError("no GPU device");
    return device.ok != 0;
}

// The clear colour's red channel, sRGB 0.5 made linear, as R11G11B10F stores it (6 mantissa bits).
bool hdr_holds_clear(GpuRenderTarget hdr) {
    std::vector<u32> px(k_width * k_height);
    if (!gpu_get_render_target_read(hdr, px.data(), nullptr, nullptr)) return false;
    u32 red = px[px.size() / 2] & 0x7FFu;
    u32 e = red >> 6, m = red & 63u;
    f32 v = e ? (1.0f + (f32)m / 64.0f) * (f32)(1u << e) / 32768.0f : 0.0f;
    return v > 0.2140f * (1.0f - 1.0f / 32.0f) && v < 0.2140f * (1.0f + 1.0f / 32.0f);
}

void BM_empty_forward3d(benchmark::State& state) {
    if (!render_frame_bench_device(state)) return;
    GpuRenderTargetDesc td = {};
    td.label = "render_frame_bench output";
    td.width = k_width;
    td.height = k_height;
    td.color_count = 1;
    td.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
    td.needs_depth = 1;
    td.depth_output = 1;
    GpuRenderTarget output = gpu_make_render_target(&td);
    RendererInitDesc desc = {};
    desc.output_target = output;
    desc.output_width = k_width;
    desc.output_height = k_height;
    RendererState* r = renderer_init(&desc);
    GpuRenderTarget hdr = renderer_pipeline_target(r->main_pipeline, 0);
    Camera camera = {};
    RendererBeginFrameDesc begin = {};
    begin.camera = &camera;
    begin.clear_color[0] = begin.clear_color[1] = begin.clear_color[2] = 0.5f;
    begin.clear_color[3] = 1.0f;
    BenchLoad load;
    bench_load_begin(&load);
    std::vector<double> ms;
    ms.reserve(k_frames);
    double median_sum = 0.0, p95_sum = 0.0;
    u32 runs = 0;
    bool ok = true;
    for (auto _ : state) {
        ms.clear();
        u64 first = r->frame_counter;
        bench_load_sample(&load);
        for (u32 f = 0; f < k_warmup + k_frames; f++) {
            gpu_begin_frame();
            auto t0 = std::chrono::steady_clock::now();
            renderer_update(r, &begin);
            auto t1 = std::chrono::steady_clock::now();
            bool last = f + 1 == k_warmup + k_frames;
            if (last) gpu_queue_render_target_read(hdr, nullptr);
            gpu_end_frame();
            if (f >= k_warmup) ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        }
        gpu_wait_idle();
        ok = ok && r->frame_counter - first == k_warmup + k_frames && hdr_holds_clear(hdr);
        std::sort(ms.begin(), ms.end());
        median_sum += bench_median(ms);
        p95_sum += ms[(ms.size() * 95 + 99) / 100 - 1];
        runs++;
        state.SetIterationTime(bench_median(ms) / 1000.0);
    }
    if (!ok) state.SkipWithError("a frame was lost or the HDR target does not hold the clear colour");
    state.counters["median_ms"] = runs ? median_sum / runs : 0.0;
    state.counters["p95_ms"] = runs ? p95_sum / runs : 0.0;
    state.counters["target_ms"] = 0.3;
    bench_load_report(state, &load, 1);
    renderer_shutdown(r);
    gpu_destroy_render_target(output);
}
BENCHMARK(BM_empty_forward3d)->Name("empty_forward3d")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
