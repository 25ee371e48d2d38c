// ICE for the runtime: the server URL grammar (URLs are outside data), the server list, signalling
// lines that do not fit, and a server and a client runtime each behind a NAT of the in-process
// loopback network joining through the lines the test carries and the in-process TURN server.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "lib/net/net_loopback.h"
#include "lib/net/net_session.h"
#include "lib/net/net_turn_server.h"
#include "net_runtime_rig.h"
#include "support/test_arena.h"
#include "support/test_log_capture.h"

using namespace net_runtime_test;

namespace {

TEST(NetRuntimeIce, urls_parse_by_the_grammar_and_everything_else_is_refused) {
    struct Case {
        const char* url;
        u32 ok;
        u32 kind, transport;
        u16 port;
        const char* host;
    };
    const u32 S = NET_ICE_SERVER_STUN, T = NET_ICE_SERVER_TURN;
    const u32 UDP = NET_ICE_TRANSPORT_UDP, TCP = NET_ICE_TRANSPORT_TCP, TLS = NET_ICE_TRANSPORT_TLS;
    const std::string host253(253, 'h'), host254(254, 'h');
    // Named strings, because the table keeps only their c_str pointers and temporaries would be
    // gone by the time it is read. Hosts of 253 and 254 characters sit on either side of the
    // length limit.
    const std::string at253 = "stun:" + host253, at254 = "stun:" + host254;
    // Without a port, stun and turn get 3478 and turns gets 5349; without a transport, turns means
    // TLS and the others UDP. Brackets around an IPv6 host are not part of the result. In refused
    // rows the remaining fields are placeholders that the loop does not look at.
    const Case cases[] = {
        {"stun:stun.example.org", 1, S, UDP, 3478, "stun.example.org"},
        {"stun:stun.example.org:3479", 1, S, UDP, 3479, "stun.example.org"},
        {"turn:10.0.0.1", 1, T, UDP, 3478, "10.0.0.1"},
        {"turn:10.0.0.1:65535?transport=tcp", 1, T, TCP, 65535, "10.0.0.1"},
        {"turn:10.0.0.1?transport=udp", 1, T, UDP, 3478, "10.0.0.1"},
        {"turns:relay.example.org", 1, T, TLS, 5349, "relay.example.org"},
        {"turns:relay.example.org:443?transport=tcp", 1, T, TLS, 443, "relay.example.org"},
        {"turn:[2001:db8::1]", 1, T, UDP, 3478, "2001:db8::1"},
        {"turn:[2001:db8::1]:3480", 1, T, UDP, 3480, "2001:db8::1"},
        {at253.c_str(), 1, S, UDP, 3478, host253.c_str()},
        {"turns:relay.example.org?transport=udp", 0, 0, 0, 0, nullptr},
        {"stun:stun.example.org?transport=tcp", 0, 0, 0, 0, nullptr},
        {"stun:stun.example.org?transport=sctp", 0, 0, 0, 0, nullptr},
        {"stun:stun.example.org?", 0, 0, 0, 0, nullptr},
        {at254.c_str(), 0, 0, 0, 0, nullptr},
        {"stun:", 0, 0, 0, 0, nullptr},
        {"stun::3478", 0, 0, 0, 0, nullptr},
        {"stun:h:0", 0, 0, 0, 0, nullptr},
        {"stun:h:65536", 0, 0, 0, 0, nullptr},
        {"stun:h:034780", 0, 0, 0, 0, nullptr},
        {"stun:h:", 0, 0, 0, 0, nullptr},
        {"stun:h:34x", 0, 0, 0, 0, nullptr},
        {"turn:[2001:db8::1", 0, 0, 0, 0, nullptr},
        {"turn:[2001:db8::1]x", 0, 0, 0, 0, nullptr},
        {"turn:[]:3478", 0, 0, 0, 0, nullptr},
        {"http://stun.example.org", 0, 0, 0, 0, nullptr},
        {"STUN:stun.example.org", 0, 0, 0, 0, nullptr},
        {"", 0, 0, 0, 0, nullptr},
        {nullptr, 0, 0, 0, 0, nullptr},
    };
    for (const Case& c : cases) {
        NetcodeIceServer e = {};
        const char* host = nullptr;
        u32 host_length = 0;
        // The null URL is a case of its own and needs a printable name for the failure message.
        const char* name = c.url ? c.url : "(null)";
        ASSERT_EQ(netcode_ice_parse_url(c.url, &e, &host, &host_length), c.ok) << name;
        if (!c.ok) continue;
        EXPECT_EQ(e.kind, c.kind) << name;
        EXPECT_EQ(e.transport, c.transport) << name;
        EXPECT_EQ(e.port, c.port) << name;
        // The host is a pointer into the URL plus a length, with no terminator of its own, so it
        // has to be compared by length.
        EXPECT_EQ(std::string(host, host_length), c.host) << name;
    }
    // Every cut of the accepted URLs, and every one with a byte replaced, parses or is refused with
    // its host inside the text (ASan watches the reads).
    for (const Case& c : cases) {
        if (!c.ok) continue;
        const std::string url = c.url;
        for (size_t n = 0; n <= url.size(); n++) {
            // The zero character stands for a plain cut. The others replace the byte at n and keep
            // the rest: with "stun:h", n = 5 and ':' the text becomes "stun::".
            for (char replaced : {'\0', ':', '?', ']', '9'}) {
                std::string cut = url.substr(0, n);
                if (replaced && n < url.size()) cut += replaced + url.substr(n + 1);
                NetcodeIceServer e = {};
                const char* host = nullptr;
                u32 host_length = 0;
                if (!netcode_ice_parse_url(cut.c_str(), &e, &host, &host_length)) continue;
                // The host must start and end within the text that was parsed. The pointer refers
                // to cut, so the check has to come before that string is destroyed.
                EXPECT_GE(host, cut.c_str()) << cut;
                EXPECT_LE(host + host_length, cut.c_str() + cut.size()) << cut;
                EXPECT_GT(e.port, 0u) << cut;
            }
        }
    }
}

TEST(NetRuntimeIce, a_server_is_kept_once_with_its_newest_credentials_and_a_fifth_is_refused) {
    Runtime r;
    ASSERT_TRUE(r.start(r.desc(NETCODE_SERVER)));
    const std::string long_user(300, 'u');
    // Five entries leave three servers. The first and third are the same one, as a missing port
    // means 3478, so the later credentials replace the earlier ones. The ftp URL is refused, and
    // TCP to the same host counts as a separate server.
    const NetcodeIceServerText first[] = {
        {"turn:192.0.2.1", "old", "old-secret"},
        {"ftp:192.0.2.1", "u", "p"},
        {"turn:192.0.2.1:3478", long_user.c_str(), "new-secret"},
        {"turn:192.0.2.1?transport=tcp", "u", "p"},
        {"stun:192.0.2.1", nullptr, nullptr},
    };
    {
        TestLogCapture log;
        // The result is 0 as soon as one entry is refused, but the good entries before and after
        // it are still kept.
        EXPECT_EQ(netcode_ice_servers(r.rt, first, 5), 0u);
        EXPECT_TRUE(has_line(log, "netcode: 'ftp:192.0.2.1' is not a stun:, turn: or turns: URL"));
    }
    ASSERT_EQ(r.rt->ice_server_count, 3u);
    const NetcodeIceServer* turn = &r.rt->ice_servers[0];
    // The name of 300 characters is stored cut to 256. The servers keep the order in which they
    // were first seen, so the updated one is still at index 0.
    EXPECT_EQ(std::string(turn->username), long_user.substr(0, 256));
    EXPECT_STREQ(turn->credential, "new-secret");
    EXPECT_EQ(r.rt->ice_servers[1].transport, (u32)NET_ICE_TRANSPORT_TCP);
    EXPECT_STREQ(r.rt->ice_servers[2].username, "");
    const NetcodeIceServerText more[] = {
        {"turns:192.0.2.1", "u", "p"},
        {"stun:192.0.2.9", "u", "p"},
        {"stun:192.0.2.1", "again", ""},
    };
    TestLogCapture log;
    EXPECT_EQ(netcode_ice_servers(r.rt, more, 3), 0u);
    EXPECT_TRUE(has_line(log, "netcode: more than 4 ICE servers"));
    EXPECT_EQ(r.rt->ice_server_count, 4u);
    EXPECT_STREQ(r.rt->ice_servers[2].username, "again");
    // Without an agent nothing asks for ICE: accepting is refused.
    EXPECT_EQ(netcode_ice_accept(r.rt), -1);
    EXPECT_EQ(log.last(), "netcode_ice_accept: no ICE endpoint (a server with ice_peers, once it is RUNNING)");
    char text[64];
    // Without an agent there is nothing to fetch or to deliver, so polling returns no bytes, the
    // peer pointer may be null, and a well-formed line is turned down.
    EXPECT_EQ(netcode_ice_poll_signal(r.rt, nullptr, text, sizeof text), 0u);
    EXPECT_EQ(netcode_ice_signal(r.rt, -1, "end-of-candidates", 17), 0);
}

TEST(NetRuntimeIce, a_server_whose_ice_does_not_start_fails_with_no_host_socket_left) {
    // The port held by a socket of ours, so ICE cannot have it; and a given socket that coalesces
    // what it receives, which cannot carry ICE.
    NetUdpSocket holder;
    NetSocket held;
    OsNetSocketDesc hd = {};
    // Port 0 lets the system pick a free port, which is read back below. This avoids relying on a
    // fixed port being free on the test machine.
    hd.local = rig_address("0.0.0.0", 0);
    TestArena arena;
    ASSERT_TRUE(net_udp_socket_open(&holder, &hd, arena.get(), &held));
    const u16 busy = held.local_address.port;
    NetSocket coalescing = {};
    // A receive size above zero is what marks the socket as coalescing. The struct is otherwise
    // empty apart from its address, as it is refused before it is used for traffic.
    coalescing.receive_size = 65536;
    coalescing.local_address = rig_address("10.0.0.2", 7777);
    struct Case {
        const char* name;
        u16 port;
        const NetSocket* given;
        const char* first;  // the line before the server's own
    };
    const std::string busy_line = "netcode: no UDP socket for ICE on port " + std::to_string(busy);
    const Case cases[] = {
        {"a held port", busy, nullptr, busy_line.c_str()},
        {"a coalescing socket", 7777, &coalescing, "net ice: the socket must not coalesce"},
    };
    for (const Case& c : cases) {
        Runtime r;
        NetcodeDesc d = r.desc(NETCODE_SERVER);
        d.server.ice_peers = 1;
        d.server.ice_port = c.port;
        d.ice_socket = c.given;
        // start itself succeeds: the sockets are opened later, while frames run, so the failure
        // has to be awaited as a state.
        ASSERT_TRUE(r.start(d)) << c.name;
        TestLogCapture log;
        ASSERT_TRUE(run_until({&r}, [&] { return netcode_state(r.rt) == NETCODE_FAILED; })) << c.name;
        const std::string text = "no ICE socket on UDP port " + std::to_string(c.port);
        EXPECT_EQ(netcode_error(r.rt), text) << c.name;
        EXPECT_EQ(log.last(), "netcode: the server did not open: " + text) << c.name;
        EXPECT_TRUE(has_line(log, c.first)) << c.name;
        // The failed opening must take back what it had set up: no active host, no agent and no
        // UDP socket marked as open.
        EXPECT_EQ(r.rt->host_active, 0) << c.name;
        EXPECT_EQ(r.rt->ice, nullptr) << c.name;
        EXPECT_EQ(r.rt->ice_udp_open, 0u) << c.name;
    }
    // Closed only after the loop, since the first case depends on the port being taken throughout.
    net_udp_socket_close(&holder);
}

TEST(NetRuntimeIce, a_client_joining_over_ice_runs_its_agent_on_a_udp_socket_of_its_own) {
    Runtime server;
    ASSERT_TRUE(server.start(server.desc(NETCODE_SERVER)));
    ASSERT_TRUE(run_until({&server}, [&] { return netcode_state(server.rt) == NETCODE_RUNNING; }));
    const std::vector<u8> ticket = server.ticket(4);
    Runtime client;
    NetcodeDesc cd = client.client_desc(ticket);
    // ICE is asked for without passing a socket, so the runtime has to open a UDP socket itself
    // and ice_udp_open records that it did.
    cd.client.ice = 1;
    TestLogCapture log;
    ASSERT_TRUE(client.start(cd));
    ASSERT_NE(client.rt->ice, nullptr);
    EXPECT_EQ(client.rt->ice_udp_open, 1u);
    const u16 port = client.rt->ice->socket.local_address.port;
    EXPECT_NE(port, 0);
    EXPECT_TRUE(has_line(log, "netcode: ICE on udp " + std::to_string(port) + " (")) << log.last();
    // The number of interface addresses depends on the machine, so the line is matched in two
    // parts around it. A client has one peer, the server it joins.
    EXPECT_TRUE(has_line(log, " interface addresses, 1 peers)"));
    // No signalling line has been carried to the server, so the client can get no further than
    // connecting.
    EXPECT_EQ(netcode_state(client.rt), (u32)NETCODE_CONNECTING);
}

// An in-process network with the STUN/TURN server at 192.0.2.1:3478 (relays on 192.0.2.2) and a
// port behind a NAT of its own for each runtime's ICE socket.
struct IceNet {
    // Everything below is allocated from this arena. A test declares the network before its
    // runtimes, so that they are destroyed first and do not outlive the sockets they use.
    Arena* arena = arena_create_raw(QV_MB(256), 0);
    Allocator alloc;
    NetLoopback net;
    NetTurnServer turn;
    NetLoopbackPort ports[2];
    NetSocket sockets[2];
    // The same setting is used for mapping and filtering on both NATs, so it decides alone whether
    // the two sides can reach each other directly or need the relay.
    IceNet(u32 mapping) {
        arena_allocator(&alloc, arena);
        net_loopback_init(&net, &alloc, 4096);
        NetTurnServerDesc td = {};
        td.address = rig_address("192.0.2.1", 3478);
        td.relay_address = rig_address("192.0.2.2", 0);
        td.realm = {"qv.test", 7};
        td.username = {"u", 1};
        td.password = {"turn-secret", 11};
        net_turn_server_init(&turn, &net, &td, &alloc);
        const char* publics[2] = {"203.0.113.1", "198.51.100.1"};
        const char* hosts[2] = {"10.0.0.2", "10.1.0.2"};
        for (u32 i = 0; i < 2; i++) {
            NetLoopbackNatDesc nd = {};
            nd.public_address = rig_address(publics[i], 0);
            nd.mapping = mapping;
            nd.filtering = mapping;
            // Both hosts use port 5000 on private addresses of their own. The server's log line
            // about ICE names this inner port, not the one the NAT shows outside.
            const OsNetAddress host = rig_address(hosts[i], 5000);
            net_loopback_bind_nat(&sockets[i], &net, &ports[i], &host, net_loopback_add_nat(&net, &nd));
        }
    }
    // Taken down in reverse order: the TURN server is bound to the network, and both hold memory
    // from the arena, which therefore goes last.
    ~IceNet() {
        net_turn_server_deinit(&turn);
        net_loopback_deinit(&net);
        arena_destroy(arena);
    }
};

// The user and password match those given to the TURN server in IceNet; if they differ, no relay
// can be allocated and the join through it cannot succeed.
const NetcodeIceServerText k_ice_servers[] = {
    {"stun:192.0.2.1", nullptr, nullptr},
    {"turn:192.0.2.1:3478?transport=udp", "u", "turn-secret"},
};

TEST(NetRuntimeIce, a_line_longer_than_the_callers_buffer_is_dropped_and_the_next_one_returned) {
    IceNet net(NET_LOOPBACK_NAT_ENDPOINT);
    Runtime server;
    ASSERT_TRUE(server.start(server.desc(NETCODE_SERVER)));
    ASSERT_TRUE(run_until({&server}, [&] { return netcode_state(server.rt) == NETCODE_RUNNING; }));
    const std::vector<u8> ticket = server.ticket(3);
    Runtime client;
    NetcodeDesc cd = client.client_desc(ticket);
    cd.client.ice = 1;
    cd.ice_socket = &net.sockets[1];
    ASSERT_TRUE(client.start(cd));
    ASSERT_NE(client.rt->ice, nullptr);
    // One frame lets the agent gather its candidates and queue the lines that are polled below.
    client.frame();
    // Without servers the host candidate is all there is: credentials, one candidate, the end.
    TestLogCapture log;
    // Exactly enough for "end-of-candidates": 17 characters and the terminator. The credentials
    // and candidate lines are longer and do not fit.
    char text[18];
    // Starts at a value the call is not expected to write, so the later comparison shows that the
    // peer was really filled in.
    i32 peer = -2;
    // A single call passes over both long lines and returns the third. Stopping at the first one
    // that does not fit would leave the caller stuck on it.
    ASSERT_EQ(netcode_ice_poll_signal(client.rt, &peer, text, sizeof text), 17u);
    EXPECT_STREQ(text, "end-of-candidates");
    EXPECT_EQ(peer, client.rt->ice_peer);
    u32 dropped = 0;
    for (const auto& l : log.lines) {
        dropped += l.message.find("netcode_ice_poll_signal: a ") == 0 &&
                   l.message.find(" byte line does not fit in 18") != std::string::npos;
    }
    EXPECT_EQ(dropped, 2u);
    EXPECT_EQ(netcode_ice_poll_signal(client.rt, &peer, text, 0), 0u);

    // Received lines are the other side's words: what is not a line of ours is refused and changes
    // nothing.
    const std::string fingerprint(64, 'a');
    struct Line {
        const char* name;
        std::string text;
        i32 peer;
    };
    // One row for each way to be refused: text that matches no known line, a known line with a
    // field missing, an rtc line although this client joins over QUIC, and a correct line for a
    // peer number that does not exist.
    const Line refused[] = {
        {"empty", "", -1},
        {"a word", "hello", -1},
        {"End-of-candidates in other case", "End-of-candidates", -1},
        {"credentials without a password", "ice-credentials abcd", -1},
        {"a long line", std::string(300, 'c'), -1},
        {"an rtc line with three fields", "rtc 1 5000 262144", -1},
        {"an rtc line to a QUIC join", "rtc 1 5000 262144 " + fingerprint, -1},
        {"a peer the agent never opened", "end-of-candidates", client.rt->ice_peer + 7},
    };
    for (const Line& l : refused) {
        EXPECT_EQ(netcode_ice_signal(client.rt, l.peer, l.text.c_str(), (u32)l.text.size()), 0) << l.name;
    }
    EXPECT_EQ(netcode_state(client.rt), (u32)NETCODE_CONNECTING);
}

TEST(NetRuntimeIce, two_runtimes_behind_nats_join_through_signalling_lines_and_a_turn_relay) {
    struct Carrier {
        const char* name;
        u32 webrtc;
        u32 kind;
    };
    // The same join is run over both carriers, with a new network and new runtimes each time so
    // that nothing is left over from the first.
    const Carrier carriers[] = {{"QUIC", 0, NET_CARRIER_QUIC}, {"WebRTC", 1, NET_CARRIER_RTC}};
    for (const Carrier& carrier : carriers) {
        SCOPED_TRACE(carrier.name);
        // Each NAT uses a different outer port for every destination address and port and lets in
        // only that destination, so the address learnt through STUN is of no use to the other side
        // and the relay has to be used.
        IceNet net(NET_LOOPBACK_NAT_ADDRESS_AND_PORT);
        TestLogCapture log;
        Runtime server;
        NetcodeDesc sd = server.desc(NETCODE_SERVER);
        sd.server.ice_peers = 2;
        sd.ice_socket = &net.sockets[0];
        ASSERT_TRUE(server.start(sd));
        ASSERT_EQ(netcode_ice_servers(server.rt, k_ice_servers, 2), 1u);
        ASSERT_TRUE(run_until({&server}, [&] { return netcode_state(server.rt) == NETCODE_RUNNING; }));
        EXPECT_TRUE(has_line(log, "netcode: ICE on udp 5000 (1 interface addresses, 2 peers)"));
        ASSERT_NE(server.rt->ice_endpoint, nullptr);
        EXPECT_EQ(server.rt->endpoints[server.rt->ice_index], server.rt->ice_endpoint);
        // Only possible once the server is RUNNING, as the ICE endpoint does not exist before. The
        // number returned names this client in all later signalling calls on the server.
        const i32 peer = netcode_ice_accept(server.rt);
        ASSERT_GE(peer, 0);
        std::vector<EcsEntity> ghosts;
        for (u32 i = 0; i < 4; i++) ghosts.push_back(server.spawn(i % 2, 4.0f * i));

        const std::vector<u8> ticket = server.ticket(21);
        Runtime client;
        NetcodeDesc cd = client.client_desc(ticket);
        cd.client.ice = 1;
        cd.client.webrtc = carrier.webrtc;
        cd.ice_socket = &net.sockets[1];
        ASSERT_TRUE(client.start(cd));
        ASSERT_EQ(netcode_ice_servers(client.rt, k_ice_servers, 2), 1u);
        // The game's channel: every line either side produces reaches the other.
        u32 lines = 0;
        auto carry = [&] {
            char text[256];
            i32 from;
            // Reads until the queue is empty, since several lines can be ready in one round. The
            // server's lines carry the peer they are meant for, while the client has a single peer
            // and takes -1.
            while (netcode_ice_poll_signal(server.rt, &from, text, sizeof text)) {
                EXPECT_EQ(from, peer);
                EXPECT_EQ(netcode_ice_signal(client.rt, -1, text, (u32)strlen(text)), 1) << text;
                lines++;
            }
            while (netcode_ice_poll_signal(client.rt, &from, text, sizeof text)) {
                EXPECT_EQ(netcode_ice_signal(server.rt, peer, text, (u32)strlen(text)), 1) << text;
                lines++;
            }
            // The TURN server has no thread of its own and moves on only when called, with the
            // time in microseconds. It is therefore driven here, once in each round of waiting.
            net_turn_server_update(&net.turn, os_now_ns() / 1000);
        };
        ASSERT_TRUE(run_until({&server, &client}, [&] {
            carry();
            // Data flows on the first valid pair; the path is the nominated one, a little later.
            NetIcePath a, b;
            return server.rt->joined == 1 && client_holds(server, client, ghosts) &&
                   netcode_ice_peer_path(client.rt, -1, &a) && a.kind && netcode_ice_peer_path(server.rt, peer, &b) &&
                   b.kind;
        })) << netcode_error(client.rt);
        // Each side sends at least its credentials, one candidate and the end line, so a complete
        // exchange has 6 lines or more.
        EXPECT_GT(lines, 4u);
        EXPECT_EQ(server.rt->conn_players[0], 21u);
        // Both NATs map per destination: only a relay joins them, one side's own TURN allocation (the
        // other side sees the peer's relay).
        NetIcePath ends[2];
        ASSERT_EQ(netcode_ice_peer_path(client.rt, -1, &ends[0]), 1u);
        ASSERT_EQ(netcode_ice_peer_path(server.rt, peer, &ends[1]), 1u);
        for (const NetIcePath& p : ends) {
            EXPECT_TRUE(p.kind == NET_ICE_PATH_TURN_UDP || p.kind == NET_ICE_PATH_PEER_RELAY) << p.kind;
        }
        // At least one side must be using its own allocation. If both only saw a peer's relay,
        // there would be no relay for them to see.
        EXPECT_TRUE(ends[0].kind == NET_ICE_PATH_TURN_UDP || ends[1].kind == NET_ICE_PATH_TURN_UDP);
        char text[2048];
        EXPECT_GT(netcode_ice_describe(server.rt, peer, text, sizeof text), 0u);

        // The log has been captured since before the server started, so this covers the whole
        // join: the TURN password must not appear in any line.
        for (const auto& l : log.lines) EXPECT_EQ(l.message.find("turn-secret"), std::string::npos) << l.message;
        const NetEndpoint* e = &client.rt->client_endpoint;
        // The low 16 bits of the session number are the slot. Slots are stored in blocks, so the
        // division picks the block and the remainder the place in it.
        const u32 slot = e->main_session & 0xFFFF;
        // Confirms that the client's main session really uses the carrier asked for, since a join
        // over the other one would pass every check above.
        EXPECT_EQ(e->blocks[slot / NET_SLOT_BLOCK][slot % NET_SLOT_BLOCK].carrier, carrier.kind);
    }
}

}  // namespace
