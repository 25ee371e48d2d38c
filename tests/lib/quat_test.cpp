// Quaternion routines against double-precision references, look rotations, and the bit routines'
// worked values.
#include "lib/quat.h"

#include <gtest/gtest.h>
#include <math.h>

namespace {

// Rotates v by q in double precision through the rotation matrix of the normalised q.
void rotate_ref(const f32 q[4], const f64 v[3], f64 out[3]) {
    // Dividing by the length lets the inputs stay unnormalised: the first two test quaternions
    // have squared lengths of 0.95 and 0.87, and without the division m would scale as well as
    // turn.
    f64 n = sqrt((f64)q[0] * q[0] + (f64)q[1] * q[1] + (f64)q[2] * q[2] + (f64)q[3] * q[3]);
    f64 x = q[0] / n, y = q[1] / n, z = q[2] / n, w = q[3] / n;
    f64 m[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
                   {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
                   {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)}};
    for (u32 r = 0; r < 3; r++) out[r] = m[r][0] * v[0] + m[r][1] * v[1] + m[r][2] * v[2];
}

// Both arguments must have unit length. q and -q are the same rotation, hence the absolute value.
// The dot product is the cosine of half the angle between them, so a tolerance of 1e-5 allows
// about 0.009 radians.
void expect_same_rotation(const f32 a[4], const f32 b[4], const char* what) {
    f64 dot = (f64)a[0] * b[0] + (f64)a[1] * b[1] + (f64)a[2] * b[2] + (f64)a[3] * b[3];
    EXPECT_NEAR(fabs(dot), 1.0, 1e-5) << what;
}

}  // namespace

TEST(Quat, routines_match_double_precision) {
    // Components are x, y, z, w. The third entry is a half turn about z: w is 0 and the matrix
    // trace is -1, so quat_from_mat3 cannot recover it by dividing by w.
    const f32 qs[][4] = {{0.1f, 0.7f, -0.3f, 0.6f}, {0.9f, -0.2f, 0.1f, 0.1f}, {0, 0, 1, 0}, {-0.5f, 0.5f, 0.5f, 0.5f}};
    const f64 v[3] = {0.3, -1.7, 2.5};
    for (const auto& q_raw : qs) {
        f32 q[4];
        quat_normalize(q, q_raw);
        // quat_rotate and quat_to_mat3 both agree with the double-precision matrix.
        f32 vf[3] = {(f32)v[0], (f32)v[1], (f32)v[2]}, r[3], m[9];
        f64 ref[3];
        rotate_ref(q_raw, v, ref);
        quat_rotate(r, q_raw, vf);
        quat_to_mat3(m, q_raw);  // not normalised: the factor 2 / (q . q) keeps it a rotation
        for (u32 i = 0; i < 3; i++) {
            EXPECT_NEAR(r[i], ref[i], 1e-5);
            // The matrix is stored by columns, so row i of the product reads m[i], m[3 + i] and
            // m[6 + i].
            EXPECT_NEAR(m[i] * vf[0] + m[3 + i] * vf[1] + m[6 + i] * vf[2], ref[i], 1e-5);
        }
        // Round trip through the matrix.
        f32 back[4];
        quat_from_mat3(back, m);
        expect_same_rotation(back, q, "from_mat3(to_mat3(q))");
        f32 m4[16] = {m[0], m[1], m[2], 0, m[3], m[4], m[5], 0, m[6], m[7], m[8], 0, 0, 0, 0, 1};
        quat_from_mat4(back, m4);
        expect_same_rotation(back, q, "from_mat4");
        // Product: rotating by a x b is rotating by b, then a.
        f32 ab[4], t[3], t2[3], t3[3];
        // qs[0] is not of unit length, so neither is ab. The comparison still holds because
        // quat_rotate gives a pure rotation for such input, as checked above.
        quat_mul(ab, qs[0], q);
        quat_rotate(t, q, vf);
        quat_rotate(t2, qs[0], t);
        quat_rotate(t3, ab, vf);
        for (u32 i = 0; i < 3; i++) EXPECT_NEAR(t3[i], t2[i], 1e-5);
    }
}

