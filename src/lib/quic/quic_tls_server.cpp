// The TLS 1.3 handshake's server half: ClientHello parsing and decisions, HelloRetryRequest,
// ServerHello and the server flight.
#include <string.h>

#include "lib/crypto/chacha_x25519.h"
#include "lib/crypto/crypto_util.h"
#include "lib/crypto/mlkem.h"
#include "lib/crypto/p256.h"
#include "lib/memory.h"
#include "lib/quic/internal/quic_tls_internal.h"
#include "lib/quic/quic_packet.h"
#include "lib/thread_context.h"

// What one ClientHello offered; pointers into the message, valid for the call that parsed it.
struct QuicClientHello {
    // Both sides' preferences meet here: the parser stores the first of the server's configured
    // suites that the client also listed.
    u16 suite;  // 0: no common suite
    // Flags, not values: versions_ok means 0x0304 was listed, and the two sig flags mean 0x0403
    // and 0x0804 were.
    u32 versions_ok, cookie, sig_ecdsa, sig_rsa;
    QuicReader groups, shares, alpn;
    // Presence is tracked apart from content because an empty reader looks the same whether the
    // extension was missing or empty, and the two lead to different answers.
    u32 has_groups, has_shares, has_sigs, has_params, has_alpn;
    u16 share_group;  // the chosen share's group, 0 for none
    const u8* share;
    u32 share_len;
    u16 retry_group;  // with no usable share: the group to ask for, 0 for none
};

// Succeeds only when the extension holds exactly one length-prefixed list, not empty and of even
// byte length, with nothing after it.
static int quic_tls_u16_list(QuicReader* e, QuicReader* list) {
    *list = quic_rd_vec(e, QUIC_VEC_U16);
    u32 n = quic_rd_remaining(list);
    return !e->error && !quic_rd_remaining(e) && n && n % 2 == 0;
}

// The reader comes by value, so a search starts at the list's current position and leaves the
// caller's copy unmoved; the same list can be searched many times.
static int quic_tls_list_has(QuicReader list, u16 value) {
    while (quic_rd_remaining(&list))
        if (quic_rd_u16(&list) == value) return 1;
    return 0;
}

// Reads the extensions of a ClientHello into ch; 0 with the alert raised.
static int quic_tls_parse_extensions(QuicTls* tls, QuicReader* exts, QuicClientHello* ch) {
    // Remembers the types met so far, since TLS 1.3 forbids the same extension twice in one
    // message.
    QuicTlsExtSeen seen = {};
    while (quic_rd_remaining(exts)) {
        u16 type = quic_rd_u16(exts);
        QuicReader e = quic_rd_vec(exts, QUIC_VEC_U16);
        if (exts->error) return quic_tls_alert(tls, QUIC_ALERT_DECODE_ERROR);
        // Type 41 (pre_shared_key) must be the last extension, so bytes left in exts after it are
        // an error. In last place it matches no branch below and is ignored, like other unknown
        // types.
        if (quic_tls_ext_seen(&seen, type) || (type == 41 && quic_rd_remaining(exts)))
            return quic_tls_alert(tls, QUIC_ALERT_ILLEGAL_PARAMETER);
        int ok = 1;
        QuicReader list;
        if (type == 10) {
            ok = quic_tls_u16_list(&e, &ch->groups);
            ch->has_groups = 1;
        } else if (type == 13) {
            ok = quic_tls_u16_list(&e, &list);
            ch->has_sigs = 1;
            ch->sig_ecdsa = quic_tls_list_has(list, 0x0403);
            ch->sig_rsa = quic_tls_list_has(list, 0x0804);
        } else if (type == 16) {
            ch->alpn = quic_rd_vec(&e, QUIC_VEC_U16);
            ok = !e.error && !quic_rd_remaining(&e) && quic_rd_remaining(&ch->alpn);
            ch->has_alpn = 1;
        } else if (type == 43) {
            list = quic_rd_vec(&e, QUIC_VEC_U8);
            u32 n = quic_rd_remaining(&list);
            ok = !e.error && !quic_rd_remaining(&e) && n && n % 2 == 0;
            ch->versions_ok = quic_tls_list_has(list, 0x0304);
        } else if (type == 44) {
            // Only its presence matters. The retry request built here carries no cookie, so
            // quic_tls_recv_client_hello refuses a ClientHello that has one.
            ch->cookie = 1;
        } else if (type == 51) {
            ch->shares = quic_rd_vec(&e, QUIC_VEC_U16);
            // Unlike the other lists, this one may be empty: a client may send no shares to ask
            // for a retry, which quic_tls_pick_share then answers with a group.
            ok = !e.error && !quic_rd_remaining(&e);
            ch->has_shares = 1;
        } else if (type == 57) {
            u32 n = quic_rd_remaining(&e);
            // Returns without raising an alert here, so the callee must have recorded one when it
            // gives 0.
            if (!quic_tls_set_peer_params(tls, quic_rd_bytes(&e, n), n)) return 0;
            ch->has_params = 1;
        }
        if (!ok) return quic_tls_alert(tls, QUIC_ALERT_DECODE_ERROR);
    }
    return 1;
}

