// WebTransport over HTTP/3: the session opened by extended CONNECT between two real sessions and
// against raw peers, its streams (parked, counted, handed over), capsules, flow control,
// datagram prefixes, close, and the application error code mapping.
#include <gtest/gtest.h>

#include "h3_test_util.h"
#include "support/test_hex.h"

namespace {

// A control stream carrying SETTINGS of the given (identifier, value) pairs.
std::vector<u8> h3_wt_control(const std::vector<std::pair<u64, u64>>& settings) {
    // Each pair is two varints of at most 8 bytes, so 256 bytes are sure to hold sixteen settings.
    // A longer list needs a larger buffer.
    std::vector<u8> payload(256);
    QuicWriter w;
    quic_wr_init(&w, payload.data(), (u32)payload.size());
    for (const auto& p : settings) {
        quic_wr_varint(&w, p.first);
        quic_wr_varint(&w, p.second);
    }
    payload.resize(quic_wr_offset(&w, payload.data()));
    // The leading 0x00 is the stream type, so these bytes must be the first ones written on a
    // unidirectional stream.
    return h3_test_cat({{0x00}, h3_test_frame(0x04, payload)});
}

// One capsule (type, length, payload) in a DATA frame of its own, because capsules travel as the
// body of the CONNECT stream. The 16 spare bytes cover the two varints at their longest.
std::vector<u8> h3_wt_capsule(u64 type, const std::vector<u8>& payload) {
    std::vector<u8> c(16 + payload.size());
    QuicWriter w;
    quic_wr_init(&w, c.data(), (u32)c.size());
    quic_wr_varint(&w, type);
    quic_wr_varint(&w, payload.size());
    quic_wr_bytes(&w, payload.data(), (u32)payload.size());
    c.resize(quic_wr_offset(&w, c.data()));
    return h3_test_frame(0x00, c);
}

// The value in its shortest varint form: 16 takes one byte, while 64 is past the one-byte maximum
// of 63 and takes two.
std::vector<u8> h3_wt_varint(u64 v) {
    std::vector<u8> out(quic_varint_len(v));
    quic_varint_put(out.data(), v, (u32)out.size());
    return out;
}

std::vector<u8> h3_wt_connect_headers() {
    return h3_test_headers({h3_test_field(":method", "CONNECT"), h3_test_field(":protocol", "webtransport-h3"),
                            h3_test_field(":scheme", "https"), h3_test_field(":authority", "localhost"),
                            h3_test_field(":path", "/qv")});
}

// The data limit has to stay last: limit_capsules_from_the_peer overwrites settings.back() to
// start from a send limit of 1000.
const std::vector<std::pair<u64, u64>> k_client_settings = {
    {0x33, 1}, {0x2c7cf000, 1}, {0x2b64, 64}, {0x2b65, 16}, {0x2b61, 0x400000}};

// A raw client that has sent its SETTINGS (the given ones) and the CONNECT on stream 0.
void h3_wt_raw_client(H3Link* link, const std::vector<std::pair<u64, u64>>& settings = k_client_settings) {
    // Must be cleared before up(), which starts a session on each end still marked real.
    link->c.real = false;
    link->up();
    link->raw_stream(link->client, false, h3_wt_control(settings), false);
    // The control stream does not use up id 0, since QUIC numbers unidirectional and bidirectional
    // streams separately. Tests built on this helper rely on the CONNECT being stream 0.
    EXPECT_EQ(link->raw_stream(link->client, true, h3_wt_connect_headers(), false), 0u);
    link->settle();
    EXPECT_EQ(link->sv.s.wt_state, (u32)H3_WT_OPEN) << link->sv.s.error_text;
}

}  // namespace

