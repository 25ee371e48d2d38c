// TLS sessions (OpenSSL over memory BIOs), the client over a stream link, and server credentials.

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <string.h>

#include "os/internal/os_net_stream.h"
#include "os/internal/os_tls.h"
#include "os/os_memory.h"

namespace {

// Also the write step of os_tls_session_send, so one SSL_write fills at most one record.
constexpr u32 TLS_RECORD = 16384;  // largest plaintext of one record

// Guards the lazy creation in client_context, since client sessions may start on several threads
// at once.
pthread_mutex_t g_client_lock = PTHREAD_MUTEX_INITIALIZER;
SSL_CTX* g_client_context;

// One client context for the process: peer verification on, the system's roots (or the ones
// SSL_CERT_FILE / SSL_CERT_DIR name, read when the first client starts); protocol versions and
// cipher suites are the system's defaults.
SSL_CTX* client_context() {
    // The lock covers both the test and the creation, so two first callers cannot build two
    // contexts. On failure the global stays null and the next call tries again. Callers get a
    // borrowed pointer: the context lives as long as the process, and each SSL_new takes its own
    // reference.
    pthread_mutex_lock(&g_client_lock);
    if (!g_client_context) {
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        if (ctx) {
            SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
            // Partial writes let SSL_write return after fewer bytes than asked, which the loop in
            // os_tls_session_send handles by advancing its pointer. The second mode lets a
            // repeated write come from a different buffer address.
            SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
            // Without trust roots no server could be verified, so the context is dropped and
            // client sessions fail at creation instead of at the handshake.
            if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
                SSL_CTX_free(ctx);
                ctx = nullptr;
            }
        }
        g_client_context = ctx;
    }
    SSL_CTX* ctx = g_client_context;
    pthread_mutex_unlock(&g_client_lock);
    return ctx;
}

// Tells os_tls_session_create which check to set up: an address is matched against the
// certificate's IP entries and sends no server name, as that extension carries DNS names. The 16
// bytes hold either address family; the parsed value is discarded.
bool is_ip_literal(const char* host) {
    u8 buf[16];
    return inet_pton(AF_INET, host, buf) == 1 || inet_pton(AF_INET6, host, buf) == 1;
}

// The verification result of a failed handshake in the session's terms.
u32 verify_failure(long result) {
    // X509_V_OK here means the handshake broke for a reason other than the certificate, such as a
    // protocol error. Results not listed fall to the general certificate failure.
    switch (result) {
        case X509_V_OK:
            return OS_TLS_FAILURE_NONE;
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            return OS_TLS_FAILURE_NAME;
        case X509_V_ERR_CERT_HAS_EXPIRED:
            return OS_TLS_FAILURE_EXPIRED;
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return OS_TLS_FAILURE_NOT_YET_VALID;
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_CERT_UNTRUSTED:
            return OS_TLS_FAILURE_UNTRUSTED;
        default:
            return OS_TLS_FAILURE_CERTIFICATE;
    }
}

// Sends everything the TLS engine has written: 0 when the owner could not queue it.
i32 flush_output(OsTlsSession* s, OsTlsEmitFn* emit, void* context) {
    // One full record plus some overhead per pass; the loop takes care of longer output. With
    // 40000 bytes pending, the owner gets 16896, 16896 and 6208.
    u8 chunk[TLS_RECORD + 512];
    while (BIO_ctrl_pending(s->network_out) > 0) {
        int n = BIO_read(s->network_out, chunk, sizeof chunk);
        if (n <= 0) break;
        // The chunk has already left the BIO, so a refusal loses it and breaks the record stream.
        // Callers must treat 0 as the end of the session, not as something to retry.
        if (!emit(context, chunk, (u32)n)) return 0;
    }
    return 1;
}

