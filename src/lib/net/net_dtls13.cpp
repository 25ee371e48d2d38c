// net_dtls13.cpp: the DTLS 1.3 side of the endpoint: the client's ServerHello and HelloRetryRequest
// handling, the server's first flight, the remaining steps to both Finished messages, the key
// schedule with the "dtls13" label prefix, epoch keys and KeyUpdate in both directions.
#include <string.h>

#include "lib/crypto/crypto_util.h"
#include "lib/crypto/hmac.h"
#include "lib/net/net_dtls.h"
#include "lib/quic/quic_packet.h"


// Peer messages are checked first, and only then do they move the connection state in Dtls: a
// failed check ends in dtls_fail and an early return, a good one advances step. The running
// transcript hash ties the pieces together, because traffic secrets, CertificateVerify and
// Finished each depend on its value at an exact point, so the order of hashing, writing and
// deriving matters throughout. Handshake keys use epoch 2 and come from the ECDH result;
// application keys start at epoch 3 and come from the handshake secret. Later KeyUpdates chain
// each new secret from the previous one, separately per direction.
static void dtls13_label(const u8 secret[32], const char* label, const u8* context, u32 context_len, u8* out,
                         u32 out_len) {
    quic_hkdf_expand_label("dtls13", secret, label, context, context_len, out, out_len);
}

// Expands one traffic secret into the record key, IV and record-number key for an epoch. The
// cipher sets the key length: 32 bytes for ChaCha20, 16 for AES-128, and the sn key has the same
// length as the record key.
void dtls13_traffic_keys(DtlsKeys* keys, u32 chacha, u64 epoch, const u8 secret[32]) {
    u32 key_len = chacha ? 32 : 16;
    u8 key[32], iv[12], sn[32];
    dtls13_label(secret, "key", nullptr, 0, key, key_len);
    dtls13_label(secret, "iv", nullptr, 0, iv, 12);
    dtls13_label(secret, "sn", nullptr, 0, sn, key_len);
    dtls_keys_set(keys, chacha, epoch, key, iv, sn);
    // The secret is kept beside the keys because the next KeyUpdate generation is derived from it,
    // not from the record key.
    memcpy(keys->secret, secret, 32);
    crypto_wipe(key, sizeof key);
    crypto_wipe(iv, sizeof iv);
    crypto_wipe(sn, sizeof sn);
}

// One step of the KeyUpdate chain. It runs one way, so a later secret does not reveal earlier
// ones.
static void dtls13_next_secret(const u8 secret[32], u8 out[32]) {
    dtls13_label(secret, "traffic upd", nullptr, 0, out, 32);
}

// Produces the salt that links one extract stage of the key schedule to the next; its context is
// the hash of zero bytes, not the running transcript.
static void dtls13_derived(const u8 secret[32], u8 out[32]) {
    u8 empty_hash[32];
    sha256(nullptr, 0, empty_hash);
    dtls13_label(secret, "derived", empty_hash, 32, out, 32);
}

// The transcript hash is read at call time, so call this once the transcript reaches through
// ServerHello and before a later message joins it; otherwise the two sides derive different keys.
void dtls13_handshake_secrets(Dtls* d, const u8 shared[32]) {
    u8 zeros[32] = {}, early[32], salt[32], hash[32];
    hkdf_extract(zeros, 32, zeros, 32, early);
    dtls13_derived(early, salt);
    hkdf_extract(salt, 32, shared, 32, d->handshake_secret);
    dtls_transcript_hash(d, hash);
    dtls13_label(d->handshake_secret, "c hs traffic", hash, 32, d->client_hs_secret, 32);
    dtls13_label(d->handshake_secret, "s hs traffic", hash, 32, d->server_hs_secret, 32);
    u32 server = d->desc.is_server;
    // Each side writes with the secret named after its own role and reads with the other, so the
    // client's hs_write matches the server's hs_read.
    dtls13_traffic_keys(&d->hs_write, d->chacha, 2, server ? d->server_hs_secret : d->client_hs_secret);
    dtls13_traffic_keys(&d->hs_read, d->chacha, 2, server ? d->client_hs_secret : d->server_hs_secret);
    crypto_wipe(early, 32);
    crypto_wipe(salt, 32);
}

