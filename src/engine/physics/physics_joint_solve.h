// physics_joint_solve.h: what the joint solver does with a bundle each step: the prepare (once per
// step, from the bodies' poses at its start), the warm start (once per substep) and the solve
// kernels (solve pass with position bias, relax pass without).
// Read once per level build through physics_level.h (no include guard of its own).
// Callers: the world's joint stages and the stateless joint batch.
// Threads: one bundle per call; a prepare writes only its bundle and the bundle's drive rows, a
// warm start or kernel only the bodies in its write masks, which the colours keep apart.
// Never: allocates, branches per lane (masks choose), or writes a body outside the write masks.

namespace QV_LEVEL_NS {

// The geometry and softness of the common block from the bodies' poses: world inverse inertias,
// frames, lever arms, centre offset, the two softness triples (frequency capped at a quarter of the
// substep rate). Returns IA + IB; with `point_block` also the point block matrix, body A's inverse
// mass and gravity scale.
LaneSym3 physics_joint_common_prepare(JointCommonBlock* common, const JointBundleHeader* header,
                                      const JointSolverContext* context, JointPointBlock* point_block);

void physics_joint_prepare_ball(JointBundle* bundle, const JointSolverContext* context);
// The angular lock's effective mass: (IA + IB)^-1, zero where singular.
void physics_joint_prepare_weld(JointWeldBundle* bundle, const JointSolverContext* context);
// Swing lock axes, twist axis and mass, the motor's impulse bound, friction and the one-axis drive.
void physics_joint_prepare_hinge(JointHingeBundle* bundle, const JointSolverContext* context);
// The cone row's axis (the swing plane's normal, or the elliptical boundary's axis), its lever
// terms and mass for the joint frames fa and fb and their relative rotation q (w >= 0); the mass is
// 0 where the x axes are parallel or the limits are off. The prepare passes the frames of the
// step's start, every solve and relax pass the frames as the bodies stand in it. `ratio`, when
// asked, is tan of half the swing; `elliptical_angle`, when asked of an elliptical bundle, the
// elliptical measure's angle (positive inside).
void physics_joint_cone_axis(LaneVec3* out, JointConeRows* cone, const JointCommonBlock* common, const LaneQuat& fa,
                             const LaneQuat& fb, u32 flags, const LaneQuat& q, LaneF32* ratio,
                             LaneF32* elliptical_angle);
void physics_joint_prepare_cone(JointConeBundle* bundle, const JointSolverContext* context);
// The cone, and the twist axis: x_a turned half-way toward x_b (not normalised).
void physics_joint_prepare_swing_twist(JointSwingTwistBundle* bundle, const JointSolverContext* context);
// The linear drive rows from the point block, and the three-axis drive.
void physics_joint_prepare_drive(JointDriveBundle* bundle, const JointSolverContext* context);

// The prepare of each bundle [first, end) of a type's bundle array, in index order; an unknown type
// does nothing.
void physics_joint_prepare(u32 type, void* bundles, u32 first, u32 end, const JointSolverContext* context);

// Applies every accumulated impulse of a bundle of `type` to its bodies, at full strength.
void physics_joint_warm_start(u32 type, JointBundle* bundle, JointSolverContext* context);
void physics_joint_warm_start_range(u32 type, void* bundles, u32 first, u32 end, JointSolverContext* context);

// The relative rotation of the two joint frames now: fa = dqA fa_world, fb = dqB fb_world,
// conj(fa) fb with w made non-negative. Writes fa when asked.
LaneQuat physics_joint_relative_frame(const JointCommonBlock* common, const JointLaneGather* gather, LaneQuat* fa);

void physics_joint_solve_ball(JointBundle* bundle, JointSolverContext* context, i32 use_bias);
void physics_joint_solve_weld(JointWeldBundle* bundle, JointSolverContext* context, i32 use_bias);
// Swing lock, twist motor and limit, one-axis friction and drive about the frames' x axis.
void physics_joint_solve_hinge(JointHingeBundle* bundle, JointSolverContext* context, i32 use_bias);
// The swing cone (circular or elliptical), three-axis friction and drive.
void physics_joint_solve_cone(JointConeBundle* bundle, JointSolverContext* context, i32 use_bias);
// The cone's rows with the hinge's twist motor and limit before the cone row.
void physics_joint_solve_swing_twist(JointSwingTwistBundle* bundle, JointSolverContext* context, i32 use_bias);
// The linear drive along world x, y and z and the angular drive; no bias mode, so the solve and
// the relax pass run it alike.
void physics_joint_solve_drive(JointDriveBundle* bundle, JointSolverContext* context);

// The kernel of `type` on each bundle [first, end) in index order (use_bias 1 in the solve pass,
// 0 in the relax pass; the DRIVE kernel takes none); an unknown type does nothing.
void physics_joint_solve_range(u32 type, void* bundles, u32 first, u32 end, JointSolverContext* context,
                               i32 use_bias);

// The force on body B from lane `lane`'s anchor (or linear drive) impulses and the torque from its
// angular rows and drive, both times inv_h; zeros for an unknown type or lane. Either output may be
// null.
void physics_joint_lane_reaction(u32 type, const JointBundle* bundle, u32 lane, const JointDriveRows* drives,
                                 f32 inv_h, v3* force, v3* torque);

}  // namespace QV_LEVEL_NS
