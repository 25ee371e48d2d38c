// The sign-in flows against the fake account service, with device keys in a real Secret Service:
// the browser flow (pushed request, PKCE, DPoP-bound code) through the loopback listener with the
// test as the browser, the pasted-code variant, and the device flow; the service's malformed
// answers end every flow failed, never half signed in.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "engine/store/internal/account_internal.h"
#include "engine/store/store_test_util.h"
#include "lib/data/json_scan.h"
#include "support/test_arena.h"
#include "support/test_child_line.h"
#include "support/test_log_capture.h"

namespace {

// The script's items are split at commas inside a query string, so a JSON body full of quotes and
// commas has to travel as base64url text. The buffer holds 4 characters for each started group of
// 3 bytes plus one spare, and is then cut to the length the encoder returns: a 4-byte body
// reserves 9.
std::string raw_item(const std::string& body) {
    std::string out((body.size() + 2) / 3 * 4 + 1, 0);
    out.resize(base64url_encode(body.data(), (u32)body.size(), &out[0]));
    return "raw." + out;
}

// Matches the key only in the spelling "key": "value", with one space after the colon and a string
// value. The skip of key size plus 5 covers the two quotes around the key, the colon, the space
// and the opening quote, so "code" moves on 9 characters. The value ends at the next quote and
// escapes are not decoded. A missing key gives an empty string, which then shows up as a failed
// expectation in the test.
std::string json_field(const std::string& json, const std::string& key) {
    size_t at = json.find("\"" + key + "\": \"");
    if (at == std::string::npos) return "";
    at += key.size() + 5;
    return json.substr(at, json.find('"', at) - at);
}

// Holds one sign-in at a time. A test goes through begin, wait_for_user or finish, an expect_
// check and end; tests that loop over cases repeat that round, calling end before the next begin.
class AccountLoginFake : public AccountFakeSuite {
protected:
    // Owned by the fixture and null between flows. The expect_ helpers read it, so they must run
    // before end().
    AccountLogin* login = nullptr;
    // A copy of the login's key name, so that the key can still be looked up and deleted once the
    // login itself is freed.
    std::string key_name;
    void SetUp() override {
        AccountFakeSuite::SetUp();
        STORE_NEEDS_KEY_STORE();
    }
    void TearDown() override {
        // The login goes first, since freeing it settles whether its key stays. A signed-in flow
        // leaves its key in the store, so it is then deleted by name to keep the machine's real
        // store tidy.
        end();
        if (!key_name.empty()) os_device_key_delete(key_name.c_str());
    }
    // Many tests call this themselves and TearDown calls it again, so the pointer is cleared and
    // the second call passes null to the free function.
    void end() {
        account_login_free(login);
        login = nullptr;
    }
    // With no arguments this describes the browser flow; desc(1) is the device flow and desc(0, 1)
    // the pasted code. The address fields point into fake->base, so the description is good only
    // while that string is unchanged. API, web pages and issuer all share the fake's one address.
    AccountLoginDesc desc(u32 device_flow = 0, u32 paste_code = 0) {
        AccountLoginDesc d = {};
        d.api_base = fake->base.c_str();
        d.web_base = fake->base.c_str();
        d.issuer = fake->base.c_str();
        d.key_prefix = "qv-store-login";
        d.client_version = "1.2.3";
        d.os = "linux";
        d.device_flow = device_flow;
        d.paste_code = paste_code;
        return d;
    }
    // Even a sign-in that is refused at once must come back as an object, because its error is
    // read from it. The assertion leaves only this helper on failure, not the calling test.
    void begin(const AccountLoginDesc& d) {
        login = account_login_begin(&d);
        ASSERT_NE(login, nullptr);
        key_name = store_string(account_login_key_name(login));
    }
    // Polls to the end. The device flow's interval is skipped between polls: what the tests pin is
    // the order of answers, not the waiting.
    u32 finish() {
        // Returns the first non-zero poll result: 1 for signed in, 2 for failed.
        return store_pump([&] {
            // Zeroing the time of the last poll makes the next one due at once. It is done only
            // while no poll is in flight, so a running request is left alone.
            if (login->login_state == ACCOUNT_LOGIN_POLLING && !login->poll_running) login->last_poll_ns = 0;
            return account_login_poll(login);
        });
    }
    // Polls until the flow waits for the user.
    void wait_for_user() {
        // Any state other than STARTING ends the wait, a failure included. That is why the callers
        // assert the exact state they expect afterwards.
        store_pump([&] {
            account_login_poll(login);
            return (u32)(login->login_state != ACCOUNT_LOGIN_STARTING);
        });
    }
    // The authorize page as the fake serves it: where the browser is sent next, with the code.
    std::string authorize() {
        i32 status = 0;
        // The page is JSON holding the redirect address, the code and the state; tests pick out
        // what they need with json_field. Fetching it stands for the user opening the link.
        std::string page = test_child_fetch(store_string(account_login_browser_url(login)), &status);
        EXPECT_EQ(status, 200) << page;
        return page;
    }
    bool key_in_store() {
        // Starts zeroed because the close below runs even when the open failed.
        OsDeviceKey k = {};
        u32 s = os_device_key_open(key_name.c_str(), &k);
        os_device_key_close(&k);
        // Any result other than OK counts as absent, so a name the store cannot open reads the
        // same as a deleted key.
        return s == OS_DEVICE_KEY_OK;
    }
    // The values are those of the fake's own account. Flows fed a scripted token answer carry
    // other ids and check only the result of finish().
    void expect_signed_in() {
        TestArena a;
        AccountLoginResult r = {};
        ASSERT_EQ(account_login_result(login, a.get(), &r), 1);
        EXPECT_EQ(store_string(r.device_id), "dev-1");
        EXPECT_EQ(store_string(r.account_id), "acc-42");
        EXPECT_EQ(store_string(r.email), "ada@example.com");
        EXPECT_EQ(store_string(r.plan), "studio");
        EXPECT_EQ(store_string(r.key_name), key_name);
        EXPECT_EQ(r.storage, (u32)OS_DEVICE_KEY_STORE_SECRET_SERVICE);
        // The fake keeps its own list of complaints about the requests it got; an empty list means
        // the client's side of the exchange also passed.
        EXPECT_EQ(fake->failures(), "[]");
    }
    // Checks state, error and result together: a failed flow must hand out no result, and the
    // zeroed struct must still have an empty device id.
    void expect_failed(u32 error) {
        EXPECT_EQ(account_login_state(login), (u32)ACCOUNT_LOGIN_FAILED);
        EXPECT_EQ(account_login_error(login), error) << account_error_name(account_login_error(login));
        TestArena a;
        AccountLoginResult r = {};
        EXPECT_EQ(account_login_result(login, a.get(), &r), 0);
        EXPECT_EQ(r.device_id.len, 0u);
    }
};

}  // namespace