// Needs handshake_secret to be set already. The transcript must end at the server's Finished; the
// client's later Certificate, CertificateVerify and Finished must not be in it.
void dtls13_application_secrets(Dtls* d, const u8 transcript[32]) {
    u8 zeros[32] = {}, salt[32], master[32], client[32], server[32], next[32];
    dtls13_derived(d->handshake_secret, salt);
    hkdf_extract(salt, 32, zeros, 32, master);
    dtls13_label(master, "c ap traffic", transcript, 32, client, 32);
    dtls13_label(master, "s ap traffic", transcript, 32, server, 32);
    u32 is_server = d->desc.is_server;
    const u8* own = is_server ? server : client;
    const u8* peer = is_server ? client : server;
    dtls13_traffic_keys(&d->write, d->chacha, 3, own);
    dtls13_traffic_keys(&d->read, d->chacha, 3, peer);
    // The read keys for epoch 4 are prepared ahead of time, so next_read holds the generation
    // after read from the start; dtls13_read_epoch_advance relies on that.
    dtls13_next_secret(peer, next);
    dtls13_traffic_keys(&d->next_read, d->chacha, 4, next);
    crypto_wipe(salt, 32);
    crypto_wipe(master, 32);
    crypto_wipe(client, 32);
    crypto_wipe(server, 32);
    crypto_wipe(next, 32);
}

// After a HelloRetryRequest the first ClientHello is replaced in the transcript by a synthetic
// message: a 4-byte header with length 32, then the hash so far, 36 bytes in total. It must run
// while the transcript holds only that ClientHello, before the HelloRetryRequest is added.
void dtls13_transcript_to_message_hash(Dtls* d) {
    u8 hash[32];
    sha256_final(&d->transcript13, hash);
    sha256_init(&d->transcript13);
    const u8 header[4] = {DTLS_MSG_MESSAGE_HASH, 0, 0, 32};
    sha256_update(&d->transcript13, header, 4);
    sha256_update(&d->transcript13, hash, 32);
}

// The server argument names the signer, not the local side. The hashed input is 64 spaces, the
// context string with its terminating NUL, and the transcript hash: 64 + 34 + 32 = 130 bytes for
// either role.
void dtls_cert_verify_digest(const u8 transcript[32], u32 server, u8 out[32]) {
    u8 spaces[64];
    memset(spaces, 0x20, sizeof spaces);
    const char* context = server ? "TLS 1.3, server CertificateVerify" : "TLS 1.3, client CertificateVerify";
    Sha256 h;
    sha256_init(&h);
    sha256_update(&h, spaces, 64);
    // The + 1 takes in the string's NUL, which the standard requires as the separator byte.
    sha256_update(&h, context, strlen(context) + 1);
    sha256_update(&h, transcript, 32);
    sha256_final(&h, out);
}

// The HMAC key comes from the sender's handshake traffic secret, so the caller has to choose the
// secret of whichever side sends the Finished.
static void dtls13_finished_value(const u8 traffic_secret[32], const u8 transcript[32], u8 out[32]) {
    u8 key[32];
    dtls13_label(traffic_secret, "finished", nullptr, 0, key, 32);
    hmac_sha256(key, 32, transcript, 32, out);
    crypto_wipe(key, 32);
}

// The group whose key share the client puts in its ClientHello. A group fixed by a
// HelloRetryRequest wins; otherwise X25519 is preferred, so groups 3 gives X25519 and groups 2
// gives P-256.
static u16 dtls13_own_group(const Dtls* d) {
    if (d->retry_group) return d->retry_group;
    return (d->desc.groups & 1) ? DTLS_GROUP_X25519 : DTLS_GROUP_P256;
}

