// animation_gpu.h: skeletal animation evaluated on the GPU, its CPU core. Owns the system record
// (GpuAnimSystem) with its limits, TLSF heap and clock; the registration of rigs (a cooked model's
// skeleton) and clips (a cooked clip, checked by animation_clip_validate before any of its
// offsets is copied); bindings (one clip prepared for one rig: joint map, morph table, per-joint
// motion bounds); entities (one animated instance: a rig, a bone palette, a transform, up to four
// blended clip entries with cross-fades); the word layouts all of them take in the shared word
// store; the lock-free dirty queue, and the update records the frame pass uploads.
// Callers: the application (registration, entities, blending, the clock, attachment); the
// renderer, through the feature's record callback; the frame pass (the update records and the rig
// table); tests and benchmarks.
// Threads: one thread at a time for everything, never while the frame pass consumes the queue;
// the one exception is dirty marking (gpu_anim_mark_dirty), which many threads may run at once
// for different entities.
// Never: evaluates a pose on the CPU; keeps a pointer into a model or clip blob after a call;
// copies a clip that fails animation_clip_validate; makes a GPU buffer shorter than its entity
// count needs (creation refuses such a count).
//
// GPU side (made at creation when a device is up): the word buffer and the per-frame update
// stream, the entity, cull, history, list, counter, meta, argument and rig-table buffers, the ten
// compute programs, the "gpu_anim" timer, the "qv_gpu_anim" renderer feature recording at
// BEFORE_SHADOWS, and the frame pass (gpu_anim_record_frame), which uploads what changed and
// dispatches culling, argument building, poses, morph weights and holds into the palette and
// weights buffers it is given.
// Renderer model instances reach entity creation as a GpuAnimInstanceView, which
// gpu_anim_instance_view fills from the renderer; while the system is attached, entity transforms,
// visibility and bounds are handed on to the instance (the renderer offers no notice when an
// instance dies, so the instance is looked up on every hand-over).
#pragma once

#include <stddef.h>

#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_staged_buffer.h"
#include "engine/gpu/gpu_stream_buffer.h"
#include "engine/gpu/gpu_timer.h"
#include "lib/base.h"
#include "lib/blob_asset.h"
#include "lib/handle.h"
#include "lib/memory.h"
#include "lib/offset_allocator.h"
#include "lib/type_desc.h"

struct ModelBlobAsset;
struct AnimationBlobAsset;
struct TlsfHeap;
struct RendererState;

typedef u64 GpuAnimRig;
typedef u64 GpuAnimClip;
typedef u64 GpuAnimBinding;
typedef u64 GpuAnimEntity;

#define GPU_ANIM_MAX_ENTITIES_LIMIT 2147483648ull
#define GPU_ANIM_MAX_ENTRIES 4u
#define GPU_ANIM_NONE 0xFFFFFFFFu
#define GPU_ANIM_STATE_WORDS 36u                                                      // an entity's GPU state
#define GPU_ANIM_CULL_WORDS 8u                                                        // an entity's culling element
#define GPU_ANIM_UPDATE_WORDS (1u + GPU_ANIM_STATE_WORDS + 1u + GPU_ANIM_CULL_WORDS)  // per entity, both records
#define GPU_ANIM_CLOCK_REBASE 1024.0                                                  // seconds
#define GPU_ANIM_PIPELINES 10u

// Update-rate bands of the culling pass, copied at creation.
struct GpuAnimRateDesc {
    f32 size_thresholds[3];  // projected sizes, largest first
    u8 intervals[4];         // frames between updates per band; 0 counts as 1
    u8 shadow_interval;      // entities seen only by shadow cascades
};

// Creation limits; 0 means the default.
struct GpuAnimDesc {
    u32 max_entities;                    // 4096; above 2^31 creation fails
    u32 max_rigs;                        // 64
    u32 max_clips;                       // 1024
    u32 max_bindings;                    // 4096
    u32 word_reserve;                    // 1048576 words; lowered to word_limit
    u32 word_limit;                      // 67108864 words
    const GpuAnimRateDesc* update_rate;  // may be null
};

