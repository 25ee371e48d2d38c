// The replication codecs: round trips of each component type (rotations within the 15-bit
// quantization error), blends, deltas and their application, the records' slots and the reflected
// net settings.
#include "lib/data/net_codec.h"

#include <gtest/gtest.h>
#include <math.h>

#include "lib/checksum.h"
#include "lib/rng.h"
#include "lib/type_desc.h"

namespace {

// One step of a 15-bit code over [-1/sqrt 2, 1/sqrt 2], halved, with room for the rebuilt largest.
constexpr f32 ROTATION_TOLERANCE = 1.5f * 1.41421356f / 32767.0f;

// A quaternion and its negation stand for the same rotation, so b is flipped when the dot product
// is negative, and the result is the largest difference of a single component. For a = (0, 0, 0,
// 1) and b = (0, 0, 0, -1) the dot is -1, the sign turns b around and the error is 0.
f32 aligned_error(const f32 a[4], const f32 b[4]) {
    f32 dot = a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3];
    f32 sign = dot < 0 ? -1.0f : 1.0f, worst = 0;
    for (u32 i = 0; i < 4; ++i) worst = fmaxf(worst, fabsf(a[i] - sign * b[i]));
    return worst;
}

// The quaternion goes in as given, without normalizing, so tests can hand the encoder scaled or
// all-zero rotations.
WorldTransform transform(f32 x, f32 y, f32 z, const f32 q[4]) {
    return WorldTransform{{x, y, z}, {q[0], q[1], q[2], q[3]}, {1, 1, 1}};
}

TEST(NetCodec, records_carry_type_identity_lanes_and_slots) {
    struct Case {
        const NetReplication* record;
        const TypeDesc* type;
        // Lanes are the 32-bit words a value takes on the wire: one for the sleep flag, six for
        // the two vectors of a rigid body.
        u32 lanes;
    } cases[] = {{&net_replication_rigid_body_sleep, net_type_rigid_body_sleep(), 1},
                 {&net_replication_rigid_body, net_type_rigid_body(), 6},
                 {&net_replication_world_transform, net_type_world_transform(), 7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.record->name);
        EXPECT_STREQ(c.record->name, c.type->name);
        // The hash is taken from the descriptor's name, and the next check ties the descriptor's
        // own hash to it, so a record and its type cannot drift apart.
        EXPECT_EQ(c.record->name_hash, fnv1a64_cstr(c.type->name));
        EXPECT_EQ(c.type->name_hash, c.record->name_hash);
        EXPECT_EQ(c.record->size, c.type->size);
        EXPECT_EQ(c.record->lanes, c.lanes);
        EXPECT_TRUE(c.record->encode && c.record->decode && c.record->interpolate && c.record->delta &&
                    c.record->apply);
        EXPECT_EQ(c.record->unused[0], nullptr);
    }
    const TypeDesc* t = net_type_world_transform();
    // The second byte of the net word holds the bit count, hence the shift by 8 before masking.
    EXPECT_EQ((t->fields[1].net >> 8) & 0xff, 15u);  // the rotation's quantization bits
    EXPECT_EQ(t->fields[2].net, 0u);                 // the scale is not replicated
}

TEST(NetCodec, plain_types_round_trip_and_interpolate_to_the_first_value) {
    // The output starts at 7, a value neither input has, so a decode that writes nothing fails the
    // check.
    RigidBodyNetSleep asleep = {1}, awake = {0}, out = {7};
    u32 wire = 0;
    net_replication_rigid_body_sleep.encode(0, &asleep, &wire);
    net_replication_rigid_body_sleep.decode(0, &wire, &out);
    EXPECT_EQ(out.asleep, 1u);
    // At 0.9 a blend or a nearest pick would lean to the second value; the result must still be
    // the first.
    net_replication_rigid_body_sleep.interpolate(0, &awake, &asleep, 0.9f, &out);
    EXPECT_EQ(out.asleep, 0u);

    RigidBody a = {{{1, 2, 3}, {-4, 5.5f, 1e-30f}}}, b = {{{9, 9, 9}, {9, 9, 9}}}, r = {};
    u32 lanes[6];
    net_replication_rigid_body.encode(0, &a, lanes);
    net_replication_rigid_body.decode(0, lanes, &r);
    EXPECT_EQ(memcmp(&a, &r, sizeof a), 0);  // bit for bit
    // The 3.0 lies beyond the second value: even there nothing is extrapolated.
    for (f32 t : {0.0f, 0.5f, 1.0f, 3.0f}) {
        net_replication_rigid_body.interpolate(0, &a, &b, t, &r);
        EXPECT_EQ(memcmp(&a, &r, sizeof a), 0) << t;
    }
}

