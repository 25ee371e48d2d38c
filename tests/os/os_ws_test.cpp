// Tests of the WebSocket client against loopback servers, plain and with TLS.
#include "os/os_ws.h"

#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <string>

#include "lib/memory.h"
#include "os/http_test_server.h"
#include "os/openssl_test_server.h"
#include "os/os_tcp.h"
#include "os/tcp_test_util.h"
#include "os/tls_test_certs.h"

namespace {

// The accept value computed with OpenSSL, independently of the client's own code.
std::string accept_for(const std::string& key) {
    // The server's side of the handshake: the client's key text and the fixed GUID are joined,
    // hashed with SHA-1 and base64 encoded. The key is used as the text in the header, not decoded
    // first.
    std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[20];
    SHA1((const unsigned char*)in.data(), in.size(), digest);
    // Twenty digest bytes encode to 28 characters, and EVP_EncodeBlock adds a terminating zero
    // that its return value leaves out, so 64 bytes are ample and n is the length of the string.
    unsigned char out[64];
    int n = EVP_EncodeBlock(out, digest, 20);
    return std::string((const char*)out, (size_t)n);
}

// Finds the first "name: " in the request and returns the text up to the line's end, or an empty
// string when the header is absent. The search is case-sensitive, so the tests also pin the
// spelling in which the client writes its header names.
std::string header_value(const std::string& request, const std::string& name) {
    size_t at = request.find(name + ": ");
    if (at == std::string::npos) return "";
    size_t end = request.find("\r\n", at);
    return request.substr(at + name.size() + 2, end - at - name.size() - 2);
}

// Builds an unmasked frame, as a server sends it. The first byte holds the FIN bit and the opcode
// together: 0x82 is a whole binary message, 0x02 the first fragment of one, 0x80 the last
// continuation. Only the 7-bit and 16-bit lengths are written, so a payload must stay under 65536
// bytes; header64 covers longer ones.
std::string frame(u8 fin_opcode, const std::string& payload) {
    std::string f;
    f.push_back((char)fin_opcode);
    if (payload.size() < 126) {
        f.push_back((char)payload.size());
    } else {
        // The marker 126 says that a 16-bit length follows, high byte first: 300 bytes give 126,
        // 0x01, 0x2c.
        f.push_back((char)126);
        f.push_back((char)(payload.size() >> 8));
        f.push_back((char)(payload.size() & 0xff));
    }
    return f + payload;
}

// One frame as it came from the client, with the payload already unmasked. The mask is kept so
// that a test can compare the keys of two frames; ok stays false unless the whole payload was
// read.
struct ClientFrame {
    u8 fin_opcode = 0;
    bool masked = false;
    u8 mask[4] = {};
    std::string payload;
    bool ok = false;
};

// Reads one frame the client sent and unmasks it.
ClientFrame read_frame(int fd) {
    ClientFrame f;
    std::string h = fd_read_n(fd, 2);
    if (h.size() < 2) return f;
    f.fin_opcode = (u8)h[0];
    f.masked = (h[1] & 0x80) != 0;
    // The top bit of the second byte is the mask flag, so only the low seven bits give the length,
    // or one of the markers 126 and 127 for a longer field.
    u64 n = (u8)h[1] & 0x7f;
    if (n == 126) {
        std::string e = fd_read_n(fd, 2);
        n = ((u64)(u8)e[0] << 8) | (u8)e[1];
    } else if (n == 127) {
        std::string e = fd_read_n(fd, 8);
        n = 0;
        for (char c : e) n = (n << 8) | (u8)c;
    }
    if (f.masked) memcpy(f.mask, fd_read_n(fd, 4).data(), 4);
    f.payload = fd_read_n(fd, n);
    // Byte i is XORed with mask byte i modulo 4, so the key starts again at every fourth byte. An
    // unmasked frame leaves the loop at once and keeps its payload as read.
    for (size_t i = 0; i < f.payload.size() && f.masked; i++) f.payload[i] ^= (char)f.mask[i % 4];
    f.ok = f.payload.size() == n;
    return f;
}

// The answer's accept header, line end included, worked out from the key in this very request.
// Every connection needs its own, so the scripts build their answers only after reading the
// request.
std::string accept_line(const std::string& request) {
    return "Sec-WebSocket-Accept: " + accept_for(header_value(request, "Sec-WebSocket-Key")) + "\r\n";
}

// The smallest complete answer that opens the connection. It ends with the blank line, so frames
// can be appended to it directly.
std::string upgrade_answer(const std::string& request) {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + accept_line(request) +
           "\r\n";
}

// A frame header declaring a payload of length bytes in the 64-bit form, with none of the payload.
std::string header64(u8 fin_opcode, u64 length) {
    std::string h = {(char)fin_opcode, (char)127};
    // The length goes out high byte first, as the 64-bit form demands: 1 << 62 becomes 0x40
    // followed by seven zero bytes.
    for (int shift = 56; shift >= 0; shift -= 8) h.push_back((char)(length >> shift));
    return h;
}

// The longest message the client takes: its 256 MiB buffer less a record head of five bytes.
const u64 MESSAGE_LIMIT = QV_MB(256) - 5;

// A frame as only a client may send it: masked.
std::string masked_frame(u8 fin_opcode, const std::string& payload) {
    // The first two bytes are taken to be the whole head, so the payload must be under 126 bytes.
    // For 0x82 and "x" the result is 82 81 01 02 03 04 79, the last byte being 0x78 ^ 0x01.
    std::string f = frame(fin_opcode, payload);
    f[1] = (char)(f[1] | 0x80);
    const char key[4] = {1, 2, 3, 4};
    std::string body = f.substr(2);
    for (size_t i = 0; i < body.size(); i++) body[i] ^= key[i % 4];
    return f.substr(0, 2) + std::string(key, 4) + body;
}

// Waits for the connection to leave the given state and returns the state it went to. On a timeout
// the given state itself comes back, so a caller comparing the result with the state it expects
// fails there.
u32 wait_state_not(OsWebSocket* ws, u32 state) {
    u32 s = state;
    wait_for([&] { return (s = os_ws_state(ws)) != state; });
    return s;
}

// A received message with its own copy of the bytes, so it does not depend on the arena it was
// received into.
struct Msg {
    u32 opcode;
    std::string data;
};

// Polls for up to five seconds for the next message and returns false if none came, leaving *m as
// it was.
bool next_message(OsWebSocket* ws, Msg* m) {
    // Created on the first call and shared by all later ones in the process. Nothing here resets
    // it, so the messages of all tests add up in it; the test of the longest message brings an
    // arena of its own.
    static Arena* arena = ARENA_CREATE(QV_MB(16), QV_MB(1));
    Allocator a;
    arena_allocator(&a, arena);
    OsWsMessage out = {};
    bool got = wait_for([&] { return os_ws_recv(ws, &out, &a) == 1; }, 5000);
    if (!got) return false;
    m->opcode = out.opcode;
    // An empty message may come without a data pointer, and a std::string must not be built from a
    // null one.
    m->data = out.data ? std::string((const char*)out.data, out.size) : std::string();
    return true;
}

// Starts a connection to the script server on loopback. The result may still be connecting, so
// callers poll its state or wait for a message.
OsWebSocket* connect(const ScriptServer& server, const char* path, const char* subprotocol = nullptr,
                     const OsHttpHeader* headers = nullptr, u32 header_count = 0) {
    std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + path;
    OsWsConnectDesc desc = {};
    desc.url = url.c_str();
    desc.subprotocol = subprotocol;
    desc.headers = headers;
    desc.header_count = header_count;
    return os_ws_connect(&desc);
}

}  // namespace

