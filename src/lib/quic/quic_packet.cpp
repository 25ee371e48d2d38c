// The TLS 1.3 key schedule: HKDF-Expand-Label, the secret chain, Finished values and the transcript.
#include "lib/quic/quic_packet.h"

#include <string.h>

#include "lib/crypto/crypto_util.h"
#include "lib/crypto/hmac.h"
#include "lib/string_builder.h"
#include "os/os_assert.h"

// Each stage extracts a new secret from the previous one: a fixed early secret, then the handshake
// secret with the key-exchange result, then the master secret. quic_tls_store_pair expands the
// last two with the transcript hash into client and server traffic secrets, which
// quic_tls_set_secret files by side and level. quic_tls_handshake_secrets must run before
// quic_tls_application_secrets, which reads the secret it stored. Temporary secrets are wiped
// after use.
static const u8 QUIC_SHA256_EMPTY[32] = {0xe3, 0xb0, 0xc4, 0x42, 0x98, 0xfc, 0x1c, 0x14, 0x9a, 0xfb, 0xf4,
                                         0xc8, 0x99, 0x6f, 0xb9, 0x24, 0x27, 0xae, 0x41, 0xe4, 0x64, 0x9b,
                                         0x93, 0x4c, 0xa4, 0x95, 0x99, 0x1b, 0x78, 0x52, 0xb8, 0x55};
static const u8 QUIC_ZERO32[32] = {};
constexpr u32 SHA256_DIGEST_BYTES = 32;

void quic_hkdf_expand_label(const char* prefix, const u8 secret[32], const char* label, const u8* context,
                            u32 context_len, u8* out, u32 out_len) {
    u32 label_len = cstr_len(label);
    u32 ctx_len = context_len;
    // The label and context lengths take one byte each, and the block counter is a byte too, hence
    // the limit of 255 blocks. These bounds also keep info within its buffer.
    QV_ASSERT(cstr_len(prefix) == 6 && 6 + label_len <= 255 && ctx_len <= 255 && out_len <= 255 * SHA256_DIGEST_BYTES);
    u8 info[2 + 1 + 255 + 1 + 255];
    u32 n = 0;
    info[n++] = (u8)(out_len >> 8);
    info[n++] = (u8)out_len;
    // The length covers the prefix, so "finished" is recorded as 6 + 8 = 14.
    info[n++] = (u8)(6 + label_len);
    memcpy(info + n, prefix, 6);
    n += 6;
    memcpy(info + n, label, label_len);
    n += label_len;
    info[n++] = (u8)ctx_len;
    if (ctx_len) memcpy(info + n, context, ctx_len);
    n += ctx_len;
    u8 block[32];
    HmacSha256 h;
    // Each block is a MAC over the previous block, info and a counter from 1; the first has no
    // predecessor. For 48 bytes it runs twice and takes 32, then 16.
    for (u32 done = 0, i = 1; done < out_len; i++) {
        hmac_sha256_init(&h, secret, 32);
        if (i > 1) hmac_sha256_update(&h, block, 32);
        hmac_sha256_update(&h, info, n);
        u8 counter = (u8)i;
        hmac_sha256_update(&h, &counter, 1);
        hmac_sha256_final(&h, block);
        u32 take = out_len - done < 32 ? out_len - done : 32;
        memcpy(out + done, block, take);
        done += take;
    }
    // block still holds output key material, and h holds state derived from the secret.
    crypto_wipe(block, sizeof block);
    crypto_wipe(&h, sizeof h);
}

void quic_tls_expand_label(const u8 secret[32], const char* label, const u8* context, u32 context_len, u8* out,
                           u32 out_len) {
    quic_hkdf_expand_label("tls13 ", secret, label, context, context_len, out, out_len);
}

// Takes a finished transcript hash rather than messages, so the caller chooses the point the
// secret is bound to.
void quic_tls_derive_secret(const u8 secret[32], const char* label, const u8 hash[32], u8 out[32]) {
    quic_tls_expand_label(secret, label, hash, 32, out, 32);
}

void quic_tls_extract_derived(const u8 secret[32], const u8* ikm, u32 ikm_len, u8 out[32]) {
    u8 salt[32];
    // The old secret is expanded before it serves as a salt, which separates this use from the
    // traffic secrets drawn from it.
    quic_tls_derive_secret(secret, "derived", QUIC_SHA256_EMPTY, salt);
    hkdf_extract(salt, 32, ikm, ikm_len, out);
    crypto_wipe(salt, sizeof salt);
}