TEST(H3Wt, session_opens_and_carries_streams_and_datagrams) {
    H3Link link;
    link.up();
    // No call here sends the CONNECT: settle() runs dispatch(), which calls h3_wt_maybe_connect on
    // the client each time round.
    link.settle();
    H3Session& cs = link.c.s;
    H3Session& ss = link.sv.s;
    ASSERT_EQ(cs.wt_state, (u32)H3_WT_OPEN) << cs.error_text;
    ASSERT_EQ(ss.wt_state, (u32)H3_WT_OPEN) << ss.error_text;
    EXPECT_EQ(cs.wt_status, 200u);
    EXPECT_EQ(cs.wt_session_id, 0u);
    EXPECT_EQ(cs.wt_flow_control, 1u);
    EXPECT_EQ(cs.wt_send_max_data, 0x400000u);
    u64 bidi = 0, uni = 0, down = 0;
    ASSERT_EQ(h3_wt_open_stream(&cs, 1, &bidi), 1);
    ASSERT_EQ(h3_wt_open_stream(&cs, 0, &uni), 1);
    ASSERT_EQ(h3_wt_open_stream(&ss, 0, &down), 1);
    quic_stream_write(link.client, bidi, (const u8*)"ping", 4, 0);
    quic_stream_write(link.client, uni, (const u8*)"one-way", 7, 1);
    quic_stream_write(link.server, down, (const u8*)"down", 4, 1);
    link.settle();
    // 6 and 7 are the h3_stream_readable results for a bidirectional and a unidirectional stream
    // of the session. result_of gives the last one recorded, or 99 if the stream never became
    // readable.
    EXPECT_EQ(link.sv.result_of(bidi), 6u);
    EXPECT_EQ(link.sv.result_of(uni), 7u);
    EXPECT_EQ(link.c.result_of(down), 7u);
    int fin = 0;
    // The session has already consumed the stream's prefix, so a plain QUIC read starts at the
    // application's first byte.
    std::vector<u8> got = link.raw_read(link.server, bidi, &fin);
    EXPECT_EQ(std::string(got.begin(), got.end()), "ping");
    got = link.raw_read(link.server, uni, &fin);
    EXPECT_EQ(std::string(got.begin(), got.end()), "one-way");
    EXPECT_EQ(fin, 1);
    got = link.raw_read(link.client, down, &fin);
    EXPECT_EQ(std::string(got.begin(), got.end()), "down");
    EXPECT_EQ(cs.wt_opened_bidi, 1u);
    EXPECT_EQ(ss.wt_peer_opened_bidi, 1u);
    EXPECT_EQ(ss.wt_peer_opened_uni, 1u);
    // Datagrams carry the quarter stream id of session 0.
    u8 prefix[8];
    EXPECT_EQ(h3_wt_datagram_prefix(&ss, prefix), 1u);
    EXPECT_EQ(prefix[0], 0);
    u32 plen = 0;
    // Quarter id 0 is this session and leaves one payload byte; quarter id 1 would be stream 4;
    // 0x40 announces a two-byte varint but ends after one. The last two are turned down without a
    // connection error.
    const u8 ours[] = {0x00, 'd'}, other[] = {0x01, 'd'}, cut[] = {0x40};
    EXPECT_EQ(h3_wt_datagram_parse(&ss, ours, 2, &plen), 1);
    EXPECT_EQ(plen, 1u);
    EXPECT_EQ(h3_wt_datagram_parse(&ss, other, 2, &plen), 0);
    EXPECT_EQ(h3_wt_datagram_parse(&ss, cut, 1, &plen), 0);
    EXPECT_EQ(h3_wt_datagram_parse(&ss, cut, 0, &plen), 0);
    EXPECT_EQ(ss.error_code, 0u);
    // The top two bits of 0xD0 select an eight-byte varint, leaving 0x10 as its highest byte:
    // 2^60. Four times that is 2^62, one past the largest stream id, so this is a connection error
    // and not just a dropped datagram. It comes last because it leaves error_code set.
    const u8 huge[] = {0xD0, 0, 0, 0, 0, 0, 0, 0};  // quarter id 2^60
    EXPECT_EQ(h3_wt_datagram_parse(&ss, huge, 8, &plen), 0);
    EXPECT_EQ(ss.error_code, 0x33u);
    EXPECT_STREQ(ss.error_text, "quarter stream id out of range");
}

