// net_dtls12.cpp: the hello exchange of both versions (ClientHello, HelloVerifyRequest, the server's
// version and suite choice, the client's ServerHello checks with the downgrade sentinel) and the
// whole DTLS 1.2 handshake: ECDHE signed with ECDSA P-256, certificates both ways, the extended
// master secret, the TLS 1.2 PRF and key block, and the Finished messages.
#include <string.h>

#include "lib/crypto/chacha_x25519.h"
#include "lib/crypto/crypto_util.h"
#include "lib/crypto/hmac.h"
#include "lib/crypto/p256.h"
#include "lib/net/net_dtls.h"

// Settles version, suite and group from the hellos, then carries a DTLS 1.2 handshake through to
// the connected state on either side. Received bodies are read through bounded readers; a handler
// that accepts its message stores what later steps need, and one that rejects it ends the endpoint
// through dtls_fail. Replies are collected as messages of one flight, which is armed only after
// its last message was finished. Hellos that settle on DTLS 1.3 are handed to the dtls13
// functions. The order of steps is part of the protocol, because keys, signatures and Finished
// values depend on which messages the transcript holds at that moment.
static const u8 dtls_downgrade[7] = {0x44, 0x4F, 0x57, 0x4E, 0x47, 0x52, 0x44};

enum {
    DTLS_EXT_SUPPORTED_GROUPS = 10,
    DTLS_EXT_POINT_FORMATS = 11,
    DTLS_EXT_SIGNATURE_ALGORITHMS = 13,
    DTLS_EXT_USE_SRTP = 14,
    DTLS_EXT_EXTENDED_MASTER_SECRET = 23,
    DTLS_EXT_SUPPORTED_VERSIONS = 43,
    DTLS_EXT_COOKIE = 44,
    DTLS_EXT_KEY_SHARE = 51,
    DTLS_EXT_RENEGOTIATION_INFO = 0xFF01,
};

// Makes the key pair on first need and keeps it, so the public key sent and the private key used
// in dtls_ecdh belong together. When it returns 0 the endpoint has already failed, and the caller
// only has to return.
int dtls_p256_ready(Dtls* d) {
    if (d->p256_ready) return 1;
    if (!p256_keygen(d->desc.rng, d->p256_private, d->p256_public)) {
        dtls_fail(d, "P-256 key generation failed", DTLS_ALERT_INTERNAL_ERROR);
        return 0;
    }
    d->p256_ready = 1;
    return 1;
}

// The reader is passed by value, so the caller's copy is not advanced and the same list can be
// searched again. A single odd byte at the end is ignored.
int dtls_list_has_u16(QuicReader list, u16 value) {
    while (quic_rd_remaining(&list) >= 2) {
        if (quic_rd_u16(&list) == value) return 1;
    }
    return 0;
}

// Our own order decides, not the peer's: X25519 wins whenever both sides allow it. 0 means there
// is no common group.
u16 dtls_pick_group(const Dtls* d, QuicReader groups) {
    if ((d->desc.groups & 1) && dtls_list_has_u16(groups, DTLS_GROUP_X25519)) return DTLS_GROUP_X25519;
    if ((d->desc.groups & 2) && dtls_list_has_u16(groups, DTLS_GROUP_P256)) return DTLS_GROUP_P256;
    return 0;
}

static void dtls_suite_order(const Dtls* d, u16 version, u16 out[2]) {
    u16 aes = version == DTLS_V13 ? DTLS_SUITE13_AES : DTLS_SUITE12_AES;
    u16 chacha = version == DTLS_V13 ? DTLS_SUITE13_CHACHA : DTLS_SUITE12_CHACHA;
    out[0] = d->aes_preferred ? aes : chacha;
    out[1] = d->aes_preferred ? chacha : aes;
}

// Walks our two suites in order of preference and takes the first one the peer lists, whatever the
// peer's order. With aes_preferred 0 under DTLS 1.2, a peer listing 0xC02B, 0xCCA9 gets 0xCCA9.
u16 dtls_pick_suite(const Dtls* d, QuicReader suites, u16 version) {
    u16 order[2];
    dtls_suite_order(d, version, order);
    for (u16 s : order) {
        if (dtls_list_has_u16(suites, s)) return s;
    }
    return 0;
}

static u32 dtls_suite_is_chacha(u16 suite) {
    return suite == DTLS_SUITE13_CHACHA || suite == DTLS_SUITE12_CHACHA;
}

// The share length must fit the group exactly, 32 bytes for X25519 and 65 for P-256; a mismatch or
// another group gives 0. `shared` may be used only after a nonzero result.
int dtls_ecdh(Dtls* d, u16 group, const u8* share, u32 share_len, u8 shared[32]) {
    if (group == DTLS_GROUP_X25519 && share_len == 32) return x25519_shared(shared, d->x25519_private, share);
    if (group == DTLS_GROUP_P256 && share_len == 65) {
        // If key generation fails here, the endpoint already holds that error, and the dtls_fail a
        // caller in this file adds after a 0 changes nothing.
        if (!dtls_p256_ready(d)) return 0;
        return p256_ecdh(d->p256_private, share, shared);
    }
    return 0;
}

// Writes the 2-byte key length and the key. For P-256 the pair must exist by now, which is why
// dtls_client_hello calls dtls_p256_ready before it writes anything.
static void dtls_write_share(Dtls* d, QuicWriter* w, u16 group) {
    if (group == DTLS_GROUP_X25519) {
        quic_wr_u16(w, 32);
        quic_wr_bytes(w, d->x25519_public, 32);
    } else {
        quic_wr_u16(w, 65);
        quic_wr_bytes(w, d->p256_public, 65);
    }
}

// Starts an extension: its code and room for its 2-byte length, filled by dtls_ext_end.
static u8* dtls_ext_begin(QuicWriter* w, u16 code) {
    quic_wr_u16(w, code);
    return quic_wr_reserve(w, 2);
}

