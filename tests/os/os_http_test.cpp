// Tests of the HTTP client against loopback servers: requests, downloads, redirects, keep-alive and TLS.
#include "os/os_http.h"

#include <gtest/gtest.h>
#include <string.h>
#include <sys/mman.h>

#include <memory>
#include <string>

#include "lib/memory.h"
#include "os/http_test_client.h"
#include "os/http_test_server.h"
#include "os/internal/os_http_internal.h"
#include "os/os_test_util.h"
#include "os/os_time.h"
#include "os/tcp_test_util.h"

// ---- URL and request text ----

TEST(OsHttpUrl, parses_scheme_host_port_and_path_without_fragment) {
    // Rows with ok 0 compare only the return value, because the loop moves on before the other
    // fields are read; their zeros and empty strings are fillers. Rows with ok 1 also pin the
    // default ports: 443 for https and wss, 80 for http and ws.
    struct Case {
        const char* url;
        i32 ok;
        u32 tls;
        const char* host;
        u16 port;
        const char* path;
    } cases[] = {
        {"http://example.com:8080/a/b?x=1#frag", 1, 0, "example.com", 8080, "/a/b?x=1"},
        {"https://example.com", 1, 1, "example.com", 443, "/"},
        {"wss://h/ws", 1, 1, "h", 443, "/ws"},
        {"ws://h:81", 1, 0, "h", 81, "/"},
        {"http://h?q", 1, 0, "h", 80, "/?q"},
        {"HTTP://example.com/", 0, 0, "", 0, ""},
        {"ftp://example.com/", 0, 0, "", 0, ""},
        {"http:///path", 0, 0, "", 0, ""},
        {"http://user:pw@evil.example/", 0, 0, "", 0, ""},
        {"http://h:99999/", 0, 0, "", 0, ""},
        {"http://h:/", 0, 0, "", 0, ""},
        {"http://host:18080abc/path", 0, 0, "", 0, ""},
        {"http://h:80x", 0, 0, "", 0, ""},
        {"http://h:8080?q", 1, 0, "h", 8080, "/?q"},
        // An IPv6 literal sits in brackets; the host is the address without them.
        {"http://[::1]:8080/x", 1, 0, "::1", 8080, "/x"},
        {"https://[::1]", 1, 1, "::1", 443, "/"},
        {"wss://[2001:db8::7]?q", 1, 1, "2001:db8::7", 443, "/?q"},
        {"http://[::ffff:127.0.0.1]/", 1, 0, "::ffff:127.0.0.1", 80, "/"},
        {"http://[::1/", 0, 0, "", 0, ""},
        {"http://[::1]x/", 0, 0, "", 0, ""},
        {"http://[]/", 0, 0, "", 0, ""},
        {"http://[example.com]/", 0, 0, "", 0, ""},
        {"http://[127.0.0.1]/", 0, 0, "", 0, ""},
        {"http://[::1]:0/", 0, 0, "", 0, ""},
        {"http://::1/", 0, 0, "", 0, ""},
    };
    for (const Case& c : cases) {
        // The outputs start at values that no accepted row expects, tls 9 and port 0, so a parse
        // that returns 1 without writing them is caught.
        u32 tls = 9;
        u16 port = 0;
        char host[256] = {};
        char path[256] = {};
        EXPECT_EQ(os_http_url_parse(c.url, &tls, host, sizeof host, &port, path, sizeof path), c.ok) << c.url;
        if (!c.ok) continue;
        EXPECT_EQ(tls, c.tls) << c.url;
        EXPECT_STREQ(host, c.host) << c.url;
        EXPECT_EQ(port, c.port) << c.url;
        EXPECT_STREQ(path, c.path) << c.url;
    }
    char host[OS_HTTP_HOST_HEADER_SIZE];
    // The port is left out only when it is the default of the scheme given by the last argument.
    // 443 with TLS gives plain "h", while 80 with TLS is written out as "h:80", since 80 is the
    // default only without TLS.
    EXPECT_EQ(os_http_host_header(host, sizeof host, "h", 443, 1), 1u);
    EXPECT_STREQ(host, "h");
    os_http_host_header(host, sizeof host, "h", 80, 1);
    EXPECT_STREQ(host, "h:80");
    os_http_host_header(host, sizeof host, "h", 8080, 0);
    EXPECT_STREQ(host, "h:8080");
    // An IPv6 literal goes back into its brackets, with or without a port.
    os_http_host_header(host, sizeof host, "::1", 443, 1);
    EXPECT_STREQ(host, "[::1]");
    os_http_host_header(host, sizeof host, "::1", 8080, 0);
    EXPECT_STREQ(host, "[::1]:8080");
}

// The server records the raw request, and the test compares it as one whole string. That fixes the
// header order, the dropped fragment and the single copy of the body together, so adding or moving
// a default header in the client means changing this text too.
TEST(OsHttp, request_text_carries_every_header_and_the_body_once) {
    ScriptServer server([&](int fd, int) {
        std::string req = fd_read_request(fd);
        server.record(req);
        fd_send(fd, close_response("ok"));
    });
    std::vector<std::string> names, values;
    std::vector<OsHttpHeader> headers;
    for (int i = 0; i < 20; i++) {
        names.push_back("X-H" + std::to_string(i));
        values.push_back("v" + std::to_string(i));
    }
    // The pointers are taken in a second loop, after both vectors have stopped growing. A
    // push_back that reallocates moves the strings, and the characters of short ones live inside
    // the string object, so c_str() pointers taken earlier would dangle.
    for (int i = 0; i < 20; i++) headers.push_back({names[i].c_str(), values[i].c_str()});
    OsHttpRequestDesc desc = {};
    desc.method = OS_HTTP_POST;
    std::string url = server.url("/up?x=1#not-sent");
    desc.url = url.c_str();
    desc.headers = headers.data();
    desc.header_count = 20;
    desc.body = "hello";
    desc.body_length = 5;
    Body b = run(os_http_request(&desc));
    EXPECT_EQ(b.body, "ok");
    ASSERT_EQ(server.requests().size(), 1u);
    // The caller's headers come straight after Host and in the order given. The client's own
    // headers follow, then the blank line and the five body bytes that Content-Length announces.
    std::string expect = "POST /up?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
    for (int i = 0; i < 20; i++) expect += names[i] + ": " + values[i] + "\r\n";
    expect += "Content-Length: 5\r\nUser-Agent: qv-engine/1.0\r\nAccept: */*\r\nConnection: keep-alive\r\n\r\nhello";
    EXPECT_EQ(server.requests()[0], expect);

    // A POST without a body names no length.
    desc.body = nullptr;
    // With header_count back at 0 the second request carries no caller headers, so a
    // Content-Length found in it could only come from the client itself.
    desc.body_length = 0;
    desc.header_count = 0;
    run(os_http_request(&desc));
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.requests()[1].find("Content-Length"), std::string::npos);
}

