// The server's lag-compensated queries as a game calls them: a ray, a swept sphere, an overlap and
// a component read for a player's command answer where that player saw the target; each of the
// five ways a ghost is rewound is counted; views and shapes the lag history cannot answer are
// refused with their ERROR; hitbox tables, hitbox poses and overlaps capped by their result count.
#include <gtest/gtest.h>
#include <math.h>

#include <functional>

#include "engine/netcode/net_lag_world.h"
#include "engine/netcode/net_time.h"
#include "support/test_log_capture.h"

using namespace net_lag_test;

namespace {

NetLagStats stats_of(const LagWorld& w) {
    NetLagStats s;
    netcode_server_lag_stats(&s, w.server);
    return s;
}

Collider sphere_of(f32 radius) {
    Collider c = {};
    c.type = ColliderType_Sphere;
    c.sphere = {{0, 0, 0}, radius};
    return c;
}

const f32 k_identity[4] = {0, 0, 0, 1};

}  // namespace

TEST(NetLagServer, rays_casts_overlaps_and_component_reads_answer_as_the_player_saw_them) {
    LagWorld w;
    EcsEntity target = w.walk_target();  // at x = 30 now; the player shows x = 24.5
    const u32 id = w.ghost_of(target)->id;
    w.view({20, 20, 14, 0x8000, 20});
    NetLagQuery q = {};
    netcode_server_lag_view(&q.view, w.server, w.row, 20);
    ASSERT_EQ(q.view.status, (u32)NET_LAG_VIEW_EXACT);
    const NetLagStats before = stats_of(w);
    const f32 seen = 24.5f, along[3] = {0, 0, 100};
    const f32 at_seen[3] = {seen, 1, 0}, at_now[3] = {30, 1, 0};
    NetLagHit hit;
    ASSERT_EQ(netcode_server_lag_ray(w.server, &q, at_seen, along, &hit), 1u);
    EXPECT_EQ(hit.hit, 1u);
    EXPECT_EQ(hit.ghost, id);
    EXPECT_EQ(hit.entity, target);
    EXPECT_EQ(hit.hitbox_id, 77u);
    EXPECT_NEAR(hit.fraction, 0.495f, 1e-5f);
    EXPECT_NEAR(hit.distance, 49.5f, 1e-3f);
    EXPECT_EQ(netcode_server_lag_ray(w.server, &q, at_now, along, &hit), 0u) << "the player had not seen it there";
    EXPECT_EQ(hit.hit, 0u);
    EXPECT_EQ(hit.fraction, 1.0f);
    const Collider ball = sphere_of(1.0f);
    ASSERT_EQ(netcode_server_lag_cast(w.server, &q, &ball, k_identity, at_seen, along, &hit), 1u);
    EXPECT_NEAR(hit.fraction, 0.485f, 1e-4f) << "a swept sphere meets it earlier than the ray";

    // A small sphere 0.6 beside where the player saw the target overlaps its hitbox by 0.15.
    const Collider pellet = sphere_of(0.25f);
    const f32 beside_seen[3] = {seen + 0.6f, 1, 50}, beside_now[3] = {30.6f, 1, 50};
    NetLagHit hits[4];
    ASSERT_EQ(netcode_server_lag_overlap(w.server, &q, &pellet, k_identity, beside_seen, hits, 4), 1u);
    EXPECT_EQ(hits[0].ghost, id);
    EXPECT_EQ(hits[0].hitbox_id, 77u);
    EXPECT_EQ(hits[0].fraction, 0.0f);
    EXPECT_NEAR(hits[0].distance, -0.15f, 1e-4f);
    EXPECT_NEAR(hits[0].normal[0], 1.0f, 1e-4f);
    EXPECT_NEAR(hits[0].point[0], seen + 0.5f, 1e-4f);
    EXPECT_NEAR(hits[0].point[2], 50.0f, 1e-4f);
    EXPECT_EQ(netcode_server_lag_overlap(w.server, &q, &pellet, k_identity, beside_now, hits, 4), 0u);

    SrvBody body = {};
    ASSERT_EQ(netcode_server_lag_component(w.server, &q, id, &k_lag_body, &body), 1u);
    EXPECT_FLOAT_EQ(body.p[0], seen);
    EXPECT_FLOAT_EQ(body.p[2], 50.0f);
    NetLagQuery present = {};
    netcode_server_lag_view(&present.view, w.server, w.row, 100);  // no record within 64 ticks before
    ASSERT_EQ(netcode_server_lag_component(w.server, &present, id, &k_lag_body, &body), 1u);
    EXPECT_FLOAT_EQ(body.p[0], 30.0f) << "without a view the present answers";

    const NetLagStats after = stats_of(w);
    EXPECT_EQ(after.queries - before.queries, 5u) << "three casts and two overlaps";
    EXPECT_GE(after.candidates - before.candidates, 4u);
    EXPECT_EQ(after.rewinds[0] - before.rewinds[0], 6u) << "the target is a candidate of every query, and one read";
    EXPECT_EQ(after.rewinds[1] - before.rewinds[1], 1u);
}