void dtls13_on_server_hello(Dtls* d, const DtlsServerHello* sh, const u8* body, u32 length, u64 now) {
    const char* text = nullptr;
    // A HelloRetryRequest is a ServerHello carrying one fixed random value, so this comparison
    // alone decides which of the two paths follows.
    u32 hrr = memcmp(sh->random, dtls_hrr_random, 32) == 0;
    if (!(d->desc.versions & 2)) {
        text = "DTLS 1.3 ServerHello to a client that did not offer it";
    } else if (sh->session_id_len) {
        text = "DTLS 1.3 ServerHello echoes a session id we did not send";
    } else if (sh->suite != DTLS_SUITE13_AES && sh->suite != DTLS_SUITE13_CHACHA) {
        text = "DTLS 1.3 ServerHello picked a cipher suite we did not offer";
    } else if (!hrr && !sh->has_share) {
        text = "DTLS 1.3 ServerHello without a key share";
    } else if (d->retried && sh->suite != d->suite) {
        text = "DTLS 1.3 ServerHello suite differs from its HelloRetryRequest's";
    }
    if (text) {
        dtls_fail(d, text, DTLS_ALERT_ILLEGAL_PARAMETER);
        return;
    }
    d->version = DTLS_V13;
    d->suite = sh->suite;
    d->chacha = sh->suite == DTLS_SUITE13_CHACHA;
    if (hrr) {
        u16 first = dtls13_own_group(d);
        // Only one retry is followed; a second HelloRetryRequest finds retried set and is refused.
        u32 followable = !d->retried;
        if (followable && sh->has_share) {
            u32 enabled = (sh->share_group == DTLS_GROUP_X25519 && (d->desc.groups & 1)) ||
                          (sh->share_group == DTLS_GROUP_P256 && (d->desc.groups & 2));
            // The request must name a group without key data, and the group must be enabled and
            // different from the one already sent. With groups 3 the first share was X25519, so a
            // request for P-256 is followed and one for X25519 is refused.
            followable = !sh->share && enabled && sh->share_group != first;
        } else if (followable) {
            // With no group named, a cookie is the only thing that could change the second
            // ClientHello, so a request with neither is refused.
            followable = sh->has_cookie;
        }
        if (!followable) {
            dtls_fail(d, "HelloRetryRequest we cannot follow", DTLS_ALERT_ILLEGAL_PARAMETER);
            return;
        }
        // A cookie-only retry pins the first group, so the later ServerHello is still checked
        // against the share that was sent.
        d->retry_group = sh->has_share ? sh->share_group : first;
        d->stats.restarts++;
        d->retried = 1;
        if (sh->has_cookie) {
            // The upper limit keeps the length within the u8 that stores it.
            if (sh->cookie_len < 1 || sh->cookie_len > 255) {
                dtls_fail(d, "HelloRetryRequest cookie", DTLS_ALERT_DECODE_ERROR);
                return;
            }
            memcpy(d->cookie, sh->cookie, sh->cookie_len);
            d->cookie_len = (u8)sh->cookie_len;
        } else {
            d->cookie_len = 0;
        }
        if (d->retry_group == DTLS_GROUP_P256 && !dtls_p256_ready(d)) return;
        // Order matters: the first ClientHello is collapsed to its hash, then the
        // HelloRetryRequest is added, and only then is the second ClientHello built.
        dtls13_transcript_to_message_hash(d);
        dtls_transcript_add(d, DTLS_MSG_SERVER_HELLO, 0, body, length);
        dtls_client_hello(d, now);
        return;
    }
    u8 shared[32];
    // The group is compared first, so the server's key is only combined with a share of the group
    // this client offered.
    if (sh->share_group != dtls13_own_group(d) || !dtls_ecdh(d, sh->share_group, sh->share, sh->share_len, shared)) {
        dtls_fail(d, "server key share", DTLS_ALERT_ILLEGAL_PARAMETER);
        return;
    }
    d->group = sh->share_group;
    memcpy(d->server_random, sh->random, 32);
    dtls13_handshake_secrets(d, shared);
    crypto_wipe(shared, 32);
    d->step = 6;
}

