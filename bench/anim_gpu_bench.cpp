// anim_gpu_bench: skeletal animation of many entities, on the GPU against the CPU path.
//   gpu/joints:N: the GPU animation system's frame pass on lavapipe (upload, cull, arguments,
//     poses) for 128 entities of an N-joint chain, each playing a looping clip that moves every
//     joint, one frame per round with the device waited on; entities evaluated per ms.
//   cpu/joints:N: the same entities on one lane through the animation library: the clip sampled
//     at each entity's time, then its skinning matrices; entities evaluated per ms.
// Both check their output: the GPU row compares one entity's palette with the CPU path (within
// 1e-5 x joints of the palette's largest value: rounding grows down the chain).
// Lavapipe runs on the CPU (one raster thread here), so these rows are a regression guard of the
// passes, not a measure of real GPUs, which are not measured here. Counters also give the load.
#include <benchmark/benchmark.h>
#include <math.h>
#include <string.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/app.h"
#include "bench_gpu_device.h"
#include "bench_util.h"
#include "engine/animation/animation_fixture.h"
#include "engine/gpu/gpu_resources.h"
#include "engine/rendering/animation_gpu.h"
#include "engine/rendering/animation_gpu_test_util.h"

// The renderer library links against the engine skeleton.
const QvAppConfig qv_app_config = {.name = "anim gpu bench"};

