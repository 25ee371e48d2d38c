// account_dpop.cpp: DPoP proofs, the exchange record, the device grant and the one-shot call.
#include <string.h>

#include "engine/store/internal/account_internal.h"
#include "lib/crypto/crypto_util.h"
#include "lib/crypto/sha256.h"
#include "lib/data/json_scan.h"
#include "lib/fmt.h"
#include "lib/thread_context.h"
#include "os/os_env.h"
#include "os/os_http.h"
#include "os/os_log.h"
#include "os/os_net.h"
#include "os/os_random.h"
#include "os/os_time.h"

// Makes signed DPoP proofs, carries one HTTP request at a time to its answer, and builds an
// authenticated API call on top of the two. An AccountExchange is started, polled until it gives 1
// or 2, and then holds status, body and nonce; starting it again clears them, so a proof that
// needs the old nonce must be made first. An AccountCall sends a token request and then the API
// request through the same exchange, or goes straight to the API request when the caller brings a
// bearer token. Repeated account_call_poll calls drive it, and its texts live in its arena until
// account_call_free.
const char* account_error_name(u32 error) {
    // The position in the table is the error code, so the order must follow the ACCOUNT_ERR
    // values. A code of 11 or more reads as "unknown".
    static const char* const names[] = {"ok",
                                        "device key unavailable",
                                        "no loopback listener",
                                        "network error",
                                        "refused by the server",
                                        "declined in the browser",
                                        "timed out",
                                        "unexpected answer",
                                        "not authorized",
                                        "not signed in",
                                        "malformed input"};
    return error < sizeof names / sizeof names[0] ? names[error] : "unknown";
}

const char* account_method_name(u32 method) {
    // Indexed by the number that account_exchange_start gives the HTTP layer, so the order must
    // match the OS_HTTP method values. The name ends up in the proof's htm claim, which has to
    // agree with the method really sent.
    static const char* const names[] = {"GET", "POST", "PUT", "DELETE", "PATCH", "HEAD"};
    return method < 6 ? names[method] : "GET";
}

String account_htu(String address) {
    u32 n = 0;
    while (n < address.len && address.value[n] != '?' && address.value[n] != '#') n++;
    return String{address.value ? address.value : "", n};
}

u64 account_iat_now(void) {
    return os_unix_time_ms() / 1000;
}

// Only a missing key means that nobody is signed in. Every other status, a failed random source
// included, is reported as a device key error.
u32 account_proof_error(u32 proof_status) {
    return proof_status == OS_DEVICE_KEY_NOT_FOUND ? ACCOUNT_ERR_NOT_SIGNED_IN : ACCOUNT_ERR_DEVICE_KEY;
}

// ---- Keys and proofs ----

String account_jwk(const u8 public_key[65], Allocator* allocator) {
    // The key is an uncompressed point: a prefix byte, then X at 1 to 32 and Y at 33 to 64. Each
    // 32-byte half encodes to 43 characters, so 44 leaves room for the zero written at the
    // returned length.
    char x[44], y[44];
    x[base64url_encode(public_key + 1, 32, x)] = 0;
    y[base64url_encode(public_key + 33, 32, y)] = 0;
    // Members in the canonical order of RFC 7638, so the thumbprint is this text's hash.
    return string_fmt(allocator, "{\"crv\":\"P-256\",\"kty\":\"EC\",\"x\":\"%\",\"y\":\"%\"}", FMT_ARGS(x, y));
}

// Always 43 characters, a 32-byte digest in unpadded base64url. The key thumbprint, the ath claim
// and the PKCE challenge are all made here.
String account_sha256_b64url(String bytes, Allocator* allocator) {
    u8 digest[32];
    sha256(bytes.value, bytes.len, digest);
    return account_b64url(digest, 32, allocator);
}

// The JWK text is needed only as hash input and stays in scratch memory; the thumbprint alone goes
// to the caller's allocator.
String account_jwk_thumbprint(const u8 public_key[65], Allocator* allocator) {
    TempAllocScope scratch;
    temp_alloc_scope_begin(&scratch, allocator_arena(allocator));
    String jwk = account_jwk(public_key, &scratch.allocator);
    String out = account_sha256_b64url(jwk, allocator);
    temp_alloc_scope_end(&scratch);
    return out;
}

