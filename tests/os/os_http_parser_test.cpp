// Tests of the HTTP/1.x head and chunked-body parser.
#include "os/os_http_parser.h"

#include <gtest/gtest.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "os/internal/os_http_head_levels.h"
#include "os/os_cpu_level.h"

namespace {

// Copies text into a heap block of exactly its size, so that a read past the end trips the
// address sanitizer.
std::vector<char> exact(const std::string& s) {
    // Copying by iterators keeps NUL bytes inside the text and adds none at the end.
    return std::vector<char>(s.begin(), s.end());
}

// An owned copy of what the parser found. The -1 values mark fields the parser did not set; msg
// and headers stay empty unless the whole head was parsed.
struct Response {
    int result = 0;
    int minor = -1;
    int status = -1;
    std::string msg;
    std::vector<std::pair<std::string, std::string>> headers;
};

// room is how many headers the parser may store and must not exceed the 64 in h. last_len is the
// length already tried in an earlier call, 0 for a first call.
Response parse_response(const char* buf, size_t len, size_t room = 64, size_t last_len = 0) {
    Response r;
    const char* msg = nullptr;
    size_t msg_len = 0;
    phr_header h[64];
    // Goes in as the room and comes back as the number of headers found.
    size_t n = room;
    r.result = phr_parse_response(buf, len, &r.minor, &r.status, &msg, &msg_len, h, &n, last_len);
    // The parser hands out pointers into buf, so the texts are copied while buf is alive, and only
    // when the result says they are complete.
    if (r.result > 0) {
        r.msg.assign(msg, msg_len);
        for (size_t i = 0; i < n; i++) r.headers.push_back({{h[i].name, h[i].name_len}, {h[i].value, h[i].value_len}});
    }
    return r;
}

Response parse_response(const std::string& s, size_t room = 64) {
    // The block lives only for this call, which is enough because Response holds copies.
    std::vector<char> b = exact(s);
    return parse_response(b.data(), b.size(), room);
}

struct Request {
    int result = 0;
    std::string method, path;
    int minor = -1;
    std::vector<std::pair<std::string, std::string>> headers;
};

// As for responses, room must stay within the 64 entries of h. This one always parses from the
// start, with a last length of 0.
Request parse_request(const char* buf, size_t len, size_t room = 32) {
    Request r;
    const char *m = nullptr, *p = nullptr;
    size_t ml = 0, pl = 0;
    phr_header h[64];
    size_t n = room;
    r.result = phr_parse_request(buf, len, &m, &ml, &p, &pl, &r.minor, h, &n, 0);
    if (r.result > 0) {
        r.method.assign(m, ml);
        r.path.assign(p, pl);
        for (size_t i = 0; i < n; i++) r.headers.push_back({{h[i].name, h[i].name_len}, {h[i].value, h[i].value_len}});
    }
    return r;
}

Request parse_request(const std::string& s, size_t room = 32) {
    std::vector<char> b = exact(s);
    return parse_request(b.data(), b.size(), room);
}

// Makes a response head with n headers, X-H0: v0 onwards. With n = 0 only the status line and the
// empty line remain.
std::string many_headers(int n) {
    std::string s = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < n; i++) s += "X-H" + std::to_string(i) + ": v" + std::to_string(i) + "\r\n";
    return s + "\r\n";
}

struct ResponseCase {
    const char* text;
    int result;  // bytes of the head, or -1 / -2
    int minor;
    int status;
    const char* msg;
    int header_count;
    // Null only where header_count is 0, as the names and values are compared only when there is a
    // header.
    const char* first_name;
    const char* first_value;
};

