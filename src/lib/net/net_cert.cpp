// net_cert.cpp: the certificate manager: identities (build, serve, prune, free), the self-signed
// mode with its rotation, the files mode with its reload, the TLS listeners and endpoint hand-over.
#include "lib/net/net_cert.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <string.h>

#include "lib/base64.h"
#include "lib/crypto/crypto_util.h"
#include "lib/crypto/hmac.h"
#include "lib/crypto/p256.h"
#include "lib/crypto/sha256.h"
#include "lib/fmt.h"
#include "lib/net/net_acme.h"
#include "lib/net/net_endpoint.h"
#include "lib/quic/quic_pem.h"
#include "lib/quic/quic_x509.h"
#include "os/os_assert.h"
#include "os/os_env.h"
#include "os/os_file.h"
#include "os/os_log.h"

static const char NET_CERT_DIGEST_LABEL[] = "qv net cert v1";  // 14 bytes: keys the digest of file texts
static_assert(sizeof NET_CERT_DIGEST_LABEL - 1 == 14, "digest label length");

const char* net_cert_pkcs12_password(void) {
    // Guards nothing secret on its own: the blob only ever travels from this process to its own
    // platform layer. A fixed text keeps every blob of the process openable with one setting.
    return "qv-net-cert-pfx";
}

// Callers count on this memory arriving zeroed: net_cert_identity_build never sets use_count or
// unused_since, and leaves ec_key alone for an RSA key, yet pruning reads the first two.
static void* net_cert_alloc(NetCert* c, u64 size) {
    return c->allocator.alloc(c->allocator.user, size, 16, 1);
}

static void net_cert_free(NetCert* c, void* p) {
    if (p) c->allocator.free(c->allocator.user, p);
}

// Null stays null, so an unset optional setting can still be told apart by a null test after the
// copy.
static const char* net_cert_strdup(NetCert* c, const char* s) {
    if (!s) return nullptr;
    u64 n = strlen(s);
    char* out = (char*)net_cert_alloc(c, n + 1);
    memcpy(out, s, n + 1);
    return out;
}

// Text past 159 bytes is cut so that the terminator always fits: a 200-byte text keeps its first
// 159 bytes and last_error[159] becomes 0.
void net_cert_report(NetCert* c, const char* text) {
    u64 n = strlen(text);
    if (n > NET_CERT_ERROR_MAX) n = NET_CERT_ERROR_MAX;
    memcpy(c->last_error, text, n);
    c->last_error[n] = 0;
    QV_LOG_ERROR("net", "net cert: %", c->last_error);
}

// Handles a half-built identity too, since null parts are skipped. It does not touch
// c->identities: the caller must remove the slot itself, as pruning does, or drop the whole list,
// as net_cert_destroy does.
void net_cert_identity_free(NetCert* c, NetCertIdentity* id) {
    if (!id) return;
    crypto_wipe(id->ec_key, sizeof id->ec_key);
    if (id->rsa_key) {
        crypto_wipe(id->rsa_key, sizeof *id->rsa_key);
        net_cert_free(c, id->rsa_key);
    }
    if (id->pkcs12) {
        crypto_wipe(id->pkcs12, id->pkcs12_length);
        net_cert_free(c, id->pkcs12);
    }
    net_cert_free(c, id->der);
    net_cert_free(c, id);
}

