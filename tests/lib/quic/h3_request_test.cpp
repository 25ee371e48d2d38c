// HTTP/3 requests and responses: the field-section checks as a table, the server's answers and
// plain-request queue seen from a raw client, and the client's reading of its CONNECT's answer
// from a raw server.
#include <gtest/gtest.h>

#include "h3_test_util.h"
#include "support/test_hex.h"

namespace {

// Decodes the single HEADERS frame at the front of `bytes`; the fields as name=value strings.
std::vector<std::string> h3_request_decode_response(const std::vector<u8>& bytes) {
    // Every failure path returns this vector empty, or as far as it was filled, so callers assert
    // on the field count before they index into it.
    std::vector<std::string> out;
    QuicReader r = quic_rd_init(bytes.data(), (u32)bytes.size());
    u64 type = quic_rd_varint(&r);
    u64 len = quic_rd_varint(&r);
    // The reader's error flag is tested once, after all three reads, so p must not be used before
    // that test. Bytes behind the frame are ignored, which lets a caller pass a whole answer with
    // DATA after the HEADERS.
    const u8* p = quic_rd_bytes(&r, (u32)len);
    if (r.error || type != 1) return out;
    H3Field fields[64];
    u8 huff[1024];
    u32 count = 0;
    if (qpack_decode(p, (u32)len, fields, 64, &count, huff, sizeof huff, 16384) != 0) return out;
    for (u32 i = 0; i < count; i++) {
        // A field holds pointers with lengths, so name and value are copied into strings that
        // outlive both the local buffers and the caller's bytes, which may be a temporary.
        out.push_back(std::string((const char*)fields[i].name, fields[i].name_len) + "=" +
                      std::string((const char*)fields[i].value, fields[i].value_len));
    }
    return out;
}

std::vector<H3Field> h3_request_get(const char* path) {
    return {h3_test_field(":method", "GET"), h3_test_field(":scheme", "https"),
            h3_test_field(":authority", "localhost"), h3_test_field(":path", path)};
}

// A valid GET with one more field after its pseudo-headers.
std::vector<H3Field> h3_request_get_with(H3Field extra) {
    // Appending keeps the pseudo-headers first, so a row built this way can only fail because of
    // the extra field itself.
    std::vector<H3Field> f = h3_request_get("/");
    f.push_back(extra);
    return f;
}

// Unlike a plain CONNECT, which carries only :method and :authority, the extended form also needs
// :scheme and :path.
std::vector<H3Field> h3_request_connect(const char* protocol, const char* path) {
    return {h3_test_field(":method", "CONNECT"), h3_test_field(":protocol", protocol),
            h3_test_field(":scheme", "https"), h3_test_field(":authority", "localhost"), h3_test_field(":path", path)};
}

// A raw client sends one request on a fresh link to a real server; returns the stream id.
u64 h3_request_send(H3Link* link, const std::vector<H3Field>& fields, bool serve_plain = false) {
    // The raw client and the server's configuration are chosen before up() starts the link.
    link->c.real = false;
    link->sv.config.serve_plain_requests = serve_plain;
    link->up();
    // No session runs on the raw end, so its control stream is written by hand. It is left without
    // a FIN because the server treats the end of that stream as a connection error.
    link->raw_stream(link->client, false, test_unhex("00040908013301ab60374201"), false);
    // The request stream stays open too, so an answer shows that the server acts on the complete
    // HEADERS frame without waiting for the client to finish.
    u64 id = link->raw_stream(link->client, true, h3_test_headers(fields), false);
    link->settle();
    return id;
}

}  // namespace

