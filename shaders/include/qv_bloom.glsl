// qv_bloom.glsl: what the four bloom passes share: a full-screen triangle that hands its
// fragments their place in the target (uv, 0 at the top-left corner), the source texture and its
// clamped bilinear sampler, and the read of one texel position (the layer of the fragment's view
// in the multiview twins).
//
// Design notes (the formulas we chose):
// - Prefilter: the clamped colour, min(c, clamp), four bilinear taps a quarter of a target texel
//   off the target texel's centre (exactly the 2 x 2 box at half and the 4 x 4 box at quarter
//   resolution), then the soft knee on the brightest channel b: with knee k = t / 2,
//   q = clamp(b - t + k, 0, 2k)^2 / (4k), and the colour is scaled by max(q, b - t) / b. Below
//   t - k nothing passes; above t + k exactly the part above the threshold passes.
// - Blurs: normalised Gaussian weights, sigma 1 of the target level's texels. The horizontal pass
//   also halves the size: ten taps at source texel centres -4.5 .. +4.5 around the target texel
//   centre with sigma 2 source texels, the two source rows averaged by the bilinear tap. The
//   vertical pass runs at the level's size: nine taps -4 .. +4. Every weight set sums to one, so
//   the chain keeps the image's energy (its mean over the image).
// - Upsample: up_i = mix(down_i, tent(lower), s), tent being the 3 x 3 (1 2 1)^2 / 16 filter over
//   the lower level at one lower texel's spacing: s near 1 keeps the wide levels (more scatter).
#ifdef QV_MULTIVIEW
#extension GL_EXT_multiview : require
#endif

#ifdef QV_VERTEX
layout(location = 0) out vec2 v_uv;
void main() {
    vec2 c = vec2((gl_VertexIndex << 1) & 2, gl_VertexIndex & 2);
    v_uv = c;
    gl_Position = vec4(c * 2.0 - 1.0, 0.0, 1.0);
}
#endif

#ifdef QV_FRAGMENT
layout(location = 0) in vec2 v_uv;
layout(location = 0) out vec4 out_color;
layout(set = 0, binding = 96) uniform sampler linear_clamp;
#ifdef QV_MULTIVIEW
layout(set = 2, binding = 32) uniform texture2DArray source;
vec3 bloom_sample(vec2 uv) {
    return textureLod(sampler2DArray(source, linear_clamp), vec3(uv, float(gl_ViewIndex)), 0.0).rgb;
}
#else
layout(set = 2, binding = 32) uniform texture2D source;
vec3 bloom_sample(vec2 uv) {
    return textureLod(sampler2D(source, linear_clamp), uv, 0.0).rgb;
}
#endif
// The size of one target texel in uv.
vec2 bloom_target_texel() {
    return vec2(dFdx(v_uv.x), dFdy(v_uv.y));
}
#endif