TEST(OsHttp, texts_that_could_split_the_request_are_refused) {
    // Each row spoils one of the three texts and keeps the other two valid, so a refusal can be
    // traced to that one text. The header rows cover a line break, a blank, a colon and an empty
    // string in names, and line breaks and a control byte in values.
    struct Case {
        const char* url;
        const char* name;
        const char* value;
    } cases[] = {
        {"http://127.0.0.1:9/a b", "X", "1"},
        {"http://127.0.0.1:9/a\r\nX-Injected: 1", "X", "1"},
        {"http://127.0.0.1:9/a\tb", "X", "1"},
        {"http://bad host/", "X", "1"},
        {"http://host\r\n/", "X", "1"},
        {"http://127.0.0.1:9/", "X-A\r\nX-B", "1"},
        {"http://127.0.0.1:9/", "X A", "1"},
        {"http://127.0.0.1:9/", "X:", "1"},
        {"http://127.0.0.1:9/", "", "1"},
        {"http://127.0.0.1:9/", "X", "1\r\nX-Injected: 1"},
        {"http://127.0.0.1:9/", "X", "1\nX-Injected: 1"},
        {"http://127.0.0.1:9/", "X", "nul\x01"},
    };
    for (const Case& c : cases) {
        OsHttpHeader h = {c.name, c.value};
        OsHttpRequestDesc desc = {};
        desc.url = c.url;
        desc.headers = &h;
        desc.header_count = 1;
        // The refusal is the null return of the start call, not a later failed state, so these
        // rows need no server listening on the port.
        OsHttpRequest* r = os_http_request(&desc);
        EXPECT_EQ(r, nullptr) << c.url << " / " << c.name << " / " << c.value;
        // Release also runs on the expected null. If a row is accepted by mistake, the request is
        // still given back before the next row starts.
        os_http_release(r);
    }
    EXPECT_EQ(os_http_get(nullptr), nullptr);
    EXPECT_EQ(os_http_get(""), nullptr);
}

// ---- Bodies ----

TEST(OsHttp, bodies_by_length_until_close_and_without_body) {
    // The rows cover the ways a body can end: by Content-Length, by the last chunk, by the close
    // of the connection, or at once for 204, 304 and HEAD. The HEAD row announces 50 bytes and
    // sends none, so a client that waited for them would fail when the server hangs up.
    struct Case {
        const char* name;
        i32 method;
        std::string answer;
        i32 status;
        std::string body;
    } cases[] = {
        {"length", OS_HTTP_GET, response("200 OK", "Content-Length: 5\r\nConnection: close\r\n", "hello"), 200,
         "hello"},
        {"length shorter than sent", OS_HTTP_GET,
         response("200 OK", "Content-Length: 10\r\nConnection: close\r\n", "0123456789abcde"), 200, "0123456789"},
        {"length with blanks", OS_HTTP_GET, response("200 OK", "Content-Length:    3\r\nConnection: close\r\n", "abc"),
         200, "abc"},
        {"http/1.0 until close", OS_HTTP_GET, "HTTP/1.0 200 OK\r\n\r\nuntil the end", 200, "until the end"},
        {"chunked wins over length", OS_HTTP_GET,
         response("200 OK", "Transfer-Encoding: chunked\r\nContent-Length: 99\r\n", "3\r\nabc\r\n0\r\n\r\n"), 200,
         "abc"},
        {"204", OS_HTTP_GET, response("204 No Content", "Connection: close\r\n", ""), 204, ""},
        {"304", OS_HTTP_GET, response("304 Not Modified", "Connection: close\r\n", ""), 304, ""},
        {"head", OS_HTTP_HEAD, response("200 OK", "Content-Length: 50\r\nConnection: close\r\n", ""), 200, ""},
        {"interim answers are skipped", OS_HTTP_GET,
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n" +
             response("200 OK", "Content-Length: 4\r\nConnection: close\r\n", "real"),
         200, "real"},
        {"404", OS_HTTP_GET, response("404 Not Found", "Content-Length: 4\r\nConnection: close\r\n", "gone"), 404,
         "gone"},
        {"503", OS_HTTP_GET, response("503 Busy", "Content-Length: 0\r\nConnection: close\r\n", ""), 503, ""},
    };
    for (const Case& c : cases) {
        // The handler sends its answer and returns, which closes the connection. The HTTP/1.0 row
        // depends on that close, because it has no length and its body ends only with the stream.
        ScriptServer server([&](int fd, int) {
            fd_read_request(fd);
            fd_send(fd, c.answer);
        });
        OsHttpRequestDesc desc = {};
        std::string url = server.url();
        desc.url = url.c_str();
        desc.method = c.method;
        Body b = run(os_http_request(&desc));
        // Statuses such as 404 and 503 still count as DONE with error 0: an answer that arrived
        // whole is a success of the transfer, whatever its status says.
        EXPECT_EQ(b.state, (u32)OS_HTTP_DONE) << c.name;
        EXPECT_EQ(b.error, 0u) << c.name;
        EXPECT_EQ(b.status, c.status) << c.name;
        EXPECT_EQ(b.body, c.body) << c.name;
    }
}

// A server may answer before it has read the whole request body and hang up on the rest; the
// send that then fails comes after the answer and leaves it standing.
TEST(OsHttp, an_answer_before_the_whole_body_was_sent_stands_when_the_rest_cannot_go) {
    // The body has to be larger than the socket buffers on both sides can take. A small one would
    // be sent completely before the answer came, and no send would be left to fail.
    std::string body(QV_MB(16), 'b');
    ScriptServer server([&](int fd, int) {
        std::string head;
        char buf[4096];
        // Reading stops as soon as the end of the head has been seen. A receive may bring up to
        // 4096 bytes and so take a little of the body along, but nearly all of the 16 MiB stays
        // unread.
        while (head.find("\r\n\r\n") == std::string::npos && fd_wait_readable(fd, 10000) > 0) {
            ssize_t n = fd_recv(fd, buf, sizeof buf);
            if (n <= 0) break;
            head.append(buf, (size_t)n);
        }
        // Closing with the body unread resets the connection under the client's sending.
        fd_send(fd, response("413 Payload Too Large", "Content-Length: 4\r\nConnection: close\r\n", "big!"));
    });
    OsHttpRequestDesc desc = {};
    desc.method = OS_HTTP_PUT;
    std::string url = server.url("/up");
    desc.url = url.c_str();
    desc.body = body.data();
    desc.body_length = (u32)body.size();
    OsHttpRequest* r = os_http_request(&desc);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(wait_final(r), (u32)OS_HTTP_DONE) << os_http_error(r);
    // The condition is expected to stay false, so this normally waits out its whole limit while
    // polling. It gives a late send failure time to show; the checks below would then find a state
    // other than DONE.
    wait_for([&] { return os_http_poll(r) != OS_HTTP_DONE; }, 300);
    Body b = run(r);
    EXPECT_EQ(b.state, (u32)OS_HTTP_DONE) << b.error;
    EXPECT_EQ(b.status, 413);
    EXPECT_EQ(b.body, "big!");
}

TEST(OsHttp, chunked_body_split_at_every_byte) {
    // The three chunks hold 5, 1 and 10 bytes: "hello", a single blank and the digits, with the
    // size A written in hexadecimal. Together they make the 16 bytes "hello 0123456789". The chunk
    // extension and the trailer must not reach the body.
    std::string answer = response("200 OK", "Transfer-Encoding: chunked\r\nConnection: close\r\n",
                                  "5\r\nhello\r\n1;ext=1\r\n \r\nA\r\n0123456789\r\n0\r\nTrailer: x\r\n\r\n");
    // The split runs from 1 to size - 1, so both pieces always hold at least one byte. Every
    // boundary is covered, including those inside a CRLF, a chunk size, the status line and the
    // trailer.
    for (size_t split = 1; split < answer.size(); split++) {
        ScriptServer server([&](int fd, int) {
            fd_read_request(fd);
            fd_send(fd, answer.substr(0, split));
            // The pause lets the client receive the first piece by itself. Sent back to back, the
            // two could arrive in one receive, and the split would not be exercised.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            fd_send(fd, answer.substr(split));
        });
        Body b = run(os_http_get(server.url().c_str()));
        ASSERT_EQ(b.state, (u32)OS_HTTP_DONE) << "split at " << split << " error " << b.error;
        EXPECT_EQ(b.body, "hello 0123456789") << "split at " << split;
    }
}

