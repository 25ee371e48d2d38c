// Fuzz entry for what the account service and the browser send the store client: the answers of
// the pushed request, the device authorization and the token endpoint, the sign-in answer, error
// members, and the query of a loopback callback. Whatever the bytes, every reader stays inside
// them, and what it accepts keeps its rules (lengths, printable text, name characters, intervals).
// account_answer_fuzz_test.cpp drives it with a fixed-seed mutation loop; linked alone with
// -fsanitize=fuzzer it serves a coverage-guided fuzzer as well.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "engine/store/internal/account_internal.h"

static void check(bool ok) {
    if (!ok) abort();
}

static bool printable_within(String s, u32 min, u32 max) {
    return s.value && s.len >= min && s.len <= max && account_printable(s.value, s.len) && s.value[s.len] == 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 2 * ACCOUNT_BODY_MAX) return 0;
    // A buffer of exactly the input's size and no terminator, so a read past it is caught.
    std::vector<char> bytes(data, data + size);
    String body = {bytes.data(), (u32)size};
    Arena* arena = arena_create_raw(QV_MB(64), 0);
    Allocator a;
    arena_allocator(&a, arena);

    String token = {};
    u64 expires = 0;
    if (account_parse_token_answer(&a, body, &token, &expires)) {
        check(printable_within(token, 1, ACCOUNT_TEXT_MAX));
        check(expires <= 9999999999ull);
    }
    String error = account_json_error(body, &a);
    check(error.len == 0 || printable_within(error, 1, ACCOUNT_TEXT_MAX));

    AccountParAnswer par = {};
    if (account_parse_par_answer(body, &a, &par)) {
        check(printable_within(par.request_uri, 1, ACCOUNT_TEXT_MAX));
        check(printable_within(par.verify_code, 1, ACCOUNT_SHORT_CODE_MAX));
    }
    AccountDeviceAnswer device = {};
    String web = {"https://w.example", 17};
    if (account_parse_device_answer(body, web, &a, &device)) {
        check(printable_within(device.device_code, 1, ACCOUNT_TEXT_MAX));
        check(printable_within(device.user_code, 1, ACCOUNT_SHORT_CODE_MAX));
        check(memcmp(device.verification_uri.value, "https://w.example/", 18) == 0);
        check(memcmp(device.verification_uri_complete.value, "https://w.example/", 18) == 0);
        check(device.interval_ms >= 1000 && device.interval_ms <= 60000);
        check(device.expires_ms >= 1000 && device.expires_ms <= 9999999999000ull);
    }
    AccountSigninAnswer signin = {};
    if (account_parse_signin_answer(body, &a, &signin)) {
        check(account_name_valid(signin.device_id));
        check(printable_within(signin.account_id, 1, ACCOUNT_TEXT_MAX));
        check(printable_within(signin.email, 0, ACCOUNT_TEXT_MAX));
        check(printable_within(signin.plan, 0, ACCOUNT_TEXT_MAX));
    }
    for (const char* name : {"state", "code", "iss", "error"}) {
        String value = {};
        if (account_query_param(body, name, &a, &value)) check(value.len <= size && value.value[value.len] == 0);
    }
    String line = account_text_value(body, "org", &a);
    check(line.len < size || line.len == 0);
    arena_destroy(arena);
    return 0;
}