// Gives the base64url text of n random bytes, with n from 1 to 64. Failure is an empty string, not
// an error code, so callers compare the length they expect: 22 for 16 bytes, 43 for 32.
String account_random_token(u32 n, Allocator* allocator) {
    u8 bytes[64];
    if (n == 0 || n > sizeof bytes || !os_random_bytes(bytes, n)) {
        crypto_wipe(bytes, sizeof bytes);
        return String{"", 0};
    }
    String out = account_b64url(bytes, n, allocator);
    crypto_wipe(bytes, sizeof bytes);
    return out;
}

u32 account_dpop_proof_ex(const OsDeviceKey* key, const char* method, String address, String nonce, String access_token,
                          u64 iat, Allocator* allocator, String* out) {
    *out = String{"", 0};
    TempAllocScope scratch;
    temp_alloc_scope_begin(&scratch, allocator_arena(allocator));
    Allocator* s = &scratch.allocator;
    // This is the status returned if the random jti below cannot be made, since signing is then
    // never reached. In that case, as after a failed signature, the output stays empty.
    u32 status = ACCOUNT_PROOF_NO_RANDOM;
    String jti = account_random_token(16, s);
    if (jti.len == 22) {
        // account_jwk returns a complete JSON object, so it goes in without quotes. It carries the
        // public key with which the server checks the signature.
        String header = string_fmt(s, "{\"typ\":\"dpop+jwt\",\"alg\":\"ES256\",\"jwk\":%}",
                                   FMT_ARGS(account_jwk(key->public_key, s)));
        StringBuilder claims = sb_create(512, s);
        sb_append_char(&claims, '{');
        account_json_member(&claims, "jti", jti, 1);
        account_json_member_cstr(&claims, "htm", method, 0);
        account_json_member(&claims, "htu", account_htu(address), 0);
        sb_append(&claims, ",\"iat\":", 7);
        sb_append_u64(&claims, iat);
        // Both claims are left out when empty. A first request has no nonce yet, and a token
        // request has no access token to hash into ath.
        if (nonce.len) account_json_member(&claims, "nonce", nonce, 0);
        if (access_token.len) account_json_member(&claims, "ath", account_sha256_b64url(access_token, s), 0);
        sb_append_char(&claims, '}');
        StringBuilder input = sb_create(1024, s);
        sb_append_string(&input, account_b64url(header.value, header.len, s));
        sb_append_char(&input, '.');
        sb_append_string(&input, account_b64url(claims.data, (u32)claims.length, s));
        u8 digest[32], signature[64];
        // The signature covers the encoded header, the dot and the encoded claims exactly as they
        // stand in the buffer. Nothing may be appended between this hash and the signature part.
        sha256(input.data, input.length, digest);
        status = os_device_key_sign(key, digest, signature);
        if (status == OS_DEVICE_KEY_OK) {
            sb_append_char(&input, '.');
            sb_append_string(&input, account_b64url(signature, 64, s));
            *out = string_dup(input.data, (u32)input.length, allocator);
        }
    }
    temp_alloc_scope_end(&scratch);
    return status;
}

// The yes-or-no form for callers that treat every failure alike: 1 with the proof in out, 0 with
// out empty.
i32 account_dpop_proof(const OsDeviceKey* key, const char* method, String address, String nonce, String access_token,
                       u64 iat, Allocator* allocator, String* out) {
    return account_dpop_proof_ex(key, method, address, nonce, access_token, iat, allocator, out) == OS_DEVICE_KEY_OK;
}

// ---- Exchange ----

void account_exchange_cancel(AccountExchange* exchange) {
    // Can be called at any time and repeatedly, because the pointer is cleared after the release.
    // Status, body and nonce of an earlier answer are left as they are.
    if (!exchange->request) return;
    os_http_cancel(exchange->request);
    os_http_release(exchange->request);
    exchange->request = nullptr;
}