// The result counts the head up to and including its empty line, not the body: the 404 row gives
// 37 and leaves "body" out. The rows also fix what is tolerated: no reason phrase, bare LF line
// ends, an empty value, blanks around a value, and bytes from 0x80 up in the phrase and in values.
const ResponseCase RESPONSE_CASES[] = {
    {"HTTP/1.1 200 OK\r\n\r\n", 19, 1, 200, "OK", 0, nullptr, nullptr},
    {"HTTP/1.0 404 Not Found\r\nServer: x\r\n\r\nbody", 37, 0, 404, "Not Found", 1, "Server", "x"},
    {"HTTP/1.1 200\r\n\r\n", 16, 1, 200, "", 0, nullptr, nullptr},
    {"HTTP/1.1 204 \r\n\r\n", 17, 1, 204, "", 0, nullptr, nullptr},
    {"HTTP/1.1 200 OK\nA: b\n\n", 22, 1, 200, "OK", 1, "A", "b"},
    {"HTTP/1.1 200 OK\r\nA:  \t spaced value \t \r\n\r\n", 42, 1, 200, "OK", 1, "A", "spaced value"},
    {"HTTP/1.1 200 OK\r\nEmpty:\r\n\r\n", 27, 1, 200, "OK", 1, "Empty", ""},
    {"HTTP/1.1 200 OK\r\nA: tab\there\r\n\r\n", 32, 1, 200, "OK", 1, "A", "tab\there"},
    {"HTTP/1.1 200 caf\xc3\xa9\r\nA: \xff\xfe\r\n\r\n", 29, 1, 200, "caf\xc3\xa9", 1, "A", "\xff\xfe"},
    {"HTTP/1.1 599 Custom reason phrase\r\n\r\n", 37, 1, 599, "Custom reason phrase", 0, nullptr, nullptr},
};

// Malformed or incomplete heads.
const struct {
    const char* text;
    // -1 when no further bytes could mend the head, -2 when it is good so far but unfinished;
    // empty input counts as unfinished.
    int result;
} BAD_RESPONSES[] = {
    {"HTTP/2.0 200 OK\r\n\r\n", -1},
    {"HTTP/1.x 200 OK\r\n\r\n", -1},
    {"HTTP/1.1 20 OK\r\n\r\n", -1},
    {"HTTP/1.1 099 OK\r\n\r\n", -1},
    {"HTTP/1.1 2000 OK\r\n\r\n", -1},
    {"HTTP/1.1  200 OK\r\n\r\n", -1},
    {"HTTP/1.1 200 OK\r\r\n\r\n", -1},
    {"HTTP/1.1 200 OK\rX: y\r\n\r\n", -1},
    {"HTTP/1.1 200 O\x01K\r\n\r\n", -1},
    {"HTTP/1.1 200 OK\r\nA : b\r\n\r\n", -1},
    {"HTTP/1.1 200 OK\r\n: b\r\n\r\n", -1},
    {"HTTP/1.1 200 OK\r\nA\r\n\r\n", -1},
    {"HTTP/1.1 200 OK\r\nA: b\r\n folded\r\n\r\n", -1},
    {"HTTP/1.1 200 OK\r\nA: b\rc\r\n\r\n", -1},
    {"HTTP/1.1 200 OK\r\nA: b\x7f\r\n\r\n", -1},
    {"HTTP/1.1 200 OK\r\nA: b\x1b[31m\r\n\r\n", -1},
    {"HTTP/1.1 200 OK\r\nA(b): c\r\n\r\n", -1},
    {"HTTP/1.1 200 OK\r\nA: b\r\n\r", -2},
    {"HTTP/1.1 200 OK\r\nA: b\r\n", -2},
    {"", -2},
};

TEST(HttpParser, response_table) {
    for (const ResponseCase& c : RESPONSE_CASES) {
        std::string text(c.text);
        SCOPED_TRACE(text);
        Response r = parse_response(text);
        ASSERT_EQ(r.result, c.result);
        EXPECT_EQ(r.minor, c.minor);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.msg, c.msg);
        // Must stop the test on a mismatch, since headers[0] is read next.
        ASSERT_EQ((int)r.headers.size(), c.header_count);
        if (c.header_count) {
            EXPECT_EQ(r.headers[0].first, c.first_name);
            EXPECT_EQ(r.headers[0].second, c.first_value);
        }
    }
    for (const auto& c : BAD_RESPONSES) EXPECT_EQ(parse_response(c.text).result, c.result) << c.text;
}

TEST(HttpParser, header_with_nul_byte_is_refused) {
    // The length is passed because a string built from the bare literal would end at the NUL. 17
    // bytes of status line, 8 of header and 2 of empty line make 27.
    std::string text("HTTP/1.1 200 OK\r\nA: b\0c\r\n\r\n", 27);
    EXPECT_EQ(parse_response(text).result, -1);
    std::string name("HTTP/1.1 200 OK\r\nA\0: b\r\n\r\n", 26);
    EXPECT_EQ(parse_response(name).result, -1);
}

