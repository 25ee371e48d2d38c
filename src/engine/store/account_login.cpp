// account_login.cpp: the sign-in record: browser flow with a pushed request and PKCE (through the
// loopback listener or a pasted code) and the device flow, both ending in a DPoP-bound sign-in.
#include <string.h>

#include "engine/store/internal/account_internal.h"
#include "lib/crypto/crypto_util.h"
#include "lib/fmt.h"
#include "os/os_http.h"
#include "os/os_log.h"
#include "os/os_random.h"
#include "os/os_time.h"

// Runs one sign-in as a state machine that account_login_poll moves forward. account_login_begin
// makes a new device key and sends the first request; its answer leads to waiting for a browser
// callback, waiting for a pasted code, or polling the token endpoint. A code is then exchanged for
// the sign-in answer, while in the device flow a successful poll brings that answer itself. All
// requests share one exchange, so only one runs at a time, and the texts live in the login's
// arena. The key outlives account_login_free only if the sign-in reached the done state.
static const u64 LOGIN_DEFAULT_TIMEOUT_MS = 600000;
// Counts failures in a row: any answer with a status below 500 sets the count back to zero.
static const u32 LOGIN_MAX_FAILED_POLLS = 6;
static const f64 LOGIN_REDIRECT_GRACE_MS = 2000.0;

static f64 ms_since(u64 then_ns) {
    return os_ns_to_ms(os_ns_elapsed(os_now_ns(), then_ns));
}

// Ends the sign-in but does not delete the key; account_login_free does that when it sees a state
// other than done. Only the listener is closed, so a browser connection still being answered can
// finish.
static void login_fail(AccountLogin* login, u32 error) {
    account_exchange_cancel(&login->exchange);
    account_loopback_close_listener(&login->loopback);
    login->error = error;
    login->login_state = ACCOUNT_LOGIN_FAILED;
}

// The service's "error" text becomes the detail; 4xx is a refusal, anything else the network's.
static void login_fail_status(AccountLogin* login, u32 other_error) {
    login->error_detail = account_json_error(login->exchange.body, &login->allocator);
    i32 status = login->exchange.status;
    login_fail(login, status >= 400 && status <= 499 ? (u32)ACCOUNT_ERR_REFUSED : other_error);
}

// Used both for the credential check in account_login_begin and for the token requests, so the
// address checked is the one used.
static String token_address(AccountLogin* login) {
    return string_fmt(&login->allocator, "%/v1/oauth/token", FMT_ARGS(login->api_base));
}

// The fields every first request carries.
static void client_members(StringBuilder* sb, const AccountLoginDesc* desc) {
    // The last argument, 0, says that a member is not the first in its object. These fields must
    // therefore follow a member written with 1.
    account_json_member_cstr(sb, "client_version", desc->client_version, 0);
    account_json_member_cstr(sb, "os", desc->os, 0);
    account_json_member_cstr(sb, "hostname", desc->hostname, 0);
    account_json_member_cstr(sb, "machine_id", desc->machine_id, 0);
    account_json_member_cstr(sb, "terms_version", desc->terms_version, 0);
}

static void send_par(AccountLogin* login, const AccountLoginDesc* desc) {
    Allocator* a = &login->allocator;
    StringBuilder body = sb_create(1024, a);
    sb_append_char(&body, '{');
    // Only the hash of the verifier is sent now. The verifier itself follows in
    // send_code_exchange, which proves that the same client began the sign-in.
    account_json_member(&body, "code_challenge", account_sha256_b64url(login->code_verifier, a), 1);
    account_json_member_cstr(&body, "code_challenge_method", "S256", 0);
    account_json_member(&body, "redirect_uri", login->redirect_uri, 0);
    account_json_member(&body, "state", login->state, 0);
    // Ties the request to the device key by its thumbprint. No proof goes along here; the token
    // request later has to be signed with that key.
    account_json_member(&body, "dpop_jkt", login->thumbprint, 0);
    if (desc->client_name && desc->client_name[0]) account_json_member_cstr(&body, "client_name", desc->client_name, 0);
    client_members(&body, desc);
    sb_append_char(&body, '}');
    String address = string_fmt(a, "%/v1/oauth/par", FMT_ARGS(login->api_base));
    account_exchange_start(&login->exchange, a, OS_HTTP_POST, address.value, String{body.data, (u32)body.length},
                           nullptr, nullptr);
}

