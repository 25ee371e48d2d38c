// Connections in memory: a 256 MiB one-stream transfer (cubic and rate modes) and 1200-byte
// DATAGRAM throughput, each set beside the AEAD-only seal and open rate of the same 1200-byte
// packets measured in the same run (the ceiling: ratio = transfer rate / that rate), and full
// handshakes per second through a QuicServer with retry_mode 0 and 1. HTTP/3: a 256 MiB body
// served over one stream on 127.0.0.1 by our server to ngtcp2's example client, beside ngtcp2's
// example server serving the same file to the same client in the same run; QPACK decoding of the
// one-line section of RFC 9204 B.1.
// TLS 1.3 handshakes in memory, our client and server on one thread, every handshake checked to
// complete with matching traffic secrets: x25519 with a P-256 server key (set beside OpenSSL's
// `s_time -new` against `s_server -tls1_3` with a P-256 key, x25519 its default group, measured in
// the same run over loopback), and X25519MLKEM768 and RSA-2048 handshakes set beside `openssl
// speed` ceilings of the primitives that bound them. Handshakes per second are for one core: ours
// do both ends on one thread; s_time reports connections per second of its own user time only, so
// its server's work is not counted against it and the ratio favours OpenSSL.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "bench_counting.h"
#include "bench_util.h"
#include "lib/crypto/p256.h"
#include "lib/crypto/sha256.h"
#include "lib/memory.h"
#include "lib/quic/h3.h"
#include "lib/quic/quic_conn.h"
#include "lib/quic/quic_fixed_keys.h"
#include "lib/quic/quic_interop_util.h"
#include "lib/quic/quic_keys.h"
#include "lib/quic/quic_pem.h"
#include "lib/quic/quic_server.h"
#include "lib/quic/quic_stream.h"
#include "lib/quic/quic_test_util.h"
#include "lib/quic/quic_tls.h"
#include "lib/quic/quic_x509.h"

