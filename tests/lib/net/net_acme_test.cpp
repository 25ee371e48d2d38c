// ACME client without an authority: the JSON reader, base64url, identifiers, answers handed in
// directly (badNonce retries, Retry-After, refusals, escaping, identifier types), the HTTP-01
// responder over real TCP connections, files and the renewal schedule of a stored certificate.
#include "lib/net/net_acme.h"

#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "lib/crypto/sha256.h"
#include "net_acme_test_util.h"
#include "os/os_tcp.h"
#include "os/os_time.h"
#include "support/test_arena.h"
#include "support/test_log_capture.h"

namespace {

// Plays the certificate authority against the ACME client: a recording start hook takes the place
// of the HTTP transport, each test hands the next answer straight to the response handler, then
// reads the recorded requests, the client's state, its failure count and the log. AcmeRig holds
// one such client, to_order() brings it to the point where its order is in flight, and
// acme_issue_run() carries it on to an issued chain. Time is an argument, so waits and backoffs
// pass by handing in a later clock value. The recorded requests are one list shared by all rigs
// and cleared when a rig is built, so a test reads it for its newest rig.
constexpr u64 ACME_NOW_US = 1000000;
// Wall-clock seconds, handed in beside the microsecond clock. The two tests that put an
// openssl-made cert.pem in place themselves before the manager starts pass the real time instead.
constexpr u64 ACME_NOW_S = 1766016100;

// Borrows the bytes of the string without copying them, so the string has to outlive the span and
// anything found that still points into it.
NetJsonSpan span(const std::string& s) {
    return {s.data(), (u32)s.size(), 0};
}

TEST(NetAcme, json_reader_finds_members_walks_arrays_and_refuses_broken_text) {
    TestArena arena;
    // The spaces around colons, commas and brackets are deliberate: the reader has to step over
    // them between tokens and still return values without them.
    std::string doc =
        " {\"a\" : 1, \"b\":{\"c\":[1,{\"d\":\"x\"}], \"e\" : \"q\\\"\\n\\u0041\"}, \"arr\" : [ \"u1\" , \"u2\",3 ] ,"
        "\"empty\":{ }, \"none\":[ ]}";
    NetJsonSpan v;
    // A member is returned as its raw text, so the number comes back as the character 1 and is not
    // converted.
    ASSERT_TRUE(net_json_find(span(doc), "a", &v));
    EXPECT_EQ(std::string(v.text, v.length), "1");
    ASSERT_TRUE(net_json_find(span(doc), "b", &v));
    NetJsonSpan e;
    ASSERT_TRUE(net_json_find(v, "e", &e));
    EXPECT_STREQ(net_json_string(e, arena.get()), "q\"\nA");
    EXPECT_FALSE(net_json_find(span(doc), "d", &v)) << "members of nested objects are not the object's";
    ASSERT_TRUE(net_json_find(span(doc), "arr", &v));
    std::vector<std::string> items;
    // The cursor of the walk: it must be 0 before the first call, and each call moves it on. That
    // is why it is set back to 0 before the next array is walked.
    u32 position = 0;
    NetJsonSpan item;
    while (net_json_array_next(v, &position, &item)) items.emplace_back(item.text, item.length);
    // Items are raw as well, so the strings keep their quotes, and an array may mix strings and
    // numbers.
    EXPECT_EQ(items, (std::vector<std::string>{"\"u1\"", "\"u2\"", "3"}));
    ASSERT_TRUE(net_json_find(span(doc), "none", &v));
    position = 0;
    EXPECT_FALSE(net_json_array_next(v, &position, &item));
    EXPECT_TRUE(net_json_find(span(doc), "empty", &v));

    struct Case {
        const char* text;
        // Whether net_json_skip gets past one whole value. The two nested rows bracket the depth
        // limit: 31 levels pass, while 34 are refused, which keeps hostile nesting from recursing
        // without end.
        bool skips;
    } values[] = {
        {"{}", true},
        {"[1,2]", true},
        {"{\"a\":}", false},
        {"{\"a\" 1}", false},
        {"[1 2]", false},
        {"\"open", false},
        {"", false},
        {"[1,", false},
        {"{\"k\":[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]}", false},  // depth 34
        {"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]", true},                 // depth 31
    };
    for (const Case& k : values) {
        // The end pointer bounds the reader, so a text that breaks off, such as an open string or
        // an array after its comma, gives null. The last argument is the depth to start counting
        // from.
        const char* end = k.text + strlen(k.text);
        EXPECT_EQ(net_json_skip(k.text, end, 0) != nullptr, k.skips) << k.text;
    }
    struct StringCase {
        const char* text;
        const char* decoded;  // null: refused
    } strings[] = {
        {"\"\\u00e9\"", "\xe9"}, {"\"\\u0100\"", nullptr}, {"\"\\u00zz\"", nullptr}, {"\"\\u00\"", nullptr},
        {"\"a\\/b\"", "a/b"},    {"\"x", nullptr},         {"1", nullptr},
    };
    for (const StringCase& k : strings) {
        char* out = net_json_string({k.text, (u32)strlen(k.text), 0}, arena.get());
        if (k.decoded) {
            EXPECT_STREQ(out, k.decoded) << k.text;
        } else {
            EXPECT_EQ(out, nullptr) << k.text;
        }
    }
}

TEST(NetAcme, base64url_and_identifiers) {
    // The output has no padding: one byte gives two characters, two bytes give three. The bytes fb
    // ff split into the six-bit values 62, 63 and 60, which become - _ 8, where plain base64 would
    // write + / 8 and a padding sign.
    struct Case {
        std::string in, out;
    } cases[] = {{"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"\xfb\xff", "-_8"}};
    for (const Case& k : cases) {
        char out[16];
        // The returned length leaves out the terminating zero, which the next check relies on when
        // it reads the buffer as a C string.
        EXPECT_EQ(net_base64url((const u8*)k.in.data(), (u32)k.in.size(), out), k.out.size());
        EXPECT_EQ(std::string(out), k.out);
    }
    // Names and bare IP addresses pass. Refused are labels that are empty or begin or end with a
    // hyphen, a final dot, brackets around an address, spaces, bytes outside ASCII, and quotes,
    // which could otherwise end the JSON string the identifier is placed in.
    struct Id {
        const char* text;
        bool ok;
    } ids[] = {
        {"game.example.com", true},
        {"203.0.113.7", true},
        {"::1", true},
        {"2001:db8::1", true},
        {"a-b.c", true},
        {"-a.example", false},
        {"a-.example", false},
        {"a..b", false},
        {"", false},
        {"x\"},{\"y", false},
        {"a b", false},
        {"[::1]", false},
        {"a.example.", false},
        {"\xc3\xa9.example", false},
    };
    for (const Id& k : ids) EXPECT_EQ(net_acme_identifier_ok(k.text), k.ok) << k.text;
    // A DNS label holds at most 63 bytes, so 63 is the last length accepted and 64 the first
    // refused.
    std::string label63(63, 'a'), label64(64, 'a');
    EXPECT_TRUE(net_acme_identifier_ok((label63 + ".example").c_str()));
    EXPECT_FALSE(net_acme_identifier_ok((label64 + ".example").c_str()));
}

// A manager in ACME mode over a temporary folder, its client recording requests.
struct AcmeRig {
    // Members are destroyed after the destructor's body and in reverse order, so the manager is
    // taken down while its arena, its folder and the path string still exist.
    TestArena arena;
    NetCertTempDir dir;
    std::string state;
    NetCert* c = nullptr;
    explicit AcmeRig(const char* domain = "game.example", const char* contact = nullptr, u32 renew_before_s = 0) {
        // Two levels that nothing here creates: the manager has to make the folders itself before
        // it can store its account key.
        state = dir / "state/deeper";
        NetCertDesc d = {};
        d.mode = NET_CERT_ACME;
        d.domain = domain;
        d.contact = contact;
        d.directory_url = "https://ca.example/dir";
        d.state_dir = state.c_str();
        d.http01_address = "127.0.0.1";
        // A port free at this moment, so that rigs do not depend on a fixed port of the machine.
        d.http01_port = net_acme_free_port();
        d.renew_before_s = renew_before_s;
        // The recorded requests outlive a rig; without this a test would count those of the rig
        // before it.
        net_acme_seen().clear();
        // Returns null for a description it refuses, such as a domain with quotes in it. Tests
        // therefore check c before they use the rig, and the destructor accepts null too.
        c = net_cert_create(&d, arena.get(), ACME_NOW_US, ACME_NOW_S);
        // The hook goes in after creation and before the first update. Creation sends nothing, so
        // no request gets past the recorder.
        if (c) c->acme->start = net_acme_record_start;
    }
    ~AcmeRig() {
        if (c) {
            // The recorded request was never sent, so it is dropped before the manager is
            // destroyed, just as answer() drops it before a response.
            c->acme->request = nullptr;
            net_cert_destroy(c);
        }
    }
    NetAcme* a() { return c->acme; }
    // Answers the request in flight.
    void answer(i32 status, const std::string& body, const char* location = nullptr, const char* retry = nullptr) {
        // Cleared before the response is handed in: handling it may start the next request at
        // once, and clearing afterwards would wipe that one out.
        a()->request = nullptr;
        // The answer arrives at the client's own current time, so an answer alone never moves the
        // clock, and a wait set by it counts from the last update.
        net_acme_on_response(c, status, location, retry, span(body), a()->now, ACME_NOW_S);
    }
    // Runs the client to a pending order: directory, nonce, account, order.
    void to_order(const std::string& directory =
                      "{\"newNonce\":\"https://ca/nonce\",\"newAccount\":"
                      "\"https://ca/acct\",\"newOrder\":\"https://ca/order\"}") {
        // The first update starts the directory request. Each answer below then starts the next
        // request itself, with no update in between.
        net_cert_update(c, ACME_NOW_US, ACME_NOW_S);
        answer(200, directory);
        // The handler is not given a nonce, since it takes only status, location, retry and body.
        // The nonce is written into the client by hand before the HEAD request is answered,
        // because the account request that follows needs one to sign with.
        strcpy(a()->nonce, "n1");
        answer(200, "");
        // The Location becomes the account URL that later requests name as their kid. On return
        // four requests are recorded (directory, nonce, account, order) and the order is still
        // unanswered.
        answer(201, "{}", "https://ca/acct/1");
    }
};

TEST(NetAcme, start_writes_an_owner_only_account_key_and_a_restart_keeps_it) {
    NetCertTempDir dir;
    std::string thumbprint;
    for (int run = 0; run < 2; run++) {
        AcmeRig rig;
        ASSERT_NE(rig.c, nullptr);
        // An account key alone does not make the manager ready; there is no certificate to serve
        // yet.
        EXPECT_FALSE(net_cert_ready(rig.c));
        std::string key = rig.state + "/account.key";
        struct stat st;
        ASSERT_EQ(stat(key.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // The key must not be left behind under its temporary name as well.
        EXPECT_EQ(access((key + ".tmp").c_str(), F_OK), -1);
        // A SHA-256 digest has 256 bits; at 6 bits a character that takes 43 characters without
        // padding.
        EXPECT_EQ(strlen(rig.a()->thumbprint), 43u);
        // The thumbprint is the SHA-256 of the JWK text exactly as it stands.
        u8 digest[32];
        sha256(rig.a()->jwk, strlen(rig.a()->jwk), digest);
        char expect[48];
        net_base64url(digest, 32, expect);
        EXPECT_STREQ(rig.a()->thumbprint, expect);
        // The members stand in alphabetical order and without spaces, as the thumbprint rule for
        // JWKs demands. Another order would still be a valid key but would hash to another
        // thumbprint, and the authority would reject the key authorization. Comparing rfind at
        // position 0 with 0 means "starts with".
        EXPECT_EQ(std::string(rig.a()->jwk).rfind("{\"crv\":\"P-256\",\"kty\":\"EC\",\"x\":\"", 0), 0u);
        // A first start with nothing stored runs at the first update.
        net_cert_update(rig.c, ACME_NOW_US, ACME_NOW_S);
        ASSERT_EQ(net_acme_seen().size(), 1u);
        EXPECT_EQ(net_acme_seen()[0].url, "https://ca.example/dir");
        EXPECT_EQ(net_acme_seen()[0].method, (i32)OS_HTTP_GET);
    }
}

TEST(NetAcme, contact_and_domain_are_escaped_and_identifiers_typed) {
    struct Case {
        const char* domain;
        // Whether the directory offers the shortlived profile. The order asks for it only when it
        // is offered and the identifier is an IP address: the second row has the address without
        // the offer, the last row the offer without an address, and neither names a profile.
        bool shortlived;
        const char* order;
    } cases[] = {
        {"203.0.113.7", true,
         "{\"identifiers\":[{\"type\":\"ip\",\"value\":\"203.0.113.7\"}],\"profile\":\"shortlived\"}"},
        {"203.0.113.7", false, "{\"identifiers\":[{\"type\":\"ip\",\"value\":\"203.0.113.7\"}]}"},
        {"2001:db8::5", true,
         "{\"identifiers\":[{\"type\":\"ip\",\"value\":\"2001:db8::5\"}],\"profile\":\"shortlived\"}"},
        {"game.example", true, "{\"identifiers\":[{\"type\":\"dns\",\"value\":\"game.example\"}]}"},
    };
    for (const Case& k : cases) {
        // Placed unescaped into the account request, this contact would close its string and add
        // text of its own to the request.
        AcmeRig rig(k.domain, "mailto:ops@example.com\",\"x\":\"injected");
        ASSERT_NE(rig.c, nullptr);
        std::string directory =
            "{\"newNonce\":\"https://ca/nonce\",\"newAccount\":\"https://ca/acct\",\"newOrder\":\"https://ca/order\"";
        // The directory text is still an open object here; its closing brace is added in the call
        // below, after the optional meta member.
        if (k.shortlived) directory += ",\"meta\":{\"profiles\":{\"classic\":\"c\",\"shortlived\":\"s\"}}";
        rig.to_order(directory + "}");
        auto& seen = net_acme_seen();
        ASSERT_EQ(seen.size(), 4u);
        EXPECT_EQ(seen[1].method, (i32)OS_HTTP_HEAD);
        // The account request: the contact stays one string, its quotes escaped.
        EXPECT_EQ(
            net_acme_payload(seen[2]),
            "{\"termsOfServiceAgreed\":true,\"contact\":[\"mailto:ops@example.com\\\",\\\"x\\\":\\\"injected\"]}");
        // The authority does not know the account yet, so this request carries the whole public
        // key. Once the account has a URL, requests name that URL instead, as the order does
        // below.
        EXPECT_NE(net_acme_protected(seen[2]).find("\"jwk\":{\"crv\""), std::string::npos);
        EXPECT_EQ(net_acme_payload(seen[3]), k.order) << k.domain;
        EXPECT_NE(net_acme_protected(seen[3]).find("\"kid\":\"https://ca/acct/1\""), std::string::npos);
    }
    // A domain is not escaped but refused outright, so no manager exists and no request is made
    // for it.
    AcmeRig bad("x\"}],\"evil\":[{\"a");
    EXPECT_EQ(bad.c, nullptr);
}

TEST(NetAcme, three_bad_nonces_are_retried_and_the_fourth_fails_the_run) {
    AcmeRig rig;
    ASSERT_NE(rig.c, nullptr);
    rig.to_order();
    std::string bad = "{\"type\":\"urn:ietf:params:acme:error:badNonce\",\"detail\":\"stale\"}";
    for (u32 i = 0; i < 3; i++) {
        rig.answer(400, bad);
        // Four requests came before, so the counts are 5, 6 and 7: each refusal leads to exactly
        // one new request, which goes straight to the order URL without an update or a wait.
        ASSERT_EQ(net_acme_seen().size(), 5u + i);
        EXPECT_EQ(net_acme_seen().back().url, "https://ca/order");
        // Index 3 is the first order request. Only the payload is compared, since the protected
        // part carries the nonce.
        EXPECT_EQ(net_acme_payload(net_acme_seen().back()), net_acme_payload(net_acme_seen()[3]));
    }
    // Capturing starts after the three retries, so the last line seen is the one the fourth
    // refusal writes.
    TestLogCapture log;
    rig.answer(400, bad);
    // Still 4 + 3: the fourth refusal sends nothing and ends the run with the first backoff of 30
    // seconds.
    EXPECT_EQ(net_acme_seen().size(), 7u);
    EXPECT_EQ(log.last(), "net cert: ACME: urn:ietf:params:acme:error:badNonce (HTTP 400): stale");
    EXPECT_EQ(rig.a()->state, NET_ACME_IDLE);
    EXPECT_EQ(rig.a()->backoff, 30u);
    EXPECT_EQ(rig.c->acme_failures, 1u);
}

// A pending authorization leads to the challenge; polls wait by Retry-After; the order is
// finalized with a CSR of the key ordered.
TEST(NetAcme, authorization_polls_wait_by_retry_after) {
    AcmeRig rig;
    ASSERT_NE(rig.c, nullptr);
    rig.to_order();
    // The order's URL comes from the Location, while its finalize and authorization URLs come from
    // the body. The client asks for the authorization at once.
    rig.answer(201, "{\"status\":\"pending\",\"finalize\":\"https://ca/fin\",\"authorizations\":[\"https://ca/az/1\"]}",
               "https://ca/o/1");
    EXPECT_EQ(net_acme_seen().back().url, "https://ca/az/1");
    // dns-01 is listed first on purpose: the client has to choose the challenge by its type and
    // not by its place.
    rig.answer(200,
               "{\"status\":\"pending\",\"challenges\":[{\"type\":\"dns-01\",\"url\":\"https://ca/c/0\",\"token\":"
               "\"t0\"},{\"type\":\"http-01\",\"url\":\"https://ca/c/1\",\"token\":\"tok_en-1_abcdefghijklmnop\"}]}");
    EXPECT_EQ(net_acme_seen().back().url, "https://ca/c/1");
    // An empty object tells the authority to start validating. The polls further down send an
    // empty payload instead, which only reads the resource.
    EXPECT_EQ(net_acme_payload(net_acme_seen().back()), "{}");
    // The text the responder has to serve for this token: the token, a dot and the thumbprint of
    // the account key.
    EXPECT_EQ(std::string(rig.a()->key_authorization), std::string("tok_en-1_abcdefghijklmnop.") + rig.a()->thumbprint);
    rig.answer(200, "{\"status\":\"pending\"}");
    // Idle also covers waiting between two polls. What tells this apart from a finished run is
    // wait_until, here one second on.
    EXPECT_EQ(rig.a()->state, NET_ACME_IDLE);
    EXPECT_EQ(rig.a()->wait_until, rig.a()->now + 1000000);

    // The wait is kept between 1 and 60 seconds: 0 becomes 1, 120 becomes 60, and 7 stays. The
    // date form is not interpreted and gives the same 2 seconds as no header at all.
    struct Case {
        const char* retry_after;
        u64 wait_s;
    } cases[] = {{"0", 1}, {"120", 60}, {"7", 7}, {"Wed, 21 Oct 2026 07:28:00 GMT", 2}, {nullptr, 2}};
    u64 now = ACME_NOW_US;
    for (const Case& k : cases) {
        // 100 seconds on is beyond the longest wait of 60, so the update is due whatever the row
        // before asked for.
        now += 100000000;
        size_t before = net_acme_seen().size();
        net_cert_update(rig.c, now, ACME_NOW_S);
        ASSERT_EQ(net_acme_seen().size(), before + 1);
        EXPECT_EQ(net_acme_seen().back().url, "https://ca/az/1") << "the same authorization is polled";
        EXPECT_EQ(net_acme_payload(net_acme_seen().back()), "");
        rig.answer(200, "{\"status\":\"pending\"}", nullptr, k.retry_after);
        EXPECT_EQ(rig.a()->wait_until, now + k.wait_s * 1000000) << (k.retry_after ? k.retry_after : "none");
    }
    now += 100000000;
    net_cert_update(rig.c, now, ACME_NOW_S);
    // One valid authorization is enough to go on: the same answer starts the finalize request,
    // with no update needed.
    rig.answer(200, "{\"status\":\"valid\"}");
    ASSERT_EQ(rig.a()->state, NET_ACME_FINALIZE);
    // The CSR travels as base64url of its binary form. The domain stands in it as plain bytes, so
    // a text search finds it.
    std::string csr = net_acme_unb64url(net_acme_member(net_acme_payload(net_acme_seen().back()), "csr"));
    EXPECT_GT(csr.size(), 100u);
    EXPECT_NE(csr.find("game.example"), std::string::npos);
}

TEST(NetAcme, refused_answers_fail_with_their_reason_and_back_off) {
    struct Case {
        const char* what;
        // Handed in one after another; each but the last must bring the client to the request that
        // the next one answers.
        std::vector<std::pair<i32, std::string>> answers;  // after to_order
        // Null marks the one row whose order answer comes without a Location. The message for that
        // case is filled in where the log is compared.
        const char* error;
    } cases[] = {
        {"no order URL", {{201, "{\"finalize\":\"f\",\"authorizations\":[\"a\"]}"}}, nullptr},
        {"no http-01",
         {{201, "{\"finalize\":\"f\",\"authorizations\":[\"a\"]}"},
          {200, "{\"status\":\"pending\",\"challenges\":[{\"type\":\"dns-01\",\"url\":\"u\",\"token\":\"t\"}]}"}},
         "net cert: ACME: no http-01 challenge offered"},
        {"token outside base64url",
         {{201, "{\"finalize\":\"f\",\"authorizations\":[\"a\"]}"},
          {200, "{\"status\":\"pending\",\"challenges\":[{\"type\":\"http-01\",\"url\":\"u\",\"token\":\"../x\"}]}"}},
         "net cert: ACME: the challenge token is not base64url"},
        {"empty token",
         {{201, "{\"finalize\":\"f\",\"authorizations\":[\"a\"]}"},
          {200, "{\"status\":\"pending\",\"challenges\":[{\"type\":\"http-01\",\"url\":\"u\",\"token\":\"\"}]}"}},
         "net cert: ACME: the challenge token is shorter than 22 characters"},
        {"token of 21 characters",
         {{201, "{\"finalize\":\"f\",\"authorizations\":[\"a\"]}"},
          {200,
           "{\"status\":\"pending\",\"challenges\":[{\"type\":\"http-01\",\"url\":\"u\",\"token\":"
           "\"abcdefghij-_KLMNOPQRS\"}]}"}},
         "net cert: ACME: the challenge token is shorter than 22 characters"},
        {"invalid authorization",
         {{201, "{\"finalize\":\"f\",\"authorizations\":[\"a\"]}"}, {200, "{\"status\":\"invalid\"}"}},
         "net cert: ACME: the authorization failed"},
        {"problem with a detail on two lines",
         {{403, "{\"type\":\"urn:ietf:params:acme:error:unauthorized\",\"detail\":\"no\\nway\"}"}},
         "net cert: ACME: urn:ietf:params:acme:error:unauthorized (HTTP 403): no way"},
        {"problem without a type", {{500, "not json"}}, "net cert: ACME: error (HTTP 500): "},
    };
    for (const Case& k : cases) {
        AcmeRig rig;
        ASSERT_NE(rig.c, nullptr);
        rig.to_order();
        TestLogCapture log;
        for (size_t i = 0; i < k.answers.size(); i++) {
            // The order URL is sent with the first answer only. A row with a null error leaves it
            // out, and that is the whole reason its order is refused.
            rig.answer(k.answers[i].first, k.answers[i].second, i == 0 && k.error ? "https://ca/o/1" : nullptr);
        }
        // The token ../x is also too short, yet its message is about base64url, so the characters
        // are checked before the length. A line break in a detail is logged as a space, which
        // keeps the message on one line, and a body that is not JSON leaves the detail empty.
        EXPECT_EQ(log.last(), k.error ? k.error : "net cert: ACME: the order lacks its URL, finalize or authorizations")
            << k.what;
        EXPECT_EQ(rig.a()->state, NET_ACME_IDLE) << k.what;
        // No failure may leave the challenge listener open, as it would keep the port until the
        // next run.
        EXPECT_EQ(rig.a()->http01, nullptr) << k.what;
    }
    // Backoffs double up to an hour.
    AcmeRig rig;
    ASSERT_NE(rig.c, nullptr);
    std::vector<u32> backoffs;
    for (int i = 0; i < 9; i++) {
        // Called directly with no run in between, so only the backoff moves: 1920 doubled would be
        // 3840, which is cut to 3600 and stays there.
        net_acme_fail(rig.c, "ACME: test");
        backoffs.push_back(rig.a()->backoff);
    }
    EXPECT_EQ(backoffs, (std::vector<u32>{30, 60, 120, 240, 480, 960, 1920, 3600, 3600}));
    // A directory without its URLs is fetched again by the next run.
    AcmeRig dir;
    ASSERT_NE(dir.c, nullptr);
    net_cert_update(dir.c, ACME_NOW_US, ACME_NOW_S);
    // newOrder is missing. The client must not keep such a directory as complete, or the next run
    // would have no URL to order from.
    dir.answer(200, "{\"newNonce\":\"n\",\"newAccount\":\"a\"}");
    EXPECT_EQ(dir.a()->new_order, nullptr);
    EXPECT_EQ(dir.c->acme_failures, 1u);
    // 31 seconds is just past the first backoff of 30, so this update starts a new run.
    net_cert_update(dir.c, ACME_NOW_US + 31000000, ACME_NOW_S);
    EXPECT_EQ(net_acme_seen().back().url, "https://ca.example/dir");
}

// The directory is reached over https: a plain-http URL in an answer would carry the signed
// requests and the issued chain past anyone on the path, so the run stops before asking it.
TEST(NetAcme, plain_http_urls_from_an_https_authority_are_not_followed) {
    const std::string directory_http =
        "{\"newNonce\":\"http://ca/nonce\",\"newAccount\":\"https://ca/acct\",\"newOrder\":\"https://ca/order\"}";
    const std::string order = "{\"finalize\":\"https://ca/fin\",\"authorizations\":[\"https://ca/az/1\"]}";
    const std::string challenge_http =
        "{\"status\":\"pending\",\"challenges\":[{\"type\":\"http-01\",\"url\":\"http://ca/c/"
        "1\",\"token\":\"t1-abcdefghijklmnopqrstu\"}]}";
    struct Case {
        const char* what;
        // True feeds only the directory with the plain URL in it. to_order() cannot serve this
        // row, because the nonce answer it gives would have no request to belong to.
        bool directory_only;
        std::vector<std::string> answers;  // after the account, each answered with 200 or 201
    } cases[] = {
        {"newNonce in the directory", true, {}},
        {"an authorization of the order",
         false,
         {"{\"finalize\":\"https://ca/fin\",\"authorizations\":[\"http://ca/az/1\"]}"}},
        {"the challenge", false, {order, challenge_http}},
        {"the finalize URL",
         false,
         {"{\"finalize\":\"http://ca/fin\",\"authorizations\":[\"https://ca/az/1\"]}", "{\"status\":\"valid\"}"}},
    };
    for (const Case& k : cases) {
        AcmeRig rig;
        ASSERT_NE(rig.c, nullptr);
        if (k.directory_only) {
            net_cert_update(rig.c, ACME_NOW_US, ACME_NOW_S);
            rig.answer(200, directory_http);
        } else {
            rig.to_order();
            // Stops as soon as the client is idle, since an answer after the run has ended would
            // belong to no request. The first answer is the order's, so it alone has status 201
            // and a Location.
            for (size_t i = 0; i < k.answers.size() && rig.a()->state != NET_ACME_IDLE; i++)
                rig.answer(i == 0 ? 201 : 200, k.answers[i], i == 0 ? "https://ca/o/1" : nullptr);
        }
        // Looks at every request of the rig, not just the last one, so a plain URL asked for and
        // then given up would show too.
        for (const NetAcmeSeen& seen : net_acme_seen())
            EXPECT_EQ(seen.url.rfind("https://", 0), 0u) << k.what << ": " << seen.url;
        EXPECT_EQ(rig.a()->state, NET_ACME_IDLE) << k.what;
        // Exactly one failure: the run is ended, and not quietly continued or counted twice.
        EXPECT_EQ(rig.c->acme_failures, 1u) << k.what;
    }
}

// After a failed run the client goes back to polling the authorization only when the authority
// took its challenge: an authorization whose challenge was never started stays pending forever,
// and polling it would keep the client from ever ordering again.
TEST(NetAcme, a_run_resumes_by_polling_only_an_authorization_whose_challenge_was_taken) {
    std::string bad = "{\"type\":\"urn:ietf:params:acme:error:badNonce\"}";
    struct Case {
        const char* what;
        // With 0 the four refusals hit the authorization request, with 1 the challenge request,
        // with 2 the first poll. Only in the last case has the authority accepted the challenge.
        u32 answered;  // answers before the failure: 0 fails the authorization fetch, 2 the first poll
        const char* next_url;
    } cases[] = {
        {"fetching the authorization", 0, "https://ca/nonce"},
        {"posting the challenge", 1, "https://ca/nonce"},
        {"polling the authorization", 2, "https://ca/az/1"},
    };
    for (const Case& k : cases) {
        AcmeRig rig;
        ASSERT_NE(rig.c, nullptr);
        rig.to_order();
        rig.answer(201, "{\"finalize\":\"https://ca/fin\",\"authorizations\":[\"https://ca/az/1\"]}", "https://ca/o/1");
        if (k.answered >= 1) {
            rig.answer(200,
                       "{\"status\":\"pending\",\"challenges\":[{\"type\":\"http-01\",\"url\":"
                       "\"https://ca/c/1\",\"token\":\"t1-abcdefghijklmnopqrstu\"}]}");
        }
        if (k.answered >= 2) {
            rig.answer(200, "{}");
            // Waiting out the pause after the challenge turns the idle client into one with a poll
            // in flight.
            net_cert_update(rig.c, rig.a()->wait_until, ACME_NOW_S);
            ASSERT_EQ(rig.a()->state, NET_ACME_AUTHORIZATION_POLL);
        }
        // Three badNonce answers are retried and the fourth ends the run, so this fails whichever
        // request is in flight.
        for (u32 i = 0; i < 4; i++) rig.answer(400, bad);
        ASSERT_EQ(rig.a()->state, NET_ACME_IDLE) << k.what;
        // After a failure wait_until is the end of the backoff, so the next run starts here.
        // Directory and account are still known, which is why a new order begins with the nonce
        // and not with the directory.
        net_cert_update(rig.c, rig.a()->wait_until, ACME_NOW_S);
        EXPECT_EQ(net_acme_seen().back().url, k.next_url) << k.what;
    }
}

// When the authority itself ends an order (an authorization or the order turns invalid, a valid
// order without its certificate, polls that run out), the next run orders anew: it used to poll
// the dead order again after every backoff and never order again.
TEST(NetAcme, an_order_the_authority_ended_is_not_polled_again) {
    const std::string order = "{\"finalize\":\"https://ca/fin\",\"authorizations\":[\"https://ca/az/1\"]}";
    const std::string pending =
        "{\"status\":\"pending\",\"challenges\":[{\"type\":\"http-01\",\"url\":\"https://ca/c/"
        "1\",\"token\":\"t1-abcdefghijklmnopqrstu\"}]}";
    // From the order to the failure; the client is left idle after a failed run.
    auto to_authorization_poll = [&](AcmeRig& rig) {
        rig.answer(201, order, "https://ca/o/1");
        rig.answer(200, pending);
        rig.answer(200, "{}");
        net_cert_update(rig.c, rig.a()->wait_until, ACME_NOW_S);
        ASSERT_EQ(rig.a()->state, NET_ACME_AUTHORIZATION_POLL);
    };
    // A valid authorization leads straight to finalize. The processing answer to finalize then
    // puts the client to waiting, and the update at wait_until sends the first poll of the order.
    auto to_order_poll = [&](AcmeRig& rig) {
        rig.answer(201, order, "https://ca/o/1");
        rig.answer(200, "{\"status\":\"valid\"}");
        rig.answer(200, "{\"status\":\"processing\"}");
        net_cert_update(rig.c, rig.a()->wait_until, ACME_NOW_S);
        ASSERT_EQ(rig.a()->state, NET_ACME_ORDER_POLL);
    };
    struct Case {
        const char* what;
        // The lambdas capture the helpers and texts above by reference, so the table must not
        // outlive this test's body.
        std::function<void(AcmeRig&)> run;
    } cases[] = {
        {"invalid authorization on a poll",
         [&](AcmeRig& rig) {
             to_authorization_poll(rig);
             rig.answer(200, "{\"status\":\"invalid\"}");
         }},
        {"authorization pending past the polls",
         [&](AcmeRig& rig) {
             to_authorization_poll(rig);
             // The first poll is already in flight, so NET_ACME_POLLS_MAX pending answers each
             // lead to another poll and the one after them ends the run.
             for (u32 i = 0; i <= NET_ACME_POLLS_MAX; i++) {
                 rig.answer(200, "{\"status\":\"pending\"}");
                 // Left out after the last answer: that one fails the run, and an update at
                 // wait_until would already start the next, hiding the idle state checked below.
                 if (i < NET_ACME_POLLS_MAX) net_cert_update(rig.c, rig.a()->wait_until, ACME_NOW_S);
             }
         }},
        {"invalid order on a poll",
         [&](AcmeRig& rig) {
             to_order_poll(rig);
             rig.answer(200, "{\"status\":\"invalid\"}");
         }},
        {"valid order without a certificate URL",
         [&](AcmeRig& rig) {
             to_order_poll(rig);
             rig.answer(200, "{\"status\":\"valid\"}");
         }},
    };
    for (const Case& k : cases) {
        AcmeRig rig;
        ASSERT_NE(rig.c, nullptr);
        rig.to_order();
        k.run(rig);
        ASSERT_EQ(rig.a()->state, NET_ACME_IDLE) << k.what;
        EXPECT_EQ(rig.c->acme_failures, 1u) << k.what;
        net_cert_update(rig.c, rig.a()->wait_until, ACME_NOW_S);
        // A request for a nonce is the start of a new order. Polling the ended order would show
        // its own URL or the authorization's here.
        EXPECT_EQ(net_acme_seen().back().url, "https://ca/nonce") << k.what;
    }
}

// However long an authority keeps answering badly, the client's memory stays bounded: directory
// URLs are replaced in place, and each step's texts are dropped at the next step.
TEST(NetAcme, bad_answers_repeated_for_ever_do_not_grow_the_client) {
    AcmeRig rig;
    ASSERT_NE(rig.c, nullptr);
    std::string url(3000, 'u');
    // newOrder is left out, so each run reads two 3000-byte URLs and then fails at the directory,
    // which makes the next run fetch it again.
    std::string directory = "{\"newNonce\":\"" + url + "\",\"newAccount\":\"" + url + "\"}";
    // About 304,000 bytes an answer: over the 400 runs below, more than 120 MB would pile up if
    // the texts of a run were kept.
    std::string problem =
        "{\"type\":\"" + std::string(4000, 't') + "\",\"detail\":\"" + std::string(300000, 'd') + "\"}";
    u64 now = ACME_NOW_US;
    for (u32 i = 0; i < 400; i++) {
        // 4000 seconds a round, where the backoff never exceeds 3600, so each update does start a
        // run.
        now += 4000000000ull;  // past any backoff
        net_cert_update(rig.c, now, ACME_NOW_S);
        ASSERT_EQ(net_acme_seen().back().url, "https://ca.example/dir");
        rig.answer(200, directory);
    }
    EXPECT_EQ(rig.c->acme_failures, 400u);
    // Problems at the account step, long texts included, run after run.
    for (u32 i = 0; i < 400; i++) {
        now += 4000000000ull;
        net_cert_update(rig.c, now, ACME_NOW_S);
        // True in the first round only. Once the directory is complete it is kept, and later runs
        // begin with the nonce.
        if (net_acme_seen().back().url == "https://ca.example/dir") {
            rig.answer(200,
                       "{\"newNonce\":\"https://ca/nonce\",\"newAccount\":\"https://ca/acct\",\"newOrder\":"
                       "\"https://ca/order\"}");
        }
        strcpy(rig.a()->nonce, "n");
        rig.answer(200, "");
        // The account is refused every time, so there is never an account URL and each run comes
        // back to this step.
        ASSERT_EQ(rig.a()->state, NET_ACME_ACCOUNT);
        rig.answer(400, problem);
        ASSERT_EQ(rig.a()->state, NET_ACME_IDLE);
    }
    // The type is quoted, cut with the rest to the 159 bytes of the last error.
    EXPECT_EQ(std::string(rig.c->last_error), "ACME: " + std::string(NET_CERT_ERROR_MAX - 6, 't'));
}

// One request through a plain TCP connection to the responder; the answer it got.
std::string http01_ask(AcmeRig& rig, u16 port, const std::string& request) {
    OsTcpConn* conn = os_tcp_connect("127.0.0.1", port, 0);
    EXPECT_NE(conn, nullptr);
    std::string answer;
    bool sent = false;
    i32 closed = 0;
    // The time stays the same for the whole exchange, so the responder's time limit cannot end it,
    // however slow the machine is.
    u64 now = rig.a()->now;
    for (u32 spins = 0; spins < 200000 && !closed; spins++) {
        // The connection opens in the background. The request goes out once, on the first turn
        // that finds it open and accepts the send.
        if (!sent && os_tcp_state(conn) == OS_TCP_OPEN) sent = os_tcp_send(conn, request.data(), (u32)request.size());
        net_acme_http01_serve(rig.c, now);
        char buf[4096];
        u32 n = os_tcp_recv(conn, buf, sizeof buf, &closed);
        // Added before the loop looks at closed, so bytes that arrive together with the end of the
        // connection are not lost.
        answer.append(buf, n);
        // A reset connection never reports a normal end; without this the loop would spin through
        // all its turns.
        if (os_tcp_state(conn) == OS_TCP_FAILED) break;
        usleep(100);
    }
    os_tcp_close(conn);
    return answer;
}

TEST(NetAcme, http01_responder_answers_the_current_token_only) {
    AcmeRig rig;
    ASSERT_NE(rig.c, nullptr);
    NetAcme* a = rig.a();
    // Port 0 lets the system choose, and the port is read back below. The listener and the token
    // are set by hand, so no order has to be run.
    a->http01 = os_tcp_listen_plain("127.0.0.1", 0);
    ASSERT_NE(a->http01, nullptr);
    u16 port = os_tcp_listen_port(a->http01);
    a->token = (char*)"tok-1";
    a->key_authorization = (char*)"tok-1.thumb";
    // Compared byte for byte, the space before the first line break included. The length 11 is
    // tok-1, the dot and thumb: 5 + 1 + 5.
    std::string ok =
        "HTTP/1.1 200 OK \r\nContent-Type: text/plain\r\nContent-Length: 11\r\nConnection: close\r\n\r\n"
        "tok-1.thumb";
    std::string missing =
        "HTTP/1.1 404 Not Found \r\nContent-Type: text/plain\r\nContent-Length: 0\r\nConnection: "
        "close\r\n\r\n";
    // The near misses matter most: tok-1x is longer than the token and tok only its beginning, so
    // the token must match as a whole. The same path with POST gets a 404 too.
    struct Case {
        std::string request;
        const std::string* answer;
    } cases[] = {
        {"GET /.well-known/acme-challenge/tok-1 HTTP/1.1\r\nHost: x\r\n\r\n", &ok},
        {"GET /.well-known/acme-challenge/tok-2 HTTP/1.1\r\nHost: x\r\n\r\n", &missing},
        {"GET /.well-known/acme-challenge/tok-1x HTTP/1.1\r\n\r\n", &missing},
        {"GET /.well-known/acme-challenge/tok HTTP/1.1\r\n\r\n", &missing},
        {"GET /other/tok-1 HTTP/1.1\r\n\r\n", &missing},
        {"POST /.well-known/acme-challenge/tok-1 HTTP/1.1\r\n\r\n", &missing},
    };
    for (const Case& k : cases) EXPECT_EQ(http01_ask(rig, port, k.request), *k.answer) << k.request;
    // A request that never ends its headers within 2048 bytes is closed unanswered.
    EXPECT_EQ(http01_ask(rig, port, "GET /" + std::string(3000, 'a')), "");
    // A long token gets its whole key authorization, as many bytes as Content-Length says.
    std::string long_token(900, 'k'), long_authorization = long_token + "." + std::string(43, 'T');
    a->token = long_token.data();
    a->key_authorization = long_authorization.data();
    EXPECT_EQ(http01_ask(rig, port, "GET /.well-known/acme-challenge/" + long_token + " HTTP/1.1\r\n\r\n"),
              "HTTP/1.1 200 OK \r\nContent-Type: text/plain\r\nContent-Length: " +
                  std::to_string(long_authorization.size()) + "\r\nConnection: close\r\n\r\n" + long_authorization);
    // These strings are local and are destroyed before the rig, so its destructor would otherwise
    // see pointers to freed memory.
    a->token = nullptr;
    a->key_authorization = nullptr;
}

TEST(NetAcme, http01_responder_holds_sixteen_connections_for_ten_seconds) {
    AcmeRig rig;
    ASSERT_NE(rig.c, nullptr);
    NetAcme* a = rig.a();
    a->http01 = os_tcp_listen_plain("127.0.0.1", 0);
    ASSERT_NE(a->http01, nullptr);
    u16 port = os_tcp_listen_port(a->http01);
    std::vector<OsTcpConn*> conns;
    // Counts the slots that hold a connection; each comparison adds 0 or 1.
    auto busy = [&] {
        u32 n = 0;
        for (const NetAcmeSlot& s : a->slots) n += s.conn != nullptr;
        return n;
    };
    u64 now = ACME_NOW_US;
    for (u32 i = 0; i < 17; i++) {
        conns.push_back(os_tcp_connect("127.0.0.1", port, 0));
        // Waits until this connection has its slot before making the next, so the first sixteen
        // are surely the ones held. For the seventeenth the condition is already met, and the loop
        // after this one serves it.
        for (u32 spins = 0; spins < 100000 && busy() < (i < 16 ? i + 1 : 16u); spins++) {
            net_acme_http01_serve(rig.c, now);
            usleep(50);
        }
    }
    // The seventeenth is closed at once: its client sees the end.
    i32 closed = 0;
    char buf[8];
    // Depending on timing the client sees a normal end or a failed connection, and either counts
    // as refused.
    for (u32 spins = 0; spins < 100000 && !closed && os_tcp_state(conns[16]) != OS_TCP_FAILED; spins++) {
        net_acme_http01_serve(rig.c, now);
        os_tcp_recv(conns[16], buf, sizeof buf, &closed);
        usleep(50);
    }
    EXPECT_TRUE(closed || os_tcp_state(conns[16]) == OS_TCP_FAILED);
    EXPECT_EQ(busy(), 16u);
    // The sixteen were taken in at now. The limit is exclusive: after exactly 10,000,000
    // microseconds they are still held, and one microsecond later all are dropped, though none has
    // sent a byte.
    net_acme_http01_serve(rig.c, now + 10000000);
    EXPECT_EQ(busy(), 16u) << "closed at 10 s exactly";
    net_acme_http01_serve(rig.c, now + 10000001);
    EXPECT_EQ(busy(), 0u);
    for (OsTcpConn* c : conns) os_tcp_close(c);
}

// A stored certificate (notBefore T, notAfter T + 90 days) is served at once and renewed at
// T + 60 days; before that no request is made. A certificate past its renewal runs at once.
// Runs an order of the rig to its certificate and answers with a chain openssl makes for the
// ordered key (kept as <name>.pem in the state folder; make_chain writes it from <name>.key, a
// self-signed certificate when it is null); false when the run did not get there.
bool acme_issue_run(AcmeRig& rig, const std::string& name, u64 now_us,
                    const std::function<bool(const std::string& base)>& make_chain = nullptr) {
    net_cert_update(rig.c, now_us, ACME_NOW_S);
    // True only on a client's first run. A renewal already has the directory and the account, so
    // it goes from the nonce straight to the order, and the account answer below is skipped as
    // well.
    if (rig.a()->state == NET_ACME_DIRECTORY) {
        rig.answer(200,
                   "{\"newNonce\":\"https://ca/nonce\",\"newAccount\":\"https://ca/acct\",\"newOrder\":"
                   "\"https://ca/order\"}");
    }
    strcpy(rig.a()->nonce, "n1");
    rig.answer(200, "");
    if (rig.a()->state == NET_ACME_ACCOUNT) rig.answer(201, "{}", "https://ca/acct/1");
    rig.answer(201, "{\"finalize\":\"https://ca/fin\",\"authorizations\":[\"https://ca/az/1\"]}", "https://ca/o/1");
    // The authorization is valid from the start, so no challenge, listener or poll takes part in
    // these runs.
    rig.answer(200, "{\"status\":\"valid\"}");
    if (rig.a()->state != NET_ACME_FINALIZE) return false;
    rig.answer(200, "{\"status\":\"valid\",\"certificate\":\"https://ca/cert/1\"}");
    if (rig.a()->state != NET_ACME_CERTIFICATE) return false;
    // The client makes a new key for each order and the chain has to carry that key, so it is
    // written out for openssl to use.
    if (!net_acme_save_key(rig.c, (name + ".key").c_str(), rig.a()->certificate_key)) return false;
    std::string base = rig.state + "/" + name;
    if (make_chain ? !make_chain(base)
                   : !net_cert_sh("openssl req -x509 -key " + base + ".key -days 90 -subj /CN=game.example -out " +
                                  base + ".pem"))
        return false;
    std::ifstream in(base + ".pem", std::ios::binary);
    std::string chain((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // True says only that a chain was handed in. Whether it was accepted shows in acme_issued and
    // acme_failures, which callers check themselves.
    rig.answer(200, chain);
    return true;
}

// A renewal whose files cannot all be written keeps the stored key and chain a pair: the next
// start still serves the certificate issued before.
TEST(NetAcme, a_renewal_that_cannot_save_its_chain_keeps_the_stored_pair) {
    AcmeRig rig;
    ASSERT_NE(rig.c, nullptr);
    ASSERT_TRUE(acme_issue_run(rig, "first", ACME_NOW_US));
    ASSERT_EQ(rig.c->acme_issued, 1u);
    const std::string first_fingerprint = net_cert_openssl_fingerprint(rig.state + "/first.pem");
    ASSERT_EQ(net_cert_openssl_fingerprint(rig.state + "/cert.pem"), first_fingerprint);
    // The chain's temporary file cannot be made: a folder holds its name.
    ASSERT_TRUE(net_cert_sh("mkdir " + rig.state + "/cert.pem.tmp"));
    // wait_until is now the renewal time, so this run is a renewal with a second key and a second
    // chain.
    ASSERT_TRUE(acme_issue_run(rig, "second", rig.a()->wait_until));
    // The counter stays at the first certificate, and the failed save counts as a failed run.
    EXPECT_EQ(rig.c->acme_issued, 1u);
    EXPECT_EQ(rig.c->acme_failures, 1u);

    TestArena arena;
    NetCertDesc d = {};
    d.mode = NET_CERT_ACME;
    d.domain = "game.example";
    d.directory_url = "https://ca.example/dir";
    d.state_dir = rig.state.c_str();
    // A second manager on the same folder stands for the restart. It is never updated, so it makes
    // no requests.
    NetCert* again = net_cert_create(&d, arena.get(), ACME_NOW_US, ACME_NOW_S);
    ASSERT_NE(again, nullptr);
    u8 fp[32] = {};
    EXPECT_EQ(net_cert_fingerprints(again, fp, 1), 1u);
    // Creation has to load the old chain with the old key. Had the new key replaced cert.key
    // before the chain failed, the two would no longer belong together.
    EXPECT_EQ(net_cert_hex(fp, 32), first_fingerprint);
    net_cert_destroy(again);
}

// Each certificate of the issued chain must be signed by the next one: a leaf signed by another
// key than the intermediate sent with it, or the chain's certificates out of order, is refused
// before anything is saved; the last one (the authority's root or intermediate) is not checked.
TEST(NetAcme, an_issued_chain_is_saved_only_when_each_certificate_is_signed_by_the_next) {
    NetCertTempDir ca;
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ";
    // root -> intermediate, and a stranger with the intermediate's name but a key of its own.
    ASSERT_TRUE(net_cert_sh("openssl req -x509 " + ec + (ca / "root.key") + " -days 3 -subj /CN=root -out " +
                            (ca / "root.pem")));
    // Both carry the subject "intermediate" and both are signed by the root; only their keys
    // differ. Comparing names cannot tell them apart, so just a check of the signatures can.
    for (const char* name : {"int", "stranger"}) {
        std::string base = ca / name;
        ASSERT_TRUE(net_cert_sh("openssl req -new " + ec + base + ".key -subj /CN=intermediate -out " + base + ".csr"));
        ASSERT_TRUE(net_cert_sh("openssl x509 -req -in " + base + ".csr -CA " + (ca / "root.pem") + " -CAkey " +
                                (ca / "root.key") + " -days 3 -out " + base + ".pem"));
    }
    struct Case {
        const char* what;
        const char* signer;              // of the leaf
        // With int.pem and stranger.pem the leaf passes, but int.pem was signed by the root and
        // not by the stranger after it, so certificate 1 is named. With the root first, the leaf
        // already fails as certificate 0.
        std::vector<std::string> chain;  // after the leaf
        const char* error;               // null: issued
    } cases[] = {
        {"leaf, intermediate", "int", {"int.pem"}, nullptr},
        {"leaf, intermediate, root", "int", {"int.pem", "root.pem"}, nullptr},
        {"leaf signed by another key",
         "stranger",
         {"int.pem", "root.pem"},
         "net cert: ACME: the issued chain does not verify: certificate 0 is not signed by the next"},
        {"root before the intermediate",
         "int",
         {"root.pem", "int.pem"},
         "net cert: ACME: the issued chain does not verify: certificate 0 is not signed by the next"},
        {"intermediate signed by another",
         "int",
         {"int.pem", "stranger.pem"},
         "net cert: ACME: the issued chain does not verify: certificate 1 is not signed by the next"},
    };
    for (const Case& k : cases) {
        AcmeRig rig;
        ASSERT_NE(rig.c, nullptr);
        TestLogCapture log;
        ASSERT_TRUE(acme_issue_run(rig, "issued", ACME_NOW_US, [&](const std::string& base) {
            // The leaf is made for the key the client ordered with, so a refusal comes from the
            // signatures and not from a foreign key.
            if (!net_cert_sh("openssl req -new -key " + base + ".key -subj /CN=game.example -out " + base + ".csr") ||
                !net_cert_sh("openssl x509 -req -in " + base + ".csr -CA " + (ca / k.signer) + ".pem -CAkey " +
                             (ca / k.signer) + ".key -days 90 -out " + base + ".leaf"))
                return false;
            std::string chain = quic_test_read_file(base + ".leaf");
            for (const std::string& next : k.chain) chain += quic_test_read_file(ca / next);
            net_cert_write(base + ".pem", chain);
            return true;
        })) << k.what;
        EXPECT_EQ(rig.c->acme_issued, k.error ? 0u : 1u) << k.what;
        // On a refusal cert.pem must not exist at all: the chain is checked before it is written.
        EXPECT_EQ(access((rig.state + "/cert.pem").c_str(), F_OK) == 0, !k.error) << k.what;
        if (k.error) {
            EXPECT_EQ(log.last(), k.error) << k.what;
            EXPECT_EQ(rig.c->current, nullptr) << k.what;
        } else {
            ASSERT_NE(rig.c->current, nullptr) << k.what;
            // The leaf and all certificates after it are kept, the root included where it was
            // sent.
            EXPECT_EQ(rig.c->current->chain_count, 1 + k.chain.size()) << k.what;
        }
    }
}

TEST(NetAcme, a_stored_certificate_is_served_at_once_and_renewed_two_thirds_in) {
    NetCertTempDir dir;
    std::string state = dir / "state";
    ASSERT_TRUE(net_cert_sh("mkdir -p " + state));
    ASSERT_TRUE(net_cert_sh("openssl ecparam -genkey -name prime256v1 -noout -out " + state + "/cert.key"));
    ASSERT_TRUE(net_cert_sh("openssl req -x509 -key " + state + "/cert.key -days 90 -subj /CN=game.example -out " +
                            state + "/cert.pem"));
    TestArena arena;
    const u64 now_s = os_unix_time_ms() / 1000;  // openssl dates the certificate by the real clock
    // 0 selects the default point, two thirds of the lifetime. 100 days is longer than the 90 the
    // certificate lives, which puts the renewal 10 days before notBefore, so it is due from the
    // start.
    for (u32 renew_before : {0u, 100u * 86400}) {
        NetCertDesc d = {};
        d.mode = NET_CERT_ACME;
        d.domain = "game.example";
        d.directory_url = "https://ca.example/dir";
        d.state_dir = state.c_str();
        d.renew_before_s = renew_before;
        NetCert* c = net_cert_create(&d, arena.get(), ACME_NOW_US, now_s);
        ASSERT_NE(c, nullptr);
        c->acme->start = net_acme_record_start;
        net_acme_seen().clear();
        EXPECT_TRUE(net_cert_ready(c));
        // The result is the number written, not the number there are: with no room it is 0, and
        // the null pointer is not touched.
        EXPECT_EQ(net_cert_fingerprints(c, nullptr, 0), 0u);
        u8 fp[32];
        ASSERT_EQ(net_cert_fingerprints(c, fp, 1), 1u);
        EXPECT_EQ(net_cert_hex(fp, 32), net_cert_openssl_fingerprint(state + "/cert.pem"));
        const NetCertIdentity* id = c->current;
        if (renew_before == 0) {
            EXPECT_EQ(net_acme_renew_at(c), id->not_before + 60 * 86400);
            // The renewal date is in wall-clock seconds, but the wait is kept on the microsecond
            // clock, so the loop below steps that clock and leaves now_s alone.
            u64 due_us = c->acme->wait_until;
            // At the start, one day later and one microsecond before the renewal: none may send
            // anything. The update at due_us itself does.
            for (u64 t : {ACME_NOW_US, ACME_NOW_US + (u64)86400000000, due_us - 1}) net_cert_update(c, t, now_s);
            EXPECT_TRUE(net_acme_seen().empty());
            net_cert_update(c, due_us, now_s);
        } else {
            EXPECT_EQ(net_acme_renew_at(c), id->not_after - 100 * 86400);
            net_cert_update(c, ACME_NOW_US, now_s);
        }
        ASSERT_EQ(net_acme_seen().size(), 1u);
        EXPECT_EQ(net_acme_seen()[0].url, "https://ca.example/dir");
        c->acme->request = nullptr;
        net_cert_destroy(c);
    }
}

// A chain saved before chains were checked is checked at start-up as a download is: one that does
// not verify is not served, so the first order replaces it at once.
TEST(NetAcme, a_stored_chain_that_does_not_verify_is_not_served) {
    NetCertTempDir dir;
    std::string state = dir / "state";
    ASSERT_TRUE(net_cert_sh("mkdir -p " + state));
    ASSERT_TRUE(net_cert_make(dir, "root", "ec -pkeyopt ec_paramgen_curve:P-256", "root"));
    // The stranger bears the root's subject but has a key of its own, so only the signature tells
    // which of the two signed the leaf.
    ASSERT_TRUE(net_cert_make(dir, "stranger", "ec -pkeyopt ec_paramgen_curve:P-256", "root"));
    ASSERT_TRUE(net_cert_make(dir, "leaf", "ec -pkeyopt ec_paramgen_curve:P-256", "game.example", "root"));
    ASSERT_TRUE(
        net_cert_sh("openssl ec -in " + (dir / "leaf.key") + " -out " + state + "/cert.key"));  // SEC1, as saved
    const u64 now_s = os_unix_time_ms() / 1000;
    for (const char* next : {"root", "stranger"}) {
        // Leaf and key are the same in both rounds; only the certificate after the leaf changes,
        // so the outcome depends on that one signature.
        net_cert_write(state + "/cert.pem",
                       quic_test_read_file(dir / "leaf.pem") + quic_test_read_file(dir / (std::string(next) + ".pem")));
        NetCertDesc d = {};
        d.mode = NET_CERT_ACME;
        d.domain = "game.example";
        d.directory_url = "https://ca.example/dir";
        d.state_dir = state.c_str();
        TestArena arena;
        TestLogCapture log;
        NetCert* c = net_cert_create(&d, arena.get(), ACME_NOW_US, now_s);
        // A stored chain that is refused does not stop the manager from being created. It starts
        // without a certificate, and the next check shows it as not ready.
        ASSERT_NE(c, nullptr) << next;
        const bool signed_by_next = std::string(next) == "root";
        EXPECT_EQ(net_cert_ready(c), signed_by_next) << next;
        if (!signed_by_next) {
            EXPECT_EQ(log.last(),
                      "net cert: ACME: the stored chain does not verify: certificate 0 is not signed by the next");
            EXPECT_EQ(c->acme->wait_until, ACME_NOW_US) << "the first order goes out at once";
        }
        net_cert_destroy(c);
    }
}

}  // namespace
