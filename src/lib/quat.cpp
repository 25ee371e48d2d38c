// quat.cpp: quaternion helpers, look rotations and the rotation-adjacent bit routines.
#include "lib/quat.h"

#include <math.h>
#include <string.h>

// Computes rotations as four floats with the scalar last, and converts them from and to matrices,
// axis and angle, Euler angles and look directions. Results handed to quat_set are computed in
// full before it stores anything, which is what lets quat_mul and quat_normalize write over an
// input. Look rotations build three matrix columns and pass them to the matrix conversion, and
// blending ends in quat_normalize. The last three functions use no quaternions and work on single
// numbers.
static f32* quat_set(f32 out[4], f32 x, f32 y, f32 z, f32 w) {
    out[0] = x;
    out[1] = y;
    out[2] = z;
    out[3] = w;
    return out;
}

f32* quat_identity(f32 out[4]) {
    return quat_set(out, 0, 0, 0, 1);
}

f32* quat_conjugate(f32 out[4], const f32 q[4]) {
    return quat_set(out, -q[0], -q[1], -q[2], q[3]);
}

f32* quat_mul(f32 out[4], const f32 a[4], const f32 b[4]) {
    f32 ax = a[0], ay = a[1], az = a[2], aw = a[3], bx = b[0], by = b[1], bz = b[2], bw = b[3];
    // The order of the factors matters: (1, 0, 0, 0) times (0, 1, 0, 0) gives (0, 0, 1, 0), and
    // swapping them gives (0, 0, -1, 0).
    return quat_set(out, aw * bx + ax * bw + ay * bz - az * by, aw * by - ax * bz + ay * bw + az * bx,
                    aw * bz + ax * by - ay * bx + az * bw, aw * bw - ax * bx - ay * by - az * bz);
}

f32* quat_normalize(f32 out[4], const f32 q[4]) {
    f32 len2 = q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3];
    // Written as a negated test so that a NaN length also takes the identity path.
    if (!(len2 > 0)) return quat_identity(out);
    f32 inv = 1.0f / sqrtf(len2);
    return quat_set(out, q[0] * inv, q[1] * inv, q[2] * inv, q[3] * inv);
}

f32* quat_nlerp(f32 out[4], const f32 a[4], const f32 b[4], f32 t) {
    f32 dot = a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3];
    // q and -q are the same rotation, so the flip changes the path but not its end. With b = -a
    // and t = 0.5 the blend gives a instead of cancelling to zero.
    f32 s = dot >= 0 ? 1.0f : -1.0f;
    f32 q[4];
    for (u32 k = 0; k < 4; k++) q[k] = a[k] * (1 - t) + b[k] * (t * s);
    return quat_normalize(out, q);
}

f32* quat_rotate(f32 out[3], const f32 q[4], const f32 v[3]) {
    f32 len2 = q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3];
    // Tested here because quat_normalize would turn a zero q into the identity and v would come
    // back unchanged.
    if (!(len2 > 0)) {
        out[0] = out[1] = out[2] = 0;
        return out;
    }
    f32 n[4];
    quat_normalize(n, q);
    f32 ux = n[0], uy = n[1], uz = n[2], s = n[3];
    f32 uv = ux * v[0] + uy * v[1] + uz * v[2];
    f32 uu = ux * ux + uy * uy + uz * uz;
    f32 cx = uy * v[2] - uz * v[1], cy = uz * v[0] - ux * v[2], cz = ux * v[1] - uy * v[0];
    // With u the vector part, this is 2(u.v)u + (s*s - u.u)v + 2s(u x v). A quarter turn about z,
    // (0, 0, 0.707, 0.707), takes (1, 0, 0) to (0, 1, 0): the first two terms vanish and the cross
    // term gives y = 1.
    f32 r[3] = {2 * uv * ux + (s * s - uu) * v[0] + 2 * s * cx, 2 * uv * uy + (s * s - uu) * v[1] + 2 * s * cy,
                2 * uv * uz + (s * s - uu) * v[2] + 2 * s * cz};
    out[0] = r[0];
    out[1] = r[1];
    out[2] = r[2];
    return out;
}

// m(r, c) through the matrix's column stride.
static f32* quat_from_columns(f32 out[4], const f32* m, u32 stride) {
    f32 m00 = m[0], m10 = m[1], m20 = m[2];
    f32 m01 = m[stride], m11 = m[stride + 1], m21 = m[stride + 2];
    f32 m02 = m[2 * stride], m12 = m[2 * stride + 1], m22 = m[2 * stride + 2];
    f32 trace = m00 + m11 + m22;
    // A trace of zero or more keeps r at 1 or above, so the division is well conditioned. The
    // identity has trace 3, r = 2 and w = 1.
    if (trace >= 0) {
        f32 r = sqrtf(trace + 1), f = 0.5f / r;
        return quat_set(out, (m21 - m12) * f, (m02 - m20) * f, (m10 - m01) * f, r / 2);
    }
    // For a rotation, a negative trace means w squared is below 1/4, so the largest of x, y and z
    // has a square above 1/4 and its r exceeds 1. A half turn about x, with diagonal (1, -1, -1),
    // gives r = 2 and x = 1.
    if (m00 >= m11 && m00 >= m22) {
        f32 r = sqrtf(1 + m00 - m11 - m22), f = 0.5f / r;
        return quat_set(out, r / 2, (m01 + m10) * f, (m02 + m20) * f, (m21 - m12) * f);
    }
    if (m11 >= m22) {
        f32 r = sqrtf(1 + m11 - m00 - m22), f = 0.5f / r;
        return quat_set(out, (m01 + m10) * f, r / 2, (m12 + m21) * f, (m02 - m20) * f);
    }
    f32 r = sqrtf(1 + m22 - m00 - m11), f = 0.5f / r;
    return quat_set(out, (m02 + m20) * f, (m12 + m21) * f, r / 2, (m10 - m01) * f);
}

