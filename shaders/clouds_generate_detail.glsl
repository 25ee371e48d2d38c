#version 450
// clouds_generate_detail: the 32^3 tiling detail noise, once.
//
// The formula we chose: r = 0.625 w4 + 0.25 w8 + 0.125 w16 of Worley noises of 4, 8 and 16
// cells across the volume; g, b, a the three octaves alone.

#ifdef QV_COMPUTE
layout(local_size_x = 4, local_size_y = 4, local_size_z = 4) in;
#include "qv_clouds_noise.glsl"
layout(set = 0, binding = 64, rgba8) uniform writeonly image3D out_volume;

void main() {
    ivec3 id = ivec3(gl_GlobalInvocationID);
    if (any(greaterThanEqual(id, ivec3(size)))) return;
    vec3 uvw = (vec3(id) + 0.5) / float(size);
    float w4 = qv_worley(uvw * 4.0, 4, false);
    float w8 = qv_worley(uvw * 8.0, 8, false);
    float w16 = qv_worley(uvw * 16.0, 16, false);
    imageStore(out_volume, id, vec4(0.625 * w4 + 0.25 * w8 + 0.125 * w16, w4, w8, w16));
}
#endif
