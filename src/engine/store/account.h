// account.h: the store client's account. DPoP proofs made with the device key and the exchanges
// that carry them, a one-shot authenticated call, the loopback listener that receives the
// browser's sign-in redirect, the sign-in flows (browser with a pushed request, pasted code,
// device flow), the account and organisation state files, and the access-token keeper.
// Callers: the engine's command-line tool (sign-in, sign-out, its own requests to the account
// service) and the other store records that talk to that service.
// Threads: every record (AccountLogin, AccountCall, AccountToken) is driven by one thread at a
// time; the network work runs on the platform layer's I/O threads and is only started and polled
// here, never waited for. The free functions keep no state and may run on any thread.
// Errors: AccountError codes with texts from account_error_name; the service's "error" text or the
// browser's error text is kept as a detail. Log lines carry the tag "store".
// Never: logs or stores a token, a code verifier or a device code; keeps a response body that held
// a token past its parsing (it is wiped at once); accepts a text from the service or the browser
// that is not printable or longer than its limit; writes a state file in place (a temporary file
// beside it is moved over it); listens beyond the loopback address; sends a token over plain http
// to anything but a loopback address.
#pragma once

#include "lib/base.h"
#include "lib/memory.h"
#include "lib/string_builder.h"
#include "os/device_key/os_device_key.h"
#include "os/os_tcp.h"

struct OsHttpRequest;

// ---- Errors ----

enum AccountError {
    ACCOUNT_OK = 0,                  // "ok"
    ACCOUNT_ERR_DEVICE_KEY = 1,      // "device key unavailable"
    ACCOUNT_ERR_NO_LISTENER = 2,     // "no loopback listener"
    ACCOUNT_ERR_NETWORK = 3,         // "network error"
    ACCOUNT_ERR_REFUSED = 4,         // "refused by the server"
    ACCOUNT_ERR_DECLINED = 5,        // "declined in the browser"
    ACCOUNT_ERR_TIMED_OUT = 6,       // "timed out"
    ACCOUNT_ERR_UNEXPECTED = 7,      // "unexpected answer"
    ACCOUNT_ERR_NOT_AUTHORIZED = 8,  // "not authorized"
    ACCOUNT_ERR_NOT_SIGNED_IN = 9,   // "not signed in"
    ACCOUNT_ERR_MALFORMED = 10,      // "malformed input"
};

// Limits of texts taken from the service, the browser and the caller.
enum {
    ACCOUNT_TEXT_MAX = 512,       // tokens, codes, addresses, account fields
    ACCOUNT_NAME_MAX = 64,        // device ids, key names, organisation names
    ACCOUNT_SHORT_CODE_MAX = 16,  // user codes and verify codes
    ACCOUNT_NONCE_MAX = 255,      // DPoP nonces
    ACCOUNT_BODY_MAX = 65536,     // answers of the account service are refused beyond this
    ACCOUNT_JSON_DEPTH_MAX = 16,  // and beyond this nesting of objects and arrays
};

// ---- DPoP proofs and exchanges ----

// One exchange with the service. Body and nonce live in the owner's allocator and are replaced by
// the next exchange.
struct AccountExchange {
    OsHttpRequest* request;  // running request, or null
    u64 start_ns;            // monotonic
    i32 status;              // HTTP status of the finished exchange; 0 before
    String body;             // the answer body; empty when none (or over the size and depth limits)
    String nonce;            // the DPoP-Nonce the answer carried; empty when none (or past its limit)
};

// A proof for method and target address: a compact ES256 JWS whose header carries the key's JWK.
// The address is cut at its first '?' or '#' (the one rule for "htu"). nonce and access_token may
// be empty; with a token the proof carries its hash ("ath"). 1 with the proof, 0 when the random
// source or the key store fails.
i32 account_dpop_proof(const OsDeviceKey* key, const char* method, String address, String nonce, String access_token,
                       u64 iat, Allocator* allocator, String* out);
// {"crv":"P-256","kty":"EC","x":"..","y":".."} of a 65-byte public key 0x04 || X || Y.
String account_jwk(const u8 public_key[65], Allocator* allocator);
// The RFC 7638 thumbprint: base64url of the SHA-256 of the JWK above (43 characters).
String account_jwk_thumbprint(const u8 public_key[65], Allocator* allocator);
String account_sha256_b64url(String bytes, Allocator* allocator);
// base64url of n fresh random bytes, which are wiped; empty when the random source fails.
String account_random_token(u32 n, Allocator* allocator);
// The proof's "htu" of an address: everything before the first '?' or '#'.
String account_htu(String address);
// "GET", "POST", "PUT", "DELETE", "PATCH", "HEAD" for the platform's method numbers 0..5; "GET" else.
const char* account_method_name(u32 method);
const char* account_error_name(u32 error);