// The PKCS#8 DER of the key into out after checking it is the leaf's; its length, 0 when it is not.
static u32 net_cert_key_pkcs8(const u8* leaf, u32 leaf_length, const u8* ec_key, const u8* rsa_der, u32 rsa_der_length,
                              RsaKey* rsa, u8* out, u32 cap) {
    // The private scalar is turned back into its 65-byte public point and compared with the one in
    // the leaf, so a key from another certificate is refused before anything is built from it.
    if (ec_key) {
        QuicEcPublicKey leaf_key;
        u8 pub[65];
        if (!quic_x509_parse(leaf, leaf_length, &leaf_key) || !p256_public_key(ec_key, pub)) return 0;
        if (memcmp(pub, leaf_key.bytes, sizeof pub) != 0) return 0;
        return quic_ec_key_pkcs8(ec_key, out, cap);
    }
    // From rsa_key_load on, the caller's rsa holds private material even when a later check
    // returns 0, so the caller must wipe it on failure.
    RsaKeyParts parts;
    const u8* inner = nullptr;
    u32 inner_length = 0;
    if (!rsa_der || !quic_rsa_key_parse(rsa_der, rsa_der_length, &parts, &inner, &inner_length)) return 0;
    if (!rsa_key_load(rsa, &parts)) return 0;
    // DER puts a zero byte before an integer whose top bit is set, so leading zeros are stripped
    // before lengths are compared. A 2048-bit modulus stored as 257 bytes then counts as 256, the
    // same as the loaded key.
    const u8* modulus = nullptr;
    u32 modulus_length = 0;
    u64 exponent = 0;
    if (!quic_x509_public_key(leaf, leaf_length, &modulus, &modulus_length, &exponent)) return 0;
    if (exponent != rsa->e) return 0;
    while (modulus_length && modulus[0] == 0) modulus++, modulus_length--;
    u32 key_bytes = rsa_key_bytes(rsa);
    // Equal lengths are needed before the memcmp below, which reads key_bytes from both sides.
    if (modulus_length != key_bytes) return 0;
    // 512 bytes hold the modulus of a 4096-bit key, the largest size the refusal message names.
    u8 n_bytes[512];
    rsa_limbs_to_be(rsa->n, rsa->n_limbs, n_bytes, key_bytes);
    if (memcmp(n_bytes, modulus, key_bytes) != 0) return 0;
    return quic_rsa_key_der(inner, inner_length, out, cap);
}

// Works in three stages: check that the key belongs to the leaf, copy the chain and encode the
// PKCS#12 blob, then register the result in c->identities. The inputs are copied, so the caller
// keeps and frees its own buffers. A returned identity belongs to the manager's list and must not
// be freed by the caller; it is not served until net_cert_serve is called with it.
NetCertIdentity* net_cert_identity_build(NetCert* c, const u8* const* certs, const u32* lengths, u32 count,
                                         const u8* ec_key, const u8* rsa_der, u32 rsa_der_length) {
    if (count < 1 || count > NET_CERT_CHAIN_MAX) {
        net_cert_report(c, "a chain of 1 to 8 certificates is needed");
        return nullptr;
    }
    // Room for the key's DER plus 256 bytes of wrapping: an RSA DER of 1200 bytes gets 1456, and a
    // P-256 key gets the 256 alone.
    u32 key_cap = (ec_key ? 0 : rsa_der_length) + 256;
    u8* key = (u8*)net_cert_alloc(c, key_cap);
    RsaKey* rsa = ec_key ? nullptr : (RsaKey*)net_cert_alloc(c, sizeof(RsaKey));
    u32 key_length = net_cert_key_pkcs8(certs[0], lengths[0], ec_key, rsa_der, rsa_der_length, rsa, key, key_cap);
    if (!key_length) {
        // No identity owns rsa yet, so it has to be wiped and freed here. Once it is stored in
        // id->rsa_key below, net_cert_identity_free does that.
        if (rsa) {
            crypto_wipe(rsa, sizeof *rsa);
            net_cert_free(c, rsa);
        }
        crypto_wipe(key, key_cap);
        net_cert_free(c, key);
        net_cert_report(c, "the key is not the leaf certificate's (P-256 or RSA 2048-4096)");
        return nullptr;
    }

    NetCertIdentity* id = (NetCertIdentity*)net_cert_alloc(c, sizeof(NetCertIdentity));
    u64 total = 0;
    for (u32 i = 0; i < count; i++) total += lengths[i];
    id->der = (u8*)net_cert_alloc(c, total ? total : 1);
    // Certificates are packed back to back and each chain entry points at its own start: lengths
    // of 900, 1100 and 1300 give offsets 0, 900 and 2000. The block must therefore live as long as
    // the chain entries are used.
    u32 at = 0;
    for (u32 i = 0; i < count; i++) {
        memcpy(id->der + at, certs[i], lengths[i]);
        id->chain[i] = {id->der + at, lengths[i]};
        at += lengths[i];
    }
    id->chain_count = count;
    id->der_total = (u32)total;
    if (ec_key) memcpy(id->ec_key, ec_key, 32);
    id->rsa_key = rsa;
    // Only the leaf is hashed; the rest of the chain does not affect the fingerprint.
    sha256(id->chain[0].der, id->chain[0].length, id->fingerprint);

    u32 pfx_cap = key_length + 2048 + id->der_total;
    id->pkcs12 = (u8*)net_cert_alloc(c, pfx_cap);
    id->pkcs12_length =
        quic_pkcs12_encode(id->chain, count, key, key_length, net_cert_pkcs12_password(), &c->rng, id->pkcs12, pfx_cap);
    // Wiped before the failure checks so that both outcomes leave no plain copy of the encoded key
    // behind.
    crypto_wipe(key, key_cap);
    net_cert_free(c, key);
    const char* failure = nullptr;
    if (!id->pkcs12_length) {
        failure = "PKCS#12 encoding failed";
    } else if (!quic_x509_validity(id->chain[0].der, id->chain[0].length, &id->not_before, &id->not_after)) {
        failure = "the leaf certificate's validity does not parse";
    }
    if (failure) {
        net_cert_report(c, failure);
        net_cert_identity_free(c, id);
        return nullptr;
    }

    // Numbering starts at 1, which keeps 0 free to mean "no identity" in current_id. The number is
    // taken only after every step that can fail, so a refused build uses none up.
    id->id = (u32)++c->last_id;
    // The list starts with 8 slots and doubles when full. Copying happens outside the lock, which
    // is held just for the swap of pointer and capacity; the old array is freed after it.
    if (c->identity_used == c->identity_capacity) {
        u32 cap = c->identity_capacity ? c->identity_capacity * 2 : 8;
        NetCertIdentity** grown = (NetCertIdentity**)net_cert_alloc(c, (u64)cap * sizeof *grown);
        if (c->identity_used) memcpy(grown, c->identities, (u64)c->identity_used * sizeof *grown);
        os_mutex_lock(c->lock);
        NetCertIdentity** old = c->identities;
        c->identities = grown;
        c->identity_capacity = cap;
        os_mutex_unlock(c->lock);
        net_cert_free(c, old);
    }
    // From here the next prune treats the identity as unused unless it is current, pending or held
    // by an endpoint. A caller that wants to keep it across updates has to store it in one of
    // those places.
    c->identities[c->identity_used++] = id;
    return id;
}

