// Lag compensation: history length by tick rate and snapshot interval, view records on the wire,
// the view status of a connection's record (exact, fallback, clamped), swept boxes of still and
// teleporting ghosts, and a target on a known path hit where the client saw it: the client's view
// of its interpolation tick goes into its command packet, and the server's rewound ray hits the
// target at the interpolated position, not where it stands now.
#include "engine/netcode/net_lag.h"

#include <gtest/gtest.h>
#include <math.h>

#include "engine/netcode/net_codes.h"
#include "engine/netcode/net_lag_world.h"
#include "engine/netcode/net_time.h"
#include "engine/physics_dispatch/physics_dispatch.h"
#include "lib/lane_test_util.h"

using namespace net_server_test;
using namespace net_lag_test;


// Two rows show the plain sum: 250 ms at 60 ticks a second is 15 ticks and gives 17, and 100 ms at
// 30 is 3 ticks and gives 5, two more than the time itself. The 1000 ms rows would need 60 ticks
// and get fewer: 54 at interval 1, 6 at interval 7, and the floor of 2 from interval 8 on.
TEST(NetLag, history_length_follows_rate_and_interval_and_never_falls_below_2) {
    struct Row {
        u32 rate, ms, interval, ticks;
    } rows[] = {
        {60, 250, 1, 17}, {60, 1000, 1, 54}, {30, 100, 1, 5}, {60, 1000, 7, 6}, {60, 1000, 8, 2}, {60, 1000, 16, 2},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(net_lag_history_ticks(r.rate, r.ms, r.interval), r.ticks)
            << r.rate << " " << r.ms << " " << r.interval;
    }
    // A whole world built with 8 must end at the same floor as the interval 8 row, so the server
    // is checked to use the computed length and not just the function.
    LagWorld w(8);
    EXPECT_EQ(w.server->lag->history_ticks, 2u);
}

// The lag grid's edge grows from the starting one until its cells fit, also from an edge that
// 1.25 rounds back to itself, and an axis whose extent overflows a float takes one cell.
TEST(NetLag, the_lag_grid_sizes_from_a_denormal_edge_and_an_overflowing_extent) {
    // The cell counts are the extents divided by the final edge, rounded up. With 13.164477, 256
    // gives 19.4 and so 20 cells, and 64 gives 4.9 and so 5, which is 2,000 cells in all. One
    // growth step earlier the edge was about 10.53, which would have made 25 x 7 x 25 = 4,375
    // cells.
    struct Row {
        const char* name;
        f32 space[6];
        f32 cell_size;
        u32 cells[3];
        f32 edge;
    } rows[] = {
        {"starting edge fits", {0, 0, 0, 256, 64, 256}, 16, {16, 4, 16}, 16},
        {"one denormal", {0, 0, 0, 256, 64, 256}, 1e-45f, {20, 5, 20}, 13.164477f},
        {"x past the float range", {-3e38f, 0, 0, 3e38f, 64, 256}, 16, {1, 4, 16}, 16},
        {"both", {-3e38f, 0, 0, 3e38f, 64, 256}, 1e-45f, {1, 29, 116}, 2.2086325f},
    };
    // 1e-45f becomes the smallest denormal float, and 1.25 times that rounds back to the same
    // value, so growth by multiplication alone would never end. In the wide rows both bounds fit a
    // float, but their difference of 6e38 does not and becomes infinite, which leaves no usable
    // cell count for x.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        ServerWorld w(1024, [&](NetcodeServerDesc* d) {
            d->registry = &k_lag_registry;
            memcpy(d->play_space, r.space, sizeof(r.space));
            d->lag.cell_size = r.cell_size;
        });
        const NetLagHistory* h = w.server->lag;
        EXPECT_EQ(h->grid.nx, r.cells[0]);
        EXPECT_EQ(h->grid.ny, r.cells[1]);
        EXPECT_EQ(h->grid.nz, r.cells[2]);
        // The edge is the product of many rounded multiplications, so it is compared within a few
        // float steps and not bit for bit.
        EXPECT_FLOAT_EQ(h->cell_size, r.edge);
    }
}

