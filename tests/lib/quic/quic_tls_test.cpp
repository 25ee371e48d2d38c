// The TLS 1.3 handshake between our client and our server in memory: every group, certificate
// kind and suite; HelloRetryRequest; the alerts of wrong pins, ALPN and Finished values; keylog
// order; intake split at every byte and the size, level and message-order rules.
#include "lib/quic/quic_tls.h"

#include <gtest/gtest.h>
#include <string.h>

#include "lib/crypto/crypto_util.h"
#include "lib/quic/quic_packet.h"
#include "quic_tls_test_util.h"

namespace {

// Each side's sending secret is compared with the other's receiving secret, in both directions, so
// a swap of the client and server labels fails as well as a wrong value. The 32 bytes fit the
// SHA-256 output of both suites used here. The value 6 has bits 1 and 2 set, matching the two
// levels in the loop.
void tls_expect_same_keys(const TlsPair& p) {
    for (u32 level = 1; level <= 2; level++) {
        EXPECT_EQ(memcmp(p.client.own_secrets[level], p.server.peer_secrets[level], 32), 0) << level;
        EXPECT_EQ(memcmp(p.client.peer_secrets[level], p.server.own_secrets[level], 32), 0) << level;
    }
    EXPECT_EQ(p.client.own_new, 6u);
    EXPECT_EQ(p.server.peer_new, 6u);
}

// Rewrites a ClientHello without one extension type (lengths fixed up).
std::vector<u8> tls_drop_extension(const std::vector<u8>& ch, u16 drop) {
    // Skips the 4-byte handshake header, the 2-byte version and the 32-byte random, which leaves p
    // on the session id length. The next three steps hop over session id, cipher suites and
    // compression methods, each by its own length prefix, so p ends on the 2-byte length of the
    // extension block.
    size_t p = 4 + 2 + 32;
    p += 1 + ch[p];
    p += 2 + (ch[p] << 8 | ch[p + 1]);
    p += 1 + ch[p];
    // The stale extension length is copied along to reserve its two bytes; it is patched once the
    // kept extensions are known.
    std::vector<u8> out(ch.begin(), ch.begin() + p + 2);
    size_t end = p + 2 + (ch[p] << 8 | ch[p + 1]);
    for (size_t e = p + 2; e < end;) {
        // An extension is a 2-byte type, a 2-byte length and its payload, so a stored length of 2
        // advances e by 6. Kept extensions stay in their order, byte for byte.
        size_t len = 4 + (ch[e + 2] << 8 | ch[e + 3]);
        if ((ch[e] << 8 | ch[e + 1]) != drop) out.insert(out.end(), ch.begin() + e, ch.begin() + e + len);
        e += len;
    }
    // The extension length leaves out everything up to and including its own two bytes, the body
    // length leaves out the 4-byte header. With p = 47 and 200 bytes kept, they are 151 and 196.
    size_t ext_len = out.size() - p - 2, body = out.size() - 4;
    out[p] = (u8)(ext_len >> 8);
    out[p + 1] = (u8)ext_len;
    // The body length is a 24-bit big-endian number in bytes 1 to 3; byte 0, the message type,
    // stays as it was.
    out[1] = (u8)(body >> 16);
    out[2] = (u8)(body >> 8);
    out[3] = (u8)body;
    return out;
}

}  // namespace

