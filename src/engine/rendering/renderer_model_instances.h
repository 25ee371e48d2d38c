// renderer_model_instances.h: model instances, the placements of whole models: the dense
// records with one row of submesh instances per level of detail, the shared transform slot, the
// owned or borrowed bone palette, the per-slot LOD re-evaluation thresholds, the model instance
// tables (8-byte units for rows, mesh entries and handle lists) and the bone buffer with its
// CPU and GPU palette pools.
// Callers: the application, LOD groups, frame preparation (reads the records and thresholds).
// Threads: main thread only, never while the frame preparation runs on the lanes.
// Errors: a dead model, a palette rule broken, a full pool or table is an assertion naming the
// rule; the gpu_animated requirements log one ERROR and create nothing (handle 0). A zero or
// stale instance handle makes every operation do nothing.
// Never: allocates rows, mesh entries or handle lists on the heap; keeps a pointer into the
// caller's description.
#pragma once

#include "engine/gpu/gpu_stream_buffer.h"
#include "engine/rendering/renderer_instances.h"
#include "engine/rendering/renderer_model_lod.h"
#include "lib/base.h"
#include "lib/handle.h"
#include "lib/offset_allocator.h"

struct RendererState;
struct RendererModel;

struct RendererModelInstanceDesc {
    u64 model;
    RendererTransform transform;  // all-zero scale: identity
    u32 cast_shadows;
    u32 static_shadow;
    i16 sort_order;
    u32 extra_bones;
    u64 bone_source;  // borrow that instance's palette
    u32 gpu_animated;
    u8 view_mask;  // 0 means 1
    f32 cull_coverage;
    u32 ignore_lod_scale;
};

// The submesh instances of one mesh in one row.
struct RendererLodMesh {
    u32 capacity, count;
    u64* handles;
    u64 handles_alloc;
    u64 blendshape;  // 0 = none
    u32 weights_offset;
    u32 morph_targets;
};

struct RendererLodRow {
    u64 model;
    f32 switch_coverage;  // FLT_MAX for row 0
    u32 mesh_capacity, mesh_count;
    RendererLodMesh* meshes;
    u64 meshes_alloc;
    u8 mask;  // bits 0-3 cascades drawing the row, bit 7 shadows only
};

struct RendererModelInstance {
    u64 model;
    RendererTransform transform;
    f32 bounds[6];
    f32 prepared_bounds[6];
    f32 local_bounds[6];
    u32 lod_capacity, lod_count;
    RendererLodRow* lods;
    u64 lods_alloc;
    u32 current_lod;  // == lod_count: no row drawn
    f32 cull_coverage;
    u32 ignore_lod_scale;
    u32 visible;
    u32 cast_shadows;
    u32 static_shadow;
    u32 shadow_when_hidden;
    i16 sort_order;
    u32 palette_offset;  // RENDERER_NO_PALETTE when none
    u32 palette_bones;
    u32 extra_bones;
    u32 palette_borrowed;
    u32 gpu_animated;
    u64 palette_alloc;
    u64 transform_alloc;
    u32 transform_offset;
    u32 bounds_dirty;
    u64 bones_frame;
    u32 weights_written;
    u32 transform_changed;
    u8 cascade_lods[4];
    u32 shadow_masks_applied;
    u8 view_mask;
};

#define RENDERER_LOD_THRESHOLD_FORCE (-1.0)
#define RENDERER_LOD_THRESHOLD_DEAD 2e300
#define RENDERER_GPU_BONE_ALIGN 4096u

struct RendererModelInstances {
    HandleArray records;  // RendererModelInstance, dense
    f64* thresholds;      // per slot: camera travel before LOD selection looks again
    u64* tables;          // the model instance tables, 8-byte units
    OffsetAllocator tables_pool;
    OffsetAllocator cpu_palettes;  // bones 0 .. max_bones - 1
    OffsetAllocator gpu_palettes;  // bones from gpu_base, only with max_gpu_bones
    u32 gpu_base;
    GpuStreamBuffer bones;  // r->transforms points here
    // The last frame's LOD parameters (renderer_model_lod.h); `lod_valid` 0 before the first.
    f64 lod_travel;
    f32 lod_origin[3];
    f32 lod_tangents[3];  // half, switch, cull
    f32 lod_cascade_metrics[4];
    u32 lod_cascades;
    u32 lod_fade, lod_quality, lod_valid;
    u32 lod_layers;             // the renderer's layer mask
    RendererLodView frame_lod;  // this frame's, for the lanes
    u32 row_updates;            // rows that took their instance's transform, ever (lanes add atomically)
};

void renderer_model_instances_init(RendererState* renderer);
void renderer_model_instances_release(RendererState* renderer);
// The bone palettes' GPU buffer (what shaders read as the bone data), 0 before init.
GpuBuffer renderer_bone_buffer(RendererState* renderer);

u64 model_instantiate(RendererState* renderer, const RendererModelInstanceDesc* desc);
void renderer_model_instance_destroy(RendererState* renderer, u64 handle);
RendererModelInstance* renderer_model_instance_get(RendererState* renderer, u64 handle);
u32 renderer_model_instance_count(const RendererState* renderer);
f64 renderer_model_instance_threshold(const RendererState* renderer, u64 handle);
// Has preparation look at the model instance in `slot` next frame (its threshold becomes -1).
void renderer_lod_mark_dirty(RendererState* renderer, u32 slot);