// The stored length leaves out its own two bytes: after a 4-byte body, cur stands 6 past length_at
// and 4 is stored. The same helper closes the whole extension block and the key share list, which
// have the same 2-byte prefix. A null length_at is skipped.
static void dtls_ext_end(QuicWriter* w, u8* length_at) {
    if (length_at) store_be16(length_at, (u16)(w->cur - length_at - 2));
}

// Builds the hello from endpoint state alone, so it serves for the first hello and for a repeated
// one; between the two it is mainly the cookie, `retried` and `retry_group` that change.
void dtls_client_hello(Dtls* d, u64 now) {
    dtls_flight_reset(d);
    u32 v12 = d->desc.versions & 1, v13 = d->desc.versions & 2;
    // A group the server asked for takes precedence; otherwise X25519 is used when enabled. Just
    // this one group gets a key share, though both may be listed as supported.
    u16 group = d->retry_group ? d->retry_group : (d->desc.groups & 1) ? DTLS_GROUP_X25519 : DTLS_GROUP_P256;
    // Only DTLS 1.3 puts a key in the hello. For DTLS 1.2 the P-256 pair can wait until dtls_ecdh
    // needs it.
    if (v13 && group == DTLS_GROUP_P256 && !dtls_p256_ready(d)) return;
    QuicWriter w = dtls_flight_begin(d, DTLS_CT_HANDSHAKE, DTLS_MSG_CLIENT_HELLO, 0, 1024);
    quic_wr_u16(&w, DTLS_V12);
    quic_wr_bytes(&w, d->client_random, 32);
    quic_wr_u8(&w, 0);
    // A cookie from a HelloVerifyRequest goes into this field. After a HelloRetryRequest the field
    // stays empty and the cookie travels in its own extension further down.
    u32 legacy_cookie = d->retried ? 0 : d->cookie_len;
    quic_wr_u8(&w, legacy_cookie);
    quic_wr_bytes(&w, d->cookie, legacy_cookie);
    u16 order[2];
    // The length is in bytes: two suites of two bytes for each offered version, so 8 when both
    // versions are on and 4 for one.
    quic_wr_u16(&w, 2 * ((v13 ? 2 : 0) + (v12 ? 2 : 0)));
    if (v13) {
        dtls_suite_order(d, DTLS_V13, order);
        quic_wr_u16(&w, order[0]);
        quic_wr_u16(&w, order[1]);
    }
    if (v12) {
        dtls_suite_order(d, DTLS_V12, order);
        quic_wr_u16(&w, order[0]);
        quic_wr_u16(&w, order[1]);
    }
    quic_wr_u8(&w, 1);
    quic_wr_u8(&w, 0);
    u8* extensions = quic_wr_reserve(&w, 2);
    u8* e = dtls_ext_begin(&w, DTLS_EXT_SUPPORTED_GROUPS);
    u32 groups = (d->desc.groups & 1 ? 1 : 0) + (d->desc.groups & 2 ? 1 : 0);
    quic_wr_u16(&w, 2 * groups);
    if (d->desc.groups & 1) quic_wr_u16(&w, DTLS_GROUP_X25519);
    if (d->desc.groups & 2) quic_wr_u16(&w, DTLS_GROUP_P256);
    dtls_ext_end(&w, e);
    e = dtls_ext_begin(&w, DTLS_EXT_SIGNATURE_ALGORITHMS);
    quic_wr_u16(&w, 2);
    quic_wr_u16(&w, DTLS_SIG_ECDSA_P256);
    dtls_ext_end(&w, e);
    e = dtls_ext_begin(&w, DTLS_EXT_USE_SRTP);
    quic_wr_u16(&w, 4);
    quic_wr_u16(&w, DTLS_SRTP_AEAD_AES_128_GCM);
    quic_wr_u16(&w, DTLS_SRTP_AES128_CM_SHA1_80);
    // An empty MKI; dtls_on_server_hello accepts the answer only if its MKI is empty as well.
    quic_wr_u8(&w, 0);
    dtls_ext_end(&w, e);
    // These matter to DTLS 1.2 alone. The extended master secret is not optional in practice:
    // dtls_on_server_hello fails a DTLS 1.2 server that does not confirm it.
    if (v12) {
        e = dtls_ext_begin(&w, DTLS_EXT_POINT_FORMATS);
        quic_wr_u8(&w, 1);
        quic_wr_u8(&w, 0);
        dtls_ext_end(&w, e);
        e = dtls_ext_begin(&w, DTLS_EXT_EXTENDED_MASTER_SECRET);
        dtls_ext_end(&w, e);
        e = dtls_ext_begin(&w, DTLS_EXT_RENEGOTIATION_INFO);
        quic_wr_u8(&w, 0);
        dtls_ext_end(&w, e);
    }
    if (v13) {
        e = dtls_ext_begin(&w, DTLS_EXT_SUPPORTED_VERSIONS);
        // Length of the list in bytes, 4 for two versions and 2 for one. Without this extension
        // the hello offers DTLS 1.2 only.
        quic_wr_u8(&w, v12 ? 4 : 2);
        quic_wr_u16(&w, DTLS_V13);
        if (v12) quic_wr_u16(&w, DTLS_V12);
        dtls_ext_end(&w, e);
        e = dtls_ext_begin(&w, DTLS_EXT_KEY_SHARE);
        u8* shares = quic_wr_reserve(&w, 2);
        quic_wr_u16(&w, group);
        dtls_write_share(d, &w, group);
        dtls_ext_end(&w, shares);
        dtls_ext_end(&w, e);
        if (d->retried && d->cookie_len) {
            e = dtls_ext_begin(&w, DTLS_EXT_COOKIE);
            quic_wr_u16(&w, d->cookie_len);
            quic_wr_bytes(&w, d->cookie, d->cookie_len);
            dtls_ext_end(&w, e);
        }
    }
    dtls_ext_end(&w, extensions);
    // A hello that did not fit or could not be finished is not armed, so no partial flight is
    // sent.
    if (dtls_flight_end(d, &w)) dtls_flight_arm(d, now, 1);
}

