// The address lookup on the game's site and the sealed exchange with the host's server.
#include <string.h>

#include "engine/netcode/netcode_hex.h"
#include "launcher/la_base.h"
#include "lib/crypto/aes.h"
#include "lib/crypto/chacha_x25519.h"
#include "lib/crypto/crypto_rng.h"
#include "lib/crypto/crypto_util.h"
#include "lib/crypto/hmac.h"
#include "lib/crypto/p256.h"
#include "lib/crypto/sha256.h"
#include "lib/data/json_parser.h"
#include "lib/fmt.h"
#include "lib/thread_context.h"
#include "os/os_http.h"
#include "os/os_tcp.h"
#include "os/os_time.h"

// Finds the host's present address and trades one sealed request for one sealed answer with its
// server. Both halves derive their keys from ls->server_key. The lookup is started once and polled
// until it returns nonzero; a record that opens can replace ls->host and ls->port, which the
// exchange then connects to. The exchange is built and signed whole before it connects, then
// polled until its state is EXCHANGE_DONE or EXCHANGE_FAILED. The answer text left by
// EXCHANGE_DONE is what launcher_links_parse reads the build version and download link from.
static const char* const DEVICE_KEY_MESSAGE = "This PC's device key could not be made or read.";

// ---- Address lookup ----

u32 launcher_address_keys(const u8 server_key[32], AesGcm* out, char id_out[33], Allocator* scratch) {
    (void)scratch;
    // Both results come from the server key alone. The id is the first 16 bytes of a labelled
    // SHA-256 in hex (32 digits and a terminator fill the 33 bytes); it goes into the request
    // address in the open and does not give away the AES key, which comes from HKDF.
    u8 digest[32];
    Sha256 sha;
    sha256_init(&sha);
    sha256_update(&sha, LAUNCHER_ADDRESS_ID_LABEL, sizeof(LAUNCHER_ADDRESS_ID_LABEL) - 1);
    sha256_update(&sha, server_key, 32);
    sha256_final(&sha, digest);
    netcode_hex_encode(digest, 16, id_out, 33);
    u8 prk[32], key[32];
    // The same bytes serve as salt and as info, without their terminator. Changing the label
    // changes the key, and records sealed under the old one no longer open.
    const u32 salt_len = sizeof(LAUNCHER_RECORD_SALT) - 1;
    hkdf_extract(LAUNCHER_RECORD_SALT, salt_len, server_key, 32, prk);
    u32 ok = hkdf_expand(prk, LAUNCHER_RECORD_SALT, salt_len, key, 32) && aes_gcm_init(out, key, 32);
    crypto_wipe(prk, sizeof prk);
    crypto_wipe(key, sizeof key);
    return ok;
}

u32 launcher_address_start(LauncherState* ls) {
    // The stored site itself loses its trailing slashes, as the format below adds one; a site of
    // slashes alone counts as none.
    u32 len = cstr_len(ls->site);
    while (len && ls->site[len - 1] == '/') ls->site[--len] = 0;
    if (!len) return 0;
    AesGcm gcm;
    char id[33];
    if (!launcher_address_keys(ls->server_key, &gcm, id, nullptr)) return 0;
    // Asking needs the id alone. The poll derives the key again once a body has arrived, so none
    // is kept in between.
    crypto_wipe(&gcm, sizeof gcm);
    TempAllocScope t;
    temp_alloc_scope_begin(&t, nullptr);
    const char* url = string_fmt(&t.allocator, "%/address/%", FMT_ARGS((const char*)ls->site, (const char*)id)).value;
    ls->address_request = os_http_get(url);
    temp_alloc_scope_end(&t);
    return ls->address_request != nullptr;
}

// Open means online is 1 and the record is at most 46800 s (13 hours) old. A time ahead of this
// PC's clock counts as fresh; testing at < now_s first keeps the unsigned subtraction from
// wrapping.
u32 launcher_address_closed(i32 online, u64 at, u64 now_s) {
    if (online != 1) return 1;
    return at < now_s && now_s - at > 46800;
}

static u32 address_done(LauncherState* ls, u32 result) {
    ls->address_request = nullptr;
    return result;
}

