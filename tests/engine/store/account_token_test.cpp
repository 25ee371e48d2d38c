// The access-token keeper against the fake account service: tokens from the device grant,
// renewal before they end, the headers of the caller's own requests checked by the service, and
// the ways a keeper ends (refused grant, server errors, a key the store no longer holds).
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "engine/store/internal/account_internal.h"
#include "engine/store/store_test_util.h"
#include "lib/data/json_scan.h"
#include "os/os_http.h"
#include "support/test_arena.h"
#include "support/test_log_capture.h"

namespace {

const u64 kSecondNs = 1000000000ull;

// Ages the keeper's token by `seconds`. The monotonic clock starts at boot, so on a machine up for
// less than that the token's lifetime is shortened by as much instead: both leave the renewal and
// hand-out windows the same time away.
void age_token(AccountToken* keeper, u64 seconds) {
    if (keeper->obtained_ns > seconds * kSecondNs) {
        keeper->obtained_ns -= seconds * kSecondNs;
    } else {
        keeper->lifetime_ms -= (f64)seconds * 1000.0;
    }
}

class AccountTokenFake : public AccountFakeSuite {
protected:
    TestDeviceKey* key = nullptr;
    AccountToken* keeper = nullptr;
    void SetUp() override {
        AccountFakeSuite::SetUp();
        STORE_NEEDS_KEY_STORE();
        key = new TestDeviceKey("keeper");
        ASSERT_EQ(key->status, 0u);
        fake->control("register?device_id=dev-k&jkt=" + key->thumbprint());
    }
    void TearDown() override {
        account_token_free(keeper);
        delete key;
    }
    void begin(const char* device_id = "dev-k") {
        keeper = account_token_begin(fake->base.c_str(), key->name.c_str(), device_id);
        ASSERT_NE(keeper, nullptr);
    }
    u32 until_token() {
        return store_pump([&] { return account_token_poll(keeper); });
    }
    u32 until_generation(u32 generation) {
        return store_pump([&] {
            u32 r = account_token_poll(keeper);
            return r == 2 ? 2u : (u32)(account_token_generation(keeper) >= generation);
        });
    }
    // Sends the caller's own request with the keeper's headers; the service checks token and proof.
    i32 use_token(const char* path = "/v1/me") {
        TestArena a;
        std::string address = fake->base + path;
        String authorization = {}, proof = {};
        if (!account_token_headers(keeper, 0, address.c_str(), a.get(), &authorization, &proof)) return -1;
        AccountExchange x = {};
        account_exchange_start(&x, a.get(), 0, address.c_str(), String{"", 0}, authorization.value, proof.value);
        store_pump([&] { return account_exchange_poll(&x, a.get()); });
        return x.status;
    }
};

}  // namespace

TEST_F(AccountTokenFake, a_token_from_the_device_grant_serves_the_callers_requests) {
    begin();
    ASSERT_EQ(until_token(), 1u) << account_error_name(account_token_error(keeper));
    EXPECT_EQ(account_token_generation(keeper), 1u);
    EXPECT_EQ(use_token(), 200);
    EXPECT_EQ(use_token("/v1/projects?page=2#top"), 200);
    EXPECT_EQ(fake->failures(), "[]");
    // The token answer's body is wiped once read.
    EXPECT_EQ(store_string(keeper->exchange.body).find("access_token"), std::string::npos);
}

TEST_F(AccountTokenFake, renews_a_minute_before_the_end_while_the_old_token_still_serves) {
    fake->control("config?expires_in=61");  // usable for 46 s, renewed after 1 s
    begin();
    ASSERT_EQ(until_token(), 1u);
    EXPECT_EQ(keeper->lifetime_ms, 61000.0);
    ASSERT_EQ(until_generation(2), 1u) << account_error_name(account_token_error(keeper));
    EXPECT_EQ(use_token(), 200);
    EXPECT_EQ(fake->failures(), "[]");
}

