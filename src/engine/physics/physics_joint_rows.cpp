// physics_joint_rows.cpp: effective masses, soft coefficients, impulse application and the point,
// axis, motor, servo and limit rows of the joint solver.
#include "engine/physics/physics_level.h"

namespace QV_LEVEL_NS {

// ---- Effective masses ----

LaneF32 physics_row_axis_mass(const LaneSym3& inertia, const LaneVec3& a) {
    // The denominator is the turn rate about a that a unit impulse about a produces. With inertia
    // diag(2, 4, 5) and a = (0, 1, 0) it is 4, so the result is 0.25.
    return physics_lane_recip_positive(physics_lane_vec3_dot(a, physics_lane_sym3_mul_vec3(inertia, a)));
}

// The vector a is read again after ia is written and once more after ib, so neither output may
// share storage with it. Both products are written even in lanes whose returned mass is 0.
LaneF32 physics_row_axis_mass_pair(const JointLaneInertia* inertia, const LaneVec3& a, LaneVec3* ia, LaneVec3* ib) {
    *ia = physics_lane_sym3_mul_vec3(inertia->inv_inertia_a, a);
    *ib = physics_lane_sym3_mul_vec3(inertia->inv_inertia_b, a);
    // One impulse turns the two bodies opposite ways, so their responses add in the relative
    // velocity: a . ia = 1 and a . ib = 3 give a mass of 0.25.
    return physics_lane_recip_positive(physics_lane_vec3_dot(a, physics_lane_vec3_add(*ia, *ib)));
}

// The result says how strongly an impulse at the end of the arm r moves that point through
// rotation alone. With r = (1, 0, 0) and inertia diag(2, 3, 4) it is diag(0, 4, 3): a push along
// the arm turns nothing, and a push along y turns the body about z.
void physics_row_arm_inertia(const LaneVec3& r, const LaneSym3& inertia, LaneSym3* out) {
    for (u32 l = 0; l < PHYS_LANES; l++) {
        f32 x = r.x.lane[l], y = r.y.lane[l], z = r.z.lane[l];
        f32 ixx = inertia.xx.lane[l], iyy = inertia.yy.lane[l], izz = inertia.zz.lane[l];
        f32 ixy = inertia.xy.lane[l], ixz = inertia.xz.lane[l], iyz = inertia.yz.lane[l];
        // Rows of S I: S's rows are (0, -z, y), (z, 0, -x), (-y, x, 0).
        f32 t0x = y * ixz - z * ixy, t0y = y * iyz - z * iyy, t0z = y * izz - z * iyz;
        // The second row needs no z part, because yz pairs it with (-y, x, 0). The third row is
        // not formed at all, since symmetry and the written-out diagonal cover it.
        f32 t1x = z * ixx - x * ixz, t1y = z * ixy - x * iyz;
        out->xx.lane[l] = z * z * iyy - 2.0f * y * z * iyz + y * y * izz;
        out->yy.lane[l] = z * z * ixx - 2.0f * x * z * ixz + x * x * izz;
        out->zz.lane[l] = y * y * ixx - 2.0f * x * y * ixy + x * x * iyy;
        out->xy.lane[l] = z * t0x - x * t0z;
        out->xz.lane[l] = x * t0y - y * t0x;
        out->yz.lane[l] = x * t1y - y * t1x;
    }
}

// This matrix maps an impulse at the anchors to the change of their relative velocity, and
// physics_row_point_solve inverts it to go the other way. msum is the sum of the two inverse
// masses.
void physics_row_point_mass(LaneSym3* out, const LaneVec3& ra, const LaneVec3& rb, const LaneSym3& ia,
                            const LaneSym3& ib, const LaneF32& msum) {
    LaneSym3 arm_a, arm_b;
    physics_row_arm_inertia(ra, ia, &arm_a);
    physics_row_arm_inertia(rb, ib, &arm_b);
    // The inverse masses enter on the diagonal only, because the linear part of the response runs
    // along the impulse itself. With both arms zero the matrix is msum times the identity.
    out->xx = physics_lane_add(physics_lane_add(msum, arm_a.xx), arm_b.xx);
    out->yy = physics_lane_add(physics_lane_add(msum, arm_a.yy), arm_b.yy);
    out->zz = physics_lane_add(physics_lane_add(msum, arm_a.zz), arm_b.zz);
    out->xy = physics_lane_add(arm_a.xy, arm_b.xy);
    out->xz = physics_lane_add(arm_a.xz, arm_b.xz);
    out->yz = physics_lane_add(arm_a.yz, arm_b.yz);
}

// ---- Soft coefficients ----

void physics_row_softness(const LaneF32& hertz, const LaneF32& zeta, const LaneF32& h, JointSoftness* out) {
    for (u32 l = 0; l < PHYS_LANES; l++) {
        Softness s = physics_softness(hertz.lane[l], zeta.lane[l], h.lane[l]);
        out->bias_rate.lane[l] = s.bias_rate;
        out->mass_scale.lane[l] = s.mass_scale;
        out->impulse_scale.lane[l] = s.impulse_scale;
    }
}

void physics_row_spring_softness(const LaneF32& m, const LaneF32& w2, const LaneF32& k_direct, const LaneF32& c_ratio,
                                 const LaneF32& c_direct, const LaneF32& w2_max, const LaneF32& h, LaneF32* soft_mass,
                                 LaneF32* gamma_mass, LaneF32* bias_rate) {
    // The spring is taken implicitly over the substep. With m = 2, w2 = 100, c_ratio = 10, h =
    // 0.01, no direct terms and a high cap: k = 200, j = 20 + 2 = 22, gamma = 1 / 0.22 = 4.55,
    // soft mass 0.198, gamma mass 0.90 and bias rate 9.09. h must be above 0, since gamma divides
    // by it.
    for (u32 l = 0; l < PHYS_LANES; l++) {
        f32 ml = m.lane[l], hl = h.lane[l];
        // The cap holds for the sum of both forms, not for either alone: m = 2, w2 = 100, k_direct
        // = 300 and w2_max = 200 give min(500, 400) = 400. The damping terms are not capped.
        f32 k = physics_minf(ml * w2.lane[l] + k_direct.lane[l], ml * w2_max.lane[l]);
        f32 j = ml * c_ratio.lane[l] + c_direct.lane[l] + hl * k;
        // The test is negated as a whole so that a NaN in ml or j lands here too. Zero
        // coefficients leave the accumulated impulse of a row as it was, apart from its clamp, and
        // the divisions below are skipped.
        if (!(ml > 0.0f && j > 0.0f)) {
            soft_mass->lane[l] = 0.0f;
            gamma_mass->lane[l] = 0.0f;
            bias_rate->lane[l] = 0.0f;
            continue;
        }
        f32 gamma = 1.0f / (hl * j);
        f32 soft = 1.0f / (1.0f / ml + gamma);
        soft_mass->lane[l] = soft;
        // This is gamma / (1 / m + gamma), the share of the accumulated impulse that the row gives
        // back on a solve. It nears 1 for a weak spring and 0 for a stiff one.
        gamma_mass->lane[l] = soft * gamma;
        bias_rate->lane[l] = k / j;
    }
}

// ---- Impulse application ----

void physics_row_apply_linear(JointLaneBodies* bodies, const JointLaneInertia* inertia, const LaneVec3& p,
                              const LaneVec3& ra, const LaneVec3& rb) {
    // A takes -p and B takes +p, so the pair's linear momentum is kept. ma and mb multiply the
    // impulse straight into velocity: they are inverse masses, and a body with 0 there keeps its
    // linear velocity.
    bodies->va = physics_lane_vec3_sub(bodies->va, physics_lane_vec3_scale(p, bodies->ma));
    bodies->wa = physics_lane_vec3_sub(
        bodies->wa, physics_lane_sym3_mul_vec3(inertia->inv_inertia_a, physics_lane_vec3_cross(ra, p)));
    bodies->vb = physics_lane_vec3_add(bodies->vb, physics_lane_vec3_scale(p, bodies->mb));
    bodies->wb = physics_lane_vec3_add(
        bodies->wb, physics_lane_sym3_mul_vec3(inertia->inv_inertia_b, physics_lane_vec3_cross(rb, p)));
}

// The B-positive linear impulse in the lanes of the mask only.
static void row_apply_linear_masked(JointLaneBodies* bodies, const JointLaneInertia* inertia, const LaneVec3& p,
                                    const LaneVec3& ra, const LaneVec3& rb, const LaneMask& mask) {
    // The impulse goes into a copy, and only masked lanes are copied back. Zeroing p in the other
    // lanes would not do: adding +0 turns a -0 velocity into +0, and a NaN in a disabled lane's
    // inputs would spread to its bodies.
    JointLaneBodies moved = *bodies;
    physics_row_apply_linear(&moved, inertia, p, ra, rb);
    physics_lane_vec3_store_masked(&bodies->va, moved.va, mask);
    physics_lane_vec3_store_masked(&bodies->wa, moved.wa, mask);
    physics_lane_vec3_store_masked(&bodies->vb, moved.vb, mask);
    physics_lane_vec3_store_masked(&bodies->wb, moved.wb, mask);
}

// A pure angular impulse has no lever arm, so va and vb stay as they are. This is the B-positive
// form, which the weld and the hinge's swing rows use.
void physics_row_apply_angular(JointLaneBodies* bodies, const JointLaneInertia* inertia, const LaneVec3& l) {
    bodies->wa = physics_lane_vec3_sub(bodies->wa, physics_lane_sym3_mul_vec3(inertia->inv_inertia_a, l));
    bodies->wb = physics_lane_vec3_add(bodies->wb, physics_lane_sym3_mul_vec3(inertia->inv_inertia_b, l));
}

void physics_row_apply_angular_masked(JointLaneBodies* bodies, const JointLaneInertia* inertia, const LaneVec3& l,
                                      const LaneMask& mask) {
    LaneVec3 wa = physics_lane_vec3_sub(bodies->wa, physics_lane_sym3_mul_vec3(inertia->inv_inertia_a, l));
    LaneVec3 wb = physics_lane_vec3_add(bodies->wb, physics_lane_sym3_mul_vec3(inertia->inv_inertia_b, l));
    physics_lane_vec3_store_masked(&bodies->wa, wa, mask);
    physics_lane_vec3_store_masked(&bodies->wb, wb, mask);
}

// The signs are the reverse of physics_row_apply_angular. An impulse solved from a . (wA - wB)
// belongs here; handing it to the B-positive form would feed the error instead of removing it.
void physics_row_apply_axis_angular(JointLaneBodies* bodies, const JointLaneInertia* inertia, const LaneVec3& a,
                                    const LaneF32& lambda, const LaneMask& mask) {
    LaneVec3 l = physics_lane_vec3_scale(a, lambda);
    LaneVec3 wa = physics_lane_vec3_add(bodies->wa, physics_lane_sym3_mul_vec3(inertia->inv_inertia_a, l));
    LaneVec3 wb = physics_lane_vec3_sub(bodies->wb, physics_lane_sym3_mul_vec3(inertia->inv_inertia_b, l));
    physics_lane_vec3_store_masked(&bodies->wa, wa, mask);
    physics_lane_vec3_store_masked(&bodies->wb, wb, mask);
}

// ia and ib must come from the same physics_row_axis_mass_pair call as the mass behind lambda.
// With a . ia = 1, a . ib = 3 and mass 0.25, a Cdot of -2 asks for lambda 0.5, which changes Cdot
// by 0.5 * 4 = 2 and brings it to 0.
void physics_row_apply_axis_angular_pre(JointLaneBodies* bodies, const LaneVec3& ia, const LaneVec3& ib,
                                        const LaneF32& lambda, const LaneMask& mask) {
    LaneVec3 wa = physics_lane_vec3_add(bodies->wa, physics_lane_vec3_scale(ia, lambda));
    LaneVec3 wb = physics_lane_vec3_sub(bodies->wb, physics_lane_vec3_scale(ib, lambda));
    physics_lane_vec3_store_masked(&bodies->wa, wa, mask);
    physics_lane_vec3_store_masked(&bodies->wb, wb, mask);
}

// ---- Rows ----

void physics_row_rotate_anchors(const JointCommonBlock* common, const JointLaneGather* gather, LaneVec3* ra,
                                LaneVec3* rb) {
    *ra = physics_lane_vec3_rotate(gather->dqa, common->r_a);
    *rb = physics_lane_vec3_rotate(gather->dqb, common->r_b);
}

// v + w x r: the velocity of the anchor.
static LaneVec3 row_point_velocity(const LaneVec3& v, const LaneVec3& w, const LaneVec3& r) {
    return physics_lane_vec3_add(v, physics_lane_vec3_cross(w, r));
}

void physics_row_point_solve(JointCommonBlock* common, JointLaneBodies* bodies, const JointLaneGather* gather,
                             i32 use_bias) {
    LaneVec3 ra, rb;
    physics_row_rotate_anchors(common, gather, &ra, &rb);
    LaneSym3 k;
    // The matrix is rebuilt on every solve because the arms have turned since prepare. An inverse
    // kept from prepare would not match the arms that the impulse is applied with below.
    physics_row_point_mass(&k, ra, rb, common->inertia.inv_inertia_a, common->inertia.inv_inertia_b,
                           physics_lane_add(bodies->ma, bodies->mb));
    // A singular block inverts to zero: its lane gets no impulse.
    LaneSym3 k_inv = physics_lane_sym3_inverse(k);
    LaneVec3 cdot = physics_lane_vec3_sub(row_point_velocity(bodies->vb, bodies->wb, rb),
                                          row_point_velocity(bodies->va, bodies->wa, ra));
    LaneVec3 delta;
    if (use_bias) {
        const JointSoftness& soft = common->linear_soft;
        // This is the present gap between the anchors: the centre offset at prepare, plus the
        // centres' movement since, plus the difference of the turned arms. With centres 2 apart,
        // ra = 1 and rb = -1 along one axis the gap is 0, and after B moves 0.1 it is 0.1.
        LaneVec3 sep = physics_lane_vec3_add(
            physics_lane_vec3_add(physics_lane_vec3_sub(gather->dpb, gather->dpa), physics_lane_vec3_sub(rb, ra)),
            common->centre_delta);
        LaneVec3 target = physics_lane_vec3_madd(sep, soft.bias_rate, cdot);
        LaneVec3 push = physics_lane_vec3_scale(physics_lane_sym3_mul_vec3(k_inv, target), soft.mass_scale);
        // The second term lets go of part of the accumulated impulse, which makes the row springy.
        // If the block asks for 2, with mass_scale 0.9, impulse_scale 0.1 and 5 accumulated, delta
        // is -1.8 - 0.5 = -2.3.
        delta = physics_lane_vec3_sub(physics_lane_vec3_negate(push),
                                      physics_lane_vec3_scale(common->point_impulse, soft.impulse_scale));
    } else {
        delta = physics_lane_vec3_negate(physics_lane_sym3_mul_vec3(k_inv, cdot));
    }
    // The total is not clamped, as a point joint may push or pull. It must take in the same delta
    // that the bodies get, because the warm start applies this total again.
    common->point_impulse = physics_lane_vec3_add(common->point_impulse, delta);
    physics_row_apply_linear(bodies, &common->inertia, delta, ra, rb);
}

void physics_row_axis_solve(JointLaneBodies* bodies, const JointLaneInertia* inertia, const LaneVec3& a,
                            const LaneVec3& ra, const LaneVec3& rb, const LaneF32& bias_rate, const LaneF32& soft_mass,
                            const LaneF32& gamma_mass, const LaneF32& error, const LaneF32& speed_offset,
                            const LaneF32& bound, const LaneF32& preload, LaneF32* lambda, const LaneMask& mask) {
    LaneF32 cdot = physics_lane_vec3_dot(a, physics_lane_vec3_sub(row_point_velocity(bodies->vb, bodies->wb, rb),
                                                                  row_point_velocity(bodies->va, bodies->wa, ra)));
    LaneF32 old = *lambda;
    // The row drives this sum to zero, so a positive error or speed offset asks for a negative
    // Cdot.
    LaneF32 error_speed = physics_lane_add(physics_lane_add(cdot, speed_offset), physics_lane_mul(error, bias_rate));
    LaneF32 next = physics_lane_sub(physics_lane_sub(old, physics_lane_mul(error_speed, soft_mass)),
                                    physics_lane_mul(old, gamma_mass));
    // The clamp acts on the accumulated impulse, not on the step. With bound 10 and preload 4 the
    // row stays within [-14, 6], so row and preload together stay within [-10, 10].
    next =
        physics_lane_clamp(next, physics_lane_sub(physics_lane_neg(bound), preload), physics_lane_sub(bound, preload));
    physics_lane_store_masked(lambda, next, mask);
    // Only the change that survived the clamp is applied. old was copied before the store above,
    // which would otherwise make the difference 0.
    LaneVec3 p = physics_lane_vec3_scale(a, physics_lane_sub(next, old));
    row_apply_linear_masked(bodies, inertia, p, ra, rb, mask);
}

void physics_row_motor_solve(JointLaneBodies* bodies, const JointLaneInertia* inertia, const LaneVec3& a,
                             const LaneF32& soft_mass, const LaneF32& gamma_mass, const LaneF32& bias,
                             const LaneF32& speed, const LaneF32& bound, LaneF32* lambda, const LaneMask& mask) {
    LaneF32 cdot = physics_lane_vec3_dot(a, physics_lane_vec3_sub(bodies->wb, bodies->wa));
    LaneF32 old = *lambda;
    // With no softness and room under the bound the row settles at Cdot = speed - bias.
    LaneF32 error_speed = physics_lane_add(physics_lane_sub(cdot, speed), bias);
    LaneF32 next = physics_lane_sub(physics_lane_sub(old, physics_lane_mul(error_speed, soft_mass)),
                                    physics_lane_mul(old, gamma_mass));
    // The bound must not be negative. If old is 4, the solve asks for 9 and the bound is 5, the
    // total becomes 5 and the bodies get a change of 1.
    next = physics_lane_clamp(next, physics_lane_neg(bound), bound);
    physics_lane_store_masked(lambda, next, mask);
    physics_row_apply_angular_masked(bodies, inertia, physics_lane_vec3_scale(a, physics_lane_sub(next, old)), mask);
}

void physics_row_servo_solve(JointTwistRows* row, JointLaneBodies* bodies, const JointSoftness* softness,
                             const LaneF32& angle, i32 use_bias, i32 servo_enabled) {
    // These defaults make a rigid velocity row: no position error, full mass and nothing given
    // back. Lanes that are not position motors keep them in both passes.
    LaneF32 bias = physics_lane_splat(0.0f), scale = physics_lane_splat(1.0f), keep = physics_lane_splat(0.0f);
    if (use_bias && servo_enabled) {
        // The difference is wrapped so that the motor goes the short way round: angle 3.1 and
        // target -3.1 differ by 6.2, which wraps to about -0.083.
        LaneF32 d = physics_lane_wrap_pi(physics_lane_sub(angle, row->motor_target));
        const LaneMask& servo = row->motor_position;
        bias = physics_lane_select(servo, physics_lane_mul(d, softness->bias_rate), bias);
        scale = physics_lane_select(servo, softness->mass_scale, scale);
        keep = physics_lane_select(servo, softness->impulse_scale, keep);
    }
    LaneF32 cdot = physics_lane_vec3_dot(row->twist_axis, physics_lane_vec3_sub(bodies->wa, bodies->wb));
    LaneF32 old = row->motor_impulse;
    LaneF32 error_speed = physics_lane_add(physics_lane_sub(cdot, row->motor_speed), bias);
    LaneF32 next =
        physics_lane_sub(physics_lane_sub(old, physics_lane_mul(error_speed, physics_lane_mul(row->twist_mass, scale))),
                         physics_lane_mul(old, keep));
    next = physics_lane_clamp(next, physics_lane_neg(row->motor_max_impulse), row->motor_max_impulse);
    physics_lane_store_masked(&row->motor_impulse, next, row->motor_on);
    // twist_ia and twist_ib were made from twist_axis together with twist_mass, so whoever changes
    // the axis must renew all of them.
    physics_row_apply_axis_angular_pre(bodies, row->twist_ia, row->twist_ib, physics_lane_sub(next, old),
                                       row->motor_on);
}

LaneF32 physics_row_limit_solve(const LaneF32& dist, const LaneF32& cdot, const LaneF32& m, LaneF32* lambda,
                                const JointSoftness* softness, f32 inv_h, i32 use_bias, const LaneMask& mask) {
    LaneF32 zero = physics_lane_splat(0.0f), one = physics_lane_splat(1.0f);
    // Ahead of the limit the row only keeps the bodies from crossing it within the substep.
    LaneMask ahead = physics_lane_gt(dist, zero);
    // softness is read only when use_bias is set. A dist of exactly 0 counts as past the limit,
    // with no bias.
    LaneF32 bias_past = use_bias ? physics_lane_mul(softness->bias_rate, dist) : zero;
    LaneF32 scale_past = use_bias ? softness->mass_scale : one;
    LaneF32 keep_past = use_bias ? softness->impulse_scale : zero;
    // Ahead of the limit the bodies may close the gap within one substep. With dist 0.02, inv_h
    // 100, m = 1 and old 0, a Cdot of -3 gives an impulse of 1 and leaves a speed of -2, while -1
    // gives -1, which the floor at 0 removes. This term holds in the relax pass too.
    LaneF32 bias = physics_lane_select(ahead, physics_lane_mul(dist, physics_lane_splat(inv_h)), bias_past);
    LaneF32 scale = physics_lane_select(ahead, one, scale_past);
    LaneF32 keep = physics_lane_select(ahead, zero, keep_past);
    LaneF32 old = *lambda;
    LaneF32 next = physics_lane_sub(
        physics_lane_sub(old, physics_lane_mul(physics_lane_mul(m, scale), physics_lane_add(cdot, bias))),
        physics_lane_mul(keep, old));
    next = physics_lane_max(next, zero);
    physics_lane_store_masked(lambda, next, mask);
    // The change is 0 outside the mask, so the caller can add it without masking again.
    return physics_lane_and(physics_lane_sub(next, old), mask);
}

}  // namespace QV_LEVEL_NS
