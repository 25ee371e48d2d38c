#version 450
// anim_pose_flat_compose: each palette matrix of a rig above 256 joints from the flat scratch:
// the joint's local matrix with every ancestor's multiplied on the left up to the root, the
// armature on the left and the inverse bind on the right.
#ifdef QV_COMPUTE
#include "qv_anim_flat.glsl"
layout(set = 1, binding = 36, std430) readonly buffer scratch_buffer {
    uint scratch[];
};
layout(set = 1, binding = 64, std430) writeonly buffer palette_buffer {
    uint palette[];
};
#define ANIM_OUT palette
#include "qv_anim.glsl"

AnimMat scratch_mat(uint element) {
    uint at = element * 12u;
    return AnimMat(uintBitsToFloat(uvec4(scratch[at], scratch[at + 1u], scratch[at + 2u], scratch[at + 3u])),
                   uintBitsToFloat(uvec4(scratch[at + 4u], scratch[at + 5u], scratch[at + 6u], scratch[at + 7u])),
                   uintBitsToFloat(uvec4(scratch[at + 8u], scratch[at + 9u], scratch[at + 10u], scratch[at + 11u])));
}

void main() {
    uint t = anim_group_index() * 64u + gl_LocalInvocationID.x;
    uint P = flat_palette_size, n = flat_joint_count, rig = flat_rig_words;
    uint k = t / P, m = t % P;
    if (k >= meta[flat_rig_slot]) return;
    uint entry = list[flat_first + k], entity = entry & 0x7FFFFFFFu;
    AnimMat out_m = anim_mat_identity();
    if (anim_any_weight(entity, flat_now)) {
        uint a = m < n ? m : words[words[rig + 6u] + (m - n)];
        AnimMat model = scratch_mat(k * n + a);
        int p = int(words[words[rig + 3u] + a]);
        // A parent chain is at most n long; the bound keeps a damaged table from looping.
        for (uint steps = 0u; p >= 0 && steps < n; steps++) {
            model = anim_mat_mul(scratch_mat(k * n + uint(p)), model);
            p = int(words[words[rig + 3u] + uint(p)]);
        }
        model = anim_mat_mul(anim_mat_at(rig + 9u), model);
        uint inverse = m < n ? words[rig + 5u] + 12u * m : words[rig + 7u] + 12u * (m - n);
        out_m = anim_mat_mul(model, anim_mat_at(inverse));
    }
    uint offset = entities[entity * ANIM_STATE_WORDS + 1u];
    anim_store_mat(flat_current_base + offset + m, out_m);
    if ((entry >> 31u) != 0u && flat_double_buffer != 0u) anim_store_mat(flat_previous_base + offset + m, out_m);
}
#endif