// Runs 3 groups by 2 identities by 2 suites, 12 full handshakes, each on a fresh pair so that no
// state carries over.
TEST(QuicTls, every_group_certificate_kind_and_suite_completes_with_matching_secrets) {
    const u16 groups[] = {QUIC_GROUP_X25519MLKEM768, QUIC_GROUP_X25519, QUIC_GROUP_SECP256R1};
    const u16 suites[] = {QUIC_TLS_AES_128_GCM_SHA256, QUIC_TLS_CHACHA20_POLY1305_SHA256};
    TlsIdentity* ids[] = {tls_test_ec_identity(), tls_test_rsa_identity()};
    ASSERT_FALSE(ids[1]->cert.empty());
    for (u16 group : groups)
        for (TlsIdentity* id : ids)
            for (u16 suite : suites) {
                SCOPED_TRACE(testing::Message()
                             << "group " << group << " rsa " << (id->rsa != nullptr) << " suite " << suite);
                TlsPair p(id);
                // The group is narrowed on the client and the suite on the server, which leaves
                // one possible outcome per round. Edits to the configs have to come before
                // start(), because that call already produces the ClientHello.
                p.client_config.groups[0] = group;
                p.client_config.group_count = 1;
                p.server_config.cipher_suites[0] = suite;
                p.server_config.cipher_suite_count = 1;
                ASSERT_EQ(p.start(), 1);
                ASSERT_EQ(p.run(), 1) << "client alert " << (int)p.client.alert << " server alert "
                                      << (int)p.server.alert;
                EXPECT_EQ(p.client.group, group);
                EXPECT_EQ(p.client.cipher_suite, suite);
                EXPECT_EQ(p.client.peer_key_rsa, id->rsa ? 1u : 0u);
                // Each side reports a position in its own ALPN list, so one agreed protocol can
                // have index 1 on the client and 0 on the server.
                EXPECT_EQ(p.client.alpn_index, 1);
                EXPECT_EQ(p.server.alpn_index, 0);
                EXPECT_EQ(p.client.retried, 0u);
                tls_expect_same_keys(p);
                // The length is asserted first so that memcmp below compares no more bytes than
                // were received.
                ASSERT_EQ(p.client.peer_params_raw_len, sizeof p.server_params);
                EXPECT_EQ(memcmp(p.client.peer_params_raw, p.server_params, sizeof p.server_params), 0);
                ASSERT_EQ(p.server.peer_params_raw_len, sizeof p.client_params);
                EXPECT_EQ(memcmp(p.server.peer_params_raw, p.client_params, sizeof p.client_params), 0);
            }
}

TEST(QuicTls, keylog_reports_four_secrets_in_order_on_both_sides) {
    TlsPair p(tls_test_ec_identity());
    ASSERT_EQ(p.start(), 1);
    ASSERT_EQ(p.run(), 1);
    const std::vector<std::string> order = {"SERVER_HANDSHAKE_TRAFFIC_SECRET", "CLIENT_HANDSHAKE_TRAFFIC_SECRET",
                                            "SERVER_TRAFFIC_SECRET_0", "CLIENT_TRAFFIC_SECRET_0"};
    // Comparing whole vectors also catches a missing, repeated or extra label, not just a wrong
    // order.
    EXPECT_EQ(p.client_log.labels, order);
    EXPECT_EQ(p.server_log.labels, order);
    // A key log entry is looked up by the client's random, so the server has to log the value it
    // received and not its own random.
    for (const std::string& r : p.server_log.randoms) EXPECT_EQ(r, test_hex(p.client.client_random, 32));

    TlsPair quiet(tls_test_ec_identity());
    // With no keylog callback the handshake must still finish and derive matching secrets.
    quiet.client_config.keylog = nullptr;
    ASSERT_EQ(quiet.start(), 1);
    ASSERT_EQ(quiet.run(), 1);
    EXPECT_TRUE(quiet.client_log.labels.empty());
    tls_expect_same_keys(quiet);
}

// A server without the hybrid group answers the hybrid-only share with a retry for x25519; the
// second ClientHello carries that one share and the transcripts still agree.
TEST(QuicTls, hello_retry_for_a_share_less_group_completes_and_keeps_the_first_random) {
    TlsPair p(tls_test_ec_identity());
    p.server_config.groups[0] = QUIC_GROUP_X25519;
    p.server_config.groups[1] = QUIC_GROUP_SECP256R1;
    p.server_config.group_count = 2;
    ASSERT_EQ(p.start(), 1);
    // Taken before run(), so the later check compares against the random of the first hello even
    // if the retry were to change the client's field.
    u8 first_random[32];
    memcpy(first_random, p.client.client_random, 32);
    ASSERT_EQ(p.run(), 1) << (int)p.client.alert << " " << (int)p.server.alert;
    EXPECT_EQ(p.client.retried, 1u);
    EXPECT_EQ(p.server.retried, 1u);
    EXPECT_EQ(p.server.group, QUIC_GROUP_X25519);
    EXPECT_EQ(memcmp(p.server.client_random, first_random, 32), 0);
    tls_expect_same_keys(p);
    for (const std::string& r : p.server_log.randoms) EXPECT_EQ(r, test_hex(first_random, 32));
}

