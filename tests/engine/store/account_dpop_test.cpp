// DPoP proofs, exchanges and the one-shot call, against the fake account service, which checks
// every proof with python3-cryptography (signature, htm, htu, iat, jti, ath, nonce, key binding).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "engine/store/internal/account_internal.h"
#include "engine/store/store_test_util.h"
#include "engine_store_test_util.h"
#include "lib/data/json_scan.h"
#include "os/os_env.h"
#include "os/tls_test_certs.h"
#include "support/test_arena.h"

namespace {

// Tests the proof and parsing helpers directly, then pumps whole exchanges and calls against a
// local peer. A DpopCall owns one call: run begins it and polls it through store_pump, giving 1
// for a call that got its answer and 2 for one that failed. The destructor frees the call, so its
// status, body and error detail are read while the DpopCall lives, and each call gets a fresh
// DpopCall because run overwrites the handle. The fixture's tests share a registered device key
// setup and steer the fake service through control commands before the call runs.
struct DpopCall {
    AccountCall* call = nullptr;
    ~DpopCall() { account_call_free(call); }
    u32 run(const AccountCallDesc& desc) {
        call = account_call_begin(&desc);
        return store_pump([&] { return account_call_poll(call); });
    }
};

}  // namespace

TEST(AccountDpop, thumbprint_of_a_fixed_key_is_the_rfc7638_one) {
    // The P-256 key of RFC 9449's examples; its thumbprint there is the value below (also what
    // Python's hashlib gives for the canonical JWK).
    u8 pub[65] = {4};
    // pub is an uncompressed point: the 4 in byte 0, x in bytes 1 to 32, y in bytes 33 to 64. Each
    // coordinate is 43 base64url characters without padding, 258 bits, which hold 32 bytes and 2
    // spare bits.
    ASSERT_EQ(base64url_decode("l8tFrhx-34tV3hRICRDY9zCkDlpBhF42UQUfWVAWBFs", 43, pub + 1, 32), 32u);
    ASSERT_EQ(base64url_decode("9VE4jf_Ok_o64zbTTlcuNJajHmt6v9TDVrU0CdvGRDA", 43, pub + 33, 32), 32u);
    TestArena a;
    // The text is compared byte for byte because the thumbprint hashes exactly these bytes:
    // another member order or a single space would give another thumbprint for the same key.
    EXPECT_EQ(store_string(account_jwk(pub, a.get())),
              "{\"crv\":\"P-256\",\"kty\":\"EC\",\"x\":\"l8tFrhx-34tV3hRICRDY9zCkDlpBhF42UQUfWVAWBFs\","
              "\"y\":\"9VE4jf_Ok_o64zbTTlcuNJajHmt6v9TDVrU0CdvGRDA\"}");
    EXPECT_EQ(store_string(account_jwk_thumbprint(pub, a.get())), "0ZcOCORZNYy-DWpqq30jZyJGHTN0d2HglBV3uiguA4I");
}

TEST(AccountDpop, htu_is_cut_at_the_first_query_or_fragment) {
    // One rule for every proof and every check: RFC 9449's "without query and fragment".
    struct Case {
        const char* address;
        const char* htu;
    } cases[] = {
        {"https://a.example/v1/me", "https://a.example/v1/me"},
        {"https://a.example/v1/me?x=1", "https://a.example/v1/me"},
        {"https://a.example/v1/me#frag", "https://a.example/v1/me"},
        {"https://a.example/v1/me?x=1#frag", "https://a.example/v1/me"},
        {"https://a.example/v1/me#frag?x=1", "https://a.example/v1/me"},
        {"", ""},
    };
    // The "#frag?x=1" row is the one that needs the earliest of both marks: cutting at '?' alone
    // would leave "#frag" in the result.
    for (const Case& c : cases)
        EXPECT_EQ(store_string(account_htu(String{c.address, (u32)strlen(c.address)})), c.htu) << c.address;
}

