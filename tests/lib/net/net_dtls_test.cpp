// The DTLS endpoint end to end in memory: both versions, both suites and both groups through a
// seeded lossy, reordering pipe; HelloRetryRequest; KeyUpdate both ways, also repeated past the
// sent-record table; the fingerprint check; retransmission timers, the handshake deadline and close.
#include <gtest/gtest.h>

#include "lib/crypto/crypto_util.h"
#include "lib/quic/quic_x509.h"
#include "net_dtls_util.h"

namespace {

// A DTLS 1.3 pair connected in a clean pipe with both sides preferring AES (1) or ChaCha (2).
void dtls_connect_clean(DtlsTestPair* p, u64 seed, u32 pref) {
    // The versions are left at their default of both, from which the pair settles on DTLS 1.3; the
    // tests that depend on it assert the version.
    DtlsDesc cd = p->desc(0, seed), sd = p->desc(1, seed);
    cd.cipher_pref = sd.cipher_pref = pref;
    p->start(cd, sd, seed);
    p->run();
}

struct DtlsMatrixCase {
    const char* name;
    // Bit masks and preferences as DtlsDesc takes them. versions: 1 is DTLS 1.2, 2 is DTLS 1.3.
    // cipher_pref: 1 puts AES first, 2 ChaCha. groups: 1 allows X25519, 2 P-256.
    u32 versions, cipher_pref, groups;
    u32 loss, reorder;
    // The expected result as dtls_version reports it, 12 or 13, not the version's value on the
    // wire.
    u32 version;
    u32 chacha;
    u16 group;
};

TEST(NetDtls, handshakes_across_versions_suites_and_groups_through_a_lossy_pipe) {
    const DtlsMatrixCase cases[] = {
        {"1.3 AES x25519 clean", 3, 1, 1, 0, 0, 13, 0, DTLS_GROUP_X25519},
        {"1.3 ChaCha P-256 clean", 3, 2, 2, 0, 0, 13, 1, DTLS_GROUP_P256},
        {"1.3 AES P-256 lossy", 2, 1, 2, 25, 30, 13, 0, DTLS_GROUP_P256},
        {"1.3 ChaCha x25519 lossy", 2, 2, 1, 25, 30, 13, 1, DTLS_GROUP_X25519},
        {"1.2 AES x25519 clean", 1, 1, 1, 0, 0, 12, 0, DTLS_GROUP_X25519},
        {"1.2 ChaCha P-256 clean", 1, 2, 2, 0, 0, 12, 1, DTLS_GROUP_P256},
        {"1.2 AES P-256 lossy", 1, 1, 2, 25, 30, 12, 0, DTLS_GROUP_P256},
        {"1.2 ChaCha x25519 lossy", 1, 2, 1, 25, 30, 12, 1, DTLS_GROUP_X25519},
    };
    for (const DtlsMatrixCase& c : cases) {
        // The seed picks which datagrams are lost or reordered, so lossy cases run with four of
        // them, while a clean pipe has nothing to vary.
        for (u64 seed = 1; seed <= (c.loss ? 4u : 1u); seed++) {
            SCOPED_TRACE(testing::Message() << c.name << " seed " << seed);
            DtlsTestPair p;
            DtlsDesc cd = p.desc(0, seed), sd = p.desc(1, seed);
            cd.versions = sd.versions = c.versions;
            cd.cipher_pref = sd.cipher_pref = c.cipher_pref;
            cd.groups = sd.groups = c.groups;
            cd.mtu = sd.mtu = 500;  // the certificate flights need two fragments
            p.loss_percent = c.loss;
            p.reorder_percent = c.reorder;
            p.start(cd, sd, seed);
            p.run();
            ASSERT_EQ(dtls_state(p.client), (u32)DTLS_STATE_CONNECTED) << dtls_error(p.client);
            ASSERT_EQ(dtls_state(p.server), (u32)DTLS_STATE_CONNECTED) << dtls_error(p.server);
            EXPECT_EQ(dtls_version(p.client), c.version);
            EXPECT_EQ(dtls_version(p.server), c.version);
            EXPECT_EQ(dtls_is_chacha(p.client), c.chacha);
            EXPECT_EQ(p.client->group, c.group);
            EXPECT_EQ(dtls_srtp_profile(p.client), DTLS_SRTP_AEAD_AES_128_GCM);
            EXPECT_EQ(dtls_srtp_profile(p.server), DTLS_SRTP_AEAD_AES_128_GCM);
            // 1.3: header 5, content type 1, tag 16, together 22. 1.2 with ChaCha: header 13, tag
            // 16, together 29. 1.2 with AES adds the 8-byte explicit nonce, giving 37.
            EXPECT_EQ(dtls_overhead(p.client), c.version == 13 ? 22u : c.chacha ? 29u : 37u);
            if (c.loss) {
                // Guards the test itself: a lossy run that never retransmits would not have
                // exercised recovery at all.
                EXPECT_GT(dtls_stats(p.client).retransmits + dtls_stats(p.server).retransmits, 0u);
            }
            // DTLS does not resend application data, so a lossy pipe could fail the echoes without
            // any fault in the endpoints.
            p.loss_percent = 0;
            EXPECT_TRUE(p.echo("ping from the client", "pong from the server"));
            // More than the 500-byte mtu configured above, which must not stop application data
            // from getting through.
            EXPECT_TRUE(p.echo(std::string(1100, 'c'), std::string(1100, 's')));
            if (c.version == 13) {
                // The server acknowledged the client's last flight: nothing is left to repeat.
                EXPECT_EQ(p.client->message_count, 0u);
                EXPECT_FALSE(p.client->timer_armed);
            }
        }
    }
}

TEST(NetDtls, hello_retry_request_moves_the_client_to_the_servers_group) {
    for (u32 loss : {0u, 20u}) {
        SCOPED_TRACE(loss);
        DtlsTestPair p;
        DtlsDesc cd = p.desc(0, 5), sd = p.desc(1, 5);
        sd.groups = 2;  // P-256 only; the client's share is X25519
        // HelloRetryRequest exists only in DTLS 1.3, so 1.2 is ruled out on both sides.
        cd.versions = sd.versions = 2;
        p.loss_percent = loss;
        p.start(cd, sd, 5 + loss);
        p.run();
        ASSERT_EQ(dtls_state(p.client), (u32)DTLS_STATE_CONNECTED) << dtls_error(p.client);
        ASSERT_EQ(dtls_state(p.server), (u32)DTLS_STATE_CONNECTED) << dtls_error(p.server);
        EXPECT_EQ(p.client->group, DTLS_GROUP_P256);
        // Exactly one restart even at 20 percent loss: a repeated HelloRetryRequest or ClientHello
        // must not count as, or cause, a second one.
        EXPECT_EQ(dtls_stats(p.client).restarts, 1u);
        EXPECT_EQ(dtls_stats(p.server).restarts, 1u);
        EXPECT_EQ(p.client->cookie_len, 0u);
        p.loss_percent = 0;
        EXPECT_TRUE(p.echo("after retry", "still fine"));
    }
}

TEST(NetDtls, key_update_moves_each_direction_to_the_next_epoch) {
    for (u32 pref : {1u, 2u}) {
        SCOPED_TRACE(pref);
        DtlsTestPair p;
        dtls_connect_clean(&p, 9, pref);
        ASSERT_EQ(dtls_version(p.client), 13u);
        ASSERT_EQ(dtls_state(p.server), (u32)DTLS_STATE_CONNECTED);
        dtls_key_update(p.client, p.now);
        p.run();
        EXPECT_EQ(p.client->write.epoch, 4u);
        EXPECT_EQ(p.server->read.epoch, 4u);
        // The two directions have separate keys, so the client's update leaves the server's write
        // epoch where it was.
        EXPECT_EQ(p.server->write.epoch, 3u);
        EXPECT_FALSE(p.server->hs_read.valid);  // the handshake epoch is gone after the first advance
        EXPECT_TRUE(p.echo("epoch 4 one way", "epoch 3 the other"));
        // Both updates are under way at once and cross in the pipe; each must finish without
        // disturbing the other.
        dtls_key_update(p.server, p.now);
        dtls_key_update(p.client, p.now);
        p.run();
        EXPECT_EQ(p.server->write.epoch, 4u);
        EXPECT_EQ(p.client->read.epoch, 4u);
        EXPECT_EQ(p.client->write.epoch, 5u);
        EXPECT_EQ(p.server->read.epoch, 5u);
        EXPECT_TRUE(p.echo("epoch 5", "epoch 4"));
        EXPECT_EQ(dtls_stats(p.client).key_updates, 3u);  // two write advances, one read advance
        // One write advance and two read advances, the mirror image of the client.
        EXPECT_EQ(dtls_stats(p.server).key_updates, 3u);
    }
}

TEST(NetDtls, key_update_repeated_past_the_sent_record_table_is_still_acknowledged) {
    DtlsTestPair p;
    dtls_connect_clean(&p, 17, 1);
    ASSERT_EQ(dtls_version(p.client), 13u);
    dtls_key_update(p.client, p.now);
    // Every transmission of the one-record flight is lost, well past the table's 64 records.
    u8 buf[2048];
    // Six more repeats than the table holds, so records have to be dropped from it. If it kept the
    // oldest and turned away new ones, the ACK for the last transmission would match nothing and
    // the flight would never end.
    const u32 repeats = DTLS_SENT_RECORDS + 6;
    for (u32 i = 0; i < repeats; i++) {
        // Takes each transmission out and throws it away. Draining comes before the timeout so
        // that every repeat is really written as a new record.
        while (dtls_poll(p.client, buf, sizeof buf)) {
        }
        p.now = dtls_next_timeout(p.client);
        dtls_on_timeout(p.client, p.now);
    }
    // The last timeout has queued one more transmission that nobody has polled yet; that is the
    // one p.run() delivers below.
    ASSERT_EQ(dtls_stats(p.client).retransmits, repeats);
    ASSERT_LE(p.client->sent_count, DTLS_SENT_RECORDS);
    // The latest one arrives; its ACK ends the flight and moves the write keys on.
    p.run();
    EXPECT_FALSE(p.client->key_update_in_flight);
    EXPECT_FALSE(p.client->timer_armed);
    EXPECT_EQ(p.client->write.epoch, 4u);
    EXPECT_EQ(p.server->read.epoch, 4u);
    EXPECT_TRUE(p.echo("epoch 4 at last", "epoch 3"));
}

TEST(NetDtls, aes_write_epoch_starts_a_key_update_at_its_record_limit) {
    for (u32 pref : {1u, 2u}) {
        DtlsTestPair p;
        dtls_connect_clean(&p, 11, pref);
        ASSERT_EQ(dtls_state(p.client), (u32)DTLS_STATE_CONNECTED);
        // The first send uses number LIMIT - 2 and leaves next_seq at LIMIT - 1, so nothing
        // happens. The second brings next_seq to the limit and starts the update. Both sends still
        // return a record, so the update does not hold up data.
        p.client->write.next_seq = DTLS_AES_RECORD_LIMIT - 2;
        u8 buf[256];
        EXPECT_GT(dtls_send(p.client, (const u8*)"a", 1, buf, sizeof buf, p.now), 0u);
        EXPECT_FALSE(p.client->key_update_in_flight);
        EXPECT_GT(dtls_send(p.client, (const u8*)"b", 1, buf, sizeof buf, p.now), 0u);
        // Only AES has this limit; with ChaCha the same record numbers must pass without an
        // update.
        EXPECT_EQ(p.client->key_update_in_flight, pref == 1 ? 1u : 0u) << "pref " << pref;
    }
}

TEST(NetDtls, record_numbers_stop_at_48_bits) {
    // Past the 48-bit sequence field a DTLS 1.2 AES-GCM record would repeat the explicit nonce of
    // its epoch's first record, and no peer of either version could place it.
    const struct { u32 versions, pref; } cases[] = {{1, 1}, {1, 2}, {2, 2}};
    // The DTLS 1.3 row uses ChaCha, since an AES epoch would start a key update at
    // DTLS_AES_RECORD_LIMIT.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "versions " << c.versions << " pref " << c.pref);
        DtlsTestPair p;
        DtlsDesc cd = p.desc(0, 13), sd = p.desc(1, 13);
        cd.versions = sd.versions = c.versions;
        cd.cipher_pref = sd.cipher_pref = c.pref;
        p.start(cd, sd, 13);
        p.run();
        ASSERT_EQ(dtls_state(p.server), (u32)DTLS_STATE_CONNECTED);
        const u64 last = (1ull << 48) - 1;
        p.client->write.next_seq = last;
        // The receiver has to be moved along too. A DTLS 1.3 record carries only the low bits of
        // its number, and the full number is rebuilt from the highest one seen; with this left
        // near zero, the record would be placed wrongly and fail to decrypt.
        p.server->read.highest = last - 1;
        EXPECT_TRUE(p.echo("the last number", "seen"));
        u8 buf[256];
        EXPECT_EQ(dtls_send(p.client, (const u8*)"one more", 8, buf, sizeof buf, p.now), 0u);
        // The counter rests at 2^48, one past the last usable number, and a refused send does not
        // move it.
        EXPECT_EQ(p.client->write.next_seq, last + 1);
        // Nor does the close_notify, the one record a closing endpoint still writes.
        dtls_close(p.client);
        EXPECT_EQ(dtls_poll(p.client, buf, sizeof buf), 0u);
        EXPECT_EQ(p.client->write.next_seq, last + 1);
    }
}

