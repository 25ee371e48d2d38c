// water.cpp: the "qv_water" feature: parameters and their block, the CPU wave field, the one-time
// detail texture, the wave probe, the front end and the water material.
#include "engine/rendering/features/water.h"

#include <math.h>
#include <string.h>

#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/rendering/material.h"
#include "engine/rendering/material_blob.h"
#include "engine/rendering/material_templates.h"
#include "engine/rendering/renderer_accessors.h"
#include "engine/rendering/renderer_builtin_shaders.h"
#include "engine/rendering/renderer_pass.h"
#include "engine/rendering/renderer_settings.h"
#include "engine/rendering/renderer_uniforms.h"
#include "os/os_log.h"

// Turns water settings into one uniform block a frame and gives the CPU, the probe shader and the
// surface the same wave field from it. The setters only change WaterState; water_record later
// rebuilds the block from it, adds the jitter flag and the texture index, and uploads the result.
// The detail texture and its pipeline are made when the feature is added, but the texture is
// filled inside a frame, once the background compile has finished. The probe pipeline follows the
// same pattern, starting at its first use. Materials are separate: they hold their own optical
// values and share no state with the feature.
GpuComputePipelineDesc* gpu_shader_water_detail(void);
GpuComputePipelineDesc* gpu_shader_water_probe(void);

// The detail pass's block (water_detail.glsl): size, wave count, seed, slope gain.
struct WaterDetailParams {
    u32 size, wave_count, seed;
    f32 gain;
};
static_assert(sizeof(WaterDetailParams) == 16, "_WaterDetailParams layout");

// The probe's block: the water block, then the point count.
struct WaterProbeParams {
    WaterInput water;
    u32 point_count;
    // Fills the block up to a multiple of 16 bytes: 192 for the water block, 4 for the count and
    // 12 here make 208.
    u32 pad[3];
};
static_assert(sizeof(WaterProbeParams) == 208, "_WaterProbeParams layout");

// ---- Parameters and the block ----

WaterParams water_params_default(void) {
    // Waves 4 to 7 stay zero, so raising wave_count alone adds waves of zero amplitude.
    WaterParams p = {};
    p.waves[0] = {0.0f, 18.0f, 0.35f};
    p.waves[1] = {30.0f, 11.0f, 0.2f};
    p.waves[2] = {-20.0f, 7.0f, 0.12f};
    p.waves[3] = {75.0f, 4.3f, 0.06f};
    p.wave_count = 4;
    p.steepness = 0.9f;
    p.detail_scroll[0] = 0.2f;
    p.detail_scroll[1] = 0.12f;
    p.detail_tile = 8.0f;
    p.detail_strength = 0.35f;
    p.foam_threshold = 0.4f;
    p.foam_softness = 0.2f;
    p.reflection_distance = 60.0f;
    return p;
}

// Reinterprets the bits through memcpy because a pointer cast would break the aliasing rule. The
// coefficients below are thus exact to the last bit.
static f32 bits_f32(u32 bits) {
    f32 f;
    memcpy(&f, &bits, 4);
    return f;
}

WaterMaterialParams water_material_params_default(void) {
    WaterMaterialParams p = {};
    p.extinction[0] = bits_f32(0x3EAE8A72u);
    p.extinction[1] = bits_f32(0x3D6F34D6u);
    p.extinction[2] = bits_f32(0x3C6075F7u);
    p.scattering[0] = bits_f32(0x3B2D0508u);
    p.scattering[1] = bits_f32(0x3D0542A2u);
    p.scattering[2] = bits_f32(0x3EA82CD8u);
    p.ambient_scattering = 1.0f;
    p.smoothness = 0.95f;
    p.max_refraction_distance = 0.5f;
    p.foam_strength = 1.0f;
    return p;
}

// Caps the count at the array's size: a wave_count of 12 reads 8 waves. Loops over params waves
// must use this and not the raw field.
static u32 water_used_waves(const WaterParams* p) {
    return p->wave_count < WATER_MAX_WAVES ? p->wave_count : WATER_MAX_WAVES;
}

