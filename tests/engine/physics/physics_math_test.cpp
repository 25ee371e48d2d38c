// Physics math of the build under test: normalising, rotations and their matrices, the lane arc
// cosine, NaN-safe clamps, and the byte hash.
#include <gtest/gtest.h>
#include <math.h>

#include "engine/physics/physics_test_levels.h"

namespace {

// Compares the bit patterns, so 0 and -0 count as different and a NaN equals a NaN with the same
// bits, the opposite of what == gives in both cases.
bool math_same_bits(f32 a, f32 b) {
    return __builtin_bit_cast(u32, a) == __builtin_bit_cast(u32, b);
}

// Passes only when all four components match bit for bit, so a -0 where 0 is wanted fails. The
// message prints the whole quaternion, because the single check does not tell which component
// differs.
void math_expect_quat(quat got, quat want, const char* what) {
    EXPECT_TRUE(math_same_bits(got.x, want.x) && math_same_bits(got.y, want.y) && math_same_bits(got.z, want.z) &&
                math_same_bits(got.w, want.w))
        << what << ": (" << got.x << ", " << got.y << ", " << got.z << ", " << got.w << ")";
}

}  // namespace

TEST(PhysicsMath, normalize_at_zero_nan_and_length) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    const f32 nan = __builtin_nanf("");
    const struct {
        const char* what;
        quat in;
        quat want;
    } quats[] = {
        {"zero is the identity", {0, 0, 0, 0}, {0, 0, 0, 1}},
        {"a NaN quaternion is the identity", {nan, 0, 0, 1}, {0, 0, 0, 1}},
        {"all NaN is the identity", {nan, nan, nan, nan}, {0, 0, 0, 1}},
        {"a scaled quaternion keeps its sign", {0, 0, 0, -2}, {0, 0, 0, -1}},
        {"three-four-five", {0, 3, 0, 4}, {0, 0.6f, 0, 0.8f}},
    };
    auto quat_normalize = PHYSICS_LEVEL_FN(physics_quat_normalize);
    // The rows are held to exact bits: {0, 3, 0, 4} has length 5 and has to give exactly 0.6f and
    // 0.8f, so a result one unit in the last place off fails.
    for (const auto& row : quats) math_expect_quat(quat_normalize(row.in), row.want, row.what);

    auto vec3_normalize = PHYSICS_LEVEL_FN(physics_vec3_normalize);
    auto normalize = PHYSICS_LEVEL_FN(physics_normalize);
    // A zero vector stays zero, where the zero quaternion above becomes the identity.
    v3 zero = vec3_normalize(v3{0, 0, 0});
    EXPECT_TRUE(zero.x == 0 && zero.y == 0 && zero.z == 0);
    // One NaN component has to clear all three. A NaN that leaked through would also fail here,
    // since NaN == 0 is false.
    v3 nan_in = vec3_normalize(v3{nan, 1, 0});
    EXPECT_TRUE(nan_in.x == 0 && nan_in.y == 0 && nan_in.z == 0);
    // Below the limit of physics_normalize, above the one of physics_vec3_normalize.
    v3 tiny = {1e-18f, 0, 0};
    // The square of 1e-18 is 1e-36, still a normal float, so the squared length does not
    // underflow. The two functions differ only in where they start to treat a vector as zero.
    EXPECT_EQ(normalize(tiny).x, 0.0f);
    EXPECT_FLOAT_EQ(vec3_normalize(tiny).x, 1.0f);
    v3 unit = normalize(v3{0, 0, -5});
    EXPECT_EQ(unit.z, -1.0f);
}

