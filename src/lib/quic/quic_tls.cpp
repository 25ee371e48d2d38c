// The TLS 1.3 handshake: set-up, intake and dispatch of handshake messages, and the client half.
#include "lib/quic/quic_tls.h"

#include <string.h>

#include "lib/crypto/chacha_x25519.h"
#include "lib/crypto/crypto_util.h"
#include "lib/crypto/mlkem.h"
#include "lib/crypto/p256.h"
#include "lib/quic/internal/quic_tls_internal.h"
#include "lib/quic/quic_packet.h"
#include "lib/quic/quic_x509.h"

// ---- shared pieces ----

int quic_tls_alert(QuicTls* tls, u8 alert) {
    // The first alert sticks, so a later failure cannot hide the cause. The fixed 0 lets callers
    // write "return quic_tls_alert(...)" as their failure result.
    if (!tls->alert) tls->alert = alert;
    return 0;
}

// The writer starts at the free tail of the level's buffer, behind what is already counted there.
// A level without a buffer yields a writer already in error, so the failure surfaces in
// quic_tls_commit and not as a write through null.
QuicWriter quic_tls_out_writer(QuicTls* tls, i32 level) {
    QuicTlsBuf* b = &tls->out[level];
    QuicWriter w;
    quic_wr_init(&w, b->data ? b->data + b->len : nullptr, b->data ? b->cap - b->len : 0);
    if (!b->data) w.error = 1;
    return w;
}

// Until this call a message is only bytes beyond `len`: neither sent nor hashed. Giving up before
// commit therefore leaves the buffer length and the transcript as they were.
int quic_tls_commit(QuicTls* tls, i32 level, QuicWriter* w) {
    if (w->error) return quic_tls_alert(tls, QUIC_ALERT_INTERNAL_ERROR);
    QuicTlsBuf* b = &tls->out[level];
    // The message begins at the old end of the buffer, so it must be measured and hashed before
    // `len` moves.
    u32 n = quic_wr_offset(w, b->data + b->len);
    sha256_update(&tls->transcript, b->data + b->len, n);
    b->len += n;
    return 1;
}

// Holds n bytes for a length that is not known yet. quic_tls_fill_length writes it once the body
// is in place, and it accepts a null field from a failed reservation.
u8* quic_tls_len_begin(QuicWriter* w, u32 n) {
    return quic_wr_reserve(w, n);
}

int quic_tls_fill_length(QuicWriter* w, u8* field, u32 n) {
    if (w->error || !field) return 0;
    // The length runs from behind the field to the current write position, so a field has to be
    // filled before anything outside its body is written. With n = 2 and a 300-byte body the bytes
    // become 01 2C.
    u64 value = (u64)(w->cur - (field + n));
    // A body too long for its field puts the writer in error instead of being cut: 70000 >> 16 is
    // 1, so a two-byte field refuses it.
    if (value >> (8 * n)) {
        w->error = 1;
        return 0;
    }
    for (u32 i = 0; i < n; i++) field[i] = (u8)(value >> (8 * (n - 1 - i)));
    return 1;
}

// Returns 1 for a type met before in the same message, else records it and returns 0. Types below
// 64 are bits of one word (type 43 is bit 43); higher ones go into a small list.
int quic_tls_ext_seen(QuicTlsExtSeen* seen, u16 type) {
    if (type < 64) {
        u64 bit = 1ull << type;
        if (seen->low & bit) return 1;
        seen->low |= bit;
        return 0;
    }
    for (u32 i = 0; i < seen->high_count; i++)
        if (seen->high[i] == type) return 1;
    if (seen->high_count < 32) seen->high[seen->high_count++] = type;
    return 0;
}

// The hybrid sizes are an ML-KEM part plus a 32-byte X25519 key: 1184 + 32 = 1216 from the client,
// 1088 + 32 = 1120 from the server. An unknown group gives 0.
u32 quic_tls_share_len(u16 group, int server_share) {
    switch (group) {
        case QUIC_GROUP_SECP256R1:
            return 65;
        case QUIC_GROUP_X25519:
            return 32;
        case QUIC_GROUP_X25519MLKEM768:
            return server_share ? 1120 : 1216;
        default:
            return 0;
    }
}

int quic_tls_has_group(const u16* groups, u32 count, u16 group) {
    for (u32 i = 0; i < count; i++)
        if (groups[i] == group) return 1;
    return 0;
}

// Builds the digest that a CertificateVerify signature covers: 64 spaces, the context string, a
// zero byte and the transcript hash. The hash must be taken before the CertificateVerify message
// itself enters the transcript.
void quic_tls_verify_digest(const char* context, const u8 hash[32], u8 out[32]) {
    u8 spaces[64];
    memset(spaces, 0x20, sizeof spaces);
    Sha256 s;
    sha256_init(&s);
    sha256_update(&s, spaces, sizeof spaces);
    sha256_update(&s, context, strlen(context) + 1);  // the terminating zero is the separator byte
    sha256_update(&s, hash, 32);
    sha256_final(&s, out);
}

// TLS 1.3 marks a HelloRetryRequest by this fixed value in the random field of a ServerHello. The
// 17 counts the letters without the terminating zero.
void quic_tls_hrr_random(u8 out[32]) {
    sha256("HelloRetryRequest", 17, out);
}

