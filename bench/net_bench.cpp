// Transport benchmarks: unreliable 1,200-byte messages between a server and a client endpoint on
// 127.0.0.1, each endpoint on its own thread, against plain UDP through the same platform calls
// and batches in the same run (QUIC, and the UDP carrier with AES-128-GCM and with
// ChaCha20-Poly1305); connects per second on the loopback network; UDP carrier hellos answered per
// second; allocations per datagram in steady state; host receive and flush passes on 1, 2 and 4
// slots and lanes against plain UDP drained from a port group of as many sockets on as many lanes;
// 1,200-byte datagrams through the ICE transport on a nominated host pair against the loopback
// socket beneath it; STUN parse and check against a copy of the same bytes; DTLS records protected
// and opened with AES-128-GCM against OpenSSL's EVP AES-128-GCM on 1,024-byte blocks (what
// `openssl speed -evp aes-128-gcm` times) in alternating batches of one row, and whole in-memory
// DTLS 1.2 and 1.3 handshakes per second; reliable 1,200-byte messages over DTLS+SCTP against the
// same messages over the UDP carrier's reliable stream, both between two endpoints on the
// in-memory loopback network; SACK processing per packet.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "bench_counting.h"
#include "bench_lanes.h"
#include "bench_pair.h"
#include "bench_util.h"
#include "lib/allocator_tlsf.h"
#include "lib/byte_order.h"
#include "lib/net/net_dtls.h"
#include "lib/net/net_dtls_util.h"
#include "lib/net/net_host.h"
#include "lib/net/net_ice.h"
#include "lib/net/net_loopback.h"
#include "lib/net/net_rtc.h"
#include "lib/net/net_sctp.h"
#include "lib/net/net_session.h"
#include "lib/net/net_stun.h"
#include "lib/net/net_token.h"
#include "lib/net/net_udp.h"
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

enum { BENCH_QUIC = 0, BENCH_UDP_AES = 1, BENCH_UDP_CHACHA = 2 };
// What the UDP carrier's rate-paced controller is allowed: far above what one core can seal.
constexpr u32 BENCH_UDP_RATE = 2000000000u;