void account_exchange_start(AccountExchange* exchange, Allocator* allocator, u32 method, const char* address,
                            String body, const char* authorization, const char* dpop) {
    (void)allocator;
    // An exchange holds one request, so a running one is dropped before its handle is overwritten.
    // The address, body and proof must already be built, as the fields cleared next may have gone
    // into them.
    account_exchange_cancel(exchange);
    exchange->status = 0;
    exchange->body = String{"", 0};
    exchange->nonce = String{"", 0};
    // Five is the exact maximum: preview, content type, authorization, proof and accept. Another
    // header needs a larger array.
    OsHttpHeader headers[5];
    u32 count = 0;
    // Read anew for every request; a value that does not fit the buffer reads as unset.
    char preview[ACCOUNT_TEXT_MAX + 1];
    u32 preview_len = os_env_get("OSTREL_PREVIEW_KEY", preview, sizeof preview);
    if (preview_len && account_printable(preview, preview_len)) headers[count++] = {"X-Ostrel-Preview", preview};
    if (body.len) headers[count++] = {"Content-Type", "application/json"};
    if (authorization) headers[count++] = {"Authorization", authorization};
    if (dpop) headers[count++] = {"DPoP", dpop};
    headers[count++] = {"Accept", "application/json"};
    OsHttpRequestDesc desc = {};
    desc.method = (i32)method;
    desc.url = address;
    desc.headers = headers;
    desc.header_count = count;
    desc.body = body.len ? body.value : nullptr;
    desc.body_length = body.len;
    desc.connect_timeout = 15;
    desc.idle_timeout = 15;
    // The result is not examined here. If it is null, the next account_exchange_poll returns 2, so
    // callers handle that case together with network failures.
    exchange->request = os_http_request(&desc);
    exchange->start_ns = os_now_ns();
}

u32 account_exchange_poll(AccountExchange* exchange, Allocator* allocator) {
    // Returns 0 while running, 1 when the server answered with whatever status, and 2 when no
    // answer came. After 1 or 2 the request is gone and a further poll gives 2, so the caller must
    // act on a 1 at once.
    if (!exchange->request) return 2;
    // A limit of 30 seconds on the whole request, on top of the connect and idle timeouts: a
    // server that keeps sending slowly never becomes idle.
    if (os_ns_to_ms(os_ns_elapsed(os_now_ns(), exchange->start_ns)) > 30000.0) {
        account_exchange_cancel(exchange);
        return 2;
    }
    u32 state = os_http_poll(exchange->request);
    if (state == OS_HTTP_RUNNING) return 0;
    if (state != OS_HTTP_DONE) {
        account_exchange_cancel(exchange);
        return 2;
    }
    OsHttpRequest* request = exchange->request;
    // From here the local variable holds the handle, so a later account_exchange_cancel finds
    // nothing to release.
    exchange->request = nullptr;
    exchange->status = os_http_status(request);
    // The header is cut to the buffer: one byte past the limit tells an overlong nonce, which is
    // not taken rather than taken cut short.
    char nonce[ACCOUNT_NONCE_MAX + 2];
    if (os_http_header(request, "DPoP-Nonce", nonce, sizeof nonce)) {
        String n = String{nonce, cstr_len(nonce)};
        if (n.len && n.len <= ACCOUNT_NONCE_MAX && account_printable(n.value, n.len))
            exchange->nonce = string_dup(n.value, n.len, allocator);
    }
    // Answers past the size limit are not taken: they read as an empty body.
    i64 size = os_http_body_size(request);
    OsFileData data = {};
    if (size < 0 || size > ACCOUNT_BODY_MAX || !os_http_take_body(request, &data, allocator)) {
        os_http_release(request);
        return 1;
    }
    // A body nested too deeply is wiped before any parser sees it. The poll still returns 1 with
    // the real status, and the body reads as empty.
    if (data.data && !account_json_depth_ok((const char*)data.data, data.size, ACCOUNT_JSON_DEPTH_MAX)) {
        crypto_wipe(data.data, data.size);
        return 1;
    }
    exchange->body = data.data ? String{(const char*)data.data, data.size} : String{"", 0};
    return 1;
}

