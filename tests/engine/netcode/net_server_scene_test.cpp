// Server scenes and connection records: consecutive ids in stable-id order, baseline ticks and the
// history entry they fill, binding on acknowledgement, known-set growth, and opening and closing
// connections with every per-connection state reset and each scene bind released once.
#include <gtest/gtest.h>

#include "engine/netcode/net_server_test_world.h"
#include "support/test_log_capture.h"

using namespace net_server_test;

namespace {

struct SceneWorld : ServerWorld {
    u64 stable;
    explicit SceneWorld(u32 max_ghosts = 1024) : ServerWorld(max_ghosts) { stable = server->stable_component; }
    // Spawns one entity per stable id, 3 units apart along x, and returns the handles in argument
    // order, so that a test can tell array order from stable-id order.
    std::vector<u64> props(std::initializer_list<u64> stable_ids, u32 type = 1) {
        std::vector<u64> out;
        for (u64 id : stable_ids) {
            EcsEntity e = spawn(type, 3.0f * (f32)out.size(), 7);
            ecs_set(world, e, stable, &id);
            out.push_back(e);
        }
        return out;
    }
};

// Recomputes a scene's checksum independently: the scene id is the seed, and the words of each
// ghost at its spawn tick are folded in by ascending id. With a count of 0 it returns the scene
// id. The spawn tick must still be in the history.
u64 scene_fold(const NetcodeServer* s, u64 scene_id, u32 first, u32 count) {
    u64 h = scene_id;
    for (u32 id = first; id < first + count; id++) {
        const NetGhostRecord* g = &s->ghosts[id];
        h = net_ghost_words_hash(h, &s->types[g->type], net_ghost_state_at(s, g, g->spawn_tick));
    }
    return h;
}

}  // namespace

TEST(NetServerScene, ghosts_get_consecutive_ids_in_stable_id_order_at_the_baseline_tick) {
    SceneWorld w;
    std::vector<u64> walls = w.props({30, 10, 20, 10});
    // The return value is the scene's first ghost id. Sorted by stable id the array order becomes
    // 1, 3, 2, 0, and those entities get ids 1 to 4; the tie between the two tens keeps array
    // order.
    ASSERT_EQ(netcode_server_scene_add(w.server, 0xABC, walls.data(), 4), 1u);
    EXPECT_EQ(w.ghost_of(walls[1])->id, 1u) << "stable id 10, first in the array";
    EXPECT_EQ(w.ghost_of(walls[3])->id, 2u) << "stable id 10 again: array order";
    EXPECT_EQ(w.ghost_of(walls[2])->id, 3u);
    EXPECT_EQ(w.ghost_of(walls[0])->id, 4u);
    const NetSceneRecord* scene = &w.server->scenes[0];
    EXPECT_EQ(scene->baseline_tick, 0xFFFFFFFFu) << "added before the first tick";
    // The ghost's scene field is the scene index plus one: index 0 is stored as 1.
    EXPECT_EQ(w.server->ghosts[1].scene, 1u);
    // The entry after the last ghost holds the total: four ghosts of one type with 4 words each
    // make 16.
    EXPECT_EQ(scene->word_offsets[4], 16u);
    // A second scene before the next gather shares the baseline; an empty one hashes to its id.
    std::vector<u64> doors = w.props({5}, 0);
    EXPECT_EQ(netcode_server_scene_add(w.server, 0xD, doors.data(), 1), 5u);
    // An empty scene returns the next id without taking it, which is why the scene added after the
    // first step starts at 6 again.
    EXPECT_EQ(netcode_server_scene_add(w.server, 77, nullptr, 0), 6u);
    EXPECT_EQ(w.server->scenes[1].baseline_tick, 0xFFFFFFFFu);
    EXPECT_EQ(w.server->scenes[2].checksum, 77u);
    EXPECT_EQ(w.server->scenes[2].count, 0u);
    w.step(1);
    // One step leaves two entries, the baseline the scenes were gathered into and tick 1 itself.
    ASSERT_EQ(w.server->history_count, 2u);
    const NetHistoryEntry* base = net_history_find(w.server, 0xFFFFFFFFu);
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(scene->checksum, scene_fold(w.server, 0xABC, 1, 4));
    EXPECT_EQ(memcmp(net_ghost_state_at(w.server, &w.server->ghosts[1], 0xFFFFFFFFu), scene->words, 16), 0);
    EXPECT_EQ(w.server->ghosts[1].change_tick, 0xFFFFFFFFu) << "tick 1 packed the same words";
    EXPECT_EQ(w.live().size(), 5u);
    // After a tick, the newest history entry gives the baseline.
    std::vector<u64> more = w.props({1});
    EXPECT_EQ(netcode_server_scene_add(w.server, 9, more.data(), 1), 6u);
    EXPECT_EQ(w.server->scenes[3].baseline_tick, 1u);
    w.step(2);
    EXPECT_EQ(w.server->scenes_gathered, 4u);
}

