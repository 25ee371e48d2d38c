// Signed text records: RFC 8032 Ed25519 vectors and the Wycheproof Ed25519 suite through the text
// form of the signature, and the text form's own rules (padding, line ends, alphabet, length).
#include "lib/data/signed_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/base64.h"
#include "lib/crypto/wycheproof.h"
#include "support/test_hex.h"

namespace {

std::string b64(const std::vector<u8>& bytes) {
    std::string out(bytes.size() * 4 / 3 + 8, 0);
    out.resize(base64_encode(bytes.data(), (u32)bytes.size(), out.data()));
    return out;
}

i32 verify(const std::vector<u8>& msg, const std::string& sig_text, const std::vector<u8>& pk) {
    return signed_text_verify(msg.data(), (u32)msg.size(), sig_text.data(), (u32)sig_text.size(), pk.data());
}

struct Rfc8032 {
    const char* pk;
    const char* msg;
    const char* sig;
} k_rfc8032[] = {
    {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe"
     "24655141438e7a100b"},
    {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302a"
     "eeb00d291612bb0c00"},
    {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed2"
     "8dc027beceea1ec40a"},
};

TEST(SignedText, rfc8032_vectors_verify_and_any_change_fails) {
    for (const Rfc8032& v : k_rfc8032) {
        std::vector<u8> pk = test_unhex(v.pk), msg = test_unhex(v.msg), sig = test_unhex(v.sig);
        std::string text = b64(sig);
        EXPECT_EQ(verify(msg, text, pk), 1) << v.sig;
        std::vector<u8> changed = msg;
        changed.push_back(0);
        EXPECT_EQ(verify(changed, text, pk), 0);
        std::vector<u8> bad_sig = sig;
        bad_sig[5] ^= 1;
        EXPECT_EQ(verify(msg, b64(bad_sig), pk), 0);
    }
}

TEST(SignedText, text_form_rules) {
    const Rfc8032& v = k_rfc8032[2];
    std::vector<u8> pk = test_unhex(v.pk), msg = test_unhex(v.msg), sig = test_unhex(v.sig);
    std::string padded = b64(sig);  // 86 characters and "=="
    ASSERT_EQ(padded.size(), 88u);
    std::string bare = padded.substr(0, 86);
    std::vector<u8> sig63(sig.begin(), sig.end() - 1), sig65 = sig;
    sig65.push_back(0);
    std::string dashed = bare;
    for (char& c : dashed) c = c == '+' ? '-' : c == '/' ? '_' : c;
    struct Case {
        const char* what;
        std::string text;
        i32 ok;
    } cases[] = {
        {"86 characters without padding", bare, 1},
        {"padding and a final CR LF", padded + "\r\n", 1},
        {"trailing blanks and tabs", bare + " \t \n", 1},
        {"anything after the first '='", bare + "=garbage!", 1},
        {"leading whitespace", " " + bare, 0},
        {"url-safe alphabet", dashed, dashed == bare ? 1 : 0},
        {"63 bytes", b64(sig63), 0},
        {"65 bytes", b64(sig65), 0},
        {"empty", "", 0},
        {"only line ends", "\r\n", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(verify(msg, c.text, pk), c.ok) << c.what;
}

// Every valid case verifies and every invalid one fails. libsodium is stricter than a plain
// RFC 8032 check (small-order and non-canonical keys and R values are refused); the suite marks
// no such case valid, so the two agree on all of it.
TEST(SignedText, wycheproof_ed25519_suite) {
    std::vector<WycheproofCase> cases = wycheproof_load("ed25519_test.json");
    ASSERT_GT(cases.size(), 100u);
    u32 valid = 0;
    for (const WycheproofCase& c : cases) {
        std::vector<u8> pk = c.hex("publicKey.pk"), msg = c.hex("msg"), sig = c.hex("sig");
        ASSERT_EQ(pk.size(), 32u);
        i32 want = c.result == "valid" ? 1 : 0;
        valid += (u32)want;
        EXPECT_EQ(verify(msg, b64(sig), pk), want) << "tcId " << c.id;
    }
    EXPECT_GT(valid, 0u);
}

}  // namespace