i32 account_exchange_wants_nonce(const AccountExchange* exchange, Allocator* allocator) {
    // All three signs are needed: status 400 or 401, a usable nonce, and the error
    // "use_dpop_nonce". A plain 401 is therefore a refusal and does not cause another attempt.
    if ((exchange->status != 400 && exchange->status != 401) || !exchange->nonce.len) return 0;
    return string_eq(account_json_error(exchange->body, allocator), String{"use_dpop_nonce", 14});
}

i32 account_exchange_auth_refused(const AccountExchange* exchange, Allocator* allocator) {
    // 401 and 403 count whatever the body says, but a 400 counts only with "invalid_grant". A 400
    // with "invalid_request", for instance, gives 0.
    if (exchange->status == 401 || exchange->status == 403) return 1;
    return exchange->status == 400 &&
           string_eq(account_json_error(exchange->body, allocator), String{"invalid_grant", 13});
}

u32 account_device_grant_start(AccountExchange* exchange, Allocator* allocator, const OsDeviceKey* key, String api_base,
                               String device_id, String nonce) {
    String address = string_fmt(allocator, "%/v1/oauth/token", FMT_ARGS(api_base));
    String proof = {};
    // The proof is made before the exchange is touched, so on a failure status no request has been
    // started and the old answer is still there. The access token is empty because this request is
    // the one that fetches it.
    u32 status = account_dpop_proof_ex(key, "POST", address, nonce, String{}, account_iat_now(), allocator, &proof);
    if (status != OS_DEVICE_KEY_OK) return status;
    StringBuilder body = sb_create(256, allocator);
    sb_append_char(&body, '{');
    account_json_member_cstr(&body, "grant_type", "urn:ostrel:device", 1);
    account_json_member(&body, "device_id", device_id, 0);
    sb_append_char(&body, '}');
    account_exchange_start(exchange, allocator, OS_HTTP_POST, address.value, String{body.data, (u32)body.length},
                           nullptr, proof.value);
    return OS_DEVICE_KEY_OK;
}

// ---- Where credentials may go ----

i32 account_address_keeps_secrets(const char* address) {
    if (!address) return 0;
    if (strncmp(address, "https://", 8) == 0) return 1;
    if (strncmp(address, "http://", 7) != 0) return 0;
    // The host as written, an IPv6 address in its brackets; a name is no address.
    const char* host = address + 7;
    u32 len = 0;
    if (host[0] == '[') {
        while (host[len] && host[len] != ']') len++;
        if (host[len] == ']') len++;
    } else {
        while (host[len] && host[len] != ':' && host[len] != '/' && host[len] != '?' && host[len] != '#') len++;
    }
    char text[64];
    OsNetAddress a;
    // Refuses an empty host, one that does not fit the buffer with its terminator, and text stuck
    // to the closing bracket, as in "[::1]x".
    if (len == 0 || len >= sizeof text || (host[len] && !strchr(":/?#", host[len]))) return 0;
    memcpy(text, host, len);
    text[len] = 0;
    if (strchr(text, '%') || !os_net_address_parse(text, 0, &a)) return 0;
    static const u8 v6_loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return a.family == OS_NET_FAMILY_IPV4 ? a.address[0] == 127 : memcmp(a.address, v6_loopback, 16) == 0;
}

String account_refuse_plain_http(const char* address) {
    u32 n = 0;
    while (address && address[n] && address[n] != '?' && address[n] != '#') n++;
    // The address is logged without its query and fragment, which may hold private values. A null
    // address logs as empty text.
    QV_LOG_ERROR("store", "account: refusing to send credentials over plain http to %", String{address, n});
    static const char why[] = "credentials go over https only, or plain http to a loopback address";
    return String{why, sizeof why - 1};
}

// ---- One-shot call ----

static void call_fail(AccountCall* call, u32 error) {
    // error_detail is not touched, so callers set it before or after this as they like. The first
    // poll that follows returns 2.
    account_exchange_cancel(&call->exchange);
    call->error = error;
    call->stage = ACCOUNT_CALL_FAILED;
}

