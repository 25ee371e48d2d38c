// account_text.cpp: the account modules' text helpers, request JSON and the readers of answers.
#include <string.h>

#include "engine/store/internal/account_internal.h"
#include "lib/crypto/crypto_util.h"
#include "lib/data/json_scan.h"
#include "lib/thread_context.h"

// Refuses control bytes, tab and line ends included, and DEL. Bytes from 128 up pass, so UTF-8
// text is accepted without checking its encoding.
i32 account_printable(const char* text, u32 len) {
    for (u32 i = 0; i < len; i++) {
        u8 c = (u8)text[i];
        if (c < 32 || c == 127) return 0;
    }
    return 1;
}

// Both bounds are inclusive and count bytes, not characters. A min of 0 lets an empty text
// through, even one with a null value.
i32 account_text_fits(String text, u32 min, u32 max) {
    return text.len >= min && text.len <= max && (text.len == 0 || account_printable(text.value, text.len));
}

// Accepts 1 to ACCOUNT_NAME_MAX bytes of ASCII letters, digits, '-' and '_'. Spaces, dots and
// slashes are refused.
i32 account_name_valid(String text) {
    if (text.len < 1 || text.len > ACCOUNT_NAME_MAX) return 0;
    for (u32 i = 0; i < text.len; i++) {
        char c = text.value[i];
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return 0;
    }
    return 1;
}

// A null value counts as empty here whatever its length says, so a zeroed String is valid.
i32 account_text_valid(String text) {
    return account_text_fits(account_text_or_empty(text), 0, ACCOUNT_TEXT_MAX);
}

String account_copy_cstr(const char* text, Allocator* allocator) {
    return string_dup(text ? text : "", text ? cstr_len(text) : 0, allocator);
}

// Null input is turned into an empty string before copying, so string_dup does not see a null
// pointer.
String account_copy(String text, Allocator* allocator) {
    return string_dup(text.value ? text.value : "", text.value ? text.len : 0, allocator);
}

String account_text_or_empty(String text) {
    return text.value ? text : String{"", 0};
}

String account_b64url(const void* bytes, u32 count, Allocator* allocator) {
    // Reserves four characters for each started group of three bytes, plus the NUL: 32 bytes give
    // 34 / 3 * 4 + 1 = 45. The length returned is the encoder's own count, which may be smaller.
    char* out = (char*)allocator->alloc(allocator->user, (count + 2) / 3 * 4 + 1, 16, 1);
    if (!out) return String{"", 0};
    u32 n = base64url_encode(bytes, count, out);
    out[n] = 0;
    return String{out, n};
}

// Truncates by bytes to leave room for the NUL: a 10-byte text in a buffer of 8 keeps 7 bytes. A
// capacity of 0 writes nothing, and an empty text skips memcpy because its pointer may be null.
void account_copy_fixed(char* buffer, u32 capacity, String text) {
    if (!capacity) return;
    u32 n = text.len < capacity - 1 ? text.len : capacity - 1;
    if (n) memcpy(buffer, text.value, n);
    buffer[n] = 0;
}

// Overwrites the bytes before dropping the pointer. The const is cast away, so a non-empty text
// must lie in writable memory, not in a string literal. Wiping an empty or already wiped text does
// nothing.
void account_wipe_text(String* text) {
    if (text->value && text->len) crypto_wipe((void*)text->value, text->len);
    *text = String{"", 0};
}