// Starts a request (cancelling a running one) with the preview header (from OSTREL_PREVIEW_KEY,
// when set, printable and at most 512 bytes), Content-Type for a body, Authorization and DPoP when
// given, and Accept; 15 s connect and idle limits.
void account_exchange_start(AccountExchange* exchange, Allocator* allocator, u32 method, const char* address,
                            String body, const char* authorization, const char* dpop);
// 0 running, 1 finished (status, body and nonce read), 2 failed, timed out (30 s) or no request.
u32 account_exchange_poll(AccountExchange* exchange, Allocator* allocator);
void account_exchange_cancel(AccountExchange* exchange);
// 1 for a 400 or 401 carrying a DPoP-Nonce and the error "use_dpop_nonce".
i32 account_exchange_wants_nonce(const AccountExchange* exchange, Allocator* allocator);
// 1 for 401, 403, or 400 with the error "invalid_grant".
i32 account_exchange_auth_refused(const AccountExchange* exchange, Allocator* allocator);
// The first "error" member that is a printable string of at most 512 bytes; empty otherwise.
String account_json_error(String body, Allocator* allocator);
// 1 when the body is a JSON object with a DPoP "token_type" (any case), an "access_token" of
// 1..512 printable bytes (copied into the allocator) and an "expires_in" of 1..10 plain digits
// (0 when absent).
i32 account_parse_token_answer(Allocator* allocator, String body, String* access_token, u64* expires_in);

// ---- One-shot authenticated call ----

struct AccountCallDesc {
    const char* api_base;
    u32 auth;  // 1: bearer_token; otherwise the device grant with DPoP
    const char* key_name;
    const char* device_id;
    const char* bearer_token;
    u32 method;        // platform method number
    const char* path;  // appended to api_base; may carry a query
    const void* body;  // sent as JSON when not empty
    u32 body_len;
};

enum {
    ACCOUNT_CALL_TOKEN = 0,
    ACCOUNT_CALL_CALLING = 1,
    ACCOUNT_CALL_DONE = 2,
    ACCOUNT_CALL_FAILED = 3,
};

struct AccountCall {
    Arena* arena;  // 4 MiB reserved; every text of the call
    Allocator allocator;
    String api_base;
    u32 auth;
    String key_name;
    String device_id;
    String bearer_token;
    u32 method;
    String path;
    String body;
    OsDeviceKey key;
    AccountExchange exchange;
    u32 stage;  // ACCOUNT_CALL_*
    u32 error;  // AccountError
    u32 nonce_retries;
    String access_token;  // wiped when the call is freed
    String error_detail;
};

// Null only when the arena or the record cannot be made. An address that is neither https nor
// http to a loopback address fails the call at once with ACCOUNT_ERR_MALFORMED, nothing sent.
AccountCall* account_call_begin(const AccountCallDesc* desc);
// 0 running, 1 done, 2 failed.
u32 account_call_poll(AccountCall* call);
i32 account_call_status(const AccountCall* call);
String account_call_body(const AccountCall* call);
u32 account_call_error(const AccountCall* call);
String account_call_error_detail(const AccountCall* call);
void account_call_free(AccountCall* call);

// ---- Loopback listener for the browser's redirect ----

enum {
    ACCOUNT_LOOPBACK_SLOTS = 8,
    ACCOUNT_LOOPBACK_HEAD_MAX = 8192,
};
constexpr f64 ACCOUNT_LOOPBACK_AGE_MS = 10000.0;  // a connection older than this is closed

enum AccountCallback {
    ACCOUNT_CALLBACK_NONE = 0,
    ACCOUNT_CALLBACK_CODE = 1,      // the text is the code
    ACCOUNT_CALLBACK_DECLINED = 2,  // the text is the browser's error (or "access_denied")
    ACCOUNT_CALLBACK_FAILED = 3,    // right state, but no error and no usable code with the right issuer
};