// 0 while the request runs, 2 when the record says the host is closed or is too old, else 1. The 1
// covers failures too: host and port change only when a record opens and holds a good pair,
// otherwise the earlier address stays.
u32 launcher_address_poll(LauncherState* ls) {
    OsHttpRequest* req = ls->address_request;
    if (!req) return 1;
    u32 st = os_http_poll(req);
    if (st == OS_HTTP_RUNNING) return 0;
    TempAllocScope t;
    temp_alloc_scope_begin(&t, nullptr);
    Allocator* a = &t.allocator;
    i32 status = st == OS_HTTP_DONE ? os_http_status(req) : -1;
    OsFileData body = {};
    if (status != 200 || !os_http_take_body(req, &body, a)) {
        // The cause goes with the line: a refused certificate is not a missing record.
        const char* cause = launcher_http_cause(status, os_http_error(req), os_http_detail(req));
        launcher_log(ls, string_fmt(a, "no address file (http %)%%", FMT_ARGS(status, cause[0] ? ". " : "", cause)));
        // The error and detail are read from the request, so it is released after the line is
        // logged.
        os_http_release(req);
        temp_alloc_scope_end(&t);
        return address_done(ls, 1);
    }
    u32 result = 1;
    const u8* b = (const u8*)body.data;
    u32 n = body.size;
    AesGcm gcm;
    char id[33];
    // Layout: version byte, 12-byte nonce, ciphertext, 16-byte tag. The frame takes 29 bytes, so
    // 30 is the least that holds any text, and the test keeps the subtractions below from
    // wrapping.
    if (n >= 30 && b[0] == 1 && launcher_address_keys(ls->server_key, &gcm, id, a)) {
        // One byte more than the text, for the terminator the JSON reader needs: a 100-byte record
        // holds 71 bytes of text and gets 72.
        u8* plain = (u8*)a->alloc(a->user, n - 28, 16, 1);
        if (plain && aes_gcm_open(&gcm, b + 1, b, 1, b + 13, n - 29, b + n - 16, plain)) {
            plain[n - 29] = 0;
            JsonReader r;
            json_reader_init(&r, (const char*)plain, a);
            char* host = nullptr;
            u32 port = 0;
            u64 at = 0;
            // -1 means not stated, which launcher_address_closed treats as closed.
            i32 online = -1;
            if (json_reader_expect_object(&r)) {
                while (!json_reader_at_end(&r) && json_reader_peek(&r) != '}') {
                    char* k = json_reader_string(&r);
                    if (!k || !json_reader_expect_colon(&r)) break;
                    json_reader_skip_ws(&r);
                    i32 c = json_reader_peek(&r);
                    // The kind of value is checked before it is read, so a port, at or online of
                    // the wrong kind is skipped and keeps its default.
                    bool number = c == '-' || (c >= '0' && c <= '9');
                    if (cstr_eq(k, "host")) {
                        host = json_reader_string(&r);
                        if (!host) break;
                    } else if (cstr_eq(k, "port") && number) {
                        f64 v = json_reader_number(&r);
                        // The range is tested on the double, because casting one that does not fit
                        // a u32 is undefined. 70000 becomes 0 and fails the port test below.
                        port = v >= 1 && v <= 65535 ? (u32)v : 0;
                    } else if (cstr_eq(k, "at") && number) {
                        // Above 2^53 a double no longer holds whole seconds; such a time is unusable.
                        f64 v = json_reader_number(&r);
                        at = v >= 0 && v <= 9007199254740992.0 ? (u64)v : 0;
                    } else if (cstr_eq(k, "online") && (c == 't' || c == 'f')) {
                        i32 v = json_reader_bool(&r);
                        online = v == 0 || v == 1 ? v : -1;
                    } else {
                        json_reader_skip_value(&r);
                    }
                    json_reader_skip_ws(&r);
                    if (json_reader_peek(&r) == ',') json_reader_next_char(&r);
                }
            }
            u64 now_s = os_unix_time_ms() / 1000;
            // Tested before the address, so a closed record does not replace the stored host and
            // port.
            if (launcher_address_closed(online, at, now_s)) {
                result = 2;
            } else if (host && launcher_host_ok(host, cstr_len(host)) && port >= 1 && port <= 65535) {
                cstr_copy(ls->host, host, LAUNCHER_HOST_MAX + 1);
                ls->port = port;
            }
        }
        crypto_wipe(&gcm, sizeof gcm);
    }
    temp_alloc_scope_end(&t);
    return address_done(ls, result);
}