// The ClientHello's key shares: each checked, the one whose group comes first in our order
// chosen; without one, the retry group.
static int quic_tls_pick_share(QuicTls* tls, QuicClientHello* ch) {
    const QuicTlsConfig* c = &tls->config;
    // best is the index of the chosen group in the server's order, and group_count means none yet.
    // Later shares are compared only with indexes below it. With groups {0x11EC, 0x001D, 0x0017},
    // a 0x001D share sets best to 1, then a 0x11EC share sets it to 0 and wins; in the opposite
    // order the second share changes nothing.
    u32 best = c->group_count;
    u16 seen[16];
    u32 seen_count = 0;
    QuicReader shares = ch->shares;
    while (quic_rd_remaining(&shares)) {
        u16 group = quic_rd_u16(&shares);
        QuicReader key = quic_rd_vec(&shares, QUIC_VEC_U16);
        if (shares.error || !quic_rd_remaining(&key)) return quic_tls_alert(tls, QUIC_ALERT_DECODE_ERROR);
        bool repeated = false;
        for (u32 i = 0; i < seen_count; i++) repeated |= seen[i] == group;
        // A client may send one share per group, and only for groups it also listed as supported.
        // This needs ch->groups filled, which the caller makes sure of by testing has_groups
        // first.
        if (repeated || !quic_tls_list_has(ch->groups, group)) return quic_tls_alert(tls, QUIC_ALERT_ILLEGAL_PARAMETER);
        if (seen_count < 16) seen[seen_count++] = group;
        for (u32 i = 0; i < best; i++)
            if (c->groups[i] == group) {
                best = i;
                ch->share_group = group;
                // Points into the message without a copy. The length is recorded but not yet
                // matched to the group; quic_tls_recv_client_hello does that before the share is
                // used.
                ch->share = key.cur;
                ch->share_len = quic_rd_remaining(&key);
            }
    }
    if (ch->share_group) return 1;
    // No share fits, but a group may still be common: take the first of the server's groups in the
    // client's list. A client sending only an unknown share while listing 0x001D gets 0x001D here.
    for (u32 i = 0; i < c->group_count && !ch->retry_group; i++)
        if (quic_tls_list_has(ch->groups, c->groups[i])) ch->retry_group = c->groups[i];
    return ch->retry_group ? 1 : quic_tls_alert(tls, QUIC_ALERT_HANDSHAKE_FAILURE);
}