TEST(AccountDpop, proofs_carry_fresh_jti_and_only_the_members_asked_for) {
    STORE_NEEDS_KEY_STORE();
    TestDeviceKey k("proof");
    ASSERT_EQ(k.status, 0u);
    TestArena a;
    String p1 = {}, p2 = {};
    // The length is counted by hand and must follow the literal: 22 characters up to the end of
    // the path, 4 for "?q=1" and 2 for "#f".
    String address = {"https://a.example/v1/x?q=1#f", 28};
    ASSERT_TRUE(account_dpop_proof(&k.key, "GET", address, {}, {}, 1700000000, a.get(), &p1));
    // Every input equals the first proof's, the time included, so a difference in the claims can
    // only come from the jti.
    ASSERT_TRUE(account_dpop_proof(&k.key, "GET", address, {}, {}, 1700000000, a.get(), &p2));
    std::string c1 = store_proof_claims(p1), c2 = store_proof_claims(p2);
    EXPECT_EQ(c1.substr(0, 8), "{\"jti\":\"");
    // 30 is the 8 characters of the opening {"jti":" plus a jti of 22, so a jti of another length
    // breaks this split and the comparison below.
    EXPECT_NE(c1.substr(0, 30), c2.substr(0, 30));  // the jti differs
    // Comparing the whole rest also shows that an empty nonce and an empty token add no "nonce" or
    // "ath" member.
    EXPECT_EQ(c1.substr(30), "\",\"htm\":\"GET\",\"htu\":\"https://a.example/v1/x\",\"iat\":1700000000}");
    String p3 = {};
    // The 3-byte nonce holds a quote, which would end the JSON string early if it were copied in
    // unescaped.
    ASSERT_TRUE(account_dpop_proof(&k.key, "POST", address, String{"n\"1", 3}, String{"tok", 3}, 5, a.get(), &p3));
    std::string c3 = store_proof_claims(p3);
    // The nonce is escaped; "ath" is base64url(SHA-256("tok")).
    EXPECT_NE(c3.find(",\"iat\":5,\"nonce\":\"n\\\"1\",\"ath\":\"" +
                      store_string(account_sha256_b64url(String{"tok", 3}, a.get())) + "\"}"),
              std::string::npos)
        << c3;
}

TEST(AccountDpop, answers_are_read_by_their_rules) {
    TestArena a;
    struct Case {
        const char* body;
        i32 usable;
        // Expected to be 0 for a refused answer as well as for an accepted one without the member.
        u64 expires_in;
    } cases[] = {
        {"{\"access_token\":\"t\",\"token_type\":\"DPoP\",\"expires_in\":3600}", 1, 3600},
        {"{\"access_token\":\"t\",\"token_type\":\"DPOP\"}", 1, 0},  // any case; expires_in absent
        {"{\"access_token\":\"t\",\"token_type\":\"Bearer\",\"expires_in\":1}", 0, 0},
        {"{\"access_token\":\"t\",\"token_type\":\"DPoP\",\"expires_in\":\"60\"}", 0, 0},  // quoted number
        {"{\"access_token\":\"t\",\"token_type\":\"DPoP\",\"expires_in\":-1}", 0, 0},
        {"{\"access_token\":\"t\",\"token_type\":\"DPoP\",\"expires_in\":1.5}", 0, 0},
        {"{\"access_token\":\"t\",\"token_type\":\"DPoP\",\"expires_in\":12345678901}", 0, 0},  // 11 digits
        {"{\"access_token\":\"t\",\"token_type\":\"DPoP\",\"expires_in\":9999999999}", 1, 9999999999ull},
        {"{\"access_token\":\"\",\"token_type\":\"DPoP\"}", 0, 0},
        {"{\"access_token\":7,\"token_type\":\"DPoP\"}", 0, 0},
        {"{\"access_token\":\"t\\u0001\",\"token_type\":\"DPoP\"}", 0, 0},  // not printable
        {"{\"access_token\":\"t\",\"token_type\":\"DPoP\"", 0, 0},          // truncated
        {"{\"access_token\":\"t\",\"token_type\":\"DPoP\",\"x\":[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]}", 0, 0},
        {"[]", 0, 0},
    };
    for (const Case& c : cases) {
        String token = {};
        // Starts at a value no row expects, so a parser that returned without writing the output
        // would be noticed.
        u64 expires = 7;
        String body = {c.body, (u32)strlen(c.body)};
        EXPECT_EQ(account_parse_token_answer(a.get(), body, &token, &expires), c.usable) << c.body;
        EXPECT_EQ(expires, c.expires_in) << c.body;
    }
    // Differs from an accepted row only in the token's length, so the length alone causes the
    // refusal.
    std::string long_token = "{\"access_token\":\"" + std::string(513, 'a') + "\",\"token_type\":\"DPoP\"}";
    String token = {};
    u64 expires = 0;
    EXPECT_EQ(account_parse_token_answer(a.get(), String{long_token.data(), (u32)long_token.size()}, &token, &expires),
              0);
    // The first "error" is a number and is passed over, and the search goes on to the second,
    // which is a string.
    EXPECT_EQ(store_string(account_json_error(String{"{\"error\":5,\"error\":\"use_dpop_nonce\"}", 36}, a.get())),
              "use_dpop_nonce");
    EXPECT_EQ(store_string(account_json_error(String{"{\"error\":\"a\tb\"}", 15}, a.get())), "");
}