// Each row builds a scene, then reads the ghost's body for the player's view: the read is counted
// under its outcome, and the position is the one that outcome stands for.
TEST(NetLagServer, each_rewind_outcome_is_counted_and_reads_what_it_stands_for) {
    struct Row {
        const char* what;
        u32 outcome;
        f32 x;
        // Builds the scene; returns the ghost and fills the view.
        std::function<u32(LagWorld&, NetLagView*)> build;
    } rows[] = {
        {"interpolated between acknowledged states", 1, 24.5f,
         [](LagWorld& w, NetLagView* v) {
             EcsEntity e = w.walk_target();
             w.view({20, 20, 14, 0x8000, 20});
             netcode_server_lag_view(v, w.server, w.row, 20);
             return w.ghost_of(e)->id;
         }},
        {"no view record: the present", 2, 30.0f,
         [](LagWorld& w, NetLagView* v) {
             EcsEntity e = w.walk_target();
             netcode_server_lag_view(v, w.server, w.row, 20);
             return w.ghost_of(e)->id;
         }},
        {"never acknowledged by the player: the present", 3, 60.0f,
         [](LagWorld& w, NetLagView* v) {
             w.walk_target();
             EcsEntity e = w.spawn(0, 60, 20);
             w.step(21);
             EXPECT_GT(net_server_snapshot_write(w.server, w.row, w.buffer, sizeof w.buffer), 0u);
             w.view({21, 20, 19, 0, 21});
             netcode_server_lag_view(v, w.server, w.row, 21);
             return w.ghost_of(e)->id;
         }},
        {"acknowledged long ago, still since: a newer state of its own stands in", 4, 11.0f,
         [](LagWorld& w, NetLagView* v) {
             EcsEntity still = w.spawn(0, 11, 50), mover = w.spawn(0, 100, 50);
             w.tick(1);
             for (u32 t = 2; t <= 75; t++) {
                 w.move(mover, 1, t);
                 w.tick(t);
             }
             w.view({75, 75, 73, 0, 75});
             netcode_server_lag_view(v, w.server, w.row, 75);
             return w.ghost_of(still)->id;
         }},
        {"moved in snapshots the player lost, now out of the history: the view's state for both ends", 5, 16.0f,
         [](LagWorld& w, NetLagView* v) {
             EcsEntity lost = w.spawn(0, 11, 50), mover = w.spawn(0, 100, 50);
             for (u32 t = 1; t <= 75; t++) {
                 w.move(mover, 1, t);
                 if (t == 5) w.move(lost, 5, t);
                 if (t < 5 || t > 12) {
                     w.tick(t);
                     continue;
                 }
                 w.step(t);  // snapshots 5 to 11 carry the move and are lost; 12 arrives
                 EXPECT_GT(net_server_snapshot_write(w.server, w.row, w.buffer, sizeof w.buffer), 0u);
                 if (t == 12) {
                     w.conn()->acked_tick = 12;
                     w.conn()->acked_mask[0] = ~0ull << 7;
                     w.conn()->acked_mask[1] = ~0ull;
                 }
             }
             // The player's newest snapshot is 11: the view is clamped forward into the history.
             w.view({75, 11, 9, 0, 75});
             netcode_server_lag_view(v, w.server, w.row, 75);
             EXPECT_EQ(v->status, (u32)NET_LAG_VIEW_CLAMPED);
             return w.ghost_of(lost)->id;
         }},
    };
    for (const Row& r : rows) {
        LagWorld w;
        NetLagQuery q = {};
        const u32 id = r.build(w, &q.view);
        const NetLagStats before = stats_of(w);
        SrvBody body = {};
        ASSERT_EQ(netcode_server_lag_component(w.server, &q, id, &k_lag_body, &body), 1u) << r.what;
        EXPECT_FLOAT_EQ(body.p[0], r.x) << r.what;
        const NetLagStats after = stats_of(w);
        for (u32 k = 0; k < 5; k++) {
            EXPECT_EQ(after.rewinds[k] - before.rewinds[k], k + 1 == r.outcome ? 1u : 0u)
                << r.what << ", outcome " << k + 1;
        }
    }
}

