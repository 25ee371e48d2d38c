// The HTTP client over TLS against a test CA and OpenSSL's own server.
#include <gtest/gtest.h>

#include <string>

#include "os/http_test_client.h"
#include "os/http_test_server.h"
#include "os/openssl_test_server.h"
#include "os/os_http.h"
#include "os/os_tcp.h"
#include "os/os_test_util.h"
#include "os/tcp_test_util.h"
#include "os/tls_test_certs.h"

// ---- TLS against a test CA ----

namespace {

// Serves one TLS connection: reads the request head, sends the answer, then half-closes
// (no close_notify) and waits for the client to go.
class TlsScriptServer {
public:
    // ipv6: listens on ::1 and url() names it as "[::1]".
    TlsScriptServer(const std::string& pfx, std::string answer, bool ipv6 = false)
        : TlsScriptServer(pfx, std::vector<std::string>{std::move(answer)}, ipv6) {}
    // One answer per request, all on one connection.
    TlsScriptServer(const std::string& pfx, std::vector<std::string> answers, bool ipv6 = false)
        : answers_(std::move(answers)), ipv6_(ipv6) {
        listener_ = os_tcp_listen_tls(ipv6 ? "::1" : "127.0.0.1", 0, pfx.data(), (u32)pfx.size(), "secret");
        thread_ = std::thread([this] {
            OsTcpConn* c = accept_one(listener_);
            if (!c) return;
            char buf[4096];
            for (const std::string& answer : answers_) {
                std::string head = tcp_read_head(c);
                if (head.empty()) break;
                heads_.push_back(head);
                send_all(c, answer);
            }
            wait_for([&] { return os_tcp_send_pending(c) == 0; });
            os_tcp_shutdown(c);
            wait_for([&] { return os_tcp_state(c) != OS_TCP_OPEN || os_tcp_recv(c, buf, sizeof buf, nullptr) > 0; },
                     300);
            os_tcp_close(c);
        });
    }
    ~TlsScriptServer() {
        join();
        os_tcp_listen_close(listener_);
    }
    // Waits until the connection is served.
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    std::string url(const std::string& path) const {
        return std::string(ipv6_ ? "https://[::1]:" : "https://localhost:") +
               std::to_string(os_tcp_listen_port(listener_)) + path;
    }
    // The request heads served, in order; read once the server is done (after a final poll).
    std::vector<std::string> heads_;

private:
    std::vector<std::string> answers_;
    bool ipv6_ = false;
    OsTcpListener* listener_ = nullptr;
    std::thread thread_;
};

}  // namespace

class OsHttpTls : public testing::Test {
protected:
    static void SetUpTestSuite() { certs_ = shared_test_certs(); }
    void SetUp() override { ASSERT_NE(certs_, nullptr) << "the openssl command could not make the test certificates"; }
    static TestCerts* certs_;
};
TestCerts* OsHttpTls::certs_;

TEST_F(OsHttpTls, download_over_tls_from_a_server_the_test_ca_vouches_for) {
    TempDir dir;
    std::string payload(200000, 0);
    for (size_t i = 0; i < payload.size(); i++) payload[i] = (char)(i * 7 + i / 251);
    TlsScriptServer server(certs_->trusted,
                           response("200 OK", "Content-Length: " + std::to_string(payload.size()) + "\r\n", payload));
    std::string target = dir / "tls.bin";
    OsHttpRequest* r = start_download(server.url("/files/abc"), target);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(wait_final(r), (u32)OS_HTTP_DONE) << os_http_error(r);
    EXPECT_EQ(os_http_status(r), 200);
    os_http_release(r);
    EXPECT_TRUE(read_whole_file(target) == payload);
    EXPECT_FALSE(exists(target + ".part"));
}

TEST_F(OsHttpTls, body_cut_without_close_notify_fails) {
    TlsScriptServer server(certs_->trusted, "HTTP/1.1 200 OK\r\n\r\nthe body runs until the connection ends");
    Body b = run(os_http_get(server.url("/").c_str()));
    EXPECT_EQ(b.state, (u32)OS_HTTP_FAILED);
    EXPECT_EQ(b.error, (u32)OS_HTTP_ERROR_CONNECTION);
}

TEST_F(OsHttpTls, redirect_from_https_to_http_is_refused) {
    ScriptServer plain([&](int fd, int) {
        plain.record(fd_read_request(fd, 1000));
        fd_send(fd, close_response("leaked"));
    });
    TlsScriptServer server(certs_->trusted,
                           response("302 Found", "Location: " + plain.url("/x") + "\r\nContent-Length: 0\r\n", ""));
    Body b = run(os_http_get(server.url("/").c_str()));
    EXPECT_EQ(b.state, (u32)OS_HTTP_FAILED);
    EXPECT_EQ(b.error, (u32)OS_HTTP_ERROR_CONNECTION);
    EXPECT_EQ(b.detail, (u32)OS_HTTP_DETAIL_HTTPS_TO_HTTP) << "the refusal is told apart from a broken connection";
    EXPECT_EQ(plain.accepted(), 0);
}

