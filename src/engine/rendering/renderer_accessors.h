// renderer_accessors.h: small reads and sets of one piece of the renderer's state for other
// subsystems: the camera the frame draws with (and the renderer's own camera that overrides the
// frame's), the frame's projection jitter, the final pass's materials and pipeline, the main
// pipeline's HDR colour target, the device's view limit, the depth textures a frame reads (shadow
// atlas, scene, output), the frame's view record, the bucket count and two model makers.
// Callers: the application, tools, features outside their record functions.
// Threads: the main thread.
// Never: keeps a pointer to the caller's camera.
#pragma once

#include "engine/gpu/gpu_pipeline.h"
#include "engine/rendering/renderer.h"

typedef u64 MaterialHandle;

u32 renderer_camera_override_active(const RendererState* renderer);
// Later frames draw with the begin description's camera again.
void renderer_clear_camera_override(RendererState* renderer);
// Copies the camera; later frames draw with it instead of the begin description's.
void renderer_set_camera_override(RendererState* renderer, const Camera* camera);
// The camera the frame draws with: the override when set, else the last frame's begin camera.
Camera* renderer_get_camera(Camera* out, const RendererState* renderer);
// This frame's sub-pixel projection jitter; (0, 0) without a jitter source.
void renderer_get_jitter(const RendererState* renderer, f32* x, f32* y);

// The default final material.
MaterialHandle renderer_final_material(RendererState* renderer);
// The current final material's pipeline for the final pass; 0 for a stale handle.
GpuPipeline renderer_final_material_pipeline(RendererState* renderer);
// True when an active feature reads scene depth after the resolve (AFTER_RESOLVE, OVERLAY or
// BEFORE_RESOLVE), or the current final material is not the default one.
bool renderer_final_custom(RendererState* renderer);
// The main pipeline's target holding the HDR colour; 0 when its resource map lacks it.
GpuRenderTarget renderer_hdr_color_target(RendererState* renderer);
u32 renderer_max_view_count(const RendererState* renderer);
// The depth texture of the shadow provider's atlas; 0 with shadows off or no atlas.
GpuTexture renderer_shadow_atlas_depth(RendererState* renderer);
// The shader-visible index of the scene depth the frame was prepared with (0xFFFFFFFF none).
u32 renderer_scene_depth_index(const RendererState* renderer);
// The output target's depth with TILE output, else the scene depth.
GpuTexture renderer_frame_depth_texture(RendererState* renderer);
// The frame's main view record for a feature to change; the frame constants are refreshed from it.
// Null before the frame lists exist.
struct RendererViewParams* renderer_view_block_for_write(RendererState* renderer);
// The global draw buckets; 0 for a null renderer.
u32 renderer_bucket_count(const RendererState* renderer);
// A model of (submesh, material) entries; the flagged form leaves its submeshes alone when the
// model is destroyed (they are shared).
u64 renderer_create_model(RendererState* renderer, const struct RendererModelEntry* entries, u32 count);
u64 renderer_create_model_flagged(RendererState* renderer, const struct RendererModelEntry* entries, u32 count);
