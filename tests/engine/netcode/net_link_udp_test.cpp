// The connection link once over real UDP sockets on 127.0.0.1: a transport host of four endpoints
// (one per slot) with QUIC clients, the link's groups on two lanes. Each connection's row follows
// the endpoint that holds its session, and fragmented snapshots arrive whole.
#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "engine/netcode/net_link.h"
#include "lib/net/net_host_test_util.h"
#include "lib/net/net_session.h"
#include "net_server_test_world.h"
#include "support/test_arena.h"

namespace {

constexpr u32 k_udp_channel = 2;

// The transport host rig (four kernel-steered slots) with a link over its endpoints.
struct UdpLinkRig {
    net_server_test::ServerWorld w;
    HostRig rig{NET_HOST_KERNEL_STEERED, 4};
    NetLink* link = nullptr;
    std::vector<std::vector<u8>> written = std::vector<std::vector<u8>>(4);

    UdpLinkRig() {
        NetEndpoint* endpoints[4];
        for (u32 i = 0; i < 4; i++) endpoints[i] = net_host_endpoint(&rig.host, i);
        NetLinkDesc ld = {};
        ld.channel = k_udp_channel;
        ld.tick_us = 16667;
        ld.mtu = 1100;  // within the QUIC sessions' largest datagram (1167 bytes)
        ld.alloc = &w.alloc;
        ld.write_snapshot = write;
        ld.user = this;
        link = net_link_create(w.server, endpoints, 4, &ld);
    }
    ~UdpLinkRig() { net_link_destroy(link); }
    // 2500 bytes for a ready connection: three fragments of a 1100-byte datagram.
    static u32 write(void* user, NetcodeServer* s, u32 row, u8* buffer, u32 budget) {
        UdpLinkRig* r = (UdpLinkRig*)user;
        if (!s->connections[row].ready || budget < 2500) return 0;
        for (u32 i = 0; i < 2500; i++) buffer[i] = (u8)(i * 13 + row);
        buffer[0] = 1;
        r->written[row].assign(buffer, buffer + 2500);
        s->connections[row].drained = 1;
        return 2500;
    }
    // The rig's tick with the endpoints' events and the link's groups (two lanes) between update
    // and flush.
    void frame() {
        rig.now += 1000;
        net_host_update(&rig.host, rig.now);
        for (HostRig::Client* c : rig.clients) net_endpoint_update(&c->endpoint, rig.now);
        for (u32 i = 0; i < 4; i++) {
            NetEvent ev;
            while (net_endpoint_poll_event(net_host_endpoint(&rig.host, i), &ev)) net_link_session_event(link, i, &ev);
        }
        lane_test::run_lanes(2, [&](u32) {
            net_link_run_receive(link);
            net_link_run_send(link);
        });
        net_host_flush(&rig.host, rig.now);
        for (HostRig::Client* c : rig.clients) net_endpoint_flush(&c->endpoint, rig.now);
    }
};

TEST(NetLinkUdp, clients_over_udp_sockets_join_on_their_endpoints_and_get_fragmented_snapshots) {
    UdpLinkRig rig;
    for (u32 i = 0; i < 3; i++) rig.rig.add_client();
    for (u32 t = 0; t < 3000 && !rig.rig.all_open(); t++) rig.frame();
    ASSERT_TRUE(rig.rig.all_open());
    u8 hello[9] = {4};
    for (u32 i = 0; i < 8; i++) hello[1 + i] = (u8)(rig.w.server->registry_hash >> (8 * i));
    for (HostRig::Client* c : rig.rig.clients) {
        ASSERT_EQ(net_session_send(&c->endpoint, c->endpoint.main_session, k_udp_channel, hello, 9, 1), 1);
    }
    u32 joined = 0;
    std::vector<std::map<u32, std::vector<std::vector<u8>>>> fragments(3);
    for (u32 t = 0; t < 400; t++) {
        rig.frame();
        u32 n;
        net_link_joined(rig.link, &n);
        joined += n;
        for (u32 i = 0; i < 3; i++) {
            NetMessage m;
            while (net_endpoint_recv(&rig.rig.clients[i]->endpoint, &m)) {
                if (m.channel != k_udp_channel || m.length < 5 || m.data[0] != 7) continue;
                fragments[i][m.data[1] | m.data[2] << 8].emplace_back(m.data, m.data + m.length);
            }
        }
    }
    EXPECT_EQ(joined, 3u);
    // Every row sits on the endpoint whose slot holds its session.
    for (u32 r = 0; r < 3; r++) {
        u32 e, s;
        ASSERT_EQ(net_link_connection(rig.link, r, &e, &s), 1u);
        EXPECT_TRUE(net_session_is_open(net_host_endpoint(&rig.rig.host, e), s)) << r;
    }
    // One whole snapshot per client, joined from its fragments.
    for (u32 i = 0; i < 3; i++) {
        u32 complete = 0;
        for (auto& [sequence, parts] : fragments[i]) {
            if (parts.size() != 3) continue;
            std::vector<u8> whole;
            for (u32 j = 0; j < 3; j++) {
                ASSERT_EQ(parts[j][3], j);
                whole.insert(whole.end(), parts[j].begin() + 5, parts[j].end());
            }
            complete++;
            u32 row = whole.size() > 1 ? (u32)((whole[1] + 256 - 13) & 0xFF) : 99;
            ASSERT_LT(row, 3u);
            EXPECT_EQ(whole, rig.written[row]);
        }
        EXPECT_GT(complete, 0u) << "client " << i;
    }
}

}  // namespace
