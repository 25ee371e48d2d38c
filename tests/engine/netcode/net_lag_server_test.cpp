// The server's lag-compensated queries as a game calls them: a ray, a swept sphere, an overlap and
// a component read for a player's command answer where that player saw the target; each of the
// five ways a ghost is rewound is counted; views and shapes the lag history cannot answer are
// refused with their ERROR; hitbox tables, hitbox poses and overlaps capped by their result count;
// every view against a brute force over the acknowledged states, and a real client's last shots
// at a target destroyed meanwhile.
#include <gtest/gtest.h>
#include <math.h>

#include <functional>
#include <map>

#include "engine/netcode/net_lag_world.h"
#include "engine/netcode/net_time.h"
#include "net_client_world.h"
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

// Three targets (one from tick 1, one spawned at tick 12, one destroyed at tick 22) move on a
// curve every tick through tick 40, one by one or in chunks (all due every tick), while snapshots
// are lost by each row's pattern. After every tick, each view a player's record can rewind to
// exactly (each newest snapshot it held within the history, each tick and half tick up to 8
// before it) is read back and compared with a brute force over the same stored states: the
// acknowledged snapshots not after the view's newest that carried the target, newest first; a view
// between two of them interpolates, one past the newest extrapolates along the last two (at most
// 20 ticks), one before the oldest takes the oldest; an acknowledged removal, or a target the
// player never acknowledged and that is gone, answers nothing.
TEST(NetLagServer, every_view_rewinds_as_a_brute_force_over_the_acknowledged_states) {
    struct Row {
        const char* what;
        u32 lost_every;               // 0: none
        u32 burst_first, burst_last;  // a run of lost snapshots, 0: none
        f32 chunk_size;               // 0: ghosts sent one by one
    } rows[] = {
        {"every snapshot acknowledged", 0, 0, 0, 0},
        {"every third snapshot lost", 3, 0, 0, 0},
        {"snapshots 14 to 19 lost", 0, 14, 19, 0},
        {"every second snapshot lost and 30 to 33", 2, 30, 33, 0},
        {"in chunks, every third snapshot lost", 3, 0, 0, 16},
        {"in chunks, snapshots 14 to 19 lost", 0, 14, 19, 16},
    };
    const u32 last_tick = 40, spawn[3] = {1, 12, 1}, death[3] = {0, 0, 22};
    auto x_of = [](u32 k, u32 t) { return 10.0f + 3.0f * (f32)k + 0.5f * (f32)t + 0.02f * (f32)(t * t); };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<u8> received(last_tick + 1, 0);
        // The brute force: 1 with the position target k had in the view, 0 for no answer.
        auto model = [&](u32 k, u32 now, u32 newest, f32 v, f32* x) -> u32 {
            std::vector<u32> acked;  // newest first
            for (u32 t = newest; t >= spawn[k]; t--) {
                if (received[t] && death[k] && t >= death[k]) return 0;  // the removal arrived
                if (received[t]) acked.push_back(t);
            }
            if (acked.empty()) {
                *x = x_of(k, now);  // the present
                return death[k] && now >= death[k] ? 0 : 1;
            }
            *x = x_of(k, acked.back());
            if (v >= (f32)acked[0] && acked.size() > 1) {
                f32 span = (f32)(acked[0] - acked[1]), ahead = std::min(v - (f32)acked[0], 20.0f);
                *x = net_lerp(x_of(k, acked[1]), x_of(k, acked[0]), 1.0f + ahead / span);
            } else if (v >= (f32)acked[0]) {
                *x = x_of(k, acked[0]);
            }
            for (u32 i = 1; i < acked.size() && v < (f32)acked[0]; i++) {
                if ((f32)acked[i] > v) continue;
                f32 span = (f32)(acked[i - 1] - acked[i]);
                *x = net_lerp(x_of(k, acked[i]), x_of(k, acked[i - 1]), (v - (f32)acked[i]) / span);
                break;
            }
            return 1;
        };
        LagWorld w(1, r.chunk_size);
        if (r.chunk_size) {
            const f32 eye[3] = {40, 0, 60};
            netcode_server_set_view(w.server, w.row, eye, 100);
            w.server->relevance = {1000, 2000, 1, 1, 1};  // every chunk due every tick
        }
        const u32 history = w.server->lag->history_ticks;
        EcsEntity e[3] = {};
        u32 ids[3] = {}, checked = 0;
        for (u32 now = 1; now <= last_tick; now++) {
            for (u32 k = 0; k < 3; k++) {
                if (now == spawn[k]) e[k] = w.spawn(0, x_of(k, now), 50.0f + 10.0f * (f32)k);
                if (now == death[k]) ecs_entity_destroy(w.world, e[k], "test");
                if (now <= spawn[k] || (death[k] && now >= death[k])) continue;
                SrvBody b = {{x_of(k, now), 1.0f, 50.0f + 10.0f * (f32)k}, now};
                ecs_set(w.world, e[k], w.body, &b);
            }
            w.step(now);
            for (u32 k = 0; k < 3; k++) {
                if (now == spawn[k]) ids[k] = w.ghost_of(e[k])->id;
            }
            ASSERT_GT(net_server_snapshot_write(w.server, w.row, w.buffer, sizeof w.buffer), 0u);
            if (!(r.lost_every && now % r.lost_every == 0) && !(now >= r.burst_first && now <= r.burst_last)) {
                received[now] = 1;
                w.conn()->acked_tick = now;
                w.conn()->acked_mask[0] = w.conn()->acked_mask[1] = 0;
                for (u32 d = 1; d < now; d++) {
                    if (received[now - d]) w.conn()->acked_mask[(d - 1) / 64] |= 1ull << ((d - 1) % 64);
                }
            }
            for (u32 newest = now > history ? now - history : 1; newest <= now; newest++) {
                for (u32 interp = newest > 8 ? newest - 8 : 1; received[newest] && interp <= newest; interp++) {
                    for (u32 half = 0; half < (interp < newest ? 2u : 1u); half++) {
                        // The view a record of command tick `now` rewinds to.
                        w.view({now, newest, interp, half << 15, now});
                        NetLagQuery q = {};
                        netcode_server_lag_view(&q.view, w.server, w.row, now);
                        ASSERT_EQ(q.view.status, (u32)NET_LAG_VIEW_EXACT);
                        for (u32 k = 0; k < 3; k++) {
                            if (now < spawn[k]) continue;
                            f32 want = 0;
                            SrvBody body = {};
                            const u32 answers = model(k, now, newest, (f32)interp + 0.5f * (f32)half, &want);
                            ASSERT_EQ(netcode_server_lag_component(w.server, &q, ids[k], &k_lag_body, &body), answers)
                                << "tick " << now << " target " << k << " newest " << newest << " view " << interp
                                << (half ? ".5" : "");
                            if (answers) {
                                EXPECT_NEAR(body.p[0], want, 1e-3f)
                                    << "tick " << now << " target " << k << " newest " << newest << " view " << interp
                                    << (half ? ".5" : "");
                            }
                            checked++;
                        }
                    }
                }
            }
        }
        EXPECT_GT(checked, 2000u);
        EXPECT_EQ(w.server->ghosts[ids[2]].state, (u32)GHOST_FREE)
            << "the destroyed target's id goes once the history can no longer show it alive";
    }
}

