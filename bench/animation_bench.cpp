// animation_bench: animation_sample_clip against the plain-array limit, an uncompressed sampler
// written here (f32 keys per track, a binary search per track, lerp for translation and scale,
// nlerp for rotation) fed the same curves. Rows: 64 and 256 joints, sequential and random playback
// times. Counters: ns per joint-sample of each side, "peer/ours" (time; the target is at least 0.5,
// ours within 2x), bytes per joint-second of each side and "memory_ratio" (peer bytes over ours;
// the target is at least 4), "holds" (both targets), and the machine's load. Before timing, the
// two samplers are checked against each other at 64 times; each call checks that its last joint
// came out a unit rotation.
// Run: build/release/bench_animation_bench --benchmark_repetitions=5
#include <benchmark/benchmark.h>
#include <math.h>

#include <algorithm>
#include <vector>

#include "bench_pair.h"
#include "engine/animation/animation.h"
#include "engine/animation/animation_math.h"
#include "engine/assets/import/anim_clip_encode.h"
#include "lib/memory.h"
#include "lib/rng.h"

namespace {

// Builds one synthetic clip in two forms, an encoded blob and plain keys per track, and times
// sampling a whole pose from each. make_clip writes both from the same sine curves, so the two
// sides differ only in storage and sampling. BM_animation_sample_clip compares the samplers first,
// then hands one lambda per side to bench_pair and derives the per-joint figures from the counters
// found in state afterwards. The blob lives in the clip's arena, which has to outlast both
// lambdas.
const f32 kLength = 4.0f;
// 121 keys span 120 intervals, so the last key falls on kLength itself and the clip's end needs no
// extrapolation.
const u32 kSamples = 121;  // 30 Hz

// The same curves as keys per track: times then n values per key.
struct PlainTrack {
    std::vector<f32> times;
    std::vector<f32> values;
    u32 n;
};

struct BenchClip {
    Arena* arena = nullptr;
    const AnimationBlobAsset* blob = nullptr;
    u32 blob_bytes = 0;
    std::vector<PlainTrack> tracks;  // 3 per joint
    u64 plain_bytes = 0;
};

// The generator is seeded with J, so a joint count gives the same curves on each run. If the
// encoder refuses the clip, blob stays null while the tracks are still filled; the caller must
// test it and owns the arena.
BenchClip make_clip(u32 J) {
    BenchClip c;
    c.arena = arena_create_raw(QV_MB(256), 0);
    Allocator a;
    arena_allocator(&a, c.arena);
    std::vector<f32> samples((size_t)3 * J * kSamples * 4, 0.0f);
    std::vector<i32> parents(J);
    // A binary tree: joints 1 and 2 hang from 0, joints 3 and 4 from 1. Each parent has a lower
    // index than its children.
    for (u32 j = 0; j < J; j++) parents[j] = j ? (i32)((j - 1) / 2) : -1;
    Pcg32 g;
    pcg32_seed(&g, J, 7);
    c.tracks.resize(3 * J);
    for (u32 j = 0; j < J; j++) {
        f32 freq = 0.5f + (f32)(pcg32_next(&g) % 100) / 50.0f, phase = (f32)(pcg32_next(&g) % 628) / 100.0f;
        for (u32 kind = 0; kind < 3; kind++) {
            PlainTrack& t = c.tracks[3 * j + kind];
            t.n = kind == 1 ? 4 : kind == 0 ? 3 : 1;
            for (u32 k = 0; k < kSamples; k++) {
                f32 time = kLength * (f32)k / (f32)(kSamples - 1), x = freq * time + phase;
                // Samples are grouped by track, then by time, four floats apart whatever the kind:
                // joint 1's rotation at k = 2 starts at ((3 + 1) * 121 + 2) * 4 = 1944.
                f32* s = &samples[((size_t)(3 * j + kind) * kSamples + k) * 4];
                if (kind == 0) {
                    s[0] = 0.2f + 0.05f * sinf(x), s[1] = 0.1f * cosf(x), s[2] = 0.02f * sinf(2 * x);
                } else if (kind == 1) {
                    f32 axis[3] = {sinf(phase), cosf(phase), 0.5f}, q[4];
                    animation_quat_from_axis_angle(axis, 0.8f * sinf(x), q);
                    s[0] = q[0], s[1] = q[1], s[2] = q[2], s[3] = q[3];
                } else {
                    s[0] = 1.0f + 0.1f * sinf(x);
                }
                t.times.push_back(time);
                // Copied out before encoding, because the encoder compacts its input in place.
                t.values.insert(t.values.end(), s, s + t.n);
            }
            // Times are counted as well as values: a joint costs 121 * (4 + 5 + 2) floats, or 5324
            // bytes.
            c.plain_bytes += (u64)(t.times.size() + t.values.size()) * sizeof(f32);
        }
    }
    AnimationClipSamples rec = {};
    rec.joint_count = J;
    rec.num_samples = kSamples;
    rec.length = kLength;
    rec.samples = samples.data();
    rec.parents = parents.data();
    rec.error_tolerance = 1e-3f;
    void* data = nullptr;
    if (animation_clip_encode(&rec, &a, &data, &c.blob_bytes)) c.blob = (const AnimationBlobAsset*)data;
    return c;
}

void plain_sample(const BenchClip& c, f32 time, JointPose* poses, u32 J) {
    for (u32 j = 0; j < J; j++) {
        for (u32 kind = 0; kind < 3; kind++) {
            const PlainTrack& t = c.tracks[3 * j + kind];
            size_t hi = std::upper_bound(t.times.begin(), t.times.end(), time) - t.times.begin();
            // At 0.05 s the first later key is 2, so keys 1 and 2 are blended half and half. At
            // kLength no key is later, and both indices clamp to 120.
            size_t k1 = hi < t.times.size() ? hi : t.times.size() - 1, k0 = hi ? hi - 1 : 0;
            f32 span = t.times[k1] - t.times[k0];
            // A zero span, as at the clip's end, would divide zero by zero; f = 0 takes the key as
            // it is.
            f32 f = span > 0.0f ? (time - t.times[k0]) / span : 0.0f;
            const f32* a = &t.values[k0 * t.n];
            const f32* b = &t.values[k1 * t.n];
            if (kind == 0) {
                for (u32 i = 0; i < 3; i++) poses[j].translation[i] = a[i] + (b[i] - a[i]) * f;
            } else if (kind == 1) {
                animation_quat_nlerp(a, b, f, poses[j].rotation);
            } else {
                poses[j].scale = (b[0] - a[0]) * f + a[0];
            }
        }
    }
}

// Tests the squared length, so the length itself may be off by about 0.0005.
int unit_last(const JointPose* poses, u32 J) {
    f32 n = animation_quat_dot(poses[J - 1].rotation, poses[J - 1].rotation);
    return fabsf(n - 1.0f) < 1e-3f;
}

void BM_animation_sample_clip(benchmark::State& state) {
    const u32 J = (u32)state.range(0);
    const bool random = state.range(1) != 0;
    BenchClip c = make_clip(J);
    if (!c.blob) {
        state.SkipWithError("the clip did not encode");
        return;
    }
    std::vector<JointPose> ours(J), peer(J);
    for (u32 i = 0; i < 64; i++) {
        // Dividing by 63 makes the last of the 64 checks land on the clip's end.
        f32 t = kLength * (f32)i / 63.0f;
        AnimationState s = {c.blob, t, 1.0f, 1.0f, 0, nullptr, 0, 0, 0, 0, 0};
        animation_sample_clip(&s, ours.data(), J, nullptr);
        plain_sample(c, t, peer.data(), J);
        // The dot product is taken as an absolute value because q and -q are the same rotation;
        // 0.999 allows about 5 degrees between the two.
        for (u32 j = 0; j < J; j++)
            if (fabsf(ours[j].translation[0] - peer[j].translation[0]) > 0.02f ||
                fabsf(animation_quat_dot(ours[j].rotation, peer[j].rotation)) < 0.999f) {
                state.SkipWithError("the samplers disagree");
                return;
            }
    }
    std::vector<f32> times(4096);
    Pcg32 g;
    pcg32_seed(&g, 99, 1);
    // The remainder stays below 100000, so times lie in [0, kLength). They are drawn ahead to keep
    // the generator out of the timed calls.
    for (f32& t : times) t = kLength * (f32)(pcg32_next(&g) % 100000) / 100000.0f;
    u32 at_ours = 0, at_peer = 0;
    // Each side advances its own cursor, so the i-th call of either gets the same time. Sequential
    // playback steps 1/60 s, half a key interval, and wraps to 0 at call 240.
    auto next_time = [&](u32* at) {
        u32 i = (*at)++;
        return random ? times[i % times.size()] : fmodf((f32)i / 60.0f, kLength);
    };
    bench_pair(
        state, 64,
        [&]() {
            AnimationState s = {c.blob, next_time(&at_ours), 1.0f, 1.0f, 0, nullptr, 0, 0, 0, 0, 0};
            animation_sample_clip(&s, ours.data(), J, nullptr);
            benchmark::DoNotOptimize(ours.data());
            return unit_last(ours.data(), J);
        },
        [&]() {
            plain_sample(c, next_time(&at_peer), peer.data(), J);
            benchmark::DoNotOptimize(peer.data());
            return unit_last(peer.data(), J);
        });
    f64 ours_ns = state.counters["ours_ns"], peer_ns = state.counters["peer_ns"];
    f64 memory_ratio = (f64)c.plain_bytes / (f64)c.blob_bytes;
    state.counters["ours_ns_per_joint"] = ours_ns / J;
    state.counters["peer_ns_per_joint"] = peer_ns / J;
    state.counters["ours_bytes_per_joint_s"] = (f64)c.blob_bytes / (J * kLength);
    state.counters["peer_bytes_per_joint_s"] = (f64)c.plain_bytes / (J * kLength);
    state.counters["memory_ratio"] = memory_ratio;
    // With 5324 plain bytes per joint, the memory target allows the blob at most 1331 bytes per
    // joint.
    state.counters["holds"] = state.counters["peer/ours"] >= 0.5 && memory_ratio >= 4.0;
    arena_destroy(c.arena);
}

BENCHMARK(BM_animation_sample_clip)
    ->ArgsProduct({{64, 256}, {0, 1}})
    ->ArgNames({"joints", "random"})
    ->UseManualTime()
    ->Iterations(200)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
