// Transport benchmarks: unreliable 1,200-byte messages between a server and a client endpoint on
// 127.0.0.1, each endpoint on its own thread, against plain UDP through the same platform calls
// and batches in the same run; connects per second on the loopback network; allocations per
// datagram in steady state; host receive and flush passes on 1, 2 and 4 slots and lanes against
// plain UDP drained from a port group of as many sockets on as many lanes.
#include <benchmark/benchmark.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "bench_counting.h"
#include "bench_lanes.h"
#include "bench_util.h"
#include "lib/net/net_host.h"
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
    bench_pps_rounds(state, 3, "qv_pps", 2, QV_GB(2),
                     [](u32 side, Allocator* a) { return side == 0 ? bench_net_pps(a) : bench_udp_pps(a); });
    state.counters["message_bytes"] = g_message;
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

BENCHMARK(net_unreliable_pps_vs_udp)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(net_connects_per_second)->Unit(benchmark::kMicrosecond);
BENCHMARK(net_allocations_per_datagram)->Iterations(20000)->Unit(benchmark::kMicrosecond);
BENCHMARK(net_host_pps_vs_reuseport_udp)->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond);
