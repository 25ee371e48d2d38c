// stylized_sky.cpp: the "qv_stylized_sky" feature: its block, the cloud field pass, the change
// test and the cube bake handed to the sky feature, quality levels and the sky material.
#include "engine/rendering/features/stylized_sky.h"

#include <math.h>
#include <string.h>

#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_resources.h"
#include "engine/gpu/gpu_shader.h"
#include "engine/rendering/features/sky.h"
#include "engine/rendering/material.h"
#include "engine/rendering/material_templates.h"
#include "engine/rendering/renderer_builtin_shaders.h"
#include "engine/rendering/renderer_forward3d.h"
#include "engine/rendering/renderer_frame.h"
#include "engine/rendering/renderer_pipeline.h"
#include "engine/rendering/renderer_quality.h"
#include "engine/rendering/renderer_uniforms.h"
#include "engine/rendering/renderer_view_pass.h"
#include "os/os_assert.h"

// Turns the sky parameters into one uniform block per frame, which feeds a cloud field texture,
// the sky material and a baked cube for environment lighting. Prepare fixes the order: block,
// field pass, uniforms, change test, then the bake and its hand-over to the sky feature. Bakes
// alternate between two cubes, so the one handed over is not the next one written.
// StylizedSkyState carries the look of the last bake, the handed cube with its intensity, and an
// older pair of cubes that outlives a quality change for a while.
GpuComputePipelineDesc* gpu_shader_stylized_sky_bake(void);
GpuComputePipelineDesc* gpu_shader_stylized_sky_cloud_field(void);

void stylized_sky_params_default(StylizedSkyParams* p) {
    // The initialisers are positional, so they must keep the order of the fields in
    // StylizedSkyParams; a field added or moved there needs the same change here.
    static const StylizedSkyParams k_default = {
        {0.5f, 0.7071f, 0.5f},
        {3.0f, 2.8f, 2.4f},
        14.0f,
        0.99935f,
        0.99915f,
        1.8f,
        {0.08f, 0.2f, 0.55f},
        {0.2f, 0.4f, 0.75f},
        {0.6f, 0.75f, 0.9f},
        {0.35f, 0.4f, 0.45f},
        {1.0f, 0.8f, 0.55f},
        {0.45f, 0.3f, 0.7f},
        0.0f,
        {0.0f, 0.0f, 0.0f, 0.0f},
        {1.2f, 1.18f, 1.1f},
        {0.45f, 0.5f, 0.62f},
        {0.45f, 0.0004f, 1800.0f, 0.3f},
        0.9f,
        {0.45f, 7000.0f, 0.00018f, 0.4f},
        {1.0f, 0.0f},
        6.0f,
        {0.6f, 0.75f, 0.9f, 0.0f},
        1.0f,
        1.0f,
        0.5f,
        0.02f,
    };
    *p = k_default;
}

StylizedSkyState* renderer_stylized_sky_state(RendererState* r) {
    return (StylizedSkyState*)renderer_feature_state(r, STYLIZED_SKY_FEATURE_NAME);
}

static void v4(f32 out[4], const f32 xyz[3], f32 w) {
    out[0] = xyz[0], out[1] = xyz[1], out[2] = xyz[2], out[3] = w;
}