// The body has to be exactly one extension block. Supported groups (10) is informational and
// skipped, use_srtp (14) is accepted once, and another code or a repeat of 14 ends the handshake.
void dtls13_on_encrypted_extensions(Dtls* d, const u8* body, u32 length) {
    QuicReader r = quic_rd_init(body, length);
    QuicReader extensions = quic_rd_vec(&r, QUIC_VEC_U16);
    u32 malformed = r.error || quic_rd_remaining(&r), srtp_seen = 0;
    while (!malformed && quic_rd_remaining(&extensions)) {
        u16 code = quic_rd_u16(&extensions);
        QuicReader e = quic_rd_vec(&extensions, QUIC_VEC_U16);
        if (extensions.error) {
            malformed = 1;
            break;
        }
        if (code == 10) continue;
        if (code != 14 || srtp_seen) {
            dtls_fail(d, "EncryptedExtensions carries one we did not offer", DTLS_ALERT_UNSUPPORTED_EXTENSION);
            return;
        }
        srtp_seen = 1;
        QuicReader profiles = quic_rd_vec(&e, QUIC_VEC_U16);
        QuicReader mki = quic_rd_vec(&e, QUIC_VEC_U8);
        // The server must select exactly one profile. A list of another size becomes 0, which
        // matches neither accepted profile and so counts as malformed.
        u16 profile = quic_rd_remaining(&profiles) == 2 ? quic_rd_u16(&profiles) : 0;
        if (e.error || quic_rd_remaining(&e) || quic_rd_remaining(&mki) ||
            (profile != DTLS_SRTP_AEAD_AES_128_GCM && profile != DTLS_SRTP_AES128_CM_SHA1_80)) {
            malformed = 1;
            break;
        }
        d->srtp_profile = profile;
    }
    if (malformed) {
        dtls_fail(d, "malformed EncryptedExtensions", DTLS_ALERT_DECODE_ERROR);
        return;
    }
    d->step = 7;
}

// Extensions other than signature_algorithms (13) are skipped. If 13 is absent, ecdsa stays 0 and
// the handshake fails, since the only signature this client can offer is ECDSA P-256.
void dtls13_on_certificate_request(Dtls* d, const u8* body, u32 length) {
    QuicReader r = quic_rd_init(body, length);
    QuicReader context = quic_rd_vec(&r, QUIC_VEC_U8);
    QuicReader extensions = quic_rd_vec(&r, QUIC_VEC_U16);
    u32 ecdsa = 0;
    while (!extensions.error && quic_rd_remaining(&extensions)) {
        u16 code = quic_rd_u16(&extensions);
        QuicReader e = quic_rd_vec(&extensions, QUIC_VEC_U16);
        if (code != 13) continue;
        QuicReader schemes = quic_rd_vec(&e, QUIC_VEC_U16);
        // Setting the outer reader's error stops the loop and sends a bad inner list to the same
        // decode failure as a bad outer one.
        if (e.error || quic_rd_remaining(&e)) extensions.error = 1;
        ecdsa |= (u32)dtls_list_has_u16(schemes, DTLS_SIG_ECDSA_P256);
    }
    if (r.error || extensions.error || quic_rd_remaining(&r)) {
        dtls_fail(d, "malformed CertificateRequest", DTLS_ALERT_DECODE_ERROR);
        return;
    }
    if (!ecdsa) {
        dtls_fail(d, "server does not accept ECDSA P-256 certificates", DTLS_ALERT_HANDSHAKE_FAILURE);
        return;
    }
    // The context came from a vector with an 8-bit length, so it is at most 255 bytes and the cast
    // loses nothing.
    d->cert_context_len = (u8)quic_rd_remaining(&context);
    memcpy(d->cert_context, context.cur, d->cert_context_len);
    d->cert_requested = 1;
    d->step = 8;
}

