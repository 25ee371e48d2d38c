// The ICE transport: two NetIce on the loopback network behind NATs with the in-process TURN server
// (UDP and in-memory streams), exchanging their signalling lines; pseudo addresses, queued sends,
// relayed segments, the signalling line rules, TURN stream reconnects and the bounded receive pass.
#include "lib/net/net_ice.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "lib/memory.h"
#include "lib/net/net_turn_server.h"
#include "net_ice_test_util.h"
#include "support/test_log_capture.h"

namespace {

// One endpoint of the pair. The ICE socket is layered over udp, and the tests send and receive
// application bytes through the ICE socket only. The peer handle stays -1 until open_peers fills
// it together with the pseudo address that stands for the other side.
struct IceTransportSide {
    NetLoopbackPort port;
    NetSocket udp;
    NetIce ice;
    NetSocket socket;  // the ICE socket
    i32 peer = -1;
    OsNetAddress peer_address;
    std::vector<std::string> received;
    std::vector<std::string> lines;  // every signalling line it produced
};

// Two sides, a loopback network and a TURN server driven by one virtual clock in microseconds, so
// a test of several seconds needs no waiting. The order is init, then open_peers and step or run
// in the order the test wants, then fini.
struct IceTransportWorld : IceTestNetwork {
    NetStreamOps turn_ops;
    IceTransportSide side[2];
    u64 now = 1000000;
    // With 0, carry still drains and records the lines but does not deliver them, which lets a
    // test feed a side by hand.
    u32 carry_signals = 1;

    // transport: of the TURN server entry (UDP, or TCP through the in-memory streams).
    void init(u32 mapping, u32 filtering, i32 turn_transport = NET_ICE_TRANSPORT_UDP, u32 stun = 1) {
        // The same password goes to the server here and to each side's server entries below, and
        // the log test searches for this exact text, so change them together.
        open("secret-turn-password");
        net_turn_server_stream_ops(&turn_ops, &turn);
        for (u32 i = 0; i < 2; i++) {
            IceTransportSide* s = &side[i];
            OsNetAddress host;
            bind_host(i, mapping, filtering, &s->udp, &s->port, &host);
            s->udp.send_offload = 0;
            NetIceServerDesc sd[2];
            servers(sd, turn_transport, "secret-turn-password");
            // The first seed byte is 9 for side 0 and 10 for side 1: the agents start from
            // different seeds, yet every run repeats the same ones.
            u8 seed[32] = {(u8)(i + 9)};
            NetIceDesc d = {};
            d.socket = s->udp;
            d.agent.addresses = &host;
            d.agent.address_count = 1;
            // With stun 0 the list starts at the second entry with a count of 1, which leaves only
            // the TURN server.
            d.agent.servers = stun ? sd : sd + 1;
            d.agent.server_count = stun ? 2 : 1;
            d.agent.seed = seed;
            d.stream_ops = &turn_ops;
            ASSERT_TRUE(net_ice_init(&s->ice, &d, &alloc, now));
            s->socket = net_ice_socket(&s->ice);
        }
    }

    // TearDown calls this even for a test that never ran init, hence the arena check. The sides
    // are destroyed before close takes down the network under them.
    void fini() {
        if (!arena) return;
        for (IceTransportSide& s : side) net_ice_destroy(&s.ice);
        close();
    }

    // The first option is 1 on side 0 and 0 on side 1, so the two ends never ask for the same
    // role. Call it after init, since it opens peers on both transports.
    void open_peers(u32 relay_only = 0) {
        for (u32 i = 0; i < 2; i++) {
            const u32 options[2] = {i == 0 ? 1u : 0u, relay_only};
            side[i].peer_address = net_ice_peer_open(&side[i].ice, options, &side[i].peer);
            ASSERT_GE(side[i].peer, 0);
        }
    }

    // Side 0 is drained first, so lines that side 1 queues in answer to side 0 still go out in the
    // same call, while answers from side 0 wait for the next one.
    void carry() {
        for (u32 i = 0; i < 2; i++) {
            NetIceSignal sig;
            while (net_ice_signal_next(&side[i].ice, &sig)) {
                side[i].lines.emplace_back(sig.text, sig.length);
                if (!carry_signals) continue;
                EXPECT_EQ(sig.peer, (u32)side[i].peer);
                EXPECT_TRUE(net_ice_signal_recv(&side[1 - i].ice, (u32)side[1 - i].peer, String{sig.text, sig.length}))
                    << sig.text;
            }
        }
    }

