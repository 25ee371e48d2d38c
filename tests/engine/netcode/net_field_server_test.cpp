// The server's far field record: its tables sized from the server, connection states kept per
// slot, lane memory under its ceiling and recycled by generations, and freed ghost ids held back
// for the reuse delay.
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <vector>

#include "engine/ecs/ecs_entity.h"
#include "engine/netcode/net_field.h"
#include "engine/netcode/net_server.h"
#include "engine/netcode/net_server_test_world.h"
#include "engine/netcode/net_time.h"
#include "lib/lane_test_util.h"
#include "lib/memory.h"
#include "support/test_log_capture.h"

using namespace net_server_test;

namespace {

// Returns a raw pointer that the caller owns; the tests wrap it in a unique_ptr at once. The play
// space is 1000 m along x and z, and the table sizes expected below follow from that.
ServerWorld* field_world(u32 max_ghosts, u32 reuse_delay = 0) {
    return new ServerWorld(max_ghosts, [&](NetcodeServerDesc* d) {
        d->field.field = 1;
        d->field.reuse_delay = reuse_delay;
        const f32 space[6] = {0, 0, 0, 1000, 64, 1000};
        memcpy(d->play_space, space, sizeof space);
    });
}

}  // namespace

TEST(NetFieldServer, tables_and_connection_states_follow_the_server) {
    // Without a field the same entry points must still answer: opening a connection state
    // succeeds, an id is reusable at once and the stats read zero.
    ServerWorld plain(64);
    // Starts non-zero so that the zero read below shows the call wrote the array.
    u64 stats[8] = {1};
    EXPECT_EQ(plain.server->field, nullptr);
    EXPECT_EQ(net_field_conn_open(plain.server, 0), 1u);
    EXPECT_EQ(net_field_slot_reusable(plain.server, 1, 5), 1u);
    netcode_server_field_stats(stats, plain.server, 0);
    EXPECT_EQ(stats[0], 0u);

    std::unique_ptr<ServerWorld> w(field_world(1000));
    const NetField* f = w->server->field;
    ASSERT_NE(f, nullptr);
    // Ghost ids start at 1 and slot 0 stays empty, so 1000 ghosts need 1001 slots; at 64 slots a
    // chain that is 15.6, rounded up to 16.
    EXPECT_EQ(f->layout.far_chains, 16u);
    // Tiles follow the far chains in the same array. A tile is 16 m wide, and 1000 / 16 = 62.5
    // rounds up to 63 tiles along each side.
    EXPECT_EQ(f->layout.chain_count, 16u + 63 * 63);
    EXPECT_EQ(f->layout.generation_count, 18u);
    // Index 15 is the last far chain and 16 the first tile, so these two lines check both sides of
    // the boundary between the two capacities.
    EXPECT_EQ(f->chains[15].capacity, 16u);
    EXPECT_EQ(f->chains[16].capacity, 80u);
    EXPECT_EQ(f->lanes, 1u);
    EXPECT_EQ(f->words, 4u);

    const u32 row = net_server_connection_open(w->server);
    ASSERT_EQ(row, 0u);
    NetFieldConn* conn = &w->server->field->conns[row];
    ASSERT_TRUE(conn->active);
    EXPECT_EQ(conn->queue_length, 16u) << "a new client is sent every far chain";
    EXPECT_EQ(conn->reach_capacity, 11u * 11);
    // Besides checking the order, this drains the queue, so the length of 16 after the slot is
    // reopened can only come from queueing the chains again.
    for (u32 r = 0; r < 16; r++) EXPECT_EQ(net_field_dequeue(conn), r);
    // Marks written by hand: the stats must report the counter while the connection is open, and
    // both values must be gone once the slot is opened again.
    conn->states[3].version = 9;
    conn->counters[5] = 7;
    netcode_server_field_stats(stats, w->server, row);
    EXPECT_EQ(stats[5], 7u);
    // The array still holds the 7 from the call before, so a zero here means the call overwrites
    // it even for a bad index.
    netcode_server_field_stats(stats, w->server, 4);
    EXPECT_EQ(stats[5], 0u) << "an index past max_connections";

    net_server_connection_close(w->server, row);
    netcode_server_field_stats(stats, w->server, row);
    EXPECT_EQ(stats[5], 0u) << "a closed state";
    // Taken between the close and the next open, so the comparison below fails if opening were to
    // allocate the array anew.
    const u32* kept = conn->history;
    ASSERT_EQ(net_server_connection_open(w->server), row);
    EXPECT_EQ(conn->history, kept) << "the slot keeps its arrays";
    EXPECT_EQ(conn->states[3].version, 0u);
    EXPECT_EQ(conn->counters[5], 0u);
    EXPECT_EQ(conn->queue_length, 16u);
}

