// height_fog.cpp: the "qv_fog" and "qv_height_fog" features: the classic fog's block, the height
// fog's froxel volume (sizes, textures, the fog_froxel pass with its jitter and history), its
// callbacks and settings, and the CPU forms of the slice map, jitter, phase and optical depth.
#include "engine/rendering/features/height_fog.h"

#include <math.h>
#include <string.h>

#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_resources.h"
#include "engine/gpu/gpu_shader.h"
#include "engine/rendering/features/front_end.h"
#include "engine/rendering/features/shadows.h"
#include "engine/rendering/material.h"
#include "engine/rendering/render_index.h"
#include "engine/rendering/renderer_accessors.h"
#include "engine/rendering/renderer_camera.h"
#include "engine/rendering/renderer_pass.h"
#include "engine/rendering/renderer_quality.h"
#include "engine/rendering/renderer_queries.h"
#include "engine/rendering/renderer_settings.h"
#include "engine/rendering/renderer_uniforms.h"
#include "engine/rendering/renderer_view_pass.h"

// Turns fog settings into the "_QvFogInput" block, which the classic and the height fog both
// write, so adding the height fog removes the classic one. The classic block changes only when
// renderer_set_fog is called, while height_fog_record rewrites the height fog's block on each
// recorded frame. If a froxel volume exists, the record callback first runs fog_volume_update,
// which fills the slice map that the block then copies. That pass writes one of two history
// textures, reads the other and copies the result into the published volume. Size, quality and
// volume settings all go through height_fog_apply_volume, which rebuilds the textures and
// publishes the new handle.
GpuComputePipelineDesc* gpu_shader_fog_froxel(void);

// ---- CPU forms ----

static const EnumValue k_fog_mode_values[] = {{"RENDERER_FOG_OFF", RENDERER_FOG_OFF},
                                             {"RENDERER_FOG_LINEAR", RENDERER_FOG_LINEAR},
                                             {"RENDERER_FOG_EXP", RENDERER_FOG_EXP},
                                             {"RENDERER_FOG_EXP2", RENDERER_FOG_EXP2}};
static const EnumDesc k_fog_mode_enum = {"RendererFogMode", QV_ARRAY_COUNT(k_fog_mode_values), k_fog_mode_values};
// A setting without a row here is absent from the type description, so a new field of the struct
// needs a new row.
static const FieldDesc k_fog_desc_fields[] = {
    field_desc_enum("mode", offsetof(RendererFogDesc, mode), &k_fog_mode_enum),
    FIELD_DESC(RendererFogDesc, color, FIELD_TYPE_VEC4),
    FIELD_DESC(RendererFogDesc, density, FIELD_TYPE_F32),
    FIELD_DESC(RendererFogDesc, start, FIELD_TYPE_F32),
    FIELD_DESC(RendererFogDesc, end, FIELD_TYPE_F32),
    FIELD_DESC(RendererFogDesc, sky_unfogged, FIELD_TYPE_U32),
};
const TypeDesc renderer_fog_desc_type = type_desc_plain("RendererFogDesc", sizeof(RendererFogDesc), 4,
                                                        k_fog_desc_fields, QV_ARRAY_COUNT(k_fog_desc_fields));
static const FieldDesc k_height_fog_params_fields[] = {
    FIELD_DESC(HeightFogParams, density, FIELD_TYPE_F32),
    FIELD_DESC(HeightFogParams, base_height, FIELD_TYPE_F32),
    FIELD_DESC(HeightFogParams, height_falloff, FIELD_TYPE_F32),
    FIELD_DESC(HeightFogParams, albedo, FIELD_TYPE_VEC4),
    FIELD_DESC(HeightFogParams, anisotropy, FIELD_TYPE_F32),
    FIELD_DESC(HeightFogParams, start_distance, FIELD_TYPE_F32),
    FIELD_DESC(HeightFogParams, max_opacity, FIELD_TYPE_F32),
    FIELD_DESC(HeightFogParams, max_distance, FIELD_TYPE_F32),
    FIELD_DESC(HeightFogParams, volume_distance, FIELD_TYPE_F32),
    FIELD_DESC(HeightFogParams, slice_uniformity, FIELD_TYPE_F32),
};
const TypeDesc height_fog_params_type = type_desc_plain("HeightFogParams", sizeof(HeightFogParams), 4,
                                                        k_height_fog_params_fields,
                                                        QV_ARRAY_COUNT(k_height_fog_params_fields));

