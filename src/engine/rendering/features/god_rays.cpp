// god_rays.cpp: the "qv_god_rays" feature: its targets and pipelines, the sun's screen position
// and fade, the four passes of a frame, "_QvGodRaysInput", the callbacks and the settings.
#include "engine/rendering/features/god_rays.h"

#include <math.h>
#include <string.h>

#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_resources.h"
#include "engine/gpu/gpu_shader.h"
#include "engine/rendering/features/front_end.h"
#include "engine/rendering/renderer_builtin_shaders.h"
#include "engine/rendering/renderer_camera.h"
#include "engine/rendering/renderer_pass.h"
#include "engine/rendering/renderer_quality.h"
#include "engine/rendering/renderer_queries.h"
#include "engine/rendering/renderer_uniforms.h"
#include "engine/rendering/renderer_view_pass.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"

// Light shafts are rendered from the frame's depth and colour around the sun's projected position.
// Each recorded frame projects the main light, measures sun visibility into a 1x1 target, writes a
// mask into target a, blurs it into b and blurs that back into a, whose descriptor index is then
// handed to shaders. Targets a and b follow the resolve size and the quality level, and have to be
// published again after each rebuild. Pipelines compile asynchronously, and until those a frame
// needs are ready it records no passes and reports the effect as off.
GpuPipelineDesc* gpu_shader_god_rays_mask(void);
GpuPipelineDesc* gpu_shader_god_rays_mask_r32f(void);
GpuPipelineDesc* gpu_shader_god_rays_blur(void);
GpuPipelineDesc* gpu_shader_god_rays_sun(void);
GpuPipelineDesc* gpu_shader_god_rays_sun_r32f(void);

// Shared by the targets and the full-screen pipelines that draw into them; the two must agree, so
// change the format only here.
#define GOD_RAYS_FORMAT GPU_TEXTURE_FORMAT_RGBA16F

// ---- Arithmetic of a frame ----

GodRaysSun god_rays_sun_on_screen(const f32 m[16], const f32 d[3]) {
    // Projects a direction, not a point. A result left zeroed means not visible, and callers test
    // that flag before using u and v.
    GodRaysSun s = {};
    f32 clip[4];
    // The matrix is column-major and the fourth column is skipped, which treats d as having w = 0:
    // camera translation has no effect, as suits a light infinitely far away.
    for (u32 i = 0; i < 4; i++) clip[i] = m[i] * d[0] + m[4 + i] * d[1] + m[8 + i] * d[2];
    f32 w = clip[3];
    // The negated form also rejects a NaN w. Zero or negative w means the sun is beside or behind
    // the camera, where the division would fail or mirror the position.
    if (!(fabsf(w) > 1e-6f && w > 0.0f)) return s;
    // Half of normalised device coordinates, so the screen spans -0.5 to 0.5 on both axes. Adding
    // 0.5 gives u, and v is flipped because it grows downwards.
    f32 x = 0.5f * clip[0] / w, y = 0.5f * clip[1] / w;
    s.u = x + 0.5f;
    s.v = 0.5f - y;
    // Fades the sun out past the screen edge: full strength up to 0.55 from the centre, gone at
    // 0.9. At x = 0.725, e is 0.175 x 2.857 = 0.5 and the smoothstep below leaves half the
    // strength.
    f32 e = fminf(fmaxf((fmaxf(fabsf(x), fabsf(y)) - 0.55f) * 2.8571432f, 0.0f), 1.0f);
    // A second fade as the sun turns away from the view direction: 0 at w = 0.05, full from w =
    // 0.25. At w = 0.15, h is 0.5 and its smoothstep is 0.5 as well.
    f32 h = fminf(fmaxf((w - 0.05f) * 5.0f, 0.0f), 1.0f);
    s.fade = (1.0f - e * e * (3.0f - 2.0f * e)) * h * h * (3.0f - 2.0f * h);
    s.visible = s.fade > 0.001f ? 1u : 0u;
    return s;
}

// Converts a view distance to the reversed depth stored in the buffer, where far is near 0. With
// proj[10] = 0, proj[11] = -1, proj[14] = 0.1 and proj[15] = 0, a distance of 1000 gives 0.1 /
// 1000 = 0.0001. Results never drop below 1e-5, which also covers a missing distance.
f32 god_rays_sky_depth(const f32 proj[16], f32 sky_distance) {
    if (!(sky_distance > 0.0f)) return 1e-5f;
    // A point on the view axis at -sky_distance: z = proj[10] (-d) + proj[14], w = proj[11] (-d) + proj[15].
    f32 z = -proj[10] * sky_distance + proj[14], w = -proj[11] * sky_distance + proj[15];
    f32 depth = w != 0.0f ? z / w : 0.0f;
    return depth > 1e-5f ? depth : 1e-5f;
}