TEST_F(AccountLoginFake, browser_flow_through_the_loopback_listener) {
    fake->control("config?nonce=1");  // the code exchange meets a nonce request first
    begin(desc());
    wait_for_user();
    ASSERT_EQ(account_login_state(login), (u32)ACCOUNT_LOGIN_WAIT_BROWSER);
    EXPECT_NE(account_login_port(login), 0);
    std::string url = store_string(account_login_browser_url(login));
    // rfind with position 0 is a starts-with test. The request_uri begins "urn:ietf:", with its
    // colons percent-encoded as %3A.
    EXPECT_EQ(url.rfind(fake->base + "/oauth/authorize?client_id=ostrel-cli&request_uri=urn%3Aietf%3A", 0), 0u) << url;
    EXPECT_EQ(store_string(account_login_user_code(login)).rfind("VX-", 0), 0u);
    // The test is the browser: the authorize page sends it to the listener with the code.
    std::string redirect = json_field(authorize(), "redirect");
    EXPECT_EQ(redirect.rfind("http://127.0.0.1:" + std::to_string(account_login_port(login)) + "/callback?", 0), 0u);
    // The request runs on its own while finish() polls the login, and it is that polling which
    // accepts the connection and answers it. Waiting for the browser here first would hang, as
    // nobody would serve it.
    OsHttpRequest* browser = os_http_get(redirect.c_str());
    EXPECT_EQ(finish(), 1u) << account_error_name(account_login_error(login));
    // The browser's request is run to its end before it is released, so it is not cut off halfway
    // through.
    store_pump([&] { return (u32)(os_http_poll(browser) != OS_HTTP_RUNNING); });
    os_http_release(browser);
    expect_signed_in();
    EXPECT_EQ(account_login_rejected_requests(login), 0u);
    // Freed before the key is looked up, because freeing is the moment an unfinished flow drops
    // its key.
    end();
    EXPECT_TRUE(key_in_store());  // a signed-in record keeps its key
}

