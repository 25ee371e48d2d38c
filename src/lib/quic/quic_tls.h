// quic_tls.h: QuicTls, one TLS 1.3 handshake in the QUIC form (no record layer: handshake
// messages travel as CRYPTO data of the Initial and Handshake levels), client and server.
// Suites 0x1301 and 0x1303, groups X25519MLKEM768 (0x11EC), x25519 (0x001D) and secp256r1
// (0x0017), signatures 0x0403 and 0x0804. Only the server authenticates: the client accepts a
// leaf certificate whose SHA-256 equals one of its pins and then checks the CertificateVerify.
// Callers: the QUIC connection, which hands received CRYPTO bytes of a level to quic_tls_recv,
// sends what the handshake appends to `out`, installs keys for the bits of `peer_new`/`own_new`
// and closes with 0x100 + `alert` when a call returns 0.
// Threads: a QuicTls lives on its connection's thread; the keylog callback runs there too.
// Never: sends or accepts NewSessionTicket, KeyUpdate, pre-shared keys or early data; checks
// certificate chains, names or dates; keeps a secret past quic_tls_wipe / quic_tls_free.
#pragma once

#include "lib/base.h"
#include "lib/crypto/crypto_rng.h"
#include "lib/crypto/rsa.h"
#include "lib/crypto/sha256.h"
#include "lib/memory.h"
#include "lib/quic/quic_cursor.h"

// Alerts (RFC 8446 codes).
enum QuicTlsAlert {
    QUIC_ALERT_UNEXPECTED_MESSAGE = 10,
    QUIC_ALERT_HANDSHAKE_FAILURE = 40,
    QUIC_ALERT_BAD_CERTIFICATE = 42,
    QUIC_ALERT_ILLEGAL_PARAMETER = 47,
    QUIC_ALERT_DECODE_ERROR = 50,
    QUIC_ALERT_DECRYPT_ERROR = 51,
    QUIC_ALERT_PROTOCOL_VERSION = 70,
    QUIC_ALERT_INTERNAL_ERROR = 80,
    QUIC_ALERT_MISSING_EXTENSION = 109,
    QUIC_ALERT_UNSUPPORTED_EXTENSION = 110,
    QUIC_ALERT_NO_APPLICATION_PROTOCOL = 120,
};

enum QuicTlsState {
    QUIC_TLS_IDLE = 0,
    QUIC_TLS_WAIT_SH = 1,
    QUIC_TLS_WAIT_EE = 2,
    QUIC_TLS_WAIT_CERT = 3,
    QUIC_TLS_WAIT_CV = 4,
    QUIC_TLS_WAIT_FINISHED = 5,
    QUIC_TLS_WAIT_CH = 6,
    QUIC_TLS_WAIT_CLIENT_FINISHED = 7,
    QUIC_TLS_DONE = 8,
};

constexpr u16 QUIC_TLS_AES_128_GCM_SHA256 = 0x1301;
constexpr u16 QUIC_TLS_CHACHA20_POLY1305_SHA256 = 0x1303;
constexpr u16 QUIC_GROUP_SECP256R1 = 0x0017;
constexpr u16 QUIC_GROUP_X25519 = 0x001D;
constexpr u16 QUIC_GROUP_X25519MLKEM768 = 0x11EC;
constexpr u32 QUIC_TLS_MAX_MESSAGE = 65536;  // header included
constexpr u32 QUIC_TLS_MAX_PEER_PARAMS = 2048;

// Reports one traffic secret (NSS key log label, the 32-byte client random, the secret).
typedef void QuicTlsKeylogFn(void* user, const char* label, const u8* client_random, const u8* secret, u32 length);

struct QuicCertEntry {
    const u8* der;
    u32 length;
};

struct QuicTlsAlpn {
    const u8* name;
    u32 length;
};

// Every pointer refers to the caller's data, which must outlive the handshake.
struct QuicTlsConfig {
    u32 is_server;
    QuicTlsAlpn alpn[8];  // client: offer in order; server: preference order
    u32 alpn_count;
    u16 groups[4];  // preference order
    u32 group_count;
    u32 key_share_count;  // groups with a share in the first ClientHello; 0 is taken as 1
    u16 cipher_suites[2];
    u32 cipher_suite_count;  // 0: filled by CPU at init
    const u8* transport_params;
    u32 transport_params_len;
    const QuicCertEntry* certs;  // server chain, leaf first
    u32 cert_count;
    const u8* ec_key;         // server's 32-byte P-256 private key
    const RsaKey* rsa_key;    // server's RSA key; used instead of ec_key when set
    const char* server_name;  // client: host name sent as server_name, or null
    u8 pins[4][32];           // client: SHA-256 of acceptable server leaf certificates
    u32 pin_count;
    QuicTlsKeylogFn* keylog;
    void* keylog_user;
};

// The default groups (0x11EC, 0x001D, 0x0017) and nothing else.
void quic_tls_config_default(QuicTlsConfig* config);

struct QuicTlsBuf {
    u8* data;
    u32 len;
    u32 cap;
};

struct QuicTls {
    QuicTlsConfig config;
    CryptoRng* rng;
    Allocator* allocator;
    Sha256 transcript;
    u32 state;
    u8 alert;  // first alert raised, 0 = none
    u32 complete;
    u16 cipher_suite;
    u16 group;
    u32 retried;
    u8 client_random[32];
    i32 level;  // where the next handshake data must arrive: 0 Initial, 1 Handshake, 2 application
    u8* rx_buf;
    u32 rx_len, rx_cap;
    QuicTlsBuf out[3];
    // Key schedule: level-indexed traffic secrets (0 unused), a bit per waiting secret.
    u8 handshake_secret[32];
    u8 master_secret[32];
    u8 peer_secrets[3][32];
    u8 own_secrets[3][32];
    u32 peer_new, own_new;
    // Client ephemeral keys.
    u8 x25519_secret[32];
    u8 p256_secret[32];
    u8* mlkem_dk;  // 2400 bytes, only when 0x11EC is configured
    u8* cookie;
    u32 cookie_len;
    // The server leaf's key (client).
    u8 peer_key[65];
    u32 peer_key_rsa;
    u8 peer_modulus[512];
    u32 peer_modulus_len;
    u64 peer_exponent;
    i32 alpn_index;  // -1 before negotiation
    u8* peer_params_raw;
    u32 peer_params_raw_len;
    // Server: what the ClientHello offered, kept between parse and decisions.
    u8 session_id[32];
    u32 session_id_len;
    // Transcript hash through the client's Finished, set when the handshake completes: both ends
    // hold the same value, which binds application proofs to this one connection.
    u8 handshake_hash[32];
};

// Zeroes the record, copies the configuration, allocates the buffers; state 6 on a server, 0 on a
// client (which draws its random now).
void quic_tls_init(QuicTls* tls, const QuicTlsConfig* config, CryptoRng* rng, Allocator* allocator);
// Client: writes the first ClientHello into out[0]. 0 with `alert` set on failure.
int quic_tls_start(QuicTls* tls);
// CRYPTO bytes of one level in stream order: 1 when all were taken, 0 with `alert` set.
int quic_tls_recv(QuicTls* tls, i32 level, const u8* data, u32 length);
void quic_tls_wipe(QuicTls* tls);
void quic_tls_free(QuicTls* tls);

// Pieces the tests and the packet layer reach.
void quic_tls_default_suites(QuicTlsConfig* config);
// Records an alert unless one is recorded already; returns 0 for the caller to pass on.
int quic_tls_alert(QuicTls* tls, u8 alert);
