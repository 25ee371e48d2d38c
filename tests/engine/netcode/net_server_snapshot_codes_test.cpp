// What a snapshot's header announces and the codes its groups use: scene announcements from the
// connection's first unacknowledged scene, with checksums unless the connection's scene ghosts were
// unbound, scene ghosts kept out until the client has their scene, binding on an acknowledgement
// and announcing again after a loss, many new scenes announced a third of the room at a time; and
// groups written in the server's class codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "engine/netcode/net_server_snapshot_reader.h"
#include "engine/netcode/net_time.h"

using namespace net_server_test;

namespace {

// Two scenes before the first tick: A (stable ids 1, 2) and B (stable id 3), then one ghost that
// belongs to no scene.
struct SceneSnapshotWorld : SnapshotWorld {
    std::vector<std::vector<u32>> scene_ids;
    u32 loose = 0;
    SceneSnapshotWorld() {
        const std::vector<std::vector<u64>> stables = {{1, 2}, {3}};
        const u64 scene_names[2] = {0xA1, 0xB2};
        for (u32 k = 0; k < 2; k++) {
            std::vector<EcsEntity> props;
            for (u64 stable : stables[k]) {
                EcsEntity e = spawn(1, 3.0f * (f32)stable, 7);
                ecs_set(world, e, server->stable_component, &stable);
                props.push_back(e);
            }
            netcode_server_scene_add(server, scene_names[k], props.data(), (u32)props.size());
            scene_ids.emplace_back();
            for (EcsEntity e : props) scene_ids.back().push_back(ghost_of(e)->id);
        }
        EcsEntity e = spawn(1, 0, 0);
        step(1);
        loose = ghost_of(e)->id;
    }
    // Scenes first .. published - 1 as they should be announced.
    void expect_announced(const ReadSnapshot& s, u32 first, const char* how) {
        ASSERT_EQ(s.scenes.size(), server->scenes_gathered - first) << how;
        for (u32 k = first; k < server->scenes_gathered; k++) {
            const ReadScene& got = s.scenes[k - first];
            const NetSceneRecord& want = server->scenes[k];
            EXPECT_EQ(got.scene_id, want.scene_id) << how;
            EXPECT_EQ(got.first_ghost, want.first_ghost) << how;
            EXPECT_EQ(got.count, want.count) << how;
            EXPECT_EQ(got.baseline_tick, want.baseline_tick) << how;
            EXPECT_EQ(got.has_checksum, conn()->scenes_unbound ? 0u : 1u) << how;
            EXPECT_EQ(got.checksum, conn()->scenes_unbound ? 0u : want.checksum) << how;
        }
    }
};

}  // namespace

// The first serving announces both scenes and sends only the loose ghost. Before the second the
// client is taken to hold `acked` scenes: without any change to the server's ghosts, the scenes it
// holds let their ghosts in as new entries, and only the scenes after them are announced.
TEST(NetServerSnapshotScenes, scenes_are_announced_from_the_first_unacknowledged_and_gate_their_ghosts) {
    struct Case {
        u32 acked;
        u32 unbound;
    } cases[] = {{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}};
    for (const Case& c : cases) {
        std::string how = "acked " + std::to_string(c.acked) + (c.unbound ? ", unbound" : "");
        SceneSnapshotWorld w;
        ASSERT_EQ(w.server->scenes_gathered, 2u);
        w.conn()->scenes_unbound = c.unbound;
        ReadSnapshot s1 = w.write();
        w.expect_announced(s1, 0, how.c_str());
        EXPECT_EQ(s1.ids, std::vector<u32>{w.loose}) << how << ": no scene is at the client yet";
        ASSERT_EQ(w.conn()->set_version_seen, w.server->ghost_set_generation) << how;
        w.step(2);
        w.conn()->acked_scenes = c.acked;
        ReadSnapshot s2 = w.write();
        w.expect_announced(s2, c.acked, how.c_str());
        std::vector<u32> want;
        for (u32 k = 0; k < c.acked; k++) want.insert(want.end(), w.scene_ids[k].begin(), w.scene_ids[k].end());
        std::vector<u32> sent_scene_ghosts;
        for (u32 id : s2.ids) {
            if (id != w.loose) sent_scene_ghosts.push_back(id);
        }
        EXPECT_EQ(sent_scene_ghosts, want) << how;
    }
}

