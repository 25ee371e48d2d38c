// animation_inertial.cpp: inertialization, the transition that switches to the new pose at once
// and hides the jump behind an offset decaying along a quintic: the coefficients, the per-joint
// records (rotation angle about one axis, distance along one direction, uniform scale) and the
// per-curve step of a layer.
#include <math.h>
#include <string.h>

#include "engine/animation/animation.h"
#include "engine/animation/animation_math.h"

static const f32 k_pi = 3.1415927f, k_two_pi = 6.2831855f;

f32 angle_wrap_pi(f32 angle) {
    if (angle > k_pi) return angle - k_two_pi;
    if (angle < -k_pi) return angle + k_two_pi;
    return angle;
}

AnimationInertialCurve animation_inertial_quintic(f32 x0, f32 w0, f32 blend_time) {
    AnimationInertialCurve q = {};
    // Written as negations so that NaN inputs give no offset.
    if (!(fabsf(x0) > 0.0f) || !(blend_time > 0.0f)) return q;
    f32 d = fabsf(x0), s = x0 < 0.0f ? -1.0f : 1.0f;
    // Only motion towards the target is kept.
    f32 v = s * w0 < 0.0f ? s * w0 : 0.0f;
    // A fast approach shortens the blend so that the offset does not overshoot.
    f32 T1 = v == 0.0f ? blend_time : fminf(-5.0f * d / v, blend_time);
    if (!(T1 > 0.0f)) return q;
    // One set for every approach: at the shortest duration (f = -5 d) it is d (1 - t / T1)^5. A set
    // that starts with zero acceleration instead, once used when the blend was much shortened,
    // dips to -0.287 d there: the joint passed its target by more than a quarter of the gap.
    f32 f = T1 * v, T2 = T1 * T1, T3 = T2 * T1, T4 = T3 * T1, T5 = T4 * T1;
    q.c5 = (4.0f * d + f) / T5;
    q.c4 = (-15.0f * d - 4.0f * f) / T4;
    q.c3 = (20.0f * d + 6.0f * f) / T3;
    q.c2 = (-10.0f * d - 4.0f * f) / T2;
    q.c5 *= s, q.c4 *= s, q.c3 *= s, q.c2 *= s;
    q.c1 = v * s;
    q.c0 = d * s;
    q.T1 = T1;
    return q;
}

f32 animation_inertial_eval(const f32* c, u32 stride, f32 duration, f32 t) {
    if (!(t < duration)) return 0.0f;
    f32 v = c[0];
    for (u32 i = 1; i < 6; i++) v = v * t + c[i * stride];
    return v;
}

static void set_lane(AnimationInertialJoint* r, u32 lane, const AnimationInertialCurve& q) {
    const f32 c[6] = {q.c5, q.c4, q.c3, q.c2, q.c1, q.c0};
    for (u32 row = 0; row < 6; row++) r->coeffs[row][lane] = c[row];
    r->durations[lane] = q.T1;
}

// The normalized rotation carrying b onto a: a x conjugate(b).
static void rotation_between(const f32 a[4], const f32 b[4], f32 out[4]) {
    f32 conj[4];
    animation_quat_conjugate(b, conj);
    animation_quat_mul(a, conj, out);
    animation_quat_normalize(out, out);
}

