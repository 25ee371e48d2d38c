#version 450
// taau_scatter: the reconstructed previous depth and the dilated motion and depth of each render
// pixel (qv_taau.glsl has the formulas).
#ifdef QV_COMPUTE
#include "qv_taau.glsl"
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 0, std140) uniform _TaauScatterParams {
    uvec2 render_size;
    vec2 output_size;
    uint view;
};
layout(set = 2, binding = 32) uniform TAAU_TEXTURE depth_tex;
layout(set = 2, binding = 33) uniform TAAU_TEXTURE motion_tex;
layout(set = 1, binding = 64, std430) buffer taau_recon_prev_depth {
    uint recon[];
};
layout(set = 0, binding = 64, rgba16f) uniform writeonly TAAU_IMAGE dilated;

void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    ivec2 size = ivec2(render_size);
    if (p.x >= size.x || p.y >= size.y) return;
    float nearest = -1.0;
    ivec2 at = p;
    for (int y = -1; y <= 1; y++)
        for (int x = -1; x <= 1; x++) {
            ivec2 q = clamp(p + ivec2(x, y), ivec2(0), size - 1);
            float d = TAAU_FETCH(depth_tex, q, 0).r;
            if (d > nearest) {
                nearest = d;
                at = q;
            }
        }
    vec2 motion = TAAU_FETCH(motion_tex, at, 0).rg;
    TAAU_STORE(dilated, p, vec4(motion, nearest, 1.0));
    vec2 uv = (vec2(p) + 0.5) / vec2(size);
    ivec2 prev = ivec2(floor(taau_previous_uv(uv, motion) * vec2(size)));
    if (prev.x >= 0 && prev.y >= 0 && prev.x < size.x && prev.y < size.y) {
        float own = TAAU_FETCH(depth_tex, p, 0).r;
        uint base = view * uint(size.x * size.y);
        atomicMax(recon[base + uint(prev.y * size.x + prev.x)], floatBitsToUint(max(own, 0.0)));
    }
}
#endif
