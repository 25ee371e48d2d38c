#version 450
// splat_raster: one quad per visible splat, nearest first, into the splat layer. The vertex stage
// takes instance k's record through the sorted payload and places corner (+-1, +-1) x extent
// along the ellipse's two axes (the sub-pixel jitter added); the fragment stage weighs the splat's
// alpha by exp(-r^2 / 2) at the corner coordinate r, drops fragments below min_alpha and writes the
// premultiplied colour, which the front-to-back blend accumulates under the layer's alpha. With
// SPLAT_DEPTH_T, a fragment at least (1 - depth_alpha) opaque raises its pixel's depth word of
// _SplatDepthT to its device depth (the nearest such splat, depths growing toward the camera),
// and every fragment multiplies the pixel's transmittance word by (1 - alpha): a product, so the
// order the fragments reach it in does not matter, and it ends as 1 - the layer's coverage.

layout(set = 0, binding = 0, std140) uniform _SplatRasterParams {
    vec2 jitter;  // 2 x jitter / size
    vec2 pad0;
    vec2 size;
    vec2 pad1;
    float min_alpha;
    float extent;
    float depth_alpha;  // render word 7
    float pad2;
};

#ifdef QV_VERTEX
layout(set = 1, binding = 32, std430) readonly buffer _ViewRecords {
    uint view_words[];
};
layout(set = 1, binding = 33, std430) readonly buffer _SortedPayload {
    uint sorted[];
};
layout(location = 0) out vec2 v_q;
layout(location = 1) flat out vec4 v_colour;

void main() {
    uint o = sorted[gl_InstanceIndex] * 7u;
    vec2 centre = vec2(uintBitsToFloat(view_words[o]), uintBitsToFloat(view_words[o + 1u]));
    vec2 axis1 = unpackHalf2x16(view_words[o + 2u]), axis2 = unpackHalf2x16(view_words[o + 3u]);
    vec2 corner = vec2((gl_VertexIndex & 1) != 0 ? 1.0 : -1.0, (gl_VertexIndex & 2) != 0 ? 1.0 : -1.0) * extent;
    vec2 pixel = centre + corner.x * axis1 + corner.y * axis2;
    v_q = corner;
    v_colour = vec4(unpackHalf2x16(view_words[o + 4u]), unpackHalf2x16(view_words[o + 5u]));
    gl_Position = vec4(pixel / size * 2.0 - 1.0 + jitter, uintBitsToFloat(view_words[o + 6u]), 1.0);
}
#endif

#ifdef QV_FRAGMENT
#ifdef SPLAT_DEPTH_T
layout(set = 1, binding = 66, std430) buffer _SplatDepthT {
    uint depth_t[];
};
#endif
layout(location = 0) in vec2 v_q;
layout(location = 1) flat in vec4 v_colour;
layout(location = 0) out vec4 out_colour;

void main() {
    float alpha = v_colour.a * exp(-0.5 * dot(v_q, v_q));
    if (alpha < min_alpha) discard;
#ifdef SPLAT_DEPTH_T
    if (alpha >= 1.0 - depth_alpha) {
        uint p = uint(gl_FragCoord.y) * uint(size.x) + uint(gl_FragCoord.x);
        atomicMax(depth_t[2u * p], floatBitsToUint(max(gl_FragCoord.z, 0.0)));
    }
    {
        uint p = uint(gl_FragCoord.y) * uint(size.x) + uint(gl_FragCoord.x);
        uint seen = depth_t[2u * p + 1u];
        for (uint tries = 0u; tries < 64u; tries++) {
            uint want = floatBitsToUint(uintBitsToFloat(seen) * (1.0 - min(alpha, 1.0)));
            uint was = atomicCompSwap(depth_t[2u * p + 1u], seen, want);
            if (was == seen) break;
            seen = was;
        }
    }
#endif
    out_colour = vec4(v_colour.rgb * alpha, alpha);
}
#endif