TEST(H3Wt, server_waits_for_settings_and_parks_early_streams) {
    H3Link link;
    link.c.real = false;
    link.up();
    // CONNECT and seventeen WebTransport streams, all before the client's SETTINGS.
    u64 connect = link.raw_stream(link.client, true, h3_wt_connect_headers(), false);
    std::vector<u64> parked;
    // Each stream carries the varint 0x54, session id 0 and one data byte. Seventeen is one more
    // than the session will park.
    for (int i = 0; i < 17; i++) parked.push_back(link.raw_stream(link.client, false, test_unhex("405400aa"), false));
    // A stream with its prefix and FIN but no data.
    u64 empty = link.raw_stream(link.client, false, test_unhex("405400"), true);
    link.settle();
    EXPECT_EQ(link.sv.s.wt_state, (u32)H3_WT_CONNECTING);
    // The cap is 16: streams 0 to 15 are parked (result 0) and the seventeenth is refused (result
    // 8) and reset. The empty stream arrives with the queue full yet gives 4, not 8, as it needs
    // no place there.
    EXPECT_EQ(link.sv.s.pending_count, 16u);
    EXPECT_EQ(link.sv.result_of(parked[0]), 0u);
    EXPECT_EQ(link.sv.result_of(parked[16]), 8u);
    EXPECT_TRUE(link.c.reset_with(parked[16], H3_WT_BUFFERED_STREAM_REJECTED));
    EXPECT_EQ(link.sv.result_of(empty), 4u);
    int fin = 0;
    // The server may not answer the CONNECT before it has seen the client's SETTINGS.
    EXPECT_TRUE(link.raw_read(link.client, connect, &fin).empty());
    link.raw_stream(link.client, false, h3_wt_control(k_client_settings), false);
    link.settle();
    ASSERT_EQ(link.sv.s.wt_state, (u32)H3_WT_OPEN);
    // The parked streams come out in arrival order; the empty one counted as opened and finished.
    for (int i = 0; i < 16; i++) {
        u64 id = 0;
        // Starts at 1 so that the check for 0 proves the call wrote it.
        int bidi = 1;
        ASSERT_EQ(h3_wt_accept_stream(&link.sv.s, &id, &bidi), 1);
        EXPECT_EQ(id, parked[i]);
        EXPECT_EQ(bidi, 0);
    }
    u64 id;
    int bidi;
    EXPECT_EQ(h3_wt_accept_stream(&link.sv.s, &id, &bidi), 0);
    // Sixteen parked streams plus the empty one; the refused stream is not counted against the
    // peer's limit.
    EXPECT_EQ(link.sv.s.wt_peer_opened_uni, 17u);
    EXPECT_EQ(link.sv.s.wt_peer_closed_uni, 1u);
    // The answer: 200 with the draft header, then the three limit capsules.
    std::vector<u8> answer = link.raw_read(link.client, connect, &fin);
    std::vector<u8> expect = h3_test_cat(
        {h3_test_headers({h3_test_field(":status", "200"), h3_test_field("sec-webtransport-http3-draft", "draft02")}),
         h3_wt_capsule(0x190b4d3d, h3_wt_varint(0x400000)), h3_wt_capsule(0x190b4d3f, h3_wt_varint(16)),
         h3_wt_capsule(0x190b4d40, h3_wt_varint(64))});
    // An exact byte comparison: it fixes the header encoding, the order of the capsules (data,
    // bidirectional, unidirectional) and that each one has its own DATA frame.
    EXPECT_EQ(test_hex(answer), test_hex(expect));
}

TEST(H3Wt, refused_streams_stay_the_sessions_until_they_end_or_are_reset) {
    struct Row {
        bool bidi;
        const char* hex;
        bool fin;
        const char* why;
    } rows[] = {
        {false, "405404aa", false, "unidirectional stream of another session"},
        {true, "404104aa", false, "bidirectional stream of another session"},
        {false, "405404aa", true, "whole unidirectional stream of another session"},
        {true, "404104aa", true, "whole bidirectional stream of another session"},
    };
    for (const Row& r : rows) {
        H3Link link;
        h3_wt_raw_client(&link);
        // The session id in these bytes is 4, while the open session is stream 0.
        u64 id = link.raw_stream(link.client, r.bidi, test_unhex(r.hex), r.fin);
        // Stop once the server has refused the stream, before the peer's RESET_STREAM comes back.
        for (int i = 0; i < 64 && link.sv.result_of(id) == 99 && link.step(); i++) link.dispatch(link.server, &link.sv);
        ASSERT_EQ(link.sv.result_of(id), 8u) << r.why;
        if (r.fin) {
            // No reset will come: the stream is read to its end and closes.
            link.settle();
            EXPECT_EQ(quic_map_get(&link.server->streams, id), nullptr) << r.why;
        } else {
            // Called by hand to see the return value, which dispatch() drops: 1 shows that the
            // session still claims a stream it has refused.
            EXPECT_EQ(h3_stream_reset(&link.sv.s, id), 1) << r.why;
            link.settle();
            EXPECT_TRUE(link.c.reset_with(id, H3_WT_SESSION_GONE)) << r.why;
        }
        // Either way the session must forget the stream, and its own WebTransport session must be
        // untouched by the refusal.
        EXPECT_EQ(quic_map_get(&link.sv.s.streams, id), nullptr) << r.why;
        EXPECT_EQ(link.sv.s.wt_state, (u32)H3_WT_OPEN) << r.why;
    }
}

