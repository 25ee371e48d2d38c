#version 450
// sky_cube_capture: the sky view LUT drawn into the capture cube, 256 x 256 x 6, for image-based
// lighting: each texel is the LUT along its direction times sun_illuminance (the light's colour at
// unit intensity; the sky feature applies the intensity). The sun disk is left out, as the main
// light carries it.
#include "qv_cube.glsl"
#include "qv_atmosphere.glsl"

#ifdef QV_COMPUTE
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 0, std140) uniform _SkyParams {
    QvAtmosphere atmo;
};
layout(set = 2, binding = 32) uniform texture2D sky_view_lut;
layout(set = 2, binding = 97) uniform sampler linear_clamp;
layout(set = 0, binding = 64, rgba16f) uniform writeonly image2DArray out_cube;

void main() {
    ivec3 id = ivec3(gl_GlobalInvocationID);
    const int size = 256;
    if (id.x >= size || id.y >= size) return;
    vec3 d = normalize(qv_cube_direction(id.z, (vec2(id.xy) + 0.5) / float(size)));
    vec3 sky = textureLod(sampler2D(sky_view_lut, linear_clamp), qv_atmo_sky_view_uv(d), 0.0).rgb;
    imageStore(out_cube, id, vec4(sky * atmo.sun_illuminance, 1.0));
}
#endif