TEST(QuicTls, failures_end_with_their_alerts) {
    // Each setup edits the configs of a fresh pair before start(). The lambdas capture nothing,
    // which lets them convert to the plain function pointer in the table.
    struct Case {
        const char* what;
        void (*setup)(TlsPair*);
        int client_side;  // which side raises the alert
        u8 alert;
    } cases[] = {
        {"wrong pin", [](TlsPair* p) { p->client_config.pins[1][0] ^= 1; }, 1, QUIC_ALERT_BAD_CERTIFICATE},
        {"no common ALPN", [](TlsPair* p) { p->server_config.alpn[0] = tls_test_alpn("other"); }, 0,
         QUIC_ALERT_NO_APPLICATION_PROTOCOL},
        {"no common group",
         [](TlsPair* p) {
             // The two group lists are disjoint, so a retry could not help either and the server
             // has to give up with an alert.
             p->client_config.groups[0] = QUIC_GROUP_SECP256R1;
             p->client_config.group_count = 1;
             p->server_config.groups[0] = QUIC_GROUP_X25519;
             p->server_config.group_count = 1;
         },
         0, QUIC_ALERT_HANDSHAKE_FAILURE},
        {"peer parameters over 2048 bytes",
         [](TlsPair* p) {
             // Static because the config keeps a pointer to the buffer, which is read after this
             // lambda has returned.
             static u8 big[2049];
             p->client_config.transport_params = big;
             p->client_config.transport_params_len = 2049;
         },
         0, QUIC_ALERT_ILLEGAL_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TlsPair p(tls_test_ec_identity());
        c.setup(&p);
        ASSERT_EQ(p.start(), 1);
        // start() succeeds in all these cases; the failure has to appear while messages are
        // exchanged.
        EXPECT_EQ(p.run(), 0);
        EXPECT_EQ(c.client_side ? p.client.alert : p.server.alert, c.alert);
    }
    // Exactly 2048 bytes of parameters are fine.
    TlsPair edge(tls_test_ec_identity());
    static u8 params[2048];
    edge.client_config.transport_params = params;
    edge.client_config.transport_params_len = 2048;
    ASSERT_EQ(edge.start(), 1);
    EXPECT_EQ(edge.run(), 1);
    EXPECT_EQ(edge.server.peer_params_raw_len, 2048u);

    // A client without pins is stopped in start() itself, before the peer has sent anything.
    TlsPair unpinned(tls_test_ec_identity());
    unpinned.client_config.pin_count = 0;
    EXPECT_EQ(unpinned.start(), 0);
    EXPECT_EQ(unpinned.client.alert, QUIC_ALERT_INTERNAL_ERROR);
}

// A Finished altered by one bit is refused by either side with decrypt_error.
TEST(QuicTls, altered_finished_values_raise_decrypt_error) {
    // The first round alters the server's Finished, the second the client's. In take(side, level),
    // side 0 is the client and 1 the server; level 0 carries the hellos and level 1 the encrypted
    // flight and the client's Finished.
    for (int server_finished : {1, 0}) {
        TlsPair p(tls_test_ec_identity());
        ASSERT_EQ(p.start(), 1);
        std::vector<u8> ch = p.take(0, 0);
        ASSERT_EQ(quic_tls_recv(&p.server, 0, ch.data(), (u32)ch.size()), 1);
        std::vector<u8> sh = p.take(1, 0), flight = p.take(1, 1);
        ASSERT_EQ(quic_tls_recv(&p.client, 0, sh.data(), (u32)sh.size()), 1);
        if (server_finished) {
            // Finished is the last message of the flight, so its last byte belongs to the verify
            // data. Certificate and signature stay intact and cannot be the cause of the refusal.
            flight.back() ^= 0x01;
            EXPECT_EQ(quic_tls_recv(&p.client, 1, flight.data(), (u32)flight.size()), 0);
            EXPECT_EQ(p.client.alert, QUIC_ALERT_DECRYPT_ERROR);
            continue;
        }
        ASSERT_EQ(quic_tls_recv(&p.client, 1, flight.data(), (u32)flight.size()), 1);
        std::vector<u8> fin = p.take(0, 1);
        // Index 10 lies past the 4-byte header, at byte 6 of the verify data, so type and length
        // still parse and the value comparison is what fails.
        fin[10] ^= 0x80;
        EXPECT_EQ(quic_tls_recv(&p.server, 1, fin.data(), (u32)fin.size()), 0);
        EXPECT_EQ(p.server.alert, QUIC_ALERT_DECRYPT_ERROR);
        EXPECT_EQ(p.server.complete, 0u);
    }
}

TEST(QuicTls, client_hello_edits_are_refused_with_their_alerts) {
    // Each case removes one extension and repairs the lengths, so the hello stays well formed and
    // the alert reflects the absence alone.
    struct Case {
        const char* what;
        u16 drop;  // extension type removed
        u8 alert;
    } cases[] = {
        {"no transport parameters", 57, QUIC_ALERT_MISSING_EXTENSION},
        {"no ALPN", 16, QUIC_ALERT_NO_APPLICATION_PROTOCOL},
        {"no supported versions", 43, QUIC_ALERT_PROTOCOL_VERSION},
        {"no key shares", 51, QUIC_ALERT_MISSING_EXTENSION},
        {"no signature algorithms", 13, QUIC_ALERT_MISSING_EXTENSION},
    };
    for (const Case& c : cases) {
        TlsPair p(tls_test_ec_identity());
        ASSERT_EQ(p.start(), 1);
        std::vector<u8> ch = tls_drop_extension(p.take(0, 0), c.drop);
        EXPECT_EQ(quic_tls_recv(&p.server, 0, ch.data(), (u32)ch.size()), 0) << c.what;
        EXPECT_EQ(p.server.alert, c.alert) << c.what;
    }
    // An RSA server facing a signature list without RSA-PSS.
    TlsPair rsa(tls_test_rsa_identity());
    ASSERT_EQ(rsa.start(), 1);
    std::vector<u8> offered = rsa.take(0, 0);
    // Extension type 0x000d, extension length 6, list length 4, then the schemes 0x0403 (ECDSA
    // with P-256) and 0x0804 (RSA-PSS with SHA-256).
    const u8 sig_algs[] = {0x00, 0x0d, 0x00, 0x06, 0x00, 0x04, 0x04, 0x03, 0x08, 0x04};
    auto it = std::search(offered.begin(), offered.end(), sig_algs, sig_algs + sizeof sig_algs);
    // The writes through it below need a match; without one they would go past the end of the
    // vector.
    ASSERT_NE(it, offered.end());
    // Swapping one 2-byte scheme for another keeps every length valid. Both remaining schemes are
    // ECDSA, which an RSA key cannot sign with.
    it[8] = 0x05;  // 0x0503 in place of 0x0804
    it[9] = 0x03;
    EXPECT_EQ(quic_tls_recv(&rsa.server, 0, offered.data(), (u32)offered.size()), 0);
    EXPECT_EQ(rsa.server.alert, QUIC_ALERT_HANDSHAKE_FAILURE);
    // Compression methods other than the single null byte.
    TlsPair p(tls_test_ec_identity());
    ASSERT_EQ(p.start(), 1);
    std::vector<u8> ch = p.take(0, 0);
    // Offset of the compression method count: 38 fixed bytes, 1 for the length of an empty session
    // id, 2 for the suite list length and 2 per suite. Two suites give 45. The assertion that
    // follows confirms that one method is listed there.
    size_t at = 4 + 2 + 32 + 1 + 2 + 2 * p.client.config.cipher_suite_count;
    ASSERT_EQ(ch[at], 1);
    ch[at + 1] = 1;
    EXPECT_EQ(quic_tls_recv(&p.server, 0, ch.data(), (u32)ch.size()), 0);
    EXPECT_EQ(p.server.alert, QUIC_ALERT_ILLEGAL_PARAMETER);
}

TEST(QuicTls, intake_split_at_every_byte_equals_the_whole_and_bounds_are_kept) {
    TlsPair p(tls_test_rsa_identity());
    ASSERT_EQ(p.start(), 1);
    std::vector<u8> ch = p.take(0, 0);
    // Every single-byte call has to return 1: an unfinished message is kept for later and is no
    // error.
    for (u8 b : ch) ASSERT_EQ(quic_tls_recv(&p.server, 0, &b, 1), 1);
    std::vector<u8> sh = p.take(1, 0), flight = p.take(1, 1);
    ASSERT_FALSE(flight.empty());
    ASSERT_EQ(quic_tls_recv(&p.client, 0, sh.data(), (u32)sh.size()), 1);
    for (u8 b : flight) ASSERT_EQ(quic_tls_recv(&p.client, 1, &b, 1), 1) << (int)p.client.alert;
    std::vector<u8> fin = p.take(0, 1);
    ASSERT_EQ(quic_tls_recv(&p.server, 1, fin.data(), (u32)fin.size()), 1);
    EXPECT_EQ(p.client.complete & p.server.complete, 1u);
    tls_expect_same_keys(p);
    // A session ticket after the handshake: ignored by the client, refused by the server.
    const u8 ticket[] = {4, 0, 0, 1, 0};
    EXPECT_EQ(quic_tls_recv(&p.client, 2, ticket, sizeof ticket), 1);
    EXPECT_EQ(quic_tls_recv(&p.server, 2, ticket, sizeof ticket), 0);
    EXPECT_EQ(p.server.alert, QUIC_ALERT_UNEXPECTED_MESSAGE);

    TlsPair big(tls_test_ec_identity());
    ASSERT_EQ(big.start(), 1);
    // The length bytes 0x00FFFD are 65533, and the 4-byte header brings the total to 65537.
    const u8 huge[] = {1, 0x00, 0xFF, 0xFD, 0};  // 65533 body bytes: 65537 in all
    // Two bytes do not complete the header, so the size is still unknown and the call succeeds.
    // The next call completes the length and is refused at once, without waiting for the body.
    EXPECT_EQ(quic_tls_recv(&big.server, 0, huge, 2), 1);
    EXPECT_EQ(quic_tls_recv(&big.server, 0, huge + 2, 3), 0);
    EXPECT_EQ(big.server.alert, QUIC_ALERT_UNEXPECTED_MESSAGE);

    // Handshake bytes in the same Initial call as the ServerHello, and Initial bytes afterwards.
    TlsPair mixed(tls_test_ec_identity());
    ASSERT_EQ(mixed.start(), 1);
    ch = mixed.take(0, 0);
    ASSERT_EQ(quic_tls_recv(&mixed.server, 0, ch.data(), (u32)ch.size()), 1);
    sh = mixed.take(1, 0);
    // The bytes themselves are genuine and in the right order; what is wrong is that the encrypted
    // flight arrives at level 0, behind the message that ends that level for the client.
    std::vector<u8> glued = sh;
    std::vector<u8> rest = mixed.take(1, 1);
    glued.insert(glued.end(), rest.begin(), rest.end());
    EXPECT_EQ(quic_tls_recv(&mixed.client, 0, glued.data(), (u32)glued.size()), 0);
    EXPECT_EQ(mixed.client.alert, QUIC_ALERT_UNEXPECTED_MESSAGE);
    TlsPair late(tls_test_ec_identity());
    ASSERT_EQ(late.start(), 1);
    ch = late.take(0, 0);
    ASSERT_EQ(quic_tls_recv(&late.server, 0, ch.data(), (u32)ch.size()), 1);
    sh = late.take(1, 0);
    ASSERT_EQ(quic_tls_recv(&late.client, 0, sh.data(), (u32)sh.size()), 1);
    // Four bytes, just a message header, are enough: the level is refused without a whole message
    // having to arrive.
    EXPECT_EQ(quic_tls_recv(&late.client, 0, sh.data(), 4), 0);
    EXPECT_EQ(late.client.alert, QUIC_ALERT_UNEXPECTED_MESSAGE);
}

// A pinned RSA leaf whose key is too short to trust is refused before its signature is read.
TEST(QuicTls, pinned_rsa_leaf_under_2048_bits_is_a_bad_certificate) {
    // The private key is thrown away, as the client is expected to refuse the certificate before a
    // signature by that key would matter.
    std::vector<u8> weak = tls_test_openssl_cert("-newkey rsa:1024 -nodes -keyout /dev/null");
    ASSERT_FALSE(weak.empty());
    // Works on a copy, so replacing certificate and pin leaves the identity used by the other
    // tests unchanged.
    TlsIdentity id = *tls_test_ec_identity();
    id.cert = weak;
    // The pin is recomputed for the weak certificate so that the pin check passes and the key size
    // is left as the reason for the alert.
    sha256(weak.data(), weak.size(), id.pin);
    TlsPair p(&id);
    ASSERT_EQ(p.start(), 1);
    EXPECT_EQ(p.run(), 0);
    EXPECT_EQ(p.client.alert, QUIC_ALERT_BAD_CERTIFICATE);
}

TEST(QuicTls, default_suites_follow_the_cpu_and_the_first_hello_offers_one_hybrid_share) {
    QuicTlsConfig c;
    quic_tls_config_default(&c);
    quic_tls_default_suites(&c);
    ASSERT_EQ(c.cipher_suite_count, 2u);
    // Bit 0 of the feature mask decides which suite comes first; both are offered either way.
    bool aes = (crypto_cpu_features() & 1) != 0;
    EXPECT_EQ(c.cipher_suites[0], aes ? QUIC_TLS_AES_128_GCM_SHA256 : QUIC_TLS_CHACHA20_POLY1305_SHA256);
    TlsPair p(tls_test_ec_identity());
    ASSERT_EQ(p.start(), 1);
    std::vector<u8> ch = p.take(0, 0);
    // Reads as extension 0x0033, length 1222, share list length 1220, group 0x11EC, key length
    // 1216. As 1220 = 2 + 2 + 1216, the list has room for this one share and no other. The key is
    // 1184 bytes of ML-KEM-768 plus 32 of X25519.
    const u8 share_head[] = {0x00, 0x33, 0x04, 0xC6, 0x04, 0xC4, 0x11, 0xEC, 0x04, 0xC0};  // 1216-byte key
    EXPECT_NE(std::search(ch.begin(), ch.end(), share_head, share_head + sizeof share_head), ch.end());
}

// Hand-made HelloRetryRequests: one for a group that already had a share, and a second retry.
TEST(QuicTls, client_refuses_a_retry_for_a_shared_group_and_a_second_retry) {
    auto hrr = [](u16 group) {
        // Message type 2 (ServerHello), a 3-byte length filled in at the end, and the legacy
        // version 0x0303.
        std::vector<u8> m = {2, 0, 0, 0, 0x03, 0x03};
        u8 random[32];
        // TLS 1.3 marks a retry by this fixed random, the SHA-256 of the 17-character string;
        // otherwise the message has the form of a ServerHello.
        sha256("HelloRetryRequest", 17, random);
        m.insert(m.end(), random, random + 32);
        // An empty session id, suite 0x1301, null compression and 12 bytes of extensions:
        // supported_versions with 0x0304 and key_share with just the group, 6 bytes each.
        const u8 tail[] = {0,
                           0x13,
                           0x01,
                           0,
                           0,
                           12,
                           0x00,
                           0x2b,
                           0x00,
                           0x02,
                           0x03,
                           0x04,
                           0x00,
                           0x33,
                           0x00,
                           0x02,
                           (u8)(group >> 8),
                           (u8)group};
        m.insert(m.end(), tail, tail + sizeof tail);
        // The message is 6 + 32 + 18 = 56 bytes, so the body length is 52 and fits the lowest
        // length byte.
        m[3] = (u8)(m.size() - 4);
        return m;
    };
    for (u16 group : {QUIC_GROUP_X25519, QUIC_GROUP_SECP256R1}) {
        TlsPair p(tls_test_ec_identity());
        p.client_config.groups[0] = QUIC_GROUP_X25519;
        p.client_config.groups[1] = QUIC_GROUP_SECP256R1;
        p.client_config.group_count = 2;
        // The retry names suite 0x1301, so the client is made to offer exactly that one, whatever
        // the CPU would prefer.
        p.client_config.cipher_suites[0] = QUIC_TLS_AES_128_GCM_SHA256;
        p.client_config.cipher_suite_count = 1;
        ASSERT_EQ(p.start(), 1);
        // Discards the first ClientHello, so that the take() after the retry can return nothing
        // but the second one.
        p.take(0, 0);
        std::vector<u8> m = hrr(group);
        // The client sent its share for X25519, the first group in its list, so a retry for it
        // would change nothing and is illegal. SECP256R1 was offered without a share, which makes
        // the first retry valid.
        if (group == QUIC_GROUP_X25519) {
            EXPECT_EQ(quic_tls_recv(&p.client, 0, m.data(), (u32)m.size()), 0);
            EXPECT_EQ(p.client.alert, QUIC_ALERT_ILLEGAL_PARAMETER);
            continue;
        }
        ASSERT_EQ(quic_tls_recv(&p.client, 0, m.data(), (u32)m.size()), 1);
        EXPECT_FALSE(p.take(0, 0).empty()) << "a second ClientHello";
        // The same bytes that were accepted a moment ago are now refused, because a handshake
        // allows a single retry.
        EXPECT_EQ(quic_tls_recv(&p.client, 0, m.data(), (u32)m.size()), 0);
        EXPECT_EQ(p.client.alert, QUIC_ALERT_UNEXPECTED_MESSAGE);
    }
}
