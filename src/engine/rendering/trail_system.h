// trail_system.h: ribbons that follow moving things (sword swings, projectile wakes, skid marks,
// drawn strokes). The system owns a fixed table of trails named by handles (slot index in the low
// 32 bits, generation in the high 32), each a bounded ring of points the application adds every
// frame, oldest first, plus a head that always follows the emitter even when its position was too
// close to be stored. A cut ends the current stroke; the next point starts a new one, which may be a
// loop that closes on itself. Points age and leave after the trail's lifetime. Each frame every
// trail's points become a ribbon of TrailSample records (a smooth resampled curve with a
// twist-free frame, trail_build_ribbon) in the trail's own fixed slice of one shared vertex buffer
// "trail samples", uploaded once up to the highest slice in use. Each trail has its own "trail"
// material (blend by mode, texture layers and scrolling); the system's renderer feature draws one
// non-indexed ribbon per trail in HDR_TRANSPARENT without vertex buffers.
// Callers: the application (create trails, add points, cut, tick once per frame before the update,
// then the update on every lane of the frame, inside the GPU frame); the renderer's transparent
// phase (the feature's record).
// Threads: every trail operation and trail_system_tick run on the main thread only (an assertion
// names the operation; tick off the main thread does nothing). The update runs on all lanes, each
// on its own trails, and uploads from the main thread after they meet. The ribbon builders are pure
// and run on any thread.
// Errors: a missing descriptor, allocator or renderer, a vertex budget per trail below 8 and more
// live trails than max_trails assert. Stale or zero handles are ignored by every operation; a trail
// whose material is gone is not drawn.
// Never: grows the trail table or a trail's point ring after creation; lets two trails' slices of
// the vertex buffer overlap; keeps a pointer into the caller's descriptors; rewrites a material
// parameter whose value has not changed.
#pragma once

#include <stddef.h>

#include "engine/gpu/gpu.h"
#include "engine/rendering/material.h"
#include "engine/rendering/renderer.h"
#include "lib/base.h"
#include "lib/handle.h"
#include "lib/memory.h"

struct RendererPhaseContext;

typedef u64 TrailHandle;  // generation << 32 | slot; 0 none

#define TRAIL_SAMPLE_STRIDE 48u
#define TRAIL_LOOP_POINTS_MAX 512u  // a looped stroke longer than this minus one stays open
#define TRAIL_MIN_BUDGET 8u         // ribbon vertices each trail must be able to hold

// Zero fields take the defaults named beside them.
struct TrailSystemDesc {
    RendererState* renderer;  // required
    u32 max_trails;           // 32; fixed capacity of the trail table
    u32 max_points;           // 64; point ring of trails whose own max_points is 0
    u32 max_samples_total;    // 8192; ribbon vertices shared by all trails
    Allocator* alloc;         // required; every allocation of the system
    u8 pipeline_kinds;        // 1; the feature's frame pipelines (RendererFeatureDesc.pipelines)
    const char* name;         // "trails"; the feature's name, at most 63 characters used
};

// One trail's description, copied into the trail. Values not above 0 take the default named.
struct TrailDesc {
    u32 max_points;        // the system's max_points
    f32 min_distance;      // 0.01; a point nearer than this to the last stored one is not stored
    f32 lifetime;          // seconds a point lives; not above 0: points never expire
    f32 width;             // 1; width of points added without one
    f32 color[4];          // sRGB with linear alpha, stored linear; all zero: (1, 1, 1, 1)
    u32 orientation;       // 0 face the camera, 1 twist-free frame, 2 the points' normals
    u32 u_mode;            // 0 oldest 0 .. newest 1; 1 arc length from the oldest; 2 from the newest (negative)
    f32 tile_length;       // 1; world length of one texture repeat for u_mode 1 and 2
    f32 twist;             // full turns about the path from the oldest to the newest end
    u32 subdivisions;      // ribbon vertices per point interval; 0 adaptive
    f32 head_width_scale;  // 1; width factor at the newest end
    f32 tail_width_scale;  // 1; width factor at the oldest end
    u32 fade_with_age;     // fade points out as they age
    f32 fade_start;        // fraction of lifetime where fading begins, clamped to 0 .. 0.99
    GpuTexture albedo;     // 0: white
    GpuTexture albedo2;    // 0: none
    f32 layer2_weight;     // applied only with albedo2
    f32 depth_falloff;
    f32 tex_mul_add[4];  // scale (x, y), offset (z, w); x and y both 0 means (1, 1, 0, 0)
    f32 tex_mul_add2[4];
    f32 scroll[4];  // per second: (x, y) move tex_mul_add's offset, (z, w) tex_mul_add2's
    u32 looped;     // the first stroke is a loop
    u32 additive;
    u32 multiply;  // wins over additive
};

