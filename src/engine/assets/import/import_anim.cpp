// import_anim.cpp: clip naming and reading, channel sampling and lookups, the non-uniform scale
// test and the binding of weights channels to morph targets.
#include "engine/assets/import/import_anim.h"

#include <math.h>
#include <string.h>

#include "engine/assets/import/asset_importer_material.h"
#include "engine/assets/import/import_skins.h"
#include "lib/fmt.h"
#include "lib/memory.h"
#include "os/os_log.h"

// A CUBICSPLINE key stores three groups of n floats, in-tangent, value and out-tangent, so key k's
// value is group 3k + 1; other modes store one group per key. With n = 3 and k = 2 that is float
// 21 against float 6. Bounds are the caller's to check.
const f32* import_key_value(const GltfChannel* ch, u32 n, u32 k) {
    u64 at = ch->interpolation == GLTF_INTERP_CUBICSPLINE ? (u64)n * (3ull * k + 1) : (u64)n * k;
    return ch->values.data + at;
}

// A zero length, or a NaN one, which fails the comparison too, gives the identity instead of a
// division that yields NaN.
static void anim_normalise_quat(f32* q) {
    f32 len = sqrtf(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    if (len > 0.0f) {
        for (u32 i = 0; i < 4; i++) q[i] /= len;
    } else {
        q[0] = q[1] = q[2] = 0.0f;
        q[3] = 1.0f;
    }
}

// Times outside the keys clamp; between them a binary search finds the bracketing pair and the
// interpolation mode decides the blend. Keys must ascend and there must be at least one, since
// keys[0] is read first.
void import_sample_channel(const GltfChannel* ch, u32 n, f32 t, f32* out) {
    const f32* keys = ch->keys.data;
    u32 count = ch->keys.count;
    if (t <= keys[0] || count == 1) {
        memcpy(out, import_key_value(ch, n, 0), n * sizeof(f32));
        return;
    }
    if (t >= keys[count - 1]) {
        memcpy(out, import_key_value(ch, n, count - 1), n * sizeof(f32));
        return;
    }
    u32 lo = 0, hi = count - 1;
    // The clamps above establish keys[lo] <= t < keys[hi], and each pass keeps it. Keys 0, 1, 2, 4
    // with t = 2.5 move lo to 1, then 2, ending on the pair 2 and 4 with u = 0.25. Where several
    // keys share the time t, lo ends on the last.
    while (hi - lo > 1) {
        u32 mid = lo + (hi - lo) / 2;
        if (keys[mid] <= t)
            lo = mid;
        else
            hi = mid;
    }
    hi = lo + 1;
    f32 span = keys[hi] - keys[lo];
    f32 u = span > 0.0f ? (t - keys[lo]) / span : 0.0f;
    const f32 *a = import_key_value(ch, n, lo), *b = import_key_value(ch, n, hi);
    bool rotation = ch->path == GLTF_PATH_ROTATION && n == 4;
    if (ch->interpolation == GLTF_INTERP_STEP) {
        memcpy(out, a, n * sizeof(f32));
        return;
    }
    if (ch->interpolation == GLTF_INTERP_CUBICSPLINE) {
        // The left key's out-tangent follows its value and the right key's in-tangent precedes its
        // own. Tangents are slopes over time, hence the factor span in the sum. At u = 0.5 the
        // four weights are 0.5, 0.125, 0.5 and -0.125.
        const f32 *out_lo = a + n, *in_hi = b - n;
        f32 u2 = u * u, u3 = u2 * u;
        f32 h00 = 2 * u3 - 3 * u2 + 1, h10 = u3 - 2 * u2 + u, h01 = 3 * u2 - 2 * u3, h11 = u3 - u2;
        for (u32 i = 0; i < n; i++) out[i] = h00 * a[i] + h10 * span * out_lo[i] + h01 * b[i] + h11 * span * in_hi[i];
        if (rotation) anim_normalise_quat(out);
        return;
    }
    if (rotation) {
        f32 dot = a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3];
        // q and -q are the same rotation, so b is negated when the dot product is negative.
        // Without that the blend would take the long way round and could cancel towards zero.
        f32 s = dot < 0.0f ? -1.0f : 1.0f;
        for (u32 i = 0; i < 4; i++) out[i] = u * s * b[i] + (1.0f - u) * a[i];
        anim_normalise_quat(out);
        return;
    }
    for (u32 i = 0; i < n; i++) out[i] = a[i] + (b[i] - a[i]) * u;
}

// Channels without keys are passed over, so a result has the first key import_sample_channel
// reads. Of two channels on the same node and path the earlier wins.
const GltfChannel* import_find_channel(const GltfAnimation* anim, i32 node, u32 path) {
    for (u32 c = 0; c < anim->channel_count; c++) {
        const GltfChannel* ch = &anim->channels[c];
        if (ch->node == node && ch->path == path && ch->keys.count > 0) return ch;
    }
    return nullptr;
}

// Part absolute, part relative: 0.0001 at x = 0, 0.0002 at 1 and 0.0101 at 100, so rounding in
// large scales does not count as a difference.
static f32 anim_scale_tolerance(f32 x) {
    return (fabsf(x) + 1.0f) * 1e-4f;
}