TEST(OsHttp, hostile_and_truncated_responses_fail) {
    // Two rows with huge lengths expect different errors. 99999999999999999999999 does not fit in
    // 64 bits and counts as a malformed answer, while 1099511627776 is a well-formed 1 TiB and
    // fails as too large. Neither may wrap round to a small length.
    struct Case {
        const char* name;
        std::string answer;
        u32 error;
    } cases[] = {
        {"length cut short", response("200 OK", "Content-Length: 100\r\n", "only this"), OS_HTTP_ERROR_CONNECTION},
        {"chunked cut short", response("200 OK", "Transfer-Encoding: chunked\r\n", "5\r\nhel"),
         OS_HTTP_ERROR_CONNECTION},
        {"malformed chunk size", response("200 OK", "Transfer-Encoding: chunked\r\n", "zz\r\nhello\r\n0\r\n\r\n"),
         OS_HTTP_ERROR_CONNECTION},
        {"head cut short", "HTTP/1.1 200 OK\r\nContent-Le", OS_HTTP_ERROR_CONNECTION},
        {"malformed status line", "HTTP/1.1 2x0 OK\r\n\r\n", OS_HTTP_ERROR_CONNECTION},
        {"conflicting lengths", response("200 OK", "Content-Length: 3\r\nContent-Length: 4\r\n", "abcd"),
         OS_HTTP_ERROR_CONNECTION},
        {"length overflow", response("200 OK", "Content-Length: 99999999999999999999999\r\n", "a"),
         OS_HTTP_ERROR_CONNECTION},
        {"length with junk", response("200 OK", "Content-Length: 4x\r\n", "abcd"), OS_HTTP_ERROR_CONNECTION},
        {"length beyond memory", response("200 OK", "Content-Length: 1099511627776\r\n", "a"), OS_HTTP_ERROR_TOO_LARGE},
        {"nothing at all", "", OS_HTTP_ERROR_CONNECTION},
        {"length not a number", response("200 OK", "Content-Length: abc\r\n", "rest"), OS_HTTP_ERROR_CONNECTION},
        {"length empty", response("200 OK", "Content-Length: \r\n", "rest"), OS_HTTP_ERROR_CONNECTION},
        {"length negative", response("200 OK", "Content-Length: -1\r\n", "rest"), OS_HTTP_ERROR_CONNECTION},
        {"length with a sign", response("200 OK", "Content-Length: +7\r\n", "seven b"), OS_HTTP_ERROR_CONNECTION},
        {"coding that only contains chunked",
         response("200 OK", "Transfer-Encoding: xchunkedx\r\n", "3\r\nabc\r\n0\r\n\r\n"), OS_HTTP_ERROR_CONNECTION},
        {"chunked under another coding",
         response("200 OK", "Transfer-Encoding: chunked, gzip\r\n", "3\r\nabc\r\n0\r\n\r\n"), OS_HTTP_ERROR_CONNECTION},
        {"coding other than chunked", response("200 OK", "Transfer-Encoding: gzip\r\nConnection: close\r\n", "abc"),
         OS_HTTP_ERROR_CONNECTION},
        {"chunked named twice",
         response("200 OK", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "3\r\nabc\r\n0\r\n\r\n"),
         OS_HTTP_ERROR_CONNECTION},
        {"switching protocols nobody asked for", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n",
         OS_HTTP_ERROR_CONNECTION},
        {"head over 64 KiB", response("200 OK", "X-Big: " + std::string(70000, 'a') + "\r\nContent-Length: 0\r\n", ""),
         OS_HTTP_ERROR_CONNECTION},
    };
    for (const Case& c : cases) {
        // The handler returns right after sending, so the connection closes behind each answer.
        // For the rows cut short, that close is what tells the client that the promised bytes will
        // not come.
        ScriptServer server([&](int fd, int) {
            fd_read_request(fd);
            fd_send(fd, c.answer);
        });
        Body b = run(os_http_get(server.url().c_str()));
        EXPECT_EQ(b.state, (u32)OS_HTTP_FAILED) << c.name;
        EXPECT_EQ(b.error, c.error) << c.name;
        // The status stays -1 even in rows where a valid "200 OK" line had arrived. A failed
        // request exposes no part of the answer that could be taken for a success.
        EXPECT_EQ(b.status, -1) << c.name;
    }
    // More than 64 headers.
    std::string many;
    // The 65 short lines come to well under 1 KiB, far from the 64 KiB limit on the head, so it is
    // the number of headers that makes this answer fail.
    for (int i = 0; i < 65; i++) many += "X-" + std::to_string(i) + ": v\r\n";
    ScriptServer server([&](int fd, int) {
        fd_read_request(fd);
        fd_send(fd, response("200 OK", many + "Content-Length: 0\r\n", ""));
    });
    Body b = run(os_http_get(server.url().c_str()));
    EXPECT_EQ(b.error, (u32)OS_HTTP_ERROR_CONNECTION);
}

// A head, or a run of interim answers ahead of the final one, that never ends fails once it
// passes 64 KiB, while the server holds the connection open waiting for more.
TEST(OsHttp, an_endless_head_fails_at_64_kib_without_waiting_for_more) {
    // Each interim answer is complete and only 25 bytes long, so a limit applied to each head
    // alone would never trigger. Only a limit on the sum of everything before the final head stops
    // the burst.
    std::string interim_burst;
    while (interim_burst.size() < QV_KB(80)) interim_burst += "HTTP/1.1 100 Continue\r\n\r\n";
    // One of these is 1043 bytes, so the 63rd takes the total past 65536. The 80 pieces sent below
    // are enough to cross the limit with some to spare.
    std::string early_hints = "HTTP/1.1 103 Early Hints\r\nLink: </" + std::string(1000, 'h') + ".css>\r\n\r\n";
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
    } cases[] = {
        {"one endless header", {"HTTP/1.1 200 OK\r\nX-Endless: " + std::string(QV_KB(80), 'a')}},
        {"interim answers in one burst", {interim_burst}},
        {"interim answers one piece each", std::vector<std::string>(80, early_hints)},
    };
    for (const Case& c : cases) {
        ScriptServer server([&](int fd, int) {
            fd_read_request(fd);
            for (const std::string& piece : c.pieces) {
                // A failed send means that the client has already hung up, which is the expected
                // outcome once the limit is passed, so the handler just stops.
                if (!fd_send(fd, piece)) return;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            // Holding the connection open rules out the end of the stream as the reason for the
            // failure; the client has to give up by its own count.
            fd_wait_closed(fd, 10000);
        });
        OsHttpRequestDesc desc = {};
        std::string url = server.url();
        desc.url = url.c_str();
        // The short idle timeout keeps the two outcomes apart. A client that merely waited for
        // more bytes would end with the timeout error, while one that enforces the limit ends with
        // the connection error checked below.
        desc.idle_timeout = 3;
        Body b = run(os_http_request(&desc));
        EXPECT_EQ(b.state, (u32)OS_HTTP_FAILED) << c.name;
        EXPECT_EQ(b.error, (u32)OS_HTTP_ERROR_CONNECTION) << c.name;
    }
}

TEST(OsHttp, framing_and_routing_headers_from_the_caller_are_refused) {
    // The spellings mix upper and lower case because header names ignore case. A comparison that
    // only knew "Host" would let "HOST" through and put two Host lines into the request.
    const char* names[] = {"Content-Length", "transfer-encoding", "HOST", "Connection"};
    for (const char* name : names) {
        OsHttpHeader h = {name, "1"};
        OsHttpRequestDesc desc = {};
        desc.url = "http://127.0.0.1:9/";
        desc.headers = &h;
        desc.header_count = 1;
        OsHttpRequest* r = os_http_request(&desc);
        EXPECT_EQ(r, nullptr) << name;
        os_http_release(r);
        // Downloads start through a call of their own, so the same header is tried there as well;
        // a check in only one of the two entry points would be noticed.
        OsHttpDownloadDesc d = {};
        d.url = desc.url;
        d.file_path = "/tmp/qv-never-written";
        d.headers = &h;
        d.header_count = 1;
        r = os_http_download(&d);
        EXPECT_EQ(r, nullptr) << name;
        os_http_release(r);
    }
}

