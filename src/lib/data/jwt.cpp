// jwt.cpp: key sets, RS256 token verification and the token's claims.
#include "lib/data/jwt.h"

#include <string.h>

#include "lib/crypto/rsa.h"
#include "lib/crypto/sha256.h"
#include "lib/data/json_scan.h"
#include "lib/memory.h"
#include "lib/thread_context.h"

// Turns a key set's JSON into RSA keys and checks compact RS256 tokens against them. jwks_parse
// walks the "keys" array and lets jwk_parse consume one object at a time from the same scan.
// jwt_verify opens a temporary scope and hands over to verify_in_scratch, which splits the token
// at its dots, decodes the segments, picks a key by kid, checks the signature and only then reads
// the claims and compares the times. What the results point to is allocated from the caller's
// Allocator, while decoded segments and header strings are scratch.
static bool key_is(const JsonScanMember* m, const char* name) {
    u32 n = (u32)strlen(name);
    return m->key.len == n && memcmp(m->key.value, name, n) == 0;
}

// Lengths are compared first, so memcmp reads only bytes both sides have. The match is exact and
// case-sensitive: "rs256" is not "RS256".
static bool text_is(String s, const char* want) {
    u32 n = (u32)strlen(want);
    return s.len == n && memcmp(s.value, want, n) == 0;
}

// ---- Keys ----

i32 jwk_parse(JsonScan* scan, Allocator* alloc, JwkKey* out, i32* error) {
    // Cleared first so that a rejected key leaves *out empty; it is filled only after the whole
    // object was read.
    memset(out, 0, sizeof *out);
    *error = 0;
    TempAllocScope temp;
    // The scope is told which arena alloc uses so that scratch comes from another one; sharing it
    // would let the end of the scope release a kid or modulus just stored through alloc.
    temp_alloc_scope_begin(&temp, allocator_arena(alloc));
    Allocator* scratch = &temp.allocator;
    String kty = {}, alg = {}, use = {}, kid = {};
    const u8* modulus = nullptr;
    u32 modulus_length = 0;
    u64 exponent = 0;
    // A bad member only sets failed and the loop goes on, because jwks_parse continues where this
    // scan stops and needs it past the object. has_alg and has_use tell an absent member, which is
    // accepted, from one present with another value, which is not.
    bool failed = false, has_alg = false, has_use = false;
    JsonScanMember m;
    for (i32 first = 1; json_scan_next(scan, first, scratch, &m, error); first = 0) {
        if (key_is(&m, "kty")) {
            failed |= !json_scan_string(scan, &m, scratch, &kty);
        } else if (key_is(&m, "alg")) {
            has_alg = true;
            failed |= !json_scan_string(scan, &m, scratch, &alg);
        } else if (key_is(&m, "use")) {
            has_use = true;
            failed |= !json_scan_string(scan, &m, scratch, &use);
        } else if (key_is(&m, "kid")) {
            // kid and the modulus go to alloc, since the returned JwkKey points at them.
            failed |= !json_scan_string(scan, &m, alloc, &kid);
        } else if (key_is(&m, "n")) {
            modulus = json_scan_member_base64url(scan->text, &m, alloc, &modulus_length);
            failed |= modulus == nullptr;
        } else if (key_is(&m, "e")) {
            u32 len = 0;
            const u8* e = json_scan_member_base64url(scan->text, &m, scratch, &len);
            // A u64 holds at most eight bytes. They are folded in most significant first: 01 00 01
            // gives 1, then 256, then 65537.
            if (!e || len > 8) {
                failed = true;
            } else {
                exponent = 0;
                for (u32 i = 0; i < len; i++) exponent = exponent << 8 | e[i];
            }
        }
    }
    temp_alloc_scope_end(&temp);
    if (*error || failed || !text_is(kty, "RSA") || (has_alg && !text_is(alg, "RS256")) ||
        (has_use && !text_is(use, "sig")) || kid.len == 0 || !modulus || modulus_length > QV_JWK_MAX_MODULUS ||
        exponent == 0)
        return 0;
    *out = JwkKey{kid, modulus, modulus_length, exponent};
    return 1;
}

