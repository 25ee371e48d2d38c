// Fuzz entry for cooked clips as files, HTTP and packs hand them over: the input picks one of a few
// encoded clips and then overwrites bytes of it (record fields, array descriptors, counts, rate
// bytes, segment tables, the stream) and may cut it short. Every mutant is refused by the clip
// check or samples, at several times and pose counts with curves, without reading out of bounds.
// Returns 1 when the mutant passed the check and was sampled. animation_clip_fuzz_test.cpp drives it with a fixed-seed
// mutation loop; linked alone with -fsanitize=fuzzer and QV_FUZZ_STANDALONE defined it serves a coverage-guided fuzzer.
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "engine/animation/animation.h"
#include "engine/assets/import/anim_clip_encode.h"
#include "lib/memory.h"

namespace {

std::vector<u8> fuzz_seed_clip(u32 which) {
    Arena* arena = arena_create_raw(QV_MB(16), 0);
    Allocator a;
    arena_allocator(&a, arena);
    u32 J = 2 + which, M = which, N = 20 + 13 * which, T = 3 * J + M;
    std::vector<f32> samples((size_t)T * N * 4, 0.0f);
    std::vector<u8> step(T, 0);
    std::vector<i32> parents(J, -1);
    for (u32 t = 0; t < T; t++)
        for (u32 k = 0; k < N; k++) {
            f32* s = &samples[((size_t)t * N + k) * 4];
            f32 x = (f32)k / (f32)N + (f32)t;
            if (t < 3 * J && t % 3 == 1) {
                s[0] = sinf(x) * 0.6f, s[2] = sinf(x) * 0.8f, s[3] = cosf(x);
            } else {
                s[0] = t % 4 == 3 ? 1.0f : sinf(x * 3.0f), s[1] = cosf(x), s[2] = x;
            }
        }
    step[1] = 1;
    AnimationClipSamples c = {};
    c.joint_count = J;
    c.num_samples = N;
    c.length = 1.5f;
    c.samples = samples.data();
    c.parents = parents.data();
    c.step_tracks = step.data();
    c.curve_count = M;
    c.error_tolerance = 1e-3f;
    void* data = nullptr;
    u32 size = 0;
    std::vector<u8> out;
    if (animation_clip_encode(&c, &a, &data, &size)) out.assign((u8*)data, (u8*)data + size);
    arena_destroy(arena);
    return out;
}

}  // namespace

int animation_clip_fuzz_one(const uint8_t* data, size_t size) {
    static std::vector<u8> seeds[3] = {fuzz_seed_clip(0), fuzz_seed_clip(1), fuzz_seed_clip(2)};
    if (size < 2) return 0;
    const std::vector<u8>& seed = seeds[data[0] % 3];
    // The blob is copied into memory of exactly its (possibly cut) size, so that any read past it
    // is caught by the sanitizer.
    size_t keep = data[1] < 16 ? seed.size() - (data[1] & 15) * 7 % seed.size() : seed.size();
    std::vector<u8> bytes(seed.begin(), seed.begin() + (ptrdiff_t)keep);
    for (size_t i = 2; i + 2 < size && !bytes.empty(); i += 3) {
        size_t at = ((size_t)data[i] << 8 | data[i + 1]) % bytes.size();
        // Most edits land in the record and the small tables at its end.
        if (data[i] & 0x80) at %= 320;
        if (at < bytes.size()) bytes[at] = data[i + 2];
    }
    u8* blob = new u8[bytes.size() ? bytes.size() : 1];
    if (!bytes.empty()) memcpy(blob, bytes.data(), bytes.size());
    const char* reason = nullptr;
    int sampled = 0;
    if (animation_clip_validate((const AnimationBlobAsset*)blob, bytes.size(), &reason)) {
        const AnimationBlobAsset* clip = (const AnimationBlobAsset*)blob;
        JointPose poses[8];
        f32 curves[8];
        u32 J = clip->joint_count < 8 ? clip->joint_count : 8;
        if (clip->curve_count <= 8)
            for (f32 time : {-1.0f, 0.0f, 0.33f, 0.999f, 1.5f, 9.0f, (f32)NAN, (f32)INFINITY}) {
                AnimationState s = {};
                s.animation = clip;
                s.time = time;
                s.weight = 1.0f;
                animation_sample_clip(&s, poses, J, curves);
                animation_sample_clip(&s, poses, J > 0 ? J - 1 : 0, curves);
                sampled = 1;
            }
    }
    delete[] blob;
    return sampled;
}

#ifdef QV_FUZZ_STANDALONE
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    animation_clip_fuzz_one(data, size);
    return 0;
}
#endif
