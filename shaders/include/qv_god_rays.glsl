// qv_god_rays.glsl: the god rays' five full-screen passes (the file including it defines which:
// QV_GOD_RAYS_SUN, QV_GOD_RAYS_MASK or QV_GOD_RAYS_BLUR). All read the 64-byte `_Params` block:
// sun (u, v, aspect, pass value), blur (density, decay, samples, strength), mask (sky depth,
// falloff radius, luma min, luma max), comp (clamp max, final flag). uv is 0 at the top-left.
//
// Design notes (the formulas we chose):
// - Sun visibility (1 x 1): 64 depth taps on an 8 x 8 grid over a disc of radius 0.03 of the
//   screen height around the sun (round in pixels: x divided by the aspect); a tap is sky where
//   the device depth is at most the sky depth (reversed depth: the far plane is 0). The value is
//   sky taps over taps on screen, 0 with none on screen.
// - Mask: over the 2 x 2 full-size pixels around the target pixel's centre, the sky fraction
//   times the mean HDR colour of the sky pixels, each channel clamped to clamp max, times a luminance
//   ramp smoothstep(luma min, luma max, luma) (1 when max <= min) and the radial falloff
//   (1 - r / falloff radius)^2 for r the aspect-corrected distance to the sun, 0 past it.
// - Blur: n = samples taps marching from the pixel toward the sun, step (sun - uv) density /
//   n x pass value, tap i weighted decay^i; the sum over the weights' sum keeps a flat mask flat.
//   The second pass (pass value 0.3) refines with shorter steps and, as the final pass, scales by
//   strength (the edge fade x intensity) and the sun visibility, so a covered sun gives none.
//   Every tap lies on the line through the pixel and the sun, so the result is symmetric about
//   the sun wherever the mask is.
#extension GL_EXT_scalar_block_layout : require
#extension GL_EXT_samplerless_texture_functions : require

#define QV_FULLSCREEN_NDC 1
#include "qv_fullscreen.glsl"

#ifdef QV_FRAGMENT
layout(location = 0) in vec2 v_ndc;
layout(location = 0) out vec4 out_color;
layout(set = 0, binding = 0, scalar) uniform _Params {
    vec4 sun;
    vec4 blur;
    vec4 mask;
    vec4 comp;
};

#if defined(QV_GOD_RAYS_SUN)
layout(set = 2, binding = 32) uniform texture2D depth_tex;

void main() {
    ivec2 size = textureSize(depth_tex, 0);
    float sky = 0.0, seen = 0.0;
    for (int j = 0; j < 8; j++)
        for (int i = 0; i < 8; i++) {
            vec2 o = (vec2(i, j) + 0.5) / 4.0 - 1.0;
            if (dot(o, o) > 1.0) continue;
            vec2 uv = sun.xy + o * 0.03 * vec2(1.0 / sun.z, 1.0);
            if (any(lessThan(uv, vec2(0.0))) || any(greaterThanEqual(uv, vec2(1.0)))) continue;
            seen += 1.0;
            sky += texelFetch(depth_tex, ivec2(uv * vec2(size)), 0).r <= mask.x ? 1.0 : 0.0;
        }
    out_color = vec4(seen > 0.0 ? sky / seen : 0.0, 0.0, 0.0, 1.0);
}
#elif defined(QV_GOD_RAYS_MASK)
layout(set = 2, binding = 32) uniform texture2D depth_tex;
layout(set = 2, binding = 33) uniform texture2D color_tex;

// The 2 x 2 texels around uv (a box filter centred on it, so mirrored pixels read mirrored texels).
vec2 mask_corner(vec2 uv, ivec2 size) {
    return floor(uv * vec2(size) - 0.5);
}

void main() {
    vec2 here = v_ndc * 0.5 + 0.5;  // 0 at the top-left
    ivec2 dsize = textureSize(depth_tex, 0), csize = textureSize(color_tex, 0);
    vec2 d0 = mask_corner(here, dsize), c0 = mask_corner(here, csize);
    float is_sky = 0.0;
    vec3 c = vec3(0.0);
    for (int i = 0; i < 4; i++) {
        ivec2 o = ivec2(i & 1, i >> 1);
        ivec2 dp = clamp(ivec2(d0) + o, ivec2(0), dsize - 1), cp = clamp(ivec2(c0) + o, ivec2(0), csize - 1);
        float sky = texelFetch(depth_tex, dp, 0).r <= mask.x ? 0.25 : 0.0;
        is_sky += sky;
        c += sky * min(max(texelFetch(color_tex, cp, 0).rgb, vec3(0.0)), vec3(comp.x));
    }
    c = is_sky > 0.0 ? c / is_sky : vec3(0.0);
    float luma = dot(c, vec3(0.2126, 0.7152, 0.0722));
    float ramp = mask.w > mask.z ? smoothstep(mask.z, mask.w, luma) : 1.0;
    float r = length((here - sun.xy) * vec2(sun.z, 1.0));
    float fall = max(1.0 - r / max(mask.y, 1e-5), 0.0);
    out_color = vec4(c * (is_sky * ramp * fall * fall), 1.0);
}
#elif defined(QV_GOD_RAYS_BLUR)
layout(set = 2, binding = 32) uniform texture2D input_tex;
layout(set = 2, binding = 33) uniform texture2D sun_tex;
layout(set = 0, binding = 96) uniform sampler linear_clamp;

void main() {
    vec2 here = v_ndc * 0.5 + 0.5;  // 0 at the top-left
    float n = max(blur.z, 1.0);
    vec2 step_uv = (sun.xy - here) * (blur.x / n) * sun.w;
    vec3 sum = vec3(0.0);
    float weight = 1.0, weights = 0.0;
    vec2 uv = here;
    for (int i = 0; i < int(n); i++) {
        sum += textureLod(sampler2D(input_tex, linear_clamp), uv, 0.0).rgb * weight;
        weights += weight;
        weight *= blur.y;
        uv += step_uv;
    }
    vec3 c = sum / max(weights, 1e-6);
    if (comp.y != 0.0) c *= blur.w * texelFetch(sun_tex, ivec2(0), 0).r;
    out_color = vec4(c, 1.0);
}
#endif
#endif