i32 jwks_parse(const char* text, u32 length, Allocator* alloc, JwkSet* out) {
    memset(out, 0, sizeof *out);
    JsonScan top;
    if (!json_scan_begin(&top, text, length)) return 0;
    TempAllocScope temp;
    temp_alloc_scope_begin(&temp, allocator_arena(alloc));
    JsonScanMember m;
    i32 error = 0;
    i32 found = -1;
    for (i32 first = 1; json_scan_next(&top, first, &temp.allocator, &m, &error); first = 0) {
        if (key_is(&m, "keys")) {
            // The first "keys" member is the one used. m keeps its kind and bounds after the
            // break, and the array scan below relies on them.
            found = (i32)m.value_start;
            break;
        }
    }
    JsonScan arr;
    // found is tested first because m has no defined content when no member was read. arr scans
    // only the value's bytes, so its positions count from the value's start.
    bool ok = found >= 0 && m.kind != JSON_SCAN_STRING &&
              json_scan_begin_array(&arr, text + m.value_start, m.value_end - m.value_start);
    if (ok) {
        u32 braces = 0;
        // Counting every '{', nested ones and those inside strings too, gives an upper bound on
        // the keys: [{"kid":"a{"}] counts 2 for one object.
        for (u32 i = 0; i < arr.length; i++) braces += arr.text[i] == '{';
        out->keys = (JwkKey*)alloc->alloc(alloc->user, sizeof(JwkKey) * (braces ? braces : 1), alignof(JwkKey), 1);
        ok = out->keys != nullptr;
    }
    while (ok && !json_scan_at_end(&arr) && arr.text[arr.position] != ']') {
        if (arr.text[arr.position] == '{') {
            arr.position++;
            JwkKey key;
            i32 scan_error = 0;
            // Each key fits: every object counted one brace above.
            if (jwk_parse(&arr, alloc, &key, &scan_error)) out->keys[out->count++] = key;
            // An unusable key is merely passed over, but after a scan error the position no longer
            // marks an element boundary, so reading stops. Keys stored earlier stay and still make
            // the call succeed.
            if (scan_error) break;
        } else if (!json_scan_skip_value(&arr)) {
            break;
        }
        if (!json_scan_expect(&arr, ',')) break;
    }
    temp_alloc_scope_end(&temp);
    return out->count > 0 ? 1 : 0;
}

// ---- Tokens ----

const char* jwt_result_name(i32 result) {
    switch (result) {
        case JWT_OK:
            return "ok";
        case JWT_MALFORMED:
            return "malformed";
        case JWT_UNKNOWN_KEY:
            return "unknown key";
        case JWT_BAD_SIGNATURE:
            return "bad signature";
        case JWT_EXPIRED:
            return "expired";
        case JWT_ISSUED_IN_FUTURE:
            return "issued in the future";
        case JWT_NOT_YET_VALID:
            return "not yet valid";
        default:
            return "?";
    }
}

i32 jwt_has_audience(const JwtClaims* claims, String audience) {
    for (u32 i = 0; i < claims->aud_count; i++)
        if (string_eq(claims->aud_list[i], audience)) return 1;
    return 0;
}

static u8* decode_segment(const char* text, u32 length, Allocator* scratch, u32* out_len) {
    // Four characters carry three bytes, so 4 characters give a cap of 4, one byte spare. The
    // product cannot overflow because verify_in_scratch limits the token's length first.
    u32 cap = length * 3 / 4 + 1;
    u8* out = (u8*)scratch->alloc(scratch->user, cap, 1, 1);
    *out_len = out ? base64url_decode(text, length, out, cap) : 0;
    // A failed allocation, an empty segment (as in "a..b") and a decode that yields no bytes all
    // come back as null.
    return *out_len ? out : nullptr;
}

