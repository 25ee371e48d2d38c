// render_frame_bench: the frame function's CPU cost on one lane, on a real device (lavapipe here).
//   empty_forward3d: a renderer made with the built-in forward3d pipeline drawing into a 1920 x 1080
//     RGBA8 output target; each frame clears (no instances) and runs the passes. 120 warm-up frames,
//     then 600 timed ones: the time of each renderer_update call alone (the GPU frame's begin and
//     end are outside it). Counters "median_ms" and "p95_ms" (nearest rank) per run; the target is
//     a median of at most 0.3 ms. Its check: every frame was counted, and the HDR target read back
//     after the last frame holds the clear colour.
//   empty_forward3d_gpu: the same renderer and frames; after each frame, in the same GPU frame,
//     two timed passes over the same 1920 x 1080 HDR target: the final pass exactly as the frame
//     draws it (its chosen pipeline, constants and grading LUT, the neutral final) into the
//     output, and "blit_simple", a full-screen copy of that target into an RGBA8 target of the same
//     size (one texel read, one pixel written: the device's bandwidth floor), through the built-in
//     full-screen copy shader. GPU timestamps; the medians and 95th percentiles of both over the
//     600 frames after the warm-up, and their ratio (the target: the final at most 3 times the
//     copy). Its check: both read back hold the clear colour at the centre.
// The row reports the machine's load (bench_util.h). Run with --benchmark_repetitions=5 (or more)
// and --benchmark_out=<file> --benchmark_out_format=json for the JSON record.
#include <benchmark/benchmark.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "app/app.h"
#include "bench_full_hd.h"
#include "bench_render_box.h"
#include "bench_util.h"
#include "engine/gpu/gpu.h"
#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_resources.h"
#include "engine/gpu/gpu_timer.h"
#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_builtin_shaders.h"
#include "engine/rendering/renderer_final.h"
#include "engine/rendering/renderer_frame.h"
#include "engine/rendering/renderer_pipeline.h"
#include "os/os_time.h"

const QvAppConfig qv_app_config = {.name = "render frame bench"};

namespace {

constexpr u32 k_width = BENCH_FULL_HD_WIDTH, k_height = BENCH_FULL_HD_HEIGHT;
constexpr u32 k_warmup = 120, k_frames = 600;

// The clear colour's red channel, sRGB 0.5 made linear, as R11G11B10F stores it (6 mantissa bits).
bool hdr_holds_clear(GpuRenderTarget hdr) {
    std::vector<u32> px(k_width * k_height);
    if (!gpu_get_render_target_read(hdr, px.data(), nullptr, nullptr)) return false;
    u32 red = px[px.size() / 2] & 0x7FFu;
    u32 e = red >> 6, m = red & 63u;
    f32 v = e ? (1.0f + (f32)m / 64.0f) * (f32)(1u << e) / 32768.0f : 0.0f;
    return v > 0.2140f * (1.0f - 1.0f / 32.0f) && v < 0.2140f * (1.0f + 1.0f / 32.0f);
}

// The scene both rows draw: a renderer with the built-in forward3d pipeline into a 1920 x 1080
// RGBA8 output, its HDR target, and a frame that clears to sRGB grey 0.5 with no instances.
struct BenchScene {
    GpuRenderTarget output = bench_full_hd_target("render_frame_bench output", true);
    RendererState* r = nullptr;
    GpuRenderTarget hdr = 0;
    Camera camera = {};
    RendererBeginFrameDesc begin = {};
    BenchScene() {
        RendererInitDesc desc = {};
        desc.output_target = output;
        desc.output_width = k_width;
        desc.output_height = k_height;
        r = renderer_init(&desc);
        hdr = renderer_pipeline_target(r->main_pipeline, 0);
        begin.camera = &camera;
        begin.clear_color[0] = begin.clear_color[1] = begin.clear_color[2] = 0.5f;
        begin.clear_color[3] = 1.0f;
    }
    ~BenchScene() {
        renderer_shutdown(r);
        gpu_destroy_render_target(output);
    }
};

void BM_empty_forward3d(benchmark::State& state) {
    if (!bench_full_hd_device(state)) return;
    BenchScene scene;
    RendererState* r = scene.r;
    GpuRenderTarget hdr = scene.hdr;
    const RendererBeginFrameDesc& begin = scene.begin;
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
        p95_sum += bench_p95(ms);
        runs++;
        state.SetIterationTime(bench_median(ms) / 1000.0);
    }
    if (!ok) state.SkipWithError("a frame was lost or the HDR target does not hold the clear colour");
    state.counters["median_ms"] = runs ? median_sum / runs : 0.0;
    state.counters["p95_ms"] = runs ? p95_sum / runs : 0.0;
    state.counters["target_ms"] = 0.3;
    bench_load_report(state, &load, 1);
}
BENCHMARK(BM_empty_forward3d)->Name("empty_forward3d")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The centre pixel's red byte: sRGB 0.5 made linear (0.214), stored as 8-bit unorm.
bool rgba8_holds_clear(GpuRenderTarget target) {
    std::vector<u32> px(k_width * k_height);
    if (!gpu_get_render_target_read(target, px.data(), nullptr, nullptr)) return false;
    u32 red = px[px.size() / 2 + k_width / 2] & 0xFFu;
    return red >= 53 && red <= 56;
}