// Used by both roles. The signer is the peer, hence the negated is_server, and the transcript
// passed in must stop before this message, because the peer signed before it existed.
void dtls13_on_certificate_verify(Dtls* d, const u8* body, u32 length, const u8 transcript[32]) {
    u8 digest[32];
    dtls_cert_verify_digest(transcript, !d->desc.is_server, digest);
    QuicReader r = quic_rd_init(body, length);
    if (!dtls_verify_signature(d, &r, digest)) return;
    if (quic_rd_remaining(&r)) {
        dtls_fail(d, "malformed CertificateVerify", DTLS_ALERT_DECODE_ERROR);
        return;
    }
    // Incremented rather than set to a number, because client and server reach this point at
    // different steps.
    d->step++;
}

static int dtls13_write_certificate_verify(Dtls* d) {
    u8 hash[32], digest[32];
    // The hash is taken before the message is begun, so the signature covers the flight up to and
    // including Certificate.
    dtls_transcript_hash(d, hash);
    dtls_cert_verify_digest(hash, d->desc.is_server, digest);
    QuicWriter w = dtls_flight_begin(d, DTLS_CT_HANDSHAKE, DTLS_MSG_CERTIFICATE_VERIFY, 2, 128);
    dtls_write_signature(d, &w, digest);
    return dtls_flight_end(d, &w);
}

// Covers the transcript before this Finished and is keyed with the local side's own handshake
// secret; the peer recomputes the same value in dtls13_finished_ok.
static int dtls13_write_finished(Dtls* d) {
    u8 hash[32];
    dtls_transcript_hash(d, hash);
    QuicWriter w = dtls_flight_begin(d, DTLS_CT_HANDSHAKE, DTLS_MSG_FINISHED, 2, 32);
    u8* verify = quic_wr_reserve(&w, 32);
    if (verify) dtls13_finished_value(d->desc.is_server ? d->server_hs_secret : d->client_hs_secret, hash, verify);
    return dtls_flight_end(d, &w);
}

static int dtls13_finished_ok(const u8 secret[32], const u8* body, u32 length, const u8 transcript[32]) {
    u8 expected[32];
    dtls13_finished_value(secret, transcript, expected);
    // The length test comes first so that a short body is never compared over 32 bytes.
    return length == 32 && crypto_equal(expected, body, 32);
}

// The transcript argument is the hash before the server's Finished, which is what that message
// authenticates; the hash taken afterwards is a separate one used for the application keys.
void dtls13_client_finished(Dtls* d, const u8* body, u32 length, const u8 transcript[32], u64 now) {
    if (!dtls13_finished_ok(d->server_hs_secret, body, length, transcript)) {
        dtls_fail(d, "server Finished does not verify", DTLS_ALERT_DECRYPT_ERROR);
        return;
    }
    u8 hash[32];
    dtls_transcript_hash(d, hash);
    // Must happen before the client's own messages are written, since those would change the
    // transcript that the server used for the same secrets.
    dtls13_application_secrets(d, hash);
    dtls_flight_reset(d);
    // A certificate and its proof are sent only if the server asked, and both come before Finished
    // so that Finished covers them.
    if (d->cert_requested && (!dtls_write_certificate(d, 2) || !dtls13_write_certificate_verify(d))) return;
    if (!dtls13_write_finished(d)) return;
    dtls_flight_arm(d, now, 1);
    d->step = DTLS_STEP_COMPLETE;
    d->state = DTLS_STATE_CONNECTED;
}

void dtls13_server_finished_check(Dtls* d, const u8* body, u32 length, const u8 transcript[32]) {
    if (!dtls13_finished_ok(d->client_hs_secret, body, length, transcript)) {
        dtls_fail(d, "client Finished does not verify", DTLS_ALERT_DECRYPT_ERROR);
        return;
    }
    dtls_handshake_complete(d);
    // The server has no further handshake message to send that would imply receipt, so an explicit
    // ACK tells the client it can stop retransmitting its last flight.
    d->ack_pending = 1;
}

