// Refusal tables for every handshake message a DTLS peer sends: each row puts an endpoint at the
// step that reads the message, hands it a broken or unacceptable body, and checks the error text
// and the alert it fails with.
#include <gtest/gtest.h>

#include <algorithm>

#include "net_dtls_util.h"

namespace {

// Handshake bodies are assembled here as byte strings from nested length-prefix helpers and handed
// straight to dtls_on_message, without records or a peer in between. One test plants an endpoint
// at a chosen version and step, feeds it a single bad message and expects a fixed error text and
// exactly one alert. Another feeds a fresh server acceptable ClientHellos and reads its choices
// from the endpoint and from the ServerHello in its flight buffer. The last varies only the epoch
// a message arrives in. Each case creates and frees its own endpoint, so no state carries over
// between rows.
std::string dtls_u16(u32 v) {
    return std::string{(char)(v >> 8), (char)v};
}
std::string dtls_u24(u32 v) {
    return std::string{(char)(v >> 16), (char)(v >> 8), (char)v};
}
// The length prefix is a single byte, so s must stay within 255 bytes; a longer string would get a
// truncated length in front of its full contents.
std::string dtls_vec8(const std::string& s) {
    return std::string(1, (char)s.size()) + s;
}
std::string dtls_vec16(const std::string& s) {
    return dtls_u16((u32)s.size()) + s;
}
// A TLS extension is a 2-byte type, a 2-byte length and the body, so dtls_ext(23, "") yields 00 17
// 00 00.
std::string dtls_ext(u32 code, const std::string& body) {
    return dtls_u16(code) + dtls_vec16(body);
}

const std::string dtls_ems = dtls_ext(23, "");
// signature_algorithms with the single scheme 0x0403, ECDSA P-256 with SHA-256. Two lengths nest
// here: the extension body is 4 bytes, of which the inner list takes 2.
const std::string dtls_sigs = dtls_ext(13, dtls_vec16(dtls_u16(0x0403)));
const std::string dtls_groups_x = dtls_ext(10, dtls_vec16(dtls_u16(29)));
// In a ClientHello supported_versions is a list with a 1-byte length, here holding only 0xFEFC,
// DTLS 1.3. A server answers with the bare 2-byte version instead, which is why sh13 below is
// built differently.
const std::string dtls_v13_only = dtls_ext(43, dtls_vec8(dtls_u16(0xFEFC)));

// A ClientHello body: version 0xFEFD, random 0x5a.., session id, cookie, suites, one compression method, extensions.
std::string dtls_ch(const std::string& extensions, const std::string& suites = dtls_u16(0x1301) + dtls_u16(0xC02B),
                    const std::string& sid = "", const std::string& cookie = "", u8 compression = 0) {
    // The extension block's length is written even when the block is empty. The defaults offer one
    // DTLS 1.3 suite (0x1301) and one DTLS 1.2 suite (0xC02B), so the same hello can suit either
    // version and the extensions decide.
    return dtls_u16(0xFEFD) + std::string(32, '\x5a') + dtls_vec8(sid) + dtls_vec8(cookie) + dtls_vec16(suites) +
           dtls_vec8(std::string(1, (char)compression)) + dtls_vec16(extensions);
}

// A ServerHello body with random 0x33.., an empty session id unless given.
std::string dtls_sh(u32 suite, const std::string& extensions, const std::string& sid = "", u8 compression = 0,
                    u32 version = 0xFEFD) {
    // Suite and compression are single values here, not length-prefixed lists as in the
    // ClientHello, because the server names its choice.
    return dtls_u16(version) + std::string(32, '\x33') + dtls_vec8(sid) + dtls_u16(suite) +
           std::string(1, (char)compression) + dtls_vec16(extensions);
}

struct DtlsRefusalCase {
    const char* name;
    // 1 makes the endpoint under test a server, 0 a client; the message is then one its peer would
    // send.
    u32 server;
    // A bit mask: 1 enables DTLS 1.2, 2 enables DTLS 1.3, 3 both.
    u32 versions;  // the endpoint's enabled versions
    u16 version;   // negotiated before the message (0: none yet)
    // Written directly into the endpoint's step field, so these numbers must follow any
    // renumbering of the handshake steps.
    i32 step;
    u8 msg_type;
    // A std::string rather than a C string because bodies contain zero bytes and their exact
    // length matters.
    std::string body;
    const char* error;
    u8 alert;
};

// Gives the epoch in which a message legitimately arrives, so that a row fails for its body and
// not for its epoch. In DTLS 1.3 the hellos travel in epoch 0 and the other handshake messages in
// epoch 2, so a Certificate (11) gets 2. In DTLS 1.2 only Finished is already encrypted, in epoch
// 1, so a ServerKeyExchange (12) gets 0.
u64 dtls_refusal_epoch(u16 version, u8 type) {
    if (version == DTLS_V13) return type == DTLS_MSG_CLIENT_HELLO || type == DTLS_MSG_SERVER_HELLO ? 0 : 2;
    if (version == DTLS_V12) return type == DTLS_MSG_FINISHED ? 1 : 0;
    // With no version negotiated there are no keys yet, so whatever arrives belongs to epoch 0.
    return 0;
}

TEST(NetDtlsRefusal, every_handshake_message_refuses_what_it_cannot_take) {
    // Well formed, with the right 32-byte length, so it passes parsing. The refusal has to come
    // from the key agreement, since an all-zero X25519 point produces an all-zero shared secret.
    const std::string x25519_zero_share = dtls_ext(51, dtls_vec16(dtls_u16(29) + dtls_vec16(std::string(32, '\0'))));
    const std::string sh13 = dtls_ext(43, dtls_u16(0xFEFC));
    // Scheme 0x0804 is not the ECDSA one, so the refusal is about the algorithm and the 70 filler
    // bytes never need to be a real signature.
    const std::string bad_sig = dtls_u16(0x0804) + dtls_vec16(std::string(70, '\x01'));
    // An acceptable scheme followed by valid DER: a sequence of 6 bytes holding the integers 1 and
    // 1. It parses as an ECDSA signature, so only the verification itself can turn it down.
    const std::string wrong_sig = dtls_u16(0x0403) + dtls_vec16(std::string("\x30\x06\x02\x01\x01\x02\x01\x01", 8));
    // A row must be acceptable in everything that is checked before its own defect, or an earlier
    // refusal hides the one it is after. "DTLS 1.2 without signature algorithms" therefore still
    // offers dtls_ems and dtls_groups_x, leaving the absent dtls_sigs as the sole reason for alert
    // 40. Literals with a zero byte inside need the explicit length constructor, as in
    // std::string("\x03\x00\x1d", 3), because a plain C string ends at the first zero.
    const DtlsRefusalCase cases[] = {
        // ClientHello at a server.
        {"ClientHello cut short", 1, 3, 0, 11, 1, "\xfe\xfd", "malformed ClientHello", 50},
        {"session id of 33 bytes", 1, 3, 0, 11, 1, dtls_ch(dtls_ems, dtls_u16(0xC02B), std::string(33, 's')),
         "malformed ClientHello", 50},
        {"no null compression", 1, 3, 0, 11, 1, dtls_ch(dtls_ems, dtls_u16(0xC02B), "", "", 1), "malformed ClientHello",
         50},
        {"trailing byte", 1, 3, 0, 11, 1, dtls_ch(dtls_ems) + "x", "malformed ClientHello", 50},
        {"duplicate extension", 1, 3, 0, 11, 1, dtls_ch(dtls_ems + dtls_ems), "malformed ClientHello extension", 50},
        {"odd use_srtp list", 1, 3, 0, 11, 1, dtls_ch(dtls_ext(14, dtls_vec16("\x00\x07\x00") + dtls_vec8(""))),
         "malformed ClientHello extension", 50},
        {"broken extension block", 1, 3, 0, 11, 1, dtls_ch(dtls_u16(23) + dtls_u16(9)),
         "malformed ClientHello extensions", 50},
        {"renegotiation_info not empty", 1, 3, 0, 11, 1, dtls_ch(dtls_ext(0xFF01, dtls_vec8("x"))),
         "malformed ClientHello extension", 50},
        {"no common version", 1, 2, 0, 11, 1, dtls_ch(dtls_ems), "no common DTLS version", 70},
        {"no common suite", 1, 1, 0, 11, 1, dtls_ch(dtls_ems, dtls_u16(0x1301)), "no common cipher suite", 40},
        {"DTLS 1.2 without extended master secret", 1, 1, 0, 11, 1, dtls_ch(dtls_sigs + dtls_groups_x),
         "client lacks extended master secret", 40},
        {"DTLS 1.2 without signature algorithms", 1, 1, 0, 11, 1, dtls_ch(dtls_ems + dtls_groups_x),
         "no common group or signature algorithm", 40},
        {"DTLS 1.2 point formats without 0", 1, 1, 0, 11, 1,
         dtls_ch(dtls_ems + dtls_sigs + dtls_groups_x + dtls_ext(11, dtls_vec8("\x01"))),
         "no common group or signature algorithm", 40},
        {"DTLS 1.3 with a legacy cookie", 1, 3, 0, 11, 1,
         dtls_ch(dtls_v13_only + dtls_sigs, dtls_u16(0x1301), "", "cookie"),
         "DTLS 1.3 ClientHello with a legacy cookie", 47},
        {"DTLS 1.3 without ECDSA P-256", 1, 3, 0, 11, 1, dtls_ch(dtls_v13_only), "client cannot verify ECDSA P-256",
         40},
        {"DTLS 1.3 broken key_share", 1, 3, 0, 11, 1,
         dtls_ch(dtls_v13_only + dtls_sigs + dtls_ext(51, dtls_vec16(dtls_u16(29) + dtls_u16(40)))),
         "malformed key_share", 50},
        {"DTLS 1.3 no share and no groups", 1, 3, 0, 11, 1, dtls_ch(dtls_v13_only + dtls_sigs),
         "no common key share group", 40},
        {"DTLS 1.3 small-order X25519 share", 1, 3, 0, 11, 1, dtls_ch(dtls_v13_only + dtls_sigs + x25519_zero_share),
         "client key share", 47},
        // ServerHello and HelloVerifyRequest at a client.
        {"ServerHello cut short", 0, 3, 0, 0, 2, std::string("\xfe\xfd\x00", 3), "malformed ServerHello", 50},
        {"extension we did not offer", 0, 3, 0, 0, 2, dtls_sh(0xC02B, dtls_ems + dtls_ext(99, "")),
         "ServerHello extension we did not offer", 110},
        {"two use_srtp profiles", 0, 3, 0, 0, 2,
         dtls_sh(0xC02B, dtls_ext(14, dtls_vec16(dtls_u16(7) + dtls_u16(1)) + dtls_vec8(""))),
         "malformed ServerHello extension", 50},
        {"broken ServerHello extensions", 0, 3, 0, 0, 2, dtls_sh(0xC02B, dtls_u16(23)),
         "malformed ServerHello extensions", 50},
        {"compression 1", 0, 3, 0, 0, 2, dtls_sh(0xC02B, dtls_ems, "", 1),
         "ServerHello picked something we did not offer", 47},
        {"supported_versions 1.2", 0, 3, 0, 0, 2, dtls_sh(0xC02B, dtls_ext(43, dtls_u16(0xFEFD))),
         "ServerHello picked something we did not offer", 47},
        {"legacy version 1.0", 0, 3, 0, 0, 2, dtls_sh(0xC02B, dtls_ems, "", 0, 0xFEFF),
         "server picked a version we did not offer", 70},
        {"DTLS 1.2 suite 0x1301", 0, 3, 0, 0, 2, dtls_sh(0x1301, dtls_ems),
         "DTLS 1.2 ServerHello picked something we did not offer", 47},
        {"DTLS 1.2 without extended master secret", 0, 3, 0, 0, 2, dtls_sh(0xC02B, ""),
         "server lacks extended master secret", 40},
        {"DTLS 1.3 to a 1.2-only client", 0, 1, 0, 0, 2, dtls_sh(0x1301, sh13),
         "DTLS 1.3 ServerHello to a client that did not offer it", 47},
        {"DTLS 1.3 echoing a session id", 0, 3, 0, 0, 2, dtls_sh(0x1301, sh13, "sid"),
         "DTLS 1.3 ServerHello echoes a session id we did not send", 47},
        {"DTLS 1.3 with a 1.2 suite", 0, 3, 0, 0, 2, dtls_sh(0xC02B, sh13),
         "DTLS 1.3 ServerHello picked a cipher suite we did not offer", 47},
        {"DTLS 1.3 without a key share", 0, 3, 0, 0, 2, dtls_sh(0x1301, sh13),
         "DTLS 1.3 ServerHello without a key share", 47},
        {"DTLS 1.3 share of the other group", 0, 3, 0, 0, 2,
         dtls_sh(0x1301, sh13 + dtls_ext(51, dtls_u16(23) + dtls_vec16(std::string(65, '\x04')))), "server key share",
         47},
        {"HelloVerifyRequest to a 1.3-only client", 0, 2, 0, 0, 3, "\xfe\xfd\x01\x07",
         "HelloVerifyRequest to a DTLS 1.3-only client", 70},
        // The DTLS 1.2 client's later steps.
        {"ServerKeyExchange curve type 1", 0, 1, DTLS_V12, 2, 12, std::string("\x01\x00\x1d", 3),
         "ServerKeyExchange group or point", 47},
        {"ServerKeyExchange point of 31 bytes", 0, 1, DTLS_V12, 2, 12,
         std::string("\x03\x00\x1d", 3) + dtls_vec8(std::string(31, '\x09')), "ServerKeyExchange group or point", 47},
        {"ServerKeyExchange signature scheme", 0, 1, DTLS_V12, 2, 12,
         std::string("\x03\x00\x1d", 3) + dtls_vec8(std::string(32, '\x09')) + bad_sig,
         "peer signed with an algorithm we did not offer", 47},
        {"ServerKeyExchange signature", 0, 1, DTLS_V12, 2, 12,
         std::string("\x03\x00\x1d", 3) + dtls_vec8(std::string(32, '\x09')) + wrong_sig,
         "peer signature does not verify", 51},
        {"CertificateRequest cut short", 0, 1, DTLS_V12, 3, 13, "\x01\x40", "malformed CertificateRequest", 50},
        {"CertificateRequest of RSA only", 0, 1, DTLS_V12, 3, 13,
         dtls_vec8("\x01") + dtls_vec16(dtls_u16(0x0403)) + dtls_vec16(""),
         "server does not accept ECDSA P-256 certificates", 40},
        {"ServerHelloDone after a small-order point", 0, 1, DTLS_V12, 4, 14, "", "server key share", 47},
        {"server Finished", 0, 1, DTLS_V12, 5, 20, std::string(12, '\0'), "server Finished does not verify", 51},
        {"Certificate not parsing", 0, 1, DTLS_V12, 1, 11, dtls_u24(10) + "abc", "malformed Certificate", 50},
        {"Certificate of another peer", 0, 1, DTLS_V12, 1, 11, dtls_u24(8) + dtls_u24(5) + "abcde",
         "peer certificate does not match its fingerprint", 42},
        {"Finished at the Certificate step", 0, 1, DTLS_V12, 1, 20, std::string(12, '\0'),
         "unexpected handshake message", 10},
        // The DTLS 1.2 server's later steps.
        {"ClientKeyExchange trailing byte", 1, 1, DTLS_V12, 13, 16, dtls_vec8(std::string(32, '\x09')) + "x",
         "client key share", 47},
        {"CertificateVerify scheme", 1, 1, DTLS_V12, 14, 15, bad_sig, "peer signed with an algorithm we did not offer",
         47},
        {"client Finished", 1, 1, DTLS_V12, 15, 20, std::string(12, '\0'), "client Finished does not verify", 51},
        // The DTLS 1.3 client's and server's later steps.
        {"EncryptedExtensions with one not offered", 0, 3, DTLS_V13, 6, 8, dtls_vec16(dtls_ext(43, dtls_u16(0xFEFC))),
         "EncryptedExtensions carries one we did not offer", 110},
        {"EncryptedExtensions cut short", 0, 3, DTLS_V13, 6, 8, dtls_u16(4) + "\x00", "malformed EncryptedExtensions",
         50},
        {"EncryptedExtensions with two profiles", 0, 3, DTLS_V13, 6, 8,
         dtls_vec16(dtls_ext(14, dtls_vec16(dtls_u16(7) + dtls_u16(1)) + dtls_vec8(""))),
         "malformed EncryptedExtensions", 50},
        {"CertificateRequest without ECDSA", 0, 3, DTLS_V13, 7, 13,
         dtls_vec8("") + dtls_vec16(dtls_ext(13, dtls_vec16(dtls_u16(0x0804)))),
         "server does not accept ECDSA P-256 certificates", 40},
        {"CertificateRequest trailing byte", 0, 3, DTLS_V13, 7, 13, dtls_vec8("") + dtls_vec16(dtls_sigs) + "x",
         "malformed CertificateRequest", 50},
        {"DTLS 1.3 Certificate with a context", 0, 3, DTLS_V13, 8, 11, dtls_vec8("c") + dtls_u24(0),
         "malformed Certificate", 50},
        {"CertificateVerify signature", 0, 3, DTLS_V13, 9, 15, wrong_sig, "peer signature does not verify", 51},
        {"DTLS 1.3 server Finished", 0, 3, DTLS_V13, 10, 20, std::string(32, '\0'), "server Finished does not verify",
         51},
        {"DTLS 1.3 client Finished", 1, 3, DTLS_V13, 18, 20, std::string(32, '\0'), "client Finished does not verify",
         51},
    };
    for (const DtlsRefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        DtlsTestPair p;
        DtlsDesc d = p.desc(c.server, 111);
        d.versions = c.versions;
        Dtls* e = dtls_create(&d, p.now);
        // Version and step are overwritten to jump into the middle of a handshake without playing
        // the earlier messages. What those messages would have left behind is planted by the lines
        // that follow.
        e->version = c.version;
        e->step = c.step;
        e->recv_seq_known = 1;
        // The ServerHelloDone row has an empty body and depends wholly on this group and share:
        // the message makes the client run the key agreement, which then fails on the planted
        // point.
        e->group = DTLS_GROUP_X25519;
        e->peer_share_len = 32;  // all zero: a small-order point
        // The peer's real public key, a 65-byte uncompressed P-256 point: certificate 0 belongs to
        // the client and 1 to the server. With a valid key in place, the wrong_sig rows fail
        // because of the signature and not for want of a key.
        memcpy(e->peer_key, dtls_test_cert(c.server ? 0 : 1)->public_key, 65);
        dtls_on_message(e, c.msg_type, 0, (const u8*)c.body.data(), (u32)c.body.size(),
                        dtls_refusal_epoch(c.version, c.msg_type), p.now);
        EXPECT_EQ(dtls_state(e), (u32)DTLS_STATE_FAILED);
        EXPECT_STREQ(dtls_error(e), c.error);
        EXPECT_EQ(dtls_alert(e), c.alert);
        u8 buf[256];
        u32 n = dtls_poll(e, buf, sizeof buf);
        ASSERT_GT(n, 0u);
        // An alert is two bytes, level and then description. No write keys have been set up, so
        // the record goes out in the clear and its last byte is the description; an encrypted
        // record would end in its tag.
        EXPECT_EQ(buf[n - 1], c.alert);  // sent once, fatal
        // Failing also silences the handshake: a client's ClientHello, pending since dtls_create,
        // must not come out after the alert.
        EXPECT_EQ(dtls_poll(e, buf, sizeof buf), 0u);
        dtls_free(e);
    }
}

// What a server chooses from acceptable ClientHellos: the ServerHello's extensions and the group.
TEST(NetDtlsRefusal, server_choices_from_acceptable_client_hellos) {
    // The server computes a shared secret from the share, so it must be a real point on the curve;
    // a certificate's public key serves as one.
    const std::string p256_share =
        dtls_u16(23) + dtls_vec16(std::string((const char*)dtls_test_cert(2)->public_key, 65));
    // Skips the leading format byte and takes the 32-byte x coordinate. X25519 accepts practically
    // any 32 bytes as a public value, and nobody needs the matching private key because the test
    // ends at the server's reply.
    const std::string x_share =
        dtls_u16(29) + dtls_vec16(std::string((const char*)dtls_test_cert(2)->public_key + 1, 32));
    // Without supported_versions the hello counts as DTLS 1.2, although the default suites also
    // list 0x1301 and the server has both versions enabled.
    const std::string base12 = dtls_ems + dtls_sigs + dtls_groups_x;
    // The rows fix the server's own preferences. It takes SRTP profile 7 though the client lists 1
    // first, and X25519 though the P-256 share comes first. An unknown profile or an MKI only
    // drops SRTP (0) and the handshake goes on, and a lone P-256 share is used as it is.
    const struct {
        const char* name;
        std::string hello;
        u16 version, group, srtp;
        u32 renegotiation_info;  // the ServerHello carries renegotiation_info
    } cases[] = {
        {"SCSV without renegotiation_info", dtls_ch(base12, dtls_u16(0xC02B) + dtls_u16(0x00FF)), DTLS_V12, 29, 0, 1},
        {"neither", dtls_ch(base12), DTLS_V12, 29, 0, 0},
        {"use_srtp 0x0001 then 0x0007",
         dtls_ch(base12 + dtls_ext(14, dtls_vec16(dtls_u16(1) + dtls_u16(7)) + dtls_vec8(""))), DTLS_V12, 29, 7, 0},
        {"use_srtp of neither profile", dtls_ch(base12 + dtls_ext(14, dtls_vec16(dtls_u16(5)) + dtls_vec8(""))),
         DTLS_V12, 29, 0, 0},
        {"use_srtp with an MKI", dtls_ch(base12 + dtls_ext(14, dtls_vec16(dtls_u16(7)) + dtls_vec8("m"))), DTLS_V12, 29,
         0, 0},
        {"P-256 share listed first",
         dtls_ch(dtls_v13_only + dtls_sigs + dtls_ext(51, dtls_vec16(p256_share + x_share))), DTLS_V13, 29, 0, 0},
        {"P-256 share alone", dtls_ch(dtls_v13_only + dtls_sigs + dtls_ext(51, dtls_vec16(p256_share))), DTLS_V13, 23,
         0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DtlsTestPair p;
        DtlsDesc d = p.desc(1, 131);
        Dtls* e = dtls_create(&d, p.now);
        e->recv_seq_known = 1;
        dtls_on_message(e, DTLS_MSG_CLIENT_HELLO, 0, (const u8*)c.hello.data(), (u32)c.hello.size(), 0, p.now);
        ASSERT_EQ(dtls_error(e), nullptr) << dtls_error(e);
        EXPECT_EQ(e->version, c.version);
        EXPECT_EQ(e->group, c.group);
        EXPECT_EQ(dtls_srtp_profile(e), c.srtp);
        // DTLS 1.3 sends its use_srtp answer in EncryptedExtensions and has no renegotiation_info,
        // so this look into the ServerHello applies to DTLS 1.2 only.
        if (c.version == DTLS_V12) {
            // The ServerHello's extensions, in the flight buffer.
            QuicReader r = quic_rd_init(e->flight + e->messages[0].offset, e->messages[0].length);
            // Passes version (2), random (32), an empty session id's length byte (1), suite (2)
            // and compression (1), 38 bytes in all. This holds only while the ServerHello carries
            // an empty session id.
            quic_rd_skip(&r, 2 + 32 + 1 + 2 + 1);
            QuicReader ext = quic_rd_vec(&r, QUIC_VEC_U16);
            std::vector<u16> codes;
            while (quic_rd_remaining(&ext)) {
                codes.push_back(quic_rd_u16(&ext));
                quic_rd_vec(&ext, QUIC_VEC_U16);
            }
            // Counting, rather than searching, also catches an extension that is written twice.
            EXPECT_EQ(std::count(codes.begin(), codes.end(), 0xFF01), (long)c.renegotiation_info);
            EXPECT_EQ(std::count(codes.begin(), codes.end(), 14), c.srtp ? 1L : 0L);
            EXPECT_EQ(codes[0], 23);
        }
        dtls_free(e);
    }
}

// Every case pairs a message with an epoch that dtls_refusal_epoch would not give it, such as a
// DTLS 1.2 Finished in epoch 0, where it would be unencrypted. The one-byte body is no valid
// message, so the expected text also shows that the epoch is judged before the body is parsed.
TEST(NetDtlsRefusal, handshake_message_in_the_wrong_epoch) {
    const struct {
        u16 version;
        u8 type;
        u64 epoch;
    } cases[] = {{DTLS_V13, DTLS_MSG_CERTIFICATE, 0},
                 {DTLS_V13, DTLS_MSG_SERVER_HELLO, 2},
                 {DTLS_V12, DTLS_MSG_FINISHED, 0},
                 {DTLS_V12, DTLS_MSG_CERTIFICATE, 1},
                 {0, DTLS_MSG_SERVER_HELLO, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.version << " type " << (int)c.type);
        DtlsTestPair p;
        DtlsDesc d = p.desc(0, 121);
        Dtls* e = dtls_create(&d, p.now);
        e->version = c.version;
        dtls_on_message(e, c.type, 0, (const u8*)"x", 1, c.epoch, p.now);
        // The text matters here: a message at the wrong step fails with the same alert, so the
        // alert alone could not tell the two refusals apart.
        EXPECT_STREQ(dtls_error(e), "handshake message in the wrong epoch");
        EXPECT_EQ(dtls_alert(e), DTLS_ALERT_UNEXPECTED_MESSAGE);
        dtls_free(e);
    }
}

}  // namespace