// max_ghosts is itself a usable id: with 8, the first scene takes 1 to 5 and three more ghosts fit
// as 6 to 8, while four would need id 9.
TEST(NetServerSceneDeathTest, scenes_past_max_ghosts_or_without_stable_ids_stop) {
    SceneWorld w(8);
    std::vector<u64> five = w.props({1, 2, 3, 4, 5});
    netcode_server_scene_add(w.server, 1, five.data(), 5);
    std::vector<u64> four = w.props({6, 7, 8, 9});
    // The death test runs its statement in a child process, so the refused scene leaves this
    // server unchanged and the next add still finds ids 6 to 8 free.
    EXPECT_DEATH(netcode_server_scene_add(w.server, 2, four.data(), 4),
                 "netcode: scene 2 needs 4 ghost ids past max_ghosts");
    EXPECT_EQ(netcode_server_scene_add(w.server, 3, four.data(), 3), 6u) << "exactly the ids left";
    SceneWorld other;
    EcsEntity plain = other.spawn(1, 0, 0);
    EXPECT_DEATH(netcode_server_scene_add(other.server, 4, &plain, 1), "every entity needs NetGhost and EcsStableId");
}

// Adding a scene counts the open connections in pending_binds. That count keeps the ids of
// destroyed scene ghosts from being reused until each of those connections has bound the scene or
// closed.
TEST(NetServerScene, binding_adds_known_ghosts_and_a_close_releases_only_unbound_scenes) {
    SceneWorld w;
    u32 a = net_server_connection_open(w.server), b = net_server_connection_open(w.server);
    ASSERT_EQ(a, 0u);
    ASSERT_EQ(b, 1u);
    std::vector<u64> props = w.props({1, 2, 3});
    netcode_server_scene_add(w.server, 42, props.data(), 3);
    EXPECT_EQ(w.server->scenes[0].pending_binds, 2u);
    w.step(1);
    // Ghost 2 dies before anyone binds: killed, its id held for the scene.
    ecs_entity_destroy(w.world, props[1], "test");
    w.step(2);
    EXPECT_EQ(w.server->ghosts[2].state, (u32)GHOST_KILLED);
    ASSERT_EQ(net_scene_bind(w.server, a, 0), 1u);
    // The bind is called directly here, so the test records the acknowledgement itself. The close
    // uses this count to tell scenes already bound from those it must still release.
    w.server->connections[a].acked_scenes = 1;
    const NetKnownSet* known = &w.server->connections[a].known;
    ASSERT_EQ(known->count, 3u);
    EXPECT_EQ(known->entries[0].state, (u8)NET_KNOWN_SENT);
    // Binding enters the baseline as if it had been sent once and acknowledged, so later updates
    // can be deltas against the scene's own state.
    EXPECT_EQ(known->acks[0].acked[0], 0xFFFFFFFFu);
    EXPECT_EQ(known->acks[0].acked[2], 0u);
    EXPECT_EQ(known->acks[0].sends, 1u);
    EXPECT_EQ(known->entries[1].state, (u8)NET_KNOWN_LEAVING) << "gone before the bind: a removal";
    // The known entry holds one reference on its ghost, which the close gives back.
    EXPECT_EQ(w.server->ghosts[1].references, 1);
    EXPECT_EQ(w.server->scenes[0].pending_binds, 1u);
    // a's close must not release the scene again: b has not bound it, so id 2 stays held.
    net_server_connection_close(w.server, a);
    EXPECT_EQ(w.server->scenes[0].pending_binds, 1u);
    EXPECT_EQ(w.server->ghosts[2].state, (u32)GHOST_KILLED);
    EXPECT_EQ(w.server->ghosts[1].references, 0);
    // b never bound the scene, so its close takes the last pending bind away, and nothing holds id
    // 2 any longer.
    net_server_connection_close(w.server, b);
    EXPECT_EQ(w.server->scenes[0].pending_binds, 0u);
    EXPECT_EQ(w.server->ghosts[2].state, (u32)GHOST_FREE);
}

