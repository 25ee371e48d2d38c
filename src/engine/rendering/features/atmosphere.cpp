// atmosphere.cpp: the "qv_atmosphere" feature: its LUT passes and their change tests, the sky SH,
// the capture handed to the sky feature, aerial perspective, quality levels, the main light's tint
// and the sky material.
#include "engine/rendering/features/atmosphere.h"

#include <math.h>
#include <string.h>

#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_resources.h"
#include "engine/gpu/gpu_shader.h"
#include "engine/rendering/features/sky.h"
#include "engine/rendering/material.h"
#include "engine/rendering/material_templates.h"
#include "engine/rendering/renderer_pass.h"
#include "engine/rendering/renderer_quality.h"
#include "engine/rendering/renderer_queries.h"
#include "engine/rendering/renderer_settings.h"
#include "engine/rendering/renderer_uniforms.h"
#include "engine/rendering/renderer_view_pass.h"

// Keeps a physically based sky on the GPU up to date and feeds it to the rest of the renderer.
// Before the shadows, atmosphere_record_update turns the main light and camera into a uniform
// block, renders whatever tables are stale, then uploads the block and hands ambient light and the
// captured cube to the sky feature; the background phase draws the material. Everything hangs on
// one AtmosphereState, whose params_dirty, luts_valid and capture_valid flags decide what is
// redone. The tables depend on each other in order: transmittance, multiple scattering, sky view,
// then the SH projection and the cube.
GpuComputePipelineDesc* gpu_shader_sky_transmittance_lut(void);
GpuComputePipelineDesc* gpu_shader_sky_multi_scattering_lut(void);
GpuComputePipelineDesc* gpu_shader_sky_view_lut(void);
GpuComputePipelineDesc* gpu_shader_sky_sh_project(void);
GpuComputePipelineDesc* gpu_shader_sky_cube_capture(void);
GpuComputePipelineDesc* gpu_shader_sky_aerial_lut(void);