// Each record is sent as differences: its tick back from the previous record, its newest snapshot
// back from the acknowledged tick, and its interpolation tick back from that snapshot, then 16
// bits of fraction. The record of tick 10 against acknowledged tick 12 is therefore 0, 3, 3 and
// 0xB608.
TEST(NetLag, view_records_go_newest_first_against_the_acknowledged_tick) {
    NetLagViewRecord ring[64] = {};
    // A record lives in the slot of its tick modulo 64, and its own tick field tells whether the
    // slot holds the tick asked for or one from another lap.
    for (u32 t = 8; t <= 10; t++) ring[t & 63] = {t, t - 1, t - 4, 0x1234u * t, 0};
    ring[7 & 63] = {7, 0, 0, 0, 0};  // an empty record ends a walk
    u8 bytes[64];
    for (u32 walk = 0; walk < 2; walk++) {
        BitWriter w;
        bit_writer_init(&w, bytes, sizeof bytes);
        net_lag_views_write(&w, ring, 10, 12, 5, walk);
        u32 n = bit_writer_flush(&w);
        BitReader r;
        bit_reader_init(&r, bytes, n);
        // Up to five records are asked for, but the walk goes 10, 9, 8 and stops at the empty
        // record of tick 7. Both values of the last argument must yield the same three.
        ASSERT_EQ(net_value_read_v1(&r), 3u) << "walk " << walk;
        u32 previous = 10;
        for (u32 k = 0; k < 3; k++) {
            u32 tick = net_tick_sub(previous, net_value_read_v1(&r));
            // The two snapshot differences are read as signed values, so a newest snapshot later
            // than the acknowledged tick can be expressed too.
            u32 newest = net_tick_offset(12, -(i32)net_value_read_v1_signed(&r));
            u32 interp = net_tick_offset(newest, -(i32)net_value_read_v1_signed(&r));
            u32 fraction = bit_reader_read_u32(&r, 16);
            EXPECT_EQ(tick, 10 - k);
            EXPECT_EQ(newest, tick - 1);
            EXPECT_EQ(interp, tick - 4);
            EXPECT_EQ(fraction, (0x1234u * tick) & 0xFFFF);
            previous = tick;
        }
        // The reader must not have run past the written bytes; otherwise the values compared above
        // could come from beyond the end of the data.
        EXPECT_FALSE(r.overrun);
    }
    EXPECT_EQ(net_lag_view_find(ring, 10), &ring[10]);
    EXPECT_EQ(net_lag_view_find(ring, 40), &ring[10]) << "the latest record within 64 ticks before";
    // Tick 74 falls in the same slot as tick 10, yet the record there is exactly 64 ticks old, one
    // more than the search reaches, so nothing is found.
    EXPECT_EQ(net_lag_view_find(ring, 74), nullptr);
}