TEST(HttpParser, header_room_limits_count) {
    std::string s64 = many_headers(64);
    Response r = parse_response(s64, 64);
    EXPECT_EQ(r.result, (int)s64.size());
    ASSERT_EQ(r.headers.size(), 64u);
    EXPECT_EQ(r.headers[63].first, "X-H63");
    EXPECT_EQ(r.headers[63].second, "v63");
    // One header too many refuses the whole head; the list is not cut short.
    EXPECT_EQ(parse_response(many_headers(65), 64).result, -1);
    EXPECT_EQ(parse_response(many_headers(3), 2).result, -1);
    // No room at all is fine as long as there are no headers.
    EXPECT_EQ(parse_response(many_headers(0), 0).result, (int)many_headers(0).size());
}

TEST(HttpParser, long_values_cross_vector_boundaries) {
    // Values longer than one 16-byte step, with the forbidden byte at every offset.
    for (int len = 0; len < 70; len++) {
        // Lengths 0 to 69 cover the empty value, values just below and above multiples of 16 and
        // 32, and the tails left after whole steps.
        std::string value(len, 'v');
        std::string ok = "HTTP/1.1 200 OK\r\nLong: " + value + "\r\n\r\n";
        Response r = parse_response(ok);
        ASSERT_EQ(r.result, (int)ok.size());
        EXPECT_EQ(r.headers[0].second, value);
        for (int at = 0; at < len; at++) {
            std::string bad_value = value;
            // A control byte must be found wherever it falls, in a full step as well as in the
            // tail.
            bad_value[at] = 0x01;
            EXPECT_EQ(parse_response("HTTP/1.1 200 OK\r\nLong: " + bad_value + "\r\n\r\n").result, -1)
                << len << " " << at;
        }
    }
}

// Every prefix of a well-formed head is incomplete; the whole gives the same result as one call.
TEST(HttpParser, response_split_at_every_byte) {
    std::vector<std::string> texts = {
        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: keep-alive\r\n\r\nhello",
        "HTTP/1.0 301 Moved Permanently\nLocation: /a/b\n\n",
        "HTTP/1.1 204\r\n\r\n",
        many_headers(64),
    };
    for (const std::string& t : texts) {
        Response whole = parse_response(t);
        ASSERT_GT(whole.result, 0) << t;
        // Stops short of the head's length, not the text's: the first text has a body behind its
        // head, and prefixes that reach into it are already complete.
        for (size_t k = 0; k < (size_t)whole.result; k++) {
            std::vector<char> b(t.begin(), t.begin() + k);
            ASSERT_EQ(parse_response(b.data(), b.size()).result, -2) << t << " at " << k;
            // Arriving piece by piece with the previous length given: still incomplete, and the
            // next piece completes it with the same answer.
            if (k > 0) {
                // The full text is given with k as the length already seen. The parser may use
                // that to skip work, but the result must match a parse from the start.
                std::vector<char> full(t.begin(), t.end());
                Response again = parse_response(full.data(), full.size(), 64, k);
                EXPECT_EQ(again.result, whole.result);
                EXPECT_EQ(again.headers, whole.headers);
            }
        }
    }
}

struct RequestCase {
    const char* text;
    int result;
    const char* method;
    const char* path;
    int minor;
    int header_count;
};

// The path comes back as it was sent: the query stays attached and %20 is not decoded.
const RequestCase REQUEST_CASES[] = {
    {"GET /qv HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\n\r\n", 49, "GET", "/qv", 1, 2},
    {"POST /x?y=1&z=%20 HTTP/1.0\r\n\r\n", 30, "POST", "/x?y=1&z=%20", 0, 0},
    {"OPTIONS * HTTP/1.1\n\n", 20, "OPTIONS", "*", 1, 0},
};

const struct {
    // A path with bytes from 0x80 up is refused here, though the response rows accept such bytes
    // in the reason phrase and in values. A second blank before the path, or any blank after the
    // version, is refused as well.
    const char* text;
    int result;
} BAD_REQUESTS[] = {
    {"GET  /qv HTTP/1.1\r\n\r\n", -1},
    {"GET /q v HTTP/1.1\r\n\r\n", -1},
    {"GET /q\x01v HTTP/1.1\r\n\r\n", -1},
    {"GET /q\xc3\xa9 HTTP/1.1\r\n\r\n", -1},
    {"G(T /qv HTTP/1.1\r\n\r\n", -1},
    {" GET /qv HTTP/1.1\r\n\r\n", -1},
    {"GET /qv HTTP/1.1 \r\n\r\n", -1},
    {"GET /qv\r\n\r\n", -1},
    {"GET /qv HTTP/1.1\r\nHost: a\rb\r\n\r\n", -1},
    {"GET /qv HTTP/1.1\r\nHo st: a\r\n\r\n", -1},
    {"GET /qv HTTP/1.1\r\nHost: a\r\n", -2},
    {"GET /qv HTT", -2},
};

