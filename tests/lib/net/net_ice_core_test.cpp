// The ICE agent on the loopback network with simulated NATs and the in-process STUN/TURN server:
// gathering, the NAT matrix with nomination, keep-alives and consent, credentials, the TURN client's
// challenge and retransmission rules, and the peer table.
#include "lib/net/net_ice_core.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "lib/net/net_stun.h"
#include "net_ice_test_util.h"

namespace {

// The world is finished after each test, including
// nat_matrix_selects_the_expected_path_on_both_sides, which builds its own cells and never
// initialises w, so fini has to cope with a world that init never touched.
struct IceWorldFixture : ::testing::Test {
    IceTestWorld w;
    void TearDown() override { w.fini(); }
};

using NetIceCoreTest = IceWorldFixture;

// Reading takes the events out of the agent's ring, so a second call returns just what was
// reported since the first. Tests use that to throw away old events before the part they measure.
std::vector<NetIceEvent> ice_events(NetIceCore* a) {
    std::vector<NetIceEvent> out;
    NetIceEvent e;
    while (net_ice_core_next_event(a, &e)) out.push_back(e);
    return out;
}

}  // namespace

// The usable address stands at index 1, between a loopback and a link-local one. It becomes the
// single local candidate, yet its priority still shows its place in the caller's list rather than
// in the filtered one.
TEST(NetIceCore, host_candidates_skip_unusable_addresses_but_count_their_positions) {
    Arena* arena = arena_create_raw(QV_MB(16), 0);
    Allocator alloc;
    arena_allocator(&alloc, arena);
    OsNetAddress list[3] = {net_test_addr("127.0.0.1", 0), net_test_addr("10.0.0.2", 0), net_test_addr("fe80::1", 0)};
    u8 seed[32] = {};
    NetIceCoreDesc d = {};
    d.addresses = list;
    d.address_count = 3;
    d.port = 7000;
    d.seed = seed;
    NetIceCore* a = net_ice_core_create(&d, &alloc, 5);
    ASSERT_EQ(a->local_count, 1u);
    EXPECT_EQ(a->locals[0].address.port, 7000);
    // The parts are type preference 126 in the top byte, local preference 49999 in the middle 16
    // bits and 255 at the bottom, together 0x7EC34FFF. A candidate counted by its filtered
    // position would get another middle part.
    EXPECT_EQ(a->locals[0].priority, 126u << 24 | 49999u << 8 | 255u);
    // With no servers: one candidate event per host, then gathering done.
    std::vector<NetIceEvent> ev = ice_events(a);
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].type, (u32)NET_ICE_EVENT_CANDIDATE);
    EXPECT_EQ(ev[1].type, (u32)NET_ICE_EVENT_GATHERED);
    EXPECT_TRUE(net_ice_core_gathering_done(a));
    // A datagram of application bytes from an unknown address is not ours.
    u8 byte = 0x17;
    NetIceInbound in = {};
    in.source = net_test_addr("192.0.2.9", 9);
    in.data = &byte;
    in.length = 1;
    NetIcePayload p;
    // The payload must name no peer here, otherwise a caller that looks at p.peer could hand a
    // stranger's bytes to a session.
    EXPECT_EQ(net_ice_core_receive(a, &in, 6, &p), (i32)NET_ICE_NOT_OURS);
    EXPECT_EQ(p.peer, -1);
    net_ice_core_destroy(a);
    arena_destroy(arena);
}