// The expected status is 0 for no view, 1 for exact, 2 for fallback and 3 for clamped. A fallback
// shows the tick two before the newest usable snapshot: 18 gives 16, and a claimed 25, which the
// server has not reached at tick 20, gives 20 and 18. The clamped row moves its interpolation tick
// from 1 up to 2. Asking for tick 20 with a record of tick 18 still counts as exact, since the
// search goes back.
TEST(NetLag, a_connection_view_is_exact_fallback_or_clamped) {
    LagWorld w;
    for (u32 t = 1; t <= 20; t++) w.step(t);
    struct Row {
        const char* what;
        NetLagViewRecord record;
        u32 tick;  // asked for
        u32 status, newest, interp;
        f32 fraction;
    } rows[] = {
        {"as seen", {20, 18, 18, 0, 20}, 20, 1, 18, 18, 0},
        {"a fraction past a newest-equal tick", {20, 18, 18, 1, 20}, 20, 2, 18, 16, 0},
        {"interpolation 9 behind the newest snapshot", {20, 20, 11, 0, 20}, 20, 2, 20, 18, 0},
        {"a newest snapshot the server never sent", {20, 25, 24, 0, 20}, 20, 2, 20, 18, 0},
        {"half a tick past", {20, 20, 15, 0x8000, 20}, 20, 1, 20, 15, 0.5f},
        {"a snapshot 18 ticks behind on arrival", {20, 2, 1, 0, 20}, 20, 3, 2, 2, 0},
        {"a record 2 ticks older than asked", {18, 17, 15, 0, 18}, 20, 1, 17, 15, 0},
        {"no record", {}, 20, 0, 0, 0, 0},
    };
    for (const Row& r : rows) {
        // The rows share one world. Without clearing the ring, the record of an earlier row would
        // be found by the search back through 64 ticks, and the row without a record would get a
        // view.
        memset(net_lag_view_ring(w.server, w.row), 0, sizeof(NetLagViewRecord) * 64);
        if (r.record.tick) w.view(r.record);
        // The counters add up over all rows, so each row compares the change and not the total.
        u64 before[2] = {w.server->lag->counters[NET_LAG_FALLBACKS], w.server->lag->counters[NET_LAG_CLAMPS]};
        NetLagView v;
        net_lag_rewind(&v, w.server, w.row, r.tick, 1);
        EXPECT_EQ(v.status, r.status) << r.what;
        EXPECT_EQ(v.newest, r.newest) << r.what;
        EXPECT_EQ(v.interp_tick, r.interp) << r.what;
        EXPECT_EQ(v.fraction, r.fraction) << r.what;
        EXPECT_EQ(w.server->lag->counters[NET_LAG_FALLBACKS] - before[0], r.status == 2 ? 1u : 0u) << r.what;
        EXPECT_EQ(w.server->lag->counters[NET_LAG_CLAMPS] - before[1], r.status == 3 ? 1u : 0u) << r.what;
    }
}

// The first step records both ghosts where they spawned, so the second sees the jumper 100 units
// away from its last place. Such a sweep belongs in the big list, while the still ghost, having no
// movement to cover, keeps a grid entry no larger than its hitbox reach plus a small margin.
TEST(NetLag, still_ghosts_take_their_reach_and_teleports_a_big_entry) {
    LagWorld w;
    EcsEntity still = w.spawn(0, 40, 40), jumper = w.spawn(0, 80, 80);
    w.step(1);
    w.move(jumper, 100, 1);
    w.step(2);
    const NetLagHistory* h = w.server->lag;
    u32 still_id = w.ghost_of(still)->id, jumper_id = w.ghost_of(jumper)->id;
    EXPECT_EQ(h->ghosts[still_id].bucket_step[0] + h->ghosts[still_id].bucket_step[1], 0.0f);
    // The sphere of radius 0.5 is bounded by a box with half edges of 0.5, whose corner is sqrt(3
    // * 0.25) = 0.866 from the centre. That reach holds for any rotation of the ghost.
    EXPECT_FLOAT_EQ(h->hitbox_radius[0], sqrtf(0.75f)) << "the corner of the sphere's box";
    u32 grid = 0, big = 0;
    // The entries are spread over the lanes, so the test walks all of them and counts totals.
    // Within a lane's index range, grid entries run down from the end and big entries run up from
    // the start.
    for (u32 l = 0; l < h->lane_count; l++) {
        const NetLagLane* L = &h->lanes[l];
        for (u32 i = 0; i < L->grid_count; i++) {
            u32 at = L->end - 1 - i;
            EXPECT_EQ(h->ids[at], still_id);
            EXPECT_FLOAT_EQ(h->halves[3 * at], h->hitbox_radius[0] + 0.001f);
            grid++;
        }
        for (u32 i = 0; i < L->big_count; i++) {
            EXPECT_EQ(h->bigs[L->start + i].id, jumper_id);
            EXPECT_GT(h->bigs[L->start + i].max[0] - h->bigs[L->start + i].min[0], 2 * 2100.0f);
            big++;
        }
    }
    EXPECT_EQ(grid, 1u);
    EXPECT_EQ(big, 1u);
}