// A connection that binds after a scene ghost's id was freed still owes its client the removal;
// the id's next ghost must not return the id to the free ring while that removal is pending.
TEST(NetServerScene, a_late_binds_removal_holds_the_freed_id_through_its_reuse) {
    SceneWorld w;
    std::vector<u64> props = w.props({1, 2});
    // No connection is open when the scene is added, so pending_binds starts at 0 and the
    // destroyed ghost's id is freed at once.
    netcode_server_scene_add(w.server, 42, props.data(), 2);
    w.step(1);
    ecs_entity_destroy(w.world, props[1], "test");
    w.step(2);
    ASSERT_EQ(w.server->ghosts[2].state, (u32)GHOST_FREE) << "no connection waited for the scene";
    u32 late = net_server_connection_open(w.server);
    // Binding builds entries for the whole id range, including id 2, whose ghost is gone; that
    // entry starts as a removal and takes a reference on the id.
    ASSERT_EQ(net_scene_bind(w.server, late, 0), 1u);
    ASSERT_EQ(w.server->connections[late].known.entries[1].state, (u8)NET_KNOWN_LEAVING);
    EcsEntity next = w.spawn(0, 50, 50);
    w.step(3);
    ASSERT_EQ(w.ghost_of(next)->id, 2u) << "the freed id is taken again";
    // Nothing has been sent to this connection, so the one reference comes from the old removal
    // and not from the new ghost. The id's new record must keep that count and not start at 0.
    EXPECT_EQ(w.server->ghosts[2].references, 1) << "the pending removal still holds the id";
    ecs_entity_destroy(w.world, next, "test");
    w.step(4);
    EXPECT_EQ(w.server->ghosts[2].state, (u32)GHOST_KILLED) << "held until the removal settles";
    net_server_connection_close(w.server, late);
    EXPECT_EQ(w.server->ghosts[2].references, 0);
    EXPECT_EQ(w.server->ghosts[2].state, (u32)GHOST_FREE);
}

// A known set opens with room for 128 entries, so 200 scene ghosts do not fit. The bind is all or
// nothing: it adds no entries, records the size it wants and leaves the scene pending for a later
// try.
TEST(NetServerScene, a_full_known_set_asks_to_grow_and_binds_after_the_next_update) {
    SceneWorld w(4096);
    u32 c = net_server_connection_open(w.server);
    std::vector<u64> ids;
    for (u64 i = 0; i < 200; i++) ids.push_back(1000 + i);
    std::vector<u64> props;
    for (u64 id : ids) {
        // An initializer_list cannot be built from a vector, so the ids go in one at a time.
        std::vector<u64> one = w.props({id});
        props.push_back(one[0]);
    }
    netcode_server_scene_add(w.server, 1, props.data(), 200);
    w.step(1);
    EXPECT_EQ(net_scene_bind(w.server, c, 0), 0u);
    EXPECT_EQ(w.server->connections[c].known.count, 0u);
    EXPECT_EQ(w.server->connections[c].known_wanted, 200u);
    EXPECT_EQ(w.server->scenes[0].pending_binds, 1u);
    w.step(2);
    // The update rounds the 200 wanted entries up to the next power of two.
    EXPECT_EQ(w.server->connections[c].known.capacity, 256u);
    EXPECT_EQ(net_scene_bind(w.server, c, 0), 1u);
    EXPECT_EQ(w.server->connections[c].known.count, 200u);
}

