#version 450
// anim_scatter: this frame's uploaded records into place: state records (slot, 36 words) into
// the entity table, bounds records (slot, 8 words) into the cull table; a fresh entity's history
// word is reset to "never visible".
#ifdef QV_COMPUTE
layout(local_size_x = 64) in;
layout(set = 0, binding = 0, std140) uniform _AnimScatterParams {
    uint scatter_states, scatter_bounds, scatter_pad0, scatter_pad1;
};
layout(set = 1, binding = 32, std430) readonly buffer updates_buffer {
    uint updates[];
};
layout(set = 1, binding = 64, std430) writeonly buffer entities_buffer {
    uint entities[];
};
layout(set = 1, binding = 65, std430) writeonly buffer cull_buffer {
    uint cull[];
};
layout(set = 1, binding = 66, std430) writeonly buffer history_buffer {
    uint history[];
};

void main() {
    uint i = gl_GlobalInvocationID.x;
    if (i < scatter_states) {
        uint at = i * 37u, slot = updates[at];
        for (uint w = 0u; w < 36u; w++) entities[slot * 36u + w] = updates[at + 1u + w];
        return;
    }
    uint j = i - scatter_states;
    if (j >= scatter_bounds) return;
    uint at = scatter_states * 37u + j * 9u, slot = updates[at];
    for (uint w = 0u; w < 8u; w++) cull[slot * 8u + w] = updates[at + 1u + w];
    if ((updates[at + 8u] & 2u) != 0u) history[slot] = 0xFFFFFFFFu;
}
#endif
