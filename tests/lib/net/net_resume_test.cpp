// Resume records: the key a server issues after WELCOME, the resend buffer that RECEIVED trims and
// the session's buffer limit bounds, RESUME_END, and on a client the key, SEQUENCE and the ids of
// reliable WebSocket records. Servers are real, over TLS on loopback, with raw peers.
#include "lib/net/net_resume.h"

#include "lib/net/net_session.h"
#include "net_ws_test_util.h"

namespace {

void resume_allowed(NetEndpointDesc* d) {
    d->allow_resume = 1;
}

const std::string resume_ask_frame =
    ws_client_frame(WS_OPCODE_BINARY, ws_bytes({NET_WS_CONTROL, NET_FRAME_RESUME_ASK}));

// Reads the server's binary records into `seen` until `done` holds.
template <typename F>
bool resume_read_until(WsNet& w, WsRaw& raw, std::vector<std::string>* seen, F done) {
    return w.pump_until([&] {
        raw.read();
        u32 op;
        std::string p;
        while (raw.next_frame(&op, &p)) {
            if (op == WS_OPCODE_BINARY) seen->push_back(p);
        }
        return done();
    });
}

bool resume_is_control(const std::string& r, u32 kind) {
    return r.size() >= 2 && (u8)r[0] == NET_WS_CONTROL && (u8)r[1] == kind;
}

std::string resume_received_frame(u64 received) {
    u8 body[32];
    QuicWriter wr;
    quic_wr_init(&wr, body, sizeof body);
    quic_wr_u8(&wr, NET_WS_CONTROL);
    quic_wr_varint(&wr, NET_FRAME_RECEIVED);
    quic_wr_varint(&wr, received);
    quic_wr_varint(&wr, 0);
    quic_wr_varint(&wr, 0);
    return ws_client_frame(WS_OPCODE_BINARY, std::string((const char*)body, quic_wr_offset(&wr, body)));
}

// Record bytes that RECEIVED counts: every record but RECEIVED itself.
u64 resume_counted(const std::vector<std::string>& seen) {
    u64 n = 0;
    for (const std::string& r : seen) n += resume_is_control(r, NET_FRAME_RECEIVED) ? 0 : r.size();
    return n;
}

// Upgrades the raw peer and opens its session after RESUME_ASK; the server's handle of it.
u32 resume_open(WsNet& w, WsRaw& raw, u64 client_id, std::vector<std::string>* seen = nullptr) {
    EXPECT_TRUE(ws_raw_upgrade(w, raw));
    EXPECT_TRUE(ws_raw_hello(w, raw, client_id, raw.binding(), seen, resume_ask_frame));
    return w.events.empty() ? NET_SESSION_NONE : w.events[0].session;
}

u32 resume_backlog(WsNet& w, u32 session) {
    NetSessionStats st;
    EXPECT_EQ(net_session_stats(&w.net.server, session, &st), 1);
    return st.resume_backlog;
}

TEST(NetResume, a_server_issues_a_key_only_when_allowed_and_remembers_until_received) {
    for (u32 allowed : {1u, 0u}) {
        SCOPED_TRACE(allowed ? "allow_resume" : "no allow_resume");
        WsNet w(0, allowed ? resume_allowed : nullptr);
        WsRaw raw(net_ws_port(&w.net.server));
        std::vector<std::string> seen;
        const u32 session = resume_open(w, raw, 901, &seen);
        ASSERT_NE(session, NET_SESSION_NONE);
        const u32 entry = NET_RESUME_ENTRY_HEAD + 104;
        for (u32 i = 0; i < 5; i++) {
            std::string m(100, (char)i);
            ASSERT_EQ(net_session_send(&w.net.server, session, 2, (const u8*)m.data(), 100, 1), 1);
        }
        ASSERT_EQ(net_session_send(&w.net.server, session, 3, (const u8*)"u", 1, 0), 1);  // unreliable: not kept
        EXPECT_EQ(resume_backlog(w, session), allowed ? 5 * entry : 0);
        u32 data = 0;
        ASSERT_TRUE(resume_read_until(w, raw, &seen, [&] {
            data = 0;
            for (const std::string& r : seen) data += r.size() == 101 && r[0] == 2;
            return data == 5;
        }));
        // The record right after WELCOME is the key, or no key at all.
        size_t welcome = 0;
        while (welcome < seen.size() && !resume_is_control(seen[welcome], NET_FRAME_WELCOME)) welcome++;
        ASSERT_LT(welcome + 1, seen.size());
        EXPECT_EQ(resume_is_control(seen[welcome + 1], NET_FRAME_RESUME_KEY), allowed == 1);
        if (allowed) {
            EXPECT_EQ(seen[welcome + 1].size(), 2u + 16u);
        }
        // Confirming all but the last two messages leaves those two.
        std::vector<std::string> upto;
        u32 kept = 0;
        for (const std::string& r : seen) {
            upto.push_back(r);
            kept += r.size() == 101 && r[0] == 2;
            if (kept == 3) break;
        }
        raw.send(resume_received_frame(resume_counted(upto)));
        ASSERT_TRUE(w.pump_until([&] { return resume_backlog(w, session) == (allowed ? 2 * entry : 0); }));
        raw.send(resume_received_frame(resume_counted(seen)));
        ASSERT_TRUE(w.pump_until([&] { return resume_backlog(w, session) == 0; }));
        EXPECT_EQ(w.disconnected(), nullptr);
    }
}

TEST(NetResume, a_peer_that_never_confirms_cannot_grow_the_resend_buffer_past_the_session_limit) {
    WsNet w(1000, resume_allowed);
    WsRaw raw(net_ws_port(&w.net.server));
    const u32 session = resume_open(w, raw, 902);
    ASSERT_NE(session, NET_SESSION_NONE);
    const u32 entry = NET_RESUME_ENTRY_HEAD + 104, limit = 2 * (1000 + 16);
    u32 taken = 0;
    std::string m(100, 'b');
    while (taken < 100 && net_session_send(&w.net.server, session, 0, (const u8*)m.data(), 100, 1)) taken++;
    EXPECT_EQ(taken, limit / entry + 1);  // the one that would pass the limit is sent, then the session ends
    w.pump();                             // the server closes its side and lingers for the peer's close
    w.net.now += NET_WS_LINGER_US;
    ASSERT_TRUE(w.pump_until([&] { return w.disconnected() != nullptr; }));
    EXPECT_EQ(w.disconnected()->code, (u32)NET_CLOSE_TOO_BIG);
    EXPECT_EQ(ws_reason(w.disconnected()), "resume backlog over the limit");
}

TEST(NetResume, resume_end_drops_the_key_and_the_buffer) {
    WsNet w(0, resume_allowed);
    WsRaw raw(net_ws_port(&w.net.server));
    const u32 session = resume_open(w, raw, 903);
    ASSERT_NE(session, NET_SESSION_NONE);
    ASSERT_EQ(net_session_send(&w.net.server, session, 0, (const u8*)"kept", 4, 1), 1);
    EXPECT_GT(resume_backlog(w, session), 0u);
    raw.send(ws_client_frame(WS_OPCODE_BINARY, ws_bytes({NET_WS_CONTROL, NET_FRAME_RESUME_END})));
    ASSERT_TRUE(w.pump_until([&] { return resume_backlog(w, session) == 0; }));
    ASSERT_EQ(net_session_send(&w.net.server, session, 0, (const u8*)"not kept", 8, 1), 1);
    EXPECT_EQ(resume_backlog(w, session), 0u);
    EXPECT_EQ(net_session_get(&w.net.server, session)->resume->state, (u32)NET_RESUME_ENDED);
}

// A client session on a WebSocket that never connects, open and awaiting its key: records are fed
// to it as the carrier would.
struct ResumeClient {
    TestArena arena;
    NetEndpoint e;
    NetSession* s = nullptr;
    ResumeClient() {
        NetEndpointDesc d;
        net_endpoint_desc_default(&d);
        d.ws_url = "wss://127.0.0.1:1/qv";
        u8 token[NET_TOKEN_SIZE] = {}, secret[32] = {};
        net_client_init_ws(&e, &d, arena.get(), token, NET_TOKEN_SIZE, secret, 1000, NetTestNet::WALL_S);
        s = net_session_get(&e, e.main_session);
        s->state = NET_SESSION_OPEN;
        s->resume = net_resume_create(&e);
        s->resume->awaiting_key = 1;
    }
    ~ResumeClient() { net_endpoint_deinit(&e); }
    ResumeClient(const ResumeClient&) = delete;
    ResumeClient& operator=(const ResumeClient&) = delete;
    void record(const std::string& r) { net_ws_on_record(&e, s, (const u8*)r.data(), (u32)r.size()); }
};

TEST(NetResume, a_client_takes_its_key_sequence_and_record_ids_as_they_are_written) {
    const std::string key = ws_bytes({NET_WS_CONTROL, NET_FRAME_RESUME_KEY}) + std::string(16, 'k');
    const std::string seq = ws_bytes({NET_WS_CONTROL, NET_FRAME_SEQUENCE, 2, 5});
    struct Row {
        const char* what;
        std::vector<std::string> records;
        const char* reason;  // null: the session stays open
        u32 delivered;       // messages delivered
        char first;          // the first delivered message's byte
        i32 has_record;      // the resume record is kept
    } rows[] = {
        {"the key", {key}, nullptr, 0, 0, 1},
        {"a key of 15 bytes", {key.substr(0, 17)}, "malformed RESUME_KEY", 0, 0, 1},
        {"another record instead of the key",
         {ws_bytes({NET_WS_CONTROL, NET_FRAME_QUALITY, 0, 0, 0}), key},
         nullptr,
         0,
         0,
         0},
        {"a data record instead of the key", {ws_bytes({3, 'x'})}, nullptr, 1, 'x', 0},
        {"SEQUENCE naming channel 16",
         {key, ws_bytes({NET_WS_CONTROL, NET_FRAME_SEQUENCE, 16, 0})},
         "malformed SEQUENCE",
         0,
         0,
         1},
        {"SEQUENCE cut short", {key, ws_bytes({NET_WS_CONTROL, NET_FRAME_SEQUENCE, 2})}, "malformed SEQUENCE", 0, 0, 1},
        // Next expected id 7 on channel 2: records 5 and 6 were delivered before and are dropped.
        {"ids from 5 while 7 is expected",
         {key, seq, ws_bytes({2, 'a'}), ws_bytes({2, 'b'}), ws_bytes({2, 'c'})},
         nullptr,
         1,
         'c',
         1},
        {"ids from 9 while 7 is expected",
         {key, ws_bytes({NET_WS_CONTROL, NET_FRAME_SEQUENCE, 2, 9}), ws_bytes({2, 'a'})},
         "message id gap",
         0,
         0,
         1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ResumeClient c;
        c.s->resume->next_expected_id[2] = 7;
        for (const std::string& r : row.records) c.record(r);
        EXPECT_EQ(c.s->resume != nullptr, row.has_record == 1);
        if (row.reason) {
            EXPECT_EQ(c.s->state, (u32)NET_SESSION_CLOSED);
            EXPECT_EQ(std::string(c.s->reason, c.s->reason_len), row.reason);
        } else {
            EXPECT_EQ(c.s->state, (u32)NET_SESSION_OPEN);
        }
        EXPECT_EQ(c.e.message_count, row.delivered);
        if (row.delivered) {
            EXPECT_EQ(c.e.messages[0].data[0], row.first);
        }
        if (c.s->resume && !row.reason && row.records[0] == key) {
            EXPECT_EQ(c.s->resume->state, (u32)NET_RESUME_KEY_KNOWN);
            EXPECT_EQ(std::string((const char*)c.s->resume->key, 16), std::string(16, 'k'));
        }
    }
}

}  // namespace
