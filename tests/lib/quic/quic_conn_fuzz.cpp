// Fuzz entries for what a QUIC peer sends: transport-parameter blocks, and datagrams reaching a
// server connection whose keys are fixed, so that mutated frames arrive inside packets that
// authenticate. The first input byte picks the mode: 0 the bytes are the datagram as it stands;
// 1 they are the frames of a client Initial; 2 the frames of a 1-RTT packet of an open connection.
// Whatever the bytes, the connection keeps its bounds (events, ranges, held packets) and its
// state stays one of its five. The test quic_fuzz_test.cpp drives both with mutation loops;
// linked alone with -fsanitize=fuzzer and QV_FUZZ_STANDALONE defined (one entry per program:
// QV_FUZZ_PARAMS picks the parameter parser) each serves a coverage-guided fuzzer.
#include "quic_conn_fuzz.h"

#include <stdlib.h>
#include <string.h>

#include "lib/quic/quic_conn.h"
#include "lib/quic/quic_server.h"
#include "quic_fixed_keys.h"

static void quic_conn_fuzz_check(bool ok) {
    if (!ok) abort();
}

static const u8 QUIC_FUZZ_DCID[8] = {0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08};
static const u8 QUIC_FUZZ_SCID[8] = {0xc1, 0x1e, 0x47, 0x00, 0x00, 0x00, 0x00, 0x01};
static const u8 QUIC_FUZZ_APP_SECRET[32] = {0x51, 0x7e};

int quic_params_fuzz_one(const uint8_t* data, size_t size) {
    if (size == 0 || size > 4096) return 0;
    int parser_is_client = data[0] & 1;
    QuicTransportParams p;
    if (!quic_params_parse(data + 1, (u32)size - 1, parser_is_client, &p)) return 0;
    // Whatever was taken encodes again (within the offered size when it fits) and reads back the same.
    u8 buf[QUIC_PARAMS_MAX * 8];
    u32 n = quic_params_encode(&p, parser_is_client, buf, sizeof buf);
    quic_conn_fuzz_check(n > 0);
    QuicTransportParams back;
    quic_conn_fuzz_check(quic_params_parse(buf, n, parser_is_client, &back) == 1);
    quic_conn_fuzz_check(memcmp(&back, &p, sizeof p) == 0);
    return 0;
}

u32 quic_conn_fuzz_seal(u32 mode, const QuicCid* server_cid, const u8* frames, u32 len, u8* out, u32 cap) {
    QuicKeys client, server;
    quic_initial_keys(QUIC_FUZZ_DCID, sizeof QUIC_FUZZ_DCID, &client, &server);
    if (mode == 2) quic_keys_derive(&client, QUIC_TLS_AES_128_GCM_SHA256, QUIC_FUZZ_APP_SECRET);
    u32 payload = mode == 1 && len < 1200 ? 1200 : len;
    if (payload + 64 > cap) return 0;
    QuicWriter w;
    quic_wr_init(&w, out, cap);
    if (mode == 1) {
        quic_wr_u8(&w, 0xC3);
        quic_wr_u32(&w, QUIC_VERSION_1);
        quic_wr_u8(&w, sizeof QUIC_FUZZ_DCID);
        quic_wr_bytes(&w, QUIC_FUZZ_DCID, sizeof QUIC_FUZZ_DCID);
        quic_wr_u8(&w, sizeof QUIC_FUZZ_SCID);
        quic_wr_bytes(&w, QUIC_FUZZ_SCID, sizeof QUIC_FUZZ_SCID);
        quic_wr_u8(&w, 0);
        quic_wr_varint_n(&w, 4 + payload + QUIC_TAG_LEN, 4);
    } else {
        quic_wr_u8(&w, 0x43);
        quic_wr_bytes(&w, server_cid->id, server_cid->len);
    }
    u32 pn_offset = quic_wr_offset(&w, out);
    quic_wr_u32(&w, 1);
    quic_wr_bytes(&w, frames, len);
    for (u32 i = len; i < payload; i++) quic_wr_u8(&w, 0);
    quic_keys_seal_protect(&client, 1, out, pn_offset, 4, payload);
    return pn_offset + 4 + payload + QUIC_TAG_LEN;
}

struct QuicConnFuzzWorld {
    Arena* arena;
    Allocator alloc;
    QuicConfig config;
};

static QuicConnFuzzWorld* quic_conn_fuzz_world() {
    static QuicConnFuzzWorld* w = [] {
        static QuicConnFuzzWorld world = {};
        world.arena = arena_create_raw(QV_MB(64), 0);
        arena_allocator(&world.alloc, world.arena);
        quic_config_default(&world.config);
        return &world;
    }();
    return w;
}

QuicConn* quic_conn_fuzz_server(u32 mode, CryptoRng* rng) {
    QuicConnFuzzWorld* w = quic_conn_fuzz_world();
    u8 seed[32] = {0xC0, 0x22};
    crypto_rng_seed(rng, seed);
    QuicPacketHeader h = {};
    h.type = QUIC_PKT_INITIAL;
    h.version = QUIC_VERSION_1;
    quic_cid_set(&h.dcid, QUIC_FUZZ_DCID, sizeof QUIC_FUZZ_DCID);
    quic_cid_set(&h.scid, QUIC_FUZZ_SCID, sizeof QUIC_FUZZ_SCID);
    OsNetAddress peer = {};
    peer.family = OS_NET_FAMILY_IPV4;
    peer.port = 4433;
    QuicConn* c = quic_conn_accept(&w->config, &w->alloc, rng, nullptr, &peer, &h, nullptr, nullptr, 1000);
    if (mode == 2) quic_test_open_with_keys(c, QUIC_FUZZ_APP_SECRET);
    return c;
}