TEST(OsHttp, headers_status_and_fetch) {
    // The index tells the connections apart: the first gets the 200 for the request that is
    // inspected step by step, the second gets the 500 for the fetch at the end.
    ScriptServer server([&](int fd, int index) {
        fd_read_request(fd);
        if (index == 0) {
            // The final head behind an interim answer in the same piece: its headers are the ones read.
            fd_send(fd, "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n" +
                            response("200 OK", "Content-Type: text/plain\r\nContent-Length: 2\r\nConnection: close\r\n",
                                     "hi"));
        } else {
            fd_send(fd, response("500 Oops", "Content-Length: 4\r\nConnection: close\r\n", "oops"));
        }
    });
    OsHttpRequest* r = os_http_get(server.url().c_str());
    ASSERT_NE(r, nullptr);
    // Nothing has waited for the request yet, so the status is still -1 and header lookups return
    // 0. Both become available with the DONE state.
    EXPECT_EQ(os_http_status(r), -1);
    // Five bytes hold four characters and the terminator, so "text/plain" is cut to "text". The
    // lookup still returns 1: a value that was shortened to fit counts as found.
    char value[5];
    EXPECT_EQ(os_http_header(r, "content-type", value, sizeof value), 0);  // not done yet
    ASSERT_EQ(wait_final(r), (u32)OS_HTTP_DONE);
    EXPECT_EQ(os_http_header(r, "content-type", value, sizeof value), 1);
    EXPECT_STREQ(value, "text");
    EXPECT_EQ(os_http_header(r, "x-missing", value, sizeof value), 0);
    EXPECT_EQ(os_http_header(r, "link", value, sizeof value), 0);
    EXPECT_EQ(os_http_body_size(r), 2);
    // The count takes in the head as well as the two body bytes, so it must be greater than the
    // body size.
    EXPECT_GT(os_http_bytes_received(r), 2u);
    os_http_cancel(r);  // done: nothing changes
    EXPECT_EQ(os_http_poll(r), (u32)OS_HTTP_DONE);
    os_http_release(r);

    Allocator a;
    arena_allocator(&a, test_arena());
    i32 status = 0;
    // The fetch reports the status 500 through its out parameter but hands over no data, although
    // the server sent the body "oops". Callers can tell a refusal by the server from a failed
    // transfer only by looking at the status.
    OsFileData d = os_http_fetch(server.url().c_str(), &a, &status);
    EXPECT_EQ(status, 500);
    EXPECT_EQ(d.ok, 0u);
    EXPECT_EQ(d.data, nullptr);
    EXPECT_EQ(d.size, 0u);
    // A null request reads as failed with the connect error. Code that polls the result of a
    // refused start therefore ends in its normal failure path.
    EXPECT_EQ(os_http_poll(nullptr), (u32)OS_HTTP_FAILED);
    EXPECT_EQ(os_http_error(nullptr), (u32)OS_HTTP_ERROR_CONNECT);
}

TEST(OsHttp, an_ipv6_literal_in_brackets_is_reached_with_its_host_header) {
    // The last argument, true, makes the server listen on the IPv6 loopback address, so its URLs
    // contain the bracketed literal that the Host check below expects.
    ScriptServer server(
        [&](int fd, int) {
            server.record(fd_read_request(fd));
            fd_send(fd, close_response("over v6"));
        },
        true);
    Body b = run(os_http_get(server.url("/a?b").c_str()));
    EXPECT_EQ(b.state, (u32)OS_HTTP_DONE) << b.error;
    EXPECT_EQ(b.body, "over v6");
    // A download goes the same way.
    TempDir dir;
    OsHttpRequest* r = start_download(server.url("/file"), dir / "v6.bin");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(wait_final(r), (u32)OS_HTTP_DONE) << os_http_error(r);
    os_http_release(r);
    EXPECT_TRUE(exists(dir / "v6.bin"));
    std::vector<std::string> requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The line breaks at both ends make the search match the complete header line, so a missing
    // bracket or anything after the port fails it.
    std::string host = "\r\nHost: [::1]:" + std::to_string(server.port()) + "\r\n";
    // rfind with position 0 can match only at the very start of the string, so a result of 0 means
    // that the request begins with this line.
    EXPECT_EQ(requests[0].rfind("GET /a?b HTTP/1.1\r\n", 0), 0u) << requests[0];
    for (const std::string& req : requests) EXPECT_NE(req.find(host), std::string::npos) << req;
}

namespace {

// Behaves like an allocator that is out of memory from the first call on.
void* failing_alloc(void*, u64, u64, u32) {
    return nullptr;
}

}  // namespace

TEST(OsHttp, take_body_with_a_failing_allocator_reports_failure_and_keeps_the_request) {
    ScriptServer server([&](int fd, int) {
        fd_read_request(fd);
        fd_send(fd, close_response("payload"));
    });
    OsHttpRequest* r = os_http_get(server.url().c_str());
    ASSERT_EQ(wait_final(r), (u32)OS_HTTP_DONE);
    Allocator broken = {};
    broken.alloc = failing_alloc;
    // The result starts out looking like a success, with ok set and a pointer that is not null.
    // The checks after the call therefore prove that the failure path cleared them and did not
    // just leave them alone.
    OsFileData d = {1, (void*)1, 1};
    EXPECT_EQ(os_http_take_body(r, &d, &broken), 0);
    EXPECT_EQ(d.ok, 0u);
    EXPECT_EQ(d.data, nullptr);
    Allocator a;
    arena_allocator(&a, test_arena());
    ASSERT_EQ(os_http_take_body(r, &d, &a), 1);  // still there: nothing was lost
    EXPECT_EQ(std::string((const char*)d.data, d.size), "payload");

    // The fetch has no request to hand back for a second try, so a failed allocation shows only as
    // an empty result. The null status pointer also shows that the caller may leave the status
    // out.
    OsFileData f = os_http_fetch(server.url().c_str(), &broken, nullptr);
    EXPECT_EQ(f.ok, 0u);
    EXPECT_EQ(f.data, nullptr);
}

// ---- Keep-alive ----

TEST(OsHttp, keep_alive_reuses_the_connection_and_retries_a_stale_one) {
    // Two answers on one connection.
    ScriptServer server([&](int fd, int) {
        // Both answers are sent by one run of the handler, numbered by the loop. The bodies "0"
        // and "1" together with a single accepted connection show that the second request
        // travelled on the first one's connection.
        for (int i = 0; i < 2; i++) {
            if (fd_read_request(fd).empty()) return;
            fd_send(fd, response("200 OK", "Content-Length: 1\r\n", std::to_string(i)));
        }
        fd_wait_closed(fd, 300);
    });
    EXPECT_EQ(run(os_http_get(server.url().c_str())).body, "0");
    EXPECT_EQ(run(os_http_get(server.url().c_str())).body, "1");
    EXPECT_EQ(server.accepted(), 1);

    // The server hangs up after each answer without saying so: the parked connection is stale,
    // the next request is sent on it, sees the end of the stream and is retried once.
    ScriptServer stale([&](int fd, int index) {
        if (fd_read_request(fd).empty()) return;
        // Here the number is the index of the connection, not of the request. The body "1" below
        // can only come from a second connection, which shows that the request was sent again
        // after the parked one turned out dead.
        fd_send(fd, response("200 OK", "Content-Length: 1\r\n", std::to_string(index)));
    });
    EXPECT_EQ(run(os_http_get(stale.url().c_str())).body, "0");
    wait_for([&] { return false; }, 50);  // the close reaches the client first
    Body b = run(os_http_get(stale.url().c_str()));
    EXPECT_EQ(b.state, (u32)OS_HTTP_DONE) << b.error;
    EXPECT_EQ(b.body, "1");
    EXPECT_EQ(stale.accepted(), 2);
}