// Rows go straight to the validator with no link in between, so a failure points at the field
// rules and not at framing or QPACK.
TEST(H3Request, field_sections_are_checked_by_role) {
    // The role becomes two flags in the call below: TRAIL sets the first, RESP the second, and REQ
    // leaves both 0.
    enum { REQ, RESP, TRAIL };
    struct Row {
        int role;
        std::vector<H3Field> fields;
        // The exact return value expected from the validator, 1 for accepted and 0 for refused.
        int valid;
        const char* why;
    } rows[] = {
        {REQ, h3_request_get("/"), 1, "plain GET"},
        {REQ,
         {h3_test_field(":method", "GET"), h3_test_field(":scheme", "https"), h3_test_field(":path", "/")},
         0,
         "GET without :authority or host"},
        {REQ,
         {h3_test_field(":method", "GET"), h3_test_field(":scheme", "https"), h3_test_field(":path", "/"),
          h3_test_field("host", "x")},
         1,
         "host stands in for :authority"},
        {REQ,
         {h3_test_field(":method", "GET"), h3_test_field(":scheme", "https"), h3_test_field(":authority", "a"),
          h3_test_field(":path", "")},
         0,
         "empty :path"},
        {REQ,
         {h3_test_field(":method", "GET"), h3_test_field(":scheme", "https"), h3_test_field(":authority", ""),
          h3_test_field(":path", "/")},
         0,
         "empty :authority"},
        {REQ,
         {h3_test_field(":method", "GET"), h3_test_field(":scheme", "https"), h3_test_field(":path", "/"),
          h3_test_field("host", "")},
         0,
         "empty host"},
        {REQ, h3_request_get_with(h3_test_field("host", "elsewhere")), 0, "host other than :authority"},
        {REQ, h3_request_get_with(h3_test_field("host", "localhost")), 1, "host equal to :authority"},
        {REQ,
         {h3_test_field(":method", "GET"), h3_test_field(":scheme", "https"), h3_test_field(":authority", "a"),
          h3_test_field("user-agent", "x"), h3_test_field(":path", "/")},
         0,
         ":path after a regular field"},
        {REQ, {h3_test_field(":status", "200"), h3_test_field(":method", "GET")}, 0, ":status in a request"},
        {REQ,
         {h3_test_field(":method", "GET"), h3_test_field(":method", "GET"), h3_test_field(":scheme", "https"),
          h3_test_field(":authority", "a"), h3_test_field(":path", "/")},
         0,
         "repeated :method"},
        {REQ, h3_request_get_with(h3_test_field("User-Agent", "x")), 0, "upper-case name"},
        {REQ, h3_request_get_with(h3_test_field("connection", "close")), 0, "connection-specific field"},
        {REQ, h3_request_get_with(h3_test_field("transfer-encoding", "chunked")), 0, "transfer-encoding"},
        {REQ, h3_request_get_with(h3_test_field("te", "trailers")), 1, "te: trailers"},
        {REQ, h3_request_get_with(h3_test_field("te", "gzip")), 0, "te: gzip"},
        {REQ, h3_request_get_with(h3_test_field("x", "a\r\nb")), 0, "CR LF in a value"},
        {REQ, h3_request_get_with(h3_test_field("a b", "1")), 0, "space in a name"},
        {REQ, {h3_test_field(":method", "CONNECT"), h3_test_field(":authority", "a:443")}, 1, "plain CONNECT"},
        {REQ,
         {h3_test_field(":method", "CONNECT"), h3_test_field(":authority", "a"), h3_test_field(":path", "/")},
         0,
         "plain CONNECT with :path"},
        {REQ, h3_request_connect("webtransport-h3", "/qv"), 1, "extended CONNECT"},
        {REQ,
         {h3_test_field(":method", "CONNECT"), h3_test_field(":protocol", "webtransport-h3"),
          h3_test_field(":authority", "a"), h3_test_field(":path", "/qv")},
         0,
         "extended CONNECT without :scheme"},
        {REQ,
         {h3_test_field(":method", "GET"), h3_test_field(":protocol", "x"), h3_test_field(":scheme", "https"),
          h3_test_field(":authority", "a"), h3_test_field(":path", "/")},
         0,
         ":protocol on a GET"},
        {RESP, {h3_test_field(":status", "200"), h3_test_field("server", "x")}, 1, "response"},
        {RESP, {h3_test_field(":status", "20")}, 0, "two-digit status"},
        {RESP, {h3_test_field(":status", "2x0")}, 0, "status with a letter"},
        {RESP, {h3_test_field("server", "x")}, 0, "response without :status"},
        {RESP, {h3_test_field(":status", "200"), h3_test_field(":path", "/")}, 0, ":path in a response"},
        {TRAIL, {h3_test_field("x-sum", "1")}, 1, "trailers"},
        {TRAIL, {h3_test_field(":status", "200")}, 0, "pseudo-header in trailers"},
    };
    for (const Row& r : rows) {
        // Both outputs are fresh for each row, but the loop compares only the verdict; the parsed
        // status is checked after it.
        const H3Field* pseudo[H3_PSEUDO_COUNT];
        u32 status = 0;
        EXPECT_EQ(
            h3_fields_validate(r.fields.data(), (u32)r.fields.size(), r.role == TRAIL, r.role == RESP, pseudo, &status),
            r.valid)
            << r.why;
    }
    const H3Field* pseudo[H3_PSEUDO_COUNT];
    u32 status = 0;
    H3Field resp[1] = {h3_test_field(":status", "404")};
    // Status starts at 0, so the 404 compared below can only come from this call turning the three
    // digits into a number. The assertion stops the test first if the section was refused.
    ASSERT_EQ(h3_fields_validate(resp, 1, 0, 1, pseudo, &status), 1);
    EXPECT_EQ(status, 404u);
}

