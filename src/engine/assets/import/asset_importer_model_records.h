// asset_importer_model_records: the cooked model records the glTF import writes (the model root
// with its nodes, meshes, blend-shape targets, joints and skin binds) and the texture record of one
// image. Submesh records are submesh_encode.h's. All are laid out by the blob builder, 4-aligned
// (8 for the two roots), and used in place.
// Callers: the model and texture builders of the import, the run-time model import, the texture
// and terrain cooks and the renderer's model loading.
// Threads: any; plain records.
// Never: holds an absolute pointer; asset handles are written 0 and filled by the asset runtime.
#pragma once

#include <stddef.h>

#include "engine/assets/import/submesh_encode.h"
#include "lib/base.h"
#include "lib/blob_asset.h"
#include "lib/type_desc.h"

// ModelNodeBlobAsset.flags
#define MODEL_NODE_FLAG_JOINT 1u
#define MODEL_NODE_FLAG_HAS_MESH 2u
#define MODEL_NODE_NO_MESH 0xFFFFFFFFu

// 88 bytes.
struct JointBlobAsset {
    f32 inverse_bind_matrix[16];
    i32 parent_index;  // -1 when the parent is not a joint of the skin
    BlobPtr children;  // u32 joint indices
    f32 bound_radius;
};
static_assert(sizeof(JointBlobAsset) == 88 && offsetof(JointBlobAsset, parent_index) == 64 &&
                  offsetof(JointBlobAsset, children) == 68 && offsetof(JointBlobAsset, bound_radius) == 84,
              "JointBlobAsset layout");

// 72 bytes: palette entry joint count + i, a second binding of the joint `joint`.
struct SkinBindBlobAsset {
    f32 inverse_bind_matrix[16];
    u32 joint;
    f32 bound_radius;
};
static_assert(sizeof(SkinBindBlobAsset) == 72 && offsetof(SkinBindBlobAsset, joint) == 64 &&
                  offsetof(SkinBindBlobAsset, bound_radius) == 68,
              "SkinBindBlobAsset layout");

// 152 bytes, one per document node.
struct ModelNodeBlobAsset {
    StringBlob name;
    StringBlob extras;  // raw JSON text
    i32 parent;         // -1 for a root
    u32 mesh;           // index into meshes, or MODEL_NODE_NO_MESH
    u32 flags;          // MODEL_NODE_FLAG_*
    f32 local_position[3];
    f32 local_rotation[4];
    f32 local_scale[3];
    f32 model_position[3];
    f32 model_rotation[4];
    f32 model_scale[3];
    u32 attach_joint_plus_one;  // 0: no joint ancestor
    f32 attach_position[3];
    f32 attach_rotation[4];
    f32 attach_scale[3];
};
static_assert(
    sizeof(ModelNodeBlobAsset) == 152 && offsetof(ModelNodeBlobAsset, extras) == 8 &&
        offsetof(ModelNodeBlobAsset, parent) == 16 && offsetof(ModelNodeBlobAsset, mesh) == 20 &&
        offsetof(ModelNodeBlobAsset, flags) == 24 && offsetof(ModelNodeBlobAsset, local_position) == 28 &&
        offsetof(ModelNodeBlobAsset, local_rotation) == 40 && offsetof(ModelNodeBlobAsset, local_scale) == 56 &&
        offsetof(ModelNodeBlobAsset, model_position) == 68 && offsetof(ModelNodeBlobAsset, model_rotation) == 80 &&
        offsetof(ModelNodeBlobAsset, model_scale) == 96 && offsetof(ModelNodeBlobAsset, attach_joint_plus_one) == 108 &&
        offsetof(ModelNodeBlobAsset, attach_position) == 112 && offsetof(ModelNodeBlobAsset, attach_rotation) == 124 &&
        offsetof(ModelNodeBlobAsset, attach_scale) == 140,
    "ModelNodeBlobAsset layout");

// 64 bytes: one submesh moved by a morph target.
struct BlendshapeTargetSubmesh {
    u32 submesh_index;
    u32 affected_vertex_count;
    f32 delta_min[3];
    f32 delta_extent[3];         // each at least 1e-7
    BlobPtr compressed_indices;  // u8
    BlobPtr compressed_deltas;   // u8
};
static_assert(sizeof(BlendshapeTargetSubmesh) == 64 && offsetof(BlendshapeTargetSubmesh, delta_min) == 8 &&
                  offsetof(BlendshapeTargetSubmesh, delta_extent) == 20 &&
                  offsetof(BlendshapeTargetSubmesh, compressed_indices) == 32 &&
                  offsetof(BlendshapeTargetSubmesh, compressed_deltas) == 48,
              "BlendshapeTargetSubmesh layout");

