// The netcode runtime: init's refusals in their order, the roles started, updated and shut down
// (a server on 127.0.0.1 UDP with a client runtime, a host whose own player joins over the
// in-process loopback network, a local host), the phase lists of each role, and opening on free
// ports when the asked ones are held.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "lib/lane_barrier.h"
#include "net_runtime_rig.h"
#include "os/os_net.h"
#include "os/os_tcp.h"
#include "support/test_arena.h"
#include "support/test_log_capture.h"

using namespace net_runtime_test;

namespace {

// Each case takes the rig's valid server descriptor, edits what its name says and starts it.
// Limits come in pairs, one value refused and its neighbour accepted: tick rate 1001 and 1000, net
// interval 17 and 16, 65521 and 65520 connections, 65 and 64 clients.
TEST(NetRuntimeInit, refusals_come_in_order_and_their_limits_pass) {
    struct Case {
        // Printed with each failed check, since all the cases share the same EXPECT lines.
        const char* name;
        std::function<void(NetcodeDesc*, Runtime*)> edit;
        const char* message;  // null: init succeeds
    };
    const Case cases[] = {
        {"role 0", [](NetcodeDesc* d, Runtime*) { d->role = 0; },
         "netcode_init: role, world, registry and alloc are required"},
        {"no registry", [](NetcodeDesc* d, Runtime*) { d->registry = nullptr; },
         "netcode_init: role, world, registry and alloc are required"},
        {"no world", [](NetcodeDesc* d, Runtime*) { d->world = nullptr; },
         "netcode_init: role, world, registry and alloc are required"},
        {"tick rate 1001", [](NetcodeDesc* d, Runtime*) { d->tick_rate = 1001; },
         "netcode_init: tick_rate 1001 outside 1 to 1000 (0 means 60)"},
        {"host on its own world",
         [](NetcodeDesc* d, Runtime*) {
             d->role = NETCODE_HOST;
             // Only the descriptor is changed: the Runtime's own server_world stays null, so its
             // destructor destroys the one shared world once.
             d->server_world = d->world;
         },
         "netcode_init: a host needs its own server_world beside the player's world"},
        {"client without a ticket", [](NetcodeDesc* d, Runtime*) { d->role = NETCODE_CLIENT; },
         "netcode_init: a client needs a join ticket"},
        {"65521 connections", [](NetcodeDesc* d, Runtime*) { d->server.desc.max_connections = 65521; },
         "netcode_init: max_connections 65521 above 65520 (the transport's session ids)"},
        {"local server", [](NetcodeDesc* d, Runtime*) { d->server.local_only = 1; },
         "netcode_init: local_only is a host with no socket: no ICE peers, paths, --clients or --bots"},
        {"net interval 17", [](NetcodeDesc* d, Runtime*) { d->server.net_interval = 17; },
         "netcode_init: net_interval 17 above 16 (a snapshot every 16 ticks at most)"},
        {"65 clients",
         [](NetcodeDesc* d, Runtime*) {
             // Clears the rig's limit of four connections, so that the count checked against 64
             // comes from clients and not from an explicit maximum.
             d->server.desc.max_connections = 0;
             d->clients = 65;
         },
         "netcode_init: --clients 65: the server takes 64 players"},
        {"60 clients and 5 bots",
         [](NetcodeDesc* d, Runtime*) {
             d->server.desc.max_connections = 0;
             // Either number alone is under the limit; the sum, 60 + 5 = 65, is one player too
             // many.
             d->clients = 60;
             d->bots = 5;
         },
         "netcode_init: --clients 60 and --bots 5: the server takes 64 players"},
        {"net interval 16", [](NetcodeDesc* d, Runtime*) { d->server.net_interval = 16; }, nullptr},
        {"64 clients",
         [](NetcodeDesc* d, Runtime*) {
             d->server.desc.max_connections = 0;
             d->clients = 64;
         },
         nullptr},
        {"tick rate 1000", [](NetcodeDesc* d, Runtime*) { d->tick_rate = 1000; }, nullptr},
        {"65520 connections", [](NetcodeDesc* d, Runtime*) { d->server.desc.max_connections = 65520; }, nullptr},
    };
    for (const Case& c : cases) {
        // A fresh runtime for each case, so nothing carries over from the one before. After a
        // refusal rt stays null and the destructor still hands it to netcode_shutdown, which has
        // to accept that.
        Runtime r;
        // Always built for a server, even where the edit then changes the role: desc() makes a
        // second world only when it is asked for a host.
        NetcodeDesc d = r.desc(NETCODE_SERVER);
        c.edit(&d, &r);
        // Opened after the descriptor is made and just before the start, so the errors counted
        // below are those of init.
        TestLogCapture log;
        const bool made = r.start(d);
        EXPECT_EQ(made, c.message == nullptr) << c.name;
        if (c.message) {
            EXPECT_TRUE(has_line(log, c.message)) << c.name << ": " << log.last();
            // Exactly one ERROR line is allowed: init must stop at its first failing check and not
            // go on to report later ones. Each comparison adds 0 or 1 to the count.
            u32 errors = 0;
            for (const auto& l : log.lines) errors += l.level == OS_LOG_ERROR;
            EXPECT_EQ(errors, 1u) << c.name;
        }
    }
}

TEST(NetRuntimeInit, defaults_and_a_failed_client_join_leave_a_usable_runtime) {
    Runtime r;
    NetcodeDesc d = r.desc(NETCODE_SERVER);
    ASSERT_TRUE(r.start(d));
    EXPECT_EQ(r.rt->tick_rate, 60u);
    // 1000000 / 60 is 16666.67, and the whole microseconds are kept.
    EXPECT_EQ(r.rt->tick_us, 16666u);
    EXPECT_EQ(r.rt->channel, 1u);
    // No frame has run yet. Starting a server only prepares it; the other tests step frames until
    // it leaves IDLE.
    EXPECT_EQ(netcode_state(r.rt), (u32)NETCODE_IDLE);
    // Shutting down no runtime must do nothing. The rig's destructor depends on this whenever init
    // was refused or a test has cleared rt itself.
    netcode_shutdown(nullptr);

    Runtime c;
    NetcodeDesc cd = c.desc(NETCODE_CLIENT);
    // The five given bytes are followed by 35 zeros, so the length is plausible but the content
    // does not parse.
    const u8 garbage[40] = {'Q', 'V', 'N', 'C', 9};
    cd.client.ticket = garbage;
    cd.client.ticket_len = sizeof garbage;
    TestLogCapture log;
    // A ticket that is present but malformed does not make init fail, unlike a missing one: the
    // runtime is made, and the failure shows in its state and error text.
    ASSERT_TRUE(c.start(cd));
    EXPECT_EQ(netcode_state(c.rt), (u32)NETCODE_FAILED);
    EXPECT_STREQ(netcode_error(c.rt), "malformed join ticket");
    // A failed client may still be framed by its game; the update must neither crash nor move it
    // out of FAILED.
    c.frame();
    EXPECT_EQ(netcode_state(c.rt), (u32)NETCODE_FAILED);
}

// The expected shape of a role's lists: a and b are the item counts of list 0 and list 1, first_a
// names the first item of list 0 and last_b the last item of list 1.
struct ListShape {
    u32 role;
    u32 local;
    u32 a, b;
    const char* first_a;
    const char* last_b;
};

TEST(NetRuntimePhases, each_role_builds_its_two_lists) {
    const ListShape shapes[] = {
        {NETCODE_SERVER, 0, 7, 29, "host begin", "flush end"},
        {NETCODE_HOST, 0, 23, 30, "host begin", "client flush"},
        {NETCODE_HOST, 1, 23, 30, "host begin", "client flush"},
    };
    for (const ListShape& s : shapes) {
        Runtime r;
        NetcodeDesc d = r.desc(s.role);
        d.server.local_only = s.local;
        ASSERT_TRUE(r.start(d));
        const NetPhaseItem* items;
        // The lists can be read straight after the start; no frame has to run first.
        EXPECT_EQ(netcode_phase_list(r.rt, 0, &items), s.a);
        EXPECT_STREQ(items[0].name, s.first_a);
        // This call points items at list 1, so the checks below read that list and no longer list
        // 0.
        const u32 nb = netcode_phase_list(r.rt, 1, &items);
        EXPECT_EQ(nb, s.b);
        EXPECT_STREQ(items[nb - 1].name, s.last_b);
        EXPECT_STREQ(items[0].name, "prepass");
        // Index 23 holds the same step for all three shapes, although their lists differ in length
        // (29 and 30 items).
        EXPECT_STREQ(items[23].name, "link send begin");
    }
    // A client's list A begins with its receive step and B is its flush alone.
    Runtime server;
    ASSERT_TRUE(server.start(server.desc(NETCODE_SERVER)));
    // The ticket carries the ports the server really has, so the server must have opened before it
    // writes one.
    ASSERT_TRUE(run_until({&server}, [&] { return netcode_state(server.rt) == NETCODE_RUNNING; }));
    std::vector<u8> ticket = server.ticket(7);
    Runtime client;
    NetcodeDesc cd = client.client_desc(ticket);
    ASSERT_TRUE(client.start(cd));
    const NetPhaseItem* items;
    EXPECT_EQ(netcode_phase_list(client.rt, 0, &items), 16u);
    EXPECT_STREQ(items[0].name, "client receive");
    EXPECT_STREQ(items[2].name, "decode");
    EXPECT_EQ(items[2].wide, 1u);
    EXPECT_EQ(netcode_phase_list(client.rt, 1, &items), 1u);
    EXPECT_STREQ(items[0].name, "client flush");
}

TEST(NetRuntimeRoles, a_server_and_a_client_runtime_over_udp_replicate_and_shut_down) {
    Runtime server;
    // Declared before the start and kept to the end of the test, so it holds both the opening
    // lines and the client's disconnect line.
    TestLogCapture log;
    ASSERT_TRUE(server.start(server.desc(NETCODE_SERVER)));
    ASSERT_TRUE(run_until({&server}, [&] { return netcode_state(server.rt) == NETCODE_RUNNING; }));
    EXPECT_TRUE(has_line(log, "netcode: server on udp ")) << log.last();
    EXPECT_TRUE(has_line(log, "with a fingerprinted certificate"));
    std::vector<EcsEntity> ghosts;
    // Types alternate between 0 and 1 and x runs from 0 to 44 in steps of 4, so both registered
    // types are replicated and every ghost lies inside the play space of 256.
    for (u32 i = 0; i < 12; i++) ghosts.push_back(server.spawn(i % 2, 4.0f * i));
    std::vector<u8> ticket = server.ticket(7);
    ASSERT_GT(ticket.size(), 0u);
    Runtime client;
    NetcodeDesc cd = client.client_desc(ticket);
    ASSERT_TRUE(client.start(cd));
    // The ticket names an address and no host name, so the client is connecting from its start,
    // before any frame.
    EXPECT_EQ(netcode_state(client.rt), (u32)NETCODE_CONNECTING);
    // Both runtimes are stepped in the same loop because each needs the other's packets; stepping
    // one alone would only run into the deadline.
    ASSERT_TRUE(run_until({&server, &client}, [&] { return client_holds(server, client, ghosts); }))
        << netcode_error(client.rt);
    EXPECT_EQ(server.rt->joined, 1u);
    EXPECT_EQ(server.rt->conn_players[0], 7u);
    EXPECT_GT(server.ticks_seen, 0u);
    // The rig counts a tick only when it is given the runtime's own simulated world, so zero here
    // means the client never ran the game's tick on its world.
    EXPECT_EQ(client.ticks_seen, 0u) << "the client's world is not the server's";
    // The server going away tells its players why.
    netcode_shutdown(server.rt);
    // The runtime is already shut down; clearing the pointer keeps the rig's destructor from
    // shutting it down a second time. From here only the client may be stepped.
    server.rt = nullptr;
    ASSERT_TRUE(run_until({&client}, [&] { return netcode_state(client.rt) == NETCODE_FAILED; }));
    EXPECT_STREQ(netcode_error(client.rt), "the host left");
    EXPECT_TRUE(has_line(log, "netcode: disconnected: error 264 by the server 'the host left'")) << log.last();
}

// The client's steps forwarded into the game frame keep its plan: a later round without a
// message costs no barrier, so list A meets as many as the client's own list (3 for a frame
// without a message, 2 more for each message applied, the lane meeting before the list aside).
TEST(NetRuntimeRoles, a_client_runtimes_frame_meets_the_barriers_its_own_list_would) {
    Runtime server;
    ASSERT_TRUE(server.start(server.desc(NETCODE_SERVER)));
    ASSERT_TRUE(run_until({&server}, [&] { return netcode_state(server.rt) == NETCODE_RUNNING; }));
    std::vector<EcsEntity> ghosts;
    for (u32 i = 0; i < 8; i++) ghosts.push_back(server.spawn(0, 4.0f * i));
    std::vector<u8> ticket = server.ticket(9);
    Runtime client;
    ASSERT_TRUE(client.start(client.client_desc(ticket)));
    ASSERT_TRUE(run_until({&server, &client}, [&] { return client_holds(server, client, ghosts); }));
    // Over counts the frames that met more barriers than allowed, applying the frames in which the
    // client applied at least one message.
    u32 over = 0, applying = 0;
    for (u32 f = 0; f < 30; f++) {
        // The server goes first, so that a snapshot it sends can be received in the client's frame
        // that follows.
        server.frame();
        // A running total: the difference after the frame is the number of messages that this
        // frame applied.
        const u64 applied = netcode_client_receive_stats(client.rt->client)[NET_CLIENT_APPLIED];
        u32 barriers = 0;
        lane_test::run_lanes(k_lanes, [&](u32) {
            const LaneBarrier* b = tctx_current()->barrier;
            // The barrier's generation stands for the meetings so far, so the difference between
            // two reads counts the barriers in between. It is read before the update begins, on
            // every lane, though only the main lane uses its value.
            const i32 g0 = __atomic_load_n(&b->generation, __ATOMIC_ACQUIRE);
            netcode_update_begin(client.rt, k_dt);
            // Read between begin and end, so that only list A is measured. The 1 taken off is the
            // lane meeting before the list: a generation that moved from 10 to 14 gives 3
            // barriers.
            if (is_main_thread()) barriers = (u32)(__atomic_load_n(&b->generation, __ATOMIC_ACQUIRE) - g0) - 1;
            netcode_update_end(client.rt);
        });
        const u32 messages = (u32)(netcode_client_receive_stats(client.rt->client)[NET_CLIENT_APPLIED] - applied);
        applying += messages != 0;
        // The bound is 3 without a message, 4 for one message and 6 for two. Fewer barriers are
        // fine; only a frame above its bound is counted.
        over += barriers > (messages ? 2 + 2 * messages : 3);
    }
    // Without enough frames that apply messages, the zero below would say little about the bound
    // for such frames, so more than 10 of the 30 must have applied one.
    EXPECT_GT(applying, 10u);
    EXPECT_EQ(over, 0u);
}

TEST(NetRuntimeRoles, a_ticket_naming_a_host_joins_once_the_name_resolves) {
    Runtime server;
    ASSERT_TRUE(server.start(server.desc(NETCODE_SERVER)));
    ASSERT_TRUE(run_until({&server}, [&] { return netcode_state(server.rt) == NETCODE_RUNNING; }));
    // Written by hand because the rig's ticket() sets only the player id and never a host name.
    std::vector<u8> ticket(1024);
    NetcodeTicketRequest request = {};
    request.player_id = 8;
    request.host = "localhost";
    // The writer returns the length used, and 0 when it writes no ticket, which the next check
    // catches.
    ticket.resize(netcode_ticket_write(server.rt, &request, ticket.data(), (u32)ticket.size()));
    ASSERT_GT(ticket.size(), 0u);
    Runtime client;
    NetcodeDesc cd = client.client_desc(ticket);
    ASSERT_TRUE(client.start(cd));
    // The pending name lookup; it is null again once the client runs.
    EXPECT_NE(client.rt->resolve, nullptr);
    EXPECT_EQ(netcode_state(client.rt), (u32)NETCODE_IDLE) << "nothing to connect to before the name resolves";
    ASSERT_TRUE(run_until({&server, &client}, [&] { return netcode_state(client.rt) == NETCODE_RUNNING; }))
        << netcode_error(client.rt);
    EXPECT_EQ(client.rt->resolve, nullptr);
    EXPECT_EQ(server.rt->conn_players[0], 8u);
}

TEST(NetRuntimeRoles, a_simulated_link_delays_both_ends_and_still_replicates) {
    u32 broadband = 0;
    ASSERT_EQ(net_sim_profile_by_name("broadband", &broadband), 1);
    Runtime server;
    NetcodeDesc d = server.desc(NETCODE_SERVER);
    d.sim = *net_sim_profile((i32)broadband);
    ASSERT_TRUE(server.start(d));
    ASSERT_TRUE(run_until({&server}, [&] { return netcode_state(server.rt) == NETCODE_RUNNING; }));
    std::vector<EcsEntity> ghosts;
    for (u32 i = 0; i < 4; i++) ghosts.push_back(server.spawn(0, 8.0f * i));
    std::vector<u8> ticket = server.ticket(7);
    Runtime client;
    NetcodeDesc cd = client.client_desc(ticket);
    // The server's profile delays only its own end, so the client needs the same one for both ends
    // to be simulated.
    cd.sim = d.sim;
    ASSERT_TRUE(client.start(cd));
    // The wrapper around the client's socket exists only when a link is simulated; the plain
    // client below must have none.
    ASSERT_NE(client.rt->client_wrap, nullptr);
    ASSERT_TRUE(run_until({&server, &client}, [&] { return client_holds(server, client, ghosts); }));
    EXPECT_GT(client.rt->client_sim.counters[0].delivered, 0u);
    EXPECT_GT(client.rt->client_sim.counters[1].delivered, 0u);
    // Without a profile or the switch the client's link is its socket alone.
    Runtime plain;
    // The ticket can be used again here because this client is only started and never stepped, so
    // it does not join.
    NetcodeDesc pd = plain.client_desc(ticket);
    ASSERT_TRUE(plain.start(pd));
    EXPECT_EQ(plain.rt->client_wrap, nullptr);
}

TEST(NetRuntimeRoles, a_host_serves_its_own_player_and_a_remote_one) {
    // The local host comes first and leaves the loop body early; the remote player is tried only
    // with the host that has a socket.
    for (u32 local : {1u, 0u}) {
        Runtime host;
        TestLogCapture log;
        NetcodeDesc d = host.desc(NETCODE_HOST);
        d.server.local_only = local;
        ASSERT_TRUE(host.start(d));
        std::vector<EcsEntity> ghosts;
        for (u32 i = 0; i < 6; i++) ghosts.push_back(host.spawn(0, 10.0f * i));
        ASSERT_TRUE(
            run_until({&host}, [&] { return client_holds(host, host, ghosts) && netcode_host_player(host.rt) >= 0; }))
            << "local " << local << ": " << netcode_error(host.rt);
        const i32 row = netcode_host_player(host.rt);
        EXPECT_EQ(host.rt->conn_players[row], NETCODE_HOST_PLAYER);
        if (local) {
            EXPECT_TRUE(has_line(log, "netcode: local host: its own player only, no socket or listener"));
            u8 out[1024];
            NetcodeTicketRequest other = {};
            other.player_id = 5;
            // With no socket there is nothing a second player could join, so no ticket is written
            // and the length is 0.
            EXPECT_EQ(netcode_ticket_write(host.rt, &other, out, sizeof out), 0u);
            continue;
        }
        EXPECT_TRUE(has_line(log, "netcode: server on udp "));
        std::vector<u8> ticket = host.ticket(9);
        Runtime client;
        NetcodeDesc cd = client.client_desc(ticket);
        ASSERT_TRUE(client.start(cd));
        ASSERT_TRUE(run_until({&host, &client}, [&] { return client_holds(host, client, ghosts); }));
        // The host's own player counts as a joined connection beside the remote one.
        EXPECT_EQ(host.rt->joined, 2u);
    }
}

TEST(NetRuntimeOpen, held_ports_move_the_server_to_free_ones) {
    // Hold a UDP port and a TCP port on 127.0.0.1.
    OsNetSocketDesc sd = {};
    // Port 0 lets the system choose a free port, which is read back below, so the test never
    // depends on a fixed port being free.
    os_net_address_parse("127.0.0.1", 0, &sd.local);
    TestArena arena;
    OsNetSocket* held_udp = os_net_open(&sd, arena.get());
    ASSERT_NE(held_udp, nullptr);
    const u16 udp_port = os_net_local_address(held_udp).port;
    OsTcpListener* held_tcp = os_tcp_listen_plain("127.0.0.1", 0);
    ASSERT_NE(held_tcp, nullptr);
    const u16 tcp_port = os_tcp_listen_port(held_tcp);
    struct Case {
        const char* name;
        u16 udp, websocket;
        // The expected log text, with % standing where the port number goes, since the port is
        // known only at run time.
        const char* line;
        bool udp_kept, websocket_kept;
    };
    const Case cases[] = {
        {"busy UDP port", udp_port, 0, "netcode: UDP port % is held by another socket", false, true},
        {"busy WebSocket port", 0, tcp_port, "netcode: port % is held by another server: free ports instead", false,
         false},
    };
    for (const Case& c : cases) {
        Runtime r;
        NetcodeDesc d = r.desc(NETCODE_SERVER);
        d.server.port = c.udp;
        d.server.websocket_port = c.websocket;
        TestLogCapture log;
        ASSERT_TRUE(r.start(d));
        // Waits for any state but IDLE, so a server that fails to open ends the wait at once and
        // the next check prints its error.
        ASSERT_TRUE(run_until({&r}, [&] { return netcode_state(r.rt) != NETCODE_IDLE; })) << c.name;
        EXPECT_EQ(netcode_state(r.rt), (u32)NETCODE_RUNNING) << c.name << ": " << netcode_error(r.rt);
        std::string line = c.line;
        // Each case asks for one held port and leaves the other 0, so the one that is not 0 is the
        // number the log line must name.
        line.replace(line.find('%'), 1, std::to_string(c.udp ? c.udp : c.websocket));
        EXPECT_TRUE(has_line(log, line)) << c.name;
        EXPECT_NE(r.rt->host.local_address.port, udp_port) << c.name;
        if (c.websocket) {
            EXPECT_NE(r.rt->listener_port, 0u);
            EXPECT_NE(r.rt->listener_port, tcp_port);
            EXPECT_TRUE(has_line(log, ", websocket fallback on tcp " + std::to_string(r.rt->listener_port)));
        }
        // The tickets carry the ports the server really has.
        std::vector<u8> bytes = r.ticket(1);
        NetcodeTicket t;
        ASSERT_TRUE(netcode_ticket_parse(bytes.data(), (u32)bytes.size(), &t));
        // A ticket made from the requested ports would send players to the socket that holds them,
        // so both are compared with what was really opened.
        EXPECT_EQ(t.udp_port, r.rt->host.local_address.port);
        EXPECT_EQ(t.websocket_port, r.rt->listener_port);
    }
    // The ports are let go only after the last case, as both must stay taken while the servers
    // open. The UDP socket is closed before the arena it was opened with goes out of scope.
    os_tcp_listen_close(held_tcp);
    os_net_close(held_udp);
}

// The largest server the init checks pass opens its transport too (every slot endpoint takes
// 65520 sessions) and a player joins it.
TEST(NetRuntimeOpen, a_server_of_the_most_connections_opens_and_admits_a_player) {
    Runtime server;
    NetcodeDesc d = server.desc(NETCODE_SERVER);
    d.server.desc.max_connections = NETCODE_MAX_CONNECTIONS;
    ASSERT_TRUE(server.start(d));
    ASSERT_TRUE(run_until({&server}, [&] { return netcode_state(server.rt) == NETCODE_RUNNING; }))
        << netcode_error(server.rt);
    // Pins the constant to the number that the init cases use as their highest accepted value.
    EXPECT_EQ(server.rt->max_connections, 65520u);
    std::vector<EcsEntity> ghosts = {server.spawn(0, 4.0f)};
    Runtime client;
    // The ticket is a temporary that lives to the end of the full expression, which is long
    // enough: the descriptor only points at its bytes, and start() returns before they are freed.
    ASSERT_TRUE(client.start(client.client_desc(server.ticket(9))));
    ASSERT_TRUE(run_until({&server, &client}, [&] { return client_holds(server, client, ghosts); }))
        << netcode_error(client.rt);
    EXPECT_EQ(server.rt->conn_players[0], 9u);
}

TEST(NetRuntimeOpen, a_bad_bind_address_fails_the_server_for_good) {
    Runtime r;
    NetcodeDesc d = r.desc(NETCODE_SERVER);
    d.server.bind_address = "not-an-ip";
    TestLogCapture log;
    // Init does not check the bind address; it is found to be bad only when the server tries to
    // open in a later frame.
    ASSERT_TRUE(r.start(d));
    ASSERT_TRUE(run_until({&r}, [&] { return netcode_state(r.rt) != NETCODE_IDLE; }));
    EXPECT_EQ(netcode_state(r.rt), (u32)NETCODE_FAILED);
    EXPECT_STREQ(netcode_error(r.rt), "the bind address 'not-an-ip' is not an IP address");
    EXPECT_TRUE(has_line(log, "netcode: the server did not open: the bind address 'not-an-ip' is not an IP address"));
    // Further frames must not try to open again or clear the error, and the game's tick must not
    // run in any of them.
    for (u32 i = 0; i < 5; i++) r.frame();
    EXPECT_EQ(netcode_state(r.rt), (u32)NETCODE_FAILED);
    EXPECT_EQ(r.ticks_seen, 0u);
}

}  // namespace

