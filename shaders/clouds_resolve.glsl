#version 450
// clouds_resolve: the full-size clouds from this frame's quarter-size march and the history.
//
// The formula we chose:
// - A pixel is fresh when it is its block's marched pixel this frame (p mod 4 = sub_pixel): it
//   takes the march's sample as it is.
// - Otherwise, with history_valid, it takes the history at uv - the block's motion. History that
//   moved (motion above a tenth of a pixel) is bilinear and clamped to the box mean +- variance_gamma
//   standard deviations of the 3 x 3 march samples around the block; a still pixel reads its own
//   history texel unclamped, so a still view keeps every pixel's own sample and, after 16 frames,
//   holds each pixel's march exactly.
// - Without history, or when the reprojection leaves the image, the block's sample.

#extension GL_EXT_samplerless_texture_functions : require
#ifdef QV_COMPUTE
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 0, std140) uniform _CloudsResolveParams {
    ivec2 full_size;
    ivec2 sub_pixel;
    float variance_gamma;
    int history_valid;
    int pad0, pad1;
};
layout(set = 2, binding = 32) uniform texture2D low_color;
layout(set = 2, binding = 33) uniform texture2D low_depth_velocity;
layout(set = 2, binding = 34) uniform texture2D history;
layout(set = 2, binding = 97) uniform sampler linear_clamp;
layout(set = 0, binding = 64, rgba16f) uniform writeonly image2D out_color;

void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (p.x >= full_size.x || p.y >= full_size.y) return;
    ivec2 low = textureSize(low_color, 0);
    ivec2 q = min(p / 4, low - 1);
    vec4 cur = texelFetch(low_color, q, 0);
    if (all(equal(p - (p / 4) * 4, sub_pixel)) || history_valid == 0) {
        imageStore(out_color, p, cur);
        return;
    }
    vec2 motion = texelFetch(low_depth_velocity, q, 0).gb;
    vec2 uv = (vec2(p) + 0.5) / vec2(full_size);
    vec2 prev = uv - motion;
    if (any(lessThan(prev, vec2(0.0))) || any(greaterThanEqual(prev, vec2(1.0)))) {
        imageStore(out_color, p, cur);
        return;
    }
    vec2 moved = abs(motion * vec2(full_size));
    if (max(moved.x, moved.y) <= 0.1) {
        imageStore(out_color, p, texelFetch(history, p, 0));
        return;
    }
    vec4 sum = vec4(0.0), sum2 = vec4(0.0);
    for (int y = -1; y <= 1; y++)
        for (int x = -1; x <= 1; x++) {
            vec4 c = texelFetch(low_color, clamp(q + ivec2(x, y), ivec2(0), low - 1), 0);
            sum += c;
            sum2 += c * c;
        }
    vec4 mean = sum / 9.0;
    vec4 sigma = sqrt(max(sum2 / 9.0 - mean * mean, vec4(0.0)));
    vec4 h = textureLod(sampler2D(history, linear_clamp), prev, 0.0);
    imageStore(out_color, p, clamp(h, mean - variance_gamma * sigma, mean + variance_gamma * sigma));
}
#endif