struct GpuAnimRigRecord {
    u32 words_offset;
    u32 words_count;  // 22 + 22 n + 13 e
    u32 words_alloc;
    u32 joint_count;   // n
    u32 palette_size;  // n + e
    u32 skin_count;    // e
    u32 max_depth;
    u32 group_size;       // 64, 128, 256; 0 for the flat path
    u32 group_instances;  // group_size / n; 0 with the flat path
    u32* joint_order;
    i32* parents;
    f32* joint_radius;
    u32* skin_joints;  // at least one element
    f32* skin_radius;
    f32* rest_offset_length;
    f32* rest_scale;
    f32 armature_translation[3];
    f32 armature_scale;
    u32 morph_target_count;
    u32 mesh_count;
    u32* mesh_morph_offsets;  // mesh_count + 1 prefix sums
    u32 entity_count;
    u32 binding_count;
};

struct GpuAnimClipRecord {
    u32 words_offset;
    u32 words_count;
    u32 words_alloc;
    u32 joint_count;
    f32 length;
    u32 binding_count;
    u64 asset_size;  // of the blob it was registered from, and a hash of its bytes: bindings
    u64 asset_hash;  // read that blob's arrays, so only the same blob may be bound
};

struct GpuAnimBindingRecord {
    GpuAnimRig rig;
    GpuAnimClip clip;
    u32 words_offset;
    u32 words_count;
    u32 words_alloc;
    f32 clip_length;
    f32* offset_bound;  // per rig joint
    f32* scale_bound;
};

// One clip playing on an entity: its clip time and weight are linear in the system's now.
struct GpuAnimBlendEntry {
    GpuAnimBinding binding;
    u32 binding_words;
    f32 time_offset;  // clip time at now = 0
    f32 speed;        // clip seconds per clock second
    u32 loop;
    f32 weight_from;
    f32 weight_to;
    f32 fade_start;     // now at which the fade starts
    f32 fade_duration;  // 0: no fade
};

// Position, rotation quaternion (x, y, z, w), scale: the layout of WorldTransform.
struct GpuAnimTransform {
    f32 position[3];
    f32 rotation[4];
    f32 scale[3];
};

struct GpuAnimEntityDesc {
    GpuAnimRig rig;
    u64 instance;  // the renderer model instance
    GpuAnimTransform transform;
};

struct GpuAnimEntityRecord {
    GpuAnimRig rig;  // low 32 bits: the rig slot
    u64 instance;
    u32 palette_offset;
    u32 morph_map_offset;  // GPU_ANIM_NONE: none
    u32 morph_map_alloc;
    GpuAnimTransform transform;
    u32 visible;
    u32 fresh;  // cleared by the first bounds record
    u32 entry_count;
    GpuAnimBlendEntry entries[GPU_ANIM_MAX_ENTRIES];
    f32 bounds_min[3];
    f32 bounds_max[3];
};

// What entity creation needs of a renderer model instance, filled by the caller from the
// instance until the renderer's instance tables answer it themselves.
struct GpuAnimLodMesh {
    u32 present;         // the LOD has a mesh table for this mesh
    u32 blend_shapes;    // the table has a blend-shape instance
    u32 target_count;    // its morph targets
    u32 weights_offset;  // its first weight within one half of the weights buffer
};
struct GpuAnimInstanceView {
    u32 live;
    u32 gpu_animated;
    u32 has_palette;
    u32 palette_offset;
    u32 palette_size;  // matrices
    u32 lod_count;
    u32 mesh_count;                    // meshes per LOD in lod_meshes
    const GpuAnimLodMesh* lod_meshes;  // lod_count x mesh_count, LOD by LOD
    RendererState* renderer;           // the renderer the instance lives in; null for a view made by hand
};

// The ECS component of a GPU-animated entity: its clip (an AnimationBlobAsset). Part of this
// module's vocabulary for scenes and tools (ecs_gpu_animation_type describes it); no code here
// reads it.
struct EcsGpuAnimation {
    BlobAssetRef animation;
};
static_assert(sizeof(EcsGpuAnimation) == 24 && alignof(EcsGpuAnimation) == 8, "EcsGpuAnimation layout");
extern const TypeDesc ecs_gpu_animation_type;