// Lane 0 first fills the arena of generation 0. The later steps then show that another generation
// has room of its own and that coming back to generation 0 finds it empty.
TEST(NetFieldServer, lane_memory_runs_out_once_per_field_and_generations_recycle_it) {
    std::unique_ptr<ServerWorld> w(field_world(64));
    NetField* f = w->server->field;
    TestLogCapture log;
    u32 taken = 0;
    for (;;) {
        // Five blocks take 15 MiB; a sixth would need 18 of the 16 MiB, so the call returns null
        // and ends the loop. Null is the normal answer to a shortage, and callers must check for
        // it.
        void* p = net_field_lane_alloc(f, 0, 3ull << 20);
        if (!p) break;
        EXPECT_EQ((uintptr_t)p % 16, 0u);
        memset(p, 0xAB, 3ull << 20);
        taken++;
    }
    EXPECT_EQ(taken, 5u) << "16 MiB holds five 3 MiB blocks";
    const u64 left = arena_remaining(f->arenas[0]);
    // The two requests sit on either side of the limit: left - 63 would leave 63 bytes and is
    // refused, left - 64 leaves exactly 64 and is granted. The refusal is a second shortage, which
    // the single log line below relies on.
    EXPECT_EQ(net_field_lane_alloc(f, 0, left - 63), nullptr) << "64 bytes must stay free";
    EXPECT_NE(net_field_lane_alloc(f, 0, left - 64), nullptr);
    ASSERT_EQ(log.lines.size(), 1u) << "later shortages are silent";
    EXPECT_EQ(log.lines[0].level, OS_LOG_ERROR);
    EXPECT_EQ(log.lines[0].tag, "netcode");
    EXPECT_EQ(log.lines[0].message,
              "netcode field: a lane's 16 MiB of chain updates this generation ran out; updates are skipped");

    const u32 p = f->layout.generation_length, count = f->layout.generation_count;
    // The generation is the tick divided by the generation length, modulo the number of
    // generations: 2 * p + 5 falls inside the third one, number 2, and count * p lands on 0 again.
    net_field_generation_advance(f, 2 * p + 5);
    EXPECT_EQ(f->generation, 2u);
    EXPECT_NE(net_field_lane_alloc(f, 0, 3ull << 20), nullptr);
    net_field_generation_advance(f, count * p);  // back to generation 0: its arena starts empty
    EXPECT_EQ(f->generation, 0u);
    // Generation 0 was left with next to nothing free, so a 15 MiB block fits only if its arena
    // was reset on the way back in.
    EXPECT_NE(net_field_lane_alloc(f, 0, 15ull << 20), nullptr);
    EXPECT_EQ(log.lines.size(), 1u);
}