// A missing alg or kid is no error here: the string keeps the caller's empty value, and
// verify_in_scratch rejects the token for it.
static i32 read_header(const u8* text, u32 length, Allocator* scratch, String* alg, String* kid) {
    JsonScan scan;
    if (!json_scan_begin(&scan, (const char*)text, length)) return 0;
    JsonScanMember m;
    i32 error = 0;
    for (i32 first = 1; json_scan_next(&scan, first, scratch, &m, &error); first = 0) {
        if (key_is(&m, "alg")) {
            if (!json_scan_string(&scan, &m, scratch, alg)) return 0;
        } else if (key_is(&m, "kid")) {
            if (!json_scan_string(&scan, &m, scratch, kid)) return 0;
        } else if (key_is(&m, "crit")) {
            return 0;  // no extension is understood here, so none may be critical
        }
    }
    return error ? 0 : 1;
}

// aud as one string, or an array of strings (each decoded into alloc).
static i32 read_audience(const char* text, const JsonScanMember* m, Allocator* alloc, JwtClaims* c) {
    c->aud = String{};  // a repeated "aud" replaces the earlier one (the lexically last wins)
    c->aud_count = 0;
    if (m->kind == JSON_SCAN_STRING) {
        c->aud_list = (String*)alloc->alloc(alloc->user, sizeof(String), alignof(String), 1);
        if (!c->aud_list || !json_scan_member_text(text, m, alloc, &c->aud_list[0])) return 0;
        c->aud_count = 1;
        c->aud = c->aud_list[0];
        return 1;
    }
    JsonScan arr;
    if (!json_scan_begin_array(&arr, text + m->value_start, m->value_end - m->value_start)) return 0;
    u32 quotes = 0;
    for (u32 i = 0; i < arr.length; i++) quotes += arr.text[i] == '"';
    // Each string needs two quotes, so ["a","b"] with 4 quotes gets 3 slots. Escaped quotes only
    // raise the bound.
    c->aud_list = (String*)alloc->alloc(alloc->user, sizeof(String) * (quotes / 2 + 1), alignof(String), 1);
    if (!c->aud_list) return 0;
    u32 start, end;
    i32 error = 0;
    for (i32 first = 1; json_scan_next_element(&arr, first, &start, &end, &error); first = 0) {
        if (end - start < 2 || arr.text[start] != '"') return 0;
        JsonScanMember item = {};
        item.kind = JSON_SCAN_STRING;
        // The bounds shrink to the text between the quotes: in ["a"] the element spans 1 to 4 and
        // its text 2 to 3.
        item.value_start = start + 1;
        item.value_end = end - 1;
        if (c->aud_count >= quotes / 2 + 1 ||
            !json_scan_member_text(arr.text, &item, alloc, &c->aud_list[c->aud_count]))
            return 0;
        c->aud_count++;
    }
    if (error) return 0;
    // An empty array is accepted; aud stays empty and jwt_has_audience then matches nothing.
    if (c->aud_count) c->aud = c->aud_list[0];
    return 1;
}

static i32 read_claims(const u8* text, u32 length, Allocator* alloc, Allocator* scratch, JwtClaims* c, bool* has_nbf) {
    JsonScan scan;
    if (!json_scan_begin(&scan, (const char*)text, length)) return 0;
    JsonScanMember m;
    i32 error = 0;
    bool has_exp = false, has_iat = false;
    for (i32 first = 1; json_scan_next(&scan, first, scratch, &m, &error); first = 0) {
        String* target = key_is(&m, "iss")     ? &c->iss
                         : key_is(&m, "sub")   ? &c->sub
                         : key_is(&m, "nonce") ? &c->nonce
                         : key_is(&m, "name")  ? &c->name
                                               : nullptr;
        if (target) {
            if (!json_scan_string(&scan, &m, alloc, target)) return 0;
        } else if (key_is(&m, "aud")) {
            if (!read_audience(scan.text, &m, alloc, c)) return 0;
        } else if (key_is(&m, "exp") || key_is(&m, "iat") || key_is(&m, "nbf")) {
            // Times must be JSON integers; a quoted number makes the token malformed.
            if (m.kind != JSON_SCAN_INTEGER) return 0;
            if (key_is(&m, "exp")) {
                c->exp = m.integer;
                has_exp = true;
            } else if (key_is(&m, "iat")) {
                c->iat = m.integer;
                has_iat = true;
            } else {
                c->nbf = m.integer;
                *has_nbf = true;
            }
        }
    }
    // exp and iat are required, so a token lacking one is malformed rather than judged by a time
    // of 0. nbf is optional and reported through has_nbf.
    return !error && has_exp && has_iat ? 1 : 0;
}

