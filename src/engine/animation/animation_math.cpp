// animation_math.cpp: the shared matrix and quaternion routines of the animation library.
#include "engine/animation/animation_math.h"

#include <math.h>
#include <string.h>

#include "engine/assets/import/import_math.h"

// The importer's cofactor inverse and product: the same arithmetic the bind matrices were made with.
void animation_mat4_inverse(const f32 m[16], f32 out[16]) {
    // The input is copied to a local before out is written, so out may be m itself.
    mat4 in;
    memcpy(in.m, m, sizeof in.m);
    mat4 inv = mat4_inverse(&in);
    memcpy(out, inv.m, sizeof inv.m);
}

void animation_mat4_mul(const f32 a[16], const f32 b[16], f32 out[16]) {
    mat4 ma, mb;
    memcpy(ma.m, a, sizeof ma.m);
    memcpy(mb.m, b, sizeof mb.m);
    mat4 r = mat4_mul(&ma, &mb);
    memcpy(out, r.m, sizeof r.m);
}

// Determinant of the upper 3x3, expanded along its first row (m[0], m[4], m[8]); the decomposition
// uses only its sign, to detect a mirror.
static f32 det3_columns(const f32 m[16]) {
    return m[0] * (m[5] * m[10] - m[6] * m[9]) - m[4] * (m[1] * m[10] - m[2] * m[9]) +
           m[8] * (m[1] * m[6] - m[2] * m[5]);
}

void animation_mat4_decompose(const f32 m[16], f32 translation[4], f32 rotation[16], f32 scale[3]) {
    for (u32 i = 0; i < 4; i++) translation[i] = m[12 + i];
    memset(rotation, 0, 16 * sizeof(f32));
    rotation[15] = 1.0f;
    // Negating three columns flips the sign of a 3x3 determinant, so a mirror becomes a proper
    // rotation and the sign moves to the scale. Columns (-2,0,0), (0,2,0), (0,0,2) have
    // determinant -8 and give scale (-2,-2,-2) with rotation columns (1,0,0), (0,-1,0), (0,0,-1);
    // their products restore the input.
    f32 sign = det3_columns(m) < 0.0f ? -1.0f : 1.0f;
    for (u32 c = 0; c < 3; c++) {
        const f32* col = m + 4 * c;
        f32 len = sqrtf(col[0] * col[0] + col[1] * col[1] + col[2] * col[2]);
        scale[c] = len * sign;
        // A column of zero length stays zero instead of dividing by zero, and the result is then
        // no rotation.
        for (u32 r = 0; r < 3; r++) rotation[4 * c + r] = len > 0.0f ? col[r] / len * sign : 0.0f;
    }
}

void animation_mat4_compose(const f32 t[3], const f32 q[4], const f32 scale[3], f32 out[16]) {
    f32 x = q[0], y = q[1], z = q[2], w = q[3];
    f32 n = x * x + y * y + z * z + w * w;
    // Dividing by the squared length lets q be of any length, and a zero q gives the identity
    // rotation. For q = (0,0,2,2), n = 8 and s = 0.25, so column 0 is (0,1,0): a quarter turn
    // about z.
    f32 s = n > 0.0f ? 2.0f / n : 0.0f;
    const f32 cols[3][3] = {{1.0f - s * (y * y + z * z), s * (x * y + w * z), s * (x * z - w * y)},
                            {s * (x * y - w * z), 1.0f - s * (x * x + z * z), s * (y * z + w * x)},
                            {s * (x * z + w * y), s * (y * z - w * x), 1.0f - s * (x * x + y * y)}};
    for (u32 c = 0; c < 3; c++) {
        for (u32 r = 0; r < 3; r++) out[4 * c + r] = cols[c][r] * scale[c];
        out[4 * c + 3] = 0.0f;
    }
    out[12] = t[0], out[13] = t[1], out[14] = t[2], out[15] = 1.0f;
}

void animation_pose_matrix(const JointPose* pose, f32 out[16]) {
    const f32 s[3] = {pose->scale, pose->scale, pose->scale};
    animation_mat4_compose(pose->translation, pose->rotation, s, out);
}

void animation_mat4_to_skin(const f32 m[16], f32 out[12]) {
    // This transposes: the translation lands in out[3], out[7] and out[11], and the dropped fourth
    // row is (0,0,0,1) for the matrices composed here.
    for (u32 r = 0; r < 3; r++)
        for (u32 c = 0; c < 4; c++) out[4 * r + c] = m[4 * c + r];
}

