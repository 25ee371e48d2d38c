// The ICE transport against coturn, an independent STUN/TURN server, on 127.0.0.1: two relay-only
// peers on real UDP sockets reach each other through TURN over UDP, TCP and TLS (the test CA in
// the trust store, verification on): allocation with long-term credentials, permissions, a channel
// on the selected pair, a refresh, and data both ways; tshark decodes the UDP rows without a
// malformed item. Runs under the label "interop".
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../quic/quic_interop_util.h"
#include "lib/net/net_ice.h"
#include "net_netns_util.h"
#include "net_test_util.h"
#include "os/tls_test_certs.h"
#include "support/test_arena.h"

namespace {

struct CoturnSide {
    NetUdpSocket udp;
    NetSocket udp_socket;
    NetIce ice;
    NetSocket socket;
    i32 peer = -1;
    OsNetAddress peer_address;
    std::vector<std::string> received;
};

struct Coturn {
    int pid = 0;
    int port = 0;
    std::string dir;
    bool start() {
        TestCerts* certs = shared_test_certs();
        if (!certs || !interop_have("turnserver")) return false;
        dir = quic_test_temp_dir();
        // Below the kernel's ephemeral ports (32768 up): a socket another test opened meanwhile
        // could hold one of those, and coturn then keeps failing to bind its UDP listener.
        port = 21000 + (int)(getpid() % 5800) * 2;
        std::string cmd = "timeout 60 turnserver -n --listening-ip=127.0.0.1 --relay-ip=127.0.0.1 --listening-port=" +
                          std::to_string(port) + " --tls-listening-port=" + std::to_string(port + 1) +
                          " --cert=" + certs->dir + "/leaf.pem --pkey=" + certs->dir +
                          "/leaf.key --lt-cred-mech --user u:p --realm qv.test --no-cli --allow-loopback-peers"
                          " --no-dtls --min-port=49160 --max-port=49999 --log-file=stdout >" +
                          dir + "turn.log 2>&1 & echo $!";
        pid = atoi(quic_test_run(cmd).c_str());
        for (int i = 0; i < 50; i++) {
            if (quic_test_read_file(dir + "turn.log").find("Total General servers") != std::string::npos) break;
            usleep(100000);
        }
        usleep(300000);
        return interop_alive(pid);
    }
    ~Coturn() { interop_stop(pid); }
};

void coturn_side_init(CoturnSide* s, Allocator* a, i32 transport, int port, const NetStreamOps* ops) {
    OsNetSocketDesc sd = {};
    sd.local = net_test_addr("127.0.0.1", 0);
    ASSERT_TRUE(net_udp_socket_open(&s->udp, &sd, a, &s->udp_socket));
    NetIceServerDesc turn = {};
    turn.kind = NET_ICE_SERVER_TURN;
    turn.transport = transport;
    turn.address = net_test_addr("127.0.0.1", (u16)(transport == NET_ICE_TRANSPORT_TLS ? port + 1 : port));
    turn.username = "u";
    turn.username_length = 1;
    turn.password = "p";
    turn.password_length = 1;
    static const char* const hosts[1] = {"localhost"};
    NetIceDesc d = {};
    d.socket = s->udp_socket;
    d.agent.servers = &turn;
    d.agent.server_count = 1;
    d.server_hosts = hosts;
    d.stream_ops = ops;
    ASSERT_TRUE(net_ice_init(&s->ice, &d, a, quic_socket_now()));
    s->socket = net_ice_socket(&s->ice);
}

void coturn_receive(CoturnSide* s) {
    u8 bufs[8][2048];
    NetDatagram recs[8];
    for (u32 k = 0; k < 8; k++) {
        recs[k] = {};
        recs[k].data = bufs[k];
        recs[k].capacity = sizeof bufs[k];
    }
    u32 n = s->socket.recv(s->socket.context, recs, 8);
    for (u32 k = 0; k < n; k++) s->received.emplace_back((const char*)recs[k].data, recs[k].length);
}

// Steps both sides and carries their signalling lines until `done` holds or the time is up.
template <typename Fn>
bool coturn_run(CoturnSide* side, u64 limit_us, Fn done) {
    u64 end = quic_socket_now() + limit_us;
    while (quic_socket_now() < end) {
        for (u32 i = 0; i < 2; i++) {
            net_ice_update(&side[i].ice, quic_socket_now());
            coturn_receive(&side[i]);
            NetIceSignal sig;
            while (net_ice_signal_next(&side[i].ice, &sig)) {
                net_ice_signal_recv(&side[1 - i].ice, (u32)side[1 - i].peer, String{sig.text, sig.length});
            }
        }
        if (done()) return true;
        usleep(2000);
    }
    return false;
}

u32 coturn_path(CoturnSide* s) {
    NetIcePath p;
    net_ice_peer_path(net_ice_core(&s->ice), (u32)s->peer, &p);
    return p.kind;
}

void coturn_send(CoturnSide* s, const std::string& text) {
    NetDatagram d = {};
    d.peer = s->peer_address;
    d.data = (u8*)text.data();
    d.length = (u32)text.size();
    d.capacity = d.length;
    EXPECT_EQ(s->socket.send(s->socket.context, &d, 1), 1u);
}

// One datagram each way over the selected path: side 0 says "to one", side 1 "to zero", and
// each receives exactly the other's within `limit_us`.
void coturn_exchange(CoturnSide* side, u64 limit_us) {
    const std::string to_one = "\x17to one", to_zero = "\x17to zero";
    coturn_send(&side[0], to_one);
    coturn_send(&side[1], to_zero);
    EXPECT_TRUE(coturn_run(side, limit_us, [&] { return !side[0].received.empty() && !side[1].received.empty(); }));
    EXPECT_EQ(side[1].received, std::vector<std::string>{to_one});
    EXPECT_EQ(side[0].received, std::vector<std::string>{to_zero});
}

}  // namespace

