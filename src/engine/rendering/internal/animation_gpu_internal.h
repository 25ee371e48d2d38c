// animation_gpu_internal.h: what the GPU animation sources share among themselves: the word
// store's ranges, the typed reads of model arrays, the entity lookup and the rendering tag.
// Callers: animation_gpu*.cpp only.
// Threads: as animation_gpu.h.
// Never: reached from outside qv_rendering.
#pragma once

#include "engine/assets/import/asset_importer_model_records.h"
#include "engine/rendering/animation_gpu.h"
#include "lib/blob_asset.h"

#define GPU_ANIM_TAG "rendering"

// A range of `count` words; GPU_ANIM_NONE (logged) when the store's limit cannot hold it.
u32 gpu_anim_words_alloc(GpuAnimSystem* s, u32 count, u32* alloc);
void gpu_anim_words_free(GpuAnimSystem* s, u32 alloc);
void gpu_anim_words_mark(GpuAnimSystem* s, u32 first, u32 count);

// The entity slot of a live handle, or GPU_ANIM_NONE.
u32 gpu_anim_entity_slot(const GpuAnimSystem* s, GpuAnimEntity entity);
// Clip length of a live binding, 0 for one that is gone.
f32 gpu_anim_binding_length(const GpuAnimSystem* s, GpuAnimBinding binding);
f32 gpu_anim_now_of(const GpuAnimSystem* s);
// The GPU buffers, pipelines and timer (creation runs it when a device is up), and their release
// with the renderer feature.
void gpu_anim_gpu_create(GpuAnimSystem* s);
void gpu_anim_gpu_destroy(GpuAnimSystem* s);
// An entity's transform, visibility or bounds handed on to its renderer instance while the system
// names a renderer and the instance lives.
void gpu_anim_hand_transform(GpuAnimSystem* s, const GpuAnimEntityRecord* e);
void gpu_anim_hand_visible(GpuAnimSystem* s, const GpuAnimEntityRecord* e);
void gpu_anim_hand_bounds(GpuAnimSystem* s, const GpuAnimEntityRecord* e);
// A hash of the clip blob's asset_size bytes: what a binding's clip asset must match.
u64 gpu_anim_clip_hash(const AnimationBlobAsset* clip);

template <typename T>
static inline const T* gpu_anim_blob_array(const BlobPtr* p, const char* type_name, u32* count) {
    *count = blob_ptr_count(p);
    return *count ? (const T*)blob_ptr_get(p, sizeof(T), blob_type_hash(type_name), type_name) : nullptr;
}

static inline u32 gpu_anim_model_joint_count(const ModelBlobAsset* model) {
    return blob_ptr_count(&model->joints);
}