// The MAC covers the transcript up to, but not including, this message, so the hash is taken first
// and quic_tls_commit adds the Finished afterwards.
int quic_tls_send_finished(QuicTls* tls, i32 level) {
    u8 hash[32], mac[32];
    quic_tls_transcript_hash(tls, hash);
    quic_tls_finished_mac(tls->own_secrets[1], hash, mac);
    QuicWriter w = quic_tls_out_writer(tls, level);
    quic_wr_u8(&w, 20);
    quic_wr_u24(&w, 32);
    quic_wr_bytes(&w, mac, 32);
    crypto_wipe(mac, sizeof mac);
    return quic_tls_commit(tls, level, &w);
}

// ---- set-up ----

void quic_tls_config_default(QuicTlsConfig* config) {
    *config = {};
    // The order matters: the first key_share_count entries get a key share in the first
    // ClientHello. With a count of 1 only the hybrid group has one, and a server wanting another
    // group must ask through a HelloRetryRequest.
    config->groups[0] = QUIC_GROUP_X25519MLKEM768;
    config->groups[1] = QUIC_GROUP_X25519;
    config->groups[2] = QUIC_GROUP_SECP256R1;
    config->group_count = 3;
    config->key_share_count = 1;
}

// A list set by the caller is kept. Otherwise bit 0 of the CPU features decides whether AES-GCM or
// ChaCha20 is offered first; both are offered either way.
void quic_tls_default_suites(QuicTlsConfig* config) {
    if (config->cipher_suite_count) return;
    int aes = crypto_cpu_features() & 1;
    config->cipher_suites[0] = aes ? QUIC_TLS_AES_128_GCM_SHA256 : QUIC_TLS_CHACHA20_POLY1305_SHA256;
    config->cipher_suites[1] = aes ? QUIC_TLS_CHACHA20_POLY1305_SHA256 : QUIC_TLS_AES_128_GCM_SHA256;
    config->cipher_suite_count = 2;
}

static u8* quic_tls_alloc(QuicTls* tls, u32 size) {
    return size ? (u8*)tls->allocator->alloc(tls->allocator->user, size, 16, 1) : nullptr;
}

void quic_tls_init(QuicTls* tls, const QuicTlsConfig* config, CryptoRng* rng, Allocator* allocator) {
    *tls = {};
    tls->config = *config;
    // Later loops rely on these counts, so they are cut to their limits before anything else uses
    // the copied configuration.
    if (tls->config.group_count > 4) tls->config.group_count = 4;
    if (tls->config.alpn_count > 8) tls->config.alpn_count = 8;
    if (tls->config.pin_count > 4) tls->config.pin_count = 4;
    if (tls->config.cipher_suite_count > 2) tls->config.cipher_suite_count = 2;
    quic_tls_default_suites(&tls->config);
    tls->rng = rng;
    tls->allocator = allocator;
    sha256_init(&tls->transcript);
    bool server = config->is_server != 0;
    u32 chain = 0;
    // Each certificate entry costs 5 bytes besides the certificate: a three-byte length in front
    // and a two-byte length for its extensions.
    for (u32 i = 0; server && i < config->cert_count; i++) chain += config->certs[i].length + 5;
    tls->rx_cap = 4096;
    tls->rx_buf = quic_tls_alloc(tls, tls->rx_cap);
    // A client may write two ClientHellos at this level, the second after a HelloRetryRequest, so
    // the transport parameters are counted twice.
    tls->out[0].cap = server ? 1888 : 2 * config->transport_params_len + 4610;
    // The client's message at this level is its Finished, 4 + 32 = 36 bytes, which fits in 64. The
    // server needs room for its parameters and certificate chain.
    tls->out[1].cap = server ? config->transport_params_len + chain + 1024 : 64;
    // A failed allocation here is not reported at once; it becomes an internal error alert when
    // the level is first written.
    for (u32 i = 0; i < 2; i++) tls->out[i].data = quic_tls_alloc(tls, tls->out[i].cap);
    tls->peer_params_raw = quic_tls_alloc(tls, QUIC_TLS_MAX_PEER_PARAMS);
    tls->alpn_index = -1;
    tls->state = server ? QUIC_TLS_WAIT_CH : QUIC_TLS_IDLE;
    if (!server) {
        // Drawn once and not per hello: the ClientHello after a retry has to repeat the same
        // random.
        crypto_rng_fill(rng, tls->client_random, 32);
        if (quic_tls_has_group(tls->config.groups, tls->config.group_count, QUIC_GROUP_X25519MLKEM768))
            tls->mlkem_dk = quic_tls_alloc(tls, 2400);
    }
}

// Clears the secrets but frees nothing, so the object and its buffers stay usable for cleanup. The
// ML-KEM key exists only on a client that offers the hybrid group.
void quic_tls_wipe(QuicTls* tls) {
    if (tls->mlkem_dk) crypto_wipe(tls->mlkem_dk, 2400);
    crypto_wipe(tls->x25519_secret, sizeof tls->x25519_secret);
    crypto_wipe(tls->p256_secret, sizeof tls->p256_secret);
    crypto_wipe(tls->peer_secrets, sizeof tls->peer_secrets);
    crypto_wipe(tls->own_secrets, sizeof tls->own_secrets);
    crypto_wipe(tls->handshake_secret, sizeof tls->handshake_secret);
    crypto_wipe(tls->master_secret, sizeof tls->master_secret);
}

