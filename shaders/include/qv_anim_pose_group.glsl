// qv_anim_pose_group.glsl: the pose program of rigs up to 256 joints, several instances per group
// (ANIM_GROUP threads; the including file sets it). Thread t serves instance t / n and joint
// t mod n; local matrices sit in group-shared rows, composed level by level of joint depth, then
// every palette matrix (joints, then skin binds) is written with its inverse bind.
layout(local_size_x = ANIM_GROUP) in;
layout(set = 0, binding = 0, std140) uniform _AnimPoseParams {
    float pose_now;
    uint pose_current_base, pose_previous_base, pose_double_buffer;
    uint pose_rig_words, pose_rig_slot, pose_first, pose_group_instances;
    uint pose_joint_count, pose_palette_size, pose_max_depth, pose_pad0;
};
#include "qv_anim_inputs.glsl"
layout(set = 1, binding = 64, std430) writeonly buffer palette_buffer {
    uint palette[];
};
#define ANIM_OUT palette
#include "qv_anim.glsl"

shared vec4 rows0[ANIM_GROUP];
shared vec4 rows1[ANIM_GROUP];
shared vec4 rows2[ANIM_GROUP];

void main() {
    uint t = gl_LocalInvocationID.x, n = pose_joint_count, rig = pose_rig_words;
    uint i = t / n, j = t % n;
    uint position = anim_group_index() * pose_group_instances + i;
    bool serving = i < pose_group_instances && position < meta[pose_rig_slot];
    uint entry = serving ? list[pose_first + position] : 0u;
    uint entity = entry & 0x7FFFFFFFu;
    AnimLocal local;
    local.W = 0.0;
    local.m = anim_mat_identity();
    if (serving) local = anim_local_pose(entity, rig, j, pose_now);
    rows0[t] = local.m.r0, rows1[t] = local.m.r1, rows2[t] = local.m.r2;
    int parent = serving ? int(words[words[rig + 3u] + j]) : -1;
    uint depth = serving ? words[words[rig + 4u] + j] : 0xFFFFFFFFu;
    AnimMat armature = anim_mat_at(rig + 9u);
    for (uint d = 0u; d <= pose_max_depth; d++) {
        barrier();
        AnimMat model;
        bool mine = serving && depth == d;
        if (mine) {
            AnimMat p = armature;
            if (parent >= 0) {
                uint at = i * n + uint(parent);
                p = AnimMat(rows0[at], rows1[at], rows2[at]);
            }
            model = anim_mat_mul(p, AnimMat(rows0[t], rows1[t], rows2[t]));
        }
        barrier();
        if (mine) rows0[t] = model.r0, rows1[t] = model.r1, rows2[t] = model.r2;
    }
    barrier();
    if (!serving) return;
    uint offset = entities[entity * ANIM_STATE_WORDS + 1u];
    bool reset = (entry >> 31u) != 0u && pose_double_buffer != 0u;
    for (uint m = j; m < pose_palette_size; m += n) {
        AnimMat out_m = anim_mat_identity();
        if (local.W > 0.0) {
            uint joint = m < n ? m : words[words[rig + 6u] + (m - n)];
            uint inverse = m < n ? words[rig + 5u] + 12u * m : words[rig + 7u] + 12u * (m - n);
            uint at = i * n + joint;
            out_m = anim_mat_mul(AnimMat(rows0[at], rows1[at], rows2[at]), anim_mat_at(inverse));
        }
        anim_store_mat(pose_current_base + offset + m, out_m);
        if (reset) anim_store_mat(pose_previous_base + offset + m, out_m);
    }
}