// ---- Exchange ----

u32 launcher_exchange_keys(const u8 ephemeral_secret[32], const u8 server_key[32], const u8 ephemeral_public[32],
                           AesGcm* request_key, AesGcm* answer_key) {
    // The salt is the ephemeral public key, then the server key, which ties the result to this
    // pair. Of the 64 bytes derived, the first 32 key the request and the last 32 the answer, so a
    // request sent back does not open as an answer. On 0 neither key may be used.
    u8 shared[32], salt[64], prk[32], okm[64];
    u32 ok = x25519_shared(shared, ephemeral_secret, server_key);
    if (ok) {
        memcpy(salt, ephemeral_public, 32);
        memcpy(salt + 32, server_key, 32);
        hkdf_extract(salt, 64, shared, 32, prk);
        ok = hkdf_expand(prk, LAUNCHER_SIGN_IN_LABEL, sizeof(LAUNCHER_SIGN_IN_LABEL) - 1, okm, 64) &&
             aes_gcm_init(request_key, okm, 32) && aes_gcm_init(answer_key, okm + 32, 32);
    }
    crypto_wipe(shared, sizeof shared);
    crypto_wipe(prk, sizeof prk);
    crypto_wipe(okm, sizeof okm);
    return ok;
}

// 181 bytes is the body up to its signature (116 + 65 of public key). Hashing both exchange keys
// as well stops the signature from fitting another exchange.
void launcher_sign_in_digest(const u8 ephemeral_public[32], const u8 server_key[32], const u8* body, u8 digest[32]) {
    Sha256 sha;
    sha256_init(&sha);
    sha256_update(&sha, LAUNCHER_SIGN_IN_LABEL, sizeof(LAUNCHER_SIGN_IN_LABEL) - 1);
    sha256_update(&sha, ephemeral_public, 32);
    sha256_update(&sha, server_key, 32);
    sha256_update(&sha, body, 181);
    sha256_final(&sha, digest);
}

void launcher_exchange_close(LauncherState* ls) {
    if (ls->exchange.conn) os_tcp_close(ls->exchange.conn);
    ls->exchange.conn = nullptr;
}

// Closing and setting the state here makes later polls return at once.
void launcher_exchange_fail(LauncherState* ls, String message) {
    launcher_exchange_close(ls);
    ls->exchange.state = EXCHANGE_FAILED;
    launcher_stop(ls, message);
}

static void fail_cstr(LauncherState* ls, const char* message) {
    launcher_exchange_fail(ls, String{message, cstr_len(message)});
}

// The pattern needs two % marks, host then port. The text lives in the temporary scope, so the
// failure is reported before the scope ends.
static void fail_host(LauncherState* ls, const char* pattern) {
    TempAllocScope t;
    temp_alloc_scope_begin(&t, nullptr);
    launcher_exchange_fail(ls, string_fmt(&t.allocator, pattern, FMT_ARGS((const char*)ls->host, ls->port)));
    temp_alloc_scope_end(&t);
}

// The new key pair could not be kept on disk: nothing was sent.
static void fail_unsaved_key(LauncherState* ls) {
    TempAllocScope t;
    temp_alloc_scope_begin(&t, nullptr);
    launcher_exchange_fail(ls, string_fmt(&t.allocator,
                                          "This PC's new device key could not be saved in %: the disk is full or "
                                          "cannot be written to. Free some space, then try again.",
                                          FMT_ARGS((const char*)ls->home)));
    temp_alloc_scope_end(&t);
}

