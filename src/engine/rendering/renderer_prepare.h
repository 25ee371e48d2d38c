// renderer_prepare.h: frame preparation, the "r.prepare" stage of renderer_update: the frame's
// view frusta, every lane's walk over its slice of submesh instances (culling, transform packing
// into the transform pool, opaque draw requests, depth-keyed transparent entries), and the main
// lane's merge into the frame's draw lists: sorted draw buckets with their instance-index runs,
// the depth-sorted transparent list, winding-reversed geometry, dirty ranges and the scene
// constants of the main view. Also the frustum-set box test and a lane kernel culling any
// array of bounded items against a frustum set (cpu_cull_run).
// Callers: renderer_update on every lane of the frame; the forward passes read the lists.
// Threads: every lane runs renderer_prepare_frame; a lane writes only its own lane state and the
// records and transform slots of its slice; the merge runs on the main lane after a barrier.
// The result is the same for any lane count: slices are contiguous and merged in lane order.
// Errors: a short instance-index reserve drops the frame's draws with one ERROR; transparent
// draws past max_transparent_instances are dropped with one ERROR naming the count.
// Never: allocates from shared memory on a lane; splits one instance's transparent passes.
#pragma once

#include "engine/gpu/gpu_stream_buffer.h"
#include "engine/gpu/gpu_uniform.h"
#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_camera.h"
#include "engine/rendering/renderer_instances.h"
#include "engine/rendering/shadow_buckets.h"
#include "lib/thread_context.h"

#define RENDERER_MAX_FRUSTA 8u
#define RENDERER_SCENE_CONSTANTS_SIZE 880u
#define RENDERER_PROJECTION_BLOCK_SIZE 224u
#define RENDERER_VIEW_RECORD_SIZE 564u

// Up to eight frusta; a box's mask has bit i when it is not outside frustum i.
struct FrustumSet {
    Frustum frusta[RENDERER_MAX_FRUSTA];
    u32 count;
};

struct TransparentEntry {
    u64 sort_key;
    u32 slot;
    u32 pipeline;
    u32 first_index;
    u32 index_count;
    u64 material;
    u64 binding_key;
};

template <class T>
struct RendererLaneList {
    T* items;
    u32 count, capacity;
};

// Room for `need` items (doubling from 8) from the lane's allocator; the items pointer it returns.
template <class T>
inline T* renderer_lane_list_reserve(RendererLaneList<T>* l, Allocator* a, u32 need) {
    if (need > l->capacity) {
        u32 cap = l->capacity ? l->capacity : 8;
        while (cap < need) cap *= 2;
        l->items = (T*)a->realloc(a->user, l->items, (u64)cap * sizeof(T), 0);
        l->capacity = cap;
    }
    return l->items;
}

// One lane's results of a frame (RendererFrameLists::lanes, by lane index).
struct RendererLaneState {
    Arena* arena;  // the lane's own memory, kept across frames
    Allocator allocator;
    LaneDrawTable draws;
    u32 last_request;  // the request the previous opaque draw went to, RENDERER_BUCKET_NONE at first
    RendererLaneList<TransparentEntry> transparent;
    u32 transparent_dropped;
    u32 needs_depth_copy;
    RendererLaneList<u32> reverse_requests;  // (first index, index count) pairs
    RendererLaneList<u64> draw_entries;      // instance code | request << 32
    RendererLaneList<u32> draw_instances;
    RendererLaneList<u32> palette_dirty;
    u32 cascades_changed;
    f32 cascade_dirty[4][4];
    u32 transform_dirty_lo, transform_dirty_hi;
    ShadowBucketSet shadow_requests;       // the lane's casters (renderer_shadows.h)
    RendererLaneList<u64> shadow_entries;  // shadow code | request << 32
    RendererLaneList<u32> shadow_instances;    // each request's run
    u8 frame_parity;                           // flipped by its lane every frame (renderer_frame.h)
};

struct RendererFrameStats {
    u64 models_ns, instances_ns, merge_ns, total_ns;
    u32 submesh_instances;
    u32 batch_instances;
    u32 visible_draws;
    u32 transparent_draws;
    u32 shadow_words;
    u32 draw_buckets;
    u32 shadow_buckets;
    u64 shadow_triangles, static_shadow_triangles;
};

