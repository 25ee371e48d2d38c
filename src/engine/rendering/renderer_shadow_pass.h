// renderer_shadow_pass.h: the shadow phase: the static cache's rebuilt cascades (their
// rectangles emptied, the static casters drawn into the cache target), the restore of the cached
// cascades into the live atlas, and the frame's casters drawn into the atlas, one viewport per
// cascade, from the shadow buckets and codes frame preparation made; the SHADOW feature records run
// with selector 1 after static casters and 0 after dynamic ones.
// Callers: the main pipeline's phase drawing (rp_draw_phase) for RENDERER_PHASE_SHADOW.
// Threads: main thread, inside draw_frame, no GPU pass open (the hosting pass is open-ended).
// Errors: pipelines still compiling leave their casters out this frame (the atlas is still
// cleared or restored, so no stale depth is read); cached cascades rebuilt without them are handed
// back to the provider's notify as changed, so they are drawn again.
// Never: draws into a target the provider did not register; keeps a cascade's old depth outside
// the static cache.
#pragma once

#include "engine/rendering/renderer.h"
#include "engine/rendering/shadow_fit.h"

struct RendererPhaseContext;

// _ShadowPassParams: what the caster shaders read (352 bytes).
struct ShadowPassParams {
    f32 view_proj[SHADOW_MAX_CASCADES][16];
    f32 bias[SHADOW_MAX_CASCADES][4];  // depth bias, normal bias (world units), 0, 0
    f32 light_direction[3];            // the way the light travels, unit
    u32 cascade_count;
    u32 reserved[4];
};
static_assert(sizeof(ShadowPassParams) == 352, "_ShadowPassParams is 352 bytes");

// Draws the shadow phase; returns the caster draws issued (0 without active shadows).
u32 renderer_draw_shadow_phase(RendererState* renderer, const RendererPhaseContext* base);
// Empties the views of `mask` (cascade viewports of `setup`) in the atlas, one pass each, with the
// clear pipeline (made on first use; while it compiles nothing is drawn). No pass may be open.
void renderer_clear_shadow_views(RendererState* renderer, GpuRenderTarget atlas, const struct ShadowFrameSetup* setup,
                                 u32 mask);
// The caster and clear pipelines (made on first use); renderer_shadows_release calls it.
void renderer_shadow_pass_release(RendererState* renderer);