static void call_send(AccountCall* call) {
    Allocator* a = &call->allocator;
    // Runs again for each nonce retry and builds address, proof and header anew, since every proof
    // needs its own jti and time.
    String address = string_fmt(a, "%%", FMT_ARGS(call->api_base, call->path));
    if (call->auth == 1) {
        String authorization = string_fmt(a, "Bearer %", FMT_ARGS(call->bearer_token));
        account_exchange_start(&call->exchange, a, call->method, address.value, call->body, authorization.value,
                               nullptr);
        account_wipe_text(&authorization);  // as below: the request holds its own copy
        return;
    }
    String proof = {};
    // Reads the nonce of the previous answer, which account_exchange_start clears further down. On
    // the first API request it is empty and the claim is left out.
    if (!account_dpop_proof(&call->key, account_method_name(call->method), address, call->exchange.nonce,
                            call->access_token, account_iat_now(), a, &proof)) {
        call_fail(call, ACCOUNT_ERR_DEVICE_KEY);
        return;
    }
    String authorization = string_fmt(a, "DPoP %", FMT_ARGS(call->access_token));
    account_exchange_start(&call->exchange, a, call->method, address.value, call->body, authorization.value,
                           proof.value);
    // The Authorization text held the token; the request has its own copy now.
    account_wipe_text(&authorization);
}

static void call_request_token(AccountCall* call) {
    if (account_device_grant_start(&call->exchange, &call->allocator, &call->key, call->api_base, call->device_id,
                                   call->exchange.nonce) != OS_DEVICE_KEY_OK)
        call_fail(call, ACCOUNT_ERR_DEVICE_KEY);
}

AccountCall* account_call_begin(const AccountCallDesc* desc) {
    Arena* arena = arena_create(QV_MB(4), QV_KB(64), __FILE__, __LINE__);
    // Null means only that the arena could not be made. Every other failure returns a call in the
    // failed stage, which the caller polls, reads and frees like any other.
    if (!arena) return nullptr;
    AccountCall* call = arena_push_type(arena, AccountCall);
    call->arena = arena;
    arena_allocator(&call->allocator, arena);
    Allocator* a = &call->allocator;
    call->api_base = account_copy_cstr(desc->api_base, a);
    call->auth = desc->auth;
    call->key_name = account_copy_cstr(desc->key_name, a);
    call->device_id = account_copy_cstr(desc->device_id, a);
    call->bearer_token = account_copy_cstr(desc->bearer_token, a);
    call->method = desc->method;
    call->path = account_copy_cstr(desc->path, a);
    // A null pointer or a zero length gives an empty body, and the request then goes out without a
    // Content-Type header.
    call->body = desc->body && desc->body_len ? string_dup((const char*)desc->body, desc->body_len, a) : String{"", 0};
    call->exchange.body = call->exchange.nonce = call->access_token = call->error_detail = String{"", 0};
    // Either mode sends a token: the caller's bearer token, or the one the device grant brings.
    String address = string_fmt(a, "%%", FMT_ARGS(call->api_base, call->path));
    // Tests base and path joined, just as call_send joins them, and does so before a key is opened
    // or a request started.
    if (!account_address_keeps_secrets(address.value)) {
        call->error_detail = account_refuse_plain_http(address.value);
        call_fail(call, ACCOUNT_ERR_MALFORMED);
        return call;
    }
    if (call->auth == 1) {
        if (!account_text_fits(call->bearer_token, 1, ACCOUNT_TEXT_MAX)) {
            call_fail(call, ACCOUNT_ERR_MALFORMED);
            return call;
        }
        call->stage = ACCOUNT_CALL_CALLING;
        call_send(call);
        return call;
    }
    if (!account_name_valid(call->device_id)) {
        call_fail(call, ACCOUNT_ERR_NOT_SIGNED_IN);
        return call;
    }
    u32 status = os_device_key_open(call->key_name.value, &call->key);
    if (status != OS_DEVICE_KEY_OK) {
        // A missing key means the user has to sign in again; a key that exists but cannot be
        // opened is a device problem.
        call_fail(call, status == OS_DEVICE_KEY_NOT_FOUND ? ACCOUNT_ERR_NOT_SIGNED_IN : ACCOUNT_ERR_DEVICE_KEY);
        return call;
    }
    call->stage = ACCOUNT_CALL_TOKEN;
    call_request_token(call);
    return call;
}