TEST(PhysicsMath, clamps_give_the_low_bound_for_nan) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    const f32 nan = __builtin_nanf("");
    auto clampf = PHYSICS_LEVEL_FN(physics_clampf);
    // Ordered comparisons with NaN are false, so the order of the comparisons in a clamp decides
    // which bound a NaN ends at. This line fixes it at the low one.
    EXPECT_EQ(clampf(nan, 0.0f, 1.0f), 0.0f);
    EXPECT_EQ(clampf(-3.0f, 0.0f, 1.0f), 0.0f);
    EXPECT_EQ(clampf(3.0f, 0.0f, 1.0f), 1.0f);
    EXPECT_EQ(clampf(0.25f, 0.0f, 1.0f), 0.25f);
}

TEST(PhysicsMath, matrix_round_trip_in_each_case) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    auto matrix = PHYSICS_LEVEL_FN(physics_quat_matrix);
    auto from_matrix = PHYSICS_LEVEL_FN(physics_quat_from_matrix);
    auto quat_normalize = PHYSICS_LEVEL_FN(physics_quat_normalize);
    // Each row makes another component the largest, to reach each way of extracting a quaternion
    // from a matrix. The trace of a unit quaternion's matrix is 4ww - 1: about 2.41 in the first
    // row and negative in the other three.
    const struct {
        const char* what;
        quat q;
    } rows[] = {
        {"w largest (trace >= 0)", {0.1f, -0.2f, 0.3f, 0.9f}},
        {"x largest", {0.9f, 0.2f, -0.3f, 0.1f}},
        {"y largest", {-0.2f, 0.9f, 0.3f, 0.1f}},
        {"z largest", {0.3f, -0.1f, 0.9f, 0.2f}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        quat q = quat_normalize(row.q);
        f32 m[9];
        matrix(q, m);
        // Row 0 is the image of the x axis: m01 = 2 (xy + zw).
        EXPECT_NEAR(m[1], 2.0f * (q.x * q.y + q.z * q.w), 1e-6f);
        quat back = from_matrix(m);
        // q and -q describe the same rotation and give the same matrix, so the way back may return
        // either. The sign of the dot product brings the result to q's side before the components
        // are compared.
        f32 sign = back.w * q.w + back.x * q.x + back.y * q.y + back.z * q.z < 0 ? -1.0f : 1.0f;
        EXPECT_NEAR(back.x * sign, q.x, 1e-6f);
        EXPECT_NEAR(back.y * sign, q.y, 1e-6f);
        EXPECT_NEAR(back.z * sign, q.z, 1e-6f);
        EXPECT_NEAR(back.w * sign, q.w, 1e-6f);
    }
    f32 m[9];
    // A zero quaternion has to give the identity matrix, not zeros or NaN.
    matrix(quat{0, 0, 0, 0}, m);
    EXPECT_TRUE(m[0] == 1 && m[4] == 1 && m[8] == 1 && m[1] == 0 && m[5] == 0);
}

TEST(PhysicsMath, rotation_by_an_unnormalized_quaternion_equals_the_normalized_one) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    auto rotate = PHYSICS_LEVEL_FN(physics_quat_rotate_normalized);
    auto axis_angle = PHYSICS_LEVEL_FN(physics_quat_from_axis_angle);
    quat q = axis_angle(v3{0, 0, 3}, 1.5707964f);  // a quarter turn about +z
    // The axis passed in has length 3. z is sin(pi/4) = 0.7071 only if the axis is normalised
    // first; used as given it would be about 2.12.
    EXPECT_NEAR(q.z, 0.70710677f, 1e-7f);
    v3 v = {1, 0, 0};
    v3 unit = rotate(q, v);
    // All four components are scaled by 7. A plain product q v q* would come out 49 times as long,
    // so the rotation has to divide by the squared length.
    v3 scaled = rotate(quat{q.x * 7, q.y * 7, q.z * 7, q.w * 7}, v);
    EXPECT_NEAR(unit.y, 1.0f, 1e-6f);
    EXPECT_NEAR(scaled.x, unit.x, 1e-6f);
    EXPECT_NEAR(scaled.y, unit.y, 1e-6f);
    // A zero quaternion rotates a vector to zero and does not leave it unchanged, unlike
    // physics_quat_matrix, which gives the identity for the same input.
    v3 none = rotate(quat{0, 0, 0, 0}, v);
    EXPECT_TRUE(none.x == 0 && none.y == 0 && none.z == 0);
    // Without an axis the vector part is zero, but w is still the cosine of half the angle,
    // cos(0.5) = 0.878, so this result is not of unit length.
    quat zero_axis = axis_angle(v3{0, 0, 0}, 1.0f);
    EXPECT_TRUE(zero_axis.x == 0 && zero_axis.y == 0 && zero_axis.z == 0);
    EXPECT_EQ(zero_axis.w, cosf(0.5f));
    // The inverse transform takes a point back into the frame.
    auto to_frame = PHYSICS_LEVEL_FN(physics_transform_point_inv);
    // The offset from the frame's origin is (1, 3, 3) - (1, 2, 3) = (0, 1, 0), and undoing the
    // quarter turn about +z takes +y back to +x.
    v3 local = to_frame(v3{1, 2, 3}, q, v3{1, 3, 3});
    EXPECT_NEAR(local.x, 1.0f, 1e-6f);
    EXPECT_NEAR(local.y, 0.0f, 1e-6f);
}