TEST_F(AccountLoginFake, paste_code_flow_takes_the_trimmed_code) {
    begin(desc(1, 1));  // paste_code wins over device_flow
    // Port 0 means that no loopback listener was opened; the code comes by hand instead.
    EXPECT_EQ(account_login_port(login), 0);
    wait_for_user();
    ASSERT_EQ(account_login_state(login), (u32)ACCOUNT_LOGIN_WAIT_CODE);
    // The code is taken from the page itself and the redirect is not followed, as a user copying
    // it would do.
    std::string code = json_field(authorize(), "code");
    // Nothing at all, nothing left after trimming, white space inside the code, and 513
    // characters, which is too long. Only white space at the ends is forgiven.
    const std::string refused[] = {"", " ", "a b", std::string(513, 'c'), "a\tb"};
    for (const std::string& r : refused) EXPECT_EQ(account_login_submit_code(login, r.c_str()), 0) << r;
    // A refused paste must not end the flow: the user can still paste the right code.
    EXPECT_EQ(account_login_state(login), (u32)ACCOUNT_LOGIN_WAIT_CODE);
    // The leading space and the trailing space, CR and LF are what a terminal paste tends to bring
    // along.
    EXPECT_EQ(account_login_submit_code(login, (" " + code + " \r\n").c_str()), 1);
    EXPECT_EQ(account_login_submit_code(login, code.c_str()), 0);  // only once
    EXPECT_EQ(finish(), 1u) << account_error_name(account_login_error(login));
    expect_signed_in();
}

TEST_F(AccountLoginFake, pasting_is_refused_outside_the_paste_code_mode) {
    begin(desc());
    wait_for_user();
    // The text would be acceptable as a code, so the refusal comes from the mode alone, and the
    // flow goes on waiting for the browser.
    EXPECT_EQ(account_login_submit_code(login, "abc"), 0);
    EXPECT_EQ(account_login_state(login), (u32)ACCOUNT_LOGIN_WAIT_BROWSER);
}

TEST_F(AccountLoginFake, device_flow_polls_through_pending_slow_down_and_nonce_to_a_sign_in) {
    fake->control("config?nonce=1&interval=none&device_expires_in=120");
    // One item answers one token request, in order, so the flow passes through every waiting
    // answer before the approval can take effect.
    fake->control("script?endpoint=token&items=pending,slow_down,503,pending");
    begin(desc(1));
    wait_for_user();
    ASSERT_EQ(account_login_state(login), (u32)ACCOUNT_LOGIN_POLLING);
    EXPECT_EQ(login->interval_ms, 5000u);    // no "interval"
    EXPECT_EQ(login->timeout_ms, 120000.0);  // expires_in shortens the ten minutes
    EXPECT_EQ(account_login_port(login), 0);
    std::string user_code = store_string(account_login_user_code(login));
    EXPECT_EQ(store_string(account_login_verification_uri(login)), fake->base + "/device");
    EXPECT_EQ(store_string(account_login_browser_url(login)), fake->base + "/device?user_code=" + user_code);
    // Approving before finish() is fine: the scripted items are still served first, and the
    // approval decides once they are used up.
    fake->control("approve?user_code=" + user_code);
    EXPECT_EQ(finish(), 1u) << account_error_name(account_login_error(login));
    // 5000 ms at the start plus 5000 for the one slow_down. The 503 and the pending answers leave
    // the interval as it was.
    EXPECT_EQ(login->interval_ms, 10000u);  // one slow_down
    expect_signed_in();
}

TEST_F(AccountLoginFake, a_long_device_flow_wait_stays_within_its_arena) {
    fake->control("config?nonce=1");  // every poll carries the nonce kept from the one before
    begin(desc(1));
    wait_for_user();
    ASSERT_EQ(account_login_state(login), (u32)ACCOUNT_LOGIN_POLLING);
    // Measured once the flow is waiting, so that what starting it took is not counted against the
    // polls.
    const u64 at_start = login->arena->pos;
    // Texts kept from each of these polls would grow the arena by tens of KiB; a wait of hours at
    // one poll a second would run it out.
    for (u32 i = 0; i < 40; i++) {
        login->last_poll_ns = 0;
        // The first pump runs until a poll is in flight and the second until it has ended, so each
        // round is one complete poll. Checking only for "not running" could pass before the
        // request had even started.
        ASSERT_EQ(store_pump([&] {
                      account_login_poll(login);
                      return login->poll_running;
                  }),
                  1u);
        ASSERT_EQ(store_pump([&] {
                      account_login_poll(login);
                      return (u32)!login->poll_running;
                  }),
                  1u);
        ASSERT_EQ(account_login_state(login), (u32)ACCOUNT_LOGIN_POLLING) << i;
    }
    // 4096 bytes over 40 polls leaves about 100 bytes a poll, too little for keeping each poll's
    // request and answer texts.
    EXPECT_LE(login->arena->pos, at_start + 4096);
    // The flow must still be usable after the long wait, so it is approved and taken to a full
    // sign-in.
    fake->control("approve?user_code=" + store_string(account_login_user_code(login)));
    EXPECT_EQ(finish(), 1u) << account_error_name(account_login_error(login));
    expect_signed_in();
}