// Walks one peer slot through open, close, reuse, refused credentials, accepted credentials and a
// restart. The steps build on each other: the state expected at each point depends on the calls
// before it.
TEST(NetIceCore, peer_table_refuses_stale_handles_and_bad_credentials) {
    Arena* arena = arena_create_raw(QV_MB(16), 0);
    Allocator alloc;
    arena_allocator(&alloc, arena);
    u8 seed[32] = {};
    NetIceCoreDesc d = {};
    d.max_peers = 2;
    d.seed = seed;
    NetIceCore* a = net_ice_core_create(&d, &alloc, 5);
    i32 h0 = net_ice_core_open_peer(a, 1, 0), h1 = net_ice_core_open_peer(a, 0, 0);
    ASSERT_GE(h0, 0);
    ASSERT_GE(h1, 0);
    // max_peers is 2 and both slots are taken, so a third open reports -1 instead of evicting a
    // peer.
    EXPECT_EQ(net_ice_core_open_peer(a, 0, 0), -1);
    String u, pw;
    net_ice_core_local_credentials(a, (u32)h0, &u, &pw);
    EXPECT_EQ(u.len, 8u);
    EXPECT_EQ(pw.len, 24u);
    EXPECT_TRUE(net_ice_credentials_valid(u, pw));
    net_ice_core_close_peer(a, (u32)h0);
    i32 again = net_ice_core_open_peer(a, 1, 0);
    // The low 16 bits of a handle are the slot index and the rest changes on reuse. The reopened
    // peer therefore sits in the same slot under a different handle, and the old handle reads as
    // closed rather than reaching the new peer.
    EXPECT_EQ(again & 0xFFFF, h0 & 0xFFFF);
    EXPECT_NE(again, h0);
    EXPECT_EQ(net_ice_core_peer_state(a, (u32)h0), (u32)NET_ICE_PEER_CLOSED);
    EXPECT_EQ(net_ice_core_peer_state(a, (u32)again), (u32)NET_ICE_PEER_NEW);

    struct Row {
        const char* ufrag;
        const char* password;
        i32 valid;
    };
    // The rows sit on the limits: a ufrag needs 4 characters and a password 22, from letters,
    // digits, '+' and '/'. The third row's password has 21 characters, and the fourth fails on the
    // '-' alone.
    const Row rows[] = {{"abcd", "0123456789012345678901", 1},
                        {"abc", "0123456789012345678901", 0},
                        {"abcd", "012345678901234567890", 0},
                        {"ab-d", "0123456789012345678901", 0},
                        {"ab+/", "01234567890123456789+/", 1}};
    for (const Row& r : rows) {
        EXPECT_EQ(net_ice_credentials_valid(ice_test_str(r.ufrag), ice_test_str(r.password)), r.valid) << r.ufrag;
    }
    // Refused credentials return 0, and so do accepted first ones below. The return value reports
    // a restart, not success, so the peer state is what tells the two apart: it stays NEW here and
    // moves to CHECKING there.
    EXPECT_EQ(
        net_ice_core_set_remote_credentials(a, (u32)again, ice_test_str("abcd"), ice_test_str("012345678901234567890")),
        0);
    EXPECT_EQ(net_ice_core_peer_state(a, (u32)again), (u32)NET_ICE_PEER_NEW);
    String good_u = ice_test_str("abcd"), good_p = ice_test_str("0123456789012345678901");
    EXPECT_EQ(net_ice_core_set_remote_credentials(a, (u32)again, good_u, good_p), 0);
    EXPECT_EQ(net_ice_core_peer_state(a, (u32)again), (u32)NET_ICE_PEER_CHECKING);
    String before_u, before_p;
    net_ice_core_local_credentials(a, (u32)again, &before_u, &before_p);
    // The old ufrag is copied because before_u is filled again after the restart, and the two
    // values have to be compared.
    std::string saved(before_u.value, before_u.len);
    EXPECT_EQ(net_ice_core_set_remote_credentials(a, (u32)again, good_u, good_p), 0);  // the same: no change
    EXPECT_EQ(net_ice_core_set_remote_credentials(a, (u32)again, ice_test_str("efgh"), good_p), 1);  // a restart
    net_ice_core_local_credentials(a, (u32)again, &before_u, &before_p);
    // A changed remote ufrag means a new ICE session, so the local credentials must be renewed as
    // well. Whoever restarts a peer has to signal the new ones to the other side.
    EXPECT_NE(std::string(before_u.value, before_u.len), saved);

    char text[512];
    // One byte of room cannot hold the header line, and the result is an empty text rather than a
    // cut one.
    EXPECT_EQ(net_ice_describe(a, (u32)again, text, 1), 0u);
    u32 n = net_ice_describe(a, (u32)again, text, sizeof text);
    EXPECT_EQ(std::string(text, n), "state 1, controlling, selected -1, nominating -1, 0 local, 0 remote, 0 pairs");
    net_ice_core_destroy(a);
    arena_destroy(arena);
}

