// The host on 127.0.0.1 with 4 slots in each of its modes: QUIC clients connect through a real
// port, every connection stays on the slot its ids name, the slots share one session counter and
// one certificate manager; steering and forwarding of single datagrams; slot counts.
#include "lib/net/net_host.h"

#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "../lane_test_util.h"
#include "lib/lane_barrier.h"
#include "lib/net/net_cert.h"
#include "lib/net/net_session.h"
#include "lib/net/net_token.h"
#include "net_host_test_util.h"
#include "net_test_util.h"
#include "os/os_init.h"
#include "support/test_arena.h"

namespace {

TEST(NetHost, steering_reads_one_byte_of_the_connection_id) {
    struct Case {
        std::vector<u8> bytes;
        u32 slots, slot;
    } cases[] = {
        {{0x41, 7, 0}, 4, 3},                 // short header: byte 1
        {{0x41, 7}, 8, 7},                    //
        {{0x05, 2}, 4, 2},                    // a carrier packet's id also starts at byte 1
        {{0xC0, 0, 0, 0, 1, 8, 6, 1}, 4, 2},  // long header: byte 6
        {{0xC0, 0, 0, 0, 1, 8}, 4, 0},        // too short for byte 6
        {{0x41}, 4, 0},                       // too short for byte 1
        {{}, 4, 0},                           // empty
        {{0x41, 255}, 256, 255},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(net_host_steer(k.bytes.data(), (u32)k.bytes.size(), k.slots), k.slot);
    }
}

// Sixteen clients through each mode: all connect over the one port, the shared counter counts
// them once, more than one slot admits sessions (their Initials go by the client's random id),
// each server connection's ids begin with its slot, and every client's messages arrive at the
// slot that holds its session.
TEST(NetHost, clients_connect_through_each_mode_and_stay_on_their_slot) {
    struct Case {
        u32 mode;
        const char* name;
    } cases[] = {
        {NET_HOST_KERNEL_STEERED, "kernel-steered"},
        {NET_HOST_PEER_SOCKETS, "peer sockets"},
        {NET_HOST_RSS_SOCKETS, "RSS sockets"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        HostRig rig(k.mode);
        ASSERT_EQ(rig.host.mode, k.mode);
        EXPECT_STREQ(net_host_mode_name(rig.host.mode), k.name);
        EXPECT_EQ(rig.host.slot_count, 4u);
        const u32 count = 16;
        // Four at a time: an endpoint holds at most four unauthenticated sessions per address.
        for (u32 i = 0; i < count; i += 4) {
            for (u32 j = 0; j < 4; j++) rig.add_client();
            for (u32 t = 0; t < 3000 && !rig.all_open(); t++) rig.tick();
            ASSERT_TRUE(rig.all_open());
        }
        EXPECT_EQ(rig.host.session_count.load(), count);

        u32 sessions = 0;
        std::set<u32> used;
        for (u32 slot = 0; slot < 4; slot++) {
            NetEndpoint* e = net_host_endpoint(&rig.host, slot);
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->identity, rig.cert->current) << "every slot serves the manager's identity";
            for (u32 c = 0; c < e->server.conn_count; c++) {
                const QuicConn* q = e->server.conns[c];
                for (const QuicLocalCid& id : q->local_cids) {
                    if (id.active) {
                        EXPECT_EQ(id.cid.id[0], slot);
                    }
                }
            }
            sessions += e->admitted;
            if (e->admitted) used.insert(slot);
        }
        EXPECT_EQ(net_host_endpoint(&rig.host, 4), nullptr);
        u32 peers = 0;
        for (u32 slot = 0; slot < 4; slot++) peers += rig.host.slots[slot].peer_count;
        EXPECT_EQ(peers, k.mode == NET_HOST_PEER_SOCKETS ? count : 0u) << "one peer socket per open session";
        if (k.mode == NET_HOST_RSS_SOCKETS) {
            EXPECT_EQ(rig.host.rss_count, os_cpu_count() > 4 ? os_cpu_count() : 4u);
            for (u32 slot = 0; slot < 4; slot++) EXPECT_EQ(rig.host.slots[slot].rss_socket, rig.host.rss[slot]);
        }
        EXPECT_EQ(sessions, count);
        // RSS sockets keep an Initial on the slot that read it, and the kernel prefers the socket
        // pinned to the CPU the datagram arrived on: from one sending thread that is one slot.
        if (k.mode != NET_HOST_RSS_SOCKETS) {
            EXPECT_GE(used.size(), 2u) << "sixteen connections all admitted by one slot";
        }

        // One message from each client; each arrives at the slot its connection ids name.
        for (u32 i = 0; i < count; i++) {
            NetEndpoint* c = &rig.clients[i]->endpoint;
            u8 msg[4] = {(u8)i, 1, 2, 3};
            ASSERT_EQ(net_session_send(c, c->main_session, 0, msg, sizeof msg, 1), 1);
        }
        std::vector<i32> arrived(count, -1);
        for (u32 t = 0; t < 2000; t++) {
            rig.tick();
            for (u32 slot = 0; slot < 4; slot++) {
                NetMessage m;
                while (net_endpoint_recv(net_host_endpoint(&rig.host, slot), &m)) {
                    ASSERT_EQ(m.length, 4u);
                    arrived[m.data[0]] = (i32)slot;
                }
            }
            bool all = true;
            for (i32 a : arrived) all = all && a >= 0;
            if (all) break;
        }
        for (u32 i = 0; i < count; i++) {
            const NetSession* s = net_session_get(&rig.clients[i]->endpoint, rig.clients[i]->endpoint.main_session);
            ASSERT_NE(s, nullptr);
            u32 slot = s->quic->peer_cids[s->quic->peer_cid_index].cid.id[0];
            EXPECT_EQ(arrived[i], (i32)slot) << "client " << i;
        }
    }
}

// A short-header datagram whose byte 1 is 7 belongs to slot 3 of 4: whichever slot reads it, it is
// handed to slot 3's endpoint (forwarded in the next pass when another slot read it).
TEST(NetHost, datagrams_reach_the_slot_their_byte_names_in_every_mode) {
    for (u32 mode : {NET_HOST_KERNEL_STEERED, NET_HOST_PEER_SOCKETS, NET_HOST_RSS_SOCKETS}) {
        SCOPED_TRACE(net_host_mode_name(mode));
        HostRig rig((u32)mode);
        ASSERT_EQ(rig.host.mode, (u32)mode);
        NetUdpSocket udp;
        NetSocket sender;
        OsNetSocketDesc sd = {};
        sd.local = net_test_addr("127.0.0.1", 0);
        ASSERT_TRUE(net_udp_socket_open(&udp, &sd, rig.arena.get(), &sender));
        for (u32 target = 0; target < 4; target++) {
            u64 before[4];
            for (u32 s = 0; s < 4; s++) before[s] = rig.host.slots[s].delivered;
            u8 datagram[32] = {0x41, (u8)(target + 4)};
            ASSERT_EQ(net_test_send(&sender, rig.host.local_address, datagram, sizeof datagram), 1u);
            u64 after[4] = {};
            for (u32 t = 0; t < 200; t++) {
                rig.tick();
                for (u32 s = 0; s < 4; s++) after[s] = rig.host.slots[s].delivered - before[s];
                if (after[target]) break;
            }
            if (mode == NET_HOST_KERNEL_STEERED) {
                // The kernel hands it to the slot's own socket: nothing to count, the socket tells.
                continue;
            }
            for (u32 s = 0; s < 4; s++) EXPECT_EQ(after[s], s == target ? 1u : 0u) << "target " << target;
        }
        for (u32 s = 0; s < 4; s++) EXPECT_EQ(rig.host.slots[s].forward.drops, 0u);
        net_udp_socket_close(&udp);
    }
}

// The host's own passes on four lanes with a slot count of 0: one slot per lane, every slot's
// endpoint run once per pass whichever lane claims it, clients connected through any slot.
TEST(NetHost, passes_on_four_lanes_run_every_slot_once) {
    static HostRig* rig;
    static std::atomic<u32> done, bad_passes;
    done = bad_passes = 0;
    lane_test::run_lanes(4, [](u32 lane) {
        if (lane == 0) {
            rig = new HostRig(NET_HOST_PEER_SOCKETS, 0);
            for (u32 i = 0; i < 4; i++) rig->add_client();
        }
        LANE_SYNC();
        for (u32 t = 0; t < 3000 && !done; t++) {
            net_host_update(&rig->host, rig->now);
            if (lane == 0) {
                for (u32 i = 0; i < rig->host.slot_count; i++) {
                    if (rig->host.endpoints[i].now_us != rig->now) bad_passes++;
                }
                for (HostRig::Client* c : rig->clients) net_endpoint_update(&c->endpoint, rig->now);
            }
            LANE_SYNC();
            net_host_flush(&rig->host, rig->now);
            if (lane == 0) {
                for (HostRig::Client* c : rig->clients) net_endpoint_flush(&c->endpoint, rig->now);
                rig->now += 1000;
                if (rig->all_open()) done = 1;
            }
            LANE_SYNC();
        }
        LANE_SYNC();
    });
    EXPECT_EQ(rig->host.slot_count, 4u);
    EXPECT_EQ(done.load(), 1u);
    EXPECT_EQ(bad_passes.load(), 0u);
    EXPECT_EQ(rig->host.session_count.load(), 4u);
    delete rig;
}

TEST(NetHost, slot_count_is_clamped_and_one_slot_needs_no_gather) {
    {
        HostRig rig(0, 1);
        EXPECT_EQ(rig.host.mode, (u32)NET_HOST_KERNEL_STEERED);
        EXPECT_EQ(rig.host.gather, nullptr);
        rig.add_client();
        for (u32 t = 0; t < 2000 && !rig.all_open(); t++) rig.tick();
        EXPECT_TRUE(rig.all_open());
    }
    HostRig many(0, 300);
    EXPECT_EQ(many.host.slot_count, 256u);
    EXPECT_EQ(many.host.mode, (u32)NET_HOST_KERNEL_STEERED);
}

}  // namespace