TEST(OsHttp, a_reused_link_that_carried_bytes_is_never_taken_for_stale_however_many) {
    // Downloads of several GiB on one kept link: once any byte came, a broken link fails the
    // request rather than sending it again.
    struct Case {
        const char* name;
        u64 bytes;  // received on the link, in receives of at most 1 MiB
        i32 eligible;
    } cases[] = {
        {"nothing", 0, 1},
        {"one_byte", 1, 0},
        {"exactly_4_gib", 4ull << 30, 0},
        {"past_4_gib", (4ull << 30) + 7, 0},
        {"8_gib", 8ull << 30, 0},
    };
    for (const Case& c : cases) {
        // The request is built by hand and never touches the network: a link is simulated by
        // calling the counting function directly, so gigabytes cost nothing to receive. All fields
        // that are not set here start at zero.
        std::unique_ptr<OsHttpRequest> r(new OsHttpRequest{});
        r->reused = 1;
        // The total is fed in as receives of 1 MiB plus a remainder: 4 GiB takes 4096 calls, and
        // the row past it one more call with 7 bytes. A 32-bit total would be back at 0 after
        // exactly 4 GiB or 8 GiB and make the link look untouched.
        for (u64 left = c.bytes; left > 0;) {
            u32 piece = left < QV_MB(1) ? (u32)left : (u32)QV_MB(1);
            os_http_link_count(r.get(), piece);
            left -= piece;
        }
        EXPECT_EQ(os_http_retry_eligible(r.get()), c.eligible) << c.name;
    }
}

