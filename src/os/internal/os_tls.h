// os_tls.h: TLS sessions over the platform layer's stream connections, private to src/os.
// A session is token-in, token-out: ciphertext received by its owner is fed in, handshake and
// application records to send come out through the owner's send function, and decrypted bytes
// collect in the session's plaintext buffer, which the owner reads.
// Clients always verify the server: the system's trusted roots (SSL_CERT_FILE / SSL_CERT_DIR
// override them), the host name presented by SNI and checked against the certificate's subject
// alternative names (never its subject's common name; IP addresses checked as addresses).
// Nothing turns verification off. A pinned client (a server with a self-signed certificate)
// checks, in OpenSSL's verify callback, that the leaf certificate's SHA-256 equals its pin instead
// of the chain and the name: another certificate fails the handshake as untrusted.
// Servers take their certificate, chain and key from PKCS#12 bytes; the key stays in this
// process's memory only (never written to any store) and lives as long as the credential.
// Callers: the stream link (os_net_stream_linux.cpp), which serves TCP connections and the HTTP
// and WebSocket clients.
// Threads: every use of a session's TLS state happens under its lock (receive completions on the
// workers, sends on callers' threads). The session lock may be held while the owner's send
// lock is taken, never the reverse. Never logs (failures are reported by result).
#pragma once

#include <pthread.h>

#include <atomic>

#include "lib/base.h"

struct ssl_st;
struct bio_st;
struct ssl_ctx_st;
struct OsNetStream;
struct OsNetLink;

struct OsTlsCredential {
    ssl_ctx_st* context;
    std::atomic<i32> references;  // the listener's, plus one per accepted connection's session
};

struct OsTlsSession {
    OsTlsCredential* credential;  // servers; none for clients
    ssl_st* ssl;
    bio_st* network_in;   // ciphertext from the peer
    bio_st* network_out;  // ciphertext to send
    pthread_mutex_t lock;
    u32 handshake_done;
    u32 ever_done;
    u32 close_notify;  // the peer ended the session with close_notify
    u32 failure;       // OsTlsFailure: why the handshake failed, kept for the owner to report
    u64 consumed;      // ciphertext bytes fed in so far
    u8* plain;
    u64 plain_committed;
    u64 plain_reserved;
    std::atomic<u32> plain_length;
    u32 plain_read;
    u32 pinned;
    u8 pin[32];
};

// Results of a step.
enum {
    OS_TLS_HANDSHAKING = 0,
    OS_TLS_HANDSHAKE_FINISHED = 1,  // finished for the first time during this step
    OS_TLS_OPEN = 2,
    OS_TLS_PEER_CLOSED = 3,  // close_notify received
    OS_TLS_FAILED = 4,
};

// Which check refused the peer's certificate in a failed handshake.
enum OsTlsFailure {
    OS_TLS_FAILURE_NONE = 0,  // no certificate check failed (or the handshake failed otherwise)
    OS_TLS_FAILURE_NAME = 1,  // the certificate names another host or address
    OS_TLS_FAILURE_EXPIRED = 2,
    OS_TLS_FAILURE_NOT_YET_VALID = 3,
    OS_TLS_FAILURE_UNTRUSTED = 4,    // the chain does not reach a trusted root
    OS_TLS_FAILURE_CERTIFICATE = 5,  // any other verification failure
};

// Where a session's output goes: 1 queued, 0 failed.
typedef i32 OsTlsEmitFn(void* context, const void* bytes, u32 n);

// host: the name (or numeric address) the client checks; credential: the server's. Takes a
// credential reference. None on failure.
OsTlsSession* os_tls_session_create(const char* host, OsTlsCredential* credential, u64 plain_reserve);
void os_tls_session_free(OsTlsSession* session);
// Client: the leaf certificate must have this SHA-256 (in place of chain and name). 1 set.
i32 os_tls_session_pin(OsTlsSession* session, const u8 pin[32]);
// Keying material exported from the session (RFC 5705 / 8446 exporter, no context): 1 written, 0
// before the handshake finished or on failure.
i32 os_tls_session_export(OsTlsSession* session, const char* label, u32 label_length, u8* out, u32 length);
// Feeds n new ciphertext bytes (n may be 0 to start a client) and advances the handshake:
// HANDSHAKING, HANDSHAKE_FINISHED, OPEN (done before) or FAILED.
i32 os_tls_session_step(OsTlsSession* session, const u8* cipher, u32 n, OsTlsEmitFn* emit, void* context);
// Once the handshake is done: decrypts what was fed in into the plaintext buffer. OPEN,
// PEER_CLOSED or FAILED. Kept apart from the step so that an owner can mark its connection
// open before the first plaintext becomes readable.
i32 os_tls_session_decrypt(OsTlsSession* session, OsTlsEmitFn* emit, void* context);
// Encrypts application bytes: 0 when the handshake is not done or the output cannot be queued.
i32 os_tls_session_send(OsTlsSession* session, const void* bytes, u32 n, OsTlsEmitFn* emit, void* context);
// Bytes fed in that have not come out as plaintext yet (a partial record, an undecrypted one).
u32 os_tls_session_unread(OsTlsSession* session);
// Queues close_notify when the handshake is done.
void os_tls_session_close_notify(OsTlsSession* session, OsTlsEmitFn* emit, void* context);

// A session on a stream connection's link (link->tls). A client starts its session when its
// attempt won (first handshake bytes and first receive); an accepted connection's server session
// waits for the client's first bytes. Step after each receive (handshake and decryption:
// HANDSHAKING, HANDSHAKE_FINISHED, OPEN, PEER_CLOSED or FAILED; on FAILED the owner sets the
// stream's failed flag once it has recorded why, so a caller that sees the flag reads the cause);
// send; close_notify.
void os_tls_client_start(OsNetStream* stream, OsNetLink* link);
i32 os_tls_link_step(OsNetLink* link);
i32 os_tls_link_send(OsNetStream* stream, OsNetLink* link, const void* bytes, u32 n);
void os_tls_close_notify(OsNetStream* stream, OsNetLink* link);

// Server credentials from PKCS#12 bytes; none when they do not parse or hold no private key.
OsTlsCredential* os_tls_credential_from_pfx(const void* pfx, u32 length, const char* password);
void os_tls_credential_acquire(OsTlsCredential* credential);
void os_tls_credential_release(OsTlsCredential* credential);