namespace {

struct BenchIdentity {
    std::vector<u8> cert;
    u8 ec_key[32];
    RsaKey rsa;
    bool use_rsa = false;
};

CryptoRng* bench_quic_rng() {
    static CryptoRng rng = [] {
        CryptoRng r = {};
        u8 seed[32] = {0xBE, 0x4C};
        crypto_rng_seed(&r, seed);
        return r;
    }();
    return &rng;
}

std::string bench_quic_dir() {
    static std::string dir = [] {
        std::string d = quic_test_temp_dir();
        quic_test_run("cd " + d +
                      " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ec.key"
                      " -out ec.pem -subj /CN=localhost -days 2 2>/dev/null"
                      " && openssl req -x509 -newkey rsa:2048 -nodes -keyout rsa.key -outform DER -out rsa.der"
                      " -subj /CN=localhost -days 2 2>/dev/null");
        return d;
    }();
    return dir;
}

BenchIdentity* bench_quic_identity(bool rsa) {
    static BenchIdentity ec_id, rsa_id;
    static bool made = false;
    if (!made) {
        made = true;
        u8 pub[65];
        p256_keygen(bench_quic_rng(), ec_id.ec_key, pub);
        ec_id.cert.resize(1024);
        ec_id.cert.resize(quic_x509_self_signed(ec_id.ec_key, pub, "localhost", 1766016000, 86400, bench_quic_rng(),
                                                ec_id.cert.data(), 1024));
        std::string d = bench_quic_dir();
        std::string cert = quic_test_read_file(d + "rsa.der");
        rsa_id.cert.assign(cert.begin(), cert.end());
        std::string pem = quic_test_read_file(d + "rsa.key");
        static u8 der[4096];
        u32 n = quic_pem_read(pem.data(), (u32)pem.size(), "PRIVATE KEY", 0, der, sizeof der);
        RsaKeyParts parts;
        const u8* inner;
        u32 inner_len;
        rsa_id.use_rsa =
            n && quic_rsa_key_parse(der, n, &parts, &inner, &inner_len) && rsa_key_load(&rsa_id.rsa, &parts);
    }
    return rsa ? &rsa_id : &ec_id;
}

// One whole handshake; 1 when both ends completed with the same application secrets.
int bench_quic_handshake(const BenchIdentity* id, u16 group, Allocator* a) {
    static const char alpn[] = "qv";
    static u8 params[32];
    QuicTlsConfig cc, sc;
    quic_tls_config_default(&cc);
    quic_tls_config_default(&sc);
    cc.groups[0] = group;
    cc.group_count = 1;
    sc.is_server = 1;
    cc.alpn[0] = sc.alpn[0] = {(const u8*)alpn, 2};
    cc.alpn_count = sc.alpn_count = 1;
    cc.transport_params = sc.transport_params = params;
    cc.transport_params_len = sc.transport_params_len = sizeof params;
    QuicCertEntry chain = {id->cert.data(), (u32)id->cert.size()};
    sc.certs = &chain;
    sc.cert_count = 1;
    if (id->use_rsa)
        sc.rsa_key = &id->rsa;
    else
        sc.ec_key = id->ec_key;
    sha256(id->cert.data(), id->cert.size(), cc.pins[0]);
    cc.pin_count = 1;
    QuicTls client, server;
    quic_tls_init(&client, &cc, bench_quic_rng(), a);
    quic_tls_init(&server, &sc, bench_quic_rng(), a);
    int ok = quic_tls_start(&client) && quic_tls_recv(&server, 0, client.out[0].data, client.out[0].len) &&
             quic_tls_recv(&client, 0, server.out[0].data, server.out[0].len) &&
             quic_tls_recv(&client, 1, server.out[1].data, server.out[1].len) &&
             quic_tls_recv(&server, 1, client.out[1].data, client.out[1].len) && client.complete && server.complete &&
             memcmp(client.own_secrets[2], server.peer_secrets[2], 32) == 0;
    quic_tls_free(&client);
    quic_tls_free(&server);
    return ok;
}

void bench_quic_handshakes(benchmark::State& state, u16 group, bool rsa) {
    BenchIdentity* id = bench_quic_identity(rsa);
    if (rsa && !id->use_rsa) {
        state.SkipWithError("no RSA key from openssl");
        return;
    }
    Arena* arena = arena_create_raw(QV_MB(64), 0);
    Allocator a;
    arena_allocator(&a, arena);
    for (auto _ : state) {
        arena_reset(arena);
        if (!bench_quic_handshake(id, group, &a)) {
            state.SkipWithError("handshake failed");
            break;
        }
    }
    state.counters["handshakes_per_s"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
    bench_report_load(state, 1);
    arena_destroy(arena);
}

void quic_handshake_x25519_p256(benchmark::State& state) {
    bench_quic_handshakes(state, 0x001D, false);
}
void quic_handshake_mlkem768_p256(benchmark::State& state) {
    bench_quic_handshakes(state, 0x11EC, false);
}
void quic_handshake_x25519_rsa2048(benchmark::State& state) {
    bench_quic_handshakes(state, 0x001D, true);
}

// OpenSSL's full TLS 1.3 handshakes over loopback: `s_time -new` against `s_server -tls1_3`.
void openssl_s_time_new_x25519_p256(benchmark::State& state) {
    std::string d = bench_quic_dir();
    int port = 20000 + (int)(getpid() % 20000);
    std::string pid = quic_test_run("openssl s_server -tls1_3 -quiet -www -accept " + std::to_string(port) + " -cert " +
                                    d + "ec.pem -key " + d + "ec.key >/dev/null 2>&1 & echo $!");
    usleep(300000);
    double rate = 0;
    for (auto _ : state) {
        std::string out =
            quic_test_run("openssl s_time -connect 127.0.0.1:" + std::to_string(port) + " -new -time 3 2>/dev/null");
        // "N connections in T.TTs; R connections/user sec, bytes read 0"
        size_t at = out.find("connections/user sec");
        size_t semi = out.rfind(';', at);
        if (at == std::string::npos || semi == std::string::npos) {
            state.SkipWithError("s_time printed no rate");
            break;
        }
        rate = atof(out.c_str() + semi + 1);
    }
    kill((pid_t)atoi(pid.c_str()), SIGTERM);
    state.counters["handshakes_per_s"] = rate;
    bench_report_load(state, 2);
}

// `openssl speed` ceilings of the primitives in the hybrid and RSA handshakes: each handshake
// costs at least one X25519 agreement per side, an ECDSA or RSA-PSS signature and its check.
void openssl_speed_ceilings(benchmark::State& state) {
    for (auto _ : state) {
        std::string out = quic_test_run("openssl speed -seconds 1 rsa2048 ecdsap256 ecdhx25519 2>/dev/null");
        auto field = [&](const char* line_start, int index) {
            size_t at = out.find(line_start);
            if (at == std::string::npos) return 0.0;
            std::string line = out.substr(at, out.find('\n', at) - at);
            std::vector<double> nums;
            for (const char* p = line.c_str() + strlen(line_start); *p;) {
                char* e;
                double v = strtod(p, &e);
                if (e == p) {
                    p++;
                    continue;
                }
                nums.push_back(v);
                p = e;
            }
            return index < (int)nums.size() ? nums[nums.size() - 1 - index] : 0.0;
        };
        state.counters["rsa2048_sign_per_s"] = field("rsa 2048 bits", 1);
        state.counters["rsa2048_verify_per_s"] = field("rsa 2048 bits", 0);
        state.counters["ecdsa_p256_sign_per_s"] = field("256 bits ecdsa (nistp256)", 1);
        state.counters["ecdsa_p256_verify_per_s"] = field("256 bits ecdsa (nistp256)", 0);
        state.counters["x25519_per_s"] = field("253 bits ecdh (X25519)", 0);
    }
    bench_report_load(state, 1);
}

// ---- packet protection ----

// One 1200-byte 1-RTT packet (8-byte id, 2-byte packet number) sealed, protected, unprotected and
// opened in place per round, against `openssl speed -evp` encrypting 1024-byte blocks: the two
// alternate within the row, five times each, and the row reports the median of each and their
// ratio. Ours does both directions per packet, so equal cipher speed shows as 0.5.
constexpr u32 BENCH_PACKET = 1200;
constexpr u32 BENCH_PN_OFFSET = 9;

// Packets per second of seal+protect then unprotect+open; 0 when any packet failed to open.
double bench_packet_rate(const QuicKeys* keys, u32 packets) {
    static u8 pkt[BENCH_PACKET];
    memset(pkt, 0x5A, sizeof pkt);
    pkt[0] = 0x41;
    u32 payload = BENCH_PACKET - BENCH_PN_OFFSET - 2 - QUIC_TAG_LEN;
    auto t0 = std::chrono::steady_clock::now();
    for (u32 i = 0; i < packets; i++) {
        pkt[0] = 0x41;
        pkt[BENCH_PN_OFFSET] = (u8)(i >> 8);
        pkt[BENCH_PN_OFFSET + 1] = (u8)i;
        quic_keys_seal_protect(keys, i, pkt, BENCH_PN_OFFSET, 2, payload);
        if (quic_hp_remove(keys, pkt, BENCH_PACKET, BENCH_PN_OFFSET) != 2) return 0;
        u32 header = BENCH_PN_OFFSET + 2;
        if (!quic_keys_open(keys, i, pkt, header, pkt + header, BENCH_PACKET - header)) return 0;
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    benchmark::DoNotOptimize(pkt);
    return packets / s;
}

// `openssl speed -evp <cipher> -bytes 1024` in bytes per second (its machine-readable line).
double bench_openssl_speed(const char* cipher) {
    std::string out =
        quic_test_run(std::string("openssl speed -evp ") + cipher + " -bytes 1024 -seconds 1 -mr 2>/dev/null");
    size_t at = out.rfind("+F:");
    if (at == std::string::npos) return 0;
    size_t colon = out.rfind(':', out.find('\n', at));
    return atof(out.c_str() + colon + 1);
}

void bench_packet_vs_openssl(benchmark::State& state, u16 suite, const char* cipher) {
    QuicKeys keys;
    u8 secret[32] = {0x51, 0x7e, 0xc4};
    quic_keys_derive(&keys, suite, secret);
    BenchLoad load;
    bench_load_begin(&load);
    std::vector<double> ours, theirs, ratios;
    for (auto _ : state) {
        for (int rep = 0; rep < 5; rep++) {
            bench_load_sample(&load);
            double pps = bench_packet_rate(&keys, 200000);
            double peer = bench_openssl_speed(cipher);
            if (pps == 0 || peer == 0) {
                state.SkipWithError(pps == 0 ? "a packet failed to open" : "openssl speed printed no rate");
                return;
            }
            ours.push_back(pps * BENCH_PACKET);
            theirs.push_back(peer);
            ratios.push_back(pps * BENCH_PACKET / peer);
        }
    }
    state.counters["ours_bytes_per_s"] = bench_median(ours);
    state.counters["openssl_bytes_per_s"] = bench_median(theirs);
    state.counters["ratio"] = bench_median(ratios);
    bench_load_report(state, &load, 1);
}

void quic_packet_aes128gcm_vs_openssl(benchmark::State& state) {
    bench_packet_vs_openssl(state, QUIC_TLS_AES_128_GCM_SHA256, "aes-128-gcm");
}

void quic_packet_chacha20_vs_openssl(benchmark::State& state) {
    bench_packet_vs_openssl(state, QUIC_TLS_CHACHA20_POLY1305_SHA256, "chacha20-poly1305");
}

// ---- the receive path in steady state ----

// An open server connection with fixed 1-RTT keys takes 1200-byte packets carrying one DATAGRAM
// frame each, and the owner reads each payload and event back: time per packet and allocations
// per packet once warmed up (the DATAGRAM queue and the event ring have their buffers).
void quic_recv_datagram_steady_state(benchmark::State& state) {
    Arena* arena = arena_create_raw(QV_MB(64), 0);
    BenchCountingAllocator counting;
    Allocator a = bench_counting_allocator(&counting, arena);
    QuicConfig cfg;
    quic_config_default(&cfg);
    u8 dcid[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    QuicPacketHeader h = {};
    h.type = QUIC_PKT_INITIAL;
    quic_cid_set(&h.dcid, dcid, 8);
    quic_cid_set(&h.scid, dcid, 8);
    OsNetAddress peer = {};
    peer.family = OS_NET_FAMILY_IPV4;
    QuicConn* c = quic_conn_accept(&cfg, &a, bench_quic_rng(), nullptr, &peer, &h, nullptr, nullptr, 1);
    u8 secret[32] = {0x42};
    quic_test_open_with_keys(c, secret);
    QuicSpace* app = &c->spaces[2];
    // Packets sealed up front, as a peer would send them.
    const u32 count = 20000;
    std::vector<u8> packets((size_t)count * BENCH_PACKET);
    const QuicCid* cid = &c->local_cids[0].cid;
    u32 pn_offset = 1 + cid->len;
    u32 payload = BENCH_PACKET - pn_offset - 4 - QUIC_TAG_LEN;
    for (u32 i = 0; i < count; i++) {
        u8* p = &packets[(size_t)i * BENCH_PACKET];
        p[0] = 0x43;
        memcpy(p + 1, cid->id, cid->len);
        for (u32 b = 0; b < 4; b++) p[pn_offset + b] = (u8)(i >> (24 - 8 * b));
        u8* f = p + pn_offset + 4;
        f[0] = 0x31;
        f[1] = (u8)(0x40 | ((payload - 3) >> 8));
        f[2] = (u8)(payload - 3);
        memset(f + 3, 0xD7, payload - 3);
        quic_keys_seal_protect(&app->tx_keys, i, p, pn_offset, 4, payload);
    }
    u8 buf[BENCH_PACKET];
    QuicEvent e;
    u32 next = 0, warm = 100, bad = 0;
    u64 allocs_before = 0, measured = 0;
    for (auto _ : state) {
        if (next == count) {
            state.SkipWithError("ran out of sealed packets");
            break;
        }
        const u8* p = &packets[(size_t)next * BENCH_PACKET];
        quic_conn_recv_packet(c, 2 + next, 0, &peer, p, BENCH_PACKET);
        bad += quic_conn_recv_datagram(c, buf, sizeof buf) != payload - 3;
        while (quic_conn_poll_event(c, &e)) {
        }
        if (++next == warm) allocs_before = counting.allocations;
        if (next > warm) measured++;
    }
    if (bad || c->state != QUIC_CONN_OPEN) state.SkipWithError("a packet was not taken");
    state.counters["allocs_per_packet"] =
        measured ? (double)(counting.allocations - allocs_before) / (double)measured : 0.0;
    state.SetBytesProcessed((int64_t)next * BENCH_PACKET);
    quic_conn_free(c);
    arena_destroy(arena);
    bench_report_load(state, 1);
}

// ---- connections moving data in memory ----

// A client and a server connection joined directly (every datagram arrives at once) on a virtual
// clock that moves 1 ms per round, so the window, not the pacer, bounds each round.
struct BenchConnPair {
    Arena* arena = nullptr;
    BenchCountingAllocator counting;
    Allocator a = {};
    QuicConfig client_config = {}, server_config = {};
    QuicCertEntry chain = {};
    OsNetAddress client_addr = {}, server_addr = {};
    QuicConn* client = nullptr;
    QuicConn* server = nullptr;
    u64 now = 1000000;
    u8 buf[2048];

    explicit BenchConnPair(u32 cc_mode) {
        arena = arena_create_raw(QV_MB(512), 0);
        a = bench_counting_allocator(&counting, arena);
        BenchIdentity* id = bench_quic_identity(false);
        static const char alpn[] = "qv";
        for (QuicConfig* c : {&client_config, &server_config}) {
            quic_config_default(c);
            c->tls.alpn[0] = {(const u8*)alpn, 2};
            c->tls.alpn_count = 1;
            c->cc_mode = cc_mode;
            c->cc_max_rate = 100000000000ull;
            c->stream_send_buffer = 8u << 20;
            c->initial_max_data = 64u << 20;
            c->initial_max_stream_data_bidi_local = c->initial_max_stream_data_bidi_remote = 32u << 20;
        }
        sha256(id->cert.data(), id->cert.size(), client_config.tls.pins[0]);
        client_config.tls.pin_count = 1;
        chain = {id->cert.data(), (u32)id->cert.size()};
        server_config.tls.certs = &chain;
        server_config.tls.cert_count = 1;
        server_config.tls.ec_key = id->ec_key;
        client_addr.family = server_addr.family = OS_NET_FAMILY_IPV4;
        client_addr.port = 40000;
        server_addr.port = 443;
        client = quic_conn_connect(&client_config, &a, bench_quic_rng(), nullptr, &server_addr, now);
    }
    ~BenchConnPair() {
        if (client) quic_conn_free(client);
        if (server) quic_conn_free(server);
        arena_destroy(arena);
    }

    // Every datagram one side has now, handed to the other.
    void flush(QuicConn* from) {
        OsNetAddress dest;
        u32 path, n;
        while ((n = quic_conn_build_datagram(from, now, buf, sizeof buf, &dest, &path)) != 0) {
            if (from == client && !server) {
                QuicPacketHeader h;
                if (!quic_packet_parse(buf, n, 8, &h)) continue;
                server = quic_conn_accept(&server_config, &a, bench_quic_rng(), nullptr, &client_addr, &h, nullptr,
                                          nullptr, now);
            }
            QuicConn* to = from == client ? server : client;
            quic_conn_recv_packet(to, now, 0, from == client ? &client_addr : &server_addr, buf, n);
        }
    }

    void round() {
        flush(client);
        if (server) flush(server);
        QuicEvent e;
        for (QuicConn* c : {client, server}) {
            while (c && quic_conn_poll_event(c, &e)) {
            }
        }
        now += 1000;
        for (QuicConn* c : {client, server}) {
            if (c && quic_conn_next_timeout(c) <= now) quic_conn_on_timeout(c, now);
        }
    }

    bool open() {
        for (int r = 0; r < 1000; r++) {
            if (server && client->state == QUIC_CONN_OPEN && server->state == QUIC_CONN_OPEN &&
                client->handshake_confirmed) {
                return true;
            }
            round();
        }
        return false;
    }
};

// AEAD-only work on the same packets in the same run: 1-RTT packets of a given length (9-byte
// header, 4-byte packet number) sealed with header protection and opened again, as the two ends
// of a connection do. The keys are made once.
struct BenchAead {
    QuicKeys tx, rx;
    u8 pkt[2048];
    u64 pn = 0;
    bool ok = true;

    BenchAead() {
        u8 secret[32] = {0x42};
        quic_keys_derive(&tx, QUIC_TLS_AES_128_GCM_SHA256, secret);
        quic_keys_derive(&rx, QUIC_TLS_AES_128_GCM_SHA256, secret);
        memset(pkt, 0x3A, sizeof pkt);
    }
    // Seconds for `packets` packets of `length` bytes; clears ok when one fails to open.
    double run(u64 packets, u32 length) {
        length = std::min<u32>(std::max<u32>(length, 13 + QUIC_TAG_LEN + 4), sizeof pkt);
        u32 payload = length - 13 - QUIC_TAG_LEN;
        auto start = std::chrono::steady_clock::now();
        for (u64 i = 0; i < packets; i++, pn++) {
            pkt[0] = 0x43;
            memset(pkt + 1, 7, 8);
            quic_keys_seal_protect(&tx, pn, pkt, 9, 4, payload);
            ok &= quic_hp_remove(&rx, pkt, length, 9) == 4 && quic_keys_open(&rx, pn, pkt, 13, pkt + 13, length - 13);
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
};

// AEAD-only ceiling of 1200-byte packets, bytes per second.
double bench_aead_ceiling(u32 packets) {
    BenchAead aead;
    double s = aead.run(packets, BENCH_PACKET);
    return aead.ok && s > 0 ? (double)packets * BENCH_PACKET / s : 0.0;
}

// The peer runs interleaved with the transfer: after each round it seals and opens as many packets
// as each side sent in that round, of that round's mean size, timed apart. Both rates then see the
// same moments of a shared machine.
void bench_stream_transfer(benchmark::State& state, u32 cc_mode) {
    const u64 total = 256ull << 20;
    std::vector<u8> chunk(1 << 20, 0x5C);
    std::vector<u8> sink(1 << 20);
    double rate = 0, ceiling = 0;
    for (auto _ : state) {
        BenchConnPair p(cc_mode);
        if (!p.open()) {
            state.SkipWithError("handshake failed");
            break;
        }
        u64 id;
        quic_conn_open_stream(p.client, 1, &id);
        u64 written = 0, read = 0;
        int fin = 0;
        u64 allocs_half = 0, packets_half = 0;
        QuicConn* sides[2] = {p.client, p.server};
        u64 bytes_before[2], packets_before[2], packets_start[2];
        for (int i = 0; i < 2; i++) {
            bytes_before[i] = sides[i]->bytes_sent;
            packets_before[i] = packets_start[i] = sides[i]->packets_sent;
        }
        BenchAead aead;
        double aead_s = 0;
        auto start = std::chrono::steady_clock::now();
        for (u64 r = 0; !fin && r < 10000000; r++) {
            if (!packets_half && read >= total / 2) {
                allocs_half = p.counting.allocations;
                packets_half = p.client->packets_sent + p.server->packets_sent;
            }
            while (written < total) {
                u32 want = (u32)std::min<u64>(chunk.size(), total - written);
                u32 n = quic_stream_write(p.client, id, chunk.data(), want, written + want == total);
                written += n;
                if (n < want) break;
            }
            p.round();
            u32 n;
            while (!fin && (n = quic_stream_read(p.server, id, sink.data(), (u32)sink.size(), &fin)) != 0) read += n;
            for (int i = 0; i < 2; i++) {
                u64 packets = sides[i]->packets_sent - packets_before[i];
                if (packets) aead_s += aead.run(packets, (u32)((sides[i]->bytes_sent - bytes_before[i]) / packets));
                bytes_before[i] = sides[i]->bytes_sent;
                packets_before[i] = sides[i]->packets_sent;
            }
        }
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() - aead_s;
        if (read != total || !aead.ok) {
            state.SkipWithError(read != total ? "the transfer did not finish" : "a peer packet failed to open");
            break;
        }
        rate = (double)total / s;
        ceiling = (double)total / aead_s;
        u64 client_packets = p.client->packets_sent - packets_start[0];
        state.counters["stream_bytes_per_packet"] = (double)total / (double)client_packets;
        state.counters["acks_per_packet"] =
            (double)(p.server->packets_sent - packets_start[1]) / (double)client_packets;
        u64 packets = p.client->packets_sent + p.server->packets_sent - packets_half;
        state.counters["allocs_per_packet_2nd_half"] =
            packets ? (double)(p.counting.allocations - allocs_half) / (double)packets : 0.0;
    }
    state.counters["MB_per_s"] = rate / 1e6;
    state.counters["aead_MB_per_s"] = ceiling / 1e6;
    state.counters["ratio"] = ceiling > 0 ? rate / ceiling : 0;
    bench_report_load(state, 1);
}

void quic_stream_256mib_cubic(benchmark::State& state) {
    bench_stream_transfer(state, QUIC_CC_CUBIC);
}
void quic_stream_256mib_rate(benchmark::State& state) {
    bench_stream_transfer(state, QUIC_CC_RATE);
}

// 1200-byte datagrams carrying the largest DATAGRAM payload each, client to server.
void quic_datagram_throughput(benchmark::State& state) {
    double rate = 0, ceiling = 0;
    for (auto _ : state) {
        BenchConnPair p(QUIC_CC_RATE);
        if (!p.open()) {
            state.SkipWithError("handshake failed");
            break;
        }
        u32 max = quic_conn_datagram_max(p.client);
        std::vector<u8> payload(max, 0xD7);
        const u64 count = 200000;
        u64 sent = 0, got = 0;
        u8 buf[2048];
        auto start = std::chrono::steady_clock::now();
        for (u64 r = 0; got < count && r < 10000000; r++) {
            while (sent < count && quic_conn_send_datagram_one(p.client, payload.data(), max)) sent++;
            p.round();
            while (quic_conn_recv_datagram(p.server, buf, sizeof buf)) got++;
            if (sent == count && !p.client->dgram_send.count && got < count) break;  // some were lost
        }
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        rate = (double)got * BENCH_PACKET / s;
        ceiling = bench_aead_ceiling(100000);
        state.counters["delivered"] = (double)got;
    }
    state.counters["MB_per_s"] = rate / 1e6;
    state.counters["aead_MB_per_s"] = ceiling / 1e6;
    state.counters["ratio"] = ceiling > 0 ? rate / ceiling : 0;
    bench_report_load(state, 1);
}

// Full handshakes through a QuicServer (client and server on one thread), with and without Retry.
void bench_server_handshakes(benchmark::State& state, u32 retry_mode) {
    BenchConnPair p(QUIC_CC_CUBIC);
    u64 done = 0;
    QuicServer server;
    u32 in_server = 0;
    quic_server_init(&server, &p.server_config, &p.a, bench_quic_rng(), 1, 4096);
    server.retry_mode = retry_mode;
    u8 buf[2048];
    for (auto _ : state) {
        if (in_server == 256) {
            quic_server_free_all(&server);
            arena_reset(p.arena);
            p.client = nullptr;
            quic_server_init(&server, &p.server_config, &p.a, bench_quic_rng(), 1, 4096);
            server.retry_mode = retry_mode;
            in_server = 0;
        }
        QuicConn* c = quic_conn_connect(&p.client_config, &p.a, bench_quic_rng(), nullptr, &p.server_addr, p.now);
        OsNetAddress from = p.client_addr;
        from.port = (u16)(1024 + in_server);
        for (int r = 0; r < 100 && !(c->state == QUIC_CONN_OPEN && c->handshake_confirmed); r++) {
            OsNetAddress dest, to;
            u32 path, n;
            while ((n = quic_conn_build_datagram(c, p.now, buf, sizeof buf, &dest, &path)) != 0) {
                quic_server_recv(&server, p.now, 0, &from, buf, n);
            }
            for (u32 i = 0; i < server.queue_count; i++) {
                const QuicServerDatagram* d = quic_server_rx_at(&server, i);
                quic_conn_recv_packet(c, p.now, 0, &p.server_addr, d->data, d->length);
            }
            quic_server_rx_pop(&server, server.queue_count);
            while ((n = quic_server_send(&server, p.now, buf, sizeof buf, &to, &path)) != 0) {
                if (to.port == from.port) quic_conn_recv_packet(c, p.now, 0, &p.server_addr, buf, n);
            }
            p.now += 1000;
        }
        done += c->state == QUIC_CONN_OPEN;
        quic_conn_free(c);
        in_server++;
    }
    if (done != (u64)state.iterations()) state.SkipWithError("a handshake did not finish");
    state.counters["handshakes_per_s"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
    quic_server_free_all(&server);
    bench_report_load(state, 1);
}

void quic_server_handshakes_retry0(benchmark::State& state) {
    bench_server_handshakes(state, 0);
}
void quic_server_handshakes_retry1(benchmark::State& state) {
    bench_server_handshakes(state, 1);
}

void qpack_decode_rfc9204_b1(benchmark::State& state) {
    static const u8 section[] = {0x00, 0x00, 0x51, 0x0b, 0x2f, 0x69, 0x6e, 0x64,
                                 0x65, 0x78, 0x2e, 0x68, 0x74, 0x6d, 0x6c};
    H3Field fields[4];
    u8 huff[32];
    u32 count = 0;
    for (auto _ : state) {
        u32 r = qpack_decode(section, sizeof section, fields, 4, &count, huff, sizeof huff, 16384);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(fields[0].value);
    }
    if (count != 1 || fields[0].value_len != 11) state.SkipWithError("B.1 did not decode");
}

double bench_cpu_seconds() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return (double)(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU seconds a process has used so far (user + system, from /proc).
double bench_proc_cpu_seconds(int pid) {
    std::string stat = quic_test_read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    unsigned long utime = 0, stime = 0;
    if (sscanf(stat.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
        return 0;
    return (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK);
}

// The file a client downloaded has the served body's size and digest.
bool bench_download_ok(const std::string& path, const u8* digest, u64 size) {
    std::string got = quic_test_read_file(path);
    u8 d[32];
    sha256(got.data(), got.size(), d);
    return got.size() == size && memcmp(d, digest, 32) == 0;
}

void h3_download_256mib_vs_ngtcp2_server(benchmark::State& state) {
    if (system("command -v gtlsclient >/dev/null && command -v gtlsserver >/dev/null") != 0) {
        state.SkipWithError("gtlsclient and gtlsserver (Debian ngtcp2-client, ngtcp2-server) are needed");
        return;
    }
    const u64 size = 256ull << 20;
    std::string dir = bench_quic_dir();
    quic_test_run("mkdir -p " + dir + "htdocs " + dir + "ours " + dir + "theirs && head -c " + std::to_string(size) +
                  " /dev/urandom >" + dir + "htdocs/file.bin");
    std::string file = quic_test_read_file(dir + "htdocs/file.bin");
    u8 digest[32];
    sha256(file.data(), file.size(), digest);
    const BenchIdentity* id = bench_quic_identity(false);
    for (auto _ : state) {
        // Ours: one QuicServer on one socket, the body written as the stream takes it.
        Arena* arena = arena_create_raw(QV_MB(1024), 0);
        Allocator a;
        arena_allocator(&a, arena);
        QuicConfig config;
        quic_config_default(&config);
        config.tls.alpn[0] = {(const u8*)"h3", 2};
        config.tls.alpn_count = 1;
        QuicCertEntry chain = {id->cert.data(), (u32)id->cert.size()};
        config.tls.certs = &chain;
        config.tls.cert_count = 1;
        config.tls.ec_key = id->ec_key;
        H3Config h3;
        h3_config_default(&h3);
        h3.serve_plain_requests = 1;
        QuicServer server;
        quic_server_init(&server, &config, &a, bench_quic_rng(), 3, 16);
        server.retry_mode = 2;
        OsNetSocket* sock = quic_socket_open(&a, "127.0.0.1");
        u16 port = os_net_local_address(sock).port;
        std::string client = "timeout 300 gtlsclient -q --exit-on-all-streams-close --download=";
        std::string url = " https://127.0.0.1:" + std::to_string(port) + "/file.bin";
        double cpu0 = bench_cpu_seconds();
        u64 t0 = quic_socket_now();
        int pid = atoi(
            quic_test_run(client + dir + "ours 127.0.0.1 " + std::to_string(port) + url + " >/dev/null 2>&1 & echo $!")
                .c_str());
        H3Session s = {};
        QuicConn* conn = nullptr;
        u64 stream = ~0ull, written = 0;
        u8 header[16];
        while (interop_alive(pid)) {
            u64 now = quic_socket_now();
            quic_socket_server_input(&server, sock, now);
            if (!conn && server.conn_count && server.conns[0]->state == QUIC_CONN_OPEN) {
                conn = server.conns[0];
                h3_session_init(&s, conn, &a, 1, &h3);
                h3_start(&s);
            }
            if (conn && server.conn_count && server.conns[0] == conn) {
                QuicEvent e;
                while (quic_conn_poll_event(conn, &e)) {
                    if (e.kind == QUIC_EV_STREAM_READABLE) h3_stream_readable(&s, e.id);
                }
                const u8 *method, *path;
                u32 method_len, path_len;
                if (stream == ~0ull && h3_next_request(&s, &stream, &method, &method_len, &path, &path_len)) {
                    h3_respond(&s, stream, 200, size, 1);
                    u32 hl = h3_data_frame_header(size, header);
                    quic_stream_write(conn, stream, header, hl, 0);
                }
                if (stream != ~0ull && written < size) {
                    written +=
                        quic_stream_write(conn, stream, (const u8*)file.data() + written,
                                          (u32)std::min<u64>(size - written, 1 << 20), written + (1 << 20) >= size);
                }
            }
            quic_socket_server_output(&server, sock, now);
            // Spin while the body flows; otherwise wait a little for the client.
            if (stream == ~0ull || written >= size) usleep(50);
        }
        double ours_s = (quic_socket_now() - t0) / 1e6, ours_cpu = bench_cpu_seconds() - cpu0;
        if (conn) h3_session_free(&s);
        quic_server_free_all(&server);
        os_net_close(sock);
        arena_destroy(arena);
        // Theirs: the same client and file from ngtcp2's example server.
        int their_port = 32000 + (int)(getpid() % 20000);
        int server_pid =
            atoi(quic_test_run("cd " + dir + " && timeout 300 gtlsserver -q -d " + dir + "htdocs 127.0.0.1 " +
                               std::to_string(their_port) + " ec.key ec.pem >/dev/null 2>&1 & echo $!")
                     .c_str());
        usleep(300000);
        int child = atoi(quic_test_run("pgrep -P " + std::to_string(server_pid)).c_str());
        u64 t1 = quic_socket_now();
        quic_test_run(client + dir + "theirs 127.0.0.1 " + std::to_string(their_port) +
                      " https://127.0.0.1:" + std::to_string(their_port) + "/file.bin >/dev/null 2>&1");
        double theirs_s = (quic_socket_now() - t1) / 1e6;
        double theirs_cpu = bench_proc_cpu_seconds(child ? child : server_pid);
        interop_stop(server_pid);
        if (!bench_download_ok(dir + "ours/file.bin", digest, size) ||
            !bench_download_ok(dir + "theirs/file.bin", digest, size)) {
            state.SkipWithError("a downloaded body differs from the served file");
            break;
        }
        double mb = (double)size / 1e6;
        state.counters["ours_MBps"] = mb / ours_s;
        state.counters["ngtcp2_server_MBps"] = mb / theirs_s;
        state.counters["ratio"] = theirs_s / ours_s;
        state.counters["ours_cpu_s"] = ours_cpu;
        state.counters["ngtcp2_server_cpu_s"] = theirs_cpu;
    }
    bench_report_load(state, 1);
}
}  // namespace

BENCHMARK(quic_handshake_x25519_p256)->Unit(benchmark::kMicrosecond);
BENCHMARK(openssl_s_time_new_x25519_p256)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(quic_handshake_mlkem768_p256)->Unit(benchmark::kMicrosecond);
BENCHMARK(quic_handshake_x25519_rsa2048)->Unit(benchmark::kMicrosecond);
BENCHMARK(openssl_speed_ceilings)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(quic_packet_aes128gcm_vs_openssl)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(quic_packet_chacha20_vs_openssl)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(quic_recv_datagram_steady_state)->Iterations(15000)->Unit(benchmark::kNanosecond);
BENCHMARK(quic_stream_256mib_cubic)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(quic_stream_256mib_rate)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(quic_datagram_throughput)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(quic_server_handshakes_retry0)->Unit(benchmark::kMicrosecond);
BENCHMARK(quic_server_handshakes_retry1)->Unit(benchmark::kMicrosecond);
BENCHMARK(qpack_decode_rfc9204_b1)->Unit(benchmark::kNanosecond);
BENCHMARK(h3_download_256mib_vs_ngtcp2_server)->Iterations(1)->Unit(benchmark::kMillisecond);