void launcher_exchange_start(LauncherState* ls, u32 kind) {
    ServerExchange* ex = &ls->exchange;
    launcher_exchange_close(ls);
    ex->kind = kind;
    ex->sent = 0;
    ex->received = 0;
    ex->answer_len = 0;
    ex->attempts = 1;
    CryptoRng rng;
    u8 pub[65];
    u8 body[EXCHANGE_BODY_SIZE] = {};
    AesGcm request_key, answer_key;
    u32 ok = crypto_rng_seed_os(&rng);
    u32 unsaved = 0;
    if (ok && kind == EXCHANGE_SIGN_UP && !launcher_pending_take(ls)) {
        // A new key pair goes to disk before the server can take the invite with it: a sign-up
        // whose answer is lost is sent again with the same key, which the server knows.
        ok = p256_keygen(&rng, ls->device_key, pub);
        // Kept apart from ok because a key that cannot be saved gets its own message.
        unsaved = ok && !launcher_pending_write(ls);
        ok = ok && !unsaved;
    }
    // After a sign-in or a pending key pair, pub is still unset; it is derived from the private
    // key here.
    if (ok) ok = p256_public_key(ls->device_key, pub);
    if (ok) {
        crypto_rng_fill(&rng, ex->ephemeral_secret, 32);
        x25519_public_key(ex->ephemeral_public, ex->ephemeral_secret);
        ok = launcher_exchange_keys(ex->ephemeral_secret, ls->server_key, ex->ephemeral_public, &request_key,
                                    &answer_key);
    }
    if (ok) {
        u32 name_len = cstr_len(ls->name);
        u32 host_len = cstr_len(ls->host);
        // Slots in the body: name from 4, host from 36, invite from 100, public key from 116,
        // signature from 181. A name limit above 32 or a host limit above 64 would run into the
        // next slot.
        if (name_len > LAUNCHER_NAME_MAX) name_len = LAUNCHER_NAME_MAX;
        if (host_len > LAUNCHER_HOST_MAX) host_len = LAUNCHER_HOST_MAX;
        body[0] = (u8)kind;
        body[1] = (u8)name_len;
        body[2] = (u8)host_len;
        memcpy(body + 4, ls->name, name_len);
        memcpy(body + 36, ls->host, host_len);
        if (kind == EXCHANGE_SIGN_UP) memcpy(body + 100, ls->invite_token, 16);
        memcpy(body + 116, pub, 65);
        u8 digest[32];
        launcher_sign_in_digest(ex->ephemeral_public, ls->server_key, body, digest);
        // Signed last: the digest covers every byte before the signature.
        ok = p256_sign(ls->device_key, digest, &rng, body + 181);
    }
    if (ok) {
        u8* req = ex->request;
        req[0] = 1;
        memcpy(req + 1, ex->ephemeral_public, 32);
        crypto_rng_fill(&rng, req + 33, 12);
        // The ephemeral public key at 1 stays readable, as the server needs it to derive the same
        // keys. The nonce is at 33, the sealed body at 45 and the tag at 290.
        aes_gcm_seal(&request_key, req + 33, req, 1, body, EXCHANGE_BODY_SIZE, req + 45, req + 290);
    }
    // The wipes come before the error returns so that failures pass through them too.
    crypto_wipe(body, sizeof body);
    crypto_wipe(&rng, sizeof rng);
    crypto_wipe(&request_key, sizeof request_key);
    crypto_wipe(&answer_key, sizeof answer_key);
    if (unsaved) {
        fail_unsaved_key(ls);
        return;
    }
    if (!ok) {
        fail_cstr(ls, DEVICE_KEY_MESSAGE);
        return;
    }
    ex->conn = os_tcp_connect(ls->host, (u16)ls->port, 0);
    ex->started_ns = os_now_ns();
    // Set before the null test, so that fail_cstr can overwrite it with EXCHANGE_FAILED.
    ex->state = EXCHANGE_RUNNING;
    if (!ex->conn) fail_cstr(ls, "Could not open a connection to the server.");
}