// A nonce is taken whole or not at all: one past the limit would otherwise come back cut short
// and be sent in the next proof as if the service had said it.
TEST(AccountDpop, a_nonce_past_its_limit_is_not_taken) {
    struct Case {
        u32 len;
        i32 taken;
    } cases[] = {{ACCOUNT_NONCE_MAX, 1}, {ACCOUNT_NONCE_MAX + 1, 0}, {1000, 0}};
    for (const Case& c : cases) {
        TestArena a;
        // Port 0 lets the system pick a free port, which is read back for the address below.
        OsTcpListener* listener = os_tcp_listen_plain("127.0.0.1", 0);
        ASSERT_NE(listener, nullptr);
        std::string address = "http://127.0.0.1:" + std::to_string(os_tcp_listen_port(listener)) + "/v1/oauth/token";
        const std::string nonce(c.len, 'n'), body = "{\"error\":\"use_dpop_nonce\"}";
        // Content-Length is computed from the body and the nonce is placed by hand, so its length
        // is the only thing that varies between the rows.
        const std::string answer =
            "HTTP/1.1 400 Bad Request\r\nDPoP-Nonce: " + nonce +
            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nConnection: close\r\n\r\n" + body;
        AccountExchange x = {};
        account_exchange_start(&x, a.get(), OS_HTTP_GET, address.c_str(), String{"", 0}, nullptr, nullptr);
        OsTcpConn* conn = nullptr;
        std::string head;
        // The lambda plays both ends on one thread: each pass moves the server side one step, then
        // polls the client, whose result is what the pump sees. A step that waited for the other
        // end would stall both.
        u32 r = store_pump([&] {
            if (!conn) conn = os_tcp_accept(listener);
            // Once the blank line that ends the request head has arrived this branch is closed, so
            // the answer goes out once.
            if (conn && head.find("\r\n\r\n") == std::string::npos) {
                char buf[4096];
                head.append(buf, os_tcp_recv(conn, buf, sizeof buf, nullptr));
                if (head.find("\r\n\r\n") != std::string::npos) {
                    os_tcp_send(conn, answer.data(), (u32)answer.size());
                    os_tcp_shutdown(conn);
                }
            }
            return account_exchange_poll(&x, a.get());
        });
        EXPECT_EQ(r, 1u) << c.len;
        EXPECT_EQ(x.status, 400) << c.len;
        EXPECT_EQ(store_string(x.nonce), c.taken ? nonce : "") << c.len;
        // The body asks for a nonce in every row, but without a usable one there is nothing to
        // retry with, so the answer stops counting as a nonce request.
        EXPECT_EQ(account_exchange_wants_nonce(&x, a.get()), c.taken) << c.len;
        os_tcp_close(conn);
        os_tcp_listen_close(listener);
    }
}

// Gives each test a fake service and a fresh device key that the service knows as "dev-call".
class AccountCallFake : public AccountFakeSuite {
protected:
    TestDeviceKey* key = nullptr;
    std::string api_base;
    void SetUp() override {
        AccountFakeSuite::SetUp();
        STORE_NEEDS_KEY_STORE();
        key = new TestDeviceKey("call");
        ASSERT_EQ(key->status, 0u);
        // The service has to know the key's thumbprint before a call asks for a token with that
        // key.
        fake->control("register?device_id=dev-call&jkt=" + key->thumbprint());
        api_base = fake->base;
    }
    // If SetUp ends before the key is made the pointer is still null, and deleting null does
    // nothing.
    void TearDown() override { delete key; }
    // The result borrows its strings from the fixture and from path, so key, api_base and the
    // path's buffer must stay unchanged while the description is in use. A test that swaps
    // api_base does so before calling this.
    AccountCallDesc desc(const char* path, u32 method = 0) {
        AccountCallDesc d = {};
        d.api_base = api_base.c_str();
        d.key_name = key->name.c_str();
        d.device_id = "dev-call";
        d.method = method;
        d.path = path;
        return d;
    }
};

