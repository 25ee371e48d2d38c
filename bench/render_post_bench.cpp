// render_post_bench: the camera chain's post effects on a real device (lavapipe here), scene
// "post_1080p": a 1920 x 1080 RGBA16F HDR image (a smooth colour ramp with bright spots), an R32F
// depth with near, in-focus and far bands, zero motion, and exposure, bloom, TAA and depth of
// field on, each driven through its module as its feature's record function drives it.
//   post_1080p_record: the CPU cost of recording the whole chain (the four effects) once a frame,
//     the time of the recording calls alone; counters "median_ms", "p95_ms" (nearest rank) and the
//     budget "target_ms" 0.2.
//   post_1080p_<effect>_gpu (exposure, bloom, taa, dof): in each frame, in the same GPU frame, the
//     effect's passes and a full-screen copy of the same HDR image into an RGBA16F target of the
//     same size ("blit_simple": one texel read, one pixel written, the device's bandwidth floor),
//     each between GPU timestamps; the medians of both, their ratio "over_copy" and the budget
//     "target_ratio": exposure 1, bloom 3, TAA 2, temporal upscaling 2, depth of field 6. The
//     checks: the copy reads back the image's centre texel, exposure writes a finite state, bloom,
//     TAA and temporal upscaling return their output, depth of field blurs some tiles and copies
//     others.
//   post_1080p_taau_gpu: temporal upscaling at quality mode 2, the software desktop variant: the
//     same ramp rendered at 1129 x 635 (with its depth bands and zero motion) rebuilt at 1920 x
//     1080, against the same full-size copy.
// Each row runs 8 warm-up frames (timer results arrive frames later) and 40 timed ones per
// iteration and reports the machine's load (bench_util.h). Run with --benchmark_out=<file>
// --benchmark_out_format=json for the JSON record.
// First measurement (release, lavapipe with one raster thread, 8 processors at load 9.2 to 9.5):
// recording 2.6 ms (budget 0.2); copy 21.2 to 22.6 ms; exposure 1.57x (budget 1), bloom 3.95x
// (3), TAA 5.80x (2), depth of field 27.4x (6). Temporal upscaling, first measured later (load
// 15 to 16): 19.1x (371 ms against a 19.4 ms copy; budget 2). The budgets stand as set; on this
// device every shader's arithmetic runs on the processor, so the ratios against a pure copy
// overstate them.
#include <benchmark/benchmark.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

#include "app/app.h"
#include "bench_gpu_device.h"
#include "bench_render_box.h"
#include "bench_util.h"
#include "engine/gpu/gpu.h"
#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_resources.h"
#include "engine/gpu/gpu_timer.h"
#include "engine/rendering/features/bloom.h"
#include "engine/rendering/features/exposure.h"
#include "engine/rendering/features/post_dof.h"
#include "engine/rendering/features/taa.h"
#include "engine/rendering/features/taau.h"
#include "engine/rendering/mesh_pack.h"
#include "engine/rendering/renderer_builtin_shaders.h"
#include "engine/rendering/renderer_camera.h"
#include "engine/rendering/renderer_settings.h"
#include "os/os_time.h"

const QvAppConfig qv_app_config = {.name = "render post bench"};

namespace {

constexpr u32 k_width = 1920, k_height = 1080;
constexpr u32 k_warmup = 8, k_frames = 40;
const f32 k_pi = 3.14159265358979f;

GpuTexture post_texture(u32 format, u32 bytes_per_pixel, const void* data, const char* label, u32 width = k_width,
                        u32 height = k_height) {
    GpuTextureMipsDesc d = {};
    d.kind = GPU_TEXTURE_KIND_2D;
    d.format = format;
    d.width = width;
    d.height = height;
    d.depth_or_layers = 1;
    d.mips = 1;
    d.data = data;
    d.size = (u64)width * height * bytes_per_pixel;
    d.label = label;
    return gpu_make_texture_mips(&d);
}

// Everything the rows share, made once on the benchmark device.
struct PostScene {
    GpuTexture hdr = 0, depth = 0, motion = 0;
    // The render-size frame temporal upscaling rebuilds at the output size.
    u32 low_width = 0, low_height = 0;
    GpuTexture low_hdr = 0, low_depth = 0, low_motion = 0;
    GpuRenderTarget copy = 0;
    GpuPipeline copy_pipeline = 0;
    AutoExposureState exposure = {};
    BloomState bloom = {};
    TaaState taa = {};
    TaauState taau = {};
    DofState dof = {};
    PostProcessingParams post = {};
    f32 proj[16];
    bool ok = false;