// One channel must show both properties, though not in one key: (1,1,1) then (1,2,1) qualifies, a
// constant (1,2,1) is only non-uniform, and (1,1,1) to (2,2,2) only varies. Without a match *node
// is left untouched.
bool import_find_nonuniform_scale_clip(const GltfImport* import, i32* node) {
    const GltfDocument* doc = &import->doc;
    for (u32 a = 0; a < doc->animation_count; a++)
        for (u32 c = 0; c < doc->animations[a].channel_count; c++) {
            const GltfChannel* ch = &doc->animations[a].channels[c];
            u32 k = ch->keys.count;
            u64 need = (u64)k * 3 * (ch->interpolation == GLTF_INTERP_CUBICSPLINE ? 3 : 1);
            if (ch->path != GLTF_PATH_SCALE || k == 0 || !ch->values.data || ch->values.count < need) continue;
            const f32* first = import_key_value(ch, 3, 0);
            bool nonuniform = false, varies = false;
            for (u32 i = 0; i < k; i++) {
                const f32* v = import_key_value(ch, 3, i);
                f32 hi = fmaxf(v[0], fmaxf(v[1], v[2])), lo = fminf(v[0], fminf(v[1], v[2]));
                if (hi - lo > anim_scale_tolerance(hi)) nonuniform = true;
                for (u32 x = 0; x < 3; x++)
                    if (fabsf(v[x] - first[x]) > anim_scale_tolerance(hi)) varies = true;
            }
            if (nonuniform && varies) {
                if (node) *node = ch->node;
                return true;
            }
        }
    return false;
}

// A channel of another path, without keys or on a node without a valid mesh gives 0 silently; only
// the three reasons below are logged. The first primitive's target count stands for the mesh.
u32 import_bind_weights_channel(const GltfDocument* doc, const GltfChannel* ch, const char* clip_name) {
    if (ch->path != GLTF_PATH_WEIGHTS || ch->keys.count == 0) return 0;
    if (ch->node < 0 || (u32)ch->node >= doc->node_count) return 0;
    const GltfNode* node = &doc->nodes[ch->node];
    if (node->mesh < 0 || (u32)node->mesh >= doc->mesh_count) return 0;
    const GltfMesh* mesh = &doc->meshes[node->mesh];
    const char* reason = nullptr;
    u32 targets = mesh->primitive_count ? mesh->primitives[0].target_count : 0;
    if (targets == 0) {
        reason = "its mesh has no morph targets";
    } else if (targets != mesh->target_name_count) {
        reason = "its mesh has no targetNames to bind by";
    } else {
        // 4 targets over 10 keys need 40 values, or 120 with CUBICSPLINE tangents.
        u64 need = (u64)(ch->interpolation == GLTF_INTERP_CUBICSPLINE ? 3 : 1) * ch->keys.count * targets;
        if (ch->values.data && ch->values.count >= need) return targets;
        reason = "it has fewer values than keys x targets";
    }
    if (clip_name)
        QV_LOG_WARN("assets", "glb: clip '%' drops the weights channel on node '%': %", clip_name,
                    node->name ? node->name : "?", reason);
    return 0;
}

bool import_read_animations(GltfImport* import, Allocator* allocator, ImportedClipList* clips) {
    memset(clips, 0, sizeof *clips);
    GltfDocument* doc = &import->doc;
    if (doc->animation_count == 0) return true;
    if (doc->skin_count) {
        u32 joints = 0;
        if (!import_skins_unified(doc, &joints)) return import_fail(import, allocator, "its skins were not unified");
    }
    AnimatedNodeSet set;
    if (!import_animated_nodes(import, allocator, &set))
        return import_fail(import, allocator, "its skins were not unified");
    clips->items = (ImportedClip*)array_grow(nullptr, &clips->capacity, doc->animation_count, sizeof(ImportedClip), 0,
                                             allocator, 1);
    for (u32 a = 0; a < doc->animation_count; a++) {
        char message[QV_IMPORT_ERROR_MAX];
        // Loading fills the channels' key and value arrays, which the resampling below reads.
        if (!gltf_load_animation(doc, a, allocator)) {
            fmt_buf(message, sizeof message, "animation % could not be read", FMT_ARGS(a));
            return import_fail(import, allocator, message);
        }
        char name[QV_CLIP_NAME_MAX];
        // The one file-name rule of the import (a name it refuses becomes "animation").
        const char* source = doc->animations[a].name;
        if (!source || !import_sanitize_name(name, sizeof name, source, (u32)strlen(source)))
            memcpy(name, "animation", 10);
        // The lambda captures nothing, so its data travels through the user pointer. Clips lie
        // beside the model, so the stem, the model's file stem and earlier clips' names are all
        // taken; a second "Walk" must not replace the first one's file.
        struct Earlier {
            const char* stem;
            char model[QV_IMPORT_NAME_CUT + 1];  // the model's own file, beside the clips
            const ImportedClipList* clips;
        } earlier = {import->stem, {}, clips};
        import_model_file_stem(earlier.model, import->stem);
        import_unique_name(
            name, a,
            [](void* user, const char* candidate) {
                const Earlier* e = (const Earlier*)user;
                if (strcmp(candidate, e->stem) == 0 || strcmp(candidate, e->model) == 0) return true;
                for (u32 c = 0; c < e->clips->count; c++)
                    if (strcmp(candidate, e->clips->items[c].name) == 0) return true;
                return false;
            },
            &earlier);
        ImportedClip clip = {};
        u32 nlen = (u32)strlen(name);
        char* stored = (char*)allocator->alloc(allocator->user, nlen + 1, 1, 0);
        memcpy(stored, name, nlen + 1);
        clip.name = stored;
        if (!glb_clip_resample(import, a, &set, import->scale, allocator, &clip.blob, &clip.size)) {
            fmt_buf(message, sizeof message, "animation % could not be encoded", FMT_ARGS(a));
            return import_fail(import, allocator, message);
        }
        if (clips->count == clips->capacity)
            clips->items = (ImportedClip*)array_grow(clips->items, &clips->capacity, clips->count + 1,
                                                     sizeof(ImportedClip), 0, allocator, 1);
        clips->items[clips->count++] = clip;
    }
    return true;
}