TEST(NetServerConnection, open_takes_the_lowest_free_row_and_close_resets_it) {
    SceneWorld w;
    w.server->max_connections = 2;  // the records past 2 stay unused
    u32 a = net_server_connection_open(w.server), b = net_server_connection_open(w.server);
    EXPECT_EQ(net_server_connection_open(w.server), 0xFFFFFFFFu);
    // The pointer is used again after the close and the reopen, since the record stays in its row.
    NetServerConnection* c = &w.server->connections[a];
    const f32 eye[3] = {1, 2, 3};
    netcode_server_set_view(w.server, a, eye, 10);
    // Fields that traffic would normally set are filled by hand, so that the reopened row shows
    // whether each was cleared.
    c->ready = c->hello_seen = 1;
    c->input_feedback = 77;
    c->counters[3] = 5;
    EXPECT_EQ(w.server->views_count, 1u);
    w.server->connections[b].counters[3] = 2;
    NetcodeServerStats stats;
    netcode_server_stats(&stats, w.server);
    // The statistics add up the counters of the connection records: 5 from a and 2 from b.
    EXPECT_EQ(stats.counters[3], 7u);
    net_server_connection_close(w.server, a);
    EXPECT_EQ(w.server->views_count, 0u);
    EXPECT_EQ(net_server_connection_open(w.server), a) << "the freed row again";
    EXPECT_EQ(c->in_use, 1u);
    // The fields are unsigned and small, so the sum is 0 exactly when all four are.
    EXPECT_EQ(c->ready + c->hello_seen + c->has_view + c->counters[3], 0u);
    netcode_server_stats(&stats, w.server);
    EXPECT_EQ(stats.counters[3], 2u) << "a closed record's counters start again";
    EXPECT_EQ(netcode_server_input_feedback(w.server, a), 0);
    EXPECT_EQ(c->known.capacity, 128u);
    EXPECT_NE(c->identity, nullptr);
    net_server_connection_close(w.server, 3);  // out of range: nothing
    net_server_connection_close(w.server, b);
    net_server_connection_close(w.server, b);  // a free row: nothing
}

// Rows that ask to grow, close and open again between two updates stay on the grow list once,
// and the request of the row's newest connection is the one the next update honours.
TEST(NetServerConnection, a_row_reopened_between_updates_is_listed_for_growth_once) {
    SceneWorld w;
    w.step(1);
    u32 row = 0;
    for (u32 i = 0; i < 6; i++) {
        row = net_server_connection_open(w.server);
        ASSERT_EQ(row, 0u);
        // Each pass asks for the same row again. Were the row listed once per request, six entries
        // would name it by the end.
        net_server_known_request(w.server, row, 1000);
        // The last connection stays open, so the next update has a live request to serve; 1000
        // entries round up to 1024.
        if (i < 5) net_server_connection_close(w.server, row);
    }
    EXPECT_EQ(w.server->grow_count, 1u);
    w.step(2);
    EXPECT_EQ(w.server->connections[row].known.capacity, 1024u);
    EXPECT_EQ(w.server->grow_count, 0u);
}

// A merge takes ids in ascending order and keeps the set sorted, with the ids, entries and acks at
// matching indices. Lookups depend on that order.
TEST(NetServerConnection, known_sets_merge_ascending_and_drop_removed_entries) {
    NetKnownSet set = {};
    Arena* arena = arena_create_raw(QV_MB(16), 0);
    Allocator alloc;
    arena_allocator(&alloc, arena);
    // Room for 8 covers both merges, 3 + 4 entries, even before the removed one is dropped. The
    // arena owns the storage and frees it at the end.
    net_known_grow(&set, 8, &alloc);
    const u32 first[3] = {4, 9, 20};
    NetKnownEntry e[3] = {{0, NET_KNOWN_SENT, 0, 0}, {0, NET_KNOWN_REMOVED, 0, 0}, {0, NET_KNOWN_NEW, 0, 0}};
    net_known_merge(&set, first, e, nullptr, 3);
    EXPECT_EQ(net_known_find(&set, 9), -1) << "a removed entry is not found";
    // The removed entry is hidden from lookups but keeps its slot until the next merge, so 20 is
    // still at index 2.
    EXPECT_EQ(net_known_find(&set, 20), 2);
    const u32 second[4] = {1, 5, 9, 30};
    NetKnownEntry f[4] = {};
    NetKnownAck acks[4] = {};
    // This ack belongs to id 9 and must move with it to index 3. The old removed 9 is dropped in
    // the same merge; otherwise the id would be in the set twice.
    acks[2].acked[0] = 123;
    net_known_merge(&set, second, f, acks, 4);
    std::vector<u32> ids(set.ids, set.ids + set.count);
    EXPECT_EQ(ids, (std::vector<u32>{1, 4, 5, 9, 20, 30}));
    EXPECT_EQ(set.acks[3].acked[0], 123u);
    EXPECT_EQ(net_known_find(&set, 9), 3);
    EXPECT_EQ(net_known_find(&set, 6), -1);
    net_known_grow(&set, 64, &alloc);
    EXPECT_EQ(set.ids[5], 30u) << "growth keeps the contents";
    arena_destroy(arena);
}