// Handles both the first ClientHello and the one after a retry, with retried telling them apart.
// It ends in a failure, a HelloRetryRequest, or the full flight from ServerHello to Finished.
void dtls13_server_flight(Dtls* d, u16 message_seq, const DtlsClientHello* ch, u16 suite, u64 now) {
    if (ch->cookie_len) {
        dtls_fail(d, "DTLS 1.3 ClientHello with a legacy cookie", DTLS_ALERT_ILLEGAL_PARAMETER);
        return;
    }
    if (!ch->has_signatures || !dtls_list_has_u16(ch->signature_schemes, DTLS_SIG_ECDSA_P256)) {
        dtls_fail(d, "client cannot verify ECDSA P-256", DTLS_ALERT_HANDSHAKE_FAILURE);
        return;
    }
    QuicReader shares = ch->shares;
    u16 group = 0;
    const u8* share = nullptr;
    u32 share_len = 0;
    // X25519 wins wherever it stands in the list: P-256 is taken only while X25519 has not been
    // seen, and a later X25519 replaces it. Groups that are not enabled are passed over. The
    // chosen share points into the received message and is not copied here.
    while (ch->has_shares && !shares.error && quic_rd_remaining(&shares)) {
        u16 g = quic_rd_u16(&shares);
        QuicReader key = quic_rd_vec(&shares, QUIC_VEC_U16);
        if (shares.error) break;
        if ((g == DTLS_GROUP_X25519 && (d->desc.groups & 1)) ||
            (g == DTLS_GROUP_P256 && (d->desc.groups & 2) && group != DTLS_GROUP_X25519)) {
            group = g;
            share = key.cur;
            share_len = quic_rd_remaining(&key);
        }
    }
    if (shares.error) {
        dtls_fail(d, "malformed key_share", DTLS_ALERT_DECODE_ERROR);
        return;
    }
    d->version = DTLS_V13;
    d->suite = suite;
    d->chacha = suite == DTLS_SUITE13_CHACHA;
    // The reply takes its message number from the ClientHello: the first one, 0, gets a
    // HelloRetryRequest numbered 0, and the second, 1, gets a ServerHello numbered 1.
    d->send_seq = message_seq;
    if (!group) {
        u16 pick = ch->has_groups ? dtls_pick_group(d, ch->groups) : 0;
        // A client that was already asked for a group and still sent no usable share has broken
        // the protocol; on a first ClientHello it merely means the two sides share no group. The
        // alert differs accordingly.
        if (d->retried || !pick) {
            dtls_fail(d, "no common key share group",
                      d->retried ? DTLS_ALERT_ILLEGAL_PARAMETER : DTLS_ALERT_HANDSHAKE_FAILURE);
            return;
        }
        if (pick == DTLS_GROUP_P256 && !dtls_p256_ready(d)) return;
        d->stats.restarts++;
        d->retried = 1;
        d->retry_group = pick;
        dtls13_transcript_to_message_hash(d);
        dtls_flight_reset(d);
        QuicWriter w = dtls_flight_begin(d, DTLS_CT_HANDSHAKE, DTLS_MSG_SERVER_HELLO, 0, 128);
        // The version field stays at DTLS 1.2 for compatibility; the real version is carried in
        // supported_versions (43) below.
        quic_wr_u16(&w, DTLS_V12);
        quic_wr_bytes(&w, dtls_hrr_random, 32);
        quic_wr_u8(&w, ch->session_id_len);
        quic_wr_bytes(&w, ch->session_id, ch->session_id_len);
        quic_wr_u16(&w, suite);
        quic_wr_u8(&w, 0);
        // Two extensions of 6 bytes each: type, length and a 2-byte value. The key_share (51) here
        // holds only the wanted group, with no key.
        quic_wr_u16(&w, 12);
        quic_wr_u16(&w, 43);
        quic_wr_u16(&w, 2);
        quic_wr_u16(&w, DTLS_V13);
        quic_wr_u16(&w, 51);
        quic_wr_u16(&w, 2);
        quic_wr_u16(&w, pick);
        if (dtls_flight_end(d, &w)) dtls_flight_arm(d, now, 0);
        return;
    }
    u8 shared[32];
    // After a retry only the requested group will do, even if the client sent another enabled one.
    if (d->retried && group != d->retry_group) {
        dtls_fail(d, "second ClientHello lacks the requested key share", DTLS_ALERT_ILLEGAL_PARAMETER);
        return;
    }
    if (!dtls_ecdh(d, group, share, share_len, shared)) {
        dtls_fail(d, "client key share", DTLS_ALERT_ILLEGAL_PARAMETER);
        return;
    }
    d->group = group;
    crypto_rng_fill(d->desc.rng, d->server_random, 32);
    dtls_flight_reset(d);
    QuicWriter w = dtls_flight_begin(d, DTLS_CT_HANDSHAKE, DTLS_MSG_SERVER_HELLO, 0, 256);
    quic_wr_u16(&w, DTLS_V12);
    quic_wr_bytes(&w, d->server_random, 32);
    quic_wr_u8(&w, ch->session_id_len);
    quic_wr_bytes(&w, ch->session_id, ch->session_id_len);
    quic_wr_u16(&w, suite);
    quic_wr_u8(&w, 0);
    u32 key_len = group == DTLS_GROUP_X25519 ? 32 : 65;
    // supported_versions takes 6 bytes, and key_share takes 8 bytes of type, length, group and key
    // length plus the key: 46 in total for X25519, 79 for a 65-byte P-256 point.
    quic_wr_u16(&w, 6 + 8 + key_len);
    quic_wr_u16(&w, 43);
    quic_wr_u16(&w, 2);
    quic_wr_u16(&w, DTLS_V13);
    quic_wr_u16(&w, 51);
    quic_wr_u16(&w, 4 + key_len);
    quic_wr_u16(&w, group);
    quic_wr_u16(&w, key_len);
    quic_wr_bytes(&w, group == DTLS_GROUP_X25519 ? d->x25519_public : d->p256_public, key_len);
    if (!dtls_flight_end(d, &w)) return;
    // ServerHello has to be finished first because its bytes feed the secrets, and the messages
    // that follow need the epoch 2 keys made here.
    dtls13_handshake_secrets(d, shared);
    crypto_wipe(shared, 32);
    w = dtls_flight_begin(d, DTLS_CT_HANDSHAKE, DTLS_MSG_ENCRYPTED_EXTENSIONS, 2, 16);
    if (ch->srtp_profile) {
        // 9 is the 4-byte extension header plus 5 bytes of body: a 2-byte list length, one 2-byte
        // profile and an empty MKI. With no profile the block is still sent, with length 0.
        quic_wr_u16(&w, 9);
        quic_wr_u16(&w, 14);
        quic_wr_u16(&w, 5);
        quic_wr_u16(&w, 2);
        quic_wr_u16(&w, ch->srtp_profile);
        quic_wr_u8(&w, 0);
        d->srtp_profile = ch->srtp_profile;
    } else {
        quic_wr_u16(&w, 0);
    }
    if (!dtls_flight_end(d, &w)) return;
    w = dtls_flight_begin(d, DTLS_CT_HANDSHAKE, DTLS_MSG_CERTIFICATE_REQUEST, 2, 16);
    // The request context is empty. The 8 bytes of extensions are one signature_algorithms entry:
    // a 4-byte header, a 2-byte list length and a single scheme.
    quic_wr_u8(&w, 0);
    quic_wr_u16(&w, 8);
    quic_wr_u16(&w, 13);
    quic_wr_u16(&w, 4);
    quic_wr_u16(&w, 2);
    quic_wr_u16(&w, DTLS_SIG_ECDSA_P256);
    if (!dtls_flight_end(d, &w) || !dtls_write_certificate(d, 2) || !dtls13_write_certificate_verify(d) ||
        !dtls13_write_finished(d)) {
        return;
    }
    u8 hash[32];
    // Taken after the server's own Finished, the same point at which the client hashes in
    // dtls13_client_finished.
    dtls_transcript_hash(d, hash);
    dtls13_application_secrets(d, hash);
    d->step = 16;
    dtls_flight_arm(d, now, 1);
}