TEST(HttpParser, request_table) {
    for (const RequestCase& c : REQUEST_CASES) {
        SCOPED_TRACE(c.text);
        Request r = parse_request(c.text);
        // Stops at a wrong result, because a failed parse leaves the copied fields empty and the
        // checks below would only repeat the failure.
        ASSERT_EQ(r.result, c.result);
        EXPECT_EQ(r.method, c.method);
        EXPECT_EQ(r.path, c.path);
        EXPECT_EQ(r.minor, c.minor);
        EXPECT_EQ((int)r.headers.size(), c.header_count);
    }
    for (const auto& c : BAD_REQUESTS) EXPECT_EQ(parse_request(c.text).result, c.result) << c.text;
}

TEST(HttpParser, request_split_at_every_byte) {
    std::string t =
        "GET /qv?x HTTP/1.1\r\nHost: example.test:8443\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\nframe";
    Request whole = parse_request(t);
    // The last 5 bytes, "frame", follow the head and are not counted.
    ASSERT_EQ(whole.result, (int)t.size() - 5);
    EXPECT_EQ(whole.headers[1].second, "dGhlIHNhbXBsZSBub25jZQ==");
    for (size_t k = 0; k < (size_t)whole.result; k++) {
        std::vector<char> b(t.begin(), t.begin() + k);
        ASSERT_EQ(parse_request(b.data(), b.size()).result, -2) << k;
    }
    // Two headers with room for one.
    EXPECT_EQ(parse_request(t, 1).result, -1);
}

// Chunked decoding as the HTTP client does it: new bytes are appended after the decoded data
// and decoded in place from there.
struct Decoded {
    // Bytes left after the body, or -1 for a malformed body and -2 for one that needs more input.
    i64 result = -2;
    std::string data;
    std::string rest;
};

// cuts are offsets into body in rising order, none past its end. Two equal cuts give an empty
// piece, which the decoder must take as well. The decoder starts zeroed and carries its state from
// piece to piece.
Decoded decode_in_pieces(const std::string& body, const std::vector<size_t>& cuts, bool consume_trailer = false) {
    phr_chunked_decoder d = {};
    d.consume_trailer = consume_trailer;
    Decoded out;
    size_t from = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(body.size());
    for (size_t end : ends) {
        std::vector<char> piece(body.begin() + from, body.begin() + end);
        // Goes in as the size of the piece and comes back as the number of decoded bytes, which
        // now stand at its front; the framing has been squeezed out in place.
        size_t n = piece.size();
        out.result = phr_decode_chunked(&d, piece.data(), &n);
        from = end;
        // data still holds what earlier pieces gave, so it depends on the cuts. Callers compare it
        // only when the result is not -1.
        if (out.result == -1) return out;
        EXPECT_LE(n, piece.size());
        out.data.append(piece.data(), n);
        if (out.result >= 0) {
            EXPECT_LE(n + (size_t)out.result, piece.size());
            // Bytes after the body: what the decoder left of this piece and any pieces not given.
            out.rest.assign(piece.data() + n, (size_t)out.result);
            out.rest += body.substr(end);
            // Counted over the whole input, so that the result does not depend on the cuts. For
            // "5\r\nhello\r\n0\r\n\r\nHTTP/1.1" cut at byte 15 with the trailer consumed, the
            // decoder itself reports 0 left, and the 8 bytes not yet given make the result 8.
            out.result = (i64)out.rest.size();
            return out;
        }
    }
    // The input ran out before the body ended, so the result is still -2.
    return out;
}

struct ChunkCase {
    const char* body;
    i64 result;  // bytes left after the body, or -1 / -2
    const char* data;
    // Whether the decoder also reads the trailer lines and the closing empty line, or stops behind
    // the last chunk's size line.
    bool consume_trailer;
};