// The pointer and its number change together under the lock, and the release store pairs with the
// acquire load in net_endpoint_take_identity. The replaced identity is not freed here: endpoints
// may still hold it, and pruning removes it later.
void net_cert_serve(NetCert* c, NetCertIdentity* id) {
    os_mutex_lock(c->lock);
    c->current = id;
    c->current_id.store(id->id, std::memory_order_release);
    os_mutex_unlock(c->lock);
    for (u32 i = 0; i < c->listener_count; i++) {
        // A refusal is reported but does not undo the switch; the remaining listeners and the
        // endpoints still get the new identity.
        if (!os_tcp_listen_set_pfx(c->listeners[i], id->pkcs12, id->pkcs12_length, net_cert_pkcs12_password())) {
            net_cert_report(c, "a TLS listener refused the new identity");
        }
    }
    c->served_count++;
    c->valid_until = id->not_after;
    QV_LOG_INFO("net", "net cert: serving certificate % (valid until %, % in the chain)", id->id, id->not_after,
                id->chain_count);
}

// Makes a fresh key and certificate and registers the identity without serving it: net_cert_create
// serves the first one at once, while net_cert_rotate parks later ones in c->pending.
NetCertIdentity* net_cert_self_signed(NetCert* c, u64 now_unix_s) {
    u8 priv[32], pub[65], der[1024];
    if (!p256_keygen(&c->rng, priv, pub)) return nullptr;
    const char* name = c->desc.domain ? c->desc.domain : "localhost";
    // The life counts from the backdated start, so 1209480 - 60 = 1209420 seconds are left from
    // now.
    u32 length = quic_x509_self_signed(priv, pub, name, now_unix_s - NET_CERT_SELF_SIGNED_BACKDATE_S,
                                       NET_CERT_SELF_SIGNED_LIFE_S, &c->rng, der, sizeof der);
    NetCertIdentity* id = nullptr;
    if (length) {
        const u8* certs[1] = {der};
        id = net_cert_identity_build(c, certs, &length, 1, priv, nullptr, 0);
    }
    crypto_wipe(priv, sizeof priv);
    return id;
}