static void send_device_authorization(AccountLogin* login, const AccountLoginDesc* desc) {
    Allocator* a = &login->allocator;
    StringBuilder body = sb_create(1024, a);
    sb_append_char(&body, '{');
    // The device flow has no redirect, so it sends no state, redirect address or PKCE challenge.
    // The key thumbprint is its link to the later token requests.
    account_json_member_cstr(&body, "client_id", "ostrel-cli", 1);
    account_json_member(&body, "dpop_jkt", login->thumbprint, 0);
    client_members(&body, desc);
    sb_append_char(&body, '}');
    String address = string_fmt(a, "%/v1/oauth/device_authorization", FMT_ARGS(login->api_base));
    account_exchange_start(&login->exchange, a, OS_HTTP_POST, address.value, String{body.data, (u32)body.length},
                           nullptr, nullptr);
}

// A token request with a proof for the token endpoint; fails the sign-in when no proof can be made.
static void send_token_request(AccountLogin* login, String body, String nonce) {
    Allocator* a = &login->allocator;
    String address = token_address(login);
    String proof = {};
    // On failure the login is already in the failed state on return, so the callers neither check
    // nor report anything.
    if (!account_dpop_proof(&login->key, "POST", address, nonce, String{}, account_iat_now(), a, &proof)) {
        login_fail(login, ACCOUNT_ERR_DEVICE_KEY);
        return;
    }
    account_exchange_start(&login->exchange, a, OS_HTTP_POST, address.value, body, nullptr, proof.value);
}

static void send_poll(AccountLogin* login) {
    StringBuilder body = sb_create(256, &login->allocator);
    sb_append_char(&body, '{');
    account_json_member_cstr(&body, "grant_type", "urn:ietf:params:oauth:grant-type:device_code", 1);
    account_json_member(&body, "device_code", login->device_code, 0);
    sb_append_char(&body, '}');
    // Tells device_poll that an answer is due, so that it polls the exchange instead of the clock.
    login->poll_running = 1;
    // Takes the nonce from poll_nonce, not from the exchange, because next_poll has cleared the
    // exchange's copy by now.
    send_token_request(login, String{body.data, (u32)body.length}, login->poll_nonce);
}

static void send_code_exchange(AccountLogin* login) {
    StringBuilder body = sb_create(512, &login->allocator);
    sb_append_char(&body, '{');
    account_json_member_cstr(&body, "grant_type", "authorization_code", 1);
    account_json_member(&body, "code", login->code, 0);
    account_json_member(&body, "code_verifier", login->code_verifier, 0);
    account_json_member(&body, "redirect_uri", login->redirect_uri, 0);
    sb_append_char(&body, '}');
    // The nonce comes from the last answer on this exchange: the pushed request's on the first
    // try, the refused token request's on a retry.
    send_token_request(login, String{body.data, (u32)body.length}, login->exchange.nonce);
    // The body held the code and the verifier; the request holds its own copy.
    crypto_wipe(body.data, (u32)body.length);
}

// The final answer of either flow: 1 signed in.
static i32 take_signin_answer(AccountLogin* login) {
    Allocator* a = &login->allocator;
    AccountSigninAnswer answer = {};
    i32 ok = account_parse_signin_answer(login->exchange.body, a, &answer);
    // The whole answer is wiped on success and failure alike. The fields are read after this, so
    // the parser's results must not point into the body.
    account_wipe_text(&login->exchange.body);
    if (!ok) {
        login_fail(login, ACCOUNT_ERR_UNEXPECTED);
        return 0;
    }
    login->result_device_id = answer.device_id;
    login->result_account_id = answer.account_id;
    login->result_email = answer.email;
    login->result_plan = answer.plan;
    login->result_key_name = account_copy(login->key_name, a);
    login->result_storage = login->key.store_kind;
    login->login_state = ACCOUNT_LOGIN_DONE;
    return 1;
}

static void start_exchange(AccountLogin* login, String code) {
    login->code = code;
    login->nonce_retries = 0;
    // The state is set before sending, because a proof that cannot be made moves it on to failed
    // and that must not be overwritten.
    login->login_state = ACCOUNT_LOGIN_EXCHANGING;
    send_code_exchange(login);
}

