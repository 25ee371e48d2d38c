// The connection link over real transport endpoints on the loopback network: budgets, serving
// turns, snapshots whole and in fragments, starvation reports, the serving order, and the intake of
// session events (refusals, departures, moves) and single messages, and the server's lane time
// counters that one tick of serving and sending feeds, RPC messages both ways, and command packets
// through the link simulator's presets.
#include "engine/netcode/net_link.h"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/ecs/ecs_table.h"
#include "lib/net/net_pair_util.h"
#include "lib/net/net_sim.h"
#include "net_command_world.h"
#include "net_rpc_types.h"
#include "net_server_test_world.h"
#include "os/os_log.h"

namespace {

using net_server_test::ServerWorld;

constexpr u32 k_channel = 3;

// A server world, a transport server endpoint with UDP clients, and a link between them. The
// snapshot writer fills `want[row]` bytes (capped by the budget) with kind 1, the row and a
// pattern, and records every budget it was given with the session's own figures.
struct LinkBed {
    std::unique_ptr<ServerWorld> w;
    std::unique_ptr<NetTestNet> net;
    NetLink* link = nullptr;
    std::map<u32, u32> want;
    std::vector<std::vector<u8>> written;  // per row, the last snapshot written
    // The rows served in the last sending group, ascending.
    std::vector<u32> served() const {
        std::vector<u32> out;
        for (u32 r = 0; r < served_mark.size(); r++) {
            if (served_mark[r]) out.push_back(r);
        }
        return out;
    }
    std::vector<u32> served_mark;  // per row: 1 when served in the last sending group
    std::atomic<u32> budget_mismatches{0};
    u32 lanes = 1;

    explicit LinkBed(u32 max_connections = 4, u32 net_interval = 1, u32 tick_us = 16667,
                     void (*adjust)(NetEndpointDesc*) = nullptr, f32 chunk_size = 0,
                     const NetcodeRegistry* registry = nullptr) {
        w = std::make_unique<ServerWorld>(64, [&](NetcodeServerDesc* d) {
            d->max_connections = max_connections;
            d->chunk_size = chunk_size;
            if (registry) d->registry = registry;
        });
        net = std::make_unique<NetTestNet>(256, nullptr, adjust);
        NetEndpoint* endpoints[1] = {&net->server};
        NetLinkDesc d = {};
        d.channel = k_channel;
        d.tick_us = tick_us;
        d.net_interval = net_interval;
        d.alloc = &w->alloc;
        d.write_snapshot = write;
        d.user = this;
        link = net_link_create(w->server, endpoints, 1, &d);
        written.resize(max_connections);
        served_mark.resize(max_connections);
    }
    ~LinkBed() { net_link_destroy(link); }

