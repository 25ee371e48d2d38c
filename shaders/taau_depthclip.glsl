#version 450
// taau_depthclip: disocclusion from the reconstructed previous depth, the prepared colour, the
// dilated reactive mask and the per-pixel count of accumulated frames (qv_taau.glsl has the
// formulas). prepared = {HDR colour, disoccluded}; dilated_reactive = {reactive, disoccluded};
// accumulation = frames since the pixel was last disoccluded or reset, at most 32.
#ifdef QV_COMPUTE
#include "qv_taau.glsl"
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 0, std140) uniform _TaauDepthClipParams {
    uvec2 render_size;
    float near_plane;
    float far_plane;
    float tan_scale;
    // Two floats, not a vec2: std140 aligns a vec2 to 8 bytes, which would move reset and view
    // off the words the pass writes them in.
    float output_width;
    float output_height;
    uint reset;
    uint view;
};
layout(set = 1, binding = 32, std430) readonly buffer taau_recon_prev_depth {
    uint recon[];
};
layout(set = 2, binding = 32) uniform TAAU_TEXTURE colour_tex;
layout(set = 2, binding = 33) uniform TAAU_TEXTURE dilated_tex;
layout(set = 2, binding = 34) uniform TAAU_TEXTURE motion_tex;
layout(set = 2, binding = 35) uniform TAAU_TEXTURE reactive_tex;
layout(set = 2, binding = 36) uniform TAAU_TEXTURE previous_dilated_tex;
layout(set = 2, binding = 37) uniform TAAU_TEXTURE previous_accumulation_tex;
layout(set = 0, binding = 64, rgba16f) uniform writeonly TAAU_IMAGE prepared;
layout(set = 0, binding = 65, rgba8) uniform writeonly TAAU_IMAGE dilated_reactive;
layout(set = 0, binding = 66, r32f) uniform writeonly TAAU_IMAGE accumulation;

void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    ivec2 size = ivec2(render_size);
    if (p.x >= size.x || p.y >= size.y) return;
    vec4 dil = TAAU_FETCH(dilated_tex, p, 0);
    vec2 uv = (vec2(p) + 0.5) / vec2(size);
    vec2 prev_uv = taau_previous_uv(uv, dil.xy);
    ivec2 q = ivec2(floor(prev_uv * vec2(size)));
    bool inside = all(greaterThanEqual(q, ivec2(0))) && all(lessThan(q, size));
    float disoccluded = 1.0;
    float frames = 1.0;
    if (reset == 0u && inside) {
        float before = TAAU_FETCH(previous_dilated_tex, q, 0).z;
        float now = uintBitsToFloat(recon[view * uint(size.x * size.y) + uint(q.y * size.x + q.x)]);
        disoccluded = taau_disoccluded(before, now, dil.z);
        if (disoccluded == 0.0) frames = min(TAAU_FETCH(previous_accumulation_tex, q, 0).r + 1.0, 32.0);
    }
    float r = TAAU_FETCH(reactive_tex, p, 0).r;
    TAAU_STORE(prepared, p, vec4(TAAU_FETCH(colour_tex, p, 0).rgb, disoccluded));
    TAAU_STORE(dilated_reactive, p, vec4(r, disoccluded, 0.0, 0.0));
    TAAU_STORE(accumulation, p, vec4(frames, 0.0, 0.0, 0.0));
}
#endif