TEST(NetServerConnection, client_messages_follow_the_hello_and_ready_rules) {
    SceneWorld w;
    u32 c = net_server_connection_open(w.server);
    // A HELLO is the byte 4 and the 8 bytes of the registry hash, lowest first, 9 in all. The
    // tenth byte exists for the row that sends one too many.
    u8 hello[10] = {4};
    for (u32 i = 0; i < 8; i++) hello[1 + i] = (u8)(w.server->registry_hash >> (8 * i));
    u8 wrong[9];
    memcpy(wrong, hello, 9);
    // One flipped bit in the hash's top byte shows that the comparison covers all 8 bytes.
    wrong[8] ^= 1;
    const u8 token[3] = {5, 1, 2}, report[2] = {9, 0}, rpc[2] = {3, 0}, command[2] = {2, 0};
    // The rows share one connection, so their order matters. The three refused HELLOs must not
    // count as the first one, or the right HELLO after them would be taken for a second.
    struct Row {
        const char* name;
        const u8* bytes;
        u32 length;
        u32 reason;
        u32 ready_after;
    } rows[] = {
        {"a scene report before ready", report, 2, NET_CLOSE_MALFORMED, 0},
        {"an RPC message before ready", rpc, 2, NET_CLOSE_MALFORMED, 0},
        {"a command before ready is dropped", command, 2, 0, 0},
        {"an ID token before any HELLO", token, 3, NET_CLOSE_MALFORMED, 0},
        {"a HELLO of 8 bytes", hello, 8, NET_CLOSE_MALFORMED, 0},
        {"a HELLO of 10 bytes", hello, 10, NET_CLOSE_MALFORMED, 0},
        {"a HELLO with another registry hash", wrong, 9, NET_CLOSE_TYPES_DIFFER, 0},
        {"the right HELLO", hello, 9, 0, 1},
        {"a second HELLO", hello, 9, NET_CLOSE_MALFORMED, 1},
        {"an ID token once ready is ignored", token, 3, 0, 1},
        {"a scene report once ready", report, 2, 0, 1},
        {"an empty message", hello, 0, 0, 1},
    };
    TestLogCapture log;
    for (const Row& r : rows) {
        // The call returns a close reason, or 0 to carry on, and leaves closing to its caller;
        // that is why the same row can go on receiving after a refusal.
        EXPECT_EQ(net_server_receive(w.server, c, r.bytes, r.length), r.reason) << r.name;
        EXPECT_EQ(w.server->connections[c].ready, r.ready_after) << r.name;
    }
    u32 warns = 0;
    for (const TestLogCapture::Line& l : log.lines) warns += l.message.find("registry hash") != std::string::npos;
    EXPECT_EQ(warns, 1u);
    EXPECT_EQ(net_server_receive(w.server, 3, hello, 9), 0u) << "a row not in use";
}