TEST_F(AccountLoginFake, device_flow_failures_by_answer) {
    // items is the fake's script for the token endpoint, and detail the text that goes with the
    // error. It is empty where the outcome is the client's own conclusion, as with a timeout, and
    // otherwise holds the service's error word.
    struct Case {
        const char* items;
        u32 error;
        const char* detail;
    } cases[] = {
        // Five failed polls keep waiting; a pending answer resets the count; six in a row fail.
        {"503,503,503,503,503,pending,503,503,503,503,503,503", ACCOUNT_ERR_NETWORK, ""},
        {"expired", ACCOUNT_ERR_TIMED_OUT, ""},
        {"denied", ACCOUNT_ERR_DECLINED, "access_denied"},
        {"status.400.invalid_client", ACCOUNT_ERR_REFUSED, "invalid_client"},
        {"status.202.accepted", ACCOUNT_ERR_UNEXPECTED, "accepted"},
    };
    for (const Case& c : cases) {
        fake->control(std::string("script?endpoint=token&items=") + c.items);
        begin(desc(1));
        EXPECT_EQ(finish(), 2u) << c.items;
        // Both checks read the login and so come before end(); the key is looked up after it.
        expect_failed(c.error);
        EXPECT_EQ(store_string(account_login_error_detail(login)), c.detail) << c.items;
        end();
        EXPECT_FALSE(key_in_store()) << c.items;  // an abandoned sign-in leaves no key behind
        // Clears the script, so that items a case did not use cannot answer the next one.
        fake->control("reset");
    }
}

TEST_F(AccountLoginFake, device_authorization_intervals_and_addresses) {
    TestArena a;
    // 17 is the length of the text without its terminator. The verification address has to lie
    // below this one.
    String web = {"https://w.example", 17};
    struct Case {
        const char* extra;
        const char* uri;
        i32 ok;
        u64 interval_ms;
    } cases[] = {
        {",\"interval\":0", "https://w.example/d", 1, 1000},
        {",\"interval\":300", "https://w.example/d", 1, 60000},
        {",\"interval\":9999999999", "https://w.example/d", 1, 60000},  // ten digits: no wrap
        {"", "https://w.example/d", 1, 5000},
        {",\"interval\":\"5\"", "https://w.example/d", 0, 0},
        {",\"interval\":-5", "https://w.example/d", 0, 0},
        {"", "https://w.example.evil/d", 0, 0},
        {"", "https://w.example", 0, 0},
    };
    for (const Case& c : cases) {
        // The two addresses are filled from the same case, and expires_in is large enough that its
        // milliseconds need 64 bits.
        std::string body = std::string("{\"device_code\":\"dc\",\"user_code\":\"U\",\"verification_uri\":\"") + c.uri +
                           "\",\"verification_uri_complete\":\"" + c.uri + "?u=U\",\"expires_in\":9999999999" +
                           c.extra + "}";
        AccountDeviceAnswer answer = {};
        EXPECT_EQ(account_parse_device_answer(String{body.data(), (u32)body.size()}, web, a.get(), &answer), c.ok)
            << body;
        // On a refused answer the interval must still be the zero it started with.
        EXPECT_EQ(answer.interval_ms, c.interval_ms) << body;
        if (c.ok) {
            EXPECT_EQ(answer.expires_ms, 9999999999000ull);
        }
    }
}