TEST_F(AccountCallFake, device_grant_then_call_with_token_hash_verified_by_the_peer) {
    DpopCall c;
    const char body[] = "{\"k\":1}";
    AccountCallDesc d = desc("/v1/projects?page=2#top", 1);
    d.body = body;
    // Leaves out the literal's terminator: 8 bytes in the array, 7 sent.
    d.body_len = sizeof body - 1;
    ASSERT_EQ(c.run(d), 1u) << account_error_name(account_call_error(c.call));
    EXPECT_EQ(account_call_status(c.call), 200);
    EXPECT_NE(store_string(account_call_body(c.call)).find("\"device_id\": \"dev-call\""), std::string::npos);
    EXPECT_EQ(fake->failures(), "[]");
    // Two proofs: the grant's (no ath) and the call's (ath of the token; htu without query).
    std::string proofs = fake->control("proofs");
    // The first and the last match being the same position rules out a second "ath", so the
    // grant's proof and the call's proof cannot both carry one.
    EXPECT_EQ(proofs.find("\"ath\""), proofs.rfind("\"ath\"")) << proofs;
    EXPECT_NE(proofs.find("\"htu\":\"" + fake->base + "/v1/projects\""), std::string::npos) << proofs;
    // The token answer was wiped once read: the call keeps its token, not the answer's body.
    EXPECT_EQ(store_string(c.call->exchange.body).find("access_token"), std::string::npos);
}

TEST_F(AccountCallFake, a_nonce_request_is_retried_with_the_new_nonce_in_either_stage) {
    fake->control("config?nonce=1");
    // Queues a nonce demand for the resource endpoint, so the call also has to retry after it
    // already holds a token.
    fake->control("script?endpoint=resource&items=nonce");
    DpopCall c;
    ASSERT_EQ(c.run(desc("/v1/me")), 1u) << account_error_name(account_call_error(c.call));
    EXPECT_EQ(account_call_status(c.call), 200);
    EXPECT_EQ(fake->failures(), "[]");
}

TEST_F(AccountCallFake, a_third_nonce_request_in_a_row_is_judged_like_any_answer) {
    struct Case {
        const char* endpoint;
        const char* item;
        u32 error;
    } cases[] = {
        {"resource", "nonce", ACCOUNT_ERR_NOT_AUTHORIZED},  // 401
        {"token", "nonce401", ACCOUNT_ERR_NOT_AUTHORIZED},  // a 401 refuses the grant
        {"token", "nonce", ACCOUNT_ERR_REFUSED},            // a 400 other than invalid_grant
    };
    for (const Case& k : cases) {
        // Queues three demands in a row: the first two are met with a retry inside the call, the
        // third falls through to the ordinary status rules. With "nonce" the token endpoint ends
        // in REFUSED, with "nonce401" in NOT_AUTHORIZED.
        fake->control(std::string("script?endpoint=") + k.endpoint + "&items=" + k.item + "," + k.item + "," + k.item);
        DpopCall c;
        EXPECT_EQ(c.run(desc("/v1/me")), 2u) << k.endpoint << " " << k.item;
        EXPECT_EQ(account_call_error(c.call), k.error) << k.endpoint << " " << k.item;
        EXPECT_EQ(store_string(account_call_error_detail(c.call)), "use_dpop_nonce");
    }
    EXPECT_EQ(fake->failures(), "[]");
}