    static u32 write(void* user, NetcodeServer* s, u32 row, u8* buffer, u32 budget) {
        LinkBed* b = (LinkBed*)user;
        b->served_mark[row] = 1;  // rows are served by one lane each: no two lanes write one mark
        const NetLinkRow* r = &b->link->rows[row];
        u32 h = b->link->tick_us * b->link->net_interval;
        u32 allowance = net_session_allowance(&b->net->server, r->session, h);
        u32 pacing = allowance < b->link->mtu ? 0 : net_session_pacing_budget(&b->net->server, r->session, h);
        b->budget_mismatches += budget != net_link_budget(allowance, pacing, b->link->mtu);
        auto want = b->want.find(row);
        u32 n = want != b->want.end() ? want->second : 0;
        if (n > budget) n = budget;
        for (u32 i = 0; i < n; i++) buffer[i] = (u8)(i * 7 + row);
        if (n) buffer[0] = 1;
        if (n > 1) buffer[1] = (u8)row;
        s->connections[row].drained = 1;
        b->written[row].assign(buffer, buffer + n);
        return n;
    }
    // Session events of the server endpoint to the link; the rows of connected events.
    std::vector<u32> events() {
        std::vector<u32> rows;
        NetEvent ev;
        while (net_endpoint_poll_event(&net->server, &ev)) {
            u32 r = net_link_session_event(link, 0, &ev);
            if (ev.kind == NET_EVENT_CONNECTED) rows.push_back(r);
        }
        return rows;
    }
    void frame(u32 send = 1) {
        net->tick();
        events();
        std::fill(served_mark.begin(), served_mark.end(), 0u);
        lane_test::run_lanes(lanes, [&](u32) {
            net_link_run_receive(link);
            if (send) net_link_run_send(link);
        });
    }
    // Frames (at most 20) until `count` connections have joined; the rows that joined.
    std::vector<u32> join(u32 count) {
        std::vector<u32> joined;
        for (u32 t = 0; t < 20 && joined.size() < count; t++) {
            frame();
            u32 n;
            const u32* list = net_link_joined(link, &n);
            joined.insert(joined.end(), list, list + n);
        }
        return joined;
    }
    // A UDP client (or a QUIC one) whose session is open and known to the link; its row.
    u32 connect(NetEndpoint** out, u32 quic = 0) {
        NetEndpoint* c = quic ? net->add_client() : net->add_udp_client();
        for (u32 t = 0; t < 400 && !net_session_is_open(c, c->main_session); t++) {
            net->tick();
            std::vector<u32> rows = events();
            if (!rows.empty()) {
                for (u32 k = 0; k < 50 && !net_session_is_open(c, c->main_session); k++) net->tick();
                *out = c;
                return rows[0];
            }
        }
        *out = c;
        std::vector<u32> rows = events();
        return rows.empty() ? 0xFFFFFFFFu : rows[0];
    }
    void hello(NetEndpoint* c) {
        u8 m[9] = {4};
        for (u32 i = 0; i < 8; i++) m[1 + i] = (u8)(w->server->registry_hash >> (8 * i));
        ASSERT_EQ(net_session_send(c, c->main_session, k_channel, m, 9, 1), 1);
    }
};

// The client's messages on the link's channel.
std::vector<std::vector<u8>> client_messages(NetEndpoint* c) {
    std::vector<std::vector<u8>> out;
    NetMessage m;
    while (net_endpoint_recv(c, &m)) {
        if (m.channel == k_channel) out.emplace_back(m.data, m.data + m.length);
    }
    return out;
}

TEST(NetLink, budgets_turns_and_rates_follow_their_rows) {
    struct Budget {
        u32 allowance, pacing, mtu, budget;
    } budgets[] = {
        {900, 0, 1200, 900},         // below one datagram: pacing is not asked
        {40, 0, 1200, 40},           // starves (below 64)
        {5000, 5000, 1200, 4975},    // 5 fragments less their headers
        {20000, 20000, 1200, 9560},  // capped at 8 fragments
        {1200, 1100, 1200, 1200},    // pacing within one datagram: the allowance
        {1200, 0xFFFFFFFF, 1200, 9560},
    };
    for (const Budget& b : budgets) {
        EXPECT_EQ(net_link_budget(b.allowance, b.pacing, b.mtu), b.budget) << b.allowance << " " << b.pacing;
    }
    EXPECT_EQ(net_morton_spread16(0xFFFF), 0x55555555u);
    EXPECT_EQ(net_morton_spread16(0x10005), 0x11u);
    NetLinkDesc d = {};
    EXPECT_EQ(net_link_mtu(&d), 1200u);
    d.mtu = 1400;
    EXPECT_EQ(net_link_mtu(&d), 1400u);
    LinkBed bed(4, 2, 16667);
    EXPECT_EQ(net_link_ticks_per_second(bed.link), 30u);
}

TEST(NetLink, ready_clients_join_and_get_snapshots_whole_or_in_fragments_within_their_budget) {
    // On one lane and on eight: the lanes share endpoints and rows without changing the outcome.
    for (u32 lanes : {1u, 8u}) {
        SCOPED_TRACE(lanes);
        LinkBed bed;
        bed.lanes = lanes;
        NetEndpoint *a, *b;
        u32 ra = bed.connect(&a), rb = bed.connect(&b);
        ASSERT_EQ(ra, 0u);
        ASSERT_EQ(rb, 1u);
        bed.want[ra] = 300;
        bed.want[rb] = 3000;
        bed.hello(a);
        bed.hello(b);
        ASSERT_EQ(bed.join(2).size(), 2u) << "both connections became ready and joined";
        for (u32 t = 0; t < 30; t++) bed.frame();
        EXPECT_EQ(bed.budget_mismatches, 0u) << "every budget is the session's";

        // Whole snapshot for the first; fragments {7, sequence, index, count} for the second.
        bed.frame();
        bed.net->tick();
        std::vector<std::vector<u8>> got_a = client_messages(a), got_b = client_messages(b);
        ASSERT_FALSE(got_a.empty());
        EXPECT_EQ(got_a.back(), bed.written[ra]);
        std::map<u32, std::vector<std::vector<u8>>> by_sequence;
        for (const std::vector<u8>& m : got_b) {
            ASSERT_EQ(m[0], 7u);
            ASSERT_LE(m.size(), 1200u);
            by_sequence[m[1] | m[2] << 8].push_back(m);
        }
        ASSERT_FALSE(by_sequence.empty());
        const std::vector<std::vector<u8>>& last = by_sequence.rbegin()->second;
        std::vector<u8> joined_bytes;
        for (u32 j = 0; j < last.size(); j++) {
            ASSERT_EQ(last[j][3], j);
            ASSERT_EQ(last[j][4], last.size());
            joined_bytes.insert(joined_bytes.end(), last[j].begin() + 5, last[j].end());
        }
        EXPECT_EQ(joined_bytes, bed.written[rb]) << "the fragments join to the snapshot written";
        EXPECT_EQ(bed.written[rb].size(), 3000u);
        EXPECT_EQ(last.size(), 3u);

        NetLinkStats sa, sb;
        net_link_stats(&sa, bed.link, ra);
        net_link_stats(&sb, bed.link, rb);
        EXPECT_GT(sa.counters[NET_LINK_SNAPSHOTS], 0u);
        EXPECT_EQ(sa.counters[NET_LINK_FRAGMENTED], 0u);
        EXPECT_EQ(sb.counters[NET_LINK_FRAGMENTED], sb.counters[NET_LINK_SNAPSHOTS]);
        EXPECT_EQ(sb.counters[NET_LINK_SNAPSHOT_BYTES], sb.counters[NET_LINK_SNAPSHOTS] * 3015);
        EXPECT_GE(sa.counters[NET_LINK_BYTES_GRANTED], sa.counters[NET_LINK_SNAPSHOT_BYTES]);
        NetLinkStats none;
        net_link_stats(&none, bed.link, 3);
        for (u64 c : none.counters) EXPECT_EQ(c, 0u) << "an inactive row reads as zeros";
    }
}

TEST(NetLink, a_connection_is_served_when_row_plus_turn_is_a_multiple_of_the_interval) {
    LinkBed bed(4, 3);
    NetEndpoint *a, *b;
    bed.connect(&a);
    bed.connect(&b);
    for (u32 t = 0; t < 9; t++) {
        bed.frame();
        std::vector<u32> expect;
        for (u32 r = 0; r < 2; r++) {
            if ((r + bed.link->turn) % 3 == 0) expect.push_back(r);
        }
        EXPECT_EQ(bed.served(), expect) << "turn " << bed.link->turn;
    }
}

// Takes the link's WARN lines and, as each is written, the text the starved row's controller
// figures give at that moment over the horizon the serving asked for (one second of servings).
struct StarvedLog {
    LinkBed* bed;
    u32 row;
    std::vector<std::string> lines, expected;
    StarvedLog(LinkBed* b, u32 r) : bed(b), row(r) { EXPECT_EQ(os_log_hook_set(hook, this), 1); }
    ~StarvedLog() { os_log_hook_set(nullptr, nullptr); }
    static void hook(const OsLogRecord* r, void* user) {
        StarvedLog* c = (StarvedLog*)user;
        if (r->level != OS_LOG_WARN || !r->tag || std::string(r->tag) != "netcode") return;
        c->lines.emplace_back(r->message, r->length);
        const NetLink* l = c->bed->link;
        const NetLinkRow* row = &l->rows[c->row];
        QuicLinkStats k;
        if (!net_session_link_stats(&c->bed->net->server, row->session, row->starved_run * l->tick_us * l->net_interval,
                                    &k)) {
            return;
        }
        auto n = [](u64 v) { return std::to_string(v); };
        c->expected.push_back("netcode: connection " + n(c->row) + " starved a second: cwnd " + n(k.cwnd) +
                              " in flight " + n(k.bytes_in_flight) + " allowance " + n(k.allowance) + " queued " +
                              n(k.dgram_queued) + " pacing " + n(k.pacing_rate) + " B/s bw " + n(k.bw) + " B/s srtt " +
                              n(k.smoothed_rtt) + " us phase " + n(k.rate_state) + " limited " + n(k.bw_mode) +
                              " established " + n(k.established));
    }
};

TEST(NetLink, a_connection_without_budget_for_a_second_is_reported_once_with_its_controller_figures) {
    LinkBed bed(4, 1, 100000);  // ten servings a second
    NetEndpoint* a;
    u32 r = bed.connect(&a, 1);
    bed.want[r] = 20000;
    // Nothing reaches the client any more: the controller's window fills and stays full.
    NetSimProfile dead = {};
    dead.recv.loss_ppm = 1000000;
    dead.send.loss_ppm = 1000000;
    net_server_set_sim(&bed.net->server, &dead);
    StarvedLog log(&bed, r);
    u32 longest = 0;
    for (u32 t = 0; t < 200; t++) {
        bed.frame();
        if (bed.link->rows[r].starved_run > longest) longest = bed.link->rows[r].starved_run;
    }
    ASSERT_GE(longest, 20u) << "the connection starved for two seconds of servings";
    ASSERT_EQ(log.lines.size(), 1u) << "one report for one spell, however long";
    EXPECT_EQ(log.lines, log.expected);
    EXPECT_NE(log.lines[0].find(" established 1"), std::string::npos) << log.lines[0];
    NetLinkStats s, totals;
    net_link_stats(&s, bed.link, r);
    net_link_totals(&totals, bed.link);
    EXPECT_EQ(s.counters[NET_LINK_STARVED], bed.link->rows[r].starved_run + 0ull);
    EXPECT_EQ(s.counters[NET_LINK_STARVING], 1u);
    EXPECT_EQ(totals.counters[NET_LINK_STARVING], 1u);
}

TEST(NetLink, the_serving_order_follows_views_and_is_rebuilt_when_every_frame_ticks) {
    LinkBed bed;
    NetEndpoint* c[3];
    for (NetEndpoint*& e : c) bed.connect(&e);
    // Views far apart on x: row 2 nearest the origin, then row 0; row 1 has none.
    const f32 p0[3] = {200, 0, 10}, p2[3] = {5, 0, 5};
    netcode_server_set_view(bed.w->server, 0, p0, 10);
    netcode_server_set_view(bed.w->server, 2, p2, 10);
    bed.frame();
    const u32 first[4] = {2, 0, 1, 3};
    EXPECT_EQ(memcmp(bed.link->order, first, sizeof first), 0);
    // Every frame ticks from now on; the order still follows the views as they change.
    const f32 far[3] = {250, 0, 250};
    netcode_server_set_view(bed.w->server, 2, far, 10);
    for (u32 t = 0; t < 64; t++) bed.frame();
    const u32 second[4] = {0, 2, 1, 3};
    EXPECT_EQ(memcmp(bed.link->order, second, sizeof second), 0);
}

// ---- Intake ----

TEST(NetLinkIntake, connections_past_the_records_or_the_session_map_are_refused_as_server_full) {
    LinkBed bed(2);
    NetEndpoint *a, *b, *c;
    EXPECT_EQ(bed.connect(&a), 0u);
    EXPECT_EQ(bed.connect(&b), 1u);
    EXPECT_EQ(bed.connect(&c), 0xFFFFFFFFu);
    NetLinkStats t;
    EXPECT_EQ(net_link_totals(&t, bed.link)->counters[NET_LINK_SERVER_FULL], 1u);
    bool closed = false;
    for (u32 k = 0; k < 50 && !closed; k++) {
        bed.net->tick();
        NetEvent ev;
        while (net_endpoint_poll_event(c, &ev)) {
            if (ev.kind == NET_EVENT_DISCONNECTED) {
                closed = true;
                EXPECT_EQ(std::string((const char*)ev.reason, ev.reason_len), "server full");
            }
        }
    }
    EXPECT_TRUE(closed);
    // A session slot past the map is refused even with records free.
    net_server_connection_close(bed.w->server, 1);
    NetEvent ev = {};
    ev.kind = NET_EVENT_CONNECTED;
    ev.session = 0x10000u | bed.link->max_sessions;
    EXPECT_EQ(net_link_session_event(bed.link, 0, &ev), 0xFFFFFFFFu);
    EXPECT_EQ(net_link_totals(&t, bed.link)->counters[NET_LINK_SERVER_FULL], 2u);
}

TEST(NetLinkIntake, a_departure_frees_the_row_and_carries_its_counters_once) {
    LinkBed bed;
    NetEndpoint* a;
    u32 r = bed.connect(&a);
    bed.want[r] = 500;
    bed.hello(a);
    for (u32 t = 0; t < 10; t++) bed.frame();
    NetLinkStats before, after;
    net_link_totals(&before, bed.link);
    ASSERT_GT(before.counters[NET_LINK_SNAPSHOTS], 0u);
    net_session_close(a, a->main_session, "bye");
    for (u32 t = 0; t < 50 && bed.link->rows[r].active; t++) bed.frame(0);
    ASSERT_EQ(bed.link->rows[r].active, 0u);
    EXPECT_EQ(bed.link->rows[r].session, 0xFFFFFFFFu);
    EXPECT_EQ(bed.w->server->connections[r].in_use, 0u);
    EXPECT_EQ(bed.link->endpoint_row_counts[0], 0u);
    net_link_totals(&after, bed.link);
    for (u32 k = 0; k < NET_LINK_COUNTERS; k++) EXPECT_EQ(after.counters[k], before.counters[k]) << k;
    u32 e = 77, s = 88;
    EXPECT_EQ(net_link_connection(bed.link, r, &e, &s), 0u);
    EXPECT_EQ(net_link_connection(bed.link, 99, &e, &s), 0u);
    EXPECT_EQ(e + s, 77u + 88u) << "the outs stay untouched";
}

void endpoint_one(NetEndpointDesc* d) {
    d->endpoint_id = 1;
}

TEST(NetLinkIntake, moved_sessions_keep_their_row_and_stale_moves_change_nothing) {
    LinkBed bed(4, 1, 16667, endpoint_one);
    NetEndpoint *a, *b;
    u32 ra = bed.connect(&a), rb = bed.connect(&b);
    u32 old_a = bed.link->rows[ra].session;
    struct Move {
        const char* what;
        u32 previous_endpoint, previous_session, session;
        u32 moves;
    } moves[] = {
        {"a previous session the map does not hold", 1, old_a ^ 0x10000u, 0x20007u, 0},
        {"another endpoint number past the link's", 9, old_a, 0x20007u, 0},
        {"within the endpoint", 1, old_a, 0x20007u, 1},
    };
    for (const Move& m : moves) {
        NetEvent ev = {};
        ev.kind = NET_EVENT_MOVED_IN;
        ev.previous_endpoint = m.previous_endpoint;
        ev.previous_session = m.previous_session;
        ev.session = m.session;
        EXPECT_EQ(net_link_session_event(bed.link, 0, &ev), 0xFFFFFFFFu) << m.what;
        u32 e, s;
        ASSERT_EQ(net_link_connection(bed.link, ra, &e, &s), 1u);
        EXPECT_EQ(s, m.moves ? m.session : old_a) << m.what;
    }
    EXPECT_EQ(bed.link->endpoint_row_counts[0], 2u);
    EXPECT_EQ(bed.link->endpoint_rows[0][0], ra) << "a move within the endpoint keeps its place";
    EXPECT_EQ(bed.link->endpoint_rows[0][1], rb);
    // Messages under the old handle find no row; under the new one they reach the server.
    u8 hello[9] = {4};
    NetMessage m = {old_a, k_channel, 1, 0, hello, 9, 0};
    EXPECT_EQ(net_link_receive_one(bed.link, 0, &m), 1u);
    EXPECT_EQ(bed.w->server->connections[ra].hello_seen, 0u);
    m.session = 0x20007u;
    EXPECT_EQ(net_link_receive_one(bed.link, 0, &m), 1u);
    NetLinkStats t;
    EXPECT_EQ(net_link_totals(&t, bed.link)->counters[NET_LINK_CLOSED_TYPES], 1u) << "a zero hash differs";
    EXPECT_EQ(bed.link->rows[ra].closed, 1u);
}

TEST(NetLinkIntake, single_messages_are_taken_on_the_link_channel_and_refusals_counted) {
    LinkBed bed;
    NetEndpoint* a;
    u32 r = bed.connect(&a);
    u32 session = bed.link->rows[r].session;
    u8 rpc[4] = {3, 0, 0, 0};
    struct Case {
        const char* what;
        u32 channel, session;
        u32 taken;
        u64 malformed;
    } cases[] = {
        {"another channel", k_channel + 1, session, 0, 0},
        {"a session without a row", k_channel, session ^ 0x10000u, 1, 0},
        {"an RPC before the connection is ready", k_channel, session, 1, 1},
        {"anything after the close", k_channel, session, 1, 1},
    };
    for (const Case& c : cases) {
        NetMessage m = {c.session, c.channel, 1, 0, rpc, sizeof rpc, 0};
        EXPECT_EQ(net_link_receive_one(bed.link, 0, &m), c.taken) << c.what;
        NetLinkStats t;
        EXPECT_EQ(net_link_totals(&t, bed.link)->counters[NET_LINK_CLOSED_MALFORMED], c.malformed) << c.what;
    }
}

}  // namespace

