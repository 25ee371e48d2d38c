// Shared by the animation tests: a sampled clip built in memory (track-major, four floats per
// sample), its encoding, and the object-space comparison of a decoded blob with its source.
#pragma once

#include <gtest/gtest.h>
#include <math.h>

#include <vector>

#include "engine/assets/import/anim_clip_encode.h"
#include "engine/assets/import/internal/anim_encode_state.h"
#include "lib/memory.h"

struct AnimFixtureClip {
    u32 J = 0, M = 0, N = 0;
    f32 length = 1.0f, tolerance = 0.0f;
    std::vector<f32> samples;
    std::vector<i32> parents;
    std::vector<u8> step;

    AnimFixtureClip(u32 joints, u32 curves, u32 n) : J(joints), M(curves), N(n) {
        samples.assign((size_t)(3 * J + M) * N * 4, 0.0f);
        parents.assign(J, -1);
        step.assign(3 * J + M, 0);
        for (u32 j = 0; j < J; j++)
            for (u32 k = 0; k < N; k++) {
                at(3 * j + 1, k)[3] = 1.0f;
                f32* s = at(3 * j + 2, k);
                s[0] = s[1] = s[2] = 1.0f;
            }
    }
    f32* at(u32 track, u32 k) { return &samples[((size_t)track * N + k) * 4]; }
    void set(u32 track, u32 k, f32 x, f32 y = 0, f32 z = 0, f32 w = 0) {
        f32* s = at(track, k);
        s[0] = x, s[1] = y, s[2] = z, s[3] = w;
    }
    AnimationClipSamples record() {
        AnimationClipSamples c = {};
        c.joint_count = J;
        c.num_samples = N;
        c.length = length;
        c.samples = samples.data();
        c.parents = parents.data();
        c.step_tracks = step.data();
        c.curve_count = M;
        c.error_tolerance = tolerance;
        return c;
    }
};

// The unit quaternion of a turn by angle (rad) about an axis of any length.
inline void anim_fixture_axis_angle(f32* q, f32 ax, f32 ay, f32 az, f32 angle) {
    f32 n = sqrtf(ax * ax + ay * ay + az * az), s = sinf(angle / 2) / n;
    q[0] = ax * s, q[1] = ay * s, q[2] = az * s, q[3] = cosf(angle / 2);
}

// Encodes a copy (the encoder compacts its input) into alloc.
inline const AnimationBlobAsset* anim_fixture_encode(const AnimFixtureClip& clip, Allocator* alloc,
                                                     u32* size = nullptr) {
    AnimFixtureClip copy = clip;
    AnimationClipSamples rec = copy.record();
    void* data = nullptr;
    u32 n = 0;
    if (!animation_clip_encode(&rec, alloc, &data, &n)) return nullptr;
    if (size) *size = n;
    return (const AnimationBlobAsset*)data;
}

// The shell distances and tolerance the search uses for this clip.
inline AnimShell anim_fixture_shell(AnimFixtureClip& c, Arena* arena, std::vector<f32>* distance,
                                    std::vector<u32>* order) {
    AnimEncodeState st = {};
    st.J = c.J;
    st.N = c.N;
    st.samples = c.samples.data();
    st.parents = c.parents.data();
    st.error_tolerance = c.tolerance;
    st.arena = arena;
    distance->assign(c.J ? c.J : 1, 0.0f);
    order->assign(c.J ? c.J : 1, 0);
    AnimShell shell = {distance->data(), 0, 0, order->data()};
    anim_shell_compute(&st, &shell);
    return shell;
}

// Largest object-space error over every joint and sample (each at its shell distance) between
// the blob's decoded poses and the source.
inline f32 anim_fixture_worst_error(AnimFixtureClip& c, const AnimationBlobAsset* blob, Arena* arena, f32* tolerance) {
    return anim_blob_worst_error(blob, c.samples.data(), c.N, c.parents.data(), c.tolerance, arena, tolerance);
}
