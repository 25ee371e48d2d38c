// Cooked model blobs for renderer tests: boxes per mesh, optional skinning and morph targets,
// built through the importer's submesh encoder and blob builder as a cooked asset would be.
#pragma once

#include <string.h>

#include <array>
#include <utility>
#include <vector>

#include "engine/assets/import/asset_importer_model_records.h"
#include "engine/assets/import/submesh_encode.h"
#include "engine/rendering/blendshapes.h"
#include "lib/blob_asset.h"
#include "lib/i16_stream.h"
#include "support/test_arena.h"
#include <gtest/gtest.h>

// What the cooked model holds: per mesh its boxes (lo, hi), the attach joint + 1, morph targets
// naming (submesh, affected vertices), per box the material path it names (none when short),
// whether its boxes are skinned to joint 0, and per target a shift every affected vertex moves by
// (targets past the list spread pseudo-random deltas over [-1, 1]).
struct CookMesh {
    // Each pair becomes one submesh. lo and hi serve all three axes, so (-1, 2) is the cube from
    // (-1, -1, -1) to (2, 2, 2).
    std::vector<std::pair<f32, f32>> boxes;
    u32 attach_plus_one;
    // The second number is also the length of the index stream. A box has 8 vertices, so counts up
    // to 8 name vertices that exist.
    std::vector<std::pair<u32, u32>> targets;
    std::vector<const char*> materials = {};
    bool skinned = false;
    // Entry t belongs to target t, and the list may be shorter than targets.
    std::vector<std::array<f32, 3>> shifts = {};
};

// A cooked model kept 8-byte aligned as the asset system keeps blobs.
struct CookedModel {
    // u64 elements give the bytes their 8-byte alignment; a byte vector would not promise it.
    std::vector<u64> words;
    // Length in bytes before rounding up to whole words, so it can be up to 7 less than
    // words.size() * 8.
    u64 size = 0;
    const void* data() const { return words.data(); }
    u8* bytes() { return (u8*)words.data(); }
};

// Encodes one box as a submesh from 8 shared corners and 6 triangles. The triangles cover the two
// z faces and the y = lo face, which is enough to reference every corner.
inline void cook_box(BlobBuilder* b, SubMeshBlobAsset* rec, f32 lo, f32 hi, const char* material = nullptr,
              bool skinned = false) {
    // Skinned boxes get 4 weights and 4 joints for each of the 8 vertices, 32 in all; otherwise
    // both arrays stay empty and the primitive carries no skin.
    std::vector<f32> pos, nrm, weights(skinned ? 32 : 0, 0.0f);
    std::vector<u16> joints(skinned ? 32 : 0, 0);
    // The first of each vertex's four influences takes the whole weight. With every joint index 0,
    // the box follows joint 0 alone.
    for (u32 i = 0; i < weights.size(); i += 4) weights[i] = 1.0f;
    for (u32 i = 0; i < 8; i++) {
        // The bits of i pick the corner: bit 0 is x, bit 1 is y, bit 2 is z. Vertex 5 (binary 101)
        // is (hi, lo, hi).
        pos.insert(pos.end(), {i & 1 ? hi : lo, i & 2 ? hi : lo, i & 4 ? hi : lo});
        nrm.insert(nrm.end(), {0.0f, 1.0f, 0.0f});
    }
    std::vector<u16> idx = {0, 2, 1, 1, 2, 3, 4, 5, 6, 5, 7, 6, 0, 1, 4, 1, 5, 4};
    GltfPrimitive p = {};
    // Mode 4 is a triangle list in glTF.
    p.mode = 4;
    p.vertex_count = 8;
    // The count is in floats, 24 for 8 vertices. The primitive only points into the local vectors,
    // so they must stay unchanged until the encoder has run.
    p.positions = {(u32)pos.size(), pos.data()};
    p.normals = {(u32)nrm.size(), nrm.data()};
    p.index_count = (u32)idx.size();
    p.index_data = idx.data();
    p.index_data_size = (u32)idx.size() * 2;
    if (skinned) {
        p.joint_count = (u32)joints.size();
        p.joints = joints.data();
        p.weights = {(u32)weights.size(), weights.data()};
    }
    u32 remap[8];
    EXPECT_EQ(submesh_encode(b, rec, &p, material, "box", remap, nullptr, 0, nullptr, 0), 1);
}

// Encodes into a buffer of the worst-case size first, because the blob array needs the exact byte
// count and that is known only after encoding. No values give an array of 0 bytes.
inline void cook_i16_stream(BlobBuilder* b, BlobPtr* field, const std::vector<i16>& values) {
    std::vector<u8> stream(i16_stream_encode_bound((u32)values.size()));
    TestArena scratch;
    u32 n = values.empty() ? 0 : i16_stream_encode(values.data(), (u32)values.size(), stream.data(), scratch.get());
    void* bytes = blob_builder_alloc_array(b, field, 1, 4, blob_type_hash("u8"), n);
    if (n) memcpy(bytes, stream.data(), n);
}