TEST(Quat, axis_angle_and_euler) {
    // The axis has length 2 on purpose: used without normalising, it would give q[2] = 1.414
    // instead of 0.7071.
    const f32 axis[3] = {0, 0, 2}, zero[3] = {0, 0, 0};
    f32 q[4];
    quat_from_axis_angle(q, axis, (f32)M_PI / 2);
    EXPECT_NEAR(q[2], sqrt(0.5), 1e-6);
    EXPECT_NEAR(q[3], sqrt(0.5), 1e-6);
    // A zero axis must not produce NaN from a division by its length. The vector part stays
    // exactly 0 and w is still cos(angle / 2), here about 0.878.
    quat_from_axis_angle(q, zero, 1.0f);
    EXPECT_EQ(q[0], 0.0f);
    EXPECT_EQ(q[1], 0.0f);
    EXPECT_EQ(q[2], 0.0f);
    EXPECT_FLOAT_EQ(q[3], cosf(0.5f));
    // Euler: qx(x) qy(y) qz(z).
    const f32 angles[3] = {0.3f, -0.8f, 1.1f};
    f32 e[4], qx[4], qy[4], qz[4], t[4], expect[4];
    const f32 ax[3] = {1, 0, 0}, ay[3] = {0, 1, 0}, az[3] = {0, 0, 1};
    quat_from_axis_angle(qx, ax, angles[0]);
    quat_from_axis_angle(qy, ay, angles[1]);
    quat_from_axis_angle(qz, az, angles[2]);
    quat_mul(t, qx, qy);
    quat_mul(expect, t, qz);
    quat_from_euler(e, angles);
    // Compared by component, so the sign must agree too, unlike in expect_same_rotation.
    for (u32 i = 0; i < 4; i++) EXPECT_NEAR(e[i], expect[i], 1e-6);
}

TEST(Quat, look_rotation_points_plus_z_back_at_the_eye) {
    const f32 eye[3] = {3, 2, 5}, target[3] = {1, 0, -1}, up[3] = {0, 1, 0};
    f32 q[4], z[3], y[3];
    const f32 pz[3] = {0, 0, 1}, py[3] = {0, 1, 0};
    quat_look_at(q, eye, target, up);
    EXPECT_NEAR(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3], 1.0, 1e-6);
    quat_rotate(z, q, pz);
    quat_rotate(y, q, py);
    // eye - target is (2, 2, 6) with squared length 4 + 4 + 36 = 44, so the view direction itself
    // is the rotated -Z.
    f64 d[3] = {2, 2, 6}, len = sqrt(44.0);
    for (u32 i = 0; i < 3; i++) EXPECT_NEAR(z[i], d[i] / len, 1e-6);
    EXPECT_GT(y[1], 0.0f);  // +Y stays on the up side
    EXPECT_NEAR(y[0] * z[0] + y[1] * z[1] + y[2] * z[2], 0.0, 1e-6);
}

TEST(Quat, bit_routines_worked_values) {
    EXPECT_EQ(radical_inverse_base2(0), 0.0f);
    EXPECT_EQ(radical_inverse_base2(1), 0.5f);
    EXPECT_EQ(radical_inverse_base2(2), 0.25f);
    EXPECT_EQ(radical_inverse_base2(3), 0.75f);
    // The mirrored bits stand for 1 - 2^-32, which rounds to 1.0f, so callers cannot rely on a
    // result below 1.
    EXPECT_EQ(radical_inverse_base2(0xFFFFFFFFu), 1.0f);
    EXPECT_EQ(float_to_sortable_u32(-0.0f), 0x7FFFFFFFu);
    EXPECT_EQ(float_to_sortable_u32(0.0f), 0x80000000u);
    // Strictly ascending keys are required, which makes -0.0f and 0.0f neighbours rather than
    // equals.
    const f32 ordered[] = {-INFINITY, -1e30f, -2.0f, -1e-30f, -0.0f, 0.0f, 1e-30f, 1.0f, 3.5f, INFINITY};
    for (u32 i = 1; i < sizeof ordered / sizeof ordered[0]; i++)
        EXPECT_LT(float_to_sortable_u32(ordered[i - 1]), float_to_sortable_u32(ordered[i])) << i;
    const struct {
        f32 x;
        u32 bits, expect;
    } rows[] = {{0.5f, 8, 128},  {2.0f, 8, 255},    {-1.0f, 8, 0},           {NAN, 8, 0},  {1.0f, 1, 1},
                {0.5f, 10, 512}, {1.0f, 16, 65535}, {1.0f, 32, 0xFFFFFFFFu}, {0.0f, 32, 0}};
    // Scaling is by 2^bits - 1 with rounding: 0.5 at 8 bits is 127.5 and gives 128. Values outside
    // 0 to 1 clamp and NaN gives 0. The 32-bit row needs care because 2^32 - 1 has no exact f32.
    for (const auto& r : rows) EXPECT_EQ(unorm_from_float(r.x, r.bits), r.expect) << r.x << " " << r.bits;
}
