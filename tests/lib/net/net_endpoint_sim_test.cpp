// Link simulation on a server: each datagram session's own profile (QUIC, WebTransport, the UDP
// carrier, WebRTC) holds only that session's traffic, the server-wide profile is the default of
// sessions without one, and bad handles only log.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "net_pair_util.h"
#include "support/test_log_capture.h"

namespace {

enum { SIM_QUIC, SIM_WEBTRANSPORT, SIM_UDP, SIM_RTC };

struct SimWorld : NetTestNet {
    std::vector<NetEvent> events;  // the server's, in order

    // The server seeds its simulators from its generator: a fixed one fixes every run.
    SimWorld() { seed(); }
    void seed() {
        const u8 bytes[32] = {0x5e, 0x55};
        crypto_rng_seed(&server.rng, bytes);
    }
    // A client of the kind and the server's handle of its session once both ends have it open.
    NetEndpoint* open_client(u32 kind, u32* session) {
        NetEndpoint* c = nullptr;
        *session = NET_SESSION_NONE;
        if (kind == SIM_RTC) {
            c = add_rtc_client(session);
        } else {
            c = kind == SIM_UDP ? add_udp_client() : add_client(nullptr, nullptr, kind == SIM_WEBTRANSPORT);
        }
        const u64 client_id = 100 + client_count - 1;
        for (u32 t = 0;
             t < 30000 && !(net_session_is_open(c, c->main_session) && net_session_is_open(&server, *session)); t++) {
            tick();
            NetEvent ev;
            while (net_endpoint_poll_event(&server, &ev)) {
                events.push_back(ev);
                if (ev.kind == NET_EVENT_CONNECTED && ev.client_id == client_id) *session = ev.session;
            }
        }
        EXPECT_TRUE(net_session_is_open(&server, *session));
        return c;
    }
};

// One reliable message each way on every pair at once; the time each took to arrive (µs), up
// (client to server) and down, in the order of the pairs.
struct SimLatency {
    u64 up, down;
};

std::vector<SimLatency> sim_latencies(SimWorld& w, const std::vector<std::pair<NetEndpoint*, u32>>& pairs) {
    std::vector<SimLatency> out(pairs.size(), SimLatency{0, 0});
    const u64 start = w.now;
    for (u32 i = 0; i < pairs.size(); i++) {
        const u8 up[2] = {'u', (u8)i}, down[2] = {'d', (u8)i};
        EXPECT_TRUE(net_session_send(pairs[i].first, pairs[i].first->main_session, 2, up, 2, 1));
        EXPECT_TRUE(net_session_send(&w.server, pairs[i].second, 2, down, 2, 1));
    }
    auto all = [&] {
        for (const SimLatency& l : out)
            if (!l.up || !l.down) return false;
        return true;
    };
    for (u32 t = 0; t < 5000 && !all(); t++) {
        w.tick();
        NetMessage m;
        while (net_endpoint_recv(&w.server, &m))
            if (m.channel == 2 && m.length == 2 && m.data[0] == 'u' && m.data[1] < out.size())
                out[m.data[1]].up = w.now - start;
        for (u32 i = 0; i < pairs.size(); i++)
            while (net_endpoint_recv(pairs[i].first, &m))
                if (m.channel == 2 && m.length == 2 && m.data[0] == 'd') out[i].down = w.now - start;
    }
    EXPECT_TRUE(all());
    return out;
}

}  // namespace

TEST(NetEndpointSim, two_sessions_on_one_server_each_see_only_their_own_link) {
    struct Row {
        const char* name;
        u32 kind;
    } rows[] = {{"quic", SIM_QUIC}, {"webtransport", SIM_WEBTRANSPORT}, {"udp carrier", SIM_UDP}, {"webrtc", SIM_RTC}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SimWorld w;
        u32 sa, sb;
        NetEndpoint* a = w.open_client(row.kind, &sa);
        NetEndpoint* b = w.open_client(row.kind, &sb);
        ASSERT_TRUE(net_session_is_open(&w.server, sa) && net_session_is_open(&w.server, sb));
        // Written from the client's side: `send` holds what a's client sends, `recv` what it gets.
        NetSimProfile p = {};
        p.send.lag_ms = 30;
        p.recv.lag_ms = 20;
        p.send.loss_ppm = p.recv.loss_ppm = 100000;
        w.seed();
        net_session_set_sim(&w.server, sa, &p);
        NetSimProfile seen;
        ASSERT_TRUE(net_session_get_sim(&w.server, sa, &seen));
        EXPECT_EQ(memcmp(&seen, &p, sizeof p), 0);
        ASSERT_TRUE(net_session_get_sim(&w.server, sb, &seen));
        EXPECT_TRUE(net_sim_profile_is_none(&seen));
        EXPECT_EQ(w.server.session_sims, 1u);
        EXPECT_EQ(w.server.sim, nullptr) << "no server-wide simulator was asked for";

        const std::vector<SimLatency> l = sim_latencies(w, {{a, sa}, {b, sb}});
        EXPECT_GE(l[0].up, 30000u);
        EXPECT_GE(l[0].down, 20000u);
        EXPECT_LT(l[1].up, 10000u) << "the clean session shares nothing of the other's link";
        EXPECT_LT(l[1].down, 10000u);

        // Reliable traffic crosses the lossy link whole and in order, and the loss was its own.
        u32 got_a = 0, got_s = 0;
        w.exchange(a, sa, 100, 30000, &got_a, &got_s);
        EXPECT_EQ(got_a, 100u);
        EXPECT_EQ(got_s, 100u);
        const NetSim* sim = net_session_get(&w.server, sa)->sim;
        ASSERT_NE(sim, nullptr);
        EXPECT_GT(sim->counters[NET_SIM_OUT].lost, 0u);
        EXPECT_GT(sim->counters[NET_SIM_IN].lost, 0u);
        EXPECT_EQ(net_session_get(&w.server, sb)->sim, nullptr);
        w.exchange(b, sb, 20, 2000, &got_a, &got_s);
        EXPECT_EQ(got_a, 20u);
        EXPECT_EQ(got_s, 20u);

        // What the link holds is a time the server must wake for.
        const u8 up[1] = {'w'};
        ASSERT_TRUE(net_session_send(a, a->main_session, 3, up, 1, 1));
        for (u32 t = 0; t < 3000 && !sim->dir[NET_SIM_IN].held; t++) w.tick();
        ASSERT_GT(sim->dir[NET_SIM_IN].held, 0u);
        const u64 due = net_sim_next_due(sim, NET_SIM_IN);
        EXPECT_GT(due, w.now);
        EXPECT_LE(net_endpoint_next_wake(&w.server), due);

        net_session_close(a, a->main_session, "bye");
        for (u32 t = 0; t < 3000 && net_session_get(&w.server, sa); t++) w.tick();
        EXPECT_EQ(net_session_get(&w.server, sa), nullptr);
        EXPECT_EQ(w.server.session_sims, 0u) << "the simulator went with its session";
    }
}

