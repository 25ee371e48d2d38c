// DTLS handshake messages and flights: reassembly limits and ordering, fragmenting a flight into
// datagrams, DTLS 1.3 ACKs ending retransmission, the first ClientHello setting the expected
// message number, and the empty Certificate refused with the alert of each role.
#include <gtest/gtest.h>

#include "lib/byte_order.h"
#include "net_dtls_util.h"

namespace {

// A connected DTLS 1.2 endpoint: complete messages it receives after the handshake are ignored,
// so reassembly can be watched through the expected message_seq and the slots.
struct DtlsBareEndpoint {
    Allocator alloc = dtls_test_allocator();
    Dtls* d;
    DtlsBareEndpoint() {
        d = (Dtls*)calloc(1, sizeof(Dtls));
        d->desc.alloc = &alloc;
        d->desc.rto_us = 200000;
        d->version = DTLS_V12;
        d->state = DTLS_STATE_CONNECTED;
        d->step = DTLS_STEP_COMPLETE;
        d->recv_seq_known = 1;
    }
    ~DtlsBareEndpoint() { dtls_free(d); }
    // One fragment in one handshake record of epoch 0.
    void fragment(u8 type, u32 length, u16 seq, u32 offset, u32 fragment_len, u64 epoch = 0) {
        std::string r(12 + fragment_len, '\x5a');
        r[0] = (char)type;
        r[1] = (char)(length >> 16);
        store_be16(&r[2], (u16)length);
        store_be16(&r[4], seq);
        r[6] = (char)(offset >> 16);
        store_be16(&r[7], (u16)offset);
        r[9] = (char)(fragment_len >> 16);
        store_be16(&r[10], (u16)fragment_len);
        dtls_on_handshake_record(d, (const u8*)r.data(), (u32)r.size(), epoch, 0, 0);
    }
    u32 slots_in_use() const {
        u32 n = 0;
        for (const DtlsReasmSlot& s : d->slots) n += s.in_use;
        return n;
    }
};

TEST(NetDtlsFlight, reassembly_limits_hold_as_written) {
    struct Case {
        const char* name;
        u32 length;
        u16 seq_ahead;
        u16 expected_after;
        u32 slots_after;
    } cases[] = {
        {"16384 bytes is delivered", 16384, 0, 1, 0},
        {"16385 bytes is rejected", 16385, 0, 0, 0},
        {"7 ahead waits in a slot", 100, 7, 0, 1},
        {"8 ahead is dropped", 100, 8, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DtlsBareEndpoint e;
        e.fragment(DTLS_MSG_CERTIFICATE, c.length, c.seq_ahead, 0, c.length);
        EXPECT_EQ(e.d->recv_seq, c.expected_after);
        EXPECT_EQ(e.slots_in_use(), c.slots_after);
    }
}

TEST(NetDtlsFlight, fragments_in_any_order_join_and_later_messages_follow_in_order) {
    DtlsBareEndpoint e;
    for (u16 seq = 1; seq <= 7; seq++) e.fragment(DTLS_MSG_FINISHED, 12, seq, 0, 12);
    EXPECT_EQ(e.slots_in_use(), 7u);
    // Message 0 arrives backwards, overlapping and with a duplicate.
    e.fragment(DTLS_MSG_CERTIFICATE, 1000, 0, 600, 400);
    e.fragment(DTLS_MSG_CERTIFICATE, 1000, 0, 300, 400);
    e.fragment(DTLS_MSG_CERTIFICATE, 1000, 0, 300, 400);
    EXPECT_EQ(e.d->recv_seq, 0u);
    e.fragment(DTLS_MSG_CERTIFICATE, 999, 0, 0, 300);  // inconsistent length: refused
    EXPECT_EQ(e.d->recv_seq, 0u);
    e.fragment(DTLS_MSG_CERTIFICATE, 1000, 0, 0, 300);
    EXPECT_EQ(e.d->recv_seq, 8u);
    EXPECT_EQ(e.slots_in_use(), 0u);
}

TEST(NetDtlsFlight, plaintext_fragments_never_join_a_protected_message) {
    struct Case {
        const char* name;
        u64 first_epoch, second_epoch;
        u16 expected_after;
    } cases[] = {
        {"protected start, plaintext rest", 1, 0, 0},
        {"plaintext start, protected rest", 0, 1, 0},
        {"all protected", 1, 1, 1},
        {"all plaintext", 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DtlsBareEndpoint e;
        e.fragment(DTLS_MSG_FINISHED, 12, 0, 0, 6, c.first_epoch);
        e.fragment(DTLS_MSG_FINISHED, 12, 0, 6, 6, c.second_epoch);
        EXPECT_EQ(e.d->recv_seq, c.expected_after);
        if (c.first_epoch != c.second_epoch) {
            // The protected message still completes from protected fragments.
            e.fragment(DTLS_MSG_FINISHED, 12, 0, 0, 12, 1);
            EXPECT_EQ(e.d->recv_seq, 1u);
            EXPECT_EQ(e.slots_in_use(), 0u);
        }
    }
}

// A client endpoint whose ClientHello flight is replaced by one test message of `length` bytes.
struct DtlsFlightClient {
    DtlsTestPair p;
    explicit DtlsFlightClient(u32 versions) {
        DtlsDesc d = p.desc(0, 21);
        d.versions = versions;
        p.client = dtls_create(&d, p.now);
    }
    void flight(const u32* lengths, u32 count) {
        dtls_flight_reset(p.client);
        for (u32 i = 0; i < count; i++) {
            QuicWriter w = dtls_flight_begin(p.client, DTLS_CT_HANDSHAKE, DTLS_MSG_CERTIFICATE, 0, lengths[i]);
            for (u32 j = 0; j < lengths[i]; j++) quic_wr_u8(&w, j);
            dtls_flight_end(p.client, &w);
        }
        dtls_flight_arm(p.client, p.now, 1);
    }
    std::vector<u32> datagrams(u32 limit) {
        std::vector<u32> sizes;
        u8 buf[4096];
        for (u32 n; (n = dtls_poll(p.client, buf, limit)) != 0;) sizes.push_back(n);
        return sizes;
    }
};

TEST(NetDtlsFlight, flights_are_cut_to_the_datagram_limit) {
    {
        DtlsFlightClient c(3);
        const u32 one[] = {1500};
        c.flight(one, 1);
        std::vector<u32> sizes = c.datagrams(1200);
        ASSERT_EQ(sizes.size(), 2u);
        EXPECT_EQ(sizes[0], 1200u);
        EXPECT_EQ(sizes[1], 13u + 12u + (1500u - (1200u - 25u)));
    }
    {
        // The second message would start with a fragment under 64 bytes: it goes to the next datagram.
        DtlsFlightClient c(3);
        const u32 two[] = {1100, 500};
        c.flight(two, 2);
        std::vector<u32> sizes = c.datagrams(1200);
        ASSERT_EQ(sizes.size(), 2u);
        EXPECT_EQ(sizes[0], 25u + 1100u);
        EXPECT_EQ(sizes[1], 25u + 500u);
    }
    {
        // Enough room for a 64-byte first fragment: it is started.
        DtlsFlightClient c(3);
        const u32 two[] = {1000, 500};
        c.flight(two, 2);
        std::vector<u32> sizes = c.datagrams(1200);
        ASSERT_EQ(sizes.size(), 2u);
        EXPECT_EQ(sizes[0], 1200u);
    }
}

TEST(NetDtlsFlight, ack_of_every_record_ends_retransmission_and_older_transmissions_do_not_count) {
    DtlsFlightClient c(3);
    const u32 two[] = {1500, 200};
    c.flight(two, 2);
    Dtls* d = c.p.client;
    c.datagrams(1200);
    ASSERT_EQ(d->sent_count, 3u);
    // Retransmit by timer: the records of transmission 1 no longer complete a message.
    dtls_on_timeout(d, dtls_next_timeout(d));
    c.datagrams(1200);
    ASSERT_EQ(d->sent_count, 6u);
    auto ack = [&](u32 first, u32 count) {
        std::string a(2 + 16 * count, '\0');
        store_be16(&a[0], (u16)(16 * count));
        for (u32 i = 0; i < count; i++) {
            store_be64(&a[2 + 16 * i], d->sent[first + i].epoch);
            store_be64(&a[10 + 16 * i], d->sent[first + i].record_number);
        }
        dtls_on_ack(d, (const u8*)a.data(), (u32)a.size(), c.p.now);
    };
    ack(0, 3);
    EXPECT_EQ(d->message_count, 2u);
    EXPECT_FALSE(d->messages[0].acked);
    EXPECT_TRUE(d->timer_armed);
    ack(3, 2);  // the whole of message 0 in transmission 2
    EXPECT_TRUE(d->messages[0].acked);
    EXPECT_FALSE(d->messages[1].acked);
    ack(5, 1);
    EXPECT_EQ(d->message_count, 0u);
    EXPECT_FALSE(d->timer_armed);
    EXPECT_EQ(d->timeout, d->desc.rto_us);
}

// A small datagram limit cuts a flight into more records than the first size of the sent-record
// table: an ACK of every record of one transmission still completes it.
TEST(NetDtlsFlight, a_flight_of_many_small_records_is_acknowledged_in_full) {
    struct Case {
        const char* what;
        std::vector<u32> lengths;
        bool repeated;  // the ACK covers a repeat by timer, not the first transmission
    };
    const Case cases[] = {
        {"one message in 80 records", {2000}, false},
        {"one message in 80 records, repeated", {2000}, true},
        {"three messages in 150 records", {1200, 1200, 1350}, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        DtlsFlightClient c(3);
        c.flight(k.lengths.data(), (u32)k.lengths.size());
        Dtls* d = c.p.client;
        auto transmission = [&] {
            std::vector<std::string> out;
            u8 buf[64];
            for (u32 n; (n = dtls_poll(d, buf, 50)) != 0;) out.emplace_back((const char*)buf, n);
            return out;
        };
        std::vector<std::string> sent = transmission();
        if (k.repeated) {
            dtls_on_timeout(d, dtls_next_timeout(d));
            sent = transmission();
        }
        ASSERT_GT(sent.size(), 64u);
        // Each datagram is one plaintext record: its epoch and 48-bit record number follow the
        // content type and version.
        std::string ack(2, '\0');
        for (const std::string& r : sent) {
            ack += std::string(6, '\0') + r.substr(3, 2) + std::string(2, '\0') + r.substr(5, 6);
        }
        store_be16(&ack[0], (u16)(ack.size() - 2));
        dtls_on_ack(d, (const u8*)ack.data(), (u32)ack.size(), c.p.now);
        EXPECT_EQ(d->message_count, 0u) << "the flight is complete";
        EXPECT_FALSE(d->timer_armed);
    }
}

TEST(NetDtlsFlight, first_client_hello_sets_the_expected_number_and_nothing_else_comes_first) {
    DtlsTestPair p;
    DtlsDesc cd = p.desc(0, 31), sd = p.desc(1, 31);
    p.start(cd, sd, 31);
    u8 hello[2048];
    u32 n = dtls_poll(p.client, hello, sizeof hello);
    ASSERT_GT(n, 25u);
    std::string cert(hello, hello + n);
    cert[13] = DTLS_MSG_CERTIFICATE;
    dtls_recv(p.server, (const u8*)cert.data(), (u32)cert.size(), p.now);
    EXPECT_EQ(p.server->recv_seq_known, 0u);
    store_be16(hello + 13 + 4, 5);
    dtls_recv(p.server, hello, n, p.now);
    ASSERT_EQ(dtls_state(p.server), (u32)DTLS_STATE_HANDSHAKE) << dtls_error(p.server);
    EXPECT_EQ(p.server->recv_seq, 6u);
    EXPECT_EQ(p.server->messages[0].message_seq, 5u);
}

TEST(NetDtlsFlight, final_flight_is_repeated_only_when_the_peer_repeats_at_most_once_per_half_timeout) {
    DtlsTestPair p;
    DtlsDesc cd = p.desc(0, 33), sd = p.desc(1, 33);
    cd.versions = sd.versions = 1;
    p.start(cd, sd, 33);
    u8 buf[2048];
    std::vector<std::string> client_last;  // the client's last flight, as it went out
    for (u32 round = 0; round < 10; round++) {
        for (u32 n; (n = dtls_poll(p.client, buf, sizeof buf)) != 0;) {
            if (p.client->step == 5) client_last.emplace_back((const char*)buf, n);
            dtls_recv(p.server, buf, n, p.now);
        }
        for (u32 n; (n = dtls_poll(p.server, buf, sizeof buf)) != 0;) dtls_recv(p.client, buf, n, p.now);
    }
    ASSERT_EQ(dtls_state(p.server), (u32)DTLS_STATE_CONNECTED);
    ASSERT_FALSE(client_last.empty());
    EXPECT_FALSE(p.server->timer_armed);  // the final flight has no timer of its own
    EXPECT_EQ(dtls_next_timeout(p.server), ~0ull);
    auto repeat = [&](u64 at) {
        for (const std::string& d : client_last) dtls_recv(p.server, (const u8*)d.data(), (u32)d.size(), at);
        u32 sent = 0;
        while (dtls_poll(p.server, buf, sizeof buf)) sent++;
        return sent;
    };
    const u64 half = p.server->desc.rto_us / 2;
    EXPECT_EQ(repeat(p.now + half), 1u);  // ChangeCipherSpec and Finished in one datagram
    EXPECT_EQ(dtls_stats(p.server).retransmits, 1u);
    EXPECT_EQ(repeat(p.now + half + half - 1), 0u);
    EXPECT_EQ(repeat(p.now + 2 * half), 1u);
    EXPECT_EQ(dtls_stats(p.server).retransmits, 2u);
    EXPECT_FALSE(p.server->timer_armed);
}

// A spoofed epoch-0 record of record number `record` holding a whole one-byte handshake message.
void dtls_flight_spoof(Dtls* e, u8 type, u16 seq, u8 record, u64 now) {
    u8 r[13 + 12 + 1] = {DTLS_CT_HANDSHAKE, 0xFE, 0xFD};
    r[10] = record;
    store_be16(r + 11, 12 + 1);
    r[13] = type;
    r[16] = 1;
    store_be16(r + 17, seq);
    r[24] = 1;
    dtls_recv(e, r, sizeof r, now);
}

TEST(NetDtlsFlight, plaintext_message_after_the_handshake_leaves_the_connection_up) {
    // A spoofed epoch-0 record holding the next handshake message (a KeyUpdate, or anything else)
    // must not reach the post-handshake checks, which fail the connection.
    const struct {
        u32 server;
        u8 type;
    } cases[] = {
        {1, DTLS_MSG_KEY_UPDATE}, {0, DTLS_MSG_KEY_UPDATE}, {1, DTLS_MSG_CLIENT_HELLO}, {0, DTLS_MSG_FINISHED}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "server " << c.server << " type " << (u32)c.type);
        DtlsTestPair p;
        DtlsDesc cd = p.desc(0, 47), sd = p.desc(1, 47);
        p.start(cd, sd, 47);
        p.run();
        ASSERT_EQ(dtls_state(p.server), (u32)DTLS_STATE_CONNECTED);
        ASSERT_EQ(dtls_version(p.server), 13u);
        Dtls* e = c.server ? p.server : p.client;
        const u16 next = e->recv_seq;
        for (u16 seq = next; seq < next + DTLS_REASM_SLOTS; seq++) dtls_flight_spoof(e, c.type, seq, 0x40, p.now);
        EXPECT_EQ(dtls_state(e), (u32)DTLS_STATE_CONNECTED) << dtls_error(e);
        EXPECT_EQ(e->recv_seq, next);
        EXPECT_TRUE(p.echo("still", "up"));
    }
}

TEST(NetDtlsFlight, plaintext_message_during_a_dtls13_handshake_is_dropped) {
    // Once the hellos are done every DTLS 1.3 handshake message is protected: an epoch-0 record
    // holding the next one is anyone's and must not fail the handshake.
    const struct {
        u32 server;
        u8 type;
    } cases[] = {{0, DTLS_MSG_ENCRYPTED_EXTENSIONS}, {0, DTLS_MSG_SERVER_HELLO}, {0, DTLS_MSG_FINISHED},
                 {1, DTLS_MSG_CERTIFICATE},          {1, DTLS_MSG_CLIENT_HELLO}, {1, DTLS_MSG_FINISHED}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "server " << c.server << " type " << (u32)c.type);
        DtlsTestPair p;
        DtlsDesc cd = p.desc(0, 53), sd = p.desc(1, 53);
        p.start(cd, sd, 53);
        Dtls* e = c.server ? p.server : p.client;
        // Client: only the ServerHello of the server's flight is in. Server: the ClientHello is in,
        // and its flight not yet out.
        u8 buf[2048];
        for (u32 round = 0; round < 4 && !e->hs_read.valid; round++) {
            for (u32 n; (n = dtls_poll(p.client, buf, sizeof buf)) != 0;) dtls_recv(p.server, buf, n, p.now);
            for (u32 n; !e->hs_read.valid && (n = dtls_poll(p.server, buf, sizeof buf)) != 0;) {
                u32 first = 13 + load_be16(buf + 11);
                dtls_recv(p.client, buf, first < n ? first : n, p.now);
            }
        }
        ASSERT_EQ(dtls_state(e), (u32)DTLS_STATE_HANDSHAKE);
        ASSERT_EQ(dtls_version(e), 13u);
        dtls_flight_spoof(e, c.type, e->recv_seq, 0x30, p.now);
        EXPECT_EQ(dtls_state(e), (u32)DTLS_STATE_HANDSHAKE) << dtls_error(e);
        p.run();
        ASSERT_EQ(dtls_state(p.client), (u32)DTLS_STATE_CONNECTED) << dtls_error(p.client);
        ASSERT_EQ(dtls_state(p.server), (u32)DTLS_STATE_CONNECTED) << dtls_error(p.server);
        EXPECT_TRUE(p.echo("after", "spoof"));
    }
}

TEST(NetDtlsFlight, dtls13_client_certificate_echoes_a_request_context_of_any_length) {
    for (u32 context : {0u, 7u, 8u, 255u}) {
        SCOPED_TRACE(context);
        DtlsTestPair p;
        DtlsDesc d = p.desc(0, 43);
        Dtls* e = dtls_create(&d, p.now);
        e->version = DTLS_V13;
        std::string request(1, (char)context);
        request += std::string(context, '\x6b') + std::string("\x00\x08\x00\x0d\x00\x04\x00\x02\x04\x03", 10);
        dtls13_on_certificate_request(e, (const u8*)request.data(), (u32)request.size());
        ASSERT_EQ(dtls_error(e), nullptr);
        dtls_flight_reset(e);
        ASSERT_EQ(dtls_write_certificate(e, 2), 1) << dtls_error(e);
        const DtlsFlightMsg* m = &e->messages[0];
        const u8* body = e->flight + m->offset;
        EXPECT_EQ(m->length, 1 + context + 3 + 3 + d.cert->der_len + 2);
        EXPECT_EQ(body[0], context);
        EXPECT_EQ(std::string((const char*)body + 1, context), std::string(context, '\x6b'));
        dtls_free(e);
    }
}

TEST(NetDtlsFlight, empty_certificate_fails_with_the_alert_of_each_role) {
    for (u32 server : {0u, 1u}) {
        for (u16 version : {DTLS_V12, DTLS_V13}) {
            DtlsTestPair p;
            DtlsDesc d = p.desc(server, 41);
            Dtls* e = dtls_create(&d, p.now);
            e->version = version;
            const u8 v12[] = {0, 0, 0}, v13[] = {0, 0, 0, 0};
            EXPECT_EQ(dtls_on_certificate(e, version == DTLS_V12 ? v12 : v13, version == DTLS_V12 ? 3 : 4), 0);
            EXPECT_STREQ(dtls_error(e), "peer sent no certificate");
            EXPECT_EQ(dtls_alert(e), server ? DTLS_ALERT_CERTIFICATE_REQUIRED : DTLS_ALERT_BAD_CERTIFICATE);
            dtls_free(e);
        }
    }
}

}  // namespace
