// The agent's TURN client and check engine against a scripted server: the test reads what the agent
// queues and answers with messages it builds, so every challenge, error and timer rule is reached.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "lib/memory.h"
#include "lib/net/net_ice_core.h"
#include "lib/net/net_stun.h"
#include "net_test_util.h"

namespace {

// Drives one agent with no sockets and no real time. drain() takes what the agent has queued,
// answer() feeds back a reply built from one of those requests, and at() moves the clock so that
// timers can fire. init() has to run first, because the other methods use the agent it creates.
struct ScriptedAgent {
    Arena* arena = nullptr;
    Allocator alloc;
    NetIceCore* agent = nullptr;
    OsNetAddress host, server, stun2;
    // Microseconds, starting at 1 s. answer() passes this same clock to the agent, so a reply
    // arrives at the time set by the last at().
    u64 now = 1000000;

    // servers: "turn-udp", "turn-tcp", "stun2" (two STUN servers), "" (none).
    void init(const std::string& servers, u32 lifetime = 0) {
        arena = arena_create_raw(QV_MB(32), 0);
        arena_allocator(&alloc, arena);
        host = net_test_addr("10.0.0.2", 5000);
        server = net_test_addr("192.0.2.1", 3478);
        stun2 = net_test_addr("192.0.2.7", 3478);
        NetIceServerDesc sd[2] = {};
        u32 count = 0;
        // rfind with position 0 is a prefix test, so "turn-udp" and "turn-tcp" both enter here and
        // the transport is chosen from the full name below.
        if (servers.rfind("turn", 0) == 0) {
            sd[0].kind = NET_ICE_SERVER_TURN;
            sd[0].transport = servers == "turn-tcp" ? NET_ICE_TRANSPORT_TCP : NET_ICE_TRANSPORT_UDP;
            sd[0].address = server;
            sd[0].username = "user";
            sd[0].username_length = 4;
            sd[0].password = "pass";
            sd[0].password_length = 4;
            count = 1;
        } else if (servers == "stun2") {
            sd[0].kind = sd[1].kind = NET_ICE_SERVER_STUN;
            sd[0].address = server;
            sd[1].address = stun2;
            count = 2;
        }
        u8 seed[32] = {3};
        // The description points at sd and seed, which live in this stack frame, so
        // net_ice_core_create has to take what it needs from them before init() returns.
        NetIceCoreDesc d = {};
        d.addresses = &host;
        d.address_count = 1;
        d.port = 5000;
        d.servers = sd;
        d.server_count = count;
        d.allocation_lifetime = lifetime;
        d.seed = seed;
        agent = net_ice_core_create(&d, &alloc, now);
    }
    ~ScriptedAgent() {
        // The agent was created from the arena's allocator, so it has to go before the arena does.
        net_ice_core_destroy(agent);
        if (arena) arena_destroy(arena);
    }

    // Everything queued, parsed (bytes kept alongside).
    struct Sent {
        std::vector<u8> bytes;
        StunMessage m;
        OsNetAddress to;
        u32 over_stream;
    };
    std::vector<Sent> drain() {
        std::vector<Sent> out;
        NetIceDatagram d;
        while (net_ice_core_next_datagram(agent, &d)) {
            out.push_back({std::vector<u8>(d.data, d.data + d.length), {}, d.destination, d.over_stream});
        }
        // Parsing waits until the list is complete. A parsed message holds strings such as realm
        // and nonce as pointer and length, and a push_back that moved the entries while they were
        // being parsed could upset what those point at. Keep a Sent alive while reading strings
        // from its message.
        for (Sent& s : out) stun_parse(s.bytes.data(), (u32)s.bytes.size(), &s.m);
        return out;
    }

    // Answers a request with a response of the class given, built by `attrs`; integrity with key
    // (when key_length) and fingerprint.
    void answer(const StunMessage& req, u16 cls, const std::function<void(StunWriter*)>& attrs, const u8* key,
                u32 key_length, const OsNetAddress& from, u32 stream = 0) {
        u8 buf[512];
        StunWriter w;
        stun_writer_init(&w, buf, sizeof buf, req.method, cls, req.transaction_id);
        // The order is fixed by STUN: the integrity value covers the attributes written before it,
        // and the fingerprint covers the whole message and has to be the last attribute.
        if (attrs) attrs(&w);
        if (key_length) stun_add_integrity(&w, key, key_length);
        stun_add_fingerprint(&w);
        NetIceInbound in = {};
        in.from_stream = stream;
        in.source = from;
        in.data = buf;
        in.length = stun_writer_length(&w);
        NetIcePayload p;
        // This holds even for a reply the agent ignores, such as the one with a wrong integrity
        // below: it is still taken as STUN and not handed back as application data.
        EXPECT_EQ(net_ice_core_receive(agent, &in, now, &p), (i32)NET_ICE_CONSUMED);
    }

