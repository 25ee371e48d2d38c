// physics_joint_config.cpp: the joint description check, the settings records and drive settings
// built from a description, and the lane set that scatters them into a bundle lane.
#include <math.h>

#include "engine/physics/physics_level.h"

namespace QV_LEVEL_NS {

// The two v3 fields, the five floats and the flags word that physics_joint_linear_drive_settings
// fills make exactly 12 words, so an added field or padding stops the build here.
static_assert(sizeof(JointLinearDriveSettings) == 48, "JointLinearDriveSettings is 12 words");

// Bytes of the settings record for a type. physics_joint_config_build clears exactly this many, so
// the caller's buffer must hold at least that much. An unknown type yields 0, which is why a
// description has to pass physics_joint_check before its record is built.
u32 physics_joint_config_size(u32 type) {
    switch (type) {
        case PHYSICS_JOINT_BALL:
        case PHYSICS_JOINT_WELD:
            return (u32)sizeof(JointConfig);
        case PHYSICS_JOINT_HINGE:
        case PHYSICS_JOINT_CONE:
        case PHYSICS_JOINT_SWING_TWIST:
            return (u32)sizeof(JointLimitConfig);
        case PHYSICS_JOINT_DRIVE:
            return (u32)sizeof(JointLinearConfig);
        default:
            return 0;
    }
}

// ---- The description check ----

static bool joint_has_twist_row(u32 type) {
    // Decides both which descriptions may carry a twist limit or motor and which records get those
    // settings, so the check and the build agree on the types.
    return type == PHYSICS_JOINT_HINGE || type == PHYSICS_JOINT_SWING_TWIST;
}
static bool joint_has_swing_limit(u32 type) {
    return type == PHYSICS_JOINT_CONE || type == PHYSICS_JOINT_SWING_TWIST;
}
// Types whose bodies may turn freely about some axis (the others hold their relative rotation or
// drive only their anchors).
static bool joint_rotates(u32 type) {
    return type == PHYSICS_JOINT_HINGE || type == PHYSICS_JOINT_CONE || type == PHYSICS_JOINT_SWING_TWIST;
}
// Strict comparisons, so a zero, negative or NaN component on one axis refuses the whole cap.
static bool joint_caps_above_zero(v3 cap) {
    return cap.x > 0.0f && cap.y > 0.0f && cap.z > 0.0f;
}
// A half_cone_z of 0 means a circular cone of half_cone_y, and so does an equal value: y 0.5 with
// z 0 or 0.5 is circular, y 0.5 with z 0.8 is elliptical. The comparison is exact, with no
// tolerance.
static bool joint_elliptical(const PhysicsJointDesc* d) {
    return joint_has_swing_limit(d->type) && d->half_cone_z > 0.0f && d->half_cone_z != d->half_cone_y;
}

// Every float the joint keeps: the drive's only when the strength turns the drives on.
static bool joint_desc_finite(const PhysicsJointDesc* d) {
    const f32 always[] = {d->anchor_a.x,
                          d->anchor_a.y,
                          d->anchor_a.z,
                          d->anchor_b.x,
                          d->anchor_b.y,
                          d->anchor_b.z,
                          d->frame_a.x,
                          d->frame_a.y,
                          d->frame_a.z,
                          d->frame_a.w,
                          d->frame_b.x,
                          d->frame_b.y,
                          d->frame_b.z,
                          d->frame_b.w,
                          d->linear_hertz,
                          d->linear_damping_ratio,
                          d->angular_hertz,
                          d->angular_damping_ratio,
                          d->half_cone_y,
                          d->half_cone_z,
                          d->twist_min,
                          d->twist_max,
                          d->motor_speed,
                          d->motor_target,
                          d->motor_max_torque,
                          d->friction_torque.x,
                          d->friction_torque.y,
                          d->friction_torque.z,
                          d->drive_strength};
    if (!physics_values_finite(always, sizeof always / sizeof always[0])) return false;
    // With the strength at zero the drive fields may hold garbage without failing the joint. Above
    // zero both drives are tested, including one that its mode or axis mask leaves off.
    if (!(d->drive_strength > 0.0f)) return true;
    const PhysicsSpring& s = d->drive_spring;
    const PhysicsSpring& ls = d->linear_drive_spring;
    const f32 drive[] = {d->drive_target.x,
                         d->drive_target.y,
                         d->drive_target.z,
                         d->drive_target.w,
                         d->drive_target_angular_velocity.x,
                         d->drive_target_angular_velocity.y,
                         d->drive_target_angular_velocity.z,
                         d->drive_torque_cap.x,
                         d->drive_torque_cap.y,
                         d->drive_torque_cap.z,
                         s.hertz,
                         s.damping_ratio,
                         s.stiffness,
                         s.damping,
                         d->linear_drive_target.x,
                         d->linear_drive_target.y,
                         d->linear_drive_target.z,
                         d->linear_drive_force_cap.x,
                         d->linear_drive_force_cap.y,
                         d->linear_drive_force_cap.z,
                         ls.hertz,
                         ls.damping_ratio,
                         ls.stiffness,
                         ls.damping,
                         d->linear_drive_coefficient};
    return physics_values_finite(drive, sizeof drive / sizeof drive[0]);
}

// The first rule the description breaks, or null.
static const char* joint_check_reason(const PhysicsJointDesc* d) {
    // The type is tested first because every later rule depends on it. Ranges are written as !(x
    // >= 0) so that NaN fails them as well: a NaN linear_hertz reports "a negative softness",
    // while an infinite one passes here and is caught by the finite test at the end.
    u32 t = d->type;
    if (t >= PHYSICS_JOINT_TYPE_COUNT) return "an unknown type";
    if (!(d->linear_hertz >= 0.0f) || !(d->linear_damping_ratio >= 0.0f) || !(d->angular_hertz >= 0.0f) ||
        !(d->angular_damping_ratio >= 0.0f))
        return "a negative softness";
    if (joint_has_swing_limit(t)) {
        // half_cone_y must be above zero, but half_cone_z may be zero, since that selects the
        // circular cone.
        if (!(d->half_cone_y > 0.0f && d->half_cone_y <= PHYSICS_JOINT_PI) ||
            !(d->half_cone_z >= 0.0f && d->half_cone_z <= PHYSICS_JOINT_PI))
            return "half_cone_y outside (0, pi] or half_cone_z outside [0, pi]";
        // joint_elliptical also accepts an elliptical cone joint, so the type has to be tested
        // separately to keep the flag on swing-twists.
        if (d->swing_reversed && !(t == PHYSICS_JOINT_SWING_TWIST && joint_elliptical(d)))
            return "swing_reversed off an elliptical swing-twist";
    } else if (d->half_cone_y != 0.0f || d->half_cone_z != 0.0f || d->swing_reversed) {
        return "a swing limit on a type without one";
    }
    if (joint_has_twist_row(t)) {
        // Equal bounds are allowed and become a locked twist in the build. The range is tested
        // even when limits_off is set, although the build then drops the limit.
        if (d->twist_limit &&
            !(d->twist_min <= d->twist_max && d->twist_min >= -PHYSICS_JOINT_PI && d->twist_max <= PHYSICS_JOINT_PI))
            return "twist_min > twist_max or a twist limit outside [-pi, pi]";
    } else if (d->twist_limit || d->motor_mode) {
        return "a twist limit or motor on a type without a twist row";
    }
    // Mode 0 is no motor, 1 follows motor_speed and 2 follows motor_target, as
    // physics_joint_config_build reads them. The torque is tested for sign only when a motor is
    // on.
    if (d->motor_mode >= 3) return "an unknown motor mode";
    if (d->motor_mode && !(d->motor_max_torque >= 0.0f)) return "a negative motor_max_torque";
    v3 f = d->friction_torque;
    if (!(f.x >= 0.0f) || !(f.y >= 0.0f) || !(f.z >= 0.0f)) return "a negative friction torque";
    if (!joint_rotates(t) && (f.x != 0.0f || f.y != 0.0f || f.z != 0.0f))
        return "friction on a type without free rotation";
    if (t == PHYSICS_JOINT_HINGE && (f.y != 0.0f || f.z != 0.0f)) return "hinge friction off its axis (x)";
    if (!(d->drive_strength >= 0.0f)) return "a negative drive strength";
    if (d->limits_off && !joint_rotates(t)) return "limits_off on a type without limits";
    // A linear drive counts only with both a strength above zero and an axis bit set; otherwise
    // its spring and caps go without a range test, just as physics_joint_linear_drive_settings
    // ignores them.
    if (d->drive_strength > 0.0f && d->linear_drive_axes != 0) {
        if (t != PHYSICS_JOINT_DRIVE) return "a linear drive off a DRIVE joint (the others lock their anchors)";
        if (d->linear_drive_axes >= 8) return "linear drive axes past x, y and z";
        if (physics_spring_invalid(d->linear_drive_spring) || !joint_caps_above_zero(d->linear_drive_force_cap))
            return "a linear drive spring below zero or a force cap not above zero (PHYSICS_DRIVE_UNCAPPED for none)";
    }
    if (d->drive_strength > 0.0f && d->drive_mode != PHYSICS_DRIVE_NONE) {
        if (t == PHYSICS_JOINT_WELD) return "a drive on a weld (no free rotation)";
        if (d->drive_mode >= 3) return "an unknown drive mode";
        if (d->drive_mode == PHYSICS_DRIVE_TILT && t == PHYSICS_JOINT_HINGE)
            return "a TILT drive on a hinge (it drives its one axis, FULL)";
        if (d->motor_mode) return "an angular drive and a twist motor (the drive replaces the motor)";
        if (physics_spring_invalid(d->drive_spring) || !joint_caps_above_zero(d->drive_torque_cap))
            return "a drive spring below zero or a drive cap not above zero (PHYSICS_DRIVE_UNCAPPED for none)";
    }
    // Runs last so that a value which also breaks a specific rule is reported under that rule's
    // reason.
    if (!joint_desc_finite(d)) return "a non-finite value";
    return nullptr;
}

// Returns 1 when the description may be built; otherwise logs one line with the caller's name and
// the first broken rule, and returns 0.
u32 physics_joint_check(const PhysicsJointDesc* desc, const char* name) {
    const char* reason = joint_check_reason(desc);
    if (!reason) return 1;
    PHYSICS_LOG(OS_LOG_ERROR, "%: joint %", fmt_arg(name), fmt_arg(reason));
    return 0;
}

// ---- Settings ----

f32 physics_joint_motor_target(f32 angle) {
    // Written so that NaN fails too: NaN, infinities and angles beyond a million radians all
    // become 0 and do not reach the wrap below.
    if (!(angle >= -1000000.0f && angle <= 1000000.0f)) return 0.0f;
    // Takes off whole turns to bring the angle into [-pi, pi), up to rounding. For 4 rad, floor((4
    // + 3.142) / 6.283) is 1, giving 4 - 6.283 = -2.283; an angle already inside the range has
    // floor 0 and stays as it is.
    return angle - __builtin_floorf((angle + PHYSICS_JOINT_PI) / PHYSICS_JOINT_TWO_PI) * PHYSICS_JOINT_TWO_PI;
}

// Turns the description's linear drive into settings already scaled by the strength. Without
// strength or axes the output stays zeroed, flags included, so no axis is on.
void physics_joint_linear_drive_settings(const PhysicsJointDesc* desc, JointLinearDriveSettings* out) {
    *out = JointLinearDriveSettings{};
    f32 strength = desc->drive_strength;
    u32 axes = desc->linear_drive_axes & 7u;
    if (!(strength > 0.0f) || axes == 0) return;
    // Stiffness grows with the square of the frequency and, at a fixed damping ratio, damping
    // grows with the root of stiffness. Strength 4 therefore turns 5 hertz into 10, stiffness 100
    // into 400 and damping 10 into 20, and the damping ratio is left unscaled. Both spring forms
    // respond to strength in the same way.
    f32 root = physics_sqrtf(strength);
    const PhysicsSpring& spring = desc->linear_drive_spring;
    bool stiffness_form = spring.form == 1;
    out->target_velocity = desc->linear_drive_target;
    // Only one spring form is filled and the other's pair stays zero; the flag set at the end
    // tells which one applies.
    out->hertz = stiffness_form ? 0.0f : spring.hertz * root;
    out->force_cap = v3{physics_drive_cap_scale(desc->linear_drive_force_cap.x, strength),
                        physics_drive_cap_scale(desc->linear_drive_force_cap.y, strength),
                        physics_drive_cap_scale(desc->linear_drive_force_cap.z, strength)};
    out->damping_ratio = stiffness_form ? 0.0f : spring.damping_ratio;
    out->stiffness = stiffness_form ? spring.stiffness * strength : 0.0f;
    out->damping = stiffness_form ? spring.damping * root : 0.0f;
    out->gravity_factor = desc->linear_drive_coefficient * strength;
    // The axis mask sits in the low three bits, x, y and z, and shares the word with the bit for
    // the spring form.
    out->flags = axes | (stiffness_form ? JOINT_LINEAR_DRIVE_STIFFNESS : 0u);
}

// Expects a description that passed physics_joint_check and a buffer of physics_joint_config_size
// bytes. All three record layouts begin with a JointConfig, so the common part is written through
// one pointer and the tail through a cast chosen by type.
void physics_joint_config_build(void* record, const PhysicsJointDesc* d, i32 owner, i32 drive_index) {
    u32 t = d->type;
    // Settings skipped further down, such as the twist bounds of a joint without a twist limit,
    // are left at zero by this clear.
    __builtin_memset(record, 0, physics_joint_config_size(t));
    JointConfig* c = (JointConfig*)record;
    c->frame_a = physics_quat_normalize(d->frame_a);
    c->frame_b = physics_quat_normalize(d->frame_b);
    c->anchor_a = d->anchor_a;
    c->anchor_b = d->anchor_b;
    // Zero in the description asks for the default, 60 hertz and damping ratio 2, each replaced on
    // its own.
    c->linear_hertz = d->linear_hertz > 0.0f ? d->linear_hertz : 60.0f;
    c->linear_damping_ratio = d->linear_damping_ratio > 0.0f ? d->linear_damping_ratio : 2.0f;
    // Angular softness is taken as a pair. With angular_hertz 0 both values come from the linear
    // settings and angular_damping_ratio is ignored: linear 30 and 1 with angular 0 and 5 gives
    // angular 30 and 1. With angular_hertz above zero, a ratio of 0 stays 0 and gets no default.
    bool angular = d->angular_hertz > 0.0f;
    c->angular_hertz = angular ? d->angular_hertz : c->linear_hertz;
    c->angular_damping_ratio = angular ? d->angular_damping_ratio : c->linear_damping_ratio;
    c->owner = owner;
    c->drive_index = drive_index;

    u32 flags = 0;
    // A weld is kept out whatever the drive fields say, to match physics_joint_drive_part, which
    // hands no angular drive to a weld.
    if (t != PHYSICS_JOINT_WELD && physics_joint_needs_drive_rows(d)) flags |= PHYSICS_JOINT_FLAG_DRIVE;
    bool twist = joint_has_twist_row(t), limits = !d->limits_off;
    // limits_off removes the twist limit only; the motor below keeps working.
    if (twist && d->twist_limit && limits) {
        flags |= PHYSICS_JOINT_FLAG_TWIST_LIMIT;
        if (d->twist_min == d->twist_max) flags |= PHYSICS_JOINT_FLAG_TWIST_LOCKED;
    }
    if (twist && d->motor_mode) {
        flags |= PHYSICS_JOINT_FLAG_TWIST_MOTOR;
        if (d->motor_mode == 2) flags |= PHYSICS_JOINT_FLAG_POSITION_MOTOR;
    }
    if (joint_elliptical(d)) flags |= PHYSICS_JOINT_FLAG_ELLIPTICAL;
    if (d->swing_reversed) flags |= PHYSICS_JOINT_FLAG_SWING_REVERSED;
    if (d->limits_off) flags |= PHYSICS_JOINT_FLAG_LIMITS_OFF;

    // These are the types whose record is sized as a JointLimitConfig; writing the tail for
    // another type would run past the bytes cleared above.
    if (joint_rotates(t)) {
        JointLimitConfig* l = (JointLimitConfig*)record;
        f32 friction[3];
        physics_joint_friction_torques(friction, d);
        l->friction = v3{friction[0], friction[1], friction[2]};
        // The flag follows the computed torques, not the description's raw friction, so it agrees
        // with what is stored in the record.
        if (friction[0] > 0.0f || friction[1] > 0.0f || friction[2] > 0.0f) flags |= PHYSICS_JOINT_FLAG_FRICTION;
        if (joint_has_swing_limit(t)) {
            bool elliptical = (flags & PHYSICS_JOINT_FLAG_ELLIPTICAL) != 0;
            l->half_cone_y = d->half_cone_y;
            // The half angle is used because a rotation by angle a has a quaternion vector part of
            // length sin(a / 2): a half cone of pi/2 gives sin(pi/4) = 0.707, one of pi gives 1.
            // Circular cones store 1 in both fields and rely on half_cone_y.
            l->cone_sin_y = elliptical ? sinf(0.5f * d->half_cone_y) : 1.0f;
            l->cone_sin_z = elliptical ? sinf(0.5f * d->half_cone_z) : 1.0f;
        }
        if (flags & PHYSICS_JOINT_FLAG_TWIST_LIMIT) {
            l->twist_min = d->twist_min;
            l->twist_max = d->twist_max;
        }
        if (flags & PHYSICS_JOINT_FLAG_TWIST_MOTOR) {
            // The speed is kept only for mode 1, while the wrapped target is stored in both modes;
            // the position flag tells them apart.
            l->motor_speed = d->motor_mode == 1 ? d->motor_speed : 0.0f;
            l->motor_target = physics_joint_motor_target(d->motor_target);
            l->motor_max_torque = d->motor_max_torque;
        }
    }
    if (t == PHYSICS_JOINT_DRIVE) physics_joint_linear_drive_settings(d, &((JointLinearConfig*)record)->linear);
    // Stored last, because the friction flag is only known after the limit part has been filled.
    c->flags = flags;
}

// ---- Lanes ----

const JointDriveSettings* physics_joint_drive_part(u32 type, const JointLaneRecord* record) {
    return type == PHYSICS_JOINT_WELD ? nullptr : record->drive;
}

// Spreads one joint's angular drive over the given lane of each row, leaving the other lanes of
// the bundle as they were.
void physics_drive_angular_lane_set(JointDriveRows* rows, u32 lane, const JointDriveSettings* s) {
    physics_lane_set_quat(&rows->target, lane, s->target);
    physics_lane_set(&rows->target_twist, lane, s->target_twist);
    const f32 velocity[3] = {s->target_velocity.x, s->target_velocity.y, s->target_velocity.z};
    const f32 cap[3] = {s->torque_cap.x, s->torque_cap.y, s->torque_cap.z};
    for (u32 i = 0; i < 3; i++) {
        physics_lane_set(&rows->target_velocity[i], lane, velocity[i]);
        physics_lane_set(&rows->torque_cap[i], lane, cap[i]);
    }
    physics_lane_set_mask(&rows->row0_on, lane, s->flags & JOINT_DRIVE_ROW0);
    physics_lane_set_mask(&rows->rows12_on, lane, s->flags & JOINT_DRIVE_ROWS12);
    physics_lane_set_mask(&rows->stiffness_form, lane, s->flags & JOINT_DRIVE_STIFFNESS);
    physics_lane_set(&rows->hertz, lane, s->hertz);
    physics_lane_set(&rows->damping_ratio, lane, s->damping_ratio);
    physics_lane_set(&rows->stiffness, lane, s->stiffness);
    physics_lane_set(&rows->damping, lane, s->damping);
}

// Zeroes one lane by walking the block as an array of LaneF32. This holds only while
// JointDriveRows is made of exactly PHYSICS_JOINT_DRIVE_ROW_COUNT such rows, so a new field must
// be lane-wide and counted there.
void physics_drive_lane_clear(JointDriveRows* rows, u32 lane) {
    LaneF32* row = (LaneF32*)rows;
    for (u32 r = 0; r < PHYSICS_JOINT_DRIVE_ROW_COUNT; r++) row[r].lane[lane] = 0.0f;
}

static JointTwistSettings joint_twist_settings(const JointLimitConfig* l) {
    // Initialised by position, so the order must match the fields of JointTwistSettings. Five
    // neighbours are floats, and a swapped pair would still compile.
    return JointTwistSettings{l->twist_min,    l->twist_max,        l->motor_speed,
                              l->motor_target, l->motor_max_torque, l->base.flags};
}
static JointConeSettings joint_cone_settings(const JointLimitConfig* l) {
    return JointConeSettings{l->half_cone_y, l->cone_sin_y, l->cone_sin_z, l->base.flags};
}
static void joint_lane_set_friction3(JointFriction3Rows* rows, u32 lane, v3 friction) {
    physics_lane_set(&rows->friction_torque[0], lane, friction.x);
    physics_lane_set(&rows->friction_torque[1], lane, friction.y);
    physics_lane_set(&rows->friction_torque[2], lane, friction.z);
}

// Scatters one joint's record into one lane of a bundle. The bundle must be of the layout that
// belongs to `type`, since the casts below rely on it alone.
void phys_joint_lane_set(u32 type, JointBundle* bundle, u32 lane, const JointLaneRecord* record,
                         JointDriveRows* drive_rows) {
    // Lanes may not be skipped or rewritten: with two lanes taken, only lane 2 is accepted next.
    PHYSICS_ASSERT(lane == bundle->header.lane_count && lane < PHYS_LANES,
                   "phys_joint_lane_set: lanes fill from 0 in order");
    const JointDriveSettings* drive = physics_joint_drive_part(type, record);
    PHYSICS_ASSERT(!drive || drive_rows, "phys_joint_lane_set: a driven lane needs its bundle's drive rows");
    const JointConfig* c = record->config;
    phys_joint_lane_take(&bundle->header, lane, record->joint, record->body_a, record->body_b, record->dynamic_a,
                         record->dynamic_b, c->flags);
    JointCommonBlock* common = &bundle->common;
    physics_lane_set_quat(&common->local_frame_a, lane, c->frame_a);
    physics_lane_set_quat(&common->local_frame_b, lane, c->frame_b);
    physics_lane_set_vec3(&common->local_anchor_a, lane, c->anchor_a);
    physics_lane_set_vec3(&common->local_anchor_b, lane, c->anchor_b);
    physics_lane_set(&common->linear_hertz, lane, c->linear_hertz);
    physics_lane_set(&common->linear_damping_ratio, lane, c->linear_damping_ratio);
    physics_lane_set(&common->angular_hertz, lane, c->angular_hertz);
    physics_lane_set(&common->angular_damping_ratio, lane, c->angular_damping_ratio);
    // The cast is made for every type but read only in the hinge, cone and swing-twist cases,
    // whose records really are a JointLimitConfig.
    const JointLimitConfig* limit = (const JointLimitConfig*)c;
    switch (type) {
        case PHYSICS_JOINT_HINGE: {
            JointHingeRows* hinge = &((JointHingeBundle*)bundle)->hinge;
            JointTwistSettings twist = joint_twist_settings(limit);
            physics_joint_lane_set_twist(&hinge->twist, lane, &twist);
            // A hinge has a single friction row; the check refuses hinge friction on y or z, so
            // nothing is lost here.
            physics_lane_set(&hinge->friction.friction_torque_x, lane, limit->friction.x);
            break;
        }
        case PHYSICS_JOINT_CONE: {
            JointConeBundle* b = (JointConeBundle*)bundle;
            JointConeSettings cone = joint_cone_settings(limit);
            physics_joint_lane_set_cone(&b->cone, lane, &cone);
            joint_lane_set_friction3(&b->friction, lane, limit->friction);
            break;
        }
        case PHYSICS_JOINT_SWING_TWIST: {
            JointSwingTwistBundle* b = (JointSwingTwistBundle*)bundle;
            JointConeSettings cone = joint_cone_settings(limit);
            JointTwistSettings twist = joint_twist_settings(limit);
            physics_joint_lane_set_cone(&b->cone, lane, &cone);
            physics_joint_lane_set_twist(&b->twist, lane, &twist);
            joint_lane_set_friction3(&b->friction, lane, limit->friction);
            break;
        }
        case PHYSICS_JOINT_DRIVE:
            // Written for undriven joints as well; their settings are all zero, so the lane gets
            // no axis bits.
            physics_drive_linear_lane_set(&((JointDriveBundle*)bundle)->drive, lane,
                                          &((const JointLinearConfig*)c)->linear);
            break;
        // Balls and welds need nothing beyond the common block.
        default:
            break;
    }
    // Without an angular drive this lane of drive_rows is not touched, and drive_rows may then be
    // null.
    if (drive) physics_drive_angular_lane_set(drive_rows, lane, drive);
}

}  // namespace QV_LEVEL_NS