TEST(PhysicsMath, surface_area_and_component) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    auto area = PHYSICS_LEVEL_FN(physics_aabb_surface_area);
    // Twice the sum of the three face areas: 2 (1 x 2 + 2 x 3 + 1 x 3) = 22.
    EXPECT_EQ(area(aabb{{0, 0, 0}, {1, 2, 3}}), 22.0f);
    auto component = PHYSICS_LEVEL_FN(physics_vec3_component);
    v3 v = {1, 2, 3};
    EXPECT_EQ(component(v, 0), 1.0f);
    EXPECT_EQ(component(v, 1), 2.0f);
    EXPECT_EQ(component(v, 2), 3.0f);
    // An index past 2 gives z.
    EXPECT_EQ(component(v, 5), 3.0f);
}

TEST(PhysicsMath, byte_hash_is_wyhash_final_4) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    auto hash = PHYSICS_LEVEL_FN(physics_hash_bytes);
    EXPECT_EQ(hash("abc", 3, 0, wyhash_default_secret), 0x02A4F1D7CB516C72ull);
    auto read3 = PHYSICS_LEVEL_FN(physics_hash_read3);
    const u8 bytes[3] = {1, 2, 3};
    // The first byte, the one at index k / 2 and the last one are packed from high to low. With k
    // = 1 all three are byte 0, which gives 0x010101 and reads nothing past the length.
    EXPECT_EQ(read3(bytes, 3), 0x010203ull);
    EXPECT_EQ(read3(bytes, 1), 0x010101ull);
}

TEST(PhysicsMath, scratch_scopes_release_what_they_gave) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    Arena* arena = PHYSICS_LEVEL_FN(physics_scratch_arena)(nullptr);
    ASSERT_NE(arena, nullptr);
    // Taken before the scope opens, since the end has to bring the position back to exactly this
    // value. That the position grows in between shows that the scope allocates from this same
    // arena.
    u64 before = arena->pos;
    TempAllocScope scope;
    Allocator allocator = PHYSICS_LEVEL_FN(physics_scratch_begin)(&scope, nullptr);
    void* block = allocator.alloc(allocator.user, 4096, 16, 1);
    EXPECT_NE(block, nullptr);
    EXPECT_GT(arena->pos, before);
    // Ending the scope rewinds the arena without a separate free of the block, so the block must
    // not be used after this call.
    PHYSICS_LEVEL_FN(physics_scratch_end)(&scope);
    EXPECT_EQ(arena->pos, before);
}

TEST(PhysicsMath, lane_arc_cosine) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(physics_lane_acos_cases());
}

TEST(PhysicsMath, lane_select_and_rotation) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(physics_lane_rotate_cases());
}

TEST(PhysicsMath, small_helpers_pointer_list_and_stage_clock) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(physics_small_helper_cases());
}
