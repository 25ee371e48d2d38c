// Fuzz entries for what a DTLS peer sends: records (both header forms, sequence reconstruction,
// lengths) and handshake fragments and messages. Whatever the bytes, the endpoint stays in one of
// its four states, its reassembly slots never claim more bytes than their message holds, and what
// it sends fits the datagram it was given. net_dtls_fuzz_test.cpp drives it with seeded mutation
// loops; linked alone with -fsanitize=fuzzer and QV_FUZZ_STANDALONE defined it serves a
// coverage-guided fuzzer.
#include "net_dtls_fuzz.h"

#include <stdlib.h>
#include <string.h>

#include "net_dtls_util.h"

static void dtls_fuzz_check(bool ok) {
    if (!ok) abort();
}

static u8 dtls_fuzz_key[32] = {0x42, 0x13, 0x77};

// A connected endpoint of the version, reading with the fixed key (epoch 3 under DTLS 1.3, 1 under 1.2).
static void dtls_fuzz_connected(Dtls* d, Allocator* alloc, u16 version, u32 writer) {
    memset(d, 0, sizeof *d);
    d->desc.alloc = alloc;
    d->desc.rto_us = 200000;
    d->version = version;
    d->state = DTLS_STATE_CONNECTED;
    d->step = DTLS_STEP_COMPLETE;
    d->recv_seq_known = 1;
    DtlsKeys* k = writer ? &d->write : &d->read;
    if (version == DTLS_V13) {
        dtls13_traffic_keys(k, 0, 3, dtls_fuzz_key);
        if (!writer) dtls13_traffic_keys(&d->next_read, 0, 4, dtls_fuzz_key);
    } else {
        u8 iv[12] = {9, 8, 7, 6};
        dtls_keys_set(k, 0, 1, dtls_fuzz_key, iv, nullptr);
    }
}

static void dtls_fuzz_invariants(Dtls* d) {
    dtls_fuzz_check(d->state <= DTLS_STATE_FAILED);
    for (const DtlsReasmSlot& s : d->slots) dtls_fuzz_check(!s.in_use || s.received <= s.length);
    u8 out[600];
    for (u32 i = 0, n; i < 64 && (n = dtls_poll(d, out, sizeof out)) != 0; i++) dtls_fuzz_check(n <= sizeof out);
}

std::string dtls_fuzz_seed_record(uint8_t mode, uint8_t type, const std::string& payload) {
    Allocator alloc = dtls_test_allocator();
    Dtls* w = (Dtls*)calloc(1, sizeof(Dtls));
    dtls_fuzz_connected(w, &alloc, mode == 0 ? DTLS_V13 : DTLS_V12, 1);
    u8 buf[2048];
    u32 header = dtls_record_header(w, w->write.epoch);
    memcpy(buf + header, payload.data(), payload.size());
    u32 n = dtls_record_write(w, w->write.epoch, type, buf, (u32)payload.size(), nullptr);
    free(w);
    return std::string(1, (char)mode) + std::string((const char*)buf, n);
}

int dtls_fuzz_one(const uint8_t* data, size_t size) {
    if (size < 1 || size > 20000) return 0;
    static Allocator alloc = dtls_test_allocator();
    static CryptoRng rng;
    static bool seeded = false;
    if (!seeded) {
        u8 seed[32] = {0xF0};
        crypto_rng_seed(&rng, seed);
        seeded = true;
    }
    u8 mode = data[0] % 4;
    const u8* body = data + 1;
    u32 n = (u32)size - 1;
    Dtls* d;
    if (mode <= 1) {
        d = (Dtls*)alloc.alloc(nullptr, sizeof(Dtls), 16, 1);
        dtls_fuzz_connected(d, &alloc, mode == 0 ? DTLS_V13 : DTLS_V12, 0);
        dtls_recv(d, body, n, 1000);
    } else {
        DtlsDesc desc = {};
        desc.is_server = mode == 2;
        desc.cert = dtls_test_cert(desc.is_server);
        memcpy(desc.peer_fingerprint, dtls_test_cert(desc.is_server ? 0 : 1)->fingerprint, 32);
        desc.rng = &rng;
        desc.alloc = &alloc;
        d = dtls_create(&desc, 1000);
        u8 out[1500];
        while (dtls_poll(d, out, sizeof out)) {
        }
        if (mode == 2) {
            dtls_on_handshake_record(d, body, n, 0, 0, 1000);
        } else {
            dtls_recv(d, body, n, 1000);
        }
    }
    dtls_fuzz_invariants(d);
    dtls_free(d);
    return 0;
}

#ifdef QV_FUZZ_STANDALONE
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return dtls_fuzz_one(data, size);
}
#endif