void dtls_on_hello_verify(Dtls* d, const u8* body, u32 length, u64 now) {
    QuicReader r = quic_rd_init(body, length);
    quic_rd_u16(&r);
    QuicReader cookie = quic_rd_vec(&r, QUIC_VEC_U8);
    u32 n = quic_rd_remaining(&cookie);
    // An empty cookie is refused, since the repeated hello would be no different from the first
    // one.
    if (r.error || quic_rd_remaining(&r) || n == 0) {
        dtls_fail(d, "malformed HelloVerifyRequest", DTLS_ALERT_DECODE_ERROR);
        return;
    }
    if (!(d->desc.versions & 1)) {
        dtls_fail(d, "HelloVerifyRequest to a DTLS 1.3-only client", DTLS_ALERT_PROTOCOL_VERSION);
        return;
    }
    // The cookie's length prefix is one byte, so n is at most 255 and fits both the array and
    // cookie_len.
    memcpy(d->cookie, cookie.cur, n);
    d->cookie_len = (u8)n;
    d->stats.restarts++;
    // The first ClientHello and the HelloVerifyRequest do not count in the handshake hash. Both
    // hashes must restart before the new hello is built, or the two sides' Finished values would
    // differ.
    sha256_init(&d->transcript12);
    sha256_init(&d->transcript13);
    dtls_client_hello(d, now);
}

// One extension body read whole: 0 when it does not parse or has bytes left.
static int dtls_ext_vec(QuicReader body, u32 kind, QuicReader* out) {
    *out = quic_rd_vec(&body, kind);
    return !body.error && quic_rd_remaining(&body) == 0;
}

// Returns 1 for a repeated extension and marks a new one. The bit numbers are private to each
// parser, so the same bit stands for different extensions in the ClientHello and the ServerHello.
static int dtls_ext_seen(u32* seen, u32 bit) {
    if (*seen & bit) return 1;
    *seen |= bit;
    return 0;
}

int dtls_parse_client_hello(Dtls* d, const u8* body, u32 length, DtlsClientHello* ch) {
    memset(ch, 0, sizeof *ch);
    QuicReader r = quic_rd_init(body, length);
    ch->legacy_version = quic_rd_u16(&r);
    ch->random = quic_rd_bytes(&r, 32);
    QuicReader sid = quic_rd_vec(&r, QUIC_VEC_U8);
    QuicReader cookie = quic_rd_vec(&r, QUIC_VEC_U8);
    ch->suites = quic_rd_vec(&r, QUIC_VEC_U16);
    QuicReader compression = quic_rd_vec(&r, QUIC_VEC_U8);
    QuicReader extensions = {};
    // A hello that ends after the compression methods still parses. dtls12_server_flight then
    // turns it down for lacking the extended master secret.
    u32 has_extensions = quic_rd_remaining(&r) > 0;
    if (has_extensions) extensions = quic_rd_vec(&r, QUIC_VEC_U16);
    u32 null_compression = 0;
    while (quic_rd_remaining(&compression)) null_compression |= quic_rd_u8(&compression) == 0;
    // The compression list may name other methods, but the null method has to be among them.
    if (r.error || quic_rd_remaining(&r) || quic_rd_remaining(&sid) > 32 || !null_compression) {
        dtls_fail(d, "malformed ClientHello", DTLS_ALERT_DECODE_ERROR);
        return 0;
    }
    ch->session_id = sid.cur;
    ch->session_id_len = quic_rd_remaining(&sid);
    ch->cookie_len = quic_rd_remaining(&cookie);
    u32 seen = 0;
    while (has_extensions && quic_rd_remaining(&extensions)) {
        u16 code = quic_rd_u16(&extensions);
        QuicReader e = quic_rd_vec(&extensions, QUIC_VEC_U16);
        // A truncated entry leaves the loop at once, and the check behind the loop reports it.
        if (extensions.error) break;
        int ok = 1;
        switch (code) {
            case DTLS_EXT_SUPPORTED_GROUPS:
                ok = !dtls_ext_seen(&seen, 1) && dtls_ext_vec(e, QUIC_VEC_U16, &ch->groups);
                ch->has_groups = 1;
                break;
            case DTLS_EXT_POINT_FORMATS:
                ok = !dtls_ext_seen(&seen, 2) && dtls_ext_vec(e, QUIC_VEC_U8, &ch->point_formats);
                ch->has_point_formats = 1;
                break;
            case DTLS_EXT_SIGNATURE_ALGORITHMS:
                ok = !dtls_ext_seen(&seen, 4) && dtls_ext_vec(e, QUIC_VEC_U16, &ch->signature_schemes);
                ch->has_signatures = 1;
                break;
            case DTLS_EXT_USE_SRTP: {
                QuicReader profiles = quic_rd_vec(&e, QUIC_VEC_U16);
                QuicReader mki = quic_rd_vec(&e, QUIC_VEC_U8);
                u32 n = quic_rd_remaining(&profiles);
                ok = !dtls_ext_seen(&seen, 8) && !e.error && quic_rd_remaining(&e) == 0 && n && n % 2 == 0;
                ch->has_srtp = 1;
                // A client that wants an MKI is not refused: srtp_profile stays 0 and the DTLS 1.2
                // server's answer then leaves the extension out. Otherwise GCM wins whatever the
                // client's order, so a list of 0x0001, 0x0007 gives 0x0007.
                if (ok && quic_rd_remaining(&mki) == 0) {
                    if (dtls_list_has_u16(profiles, DTLS_SRTP_AEAD_AES_128_GCM)) {
                        ch->srtp_profile = DTLS_SRTP_AEAD_AES_128_GCM;
                    } else if (dtls_list_has_u16(profiles, DTLS_SRTP_AES128_CM_SHA1_80)) {
                        ch->srtp_profile = DTLS_SRTP_AES128_CM_SHA1_80;
                    }
                }
                break;
            }
            case DTLS_EXT_EXTENDED_MASTER_SECRET:
                ok = !dtls_ext_seen(&seen, 16) && quic_rd_remaining(&e) == 0;
                ch->has_ems = 1;
                break;
            case DTLS_EXT_SUPPORTED_VERSIONS:
                ok = !dtls_ext_seen(&seen, 32) && dtls_ext_vec(e, QUIC_VEC_U8, &ch->versions);
                ch->has_versions = 1;
                break;
            case DTLS_EXT_KEY_SHARE:
                ok = !dtls_ext_seen(&seen, 64) && dtls_ext_vec(e, QUIC_VEC_U16, &ch->shares);
                ch->has_shares = 1;
                break;
            case DTLS_EXT_RENEGOTIATION_INFO: {
                QuicReader renegotiated;
                // The value must be empty, because this is a first handshake and there is no
                // earlier one to refer to.
                ok = !dtls_ext_seen(&seen, 128) && dtls_ext_vec(e, QUIC_VEC_U8, &renegotiated) &&
                     quic_rd_remaining(&renegotiated) == 0;
                ch->has_renegotiation = 1;
                break;
            }
            // Extensions we do not know are passed over here, whereas dtls_on_server_hello treats
            // an unknown one as fatal.
            default:
                break;
        }
        if (!ok) {
            dtls_fail(d, "malformed ClientHello extension", DTLS_ALERT_DECODE_ERROR);
            return 0;
        }
    }
    if (extensions.error) {
        dtls_fail(d, "malformed ClientHello extensions", DTLS_ALERT_DECODE_ERROR);
        return 0;
    }
    return 1;
}