TEST_F(NetIceCoreTest, nat_matrix_selects_the_expected_path_on_both_sides) {
    // Both NATs share the cell's behaviour. Endpoint-independent mapping lets the peers punch
    // through directly at their reflexive addresses; address-dependent mapping with open filtering
    // still meets through the peer-reflexive addresses the checks reveal. A new port for every
    // destination (on both sides), or a filter that admits only the server, leaves a relay as the
    // only way, and the controlling side prefers the pair that avoids its own relay.
    struct Row {
        u32 mapping, filtering;
        u32 kind0, kind1;
    };
    const Row rows[] = {
        {0, 0, NET_ICE_PATH_DIRECT, NET_ICE_PATH_DIRECT},       {0, 1, NET_ICE_PATH_DIRECT, NET_ICE_PATH_DIRECT},
        {0, 2, NET_ICE_PATH_DIRECT, NET_ICE_PATH_DIRECT},       {1, 0, NET_ICE_PATH_DIRECT, NET_ICE_PATH_DIRECT},
        {1, 1, NET_ICE_PATH_PEER_RELAY, NET_ICE_PATH_TURN_UDP}, {1, 2, NET_ICE_PATH_PEER_RELAY, NET_ICE_PATH_TURN_UDP},
        {2, 0, NET_ICE_PATH_PEER_RELAY, NET_ICE_PATH_TURN_UDP}, {2, 1, NET_ICE_PATH_PEER_RELAY, NET_ICE_PATH_TURN_UDP},
        {2, 2, NET_ICE_PATH_PEER_RELAY, NET_ICE_PATH_TURN_UDP},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "mapping " << r.mapping << " filtering " << r.filtering);
        // Each cell gets a fresh world, so that NAT mappings and relay allocations from one row
        // cannot open a path in the next.
        IceTestWorld cell;
        cell.init(r.mapping, r.filtering);
        // Times are in microseconds. These 200 ms let both sides finish gathering before the peers
        // are connected, which the candidate counts below rely on.
        cell.run(200000);
        for (IceTestSide& s : cell.side) {
            EXPECT_TRUE(net_ice_core_gathering_done(s.agent));
            EXPECT_EQ(s.agent->local_count, 3u);  // host, server-reflexive, relayed
        }
        cell.connect_peers();
        cell.run(3000000);
        for (u32 i = 0; i < 2; i++) {
            EXPECT_EQ(net_ice_core_peer_state(cell.side[i].agent, (u32)cell.side[i].peer), (u32)NET_ICE_PEER_CONNECTED);
            const NetIcePeer* p = &cell.side[i].agent->peers[cell.side[i].peer & 0xFFFF];
            // This has to stop the test, since selected is -1 while no pair is chosen and the next
            // line uses it as an index.
            ASSERT_GE(p->selected, 0);
            EXPECT_TRUE(p->pairs[p->selected].nominated);
        }
        // The two ends name the same pair differently. In the relay rows side 0 sends from its own
        // socket to side 1's relayed address, which is a peer relay for side 0 and its own TURN
        // relay for side 1.
        EXPECT_EQ(cell.path_kind(0), r.kind0);
        EXPECT_EQ(cell.path_kind(1), r.kind1);
        // Application datagrams reach the other agent's peer both ways on the selected route.
        cell.send_app(0,
                      "\x17"
                      "from zero");
        cell.send_app(1,
                      "\x17"
                      "from one");
        cell.step(1000);
        // Comparing the whole list also catches a datagram that was delivered twice or a stray
        // one, not just a missing one.
        EXPECT_EQ(cell.side[1].payloads, (std::vector<std::string>{"\x17"
                                                                   "from zero"}));
        EXPECT_EQ(cell.side[0].payloads, (std::vector<std::string>{"\x17"
                                                                   "from one"}));
        // HasFailure covers the whole test so far, so once one cell has failed, the later cells
        // print their descriptions too.
        if (testing::Test::HasFailure()) {
            char text[4096];
            for (u32 i = 0; i < 2; i++) {
                net_ice_describe(cell.side[i].agent, (u32)cell.side[i].peer, text, sizeof text);
                printf("side %u: %s\n", i, text);
            }
        }
        cell.fini();
    }
}

// First shows that consent outlives its 30 s limit as long as keep-alives are answered, then cuts
// the answers and checks when the path goes and how often the loss is reported.
TEST_F(NetIceCoreTest, keep_alives_hold_consent_and_silence_loses_it) {
    w.init(NET_LOOPBACK_NAT_ENDPOINT, NET_LOOPBACK_NAT_ADDRESS_AND_PORT);
    w.run(200000);
    w.connect_peers();
    w.run(2000000);
    ASSERT_EQ(w.path_kind(0), (u32)NET_ICE_PATH_DIRECT);
    // 40 s of keep-alives: consent holds on both sides.
    w.run(40000000, 50000);
    for (u32 i = 0; i < 2; i++) {
        EXPECT_EQ(net_ice_core_peer_state(w.side[i].agent, (u32)w.side[i].peer), (u32)NET_ICE_PEER_CONNECTED) << i;
        const NetIcePeer* p = &w.side[i].agent->peers[w.side[i].peer & 0xFFFF];
        ASSERT_GE(p->selected, 0);
        // Keep-alives leave at most 6 s apart, so the newest answer may be nearly that old. 40 s
        // is longer than the consent time, so a pair living on its first success alone would be
        // gone by now.
        EXPECT_GE(p->pairs[p->selected].last_success, w.now - 6000000) << i;
    }
    // Side 1 goes deaf: side 0's selected pair loses consent after 30 s and nothing remains.
    ice_events(w.side[0].agent);
    // Side 0's events were drained just above, so those read after the silence belong to it and
    // the count is not disturbed by earlier path events.
    w.side[1].deaf = 1;
    // The two runs bracket the loss: after 29 s the path must still stand, and 2 s later, at 31 s,
    // it must be gone.
    w.run(29000000, 50000);
    EXPECT_EQ(w.path_kind(0), (u32)NET_ICE_PATH_DIRECT);
    w.run(2000000, 50000);
    EXPECT_EQ(w.path_kind(0), (u32)NET_ICE_PATH_NONE);
    std::vector<NetIceEvent> ev = ice_events(w.side[0].agent);
    u32 lost = 0;
    // A path event whose first address has family 0 says that no path is left. Exactly one is
    // expected, so the loss must not be repeated on later updates.
    for (const NetIceEvent& e : ev) lost += e.type == NET_ICE_EVENT_PATH && e.first.address.family == 0;
    EXPECT_EQ(lost, 1u);
}