// The frame's draw lists (RendererState::frame_lists).
struct RendererFrameLists {
    FrustumSet views;
    FrustumSet cascades;
    GpuStreamBuffer instance_indices;  // u32 slots: bucket runs, then transparent draws
    TransparentEntry* transparent;
    u64* transparent_keys;
    u64* transparent_scratch;
    u16* transparent_order;
    u32 transparent_count, transparent_base, transparent_capacity;
    u32 needs_opaque_depth;
    u32 visible;
    u32 opaque_draws, transparent_draws;  // draw calls the passes made from the lists this frame
    RendererLaneState lanes[QV_MAX_LANES];
    u32 lane_states;  // lanes made so far
    u32 primed;
    u32 history_valid;
    f32 prev_view_proj[16];
    f32 last_time;
    u32 have_time;
    alignas(16) u8 scene_constants[RENDERER_SCENE_CONSTANTS_SIZE];
    u32 scene_constants_dirty;
    // The directional lights as set (RendererLightRecord words: direction, shadow, linear colour,
    // intensity); the frame lighting derives the exposed copies in scene_constants from them.
    alignas(16) f32 lights_as_set[4][8];
    u32 lights_as_set_count;
    GpuUniformRef scene_ref;        // this frame's scene parameter buffer (renderer_draw_lists.h)
    RendererViewParams view_block;  // the main view's record, what features draw with
    f32 projection_history[3][16];  // previous unjittered adjusted view-projection: main, view 0, view 1
    f32 projection_params[3];
    u8 view_records[2][RENDERER_VIEW_RECORD_SIZE];  // per view of a stereo frame
    f32 view_prev_view_proj[2][16];
    ViewHistory view_history;
    Camera view_cameras[2];  // per view of a stereo frame
    RendererFrameStats stats;
    u64 models_end_ns;
};

// ---- Lifecycle (renderer_init) ----

void renderer_prepare_init(RendererState* renderer);
void renderer_prepare_release(RendererState* renderer);
// A u32 storage stream of up to `reserve` elements (at least 1), made at min(reserve, 1024).
void renderer_index_stream_create(RendererState* renderer, GpuStreamBuffer* out, u32 reserve, const char* label);

// ---- The stage ----

// Every lane of the frame, with the frame's camera already in renderer->camera.
void renderer_prepare_frame(RendererState* renderer, const RendererBeginFrameDesc* desc);
// Draw stage, main thread: uploads the changed ranges of the material data and instance buffers.
void renderer_prepare_flush(RendererState* renderer);

// ---- Pieces the draw passes and tests use ----

u32 frustum_set_test_aabb(const FrustumSet* set, const f32 box[6]);

// One culling pass over items whose first 6 floats are their bounds (min xyz, max xyz).
struct CpuCullJob {
    const FrustumSet* set;
    const void* bounds;  // the first item
    u32 stride;          // bytes from item to item
    u32 count;
    u32* out[RENDERER_MAX_FRUSTA];  // per view: room for `count` item indices
    u32* counts;                    // per view: the indices written
    u32* scratch;                   // RENDERER_MAX_FRUSTA words per lane
};
// A lane kernel: every lane of the current scope calls it with the same job. Each view's list
// holds every item touching that frustum once, in ascending item order, at any lane count.
// More than RENDERER_MAX_FRUSTA views asserts.
void cpu_cull_run(const CpuCullJob* job);
// 6 words: position, snorm16 quaternion x y z (w made non-negative), half scale.
void renderer_pack_transform(const RendererTransform* t, u32 out[6]);
// The same words from a rotation whose w is already non-negative (only x, y, z are read).
void renderer_transform_pack(u32 out[6], const f32 position[3], const f32 rotation[3], const f32 scale[3]);
// What the shaders read back: position, the quaternion with w rebuilt as the non-negative root,
// the scale.
void instance_transform_unpack(const u32 in[6], f32 position[3], f32 rotation[4], f32 scale[3]);
// The depth sort key of a transparent instance at view-space depth d (bits 0-15 left 0).
u64 renderer_transparent_key(f32 depth, i16 sort_order, u32 unculled);
const u32* renderer_instance_indices(RendererState* renderer);
// Fills a 224-byte projection block from a camera and its (jittered) projection, with the
// projection override; byte 128 takes `history` when history is valid, which then takes this frame's.
void renderer_projection_block(RendererState* renderer, const Camera* camera, const f32 proj_jittered[16],
                               f32 history[16], u8 out[RENDERER_PROJECTION_BLOCK_SIZE]);
// Where the projection's axis meets the render image, in pixels from its top-left corner.
void renderer_projection_centre(const RendererState* renderer, const f32 proj[16], f32 out[2]);
// Recomputes the main view's projection block and parameters from `proj` (outside the frame).
void renderer_refresh_projection(RendererState* renderer, const Camera* camera, const f32 proj[16]);
// The main view's (depth bias, depth scale, fov ratio) that depth of field, GTAO and SSR read.
const f32* renderer_projection_params(RendererState* renderer);