void dtls_on_client_hello(Dtls* d, u16 message_seq, const u8* body, u32 length, u64 now) {
    DtlsClientHello ch;
    if (!dtls_parse_client_hello(d, body, length, &ch)) return;
    u16 version = 0;
    // DTLS 1.3 wins when both sides have it. A client that sends the versions list is judged by
    // that list alone; legacy_version counts only when the list is absent, and must then be
    // exactly DTLS 1.2.
    if ((d->desc.versions & 2) && ch.has_versions && dtls_list_has_u16(ch.versions, DTLS_V13)) {
        version = DTLS_V13;
    } else if ((d->desc.versions & 1) && (ch.has_versions ? dtls_list_has_u16(ch.versions, DTLS_V12)
                                                          : ch.legacy_version == DTLS_V12)) {
        version = DTLS_V12;
    }
    if (!version) {
        dtls_fail(d, "no common DTLS version", DTLS_ALERT_PROTOCOL_VERSION);
        return;
    }
    // After a HelloRetryRequest the client must stay with DTLS 1.3 and repeat its random.
    // client_random still holds the first hello's value here, so this comparison has to come
    // before the copy below.
    if (d->retried && (version != DTLS_V13 || memcmp(ch.random, d->client_random, 32) != 0)) {
        dtls_fail(d, "second ClientHello differs from the first", DTLS_ALERT_ILLEGAL_PARAMETER);
        return;
    }
    memcpy(d->client_random, ch.random, 32);
    u16 suite = dtls_pick_suite(d, ch.suites, version);
    if (!suite) {
        dtls_fail(d, "no common cipher suite", DTLS_ALERT_HANDSHAKE_FAILURE);
        return;
    }
    d->suite = suite;
    d->chacha = dtls_suite_is_chacha(suite);
    if (version == DTLS_V13) {
        dtls13_server_flight(d, message_seq, &ch, suite, now);
    } else {
        dtls12_server_flight(d, message_seq, &ch, now);
    }
}

// Hashes what the ServerKeyExchange signature covers. Including both randoms ties the signed key
// to this handshake, so server_random must have its final value before this is called.
static void dtls12_key_exchange_digest(const Dtls* d, const u8* params, u32 params_len, u8 out[32]) {
    Sha256 h;
    sha256_init(&h);
    sha256_update(&h, d->client_random, 32);
    sha256_update(&h, d->server_random, 32);
    sha256_update(&h, params, params_len);
    sha256_final(&h, out);
}