// The initialiser is positional, so reordering the fields of HeightFogParams would silently shift
// these values. With this falloff the fog thins to about a thousandth of its density 50 units
// above the base: exp(-0.13815494 * 50) is about 0.001.
HeightFogParams* height_fog_params_default(HeightFogParams* p) {
    *p = {0.0025f, 0.0f, 0.13815494f, {1.0f, 1.0f, 1.0f, 1.0f}, 0.0f, 0.0f, 1.0f, 5000.0f, 64.0f, 0.75f};
    return p;
}

// Builds the pair of mappings between view depth and a slice coordinate, log2((depth - near) * c +
// 1) / L, which is 0 at the near plane and 1 at the far distance. For near 1, distance 64,
// uniformity 0.75 and a view far beyond 65: c = 0.5, far = 65, L = log2(33), about 5.04. The
// coordinate 0.5 then falls at depth 10.5, so half the slices cover the first 9.5 units.
void fog_slice_map(f32 near_plane, f32 view_far, f32 volume_distance, f32 slice_uniformity, FogSliceMap* out) {
    // Uniformity 1 would give c = 0 and a division by zero in the shift; the floor of 0.001 keeps
    // the curve almost linear instead.
    f32 c = fmaxf(2.0f - 2.0f * slice_uniformity, 0.001f);
    f32 far_d = fminf(near_plane + volume_distance, view_far);
    f32 L = log2f((far_d - near_plane) * c + 1.0f);
    // A volume without depth gives L = 0; the zero reciprocal then avoids an infinite scale.
    f32 inv_l = L > 0.0f ? 1.0f / L : 0.0f;
    // The shift folds the "+ 1" of the curve into the depth offset. Encode and decode share it,
    // which keeps them exact inverses.
    f32 shift = near_plane - 1.0f / c;
    *out = {{log2f(c) * inv_l, inv_l, shift}, {1.0f / c, L, shift}, far_d};
}

// The result is not clamped: depths beyond the far distance give more than 1.
f32 fog_slice_coordinate(const FogSliceMap* m, f32 depth) {
    return log2f(depth - m->encode[2]) * m->encode[1] + m->encode[0];
}

// Inverse of fog_slice_coordinate. At s = 0 it gives 1/c + near - 1/c, the near plane.
f32 fog_slice_depth(const FogSliceMap* m, f32 s) {
    return exp2f(s * m->decode[1]) * m->decode[0] + m->decode[2];
}

u32 fog_slice_index(const FogSliceMap* m, f32 depth, u32 slices) {
    // Depths at or before near - 1/c make log2 NaN or -inf: both saturate to slice 0.
    return render_index_saturate(fog_slice_coordinate(m, depth) * (f32)slices, slices);
}

// For x of 0 or more. Near zero, 1 - exp(-x) loses its digits in f32 and x = 0 would divide by
// zero, so small values use the series 1 - x/2 + x*x/6.
f32 fog_one_minus_exp_over_x(f32 x) {
    return x >= 0.001f ? (1.0f - expf(-x)) / x : 1.0f - (0.5f - x / 6.0f) * x;
}

// Cornette-Shanks phase function for anisotropy g and cosine mu. A g of exactly 0 takes the
// uniform 1 / (4 pi) instead, as the formula would still vary with 1 + mu * mu there.
f32 fog_phase(f32 g, f32 mu) {
    if (g == 0.0f) return 0.07957747f;
    f32 g2 = g * g;
    // With g = 1 and mu = 1 the sum is 0; the floor prevents a division by zero. Multiplying by
    // the square root below gives the power 1.5.
    f32 denom = fmaxf(1.0f + g2 - 2.0f * g * mu, 1e-6f);
    return 0.119366206f * (1.0f - g2) * (1.0f + mu * mu) / ((2.0f + g2) * denom * sqrtf(denom));
}

