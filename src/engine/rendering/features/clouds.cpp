// clouds.cpp: the "qv_clouds" feature: its noise set and march targets, quality modes, the noise
// generation, the cloud shadow step, the march with its beer shadow map and resolve, and the
// setters and getters.
#include "engine/rendering/features/clouds.h"

#include <math.h>
#include <string.h>

#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_resources.h"
#include "engine/gpu/gpu_shader.h"
#include "engine/rendering/features/atmosphere.h"
#include "engine/rendering/features/front_end.h"
#include "engine/rendering/renderer_camera.h"
#include "engine/rendering/renderer_pass.h"
#include "engine/rendering/renderer_queries.h"
#include "engine/rendering/renderer_settings.h"
#include "engine/rendering/renderer_uniforms.h"
#include "engine/rendering/renderer_view_pass.h"

GpuComputePipelineDesc* gpu_shader_clouds_generate_shape(void);
GpuComputePipelineDesc* gpu_shader_clouds_generate_detail(void);
GpuComputePipelineDesc* gpu_shader_clouds_generate_weather(void);
GpuComputePipelineDesc* gpu_shader_clouds_generate_turbulence(void);
GpuComputePipelineDesc* gpu_shader_clouds_weather_mip(void);
GpuComputePipelineDesc* gpu_shader_clouds_shadow(void);
GpuComputePipelineDesc* gpu_shader_clouds_march(void);
GpuComputePipelineDesc* gpu_shader_clouds_bsm(void);
GpuComputePipelineDesc* gpu_shader_clouds_resolve(void);