// The defaults give 0.35 + 0.2 + 0.12 + 0.06 = 0.73. With no negative amplitudes, the height from
// water_wave_eval stays within plus or minus this sum.
f32 water_wave_amplitude_sum(const WaterParams* p) {
    f32 sum = 0.0f;
    for (u32 i = 0; i < water_used_waves(p); i++) sum += p->waves[i].amplitude;
    return sum;
}

WaterInput water_input_build(const WaterParams* params, f32 time, u32 high_quality, u32 sample_count) {
    const WaterParams defaults = water_params_default();
    const WaterParams* p = params ? params : &defaults;
    WaterInput in = {};
    u32 n = water_used_waves(p);
    for (u32 i = 0; i < n; i++) {
        // Degrees to radians. Sine goes to x and cosine to z, so a heading of 30 gives the
        // direction (0.5, 0.866).
        f32 a = p->waves[i].direction_deg * 0.017453292f;
        in.waves[i][0] = sinf(a);
        in.waves[i][1] = cosf(a);
        // water_wave_eval divides by the wavelength, so a zero or negative one is raised to 0.001
        // here and not checked there.
        in.waves[i][2] = fmaxf(p->waves[i].wavelength, 0.001f);
        in.waves[i][3] = fmaxf(p->waves[i].amplitude, 0.0f);
    }
    in.wave_count = n;
    in.time = time;
    in.steepness = p->steepness;
    in.high_quality = high_quality;
    in.detail_scroll[0] = p->detail_scroll[0];
    in.detail_scroll[1] = p->detail_scroll[1];
    in.detail_tile = fmaxf(p->detail_tile, 0.001f);
    in.detail_strength = p->detail_strength;
    in.foam_threshold = p->foam_threshold;
    in.foam_softness = p->foam_softness;
    in.sample_count = sample_count;
    in.amplitude_sum = water_wave_amplitude_sum(p);
    in.reflection_distance = fmaxf(p->reflection_distance, 0.001f);
    return in;
}

// The same sum as qv_water_field (qv_water.glsl), in the same order of operations.
f32 water_wave_eval(const WaterInput* in, f32 x, f32 z, f32 normal[3]) {
    const f32 two_pi = 6.28318531f, gravity = 9.81f;
    // The exponent that sharpens crests. Steepness 0 gives e = 1, so crest is 1 and the height
    // becomes amplitude * sin(phase); the default 0.9 gives e = 2.8, with narrow crests and wide
    // troughs.
    f32 e = 1.0f + 2.0f * fmaxf(in->steepness, 0.0f);
    f32 h = 0.0f, gx = 0.0f, gz = 0.0f;
    u32 n = in->wave_count < WATER_MAX_WAVES ? in->wave_count : WATER_MAX_WAVES;
    for (u32 i = 0; i < n; i++) {
        const f32* w = in->waves[i];
        f32 k = two_pi / w[2];
        // Deep-water dispersion: the angular speed is sqrt(g * k), so long waves travel faster. A
        // wavelength of 18 gives k = 0.349 and 1.85 radians per second, about 5.3 metres per
        // second. Subtracting the time term moves crests along the heading.
        f32 phase = k * (w[0] * x + w[1] * z) - sqrtf(gravity * k) * in->time;
        f32 s = sinf(phase), c = cosf(phase);
        // Maps the sine from -1..1 to 0..1; the floor keeps the base of powf above zero in the
        // trough.
        f32 u = fmaxf(0.5f + 0.5f * s, 1e-6f);
        f32 crest = powf(u, e - 1.0f);
        h += w[3] * (2.0f * crest * u - 1.0f);
        // The derivative of the height line: u^e differentiates to e * u^(e-1) * c / 2, the factor
        // 2 cancels the half, and k comes from the phase. A change to the height formula needs the
        // matching change here, or the normals no longer fit the surface.
        f32 slope = w[3] * e * crest * c * k;
        gx += slope * w[0];
        gz += slope * w[1];
    }
    if (normal) {
        // The 1 under the root keeps the length at least 1, so the divisions cannot hit zero; flat
        // water gives (0, 1, 0).
        f32 len = sqrtf(gx * gx + 1.0f + gz * gz);
        normal[0] = -gx / len;
        normal[1] = 1.0f / len;
        normal[2] = -gz / len;
    }
    return h;
}