void stylized_sky_update_block(StylizedSkyState* s, const f32 camera[3], f32 time) {
    const StylizedSkyParams* p = &s->params;
    // A clock that steps back gives 0, so the clouds never scroll backwards in time. The first
    // call measures from 0, because the state starts zeroed.
    f32 dt = fmaxf(time - s->last_time, 0.0f);
    s->last_time = time;
    f32 wl = sqrtf(p->wind[0] * p->wind[0] + p->wind[1] * p->wind[1]);
    f32 wd[2] = {0.0f, 0.0f};
    // Only the direction of wind counts, its length is divided out. A wind shorter than 1e-6
    // leaves wd at zero, which avoids the division and stops the scroll.
    if (wl >= 1e-6f) wd[0] = p->wind[0] / wl, wd[1] = p->wind[1] / wl;
    // The scroll is accumulated per step instead of computed from the time, so a new wind or speed
    // does not make the clouds jump. With wind {3, 4}, speed 6 and dt 0.5, wd is {0.6, 0.8} and
    // the scroll grows by 1.8 and 2.4.
    s->scroll[0] += p->wind_speed * wd[0] * dt;
    s->scroll[1] += p->wind_speed * wd[1] * dt;

    StylizedSky* b = &s->sky;
    // Clears what is not assigned below too, above all field_outer[3], which has to be 0 until
    // prepare has drawn this frame's field.
    memset(b, 0, sizeof *b);
    f32 sl = sqrtf(p->sun_dir[0] * p->sun_dir[0] + p->sun_dir[1] * p->sun_dir[1] + p->sun_dir[2] * p->sun_dir[2]);
    f32 sun[3] = {0.0f, 0.0f, 0.0f};
    // A zero sun_dir stays a zero vector instead of dividing by zero.
    if (sl > 0.0f)
        for (u32 i = 0; i < 3; i++) sun[i] = p->sun_dir[i] / sl;
    v4(b->sun_dir, sun, p->sun_dir_w);
    v4(b->sun_color, p->sun_color, p->sun_color_w);
    v4(b->zenith, p->zenith, 0.0f);
    v4(b->mid, p->mid, 0.0f);
    v4(b->horizon, p->horizon, 0.0f);
    v4(b->ground, p->ground, 0.0f);
    v4(b->glow, p->glow, p->glow_w);
    v4(b->glow_lobes, p->glow_lobes, p->glow_lobes_w);
    v4(b->cloud_lit, p->cloud_lit, p->cloud_lit_w);
    v4(b->cloud_shade, p->cloud_shade, p->cloud_shade_w);
    memcpy(b->cumulus, p->cumulus, 16);
    memcpy(b->cirrus, p->cirrus, 16);
    memcpy(b->haze, p->haze, 16);
    memcpy(b->stars_rotation, p->stars_rotation, 16);
    b->scroll[0] = s->scroll[0];
    b->scroll[1] = s->scroll[1];
    b->scroll[2] = (f32)s->detail;
    b->scroll[3] = time;
    b->wind[0] = wd[0];
    b->wind[1] = wd[1];
    v4(b->camera, camera, p->radiance_scale);

    // Both windows are 256 texels wide, centred on the point where the ray from the camera toward
    // the sun meets the cumulus altitude, and snapped to whole texels so that the field does not
    // shimmer as the camera moves. A sun low on the horizon takes the divisor 0.1.
    f32 f = fmaxf(p->cumulus[1], 1e-9f);
    // World size of one texel in the inner and the outer window; the outer texel is four times as
    // wide. With cumulus[1] = 0.0004, ti is 39.0625 and to is 156.25, so the windows span 10000
    // and 40000 units.
    f32 ti = (1.0f / 64.0f) / f, to = 0.0625f / f;
    // Distance along the sun ray to the cloud altitude. The divisor limits it to ten times the
    // height difference: 1800 units above the camera give at most 18000.
    f32 m = (p->cumulus[2] - camera[1]) / fmaxf(sun[1], 0.1f);
    f32 px = camera[0] + sun[0] * m, pz = camera[2] + sun[2] * m;
    // Subtracting 128 texels moves from the centre to the window's corner. With px = 100 and ti =
    // 39.0625, 2.56 - 128 = -125.44 floors to -126, so the corner is -4921.875; it moves only when
    // px crosses a texel edge.
    b->field_inner[0] = floorf(px / ti - 128.0f) * ti;
    b->field_inner[1] = floorf(pz / ti - 128.0f) * ti;
    b->field_inner[2] = 1.0f / (256.0f * ti);
    b->field_inner[3] = 1.0f / 512.0f;
    b->field_outer[0] = floorf(px / to - 128.0f) * to;
    b->field_outer[1] = floorf(pz / to - 128.0f) * to;
    b->field_outer[2] = 1.0f / (256.0f * to);
    b->field[0] = s->field_index;
    // Kept in world units for the field pass, because the block itself holds only the reciprocal
    // window widths.
    s->field_ti = ti;
    s->field_to = to;
}

