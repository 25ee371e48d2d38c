// renderer_instances.h: submesh instances, the placed copies of a submesh that draw: the dense
// instance records with their slot-indexed side data (transform slot, local bounds, bone and
// order record, material links, unculled bit), the 16-word GPU record per slot in the draw data
// buffer, the transform pool, creation, every operation on one instance and the static-shadow
// hook that keeps a shadow cache in step.
// Callers: the application (free-standing instances), model instances and LOD groups (later),
// frame preparation (reads the records and side data on every lane).
// Threads: main thread only, outside the preparation's lane work.
// Errors: a zero, stale or out-of-range handle makes every operation do nothing (getters return
// null, 0 or 0xFFFF); creation limits and a borrowed palette written through its borrower are
// assertions naming the rule.
// Never: keeps a pointer into a caller's description; calls the shadow hook for anything but a
// drawn-state change of a static caster that casts shadows.
#pragma once

#include "engine/gpu/gpu_staged_buffer.h"
#include "engine/gpu/gpu_stream_buffer.h"
#include "lib/base.h"
#include "lib/handle.h"
#include "lib/offset_allocator.h"

struct RendererState;
struct RendererMaterial;
struct RendererSubmesh;

// Placement: position, rotation quaternion (x, y, z, w), scale.
struct RendererTransform {
    f32 position[3];
    f32 rotation[4];
    f32 scale[3];
};
static_assert(sizeof(RendererTransform) == 40, "RendererTransform layout");

enum InstanceFlag {
    INSTANCE_FLAG_TRANSPARENT = 1u << 0,
    INSTANCE_FLAG_TRANSFORM_DIRTY = 1u << 1,   // the packed transform must be written again
    INSTANCE_FLAG_SHARED_TRANSFORM = 1u << 2,  // the owner's transform slot, not freed here
    INSTANCE_FLAG_VISIBLE = 1u << 3,
    INSTANCE_FLAG_UPLOAD_COUNTDOWN = 3u << 4,  // frames the transform is still written
    INSTANCE_FLAG_STATIC_CASTER = 1u << 6,
    INSTANCE_FLAG_CASTS_SHADOWS = 1u << 7,
};

struct RendererSubmeshInstance {
    RendererTransform transform;
    f32 world_bounds[6];  // min then max
    u16 draw_template;
    u8 flags;        // InstanceFlag
    u8 pass_mask;    // bit 0 the main pass, bit n the extra pass n - 1
    u8 shadow_mask;  // bits 0-3 cascades, bit 7 casts while hidden
    u8 static_state;
    u8 view_mask;
    u8 lod_fade;  // written by LOD selection; 0 without it
};
static_assert(sizeof(RendererSubmeshInstance) == 72, "RendererSubmeshInstance layout");

// Filled at creation; `palette_offset` all ones = no palette.
struct RendererInstanceBones {
    u64 submesh;
    u32 palette_offset;
    u32 palette_bones;  // of a palette this instance owns; 0 when borrowed or none
    u32 palette_node;
    i16 sort_order;
    u16 reserved;
};

// What renderer_instantiate takes. Padding is explicit so that copies compare byte for byte.
struct RendererSubmeshInstanceDesc {
    u64 submesh;
    u64 material;  // MaterialHandle; 0 = the submesh's own
    RendererTransform transform;
    u32 cast_shadows;
    u32 static_shadow;
    u32 palette_offset;  // a palette borrowed from its owner; all ones or 0 = none
    i16 sort_order;
    u8 view_mask;  // 0 means 1
    u8 reserved;
    const u64* shared_transform;  // the owner's transform allocation; null = own slot
    u32 palette_bones;            // > 0: a palette of this many bones the instance owns (not with palette_offset)
    u32 reserved1;
};
static_assert(sizeof(RendererSubmeshInstanceDesc) == 88, "RendererSubmeshInstanceDesc has no hidden padding");

// Several changes in one call, applied in field order (model instances take the same record).
struct RendererModelInstanceUpdate {
    u32 set_transform;
    RendererTransform transform;
    u32 set_visible;
    u32 visible;
    u32 set_cast_shadows;
    u32 cast_shadows;
};

// Called with (user, world box of 6 floats) to invalidate cached shadow regions.
typedef void RendererStaticShadowHook(void* user, const f32 box[6]);

#define RENDERER_DRAW_RECORD_WORDS 16u
#define RENDERER_TRANSFORM_SLOT_FLOATS 12u  // this frame's packed transform, then the previous one
#define RENDERER_NO_PALETTE 0xFFFFFFFFu

// The renderer's instance tables (RendererState::instances).
struct RendererInstances {
    HandleArray records;  // RendererSubmeshInstance, dense
    u32 capacity;
    u64* transform_alloc;          // per slot
    f32* local_bounds;             // per slot: 6 floats
    RendererInstanceBones* bones;  // per slot
    u64* material;                 // per slot: MaterialHandle
    u32* material_prev;            // per slot: links in the material's list of users
    u32* material_next;
    f32* transform_history;  // per slot: 10 floats, with motion vectors only
    u32 unculled_count;
    GpuStagedBuffer draw_data;   // "renderer: draw data buffer", 16 words a slot
    GpuStreamBuffer transforms;  // the transform pool's floats
    OffsetAllocator transform_pool;
    RendererStaticShadowHook* hook;
    void* hook_user;
};

// ---- Lifecycle (renderer_init) ----