// ---- Detail texture and probe ----

static GpuComputePipeline water_make_pipeline(const GpuComputePipelineDesc* from) {
    if (!from) return 0;
    // Works on a copy, so the description the shader getter returned is not switched to background
    // compiling for its other users.
    GpuComputePipelineDesc d = *from;
    d.compile_async = 1;
    return gpu_make_compute_pipeline(&d);
}

// A non-zero handle only says the pipeline was made; with background compiling, its status decides
// whether it may be dispatched.
static u32 water_pipeline_ready(GpuComputePipeline p) {
    return p && gpu_compute_pipeline_status(p) == GPU_PIPELINE_READY ? 1u : 0u;
}

u32 water_detail_create(WaterDetail* d) {
    // Clearing first means that after a partial failure each handle is either valid or 0, which
    // water_detail_destroy relies on. It also forgets handles already held, so destroy a used
    // WaterDetail before creating it again.
    memset(d, 0, sizeof *d);
    d->detail_pipeline = water_make_pipeline(gpu_shader_water_detail());
    d->texture = renderer_feature_storage_texture(GPU_TEXTURE_FORMAT_RGBA8, WATER_DETAIL_SIZE, WATER_DETAIL_SIZE, 1, 1,
                                                  "water: detail");
    return d->detail_pipeline && d->texture ? 1u : 0u;
}

void water_detail_destroy(WaterDetail* d) {
    if (d->detail_pipeline) gpu_destroy_compute_pipeline(d->detail_pipeline);
    if (d->probe_made && d->probe_pipeline) gpu_destroy_compute_pipeline(d->probe_pipeline);
    if (d->texture) gpu_destroy_texture(d->texture);
    // Zeroes the handles and flags, so a second call finds nothing to free.
    memset(d, 0, sizeof *d);
}

u32 water_detail_ready(const WaterDetail* d) {
    return water_pipeline_ready(d->detail_pipeline) && d->texture && gpu_texture_ready(d->texture) ? 1u : 0u;
}

void water_detail_update(WaterDetail* d) {
    // Called for each recorded frame: it returns early until the pipeline and texture are ready,
    // then does the work once.
    if (d->built || !water_detail_ready(d)) return;
    gpu_texture_barrier(d->texture, GPU_USE_STORAGE_WRITE);
    gpu_apply_compute_pipeline(d->detail_pipeline);
    const WaterDetailParams p = {WATER_DETAIL_SIZE, 24, 7, 1.0f};
    gpu_apply_compute_uniforms(0, &p, sizeof p);
    GpuComputeBindings b = {};
    b.storage_texture_count = 1;
    b.storage_textures[0] = {gpu_handle32(d->texture), 0};
    gpu_apply_compute_bindings(&b);
    // 256 / 8 gives 32 groups each way. The division drops any remainder, so WATER_DETAIL_SIZE
    // must stay a multiple of 8.
    gpu_dispatch(WATER_DETAIL_SIZE / 8, WATER_DETAIL_SIZE / 8, 1);
    // Moves the texture from compute writes to shader reads, so later draws that sample it wait
    // for the dispatch.
    gpu_texture_barrier(d->texture, GPU_USE_SHADER_READ);
    d->built = 1;
    d->generations++;
}

u32 water_probe_ready(WaterDetail* d) {
    if (!d->probe_made) {
        d->probe_pipeline = water_make_pipeline(gpu_shader_water_probe());
        // Set only on success, so a failed creation is tried again at the next call.
        d->probe_made = d->probe_pipeline ? 1u : 0u;
    }
    return water_pipeline_ready(d->probe_pipeline);
}

