// grass_feature.h: grass in the renderer's frame. Owns the feature "grass" (attach and detach), its
// callbacks (the prepare step's scatters, the blade stages after the shadows with their has-work
// query, the opaque draws and the motion-vector draws, the quality event), the kinds' materials
// (the built-in "grass_blade" and "grass_terrain" ones or an application's from a cooked asset,
// prepared each update and swapped once a new one's pipelines are compiled), the blade stages'
// payloads, textures and uniform blocks, the kinds' readiness, and at GPU profiling level 2 a timed
// zone per kind's draw (listed once with its counts).
// Callers: the application (attach after creating the system, detach before destroying it; the
// setters), grass_system_update (material preparation and payload growth), the renderer (the
// callbacks, on its recording thread).
// Threads: the thread that records the renderer's frames; no locks.
// Errors: a blade stage missing a binding never dispatches and its kind draws nothing (one WARN per
// kind); a stage whose pipeline or texture is not ready skips the frame with zero instances;
// setters that find no matching binding or block, a blade kind given a material and a swap to no
// asset log one ERROR and change nothing.
// Never: writes past a candidate or payload buffer (the programs get their capacities); draws a
// kind whose buffers are not bound to its material.
#pragma once

#include <stddef.h>

#include "engine/rendering/grass_mesh.h"
#include "engine/rendering/material.h"

struct RendererPhaseContext;
struct AssetSystem;

// The block a blade stage reads under the name "_GrassBladeParams" (when it declares exactly 128
// bytes of it).
struct GrassBladeParams {
    f32 lod_origin[3];  // the camera's, from the last update
    u32 zero0;
    f32 planes[6][4];     // the camera's frustum from the last update
    u32 candidate_count;  // min(the kind's instance total, its payload capacity)
    u32 zero1[3];
};
static_assert(sizeof(GrassBladeParams) == 128 && offsetof(GrassBladeParams, planes) == 16 &&
                  offsetof(GrassBladeParams, candidate_count) == 112,
              "GrassBladeParams layout");

// Adds the feature "grass" (order -1000000): prepare = the scatters, AFTER_SHADOWS = the blade
// stages (with their has-work query), HDR_OPAQUE = the draws, MOTION = the motion draws when the
// renderer draws motion vectors, and the quality event. The handle (0 refused).
u32 grass_attach_to_renderer(GrassSystem* system, RendererState* renderer);
// Removes the feature; the renderer draws on without grass. The kinds keep their materials.
void grass_detach_from_renderer(GrassSystem* system, RendererState* renderer);

// The feature's record callbacks (user = the system).
void grass_record_blade_stages(RendererState* renderer, RendererPhaseContext* context, void* user);
int grass_has_blade_stage_work(void* user);
void grass_record_draws(RendererState* renderer, RendererPhaseContext* context, void* user);
void grass_record_motion(RendererState* renderer, RendererPhaseContext* context, void* user);

GrassBladeParams grass_blade_params(const GrassSystem* system, const GrassKind* kind);

// The per-update step of one kind (from grass_system_update, with a renderer): its GPU buffers and
// blade stage made on first use, its material made once its inputs exist (a blade kind's built-in
// one at once; a mesh kind's from its asset, else the built-in one once its albedo has loaded) or
// swapped to a newly set asset once that one's pipelines are compiled, and its buffers, payload
// and height parameters bound.
void grass_kind_prepare_material(GrassSystem* system, u32 field, GrassKind* kind);
// Binds "_GrassVertices" and "_GrassInstances" of the kind and sets the height parameters
// (`heightmap` only when the field has one, `pos_min`, `pos_extent`, `height_world_origin`,
// `height_world_size`, `height_scale`, `height_base`, `wind_response`) on any material.
void grass_material_bind_kind(GrassSystem* system, u32 field, GrassKind* kind, RendererState* renderer,
                              MaterialHandle material);
// Grows a staged kind's payload to the instance total with a quarter's headroom, never above the
// candidate capacity (the old buffer goes; the material binds the new one).
void grass_kind_grow_payload(GrassKind* kind);

// Instances this frame, buffers bound, the stage not broken and, with a stage, its payload bound.
bool grass_kind_drawable(const GrassKind* kind);
// Every kind either a far-LOD kind while those are off, or with its material and buffers bound and
// no stage, a broken one or one whose pipeline is ready.
bool grass_field_ready(GrassSystem* system, u32 field);

// The stage texture whose binding hashes as grass_texture_binding_hash(name) (the last match).
void grass_kind_set_blade_texture(GrassSystem* system, u32 field, u32 kind, const char* name, GpuTexture texture);
// The stage's settable block of that name and exactly `size` bytes (the last match).
void grass_kind_set_blade_uniforms(GrassSystem* system, u32 field, u32 kind, const char* name, const void* data,
                                   u32 size);
// A mesh kind's next material asset; the next update swaps to it.
void grass_kind_set_material(GrassSystem* system, u32 field, u32 kind, const MaterialBlobAsset* material);