// Copies the block and zeroes what must not cause a bake: values that move with time or the
// camera, and the field windows. Two settings vanish with them. The detail level in scroll[2] is
// covered by bake_forced in the quality callback, and radiance_scale in camera[3] by the intensity
// that prepare hands over. A new member of the block takes part in the comparison unless it is
// cleared here.
void stylized_sky_compared(const StylizedSky* sky, f32 out[STYLIZED_SKY_COMPARED_FLOATS]) {
    static_assert(sizeof(StylizedSky) == STYLIZED_SKY_COMPARED_FLOATS * 4, "the compared block is the whole block");
    StylizedSky c = *sky;
    memset(c.scroll, 0, sizeof c.scroll);
    memset(c.camera, 0, sizeof c.camera);
    memset(c.stars_rotation, 0, sizeof c.stars_rotation);
    memset(c.field_inner, 0, sizeof c.field_inner);
    memset(c.field_outer, 0, sizeof c.field_outer);
    memset(c.field, 0, sizeof c.field);
    memcpy(out, &c, sizeof c);
}

// Exact comparison without tolerance; change_test uses it both to see whether the look is moving
// and whether it is back at the baked one.
static bool stylized_sky_same(const f32* a, const f32* b) {
    for (u32 i = 0; i < STYLIZED_SKY_COMPARED_FLOATS; i++)
        if (a[i] != b[i]) return false;
    return true;
}

// Returns 1 when the look in s->sky should be baked. It overwrites previous on each call, so it
// must run once per frame: a second call would see no movement and report a moving look as
// settled.
u32 stylized_sky_change_test(StylizedSkyState* s) {
    f32 now[STYLIZED_SKY_COMPARED_FLOATS];
    stylized_sky_compared(&s->sky, now);
    bool changing = !stylized_sky_same(now, s->previous);
    memcpy(s->previous, now, sizeof now);
    // No bake has succeeded yet, so the request repeats each frame until one does.
    if (!s->has_snapshot) return 1;
    // Returning to the baked look needs no bake, even when the last frame showed another one.
    if (stylized_sky_same(now, s->snapshot)) return 0;
    if (!changing) return 1;  // the look settled somewhere new
    // While the look keeps changing (a sun moving with the time of day, a colour being dragged),
    // only a change beyond the thresholds bakes, so that one bake is not made per frame.
    u32 first = 0;
    const f32 angle = s->params.rebake_angle_deg;
    if (angle > 0.0f) {
        const f32* a = now;  // sun_dir.xyz leads the block
        const f32* b = s->snapshot;
        // Both directions are unit length, so the dot product is the cosine of the angle between
        // them, and a smaller cosine means a wider angle. For 0.5 degrees the limit is about
        // 0.99996.
        if (a[0] * b[0] + a[1] * b[1] + a[2] * b[2] < cosf(angle * 3.14159265f / 180.0f)) return 1;
        first = 3;  // within the angle, the sun direction leaves the comparison
    }
    // With an angle of 0 or less, first stays 0 and the sun direction is held to this tolerance
    // component by component.
    const f32 tolerance = fmaxf(s->params.rebake_tolerance, 0.0f);
    for (u32 i = first; i < STYLIZED_SKY_COMPARED_FLOATS; i++) {
        f32 a = now[i], b = s->snapshot[i];
        // The tolerance is relative to the larger magnitude. At 0.02, a move from 0.5 to 0.505
        // differs by 0.005 against a limit of 0.0101 and waits; once the value rests, the settled
        // case above bakes it. The floor of 0.001 keeps values near zero from baking on tiny
        // differences.
        if (fabsf(a - b) > fmaxf(fmaxf(fabsf(a), fabsf(b)), 0.001f) * tolerance) return 1;
    }
    return 0;
}