TEST_F(AccountTokenFake, renewal_and_hand_out_windows_of_an_hour_token) {
    begin();
    ASSERT_EQ(until_token(), 1u);
    EXPECT_EQ(keeper->lifetime_ms, 3600000.0);
    // 3541 s old: a renewal starts, and the token still serves meanwhile.
    age_token(keeper, 3541);
    EXPECT_EQ(account_token_poll(keeper), 1u);
    EXPECT_EQ(keeper->request_running, 1u);
    EXPECT_EQ(use_token(), 200);
    ASSERT_EQ(until_generation(2), 1u);
    // 3585 s old: no longer handed out; the poll answers 0 until the renewal brings a new one.
    age_token(keeper, 3585);
    EXPECT_EQ(account_token_poll(keeper), 0u);
    EXPECT_EQ(use_token(), -1);
    ASSERT_EQ(until_generation(3), 1u);
    EXPECT_EQ(account_token_poll(keeper), 1u);
}

TEST_F(AccountTokenFake, lifetimes_are_computed_in_64_bits) {
    struct Case {
        const char* expires_in;
        u32 result;
        u32 error;
        f64 lifetime_ms;
    } cases[] = {
        {"60", 2, ACCOUNT_ERR_UNEXPECTED, 0},
        {"61", 1, ACCOUNT_OK, 61000.0},
        // Ten digits: 9999999999 s is 9999999999000 ms, which 32 bits cannot hold.
        {"9999999999", 1, ACCOUNT_OK, 9999999999000.0},
        {"4294968", 1, ACCOUNT_OK, 4294968000.0},  // just past 2^32 ms
    };
    for (const Case& c : cases) {
        fake->control(std::string("config?expires_in=") + c.expires_in);
        begin();
        EXPECT_EQ(until_token(), c.result) << c.expires_in;
        EXPECT_EQ(account_token_error(keeper), c.error) << c.expires_in;
        if (c.result == 1) {
            EXPECT_EQ(keeper->lifetime_ms, c.lifetime_ms) << c.expires_in;
        }
        account_token_free(keeper);
        keeper = nullptr;
    }
}

TEST_F(AccountTokenFake, a_long_lived_keeper_stays_within_its_arena) {
    begin();
    ASSERT_EQ(until_token(), 1u);
    const u64 after_first = keeper->arena->pos;
    // Texts kept from each of these renewals would grow the arena by hundreds of KiB.
    for (u32 generation = 1; generation <= 100; generation++) {
        account_token_invalidate(keeper, generation);
        ASSERT_EQ(until_generation(generation + 1), 1u) << generation;
    }
    EXPECT_LE(keeper->arena->pos, after_first + 4096);
    EXPECT_EQ(use_token(), 200);
}

TEST_F(AccountTokenFake, invalidating_drops_only_the_current_generation) {
    begin();
    ASSERT_EQ(until_token(), 1u);
    ASSERT_EQ(until_generation(1), 1u);
    account_token_invalidate(keeper, 0);
    EXPECT_EQ(account_token_poll(keeper), 1u);
    EXPECT_EQ(keeper->request_running, 0u);
    account_token_invalidate(keeper, 1);
    EXPECT_EQ(account_token_poll(keeper), 0u);
    EXPECT_EQ(keeper->request_running, 1u);
    ASSERT_EQ(until_generation(2), 1u);
}

TEST_F(AccountTokenFake, nonces_and_the_htu_of_handed_out_proofs) {
    fake->control("config?nonce=1");  // the grant meets a nonce request first
    begin();
    ASSERT_EQ(until_token(), 1u) << account_error_name(account_token_error(keeper));
    EXPECT_EQ(use_token(), 200);
    TestArena a;
    String authorization = {}, proof = {};
    account_token_set_nonce(keeper, std::string(256, 'n').c_str());  // too long: ignored
    account_token_set_nonce(keeper, "a\tb");                         // not printable: ignored
    const std::string n255(255, 'm');
    account_token_set_nonce(keeper, n255.c_str());
    struct Case {
        const char* address;
    } cases[] = {{"https://a.example/v1/p?q=1#f"}, {"https://a.example/v1/p#f?q=1"}};
    for (const Case& c : cases) {
        ASSERT_EQ(account_token_headers(keeper, 1, c.address, a.get(), &authorization, &proof), 1);
        std::string claims = store_proof_claims(proof);
        EXPECT_NE(claims.find("\"htm\":\"POST\",\"htu\":\"https://a.example/v1/p\","), std::string::npos) << claims;
        EXPECT_NE(claims.find("\"nonce\":\"" + n255 + "\""), std::string::npos);
        EXPECT_EQ(store_string(authorization), "DPoP " + std::string(keeper->token, keeper->token_len));
    }
}

