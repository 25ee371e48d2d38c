#version 450
// clouds_generate_turbulence: the 128 x 128 tiling turbulence map, once.
//
// The formula we chose: rg two independent value fbms of 3 octaves from 8 cells (a displacement
// in -1..1 once remapped), b their length, a = 1.

#ifdef QV_COMPUTE
layout(local_size_x = 4, local_size_y = 4) in;
#include "qv_clouds_noise.glsl"
layout(set = 0, binding = 64, rgba8) uniform writeonly image2D out_plane;

void main() {
    ivec2 id = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(id, ivec2(size)))) return;
    vec2 uv = (vec2(id) + 0.5) / float(size);
    float x = qv_value_fbm(vec3(uv * 8.0, 1.0), 8, 3);
    float y = qv_value_fbm(vec3(uv * 8.0, 5.0), 8, 3);
    vec2 d = vec2(x, y) * 2.0 - 1.0;
    imageStore(out_plane, id, vec4(x, y, clamp(length(d), 0.0, 1.0), 1.0));
}
#endif
