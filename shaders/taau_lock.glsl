#version 450
// taau_lock: thin features, a pixel brighter or darker than all 8 neighbours by a tenth of the
// neighbourhood's luminance range, get a lock (1) the resolve holds history for; it also clears
// this pixel's reconstructed previous depth, read by the depth clip before it, for the next frame.
#ifdef QV_COMPUTE
#include "qv_taau.glsl"
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 0, std140) uniform _TaauLockParams {
    uvec2 render_size;
    uint view;
};
layout(set = 2, binding = 32) uniform TAAU_TEXTURE prepared_tex;
layout(set = 1, binding = 64, std430) buffer taau_recon_prev_depth {
    uint recon[];
};
layout(set = 0, binding = 64, r32f) uniform writeonly TAAU_IMAGE new_locks;

void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    ivec2 size = ivec2(render_size);
    if (p.x >= size.x || p.y >= size.y) return;
    float c = taau_luma(TAAU_FETCH(prepared_tex, p, 0).rgb);
    float lo = 1e30, hi = -1e30;
    for (int y = -1; y <= 1; y++)
        for (int x = -1; x <= 1; x++) {
            if (x == 0 && y == 0) continue;
            float l = taau_luma(TAAU_FETCH(prepared_tex, clamp(p + ivec2(x, y), ivec2(0), size - 1), 0).rgb);
            lo = min(lo, l);
            hi = max(hi, l);
        }
    float margin = 0.1 * (max(hi, c) - min(lo, c));
    float lock = margin > 0.0 && (c > hi + margin || c < lo - margin) ? 1.0 : 0.0;
    TAAU_STORE(new_locks, p, vec4(lock, 0.0, 0.0, 0.0));
    recon[view * uint(size.x * size.y) + uint(p.y * size.x + p.x)] = 0u;
}
#endif