// The importer's decomposition reads the quaternion from the unit columns by the trace rule;
// rotation matrices here already have unit columns.
void animation_quat_from_mat4(const f32 m[16], f32 out[4]) {
    mat4 in;
    memcpy(in.m, m, sizeof in.m);
    f32 t[3], s[3];
    mat4_decompose(&in, t, out, s);
}

void animation_quat_from_mat3(const f32 m[9], f32 out[4]) {
    f32 m4[16] = {m[0], m[1], m[2], 0, m[3], m[4], m[5], 0, m[6], m[7], m[8], 0, 0, 0, 0, 1};
    animation_quat_from_mat4(m4, out);
}

void animation_quat_mul(const f32 a[4], const f32 b[4], f32 out[4]) {
    // Hamilton product: the result turns by b first, then by a. All four values are computed
    // before out is written, so out may be a or b.
    f32 x = a[3] * b[0] + a[0] * b[3] + a[1] * b[2] - a[2] * b[1];
    f32 y = a[3] * b[1] - a[0] * b[2] + a[1] * b[3] + a[2] * b[0];
    f32 z = a[3] * b[2] + a[0] * b[1] - a[1] * b[0] + a[2] * b[3];
    f32 w = a[3] * b[3] - a[0] * b[0] - a[1] * b[1] - a[2] * b[2];
    out[0] = x, out[1] = y, out[2] = z, out[3] = w;
}

// The conjugate is the inverse rotation, and equals the inverse quaternion only at unit length.
void animation_quat_conjugate(const f32 q[4], f32 out[4]) {
    out[0] = -q[0], out[1] = -q[1], out[2] = -q[2], out[3] = q[3];
}

void animation_quat_nlerp(const f32 a[4], const f32 b[4], f32 f, f32 out[4]) {
    // q and -q are the same rotation, so flipping b takes the shorter way round. With a =
    // (0,0,0,1), b = (0,0,0,-1) and f = 0.5 the sum is (0,0,0,1); unflipped, it would cancel to
    // zero.
    f32 sf = animation_quat_dot(a, b) < 0.0f ? -f : f;
    f32 q[4];
    for (u32 i = 0; i < 4; i++) q[i] = b[i] * sf + a[i] * (1.0f - f);
    animation_quat_normalize(q, out);
}

void animation_quat_hemisphere_sum(const f32 a[4], const f32 b[4], f32 out[4]) {
    // A dot of exactly zero counts as positive, so adding to an all-zero a yields b unchanged.
    f32 s = animation_quat_dot(a, b) >= 0.0f ? 1.0f : -1.0f;
    for (u32 i = 0; i < 4; i++) out[i] = a[i] + b[i] * s;
}

void animation_quat_from_axis_angle(const f32 axis[3], f32 angle, f32 out[4]) {
    f32 n[3];
    animation_vec3_normalize(axis, n);
    f32 s = sinf(angle * 0.5f);
    out[0] = n[0] * s, out[1] = n[1] * s, out[2] = n[2] * s, out[3] = cosf(angle * 0.5f);
}

f32 animation_quat_angle(const f32 q[4]) {
    // Only the ratio matters to atan2f, so q need not be unit length. The result runs from 0 to 2
    // pi, above pi when w is negative.
    return 2.0f * atan2f(sqrtf(q[0] * q[0] + q[1] * q[1] + q[2] * q[2]), q[3]);
}

void animation_vec3_normalize(const f32 v[3], f32 out[3]) {
    f32 len = sqrtf(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    // Written as a negated comparison so that a NaN length also takes the zero branch.
    if (!(len >= 1.1920929e-7f)) {
        out[0] = out[1] = out[2] = 0.0f;
        return;
    }
    out[0] = v[0] / len, out[1] = v[1] / len, out[2] = v[2] / len;
}

f32 animation_clampf(f32 x, f32 lo, f32 hi) {
    // fmaxf returns its other argument for a NaN, so a NaN x comes out as lo.
    return fminf(fmaxf(x, lo), hi);
}

f32 animation_signf(f32 x) {
    return x > 0.0f ? 1.0f : x < 0.0f ? -1.0f : 0.0f;
}