TEST_F(OsHttpTls, an_ipv6_literal_is_reached_and_checked_as_an_address) {
    // The certificate must name the address itself: one naming ::1 passes, one naming 127.0.0.1
    // and localhost (but not ::1) is refused although it is served on ::1.
    struct Case {
        const char* name;
        const std::string* pfx;
        u32 state;
    } cases[] = {{"names_the_address", &certs_->ipv6, OS_HTTP_DONE},
                 {"names_other_hosts", &certs_->trusted, OS_HTTP_FAILED}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TlsScriptServer server(*c.pfx, close_response("over v6"), true);
        Body b = run(os_http_get(server.url("/v6").c_str()));
        server.join();
        EXPECT_EQ(b.state, c.state);
        if (c.state != OS_HTTP_DONE) {
            EXPECT_EQ(b.error, (u32)OS_HTTP_ERROR_TLS);
            EXPECT_TRUE(server.heads_.empty()) << "nothing was sent to a server the check refused";
            continue;
        }
        EXPECT_EQ(b.body, "over v6");
        ASSERT_EQ(server.heads_.size(), 1u);
        std::string port = server.url("").substr(strlen("https://[::1]:"));
        EXPECT_EQ(server.heads_[0].rfind("GET /v6 HTTP/1.1\r\n", 0), 0u) << server.heads_[0];
        EXPECT_NE(server.heads_[0].find("\r\nHost: [::1]:" + port + "\r\n"), std::string::npos) << server.heads_[0];
    }
}

TEST_F(OsHttpTls, certificate_naming_the_host_only_in_its_subject_fails_with_a_tls_error) {
    TlsScriptServer server(certs_->name_only, close_response("secret"));
    Body b = run(os_http_get(server.url("/").c_str()));
    EXPECT_EQ(b.state, (u32)OS_HTTP_FAILED);
    EXPECT_EQ(b.error, (u32)OS_HTTP_ERROR_TLS);
}

namespace {

// Serves one TLS connection with OpenSSL's own server: reads a request head and sends its answer
// for each answer in turn (an empty one sends nothing), then ends the session with close_notify
// and hangs up.
void openssl_serve(int fd, const std::string& pfx, const std::vector<std::string>& answers) {
    openssl_serve_session(fd, pfx, [&](SSL* ssl) {
        for (const std::string& answer : answers) {
            openssl_read_head(ssl);
            if (!answer.empty()) SSL_write(ssl, answer.data(), (int)answer.size());
        }
        SSL_shutdown(ssl);
    });
}

}  // namespace

TEST_F(OsHttpTls, body_until_close_ended_with_close_notify_is_whole) {
    TempDir dir;
    std::string payload(100000, 0);
    for (size_t i = 0; i < payload.size(); i++) payload[i] = (char)(i * 13 + i / 509);
    ScriptServer server(
        [&](int fd, int) { openssl_serve(fd, certs_->trusted, {"HTTP/1.1 200 OK\r\n\r\n" + payload}); });
    std::string url = "https://localhost:" + std::to_string(server.port()) + "/";
    Body b = run(os_http_get(url.c_str()));
    EXPECT_EQ(b.state, (u32)OS_HTTP_DONE) << b.error;
    EXPECT_TRUE(b.body == payload);

    std::string target = dir / "notify.bin";
    OsHttpRequest* r = start_download(url, target);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(wait_final(r), (u32)OS_HTTP_DONE) << os_http_error(r);
    os_http_release(r);
    EXPECT_TRUE(read_whole_file(target) == payload);
}

TEST_F(OsHttpTls, certificate_nobody_vouches_for_fails_with_a_tls_error) {
    TlsScriptServer server(certs_->untrusted, close_response("secret"));
    Body b = run(os_http_get(server.url("/").c_str()));
    EXPECT_EQ(b.state, (u32)OS_HTTP_FAILED);
    EXPECT_EQ(b.error, (u32)OS_HTTP_ERROR_TLS);
}

TEST_F(OsHttpTls, each_refused_certificate_names_the_check_it_failed) {
    struct Case {
        const char* name;
        const std::string* pfx;
        u32 detail;
    } cases[] = {
        {"name_in_subject_only", &certs_->name_only, OS_HTTP_DETAIL_CERT_NAME},
        {"self_signed", &certs_->untrusted, OS_HTTP_DETAIL_CERT_UNTRUSTED},
        {"expired", &certs_->expired, OS_HTTP_DETAIL_CERT_EXPIRED},
        {"not_yet_valid", &certs_->not_yet_valid, OS_HTTP_DETAIL_CERT_NOT_YET_VALID},
    };
    for (const Case& c : cases) {
        TlsScriptServer server(*c.pfx, close_response("secret"));
        Body b = run(os_http_get(server.url("/").c_str()));
        EXPECT_EQ(b.state, (u32)OS_HTTP_FAILED) << c.name;
        EXPECT_EQ(b.error, (u32)OS_HTTP_ERROR_TLS) << c.name;
        EXPECT_EQ(b.detail, c.detail) << c.name;
        EXPECT_EQ(b.body, "") << c.name;
    }
    // The same server name and a certificate for it: no detail on a success.
    TlsScriptServer good(certs_->trusted, close_response("fine"));
    Body b = run(os_http_get(good.url("/").c_str()));
    EXPECT_EQ(b.state, (u32)OS_HTTP_DONE) << b.error;
    EXPECT_EQ(b.detail, 0u);
}

