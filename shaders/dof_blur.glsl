#version 450
// dof_blur: the far and near layers of the tiles to blur, one group of 4 x 4 half-resolution
// pixels per tile, gathered in rings from the colour pyramid (qv_dof.glsl has the taps, the
// blade shape and which taps count for each layer); the taps filter through the sampler.
#extension GL_EXT_samplerless_texture_functions : require

#ifdef QV_COMPUTE
layout(local_size_x = 4, local_size_y = 4) in;
#define DOF_TILE_LIST 1
#include "qv_dof.glsl"
layout(set = 2, binding = 32) uniform texture2D tiles_dilated;
layout(set = 2, binding = 33) uniform texture2D tiles_span;
layout(set = 2, binding = 34) uniform texture2D color_mips;
layout(set = 2, binding = 97) uniform sampler linear_clamp;
layout(set = 0, binding = 64, rgba16f) uniform writeonly image2D far_out;
layout(set = 0, binding = 65, rgba16f) uniform writeonly image2D near_out;

const float PI = 3.14159265;

// The blade polygon's radius along `angle` relative to its inscribed circle's, mixed with the
// circle by the curvature.
float blade_scale(float angle) {
    if (blade.x < 3.0) return 1.0;
    float segment = 2.0 * PI / blade.x;
    float phi = mod(angle - blade.z, segment) - segment * 0.5;
    return mix(1.0, blade.w / cos(phi), blade.y);
}

void main() {
    uvec2 tile = dof_tile_of(entries[gl_WorkGroupID.x]);
    ivec2 h = ivec2(tile * 4u + gl_LocalInvocationID.xy);
    ivec2 half_size = ivec2(size.zw);
    if (h.x >= half_size.x || h.y >= half_size.y) return;
    vec2 span = texelFetch(tiles_span, ivec2(tile), 0).xy;
    float radius = span.x * 0.5;  // half pixels
    int taps = int(misc.x);
    int levels = int(floatBitsToUint(misc.z));
    vec4 centre = texelFetch(color_mips, h, 0);
    vec3 far_sum = vec3(0.0), near_sum = vec3(0.0);
    float far_n = 0.0, near_n = 0.0, total = 1.0;
    if (centre.a < 0.0) {
        far_sum += centre.rgb;
        far_n += 1.0;
    } else if (centre.a > 0.0) {
        near_sum += centre.rgb;
        near_n += 1.0;
    }
    float spacing = radius / float(taps);
    int level = clamp(int(floor(log2(max(spacing, 1.0)))), 0, levels - 1);
    // The taps filter in hardware (clamped at the edges): one sample, not four fetches.
    vec2 at = vec2(h) + 0.5, to_uv = 1.0 / vec2(half_size);
    for (int k = 1; k <= taps && radius >= 0.25; k++) {
        float r = spacing * float(k);
        int count = 8 * k;
        // The tap directions turn by one step each: a rotation, not two trigonometric calls.
        float step = 2.0 * PI / float(count), first = 0.5 * float(k & 1) * step;
        vec2 dir = vec2(cos(first), sin(first)), turn = vec2(cos(step), sin(step));
        for (int j = 0; j < count; j++) {
            float angle = first + float(j) * step;
            vec2 pos = at + dir * r * blade_scale(angle);
            dir = vec2(dir.x * turn.x - dir.y * turn.y, dir.x * turn.y + dir.y * turn.x);
            vec4 s = textureLod(sampler2D(color_mips, linear_clamp), pos * to_uv, float(level));
            float reach = r - spacing * 0.5;
            total += 1.0;
            if (s.a < 0.0 && -s.a * 0.5 >= reach) {
                far_sum += s.rgb;
                far_n += 1.0;
            } else if (s.a > 0.0 && s.a * 0.5 >= reach) {
                near_sum += s.rgb;
                near_n += 1.0;
            }
        }
    }
    imageStore(far_out, h, far_n > 0.0 ? vec4(far_sum / far_n, 1.0) : vec4(0.0));
    imageStore(near_out, h, near_n > 0.0 ? vec4(near_sum / near_n, near_n / total) : vec4(0.0));
}
#endif
