// physics_joint.cpp: joint bundle sizes and lane upkeep, the gather and scatter of a bundle's bodies,
// and the lane quaternion and tensor arithmetic of the joint kernels.
#include "engine/physics/physics_level.h"

namespace QV_LEVEL_NS {

u32 physics_joint_bundle_size(u32 type) {
    switch (type) {
        case PHYSICS_JOINT_BALL:
            return (u32)sizeof(JointBundle);
        case PHYSICS_JOINT_WELD:
            return (u32)sizeof(JointWeldBundle);
        case PHYSICS_JOINT_HINGE:
            return (u32)sizeof(JointHingeBundle);
        case PHYSICS_JOINT_CONE:
            return (u32)sizeof(JointConeBundle);
        case PHYSICS_JOINT_SWING_TWIST:
            return (u32)sizeof(JointSwingTwistBundle);
        case PHYSICS_JOINT_DRIVE:
            return (u32)sizeof(JointDriveBundle);
        default:
            return 0;
    }
}

void phys_joint_lane_clear(u32 type, JointBundle* bundle, u32 lane) {
    PHYSICS_ASSERT(type < PHYSICS_JOINT_TYPE_COUNT && lane < PHYS_LANES, "phys_joint_lane_clear: no such lane");
    // Every row of every type follows the header back to back, so the lane's word of each row is
    // one stride apart.
    LaneF32* rows = (LaneF32*)&bundle->common;
    for (u32 r = 0; r < PHYSICS_JOINT_LANE_ROWS[type]; r++) rows[r].lane[lane] = 0.0f;
    bundle->common.local_frame_a.w.lane[lane] = 1.0f;
    bundle->common.local_frame_b.w.lane[lane] = 1.0f;
    if (type == PHYSICS_JOINT_CONE || type == PHYSICS_JOINT_SWING_TWIST) {
        // The cone rows sit right after the common block in both types.
        JointConeRows* cone = &((JointConeBundle*)bundle)->cone;
        cone->cone_sin_y.lane[lane] = 1.0f;
        cone->cone_sin_z.lane[lane] = 1.0f;
    }
    JointBundleHeader* header = &bundle->header;
    header->joint[lane] = -1;
    header->body_a[lane] = SOLVER_SLOT_NONE;
    header->body_b[lane] = SOLVER_SLOT_NONE;
    header->a_write_mask &= ~(1u << lane);
    header->b_write_mask &= ~(1u << lane);
}
static_assert(__builtin_offsetof(JointConeBundle, cone) == __builtin_offsetof(JointSwingTwistBundle, cone),
              "the cone rows follow the common block");

void phys_joint_lane_take(JointBundleHeader* header, u32 lane, i32 joint, i32 body_a, i32 body_b, u32 write_a,
                          u32 write_b, u32 flags) {
    // The kernels take lanes [0, lane_count) as the used ones; a gap would leave a lane unsolved.
    PHYSICS_ASSERT(lane == header->lane_count && lane < PHYS_LANES, "phys_joint_lane_set: lanes fill from 0 in order");
    header->joint[lane] = joint;
    header->body_a[lane] = body_a;
    header->body_b[lane] = body_b;
    header->a_write_mask = (header->a_write_mask & ~(1u << lane)) | ((write_a ? 1u : 0u) << lane);
    header->b_write_mask = (header->b_write_mask & ~(1u << lane)) | ((write_b ? 1u : 0u) << lane);
    header->flags |= flags & PHYSICS_JOINT_HEADER_FLAGS;
    header->lane_count = lane + 1;
}

// ---- Gather and scatter ----

// One body state into lane l of the gathered rows of its side.
static void joint_gather_lane(const SolverBodyState* state, LaneVec3* v, LaneF32* m, LaneVec3* w, LaneMask* flags,
                              LaneVec3* dp, LaneQuat* dq, u32 l) {
    physics_lane_set_vec3(v, l, state->v);
    m->lane[l] = state->inv_mass;
    physics_lane_set_vec3(w, l, state->w);
    flags->lane[l] = state->flags;
    physics_lane_set_vec3(dp, l, state->dp);
    physics_lane_set_quat(dq, l, state->dq);
}

void physics_joint_gather(JointLaneGather* gather, JointLaneBodies* bodies, const JointBundleHeader* header,
                          JointSolverContext* context) {
    for (u32 l = 0; l < PHYS_LANES; l++) {
        // A slot is signed: anything negative names no awake body.
        SolverBodyState* a = physics_slot_state(context->states, &context->static_state, header->body_a[l]);
        SolverBodyState* b = physics_slot_state(context->states, &context->static_state, header->body_b[l]);
        gather->state_a[l] = a;
        gather->state_b[l] = b;
        joint_gather_lane(a, &gather->va, &gather->ma, &gather->wa, &gather->flags_a, &gather->dpa, &gather->dqa, l);
        joint_gather_lane(b, &gather->vb, &gather->mb, &gather->wb, &gather->flags_b, &gather->dpb, &gather->dqb, l);
    }
    bodies->va = gather->va;
    bodies->wa = gather->wa;
    bodies->vb = gather->vb;
    bodies->wb = gather->wb;
    bodies->ma = gather->ma;
    bodies->mb = gather->mb;
}

// Lane l's v, inverse mass (as gathered), w and flags (as gathered) into its body state.
static void joint_scatter_lane(SolverBodyState* state, const LaneVec3& v, const LaneF32& m, const LaneVec3& w,
                               const LaneMask& flags, u32 l) {
    state->v = v3{v.x.lane[l], v.y.lane[l], v.z.lane[l]};
    state->inv_mass = m.lane[l];
    state->w = v3{w.x.lane[l], w.y.lane[l], w.z.lane[l]};
    state->flags = flags.lane[l];
    physics_body_state_apply_locks(state);
}

void physics_joint_scatter(JointLaneGather* gather, const JointLaneBodies* bodies, const JointBundleHeader* header) {
    if (header->a_write_mask != 0) {
        gather->va = bodies->va;
        gather->wa = bodies->wa;
        for (u32 l = 0; l < PHYS_LANES; l++)
            if (header->a_write_mask & (1u << l))
                joint_scatter_lane(gather->state_a[l], gather->va, gather->ma, gather->wa, gather->flags_a, l);
    }
    if (header->b_write_mask != 0) {
        gather->vb = bodies->vb;
        gather->wb = bodies->wb;
        for (u32 l = 0; l < PHYS_LANES; l++)
            if (header->b_write_mask & (1u << l))
                joint_scatter_lane(gather->state_b[l], gather->vb, gather->mb, gather->wb, gather->flags_b, l);
    }
}

void physics_lane_transpose8(const f32* const arrays[4], u32 index, u32 length, Lane4 out[8]) {
    PHYSICS_ASSERT((length & 7u) == 0 && index <= length && length - index >= 8,
                   "physics_lane_transpose8: eight floats past the array's padded length");
    for (u32 k = 0; k < 8; k++)
        for (u32 j = 0; j < 4; j++) out[k].lane[j] = arrays[j][index + k];
}

// ---- Lane writers ----

u32 physics_joint_lane_set_cone(JointConeRows* cone, u32 i, const JointConeSettings* settings) {
    u32 flags = settings->flags;
    physics_lane_set(&cone->half_cone_y, i, settings->half_cone_y);
    physics_lane_set(&cone->cone_sin_y, i, settings->cone_sin_y);
    physics_lane_set(&cone->cone_sin_z, i, settings->cone_sin_z);
    physics_lane_set_mask(&cone->elliptical, i, flags & PHYSICS_JOINT_FLAG_ELLIPTICAL);
    physics_lane_set_mask(&cone->swing_reversed, i, flags & PHYSICS_JOINT_FLAG_SWING_REVERSED);
    physics_lane_set_mask(&cone->limits_off, i, flags & PHYSICS_JOINT_FLAG_LIMITS_OFF);
    return (flags & PHYSICS_JOINT_FLAG_LIMITS_OFF) ? ~0u : 0u;
}

u32 physics_joint_lane_set_twist(JointTwistRows* twist, u32 i, const JointTwistSettings* settings) {
    u32 flags = settings->flags;
    physics_lane_set(&twist->twist_min, i, settings->twist_min);
    physics_lane_set(&twist->twist_max, i, settings->twist_max);
    physics_lane_set(&twist->motor_speed, i, settings->motor_speed);
    physics_lane_set(&twist->motor_target, i, settings->motor_target);
    physics_lane_set(&twist->motor_max_torque, i, settings->motor_max_torque);
    physics_lane_set_mask(&twist->limit_on, i, flags & PHYSICS_JOINT_FLAG_TWIST_LIMIT);
    physics_lane_set_mask(&twist->limit_locked, i, flags & PHYSICS_JOINT_FLAG_TWIST_LOCKED);
    physics_lane_set_mask(&twist->motor_on, i, flags & PHYSICS_JOINT_FLAG_TWIST_MOTOR);
    physics_lane_set_mask(&twist->motor_position, i, flags & PHYSICS_JOINT_FLAG_POSITION_MOTOR);
    return (flags & PHYSICS_JOINT_FLAG_POSITION_MOTOR) ? ~0u : 0u;
}

void physics_joint_lane_clear_twist_impulses(JointTwistRows* twist, u32 i, u32 flags) {
    bool limit = (flags & PHYSICS_JOINT_FLAG_TWIST_LIMIT) != 0;
    bool locked = (flags & PHYSICS_JOINT_FLAG_TWIST_LOCKED) != 0;
    // A locked limit is held by its one locked row; an open one by its two sides.
    if (!limit || locked) {
        twist->limit_lower_impulse.lane[i] = 0.0f;
        twist->limit_upper_impulse.lane[i] = 0.0f;
    }
    if (!limit || !locked) twist->limit_locked_impulse.lane[i] = 0.0f;
    if (!(flags & PHYSICS_JOINT_FLAG_TWIST_MOTOR)) twist->motor_impulse.lane[i] = 0.0f;
}

void physics_joint_lane_put_twist_impulses(JointTwistRows* twist, u32 i, const f32* record) {
    const f32* words = record + JOINT_IMPULSE_TWIST_WORD;
    twist->limit_lower_impulse.lane[i] = words[0];
    twist->limit_upper_impulse.lane[i] = words[1];
    twist->limit_locked_impulse.lane[i] = words[2];
    twist->motor_impulse.lane[i] = words[3];
}

void physics_joint_lane_take_twist_impulses(const JointTwistRows* twist, u32 i, f32* record) {
    f32* words = record + JOINT_IMPULSE_TWIST_WORD;
    words[0] = twist->limit_lower_impulse.lane[i];
    words[1] = twist->limit_upper_impulse.lane[i];
    words[2] = twist->limit_locked_impulse.lane[i];
    words[3] = twist->motor_impulse.lane[i];
}

void physics_joint_lane_twist_reaction(f32 out[3], const JointTwistRows* twist, u32 i) {
    f32 total = twist->limit_lower_impulse.lane[i] - twist->limit_upper_impulse.lane[i] +
                twist->limit_locked_impulse.lane[i] + twist->motor_impulse.lane[i];
    out[0] = -total * twist->twist_axis.x.lane[i];
    out[1] = -total * twist->twist_axis.y.lane[i];
    out[2] = -total * twist->twist_axis.z.lane[i];
}

void physics_joint_lane_reset_cone_sines(JointConeRows* cone) {
    cone->cone_sin_y = physics_lane_splat(1.0f);
    cone->cone_sin_z = physics_lane_splat(1.0f);
}

// ---- Lane arithmetic ----

LaneVec3 physics_lane_quat_axis_x(const LaneQuat& q) {
    LaneVec3 r;
    for (u32 l = 0; l < PHYS_LANES; l++) {
        f32 x = q.x.lane[l], y = q.y.lane[l], z = q.z.lane[l], w = q.w.lane[l];
        r.x.lane[l] = 1.0f - 2.0f * (y * y + z * z);
        r.y.lane[l] = 2.0f * (x * y + w * z);
        r.z.lane[l] = 2.0f * (x * z - w * y);
    }
    return r;
}
LaneVec3 physics_lane_quat_axis_y(const LaneQuat& q) {
    LaneVec3 r;
    for (u32 l = 0; l < PHYS_LANES; l++) {
        f32 x = q.x.lane[l], y = q.y.lane[l], z = q.z.lane[l], w = q.w.lane[l];
        r.x.lane[l] = 2.0f * (x * y - w * z);
        r.y.lane[l] = 1.0f - 2.0f * (x * x + z * z);
        r.z.lane[l] = 2.0f * (y * z + w * x);
    }
    return r;
}
LaneVec3 physics_lane_quat_axis_z(const LaneQuat& q) {
    LaneVec3 r;
    for (u32 l = 0; l < PHYS_LANES; l++) {
        f32 x = q.x.lane[l], y = q.y.lane[l], z = q.z.lane[l], w = q.w.lane[l];
        r.x.lane[l] = 2.0f * (x * z + w * y);
        r.y.lane[l] = 2.0f * (y * z - w * x);
        r.z.lane[l] = 1.0f - 2.0f * (x * x + y * y);
    }
    return r;
}

LaneQuat physics_lane_quat_mul(const LaneQuat& a, const LaneQuat& b) {
    LaneQuat r;
    for (u32 l = 0; l < PHYS_LANES; l++) {
        quat p = physics_quat_mul(quat{a.x.lane[l], a.y.lane[l], a.z.lane[l], a.w.lane[l]},
                                  quat{b.x.lane[l], b.y.lane[l], b.z.lane[l], b.w.lane[l]});
        r.x.lane[l] = p.x;
        r.y.lane[l] = p.y;
        r.z.lane[l] = p.z;
        r.w.lane[l] = p.w;
    }
    return r;
}
LaneQuat physics_lane_quat_rel(const LaneQuat& a, const LaneQuat& b) {
    LaneQuat conj = {physics_lane_neg(a.x), physics_lane_neg(a.y), physics_lane_neg(a.z), a.w};
    return physics_lane_quat_mul(conj, b);
}
LaneQuat physics_lane_quat_negate_masked(const LaneQuat& q, const LaneMask& mask) {
    return LaneQuat{
        physics_lane_select(mask, physics_lane_neg(q.x), q.x), physics_lane_select(mask, physics_lane_neg(q.y), q.y),
        physics_lane_select(mask, physics_lane_neg(q.z), q.z), physics_lane_select(mask, physics_lane_neg(q.w), q.w)};
}
LaneF32 physics_lane_axis_speed(const JointLaneBodies* bodies, const LaneVec3& a) {
    return physics_lane_vec3_dot(a, physics_lane_vec3_sub(bodies->wa, bodies->wb));
}

LaneSym3 physics_lane_sym3_add(const LaneSym3& s, const LaneSym3& t) {
    return LaneSym3{physics_lane_add(s.xx, t.xx), physics_lane_add(s.yy, t.yy), physics_lane_add(s.zz, t.zz),
                    physics_lane_add(s.xy, t.xy), physics_lane_add(s.xz, t.xz), physics_lane_add(s.yz, t.yz)};
}

// The cofactors of a symmetric matrix and the reciprocal of its determinant (0 where it is 0).
static LaneF32 sym3_cofactors(const LaneSym3& s, LaneSym3* c) {
    LaneF32 inv_det;
    for (u32 l = 0; l < PHYS_LANES; l++) {
        f32 xx = s.xx.lane[l], yy = s.yy.lane[l], zz = s.zz.lane[l];
        f32 xy = s.xy.lane[l], xz = s.xz.lane[l], yz = s.yz.lane[l];
        f32 cxx = yy * zz - yz * yz, cyy = xx * zz - xz * xz, czz = xx * yy - xy * xy;
        f32 cxy = xz * yz - xy * zz, cxz = xy * yz - yy * xz, cyz = xy * xz - xx * yz;
        f32 det = xx * cxx + xy * cxy + xz * cxz;
        c->xx.lane[l] = cxx;
        c->yy.lane[l] = cyy;
        c->zz.lane[l] = czz;
        c->xy.lane[l] = cxy;
        c->xz.lane[l] = cxz;
        c->yz.lane[l] = cyz;
        inv_det.lane[l] = det != 0.0f ? 1.0f / det : 0.0f;
    }
    return inv_det;
}

LaneSym3 physics_lane_sym3_inverse(const LaneSym3& s) {
    LaneSym3 c;
    LaneF32 d = sym3_cofactors(s, &c);
    return LaneSym3{physics_lane_mul(c.xx, d), physics_lane_mul(c.yy, d), physics_lane_mul(c.zz, d),
                    physics_lane_mul(c.xy, d), physics_lane_mul(c.xz, d), physics_lane_mul(c.yz, d)};
}
LaneVec3 physics_lane_sym3_solve(const LaneSym3& s, const LaneVec3& b) {
    LaneSym3 c;
    LaneF32 d = sym3_cofactors(s, &c);
    return physics_lane_vec3_scale(physics_lane_sym3_mul_vec3(c, b), d);
}

}  // namespace QV_LEVEL_NS