    PostScene() {
        // A colour ramp with a grid of bright spots (bloom has something above its threshold).
        f32 t = tanf(30.0f * k_pi / 180.0f), aspect = (f32)k_width / (f32)k_height;
        perspective_from_tangents(proj, -t * aspect, t * aspect, -t, t, 0.1f, 1000.0f);
        make_frame(k_width, k_height, &hdr, &depth, &motion);
        const f32 scale = taau_quality_scale(2);
        low_width = (u32)((f32)k_width * scale + 0.5f);
        low_height = (u32)((f32)k_height * scale + 0.5f);
        make_frame(low_width, low_height, &low_hdr, &low_depth, &low_motion);

        GpuRenderTargetDesc td = {};
        td.label = "post bench: copy";
        td.width = k_width;
        td.height = k_height;
        td.color_count = 1;
        td.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA16F;
        copy = gpu_make_render_target(&td);
        copy_pipeline = renderer_builtin_fullscreen_pipeline("blit_simple", GPU_TEXTURE_FORMAT_RGBA16F);

        auto_exposure_init(&exposure, AUTO_EXPOSURE_HISTOGRAM, 1);
        RendererBloomDesc bd = {k_width, k_height, 0, 0, 1};
        bloom_init(&bloom, &bd);
        TaaDesc taa_desc = {k_width, k_height, 0, 0.0f, 1, 1, 1};
        taa_init(&taa, &taa_desc);
        TaauDesc taau_desc = {low_width, low_height, k_width, k_height, (f32)low_width / (f32)k_width, 0.0f, 1, 0, 1, 0, 0};
        taau_init(&taau, &taau_desc);
        dof.quality = DOF_QUALITY_MEDIUM;
        dof_set_sizes(&dof, k_width, k_height);
        dof_create_targets(&dof);
        dof_create_pipelines(&dof);

        post.bloom_intensity = 1.0f;
        post.bloom_threshold = 1.0f;
        post.bloom_scatter = 0.7f;
        post.bloom_clamp = 65000.0f;
        post.dof_mode = DOF_MODE_PHYSICAL;
        post.dof_focus_distance = 3.0f;
        post.dof_focal_length = 0.05f;
        post.dof_aperture = 1.4f;
        post.dof_blade_count = 6;

        for (u32 i = 0; i < 20000 && !ready(); i++) {
            os_sleep_us(1000);
            gpu_begin_frame();
            gpu_end_frame();
        }
        ok = hdr && depth && motion && low_hdr && low_depth && low_motion && copy && ready() &&
             dof_targets_ready(&dof) && !taau.mobile;
    }
    // The scene at one size: a colour ramp with a grid of bright spots (bloom has something above
    // its threshold); depth bands, the top third near, the middle on the focus plane, the bottom far.
    void make_frame(u32 w, u32 h, GpuTexture* colour_out, GpuTexture* depth_out, GpuTexture* motion_out) {
        const u32 spot_x = w / 8, spot_y = h / 6, spot = std::max(1u, w / 320);
        std::vector<u16> colour((size_t)w * h * 4);
        for (u32 y = 0; y < h; y++)
            for (u32 x = 0; x < w; x++) {
                f32 c[4] = {(f32)x / w, (f32)y / h, 0.25f, 1.0f};
                if (x % spot_x < spot && y % spot_y < spot) c[0] = c[1] = c[2] = 12.0f;
                for (u32 i = 0; i < 4; i++) colour[((size_t)y * w + x) * 4 + i] = gpu_float_to_half(c[i]);
            }
        *colour_out = post_texture(GPU_TEXTURE_FORMAT_RGBA16F, 8, colour.data(), "post bench: hdr", w, h);
        std::vector<f32> z_buffer((size_t)w * h);
        for (u32 y = 0; y < h; y++) {
            f32 z = y < h / 3 ? 0.6f : y < 2 * h / 3 ? 3.0f : 40.0f;
            for (u32 x = 0; x < w; x++) z_buffer[(size_t)y * w + x] = -proj[10] + proj[14] / z;
        }
        *depth_out = post_texture(GPU_TEXTURE_FORMAT_R32F, 4, z_buffer.data(), "post bench: depth", w, h);
        std::vector<u16> zero((size_t)w * h * 2, 0);
        *motion_out = post_texture(GPU_TEXTURE_FORMAT_RG16F, 4, zero.data(), "post bench: motion", w, h);
    }
    bool taau_ready() const {
        const TaauPipelines& p = taau.pipelines;
        for (GpuComputePipeline c : {p.scatter, p.tcr_autogen, p.lumapyramid, p.lumadownsample, p.exposure, p.depthclip,
                                     p.lock})
            if (gpu_compute_pipeline_status(c) != GPU_PIPELINE_READY) return false;
        return gpu_pipeline_status(p.resolve) == GPU_PIPELINE_READY;
    }
    bool ready() const {
        return auto_exposure_pipelines_ready(&exposure) && dof_pipelines_ready(&dof) &&
               gpu_pipeline_status(copy_pipeline) == GPU_PIPELINE_READY &&
               gpu_pipeline_status(bloom.prefilter) == GPU_PIPELINE_READY &&
               gpu_pipeline_status(bloom.upsample) == GPU_PIPELINE_READY &&
               gpu_pipeline_status(taa.taa_pipeline) == GPU_PIPELINE_READY && taau_ready();
    }
    ~PostScene() {
        auto_exposure_destroy(&exposure);
        bloom_destroy(&bloom);
        taa_destroy(&taa);
        taau_destroy(&taau);
        dof_destroy_pipelines(&dof);
        dof_destroy_targets(&dof);
        if (copy_pipeline) gpu_destroy_pipeline(copy_pipeline);
        if (copy) gpu_destroy_render_target(copy);
        for (GpuTexture t : {hdr, depth, motion, low_hdr, low_depth, low_motion})
            if (t) gpu_destroy_texture(t);
    }