struct DtlsPinCase {
    const char* name;
    u32 versions;
    u32 wrong_side;  // 0: the client expects another certificate; 1: the server does
};

TEST(NetDtls, certificate_that_misses_its_fingerprint_aborts_before_any_data) {
    const DtlsPinCase cases[] = {
        {"1.3 client pin", 2, 0}, {"1.3 server pin", 2, 1}, {"1.2 client pin", 1, 0}, {"1.2 server pin", 1, 1}};
    for (const DtlsPinCase& c : cases) {
        SCOPED_TRACE(c.name);
        DtlsTestPair p;
        DtlsDesc cd = p.desc(0, 3), sd = p.desc(1, 3);
        cd.versions = sd.versions = c.versions;
        // A reference, so the change lands in the desc that is passed to start. Only one side gets
        // a wrong pin and the other would accept its peer.
        DtlsDesc& wrong = c.wrong_side ? sd : cd;
        // The fingerprint of a third certificate, which neither side presents.
        memcpy(wrong.peer_fingerprint, dtls_test_cert(2)->fingerprint, 32);
        p.start(cd, sd, 3);
        p.run();
        Dtls* checker = c.wrong_side ? p.server : p.client;
        Dtls* other = c.wrong_side ? p.client : p.server;
        EXPECT_EQ(dtls_state(checker), (u32)DTLS_STATE_FAILED);
        EXPECT_STREQ(dtls_error(checker), "peer certificate does not match its fingerprint");
        EXPECT_EQ(dtls_alert(checker), DTLS_ALERT_BAD_CERTIFICATE);
        // The other side had no complaint of its own; it fails because the alert reached it and
        // reports the code it received.
        EXPECT_EQ(dtls_state(other), (u32)DTLS_STATE_FAILED);
        EXPECT_EQ(dtls_alert(other), DTLS_ALERT_BAD_CERTIFICATE);
        u8 buf[256];
        EXPECT_EQ(dtls_send(checker, (const u8*)"x", 1, buf, sizeof buf, p.now), 0u);
        EXPECT_TRUE(p.client_got.empty());
        EXPECT_TRUE(p.server_got.empty());
        // This statistic covers application records, as handshake records did arrive on both sides
        // by now.
        EXPECT_EQ(dtls_stats(checker).records_received + dtls_stats(other).records_received, 0u);
    }
}