// Checks the fixed fields first, then the extensions, then what must be present, and picks the
// share last. A result of 1 means ch has a suite and either share_group or retry_group set.
static int quic_tls_parse_client_hello(QuicTls* tls, QuicReader* r, QuicClientHello* ch) {
    const QuicTlsConfig* c = &tls->config;
    *ch = {};
    // The version field is frozen at 0x0303 in TLS 1.3; the real version is in extension 43. A
    // read past the end also fails this comparison, so r->error tells a short message from a wrong
    // version.
    if (quic_rd_u16(r) != 0x0303)
        return quic_tls_alert(tls, r->error ? QUIC_ALERT_DECODE_ERROR : QUIC_ALERT_PROTOCOL_VERSION);
    const u8* random = quic_rd_bytes(r, 32);
    QuicReader sid = quic_rd_vec(r, QUIC_VEC_U8);
    QuicReader suites = quic_rd_vec(r, QUIC_VEC_U16);
    QuicReader compression = quic_rd_vec(r, QUIC_VEC_U8);
    QuicReader exts = quic_rd_vec(r, QUIC_VEC_U16);
    u32 suites_len = quic_rd_remaining(&suites);
    // One test covers all the reads above, so random and the sub-readers must not be used before
    // it. The limit of 32 also keeps the copy into tls->session_id within its array.
    if (r->error || quic_rd_remaining(r) || quic_rd_remaining(&sid) > 32 || !suites_len || suites_len % 2)
        return quic_tls_alert(tls, QUIC_ALERT_DECODE_ERROR);
    // TLS 1.3 allows just the null compression method: one byte, value 0.
    if (quic_rd_remaining(&compression) != 1 || compression.cur[0] != 0)
        return quic_tls_alert(tls, QUIC_ALERT_ILLEGAL_PARAMETER);
    // After a retry the random of the first ClientHello stays.
    if (!tls->retried) memcpy(tls->client_random, random, 32);
    tls->session_id_len = quic_rd_remaining(&sid);
    memcpy(tls->session_id, sid.cur, tls->session_id_len);
    // Server preference decides: with cipher_suites {0x1301, 0x1303}, a client listing 0x1303
    // first still gets 0x1301.
    for (u32 i = 0; i < c->cipher_suite_count && !ch->suite; i++)
        if (quic_tls_list_has(suites, c->cipher_suites[i])) ch->suite = c->cipher_suites[i];
    if (!quic_tls_parse_extensions(tls, &exts, ch)) return 0;
    // Tested before the suite, so a client without TLS 1.3 is told about the version and not about
    // a missing common suite.
    if (!ch->versions_ok) return quic_tls_alert(tls, QUIC_ALERT_PROTOCOL_VERSION);
    if (!ch->suite) return quic_tls_alert(tls, QUIC_ALERT_HANDSHAKE_FAILURE);
    if (!ch->has_groups || !ch->has_shares || !ch->has_sigs) return quic_tls_alert(tls, QUIC_ALERT_MISSING_EXTENSION);
    // The client must accept the signature scheme of the key that will sign; rsa_key wins over
    // ec_key here just as in quic_tls_send_server_flight.
    if (!(c->rsa_key ? ch->sig_rsa : ch->sig_ecdsa)) return quic_tls_alert(tls, QUIC_ALERT_HANDSHAKE_FAILURE);
    if (!ch->has_params) return quic_tls_alert(tls, QUIC_ALERT_MISSING_EXTENSION);
    if (!ch->has_alpn) return quic_tls_alert(tls, QUIC_ALERT_NO_APPLICATION_PROTOCOL);
    return quic_tls_pick_share(tls, ch);
}

// Walks the server's names in order and rescans the client's whole list for each, so the server's
// preference wins. alpn_index then points into config.alpn, where the server flight finds the name
// to send.
static int quic_tls_select_alpn(QuicTls* tls, QuicReader offered) {
    for (u32 i = 0; i < tls->config.alpn_count; i++) {
        QuicReader list = offered;
        while (quic_rd_remaining(&list)) {
            QuicReader name = quic_rd_vec(&list, QUIC_VEC_U8);
            u32 n = quic_rd_remaining(&name);
            if (list.error || !n) return quic_tls_alert(tls, QUIC_ALERT_DECODE_ERROR);
            if (n == tls->config.alpn[i].length && memcmp(name.cur, tls->config.alpn[i].name, n) == 0) {
                tls->alpn_index = (i32)i;
                return 1;
            }
        }
    }
    return quic_tls_alert(tls, QUIC_ALERT_NO_APPLICATION_PROTOCOL);
}

// ServerHello, or a HelloRetryRequest when share is null.
static int quic_tls_send_server_hello(QuicTls* tls, const u8* share, u32 share_len) {
    QuicWriter w = quic_tls_out_writer(tls, 0);
    quic_wr_u8(&w, 2);
    u8* msg_len = quic_tls_len_begin(&w, 3);
    quic_wr_u16(&w, 0x0303);
    u8 random[32];
    // Both messages have type 2; the fixed random is what tells the client that this is a retry
    // request.
    if (share)
        crypto_rng_fill(tls->rng, random, 32);
    else
        quic_tls_hrr_random(random);
    quic_wr_bytes(&w, random, 32);
    // TLS 1.3 requires the client's session id to be echoed unchanged.
    quic_wr_u8(&w, tls->session_id_len);
    quic_wr_bytes(&w, tls->session_id, tls->session_id_len);
    quic_wr_u16(&w, tls->cipher_suite);
    quic_wr_u8(&w, 0);
    u8* exts = quic_tls_len_begin(&w, 2);
    static const u8 version[] = {0x00, 0x2b, 0x00, 0x02, 0x03, 0x04};
    quic_wr_bytes(&w, version, sizeof version);
    quic_wr_u16(&w, 51);
    if (share) {
        // The extension body is group (2), length (2) and share: 36 bytes for a 32-byte x25519
        // share, 1124 for the 1120-byte hybrid one.
        quic_wr_u16(&w, share_len + 4);
        quic_wr_u16(&w, tls->group);
        quic_wr_u16(&w, share_len);
        quic_wr_bytes(&w, share, share_len);
    } else {
        // A retry request names only the wanted group, with no key length or key.
        quic_wr_u16(&w, 2);
        quic_wr_u16(&w, tls->group);
    }
    if (!quic_tls_fill_length(&w, exts, 2) || !quic_tls_fill_length(&w, msg_len, 3))
        return quic_tls_alert(tls, QUIC_ALERT_INTERNAL_ERROR);
    return quic_tls_commit(tls, 0, &w);
}