// Writes the server's whole answer as one flight: ServerHello, Certificate, ServerKeyExchange,
// CertificateRequest and ServerHelloDone. Negotiation checks come first, so a rejected hello
// leaves version, group and flight untouched.
void dtls12_server_flight(Dtls* d, u16 message_seq, const DtlsClientHello* ch, u64 now) {
    // dtls12_derive_keys knows only the extended form of the master secret, so there is nothing to
    // fall back to.
    if (!ch->has_ems) {
        dtls_fail(d, "client lacks extended master secret", DTLS_ALERT_HANDSHAKE_FAILURE);
        return;
    }
    u16 group = ch->has_groups ? dtls_pick_group(d, ch->groups) : 0;
    QuicReader formats = ch->point_formats;
    // Acceptable when the extension is absent, when its list is empty or when it names format 0.
    // The loop uses up a copy of the reader, because the original's remaining length is needed
    // again further down.
    u32 formats_ok = !ch->has_point_formats || quic_rd_remaining(&formats) == 0;
    while (quic_rd_remaining(&formats)) formats_ok |= quic_rd_u8(&formats) == 0;
    if (!group || !formats_ok || !ch->has_signatures || !dtls_list_has_u16(ch->signature_schemes, DTLS_SIG_ECDSA_P256)) {
        dtls_fail(d, "no common group or signature algorithm", DTLS_ALERT_HANDSHAKE_FAILURE);
        return;
    }
    if (group == DTLS_GROUP_P256 && !dtls_p256_ready(d)) return;
    d->version = DTLS_V12;
    d->group = group;
    // A client can signal this with the extension or with the suite value 0x00FF. The ServerHello
    // carries the extension only if one of them was seen.
    d->secure_renegotiation = ch->has_renegotiation || dtls_list_has_u16(ch->suites, 0x00FF);
    // The answer takes up the ClientHello's message number, so this must be set before the first
    // message of the flight is begun.
    d->send_seq = message_seq;
    d->client_point_formats = ch->has_point_formats && quic_rd_remaining(&ch->point_formats) > 0;
    crypto_rng_fill(d->desc.rng, d->server_random, 32);
    // We could have spoken DTLS 1.3, so the last 8 bytes of the random are overwritten with the
    // downgrade mark: 24 to 30 with the sentinel and 31 with 1. A client that offered DTLS 1.3
    // refuses such a hello, and the signature over the random protects the mark.
    if (d->desc.versions & 2) {
        memcpy(d->server_random + 24, dtls_downgrade, 7);
        d->server_random[31] = 1;
    }
    dtls_flight_reset(d);
    QuicWriter w = dtls_flight_begin(d, DTLS_CT_HANDSHAKE, DTLS_MSG_SERVER_HELLO, 0, 128);
    quic_wr_u16(&w, DTLS_V12);
    quic_wr_bytes(&w, d->server_random, 32);
    quic_wr_u8(&w, 0);
    quic_wr_u16(&w, d->suite);
    quic_wr_u8(&w, 0);
    u8* extensions = quic_wr_reserve(&w, 2);
    dtls_ext_end(&w, dtls_ext_begin(&w, DTLS_EXT_EXTENDED_MASTER_SECRET));
    if (d->secure_renegotiation) {
        u8* e = dtls_ext_begin(&w, DTLS_EXT_RENEGOTIATION_INFO);
        quic_wr_u8(&w, 0);
        dtls_ext_end(&w, e);
    }
    if (d->client_point_formats) {
        u8* e = dtls_ext_begin(&w, DTLS_EXT_POINT_FORMATS);
        quic_wr_u8(&w, 1);
        quic_wr_u8(&w, 0);
        dtls_ext_end(&w, e);
    }
    if (ch->srtp_profile) {
        u8* e = dtls_ext_begin(&w, DTLS_EXT_USE_SRTP);
        quic_wr_u16(&w, 2);
        quic_wr_u16(&w, ch->srtp_profile);
        quic_wr_u8(&w, 0);
        dtls_ext_end(&w, e);
        d->srtp_profile = ch->srtp_profile;
    }
    dtls_ext_end(&w, extensions);
    if (!dtls_flight_end(d, &w) || !dtls_write_certificate(d, 0)) return;
    w = dtls_flight_begin(d, DTLS_CT_HANDSHAKE, DTLS_MSG_SERVER_KEY_EXCHANGE, 0, 256);
    // Remembers where the parameters start in the flight buffer, so that the signature covers the
    // very bytes being sent.
    u8* params = w.cur;
    quic_wr_u8(&w, 3);
    quic_wr_u16(&w, group);
    u32 key_len = group == DTLS_GROUP_X25519 ? 32 : 65;
    quic_wr_u8(&w, key_len);
    quic_wr_bytes(&w, group == DTLS_GROUP_X25519 ? d->x25519_public : d->p256_public, key_len);
    u8 digest[32];
    // The 4 bytes before the key are the curve type, the 2-byte group and the key length. X25519
    // therefore signs 36 bytes and P-256 signs 69.
    dtls12_key_exchange_digest(d, params, 4 + key_len, digest);
    dtls_write_signature(d, &w, digest);
    if (!dtls_flight_end(d, &w)) return;
    // Asks for an ECDSA certificate with a P-256 signature; the closing zero is an empty list of
    // authority names, since trust comes from the fingerprint.
    w = dtls_flight_begin(d, DTLS_CT_HANDSHAKE, DTLS_MSG_CERTIFICATE_REQUEST, 0, 16);
    quic_wr_u8(&w, 1);
    quic_wr_u8(&w, 64);
    quic_wr_u16(&w, 2);
    quic_wr_u16(&w, DTLS_SIG_ECDSA_P256);
    quic_wr_u16(&w, 0);
    if (!dtls_flight_end(d, &w)) return;
    w = dtls_flight_begin(d, DTLS_CT_HANDSHAKE, DTLS_MSG_SERVER_HELLO_DONE, 0, 0);
    if (!dtls_flight_end(d, &w)) return;
    dtls_flight_arm(d, now, 1);
    d->step = 12;
}

// Accepts 0 as well as 1 in the last byte, although our own server writes 1.
static int dtls_is_sentinel(const u8 random[32]) {
    return memcmp(random + 24, dtls_downgrade, 7) == 0 && random[31] <= 1;
}

