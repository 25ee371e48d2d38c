// renderer_view_pass.h: a feature's own passes over the scene's submesh instances: opening and
// closing a view pass on a GPU pass with a pass layout, drawing a list of instances with a view
// (materials, depth only, or an override pipeline), the readiness query that starts the needed
// compiles ahead of time, the view's scene parameter block, the once-per-frame depth resolve and
// the view queries features use.
// Callers: feature record functions (Part of the frame's draw), main thread.
// Threads: main thread only, inside the frame's draw (readiness: outside a view pass).
// Errors: misuse from the wrong place is an assertion naming the operation; drawing without an
// open pass or with a foreign override pipeline logs once for the renderer's life and draws
// nothing. Stale, hidden, culled or still-compiling instances are skipped silently.
// Never: keeps the caller's lists; draws an instance whose slot is past the identity buffer.
#pragma once

#include "engine/gpu/gpu_resources.h"
#include "engine/rendering/renderer_camera.h"
#include "engine/rendering/renderer_pipeline.h"
#include "engine/rendering/renderer_pipeline_table.h"

enum RendererDrawMode {
    RENDERER_DRAW_MATERIALS = 0,
    RENDERER_DRAW_DEPTH = 1,
    RENDERER_DRAW_OVERRIDE = 2,
};

struct RendererViewLight {
    f32 direction[3];
    f32 color[3];  // sRGB
    f32 intensity;
};

struct RendererViewLights {
    RendererViewLight lights[4];
    u32 light_count;       // at most 4 are used
    f32 ambient_color[3];  // sRGB
    f32 ambient_intensity;
    f32 ev100;
};

struct RendererDrawInstancesDesc {
    const RendererViewParams* view;
    const u64* instances;
    u32 count;
    u32 mode;  // RendererDrawMode
    GpuPipeline override_pipeline;
    u32 no_shadows;
    u32 no_ambient;
    u8 view_mask;  // 0 means 1
    const RendererViewLights* lights;
    const f32* planes;  // 4 floats each: inside when a·x + b·y + c·z >= -d
    u32 plane_count;
};

// One cached pipeline per pass-layout hash.
struct RendererLayoutPipeline {
    u64 key;
    GpuPipeline pipeline;
};

// The view-pass state (RendererState::view_pass).
struct RendererViewPassState {
    u32 pass_open;
    RendererPassLayout layout;
    u32 draw_mode, saved_draw_mode;  // render mode the instances are drawn in
    u32 warned;
    RendererLayoutPipeline* depth_pipelines;
    u32 depth_count, depth_capacity;
    u32 depth_resolved;  // this frame
    u32 draw_calls;      // gpu_draw_indexed calls made by renderer_draw_instances (statistics)
};

void renderer_view_pass_init(RendererState* renderer);
void renderer_view_pass_release(RendererState* renderer);
// Once per frame before the passes: the depth resolve may run again.
void renderer_view_pass_frame(RendererState* renderer);

void renderer_begin_view_pass(RendererState* renderer, const GpuPassDesc* pass, const RendererPassLayout* layout);
void renderer_end_view_pass(RendererState* renderer);
void renderer_draw_instances(RendererState* renderer, const RendererDrawInstancesDesc* desc);
// 1 when every pipeline the call would use with `layout` is compiled; starts the missing ones.
u32 renderer_draw_instances_ready(RendererState* renderer, const RendererPassLayout* layout,
                                  const RendererDrawInstancesDesc* desc);
void renderer_resolve_depth(RendererState* renderer);

struct RendererInstanceList {
    u32 count;
    const u64* handles;
};

// 1 when every pipeline row the listed instances' templates use (main and extra passes) can draw
// in a view pass: scene-drawable with every storage block supplied. Empty lists give 1.
u32 renderer_instances_drawable(RendererState* renderer, const RendererInstanceList* lists, u32 list_count);
// The uniform step of the drawing path: every uniform binding of the row (scene, material words,
// named blocks, lighting), or only the material's with `only_material`.
void renderer_apply_pipeline_uniforms(RendererState* renderer, u32 row, const GpuUniformRef* scene,
                                      const GpuUniformRef* lighting, const struct RendererMaterial* material,
                                      u32 only_material);

// ---- Views ----

const RendererViewParams* renderer_frame_view_block(RendererState* renderer);
const Camera* renderer_view_camera(RendererState* renderer, u32 index);
u32 renderer_view_count(const RendererState* renderer);
bool renderer_view_is_main(const RendererViewParams* view, RendererState* renderer);
// Render modes (bit per mode) a view mask needs.
u32 renderer_draw_modes(RendererState* renderer, u8 view_mask);
// The 880-byte _SceneParams block of a view as renderer_draw_instances uploads it for view 0.
void renderer_view_scene_params(RendererState* renderer, const RendererDrawInstancesDesc* desc,
                                u8 out[RENDERER_SCENE_PARAMS_SIZE]);
// The _QvLighting block renderer_draw_instances uploads: the frame's parts with the screen-space
// inputs off and the call's no_shadows, no_ambient and lights applied.
void renderer_view_lighting(RendererState* renderer, const RendererDrawInstancesDesc* desc,
                            u8 out[RENDERER_LIGHTING_SIZE]);
// The view pass pipeline of a pipeline row for the current layout (depth variant or not).
GpuPipeline renderer_view_pipeline(RendererState* renderer, u32 row, u32 depth_variant);
GpuPipeline renderer_view_depth_pipeline(RendererState* renderer);