// One full exchange: the server records the request and two client frames, then answers with two
// messages. It reads both frames before it sends its first reply, so once that reply has arrived
// the recorded values are complete.
TEST(OsWs, upgrade_request_and_masked_frames_both_ways) {
    std::string request;
    ClientFrame first, second;
    ScriptServer server([&](int fd, int) {
        request = fd_read_request(fd);
        fd_send(fd, upgrade_answer(request));
        first = read_frame(fd);
        second = read_frame(fd);
        // The reply is built from the unmasked payload, so "abc!" can only come back if masking
        // and unmasking agree.
        fd_send(fd, frame(0x82, first.payload + "!"));
        // At 300 bytes the payload no longer fits the 7-bit length, which takes the client through
        // the 16-bit form.
        fd_send(fd, frame(0x81, std::string(300, 't')));
        fd_wait_closed(fd, 3000);
    });
    OsHttpHeader h = {"X-Token", "t1"};
    OsWebSocket* ws = connect(server, "/chat?room=1", "qv1", &h, 1);
    ASSERT_NE(ws, nullptr);
    ASSERT_EQ(wait_state_not(ws, OS_WS_CONNECTING), (u32)OS_WS_OPEN);
    EXPECT_EQ(os_ws_send_binary(ws, "abc", 3), 1);
    EXPECT_EQ(os_ws_send_text(ws, "hi", 2), 1);
    Msg m;
    ASSERT_TRUE(next_message(ws, &m));
    EXPECT_EQ(m.opcode, 2u);
    EXPECT_EQ(m.data, "abc!");
    ASSERT_TRUE(next_message(ws, &m));
    EXPECT_EQ(m.opcode, 1u);
    EXPECT_EQ(m.data, std::string(300, 't'));
    EXPECT_TRUE(wait_for([&] { return os_ws_send_pending(ws) == 0; }));
    os_ws_close(ws);

    // rfind with position 0 can match only at the very start, so this checks the request line as a
    // prefix, path and query included.
    EXPECT_EQ(request.rfind("GET /chat?room=1 HTTP/1.1\r\n", 0), 0u) << request;
    EXPECT_EQ(header_value(request, "Host"), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(header_value(request, "Upgrade"), "websocket");
    EXPECT_EQ(header_value(request, "Sec-WebSocket-Version"), "13");
    EXPECT_EQ(header_value(request, "Sec-WebSocket-Protocol"), "qv1");
    EXPECT_EQ(header_value(request, "X-Token"), "t1");
    // The key is a base64 text of 16 bytes, which is always 24 characters with its padding.
    EXPECT_EQ(header_value(request, "Sec-WebSocket-Key").size(), 24u);
    ASSERT_TRUE(first.ok && second.ok);
    EXPECT_EQ(first.fin_opcode, 0x82);
    EXPECT_TRUE(first.masked);
    EXPECT_EQ(first.payload, "abc");
    EXPECT_EQ(second.fin_opcode, 0x81);
    EXPECT_TRUE(second.masked);
    EXPECT_EQ(second.payload, "hi");
    EXPECT_NE(memcmp(first.mask, second.mask, 4), 0);  // a fresh key for every frame
}

TEST(OsWs, fragments_join_into_one_message_and_frames_may_ride_with_the_answer) {
    ScriptServer server([&](int fd, int) {
        std::string request = fd_read_request(fd);
        std::string answer = upgrade_answer(request);
        // The answer in two pieces, the second carrying the first frame.
        fd_send(fd, answer.substr(0, 20));
        // The pause makes it likely that the client sees the first 20 bytes, which end inside
        // "Switching", in a read of their own and has to keep them until the rest arrives.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        fd_send(fd, answer.substr(20) + frame(0x82, "first"));
        fd_send(fd, frame(0x02, "one ") + frame(0x00, "two ") + frame(0x80, "three"));
        // A character split between two fragments of a text message.
        fd_send(fd, frame(0x01, "caf\xc3") + frame(0x80, "\xa9") + frame(0x82, ""));
        fd_wait_closed(fd, 3000);
    });
    OsWebSocket* ws = connect(server, "/");
    ASSERT_NE(ws, nullptr);
    Msg m;
    // A joined message carries the opcode of its first fragment, since continuation frames have
    // opcode 0. The last entry checks that an empty message is still delivered as a message.
    const Msg expected[] = {{2, "first"}, {2, "one two three"}, {1, "caf\xc3\xa9"}, {2, ""}};
    for (const Msg& e : expected) {
        ASSERT_TRUE(next_message(ws, &m)) << e.data;
        EXPECT_EQ(m.opcode, e.opcode);
        EXPECT_EQ(m.data, e.data);
    }
    EXPECT_EQ(os_ws_state(ws), (u32)OS_WS_OPEN);
    os_ws_close(ws);
}

TEST(OsWs, ping_is_answered_and_a_server_close_is_echoed) {
    ClientFrame pong, close_frame;
    // Set after pong and close_frame are written. The test waits for it before it looks at either,
    // which makes reading those plain variables from another thread well defined.
    std::atomic<bool> close_read{false};
    ScriptServer server([&](int fd, int) {
        fd_send(fd, upgrade_answer(fd_read_request(fd)));
        // 0x89 is a ping; the answer must be a pong, 0x8a, with the same payload.
        fd_send(fd, frame(0x89, "12345"));
        pong = read_frame(fd);
        // The message and the close leave in one send, so the client may find both in a single
        // read and must keep the message while it handles the close.
        fd_send(fd, frame(0x82, "kept") + frame(0x88, ""));
        close_frame = read_frame(fd);
        close_read.store(true);
        fd_wait_closed(fd, 3000);
    });
    OsWebSocket* ws = connect(server, "/");
    ASSERT_NE(ws, nullptr);
    // The test waits for the closed state before it asks for any message, so the message that
    // follows really is read after the close.
    ASSERT_TRUE(wait_for([&] { return os_ws_state(ws) == OS_WS_CLOSED; }));
    Msg m;
    ASSERT_TRUE(next_message(ws, &m));  // messages before the close stay readable
    EXPECT_EQ(m.data, "kept");
    EXPECT_TRUE(wait_for([&] { return close_read.load(); }));  // the echoed close reached the server
    os_ws_close(ws);
    ASSERT_TRUE(pong.ok);
    EXPECT_EQ(pong.fin_opcode, 0x8a);
    EXPECT_TRUE(pong.masked);
    EXPECT_EQ(pong.payload, "12345");
    ASSERT_TRUE(close_frame.ok);
    EXPECT_EQ(close_frame.fin_opcode, 0x88);
    EXPECT_EQ(close_frame.payload, "");
}

// Each case is a function from the request to the bytes the server sends back. All of them must
// end in the failed state with no message delivered, whether the fault lies in the handshake or in
// a frame behind a good answer.
TEST(OsWs, bad_answers_and_protocol_errors_fail_the_connection) {
    using Answer = std::function<std::string(const std::string&)>;
    // Builds an answer with the right accept value added after the given lines, so a case fails
    // for what its lines say or leave out and not for the key.
    auto head = [](const std::string& status_line, const std::string& lines) {
        // The inner lambda captures by value because it runs long after this call: the strings
        // passed in are temporaries that are gone by then.
        return Answer([=](const std::string& r) { return status_line + "\r\n" + lines + accept_line(r) + "\r\n"; });
    };
    struct Case {
        const char* name;
        Answer answer;
        const char* offered = nullptr;  // subprotocol
    } cases[] = {
        {"status 200", [](const std::string&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"); }},
        {"no accept",
         [](const std::string&) { return std::string("HTTP/1.1 101 Switching\r\nUpgrade: websocket\r\n\r\n"); }},
        {"wrong accept",
         [](const std::string&) {
             return std::string("HTTP/1.1 101 Switching\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
         }},
        {"accept with its letters in the other case",
         [](const std::string& r) {
             // Base64 tells upper from lower case, so a value that differs only in case is a
             // different digest. Header names and the "websocket" token compare without regard to
             // case, which must not carry over to this value.
             std::string value = accept_for(header_value(r, "Sec-WebSocket-Key"));
             for (char& ch : value) ch = isupper((u8)ch) ? (char)tolower((u8)ch) : (char)toupper((u8)ch);
             return "HTTP/1.1 101 Switching\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
                    value + "\r\n\r\n";
         }},
        {"version 1.0", head("HTTP/1.0 101 Switching", "Upgrade: websocket\r\nConnection: Upgrade\r\n")},
        {"status 1010", head("HTTP/1.1 1010 Switching", "Upgrade: websocket\r\nConnection: Upgrade\r\n")},
        {"no upgrade", head("HTTP/1.1 101 Switching", "Connection: Upgrade\r\n")},
        {"upgrade to another protocol", head("HTTP/1.1 101 Switching", "Upgrade: h2c\r\nConnection: Upgrade\r\n")},
        {"no connection", head("HTTP/1.1 101 Switching", "Upgrade: websocket\r\n")},
        {"connection without upgrade", head("HTTP/1.1 101 Switching", "Upgrade: websocket\r\nConnection: close\r\n")},
        {"subprotocol when none was offered",
         head("HTTP/1.1 101 Switching",
              "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Protocol: qv1\r\n")},
        {"subprotocol other than offered",
         head("HTTP/1.1 101 Switching",
              "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Protocol: chat\r\n"),
         "qv1"},
        // A header said twice is one list of values: a protocol never offered, or a wrong accept, among
        // them fails like it alone.
        {"subprotocol not offered beside the offered one",
         head("HTTP/1.1 101 Switching",
              "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Protocol: chat\r\n"
              "Sec-WebSocket-Protocol: qv1\r\n"),
         "qv1"},
        {"wrong accept before the right one",
         head("HTTP/1.1 101 Switching",
              "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n")},
        {"continuation first", [](const std::string& r) { return upgrade_answer(r) + frame(0x80, "x"); }},
        {"reserved bits", [](const std::string& r) { return upgrade_answer(r) + frame(0xc2, "x"); }},
        {"masked frame", [](const std::string& r) { return upgrade_answer(r) + masked_frame(0x82, "x"); }},
        {"reserved data opcode", [](const std::string& r) { return upgrade_answer(r) + frame(0x83, "x"); }},
        {"reserved control opcode", [](const std::string& r) { return upgrade_answer(r) + frame(0x8b, ""); }},
        {"new message while one is half received",
         [](const std::string& r) { return upgrade_answer(r) + frame(0x02, "half") + frame(0x82, "new"); }},
        {"text that is not UTF-8", [](const std::string& r) { return upgrade_answer(r) + frame(0x81, "\xc3\x28"); }},
        {"text ending inside a character",
         [](const std::string& r) { return upgrade_answer(r) + frame(0x01, "ok") + frame(0x80, "\xe2\x82"); }},
        {"hang-up before the answer", [](const std::string&) { return std::string(); }},
        {"extension that was not offered",
         head("HTTP/1.1 101 Switching",
              "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Extensions: permessage-deflate\r\n")},
        // Close frames a peer may not send: one byte of body, codes that never go on the wire or lie
        // outside the ranges, a reason that is not UTF-8.
        {"close body of one byte", [](const std::string& r) { return upgrade_answer(r) + frame(0x88, "\x03"); }},
        {"close code 1005", [](const std::string& r) { return upgrade_answer(r) + frame(0x88, "\x03\xed"); }},
        {"close code 999", [](const std::string& r) { return upgrade_answer(r) + frame(0x88, "\x03\xe7"); }},
        {"close code 5000", [](const std::string& r) { return upgrade_answer(r) + frame(0x88, "\x13\x88"); }},
        {"close reason not UTF-8",
         [](const std::string& r) { return upgrade_answer(r) + frame(0x88, "\x03\xe8\xc3\x28"); }},
        // Refused at the header, while the server holds the connection open with nothing more sent.
        {"frame declaring 2^62 bytes",
         [](const std::string& r) { return upgrade_answer(r) + header64(0x82, 1ull << 62); }},
        {"frame one byte over the message limit",
         [](const std::string& r) { return upgrade_answer(r) + header64(0x82, MESSAGE_LIMIT + 1); }},
        {"continuation taking the message over the limit",
         [](const std::string& r) {
             // Neither frame is over the limit alone: "half" has 4 bytes and the continuation
             // declares MESSAGE_LIMIT - 3, which together make MESSAGE_LIMIT + 1. The check has to
             // count what the message already holds.
             return upgrade_answer(r) + frame(0x02, "half") + header64(0x80, MESSAGE_LIMIT - 3);
         }},
    };
    for (const Case& c : cases) {
        ScriptServer server([&](int fd, int) {
            std::string answer = c.answer(fd_read_request(fd));
            fd_send(fd, answer);
            // After an answer the server waits, so the failure must come from what the client read
            // and not from a lost connection. Only the hang-up case, with its empty answer,
            // returns at once.
            if (!answer.empty()) fd_wait_closed(fd, 3000);
        });
        OsWebSocket* ws = connect(server, "/", c.offered);
        ASSERT_NE(ws, nullptr);
        EXPECT_TRUE(wait_for([&] { return os_ws_state(ws) == OS_WS_FAILED; })) << c.name;
        OsWsMessage m;
        // A zeroed allocator will do, because the call is expected to return 0 and deliver
        // nothing.
        Allocator a = {};
        EXPECT_EQ(os_ws_recv(ws, &m, &a), 0) << c.name;  // nothing of a bad message is handed out
        os_ws_close(ws);
    }
}

// The longest message the client takes arrives in a single frame, also behind a frame read before
// it: the receive buffer holds that frame whole with its header, whatever came before it, and the
// room each read asks for.
TEST(OsWs, a_single_frame_of_the_longest_message_arrives) {
    std::string payload(MESSAGE_LIMIT, '\0');
    // Marks the first byte of every 4096 with a value from 1 to 251, so a block that is lost or
    // misplaced shows in the comparison. As 251 shares no factor with powers of two, a shift of 1
    // MiB is seen as well: block 0 has 1, block 256 has 6.
    for (size_t i = 0; i < payload.size(); i += 4096) payload[i] = (char)(1 + (i >> 12) % 251);
    ScriptServer server([&](int fd, int) {
        // The small frame comes along with the answer, so the long one has to be received by a
        // client that has already used its buffer.
        fd_send(fd, upgrade_answer(fd_read_request(fd)) + frame(0x82, "first"));
        fd_send(fd, header64(0x82, MESSAGE_LIMIT) + payload);
        fd_wait_closed(fd, 20000);
    });
    OsWebSocket* ws = connect(server, "/");
    ASSERT_NE(ws, nullptr);
    Msg first;
    ASSERT_TRUE(next_message(ws, &first));
    EXPECT_EQ(first.data, "first");
    // The message is close to 256 MiB, far more than the 16 MiB arena of next_message could hold.
    Arena* arena = ARENA_CREATE(QV_MB(512), QV_MB(64));
    Allocator a;
    arena_allocator(&a, arena);
    OsWsMessage m = {};
    // The state is checked too, so a refused frame ends the wait at once instead of after 20
    // seconds. m starts zeroed, so the size check below then fails cleanly.
    EXPECT_TRUE(wait_for([&] { return os_ws_recv(ws, &m, &a) == 1 || os_ws_state(ws) != OS_WS_OPEN; }, 20000));
    EXPECT_EQ(os_ws_state(ws), (u32)OS_WS_OPEN);
    ASSERT_EQ(m.size, MESSAGE_LIMIT);
    ASSERT_NE(m.data, nullptr);
    EXPECT_EQ(memcmp(m.data, payload.data(), payload.size()), 0);
    os_ws_close(ws);
    arena_destroy(arena);
}

// The counterpart of the bad answers: variations a client has to accept. Header names and tokens
// may be in any case, Connection may be a list, and a server may leave an offered subprotocol
// unchosen.
TEST(OsWs, answers_that_open_the_connection) {
    struct Case {
        const char* name;
        std::string lines;
        const char* offered;
    } cases[] = {
        {"names in other cases", "upgrade: WebSocket\r\nconnection: upgrade\r\n", nullptr},
        {"connection naming more", "Upgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n", nullptr},
        {"offered subprotocol chosen", "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Protocol: qv1\r\n",
         "qv1"},
        {"offered subprotocol not chosen", "Upgrade: websocket\r\nConnection: Upgrade\r\n", "qv1"},
    };
    for (const Case& c : cases) {
        ScriptServer server([&](int fd, int) {
            std::string r = fd_read_request(fd);
            // The frame sent behind the answer shows that the connection not only opened but also
            // delivers messages.
            fd_send(fd, "HTTP/1.1 101 Switching Protocols\r\n" + c.lines + accept_line(r) + "\r\n" + frame(0x82, "hi"));
            fd_wait_closed(fd, 3000);
        });
        OsWebSocket* ws = connect(server, "/", c.offered);
        ASSERT_NE(ws, nullptr);
        Msg m;
        EXPECT_TRUE(next_message(ws, &m)) << c.name;
        EXPECT_EQ(m.data, "hi") << c.name;
        EXPECT_EQ(os_ws_state(ws), (u32)OS_WS_OPEN) << c.name;
        os_ws_close(ws);
    }
}

// These requests are refused by os_ws_connect itself, with a null handle and no connection to
// poll: no URL, a scheme that is not a WebSocket one, a space in the path, and a line break in the
// subprotocol.
TEST(OsWs, refusals_and_null_handles) {
    OsWsConnectDesc desc = {};
    EXPECT_EQ(os_ws_connect(&desc), nullptr);
    desc.url = "ftp://x/";
    EXPECT_EQ(os_ws_connect(&desc), nullptr);
    desc.url = "ws://x/a b";
    EXPECT_EQ(os_ws_connect(&desc), nullptr);
    desc.url = "ws://x/";
    // Written into the request as it stands, this value would end its own header line and add a
    // second header.
    desc.subprotocol = "qv1\r\nX-Injected: 1";
    EXPECT_EQ(os_ws_connect(&desc), nullptr);
    // A null handle reads as a failed connection, so a caller that polls the state without
    // checking the result of the connect still sees the failure.
    EXPECT_EQ(os_ws_state(nullptr), (u32)OS_WS_FAILED);
    OsWsMessage m;
    Allocator a = {};
    EXPECT_EQ(os_ws_recv(nullptr, &m, &a), 0);
    EXPECT_EQ(os_ws_send_binary(nullptr, "x", 1), 0);
    EXPECT_EQ(os_ws_send_pending(nullptr), 0u);
    os_ws_close(nullptr);
}

TEST(OsWsTls, wss_connects_to_a_server_the_test_ca_vouches_for) {
    TestCerts* certs = shared_test_certs();
    ASSERT_NE(certs, nullptr) << "the openssl command could not make the test certificates";
    // Port 0 lets the system choose a free port, which os_tcp_listen_port reports when the URL is
    // built.
    OsTcpListener* l = os_tcp_listen_tls("127.0.0.1", 0, certs->trusted.data(), (u32)certs->trusted.size(), "secret");
    ASSERT_NE(l, nullptr);
    // The server thread decodes the client's frame, then publishes it through `decoded`.
    std::string from_client;
    std::atomic<bool> decoded{false};
    std::thread server([&] {
        OsTcpConn* c = accept_one(l);
        if (!c) return;
        std::string req = tcp_read_head(c);
        char buf[4096];
        send_all(c, upgrade_answer(req) + frame(0x82, "over tls"));
        // The client's masked frame: 2 head bytes, 4 mask bytes, 5 payload bytes.
        std::string f;
        // Collects bytes until the 11 of the whole frame are there, since they may come in several
        // pieces, and gives up if the connection ends first.
        wait_for([&] {
            f.append(buf, os_tcp_recv(c, buf, sizeof buf, nullptr));
            return f.size() >= 11 || os_tcp_state(c) >= OS_TCP_CLOSED;
        });
        // The payload starts at byte 6 and the mask at byte 2, so byte 6 is XORed with f[2], byte
        // 9 with f[5] and byte 10 with f[2] again. The size test keeps a cut-off frame from being
        // decoded, which leaves from_client empty.
        for (size_t i = 6; i < f.size() && f.size() >= 11; i++)
            from_client.push_back((char)(f[i] ^ f[2 + (i - 6) % 4]));
        decoded.store(true, std::memory_order_release);
        // Gives the client a short time to close first, so that the server does not end the
        // connection while the test is still checking it.
        wait_for([&] { return os_tcp_state(c) != OS_TCP_OPEN; }, 300);
        os_tcp_close(c);
    });
    std::string url = "wss://localhost:" + std::to_string(os_tcp_listen_port(l)) + "/";
    OsWsConnectDesc desc = {};
    desc.url = url.c_str();
    OsWebSocket* ws = os_ws_connect(&desc);
    ASSERT_NE(ws, nullptr);
    Msg m;
    EXPECT_TRUE(next_message(ws, &m));
    EXPECT_EQ(m.data, "over tls");
    EXPECT_EQ(os_ws_state(ws), (u32)OS_WS_OPEN);
    EXPECT_EQ(os_ws_send_binary(ws, "hello", 5), 1);
    EXPECT_TRUE(wait_for([&] { return decoded.load(std::memory_order_acquire); }));
    os_ws_close(ws);
    // The thread uses both the listener and from_client, so it must have finished before the one
    // is read and the other closed.
    server.join();
    EXPECT_EQ(from_client, "hello");
    os_tcp_listen_close(l);
}

namespace {

// Runs the same self-signed server twice, once with the pin of its certificate and once with a pin
// that differs in a single bit. Only the first connection may open, which shows that the pin
// decides and is really compared.
TEST(OsWsTls, wss_in_pinned_mode_takes_a_self_signed_server_by_its_leaf_alone) {
    TestCerts* certs = shared_test_certs();
    ASSERT_NE(certs, nullptr) << "the openssl command could not make the test certificates";
    const std::string pem = certs->dir + "/self.pem", pin_file = certs->dir + "/self.pin";
    // The pin is the SHA-256 digest of the certificate in DER form, written as raw bytes and not
    // as hex.
    ASSERT_TRUE(sh("openssl x509 -in " + pem + " -outform DER | openssl dgst -sha256 -binary -out " + pin_file));
    const std::string pin = read_whole_file(pin_file);
    // The descriptor takes the pin as a bare pointer without a length, so its 32 bytes must be
    // certain before it is passed on.
    ASSERT_EQ(pin.size(), 32u);
    std::string flipped = pin;
    flipped[0] ^= 1;
    // The const reference gives &other the same type as &pin. A braced list in a range-based for
    // needs one common type, and &flipped would be a pointer to a non-const string.
    const std::string& other = flipped;
    for (const std::string* p : {&pin, &other}) {
        SCOPED_TRACE(p == &pin ? "its own pin" : "another pin");
        OsTcpListener* l =
            os_tcp_listen_tls("127.0.0.1", 0, certs->untrusted.data(), (u32)certs->untrusted.size(), "secret");
        ASSERT_NE(l, nullptr);
        std::thread server([&] {
            OsTcpConn* c = accept_one(l);
            if (!c) return;
            std::string req = tcp_read_head(c);
            // When the client turns the certificate down, no request arrives and there is nothing
            // to answer.
            if (!req.empty()) send_all(c, upgrade_answer(req) + frame(0x82, "pinned"));
            wait_for([&] { return os_tcp_state(c) != OS_TCP_OPEN; }, 300);
            os_tcp_close(c);
        });
        std::string url = "wss://localhost:" + std::to_string(os_tcp_listen_port(l)) + "/";
        OsWsConnectDesc desc = {};
        desc.url = url.c_str();
        desc.pin = (const u8*)p->data();
        OsWebSocket* ws = os_ws_connect(&desc);
        ASSERT_NE(ws, nullptr);
        if (p == &pin) {
            Msg m;
            EXPECT_TRUE(next_message(ws, &m));
            EXPECT_EQ(m.data, "pinned");
        } else {
            EXPECT_TRUE(wait_for([&] { return os_ws_state(ws) == OS_WS_FAILED; }));
        }
        os_ws_close(ws);
        server.join();
        os_tcp_listen_close(l);
    }
}

}  // namespace

namespace {

// OpenSSL's own server on one connection: reads the upgrade request, then sends the answer and
// the frames the script makes of it and ends the session with close_notify, all in one segment.
void openssl_ws_serve(int fd, const std::string& pfx, const std::function<std::string(const std::string&)>& script) {
    openssl_serve_session(fd, pfx, [&](SSL* ssl) {
        std::string answer = script(openssl_read_head(ssl));
        int on = 1, off = 0;
        // While the socket is corked, Linux holds back partial segments. The answer and the
        // close_notify are therefore gathered and leave together when the cork is removed; without
        // it the client could read the frames well before the end and the case would not be
        // tested.
        setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
        SSL_write(ssl, answer.data(), (int)answer.size());
        // Sends close_notify after the data. The TCP connection itself stays open, so the client
        // learns of the end from TLS alone.
        SSL_shutdown(ssl);
        setsockopt(fd, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
        fd_wait_closed(fd, 2000);
    });
}

// Frames that come with the server's close_notify are read before the end: what the server said
// last (the answer itself, a message, its close frame) is not lost with the session's end.
TEST(OsWsTls, frames_that_arrive_with_close_notify_are_read_before_the_end) {
    TestCerts* certs = shared_test_certs();
    ASSERT_NE(certs, nullptr) << "the openssl command could not make the test certificates";
    ScriptServer server([&](int fd, int) {
        openssl_ws_serve(fd, certs->trusted, [](const std::string& request) {
            // The close frame carries the code 1000, a normal closure, as 0x03 0xe8: 3 * 256 +
            // 232.
            return upgrade_answer(request) + frame(0x82, "last words") + frame(0x88, "\x03\xe8");
        });
    });
    std::string url = "wss://localhost:" + std::to_string(server.port()) + "/";
    OsWsConnectDesc desc = {};
    desc.url = url.c_str();
    OsWebSocket* ws = os_ws_connect(&desc);
    ASSERT_NE(ws, nullptr);
    u32 state = OS_WS_CONNECTING;
    // Every state past open ends the wait, so a failed connection is reported by the next check at
    // once instead of after the timeout.
    wait_for([&] { return (state = os_ws_state(ws)) > OS_WS_OPEN; });
    EXPECT_EQ(state, (u32)OS_WS_CLOSED);
    Msg m;
    // The message is asked for only after the connection has closed, so it must have been kept
    // across both the close frame and the end of the session.
    EXPECT_TRUE(next_message(ws, &m));
    EXPECT_EQ(m.data, "last words");
    os_ws_close(ws);
}

}  // namespace
