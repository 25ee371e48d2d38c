// The sign-in loopback listener over real loopback connections: the test plays the browser and
// every stray client, and reads the answers as they go out on the wire.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/store/account.h"
#include "engine/store/store_test_util.h"
#include "support/test_arena.h"
#include "support/test_log_capture.h"

namespace {

// Made of characters that need no percent-encoding, so tests can put it into a query as it is.
const char kState[] = "st-Abc_1";
const char kIssuer[] = "https://id.example";
const char kWeb[] = "https://web.example";
const char kNotOurs[] = "This sign-in link does not belong to the ostrel login waiting here. Nothing was changed.\n";

// Runs the listener under test on a port of the system's choosing and keeps what it decided.
// Client and listener share one thread, so nothing is accepted or answered unless pump() is
// called.
struct Listener {
    AccountLoopback lb = {};
    TestArena arena;
    // Set when a callback decides; later passes that report nothing leave it alone.
    u32 outcome = ACCOUNT_CALLBACK_NONE;
    std::string text;
    Listener() { EXPECT_EQ(account_loopback_open(&lb, 0), 1); }
    // Closes whatever is left, also after a decision has already closed the listening socket.
    ~Listener() { account_loopback_close(&lb); }
    void pump(i32 waiting = 1) {
        String t = {};
        // Once an outcome is known the listener is told that nobody is waiting, whatever the
        // caller passed. A callback completed after that gets a 404 and cannot decide again.
        u32 r = account_loopback_pump(&lb, arena.get(), waiting && outcome == ACCOUNT_CALLBACK_NONE,
                                      String{kState, (u32)strlen(kState)}, kIssuer, kWeb, &t);
        if (r != ACCOUNT_CALLBACK_NONE) {
            outcome = r;
            // Copied out, so the text can be compared after later passes.
            text = store_string(t);
        }
    }
    // Sends exactly the bytes given, so a test can hold back the end of a request and complete it
    // later. The caller passes the connection on to answer_of, which closes it.
    OsTcpConn* connect(const std::string& request) {
        OsTcpConn* c = os_tcp_connect(lb.on_ipv6 ? "::1" : "127.0.0.1", lb.port, 0);
        EXPECT_TRUE(store_pump([&] { return (u32)(os_tcp_state(c) != OS_TCP_CONNECTING); }));
        os_tcp_send(c, request.data(), (u32)request.size());
        return c;
    }
    // Pumps until the listener has answered and closed the connection; the answer's bytes.
    std::string answer_of(OsTcpConn* c, i32 waiting = 1) {
        std::string got;
        store_pump([&] {
            pump(waiting);
            char buf[4096];
            // Reads before looking at the state, so bytes that arrive together with the close are
            // still collected.
            got.append(buf, os_tcp_recv(c, buf, sizeof buf, nullptr));
            // The comparison relies on the order of the states: CLOSED and those after it all end
            // the wait.
            return (u32)(os_tcp_state(c) >= OS_TCP_CLOSED);
        });
        os_tcp_close(c);
        return got;
    }
    std::string exchange(const std::string& request, i32 waiting = 1) { return answer_of(connect(request), waiting); }
};

// Without a line end the whole text comes back, so an empty or broken answer fails the comparison
// visibly.
std::string status_line(const std::string& answer) {
    return answer.substr(0, answer.find("\r\n"));
}

// The head ends in an empty line. Tests that need an unfinished request cut off the last two
// bytes, which are that line's CR and LF.
std::string get(const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

}  // namespace

TEST(AccountLoopback, query_parameters_decode_or_are_absent) {
    TestArena a;
    // The name must match in full, so "xstate" is not "state". "state=" is present with an empty
    // value, while "state" without the equals sign is absent.
    struct Case {
        const char* query;
        const char* name;
        i32 found;
        const char* value;
    } cases[] = {
        {"state=a%2Db&code=1", "state", 1, "a-b"},  // percent-encoded '-'
        {"state=a%2db", "state", 1, "a-b"},         // either case
        {"x=1&state=a+b", "state", 1, "a b"},
        {"state=1&state=1", "state", 0, ""},  // twice: absent, whatever the values
        {"state=ab%4", "state", 0, ""},       // '%' with one hex digit at the end
        {"state=ab%zz", "state", 0, ""},
        {"xstate=1", "state", 0, ""},
        {"state", "state", 0, ""},
        {"state=", "state", 1, ""},
        {"", "state", 0, ""},
    };
    for (const Case& c : cases) {
        String v = {};
        EXPECT_EQ(account_query_param(String{c.query, (u32)strlen(c.query)}, c.name, a.get(), &v), c.found) << c.query;
        // A parameter that was not found must leave the value empty, so half-decoded text such as
        // "ab" cannot leak out.
        EXPECT_EQ(store_string(v), c.value) << c.query;
    }
}

TEST(AccountLoopback, stray_requests_are_answered_and_counted_and_decide_nothing) {
    Listener l;
    // Carries the right state, so the POST case is refused for its method alone.
    const std::string ok_query = std::string("/callback?state=") + kState;
    // Only callbacks with a missing, doubled or wrong state get the explaining text. The last case
    // is 8205 bytes without a line end, so it has to be refused for its size and not wait for a
    // head that does not come.
    struct Case {
        std::string request;
        const char* status;
        const char* body;
    } cases[] = {
        {"POST " + ok_query + "&code=c&iss=x HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", ""},
        {get("/favicon.ico"), "HTTP/1.1 404 Not Found", ""},
        {get(ok_query + "&state=" + kState + "&code=c"), "HTTP/1.1 400 Bad Request", kNotOurs},
        {get("/callback?state=st-Abc_2&code=c"), "HTTP/1.1 400 Bad Request", kNotOurs},
        {get("/callback?state=st-Abc_1%4"), "HTTP/1.1 400 Bad Request", kNotOurs},
        {"GET /callback\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
        {"GET /" + std::string(8200, 'a'), "HTTP/1.1 431 Request Header Fields Too Large", ""},
    };
    u32 rejected = 0;
    for (const Case& c : cases) {
        std::string answer = l.exchange(c.request);
        EXPECT_EQ(status_line(answer), c.status) << c.request.substr(0, 60);
        std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
        EXPECT_EQ(body, c.body);
        EXPECT_NE(answer.find("Content-Length: " + std::to_string(strlen(c.body)) + "\r\n"), std::string::npos);
        // One more for each request, so a stray client is neither missed nor counted twice.
        EXPECT_EQ(l.lb.rejected, ++rejected);
    }
    EXPECT_EQ(strlen(kNotOurs), 89u);
    // A 405 answer has to name the methods that are allowed.
    EXPECT_NE(l.exchange(cases[0].request).find("\r\nAllow: GET\r\n"), std::string::npos);
    EXPECT_EQ(l.outcome, (u32)ACCOUNT_CALLBACK_NONE);
    EXPECT_NE(l.lb.listener, nullptr);  // still waiting
}

TEST(AccountLoopback, the_right_state_decides_once_and_closes_the_listener) {
    const std::string q = std::string("/callback?state=") + kState;
    // The percent-encoded form of kIssuer; it must be decoded before the comparison.
    const std::string iss = "&iss=https%3A%2F%2Fid.example";
    // A decline needs no issuer, but a code does, and the issuer must match to the letter:
    // "ID.example" fails. An error text that is too long or holds a control character is replaced
    // by "access_denied".
    struct Case {
        std::string target;
        u32 outcome;
        const char* text;
        const char* location;
    } cases[] = {
        {q + "&code=the-code" + iss, ACCOUNT_CALLBACK_CODE, "the-code", "https://web.example/cli/done"},
        // The error wins over a code.
        {q + "&error=nope&code=c" + iss, ACCOUNT_CALLBACK_DECLINED, "nope",
         "https://web.example/cli/done?error=denied"},
        {q + "&error=" + std::string(65, 'e'), ACCOUNT_CALLBACK_DECLINED, "access_denied",
         "https://web.example/cli/done?error=denied"},
        {q + "&error=a%01b", ACCOUNT_CALLBACK_DECLINED, "access_denied", "https://web.example/cli/done?error=denied"},
        {q + "&code=c", ACCOUNT_CALLBACK_FAILED, "", "https://web.example/cli/done?error=failed"},  // no iss
        {q + "&code=c&iss=https%3A%2F%2FID.example", ACCOUNT_CALLBACK_FAILED, "",
         "https://web.example/cli/done?error=failed"},
        {q + "&code=" + std::string(513, 'c') + iss, ACCOUNT_CALLBACK_FAILED, "",
         "https://web.example/cli/done?error=failed"},
    };
    for (const Case& c : cases) {
        TestLogCapture log;
        // A new listener for each case, since the first decision closes it for good.
        Listener l;
        std::string answer = l.exchange(get(c.target));
        EXPECT_EQ(status_line(answer), "HTTP/1.1 302 Found") << c.target;
        EXPECT_NE(answer.find(std::string("\r\nLocation: ") + c.location + "\r\n"), std::string::npos) << answer;
        EXPECT_EQ(l.outcome, c.outcome) << c.target;
        EXPECT_EQ(l.text, c.text) << c.target;
        EXPECT_EQ(l.lb.rejected, 0u);
        EXPECT_EQ(l.lb.listener, nullptr);  // no further connections
        // Compares two conditions, so the warning must appear for the failed cases and must be
        // missing from the others.
        EXPECT_EQ(log.last() == "ostrel login: the callback carried no code or the wrong issuer",
                  c.outcome == ACCOUNT_CALLBACK_FAILED);
    }
}

TEST(AccountLoopback, of_two_complete_callbacks_in_one_pass_the_first_decides) {
    Listener l;
    const std::string first = get(std::string("/callback?state=") + kState + "&code=one&iss=" + kIssuer);
    const std::string second = get(std::string("/callback?state=") + kState + "&code=two&iss=" + kIssuer);
    // Both are held by slots with all but the head's last line end, then completed together.
    OsTcpConn* a = l.connect(first.substr(0, first.size() - 2));
    OsTcpConn* b = l.connect(second.substr(0, second.size() - 2));
    ASSERT_TRUE(store_pump([&] {
        l.pump();
        // Each request lacks its last 2 bytes, so together the slots hold the two sizes less 4.
        // The sum works whichever connection took which slot.
        return (u32)(l.lb.slots[0].received + l.lb.slots[1].received == first.size() + second.size() - 4);
    }));
    os_tcp_send(a, "\r\n", 2);
    os_tcp_send(b, "\r\n", 2);
    // Gives both line ends time to arrive while nothing is pumped, so that the next pass finds two
    // complete requests.
    os_sleep_us(100000);
    std::string answer_a = l.answer_of(a);
    std::string answer_b = l.answer_of(b);
    EXPECT_EQ(l.outcome, (u32)ACCOUNT_CALLBACK_CODE);
    // Which of the two is looked at first is not laid down, so the decided text tells which answer
    // should be the redirect.
    std::string first_status = status_line(l.text == "one" ? answer_a : answer_b);
    std::string second_status = status_line(l.text == "one" ? answer_b : answer_a);
    EXPECT_EQ(first_status, "HTTP/1.1 302 Found");
    EXPECT_EQ(second_status, "HTTP/1.1 404 Not Found");
    // The loser counts as a rejected request although its state was right.
    EXPECT_EQ(l.lb.rejected, 1u);
}

TEST(AccountLoopback, a_request_accepted_before_the_decision_and_complete_after_it_is_answered_404) {
    Listener l;
    // The late one is accepted with half a head; the decision closes the listener meanwhile.
    const std::string late = get(std::string("/callback?state=") + kState + "&code=c&iss=" + kIssuer);
    OsTcpConn* b = l.connect(late.substr(0, late.size() - 2));
    store_pump([&] {
        l.pump();
        // Only one connection exists so far, so it must be in the first slot. Waiting for its
        // bytes proves it was accepted before the decision.
        return (u32)(l.lb.slots[0].received == late.size() - 2);
    });
    EXPECT_EQ(status_line(l.exchange(get(std::string("/callback?state=") + kState + "&error=x"))),
              "HTTP/1.1 302 Found");
    EXPECT_EQ(l.outcome, (u32)ACCOUNT_CALLBACK_DECLINED);
    EXPECT_EQ(l.lb.listener, nullptr);
    os_tcp_send(b, "\r\n", 2);
    // Closing the listening socket must not drop connections already accepted: the late one still
    // gets an answer.
    EXPECT_EQ(status_line(l.answer_of(b, 0)), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(l.outcome, (u32)ACCOUNT_CALLBACK_DECLINED);
    // The late callback carried a valid code, yet outcome and text stay those of the first
    // decision.
    EXPECT_EQ(l.text, "x");
}

TEST(AccountLoopback, falls_back_to_ipv6_loopback_when_the_port_is_taken) {
    OsTcpListener* taken = os_tcp_listen_plain("127.0.0.1", 0);
    ASSERT_NE(taken, nullptr);
    u16 port = os_tcp_listen_port(taken);
    // Tries the same port on ::1 first, because the fallback can only be tested where that address
    // can be listened on.
    OsTcpListener* probe = os_tcp_listen_plain("::1", port);
    if (!probe) {
        os_tcp_listen_close(taken);
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    // Must be closed before the open below, or the probe itself would hold the port the fallback
    // needs.
    os_tcp_listen_close(probe);
    TestLogCapture log;
    AccountLoopback lb = {};
    EXPECT_EQ(account_loopback_open(&lb, port), 1);
    EXPECT_EQ(lb.on_ipv6, 1u);
    EXPECT_EQ(lb.port, port);
    // Counted and not just looked for, so a warning given twice would fail as well.
    u32 warns = 0;
    for (const TestLogCapture::Line& line : log.lines)
        warns += line.message ==
                 "ostrel login: 127.0.0.1:" + std::to_string(port) + " would not listen; signing in through [::1]";
    EXPECT_EQ(warns, 1u);
    account_loopback_close(&lb);
    os_tcp_listen_close(taken);
}