void quic_tls_free(QuicTls* tls) {
    // The wipe has to come before the frees, because the ML-KEM key lives in allocated memory. An
    // object that is all zero has no allocator and skips the frees.
    quic_tls_wipe(tls);
    Allocator* a = tls->allocator;
    if (a) {
        u8* owned[] = {tls->rx_buf,          tls->out[0].data, tls->out[1].data, tls->out[2].data,
                       tls->peer_params_raw, tls->mlkem_dk,    tls->cookie};
        for (u8* p : owned)
            if (p) a->free(a->user, p);
    }
    crypto_wipe(tls, sizeof *tls);
}

// ---- client: ClientHello ----

static void quic_tls_put_share(QuicTls* tls, QuicWriter* w, u16 group, int* ok) {
    quic_wr_u16(w, group);
    u32 n = quic_tls_share_len(group, 0);
    quic_wr_u16(w, n);
    // A full buffer is already recorded in the writer and caught at commit, so `ok` is left for
    // failures the writer cannot know, such as key generation.
    u8* key = quic_wr_reserve(w, n);
    if (!key) return;
    if (group == QUIC_GROUP_SECP256R1) {
        if (!p256_keygen(tls->rng, tls->p256_secret, key)) *ok = 0;
    } else if (group == QUIC_GROUP_X25519) {
        // The caller must have filled x25519_secret before this point. The plain and the hybrid
        // share both use that one secret.
        x25519_public_key(key, tls->x25519_secret);
    } else if (group == QUIC_GROUP_X25519MLKEM768 && tls->mlkem_dk) {
        // The hybrid share is the 1184-byte ML-KEM key followed by the X25519 key; the server's
        // answer is split in the same order.
        mlkem768_keygen(tls->rng, key, tls->mlkem_dk);
        x25519_public_key(key + 1184, tls->x25519_secret);
    } else {
        *ok = 0;
    }
}

// Writes the message straight into the level 0 buffer, for both the first hello and the one after
// a retry. The second differs by the cookie, if one was given, and by carrying a single key share.
static int quic_tls_send_client_hello(QuicTls* tls) {
    const QuicTlsConfig* c = &tls->config;
    QuicWriter w = quic_tls_out_writer(tls, 0);
    int ok = 1;
    quic_wr_u8(&w, 1);
    u8* msg_len = quic_tls_len_begin(&w, 3);
    // The old version field stays at 0x0303 in TLS 1.3; the real version is negotiated in an
    // extension.
    quic_wr_u16(&w, 0x0303);
    quic_wr_bytes(&w, tls->client_random, 32);
    // The session id is empty, which is why the ServerHello handler insists on an empty echo.
    quic_wr_u8(&w, 0);
    quic_wr_u16(&w, 2 * c->cipher_suite_count);
    for (u32 i = 0; i < c->cipher_suite_count; i++) quic_wr_u16(&w, c->cipher_suites[i]);
    quic_wr_u8(&w, 1);
    quic_wr_u8(&w, 0);
    u8* exts = quic_tls_len_begin(&w, 2);
    if (c->server_name) {
        u32 n = (u32)strlen(c->server_name);
        quic_wr_u16(&w, 0);
        // Three nested lengths: for an 11-byte name they are 16 for the extension, 14 for the list
        // and 11 for the name. The differences are the two-byte list length and the entry's type
        // byte plus two-byte name length.
        quic_wr_u16(&w, n + 5);
        quic_wr_u16(&w, n + 3);
        quic_wr_u8(&w, 0);
        quic_wr_u16(&w, n);
        quic_wr_bytes(&w, c->server_name, n);
        if (n + 5 > 0xFFFF) ok = 0;
    }
    quic_wr_u16(&w, 10);
    quic_wr_u16(&w, 2 + 2 * c->group_count);
    quic_wr_u16(&w, 2 * c->group_count);
    for (u32 i = 0; i < c->group_count; i++) quic_wr_u16(&w, c->groups[i]);
    static const u8 sig_algs[] = {0x00, 0x0d, 0x00, 0x06, 0x00, 0x04, 0x04, 0x03, 0x08, 0x04};
    static const u8 versions[] = {0x00, 0x2b, 0x00, 0x03, 0x02, 0x03, 0x04};
    quic_wr_bytes(&w, sig_algs, sizeof sig_algs);
    quic_wr_bytes(&w, versions, sizeof versions);
    quic_wr_u16(&w, 16);
    u8* alpn_ext = quic_tls_len_begin(&w, 2);
    u8* alpn_list = quic_tls_len_begin(&w, 2);
    for (u32 i = 0; i < c->alpn_count; i++) {
        // Each protocol name has a one-byte length, so a longer name fails the whole hello.
        if (c->alpn[i].length > 255) ok = 0;
        quic_wr_u8(&w, c->alpn[i].length);
        quic_wr_bytes(&w, c->alpn[i].name, c->alpn[i].length);
    }
    // The single & is deliberate in effect: both calls must run, since each writes its own field.
    // They must also run before the next extension is written, or it would be counted in.
    ok &= quic_tls_fill_length(&w, alpn_list, 2) & quic_tls_fill_length(&w, alpn_ext, 2);
    // Set only by a HelloRetryRequest; the server gets its bytes back unchanged.
    if (tls->cookie) {
        quic_wr_u16(&w, 44);
        quic_wr_u16(&w, tls->cookie_len + 2);
        quic_wr_u16(&w, tls->cookie_len);
        quic_wr_bytes(&w, tls->cookie, tls->cookie_len);
    }
    quic_wr_u16(&w, 57);
    quic_wr_u16(&w, c->transport_params_len);
    quic_wr_bytes(&w, c->transport_params, c->transport_params_len);
    if (c->transport_params_len > 0xFFFF) ok = 0;
    // A fresh secret for each hello, drawn before the shares because quic_tls_put_share derives
    // the public keys from it.
    crypto_rng_fill(tls->rng, tls->x25519_secret, 32);
    quic_wr_u16(&w, 51);
    u8* share_ext = quic_tls_len_begin(&w, 2);
    u8* shares = quic_tls_len_begin(&w, 2);
    // After a retry the only share is for tls->group, which the retry handler has to set before
    // calling here.
    if (tls->retried) {
        quic_tls_put_share(tls, &w, tls->group, &ok);
    } else {
        u32 count = c->key_share_count ? c->key_share_count : 1;
        for (u32 i = 0; i < count && i < c->group_count; i++) quic_tls_put_share(tls, &w, c->groups[i], &ok);
    }
    ok &= quic_tls_fill_length(&w, shares, 2) & quic_tls_fill_length(&w, share_ext, 2);
    // The extension block and the message both end at the current position, so these two lengths
    // come last.
    ok &= quic_tls_fill_length(&w, exts, 2) & quic_tls_fill_length(&w, msg_len, 3);
    if (!ok) return quic_tls_alert(tls, QUIC_ALERT_INTERNAL_ERROR);
    return quic_tls_commit(tls, 0, &w);
}

