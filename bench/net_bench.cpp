// Transport benchmarks: unreliable 1,200-byte messages between a server and a client endpoint on
// 127.0.0.1, each endpoint on its own thread, against plain UDP through the same platform calls
// and batches in the same run; connects per second on the loopback network; allocations per
// datagram in steady state; DTLS records protected and opened with AES-128-GCM against OpenSSL's
// EVP AES-128-GCM on 1,024-byte blocks (what `openssl speed -evp aes-128-gcm` times) in alternating
// batches of one row, and whole in-memory DTLS 1.2 and 1.3 handshakes per second.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "bench_counting.h"
#include "bench_pair.h"
#include "bench_util.h"
#include "lib/net/net_dtls.h"
#include "lib/net/net_dtls_util.h"
#include "lib/net/net_loopback.h"
#include "lib/net/net_session.h"
#include "lib/net/net_token.h"
#include "lib/quic/quic_tls_test_util.h"

namespace {

// 1,200-byte messages where the path allows them: a QUIC path starts at 1,200-byte packets, whose
// DATAGRAM frames carry less, so the message is the session's largest unreliable payload at most.
constexpr u32 BENCH_MESSAGE_MAX = 1200;
u32 g_message = BENCH_MESSAGE_MAX;
constexpr double BENCH_SECONDS = 1.0;

u64 bench_now_us() {
    return (u64)std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

OsNetAddress bench_addr(u16 port) {
    OsNetAddress a;
    os_net_address_parse("127.0.0.1", port, &a);
    return a;
}

// Plain UDP: one thread sends 64-datagram batches, the other receives batches; received per second.
double bench_udp_pps(Allocator* a) {
    OsNetSocketDesc d = {};
    d.local = bench_addr(0);
    OsNetSocket* rx = os_net_open(&d, a);
    OsNetSocket* tx = os_net_open(&d, a);
    OsNetAddress to = os_net_local_address(rx);
    std::atomic<bool> stop{false};
    std::atomic<u64> received{0};
    std::thread receiver([&] {
        static u8 bufs[64][2048];
        OsNetDatagram in[64];
        while (!stop.load(std::memory_order_relaxed)) {
            for (u32 i = 0; i < 64; i++) {
                in[i] = {};
                in[i].data = bufs[i];
                in[i].capacity = 2048;
            }
            u32 n = os_net_recv(rx, in, 64);
            received.fetch_add(n, std::memory_order_relaxed);
        }
    });
    // The endpoint's send pass joins equal datagrams to one peer into segmented records of at most
    // 65,000 bytes, two or so per 128 KiB batch: the peer sends the same records.
    static u8 payload[65000];
    u32 segments = 65000 / g_message;
    OsNetDatagram out[2];
    for (u32 i = 0; i < 2; i++) {
        out[i] = {};
        out[i].peer = to;
        out[i].data = payload;
        out[i].length = out[i].capacity = segments * g_message;
        out[i].segment_size = g_message;
    }
    u64 start = bench_now_us(), begin_count = received.load();
    while (bench_now_us() - start < BENCH_SECONDS * 1e6) os_net_send(tx, out, 2);
    double pps = (double)(received.load() - begin_count) / BENCH_SECONDS;
    stop = true;
    receiver.join();
    os_net_close(tx);
    os_net_close(rx);
    return pps;
}

struct BenchNet {
    NetUdpSocket su, cu;
    NetSocket ss, cs;
    NetEndpoint server, client;
    QuicCertEntry chain[1];
};

// Server and client endpoints on UDP sockets, the session opened (single-threaded hand-off).
void bench_net_open(BenchNet* n, Allocator* a) {
    OsNetSocketDesc d = {};
    d.local = bench_addr(0);
    net_udp_socket_open(&n->su, &d, a, &n->ss);
    net_udp_socket_open(&n->cu, &d, a, &n->cs);
    TlsIdentity* id = tls_test_ec_identity();
    n->chain[0] = {id->cert.data(), (u32)id->cert.size()};
    NetEndpointDesc sd;
    net_endpoint_desc_default(&sd);
    sd.quic.tls.certs = n->chain;
    sd.quic.tls.cert_count = 1;
    sd.quic.tls.ec_key = id->ec_key;
    sd.token_app_id = 1;
    u64 now = bench_now_us();
    net_server_init(&n->server, &sd, a, &n->ss, now, 1766016100);
    u8 token[NET_TOKEN_SIZE], secret[32];
    net_connect_token_mint(sd.token_key, 1, 1, nullptr, 0, 1766016100 + 3600, tls_test_rng(), token, secret);
    NetEndpointDesc cd;
    net_endpoint_desc_default(&cd);
    memcpy(cd.quic.tls.pins[0], id->pin, 32);
    cd.quic.tls.pin_count = 1;
    net_client_init(&n->client, &cd, a, &n->cs, &n->ss.local_address, token, sizeof token, secret, now, 1766016100);
    for (u32 i = 0; i < 100000 && !net_session_is_open(&n->client, n->client.main_session); i++) {
        now = bench_now_us();
        net_endpoint_update(&n->server, now);
        net_endpoint_flush(&n->server, now);
        net_endpoint_update(&n->client, now);
        net_endpoint_flush(&n->client, now);
    }
}

void bench_net_close(BenchNet* n) {
    net_endpoint_deinit(&n->client);
    net_endpoint_deinit(&n->server);
    net_udp_socket_close(&n->cu);
    net_udp_socket_close(&n->su);
}

// The client sends unreliable messages as fast as its budget allows; the server thread counts them.
double bench_net_pps(Allocator* a) {
    BenchNet* n = new BenchNet;
    bench_net_open(n, a);
    std::atomic<bool> stop{false};
    std::atomic<u64> received{0};
    std::thread server([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            u64 now = bench_now_us();
            net_endpoint_update(&n->server, now);
            NetMessage m;
            u64 got = 0;
            while (net_endpoint_recv(&n->server, &m)) got += m.length == g_message;
            received.fetch_add(got, std::memory_order_relaxed);
            net_endpoint_flush(&n->server, now);
        }
    });
    static u8 payload[BENCH_MESSAGE_MAX];
    u32 max = net_session_datagram_max(&n->client, n->client.main_session);
    g_message = max < BENCH_MESSAGE_MAX ? max : BENCH_MESSAGE_MAX;
    u64 start = bench_now_us(), begin_count = received.load();
    while (bench_now_us() - start < BENCH_SECONDS * 1e6) {
        u64 now = bench_now_us();
        net_endpoint_update(&n->client, now);
        for (u32 i = 0; i < 64; i++) {
            if (!net_session_send(&n->client, n->client.main_session, 0, payload, g_message, 0)) break;
        }
        net_endpoint_flush(&n->client, now);
    }
    double pps = (double)(received.load() - begin_count) / BENCH_SECONDS;
    stop = true;
    server.join();
    bench_net_close(n);
    delete n;
    return pps;
}

void net_unreliable_pps_vs_udp(benchmark::State& state) {
    Arena* arena = arena_create_raw(QV_GB(2), 0);
    Allocator a;
    arena_allocator(&a, arena);
    BenchLoad load;
    bench_load_begin(&load);
    std::vector<double> ours, udp;
    for (auto _ : state) {
        for (u32 round = 0; round < 3; round++) {
            bench_load_sample(&load);
            ours.push_back(bench_net_pps(&a));
            udp.push_back(bench_udp_pps(&a));
        }
    }
    double o = bench_median(ours), u = bench_median(udp);
    state.counters["qv_pps"] = o;
    state.counters["udp_pps"] = u;
    state.counters["ratio"] = u > 0 ? o / u : 0;
    state.counters["message_bytes"] = g_message;
    bench_load_report(state, &load, 2);
    arena_destroy(arena);
}

// A server endpoint on a loopback network with a client port bound beside it, and the client's
// description (the server's identity pinned).
struct BenchLoopWorld {
    NetLoopback lb;
    NetLoopbackPort sp, cp;
    NetSocket ss, cs;
    OsNetAddress sa, ca;
    QuicCertEntry chain[1];
    NetEndpointDesc sd, cd;
    NetEndpoint server, client;
    u64 now = 1000000;