// Server and client endpoints on UDP sockets, the session opened (single-threaded hand-off).
void bench_net_open(BenchNet* n, Allocator* a, u32 carrier) {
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
    if (carrier != BENCH_QUIC) sd.send_rate = BENCH_UDP_RATE;
    u64 now = bench_now_us();
    net_server_init(&n->server, &sd, a, &n->ss, now, 1766016100);
    u8 token[NET_TOKEN_SIZE], secret[32];
    net_connect_token_mint(sd.token_key, 1, 1, nullptr, 0, 1766016100 + 3600, tls_test_rng(), token, secret);
    NetEndpointDesc cd;
    net_endpoint_desc_default(&cd);
    memcpy(cd.quic.tls.pins[0], id->pin, 32);
    cd.quic.tls.pin_count = 1;
    if (carrier == BENCH_QUIC) {
        net_client_init(&n->client, &cd, a, &n->cs, &n->ss.local_address, token, sizeof token, secret, now, 1766016100);
    } else {
        cd.send_rate = BENCH_UDP_RATE;
        net_client_init_udp(&n->client, &cd, a, &n->cs, &n->ss.local_address, token, sizeof token, secret, now,
                            1766016100);
        // The client picks its cipher from the CPU; the bench names it (before the first hello).
        n->client.udp->cipher = carrier == BENCH_UDP_AES ? NET_UDP_CIPHER_AES128GCM : NET_UDP_CIPHER_CHACHA20POLY1305;
    }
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
double bench_net_pps(Allocator* a, u32 carrier) {
    BenchNet* n = new BenchNet;
    bench_net_open(n, a, carrier);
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

// Rounds of ours (side 0) and plain UDP (side 1), each going first in turn, on one arena; the
// medians and their ratio as counters ("<ours>", "udp_pps", "ratio") and the machine's load for
// `threads` busy threads.
void bench_pps_rounds(benchmark::State& state, u32 rounds, const char* ours_name, unsigned threads, u64 arena_reserve,
                      const std::function<double(u32, Allocator*)>& run) {
    Arena* arena = arena_create_raw(arena_reserve, 0);
    Allocator a;
    arena_allocator(&a, arena);
    BenchLoad load;
    bench_load_begin(&load);
    std::vector<double> pps[2];
    for (auto _ : state) {
        for (u32 round = 0; round < rounds; round++) {
            for (u32 side = 0; side < 2; side++) {
                u32 which = side ^ (round & 1);
                bench_load_sample(&load);
                pps[which].push_back(run(which, &a));
            }
        }
    }
    double o = bench_median(pps[0]), u = bench_median(pps[1]);
    state.counters[ours_name] = o;
    state.counters["udp_pps"] = u;
    state.counters["ratio"] = u > 0 ? o / u : 0;
    bench_load_report(state, &load, threads);
    arena_destroy(arena);
}

void net_unreliable_pps_vs_udp(benchmark::State& state) {
    u32 carrier = (u32)state.range(0);
    bench_pps_rounds(state, 3, "qv_pps", 2, QV_GB(2), [carrier](u32 side, Allocator* a) {
        return side == 0 ? bench_net_pps(a, carrier) : bench_udp_pps(a);
    });
    state.counters["message_bytes"] = g_message;
    state.SetLabel(carrier == BENCH_QUIC      ? "quic"
                   : carrier == BENCH_UDP_AES ? "udp aes-128-gcm"
                                              : "udp chacha20-poly1305");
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

// UDP carrier hellos answered per second: sound hellos from many addresses (the admission check
// is per source address) to a server on the loopback network, each answered with a challenge
// (token opened, cookie and challenge sealed).
void net_udp_hellos_per_second(benchmark::State& state) {
    Arena* arena = arena_create_raw(QV_GB(1), 0);
    Allocator a;
    arena_allocator(&a, arena);
    BenchLoopWorld* w = new BenchLoopWorld;
    w->init(&a);
    u8 token[NET_TOKEN_SIZE], secret[32], hello[NET_UDP_HELLO_SIZE];
    net_connect_token_mint(w->sd.token_key, 0, 1, nullptr, 0, 1766016100 + 3600, tls_test_rng(), token, secret);
    net_udp_hello_write(hello, 1, 0, 0, token, NET_TOKEN_SIZE);
    NetLoopbackPort port;
    NetSocket raw;
    u64 sent = 0;
    u32 ip = 0;
    for (auto _ : state) {
        // 64 hellos from 64 fresh addresses, then one server update answers them.
        for (u32 k = 0; k < 64; k++, ip++) {
            OsNetAddress from = bench_addr(4000);
            from.address[1] = (u8)(ip >> 16);
            from.address[2] = (u8)(ip >> 8);
            from.address[3] = (u8)(ip | 1);
            net_loopback_bind(&raw, &w->lb, &port, &from);
            NetDatagram d = {};
            d.peer = w->sa;
            d.data = hello;
            d.length = d.capacity = sizeof hello;
            sent += raw.send(raw.context, &d, 1);
            net_loopback_unbind(&port);
        }
        // The server's reply pacer admits one stateless answer per 250 µs of its clock: the clock
        // moves on enough for all 64, so the row measures the work per hello, not that cap.
        w->now += 64 * 250;
        net_endpoint_update(&w->server, w->now);
        net_endpoint_flush(&w->server, w->now);
    }
    const u64 answered = w->server.udp->hellos_answered;
    state.counters["hellos_sent"] = (double)sent;
    state.counters["answered_share"] = sent ? (double)answered / (double)sent : 0;
    state.counters["hellos_answered_per_s"] = benchmark::Counter((double)answered, benchmark::Counter::kIsRate);
    net_endpoint_deinit(&w->server);
    net_loopback_deinit(&w->lb);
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

// Two ICE transports after their signalling lines have nominated the host pair: on a loopback
// network (hosts 10.0.0.1 and 10.0.0.2, no NAT), or on real UDP sockets bound to this machine's
// first interface address (ICE refuses loopback host candidates, so 127.0.0.1 cannot serve).
struct BenchIce {
    NetLoopback lb;
    NetLoopbackPort port[2];
    NetUdpSocket real[2];
    u32 on_real = 0;
    NetSocket udp[2], sock[2];
    NetIce ice[2];
    i32 peer[2];
    OsNetAddress peer_addr[2], host[2];
    u64 now = 1000000;

    bool open(Allocator* a, u32 use_real) {
        net_loopback_init(&lb, a, 1u << 20);
        on_real = use_real;
        OsNetAddress local[8];
        u32 locals = use_real ? os_net_local_addresses(local, 8) : 0;
        u32 pick = 0;
        while (pick < locals && local[pick].family != OS_NET_FAMILY_IPV4) pick++;
        if (use_real && pick == locals) return false;
        for (u32 i = 0; i < 2; i++) {
            if (use_real) {
                OsNetSocketDesc sd = {};
                sd.local = local[pick];
                if (!net_udp_socket_open(&real[i], &sd, a, &udp[i])) return false;
                host[i] = udp[i].local_address;
            } else {
                os_net_address_parse(i ? "10.0.0.2" : "10.0.0.1", 5000, &host[i]);
                net_loopback_bind(&udp[i], &lb, &port[i], &host[i]);
                udp[i].send_offload = 0;  // as a socket without segmentation offload: one record each
            }
            u8 seed[32] = {(u8)i};
            NetIceDesc d = {};
            d.socket = udp[i];
            d.agent.addresses = &host[i];
            d.agent.address_count = 1;
            d.agent.seed = seed;
            net_ice_init(&ice[i], &d, a, now);
            sock[i] = net_ice_socket(&ice[i]);
            const u32 options[2] = {i == 0 ? 1u : 0u, 0};
            peer_addr[i] = net_ice_peer_open(&ice[i], options, &peer[i]);
        }
        for (u32 step = 0; step < 400; step++) {
            now += 5000;
            if (use_real) usleep(200);
            for (u32 i = 0; i < 2; i++) {
                net_ice_update(&ice[i], now);
                u8 buf[2048];
                NetDatagram r = {};
                r.data = buf;
                r.capacity = sizeof buf;
                while (sock[i].recv(sock[i].context, &r, 1)) r.capacity = sizeof buf;
                NetIceSignal sig;
                while (net_ice_signal_next(&ice[i], &sig)) {
                    net_ice_signal_recv(&ice[1 - i], (u32)peer[1 - i], String{sig.text, sig.length});
                }
            }
        }
        NetIcePath p;
        return net_ice_peer_path(net_ice_core(&ice[0]), (u32)peer[0], &p) && p.kind == NET_ICE_PATH_DIRECT;
    }
    void close() {
        for (u32 i = 0; i < 2; i++) {
            net_ice_destroy(&ice[i]);
            if (on_real && real[i].socket) net_udp_socket_close(&real[i]);
        }
        net_loopback_deinit(&lb);
    }
};

// Datagrams per second from `tx` to `rx` in batches of 64, each received datagram checked for its
// length and first byte; the same records and buffers for both peers.
// Datagrams the kernel dropped (real sockets) lower the figure; none are expected on the loopback
// network.
double bench_ice_pps(NetSocket* tx, NetSocket* rx, const OsNetAddress& to, u32 batches) {
    static u8 payload[BENCH_MESSAGE_MAX];
    static u8 bufs[64][2048];
    memset(payload, 0x17, sizeof payload);
    NetDatagram out[64], in[64];
    for (u32 i = 0; i < 64; i++) {
        out[i] = {};
        out[i].peer = to;
        out[i].data = payload;
        out[i].length = out[i].capacity = BENCH_MESSAGE_MAX;
    }
    u64 good = 0;
    // One receive of up to 64, each datagram checked; how many came.
    auto take = [&]() {
        for (u32 i = 0; i < 64; i++) {
            in[i] = {};
            in[i].data = bufs[i];
            in[i].capacity = 2048;
        }
        u32 n = rx->recv(rx->context, in, 64);
        for (u32 i = 0; i < n; i++) good += in[i].length == BENCH_MESSAGE_MAX && in[i].data[0] == 0x17;
        return n;
    };
    u64 start = bench_now_us();
    for (u32 b = 0; b < batches; b++) {
        tx->send(tx->context, out, 64);
        take();
    }
    // Real sockets may still hold some: take what arrives within a moment, then count what came.
    for (u64 idle = bench_now_us(); good < (u64)batches * 64 && bench_now_us() - idle < 20000;) {
        if (take()) idle = bench_now_us();
    }
    double seconds = (double)(bench_now_us() - start) / 1e6;
    return seconds > 0 ? (double)good / seconds : 0;
}

// state.range(0): 0 on the loopback network, 1 on real UDP sockets.
void net_ice_pps_vs_socket(benchmark::State& state) {
    Arena* arena = arena_create_raw(QV_GB(2), 0);
    Allocator a;
    arena_allocator(&a, arena);
    BenchIce* w = new BenchIce;
    if (!w->open(&a, (u32)state.range(0))) {
        state.SkipWithError("no host pair was nominated (or no interface address for real sockets)");
        w->close();
        delete w;
        arena_destroy(arena);
        return;
    }
    BenchLoad load;
    bench_load_begin(&load);
    std::vector<double> ice, plain;
    u32 batches = state.range(0) ? 200 : 2000;
    for (auto _ : state) {
        for (u32 round = 0; round < 5; round++) {
            bench_load_sample(&load);
            ice.push_back(bench_ice_pps(&w->sock[0], &w->sock[1], w->peer_addr[0], batches));
            plain.push_back(bench_ice_pps(&w->udp[0], &w->udp[1], w->host[1], batches));
        }
    }
    double o = bench_median(ice), u = bench_median(plain);
    state.counters["ice_pps"] = o;
    state.counters["socket_pps"] = u;
    state.counters["ratio"] = u > 0 ? o / u : 0;
    bench_load_report(state, &load, 1);
    w->close();
    delete w;
    arena_destroy(arena);
}

// Parse and integrity check of the published sample request (108 bytes) against copying the same
// bytes: ns per message each, and their ratio.
void net_stun_parse_check_vs_copy(benchmark::State& state) {
    static const u8 request[] = {
        0x00, 0x01, 0x00, 0x58, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87,
        0xdf, 0xae, 0x80, 0x22, 0x00, 0x10, 0x53, 0x54, 0x55, 0x4e, 0x20, 0x74, 0x65, 0x73, 0x74, 0x20, 0x63, 0x6c,
        0x69, 0x65, 0x6e, 0x74, 0x00, 0x24, 0x00, 0x04, 0x6e, 0x00, 0x01, 0xff, 0x80, 0x29, 0x00, 0x08, 0x93, 0x2f,
        0xf9, 0xb1, 0x51, 0x26, 0x3b, 0x36, 0x00, 0x06, 0x00, 0x09, 0x65, 0x76, 0x74, 0x6a, 0x3a, 0x68, 0x36, 0x76,
        0x59, 0x20, 0x20, 0x20, 0x00, 0x08, 0x00, 0x14, 0x9a, 0xea, 0xa7, 0x0c, 0xbf, 0xd8, 0xcb, 0x56, 0x78, 0x1e,
        0xf2, 0xb5, 0xb2, 0xd3, 0xf2, 0x49, 0xc1, 0xb5, 0x71, 0xa2, 0x80, 0x28, 0x00, 0x04, 0xe5, 0x7a, 0x3b, 0xcf};
    const char* password = "VOkJxbRl1RmTxUk/WvJxBt";
    BenchLoad load;
    bench_load_begin(&load);
    const u32 n = 200000;
    static u8 copy[sizeof request];
    std::vector<double> parse_ns, copy_ns;
    u64 ok = 0;
    for (auto _ : state) {
        for (u32 round = 0; round < 5; round++) {
            bench_load_sample(&load);
            u64 t0 = bench_now_us();
            for (u32 i = 0; i < n; i++) {
                StunMessage m;
                ok += stun_parse(request, sizeof request, &m) && stun_check_integrity(&m, password, 22);
                benchmark::DoNotOptimize(m);
            }
            u64 t1 = bench_now_us();
            for (u32 i = 0; i < n; i++) {
                memcpy(copy, request, sizeof request);
                benchmark::DoNotOptimize(copy);
                benchmark::ClobberMemory();
            }
            u64 t2 = bench_now_us();
            parse_ns.push_back((double)(t1 - t0) * 1000.0 / n);
            copy_ns.push_back((double)(t2 - t1) * 1000.0 / n);
        }
    }
    if (ok != (u64)n * parse_ns.size()) state.SkipWithError("a parse or check failed");
    double p = bench_median(parse_ns), c = bench_median(copy_ns);
    state.counters["parse_check_ns"] = p;
    state.counters["copy_ns"] = c;
    state.counters["ratio"] = c > 0 ? p / c : 0;
    bench_load_report(state, &load, 1);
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

// ---- reliable messages: WebRTC against the UDP carrier ----

enum { BENCH_RELIABLE_RTC = 0, BENCH_RELIABLE_UDP = 1 };
constexpr u32 BENCH_RELIABLE_WINDOW = 256;  // messages sent and not yet received, both carriers

// A client and a server on the loopback network, open on the given carrier, pacing far above what
// one core seals. The WebRTC pair signals as the netcode would: offer, accept, answer.
struct BenchReliable {
    BenchLoopWorld w;
    u64 sent = 0, received = 0, bad = 0;

    bool open(Allocator* a, u32 carrier) {
        w.now = bench_now_us();  // the server's wall clock counts from here: tokens stay fresh
        w.init(a);
        w.server.desc.send_rate = BENCH_UDP_RATE;
        u8 token[NET_TOKEN_SIZE], secret[32];
        net_connect_token_mint(w.sd.token_key, 0, 1, nullptr, 0, 1766016100 + 3600, tls_test_rng(), token, secret);
        w.cd.send_rate = BENCH_UDP_RATE;
        if (carrier == BENCH_RELIABLE_UDP) {
            net_client_init_udp(&w.client, &w.cd, a, &w.cs, &w.sa, token, sizeof token, secret, w.now, 1766016100);
        } else {
            net_client_init_rtc(&w.client, &w.cd, a, &w.cs, token, sizeof token, secret, w.now, 1766016100);
            char line[200];
            u32 n = net_rtc_signal_line(1, 5000, 262144, net_endpoint_dtls_fingerprint(&w.client), line, sizeof line);
            NetRtcParams offer, answer;
            if (!net_rtc_signal_parse(String{line, n}, &offer)) return false;
            offer.address = w.ca;
            if (net_server_accept_rtc(&w.server, &offer) == NET_SESSION_NONE) return false;
            n = net_rtc_signal_line(net_rtc_setup_role(offer.setup), 5000, 262144,
                                    net_endpoint_dtls_fingerprint(&w.server), line, sizeof line);
            if (!net_rtc_signal_parse(String{line, n}, &answer)) return false;
            answer.address = w.sa;
            if (!net_client_rtc_answer(&w.client, &answer)) return false;
        }
        for (u32 i = 0; i < 100000 && !net_session_is_open(&w.client, w.client.main_session); i++) step(nullptr, 0);
        return net_session_is_open(&w.client, w.client.main_session);
    }

    // One update of each side: the client tops its window up, the server checks what arrived.
    // The message's first byte is its number, so the receiver sees order as well as count.
    void step(u8* payload, u32 length) {
        w.now = bench_now_us();
        net_endpoint_update(&w.client, w.now);
        for (; payload && sent - received < BENCH_RELIABLE_WINDOW; sent++) {
            payload[0] = (u8)sent;
            if (!net_session_send(&w.client, w.client.main_session, 1, payload, length, 1)) break;
        }
        net_endpoint_flush(&w.client, w.now);
        net_endpoint_update(&w.server, w.now);
        NetMessage m;
        while (net_endpoint_recv(&w.server, &m)) {
            const bool ok = m.reliable && m.length == length && m.channel == 1 && m.data[0] == (u8)received;
            bad += !ok;
            received++;
        }
        net_endpoint_flush(&w.server, w.now);
    }

    void close() {
        net_endpoint_deinit(&w.client);
        net_endpoint_deinit(&w.server);
        net_loopback_deinit(&w.lb);
    }
};

// Reliable messages delivered per second in one thread; every message's length, channel and order
// are checked (a wrong one counts as nothing delivered). Each run gets a heap of its own.
double bench_reliable_mps(u32 carrier, u64* bad_out) {
    TlsfHeap* heap = tlsf_create_raw(QV_GB(1), QV_MB(64));
    Allocator a;
    tlsf_allocator(&a, heap);
    BenchReliable* r = new BenchReliable;
    double mps = 0;
    if (r->open(&a, carrier)) {
        static u8 payload[BENCH_MESSAGE_MAX];
        u64 start = bench_now_us();
        while (bench_now_us() - start < BENCH_SECONDS * 1e6) r->step(payload, BENCH_MESSAGE_MAX);
        mps = r->bad ? 0 : (double)r->received / BENCH_SECONDS;
        *bad_out += r->bad;
    } else {
        *bad_out += 1;
    }
    r->close();
    delete r;
    tlsf_destroy(heap);
    return mps;
}

// "rtc_mps" over "udp_pps" (here the UDP carrier's reliable messages per second); the target is
// 0.5 or more.
void net_rtc_reliable_vs_udp_carrier(benchmark::State& state) {
    u64 bad = 0;
    bench_pps_rounds(state, 5, "rtc_mps", 1, QV_MB(1), [&bad](u32 side, Allocator*) {
        return bench_reliable_mps(side == 0 ? BENCH_RELIABLE_RTC : BENCH_RELIABLE_UDP, &bad);
    });
    state.counters["bad"] = (double)bad;
    state.SetLabel("dtls+sctp / udp carrier, reliable");
}

// SACK processing per packet: two associations joined in memory on a simulated clock; the sender
// keeps 64 one-chunk messages in flight, the receiver acknowledges them, and only the sender's
// reading of those SACK packets is timed (in batches, so the clock's cost is spread).
struct BenchSctpSide {
    SctpAssoc* assoc = nullptr;
    CryptoRng rng;
    u64 delivered = 0;
};

void bench_sctp_on_message(void* user, u16, u32, const u8*, u32 length) {
    ((BenchSctpSide*)user)->delivered += length == 1100;
}

// Two associations with their handshake done in memory, on a heap of their own.
struct BenchSctpPair {
    TlsfHeap* heap = tlsf_create_raw(QV_GB(1), QV_MB(16));
    Allocator a;
    BenchSctpSide side[2];
    u64 now = 1000000;

    BenchSctpPair() {
        tlsf_allocator(&a, heap);
        for (u32 i = 0; i < 2; i++) {
            u8 seed[32] = {(u8)(i + 1), 0x5C};
            crypto_rng_seed(&side[i].rng, seed);
            SctpConfig c = {};
            c.max_packet_size = 1163;
            c.stream_count = 18;
            c.pacing_rate = BENCH_UDP_RATE;
            c.burst_interval_us = 16667;
            c.on_message = bench_sctp_on_message;
            c.user = &side[i];
            c.rng = &side[i].rng;
            c.alloc = &a;
            side[i].assoc = sctp_create(&c, now);
        }
        static u8 buf[2048];
        for (u32 i = 0; i < 100 && sctp_status(side[0].assoc) != 1; i++)
            for (u32 from = 0; from < 2; from++)
                for (u32 n; (n = sctp_poll(side[from].assoc, buf, sizeof buf, now)) != 0;) {
                    now += 10;
                    sctp_recv(side[from ^ 1].assoc, buf, n, now);
                }
    }
    ~BenchSctpPair() {
        for (BenchSctpSide& s : side) sctp_free(s.assoc);
        tlsf_destroy(heap);
    }
};

void sctp_sack_ns_per_packet(benchmark::State& state) {
    BenchSctpPair pair;
    BenchSctpSide* side = pair.side;
    u64& now = pair.now;
    static u8 buf[2048];
    std::vector<std::vector<u8>> packets;
    // Moves every packet `from` has due to the other side; the packets, when asked for.
    auto pump = [&](u32 from, bool keep) {
        for (u32 n; (n = sctp_poll(side[from].assoc, buf, sizeof buf, now)) != 0;) {
            now += 10;
            if (keep) {
                packets.emplace_back(buf, buf + n);
            } else {
                sctp_recv(side[from ^ 1].assoc, buf, n, now);
            }
        }
    };
    static u8 message[1100];
    u64 sacks = 0, sack_ns = 0, sent = 0;
    // The receiver's packets for the sender, read back to back under one clock.
    auto timed_sacks = [&] {
        packets.clear();
        pump(1, true);
        auto t0 = std::chrono::steady_clock::now();
        for (const std::vector<u8>& p : packets) sctp_recv(side[0].assoc, p.data(), (u32)p.size(), now);
        auto t1 = std::chrono::steady_clock::now();
        sack_ns += (u64)std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count();
        sacks += packets.size();
    };
    for (auto _ : state) {
        for (u32 i = 0; i < 64; i++, sent++) sctp_send(side[0].assoc, 1, 53, message, sizeof message, 0, -1);
        pump(0, false);
        timed_sacks();
        // Delayed acknowledgements go out on their timer.
        now += 250000;
        sctp_on_timeout(side[1].assoc, now);
        sctp_on_timeout(side[0].assoc, now);
        timed_sacks();
    }
    SctpStats k;
    sctp_stats(side[0].assoc, &k);
    state.counters["sack_ns"] = sacks ? (double)sack_ns / (double)sacks : 0;
    state.counters["chunks_per_sack"] = sacks ? (double)sent / (double)sacks : 0;
    state.counters["ns_per_acked_chunk"] = sent ? (double)sack_ns / (double)sent : 0;
    state.counters["delivered_ok"] = side[1].delivered == sent && sctp_queued_bytes(side[0].assoc) == 0;
    state.counters["retransmitted"] = (double)k.retransmitted;
    bench_report_load(state, 1);
}

// Ordered delivery while a peer keeps the most messages held that it can: 16,383 one-byte messages
// wait behind a missing SSN on one stream while as many come in order on another, then the missing
// one lets every held one go. Timed per message received.
void sctp_held_ns_per_message(benchmark::State& state) {
    BenchSctpPair pair;
    BenchSctpSide* side = pair.side;
    u64& now = pair.now;
    SctpAssoc* b = side[1].assoc;
    const u32 held = SCTP_HELD_MAX - 1;
    u32 tsn = b->cum_recv + 1;
    u16 ssn[2] = {0, 0};  // next SSN of streams 1 and 2
    std::vector<u8> packet;
    // One packet of up to 50 one-byte messages, checksum 0, on stream 1 or 2 from the given SSN.
    auto receive = [&](u32 stream, u16 first, u32 count) {
        packet.assign(12, 0);
        store_be16(&packet[0], b->config.remote_port);
        store_be16(&packet[2], b->config.local_port);
        store_be32(&packet[4], b->own_tag);
        for (u32 i = 0; i < count; i++) {
            u8 c[20] = {SCTP_CHUNK_DATA, 3, 0, 17};
            store_be32(c + 4, tsn++);
            store_be16(c + 8, (u16)stream);
            store_be16(c + 10, (u16)(first + i));
            store_be32(c + 12, 53);
            packet.insert(packet.end(), c, c + 20);
        }
        sctp_recv(b, packet.data(), (u32)packet.size(), now);
    };
    u64 ns = 0, messages = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        for (u32 i = 0; i < held; i += 50) receive(1, (u16)(ssn[0] + 1 + i), held - i < 50 ? held - i : 50);
        for (u32 i = 0; i < held; i += 50) receive(2, (u16)(ssn[1] + i), held - i < 50 ? held - i : 50);
        receive(1, ssn[0], 1);
        auto t1 = std::chrono::steady_clock::now();
        ns += (u64)std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count();
        messages += 2 * held + 1;
        ssn[0] = (u16)(ssn[0] + held + 1);
        ssn[1] = (u16)(ssn[1] + held);
    }
    SctpStats k;
    sctp_stats(b, &k);
    state.counters["ns_per_message"] = messages ? (double)ns / (double)messages : 0;
    state.counters["delivered_ok"] = k.messages_delivered == messages && b->held_count == 0;
}

// ---- host passes ----

// One sender thread per slot: 64-datagram batches of 1,200-byte short-header datagrams whose
// connection id byte names the slot, to the port, until stopped.
struct BenchHostSenders {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    void start(u32 slots, OsNetAddress to, Allocator* a) {
        stop = false;
        for (u32 k = 0; k < slots; k++) {
            // Opened here: the allocator belongs to this thread.
            OsNetSocketDesc d = {};
            d.local = bench_addr(0);
            OsNetSocket* tx = os_net_open(&d, a);
            threads.emplace_back([this, k, to, tx] {
                std::vector<u8> payload(64 * 1200, 0x5A);
                OsNetDatagram out[64];
                for (u32 i = 0; i < 64; i++) {
                    u8* p = payload.data() + i * 1200;
                    p[0] = 0x40;
                    p[1] = (u8)k;
                    out[i] = {to, p, 1200, 1200, 0};
                }
                while (!stop.load(std::memory_order_relaxed)) os_net_send(tx, out, 64);
                os_net_close(tx);
            });
        }
    }
    void finish() {
        stop = true;
        for (std::thread& t : threads) t.join();
        threads.clear();
    }
};

u64 bench_host_dropped(const VadIzor* h) {
    u64 n = 0;
    for (u32 i = 0; i < h->slot_count; i++) n += h->endpoints[i].server.no_connection;
    return n;
}

// Datagrams per second through receive and flush passes of a host of `slots` slots on as many
// lanes (side 0), or drained by as many lanes from a steered group of as many sockets (side 1).
// The host's datagrams belong to no connection: the work is the passes, the sockets' batches and
// the dispatch to each slot's QUIC server, which counts and drops them.
double bench_host_pps(u32 slots, u32 side, Allocator* a) {
    VadIzor* host = new VadIzor();
    NetUdpSocket udps[4] = {};
    NetSocket socks[4];
    OsNetAddress to;
    if (side == 0) {
        NetHostDesc d = {};
        net_endpoint_desc_default(&d.endpoint);
        d.socket.local = bench_addr(0);
        d.slot_count = slots;
        d.arena_reserve = QV_MB(64);
        d.mode = NET_HOST_KERNEL_STEERED;
        if (!net_host_create(host, &d, a, bench_now_us(), 1766016100)) return 0;
        to = host->local_address;
    } else {
        OsNetSocketDesc d = {};
        d.local = bench_addr(0);
        if (!net_udp_socket_open_group(udps, slots, &d, a, socks)) return 0;
        to = socks[0].local_address;
    }
    BenchHostSenders senders;
    senders.start(slots, to, a);
    std::atomic<u64> drained{0};
    std::atomic<bool> stop{false};
    u64 counted = 0, elapsed_us = 0;
    // Receive buffers of the peer's lanes, allocated here: lane threads keep small stacks.
    std::vector<u8> buffers((u64)slots * 64 * 2048);
    bench_run_lanes(slots, [&](u32 lane) {
        u64 start = 0, start_count = 0;
        for (u32 pass = 0;; pass++) {
            // The first passes empty what queued while the lanes started.
            if (pass == 16 && lane == 0) {
                start = bench_now_us();
                start_count = side == 0 ? bench_host_dropped(host) : drained.load();
            }
            if (side == 0) {
                u64 now = bench_now_us();
                net_host_update(host, now);
                net_host_flush(host, now);
            } else {
                u8* bufs = buffers.data() + (u64)lane * 64 * 2048;
                NetDatagram in[64];
                for (u32 i = 0; i < 64; i++) in[i] = {{}, bufs + i * 2048, 0, 2048, 0, 0};
                drained.fetch_add(socks[lane].recv(socks[lane].context, in, 64), std::memory_order_relaxed);
            }
            if (lane == 0 && pass > 16 && bench_now_us() - start >= BENCH_SECONDS * 1e6) {
                counted = (side == 0 ? bench_host_dropped(host) : drained.load()) - start_count;
                elapsed_us = bench_now_us() - start;
                stop = true;
            }
            LANE_SYNC();
            bool done = stop.load();
            LANE_SYNC();
            if (done) break;
        }
    });
    senders.finish();
    if (side == 0) {
        net_host_destroy(host);
    } else {
        for (u32 i = 0; i < slots; i++) net_udp_socket_close(&udps[i]);
    }
    delete host;
    return elapsed_us ? (double)counted * 1e6 / (double)elapsed_us : 0;
}

void net_host_pps_vs_reuseport_udp(benchmark::State& state) {
    u32 slots = (u32)state.range(0);
    // Receiving lanes plus one sender thread per slot.
    bench_pps_rounds(state, 5, "host_pps", 2 * slots, QV_GB(4),
                     [slots](u32 side, Allocator* a) { return bench_host_pps(slots, side, a); });
    state.counters["slots"] = slots;
}

}  // namespace

BENCHMARK(net_ice_pps_vs_socket)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(net_stun_parse_check_vs_copy)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(dtls_record_aes128gcm_vs_openssl_speed)->Arg(13)->Arg(12)->ArgName("version")->UseManualTime();
BENCHMARK(dtls_handshakes_per_second)->Arg(12)->Arg(13)->ArgName("version")->Unit(benchmark::kMicrosecond);
BENCHMARK(net_unreliable_pps_vs_udp)
    ->Arg(BENCH_QUIC)
    ->Arg(BENCH_UDP_AES)
    ->Arg(BENCH_UDP_CHACHA)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(net_udp_hellos_per_second)->Unit(benchmark::kMicrosecond);
BENCHMARK(net_connects_per_second)->Unit(benchmark::kMicrosecond);
BENCHMARK(net_allocations_per_datagram)->Iterations(20000)->Unit(benchmark::kMicrosecond);
BENCHMARK(net_rtc_reliable_vs_udp_carrier)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(sctp_sack_ns_per_packet)->Iterations(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK(sctp_held_ns_per_message)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(net_host_pps_vs_reuseport_udp)->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond);