// Zero samples means 32 and a zero divisor means 1. The quotient is held between 8 and
// GOD_RAYS_MAX_SAMPLES: 32 over 2 gives 16, 10 over 2 gives 5 and is raised to 8.
u32 god_rays_samples(u32 samples, u32 divisor) {
    u32 n = (samples ? samples : 32u) / (divisor ? divisor : 1u);
    return n < 9 ? 8u : n > GOD_RAYS_MAX_SAMPLES ? GOD_RAYS_MAX_SAMPLES : n;
}

namespace {

// Zero, negative and NaN settings all take the fallback, so a zeroed parameter still gives a
// usable value.
f32 or_default(f32 v, f32 fallback) {
    return v > 0.0f ? v : fallback;
}

// Rounds up so that the small target covers the last partial block: 1081 over 4 gives 271. A size
// of 0 still gives 1, as a target needs at least one pixel.
u32 ceil_div_at_least_1(u32 a, u32 b) {
    u32 v = b ? (a + b - 1) / b : a;
    return v ? v : 1u;
}

GpuRenderTarget god_rays_target(u32 w, u32 h, const char* label) {
    GpuRenderTargetDesc d = {};
    d.label = label;
    d.width = w;
    d.height = h;
    d.color_count = 1;
    d.color_formats[0] = GOD_RAYS_FORMAT;
    d.sample_count = 1;
    return gpu_make_render_target(&d);
}

// Clearing each handle makes a repeated call harmless; both the rebuild and the final destroy go
// through here.
void god_rays_destroy_ab(GodRaysState* s) {
    GpuRenderTarget* ts[2] = {&s->target_a, &s->target_b};
    for (GpuRenderTarget* t : ts) {
        if (*t) gpu_destroy_render_target(*t);
        *t = 0;
    }
}

// The old textures are gone after this, so callers must publish again before shaders look the
// output up.
void god_rays_make_ab(GodRaysState* s) {
    god_rays_destroy_ab(s);
    u32 w = ceil_div_at_least_1(s->width, s->downsample), h = ceil_div_at_least_1(s->height, s->downsample);
    s->target_a = god_rays_target(w, h, "god rays a");
    s->target_b = god_rays_target(w, h, "god rays b");
}

// Changes a copy, leaving the shared shader description as it was.
GpuPipeline god_rays_pipeline(const GpuPipelineDesc* from) {
    GpuPipelineDesc d = *from;
    renderer_fullscreen_desc(&d, GOD_RAYS_FORMAT);
    d.compile_async = 1;
    return gpu_make_pipeline(&d);
}

// Publishes target a because the last blur ends there. If its creation failed, 0 is published
// instead.
void god_rays_publish(RendererState* r, GodRaysState* s) {
    renderer_feature_publish(r, s->feature, "qv_god_rays",
                             s->target_a ? gpu_get_render_target_color(s->target_a, 0) : 0);
}

bool pipeline_ready(GpuPipeline p) {
    return p && gpu_pipeline_status(p) == GPU_PIPELINE_READY;
}

// A zero t1 leaves the second texture unbound, as the visibility pass needs. The pass is closed
// even if the bindings are refused, so begin and end stay paired.
void god_rays_pass(GpuRenderTarget target, GpuPipeline p, const GodRaysBlock* u, GpuTexture t0, GpuTexture t1) {
    GpuPassDesc pd = {};
    pd.render_target = target;
    gpu_begin_pass(&pd);
    gpu_apply_pipeline(p);
    gpu_apply_uniform_data(0, u, sizeof *u);
    GpuBindings b = {};
    b.textures[b.texture_count++] = gpu_handle32(t0);
    if (t1) b.textures[b.texture_count++] = gpu_handle32(t1);
    if (gpu_apply_bindings(&b)) gpu_draw(3, 1);
    gpu_end_pass();
}

// The four passes; false (nothing recorded) when the sun is not on screen, an input is missing or
// a pipeline is still compiling.
bool god_rays_run(GodRaysState* s, const RendererViewParams* vb, GpuTexture colour, GpuTexture depth, u32 r32f,
                  const f32 sun_toward[3]) {
    const GodRaysParams* p = &s->params;
    if (!(p->intensity > 0.0f) || !colour || !depth || !s->target_a || !s->target_b || !s->sun_visibility) return false;
    GpuPipeline sun_pipe = s->pipelines[r32f ? GOD_RAYS_PIPE_SUN_R32F : GOD_RAYS_PIPE_SUN];
    GpuPipeline mask_pipe = s->pipelines[r32f ? GOD_RAYS_PIPE_MASK_R32F : GOD_RAYS_PIPE_MASK];
    GpuPipeline blur_pipe = s->pipelines[GOD_RAYS_PIPE_BLUR];
    // Checked before anything is recorded, so a frame gets either all four passes or none.
    if (!pipeline_ready(sun_pipe) || !pipeline_ready(mask_pipe) || !pipeline_ready(blur_pipe)) return false;
    GodRaysSun sun = god_rays_sun_on_screen(vb->view_proj, sun_toward);
    if (!sun.visible) return false;
    GodRaysBlock u = {};
    f32 aspect = (f32)(vb->width > 1 ? vb->width : 1) / (f32)(vb->height > 1 ? vb->height : 1);
    u.sun[0] = sun.u, u.sun[1] = sun.v, u.sun[2] = aspect, u.sun[3] = 1.0f;
    u.blur[0] = or_default(p->density, 0.85f);
    u.blur[1] = or_default(p->decay, 0.96f);
    u.blur[2] = (f32)god_rays_samples(p->samples, s->sample_divisor);
    // The edge fade is folded into the strength here, so the shafts weaken smoothly as the sun
    // leaves the screen instead of switching off.
    u.blur[3] = sun.fade * p->intensity;
    u.mask[0] = god_rays_sky_depth(vb->proj, p->sky_distance);
    u.mask[1] = or_default(p->falloff_radius, 0.75f);
    u.mask[2] = p->luma_min;
    u.mask[3] = p->luma_max;
    u.comp[0] = or_default(p->clamp_max, 12.0f);
    gpu_texture_barrier(colour, GPU_USE_SHADER_READ);
    gpu_texture_barrier(depth, GPU_USE_SHADER_READ);
    GpuTexture a = gpu_get_render_target_color(s->target_a, 0), b = gpu_get_render_target_color(s->target_b, 0);
    GpuTexture vis = gpu_get_render_target_color(s->sun_visibility, 0);
    // Goes first because both blurs read its result; it samples depth alone.
    god_rays_pass(s->sun_visibility, sun_pipe, &u, depth, 0);
    god_rays_pass(s->target_a, mask_pipe, &u, depth, colour);
    gpu_texture_barrier(vis, GPU_USE_SHADER_READ);
    gpu_texture_barrier(a, GPU_USE_SHADER_READ);
    god_rays_pass(s->target_b, blur_pipe, &u, a, vis);
    gpu_texture_barrier(b, GPU_USE_SHADER_READ);
    // The second blur reuses the block with only these two fields changed and writes over the mask
    // in a, which is no longer needed once b is complete.
    u.sun[3] = 0.3f;
    u.comp[1] = 1.0f;
    god_rays_pass(s->target_a, blur_pipe, &u, b, vis);
    gpu_texture_barrier(a, GPU_USE_SHADER_READ);
    return true;
}

void god_rays_record(RendererState* r, RendererPhaseContext* c, void* user) {
    auto* s = (GodRaysState*)user;
    RendererMainLight light = renderer_main_light(r);
    GodRaysInput in = {0.0f, -1, 0, 0};
    const RendererViewParams* vb = c->camera ? renderer_frame_view_block(r) : nullptr;
    const f32* d = light.direction;
    // The length is tested before dividing, so a zero direction skips the effect. The sign is
    // flipped because the light's direction points away from the sun.
    f32 len = sqrtf(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    if (vb && light.present && len > 0.0f) {
        const f32 toward[3] = {-d[0] / len, -d[1] / len, -d[2] / len};
        // The structure pass's R32F depth where the frame has no single-sample depth of its own.
        u32 r32f = !c->inputs[6] && c->inputs[7] ? 1u : 0u;
        if (god_rays_run(s, vb, c->inputs[0], r32f ? c->inputs[7] : c->inputs[6], r32f, toward)) {
            in = {1.0f, (i32)gpu_get_descriptor_index(gpu_get_render_target_color(s->target_a, 0)), 0, 0};
            s->runs++;
        }
    }
    // Set on failure too, with 0 and index -1, so shaders do not keep using the index from an
    // earlier frame.
    renderer_set_uniforms(r, s->feature, "_QvGodRaysInput", &in, sizeof in);
}

// ULTRA renders at half size with the full sample count, the other levels at quarter size with
// half of it: at 1920x1080 with 32 samples, 960x540 with 32 against 480x270 with 16. LOW keeps its
// targets and is only marked off, which the enabled callback reads.
void god_rays_quality_changed(RendererState* r, u32 q, void* user) {
    auto* s = (GodRaysState*)user;
    s->quality_off = q == RENDERER_QUALITY_LOW ? 1u : 0u;
    u32 downsample = q == RENDERER_QUALITY_ULTRA ? 2u : 4u;
    s->sample_divisor = q == RENDERER_QUALITY_ULTRA ? 1u : 2u;
    if (downsample != s->downsample) {
        s->downsample = downsample;
        god_rays_make_ab(s);
    }
    god_rays_publish(r, s);
}

void god_rays_resize(RendererState* r, const RendererResizeInfo* info, void* user) {
    auto* s = (GodRaysState*)user;
    if (info->resolve_width == s->width && info->resolve_height == s->height) return;
    s->width = info->resolve_width;
    s->height = info->resolve_height;
    god_rays_make_ab(s);
    god_rays_publish(r, s);
}

int god_rays_enabled(void* user) {
    auto* s = (GodRaysState*)user;
    return s->params.intensity > 0.0f && !s->quality_off;
}

void god_rays_destroy(RendererState*, void* user) {
    auto* s = (GodRaysState*)user;
    god_rays_destroy_ab(s);
    if (s->sun_visibility) gpu_destroy_render_target(s->sun_visibility);
    for (GpuPipeline p : s->pipelines)
        if (p) gpu_destroy_pipeline(p);
    // The allocator is copied out first because it lives inside the block being freed.
    Allocator a = s->allocator;
    a.free(a.user, s);
}

}  // namespace

u32 renderer_god_rays_add(RendererState* r, Allocator* allocator, const GodRaysParams* params) {
    QV_ASSERTF(is_main_thread(), "renderer_god_rays_add: main thread only");
    auto* s = (GodRaysState*)allocator->alloc(allocator->user, sizeof(GodRaysState), 16, 1);
    if (!s) return 0;
    memset(s, 0, sizeof *s);
    s->allocator = *allocator;
    if (params)
        s->params = *params;
    else
        god_rays_params_default(&s->params);
    // Matches what every level except ULTRA selects, so a switch to one of those does not rebuild
    // the targets.
    s->downsample = 4;
    s->sample_divisor = 2;
    renderer_resolve_size(r, &s->width, &s->height);
    god_rays_make_ab(s);
    s->sun_visibility = god_rays_target(1, 1, "god rays sun visibility");
    // The order has to follow the GOD_RAYS_PIPE_ indices, since the passes pick their pipelines by
    // them.
    GpuPipelineDesc* (*const descs[GOD_RAYS_PIPELINE_COUNT])(void) = {
        gpu_shader_god_rays_mask, gpu_shader_god_rays_mask_r32f, gpu_shader_god_rays_blur, gpu_shader_god_rays_sun,
        gpu_shader_god_rays_sun_r32f};
    for (u32 i = 0; i < GOD_RAYS_PIPELINE_COUNT; i++) s->pipelines[i] = god_rays_pipeline(descs[i]());
    RendererFeatureCallbacks fns = {};
    fns.record = god_rays_record;
    fns.resize = god_rays_resize;
    fns.destroy = god_rays_destroy;
    fns.quality = god_rays_quality_changed;
    fns.enabled = god_rays_enabled;
    RendererFeatureDesc d;
    renderer_feature_desc_from_row(r, renderer_feature_row(GOD_RAYS_FEATURE_NAME), nullptr, s, &fns, &d);
    u32 handle = renderer_feature_attach_or_destroy(r, &d);
    // On refusal the state has already been destroyed and freed, so s must not be used here.
    if (!handle) return 0;
    // Stored before publishing, which passes the handle on from the state.
    s->feature = handle;
    renderer_feature_require(r, handle, s->pipelines, GOD_RAYS_PIPELINE_COUNT, nullptr, 0);
    god_rays_publish(r, s);
    return handle;
}

GodRaysState* renderer_god_rays_state(RendererState* r) {
    return (GodRaysState*)renderer_feature_state(r, GOD_RAYS_FEATURE_NAME);
}

GodRaysParams renderer_god_rays_params(RendererState* r) {
    GodRaysParams p;
    if (GodRaysState* s = renderer_god_rays_state(r))
        p = s->params;
    else
        god_rays_params_default(&p);
    return p;
}

// Replaces the whole set without rebuilding anything, because the passes read the parameters when
// they are recorded. A null set or an absent feature changes nothing.
void renderer_god_rays_set_params(RendererState* r, const GodRaysParams* params) {
    GodRaysState* s = renderer_god_rays_state(r);
    if (s && params) s->params = *params;
}