    void init(Allocator* a) {
        net_loopback_init(&lb, a, 4096);
        sa = bench_addr(1);
        ca = bench_addr(2);
        net_loopback_bind(&ss, &lb, &sp, &sa);
        net_loopback_bind(&cs, &lb, &cp, &ca);
        TlsIdentity* id = tls_test_ec_identity();
        chain[0] = {id->cert.data(), (u32)id->cert.size()};
        net_endpoint_desc_default(&sd);
        sd.quic.tls.certs = chain;
        sd.quic.tls.cert_count = 1;
        sd.quic.tls.ec_key = id->ec_key;
        net_server_init(&server, &sd, a, &ss, now, 1766016100);
        net_endpoint_desc_default(&cd);
        memcpy(cd.quic.tls.pins[0], id->pin, 32);
        cd.quic.tls.pin_count = 1;
    }
};

// Handshakes (client init to WELCOME) on the loopback network, one thread.
void net_connects_per_second(benchmark::State& state) {
    Arena* arena = arena_create_raw(QV_GB(4), 0);
    Allocator a;
    arena_allocator(&a, arena);
    BenchLoopWorld* w = new BenchLoopWorld;
    w->init(&a);
    NetLoopback& lb = w->lb;
    NetLoopbackPort& cp = w->cp;
    NetSocket& cs = w->cs;
    OsNetAddress& sa = w->sa;
    OsNetAddress& ca = w->ca;
    NetEndpointDesc& sd = w->sd;
    NetEndpointDesc& cd = w->cd;
    NetEndpoint* server = &w->server;
    NetEndpoint* client = &w->client;
    u64& now = w->now;
    u64 opened = 0;
    u16 port = 2;
    net_loopback_unbind(&cp);
    for (auto _ : state) {
        // Each connect from a port of its own, as separate players would.
        port = port == 60000 ? 2 : (u16)(port + 1);
        ca = bench_addr(port);
        net_loopback_bind(&cs, &lb, &cp, &ca);
        u8 token[NET_TOKEN_SIZE], secret[32];
        // Each round moves the server's clock 11 s on: tokens live as long as the whole run.
        net_connect_token_mint(sd.token_key, 0, 1, nullptr, 0, 1766016100 + (1ull << 32), tls_test_rng(), token,
                               secret);
        net_client_init(client, &cd, &a, &cs, &sa, token, sizeof token, secret, now, 1766016100);
        for (u32 i = 0; i < 1000 && !net_session_is_open(client, client->main_session); i++) {
            now += 100;
            net_endpoint_update(server, now);
            net_endpoint_flush(server, now);
            net_endpoint_update(client, now);
            net_endpoint_flush(client, now);
        }
        opened += net_session_is_open(client, client->main_session);
        net_endpoint_deinit(client);
        net_loopback_unbind(&cp);
        // Let the server free the connection the client left (idle timeout passes in simulated time).
        now += 11000000;
        net_endpoint_update(server, now);
        NetEvent ev;
        while (net_endpoint_poll_event(server, &ev)) {
        }
    }
    state.counters["opened"] = (double)opened;
    state.counters["connects_per_s"] = benchmark::Counter((double)opened, benchmark::Counter::kIsRate);
    net_endpoint_deinit(server);
    net_loopback_deinit(&lb);
    delete w;
    arena_destroy(arena);
}

// Allocations per unreliable message once the session is warm (loopback network, one thread).
void net_allocations_per_datagram(benchmark::State& state) {
    Arena* arena = arena_create_raw(QV_GB(2), 0);
    BenchCountingAllocator counting;
    Allocator a = bench_counting_allocator(&counting, arena);
    BenchLoopWorld* w = new BenchLoopWorld;
    w->init(&a);
    NetEndpoint* server = &w->server;
    NetEndpoint* client = &w->client;
    u64& now = w->now;
    u8 token[NET_TOKEN_SIZE], secret[32];
    net_connect_token_mint(w->sd.token_key, 0, 1, nullptr, 0, 1766016100 + 3600, tls_test_rng(), token, secret);
    net_client_init(client, &w->cd, &a, &w->cs, &w->sa, token, sizeof token, secret, now, 1766016100);
    static u8 payload[BENCH_MESSAGE_MAX];
    u64 messages = 0, before = 0;
    auto tick = [&](u32 sends) {
        now += 1000;
        net_endpoint_update(client, now);
        u32 max = net_session_datagram_max(client, client->main_session);
        u32 size = max < BENCH_MESSAGE_MAX ? max : BENCH_MESSAGE_MAX;
        for (u32 i = 0; i < sends; i++) net_session_send(client, client->main_session, 1, payload, size, 0);
        net_endpoint_flush(client, now);
        net_endpoint_update(server, now);
        NetMessage m;
        while (net_endpoint_recv(server, &m)) messages++;
        net_endpoint_flush(server, now);
    };
    for (u32 i = 0; i < 2000; i++) tick(net_session_is_open(client, client->main_session) ? 8 : 0);
    u64 warm_messages = messages;
    before = counting.allocations;
    for (auto _ : state) tick(8);
    u64 steady = messages - warm_messages;
    state.counters["messages"] = (double)steady;
    state.counters["allocations_per_message"] = steady ? (double)(counting.allocations - before) / (double)steady : -1;
    net_endpoint_deinit(client);
    net_endpoint_deinit(server);
    net_loopback_deinit(&w->lb);
    delete w;
    arena_destroy(arena);
}

// One 1,200-byte application record sealed by a connected DTLS 1.3 (range 13) or DTLS 1.2 (12)
// endpoint and opened by its peer, which checks the bytes; beside it OpenSSL seals 1,024-byte blocks.
// "ours/peer_bytes" is our record bytes per second over OpenSSL's (the target is 0.5 or more: ours
// runs the cipher twice, seal and open).
void dtls_record_aes128gcm_vs_openssl_speed(benchmark::State& state) {
    const u32 size = 1200;
    DtlsTestPair p;
    DtlsDesc cd = p.desc(0, 1), sd = p.desc(1, 1);
    cd.cipher_pref = sd.cipher_pref = 1;
    cd.versions = sd.versions = state.range(0) == 13 ? 2 : 1;
    p.start(cd, sd, 1);
    p.run();
    if (dtls_state(p.client) != DTLS_STATE_CONNECTED || dtls_is_chacha(p.client)) {
        state.SkipWithError("no AES-GCM connection");
        return;
    }
    p.server->desc.on_data = nullptr;
    static u8 payload[size], record[2048];
    for (u32 i = 0; i < size; i++) payload[i] = (u8)(i * 31);
    u64 received = 0;
    auto ours = [&]() -> int {
        u32 n = dtls_send(p.client, payload, size, record, sizeof record, p.now);
        u64 before = p.server->stats.records_received;
        dtls_recv(p.server, record, n, p.now);
        received += p.server->stats.records_received - before;
        return p.server->stats.records_received == before + 1;
    };
    static const u8 key[16] = {1, 2, 3}, nonce[12] = {4, 5, 6};
    static u8 block[1024], out[1024];
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(c, EVP_aes_128_gcm(), nullptr, key, nullptr);
    auto peer = [&]() -> int {
        int len = 0;
        u8 tag[16];
        EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce);
        EVP_EncryptUpdate(c, out, &len, block, (int)sizeof block);
        EVP_EncryptFinal_ex(c, tag, &len);
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, tag);
        benchmark::DoNotOptimize(tag);
        return 1;
    };
    bench_pair(state, 256, ours, peer);
    EVP_CIPHER_CTX_free(c);
    double ours_ns = state.counters["ours_ns"], peer_ns = state.counters["peer_ns"];
    state.counters["ours/peer_bytes"] = ours_ns > 0 ? (size / ours_ns) / (1024.0 / peer_ns) : 0.0;
    state.counters["records"] = (double)received;
}