TEST(NetFieldServer, a_generation_lasts_its_ticks_across_the_wrap_of_the_tick_cycle) {
    // Each generation's arena is reset only when the ring of generations comes back to it, so the
    // bytes written in it stay valid for (count - 1) x P ticks; the wrap keeps that too.
    std::unique_ptr<ServerWorld> w(field_world(64));
    NetField* f = w->server->field;
    const u32 p = f->layout.generation_length, count = f->layout.generation_count;
    std::vector<u32> switched(count, 0);  // tick each generation last became current, 0 never
    // Starts one and a half rings before the 32-bit tick wraps and runs for three, so the wrap
    // falls in the middle with full generations on both sides.
    u32 tick = 0xFFFFFFFFu - 3 * count * p / 2, late = 0;
    for (u32 i = 0; i < 3 * count * p; i++, tick = net_tick_add(tick, 1)) {
        const u32 before = f->generation;
        net_field_generation_advance(f, tick);
        // The first step is skipped because the jump from the fresh field to the start tick is not
        // a real change of generation, and its tick would give a false start to measure from.
        if (!i || f->generation == before) continue;
        const u32 g = f->generation;
        // Counts a return to a generation after fewer than count - 1 generation lengths. With 18
        // generations of 10 ticks, for example, a return within 170 ticks would count. The
        // distance is taken across the wrap; a plain subtraction of larger from smaller would not
        // be.
        if (switched[g]) late += net_tick_distance(tick, switched[g]) < (i32)((count - 1) * p);
        switched[g] = tick;
    }
    EXPECT_EQ(late, 0u) << "generations reset before their ring came round";
}

TEST(NetFieldServer, freed_ids_come_back_only_after_the_reuse_delay) {
    // The delay is a preference and not a hard limit: while unused ids remain a young freed id is
    // passed over, but a full server of two ghosts hands id 1 out again after one tick.
    struct Case {
        u32 max_ghosts;
        u32 after;  // ticks after the free at which a new ghost asks for an id
        u32 id;
    };
    const Case cases[] = {
        {8, 1, 3},   // never-used ids go first while the freed one is young
        {8, 9, 3},   // one tick short of the delay
        {8, 10, 1},  // the delay has passed
        {2, 1, 1},   // no never-used id is left
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.max_ghosts << " ghosts, " << c.after << " ticks");
        // The second argument sets the reuse delay to 10 ticks, which the 9 and 10 in the cases
        // straddle.
        std::unique_ptr<ServerWorld> w(field_world(c.max_ghosts, 10));
        EcsEntity a = w->spawn(0, 10, 10);
        w->spawn(0, 20, 20);
        u32 tick = 1;
        w->step(tick);
        const NetField* f = w->server->field;
        EXPECT_EQ(f->spawned_count, 0u) << "emptied by the prep";
        EXPECT_NE(f->tick_records[1].record, nullptr) << "the prep's record of the two spawns";
        ecs_entity_destroy(w->world, a, "test");
        w->step(++tick);
        ASSERT_EQ(w->server->ghosts[1].state, (u32)GHOST_FREE);
        const u32 freed = f->free_ticks[1];
        EXPECT_EQ(freed, tick);
        while (tick + 1 < freed + c.after) w->step(++tick);
        // The new ghost gets its id in the step after the spawn, so the loop above stops one tick
        // early. With the free at tick 2 and a wait of 10, it stops at tick 11 and the step below
        // runs at 12.
        EcsEntity late = w->spawn(0, 30, 30);
        w->step(++tick);
        EXPECT_EQ(w->ghost_of(late)->id, c.id);
    }
}