TEST(NetDtls, unanswered_client_doubles_its_timeout_then_times_out_silently) {
    DtlsTestPair p;
    DtlsDesc cd = p.desc(0, 1);
    p.client = dtls_create(&cd, p.now);
    u8 buf[2048];
    EXPECT_GT(dtls_poll(p.client, buf, sizeof buf), 0u);
    // Nothing more is due until the timer fires, so polling again must not repeat the hello.
    EXPECT_EQ(dtls_poll(p.client, buf, sizeof buf), 0u);
    // The wait doubles from 200 ms; after 6400 the next would be 12800 but is capped at 8000. The
    // list adds up to 28.6 s, which stays inside the 40 s handshake deadline, so every one of
    // these timeouts still retransmits.
    const u64 expected_ms[] = {200, 400, 800, 1600, 3200, 6400, 8000, 8000};
    u64 last = p.now;
    for (u64 ms : expected_ms) {
        u64 due = dtls_next_timeout(p.client);
        EXPECT_EQ(due - last, ms * 1000);
        dtls_on_timeout(p.client, due);
        EXPECT_GT(dtls_poll(p.client, buf, sizeof buf), 0u);
        last = due;
    }
    // 40 s in microseconds, counted from creation, which is the default timeout_us.
    dtls_on_timeout(p.client, p.now + 40000000);
    EXPECT_EQ(dtls_state(p.client), (u32)DTLS_STATE_FAILED);
    EXPECT_STREQ(dtls_error(p.client), "handshake timed out");
    // Unlike other failures, this one sends no alert.
    EXPECT_EQ(dtls_poll(p.client, buf, sizeof buf), 0u);
    // All bits set means that no timer is pending.
    EXPECT_EQ(dtls_next_timeout(p.client), ~0ull);
}