// Returns null only when no arena could be made. Other failures give a login in the failed state,
// with its error set, which still has to be freed.
AccountLogin* account_login_begin(const AccountLoginDesc* desc) {
    Arena* arena = arena_create(QV_MB(2), QV_KB(64), __FILE__, __LINE__);
    if (!arena) return nullptr;
    AccountLogin* login = arena_push_type(arena, AccountLogin);
    login->arena = arena;
    arena_allocator(&login->allocator, arena);
    Allocator* a = &login->allocator;
    String empty = {"", 0};
    login->api_base = account_copy_cstr(desc->api_base, a);
    login->web_base = account_copy_cstr(desc->web_base, a);
    login->issuer = account_copy_cstr(desc->issuer, a);
    login->paste_code = desc->paste_code ? 1 : 0;
    // When both are asked for, the pasted code wins over the device flow.
    login->device_flow = desc->device_flow && !desc->paste_code ? 1 : 0;
    login->timeout_ms = desc->timeout_ms ? (f64)desc->timeout_ms : (f64)LOGIN_DEFAULT_TIMEOUT_MS;
    login->code_verifier = login->state = login->redirect_uri = login->thumbprint = empty;
    login->exchange.body = login->exchange.nonce = login->error_detail = login->request_uri = empty;
    login->user_code = login->open_url = login->code = login->device_code = login->verification_uri = empty;
    login->poll_nonce = login->result_device_id = login->result_account_id = login->result_email = empty;
    login->result_plan = login->result_key_name = empty;
    // The code, its verifier or the device code go to the token endpoint, and the token comes back.
    String endpoint = token_address(login);
    // Checked before the key is created, so a refused address leaves no key to clean up.
    if (!account_address_keeps_secrets(endpoint.value)) {
        login->key_name = empty;
        login->error_detail = account_refuse_plain_http(endpoint.value);
        login_fail(login, ACCOUNT_ERR_MALFORMED);
        return login;
    }

    u8 suffix[8] = {};
    os_random_bytes(suffix, sizeof suffix);
    // Eight bytes make sixteen hex digits, and the last place is for the terminator.
    char hex[17];
    hex_from_bytes(suffix, sizeof suffix, hex);
    crypto_wipe(suffix, sizeof suffix);
    login->key_name = string_fmt(a, "%-%", FMT_ARGS(desc->key_prefix ? desc->key_prefix : "", (const char*)hex));
    u32 status = os_device_key_create(login->key_name.value, &login->key);
    if (status != OS_DEVICE_KEY_OK) {
        QV_LOG_ERROR("store", "ostrel login: the device key could not be created (%)",
                     os_device_key_error_name(status));
        login_fail(login, ACCOUNT_ERR_DEVICE_KEY);
        return login;
    }
    login->code_verifier = account_random_token(32, a);
    login->state = account_random_token(16, a);
    login->thumbprint = account_jwk_thumbprint(login->key.public_key, a);
    // A failed random source shows up here as an empty string. 32 bytes must give 43 characters,
    // the shortest verifier PKCE allows, and 16 bytes must give 22.
    if (login->code_verifier.len != 43 || login->state.len != 22) {
        login_fail(login, ACCOUNT_ERR_MALFORMED);
        return login;
    }
    if (login->device_flow) {
        send_device_authorization(login, desc);
        return login;
    }
    if (login->paste_code) {
        // In this mode the browser ends on a web page instead of a local port, so no listener is
        // opened and the code arrives through account_login_submit_code.
        login->redirect_uri = string_fmt(a, "%/cli/code", FMT_ARGS(login->web_base));
    } else {
        // The listener has to be open before send_par, because the redirect address pushed there
        // contains the port it actually got.
        if (!account_loopback_open(&login->loopback, desc->port)) {
            QV_LOG_ERROR("store", "ostrel login: could not listen on 127.0.0.1 or [::1] port %", desc->port);
            login_fail(login, ACCOUNT_ERR_NO_LISTENER);
            return login;
        }
        login->redirect_uri =
            string_fmt(a, login->loopback.on_ipv6 ? "http://[::1]:%/callback" : "http://127.0.0.1:%/callback",
                       FMT_ARGS(login->loopback.port));
    }
    send_par(login, desc);
    return login;
}

static void percent_encode(StringBuilder* sb, String text) {
    static const char hex[] = "0123456789ABCDEF";
    for (u32 i = 0; i < text.len; i++) {
        // The cast keeps bytes above 127 positive, so both table indexes below stay within 0 to
        // 15. A colon, 0x3A, becomes "%3A".
        u8 c = (u8)text.value[i];
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '.' || c == '_' || c == '~';
        if (plain) {
            sb_append_char(sb, (char)c);
        } else {
            char e[3] = {'%', hex[c >> 4], hex[c & 15]};
            sb_append(sb, e, 3);
        }
    }
}