int quic_tls_start(QuicTls* tls) {
    const QuicTlsConfig* c = &tls->config;
    // A start is refused for a server, for a second call, and without protocols, groups or pins.
    // Without a protocol or a pin the handshake could not end well: the later handlers demand an
    // ALPN match and a pinned leaf.
    if (c->is_server || tls->state != QUIC_TLS_IDLE || !c->alpn_count || !c->group_count || !c->pin_count)
        return quic_tls_alert(tls, QUIC_ALERT_INTERNAL_ERROR);
    if (!tls->config.key_share_count) tls->config.key_share_count = 1;
    tls->state = QUIC_TLS_WAIT_SH;
    return quic_tls_send_client_hello(tls);
}

// ---- client: ServerHello and HelloRetryRequest ----

static int quic_tls_client_shared_secret(QuicTls* tls, u16 group, const u8* key, u32 len, u8* shared, u32* shared_len) {
    // The exact length is checked before anything else, as the code below reads at fixed offsets,
    // up to 1088 + 32 bytes for the hybrid group.
    if (len != quic_tls_share_len(group, 1)) return 0;
    if (group == QUIC_GROUP_SECP256R1) {
        *shared_len = 32;
        return p256_ecdh(tls->p256_secret, key, shared);
    }
    if (group == QUIC_GROUP_X25519) {
        *shared_len = 32;
        return x25519_shared(shared, tls->x25519_secret, key);
    }
    if (group == QUIC_GROUP_X25519MLKEM768 && tls->mlkem_dk) {
        *shared_len = 64;
        // The combined secret is 32 bytes from ML-KEM and then 32 from X25519. The order must
        // match the server's, and both halves must succeed.
        return mlkem768_decaps(tls->mlkem_dk, 2400, key, 1088, shared) &&
               x25519_shared(shared + 32, tls->x25519_secret, key + 1088);
    }
    return 0;
}