// Builds one row's mesh entries from `model`: a submesh instance per submesh (palette only for
// skinned meshes, the shared slot only for meshes not attached to a joint, the LOD index in bits
// 8-10 of the GPU flags word); rows not `primary` start hidden. Returns the entries.
RendererLodMesh* model_instance_build_lod(RendererState* renderer, const RendererModelInstance* instance, u64 model,
                                          u32 lod, u32 primary, u32* mesh_count, u64* out_alloc);
// Destroys a row's submesh instances and its blend-shape instances and returns its table space.
void renderer_model_instance_release_row(RendererState* renderer, RendererLodRow* row);
// The instance's transform into every submesh instance of the row that shares its slot (those with
// a node transform or a joint of their own are left alone). Preparation lanes call it for the
// instances they own; each call counts one row update.
void renderer_lod_row_update_instances(RendererState* renderer, const RendererModelInstance* instance,
                                       RendererLodRow* row);
// The bounds of the row's skinned submesh instances: the instance's bounds where they share its
// slot, else its local bounds under their own transform.
void renderer_lod_row_update_bounds(RendererState* renderer, const RendererModelInstance* instance,
                                    RendererLodRow* row);
// Once the cascade masks are applied: the bounds (`bounds`) or the transform update above into
// every shadow-only row other than the drawn one.
void renderer_lod_rows_update_shadow_rows(RendererState* renderer, RendererModelInstance* instance, bool bounds);
// Whether a mesh of the row has morph targets but no blend-shape instance (no room for its weights).
bool renderer_lod_row_lacks_morph_weights(const RendererLodRow* row);
// The ERROR of a gpu_animated model whose morph weights found no room, naming `caller`.
void renderer_log_morph_weights_short(RendererState* renderer, const char* caller, const RendererModel* model);
void* model_instance_tables_alloc(RendererState* renderer, u32 count, u32 item_size, u64* out_alloc);
void model_instance_tables_free(RendererState* renderer, u64 alloc);

void renderer_model_instance_update(RendererState* renderer, u64 handle, const RendererModelInstanceUpdate* update);
void renderer_model_instance_set_transform(RendererState* renderer, u64 handle, const RendererTransform* transform);
void renderer_model_instance_set_visible(RendererState* renderer, u64 handle, u32 visible);
void renderer_model_instance_set_cast_shadows(RendererState* renderer, u64 handle, u32 on);
void renderer_model_instance_set_static_shadow(RendererState* renderer, u64 handle, u32 on);
void renderer_model_instance_set_shadow_when_hidden(RendererState* renderer, u64 handle, u32 on);
void renderer_model_instance_set_view_mask(RendererState* renderer, u64 handle, u8 mask);
void renderer_model_instance_set_sort_order(RendererState* renderer, u64 handle, i16 order);
void renderer_model_instance_set_cull_coverage(RendererState* renderer, u64 handle, f32 coverage);
void renderer_model_instance_set_local_bounds(RendererState* renderer, u64 handle, const f32 bounds[6]);
void renderer_model_instance_set_material(RendererState* renderer, u64 handle, u64 material);
void renderer_model_instance_set_submesh_material(RendererState* renderer, u64 handle, u32 mesh, u32 submesh,
                                                  u64 material);
void renderer_model_instance_set_pass_mask(RendererState* renderer, u64 handle, u8 mask);
void renderer_model_instance_set_user_value(RendererState* renderer, u64 handle, u8 value);
void renderer_model_instance_set_unculled(RendererState* renderer, u64 handle, u32 on);
// Bones written to an owned palette (the model's plus the extra bones) in this frame's half of
// the bone buffer: `count` 3x4 matrices from bone 0, stamping the bones fresh for this frame; or,
// with _range, from bone `first`, leaving the stamp alone. A write past the palette is cut with an
// ERROR; no palette: nothing; a borrowed one is an assertion; a gpu_animated one logs an ERROR
// and writes nothing.
void renderer_model_instance_set_bones(RendererState* renderer, u64 handle, const f32* matrices, u32 count);
void renderer_model_instance_set_bones_range(RendererState* renderer, u64 handle, u32 first, const f32* matrices,
                                             u32 count);
// Gives submesh `node` (counted across a row's mesh entries in order) its own transform slot and
// `transform`, in every row where it is not part of a joint-attached mesh; null returns it to the
// instance's shared slot and transform. A skinned node's bounds follow the model's bounds.
void renderer_model_instance_set_node_transform(RendererState* renderer, u64 handle, u32 node,
                                                const RendererTransform* transform);
// Places the joint-attached meshes of every row: instance transform x joints[attach joint] x the
// mesh's attach matrix (4x4, column vectors, stored by columns), for the joints below `count`.
void renderer_model_instance_update_attachments(RendererState* renderer, u64 handle, const f32* joints, u32 count);
// set_bones ran on the instance during the current frame; false for a dead handle.
bool renderer_model_instance_bones_fresh(RendererState* renderer, u64 handle);
bool renderer_model_instance_lod_hidden(const RendererModelInstance* instance);
// Hidden, casting shadows and set to cast while hidden: its drawn row is drawn into shadows only.
bool renderer_model_instance_casts_hidden(const RendererModelInstance* instance);
