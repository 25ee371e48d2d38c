// Fuzz entry for the UDP carrier's outside datagrams; the first byte picks the parser. 0: a hello
// answered by a server (a challenge comes out only for an authentic token, and opens with that
// token's secret); 1: a challenge opened by a client; 2: a first-data datagram whose cookie is
// checked and whose packet is opened (an accepted cookie always names the connection the header
// does); 3: a run of 16-bit packet numbers through the received window (the largest never goes
// down, a number is new at most once); 4: the rest is a run of plain-mode datagrams (u16 length
// each) from the client to an established server connection, whose frames reach the frame parser
// unprotected (reassembly stays within its budget, the state stays one of three). Linked alone with -fsanitize=fuzzer
// and QV_FUZZ_STANDALONE defined it serves a coverage-guided fuzzer.
#include "net_udp_fuzz.h"

#include <stdlib.h>
#include <string.h>

#include "lib/byte_order.h"
#include "lib/crypto/crypto_rng.h"
#include "lib/memory.h"
#include "lib/net/net_token.h"
#include "lib/net/net_udp_conn.h"
#include "lib/net/net_udp_wire.h"

static void net_udp_fuzz_check(bool ok) {
    if (!ok) abort();
}

struct NetUdpFuzzWorld {
    u8 token_key[32], cookie_key[32], secret[32], token[NET_TOKEN_SIZE];
    NetUdpHelloPolicy policy;
    CryptoRng rng;
    OsNetAddress client;
};

static NetUdpFuzzWorld* net_udp_fuzz_world() {
    static NetUdpFuzzWorld* w = [] {
        NetUdpFuzzWorld* n = new NetUdpFuzzWorld{};
        u8 seed[32] = {0x0d};
        crypto_rng_seed(&n->rng, seed);
        memset(n->token_key, 0x21, 32);
        memset(n->cookie_key, 0x42, 32);
        n->policy.token_key = n->token_key;
        n->policy.token_app_id = 1;
        n->policy.cookie_key = n->cookie_key;
        n->policy.address_key = 99;
        n->policy.handshake_timeout_us = 1000000;
        n->policy.plain_allowed = 1;
        u8 user[64] = {};
        net_connect_token_mint(n->token_key, 1, 5, user, sizeof user, 4000000000ull, &n->rng, n->token, n->secret);
        n->client.family = OS_NET_FAMILY_IPV4;
        n->client.address[0] = 127;
        n->client.address[3] = 1;
        n->client.port = 999;
        return n;
    }();
    return w;
}

std::string net_udp_fuzz_seed(uint8_t mode) {
    NetUdpFuzzWorld* w = net_udp_fuzz_world();
    u8 hello[NET_UDP_HELLO_SIZE], challenge[NET_UDP_CHALLENGE_SIZE];
    net_udp_hello_write(hello, 3, 1, 1, w->token, NET_TOKEN_SIZE);
    std::string out(1, (char)mode);
    if (mode == 0) return out + std::string((const char*)hello, sizeof hello);
    net_udp_hello_answer(&w->policy, 0, 1, &w->client, hello, sizeof hello, 0x0100FF00, &w->rng, challenge);
    if (mode == 1) return out + std::string((const char*)challenge, sizeof challenge);
    if (mode == 3) return out + std::string("\x00\x05\x00\x03\x00\x05\x00\x50\x00\x04\xff\xff\x00\x01", 14);
    if (mode == 4) {
        static const u8 k0[] = {0, 0,                                        // packet number 0
                                4, 0,   5,   3,   'd', 'e', 'f',             // stream 0 at 5
                                4, 0,   0,   5,   'a', 'b', 'c', 'd', 'e',   // stream 0 at 0
                                2, 3,   1,   'h', 'i',                       // message on channel 1
                                6,                                           // PING
                                1, 0,   0,   0,   0,   0,   0,   1,          // ACK
                                8, '1', '2', '3', '4', '5', '6', '7', '8'};  // path challenge
        static const u8 k1[] = {0, 1, 7, 5, 3, 'b', 'y', 'e'};               // packet 1: CLOSE
        const std::string p0((const char*)k0, sizeof k0), p1((const char*)k1, sizeof k1);
        return out + (char)0 + (char)p0.size() + p0 + (char)0 + (char)p1.size() + p1;
    }
    u32 id, plain;
    u8 cookie[NET_UDP_COOKIE_SIZE];
    net_udp_challenge_open(w->secret, challenge, sizeof challenge, &id, &plain, cookie);
    NetUdpKeys send, recv;
    net_udp_derive_keys(w->secret, cookie, id, 1, 0, &send, &recv);
    u8 d[NET_UDP_FIRST_DATA_HEADER + 40 + NET_UDP_TAG] = {NET_UDP_FIRST_DATA};
    store_be32(d + 1, id);
    memcpy(d + 5, cookie, sizeof cookie);
    memset(d + NET_UDP_FIRST_DATA_HEADER, 0x33, 40);
    net_udp_seal(&send, 0, d, NET_UDP_FIRST_DATA_HEADER, 40);
    return out + std::string((const char*)d, sizeof d);
}

