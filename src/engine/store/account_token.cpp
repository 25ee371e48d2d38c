// account_token.cpp: the access-token keeper: obtains DPoP-bound tokens with the device grant,
// renews them before they end and hands out the headers for the caller's own requests.
#include <string.h>

#include "engine/store/internal/account_internal.h"
#include "lib/crypto/crypto_util.h"
#include "lib/fmt.h"
#include "os/os_log.h"
#include "os/os_time.h"

static String nonce_of(const AccountToken* keeper) {
    return String{keeper->nonce, cstr_len(keeper->nonce)};
}

static f64 token_age_ms(const AccountToken* keeper) {
    return os_ns_to_ms(os_ns_elapsed(os_now_ns(), keeper->obtained_ns));
}

void account_token_wipe(AccountToken* keeper) {
    crypto_wipe(keeper->token, sizeof keeper->token);
    keeper->token_len = 0;
}

static void keeper_fail(AccountToken* keeper, u32 error, const char* why) {
    keeper->error = error;
    account_token_wipe(keeper);
    QV_LOG_ERROR("store", "account: no access token: % (%)", account_error_name(error), why);
}

// One renewal's texts (body, proof, answer) live between here and the next renewal: the arena is
// rewound to what begin kept, so a keeper that lives for years stays within its reservation.
static void keeper_request(AccountToken* keeper) {
    account_exchange_cancel(&keeper->exchange);
    keeper->exchange.body = keeper->exchange.nonce = String{"", 0};
    temp_scope_end(keeper->kept);
    u32 status = account_device_grant_start(&keeper->exchange, &keeper->allocator, &keeper->key, keeper->api_base,
                                            keeper->device_id, nonce_of(keeper));
    if (status != OS_DEVICE_KEY_OK) {
        keeper_fail(keeper, account_proof_error(status),
                    status == ACCOUNT_PROOF_NO_RANDOM ? "no random bytes" : os_device_key_error_name(status));
        return;
    }
    keeper->request_running = 1;
}

AccountToken* account_token_begin(const char* api_base, const char* key_name, const char* device_id) {
    Arena* arena = arena_create(QV_MB(4), QV_KB(64), __FILE__, __LINE__);
    if (!arena) return nullptr;
    AccountToken* keeper = arena_push_type(arena, AccountToken);
    keeper->arena = arena;
    arena_allocator(&keeper->allocator, arena);
    keeper->api_base = account_copy_cstr(api_base, &keeper->allocator);
    keeper->device_id = account_copy_cstr(device_id, &keeper->allocator);
    keeper->exchange.body = keeper->exchange.nonce = String{"", 0};
    keeper->kept = temp_scope_begin(arena);
    // The grant's answer carries the token.
    String endpoint = string_fmt(&keeper->allocator, "%/v1/oauth/token", FMT_ARGS(keeper->api_base));
    if (!account_address_keeps_secrets(endpoint.value)) {
        account_refuse_plain_http(endpoint.value);
        keeper->error = ACCOUNT_ERR_MALFORMED;
        return keeper;
    }
    if (!account_name_valid(keeper->device_id)) {
        keeper->error = ACCOUNT_ERR_NOT_SIGNED_IN;
        return keeper;
    }
    u32 status = os_device_key_open(key_name ? key_name : "", &keeper->key);
    if (status != OS_DEVICE_KEY_OK) {
        keeper->error = status == OS_DEVICE_KEY_NOT_FOUND ? ACCOUNT_ERR_NOT_SIGNED_IN : ACCOUNT_ERR_DEVICE_KEY;
        return keeper;
    }
    keeper->key_open = 1;
    keeper_request(keeper);
    return keeper;
}

