// The server's input hooks: entity and ghost mappings (a reused id with an older spawn tick maps to
// nothing), the input lookup and its command buffer, event counting per owning connection, the
// NetInputSource resource bound in the world, and the level average with nothing counted.
#include <gtest/gtest.h>

#include "engine/ecs/ecs_system.h"
#include "engine/netcode/net_command_world.h"
#include "engine/netcode/net_rpc.h"
#include "engine/netcode/net_server_test_world.h"
#include "lib/lane_test_util.h"

using namespace net_server_test;

TEST(NetServerInput, entities_and_ghosts_map_only_while_live_and_of_the_same_spawn) {
    ServerWorld w;
    EcsEntity a = w.spawn(0, 1, 1);
    w.step(1);
    const NetGhost g = *w.ghost_of(a);
    u32 id = 0, spawn = 0;
    net_server_ghost_of_entity(w.server, a, &id, &spawn);
    EXPECT_EQ(id, g.id);
    EXPECT_EQ(spawn, 1u);
    EXPECT_EQ(net_server_entity_of_ghost(w.server, g.id, 1), a);
    struct Row {
        const char* what;
        u32 id, spawn;
    } none[] = {{"an older spawn tick: the id was used again", g.id, 0},
                {"a later spawn tick", g.id, 2},
                {"id 0", 0, 1},
                {"past max_ghosts", 1025, 1}};
    for (const Row& r : none) EXPECT_EQ(net_server_entity_of_ghost(w.server, r.id, r.spawn), 0u) << r.what;
    id = spawn = 77;
    net_server_ghost_of_entity(w.server, ecs_entity_create(w.world), &id, &spawn);
    EXPECT_EQ(id + spawn, 154u) << "an entity without a ghost leaves the outputs as they were";
    ecs_entity_destroy(w.world, a, nullptr);
    w.step(2);
    EXPECT_EQ(net_server_entity_of_ghost(w.server, g.id, 1), 0u) << "a ghost that left";
}

TEST(NetServerInput, input_lookup_and_events_follow_the_owner) {
    ServerWorld w;
    EcsEntity a = w.spawn(0, 1, 1);
    w.step(1);
    u32 row = net_server_connection_open(w.server);
    NetGhost g = *w.ghost_of(a);
    const u8* buffer = (const u8*)1;
    EXPECT_EQ(net_server_input_of(w.server, &g, a, &buffer), 0u) << "a ghost without an owner";
    EXPECT_EQ(buffer, nullptr);
    g.owner = row + 1;
    w.server->ghosts[g.id].owner = row + 1;
    EXPECT_EQ(net_server_input_of(w.server, &g, a, &buffer), 1u);
    EXPECT_EQ(buffer, nullptr) << "no commands written yet";
    EXPECT_EQ(net_server_input_of(w.server, &g, a + 1, &buffer), 0u) << "another entity";
    EXPECT_EQ(net_server_count_event(w.server, &g), row + 1);
    EXPECT_EQ(net_server_count_event(w.server, &g), row + 1);
    EXPECT_EQ(netcode_server_rpc_stats(w.server, row)[NET_RPC_STAT_EVENTS], 2u);
    g.owner = 99;
    EXPECT_EQ(net_server_count_event(w.server, &g), 99u) << "an owner past the connections counts nothing";
    // The resource the input systems read names the server's hooks.
    u32 res = ecs_resource_find(w.world, "NetInputSource");
    ASSERT_NE(res, 0u);
    const NetInputSource* src = (const NetInputSource*)ecs_resource_ptr(w.world, res);
    ASSERT_EQ(src, &w.server->input_source);
    EXPECT_EQ(src->ghost_component, w.server->ghost_component);
    EXPECT_EQ(src->entity_of_ghost(src->user, g.id, 1), a);
    EXPECT_EQ(net_level_average(w.server, 2), 0.0) << "a level no lane counted";
}