int quic_datagram_fuzz_one(const uint8_t* data, size_t size) {
    if (size == 0 || size > 8192) return 0;
    u32 mode = data[0] % 3;
    QuicConnFuzzWorld* w = quic_conn_fuzz_world();
    arena_reset(w->arena);
    CryptoRng rng;
    QuicConn* c = quic_conn_fuzz_server(mode, &rng);
    static u8 datagram[8192 + 1500];
    u32 len = (u32)size - 1;
    if (mode == 0) {
        memcpy(datagram, data + 1, len);
    } else {
        len = quic_conn_fuzz_seal(mode, &c->local_cids[0].cid, data + 1, len, datagram, sizeof datagram);
    }
    OsNetAddress peer = c->path.addr;
    quic_conn_recv_packet(c, 2000, 0, &peer, datagram, len);
    quic_conn_on_timeout(c, 3000);
    quic_conn_fuzz_check(c->state >= QUIC_CONN_HANDSHAKE && c->state <= QUIC_CONN_CLOSED);
    quic_conn_fuzz_check(c->event_count <= c->event_cap && c->event_cap <= QUIC_EVENT_RING_MAX);
    quic_conn_fuzz_check(c->held_count <= QUIC_HELD_MAX);
    for (const QuicSpace& s : c->spaces) {
        quic_conn_fuzz_check(s.rx_ranges.count <= 32);
        quic_conn_fuzz_check(s.crypto_ooo.count <= QUIC_CRYPTO_RANGES_MAX + 1);
    }
    QuicEvent e;
    while (quic_conn_poll_event(c, &e))
        quic_conn_fuzz_check(e.kind >= QUIC_EV_HANDSHAKE_DONE && e.kind <= QUIC_EV_PATH_CHANGED);
    quic_conn_free(c);
    return 0;
}

// The server under fuzzing: mode 0 the bytes are a datagram from an unknown source; 1 they are the
// frames of an Initial sealed for the world's first destination id (a connection is made); 2 the
// same Initial first, then the bytes follow a short header to that connection's id and, once more,
// to an id of no connection. Replies never exceed their trigger and the server keeps its bounds.
int quic_server_fuzz_one(const uint8_t* data, size_t size) {
    if (size == 0 || size > 8192) return 0;
    u32 mode = data[0] % 3;
    QuicConnFuzzWorld* w = quic_conn_fuzz_world();
    arena_reset(w->arena);
    CryptoRng rng;
    u8 seed[32] = {0x5E, 0x77};
    crypto_rng_seed(&rng, seed);
    QuicServer* server = (QuicServer*)w->alloc.alloc(w->alloc.user, sizeof(QuicServer), 16, 1);
    quic_server_init(server, &w->config, &w->alloc, &rng, 7, 64);
    server->retry_mode = mode == 0 ? 1 : 2;
    static u8 datagram[8192 + 1500];
    const u8* body = data + 1;
    u32 len = (u32)size - 1;
    OsNetAddress peer = {};
    peer.family = OS_NET_FAMILY_IPV4;
    peer.port = 4433;
    peer.address[0] = 10;
    u32 sizes[3] = {0, 0, 0};
    u32 sent = 0;
    auto feed = [&](const u8* d, u32 n) {
        quic_server_recv(server, 2000, 0, &peer, d, n);
        for (u32 i = 0; i < server->queue_count; i++) quic_conn_fuzz_check(quic_server_rx_at(server, i)->length < n);
        quic_server_rx_pop(server, server->queue_count);
        if (sent < 3) sizes[sent++] = n;
    };
    if (mode == 0) {
        feed(body, len);
    } else {
        u32 n = quic_conn_fuzz_seal(1, nullptr, mode == 1 ? body : nullptr, mode == 1 ? len : 0, datagram,
                                    sizeof datagram);
        if (n) feed(datagram, n);
        if (mode == 2 && server->conn_count == 1 && len + 1 + 4 <= sizeof datagram) {
            const QuicCid* id = &server->conns[0]->local_cids[0].cid;
            datagram[0] = 0x40 | (len ? body[0] & 0x3F : 0);
            memcpy(datagram + 1, id->id, id->len);
            if (len) memcpy(datagram + 1 + id->len, body, len);
            feed(datagram, 1 + id->len + len);
            datagram[1] ^= 0xFF;
            feed(datagram, 1 + id->len + len);
        }
    }
    quic_server_update(server, 5000);
    u8 out[2048];
    OsNetAddress to;
    u32 path;
    for (int i = 0; i < 64 && quic_server_send(server, 5000, out, sizeof out, &to, &path); i++) {
    }
    quic_server_update(server, 100000000);
    quic_conn_fuzz_check(server->queue_count <= QUIC_SERVER_QUEUE);
    quic_conn_fuzz_check(server->handshaking <= server->conn_count);
    quic_conn_fuzz_check(server->conn_count <= 1);
    quic_server_free_all(server);
    return 0;
}

#ifdef QV_FUZZ_STANDALONE
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
#ifdef QV_FUZZ_PARAMS
    return quic_params_fuzz_one(data, size);
#elif defined(QV_FUZZ_SERVER)
    return quic_server_fuzz_one(data, size);
#else
    return quic_datagram_fuzz_one(data, size);
#endif
}
#endif