void BM_empty_forward3d_gpu(benchmark::State& state) {
    if (!bench_full_hd_device(state)) return;
    BenchScene scene;
    RendererState* r = scene.r;
    GpuRenderTarget output = scene.output, hdr = scene.hdr;
    const RendererBeginFrameDesc& begin = scene.begin;
    BenchBlit blit;
    bool blit_ok = bench_blit_init(&blit, k_width, k_height, "render_frame_bench blit_simple");
    GpuTexture hdr_color = gpu_get_render_target_color(hdr, 0);
    i32 row;
    MaterialHandle final_material;
    GpuPipeline final_pipeline;
    renderer_final_choose(r, &row, &final_material, &final_pipeline);
    for (u32 i = 0; i < 10000 && gpu_pipeline_status(final_pipeline) == GPU_PIPELINE_COMPILING; i++) os_sleep_us(1000);
    GpuTimer final_timer = gpu_create_timer("bench: final");
    if (gpu_pipeline_status(final_pipeline) != GPU_PIPELINE_READY || !blit_ok || !final_timer) {
        state.SkipWithError("the final or the copy pipeline, or the timers, are not there");
        if (final_timer) gpu_destroy_timer(final_timer);
        bench_blit_destroy(&blit);
        return;
    }
    BenchLoad load;
    bench_load_begin(&load);
    std::vector<double> final_ms, blit_ms;
    double sums[5] = {};
    u32 runs = 0;
    bool ok = true;
    for (auto _ : state) {
        final_ms.clear();
        blit_ms.clear();
        bench_load_sample(&load);
        for (u32 f = 0; f < k_warmup + k_frames; f++) {
            gpu_begin_frame();
            renderer_update(r, &begin);
            renderer_final_choose(r, &row, &final_material, &final_pipeline);
            gpu_texture_barrier(hdr_color, GPU_USE_SHADER_READ);
            GpuPassDesc pass = {};
            pass.render_target = output;
            pass.load_color = 1;
            gpu_timer_begin(final_timer);
            gpu_begin_pass(&pass);
            renderer_final_draw(r, row, final_material, final_pipeline, hdr_color, 0.0f, 0, 0);
            gpu_end_pass();
            gpu_timer_end(final_timer);
            bench_blit_record(&blit, hdr_color);
            bool last = f + 1 == k_warmup + k_frames;
            if (last) {
                gpu_queue_render_target_read(output, nullptr);
                gpu_queue_render_target_read(blit.copy, nullptr);
            }
            gpu_end_frame();
            // Results arrive frames in flight later: the warm-up frames' timings are left out.
            if (f >= k_warmup) {
                final_ms.push_back(gpu_timer_read_ms(final_timer));
                blit_ms.push_back(gpu_timer_read_ms(blit.timer));
            }
        }
        gpu_wait_idle();
        ok = ok && rgba8_holds_clear(output) && rgba8_holds_clear(blit.copy);
        std::sort(final_ms.begin(), final_ms.end());
        std::sort(blit_ms.begin(), blit_ms.end());
        double fm = bench_median(final_ms), bm = bench_median(blit_ms);
        ok = ok && fm > 0.0 && bm > 0.0;
        sums[0] += fm;
        sums[1] += bench_p95(final_ms);
        sums[2] += bm;
        sums[3] += bench_p95(blit_ms);
        sums[4] += bm > 0.0 ? fm / bm : 0.0;
        runs++;
        state.SetIterationTime(fm / 1000.0);
    }
    if (!ok) state.SkipWithError("a timer gave no time, or the output or the copy does not hold the clear colour");
    double n = runs ? (double)runs : 1.0;
    state.counters["final_median_ms"] = sums[0] / n;
    state.counters["final_p95_ms"] = sums[1] / n;
    state.counters["blit_simple_median_ms"] = sums[2] / n;
    state.counters["blit_simple_p95_ms"] = sums[3] / n;
    state.counters["final_over_blit"] = sums[4] / n;
    state.counters["target_ratio"] = 3.0;
    bench_load_report(state, &load, 1);
    gpu_destroy_timer(final_timer);
    bench_blit_destroy(&blit);
}
BENCHMARK(BM_empty_forward3d_gpu)
    ->Name("empty_forward3d_gpu")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
