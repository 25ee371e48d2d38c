// gpu_cull.h: culling a fixed set of indexed draws on the GPU, per view, against the view's six
// planes and optionally an occlusion pyramid of an earlier depth buffer, into indirect draw
// commands the CPU issues without reading anything back; the pyramid itself; the clip planes of a
// view-projection matrix; and the readback of the per-draw visible counters.
// Callers: whoever draws many instances of few meshes (a scene's static props, GPU animation),
// and tests; the renderer's own frame culls on the CPU and does not call this.
// Threads: the thread that records the frame (the main thread); nothing is locked.
// Calling order: gpu_cull_create once for the set of draws; each frame optionally
// gpu_cull_hiz_build from a depth buffer, then gpu_cull_run outside a pass for the frame's views,
// then gpu_cull_draw for each view inside the caller's pass with the caller's pipeline, which
// indexes "gpu_cull visible" (gpu_cull_visible_buffer) from the draw's first instance.
// Instances: the caller's buffer holds GpuCullInstance records (the CPU culling job reads the same
// records: their first six floats are the box).
// Errors: an empty set, a view or view range past max_views, and a device without indirect draws
// are assertions naming the call. The programs compile asynchronously: a run before they are
// ready records nothing and its views draw nothing, and a pyramid build keeps the pyramid as it
// was. An instance naming a draw past the set is never counted; one past its draw's instance
// count is counted but not written (gpu_cull_read_counts reports it).
// Never: reads anything back on the drawing path; writes a draw's visible slots past its
// instance count or another draw's.
#pragma once

#include "engine/gpu/gpu.h"
#include "engine/gpu/gpu_draw.h"
#include "lib/memory.h"

// One draw of the set (input of gpu_cull_create).
struct GpuCullDraw {
    u32 index_count;
    u32 first_index;
    i32 base_vertex;
    u32 instance_count;  // the most instances of this draw a view draws
};
static_assert(sizeof(GpuCullDraw) == 16, "GpuCullDraw layout");

struct GpuCullDesc {
    const GpuCullDraw* draws;
    u32 draw_count;
    u32 max_views;
};

// One instance in the caller's instance buffer (32 bytes).
struct GpuCullInstance {
    f32 bounds[6];  // world box: min x, y, z, then max x, y, z
    u32 draw;       // the draw it belongs to
    u32 view_mask;  // the views whose view word shares a bit with it test it
};
static_assert(sizeof(GpuCullInstance) == 32 && offsetof(GpuCullInstance, draw) == 24 &&
                  offsetof(GpuCullInstance, view_mask) == 28,
              "GpuCullInstance layout");

// The occlusion pyramid (gpu_cull_hiz_create): level 0 is half the depth buffer's size, each
// texel the farthest depth of what it covers.
struct GpuCullHiz {
    Allocator allocator;
    GpuComputePipeline depth, down;  // "gpu_cull_hiz_depth", "gpu_cull_hiz_down"
    GpuTexture pyramid;              // "gpu_cull: pyramid", R32F; 0 until the first build
    u32 depth_width, depth_height;   // the depth buffer it was built for
    u32 width, height;               // level 0
    u32 mips;
};

// One view of a run: planes as gpu_cull_frustum_planes makes them (inside: dot(n, p) + w >= 0;
// left, right, bottom, top, near, far), the view word the instances' masks are tested against,
// and optionally a pyramid with the matrix projecting into its depth buffer.
struct GpuCullView {
    f32 planes[6][4];
    u32 view_word;
    const GpuCullHiz* hiz;  // null: planes only
    f32 hiz_view_proj[16];  // column-major
};

struct GpuCull {
    Allocator allocator;
    u32 draw_count;
    u32 max_views;
    u32 total_instances;   // sum of the draws' instance counts
    u32* instance_counts;  // per draw, from the allocator
    u32 count_buffer;      // bit 2 of gpu_draw_caps: multi-draws with a GPU count
    GpuComputePipeline clear, objects, finalize;
    GpuBuffer draws;      // "gpu_cull draws": per draw 8 words
    GpuBuffer counters;   // "gpu_cull counters": per view and draw the visible count (read back)
    GpuBuffer commands;   // "gpu_cull commands": per view and draw 6 words
    GpuBuffer compacted;  // "gpu_cull compacted commands"
    GpuBuffer counts;     // "gpu_cull counts": per view the compacted command count
    GpuBuffer visible;    // "gpu_cull visible": per view, per draw the visible instance indices
    GpuTexture no_hiz;    // "gpu_cull: no_hiz", bound for views without a pyramid
    u8* view_culled;      // per view: its last run culled (its programs had compiled)
};