void quic_tls_handshake_secret(const u8* shared, u32 shared_len, u8 out[32]) {
    u8 early[32];
    // No pre-shared key is supported here, so the early secret has fixed inputs and the shared
    // secret is the varying one.
    hkdf_extract(QUIC_ZERO32, 32, QUIC_ZERO32, 32, early);
    quic_tls_extract_derived(early, shared, shared_len, out);
    crypto_wipe(early, sizeof early);
}

void quic_tls_master_secret(const u8 handshake_secret[32], u8 out[32]) {
    // No new key material enters at this stage; the result depends on the handshake secret alone.
    quic_tls_extract_derived(handshake_secret, QUIC_ZERO32, 32, out);
}

void quic_tls_finished_mac(const u8 base_secret[32], const u8 hash[32], u8 out[32]) {
    u8 key[32];
    // The MAC key comes from base_secret, which must be the traffic secret of the side whose
    // Finished is being made or checked.
    quic_tls_expand_label(base_secret, "finished", nullptr, 0, key, 32);
    hmac_sha256(key, 32, hash, 32, out);
    crypto_wipe(key, sizeof key);
}

void quic_tls_transcript_hash(const QuicTls* tls, u8 out[32]) {
    // Finalising a copy leaves the running transcript open for later messages.
    Sha256 copy = tls->transcript;
    sha256_final(&copy, out);
}

void quic_tls_transcript_hrr(QuicTls* tls) {
    // After a HelloRetryRequest, TLS 1.3 replaces the first ClientHello by a synthetic message:
    // type 0xFE, length 0x000020 = 32, then its hash. So this must run before the retry message is
    // added.
    u8 message_hash[4 + 32] = {0xFE, 0x00, 0x00, 0x20};
    quic_tls_transcript_hash(tls, message_hash + 4);
    sha256_init(&tls->transcript);
    sha256_update(&tls->transcript, message_hash, sizeof message_hash);
}

void quic_tls_set_secret(QuicTls* tls, u32 level, int own, const u8 secret[32]) {
    // True for the server's secret seen from either end: on a client, a peer secret gives false ==
    // false.
    bool server_secret = (own != 0) == (tls->config.is_server != 0);
    if (tls->config.keylog) {
        const char* label =
            level == 1 ? (server_secret ? "SERVER_HANDSHAKE_TRAFFIC_SECRET" : "CLIENT_HANDSHAKE_TRAFFIC_SECRET")
                       : (server_secret ? "SERVER_TRAFFIC_SECRET_0" : "CLIENT_TRAFFIC_SECRET_0");
        tls->config.keylog(tls->config.keylog_user, label, tls->client_random, secret, 32);
    }
    if (own) {
        memcpy(tls->own_secrets[level], secret, 32);
        // The bit tells the consumer which level has a fresh secret; level 2 sets the value 4.
        tls->own_new |= 1u << level;
    } else {
        memcpy(tls->peer_secrets[level], secret, 32);
        tls->peer_new |= 1u << level;
    }
}

// Derives the client and server secrets of a level from `base` and the transcript, then stores
// and reports them: the server's first whatever the role.
static void quic_tls_store_pair(QuicTls* tls, u32 level, const u8 base[32], const char* client_label,
                                const char* server_label) {
    u8 hash[32], client[32], server[32];
    // One hash serves both sides, binding the two secrets to the same point of the handshake.
    quic_tls_transcript_hash(tls, hash);
    quic_tls_derive_secret(base, client_label, hash, client);
    quic_tls_derive_secret(base, server_label, hash, server);
    int server_is_own = tls->config.is_server != 0;
    quic_tls_set_secret(tls, level, server_is_own, server);
    quic_tls_set_secret(tls, level, !server_is_own, client);
    crypto_wipe(client, sizeof client);
    crypto_wipe(server, sizeof server);
}

void quic_tls_handshake_secrets(QuicTls* tls, const u8* shared, u32 shared_len) {
    // The transcript must end with the ServerHello here. The secret is kept because the master
    // secret is derived from it later.
    quic_tls_handshake_secret(shared, shared_len, tls->handshake_secret);
    quic_tls_store_pair(tls, 1, tls->handshake_secret, "c hs traffic", "s hs traffic");
}

void quic_tls_application_secrets(QuicTls* tls) {
    // The transcript must by now include the server's Finished, or the two ends would derive
    // different secrets.
    quic_tls_master_secret(tls->handshake_secret, tls->master_secret);
    quic_tls_store_pair(tls, 2, tls->master_secret, "c ap traffic", "s ap traffic");
}