TEST_F(AccountLoginFake, malformed_answers_fail_the_flow_with_nothing_signed_in) {
    // A complete account part, so that the token cases using it fail for the one field they spoil
    // and not for a missing account.
    const std::string good_account = "\"account\":{\"account_id\":\"a\",\"email\":\"e\",\"plan\":\"p\"}";
    const std::string long_text(513, 'x');
    // device_flow picks the flow that reaches the endpoint. The token cases use the device flow
    // because it gets there without a browser or a pasted code.
    struct Case {
        u32 device_flow;
        const char* endpoint;
        std::string body;
        u32 error;
    } cases[] = {
        {0, "par", "{\"request_uri\":\"urn:x\",\"verify_code\":", ACCOUNT_ERR_UNEXPECTED},  // truncated
        {0, "par", "{\"request_uri\":5,\"verify_code\":\"V\"}", ACCOUNT_ERR_UNEXPECTED},    // wrong type
        {0, "par", "{\"request_uri\":\"" + long_text + "\",\"verify_code\":\"V\"}", ACCOUNT_ERR_UNEXPECTED},
        {0, "par", "{\"request_uri\":\"urn:x\",\"verify_code\":\"" + std::string(17, 'V') + "\"}",
         ACCOUNT_ERR_UNEXPECTED},
        {1, "device_authorization", "{\"device_code\":\"d\",\"user_code\":\"u\"}", ACCOUNT_ERR_UNEXPECTED},
        {1, "token", "{\"access_token\":\"t\",\"token_type\":\"Bearer\",\"device_id\":\"d1\"," + good_account + "}",
         ACCOUNT_ERR_UNEXPECTED},
        {1, "token", "{\"access_token\":\"t\",\"token_type\":\"DPoP\",\"device_id\":\"d.1\"," + good_account + "}",
         ACCOUNT_ERR_UNEXPECTED},
        {1, "token",
         "{\"access_token\":\"t\",\"token_type\":\"DPoP\",\"device_id\":\"" + std::string(65, 'd') + "\"," +
             good_account + "}",
         ACCOUNT_ERR_UNEXPECTED},
        {1, "token", "{\"access_token\":\"\",\"token_type\":\"DPoP\",\"device_id\":\"d1\"," + good_account + "}",
         ACCOUNT_ERR_UNEXPECTED},
        {1, "token", "{\"access_token\":\"t\",\"token_type\":\"DPoP\",\"device_id\":\"d1\"}", ACCOUNT_ERR_UNEXPECTED},
        {1, "token",
         "{\"access_token\":\"t\",\"token_type\":\"DPoP\",\"device_id\":\"d1\",\"account\":{\"account_id\":\"a\","
         "\"email\":\"" +
             long_text + "\"}}",
         ACCOUNT_ERR_UNEXPECTED},
        {1, "token", "{\"access_token\":\"t\",\"token_type\":\"DPoP\",\"device_id\":\"d1\"," + good_account,
         ACCOUNT_ERR_UNEXPECTED},
    };
    for (const Case& c : cases) {
        // The script is set before begin(), so that it is in place for the flow's first request.
        fake->control(std::string("script?endpoint=") + c.endpoint + "&items=" + raw_item(c.body));
        begin(desc(c.device_flow));
        EXPECT_EQ(finish(), 2u) << c.body;
        expect_failed(c.error);
        end();
        EXPECT_FALSE(key_in_store()) << c.body;
        fake->control("reset");
    }
    // Answers are taken up to 64 KiB.
    const struct {
        // 64 KiB is 65536 bytes: an answer of exactly that size signs in, and one byte more fails
        // the flow.
        const char* item;
        u32 result;
    } sizes[] = {{"big.65536", 1}, {"big.65537", 2}};
    for (const auto& c : sizes) {
        fake->control(std::string("script?endpoint=token&items=") + c.item);
        begin(desc(1));
        EXPECT_EQ(finish(), c.result) << c.item;
        end();
        fake->control("reset");
    }
    // Lower-case "dpop" is accepted.
    fake->control(
        "script?endpoint=token&items=" +
        raw_item("{\"access_token\":\"t\",\"token_type\":\"dpop\",\"device_id\":\"d1\"," + good_account + "}"));
    begin(desc(1));
    // Only the result is checked, as this answer names device "d1" and not the fake's usual
    // device.
    EXPECT_EQ(finish(), 1u);
}

TEST_F(AccountLoginFake, a_callback_without_iss_fails_the_sign_in) {
    begin(desc());
    wait_for_user();
    std::string page = authorize();
    // State and code are the right ones from the page, so the missing iss is the only thing wrong
    // with this callback.
    std::string target = "http://127.0.0.1:" + std::to_string(account_login_port(login)) +
                         "/callback?state=" + json_field(page, "state") + "&code=" + json_field(page, "code");
    OsHttpRequest* browser = os_http_get(target.c_str());
    EXPECT_EQ(finish(), 2u);
    os_http_release(browser);
    expect_failed(ACCOUNT_ERR_UNEXPECTED);
}