TEST(NetLink, the_server_snapshot_writer_reaches_a_udp_client_whole) {
    LinkBed bed;
    bed.link->write_snapshot = net_link_server_snapshot;
    bed.link->snapshot_unsent = net_link_server_unsent;
    std::vector<u32> ids;
    for (u32 i = 0; i < 40; i++) bed.w->spawn(1, 0, 0);
    NetEndpoint* a;
    u32 ra = bed.connect(&a);
    ASSERT_EQ(ra, 0u);
    bed.hello(a);
    ASSERT_EQ(bed.join(1).size(), 1u);
    u32 tick = 1;
    std::vector<u32> seen;
    NetFragmentState fragments = {};
    for (u32 t = 0; t < 40 && seen.size() < 40; t++) {
        bed.w->step(tick++);
        bed.frame();
        bed.net->tick();
        for (const std::vector<u8>& m : client_messages(a)) {
            const u8* bytes = m.data();
            u32 length = (u32)m.size();
            if (m[0] == 7) length = net_fragment_reassemble(&fragments, &bed.w->alloc, m.data(), length, &bytes);
            if (!length || bytes[0] != 1) continue;
            // Tick, epoch byte, no feedback, no resync, no scenes or removals, then the count.
            BitReader r;
            bit_reader_init(&r, bytes, length);
            bit_reader_skip(&r, 48);
            ASSERT_EQ(bit_reader_read_u32(&r, 2), 0u);
            for (u32 k = 0; k < 3; k++) ASSERT_EQ(net_value_read_v1(&r), 0u);
            u32 count = bit_reader_read_u32(&r, 16), left = 0, previous = 0;
            for (u32 i = 0; i < count; i++) {
                if (!left) {
                    bit_reader_read_u32(&r, 1);
                    for (u32 k = 0; k < 3; k++) net_value_read_v1(&r);
                    left = net_value_read_v1(&r);
                }
                previous += net_value_read_v1(&r) + 1;
                bit_reader_skip(&r, net_value_read_v1(&r));
                left--;
                if (std::find(seen.begin(), seen.end(), previous) == seen.end()) seen.push_back(previous);
            }
            EXPECT_FALSE(r.overrun);
        }
    }
    net_fragment_state_free(&fragments, &bed.w->alloc);
    EXPECT_EQ(seen.size(), 40u) << "every ghost reached the client";
    NetLinkStats st;
    net_link_stats(&st, bed.link, ra);
    EXPECT_GT(st.counters[NET_LINK_SNAPSHOTS], 0u);
}

