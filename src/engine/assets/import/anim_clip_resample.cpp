// anim_clip_resample.cpp: one glTF animation sampled on a uniform time grid (keeping STEP keys on
// grid points where some rate allows it) into joint tracks and morph-weight curves, then encoded.
#include <math.h>
#include <string.h>

#include "engine/assets/import/anim_clip_encode.h"
#include "engine/assets/import/import_anim.h"
#include "lib/memory.h"
#include "lib/thread_context.h"
#include "os/os_log.h"

// Samples of one clip held in memory at most (the densest channel's keys may ask for more).
#define QV_CLIP_SAMPLE_BYTES_MAX (1ull << 30)

namespace {

bool resample_finite(const GltfFloatArray* a) {
    for (u32 i = 0; a->data && i < a->count; i++)
        if (!isfinite(a->data[i])) return false;
    return true;
}

// Values a joint channel of n components needs for its keys.
u64 resample_values_needed(const GltfChannel* ch, u32 n) {
    return (u64)ch->keys.count * n * (ch->interpolation == GLTF_INTERP_CUBICSPLINE ? 3 : 1);
}

u32 resample_components(u32 path) {
    return path == GLTF_PATH_ROTATION ? 4 : 3;
}

enum ResampleRefusal { RESAMPLE_USABLE, RESAMPLE_NO_KEYS, RESAMPLE_NOT_FINITE, RESAMPLE_FEW_VALUES };

// Whether a channel may be sampled: keys present and finite, values finite and as many as the keys
// need.
ResampleRefusal resample_refusal(const GltfChannel* ch) {
    if (ch->keys.count == 0 || !ch->keys.data || !ch->values.data) return RESAMPLE_NO_KEYS;
    if (!resample_finite(&ch->keys) || !resample_finite(&ch->values)) return RESAMPLE_NOT_FINITE;
    if (ch->path != GLTF_PATH_WEIGHTS && ch->values.count < resample_values_needed(ch, resample_components(ch->path)))
        return RESAMPLE_FEW_VALUES;
    return RESAMPLE_USABLE;
}

// The channels that may be sampled; a refused one with keys is named with its clip.
void resample_usable(const GltfAnimation* anim, const char* clip, u8* usable) {
    for (u32 c = 0; c < anim->channel_count; c++) {
        const GltfChannel* ch = &anim->channels[c];
        ResampleRefusal why = resample_refusal(ch);
        usable[c] = why == RESAMPLE_USABLE;
        if (why == RESAMPLE_NOT_FINITE)
            QV_LOG_ERROR("assets",
                         "glb: clip '%' channel % has key times or values that are not finite; it is left out", clip,
                         c);
        if (why == RESAMPLE_FEW_VALUES)
            QV_LOG_ERROR("assets", "glb: clip '%' channel % has % values for % keys; it is left out", clip, c,
                         ch->values.count, ch->keys.count);
    }
}

const GltfChannel* resample_find(const GltfAnimation* anim, const u8* usable, u32 node, u32 path) {
    for (u32 c = 0; c < anim->channel_count; c++) {
        const GltfChannel* ch = &anim->channels[c];
        if (usable[c] && ch->node == (i32)node && ch->path == path) return ch;
    }
    return nullptr;
}

}  // namespace