// The finished renewal's answer.
static void keeper_answer(AccountToken* keeper) {
    Allocator* a = &keeper->allocator;
    AccountExchange* x = &keeper->exchange;
    String n = x->nonce;
    if (n.len >= 1 && n.len <= ACCOUNT_NONCE_MAX && account_printable(n.value, n.len))
        account_copy_fixed(keeper->nonce, sizeof keeper->nonce, n);
    if (keeper->nonce_retries < 2 && account_exchange_wants_nonce(x, a)) {
        keeper->nonce_retries++;
        keeper_request(keeper);
        return;
    }
    if (account_exchange_auth_refused(x, a)) {
        keeper_fail(keeper, ACCOUNT_ERR_NOT_AUTHORIZED, "the service refused the device grant");
    } else if (x->status == 200) {
        String token = {};
        u64 expires_in = 0;
        i32 usable = account_parse_token_answer(a, x->body, &token, &expires_in);
        // Ten digits at most: the product cannot wrap in 64 bits.
        u64 lifetime_ms = expires_in * 1000;
        if (usable && token.len <= ACCOUNT_TOKEN_MAX && (f64)lifetime_ms > ACCOUNT_TOKEN_RENEW_MS) {
            account_token_wipe(keeper);
            memcpy(keeper->token, token.value, token.len);
            keeper->token_len = token.len;
            keeper->obtained_ns = os_now_ns();
            keeper->generation++;
            keeper->nonce_retries = 0;
            keeper->lifetime_ms = (f64)lifetime_ms;
        } else {
            keeper_fail(keeper, ACCOUNT_ERR_UNEXPECTED, "the token answer is not usable");
        }
        account_wipe_text(&token);
    } else {
        keeper_fail(keeper, x->status >= 400 && x->status <= 499 ? ACCOUNT_ERR_REFUSED : ACCOUNT_ERR_NETWORK,
                    "the service answered with an error status");
    }
    account_wipe_text(&x->body);
}

u32 account_token_poll(AccountToken* keeper) {
    if (keeper->error) return 2;
    if (keeper->request_running) {
        u32 r = account_exchange_poll(&keeper->exchange, &keeper->allocator);
        if (r == 2) {
            keeper->request_running = 0;
            keeper_fail(keeper, ACCOUNT_ERR_NETWORK, "the request failed");
            return 2;
        }
        if (r == 1) {
            keeper->request_running = 0;
            keeper_answer(keeper);
            if (keeper->error) return 2;
        }
    }
    if (!keeper->request_running &&
        (!keeper->token_len || token_age_ms(keeper) >= keeper->lifetime_ms - ACCOUNT_TOKEN_RENEW_MS)) {
        keeper->nonce_retries = 0;
        keeper_request(keeper);
        if (keeper->error) return 2;
    }
    if (!keeper->token_len) return 0;
    return token_age_ms(keeper) < keeper->lifetime_ms - ACCOUNT_TOKEN_STOP_MS ? 1 : 0;
}

i32 account_token_headers(AccountToken* keeper, u32 method, const char* address, Allocator* allocator,
                          String* authorization, String* proof) {
    *authorization = *proof = String{"", 0};
    if (keeper->error || !keeper->token_len || token_age_ms(keeper) >= keeper->lifetime_ms - ACCOUNT_TOKEN_STOP_MS)
        return 0;
    if (!account_address_keeps_secrets(address)) {
        account_refuse_plain_http(address);
        return 0;
    }
    String token = {keeper->token, keeper->token_len};
    String target = {address, cstr_len(address)};
    if (!account_dpop_proof(&keeper->key, account_method_name(method), target, nonce_of(keeper), token,
                            account_iat_now(), allocator, proof))
        return 0;
    *authorization = string_fmt(allocator, "DPoP %", FMT_ARGS(token));
    return 1;
}

void account_token_set_nonce(AccountToken* keeper, const char* text) {
    String n = {text ? text : "", text ? cstr_len(text) : 0};
    if (n.len >= 1 && n.len <= ACCOUNT_NONCE_MAX && account_printable(n.value, n.len))
        account_copy_fixed(keeper->nonce, sizeof keeper->nonce, n);
}

void account_token_invalidate(AccountToken* keeper, u32 generation) {
    if (!keeper->error && generation == keeper->generation) account_token_wipe(keeper);
}

u32 account_token_generation(const AccountToken* keeper) {
    return keeper->generation;
}

u32 account_token_error(const AccountToken* keeper) {
    return keeper->error;
}

u64 account_token_age_ms(const AccountToken* keeper) {
    return keeper->token_len ? (u64)token_age_ms(keeper) : 0;
}

void account_token_free(AccountToken* keeper) {
    if (!keeper) return;
    account_exchange_cancel(&keeper->exchange);
    if (keeper->key_open) os_device_key_close(&keeper->key);
    account_token_wipe(keeper);
    arena_destroy(keeper->arena);
}