// The env cubes and the cloud field: storage textures of one mip, RGBA16F.
static GpuTexture stylized_sky_make_storage(u32 kind, u32 width, u32 height, const char* label) {
    GpuStorageTextureDesc d = {};
    d.label = label;
    d.kind = kind;
    d.format = GPU_TEXTURE_FORMAT_RGBA16F;
    d.width = width;
    d.height = height;
    d.mips = 1;
    return gpu_make_storage_texture(&d);
}

static GpuTexture stylized_sky_make_cube(i32 size) {
    return stylized_sky_make_storage(GPU_TEXTURE_KIND_CUBE, (u32)size, (u32)size,
                                     "stylized_sky: stylized_sky_env_cube");
}

static GpuComputePipeline stylized_sky_make_pipeline(const GpuComputePipelineDesc* from) {
    if (!from) return 0;
    // Works on a copy, so that setting compile_async leaves the shared description alone. The
    // pipeline may therefore not be usable yet, which is why each dispatch is guarded by
    // stylized_sky_ready.
    GpuComputePipelineDesc d = *from;
    d.compile_async = 1;
    return gpu_make_compute_pipeline(&d);
}

static bool stylized_sky_ready(GpuComputePipeline p, GpuTexture t) {
    return p && t && gpu_compute_pipeline_status(p) == GPU_PIPELINE_READY && gpu_texture_ready(t);
}

// The sky feature is told before a cube it may hold goes.
static void stylized_sky_destroy_cube(RendererState* r, StylizedSkyState* s, GpuTexture* t) {
    if (!*t) return;
    renderer_environment_texture_released(r, *t);
    // Forgetting the handle keeps prepare and destroy from releasing a cube that no longer exists.
    if (s->handed_cube == *t) s->handed_cube = 0;
    gpu_destroy_texture(*t);
    *t = 0;
}

// Runs one compute pass that writes a single storage texture. The barriers on both sides belong to
// it: the first makes the texture writable, the last returns it to shader reads, so callers can
// let later passes sample it without a barrier of their own.
static void stylized_sky_dispatch(GpuComputePipeline p, GpuTexture out, const void* params, u32 bytes, u32 x, u32 y,
                                  u32 z) {
    gpu_texture_barrier(out, GPU_USE_STORAGE_WRITE);
    gpu_apply_compute_pipeline(p);
    GpuComputeBindings b = {};
    b.storage_texture_count = 1;
    b.storage_textures[0] = {gpu_handle32(out), 0};
    gpu_apply_compute_bindings(&b);
    gpu_apply_compute_uniforms(0, params, bytes);
    gpu_dispatch(x, y, z);
    gpu_texture_barrier(out, GPU_USE_SHADER_READ);
}

static void stylized_sky_draw_field(StylizedSkyState* s) {
    StylizedSkyFieldParams p = {};
    p.sky = s->sky;
    p.texels[0] = s->field_ti;
    p.texels[1] = s->field_to;
    p.size = (i32)STYLIZED_SKY_FIELD_WIDTH;
    // The group counts divide without rounding up, so the width and height of the field have to
    // stay multiples of 8.
    stylized_sky_dispatch(s->field_pipeline, s->field_texture, &p, STYLIZED_SKY_FIELD_PARAMS_BYTES,
                          STYLIZED_SKY_FIELD_WIDTH / 8, STYLIZED_SKY_FIELD_HEIGHT / 8, 1);
}