// One stored point.
struct TrailPoint {
    f32 position[3];
    f32 width;
    f32 color[4];       // linear
    f32 normal[3];      // for orientation 2; zero when none was given
    u32 starts_stroke;  // 1: a cut came before this point
    u32 stroke_loops;   // 1: the stroke that begins here is a loop
};

// One ribbon vertex as the trail shader reads it from "_TrailSamples"; the vertex shader expands
// it to the two edges centre ± half_width.
struct TrailSample {
    f32 position[3];
    f32 u;  // texture coordinate along the ribbon
    f32 half_width[3];
    u32 pad;       // 0
    f32 color[4];  // linear
};
static_assert(sizeof(TrailSample) == TRAIL_SAMPLE_STRIDE && offsetof(TrailSample, u) == 12 &&
                  offsetof(TrailSample, half_width) == 16 && offsetof(TrailSample, pad) == 28 &&
                  offsetof(TrailSample, color) == 32,
              "TrailSample layout");

// The per-trail inputs of one ribbon build.
struct TrailRibbonSettings {
    f32 camera_pos[3];
    f32 prev_normal[3];   // frame normal at the newest end of the last build
    f32 prev_tangent[3];  // kept with it, not read
    u32 has_prev_normal;
    f32 prev_side[3];  // side vector at the newest end of the last build
    u32 has_prev_side;
    u32 orientation;
    u32 u_mode;
    f32 tile_length;  // not above 0 means 1
    f32 twist;
    u32 subdivisions;      // 0 adaptive
    f32 head_width_scale;  // not above 0 means 1
    f32 tail_width_scale;  // not above 0 means 1
};

// What a build made: the vertex count and the frame at the newest end, for the next frame.
struct TrailRibbonResult {
    u32 vertex_count;
    f32 end_normal[3];
    f32 end_tangent[3];
    f32 end_side[3];
};

struct Trail {
    TrailDesc desc;      // after defaults, colour linear
    TrailPoint* points;  // capacity entries, oldest first
    f32* ages;           // seconds, parallel to points
    u32 point_count;
    u32 capacity;
    TrailPoint head;  // the last position given, stored or not
    u32 has_head;
    u32 sample_base;   // first vertex of the trail's slice of the shared buffer
    u32 budget;        // vertices in the slice
    u32 vertex_count;  // this frame's ribbon
    MaterialHandle material;
    u32 enabled;
    f32 frame_normal[3], frame_tangent[3], frame_side[3];  // the last ribbon's newest end
    u32 frame_valid;
    f32 tex_mul_add[4], tex_mul_add2[4];  // current, after scrolling
    u32 cut_pending;
    u32 cut_loops;
    u32 looped;
    f32 pending_normal[3];
    u32 has_pending_normal;
};

struct TrailSystem {
    Allocator alloc;
    HandleArray trails;        // Trail items, fixed at max_trails
    GpuBuffer samples;         // "trail samples": max_samples_total records of 48 bytes
    TrailSample* cpu_samples;  // the CPU copy the update builds into
    u32 max_samples_total;
    RendererState* renderer;
    u8 pipeline_kinds;
    char name[64];
    u32 feature;  // renderer feature handle while attached
    u32 default_max_points;
    u32 budget;  // vertices per trail: max_samples_total / max_trails
    u32 max_trails;
};

// ---- System ----

TrailSystem* trail_system_create(const TrailSystemDesc* desc);
// Frees every trail's arrays and releases its material, then the vertex buffer, the CPU copy,
// the trail table and the record; null is ignored. Destroy before the renderer.
void trail_system_destroy(TrailSystem* sys);

// ---- Trails ----

TrailHandle trail_create(TrailSystem* sys, const TrailDesc* desc);
// Releases the trail's material; old handles of the trail stop matching; the last trail moves into
// its dense place and keeps its slice.
void trail_destroy(TrailSystem* sys, TrailHandle trail);
// The live trail, or null for a zero or stale handle.
Trail* trail_get(TrailSystem* sys, TrailHandle trail);
u32 trail_count(const TrailSystem* sys);

// ---- Points ----

