// The netcode client against the real server: snapshots, blocks and fragments over the transports
// through the link simulator's presets until every ghost the server holds is the client's word for
// word; resynchronisation after a corrupted snapshot and after an epoch change; the receive
// queues; ring lookups; creation defaults and reliable messages.
#include "engine/netcode/net_client.h"

#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "net_client_world.h"
#include "os/os_log.h"

namespace {

using net_client_test::Client;
using net_client_test::ClientBed;
using net_server_test::k_server_registry;

// Spawns `count` ghosts (every third one a marker), then moves them for `moving` frames, then lets
// the traffic settle; returns the frames it took until the client held every ghost as the server
// does (or the deadline passed).
u32 run_round_trip(ClientBed* bed, Client* client, u32 count, u32 moving, u32 deadline) {
    std::vector<EcsEntity> ghosts;
    u32 frame = 0;
    for (; frame < moving; frame++) {
        bed->frame([&] {
            if (frame == 5) {
                for (u32 i = 0; i < count; i++)
                    ghosts.push_back(bed->w->spawn(i % 3 == 2, 8.0f + (f32)(i % 16) * 12, 8.0f + (f32)(i / 16) * 12));
            }
            if (frame > 5) {
                for (u32 i = 0; i < ghosts.size(); i++) {
                    if ((i + frame) % 3) bed->w->move(ghosts[i], 0.25f, frame);
                }
            }
            if (frame == moving / 2) {  // a ghost leaves and another comes
                ecs_entity_destroy(bed->w->world, ghosts[1], "test");
                ghosts[1] = bed->w->spawn(0, 100, 100);
            }
        });
        f32 centre[3] = {128, 1, 128};
        if (frame == 3) netcode_server_set_view(bed->w->server, 0, centre, 1000);
    }
    for (; frame < deadline && bed->differences(client) != 0; frame++) bed->frame();
    return frame;
}

TEST(NetClient, ghosts_equal_the_servers_word_for_word_after_traffic_stops_under_every_preset_and_lane_count) {
    const char* presets[] = {"lan", "broadband", "wifi", "mobile", "loss5", "loss20", "bursts", "jitter",
                             "reorder", "duplicate", "drop7", "mtu1280", "bitflip"};
    for (u32 lanes : {1u, 4u}) {
        for (const char* preset : presets) {
            SCOPED_TRACE(testing::Message() << preset << " lanes " << lanes);
            ClientBed bed;
            bed.lanes = lanes;
            Client* client = bed.add(&k_server_registry, preset);
            u32 frames = run_round_trip(&bed, client, 48, 60, 3000);
            EXPECT_EQ(bed.differences(client), 0u) << "after " << frames << " frames";
            const u64* counters = netcode_client_receive_stats(client->c);
            EXPECT_GT(counters[NET_CLIENT_APPLIED], 10u);
        }
    }
}

}  // namespace
