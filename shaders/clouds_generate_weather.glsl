#version 450
// clouds_generate_weather: mip 0 of the 512 x 512 tiling weather map, once.
//
// The formula we chose: r (coverage) = value fbm of 5 octaves from 8 cells across the map
// stretched to 0..1 around its middle (clamp((fbm - 0.5) * 2.2 + 0.5, 0, 1)); g a second fbm
// (cloud type, free for the shaders), b the 2D Worley noise of 16 cells, a = 1.

#ifdef QV_COMPUTE
layout(local_size_x = 8, local_size_y = 8) in;
#include "qv_clouds_noise.glsl"
layout(set = 0, binding = 64, rgba8) uniform writeonly image2D out_plane;

void main() {
    ivec2 id = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(id, ivec2(size)))) return;
    vec2 uv = (vec2(id) + 0.5) / float(size);
    float f = qv_value_fbm(vec3(uv * 8.0, 0.0), 8, 5);
    float g = qv_value_fbm(vec3(uv * 4.0, 3.0), 4, 3);
    float w = qv_worley(vec3(uv * 16.0, 0.0), 16, true);
    imageStore(out_plane, id, vec4(clamp((f - 0.5) * 2.2 + 0.5, 0.0, 1.0), g, w, 1.0));
}
#endif