// Decrypts what is buffered into the plaintext buffer.
i32 read_plaintext(OsTlsSession* s) {
    // Loops until SSL_read wants more input, because one receive can hold several records and
    // SSL_read returns at most one record's plaintext per call.
    for (;;) {
        u64 length = s->plain_length.load(std::memory_order_relaxed);
        // Memory is committed in steps of at most 64 KB ahead of the data. With 100 KB reserved
        // and 40 KB stored, room is 60 KB and the commit reaches 100 KB. A full reservation gives
        // room 0 and fails the session before SSL_read is tried.
        u64 room = s->plain_reserved - length;
        if (room > QV_KB(64)) room = QV_KB(64);
        if (room == 0 || !os_buffer_commit(s->plain, s->plain_reserved, &s->plain_committed, length + room)) {
            return OS_TLS_FAILED;
        }
        int n = SSL_read(s->ssl, s->plain + length, (int)room);
        if (n > 0) {
            // The release store comes after the bytes are in place, so a reader that loads the
            // length with acquire sees the plaintext below it.
            s->plain_length.store((u32)(length + (u64)n), std::memory_order_release);
            continue;
        }
        int err = SSL_get_error(s->ssl, n);
        if (err == SSL_ERROR_WANT_READ) return OS_TLS_OPEN;
        // The peer sent its close alert, an orderly end. Plaintext stored by earlier passes stays
        // in the buffer.
        if (err == SSL_ERROR_ZERO_RETURN) {
            s->close_notify = 1;
            return OS_TLS_PEER_CLOSED;
        }
        return OS_TLS_FAILED;
    }
}

// The leaf's SHA-256 against the session's pin.
bool pin_matches(const OsTlsSession* s, X509* leaf) {
    u8 md[32];
    unsigned len = 0;
    // A null leaf or a failed digest counts as a mismatch. CRYPTO_memcmp takes the same time
    // wherever the bytes differ.
    return leaf && X509_digest(leaf, EVP_sha256(), md, &len) == 1 && len == 32 && CRYPTO_memcmp(md, s->pin, 32) == 0;
}

// Pinned clients: certificates above the leaf are not what the pin names, so their chain errors
// (a self-signed or unknown issuer) do not matter; the leaf passes only with the pinned digest.
int pin_verify(int, X509_STORE_CTX* store) {
    // OpenSSL passes just the store context, so the session is reached through the SSL object and
    // the app data that os_tls_session_pin set. Without a pinned session the answer is a refusal.
    SSL* ssl = (SSL*)X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx());
    const OsTlsSession* s = ssl ? (const OsTlsSession*)SSL_get_app_data(ssl) : nullptr;
    if (!s || !s->pinned) return 0;
    if (X509_STORE_CTX_get_error_depth(store) > 0) return 1;
    if (!pin_matches(s, X509_STORE_CTX_get_current_cert(store))) {
        // This error is what verify_failure later turns into OS_TLS_FAILURE_UNTRUSTED.
        X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_UNTRUSTED);
        return 0;
    }
    // Clears errors recorded on the way, including one for the leaf's own dates: a matching digest
    // outweighs them.
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
}

// The OsTlsEmitFn for stream links: the context is the link, and its owner leads to the connection
// whose stream queues the bytes.
i32 link_emit(void* context, const void* bytes, u32 n) {
    OsNetLink* link = (OsNetLink*)context;
    return os_net_link_send(&os_net_connection(link->owner)->stream, link, bytes, n);
}

}  // namespace

// Without a credential this makes a client that checks host; with one it makes a server and host
// is not read. Fields not set here, such as a client's credential, are later read as zero, so the
// code relies on zeroed memory from os_alloc.
OsTlsSession* os_tls_session_create(const char* host, OsTlsCredential* credential, u64 plain_reserve) {
    SSL_CTX* ctx = credential ? credential->context : client_context();
    if (!ctx) return nullptr;
    OsTlsSession* s = (OsTlsSession*)os_alloc(sizeof(OsTlsSession));
    if (!s) return nullptr;
    pthread_mutex_init(&s->lock, nullptr);
    s->plain = (u8*)os_reserve(plain_reserve);
    s->plain_reserved = plain_reserve;
    s->ssl = SSL_new(ctx);
    s->network_in = BIO_new(BIO_s_mem());
    s->network_out = BIO_new(BIO_s_mem());
    bool ok = s->plain && s->ssl && s->network_in && s->network_out;
    if (ok) {
        // An empty input BIO means "wait for more", not end of file.
        BIO_set_mem_eof_return(s->network_in, -1);
        BIO_set_mem_eof_return(s->network_out, -1);
        // Hands both BIOs to the SSL object. The session keeps plain pointers to them, and they
        // must not be freed separately from here on.
        SSL_set_bio(s->ssl, s->network_in, s->network_out);
        if (credential) {
            SSL_set_accept_state(s->ssl);
            // The session holds its own reference until os_tls_session_free, so the creator may
            // release the credential while sessions are still running.
            os_tls_credential_acquire(credential);
            s->credential = credential;
        } else {
            SSL_set_connect_state(s->ssl);
            // The name must be among the certificate's subject alternative names: a subject
            // common name alone is not taken as naming the host.
            SSL_set_hostflags(s->ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
            if (is_ip_literal(host)) {
                ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s->ssl), host) == 1;
            } else {
                ok = SSL_set_tlsext_host_name(s->ssl, host) == 1 && SSL_set1_host(s->ssl, host) == 1;
            }
        }
    } else {
        // SSL_set_bio has not run on this path, so SSL_free would not free the BIOs. They are
        // freed here, before os_tls_session_free handles the rest.
        if (s->network_in) BIO_free(s->network_in);
        if (s->network_out) BIO_free(s->network_out);
        s->network_in = s->network_out = nullptr;
    }
    if (!ok) {
        os_tls_session_free(s);
        return nullptr;
    }
    return s;
}