// The target stands at x = 10 + tick, so it is at 30 in tick 20 while the client shows 10 + 14.5 =
// 24.5. The test takes that view through the packet format into the server's ring, then asks for
// the pose and casts at both positions; the two must give opposite answers.
TEST(NetLag, the_server_hits_the_target_where_the_client_saw_it) {
    LagWorld w;
    EcsEntity target = w.walk_target();
    const u32 id = w.ghost_of(target)->id;
    // The client shows tick 14 and a half while its newest snapshot is 20, and fires in command
    // tick 20: its command packet carries that view.
    NetLagViewRecord client[64] = {};
    client[20] = {20, 20, 14, 0x8000, 0};
    u8 bytes[32];
    BitWriter bw;
    bit_writer_init(&bw, bytes, sizeof bytes);
    net_lag_views_write(&bw, client, 20, 20, 1, 0);
    BitReader br;
    bit_reader_init(&br, bytes, bit_writer_flush(&bw));
    ASSERT_EQ(net_value_read_v1(&br), 1u);
    NetLagViewRecord got = {};
    got.tick = net_tick_sub(20, net_value_read_v1(&br));
    got.newest = net_tick_offset(20, -(i32)net_value_read_v1_signed(&br));
    got.interp_tick = net_tick_offset(got.newest, -(i32)net_value_read_v1_signed(&br));
    got.fraction = bit_reader_read_u32(&br, 16);
    // The arrival tick is not in the packet; the receiving side fills it in from its own current
    // tick.
    got.arrival = w.server->current_tick;
    w.view(got);

    NetLagQuery q = {};
    net_lag_rewind(&q.view, w.server, w.row, 20, 1);
    ASSERT_EQ(q.view.status, (u32)NET_LAG_VIEW_EXACT);
    f32 seen = 10 + 14.5f;
    f32 p[3], r[4];
    EXPECT_EQ(net_lag_pose(w.server, &q, id, p, r), 1u) << "interpolated from acknowledged states";
    EXPECT_FLOAT_EQ(p[0], seen);
    EXPECT_FLOAT_EQ(r[3], 1.0f);

    const f32 from_seen[3] = {seen, 1, 0}, to_seen[3] = {seen, 1, 100};
    const f32 from_now[3] = {30, 1, 0}, to_now[3] = {30, 1, 100};
    NetLagHit hit;
    ASSERT_EQ(net_lag_cast(w.server, &q, nullptr, nullptr, from_seen, to_seen, &hit), 1u);
    EXPECT_EQ(hit.kind, (u32)NET_LAG_HIT_GHOST);
    EXPECT_EQ(hit.ghost, id);
    EXPECT_EQ(hit.entity, target);
    EXPECT_EQ(hit.hitbox_id, 77u);
    // The ray runs 100 units along z towards a centre at z = 50 and meets the sphere of radius 0.5
    // at 49.5, hence fraction 0.495 and a normal pointing back at the shooter.
    EXPECT_NEAR(hit.fraction, 0.495f, 1e-5f);
    EXPECT_NEAR(hit.distance, 49.5f, 1e-3f);
    EXPECT_NEAR(hit.point[0], seen, 1e-4f);
    EXPECT_NEAR(hit.point[2], 49.5f, 1e-4f);
    EXPECT_NEAR(hit.normal[2], -1.0f, 1e-5f);
    EXPECT_EQ(net_lag_cast(w.server, &q, nullptr, nullptr, from_now, to_now, &hit), 0u)
        << "in the client's view the target had not got there yet";
    // A miss leaves the fraction at 1, the full segment, so an earlier hit cannot linger in the
    // reused result.
    EXPECT_EQ(hit.fraction, 1.0f);

    // Without a view (no record for the command tick) the present answers.
    NetLagQuery present = {};
    // The view's status stays 0, so the query reads the present state, and the ray at x = 30 that
    // missed above now hits.
    present.view.connection = w.row;
    EXPECT_EQ(net_lag_cast(w.server, &present, nullptr, nullptr, from_now, to_now, &hit), 1u);
    EXPECT_EQ(hit.ghost, id);
    // A filter or the ignored entity skips it.
    present.ignore_entity = target;
    EXPECT_EQ(net_lag_cast(w.server, &present, nullptr, nullptr, from_now, to_now, &hit), 0u);
    // A swept sphere finds it earlier along the segment than the ray.
    Collider ball = {};
    ball.type = ColliderType_Sphere;
    ball.sphere = {{0, 0, 0}, 1.0f};
    const f32 identity[4] = {0, 0, 0, 1};
    ASSERT_EQ(net_lag_cast(w.server, &q, &ball, identity, from_seen, to_seen, &hit), 1u);
    // The radii add up: a ball of radius 1 touches the 0.5 hitbox when its centre is 1.5 short of
    // z = 50, at 48.5 of 100.
    EXPECT_NEAR(hit.fraction, 0.485f, 1e-4f);
    EXPECT_GE(w.server->lag->counters[NET_LAG_QUERIES], 4u);
    EXPECT_GE(w.server->lag->counters[NET_LAG_POSE_HISTORY], 3u);
    Collider tri = {};
    tri.type = ColliderType_Triangle;
    EXPECT_EQ(net_lag_shape_ok(&tri, "netcode_server_lag_cast"), 0u);
}

