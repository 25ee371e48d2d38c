#version 450
// clouds_bsm: the clouds' beer shadow map, cascades side by side (cascade k in columns k x size ..
// (k + 1) x size - 1): per texel the sun ray through the shadow-casting layers, stored as
// r = the distance from where the ray enters the top of those layers to the first cloud, g = the
// mean extinction from there to the last cloud, b = the whole optical depth, a = 1.
//
// The formula we chose:
// - Texel (x, y) of cascade k is device (x, y) = ((texel + 0.5) / size) x 2 - 1 on the cascade's
//   middle plane (depth 0.5), taken back through inv_light_view_proj[k] to a camera-relative
//   point; cloud space adds the camera (flat ground, as the shadow map).
// - The ray runs from the top (shadow_top) down to the bottom (shadow_bottom) along -sun; its
//   length L = (top - bottom) / max(sun y, 0.05). Steps of clamp(L / max_iterations, min_step,
//   max_step), at most max_iterations, sampled at their middles with the shape noise; empty air
//   is crossed at twice the step.
// - front = the first dense step's start; back = the last dense step's end, pushed out by
//   (tail_scale - 1) / 2 of a step (the midpoint sample stands for its whole step); mean =
//   optical depth / (back - front). A reader at distance t below the top takes
//   min(optical depth, mean x max(t - front, 0)).

#ifdef QV_COMPUTE
layout(local_size_x = 8, local_size_y = 8) in;
#include "qv_clouds.glsl"
layout(set = 0, binding = 0, std140) uniform _CloudsBsmParams {
    QvClouds clouds;
    mat4 inv_light_view_proj[4];
    int cascade_count;
    int size;
    float shadow_top;
    float shadow_bottom;
    int max_iterations;
    float min_step;
    float max_step;
    float tail_scale;
};
layout(set = 0, binding = 64, rgba16f) uniform writeonly image2D out_bsm;
#define QV_CLOUDS_TEXTURES 1
#include "qv_clouds.glsl"

void main() {
    ivec2 id = ivec2(gl_GlobalInvocationID.xy);
    if (id.x >= size * cascade_count || id.y >= size) return;
    int k = id.x / size;
    vec2 ndc = (vec2(id.x - k * size, id.y) + 0.5) / float(size) * 2.0 - 1.0;
    vec4 h = inv_light_view_proj[k] * vec4(ndc, 0.5, 1.0);
    vec3 rel = h.xyz / h.w;
    float cam_h = clouds.camera.y - clouds.bottom_radius;
    vec3 p = vec3(clouds.camera.x + rel.x, cam_h + rel.y, clouds.camera.z + rel.z);
    vec3 sun = clouds.sun_direction;
    float s = max(sun.y, 0.05);
    float top = shadow_top - clouds.bottom_radius, bottom = shadow_bottom - clouds.bottom_radius;
    float len = max(top - bottom, 0.0) / s;
    // The ray's entry at the top, moving down along -sun.
    vec3 entry = p + sun * ((top - p.y) / s);
    float step_len = clamp(len / float(max(max_iterations, 1)), min_step, max_step);
    int n = min(int(ceil(len / step_len)), max_iterations);
    float depth = 0.0, front = -1.0, back = 0.0;
    float ext = qv_clouds_extinction_scale(clouds);
    float t = 0.0;
    for (int i = 0; i < n && t < len; i++) {
        float d = qv_clouds_density(clouds, entry - sun * (t + 0.5 * step_len), 0.0, 1, true);
        if (d <= 0.0) {
            t += 2.0 * step_len;  // empty air at twice the step
            continue;
        }
        if (front < 0.0) front = t;
        back = t + step_len + 0.5 * (tail_scale - 1.0) * step_len;
        depth += ext * d * step_len;
        t += step_len;
    }
    if (front < 0.0) {
        imageStore(out_bsm, id, vec4(len, 0.0, 0.0, 1.0));
        return;
    }
    imageStore(out_bsm, id, vec4(front, depth / max(back - front, 1e-3), depth, 1.0));
}
#endif