f32 glb_clip_grid_rate(const GltfAnimation* anim, f32 length, u32 key_count) {
    // Only the STEP channels that are sampled count: one left out has no keys to keep on the grid.
    // Bit m - 1 of on_grid: every such key lies on the grid of 60 m samples a second.
    bool has_step = false;
    u32 on_grid = 0xFF;
    for (u32 c = 0; c < anim->channel_count; c++) {
        const GltfChannel* ch = &anim->channels[c];
        if (ch->interpolation != GLTF_INTERP_STEP || resample_refusal(ch) != RESAMPLE_USABLE) continue;
        has_step = true;
        for (u32 m = 1; m <= 8; m++)
            for (u32 k = 0; k < ch->keys.count && ((on_grid >> (m - 1)) & 1); k++) {
                f64 t = (f64)ch->keys.data[k] * (60.0 * m);
                if (!(fabs(t - nearbyint(t)) <= 0.001)) on_grid &= ~(1u << (m - 1));
            }
    }
    if (!has_step || !(length > 0.0f)) return 0.0f;
    for (u32 m = 1; m <= 8; m++) {
        f64 rate = 60.0 * m, x = (f64)length * rate, F = nearbyint(x);
        if (!(F + 1 < (f64)QV_CLIP_GRID_LIMIT) || fabs(x - F) > 0.001 || (f64)key_count > F + 1) continue;
        if ((on_grid >> (m - 1)) & 1) return (f32)rate;
    }
    QV_LOG_WARN("assets", "glb: clip '%' has STEP keys off every grid up to % Hz; held keys may land one sample late",
                anim->name ? anim->name : "?", 480);
    return 0.0f;
}