TEST(NetDtls, defaults_and_the_first_datagrams_of_each_role) {
    DtlsTestPair p;
    DtlsDesc cd = p.desc(0, 2), sd = p.desc(1, 2);
    p.start(cd, sd, 2);
    EXPECT_EQ(p.client->desc.versions, 3u);
    EXPECT_EQ(p.client->desc.groups, 3u);
    EXPECT_EQ(p.client->desc.mtu, 1200u);
    EXPECT_EQ(p.client->desc.rto_us, 200000u);
    EXPECT_EQ(p.client->desc.timeout_us, 40000000u);
    EXPECT_EQ(dtls_version(p.client), 0u);
    // Before a version is chosen the largest overhead is reported, that of DTLS 1.2 with AES, so a
    // caller sizing buffers early is not caught short.
    EXPECT_EQ(dtls_overhead(p.client), 37u);
    u8 buf[2048];
    // A server has nothing to say until a ClientHello arrives.
    EXPECT_EQ(dtls_poll(p.server, buf, sizeof buf), 0u);
    u32 n = dtls_poll(p.client, buf, sizeof buf);
    // A 13-byte record header and a 12-byte handshake header come first, so buf[13] is the
    // handshake message type.
    ASSERT_GT(n, 13u + 12u);
    EXPECT_EQ(buf[0], DTLS_CT_HANDSHAKE);
    EXPECT_EQ(buf[13], DTLS_MSG_CLIENT_HELLO);
    // No application data goes out before the handshake is finished; the send returns 0.
    EXPECT_EQ(dtls_send(p.client, (const u8*)"early", 5, buf, sizeof buf, p.now), 0u);
}

