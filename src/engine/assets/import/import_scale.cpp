// import_scale.cpp: import scale, baked static meshes and the animated node sets.
#include "engine/assets/import/import_scale.h"

#include <math.h>
#include <string.h>

#include "engine/assets/import/import_primitive.h"
#include "engine/assets/import/import_skins.h"
#include "lib/memory.h"
#include "lib/thread_context.h"
#include "os/os_log.h"

// Lengths are scaled at their source, so transforms computed afterwards come out scaled too;
// normals and tangents hold no length and stay as they are. With scale 0.01, an unrotated joint at
// world x = 200 moves to 2 and its inverse bind goes from -200 to -2, so their product is still
// the identity.
void import_apply_scale(GltfImport* import, f32 scale) {
    // The negated comparison also catches NaN, for which scale > 0 is false; a test for scale <= 0
    // would let it through.
    if (!(scale > 0.0f) || scale == 1.0f) return;
    GltfDocument* doc = &import->doc;
    auto scale_array = [scale](GltfFloatArray* a) {
        for (u32 i = 0; a->data && i < a->count; i++) a->data[i] *= scale;
    };
    for (u32 m = 0; m < doc->mesh_count; m++)
        for (u32 p = 0; p < doc->meshes[m].primitive_count; p++) {
            GltfPrimitive* prim = &doc->meshes[m].primitives[p];
            scale_array(&prim->positions);
            for (u32 t = 0; t < prim->target_count; t++) scale_array(&prim->targets[t].positions);
        }
    for (u32 n = 0; n < doc->node_count; n++) {
        GltfNode* node = &doc->nodes[n];
        // In the column-major matrix the translation sits in elements 12 to 14, so both ways of
        // storing a node transform end as three floats at t.
        f32* t = node->has_matrix ? node->matrix + 12 : node->translation;
        for (u32 i = 0; i < 3; i++) t[i] *= scale;
    }
    for (u32 s = 0; s < doc->skin_count; s++) {
        GltfSkin* skin = &doc->skins[s];
        for (u32 k = 0; skin->inverse_bind_matrices && k < skin->inverse_bind_count; k++)
            for (u32 i = 12; i < 15; i++) skin->inverse_bind_matrices[16ull * k + i] *= scale;
    }
}

// count is in vec3s, unlike the float counts in the array structs, hence the division by 3 in
// scale_bake_primitive. The w of 0 drops the translation, which suits morph deltas: they are
// differences of positions.
void mat3_transform_array(f32* array, u32 count, const mat4* m) {
    for (u64 i = 0; array && i + 3 <= (u64)count * 3; i += 3) {
        f32 out[3];
        mat4_transform(m, array + i, 0.0f, out);
        memcpy(array + i, out, sizeof out);
    }
}