// Does nothing unless the connection is an established DTLS 1.3 one with no update of its own
// outstanding.
void dtls13_start_key_update(Dtls* d, u64 now) {
    if (d->version != DTLS_V13 || d->state != DTLS_STATE_CONNECTED || d->key_update_in_flight) return;
    // Starting an update resets the flight, so while messages are still held there the request is
    // only noted in key_update_pending.
    if (d->message_count) {
        d->key_update_pending = 1;
        return;
    }
    d->key_update_pending = 0;
    dtls_flight_reset(d);
    // The message goes out under the current write epoch, and the write keys do not change here;
    // dtls13_write_epoch_advance does that as a separate step.
    QuicWriter w = dtls_flight_begin(d, DTLS_CT_HANDSHAKE, DTLS_MSG_KEY_UPDATE, d->write.epoch, 1);
    // 0 means the peer is not asked to update its own sending keys in return.
    quic_wr_u8(&w, 0);
    if (!dtls_flight_end(d, &w)) return;
    dtls_flight_arm(d, now, 1);
    d->key_update_in_flight = 1;
}

// Moves sending to the next generation, for example from epoch 3 to 4. The new secret replaces the
// old one inside write, so each call advances exactly one step.
void dtls13_write_epoch_advance(Dtls* d) {
    u8 next[32];
    dtls13_next_secret(d->write.secret, next);
    dtls13_traffic_keys(&d->write, d->chacha, d->write.epoch + 1, next);
    crypto_wipe(next, 32);
    d->stats.key_updates++;
}

