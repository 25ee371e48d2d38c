#version 450
// dof_dilate_gather: one axis of the span: (largest |CoC|, smallest |CoC|) over `radius` tiles.
// The first pass reads (min, max) tiles, the second the first pass's spans.
#extension GL_EXT_samplerless_texture_functions : require

#ifdef QV_COMPUTE
layout(local_size_x = 8, local_size_y = 8) in;
#define DOF_NO_CONSTANTS 1
#define DOF_AXIS_FLAG pad3
#include "qv_dof.glsl"
layout(set = 2, binding = 32) uniform texture2D span_in;
layout(set = 0, binding = 64, rg32f) uniform writeonly image2D span_out;

vec2 span_of(ivec2 p) {
    vec2 v = texelFetch(span_in, p, 0).xy;
    if (axis != 0u) return v;
    // (min, max) CoC: the largest magnitude, and the smallest (0 when the range crosses focus).
    float lo = (v.x <= 0.0 && v.y >= 0.0) ? 0.0 : min(abs(v.x), abs(v.y));
    return vec2(max(abs(v.x), abs(v.y)), lo);
}

void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    ivec2 n = ivec2(tiles_w, tiles_h);
    if (p.x >= n.x || p.y >= n.y) return;
    ivec2 dir = axis == 0u ? ivec2(1, 0) : ivec2(0, 1);
    vec2 s = span_of(p);
    for (int i = 1; i <= int(radius); i++) {
        vec2 a = span_of(clamp(p + dir * i, ivec2(0), n - 1));
        vec2 b = span_of(clamp(p - dir * i, ivec2(0), n - 1));
        s = vec2(max(s.x, max(a.x, b.x)), min(s.y, min(a.y, b.y)));
    }
    imageStore(span_out, p, vec4(s, 0.0, 0.0));
}
#endif