    // ---- What each effect's record function does in a frame ----
    void run_exposure() { auto_exposure_dispatch(&exposure, hdr, k_width, k_height, 1.0f, 1.0f / 60.0f); }
    GpuTexture run_bloom() {
        const BloomRunParams p = {post.bloom_threshold, post.bloom_scatter, post.bloom_clamp};
        return bloom_run(&bloom, hdr, &p);
    }
    GpuTexture run_taa() {
        f32 offsets[2], pixels[2];
        taa_jitter(&taa, offsets, pixels);
        const TaaInput in = {hdr, motion, depth, depth, 1.0f};
        return taa_run(&taa, &in);
    }
    GpuTexture run_taau() {
        f32 offsets[2], pixels[2];
        taau_jitter(&taau, offsets, pixels);
        TaauInput in = {};
        in.colour = in.opaque_colour = low_hdr;
        in.motion_vectors = low_motion;
        in.structure_depth = in.depth = low_depth;
        in.frame_texture = low_motion;
        in.frame_ms = 16.6f;
        const f32 t = tanf(30.0f * k_pi / 180.0f);
        in.views[0] = {0.1f, 1000.0f, t * (f32)k_width / (f32)k_height, t};
        in.exposure = 1.0f;
        return taau_run(&taau, &in);
    }
    GpuTexture run_dof() {
        DofConstants u;
        dof_fill_constants(&u, &dof, &post, proj, k_width, k_height, nullptr, 0);
        return dof_run_view(&dof, hdr, depth, 1, &u);
    }
    void run_copy() {
        const f32 block[4] = {1.0f / (f32)k_width, 1.0f / (f32)k_height, 0.0f, 0.0f};
        gpu_texture_barrier(hdr, GPU_USE_SHADER_READ);
        GpuPassDesc pass = {};
        pass.render_target = copy;
        gpu_begin_pass(&pass);
        gpu_apply_pipeline(copy_pipeline);
        gpu_apply_uniform_data(0, block, sizeof block);
        GpuBindings b = {};
        b.texture_count = 1;
        b.textures[0] = gpu_handle32(hdr);
        if (gpu_apply_bindings(&b)) gpu_draw(3, 1);
        gpu_end_pass();
    }
};

PostScene* post_scene(benchmark::State& state) {
    if (!bench_offscreen_device(state)) return nullptr;
    static PostScene scene;
    if (!scene.ok) {
        state.SkipWithError("the scene's textures, targets or pipelines are not there");
        return nullptr;
    }
    return &scene;
}

double post_p95(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : bench_p95(v);
}

// A texel of the copy away from the bright spots against the image's ramp (RGBA16F halves; a
// row either way, as the copy may flip).
bool post_copy_holds_the_image(const PostScene* s) {
    std::vector<u16> px((size_t)k_width * k_height * 4);
    if (!gpu_get_render_target_read(s->copy, px.data(), nullptr, nullptr)) return false;
    const u32 x = k_width / 2 + 100, y = k_height / 2 + 50;
    size_t at = ((size_t)y * k_width + x) * 4;
    f32 r = mesh_half_to_float(px[at]), g = mesh_half_to_float(px[at + 1]);
    return fabsf(r - (f32)x / k_width) < 1e-3f && fabsf(g - (f32)y / k_height) < 2.0f / k_height;
}

void BM_post_record(benchmark::State& state) {
    PostScene* s = post_scene(state);
    if (!s) return;
    BenchLoad load;
    bench_load_begin(&load);
    double sums[2] = {};
    u32 runs = 0;
    bool ok = true;
    for (auto _ : state) {
        std::vector<double> ms;
        bench_load_sample(&load);
        for (u32 f = 0; f < k_warmup + k_frames; f++) {
            gpu_begin_frame();
            auto t0 = std::chrono::steady_clock::now();
            s->run_exposure();
            GpuTexture a = s->run_bloom(), b = s->run_taa(), c = s->run_dof();
            auto t1 = std::chrono::steady_clock::now();
            gpu_end_frame();
            ok = ok && a && b && c;
            if (f >= k_warmup) ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        }
        gpu_wait_idle();
        sums[0] += bench_median(ms);
        sums[1] += post_p95(ms);
        runs++;
        state.SetIterationTime(bench_median(ms) / 1000.0);
    }
    if (!ok) state.SkipWithError("an effect returned no output");
    double n = runs ? (double)runs : 1.0;
    state.counters["median_ms"] = sums[0] / n;
    state.counters["p95_ms"] = sums[1] / n;
    state.counters["target_ms"] = 0.2;
    bench_load_report(state, &load, 1);
}
BENCHMARK(BM_post_record)->Name("post_1080p_record")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

enum PostEffect { POST_EXPOSURE, POST_BLOOM, POST_TAA, POST_DOF, POST_TAAU };

// One effect against the copy, frame by frame; the last frame's read-backs are checked.
void post_gpu_row(benchmark::State& state, u32 effect) {
    PostScene* s = post_scene(state);
    if (!s) return;
    static const char* names[5] = {"bench: exposure", "bench: bloom", "bench: taa", "bench: dof", "bench: taau"};
    static const double targets[5] = {1.0, 3.0, 2.0, 6.0, 2.0};
    GpuTimer effect_timer = gpu_create_timer(names[effect]), copy_timer = gpu_create_timer("bench: blit_simple");
    if (!effect_timer || !copy_timer) {
        state.SkipWithError("no GPU timers");
        if (effect_timer) gpu_destroy_timer(effect_timer);
        if (copy_timer) gpu_destroy_timer(copy_timer);
        return;
    }
    BenchLoad load;
    bench_load_begin(&load);
    double sums[3] = {};
    u32 runs = 0;
    bool ok = true;
    const char* failed = nullptr;
    for (auto _ : state) {
        std::vector<double> effect_ms, copy_ms;
        bench_load_sample(&load);
        for (u32 f = 0; f < k_warmup + k_frames; f++) {
            bool last = f + 1 == k_warmup + k_frames;
            gpu_begin_frame();
            gpu_timer_begin(effect_timer);
            GpuTexture out = 1;
            switch (effect) {
                case POST_EXPOSURE:
                    s->run_exposure();
                    break;
                case POST_BLOOM:
                    out = s->run_bloom();
                    break;
                case POST_TAA:
                    out = s->run_taa();
                    break;
                case POST_TAAU:
                    out = s->run_taau();
                    break;
                default:
                    out = s->run_dof();
                    break;
            }
            gpu_timer_end(effect_timer);
            gpu_timer_begin(copy_timer);
            s->run_copy();
            gpu_timer_end(copy_timer);
            ok = ok && out;
            if (last) {
                gpu_queue_render_target_read(s->copy, nullptr);
                if (effect == POST_EXPOSURE) gpu_queue_buffer_read(s->exposure.state_buffer);
                if (effect == POST_DOF) gpu_queue_buffer_read(s->dof.list_info);
            }
            gpu_end_frame();
            if (f >= k_warmup) {
                effect_ms.push_back(gpu_timer_read_ms(effect_timer));
                copy_ms.push_back(gpu_timer_read_ms(copy_timer));
            }
        }
        gpu_wait_idle();
        if (!post_copy_holds_the_image(s)) failed = "the copy does not hold the image";
        if (effect == POST_EXPOSURE) {
            f32 st[4] = {};
            if (!gpu_get_buffer_read(s->exposure.state_buffer, 0, st, sizeof st) || st[3] != 1.0f || !isfinite(st[1]))
                failed = "exposure left no finite state";
        }
        if (effect == POST_DOF) {
            u32 info[12] = {};
            if (!gpu_get_buffer_read(s->dof.list_info, 0, info, sizeof info) || !info[2] || !info[5])
                failed = "depth of field did not both blur and copy tiles";
        }
        double em = bench_median(effect_ms), cm = bench_median(copy_ms);
        if (!(em > 0.0 && cm > 0.0)) failed = "a timer gave no time";
        sums[0] += em;
        sums[1] += cm;
        sums[2] += cm > 0.0 ? em / cm : 0.0;
        runs++;
        state.SetIterationTime(em / 1000.0);
    }
    if (!ok) failed = "the effect returned no output";
    if (failed) state.SkipWithError(failed);
    double n = runs ? (double)runs : 1.0;
    state.counters["effect_median_ms"] = sums[0] / n;
    state.counters["copy_median_ms"] = sums[1] / n;
    state.counters["over_copy"] = sums[2] / n;
    state.counters["target_ratio"] = targets[effect];
    bench_load_report(state, &load, 1);
    gpu_destroy_timer(effect_timer);
    gpu_destroy_timer(copy_timer);
}

void BM_post_exposure(benchmark::State& state) {
    post_gpu_row(state, POST_EXPOSURE);
}
void BM_post_bloom(benchmark::State& state) {
    post_gpu_row(state, POST_BLOOM);
}
void BM_post_taa(benchmark::State& state) {
    post_gpu_row(state, POST_TAA);
}
void BM_post_dof(benchmark::State& state) {
    post_gpu_row(state, POST_DOF);
}
void BM_post_taau(benchmark::State& state) {
    post_gpu_row(state, POST_TAAU);
}
BENCHMARK(BM_post_exposure)
    ->Name("post_1080p_exposure_gpu")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_post_bloom)->Name("post_1080p_bloom_gpu")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_post_taa)->Name("post_1080p_taa_gpu")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_post_dof)->Name("post_1080p_dof_gpu")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_post_taau)->Name("post_1080p_taau_gpu")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
