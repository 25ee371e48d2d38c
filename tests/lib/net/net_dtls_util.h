// Two DTLS endpoints joined by an in-memory pipe with seeded loss and reordering, driven on a
// simulated clock: datagrams are polled from both sides, passed across, and when nothing moves the
// clock jumps to the next timer. Endpoint memory comes from the process heap, so ASan sees every
// buffer the endpoints allocate and free.
#pragma once

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "lib/crypto/crypto_rng.h"
#include "lib/net/net_dtls.h"
#include "lib/rng.h"

inline void* dtls_test_alloc(void*, u64 size, u64 align, u32 zero) {
    void* p = aligned_alloc(align < 16 ? 16 : align, (size + 15) & ~15ull);
    if (zero) memset(p, 0, size);
    return p;
}
inline void* dtls_test_realloc(void*, void* old, u64 size, u32) {
    return realloc(old, size);
}
inline void dtls_test_free(void*, void* p) {
    free(p);
}

inline Allocator dtls_test_allocator() {
    Allocator a = {};
    a.alloc = dtls_test_alloc;
    a.realloc = dtls_test_realloc;
    a.free = dtls_test_free;
    return a;
}

// Certificates are slow to make under ASan: one pair per process.
inline const DtlsCert* dtls_test_cert(u32 which) {
    static DtlsCert certs[3];
    static bool made = false;
    if (!made) {
        CryptoRng rng;
        u8 seed[32] = {0xD7};
        crypto_rng_seed(&rng, seed);
        for (DtlsCert& c : certs) dtls_make_certificate(&c, &rng, 1766016100, 14 * 86400);
        made = true;
    }
    return &certs[which];
}

inline void dtls_test_collect(void* user, const u8* data, u32 length) {
    ((std::vector<std::string>*)user)->emplace_back((const char*)data, length);
}

struct DtlsTestPair {
    Allocator alloc = dtls_test_allocator();
    CryptoRng rng_client, rng_server;
    Dtls* client = nullptr;
    Dtls* server = nullptr;
    std::vector<std::string> client_got, server_got;
    u64 now = 1000000;
    Pcg32 g;
    u32 loss_percent = 0;     // of datagrams dropped on the way
    u32 reorder_percent = 0;  // of datagrams held back behind the next one
    std::vector<std::string> to_client, to_server;
    u32 datagrams = 0;

    DtlsDesc desc(u32 server, u64 seed) {
        DtlsDesc d = {};
        d.is_server = server;
        d.cert = dtls_test_cert(server);
        memcpy(d.peer_fingerprint, dtls_test_cert(server ? 0 : 1)->fingerprint, 32);
        d.rng = server ? &rng_server : &rng_client;
        d.alloc = &alloc;
        d.on_data = dtls_test_collect;
        d.user = server ? &server_got : &client_got;
        u8 s[32] = {(u8)seed, (u8)(seed >> 8), (u8)server};
        crypto_rng_seed(d.rng, s);
        return d;
    }

    void start(const DtlsDesc& c, const DtlsDesc& s, u64 seed) {
        pcg32_seed(&g, seed, 7);
        server = dtls_create(&s, now);
        client = dtls_create(&c, now);
    }

    ~DtlsTestPair() {
        dtls_free(client);
        dtls_free(server);
    }

    void pass(std::vector<std::string>* queue, const u8* data, u32 n) {
        datagrams++;
        if (loss_percent && pcg32_range_u32(&g, 0, 100) < loss_percent) return;
        queue->emplace_back((const char*)data, n);
        if (reorder_percent && queue->size() >= 2 && pcg32_range_u32(&g, 0, 100) < reorder_percent) {
            std::swap((*queue)[queue->size() - 1], (*queue)[queue->size() - 2]);
        }
    }

    // Polls both sides and delivers what crossed; true when anything moved.
    bool exchange() {
        u8 buf[2048];
        bool moved = false;
        for (u32 n; (n = dtls_poll(client, buf, sizeof buf)) != 0;) pass(&to_server, buf, n), moved = true;
        for (u32 n; (n = dtls_poll(server, buf, sizeof buf)) != 0;) pass(&to_client, buf, n), moved = true;
        std::vector<std::string> a, b;
        a.swap(to_server);
        b.swap(to_client);
        for (const std::string& d : a) dtls_recv(server, (const u8*)d.data(), (u32)d.size(), now), moved = true;
        for (const std::string& d : b) dtls_recv(client, (const u8*)d.data(), (u32)d.size(), now), moved = true;
        return moved;
    }

    // Runs until both sides are connected and quiet, one fails, or the clock passes `limit_us`.
    void run(u64 limit_us = 60000000) {
        u64 end = now + limit_us;
        while (now < end) {
            if (dtls_state(client) >= DTLS_STATE_CLOSED && dtls_state(server) >= DTLS_STATE_CLOSED) return;
            if (exchange()) {
                now += 1000;
                continue;
            }
            if (dtls_state(client) == DTLS_STATE_CONNECTED && dtls_state(server) == DTLS_STATE_CONNECTED &&
                !client->timer_armed && !server->timer_armed) {
                return;
            }
            u64 next = dtls_next_timeout(client) < dtls_next_timeout(server) ? dtls_next_timeout(client)
                                                                               : dtls_next_timeout(server);
            if (next == ~0ull) return;
            if (next > now) now = next;
            dtls_on_timeout(client, now);
            dtls_on_timeout(server, now);
        }
    }

    // One application record each way; false when either side did not get it.
    bool echo(const std::string& from_client, const std::string& from_server) {
        u8 buf[2048];
        size_t c0 = server_got.size(), s0 = client_got.size();
        u32 n = dtls_send(client, (const u8*)from_client.data(), (u32)from_client.size(), buf, sizeof buf, now);
        if (n) dtls_recv(server, buf, n, now);
        n = dtls_send(server, (const u8*)from_server.data(), (u32)from_server.size(), buf, sizeof buf, now);
        if (n) dtls_recv(client, buf, n, now);
        return server_got.size() == c0 + 1 && server_got.back() == from_client && client_got.size() == s0 + 1 &&
               client_got.back() == from_server;
    }
};