// Call it between creation and the first step, since the check runs inside the handshake. A server
// session is refused with 0.
i32 os_tls_session_pin(OsTlsSession* s, const u8 pin[32]) {
    if (s->credential) return 0;
    pthread_mutex_lock(&s->lock);
    memcpy(s->pin, pin, 32);
    s->pinned = 1;
    // pin_verify finds the session through this pointer, so it must be set before the handshake
    // can call back.
    SSL_set_app_data(s->ssl, s);
    SSL_set_verify(s->ssl, SSL_VERIFY_PEER, pin_verify);
    // The pin is the server's identity: no host name or address is checked beside it.
    X509_VERIFY_PARAM* param = SSL_get0_param(s->ssl);
    X509_VERIFY_PARAM_set1_host(param, nullptr, 0);
    X509_VERIFY_PARAM_set1_ip(param, nullptr, 0);
    pthread_mutex_unlock(&s->lock);
    return 1;
}

// Derives bytes from the finished handshake's secrets; before that it returns 0. No context value
// is mixed in, so both ends obtain the same bytes when they use the same label and length.
i32 os_tls_session_export(OsTlsSession* s, const char* label, u32 label_length, u8* out, u32 length) {
    pthread_mutex_lock(&s->lock);
    i32 ok =
        s->handshake_done && SSL_export_keying_material(s->ssl, out, length, label, label_length, nullptr, 0, 0) == 1;
    pthread_mutex_unlock(&s->lock);
    ERR_clear_error();
    return ok;
}

// Accepts null and half-built sessions, which is how os_tls_session_create cleans up. No other
// thread may still use the session, as its lock is destroyed here.
void os_tls_session_free(OsTlsSession* s) {
    if (!s) return;
    if (s->ssl) SSL_free(s->ssl);  // frees both BIOs
    if (s->plain) os_free(s->plain, s->plain_reserved);
    os_tls_credential_release(s->credential);
    pthread_mutex_destroy(&s->lock);
    os_free(s, sizeof(OsTlsSession));
}

// Feeds n received bytes to the engine and advances the handshake; n may be 0 with a null cipher,
// which is how a client produces its first message. Once the handshake is done it just buffers the
// input, and os_tls_session_decrypt reads it.
i32 os_tls_session_step(OsTlsSession* s, const u8* cipher, u32 n, OsTlsEmitFn* emit, void* context) {
    pthread_mutex_lock(&s->lock);
    i32 result = OS_TLS_HANDSHAKING;
    if (n && BIO_write(s->network_in, cipher, (int)n) != (int)n) {
        result = OS_TLS_FAILED;
    } else {
        s->consumed += n;
        if (s->handshake_done) {
            result = OS_TLS_OPEN;
        } else {
            int r = SSL_do_handshake(s->ssl);
            // A pinned client checks the leaf once more after the callback: a handshake that
            // never showed the callback the leaf must not pass either.
            if (r == 1 && s->pinned && !pin_matches(s, SSL_get0_peer_certificate(s->ssl))) r = -1;
            if (r == 1) {
                s->handshake_done = 1;
                // OS_TLS_HANDSHAKE_FINISHED is reported the first time; ever_done makes a later
                // completion return OS_TLS_OPEN.
                result = s->ever_done ? OS_TLS_OPEN : OS_TLS_HANDSHAKE_FINISHED;
                s->ever_done = 1;
            } else if (r == -1 && s->pinned && SSL_is_init_finished(s->ssl)) {
                result = OS_TLS_FAILED;
                s->failure = OS_TLS_FAILURE_UNTRUSTED;
            } else if (SSL_get_error(s->ssl, r) != SSL_ERROR_WANT_READ) {
                result = OS_TLS_FAILED;
                if (!s->credential) s->failure = verify_failure(SSL_get_verify_result(s->ssl));
            }
        }
        // Handshake messages and alerts go out in every case.
        if (!flush_output(s, emit, context)) result = OS_TLS_FAILED;
    }
    pthread_mutex_unlock(&s->lock);
    // SSL_get_error also looks at the thread's error queue, so an entry left behind could make a
    // later call on this thread, even for another session, look failed.
    ERR_clear_error();
    return result;
}

