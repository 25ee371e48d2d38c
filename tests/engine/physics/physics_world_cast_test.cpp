// The world's ray and shape casts through the public entries, at every CPU level the machine has:
// the nearest shape over the static and the awake tree, the query filter on both sides, a miss, a
// refused query shape, and the same bytes at every level.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/physics_collision/physics_collider.h"
#include "engine/physics_dispatch/physics_dispatch.h"
#include "lib/lane_test_util.h"
#include "os/os_cpu_level.h"
#include "support/test_log_capture.h"

namespace {

// Places a static box and two awake balls on the x axis, casts rays and a sphere along it, and
// keeps the raw bytes of the hits to compare between CPU levels. The two helpers fill zeroed
// descriptions, so the test states just what differs between the bodies. Each level gets a fresh
// world, and QV_CPU_LEVEL has to be set before that world is created.
PhysicsShapeDesc cast_shape(ColliderType kind, v3 size, PhysicsFilter filter = {}) {
    PhysicsShapeDesc s = {};
    s.collider.type = kind;
    // A sphere reads its radius from size.x alone, so v3{0.5f, 0, 0} gives radius 0.5. A box takes
    // all three components as half extents, so v3{1, 1, 1} at x = 10 has its near face at x = 9.
    if (kind == ColliderType_Sphere) s.collider.sphere = SphereCollider{{0, 0, 0}, size.x};
    if (kind == ColliderType_Box) s.collider.box = BoxCollider{{0, 0, 0}, size};
    s.rotation = quat{0, 0, 0, 1};
    s.density = 1;
    s.filter = filter;
    return s;
}

PhysicsHandle cast_body(PhysicsWorld* w, u32 type, v3 at, const PhysicsShapeDesc* shape) {
    PhysicsBodyDesc d = {};
    d.type = type;
    d.position = at;
    d.rotation = quat{0, 0, 0, 1};
    d.no_gravity = 1;
    d.shapes = shape;
    d.shape_count = 1;
    return physics_body_create(w, &d);
}

}  // namespace

TEST(PhysicsWorldCast, rays_and_casts_find_the_nearest_shape_of_both_trees_at_every_level) {
    const char* saved = getenv("QV_CPU_LEVEL");
    // The value is copied because the setenv calls below may invalidate the pointer from getenv;
    // after that, saved only tells a set variable from an unset one.
    std::string keep = saved ? saved : "";
    std::vector<std::vector<u8>> per_level;
    for (i32 level = 0; level <= os_cpu_level_detect(); level++) {
        SCOPED_TRACE(os_cpu_level_name(level));
        setenv("QV_CPU_LEVEL", os_cpu_level_name(level), 1);
        lane_test::run_lanes(1, [&](u32) {
            PhysicsWorldDesc desc = {};
            PhysicsWorld* w = physics_world_create(&desc);
            PhysicsShapeDesc wall = cast_shape(ColliderType_Box, v3{1, 1, 1});
            PhysicsShapeDesc ball = cast_shape(ColliderType_Sphere, v3{0.5f, 0, 0});
            PhysicsShapeDesc hidden = cast_shape(ColliderType_Sphere, v3{0.5f, 0, 0}, PhysicsFilter{2, 0xFFFFFFFFu, 0});
            PhysicsHandle wall_body = cast_body(w, 0, v3{10, 0, 0}, &wall);
            PhysicsHandle ball_body = cast_body(w, 2, v3{5, 0, 0}, &ball);
            PhysicsHandle hidden_body = cast_body(w, 2, v3{2, 0, 0}, &hidden);
            physics_world_step(w, 0.0f);
            // The hidden ball has category 2, which mask 1 does not include, so queries with this
            // filter pass through it at x = 2.
            const u64 not_two = (u64)1 << 32 | 1;  // mask 1, category 1
            PhysicsQueryHit hit;
            std::vector<u8> bytes;
            auto keep_hit = [&](const PhysicsQueryHit& h) {
                const u8* p = (const u8*)&h;
                bytes.insert(bytes.end(), p, p + sizeof h);
            };
            // A failed ASSERT returns from the lambda alone, so the environment is still restored
            // after the loop.
            ASSERT_EQ(physics_world_raycast(w, v3{0, 0, 0}, v3{30, 0, 0}, not_two, &hit), 1u);
            EXPECT_EQ((u64)hit.shape.generation << 32 | hit.shape.body, ball_body) << "the awake ball before the wall";
            // The ball at x = 5 has radius 0.5, so the ray enters it at 4.5 and the fraction is
            // 4.5 / 30 = 0.15 of the translation.
            EXPECT_FLOAT_EQ(hit.hit.fraction, 4.5f / 30);
            EXPECT_FLOAT_EQ(hit.hit.normal.x, -1.0f);
            EXPECT_FLOAT_EQ(hit.hit.point.x, 4.5f);
            keep_hit(hit);
            ASSERT_EQ(physics_world_raycast(w, v3{0, 0, 0}, v3{30, 0, 0}, 0, &hit), 1u);
            EXPECT_EQ((u64)hit.shape.generation << 32 | hit.shape.body, hidden_body) << "filter 0 takes every category";
            keep_hit(hit);
            // A start height of 0.8 clears the balls, which reach 0.5, but not the box, which
            // reaches 1.
            ASSERT_EQ(physics_world_raycast(w, v3{0, 0.8f, 0}, v3{30, 0, 0}, not_two, &hit), 1u);
            EXPECT_EQ((u64)hit.shape.generation << 32 | hit.shape.body, wall_body) << "above the ball: the static wall";
            EXPECT_FLOAT_EQ(hit.hit.fraction, 9.0f / 30);
            keep_hit(hit);
            // 7 lies outside the 0 to 1 range of a fraction, so a write on a miss would show.
            hit.hit.fraction = 7;
            EXPECT_EQ(physics_world_raycast(w, v3{0, 3, 0}, v3{30, 0, 0}, 0, &hit), 0u);
            EXPECT_EQ(hit.hit.fraction, 7.0f) << "a miss leaves the hit as it was";
            Collider probe = {};
            probe.type = ColliderType_Sphere;
            probe.sphere = SphereCollider{{0, 0, 0}, 0.5f};
            // The rotation is all zeros and a hit is still expected for a sphere. Its centre stops
            // at 5 - 0.5 - 0.5 = 4, hence 4 / 30.
            ASSERT_EQ(physics_world_cast_basic(w, &probe, v3{0, 0, 0}, quat{0, 0, 0, 0}, v3{30, 0, 0}, not_two, &hit),
                      1u);
            EXPECT_EQ((u64)hit.shape.generation << 32 | hit.shape.body, ball_body);
            EXPECT_NEAR(hit.hit.fraction, 4.0f / 30, 1e-5f);
            keep_hit(hit);
            Collider tri = {};
            tri.type = ColliderType_Triangle;
            TestLogCapture log;
            EXPECT_EQ(physics_world_cast_basic(w, &tri, v3{0, 0, 0}, quat{0, 0, 0, 1}, v3{30, 0, 0}, 0, &hit), 0u);
            EXPECT_EQ(log.last(), "physics_world_cast: a sphere, capsule, box or hull shape");
            per_level.push_back(bytes);
            physics_world_destroy(w);
        });
    }
    if (saved)
        setenv("QV_CPU_LEVEL", keep.c_str(), 1);
    else
        unsetenv("QV_CPU_LEVEL");
    // Level 0 is the baseline; on a machine with that level alone the loop compares nothing.
    for (size_t i = 1; i < per_level.size(); i++) EXPECT_EQ(per_level[i], per_level[0]) << "level " << i;
}