TEST_F(AccountCallFake, outcomes_by_status) {
    struct Case {
        const char* endpoint;
        const char* items;
        // 1 means the service's answer is handed to the caller, even a 404 with its error text; a
        // 401 from the resource is a failure instead.
        u32 result;
        u32 error;
        // Stays 0 when the call fails, so a caller learns the reason from the error and its
        // detail, not from the status.
        i32 status;
        const char* detail;
    } cases[] = {
        {"resource", "status.404.no_such_project", 1, ACCOUNT_OK, 404, "no_such_project"},
        {"resource", "status.401.invalid_token", 2, ACCOUNT_ERR_NOT_AUTHORIZED, 0, "invalid_token"},
        {"token", "status.403.forbidden", 2, ACCOUNT_ERR_NOT_AUTHORIZED, 0, "forbidden"},
        {"token", "status.400.invalid_grant", 2, ACCOUNT_ERR_NOT_AUTHORIZED, 0, "invalid_grant"},
        {"token", "status.429.slow", 2, ACCOUNT_ERR_REFUSED, 0, "slow"},
        {"token", "503", 2, ACCOUNT_ERR_NETWORK, 0, "temporarily_unavailable"},
        // A token answer without a usable DPoP token: Bearer, then a quoted expires_in.
        {"token", "raw.eyJhY2Nlc3NfdG9rZW4iOiJ0IiwidG9rZW5fdHlwZSI6IkJlYXJlciJ9", 2, ACCOUNT_ERR_UNEXPECTED, 0, ""},
        {"token", "raw.eyJhY2Nlc3NfdG9rZW4iOiJ0IiwidG9rZW5fdHlwZSI6IkRQb1AiLCJleHBpcmVzX2luIjoiNjAifQ", 2,
         ACCOUNT_ERR_UNEXPECTED, 0, ""},
    };
    for (const Case& k : cases) {
        fake->control(std::string("script?endpoint=") + k.endpoint + "&items=" + k.items);
        DpopCall c;
        EXPECT_EQ(c.run(desc("/v1/me")), k.result) << k.items;
        EXPECT_EQ(account_call_error(c.call), k.error) << k.items;
        EXPECT_EQ(account_call_status(c.call), k.status) << k.items;
        EXPECT_EQ(store_string(account_call_error_detail(c.call)), k.detail) << k.items;
    }
}

TEST_F(AccountCallFake, not_signed_in_before_any_request) {
    const std::string long_id(65, 'd');
    struct Case {
        const char* key_name;
        const char* device_id;
    } cases[] = {{"qv-store-no-such-key", "dev-call"}, {nullptr, long_id.c_str()}, {nullptr, "dev.call"}};
    for (const Case& k : cases) {
        AccountCallDesc d = desc("/v1/me");
        // A null key_name keeps the fixture's working key, so in those rows the device id (65
        // characters, or one with a dot) is the only thing wrong.
        if (k.key_name) d.key_name = k.key_name;
        d.device_id = k.device_id;
        DpopCall c;
        EXPECT_EQ(c.run(d), 2u);
        EXPECT_EQ(account_call_error(c.call), (u32)ACCOUNT_ERR_NOT_SIGNED_IN);
    }
    // The registration in SetUp does not count as a request here, so "{}" means that no call
    // reached the service.
    EXPECT_EQ(fake->control("last_request"), "{}");
}

TEST_F(AccountCallFake, headers_in_order_with_the_preview_key_only_when_usable) {
    struct Case {
        const char* preview;
        bool sent;
    } cases[] = {{nullptr, false}, {"pk-123", true}, {"a\tb", false}};
    std::string too_long(513, 'p');
    for (const Case& k : cases) {
        // A null value stands for the variable being unset, here and at the end of the test.
        os_env_set("OSTREL_PREVIEW_KEY", k.preview);
        AccountCallDesc d = {};
        d.api_base = api_base.c_str();
        // With auth 1 the call uses the given bearer token and names no key or device, hence no
        // DPoP header is expected below.
        d.auth = 1;
        d.bearer_token = "bearer-1";
        d.path = "/v1/public";
        DpopCall c;
        // The result is not looked at: the rows are judged by the request the service received.
        c.run(d);
        std::string request = fake->control("last_request");
        EXPECT_EQ(request.find("X-Ostrel-Preview") != std::string::npos, k.sent) << request;
        EXPECT_EQ(request.find("DPoP"), std::string::npos);
        EXPECT_EQ(request.find("Content-Type"), std::string::npos);
    }
    os_env_set("OSTREL_PREVIEW_KEY", too_long.c_str());
    DpopCall c;
    const char body[] = "{}";
    AccountCallDesc d = desc("/v1/me", 1);
    d.body = body;
    d.body_len = 2;
    ASSERT_EQ(c.run(d), 1u);
    std::string request = fake->control("last_request");
    EXPECT_EQ(request.find("X-Ostrel-Preview"), std::string::npos);
    // Positions in the recorded text stand for the header order. A missing Content-Type would give
    // npos, the largest size_t, and fail the first comparison.
    size_t ct = request.find("\"Content-Type\""), au = request.find("\"Authorization\""), dp = request.find("\"DPoP\""),
           ac = request.find("\"Accept\"");
    EXPECT_TRUE(ct < au && au < dp && dp < ac) << request;
    // The environment belongs to the whole process, so a value left here would reach the tests
    // that follow.
    os_env_set("OSTREL_PREVIEW_KEY", nullptr);
}