    // Reads batches of 8 until one comes back short; exactly 8 waiting datagrams therefore cost a
    // second call that returns 0. Each datagram has to carry the pseudo address of the peer, not
    // the network address it came from.
    void receive(IceTransportSide* s) {
        u8 bufs[8][2048];
        NetDatagram recs[8];
        for (;;) {
            // The records are reset for every batch, because the previous call has written its own
            // lengths and peers into them.
            for (u32 k = 0; k < 8; k++) {
                recs[k] = {};
                recs[k].data = bufs[k];
                recs[k].capacity = sizeof bufs[k];
            }
            u32 n = s->socket.recv(s->socket.context, recs, 8);
            for (u32 k = 0; k < n; k++) {
                EXPECT_TRUE(os_net_address_eq(&recs[k].peer, &s->peer_address));
                s->received.emplace_back((const char*)recs[k].data, recs[k].length);
            }
            if (n < 8) break;
        }
    }

    // The clock moves once, then three rounds run at that same time. A relayed datagram sent
    // before the step can pass the server at the end of round 1 and be read by the other side in
    // round 2, so tests can expect delivery after a single 1 ms step.
    void step(u64 us) {
        now += us;
        for (u32 round = 0; round < 3; round++) {
            for (IceTransportSide& s : side) {
                net_ice_update(&s.ice, now);
                receive(&s);
            }
            carry();
            net_turn_server_update(&turn, now);
        }
    }

    // Rounds up to whole steps: a total of 100000 makes 10 steps of 10 ms, and 25000 makes 3 and
    // moves the clock by 30000.
    void run(u64 total, u64 step_us = 10000) {
        for (u64 t = 0; t < total; t += step_us) step(step_us);
    }

    // Returns how many records the ICE socket took, not how many were delivered: 1 also comes back
    // for a datagram that is queued or dropped. A segment size of 0 sends the text as one
    // datagram.
    u32 send(u32 i, const std::string& text, u32 segment = 0) {
        NetDatagram d = {};
        d.peer = side[i].peer_address;
        d.data = (u8*)text.data();
        d.length = (u32)text.size();
        d.capacity = d.length;
        d.segment_size = segment;
        return side[i].socket.send(side[i].socket.context, &d, 1);
    }

    u32 path(u32 i) {
        NetIcePath p;
        net_ice_peer_path(net_ice_core(&side[i].ice), (u32)side[i].peer, &p);
        return p.kind;
    }
};

// TearDown also runs when an ASSERT ends a test early, so the world is taken down on that way out
// too.
struct IceTransportFixture : ::testing::Test {
    IceTransportWorld w;
    void TearDown() override { w.fini(); }
};

using NetIceTest = IceTransportFixture;

// Builds the expected list with the 0x17 that the tests put in front of application bytes. That
// value lies outside 0 to 3, where STUN messages begin, and below 0x40, where ChannelData begins.
std::vector<std::string> ice_app(std::initializer_list<const char*> texts) {
    std::vector<std::string> out;
    for (const char* t : texts) out.push_back(std::string("\x17") + t);
    return out;
}

}  // namespace

TEST(NetIce, init_refuses_a_coalescing_socket) {
    Arena* arena = arena_create_raw(QV_MB(32), 0);
    Allocator alloc;
    arena_allocator(&alloc, arena);
    struct Row {
        u32 receive_size;
        i32 ok;
    };
    const Row rows[] = {{65536, 0}, {0, 1}, {2048, 1}};
    for (const Row& r : rows) {
        TestLogCapture log;
        NetIceDesc d = {};
        d.socket.receive_size = r.receive_size;
        d.socket.local_address = net_test_addr("10.0.0.1", 4000);
        NetIce ice;
        EXPECT_EQ(net_ice_init(&ice, &d, &alloc, 1), r.ok) << r.receive_size;
        if (!r.ok) {
            EXPECT_EQ(log.last(),
                      "net ice: the socket must not coalesce received datagrams (open it without OS_NET_SOCK_GRO)");
            EXPECT_EQ(ice.agent, nullptr);
        } else {
            // The desc sets no agent port, so the 4000 can only have come from the local address
            // of the socket.
            EXPECT_EQ(net_ice_core(&ice)->desc.port, 4000);
        }
        // Runs after the refused init as well, so init has to leave the object in a state that
        // destroy accepts even when it fails.
        net_ice_destroy(&ice);
    }
    arena_destroy(arena);
}

