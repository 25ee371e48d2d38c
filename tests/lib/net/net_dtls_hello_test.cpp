// The hello exchange and the DTLS 1.3 refusals: what a ClientHello offers by version, the
// downgrade sentinel, HelloRetryRequests a client cannot follow, and post-handshake messages.
#include <gtest/gtest.h>

#include "lib/byte_order.h"
#include "net_dtls_util.h"

namespace {

// The ClientHello body of a fresh client with these settings.
std::string dtls_hello_body(u32 versions, u32 cipher_pref) {
    DtlsTestPair p;
    DtlsDesc d = p.desc(0, 61);
    d.versions = versions;
    d.cipher_pref = cipher_pref;
    p.client = dtls_create(&d, p.now);
    u8 buf[2048];
    u32 n = dtls_poll(p.client, buf, sizeof buf);
    // 25 is the 13-byte record header plus the 12-byte handshake header. The cut gives the whole
    // body only while the ClientHello goes out as a single fragment in one record.
    return std::string((const char*)buf + 25, n - 25);
}

// Suites and extension codes, in order, of a ClientHello body.
void dtls_hello_lists(const std::string& body, std::vector<u16>* suites, std::vector<u16>* extensions) {
    QuicReader r = quic_rd_init(body.data(), (u32)body.size());
    // The fixed part is 2 bytes of version and 32 of random. The session id and the cookie follow,
    // each with a one-byte length, and must be read past to reach the suites.
    quic_rd_skip(&r, 34);
    quic_rd_vec(&r, QUIC_VEC_U8);
    quic_rd_vec(&r, QUIC_VEC_U8);
    QuicReader s = quic_rd_vec(&r, QUIC_VEC_U16);
    while (quic_rd_remaining(&s)) suites->push_back(quic_rd_u16(&s));
    // The compression methods lie between the suites and the extensions.
    quic_rd_vec(&r, QUIC_VEC_U8);
    QuicReader e = quic_rd_vec(&r, QUIC_VEC_U16);
    while (quic_rd_remaining(&e)) {
        extensions->push_back(quic_rd_u16(&e));
        // Reading the extension's data as a vector moves the reader to the next code; without it
        // the data would be taken for codes.
        quic_rd_vec(&e, QUIC_VEC_U16);
    }
}

TEST(NetDtlsHello, client_hello_offers_by_version_and_preference) {
    // Order counts, as whole vectors are compared. The preference swaps the suites within each
    // version's pair, but the DTLS 1.3 pair stays in front: pref 2 gives 0x1303, 0x1301 and then
    // 0xCCA9, 0xC02B. Extensions 11, 23 and 0xFF01 are expected only where DTLS 1.2 is offered, 43
    // and 51 only where DTLS 1.3 is.
    struct Case {
        const char* name;
        u32 versions, pref;
        std::vector<u16> suites, extensions;
    } cases[] = {
        {"both, AES first", 3, 1, {0x1301, 0x1303, 0xC02B, 0xCCA9}, {10, 13, 14, 11, 23, 0xFF01, 43, 51}},
        {"both, ChaCha first", 3, 2, {0x1303, 0x1301, 0xCCA9, 0xC02B}, {10, 13, 14, 11, 23, 0xFF01, 43, 51}},
        {"1.2 only", 1, 1, {0xC02B, 0xCCA9}, {10, 13, 14, 11, 23, 0xFF01}},
        {"1.3 only", 2, 1, {0x1301, 0x1303}, {10, 13, 14, 43, 51}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<u16> suites, extensions;
        dtls_hello_lists(dtls_hello_body(c.versions, c.pref), &suites, &extensions);
        EXPECT_EQ(suites, c.suites);
        EXPECT_EQ(extensions, c.extensions);
    }
}

TEST(NetDtlsHello, downgrade_sentinel_fails_only_a_client_that_offered_dtls13) {
    // A server enabling both versions answers a DTLS 1.2-only client with the sentinel.
    DtlsTestPair p;
    DtlsDesc cd = p.desc(0, 71), sd = p.desc(1, 71);
    cd.versions = 1;
    p.start(cd, sd, 71);
    u8 hello[2048], answer[2048];
    u32 n = dtls_poll(p.client, hello, sizeof hello);
    dtls_recv(p.server, hello, n, p.now);
    u32 m = dtls_poll(p.server, answer, sizeof answer);
    // The 34 bytes past the headers are the version and the random, so the comparison below stays
    // inside what was received.
    ASSERT_GT(m, 25u + 34u);
    const u8 sentinel[8] = {0x44, 0x4F, 0x57, 0x4E, 0x47, 0x52, 0x44, 0x01};
    // The sentinel fills the last 8 bytes of the 32-byte random: 25 bytes of headers, 2 of version
    // and 24 of random put it at offset 51.
    EXPECT_EQ(memcmp(answer + 25 + 2 + 24, sentinel, 8), 0);
    // The same captured ServerHello goes to two fresh clients, so the versions they offered are
    // what decides the outcome.
    for (u32 versions : {1u, 3u}) {
        DtlsTestPair q;
        DtlsDesc d = q.desc(0, 72);
        d.versions = versions;
        q.client = dtls_create(&d, q.now);
        // Bytes 11 and 12 of a record hold its payload length, so 13 plus that length ends the
        // first record. Whatever follows in the datagram is held back, and the step checked below
        // is the one right after the ServerHello.
        dtls_recv(q.client, answer, 13 + load_be16(answer + 11), q.now);  // the ServerHello record alone
        if (versions == 3) {
            EXPECT_STREQ(dtls_error(q.client), "downgrade to DTLS 1.2 detected");
            EXPECT_EQ(dtls_alert(q.client), DTLS_ALERT_ILLEGAL_PARAMETER);
        } else {
            EXPECT_EQ(dtls_error(q.client), nullptr);
            EXPECT_EQ(q.client->step, 1);
        }
    }
}

// A HelloRetryRequest body: the retry random, suite 0x1301, supported_versions and the given extras.
std::string dtls_hrr_body(const std::string& extra_extensions) {
    // Pieces with zero bytes inside are given an explicit length, because a string built from the
    // bare literal would end at the first zero. With a 6-byte key_share as the extra, the
    // extensions take 6 + 6 = 12 bytes and the body 2 + 32 + 4 + 2 + 12 = 52.
    std::string b = "\xfe\xfd";
    b += std::string((const char*)dtls_hrr_random, 32);
    b += std::string("\x00\x13\x01\x00", 4);
    std::string ext = std::string("\x00\x2b\x00\x02\xfe\xfc", 6) + extra_extensions;
    b += (char)(ext.size() >> 8);
    b += (char)ext.size();
    return b + ext;
}

TEST(NetDtlsHello, hello_retry_requests_a_client_cannot_follow) {
    // In a HelloRetryRequest key_share names just a group, with no key: 0x0017 is P-256 and 0x001d
    // is X25519. The client's first hello already carries an X25519 share, so only the P-256
    // request gives it something to change.
    const std::string p256_share("\x00\x33\x00\x02\x00\x17", 6), x25519_share("\x00\x33\x00\x02\x00\x1d", 6);
    struct Case {
        const char* name;
        std::string first, second;  // second empty: only one HelloRetryRequest
        const char* error;
        // The default serves the refusals that name no alert of their own; where no error is
        // expected it is not looked at.
        u8 alert = DTLS_ALERT_ILLEGAL_PARAMETER;
    } cases[] = {
        {"asks for P-256", dtls_hrr_body(p256_share), "", nullptr},
        {"asks for the group already sent", dtls_hrr_body(x25519_share), "", "HelloRetryRequest we cannot follow"},
        {"neither key_share nor cookie", dtls_hrr_body(""), "", "HelloRetryRequest we cannot follow"},
        {"cookie only", dtls_hrr_body(std::string("\x00\x2c\x00\x03\x00\x01\x07", 7)), "", nullptr},
        {"a second one", dtls_hrr_body(p256_share), dtls_hrr_body(p256_share), "HelloRetryRequest we cannot follow"},
        // A retry is DTLS 1.3's: the ServerHello after it cannot pick DTLS 1.2.
        {"a DTLS 1.2 ServerHello after it", dtls_hrr_body(p256_share),
         "\xfe\xfd" + std::string(32, '\x11') + std::string("\x00\xc0\x2b\x00\x00\x04\x00\x17\x00\x00", 10),
         "server picked a version we did not offer", DTLS_ALERT_PROTOCOL_VERSION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DtlsTestPair p;
        DtlsDesc d = p.desc(0, 81);
        p.client = dtls_create(&d, p.now);
        // A HelloRetryRequest travels under the ServerHello type and is told apart by its random.
        // The body goes straight to dtls_on_message, so no record or reassembly is involved.
        dtls_on_message(p.client, DTLS_MSG_SERVER_HELLO, 0, (const u8*)c.first.data(), (u32)c.first.size(), 0, p.now);
        if (!c.second.empty()) {
            dtls_on_message(p.client, DTLS_MSG_SERVER_HELLO, 1, (const u8*)c.second.data(), (u32)c.second.size(), 0,
                            p.now);
        }
        if (c.error) {
            EXPECT_STREQ(dtls_error(p.client), c.error);
            EXPECT_EQ(dtls_alert(p.client), c.alert);
        } else {
            EXPECT_EQ(dtls_error(p.client), nullptr);
            EXPECT_EQ(dtls_stats(p.client).restarts, 1u);
            // The new ClientHello replaces the old one at the front of the flight and takes the
            // next number, 1 after 0.
            EXPECT_EQ(p.client->messages[0].msg_type, DTLS_MSG_CLIENT_HELLO);
            EXPECT_EQ(p.client->messages[0].message_seq, 1u);
        }
    }
}

TEST(NetDtlsHello, post_handshake_messages_by_type_body_and_epoch) {
    // The KeyUpdate cases show its rules: the body is one byte, 0 or 1, and it must come in the
    // application epoch, which is 3 right after the handshake. Epoch 2 is refused even with a
    // valid body.
    struct Case {
        const char* name;
        u8 type;
        std::string body;
        u64 epoch;
        const char* error;
    } cases[] = {
        {"KeyUpdate 02", DTLS_MSG_KEY_UPDATE, "\x02", 3, "malformed KeyUpdate"},
        {"KeyUpdate of two bytes", DTLS_MSG_KEY_UPDATE, std::string("\x00\x00", 2), 3, "malformed KeyUpdate"},
        {"KeyUpdate in epoch 2", DTLS_MSG_KEY_UPDATE, std::string("\x00", 1), 2,
         "post-handshake message outside the application epoch"},
        {"NewSessionTicket", DTLS_MSG_NEW_SESSION_TICKET, "ticket", 3, nullptr},
        {"Certificate", DTLS_MSG_CERTIFICATE, "x", 3, "unexpected post-handshake message"},
        {"KeyUpdate requesting ours", DTLS_MSG_KEY_UPDATE, std::string("\x01", 1), 3, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DtlsTestPair p;
        DtlsDesc cd = p.desc(0, 91), sd = p.desc(1, 91);
        p.start(cd, sd, 91);
        p.run();
        ASSERT_EQ(dtls_state(p.server), (u32)DTLS_STATE_CONNECTED);
        // The call bypasses decryption and reassembly: the epoch is simply the one the case
        // states, and the 9 need not match the server's recv_seq.
        dtls_on_message(p.server, c.type, 9, (const u8*)c.body.data(), (u32)c.body.size(), c.epoch, p.now);
        // EXPECT_STREQ takes two null pointers as equal, so a null error in the table means that
        // the connection has not failed.
        EXPECT_STREQ(dtls_error(p.server), c.error);
        if (c.type == DTLS_MSG_KEY_UPDATE && !c.error) {
            // Accepting the KeyUpdate moves reading from epoch 3 to 4.
            EXPECT_EQ(p.server->read.epoch, 4u);
            EXPECT_TRUE(p.server->key_update_in_flight);  // it answers with a KeyUpdate of its own
        }
    }
}

TEST(NetDtlsHello, hello_verify_request_repeats_the_hello_with_the_cookie_and_random) {
    DtlsTestPair p;
    DtlsDesc d = p.desc(0, 61);
    p.client = dtls_create(&d, p.now);
    u8 buf[2048];
    u32 n = dtls_poll(p.client, buf, sizeof buf);
    std::string cookie(20, '\x33');
    std::string hvr = std::string("\xfe\xfd\x14", 3) + cookie;
    dtls_on_message(p.client, DTLS_MSG_HELLO_VERIFY_REQUEST, 0, (const u8*)hvr.data(), (u32)hvr.size(), 0, p.now);
    ASSERT_EQ(dtls_error(p.client), nullptr);
    EXPECT_EQ(dtls_stats(p.client).restarts, 1u);
    // The second hello is written behind the first, which must stay intact for the comparisons
    // below.
    u32 m = dtls_poll(p.client, buf + n, sizeof buf - n);
    // The first hello already has a cookie length byte, set to 0, so the repeat grows by the 20
    // cookie bytes alone.
    ASSERT_EQ(m, n + 20);
    const u8* second = buf + n;
    EXPECT_EQ(load_be16(second + 13 + 4), 1u);                // the next message_seq
    EXPECT_EQ(memcmp(second + 25 + 2, buf + 25 + 2, 32), 0);  // same random
    // Offset 34 of the body is the length of the session id, which is empty here; that puts the
    // cookie length at 35 and the cookie at 36.
    EXPECT_EQ(second[25 + 35], 20);                           // cookie length
    EXPECT_EQ(memcmp(second + 25 + 36, cookie.data(), 20), 0);
    // An empty cookie is refused.
    DtlsTestPair q;
    // A new client is needed, since the first has already restarted once.
    DtlsDesc e = q.desc(0, 62);
    q.client = dtls_create(&e, q.now);
    dtls_on_message(q.client, DTLS_MSG_HELLO_VERIFY_REQUEST, 0, (const u8*)"\xfe\xfd\x00", 3, 0, q.now);
    EXPECT_STREQ(dtls_error(q.client), "malformed HelloVerifyRequest");
}

}  // namespace
