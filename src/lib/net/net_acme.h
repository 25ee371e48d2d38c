// net_acme.h: NetAcme, the ACME client of a certificate manager in NET_CERT_ACME mode: gets and
// renews its certificate from an ACME authority (RFC 8555) proving control of the name or address
// with HTTP-01 challenges answered by a small responder of its own, and keeps the account key, the
// certificate and its key as PEM files in the manager's state_dir. Also the minimal JSON reader it
// reads the authority's answers with.
// Callers: the certificate manager only (init in create, one step per update, free in destroy);
// the JSON reader and base64url also serve tests and the fuzz entry.
// Threads: the manager's owner thread; the HTTP client and TCP layer do their I/O on their own.
// Errors: every failure goes through net_cert_report and ends the run with a backoff (30 s,
// doubling to an hour); what the manager serves stays until a new certificate is served.
// Never: blocks (one request in flight, polled once per step), writes a key file other than
// owner-only through ".tmp" and a rename, keeps key bytes unwiped past their use, saves a
// downloaded chain that does not make an identity with its key, or pastes configuration text
// into JSON unescaped.
#pragma once

#include "lib/memory.h"
#include "lib/net/net_cert.h"
#include "os/os_http.h"
#include "os/os_tcp.h"

enum {
    NET_ACME_IDLE = 0,
    NET_ACME_DIRECTORY = 1,
    NET_ACME_NONCE = 2,
    NET_ACME_ACCOUNT = 3,
    NET_ACME_ORDER = 4,
    NET_ACME_AUTHORIZATION = 5,
    NET_ACME_CHALLENGE = 6,
    NET_ACME_AUTHORIZATION_POLL = 7,
    NET_ACME_FINALIZE = 8,
    NET_ACME_ORDER_POLL = 9,
    NET_ACME_CERTIFICATE = 10,
};

constexpr u32 NET_ACME_SLOTS = 16;
constexpr u32 NET_ACME_REQUEST_MAX = 2048;  // bytes of one HTTP-01 request
constexpr u32 NET_ACME_AUTHZ_MAX = 4;
constexpr u32 NET_ACME_BODY_MAX = 262144;  // larger answers are taken as empty
constexpr u32 NET_ACME_POLLS_MAX = 60;
constexpr u32 NET_ACME_BAD_NONCE_RETRIES = 3;
constexpr u32 NET_ACME_STRING_MAX = 4096;  // bytes of one string taken from an answer, quotes included

struct NetJsonSpan {
    const char* text;
    u32 length;
    u32 flags;  // always 0
};

struct NetAcmeSlot {
    OsTcpConn* conn;
    u8* buffer;  // NET_ACME_REQUEST_MAX bytes, kept once taken
    u32 held;
    u64 accepted_us;
    u32 answered;
};

typedef OsHttpRequest* NetAcmeStartFn(const OsHttpRequestDesc* desc);

struct NetAcme {
    u8 account_key[32];
    u8 account_public[65];
    char thumbprint[44];
    char jwk[160];
    Arena* run_arena;    // HTTP-01 buffers
    Arena* order_arena;  // the order's URLs, token and payloads; emptied at every new order
    Arena* step_arena;   // texts of one step (signed bodies, answers decoded, messages); emptied per step
    Allocator run;
    Allocator order;
    Allocator step;
    char* new_nonce;  // directory and account URLs: the manager's allocator, replaced in place
    char* new_account;
    char* new_order;
    char* account_url;
    u32 shortlived;
    char nonce[160];
    i32 state;
    OsHttpRequest* request;
    u64 wait_until;
    u64 now;
    u32 backoff;
    u32 bad_nonce_retries;
    char* last_url;
    char* last_payload;
    char* order_url;
    char* finalize_url;
    char* certificate_url;
    char* authorizations[NET_ACME_AUTHZ_MAX];
    u32 authorization_count, authorization_index;
    u32 challenge_taken;  // the authority accepted the challenge of the authorization at the index
    char* challenge_url;
    char* token;
    char* key_authorization;
    u8 certificate_key[32];
    u32 poll_count;
    OsTcpListener* http01;
    NetAcmeSlot slots[NET_ACME_SLOTS];
    NetAcmeStartFn* start;  // os_http_request; the fuzz entry starts nothing
    u64 bad_nonce_total;    // badNonce answers retried over the client's life
};

// ---- called by the manager ----

bool net_acme_init(NetCert* c, u64 now_us, u64 now_unix_s);
void net_acme_update(NetCert* c, u64 now_us, u64 now_unix_s);
void net_acme_free(NetCert* c);

// ---- inside the client ----

void net_acme_begin(NetCert* c);
void net_acme_get(NetCert* c, i32 method, const char* url);
void net_acme_post(NetCert* c, const char* url, const char* payload);
void net_acme_on_response(NetCert* c, i32 status, const char* location, const char* retry_after, NetJsonSpan body,
                          u64 now_us, u64 now_unix_s);
void net_acme_new_order(NetCert* c);
void net_acme_fail(NetCert* c, const char* text);
void net_acme_http01_serve(NetCert* c, u64 now_us);
bool net_acme_load_certificate(NetCert* c);
bool net_acme_load_key(NetCert* c, const char* name, u8 key[32]);
bool net_acme_save_key(NetCert* c, const char* name, const u8 key[32]);
bool net_acme_save_file(NetCert* c, const char* name, const void* bytes, u32 length);
char* net_acme_path(NetCert* c, const char* name, Allocator* allocator);
u64 net_acme_renew_at(NetCert* c);
void net_acme_schedule(NetCert* c, u64 now_us, u64 now_unix_s);
// A host name (labels of letters, digits and '-', 1 to 63 bytes, 253 in all) or an IP literal.
bool net_acme_identifier_ok(const char* domain);
// base64url without padding, terminated; its length. out needs (length + 2) / 3 x 4 + 1 bytes.
u32 net_base64url(const u8* bytes, u32 length, char* out);

// ---- JSON reader ----

const char* net_json_skip_ws(const char* p, const char* end);
const char* net_json_skip(const char* p, const char* end, u32 depth);
bool net_json_find(NetJsonSpan object, const char* name, NetJsonSpan* out);
bool net_json_array_next(NetJsonSpan array, u32* position, NetJsonSpan* out);
char* net_json_string(NetJsonSpan string, Allocator* allocator);
char* net_json_get_string(NetJsonSpan object, const char* name, Allocator* allocator);
