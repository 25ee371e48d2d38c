// qv_final.glsl: what the final-pass shaders share: the full-screen triangle, the final constants
// block (240 bytes, filled by renderer_final_draw), the texture tables, the grading LUT lookup and
// the effect stages. Included by standard_final.glsl, whose defines pick the stages.
//
// The grading LUT is a 32^3 cube stored as 32 slices of 32 x 32 side by side in a 1024 x 32
// texture. Its coordinate is the colour in log2 from 2^-12 to 2^8 and each cell holds the gain the
// grade applies to that colour (graded / input per channel), so a neutral LUT multiplies by exactly
// one and the HDR image passes through unclipped.
#extension GL_EXT_nonuniform_qualifier : require
#extension GL_EXT_scalar_block_layout : require
#extension GL_EXT_samplerless_texture_functions : require
#ifdef QV_MULTIVIEW
#extension GL_EXT_multiview : require
#endif

#define QV_LUT_SIZE 32.0
#define QV_LUT_LOG_MIN -12.0
#define QV_LUT_LOG_RANGE 20.0

#include "qv_fullscreen.glsl"

#ifdef QV_FRAGMENT
layout(set = 0, binding = 0, scalar) uniform _FinalParams {
    uint source_index;
    uint lut_index;
    uint depth_index;
    uint aux_index;
    uint material_buffer;
    int sharpen_mode;
    uint output_res;
    float post_exposure;
    float output_width;
    float output_height;
    float sharpness;
    float brightness;
    vec3 vignette_color;
    float vignette_intensity;
    vec2 vignette_center;
    float vignette_aspect;
    float vignette_smoothness;
    float gamma;
    float chromatic_aberration;
    uint vignette_post;
    uint canvas_index;
    vec3 flash_color;
    float flash;
    vec3 edge_tint_color;
    float edge_tint_amount;
    vec3 desaturate_tint;
    float desaturate;
    vec4 edge_tint_shape;  // pulse, pulse rate, inner, outer
    float vignette_inner;
    float vignette_outer;
    float canvas_strength;
    float canvas_inv_tile;
    float fade;
    float grain;
    float time;
    uint samples;
    vec3 edge_tint2_color;
    float edge_tint2_amount;
    vec4 edge_tint2_shape;
    float dither;
    float speed_blur;
    uint debug_nan;
    uint reserved;
} fc;

layout(set = 2, binding = 32) uniform texture2D qv_textures[];
#if defined(QV_MULTIVIEW) && !defined(QV_FINAL_TILE)
layout(set = 4, binding = 32) uniform texture2DArray qv_texture_arrays[];
#endif
layout(set = 0, binding = 96) uniform sampler linear_clamp;

layout(location = 0) out vec4 out_color;

#ifndef QV_FINAL_TILE
// The camera chain's inputs, read where the renderer's features left them: the bloom glow's
// tint, intensity and texture (0xFFFFFFFF when bloom did not run), the lens flare's intensity and
// target slot, the god rays' intensity and texture (intensity 0 and slot -1 when their passes did
// not run), and the auto-exposure input {on, 1 / the frame's exposure multiplier} inside the
// lighting block, and the adapted EV100 in
// the exposure state buffer {target, adapted, metered, 1}. Without the features the block reads
// zeros and the buffer is the renderer's zeroed placeholder, so both stages stay off.
layout(set = 0, binding = 2, scalar) uniform _QvLighting {
    float lighting_head[304];  // the parts before the bloom input (1216 bytes)
    vec3 bloom_tint;
    float bloom_intensity;
    uint bloom_index;
    uint bloom_pad[3];
    uint exposure_on;
    float exposure_inverse;
    float exposure_pad[2];
    float lens_flare_intensity;  // the lens flare's part (byte 1264)
    int lens_flare_idx;          // the flare target's slot, -1 when nothing was drawn
    float lens_flare_pad[2];
    float god_rays_intensity;  // the god rays' part (byte 1280): 0 when their passes did not run
    int god_rays_index;        // their texture's slot (-1 none)
    int god_rays_pad[2];
} qv_chain;

