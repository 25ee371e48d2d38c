#version 450
// dof_combine: the output of the tiles to blur: the sharp colour, the far layer over it by the
// pixel's far CoC, the near layer over both by its coverage (qv_dof.glsl has the weights). The
// layers are read bilinearly (through the sampler) within the tile's own half pixels; a far read
// without coverage falls back to pyramid level 0.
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
layout(set = 2, binding = 97) uniform sampler linear_clamp;

// The bilinear value of a layer at `pos` (half pixels) from the texels in [lo, hi] only: the
// position clamped half a texel inside the range touches no texel outside it.
vec4 layer_at(texture2D layer, vec2 pos, ivec2 lo, ivec2 hi) {
    vec2 at = clamp(pos, vec2(lo) + 0.5, vec2(hi) + 0.5);
    return textureLod(sampler2D(layer, linear_clamp), at * size_rcp.zw, 0.0);
}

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
            vec4 f = layer_at(far_tex, pos, lo, hi);
            if (!(f.a > 0.0)) f = layer_at(color_mips, pos, lo, hi);
            result.rgb = mix(result.rgb, f.rgb, far_weight);
        }
        vec4 n = layer_at(near_tex, pos, lo, hi);
        if (n.a > 0.0) result.rgb = mix(result.rgb, n.rgb, min(n.a, 1.0));
    }
    DOF_STORE(p, result);
}
#endif