// The capacity goes up by doubling, 2048 to 4096 to 8192, the first size that holds 5000. Runs
// refer to the ring by start index, so growth has to keep each live run readable through its own
// start.
TEST(NetLag, a_ghost_ring_asked_to_hold_5000_grows_to_8192_keeping_its_runs) {
    LagWorld w;
    EcsEntity e = w.spawn(0, 11, 50);
    w.tick(1);
    w.move(e, 1, 2);
    w.tick(2);
    NetLagConn* c = &w.server->lag->conns[w.row];
    ASSERT_EQ(c->ring_capacity, 2048u);
    // Adding 63 modulo 64 steps back one slot, to the latest snapshot sent, without underflow when
    // the next slot is 0.
    u32 slot = (w.conn()->sent_next + 63) % 64;
    ASSERT_EQ(c->runs[slot].count, 1u);
    u32 id = c->ring[c->runs[slot].start];
    // The request is set by hand here; the next step carries it out and resets it to 0.
    c->ring_wanted = 5000;
    w.step(3);
    EXPECT_EQ(c->ring_capacity, 8192u);
    EXPECT_EQ(c->ring_wanted, 0u);
    EXPECT_EQ(c->ring[c->runs[slot].start], id) << "the live runs moved with the ring";
    // The two ids still held are those of the snapshots of ticks 1 and 2, one each; the room is
    // one entry less than what remains.
    EXPECT_EQ(net_lag_ring_room(w.server, w.row), 8192u - 2 - 1);
}

