// animation_math.h: the small single-precision matrix and quaternion routines every part of the
// animation library shares (and the GPU animation system mirrors): 4x4 column-major matrices with
// the translation in column 3, quaternions (x, y, z, w), uniform-scale joint poses.
// Callers: the animation library, the GPU animation system, tests.
// Threads: pure functions.
// Never: uses a fused multiply-add (the baseline CPU has none; results must not depend on the
// build), or fails: degenerate inputs give the zero matrix, the identity or a zero vector as noted.
#pragma once

#include "engine/assets/animation_blob.h"
#include "lib/base.h"

// General inverse by cofactors; a zero determinant gives all zeros.
void animation_mat4_inverse(const f32 m[16], f32 out[16]);
// a x b; out may alias neither.
void animation_mat4_mul(const f32 a[16], const f32 b[16], f32 out[16]);
// translation (column 3, four values), rotation with normalized columns and column 3 = (0, 0, 0, 1),
// per-axis scale (column lengths); a negative determinant negates the three columns and scales.
void animation_mat4_decompose(const f32 m[16], f32 translation[4], f32 rotation[16], f32 scale[3]);
// Rotation matrix of q with column k times scale k, translation in column 3.
void animation_mat4_compose(const f32 translation[3], const f32 q[4], const f32 scale[3], f32 out[16]);
// The matrix of a pose: rotation columns times the uniform scale, translation in column 3.
void animation_pose_matrix(const JointPose* pose, f32 out[16]);
// First three rows, row by row.
void animation_mat4_to_skin(const f32 m[16], f32 out[12]);
// Quaternion of a column-major 3x3 (m[3c + r]) or of the upper 3x3 of a 4x4, read from its unit
// columns (a negative determinant negates them first).
void animation_quat_from_mat3(const f32 m[9], f32 out[4]);
void animation_quat_from_mat4(const f32 m[16], f32 out[4]);

void animation_quat_mul(const f32 a[4], const f32 b[4], f32 out[4]);
void animation_quat_conjugate(const f32 q[4], f32 out[4]);
// Inline: every decoded rotation is normalized.
static inline f32 animation_quat_dot(const f32 a[4], const f32 b[4]) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3];
}
static inline void animation_quat_identity(f32 out[4]) {
    out[0] = out[1] = out[2] = 0.0f;
    out[3] = 1.0f;
}
// Zero (or not positive squared length) gives the identity; out may be q.
static inline void animation_quat_normalize(const f32 q[4], f32 out[4]) {
    f32 n = animation_quat_dot(q, q);
    if (!(n > 0.0f)) {
        animation_quat_identity(out);
        return;
    }
    f32 k = 1.0f / __builtin_sqrtf(n);
    for (u32 i = 0; i < 4; i++) out[i] = q[i] * k;
}
// b x (+-f) + a x (1 - f), the sign making a . b non-negative, normalized.
void animation_quat_nlerp(const f32 a[4], const f32 b[4], f32 f, f32 out[4]);
// a + b when a . b >= 0, else a - b; out may be a.
void animation_quat_hemisphere_sum(const f32 a[4], const f32 b[4], f32 out[4]);
// (axis / |axis| sin(angle / 2), cos(angle / 2)); a zero axis gives (0, 0, 0, cos).
void animation_quat_from_axis_angle(const f32 axis[3], f32 angle, f32 out[4]);
// 2 atan2(|xyz|, w).
f32 animation_quat_angle(const f32 q[4]);
// v / |v| when |v| >= 1.1920929e-7, else zero; out may be v.
void animation_vec3_normalize(const f32 v[3], f32 out[3]);
f32 animation_clampf(f32 x, f32 lo, f32 hi);
f32 animation_signf(f32 x);