// The pushed request's or the device authorization's answer.
static void first_answer(AccountLogin* login) {
    Allocator* a = &login->allocator;
    u32 r = account_exchange_poll(&login->exchange, a);
    if (r == 0) return;
    if (r == 2) {
        login_fail(login, ACCOUNT_ERR_NETWORK);
        return;
    }
    // Either flow accepts 200 and 201. Any other status fails the sign-in, with the server's error
    // text as the detail.
    if (login->exchange.status != 200 && login->exchange.status != 201) {
        login_fail_status(login, ACCOUNT_ERR_NETWORK);
        return;
    }
    if (login->device_flow) {
        AccountDeviceAnswer answer = {};
        if (!account_parse_device_answer(login->exchange.body, login->web_base, a, &answer)) {
            login_fail(login, ACCOUNT_ERR_UNEXPECTED);
            return;
        }
        login->device_code = answer.device_code;
        login->user_code = answer.user_code;
        login->verification_uri = answer.verification_uri;
        login->open_url = answer.verification_uri_complete;
        login->interval_ms = (u32)answer.interval_ms;
        // The shorter limit wins: with 600000 ms from the caller and 300000 ms from the service,
        // polling ends after 300000 ms.
        if ((f64)answer.expires_ms < login->timeout_ms) login->timeout_ms = (f64)answer.expires_ms;
        login->login_state = ACCOUNT_LOGIN_POLLING;
        // Counting from now makes the first poll wait a full interval too.
        login->last_poll_ns = login->start_ns = os_now_ns();
        login->nonce_retries = 0;
        account_wipe_text(&login->exchange.body);
        // Marks the point to which next_poll rewinds the arena. The device code, the addresses and
        // the key name must be stored before it, as whatever is allocated later is lost at the
        // next poll.
        login->poll_kept = temp_scope_begin(login->arena);
        return;
    }
    AccountParAnswer answer = {};
    if (!account_parse_par_answer(login->exchange.body, a, &answer)) {
        login_fail(login, ACCOUNT_ERR_UNEXPECTED);
        return;
    }
    login->request_uri = answer.request_uri;
    login->user_code = answer.verify_code;
    StringBuilder url = sb_create(1024, a);
    sb_append_string(&url, login->web_base);
    sb_append_cstr(&url, "/oauth/authorize?client_id=ostrel-cli&request_uri=");
    // The value goes into a query string, where characters such as a colon or an ampersand must be
    // escaped.
    percent_encode(&url, answer.request_uri);
    login->open_url = String{url.data, (u32)url.length};
    login->login_state = login->paste_code ? ACCOUNT_LOGIN_WAIT_CODE : ACCOUNT_LOGIN_WAIT_BROWSER;
    // The time limit starts when the browser address is ready, so the first request does not use
    // up any of it.
    login->start_ns = os_now_ns();
}

// One poll's texts (body, proof, answer) live until the next poll: the arena goes back to where
// polling began, so a wait as long as the service allows stays within its reservation. The
// token endpoint's nonce is the one text carried from poll to poll.
static void next_poll(AccountLogin* login) {
    char nonce[ACCOUNT_NONCE_MAX + 1];
    // The nonce lies in the part of the arena about to be rewound, so it waits on the stack and is
    // copied back afterwards. The buffer fits the longest nonce account_exchange_poll accepts.
    account_copy_fixed(nonce, sizeof nonce, login->poll_nonce);
    // These point into the same part and would refer to reused memory after the rewind.
    login->exchange.body = login->exchange.nonce = String{"", 0};
    temp_scope_end(login->poll_kept);
    login->poll_nonce = account_copy_cstr(nonce, &login->allocator);
    send_poll(login);
}

