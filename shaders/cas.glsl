#version 450
// cas: contrast-adaptive sharpening of the anti-aliased colour into "taa: cas_out".
//
// Design note: the 4-neighbour cross around each pixel gives a local min and max; the sharpening
// weight w = -sqrt(clamp(min(mn, 1 - mx) / mx, 0, 1)) x mix(1/8, 1/5, sharpness) (per channel,
// on colour clamped to [0, 1] for the contrast estimate only) shrinks where the local contrast is
// already high, so edges do not ring; out = (c + w x (n + s + e + w)) / (1 + 4w).
#extension GL_EXT_samplerless_texture_functions : require

#ifdef QV_COMPUTE
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 0, std140) uniform _CasParams {
    float sharpness;
};
layout(set = 2, binding = 32) uniform texture2D source;
layout(set = 0, binding = 64, rgba16f) uniform writeonly image2D cas_out;

void main() {
    ivec2 size = textureSize(source, 0);
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (p.x >= size.x || p.y >= size.y) return;
    vec3 c = texelFetch(source, p, 0).rgb;
    vec3 n = texelFetch(source, clamp(p + ivec2(0, -1), ivec2(0), size - 1), 0).rgb;
    vec3 s = texelFetch(source, clamp(p + ivec2(0, 1), ivec2(0), size - 1), 0).rgb;
    vec3 e = texelFetch(source, clamp(p + ivec2(1, 0), ivec2(0), size - 1), 0).rgb;
    vec3 w = texelFetch(source, clamp(p + ivec2(-1, 0), ivec2(0), size - 1), 0).rgb;
    vec3 mn = clamp(min(c, min(min(n, s), min(e, w))), 0.0, 1.0);
    vec3 mx = clamp(max(c, max(max(n, s), max(e, w))), 0.0, 1.0);
    vec3 amount = sqrt(clamp(min(mn, 1.0 - mx) / max(mx, vec3(1e-5)), 0.0, 1.0));
    vec3 k = -amount * mix(0.125, 0.2, clamp(sharpness, 0.0, 1.0));
    vec3 outc = (c + k * (n + s + e + w)) / (1.0 + 4.0 * k);
    imageStore(cas_out, p, vec4(max(outc, vec3(0.0)), 1.0));
}
#endif