// Each row sends one request and expects one of two outcomes: a complete response holding just a
// status, or an abort of the request stream with no response bytes.
TEST(H3Request, server_answers_what_it_does_not_serve) {
    struct Row {
        std::vector<H3Field> fields;
        bool serve_plain;
        const char* status;  // null: no answer
        // Compared only in rows whose status is null.
        u64 stream_code;     // abort of the request stream, 0 none
        const char* why;
    } rows[] = {
        {h3_request_get("/index.html"), false, "404", 0, "GET while plain requests are not served"},
        {h3_request_connect("websocket", "/qv"), false, "501", 0, "another :protocol"},
        {{h3_test_field(":method", "CONNECT"), h3_test_field(":authority", "a:443")}, false, "501", 0, "plain CONNECT"},
        {{h3_test_field(":method", "POST"), h3_test_field(":scheme", "https"), h3_test_field(":authority", "a"),
          h3_test_field(":path", "/")},
         true,
         "404",
         0,
         "POST is not served"},
        {h3_request_connect("webtransport-h3", "/qv/"), false, "404", 0, "configured path then a slash"},
        {{h3_test_field(":method", "GET"), h3_test_field(":scheme", "https"), h3_test_field(":authority", "a"),
          h3_test_field(":path", "/"), h3_test_field("Accept", "x")},
         true,
         nullptr,
         0x10e,
         "upper-case name"},
        {std::vector<H3Field>(65, h3_test_field("a", "")), true, nullptr, 0x107, "65 field lines"},
    };
    for (const Row& r : rows) {
        // A new link per row keeps the count of answered requests at exactly 1 and stops one row's
        // refusal from affecting the next.
        H3Link link;
        u64 id = h3_request_send(&link, r.fields, r.serve_plain);
        // Refusing a request is a matter for its stream alone, so the connection's error code
        // stays 0 even in the rows that end in an abort.
        EXPECT_EQ(link.sv.s.error_code, 0u) << r.why << ": " << link.sv.s.error_text;
        int fin = 0;
        std::vector<u8> answer = link.raw_read(link.client, id, &fin);
        if (r.status) {
            std::vector<std::string> fields = h3_request_decode_response(answer);
            // Exactly one field means the server's own refusals carry :status and nothing else,
            // not even a content-length.
            ASSERT_EQ(fields.size(), 1u) << r.why;
            EXPECT_EQ(fields[0], std::string(":status=") + r.status) << r.why;
            // The server ends its side of the stream although the client's side is still open.
            EXPECT_EQ(fin, 1) << r.why;
            // Refusals the server writes by itself count as answered requests, just like those
            // answered through h3_respond.
            EXPECT_EQ(link.sv.s.requests_answered, 1u) << r.why;
        } else {
            EXPECT_TRUE(answer.empty()) << r.why;
            // The code has to arrive at the client, so this checks the reset on the wire and not
            // just the server's own state.
            EXPECT_TRUE(link.c.reset_with(id, r.stream_code)) << r.why;
        }
    }
}

TEST(H3Request, plain_requests_queue_for_the_application_and_get_answers) {
    H3Link link;
    u64 id = h3_request_send(&link, h3_request_get("/files/a.bin?v=2"), true);
    // Sent only after the GET has settled, which fixes the queue order. It differs from the GET in
    // using host in place of :authority and in ending its stream with a FIN.
    link.raw_stream(link.client, true,
                    h3_test_headers({h3_test_field(":method", "HEAD"), h3_test_field(":scheme", "https"),
                                     h3_test_field(":path", "/b"), h3_test_field("host", "localhost")}),
                    true);
    link.settle();
    u64 got = 0;
    const u8 *method, *path;
    u32 method_len, path_len;
    // Returns 1 and fills the outputs while a request is waiting, oldest first, and 0 once the
    // queue is empty. The path comes out with its query still attached.
    ASSERT_EQ(h3_next_request(&link.sv.s, &got, &method, &method_len, &path, &path_len), 1);
    EXPECT_EQ(got, id);
    EXPECT_EQ(std::string((const char*)method, method_len), "GET");
    EXPECT_EQ(std::string((const char*)path, path_len), "/files/a.bin?v=2");
    // With a last argument of 1 the stream stays open for a body, which the caller must frame and
    // write itself. The HEAD below passes 0, and its stream ends with the headers.
    h3_respond(&link.sv.s, got, 200, 5, 1);
    u8 header[16];
    // A payload of 5 needs a two-byte header: one byte of frame type and one of length.
    u32 hl = h3_data_frame_header(5, header);
    quic_stream_write(link.server, got, header, hl, 0);
    // Only the payload write carries the FIN; setting it on the header would end the stream inside
    // the DATA frame.
    quic_stream_write(link.server, got, (const u8*)"hello", 5, 1);
    // This overwrites got with the HEAD's stream, while id still names the GET's; both are needed
    // to read the answers back.
    ASSERT_EQ(h3_next_request(&link.sv.s, &got, &method, &method_len, &path, &path_len), 1);
    EXPECT_EQ(std::string((const char*)method, method_len), "HEAD");
    EXPECT_EQ(std::string((const char*)path, path_len), "/b");
    // The length lies between 2^63 and 2^64, so it would be mangled by any signed 64-bit step on
    // its way to decimal text. A HEAD answer may announce a length without sending a body.
    h3_respond(&link.sv.s, got, 200, 12345678901234567890ull, 0);
    // An empty queue must leave got alone, since it is used again below to read the HEAD's answer.
    EXPECT_EQ(h3_next_request(&link.sv.s, &got, &method, &method_len, &path, &path_len), 0);
    EXPECT_EQ(link.sv.s.requests_answered, 2u);
    link.settle();
    int fin = 0;
    std::vector<u8> answer = link.raw_read(link.client, id, &fin);
    EXPECT_EQ(fin, 1);
    std::vector<std::string> fields = h3_request_decode_response(answer);
    ASSERT_EQ(fields.size(), 2u);
    EXPECT_EQ(fields[0], ":status=200");
    EXPECT_EQ(fields[1], "content-length=5");
    // The HEADERS frame in front varies in length, so the body is checked from the end: 2 header
    // bytes plus 5 of payload make the last 7.
    EXPECT_EQ(test_hex(answer.data() + answer.size() - 7, 7), "0005" + test_hex("hello", 5));
    answer = link.raw_read(link.client, got, &fin);
    EXPECT_EQ(fin, 1);
    fields = h3_request_decode_response(answer);
    ASSERT_EQ(fields.size(), 2u);
    EXPECT_EQ(fields[1], "content-length=12345678901234567890");
}