void renderer_instances_init(RendererState* renderer);
void renderer_instances_release(RendererState* renderer);

// ---- Creation ----

// The GPU record of a new instance: geometry words, stride, material offset, palette offset
// (RENDERER_NO_PALETTE: none), bounds, UV range as truncated halves, no morph weights, the layout
// flags with user value 255, the transform slot.
void renderer_draw_data_init(u32 out[RENDERER_DRAW_RECORD_WORDS], const RendererSubmesh* submesh,
                             const RendererMaterial* material, u32 transform_offset, u32 palette_offset);
u64 renderer_instantiate(RendererState* renderer, const RendererSubmeshInstanceDesc* desc);

// ---- One instance ----

RendererSubmeshInstance* renderer_get_submesh_instance(RendererState* renderer, u64 handle);
const RendererInstanceBones* renderer_submesh_instance_bones(RendererState* renderer, u64 handle);
u64 renderer_submesh_instance_material(RendererState* renderer, u64 handle);
u32 renderer_submesh_instance_draw_template(RendererState* renderer, u64 handle);
void renderer_update_submesh_instance(RendererState* renderer, u64 handle, const RendererTransform* transform);
// The same move for a submesh instance that follows its model instance during preparation: no
// static-caster report (the model instance made one for its bounds when it moved), and nothing
// written but the submesh instance's own record, so the lane that owns the model instance may call it.
void renderer_submesh_instance_follow(RendererState* renderer, u64 handle, const RendererTransform* transform);
void renderer_set_submesh_instance_visible(RendererState* renderer, u64 handle, u32 visible);
void renderer_submesh_instance_update(RendererState* renderer, u64 handle, const RendererModelInstanceUpdate* update);
void renderer_submesh_instance_set_cast_shadows(RendererState* renderer, u64 handle, u32 on);
void renderer_submesh_instance_set_static_shadow(RendererState* renderer, u64 handle, u32 on);
void renderer_submesh_instance_set_shadow_when_hidden(RendererState* renderer, u64 handle, u32 on);
void renderer_submesh_instance_set_view_mask(RendererState* renderer, u64 handle, u8 mask);
void renderer_submesh_instance_set_pass_mask(RendererState* renderer, u64 handle, u8 mask);
void renderer_submesh_instance_set_sort_order(RendererState* renderer, u64 handle, i16 order);
void renderer_submesh_instance_set_unculled(RendererState* renderer, u64 handle, u32 on);
void renderer_submesh_instance_set_user_value(RendererState* renderer, u64 handle, u8 value);
void renderer_submesh_instance_set_material(RendererState* renderer, u64 handle, u64 material);
// Moves the instance onto its own 12-float transform slot (`shared` null; nothing when it has one)
// or onto the owner's slot `*shared`, returning its own to the pool (nothing when it already
// shares). A changed slot goes into GPU record word 15 and the packed transform is written again.
void renderer_submesh_instance_use_slot(RendererState* renderer, u64 handle, const u64* shared);
// The submesh's vertices moved (a joint update widened them): every instance of it takes the new
// first word, stride and layout bits into its GPU record.
void renderer_instances_submesh_moved(RendererState* renderer, u64 submesh);
// The material tables' repoint hook: the handle's record changed (copy on write, interning), so
// every instance drawing with the handle takes a template of the new record and its data offset.
void material_rebind_instances(RendererState* renderer, u64 material);
// Writes `count` 3x4 matrices into an owned palette and queues them for upload; nothing without a
// palette; asserts on a borrowed one.
void renderer_submesh_instance_set_bones(RendererState* renderer, u64 handle, const f32* matrices, u32 count);
void renderer_destroy_submesh_instance(RendererState* renderer, u64 handle);
void renderer_set_static_shadow_hook(RendererState* renderer, RendererStaticShadowHook* hook, void* user);

// ---- Many instances ----
// Each listed handle is checked as the single-instance operations check it and skipped when it is
// not live; only the CPU records change, and frame preparation takes them to the GPU. A static
// caster whose drawn state changes reports its bounds to the static-shadow hook, as it does alone.

// The render-mask byte (shadow_mask: cascade bits 0-3, bit 7 casts while hidden) of each instance.
void renderer_instances_set_render_mask(RendererState* renderer, const u64* handles, u32 count, u8 mask);
// The LOD fade level of each instance.
void renderer_instances_set_lod_fade(RendererState* renderer, const u64* handles, u32 count, u8 level);
// Sets (visible != 0) or clears INSTANCE_FLAG_VISIBLE of each instance; other flags stay.
void renderer_instances_set_visible(RendererState* renderer, const u64* handles, u32 count, u32 visible);

// `mask` with bits 4 to 7 set when `high` is 1 (0 leaves it as it is).
static inline u8 mask_with_high_nibble(u8 mask, u32 high) {
    return (u8)(mask | (u32)(-16 * (i32)high));
}

// ---- Shared maths ----

// Makes a quaternion unit length; a zero or non-finite one becomes the identity (drawn unrotated).
void renderer_normalise_rotation(f32 q[4]);
// World box of a local box under a transform; a non-unit quaternion is normalised first.
void renderer_transform_bounds(const RendererTransform* t, const f32 local[6], f32 out[6]);
// The GPU record words of a slot in the draw data buffer's CPU copy.
u32* renderer_instance_draw_record(RendererState* renderer, u32 slot);
u32 renderer_submesh_instance_count(const RendererState* renderer);