// 24 bytes.
struct BlendshapeTarget {
    StringBlob name;
    BlobPtr submeshes;  // BlendshapeTargetSubmesh
};
static_assert(sizeof(BlendshapeTarget) == 24 && offsetof(BlendshapeTarget, submeshes) == 8, "BlendshapeTarget layout");

// 108 bytes.
struct MeshBlobAsset {
    StringBlob name;
    BlobPtr submeshes;           // SubMeshBlobAsset
    BlobPtr blendshape_targets;  // BlendshapeTarget
    u32 attach_joint_plus_one;
    f32 attach_local[16];
};
static_assert(sizeof(MeshBlobAsset) == 108 && offsetof(MeshBlobAsset, submeshes) == 8 &&
                  offsetof(MeshBlobAsset, blendshape_targets) == 24 &&
                  offsetof(MeshBlobAsset, attach_joint_plus_one) == 40 && offsetof(MeshBlobAsset, attach_local) == 44,
              "MeshBlobAsset layout");

// 248 bytes, the model blob's root.
struct ModelBlobAsset {
    BlobAssetHeader header;  // dependencies: the material variant paths
    f32 armature_transform[16];
    f32 armature_translation[3];
    f32 armature_rotation[4];
    f32 armature_scale;   // negative for a mirrored skeleton root
    BlobPtr meshes;       // MeshBlobAsset
    BlobPtr joints;       // JointBlobAsset
    BlobPtr joint_names;  // StringBlob
    BlobPtr joint_order;  // u32
    BlobPtr skin_binds;   // SkinBindBlobAsset
    BlobPtr nodes;        // ModelNodeBlobAsset
};
static_assert(sizeof(ModelBlobAsset) == 248 && alignof(ModelBlobAsset) == 8 &&
                  offsetof(ModelBlobAsset, armature_transform) == 56 &&
                  offsetof(ModelBlobAsset, armature_translation) == 120 &&
                  offsetof(ModelBlobAsset, armature_rotation) == 132 &&
                  offsetof(ModelBlobAsset, armature_scale) == 148 && offsetof(ModelBlobAsset, meshes) == 152 &&
                  offsetof(ModelBlobAsset, joints) == 168 && offsetof(ModelBlobAsset, joint_names) == 184 &&
                  offsetof(ModelBlobAsset, joint_order) == 200 && offsetof(ModelBlobAsset, skin_binds) == 216 &&
                  offsetof(ModelBlobAsset, nodes) == 232,
              "ModelBlobAsset layout");

// 160 bytes, the description of one image as a texture.
struct TextureBlobAsset {
    BlobAssetHeader header;  // filled only by the run-time import
    BlobAssetRef image;      // the source image as a u8 asset
    u32 format;              // TextureFormat
    u32 width, height;       // 0 as written: the cook fills them
    u32 is_srgb;
    u32 has_alpha;
    u32 has_alpha_cutoff;
    u32 max_size;
    u32 alpha_unused;
    BlobAssetRef orm_occlusion;
    BlobAssetRef orm_mr;
};
static_assert(sizeof(TextureBlobAsset) == 160 && alignof(TextureBlobAsset) == 8 &&
                  offsetof(TextureBlobAsset, image) == 56 && offsetof(TextureBlobAsset, format) == 80 &&
                  offsetof(TextureBlobAsset, width) == 84 && offsetof(TextureBlobAsset, is_srgb) == 92 &&
                  offsetof(TextureBlobAsset, has_alpha) == 96 && offsetof(TextureBlobAsset, has_alpha_cutoff) == 100 &&
                  offsetof(TextureBlobAsset, max_size) == 104 && offsetof(TextureBlobAsset, alpha_unused) == 108 &&
                  offsetof(TextureBlobAsset, orm_occlusion) == 112 && offsetof(TextureBlobAsset, orm_mr) == 136,
              "TextureBlobAsset layout");

// The texture record's reflected description, for its typed text (the cooks read and rewrite it).
extern const TypeDesc texture_blob_asset_type;