namespace {

// A field server made inside a scope of `lanes` lanes (its lane arenas follow that count), with a
// far period of 4 ticks so chain r gets a version at every tick t with (t + r) mod 4 = 0.
std::unique_ptr<ServerWorld> lane_field_world(u32 lanes, u32 max_ghosts = 256) {
    // The lambda runs on each lane, but only lane 0 builds the world; the others return at once,
    // so the pointer has a single writer.
    std::unique_ptr<ServerWorld> w;
    lane_test::run_lanes(lanes, [&](u32 lane) {
        if (lane) return;
        w.reset(new ServerWorld(max_ghosts, [](NetcodeServerDesc* d) {
            d->field.field = 1;
            d->field.far_period = 4;
            d->field.tile_period = 2;
        }));
    });
    return w;
}

// A copy, so that gtest can compare and print the list as a vector.
std::vector<u32> work_of(const NetField* f) {
    return std::vector<u32>(f->work, f->work + f->work_count);
}

// Every stored byte of the chains and tick records, in chain and link order.
std::vector<u8> field_bytes(const NetField* f) {
    // Each payload is preceded by its bit count as four bytes, low byte first, so bytes shifted
    // from one payload to the next cannot make two different fields look equal. Passing a null
    // pointer writes just the number, which is how counts and ticks go in.
    std::vector<u8> out;
    auto put = [&](const u8* p, u32 bits) {
        for (u32 i = 0; i < 4; i++) out.push_back((u8)(bits >> (8 * i)));
        if (p) out.insert(out.end(), p, p + (bits + 7) / 8);
    };
    for (u32 r = 0; r < f->layout.chain_count; r++) {
        const NetFieldChain* c = &f->chains[r];
        put(nullptr, c->link_count);
        // The links form a ring that holds the newest `capacity` versions while link_count goes on
        // counting.
        const u32 n = c->link_count < c->capacity ? c->link_count : c->capacity;
        for (u32 i = 0; i < n; i++) {
            // Walks from the oldest link kept to the newest. With capacity 16 and link_count 20, n
            // is 16 and the walk starts at slot 4, wraps after slot 15 and ends at slot 3, which
            // holds the newest.
            const NetFieldLink* l = &c->links[(c->link_count - n + i) % c->capacity];
            put(nullptr, l->tick);
            put(l->delta, l->delta_bits);
            put(l->full, l->full_bits);
        }
    }
    // A record without bytes is written as length zero whatever its bits field holds.
    for (const NetFieldTickRecord& t : f->tick_records) put(t.record, t.record ? t.bits : 0);
    return out;
}

}  // namespace

TEST(NetFieldServer, prep_schedules_each_far_chain_once_a_period_and_catches_up_skipped_ticks) {
    std::unique_ptr<ServerWorld> w = lane_field_world(1);
    const NetField* f = w->server->field;
    ASSERT_EQ(f->layout.far_chains, 5u);
    struct Case {
        u32 tick;
        std::vector<u32> work;
    };
    // With a period of 4, tick 1 serves chain 3 since (1 + 3) mod 4 = 0. The list runs from the
    // newest tick back: tick 6 gives chain 2, then chain 3 left over from tick 5. The jump to 20
    // walks back over 20, 19, 18 and 17 alone, which gives 0 and 4, then 1, 2 and 3.
    const Case cases[] = {
        {1, {3}},
        {2, {2}},
        {3, {1}},
        {4, {0, 4}},
        {6, {2, 3}},           // tick 5 is caught up
        {20, {0, 4, 1, 2, 3}},  // a jump past a period: every chain once
    };
    for (const Case& c : cases) {
        w->step(c.tick);
        EXPECT_EQ(work_of(f), c.work) << "tick " << c.tick;
        EXPECT_EQ(f->last_prep_tick, c.tick);
    }
}

