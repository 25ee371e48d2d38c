#version 450
// sky_aerial_lut: the aerial perspective of the view, 1024 x 32: 32 slices of 32 x 32 side by
// side (qv_atmosphere.glsl). Thread (x, y, s) takes the view ray through screen point
// ((x + 0.5) / 32, (y + 0.5) / 32) (rebuilt with the rotation-only inverse view-projection, y up
// in device space with the top row first), marches it from the camera to (s + 1) x km_per_slice
// (s + 2 segments, at most 8: the air along a view's first hundred kilometres changes slowly; cut
// at the ground or the top of the atmosphere; from space only the stretch past the entry into the
// air counts) and
// stores the light scattered in per unit sun illuminance (rgb) and the mean transmittance (a).
#extension GL_EXT_samplerless_texture_functions : require
#define QV_ATMO_SAMPLES 1

#ifdef QV_COMPUTE
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 2, binding = 32) uniform texture2D transmittance_lut;
layout(set = 2, binding = 33) uniform texture2D multi_scattering_lut;
layout(set = 2, binding = 97) uniform sampler linear_clamp;
#include "qv_atmosphere.glsl"
layout(set = 0, binding = 0, std140) uniform _SkyAerialParams {
    QvAtmosphere atmo;
    mat4 inv_view_proj_rot;
    vec3 camera_forward;
    float km_per_slice;
    float slice_count;
    float pad0;
    float pad1;
    float pad2;
};
layout(set = 0, binding = 64, rgba16f) uniform writeonly image2D out_lut;

void main() {
    ivec3 id = ivec3(gl_GlobalInvocationID);
    if (id.x >= 32 || id.y >= 32 || float(id.z) >= slice_count) return;
    vec2 uv = (vec2(id.xy) + 0.5) / 32.0;
    vec4 p = inv_view_proj_rot * vec4(uv.x * 2.0 - 1.0, 1.0 - uv.y * 2.0, 1.0, 1.0);
    vec3 d = normalize(p.xyz / p.w);
    vec3 o = atmo.camera_position;
    float t = (float(id.z) + 1.0) * km_per_slice;
    float t_in, t_out;
    qv_atmo_ray_segment(atmo, o, d, t_in, t_out);
    float len = max(min(t, t_out) - t_in, 0.0);
    float steps = min(float(id.z) + 2.0, 8.0);
    QvAtmoMarch m = qv_atmo_march(atmo, o + d * t_in, d, atmo.sun_direction, len, steps, t_in > 0.0);
    float mean_t = dot(m.transmittance, vec3(1.0 / 3.0));
    imageStore(out_lut, ivec2(id.z * 32 + id.x, id.y), vec4(m.luminance, mean_t));
}
#endif