// The third column visits the centres of seven equal parts of a slice, from 1/14 to 13/14, each
// once per cycle. The sideways offsets come in opposite pairs, so their mean stays at the tile
// centre. Without temporal blending nothing would average the offsets, so the centred first row is
// used for every frame.
void fog_jitter(u32 frame, u32 temporal_off, f32 out[3]) {
    static const f32 k_rows[FOG_JITTER_FRAMES][3] = {
        {0.0f, 0.0f, 0.5f},
        {-0.3294593f, -0.08827835f, 0.21428572f},
        {0.3294593f, 0.08827835f, 0.78571427f},
        {-0.08827836f, -0.32945928f, 0.35714287f},
        {0.08827836f, 0.32945928f, 0.64285713f},
        {0.24118094f, -0.24118093f, 0.071428575f},
        {-0.24118094f, 0.24118093f, 0.9285714f},
    };
    memcpy(out, k_rows[temporal_off ? 0 : frame % FOG_JITTER_FRAMES], 3 * sizeof(f32));
}

// Integrates density along a ray of length t that starts at height y0 and climbs dy per unit.
// Density is constant below the base and decays exponentially above it. Example with base 0, y0 =
// -2, dy = 0.5, t = 10 and falloff 0.1: 4 units lie below the base and 6 above, which count as 6 *
// 0.864 = 5.18, so the result is density * 9.18.
f32 height_fog_optical_depth(const HeightFogMedium* p, f32 y0, f32 dy, f32 t) {
    f32 y_end = y0 + dy * t;
    // Working from the lower end makes rising and falling rays the same case and keeps the
    // exponent below from growing.
    f32 a = fminf(y0, y_end);
    f32 k = p->height_falloff;
    f32 b = fabsf(dy);
    f32 flat = 0.0f;
    // A nearly level ray cannot be divided by its slope; if it starts below the base, its whole
    // length counts as constant density.
    if (p->base_height > a) flat = b >= 1e-6f ? fminf(fmaxf((p->base_height - a) / b, 0.0f), t) : t;
    f32 rest = t - flat;
    f32 g = fog_one_minus_exp_over_x(k * b * rest);
    return p->density * (flat + expf(-k * fmaxf(a - p->base_height, 0.0f)) * rest * g);
}

// ---- The classic fog ----

void renderer_set_fog(RendererState* r, const RendererFogDesc* desc) {
    u32 h = renderer_find_feature(r, CLASSIC_FOG_FEATURE_NAME);
    if (!h) {
        // While the classic feature is absent and lighting slot 7 has another provider, the call
        // changes nothing, so it cannot overwrite that provider's fog.
        if (renderer_lighting_slot_provider(r, 7)) return;
        RendererFeatureCallbacks fns = {};
        RendererFeatureDesc d;
        // The feature has neither state nor callbacks: its only output is the block written below,
        // which stays until the next call.
        renderer_feature_desc_from_row(r, renderer_feature_row(CLASSIC_FOG_FEATURE_NAME), nullptr, nullptr, &fns, &d);
        h = renderer_attach_feature(r, &d);
        if (!h) return;
    }
    FogInput in = {};
    // Colours are given in sRGB and the shaders light in linear space. The fourth component is not
    // used.
    for (u32 i = 0; i < 3; i++) in.color[i] = material_srgb_to_linear(desc->color[i]);
    in.density = desc->density;
    in.start = desc->start;
    in.end = desc->end;
    in.mode = (i32)desc->mode;
    in.sky_unfogged = desc->sky_unfogged ? 1 : 0;
    renderer_set_uniforms(r, h, "_QvFogInput", &in, sizeof in);
}

// ---- The froxel volume ----