void water_probe_dispatch(WaterDetail* d, const WaterInput* input, GpuBuffer points, GpuBuffer results, u32 count) {
    // Returns without a sign to the caller, and results keeps its old contents. The first call
    // usually only starts the compile, so check water_probe_ready before reading results.
    if (!count || !points || !results || !water_probe_ready(d)) return;
    WaterProbeParams p = {};
    p.water = *input;
    p.point_count = count;
    gpu_buffer_barrier(points, GPU_USE_SHADER_READ);
    gpu_buffer_barrier(results, GPU_USE_STORAGE_WRITE);
    gpu_apply_compute_pipeline(d->probe_pipeline);
    gpu_apply_compute_uniforms(0, &p, sizeof p);
    GpuComputeBindings b = {};
    b.srv_buffer_count = 1;
    b.srv_buffers[0] = gpu_handle32(points);
    b.uav_buffer_count = 1;
    b.uav_buffers[0] = gpu_handle32(results);
    gpu_apply_compute_bindings(&b);
    // Rounds up to groups of 64 points: 64 points take one group, 65 take two.
    gpu_dispatch((count + 63) / 64, 1, 1);
    gpu_buffer_barrier(results, GPU_USE_SHADER_READ);
}

// ---- The feature ----

static void water_record(RendererState* r, RendererPhaseContext* c, void* user) {
    auto* s = (WaterState*)user;
    water_detail_update(&s->detail);
    // Replaces the whole block, so the jitter flag and the texture index must be set after this
    // line or they would be reset to 0.
    s->input = water_input_build(&s->params, c->time, s->high_quality, s->sample_count);
    f32 jx = 0.0f, jy = 0.0f;
    renderer_get_jitter(r, &jx, &jy);
    s->input.jittered = jx != 0.0f || jy != 0.0f ? 1u : 0u;
    s->input.detail_index = gpu_get_texture_srv_index(s->detail.texture);
    renderer_set_uniforms(r, s->feature, "_QvWaterInput", &s->input, sizeof s->input);
}

static void water_on_quality(RendererState*, u32 level, void* user) {
    auto* s = (WaterState*)user;
    // Takes effect at the next water_record. Medium gives 0 here and 32 samples; only levels from
    // ultra up get 64.
    s->high_quality = level > RENDERER_QUALITY_MEDIUM ? 1u : 0u;
    s->sample_count = level < RENDERER_QUALITY_ULTRA ? 32u : 64u;
}

static int water_is_enabled(void* user) {
    return ((WaterState*)user)->enabled ? 1 : 0;
}

static void water_on_destroy(RendererState*, void* user) {
    auto* s = (WaterState*)user;
    water_detail_destroy(&s->detail);
    // The allocator lives inside the block being freed, so it is copied out before the call.
    Allocator a = s->allocator;
    a.free(a.user, s);
}

u32 renderer_water_add(RendererState* r, Allocator* allocator, const WaterParams* params) {
    auto* s = (WaterState*)allocator->alloc(allocator->user, sizeof(WaterState), 16, 1);
    if (!s) return 0;
    memset(s, 0, sizeof *s);
    // Must come before anything that can fail, since water_on_destroy frees the state through this
    // copy.
    s->allocator = *allocator;
    s->params = params ? *params : water_params_default();
    s->enabled = 1;
    s->sample_count = 32;
    if (!water_detail_create(&s->detail)) {
        water_on_destroy(r, s);
        return 0;
    }
    s->required = s->detail.detail_pipeline;

    RendererFeatureCallbacks fns = {};
    fns.record = water_record;
    fns.destroy = water_on_destroy;
    fns.quality = water_on_quality;
    fns.enabled = water_is_enabled;
    RendererFeatureDesc fd;
    renderer_feature_desc_from_row(r, renderer_feature_row(WATER_FEATURE_NAME), nullptr, s, &fns, &fd);
    u32 handle = renderer_feature_attach_or_destroy(r, &fd);
    // A refused attach has already run the destroy callback, so s is gone and must not be touched
    // here.
    if (!handle) return 0;
    s->feature = handle;
    renderer_feature_require(r, handle, nullptr, 0, &s->required, 1);
    renderer_feature_publish(r, handle, "qv_water_detail", s->detail.texture);
    // The surface samples the scene colour below it.
    renderer_set_scene_color_copy(r, 1);
    return handle;
}