static void stylized_sky_bake(StylizedSkyState* s) {
    GpuTexture cube = s->env_cubes[s->write_index];
    // Leaves everything unchanged while the pipeline or the cube is not ready. Snapshot and
    // bake_forced stay as they were, so prepare can ask again next frame.
    if (!stylized_sky_ready(s->bake_pipeline, cube)) return;
    StylizedSkyBakeParams p = {};
    p.sky = s->sky;
    p.face_size = s->env_cube_size;
    // Rounds up, so a size that is no multiple of 8 would still be covered: 64, 128 and 256 give
    // 8, 16 and 32 groups. The six groups in z are the cube's faces.
    u32 groups = ((u32)s->env_cube_size + 7) / 8;
    stylized_sky_dispatch(s->bake_pipeline, cube, &p, STYLIZED_SKY_BAKE_PARAMS_BYTES, groups, groups, 6);
    // Moves on to the other cube, since the sky feature may still read this one when the next bake
    // runs.
    s->write_index ^= 1u;
    s->last_baked = cube;
    stylized_sky_compared(&s->sky, s->snapshot);
    s->has_snapshot = 1;
    s->bake_forced = 0;
    s->new_bake = 1;
    s->bake_count++;
}

static void stylized_sky_prepare(RendererState* r, RendererPrepareInfo* c, void* user) {
    auto* s = (StylizedSkyState*)user;
    const f32 origin[3] = {0.0f, 0.0f, 0.0f};
    // Comes first because the field pass, the uniforms, the change test and the bake all read
    // s->sky. Without a camera the sky is built around the origin.
    stylized_sky_update_block(s, c->camera ? c->camera->pos : origin, c->time);
    if (stylized_sky_ready(s->field_pipeline, s->field_texture)) {
        stylized_sky_draw_field(s);
        // Set only after the field was drawn, so the uniforms carry 0 here while the pipeline or
        // the texture is still loading. The change test ignores field_outer, so this switch causes
        // no bake.
        s->sky.field_outer[3] = s->sky.cirrus[3];
    }
    renderer_set_uniforms(r, s->feature, "_QvStylizedSky", &s->sky, sizeof s->sky);

    const StylizedSkyParams* p = &s->params;
    // Written as a negation so that a NaN also counts as off. Clearing handed_intensity makes the
    // hand-over below run again once the intensity is positive, reusing last_baked when the look
    // has not changed.
    if (!(p->env_intensity > 0.0f)) {
        if (s->handed_cube) renderer_environment_texture_released(r, s->handed_cube);
        s->handed_cube = 0;
        s->handed_intensity = 0.0f;
        return;
    }
    u32 wanted = stylized_sky_change_test(s);
    if (s->bake_forced || wanted) stylized_sky_bake(s);
    f32 intensity = p->env_intensity * p->radiance_scale;
    // A change of env_intensity or radiance_scale alone hands the same cube over with a new factor
    // and costs no bake.
    if (s->last_baked && (s->new_bake || intensity != s->handed_intensity)) {
        // The sky feature's pending source, its diffuse and specular intensity and its skybox's.
        renderer_set_environment_texture(r, s->last_baked, intensity, intensity, intensity);
        s->handed_cube = s->last_baked;
        s->handed_intensity = intensity;
        s->new_bake = 0;
    }
    // Cubes of an older size wait until a bake of the new size was handed over, then two frames.
    if ((s->old_cubes[0] || s->old_cubes[1]) && s->last_baked && !s->new_bake) {
        // The frame of the hand-over already counts, because new_bake was cleared just above: the
        // countdown goes from 2 to 1 there, and to 0 in the next prepare, which destroys the old
        // pair.
        if (s->old_countdown) s->old_countdown--;
        if (!s->old_countdown)
            for (GpuTexture& t : s->old_cubes) stylized_sky_destroy_cube(r, s, &t);
    }
}