// Reads a ServerHello of either version into one struct and only then decides whose it is: with
// supported_versions it goes to the DTLS 1.3 code, without it the DTLS 1.2 checks follow. The
// struct points into `body`, so whatever must outlive the message has to be copied.
void dtls_on_server_hello(Dtls* d, u16 message_seq, const u8* body, u32 length, u64 now) {
    (void)message_seq;
    DtlsServerHello sh = {};
    QuicReader r = quic_rd_init(body, length);
    sh.legacy_version = quic_rd_u16(&r);
    sh.random = quic_rd_bytes(&r, 32);
    QuicReader sid = quic_rd_vec(&r, QUIC_VEC_U8);
    sh.suite = quic_rd_u16(&r);
    sh.compression = quic_rd_u8(&r);
    QuicReader extensions = {};
    u32 has_extensions = quic_rd_remaining(&r) > 0;
    if (has_extensions) extensions = quic_rd_vec(&r, QUIC_VEC_U16);
    if (r.error || quic_rd_remaining(&r)) {
        dtls_fail(d, "malformed ServerHello", DTLS_ALERT_DECODE_ERROR);
        return;
    }
    sh.session_id_len = quic_rd_remaining(&sid);
    u32 seen = 0;
    while (has_extensions && quic_rd_remaining(&extensions)) {
        u16 code = quic_rd_u16(&extensions);
        QuicReader e = quic_rd_vec(&extensions, QUIC_VEC_U16);
        if (extensions.error) break;
        int ok;
        QuicReader v;
        switch (code) {
            case DTLS_EXT_POINT_FORMATS:
                ok = !dtls_ext_seen(&seen, 1) && dtls_ext_vec(e, QUIC_VEC_U8, &v);
                break;
            case DTLS_EXT_USE_SRTP: {
                QuicReader profiles = quic_rd_vec(&e, QUIC_VEC_U16);
                QuicReader mki = quic_rd_vec(&e, QUIC_VEC_U8);
                // The server must pick exactly one profile; a list of another length yields 0,
                // which fails the check below.
                u16 profile = quic_rd_remaining(&profiles) == 2 ? quic_rd_u16(&profiles) : 0;
                ok = !dtls_ext_seen(&seen, 2) && !e.error && !quic_rd_remaining(&e) && !quic_rd_remaining(&mki) &&
                     (profile == DTLS_SRTP_AEAD_AES_128_GCM || profile == DTLS_SRTP_AES128_CM_SHA1_80);
                sh.srtp_profile = profile;
                break;
            }
            case DTLS_EXT_EXTENDED_MASTER_SECRET:
                ok = !dtls_ext_seen(&seen, 4) && quic_rd_remaining(&e) == 0;
                sh.has_ems = 1;
                break;
            case DTLS_EXT_SUPPORTED_VERSIONS:
                sh.selected_version = quic_rd_u16(&e);
                ok = !dtls_ext_seen(&seen, 8) && !e.error && !quic_rd_remaining(&e);
                sh.has_versions = 1;
                break;
            case DTLS_EXT_COOKIE: {
                ok = !dtls_ext_seen(&seen, 16) && dtls_ext_vec(e, QUIC_VEC_U16, &v);
                sh.cookie = v.cur;
                sh.cookie_len = quic_rd_remaining(&v);
                sh.has_cookie = 1;
                break;
            }
            case DTLS_EXT_KEY_SHARE: {
                sh.share_group = quic_rd_u16(&e);
                // The key is optional at this point, because a HelloRetryRequest names just a
                // group. share_len then stays 0.
                if (quic_rd_remaining(&e)) {
                    QuicReader key = quic_rd_vec(&e, QUIC_VEC_U16);
                    sh.share = key.cur;
                    sh.share_len = quic_rd_remaining(&key);
                }
                ok = !dtls_ext_seen(&seen, 32) && !e.error && !quic_rd_remaining(&e);
                sh.has_share = 1;
                break;
            }
            case DTLS_EXT_RENEGOTIATION_INFO:
                ok = !dtls_ext_seen(&seen, 64) && quic_rd_remaining(&e) == 1 && quic_rd_u8(&e) == 0;
                break;
            default:
                dtls_fail(d, "ServerHello extension we did not offer", DTLS_ALERT_UNSUPPORTED_EXTENSION);
                return;
        }
        if (!ok) {
            dtls_fail(d, "malformed ServerHello extension", DTLS_ALERT_DECODE_ERROR);
            return;
        }
    }
    if (extensions.error) {
        dtls_fail(d, "malformed ServerHello extensions", DTLS_ALERT_DECODE_ERROR);
        return;
    }
    // When present, the extension may name DTLS 1.3 only; a server that chooses DTLS 1.2 leaves it
    // out.
    if (sh.compression != 0 || (sh.has_versions && sh.selected_version != DTLS_V13)) {
        dtls_fail(d, "ServerHello picked something we did not offer", DTLS_ALERT_ILLEGAL_PARAMETER);
        return;
    }
    if (sh.has_versions) {
        dtls13_on_server_hello(d, &sh, body, length, now);
        return;
    }
    // A HelloRetryRequest has already settled on DTLS 1.3.
    if (!(d->desc.versions & 1) || d->retried || sh.legacy_version != DTLS_V12 || dtls_is_hello_retry(body, length)) {
        dtls_fail(d, "server picked a version we did not offer", DTLS_ALERT_PROTOCOL_VERSION);
        return;
    }
    // Checked only if we offered DTLS 1.3. For a client limited to DTLS 1.2, a marked random is
    // the normal answer of a server that knows both versions.
    if ((d->desc.versions & 2) && dtls_is_sentinel(sh.random)) {
        dtls_fail(d, "downgrade to DTLS 1.2 detected", DTLS_ALERT_ILLEGAL_PARAMETER);
        return;
    }
    // Key share and cookie extensions belong to DTLS 1.3, so their presence contradicts the
    // version just settled.
    if ((sh.suite != DTLS_SUITE12_AES && sh.suite != DTLS_SUITE12_CHACHA) || sh.has_share || sh.has_cookie) {
        dtls_fail(d, "DTLS 1.2 ServerHello picked something we did not offer", DTLS_ALERT_ILLEGAL_PARAMETER);
        return;
    }
    if (!sh.has_ems) {
        dtls_fail(d, "server lacks extended master secret", DTLS_ALERT_HANDSHAKE_FAILURE);
        return;
    }
    // Negotiated values are stored only after the checks above have passed, so a rejected hello
    // leaves none of them behind.
    d->version = DTLS_V12;
    d->suite = sh.suite;
    d->chacha = dtls_suite_is_chacha(sh.suite);
    d->srtp_profile = sh.srtp_profile;
    memcpy(d->server_random, sh.random, 32);
    d->step = 1;
}

void dtls12_on_server_key_exchange(Dtls* d, const u8* body, u32 length) {
    QuicReader r = quic_rd_init(body, length);
    u8 curve_type = quic_rd_u8(&r);
    u16 group = quic_rd_u16(&r);
    QuicReader point = quic_rd_vec(&r, QUIC_VEC_U8);
    u32 n = quic_rd_remaining(&point);
    // Besides being enabled on our side, the group must match the point length. This also limits n
    // to 32 or 65, which is what lets the point fit peer_share.
    u32 group_ok = (group == DTLS_GROUP_X25519 && (d->desc.groups & 1) && n == 32) ||
                   (group == DTLS_GROUP_P256 && (d->desc.groups & 2) && n == 65);
    if (r.error || curve_type != 3 || !group_ok) {
        dtls_fail(d, "ServerKeyExchange group or point", DTLS_ALERT_ILLEGAL_PARAMETER);
        return;
    }
    u8 digest[32];
    // Hashes the parameters as received, the 4 leading bytes plus the point, to match what the
    // server signed in dtls12_server_flight.
    dtls12_key_exchange_digest(d, body, 4 + n, digest);
    if (!dtls_verify_signature(d, &r, digest)) return;
    if (quic_rd_remaining(&r)) {
        dtls_fail(d, "malformed ServerKeyExchange", DTLS_ALERT_DECODE_ERROR);
        return;
    }
    // The share is kept only after its signature has verified and no bytes were left over, so
    // dtls12_client_flight cannot work with an unsigned key.
    d->group = group;
    memcpy(d->peer_share, point.cur, n);
    d->peer_share_len = n;
    d->step = 3;
}

