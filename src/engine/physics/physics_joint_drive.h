// physics_joint_drive.h: joint drives, a soft, damped and capped spring that pulls a joint toward
// a target orientation (every type but the weld) and, for DRIVE joints, toward a target velocity
// along the world axes; and the friction torques a joint keeps beside its drive and motor.
// Read once per level build through physics_level.h (no include guard of its own).
// Callers: the joint creation (settings), the lane filling (linear lane set), the joint prepare,
// the kernels (angular solve) and the warm start.
// Threads: pure functions over records.
// Never: validates a description (the joint check refuses bad springs, caps and strengths first)
// or changes a lane outside its row masks.
//
// A drive's strength scales the whole drive: caps and stiffness linearly, frequency and damping
// with its square root, so that a strength of 0.25 halves the spring's frequency.

namespace QV_LEVEL_NS {

// Flags of JointDriveSettings.
enum JointDriveFlags : u32 {
    JOINT_DRIVE_ROW0 = 1u << 0,       // row 0 driven: a hinge, or a FULL drive
    JOINT_DRIVE_ROWS12 = 1u << 1,     // rows 1 and 2 driven: any type but the hinge
    JOINT_DRIVE_STIFFNESS = 1u << 2,  // the spring is given as stiffness and damping
};
// Flags of JointLinearDriveSettings: bits 0 to 2 the driven world axes x, y, z.
constexpr u32 JOINT_LINEAR_DRIVE_STIFFNESS = 1u << 3;

// The angular drive of one joint, as the lane set copies it into JointDriveRows.
struct JointDriveSettings {
    quat target;  // normalised, w >= 0 and inside the joint's limits
    f32 target_twist;  // 2 atan2(target.x, target.w)
    v3 target_velocity;
    v3 torque_cap;  // scaled by the strength; PHYSICS_DRIVE_UNCAPPED stays
    f32 hertz, damping_ratio;  // frequency form (0 in stiffness form)
    f32 stiffness, damping;    // stiffness form (0 in frequency form)
    u32 flags;                 // JointDriveFlags
};

// The linear drive of one DRIVE joint.
struct JointLinearDriveSettings {
    v3 target_velocity;
    f32 hertz;
    v3 force_cap;
    f32 damping_ratio, stiffness, damping, gravity_factor;
    u32 flags;  // bits 0 to 2 the driven axes; JOINT_LINEAR_DRIVE_STIFFNESS
};

// What the DRIVE type's common prepare hands the linear drive, per lane: the point block matrix at
// the anchors, body A's inverse mass and its gravity scale.
struct JointPointBlock {
    LaneSym3 k;
    LaneF32 inv_mass_a;
    LaneF32 gravity_scale_a;
};

// 1 when the spring's form is unknown or a value of its form is below 0.
bool physics_spring_invalid(PhysicsSpring spring);
// drive_strength above 0 and a drive mode.
bool physics_joint_needs_drive_rows(const PhysicsJointDesc* desc);
// cap s, or PHYSICS_DRIVE_UNCAPPED for a cap at or above it.
f32 physics_drive_cap_scale(f32 cap, f32 s);
// The drive target normalised (the identity for a zero one), made w >= 0 and, for the types that
// limit rotation with their limits on, clamped into the twist range and the swing cone.
quat physics_joint_drive_target(const PhysicsJointDesc* desc);
void physics_joint_drive_settings(const PhysicsJointDesc* desc, JointDriveSettings* out);
// The friction torques about the joint frame's axes, less the axes the twist motor or the drive
// owns.
void physics_joint_friction_torques(f32 out[3], const PhysicsJointDesc* desc);

// Lane `lane` of the linear drive inputs; returns the stiffness-form mask word (all ones or 0).
u32 physics_drive_linear_lane_set(JointLinearDriveRows* rows, u32 lane, const JointLinearDriveSettings* settings);

// Once per step: the drive axes (B's joint frame, or A's x axis with one_axis), the spring
// coefficients per row and the impulse bounds. The impulses carry over.
void physics_drive_angular_prepare(JointDriveRows* rows, const JointCommonBlock* common, const LaneSym3& sum,
                                   const JointSolverContext* context, i32 one_axis);
// Once per step: the linear rows' coefficients, bounds and gravity feed-forward on body A.
void physics_drive_linear_prepare(JointLinearDriveRows* rows, const JointPointBlock* block,
                                  const JointSolverContext* context);
// The angular drive rows in the solve and the relax pass alike; q is the relative rotation of the
// bundle's two world joint frames.
void physics_drive_angular_solve(JointDriveRows* rows, JointLaneBodies* bodies, const JointLaneInertia* inertia,
                                 const LaneQuat& q, i32 one_axis);
void physics_drive_angular_warm_start(const JointDriveRows* rows, JointLaneBodies* bodies,
                                      const JointLaneInertia* inertia);
void physics_drive_clear_impulses(JointDriveRows* rows);

}  // namespace QV_LEVEL_NS