// The first two rows show the trailer setting: without it the final CRLF is left over (2), with it
// nothing is (0). In the fifth row "Trailer: x" with its line end and the empty line makes 14.
// Leading zeros do not count towards the size limit, so a long run of them before a 3 still means
// 3, whereas 1 followed by sixteen zeros is 2^64 and too big.
const ChunkCase CHUNK_CASES[] = {
    {"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", 2, "hello world", false},
    {"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", 0, "hello world", true},
    {"5\r\nhello\r\n0\r\n\r\nHTTP/1.1", 8, "hello", true},
    {"A;ext=1\r\n0123456789\r\n0\r\nTrailer: x\r\n\r\n", 0, "0123456789", true},
    {"a\r\n0123456789\r\n0\r\nTrailer: x\r\n\r\n", 14, "0123456789", false},
    {"00000000000000000000003\nabc\n0\n\n", 0, "abc", true},
    {"1 ; name\r\nx\r\n0\r\n\r\n", 0, "x", true},
    {"0\r\n\r\n", 0, "", true},
    {"5\r\nhel", -2, "hel", false},
    {"5\r\nhello\r\n", -2, "hello", false},
    // Malformed.
    {"\r\n", -1, "", false},
    {"x\r\n", -1, "", false},
    {"5x\r\nhello\r\n0\r\n\r\n", -1, "", false},
    {"5\rhello\r\n0\r\n\r\n", -1, "", false},
    {"5\r\nhelloX\r\n0\r\n\r\n", -1, "", false},
    {"5\r\nhello\rX0\r\n\r\n", -1, "", false},
    {"5;a\x01\r\nhello\r\n0\r\n\r\n", -1, "", false},
    {"0\r\nBad\x01: x\r\n\r\n", -1, "", true},
    {"0\r\n x\r\n\r\n", -1, "", true},
    {"-1\r\n", -1, "", false},
    // Sizes that would overflow are refused.
    {"10000000000000000\r\n", -1, "", false},
    {"fffffffffffffffff\r\n", -1, "", false},
};

TEST(HttpParser, chunked_table) {
    for (const ChunkCase& c : CHUNK_CASES) {
        SCOPED_TRACE(c.body);
        Decoded r = decode_in_pieces(c.body, {}, c.consume_trailer);
        EXPECT_EQ(r.result, c.result);
        // What was decoded before the fault was noticed is left open.
        if (c.result != -1) {
            EXPECT_EQ(r.data, c.data);
        }
    }
}

TEST(HttpParser, chunk_size_below_limit_is_accepted) {
    phr_chunked_decoder d = {};
    std::vector<char> b = exact("fffffffffffffff\r\nab");
    size_t n = b.size();
    EXPECT_EQ(phr_decode_chunked(&d, b.data(), &n), -2);
    // Only "ab" is data; the size line has been removed from the buffer.
    EXPECT_EQ(n, 2u);
    // The chunk stays open, and the two bytes that came are already taken off its size.
    EXPECT_EQ(d.bytes_left_in_chunk, 0xfffffffffffffffull - 2);
}

TEST(HttpParser, chunked_body_split_at_every_byte) {
    // The third chunk is 0xE = 14 bytes long and has CRLFs of its own, so the decoder has to go by
    // the count and not look for line ends.
    std::string body = "4\r\nWiki\r\n5;x=y\r\npedia\r\nE\r\n in\r\n\r\nchunks.\r\n0\r\nTrailer: a\r\n\r\n";
    std::string expect = "Wikipedia in\r\n\r\nchunks.";
    for (bool trailer : {false, true}) {
        Decoded whole = decode_in_pieces(body, {}, trailer);
        ASSERT_GE(whole.result, 0);
        EXPECT_EQ(whole.data, expect);
        for (size_t k = 0; k <= body.size(); k++) {
            // Steps of 7 keep the number of pairs down. j starts at k, which makes the middle
            // piece empty.
            for (size_t j = k; j <= body.size(); j += 7) {
                Decoded split = decode_in_pieces(body, {k, j}, trailer);
                ASSERT_EQ(split.result, whole.result) << k << " " << j;
                EXPECT_EQ(split.data, expect);
                EXPECT_EQ(split.rest, whole.rest);
            }
        }
        std::vector<size_t> every;
        // Cuts after each byte, so size lines, extensions, CRLFs and trailer lines are all split
        // across calls.
        for (size_t k = 1; k < body.size(); k++) every.push_back(k);
        Decoded bytewise = decode_in_pieces(body, every, trailer);
        EXPECT_EQ(bytewise.result, whole.result);
        EXPECT_EQ(bytewise.data, expect);
    }
}

// Deterministic mutation fuzzing: mutated heads and bodies must never read outside the buffer
// (the sanitizer build checks), and every answer must hold the parser's promises.
struct Rng {
    // Must not start at 0: shifts and xors of 0 give 0 again, and the sequence would stand still.
    u64 s;
    u64 next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
    // A number from 0 to n - 1. n must not be 0, as it is the divisor.
    u32 below(u32 n) { return (u32)(next() % n); }
};