TEST_F(AccountTokenFake, ends_and_its_real_causes) {
    struct Case {
        const char* what;
        u32 error;
        const char* log;
    } cases[] = {
        {"revoked", ACCOUNT_ERR_NOT_AUTHORIZED,
         "account: no access token: not authorized (the service refused the device grant)"},
        {"503", ACCOUNT_ERR_NETWORK,
         "account: no access token: network error (the service answered with an error status)"},
        {"status.429.slow_down", ACCOUNT_ERR_REFUSED,
         "account: no access token: refused by the server (the service answered with an error status)"},
        // The key was deleted from the store under a running keeper: not signed in any more, not a
        // key store failure.
        {"key deleted", ACCOUNT_ERR_NOT_SIGNED_IN, "account: no access token: not signed in (not found)"},
    };
    for (const Case& c : cases) {
        fake->control("reset");
        fake->control("register?device_id=dev-k&jkt=" + key->thumbprint());
        begin();
        ASSERT_EQ(until_token(), 1u) << c.what;
        std::string w = c.what;
        if (w == "revoked")
            fake->control("revoke?device_id=dev-k");
        else if (w == "key deleted")
            os_device_key_delete(key->name.c_str());
        else
            fake->control("script?endpoint=token&items=" + w);
        TestLogCapture log;
        account_token_invalidate(keeper, account_token_generation(keeper));
        EXPECT_EQ(until_token(), 2u) << c.what;
        EXPECT_EQ(account_token_error(keeper), c.error) << c.what;
        EXPECT_EQ(log.last(), c.log) << c.what;
        EXPECT_EQ(keeper->token_len, 0u);
        EXPECT_EQ(account_token_poll(keeper), 2u);  // final
        EXPECT_EQ(use_token(), -1);
        account_token_free(keeper);
        keeper = nullptr;
        if (w == "key deleted") {
            delete key;
            key = new TestDeviceKey("keeper");
        }
    }
}

TEST_F(AccountTokenFake, not_signed_in_at_begin) {
    struct Case {
        const char* key_name;
        const char* device_id;
    } cases[] = {{nullptr, "dev.k"}, {nullptr, ""}, {"qv-store-no-such-key", "dev-k"}};
    for (const Case& c : cases) {
        AccountToken* k =
            account_token_begin(fake->base.c_str(), c.key_name ? c.key_name : key->name.c_str(), c.device_id);
        EXPECT_EQ(account_token_poll(k), 2u);
        EXPECT_EQ(account_token_error(k), (u32)ACCOUNT_ERR_NOT_SIGNED_IN);
        account_token_free(k);
    }
    EXPECT_EQ(fake->control("last_request"), "{}");
}

// Tokens travel over https, or plain http to this machine's loopback address only: neither the
// grant that brings one nor a request the caller would send one with goes elsewhere.
TEST_F(AccountTokenFake, tokens_never_go_over_plain_http_off_the_machine) {
    const std::string elsewhere = "http://localhost" + fake->base.substr(fake->base.rfind(':'));
    TestLogCapture log;
    AccountToken* k = account_token_begin(elsewhere.c_str(), key->name.c_str(), "dev-k");
    EXPECT_EQ(account_token_poll(k), 2u);
    EXPECT_EQ(account_token_error(k), (u32)ACCOUNT_ERR_MALFORMED);
    account_token_free(k);
    EXPECT_EQ(fake->control("last_request"), "{}");
    EXPECT_TRUE(log.last().find("refusing to send credentials over plain http to " + elsewhere + "/v1/oauth/token") !=
                std::string::npos)
        << log.last();

    begin();
    ASSERT_EQ(until_token(), 1u);
    struct Case {
        std::string address;
        i32 handed;
    } cases[] = {
        {fake->base + "/v1/me", 1}, {"https://example.invalid/v1/me", 1},
        {elsewhere + "/v1/me", 0},  {"http://192.0.2.7/v1/me", 0},
        {"ftp://127.0.0.1/x", 0},
    };
    for (const Case& c : cases) {
        TestArena a;
        String authorization = {}, proof = {};
        EXPECT_EQ(account_token_headers(keeper, 0, c.address.c_str(), a.get(), &authorization, &proof), c.handed)
            << c.address;
        EXPECT_EQ(authorization.len != 0, c.handed == 1) << c.address;
    }
}