// One tick through the link on 1 and 8 lanes, with and without chunk mode: each step of the
// snapshot assembly adds its time to its own counter of the serving lane and the send phase to
// the send counter; the chunk counters only in chunk mode, the far field's never. Reading the
// counters empties them.
TEST(NetLink, a_tick_adds_each_steps_time_to_its_lane_counter_and_reading_empties_them) {
    for (u32 lanes : {1u, 8u}) {
        for (u32 chunks = 0; chunks < 2; chunks++) {
            SCOPED_TRACE(::testing::Message() << lanes << " lanes" << (chunks ? ", chunk mode" : ""));
            LinkBed bed(4, 1, 16667, nullptr, chunks ? 16.0f : 0.0f);
            bed.lanes = lanes;
            bed.link->write_snapshot = net_link_server_snapshot;
            bed.link->snapshot_unsent = net_link_server_unsent;
            for (u32 i = 0; i < 30; i++) bed.w->spawn(0, 20.0f + (i % 6), 20.0f + (i / 6));
            NetEndpoint* clients[2];
            for (u32 k = 0; k < 2; k++) ASSERT_EQ(bed.connect(&clients[k]), k);
            for (u32 k = 0; k < 2; k++) bed.hello(clients[k]);
            ASSERT_EQ(bed.join(2).size(), 2u);
            for (u32 k = 0; k < 2; k++) {
                const f32 eye[3] = {22.0f + k, 1, 22.0f};
                netcode_server_set_view(bed.w->server, k, eye, 40);
            }
            NetcodeLaneTimes times;
            netcode_server_lane_times(&times, bed.w->server);  // the joining frames' sends
            bed.w->step(1, lanes);
            bed.frame();
            NetLinkStats st;
            net_link_stats(&st, bed.link, 0);
            ASSERT_EQ(st.counters[NET_LINK_SNAPSHOTS], 1u);
            netcode_server_lane_times(&times, bed.w->server);
            const u32 fed[NET_LANE_TIMES_READ] = {1, 1, 1, 1, chunks, chunks, chunks, 1, 0, 1};
            for (u32 k = 0; k < NET_LANE_TIMES_READ; k++) {
                if (fed[k]) {
                    EXPECT_GT(times.sum[k], 0u) << "counter " << k;
                } else {
                    EXPECT_EQ(times.sum[k], 0u) << "counter " << k;
                }
                EXPECT_LE(times.max[k], times.sum[k]);
            }
            EXPECT_GE(times.lanes, 1u);
            EXPECT_LE(times.lanes, lanes);
            for (u32 k = 10; k < NET_LANE_TIME_COUNTERS; k++) EXPECT_EQ(bed.w->server->lane_times[0].counters[k], 0u);
            netcode_server_lane_times(&times, bed.w->server);
            for (u32 k = 0; k < NET_LANE_TIMES_READ; k++) EXPECT_EQ(times.sum[k] | times.max[k], 0u) << k;
            EXPECT_EQ(times.lanes, 0u);
        }
    }
}