TEST_F(NetIceCoreTest, a_peer_with_wrong_credentials_never_nominates) {
    w.init(NET_LOOPBACK_NAT_ENDPOINT, NET_LOOPBACK_NAT_ENDPOINT, 0);
    w.run(10000);
    w.connect_peers();
    // Side 1 believes another password for side 0: its checks fail integrity at side 0, and it
    // drops side 0's answers.
    String u, p;
    net_ice_core_local_credentials(w.side[0].agent, (u32)w.side[0].peer, &u, &p);
    std::string wrong(p.value, p.len);
    // Swapping one letter for another keeps the length and the alphabet valid. The setter
    // therefore accepts the password and the failure shows up in the integrity check, which is
    // what this test is about.
    wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
    net_ice_core_set_remote_credentials(w.side[1].agent, (u32)w.side[1].peer, u,
                                        String{wrong.data(), (u32)wrong.size()});
    w.run(12000000, 20000);
    for (u32 i = 0; i < 2; i++) {
        const NetIcePeer* peer = &w.side[i].agent->peers[w.side[i].peer & 0xFFFF];
        EXPECT_LT(peer->selected, 0) << i;
        // All pairs are examined, not just the selected one, because a nominated pair that was
        // never selected would be wrong as well.
        for (u32 k = 0; k < peer->pair_count; k++) EXPECT_FALSE(peer->pairs[k].nominated) << i;
    }
}

// The first half carries side 0's messages by hand instead of running the world, so that each
// Allocate can be inspected. The second half drives side 1 with no server behind it and records
// the retransmissions.
TEST_F(NetIceCoreTest, turn_client_answers_the_challenge_and_times_out_a_silent_server) {
    w.init(NET_LOOPBACK_NAT_ENDPOINT, NET_LOOPBACK_NAT_ENDPOINT);
    // The first Allocate carries no credentials; the second carries them with a new id.
    NetIceDatagram d;
    // d is refilled by each call, so the bytes are copied out before the next datagram is fetched.
    std::vector<std::vector<u8>> sent;
    while (net_ice_core_next_datagram(w.side[0].agent, &d)) sent.emplace_back(d.data, d.data + d.length);
    ASSERT_EQ(sent.size(), 2u);  // Binding to the STUN server, Allocate to the TURN server
    StunMessage first;
    ASSERT_TRUE(stun_parse(sent[1].data(), (u32)sent[1].size(), &first));
    EXPECT_EQ(first.method, STUN_METHOD_ALLOCATE);
    EXPECT_FALSE(first.flags & (STUN_HAS_USERNAME | STUN_HAS_MESSAGE_INTEGRITY));
    net_test_send(&w.side[0].socket, w.turn_addr, sent[1].data(), (u32)sent[1].size());
    net_turn_server_update(&w.turn, w.now);
    u8 buf[2048];
    OsNetAddress from;
    i32 n = net_test_recv(&w.side[0].socket, buf, sizeof buf, &from);
    ASSERT_GT(n, 0);
    NetIceInbound in = {};
    in.source = from;
    in.data = buf;
    in.length = (u32)n;
    NetIcePayload p;
    // The server's answer is a challenge. The agent consumes it and queues the authenticated
    // Allocate at once, without an update call in between.
    EXPECT_EQ(net_ice_core_receive(w.side[0].agent, &in, w.now, &p), (i32)NET_ICE_CONSUMED);
    ASSERT_TRUE(net_ice_core_next_datagram(w.side[0].agent, &d));
    StunMessage second;
    ASSERT_TRUE(stun_parse(d.data, d.length, &second));
    EXPECT_EQ(second.method, STUN_METHOD_ALLOCATE);
    EXPECT_TRUE(second.flags & STUN_HAS_USERNAME);
    EXPECT_TRUE(second.flags & STUN_HAS_MESSAGE_INTEGRITY);
    // The retry is a new transaction, so a late or repeated copy of the challenge cannot be taken
    // for the answer to it.
    EXPECT_NE(memcmp(first.transaction_id, second.transaction_id, 12), 0);

    // Side 1's server never answers (it is not pumped): the Allocate is sent 7 times, at 0, 0.25,
    // 0.75, 1.75, 3.35, 4.95 and 6.55 s, and the relay fails at 8.15 s.
    NetIceCore* b = w.side[1].agent;
    // Discards what side 1 queued at creation, including its first Allocate. That one is entered
    // by hand as time 0 in the list below.
    while (net_ice_core_next_datagram(b, &d)) {
    }
    u64 start = w.now;
    std::vector<u64> allocate_sends = {0};
    // The expected times are multiples of 50 ms, so stepping by 50 ms records them exactly. The
    // gaps double from 250 ms to 1 s and are then capped at 1.6 s.
    for (u64 t = 0; t <= 8200000; t += 50000) {
        net_ice_core_update(b, start + t);
        while (net_ice_core_next_datagram(b, &d)) {
            StunMessage m;
            if (stun_parse(d.data, d.length, &m) && m.method == STUN_METHOD_ALLOCATE) allocate_sends.push_back(t);
        }
        // 8.1 s is the last step before the final 1.6 s wait runs out at 6.55 + 1.6 = 8.15 s, so
        // the relay must still be trying.
        if (t == 8100000) {
            EXPECT_EQ(b->relays[0].state, (u8)NET_ICE_RELAY_ALLOCATING);
        }
    }
    EXPECT_EQ(allocate_sends, (std::vector<u64>{0, 250000, 750000, 1750000, 3350000, 4950000, 6550000}));
    EXPECT_EQ(b->relays[0].state, (u8)NET_ICE_RELAY_FAILED);
    // A failed relay counts as finished. Otherwise one dead server would keep gathering open for
    // good.
    EXPECT_TRUE(net_ice_core_gathering_done(b));
}