namespace {

TEST(NetRuntimeInit, an_id_token_past_1100_bytes_is_dropped_and_the_client_still_joins) {
    Runtime server;
    ASSERT_TRUE(server.start(server.desc(NETCODE_SERVER)));
    ASSERT_TRUE(run_until({&server}, [&] { return netcode_state(server.rt) == NETCODE_RUNNING; }));
    std::vector<u8> ticket = server.ticket(11);
    // The longest token that is sent and the first length that is dropped. Both clients use the
    // same ticket, one after the other.
    for (u32 length : {1100u, 1101u}) {
        // The descriptor holds only a pointer to these characters, so the string must stay alive
        // through the start.
        const std::string token(length, 't');
        Runtime client;
        NetcodeDesc cd = client.client_desc(ticket);
        cd.client.id_token = token.c_str();
        TestLogCapture log;
        ASSERT_TRUE(client.start(cd));
        ASSERT_NE(netcode_client(client.rt), nullptr);
        // A token that is too long is left out whole and not cut to 1100 bytes, so the client's
        // token length is 0.
        EXPECT_EQ(netcode_client(client.rt)->token_length, length == 1100 ? 1100u : 0u);
        // Checked in both directions: the warning must appear for 1101 bytes and must be absent
        // for 1100.
        EXPECT_EQ(has_line(log, "netcode_init: the ID token is 1101 bytes, more than 1100: it is not sent"),
                  length == 1101);
        EXPECT_EQ(netcode_state(client.rt), (u32)NETCODE_CONNECTING);
    }
}

}  // namespace