// A token read off the wire is the account's: plain http carries one only to this machine, named
// by its loopback address (a host name may resolve anywhere).
TEST_F(AccountCallFake, tokens_never_go_over_plain_http_off_the_machine) {
    // Keeps the colon, so it can be appended to any host. The port is the fake's own, so a request
    // that wrongly went out to localhost could really arrive and be seen.
    const std::string port = fake->base.substr(fake->base.rfind(':'));
    struct Case {
        std::string api_base;
        u32 auth;
        bool sent;
    } cases[] = {
        {fake->base, 1, true},
        {fake->base, 0, true},
        {"http://localhost" + port, 1, false},
        {"http://localhost" + port, 0, false},
        {"http://127.0.0.1.example.invalid" + port, 1, false},
        {"http://127.0.0.1.5" + port, 0, false},
    };
    for (const Case& k : cases) {
        // Clears the request recorded for the previous row, which would otherwise look like one
        // sent by this row. The device is registered again afterwards because the calls with auth
        // 0 need it.
        fake->control("reset");
        fake->control("register?device_id=dev-call&jkt=" + key->thumbprint());
        api_base = k.api_base;
        const char* path = k.auth == 1 ? "/v1/public" : "/v1/me";
        // The query and the bearer token carry the same marker, so a single search of the log
        // covers both.
        const std::string target = std::string(path) + "?sig=s3cr3t";
        AccountCallDesc d = desc(target.c_str());
        d.auth = k.auth;
        d.bearer_token = "bearer-s3cr3t";
        // Has to exist before the call runs, as the refusal is logged during it.
        TestLogCapture log;
        DpopCall c;
        u32 result = c.run(d);
        EXPECT_EQ(fake->control("last_request") != "{}", k.sent) << k.api_base << " auth " << k.auth;
        if (k.sent) continue;
        EXPECT_EQ(result, 2u) << k.api_base;
        EXPECT_EQ(account_call_error(c.call), (u32)ACCOUNT_ERR_MALFORMED) << k.api_base;
        EXPECT_NE(store_string(account_call_error_detail(c.call)).find("https"), std::string::npos);
        // The expected line ends in the path without its query, so the log names the address but
        // not the signature in it.
        EXPECT_TRUE(store_logged(log, "account: refusing to send credentials over plain http to " + k.api_base + path))
            << log.last();
        EXPECT_FALSE(store_logged(log, "s3cr3t")) << log.last();
    }
}

TEST(AccountCallTls, a_call_over_https_to_a_service_the_test_ca_vouches_for) {
    STORE_NEEDS_KEY_STORE();
    TestCerts* certs = shared_test_certs();
    ASSERT_NE(certs, nullptr);
    AccountFake fake;
    // Started with a certificate and its key, the fake serves https, and its base address is what
    // the call below uses.
    ASSERT_TRUE(fake.start(certs->dir + "/leaf.pem", certs->dir + "/leaf.key"));
    TestDeviceKey key("tls");
    ASSERT_EQ(key.status, 0u);
    // This test runs outside the fixture, so it makes and registers a device of its own.
    fake.control("register?device_id=dev-tls&jkt=" + key.thumbprint());
    // auth stays 0, so the call first fetches a token with the device key, and both the grant and
    // the request run over TLS.
    AccountCallDesc d = {};
    d.api_base = fake.base.c_str();
    d.key_name = key.name.c_str();
    d.device_id = "dev-tls";
    d.path = "/v1/me";
    DpopCall c;
    EXPECT_EQ(c.run(d), 1u) << account_error_name(account_call_error(c.call));
    EXPECT_EQ(account_call_status(c.call), 200);
    EXPECT_EQ(fake.failures(), "[]");
    fake.stop();
}