// Follows two ghosts, one moving steadily and one jumping, through velocities, chain versions and
// stored samples, then fills the lane memory to see a version dropped and its chain recover.
TEST(NetFieldServer, chains_carry_moving_ghosts_with_their_velocity_and_records_their_spawns) {
    std::unique_ptr<ServerWorld> w = lane_field_world(1);
    EcsEntity mover = w->spawn(0, 10, 10);
    EcsEntity jumper = w->spawn(0, 50, 50);
    w->spawn(1, 0, 0);  // not positioned: never carried
    w->step(1);
    const NetField* f = w->server->field;
    ASSERT_NE(f->tick_records[1].record, nullptr) << "two carried spawns";
    EXPECT_EQ(f->tick_records[1].tick, 1u);
    EXPECT_EQ(net_field_ghost_carried(w->server, 3), 0u);
    for (u32 t = 2; t <= 8; t++) {
        // Both ghosts are moved on each tick, so ghost 2 has a move of zero except for the 5 m
        // jump at tick 6.
        w->move(mover, 0.5f, t);
        w->move(jumper, t == 6 ? 5.0f : 0.0f, t);
        w->step(t);
        EXPECT_EQ(f->tick_records[t % NET_FIELD_TICK_RECORDS].record, nullptr) << "nothing spawned or removed";
    }
    f32 v[3];
    net_field_velocity(w->server, f, 1, v);
    EXPECT_FLOAT_EQ(v[0], 0.5f);
    EXPECT_FLOAT_EQ(v[2], 0.0f);
    w->move(jumper, 5.0f, 9);  // a teleport between two preps
    w->step(9);
    // A 5 m step within one tick is taken as a jump, so the velocity is zero instead of 5 m per
    // tick, which would throw predictions far off.
    net_field_velocity(w->server, f, 2, v);
    EXPECT_EQ(v[0], 0.0f);
    // Chain 0 (slots 0-63) had versions at ticks 4 and 8 and holds both ghosts.
    const NetFieldChain* c = &f->chains[0];
    ASSERT_EQ(c->link_count, 2u);
    EXPECT_EQ(c->links[1].tick, 8u);
    EXPECT_EQ(c->links[1].base_tick, 4u);
    // Bits 1 and 2 are the two ghosts' slots; bit 0 is the empty slot 0.
    EXPECT_EQ(f->far_masks[0], 0b110ull);
    EXPECT_GT(c->links[1].full_bits, c->links[1].delta_bits);
    // The mover's sample from tick 4 (at 11.5 m) still predicts it exactly.
    EXPECT_EQ(f->far_samples[1].tick, 4u);
    // Cells are 0.25 m, so 11.5 m is cell 46. At 2 cells a tick the sample predicts cell 54 at
    // tick 8, which is the mover's real 13.5 m, so the version at tick 8 keeps the old sample.
    EXPECT_EQ(f->far_samples[1].cell[0], 46);
    EXPECT_EQ(f->far_samples[1].velocity[0], 1024) << "0.5 m per tick in 1/512 of a 0.25 m cell";
    EXPECT_EQ(f->chains[1].link_count, 2u) << "chain 1 at ticks 3 and 7, empty";
    EXPECT_EQ(f->far_masks[1], 0u);

    // A removal outside every scene is recorded; so is a version for a full lane arena: dropped.
    ecs_entity_destroy(w->world, mover, "test");
    w->step(10);
    EXPECT_NE(f->tick_records[10].record, nullptr);
    NetField* field = w->server->field;
    TestLogCapture log;
    // Halving the size fills the gaps left by larger blocks until not even 16 bytes can be had.
    // Each of the 17 sizes ends in a refusal, yet only the first is logged.
    for (u64 size = 1u << 20; size >= 16; size /= 2) {
        while (net_field_lane_alloc(field, 0, size)) {
        }
    }
    EXPECT_EQ(log.lines.size(), 1u);
    // Relies on tick 11 being in the same generation as tick 10, whose arena was just filled; tick
    // 12 opens the next one.
    w->step(11);
    EXPECT_EQ(field->dropped, 1u) << "chain 1's turn";
    EXPECT_EQ(field->chains[1].link_count, 0u) << "the chain starts again from nothing";
    w->step(12);  // a new generation: its arena is empty again
    EXPECT_EQ(field->dropped, 1u);
    EXPECT_EQ(field->chains[0].link_count, 3u) << "ticks 4, 8 and 12";
    EXPECT_EQ(log.lines.size(), 1u);
}