TEST_F(NetIceCoreTest, turn_wrap_frames_channel_data_and_send_indications) {
    w.init(NET_LOOPBACK_NAT_ENDPOINT, NET_LOOPBACK_NAT_ENDPOINT, 0);
    struct Row {
        u32 kind;
        u32 over_stream;
        const char* peer;
        u32 payload;
        u32 framed;
    };
    // Channel data adds a 4-byte header, 5 + 4 = 9, and on a stream it is padded to a multiple of
    // 4, giving 12. A Send indication has 20 bytes of STUN header, 12 for an IPv4 peer address or
    // 24 for IPv6, and a 4-byte DATA header, so 36 or 48; the payload is padded to 8. A direct
    // route has no framing and yields 0.
    const Row rows[] = {
        {NET_ICE_ROUTE_CHANNEL, 0, "203.0.113.5", 5, 9},   {NET_ICE_ROUTE_CHANNEL, 1, "203.0.113.5", 5, 12},
        {NET_ICE_ROUTE_SEND, 0, "203.0.113.5", 5, 36 + 8}, {NET_ICE_ROUTE_SEND, 0, "2001:db8::5", 8, 48 + 8},
        {NET_ICE_ROUTE_DIRECT, 0, "203.0.113.5", 5, 0},
    };
    for (const Row& r : rows) {
        NetIceRoute route = {};
        route.kind = r.kind;
        route.over_stream = r.over_stream;
        route.peer = net_test_addr(r.peer, 77);
        route.channel = 0x4001;
        u8 payload[16] = {1, 2, 3, 4, 5, 6, 7, 8}, out[128];
        u32 n = turn_wrap(w.side[0].agent, &route, payload, r.payload, out, sizeof out);
        EXPECT_EQ(n, r.framed) << r.kind << " " << r.peer;
        // turn_wrap_overhead must agree with the real framing, padding included: 12 - 5 = 7 for
        // the stream row. The condition keeps the direct row from computing 0 - 5 in unsigned
        // arithmetic.
        EXPECT_EQ(n ? n - r.payload : 0, turn_wrap_overhead(&route, r.payload)) << r.kind;
        if (r.kind == NET_ICE_ROUTE_SEND) {
            StunMessage m;
            ASSERT_TRUE(stun_parse(out, n, &m));
            // The parsed length is the unpadded one, so the receiver gets 5 bytes even though the
            // attribute takes up 8.
            EXPECT_EQ(m.data_length, r.payload);
            EXPECT_EQ(m.xor_peer.port, 77);
        }
        // With one byte too few the call must refuse altogether, since a truncated frame would be
        // useless to the server.
        EXPECT_EQ(turn_wrap(w.side[0].agent, &route, payload, r.payload, out, r.framed ? r.framed - 1 : 0), 0u);
    }
}