// Whole DTLS handshakes in memory (both certificates checked, ECDHE X25519, AES-GCM), DTLS 1.2 or
// 1.3 by the range; one thread, simulated clock, no loss.
void dtls_handshakes_per_second(benchmark::State& state) {
    u64 done = 0, seed = 1;
    for (auto _ : state) {
        DtlsTestPair p;
        DtlsDesc cd = p.desc(0, seed), sd = p.desc(1, seed);
        cd.versions = sd.versions = state.range(0) == 13 ? 2 : 1;
        p.start(cd, sd, seed++);
        p.run();
        done += dtls_state(p.client) == DTLS_STATE_CONNECTED && dtls_state(p.server) == DTLS_STATE_CONNECTED;
    }
    if (done != (u64)state.iterations()) state.SkipWithError("a handshake did not complete");
    state.counters["handshakes_per_s"] = benchmark::Counter((double)done, benchmark::Counter::kIsRate);
    bench_report_load(state, 1);
}

}  // namespace

BENCHMARK(dtls_record_aes128gcm_vs_openssl_speed)->Arg(13)->Arg(12)->ArgName("version")->UseManualTime();
BENCHMARK(dtls_handshakes_per_second)->Arg(12)->Arg(13)->ArgName("version")->Unit(benchmark::kMicrosecond);
BENCHMARK(net_unreliable_pps_vs_udp)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(net_connects_per_second)->Unit(benchmark::kMicrosecond);
BENCHMARK(net_allocations_per_datagram)->Iterations(20000)->Unit(benchmark::kMicrosecond);