// Runs the same script of moves, removals and spawns twice and compares the stored bytes, so how
// the chains are split over lanes must not reach the result.
TEST(NetFieldServer, far_and_tile_versions_and_tick_records_are_the_same_bytes_on_one_and_eight_lanes) {
    std::vector<u8> bytes[2];
    const u32 lane_counts[2] = {1, 8};
    for (u32 k = 0; k < 2; k++) {
        std::unique_ptr<ServerWorld> w = lane_field_world(lane_counts[k], 1024);
        const f32 at[3] = {128, 1, 128};  // a viewer: tiles get versions too
        netcode_server_set_view(w->server, net_server_connection_open(w->server), at, 50);
        std::vector<EcsEntity> ghosts;
        for (u32 i = 0; i < 300; i++) ghosts.push_back(w->spawn(0, 1.0f + (f32)(i % 40) * 6, 1.0f + (f32)(i / 40) * 30));
        for (u32 t = 1; t <= 24; t++) {
            for (u32 i = 0; i < ghosts.size(); i += 3) {
                // Skips the ghosts destroyed at tick 10, those below 60 with i % 5 == 1, as their
                // entities are gone. Tick 10 itself is still allowed because the moves come before
                // the removals.
                if (t <= 10 || i >= 60 || i % 5 != 1) w->move(ghosts[i], 0.05f * (f32)(i % 7), t);
            }
            if (t == 10) {
                for (u32 i = 1; i < 60; i += 5) ecs_entity_destroy(w->world, ghosts[i], "test");
            }
            if (t == 12) {
                for (u32 i = 0; i < 20; i++) w->spawn(0, 100.0f + (f32)i, 7.0f);
            }
            w->step(t, lane_counts[k]);
        }
        // A precondition for the comparison: lane memory grows with the lane count, so a shortage
        // could empty a chain in one run and not in the other.
        EXPECT_EQ(w->server->field->dropped, 0u);
        bytes[k] = field_bytes(w->server->field);
    }
    // Keeps two nearly empty fields from passing as equal.
    EXPECT_GT(bytes[0].size(), 20000u);
    EXPECT_EQ(bytes[0], bytes[1]);
}