TEST(NetDtls, close_sends_one_close_notify_and_the_peer_closes) {
    for (u32 versions : {1u, 2u}) {
        DtlsTestPair p;
        DtlsDesc cd = p.desc(0, 4), sd = p.desc(1, 4);
        cd.versions = sd.versions = versions;
        p.start(cd, sd, 4);
        p.run();
        ASSERT_EQ(dtls_state(p.server), (u32)DTLS_STATE_CONNECTED);
        dtls_close(p.client);
        EXPECT_EQ(dtls_state(p.client), (u32)DTLS_STATE_CLOSED);
        u8 buf[256];
        u32 n = dtls_poll(p.client, buf, sizeof buf);
        ASSERT_GT(n, 0u);
        EXPECT_EQ(dtls_poll(p.client, buf, sizeof buf), 0u);
        dtls_recv(p.server, buf, n, p.now);
        EXPECT_EQ(dtls_state(p.server), (u32)DTLS_STATE_CLOSED);
        // The receiving side closes quietly and does not answer with a close_notify of its own.
        EXPECT_EQ(dtls_poll(p.server, buf, sizeof buf), 0u);
    }
}

TEST(NetDtls, first_failure_wins_and_its_alert_goes_out_once) {
    DtlsTestPair p;
    DtlsDesc cd = p.desc(0, 6);
    p.client = dtls_create(&cd, p.now);
    u8 buf[256];
    // Empties the pending ClientHello first, so that the next poll can hold only the alert.
    while (dtls_poll(p.client, buf, sizeof buf)) {
    }
    dtls_fail(p.client, "first", DTLS_ALERT_DECODE_ERROR);
    dtls_fail(p.client, "second", DTLS_ALERT_INTERNAL_ERROR);
    EXPECT_STREQ(dtls_error(p.client), "first");
    u32 n = dtls_poll(p.client, buf, sizeof buf);
    // A 13-byte plaintext record header plus the two alert bytes: level 2, fatal, at offset 13 and
    // the description at 14.
    ASSERT_EQ(n, 15u);
    EXPECT_EQ(buf[0], DTLS_CT_ALERT);
    EXPECT_EQ(buf[13], 2);
    EXPECT_EQ(buf[14], DTLS_ALERT_DECODE_ERROR);
    EXPECT_EQ(dtls_poll(p.client, buf, sizeof buf), 0u);
}