// Runs an overlap on both sides of the switch, so a new fingerprint is handed out before its
// certificate is served and the old one for a while after. With the defaults and a leaf ending at
// T, the successor is made once now passes T - 345600, is served 600 seconds later, and the old
// fingerprint stays listed for another 600. Returns the time that listing ends, or 0 when no old
// fingerprint is listed.
u64 net_cert_rotate(NetCert* c, u64 now_unix_s) {
    // If making the successor fails, pending stays null and the next call tries again, moving
    // switch_time along.
    if (!c->pending && c->current && c->current->not_after < now_unix_s + c->desc.rotate_s) {
        c->pending = net_cert_self_signed(c, now_unix_s);
        c->switch_time = now_unix_s + c->desc.overlap_s;
    }
    if (c->pending && now_unix_s >= c->switch_time) {
        // The fingerprint is copied out because the old identity itself may be pruned while its
        // fingerprint is still being handed out.
        memcpy(c->previous_fingerprint, c->current->fingerprint, 32);
        c->previous_until = now_unix_s + c->desc.overlap_s;
        NetCertIdentity* next = c->pending;
        c->pending = nullptr;
        net_cert_serve(c, next);
    }
    if (c->previous_until && now_unix_s >= c->previous_until) c->previous_until = 0;
    return c->previous_until;
}

static void net_cert_wipe_free(Allocator* a, char* text, u32 length) {
    if (!text) return;
    crypto_wipe(text, length);
    a->free(a->user, text);
}

// A given path takes precedence for good: when that file is missing, empty or too large the result
// is null, even if env names a usable variable.
char* net_cert_read_source(const char* path, const char* env, Allocator* allocator, u32* out_length) {
    *out_length = 0;
    if (path) {
        // Sized first so that a huge file is refused without being read.
        u64 size = os_file_size(path);
        if (size == 0 || size > NET_CERT_PEM_MAX) return nullptr;
        OsFileData f = os_read_file(path, allocator);
        // The size is checked again because the file can change between the sizing above and the
        // read.
        if (!f.ok || f.size == 0 || f.size > NET_CERT_PEM_MAX) {
            net_cert_wipe_free(allocator, (char*)f.data, f.size);
            return nullptr;
        }
        char* text = (char*)allocator->alloc(allocator->user, (u64)f.size + 1, 16, 0);
        memcpy(text, f.data, f.size);
        text[f.size] = 0;
        // This source may be the private key, so the raw file buffer is wiped as well, not just
        // the copy returned to the caller.
        net_cert_wipe_free(allocator, (char*)f.data, f.size);
        *out_length = f.size;
        return text;
    }
    if (!env) return nullptr;
    char* text = (char*)allocator->alloc(allocator->user, NET_CERT_PEM_MAX, 16, 0);
    u32 length = os_env_get(env, text, NET_CERT_PEM_MAX);
    // A length equal to the buffer size is refused too, so a variable may hold at most 262143
    // bytes while a file may hold 262144.
    if (length == 0 || length >= NET_CERT_PEM_MAX) {
        net_cert_wipe_free(allocator, text, NET_CERT_PEM_MAX);
        return nullptr;
    }
    *out_length = length;
    return text;
}

// count serves both as the index of the next PEM block to ask for and as the number found, so
// reading ends at the first index that yields nothing or after eight.
NetCertIdentity* net_cert_identity_from_chain(NetCert* c, const char* chain, u32 chain_length, const u8* ec_key,
                                              const u8* rsa_der, u32 rsa_der_length) {
    u8* blocks[NET_CERT_CHAIN_MAX];
    u32 lengths[NET_CERT_CHAIN_MAX];
    u32 count = 0;
    while (count < NET_CERT_CHAIN_MAX) {
        // Base64 decodes to fewer bytes than its text, so chain_length is enough for any one
        // block.
        u8* der = (u8*)net_cert_alloc(c, chain_length);
        u32 n = quic_pem_read(chain, chain_length, "CERTIFICATE", count, der, chain_length);
        if (!n) {
            net_cert_free(c, der);
            break;
        }
        blocks[count] = der;
        lengths[count++] = n;
    }
    NetCertIdentity* id = nullptr;
    if (!count) {
        net_cert_report(c, "the PEM holds no certificate or no private key");
    } else {
        id = net_cert_identity_build(c, blocks, lengths, count, ec_key, rsa_der, rsa_der_length);
    }
    // The identity holds its own copy of the chain, so the decoded blocks are freed whether or not
    // the build succeeded.
    for (u32 i = 0; i < count; i++) net_cert_free(c, blocks[i]);
    return id;
}

