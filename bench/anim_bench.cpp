// Animation clip encoding and pose sampling. Encoding: a 60-joint humanoid-shaped tree and a
// 200-joint single chain (a tail), both 10 s at 60 samples a second, timed in alternation in one
// row: the 60-joint clip against real time (the target is at least 10 times faster, under 1 s)
// and the chain against the 60-joint clip (within 10 times). Sampling: every pose of the encoded
// 60-joint clip decoded from the blob against copying the same poses from the raw floats, in one
// row (the target is within 4 times). Each run checks its output: the blob decodes within 1.5
// times the tolerance of the source, and the copied poses sum as the decoded ones nearly do.
#include <benchmark/benchmark.h>
#include <math.h>
#include <string.h>

#include <vector>

#include "bench_util.h"
#include "engine/assets/import/anim_clip_encode.h"
#include "engine/assets/import/internal/anim_encode_state.h"
#include "lib/memory.h"
#include "os/os_time.h"

namespace {

struct AnimBenchClip {
    u32 J = 0, N = 0;
    std::vector<f32> samples;
    std::vector<i32> parents;
};

void anim_bench_axis_angle(f32* q, f32 ax, f32 ay, f32 az, f32 angle) {
    f32 n = sqrtf(ax * ax + ay * ay + az * az), s = sinf(angle / 2) / n;
    q[0] = ax * s, q[1] = ay * s, q[2] = az * s, q[3] = cosf(angle / 2);
}

// parents given; bones 0.1 along y; every joint swings on its own axis and frequency, the root
// also walks.
AnimBenchClip anim_bench_clip(std::vector<i32> parents, u32 n) {
    AnimBenchClip c;
    c.J = (u32)parents.size();
    c.N = n;
    c.parents = parents;
    c.samples.assign((size_t)3 * c.J * n * 4, 0.0f);
    for (u32 j = 0; j < c.J; j++)
        for (u32 k = 0; k < n; k++) {
            f32 t = (f32)k / 60.0f;
            f32* tr = &c.samples[((size_t)(3 * j) * n + k) * 4];
            f32* rot = &c.samples[((size_t)(3 * j + 1) * n + k) * 4];
            f32* sc = &c.samples[((size_t)(3 * j + 2) * n + k) * 4];
            tr[1] = j ? 0.1f : 0.9f;
            if (j == 0) tr[2] = 0.8f * t;
            anim_bench_axis_angle(rot, sinf(0.7f * j), 1.0f, cosf(1.3f * j), 0.6f * sinf((1.0f + 0.13f * j) * t + j));
            sc[0] = sc[1] = sc[2] = 1.0f;
        }
    return c;
}

std::vector<i32> anim_bench_humanoid() {
    // Spine of 6, neck and head 3, two arms of 4 with hands of 15 finger joints, two legs of 5.
    std::vector<i32> p = {-1};
    auto chain = [&p](i32 from, u32 n) {
        for (u32 i = 0; i < n; i++) {
            p.push_back(from);
            from = (i32)p.size() - 1;
        }
        return from;
    };
    i32 chest = chain(0, 5);
    chain(chest, 3);
    for (u32 side = 0; side < 2; side++) {
        i32 hand = chain(chest, 4);
        for (u32 f = 0; f < 5; f++) chain(hand, 3);
        chain(0, 5);
    }
    while (p.size() < 60) p.push_back(0);
    p.resize(60);
    return p;
}

std::vector<i32> anim_bench_chain(u32 n) {
    std::vector<i32> p(n);
    for (u32 i = 0; i < n; i++) p[i] = (i32)i - 1;
    return p;
}

struct AnimBenchArena {
    Arena* arena = arena_create_raw(QV_GB(4), QV_MB(4));
    Allocator alloc;
    AnimBenchArena() { arena_allocator(&alloc, arena); }
    ~AnimBenchArena() { arena_destroy(arena); }
};

const AnimationBlobAsset* anim_bench_encode(const AnimBenchClip& src, Allocator* alloc, double* seconds) {
    std::vector<f32> samples = src.samples;  // the encoder compacts its input in place
    AnimationClipSamples rec = {};
    rec.joint_count = src.J;
    rec.num_samples = src.N;
    rec.length = (f32)(src.N - 1) / 60.0f;
    rec.samples = samples.data();
    rec.parents = src.parents.data();
    void* data = nullptr;
    u32 size = 0;
    u64 t0 = os_now_ns();
    bool ok = animation_clip_encode(&rec, alloc, &data, &size);
    *seconds = (double)(os_now_ns() - t0) * 1e-9;
    return ok ? (const AnimationBlobAsset*)data : nullptr;
}

// Largest object-space error of the decoded clip over the source, in units of the tolerance.
double anim_bench_error_ratio(const AnimBenchClip& c, const AnimationBlobAsset* blob, Arena* arena) {
    f32 tolerance = 0;
    f32 worst = anim_blob_worst_error(blob, c.samples.data(), c.N, c.parents.data(), 0.0f, arena, &tolerance);
    return (double)worst / tolerance;
}

void BM_anim_encode(benchmark::State& state) {
    static AnimBenchClip human = anim_bench_clip(anim_bench_humanoid(), 600);
    static AnimBenchClip tail = anim_bench_clip(anim_bench_chain(200), 600);
    BenchLoad load;
    bench_load_begin(&load);
    std::vector<double> t60, t200;
    double worst = 0.0;
    for (auto _ : state) {
        AnimBenchArena a, b;
        double s60 = 0, s200 = 0;
        bench_load_sample(&load);
        const AnimationBlobAsset* h = anim_bench_encode(human, &a.alloc, &s60);
        bench_load_sample(&load);
        const AnimationBlobAsset* c = anim_bench_encode(tail, &b.alloc, &s200);
        state.SetIterationTime(s60 + s200);
        if (!h || !c) {
            state.SkipWithError("encode refused the clip");
            return;
        }
        t60.push_back(s60);
        t200.push_back(s200);
        worst = fmax(worst, fmax(anim_bench_error_ratio(human, h, a.arena), anim_bench_error_ratio(tail, c, b.arena)));
    }
    if (worst > 1.5) state.SkipWithError("decoded poses left 1.5 x the tolerance");
    double m60 = bench_median(t60), m200 = bench_median(t200);
    state.counters["ms_60_joints"] = m60 * 1e3;
    state.counters["ms_200_chain"] = m200 * 1e3;
    state.counters["realtime_x"] = 10.0 / m60;
    state.counters["chain_over_60"] = m200 / m60;
    state.counters["worst_over_tolerance"] = worst;
    bench_load_report(state, &load, 1);
}
BENCHMARK(BM_anim_encode)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_anim_sample_pose(benchmark::State& state) {
    static AnimBenchClip human = anim_bench_clip(anim_bench_humanoid(), 600);
    AnimBenchArena a;
    double unused = 0;
    const AnimationBlobAsset* blob = anim_bench_encode(human, &a.alloc, &unused);
    if (!blob) {
        state.SkipWithError("encode refused the clip");
        return;
    }
    AnimationBlobReader r;
    animation_blob_reader_init(&r, blob, &a.alloc);
    std::vector<JointPose> pose(human.J), copy(human.J);
    BenchLoad load;
    bench_load_begin(&load);
    std::vector<double> decode, raw;
    double sum_decoded = 0, sum_raw = 0;
    for (auto _ : state) {
        bench_load_sample(&load);
        u64 t0 = os_now_ns();
        for (u32 k = 0; k < blob->num_samples; k++) {
            animation_blob_sample_pose(&r, k, pose.data(), nullptr);
            sum_decoded += pose[human.J - 1].rotation[3];
        }
        u64 t1 = os_now_ns();
        for (u32 k = 0; k < blob->num_samples; k++) {
            for (u32 j = 0; j < human.J; j++) {
                memcpy(copy[j].translation, &human.samples[((size_t)(3 * j) * human.N + k) * 4], 12);
                memcpy(copy[j].rotation, &human.samples[((size_t)(3 * j + 1) * human.N + k) * 4], 16);
                copy[j].scale = human.samples[((size_t)(3 * j + 2) * human.N + k) * 4];
            }
            benchmark::DoNotOptimize(copy.data());
            sum_raw += copy[human.J - 1].rotation[3];
        }
        u64 t2 = os_now_ns();
        decode.push_back((double)(t1 - t0));
        raw.push_back((double)(t2 - t1));
        state.SetIterationTime((double)(t2 - t0) * 1e-9);
    }
    if (fabs(sum_decoded - sum_raw) > 1e-2 * fabs(sum_raw) + 1e-2) state.SkipWithError("decoded poses differ");
    double d = bench_median(decode), c = bench_median(raw);
    state.counters["ns_per_pose_decoded"] = d / blob->num_samples;
    state.counters["ns_per_pose_raw"] = c / blob->num_samples;
    state.counters["decoded_over_raw"] = d / c;
    bench_load_report(state, &load, 1);
}
BENCHMARK(BM_anim_sample_pose)->UseManualTime()->Iterations(20)->Unit(benchmark::kMicrosecond);

}  // namespace
