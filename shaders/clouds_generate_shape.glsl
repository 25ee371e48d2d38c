#version 450
// clouds_generate_shape: the 128^3 tiling shape noise (qv_clouds_noise.glsl), once.
//
// The formula we chose: r = clamp(0.6 fbm + 0.6 w8 - 0.2, 0, 1), fbm the value fbm of 4 octaves
// from 4 cells across the volume and w8 the Worley noise of 8 cells (soft-edged billows);
// g, b, a the Worley noises of 8, 16 and 32 cells.

#ifdef QV_COMPUTE
layout(local_size_x = 4, local_size_y = 4, local_size_z = 4) in;
#include "qv_clouds_noise.glsl"
layout(set = 0, binding = 64, rgba8) uniform writeonly image3D out_volume;

void main() {
    ivec3 id = ivec3(gl_GlobalInvocationID);
    if (any(greaterThanEqual(id, ivec3(size)))) return;
    vec3 uvw = (vec3(id) + 0.5) / float(size);
    float fbm = qv_value_fbm(uvw * 4.0, 4, 4);
    float w8 = qv_worley(uvw * 8.0, 8, false);
    float w16 = qv_worley(uvw * 16.0, 16, false);
    float w32 = qv_worley(uvw * 32.0, 32, false);
    float r = clamp(fbm * 0.6 + w8 * 0.6 - 0.2, 0.0, 1.0);
    imageStore(out_volume, id, vec4(r, w8, w16, w32));
}
#endif