// Command packets into the input systems: each tick's flush hands an owned ghost its input of the
// scheduled tick (relative words as their steps); an owned ghost whose client sent nothing gets
// zero bytes and one no client owns keeps its value; a value the input's check flags counts one
// event for the owner each time it is applied, and the column is marked only when bytes change.
// A world whose server has gone skips the systems.
TEST(NetServerInput, input_systems_apply_what_command_packets_brought) {
    using namespace net_command_test;
    CommandWorld w(3);
    w.set_owner(2, 0);
    w.step(2);
    const u64 input = w.server->types[0].input_id;
    ASSERT_GE(w.server->input_systems[0], 0);
    EXPECT_EQ(w.server->input_systems[1], -1) << "the marker has no input";
    EXPECT_STREQ(ecs_system_at(w.world, w.server->input_systems[0])->name, "NetCmdInput");
    {
        // Types that share an input share its system.
        NetGhostType more[3];
        const NetGhostDesc* const descs[3] = {&k_pilot, &k_marker, &k_pilot_lag};
        net_ghost_types_register(more, descs, 3, w.world, &w.alloc);
        NetInputSource other = w.server->input_source;
        i32 ids[3];
        net_input_registry_init(w.world, &other, more, 3, ids);
        EXPECT_EQ(ids[0], w.server->input_systems[0]);
        EXPECT_EQ(ids[1], -1);
        EXPECT_EQ(ids[2], ids[0]);
        net_ghost_types_free(more, 3, &w.alloc);
        net_server_input_source_bind(w.server);
    }
    for (EcsEntity p : w.pilots) {
        const u32 before[2] = {77, 77};
        ecs_set(w.world, p, input, before);
    }
    TestClient t;
    net_client_owned_add(&t.c, w.id_of(0), w.record(0)->spawn_tick, 0, 0);
    t.clocks(5, 0.02f);
    t.input(0, 3, 2, 0);
    t.input(0, 4, 5, 4);
    t.input(0, 5, 9, 16);  // a button the game does not know
    w.receive(t.packet());

    EcsQueryTerm watch[] = {{8, 4, "NetCmdInput", ECS_ACCESS_IN, 0, 0}};
    EcsQuery q;
    ecs_query_init(&q, w.world, watch, 1);
    ecs_query_track(&q);
    ecs_query_sync(&q);
    auto value = [&](u32 pilot) {
        const u32* v = (const u32*)ecs_get(w.world, w.pilots[pilot], input);
        return std::vector<u32>{v[0], v[1]};
    };
    struct Case {
        u32 tick;
        std::vector<u32> owned;
        u32 changed;
        u64 events;
        u32 step_after;
    } cases[] = {
        {3, {2, 0}, 1, 0, 1},
        {4, {3, 4}, 1, 0, 1},
        {5, {4, 16}, 1, 1, 0},
        {5, {4, 16}, 0, 2, 0},  // the same tick again: nothing is written, the input is flagged again
    };
    for (const Case& c : cases) {
        net_inputs_schedule(w.server, c.tick);
        lane_test::run_lanes(1, [&](u32) { ecs_flush(w.world, 0.0f); });
        EXPECT_EQ(value(0), c.owned) << c.tick;
        EXPECT_EQ(value(1), (std::vector<u32>{0, 0})) << c.tick << ": owned, nothing sent";
        EXPECT_EQ(value(2), (std::vector<u32>{77, 77})) << c.tick << ": owned by no one";
        EXPECT_EQ(ecs_query_changed(&q) != 0, c.changed != 0) << c.tick;
        EXPECT_EQ(netcode_server_rpc_stats(w.server, w.row)[NET_RPC_STAT_EVENTS], c.events) << c.tick;
        ecs_query_sync(&q);
        if (c.step_after) w.step(c.tick);
    }
    net_server_input_source_unbind(w.server);
    EXPECT_EQ(ecs_resource_ptr(w.world, ecs_resource_find(w.world, "NetInputSource")), nullptr);
    const u32 set[2] = {50, 50};
    ecs_set(w.world, w.pilots[1], input, set);
    lane_test::run_lanes(1, [&](u32) { ecs_flush(w.world, 0.0f); });
    EXPECT_EQ(value(1), (std::vector<u32>{50, 50})) << "no source: the systems do not run";
    ecs_query_untrack(&q);
}