void animation_inertial_joint_init(AnimationInertialJoint* record, const JointPose* target, const JointPose* previous,
                                   const JointPose* before_previous, f32 inverse_previous_dt, f32 blend_time) {
    memset(record, 0, sizeof *record);
    // Rotation: the angle about one axis from the target to the previous output, the short way.
    f32 delta[4];
    rotation_between(previous->rotation, target->rotation, delta);
    f32 vlen = sqrtf(delta[0] * delta[0] + delta[1] * delta[1] + delta[2] * delta[2]);
    f32 angle = 2.0f * atan2f(vlen, delta[3]);
    f32 axis[3] = {0.0f, 0.0f, 0.0f};
    if (vlen >= 1.1920929e-7f)
        for (u32 i = 0; i < 3; i++) axis[i] = delta[i] / vlen;
    if (angle > k_pi) {
        for (u32 i = 0; i < 3; i++) axis[i] = -axis[i];
        angle = k_two_pi - angle;
    }
    f32 before[4];
    rotation_between(before_previous->rotation, target->rotation, before);
    f32 along = axis[0] * before[0] + axis[1] * before[1] + axis[2] * before[2];
    f32 angle_before = angle_wrap_pi(2.0f * atan2f(along, before[3]));
    set_lane(record, 0,
             animation_inertial_quintic(angle, angle_wrap_pi(angle - angle_before) * inverse_previous_dt, blend_time));
    // Translation: the distance along one direction.
    f32 D[3], dir[3] = {0.0f, 0.0f, 0.0f};
    for (u32 i = 0; i < 3; i++) D[i] = previous->translation[i] - target->translation[i];
    f32 dist = sqrtf(D[0] * D[0] + D[1] * D[1] + D[2] * D[2]);
    if (dist > 1e-9f)
        for (u32 i = 0; i < 3; i++) dir[i] = D[i] / dist;
    f32 dist_before = 0.0f;
    for (u32 i = 0; i < 3; i++) dist_before += (before_previous->translation[i] - target->translation[i]) * dir[i];
    set_lane(record, 1, animation_inertial_quintic(dist, (dist - dist_before) * inverse_previous_dt, blend_time));
    // Scale.
    set_lane(record, 3,
             animation_inertial_quintic(previous->scale - target->scale,
                                        (previous->scale - before_previous->scale) * inverse_previous_dt, blend_time));
    memcpy(record->axis, axis, sizeof axis);
    memcpy(record->direction, dir, sizeof dir);
}

void animation_inertial_joint_apply(const AnimationInertialJoint* record, JointPose* pose, f32 t) {
    f32 a = animation_inertial_eval(&record->coeffs[0][0], 4, record->durations[0], t);
    f32 e = animation_inertial_eval(&record->coeffs[0][1], 4, record->durations[1], t);
    f32 g = animation_inertial_eval(&record->coeffs[0][3], 4, record->durations[3], t);
    f32 offset[4], q[4];
    animation_quat_from_axis_angle(record->axis, a, offset);
    animation_quat_mul(offset, pose->rotation, q);
    memcpy(pose->rotation, q, sizeof q);
    for (u32 i = 0; i < 3; i++) pose->translation[i] += record->direction[i] * e;
    pose->scale += g;
}

u32 animation_inertial_joint_active(const AnimationInertialJoint* record, f32 t) {
    return t < record->durations[0] || t < record->durations[1] || t < record->durations[3];
}

void animation_inertialize_curves(AnimationLayer* layer, f32* values, u32 count, u32 start, f32 inverse_previous_dt,
                                  f32 blend_time, f32 t) {
    if (count != layer->curve_capacity || count == 0) return;
    if (!layer->curve_ready) {
        memcpy(layer->curve_last, values, (u64)count * sizeof(f32));
        memcpy(layer->curve_before, values, (u64)count * sizeof(f32));
        layer->curve_ready = 1;
        return;
    }
    AnimationInertialCurve* rec = layer->curve_inertial;
    if (start) {
        layer->curve_active = 0;
        for (u32 i = 0; i < count; i++) {
            f32 x0 = layer->curve_last[i] - values[i];
            f32 w0 = (layer->curve_last[i] - layer->curve_before[i]) * inverse_previous_dt;
            rec[i] = animation_inertial_quintic(x0, w0, blend_time);
            if (rec[i].T1 > 0.0f) layer->curve_active = 1;
        }
    }
    if (layer->curve_active) {
        u32 still = 0;
        for (u32 i = 0; i < count; i++) {
            if (!(rec[i].T1 > t)) continue;
            values[i] += animation_inertial_eval(&rec[i].c5, 1, rec[i].T1, t);
            still = 1;
        }
        layer->curve_active = still;
    }
    f32* old_last = layer->curve_last;
    layer->curve_last = layer->curve_before;
    layer->curve_before = old_last;
    memcpy(layer->curve_last, values, (u64)count * sizeof(f32));
}