// The wall has a half depth of 1, so its near face is at z = 24 or 79. The first is before the
// ghost's surface at 49.5 and wins with fraction 0.24; the second is behind it and must not
// replace the ghost's hit.
TEST(NetLag, world_geometry_nearer_than_the_ghost_takes_the_hit) {
    LagWorld w;
    w.walk_target();
    w.view({20, 20, 14, 0x8000, 20});
    NetLagQuery q = {};
    net_lag_rewind(&q.view, w.server, w.row, 20, 0);
    for (f32 wall_z : {25.0f, 80.0f}) {
        PhysicsWorld* world = nullptr;
        PhysicsHandle wall = 0;
        // The physics world is created, stepped and destroyed inside lane runs of one lane, and
        // the step of zero time leaves the wall where it was placed.
        lane_test::run_lanes(1, [&](u32) {
            PhysicsWorldDesc desc = {};
            world = physics_world_create(&desc);
            PhysicsShapeDesc box = {};
            box.collider.type = ColliderType_Box;
            box.collider.box = BoxCollider{{0, 0, 0}, {5, 5, 1}};
            box.rotation = quat{0, 0, 0, 1};
            box.density = 1;
            PhysicsBodyDesc d = {};
            d.position = v3{24.5f, 1, wall_z};
            d.rotation = quat{0, 0, 0, 1};
            d.user_data = 0xABCD;
            d.shapes = &box;
            d.shape_count = 1;
            wall = physics_body_create(world, &d);
            physics_world_step(world, 0.0f);
        });
        // Each pass has a physics world of its own, destroyed at the end of the pass, so the query
        // must be pointed at the new one before casting.
        q.world = world;
        const f32 from[3] = {24.5f, 1, 0}, to[3] = {24.5f, 1, 100};
        NetLagHit hit;
        ASSERT_EQ(net_lag_cast(w.server, &q, nullptr, nullptr, from, to, &hit), 1u);
        if (wall_z < 50) {
            EXPECT_EQ(hit.kind, (u32)NET_LAG_HIT_WORLD) << "the wall shadows the ghost behind it";
            EXPECT_EQ(hit.body, wall);
            EXPECT_EQ(hit.user_data, 0xABCDu);
            EXPECT_NEAR(hit.fraction, 0.24f, 1e-5f);
            EXPECT_NEAR(hit.distance, 24.0f, 1e-3f);
        } else {
            EXPECT_EQ(hit.kind, (u32)NET_LAG_HIT_GHOST) << "a wall beyond the ghost";
            EXPECT_NEAR(hit.fraction, 0.495f, 1e-5f);
        }
        lane_test::run_lanes(1, [&](u32) { physics_world_destroy(world); });
    }
}

// The two hitboxes are identical apart from their tags, so both are met at the same fraction. A
// later one must be strictly nearer to replace the hit, which keeps the answer at index 0 with tag
// 10.
TEST(NetLag, ties_go_to_the_first_hitbox_and_a_segment_of_5000_cells_still_finds_the_target) {
    LagWorld w;
    NetLagHitbox twins[2] = {};
    for (u32 k = 0; k < 2; k++) {
        twins[k].shape.type = ColliderType_Sphere;
        twins[k].shape.sphere = {{0, 0, 0}, 0.5f};
        twins[k].rotation[3] = 1;
        twins[k].tag = 10 + k;
    }
    ASSERT_EQ(netcode_server_lag_hitboxes(w.server, 0, twins, 2), 1u);
    w.walk_target();
    w.view({20, 20, 14, 0x8000, 20});
    NetLagQuery q = {};
    net_lag_rewind(&q.view, w.server, w.row, 20, 0);
    const f32 from[3] = {24.5f, 1, 0}, to[3] = {24.5f, 1, 100};
    NetLagHit hit;
    ASSERT_EQ(net_lag_cast(w.server, &q, nullptr, nullptr, from, to, &hit), 1u);
    EXPECT_EQ(hit.hitbox, 0u);
    EXPECT_EQ(hit.hitbox_id, 10u);
    // 80,000 units at a 16-unit cell: cut into 4,096 pieces, the target still found.
    const f32 far_from[3] = {24.5f, 1, -40000}, far_to[3] = {24.5f, 1, 40000};
    ASSERT_EQ(net_lag_cast(w.server, &q, nullptr, nullptr, far_from, far_to, &hit), 1u);
    // 80,000 units in 4,096 pieces makes each about 19.5 long, more than a cell, so the search
    // must not skip cells within a piece. The tolerance is wider here because one float step of a
    // fraction just above 0.5 is already about 0.005 units at this length.
    EXPECT_NEAR(hit.point[2], 49.5f, 0.05f);
    NetLagHitbox bad = twins[0];
    bad.shape.type = ColliderType_Hull;
    EXPECT_EQ(netcode_server_lag_hitboxes(w.server, 0, &bad, 1), 0u) << "hitboxes are spheres, capsules or boxes";
    EXPECT_EQ(w.server->lag->hitbox_counts[0], 2u) << "a refused table changes nothing";
    EXPECT_EQ(netcode_server_lag_hitboxes(w.server, 1, twins, 1), 0u) << "a type without lag compensation";
}