// Returns s after one to four random edits: a byte replaced, a byte put in, up to 4 bytes taken
// out, up to 16 copied elsewhere, or the end cut off.
std::string mutate(Rng* rng, std::string s) {
    static const char special[] = {'\r', '\n', ':', ' ', '\t', '\0', '\x7f', '\x80', ';', '0', 'f', 'F', '/', '.'};
    int steps = 1 + (int)rng->below(4);
    for (int i = 0; i < steps; i++) {
        // An edit may have emptied the string, and then the only position is 0. Inserting and
        // cutting work there; the other edits check for it.
        u32 at = s.empty() ? 0 : rng->below((u32)s.size());
        // Half the time a byte that matters to the grammar, otherwise any byte at all.
        char ch = rng->below(2) ? special[rng->below(sizeof special)] : (char)rng->below(256);
        switch (rng->below(5)) {
            case 0:
                if (!s.empty()) s[at] = ch;
                break;
            case 1:
                s.insert(s.begin() + at, ch);
                break;
            case 2:
                if (!s.empty()) s.erase(at, 1 + rng->below(4));
                break;
            case 3: {
                if (s.empty()) break;
                u32 len = 1 + rng->below(16);
                // substr makes a copy first, so inserting into the same string is sound, and it
                // stops at the string's end when fewer than len bytes are left.
                s.insert(at, s.substr(rng->below((u32)s.size()), len));
                break;
            }
            default:
                s.resize(at);
                break;
        }
    }
    return s;
}

bool is_token(const std::string& s) {
    if (s.empty()) return false;
    for (unsigned char c : s) {
        // strchr also finds the terminating NUL of its list, so a zero byte has to be ruled out
        // separately.
        if (!(isalnum(c) || strchr("!#$%&'*+-.^_`|~", c)) || c == 0) return false;
    }
    return true;
}

// Tests the promises for accepted headers: names are tokens, and values have no control bytes but
// tabs and no blanks left at the end. A failed ASSERT leaves only this function, not the test that
// called it.
void check_headers(const std::vector<std::pair<std::string, std::string>>& headers) {
    for (const auto& h : headers) {
        ASSERT_TRUE(is_token(h.first)) << h.first;
        for (unsigned char c : h.second) ASSERT_TRUE(c == '\t' || (c >= 0x20 && c != 0x7f)) << (int)c;
        if (!h.second.empty()) {
            ASSERT_NE(h.second.front(), ' ');
            ASSERT_NE(h.second.back(), ' ');
            ASSERT_NE(h.second.back(), '\t');
        }
    }
}

TEST(HttpParser, mutated_heads_keep_invariants) {
    const std::string responses[] = {
        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\nhello",
        "HTTP/1.0 302 Found\nLocation: //other/x\n\n",
        many_headers(8),
    };
    const std::string requests[] = {
        "GET /qv HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
    };
    // A fixed seed makes a failing iteration come back in the next run.
    Rng rng = {0x9e3779b97f4a7c15ull};
    for (int iter = 0; iter < 20000; iter++) {
        // One iteration in four mutates the request, the others take the responses in turn.
        std::string base = iter % 4 == 3 ? requests[0] : responses[iter % 3];
        std::string text = mutate(&rng, base);
        std::vector<char> b = exact(text);
        // Half the runs get a room of 0 to 9, so that the header limit is met too.
        size_t room = rng.below(2) ? 64 : rng.below(10);
        if (iter % 4 == 3) {
            Request r = parse_request(b.data(), b.size(), room);
            ASSERT_TRUE(r.result == -1 || r.result == -2 || (r.result > 0 && (size_t)r.result <= b.size()));
            if (r.result > 0) {
                ASSERT_TRUE(is_token(r.method));
                ASSERT_LE(r.headers.size(), room);
                check_headers(r.headers);
                // The head alone parses to the same length.
                std::vector<char> head(b.begin(), b.begin() + r.result);
                ASSERT_EQ(parse_request(head.data(), head.size(), room).result, r.result);
            }
        } else {
            Response r = parse_response(b.data(), b.size(), room);
            ASSERT_TRUE(r.result == -1 || r.result == -2 || (r.result > 0 && (size_t)r.result <= b.size()));
            if (r.result > 0) {
                ASSERT_TRUE(r.status >= 100 && r.status <= 999);
                ASSERT_TRUE(r.minor >= 0 && r.minor <= 9);
                ASSERT_LE(r.headers.size(), room);
                check_headers(r.headers);
                std::vector<char> head(b.begin(), b.begin() + r.result);
                ASSERT_EQ(parse_response(head.data(), head.size(), room).result, r.result);
                size_t k = rng.below((u32)r.result);
                std::vector<char> prefix(b.begin(), b.begin() + k);
                // A strict prefix of an accepted head is incomplete, not malformed.
                ASSERT_EQ(parse_response(prefix.data(), prefix.size(), room).result, -2);
            }
        }
    }
}

