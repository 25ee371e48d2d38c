// animation_model.h: the animation library's typed view of a cooked model's arrays (joints, their
// names and order, skin binds, meshes), reached through the blob runtime's typed access.
// Callers: the pose and remap sources of the animation library.
// Threads: pure reads of an immutable model.
// Never: checks offsets (models reach here after the asset system's checks).
#pragma once

#include "engine/assets/import/asset_importer_model_records.h"
#include "lib/base.h"

struct ModelView {
    const JointBlobAsset* joints;
    u32 joint_count;
    const StringBlob* joint_names;
    u32 joint_name_count;
    const u32* order;
    u32 order_count;
    const SkinBindBlobAsset* skin_binds;
    u32 skin_bind_count;
    const MeshBlobAsset* meshes;
    u32 mesh_count;
};

template <typename T>
static inline const T* animation_blob_array(const BlobPtr* p, const char* type_name, u32* count) {
    *count = blob_ptr_count(p);
    return (const T*)blob_ptr_get(p, sizeof(T), blob_type_hash(type_name), type_name);
}

static inline ModelView animation_model_view(const ModelBlobAsset* model) {
    ModelView v;
    v.joints = animation_blob_array<JointBlobAsset>(&model->joints, "JointBlobAsset", &v.joint_count);
    v.joint_names = animation_blob_array<StringBlob>(&model->joint_names, "StringBlob", &v.joint_name_count);
    v.order = animation_blob_array<u32>(&model->joint_order, "u32", &v.order_count);
    v.skin_binds = animation_blob_array<SkinBindBlobAsset>(&model->skin_binds, "SkinBindBlobAsset", &v.skin_bind_count);
    v.meshes = animation_blob_array<MeshBlobAsset>(&model->meshes, "MeshBlobAsset", &v.mesh_count);
    return v;
}

// The text of a name list entry, null for an empty name.
static inline const char* animation_name_at(const StringBlob* names, u32 i) {
    return names[i].len ? blob_string_text(names + i) : nullptr;
}
