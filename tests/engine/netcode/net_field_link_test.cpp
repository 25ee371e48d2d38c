// The far field from the server to clients over loopback sockets through the link simulator's
// presets: after the traffic stops, every far ghost the client holds sits at the server's
// quantised position and ghosts the server removed are removed on the client too.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "engine/ecs/ecs_entity.h"
#include "engine/netcode/net_field.h"
#include "net_client_world.h"

namespace {

using net_client_test::Client;
using net_client_test::ClientBed;
using net_server_test::k_server_registry;

// Slots where the client's far ghost differs from the server's far chain: a carried ghost without
// the server's newest coarse sample (cells, velocity, and the tick of a moving one), or a ghost the server no longer carries still live there.
u32 far_differences(const ClientBed& bed, const Client* client) {
    const NetcodeServer* s = bed.w->server;
    const NetField* f = s->field;
    const NetFieldClient* cf = client->c->field;
    if (!cf || !cf->configured) return 1;
    u32 wrong = 0;
    for (u32 slot = 1; slot <= s->max_ghosts; slot++) {
        const NetFieldGhost* g = &cf->ghosts[slot];
        const u32 held = (f->far_masks[slot / 64] >> (slot % 64)) & 1;
        const u32 live = g->spawn_tick && !g->removal_tick;
        if (!held) {
            wrong += live;
            continue;
        }
        const NetFieldSample* newest = net_field_newest(g->coarse, g->coarse_count, g->coarse_head);
        // A still sample takes the tick of the part that carried it.
        const NetFieldSample* want = &f->far_samples[slot];
        wrong += !live || !newest || memcmp(newest->cell, want->cell, sizeof want->cell) != 0 ||
                 memcmp(newest->velocity, want->velocity, sizeof want->velocity) != 0 ||
                 (!net_field_sample_still(want) && newest->tick != want->tick);
    }
    return wrong;
}

TEST(NetFieldLink, far_ghosts_match_the_servers_quantised_positions_after_traffic_stops_under_loss) {
    const char* presets[] = {nullptr, "loss5", "loss20", "bursts", "reorder", "duplicate", "lag300", "mtu1280", "hell"};
    for (const char* preset : presets) {
        SCOPED_TRACE(preset ? preset : "no simulator");
        ClientBed bed(1024, &k_server_registry, [](NetcodeServerDesc* d) { d->field.field = 1; });
        Client* client = bed.add(&k_server_registry, preset);
        std::vector<EcsEntity> ghosts;
        u32 frame = 0;
        for (; frame < 200; frame++) {
            bed.frame([&] {
                if (frame == 5) {
                    for (u32 i = 0; i < 150; i++)
                        ghosts.push_back(bed.w->spawn(0, 8.0f + (f32)(i % 16) * 12, 8.0f + (f32)(i / 16) * 12));
                }
                if (frame > 5) {
                    for (u32 i = 0; i < ghosts.size(); i += 2) {
                        if (frame < 100 || i != 70) bed.w->move(ghosts[i], 0.02f * (f32)(i % 5), frame);
                    }
                }
                if (frame == 100) {  // two ghosts leave and one comes
                    ecs_entity_destroy(bed.w->world, ghosts[3], "test");
                    ecs_entity_destroy(bed.w->world, ghosts[70], "test");
                    ghosts[3] = bed.w->spawn(0, 100, 100);
                }
            });
            f32 centre[3] = {128, 1, 128};  // once the connection is up (later under loss)
            if (!bed.w->server->connections[0].has_view) netcode_server_set_view(bed.w->server, 0, centre, 1000);
        }
        // Still ghosts: every chain's next version settles what the client holds.
        for (; frame < 1500 && far_differences(bed, client) != 0; frame++) bed.frame();
        EXPECT_EQ(far_differences(bed, client), 0u) << "after " << frame << " frames";
        u64 stats[8];
        netcode_server_field_stats(stats, bed.w->server, 0);
        EXPECT_GT(stats[0], 0u) << "full parts";
        EXPECT_GT(stats[1] + stats[2], 0u) << "delta and tick record parts";
        if (preset && strcmp(preset, "loss20") == 0) {
            EXPECT_GT(stats[6], 0u) << "losses handled";
        }
    }
}

// Ids given out again soon after their ghosts went (a short reuse delay, or every id in use): each
// far chain version names the new ghost as new, so no client codes it against the old one's state.
TEST(NetFieldLink, a_reused_id_never_takes_the_old_ghosts_far_state) {
    struct Case {
        u32 max_ghosts;
        u32 reuse_delay;  // 0: the default, 8 s
    };
    const Case cases[] = {{1024, 2}, {160, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.max_ghosts << " ids, reuse delay " << c.reuse_delay);
        ClientBed bed(c.max_ghosts, &k_server_registry, [&](NetcodeServerDesc* d) {
            d->field.field = 1;
            d->field.reuse_delay = c.reuse_delay;
        });
        Client* client = bed.add(&k_server_registry);
        std::vector<EcsEntity> ghosts;
        u32 frame = 0, seed = 7;
        for (; frame < 300; frame++) {
            bed.frame([&] {
                if (frame == 5) {
                    for (u32 i = 0; i < 150; i++)
                        ghosts.push_back(bed.w->spawn(0, 8.0f + (f32)(i % 16) * 12, 8.0f + (f32)(i / 16) * 12));
                }
                if (frame <= 5 || frame >= 200) return;
                for (u32 k = 0; k < 5; k++) {  // five ghosts go and five come elsewhere
                    seed = seed * 1103515245u + 12345u;
                    const u32 i = (seed >> 8) % (u32)ghosts.size();
                    ecs_entity_destroy(bed.w->world, ghosts[i], "test");
                    ghosts[i] = bed.w->spawn(0, 8.0f + (f32)((seed >> 4) % 200), 8.0f + (f32)((seed >> 12) % 200));
                }
                for (u32 i = 0; i < ghosts.size(); i += 3) bed.w->move(ghosts[i], 0.03f, frame);
            });
            f32 centre[3] = {128, 1, 128};
            if (!bed.w->server->connections[0].has_view) netcode_server_set_view(bed.w->server, 0, centre, 1000);
        }
        for (; frame < 1500 && far_differences(bed, client) != 0; frame++) bed.frame();
        EXPECT_EQ(far_differences(bed, client), 0u) << "after " << frame << " frames";
    }
}

// Spawns in one tick whose record takes more fragments than one serving's budget: the record goes
// over several servings, each taking up where the last stopped, and reaches the client whole (under
// loss, the record starts again from its first fragment when one of its messages is lost).
TEST(NetFieldLink, a_tick_record_larger_than_a_serving_arrives_over_several) {
    for (const char* preset : {(const char*)nullptr, "loss20"}) {
        SCOPED_TRACE(preset ? preset : "no simulator");
        ClientBed bed(4096, &k_server_registry, [](NetcodeServerDesc* d) { d->field.field = 1; });
        Client* client = bed.add(&k_server_registry, preset);
        const u32 count = 3000;
        u32 frame = 0, spawn_tick = 0, record_bits = 0;
        for (; frame < 240; frame++) {
            bed.frame([&] {
                if (frame != 60) return;
                for (u32 i = 0; i < count; i++) bed.w->spawn(0, 4.0f + (f32)(i % 60) * 4, 4.0f + (f32)(i / 60) * 4);
            });
            if (frame == 60) {
                spawn_tick = bed.w->server->current_tick;
                const NetFieldTickRecord* t = &bed.w->server->field->tick_records[spawn_tick % NET_FIELD_TICK_RECORDS];
                record_bits = t->tick == spawn_tick ? t->bits : 0;
            }
            f32 centre[3] = {128, 1, 128};
            if (!bed.w->server->connections[0].has_view) netcode_server_set_view(bed.w->server, 0, centre, 1000);
        }
        ASSERT_GT(record_bits, 4 * NET_FIELD_PART_BITS) << "a record of many fragments";
        const NetFieldClient* cf = client->c->field;
        ASSERT_TRUE(cf && cf->configured);
        u32 from_record = 0;
        for (u32 slot = 1; slot <= bed.w->server->max_ghosts; slot++)
            from_record += cf->ghosts[slot].spawn_tick == spawn_tick;
        EXPECT_EQ(from_record, count) << "ghosts whose spawn tick came with the record";
    }
}

}  // namespace