static i32 verify_in_scratch(const JwkSet* keys, const char* token, u32 length, i64 now, u32 leeway, Allocator* alloc,
                             Allocator* scratch, JwtClaims* claims) {
    if (length == 0 || length > QV_JWT_MAX_TOKEN) return JWT_MALFORMED;
    u32 dots[3], ndots = 0;
    for (u32 i = 0; i < length; i++)
        if (token[i] == '.') {
            // Refusing a third dot leaves exactly three segments.
            if (ndots == 2) return JWT_MALFORMED;
            dots[ndots++] = i;
        }
    if (ndots != 2) return JWT_MALFORMED;
    u32 header_len, payload_len, sig_len;
    u8* header = decode_segment(token, dots[0], scratch, &header_len);
    u8* payload = decode_segment(token + dots[0] + 1, dots[1] - dots[0] - 1, scratch, &payload_len);
    u8* sig = decode_segment(token + dots[1] + 1, length - dots[1] - 1, scratch, &sig_len);
    if (!header || !payload || !sig) return JWT_MALFORMED;
    String alg = {}, kid = {};
    if (!read_header(header, header_len, scratch, &alg, &kid)) return JWT_MALFORMED;
    if (!text_is(alg, "RS256") || kid.len == 0) return JWT_MALFORMED;
    const JwkKey* key = nullptr;
    // The first key with a matching kid is used. A null key set falls through to JWT_UNKNOWN_KEY.
    for (u32 i = 0; keys && i < keys->count && !key; i++)
        if (string_eq(keys->keys[i].kid, kid)) key = &keys->keys[i];
    if (!key) return JWT_UNKNOWN_KEY;
    u8 digest[32];
    // The signature covers the encoded text before the second dot, so the hash runs over the token
    // itself and not over the decoded segments.
    sha256(token, dots[1], digest);
    if (!rsa_pkcs1_verify(key->modulus, (i32)key->modulus_length, key->exponent, digest, sig, (i32)sig_len))
        return JWT_BAD_SIGNATURE;
    bool has_nbf = false;
    if (!read_claims(payload, payload_len, alloc, scratch, claims, &has_nbf)) return JWT_MALFORMED;
    // The leeway widens the window and its limits are inclusive: with leeway 60, an exp of 1000
    // passes at 1060 and fails at 1061, and an iat of 1000 passes from 940 on.
    if (claims->exp + (i64)leeway < now) return JWT_EXPIRED;
    if (now < claims->iat - (i64)leeway) return JWT_ISSUED_IN_FUTURE;
    if (has_nbf && now < claims->nbf - (i64)leeway) return JWT_NOT_YET_VALID;
    return JWT_OK;
}

i32 jwt_verify(const JwkSet* keys, const char* token, u32 length, i64 now, u32 leeway, Allocator* alloc,
               JwtClaims* claims) {
    memset(claims, 0, sizeof *claims);
    TempAllocScope temp;
    temp_alloc_scope_begin(&temp, allocator_arena(alloc));
    i32 result = verify_in_scratch(keys, token, length, now, leeway, alloc, &temp.allocator, claims);
    temp_alloc_scope_end(&temp);
    // A late failure such as expiry comes after the claims were filled, so they are cleared again.
    // Memory already taken from alloc is not given back here.
    if (result != JWT_OK) memset(claims, 0, sizeof *claims);
    return result;
}