namespace {

// The pipeline compiles asynchronously, so an existing handle may still be unusable for some
// frames.
bool compute_ready(GpuComputePipeline p) {
    return p && gpu_compute_pipeline_status(p) == GPU_PIPELINE_READY;
}

GpuTexture fog_volume_texture(u32 x, u32 y, u32 z, const char* label) {
    GpuStorageTextureDesc d = {};
    d.kind = GPU_TEXTURE_KIND_3D;
    d.format = GPU_TEXTURE_FORMAT_RGBA16F;
    d.width = x;
    d.height = y;
    d.depth = z;
    d.label = label;
    GpuTexture t = gpu_make_storage_texture(&d);
    // The textures rest in the shader-read state between passes. The first pass already binds one
    // history for reading before anything was written to it, so the state must be right from
    // creation.
    if (t) gpu_texture_barrier(t, GPU_USE_SHADER_READ);
    return t;
}

// Clearing the handles makes a second call harmless and leaves no destroyed texture to be
// published.
void fog_volume_destroy_textures(FogVolume* v) {
    GpuTexture* all[3] = {&v->volume, &v->history[0], &v->history[1]};
    for (GpuTexture* t : all) {
        if (*t) gpu_destroy_texture(*t);
        *t = 0;
    }
}

void fog_volume_destroy(FogVolume* v) {
    fog_volume_destroy_textures(v);
    if (v->pipeline) gpu_destroy_compute_pipeline(v->pipeline);
    if (v->fallback_depth) gpu_destroy_render_target(v->fallback_depth);
    v->pipeline = 0;
    v->fallback_depth = 0;
}

// New dimensions drop the textures and the history; the pipeline and the fallback depth are made
// the first time a volume exists.
void fog_volume_resize(FogVolume* v, u32 x, u32 y, u32 z) {
    // Equal dimensions keep the textures and the history, so callers may apply their settings
    // freely.
    if (x == v->tiles_x && y == v->tiles_y && z == v->slices) return;
    fog_volume_destroy_textures(v);
    v->history_valid = 0;
    // The sizes are stored even when one is 0, so that a later return to the old size counts as a
    // change and creates the textures again.
    v->tiles_x = x, v->tiles_y = y, v->slices = z;
    // Any zero dimension means no volume. The pipeline and the fallback depth stay for the next
    // one and are released only by fog_volume_destroy.
    if (!x || !y || !z) return;
    if (!v->pipeline) {
        // The description is copied so that the asynchronous flag does not alter the shader's own
        // one.
        GpuComputePipelineDesc d = *gpu_shader_fog_froxel();
        d.compile_async = 1;
        v->pipeline = gpu_make_compute_pipeline(&d);
    }
    if (!v->fallback_depth) {
        GpuRenderTargetDesc d = {};
        d.label = "height fog fallback depth";
        d.width = d.height = 1;
        d.depth_only = 1;
        d.needs_depth = 1;
        d.depth_format = GPU_DEPTH_FORMAT_D32_FLOAT;
        d.sample_count = 1;
        v->fallback_depth = gpu_make_render_target(&d);
    }
    v->volume = fog_volume_texture(x, y, z, "height_fog: volume");
    v->history[0] = fog_volume_texture(x, y, z, "height_fog: history[0]");
    v->history[1] = fog_volume_texture(x, y, z, "height_fog: history[1]");
}

void height_fog_apply_volume(RendererState* r, HeightFogState* s) {
    u32 w = 0, h = 0;
    renderer_render_size(r, &w, &h);
    u32 t = s->tile_size;
    // Division rounds up so that a partly covered tile still gets a froxel: a width of 1366 with
    // tiles of 8 gives 171. No slices, no tile size or an empty render size drops the volume.
    if (s->slices && t && w && h)
        fog_volume_resize(&s->volume, (w + t - 1) / t, (h + t - 1) / t, s->slices);
    else
        fog_volume_resize(&s->volume, 0, 0, 0);
    if (!s->feature) return;
    // Published even when it is 0, so that readers let go of a texture the resize has just
    // destroyed.
    renderer_feature_publish(r, s->feature, "qv_fog_volume", s->volume.volume);
    // Only a volume needs the pass: the analytic fog alone waits for nothing.
    GpuComputePipeline p = s->volume.volume ? s->volume.pipeline : 0;
    renderer_feature_require(r, s->feature, nullptr, 0, &p, p ? 1u : 0u);
}

// Keeps the textures but stops the next pass from blending with them, and restarts the jitter at
// its centred row.
void height_fog_invalidate_history(FogVolume* v) {
    v->history_valid = 0;
    v->frame_counter = 0;
}

// 2 / (world length of a texel's step along the cascade's first axis), 0 for a zero column.
f32 fog_shadow_texel(const f32 m[16], f32 rect_width_texels) {
    // The matrix is column-major, so these three elements are the row that produces clip x, and
    // their length is clip units per world unit. A length of 0.02 makes the cascade 2 / 0.02 = 100
    // units wide; over 1000 texels that is 0.1 unit each.
    f32 len = sqrtf(m[0] * m[0] + m[4] * m[4] + m[8] * m[8]);
    return len > 0.0f && rect_width_texels > 0.0f ? 2.0f / (len * rect_width_texels) : 0.0f;
}

// The sun's cascades as the shadows feature applied them this frame: count, matrices, rectangles,
// texel factors; 0 without shadows.
i32 fog_fill_shadows(RendererState* r, FogFroxelParams* u, GpuTexture* atlas) {
    *atlas = renderer_shadow_atlas_depth(r);
    ShadowMaps* maps = renderer_shadows_state(r);
    if (!*atlas || !maps || maps->input.cascade_count <= 0) return 0;
    const ShadowInputBlock* in = &maps->input;
    f32 aw = in->shadow_atlas_resolution_rcp[0] > 0.0f ? 1.0f / in->shadow_atlas_resolution_rcp[0] : 0.0f;
    // An atlas of unknown width cannot give a texel size, so the fog is lit without shadows.
    if (aw <= 0.0f) return 0;
    // At most 4 cascades are copied, whatever the shadows feature reports.
    i32 n = in->cascade_count < 4 ? in->cascade_count : 4;
    for (i32 c = 0; c < n; c++) {
        memcpy(u->shadow_view_proj[c], in->shadow_view_proj[c], sizeof u->shadow_view_proj[c]);
        // The cascade's place in the atlas: scale x, y, offset x, y in UV.
        const f32* ma = in->cascade_atlas_mul_add[c];
        // The fog shader's rectangle has the offset first and the scale second, the reverse of the
        // atlas entry.
        u->shadow_rect[c][0] = ma[2];
        u->shadow_rect[c][1] = ma[3];
        u->shadow_rect[c][2] = ma[0];
        u->shadow_rect[c][3] = ma[1];
        // The scale times the atlas width is the cascade's width in texels: 0.5 of 4096 gives
        // 2048.
        u->shadow_texel[c] = fog_shadow_texel(in->shadow_view_proj[c], ma[0] * aw);
    }
    return n;
}

// Runs the froxel pass for this frame. If a texture or the pipeline is not ready, it returns
// before touching the history, the counter or the slice map, and the next frame tries again.
void fog_volume_update(RendererState* r, HeightFogState* s, RendererPhaseContext* c, const RendererViewParams* vb) {
    FogVolume* v = &s->volume;
    if (!v->volume || !compute_ready(v->pipeline) || !gpu_texture_ready(v->volume) ||
        !gpu_texture_ready(v->history[0]) || !gpu_texture_ready(v->history[1]) || !v->fallback_depth)
        return;
    const HeightFogParams* p = &s->params;
    fog_slice_map(vb->near, vb->far, p->volume_distance, p->slice_uniformity, &v->map);
    // Blending needs a previous result, an unbroken camera history and temporal filtering switched
    // on; otherwise this frame stands alone.
    bool blend = v->history_valid && !vb->history_reset && !v->temporal_off;
    FogFroxelParams u = {};
    memcpy(u.inv_view_proj_rot, vb->inv_view_proj_rotation, sizeof u.inv_view_proj_rot);
    memcpy(u.prev_view_proj, vb->prev_view_proj, sizeof u.prev_view_proj);
    GpuTexture atlas = 0;
    u.shadow_count = fog_fill_shadows(r, &u, &atlas);
    memcpy(u.decode, v->map.decode, sizeof v->map.decode);
    // The fourth element has no part in the mapping and carries the slice count.
    u.decode[3] = (f32)v->slices;
    // The history was written with last frame's slice map, so it must be looked up with that one;
    // near, far and the volume settings may have changed since.
    memcpy(u.prev_encode, v->previous_encode, sizeof v->previous_encode);
    u.prev_encode[3] = FOG_HISTORY_WEIGHT;
    memcpy(u.camera_pos, vb->position, sizeof u.camera_pos);
    u.near_plane = vb->near;
    memcpy(u.prev_camera_pos, vb->prev_position, sizeof u.prev_camera_pos);
    u.start_distance = p->start_distance;
    memcpy(u.camera_forward, vb->forward, sizeof u.camera_forward);
    u.depth_a = vb->proj[14];
    u.depth_b = vb->proj[10];
    RendererSunDisk sun = renderer_sun_disk(r);
    f32 len = sqrtf(sun.direction[0] * sun.direction[0] + sun.direction[1] * sun.direction[1] +
                    sun.direction[2] * sun.direction[2]);
    if (sun.present && len > 0.0f) {
        for (u32 i = 0; i < 3; i++) {
            // The renderer's direction points away from the sun, while the block wants a unit
            // vector toward it.
            u.sun_toward[i] = -sun.direction[i] / len;
            u.sun_illuminance[i] = sun.color[i] * sun.intensity * material_srgb_to_linear(p->albedo[i]);
        }
    } else {
        // Without a sun the illuminance stays zero, and the direction is still a unit vector
        // rather than a zero one.
        u.sun_toward[1] = 1.0f;
    }
    u.sigma = p->density;
    fog_jitter(v->frame_counter, v->temporal_off, u.jitter);
    // The block's heights are relative to the view's origin: a base at 10 with the origin at 1000
    // becomes -990. The record callback must shift it in the same way.
    u.base_height = p->base_height - (f32)vb->origin[1];
    u.falloff = p->height_falloff;
    u.anisotropy = p->anisotropy;
    GpuTexture depth = c->inputs[6];
    u.has_depth = depth ? 1 : 0;
    // The binding slot needs a texture even without scene depth; has_depth tells the shader not to
    // rely on its content.
    if (!depth) depth = gpu_get_render_target_depth(v->fallback_depth);
    u.dims[0] = (i32)v->tiles_x, u.dims[1] = (i32)v->tiles_y, u.dims[2] = (i32)v->slices;
    u.dims[3] = blend ? 1 : 0;
    // With no cascades the atlas may be 0, so the depth texture fills its slot while shadow_count
    // is 0.
    if (!u.shadow_count) atlas = depth;

    // The pass writes the history texture of this frame, which the volume then copies: on a
    // software device a second 3D store a froxel costs several times the copy.
    GpuTexture out_history = v->history[v->history_index];
    gpu_texture_barrier(out_history, GPU_USE_STORAGE_WRITE);
    gpu_apply_compute_pipeline(v->pipeline);
    GpuComputeBindings b = {};
    b.storage_texture_count = 1;
    b.storage_textures[0] = {gpu_handle32(out_history), 0};
    b.texture_count = 3;
    // The other history texture holds the previous frame's result; reading and writing the same
    // one would conflict.
    b.textures[0] = gpu_handle32(v->history[v->history_index ^ 1]);
    b.textures[1] = gpu_handle32(depth);
    b.textures[2] = gpu_handle32(atlas);
    gpu_apply_compute_bindings(&b);
    gpu_apply_compute_uniforms(0, &u, sizeof u);
    // One group covers 8 x 8 tiles, rounded up: 171 tiles need 22 groups. The slice count does not
    // add groups.
    gpu_dispatch((v->tiles_x + 7) / 8, (v->tiles_y + 7) / 8, 1);
    gpu_copy_texture(v->volume, out_history);
    gpu_texture_barrier(v->volume, GPU_USE_SHADER_READ);
    // The next frame samples this texture as its history, so it returns to the shader-read state
    // here.
    gpu_texture_barrier(out_history, GPU_USE_SHADER_READ);

    v->frame_counter++;
    // Swapping only after a dispatch makes this frame's output the next frame's input; skipped
    // frames leave the pair alone.
    v->history_index ^= 1;
    memcpy(v->previous_encode, v->map.encode, sizeof v->previous_encode);
    v->history_valid = 1;
    v->computed = 1;
    s->passes++;
}

void height_fog_record(RendererState* r, RendererPhaseContext* c, void* user) {
    auto* s = (HeightFogState*)user;
    const RendererViewParams* vb = c->camera ? renderer_frame_view_block(r) : nullptr;
    // Without a camera or a view block the uniforms of the last recorded frame remain.
    if (!vb) return;
    // This must come before the block is filled, as it rebuilds the slice map copied below.
    if (s->volume.volume) fog_volume_update(r, s, c, vb);
    const HeightFogParams* p = &s->params;
    const FogVolume* v = &s->volume;
    FogInput in = {};
    for (u32 i = 0; i < 3; i++) in.color[i] = material_srgb_to_linear(p->albedo[i]);
    in.density = p->density;
    in.start = p->start_distance;
    in.mode = HEIGHT_FOG_MODE;
    in.volume = v->volume && v->computed ? 1 : 0;
    in.base_height = p->base_height - (f32)vb->origin[1];
    in.height_falloff = p->height_falloff;
    in.anisotropy = p->anisotropy;
    in.max_distance = p->max_distance;
    in.max_opacity = p->max_opacity;
    if (in.volume) {
        memcpy(in.volume_encode, v->map.encode, sizeof v->map.encode);
        in.volume_encode[3] = (f32)v->slices;
        in.volume_far = v->map.far_distance;
        in.volume_idx = (i32)gpu_get_texture_3d_srv_index(v->volume);
        in.volume_texel[0] = 1.0f / (f32)v->tiles_x;
        in.volume_texel[1] = 1.0f / (f32)v->tiles_y;
    }
    renderer_set_uniforms(r, s->feature, "_QvFogInput", &in, sizeof in);
}

// Only the two highest levels get a volume, ULTRA with 128 slices and HIGH with 64; the others use
// the analytic fog alone. A level change replaces sizes set through
// renderer_height_fog_set_volume.
void height_fog_quality_changed(RendererState* r, u32 q, void* user) {
    auto* s = (HeightFogState*)user;
    s->tile_size = 8;
    s->slices = q == RENDERER_QUALITY_ULTRA ? 128u : q == RENDERER_QUALITY_HIGH ? 64u : 0u;
    height_fog_apply_volume(r, s);
}

// The resize details are ignored because height_fog_apply_volume asks the renderer for its render
// size.
void height_fog_resize(RendererState* r, const RendererResizeInfo*, void* user) {
    height_fog_apply_volume(r, (HeightFogState*)user);
}

void height_fog_invalidate(RendererState*, u32, void* user) {
    height_fog_invalidate_history(&((HeightFogState*)user)->volume);
}

int height_fog_enabled(void* user) {
    return (int)((HeightFogState*)user)->enabled;
}

void height_fog_destroy(RendererState*, void* user) {
    auto* s = (HeightFogState*)user;
    fog_volume_destroy(&s->volume);
    // The allocator lives in the state itself, so a copy must outlast the free.
    Allocator a = s->allocator;
    a.free(a.user, s);
}

}  // namespace