TEST(NetEndpointSim, the_server_wide_profile_is_the_default_of_sessions_without_their_own) {
    SimWorld w;
    // An all-zero profile makes no simulator, and later sessions get none either.
    net_server_set_sim(&w.server, nullptr);
    EXPECT_EQ(w.server.sim, nullptr);
    u32 s0;
    w.open_client(SIM_QUIC, &s0);
    EXPECT_EQ(w.server.session_sims, 0u);

    NetSimProfile wide = {}, own = {};
    wide.send.lag_ms = wide.recv.lag_ms = 2;
    own.recv.jitter_ms = 7;
    net_server_set_sim(&w.server, &wide);
    ASSERT_NE(w.server.sim, nullptr);
    u32 s1, s2;
    w.open_client(SIM_UDP, &s1);
    net_session_set_sim(&w.server, s1, &own);
    w.open_client(SIM_RTC, &s2);
    struct Want {
        u32 session;
        const NetSimProfile* profile;
    } wants[] = {{s0, &wide}, {s1, &own}, {s2, &wide}};
    for (const Want& want : wants) {
        NetSimProfile seen;
        ASSERT_TRUE(net_session_get_sim(&w.server, want.session, &seen));
        EXPECT_EQ(memcmp(&seen, want.profile, sizeof seen), 0) << (want.session & 0xFFFF);
    }
    EXPECT_EQ(w.server.session_sims, 3u);
    // A new server-wide profile reaches every session; all zero passes everything and keeps the
    // simulators with their state.
    net_server_set_sim(&w.server, nullptr);
    for (const Want& want : wants) {
        NetSimProfile seen;
        ASSERT_TRUE(net_session_get_sim(&w.server, want.session, &seen));
        EXPECT_TRUE(net_sim_profile_is_none(&seen));
    }
    EXPECT_EQ(w.server.session_sims, 3u);
    EXPECT_EQ(w.server.sim_on, 0u);
}

TEST(NetEndpointSim, bad_handles_and_clients_only_log) {
    SimWorld w;
    u32 session;
    NetEndpoint* c = w.open_client(SIM_QUIC, &session);
    NetSimProfile p = {};
    p.send.lag_ms = 5;
    const u32 stale = session + (1u << 16);  // the slot of a live session, another generation
    struct Row {
        const char* name;
        NetEndpoint* e;
        u32 session;
    } rows[] = {{"none", &w.server, NET_SESSION_NONE},
                {"stale generation", &w.server, stale},
                {"slot never made", &w.server, 4000},
                {"a client's own session", c, c->main_session}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TestLogCapture log;
        net_session_set_sim(row.e, row.session, &p);
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0].level, OS_LOG_ERROR);
        EXPECT_EQ(log.lines[0].tag, "net");
        EXPECT_EQ(log.lines[0].message, "net_session_set_sim: no such server session");
        NetSimProfile seen;
        memset(&seen, 0xAB, sizeof seen);
        EXPECT_FALSE(net_session_get_sim(row.e, row.session, &seen));
        EXPECT_TRUE(net_sim_profile_is_none(&seen));
    }
    EXPECT_EQ(w.server.session_sims, 0u);
    EXPECT_EQ(c->session_sims, 0u);
    NetSimProfile seen;
    ASSERT_TRUE(net_session_get_sim(&w.server, session, &seen));
    EXPECT_TRUE(net_sim_profile_is_none(&seen)) << "the live session kept its clean link";
    TestLogCapture log;
    net_server_set_sim(c, &p);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].message,
              "net_server_set_sim: a server endpoint simulates its sessions; a client takes a NetSim at init");
    EXPECT_EQ(c->sim, nullptr);
}