static int quic_tls_recv_server_hello(QuicTls* tls, QuicReader* r, const u8* message, u32 message_len) {
    const QuicTlsConfig* c = &tls->config;
    if (quic_rd_u16(r) != 0x0303)
        return quic_tls_alert(tls, r->error ? QUIC_ALERT_DECODE_ERROR : QUIC_ALERT_PROTOCOL_VERSION);
    const u8* random = quic_rd_bytes(r, 32);
    QuicReader sid = quic_rd_vec(r, QUIC_VEC_U8);
    u16 suite = quic_rd_u16(r);
    u8 compression = quic_rd_u8(r);
    QuicReader exts = quic_rd_vec(r, QUIC_VEC_U16);
    // One check covers the reads above, so none of the fields taken from the message is used
    // before it.
    if (r->error || quic_rd_remaining(r)) return quic_tls_alert(tls, QUIC_ALERT_DECODE_ERROR);
    bool suite_ok = false;
    for (u32 i = 0; i < c->cipher_suite_count; i++) suite_ok |= c->cipher_suites[i] == suite;
    if (quic_rd_remaining(&sid) || compression || !suite_ok) return quic_tls_alert(tls, QUIC_ALERT_ILLEGAL_PARAMETER);
    u8 hrr_random[32];
    quic_tls_hrr_random(hrr_random);
    // A HelloRetryRequest shares message type 2 with ServerHello, so only the random tells them
    // apart.
    bool hrr = memcmp(random, hrr_random, 32) == 0;
    // One retry at most, which keeps a server from making the client send hellos without end. The
    // final ServerHello must also keep the cipher suite that the retry named.
    if (hrr && tls->retried) return quic_tls_alert(tls, QUIC_ALERT_UNEXPECTED_MESSAGE);
    if (!hrr && tls->retried && suite != tls->cipher_suite) return quic_tls_alert(tls, QUIC_ALERT_ILLEGAL_PARAMETER);

    QuicTlsExtSeen seen = {};
    bool version_ok = false, has_share = false;
    u16 share_group = 0;
    const u8 *share = nullptr, *cookie = nullptr;
    u32 share_len = 0, cookie_len = 0;
    while (quic_rd_remaining(&exts)) {
        u16 type = quic_rd_u16(&exts);
        QuicReader e = quic_rd_vec(&exts, QUIC_VEC_U16);
        // Checked before the type is acted on, since a truncated block would give a meaningless
        // type.
        if (exts.error) return quic_tls_alert(tls, QUIC_ALERT_DECODE_ERROR);
        if (quic_tls_ext_seen(&seen, type)) return quic_tls_alert(tls, QUIC_ALERT_ILLEGAL_PARAMETER);
        if (type == 43) {
            version_ok = quic_rd_u16(&e) == 0x0304;
        } else if (type == 44) {
            if (!hrr) return quic_tls_alert(tls, QUIC_ALERT_UNSUPPORTED_EXTENSION);
            QuicReader ck = quic_rd_vec(&e, QUIC_VEC_U16);
            cookie_len = quic_rd_remaining(&ck);
            cookie = quic_rd_bytes(&ck, cookie_len);
            // An empty cookie is turned into a reader error, which the check at the end of the
            // loop body reports as a decode error.
            if (!cookie_len) e.error = 1;
        } else if (type == 51) {
            has_share = true;
            share_group = quic_rd_u16(&e);
            // A retry names only a group in its key share extension; a real ServerHello adds the
            // key.
            if (!hrr) {
                QuicReader k = quic_rd_vec(&e, QUIC_VEC_U16);
                share_len = quic_rd_remaining(&k);
                share = quic_rd_bytes(&k, share_len);
            }
        } else {
            return quic_tls_alert(tls, QUIC_ALERT_UNSUPPORTED_EXTENSION);
        }
        if (e.error || quic_rd_remaining(&e)) return quic_tls_alert(tls, QUIC_ALERT_DECODE_ERROR);
    }
    if (!version_ok) return quic_tls_alert(tls, QUIC_ALERT_PROTOCOL_VERSION);
    // Repeats the count used when the first hello was written, so the checks below know which
    // groups had a share. With three groups and a count of 1, only groups[0] did.
    u32 shared_count = c->key_share_count ? c->key_share_count : 1;
    if (shared_count > c->group_count) shared_count = c->group_count;

    if (hrr) {
        // A retry that brings only a cookie names no group, so the first one is used again.
        u16 group = c->groups[0];
        if (has_share) {
            bool had_share = false;
            for (u32 i = 0; i < shared_count; i++) had_share |= c->groups[i] == share_group;
            // The group must be one that was offered but had no share yet; otherwise the retry
            // would change nothing.
            if (!quic_tls_has_group(c->groups, c->group_count, share_group) || had_share)
                return quic_tls_alert(tls, QUIC_ALERT_ILLEGAL_PARAMETER);
            group = share_group;
        } else if (!cookie) {
            return quic_tls_alert(tls, QUIC_ALERT_ILLEGAL_PARAMETER);
        }
        // quic_tls_send_client_hello reads retried, group and the cookie, so they are set before
        // it is called. State and level stay put, as a ServerHello is awaited again.
        tls->retried = 1;
        tls->cipher_suite = suite;
        if (cookie) {
            // The parsed cookie points into the incoming message, so a copy is kept for the next
            // hello and released by quic_tls_free.
            tls->cookie = quic_tls_alloc(tls, cookie_len);
            if (!tls->cookie) return quic_tls_alert(tls, QUIC_ALERT_INTERNAL_ERROR);
            memcpy(tls->cookie, cookie, cookie_len);
            tls->cookie_len = cookie_len;
        }
        // TLS 1.3 replaces the first ClientHello in the transcript by its hash after a retry. That
        // must happen before the retry message is added, and the new hello follows through commit.
        quic_tls_transcript_hrr(tls);
        sha256_update(&tls->transcript, message, message_len);
        tls->group = group;
        return quic_tls_send_client_hello(tls);
    }

    if (!has_share) return quic_tls_alert(tls, QUIC_ALERT_MISSING_EXTENSION);
    bool group_ok = false;
    // After a retry only the requested group counts; otherwise any group that had a share in the
    // first hello will do.
    if (tls->retried)
        group_ok = share_group == tls->group;
    else
        for (u32 i = 0; i < shared_count; i++) group_ok |= c->groups[i] == share_group;
    if (!group_ok) return quic_tls_alert(tls, QUIC_ALERT_ILLEGAL_PARAMETER);
    tls->cipher_suite = suite;
    tls->group = share_group;
    // The handshake secrets cover the transcript through ServerHello, so the message is hashed
    // before they are derived.
    sha256_update(&tls->transcript, message, message_len);
    u8 shared[64];
    u32 shared_len = 0;
    int agreed = quic_tls_client_shared_secret(tls, share_group, share, share_len, shared, &shared_len);
    if (agreed) quic_tls_handshake_secrets(tls, shared, shared_len);
    crypto_wipe(shared, sizeof shared);
    // The private keys have done their work and are wiped whether or not the agreement succeeded,
    // which is why `agreed` is tested only afterwards.
    if (tls->mlkem_dk) crypto_wipe(tls->mlkem_dk, 2400);
    crypto_wipe(tls->x25519_secret, 32);
    crypto_wipe(tls->p256_secret, 32);
    if (!agreed) return quic_tls_alert(tls, QUIC_ALERT_ILLEGAL_PARAMETER);
    tls->state = QUIC_TLS_WAIT_EE;
    tls->level = 1;
    return 1;
}

// ---- client: EncryptedExtensions, Certificate, CertificateVerify ----