TEST(NetLagServer, views_and_shapes_the_history_cannot_answer_are_refused) {
    LagWorld w;
    EcsEntity target = w.walk_target();
    EcsEntity marker = w.spawn(1, 0, 0);
    w.tick(21);
    const u32 id = w.ghost_of(target)->id, marker_id = w.ghost_of(marker)->id;
    w.view({21, 21, 19, 0, 21});
    NetLagView good;
    netcode_server_lag_view(&good, w.server, w.row, 21);
    ASSERT_EQ(good.status, (u32)NET_LAG_VIEW_EXACT);
    Collider triangle = {}, bare_hull = {};
    triangle.type = ColliderType_Triangle;
    bare_hull.type = ColliderType_Hull;
    const Collider ball = sphere_of(1.0f);
    const f32 from[3] = {30, 1, 0}, along[3] = {0, 0, 100}, at[3] = {30, 1, 50};
    struct Row {
        const char* what;
        std::function<void(NetLagView*)> edit;
        std::function<u32(NetLagQuery*, NetLagHit*)> call;
        const char* error;  // null: refused without a line
    } rows[] = {
        {"a connection beyond the server's", [](NetLagView* v) { v->connection = 9; },
         [&](NetLagQuery* q, NetLagHit* h) { return netcode_server_lag_ray(w.server, q, from, along, h); },
         "netcode_server_lag_ray: connection 9 is beyond the server's 4 connections"},
        {"a view of a connection that is not open", [](NetLagView* v) { v->connection = 2; },
         [&](NetLagQuery* q, NetLagHit* h) {
             return netcode_server_lag_cast(w.server, q, &ball, k_identity, from, along, h);
         },
         "netcode_server_lag_cast: the view of connection 2"},
        {"a newest snapshot after the server's tick", [](NetLagView* v) { v->newest = 30; },
         [&](NetLagQuery* q, NetLagHit* h) {
             return netcode_server_lag_overlap(w.server, q, &ball, k_identity, at, h, 1);
         },
         "netcode_server_lag_overlap: the view of connection 0 (ticks 30 and 19)"},
        {"an interpolation tick 100 ticks back", [](NetLagView* v) { v->interp_tick = net_tick_sub(21, 100); },
         [&](NetLagQuery* q, NetLagHit*) {
             SrvBody b;
             return netcode_server_lag_component(w.server, q, id, &k_lag_body, &b);
         },
         "netcode_server_lag_component: the view of connection 0"},
        {"a fraction that is not a number", [](NetLagView* v) { v->fraction = NAN; },
         [&](NetLagQuery* q, NetLagHit* h) { return netcode_server_lag_ray(w.server, q, from, along, h); },
         "is not one the lag history holds at tick 21"},
        {"a triangle cast", [](NetLagView*) {},
         [&](NetLagQuery* q, NetLagHit* h) {
             return netcode_server_lag_cast(w.server, q, &triangle, k_identity, from, along, h);
         },
         "netcode_server_lag_cast: a sphere, capsule, box or hull shape"},
        {"a hull overlap without hull data", [](NetLagView*) {},
         [&](NetLagQuery* q, NetLagHit* h) {
             return netcode_server_lag_overlap(w.server, q, &bare_hull, k_identity, at, h, 1);
         },
         "netcode_server_lag_overlap: a sphere, capsule, box or hull shape"},
        {"an overlap with room for no hit", [](NetLagView*) {},
         [&](NetLagQuery* q, NetLagHit* h) {
             return netcode_server_lag_overlap(w.server, q, &ball, k_identity, at, h, 0);
         },
         nullptr},
        {"ghost 0 and a ghost past max_ghosts", [](NetLagView*) {},
         [&](NetLagQuery* q, NetLagHit*) {
             SrvBody b;
             return netcode_server_lag_component(w.server, q, 0, &k_lag_body, &b) +
                    netcode_server_lag_component(w.server, q, 1025, &k_lag_body, &b);
         },
         nullptr},
        {"a ghost whose type is not lag-compensated", [](NetLagView*) {},
         [&](NetLagQuery* q, NetLagHit*) {
             SrvBody b;
             return netcode_server_lag_component(w.server, q, marker_id, &k_body, &b);
         },
         nullptr},
        {"a component its type does not have", [](NetLagView*) {},
         [&](NetLagQuery* q, NetLagHit*) {
             SrvBody b;
             return netcode_server_lag_component(w.server, q, id, &k_body, &b);
         },
         nullptr},
    };
    for (const Row& r : rows) {
        NetLagQuery q = {};
        q.view = good;
        r.edit(&q.view);
        NetLagHit hit;
        memset(&hit, 0x5A, sizeof hit);
        TestLogCapture log;
        EXPECT_EQ(r.call(&q, &hit), 0u) << r.what;
        u32 found = 0;
        for (const auto& line : log.lines) {
            if (r.error && line.level == OS_LOG_ERROR && line.message.find(r.error) != std::string::npos) found++;
        }
        EXPECT_EQ(found, r.error ? 1u : 0u) << r.what << ": " << log.last();
        if (r.error && strstr(r.error, "cast")) {
            EXPECT_EQ(hit.hit, 0u) << r.what;
            EXPECT_EQ(hit.fraction, 1.0f) << r.what << ": the output is cleared";
        }
    }
}