TEST(NetInteropTurn, relay_only_peers_meet_through_coturn_over_udp_tcp_and_tls) {
    Coturn coturn;
    if (!coturn.start()) GTEST_SKIP() << "coturn (turnserver) or openssl is not available";
    InteropCapture capture;
    capture.start(coturn.dir, coturn.port);
    NetStreamOps ops;
    net_ice_stream_ops(&ops);
    struct Row {
        i32 transport;
        u32 path;
    };
    const Row rows[] = {{NET_ICE_TRANSPORT_UDP, NET_ICE_PATH_TURN_UDP},
                        {NET_ICE_TRANSPORT_TCP, NET_ICE_PATH_TURN_TCP},
                        {NET_ICE_TRANSPORT_TLS, NET_ICE_PATH_TURN_TLS}};
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "transport " << r.transport);
        TestArena arena;
        CoturnSide side[2];
        for (u32 i = 0; i < 2; i++) coturn_side_init(&side[i], arena.get(), r.transport, coturn.port, &ops);
        ASSERT_TRUE(coturn_run(side, 10000000, [&] {
            return net_ice_core_gathering_done(net_ice_core(&side[0].ice)) &&
                   net_ice_core_gathering_done(net_ice_core(&side[1].ice));
        }));
        for (u32 i = 0; i < 2; i++) {
            const NetIceRelay* relay = &net_ice_core(&side[i].ice)->relays[0];
            ASSERT_EQ(relay->state, (u8)NET_ICE_RELAY_READY) << coturn.dir;
            const u32 options[2] = {i == 0 ? 1u : 0u, 1};
            side[i].peer_address = net_ice_peer_open(&side[i].ice, options, &side[i].peer);
        }
        // Connected, and the selected relayed pair gets a bound channel (permission first).
        ASSERT_TRUE(coturn_run(side, 10000000, [&] {
            NetIceRoute a, b;
            return net_ice_core_peer_route(net_ice_core(&side[0].ice), (u32)side[0].peer, &a) &&
                   net_ice_core_peer_route(net_ice_core(&side[1].ice), (u32)side[1].peer, &b) &&
                   a.kind == NET_ICE_ROUTE_CHANNEL && b.kind == NET_ICE_ROUTE_CHANNEL && coturn_path(&side[0]) != 0 &&
                   coturn_path(&side[1]) != 0;
        }));
        EXPECT_EQ(coturn_path(&side[0]), r.path);
        EXPECT_EQ(coturn_path(&side[1]), r.path);
        coturn_exchange(side, 5000000);
        // A refresh, asked for now, is answered and keeps the allocation.
        NetIceRelay* relay = &net_ice_core(&side[0].ice)->relays[0];
        u64 asked = quic_socket_now();
        relay->next_refresh = asked;
        EXPECT_TRUE(coturn_run(side, 5000000, [&] { return relay->next_refresh > asked + 60000000; }));
        EXPECT_EQ(relay->state, (u8)NET_ICE_RELAY_READY);
        for (CoturnSide& s : side) {
            net_ice_destroy(&s.ice);
            net_udp_socket_close(&s.udp);
        }
    }
    capture.stop("");
    if (capture.on) {
        // The capture's port decoded as STUN/TURN (ChannelData included) rather than QUIC.
        std::string decode =
            "tshark -r " + coturn.dir + "cap.pcapng -d udp.port==" + std::to_string(coturn.port) + ",stun ";
        EXPECT_GT(atoi(quic_test_run(decode + "-Y stun 2>/dev/null | wc -l").c_str()), 10);
        EXPECT_EQ(quic_test_run(decode + "-Y '_ws.malformed || _ws.expert.severity == error' 2>/dev/null"), "");
    }
}