    // Takes an absolute time, not a step, so callers write s.at(s.now + delta). What falls due is
    // queued during the update and is seen by the next drain().
    void at(u64 t) {
        now = t;
        net_ice_core_update(agent, now);
    }
};

// Writes the attributes of a challenge. A null realm or nonce leaves that attribute out, which is
// how the rows below build incomplete challenges. The tests send challenges with key length 0, so
// they carry no integrity.
void turn_challenge(StunWriter* w, const char* realm, const char* nonce, u16 code = 401) {
    stun_add_error_code(w, code, stun_error_reason(code));
    if (realm) stun_add_bytes(w, STUN_ATTR_REALM, realm, (u32)strlen(realm));
    if (nonce) stun_add_bytes(w, STUN_ATTR_NONCE, nonce, (u32)strlen(nonce));
}

String turn_s(const char* s) {
    return String{s, (u32)strlen(s)};
}

}  // namespace

// The server answers each Allocate with the same 401. Request 1 goes out without credentials,
// requests 2 and 3 are signed, and the third challenge brings no fourth request but a failed
// relay.
TEST(NetIceTurnClient, challenges_are_answered_twice_then_the_relay_fails) {
    ScriptedAgent s;
    s.init("turn-udp");
    std::vector<ScriptedAgent::Sent> sent = s.drain();
    ASSERT_EQ(sent.size(), 1u);
    u8 key[16];
    // The long-term key is derived from username, realm and password, so the realm here has to
    // equal the one in the challenge or the integrity check below would fail.
    stun_long_term_key(turn_s("user"), turn_s("qv.test"), turn_s("pass"), key);
    for (u32 round = 0; round < 3; round++) {
        // A copy, because sent is replaced by the next drain() while this request's id is still
        // needed for the comparison.
        StunMessage req = sent.back().m;
        EXPECT_EQ(req.method, STUN_METHOD_ALLOCATE);
        EXPECT_EQ((req.flags & STUN_HAS_MESSAGE_INTEGRITY) != 0, round > 0) << round;
        if (round > 0) {
            EXPECT_TRUE(stun_check_integrity(&req, key, 16)) << round;
            EXPECT_EQ(std::string(req.realm.value, req.realm.len), "qv.test") << round;
        }
        s.answer(
            req, STUN_CLASS_ERROR, [](StunWriter* w) { turn_challenge(w, "qv.test", "nonce-1"); }, nullptr, 0,
            s.server);
        sent = s.drain();
        if (round < 2) {
            ASSERT_EQ(sent.size(), 1u) << round;
            // A request repeated with credentials is a new transaction and has a new id, unlike a
            // timer resend, which keeps the old one.
            EXPECT_NE(memcmp(sent[0].m.transaction_id, req.transaction_id, 12), 0) << round;
        }
    }
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(s.agent->relays[0].state, (u8)NET_ICE_RELAY_FAILED);
    // A failed relay does not hold gathering open.
    EXPECT_TRUE(net_ice_core_gathering_done(s.agent));
    // A new allocation 30 s later.
    s.at(s.now + 29900000);
    // The clock stood at 1.0 s when the relay failed, so this drain happens at 30.9 s and the next
    // one at 31.0 s, exactly 30 s after the failure.
    EXPECT_TRUE(s.drain().empty());
    s.at(s.now + 100000);
    sent = s.drain();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].m.method, STUN_METHOD_ALLOCATE);
    // The retry starts over as an anonymous request, although the agent has already seen the realm
    // and nonce.
    EXPECT_FALSE(sent[0].m.flags & STUN_HAS_USERNAME);
}