u32 account_call_poll(AccountCall* call) {
    if (call->stage == ACCOUNT_CALL_TOKEN || call->stage == ACCOUNT_CALL_CALLING) {
        Allocator* a = &call->allocator;
        u32 r = account_exchange_poll(&call->exchange, a);
        if (r == 2) {
            call_fail(call, ACCOUNT_ERR_NETWORK);
        } else if (r == 1) {
            AccountExchange* x = &call->exchange;
            // At most two retries in a stage, so a server that keeps asking for a new nonce cannot
            // hold the call in a loop. Bearer calls carry no proof and skip this.
            if (call->auth != 1 && call->nonce_retries < 2 && account_exchange_wants_nonce(x, a)) {
                call->nonce_retries++;
                if (call->stage == ACCOUNT_CALL_TOKEN)
                    call_request_token(call);
                else
                    call_send(call);
            } else if (call->stage == ACCOUNT_CALL_CALLING) {
                // An API answer of 400 or more still completes the call, except 401. A 404 ends as
                // done with status 404, its body and an error detail.
                if (x->status >= 400) call->error_detail = account_json_error(x->body, a);
                if (x->status == 401)
                    call_fail(call, ACCOUNT_ERR_NOT_AUTHORIZED);
                else
                    call->stage = ACCOUNT_CALL_DONE;
            } else if (account_exchange_auth_refused(x, a)) {
                call->error_detail = account_json_error(x->body, a);
                call_fail(call, ACCOUNT_ERR_NOT_AUTHORIZED);
            } else if (x->status == 200) {
                u64 expires_in = 0;
                i32 usable = account_parse_token_answer(a, x->body, &call->access_token, &expires_in);
                // The body held the access token in plain text, so it is wiped whether or not the
                // parse succeeded.
                account_wipe_text(&x->body);
                if (!usable) {
                    call_fail(call, ACCOUNT_ERR_UNEXPECTED);
                } else {
                    // The API request starts with its own two retries and without the token
                    // endpoint's nonce.
                    call->nonce_retries = 0;
                    x->nonce = String{"", 0};
                    call->stage = ACCOUNT_CALL_CALLING;
                    call_send(call);
                }
            } else {
                call->error_detail = account_json_error(x->body, a);
                account_wipe_text(&x->body);
                // A 4xx answer is a refusal. Anything else that gets here, such as 500 or 302, is
                // reported as a network error.
                call_fail(call, x->status >= 400 && x->status <= 499 ? ACCOUNT_ERR_REFUSED : ACCOUNT_ERR_NETWORK);
            }
        }
    }
    return call->stage == ACCOUNT_CALL_DONE ? 1 : call->stage == ACCOUNT_CALL_FAILED ? 2 : 0;
}

i32 account_call_status(const AccountCall* call) {
    // Gives 0 until the call is done, and also after a failure. A 401 is therefore seen through
    // account_call_error, not here.
    return call->stage == ACCOUNT_CALL_DONE ? call->exchange.status : 0;
}

String account_call_body(const AccountCall* call) {
    return call->stage == ACCOUNT_CALL_DONE ? call->exchange.body : String{"", 0};
}

u32 account_call_error(const AccountCall* call) {
    return call->error;
}

String account_call_error_detail(const AccountCall* call) {
    return call->error_detail;
}

void account_call_free(AccountCall* call) {
    if (!call) return;
    account_exchange_cancel(&call->exchange);
    os_device_key_close(&call->key);
    // Both tokens lie in the arena, so they must be wiped before it is destroyed.
    account_wipe_text(&call->access_token);
    account_wipe_text(&call->bearer_token);
    arena_destroy(call->arena);
}