static void stylized_sky_quality(RendererState* r, u32 level, void* user) {
    auto* s = (StylizedSkyState*)user;
    // The level indexes both four-entry tables below, so a level added to the enum needs an entry
    // in each.
    QV_ASSERTF(level <= RENDERER_QUALITY_ULTRA, "stylized sky quality: level out of range");
    static const i32 k_detail[4] = {3, 4, 5, 5};
    static const i32 k_size[4] = {64, 128, 256, 256};
    s->detail = k_detail[level];
    // The change test does not see detail, so without this a new level of the same cube size would
    // keep the old bake.
    s->bake_forced = 1;
    if (k_size[level] == s->env_cube_size) return;
    s->env_cube_size = k_size[level];
    // Only a baked cube can have been handed over. When last_baked is 0, the current pair was
    // never used and goes at once, while an older pair still waiting in old_cubes is left alone.
    if (s->last_baked) {
        // The sky feature may be reading the last bake: the pair waits for the countdown.
        for (GpuTexture& t : s->old_cubes) stylized_sky_destroy_cube(r, s, &t);
        memcpy(s->old_cubes, s->env_cubes, sizeof s->old_cubes);
    } else {
        for (GpuTexture& t : s->env_cubes) stylized_sky_destroy_cube(r, s, &t);
    }
    for (GpuTexture& t : s->env_cubes) t = stylized_sky_make_cube(s->env_cube_size);
    // The last bake now belongs to the old pair; clearing it keeps prepare from handing it over
    // again and holds the countdown until a new cube is baked.
    s->last_baked = 0;
    s->write_index = 0;
    s->new_bake = 0;
    s->old_countdown = 2;
}

// The material for the renderer's pass layout: depth tested against the far plane unless the
// structure pass's depth has another sample count than the background pass (it cannot be tested
// there). Made on first need and kept, one for each case. 0 in gbuffer renderers, whose HDR
// target takes forms this renderer does not carry built in.
static u64 stylized_sky_material_for_layout(RendererState* r, StylizedSkyState* s) {
    RendererPassLayout structure = renderer_pass_layout(r, RENDERER_PHASE_DEPTH_PREPASS);
    RendererPassLayout background = renderer_pass_layout(r, RENDERER_PHASE_HDR_BACKGROUND);
    // With one sample in the structure pass and four in the background pass, no_test is 1 and the
    // material comes from slot 1, without a depth test. A renderer without structure depth takes
    // slot 0.
    u32 no_test = structure.depth && structure.sample_count != background.sample_count ? 1u : 0u;
    if (!s->cached_materials[no_test])
        s->cached_materials[no_test] = renderer_feature_far_plane_material(r, stylized_sky_material_template(),
                                                                           MATERIAL_TEMPLATE_STYLIZED_SKY, !no_test);
    return s->cached_materials[no_test];
}

// Changes the sample count in two steps. The prepare stage only looks up or makes the material for
// the new layout, while sky_material goes on being drawn; commit switches to it, and a stage other
// than these two drops it. Dropping the handle leaks nothing, since cached_materials still owns
// it. If no material could be made, commit keeps the current one.
static int stylized_sky_sample_count(RendererState* r, u32 stage, u32, void* user) {
    auto* s = (StylizedSkyState*)user;
    if (stage == RENDERER_SAMPLE_COUNT_PREPARE) {
        s->pending_material = stylized_sky_material_for_layout(r, s);
        return 1;
    }
    if (stage == RENDERER_SAMPLE_COUNT_COMMIT && s->pending_material) s->sky_material = s->pending_material;
    s->pending_material = 0;
    return 1;
}

static void stylized_sky_record(RendererState* r, RendererPhaseContext* c, void* user) {
    renderer_feature_draw_fullscreen_material(r, c, ((StylizedSkyState*)user)->sky_material);
}

// Also cleans up after a failed init, so each handle is tested before use. The sky feature is told
// first, while the handed cube still exists. The state holds only a pointer to the caller's
// allocator, which therefore has to outlive the feature.
static void stylized_sky_destroy(RendererState* r, void* user) {
    auto* s = (StylizedSkyState*)user;
    if (s->handed_cube) renderer_environment_texture_released(r, s->handed_cube);
    for (GpuTexture& t : s->env_cubes) stylized_sky_destroy_cube(r, s, &t);
    for (GpuTexture& t : s->old_cubes) stylized_sky_destroy_cube(r, s, &t);
    if (s->bake_pipeline) gpu_destroy_compute_pipeline(s->bake_pipeline);
    if (s->field_pipeline) gpu_destroy_compute_pipeline(s->field_pipeline);
    if (s->field_texture) gpu_destroy_texture(s->field_texture);
    for (u64 m : s->cached_materials)
        if (m) renderer_release_material(r, m);
    Allocator* a = s->allocator;
    if (a->free) a->free(a->user, s);
}