// Each row takes a fresh agent through the first challenge, answers the signed request in its own
// way, and then checks the relay's state and, where given, its refresh time or its resend.
TEST(NetIceTurnClient, error_and_success_rows) {
    u8 key[16];
    stun_long_term_key(turn_s("user"), turn_s("qv.test"), turn_s("pass"), key);
    OsNetAddress relayed = net_test_addr("192.0.2.9", 49152), mapped = net_test_addr("203.0.113.4", 40000);
    struct Row {
        const char* name;
        u32 lifetime_config;
        std::function<void(ScriptedAgent&, const StunMessage&)> second;  // answer to the challenged request
        u8 state;
        // The rows show the rule: 600 s gives 540 and 300 s gives 240, which is 60 s before
        // expiry, while 100 s gives 50, half the lifetime, later than the 40 that subtracting 60
        // would leave.
        i64 refresh_after_s;  // -1: not checked
        u32 resent;           // the request's timer sends it again with the same id
    };
    // Builds a row's handler, which runs long after this lambda has returned. Lifetime and key
    // pointer are therefore captured by value, and the two addresses by reference to locals of the
    // test that outlive the loop.
    auto success = [&](i64 lifetime, const u8* k) {
        return [=, &relayed, &mapped](ScriptedAgent& s, const StunMessage& req) {
            s.answer(
                req, STUN_CLASS_SUCCESS,
                [&](StunWriter* w) {
                    stun_add_xor_address(w, STUN_ATTR_XOR_RELAYED_ADDRESS, &relayed);
                    stun_add_xor_address(w, STUN_ATTR_XOR_MAPPED_ADDRESS, &mapped);
                    // A lifetime of -1 leaves the attribute out, so the agent has to fall back on
                    // its configured value.
                    if (lifetime >= 0) stun_add_u32(w, STUN_ATTR_LIFETIME, (u32)lifetime);
                },
                k, 16, s.server);
        };
    };
    // The false key in the integrity row is also 16 characters long, since the handler signs with
    // 16 bytes, so it differs from the real key in value alone.
    const Row rows[] = {
        {"lifetime 100 refreshes after 50 s", 0, success(100, key), NET_ICE_RELAY_READY, 50, 0},
        {"lifetime 600 refreshes after 540 s", 0, success(600, key), NET_ICE_RELAY_READY, 540, 0},
        {"no lifetime uses the configured 300", 300, success(-1, key), NET_ICE_RELAY_READY, 240, 0},
        {"a wrong integrity is ignored", 0, success(600, (const u8*)"0123456789abcdef"), NET_ICE_RELAY_ALLOCATING, -1,
         1},
        {"401 without a nonce fails", 0,
         [](ScriptedAgent& s, const StunMessage& req) {
             // A signed request has to repeat the server's nonce, so a 401 without one gives the
             // agent nothing to retry with.
             s.answer(
                 req, STUN_CLASS_ERROR, [](StunWriter* w) { turn_challenge(w, "qv.test", nullptr); }, nullptr, 0,
                 s.server);
         },
         NET_ICE_RELAY_FAILED, -1, 0},
        {"438 without a realm keeps the stored realm", 0,
         [&](ScriptedAgent& s, const StunMessage& req) {
             s.answer(
                 req, STUN_CLASS_ERROR, [](StunWriter* w) { turn_challenge(w, nullptr, "nonce-2", 438); }, nullptr, 0,
                 s.server);
             std::vector<ScriptedAgent::Sent> again = s.drain();
             ASSERT_EQ(again.size(), 1u);
             EXPECT_EQ(std::string(again[0].m.realm.value, again[0].m.realm.len), "qv.test");
             EXPECT_EQ(std::string(again[0].m.nonce.value, again[0].m.nonce.len), "nonce-2");
             // The old key still fits because the realm did not change; the new nonce is not part
             // of the key.
             EXPECT_TRUE(stun_check_integrity(&again[0].m, key, 16));
         },
         NET_ICE_RELAY_ALLOCATING, -1, 0},
    };
    for (const Row& r : rows) {
        ScriptedAgent s;
        s.init("turn-udp", r.lifetime_config);
        std::vector<ScriptedAgent::Sent> sent = s.drain();
        // Brings the agent to its signed request, the point from which the rows differ.
        s.answer(
            sent[0].m, STUN_CLASS_ERROR, [](StunWriter* w) { turn_challenge(w, "qv.test", "nonce-1"); }, nullptr, 0,
            s.server);
        sent = s.drain();
        ASSERT_EQ(sent.size(), 1u) << r.name;
        r.second(s, sent[0].m);
        EXPECT_EQ(s.agent->relays[0].state, r.state) << r.name;
        if (r.refresh_after_s >= 0) {
            // next_refresh is an absolute time. The clock has not moved since init(), so the first
            // row expects 1,000,000 + 50 * 1,000,000 = 51,000,000.
            EXPECT_EQ(s.agent->relays[0].next_refresh, s.now + (u64)r.refresh_after_s * 1000000) << r.name;
            // A relayed candidate (and a server-reflexive one from the mapped address) were added.
            EXPECT_EQ(s.agent->local_count, 3u) << r.name;
        }
        if (r.resent) {
            // The ignored reply must leave the transaction open, so its first resend still comes
            // after 250 ms and with the same id.
            s.at(s.now + 250000);
            std::vector<ScriptedAgent::Sent> again = s.drain();
            ASSERT_EQ(again.size(), 1u);
            EXPECT_EQ(memcmp(again[0].m.transaction_id, sent[0].m.transaction_id, 12), 0);
        }
    }
}

