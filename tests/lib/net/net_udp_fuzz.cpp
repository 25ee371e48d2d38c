// Fuzz entry for the UDP carrier's outside datagrams; the first byte picks the parser. 0: a hello
// answered by a server (a challenge comes out only for an authentic token, and opens with that
// token's secret); 1: a challenge opened by a client; 2: a first-data datagram whose cookie is
// checked and whose packet is opened (an accepted cookie always names the connection the header
// does); 3: a run of 16-bit packet numbers through the received window (the largest never goes
// down, a number is new at most once). Linked alone with -fsanitize=fuzzer and QV_FUZZ_STANDALONE
// defined it serves a coverage-guided fuzzer.
#include "net_udp_fuzz.h"

#include <stdlib.h>
#include <string.h>

#include "lib/byte_order.h"
#include "lib/crypto/crypto_rng.h"
#include "lib/net/net_token.h"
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