// The index of the first certificate of the chain whose signature the next one's public key does
// not verify; the chain's count when each one does. The last is the root's business: the
// authority does not send the root, and clients hold it.
u32 net_cert_chain_unsigned(const NetCertIdentity* id) {
    // A chain of three checks certificate 0 against 1 and 1 against 2. A chain of one has no pair
    // to check and returns 1, its count, which callers read as success.
    for (u32 i = 0; i + 1 < id->chain_count; i++) {
        const u8* cert_der = id->chain[i].der;
        const u8* issuer_der = id->chain[i + 1].der;
        // d2i_X509 advances the pointer it is given, so it gets a local copy and the chain entry
        // stays put.
        X509* cert = d2i_X509(nullptr, &cert_der, id->chain[i].length);
        X509* issuer = d2i_X509(nullptr, &issuer_der, id->chain[i + 1].length);
        // This key is borrowed from issuer and must not be freed on its own; it is valid only
        // until issuer is freed.
        EVP_PKEY* issuer_key = issuer ? X509_get0_pubkey(issuer) : nullptr;
        // X509_verify can also return a negative error, hence the comparison with 1. It tests the
        // signature alone, not dates or names, and a certificate that does not parse counts as
        // unsigned.
        bool signed_by_next = cert && issuer_key && X509_verify(cert, issuer_key) == 1;
        X509_free(cert);
        X509_free(issuer);
        if (!signed_by_next) {
            ERR_clear_error();  // nothing left queued for the TLS sessions of this thread to misread
            return i;
        }
    }
    return id->chain_count;
}

// Parses the PEM texts into an identity; null after a report.
static NetCertIdentity* net_cert_identity_from_pem(NetCert* c, const char* chain, u32 chain_length, const char* key,
                                                   u32 key_length) {
    u8* key_der = (u8*)net_cert_alloc(c, key_length);
    // The first label that yields a block wins. The label does not settle the key type, since
    // "PRIVATE KEY" is PKCS#8 and can carry either kind; the parse below decides.
    static const char* const labels[] = {"EC PRIVATE KEY", "PRIVATE KEY", "RSA PRIVATE KEY"};
    u32 key_der_length = 0;
    for (u32 i = 0; i < 3 && !key_der_length; i++) {
        key_der_length = quic_pem_read(key, key_length, labels[i], 0, key_der, key_length);
    }
    NetCertIdentity* id = nullptr;
    if (!key_der_length) {
        net_cert_report(c, "the PEM holds no certificate or no private key");
    } else {
        u8 scalar[32];
        int ec = quic_private_key_parse(key_der, key_der_length, scalar);
        // The DER is passed along even for a P-256 key; net_cert_identity_build ignores it
        // whenever ec_key is set.
        id = net_cert_identity_from_chain(c, chain, chain_length, ec ? scalar : nullptr, key_der, key_der_length);
        crypto_wipe(scalar, sizeof scalar);
    }
    crypto_wipe(key_der, key_length);
    net_cert_free(c, key_der);
    return id;
}

