#version 450
// env_prefilter_uav: one texel of one face of a prefiltered environment mip: the GGX prefilter of
// qv_ggx_prefilter.glsl at the texel's direction.

#include "qv_cube.glsl"
#include "qv_ggx_prefilter.glsl"

#ifdef QV_COMPUTE
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 0, std140) uniform _Params {
    float roughness;
    int face_size;
    int sample_count;
    int src_face_size;
};
layout(set = 2, binding = 32) uniform textureCube src_cubemap;
layout(set = 2, binding = 97) uniform sampler linear_sampler;
layout(set = 0, binding = 64, rgba16f) uniform writeonly image2DArray dst;

void main() {
    ivec3 id = ivec3(gl_GlobalInvocationID);
    if (id.x >= face_size || id.y >= face_size) return;
    vec3 n = normalize(qv_cube_direction(id.z, (vec2(id.xy) + 0.5) / float(face_size)));
    vec3 c = qv_ggx_prefilter(src_cubemap, linear_sampler, n, roughness, sample_count, src_face_size);
    imageStore(dst, id, vec4(c, 1.0));
}
#endif