// Fills the records through raw pointers (root, mesh, subs, targets) while allocating more from
// the same builder, so it relies on the builder leaving earlier blocks in place.
inline CookedModel cook_model(const std::vector<CookMesh>& meshes, u32 joints, u32 binds) {
    TestArena arena;
    BlobBuilder b;
    blob_builder_init(&b, arena.arena, 0);
    auto* root = (ModelBlobAsset*)blob_builder_alloc(&b, sizeof(ModelBlobAsset), 8);
    auto* mesh = (MeshBlobAsset*)blob_builder_alloc_array(&b, &root->meshes, sizeof(MeshBlobAsset), 4,
                                                          blob_type_hash("MeshBlobAsset"), (u32)meshes.size());
    if (joints) {
        blob_builder_alloc_array(&b, &root->joints, sizeof(JointBlobAsset), 4, blob_type_hash("JointBlobAsset"),
                                 joints);
    }
    if (binds) {
        blob_builder_alloc_array(&b, &root->skin_binds, sizeof(SkinBindBlobAsset), 4,
                                 blob_type_hash("SkinBindBlobAsset"), binds);
    }
    for (size_t i = 0; i < meshes.size(); i++) {
        const CookMesh& c = meshes[i];
        mesh[i].attach_joint_plus_one = c.attach_plus_one;
        mesh[i].attach_local[0] = mesh[i].attach_local[5] = mesh[i].attach_local[10] = mesh[i].attach_local[15] = 1;
        // Moves the attach matrix away from the identity, so that ignoring it changes the result.
        mesh[i].attach_local[12] = 2.0f;
        auto* subs =
            (SubMeshBlobAsset*)blob_builder_alloc_array(&b, &mesh[i].submeshes, sizeof(SubMeshBlobAsset), 8,
                                                        blob_type_hash("SubMeshBlobAsset"), (u32)c.boxes.size());
        for (size_t k = 0; k < c.boxes.size(); k++) {
            cook_box(&b, &subs[k], c.boxes[k].first, c.boxes[k].second,
                     k < c.materials.size() ? c.materials[k] : nullptr, c.skinned);
        }
        if (c.targets.empty()) continue;
        auto* targets = (BlendshapeTarget*)blob_builder_alloc_array(&b, &mesh[i].blendshape_targets,
                                                                    sizeof(BlendshapeTarget), 4,
                                                                    blob_type_hash("BlendshapeTarget"),
                                                                    (u32)c.targets.size());
        for (size_t t = 0; t < c.targets.size(); t++) {
            auto* part = (BlendshapeTargetSubmesh*)blob_builder_alloc_array(
                &b, &targets[t].submeshes, sizeof(BlendshapeTargetSubmesh), 4,
                blob_type_hash("BlendshapeTargetSubmesh"), 1);
            part->submesh_index = c.targets[t].first;
            part->affected_vertex_count = c.targets[t].second;
            for (u32 k = 0; k < 3; k++) {
                bool shift = t < c.shifts.size();
                // With an extent of 0 the range shrinks to the single value delta_min, so the
                // quantized numbers below no longer matter and each vertex gets the same shift.
                part->delta_min[k] = shift ? c.shifts[t][k] : -1.0f;
                part->delta_extent[k] = shift ? 0.0f : 2.0f;
            }
            // Vertices 0 .. n - 1 (differences 0, 1, 1, ...), deltas spread over the range.
            std::vector<i16> diffs, q;
            for (u32 v = 0; v < c.targets[t].second; v++) {
                diffs.push_back(v ? 1 : 0);
                // The arithmetic is unsigned, so the subtraction wraps and the cast to i16 brings
                // the negative value back. Vertex 0 of target 0 starts at -2048; vertex 1,
                // component 2 gives 37 + 26 - 2048 = -1985.
                for (u32 k = 0; k < 3; k++) q.push_back((i16)((v * 37 + t * 101 + k * 13) % 4096 - 2048));
            }
            cook_i16_stream(&b, &part->compressed_indices, diffs);
            cook_i16_stream(&b, &part->compressed_deltas, q);
        }
    }
    blob_builder_resolve(&b);
    blob_write_header(&root->header, &b, "ModelBlobAsset");
    void* data;
    u32 size;
    blob_builder_finish(&b, arena.get(), &data, &size);
    CookedModel out;
    // Rounds up to whole words: 13 bytes take 2 words, the spare bytes being zero.
    out.words.resize((size + 7) / 8);
    // The finished bytes come from the local arena, so they are copied into the vector that
    // outlives this call.
    memcpy(out.words.data(), data, size);
    out.size = size;
    return out;
}