namespace {

const f32 k_deg = 0.017453292f;

// A zero handle counts as not ready, and its status is not queried.
bool pipeline_ready(GpuComputePipeline p) {
    return p && gpu_compute_pipeline_status(p) == GPU_PIPELINE_READY;
}

// One pass writing `out` (storage, then shader read) from up to two LUTs and a uniform block.
void atmosphere_dispatch(GpuComputePipeline p, GpuTexture out, GpuTexture in0, GpuTexture in1, const void* block,
                         u32 bytes, u32 x, u32 y, u32 z) {
    // The two barriers bracket the dispatch, so a later pass can sample the result at once; the
    // sky view depends on this when it reads the multiple scattering table written just before it.
    // The x, y and z arguments are thread group counts, not texels.
    gpu_texture_barrier(out, GPU_USE_STORAGE_WRITE);
    gpu_apply_compute_pipeline(p);
    GpuComputeBindings b = {};
    b.storage_texture_count = 1;
    b.storage_textures[0] = {gpu_handle32(out), 0};
    const GpuTexture inputs[2] = {in0, in1};
    // Null inputs are skipped and the others packed from slot 0, so a pass with one input, such as
    // the cube capture, binds exactly one texture.
    for (GpuTexture t : inputs)
        if (t) b.textures[b.texture_count++] = gpu_handle32(t);
    gpu_apply_compute_bindings(&b);
    gpu_apply_compute_uniforms(0, block, bytes);
    gpu_dispatch(x, y, z);
    gpu_texture_barrier(out, GPU_USE_SHADER_READ);
}

// Distance of the camera from the planet's centre in kilometres; look_exceeds subtracts
// bottom_radius_km from it to get the altitude.
f32 atmosphere_camera_radius(const AtmosphereState* s) {
    const f32* c = s->current.camera_position;
    return sqrtf(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
}

// Gathers the values the change tests compare, from the block last built into `current`. The
// colour comes from the caller because the capture tests the light's colour without its intensity.
// The sun cosine is the dot product of the camera's up direction and the sun direction, or 0 for a
// camera at the centre, which avoids a division by zero.
AtmosphereLook atmosphere_look(const AtmosphereState* s, const f32 color[3]) {
    AtmosphereLook l = {};
    l.camera_radius = atmosphere_camera_radius(s);
    const f32* c = s->current.camera_position;
    const f32* d = s->current.sun_direction;
    l.sun_cosine = l.camera_radius > 0.0f ? (c[0] * d[0] + c[1] * d[1] + c[2] * d[2]) / l.camera_radius : 0.0f;
    memcpy(l.sun_direction, d, sizeof l.sun_direction);
    memcpy(l.light_color, color, sizeof l.light_color);
    return l;
}

// Exact equality with no tolerance, since it answers whether anything moved at all. The vectors
// are compared as bytes, so 0 and -0 count as different.
bool look_equal(const AtmosphereLook& a, const AtmosphereLook& b) {
    return a.camera_radius == b.camera_radius && a.sun_cosine == b.sun_cosine &&
           !memcmp(a.sun_direction, b.sun_direction, sizeof a.sun_direction) &&
           !memcmp(a.light_color, b.light_color, sizeof a.light_color);
}

// Whether one change from the capture `c` to `now` passes its threshold: the sun's angle, the
// camera's altitude relative to the larger of the two (at least 1 km), or a light channel
// relative to the larger of the two (at least 0.001).
bool look_exceeds(const AtmosphereState* s, const AtmosphereLook& now, const AtmosphereLook& c) {
    const f32* a = now.sun_direction;
    const f32* b = c.sun_direction;
    // Rounding can push the dot product of two unit vectors just past 1, where acosf returns NaN;
    // the clamp keeps it in range. A NaN would compare false and hide the change.
    f32 dot = fminf(fmaxf(a[0] * b[0] + a[1] * b[1] + a[2] * b[2], -1.0f), 1.0f);
    if (acosf(dot) > s->capture_angle_threshold) return true;
    f32 rb = s->params.bottom_radius_km;
    f32 h = now.camera_radius - rb, hc = c.camera_radius - rb;
    // The 1 km floor stops small moves near the ground from counting. With a tolerance of 0.02,
    // going from 0.50 to 0.51 km is a change of 0.01 against a limit of 0.02 and does not pass,
    // while 10 to 10.5 km is 0.5 against 0.21 and does.
    if (fabsf(h - hc) > s->capture_relative_tolerance * fmaxf(fmaxf(fabsf(h), fabsf(hc)), 1.0f)) return true;
    for (u32 i = 0; i < 3; i++) {
        f32 x = now.light_color[i], y = c.light_color[i];
        // The floor of 0.001 keeps the limit above zero when both channels are black. A channel
        // going from 1.0 to 0.97 differs by 0.03 against a limit of 0.02 and passes.
        if (fabsf(x - y) > s->capture_relative_tolerance * fmaxf(fmaxf(fabsf(x), fabsf(y)), 0.001f)) return true;
    }
    return false;
}

// A size request equal to the current size keeps the texture; a new one remakes it and the sky
// view must be rendered again.
void atmosphere_set_sky_view_size(AtmosphereState* s, u32 w, u32 h) {
    // Remaking the texture replaces the handle in the state, so a caller must publish it again and
    // rebind the materials that sample it, as atmosphere_quality_changed does.
    if (s->sky_view_lut && s->sky_view_width == w && s->sky_view_height == h) return;
    if (s->sky_view_lut) gpu_destroy_texture(s->sky_view_lut);
    s->sky_view_lut = sky_atmosphere_make_lut(GPU_TEXTURE_KIND_2D, w, h, SKY_ATMOSPHERE_LUT_LABEL);
    s->sky_view_width = w;
    s->sky_view_height = h;
    s->luts_valid = 0;
}

}  // namespace

// Expects a zeroed state: the size setter at the end would otherwise take a stray handle for a LUT
// to destroy. It does not stop at the first failure but makes what it can and returns 0, leaving
// atmosphere_destroy to release the rest.
u32 sky_atmosphere_init(AtmosphereState* s, const SkyAtmosphereParams* params) {
    if (params)
        s->params = *params;
    else
        sky_atmosphere_params_default(&s->params);
    s->params_dirty = 1;
    // Half a degree, about 0.0087 radians, because look_exceeds compares it with the result of
    // acosf.
    s->capture_angle_threshold = 0.5f * k_deg;
    s->capture_relative_tolerance = 0.02f;
    s->transmittance_lut = sky_atmosphere_make_lut(GPU_TEXTURE_KIND_2D, SKY_TRANSMITTANCE_LUT_WIDTH,
                                                   SKY_TRANSMITTANCE_LUT_HEIGHT, SKY_ATMOSPHERE_LUT_LABEL);
    s->multi_scattering_lut = sky_atmosphere_make_lut(GPU_TEXTURE_KIND_2D, ATMOSPHERE_MULTI_SCATTERING_SIZE,
                                                      ATMOSPHERE_MULTI_SCATTERING_SIZE, SKY_ATMOSPHERE_LUT_LABEL);
    // The order must match AtmospherePass, because the passes pick their pipeline by that enum's
    // value.
    GpuComputePipelineDesc* (*const descs[ATMOSPHERE_PASS_COUNT])(void) = {
        gpu_shader_sky_transmittance_lut, gpu_shader_sky_multi_scattering_lut, gpu_shader_sky_view_lut,
        gpu_shader_sky_sh_project,        gpu_shader_sky_cube_capture,         gpu_shader_sky_aerial_lut};
    u32 pipelines = 1;
    for (u32 i = 0; i < ATMOSPHERE_PASS_COUNT; i++) {
        s->pipelines[i] = sky_atmosphere_make_pipeline(descs[i]());
        pipelines &= s->pipelines[i] != 0;
    }
    // The SH buffer starts at zero, so a shader that reads it before the first projection gets no
    // sky ambient instead of undefined values.
    static const u8 zeros[SKY_SH_BYTES] = {};
    GpuBufferDesc bd = {GPU_BUFFER_STORAGE, GPU_BUFFER_GPU_WRITE, SKY_SH_BYTES, 16, zeros, 0, "sky SH", 0};
    s->sh_buffer = gpu_make_buffer(&bd);
    s->sky_view_min_spp = 4.0f;
    s->sky_view_max_spp = 14.0f;
    s->luts_valid = 0;
    atmosphere_set_sky_view_size(s, 192, 108);
    return pipelines && s->transmittance_lut && s->multi_scattering_lut && s->sh_buffer && s->sky_view_lut;
}

// Reads the block in `current`, so sky_atmosphere_build must have run for this frame. While a LUT
// is not ready it returns before touching any flag, which leaves the work pending for a later
// frame.
u32 sky_atmosphere_render_luts(AtmosphereState* s) {
    if (!gpu_texture_ready(s->transmittance_lut) || !gpu_texture_ready(s->multi_scattering_lut) ||
        !gpu_texture_ready(s->sky_view_lut))
        return 0;
    const SkyAtmosphere* block = &s->current;
    if (s->params_dirty) {
        // The transmittance table has to come first, because the multiple scattering pass samples
        // it and the sky view samples both. Clearing luts_valid then forces the sky view to follow
        // even when camera and sun stand still.
        SkyTransmittanceLut t = {s->transmittance_lut, s->pipelines[ATMOSPHERE_PASS_TRANSMITTANCE]};
        sky_transmittance_lut_bake(&t, block);
        atmosphere_dispatch(s->pipelines[ATMOSPHERE_PASS_MULTI_SCATTERING], s->multi_scattering_lut,
                            s->transmittance_lut, 0, block, sizeof *block, ATMOSPHERE_MULTI_SCATTERING_SIZE,
                            ATMOSPHERE_MULTI_SCATTERING_SIZE, 1);
        s->params_dirty = 0;
        s->luts_valid = 0;
        s->base_lut_renders++;
    }
    f32 g = atmosphere_camera_radius(s);
    // Only the sun cosine of this look is used here, so the colour passed in has no effect on the
    // test.
    AtmosphereLook now = atmosphere_look(s, block->sun_illuminance);
    // The LUT is in world axes: the sun's azimuth matters as much as its height.
    if (s->luts_valid && g == s->last_camera_radius && now.sun_cosine == s->last_sun_cosine &&
        !memcmp(block->sun_direction, s->last_sun_direction, sizeof s->last_sun_direction))
        return 0;
    // The group counts are rounded up to cover the whole texture in blocks of 8: 192 x 108 gives
    // 24 x 14 groups, and 96 x 50 gives 12 x 7, where a plain division would leave out the last
    // two rows.
    atmosphere_dispatch(s->pipelines[ATMOSPHERE_PASS_SKY_VIEW], s->sky_view_lut, s->transmittance_lut,
                        s->multi_scattering_lut, block, sizeof *block, (s->sky_view_width + 7) / 8,
                        (s->sky_view_height + 7) / 8, 1);
    s->last_camera_radius = g;
    s->last_sun_cosine = now.sun_cosine;
    memcpy(s->last_sun_direction, block->sun_direction, sizeof s->last_sun_direction);
    s->luts_valid = 1;
    s->sky_view_renders++;
    return 1;
}

// Runs the frame's passes in dependency order. The block is built before the pipeline check, so
// `current` holds this frame's values even when the function returns 0, and
// atmosphere_record_update can upload it regardless.
u32 sky_atmosphere_update(AtmosphereState* s, const AtmosphereFrameInputs* in) {
    SkyAtmosphereInputs bi = {};
    memcpy(bi.sun_direction, in->sun_direction, sizeof bi.sun_direction);
    memcpy(bi.sun_illuminance, in->sun_illuminance, sizeof bi.sun_illuminance);
    bi.camera_height_m = in->camera_height_m;
    bi.sky_view_size[0] = (f32)s->sky_view_width;
    bi.sky_view_size[1] = (f32)s->sky_view_height;
    bi.sky_view_min_spp = s->sky_view_min_spp;
    bi.sky_view_max_spp = s->sky_view_max_spp;
    bi.stars_intensity = s->stars_intensity;
    memcpy(bi.stars_rotation, s->stars_rotation, sizeof bi.stars_rotation);
    bi.time = in->time;
    sky_atmosphere_build(&s->current, &s->params, &bi);
    if (!s->pipelines_ready) {
        // Asked until all have compiled, then remembered: a ready pipeline stays ready.
        for (GpuComputePipeline p : s->pipelines)
            if (!pipeline_ready(p)) return 0;
        s->pipelines_ready = 1;
    }
    u32 sky_view_changed = sky_atmosphere_render_luts(s);
    // There is no change test here: the volume is built from the view's rotation, so it is
    // rendered on each frame that has a view and a ready LUT.
    if (in->view && s->aerial_lut && gpu_texture_ready(s->aerial_lut)) {
        SkyAerialParams a = {};
        a.qv_atmosphere = s->current;
        memcpy(a.inv_view_proj_rot, in->view->inv_view_proj_rotation, sizeof a.inv_view_proj_rot);
        memcpy(a.camera_forward, in->view->forward, sizeof a.camera_forward);
        a.km_per_slice = ATMOSPHERE_AERIAL_KM_PER_SLICE;
        a.slice_count = (f32)ATMOSPHERE_AERIAL_SLICES;
        // The 4 x 4 x 32 groups cover 32 slices; at 8 texels per group side, each slice is 32 x
        // 32.
        atmosphere_dispatch(s->pipelines[ATMOSPHERE_PASS_AERIAL], s->aerial_lut, s->transmittance_lut,
                            s->multi_scattering_lut, &a, sizeof a, 4, 4, ATMOSPHERE_AERIAL_SLICES);
        s->aerial_renders++;
    }
    // The SH is derived from the sky view alone, so it is projected only in a frame that has just
    // rendered that LUT.
    if (sky_view_changed && in->sh_requested) {
        SkyShProjection p = {s->sh_buffer, s->pipelines[ATMOSPHERE_PASS_SH]};
        s->sh_projections += sky_sh_project(&p, s->sky_view_lut);
    }
    return 1;
}

// Captures at once when no capture is valid, and otherwise on a large change or when the sky comes
// to rest. Say the sun turns 0.2 degrees a frame: the third frame, at 0.6, passes the 0.5 limit
// and captures. If it stops at 0.8, that frame is skipped, and the next one finds the look
// unchanged but different from the capture, so it captures again.
u32 sky_atmosphere_capture(AtmosphereState* s, const f32 color[3]) {
    if (!s->luts_valid) return 0;
    AtmosphereLook now = atmosphere_look(s, color);
    // Both comparisons must use the old last_seen and capture; last_seen is then replaced even
    // when no capture follows, so that the next call can tell whether the sky has settled.
    bool settled = look_equal(now, s->last_seen);
    bool matches_capture = look_equal(now, s->capture);
    s->last_seen = now;
    if (s->capture_valid) {
        if (matches_capture) return 0;
        // While the sky keeps changing only a change past a threshold captures; a state that
        // settled somewhere other than the capture always does.
        if (!settled && !look_exceeds(s, now, s->capture)) return 0;
    }
    GpuComputePipeline p = s->pipelines[ATMOSPHERE_PASS_CUBE_CAPTURE];
    // Returning here leaves `capture` and capture_valid as they were, so a change that still
    // differs is tested again next frame instead of being lost.
    if (!s->capture_cube || !gpu_texture_ready(s->capture_cube) || !pipeline_ready(p)) return 0;
    // The cube is rendered from a copy of the block with the bare light colour as illuminance. The
    // intensity is applied by the override, and `current` must keep the full value for the upload.
    SkyAtmosphere block = s->current;
    memcpy(block.sun_illuminance, color, sizeof block.sun_illuminance);
    // 256 / 8 gives 32 groups along each side, and the depth of 6 covers the cube faces.
    const u32 groups = ATMOSPHERE_CAPTURE_SIZE / 8;
    atmosphere_dispatch(p, s->capture_cube, s->sky_view_lut, 0, &block, sizeof block, groups, groups, 6);
    s->capture = now;
    s->capture_valid = 1;
    s->captures++;
    return 1;
}

namespace {

// The sun's light left at `height_m` with the sun at zenith cosine `mu`: the transmittance toward
// it times the visible fraction of its disk.
void atmosphere_sun_factor(const SkyAtmosphereParams* p, f32 height_m, f32 mu, f32 out[3]) {
    // Converts metres to kilometres and keeps the point at least 1 m above the ground radius: a
    // height of 1500 gives 1.5 km, while 0 or a negative height gives 0.001 km.
    f32 r = p->bottom_radius_km + fmaxf(height_m * 0.001f, 0.001f);
    mu = fminf(fmaxf(mu, -1.0f), 1.0f);
    sky_atmosphere_transmittance(p, r, mu, SKY_ATMOSPHERE_SUN_STEPS, out);
    f32 v = sky_atmosphere_sun_visibility(p, r, mu);
    for (u32 c = 0; c < 3; c++) out[c] *= v;
}

}  // namespace

// Reads only the parameters, not the LUTs, so the tint works while pipelines are still compiling.
// The light's direction points away from the light, hence the minus sign: a light shining straight
// down, (0, -1, 0), gives a zenith cosine of 1. A zero direction is also treated as overhead, and
// a null camera as height 0.
void atmosphere_main_light(RendererState*, void* user, const RendererMainLight* light, const Camera* camera,
                           f32 factors[3]) {
    auto* s = (AtmosphereState*)user;
    const f32* d = light->direction;
    f32 len = sqrtf(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    atmosphere_sun_factor(&s->params, camera ? camera->pos[1] : 0.0f, len > 0.0f ? -d[1] / len : 1.0f, factors);
}

namespace {

// The sky feature stops reading what this feature gave it: no SH irradiance, no override.
void atmosphere_release_environment(RendererState* r, AtmosphereState* s) {
    const f32 zero[3] = {0.0f, 0.0f, 0.0f};
    renderer_set_sky_irradiance(r, 0, zero);
    // The cube itself stays allocated; only the sky feature's use of it ends. Clearing
    // capture_valid makes a new capture necessary before the override is set again.
    if (s->capture_cube) renderer_set_environment_override(r, 0, 0.0f, 0);
    s->capture_valid = 0;
}

// Makes or destroys the cube only when the wanted state differs, so repeated calls are harmless. A
// new cube holds no sky yet and starts as not captured.
void atmosphere_set_capture_on(RendererState* r, AtmosphereState* s, bool on) {
    if (on && !s->capture_cube) {
        s->capture_cube = sky_atmosphere_make_lut(GPU_TEXTURE_KIND_CUBE, ATMOSPHERE_CAPTURE_SIZE,
                                                  ATMOSPHERE_CAPTURE_SIZE, SKY_ATMOSPHERE_CAPTURE_LABEL);
        s->capture_valid = 0;
    } else if (!on && s->capture_cube) {
        // The override must be withdrawn before the texture is destroyed, or the sky feature would
        // go on holding a dead handle.
        renderer_set_environment_override(r, 0, 0.0f, 0);
        gpu_destroy_texture(s->capture_cube);
        s->capture_cube = 0;
        s->capture_valid = 0;
    }
}

// Must run again whenever one of these textures is made, resized or destroyed. An absent aerial
// LUT is published as 0.
void atmosphere_publish(RendererState* r, AtmosphereState* s) {
    renderer_feature_publish(r, s->feature, "qv_sky_view_lut", s->sky_view_lut);
    renderer_feature_publish(r, s->feature, "qv_sky_transmittance_lut", s->transmittance_lut);
    renderer_feature_publish(r, s->feature, "qv_sky_multi_scattering_lut", s->multi_scattering_lut);
    renderer_feature_publish(r, s->feature, "qv_sky_aerial", s->aerial_lut);
}

void atmosphere_material_textures(RendererState* r, AtmosphereState* s, u64 m) {
    if (!m) return;
    material_set_texture(r, m, "qv_sky_view_lut", s->sky_view_lut);
    material_set_texture(r, m, "qv_sky_transmittance_lut", s->transmittance_lut);
}

// The material for the renderer's pass layout: depth tested against the far plane where the
// structure pass has a depth of the background pass's sample count (what the pre-pass covered
// is skipped), else no depth test (the opaque pass draws over it). Made on first need and kept,
// one for each case, in the form the renderer's HDR target takes (forward, gbuffer, upscaling).
u64 atmosphere_sky_material(RendererState* r, AtmosphereState* s) {
    RendererPassLayout structure = renderer_pass_layout(r, RENDERER_PHASE_DEPTH_PREPASS);
    RendererPassLayout background = renderer_pass_layout(r, RENDERER_PHASE_HDR_BACKGROUND);
    // With 4 samples in both passes and a structure depth, slot 0 is used; if the background pass
    // has 1 sample instead, the depths do not match and slot 1 is used.
    u32 depth_test = structure.depth && structure.sample_count == background.sample_count ? 1u : 0u;
    u64* slot = &s->cached_materials[depth_test ? 0 : 1];
    if (!*slot) {
        *slot = renderer_feature_far_plane_material(r, sky_atmosphere_material_template(),
                                                    MATERIAL_TEMPLATE_SKY_ATMOSPHERE, depth_test);
        atmosphere_material_textures(r, s, *slot);
    }
    return *slot;
}

// The return value of the update is not needed: uniforms, irradiance and override are set in
// either case, so consumers have a valid block from the first frame.
void atmosphere_record_update(RendererState* r, RendererPhaseContext* c, void* user) {
    auto* s = (AtmosphereState*)user;
    RendererMainLight light = renderer_main_light(r);
    AtmosphereFrameInputs in = {};
    f32 color[3] = {0.0f, 0.0f, 0.0f}, intensity = 0.0f;
    if (light.present) {
        const f32* d = light.direction;
        f32 len = sqrtf(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        for (u32 i = 0; i < 3; i++) in.sun_direction[i] = len > 0.0f ? -d[i] / len : 0.0f;
        memcpy(color, light.color, sizeof color);
        intensity = light.intensity;
    } else {
        // Without a main light the sun is put straight below the horizon, and its colour and
        // intensity stay zero.
        in.sun_direction[1] = -1.0f;
    }
    for (u32 i = 0; i < 3; i++) in.sun_illuminance[i] = color[i] * intensity;
    in.camera_height_m = c->camera ? c->camera->pos[1] : 0.0f;
    in.view = c->camera ? renderer_frame_view_block(r) : nullptr;
    in.sh_requested = 1;
    in.time = c->time;
    sky_atmosphere_update(s, &in);
    renderer_set_uniforms(r, s->feature, "_QvAtmosphere", &s->current, sizeof s->current);
    // Stays all zero, with enabled at 0, unless there is both an aerial LUT and a view; it is
    // uploaded either way, so turning the effect off reaches the shaders.
    AtmosphereAerialInput aerial = {};
    if (s->aerial_lut && in.view) {
        f32 exposure = renderer_exposure(r);
        for (u32 i = 0; i < 3; i++) aerial.sun_illuminance[i] = exposure * in.sun_illuminance[i];
        aerial.enabled = 1;
        aerial.lut_idx = (i32)gpu_get_descriptor_index(s->aerial_lut);
        aerial.km_per_slice = ATMOSPHERE_AERIAL_KM_PER_SLICE;
        aerial.slice_count = (f32)ATMOSPHERE_AERIAL_SLICES;
    }
    renderer_set_uniforms(r, s->feature, "_QvAerialPerspective", &aerial, sizeof aerial);
    f32 scale[3];
    for (u32 i = 0; i < 3; i++) scale[i] = color[i] * intensity;
    renderer_set_sky_irradiance(r, 1, scale);
    if (s->capture_cube) {
        // The capture gets the colour and the override gets the intensity, so dimming the light
        // from 2 to 1 at the same colour updates the override without rendering the cube again.
        u32 changed = sky_atmosphere_capture(s, color);
        // Handed over once it holds a sky; before that the sky feature keeps what it had.
        if (s->capture_valid) renderer_set_environment_override(r, s->capture_cube, intensity, changed);
    }
}

void atmosphere_record_sky(RendererState* r, RendererPhaseContext* c, void* user) {
    auto* s = (AtmosphereState*)user;
    renderer_feature_draw_fullscreen_material(r, c, s->user_material ? s->user_material : s->sky_material);
}

// Applies a quality level by resizing or remaking textures, then publishes the new handles. The
// capture is invalidated because the cube is rendered from the sky view, which may have just been
// replaced.
void atmosphere_quality_changed(RendererState* r, u32 q, void* user) {
    auto* s = (AtmosphereState*)user;
    bool low = q == RENDERER_QUALITY_LOW;
    u32 w = low ? 96u : 192u, h = low ? 50u : 108u;
    GpuTexture before = s->sky_view_lut;
    atmosphere_set_sky_view_size(s, w, h);
    // The cached materials still refer to the old LUT and must be given the new one; slots not yet
    // filled are skipped by the helper.
    if (s->sky_view_lut != before)
        for (u64 m : s->cached_materials) atmosphere_material_textures(r, s, m);
    s->sky_view_min_spp = 4.0f;
    s->sky_view_max_spp = low ? 8.0f : 14.0f;
    bool high = q == RENDERER_QUALITY_HIGH || q == RENDERER_QUALITY_ULTRA;
    // An explicit request keeps the cube at any level, so dropping from HIGH destroys it only when
    // nobody asked for it.
    atmosphere_set_capture_on(r, s, s->capture_requested || high);
    if (high && !s->aerial_lut) {
        // The slices lie side by side in one 2D texture: 32 slices of 32 x 32 make 1024 x 32.
        s->aerial_lut =
            sky_atmosphere_make_lut(GPU_TEXTURE_KIND_2D, ATMOSPHERE_AERIAL_SLICES * 32, 32, SKY_ATMOSPHERE_LUT_LABEL);
    } else if (!high && s->aerial_lut) {
        gpu_destroy_texture(s->aerial_lut);
        s->aerial_lut = 0;
    }
    s->capture_valid = 0;
    atmosphere_publish(r, s);
}

int atmosphere_enabled(void* user) {
    return (int)((AtmosphereState*)user)->enabled;
}

// A sample count switch takes two steps: prepare finds or makes the material for the new layout,
// and commit starts drawing with it. Any other stage drops the pending choice, but the material
// stays in cached_materials, so nothing leaks.
int atmosphere_sample_count(RendererState* r, u32 stage, u32, void* user) {
    auto* s = (AtmosphereState*)user;
    if (stage == RENDERER_SAMPLE_COUNT_PREPARE) {
        s->pending_material = atmosphere_sky_material(r, s);
        return 1;
    }
    if (stage == RENDERER_SAMPLE_COUNT_COMMIT && s->pending_material) s->sky_material = s->pending_material;
    s->pending_material = 0;
    return 1;
}

// Also runs on a state whose init failed partway, so each handle is checked before release. The
// sky feature is detached first, while the cube still exists. The user material is not released,
// since the feature does not own it.
void atmosphere_destroy(RendererState* r, void* user) {
    auto* s = (AtmosphereState*)user;
    atmosphere_release_environment(r, s);
    const GpuTexture textures[5] = {s->transmittance_lut, s->multi_scattering_lut, s->sky_view_lut, s->capture_cube,
                                    s->aerial_lut};
    for (GpuTexture t : textures)
        if (t) gpu_destroy_texture(t);
    for (GpuComputePipeline p : s->pipelines)
        if (p) gpu_destroy_compute_pipeline(p);
    if (s->sh_buffer) gpu_destroy_buffer(s->sh_buffer);
    for (u64 m : s->cached_materials)
        if (m) renderer_release_material(r, m);
    // The allocator pointer is copied out because it lives inside the block being freed.
    Allocator* a = s->allocator;
    if (a->free) a->free(a->user, s);
}

}  // namespace

AtmosphereState* renderer_atmosphere_state(RendererState* r) {
    return (AtmosphereState*)renderer_feature_state(r, ATMOSPHERE_FEATURE_NAME);
}

// The state is zeroed before init, which relies on empty handles. Once attached, the state belongs
// to the feature and is freed by its destroy callback.
u32 renderer_atmosphere_add(RendererState* r, Allocator* allocator, const SkyAtmosphereParams* params) {
    auto* s = (AtmosphereState*)allocator->alloc(allocator->user, sizeof(AtmosphereState), 16, 1);
    if (!s) return 0;
    memset(s, 0, sizeof *s);
    s->allocator = allocator;
    s->enabled = 1;
    if (!sky_atmosphere_init(s, params)) {
        atmosphere_destroy(r, s);
        return 0;
    }
    // Chosen now so that the sky can be drawn before any sample count switch has taken place.
    s->sky_material = atmosphere_sky_material(r, s);
    RendererFeatureCallbacks fns = {};
    fns.record = nullptr;
    fns.destroy = atmosphere_destroy;
    fns.quality = atmosphere_quality_changed;
    fns.enabled = atmosphere_enabled;
    fns.sample_count = atmosphere_sample_count;
    RendererFeatureDesc d;
    renderer_feature_desc_from_row(r, renderer_feature_row(ATMOSPHERE_FEATURE_NAME), nullptr, s, &fns, &d);
    // Two phases, two functions: the LUTs before the shadows, the sky in the background.
    d.record[RENDERER_PHASE_BEFORE_SHADOWS] = atmosphere_record_update;
    d.record[RENDERER_PHASE_HDR_BACKGROUND] = atmosphere_record_sky;
    u32 handle = renderer_feature_attach_or_destroy(r, &d);
    // Nothing is released here: this branch relies on the attach call having already disposed of
    // the state, so `s` must not be used after a failure.
    if (!handle) return 0;
    s->feature = handle;
    memcpy(s->required, s->pipelines, sizeof s->required);
    renderer_feature_require(r, handle, nullptr, 0, s->required, ATMOSPHERE_PASS_COUNT);
    renderer_set_main_light_source(r, handle, atmosphere_main_light, s);
    atmosphere_publish(r, s);
    renderer_feature_publish_buffer(r, handle, "_QvSkySh", s->sh_buffer);
    return handle;
}

SkyAtmosphereParams renderer_atmosphere_params(RendererState* r) {
    AtmosphereState* s = renderer_atmosphere_state(r);
    SkyAtmosphereParams p;
    if (s)
        p = s->params;
    else
        sky_atmosphere_params_default(&p);
    return p;
}

// Only marks the work; the tables are rendered by the next update. The main light's tint reads the
// parameters directly and therefore changes without waiting for them. Null parameters are ignored.
void renderer_atmosphere_set_params(RendererState* r, const SkyAtmosphereParams* params) {
    AtmosphereState* s = renderer_atmosphere_state(r);
    if (!s || !params) return;
    s->params = *params;
    s->params_dirty = 1;
    s->capture_valid = 0;
}

void renderer_atmosphere_set_enabled(RendererState* r, u32 enabled) {
    AtmosphereState* s = renderer_atmosphere_state(r);
    if (!s) return;
    // Reduced to 0 or 1 first, so that passing 2 while enabled counts as no change.
    u32 on = enabled ? 1u : 0u;
    if (on == s->enabled) return;
    s->enabled = on;
    // The LUTs are kept while disabled, so enabling again does not have to remake them.
    if (!on) atmosphere_release_environment(r, s);
}

u32 renderer_atmosphere_enabled(RendererState* r) {
    AtmosphereState* s = renderer_atmosphere_state(r);
    return s && s->enabled;
}

void renderer_atmosphere_set_capture(RendererState* r, u32 requested) {
    AtmosphereState* s = renderer_atmosphere_state(r);
    if (!s) return;
    u32 want = requested ? 1u : 0u;
    if (want == s->capture_requested) return;
    s->capture_requested = want;
    RendererQuality q = renderer_quality_level(r);
    // Withdrawing the request at HIGH or ULTRA keeps the cube, because the quality level alone
    // calls for it.
    atmosphere_set_capture_on(r, s, want || q == RENDERER_QUALITY_HIGH || q == RENDERER_QUALITY_ULTRA);
}

// Stores the handle only; the caller keeps ownership and must keep the material alive while it is
// set. Passing 0 returns to the built-in material.
void renderer_atmosphere_set_sky_material(RendererState* r, u64 material) {
    if (AtmosphereState* s = renderer_atmosphere_state(r)) s->user_material = material;
}

u64 renderer_atmosphere_sky_material(RendererState* r) {
    AtmosphereState* s = renderer_atmosphere_state(r);
    return s ? s->sky_material : 0;
}

// A null rotation keeps the previous one. The stars take no part in the change tests, so a new
// value reaches the uniform block at the next update without causing a LUT render or a capture.
void renderer_atmosphere_set_stars(RendererState* r, f32 intensity, const f32 rotation[4]) {
    AtmosphereState* s = renderer_atmosphere_state(r);
    if (!s) return;
    s->stars_intensity = intensity;
    if (rotation) memcpy(s->stars_rotation, rotation, sizeof s->stars_rotation);
}

GpuTexture renderer_atmosphere_transmittance_lut(RendererState* r) {
    AtmosphereState* s = renderer_atmosphere_state(r);
    return s ? s->transmittance_lut : 0;
}

GpuTexture renderer_atmosphere_multi_scattering_lut(RendererState* r) {
    AtmosphereState* s = renderer_atmosphere_state(r);
    return s ? s->multi_scattering_lut : 0;
}

// A quality change can replace this texture, so fetch the handle again instead of storing it.
GpuTexture renderer_atmosphere_sky_view_lut(RendererState* r) {
    AtmosphereState* s = renderer_atmosphere_state(r);
    return s ? s->sky_view_lut : 0;
}

GpuTexture renderer_atmosphere_aerial_lut(RendererState* r) {
    AtmosphereState* s = renderer_atmosphere_state(r);
    return s && s->enabled ? s->aerial_lut : 0;
}

GpuBuffer renderer_atmosphere_sky_sh(RendererState* r) {
    AtmosphereState* s = renderer_atmosphere_state(r);
    return s && s->enabled ? s->sh_buffer : 0;
}

// The direction points toward the sun, the opposite of a light's direction, and is not normalised
// here, so it should have unit length: a y of 1 means overhead and 0 the horizon. Writing 1 first
// leaves a neutral factor when the feature is absent or disabled.
void renderer_atmosphere_sun_transmittance(RendererState* r, f32 height_m, const f32 direction[3], f32 out[3]) {
    out[0] = out[1] = out[2] = 1.0f;
    AtmosphereState* s = renderer_atmosphere_state(r);
    if (s && s->enabled) atmosphere_sun_factor(&s->params, height_m, direction[1], out);
}