// A caller that polls without a pause reads the failure's cause the moment the failure shows:
// the cause is stored before the failed flag.
TEST_F(OsHttpTls, a_refused_certificate_shows_its_cause_with_the_failure) {
    for (int attempt = 0; attempt < 20; attempt++) {
        TlsScriptServer server(certs_->untrusted, close_response("secret"));
        OsHttpRequest* r = os_http_get(server.url("/").c_str());
        ASSERT_NE(r, nullptr);
        u32 state = OS_HTTP_RUNNING;
        u64 until = os_now_ns() + 15'000'000'000ull;
        while ((state = os_http_poll(r)) == OS_HTTP_RUNNING && os_now_ns() < until) {
        }
        u32 error = os_http_error(r), detail = os_http_detail(r);
        os_http_release(r);
        ASSERT_EQ(state, (u32)OS_HTTP_FAILED) << attempt;
        ASSERT_EQ(error, (u32)OS_HTTP_ERROR_TLS) << attempt;
        ASSERT_EQ(detail, (u32)OS_HTTP_DETAIL_CERT_UNTRUSTED) << attempt;
    }
}

TEST_F(OsHttpTls, second_request_reuses_the_tls_connection) {
    TlsScriptServer server(certs_->trusted, std::vector<std::string>{response("200 OK", "Content-Length: 3\r\n", "one"),
                                                                     close_response("two")});
    EXPECT_EQ(run(os_http_get(server.url("/1").c_str())).body, "one");
    Body b = run(os_http_get(server.url("/2").c_str()));
    EXPECT_EQ(b.state, (u32)OS_HTTP_DONE) << b.error;
    EXPECT_EQ(b.body, "two");  // the server accepts one connection only
}

// A server may end an idle kept connection just as a request goes out on it. Over TLS that end
// is a close_notify, which carries bytes but no answer: the request goes again on a new
// connection, as it does after a bare hang-up.
TEST_F(OsHttpTls, a_kept_connection_ended_with_close_notify_before_any_answer_is_retried) {
    ScriptServer server([&](int fd, int index) {
        if (index == 0)
            openssl_serve(fd, certs_->trusted, {response("200 OK", "Content-Length: 3\r\n", "one"), ""});
        else
            openssl_serve(fd, certs_->trusted, {close_response("two")});
    });
    std::string url = "https://localhost:" + std::to_string(server.port()) + "/";
    EXPECT_EQ(run(os_http_get(url.c_str())).body, "one");
    Body b = run(os_http_get(url.c_str()));
    EXPECT_EQ(b.state, (u32)OS_HTTP_DONE) << b.error;
    EXPECT_EQ(b.body, "two");
    EXPECT_EQ(server.accepted(), 2);
}

// A server may end its session with close_notify right behind an answer that allows keeping the
// connection, and then leave the connection open without reading. An answer that arrives with the
// session's end leaves nothing to park: the next request goes on a connection of its own.
TEST_F(OsHttpTls, an_answer_that_came_with_close_notify_leaves_no_connection_to_reuse) {
    std::atomic<bool> done{false};
    ScriptServer server([&](int fd, int index) {
        openssl_serve_session(fd, certs_->trusted, [&](SSL* ssl) {
            openssl_read_head(ssl);
            if (index > 0) {
                std::string second = close_response("two");
                SSL_write(ssl, second.data(), (int)second.size());
                SSL_shutdown(ssl);
                return;
            }
            // The answer and the close_notify leave in one piece, then the connection idles.
            BIO* out = BIO_new(BIO_s_mem());
            SSL_set0_wbio(ssl, out);
            std::string answer = response("200 OK", "Content-Length: 3\r\n", "one");
            SSL_write(ssl, answer.data(), (int)answer.size());
            SSL_shutdown(ssl);
            char* bytes = nullptr;
            long n = BIO_get_mem_data(out, &bytes);
            fd_send(fd, std::string(bytes, (size_t)n));
            wait_for([&] { return done.load(); }, 10000);
        });
    });
    std::string url = "https://localhost:" + std::to_string(server.port()) + "/";
    EXPECT_EQ(run(os_http_get(url.c_str())).body, "one");
    OsHttpRequestDesc desc = {};
    desc.url = url.c_str();
    desc.idle_timeout = 3;
    Body b = run(os_http_request(&desc));
    done.store(true);
    EXPECT_EQ(b.state, (u32)OS_HTTP_DONE) << b.error;
    EXPECT_EQ(b.body, "two");
    EXPECT_EQ(server.accepted(), 2);
}