static void exchange_open_answer(LauncherState* ls) {
    ServerExchange* ex = &ls->exchange;
    const u8* ans = ex->answer;
    AesGcm request_key, answer_key;
    u8 plain[EXCHANGE_PLAIN_SIZE];
    // The answer key is derived again from the kept ephemeral secret. Without the server's private
    // key nobody else can seal an answer that opens here.
    u32 ok =
        ans[0] == 1 &&
        launcher_exchange_keys(ex->ephemeral_secret, ls->server_key, ex->ephemeral_public, &request_key, &answer_key) &&
        aes_gcm_open(&answer_key, ans + 1, ans, 1, ans + 13, EXCHANGE_PLAIN_SIZE, ans + 1041, plain);
    crypto_wipe(&request_key, sizeof request_key);
    crypto_wipe(&answer_key, sizeof answer_key);
    if (!ok) {
        fail_cstr(ls, "The answer did not come from the server this PC's invite is for.");
        return;
    }
    // Little-endian length: bytes 0x2C 0x01 give 300. It is capped before it is used for copying.
    u32 len = (u32)plain[2] | (u32)plain[3] << 8;
    if (len > EXCHANGE_TEXT_MAX) len = EXCHANGE_TEXT_MAX;
    if (plain[0] == 0) {
        memcpy(ex->answer_text, plain + 4, len);
        ex->answer_text[len] = 0;
        ex->answer_len = len;
        launcher_exchange_close(ls);
        ex->state = EXCHANGE_DONE;
    } else {
        // The server's words go to the screen and the log as one plain line: a control byte (a
        // line end among them, which would forge lines of the log) becomes a blank.
        for (u32 i = 0; i < len; i++) {
            if (plain[4 + i] < 0x20 || plain[4 + i] == 0x7F) plain[4 + i] = ' ';
        }
        TempAllocScope t;
        temp_alloc_scope_begin(&t, nullptr);
        launcher_exchange_fail(
            ls, string_fmt(&t.allocator, "The server said no: %", FMT_ARGS(String{(const char*)plain + 4, len})));
        temp_alloc_scope_end(&t);
    }
    // Wiped last, since the refusal text above points into plain.
    crypto_wipe(plain, sizeof plain);
}

void launcher_exchange_poll(LauncherState* ls) {
    ServerExchange* ex = &ls->exchange;
    if (ex->state != EXCHANGE_RUNNING) return;
    u32 tcp = ex->conn ? os_tcp_state(ex->conn) : (u32)OS_TCP_FAILED;
    if (!ex->sent && tcp == OS_TCP_OPEN) {
        ex->sent = (u32)os_tcp_send(ex->conn, ex->request, EXCHANGE_REQUEST_SIZE);
        // The clock restarts at the send, so time spent connecting does not count against the
        // answer.
        ex->started_ns = os_now_ns();
    }
    i32 peer_closed = 0;
    // An answer can arrive in pieces over several polls; received carries the position across
    // them.
    while (ex->conn && ex->received < EXCHANGE_ANSWER_SIZE) {
        i32 closed = 0;
        u32 got = os_tcp_recv(ex->conn, ex->answer + ex->received, EXCHANGE_ANSWER_SIZE - ex->received, &closed);
        if (closed) peer_closed = 1;
        if (!got) break;
        ex->received += got;
    }
    // Checked before any close, so a server that answers and hangs up at once still succeeds.
    if (ex->received == EXCHANGE_ANSWER_SIZE) {
        exchange_open_answer(ls);
        return;
    }
    if (ex->conn) tcp = os_tcp_state(ex->conn);
    bool closed = tcp == OS_TCP_CLOSED || peer_closed;
    // A close before any byte is tried again, up to three connections in all. The same request
    // bytes go out, so the kept ephemeral secret still opens the answer.
    if (closed && ex->received == 0 && ex->attempts < 3) {
        launcher_exchange_close(ls);
        ex->conn = os_tcp_connect(ls->host, (u16)ls->port, 0);
        ex->attempts++;
        ex->sent = 0;
        ex->started_ns = os_now_ns();
        if (!ex->conn) fail_cstr(ls, "Could not open a connection to the server.");
        return;
    }
    if (tcp == OS_TCP_FAILED || (closed && ex->received == 0)) {
        fail_host(ls, "No server answers at %:%. It is offline, or its port is closed to this network.");
        return;
    }
    // Reached with part of an answer received; a close with no bytes was handled above.
    if (peer_closed || tcp == OS_TCP_CLOSED) {
        fail_cstr(ls, "The server hung up: the invite is for another server, or this launcher is too old for it.");
        return;
    }
    u64 timeout_ms = ls->options.exchange_timeout_ms ? ls->options.exchange_timeout_ms : (u32)EXCHANGE_TIMEOUT_MS;
    if (os_ns_elapsed(os_now_ns(), ex->started_ns) > timeout_ms * 1000000ull) {
        fail_host(ls, "The server at %:% did not answer in time.");
    }
}