u32 renderer_height_fog_add(RendererState* r, Allocator* allocator, const HeightFogParams* params) {
    // Both features write the same uniform block, so the classic one has to leave before this one
    // attaches.
    if (u32 classic = renderer_find_feature(r, CLASSIC_FOG_FEATURE_NAME)) renderer_remove_feature(r, classic);
    auto* s = (HeightFogState*)allocator->alloc(allocator->user, sizeof(HeightFogState), 16, 1);
    if (!s) return 0;
    memset(s, 0, sizeof *s);
    s->allocator = *allocator;
    if (params)
        s->params = *params;
    else
        height_fog_params_default(&s->params);
    s->enabled = 1;
    RendererFeatureCallbacks fns = {};
    fns.record = height_fog_record;
    fns.resize = height_fog_resize;
    fns.invalidate = height_fog_invalidate;
    fns.destroy = height_fog_destroy;
    fns.quality = height_fog_quality_changed;
    fns.enabled = height_fog_enabled;
    RendererFeatureDesc d;
    renderer_feature_desc_from_row(r, renderer_feature_row(HEIGHT_FOG_FEATURE_NAME), nullptr, s, &fns, &d);
    u32 handle = renderer_feature_attach_or_destroy(r, &d);
    // The state no longer belongs to this function after a refused attach and must not be used.
    if (!handle) return 0;
    s->feature = handle;
    RendererQuality q = renderer_quality_level(r);
    // With no level chosen, tile size and slices are still 0, so there is no volume until
    // renderer_height_fog_set_volume asks for one.
    if (q != RENDERER_QUALITY_COUNT)
        height_fog_quality_changed(r, (u32)q, s);
    else
        height_fog_apply_volume(r, s);
    return handle;
}