// Compares a digest of both texts with that of the last served pair and does the parsing only when
// they differ. Unchanged files return true without serving again. On any failure the identity
// being served stays in place.
bool net_cert_load_files(NetCert* c, u64 now_unix_s) {
    u32 chain_length = 0, key_length = 0;
    char* chain = net_cert_read_source(c->desc.chain_path, c->desc.chain_env, &c->allocator, &chain_length);
    char* key = net_cert_read_source(c->desc.key_path, c->desc.key_env, &c->allocator, &key_length);
    bool ok = false;
    if (!chain || !key) {
        net_cert_report(c, "the certificate chain or key cannot be read");
    } else {
        HmacSha256 mac;
        u8 digest[32];
        hmac_sha256_init(&mac, NET_CERT_DIGEST_LABEL, sizeof NET_CERT_DIGEST_LABEL - 1);
        hmac_sha256_update(&mac, chain, chain_length);
        hmac_sha256_update(&mac, key, key_length);
        hmac_sha256_final(&mac, digest);
        crypto_wipe(&mac, sizeof mac);  // its last block still holds the end of the key text
        // digest_valid keeps the first load from being compared with a digest that was never
        // written.
        if (c->digest_valid && crypto_equal(digest, c->files_digest, 32)) {
            ok = true;
        } else if (NetCertIdentity* id = net_cert_identity_from_pem(c, chain, chain_length, key, key_length)) {
            // A refused identity is never served; pruning frees it with the other unused ones.
            u32 unsigned_at = net_cert_chain_unsigned(id);
            if (id->not_after < now_unix_s) {
                net_cert_report(c, "the leaf certificate has expired");
            } else if (unsigned_at < id->chain_count) {
                char text[NET_CERT_ERROR_MAX + 1];
                fmt_buf(text, sizeof text, "the chain does not verify: certificate % is not signed by the next",
                        FMT_ARGS(unsigned_at));
                net_cert_report(c, text);
            } else {
                // The digest is stored only for a pair that is served. A refused pair, such as a
                // new chain read before its new key is in place, is therefore tried again at the
                // next reload.
                memcpy(c->files_digest, digest, 32);
                c->digest_valid = 1;
                net_cert_serve(c, id);
                ok = true;
            }
        }
    }
    net_cert_wipe_free(&c->allocator, chain, chain_length);
    net_cert_wipe_free(&c->allocator, key, key_length);
    return ok;
}

// Frees identities that are neither current, pending nor held, once linger_ms has passed since a
// prune first saw them unused. The lock keeps use_count steady against endpoints on other lanes;
// since they can only take c->current, an identity judged free here cannot gain a holder.
static void net_cert_prune(NetCert* c, u64 now_us) {
    os_mutex_lock(c->lock);
    for (u32 i = 0; i < c->identity_used;) {
        NetCertIdentity* id = c->identities[i];
        if (id == c->current || id == c->pending || id->use_count) {
            id->unused_since = 0;
            i++;
            continue;
        }
        if (!id->unused_since) id->unused_since = now_us;
        // Microseconds against milliseconds: the default of 30000 means 30000000 here.
        if (now_us - id->unused_since >= (u64)c->desc.linger_ms * 1000) {
            net_cert_identity_free(c, id);
            // The last entry fills the gap, so i stays where it is and the moved entry is examined
            // next. The order of the list is not kept.
            c->identities[i] = c->identities[--c->identity_used];
            continue;
        }
        i++;
    }
    c->identity_count = c->identity_used;
    os_mutex_unlock(c->lock);
}