// Host candidates on real sockets need addresses that are not loopback: the test runs itself again
// inside a network namespace of its own (unshare -Urn) with a veth pair carrying 192.0.2.10/24 and
// 198.51.100.10/24, and there two transports on real UDP sockets meet on their host pair.
TEST(NetInteropNetns, host_candidates_on_real_sockets_meet_directly_inside_a_namespace) {
    std::string skip;
    if (!net_netns_inside(&skip)) {
        if (!skip.empty()) GTEST_SKIP() << skip;
        return;
    }
    TestArena arena;
    OsNetAddress locals[8];
    u32 count = os_net_local_addresses(locals, 8);
    ASSERT_GE(count, 2u);
    CoturnSide side[2];
    const char* ips[2] = {"192.0.2.10", "198.51.100.10"};
    for (u32 i = 0; i < 2; i++) {
        OsNetSocketDesc sd = {};
        sd.local = net_test_addr(ips[i], 0);
        ASSERT_TRUE(net_udp_socket_open(&side[i].udp, &sd, arena.get(), &side[i].udp_socket));
        u8 seed[32] = {(u8)i};
        NetIceDesc d = {};
        d.socket = side[i].udp_socket;
        d.agent.addresses = &side[i].udp_socket.local_address;
        d.agent.address_count = 1;
        d.agent.seed = seed;
        ASSERT_TRUE(net_ice_init(&side[i].ice, &d, arena.get(), quic_socket_now()));
        side[i].socket = net_ice_socket(&side[i].ice);
        const u32 options[2] = {i == 0 ? 1u : 0u, 0};
        side[i].peer_address = net_ice_peer_open(&side[i].ice, options, &side[i].peer);
    }
    ASSERT_TRUE(coturn_run(side, 5000000, [&] { return coturn_path(&side[0]) != 0 && coturn_path(&side[1]) != 0; }));
    for (u32 i = 0; i < 2; i++) {
        NetIcePath p;
        net_ice_peer_path(net_ice_core(&side[i].ice), (u32)side[i].peer, &p);
        EXPECT_EQ(p.kind, (u32)NET_ICE_PATH_DIRECT);
        EXPECT_EQ(p.local_type, (u32)NET_ICE_CANDIDATE_HOST);
        EXPECT_EQ(p.remote_type, (u32)NET_ICE_CANDIDATE_HOST);
    }
    coturn_exchange(side, 3000000);
    for (CoturnSide& s : side) {
        net_ice_destroy(&s.ice);
        net_udp_socket_close(&s.udp);
    }
}