TEST(H3Wt, stream_and_data_windows_move_and_are_enforced) {
    H3Link link;
    h3_wt_raw_client(&link);
    H3Session& ss = link.sv.s;
    // Finished bidirectional streams: nothing until the window is half used again.
    ss.wt_peer_opened_bidi = 8;
    h3_wt_stream_closed(&ss, 1);
    EXPECT_EQ(ss.wt_recv_max_streams_bidi, 16u);
    // The eighth closure reaches half of the 16-stream window, so the limit moves to 8 finished +
    // 16 = 24.
    for (int i = 0; i < 7; i++) h3_wt_stream_closed(&ss, 1);
    EXPECT_EQ(ss.wt_recv_max_streams_bidi, 24u);
    // Exactly half of 0x400000 does not move the data limit. The next byte does, to 2097153
    // received + 4194304 = 6291457.
    h3_wt_data_received(&ss, 2097152);
    EXPECT_EQ(ss.wt_recv_max_data, 0x400000u);
    h3_wt_data_received(&ss, 1);
    EXPECT_EQ(ss.wt_recv_max_data, 6291457u);
    link.settle();
    int fin = 0;
    std::vector<u8> sent = link.raw_read(link.client, 0, &fin);
    std::string hex = test_hex(sent);
    // Searched for, not compared whole, because the stream also holds the response headers and the
    // first limit capsules.
    EXPECT_NE(hex.find(test_hex(h3_wt_capsule(0x190b4d3f, h3_wt_varint(24)))), std::string::npos);
    EXPECT_NE(hex.find(test_hex(h3_wt_capsule(0x190b4d3d, h3_wt_varint(6291457)))), std::string::npos);
    // Past the advertised 24 bidirectional streams (8 finished + 16 open): the session fails.
    ss.wt_peer_opened_bidi = 24;
    u64 extra = link.raw_stream(link.client, true, test_unhex("40410000"), false);
    link.settle();
    EXPECT_EQ(ss.wt_state, (u32)H3_WT_CLOSED);
    EXPECT_EQ(ss.wt_closed, 1u);
    // Both the extra stream and the CONNECT stream are reset with the flow control code, but the
    // HTTP/3 connection itself carries on without an error.
    EXPECT_TRUE(link.c.reset_with(extra, H3_WT_FLOW_CONTROL_ERROR));
    EXPECT_TRUE(link.c.reset_with(0, H3_WT_FLOW_CONTROL_ERROR));
    EXPECT_EQ(ss.error_code, 0u);
}

