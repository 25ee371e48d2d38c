#version 450
// video_capture_nv12: converts a picture into the two planes of an NV12 encode surface, one
// thread per 2x2 pixel block. Each pixel samples the source once (bilinear, clamped) at
// src_origin + src_step * pixel, so the region is stretched to the destination on each axis;
// luma is BT.709 in limited range per pixel, chroma the same matrix on the mean of the block's
// four samples. The values are taken as they are stored.
// Two specialisation constants pick the pipeline's variant, so no pixel pays for the other's
// work: SRC_SRGB 1 for a source read through an sRGB view, whose samples are encoded back first
// (the picture carries what the display shows); SRC_EXACT 1 when the region maps texel for texel
// onto the picture, so that every sample lies on a texel centre, where the filter returns the
// texel itself, and the texel is fetched directly.
#extension GL_EXT_samplerless_texture_functions : require

#ifdef QV_COMPUTE
layout(local_size_x = 8, local_size_y = 8) in;
layout(constant_id = 0) const uint SRC_SRGB = 0u;
layout(constant_id = 1) const uint SRC_EXACT = 0u;
layout(set = 0, binding = 0) uniform VideoCaptureParams {
    vec2 src_origin;  // source coordinate of the centre of destination pixel (0, 0)
    vec2 src_step;    // source coordinate step per destination pixel
    uint dst_w;
    uint dst_h;
    uint pad0;
    uint pad1;
};
layout(set = 2, binding = 32) uniform texture2D src;
layout(set = 2, binding = 97) uniform sampler linear_clamp;
layout(set = 0, binding = 64, r8) uniform writeonly image2D luma;
layout(set = 0, binding = 65, rg8) uniform writeonly image2D chroma;

vec3 source_value(uvec2 p) {
    vec3 c = SRC_EXACT != 0u ? texelFetch(src, ivec2(p), 0).rgb
                             : textureLod(sampler2D(src, linear_clamp), src_origin + src_step * vec2(p), 0.0).rgb;
    if (SRC_SRGB == 0u) return c;
    c = clamp(c, 0.0, 1.0);
    vec3 lo = c * 12.92;
    vec3 hi = 1.055 * pow(c, vec3(1.0 / 2.4)) - 0.055;
    return mix(hi, lo, lessThanEqual(c, vec3(0.0031308)));
}

void main() {
    uint x = gl_GlobalInvocationID.x * 2u, y = gl_GlobalInvocationID.y * 2u;
    if (x >= dst_w || y >= dst_h) return;
    vec3 sum = vec3(0.0);
    for (uint i = 0u; i < 4u; i++) {
        uvec2 p = uvec2(x + (i & 1u), y + (i >> 1u));
        vec3 rgb = source_value(p);
        float yv = 16.0 / 255.0 + (219.0 / 255.0) * dot(rgb, vec3(0.2126, 0.7152, 0.0722));
        imageStore(luma, ivec2(p), vec4(yv, 0.0, 0.0, 0.0));
        sum += rgb;
    }
    vec3 m = sum * 0.25;
    float cb = 128.0 / 255.0 + (224.0 / 255.0) * dot(m, vec3(-0.1146, -0.3854, 0.5));
    float cr = 128.0 / 255.0 + (224.0 / 255.0) * dot(m, vec3(0.5, -0.4542, -0.0458));
    imageStore(chroma, ivec2(gl_GlobalInvocationID.xy), vec4(cb, cr, 0.0, 0.0));
}
#endif