TEST_F(NetIceTest, signalling_lines_connect_two_transports_and_queued_sends_go_out_in_order) {
    // Capturing starts before init, so messages from setup and gathering are covered by the
    // password checks at the end.
    TestLogCapture log;
    // The NAT keeps one mapping for all destinations but lets in only addresses and ports already
    // sent to. The direct path therefore opens once both sides have sent checks to each other.
    w.init(NET_LOOPBACK_NAT_ENDPOINT, NET_LOOPBACK_NAT_ADDRESS_AND_PORT);
    w.run(100000);
    w.open_peers();
    // Before any route: queued, at most 8 (the 9th pushes the first out).
    for (u32 k = 0; k < 9; k++) EXPECT_EQ(w.send(0, "\x17" + std::to_string(k)), 1u);
    u64 dropped = w.side[0].ice.dropped;
    EXPECT_EQ(dropped, 1u);
    w.run(2000000);
    EXPECT_EQ(w.path(0), (u32)NET_ICE_PATH_DIRECT);
    EXPECT_EQ(w.path(1), (u32)NET_ICE_PATH_DIRECT);
    EXPECT_EQ(w.side[1].received, ice_app({"1", "2", "3", "4", "5", "6", "7", "8"}));
    // The literal is split because b, a and c are hex digits: written as one piece, the escape
    // would swallow them and no longer mean the byte 0x17.
    EXPECT_EQ(w.send(1,
                     "\x17"
                     "back"),
              1u);
    w.step(1000);
    EXPECT_EQ(w.side[0].received, ice_app({"back"}));
    // Side 0 has sent eight queued datagrams and received one, so a count of 1 shows that the
    // flushed ones are not in this counter.
    EXPECT_EQ(w.side[0].ice.on_path[NET_ICE_PATH_DIRECT], 1u);
    // The lines: credentials first, candidate lines, one end-of-candidates.
    ASSERT_FALSE(w.side[0].lines.empty());
    // A search with rfind from position 0 can match only at the start of the string, so this and
    // the checks below are prefix tests.
    EXPECT_EQ(w.side[0].lines[0].rfind("ice-credentials ", 0), 0u);
    u32 ends = 0, candidates = 0;
    for (const std::string& l : w.side[0].lines) {
        ends += l == "end-of-candidates";
        candidates += l.rfind("candidate:", 0) == 0;
    }
    EXPECT_EQ(ends, 1u);
    // One host address, one NAT-mapped address and one relayed address make 3. This NAT shows the
    // same mapped address to every server, so a second server adds no further one.
    EXPECT_EQ(candidates, 3u);
    // Passwords never reach the log: neither the TURN password nor either side's ICE password.
    bool path_line = false;
    for (const TestLogCapture::Line& l : log.lines) {
        EXPECT_EQ(l.message.find("secret-turn-password"), std::string::npos) << l.message;
        for (const std::string& line : w.side[0].lines) {
            if (line.rfind("ice-credentials ", 0) == 0) {
                // The password is whatever follows the last space of the credentials line.
                EXPECT_EQ(l.message.find(line.substr(line.rfind(' ') + 1)), std::string::npos) << l.message;
            }
        }
        // Requires one known message in the capture, since the password checks would also pass on
        // an empty log.
        path_line |= l.message.find(" on direct (") != std::string::npos;
    }
    EXPECT_TRUE(path_line);
}