namespace {

const char* const k_march_label = "clouds: clouds_rgba16f";

// False for a null handle as well as for a pipeline still compiling; make_pipeline compiles
// asynchronously, so the passes test this before using one.
bool ready(GpuComputePipeline p) {
    return p && gpu_compute_pipeline_status(p) == GPU_PIPELINE_READY;
}

// Works on a copy of the description, so the asynchronous flag does not reach the one behind
// `from`. A null description gives a null pipeline, which ready() reports as not ready.
GpuComputePipeline make_pipeline(GpuComputePipelineDesc* from) {
    if (!from) return 0;
    GpuComputePipelineDesc d = *from;
    d.compile_async = 1;
    return gpu_make_compute_pipeline(&d);
}

GpuTexture make_texture(u32 kind, u32 format, u32 w, u32 h, u32 depth, u32 mips, const char* label) {
    GpuStorageTextureDesc d = {kind, format, w, h, depth, 1, mips, label};
    return gpu_make_storage_texture(&d);
}

// Clears the handle too, so teardown can be repeated and a later test of the handle sees that
// nothing is there.
void destroy_texture(GpuTexture* t) {
    if (*t) gpu_destroy_texture(*t);
    *t = 0;
}

void destroy_pipeline(GpuComputePipeline* p) {
    if (*p) gpu_destroy_compute_pipeline(*p);
    *p = 0;
}

void noise_make(CloudNoiseSet* n) {
    // The order has to match the CLOUDS_PIPE_ indices, by which the passes pick their pipelines.
    GpuComputePipelineDesc* (*const descs[CLOUDS_NOISE_PIPELINES])(void) = {
        gpu_shader_clouds_generate_shape,      gpu_shader_clouds_generate_detail, gpu_shader_clouds_generate_weather,
        gpu_shader_clouds_generate_turbulence, gpu_shader_clouds_weather_mip,     gpu_shader_clouds_shadow};
    for (u32 i = 0; i < CLOUDS_NOISE_PIPELINES; i++) n->pipelines[i] = make_pipeline(descs[i]());
    // The textures are created without content; clouds_generate_noise fills the four noise
    // textures once the pipelines have compiled.
    n->shape = make_texture(GPU_TEXTURE_KIND_3D, GPU_TEXTURE_FORMAT_RGBA8, 128, 128, 128, 1, "clouds: shape");
    n->shape_detail = make_texture(GPU_TEXTURE_KIND_3D, GPU_TEXTURE_FORMAT_RGBA8, 32, 32, 32, 1, "clouds: shape_detail");
    n->weather_mips = CLOUDS_WEATHER_MIPS;
    n->weather = make_texture(GPU_TEXTURE_KIND_2D, GPU_TEXTURE_FORMAT_RGBA8, 512, 512, 1, CLOUDS_WEATHER_MIPS,
                              "clouds: weather");
    n->turbulence = make_texture(GPU_TEXTURE_KIND_2D, GPU_TEXTURE_FORMAT_RGBA8, 128, 128, 1, 1, "clouds: turbulence");
    // A starting size: clouds_apply_quality replaces the map if the chosen mode asks for another
    // one.
    n->shadow_resolution = 512;
    n->shadow = make_texture(GPU_TEXTURE_KIND_2D, GPU_TEXTURE_FORMAT_RGBA16F, 512, 512, 1, 1, "clouds: shadow");
}

// Besides freeing the objects, it forgets which texture the last shadow pass was drawn into, so no
// stale match remains for shadow_map_current.
void noise_destroy(CloudNoiseSet* n) {
    for (GpuComputePipeline& p : n->pipelines) destroy_pipeline(&p);
    GpuTexture* textures[5] = {&n->shape, &n->shape_detail, &n->weather, &n->turbulence, &n->shadow};
    for (GpuTexture* t : textures) destroy_texture(t);
    n->shadow_drawn_into = 0;
}

// Leaves the pipelines and fallbacks alone, because clouds_march_resize calls this on a size
// change and they do not depend on the size.
void march_destroy_textures(CloudMarchTargets* m) {
    GpuTexture* textures[5] = {&m->march_a, &m->march_b, &m->output, &m->history, &m->bsm};
    for (GpuTexture* t : textures) destroy_texture(t);
    // A new texture could be given the same handle value; without this reset shadow_map_current
    // might take its empty content for a finished map.
    m->bsm_drawn_into = 0;
}

void march_destroy(CloudMarchTargets* m) {
    march_destroy_textures(m);
    destroy_pipeline(&m->march);
    destroy_pipeline(&m->bsm_pipeline);
    destroy_pipeline(&m->resolve);
    if (m->fallback_depth) gpu_destroy_render_target(m->fallback_depth);
    m->fallback_depth = 0;
    if (m->zero_sky_sh) gpu_destroy_buffer(m->zero_sky_sh);
    m->zero_sky_sh = 0;
}

// Rebuilds the march targets when the size or the cascade layout changes. A width of 0 afterwards
// is the sign, tested by the shadow and march steps, that there is no march.
void clouds_march_resize(CloudMarchTargets* m, u32 w, u32 h, const CloudMarchSettings* s) {
    // Copied before the early return, so settings that need no new textures, such as step lengths,
    // still take effect while the history is kept.
    m->settings = *s;
    if (w == m->width && h == m->height && s->bsm_cascade_count == m->cascade_count && s->bsm_size == m->cascade_size)
        return;
    march_destroy_textures(m);
    m->width = m->height = 0;
    // The new textures hold no earlier frame, so the sub-pixel sequence restarts and the history
    // is marked unusable.
    m->frame = 0;
    m->history_valid = 0;
    m->marches = 0;
    // A zero size, used for modes without a march, stops after freeing the textures; pipelines
    // made earlier stay for the next switch back.
    if (!w || !h) return;
    // Made at the first nonzero size and then kept, so a feature that has not marched yet does not
    // compile these pipelines.
    if (!m->march) {
        m->march = make_pipeline(gpu_shader_clouds_march());
        m->bsm_pipeline = make_pipeline(gpu_shader_clouds_bsm());
        m->resolve = make_pipeline(gpu_shader_clouds_resolve());
        // A 1 x 1 depth target that clouds_record_march binds when the frame offers no depth.
        GpuRenderTargetDesc d = {};
        d.label = "clouds fallback depth";
        d.width = d.height = 1;
        d.depth_only = 1;
        d.needs_depth = 1;
        d.depth_format = GPU_DEPTH_FORMAT_D32_FLOAT;
        d.sample_count = 1;
        d.mip_levels = 1;
        m->fallback_depth = gpu_make_render_target(&d);
        // Zeroed data bound in place of the atmosphere's sky buffer, so the march has a buffer in
        // that slot in either case.
        static const u8 zeros[144] = {};
        GpuBufferDesc bd = {GPU_BUFFER_STORAGE, GPU_BUFFER_STATIC, 144, 16, zeros, 0, "clouds zero sky SH", 0};
        m->zero_sky_sh = gpu_make_buffer(&bd);
    }
    // Rounded up so that a partial block of 4 pixels at the edge still gets a texel: 1920 gives
    // 480 and 1081 gives 271.
    u32 qw = (w + 3) / 4, qh = (h + 3) / 4;
    m->march_a = make_texture(GPU_TEXTURE_KIND_2D, GPU_TEXTURE_FORMAT_RGBA16F, qw, qh, 1, 1, k_march_label);
    m->march_b = make_texture(GPU_TEXTURE_KIND_2D, GPU_TEXTURE_FORMAT_RGBA16F, qw, qh, 1, 1, k_march_label);
    m->output = make_texture(GPU_TEXTURE_KIND_2D, GPU_TEXTURE_FORMAT_RGBA16F, w, h, 1, 1, k_march_label);
    m->history = make_texture(GPU_TEXTURE_KIND_2D, GPU_TEXTURE_FORMAT_RGBA16F, w, h, 1, 1, k_march_label);
    u32 n = s->bsm_cascade_count, r = s->bsm_size;
    // The cascades lie side by side in one row: 3 of size 256 need 768 x 256. Without cascades a 1
    // x 1 texture fills the march's binding.
    m->bsm = make_texture(GPU_TEXTURE_KIND_2D, GPU_TEXTURE_FORMAT_RGBA16F, n ? r * n : 1, n ? r : 1, 1, 1, k_march_label);
    m->cascade_count = n;
    m->cascade_size = r;
    m->width = w;
    m->height = h;
}

// Must run again after either texture is replaced. "qv_clouds" names the resolved clouds while
// marching and the weather map otherwise.
void clouds_publish(RendererState* r, VolumetricClouds* c) {
    renderer_feature_publish(r, c->feature, "qv_cloud_shadow", c->noise.shadow);
    renderer_feature_publish(r, c->feature, "qv_clouds", c->marching ? c->march.output : c->noise.weather);
}

// The one place where the mode turns into resources. It runs at creation, on a resize, on a
// renderer quality change and when the override is set, and rebuilds just what differs.
void clouds_apply_quality(RendererState* r, VolumetricClouds* c) {
    u32 w = 0, h = 0;
    renderer_render_size(r, &w, &h);
    u32 mode = clouds_quality_mode(c->quality_override, c->renderer_quality);
    // Mode 1 keeps the cloud shadow but has no march; the other modes march.
    c->marching = mode != 1;
    c->ultra = mode == 5;
    u32 res = clouds_mode_shadow_resolution(mode);
    CloudMarchSettings s = clouds_march_settings(clouds_mode_settings_level(mode));
    // The old map and its record go together, so the next shadow step draws the new texture
    // instead of taking it for current.
    if (res != c->noise.shadow_resolution) {
        destroy_texture(&c->noise.shadow);
        c->noise.shadow_drawn_into = 0;
        c->noise.shadow = make_texture(GPU_TEXTURE_KIND_2D, GPU_TEXTURE_FORMAT_RGBA16F, res, res, 1, 1, "clouds: shadow");
        c->noise.shadow_resolution = res;
    }
    // Without a march the size is passed as zero, which frees the march targets.
    clouds_march_resize(&c->march, c->marching ? w : 0, c->marching ? h : 0, &s);
    clouds_publish(r, c);
    // The list is rebuilt from the start each time. The march pipelines join it once
    // clouds_march_resize has made them.
    u32 n = 0;
    for (GpuComputePipeline p : c->noise.pipelines) c->required[n++] = p;
    if (c->march.march) {
        c->required[n++] = c->march.bsm_pipeline;
        c->required[n++] = c->march.march;
        c->required[n++] = c->march.resolve;
    }
    renderer_feature_require(r, c->feature, nullptr, 0, c->required, n);
}

// One noise pass over the whole of `out` (mip `mip`), `groups` per axis.
void clouds_dispatch_generate(GpuComputePipeline p, GpuTexture out, i32 size, u32 gx, u32 gy, u32 gz) {
    // The barriers cover mip 0 alone, the level bound for writing below; clouds_generate_noise
    // handles the weather's further mips itself.
    gpu_texture_barrier_subresource(out, 0, 1, GPU_USE_STORAGE_WRITE);
    gpu_apply_compute_pipeline(p);
    CloudsGenerateParams params = {size, {0, 0, 0}};
    gpu_apply_compute_uniforms(0, &params, sizeof params);
    GpuComputeBindings b = {};
    b.storage_texture_count = 1;
    b.storage_textures[0] = {gpu_handle32(out), 0};
    gpu_apply_compute_bindings(&b);
    // The groups times the shader's group size must cover the texture: 32 groups of 4 reach 128
    // texels.
    gpu_dispatch(gx, gy, gz);
    gpu_texture_barrier_subresource(out, 0, 1, GPU_USE_SHADER_READ);
}

void clouds_generate_noise(VolumetricClouds* c) {
    CloudNoiseSet* n = &c->noise;
    // Runs once per feature. Until the whole noise set has compiled it returns without work and is
    // tried again on the next shadow step.
    if (n->generated || !clouds_noise_pipelines_ready(c)) return;
    // Groups of 4 x 4 x 4 for the volumes and 4 x 4 for the turbulence; 8 x 8 for the weather.
    clouds_dispatch_generate(n->pipelines[CLOUDS_PIPE_SHAPE], n->shape, 128, 32, 32, 32);
    clouds_dispatch_generate(n->pipelines[CLOUDS_PIPE_DETAIL], n->shape_detail, 32, 8, 8, 8);
    clouds_dispatch_generate(n->pipelines[CLOUDS_PIPE_TURBULENCE], n->turbulence, 128, 32, 32, 1);
    clouds_dispatch_generate(n->pipelines[CLOUDS_PIPE_WEATHER], n->weather, 512, 64, 64, 1);
    for (u32 j = 1; j < n->weather_mips; j++) {
        // The same texture is source and target, so the states are set per mip: j - 1 must be
        // finished and readable before j is written from it.
        gpu_texture_barrier_subresource(n->weather, j - 1, 1, GPU_USE_SHADER_READ);
        gpu_texture_barrier_subresource(n->weather, j, 1, GPU_USE_STORAGE_WRITE);
        gpu_apply_compute_pipeline(n->pipelines[CLOUDS_PIPE_WEATHER_MIP]);
        CloudsMipParams params = {(i32)(j - 1), {0, 0, 0}};
        gpu_apply_compute_uniforms(0, &params, sizeof params);
        GpuComputeBindings b = {};
        b.texture_count = 1;
        b.textures[0] = gpu_handle32(n->weather);
        b.storage_texture_count = 1;
        b.storage_textures[0] = {gpu_handle32(n->weather), j};
        gpu_apply_compute_bindings(&b);
        u32 side = 512u >> j;
        // Rounded up to whole groups of 8: mip 1 has side 256 and takes 32 groups per axis, while
        // a side of 4 still gets one.
        u32 g = ((side ? side : 1) + 7) / 8;
        gpu_dispatch(g, g, 1);
    }
    // The loop makes a mip readable when the next one is built, so the last mip written has no
    // later step to do it.
    gpu_texture_barrier_subresource(n->weather, n->weather_mips - 1, 1, GPU_USE_SHADER_READ);
    gpu_texture_barrier(n->weather, GPU_USE_SHADER_READ);
    n->generated = 1;
}

// The shadow passes' view of the `_QvClouds` head: the fields neither shadow map reads cleared
// (the light's brightness and the march's own words), so a frame that changes only those keeps
// its maps.
CloudsUniforms shadow_inputs(const CloudsUniforms& u) {
    // The result serves for comparison; the passes upload the full uniforms.
    CloudsUniforms k = u;
    memset(k.sun_illuminance, 0, sizeof k.sun_illuminance);
    k.pixel_angle = 0.0f;
    k.color_idx = 0;
    k.lit_apply = 0;
    k.mode = 0;
    return k;
}

// True when `block` over the same noise went into `target` last time (the pass would write what
// is there); else remembers them as what the target will hold.
bool shadow_map_current(const CloudNoiseSet* n, void* drawn, GpuTexture* drawn_into, u32* drawn_noise,
                        const void* block, u32 bytes, GpuTexture target) {
    u32 noise = 0;
    // The sum of the write serials stands for the noise's content, so regenerated noise makes both
    // shadow maps out of date even when the block is unchanged.
    for (GpuTexture t : {n->weather, n->turbulence, n->shape, n->shape_detail}) noise += gpu_texture_write_serial(t);
    // The comparison is by bytes. A 0.0 that turns into -0.0 counts as a change, which costs one
    // redundant pass but no wrong map.
    if (*drawn_into == target && *drawn_noise == noise && memcmp(drawn, block, bytes) == 0) return true;
    // The record is updated before anything is drawn, so a caller that gets false has to run the
    // pass; otherwise the next call would report a map that was not written.
    memcpy(drawn, block, bytes);
    *drawn_into = target;
    *drawn_noise = noise;
    return false;
}

// A pass writing `out` from the four noise textures (their order in the shaders' bindings).
void noise_pass(const CloudNoiseSet* n, GpuComputePipeline p, GpuTexture out, const void* block, u32 bytes, u32 gx,
                u32 gy) {
    // Expects the noise textures to be readable already, as clouds_generate_noise leaves them. The
    // target is made writable here and readable again at the end.
    gpu_texture_barrier(out, GPU_USE_STORAGE_WRITE);
    gpu_apply_compute_pipeline(p);
    gpu_apply_compute_uniforms(0, block, bytes);
    GpuComputeBindings b = {};
    b.storage_texture_count = 1;
    b.storage_textures[0] = {gpu_handle32(out), 0};
    const GpuTexture inputs[4] = {n->weather, n->turbulence, n->shape, n->shape_detail};
    for (GpuTexture t : inputs) b.textures[b.texture_count++] = gpu_handle32(t);
    gpu_apply_compute_bindings(&b);
    gpu_dispatch(gx, gy, 1);
    gpu_texture_barrier(out, GPU_USE_SHADER_READ);
}

// Gives the unit vector opposite to the main light's direction: a light pointing along (0, -2, 0)
// yields (0, 1, 0).
void sun_direction_of(RendererState* r, f32 out[3]) {
    RendererMainLight light = renderer_main_light(r);
    const f32* d = light.direction;
    f32 len = sqrtf(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    if (!light.present || len <= 0.0f) {
        // Without a light, or with a zero direction that cannot be normalised, the sun is put
        // straight below.
        out[0] = 0.0f, out[1] = -1.0f, out[2] = 0.0f;
        return;
    }
    for (u32 i = 0; i < 3; i++) out[i] = -d[i] / len;
}

// Light reaching the clouds' middle altitude from the sun.
void clouds_sun_illuminance(RendererState* r, const VolumetricClouds* c, const f32 sun[3], f32 out[3]) {
    out[0] = out[1] = out[2] = 0.0f;
    if (renderer_atmosphere_enabled(r)) {
        RendererMainLight light = renderer_main_light(r);
        if (!light.present) return;
        f32 lo, hi;
        clouds_layer_extent(&c->params, 0, &lo, &hi);
        f32 t[3];
        renderer_atmosphere_sun_transmittance(r, 0.5f * (lo + hi), sun, t);
        f32 e = renderer_exposure(r);
        for (u32 i = 0; i < 3; i++) out[i] = light.color[i] * light.intensity * e * t[i];
        return;
    }
    RendererSunDisk disk = renderer_sun_disk(r);
    if (!disk.present) return;
    for (u32 i = 0; i < 3; i++) out[i] = disk.color[i] * disk.intensity;
}

f32 bottom_radius_m(RendererState* r) {
    // The atmosphere works in kilometres and the clouds in metres: 6360 becomes 6,360,000.
    return renderer_atmosphere_params(r).bottom_radius_km * 1000.0f;
}

// Builds the frame's `_QvClouds` values and then, if needed, draws the shadow map. The values are
// also what clouds_record_shadow sends and clouds_march_pass reads, so they are built even on
// frames that draw nothing.
void clouds_shadow_pass(RendererState* r, VolumetricClouds* c, const RendererPhaseContext* ctx, const f32 sun[3]) {
    CloudNoiseSet* n = &c->noise;
    const RendererViewParams* v = renderer_frame_view_block(r);
    CloudsFrameInputs in = {};
    memcpy(in.sun_direction, sun, sizeof in.sun_direction);
    clouds_sun_illuminance(r, c, sun, in.sun_illuminance);
    in.bottom_radius_m = bottom_radius_m(r);
    // Added in double precision, because at 100 km from the origin neighbouring 32-bit floats are
    // about 8 mm apart.
    for (u32 i = 0; i < 3; i++) in.camera_absolute[i] = (f64)v->origin[i] + (f64)v->position[i];
    in.projection_y = v->proj[5];
    // Without a march target the view's own height is used, with a negative one taken as 0.
    in.view_height = c->march.height ? c->march.height : (u32)(v->height > 0 ? v->height : 0);
    in.time = ctx->time;
    clouds_uniforms_build(&c->params, &in, &n->uniforms);
    // clouds_record_march goes on only when it finds 2 here, so the mode has to follow the march
    // target's existence.
    n->uniforms.mode = c->march.width ? 2 : 1;
    n->uniforms.weather_idx = (i32)gpu_get_descriptor_index(n->weather);
    n->uniforms.shadow_idx = (i32)gpu_get_descriptor_index(n->shadow);
    n->uniforms.color_idx = c->march.width ? (i32)gpu_get_descriptor_index(c->march.output) : 0;
    u32 res = n->shadow_resolution;
    // The map follows the camera's x and z through a snapped centre, so a move that leaves the
    // centre unchanged does not by itself force a redraw.
    n->shadow_center[0] = clouds_shadow_snap(in.camera_absolute[0], res);
    n->shadow_center[1] = clouds_shadow_snap(in.camera_absolute[2], res);
    // The uniforms and the centre are complete by now, so the caller can still send them while the
    // pipelines compile.
    if (!n->generated || !ready(n->pipelines[CLOUDS_PIPE_SHADOW])) return;
    CloudsShadowParams p = {};
    p.clouds = n->uniforms;
    p.center[0] = n->shadow_center[0];
    p.center[1] = n->shadow_center[1];
    p.extent = CLOUDS_SHADOW_EXTENT;
    p.size = (i32)res;
    p.volumetric = c->march.width && c->march.settings.volumetric ? 1 : 0;
    p.steps = CLOUDS_SHADOW_STEPS;
    // The key is the block without the values that do not affect the map. It decides whether to
    // draw, while the pass itself gets the full block `p`.
    CloudsShadowParams key = p;
    key.clouds = shadow_inputs(p.clouds);
    memset(key.clouds.camera, 0, sizeof key.clouds.camera);  // the map is placed by its centre alone
    if (shadow_map_current(n, &n->shadow_drawn, &n->shadow_drawn_into, &n->shadow_drawn_noise, &key, sizeof key,
                           n->shadow))
        return;
    // Groups of 8 x 8 texels, rounded up: a 512 map takes 64 x 64.
    noise_pass(n, n->pipelines[CLOUDS_PIPE_SHADOW], n->shadow, &p, sizeof p, (res + 7) / 8, (res + 7) / 8);
    // Counts the maps actually drawn; frames that reuse the map return earlier.
    n->shadow_passes++;
}

void clouds_record_shadow(RendererState* r, RendererPhaseContext* ctx, void* user) {
    auto* c = (VolumetricClouds*)user;
    if (!ctx->camera) return;
    // Comes first, since clouds_shadow_pass draws nothing until the noise exists.
    clouds_generate_noise(c);
    f32 sun[3];
    sun_direction_of(r, sun);
    clouds_shadow_pass(r, c, ctx, sun);
    CloudShadowBlock s = {};
    memcpy(s.sun_direction, sun, sizeof s.sun_direction);
    s.enabled = 1;
    s.center[0] = c->noise.shadow_center[0];
    s.center[1] = c->noise.shadow_center[1];
    s.inv_extent = 1.0f / CLOUDS_SHADOW_EXTENT;
    s.tex_idx = (i32)gpu_get_descriptor_index(c->noise.shadow);
    // Taken from the uniforms that clouds_shadow_pass has just built, so this block cannot be
    // filled before that call.
    s.min_height = c->noise.uniforms.min_height;
    s.max_height = c->noise.uniforms.max_height;
    // On frames that march, clouds_record_march sends this block a second time, after deciding
    // `lit_apply`.
    renderer_set_uniforms(r, c->feature, "_QvClouds", &c->noise.uniforms, sizeof c->noise.uniforms);
    renderer_set_uniforms(r, c->feature, "_QvCloudShadow", &s, sizeof s);
}

// A view-projection with its translation taken relative to the camera: `vp` maps
// origin-relative world, the result camera-relative world (relative to `camera`).
void camera_relative(const f32 vp[16], const f32 camera[3], f32 out[16]) {
    // Only the translation column changes: it becomes vp applied to the camera position. With an
    // identity vp and the camera at (5, 0, 0), out[12] is 5, so the relative point 0 lands where
    // the world point x = 5 did. `out` must not overlap `vp`.
    memcpy(out, vp, 16 * sizeof(f32));
    for (u32 row = 0; row < 4; row++)
        out[12 + row] = vp[12 + row] + vp[row] * camera[0] + vp[4 + row] * camera[1] + vp[8 + row] * camera[2];
}

struct MarchInputs {
    GpuTexture depth;
    u32 has_depth;
    GpuBuffer sky_sh;
    u32 sh_bound;
    GpuTexture aerial;
    u32 aerial_bound;
    f32 light[3];
};

// Draws the beer shadow map if it is out of date, marches at a quarter of the size per axis into
// march_a and march_b, resolves them with the history into the full-size output, and copies that
// into the history. It relies on the uniforms built by clouds_shadow_pass.
void clouds_march_pass(RendererState* r, VolumetricClouds* c, const MarchInputs* in, const f32 sun[3]) {
    CloudMarchTargets* m = &c->march;
    CloudNoiseSet* n = &c->noise;
    // Returning here leaves the output, the history and the frame counter as they were, so the
    // sub-pixel sequence does not skip a step.
    if (!clouds_march_pipelines_ready(c) || !n->generated) return;
    const RendererViewParams* v = renderer_frame_view_block(r);
    const CloudMarchSettings& s = m->settings;
    // Recomputed on each march because the cascades follow the camera and the sun; the redraw test
    // below then sees any change in their matrices.
    clouds_bsm_cascades(&s, c->params.shadow_far, v->position, v->forward, v->proj[0], v->proj[5], v->near, sun,
                        &m->cascades);
    f32 shadow_lo, shadow_hi;
    clouds_layer_extent(&c->params, 1, &shadow_lo, &shadow_hi);
    f32 radius = n->uniforms.bottom_radius;
    // Both are distances from the planet's centre: its radius plus a height. The minimum keeps the
    // lower bound from lying above the top if the layer's two heights come in reverse order.
    f32 shadow_top = radius + shadow_hi, shadow_bottom = radius + fminf(shadow_lo, shadow_hi);
    u32 cascades = m->cascades.count;
    if (cascades) {
        CloudsBsmParams b = {};
        b.clouds = n->uniforms;
        // The pass starts from texels of the map, so it needs the way back from light space to the
        // world.
        for (u32 k = 0; k < cascades; k++) mat4_inverse(b.inv_light_view_proj[k], m->cascades.light_view_proj[k]);
        b.cascade_count = (i32)cascades;
        b.size = (i32)s.bsm_size;
        b.shadow_top = shadow_top;
        b.shadow_bottom = shadow_bottom;
        b.max_iterations = (i32)s.bsm_max_iterations;
        b.min_step = s.bsm_min_step;
        b.max_step = s.bsm_max_step;
        b.tail_scale = 2.0f;
        // As for the cloud shadow, the key omits what does not affect the map. The camera stays in
        // it here.
        CloudsBsmParams key = b;
        key.clouds = shadow_inputs(b.clouds);
        if (!shadow_map_current(n, &m->bsm_drawn, &m->bsm_drawn_into, &m->bsm_drawn_noise, &key, sizeof key, m->bsm)) {
            // The width covers the whole row of cascades: 3 of size 256 take 96 x 32 groups.
            noise_pass(n, m->bsm_pipeline, m->bsm, &b, sizeof b, (s.bsm_size * cascades + 7) / 8, (s.bsm_size + 7) / 8);
            m->bsm_passes++;
        }
    }

    // The history is dropped after a rebuild or invalidation, and also when the view itself asks
    // for a reset.
    bool history = m->history_valid && !v->history_reset;
    CloudsMarchParams p = {};
    p.clouds = n->uniforms;
    memcpy(p.inv_view_proj_rot, v->inv_view_proj_rotation, sizeof p.inv_view_proj_rot);
    f32 now[16];
    // The previous matrix is combined with the current camera position, because the march's
    // positions are relative to the current camera. Without history the current matrix stands in,
    // so the reprojection sees no camera movement.
    camera_relative(history ? m->last_view_proj : v->view_proj_unjittered, v->position, now);
    memcpy(p.prev_view_proj, now, sizeof p.prev_view_proj);
    memcpy(p.light_view_proj, m->cascades.light_view_proj, sizeof p.light_view_proj);
    memcpy(p.cascade_splits, m->cascades.splits, sizeof p.cascade_splits);
    memcpy(p.camera_forward, v->forward, sizeof p.camera_forward);
    // The two projection terms that relate stored depth to view-space distance.
    p.depth_a = v->proj[14];
    p.depth_b = v->proj[10];
    renderer_ambient_radiance(r, p.flat_ambient);
    for (u32 i = 0; i < 3; i++) {
        p.sh_scale[i] = in->sh_bound ? in->light[i] : 0.0f;
        p.aerial_sun[i] = in->aerial_bound ? in->light[i] : 0.0f;
    }
    p.cascade_count = (i32)cascades;
    p.aerial_km_per_slice = ATMOSPHERE_AERIAL_KM_PER_SLICE;
    p.full_size[0] = (i32)m->width;
    p.full_size[1] = (i32)m->height;
    // Moves with the frame counter, and the resolve below gets the same offset, so it knows which
    // pixel of each block the march has sampled.
    clouds_sub_pixel(m->frame, &p.sub_pixel[0], &p.sub_pixel[1]);
    p.max_iterations = (i32)s.max_iterations;
    p.min_step = s.min_step;
    p.max_step = s.max_step;
    p.max_ray_distance = s.max_ray_distance;
    p.perspective_step_scale = s.perspective_step_scale;
    p.min_density = s.min_density;
    p.min_extinction = s.min_extinction;
    p.min_transmittance = s.min_transmittance;
    p.iterations_to_sun = (i32)s.iterations_to_sun;
    p.iterations_to_ground = (i32)s.iterations_to_ground;
    p.min_secondary_step = s.min_secondary_step;
    p.secondary_step_scale = s.secondary_step_scale;
    p.powder_scale = c->params.powder_scale;
    p.powder_exponent = c->params.powder_exponent;
    p.shadow_top = shadow_top;
    p.has_depth = (i32)in->has_depth;
    p.frame = (i32)m->frame;
    p.aerial_slices = (f32)ATMOSPHERE_AERIAL_SLICES;
    memcpy(p.ambient_overcast, c->params.ambient_overcast, sizeof p.ambient_overcast);

    // Must repeat the rounding of clouds_march_resize, or the dispatch would not match the
    // textures. A 1920 x 1080 view gives 480 x 270 texels and 60 x 34 groups.
    u32 qw = (m->width + 3) / 4, qh = (m->height + 3) / 4;
    gpu_texture_barrier(m->march_a, GPU_USE_STORAGE_WRITE);
    gpu_texture_barrier(m->march_b, GPU_USE_STORAGE_WRITE);
    gpu_apply_compute_pipeline(m->march);
    gpu_apply_compute_uniforms(0, &p, sizeof p);
    GpuComputeBindings b = {};
    b.storage_texture_count = 2;
    b.storage_textures[0] = {gpu_handle32(m->march_a), 0};
    b.storage_textures[1] = {gpu_handle32(m->march_b), 0};
    b.srv_buffer_count = 1;
    b.srv_buffers[0] = gpu_handle32(in->sky_sh);
    // Bound in this order in the shader's slots. The shadow map is present even without cascades,
    // as a 1 x 1 texture.
    const GpuTexture inputs[7] = {n->weather, n->turbulence, n->shape, n->shape_detail, m->bsm, in->depth, in->aerial};
    for (GpuTexture t : inputs) b.textures[b.texture_count++] = gpu_handle32(t);
    gpu_apply_compute_bindings(&b);
    gpu_dispatch((qw + 7) / 8, (qh + 7) / 8, 1);
    // The resolve reads both textures, so the march's writes have to be finished and visible
    // first.
    gpu_texture_barrier(m->march_a, GPU_USE_SHADER_READ);
    gpu_texture_barrier(m->march_b, GPU_USE_SHADER_READ);

    CloudsResolveParams rp = {};
    rp.full_size[0] = (i32)m->width;
    rp.full_size[1] = (i32)m->height;
    rp.sub_pixel[0] = p.sub_pixel[0];
    rp.sub_pixel[1] = p.sub_pixel[1];
    rp.variance_gamma = 2.0f;
    // Tells the resolve not to use the history texture on the first frame after a rebuild, when it
    // has no content yet.
    rp.history_valid = history ? 1 : 0;
    gpu_texture_barrier(m->output, GPU_USE_STORAGE_WRITE);
    gpu_apply_compute_pipeline(m->resolve);
    gpu_apply_compute_uniforms(0, &rp, sizeof rp);
    GpuComputeBindings rb = {};
    rb.storage_texture_count = 1;
    rb.storage_textures[0] = {gpu_handle32(m->output), 0};
    const GpuTexture rin[3] = {m->march_a, m->march_b, m->history};
    for (GpuTexture t : rin) rb.textures[rb.texture_count++] = gpu_handle32(t);
    gpu_apply_compute_bindings(&rb);
    gpu_dispatch((m->width + 7) / 8, (m->height + 7) / 8, 1);
    gpu_texture_barrier(m->output, GPU_USE_SHADER_READ);
    // The resolve reads the history while writing the output, so it needs two textures, and the
    // result is copied over afterwards for the next frame.
    gpu_copy_texture(m->history, m->output);
    // The copy uses both textures in another way, so both are made readable again: the output for
    // this frame's readers, the history for the next resolve.
    gpu_texture_barrier(m->output, GPU_USE_SHADER_READ);
    gpu_texture_barrier(m->history, GPU_USE_SHADER_READ);
    // Stored after `now` has been computed from the old value; moving it up would make the
    // previous frame equal to the current one.
    memcpy(m->last_view_proj, v->view_proj_unjittered, sizeof m->last_view_proj);
    m->frame++;
    m->history_valid = 1;
    m->marches++;
}

void clouds_record_march(RendererState* r, RendererPhaseContext* ctx, void* user) {
    auto* c = (VolumetricClouds*)user;
    // Nothing to do without a camera or march targets, or if the shadow step has not built
    // uniforms for a march.
    if (!ctx->camera || !c->march.width || c->noise.uniforms.mode != 2) return;
    MarchInputs in = {};
    RendererMainLight light = renderer_main_light(r);
    if (light.present) {
        f32 e = renderer_exposure(r);
        for (u32 i = 0; i < 3; i++) in.light[i] = light.color[i] * light.intensity * e;
    }
    in.depth = ctx->inputs[6];
    // Recorded before the fallback is filled in, since the handle is nonzero afterwards.
    in.has_depth = in.depth != 0;
    if (!in.depth) in.depth = gpu_get_render_target_depth(c->march.fallback_depth);
    bool atmosphere = renderer_atmosphere_enabled(r);
    in.sky_sh = atmosphere ? renderer_atmosphere_sky_sh(r) : 0;
    in.sh_bound = in.sky_sh != 0;
    if (!in.sky_sh) in.sky_sh = c->march.zero_sky_sh;
    in.aerial = atmosphere ? renderer_atmosphere_aerial_lut(r) : 0;
    in.aerial_bound = in.aerial != 0;
    // The turbulence texture is used because it exists for as long as the feature does;
    // `aerial_bound` zeroes its scale.
    if (!in.aerial) in.aerial = c->noise.turbulence;
    f32 sun[3];
    // Read back from the uniforms, not from the light again, so the march and the cloud shadow of
    // a frame share one sun direction.
    memcpy(sun, c->noise.uniforms.sun_direction, sizeof sun);
    clouds_march_pass(r, c, &in, sun);
    // The lit shaders apply the clouds only over a frame that has the scene's depth to hold them.
    c->noise.uniforms.lit_apply = in.has_depth ? 1 : 0;
    renderer_set_uniforms(r, c->feature, "_QvClouds", &c->noise.uniforms, sizeof c->noise.uniforms);
}

void clouds_on_resize(RendererState* r, const RendererResizeInfo*, void* user) {
    // The resize details are not needed: clouds_apply_quality asks the renderer for its render
    // size.
    clouds_apply_quality(r, (VolumetricClouds*)user);
}

void clouds_on_invalidate(RendererState*, u32, void* user) {
    auto* c = (VolumetricClouds*)user;
    // Drops what was derived from earlier frames but keeps the textures: the next march ignores
    // the history and both shadow maps are redrawn. The noise is not generated again.
    c->march.history_valid = 0;
    c->march.bsm_drawn_into = 0;
    c->noise.shadow_drawn_into = 0;
}

void clouds_on_quality(RendererState* r, u32 level, void* user) {
    auto* c = (VolumetricClouds*)user;
    // Remembered so that a later change of the override or size still works with the renderer's
    // current level.
    c->renderer_quality = level;
    clouds_apply_quality(r, c);
}

int clouds_enabled_query(void* user) {
    return (int)((VolumetricClouds*)user)->enabled;
}

void clouds_destroy(RendererState*, void* user) {
    auto* c = (VolumetricClouds*)user;
    march_destroy(&c->march);
    noise_destroy(&c->noise);
    // Copied out first because the allocator lives in the memory it is about to free.
    Allocator a = c->allocator;
    a.free(a.user, c);
}

}  // namespace

u32 clouds_noise_pipelines_ready(const VolumetricClouds* c) {
    // Covers the shadow pipeline too, so noise generation waits for the whole set and not just for
    // its own five.
    for (GpuComputePipeline p : c->noise.pipelines)
        if (!ready(p)) return 0;
    return 1;
}

u32 clouds_march_pipelines_ready(const VolumetricClouds* c) {
    // The three are used within one pass sequence, so a march starts only when it can also finish
    // its resolve.
    return ready(c->march.march) && ready(c->march.bsm_pipeline) && ready(c->march.resolve);
}

u32 renderer_clouds_add(RendererState* r, Allocator* allocator, const CloudsParams* params) {
    auto* c = (VolumetricClouds*)allocator->alloc(allocator->user, sizeof(VolumetricClouds), 16, 1);
    if (!c) return 0;
    memset(c, 0, sizeof *c);
    // Must precede the attach, because the destroy callback frees through this copy.
    c->allocator = *allocator;
    c->enabled = 1;
    if (params)
        c->params = *params;
    else
        clouds_params_default(&c->params);
    noise_make(&c->noise);
    RendererFeatureCallbacks fns = {};
    fns.resize = clouds_on_resize;
    fns.invalidate = clouds_on_invalidate;
    fns.destroy = clouds_destroy;
    fns.quality = clouds_on_quality;
    fns.enabled = clouds_enabled_query;
    RendererFeatureDesc d;
    renderer_feature_desc_from_row(r, renderer_feature_row(CLOUDS_FEATURE_NAME), nullptr, c, &fns, &d);
    // The two steps run in separate phases. The march depends on the uniforms and noise that the
    // shadow step prepares.
    d.record[RENDERER_PHASE_AFTER_DEPTH_PREPASS] = clouds_record_march;
    d.record[RENDERER_PHASE_BEFORE_SHADOWS] = clouds_record_shadow;
    u32 handle = renderer_feature_attach_or_destroy(r, &d);
    // After a refusal `c` is no longer valid, so nothing here touches it again.
    if (!handle) return 0;
    c->feature = handle;
    // Needs the feature handle for publishing and for the required pipelines, so it follows the
    // attach. This is also where the march targets are first made.
    clouds_apply_quality(r, c);
    return handle;
}

VolumetricClouds* renderer_clouds_state(RendererState* r) {
    return (VolumetricClouds*)renderer_feature_state(r, CLOUDS_FEATURE_NAME);
}

// Works without the feature as well: the caller then gets the defaults. The result is a copy, so
// edits take effect through renderer_clouds_set_params.
CloudsParams* renderer_clouds_params(CloudsParams* out, RendererState* r) {
    VolumetricClouds* c = renderer_clouds_state(r);
    if (c)
        *out = c->params;
    else
        clouds_params_default(out);
    return out;
}

VolumetricClouds* renderer_clouds_set_params(RendererState* r, const CloudsParams* params) {
    VolumetricClouds* c = renderer_clouds_state(r);
    // Takes effect at the next shadow step, which rebuilds the uniforms from these values. No
    // cache is cleared here, since changed uniforms no longer match the recorded blocks.
    if (c && params) c->params = *params;
    return c;
}

VolumetricClouds* renderer_clouds_set_enabled(RendererState* r, i32 enabled) {
    VolumetricClouds* c = renderer_clouds_state(r);
    // Just the flag changes; textures, pipelines and history stay allocated.
    if (c) c->enabled = enabled ? 1u : 0u;
    return c;
}

void renderer_clouds_set_quality(RendererState* r, u32 mode) {
    VolumetricClouds* c = renderer_clouds_state(r);
    // Modes above 5 are ignored, and repeating the current one returns before any work. Otherwise
    // the resources are rebuilt at once, within this call.
    if (!c || mode > 5 || mode == c->quality_override) return;
    c->quality_override = mode;
    clouds_apply_quality(r, c);
}

GpuTexture renderer_clouds_texture(RendererState* r) {
    VolumetricClouds* c = renderer_clouds_state(r);
    // 0 without the feature or while the mode has no march. A size or quality change can replace
    // the texture, so the handle should be fetched again and not stored.
    return c ? c->march.output : 0;
}

GpuTexture renderer_clouds_shadow_texture(RendererState* r) {
    VolumetricClouds* c = renderer_clouds_state(r);
    // Replaced when a mode with another shadow resolution is chosen, so this handle too can go
    // stale.
    return c ? c->noise.shadow : 0;
}

GpuTexture renderer_clouds_weather_texture(RendererState* r) {
    VolumetricClouds* c = renderer_clouds_state(r);
    // Unlike the other two, this texture is kept through size and quality changes until the
    // feature is destroyed.
    return c ? c->noise.weather : 0;
}