layout(set = 1, binding = 43, scalar) readonly buffer _QvExposureState {
    float exposure_state[4];
};
#endif

#include "qv_final_filters.glsl"

vec2 qv_final_uv() {
    return gl_FragCoord.xy / vec2(fc.output_width, fc.output_height);
}

#ifndef QV_FINAL_TILE
vec3 qv_final_source(vec2 uv) {
#ifdef QV_MULTIVIEW
    return textureLod(sampler2DArray(qv_texture_arrays[nonuniformEXT(fc.source_index)], linear_clamp),
                      vec3(uv, float(gl_ViewIndex)), 0.0).rgb;
#else
    return textureLod(sampler2D(qv_textures[nonuniformEXT(fc.source_index)], linear_clamp), uv, 0.0).rgb;
#endif
}

vec2 qv_final_source_texel() {
#ifdef QV_MULTIVIEW
    return 1.0 / vec2(textureSize(qv_texture_arrays[nonuniformEXT(fc.source_index)], 0).xy);
#else
    return 1.0 / vec2(textureSize(qv_textures[nonuniformEXT(fc.source_index)], 0));
#endif
}
#endif

#ifndef QV_FINAL_TILE
// The glow texture at the frame's coordinate (the bloom chain is at the resolve size, the pass
// at any output size: the uv maps one onto the other).
vec3 qv_final_bloom(vec2 uv) {
#ifdef QV_MULTIVIEW
    return textureLod(sampler2DArray(qv_texture_arrays[nonuniformEXT(qv_chain.bloom_index)], linear_clamp),
                      vec3(uv, float(gl_ViewIndex)), 0.0).rgb;
#else
    return textureLod(sampler2D(qv_textures[nonuniformEXT(qv_chain.bloom_index)], linear_clamp), uv, 0.0).rgb;
#endif
}

// The camera chain ahead of the grade: bloom added to the HDR colour with its tint and
// intensity, the lens flare added as drawn and the god rays by their intensity, then the exposure moved from the one the frame was lit with to the adapted one of
// the state buffer: the frame carries exposure 1 / (1.2 * 2^ev) of its CPU-side EV100, whose
// inverse the input holds, so the colour scales by inverse / (1.2 * 2^adapted). The read-back
// lags the GPU by a frame or more; this keeps the image on the GPU's current value. A state the
// GPU has not written (its last word is not 1) or a non-finite EV leaves the colour as lit.
vec3 qv_final_camera(vec3 hdr, vec2 uv) {
    vec3 c = hdr;
    if (qv_chain.bloom_index != 0xFFFFFFFFu && qv_chain.bloom_intensity > 0.0)
        c += qv_final_bloom(uv) * qv_chain.bloom_tint * qv_chain.bloom_intensity;
#ifndef QV_MULTIVIEW
    // The lens flare (drawn at a reduced size, already scaled by its intensity); never in stereo.
    if (qv_chain.lens_flare_idx >= 0 && qv_chain.lens_flare_intensity > 0.0)
        c += textureLod(sampler2D(qv_textures[nonuniformEXT(qv_chain.lens_flare_idx)], linear_clamp), uv, 0.0).rgb;
    // The god rays (a single-view feature), read bilinearly from their reduced target.
    if (qv_chain.god_rays_index >= 0 && qv_chain.god_rays_intensity > 0.0)
        c += textureLod(sampler2D(qv_textures[nonuniformEXT(qv_chain.god_rays_index)], linear_clamp), uv, 0.0).rgb *
             qv_chain.god_rays_intensity;
#endif
    float adapted = exposure_state[1];
    if (qv_chain.exposure_on != 0u && exposure_state[3] == 1.0 && !isnan(adapted) && !isinf(adapted))
        c *= qv_chain.exposure_inverse / (1.2 * exp2(adapted));
    return c;
}
#endif