NetCert* net_cert_create(const NetCertDesc* desc, Allocator* allocator, u64 now_us, u64 now_unix_s) {
    NetCert* c = (NetCert*)allocator->alloc(allocator->user, sizeof(NetCert), alignof(NetCert), 1);
    c->allocator = *allocator;
    c->desc = *desc;
    // The struct copy above still holds the caller's string pointers, so each one is replaced by
    // an owned copy. A string added to NetCertDesc must be copied here and also freed in
    // net_cert_destroy.
    NetCertDesc* d = &c->desc;
    d->domain = net_cert_strdup(c, desc->domain);
    d->chain_path = net_cert_strdup(c, desc->chain_path);
    d->key_path = net_cert_strdup(c, desc->key_path);
    d->chain_env = net_cert_strdup(c, desc->chain_env);
    d->key_env = net_cert_strdup(c, desc->key_env);
    d->directory_url = net_cert_strdup(c, desc->directory_url);
    d->contact = net_cert_strdup(c, desc->contact);
    d->state_dir = net_cert_strdup(c, desc->state_dir);
    d->http01_address = net_cert_strdup(c, desc->http01_address ? desc->http01_address : "0.0.0.0");
    // Zero selects the default, so a real zero cannot be requested for these settings; rotation
    // relies on overlap_s being nonzero to keep a gap before the switch.
    if (!d->linger_ms) d->linger_ms = 30000;
    if (!d->rotate_s) d->rotate_s = 345600;
    if (!d->overlap_s) d->overlap_s = 600;
    if (!d->reload_ms) d->reload_ms = 5000;
    if (!d->http01_port) d->http01_port = 80;
    c->lock = os_mutex_create();
    QV_ASSERTF(crypto_rng_seed_os(&c->rng), "net cert: no system random source%", "");

    bool ok = false;
    if (d->mode == NET_CERT_SELF_SIGNED) {
        QV_ASSERTF(d->rotate_s > 2ull * d->overlap_s && d->rotate_s < NET_CERT_ROTATE_LIMIT_S,
                   "net cert: rotate_s must exceed twice overlap_s and stay under 14 days%", "");
        // A made identity has the life less the backdating left. When that is not more than
        // rotate_s plus two overlaps, each identity is replaced as soon as (or before) the one it
        // replaced stops being handed out, and so is every one after it: a new certificate every
        // overlap or two, forever, and three fingerprints at once.
        if ((u64)d->rotate_s + 2ull * d->overlap_s > NET_CERT_SELF_SIGNED_LIFE_S - NET_CERT_SELF_SIGNED_BACKDATE_S) {
            // With the default overlap of 600, the largest rotate_s accepted is 1209420 - 1200 =
            // 1208220.
            net_cert_report(c, "rotate_s plus twice overlap_s must not exceed the certificate's life");
        } else if (NetCertIdentity* id = net_cert_self_signed(c, now_unix_s)) {
            net_cert_serve(c, id);
            ok = true;
        }
    } else if (d->mode == NET_CERT_ACME) {
        if (!d->domain || !d->directory_url || !d->state_dir) {
            net_cert_report(c, "ACME: domain, directory_url and state_dir are required");
        } else {
            ok = net_acme_init(c, now_us, now_unix_s);
        }
    } else if (d->mode == NET_CERT_FILES) {
        bool sources = (d->chain_path || d->chain_env) && (d->key_path || d->key_env);
        if (!sources) {
            net_cert_report(c, "the certificate chain or key cannot be read");
        } else {
            ok = net_cert_load_files(c, now_unix_s);
        }
        c->next_reload = now_us + (u64)d->reload_ms * 1000;
    }
    // Every failed mode ends here, so net_cert_destroy has to cope with a manager that has no
    // identity, listener or ACME state yet.
    if (!ok) {
        net_cert_destroy(c);
        return nullptr;
    }
    return c;
}

void net_cert_update(NetCert* c, u64 now_us, u64 now_unix_s) {
    if (c->desc.mode == NET_CERT_SELF_SIGNED) {
        net_cert_rotate(c, now_unix_s);
    } else if (c->desc.mode == NET_CERT_FILES) {
        // Files are polled, but when both sources are environment variables they are read only
        // once, at creation.
        if ((c->desc.chain_path || c->desc.key_path) && now_us >= c->next_reload) {
            net_cert_load_files(c, now_unix_s);
            c->next_reload = now_us + (u64)c->desc.reload_ms * 1000;
        }
    } else if (c->desc.mode == NET_CERT_ACME) {
        net_acme_update(c, now_us, now_unix_s);
    }
    // Pruning comes last so that an identity replaced in this very call already starts its linger
    // time.
    net_cert_prune(c, now_us);
}

bool net_cert_ready(const NetCert* c) {
    return c->current != nullptr;
}

// Newest first, so a small n loses the older ones: with n = 1 while a successor is pending, the
// caller gets only the fingerprint that is not served yet.
u32 net_cert_fingerprints(const NetCert* c, u8* out, u32 n) {
    u32 written = 0;
    if (written < n && c->pending) memcpy(out + 32 * written++, c->pending->fingerprint, 32);
    if (written < n && c->current) memcpy(out + 32 * written++, c->current->fingerprint, 32);
    if (written < n && c->previous_until) memcpy(out + 32 * written++, c->previous_fingerprint, 32);
    return written;
}