static u32 stylized_sky_init(StylizedSkyState* s, const StylizedSkyParams* params) {
    if (params)
        s->params = *params;
    else
        stylized_sky_params_default(&s->params);
    // These match the table entries of level 1 in stylized_sky_quality, so a first call with that
    // level keeps the cubes made here.
    s->detail = 4;
    s->env_cube_size = 128;
    s->bake_forced = 1;
    s->bake_pipeline = stylized_sky_make_pipeline(gpu_shader_stylized_sky_bake());
    for (GpuTexture& t : s->env_cubes) t = stylized_sky_make_cube(s->env_cube_size);
    s->field_pipeline = stylized_sky_make_pipeline(gpu_shader_stylized_sky_cloud_field());
    s->field_texture = stylized_sky_make_storage(GPU_TEXTURE_KIND_2D, STYLIZED_SKY_FIELD_WIDTH,
                                                 STYLIZED_SKY_FIELD_HEIGHT, "stylized_sky: cloud field");
    s->field_index = s->field_texture ? (i32)gpu_get_descriptor_index(s->field_texture) : 0;
    // A single missing handle fails the whole init; the caller then destroys whatever was made.
    return s->bake_pipeline && s->env_cubes[0] && s->env_cubes[1] && s->field_pipeline && s->field_texture;
}

u32 renderer_stylized_sky_add(RendererState* r, Allocator* allocator, const StylizedSkyParams* params) {
    auto* s = (StylizedSkyState*)allocator->alloc(allocator->user, sizeof(StylizedSkyState), 16, 1);
    if (!s) return 0;
    // The zeroes matter: destroy tells made handles from missing ones by them, and has_snapshot,
    // scroll and last_time start from them.
    memset(s, 0, sizeof *s);
    s->allocator = allocator;
    if (!stylized_sky_init(s, params)) {
        stylized_sky_destroy(r, s);
        return 0;
    }
    // Made before the attach, so the material is in place by the time the renderer can call
    // record.
    s->sky_material = stylized_sky_material_for_layout(r, s);
    RendererFeatureCallbacks fns = {};
    fns.record = stylized_sky_record;
    fns.prepare = stylized_sky_prepare;
    fns.destroy = stylized_sky_destroy;
    fns.quality = stylized_sky_quality;
    fns.sample_count = stylized_sky_sample_count;
    RendererFeatureDesc d;
    renderer_feature_desc_from_row(r, renderer_feature_row(STYLIZED_SKY_FEATURE_NAME), nullptr, s, &fns, &d);
    u32 handle = renderer_feature_attach_or_destroy(r, &d);
    // The state was already destroyed by the refused attach, so s must not be used here.
    if (!handle) return 0;
    s->feature = handle;
    const GpuComputePipeline required[2] = {s->bake_pipeline, s->field_pipeline};
    renderer_feature_require(r, handle, nullptr, 0, required, 2);
    renderer_feature_publish(r, handle, "qv_sky_cloud_field", s->field_texture);
    return handle;
}

StylizedSkyParams renderer_stylized_sky_params(RendererState* r) {
    StylizedSkyState* s = renderer_stylized_sky_state(r);
    StylizedSkyParams p;
    if (s)
        p = s->params;
    else
        stylized_sky_params_default(&p);
    return p;
}

void renderer_stylized_sky_set_params(RendererState* r, const StylizedSkyParams* params) {
    StylizedSkyState* s = renderer_stylized_sky_state(r);
    // Nothing is baked here; the next prepare rebuilds the block from these values and its change
    // test decides.
    if (s && params) s->params = *params;
}

u64 renderer_stylized_sky_material(RendererState* r) {
    StylizedSkyState* s = renderer_stylized_sky_state(r);
    return s ? s->sky_material : 0;
}
