#version 450
// clouds_shadow: the cloud shadow map, a 16384-unit square of the ground around the snapped
// centre, r x r texels: r the transmittance of the sunlight through the shadow-casting layers, g
// their optical depth, b 1 where any such layer covers the column, a 1.
//
// The formula we chose:
// - Texel (i, j) is the ground point (centre + ((i, j) + 0.5) / size x 2 extent - extent) at
//   height 0 (x along i, z along j). Its sun ray climbs from the lowest shadow-casting bottom to
//   the highest top; with the sun's zenith cosine s (at least 0.05) the point at height y sits
//   at xz + sun.xz / s x y and the ray's length per unit of height is 1 / s.
// - volumetric 1: `steps` equal height steps, the density (with noise) taken at each step's
//   middle; optical depth = extinction scale x the sum of density x step / s.
// - volumetric 0: each layer in closed form from its coverage where the ray crosses the layer's
//   middle height: extinction scale x density_scale x coverage x thickness x the profile's mean
//   over 0..1 / s. Without noise both give the same column (the midpoint rule is exact for the
//   default linear profile).
// - The weather map is read at mip 0: the shadow's texels (32 units at 512) are far finer than
//   the weather's.

#ifdef QV_COMPUTE
layout(local_size_x = 8, local_size_y = 8) in;
#include "qv_clouds.glsl"
layout(set = 0, binding = 0, std140) uniform _CloudsShadowParams {
    QvClouds clouds;
    vec2 center;
    float extent;
    int size;
    int volumetric;
    int steps;
    int pad0, pad1;
};
layout(set = 0, binding = 64, rgba16f) uniform writeonly image2D out_shadow;
#define QV_CLOUDS_TEXTURES 1
#include "qv_clouds.glsl"

float profile_mean(int i) {
    float e = clouds.profile_exponents[i];
    float ex = abs(e) > 1e-6 ? (exp(e) - 1.0) / e : 1.0;
    return max(clouds.profile_exp_terms[i] * ex + 0.5 * clouds.profile_linear_terms[i] +
                   clouds.profile_constant_terms[i],
               0.0);
}

void main() {
    ivec2 id = ivec2(gl_GlobalInvocationID.xy);
    if (id.x >= size || id.y >= size) return;
    vec2 ground = center + ((vec2(id) + 0.5) / float(size) * 2.0 - 1.0) * extent;
    vec3 sun = clouds.sun_direction;
    float s = max(sun.y, 0.05);
    vec2 slope = sun.xz / s;
    float lo = 1e30, hi = -1e30;
    for (int i = 0; i < 4; i++)
        if (clouds.shadow_layer_mask[i] > 0.5 && clouds.density_scales[i] > 0.0) {
            lo = min(lo, clouds.min_layer_heights[i]);
            hi = max(hi, clouds.max_layer_heights[i]);
        }
    float depth = 0.0;
    bool covered = false;
    if (hi > lo) {
        if (volumetric != 0) {
            float dh = (hi - lo) / float(max(steps, 1));
            for (int k = 0; k < steps; k++) {
                float y = lo + (float(k) + 0.5) * dh;
                float d = qv_clouds_density(clouds, vec3(ground + slope * y, y).xzy, 0.0, 1, true);
                covered = covered || d > 0.0;
                depth += d * dh / s;
            }
        } else {
            for (int i = 0; i < 4; i++) {
                if (clouds.shadow_layer_mask[i] < 0.5 || clouds.density_scales[i] <= 0.0) continue;
                float y = 0.5 * (clouds.min_layer_heights[i] + clouds.max_layer_heights[i]);
                float cov = qv_clouds_coverage(clouds, i, ground + slope * y, 0.0);
                covered = covered || cov > 0.0;
                float h = clouds.max_layer_heights[i] - clouds.min_layer_heights[i];
                depth += clouds.density_scales[i] * cov * h * profile_mean(i) / s;
            }
        }
        depth *= qv_clouds_extinction_scale(clouds);
    }
    imageStore(out_shadow, id, vec4(exp(-depth), depth, covered ? 1.0 : 0.0, 1.0));
}
#endif