// The snapshot of tick 1 announces both scenes. Acknowledged, the scenes bind: their ghosts join
// the set as held by the client at the baseline tick and are not sent, and nothing is announced
// again. Lost, both are announced again and their ghosts stay out.
TEST(NetServerSnapshotScenes, an_acknowledged_announcement_binds_its_scenes_and_a_lost_one_goes_again) {
    for (u32 acknowledged = 0; acknowledged < 2; acknowledged++) {
        SceneSnapshotWorld w;
        w.expect_announced(w.write(), 0, "tick 1");
        w.step(2);
        w.conn()->acked_tick = acknowledged ? 1 : 2;  // 2 without tick 1 in the window: lost
        ReadSnapshot s2 = w.write();
        EXPECT_EQ(w.conn()->acked_scenes, acknowledged ? 2u : 0u);
        w.expect_announced(s2, acknowledged ? 2 : 0, acknowledged ? "acknowledged" : "lost");
        for (const std::vector<u32>& scene : w.scene_ids) {
            for (u32 id : scene) {
                EXPECT_EQ(std::count(s2.ids.begin(), s2.ids.end(), id), 0) << id;
                const NetKnownEntry* e = w.entry_of(id);
                if (acknowledged) {
                    ASSERT_NE(e, nullptr) << id;
                    EXPECT_EQ(e->state, NET_KNOWN_SENT) << id;
                    EXPECT_EQ(w.ack_of(id)->acked[0], w.server->scenes[0].baseline_tick) << id;
                } else {
                    EXPECT_EQ(e, nullptr) << id;
                }
            }
        }
    }
}

// Twenty new scenes (about 160 bits of announcement each) and every snapshot acknowledged before
// the next: a snapshot announces the scenes that fit a third of its room, at least one, in order
// from the first the client lacks, and is never left unsent for them.
TEST(NetServerSnapshotScenes, many_new_scenes_are_announced_a_third_of_the_room_at_a_time) {
    struct Case {
        u32 capacity, per_snapshot;
    } cases[] = {{9560, 20}, {400, 6}, {32, 1}};
    for (const Case& c : cases) {
        SnapshotWorld w;
        for (u64 k = 0; k < 20; k++) netcode_server_scene_add(w.server, 0x100 + k, nullptr, 0);
        u32 announced = 0;
        for (u32 t = 1; announced < 20 && t <= 25; t++) {
            w.step(t);
            w.conn()->acked_tick = t - 1;
            ReadSnapshot s = w.write(c.capacity);
            ASSERT_EQ(w.conn()->acked_scenes, announced)
                << c.capacity << ": the acknowledgement binds what was announced";
            u32 want = std::min(c.per_snapshot, 20 - announced);
            ASSERT_EQ(s.scenes.size(), want) << c.capacity << " tick " << t;
            for (u32 k = 0; k < want; k++) EXPECT_EQ(s.scenes[k].scene_id, 0x100 + announced + k);
            announced += want;
            EXPECT_EQ(w.conn()->drained, announced == 20 ? 1u : 0u) << c.capacity << " tick " << t;
        }
        EXPECT_EQ(announced, 20u) << c.capacity;
        w.step(26);
        w.conn()->acked_tick = 25;
        w.conn()->acked_mask[0] = w.conn()->acked_mask[1] = ~0ull;
        EXPECT_TRUE(w.write(c.capacity).scenes.empty()) << c.capacity;
        EXPECT_EQ(w.conn()->acked_scenes, 20u)
            << c.capacity << ": an acknowledgement binds what its snapshot announced";
    }
}