// Appends one "key":"value" pair, with a comma before it unless first is set. The caller writes
// the braces. The value is escaped but the key is not, so keys must be plain text that needs no
// escaping.
void account_json_member(StringBuilder* sb, const char* key, String value, i32 first) {
    if (!first) sb_append_char(sb, ',');
    sb_append_char(sb, '"');
    sb_append_cstr(sb, key);
    sb_append(sb, "\":\"", 3);
    static const char hex[] = "0123456789abcdef";
    for (u32 i = 0; i < value.len; i++) {
        u8 c = (u8)value.value[i];
        if (c == '"' || c == '\\') {
            char e[2] = {'\\', (char)c};
            sb_append(sb, e, 2);
        } else if (c < 32) {
            char e[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
            sb_append(sb, e, 6);
        } else {
            sb_append_char(sb, (char)c);
        }
    }
    sb_append_char(sb, '"');
}

void account_json_member_cstr(StringBuilder* sb, const char* key, const char* value, i32 first) {
    account_json_member(sb, key, String{value ? value : "", value ? cstr_len(value) : 0}, first);
}

// Accepts 1 to 10 plain digits in text[start, end); a sign, fraction or exponent is refused. Ten
// digits can reach 9999999999, too big for 32 bits, hence the u64. *out is left untouched on
// failure.
i32 account_json_digits(const char* text, u32 start, u32 end, u64* out) {
    if (end <= start || end - start > 10) return 0;
    u64 v = 0;
    for (u32 i = start; i < end; i++) {
        if (text[i] < '0' || text[i] > '9') return 0;
        v = v * 10 + (u64)(text[i] - '0');
    }
    *out = v;
    return 1;
}

// Bounds nesting in one pass before the scanner sees the text. It only counts: bracket kinds are
// not matched and syntax is not checked. With max_depth 1, "[[1]]" fails at its second bracket.
i32 account_json_depth_ok(const char* text, u32 len, u32 max_depth) {
    u32 depth = 0;
    for (u32 i = 0; i < len; i++) {
        char c = text[i];
        if (c == '"') {
            // Skips a string so that brackets inside it do not count. A backslash also skips the
            // next byte, so an escaped quote does not end the string early.
            for (i++; i < len && text[i] != '"'; i++)
                if (text[i] == '\\') i++;
        } else if (c == '{' || c == '[') {
            if (++depth > max_depth) return 0;
        } else if ((c == '}' || c == ']') && depth) {
            depth--;
        }
    }
    return 1;
}

// ---- Answers ----

// Walks one JSON object's members; the visitor returns 0 to reject the answer. Keys are decoded
// into scratch memory; values are read by the visitor into the caller's allocator.
struct AnswerWalk {
    JsonScan scan;
    // Refilled for each member. value_start and value_end are offsets into scan.text, and the
    // decoded key dies with the walk's scratch scope, so a visitor must not keep it.
    JsonScanMember member;
};

// A plain function type, so the lambdas passed for it cannot capture anything; what they collect
// travels through user.
typedef i32 AnswerVisit(AnswerWalk* walk, void* user);

// Returns 1 only if the object was read to its end and no visitor refused a member. Values stored
// before a failure remain in the caller's context, so callers check the result before using them
// and wipe any secret.
static i32 answer_walk(const char* text, u32 len, AnswerVisit* visit, void* user, Allocator* allocator) {
    if (!text || !account_json_depth_ok(text, len, ACCOUNT_JSON_DEPTH_MAX)) return 0;
    TempAllocScope scratch;
    temp_alloc_scope_begin(&scratch, allocator_arena(allocator));
    AnswerWalk walk = {};
    i32 ok = json_scan_begin(&walk.scan, text, len);
    i32 error = 0;
    for (i32 first = 1; ok; first = 0) {
        if (!json_scan_next(&walk.scan, first, &scratch.allocator, &walk.member, &error)) {
            // json_scan_next returns 0 both at the end of the object and on bad input; error tells
            // the two apart.
            ok = !error;
            break;
        }
        ok = visit(&walk, user);
    }
    temp_alloc_scope_end(&scratch);
    return ok;
}

// A number member of 1..10 plain digits (a quoted number is a string, and refused).
static i32 member_digits(const AnswerWalk* walk, u64* out) {
    return walk->member.kind != JSON_SCAN_STRING &&
           account_json_digits(walk->scan.text, walk->member.value_start, walk->member.value_end, out);
}

// Compares the decoded key exactly, including letter case.
static i32 key_is(const AnswerWalk* walk, const char* name) {
    return walk->member.key.len == cstr_len(name) && memcmp(walk->member.key.value, name, walk->member.key.len) == 0;
}

// A string member's decoded value of min..max printable bytes; 0 for anything else.
static i32 member_text(AnswerWalk* walk, Allocator* allocator, u32 min, u32 max, String* out) {
    if (walk->member.kind != JSON_SCAN_STRING) return 0;
    String s = {};
    if (!json_scan_string(&walk->scan, &walk->member, allocator, &s)) return 0;
    if (!account_text_fits(s, min, max)) {
        // The decoded text may be a secret, so a refused value is wiped before its pointer is
        // lost.
        account_wipe_text(&s);
        return 0;
    }
    *out = s;
    return 1;
}

// "token_type": a string, DPoP in any case.
static i32 member_is_dpop(AnswerWalk* walk, Allocator* allocator, i32* dpop) {
    String type = {};
    if (walk->member.kind != JSON_SCAN_STRING || !json_scan_string(&walk->scan, &walk->member, allocator, &type))
        return 0;
    *dpop = string_eq_nocase(type, String{"DPoP", 4});
    return 1;
}

// Fetches the "error" text from an answer, or an empty string. The walk's result is ignored on
// purpose of the lookup: an error read before the body turns malformed is still returned.
String account_json_error(String body, Allocator* allocator) {
    struct Ctx {
        Allocator* allocator;
        String error;
    } ctx = {allocator, {"", 0}};
    answer_walk(
        body.value, body.len,
        [](AnswerWalk* walk, void* user) -> i32 {
            Ctx* c = (Ctx*)user;
            // The first usable error is kept. The visitor returns 1 even when the member is not a
            // fitting string, so a later one can still be found.
            if (!c->error.len && key_is(walk, "error")) member_text(walk, c->allocator, 1, ACCOUNT_TEXT_MAX, &c->error);
            return 1;
        },
        &ctx, allocator);
    return ctx.error;
}

// Needs a DPoP token_type and a non-empty access_token; unknown members are ignored. An absent
// expires_in is accepted and reported as 0. On success the caller owns the token text and has to
// wipe it.
i32 account_parse_token_answer(Allocator* allocator, String body, String* access_token, u64* expires_in) {
    struct Ctx {
        Allocator* allocator;
        String token;
        u64 expires;
        i32 dpop;
    } ctx = {allocator, {"", 0}, 0, 0};
    i32 ok = answer_walk(
        body.value, body.len,
        [](AnswerWalk* walk, void* user) -> i32 {
            Ctx* c = (Ctx*)user;
            if (key_is(walk, "access_token")) {
                // With a repeated access_token the last one counts, and the earlier copy is wiped
                // before it is replaced.
                account_wipe_text(&c->token);
                return member_text(walk, c->allocator, 1, ACCOUNT_TEXT_MAX, &c->token);
            }
            if (key_is(walk, "token_type")) return member_is_dpop(walk, c->allocator, &c->dpop);
            if (key_is(walk, "expires_in")) return member_digits(walk, &c->expires);
            return 1;
        },
        &ctx, allocator);
    if (!ok || !ctx.dpop || !ctx.token.len) {
        // The token may have been stored before a later member failed, so the failure path wipes
        // it too.
        account_wipe_text(&ctx.token);
        *access_token = String{"", 0};
        *expires_in = 0;
        return 0;
    }
    *access_token = ctx.token;
    *expires_in = ctx.expires;
    return 1;
}

// Both request_uri and verify_code must be present and non-empty. Values are gathered in ctx and
// moved to *out only at the end, so a refused answer leaves *out empty.
i32 account_parse_par_answer(String body, Allocator* allocator, AccountParAnswer* out) {
    struct Ctx {
        Allocator* allocator;
        AccountParAnswer answer;
    } ctx = {allocator, {}};
    i32 ok = answer_walk(
        body.value, body.len,
        [](AnswerWalk* walk, void* user) -> i32 {
            Ctx* c = (Ctx*)user;
            if (key_is(walk, "request_uri"))
                return member_text(walk, c->allocator, 1, ACCOUNT_TEXT_MAX, &c->answer.request_uri);
            if (key_is(walk, "verify_code"))
                return member_text(walk, c->allocator, 1, ACCOUNT_SHORT_CODE_MAX, &c->answer.verify_code);
            return 1;
        },
        &ctx, allocator);
    *out = AccountParAnswer{};
    if (!ok || !ctx.answer.request_uri.len || !ctx.answer.verify_code.len) return 0;
    *out = ctx.answer;
    return 1;
}

// Requires both codes, a non-zero expires_in and both addresses. Lifetimes arrive in seconds and
// leave in milliseconds.
i32 account_parse_device_answer(String body, String web_base, Allocator* allocator, AccountDeviceAnswer* out) {
    struct Ctx {
        Allocator* allocator;
        AccountDeviceAnswer answer;
        u64 expires_in;
        u64 interval;
        i32 has_interval;
    } ctx = {allocator, {}, 0, 0, 0};
    i32 ok = answer_walk(
        body.value, body.len,
        [](AnswerWalk* walk, void* user) -> i32 {
            Ctx* c = (Ctx*)user;
            AccountDeviceAnswer* a = &c->answer;
            if (key_is(walk, "device_code"))
                return member_text(walk, c->allocator, 1, ACCOUNT_TEXT_MAX, &a->device_code);
            if (key_is(walk, "user_code"))
                return member_text(walk, c->allocator, 1, ACCOUNT_SHORT_CODE_MAX, &a->user_code);
            if (key_is(walk, "verification_uri"))
                return member_text(walk, c->allocator, 0, ACCOUNT_TEXT_MAX, &a->verification_uri);
            if (key_is(walk, "verification_uri_complete"))
                return member_text(walk, c->allocator, 0, ACCOUNT_TEXT_MAX, &a->verification_uri_complete);
            if (key_is(walk, "expires_in")) return member_digits(walk, &c->expires_in);
            if (key_is(walk, "interval")) {
                // Separates an absent interval, which becomes 5000 ms, from a given 0, which is
                // raised to 1000 ms.
                c->has_interval = 1;
                return member_digits(walk, &c->interval);
            }
            return 1;
        },
        &ctx, allocator);
    *out = AccountDeviceAnswer{};
    // Both addresses must lie below the service's own web site.
    auto below_web = [&](String uri) {
        // The '/' right after the prefix matters: without it, a longer host name that merely
        // begins with web_base would match. This needs web_base to come without a trailing slash.
        return uri.len > web_base.len && memcmp(uri.value, web_base.value, web_base.len) == 0 &&
               uri.value[web_base.len] == '/';
    };
    if (!ok || !ctx.answer.device_code.len || !ctx.answer.user_code.len || !ctx.expires_in ||
        !below_web(ctx.answer.verification_uri) || !below_web(ctx.answer.verification_uri_complete))
        return 0;
    // At most ten digits each: the products stay far inside 64 bits.
    u64 interval_ms = ctx.has_interval ? ctx.interval * 1000 : 5000;
    // Clamps the polling interval to 1 to 60 seconds: 0 becomes 1000 ms, 7 stays 7000 and 90
    // becomes 60000.
    ctx.answer.interval_ms = interval_ms < 1000 ? 1000 : interval_ms > 60000 ? 60000 : interval_ms;
    ctx.answer.expires_ms = ctx.expires_in * 1000;
    *out = ctx.answer;
    return 1;
}

// A value that fits but has other characters is already in *out when this returns 0; that 0
// rejects the whole answer, so it is not used.
static i32 account_member_name(AnswerWalk* walk, Allocator* allocator, String* out) {
    return member_text(walk, allocator, 1, ACCOUNT_NAME_MAX, out) && account_name_valid(*out);
}

// Walks the answer at two levels: the outer visitor handles the top members and starts a second
// walk for the nested "account" object. Both fill the same Ctx. A failure in either refuses the
// answer and leaves *out empty.
i32 account_parse_signin_answer(String body, Allocator* allocator, AccountSigninAnswer* out) {
    struct Ctx {
        Allocator* allocator;
        AccountSigninAnswer answer;
        i32 dpop;
        i32 token;
        i32 account;
    } ctx = {allocator, {}, 0, 0, 0};
    // Visits the members of "account" only; an account_id at the top level is ignored.
    auto account_visit = [](AnswerWalk* walk, void* user) -> i32 {
        Ctx* c = (Ctx*)user;
        if (key_is(walk, "account_id"))
            return member_text(walk, c->allocator, 1, ACCOUNT_TEXT_MAX, &c->answer.account_id);
        if (key_is(walk, "email")) return member_text(walk, c->allocator, 0, ACCOUNT_TEXT_MAX, &c->answer.email);
        if (key_is(walk, "plan")) return member_text(walk, c->allocator, 0, ACCOUNT_TEXT_MAX, &c->answer.plan);
        return 1;
    };
    // Carries the inner visitor to the outer one, whose lambda cannot capture it.
    struct Outer {
        Ctx* ctx;
        AnswerVisit* account_visit;
    } outer = {&ctx, account_visit};
    i32 ok = answer_walk(
        body.value, body.len,
        [](AnswerWalk* walk, void* user) -> i32 {
            Outer* o = (Outer*)user;
            Ctx* c = o->ctx;
            if (key_is(walk, "token_type")) return member_is_dpop(walk, c->allocator, &c->dpop);
            if (key_is(walk, "access_token")) {
                // Only checked: the sign-in keeps no token, and its copy is wiped at once.
                String token = {};
                if (walk->member.kind != JSON_SCAN_STRING ||
                    !json_scan_string(&walk->scan, &walk->member, c->allocator, &token))
                    return 0;
                // Only the fact that a non-empty token came is kept, for the final check.
                c->token = token.len > 0;
                account_wipe_text(&token);
                return 1;
            }
            if (key_is(walk, "device_id")) return account_member_name(walk, c->allocator, &c->answer.device_id);
            if (key_is(walk, "account")) {
                const char* t = walk->scan.text + walk->member.value_start;
                u32 n = walk->member.value_end - walk->member.value_start;
                // Arrays, numbers and literals are not strings either, so the first byte must show
                // that this is an object.
                if (walk->member.kind != JSON_SCAN_OTHER || !n || t[0] != '{') return 0;
                c->account = 1;
                // Walks just the object's own slice of the text. The user pointer here is the Ctx,
                // not the Outer, because that is what account_visit casts it to.
                return answer_walk(t, n, o->account_visit, c, c->allocator);
            }
            return 1;
        },
        &outer, allocator);
    *out = AccountSigninAnswer{};
    // account_id is tested apart from ctx.account, since an "account" object may be present
    // without that member.
    if (!ok || !ctx.dpop || !ctx.token || !ctx.account || !ctx.answer.device_id.len || !ctx.answer.account_id.len)
        return 0;
    // email and plan are optional; when absent they leave here as empty strings with a non-null
    // value.
    ctx.answer.email = account_text_or_empty(ctx.answer.email);
    ctx.answer.plan = account_text_or_empty(ctx.answer.plan);
    *out = ctx.answer;
    return 1;
}
