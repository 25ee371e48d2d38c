// physics_joint_rows.h: the row operations every joint kernel is assembled from: effective masses,
// soft-constraint coefficients, impulse application, the point block and the axis, motor, servo
// and limit rows. Read once per level build through physics_level.h (no include guard of its own).
// Callers: the joint kernels, prepare and warm start; the drive and friction rows.
// Threads: pure functions over lane rows; the caller owns the bodies it passes.
// Never: branches per lane (lanes choose through masks) or changes a lane outside its mask: a
// masked row leaves both its impulse and the bodies of a disabled lane bit for bit as they were.
//
// Signs: a B-positive row has Cdot = a . (vB + wB x rB - vA - wA x rA) (angular: a . (wB - wA)) and
// pushes B along a; an A-positive angular row has Cdot = a . (wA - wB) and turns A along a.

namespace QV_LEVEL_NS {

// ---- Effective masses ----

// 1 / (a . I a) where that is above 0, else 0.
LaneF32 physics_row_axis_mass(const LaneSym3& inertia, const LaneVec3& a);
// Writes ia = IA a and ib = IB a (kept by the row so that its solve skips the tensors) and returns
// 1 / (a . (ia + ib)), 0 where that is not above 0.
LaneF32 physics_row_axis_mass_pair(const JointLaneInertia* inertia, const LaneVec3& a, LaneVec3* ia, LaneVec3* ib);
// S I S^T with S the cross-product matrix of r (S x = r x x).
void physics_row_arm_inertia(const LaneVec3& r, const LaneSym3& inertia, LaneSym3* out);
// The point block matrix msum E + S_A IA S_A^T + S_B IB S_B^T.
void physics_row_point_mass(LaneSym3* out, const LaneVec3& ra, const LaneVec3& rb, const LaneSym3& ia,
                            const LaneSym3& ib, const LaneF32& msum);

// The common prepare of one bundle (its geometry and softness written into `common`), giving the
// lane sum IA + IB that the weld lock inverts and the drive and friction prepares take.
void physics_row_inertia_sum(LaneSym3* out, JointCommonBlock* common, const JointBundle* bundle,
                             const JointSolverContext* context);

// ---- Soft coefficients ----

// The softness of a spring of `hertz` and damping ratio `zeta` over substeps of h, lane by lane;
// all three 0 where hertz is not above 0.
void physics_row_softness(const LaneF32& hertz, const LaneF32& zeta, const LaneF32& h, JointSoftness* out);
// Spring coefficients of a drive row of effective mass m: w2 = omega^2 and c_ratio = 2 zeta omega
// in frequency form, k_direct and c_direct the stiffness and damping in stiffness form, the stiffness
// capped at m w2_max. Lanes with m or the damping term not above 0 get zeros.
void physics_row_spring_softness(const LaneF32& m, const LaneF32& w2, const LaneF32& k_direct, const LaneF32& c_ratio,
                                 const LaneF32& c_direct, const LaneF32& w2_max, const LaneF32& h, LaneF32* soft_mass,
                                 LaneF32* gamma_mass, LaneF32* bias_rate);

// ---- Impulse application ----

// B-positive linear impulse p at the lever arms (all lanes).
void physics_row_apply_linear(JointLaneBodies* bodies, const JointLaneInertia* inertia, const LaneVec3& p,
                              const LaneVec3& ra, const LaneVec3& rb);
// wA -= IA L, wB += IB L (all lanes; the masked form leaves other lanes as they were).
void physics_row_apply_angular(JointLaneBodies* bodies, const JointLaneInertia* inertia, const LaneVec3& l);
void physics_row_apply_angular_masked(JointLaneBodies* bodies, const JointLaneInertia* inertia, const LaneVec3& l,
                                      const LaneMask& mask);
// A-positive: wA += IA (lambda a), wB -= IB (lambda a), masked.
void physics_row_apply_axis_angular(JointLaneBodies* bodies, const JointLaneInertia* inertia, const LaneVec3& a,
                                    const LaneF32& lambda, const LaneMask& mask);
// The same with the products ia = IA a and ib = IB a made at prepare.
void physics_row_apply_axis_angular_pre(JointLaneBodies* bodies, const LaneVec3& ia, const LaneVec3& ib,
                                        const LaneF32& lambda, const LaneMask& mask);

// ---- Rows ----

// The lever arms of the common block turned by each body's rotation change since prepare.
void physics_row_rotate_anchors(const JointCommonBlock* common, const JointLaneGather* gather, LaneVec3* ra,
                                LaneVec3* rb);
// The three point rows as one 3x3 block, with position bias (solve pass) or without (relax pass);
// updates the common block's point_impulse.
void physics_row_point_solve(JointCommonBlock* common, JointLaneBodies* bodies, const JointLaneGather* gather,
                             i32 use_bias);
// A B-positive linear row along a. `preload` is an impulse applied along a outside the row, so the
// row keeps itself within [-bound - preload, bound - preload].
void physics_row_axis_solve(JointLaneBodies* bodies, const JointLaneInertia* inertia, const LaneVec3& a,
                            const LaneVec3& ra, const LaneVec3& rb, const LaneF32& bias_rate, const LaneF32& soft_mass,
                            const LaneF32& gamma_mass, const LaneF32& error, const LaneF32& speed_offset,
                            const LaneF32& bound, const LaneF32& preload, LaneF32* lambda, const LaneMask& mask);
// A B-positive angular row with a symmetric bound.
void physics_row_motor_solve(JointLaneBodies* bodies, const JointLaneInertia* inertia, const LaneVec3& a,
                             const LaneF32& soft_mass, const LaneF32& gamma_mass, const LaneF32& bias,
                             const LaneF32& speed, const LaneF32& bound, LaneF32* lambda, const LaneMask& mask);
// The twist motor: an A-positive row toward motor_speed and, in position-motor lanes of the solve
// pass (use_bias and servo_enabled), toward motor_target with `softness`.
void physics_row_servo_solve(JointTwistRows* row, JointLaneBodies* bodies, const JointSoftness* softness,
                             const LaneF32& angle, i32 use_bias, i32 servo_enabled);
// A one-sided row (impulse never below 0) at distance `dist` from its limit (positive while the
// limit is ahead); returns the impulse change, which the caller applies with the row's own signs.
LaneF32 physics_row_limit_solve(const LaneF32& dist, const LaneF32& cdot, const LaneF32& m, LaneF32* lambda,
                                const JointSoftness* softness, f32 inv_h, i32 use_bias, const LaneMask& mask);

// ---- Friction ----
// Friction resists the relative rotation with a bounded torque and has no position error: the
// solve and relax passes run it alike. An axis has friction where its torque is above 0.

// The largest torque h a friction bound keeps: a larger one (an infinite torque included) is capped
// here, so its reciprocal stays above 0 and the axis keeps its friction.
constexpr f32 PHYSICS_FRICTION_IMPULSE_MAX = 1e30f;

// The hinge's one axis: sets the axis, the bound torque_x h and the effective mass; returns the
// mass's denominator a . sum a (0 where not above 0). sum is IA + IB.
LaneF32 physics_friction1_prepare(JointFriction1Rows* rows, const LaneSym3& sum, const LaneVec3& axis, f32 h);
// A-positive, clamped to the bound, in lanes whose bound is above 0.
void physics_friction1_solve(JointFriction1Rows* rows, JointLaneBodies* bodies, const JointLaneInertia* inertia);
void physics_friction1_warm_start(const JointFriction1Rows* rows, JointLaneBodies* bodies,
                                  const JointLaneInertia* inertia, u32 flags);
// The three axes of `frame` (B's world joint frame): axes, inverse bounds and the effective mass of
// the active axes; the stored impulse loses its parts along inactive axes.
void physics_friction3_prepare(JointFriction3Rows* rows, const LaneSym3& sum, const LaneQuat& frame, f32 h);
// B-positive angular impulse, scaled back onto the ellipsoid of the per-axis bounds.
void physics_friction3_solve(JointFriction3Rows* rows, JointLaneBodies* bodies, const JointLaneInertia* inertia);
void physics_friction3_warm_start(const JointFriction3Rows* rows, JointLaneBodies* bodies,
                                  const JointLaneInertia* inertia, u32 flags);
// Lanes where some axis has friction.
LaneMask physics_friction3_active(const JointFriction3Rows* rows);

}  // namespace QV_LEVEL_NS