static void device_poll(AccountLogin* login) {
    Allocator* a = &login->allocator;
    if (!login->poll_running) {
        // The deadline is tested only between polls. A request already under way may run past it,
        // up to the exchange's own limit, and can still complete the sign-in.
        if (ms_since(login->start_ns) > login->timeout_ms)
            login_fail(login, ACCOUNT_ERR_TIMED_OUT);
        else if (ms_since(login->last_poll_ns) >= (f64)login->interval_ms)
            next_poll(login);
        return;
    }
    u32 r = account_exchange_poll(&login->exchange, a);
    if (r == 0) return;
    login->poll_running = 0;
    login->last_poll_ns = os_now_ns();
    AccountExchange* x = &login->exchange;
    // No answer and a 5xx are treated as passing trouble: the next try comes after the normal
    // interval, until too many have failed in a row.
    if (r == 2 || x->status >= 500) {
        account_wipe_text(&x->body);
        if (++login->failed_polls >= LOGIN_MAX_FAILED_POLLS) login_fail(login, ACCOUNT_ERR_NETWORK);
        return;
    }
    login->failed_polls = 0;
    // Any answer below 500 may bring a new nonce. Without one the old nonce stays in use for the
    // next poll.
    if (x->nonce.len) login->poll_nonce = account_copy(x->nonce, a);
    if (x->status == 200) {
        take_signin_answer(login);
        return;
    }
    String error = account_json_error(x->body, a);
    if (string_eq(error, String{"authorization_pending", 21})) {
        // The user has not decided yet. This is a normal answer, so the nonce retries are
        // available again for the next poll.
        login->nonce_retries = 0;
    } else if (string_eq(error, String{"slow_down", 9})) {
        // Adds five seconds for all later polls, up to one minute: 5000 becomes 10000, and 58000
        // becomes 60000.
        login->interval_ms = login->interval_ms + 5000 > 60000 ? 60000 : login->interval_ms + 5000;
    } else if (login->nonce_retries < 2 && account_exchange_wants_nonce(x, a)) {
        login->nonce_retries++;
        // Sent at once, without waiting for the interval, as the server refused only the proof. It
        // does not rewind the arena, and two retries are the limit.
        send_poll(login);
    } else if (string_eq(error, String{"access_denied", 13})) {
        login->error_detail = error;
        login_fail(login, ACCOUNT_ERR_DECLINED);
    } else if (string_eq(error, String{"expired_token", 13})) {
        // The service's own expiry gives the same error as the local deadline in this function.
        login_fail(login, ACCOUNT_ERR_TIMED_OUT);
    } else {
        login->error_detail = error;
        login_fail(login, x->status >= 400 && x->status <= 499 ? ACCOUNT_ERR_REFUSED : ACCOUNT_ERR_UNEXPECTED);
    }
}

static void exchange_answer(AccountLogin* login) {
    Allocator* a = &login->allocator;
    u32 r = account_exchange_poll(&login->exchange, a);
    if (r == 0) return;
    if (r == 2) {
        login_fail(login, ACCOUNT_ERR_NETWORK);
        return;
    }
    if (login->nonce_retries < 2 && account_exchange_wants_nonce(&login->exchange, a)) {
        login->nonce_retries++;
        // Sends the same code and verifier again with a new proof that carries the nonce just
        // received.
        send_code_exchange(login);
        return;
    }
    if (login->exchange.status != 200) {
        login_fail_status(login, ACCOUNT_ERR_NETWORK);
        return;
    }
    take_signin_answer(login);
}

u32 account_login_poll(AccountLogin* login) {
    Allocator* a = &login->allocator;
    String text = {};
    // Runs in every state, so a browser connection still gets served after the sign-in has ended.
    // The flag tells it whether a callback is awaited at this moment.
    u32 callback = account_loopback_pump(&login->loopback, a, login->login_state == ACCOUNT_LOGIN_WAIT_BROWSER,
                                         login->state, login->issuer.value, login->web_base.value, &text);
    if (callback == ACCOUNT_CALLBACK_CODE) {
        // Moves the state to exchanging, and the switch below then polls the new request in this
        // same call.
        start_exchange(login, text);
    } else if (callback == ACCOUNT_CALLBACK_DECLINED) {
        login->error_detail = text;
        login_fail(login, ACCOUNT_ERR_DECLINED);
    } else if (callback == ACCOUNT_CALLBACK_FAILED) {
        login_fail(login, ACCOUNT_ERR_UNEXPECTED);
    }
    switch (login->login_state) {
        case ACCOUNT_LOGIN_STARTING:
            first_answer(login);
            break;
        case ACCOUNT_LOGIN_WAIT_BROWSER:
        case ACCOUNT_LOGIN_WAIT_CODE:
            // Both waits depend on a person, so only the time limit can end them here; a code
            // arrives through the callback or account_login_submit_code.
            if (ms_since(login->start_ns) > login->timeout_ms) login_fail(login, ACCOUNT_ERR_TIMED_OUT);
            break;
        case ACCOUNT_LOGIN_POLLING:
            device_poll(login);
            break;
        case ACCOUNT_LOGIN_EXCHANGING:
            exchange_answer(login);
            break;
        default:
            break;
    }
    // Relies on the order of the states: those still in progress come before done, and failed
    // comes after it.
    if (login->login_state < ACCOUNT_LOGIN_DONE) return 0;
    // Set once, by the first poll that sees the end, so the grace period is not extended by later
    // polls.
    if (!login->end_ns) login->end_ns = os_now_ns();
    // Let the browser have its redirect before the caller frees the listener.
    if (account_loopback_busy(&login->loopback) && ms_since(login->end_ns) < LOGIN_REDIRECT_GRACE_MS) return 0;
    return login->login_state == ACCOUNT_LOGIN_DONE ? 1 : 2;
}