int quic_tls_set_peer_params(QuicTls* tls, const u8* data, u32 len) {
    if (len > QUIC_TLS_MAX_PEER_PARAMS) return quic_tls_alert(tls, QUIC_ALERT_ILLEGAL_PARAMETER);
    if (!tls->peer_params_raw) return quic_tls_alert(tls, QUIC_ALERT_INTERNAL_ERROR);
    // Empty parameters are allowed and skip the copy, so `data` is not touched then.
    if (len) memcpy(tls->peer_params_raw, data, len);
    tls->peer_params_raw_len = len;
    return 1;
}

static int quic_tls_recv_encrypted_extensions(QuicTls* tls, QuicReader* r) {
    QuicReader exts = quic_rd_vec(r, QUIC_VEC_U16);
    if (r->error || quic_rd_remaining(r)) return quic_tls_alert(tls, QUIC_ALERT_DECODE_ERROR);
    QuicTlsExtSeen seen = {};
    bool alpn = false, params = false;
    while (quic_rd_remaining(&exts)) {
        u16 type = quic_rd_u16(&exts);
        QuicReader e = quic_rd_vec(&exts, QUIC_VEC_U16);
        if (exts.error) return quic_tls_alert(tls, QUIC_ALERT_DECODE_ERROR);
        if (quic_tls_ext_seen(&seen, type)) return quic_tls_alert(tls, QUIC_ALERT_ILLEGAL_PARAMETER);
        if (type == 0) {
            // The server only acknowledges the name, so this extension must have no content.
            if (quic_rd_remaining(&e)) return quic_tls_alert(tls, QUIC_ALERT_DECODE_ERROR);
        } else if (type == 10) {
            // The server may list its groups here; the key exchange is already done, so they are
            // skipped.
            quic_rd_skip(&e, quic_rd_remaining(&e));
        } else if (type == 16) {
            QuicReader list = quic_rd_vec(&e, QUIC_VEC_U16);
            QuicReader name = quic_rd_vec(&list, QUIC_VEC_U8);
            u32 n = quic_rd_remaining(&name);
            // The server must choose exactly one non-empty protocol, and the search below accepts
            // it only if the client offered it.
            if (e.error || list.error || quic_rd_remaining(&e) || quic_rd_remaining(&list) || !n)
                return quic_tls_alert(tls, QUIC_ALERT_DECODE_ERROR);
            tls->alpn_index = -1;
            for (u32 i = 0; i < tls->config.alpn_count && tls->alpn_index < 0; i++)
                if (tls->config.alpn[i].length == n && memcmp(tls->config.alpn[i].name, name.cur, n) == 0)
                    tls->alpn_index = (i32)i;
            if (tls->alpn_index < 0) return quic_tls_alert(tls, QUIC_ALERT_ILLEGAL_PARAMETER);
            alpn = true;
        } else if (type == 57) {
            u32 n = quic_rd_remaining(&e);
            if (!quic_tls_set_peer_params(tls, quic_rd_bytes(&e, n), n)) return 0;
            params = true;
        } else {
            return quic_tls_alert(tls, QUIC_ALERT_UNSUPPORTED_EXTENSION);
        }
    }
    // Both extensions are required: a missing protocol and missing transport parameters each end
    // the handshake with their own alert.
    if (!alpn) return quic_tls_alert(tls, QUIC_ALERT_NO_APPLICATION_PROTOCOL);
    if (!params) return quic_tls_alert(tls, QUIC_ALERT_MISSING_EXTENSION);
    tls->state = QUIC_TLS_WAIT_CERT;
    return 1;
}

// An RSA leaf is taken only with a 2048- to 4096-bit modulus and an odd exponent of at least 3: a
// pin says which certificate, not that its key is fit to sign.
static int quic_tls_take_rsa_leaf(QuicTls* tls, const u8* der, u32 len) {
    const u8* n;
    u32 n_len;
    u64 e;
    if (!quic_x509_public_key(der, len, &n, &n_len, &e)) return 0;
    while (n_len && n[0] == 0) n++, n_len--;
    // Leading zero bytes are gone by now, so a 2048-bit modulus that DER stores in 257 bytes is
    // measured as 256. The upper bound keeps the copy below inside peer_modulus.
    if (n_len > sizeof tls->peer_modulus || n_len < 256 || e < 3 || !(e & 1)) return 0;
    memcpy(tls->peer_modulus, n, n_len);
    tls->peer_modulus_len = n_len;
    tls->peer_exponent = e;
    tls->peer_key_rsa = 1;
    return 1;
}