// Appends decrypted bytes to the session's plaintext buffer. Calling it before the handshake is
// done returns OS_TLS_FAILED.
i32 os_tls_session_decrypt(OsTlsSession* s, OsTlsEmitFn* emit, void* context) {
    pthread_mutex_lock(&s->lock);
    i32 result = s->handshake_done ? read_plaintext(s) : OS_TLS_FAILED;
    // Replies to post-handshake messages (key updates) go out too.
    if (!flush_output(s, emit, context)) result = OS_TLS_FAILED;
    pthread_mutex_unlock(&s->lock);
    ERR_clear_error();
    return result;
}

// Returns 1 when all n bytes were encrypted and accepted by emit. On 0, earlier records may
// already have gone out, so sending the same bytes again could duplicate them.
i32 os_tls_session_send(OsTlsSession* s, const void* bytes, u32 n, OsTlsEmitFn* emit, void* context) {
    pthread_mutex_lock(&s->lock);
    i32 ok = s->handshake_done;
    const u8* p = (const u8*)bytes;
    while (ok && n) {
        // For 40000 bytes the writes are 16384, 16384 and 7232. Each is flushed before the next,
        // which keeps the output BIO small.
        u32 chunk = n < TLS_RECORD ? n : TLS_RECORD;
        int w = SSL_write(s->ssl, p, (int)chunk);
        if (w <= 0) {
            ok = 0;
            break;
        }
        p += w;
        n -= (u32)w;
        ok = flush_output(s, emit, context);
    }
    pthread_mutex_unlock(&s->lock);
    ERR_clear_error();
    return ok;
}

u32 os_tls_session_unread(OsTlsSession* s) {
    pthread_mutex_lock(&s->lock);
    // Adds ciphertext the engine has not read yet to plaintext it has decrypted but not handed
    // out, so the sum shows whether input is left rather than an exact plaintext size.
    u64 n = BIO_ctrl_pending(s->network_in) + (u64)SSL_pending(s->ssl);
    pthread_mutex_unlock(&s->lock);
    return n > 0xffffffffu ? 0xffffffffu : (u32)n;
}

void os_tls_session_close_notify(OsTlsSession* s, OsTlsEmitFn* emit, void* context) {
    pthread_mutex_lock(&s->lock);
    if (s->handshake_done) {
        // Called once, this writes our close alert and does not wait for the peer's.
        SSL_shutdown(s->ssl);
        flush_output(s, emit, context);
    }
    pthread_mutex_unlock(&s->lock);
    ERR_clear_error();
}

void os_tls_client_start(OsNetStream* stream, OsNetLink* link) {
    u64 reserve = stream->buffer_size ? stream->buffer_size : OS_NET_BUFFER_DEFAULT;
    OsTlsSession* s = os_tls_session_create(stream->host, nullptr, reserve);
    if (s && stream->pinned && !os_tls_session_pin(s, stream->pin)) {
        os_tls_session_free(s);
        s = nullptr;
    }
    if (!s) {
        stream->failed.store(1);
        return;
    }
    link->tls = s;
    // No input yet: this step produces the client's opening message and queues it on the link. The
    // receive is posted afterwards, to take the server's answer.
    if (os_tls_session_step(s, nullptr, 0, link_emit, link) == OS_TLS_FAILED) {
        stream->failed.store(1);
        return;
    }
    os_net_link_recv(stream, link);
}

i32 os_tls_link_step(OsNetLink* link) {
    OsTlsSession* s = link->tls;
    u32 received = link->received.load(std::memory_order_acquire);
    // The whole receive buffer goes into the TLS engine, which keeps partial records itself;
    // the buffer is then empty again (no receive is posted while this runs).
    i32 r = os_tls_session_step(s, link->recv, received, link_emit, link);
    link->received.store(0, std::memory_order_release);
    // The input was handed over whole, so the count that the step added to starts again at 0.
    s->consumed = 0;
    // Application data can arrive in the same receive as the last handshake message, so decryption
    // runs at once. A plain OS_TLS_OPEN from it leaves r alone, so the caller still sees
    // OS_TLS_HANDSHAKE_FINISHED; a close or failure replaces it.
    if (r == OS_TLS_HANDSHAKE_FINISHED || r == OS_TLS_OPEN) {
        i32 d = os_tls_session_decrypt(s, link_emit, link);
        if (d != OS_TLS_OPEN) r = d;
    }
    return r;
}