// The shared store of rig, clip, binding and morph-map words: ranges from an offset allocator
// over `limit` words, the CPU copy grown by doubling from `reserve`, one changed span.
struct GpuAnimWords {
    OffsetAllocator ranges;
    u32* data;
    u32 committed;  // words data holds
    u32 limit;
    u32 dirty_begin, dirty_end;  // changed words, end exclusive; equal when none
};

struct GpuAnimSystem {
    Allocator allocator;
    TlsfHeap* heap;
    Allocator heap_allocator;
    u32 max_entities, max_rigs, max_clips, max_bindings, word_reserve, word_limit;
    GpuAnimRateDesc rate;
    u32 rate_given;
    f64 clock;             // seconds accumulated by gpu_anim_update
    f64 clock_base;        // a multiple of 1024 kept out of what the GPU sees
    HandleArray rigs;      // GpuAnimRigRecord
    HandleArray clips;     // GpuAnimClipRecord
    HandleArray bindings;  // GpuAnimBindingRecord
    GpuAnimEntityRecord* entities;
    u32* generations;  // start at 1, never 0
    u8* alive;
    u32* free_slots;  // stack; slot 0 on top at creation
    u32 free_count;
    u32 high_water;  // one past the highest slot ever used
    u32 live_count;
    u32 morph_entity_count;  // entities owning a morph map
    i32* queued;             // per entity, set with an atomic exchange
    u8* state_dirty;
    u8* bounds_dirty;
    u32 queue_capacity;
    i32 queue_length;  // atomic
    u32* queue;
    u32* rig_entity_counts;  // per rig slot
    u32* rig_table;          // 4 words per rig slot
    u32 rig_table_dirty;
    GpuAnimWords words;

    // GPU side; all zero when the system was made without a device.
    RendererState* renderer;  // the renderer its entities belong to, null when none
    u32 feature;              // the renderer feature handle, 0 when not attached
    u32 gpu_ready;
    GpuStagedBuffer word_buffer;  // "gpu_anim words": the GPU image of `words`
    GpuStreamBuffer updates;      // "gpu_anim updates": this frame's state and bounds records
    GpuBuffer entities_buffer, cull_buffer, history_buffer, list_buffer, counters_buffer, meta_buffer, args_buffer,
        rig_table_buffer, no_weights_buffer;
    GpuBuffer flat_scratch;                            // made by the first rig above 256 joints
    u64 flat_capacity;                                 // matrices the flat scratch holds, 0 before it exists
    GpuComputePipeline pipelines[GPU_ANIM_PIPELINES];  // in GpuAnimPipeline order
    GpuTimer timer;
    f32 gpu_ms;
};

enum GpuAnimPipeline {
    GPU_ANIM_PIPELINE_SCATTER = 0,
    GPU_ANIM_PIPELINE_CULL = 1,
    GPU_ANIM_PIPELINE_ARGS = 2,
    GPU_ANIM_PIPELINE_POSE_G64 = 3,
    GPU_ANIM_PIPELINE_POSE_G128 = 4,
    GPU_ANIM_PIPELINE_POSE_G256 = 5,
    GPU_ANIM_PIPELINE_POSE_FLAT_LOCAL = 6,
    GPU_ANIM_PIPELINE_POSE_FLAT_COMPOSE = 7,
    GPU_ANIM_PIPELINE_HOLD = 8,
    GPU_ANIM_PIPELINE_MORPH = 9,
};

// ---- System ----