TEST(NetLink, rpc_messages_travel_reliably_both_ways) {
    using namespace net_rpc_test;
    static const NetcodeRegistry registry = {net_server_test::k_server_types, 2, k_rpcs, 2};
    LinkBed bed(4, 1, 16667, nullptr, 0, &registry);
    NetEndpoint* a;
    u32 ra = bed.connect(&a);
    ASSERT_EQ(ra, 0u);
    bed.hello(a);
    ASSERT_EQ(bed.join(1).size(), 1u);
    for (i32 k = 1; k <= 3; k++) {
        Shot s = {0, k, 0};
        netcode_server_rpc_send(bed.w->server, ra, &k_shot, &s);
    }
    // The client reads them into its own world.
    EcsWorld* world = ecs_world_create_default();
    NetRpcRegistry client;
    net_rpc_registry_init(&client, k_rpcs, 2, world, &bed.w->alloc);
    std::vector<i32> amounts;
    for (u32 t = 0; t < 20 && amounts.size() < 3; t++) {
        bed.frame();
        bed.net->tick();
        for (const std::vector<u8>& m : client_messages(a)) {
            if (m[0] != NET_MESSAGE_RPC) continue;
            u32 before = client.delivered_count;
            ASSERT_EQ(net_rpc_receive(&client, world, m.data(), (u32)m.size(), 0, nullptr, &bed.w->alloc, nullptr), 1u);
            for (u32 i = before; i < client.delivered_count; i++)
                amounts.push_back(((const Shot*)ecs_get(world, client.delivered[i], client.components[1]))->amount);
        }
    }
    EXPECT_EQ(amounts, (std::vector<i32>{1, 2, 3}));
    NetLinkStats st;
    EXPECT_EQ(net_link_stats(&st, bed.link, ra)->counters[NET_LINK_RPCS], 1u) << "one message carried all three";
    EXPECT_EQ(bed.w->server->rpc->queues[ra].used, 0u);
    // And one from the client reaches the server's world, naming its connection.
    NetRpcQueue q = {};
    Shot s = {0, 9, 0};
    net_rpc_push(&q, &client, &k_shot, &s, nullptr, &bed.w->alloc);
    u8 message[NET_RPC_MESSAGE_BYTES];
    u32 n = net_rpc_write_message(&q, message, sizeof message);
    ASSERT_EQ(net_session_send(a, a->main_session, k_channel, message, n, 1), 1);
    NetRpcRegistry* server = &bed.w->server->rpc->registry;
    for (u32 t = 0; t < 20 && !server->delivered_count; t++) bed.frame();
    ASSERT_EQ(server->delivered_count, 1u);
    EXPECT_EQ(((const Shot*)ecs_get(bed.w->world, server->delivered[0], server->components[1]))->amount, 9);
    EXPECT_EQ(((const NetRpcReceived*)ecs_get(bed.w->world, server->delivered[0], server->received))->connection, ra);
    net_rpc_registry_free(&client, &bed.w->alloc);
    ecs_world_destroy(world);
}

