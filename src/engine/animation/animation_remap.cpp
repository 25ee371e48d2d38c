// animation_remap.cpp: binding a clip to a model by name: model joints to clip joints (with the
// model's rest pose for the joints the clip does not drive) and clip curves to morph targets.
#include <string.h>

#include "engine/animation/animation.h"
#include "engine/animation/internal/animation_model.h"
#include "lib/checksum.h"
#include "lib/thread_context.h"
#include "os/os_log.h"

// Matches the joints and curves of a clip to a model by name and stores the result as index maps,
// in which -1 means no counterpart. Creating a remap first maps joints, discarding the map when
// every index agrees, then takes the model's bind pose as the rest pose for undriven joints, and
// last maps the curves. A null remap covers both a clip that needs none and a failed allocation;
// sampling then uses the clip's own order. The record and its arrays come from the caller's
// allocator and must go back to the same one through animation_remap_destroy.
const char* animation_name_tail(const char* name) {
    if (!name) return nullptr;
    const char* tail = name;
    for (const char* p = name; *p; p++)
        if (*p == ':' || *p == '|') tail = p + 1;
    return tail;
}

bool animation_names_match(const char* a, const char* b) {
    if (!a || !b) return false;
    // The tail is what follows the last ':' or '|', so "rigA:Hips" matches "Hips" and also
    // "rigB|Hips".
    return strcmp(a, b) == 0 || strcmp(animation_name_tail(a), animation_name_tail(b)) == 0;
}

static const BlendshapeTarget* mesh_targets(const MeshBlobAsset* mesh, u32* count) {
    return animation_blob_array<BlendshapeTarget>(&mesh->blendshape_targets, "BlendshapeTarget", count);
}

u32 model_blendshape_target_count(const ModelBlobAsset* model) {
    if (!model) return 0;
    ModelView m = animation_model_view(model);
    u32 total = 0;
    for (u32 i = 0; i < m.mesh_count; i++) total += blob_ptr_count(&m.meshes[i].blendshape_targets);
    return total;
}

i32* animation_remap_bind_curves(Allocator* allocator, const AnimationBlobAsset* clip, const ModelBlobAsset* model,
                                 u32* out_bound_count) {
    *out_bound_count = 0;
    u32 L = clip->curve_count, name_count = 0;
    const StringBlob* names = animation_blob_array<StringBlob>(&clip->curve_names, "StringBlob", &name_count);
    // Names come in pairs, mesh then target, so L curves need 2 x L entries; the product is taken
    // in 64 bits so it cannot wrap.
    if (L == 0 || name_count < 2ull * L) return nullptr;
    i32* map = (i32*)allocator->alloc(allocator->user, (u64)L * sizeof(i32), 4, 1);
    if (!map) return nullptr;
    ModelView m = animation_model_view(model);
    u32 target_count = model_blendshape_target_count(model);
    struct TargetRow {
        const char* name;
        u32 hash;
        u32 mesh;
    };
    Arena* scratch = temp_arena_get(allocator_arena(allocator));
    TempScope scope = temp_scope_begin(scratch);
    TargetRow* rows = arena_push_array(scratch, TargetRow, target_count ? target_count : 1);
    // t numbers the targets of all meshes in one run, and the curve map stores that number. If
    // mesh 0 has 3 targets, the first target of mesh 1 is 3. The order must agree with the model's
    // weight array.
    for (u32 i = 0, t = 0; i < m.mesh_count; i++) {
        u32 n = 0;
        const BlendshapeTarget* targets = mesh_targets(m.meshes + i, &n);
        for (u32 k = 0; k < n; k++, t++) {
            rows[t].name = targets[k].name.len ? blob_string_text(&targets[k].name) : nullptr;
            rows[t].hash = rows[t].name ? fnv1a32_cstr(rows[t].name) : 0;
            rows[t].mesh = i;
        }
    }
    u32 unbound = 0;
    const char* first_unbound = nullptr;
    for (u32 i = 0; i < L; i++) {
        const char* mesh_name = animation_name_at(names, 2 * i);
        const char* target_name = animation_name_at(names, 2 * i + 1);
        // A match on both mesh and target name wins at once. Failing that, the target name alone
        // is enough if exactly one target bears it: a curve for "Head", "smile" binds to the only
        // "smile" on mesh "Face", but stays -1 if "Teeth" has one too.
        i32 bound = -1, only = -1;
        u32 candidates = 0;
        u32 hash = target_name ? fnv1a32_cstr(target_name) : 0;
        for (u32 t = 0; target_name && t < target_count; t++) {
            // The hash rejects most rows cheaply; strcmp still has to confirm, because different
            // names can share a hash.
            if (rows[t].hash != hash || !rows[t].name || strcmp(rows[t].name, target_name) != 0) continue;
            const MeshBlobAsset* mesh = m.meshes + rows[t].mesh;
            const char* own = mesh->name.len ? blob_string_text(&mesh->name) : nullptr;
            if (mesh_name && own && strcmp(own, mesh_name) == 0) {
                bound = (i32)t;
                break;
            }
            candidates++;
            only = (i32)t;
        }
        if (bound < 0 && candidates == 1) bound = only;
        map[i] = bound;
        if (bound >= 0) {
            (*out_bound_count)++;
        } else if (unbound++ == 0) {
            first_unbound = target_name;
        }
    }
    temp_scope_end(scope);
    if (unbound)
        QV_LOG_WARN("animation", "animation: % of % clip curves bind to no morph target of the model (first: '%')",
                    unbound, L, first_unbound ? first_unbound : "?");
    return map;
}

