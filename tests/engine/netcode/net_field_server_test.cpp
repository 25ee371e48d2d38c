// The server's far field record: its tables sized from the server, connection states kept per
// slot, lane memory under its ceiling and recycled by generations, and freed ghost ids held back
// for the reuse delay.
#include <gtest/gtest.h>
#include <string.h>

#include "engine/ecs/ecs_entity.h"
#include "engine/netcode/net_field.h"
#include "engine/netcode/net_server.h"
#include "engine/netcode/net_server_test_world.h"
#include "lib/memory.h"
#include "support/test_log_capture.h"

using namespace net_server_test;

namespace {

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
    ServerWorld plain(64);
    u64 stats[8] = {1};
    EXPECT_EQ(plain.server->field, nullptr);
    EXPECT_EQ(net_field_conn_open(plain.server, 0), 1u);
    EXPECT_EQ(net_field_slot_reusable(plain.server, 1, 5), 1u);
    netcode_server_field_stats(stats, plain.server, 0);
    EXPECT_EQ(stats[0], 0u);

    std::unique_ptr<ServerWorld> w(field_world(1000));
    const NetField* f = w->server->field;
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->layout.far_chains, 16u);
    EXPECT_EQ(f->layout.chain_count, 16u + 63 * 63);
    EXPECT_EQ(f->layout.generation_count, 18u);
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
    for (u32 r = 0; r < 16; r++) EXPECT_EQ(net_field_dequeue(conn), r);
    conn->states[3].version = 9;
    conn->counters[5] = 7;
    netcode_server_field_stats(stats, w->server, row);
    EXPECT_EQ(stats[5], 7u);
    netcode_server_field_stats(stats, w->server, 4);
    EXPECT_EQ(stats[5], 0u) << "an index past max_connections";

    net_server_connection_close(w->server, row);
    netcode_server_field_stats(stats, w->server, row);
    EXPECT_EQ(stats[5], 0u) << "a closed state";
    const u32* kept = conn->history;
    ASSERT_EQ(net_server_connection_open(w->server), row);
    EXPECT_EQ(conn->history, kept) << "the slot keeps its arrays";
    EXPECT_EQ(conn->states[3].version, 0u);
    EXPECT_EQ(conn->counters[5], 0u);
    EXPECT_EQ(conn->queue_length, 16u);
}

TEST(NetFieldServer, lane_memory_runs_out_once_per_field_and_generations_recycle_it) {
    std::unique_ptr<ServerWorld> w(field_world(64));
    NetField* f = w->server->field;
    TestLogCapture log;
    u32 taken = 0;
    for (;;) {
        void* p = net_field_lane_alloc(f, 0, 3ull << 20);
        if (!p) break;
        EXPECT_EQ((uintptr_t)p % 16, 0u);
        memset(p, 0xAB, 3ull << 20);
        taken++;
    }
    EXPECT_EQ(taken, 5u) << "16 MiB holds five 3 MiB blocks";
    const u64 left = arena_remaining(f->arenas[0]);
    EXPECT_EQ(net_field_lane_alloc(f, 0, left - 63), nullptr) << "64 bytes must stay free";
    EXPECT_NE(net_field_lane_alloc(f, 0, left - 64), nullptr);
    ASSERT_EQ(log.lines.size(), 1u) << "later shortages are silent";
    EXPECT_EQ(log.lines[0].level, OS_LOG_ERROR);
    EXPECT_EQ(log.lines[0].tag, "netcode");
    EXPECT_EQ(log.lines[0].message,
              "netcode field: a lane's 16 MiB of chain updates this generation ran out; updates are skipped");

    const u32 p = f->layout.generation_length, count = f->layout.generation_count;
    net_field_generation_advance(f, 2 * p + 5);
    EXPECT_EQ(f->generation, 2u);
    EXPECT_NE(net_field_lane_alloc(f, 0, 3ull << 20), nullptr);
    net_field_generation_advance(f, count * p);  // back to generation 0: its arena starts empty
    EXPECT_EQ(f->generation, 0u);
    EXPECT_NE(net_field_lane_alloc(f, 0, 15ull << 20), nullptr);
    EXPECT_EQ(log.lines.size(), 1u);
}

TEST(NetFieldServer, freed_ids_come_back_only_after_the_reuse_delay) {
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
        std::unique_ptr<ServerWorld> w(field_world(c.max_ghosts, 10));
        EcsEntity a = w->spawn(0, 10, 10);
        w->spawn(0, 20, 20);
        u32 tick = 1;
        w->step(tick);
        const NetField* f = w->server->field;
        ASSERT_EQ(f->spawned_count, 2u);
        EXPECT_EQ(f->spawned[0], 1u);
        EXPECT_EQ(f->spawned[1], 2u);
        ecs_entity_destroy(w->world, a, "test");
        w->step(++tick);
        ASSERT_EQ(w->server->ghosts[1].state, (u32)GHOST_FREE);
        const u32 freed = f->free_ticks[1];
        EXPECT_EQ(freed, tick);
        while (tick + 1 < freed + c.after) w->step(++tick);
        EcsEntity late = w->spawn(0, 30, 30);
        w->step(++tick);
        EXPECT_EQ(w->ghost_of(late)->id, c.id);
    }
}