// Null on a refused limit (logged) or a failed allocation.
GpuAnimSystem* gpu_anim_create(Allocator* allocator, const GpuAnimDesc* desc);
void gpu_anim_destroy(GpuAnimSystem* s);  // null is ignored
u32 gpu_anim_entity_count(const GpuAnimSystem* s);
f64 gpu_anim_clock(const GpuAnimSystem* s);
// clock - clock_base as f32: the time the GPU sees.
f32 gpu_anim_now(const GpuAnimSystem* s);
// Adds the "qv_gpu_anim" feature (BEFORE_SHADOWS, order -1000000). Refused with an ERROR when
// already attached, or when the system's entities belong to another renderer.
void gpu_anim_attach_to_renderer(GpuAnimSystem* s, RendererState* renderer);
// Removes the feature; the system keeps naming the renderer, so only it can be attached again.
void gpu_anim_detach_from_renderer(GpuAnimSystem* s, RendererState* renderer);
// The GPU time of the animation passes in milliseconds, as last resolved.
f32 gpu_anim_gpu_ms(const GpuAnimSystem* s);
// True when every pipeline is ready; false at the first still compiling or failed.
bool gpu_anim_pipelines_ready(const GpuComputePipeline* pipelines, u32 count);

// ---- Rigs and clips ----

// Threads per pose group for n joints (64, 128 or 256; 0 above 256 joints) and, through
// `instances`, the instances one group evaluates.
u32 gpu_anim_group_size(u32 joint_count, u32* instances);
GpuAnimRig gpu_anim_rig_register(GpuAnimSystem* s, const ModelBlobAsset* model);
void gpu_anim_rig_release(GpuAnimSystem* s, GpuAnimRig rig);
// The clip passes animation_clip_validate over its header's asset_size first.
GpuAnimClip gpu_anim_clip_register(GpuAnimSystem* s, const AnimationBlobAsset* clip);
void gpu_anim_clip_release(GpuAnimSystem* s, GpuAnimClip clip);
GpuAnimRigRecord* gpu_anim_rig_get(const GpuAnimSystem* s, GpuAnimRig rig);
GpuAnimClipRecord* gpu_anim_clip_get(const GpuAnimSystem* s, GpuAnimClip clip);

// ---- Bindings and entities ----

GpuAnimBinding gpu_anim_bind(GpuAnimSystem* s, const ModelBlobAsset* model, GpuAnimRig rig,
                             const AnimationBlobAsset* clip_asset, GpuAnimClip clip);
void gpu_anim_unbind(GpuAnimSystem* s, GpuAnimBinding binding);
GpuAnimBindingRecord* gpu_anim_binding_get(const GpuAnimSystem* s, GpuAnimBinding binding);
// What entity creation needs of renderer model instance `instance`, with up to `capacity` LOD
// mesh entries in `meshes` (LOD by LOD); a view that is not live when the instance is gone.
void gpu_anim_instance_view(RendererState* renderer, u64 instance, GpuAnimInstanceView* view, GpuAnimLodMesh* meshes,
                            u32 capacity);
GpuAnimEntity gpu_anim_entity_create(GpuAnimSystem* s, const GpuAnimInstanceView* instance,
                                     const GpuAnimEntityDesc* desc);
void gpu_anim_entity_destroy(GpuAnimSystem* s, GpuAnimEntity entity);
void gpu_anim_entity_set_transform(GpuAnimSystem* s, GpuAnimEntity entity, const GpuAnimTransform* transform);
void gpu_anim_entity_set_visible(GpuAnimSystem* s, GpuAnimEntity entity, u32 visible);
// Minimum x, y, z then maximum; all zero when the entity is not live.
void gpu_anim_entity_bounds(const GpuAnimSystem* s, GpuAnimEntity entity, f32 out[6]);
void gpu_anim_entity_refresh_bounds(GpuAnimSystem* s, u32 slot);
// The live entity's record, or null.
GpuAnimEntityRecord* gpu_anim_entity_get(const GpuAnimSystem* s, GpuAnimEntity entity);

// Sets the state-dirty and/or bounds-dirty flag and queues the slot unless it already is. Safe
// from several threads at once.
void gpu_anim_mark_dirty(GpuAnimSystem* s, u32 slot, u32 state, u32 bounds);

// ---- Frame pass, CPU side ----