TEST_F(NetIceTest, pseudo_addresses_go_stale_when_the_slot_is_reopened) {
    w.init(NET_LOOPBACK_NAT_ENDPOINT, NET_LOOPBACK_NAT_ENDPOINT);
    w.open_peers();
    OsNetAddress old = w.side[0].peer_address;
    // Closing makes the old address resolve to -1 at once, before anything has reused the slot.
    net_ice_peer_close(&w.side[0].ice, (u32)w.side[0].peer);
    EXPECT_EQ(net_ice_peer_handle(&w.side[0].ice, &old), -1);
    const u32 options[2] = {1, 0};
    i32 h;
    OsNetAddress fresh = net_ice_peer_open(&w.side[0].ice, options, &h);
    // The slot is reused, so the first 12 bytes match and byte 13 is one higher. That difference
    // is what tells an address kept from before the close apart from the new one.
    EXPECT_EQ(memcmp(fresh.address, old.address, 12), 0);
    EXPECT_EQ(fresh.address[13], old.address[13] + 1);
    EXPECT_EQ(net_ice_peer_handle(&w.side[0].ice, &fresh), h);
    u64 before = w.side[0].ice.dropped;
    NetDatagram d = {};
    d.peer = old;
    d.data = (u8*)"\x17x";
    d.length = 2;
    d.capacity = 2;
    // The send reports 1 although the datagram is thrown away; only the dropped counter shows it.
    // The pending count checked below stays 0, so stale data is not queued for the peer that now
    // holds the slot.
    EXPECT_EQ(w.side[0].socket.send(w.side[0].socket.context, &d, 1), 1u);
    EXPECT_EQ(w.side[0].ice.dropped, before + 1);
    EXPECT_EQ(w.side[0].ice.peers[0].pending_count, 0u);
}

TEST_F(NetIceTest, relay_only_peers_meet_over_turn_streams_and_segments_are_wrapped_one_by_one) {
    // Stun 0 leaves the TURN entry alone, and with relay_only set below a relayed path is the only
    // one the sides can select.
    w.init(NET_LOOPBACK_NAT_ADDRESS_AND_PORT, NET_LOOPBACK_NAT_ADDRESS_AND_PORT, NET_ICE_TRANSPORT_TCP, 0);
    w.run(100000);
    w.open_peers(1);
    w.run(3000000);
    EXPECT_EQ(w.path(0), (u32)NET_ICE_PATH_TURN_TCP);
    EXPECT_EQ(w.path(1), (u32)NET_ICE_PATH_TURN_TCP);
    for (const std::string& l : w.side[0].lines) {
        if (l.rfind("candidate:", 0) == 0) {
            EXPECT_NE(l.find(" typ relay"), std::string::npos) << l;
        }
    }
    std::string big(1200, 'z');
    // Segments of 500 cut the 1200 bytes at 0, 500 and 1000, giving 500, 500 and 200. Each cut
    // gets its own 0x17, so every segment starts like application data when it arrives by itself.
    big[0] = 0x17;
    big[500] = 0x17;
    big[1000] = 0x17;
    EXPECT_EQ(w.send(0, big, 500), 1u);
    w.step(1000);
    ASSERT_EQ(w.side[1].received.size(), 3u);
    EXPECT_EQ(w.side[1].received[0], big.substr(0, 500));
    EXPECT_EQ(w.side[1].received[1], big.substr(500, 500));
    EXPECT_EQ(w.side[1].received[2], big.substr(1000));

    // The server drops side 0's stream: the relay goes idle with its long-term key wiped, and the
    // stream comes back after a second with a new allocation.
    NetIceCore* agent = net_ice_core(&w.side[0].ice);
    // Checked before the drop, so the zero key found afterwards is the result of wiping and not of
    // a key that never existed.
    EXPECT_TRUE(agent->relays[0].key_valid);
    net_turn_server_drop_stream(&w.turn, 1);
    // 1 ms is far below the one-second reconnect wait, so the key is inspected before a new
    // allocation can fill it again.
    w.step(1000);
    const u8 zero[16] = {};
    EXPECT_EQ(memcmp(agent->relays[0].key, zero, 16), 0);
    // 1.5 s covers the one-second wait and leaves about half a second to open the stream and
    // allocate again.
    w.run(1500000);
    EXPECT_EQ(agent->relays[0].state, (u8)NET_ICE_RELAY_READY);
}