// Each row sends one handmade Binding request to a new agent and reads back the answer, the
// agent's role and its pair table. Refusals must leave no pair behind.
TEST(NetIceCore, incoming_checks_are_answered_by_the_rules) {
    Arena* arena = arena_create_raw(QV_MB(16), 0);
    Allocator alloc;
    arena_allocator(&alloc, arena);
    OsNetAddress host = net_test_addr("10.0.0.2", 5000), remote = net_test_addr("10.0.0.9", 6000);
    enum { TIE_BELOW, TIE_EQUAL, TIE_ABOVE };
    struct Row {
        const char* name;
        u32 controlling;
        u16 role_attr;  // 0 none
        u32 tie;        // the request's tie-breaker against the agent's
        u32 unknown;    // an unknown comprehension-required attribute
        u32 bad_password;
        u32 priority;
        i32 answer;  // -1 none, 0 success, else the error code
        u32 controlling_after;
        u32 pairs_after;
    };
    // In a role conflict the larger tie-breaker ends up controlling, and on a tie the receiving
    // agent does. An agent that should keep its role answers 487 so that the sender switches; one
    // that should give way switches itself and answers with success.
    const Row rows[] = {
        {"plain check", 0, STUN_ATTR_ICE_CONTROLLING, TIE_ABOVE, 0, 0, 1, 0, 0, 1},
        {"unknown attribute", 0, 0, TIE_ABOVE, 1, 0, 1, 420, 0, 0},
        {"wrong password", 0, 0, TIE_ABOVE, 0, 1, 1, -1, 0, 0},
        {"no priority", 0, 0, TIE_ABOVE, 0, 0, 0, -1, 0, 0},
        {"controlling meets a larger controlling", 1, STUN_ATTR_ICE_CONTROLLING, TIE_ABOVE, 0, 0, 1, 0, 0, 1},
        {"controlling meets a smaller controlling", 1, STUN_ATTR_ICE_CONTROLLING, TIE_BELOW, 0, 0, 1, 487, 1, 0},
        {"controlled meets a larger controlled", 0, STUN_ATTR_ICE_CONTROLLED, TIE_ABOVE, 0, 0, 1, 487, 0, 0},
        {"controlled meets an equal controlled", 0, STUN_ATTR_ICE_CONTROLLED, TIE_EQUAL, 0, 0, 1, 0, 1, 1},
    };
    for (const Row& r : rows) {
        u8 seed[32] = {7};
        NetIceCoreDesc d = {};
        d.addresses = &host;
        d.address_count = 1;
        d.port = 5000;
        d.seed = seed;
        NetIceCore* a = net_ice_core_create(&d, &alloc, 10);
        u32 h = (u32)net_ice_core_open_peer(a, r.controlling, 0);
        net_ice_core_set_remote_credentials(a, h, ice_test_str("rem1"), ice_test_str("remotepasswordremotepw"));
        String lu, lp;
        net_ice_core_local_credentials(a, h, &lu, &lp);
        NetIceDatagram dg;
        // Empties the outgoing ring, so that the first datagram read after the request is the
        // answer to it.
        while (net_ice_core_next_datagram(a, &dg)) {
        }
        u8 buf[512], tid[12] = {1, 2, 3};
        StunWriter sw;
        stun_writer_init(&sw, buf, sizeof buf, STUN_METHOD_BINDING, STUN_CLASS_REQUEST, tid);
        // A check names the receiver's ufrag first and the sender's second, here the agent's own
        // followed by "rem1".
        std::string user = std::string(lu.value, lu.len) + ":rem1";
        stun_add_bytes(&sw, STUN_ATTR_USERNAME, user.data(), (u32)user.size());
        if (r.priority) stun_add_u32(&sw, STUN_ATTR_PRIORITY, 0x6E0000FF);
        u64 tie = a->tie_breaker + (r.tie == TIE_ABOVE ? 1 : 0) - (r.tie == TIE_BELOW ? 1 : 0);
        if (r.role_attr) stun_add_u64(&sw, r.role_attr, tie);
        // Attribute types below 0x8000 must be understood by the receiver, so an unknown one in
        // that range leads to error 420 rather than being skipped.
        if (r.unknown) stun_add_empty(&sw, 0x0042);
        std::string pw(lp.value, lp.len);
        if (r.bad_password) pw[0] ^= 1;
        // The order matters: the integrity code covers the attributes written before it, and the
        // fingerprint has to be the last attribute.
        stun_add_integrity(&sw, pw.data(), (u32)pw.size());
        stun_add_fingerprint(&sw);
        NetIceInbound in = {};
        in.source = remote;
        in.data = buf;
        in.length = stun_writer_length(&sw);
        NetIcePayload p;
        EXPECT_EQ(net_ice_core_receive(a, &in, 20, &p), (i32)NET_ICE_CONSUMED) << r.name;
        // -1 remains if nothing was queued, which is how the rows for a dropped request are told
        // from those with an error answer.
        i32 answer = -1;
        if (net_ice_core_next_datagram(a, &dg)) {
            StunMessage m;
            ASSERT_TRUE(stun_parse(dg.data, dg.length, &m)) << r.name;
            // Answers, errors included, are signed with the agent's own password, the same key
            // that the request used.
            EXPECT_TRUE(stun_check_integrity(&m, lp.value, lp.len)) << r.name;
            answer = m.msg_class == STUN_CLASS_ERROR ? m.error_code : 0;
            if (answer == 0) {
                EXPECT_TRUE(os_net_address_eq(&m.xor_mapped, &remote)) << r.name;
            }
            if (answer == 420) {
                EXPECT_EQ(m.flags & STUN_HAS_ERROR_CODE, (u32)STUN_HAS_ERROR_CODE);
            }
        }
        EXPECT_EQ(answer, r.answer) << r.name;
        const NetIcePeer* peer = &a->peers[h & 0xFFFF];
        EXPECT_EQ(peer->controlling, r.controlling_after) << r.name;
        EXPECT_EQ(peer->pair_count, r.pairs_after) << r.name;
        if (r.pairs_after) {
            // The source address was never signalled, so the check itself reveals it as a
            // peer-reflexive candidate. Its priority is taken from the request's PRIORITY
            // attribute.
            EXPECT_EQ(peer->remotes[0].type, NET_ICE_CANDIDATE_PRFLX) << r.name;
            EXPECT_EQ(peer->remotes[0].priority, 0x6E0000FFu) << r.name;
            EXPECT_TRUE(peer->pairs[0].triggered && peer->pairs[0].answered) << r.name;
        }
        net_ice_core_destroy(a);
    }
    arena_destroy(arena);
}

