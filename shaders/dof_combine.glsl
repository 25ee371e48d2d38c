#version 450
// dof_combine: the output of the tiles to blur: the sharp colour, the far layer over it by the
// pixel's far CoC, the near layer over both by its coverage (qv_dof.glsl has the weights). The
// layers are read bilinearly within the tile's own half pixels; a far read without coverage
// falls back to pyramid level 0.
#extension GL_EXT_samplerless_texture_functions : require

#ifdef QV_COMPUTE
layout(local_size_x = 8, local_size_y = 8) in;
#define DOF_TILE_LIST 1
#define DOF_READS_COLOUR 1
#define DOF_WRITES_OUTPUT 1
#include "qv_dof.glsl"
layout(set = 2, binding = 33) uniform texture2D coc_tex;
layout(set = 2, binding = 34) uniform texture2D tiles_dilated;
layout(set = 2, binding = 35) uniform texture2D color_mips;
layout(set = 2, binding = 36) uniform texture2D far_tex;
layout(set = 2, binding = 37) uniform texture2D near_tex;

void main() {
    uvec2 tile = dof_tile_of(entries[gl_WorkGroupID.x]);
    ivec2 p = ivec2(tile * 8u + gl_LocalInvocationID.xy);
    if (p.x >= int(size.x) || p.y >= int(size.y)) return;
    vec4 sharp = DOF_COLOUR(p);
    float c = texelFetch(coc_tex, p, 0).r;
    if (floatBitsToUint(misc.y) != 0u) {
        DOF_STORE(p, dof_debug_colour(c));
        return;
    }
    vec2 range_of_tile = texelFetch(tiles_dilated, ivec2(tile), 0).xy;
    vec4 result = sharp;
    if (max(-range_of_tile.x, range_of_tile.y) >= 0.5) {
        ivec2 lo = ivec2(tile * 4u), hi = min(lo + 3, ivec2(size.zw) - 1);
        vec2 pos = (vec2(p) + 0.5) * 0.5;
        float far_weight = smoothstep(0.5, 1.5, -c);
        if (far_weight > 0.0) {
            vec4 f;
            DOF_BILINEAR(far_tex, pos, 0, lo, hi, f);
            if (!(f.a > 0.0)) DOF_BILINEAR(color_mips, pos, 0, lo, hi, f);
            result.rgb = mix(result.rgb, f.rgb, far_weight);
        }
        vec4 n;
        DOF_BILINEAR(near_tex, pos, 0, lo, hi, n);
        if (n.a > 0.0) result.rgb = mix(result.rgb, n.rgb, min(n.a, 1.0));
    }
    DOF_STORE(p, result);
}
#endif