// Consumes the dirty queue into `stream` (room for max_entities x GPU_ANIM_UPDATE_WORDS words):
// the state records (slot, then 36 state words) of queued live state-dirty entities, then the
// bounds records (slot, then 8 culling words) of queued bounds-dirty ones, each in queue order.
// Clears the flags and empties the queue; returns the words written.
u32 gpu_anim_build_updates(GpuAnimSystem* s, u32* stream, u32* state_count, u32* bounds_count);
// Rewrites the CPU rig table when it is dirty; 1 when it was (the caller uploads it).
u32 gpu_anim_refresh_rig_table(GpuAnimSystem* s);
// Matrices to make the flat scratch for when a rig of `joint_count` joints (above 256) needs
// `need` of them: half as much again, so that a few more entities do not remake it, but never more
// than that rig can use with every entity slot of the system on it.
u64 gpu_anim_flat_scratch_capacity(const GpuAnimSystem* s, u32 joint_count, u64 need);
// What one frame's passes need of the renderer: the views and cascades that cull, and the
// palette and weights buffers the passes write.
struct GpuAnimFrame {
    u64 frame;              // the frame counter: the stamp, and the palette half's parity
    u32 has_camera;         // view_planes hold the camera's frustum
    f32 view_planes[6][4];  // (a, b, c, d): outside when a x + b y + c z < -d
    f32 camera_position[3];
    f32 tangent_extent;  // half the camera's vertical tangent span, at least 0.0001
    u32 cascade_count;   // at most 4
    f32 cascade_planes[4][6][4];
    GpuBuffer palette;                      // 3x4 matrices, rows first
    u32 palette_half;                       // matrices per half when double-buffered for motion vectors, else 0
    GpuBuffer weights;                      // the blend-shape weights, 0: none (the stand-in is bound)
    u32 weights_current, weights_previous;  // bases of this and last frame's halves
};

// Records the frame's animation work inside a GPU frame, outside any pass: uploads the word
// buffer's changes, the rig table and the queued entity records, then culls, builds arguments
// and runs the pose, morph and hold passes. Nothing when the system has no GPU side or a
// pipeline is not ready (the queue is kept for the next frame), or when no entity is alive and
// nothing was queued. Returns 1 when passes were recorded.
u32 gpu_anim_record_frame(GpuAnimSystem* s, const GpuAnimFrame* frame);
// The cull block of a frame (672 bytes): views, cascades, camera, size bands and limits.
void gpu_anim_cull_uniforms(const GpuAnimSystem* s, const GpuAnimFrame* frame, u32 hold, u32 out[168]);

// The frame stamp of a frame counter: never 0, never 0xFFFFFFFF.
static inline u32 gpu_anim_frame_stamp(u64 frame) {
    return (u32)(frame % 4294967280ull) + 1;
}

// ---- Blending and clock ----

struct GpuAnimBlendDesc {
    GpuAnimBinding binding;
    f32 weight;
    f32 speed;  // 0 or NaN: 1
    u32 loop;
    f32 time;
};

struct GpuAnimPlayDesc {
    f32 speed;  // 0 or NaN: 1
    u32 loop;
    f32 time;
    f32 fade;
};

void gpu_anim_set_blend(GpuAnimSystem* s, GpuAnimEntity entity, const GpuAnimBlendDesc* entries, u32 count, f32 fade);
// desc may be null: speed 1, no loop, time 0, no fade.
void gpu_anim_play(GpuAnimSystem* s, GpuAnimEntity entity, GpuAnimBinding binding, const GpuAnimPlayDesc* desc);
void gpu_anim_update(GpuAnimSystem* s, f32 dt);
u32 gpu_anim_entry_count(const GpuAnimSystem* s, GpuAnimEntity entity);
GpuAnimBinding gpu_anim_entry_binding(const GpuAnimSystem* s, GpuAnimEntity entity, u32 index);
f32 gpu_anim_entry_time(const GpuAnimSystem* s, GpuAnimEntity entity, u32 index);
// The entry's weight now over the sum of all entries' weights now (each clamped below at 0).
f32 gpu_anim_entry_weight(const GpuAnimSystem* s, GpuAnimEntity entity, u32 index);
// An entry's weight and clip time at `now` (clip length 0 when the binding is gone).
f32 gpu_anim_entry_weight_at(const GpuAnimBlendEntry* e, f32 now);
f32 gpu_anim_entry_time_at(const GpuAnimBlendEntry* e, f32 clip_length, f32 now);