// A stream delivers reliably, so the agent sends the request once and just waits for the time
// limit.
TEST(NetIceTurnClient, a_request_over_a_stream_fails_after_39_5_s_without_a_resend) {
    ScriptedAgent s;
    s.init("turn-tcp");
    EXPECT_TRUE(s.drain().empty());  // nothing until the stream is up
    net_ice_core_set_stream_state(s.agent, 0, 1, s.now);
    std::vector<ScriptedAgent::Sent> sent = s.drain();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].over_stream, 1u);
    u64 start = s.now;
    // Steps by 250 ms, the delay of the first resend over UDP, so a resend would show up in one of
    // these drains. The last step is at 39.25 s, still before the limit.
    for (u64 t = 250000; t < 39500000; t += 250000) {
        s.at(start + t);
        EXPECT_TRUE(s.drain().empty()) << t;
    }
    EXPECT_EQ(s.agent->relays[0].state, (u8)NET_ICE_RELAY_ALLOCATING);
    s.at(start + 39500000);
    EXPECT_EQ(s.agent->relays[0].state, (u8)NET_ICE_RELAY_FAILED);
}

// The counts include the host candidate: one shared mapping gives 1 + 1 = 2, two mappings give 3,
// and a mapping equal to the host's own address adds nothing.
TEST(NetIceTurnClient, reflexive_candidates_from_two_servers_fold_into_one) {
    struct Row {
        const char* name;
        const char* first;
        const char* second;
        u32 locals;
    };
    const Row rows[] = {{"same mapping twice", "203.0.113.4", "203.0.113.4", 2},
                        {"two mappings", "203.0.113.4", "203.0.113.5", 3},
                        {"a mapping equal to the host", "10.0.0.2", "10.0.0.2", 1}};
    for (const Row& r : rows) {
        ScriptedAgent s;
        s.init("stun2");
        std::vector<ScriptedAgent::Sent> sent = s.drain();
        ASSERT_EQ(sent.size(), 2u);
        // 20 bytes of header and 8 of FINGERPRINT.
        EXPECT_EQ(sent[0].bytes.size(), 28u);  // header and FINGERPRINT only
        const char* mapped[2] = {r.first, r.second};
        for (u32 i = 0; i < 2; i++) {
            // Port 5000 is also the host's port, so in the third row the mapping equals the host
            // candidate in address and port alike.
            OsNetAddress m = net_test_addr(mapped[i], 5000);
            // Relies on requests being queued in the order init() lists the servers, so that each
            // answer comes from the server that was asked.
            s.answer(
                sent[i].m, STUN_CLASS_SUCCESS,
                [&](StunWriter* w) { stun_add_xor_address(w, STUN_ATTR_XOR_MAPPED_ADDRESS, &m); }, nullptr, 0,
                i ? s.stun2 : s.server);
        }
        EXPECT_EQ(s.agent->local_count, r.locals) << r.name;
        EXPECT_TRUE(net_ice_core_gathering_done(s.agent)) << r.name;
        if (r.locals > 1) {
            EXPECT_EQ(s.agent->locals[1].type, NET_ICE_CANDIDATE_SRFLX);
            EXPECT_TRUE(os_net_address_eq(&s.agent->locals[1].related, &s.host));
            // The standard candidate priority: type preference 100 for server-reflexive, then
            // local preference 65534, then 256 minus component 1. That is 1,677,721,600 +
            // 16,776,704 + 255 = 1,694,498,559.
            EXPECT_EQ(s.agent->locals[1].priority, 100u << 24 | 65534u << 8 | 255u);
        }
    }
}