TEST_F(AccountLoginFake, first_answers_by_status) {
    // A 503 to the first request ends the flow at once, although the same answer is tolerated
    // several times in a row while polling.
    struct Case {
        u32 device_flow;
        const char* endpoint;
        const char* item;
        u32 error;
        const char* detail;
    } cases[] = {
        {0, "par", "status.400.invalid_request", ACCOUNT_ERR_REFUSED, "invalid_request"},
        {1, "device_authorization", "503", ACCOUNT_ERR_NETWORK, "temporarily_unavailable"},
    };
    for (const Case& c : cases) {
        fake->control(std::string("script?endpoint=") + c.endpoint + "&items=" + c.item);
        begin(desc(c.device_flow));
        EXPECT_EQ(finish(), 2u);
        expect_failed(c.error);
        EXPECT_EQ(store_string(account_login_error_detail(login)), c.detail);
        end();
        fake->control("reset");
    }
}

TEST_F(AccountLoginFake, freeing_a_waiting_device_flow_deletes_its_key) {
    begin(desc(1));
    wait_for_user();
    ASSERT_EQ(account_login_state(login), (u32)ACCOUNT_LOGIN_POLLING);
    // The key exists from before the user has approved anything, which is why giving up has to
    // remove it.
    EXPECT_TRUE(key_in_store());
    end();
    EXPECT_FALSE(key_in_store());
}

TEST_F(AccountLoginFake, a_key_name_the_store_refuses_fails_at_once) {
    TestLogCapture log;
    AccountLoginDesc d = desc();
    // 48 characters of prefix grow to a 65-character key name, which the store refuses as invalid.
    const std::string prefix(48, 'k');
    d.key_prefix = prefix.c_str();
    begin(d);
    EXPECT_EQ(key_name.size(), 65u);
    // No poll has run yet: the failure must be there as soon as begin() returns.
    expect_failed(ACCOUNT_ERR_DEVICE_KEY);
    EXPECT_EQ(log.last(), "ostrel login: the device key could not be created (invalid key name)");
    EXPECT_EQ(account_login_port(login), 0);
    // No key was made under this name, so TearDown is kept from asking the store to delete it.
    key_name.clear();
}

// The sign-in's code, verifier and device code, and the token it brings, travel over https or
// plain http to this machine's loopback address only: elsewhere nothing is made or sent.
TEST_F(AccountLoginFake, a_service_over_plain_http_off_the_machine_is_refused_at_once) {
    const std::string elsewhere = "http://localhost" + fake->base.substr(fake->base.rfind(':'));
    // 0 is the browser flow, 1 the device flow and 2 the pasted code; the refusal has to hold for
    // all three.
    for (u32 flow = 0; flow < 3; flow++) {
        TestLogCapture log;
        AccountLoginDesc d = desc(flow == 1, flow == 2);
        d.api_base = elsewhere.c_str();
        begin(d);
        expect_failed(ACCOUNT_ERR_MALFORMED);
        // The refusal comes before a key is named or a port opened, so there is nothing to undo.
        EXPECT_EQ(key_name, "") << "flow " << flow;
        EXPECT_EQ(account_login_port(login), 0) << "flow " << flow;
        // Polling a login that has already failed keeps reporting the failure and starts nothing.
        EXPECT_EQ(account_login_poll(login), 2u) << "flow " << flow;
        EXPECT_NE(store_string(account_login_error_detail(login)).find("https"), std::string::npos);
        EXPECT_EQ(log.last(),
                  "account: refusing to send credentials over plain http to " + elsewhere + "/v1/oauth/token");
        end();
    }
    // The fake can be reached under the refused address too, so an empty last request shows that
    // nothing was sent.
    EXPECT_EQ(fake->control("last_request"), "{}");
}

// The match is exact and case-sensitive, and null is refused like any unknown kind.
TEST(AccountLogin, client_kinds) {
    EXPECT_EQ(account_client_kind_valid("hub"), 1);
    EXPECT_EQ(account_client_kind_valid("cli"), 1);
    EXPECT_EQ(account_client_kind_valid("Cli"), 0);
    EXPECT_EQ(account_client_kind_valid(""), 0);
    EXPECT_EQ(account_client_kind_valid(nullptr), 0);
}