struct AccountLoopbackSlot {
    OsTcpConn* conn;
    u8* buffer;  // ACCOUNT_LOOPBACK_HEAD_MAX bytes, kept for the slot's later connections
    u32 received;
    u64 accepted_ns;
    u32 answered;
};

struct AccountLoopback {
    OsTcpListener* listener;
    u16 port;
    u32 on_ipv6;
    AccountLoopbackSlot slots[ACCOUNT_LOOPBACK_SLOTS];
    u32 rejected;  // requests answered with an error status
};

// Listens on 127.0.0.1 (else on [::1], with a WARN line); 1 with a bound port.
i32 account_loopback_open(AccountLoopback* loopback, u16 port);
// One pass over the connections: accepts, reads request heads, answers each once and closes.
// Only a GET of /callback carrying the expected state decides, and only while waiting; the
// decision closes the listener.
u32 account_loopback_pump(AccountLoopback* loopback, Allocator* allocator, i32 waiting, String expected_state,
                          const char* issuer, const char* web_base, String* out_text);
// 1 while an answered connection is still open.
i32 account_loopback_busy(const AccountLoopback* loopback);
void account_loopback_close_listener(AccountLoopback* loopback);
void account_loopback_close(AccountLoopback* loopback);
// 1 and the decoded value ('+' is a space, %XX a byte) when the name occurs exactly once and decodes.
i32 account_query_param(String query, const char* name, Allocator* allocator, String* out);

// ---- Sign-in ----

struct AccountLoginDesc {
    const char* api_base;  // no trailing '/'
    const char* web_base;
    const char* issuer;       // the callback's "iss" must equal it
    const char* client_name;  // optional
    const char* key_prefix;   // at most 47 name characters
    const char* client_version;
    const char* os;
    const char* hostname;
    const char* machine_id;
    const char* terms_version;
    u32 paste_code;   // browser flow through the paste-code page, no listener
    u32 device_flow;  // device flow (ignored with paste_code)
    u16 port;         // listener port; 0 picks one
    u32 timeout_ms;   // 0 = 600000
};

enum AccountLoginState {
    ACCOUNT_LOGIN_STARTING = 0,
    ACCOUNT_LOGIN_WAIT_BROWSER = 1,
    ACCOUNT_LOGIN_WAIT_CODE = 2,
    ACCOUNT_LOGIN_POLLING = 3,
    ACCOUNT_LOGIN_EXCHANGING = 4,
    ACCOUNT_LOGIN_DONE = 5,
    ACCOUNT_LOGIN_FAILED = 6,
};

struct AccountLogin {
    Arena* arena;  // 2 MiB reserved; every text and buffer of the sign-in
    Allocator allocator;
    String api_base;
    String web_base;
    String issuer;
    String key_name;
    u32 paste_code;
    OsDeviceKey key;
    String code_verifier;  // 43 characters; wiped on free
    String state;          // 22 characters
    String redirect_uri;
    String thumbprint;  // 43 characters
    AccountLoopback loopback;
    AccountExchange exchange;
    u32 nonce_retries;
    u32 login_state;  // AccountLoginState
    u32 error;        // AccountError
    String error_detail;
    String request_uri;
    String user_code;  // device flow: user code; browser flow: verify code
    String open_url;   // authorize address or verification_uri_complete
    String code;       // wiped on free
    u32 device_flow;
    String device_code;  // wiped on free
    String verification_uri;
    String poll_nonce;  // last DPoP-Nonce of the token endpoint
    u32 interval_ms;
    u32 failed_polls;
    u64 last_poll_ns;
    u32 poll_running;
    u64 start_ns;
    f64 timeout_ms;
    u64 end_ns;
    String result_device_id;
    String result_account_id;
    String result_email;
    String result_plan;
    String result_key_name;
    u32 result_storage;
    TempScope poll_kept;  // device flow: the arena's position once polling began
};

struct AccountLoginResult {
    String device_id;
    String account_id;
    String email;
    String plan;
    String key_name;
    u32 storage;  // OS_DEVICE_KEY_STORE_*
};

