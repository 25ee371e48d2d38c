// Fuzz entry for handshake messages as a peer sends them: the first byte picks the receiver (a
// server waiting for its ClientHello, a client waiting for its ServerHello, or a client that took
// a real ServerHello and waits for the encrypted flight), the rest is fed as CRYPTO bytes. All
// randomness is seeded per call, so inputs that hold a real peer's bytes reach the later states.
// Whatever the bytes, a refused call leaves an alert and a taken one never moves the state
// backwards. The test quic_fuzz_test.cpp drives it; linked alone with -fsanitize=fuzzer and
// QV_FUZZ_STANDALONE defined it serves a coverage-guided fuzzer as well.
#include "quic_tls_fuzz.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "lib/crypto/p256.h"
#include "lib/crypto/sha256.h"
#include "lib/memory.h"
#include "lib/quic/quic_tls.h"
#include "lib/quic/quic_x509.h"

static void quic_tls_fuzz_check(bool ok) {
    if (!ok) abort();
}

struct QuicTlsFuzzWorld {
    Arena* arena;
    Allocator alloc;
    u8 ec_key[32];
    u8 cert[1024];
    u32 cert_len;
    QuicCertEntry chain;
    u8 params[16];
};

static QuicTlsFuzzWorld* quic_tls_fuzz_world() {
    static QuicTlsFuzzWorld* w = [] {
        static QuicTlsFuzzWorld world = {};
        world.arena = arena_create_raw(QV_MB(64), 0);
        arena_allocator(&world.alloc, world.arena);
        CryptoRng rng = {};
        u8 seed[32] = {0xF0};
        crypto_rng_seed(&rng, seed);
        u8 pub[65];
        p256_keygen(&rng, world.ec_key, pub);
        world.cert_len = quic_x509_self_signed(world.ec_key, pub, "fuzz", 1766016000, 86400, &rng, world.cert, 1024);
        world.chain = {world.cert, world.cert_len};
        return &world;
    }();
    return w;
}

void quic_tls_fuzz_config(QuicTlsConfig* c, int server) {
    QuicTlsFuzzWorld* w = quic_tls_fuzz_world();
    quic_tls_config_default(c);
    c->is_server = (u32)server;
    c->groups[0] = QUIC_GROUP_X25519;
    c->groups[1] = QUIC_GROUP_SECP256R1;
    c->group_count = 2;
    static const char alpn[] = "qv";
    c->alpn[0] = {(const u8*)alpn, 2};
    c->alpn_count = 1;
    c->transport_params = w->params;
    c->transport_params_len = sizeof w->params;
    c->certs = &w->chain;
    c->cert_count = 1;
    c->ec_key = w->ec_key;
    sha256(w->cert, w->cert_len, c->pins[0]);
    c->pin_count = 1;
}

void quic_tls_fuzz_rng(CryptoRng* rng, u8 salt) {
    *rng = {};
    u8 seed[32] = {salt, 0x51};
    crypto_rng_seed(rng, seed);
}

void quic_tls_fuzz_pair(QuicTls* client, QuicTls* server, CryptoRng rngs[2], Allocator* allocator) {
    QuicTlsConfig configs[2];
    for (int side = 0; side < 2; side++) {
        quic_tls_fuzz_config(&configs[side], side);
        quic_tls_fuzz_rng(&rngs[side], (u8)(side + 1));
    }
    quic_tls_init(client, &configs[0], &rngs[0], allocator);
    quic_tls_init(server, &configs[1], &rngs[1], allocator);
}

int quic_tls_fuzz_one(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 18)) return 0;
    QuicTlsFuzzWorld* w = quic_tls_fuzz_world();
    arena_reset(w->arena);
    u32 mode = data[0] % 3;
    const u8* input = data + 1;
    u32 len = (u32)size - 1;
    CryptoRng rngs[2];
    QuicTls client, server;
    quic_tls_fuzz_pair(&client, &server, rngs, &w->alloc);
    QuicTls* target = &server;
    i32 level = 0;
    if (mode > 0) {
        quic_tls_fuzz_check(quic_tls_start(&client) == 1);
        target = &client;
    }
    if (mode == 2) {
        quic_tls_fuzz_check(quic_tls_recv(&server, 0, client.out[0].data, client.out[0].len) == 1);
        quic_tls_fuzz_check(quic_tls_recv(&client, 0, server.out[0].data, server.out[0].len) == 1);
        level = 1;
    }
    u32 state = target->state;
    // Feed in two calls split where the input says, so reassembly is fuzzed too.
    u32 cut = len ? input[0] % (len + 1) : 0;
    int ok = quic_tls_recv(target, level, input, cut);
    if (ok) ok = quic_tls_recv(target, level, input + cut, len - cut);
    quic_tls_fuzz_check(ok ? target->alert == 0 : target->alert != 0);
    quic_tls_fuzz_check(!ok || target->state >= state || target->state == QUIC_TLS_DONE);
    quic_tls_fuzz_check(target->rx_len <= target->rx_cap && target->rx_cap <= QUIC_TLS_MAX_MESSAGE);
    quic_tls_free(&client);
    quic_tls_free(&server);
    return 0;
}

#ifdef QV_FUZZ_STANDALONE
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return quic_tls_fuzz_one(data, size);
}
#endif
