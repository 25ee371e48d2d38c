// import_skeleton.cpp: joints, joint order, skin binds and node records of a cooked model.
#include "engine/assets/import/import_skeleton.h"

#include <string.h>

#include "engine/assets/import/asset_importer_context.h"
#include "lib/memory.h"

namespace {

void skel_string(BlobBuilder* b, StringBlob* field, const char* text) {
    // Null or empty text leaves the field as it was.
    if (text && text[0]) blob_builder_string(b, field, text, (u32)strlen(text));
}

// Per node the first palette entry below `limit` naming it, else -1.
i32* skel_first_joint(const GltfDocument* doc, u32 limit, Arena* arena) {
    i32* first = arena_push_array(arena, i32, doc->node_count + 1);
    for (u32 v = 0; v < doc->node_count; v++) first[v] = -1;
    const GltfSkin* skin = doc->skin_count ? &doc->skins[0] : nullptr;
    for (u32 k = 0; skin && k < limit && k < skin->joint_count; k++) {
        u32 n = skin->joints[k];
        // The first entry wins, so a node that appears again further down the palette still maps
        // to its joint.
        if (n < doc->node_count && first[n] < 0) first[n] = (i32)k;
    }
    return first;
}

// A joint without a stored matrix gets the identity, which is the glTF default. The 64 bytes are
// 16 floats.
void skel_ibm(const GltfSkin* skin, u32 k, f32 out[16]) {
    if (k < skin->inverse_bind_count && skin->inverse_bind_matrices) {
        memcpy(out, skin->inverse_bind_matrices + 16ull * k, 64);
        return;
    }
    mat4 id = mat4_identity();
    memcpy(out, id.m, 64);
}

}  // namespace

// Reads root->armature_transform, so that must be written before the call. The palette splits at
// J: entries below it become joints, the rest skin binds.
void model_write_skeleton(BlobBuilder* b, ModelBlobAsset* root, const GltfImport* import, const f32* radii, u32 J) {
    mat4 armature;
    memcpy(armature.m, root->armature_transform, 64);
    f32 scale[3];
    mat4_decompose(&armature, root->armature_translation, root->armature_rotation, scale);
    // The record has room for one scale, and the x scale is the one kept.
    root->armature_scale = scale[0];
    const GltfDocument* doc = &import->doc;
    const GltfSkin* skin = doc->skin_count ? &doc->skins[0] : nullptr;
    // J is held to the palette size, so the bind count below cannot wrap under zero; without a
    // skin it is 0.
    if (!skin || J > skin->joint_count) J = skin ? skin->joint_count : 0;
    JointBlobAsset* joints =
        (JointBlobAsset*)import_blob_array(b, &root->joints, sizeof(JointBlobAsset), "JointBlobAsset", J);
    StringBlob* names = (StringBlob*)import_blob_array(b, &root->joint_names, sizeof(StringBlob), "StringBlob", J);
    u32* order = (u32*)import_blob_array(b, &root->joint_order, 4, "u32", J);
    u32 binds = skin ? skin->joint_count - J : 0;
    SkinBindBlobAsset* bind = (SkinBindBlobAsset*)import_blob_array(b, &root->skin_binds, sizeof(SkinBindBlobAsset),
                                                                    "SkinBindBlobAsset", binds);
    // Leaving only here means a model without a skin still has its four arrays set up, with zero
    // elements.
    if (!skin) return;
    // The joint records below take strings and arrays from the builder: scratch never rewinds it.
    ImportScratch scratch;
    import_scratch_begin_beside(&scratch, b);
    Arena* arena = allocator_arena(&scratch.alloc);
    i32* first = skel_first_joint(doc, J, arena);
    for (u32 i = 0; i < J; i++) {
        u32 n = skin->joints[i];
        JointBlobAsset* j = &joints[i];
        skel_ibm(skin, i, j->inverse_bind_matrix);
        j->bound_radius = radii ? radii[i] : 0.0f;
        j->parent_index = -1;
        // The element type is set before the early continue, so a joint whose node is out of range
        // still has a typed, empty child list.
        j->children.type_size = 4;
        j->children.typehash = blob_type_hash("u32");
        if (n >= doc->node_count) continue;
        const GltfNode* node = &doc->nodes[n];
        // Parents are turned from node indices into joint indices. A joint whose direct parent
        // node is not a joint gets -1 and becomes a root.
        if (node->parent >= 0 && (u32)node->parent < doc->node_count) j->parent_index = first[node->parent];
        // The children are counted first because the array is created at its final size. Node
        // children {4, 9, 6} with joints 1, none and 2 give a count of 2 and the list {1, 2}.
        u32 children = 0;
        for (u32 c = 0; c < node->child_count; c++)
            if (node->children[c] < doc->node_count && first[node->children[c]] >= 0) children++;
        u32* out = (u32*)import_blob_array(b, &j->children, 4, "u32", children);
        for (u32 c = 0, at = 0; c < node->child_count; c++)
            if (node->children[c] < doc->node_count && first[node->children[c]] >= 0)
                out[at++] = (u32)first[node->children[c]];
        skel_string(b, &names[i], node->name);
    }
    // Parents first; a parent cycle falls back to index order.
    u8* emitted = arena_push_array(arena, u8, J + 1);
    u32 count = 0;
    // Each pass emits joints whose parent is already out, including parents emitted earlier in the
    // same pass. Parents {2, -1, 1} give 1 and 2 in the first pass and 0 in the second, so the
    // order is {1, 2, 0}.
    while (count < J) {
        u32 before = count;
        for (u32 i = 0; i < J; i++) {
            i32 p = joints[i].parent_index;
            if (!emitted[i] && (p < 0 || emitted[p])) {
                emitted[i] = 1;
                order[count++] = i;
            }
        }
        // A pass without progress means the joints left wait on a cycle; emitting them all here is
        // what ends the loop.
        if (count == before)
            for (u32 i = 0; i < J; i++)
                if (!emitted[i]) {
                    emitted[i] = 1;
                    order[count++] = i;
                }
    }
    for (u32 m = 0; m < binds; m++) {
        u32 n = skin->joints[J + m];
        // A bind shares its node with a joint and differs in its matrix, so it stores which joint
        // moves it. With J = 40, bind 1 is palette entry 41. A node without a joint falls back to
        // joint 0.
        bind[m].joint = n < doc->node_count && first[n] >= 0 ? (u32)first[n] : 0;
        skel_ibm(skin, J + m, bind[m].inverse_bind_matrix);
        bind[m].bound_radius = radii ? radii[J + m] : 0.0f;
    }
    import_scratch_end(&scratch);
}

