// import_skins.cpp: skin palette unification, rig node promotion and the palette queries.
#include "engine/assets/import/import_skins.h"

#include <math.h>
#include <string.h>

#include "lib/memory.h"
#include "lib/thread_context.h"
#include "os/os_log.h"

namespace {

bool skins_mesh_has_joints(const GltfMesh* mesh) {
    // Meshes may mix primitives with and without joints; one with joints is enough.
    for (u32 p = 0; p < mesh->primitive_count; p++)
        if (mesh->primitives[p].joints && mesh->primitives[p].joint_count) return true;
    return false;
}

bool skins_is_identity(const mat4* m) {
    mat4 id = mat4_identity();
    return mat4_nearly_equal(m, &id);
}

void skins_unit3(f32* v) {
    f32 len = sqrtf(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    if (len > 0.0f)
        for (u32 i = 0; i < 3; i++) v[i] /= len;
}

// count is in floats. A stride of 4 steps over the tangent's w, which is left as it is.
void skins_rotate_array(f32* data, u32 count, u32 stride, const mat4* m, bool unit) {
    for (u64 i = 0; data && i + 3 <= count; i += stride) {
        f32 out[3];
        mat4_transform(m, data + i, 0.0f, out);
        if (unit) skins_unit3(out);
        memcpy(data + i, out, sizeof out);
    }
}

const char* skins_node_name(const GltfDocument* doc, u32 node) {
    return node < doc->node_count && doc->nodes[node].name ? doc->nodes[node].name : "?";
}

}  // namespace

// Positions use w = 1 and take the translation, directions and morph deltas use w = 0 and do not.
// Deltas are not made unit because their length is the size of the offset.
void import_primitive_transform(GltfPrimitive* p, const mat4* m) {
    for (u64 i = 0; p->positions.data && i + 3 <= p->positions.count; i += 3) {
        f32 out[3];
        mat4_transform(m, p->positions.data + i, 1.0f, out);
        memcpy(p->positions.data + i, out, sizeof out);
    }
    skins_rotate_array(p->normals.data, p->normals.count, 3, m, true);
    skins_rotate_array(p->tangents.data, p->tangents.count, 4, m, true);
    for (u32 t = 0; t < p->target_count; t++) {
        GltfMorphTarget* target = &p->targets[t];
        skins_rotate_array(target->positions.data, target->positions.count, 3, m, false);
        skins_rotate_array(target->normals.data, target->normals.count, 3, m, false);
        skins_rotate_array(target->tangents.data, target->tangents.count, 3, m, false);
    }
}

// Without a named skeleton root, the parent of the first joint stands in for it. The result may be
// -1, which import_chain_reaches_rig never matches because it rejects negative nodes first.
i32 import_rig_root(const GltfDocument* doc) {
    if (doc->skin_count == 0) return -1;
    const GltfSkin* skin = &doc->skins[0];
    if (skin->skeleton >= 0) return skin->skeleton;
    if (skin->joint_count == 0 || skin->joints[0] >= doc->node_count) return -1;
    return doc->nodes[skin->joints[0]].parent;
}

// Climbs from node until it meets a palette node or the rig root, and fails at a node carrying a
// mesh or at the top of the tree. Marks are written only after success, so a failed climb leaves
// none. With joint 5 over 8 over 9, starting at 9 marks 9 and 8 but not 5.
bool import_chain_reaches_rig(const GltfDocument* doc, const i32* node_to_palette, i32 rig_root, i32 node, u8* marks) {
    i32 v = node;
    u32 steps = 0;
    for (;;) {
        if (v < 0 || (u32)v >= doc->node_count) return false;
        // Tested before the mesh check, so a joint that also carries a mesh still counts as
        // reached.
        if (node_to_palette[v] >= 0 || v == rig_root) break;
        // The step count ends the climb if the parents form a cycle.
        if (doc->nodes[v].mesh >= 0 || ++steps > doc->node_count) return false;
        v = doc->nodes[v].parent;
    }
    // Mark the nodes walked before the stop.
    for (i32 m = node; marks && m != v && m >= 0; m = doc->nodes[m].parent) marks[m] = 1;
    return true;
}

// Unified means one skin whose distinct joints come first, followed only by repeats of them.
// Joints {3, 5, 7, 5} pass with a count of 3; {3, 5, 5, 7} fail because 7 is new after a repeat. A
// document without skins passes with 0.
bool import_skins_unified(const GltfDocument* doc, u32* joint_count) {
    *joint_count = 0;
    if (doc->skin_count == 0) return true;
    bool ok = doc->skin_count == 1;
    if (ok) {
        const GltfSkin* skin = &doc->skins[0];
        TempScope scope = temp_scope_begin(thread_temp_arena());
        u8* seen = arena_push_array(scope.arena, u8, doc->node_count + 1);
        u32 n = 0;
        bool repeats = false;
        for (u32 k = 0; k < skin->joint_count && ok; k++) {
            u32 node = skin->joints[k];
            if (node >= doc->node_count) {
                ok = false;
            } else if (seen[node]) {
                repeats = true;
            } else if (repeats) {
                ok = false;  // a new joint after the binds began
            } else {
                seen[node] = 1;
                n++;
            }
        }
        temp_scope_end(scope);
        *joint_count = n;
    }
    if (!ok) QV_LOG_ERROR("assets", "glb: the skins are not unified; import through gltf_import_parse");
    return ok;
}

// joint and local are written only on success. local gathers the transforms below the joint: a
// mesh node offset by 1 under a node offset by 2 gives 3, and the joint's own transform is left
// out.
bool import_mesh_joint_attachment(const GltfImport* import, u32 mesh, u32* joint, mat4* local) {
    const GltfDocument* doc = &import->doc;
    if (doc->skin_count == 0) return false;
    i32 node = import_mesh_node(import, mesh);
    if (node < 0 || doc->nodes[node].skin >= 0) return false;
    const GltfSkin* skin = &doc->skins[0];
    mat4 m = mat4_identity();
    i32 cur = node;
    for (u32 steps = 0; cur >= 0 && (u32)cur < doc->node_count && steps <= doc->node_count; steps++) {
        // Searching from the front finds the joint before any skin bind that repeats its node.
        for (u32 k = 0; k < skin->joint_count; k++)
            if (skin->joints[k] == (u32)cur) {
                // A mesh on the joint's own node does not count as hanging below it.
                if (cur == node) return false;
                *joint = k;
                *local = m;
                return true;
            }
        mat4 l = import_node_local_matrix(&doc->nodes[cur]);
        m = mat4_mul(&l, &m);
        cur = doc->nodes[cur].parent;
    }
    return false;
}

// The palette arrays need room for size plus one entry per node. New joints go after the existing
// ones, so indices already handed out stay valid. Returns the new palette size.
u32 import_promote_rig_nodes(GltfImport* import, i32* node_to_palette, u32* palette_nodes, mat4* palette_matrices,
                             u32 size, Allocator* allocator) {
    (void)allocator;
    const GltfDocument* doc = &import->doc;
    const u32 n = doc->node_count;
    i32 R = import_rig_root(doc);
    TempScope scope = temp_scope_begin(thread_temp_arena());
    u8* marks = arena_push_array(scope.arena, u8, n + 1);
    // Nodes between joints.
    for (u32 v = 0; v < n; v++) {
        i32 parent = doc->nodes[v].parent;
        // model_write_skeleton links a joint only to its direct parent node, so a plain node
        // between two joints would cut the chain. Starting at each joint's parent marks such gaps.
        if (node_to_palette[v] >= 0 && parent >= 0) import_chain_reaches_rig(doc, node_to_palette, R, parent, marks);
    }
    // Animated sockets.
    for (u32 a = 0; a < doc->animation_count; a++) {
        const GltfAnimation* anim = &doc->animations[a];
        for (u32 c = 0; c < anim->channel_count; c++) {
            const GltfChannel* ch = &anim->channels[c];
            i32 v = ch->node;
            // Weight channels drive morph targets and do not move the node, so they are no reason
            // to make it a joint.
            if (ch->path == GLTF_PATH_WEIGHTS || v < 0 || (u32)v >= n || node_to_palette[v] >= 0 || marks[v] || v == R)
                continue;
            import_chain_reaches_rig(doc, node_to_palette, R, v, marks);
        }
    }
    // Parents first.
    u32 added = 0;
    // A node waits while its marked parent has no palette entry yet, so parents get lower indices
    // whatever the node order. The loop ends with the first pass that adds nothing.
    for (u32 pass = 0; pass < n; pass++) {
        u32 before = added;
        for (u32 v = 0; v < n; v++) {
            if (!marks[v] || node_to_palette[v] >= 0) continue;
            i32 p = doc->nodes[v].parent;
            if (p >= 0 && (u32)p < n && marks[p] && node_to_palette[p] < 0) continue;
            node_to_palette[v] = (i32)size;
            palette_nodes[size] = v;
            mat4 world = import_node_world_matrix(doc, v);
            // A promoted node has no inverse bind of its own. The inverse of its rest world
            // transform makes its skinning matrix the identity at rest.
            palette_matrices[size] = mat4_inverse(&world);
            size++;
            added++;
        }
        if (added == before) break;
    }
    temp_scope_end(scope);
    if (added)
        QV_LOG_INFO("assets", "glb: % % rig node(s) become joints (animated sockets, nodes between joints)",
                    import->stem, added);
    return size;
}

// Must run after promotion, since a channel counts as dropped when its node still has no palette
// entry.
void import_report_dropped_channels(const GltfImport* import, const i32* node_to_palette) {
    const GltfDocument* doc = &import->doc;
    u32 count = 0;
    i32 first = -1;
    for (u32 a = 0; a < doc->animation_count; a++)
        for (u32 c = 0; c < doc->animations[a].channel_count; c++) {
            const GltfChannel* ch = &doc->animations[a].channels[c];
            if (ch->path == GLTF_PATH_WEIGHTS || ch->node < 0 || (u32)ch->node >= doc->node_count ||
                node_to_palette[ch->node] >= 0)
                continue;
            if (!count++) first = ch->node;
        }
    if (count)
        QV_LOG_WARN("assets", "glb: % drops % channel(s) on nodes outside the rig or carrying a mesh (first: '%')",
                    import->stem, count, skins_node_name(doc, (u32)first));
}

// Merges all skins into one palette of distinct joints followed by skin binds, and rewrites vertex
// joint indices to match. Later steps rest on that layout, which import_skins_unified checks.
// Documents without joints are left as they are.
bool import_unify_skins(GltfImport* import, Allocator* allocator) {
    GltfDocument* doc = &import->doc;
    u64 total_joints = 0;
    for (u32 s = 0; s < doc->skin_count; s++) total_joints += doc->skins[s].joint_count;
    if (doc->skin_count == 0 || total_joints == 0) return true;
    const u32 N = doc->node_count;
    TempScope scope = temp_scope_begin(temp_arena_get(allocator_arena(allocator)));
    Arena* ar = scope.arena;
    // Sized for the worst case: a node enters the palette once, from a skin or by promotion, so
    // total_joints + N is enough.
    u32* palette_nodes = arena_push_array(ar, u32, total_joints + N);
    mat4* palette_matrices = arena_push_array(ar, mat4, total_joints + N);
    // A joint slot adds at most one bind, so total_joints bounds these.
    u32* bind_nodes = arena_push_array(ar, u32, total_joints);
    mat4* bind_matrices = arena_push_array(ar, mat4, total_joints);
    i32* node_to_palette = arena_push_array(ar, i32, N + 1);
    for (u32 v = 0; v < N; v++) node_to_palette[v] = -1;
    i32* mesh_skin = arena_push_array(ar, i32, doc->mesh_count + 1);
    u8* mesh_bound = arena_push_array(ar, u8, doc->mesh_count + 1);
    u32** remaps = arena_push_array(ar, u32*, doc->skin_count);
    u32 P = 0, K = 0, baked = 0;

    // A mesh with joint data falls back to skin 0 when no node names a skin for it.
    for (u32 m = 0; m < doc->mesh_count; m++) mesh_skin[m] = skins_mesh_has_joints(&doc->meshes[m]) ? 0 : -1;
    for (u32 v = 0; v < N; v++) {
        const GltfNode* node = &doc->nodes[v];
        if (node->mesh < 0 || (u32)node->mesh >= doc->mesh_count || node->skin < 0 ||
            (u32)node->skin >= doc->skin_count)
            continue;
        // mesh_bound tells a skin named by a node from that fallback, so the first such node wins
        // without a false conflict warning.
        if (!mesh_bound[node->mesh]) {
            mesh_bound[node->mesh] = 1;
            mesh_skin[node->mesh] = node->skin;
        } else if (mesh_skin[node->mesh] != node->skin) {
            QV_LOG_WARN("assets", "glb: % mesh % is skinned by skins % and %; using skin %", import->stem, node->mesh,
                        mesh_skin[node->mesh], node->skin, mesh_skin[node->mesh]);
        }
    }

    for (u32 s = 0; s < doc->skin_count; s++) {
        const GltfSkin* skin = &doc->skins[s];
        const u32 J = skin->joint_count;
        mat4* ibm = arena_push_array(ar, mat4, J + 1);
        u8* used = arena_push_array(ar, u8, J + 1);
        mat4* bind = arena_push_array(ar, mat4, J + 1);
        remaps[s] = arena_push_array(ar, u32, J + 1);
        for (u32 k = 0; k < J; k++) {
            if (k < skin->inverse_bind_count && skin->inverse_bind_matrices)
                memcpy(ibm[k].m, skin->inverse_bind_matrices + 16ull * k, sizeof ibm[k].m);
            else
                ibm[k] = mat4_identity();
        }
        u32 used_count = 0;
        for (u32 m = 0; m < doc->mesh_count; m++) {
            if (mesh_skin[m] != (i32)s) continue;
            for (u32 p = 0; p < doc->meshes[m].primitive_count; p++) {
                const GltfPrimitive* prim = &doc->meshes[m].primitives[p];
                if (!prim->joints || !prim->weights.data) continue;
                u64 n = prim->joint_count < prim->weights.count ? prim->joint_count : prim->weights.count;
                for (u64 i = 0; i < n; i++)
                    if (prim->weights.data[i] > 0.0f && prim->joints[i] < J && !used[prim->joints[i]]) {
                        used[prim->joints[i]] = 1;
                        used_count++;
                    }
            }
        }
        // If no weight refers to the skin, all joints take part in the vote below.
        if (used_count == 0) {
            memset(used, 1, J);
            used_count = J;
        }
        for (u32 k = 0; k < J; k++) {
            u32 node = skin->joints[k];
            if (!used[k] || node >= N) continue;
            i32 p = node_to_palette[node];
            // Measures the skin against the matrix already in the palette for this node, else
            // against the rest pose. If a later skin stores A * S where the palette has A, the
            // result is S for each such joint.
            mat4 base = p >= 0 ? mat4_inverse(&palette_matrices[p]) : import_node_world_matrix(doc, node);
            bind[k] = mat4_mul(&base, &ibm[k]);
        }
        // The bind shape most used joints agree on.
        i32 winner = -1;
        u32 best = 0;
        // Looks for a strict majority and stops once it has one: with 20 used joints, 11 that
        // agree are enough and 10 are not.
        for (u32 k = 0; k < J && best * 2 <= used_count; k++) {
            if (!used[k] || skin->joints[k] >= N) continue;
            u32 count = 0;
            for (u32 q = 0; q < J; q++)
                if (used[q] && skin->joints[q] < N && mat4_nearly_equal(&bind[q], &bind[k])) count++;
            if (count > best) {
                best = count;
                winner = (i32)k;
            }
        }
        // A bind shape nearly the identity is the identity.
        mat4 S = mat4_identity();
        bool shaped = winner >= 0 && best * 2 > used_count && !skins_is_identity(&bind[winner]);
        if (shaped) S = bind[winner];
        if (shaped) {
            mat4 inv = mat4_inverse(&S);
            // Takes the shape out of the inverse binds, while the vertices are multiplied by S
            // further down. ibm * S^-1 * S * v equals ibm * v, so the deformation is unchanged,
            // but the matrices can now match those of other skins and share joints.
            for (u32 k = 0; k < J; k++) ibm[k] = mat4_mul(&ibm[k], &inv);
        }
        // A node seen for the first time becomes a joint. A used joint with a different matrix
        // needs a skin bind. An unused one shares the existing joint whatever its matrix, since no
        // weight above 0 depends on it.
        for (u32 k = 0; k < J; k++) {
            u32 node = skin->joints[k];
            if (node >= N) {
                remaps[s][k] = 0;
                continue;
            }
            i32 p = node_to_palette[node];
            if (p < 0) {
                palette_nodes[P] = node;
                palette_matrices[P] = ibm[k];
                node_to_palette[node] = (i32)P;
                remaps[s][k] = P++;
            } else if (used[k] && !mat4_nearly_equal(&ibm[k], &palette_matrices[p])) {
                // An equal bind on the same node is reused, which keeps the palette small.
                u32 b = 0;
                while (b < K && !(bind_nodes[b] == node && mat4_nearly_equal(&bind_matrices[b], &ibm[k]))) b++;
                if (b == K) {
                    bind_nodes[K] = node;
                    bind_matrices[K++] = ibm[k];
                }
                // The final joint count is not known until promotion, so the top bit marks a bind
                // number to be offset later.
                remaps[s][k] = b | 0x80000000u;
            } else {
                remaps[s][k] = (u32)p;
            }
        }
        // A mesh belongs to a single skin here, so its vertices are moved by one bind shape at
        // most.
        if (shaped) {
            baked++;
            for (u32 m = 0; m < doc->mesh_count; m++) {
                if (mesh_skin[m] != (i32)s) continue;
                for (u32 p = 0; p < doc->meshes[m].primitive_count; p++)
                    if (doc->meshes[m].primitives[p].joints)
                        import_primitive_transform(&doc->meshes[m].primitives[p], &S);
            }
        }
    }

    // Runs once all skins have their joints, so gaps are judged against the full palette, and
    // before the indices are rewritten, because it may raise P.
    P = import_promote_rig_nodes(import, node_to_palette, palette_nodes, palette_matrices, P, allocator);
    import_report_dropped_channels(import, node_to_palette);
    // Palette indices are stored in 16 bits below, so the total has to be checked first. Vertices
    // of shaped skins have already moved by now, so a false return leaves a changed document.
    if (P + K > QV_IMPORT_PALETTE_MAX) {
        QV_LOG_ERROR("assets", "glb: % needs % skinning matrices (max 65535)", import->stem, P + K);
        temp_scope_end(scope);
        return false;
    }

    for (u32 m = 0; m < doc->mesh_count; m++) {
        i32 s = mesh_skin[m];
        if (s < 0) continue;
        u32 J = doc->skins[s].joint_count;
        for (u32 p = 0; p < doc->meshes[m].primitive_count; p++) {
            GltfPrimitive* prim = &doc->meshes[m].primitives[p];
            for (u32 i = 0; prim->joints && i < prim->joint_count; i++) {
                u32 x = prim->joints[i];
                u32 r = x < J ? remaps[s][x] : 0;
                // Binds follow the joints: with P = 50, bind 3 becomes palette entry 53. An index
                // beyond the skin's joints goes to entry 0.
                prim->joints[i] = (u16)(r & 0x80000000u ? P + (r & 0x7FFFFFFFu) : r);
            }
        }
    }

    // The merged skin comes from the caller's allocator, since the document keeps it after the
    // scratch is released.
    GltfSkin* merged = (GltfSkin*)allocator->alloc(allocator->user, sizeof(GltfSkin), 8, 1);
    merged->name = doc->skins[0].name;
    merged->skeleton = doc->skins[0].skeleton;
    merged->joint_count = merged->inverse_bind_count = P + K;
    merged->joints = (u32*)allocator->alloc(allocator->user, 4ull * (P + K + 1), 4, 1);
    merged->inverse_bind_matrices = (f32*)allocator->alloc(allocator->user, 64ull * (P + K + 1), 4, 1);
    for (u32 i = 0; i < P; i++) {
        merged->joints[i] = palette_nodes[i];
        memcpy(merged->inverse_bind_matrices + 16ull * i, palette_matrices[i].m, 64);
    }
    for (u32 b = 0; b < K; b++) {
        merged->joints[P + b] = bind_nodes[b];
        memcpy(merged->inverse_bind_matrices + 16ull * (P + b), bind_matrices[b].m, 64);
    }
    // The old count is kept for the log line, as the field is overwritten next.
    u32 skins = doc->skin_count;
    doc->skins = merged;
    doc->skin_count = 1;
    // Skin indices on nodes referred to the old list; with a single skin left, they must all
    // become 0.
    for (u32 v = 0; v < N; v++)
        if (doc->nodes[v].skin != -1) doc->nodes[v].skin = 0;
    temp_scope_end(scope);
    if (skins > 1 || K > 0 || baked)
        QV_LOG_INFO("assets", "glb: % % skin(s) -> one palette: % joints, % skin binds, % bind shape(s) baked",
                    import->stem, skins, P, K, baked);
    return true;
}