namespace {

void scale_unit(f32* v, u32 n) {
    f32 len = sqrtf(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    if (len > 0.0f && n)
        for (u32 i = 0; i < 3; i++) v[i] /= len;
}

// R x (v / s) per vec3, made unit when `unit`.
void scale_inverse_dirs(f32* data, u32 count, u32 stride, const mat4* rotation, const f32 s[3], bool unit) {
    // With W = R * S, a normal stays perpendicular to its surface under the inverse transpose, R *
    // S^-1. For s = (2, 1, 1), (0.707, 0.707, 0) becomes (0.354, 0.707, 0) before R and has the
    // direction (0.447, 0.894, 0) once made unit. count is in floats here.
    for (u64 i = 0; data && i + 3 <= count; i += stride) {
        f32 v[3], out[3];
        // An axis flattened to scale 0 contributes 0 instead of a division by zero.
        for (u32 k = 0; k < 3; k++) v[k] = s[k] != 0.0f ? data[i + k] / s[k] : 0.0f;
        mat4_transform(rotation, v, 0.0f, out);
        if (unit) scale_unit(out, 1);
        memcpy(data + i, out, sizeof out);
    }
}

// Only the diagonal of r is tested: a rotation with three ones there has no room for other terms.
// The 1e-6 tolerance lets a turn of up to about 0.0014 radians count as none.
bool scale_is_identity(const f32 column3[4], const mat4* r, const f32 s[3]) {
    for (u32 i = 0; i < 3; i++)
        if (fabsf(column3[i]) >= 1e-6f || fabsf(s[i] - 1.0f) > 1e-6f || fabsf(r->m[5 * i] - 1.0f) > 1e-6f) return false;
    return true;
}

void scale_bake_primitive(GltfPrimitive* p, const mat4* w, const mat4* r, const f32 s[3]) {
    for (u64 i = 0; p->positions.data && i + 3 <= p->positions.count; i += 3) {
        f32 out[3];
        mat4_transform(w, p->positions.data + i, 1.0f, out);
        memcpy(p->positions.data + i, out, sizeof out);
    }
    scale_inverse_dirs(p->normals.data, p->normals.count, 3, r, s, true);
    // A mirror reverses every cross product: the bitangent cross(N, T) * w keeps pointing along the
    // mirrored one only when w changes sign with it.
    bool mirror = s[0] * s[1] * s[2] < 0.0f;
    for (u64 i = 0; p->tangents.data && i + 4 <= p->tangents.count; i += 4) {
        f32 out[3];
        // Tangents lie in the surface, so they go through the full matrix rather than the inverse
        // scale used for normals.
        mat4_transform(w, p->tangents.data + i, 0.0f, out);
        scale_unit(out, 1);
        memcpy(p->tangents.data + i, out, sizeof out);
        if (mirror) p->tangents.data[i + 3] = -p->tangents.data[i + 3];
    }
    for (u32 t = 0; t < p->target_count; t++) {
        GltfMorphTarget* target = &p->targets[t];
        mat3_transform_array(target->positions.data, target->positions.count / 3, w);
        mat3_transform_array(target->tangents.data, target->tangents.count / 3, w);
        // Morph normals are deltas whose length matters, so they are not made unit.
        scale_inverse_dirs(target->normals.data, target->normals.count, 3, r, s, false);
    }
    // A mirror turns front faces into back faces; swapping the last two corners, (0, 1, 2) to (0,
    // 2, 1), turns them round again.
    if (mirror && p->index_count >= 3 && p->index_data) {
        u32 tris = p->index_count / 3;
        u32 width = p->index32 ? 4 : 2;
        // Limits the loop to whole triangles the buffer really holds: 5 triangles of 16-bit
        // indices need 30 bytes, so with 20 bytes only 20 / 6 = 3 are flipped.
        if ((u64)tris * 3 * width > p->index_data_size) tris = p->index_data_size / (3 * width);
        for (u32 t = 0; t < tris; t++) {
            if (p->index32) {
                u32* idx = (u32*)p->index_data + 3ull * t;
                u32 x = idx[1];
                idx[1] = idx[2];
                idx[2] = x;
            } else {
                u16* idx = (u16*)p->index_data + 3ull * t;
                u16 x = idx[1];
                idx[1] = idx[2];
                idx[2] = x;
            }
        }
    }
}

void scale_warn_nonuniform(const GltfDocument* doc, u32 node, const char* label) {
    mat4 local = import_node_local_matrix(&doc->nodes[node]);
    f32 l[3];
    mat4_column_scale(&local, l);
    // The tolerance is relative to the x scale: for x = 2, a y of 2.0001 passes and 2.001 warns.
    if (fabsf(l[0] - l[1]) > 1e-4f * fabsf(l[0]) || fabsf(l[0] - l[2]) > 1e-4f * fabsf(l[0]))
        QV_LOG_WARN("assets", "glb: % node '%' has non-uniform scale; clips keep its x scale", label ? label : "?",
                    doc->nodes[node].name ? doc->nodes[node].name : "?");
}

JointPose scale_pose(const mat4* m) {
    Mat4Uniform u = mat4_decompose_uniform(m);
    JointPose pose;
    memcpy(pose.translation, u.translation, sizeof pose.translation);
    memcpy(pose.rotation, u.rotation, sizeof pose.rotation);
    pose.scale = u.scale;
    return pose;
}

}  // namespace

// The node keeps its transform after the bake, so this must run once per document; a second call
// would move the vertices again.
void import_bake_mesh_transforms(GltfImport* import) {
    GltfDocument* doc = &import->doc;
    for (u32 m = 0; m < doc->mesh_count; m++) {
        GltfMesh* mesh = &doc->meshes[m];
        bool skinned = false;
        for (u32 p = 0; p < mesh->primitive_count; p++) skinned |= import_primitive_is_skinned(&mesh->primitives[p]);
        u32 joint = 0;
        mat4 rel;
        // One skinned primitive excludes the whole mesh, since its vertices are placed by the
        // palette. A mesh below a joint must follow that joint, so its vertices stay in local
        // space.
        if (skinned || import_mesh_joint_attachment(import, m, &joint, &rel)) continue;
        i32 node = import_mesh_node(import, m);
        if (node < 0) continue;
        mat4 w = import_node_world_matrix(doc, (u32)node), r;
        f32 column3[4], s[3];
        mat4_split(&w, column3, &r, s);
        // Leaving early keeps vertices bit-exact when there is nothing to move.
        if (scale_is_identity(column3, &r, s)) continue;
        for (u32 p = 0; p < mesh->primitive_count; p++) scale_bake_primitive(&mesh->primitives[p], &w, &r, s);
    }
}

// An empty set gets one spare element per array, but count stays 0, so loops over the set never
// read it.
void import_alloc_node_set(AnimatedNodeSet* set, u32 count, Allocator* allocator) {
    u32 n = count ? count : 1;
    set->count = count;
    set->nodes = (u32*)allocator->alloc(allocator->user, 4ull * n, 4, 1);
    set->rest = (JointPose*)allocator->alloc(allocator->user, sizeof(JointPose) * (u64)n, 4, 1);
    set->parent = (i32*)allocator->alloc(allocator->user, 4ull * n, 4, 1);
}

// Needs set->nodes filled first. With nodes = {7, 3, 5} and node 7 the parent of node 3, parent[1]
// is 0. Only the direct parent counts: a listed grandparent does not stand in for an unlisted
// parent.
void import_link_node_parents(const GltfImport* import, AnimatedNodeSet* set) {
    const GltfDocument* doc = &import->doc;
    for (u32 i = 0; i < set->count; i++) {
        set->parent[i] = -1;
        i32 p = set->nodes[i] < doc->node_count ? doc->nodes[set->nodes[i]].parent : -1;
        for (u32 k = 0; p >= 0 && k < set->count; k++)
            if (set->nodes[k] == (u32)p) {
                set->parent[i] = (i32)k;
                break;
            }
    }
}

void import_animated_node_set(GltfImport* import, AnimatedNodeSet* set, const char* label, Allocator* allocator) {
    const GltfDocument* doc = &import->doc;
    const u32 N = doc->node_count;
    // The set arrays are allocated while this scratch is open and must outlive it, so the scratch
    // arena is picked with the caller's arena given. Marks and depths count on zeroed memory.
    TempScope scope = temp_scope_begin(temp_arena_get(allocator_arena(allocator)));
    u8* marked = arena_push_array(scope.arena, u8, N + 1);
    u32* depth = arena_push_array(scope.arena, u32, N + 1);
    for (u32 a = 0; a < doc->animation_count; a++)
        for (u32 c = 0; c < doc->animations[a].channel_count; c++) {
            i32 v = doc->animations[a].channels[c].node;
            // Ancestors join the set too, since a node's pose is relative to its parent. The climb
            // can stop at a marked node because an earlier channel already took the chain above
            // it.
            for (u32 steps = 0; v >= 0 && (u32)v < N && !marked[v] && steps < N; steps++) {
                marked[v] = 1;
                v = doc->nodes[v].parent;
            }
        }
    u32 count = 0, max_depth = 0;
    for (u32 v = 0; v < N; v++) {
        if (!marked[v]) continue;
        count++;
        i32 p = doc->nodes[v].parent;
        for (u32 steps = 0; p >= 0 && (u32)p < N && steps < N; steps++, p = doc->nodes[p].parent) depth[v]++;
        if (depth[v] > max_depth) max_depth = depth[v];
    }
    import_alloc_node_set(set, count, allocator);
    u32 at = 0;
    // A child is one level deeper than its parent, so filling by depth puts parents first whatever
    // the node indices are. If node 0 is a child of root 3, the list is {3, 0}.
    for (u32 d = 0; d <= max_depth && at < count; d++)
        for (u32 v = 0; v < N; v++)
            if (marked[v] && depth[v] == d) set->nodes[at++] = v;
    temp_scope_end(scope);
    import_link_node_parents(import, set);
    for (u32 i = 0; i < count; i++) {
        mat4 local = import_node_local_matrix(&doc->nodes[set->nodes[i]]);
        set->rest[i] = scale_pose(&local);
        scale_warn_nonuniform(doc, set->nodes[i], label);
    }
}

// Rest poses come from the inverse binds, not the node transforms, so they agree with the pose the
// skin was bound in. joint_count must not exceed the joints of skin 0.
void import_joint_node_set(AnimatedNodeSet* set, GltfImport* import, u32 joint_count, Allocator* allocator) {
    const GltfDocument* doc = &import->doc;
    const GltfSkin* skin = &doc->skins[0];
    import_alloc_node_set(set, joint_count, allocator);
    for (u32 i = 0; i < joint_count; i++) set->nodes[i] = skin->joints[i];
    import_link_node_parents(import, set);
    auto ibm = [skin](u32 k) {
        mat4 m = mat4_identity();
        if (k < skin->inverse_bind_count && skin->inverse_bind_matrices)
            memcpy(m.m, skin->inverse_bind_matrices + 16ull * k, sizeof m.m);
        return m;
    };
    for (u32 i = 0; i < joint_count; i++) {
        mat4 inv = ibm(i), bind = mat4_inverse(&inv), rest = bind;
        i32 p = set->parent[i];
        i32 node_parent = set->nodes[i] < doc->node_count ? doc->nodes[set->nodes[i]].parent : -1;
        if (p >= 0) {
            mat4 parent_ibm = ibm((u32)p);
            // The parent's inverse bind takes the joint's bind into parent space: binds at x = 1
            // and x = 3 give -1 + 3 = 2. The parent position doubles as a palette index because
            // nodes copies the joints in order.
            rest = mat4_mul(&parent_ibm, &bind);
        } else if (node_parent >= 0 && (u32)node_parent < doc->node_count) {
            mat4 world = import_node_world_matrix(doc, (u32)node_parent), inv_world = mat4_inverse(&world);
            // A top joint under a plain node is made relative to that node's world transform;
            // without a parent the bind itself is the rest pose.
            rest = mat4_mul(&inv_world, &bind);
        }
        set->rest[i] = scale_pose(&rest);
        if (set->nodes[i] < doc->node_count) scale_warn_nonuniform(doc, set->nodes[i], import->stem);
    }
}

bool import_animated_nodes(GltfImport* import, Allocator* allocator, AnimatedNodeSet* set) {
    if (import->doc.skin_count) {
        u32 joints = 0;
        // A false return leaves the set unwritten, so the caller must not read it.
        if (!import_skins_unified(&import->doc, &joints)) return false;
        import_joint_node_set(set, import, joints, allocator);
        return true;
    }
    import_animated_node_set(import, set, import->stem, allocator);
    return true;
}
