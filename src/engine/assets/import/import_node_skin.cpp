// import_node_skin.cpp: joint choice, the synthesized skin and the merge of node-animated meshes.
#include "engine/assets/import/import_node_skin.h"

#include <math.h>
#include <string.h>

#include "engine/assets/import/import_anim.h"
#include "engine/assets/import/import_primitive.h"
#include "lib/memory.h"
#include "lib/thread_context.h"
#include "os/os_log.h"

namespace {

// For log text only: an index outside the node table, -1 included, or a node without a name reads
// as "?".
const char* nskin_name(const GltfDocument* doc, i32 node) {
    return node >= 0 && (u32)node < doc->node_count && doc->nodes[node].name ? doc->nodes[node].name : "?";
}

// A size of 0 becomes 4 bytes, so an empty list still gets a block. Callers in this file leave
// some fields unwritten, such as three of the four joint weights per vertex, and count on them
// being zero.
void* nskin_alloc(Allocator* a, u64 size) {
    return a->alloc(a->user, size ? size : 4, 16, 1);
}

// Scales three floats to length 1. A zero vector stays zero, since dividing by its length would
// give NaN.
void nskin_unit(f32* v) {
    f32 len = sqrtf(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    if (len > 0.0f)
        for (u32 i = 0; i < 3; i++) v[i] /= len;
}

}  // namespace

// Marks the nodes that must become joints, adds their ancestors and numbers them parent before
// child. The joint list and node_to_joint (-1 for a node that is no joint) come from the caller's
// allocator. On null, count is 0 and the map is null: nothing to mark, too many joints, or a loop
// in the parent links.
u32* import_synthesize_joints(const GltfImport* import, const char* name, bool whole_subtree, Allocator* allocator,
                              u32* count, i32** node_to_joint) {
    const GltfDocument* doc = &import->doc;
    const u32 N = doc->node_count;
    *count = 0;
    *node_to_joint = nullptr;
    // The output's arena is passed in so that scratch can come from another one: the scope ends
    // after joints and map are allocated, and must not take them with it.
    TempScope scope = temp_scope_begin(temp_arena_get(allocator_arena(allocator)));
    // 0 is no joint, 1 is a node wanted for itself, 2 is a node that is only an ancestor of one.
    u8* marked = arena_push_array(scope.arena, u8, N + 1);
    for (u32 a = 0; a < doc->animation_count; a++)
        for (u32 c = 0; c < doc->animations[a].channel_count; c++) {
            i32 v = doc->animations[a].channels[c].node;
            if (v >= 0 && (u32)v < N) marked[v] = 1;
        }
    for (u32 v = 0; v < N; v++)
        if (doc->nodes[v].mesh >= 0) marked[v] = 1;
    // Finds the lowest node above all marked ones by climbing from the current candidate until it
    // covers the next marked node, then marks its whole subtree, so nodes that no channel moves
    // become joints too.
    if (whole_subtree) {
        i32 candidate = -1;
        for (u32 v = 0; v < N; v++) {
            if (!marked[v]) continue;
            if (candidate < 0) {
                candidate = (i32)v;
                continue;
            }
            // The step count stops a climb through looping parent links. With N = 3, the fourth
            // test compares 3 < 3, fails and leaves steps at 4, which the check after the loop
            // sees as above N.
            u32 steps = 0;
            while (candidate >= 0 && !import_node_is_ancestor(import, candidate, (i32)v) && steps++ < N)
                candidate = doc->nodes[candidate].parent;
            // No shared ancestor was reached, so the search restarts from this node.
            if (candidate < 0 || steps > N) candidate = (i32)v;
        }
        for (u32 v = 0; candidate >= 0 && v < N; v++)
            if (import_node_is_ancestor(import, candidate, (i32)v)) marked[v] = 1;
    }
    for (u32 v = 0; v < N; v++) {
        // Walks start only from nodes marked 1, as one marked 2 already had its ancestors covered
        // by the walk that marked it. With a chain 0 > 1 > 2 and a mesh on node 2, the marks end
        // as 2, 2, 1 and the total is 3.
        if (marked[v] != 1) continue;
        i32 p = doc->nodes[v].parent;
        for (u32 steps = 0; p >= 0 && (u32)p < N && steps < N; steps++, p = doc->nodes[p].parent)
            if (!marked[p]) marked[p] = 2;  // an ancestor; its own ancestors follow on this walk
    }
    u32 total = 0;
    for (u32 v = 0; v < N; v++) total += marked[v] ? 1 : 0;
    if (total == 0) {
        temp_scope_end(scope);
        return nullptr;
    }
    if (total > QV_SYNTH_JOINTS_MAX) {
        QV_LOG_ERROR("assets", "glb: % would synthesize % joints (max 255)", name, total);
        temp_scope_end(scope);
        return nullptr;
    }
    u32* joints = (u32*)nskin_alloc(allocator, 4ull * total);
    i32* map = (i32*)nskin_alloc(allocator, 4ull * (N + 1));
    for (u32 v = 0; v < N; v++) map[v] = -1;
    u32 placed = 0;
    // A node waits until its marked parent has a number, so a parent's joint index is always below
    // its child's. If node 0 is the child of root 2, the first pass skips 0 and places 2 as joint
    // 0, and the second places 0 as joint 1: joints = {2, 0}.
    for (u32 pass = 0; pass < N && placed < total; pass++)
        for (u32 v = 0; v < N; v++) {
            if (!marked[v] || map[v] >= 0) continue;
            i32 p = doc->nodes[v].parent;
            if (p >= 0 && (u32)p < N && marked[p] && map[p] < 0) continue;
            map[v] = (i32)placed;
            joints[placed++] = v;
        }
    temp_scope_end(scope);
    // Every pass places at least one joint unless the remaining nodes wait on each other, so
    // falling short means the parent links loop.
    if (placed < total) return nullptr;
    *count = total;
    *node_to_joint = map;
    return joints;
}

// Makes the nodes' present pose the bind pose: each inverse bind matrix is the inverse of the
// joint's world matrix, so in that pose joint times inverse bind is the identity, and vertices are
// expected in world space. Node transforms must be final before the call. It replaces the
// document's skin list, so callers first check that there is none.
void import_synthesize_skin(GltfDocument* doc, const u32* joints, u32 count, Allocator* allocator) {
    GltfSkin* skin = (GltfSkin*)nskin_alloc(allocator, sizeof(GltfSkin));
    static char name[] = "synthesized";
    skin->name = name;
    skin->joint_count = skin->inverse_bind_count = count;
    skin->joints = (u32*)nskin_alloc(allocator, 4ull * count);
    skin->inverse_bind_matrices = (f32*)nskin_alloc(allocator, 64ull * count);
    memcpy(skin->joints, joints, 4ull * count);
    for (u32 k = 0; k < count; k++) {
        mat4 w = import_node_world_matrix(doc, joints[k]), inv = mat4_inverse(&w);
        memcpy(skin->inverse_bind_matrices + 16ull * k, inv.m, 64);
    }
    // import_synthesize_joints marks ancestors up to the root, so joint 0 of its list has no
    // parent in a well-formed tree and this gives -1.
    skin->skeleton = count && joints[0] < doc->node_count ? doc->nodes[joints[0]].parent : -1;
    doc->skins = skin;
    doc->skin_count = 1;
}

// For a file with clips but neither mesh nor skin. With no mesh nodes to mark, the joints come
// from the animated nodes and the subtree around them.
bool import_synthesize_skin_for_clips(GltfImport* import, Allocator* allocator) {
    GltfDocument* doc = &import->doc;
    if (doc->skin_count || doc->mesh_count || !doc->animation_count || !doc->node_count) return false;
    u32 count = 0;
    i32* map = nullptr;
    u32* joints = import_synthesize_joints(import, import->stem, true, allocator, &count, &map);
    if (!joints) return false;
    import_synthesize_skin(doc, joints, count, allocator);
    return true;
}

namespace {

// What the single merged primitive must carry: a stream is wanted as soon as one source primitive
// has it, and vertices from the others get a default value.
struct MergeStreams {
    bool tangents, uv0, uv1, colors;
    i32 material;
};

MergeStreams nskin_streams(const GltfDocument* doc) {
    MergeStreams s = {false, false, false, false, -1};
    for (u32 m = 0; m < doc->mesh_count; m++)
        for (u32 p = 0; p < doc->meshes[m].primitive_count; p++) {
            const GltfPrimitive* prim = &doc->meshes[m].primitives[p];
            s.tangents |= prim->tangents.count != 0;
            s.uv0 |= prim->texcoord0.count != 0;
            s.uv1 |= prim->texcoord1.count != 0;
            s.colors |= prim->colors.count != 0;
            // A primitive holds one material, so the first one found wins: materials -1, 4, 2 give
            // 4.
            if (s.material < 0 && prim->material != -1) s.material = prim->material;
        }
    return s;
}

// Element i of a stream of n components, or the fallback when the stream is too short.
void nskin_copy(const GltfFloatArray* a, u32 i, u32 n, const f32* fallback, f32* out) {
    // The stream's count is in floats, not elements: element 2 of a 3-component stream needs 9, so
    // a count of 8 takes the fallback.
    if (a->data && (u64)(i + 1) * n <= a->count)
        memcpy(out, a->data + (u64)i * n, n * sizeof(f32));
    else
        memcpy(out, fallback, n * sizeof(f32));
}

void nskin_alloc_stream(GltfFloatArray* a, u32 count, Allocator* allocator) {
    a->count = count;
    a->data = (f32*)nskin_alloc(allocator, 4ull * count);
}

}  // namespace

// Turns meshes moved by animated nodes into one skinned mesh. Each vertex is baked into world
// space and bound with full weight to the joint of the node that carried it. On true, the
// document's meshes, nodes and skins are replaced; on false, no merge took place.
bool import_skin_node_animation(GltfImport* import, Allocator* allocator) {
    GltfDocument* doc = &import->doc;
    const char* model = import->stem;
    if (doc->skin_count || !doc->animation_count || !doc->node_count || !doc->mesh_count) return false;
    for (u32 a = 0; a < doc->animation_count; a++)
        if (!gltf_load_animation(doc, a, allocator)) return false;
    i32 node = -1;
    if (import_find_nonuniform_scale_clip(import, &node)) {
        QV_LOG_WARN("assets",
                    "glb: % animates non-uniform scale on node '%'; imported as static (joint poses carry uniform "
                    "scale only)",
                    model, nskin_name(doc, node));
        return false;
    }
    const u32 N = doc->node_count;
    TempScope scope = temp_scope_begin(temp_arena_get(allocator_arena(allocator)));
    u8* constant_scale = arena_push_array(scope.arena, u8, N + 1);
    f32* held_scale = arena_push_array(scope.arena, f32, 3ull * N + 3);
    for (u32 v = 0; v < N; v++) {
        f32* s = held_scale + 3ull * v;
        if (!import_constant_node_scale(import, v, s)) continue;
        constant_scale[v] = 1;
        for (u32 a = 0; a < doc->animation_count; a++)
            for (u32 c = 0; c < doc->animations[a].channel_count; c++) {
                GltfChannel* ch = &doc->animations[a].channels[c];
                // Unbinds the channel. This must come before the joints are chosen: a node
                // animated by nothing else is then no longer marked on account of this channel.
                if (ch->path == GLTF_PATH_SCALE && ch->node == (i32)v) ch->node = -1;
            }
        QV_LOG_INFO("assets", "glb: % node '%' has constant non-uniform scale (%, %, %); baked into the bind pose",
                    model, nskin_name(doc, (i32)v), s[0], s[1], s[2]);
    }
    u32 joint_count = 0;
    i32* joint_of = nullptr;
    u32* joints = import_synthesize_joints(import, model, false, allocator, &joint_count, &joint_of);
    if (!joints) {
        temp_scope_end(scope);
        return false;
    }
    // Summed in 64 bits so that the limits below are tested before anything is narrowed to u32. A
    // mesh used by two nodes counts twice, because each use is baked with its own transform.
    u64 V = 0, I = 0;
    for (u32 v = 0; v < N; v++) {
        i32 m = doc->nodes[v].mesh;
        if (m < 0 || (u32)m >= doc->mesh_count || joint_of[v] < 0) continue;
        for (u32 p = 0; p < doc->meshes[m].primitive_count; p++) {
            const GltfPrimitive* prim = &doc->meshes[m].primitives[p];
            // Mode 4 is a triangle list. The node and mode tests here must match those of the fill
            // loop below, which writes into buffers sized from these sums.
            if (prim->mode != 4) continue;
            if (prim->target_count) {
                QV_LOG_ERROR("assets", "glb: % has morph targets on a node-animated mesh; cannot merge for skinning",
                             model);
                temp_scope_end(scope);
                return false;
            }
            V += prim->vertex_count;
            I += prim->index_count;
        }
    }
    // The limits keep the u32 sizes below from wrapping: at most 268435455 vertices, so 16 bytes
    // for each still fit, and 1073741823 indices of 4 bytes.
    if (V == 0 || I == 0 || V > 0xFFFFFFFFull / 16 || I > 0xFFFFFFFFull / 4) {
        temp_scope_end(scope);
        return false;
    }
    // The scale every frame of the clips holds is the one the bind pose takes, not the node's own.
    for (u32 v = 0; v < N; v++)
        if (constant_scale[v] && !doc->nodes[v].has_matrix) memcpy(doc->nodes[v].scale, held_scale + 3ull * v, 12);
    MergeStreams want = nskin_streams(doc);
    GltfPrimitive* merged = (GltfPrimitive*)nskin_alloc(allocator, sizeof(GltfPrimitive));
    merged->mode = 4;
    // The merged vertex count can exceed what 16-bit indices reach; import_split_primitive cuts
    // such a primitive into pieces later.
    merged->index32 = 1;
    merged->vertex_count = (u32)V;
    merged->index_count = (u32)I;
    merged->material = want.material;
    nskin_alloc_stream(&merged->positions, (u32)V * 3, allocator);
    nskin_alloc_stream(&merged->normals, (u32)V * 3, allocator);
    nskin_alloc_stream(&merged->weights, (u32)V * 4, allocator);
    if (want.tangents) nskin_alloc_stream(&merged->tangents, (u32)V * 4, allocator);
    if (want.uv0) nskin_alloc_stream(&merged->texcoord0, (u32)V * 2, allocator);
    if (want.uv1) nskin_alloc_stream(&merged->texcoord1, (u32)V * 2, allocator);
    if (want.colors) nskin_alloc_stream(&merged->colors, (u32)V * 4, allocator);
    merged->joint_count = (u32)V * 4;
    merged->joints = (u16*)nskin_alloc(allocator, 8 * V);
    merged->index_data_size = (u32)I * 4;
    merged->index_data = nskin_alloc(allocator, 4 * I);
    u32* indices = (u32*)merged->index_data;

    static const f32 up[3] = {0, 1, 0}, tangent[4] = {1, 0, 0, 1}, zero2[2] = {0, 0}, white[4] = {1, 1, 1, 1};
    u32 base = 0, at = 0;
    for (u32 v = 0; v < N; v++) {
        i32 m = doc->nodes[v].mesh;
        if (m < 0 || (u32)m >= doc->mesh_count || joint_of[v] < 0) continue;
        mat4 w = import_node_world_matrix(doc, v), r;
        f32 column3[4], c[3];
        mat4_split(&w, column3, &r, c);
        // An odd number of negative axis scales mirrors the mesh, which reverses triangle winding
        // and tangent handedness.
        bool flip = c[0] * c[1] * c[2] < 0.0f;
        for (u32 p = 0; p < doc->meshes[m].primitive_count; p++) {
            const GltfPrimitive* prim = &doc->meshes[m].primitives[p];
            if (prim->mode != 4) continue;
            for (u32 i = 0; i < prim->vertex_count; i++) {
                u32 o = base + i;
                f32 pos[3] = {0, 0, 0}, n[3], out[3];
                nskin_copy(&prim->positions, i, 3, pos, pos);
                mat4_transform(&w, pos, 1.0f, merged->positions.data + 3ull * o);
                if (prim->normals.count) {
                    nskin_copy(&prim->normals, i, 3, up, n);
                    f32 scaled[3];
                    // Normals take the inverse scale to stay perpendicular to a stretched surface.
                    // With scale (2, 1, 1), (0.707, 0.707, 0) becomes (0.354, 0.707, 0), and
                    // (0.447, 0.894, 0) once normalised. A zero scale axis contributes 0 instead
                    // of an infinity.
                    for (u32 k = 0; k < 3; k++) scaled[k] = c[k] != 0.0f ? n[k] / c[k] : 0.0f;
                    mat4_transform(&r, scaled, 0.0f, out);
                    nskin_unit(out);
                } else {
                    memcpy(out, up, sizeof out);
                }
                memcpy(merged->normals.data + 3ull * o, out, sizeof out);
                if (want.tangents) {
                    f32 t[4];
                    nskin_copy(&prim->tangents, i, 4, tangent, t);
                    f32* dst = merged->tangents.data + 4ull * o;
                    if (prim->tangents.count) {
                        // A tangent lies in the surface, so unlike the normal it goes through the
                        // full matrix, scale included.
                        mat4_transform(&w, t, 0.0f, dst);
                        nskin_unit(dst);
                        dst[3] = flip ? -t[3] : t[3];  // a mirror reverses the bitangent cross(N, T) * w
                    } else {
                        memcpy(dst, tangent, sizeof tangent);
                    }
                }
                if (want.uv0) nskin_copy(&prim->texcoord0, i, 2, zero2, merged->texcoord0.data + 2ull * o);
                if (want.uv1) nskin_copy(&prim->texcoord1, i, 2, zero2, merged->texcoord1.data + 2ull * o);
                if (want.colors) nskin_copy(&prim->colors, i, 4, white, merged->colors.data + 4ull * o);
                // Only the first of the four influences is written. The cast fits because
                // import_synthesize_joints caps the joint count.
                merged->joints[4ull * o] = (u16)joint_of[v];
                merged->weights.data[4ull * o] = 1.0f;
            }
            for (u32 t = 0; t + 3 <= prim->index_count; t += 3) {
                u32 a = import_primitive_index(prim, t), b = import_primitive_index(prim, t + 1),
                    cc = import_primitive_index(prim, t + 2);
                // A triangle naming a vertex the primitive does not have is left out.
                if (a >= prim->vertex_count || b >= prim->vertex_count || cc >= prim->vertex_count) continue;
                indices[at++] = base + a;
                // Swapping two corners restores the winding of a mirrored mesh: with base 100,
                // triangle 0, 1, 2 is stored as 100, 102, 101.
                indices[at++] = base + (flip ? cc : b);
                indices[at++] = base + (flip ? b : cc);
            }
            base += prim->vertex_count;
        }
    }
    // Left-out triangles and leftover indices that fill no triangle make this lower than the count
    // reserved.
    merged->index_count = at;
    // The vertices now contain the held scale and its channels are unbound, so these nodes go to
    // unit scale before the inverse bind matrices are taken. Doing this before the bake would lose
    // the scale.
    for (u32 v = 0; v < N; v++)
        if (constant_scale[v]) doc->nodes[v].scale[0] = doc->nodes[v].scale[1] = doc->nodes[v].scale[2] = 1.0f;
    import_synthesize_skin(doc, joints, joint_count, allocator);

    GltfMesh* mesh = (GltfMesh*)nskin_alloc(allocator, sizeof(GltfMesh));
    mesh->name = doc->meshes[0].name;
    mesh->primitives = merged;
    mesh->primitive_count = 1;
    doc->meshes = mesh;
    doc->mesh_count = 1;
    // The old nodes keep their indices, so joints, channels and parent links remain valid; the new
    // mesh node goes at the end, at index N.
    GltfNode* nodes = (GltfNode*)nskin_alloc(allocator, sizeof(GltfNode) * (N + 1ull));
    memcpy(nodes, doc->nodes, sizeof(GltfNode) * N);
    // The old mesh indices refer to the list just replaced, and their geometry now lives in the
    // merged mesh.
    for (u32 v = 0; v < N; v++) nodes[v].mesh = -1;
    GltfNode* added = &nodes[N];
    static char added_name[] = "skinned_mesh";
    added->name = added_name;
    // Identity rotation and unit scale: the vertices are already in world space, so the mesh node
    // must add no transform of its own.
    added->rotation[3] = 1.0f;
    added->scale[0] = added->scale[1] = added->scale[2] = 1.0f;
    added->mesh = 0;
    added->skin = 0;
    added->parent = doc->skins[0].skeleton;
    doc->nodes = nodes;
    doc->node_count = N + 1;
    temp_scope_end(scope);
    QV_LOG_INFO("assets", "glb: % -> synthesized skin (% joints, % verts, % tris)", model, joint_count, V, at / 3);
    return true;
}