// The general form: the head follows; the point is stored unless it is nearer than min_distance
// to the last stored one (a pending cut stores it whatever its distance); a full ring drops its oldest.
void trail_add_point(TrailSystem* sys, TrailHandle trail, const f32 position[3], f32 width, const f32 color[4]);
// With the trail's width and colour.
void trail_add_position(TrailSystem* sys, TrailHandle trail, const f32 position[3]);
// With the trail's width and colour and a surface normal (orientation 2).
void trail_add_point_normal(TrailSystem* sys, TrailHandle trail, const f32 position[3], const f32 normal[3]);
void trail_add_point_full(TrailSystem* sys, TrailHandle trail, const f32 position[3], const f32 normal[3], f32 width,
                          const f32 color[4]);
// Ends the current stroke: the head is dropped and the next point starts a new stroke.
void trail_cut(TrailSystem* sys, TrailHandle trail);
// The same, and the next stroke is a loop.
void trail_cut_looped(TrailSystem* sys, TrailHandle trail);
// Empties the trail and forgets its last ribbon frame.
void trail_clear(TrailSystem* sys, TrailHandle trail);

// ---- Per frame ----

// Main thread, once per frame before the update: clears the frame's vertex counts, ages points
// (dropping those older than the lifetime) and scrolls texture offsets.
void trail_system_tick(TrailSystem* sys, f32 dt);

// Builds every trail's ribbon into the CPU copy of the vertex buffer, each lane its share of the
// trails, then (main thread, after all lanes meet) uploads the records up to the highest slice in
// use. Called on every lane of the frame after the frame's points and trail_system_tick; the
// ribbons face the camera's lod_origin.
void trail_system_update(TrailSystem* sys, const Camera* camera);
// Records the last update uploaded: the largest sample_base + vertex count over trails with vertices.
u32 trail_system_upload_records(const TrailSystem* sys);

// ---- Drawing ----

// The feature (named by the system) that draws every trail with vertices in HDR_TRANSPARENT; it
// reads the scene depth with the full output. Returns the feature handle, 0 when refused.
u32 trail_attach_to_renderer(TrailSystem* sys, RendererState* renderer);
void trail_detach_from_renderer(TrailSystem* sys, RendererState* renderer);
// The feature's record: one draw of (vertex count - 1) x 6 vertices per enabled trail with more
// than one vertex, without vertex or index buffers. Trails whose material is gone are skipped.
void trail_record_draws(RendererState* renderer, RendererPhaseContext* context, void* user);
// 1 when some enabled trail has more than one vertex this frame.
int trail_has_work(void* user);
// A trail material's blending: multiply wins over additive; else alpha over the target.
GpuBlendState trail_blend_state(u32 multiply, u32 additive);

// ---- Ribbon geometry (any thread) ----

// The whole trail, every stroke, into out (at most capacity vertices). Returns an empty result and
// writes nothing for null arguments, fewer than 2 points or a capacity below 2. Scratch comes from
// the thread's temporary arena.
TrailRibbonResult trail_build_ribbon(const TrailPoint* points, u32 point_count, const TrailRibbonSettings* settings,
                                     TrailSample* out, u32 capacity);
// One stroke of count points.
TrailRibbonResult trail_build_stroke(const TrailPoint* points, u32 count, const TrailRibbonSettings* settings,
                                     TrailSample* out, u32 capacity);
u32 trail_build_ribbon_count(const TrailPoint* points, u32 point_count, const TrailRibbonSettings* settings,
                             TrailSample* out, u32 capacity);

// Centripetal Catmull-Rom between p1 and p2 at t (clamped to 0 .. 1).
void trail_catmull_rom_centripetal(const f32 p0[3], const f32 p1[3], const f32 p2[3], const f32 p3[3], f32 t,
                                   f32 out[3]);
// Uniform Catmull-Rom of scalars between b and c; the clamped form stays within [min(b, c), max(b, c)].
f32 trail_catmull_rom(f32 a, f32 b, f32 c, f32 d, f32 t);
f32 trail_catmull_rom_clamped(f32 a, f32 b, f32 c, f32 d, f32 t);
// A unit vector perpendicular to v; zero for a zero v.
void trail_perpendicular(const f32 v[3], f32 out[3]);
// One rotation-minimising frame step (double reflection) from vertex p0 with normal n0 and
// tangent t0 to vertex p1 with tangent t1: the new unit normal, perpendicular to t1.
void trail_frame_reflect(const f32 p0[3], const f32 p1[3], const f32 n0[3], const f32 t0[3], const f32 t1[3],
                         f32 out_normal[3]);
// The next centripetal knot: t + sqrt(max(|p1 - p0|, 1e-8)).
f32 trail_knot_step(f32 t, const f32 p0[3], const f32 p1[3]);
