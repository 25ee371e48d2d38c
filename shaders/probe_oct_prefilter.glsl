#version 450
// probe_oct_prefilter: one level of a probe's atlas tile. Texel (x, y) of the m x m tile level
// (pitch m) takes its octahedral direction (qv_probe_oct.glsl; the border continues the map
// across its edges) and is the scratch cube prefiltered there for the level's GGX roughness
// (qv_ggx_prefilter.glsl), or read straight at mip 0 for the sharp level (`direct`).
#include "qv_ggx_prefilter.glsl"
#include "qv_probe_oct.glsl"

#ifdef QV_COMPUTE
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 0, std140) uniform _ProbeOctParams {
    ivec2 tile_origin;
    int pitch;
    int sample_count;
    vec2 border_size;  // border / tile, 1 - 2 border / tile
    float roughness;
    int src_face_size;
    int direct;
    int pad0;
    int pad1;
    int pad2;
};
layout(set = 2, binding = 32) uniform textureCube src_cube;
layout(set = 2, binding = 97) uniform sampler linear_sampler;
layout(set = 0, binding = 64, rgba16f) uniform writeonly image2D dst;

void main() {
    ivec2 id = ivec2(gl_GlobalInvocationID.xy);
    if (id.x >= pitch || id.y >= pitch) return;
    vec2 uv = qv_probe_oct_wrap((vec2(id) + 0.5) / float(pitch), border_size.x, border_size.y);
    vec3 n = qv_probe_oct_decode(uv);
    vec3 c = direct != 0 ? textureLod(samplerCube(src_cube, linear_sampler), n, 0.0).rgb
                         : qv_ggx_prefilter(src_cube, linear_sampler, n, roughness, sample_count, src_face_size);
    imageStore(dst, tile_origin + id, vec4(c, 1.0));
}
#endif