// Two checks out in one role, both answered 487: the agent takes the other role once. The second
// answer is about the role it already left, so it must not switch back.
TEST(NetIceCore, two_role_conflict_answers_switch_the_role_once) {
    Arena* arena = arena_create_raw(QV_MB(16), 0);
    Allocator alloc;
    arena_allocator(&alloc, arena);
    OsNetAddress host = net_test_addr("10.0.0.2", 5000);
    const OsNetAddress remotes[2] = {net_test_addr("10.0.0.9", 6000), net_test_addr("10.0.0.10", 6000)};
    const char* password = "remotepasswordremotepw";
    // Runs once from each starting role, since the switch has to work in both directions.
    for (u32 controlling = 0; controlling < 2; controlling++) {
        u8 seed[32] = {9};
        NetIceCoreDesc d = {};
        d.addresses = &host;
        d.address_count = 1;
        d.port = 5000;
        d.seed = seed;
        u64 now = 10;
        NetIceCore* a = net_ice_core_create(&d, &alloc, now);
        u32 h = (u32)net_ice_core_open_peer(a, controlling, 0);
        net_ice_core_set_remote_credentials(a, h, ice_test_str("rem1"), ice_test_str(password));
        for (u32 i = 0; i < 2; i++) {
            NetIceCandidate c = {};
            c.type = NET_ICE_CANDIDATE_HOST;
            c.address = remotes[i];
            c.priority = 0x7E0000FFu - i;
            strcpy(c.foundation, i ? "r2" : "r1");
            ASSERT_TRUE(net_ice_core_add_remote_candidate(a, h, &c));
        }
        // The first check to each remote.
        u8 tids[2][12];
        u32 seen = 0;
        // Checks are paced, so the two may leave in different updates. The loop gives them up to
        // 100 steps of 5 ms, and bit i of seen marks remote i, so 3 means both are out.
        for (u32 k = 0; k < 100 && seen != 3; k++, now += 5000) {
            net_ice_core_update(a, now);
            NetIceDatagram dg;
            while (net_ice_core_next_datagram(a, &dg)) {
                StunMessage m;
                if (!stun_parse(dg.data, dg.length, &m) || m.msg_class != STUN_CLASS_REQUEST) continue;
                for (u32 i = 0; i < 2; i++) {
                    if (!(seen & (1u << i)) && os_net_address_eq(&dg.destination, &remotes[i])) {
                        memcpy(tids[i], m.transaction_id, 12);
                        seen |= 1u << i;
                    }
                }
            }
        }
        // Both checks must be in flight before the first answer is delivered; otherwise the second
        // would already have been sent in the new role.
        ASSERT_EQ(seen, 3u) << controlling;
        for (u32 i = 0; i < 2; i++) {
            u8 buf[256];
            StunWriter sw;
            // The saved transaction id ties the error to its check, and the remote's password
            // signs it. Without either, the agent would have no reason to act on the answer.
            stun_writer_init(&sw, buf, sizeof buf, STUN_METHOD_BINDING, STUN_CLASS_ERROR, tids[i]);
            stun_add_error_code(&sw, 487, stun_error_reason(487));
            stun_add_integrity(&sw, password, (u32)strlen(password));
            stun_add_fingerprint(&sw);
            NetIceInbound in = {};
            in.source = remotes[i];
            in.data = buf;
            in.length = stun_writer_length(&sw);
            NetIcePayload p;
            EXPECT_EQ(net_ice_core_receive(a, &in, now, &p), (i32)NET_ICE_CONSUMED) << controlling;
        }
        EXPECT_EQ(a->peers[h & 0xFFFF].controlling, 1 - controlling) << controlling;
        net_ice_core_destroy(a);
    }
    arena_destroy(arena);
}

TEST_F(NetIceCoreTest, nomination_waits_for_a_better_pair_only_up_to_the_delay) {
    // Side 1 also offers an unreachable address of higher priority: side 0's check on it stays in
    // progress, so side 0 nominates the working pair 300 ms after it became valid; without the
    // extra candidate it nominates at once.
    struct Row {
        const char* name;
        u32 decoy;
        u64 wait_min, wait_max;
    };
    const Row rows[] = {{"nothing better pending", 0, 0, 30000}, {"a better pair in progress", 1, 300000, 330000}};
    for (const Row& r : rows) {
        IceTestWorld cell;
        cell.init(ICE_TEST_NO_NAT, 0, 0);
        cell.connect_peers();
        if (r.decoy) {
            NetIceCandidate c = {};
            c.type = NET_ICE_CANDIDATE_HOST;
            c.address = net_test_addr("10.1.0.99", 5000);
            // The highest possible priority puts the decoy's pair above the working one, so there
            // is something better to wait for.
            c.priority = 0xFFFFFFFFu;
            strcpy(c.foundation, "decoy");
            ASSERT_TRUE(net_ice_core_add_remote_candidate(cell.side[0].agent, (u32)cell.side[0].peer, &c));
        }
        const NetIcePeer* p = &cell.side[0].agent->peers[cell.side[0].peer & 0xFFFF];
        u64 selected_at = 0;
        // 400 steps of 1 ms leave room for the 300 ms delay and the exchange after it. selected_at
        // stays 0 until a pair is selected, which also ends the loop.
        for (u32 k = 0; k < 400 && !selected_at; k++) {
            cell.step(1000);
            if (p->selected >= 0) selected_at = cell.now;
        }
        ASSERT_NE(selected_at, 0u) << r.name;
        // Measured from the moment the first pair became valid, not from the start, so the time
        // the first check took does not count. The upper bounds allow 30 ms for the nomination to
        // take effect.
        u64 waited = selected_at - p->first_valid;
        EXPECT_GE(waited, r.wait_min) << r.name;
        EXPECT_LE(waited, r.wait_max) << r.name;
        EXPECT_EQ(cell.path_kind(0), (u32)NET_ICE_PATH_DIRECT) << r.name;
        cell.fini();
    }
}

