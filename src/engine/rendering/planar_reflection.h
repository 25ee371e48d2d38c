// planar_reflection.h: a planar reflection: the scene drawn once more from a mirrored view into
// its own target ("planar reflection", RGBA16F with stored depth), then turned into two mip-mapped
// textures that reflective surfaces sample: the colour, and the contact (red: how far the
// reflected point lies from the plane relative to the camera's height above it plus that
// distance; green: 1 where anything was drawn). Owns the target, the two storage textures
// ("planar_reflection: planar_reflection_storage"), the pair a resize retires until its frame is
// over, the prepare and downsample pipelines and their blocks.
// Callers: a feature's record callback: planar_reflection_begin with the mirrored view record
// (view_params_mirrored makes one), the scene's draws (renderer_draw_instances), then
// planar_reflection_end; reflective materials bind planar_reflection_color / _contact.
// Threads: the renderer's main thread, inside the frame's draw (the renderer's view pass rule).
// Errors: a second begin without an end asserts; a zero-sized view leaves everything closed and
// untouched; pipelines still compiling skip the prepare and downsample (the textures keep their
// last contents).
// Never: frees a retired pair before the frame that retired it is over; reads anything back.
#pragma once

#include "engine/assets/render_phase.h"
#include "engine/gpu/gpu.h"
#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_camera.h"

#define PLANAR_REFLECTION_MAX_MIPS 8u

struct PlanarReflection {
    RendererState* renderer;
    u32 width, height, mip_count;
    GpuRenderTarget target;
    GpuTexture color, contact;
    GpuTexture retired_color, retired_contact;
    u64 retired_frame;
    GpuComputePipeline prepare_pipeline, downsample_pipeline;
    RendererViewParams view;
    u32 open;
};

// The prepare pass's block.
struct PlanarPrepareParams {
    f32 inv_view_proj[16];  // zero when the view-projection is singular
    f32 plane[4];           // a, b, c, d of the view's reflection plane
    u32 size[2];
    f32 camera_height;  // |a x + b y + c z + d| at the view's camera position
    f32 pad0;
};
static_assert(sizeof(PlanarPrepareParams) == 96, "_PlanarPrepareParams layout");

struct PlanarDownsampleParams {
    i32 src_mip;
    i32 pad[3];
};
static_assert(sizeof(PlanarDownsampleParams) == 16, "_PlanarDownsampleParams layout");

struct PlanarReflectionQuality {
    u32 flag;
    f32 scale;  // of the reflection's size against the view's
};

void planar_reflection_init(PlanarReflection* pr, RendererState* renderer);
// The retired pair, the target and textures, the pipelines; the record is zero again.
void planar_reflection_release(PlanarReflection* pr);
// The retired pair, the target and textures; the size becomes 0 and the pipelines stay.
void planar_reflection_release_storage(PlanarReflection* pr);
// Sizes the storage to the view, keeps a copy of it and opens a view pass on the target (colour
// and depth cleared to 0).
void planar_reflection_begin(PlanarReflection* pr, const RendererViewParams* view);
// Closes the pass, then prepares level 0 of both textures and downsamples the chain.
void planar_reflection_end(PlanarReflection* pr);
bool planar_reflection_ready(const PlanarReflection* pr);
GpuTexture planar_reflection_color(const PlanarReflection* pr);
GpuTexture planar_reflection_contact(const PlanarReflection* pr);
PlanarReflectionQuality planar_reflection_quality_settings(RendererQuality quality);

// 1, plus one for every halving of both sides while both stay above 1, at most 8.
u32 planar_reflection_mip_count(u32 width, u32 height);
// A 2D storage texture moved to the shader-read state.
GpuTexture planar_reflection_make_storage_texture(u32 format, u32 width, u32 height, u32 mip_count);
// The level each storage binding of a downsample writes: the first two (planar reflections), or
// the first alone. Sampled textures bind every level; the shaders pick theirs from the block.
void planar_reflection_bindings_set_level(GpuComputeBindings* bindings, u32 level);
void compute_bindings_set_level(GpuComputeBindings* bindings, u32 level);