TEST(NetLagServer, hitbox_tables_poses_and_capped_overlaps) {
    // A hitbox 2 up on a ghost at x = 10 turned 90 degrees about z lies at x = 8; a zero rotation
    // adds no offset.
    NetLagHitbox raised = {};
    raised.shape = sphere_of(0.5f);
    raised.position[1] = 2;
    raised.rotation[3] = 1;
    const f32 ghost[3] = {10, 0, 0}, turned[4] = {0, 0, sinf(0.785398163f), cosf(0.785398163f)}, zero[4] = {};
    f32 p[3], r[4];
    net_lag_hitbox_pose(&raised, ghost, turned, p, r);
    EXPECT_NEAR(p[0], 8.0f, 1e-5f);
    EXPECT_NEAR(p[1], 0.0f, 1e-5f);
    EXPECT_NEAR(r[2], turned[2], 1e-6f);
    net_lag_hitbox_pose(&raised, ghost, zero, p, r);
    EXPECT_EQ(p[0], 10.0f);
    EXPECT_EQ(p[1], 0.0f);

    LagWorld w;
    EcsEntity target = w.walk_target();
    w.view({20, 20, 14, 0x8000, 20});
    NetLagQuery q = {};
    netcode_server_lag_view(&q.view, w.server, w.row, 20);
    const f32 along[3] = {0, 0, 100};
    NetLagHit hit;
    // The reach of the 0.5 sphere is 0.866: a ray 0.7 aside is a candidate and misses.
    const NetLagStats before = stats_of(w);
    const f32 aside[3] = {24.5f + 0.7f, 1, 0};
    EXPECT_EQ(netcode_server_lag_ray(w.server, &q, aside, along, &hit), 0u);
    EXPECT_GT(stats_of(w).candidates, before.candidates);

    // A hull among the hitboxes refuses the whole table, naming it; an empty table is never hit.
    NetLagHitbox table[2] = {raised, raised};
    table[1].shape.type = ColliderType_Hull;
    {
        TestLogCapture log;
        EXPECT_EQ(netcode_server_lag_hitboxes(w.server, 0, table, 2), 0u);
        EXPECT_NE(log.last().find("netcode_server_lag_hitboxes: hitbox 1 of type 0 is not a sphere, capsule or box"),
                  std::string::npos);
    }
    const f32 at_seen[3] = {24.5f, 1, 0};
    EXPECT_EQ(netcode_server_lag_ray(w.server, &q, at_seen, along, &hit), 1u) << "the old table stands";
    EXPECT_EQ(netcode_server_lag_hitboxes(w.server, 0, nullptr, 0), 1u);
    EXPECT_EQ(w.server->lag->hitbox_radius[0], 0.0f);
    EXPECT_EQ(netcode_server_lag_ray(w.server, &q, at_seen, along, &hit), 0u);
    (void)target;

    // Three touching ghosts under one box: max 1 gives one result, max 4 all three, one each.
    LagWorld row;
    for (u32 k = 0; k < 3; k++) row.spawn(0, 100.0f + k, 100);
    row.tick(1);
    NetLagQuery now = {};
    netcode_server_lag_view(&now.view, row.server, row.row, 1);
    Collider slab = {};
    slab.type = ColliderType_Box;
    slab.box = BoxCollider{{0, 0, 0}, {2, 1, 1}};
    const f32 middle[3] = {101, 1, 100};
    NetLagHit hits[4];
    EXPECT_EQ(netcode_server_lag_overlap(row.server, &now, &slab, k_identity, middle, hits, 1), 1u);
    ASSERT_EQ(netcode_server_lag_overlap(row.server, &now, &slab, k_identity, middle, hits, 4), 3u);
    EXPECT_NE(hits[0].ghost, hits[1].ghost);
    EXPECT_NE(hits[1].ghost, hits[2].ghost);
}