void dtls12_on_certificate_request(Dtls* d, const u8* body, u32 length) {
    QuicReader r = quic_rd_init(body, length);
    QuicReader types = quic_rd_vec(&r, QUIC_VEC_U8);
    QuicReader schemes = quic_rd_vec(&r, QUIC_VEC_U16);
    // The authority names are read only to get past them and to check the framing; their content
    // has no influence.
    quic_rd_vec(&r, QUIC_VEC_U16);
    if (r.error || quic_rd_remaining(&r)) {
        dtls_fail(d, "malformed CertificateRequest", DTLS_ALERT_DECODE_ERROR);
        return;
    }
    u32 ecdsa = 0;
    while (quic_rd_remaining(&types)) ecdsa |= quic_rd_u8(&types) == 64;
    // Our single certificate is ECDSA P-256, so both the certificate type and the signature scheme
    // must allow it.
    if (!ecdsa || !dtls_list_has_u16(schemes, DTLS_SIG_ECDSA_P256)) {
        dtls_fail(d, "server does not accept ECDSA P-256 certificates", DTLS_ALERT_HANDSHAKE_FAILURE);
        return;
    }
    // Makes dtls12_client_flight add the Certificate and the CertificateVerify.
    d->cert_requested = 1;
    d->step = 4;
}

static int dtls12_write_finished(Dtls* d, const char* label) {
    u8 hash[32];
    // Taken before the message is begun, so the hash covers everything up to this Finished but not
    // the Finished itself.
    dtls_transcript_hash(d, hash);
    QuicWriter w = dtls_flight_begin(d, DTLS_CT_HANDSHAKE, DTLS_MSG_FINISHED, 1, 12);
    u8* verify = quic_wr_reserve(&w, 12);
    if (verify) dtls12_prf(d->master_secret, 48, label, hash, 32, nullptr, 0, verify, 12);
    return dtls_flight_end(d, &w);
}

// Written in epoch 0 and under its own content type. It must stand right before the Finished,
// which is the first message in epoch 1.
static int dtls12_write_change_cipher_spec(Dtls* d) {
    QuicWriter w = dtls_flight_begin(d, DTLS_CT_CHANGE_CIPHER_SPEC, 0, 0, 1);
    quic_wr_u8(&w, 1);
    return dtls_flight_end(d, &w);
}

static int dtls12_finished_ok(const Dtls* d, const char* label, const u8* body, u32 length, const u8 hash[32]) {
    u8 expected[12];
    dtls12_prf(d->master_secret, 48, label, hash, 32, nullptr, 0, expected, 12);
    // The length test comes first, so that crypto_equal does not read past a body shorter than 12
    // bytes.
    return length == 12 && crypto_equal(expected, body, 12);
}

// Answers the server's flight with Certificate (when requested), ClientKeyExchange,
// CertificateVerify (when requested), ChangeCipherSpec and Finished. Key derivation sits in the
// middle, because it needs the transcript at exactly that point.
void dtls12_client_flight(Dtls* d, u64 now) {
    u8 shared[32];
    // Must come before the ClientKeyExchange is written: when the server chose P-256, this call
    // may be what creates the key pair whose public half is sent below.
    if (!dtls_ecdh(d, d->group, d->peer_share, d->peer_share_len, shared)) {
        dtls_fail(d, "server key share", DTLS_ALERT_ILLEGAL_PARAMETER);
        return;
    }
    dtls_flight_reset(d);
    if (d->cert_requested && !dtls_write_certificate(d, 0)) return;
    QuicWriter w = dtls_flight_begin(d, DTLS_CT_HANDSHAKE, DTLS_MSG_CLIENT_KEY_EXCHANGE, 0, 128);
    u32 key_len = d->group == DTLS_GROUP_X25519 ? 32 : 65;
    quic_wr_u8(&w, key_len);
    quic_wr_bytes(&w, d->group == DTLS_GROUP_X25519 ? d->x25519_public : d->p256_public, key_len);
    if (!dtls_flight_end(d, &w)) return;
    // The session hash has to include the ClientKeyExchange and nothing after it. Derived before
    // the message is finished, or after the CertificateVerify, the keys would not match the
    // server's.
    dtls12_derive_keys(d, shared);
    crypto_wipe(shared, 32);
    if (d->cert_requested) {
        u8 hash[32];
        // The signature covers the messages up to and including the ClientKeyExchange, the same
        // span the server gets as `transcript` when it checks it.
        dtls_transcript_hash(d, hash);
        w = dtls_flight_begin(d, DTLS_CT_HANDSHAKE, DTLS_MSG_CERTIFICATE_VERIFY, 0, 128);
        dtls_write_signature(d, &w, hash);
        if (!dtls_flight_end(d, &w)) return;
    }
    if (!dtls12_write_change_cipher_spec(d) || !dtls12_write_finished(d, "client finished")) return;
    dtls_flight_arm(d, now, 1);
    d->step = 5;
}

void dtls_handshake_complete(Dtls* d) {
    dtls_flight_done(d);
    d->step = DTLS_STEP_COMPLETE;
    d->state = DTLS_STATE_CONNECTED;
}

void dtls12_client_finished_check(Dtls* d, const u8* body, u32 length, const u8 transcript[32]) {
    if (!dtls12_finished_ok(d, "server finished", body, length, transcript)) {
        dtls_fail(d, "server Finished does not verify", DTLS_ALERT_DECRYPT_ERROR);
        return;
    }
    // A valid Finished also proves that the server received our last flight, so completing the
    // handshake ends its retransmission.
    dtls_handshake_complete(d);
}