static int quic_tls_recv_certificate(QuicTls* tls, QuicReader* r) {
    QuicReader context = quic_rd_vec(r, QUIC_VEC_U8);
    QuicReader list = quic_rd_vec(r, QUIC_VEC_U24);
    if (r->error || quic_rd_remaining(r)) return quic_tls_alert(tls, QUIC_ALERT_DECODE_ERROR);
    // The request context is empty when a server authenticates itself in the handshake.
    if (quic_rd_remaining(&context)) return quic_tls_alert(tls, QUIC_ALERT_ILLEGAL_PARAMETER);
    const u8* leaf = nullptr;
    u32 leaf_len = 0;
    while (quic_rd_remaining(&list)) {
        QuicReader cert = quic_rd_vec(&list, QUIC_VEC_U24);
        quic_rd_vec(&list, QUIC_VEC_U16);
        if (list.error) return quic_tls_alert(tls, QUIC_ALERT_DECODE_ERROR);
        // The first entry is the leaf and the only one used. The others are still walked so that a
        // malformed list is refused.
        if (!leaf) {
            leaf_len = quic_rd_remaining(&cert);
            leaf = cert.cur;
            if (!leaf_len) return quic_tls_alert(tls, QUIC_ALERT_DECODE_ERROR);
        }
    }
    if (!leaf) return quic_tls_alert(tls, QUIC_ALERT_DECODE_ERROR);
    u8 hash[32];
    // The pin is a SHA-256 over the whole certificate, not just its key, so a renewed certificate
    // needs a new pin even if the key stays the same.
    sha256(leaf, leaf_len, hash);
    int pinned = 0;
    for (u32 i = 0; i < tls->config.pin_count; i++) pinned |= crypto_equal(hash, tls->config.pins[i], 32);
    if (!pinned) return quic_tls_alert(tls, QUIC_ALERT_BAD_CERTIFICATE);
    QuicEcPublicKey key;
    // A P-256 key is tried first and RSA second. peer_key_rsa records the outcome and later
    // selects the signature scheme.
    if (quic_x509_parse(leaf, leaf_len, &key)) {
        memcpy(tls->peer_key, key.bytes, 65);
        tls->peer_key_rsa = 0;
    } else if (!quic_tls_take_rsa_leaf(tls, leaf, leaf_len)) {
        return quic_tls_alert(tls, QUIC_ALERT_BAD_CERTIFICATE);
    }
    tls->state = QUIC_TLS_WAIT_CV;
    return 1;
}

static int quic_tls_recv_certificate_verify(QuicTls* tls, QuicReader* r, const u8 hash[32]) {
    u16 scheme = quic_rd_u16(r);
    QuicReader sig = quic_rd_vec(r, QUIC_VEC_U16);
    if (r->error || quic_rd_remaining(r)) return quic_tls_alert(tls, QUIC_ALERT_DECODE_ERROR);
    // The scheme must fit the key in the certificate, 0x0804 for RSA-PSS or 0x0403 for P-256, so
    // the server cannot pick another one.
    if (scheme != (tls->peer_key_rsa ? 0x0804 : 0x0403)) return quic_tls_alert(tls, QUIC_ALERT_ILLEGAL_PARAMETER);
    u8 digest[32];
    quic_tls_verify_digest("TLS 1.3, server CertificateVerify", hash, digest);
    u32 n = quic_rd_remaining(&sig);
    int ok;
    if (tls->peer_key_rsa) {
        ok = rsa_pss_verify(tls->peer_modulus, (i32)tls->peer_modulus_len, tls->peer_exponent, digest, sig.cur, (i32)n);
    } else {
        u8 rs[64];
        // ECDSA signatures arrive DER-encoded; they are turned into two 32-byte numbers before the
        // check.
        ok = p256_sig_from_der(sig.cur, n, rs) && p256_verify(tls->peer_key, digest, rs);
    }
    if (!ok) return quic_tls_alert(tls, QUIC_ALERT_DECRYPT_ERROR);
    tls->state = QUIC_TLS_WAIT_FINISHED;
    return 1;
}

// A Finished from the peer, checked against its handshake secret and the transcript before it.
static int quic_tls_check_finished(QuicTls* tls, QuicReader* r, const u8 hash[32]) {
    u32 n = quic_rd_remaining(r);
    // The body is exactly one SHA-256 MAC. The check also guards the 32-byte comparison below.
    if (n != 32) return quic_tls_alert(tls, QUIC_ALERT_DECODE_ERROR);
    u8 expect[32];
    quic_tls_finished_mac(tls->peer_secrets[1], hash, expect);
    int ok = crypto_equal(expect, r->cur, 32);
    crypto_wipe(expect, sizeof expect);
    return ok ? 1 : quic_tls_alert(tls, QUIC_ALERT_DECRYPT_ERROR);
}

// ---- intake and dispatch ----

static int quic_tls_handle_message(QuicTls* tls, u8 type, QuicReader* body, const u8* message, u32 message_len) {
    u8 hash[32];
    // Taken before the message is added, because CertificateVerify and Finished both cover the
    // transcript that precedes them.
    quic_tls_transcript_hash(tls, hash);
    u32 s = tls->state;
    // The raw message is passed along because a retry must rework the transcript before the
    // message is added, so hashing is left to the handler.
    if (s == QUIC_TLS_WAIT_SH && type == 2) return quic_tls_recv_server_hello(tls, body, message, message_len);
    if (s == QUIC_TLS_WAIT_CH && type == 1) return quic_tls_recv_client_hello(tls, body, message, message_len);
    // Each state takes one message type, which fixes the order EncryptedExtensions, Certificate,
    // CertificateVerify. Anything else falls through to the alert at the end.
    if ((s == QUIC_TLS_WAIT_EE && type == 8) || (s == QUIC_TLS_WAIT_CERT && type == 11) ||
        (s == QUIC_TLS_WAIT_CV && type == 15)) {
        sha256_update(&tls->transcript, message, message_len);
        if (type == 8) return quic_tls_recv_encrypted_extensions(tls, body);
        if (type == 11) return quic_tls_recv_certificate(tls, body);
        return quic_tls_recv_certificate_verify(tls, body, hash);
    }
    if ((s == QUIC_TLS_WAIT_FINISHED || s == QUIC_TLS_WAIT_CLIENT_FINISHED) && type == 20) {
        if (!quic_tls_check_finished(tls, body, hash)) return 0;
        sha256_update(&tls->transcript, message, message_len);
        if (s == QUIC_TLS_WAIT_FINISHED) {
            // The application secrets cover the transcript through the server's Finished. They are
            // derived after that message is hashed and before the client's own Finished is added.
            quic_tls_application_secrets(tls);
            if (!quic_tls_send_finished(tls, 1)) return 0;
        }
        // By now the client's Finished is in the transcript on both sides: sent just above by a
        // client, received just now by a server.
        quic_tls_transcript_hash(tls, tls->handshake_hash);
        tls->state = QUIC_TLS_DONE;
        tls->level = 2;
        tls->complete = 1;
        return 1;
    }
    if (s == QUIC_TLS_DONE && type == 4 && !tls->config.is_server) return 1;  // NewSessionTicket: no resumption
    return quic_tls_alert(tls, QUIC_ALERT_UNEXPECTED_MESSAGE);
}