namespace {

constexpr u32 kEntities = 128;

double anim_now_ms() {
    return (double)std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
               .count() *
           1e-6;
}

// An N-joint chain and a looping 2-second clip of 8 samples that turns and moves every joint.
struct AnimBenchScene {
    TestArena arena;
    AnimTestModel chain;
    const ModelBlobAsset* model;
    const AnimationBlobAsset* clip;
    explicit AnimBenchScene(u32 n) : chain(gpu_anim_test_chain(n)) {
        model = chain.build(arena.get());
        std::vector<std::string> owned;
        std::vector<const char*> names = gpu_anim_test_joint_names(n, &owned);
        AnimFixtureClip c(n, 0, 8);
        c.length = 2.0f;
        for (u32 k = 0; k < c.N; k++)
            for (u32 j = 0; j < n; j++) {
                f32 a = 0.2f * (f32)(k + j);
                c.set(3 * j, k, 1.0f, 0.1f * sinf(a), 0.0f);
                c.set(3 * j + 1, k, 0.0f, sinf(0.5f * a), 0.0f, cosf(0.5f * a));
            }
        clip = anim_test_encode(c, arena.get(), names);
    }
    f32 time_of(u32 entity, f32 clock) const { return fmodf(clock + 0.013f * (f32)entity, clip->length); }
    // The CPU path of one entity: sampled poses, then skinning matrices into `out`.
    void evaluate(f32 time, JointPose* poses, f32* out) const {
        AnimationState st = anim_test_state(clip, time);
        st.loop = 1;
        animation_sample_clip(&st, poses, chain.joints.size() ? (u32)chain.joints.size() : 0, nullptr);
        AnimationPose pose = {};
        pose.joint_count = (u32)chain.joints.size(), pose.local = poses;
        pose.skin_matrices = out, pose.skin_capacity = pose.joint_count;
        animation_poses_to_matrices(&pose, model);
    }
};

void BM_anim_cpu(benchmark::State& state) {
    u32 n = (u32)state.range(0);
    AnimBenchScene scene(n);
    std::vector<JointPose> poses(n);
    std::vector<f32> matrices(12ull * n);
    f32 clock = 0.0f, sum = 0.0f;
    double ms = 0.0;
    u64 evaluated = 0;
    for (auto _ : state) {
        double t0 = anim_now_ms();
        for (u32 e = 0; e < kEntities; e++) {
            scene.evaluate(scene.time_of(e, clock), poses.data(), matrices.data());
            sum += matrices[12ull * (n - 1) + 3];
        }
        ms += anim_now_ms() - t0;
        evaluated += kEntities;
        clock += 1.0f / 60.0f;
    }
    benchmark::DoNotOptimize(sum);
    if (!(sum == sum)) state.SkipWithError("the CPU path gave NaN");
    state.counters["entities_per_ms"] = ms > 0.0 ? (double)evaluated / ms : 0.0;
    bench_report_load(state, 1);
}

void BM_anim_gpu(benchmark::State& state) {
    if (!bench_offscreen_device(state)) return;
    u32 n = (u32)state.range(0);
    AnimBenchScene scene(n);
    GpuAnimDesc d = {};
    d.max_entities = kEntities, d.max_rigs = 1, d.max_clips = 1, d.max_bindings = 1;
    d.word_reserve = 1u << 16, d.word_limit = 1u << 22;
    GpuAnimSystem* sys = gpu_anim_create(scene.arena.get(), &d);
    GpuAnimRig rig = gpu_anim_rig_register(sys, scene.model);
    GpuAnimClip clip = gpu_anim_clip_register(sys, scene.clip);
    GpuAnimBinding binding = gpu_anim_bind(sys, scene.model, rig, scene.clip, clip);
    GpuBufferDesc pd = {
        GPU_BUFFER_STORAGE, GPU_BUFFER_GPU_WRITE, kEntities * n * 48, 4, nullptr, 1, "bench palette", 0};
    GpuBuffer palette = gpu_make_buffer(&pd);
    std::vector<GpuAnimEntity> entities(kEntities);
    for (u32 e = 0; e < kEntities; e++) {
        GpuAnimInstanceView v = {1, 1, 1, e * n, n, 1, 0, nullptr, nullptr};
        GpuAnimEntityDesc ed = {};
        ed.rig = rig, ed.instance = 1;
        ed.transform.rotation[3] = 1.0f;
        ed.transform.scale[0] = ed.transform.scale[1] = ed.transform.scale[2] = 1.0f;
        entities[e] = gpu_anim_entity_create(sys, &v, &ed);
        GpuAnimPlayDesc p = {1.0f, 1, scene.time_of(e, 0.0f), 0.0f};
        gpu_anim_play(sys, entities[e], binding, &p);
    }
    GpuAnimFrame f = {};
    f.has_camera = 1;
    const f32 planes[6][4] = {{1, 0, 0, 1e6f},  {-1, 0, 0, 1e6f}, {0, 1, 0, 1e6f},
                              {0, -1, 0, 1e6f}, {0, 0, 1, 1e6f},  {0, 0, -1, 1e6f}};
    memcpy(f.view_planes, planes, sizeof planes);
    f.tangent_extent = 1.0f;
    f.palette = palette;
    double ms = 0.0;
    u64 evaluated = 0, frame = 0;
    for (auto _ : state) {
        gpu_anim_update(sys, 1.0f / 60.0f);
        f.frame = frame++;
        double t0 = anim_now_ms();
        gpu_begin_frame();
        u32 recorded = gpu_anim_record_frame(sys, &f);
        gpu_end_frame();
        gpu_wait_idle();
        ms += anim_now_ms() - t0;
        if (!recorded) {
            state.SkipWithError("the frame pass recorded nothing");
            break;
        }
        evaluated += kEntities;
    }
    // One entity's palette against the CPU path at the same clip time.
    std::vector<f32> got(12ull * n), want(12ull * n);
    std::vector<JointPose> poses(n);
    gpu_begin_frame();
    gpu_queue_buffer_read(palette);
    gpu_end_frame();
    gpu_wait_idle();
    u32 e = kEntities / 2;
    if (!gpu_get_buffer_read(palette, e * n * 48, got.data(), n * 48)) state.SkipWithError("no palette read back");
    scene.evaluate(gpu_anim_entry_time(sys, entities[e], 0), poses.data(), want.data());
    // A chain of N products carries rounding of the order of N steps of its largest translation.
    f32 largest = 1.0f, worst = 0.0f;
    for (u32 i = 0; i < 12 * n; i++) largest = fmaxf(largest, fabsf(want[i]));
    for (u32 i = 0; i < 12 * n; i++) worst = fmaxf(worst, fabsf(got[i] - want[i]));
    if (!(worst <= 1e-5f * (f32)n * largest)) state.SkipWithError("the GPU palette differs from the CPU path");
    state.counters["worst_difference"] = worst;
    gpu_destroy_buffer(palette);
    gpu_anim_destroy(sys);
    state.counters["entities_per_ms"] = ms > 0.0 ? (double)evaluated / ms : 0.0;
    bench_report_load(state, 1);
}

}  // namespace

BENCHMARK(BM_anim_gpu)->Name("anim_gpu/gpu")->ArgName("joints")->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_anim_cpu)->Name("anim_gpu/cpu")->ArgName("joints")->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond);