TEST(NetIceChecks, an_unanswered_check_is_resent_on_schedule_and_fails_at_8_15_s) {
    ScriptedAgent s;
    s.init("");
    u32 h = (u32)net_ice_core_open_peer(s.agent, 1, 0);
    // Set before the candidate is added, because a candidate is paired once the remote credentials
    // are known.
    net_ice_core_set_remote_credentials(s.agent, h, turn_s("abcd"), turn_s("0123456789abcdefghijkl"));
    NetIceCandidate c = {};
    c.type = NET_ICE_CANDIDATE_HOST;
    c.address = net_test_addr("10.0.0.9", 6000);
    c.priority = 2130706431;
    strcpy(c.foundation, "1");
    ASSERT_TRUE(net_ice_core_add_remote_candidate(s.agent, h, &c));
    u64 start = s.now;
    std::vector<u64> sends;
    // The expected times are all multiples of 50 ms, so each falls exactly on a step and t can be
    // compared without tolerance.
    for (u64 t = 0; t <= 8200000; t += 50000) {
        s.at(start + t);
        for (const ScriptedAgent::Sent& x : s.drain()) {
            if (x.m.method == STUN_METHOD_BINDING && x.m.msg_class == STUN_CLASS_REQUEST) sends.push_back(t);
        }
        if (t == 8100000) {
            // The low 16 bits of a peer handle are its index in the agent's peer array. This is
            // the last step before the failure.
            EXPECT_EQ(s.agent->peers[h & 0xFFFF].pairs[0].state, (u8)NET_ICE_PAIR_IN_PROGRESS);
        }
    }
    EXPECT_EQ(sends, (std::vector<u64>{0, 250000, 750000, 1750000, 3350000, 4950000, 6550000}));
    EXPECT_EQ(s.agent->peers[h & 0xFFFF].pairs[0].state, (u8)NET_ICE_PAIR_FAILED);
    // With end-of-candidates from the remote, every pair failed and gathering complete, the peer
    // fails at once; an mDNS candidate offered keeps it waiting for the check timeout.
    net_ice_core_end_of_candidates(s.agent, h);
    // The agent has no servers, so gathering has nothing left to wait for, and one update is
    // enough for the peer to fail.
    s.at(s.now + 1000);
    EXPECT_EQ(net_ice_core_peer_state(s.agent, h), (u32)NET_ICE_PEER_FAILED);
}

// The list holds 24 remote candidates and the 25th decides the row. Without credentials there are
// no pairs, so nothing protects the first entry; with them its pair is still waiting, as the clock
// is not moved here.
TEST(NetIceChecks, a_full_remote_list_evicts_only_a_candidate_whose_pairs_all_failed) {
    struct Row {
        const char* name;
        u32 credentials;  // with credentials every candidate is paired and waiting
        u32 accepted;
    };
    const Row rows[] = {{"no pairs: the first goes", 0, 1}, {"pairs waiting: refused", 1, 0}};
    for (const Row& r : rows) {
        ScriptedAgent s;
        s.init("");
        u32 h = (u32)net_ice_core_open_peer(s.agent, 1, 0);
        if (r.credentials)
            net_ice_core_set_remote_credentials(s.agent, h, turn_s("abcd"), turn_s("0123456789abcdefghijkl"));
        for (u32 i = 0; i < 25; i++) {
            NetIceCandidate c = {};
            c.type = NET_ICE_CANDIDATE_HOST;
            // The port makes each candidate a distinct address, so none can pass for a duplicate,
            // and it later tells which ones were kept.
            c.address = net_test_addr("10.0.1.1", (u16)(6000 + i));
            c.priority = 1000 + i;
            strcpy(c.foundation, "1");
            EXPECT_EQ(net_ice_core_add_remote_candidate(s.agent, h, &c), i < 24 ? 1 : (i32)r.accepted) << r.name << i;
        }
        const NetIcePeer* p = &s.agent->peers[h & 0xFFFF];
        EXPECT_EQ(p->remote_count, 24u) << r.name;
        // After an eviction the rest move down in order: port 6000 is gone, 6001 is first and 6024
        // last. After a refusal the list is still 6000 to 6023.
        EXPECT_EQ(p->remotes[0].address.port, r.accepted ? 6001 : 6000) << r.name;
        EXPECT_EQ(p->remotes[23].address.port, r.accepted ? 6024 : 6023) << r.name;
    }
}