// A verifier makes HELLO wait for an ID token unless the host gave the identity; the identity
// read and the ghost count answer only for what the record holds.
TEST(NetServerConnection, a_verifier_holds_hello_back_and_the_reads_follow_the_record) {
    SceneWorld w;
    u8 hello[9] = {4};
    for (u32 i = 0; i < 8; i++) hello[1 + i] = (u8)(w.server->registry_hash >> (8 * i));
    const u8 token[3] = {5, 1, 2};
    const NetIdentityConfig no_keys = {};
    netcode_server_set_identity_verifier(w.server, &no_keys);
    u32 a = net_server_connection_open(w.server), b = net_server_connection_open(w.server);
    NetServerConnection* ca = &w.server->connections[a];
    // Stands in for a host that has already named this player, so b needs no ID token.
    w.server->connections[b].identity_known = 1;
    EXPECT_EQ(net_server_receive(w.server, a, hello, 9), 0u);
    EXPECT_EQ(ca->ready, 0u) << "an ID token must follow";
    // hello_seen is what lets the token that follows be examined: it is refused as a login and not
    // as a malformed message.
    EXPECT_EQ(ca->hello_seen, 1u);
    EXPECT_EQ(net_server_receive(w.server, a, token, 3), (u32)NET_CLOSE_LOGIN);
    EXPECT_EQ(net_server_receive(w.server, b, hello, 9), 0u);
    EXPECT_EQ(w.server->connections[b].ready, 1u) << "the host gave this one's identity";

    NetPlayerIdentity who;
    EXPECT_EQ(netcode_server_connection_identity(w.server, a, &who), 0u) << "not ready";
    ca->ready = 1;
    EXPECT_EQ(netcode_server_connection_identity(w.server, a, &who), 0u) << "ready without a player id";
    // One buffer holds both strings, the player id from byte 0 and the name from byte 64. Neither
    // is terminated here; the two lengths mark where they end.
    memcpy(ca->identity, "player-7", 8);
    memcpy(ca->identity + 64, "Seven", 5);
    ca->identity_length = 8;
    ca->name_length = 5;
    ASSERT_EQ(netcode_server_connection_identity(w.server, a, &who), 1u);
    EXPECT_EQ(std::string((const char*)who.id, who.id_length), "player-7");
    EXPECT_EQ(std::string((const char*)who.name, who.name_length), "Seven");
    EXPECT_EQ(who.reserved0 + who.reserved1, 0u);
    EXPECT_EQ(netcode_server_connection_identity(w.server, 99, &who), 0u);
    EXPECT_EQ(who.id, nullptr) << "a refused read leaves out zeroed";

    const u32 ids[4] = {3, 5, 8, 13};
    const NetKnownEntry entries[4] = {
        {0, NET_KNOWN_SENT, 0, 0}, {0, NET_KNOWN_NEW, 0, 0}, {0, NET_KNOWN_SENT, 0, 0}, {0, NET_KNOWN_LEAVING, 0, 0}};
    // Of the four states, the two SENT entries count. The NEW one has not reached the client yet,
    // and the LEAVING one is on its way out.
    net_known_merge(&ca->known, ids, entries, nullptr, 4);
    EXPECT_EQ(netcode_server_connection_ghosts(w.server, a), 2u) << "only entries the client was sent";
    EXPECT_EQ(netcode_server_connection_ghosts(w.server, 2), 0u) << "a free row";
    EXPECT_EQ(netcode_server_connection_ghosts(w.server, 99), 0u) << "out of range";

    netcode_server_set_identity_verifier(w.server, nullptr);
    // Opened after the verifier was taken away, this connection becomes ready on its HELLO alone.
    u32 c = net_server_connection_open(w.server);
    EXPECT_EQ(net_server_receive(w.server, c, hello, 9), 0u);
    EXPECT_EQ(w.server->connections[c].ready, 1u) << "no verifier: ready at HELLO";
}

// Ready connections with a view become points in the grid, with the connection's row as the
// point's id; those without a view go to a separate list, so that a spatial query does not lose
// them.
TEST(NetServerConnection, the_view_grid_holds_ready_connections_with_views) {
    SceneWorld w;
    u32 a = net_server_connection_open(w.server), b = net_server_connection_open(w.server),
        c = net_server_connection_open(w.server);
    for (u32 row : {a, b, c}) w.server->connections[row].ready = 1;
    const f32 eye_a[3] = {10, 0, 10}, eye_b[3] = {200, 0, 200};
    netcode_server_set_view(w.server, a, eye_a, 30);
    netcode_server_set_view(w.server, b, eye_b, 80);
    w.step(1);
    net_server_view_grid(w.server);
    EXPECT_EQ(w.server->view_grid.point_count, 2u);
    ASSERT_EQ(w.server->no_view_count, 1u);
    EXPECT_EQ(w.server->no_view[0], c);
    // The largest radius bounds how far a search around a ghost must go to find each viewer that
    // could see it, so the probe below uses the same 80.
    EXPECT_EQ(w.server->largest_view_radius, 80.0f);
    std::vector<SpatialPoint> near;
    const f32 probe[3] = {190, 0, 190};
    // b is about 14 units from the probe and a about 255, well outside the sphere. The callback
    // captures nothing, so the result vector reaches it through the user pointer.
    spatial_grid_query_sphere(
        &w.server->view_grid, probe, 80,
        [](const SpatialPoint* p, void* u) { ((std::vector<SpatialPoint>*)u)->push_back(*p); }, &near);
    ASSERT_EQ(near.size(), 1u);
    EXPECT_EQ(near[0].id, b);
}