// Writes EncryptedExtensions, Certificate, CertificateVerify and Finished at level 1, each
// committed before the next is begun. Needs alpn_index chosen and the handshake secrets derived.
static int quic_tls_send_server_flight(QuicTls* tls) {
    const QuicTlsConfig* c = &tls->config;
    QuicWriter w = quic_tls_out_writer(tls, 1);
    const QuicTlsAlpn* alpn = &c->alpn[tls->alpn_index];
    quic_wr_u8(&w, 8);
    u8* ee_len = quic_tls_len_begin(&w, 3);
    u8* exts = quic_tls_len_begin(&w, 2);
    quic_wr_u16(&w, 16);
    // Three nested lengths: for a 2-byte name the extension is 5 bytes, the list 3 and the name 2.
    quic_wr_u16(&w, alpn->length + 3);
    quic_wr_u16(&w, alpn->length + 1);
    quic_wr_u8(&w, alpn->length);
    quic_wr_bytes(&w, alpn->name, alpn->length);
    quic_wr_u16(&w, 57);
    quic_wr_u16(&w, c->transport_params_len);
    quic_wr_bytes(&w, c->transport_params, c->transport_params_len);
    if (!quic_tls_fill_length(&w, exts, 2) || !quic_tls_fill_length(&w, ee_len, 3) || !quic_tls_commit(tls, 1, &w))
        return quic_tls_alert(tls, QUIC_ALERT_INTERNAL_ERROR);

    w = quic_tls_out_writer(tls, 1);
    quic_wr_u8(&w, 11);
    u8* cert_len = quic_tls_len_begin(&w, 3);
    // The certificate request context, empty because the server is not answering a request.
    quic_wr_u8(&w, 0);
    u8* list = quic_tls_len_begin(&w, 3);
    for (u32 i = 0; i < c->cert_count; i++) {
        quic_wr_u24(&w, c->certs[i].length);
        quic_wr_bytes(&w, c->certs[i].der, c->certs[i].length);
        // Each chain entry ends with its own extension list, empty here.
        quic_wr_u16(&w, 0);
    }
    if (!quic_tls_fill_length(&w, list, 3) || !quic_tls_fill_length(&w, cert_len, 3) || !quic_tls_commit(tls, 1, &w))
        return quic_tls_alert(tls, QUIC_ALERT_INTERNAL_ERROR);

    u8 hash[32], digest[32], sig[512];
    // CertificateVerify signs the transcript up to and including Certificate, so the hash has to
    // be taken after that commit and before the next message.
    quic_tls_transcript_hash(tls, hash);
    quic_tls_verify_digest("TLS 1.3, server CertificateVerify", hash, digest);
    u32 sig_len = 0;
    if (c->rsa_key) {
        sig_len = rsa_pss_sign(c->rsa_key, digest, tls->rng, sig, sizeof sig);
    } else if (c->ec_key) {
        u8 rs[64];
        // TLS carries ECDSA signatures as DER, so the raw 64-byte pair is converted.
        if (p256_sign(c->ec_key, digest, tls->rng, rs)) sig_len = p256_sig_to_der(rs, sig);
    }
    // A length of 0 stands for both a failed signature and a configuration with no key.
    if (!sig_len) return quic_tls_alert(tls, QUIC_ALERT_INTERNAL_ERROR);
    w = quic_tls_out_writer(tls, 1);
    quic_wr_u8(&w, 15);
    // The body is scheme (2), length (2) and signature, so a 256-byte RSA signature gives 260.
    quic_wr_u24(&w, 4 + sig_len);
    quic_wr_u16(&w, c->rsa_key ? 0x0804 : 0x0403);
    quic_wr_u16(&w, sig_len);
    quic_wr_bytes(&w, sig, sig_len);
    if (!quic_tls_commit(tls, 1, &w)) return 0;
    return quic_tls_send_finished(tls, 1);
}