static int quic_tls_reserve(QuicTls* tls, u32 needed) {
    if (needed <= tls->rx_cap) return 1;
    // Growth at least doubles: from 4096, a need of 5000 asks for 8192 and a need of 10000 for
    // exactly that. The caller has already refused totals above the maximum, so the cap cannot
    // fall below the need.
    u32 cap = tls->rx_cap * 2 > needed ? tls->rx_cap * 2 : needed;
    if (cap > QUIC_TLS_MAX_MESSAGE) cap = QUIC_TLS_MAX_MESSAGE;
    u8* grown = quic_tls_alloc(tls, cap);
    if (!grown) return quic_tls_alert(tls, QUIC_ALERT_INTERNAL_ERROR);
    // The bytes gathered so far, at least the header, move to the new buffer. If allocation
    // failed, the old buffer is still in place.
    if (tls->rx_len) memcpy(grown, tls->rx_buf, tls->rx_len);
    if (tls->rx_buf) tls->allocator->free(tls->allocator->user, tls->rx_buf);
    tls->rx_buf = grown;
    tls->rx_cap = cap;
    return 1;
}

// The total includes the four header bytes: 02 00 00 5A gives 4 + 90 = 94.
static u32 quic_tls_message_len(const u8* header) {
    return 4 + ((u32)header[1] << 16 | (u32)header[2] << 8 | header[3]);
}

// Handles one whole message; fails when it moved the level while input of the old level is left.
static int quic_tls_dispatch(QuicTls* tls, const u8* message, u32 len, u32 left_after) {
    i32 level = tls->level;
    QuicReader body = quic_rd_init(message + 4, len - 4);
    if (!quic_tls_handle_message(tls, message[0], &body, message, len)) return 0;
    // A change of level means a change of keys, so bytes that arrived under the old ones must not
    // continue into the new level.
    if (tls->level != level && left_after) return quic_tls_alert(tls, QUIC_ALERT_UNEXPECTED_MESSAGE);
    return 1;
}

// Input may be cut anywhere. Whole messages are handled in place without copying; a split one is
// gathered in rx_buf across calls.
int quic_tls_recv(QuicTls* tls, i32 level, const u8* data, u32 length) {
    // After an alert the handshake is dead and takes no more input.
    if (tls->alert) return 0;
    if (!length) return 1;
    if (level != tls->level || tls->state == QUIC_TLS_IDLE) return quic_tls_alert(tls, QUIC_ALERT_UNEXPECTED_MESSAGE);
    while (length) {
        // Only possible with nothing buffered; otherwise the new bytes continue an earlier message
        // and do not start with a header.
        if (!tls->rx_len && length >= 4) {
            u32 total = quic_tls_message_len(data);
            if (total > QUIC_TLS_MAX_MESSAGE) return quic_tls_alert(tls, QUIC_ALERT_UNEXPECTED_MESSAGE);
            if (length >= total) {
                if (!quic_tls_dispatch(tls, data, total, length - total)) return 0;
                data += total;
                length -= total;
                continue;
            }
        }
        // The length is unknown until four bytes are in. If the input ends sooner, the pieces wait
        // for the next call.
        if (tls->rx_len < 4) {
            u32 take = 4 - tls->rx_len < length ? 4 - tls->rx_len : length;
            memcpy(tls->rx_buf + tls->rx_len, data, take);
            tls->rx_len += take;
            data += take;
            length -= take;
            if (tls->rx_len < 4) break;
        }
        u32 total = quic_tls_message_len(tls->rx_buf);
        // Refused on the header alone, before memory is reserved for the body.
        if (total > QUIC_TLS_MAX_MESSAGE) return quic_tls_alert(tls, QUIC_ALERT_UNEXPECTED_MESSAGE);
        if (!quic_tls_reserve(tls, total)) return 0;
        // Takes no more than this message needs. If a 100-byte message comes as 60 and 40, the
        // first call stores 4 + 56 bytes and the second adds 40 and dispatches.
        u32 take = total - tls->rx_len < length ? total - tls->rx_len : length;
        memcpy(tls->rx_buf + tls->rx_len, data, take);
        tls->rx_len += take;
        data += take;
        length -= take;
        if (tls->rx_len == total) {
            // The buffer is marked empty before dispatch so that the next message starts afresh.
            // Its bytes remain readable for the handler, as nothing refills them until it returns.
            tls->rx_len = 0;
            if (!quic_tls_dispatch(tls, tls->rx_buf, total, length)) return 0;
        }
    }
    // An unfinished message is no error; its bytes stay in rx_buf.
    return 1;
}