TEST(H3Wt, limit_capsules_from_the_peer) {
    struct Row {
        // Sent in a single write, so a row with two capsules also shows that parsing picks up
        // correctly after the first.
        std::vector<std::vector<u8>> capsules;
        u64 sent_first;  // bytes reported sent before the capsules
        u32 state;       // session state after
        // Each session starts at 1000, so 1000 here means that the capsules left the limit alone.
        u64 send_max;    // send limit after
        u32 blocked;     // WT_DATA_BLOCKED armed after
        // A bad capsule normally closes just the WebTransport session and leaves this at 0. The
        // stream limit above 2^60 is the exception: it sets a connection error while the session
        // state stays open.
        u64 error;       // connection error
        const char* why;
    } rows[] = {
        {{h3_wt_capsule(0x190b4d3d, h3_wt_varint(999))}, 0, H3_WT_CLOSED, 1000, 0, 0, "WT_MAX_DATA lowered"},
        {{h3_wt_capsule(0x190b4d3d, h3_wt_varint(2000))}, 1000, H3_WT_OPEN, 2000, 0, 0, "raised after blocked"},
        {{h3_wt_capsule(0x190b4d3d, {0x40})}, 0, H3_WT_CLOSED, 1000, 0, 0, "truncated varint"},
        {{h3_wt_capsule(0x190b4d3e, h3_wt_varint(1))}, 0, H3_WT_CLOSED, 1000, 0, 0, "WT_MAX_STREAM_DATA"},
        {{h3_wt_capsule(0x190b4d3f, h3_wt_varint((1ull << 60) + 1))}, 0, H3_WT_OPEN, 1000, 0, 0x33, "2^60 + 1"},
        {{h3_wt_capsule(0x190b4d43, h3_wt_varint(3)), h3_wt_capsule(0x78ae, {})}, 0, H3_WT_OPEN, 1000, 0, 0, "drain"},
        {{h3_wt_capsule(0x1234, std::vector<u8>(2000, 7)), h3_wt_capsule(0x190b4d3d, h3_wt_varint(1500))},
         0,
         H3_WT_OPEN,
         1500,
         0,
         0,
         "unknown capsule skipped"},
        {{h3_wt_capsule(0x2843, std::vector<u8>(1040, 0))}, 0, H3_WT_CLOSED, 1000, 0, 0, "capsule over 1036"},
    };
    for (const Row& r : rows) {
        H3Link link;
        std::vector<std::pair<u64, u64>> settings = k_client_settings;
        settings.back().second = 1000;
        h3_wt_raw_client(&link, settings);
        H3Session& ss = link.sv.s;
        if (r.sent_first) {
            // Using all 1000 bytes of credit arms the blocked flag; the row's raise to 2000 must
            // then clear it.
            h3_wt_data_sent(&ss, r.sent_first);
            EXPECT_EQ(ss.wt_data_blocked_sent, 1u);
            EXPECT_EQ(h3_wt_send_credit(&ss), 0u);
        }
        std::vector<u8> bytes = h3_test_cat(r.capsules);
        quic_stream_write(link.client, 0, bytes.data(), (u32)bytes.size(), 0);
        link.settle();
        EXPECT_EQ(ss.wt_state, r.state) << r.why;
        EXPECT_EQ(ss.wt_send_max_data, r.send_max) << r.why;
        EXPECT_EQ(ss.wt_data_blocked_sent, r.blocked) << r.why;
        EXPECT_EQ(ss.error_code, r.error) << r.why;
    }
}

TEST(H3Wt, flow_control_stays_off_when_the_peer_sends_zero_limits) {
    H3Link link;
    h3_wt_raw_client(&link, {{0x33, 1}, {0x2c7cf000, 1}, {0x2b64, 0}, {0x2b65, 0}, {0x2b61, 0}});
    H3Session& ss = link.sv.s;
    EXPECT_EQ(ss.wt_flow_control, 0u);
    EXPECT_EQ(h3_wt_send_credit(&ss), ~0ull);
    // With flow control on, a limit of zero would refuse the first of these. QUIC's own stream
    // limit still has to admit all twenty.
    for (int i = 0; i < 20; i++) {
        u64 id = 0;
        ASSERT_EQ(h3_wt_open_stream(&ss, 0, &id), 1) << i;
    }
}

TEST(H3Wt, close_capsule_both_ways) {
    H3Link link;
    link.up();
    link.settle();
    ASSERT_EQ(link.c.s.wt_state, (u32)H3_WT_OPEN);
    std::string reason(100, 'r');
    // A distinct first byte shows that the shortened reason keeps the start of the text, since the
    // rest is all alike.
    reason[0] = 'R';
    h3_wt_close(&link.c.s, 7, (const u8*)reason.data(), (u32)reason.size());
    // The closing side changes state at once, before anything crosses the link.
    EXPECT_EQ(link.c.s.wt_state, (u32)H3_WT_CLOSED);
    link.settle();
    H3Session& ss = link.sv.s;
    EXPECT_EQ(ss.wt_state, (u32)H3_WT_CLOSED);
    EXPECT_EQ(ss.wt_closed, 1u);
    EXPECT_EQ(ss.wt_close_code, 7u);
    // Only the first 64 of the 100 bytes are kept.
    EXPECT_EQ(std::string((const char*)ss.wt_close_reason, ss.wt_close_reason_len), reason.substr(0, 64));
    EXPECT_EQ(ss.wt_fin_sent, 1u);
    EXPECT_EQ(link.c.s.error_code, 0u);
    EXPECT_EQ(ss.error_code, 0u);
    EXPECT_EQ(h3_session_drained(&link.c.s), 1);
    // Closing before the session opened sends nothing.
    H3Session idle = {};
    H3Config cfg;
    h3_config_default(&cfg);
    h3_session_init(&idle, link.client, &link.heap, 0, &cfg);
    // Set by hand to look like a session whose CONNECT is still unanswered.
    idle.wt_session_id = 4;
    idle.wt_state = H3_WT_CONNECTING;
    h3_wt_close(&idle, 1, nullptr, 0);
    EXPECT_EQ(idle.wt_state, (u32)H3_WT_CLOSED);
    EXPECT_EQ(idle.wt_closed, 0u);
    h3_session_free(&idle);
    // A second free must find nothing left to release; a record freed twice would be caught by
    // AddressSanitizer.
    h3_session_free(&idle);
}