// The server's side of the key agreement: its share into share, the shared secret into shared.
static int quic_tls_server_agree(QuicTls* tls, const QuicClientHello* ch, u8* share, u32* share_len, u8* shared,
                                 u32* shared_len) {
    u8 secret[32];
    int ok = 0;
    // Reads ch->share at fixed offsets, so the caller must have matched share_len to the group
    // before calling.
    if (tls->group == QUIC_GROUP_SECP256R1) {
        ok = p256_keygen(tls->rng, secret, share) && p256_ecdh(secret, ch->share, shared);
        *share_len = 65;
        *shared_len = 32;
    } else {
        const u8* peer_x25519 = ch->share;
        u32 off = 0;
        ok = 1;
        // The hybrid group joins two agreements, ML-KEM first: the client sends 1184 + 32 bytes,
        // the server answers 1088 + 32 = 1120, and the secret is 32 + 32 = 64. Plain x25519 uses
        // the same code below with off at 0.
        if (tls->group == QUIC_GROUP_X25519MLKEM768) {
            ok = mlkem768_encaps(tls->rng, ch->share, 1184, share, shared);
            peer_x25519 = ch->share + 1184;
            off = 32;
        }
        crypto_rng_fill(tls->rng, secret, 32);
        x25519_public_key(share + (off ? 1088 : 0), secret);
        ok = ok && x25519_shared(shared + off, secret, peer_x25519);
        *share_len = off ? 1120 : 32;
        *shared_len = off + 32;
    }
    // Runs on success and failure alike, so the ephemeral private key does not stay on the stack.
    crypto_wipe(secret, sizeof secret);
    return ok;
}

int quic_tls_recv_client_hello(QuicTls* tls, QuicReader* body, const u8* message, u32 message_len) {
    QuicClientHello ch;
    if (!quic_tls_parse_client_hello(tls, body, &ch)) return 0;
    if (ch.cookie) return quic_tls_alert(tls, QUIC_ALERT_ILLEGAL_PARAMETER);
    // The second ClientHello must keep the suite and bring a share of the group asked for. Without
    // a share, share_group is 0 and fails here too, so there is at most one retry.
    if (tls->retried && (ch.suite != tls->cipher_suite || ch.share_group != tls->group))
        return quic_tls_alert(tls, QUIC_ALERT_ILLEGAL_PARAMETER);
    if (!ch.share_group) {
        tls->cipher_suite = ch.suite;
        tls->group = ch.retry_group;
        tls->retried = 1;
        // The first ClientHello must be hashed before quic_tls_transcript_hrr, as TLS 1.3 puts its
        // hash in place of the message after a retry. State and level stay as they are, ready for
        // another ClientHello.
        sha256_update(&tls->transcript, message, message_len);
        quic_tls_transcript_hrr(tls);
        return quic_tls_send_server_hello(tls, nullptr, 0);
    }
    if (!quic_tls_select_alpn(tls, ch.alpn)) return 0;
    // Added only after parsing succeeds, and before ServerHello, to keep the transcript in wire
    // order.
    sha256_update(&tls->transcript, message, message_len);
    tls->cipher_suite = ch.suite;
    tls->group = ch.share_group;
    if (ch.share_len != quic_tls_share_len(ch.share_group, 0)) return quic_tls_alert(tls, QUIC_ALERT_ILLEGAL_PARAMETER);

    Arena* arena = temp_arena_get(nullptr);
    TempScope scope = temp_scope_begin(arena);
    u8* scratch = (u8*)arena_push(arena, 1216, 16, 0);  // server share (at most 1120) then the shared secret
    u8* shared = scratch + 1120;
    u32 share_len = 0, shared_len = 0;
    int ok = quic_tls_server_agree(tls, &ch, scratch, &share_len, shared, &shared_len);
    if (ok) ok = quic_tls_send_server_hello(tls, scratch, share_len);
    // The handshake secrets depend on the transcript through ServerHello, so this must follow the
    // send.
    if (ok) quic_tls_handshake_secrets(tls, shared, shared_len);
    // The shared secret lies in arena memory that is reused after the scope ends, so it is cleared
    // first, on failure too.
    crypto_wipe(scratch, 1216);
    temp_scope_end(scope);
    // Covers a failed key agreement; an alert already raised while sending ServerHello is kept,
    // since the first one wins.
    if (!ok) return quic_tls_alert(tls, QUIC_ALERT_ILLEGAL_PARAMETER);
    if (!quic_tls_send_server_flight(tls)) return 0;
    // Application secrets cover the transcript through the server's Finished, so they come after
    // the flight.
    quic_tls_application_secrets(tls);
    tls->state = QUIC_TLS_WAIT_CLIENT_FINISHED;
    tls->level = 1;
    return 1;
}