void model_write_nodes(BlobBuilder* b, ModelBlobAsset* root, const GltfImport* import, const i32* mesh_map, u32 J,
                       Allocator* allocator) {
    (void)allocator;
    const GltfDocument* doc = &import->doc;
    const u32 N = doc->node_count;
    ModelNodeBlobAsset* nodes =
        (ModelNodeBlobAsset*)import_blob_array(b, &root->nodes, sizeof(ModelNodeBlobAsset), "ModelNodeBlobAsset", N);
    // The node records below take strings from the builder: scratch never rewinds it.
    ImportScratch scratch;
    import_scratch_begin_beside(&scratch, b);
    Arena* arena = allocator_arena(&scratch.alloc);
    u8* is_joint = arena_push_array(arena, u8, N + 1);
    // Joints are flagged across all skins, whereas palette below covers only the first J entries
    // of skin 0.
    for (u32 s = 0; s < doc->skin_count; s++)
        for (u32 k = 0; k < doc->skins[s].joint_count; k++)
            if (doc->skins[s].joints[k] < N) is_joint[doc->skins[s].joints[k]] = 1;
    i32* palette = skel_first_joint(doc, J, arena);
    for (u32 j = 0; j < N; j++) {
        const GltfNode* node = &doc->nodes[j];
        ModelNodeBlobAsset* out = &nodes[j];
        out->parent = node->parent;
        bool has_mesh = node->mesh >= 0 && (u32)node->mesh < doc->mesh_count;
        // The index is empty when the mesh was left out of the model, yet the flag below still
        // records that the glTF node had one.
        out->mesh = has_mesh && mesh_map && mesh_map[node->mesh] >= 0 ? (u32)mesh_map[node->mesh] : MODEL_NODE_NO_MESH;
        out->flags = (is_joint[j] ? MODEL_NODE_FLAG_JOINT : 0) | (has_mesh ? MODEL_NODE_FLAG_HAS_MESH : 0);
        skel_string(b, &out->name, node->name);
        skel_string(b, &out->extras, node->extras);
        mat4 local = import_node_local_matrix(node), world = import_node_world_matrix(doc, j);
        mat4_decompose(&local, out->local_position, out->local_rotation, out->local_scale);
        mat4_decompose(&world, out->model_position, out->model_rotation, out->model_scale);
        // Joints are moved by the skeleton itself and need no attachment.
        if (is_joint[j]) continue;
        mat4 a = mat4_identity();
        i32 v = (i32)j;
        // Climbs from the node and multiplies each local transform on the left. The joint test
        // comes before the multiplication, so for joint A over B over C, node C gets B * C without
        // A's own transform. The step limit ends a parent cycle.
        for (u32 steps = 0; v >= 0 && (u32)v < N && steps <= N; steps++) {
            if (v != (i32)j && palette[v] >= 0) {
                // Storing the index plus one leaves 0 free to mean no joint, so joint 0 is stored
                // as 1.
                out->attach_joint_plus_one = (u32)palette[v] + 1;
                mat4_decompose(&a, out->attach_position, out->attach_rotation, out->attach_scale);
                break;
            }
            mat4 l = import_node_local_matrix(&doc->nodes[v]);
            a = mat4_mul(&l, &a);
            v = doc->nodes[v].parent;
        }
    }
    import_scratch_end(&scratch);
}
