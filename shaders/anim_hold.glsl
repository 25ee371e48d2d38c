#version 450
// anim_hold: entities skipped this frame keep last frame's results: their palette rows (when the
// palette is double-buffered) and morph weights are copied from the previous half into the
// current one. One group per hold-list entry.
#ifdef QV_COMPUTE
layout(local_size_x = 64) in;
layout(set = 0, binding = 0, std140) uniform _AnimHoldParams {
    uint hold_current_base, hold_previous_base, hold_max_rigs, hold_max_entities;
    uint hold_double_buffer, hold_weights_current, hold_weights_previous, hold_pad0;
};
#include "qv_anim_inputs.glsl"
layout(set = 1, binding = 64, std430) buffer palette_buffer {
    vec4 palette_rows[];
};
layout(set = 1, binding = 65, std430) buffer weights_buffer {
    float weights[];
};
#include "qv_anim.glsl"

void main() {
    uint k = anim_group_index();
    if (k >= meta[hold_max_rigs]) return;
    uint entity = list[hold_max_entities + k];
    uint state = entity * ANIM_STATE_WORDS;
    uint rig = entities[state + 2u], offset = entities[state + 1u], map = entities[state + 3u];
    if (hold_double_buffer != 0u) {
        uint rows = words[rig + 1u] * 3u;
        for (uint r = gl_LocalInvocationID.x; r < rows; r += 64u)
            palette_rows[(hold_current_base + offset) * 3u + r] = palette_rows[(hold_previous_base + offset) * 3u + r];
    }
    if (map == ANIM_NONE) return;
    uint count = words[map] * words[rig + 21u];
    for (uint i = gl_LocalInvocationID.x; i < count; i += 64u) {
        uint index = words[map + 1u + i];
        if (index != ANIM_NONE) weights[hold_weights_current + index] = weights[hold_weights_previous + index];
    }
}
#endif
