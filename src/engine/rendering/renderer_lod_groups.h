// renderer_lod_groups.h: LOD group sets, many static copies of one LOD chain placed at once: their
// creation (every child submesh instance of every level made up front, objects in Morton order,
// chunks of 128 objects for the preparation lanes), destruction with chunk-list compaction, the
// per-object choice with its hold, cull coverage and dithered fade band, the per-cascade level
// picks and the render-mask bytes they write into the children, and the object queries.
// Callers: the application (create, destroy, queries), frame preparation (the lane step after the
// frame's LOD parameters), tests.
// Threads: create and destroy on the main thread outside draw_frame; the lane step on every lane
// of the preparation scope, each lane on its own chunks (children of one object belong to it).
// Errors: a refused description logs one ERROR in "rendering" and creates nothing (handle 0); the
// thread rule and a full transform pool are assertions; stale handles read as zeros.
// Never: allocates during selection; keeps a pointer into the caller's description.
#pragma once

#include "lib/base.h"
#include "lib/handle.h"

struct RendererState;
struct RendererTransform;
struct RendererLodView;
struct RendererLodFadePick;

#define RENDERER_LOD_GROUP_MAX_LODS 8u
#define RENDERER_LOD_GROUP_MAX_SUBMESHES 32u  // per level: one bit each in the shadow masks
#define RENDERER_LOD_CHUNK_OBJECTS 128u

struct RendererLodGroupLod {
    u64 model;
    f32 switch_coverage;  // ignored for level 0
    u32 no_shadow_mask;   // bit k: submesh k of this level casts no shadow
    u32 no_static_mask;   // bit k: submesh k is not a static caster
};

struct RendererLodGroupsDesc {
    const RendererLodGroupLod* lods;  // level 0 first
    u32 lod_count;                    // 1..8
    f32 cull_coverage;                // negative becomes 0
    f32 fade_band;                    // 0..1; 0 switches hard
    const RendererTransform* objects;  // an all-zero scale is the identity
    u32 object_count;
    // Null, or object_count x children-per-object material handles (caller's object order, children
    // level by level then submesh by submesh); 0 takes the submesh's own.
    const u64* materials;
    u32 cast_shadows;
    u32 static_shadow;
    i16 sort_order;
    u8 view_mask;  // 0 means 1
    u32 ignore_lod_scale;
};

// One set. Per-object arrays are in the set's (Morton) order; order_of maps the caller's index.
struct RendererLodGroupSet {
    u32 lod_count;
    f32 switches[RENDERER_LOD_GROUP_MAX_LODS];  // level 0 holds FLT_MAX
    f32 cull_coverage;
    f32 fade_band;
    u32 ignore_lod_scale;
    u32 child_offsets[RENDERER_LOD_GROUP_MAX_LODS + 1];  // entry lod_count: children per object
    u32 object_count;
    u32 first_chunk, chunk_count;
    u32 cast_shadows;
    u8 view_mask;
    f32* spheres;        // centre x, y, z, radius
    u8* lod;             // drawn level, lod_count = none
    u8* fade_from;       // fading level (fade sets only), lod_count = none
    u8* fade_state;      // the two fade bytes (fade sets only)
    u8* cascade_lods;    // 4 per object
    u8* masks;           // lod_count per object, 15 at creation
    f64* thresholds;     // next travel at which the object is looked at
    u32* order_of;       // caller index -> set position
    u64* transform_allocs;
    u64* children;  // children per object, level by level
};

// One update range of the preparation: up to 128 consecutive objects of a set.
struct RendererLodChunk {
    u64 set;
    u32 first, count;
    f64 threshold;  // smallest of its objects'; 2e300 marks a dead chunk
};

struct RendererLodGroups {
    HandleArray sets;  // RendererLodGroupSet, up to max_lod_group_sets
    RendererLodChunk* chunks;
    u32 chunk_count, chunk_capacity, dead_chunks;
};

// What renderer_lod_group_object_state reports: the drawn and fading level (lod_count = none),
// then the first and end dither cell of the drawn level and of the fading one.
struct RendererLodGroupObjectState {
    u32 lod, fade_lod;
    u8 cells[4];
};

u64 renderer_lod_groups_create(RendererState* renderer, const RendererLodGroupsDesc* desc);
void renderer_lod_groups_destroy(RendererState* renderer, u64 set);
void renderer_lod_groups_release(RendererState* renderer);  // shutdown: every set's arrays
RendererLodGroupSet* renderer_lod_group_set(RendererState* renderer, u64 set);
// Object in the caller's order; zeros for a stale set or index.
RendererLodGroupObjectState renderer_lod_group_object_state(RendererState* renderer, u64 set, u32 object);
u32 renderer_lod_group_object_lod(RendererState* renderer, u64 set, u32 object);
u32 renderer_lod_group_chunk_count(const RendererState* renderer);  // live and dead

// The material a child of a set draws with: the description's override for (caller object, child
// index; `stride` children per object), else the submesh's own when it is live, else the default
// static material.
u64 lod_group_material(RendererState* renderer, const RendererLodGroupsDesc* desc, u32 object, u32 stride, u32 index,
                       u64 submesh);
// With a fade band, whether every child's material has a LOD-fade pipeline (`first_of_lod`: each
// level's first child index; `per_object` children per object). The first that has none logs one
// ERROR and gives false.
bool lod_groups_check_fade_materials(RendererState* renderer, const RendererLodGroupsDesc* desc,
                                     const u32* first_of_lod, u32 per_object);
// Shows the two levels of a fade pick with their fade bytes and hides the levels that leave;
// nothing when object `object` (set order) already draws exactly that.
void renderer_lod_fade_apply(RendererState* renderer, RendererLodGroupSet* set, u32 object,
                             const RendererLodFadePick* pick);
// Chooses the level of one object (set order): fade pick and apply with a fade band while the
// level's fade is on, else the hard pick with its hold; then the per-cascade levels and masks.
// Returns the next mark (1e300 for one level without cull coverage).
f64 renderer_lod_select(RendererState* renderer, RendererLodGroupSet* set, u32 object, const RendererLodView* view);
// Re-selects the due objects of chunk `chunk` and returns its smallest mark (1e300 when the set's
// view mask misses the renderer's).
f64 renderer_lod_group_range_select(RendererState* renderer, u32 chunk, const RendererLodView* params);
// Every lane: the due chunks of the lane's slice.
void renderer_lod_groups_lane(RendererState* renderer, const RendererLodView* params);