static i32 net_udp_fuzz_stream(void*, u64, const u8*, u32) {
    return 1;
}

static void net_udp_fuzz_frames(const u8* in, u32 n) {
    NetUdpFuzzWorld* w = net_udp_fuzz_world();
    static Arena* arena = arena_create_raw(QV_MB(64), 0);
    arena_reset(arena);
    Allocator alloc;
    arena_allocator(&alloc, arena);
    NetUdpConnDesc d = {};
    d.is_server = 1;
    d.plain = 1;
    d.connection_id = 7;
    d.max_ack_delay_ms = 25;
    d.max_udp_payload = 1452;
    d.stream_send_limit = 1 << 16;
    d.send_rate = 1000000;
    d.idle_timeout_us = 1000000;
    d.peer = w->client;
    NetUdpHooks hooks = {};
    hooks.stream_bytes = net_udp_fuzz_stream;
    static NetUdpConn conn;
    net_udp_conn_init(&conn, &d, w->secret, &hooks, &alloc, &w->rng, 1000);
    u8 datagram[NET_UDP_CLIENT_HEADER + 4096] = {};  // a packet number shorter than 2 bytes reads zeros
    u64 now = 1000;
    for (u32 at = 0; at + 2 <= n;) {
        u32 len = (u32)in[at] << 8 | in[at + 1];
        at += 2;
        if (len > n - at) len = n - at;
        datagram[0] = NET_UDP_PLAIN;
        store_be32(datagram + 1, 7);
        memcpy(datagram + 5, in + at, len < 2 ? len : 2);  // the packet number comes from the input
        const u32 body = len > 2 ? len - 2 : 0;
        memcpy(datagram + NET_UDP_CLIENT_HEADER, in + at + 2, body);
        at += len;
        now += 500;
        net_udp_conn_recv(&conn, now, &w->client, datagram, NET_UDP_CLIENT_HEADER + body);
        net_udp_tick(&conn, now);
        u8 out[2048];
        OsNetAddress to;
        for (u32 k = 0; k < 8 && net_udp_build_packet(&conn, now, out, &to); k++) {
        }
        net_udp_fuzz_check(conn.state <= NET_UDP_STATE_CLOSING && conn.segment_bytes <= NET_UDP_REASSEMBLY_MAX);
    }
    net_udp_conn_release(&conn);
}

int net_udp_fuzz_one(const uint8_t* data, size_t size) {
    if (size == 0 || size > 4096) return 0;
    NetUdpFuzzWorld* w = net_udp_fuzz_world();
    const u8 mode = data[0];
    const u8* in = data + 1;
    const u32 n = (u32)size - 1;
    if (mode == 0) {
        u8 challenge[NET_UDP_CHALLENGE_SIZE];
        u32 got = net_udp_hello_answer(&w->policy, 0, 1, &w->client, in, n, 0x0100FF00, &w->rng, challenge);
        net_udp_fuzz_check(got == 0 || got == NET_UDP_CHALLENGE_SIZE);
        if (got && memcmp(in + 5, w->token, NET_TOKEN_SIZE) == 0) {
            u32 id, plain;
            u8 cookie[NET_UDP_COOKIE_SIZE];
            net_udp_fuzz_check(net_udp_challenge_open(w->secret, challenge, got, &id, &plain, cookie) == 1);
            net_udp_fuzz_check(id == 0x0100FF00 && plain == (u32)(in[4] & 1));
        }
    } else if (mode == 1) {
        u32 id = 0, plain = 0;
        u8 cookie[NET_UDP_COOKIE_SIZE];
        if (net_udp_challenge_open(w->secret, in, n, &id, &plain, cookie)) net_udp_fuzz_check(plain <= 1);
    } else if (mode == 2) {
        NetUdpCookie cookie;
        if (n > 4096) return 0;
        u8 copy[4096];
        memcpy(copy, in, n);
        if (net_udp_first_data_cookie(&w->policy, 10, &w->client, copy, n, &cookie)) {
            net_udp_fuzz_check(cookie.connection_id == load_be32(copy + 1) && cookie.cipher <= 1);
            NetUdpKeys send, recv;
            net_udp_derive_keys(cookie.secret, cookie.nonce, cookie.connection_id, cookie.cipher, 1, &send, &recv);
            net_udp_open(&recv, load_be16(copy + 99), copy, NET_UDP_FIRST_DATA_HEADER,
                         n - NET_UDP_FIRST_DATA_HEADER - NET_UDP_TAG);
        }
    } else if (mode == 4) {
        net_udp_fuzz_frames(in, n);
    } else {
        NetUdpRecvWindow win = {};
        for (u32 i = 0; i + 1 < n; i += 2) {
            const u64 before = win.largest;
            const u64 p = net_udp_pn_decode(&win, load_be16(in + i));
            if (!net_udp_pn_is_new(&win, p)) continue;
            net_udp_pn_record(&win, p);
            net_udp_fuzz_check(!net_udp_pn_is_new(&win, p));
            net_udp_fuzz_check(win.largest >= before);
        }
    }
    return 0;
}

#ifdef QV_FUZZ_STANDALONE
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return net_udp_fuzz_one(data, size);
}
#endif