TEST(H3Wt, client_refuses_a_server_without_extended_connect) {
    H3Link link;
    link.sv.real = false;
    link.up();
    // Neither setting is the one that offers extended CONNECT (0x08), so the client must give up
    // instead of sending its request.
    link.raw_stream(link.server, false, h3_wt_control({{0x33, 1}, {0x2b603742, 1}}), false);
    link.settle();
    EXPECT_EQ(link.c.s.error_code, 0x101u);
    EXPECT_STREQ(link.c.s.error_text, "server does not offer WebTransport");
    // The session only records the error; dispatch() closes the connection with it, which is how
    // the code reaches the server.
    EXPECT_EQ(link.server->peer_error, 0x101u);
}

TEST(H3Wt, application_error_codes_map_back) {
    u32 code = 0;
    // Codes start at 0x52e4a40fa8db, and one value is skipped after every 30. Code 30 is therefore
    // at offset 30 + 1 = 31, or 0x1f, which gives 0x52e4a40fa8fa.
    EXPECT_EQ(h3_wt_app_error_from_h3(0x52e4a40fa8fa, &code), 1);
    EXPECT_EQ(code, 30u);
    EXPECT_EQ(h3_wt_app_error_from_h3(0x52e4a40fa8db, &code), 1);
    EXPECT_EQ(code, 0u);
    // Offset 30 is the first skipped value and maps to no code. The next check is one below the
    // range, and the final one is just past the value for 0xffffffff.
    EXPECT_EQ(h3_wt_app_error_from_h3(0x52e4a40fa8f9, &code), 0);
    EXPECT_EQ(h3_wt_app_error_from_h3(0x52e4a40fa8da, &code), 0);
    EXPECT_EQ(h3_wt_app_error_from_h3(0x52e5ac983162, &code), 1);
    EXPECT_EQ(code, 0xffffffffu);
    EXPECT_EQ(h3_wt_app_error_from_h3(0x52e5ac983163, &code), 0);
}

TEST(H3Wt, connect_path_may_carry_a_query_and_a_second_connect_is_rejected) {
    H3Link link;
    link.c.real = false;
    link.up();
    link.raw_stream(link.client, false, h3_wt_control(k_client_settings), false);
    // This request also uses the protocol name "webtransport", where h3_wt_connect_headers sends
    // "webtransport-h3"; the server takes both.
    std::vector<u8> with_query =
        h3_test_headers({h3_test_field(":method", "CONNECT"), h3_test_field(":protocol", "webtransport"),
                         h3_test_field(":scheme", "https"), h3_test_field(":authority", "localhost"),
                         h3_test_field(":path", "/qv?token=abc")});
    u64 first = link.raw_stream(link.client, true, with_query, false);
    link.settle();
    EXPECT_EQ(link.sv.s.wt_state, (u32)H3_WT_OPEN);
    EXPECT_EQ(link.sv.s.wt_session_id, first);
    u64 second = link.raw_stream(link.client, true, h3_wt_connect_headers(), false);
    link.settle();
    // Only the second request is reset; the session on the first stream stays open.
    EXPECT_TRUE(link.c.reset_with(second, H3_REQUEST_REJECTED));
    EXPECT_EQ(link.sv.s.wt_state, (u32)H3_WT_OPEN);
    EXPECT_EQ(link.sv.s.error_code, 0u);
    // The peer ending the CONNECT stream closes the session, and this side ends it too.
    quic_stream_write(link.client, first, nullptr, 0, 1);
    link.settle();
    EXPECT_EQ(link.sv.s.wt_state, (u32)H3_WT_CLOSED);
    EXPECT_EQ(link.sv.s.wt_closed, 1u);
    EXPECT_EQ(link.sv.s.wt_fin_sent, 1u);
    int fin = 0;
    // Reads off the server's answer and capsules to reach the FIN behind them.
    link.raw_read(link.client, first, &fin);
    EXPECT_EQ(fin, 1);
}
