// account_internal.h: what the account modules share: text checks and copies, the hand-written
// JSON of requests, the readers of the service's answers, and the device-grant request.
// Callers: the account sources only (and their tests). Threads: as the record that calls them.
// Never: logs a text it reads (answers may hold tokens).
#pragma once

#include "engine/store/account.h"

// 1 when every byte is at least 32 and none is 127.
i32 account_printable(const char* text, u32 len);
// Printable and min..max bytes long.
i32 account_text_fits(String text, u32 min, u32 max);
// Copies with a terminating NUL; a null text gives the empty text.
String account_copy_cstr(const char* text, Allocator* allocator);
String account_copy(String text, Allocator* allocator);
// The empty text for an unset String (never a null pointer).
String account_text_or_empty(String text);
String account_b64url(const void* bytes, u32 count, Allocator* allocator);
// Copies into a fixed buffer, cut to capacity - 1 bytes, terminated.
void account_copy_fixed(char* buffer, u32 capacity, String text);
// Wipes a text in place and leaves it empty.
void account_wipe_text(String* text);

// Appends "key":"value" (with a ',' before it unless first), the value escaped as the service reads it.
void account_json_member(StringBuilder* sb, const char* key, String value, i32 first);
void account_json_member_cstr(StringBuilder* sb, const char* key, const char* value, i32 first);

// 1 when the value's raw text is 1..10 decimal digits (no sign, no fraction, not quoted).
i32 account_json_digits(const char* text, u32 start, u32 end, u64* out);
// 1 when the text's objects and arrays nest no deeper than max_depth (strings skipped).
i32 account_json_depth_ok(const char* text, u32 len, u32 max_depth);

// Answer of the pushed authorization request.
struct AccountParAnswer {
    String request_uri;
    String verify_code;
};
i32 account_parse_par_answer(String body, Allocator* allocator, AccountParAnswer* out);

// Answer of the device authorization request. Times in ms, computed in 64 bits.
struct AccountDeviceAnswer {
    String device_code;
    String user_code;
    String verification_uri;
    String verification_uri_complete;
    u64 expires_ms;
    u64 interval_ms;  // clamped to 1000..60000; 5000 without "interval"
};
i32 account_parse_device_answer(String body, String web_base, Allocator* allocator, AccountDeviceAnswer* out);

// The final answer of a sign-in. The access token is only checked, never copied.
struct AccountSigninAnswer {
    String device_id;
    String account_id;
    String email;
    String plan;
};
i32 account_parse_signin_answer(String body, Allocator* allocator, AccountSigninAnswer* out);

// A proof as account_dpop_proof makes it, telling why it failed: 0 made, an OS_DEVICE_KEY_*
// status of the signature, or ACCOUNT_PROOF_NO_RANDOM.
enum { ACCOUNT_PROOF_NO_RANDOM = 0x100 };
u32 account_dpop_proof_ex(const OsDeviceKey* key, const char* method, String address, String nonce, String access_token,
                          u64 iat, Allocator* allocator, String* out);
// Seconds since 1970 from the wall clock.
u64 account_iat_now(void);
// The AccountError for a proof that could not be made: a key the store no longer holds is
// "not signed in", everything else "device key unavailable".
u32 account_proof_error(u32 proof_status);

// 1 when a credential may travel to the address: https, or plain http to a loopback address
// (127.0.0.0/8 or [::1], written as such; a name such as "localhost" is resolved elsewhere and
// may lead off the machine).
i32 account_address_keeps_secrets(const char* address);
// Logs that nothing is sent to the address, which account_address_keeps_secrets refused, and
// gives the detail that says why.
String account_refuse_plain_http(const char* address);

// POST <api_base>/v1/oauth/token with the device grant for device_id and a proof carrying the
// nonce. 0 started, else the proof's status.
u32 account_device_grant_start(AccountExchange* exchange, Allocator* allocator, const OsDeviceKey* key, String api_base,
                               String device_id, String nonce);