TEST(HttpParser, mutated_chunked_bodies_decode_the_same_in_pieces) {
    const std::string bodies[] = {
        "4\r\nWiki\r\n5;x=y\r\npedia\r\nE\r\n in\r\n\r\nchunks.\r\n0\r\nTrailer: a\r\n\r\n",
        "1\r\na\r\n10\r\n0123456789abcdef\r\n0\r\n\r\n",
    };
    Rng rng = {0x2545f4914f6cdd1dull};
    for (int iter = 0; iter < 20000; iter++) {
        std::string text = mutate(&rng, bodies[iter % 2]);
        bool trailer = rng.below(2);
        Decoded whole = decode_in_pieces(text, {}, trailer);
        ASSERT_TRUE(whole.result >= -2);
        if (whole.result >= 0) {
            // Chunk framing is dropped and no byte is counted twice, so the parts cannot be longer
            // than the input.
            ASSERT_LE(whole.data.size() + whole.rest.size(), text.size());
        }
        // The + 1 lets the cut fall at the very end, which makes the last piece empty.
        size_t cut = text.empty() ? 0 : rng.below((u32)text.size() + 1);
        Decoded split = decode_in_pieces(text, {cut}, trailer);
        ASSERT_EQ(split.result, whole.result) << cut;
        // For a malformed body the data depends on how far decoding got before the fault, so only
        // the result has to agree.
        if (whole.result != -1) {
            ASSERT_EQ(split.data, whole.data);
            ASSERT_EQ(split.rest, whole.rest);
        }
    }
}

// A head of random lines around the vector kernels' step sizes (names near 16 and 32 bytes, lines
// near 64), of valid bytes with an occasional stray one (control, DEL, 0x80+, CR or LF alone).
std::string random_head(Rng* rng, bool request) {
    // The string literals end in a NUL that is not meant to be picked, hence the - 1 at their use.
    // stray is a plain array and is used in full.
    static const char token_bytes[] = "abcXYZ019!#$%&'*+-.^_`|~";
    static const char text_bytes[] = "a Z9\t:;,/=\"()<>@[]{}?\x80\xc3\xa9\xff";
    static const char stray[] = {'\0', '\x01', '\x08', '\x0b', '\x1f', '\x7f', '\r', '\n', ' ', ':', '('};
    std::string s = request ? "GET /x HTTP/1.1\r\n" : "HTTP/1.1 200 OK\r\n";
    // At most 5 lines, which keeps the count within the 8 headers the kernel test has room for.
    u32 lines = rng->below(6);
    for (u32 i = 0; i < lines; i++) {
        u32 name_len = 1 + rng->below(40);
        for (u32 k = 0; k < name_len; k++) s += token_bytes[rng->below(sizeof token_bytes - 1)];
        s += ':';
        s.append(rng->below(3), ' ');
        u32 value_len = rng->below(140);
        for (u32 k = 0; k < value_len; k++) s += text_bytes[rng->below(sizeof text_bytes - 1)];
        s += rng->below(8) ? "\r\n" : "\n";
    }
    s += "\r\n";
    // Half the heads have one byte overwritten at a random place. It may hit the first line or a
    // line end, and it does not always make the head malformed.
    if (rng->below(2)) s[rng->below((u32)s.size())] = stray[rng->below(sizeof stray)];
    return s;
}

