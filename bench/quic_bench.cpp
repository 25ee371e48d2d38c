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
#include <unistd.h>

#include <string>
#include <vector>

#include "bench_util.h"
#include "lib/crypto/p256.h"
#include "lib/crypto/sha256.h"
#include "lib/memory.h"
#include "lib/quic/quic_pem.h"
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

}  // namespace

BENCHMARK(quic_handshake_x25519_p256)->Unit(benchmark::kMicrosecond);
BENCHMARK(openssl_s_time_new_x25519_p256)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(quic_handshake_mlkem768_p256)->Unit(benchmark::kMicrosecond);
BENCHMARK(quic_handshake_x25519_rsa2048)->Unit(benchmark::kMicrosecond);
BENCHMARK(openssl_speed_ceilings)->Iterations(1)->Unit(benchmark::kMillisecond);
