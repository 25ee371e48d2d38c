// The server's input hooks: entity and ghost mappings (a reused id with an older spawn tick maps to
// nothing), the input lookup and its command buffer, event counting per owning connection, the
// NetInputSource resource bound in the world, and the level average with nothing counted.
#include <gtest/gtest.h>

#include "engine/ecs/ecs_system.h"
#include "engine/netcode/net_rpc.h"
#include "engine/netcode/net_server_test_world.h"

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