// Trilinear read of the cube: bilinear inside the two nearest slices, blended between them.
vec3 qv_final_lut_gain(vec3 c) {
    vec3 t = clamp((log2(max(c, vec3(1e-7))) - QV_LUT_LOG_MIN) / QV_LUT_LOG_RANGE, 0.0, 1.0);
    vec3 cell = t * (QV_LUT_SIZE - 1.0);
    float slice = floor(cell.b);
    float f = cell.b - slice;
    vec2 inner = (cell.rg + 0.5) / vec2(QV_LUT_SIZE * QV_LUT_SIZE, QV_LUT_SIZE);
    vec2 a = inner + vec2(slice / QV_LUT_SIZE, 0.0);
    vec2 b = inner + vec2(min(slice + 1.0, QV_LUT_SIZE - 1.0) / QV_LUT_SIZE, 0.0);
    return mix(textureLod(sampler2D(qv_textures[nonuniformEXT(fc.lut_index)], linear_clamp), a, 0.0).rgb,
               textureLod(sampler2D(qv_textures[nonuniformEXT(fc.lut_index)], linear_clamp), b, 0.0).rgb, f);
}

// 1 at the centre, falling towards the corners by the intensity; symmetric about the centre.
float qv_final_vignette(vec2 uv) {
    vec2 d = (uv - fc.vignette_center) * vec2(fc.vignette_aspect, 1.0);
    float r = length(d) * 1.41421356;
    float inner = fc.vignette_inner, outer = max(fc.vignette_outer, inner + 1e-4);
    float v = smoothstep(inner, outer, r);
    v = pow(v, max(fc.vignette_smoothness, 1e-4) * 0.2);
    return max(1.0 - fc.vignette_intensity * v, 0.0);
}

vec3 qv_final_apply_vignette(vec3 c, vec2 uv) {
    return mix(fc.vignette_color * c, c, qv_final_vignette(uv));
}

// Exposure, the pre-tonemap vignette, the grade, the post-tonemap vignette, brightness and gamma.
vec3 qv_final_grade(vec3 hdr, vec2 uv) {
    vec3 c = hdr * exp2(fc.post_exposure);
    if (fc.vignette_intensity > 0.0 && fc.vignette_post == 0u) c = qv_final_apply_vignette(c, uv);
    c *= qv_final_lut_gain(c);
    if (fc.vignette_intensity > 0.0 && fc.vignette_post != 0u) c = qv_final_apply_vignette(c, uv);
    c *= 1.0 + fc.brightness;
    if (fc.gamma != 0.0) c = pow(max(c, vec3(0.0)), vec3(1.0 / (1.0 + fc.gamma)));
    return c;
}

// The display stage: edge tints, desaturation, flash and fade, at output resolution.
float qv_final_edge(vec2 uv, vec4 shape) {
    float pulse = 1.0 + shape.x * sin(fc.time * shape.y * 6.2831853);
    float r = length(uv - 0.5) * 1.41421356;
    return smoothstep(shape.z, max(shape.w, shape.z + 1e-4), r) * pulse;
}

vec3 qv_final_display(vec3 c, vec2 uv) {
    c = mix(c, fc.edge_tint_color, clamp(fc.edge_tint_amount * qv_final_edge(uv, fc.edge_tint_shape), 0.0, 1.0));
    c = mix(c, fc.edge_tint2_color, clamp(fc.edge_tint2_amount * qv_final_edge(uv, fc.edge_tint2_shape), 0.0, 1.0));
    float luma = dot(c, vec3(0.2126, 0.7152, 0.0722));
    c = mix(c, luma * fc.desaturate_tint, clamp(fc.desaturate, 0.0, 1.0));
    if (fc.canvas_strength > 0.0) {
        vec2 t = fract(gl_FragCoord.xy * fc.canvas_inv_tile);
        vec3 canvas = textureLod(sampler2D(qv_textures[nonuniformEXT(fc.canvas_index)], linear_clamp), t, 0.0).rgb;
        c = mix(c, c * canvas, clamp(fc.canvas_strength, 0.0, 1.0));
    }
    c = mix(c, fc.flash_color, clamp(abs(fc.flash), 0.0, 1.0));
    return c * (1.0 - clamp(fc.fade, 0.0, 1.0));
}

vec3 qv_final_nan_check(vec3 c) {
    if (fc.debug_nan != 0u && (any(isnan(c)) || any(isinf(c)))) return vec3(1.0, 0.0, 1.0);
    return c;
}
#endif
