#version 450
// sky_view_lut: the sky around the camera per unit sun illuminance, a latitude-longitude map in
// world axes (qv_atmosphere.glsl), 192 x 108 (96 x 50 at the low quality). Each texel marches its
// direction from the camera (or, from space, where the ray enters the air) to the ground or the
// top of the atmosphere, and is black where it misses the air; the segment count grows
// with the ray's length from sky_view_min_spp (rays of 0 km) to sky_view_max_spp (150 km and
// more), spaced quadratically. The sun disk is not in the LUT: the material adds it.
#extension GL_EXT_samplerless_texture_functions : require
#define QV_ATMO_SAMPLES 1

#ifdef QV_COMPUTE
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 2, binding = 32) uniform texture2D transmittance_lut;
layout(set = 2, binding = 33) uniform texture2D multi_scattering_lut;
layout(set = 2, binding = 97) uniform sampler linear_clamp;
#include "qv_atmosphere.glsl"
layout(set = 0, binding = 0, std140) uniform _SkyParams {
    QvAtmosphere atmo;
};
layout(set = 0, binding = 64, rgba16f) uniform writeonly image2D out_lut;

void main() {
    ivec2 id = ivec2(gl_GlobalInvocationID.xy);
    ivec2 size = ivec2(atmo.sky_view_size);
    if (id.x >= size.x || id.y >= size.y) return;
    vec3 d = qv_atmo_sky_view_direction((vec2(id) + 0.5) / vec2(size));
    vec3 o = atmo.camera_position;
    float t_in, t_out;
    qv_atmo_ray_segment(atmo, o, d, t_in, t_out);
    float len = t_out - t_in;
    float steps = floor(mix(atmo.sky_view_min_spp, atmo.sky_view_max_spp, clamp(len / 150.0, 0.0, 1.0)));
    QvAtmoMarch m = qv_atmo_march(atmo, o + d * t_in, d, atmo.sun_direction, len, steps, t_in > 0.0);
    imageStore(out_lut, id, vec4(m.luminance, 1.0));
}
#endif