// A real client through the link simulator watches a target that moves every tick and is destroyed
// at frame 200. Each command's view, read where the game runs the command (its tick), answers
// with the very position the client showed when it made the command: also for the last commands
// made while the client still showed the target, which run after the client acknowledged its
// removal.
TEST(NetLagServer, the_last_shots_at_a_destroyed_target_see_it_where_the_client_showed_it) {
    for (const char* preset : {"lan", "loss20"}) {
        SCOPED_TRACE(preset);
        net_client_test::ClientBed bed(1024, &k_lag_registry);
        net_client_test::Client* player = bed.add(&k_lag_registry, preset);
        EcsEntity target = 0;
        u32 id = 0, compared = 0, after_death = 0;
        std::map<u32, std::pair<f32, NetLagViewRecord>> shown;  // by command tick: x and the view record
        for (u32 frame = 0; frame < 230; frame++) {
            bed.frame([&] {
                const u32 tick = bed.tick + 1;  // the game's tick: the commands of this tick run
                for (auto it = shown.begin(); it != shown.end() && net_tick_distance(it->first, tick) <= 0;) {
                    const NetLagViewRecord& sent = it->second.second;
                    const NetLagViewRecord* held = &net_lag_view_ring(bed.w->server, 0)[sent.tick % 64];
                    NetLagQuery q = {};
                    netcode_server_lag_view(&q.view, bed.w->server, 0, sent.tick);
                    if (held->tick == sent.tick && held->newest == sent.newest &&
                        held->interp_tick == sent.interp_tick && held->fraction == sent.fraction &&
                        q.view.status == NET_LAG_VIEW_EXACT) {
                        SrvBody body = {};
                        EXPECT_EQ(netcode_server_lag_component(bed.w->server, &q, id, &k_lag_body, &body), 1u)
                            << "command tick " << sent.tick << " newest " << sent.newest << " at tick " << tick;
                        EXPECT_NEAR(body.p[0], it->second.first, 1e-3f) << "command tick " << sent.tick;
                        compared++;
                        after_death += !target;
                    }
                    it = shown.erase(it);
                }
                if (frame == 5) target = bed.w->spawn(0, 10, 50);
                if (frame == 200) {
                    ecs_entity_destroy(bed.w->world, target, "test");
                    target = 0;
                }
                if (target && frame > 5) {
                    SrvBody b = {{10.0f + 0.3f * (f32)frame + 0.001f * (f32)(frame * frame), 1.0f, 50.0f}, frame};
                    ecs_set(bed.w->world, target, bed.w->body, &b);
                }
            });
            if (target && !id) id = bed.w->ghost_of(target)->id;
            // What the client shows after its frame, and the view record its command carries.
            const NetcodeClient* c = player->c;
            const u32 input_tick = net_time_input_tick(&c->time);
            const u64 e = id && c->slots[id].in_use ? c->slots[id].entity : 0;
            const SrvBody* b = e ? (const SrvBody*)ecs_get(player->world, e, c->types[0].component_ids[0]) : nullptr;
            if (input_tick && b) shown[input_tick] = {b->p[0], c->views[input_tick % 64]};
        }
        EXPECT_GT(compared, 100u);
        EXPECT_GT(after_death, 0u) << "commands made while the target was shown ran after it was destroyed";
    }
}
