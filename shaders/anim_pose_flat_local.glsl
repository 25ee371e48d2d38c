#version 450
// anim_pose_flat_local: the blended local matrix of every joint of every listed entity of a rig
// above 256 joints, into the flat scratch at element k x n + joint.
#ifdef QV_COMPUTE
#include "qv_anim_flat.glsl"
layout(set = 1, binding = 64, std430) writeonly buffer scratch_buffer {
    uint scratch[];
};
#define ANIM_OUT scratch
#include "qv_anim.glsl"

void main() {
    uint t = anim_group_index() * 64u + gl_LocalInvocationID.x;
    uint P = flat_palette_size, n = flat_joint_count;
    uint k = t / P, m = t % P;
    if (k >= meta[flat_rig_slot] || m >= n) return;
    uint entity = list[flat_first + k] & 0x7FFFFFFFu;
    anim_store_mat(k * n + m, anim_local_pose(entity, flat_rig_words, m, flat_now).m);
}
#endif