TEST(H3Request, client_reads_interim_final_and_refusing_answers) {
    struct Row {
        // Each inner list is sent as a HEADERS frame of its own, in order, on the CONNECT's
        // stream.
        std::vector<std::vector<H3Field>> answers;
        u32 state;
        // The status the client keeps at the end: 200 after an interim 103, 99 for the text 099,
        // and 0 when no :status came.
        u32 status;
        u64 stream_code;
        const char* why;
    } rows[] = {
        {{{h3_test_field(":status", "103")}, {h3_test_field(":status", "200")}}, H3_WT_OPEN, 200, 0, "103 then 200"},
        {{{h3_test_field(":status", "404")}}, H3_WT_CLOSED, 404, 0, "404 refuses"},
        {{{h3_test_field(":status", "099")}}, H3_WT_CLOSED, 99, 0, "a status below 100 is no interim answer"},
        {{{h3_test_field("server", "x")}}, H3_WT_CLOSED, 0, 0x10e, "no :status"},
    };
    for (const Row& r : rows) {
        H3Link link;
        link.sv.real = false;
        link.up();
        link.raw_stream(link.server, false, test_unhex("00040908013301ab60374201"), false);
        link.settle();
        // The client must have sent its CONNECT before an answer makes sense, so a row stops here
        // if it has not.
        ASSERT_EQ(link.c.s.wt_state, (u32)H3_WT_CONNECTING) << r.why << " " << link.c.s.error_text;
        u64 id = link.c.s.wt_session_id;
        // Stream 0 is the first bidirectional stream a QUIC client opens.
        EXPECT_EQ(id, 0u);
        int fin = 0;
        std::vector<std::string> connect = h3_request_decode_response(link.raw_read(link.server, id, &fin));
        // Fields are compared by position, so this guards index 4; further fields after the path
        // are allowed.
        ASSERT_GE(connect.size(), 5u);
        EXPECT_EQ(connect[0], ":method=CONNECT");
        EXPECT_EQ(connect[1], ":protocol=webtransport-h3");
        EXPECT_EQ(connect[4], ":path=/qv");
        for (const std::vector<H3Field>& a : r.answers) {
            std::vector<u8> frame = h3_test_headers(a);
            // No FIN is sent, so any change of state comes from the status and not from the stream
            // ending. All frames are written before the link runs, so 103 and 200 may arrive
            // together.
            quic_stream_write(link.server, id, frame.data(), (u32)frame.size(), 0);
        }
        link.settle();
        EXPECT_EQ(link.c.s.wt_state, r.state) << r.why;
        EXPECT_EQ(link.c.s.wt_status, r.status) << r.why;
        // A refused CONNECT moves the state to H3_WT_CLOSED yet leaves wt_closed at 0, so the two
        // must not be treated as the same signal.
        EXPECT_EQ(link.c.s.wt_closed, 0u) << r.why;
        if (r.stream_code) {
            EXPECT_TRUE(link.sv.reset_with(id, r.stream_code)) << r.why;
        }
    }
}