TEST_F(NetIceTest, signalling_lines_are_taken_or_refused_by_the_rules) {
    w.init(NET_LOOPBACK_NAT_ENDPOINT, NET_LOOPBACK_NAT_ENDPOINT);
    // The lines of side 0 are held back, so the peer state checked below comes from the table
    // alone.
    w.carry_signals = 0;
    w.open_peers();
    w.run(100000);
    NetIce* ice = &w.side[1].ice;
    u32 h = (u32)w.side[1].peer;
    const char* good_password = "0123456789abcdefghijKL";
    struct Row {
        std::string line;
        i32 taken;
    };
    // All rows go to the same peer in order, and later checks look at the sum. Taken means the
    // line was recognised, not that it was usable: "candidate:bad" returns 1 and adds nothing. The
    // good password has 22 characters, the ICE minimum, and the refused one has 21; "ab-d" fails
    // because a hyphen is not an ICE character.
    const Row rows[] = {
        {"end-of-candidates\r\n", 1},
        {"End-of-candidates", 0},
        {"ice-credentials abcd", 0},
        {"ice-credentials abcd 0123456789abcdefghijK", 0},
        {"ice-credentials ab-d 0123456789abcdefghijKL", 0},
        {std::string("ice-credentials abcd ") + good_password + "\n", 1},
        {"candidate:1 1 udp 2 host-abc.local 5000 typ host", 1},
        {"a=candidate:1 1 udp 2 10.9.9.9 5000 typ host", 1},
        {"candidate:bad", 1},
        {"hello there", 0},
    };
    for (const Row& r : rows)
        EXPECT_EQ(net_ice_signal_recv(ice, h, String{r.line.data(), (u32)r.line.size()}), r.taken) << r.line;
    // A handle that does not belong to the open peer is refused, even for a line that is valid in
    // itself.
    EXPECT_EQ(net_ice_signal_recv(ice, h + 1, ice_test_str("end-of-candidates")), 0);
    // The low 16 bits of the handle are the slot index in the agent's peer table.
    const NetIcePeer* peer = &net_ice_core(ice)->peers[h & 0xFFFF];
    EXPECT_EQ(peer->remote_count, 1u);  // only 10.9.9.9; the .local line added nothing
    EXPECT_EQ(peer->remote_mdns, 1u);
    EXPECT_EQ(peer->remote_end, 1u);

    // The same credentials again queue nothing; different ones renew ours and queue them again.
    w.side[1].lines.clear();
    // Drains what the table's credentials caused to be queued, so the emptiness check further down
    // sees only what the repeated line adds.
    w.carry();
    w.side[1].lines.clear();
    std::string same = std::string("ice-credentials abcd ") + good_password;
    EXPECT_EQ(net_ice_signal_recv(ice, h, String{same.data(), (u32)same.size()}), 1);
    w.carry();
    EXPECT_TRUE(w.side[1].lines.empty());
    std::string other = std::string("ice-credentials efgh ") + good_password;
    EXPECT_EQ(net_ice_signal_recv(ice, h, String{other.data(), (u32)other.size()}), 1);
    // With delivery off this only collects the lines. The renewed set must again open with
    // credentials and close with the end line.
    w.carry();
    ASSERT_FALSE(w.side[1].lines.empty());
    EXPECT_EQ(w.side[1].lines[0].rfind("ice-credentials ", 0), 0u);
    EXPECT_EQ(w.side[1].lines.back(), "end-of-candidates");
}

TEST_F(NetIceTest, end_of_candidates_is_withdrawn_while_gathering_reopens) {
    w.init(NET_LOOPBACK_NAT_ENDPOINT, NET_LOOPBACK_NAT_ENDPOINT);
    w.carry_signals = 0;
    // Gathering gets 100 ms before the peers open, so without the reopening below the end line
    // would be due among the first lines read.
    w.run(100000);
    w.open_peers();
    NetIce* ice = &w.side[0].ice;
    // Called before any line has been read, so the end line can still be held back.
    net_ice_gather_begin(ice);
    std::vector<std::string> lines;
    NetIceSignal sig;
    while (net_ice_signal_next(ice, &sig)) lines.emplace_back(sig.text, sig.length);
    for (const std::string& l : lines) EXPECT_NE(l, "end-of-candidates");
    net_ice_gather_end(ice);
    net_ice_update(ice, w.now + 1000);
    lines.clear();
    while (net_ice_signal_next(ice, &sig)) lines.emplace_back(sig.text, sig.length);
    // The candidates were read in the first loop and must not be repeated, so the end line has to
    // be the only one left.
    EXPECT_EQ(lines, std::vector<std::string>{"end-of-candidates"});
}