// Every vector kernel this processor runs gives the scalar kernel's answer, field for field, on
// whole heads and on every prefix (where the vector steps give way to single bytes at the end).
TEST(HttpParser, scan_kernels_agree_with_the_scalar_kernel) {
    // The SSE4.2 kernel is run unconditionally, the AVX2 kernel only where the processor reports
    // that level.
    std::vector<HttpScanKernel> kernels = {HTTP_SCAN_SSE42};
    if (os_cpu_level_detect() >= OS_CPU_LEVEL_AVX2) kernels.push_back(HTTP_SCAN_AVX2);
    Rng rng = {0x6a09e667f3bcc908ull};
    int parsed = 0;
    for (int iter = 0; iter < 600; iter++) {
        bool request = iter % 4 == 3;
        std::string text = random_head(&rng, request);
        // Runs up to and including the full length, each time in a block of just that size, so a
        // vector step that reads past the end is caught by the address sanitizer.
        for (size_t len = 0; len <= text.size(); len++) {
            std::vector<char> b(text.begin(), text.begin() + (std::ptrdiff_t)len);
            phr_header want[8], got[8];
            size_t want_n = 8;
            // Preset to the same values as the kernel's own outputs below. Fields that one kind of
            // head does not fill, such as the status of a request, then compare equal.
            int want_minor = -1, want_status = -1, want_r;
            const char *want_msg = nullptr, *want_path = nullptr;
            size_t want_msg_len = 0, want_path_len = 0;
            // For a request the method goes into want_msg, so one set of variables serves both
            // kinds.
            if (request)
                want_r = http_parse_request_with(HTTP_SCAN_SCALAR, b.data(), len, &want_msg, &want_msg_len, &want_path,
                                                 &want_path_len, &want_minor, want, &want_n, 0);
            else
                want_r = http_parse_response_with(HTTP_SCAN_SCALAR, b.data(), len, &want_minor, &want_status, &want_msg,
                                                  &want_msg_len, want, &want_n, 0);
            for (HttpScanKernel kernel : kernels) {
                // Reset for each kernel, because the call replaces the room with the count.
                size_t n = 8;
                int minor = -1, status = -1, r;
                const char *msg = nullptr, *path = nullptr;
                size_t msg_len = 0, path_len = 0;
                if (request)
                    r = http_parse_request_with(kernel, b.data(), len, &msg, &msg_len, &path, &path_len, &minor, got,
                                                &n, 0);
                else
                    r = http_parse_response_with(kernel, b.data(), len, &minor, &status, &msg, &msg_len, got, &n, 0);
                ASSERT_EQ(r, want_r) << "kernel " << kernel << " at " << len << " of " << text;
                // Only a complete head has outputs to compare; for the others the equal result is
                // enough.
                if (r <= 0) continue;
                // Counts a head once per kernel, at its full length, and not again for its
                // prefixes.
                parsed += len == text.size();
                ASSERT_EQ(minor, want_minor);
                ASSERT_EQ(status, want_status);
                // Compares addresses, not text: both kernels parsed the same buffer and must point
                // at the same byte in it.
                ASSERT_EQ(msg, want_msg);
                ASSERT_EQ(msg_len, want_msg_len);
                ASSERT_EQ(path, want_path);
                ASSERT_EQ(path_len, want_path_len);
                ASSERT_EQ(n, want_n);
                for (size_t i = 0; i < n; i++) {
                    ASSERT_EQ(got[i].name, want[i].name);
                    ASSERT_EQ(got[i].name_len, want[i].name_len);
                    ASSERT_EQ(got[i].value, want[i].value);
                    ASSERT_EQ(got[i].value_len, want[i].value_len);
                }
            }
        }
    }
    // Guards against a test that passes on nothing: more than 300 of the 600 heads must have
    // parsed with the average kernel.
    EXPECT_GT(parsed, 300 * (int)kernels.size()) << "too few heads were well-formed to compare results";
}

TEST(HttpParser, header_matching_ignores_case_and_finds_whole_tokens) {
    struct Case {
        // A list separated by commas with optional blanks. The token must fill a whole entry, so
        // "upgraded" and "no-upgrade" do not count as "upgrade".
        const char* value;
        const char* token;
        bool has;
    } cases[] = {
        {"Upgrade", "upgrade", true},
        {"keep-alive, Upgrade", "upgrade", true},
        {"keep-alive,upgrade ", "upgrade", true},
        {" close ,\tx", "close", true},
        {"upgraded", "upgrade", false},
        {"no-upgrade", "upgrade", false},
        {"", "close", false},
        {"closed, x", "close", false},
    };
    for (const Case& c : cases) {
        phr_header h = {"Connection", 10, c.value, strlen(c.value)};
        EXPECT_EQ(phr_header_has_token(h, c.token), c.has) << c.value;
        EXPECT_TRUE(phr_header_name_is(h, "connection"));
        // A name that is only a prefix of the header's must not match.
        EXPECT_FALSE(phr_header_name_is(h, "connectio"));
        // Here the whole value is compared, not one entry: "keep-alive, Upgrade" has the token
        // "upgrade" but is not equal to it.
        EXPECT_EQ(phr_header_value_is(h, c.token), strcasecmp(c.value, c.token) == 0) << c.value;
    }
}

}  // namespace