// The walk along z = 50 from x = 10 to 30 stays near the eye set here. An outcome of 1 shows that
// the acknowledgement of a chunk counts for the ghosts in it; reading the present would give x =
// 30.
TEST(NetLag, ghosts_carried_in_chunks_rewind_as_well) {
    LagWorld w(1, 16);
    const f32 eye[3] = {20, 0, 50};
    netcode_server_set_view(w.server, w.row, eye, 60);
    EcsEntity target = w.walk_target();
    w.view({20, 20, 14, 0x8000, 20});
    NetLagQuery q = {};
    net_lag_rewind(&q.view, w.server, w.row, 20, 0);
    f32 p[3], r[4];
    EXPECT_EQ(net_lag_pose(w.server, &q, w.ghost_of(target)->id, p, r), 1u) << "interpolated, not the present";
    EXPECT_FLOAT_EQ(p[0], 24.5f);
}

// A snapshot's run lists the lag-tracked ghosts it carried, then those it removed. An acknowledged
// snapshot stamps its ghosts' seen tick when its slot comes round again, so a ghost that stood
// still past the sent ring and then moved rewinds, for a view older than its new sending, to where
// the client still held it.
TEST(NetLag, a_ghost_sent_again_after_a_still_spell_rewinds_to_the_state_the_client_held) {
    LagWorld w;
    EcsEntity a = w.spawn(0, 11, 50), b = w.spawn(0, 30, 50), m = w.spawn(1, 0, 0);
    w.tick(1);
    NetLagConn* c = &w.server->lag->conns[w.row];
    // The run is returned by value, so r1 and r72 keep their start and counts when later snapshots
    // reuse the slots.
    auto last_run = [&] { return c->runs[(w.conn()->sent_next + 63) % 64]; };
    const u32 ida = w.ghost_of(a)->id, idb = w.ghost_of(b)->id;
    NetLagRun r1 = last_run();
    EXPECT_EQ(r1.count, 2u) << "the marker is not lag-compensated";
    EXPECT_EQ(c->ring[r1.start], ida);
    EXPECT_EQ(c->ring[r1.start + 1], idb);
    // The marker changes every tick while both tracked ghosts stand still. By tick 70 the 64 sent
    // slots have come round, so the slot of snapshot 1 has been reused and its run can no longer
    // tell that the client holds the ghost.
    for (u32 t = 2; t <= 70; t++) {
        w.move(m, 1, t);
        w.tick(t);
    }
    w.move(a, 5, 71);
    w.tick(71);
    EXPECT_EQ(last_run().count, 1u) << "only the ghost that moved";
    ecs_entity_destroy(w.world, b, nullptr);
    w.tick(72);
    NetLagRun r72 = last_run();
    ASSERT_EQ(r72.count, 1u);
    ASSERT_EQ(r72.removed, 1u);
    EXPECT_EQ(c->ring[r72.start], ida);
    EXPECT_EQ(c->ring[r72.start + 1], idb) << "removals after the carried ghosts";
    // The client's newest snapshot is 70: it still shows the ghost where snapshot 2 left it.
    w.view({72, 70, 69, 0, 72});
    NetLagQuery q = {};
    net_lag_rewind(&q.view, w.server, w.row, 72, 0);
    ASSERT_EQ(q.view.status, (u32)NET_LAG_VIEW_EXACT);
    f32 p[3], r[4];
    u32 outcome = net_lag_pose(w.server, &q, ida, p, r);
    // Outcome 3 is the present state of a ghost the player never acknowledged. Here it would give
    // x = 16, the place reached at tick 71, which this client has not seen yet.
    EXPECT_NE(outcome, 3u) << "not the present state";
    EXPECT_NE(outcome, 0u);
    EXPECT_FLOAT_EQ(p[0], 11.0f);
}