TEST(OsHttp, a_request_text_past_4_gib_is_refused_and_not_wrapped_short) {
    // A body just under 4 GiB (mapped, never touched) puts the whole text past 4 GiB.
    const u32 huge = 0xFFFFFFF0u;
    // MAP_NORESERVE and the untouched pages keep the mapping from using real memory. The length
    // must therefore be refused before the body is copied, or the test would need gigabytes.
    void* body = mmap(nullptr, huge, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(body, MAP_FAILED);
    OsHttpTexts texts = {};
    strcpy(texts.host, "example.com");
    strcpy(texts.path, "/upload");
    std::unique_ptr<OsHttpRequest> r(new OsHttpRequest{});
    // The request only points at the texts. They are declared before it and so are destroyed after
    // it, and the pointer stays valid for as long as the request exists.
    r->texts = &texts;
    r->method = OS_HTTP_POST;
    r->port = 80;
    EXPECT_EQ(os_http_build_text(r.get(), nullptr, 0, body, huge), 0);
    EXPECT_EQ(r->request_text, nullptr);
    munmap(body, huge);
    // The same request is used again after the refusal, which shows that a failed build leaves
    // nothing behind that spoils the next one.
    ASSERT_EQ(os_http_build_text(r.get(), nullptr, 0, "abc", 3), 1);
    std::string text((const char*)r->request_text, r->request_length);
    EXPECT_EQ(text.substr(0, 22), "POST /upload HTTP/1.1\r");
    EXPECT_NE(text.find("Content-Length: 3\r\n"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 7), "\r\n\r\nabc");
    // Deleting the request does not free its text here, so the text is freed by hand. os_free is
    // given the length too, which is why request_length must still be the one the build stored.
    os_free(r->request_text, r->request_length);
}

namespace {

// The time in nanoseconds that the connection pool sees while os_http_pool_clock_hook points at
// pool_clock. Tests move it by hand, so they can cross the 30 s limit without waiting.
std::atomic<u64> g_pool_clock{0};
u64 pool_clock() {
    return g_pool_clock.load();
}

// Parks nothing and closes every parked connection older than 30 s at the given time: a start
// looks through the whole pool.
void pool_age_out_at(u64 now) {
    // This has an effect only while the hook is pool_clock, so callers install the hook first. The
    // request serves just to start, which triggers the search through the pool, and it is
    // cancelled at once.
    g_pool_clock.store(now);
    OsHttpRequest* r = os_http_get("http://127.0.0.1:9/");
    os_http_cancel(r);
    os_http_release(r);
}

// Closes every parked connection (they are all younger than 1000 s).
void pool_close_all() {
    // The previous hook is saved and put back, so the helper can be called whether or not a test
    // has its own clock installed.
    u64 (*was)(void) = os_http_pool_clock_hook;
    os_http_pool_clock_hook = pool_clock;
    pool_age_out_at(os_now_ns() + 1000ull * 1000000000ull);
    os_http_pool_clock_hook = was;
}

}  // namespace

TEST(OsHttp, a_post_or_patch_is_never_sent_twice_when_the_server_hangs_up_unanswered) {
    // The server answers GETs and keeps the connection; it reads a POST or PATCH whole and hangs
    // up without an answer, as one that applied it and then failed would. Had the request gone
    // on the parked connection, the stale-connection retry would have applied it a second time.
    for (i32 method : {(i32)OS_HTTP_POST, (i32)OS_HTTP_PATCH}) {
        std::atomic<int> applied{0};
        ScriptServer server([&](int fd, int) {
            for (;;) {
                std::string req = fd_read_request(fd, 3000);
                if (req.empty()) return;
                // Anything other than a GET is counted as applied, and then the handler returns
                // without an answer, which closes the connection. A second count would mean that
                // the client had sent the same request again.
                if (req.find("GET ") != 0) {
                    applied.fetch_add(1);
                    return;
                }
                fd_send(fd, response("200 OK", "Content-Length: 2\r\n", "ok"));
            }
        });
        // This GET leaves a parked connection behind. Without one, the POST or PATCH would open a
        // new connection in any case, and the test would prove nothing about reuse.
        EXPECT_EQ(run(os_http_get(server.url().c_str())).body, "ok");
        OsHttpRequestDesc desc = {};
        desc.method = method;
        std::string url = server.url("/sign-up");
        desc.url = url.c_str();
        desc.body = "name=a";
        desc.body_length = 6;
        Body b = run(os_http_request(&desc));
        EXPECT_EQ(b.state, (u32)OS_HTTP_FAILED) << method;
        EXPECT_EQ(b.error, (u32)OS_HTTP_ERROR_CONNECTION) << method;
        EXPECT_EQ(applied.load(), 1) << method;
        // The GET's connection stayed parked for GETs.
        EXPECT_EQ(run(os_http_get(server.url().c_str())).body, "ok");
        // One connection carried both GETs and the other the single POST or PATCH. A count of 1
        // would mean that the method had gone out on the parked connection, and 3 that the parked
        // one was lost.
        EXPECT_EQ(server.accepted(), 2) << method;
        // Closing the parked connection ends the handler's read right away instead of leaving it
        // to wait for its time limit. It also keeps connections of this server out of the pool for
        // the next round.
        pool_close_all();
    }
}

TEST(OsHttp, a_connection_is_kept_only_when_its_answer_was_read_to_the_end) {
    // The first answer comes in pieces (the second after a pause); the second request must get
    // its own answer whether or not the connection was kept.
    struct Case {
        const char* name;
        std::vector<std::string> first;
        std::string body;
    } cases[] = {
        {"chunked end in a later piece",
         {response("200 OK", "Transfer-Encoding: chunked\r\n", "3\r\nabc\r\n0\r\n"), "\r\n"},
         "abc"},
        {"chunked trailer in a later piece",
         {response("200 OK", "Transfer-Encoding: chunked\r\n", "3\r\nabc\r\n0\r\n"), "Trailer: x\r\n\r\n"},
         "abc"},
        {"interim answer first",
         {"HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n", response("200 OK", "Content-Length: 3\r\n", "abc")},
         "abc"},
        {"bytes past the length", {response("200 OK", "Content-Length: 3\r\n", "abcXYZ")}, "abc"},
        {"bytes past the chunks",
         {response("200 OK", "Transfer-Encoding: chunked\r\n", "3\r\nabc\r\n0\r\n\r\nXYZ")},
         "abc"},
        {"bytes after the answer ended", {response("200 OK", "Content-Length: 3\r\n", "abc"), "XYZ"}, "abc"},
        {"bytes after an answer without body",
         {response("204 No Content", "", ""), "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nwrong"},
         ""},
    };
    for (const Case& c : cases) {
        // Declared before the server so that it is destroyed after it, since the handler stores
        // into it.
        std::atomic<bool> first_sent{false};
        ScriptServer server([&](int fd, int) {
            for (;;) {
                std::string req = fd_read_request(fd, 3000);
                if (req.empty()) return;
                if (req.find("GET /1 ") == 0) {
                    for (size_t i = 0; i < c.first.size(); i++) {
                        // There is no pause before the first piece, only before later ones. The
                        // client can then see an answer that looks finished, and may park the
                        // connection, before the remaining bytes arrive.
                        if (i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                        fd_send(fd, c.first[i]);
                    }
                    first_sent.store(true);
                } else {
                    fd_send(fd, response("200 OK", "Content-Length: 6\r\n", "second"));
                }
            }
        });
        Body b = run(os_http_get(server.url("/1").c_str()));
        EXPECT_EQ(b.state, (u32)OS_HTTP_DONE) << c.name << " error " << b.error;
        EXPECT_EQ(b.body, c.body) << c.name;
        // The first request can be done before the handler has sent its last piece. Waiting for
        // the flag makes sure that stray bytes are on their way before the second request picks a
        // connection.
        ASSERT_TRUE(wait_for([&] { return first_sent.load(); })) << c.name;
        b = run(os_http_get(server.url("/2").c_str()));
        EXPECT_EQ(b.state, (u32)OS_HTTP_DONE) << c.name << " error " << b.error;
        // In the last row the late bytes form a complete answer with the body "wrong". A client
        // that kept the connection and read them as the reply to /2 would report success with that
        // body, so the state alone is not enough to check.
        EXPECT_EQ(b.body, "second") << c.name;
        pool_close_all();
    }
}

TEST(OsHttp, pool_evicts_the_oldest_of_65_parked_connections_and_ages_them_out_after_30_s) {
    constexpr int N = 65;
    constexpr u64 SECOND = 1000000000ull;
    // Both counters are declared before the server, so they outlive it. The first keeps the number
    // of the connection that closed first, with -1 for none yet; the second counts all closed
    // ones.
    std::atomic<int> closed_first{-1};
    std::atomic<int> closed_count{0};
    ScriptServer server([&](int fd, int) {
        int first = -1;
        for (;;) {
            std::string req = fd_read_request(fd, 20000);
            if (req.empty()) break;
            // A connection is named after the first path asked on it: "GET /17 HTTP/1.1" gives 17,
            // because stoi stops at the blank. Later requests on the same connection do not change
            // the name.
            if (first < 0) first = std::stoi(req.substr(req.find('/') + 1));
            fd_send(fd, response("200 OK", "Content-Length: 2\r\n", "ok"));
        }
        int none = -1;
        // The exchange succeeds only while the value is still -1, so later closes cannot overwrite
        // the first. It comes before the count is raised, so a waiter that sees a count of 1 also
        // finds the right number.
        closed_first.compare_exchange_strong(none, first);
        closed_count.fetch_add(1);
    });
    os_http_pool_clock_hook = pool_clock;
    // The base lies 1000 s ahead of the real clock. Connections parked earlier under real time are
    // thus far beyond 30 s and are closed by the call below, which leaves an empty pool to count
    // from.
    u64 base = os_now_ns() + 1000 * SECOND;
    pool_age_out_at(base);  // whatever earlier tests parked
    // 65 requests at once, each on a connection of its own.
    std::vector<OsHttpRequest*> requests;
    // All requests are started before any is released. A connection is parked at the release, so
    // none can be reused here and the server must accept 65.
    for (int i = 0; i < N; i++) requests.push_back(os_http_get(server.url("/" + std::to_string(i)).c_str()));
    for (OsHttpRequest* r : requests) ASSERT_EQ(wait_final(r), (u32)OS_HTTP_DONE);
    EXPECT_EQ(server.accepted(), N);
    // Parked one after another, a millisecond apart: the 65th pushes out the first.
    for (int i = 0; i < N; i++) {
        // Request 0 is parked at 1 ms past the base and request 64 at 65 ms, so each has its own
        // age and the oldest is unambiguous. The pool is full with 64, so parking the last one has
        // to close number 0.
        g_pool_clock.store(base + (u64)(i + 1) * (SECOND / 1000));
        os_http_release(requests[i]);
    }
    EXPECT_TRUE(wait_for([&] { return closed_count.load() == 1; }));
    EXPECT_EQ(closed_first.load(), 0);
    // The others are still parked: one more request takes one of them.
    EXPECT_EQ(run(os_http_get(server.url("/1000").c_str())).body, "ok");
    EXPECT_EQ(server.accepted(), N);
    EXPECT_EQ(closed_count.load(), 1);
    // Past 30 s every parked connection is too old: the next request closes them all and
    // connects afresh.
    u64 parked = base + 31 * SECOND;
    g_pool_clock.store(parked);
    EXPECT_EQ(run(os_http_get(server.url("/1001").c_str())).body, "ok");
    EXPECT_EQ(server.accepted(), N + 1);
    EXPECT_TRUE(wait_for([&] { return closed_count.load() == N; }));
    // 30 s to the nanosecond is still young enough; one nanosecond more is not.
    g_pool_clock.store(parked + 30 * SECOND);
    // The connection parked at exactly 30 s of age is reused, and its release parks it again at
    // the current clock. Its age therefore starts over here, which is why the next step has to
    // reach 60 s and one nanosecond.
    EXPECT_EQ(run(os_http_get(server.url("/1002").c_str())).body, "ok");
    EXPECT_EQ(server.accepted(), N + 1);
    g_pool_clock.store(parked + 60 * SECOND + 1);
    EXPECT_EQ(run(os_http_get(server.url("/1003").c_str())).body, "ok");
    EXPECT_EQ(server.accepted(), N + 2);
    EXPECT_TRUE(wait_for([&] { return closed_count.load() == N + 1; }));
    // Closes the last connection, so that the closed count of 67 matches the 67 accepted, and
    // nothing stamped with the artificial clock is left in the pool when the hook is removed.
    pool_age_out_at(base + 1000 * SECOND);
    EXPECT_TRUE(wait_for([&] { return closed_count.load() == N + 2; }));
    os_http_pool_clock_hook = nullptr;
}

// ---- Redirects ----

TEST(OsHttp, redirect_chains_follow_five_and_refuse_a_sixth) {
    // The server redirects /r0, /r1 and so on until the number equals hops. With 5 the client
    // follows five redirects and /r5 answers; with 6, /r5 redirects once more, and that sixth step
    // must be refused.
    for (int hops : {5, 6}) {
        ScriptServer server([&](int fd, int) {
            for (;;) {
                std::string req = fd_read_request(fd, 3000);
                if (req.empty()) return;
                int at = std::stoi(req.substr(req.find("/r") + 2));
                // The form depends on the number modulo 3: /r0 sends "r1", /r1 sends "/r2" and /r2
                // sends a full URL ending in "/r3". The full form takes the port from the five
                // characters after the address in the Host header.
                if (at < hops) {
                    // Relative, absolute-path and full forms in turn.
                    std::string next =
                        at % 3 == 0 ? "r" + std::to_string(at + 1)
                        : at % 3 == 1
                            ? "/r" + std::to_string(at + 1)
                            : "http://127.0.0.1:" + std::string(req.substr(req.find("Host: 127.0.0.1:") + 16, 5)) +
                                  "/r" + std::to_string(at + 1);
                    fd_send(fd, response("302 Found",
                                         "Location: " + next + "\r\nContent-Length: 0\r\nConnection: close\r\n", ""));
                    return;
                }
                fd_send(fd, close_response("arrived"));
                return;
            }
        });
        Body b = run(os_http_get(server.url("/r0").c_str()));
        if (hops == 5) {
            EXPECT_EQ(b.state, (u32)OS_HTTP_DONE) << b.error;
            EXPECT_EQ(b.body, "arrived");
        } else {
            EXPECT_EQ(b.state, (u32)OS_HTTP_FAILED);
            EXPECT_EQ(b.error, (u32)OS_HTTP_ERROR_REDIRECTS);
        }
    }
}

TEST(OsHttp, redirect_to_another_origin_drops_credentials_and_rewrites_the_method) {
    // The target is declared first because the handler of the origin server asks it for its port.
    // The two differ in both host name and port, so the step between them leaves the origin.
    ScriptServer target([&](int fd, int) {
        std::string req = fd_read_request(fd);
        target.record(req);
        fd_send(fd, close_response("there"));
    });
    ScriptServer origin([&](int fd, int) {
        std::string req = fd_read_request(fd);
        origin.record(req);
        std::string where = req.find("/same") != std::string::npos
                                ? "/final"
                                : "http://localhost:" + std::to_string(target.port()) + "/x";
        // A POST is answered with 303, which turns it into a GET, and any other method with 307,
        // which must leave it alone. One server thus drives both halves of the test.
        std::string code = req.rfind("POST", 0) == 0 ? "303 See Other" : "307 Temporary Redirect";
        if (req.find("/final") != std::string::npos) {
            fd_send(fd, close_response("here"));
            return;
        }
        fd_send(fd, response(code, "Location: " + where + "\r\nContent-Length: 0\r\nConnection: close\r\n", ""));
    });
    // The first three are credentials that must stay with the original origin. Accept is harmless
    // elsewhere and must survive, which shows that the client filters the headers and does not
    // simply drop them all.
    OsHttpHeader headers[] = {
        {"Authorization", "Bearer secret"}, {"Cookie", "a=b"}, {"X-Api-Key", "k"}, {"Accept", "text/plain"}};
    OsHttpRequestDesc desc = {};
    desc.method = OS_HTTP_POST;
    std::string url = origin.url("/start");
    desc.url = url.c_str();
    desc.headers = headers;
    desc.header_count = 4;
    desc.body = "data";
    desc.body_length = 4;
    Body b = run(os_http_request(&desc));
    EXPECT_EQ(b.body, "there");
    ASSERT_EQ(target.requests().size(), 1u);
    std::string moved = target.requests()[0];
    EXPECT_EQ(moved.rfind("GET /x HTTP/1.1\r\n", 0), 0u) << moved;
    EXPECT_EQ(moved.find("Authorization"), std::string::npos);
    EXPECT_EQ(moved.find("Cookie"), std::string::npos);
    EXPECT_EQ(moved.find("X-Api-Key"), std::string::npos);
    EXPECT_NE(moved.find("Accept: text/plain"), std::string::npos);
    EXPECT_EQ(moved.find("data"), std::string::npos);

    // Same origin, 307: method, body and credentials stay.
    url = origin.url("/same");
    // Assigning to the string may have moved its buffer, so the pointer in desc has to be taken
    // again. The headers and the body are kept from the first request.
    desc.url = url.c_str();
    desc.method = OS_HTTP_PUT;
    b = run(os_http_request(&desc));
    EXPECT_EQ(b.body, "here");
    std::string again = origin.requests().back();
    EXPECT_EQ(again.rfind("PUT /final HTTP/1.1\r\n", 0), 0u) << again;
    EXPECT_NE(again.find("Authorization: Bearer secret"), std::string::npos);
    EXPECT_NE(again.find("\r\n\r\ndata"), std::string::npos);
}

// Only a POST may turn into a GET on 301 and 302, and a 303 asks for a GET or keeps a HEAD: a PUT
// or DELETE once reached its new place as a GET without its body, and was reported done.
TEST(OsHttp, a_redirect_keeps_the_method_unless_it_may_become_a_get) {
    ScriptServer server([&](int fd, int) {
        std::string req = fd_read_request(fd);
        server.record(req);
        // The blanks around the path restrict the match to the request line, so a header that
        // mentions the path cannot end the redirect early.
        if (req.find(" /echo ") != std::string::npos) {
            fd_send(fd, close_response("ok"));
            return;
        }
        std::string code = req.substr(req.find(" /r") + 3, 3);  // "/r302" answers 302
        fd_send(fd, response(code + " Moved", "Location: /echo\r\nContent-Length: 0\r\nConnection: close\r\n", ""));
    });
    struct Case {
        u32 method;
        const char* status;
        const char* seen;  // the method the new place is asked with
        bool body;
    } cases[] = {
        {OS_HTTP_PUT, "302", "PUT", true},     {OS_HTTP_DELETE, "301", "DELETE", false},
        {OS_HTTP_PATCH, "302", "PATCH", true}, {OS_HTTP_POST, "302", "GET", false},
        {OS_HTTP_POST, "303", "GET", false},   {OS_HTTP_HEAD, "303", "HEAD", false},
        {OS_HTTP_PUT, "303", "GET", false},    {OS_HTTP_PUT, "307", "PUT", true},
    };
    for (const Case& c : cases) {
        OsHttpRequestDesc desc = {};
        desc.method = c.method;
        std::string url = server.url(std::string("/r") + c.status);
        desc.url = url.c_str();
        // DELETE and HEAD are sent without a body, so their rows expect none afterwards. For the
        // other methods, the body must arrive exactly when the method was kept.
        if (c.method != OS_HTTP_DELETE && c.method != OS_HTTP_HEAD) {
            desc.body = "data";
            desc.body_length = 4;
        }
        Body b = run(os_http_request(&desc));
        EXPECT_EQ(b.state, (u32)OS_HTTP_DONE) << c.seen << " after " << c.status;
        std::string moved = server.requests().back();
        EXPECT_EQ(moved.rfind(std::string(c.seen) + " /echo HTTP/1.1\r\n", 0), 0u) << c.status << ": " << moved;
        // Both sides are truth values: whether the body was found after the blank line, and
        // whether the row expects it. A body carried along with a GET fails here just as a lost
        // one does.
        EXPECT_EQ(moved.find("\r\n\r\ndata") != std::string::npos, c.body) << c.seen << " after " << c.status;
    }
}

TEST(OsHttp, same_origin_redirect_carries_every_caller_header_whole) {
    ScriptServer server([&](int fd, int) {
        // The connection stays open after the redirect, so the client may send the second request
        // on it; the handler has to read in a loop to serve both.
        for (;;) {
            std::string req = fd_read_request(fd, 3000);
            if (req.empty()) return;
            server.record(req);
            if (req.find("GET /start ") == 0) {
                fd_send(fd, response("307 Temporary Redirect", "Location: /moved\r\nContent-Length: 0\r\n", ""));
            } else {
                fd_send(fd, response("200 OK", "Content-Length: 2\r\n", "ok"));
            }
        }
    });
    std::vector<std::string> names, values;
    names.push_back("Authorization");
    // The long value, the long name and the number of headers each go past what a small fixed
    // buffer or table would hold. Anything cut off on the way through the redirect would show in
    // the comparison below.
    values.push_back("Bearer " + std::string(1000, 't'));
    names.push_back("X-" + std::string(100, 'n'));
    values.push_back("long name");
    for (int i = 0; i < 20; i++) {
        names.push_back("X-H" + std::to_string(i));
        values.push_back("v" + std::to_string(i));
    }
    std::vector<OsHttpHeader> headers;
    for (size_t i = 0; i < names.size(); i++) headers.push_back({names[i].c_str(), values[i].c_str()});
    OsHttpRequestDesc desc = {};
    std::string url = server.url("/start");
    desc.url = url.c_str();
    desc.headers = headers.data();
    desc.header_count = (u32)headers.size();
    Body b = run(os_http_request(&desc));
    EXPECT_EQ(b.body, "ok") << b.error;
    std::vector<std::string> requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    std::string sent;
    for (size_t i = 0; i < names.size(); i++) sent += names[i] + ": " + values[i] + "\r\n";
    // The headers are searched as one block in the caller's order, with a line break in front. The
    // second request must therefore repeat them without gaps, changes or reordering.
    for (const std::string& req : requests) EXPECT_NE(req.find("\r\n" + sent), std::string::npos) << req;
    pool_close_all();
}

TEST(OsHttp, refused_redirects_fail_with_the_connection_error) {
    // Each target is refused for its own reason: schemes the client does not speak, user
    // information in the URL, an empty Location, and a path of 3001 characters. An overlong path
    // must fail and not be cut, since the shortened one would name another resource.
    const std::string locations[] = {
        "mailto:someone@example.com", "ftp://127.0.0.1/file", "http://user:pw@127.0.0.1/", "",
        "/" + std::string(3000, 'l'),
    };
    TempDir dir;
    for (const std::string& location : locations) {
        for (bool download : {false, true}) {
            ScriptServer server([&](int fd, int) {
                fd_read_request(fd);
                fd_send(fd, response("302 Found", "Location: " + location + "\r\nContent-Length: 0\r\n", ""));
                // The server keeps the connection open, so the failure has to come from judging
                // the Location and not from the server hanging up.
                fd_wait_closed(fd, 3000);
            });
            std::string url = server.url("/");
            std::string target = dir / "r.bin";
            OsHttpRequest* r = nullptr;
            if (download) {
                r = start_download(url, target);
            } else {
                r = os_http_get(url.c_str());
            }
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(wait_final(r), (u32)OS_HTTP_FAILED) << location.substr(0, 40) << " download " << download;
            EXPECT_EQ(os_http_error(r), (u32)OS_HTTP_ERROR_CONNECTION) << location.substr(0, 40);
            os_http_release(r);
            // No file may appear at the target path, for a refused redirect brings no content that
            // could be stored there. For plain requests, this holds trivially.
            EXPECT_FALSE(exists(target));
        }
    }
}

TEST(OsHttpLocation, resolves_against_the_current_target) {
    // All rows start from http, a.test, port 8080 and /a/b. "../x" first drops "b", then "a", and
    // gives /x; surplus ".." steps stop at the root. "//other/x" keeps only the scheme, so its
    // port is the default 80 and not 8080.
    struct Case {
        const char* location;
        i32 ok;
        u32 tls;
        const char* host;
        u16 port;
        const char* path;
    } cases[] = {
        {"next", 1, 0, "a.test", 8080, "/a/next"},
        {"/abs?q=1#frag", 1, 0, "a.test", 8080, "/abs?q=1"},
        {"//other/x", 1, 0, "other", 80, "/x"},
        {"https://b.test/y", 1, 1, "b.test", 443, "/y"},
        {"mailto:x@y", 0, 0, "", 0, ""},
        {"#only", 0, 0, "", 0, ""},
        // Resolved as RFC 3986 resolves references: dot segments removed, a query alone keeps the
        // path, a colon after the first '/' or '?' is no scheme, and schemes ignore case.
        {"?q=1", 1, 0, "a.test", 8080, "/a/b?q=1"},
        {"../x", 1, 0, "a.test", 8080, "/x"},
        {"./x", 1, 0, "a.test", 8080, "/a/x"},
        {"/x/../y", 1, 0, "a.test", 8080, "/y"},
        {"x?t=12:30", 1, 0, "a.test", 8080, "/a/x?t=12:30"},
        {"HTTP://b.test/y", 1, 0, "b.test", 80, "/y"},
        {"../../../../x/./y/..", 1, 0, "a.test", 8080, "/x/"},
    };
    for (const Case& c : cases) {
        u32 tls = 0;
        u16 port = 0;
        char host[256] = {};
        // The call passes no buffer sizes, so the path buffer must have the full OS_HTTP_PATH_SIZE
        // that the resolver may write.
        char path[OS_HTTP_PATH_SIZE] = {};
        EXPECT_EQ(os_http_resolve_location(c.location, 0, "a.test", 8080, "/a/b", &tls, host, &port, path), c.ok)
            << c.location;
        if (!c.ok) continue;
        EXPECT_EQ(tls, c.tls) << c.location;
        EXPECT_STREQ(host, c.host) << c.location;
        EXPECT_EQ(port, c.port) << c.location;
        EXPECT_STREQ(path, c.path) << c.location;
    }
}

// ---- Timeouts and cancel ----

TEST(OsHttp, idle_timeout_fails_a_silent_server) {
    // The handler reads and sends nothing and holds the connection beyond the idle timeout. If it
    // hung up earlier, the client would report a broken connection in place of the timeout.
    ScriptServer server([&](int fd, int) { fd_wait_closed(fd, 5000); });
    OsHttpRequestDesc desc = {};
    std::string url = server.url();
    desc.url = url.c_str();
    desc.idle_timeout = 1;
    OsHttpRequest* r = os_http_request(&desc);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(wait_final(r), (u32)OS_HTTP_FAILED);
    EXPECT_EQ(os_http_error(r), (u32)OS_HTTP_ERROR_TIMEOUT);
    os_http_release(r);
}

TEST(OsHttp, lookup_and_connect_failures_have_codes) {
    // The top-level domain "invalid" is reserved and never delegated, so the lookup fails without
    // depending on any real host name.
    Body b = run(os_http_get("http://no-such-host.invalid/"));
    EXPECT_EQ(b.state, (u32)OS_HTTP_FAILED);
    EXPECT_EQ(b.error, (u32)OS_HTTP_ERROR_RESOLVE);
    // A port nobody listens on.
    u16 port;
    {
        // The server exists only inside this block. It obtains a port from the system and gives it
        // up at the closing brace, so the connect that follows finds a valid port number with no
        // listener behind it.
        ScriptServer s([](int, int) {});
        port = s.port();
    }
    b = run(os_http_get(("http://127.0.0.1:" + std::to_string(port) + "/").c_str()));
    EXPECT_EQ(b.state, (u32)OS_HTTP_FAILED);
    // This is a different code from the one for a connection that broke later: here no link was
    // ever made, so no byte of the request can have reached a server.
    EXPECT_EQ(b.error, (u32)OS_HTTP_ERROR_CONNECT);
}