TEST(NetIce, turn_streams_back_off_reconnect_and_drop_bad_framing) {
    // A stream table whose open fails until told otherwise, then hands out one scripted stream.
    struct Script {
        u32 open_ok = 0;
        u32 opens = 0;
        u32 state = NET_STREAM_OPEN;
        std::string to_client;
        u32 dummy = 0;
    };
    static Script script;
    // The script is static and outlives the test body, so it is reset here for runs that repeat
    // the test in one process.
    script = Script();
    NetStreamOps ops = {};
    ops.ctx = &script;
    ops.open = [](void* c, const OsNetAddress*, const char*, u32) -> void* {
        Script* s = (Script*)c;
        s->opens++;
        // The transport only needs a non-null handle; the callbacks ignore it and find the script
        // through ctx.
        return s->open_ok ? &s->dummy : nullptr;
    };
    ops.state = [](void* c, void*) -> u32 { return ((Script*)c)->state; };
    ops.recv = [](void* c, void*, void* buf, u32 cap) -> u32 {
        Script* s = (Script*)c;
        // Hands out at most cap bytes and erases them, so a long script is spread over several
        // reads and an empty one returns 0.
        u32 n = (u32)std::min<size_t>(cap, s->to_client.size());
        memcpy(buf, s->to_client.data(), n);
        s->to_client.erase(0, n);
        return n;
    };
    ops.send = [](void*, void*, const void*, u32) -> u32 { return 1; };
    ops.close = [](void*, void*) {};
    Arena* arena = arena_create_raw(QV_MB(32), 0);
    Allocator alloc;
    arena_allocator(&alloc, arena);
    NetIceServerDesc turn = {};
    turn.kind = NET_ICE_SERVER_TURN;
    turn.transport = NET_ICE_TRANSPORT_TCP;
    turn.address = net_test_addr("192.0.2.1", 3478);
    NetIceDesc d = {};
    d.socket.local_address = net_test_addr("10.0.0.1", 4000);
    d.agent.servers = &turn;
    d.agent.server_count = 1;
    d.stream_ops = &ops;
    NetIce ice;
    ASSERT_TRUE(net_ice_init(&ice, &d, &alloc, 0));
    TestLogCapture log;
    // Failed opens at 0, 1, 3, 7, 15 s: 1, 2, 4, 8 s apart.
    std::vector<u64> attempts;
    for (u64 t = 0; t <= 16000000; t += 100000) {
        u32 before = script.opens;
        net_ice_update(&ice, t);
        // Whole seconds are recorded, so an attempt that falls on a tick slightly after its due
        // time still gives the same number.
        if (script.opens != before) attempts.push_back(t / 1000000);
    }
    EXPECT_EQ(attempts, (std::vector<u64>{0, 1, 3, 7, 15}));
    // Open now: the delay is back to 1 s, and a close is reported as lost.
    script.open_ok = 1;
    // The failure at 15 s doubled the wait to 16 s, so the next attempt is due at exactly 31 s.
    net_ice_update(&ice, 31000000);
    EXPECT_EQ(ice.streams[0].open, 1u);
    EXPECT_EQ(ice.streams[0].retry_ms, 1000u);
    EXPECT_EQ(net_ice_core(&ice)->relays[0].state, (u8)NET_ICE_RELAY_ALLOCATING);
    script.state = NET_STREAM_CLOSED;
    net_ice_update(&ice, 31100000);
    EXPECT_EQ(log.last(), "net ice: TURN stream 0 lost (retry in 1000 ms)");
    EXPECT_EQ(net_ice_core(&ice)->relays[0].state, (u8)NET_ICE_RELAY_IDLE);
    // Reopened after 1 s; bytes that are neither STUN nor ChannelData close it at once and it is
    // opened again on the next tick.
    script.state = NET_STREAM_OPEN;
    // The stream was lost at 31.1 s and waits 1000 ms, so it is due at 32.1 s and this tick is
    // past it.
    net_ice_update(&ice, 32200000);
    ASSERT_NE(ice.streams[0].stream, nullptr);
    // The top bits 01 rule out STUN, and 0x5000 is above 0x4FFF, the last channel number. The
    // length is given because the string contains zero bytes.
    script.to_client = std::string("\x50\x00\x00\x00", 4);
    u32 opens = script.opens;
    net_ice_update(&ice, 32300000);
    EXPECT_EQ(log.last(), "net ice: TURN stream 0 sent bytes that are neither STUN nor ChannelData; reconnecting");
    EXPECT_EQ(ice.streams[0].stream, nullptr);
    // One microsecond later is enough: after bad framing there is no one-second wait, unlike after
    // a lost stream.
    net_ice_update(&ice, 32300001);
    EXPECT_EQ(script.opens, opens + 1);
    // A STUN header announcing more than the receive buffer holds (65532 bytes after its 20) can
    // never complete: it closes the stream too, where the stream used to wait on it for ever.
    ASSERT_NE(ice.streams[0].stream, nullptr);
    // The length field 0xFFFC is 65532. With the 12 header bytes and the body appended below, the
    // stream really offers all 65552 bytes, so the close is not caused by running out of input.
    std::string huge("\x01\x01\xFF\xFC\x21\x12\xA4\x42", 8);
    huge += std::string(12 + 65532, '\0');
    script.to_client = huge;
    // The bytes arrive in pieces, so up to 10 ticks are allowed. The loop has to stop as soon as
    // the stream is gone, because one more update would open it again and the null check below
    // would fail.
    for (u64 t = 32400000; t < 32500000 && ice.streams[0].stream; t += 10000) net_ice_update(&ice, t);
    EXPECT_EQ(log.last(), "net ice: TURN stream 0 sent a frame longer than its buffer; reconnecting");
    EXPECT_EQ(ice.streams[0].stream, nullptr);
    net_ice_destroy(&ice);
    arena_destroy(arena);
}