void dtls12_on_client_key_exchange(Dtls* d, const u8* body, u32 length) {
    QuicReader r = quic_rd_init(body, length);
    QuicReader key = quic_rd_vec(&r, QUIC_VEC_U8);
    u8 shared[32];
    // The share is measured against the group chosen in dtls12_server_flight, so a key of the
    // wrong length is refused inside dtls_ecdh.
    if (r.error || quic_rd_remaining(&r) || !dtls_ecdh(d, d->group, key.cur, quic_rd_remaining(&key), shared)) {
        dtls_fail(d, "client key share", DTLS_ALERT_ILLEGAL_PARAMETER);
        return;
    }
    // Reads the running transcript, so this ClientKeyExchange must already be part of it when the
    // handler is called; the client derives at the same point.
    dtls12_derive_keys(d, shared);
    crypto_wipe(shared, 32);
    d->step = 14;
}

// `transcript` must be the hash from before this message was added, since the client signed it
// before writing the message.
void dtls12_on_certificate_verify(Dtls* d, const u8* body, u32 length, const u8 transcript[32]) {
    QuicReader r = quic_rd_init(body, length);
    if (!dtls_verify_signature(d, &r, transcript)) return;
    if (quic_rd_remaining(&r)) {
        dtls_fail(d, "malformed CertificateVerify", DTLS_ALERT_DECODE_ERROR);
        return;
    }
    d->step = 15;
}

void dtls12_server_finished(Dtls* d, const u8* body, u32 length, const u8 transcript[32], u64 now) {
    if (!dtls12_finished_ok(d, "client finished", body, length, transcript)) {
        dtls_fail(d, "client Finished does not verify", DTLS_ALERT_DECRYPT_ERROR);
        return;
    }
    dtls_flight_reset(d);
    // `transcript` is not reused for our own Finished. dtls12_write_finished takes a fresh hash,
    // which has to include the client's Finished that was just accepted.
    if (!dtls12_write_change_cipher_spec(d) || !dtls12_write_finished(d, "server finished")) return;
    // This is the last flight and no message answers it, so a timer would have nothing to stop it.
    // If it is lost, the client repeats its own flight and that brings this one out again.
    dtls_flight_arm(d, now, 0);
    // Set by hand, because dtls_handshake_complete would also call dtls_flight_done and drop the
    // flight before it was sent.
    d->step = DTLS_STEP_COMPLETE;
    d->state = DTLS_STATE_CONNECTED;
}

// The TLS 1.2 PRF with SHA-256. The chain value `a` starts as the HMAC of label and seeds; each
// output block is the HMAC of `a`, label and seeds, and `a` is then replaced by its own HMAC. The
// seed comes in two parts so that callers need not join two buffers; seed2 may be null when its
// length is 0.
void dtls12_prf(const u8* secret, u32 secret_len, const char* label, const u8* seed1, u32 seed1_len, const u8* seed2,
                u32 seed2_len, u8* out, u32 out_len) {
    u32 label_len = (u32)strlen(label);
    u8 a[32], block[32];
    HmacSha256 h;
    hmac_sha256_init(&h, secret, secret_len);
    hmac_sha256_update(&h, label, label_len);
    hmac_sha256_update(&h, seed1, seed1_len);
    if (seed2_len) hmac_sha256_update(&h, seed2, seed2_len);
    hmac_sha256_final(&h, a);
    for (u32 done = 0; done < out_len; done += 32) {
        hmac_sha256_init(&h, secret, secret_len);
        hmac_sha256_update(&h, a, 32);
        hmac_sha256_update(&h, label, label_len);
        hmac_sha256_update(&h, seed1, seed1_len);
        if (seed2_len) hmac_sha256_update(&h, seed2, seed2_len);
        hmac_sha256_final(&h, block);
        // The last block is cut to fit. The 88-byte key block takes 32, 32 and 24 bytes, the
        // master secret 32 and 16, and a Finished value the first 12 of a single block.
        u32 n = out_len - done < 32 ? out_len - done : 32;
        memcpy(out + done, block, n);
        hmac_sha256(secret, secret_len, a, 32, a);
    }
    crypto_wipe(a, 32);
    crypto_wipe(block, 32);
    crypto_wipe(&h, sizeof h);
}

// Turns the ECDH result into the master secret and then into the epoch 1 keys for both directions.
// `shared` stays with the caller, who wipes it.
void dtls12_derive_keys(Dtls* d, const u8 shared[32]) {
    // 88 bytes is the larger need, two ChaCha keys of 32 and two IVs of 12; AES takes only the
    // first 40. Clearing `iv` matters for AES, which fills 4 of its 12 bytes.
    u8 session_hash[32], block[88], iv[12] = {};
    dtls_transcript_hash(d, session_hash);
    dtls12_prf(shared, 32, "extended master secret", session_hash, 32, nullptr, 0, d->master_secret, 48);
    // Here the server random comes first, the reverse of the order in dtls12_key_exchange_digest.
    // Swapping the two gives different keys and the Finished messages no longer verify.
    dtls12_prf(d->master_secret, 48, "key expansion", d->server_random, 32, d->client_random, 32, block, sizeof block);
    // The block is laid out as client key, server key, client IV, server IV. These start at 0, 16,
    // 32 and 36 for AES and at 0, 32, 64 and 76 for ChaCha.
    u32 key_len = d->chacha ? 32 : 16, iv_len = d->chacha ? 12 : 4;
    const u8* client_key = block;
    const u8* server_key = block + key_len;
    const u8* client_iv = block + 2 * key_len;
    const u8* server_iv = client_iv + iv_len;
    u32 server = d->desc.is_server;
    // We write with our own side's key and IV and read with the peer's, so both ends slice the
    // block alike and only the assignment is mirrored.
    memcpy(iv, server ? server_iv : client_iv, iv_len);
    dtls_keys_set(&d->write, d->chacha, 1, server ? server_key : client_key, iv, nullptr);
    memcpy(iv, server ? client_iv : server_iv, iv_len);
    dtls_keys_set(&d->read, d->chacha, 1, server ? client_key : server_key, iv, nullptr);
    crypto_wipe(block, sizeof block);
    crypto_wipe(iv, sizeof iv);
}