TEST_F(NetIceCoreTest, keep_alives_leave_every_four_to_six_seconds) {
    w.init(ICE_TEST_NO_NAT, 0, 0);
    w.connect_peers();
    w.run(1000000, 1000);
    const NetIcePeer* p = &w.side[0].agent->peers[w.side[0].peer & 0xFFFF];
    ASSERT_GE(p->selected, 0);
    std::vector<u64> checks;
    // started changes whenever a new check goes out on the pair, so watching it reveals the
    // keep-alives without reading datagrams.
    u64 last_started = p->pairs[p->selected].started;
    // 60 s at no more than 6 s per gap gives about 10 keep-alives, the minimum asked for below.
    // Steps of 1 ms are far shorter than a gap, so none is missed.
    for (u32 k = 0; k < 60000; k++) {
        w.step(1000);
        u64 started = p->pairs[p->selected].started;
        if (started != last_started) checks.push_back(started);
        last_started = started;
    }
    ASSERT_GE(checks.size(), 10u);
    for (size_t i = 1; i < checks.size(); i++) {
        u64 gap = checks[i] - checks[i - 1];
        EXPECT_GE(gap, 4000000u) << i;
        EXPECT_LE(gap, 6000000u) << i;
    }
    // The controlling side keeps nominating on its keep-alives.
    EXPECT_TRUE(p->pairs[p->selected].nominate);
    char text[1024];
    u32 n = net_ice_describe(w.side[0].agent, (u32)w.side[0].peer, text, sizeof text);
    std::string d(text, n);
    // A match at position 0 compares the beginning only and leaves the rest of the description
    // open.
    EXPECT_EQ(d.find("state 2, controlling, selected 0, nominating -1, 1 local, 1 remote, 1 pairs\n  pair 0: host "
                     "10.0.0.2:5000 -> host 10.1.0.2:5000 succeeded, valid 1, nominated 1, answered 1"),
              0u)
        << d;
    // Room for the header alone gives the header alone.
    u32 header = (u32)d.find('\n');
    // The capacity includes one byte beyond the text, so header + 1 is just enough for the first
    // line. The pair line does not fit and is left out whole.
    EXPECT_EQ(net_ice_describe(w.side[0].agent, (u32)w.side[0].peer, text, header + 1), header);
}

TEST(NetIceCore, the_event_ring_keeps_the_newest_and_the_wake_is_now_while_datagrams_wait) {
    Arena* arena = arena_create_raw(QV_MB(16), 0);
    Allocator alloc;
    arena_allocator(&alloc, arena);
    OsNetAddress host = net_test_addr("10.0.0.2", 0);
    u8 seed[32] = {};
    NetIceCoreDesc d = {};
    d.addresses = &host;
    d.address_count = 1;
    d.seed = seed;
    NetIceCore* a = net_ice_core_create(&d, &alloc, 100);
    // Every gathering pass that ends reports once: 300 passes after the first two events.
    for (u32 i = 0; i < 300; i++) {
        net_ice_core_hold_gathering(a);
        EXPECT_FALSE(net_ice_core_gathering_done(a));
        net_ice_core_release_gathering(a);
    }
    std::vector<NetIceEvent> ev = ice_events(a);
    // When full, the ring drops its oldest events. The candidate event was the first one in and so
    // is among those lost.
    EXPECT_EQ(ev.size(), (size_t)NET_ICE_EVENT_RING);
    for (const NetIceEvent& e : ev) EXPECT_EQ(e.type, (u32)NET_ICE_EVENT_GATHERED);  // the candidate event was lost

    net_ice_core_update(a, 200);
    // With nothing queued the wake must lie in the future, or a caller sleeping on it would spin.
    EXPECT_GT(net_ice_core_next_wake(a), 200u);
    i32 h = net_ice_core_open_peer(a, 1, 0);
    net_ice_core_set_remote_credentials(a, (u32)h, ice_test_str("abcd"), ice_test_str("0123456789abcdefghijkl"));
    NetIceCandidate c = {};
    c.type = NET_ICE_CANDIDATE_HOST;
    c.address = net_test_addr("10.0.0.9", 9);
    c.priority = 1;
    strcpy(c.foundation, "x");
    net_ice_core_add_remote_candidate(a, (u32)h, &c);
    net_ice_core_update(a, 300);
    // A waiting datagram makes the wake equal to the time of the last update, which tells the
    // caller to send before it sleeps.
    EXPECT_EQ(net_ice_core_next_wake(a), 300u);  // the check waits in the ring
    NetIceDatagram dg;
    while (net_ice_core_next_datagram(a, &dg)) {
    }
    // After the ring is emptied the next deadline counts: the check left at 300, and its first
    // retransmission is due 250 ms later.
    EXPECT_EQ(net_ice_core_next_wake(a), 300u + 250000u);  // its retransmission
    net_ice_core_destroy(a);
    arena_destroy(arena);
}