TEST_F(NetIceTest, one_receive_call_reads_a_bounded_number_of_batches) {
    w.init(NET_LOOPBACK_NAT_ENDPOINT, NET_LOOPBACK_NAT_ENDPOINT, NET_ICE_TRANSPORT_UDP, 0);
    // A sender floods side 0's host with Binding indications, which ICE consumes and drops: one
    // receive call must come back after NET_ICE_RECV_PASSES batches instead of draining the flood.
    NetLoopbackPort flood_port;
    NetSocket flood;
    OsNetAddress flood_addr = net_test_addr("10.0.0.77", 7000), target = net_test_addr("10.0.0.2", 5000);
    net_loopback_bind_nat(&flood, &w.net, &flood_port, &flood_addr, 1);
    // A bare 20-byte header: type 0x0011 is a Binding indication, the length is 0, then comes the
    // magic cookie and a zero transaction id. An indication asks for no reply.
    u8 msg[20] = {0x00, 0x11, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
    // Must stay above NET_ICE_RECV_PASSES * 4, otherwise the queue would run empty and the limit
    // would not show.
    const u32 total = 3000;
    for (u32 k = 0; k < total; k++) net_test_send(&flood, target, msg, sizeof msg);
    u8 bufs[4][2048];
    NetDatagram recs[4];
    for (u32 k = 0; k < 4; k++) {
        recs[k] = {};
        recs[k].data = bufs[k];
        recs[k].capacity = sizeof bufs[k];
    }
    // Returns 0 because every datagram read was consumed by ICE and none is application data.
    EXPECT_EQ(w.side[0].socket.recv(w.side[0].socket.context, recs, 4), 0u);
    u32 left = w.net.ports[w.side[0].port.port].count;
    // Each pass reads as many datagrams as the caller has records, here 4. The exact count holds
    // because no step has run since init, so only the flood is in the queue.
    EXPECT_EQ(left, total - NET_ICE_RECV_PASSES * 4);
}
