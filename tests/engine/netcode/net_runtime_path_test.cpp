// Platform transport paths of the runtime. This platform has no transport of its own, so a test
// path stands in for one: datagrams over the in-process loopback network, and a player check that
// compares the user data a ticket sealed with the player the "transport" knows at that address.
// Slots attached and detached, a client runtime joining through a path, a player refused by the
// check, and a detached path's players told why.
#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <string>

#include "lib/net/net_loopback.h"
#include "net_runtime_rig.h"

using namespace net_runtime_test;

namespace {

std::string path_key(const OsNetAddress& a) {
    return std::string((const char*)a.address, 4) + ":" + std::to_string(a.port);
}

// One end of the test transport: a loopback port. A client's end reaches the server's end whatever
// address its endpoint names, and what comes back comes from that name (as a platform session
// names its host by the platform's own id).
struct TestPathEnd {
    NetSocket port;
    u32 to_server;
    OsNetAddress server;
    OsNetAddress named;
    static u32 recv(void* context, NetDatagram* records, u32 count) {
        TestPathEnd* e = (TestPathEnd*)context;
        const u32 n = e->port.recv(e->port.context, records, count);
        for (u32 i = 0; e->to_server && i < n; i++) records[i].peer = e->named;
        return n;
    }
    static u32 send(void* context, NetDatagram* records, u32 count) {
        TestPathEnd* e = (TestPathEnd*)context;
        for (u32 i = 0; e->to_server && i < count; i++) {
            e->named = records[i].peer;
            records[i].peer = e->server;
        }
        return e->port.send(e->port.context, records, count);
    }
};

// The test transport: one loopback port per side; the players it knows by their addresses.
struct TestTransport {
    Arena* arena = arena_create_raw(QV_MB(64), 0);
    Allocator alloc;
    NetLoopback net;
    NetLoopbackPort ports[3];
    NetSocket sockets[3];
    TestPathEnd ends[3];
    std::map<std::string, std::string> players;  // address -> who the platform says is there
    u32 pumps = 0;
    u32 checks = 0;
    TestTransport() {
        arena_allocator(&alloc, arena);
        net_loopback_init(&net, &alloc, 4096);
        const char* addresses[3] = {"10.9.0.1", "10.9.0.2", "10.9.0.3"};
        for (u32 i = 0; i < 3; i++) {
            const OsNetAddress a = rig_address(addresses[i], (u16)(7000 + i));
            net_loopback_bind(&sockets[i], &net, &ports[i], &a);
            ends[i] = {sockets[i], i != 0, rig_address("10.9.0.1", 7000), {}};
        }
    }
    ~TestTransport() {
        net_loopback_deinit(&net);
        arena_destroy(arena);
    }
    static u32 verify(void* user, const OsNetAddress* peer, const u8* user_data, u32 length) {
        TestTransport* t = (TestTransport*)user;
        t->checks++;
        auto known = t->players.find(path_key(*peer));
        if (known == t->players.end() || length != 64) return 0;
        return memcmp(user_data, known->second.c_str(), known->second.size() + 1) == 0;
    }
    static void pump(void* user, u64) { ((TestTransport*)user)->pumps++; }
    NetcodePath path(u32 side) {
        NetcodePath p = {};
        p.socket = sockets[side];
        p.socket.context = &ends[side];
        p.socket.recv = TestPathEnd::recv;
        p.socket.send = TestPathEnd::send;
        p.verify = verify;
        p.pump = pump;
        p.user = this;
        return p;
    }
};

// A ticket whose token carries who the player is on the platform.
std::vector<u8> path_ticket(Runtime& server, u64 player, const std::string& who) {
    std::vector<u8> out(1024);
    NetcodeTicketRequest request = {};
    request.player_id = player;
    request.host = "10.9.0.1";
    request.user_data = (const u8*)who.c_str();
    request.user_data_len = (u32)who.size() + 1;
    out.resize(netcode_ticket_write(server.rt, &request, out.data(), (u32)out.size()));
    return out;
}

TEST(NetRuntimePath, slots_are_attached_while_the_server_runs_and_reused_after_a_detach) {
    TestTransport t;
    Runtime server;
    NetcodeDesc d = server.desc(NETCODE_SERVER);
    d.server.paths = 2;
    ASSERT_TRUE(server.start(d));
    const NetcodePath p = t.path(0);
    {
        TestLogCapture log;
        EXPECT_EQ(netcode_path_attach(server.rt, &p), -1);
        EXPECT_EQ(log.last(), "netcode_path_attach: a server or host once it is RUNNING");
    }
    ASSERT_TRUE(run_until({&server}, [&] { return netcode_state(server.rt) == NETCODE_RUNNING; }));
    // Host endpoints first, then one endpoint per slot.
    ASSERT_EQ(server.rt->endpoint_count, server.rt->host.slot_count + 2);
    for (u32 i = 0; i < 2; i++) {
        const NetcodePathSlot* slot = &server.rt->path_slots[i];
        EXPECT_EQ(slot->endpoint_index, server.rt->host.slot_count + i);
        EXPECT_EQ(server.rt->endpoints[slot->endpoint_index], slot->endpoint);
    }
    EXPECT_EQ(netcode_path_attach(server.rt, &p), 0);
    EXPECT_EQ(netcode_path_attach(server.rt, &p), 1);
    {
        TestLogCapture log;
        EXPECT_EQ(netcode_path_attach(server.rt, &p), -1);
        EXPECT_EQ(log.last(), "netcode_path_attach: every kept path slot is in use (NetcodeServerOptions.paths 2)");
    }
    netcode_path_detach(server.rt, 0);
    EXPECT_EQ(server.rt->path_slots[0].in_use, 0u);
    EXPECT_EQ(server.rt->path_slots[0].path.user, nullptr);
    for (u32 ignored : {0u, 2u, 99u}) netcode_path_detach(server.rt, ignored);
    EXPECT_EQ(netcode_path_attach(server.rt, &p), 0);
    EXPECT_EQ(server.rt->path_slots[1].in_use, 1u);
}

TEST(NetRuntimePath, a_client_joins_through_a_path_only_as_the_player_its_ticket_names) {
    TestTransport t;
    TestLogCapture log;
    Runtime server;
    NetcodeDesc d = server.desc(NETCODE_SERVER);
    d.server.paths = 1;
    ASSERT_TRUE(server.start(d));
    ASSERT_TRUE(run_until({&server}, [&] { return netcode_state(server.rt) == NETCODE_RUNNING; }));
    const NetcodePath server_path = t.path(0);
    ASSERT_EQ(netcode_path_attach(server.rt, &server_path), 0);
    std::vector<EcsEntity> ghosts;
    for (u32 i = 0; i < 4; i++) ghosts.push_back(server.spawn(i % 2, 4.0f * i));
    t.players[path_key(rig_address("10.9.0.2", 7001))] = "store-user-7";
    t.players[path_key(rig_address("10.9.0.3", 7002))] = "store-user-8";

    // The platform's player 7 with a ticket minted for them.
    const std::vector<u8> ticket = path_ticket(server, 7, "store-user-7");
    Runtime client;
    NetcodeDesc cd = client.client_desc(ticket);
    const NetcodePath client_path = t.path(1);
    cd.client.path = &client_path;
    ASSERT_TRUE(client.start(cd));
    ASSERT_TRUE(run_until({&server, &client}, [&] { return client_holds(server, client, ghosts); }))
        << netcode_error(client.rt);
    EXPECT_EQ(server.rt->joined, 1u);
    EXPECT_EQ(server.rt->conn_players[0], 7u);
    EXPECT_GT(t.pumps, 0u);
    EXPECT_EQ(t.checks, 1u);
    u32 row_endpoint = 0, session = 0;
    ASSERT_TRUE(net_link_connection(server.rt->link, 0, &row_endpoint, &session));
    EXPECT_EQ(row_endpoint, server.rt->path_slots[0].endpoint_index);

    // The platform's player 8 holding player 7's ticket (another ticket minted for 7) is turned away.
    const std::vector<u8> borrowed = path_ticket(server, 9, "store-user-7");
    Runtime impostor;
    NetcodeDesc id = impostor.client_desc(borrowed);
    const NetcodePath impostor_path = t.path(2);
    id.client.path = &impostor_path;
    ASSERT_TRUE(impostor.start(id));
    ASSERT_TRUE(run_until({&server, &client, &impostor}, [&] { return netcode_state(impostor.rt) == NETCODE_FAILED; }));
    EXPECT_STREQ(netcode_error(impostor.rt), "not the ticket's player");
    EXPECT_TRUE(has_line(log, "netcode: a connection on platform path 0 is not the player its ticket was minted for"));
    EXPECT_EQ(server.rt->joined, 1u);

    // The transport closes: its players learn why, and what still arrives for the slot is dropped.
    netcode_path_detach(server.rt, 0);
    ASSERT_TRUE(run_until({&server, &client}, [&] { return netcode_state(client.rt) == NETCODE_FAILED; }));
    EXPECT_STREQ(netcode_error(client.rt), "the platform transport closed");
    const u8 stray[32] = {0x40};
    NetDatagram dg = {};
    dg.peer = rig_address("10.9.0.1", 7000);
    dg.data = (u8*)stray;
    dg.length = dg.capacity = sizeof stray;
    EXPECT_EQ(t.sockets[1].send(t.sockets[1].context, &dg, 1), 1u);
    ASSERT_TRUE(run_until({&server}, [&] { return server.rt->joined == 0; }));
    for (u32 f = 0; f < 3; f++) server.frame();
    EXPECT_EQ(netcode_state(server.rt), (u32)NETCODE_RUNNING);
}

}  // namespace