bool glb_clip_resample(GltfImport* import, u32 animation, const AnimatedNodeSet* set, f32 scale, Allocator* allocator,
                       void** out_blob, u32* out_size) {
    *out_blob = nullptr;
    *out_size = 0;
    const GltfDocument* doc = &import->doc;
    const GltfAnimation* anim = &doc->animations[animation];
    const char* clip = anim->name ? anim->name : "?";
    TempScope scope = temp_scope_begin(temp_arena_get(allocator_arena(allocator)));
    Arena* ar = scope.arena;
    u8* usable = arena_push_array(ar, u8, anim->channel_count + 1);
    resample_usable(anim, clip, usable);

    // 1. Curves.
    u32* curves = arena_push_array(ar, u32, anim->channel_count + 1);
    u64 M = 0;
    for (u32 c = 0; c < anim->channel_count; c++) {
        curves[c] = usable[c] ? import_bind_weights_channel(doc, &anim->channels[c], clip) : 0;
        M += curves[c];
    }
    // 2. Length, key density and whether anything is held or curved.
    f32 length = 0.0f;
    u32 K = 1;
    bool nonlinear = false;
    for (u32 c = 0; c < anim->channel_count; c++) {
        if (!usable[c]) continue;
        const GltfChannel* ch = &anim->channels[c];
        length = fmaxf(length, ch->keys.data[ch->keys.count - 1]);
        if (ch->keys.count > K) K = ch->keys.count;
        nonlinear |= ch->interpolation != GLTF_INTERP_LINEAR;
    }
    // 3, 4. Rate and sample count.
    f32 r = glb_clip_grid_rate(anim, length, K);
    u64 N = K;
    if (r > 0.0f) {
        N = (u64)nearbyint((f64)r * length) + 1;
    } else if (nonlinear) {
        f64 T = ceil((f64)length * 60.0) + 1.0;
        if (T >= (f64)QV_CLIP_GRID_LIMIT) {
            QV_LOG_WARN("assets", "glb: clip '%' lasts % s; its step and cubic keys keep the key density", clip,
                        length);
        } else if ((u64)T > N) {
            N = (u64)T;
        }
    }
    const u32 J = set->count;
    u64 tracks = 3ull * J + M;
    // The samples and the encoder's working copy of them both come from this scratch arena, with
    // the encoder's per-track and per-segment tables and the bit-rate search's scratch (which grows
    // with the joints, not the samples): a clip they would not fit in is refused like one over the
    // byte limit, rather than running the arena out.
    bool over_limit = tracks && N > QV_CLIP_SAMPLE_BYTES_MAX / (16 * tracks);
    if (over_limit || tracks * N * 40 + anim_search_scratch_bytes(J, tracks, N) + QV_MB(1) > arena_remaining(ar)) {
        QV_LOG_ERROR("assets", "glb: clip '%' needs % samples on % tracks; it is not imported", clip, N, tracks);
        temp_scope_end(scope);
        return false;
    }
    f32* samples = arena_push_array(ar, f32, tracks * N * 4 + 4);
    u8* step = arena_push_array(ar, u8, tracks + 1);
    f32* weights = arena_push_array(ar, f32, M + 1);

    // 5. Instants; STEP channels a quarter grid step later so that a key on the grid holds. In
    // double precision, rounded once: in single precision the last instant can fall a step short of
    // the length, and a STEP channel off every grid would then never reach its last key.
    auto instant = [&](u64 k, const GltfChannel* ch) {
        f32 t = N > 1 ? (f32)((f64)k * length / (f64)(N - 1)) : 0.0f;
        if (ch->interpolation == GLTF_INTERP_STEP && r > 0.0f) t += 0.25f / r;
        return t;
    };
    // 6, 7. Joint tracks.
    for (u32 j = 0; j < J; j++)
        for (u32 p = 0; p < 3; p++) {
            u64 t = 3ull * j + p;
            f32* out = samples + t * N * 4;
            const GltfChannel* ch = resample_find(anim, usable, set->nodes[j], p);
            const JointPose* rest = &set->rest[j];
            for (u64 k = 0; k < N; k++) {
                f32* v = out + 4 * k;
                if (ch) {
                    import_sample_channel(ch, resample_components(p), instant(k, ch), v);
                    if (p == GLTF_PATH_TRANSLATION && scale != 1.0f)
                        for (u32 i = 0; i < 3; i++) v[i] *= scale;
                } else if (p == GLTF_PATH_TRANSLATION) {
                    memcpy(v, rest->translation, 12);
                } else if (p == GLTF_PATH_ROTATION) {
                    memcpy(v, rest->rotation, 16);
                } else {
                    v[0] = v[1] = v[2] = rest->scale;
                }
                if (p == GLTF_PATH_ROTATION && v[3] < 0.0f)
                    for (u32 i = 0; i < 4; i++) v[i] = -v[i];
            }
            step[t] = ch && ch->interpolation == GLTF_INTERP_STEP;
        }
    // 8. Curves.
    const char** curve_names = arena_push_array(ar, const char*, 2 * M + 1);
    u64 next = 3ull * J;
    for (u32 c = 0; c < anim->channel_count; c++) {
        if (!curves[c]) continue;
        const GltfChannel* ch = &anim->channels[c];
        const GltfMesh* mesh = &doc->meshes[doc->nodes[ch->node].mesh];
        for (u64 k = 0; k < N; k++) {
            import_sample_channel(ch, curves[c], instant(k, ch), weights);
            for (u32 i = 0; i < curves[c]; i++) samples[((next + i) * N + k) * 4] = weights[i];
        }
        for (u32 i = 0; i < curves[c]; i++) {
            step[next + i] = ch->interpolation == GLTF_INTERP_STEP;
            curve_names[2 * (next + i - 3ull * J)] = mesh->name;
            curve_names[2 * (next + i - 3ull * J) + 1] = mesh->target_names[i];
        }
        next += curves[c];
    }
    // 9, 10. Names and the encoder.
    const char** joint_names = arena_push_array(ar, const char*, J + 1);
    for (u32 j = 0; j < J; j++)
        joint_names[j] = set->nodes[j] < doc->node_count ? doc->nodes[set->nodes[j]].name : nullptr;
    AnimationClipSamples rec = {};
    rec.joint_count = J;
    rec.num_samples = (u32)N;
    rec.length = length;
    rec.samples = samples;
    rec.rest_poses = set->rest;
    rec.parents = set->parent;
    rec.joint_names = joint_names;
    rec.step_tracks = step;
    rec.curve_count = (u32)M;
    rec.curve_names = curve_names;
    bool ok = animation_clip_encode(&rec, allocator, out_blob, out_size);
    temp_scope_end(scope);
    return ok;
}