// Null only when the arena or the record cannot be made; may already have failed (with
// ACCOUNT_ERR_MALFORMED and nothing made or sent for an api_base that is neither https nor http to
// a loopback address).
AccountLogin* account_login_begin(const AccountLoginDesc* desc);
// 0 in progress, 1 signed in, 2 failed.
u32 account_login_poll(AccountLogin* login);
// The paste-code mode: 1 when the code was taken and its exchange started.
i32 account_login_submit_code(AccountLogin* login, const char* text);
String account_login_browser_url(const AccountLogin* login);
String account_login_verification_uri(const AccountLogin* login);
String account_login_user_code(const AccountLogin* login);
u16 account_login_port(const AccountLogin* login);
i32 account_login_on_ipv6(const AccountLogin* login);
String account_login_key_name(const AccountLogin* login);
u32 account_login_state(const AccountLogin* login);
u32 account_login_error(const AccountLogin* login);
String account_login_error_detail(const AccountLogin* login);
u32 account_login_rejected_requests(const AccountLogin* login);
// 1 with the result copied into the allocator when signed in; else 0 and a zeroed result.
i32 account_login_result(const AccountLogin* login, Allocator* allocator, AccountLoginResult* out);
// Deletes the new device key unless signed in (or the key was never made).
void account_login_free(AccountLogin* login);
i32 account_client_kind_valid(const char* text);

// ---- State files ----

// "account.qvt" in the caller's folder.
struct AccountState {
    String device_id;
    String account_id;
    String email;
    String plan;
    String storage;  // os_device_key_store_name of the key's store
    String key_name;
    String org_default;
    u32 org_count;
};

enum {
    ACCOUNT_STATE_FILE_MAX = 8192,  // the account file loads only below this size
    ACCOUNT_ORG_FILE_MAX = 1023,
};

// 1 when the file was written beside its place and moved over it; 0 for a malformed state (logged,
// nothing written) or a failed file operation (the old file stays).
i32 account_state_save(const char* folder, const AccountState* state);
// 1 with the texts copied into the allocator; 0 and a zeroed state when missing, too big, foreign
// or malformed.
i32 account_state_load(const char* folder, Allocator* allocator, AccountState* out);
// 1 when there is no account file afterwards.
i32 account_state_delete(const char* folder);
// The organisation: the explicit one, else OSTREL_ORG, else "<folder>/.ostrel/org.qvt", else the
// state's default; empty when none.
String account_org_resolve(const char* explicit_org, const char* folder, const AccountState* state,
                           Allocator* allocator);
// The rest of the first line that begins with key and one space; empty when none.
String account_text_value(String text, const char* key, Allocator* allocator);
// 1..64 of A-Z, a-z, 0-9, '-' and '_'.
i32 account_name_valid(String text);
// At most 512 printable bytes.
i32 account_text_valid(String text);

// ---- Access-token keeper ----

enum { ACCOUNT_TOKEN_MAX = 512 };
constexpr f64 ACCOUNT_TOKEN_RENEW_MS = 60000.0;  // a renewal starts this long before the end
constexpr f64 ACCOUNT_TOKEN_STOP_MS = 15000.0;   // and the token is no longer handed out this long before it

struct AccountToken {
    Arena* arena;  // 4 MiB reserved; rewound to `kept` at every renewal
    Allocator allocator;
    String api_base;
    String device_id;
    OsDeviceKey key;
    u32 key_open;
    AccountExchange exchange;
    u32 request_running;
    u32 nonce_retries;
    u32 error;  // AccountError; final
    char token[ACCOUNT_TOKEN_MAX + 1];
    u32 token_len;
    u64 obtained_ns;
    f64 lifetime_ms;
    u32 generation;
    char nonce[ACCOUNT_NONCE_MAX + 1];
    TempScope kept;  // the arena's position after the copies made at begin
};

AccountToken* account_token_begin(const char* api_base, const char* key_name, const char* device_id);
// 0 no usable token yet, 1 a usable token, 2 failed (final).
u32 account_token_poll(AccountToken* keeper);
// 1 with "DPoP <token>" and a proof for the method and address, both in the allocator; 0 (logged)
// for an address that is neither https nor http to a loopback address. A keeper begun with such an
// api_base fails at once with ACCOUNT_ERR_MALFORMED, nothing sent.
i32 account_token_headers(AccountToken* keeper, u32 method, const char* address, Allocator* allocator,
                          String* authorization, String* proof);
void account_token_set_nonce(AccountToken* keeper, const char* text);
void account_token_invalidate(AccountToken* keeper, u32 generation);
u32 account_token_generation(const AccountToken* keeper);
u32 account_token_error(const AccountToken* keeper);
u64 account_token_age_ms(const AccountToken* keeper);
void account_token_wipe(AccountToken* keeper);
void account_token_free(AccountToken* keeper);
