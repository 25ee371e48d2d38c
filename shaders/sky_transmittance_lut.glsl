#version 450
// sky_transmittance_lut: the atmosphere's transmittance to its top, 256 x 64. Texel (x, y) stands
// for a radius and a zenith cosine: v = (y + 0.5) / 64 runs with the distance to the horizon
// from the ground (v 0) to the top of the atmosphere (v 1), u = (x + 0.5) / 256 with the distance
// to the top along the ray from its shortest (straight up) to the ray grazing the ground, so that
// only rays reaching the top are stored and texels crowd near the horizon, where transmittance
// changes fastest. The optical depth is summed over 40 segments spaced quadratically along the
// ray (denser where the air is thick), each at its midpoint, the same rule as the CPU's
// sky_atmosphere_transmittance.

#include "qv_atmosphere.glsl"

#ifdef QV_COMPUTE
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 0, std140) uniform _SkyParams {
    QvAtmosphere atmo;
};
layout(set = 0, binding = 64, rgba16f) uniform writeonly image2D out_lut;

const int STEPS = 40;

void main() {
    ivec2 id = ivec2(gl_GlobalInvocationID.xy);
    vec2 uv = (vec2(id) + 0.5) / vec2(256.0, 64.0);
    float big_h = sqrt(max(atmo.top_radius * atmo.top_radius - atmo.bottom_radius * atmo.bottom_radius, 0.0));
    float rho = big_h * uv.y;
    float r = sqrt(rho * rho + atmo.bottom_radius * atmo.bottom_radius);
    float d_min = atmo.top_radius - r, d_max = rho + big_h;
    float d = d_min + uv.x * (d_max - d_min);
    float mu = d == 0.0 ? 1.0 : clamp((big_h * big_h - rho * rho - d * d) / (2.0 * r * d), -1.0, 1.0);
    // The ray reaches the top at length d by construction; taken again from r and mu as the CPU
    // takes it, so that both sum the same segments.
    d = -r * mu + sqrt(max(r * r * (mu * mu - 1.0) + atmo.top_radius * atmo.top_radius, 0.0));
    vec3 depth = vec3(0.0);
    float t0 = 0.0;
    for (int i = 1; i <= STEPS; i++) {
        float s = float(i) / float(STEPS);
        float t1 = d * s * s;
        float tm = 0.5 * (t0 + t1);
        // (r - bottom) plus the radius's growth along the ray: no cancellation of two large radii.
        float grow = tm * (tm + 2.0 * r * mu);
        float h = (r - atmo.bottom_radius) + grow / (sqrt(max(r * r + grow, 0.0)) + r);
        depth += qv_atmo_medium(atmo, h).extinction * (t1 - t0);
        t0 = t1;
    }
    imageStore(out_lut, id, vec4(exp(-depth), 1.0));
}
#endif
