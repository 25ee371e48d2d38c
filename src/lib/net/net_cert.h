// net_cert.h: NetCert, the certificate manager: the TLS identity (chain and private key) a game
// server presents, made self-signed and rotated with an overlap, read from PEM files or environment
// variables and served anew when they change, or obtained from an ACME authority (net_acme.h). It
// hands identities to server endpoints (their QUIC servers) and pushes them into the TLS listeners
// it opened, and gives the SHA-256 fingerprints join tickets carry.
// Callers: the netcode (create, update every tick, ready, fingerprints, listen, destroy) and server
// endpoints (take and drop an identity); the ACME client builds, serves and reports through it.
// Threads: one owner thread calls everything but net_endpoint_take_identity and
// net_endpoint_drop_identity, which endpoints call from their own lanes: they read the current id
// atomically and take the lock only when it changed.
// Errors: failures are results (null, 0, false); each goes through net_cert_report, which keeps
// it as the last error and logs one ERROR line in "net".
// Never: reads a clock (both clocks are passed in), logs key or certificate bytes, or keeps key
// text it read from a file or the environment past the load (it is wiped).
#pragma once

#include <atomic>

#include "lib/crypto/crypto_rng.h"
#include "lib/crypto/rsa.h"
#include "lib/memory.h"
#include "lib/quic/quic_tls.h"
#include "os/os_tcp.h"

enum {
    NET_CERT_SELF_SIGNED = 1,
    NET_CERT_FILES = 2,
    NET_CERT_ACME = 3,
};

constexpr u32 NET_CERT_CHAIN_MAX = 8;
constexpr u32 NET_CERT_LISTENERS_MAX = 8;
constexpr u32 NET_CERT_PEM_MAX = 262144;  // bytes of one PEM source
// Self-signed certificates start a minute in the past and end two minutes short of 14 days.
constexpr u64 NET_CERT_SELF_SIGNED_BACKDATE_S = 60;
constexpr u64 NET_CERT_SELF_SIGNED_LIFE_S = 1209480;
constexpr u32 NET_CERT_ROTATE_LIMIT_S = 1209600;
constexpr u32 NET_CERT_ERROR_MAX = 159;

struct NetCertDesc {
    u32 mode;
    const char* domain;
    u32 linger_ms;  // 0: 30000
    u32 rotate_s;   // 0: 345600
    u32 overlap_s;  // 0: 600
    const char* chain_path;
    const char* key_path;
    const char* chain_env;
    const char* key_env;
    u32 reload_ms;  // 0: 5000
    const char* directory_url;
    const char* contact;
    const char* state_dir;
    const char* http01_address;  // null: "0.0.0.0"
    u16 http01_port;             // 0: 80
    u32 renew_before_s;          // 0: a third of the certificate's lifetime
};

struct NetCertIdentity {
    u32 id;
    QuicCertEntry chain[NET_CERT_CHAIN_MAX];
    u32 chain_count;
    u8* der;  // every certificate back to back; chain entries point into it
    u32 der_total;
    u8 ec_key[32];    // P-256 private scalar, zero when the key is RSA
    RsaKey* rsa_key;  // null when the key is P-256
    u8 fingerprint[32];
    u64 not_before, not_after;
    u32 use_count;     // endpoints holding it (under the manager's lock)
    u64 unused_since;  // now_us when first seen unused, 0 while in use
    u8* pkcs12;
    u32 pkcs12_length;
};

struct NetAcme;

struct NetCert {
    NetCertDesc desc;
    Allocator allocator;
    CryptoRng rng;
    OsMutex lock;
    NetCertIdentity* current;
    std::atomic<u32> current_id;  // 0 while there is no identity; endpoints poll it without the lock
    i32 last_id;
    NetCertIdentity** identities;
    u32 identity_used, identity_capacity;
    NetCertIdentity* pending;
    u64 switch_time;
    u8 previous_fingerprint[32];
    u64 previous_until;
    u64 next_reload;
    u8 files_digest[32];
    u32 digest_valid;
    OsTcpListener* listeners[NET_CERT_LISTENERS_MAX];
    u32 listener_count;
    NetAcme* acme;
    u64 served_count;
    u32 identity_count;
    u64 valid_until;
    u64 acme_issued, acme_failures;
    char last_error[NET_CERT_ERROR_MAX + 1];
};

// ---- public ----

// A manager serving its first identity (self-signed, files) or with ACME started; null on failure
// with everything it made freed. Strings of desc are copied.
NetCert* net_cert_create(const NetCertDesc* desc, Allocator* allocator, u64 now_us, u64 now_unix_s);
// After every endpoint that took an identity is gone.
void net_cert_destroy(NetCert* c);
// Per tick: self-signed rotation, file reload or ACME step, then pruning of unused identities.
void net_cert_update(NetCert* c, u64 now_us, u64 now_unix_s);
bool net_cert_ready(const NetCert* c);
// Up to n 32-byte fingerprints into out (next, current, previous); the number written.
u32 net_cert_fingerprints(const NetCert* c, u8* out, u32 n);
// A TLS listener serving the current identity and every later one; null when there is none yet,
// eight are open, or the platform refuses. The manager closes it in net_cert_destroy.
OsTcpListener* net_cert_listen(NetCert* c, const char* address, u16 port);
// PEM text of one DER block ("-----BEGIN label-----", 64-column base64, "-----END label-----")
// cut to capacity; its length.
u32 net_pem_write(const char* label, const u8* der, u32 length, char* out, u32 capacity);

// ---- inside the manager and its ACME client ----

// P-256 key (32 bytes) or, when null, an RSA key DER (PKCS#1 or PKCS#8); chain leaf first.
NetCertIdentity* net_cert_identity_build(NetCert* c, const u8* const* certs, const u32* lengths, u32 count,
                                         const u8* ec_key, const u8* rsa_der, u32 rsa_der_length);
void net_cert_serve(NetCert* c, NetCertIdentity* identity);
void net_cert_report(NetCert* c, const char* text);
// The first 8 "CERTIFICATE" blocks of a PEM chain with a P-256 key or an RSA key DER.
NetCertIdentity* net_cert_identity_from_chain(NetCert* c, const char* chain, u32 chain_length, const u8* ec_key,
                                              const u8* rsa_der, u32 rsa_der_length);
// The index of the first certificate the next one's key does not verify; the count when each does.
u32 net_cert_chain_unsigned(const NetCertIdentity* identity);
NetCertIdentity* net_cert_self_signed(NetCert* c, u64 now_unix_s);
// Serves the files' identity when their texts changed; a leaf past its notAfter or a chain whose
// certificates are not each signed by the next is refused.
bool net_cert_load_files(NetCert* c, u64 now_unix_s);
// The text of one PEM source (a file, else an environment variable) from allocator, terminated;
// null when it is unset, unreadable, empty or over NET_CERT_PEM_MAX. The caller wipes and frees it.
char* net_cert_read_source(const char* path, const char* env, Allocator* allocator, u32* out_length);
u64 net_cert_rotate(NetCert* c, u64 now_unix_s);
void net_cert_identity_free(NetCert* c, NetCertIdentity* identity);
// The one password protecting the manager's PKCS#12 blobs.
const char* net_cert_pkcs12_password(void);

// ---- endpoints (any lane) ----

struct NetEndpoint;
// Installs the manager's current identity (the endpoint's desc.cert) into the endpoint's QUIC
// server when it changed since the last call; one atomic read when it did not.
void net_endpoint_take_identity(NetEndpoint* e);
void net_endpoint_drop_identity(NetEndpoint* e);