// Command packets from a UDP client through the link simulator's presets: every input tick of the
// owned pilot that four packets carried reaches the server's ring with the client's words, whatever
// the preset lost or reordered, because each packet repeats the three inputs before its own.
TEST(NetLink, command_packets_bring_every_input_through_the_simulator_presets) {
    for (const char* preset : {"lan", "loss20", "reorder"}) {
        u32 index = 0;
        ASSERT_EQ(net_sim_profile_by_name(preset, &index), 1);
        LinkBed bed(4, 1, 16667, nullptr, 0, &net_command_test::k_pilot_registry);
        NetEndpoint* c = bed.net->add_udp_client();
        NetSim sim;
        NetSimSocket wrap;
        net_sim_create(&sim, net_sim_profile((i32)index), 135, &bed.w->alloc);
        net_sim_socket_wrap(&wrap, &c->socket, &sim, &c->now_us, &c->socket);
        u32 row = 0xFFFFFFFFu;
        for (u32 t = 0; t < 2000 && row == 0xFFFFFFFFu; t++) {
            bed.net->tick();
            std::vector<u32> rows = bed.events();
            if (!rows.empty()) row = rows[0];
        }
        ASSERT_NE(row, 0xFFFFFFFFu) << preset;
        for (u32 t = 0; t < 2000 && !net_session_is_open(c, c->main_session); t++) bed.net->tick();
        bed.hello(c);
        u32 joined = 0;  // a lost hello is sent again: wait on a deadline, not a count
        for (u32 t = 0; t < 5000 && !joined; t++) {
            bed.frame(0);
            net_link_joined(bed.link, &joined);
        }
        ASSERT_EQ(joined, 1u) << preset;
        EcsEntity pilot = bed.w->spawn(0, 5, 5);
        NetGhost g = *bed.w->ghost_of(pilot);
        g.owner = row + 1;
        ecs_set(bed.w->world, pilot, bed.w->ghost, &g);
        bed.w->step(1);
        g = *bed.w->ghost_of(pilot);
        net_command_test::TestClient client;
        net_client_owned_add(&client.c, g.id, g.spawn_tick, 0, 0);
        for (u32 tick = 10; tick < 70; tick++) {
            client.clocks(tick, 0.02f);
            client.input(0, tick, tick * 3, tick % 5 == 0);
            std::vector<u8> p = client.packet();
            ASSERT_GT(p.size(), 7u);
            net_session_send(c, c->main_session, k_channel, p.data(), (u32)p.size(), 0);
            for (u32 k = 0; k < 4; k++) bed.frame(0);
        }
        for (u32 k = 0; k < 500; k++) bed.frame(0);
        const u32* ring = net_ghost_input_ring(bed.w->server, g.id);
        ASSERT_NE(ring, nullptr) << preset;
        // The inputs of the last three ticks travel in fewer than four packets.
        u32 missing = 0;
        for (u32 tick = 10; tick < 67; tick++) {
            const u32* words = ring[tick % 64] == tick ? ring + 64 + 2 * (tick % 64) : nullptr;
            missing += !words || words[0] != tick * 3 || words[1] != (tick % 5 == 0);
        }
        EXPECT_EQ(missing, 0u) << preset;
        net_sim_destroy(&sim);
    }
}