// The objects pass's uniform block.
struct GpuCullObjectsParams {
    f32 planes[6][4];
    f32 hiz_view_proj[16];
    u32 instance_count;
    u32 view_word;
    u32 counter_base;
    u32 visible_base;
    u32 hiz_present;
    u32 hiz_mips;
    u32 hiz_width, hiz_height;  // the pyramid's depth buffer; 0 without one
};
static_assert(sizeof(GpuCullObjectsParams) == 192 && offsetof(GpuCullObjectsParams, hiz_view_proj) == 96 &&
                  offsetof(GpuCullObjectsParams, instance_count) == 160 &&
                  offsetof(GpuCullObjectsParams, hiz_present) == 176 &&
                  offsetof(GpuCullObjectsParams, hiz_height) == 188,
              "GpuCullObjectsParams layout");

// ---- The draw set ----

// Asserts "gpu_cull_create: no draws or views" for an empty set and, on a device drawing through
// multi-draws, "gpu_cull_create: % draws exceed this device's multi-draw limit %".
GpuCull* gpu_cull_create(const GpuCullDesc* desc, const Allocator* allocator);
// Null is ignored.
void gpu_cull_destroy(GpuCull* cull);
// 1 when the device draws indirectly (single or multi-draws).
u32 gpu_cull_supported(void);
// Culls views first_view .. first_view + view_count - 1 (views[i] is view first_view + i) over
// `instance_count` GpuCullInstance records of `instances`; outside a pass. Asserts
// "gpu_cull_run: views % .. % past max_views %" past max_views.
void gpu_cull_run(GpuCull* cull, GpuBuffer instances, u32 instance_count, const GpuCullView* views, u32 view_count,
                  u32 first_view);
// Draws one view's visible instances inside the caller's open pass with its pipeline and bindings
// (multi-draws need the pipeline's _BaseInstance push constant).
void gpu_cull_draw(GpuCull* cull, u32 view);
GpuBuffer gpu_cull_visible_buffer(const GpuCull* cull);
// Queues the readback of "gpu_cull counters" (after a run, inside a frame).
void gpu_cull_read_counters(GpuCull* cull);
// Copies up to `count` counters (view-major: view v, draw d at v * draws + d; cut to views x
// draws) of the last completed readback into `out`, each lowered to its draw's instance count;
// `overflow` (may be null) says whether any was. 0, nothing written, while no readback is done.
u32 gpu_cull_read_counts(GpuCull* cull, u32* out, u32 count, u32* overflow);

// ---- The pyramid ----

GpuCullHiz* gpu_cull_hiz_create(const Allocator* allocator);
void gpu_cull_hiz_destroy(GpuCullHiz* hiz);
// (Re)builds the pyramid from a depth texture of width x height (outside a pass); the texture is
// kept while the size stays.
void gpu_cull_hiz_build(GpuCullHiz* hiz, GpuTexture depth, u32 width, u32 height);
GpuTexture gpu_cull_hiz_texture(const GpuCullHiz* hiz, u32* mip_count);
// Level 0's size and the level count for a depth buffer of width x height.
void gpu_cull_hiz_size(u32 width, u32 height, u32* out_width, u32* out_height, u32* out_mips);

// ---- Helpers ----

// The six clip planes of a column-major view-projection matrix: rows r3 + r0, r3 - r0, r3 + r1,
// r3 - r1, r3 + r2, r3 - r2, each divided by its normal's length (all zero when that length is
// below the smallest normal float). Under depth 0..1 the near-row plane (r3 + r2) lies beyond
// the true one: the set is looser than the frustum there, never tighter.
void gpu_cull_frustum_planes(const f32 m[16], f32 out[6][4]);
// Copies a generated description, asks for asynchronous compilation and makes the pipeline.
GpuComputePipeline gpu_cull_make_pipeline(const GpuComputePipelineDesc* desc);