void dtls13_read_epoch_advance(Dtls* d) {
    u8 next[32];
    // The copies must run in this order or the old read keys are lost. Going from 3 to 4,
    // prev_read keeps epoch 3, read takes the prepared epoch 4, and next_read is rebuilt for epoch
    // 5.
    d->prev_read = d->read;
    d->read = d->next_read;
    dtls13_next_secret(d->read.secret, next);
    dtls13_traffic_keys(&d->next_read, d->chacha, d->read.epoch + 1, next);
    crypto_wipe(next, 32);
    // Handshake read keys are kept through epoch 3 and wiped from epoch 4 on, when the peer has
    // moved well past its handshake flight.
    if (d->read.epoch > 3) dtls_keys_wipe(&d->hs_read);
    d->stats.key_updates++;
}

void dtls13_on_post_handshake(Dtls* d, u8 msg_type, const u8* body, u32 length, u64 epoch, u64 now) {
    if (d->version != DTLS_V13) return;
    // Epochs up to 2 belong to the handshake, so a message here must have arrived under
    // application keys, epoch 3 or later.
    if (epoch <= 2) {
        dtls_fail(d, "post-handshake message outside the application epoch", DTLS_ALERT_UNEXPECTED_MESSAGE);
        return;
    }
    // Session tickets are accepted and ignored; nothing is stored for resumption.
    if (msg_type == DTLS_MSG_NEW_SESSION_TICKET) return;
    if (msg_type != DTLS_MSG_KEY_UPDATE) {
        dtls_fail(d, "unexpected post-handshake message", DTLS_ALERT_UNEXPECTED_MESSAGE);
        return;
    }
    if (length != 1 || body[0] > 1) {
        dtls_fail(d, "malformed KeyUpdate", DTLS_ALERT_DECODE_ERROR);
        return;
    }
    // Only a KeyUpdate from the current read epoch advances the keys. A retransmitted copy from
    // epoch 3 that arrives when read is already at 4 changes nothing, so a duplicate cannot skip a
    // generation.
    if (epoch == d->read.epoch) dtls13_read_epoch_advance(d);
    // A value of 1 asks this side to update too. If an update is already in flight, it serves as
    // the answer and no second one is started.
    if (body[0] == 1 && !d->key_update_in_flight) dtls13_start_key_update(d, now);
}