// The rewind log read back over a span: the ticks still held, oldest first, through the wrap that
// skips 0; a span longer than the log starts where the log can still hold ticks; refusals.
TEST(NetLag, the_rewind_log_reads_back_the_ticks_it_still_holds) {
    LagWorld w;
    for (u32 t = 1; t <= 20; t++) {
        // The view is stored before its tick runs, so the log entry of tick t can hold that tick's
        // own view: t = 10 gives interpolation tick 7 and fraction 0x4000 / 65536 = 0.25. Ticks 8
        // and 9 have no record at or before them and log 0.
        if (t >= 10) w.view({t, t - 2, t - 3, 0x4000, t});
        w.tick(t);
    }
    NetLagRewindEntry out[32];
    ASSERT_EQ(netcode_server_lag_history(w.server, w.row, 8, 12, out, 32), 5u);
    for (u32 k = 0; k < 5; k++) {
        const u32 tick = 8 + k;
        NetLagView v;
        net_lag_rewind(&v, w.server, w.row, tick, 0);
        EXPECT_EQ(out[k].tick, tick);
        EXPECT_EQ(out[k].interp_tick, v.status ? v.interp_tick : 0u) << tick;
        EXPECT_EQ(out[k].fraction, v.fraction) << tick;
    }
    EXPECT_EQ(out[2].interp_tick, 7u) << "tick 10's own view";
    EXPECT_EQ(netcode_server_lag_history(w.server, w.row, 18, 25, out, 32), 3u) << "ticks not yet logged";
    // With room for 4 the oldest ticks of the span are kept, 5 to 8, and the rest are left out.
    EXPECT_EQ(netcode_server_lag_history(w.server, w.row, 5, 20, out, 4), 4u) << "capacity";
    EXPECT_EQ(out[3].tick, 8u);
    EXPECT_EQ(netcode_server_lag_history(w.server, w.row, 12, 8, out, 32), 0u) << "first after last";
    EXPECT_EQ(netcode_server_lag_history(w.server, w.row + 1, 8, 12, out, 32), 0u) << "a connection not open";

    // Through the wrap (0 is no tick) and past the log's length.
    NetLagRewindEntry* log = w.server->lag->conns[w.row].rewind_log;
    const u32 length = w.server->lag->rewind_log_length;
    // An entry is valid for a tick only if its stored tick matches, since many ticks share each
    // slot. Here four entries are planted by hand on both sides of the wrap.
    for (u32 tick : {0xFFFFFFFEu, 0xFFFFFFFFu, 1u, 2u}) log[tick % length] = {tick, 5, 0.25f};
    // The span has five ticks, as 0 is skipped, and 0xFFFFFFFD was never logged, so four come
    // back. First is numerically larger than last, so their order must be judged by wrapping
    // distance.
    ASSERT_EQ(netcode_server_lag_history(w.server, w.row, 0xFFFFFFFDu, 2, out, 32), 4u);
    EXPECT_EQ(out[0].tick, 0xFFFFFFFEu);
    EXPECT_EQ(out[2].tick, 1u);
    const u32 last = 3 * length + 7;
    // The last tick is written after the one a full length before it and overwrites it, both being
    // in slot 7 of the log. That leaves two entries in the window of the last length ticks, and
    // the older ticks logged above lie outside it.
    for (u32 tick : {last - length, last - length + 1, last}) log[tick % length] = {tick, 0, 0.0f};
    ASSERT_EQ(netcode_server_lag_history(w.server, w.row, 1, last, out, 32), 2u)
        << "tick last - length shares a slot with last and is gone";
    EXPECT_EQ(out[0].tick, last - length + 1);
    EXPECT_EQ(out[1].tick, last);
}