// A remap the allocator has no room for: the clip then plays as if it matched the model.
static AnimationRemap* animation_remap_refused(u32 joints) {
    QV_LOG_ERROR("animation", "animation: no memory for the remap of a clip onto a model of % joints", joints);
    return nullptr;
}

AnimationRemap* animation_remap_create(Allocator* allocator, const AnimationBlobAsset* clip,
                                       const ModelBlobAsset* model) {
    if (!allocator || !clip || !model) return nullptr;
    ModelView m = animation_model_view(model);
    u32 J = m.joint_count, clip_name_count = 0;
    const StringBlob* clip_names = animation_blob_array<StringBlob>(&clip->joint_names, "StringBlob", &clip_name_count);
    i32* joint_map = (i32*)allocator->alloc(allocator->user, (u64)(J ? J : 1) * sizeof(i32), 4, 1);
    if (!joint_map) return animation_remap_refused(J);
    // Equal joint counts are required as well as equal indices; otherwise a model with fewer
    // joints than the clip could pass as identical.
    bool identity = J == clip->joint_count;
    for (u32 i = 0; i < J; i++) {
        joint_map[i] = -1;
        const char* name = i < m.joint_name_count ? animation_name_at(m.joint_names, i) : nullptr;
        for (u32 d = 0; name && d < clip->joint_count && d < clip_name_count; d++)
            if (animation_names_match(name, animation_name_at(clip_names, d))) {
                // The first clip joint that matches wins, and several model joints may map to the
                // same clip joint.
                joint_map[i] = (i32)d;
                break;
            }
        if (joint_map[i] != (i32)i) identity = false;
    }
    // A null joint map tells animation_sample_state that the orders agree, which spares it a
    // scratch copy. Without curves there is nothing left to remap, so no record is made at all.
    if (identity) {
        allocator->free(allocator->user, joint_map);
        joint_map = nullptr;
        if (clip->curve_count == 0) return nullptr;
    }
    AnimationRemap* remap = (AnimationRemap*)allocator->alloc(allocator->user, sizeof(AnimationRemap), 8, 1);
    if (!remap) {
        if (joint_map) allocator->free(allocator->user, joint_map);
        return animation_remap_refused(J);
    }
    remap->joint_map = joint_map;
    if (joint_map) {
        remap->rest_pose = (JointPose*)allocator->alloc(allocator->user, (u64)(J ? J : 1) * sizeof(JointPose), 16, 1);
        if (!remap->rest_pose) {
            // Destroy reads every pointer of the record, and curve_map has not been assigned yet,
            // so the record must start out zeroed.
            animation_remap_destroy(allocator, remap);
            return animation_remap_refused(J);
        }
        // Joints mapped to -1 take their pose from here when sampling.
        animation_model_bind_pose(model, remap->rest_pose, J);
    }
    remap->joint_count = J;
    remap->curve_count = clip->curve_count;
    // A null curve map does not fail the remap: the joints still work, and the bound count of 0
    // turns curve sampling off.
    remap->curve_map = animation_remap_bind_curves(allocator, clip, model, &remap->bound_curve_count);
    return remap;
}

void animation_remap_destroy(Allocator* allocator, AnimationRemap* remap) {
    if (!remap) return;
    // The arrays go before the record, since their pointers are stored in it.
    if (remap->joint_map) allocator->free(allocator->user, remap->joint_map);
    if (remap->rest_pose) allocator->free(allocator->user, remap->rest_pose);
    if (remap->curve_map) allocator->free(allocator->user, remap->curve_map);
    allocator->free(allocator->user, remap);
}
