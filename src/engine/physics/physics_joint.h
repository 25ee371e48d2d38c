// physics_joint.h: the joint types, the lane bundles the joint solver keeps them in, the gather and
// scatter of the bodies of a bundle's lanes, and the lane helpers the joint kernels are made of.
// Read once per level build through physics_level.h (no include guard of its own).
// Callers: the joint rows, prepare and kernels; the world's lane filling; the joint batch.
// Threads: pure functions over records; one bundle is gathered, solved and scattered by one
// thread, and the colours keep two bundles that run at once off a common moving body.
// Never: writes a body outside a bundle's write masks, writes the static body state, or reads a
// mask lane as a float (masks are u32 lanes: all ones or zero).

namespace QV_LEVEL_NS {

// ---- Joint types, flags and modes ----

enum PhysicsJointType : u32 {
    PHYSICS_JOINT_BALL = 0,
    PHYSICS_JOINT_WELD = 1,
    PHYSICS_JOINT_HINGE = 2,
    PHYSICS_JOINT_CONE = 3,
    PHYSICS_JOINT_SWING_TWIST = 4,
    PHYSICS_JOINT_DRIVE = 5,
    PHYSICS_JOINT_TYPE_COUNT = 6,
};

// Per joint; a bundle header keeps the OR of bits 0 to 5 over its lanes, bits 6 to 8 reach the
// kernels as lane masks.
enum PhysicsJointFlags : u32 {
    PHYSICS_JOINT_FLAG_DRIVE = 1u << 0,           // angular drive: the lane has drive rows
    PHYSICS_JOINT_FLAG_FRICTION = 1u << 1,        // some friction torque above 0
    PHYSICS_JOINT_FLAG_TWIST_LIMIT = 1u << 2,     //
    PHYSICS_JOINT_FLAG_TWIST_MOTOR = 1u << 3,     //
    PHYSICS_JOINT_FLAG_POSITION_MOTOR = 1u << 4,  // the twist motor drives toward an angle
    PHYSICS_JOINT_FLAG_ELLIPTICAL = 1u << 5,      // half_cone_z above 0 and not half_cone_y
    PHYSICS_JOINT_FLAG_SWING_REVERSED = 1u << 6,  //
    PHYSICS_JOINT_FLAG_TWIST_LOCKED = 1u << 7,    // twist_min equals twist_max
    PHYSICS_JOINT_FLAG_LIMITS_OFF = 1u << 8,      // the cone does not limit
    PHYSICS_JOINT_HEADER_FLAGS = 0x3Fu,
};

enum PhysicsDriveMode : u8 {
    PHYSICS_DRIVE_NONE = 0,
    PHYSICS_DRIVE_FULL = 1,  // the whole relative orientation (the one axis of a hinge)
    PHYSICS_DRIVE_TILT = 2,  // the two swing axes; the twist stays free
};

// A cap at or above it is no cap, through every scaling (bits 0x7F7FFFFF).
constexpr f32 PHYSICS_DRIVE_UNCAPPED = 3.4028235e38f;

// ---- Lane rows ----

struct LaneSym3 {
    LaneF32 xx, yy, zz, xy, xz, yz;
};
// The softness of one kind of row: bias rate, mass scale, impulse scale (all 0 without a spring).
struct JointSoftness {
    LaneF32 bias_rate, mass_scale, impulse_scale;
};
// The world inverse inertia of each lane's bodies: the first twelve rows of every common block.
struct JointLaneInertia {
    LaneSym3 inv_inertia_a, inv_inertia_b;
};
// The velocities the rows act on, a working copy of the bodies gathered for one kernel call.
struct JointLaneBodies {
    LaneVec3 va, wa, vb, wb;
    LaneF32 ma, mb;  // inverse masses (0 for a body the solver does not move)
};

// ---- Bundles ----

// Every array has one entry per lane. Padded to the row alignment, so the common block follows at
// physics_joint_header_size().
struct alignas(4 * PHYS_LANES) JointBundleHeader {
    i32 joint[PHYS_LANES];  // -1 in an empty lane
    u32 a_write_mask;       // bit l: lane l's body A is dynamic and written back
    u32 b_write_mask;
    u32 lane_count;   // lanes fill from 0 with no gap
    u32 flags;        // OR of the lanes' joint flag bits 0 to 5
    i32 drive_index;  // the bundle's JointDriveRows, -1 for none
    // Slots in the solver's body states; any negative slot reads the static body state.
    i32 body_a[PHYS_LANES];
    i32 body_b[PHYS_LANES];
};

// Rows every joint type has, in this order (56 rows).
struct JointCommonBlock {
    JointLaneInertia inertia;  // inv_inertia_a, inv_inertia_b: set at prepare
    LaneVec3 r_a, r_b;         // world lever arms from each centre of mass at prepare
    LaneVec3 centre_delta;     // centre of B minus centre of A at prepare
    LaneQuat frame_a_world, frame_b_world;
    JointSoftness linear_soft, angular_soft;
    LaneVec3 point_impulse;  // accumulated; not used by DRIVE
    LaneQuat local_frame_a, local_frame_b;
    LaneVec3 local_anchor_a, local_anchor_b;
    LaneF32 linear_hertz, linear_damping_ratio, angular_hertz, angular_damping_ratio;
};

// WELD (9 rows).
struct JointWeldRows {
    LaneSym3 angular_mass;  // inverse of the summed inverse inertias, zero when singular
    LaneVec3 angular_impulse;
};

// The twist motor and limit of HINGE and SWING_TWIST (24 rows).
struct JointTwistRows {
    LaneVec3 twist_axis;          // world
    LaneVec3 twist_ia, twist_ib;  // each body's inverse inertia times the axis
    LaneF32 twist_mass;
    LaneF32 motor_max_impulse;  // motor_max_torque times the substep
    LaneF32 limit_lower_impulse, limit_upper_impulse, limit_locked_impulse, motor_impulse;
    LaneF32 twist_min, twist_max, motor_speed, motor_target, motor_max_torque;
    LaneMask limit_on, limit_locked, motor_on, motor_position;
};

// Friction about one axis, the hinge's x (7 rows).
struct JointFriction1Rows {
    LaneVec3 friction_axis;
    LaneF32 friction_mass;
    LaneF32 friction_max_impulse;  // friction torque times the substep
    LaneF32 friction_impulse;
    LaneF32 friction_torque_x;
};

// Friction about the three axes of B's joint frame, bounded by an ellipsoid (24 rows).
struct JointFriction3Rows {
    LaneVec3 friction_frame[3];  // the frame's x, y and z axes in world
    LaneSym3 friction_mass;
    LaneF32 friction_inv_max[3];  // 1 / (torque h) per frame axis, 0 where the axis has no friction
    LaneVec3 friction_impulse;    // world
    LaneF32 friction_torque[3];
};

// The swing cone of CONE and SWING_TWIST (17 rows).
struct JointConeRows {
    LaneVec3 cone_axis, cone_ia, cone_ib;  // rewritten by every solve and relax pass
    LaneF32 cone_mass;                     // 0 switches the row off
    LaneF32 cone_impulse;
    LaneF32 half_cone_y;
    LaneF32 cone_sin_y, cone_sin_z;  // sin(half angle / 2); 1 when circular and in empty lanes
    LaneMask elliptical, swing_reversed, limits_off;
};

// HINGE (39 rows).
struct JointHingeRows {
    LaneVec3 swing_axis_y, swing_axis_z;  // rewritten by every solve and relax pass
    LaneF32 swing_impulse_y, swing_impulse_z;
    JointTwistRows twist;
    JointFriction1Rows friction;
};

// The linear drive of DRIVE (33 rows); the arrays are the rows along world x, y and z.
struct JointLinearDriveRows {
    LaneF32 drive_soft_mass[3];
    LaneF32 drive_gamma[3];
    LaneF32 drive_bias_rate[3];
    LaneF32 drive_max_impulse[3];   // force cap times the substep; PHYSICS_DRIVE_UNCAPPED without one
    LaneF32 drive_feed_forward[3];  // gravity impulse on body A over one substep, capped
    LaneF32 drive_impulse[3];
    LaneF32 drive_target_velocity[3];
    LaneF32 drive_force_cap[3];
    LaneF32 drive_hertz, drive_damping_ratio, drive_stiffness, drive_damping, drive_gravity_factor;
    LaneMask drive_axis[3];
    LaneMask drive_stiffness_form;
};

// The angular drive of a driven bundle (42 rows), one record per bundle that has a driven lane.
struct JointDriveRows {
    LaneVec3 axis[3];  // the joint frame's x, y and z axes in world, set at prepare
    LaneF32 soft_mass[3];
    LaneF32 gamma[3];
    LaneF32 bias_rate[3];
    LaneF32 max_impulse[3];
    LaneF32 impulse[3];
    LaneQuat target;  // the target relative orientation
    LaneF32 target_twist;
    LaneF32 target_velocity[3];
    LaneMask row0_on;    // hinge or FULL lanes
    LaneMask rows12_on;  // lanes of types other than the hinge
    LaneF32 torque_cap[3];
    LaneMask stiffness_form;
    LaneF32 hertz, damping_ratio, stiffness, damping;
};

// A BALL bundle, and the start of every other type's bundle.
struct JointBundle {
    JointBundleHeader header;
    JointCommonBlock common;
};
struct JointWeldBundle {
    JointBundle base;
    JointWeldRows weld;
};
struct JointHingeBundle {
    JointBundle base;
    JointHingeRows hinge;
};
struct JointConeBundle {
    JointBundle base;
    JointConeRows cone;
    JointFriction3Rows friction;
};
struct JointSwingTwistBundle {
    JointBundle base;
    JointConeRows cone;
    JointTwistRows twist;
    JointFriction3Rows friction;
};
struct JointDriveBundle {
    JointBundle base;
    JointLinearDriveRows drive;
};

constexpr u32 PHYS_LANE_ROW_BYTES = 4 * PHYS_LANES;
// Lane rows per type, the common block's included: what a lane clear zeroes.
constexpr u32 PHYSICS_JOINT_LANE_ROWS[PHYSICS_JOINT_TYPE_COUNT] = {56, 65, 95, 97, 121, 89};
constexpr u32 PHYSICS_JOINT_DRIVE_ROW_COUNT = 42;

static_assert(sizeof(JointBundleHeader) == (PHYS_LANES == 4 ? 80 : 128), "joint bundle header");
static_assert(sizeof(JointCommonBlock) == 56 * PHYS_LANE_ROW_BYTES, "joint common block rows");
static_assert(sizeof(JointDriveRows) == PHYSICS_JOINT_DRIVE_ROW_COUNT * PHYS_LANE_ROW_BYTES, "joint drive rows");
static_assert(sizeof(JointBundle) == sizeof(JointBundleHeader) + 56 * PHYS_LANE_ROW_BYTES, "BALL bundle");
static_assert(sizeof(JointWeldBundle) == sizeof(JointBundleHeader) + 65 * PHYS_LANE_ROW_BYTES, "WELD bundle");
static_assert(sizeof(JointHingeBundle) == sizeof(JointBundleHeader) + 95 * PHYS_LANE_ROW_BYTES, "HINGE bundle");
static_assert(sizeof(JointConeBundle) == sizeof(JointBundleHeader) + 97 * PHYS_LANE_ROW_BYTES, "CONE bundle");
static_assert(sizeof(JointSwingTwistBundle) == sizeof(JointBundleHeader) + 121 * PHYS_LANE_ROW_BYTES,
              "SWING_TWIST bundle");
static_assert(sizeof(JointDriveBundle) == sizeof(JointBundleHeader) + 89 * PHYS_LANE_ROW_BYTES, "DRIVE bundle");
static_assert(PHYS_LANES != 4 || (sizeof(JointBundle) == 976 && sizeof(JointWeldBundle) == 1120 &&
                                  sizeof(JointHingeBundle) == 1600 && sizeof(JointConeBundle) == 1632 &&
                                  sizeof(JointSwingTwistBundle) == 2016 && sizeof(JointDriveBundle) == 1504),
              "four-lane joint bundle sizes");

// Bytes of one bundle of `type` at this build's lane width; 0 for an unknown type.
u32 physics_joint_bundle_size(u32 type);

// The distance from a bundle's start to its common block.
static inline u32 physics_joint_header_size(void) {
    return (u32)sizeof(JointBundleHeader);
}
static inline JointCommonBlock* physics_joint_common_block(JointBundle* bundle) {
    return &bundle->common;
}

// Empties lane `lane` of a bundle of `type`: its rows zero but for the w of both local frames (and,
// for CONE and SWING_TWIST, both cone sines), which are 1, so that it computes zero impulses; its
// joint and body slots -1 and its write-mask bits clear. lane_count and flags are the filler's.
void phys_joint_lane_clear(u32 type, JointBundle* bundle, u32 lane);

// Takes lane `lane` of a bundle for `joint`: the lane must be the next free one ("lanes fill from
// 0 in order", fatal otherwise). Sets the lane's joint and body slots and write-mask bits, ORs the
// joint's flag bits 0 to 5 into the header and counts the lane; the caller writes its rows.
void phys_joint_lane_take(JointBundleHeader* header, u32 lane, i32 joint, i32 body_a, i32 body_b, u32 write_a,
                          u32 write_b, u32 flags);

// ---- Gather and scatter ----

// The states of the bodies of a bundle's lanes, transposed into lane rows.
struct JointLaneGather {
    SolverBodyState* state_a[PHYS_LANES];  // the static state for a negative slot
    SolverBodyState* state_b[PHYS_LANES];
    LaneVec3 va;
    LaneF32 ma;
    LaneVec3 wa;
    LaneMask flags_a;
    LaneVec3 vb;
    LaneF32 mb;
    LaneVec3 wb;
    LaneMask flags_b;
    LaneVec3 dpa, dpb;
    LaneQuat dqa, dqb;
};

// Reads the body states of every lane (`static_state` for a negative slot) into `gather` and the
// working velocities into `bodies`.
void physics_joint_gather(JointLaneGather* gather, JointLaneBodies* bodies, const JointBundleHeader* header,
                          JointSolverContext* context);
// Writes v and w of the bodies in the write masks back (inverse mass and flags as gathered), then
// zeroes their locked components. With both masks 0 nothing is written, the gather included.
void physics_joint_scatter(JointLaneGather* gather, const JointLaneBodies* bodies, const JointBundleHeader* header);

// Eight floats from element `index` of each of four arrays, transposed: out[k] lane j = arrays[j]
// [index + k]. `length` is the floats each array holds, a multiple of 8 (arrays are padded so that
// the last group of eight stays inside them); reading past it is fatal.
void physics_lane_transpose8(const f32* const arrays[4], u32 index, u32 length, Lane4 out[8]);

// Floats of an array that physics_lane_transpose8 reads `count` values of: a multiple of 8.
static inline u32 physics_lane_padded_count(u32 count) {
    return (count + 7u) & ~7u;
}

// (s v) of one lane.
static inline void physics_lane_extract_scaled(f32 out[3], const LaneVec3& v, const LaneF32& s, u32 lane) {
    out[0] = s.lane[lane] * v.x.lane[lane];
    out[1] = s.lane[lane] * v.y.lane[lane];
    out[2] = s.lane[lane] * v.z.lane[lane];
}
// The lane's word of three consecutive rows, as bits.
static inline void physics_lane_extract3(u32 out[3], const LaneF32* rows, u32 lane) {
    for (u32 k = 0; k < 3; k++) out[k] = __builtin_bit_cast(u32, rows[k].lane[lane]);
}

// ---- Elementwise lane helpers ----

static inline LaneF32 physics_lane_neg(const LaneF32& a) {
    return physics_lane_row(-a.v);
}
static inline LaneF32 physics_lane_div(const LaneF32& a, const LaneF32& b) {
    return physics_lane_row(a.v / b.v);
}
// The correctly rounded root of each lane, as physics_sqrtf gives it.
static inline LaneF32 physics_lane_sqrt(const LaneF32& a) {
#if QV_PHYS_LANES == 4
    return physics_lane_row(__builtin_ia32_sqrtps(a.v));
#elif defined(__AVX__)
    return physics_lane_row(__builtin_ia32_sqrtps256(a.v));
#else
    LaneF32 r;
    for (u32 l = 0; l < PHYS_LANES; l++) r.lane[l] = physics_sqrtf(a.lane[l]);
    return r;
#endif
}
// NaN-safe as physics_minf and physics_maxf: a NaN gives the second operand.
static inline LaneF32 physics_lane_min(const LaneF32& a, const LaneF32& b) {
    return physics_lane_row(a.v < b.v ? a.v : b.v);
}
static inline LaneF32 physics_lane_max(const LaneF32& a, const LaneF32& b) {
    return physics_lane_row(a.v > b.v ? a.v : b.v);
}
// max(a, -a).
static inline LaneF32 physics_lane_abs(const LaneF32& a) {
    return physics_lane_max(a, physics_lane_neg(a));
}
// min(max(a, lo), hi).
static inline LaneF32 physics_lane_clamp(const LaneF32& a, const LaneF32& lo, const LaneF32& hi) {
    return physics_lane_min(physics_lane_max(a, lo), hi);
}

// Comparisons give masks.
static inline LaneMask physics_lane_gt(const LaneF32& a, const LaneF32& b) {
    return physics_lane_mask_row((LaneU32Vec)(a.v > b.v));
}
static inline LaneMask physics_lane_ge(const LaneF32& a, const LaneF32& b) {
    return physics_lane_mask_row((LaneU32Vec)(a.v >= b.v));
}
static inline LaneMask physics_lane_ne(const LaneF32& a, const LaneF32& b) {
    return physics_lane_mask_row((LaneU32Vec)(a.v != b.v));
}

static inline LaneMask physics_lane_and(const LaneMask& a, const LaneMask& b) {
    return physics_lane_mask_row(a.v & b.v);
}
// A value row kept where the mask is set, +0 elsewhere.
static inline LaneF32 physics_lane_and(const LaneF32& a, const LaneMask& mask) {
    return physics_lane_row((LaneF32Vec)((LaneU32Vec)a.v & mask.v));
}
static inline LaneMask physics_lane_or(const LaneMask& a, const LaneMask& b) {
    return physics_lane_mask_row(a.v | b.v);
}
static inline LaneMask physics_lane_not(const LaneMask& a) {
    return physics_lane_mask_row(~a.v);
}
static inline LaneMask physics_lane_all_ones(void) {
    LaneMask r;
    for (u32 l = 0; l < PHYS_LANES; l++) r.lane[l] = ~0u;
    return r;
}
// 1 when some lane of the mask is set.
static inline u32 physics_lane_any(const LaneMask& a) {
    u32 any = 0;
    for (u32 l = 0; l < PHYS_LANES; l++) any |= a.lane[l];
    return any != 0;
}

// 1/a where a is not 0, else 0.
static inline LaneF32 physics_lane_recip_nonzero(const LaneF32& a) {
    LaneF32Vec zero = {};
    return physics_lane_row(a.v != zero ? 1.0f / a.v : zero);
}
// 1/a where a is above 0, else 0 (a NaN included).
static inline LaneF32 physics_lane_recip_positive(const LaneF32& a) {
    LaneF32Vec zero = {};
    return physics_lane_row(a.v > zero ? 1.0f / a.v : zero);
}
static inline f32 physics_lane_get(const f32* values, u32 i) {
    return values[i];
}
// a with bit i replaced by bit j of b (bit numbers modulo 32).
static inline u32 physics_bit_copy(u32 a, u32 i, u32 b, u32 j) {
    i &= 31u;
    j &= 31u;
    return (a & ~(1u << i)) | (((b >> j) & 1u) << i);
}
static inline const void* physics_lane_same(const void* p) {
    return p;
}

// A masked store: `value` where the mask is set, the old contents elsewhere.
static inline void physics_lane_store_masked(LaneF32* dst, const LaneF32& value, const LaneMask& mask) {
    *dst = physics_lane_select(mask, value, *dst);
}

// ---- Lane writers and readers (one lane of a bundle) ----

static inline void physics_lane_set(LaneF32* field, u32 i, f32 value) {
    field->lane[i] = value;
}
static inline void physics_lane_set_mask(LaneMask* field, u32 i, u32 flag) {
    field->lane[i] = flag ? ~0u : 0u;
}
static inline void physics_lane_set_vec3(LaneVec3* field, u32 i, v3 v) {
    field->x.lane[i] = v.x;
    field->y.lane[i] = v.y;
    field->z.lane[i] = v.z;
}
static inline void physics_lane_set_quat(LaneQuat* field, u32 i, quat q) {
    field->x.lane[i] = q.x;
    field->y.lane[i] = q.y;
    field->z.lane[i] = q.z;
    field->w.lane[i] = q.w;
}
// Lane j of `count` consecutive rows of src into lane i of dst (a joint moving lanes or bundles).
// Rows are copied as bits, so mask rows move unchanged.
static inline void physics_lane_move(LaneF32* dst, u32 i, const LaneF32* src, u32 j, u32 count) {
    for (u32 k = 0; k < count; k++) __builtin_memcpy(&dst[k].lane[i], &src[k].lane[j], sizeof(f32));
}

// The words of a joint's settings that the cone and twist lane writers read.
struct JointConeSettings {
    f32 half_cone_y;
    f32 cone_sin_y;  // sin(half_cone_y / 2); 1 for a circular cone
    f32 cone_sin_z;  // sin(half_cone_z / 2); 1 for a circular cone
    u32 flags;       // PhysicsJointFlags
};
struct JointTwistSettings {
    f32 twist_min, twist_max, motor_speed, motor_target, motor_max_torque;
    u32 flags;  // PhysicsJointFlags
};
// Words 8 to 11 of a joint's saved impulses hold its twist impulses: lower, upper, locked, motor.
constexpr u32 JOINT_IMPULSE_TWIST_WORD = 8;

// Lane i of the cone inputs; returns all ones when the cone's limits are off.
u32 physics_joint_lane_set_cone(JointConeRows* cone, u32 i, const JointConeSettings* settings);
// Lane i of the twist inputs; returns all ones for a position motor.
u32 physics_joint_lane_set_twist(JointTwistRows* twist, u32 i, const JointTwistSettings* settings);
// Zeroes lane i of the twist impulses that `flags` leave unused.
void physics_joint_lane_clear_twist_impulses(JointTwistRows* twist, u32 i, u32 flags);
// Between lane i's twist impulses and words 8 to 11 of the joint's saved impulses.
void physics_joint_lane_put_twist_impulses(JointTwistRows* twist, u32 i, const f32* record);
void physics_joint_lane_take_twist_impulses(const JointTwistRows* twist, u32 i, f32* record);
// The twist torque of lane i: -(lower - upper + locked + motor) times the twist axis.
void physics_joint_lane_twist_reaction(f32 out[3], const JointTwistRows* twist, u32 i);
// Both cone sines 1 in every lane: an empty lane's cone.
void physics_joint_lane_reset_cone_sines(JointConeRows* cone);

// ---- Lane arithmetic ----

static inline LaneVec3 physics_lane_vec3_negate(const LaneVec3& v) {
    return LaneVec3{physics_lane_neg(v.x), physics_lane_neg(v.y), physics_lane_neg(v.z)};
}
static inline LaneF32 physics_lane_vec3_length(const LaneVec3& v) {
    return physics_lane_sqrt(physics_lane_vec3_dot(v, v));
}
static inline void physics_lane_vec3_store_masked(LaneVec3* dst, const LaneVec3& v, const LaneMask& mask) {
    *dst = physics_lane_vec3_select(mask, v, *dst);
}
static inline LaneVec3 physics_lane_vec3_and(const LaneVec3& v, const LaneMask& mask) {
    return LaneVec3{physics_lane_and(v.x, mask), physics_lane_and(v.y, mask), physics_lane_and(v.z, mask)};
}

// The columns of a quaternion's rotation matrix: the images of x, y and z.
LaneVec3 physics_lane_quat_axis_x(const LaneQuat& q);
LaneVec3 physics_lane_quat_axis_y(const LaneQuat& q);
LaneVec3 physics_lane_quat_axis_z(const LaneQuat& q);
// a b (b applied first).
LaneQuat physics_lane_quat_mul(const LaneQuat& a, const LaneQuat& b);
// conj(a) b, no sign change.
LaneQuat physics_lane_quat_rel(const LaneQuat& a, const LaneQuat& b);
// -q in the lanes of the mask.
LaneQuat physics_lane_quat_negate_masked(const LaneQuat& q, const LaneMask& mask);
// a . (wA - wB): the velocity error of an A-positive angular row.
LaneF32 physics_lane_axis_speed(const JointLaneBodies* bodies, const LaneVec3& a);

LaneSym3 physics_lane_sym3_add(const LaneSym3& s, const LaneSym3& t);
static inline LaneVec3 physics_lane_sym3_mul_vec3(const LaneSym3& s, const LaneVec3& v) {
    LaneVec3 r;
    r.x.v = s.xx.v * v.x.v + s.xy.v * v.y.v + s.xz.v * v.z.v;
    r.y.v = s.xy.v * v.x.v + s.yy.v * v.y.v + s.yz.v * v.z.v;
    r.z.v = s.xz.v * v.x.v + s.yz.v * v.y.v + s.zz.v * v.z.v;
    return r;
}
// By cofactors over the determinant; all zero in lanes whose determinant is exactly 0 (a tiny one
// is inverted without a threshold).
LaneSym3 physics_lane_sym3_inverse(const LaneSym3& s);
// x with S x = b by Cramer's rule; zero where the determinant is exactly 0.
LaneVec3 physics_lane_sym3_solve(const LaneSym3& s, const LaneVec3& b);

}  // namespace QV_LEVEL_NS