TEST(NetCodec, transform_rotations_round_trip_within_the_quantization_error) {
    Pcg32 g;
    pcg32_seed(&g, 42, 7);
    f32 worst = 0;
    for (u32 i = 0; i < 2000; ++i) {
        f32 q[4];
        // Maps 0 to -1, 10000 to 0 and 20000 to 1, in steps of 0.0001.
        for (f32& c : q) c = (f32)pcg32_range_u32(&g, 0, 20001) / 10000.0f - 1.0f;
        f32 len = sqrtf(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
        // Near-zero quaternions are skipped because q is divided by its length below, which has no
        // meaning at zero.
        if (len < 0.1f) continue;
        f32 scaled[4] = {q[0] * 3, q[1] * 3, q[2] * 3, q[3] * 3};  // the encoder normalizes
        WorldTransform v = transform(1.5f, -2, 1e6f, scaled);
        NetTransformEncoded e;
        NetTransformDecoded d;
        net_transform_encode(0, &v, &e);
        net_transform_decode(0, &e, &d);
        // Positions travel unquantized, so their three floats must match bit for bit, even at 1e6.
        EXPECT_EQ(memcmp(d.position, v.position, 12), 0);
        // Only the reference is normalized here; the encoder has already been given the version
        // three times as long.
        for (f32& c : q) c /= len;
        worst = fmaxf(worst, aligned_error(q, d.rotation));
    }
    EXPECT_LE(worst, ROTATION_TOLERANCE);

    const f32 zero[4] = {0, 0, 0, 0}, identity[4] = {0, 0, 0, 1};
    WorldTransform z = transform(0, 0, 0, zero), id = transform(0, 0, 0, identity);
    NetTransformEncoded ez, eid;
    net_transform_encode(0, &z, &ez);
    net_transform_encode(0, &id, &eid);
    // An all-zero rotation has no direction and is encoded as the identity, whose largest
    // component is w, at index 3.
    EXPECT_EQ(ez.rotation_index, 3u);
    EXPECT_EQ(memcmp(&ez, &eid, sizeof ez), 0);
}

TEST(NetCodec, transform_decode_ignores_bits_above_the_rotation_codes) {
    // Lanes from a peer may carry anything: bits above the 15-bit codes leave the rotation as the
    // codes give it, a unit quaternion.
    const f32 q[4] = {0.2f, -0.4f, 0.1f, 0.8888194f};
    WorldTransform v = transform(1, 2, 3, q);
    NetTransformEncoded clean;
    net_transform_encode(0, &v, &clean);
    NetTransformDecoded want;
    net_transform_decode(0, &clean, &want);
    // The lowest bit above a 15-bit code, the highest bit of the word, and all 17 bits above the
    // code together.
    const u32 stray[] = {1u << 15, 1u << 31, 0xFFFF8000u};
    for (u32 high : stray) {
        NetTransformEncoded e = clean;
        for (u32& c : e.rotation_codes) c |= high;
        NetTransformDecoded d;
        net_transform_decode(0, &e, &d);
        // Both sides decode the same codes, so quantization error cancels out and an exact
        // comparison is possible.
        EXPECT_EQ(memcmp(d.rotation, want.rotation, 16), 0) << std::hex << high;
    }
}

TEST(NetCodec, transform_interpolation_blends_positions_and_rotations) {
    const f32 identity[4] = {0, 0, 0, 1};
    const f32 quarter_z[4] = {0, 0, sinf(0.785398f), cosf(0.785398f)};  // 90 degrees about z
    const f32 quarter_neg[4] = {0, 0, -quarter_z[2], -quarter_z[3]};    // the same rotation, other sign
    const f32 eighth_z[4] = {0, 0, sinf(0.392699f), cosf(0.392699f)};   // 45 degrees
    WorldTransform a = transform(0, 10, 5, identity), b = transform(2, 20, 5, quarter_z);
    // If the opposite sign reached the blend, halfway from the identity would normalize to about
    // (0, 0, -0.924, 0.383), a turn of 135 degrees the other way instead of 45.
    WorldTransform bn = transform(2, 20, 5, quarter_neg);
    NetTransformEncoded ea, eb, ebn;
    net_transform_encode(0, &a, &ea);
    net_transform_encode(0, &b, &eb);
    net_transform_encode(0, &bn, &ebn);
    // Only the upper end of t is clamped for positions: -1 gives 0 - 2 = -2 and 10 - 10 = 0, while
    // the rotation stays at the first value.
    struct Case {
        f32 t;
        const NetTransformEncoded* b;
        f32 position[3];
        const f32* rotation;
    } cases[] = {
        {0.5f, &eb, {1, 15, 5}, eighth_z},  {2.0f, &eb, {2, 20, 5}, quarter_z},  // t clamps to 1
        {0.0f, &eb, {0, 10, 5}, identity},  {-1.0f, &eb, {-2, 0, 5}, identity},  // extrapolates positions
        {0.5f, &ebn, {1, 15, 5}, eighth_z},                                      // b's sign flipped before blending
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.t);
        NetTransformDecoded d;
        net_transform_interpolate(0, &ea, c.b, c.t, &d);
        for (u32 i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(d.position[i], c.position[i]);
        // The allowance is wider than for one round trip because both ends of the blend carry
        // quantization error.
        EXPECT_LE(aligned_error(d.rotation, c.rotation), 4 * ROTATION_TOLERANCE);
    }
}

TEST(NetCodec, transform_delta_and_apply_restore_the_value) {
    const f32 n = sqrtf(30.0f);
    const f32 q1[4] = {1 / n, 2 / n, 3 / n, 4 / n}, q2[4] = {-0.5f, 0.5f, 0.5f, 0.5f};
    NetTransformDecoded base = {{1, 2, 3}, {q1[0], q1[1], q1[2], q1[3]}};
    NetTransformDecoded value = {{4, -2, 8}, {q2[0], q2[1], q2[2], q2[3]}};
    NetTransformDecoded delta;
    // The arguments are value, base, then result; a value against itself must give a zero offset
    // and the identity rotation.
    net_transform_delta(0, &base, &base, &delta);
    EXPECT_EQ(delta.position[0], 0.0f);
    EXPECT_LE(aligned_error(delta.rotation, (const f32[4]){0, 0, 0, 1}), 1e-6f);
    // A delta that changes nothing must stay so at any scale, including 0 and beyond 1.
    for (f32 scale : {0.0f, 0.3f, 1.0f, 2.0f}) {
        NetTransformDecoded v = base;
        net_transform_apply(0, &v, &delta, scale);
        EXPECT_LE(aligned_error(v.rotation, base.rotation), 1e-6f) << scale;
        EXPECT_FLOAT_EQ(v.position[2], 3.0f);
    }
    net_transform_delta(0, &value, &base, &delta);
    NetTransformDecoded v = base;
    net_transform_apply(0, &v, &delta, 1.0f);
    for (u32 i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(v.position[i], value.position[i]);
    EXPECT_LE(aligned_error(v.rotation, value.rotation), 1e-5f);
    // Apply changes its target in place, so v is set back to the base before the second run.
    v = base;
    net_transform_apply(0, &v, &delta, 0.5f);  // half the position, a rotation between the two
    // The x offset is 4 - 1 = 3, and 1 + 0.5 * 3 = 2.5.
    EXPECT_FLOAT_EQ(v.position[0], 2.5f);
    f32 to_base = aligned_error(v.rotation, base.rotation), to_value = aligned_error(v.rotation, value.rotation);
    // Being clear of both ends shows that the rotation was really scaled and did not snap to the
    // base or to the value.
    EXPECT_GT(to_base, 0.05f);
    EXPECT_GT(to_value, 0.05f);
}

}  // namespace