namespace {

// Class codes for the eight snapshot classes, each its own: class k codes symbol v in 8 bits when
// (v + 180 (k mod 2) + 7 k) mod 360 < 152, else in 9, so that no class reads like v1 and the value
// 0 takes 8 bits in the even classes and 9 in the odd ones.
void use_snapshot_class_codes(ServerWorld* w) {
    u32 keys[8];
    std::vector<u8> lens(8 * NET_VALUE_SYMBOLS);
    for (u32 k = 0; k < 8; k++) {
        keys[k] = net_code_key(NET_CODE_KIND_GLOBAL, 0, k);
        for (u32 v = 0; v < NET_VALUE_SYMBOLS; v++)
            lens[k * NET_VALUE_SYMBOLS + v] = (v + 180 * (k % 2) + 7 * k) % 360 < 152 ? 8 : 9;
    }
    net_codes_free(&w->server->codes, &w->alloc);
    ASSERT_EQ(net_codes_init_classes(&w->server->codes, &k_server_registry, keys, 8, lens.data(), &w->alloc), 1u);
    net_codes_bind_types(&w->server->codes, w->server->types, w->server->type_count);
    for (u32 k = 0; k < 8; k++) ASSERT_NE(w->server->codes.global_slots[k]->encode, nullptr);
}

}  // namespace

// Ghosts spawned over three ticks (spawn ages 2, 1 and 0 at the first serving), both types, one
// region; with chunks on, the positioned ones go in chunk groups. Read in the server's codes,
// every group and entry is where it should be: the ids, the type and spawn age at the head of each
// new ghost's payload, the ages of the delta after an acknowledgement, and the message ends at the
// last byte written.
TEST(NetServerSnapshot, groups_are_written_in_the_servers_class_codes) {
    for (u32 chunks = 0; chunks < 2; chunks++) {
        SnapshotWorld w(1024, [chunks](NetcodeServerDesc* d) {
            if (chunks) d->chunk_size = 16;
        });
        use_snapshot_class_codes(&w);
        const f32 eye[3] = {40, 1, 40};
        netcode_server_set_view(w.server, w.row, eye, 60);
        std::vector<EcsEntity> es;
        for (u32 t = 1; t <= 3; t++) {
            for (u32 i = 0; i < 6; i++) es.push_back(w.spawn(i % 2, 34.0f + (f32)i, 36.0f + (f32)t));
            w.step(t);
        }
        u32 n = net_server_snapshot_write(w.server, w.row, w.buffer, 1200);
        ASSERT_GT(n, 0u);
        ReadSnapshot s = read_snapshot(w.buffer, n, &w.server->codes);
        ASSERT_EQ(s.overrun, 0u);
        EXPECT_EQ((s.bits_read + 7) / 8, n) << "the last entry ends in the last byte";
        ASSERT_EQ(s.ids.size(), es.size());
        std::vector<u32> kinds(2, 0);
        for (u32 i = 0; i < s.ids.size(); i++) {
            const NetGhostRecord* g = &w.server->ghosts[s.ids[i]];
            EXPECT_EQ(s.ages[i][0], 0u);
            EXPECT_EQ(s.types[i], g->type) << s.ids[i];
            EXPECT_EQ(s.spawn_ages[i], (u32)net_tick_distance(3, g->spawn_tick)) << s.ids[i];
            kinds[s.kinds[i]]++;
        }
        EXPECT_EQ(kinds[1], chunks ? 9u : 0u) << "the walkers in a chunk group";
        // Tick 3 acknowledged: every ghost that changed goes against it.
        for (EcsEntity e : es) w.move(e, 0.5f, 4);
        w.step(4);
        w.conn()->acked_tick = 3;
        n = net_server_snapshot_write(w.server, w.row, w.buffer, 1200);
        ASSERT_GT(n, 0u);
        s = read_snapshot(w.buffer, n, &w.server->codes);
        ASSERT_EQ(s.overrun, 0u);
        EXPECT_EQ((s.bits_read + 7) / 8, n);
        ASSERT_EQ(s.ids.size(), es.size());
        for (u32 i = 0; i < s.ids.size(); i++) EXPECT_EQ(s.ages[i], (std::array<u32, 3>{1, 0, 0})) << s.ids[i];
    }
}