f32* quat_from_mat3(f32 out[4], const f32 m[9]) {
    return quat_from_columns(out, m, 3);
}

f32* quat_from_mat4(f32 out[4], const f32 m[16]) {
    // Stride 4 steps over the fourth element of each column. Scale is not divided out, so the axes
    // must be unit length for a unit result.
    return quat_from_columns(out, m, 4);
}

f32* quat_from_axis_angle(f32 out[4], const f32 axis[3], f32 angle) {
    f32 len = sqrtf(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
    // Dividing the sine by the length lets the axis have any length: (0, 0, 2) with a quarter turn
    // gives k = 0.354 and z = 0.707.
    f32 s = sinf(angle * 0.5f), k = len > 0 ? s / len : 0.0f;
    return quat_set(out, axis[0] * k, axis[1] * k, axis[2] * k, cosf(angle * 0.5f));
}

f32* quat_from_euler(f32 out[4], const f32 angles[3]) {
    f32 qx[4] = {sinf(angles[0] * 0.5f), 0, 0, cosf(angles[0] * 0.5f)};
    f32 qy[4] = {0, sinf(angles[1] * 0.5f), 0, cosf(angles[1] * 0.5f)};
    f32 qz[4] = {0, 0, sinf(angles[2] * 0.5f), cosf(angles[2] * 0.5f)};
    f32 t[4];
    // Applied to a vector, the product turns about z first, then y, then x.
    quat_mul(t, qx, qy);
    return quat_mul(out, t, qz);
}

// v / |v|, or zero when |v| is below 2^-23: a basis vector that cannot be trusted is left out.
static void basis_normalize(f32 out[3], const f32 v[3]) {
    f32 len = sqrtf(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    f32 k = len >= 1.1920929e-7f ? 1.0f / len : 0.0f;
    for (u32 i = 0; i < 3; i++) out[i] = v[i] * k;
}

static void cross3(f32 out[3], const f32 a[3], const f32 b[3]) {
    f32 r[3] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
    memcpy(out, r, sizeof r);
}

f32* quat_look_rotation(f32 out[4], const f32 forward[3], const f32 up[3]) {
    f32 m[9], c[3];
    // Z comes first because X is built from up and Z, and Y from Z and X. Y needs no normalising:
    // it is the cross product of two perpendicular unit vectors.
    basis_normalize(m + 6, forward);
    cross3(c, up, m + 6);
    basis_normalize(m, c);
    cross3(m + 3, m + 6, m);
    return quat_from_mat3(out, m);
}

f32* quat_look_at(f32 out[4], const f32 eye[3], const f32 target[3], const f32 up[3]) {
    f32 back[3] = {eye[0] - target[0], eye[1] - target[1], eye[2] - target[2]};
    return quat_look_rotation(out, back, up);
}

f32* quat_to_mat3(f32 out[9], const f32 q[4]) {
    f32 x = q[0], y = q[1], z = q[2], w = q[3];
    f32 n = x * x + y * y + z * z + w * w;
    // Each matrix entry multiplies two components, so dividing by the squared length normalises q
    // without a square root.
    f32 s = n > 0 ? 2.0f / n : 0.0f;
    f32 xx = x * x * s, yy = y * y * s, zz = z * z * s;
    f32 xy = x * y * s, xz = x * z * s, yz = y * z * s, wx = w * x * s, wy = w * y * s, wz = w * z * s;
    f32 m[9] = {1 - yy - zz, xy + wz, xz - wy, xy - wz, 1 - xx - zz, yz + wx, xz + wy, yz - wx, 1 - xx - yy};
    memcpy(out, m, sizeof m);
    return out;
}

f32 radical_inverse_base2(u32 i) {
    // Swaps the halves, then neighbouring groups of 1, 2, 4 and 8 bits, which together reverse the
    // word. Index 1 becomes 0x80000000, or 0.5, and index 3 becomes 0.75.
    i = (i << 16) | (i >> 16);
    i = ((i & 0x55555555u) << 1) | ((i & 0xAAAAAAAAu) >> 1);
    i = ((i & 0x33333333u) << 2) | ((i & 0xCCCCCCCCu) >> 2);
    i = ((i & 0x0F0F0F0Fu) << 4) | ((i & 0xF0F0F0F0u) >> 4);
    i = ((i & 0x00FF00FFu) << 8) | ((i & 0xFF00FF00u) >> 8);
    return (f32)i * 2.3283064365386963e-10f;
}

u32 float_to_sortable_u32(f32 x) {
    u32 bits;
    memcpy(&bits, &x, sizeof bits);
    // Negative floats grow in magnitude as their bits grow, so all their bits are flipped; the
    // others only get the top bit set to sort above them. -1.0 (0xBF800000) becomes 0x407FFFFF and
    // 1.0 (0x3F800000) becomes 0xBF800000.
    return bits ^ ((bits & 0x80000000u) ? 0xFFFFFFFFu : 0x80000000u);
}

u32 unorm_from_float(f32 x, u32 bits) {
    // Clamped in f64 so NaN (which fails every comparison) and 32-bit ranges stay defined.
    f64 v = x > 0.0f ? (x < 1.0f ? (f64)x : 1.0) : 0.0;
    f64 top = bits >= 32 ? 4294967295.0 : (f64)((1ull << bits) - 1);
    // Adding 0.5 makes the truncation round to nearest: 0.5 in 8 bits is 127.5 + 0.5 = 128. At 32
    // bits the largest sum, 4294967295.5, still truncates into range.
    return (u32)(v * top + 0.5);
}