HeightFogState* renderer_height_fog_state(RendererState* r) {
    return (HeightFogState*)renderer_feature_state(r, HEIGHT_FOG_FEATURE_NAME);
}

// Without the feature the result is the default settings, not zeros.
HeightFogParams renderer_height_fog_params(RendererState* r) {
    HeightFogParams p;
    if (HeightFogState* s = renderer_height_fog_state(r))
        p = s->params;
    else
        height_fog_params_default(&p);
    return p;
}

// Nothing is rebuilt: the record callback reads the settings on its next run. The history is kept,
// so the volume blends from the old look to the new one.
void renderer_height_fog_set_params(RendererState* r, const HeightFogParams* params) {
    HeightFogState* s = renderer_height_fog_state(r);
    if (s && params) s->params = *params;
}

u32 renderer_height_fog_enabled(RendererState* r) {
    HeightFogState* s = renderer_height_fog_state(r);
    return s ? s->enabled : 0u;
}

void renderer_height_fog_set_enabled(RendererState* r, u32 enabled) {
    HeightFogState* s = renderer_height_fog_state(r);
    // Any nonzero value counts as 1, so the comparison below sees 2 and 1 as the same state and
    // keeps the history.
    u32 on = enabled ? 1u : 0u;
    if (!s || s->enabled == on) return;
    s->enabled = on;
    height_fog_invalidate_history(&s->volume);
    // A disabled feature records nothing: the shaders are told here that there is no fog, as the
    // block would otherwise keep the last frame's fog and volume.
    if (!on) {
        const FogInput none = {};
        renderer_set_uniforms(r, s->feature, "_QvFogInput", &none, sizeof none);
    }
}

void renderer_height_fog_set_temporal(RendererState* r, u32 on) {
    HeightFogState* s = renderer_height_fog_state(r);
    if (!s) return;
    // The stored flag is the inverse of the argument, so a zeroed state starts with temporal
    // blending on.
    s->volume.temporal_off = on ? 0u : 1u;
    height_fog_invalidate_history(&s->volume);
}

// A zero in either argument removes the volume and leaves the analytic fog.
void renderer_height_fog_set_volume(RendererState* r, u32 tile_size, u32 slices) {
    HeightFogState* s = renderer_height_fog_state(r);
    if (!s) return;
    s->tile_size = tile_size;
    s->slices = slices;
    height_fog_apply_volume(r, s);
}

// The handle is replaced whenever the volume's dimensions change, so it should not be kept across
// a resize or a settings change.
GpuTexture renderer_height_fog_volume(RendererState* r) {
    HeightFogState* s = renderer_height_fog_state(r);
    return s ? s->volume.volume : 0;
}