WaterState* renderer_water_state(RendererState* r) {
    return (WaterState*)renderer_feature_state(r, WATER_FEATURE_NAME);
}

WaterParams renderer_water_params(RendererState* r) {
    WaterState* s = renderer_water_state(r);
    return s ? s->params : water_params_default();
}

// Null is ignored, so the current settings stay. New ones reach the shaders when water_record next
// rebuilds the block.
void renderer_water_set_params(RendererState* r, const WaterParams* params) {
    WaterState* s = renderer_water_state(r);
    if (s && params) s->params = *params;
}

WaterState* renderer_water_set_enabled(RendererState* r, u32 enabled) {
    WaterState* s = renderer_water_state(r);
    if (s) s->enabled = enabled ? 1u : 0u;
    return s;
}

// A copy of the block as last recorded: all zeros before the first recorded frame, and without
// later setter changes until the next one.
WaterInput renderer_water_input(RendererState* r) {
    WaterState* s = renderer_water_state(r);
    WaterInput in = {};
    if (s) in = s->input;
    return in;
}

// Points into the feature's state, so the pointer ends with the feature.
WaterDetail* renderer_water_detail(RendererState* r) {
    WaterState* s = renderer_water_state(r);
    return s ? &s->detail : nullptr;
}

// ---- The water material ----

void renderer_water_material_set_params(RendererState* r, u64 material, const WaterMaterialParams* params) {
    // Null writes the defaults over all five properties, unlike renderer_water_set_params, which
    // leaves its values alone.
    const WaterMaterialParams p = params ? *params : water_material_params_default();
    const f32 extinction[4] = {p.extinction[0], p.extinction[1], p.extinction[2], 0.0f};
    // The ambient factor travels in the fourth component of the scattering vector.
    const f32 scattering[4] = {p.scattering[0], p.scattering[1], p.scattering[2], p.ambient_scattering};
    material_set_vec4(r, material, "extinction", extinction);
    material_set_vec4(r, material, "scattering", scattering);
    material_set_float(r, material, "smoothness", p.smoothness);
    material_set_float(r, material, "max_refraction_distance", p.max_refraction_distance);
    material_set_float(r, material, "foam_strength", p.foam_strength);
}

u64 renderer_water_material_create(RendererState* r, const WaterMaterialParams* params) {
    // A copy of the template, so the changes below stay with this material.
    MaterialDesc d = *water_material_template();
    const MaterialVariantSet set = material_template_forms(MATERIAL_TEMPLATE_WATER);
    if (!material_variant_for_mode(r, &set)) {
        QV_LOG_ERROR("features",
                     "renderer_water_material_create: the water material draws only in the gbuffer and upscaling "
                     "modes; this renderer draws forward");
        return 0;
    }
    // Depth tested against the opaque scene (reversed depth), never written; both faces drawn.
    d.pipeline.cull_mode = GPU_CULL_NONE;
    d.pipeline.depth_test = 1;
    d.pipeline.depth_write = 0;
    d.pipeline.depth_compare = GPU_COMPARE_GREATER_EQUAL;
    material_desc_set_shader(r, &d, &set, MATERIAL_TEMPLATE_WATER);
    // One and zero factors replace the target colour instead of mixing with it: the surface
    // samples the scene colour copy for what lies below.
    d.pipeline.blend = {
        1, GPU_BLEND_ONE, GPU_BLEND_ZERO, GPU_BLEND_OP_ADD, GPU_BLEND_ONE, GPU_BLEND_ZERO, GPU_BLEND_OP_ADD};
    d.is_transparent = 1;
    u64 m = renderer_create_material(r, &d);
    // The values can only be set on a material that exists; a failed creation returns 0 to the
    // caller.
    if (m) renderer_water_material_set_params(r, m, params);
    return m;
}
