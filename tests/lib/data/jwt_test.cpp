// JWT verification: the RFC 7515 and RFC 7519 examples, tokens and a key set made by Python's
// cryptography package at test time (validity window, keys, algorithms, claims), the JSON member
// scanner's unescaping and base64url.
#include "lib/data/jwt.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "lib/crypto/rsa.h"
#include "lib/crypto/sha256.h"
#include "lib/data/data_scripts.h"
#include "lib/data/json_scan.h"
#include "lib/string_builder.h"
#include "os/os_process.h"
#include "support/test_arena.h"

namespace {

// Tests token verification on three kinds of input: fixed RFC texts, tokens a Python script makes,
// and small strings given straight to the unescaping and base64url helpers. The script runs once,
// on first use, and its key set and tokens are shared by the tests that need them. The same fixed
// time goes to the script and to the verifier, so the validity windows don't depend on the clock
// of the machine.
String jwt_text(const char* s) {
    return String{s, (u32)strlen(s)};
}

// RFC 7515, appendix A.2: an RS256 JWS over the RFC's RSA key (which has no "kid").
const char* k_rfc7515_n =
    "ofgWCuLjybRlzo0tZWJjNiuSfb4p4fAkd_wWJcyQoTbji9k0l8W26mPddxHmfHQp-Vaw-4qPCJrcS2mJPMEzP1Pt0Bm4d4QlL-yRT-SFd2lZS-"
    "pCgNMsD1W_YpRPEwOWvG6b32690r2jZ47soMZo9wGzjb_7OMg0LOL-bSf63kpaSHSXndS5z5rexMdbBYUsLA9e-KXBdQOS-UTo7WTBEMa2R2CapHg6"
    "65xsmtdVMTBQY4uDZlxvb3qCo5ZwKh9kG4LT6_I5IhlJH7aGhyxXFvUK-DWNmoudF8NAco9_h9iaGNj8q2ethFkMLs91kzk2PAcDTW9gb54h4FRWy"
    "uXpoQ";
const char* k_rfc7515_token =
    "eyJhbGciOiJSUzI1NiJ9.eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnV"
    "lfQ.cC4hiUPoj9Eetdgtv3hF80EGrhuB__dzERat0XF9g2VtQgr9PJbu3XOiZj5RZmh7AAuHIm4Bh-0Qc_lF5YKt_O8W2Fp5jujGbds9uJdbF9CUA"
    "r7t1dnZcAcQjbKBYNX4BAynRFdiuB--f_nZLgrnbyTyWzO75vRK5h6xBArLIARNPvkSjtQBMHlb1L07Qe7K0GarZRmB_eSN9383LcOLn6_dO--xi1"
    "2jzDwusC-eOkHWEsqtFZESc6BfI7noOPqvhJ1phCnvWh6IeYI2w9QOYEUipUTI8np6LbgGY9Fs98rqVt5AXLIhWkWywlVmtVrBp0igcN_IoypGlUP"
    "QGe77Rw";
// RFC 7519: section 3.1 (HS256) and section 6.1 (an unsecured JWT).
const char* k_rfc7519_hs256 =
    "eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9.eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNv"
    "bS9pc19yb290Ijp0cnVlfQ.dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
// The final dot belongs to the token: its third part is there but empty.
const char* k_rfc7519_none =
    "eyJhbGciOiJub25lIn0.eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ"
    ".";

// Takes the RS256 example apart by hand first, which shows that the key and signature are good.
// The refusal further down is then about the token's header, not about its cryptography.
TEST(Jwt, rfc_examples_verify_or_are_refused_for_what_they_lack) {
    TestArena arena;
    std::string jwks =
        std::string("{\"keys\":[{\"kty\":\"RSA\",\"kid\":\"rfc\",\"n\":\"") + k_rfc7515_n + "\",\"e\":\"AQAB\"}]}";
    JwkSet set;
    ASSERT_EQ(jwks_parse(jwks.data(), (u32)jwks.size(), arena.get(), &set), 1);
    ASSERT_EQ(set.count, 1u);
    EXPECT_EQ(set.keys[0].modulus_length, 256u);
    // The exponent's bytes are read big-endian: 1, 0, 1 gives 65536 + 1 = 65537.
    EXPECT_EQ(set.keys[0].exponent, 65537u);
    // The signature checks with the key as read, through the same base64url and RSA steps.
    std::string tok = k_rfc7515_token;
    // The last dot of a three-part token ends the signed text. The digest covers the dot2 bytes
    // before it, header and payload still in base64url with the dot between them; the signature
    // starts one byte after it.
    size_t dot2 = tok.rfind('.');
    u8 sig[256], digest[32];
    // The return value is the decoded byte count. An RSA signature is as long as its modulus, here
    // 256 bytes.
    ASSERT_EQ(base64url_decode(tok.data() + dot2 + 1, (u32)(tok.size() - dot2 - 1), sig, sizeof sig), 256u);
    sha256(tok.data(), dot2, digest);
    EXPECT_EQ(rsa_pkcs1_verify(set.keys[0].modulus, 256, 65537, digest, sig, 256), 1);
    // As tokens they are refused: no "kid", not RS256, no signature.
    JwtClaims claims;
    for (const char* t : {k_rfc7515_token, k_rfc7519_hs256, k_rfc7519_none})
        EXPECT_EQ(jwt_verify(&set, t, (u32)strlen(t), 1300819000, 60, arena.get(), &claims), JWT_MALFORMED) << t;
}

struct Fixture {
    TestArena arena;
    std::string jwks;
    std::map<std::string, std::string> tokens;
    // Declared here without a definition outside the class, so use it by value. An expression such
    // as now + 3600 is fine in EXPECT_EQ, but the bare name would bind to a reference and might
    // not link.
    static const i64 now = 1700000000;
};

// The object is never deleted, so references into it hold for the rest of the process. If the
// script fails, the failure is recorded in the test that called first; the script isn't run again,
// and later callers get whatever was read.
Fixture& fixture() {
    static Fixture* f = [] {
        Fixture* f = new Fixture();
        std::string cmd = "python3 " + data_scripts_dir() + "/jwt_tokens.py " + std::to_string(Fixture::now);
        OsCmdResult r = os_cmd_run(cmd.c_str(), 0, f->arena.get());
        EXPECT_EQ(r.ok, 1u) << (r.output ? r.output : "");
        std::string out = r.output ? std::string(r.output, r.length) : "";
        // Each line is a name, a space and a text: "valid abc" is stored as tokens["valid"] =
        // "abc". Only the first space splits, so the key set's JSON may hold more of them. A line
        // without a space is skipped, and a last line without a newline still counts.
        for (size_t at = 0; at < out.size();) {
            size_t end = out.find('\n', at);
            if (end == std::string::npos) end = out.size();
            std::string line = out.substr(at, end - at);
            size_t sp = line.find(' ');
            if (sp != std::string::npos) {
                // Compares the whole first word, so a name that merely starts with jwks goes to
                // the tokens.
                if (line.compare(0, sp, "jwks") == 0)
                    f->jwks = line.substr(sp + 1);
                else
                    f->tokens[line.substr(0, sp)] = line.substr(sp + 1);
            }
            at = end + 1;
        }
        return f;
    }();
    return *f;
}

TEST(Jwt, key_set_keeps_only_rs256_signing_keys) {
    Fixture& f = fixture();
    TestArena arena;
    JwkSet set;
    ASSERT_EQ(jwks_parse(f.jwks.data(), (u32)f.jwks.size(), arena.get(), &set), 1);
    ASSERT_EQ(set.count, 1u);
    EXPECT_TRUE(string_eq(set.keys[0].kid, jwt_text("k1")));
    const char* none =
        "{\"keys\":[{\"kty\":\"EC\",\"kid\":\"a\"},{\"kty\":\"RSA\",\"kid\":\"\",\"n\":\"AQAB\",\"e\":\"AQAB\"}]}";
    // With no usable key left the parse as a whole returns 0, not an empty set.
    EXPECT_EQ(jwks_parse(none, (u32)strlen(none), arena.get(), &set), 0);
    // The exponent is 12 base64url characters, which is nine bytes and more than a 64-bit integer
    // holds.
    const char* big_e = "{\"keys\":[{\"kty\":\"RSA\",\"kid\":\"x\",\"n\":\"AQAB\",\"e\":\"AQIDBAUGBwgJ\"}]}";
    EXPECT_EQ(jwks_parse(big_e, (u32)strlen(big_e), arena.get(), &set), 0);
}

TEST(Jwt, tokens_from_python_get_their_results) {
    Fixture& f = fixture();
    ASSERT_FALSE(f.tokens.empty());
    TestArena arena;
    JwkSet set;
    ASSERT_EQ(jwks_parse(f.jwks.data(), (u32)f.jwks.size(), arena.get(), &set), 1);
    struct Case {
        const char* name;
        i32 result;
    } cases[] = {
        {"valid", JWT_OK},
        {"aud_string", JWT_OK},
        {"exp_at_leeway", JWT_OK},
        {"expired", JWT_EXPIRED},
        {"iat_at_leeway", JWT_OK},
        {"issued_in_future", JWT_ISSUED_IN_FUTURE},
        {"nbf_at_leeway", JWT_OK},
        {"not_yet_valid", JWT_NOT_YET_VALID},
        {"wrong_key", JWT_BAD_SIGNATURE},
        {"unknown_kid", JWT_UNKNOWN_KEY},
        {"no_kid", JWT_MALFORMED},
        {"empty_kid", JWT_MALFORMED},
        {"lowercase_alg", JWT_MALFORMED},
        {"ps256", JWT_MALFORMED},
        {"crit", JWT_MALFORMED},
        {"exp_string", JWT_MALFORMED},
        {"exp_fraction", JWT_MALFORMED},
        {"no_iat", JWT_MALFORMED},
        {"payload_array", JWT_MALFORMED},
        {"alg_none", JWT_MALFORMED},
        {"hs256_with_public_key", JWT_MALFORMED},
        {"padded_signature", JWT_MALFORMED},
        {"aud_twice", JWT_OK},
    };
    for (const Case& c : cases) {
        // Checked before the lookup because operator[] would insert an empty token under a missing
        // name, and the map is shared with other tests.
        ASSERT_TRUE(f.tokens.count(c.name)) << c.name;
        const std::string& t = f.tokens[c.name];
        JwtClaims claims;
        // The second call sits in the failure message, which is evaluated only when the results
        // differ.
        EXPECT_EQ(jwt_verify(&set, t.data(), (u32)t.size(), Fixture::now, 60, arena.get(), &claims), c.result)
            << c.name << ": "
            << jwt_result_name(jwt_verify(&set, t.data(), (u32)t.size(), Fixture::now, 60, arena.get(), &claims));
        if (c.result != JWT_OK) {
            // One sum covers three members: a leftover issuer length, audience count or expiry
            // makes it nonzero. This holds for a refusal over time as much as for a malformed
            // token.
            EXPECT_EQ(claims.iss.len + claims.aud_count + (u64)claims.exp, 0u) << c.name << ": claims zeroed";
        }
    }
    // The claims come back whole, the audience array included.
    const std::string& t = f.tokens["valid"];
    JwtClaims c;
    ASSERT_EQ(jwt_verify(&set, t.data(), (u32)t.size(), Fixture::now, 60, arena.get(), &c), JWT_OK);
    EXPECT_TRUE(string_eq(c.iss, jwt_text("https://id.example")));
    EXPECT_TRUE(string_eq(c.sub, jwt_text("player-7")));
    EXPECT_TRUE(string_eq(c.name, jwt_text("Ana \xc3\xa9")));
    EXPECT_TRUE(string_eq(c.nonce, jwt_text("n-1")));
    EXPECT_EQ(c.exp, Fixture::now + 3600);
    ASSERT_EQ(c.aud_count, 2u);
    EXPECT_TRUE(string_eq(c.aud, jwt_text("game")));
    EXPECT_EQ(jwt_has_audience(&c, jwt_text("store")), 1);
    // "gam" is a prefix of "game", so this fails if audiences are compared by anything less than
    // their full length.
    EXPECT_EQ(jwt_has_audience(&c, jwt_text("gam")), 0);
    // A repeated audience replaces the first one whole.
    const std::string& twice = f.tokens["aud_twice"];
    ASSERT_EQ(jwt_verify(&set, twice.data(), (u32)twice.size(), Fixture::now, 60, arena.get(), &c), JWT_OK);
    ASSERT_EQ(c.aud_count, 2u);
    // c still held the first token's claims before this call, "game" among them, so the checks
    // also show that nothing of an earlier result survives.
    EXPECT_TRUE(string_eq(c.aud, jwt_text("store")));
    EXPECT_EQ(jwt_has_audience(&c, jwt_text("game")), 0);
    // An empty key set knows no key.
    JwkSet empty = {};
    // The token is the one accepted above, so only the missing key can change the result.
    EXPECT_EQ(jwt_verify(&empty, t.data(), (u32)t.size(), Fixture::now, 60, arena.get(), &c), JWT_UNKNOWN_KEY);
    std::string big(9000, 'a');
    EXPECT_EQ(jwt_verify(&set, big.data(), (u32)big.size(), Fixture::now, 60, arena.get(), &c), JWT_MALFORMED);
}

TEST(Jwt, result_names) {
    EXPECT_STREQ(jwt_result_name(JWT_OK), "ok");
    EXPECT_STREQ(jwt_result_name(JWT_ISSUED_IN_FUTURE), "issued in the future");
    EXPECT_STREQ(jwt_result_name(JWT_NOT_YET_VALID), "not yet valid");
    // A code outside the known results still gets a printable string.
    EXPECT_STREQ(jwt_result_name(99), "?");
}

TEST(JsonScan, unescape_and_base64url_edges) {
    TestArena arena;
    // A surrogate pair joins into one code point: D83D and DE00 give 10000 + (3D << 10) + 200 =
    // 1F600 in hex, four bytes in UTF-8. Either half alone is refused, as are an unknown escape, a
    // backslash at the end and a digit that isn't hex.
    struct Esc {
        const char* raw;
        const char* want;  // null: refused
    } escapes[] = {
        {"\\ud83d\\ude00", "\xF0\x9F\x98\x80"},
        {"a\\\"b\\/c\\\\d\\b\\f\\n\\r\\t", "a\"b/c\\d\b\f\n\r\t"},
        {"\\u00E9\\u0041",
         "\xC3\xA9"
         "A"},
        {"\\ude00", nullptr},
        {"\\ud83d", nullptr},
        {"\\ud83dx", nullptr},
        {"\\x", nullptr},
        {"end\\", nullptr},
        {"\\u12G4", nullptr},
    };
    for (const Esc& e : escapes) {
        u32 len = 0;
        char* s = json_unescape(e.raw, (u32)strlen(e.raw), arena.get(), &len);
        if (!e.want) {
            EXPECT_EQ(s, nullptr) << e.raw;
        } else {
            ASSERT_NE(s, nullptr) << e.raw;
            EXPECT_EQ(std::string(s, len), e.want) << e.raw;
        }
    }
    // Two characters carry 12 bits, one byte and four spare bits that must be zero: "AA" passes,
    // "AB" doesn't. Five characters leave one over, too few bits for a byte. Padding and spaces
    // are refused, and empty text gives 0 as well.
    struct B64 {
        const char* text;
        u32 bytes;  // 0: refused
    } texts[] = {{"AAAAA", 0}, {"AB", 0}, {"AA", 1}, {"AQAB", 3}, {"AQA=", 0}, {"", 0}, {"-_-_", 3}, {"A A=", 0}};
    for (const B64& b : texts) {
        u8 out[8];
        EXPECT_EQ(base64url_decode(b.text, (u32)strlen(b.text), out, sizeof out), b.bytes) << b.text;
    }
    u8 bytes[5] = {0xfb, 0xff, 0x00, 0x01, 0x02};
    char text[8];
    // Five bytes are 40 bits, so seven characters without padding. The text is read by the
    // returned length, not up to a terminator.
    u32 n = base64url_encode(bytes, 5, text);
    EXPECT_EQ(std::string(text, n), "-_8AAQI");
}

}  // namespace