OsTcpListener* net_cert_listen(NetCert* c, const char* address, u16 port) {
    // The slot check comes before opening, because a listener that could not be recorded would
    // miss later identities and never be closed by net_cert_destroy.
    if (!c->current || c->listener_count == NET_CERT_LISTENERS_MAX) return nullptr;
    OsTcpListener* l =
        os_tcp_listen_tls(address, port, c->current->pkcs12, c->current->pkcs12_length, net_cert_pkcs12_password());
    if (l) c->listeners[c->listener_count++] = l;
    return l;
}

void net_cert_destroy(NetCert* c) {
    if (!c) return;
    for (u32 i = 0; i < c->listener_count; i++) os_tcp_listen_close(c->listeners[i]);
    if (c->acme) net_acme_free(c);
    // Current and pending identities are in this list too, so they are freed here exactly once.
    // use_count is not consulted.
    for (u32 i = 0; i < c->identity_used; i++) net_cert_identity_free(c, c->identities[i]);
    net_cert_free(c, c->identities);
    const char* strings[] = {c->desc.domain,    c->desc.chain_path, c->desc.key_path,
                             c->desc.chain_env, c->desc.key_env,    c->desc.directory_url,
                             c->desc.contact,   c->desc.state_dir,  c->desc.http01_address};
    for (const char* s : strings) net_cert_free(c, (void*)s);
    if (c->lock) os_mutex_destroy(c->lock);
    // The allocator lives inside the block about to be freed, so it is copied out first.
    Allocator a = c->allocator;
    crypto_wipe(&c->rng, sizeof c->rng);
    a.free(a.user, c);
}

void net_endpoint_take_identity(NetEndpoint* e) {
    NetCert* c = (NetCert*)e->desc.cert;
    if (!c) return;
    u32 id = c->current_id.load(std::memory_order_acquire);
    if (id == 0 || (e->identity && e->identity->id == id)) return;
    os_mutex_lock(c->lock);
    // Reading current and raising its count under one lock keeps pruning from freeing it in
    // between. It may already be newer than the id loaded above, which does no harm: the next call
    // compares against the identity actually taken.
    NetCertIdentity* next = c->current;
    next->use_count++;
    if (e->identity) e->identity->use_count--;
    os_mutex_unlock(c->lock);
    e->identity = next;
    QuicTlsConfig* tls = &e->server.config.tls;
    // The TLS configuration points into the identity rather than copying it, so the count taken
    // above is what keeps these pointers valid.
    tls->certs = next->chain;
    tls->cert_count = next->chain_count;
    // Exactly one of the two key pointers is set, chosen by whether the identity has an RSA key.
    tls->ec_key = next->rsa_key ? nullptr : next->ec_key;
    tls->rsa_key = next->rsa_key;
}

// Gives the count back once; a second call finds no identity and does nothing. The TLS
// configuration keeps its pointers, so the server must not use them after this, as pruning may
// free the identity.
void net_endpoint_drop_identity(NetEndpoint* e) {
    NetCert* c = (NetCert*)e->desc.cert;
    if (!c || !e->identity) return;
    os_mutex_lock(c->lock);
    e->identity->use_count--;
    os_mutex_unlock(c->lock);
    e->identity = nullptr;
}

u32 net_pem_write(const char* label, const u8* der, u32 length, char* out, u32 capacity) {
    if (!capacity) return 0;
    u32 at = (u32)fmt_buf(out, capacity, "-----BEGIN %-----\n", FMT_ARGS(label));
    // 48 DER bytes make exactly one 64-character line, so lines are encoded one at a time.
    for (u32 i = 0; i < length && at + 66 < capacity; i += 48) {
        // For 100 DER bytes the loop encodes 48, 48 and 4, giving lines of 64, 64 and 8
        // characters. A line is started only with more than 66 bytes left, so it and its newline
        // always fit.
        char line[65];
        u32 n = base64_encode(der + i, length - i < 48 ? length - i : 48, line);
        memcpy(out + at, line, n);
        out[at + n] = '\n';
        at += n + 1;
    }
    at += (u32)fmt_buf(out + at, capacity - at, "-----END %-----\n", FMT_ARGS(label));
    return at;
}