i32 os_tls_link_send(OsNetStream* stream, OsNetLink* link, const void* bytes, u32 n) {
    if (!link->tls || !os_tls_session_send(link->tls, bytes, n, link_emit, link)) {
        stream->failed.store(1);
        return 0;
    }
    return 1;
}

void os_tls_close_notify(OsNetStream* stream, OsNetLink* link) {
    (void)stream;
    if (link->tls) os_tls_session_close_notify(link->tls, link_emit, link);
}

// ---- Server credentials ----

namespace {

pthread_mutex_t g_legacy_lock = PTHREAD_MUTEX_INITIALIZER;
// Set before the loads, under g_legacy_lock, so the providers are requested once per process even
// if a load fails.
u32 g_legacy_loaded;

bool parse_pfx(const void* pfx, u32 length, const char* password, EVP_PKEY** key, X509** cert,
               STACK_OF(X509) * *chain) {
    BIO* bio = BIO_new_mem_buf(pfx, (int)length);
    PKCS12* p12 = bio ? d2i_PKCS12_bio(bio, nullptr) : nullptr;
    if (bio) BIO_free(bio);
    if (!p12) return false;
    bool ok = PKCS12_parse(p12, password ? password : "", key, cert, chain) == 1;
    PKCS12_free(p12);
    return ok;
}

}  // namespace

OsTlsCredential* os_tls_credential_from_pfx(const void* pfx, u32 length, const char* password) {
    if (!pfx || length == 0) return nullptr;
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* chain = nullptr;
    bool parsed = parse_pfx(pfx, length, password, &key, &cert, &chain);
    if (!parsed) {
        // Files made by older tools encrypt with ciphers that only the legacy provider has.
        pthread_mutex_lock(&g_legacy_lock);
        if (!g_legacy_loaded) {
            g_legacy_loaded = 1;
            // Loading a provider explicitly turns off OpenSSL's automatic fallback to the default
            // one, so loading just "legacy" would take the usual algorithms away from the whole
            // process.
            OSSL_PROVIDER_load(nullptr, "default");
            OSSL_PROVIDER_load(nullptr, "legacy");
        }
        pthread_mutex_unlock(&g_legacy_lock);
        ERR_clear_error();
        parsed = parse_pfx(pfx, length, password, &key, &cert, &chain);
    }
    OsTlsCredential* c = nullptr;
    if (parsed && key && cert) {
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        // The certificate goes in before the key so that the two can be compared; a key that does
        // not belong to it ends with a null credential.
        bool ok = ctx && SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1 &&
                  SSL_CTX_check_private_key(ctx) == 1;
        // add1 takes a reference of its own for each intermediate, so the chain can be freed below
        // whatever the outcome.
        for (int i = 0; ok && chain && i < sk_X509_num(chain); i++)
            ok = SSL_CTX_add1_chain_cert(ctx, sk_X509_value(chain, i)) == 1;
        if (ok) {
            SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
            c = (OsTlsCredential*)os_alloc(sizeof(OsTlsCredential));
        }
        if (c) {
            c->context = ctx;
            // This first reference belongs to the caller, who gives it back with
            // os_tls_credential_release.
            c->references.store(1);
        } else if (ctx) {
            SSL_CTX_free(ctx);
        }
    }
    // Reached on success and failure alike: the context holds its own references to key and
    // certificate, and these calls accept null.
    EVP_PKEY_free(key);
    X509_free(cert);
    sk_X509_pop_free(chain, X509_free);
    ERR_clear_error();
    return c;
}

void os_tls_credential_acquire(OsTlsCredential* c) {
    // Relaxed is enough because the caller already holds a reference, so the count cannot reach 0
    // meanwhile.
    c->references.fetch_add(1, std::memory_order_relaxed);
}

void os_tls_credential_release(OsTlsCredential* c) {
    // Null is accepted because client sessions have no credential. fetch_sub returns the count
    // before the decrement, so 1 marks the last holder; acq_rel makes the other holders' work
    // visible before the context is freed.
    if (!c || c->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    SSL_CTX_free(c->context);  // the key goes with it
    os_free(c, sizeof(OsTlsCredential));
}