TEST(NetFieldServer, resend_requests_are_held_to_a_rate_per_connection) {
    std::unique_ptr<ServerWorld> w(field_world(1000));
    NetcodeServer* s = w->server;
    const u32 row = net_server_connection_open(s);
    NetFieldConn* conn = &s->field->conns[row];
    while (conn->queue_length) net_field_dequeue(conn);
    // Makes each far chain look already delivered, so a version of 0 afterwards shows that a
    // request was granted.
    for (u32 r = 0; r < 16; r++) conn->states[r].version = conn->states[r].keyframe = 5;
    s->current_tick = 100;
    // Sixteen requests for the same chain: repeats are charged too, so sending this twice uses up
    // the burst before chain 1 is asked for.
    const u32 flood[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    TestLogCapture log;
    net_field_ack(s, row, 0, 0, flood, 16);
    net_field_ack(s, row, 0, 0, flood, 16);  // the burst is spent
    const u32 one[1] = {1};
    net_field_ack(s, row, 0, 0, one, 1);
    net_field_ack(s, row, 0, 0, one, 1);
    EXPECT_EQ(conn->states[0].version, 0u);
    EXPECT_EQ(conn->states[1].version, 5u) << "held";
    // 16 + 16 + 1 + 1 = 34, the two refused requests included.
    EXPECT_EQ(conn->counters[7], 34u) << "every request is counted";
    ASSERT_EQ(log.lines.size(), 1u) << "once per run of refusals";
    EXPECT_EQ(log.lines[0].message, "netcode: connection 0 asks for far field chains faster than loss explains; held");
    s->current_tick = 101;  // a tick buys one request
    net_field_ack(s, row, 0, 0, one, 1);
    EXPECT_EQ(conn->states[1].version, 0u);
    // Chains 0 and 1, once each: the 32 requests for chain 0 did not queue it again and again.
    EXPECT_EQ(conn->queue_length, 2u);
}

TEST(NetFieldServer, tiles_get_versions_only_while_a_connection_views_and_hold_ghosts_within_a_metre) {
    std::unique_ptr<ServerWorld> w = lane_field_world(1);
    NetcodeServer* s = w->server;
    const NetField* f = s->field;
    const u32 far = f->layout.far_chains;
    ASSERT_EQ(f->layout.tiles_z, 16u);
    // Tiles are 16 m wide, so x 15.5 is tile 0 and z 40 is tile 2. The edge at x 16 is within the
    // metre, so the neighbour lists the ghost as well.
    w->spawn(0, 15.5f, 40);  // 0.5 m from the edge between tiles (0, 2) and (1, 2)
    w->spawn(0, 200, 200);   // tile (12, 12)
    u32 tick = 1;
    for (; tick <= 4; tick++) {
        w->step(tick);
        for (u32 chain : work_of(f)) EXPECT_LT(chain, far) << "no view: no tile at tick " << tick;
    }
    const u32 row = net_server_connection_open(s);
    const f32 at[3] = {128, 1, 128};
    netcode_server_set_view(s, row, at, 50);
    // Eight ticks at a tile period of 2 give about four versions, enough for the check of more
    // than two below.
    for (; tick <= 12; tick++) w->step(tick);
    struct Case {
        u32 ix, iz, ghosts;
    };
    // The two empty tiles are neighbours too far away: the ghost is 8 m from the edge of (0, 3)
    // and 16.5 m from that of (2, 2).
    const Case cases[] = {{0, 2, 1}, {1, 2, 1}, {0, 3, 0}, {2, 2, 0}, {12, 12, 1}};
    for (const Case& c : cases) {
        // Tile chains come after the far chains, x first: tile (1, 2) is far + 1 * 16 + 2.
        const NetFieldChain* chain = &f->chains[far + c.ix * 16 + c.iz];
        SCOPED_TRACE(testing::Message() << "tile " << c.ix << ", " << c.iz);
        EXPECT_GT(chain->link_count, 2u) << "a version every other tick";
        ASSERT_EQ(chain->tile_ghost_count, c.ghosts);
        if (c.ghosts) {
            EXPECT_EQ(chain->tile_ghost_slots[0], c.ix == 12 ? 2u : 1u);
        }
    }
    EXPECT_EQ(f->dropped, 0u);
}

TEST(NetFieldServer, tiles_held_while_nobody_views_never_point_into_recycled_lane_memory) {
    std::unique_ptr<ServerWorld> w = lane_field_world(1);
    NetcodeServer* s = w->server;
    NetField* f = s->field;
    const u32 far = f->layout.far_chains;
    w->spawn(0, 15.5f, 40);
    w->spawn(0, 200, 200);
    const u32 row = net_server_connection_open(s);
    const f32 at[3] = {128, 1, 128};
    netcode_server_set_view(s, row, at, 50);
    u32 tick = 1;
    for (; tick <= 12; tick++) w->step(tick);
    // The newest full version of every tile as it was made.
    std::vector<std::vector<u8>> made(f->layout.tile_count);
    for (u32 t = 0; t < f->layout.tile_count; t++) {
        const NetFieldChain* c = &f->chains[far + t];
        ASSERT_GT(c->link_count, 0u);
        const NetFieldLink* l = &c->links[(c->link_count - 1) % c->capacity];
        // Copied out, because the link points into lane memory that is reused later in this test.
        made[t].assign(l->full, l->full + (l->full_bits + 7) / 8);
    }
    // The only viewer leaves; every generation of lane memory comes round again and is used up.
    net_server_connection_close(s, row);
    const u32 cycle = f->layout.generation_length * f->layout.generation_count;
    // The end is fixed before the first step. Two full cycles bring each generation's arena round
    // for reuse with no viewer present.
    for (const u32 end = tick + 2 * cycle; tick <= end; tick++) w->step(tick);
    for (u64 i = 0; i < (u64)f->lanes * f->layout.generation_count; i++) {
        const u64 n = 1u << 20;  // far more than twelve ticks of versions took
        // Overwrites the reused memory, so a link that still pointed there would read 0xAB and
        // fail the comparison below.
        memset(arena_push(f->arenas[i], n, 16, 0), 0xAB, n);
    }
    for (u32 t = 0; t < f->layout.tile_count; t++) {
        const NetFieldChain* c = &f->chains[far + t];
        // A chain held without viewers may either be emptied or keep its exact bytes; both are
        // allowed, and only a link to overwritten memory is not.
        if (!c->link_count) continue;  // dropped: the next viewer gets fresh versions
        const NetFieldLink* l = &c->links[(c->link_count - 1) % c->capacity];
        ASSERT_EQ(std::vector<u8>(l->full, l->full + (l->full_bits + 7) / 8), made[t]) << "tile " << t;
    }
    // A new viewer's tiles list the ghosts again.
    const u32 next = net_server_connection_open(s);
    netcode_server_set_view(s, next, at, 50);
    // Five ticks at a tile period of 2, so each viewed tile comes up at least twice.
    for (const u32 end = tick + 4; tick <= end; tick++) w->step(tick);
    EXPECT_EQ(f->chains[far + 0 * 16 + 2].tile_ghost_count, 1u);
    EXPECT_EQ(f->chains[far + 12 * 16 + 12].tile_ghost_count, 1u);
    EXPECT_EQ(f->dropped, 0u);
}

TEST(NetFieldServer, a_refused_message_sends_its_chains_again_and_settles_once) {
    std::unique_ptr<ServerWorld> w = lane_field_world(1);
    NetcodeServer* s = w->server;
    // Seventy ghosts reach past slot 63, so far chains 0 and 1 both carry some.
    for (u32 i = 0; i < 70; i++) w->spawn(0, 4.0f + (f32)(i % 10) * 20, 4.0f + (f32)(i / 10) * 20);
    const u32 row = net_server_connection_open(s);
    // Set by hand, as no client joins in this test.
    s->connections[row].ready = 1;
    const f32 at[3] = {128, 1, 128};
    netcode_server_set_view(s, row, at, 50);
    for (u32 t = 1; t <= 8; t++) w->step(t);
    std::vector<u8> slots(16 * 1200);
    u32 lengths[16];
    const u32 n = net_field_send(s, row, slots.data(), 1200, 16, 16 * 1200, lengths);
    ASSERT_GE(n, 1u);
    NetFieldConn* conn = &s->field->conns[row];
    ASSERT_EQ(conn->states[0].version, 8u) << "chain 0's newest version went out in full";
    EXPECT_EQ(conn->queue_length, 0u);
    EXPECT_EQ(slots[0], 6) << "a field message";
    u32 carried_chain0 = 0;  // the message that carried chain 0
    for (u32 i = 0; i < n && !carried_chain0; i++) {
        // Which message carries chain 0 depends on the packing, so messages are reported lost one
        // by one until its version falls back to 0.
        net_field_message_lost(s, row, i);
        carried_chain0 = conn->states[0].version == 0;
    }
    EXPECT_TRUE(carried_chain0);
    EXPECT_TRUE(conn->states[0].queued) << "sent again in full at the next serving";
    const u64 losses = conn->counters[6];
    // Reports all the messages, those already lost included. If chain 0 was in the first of three,
    // one loss is counted before this loop and two in it: 3 in total, not 4.
    for (u32 i = 0; i < n; i++) net_field_message_lost(s, row, i);
    EXPECT_EQ(conn->counters[6], n) << "each message settles once";
    EXPECT_GE(losses, 1u);
}