// ---- Download links ----

String launcher_answer_line(String text, const char* key) {
    // The result is a view into text, not terminated. With key "url", the line "url abc" gives
    // "abc" and "urls abc" does not match.
    u32 key_len = cstr_len(key);
    u32 pos = 0;
    while (pos < text.len) {
        u32 end = pos;
        while (end < text.len && text.value[end] != '\n') end++;
        u32 line_len = end - pos;
        const char* line = text.value + pos;
        if (line_len > key_len && memcmp(line, key, key_len) == 0 && line[key_len] == ' ') {
            return String{line + key_len + 1, line_len - key_len - 1};
        }
        pos = end + 1;
    }
    // A missing key looks the same as one with an empty value; launcher_links_parse refuses both.
    return String{"", 0};
}

static bool loopback_host(String host) {
    static const char* const names[] = {"localhost", "[::1]"};
    for (const char* n : names) {
        if (host.len == cstr_len(n) && memcmp(host.value, n, host.len) == 0) return true;
    }
    if (host.len < 4 || memcmp(host.value, "127.", 4) != 0) return false;
    // Digits and dots alone may follow, so a name such as 127.example is refused.
    for (u32 i = 4; i < host.len; i++) {
        if (!(host.value[i] == '.' || (host.value[i] >= '0' && host.value[i] <= '9'))) return false;
    }
    return true;
}

u32 launcher_download_address_ok(const char* url, u32 dev_loopback_http) {
    String u{url, cstr_len(url)};
    for (u32 i = 0; i < u.len; i++) {
        // The cast keeps bytes from 0x80 up from turning negative and being refused where char is
        // signed.
        if ((u8)u.value[i] <= 0x20 || u.value[i] == 0x7F) return 0;
    }
    if (string_starts_with(u, String{"https://", 8})) return u.len > 8;
    if (!dev_loopback_http || !string_starts_with(u, String{"http://", 7})) return 0;
    String rest{u.value + 7, u.len - 7};
    u32 end = 0;
    if (rest.len && rest.value[0] == '[') {
        while (end < rest.len && rest.value[end] != ']') end++;
        end++;
    } else {
        while (end < rest.len && rest.value[end] != ':' && rest.value[end] != '/') end++;
    }
    // With no closing bracket, end has stepped one past the length.
    if (end > rest.len) return 0;
    return loopback_host(String{rest.value, end});
}

u32 launcher_links_parse(LauncherState* ls) {
    String text{ls->exchange.answer_text, ls->exchange.answer_len};
    String version = launcher_answer_line(text, "version");
    String url = launcher_answer_line(text, "url");
    String sas = launcher_answer_line(text, "sas");
    // The limits leave room for terminators in the 128 and 2048 byte buffers, so a long value is
    // refused, not cut.
    if (!version.len || !url.len || !sas.len || version.len >= 128 || url.len >= 2048 || sas.len >= 2048) return 0;
    char url_text[2048];
    cstr_copy_n(url_text, sizeof url_text, url.value, url.len);
    if (!launcher_download_address_ok(url_text, ls->options.dev_loopback_http)) return 0;
    // The state is written only after all tests pass; a refused answer leaves the earlier version,
    // address and query as they were.
    cstr_copy_n(ls->build_version, 128, version.value, version.len);
    cstr_copy(ls->download_address, url_text, 2048);
    cstr_copy_n(ls->access_query, 2048, sas.value, sas.len);
    return 1;
}