TEST(NetDtls, make_certificate_pins_its_der) {
    CryptoRng rng;
    u8 seed[32] = {3};
    crypto_rng_seed(&rng, seed);
    DtlsCert c;
    // A marker value: making the certificate must leave the reference count, which belongs to the
    // caller, untouched.
    c.refs = 7;
    ASSERT_EQ(dtls_make_certificate(&c, &rng, 1000, 86400), 1u);
    EXPECT_EQ(c.refs, 7u);
    u8 digest[32];
    sha256(c.der, c.der_len, digest);
    EXPECT_EQ(memcmp(digest, c.fingerprint, 32), 0);
    // Start values that differ from the expected ones, so outputs left unwritten would show up.
    u64 not_before = 1, not_after = 0;
    ASSERT_EQ(quic_x509_validity(c.der, c.der_len, &not_before, &not_after), 1);
    EXPECT_EQ(not_before, 0u);  // now_s at most a day: the validity starts at 0
    // From the clamped start the validity runs one day plus the 86400 s asked for, 172800 in all,
    // rather than ending at 1000 + 86400.
    EXPECT_EQ(not_after, 2u * 86400u);
    QuicEcPublicKey key;
    ASSERT_EQ(quic_x509_parse(c.der, c.der_len, &key), 1);
    EXPECT_EQ(memcmp(key.bytes, c.public_key, 65), 0);
}

}  // namespace
// At a small datagram limit an ACK holds a few entries and the client's final flight takes many
// records (more than 32 from about 42 bytes down to 40, the smallest datagram an ACK fits in): the
// server acknowledges the whole flight over several ACKs, and the client never repeats it.
TEST(NetDtls, a_small_datagram_limit_still_acknowledges_the_final_flight_in_full) {
    // A DTLS 1.3 ACK needs 22 bytes of record overhead, a 2-byte list length and 16 bytes per
    // entry. So 40, 42 and 50 bytes hold one entry and 80 bytes hold three.
    for (u32 mtu : {40u, 42u, 50u, 80u}) {
        SCOPED_TRACE(testing::Message() << "mtu " << mtu);
        DtlsTestPair p;
        DtlsDesc cd = p.desc(0, 5), sd = p.desc(1, 5);
        cd.versions = sd.versions = 2;
        cd.mtu = sd.mtu = mtu;
        p.start(cd, sd, 5);
        p.run();
        ASSERT_EQ(dtls_state(p.client), (u32)DTLS_STATE_CONNECTED) << dtls_error(p.client);
        ASSERT_EQ(dtls_state(p.server), (u32)DTLS_STATE_CONNECTED) << dtls_error(p.server);
        EXPECT_EQ(p.client->message_count, 0u) << "the final flight is acknowledged";
        // The pipe loses nothing, so any repeat would mean that part of the flight went
        // unacknowledged until the timer fired.
        EXPECT_EQ(dtls_stats(p.client).retransmits, 0u);
        EXPECT_TRUE(p.echo("ping", "pong"));
    }
}
