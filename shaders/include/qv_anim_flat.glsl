// qv_anim_flat.glsl: the uniforms and buffers of the two pose programs of rigs above 256 joints.
// Thread t of the dispatch serves entity position t / P of the rig slot's range and palette
// element t mod P (P = palette_size).
layout(local_size_x = 64) in;
layout(set = 0, binding = 0, std140) uniform _AnimFlatParams {
    float flat_now;
    uint flat_current_base, flat_previous_base, flat_double_buffer;
    uint flat_rig_words, flat_rig_slot, flat_first, flat_joint_count;
    uint flat_palette_size, flat_pad0, flat_pad1, flat_pad2;
};
#include "qv_anim_inputs.glsl"