// Returns 0 and changes nothing when the text is unusable, so the user can try again. 1 means the
// code was taken, not that the sign-in worked; that comes from account_login_poll.
i32 account_login_submit_code(AccountLogin* login, const char* text) {
    if (login->login_state != ACCOUNT_LOGIN_WAIT_CODE || !text) return 0;
    u32 begin = 0, end = cstr_len(text);
    while (end > begin && (text[end - 1] == '\n' || text[end - 1] == '\r' || text[end - 1] == ' ')) end--;
    while (begin < end && text[begin] == ' ') begin++;
    // Still points into the caller's text. " ab12 \r\n" is trimmed to "ab12", while "ab 12" is
    // refused below for its inner space.
    String code = {text + begin, end - begin};
    if (!account_text_fits(code, 1, ACCOUNT_TEXT_MAX)) return 0;
    for (u32 i = 0; i < code.len; i++)
        if (code.value[i] == ' ') return 0;
    // Copied because the code is needed after this call returns, again for each nonce retry.
    start_exchange(login, account_copy(code, &login->allocator));
    return 1;
}

// Empty until the first request has been answered.
String account_login_browser_url(const AccountLogin* login) {
    return login->open_url;
}
String account_login_verification_uri(const AccountLogin* login) {
    return login->verification_uri;
}
// Holds the device flow's user code or, in the browser flows, the verify code from the pushed
// request's answer.
String account_login_user_code(const AccountLogin* login) {
    return login->user_code;
}
u16 account_login_port(const AccountLogin* login) {
    return login->loopback.port;
}
i32 account_login_on_ipv6(const AccountLogin* login) {
    return (i32)login->loopback.on_ipv6;
}
String account_login_key_name(const AccountLogin* login) {
    return login->key_name;
}
u32 account_login_state(const AccountLogin* login) {
    return login->login_state;
}
u32 account_login_error(const AccountLogin* login) {
    return login->error;
}
String account_login_error_detail(const AccountLogin* login) {
    return login->error_detail;
}
u32 account_login_rejected_requests(const AccountLogin* login) {
    return login->loopback.rejected;
}

// Copies the texts into the caller's allocator, because the originals go away with the login's
// arena. Until the sign-in is done it returns 0 and an empty result.
i32 account_login_result(const AccountLogin* login, Allocator* allocator, AccountLoginResult* out) {
    *out = AccountLoginResult{};
    if (login->login_state != ACCOUNT_LOGIN_DONE) return 0;
    out->device_id = account_copy(login->result_device_id, allocator);
    out->account_id = account_copy(login->result_account_id, allocator);
    out->email = account_copy(login->result_email, allocator);
    out->plan = account_copy(login->result_plan, allocator);
    out->key_name = account_copy(login->result_key_name, allocator);
    out->storage = login->result_storage;
    return 1;
}

void account_login_free(AccountLogin* login) {
    if (!login) return;
    account_exchange_cancel(&login->exchange);
    account_loopback_close(&login->loopback);
    // An abandoned sign-in leaves no key behind; a key it could not create (one of that name may
    // exist and belong to someone else) is never touched.
    bool created = login->key.handle != nullptr;
    // The handle is read before this line, as it is what shows that this login created the key.
    // Closing comes before deleting.
    os_device_key_close(&login->key);
    if (created && login->login_state != ACCOUNT_LOGIN_DONE) os_device_key_delete(login->key_name.value);
    // The secrets lie in the arena, so they are wiped before it is destroyed.
    account_wipe_text(&login->code_verifier);
    account_wipe_text(&login->device_code);
    account_wipe_text(&login->code);
    arena_destroy(login->arena);
}

i32 account_client_kind_valid(const char* text) {
    // Null and any word other than these two give 0.
    return text && (cstr_eq(text, "hub") || cstr_eq(text, "cli"));
}
