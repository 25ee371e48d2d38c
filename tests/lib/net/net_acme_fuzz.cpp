// Fuzz entry for what an ACME authority answers: byte 0 picks the state the answer reaches (mod
// 11), bytes 1-2 the HTTP status (big-endian, mod 600), byte 3 the length of a Location value and
// the bytes after it that value, then one byte of Retry-After length and its bytes; the rest is the
// body. Each input meets a client in the middle of an order (one authorization with a challenge,
// an order URL, a key ordered). Whatever the bytes, the state stays one of the eleven, counts stay
// within their limits and the last error within its size. The client starts no request (its start
// function refuses), so nothing leaves the process. The test net_acme_fuzz_test.cpp drives it with
// seeded mutation loops; linked alone with -fsanitize=fuzzer and QV_FUZZ_STANDALONE defined it
// serves a coverage-guided fuzzer.
#include "net_acme_fuzz.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "lib/allocator_tlsf.h"
#include "lib/memory.h"
#include "lib/net/net_acme.h"
#include "os/os_tcp.h"
#include "support/test_temp_dir.h"

static void net_acme_fuzz_check(bool ok) {
    if (!ok) abort();
}

static OsHttpRequest* net_acme_fuzz_start(const OsHttpRequestDesc*) {
    return nullptr;
}

struct NetAcmeFuzzWorld {
    TlsfHeap* heap;
    Allocator alloc;
    NetCert* cert;
};

static NetAcmeFuzzWorld* net_acme_fuzz_world() {
    static NetAcmeFuzzWorld* w = [] {
        NetAcmeFuzzWorld* n = new NetAcmeFuzzWorld;
        // A heap, not an arena: the manager frees each URL and body it replaces, and an arena would
        // keep them all, filling up after some millions of inputs.
        n->heap = tlsf_create_raw(QV_MB(512), QV_MB(1));
        tlsf_allocator(&n->alloc, n->heap);
        static TestTempDir root("qv-acme-fuzz");
        net_acme_fuzz_check(!root.path.empty());
        static std::string state = root / "state";
        NetCertDesc d = {};
        d.mode = NET_CERT_ACME;
        d.domain = "203.0.113.7";
        d.directory_url = "https://ca.invalid/dir";
        d.state_dir = state.c_str();
        d.http01_address = "127.0.0.1";
        // A port free a moment ago: 0 in the description means 80.
        OsTcpListener* probe = os_tcp_listen_plain("127.0.0.1", 0);
        d.http01_port = os_tcp_listen_port(probe);
        os_tcp_listen_close(probe);
        n->cert = net_cert_create(&d, &n->alloc, 1000000, 1766016100);
        net_acme_fuzz_check(n->cert != nullptr);
        n->cert->acme->start = net_acme_fuzz_start;
        return n;
    }();
    return w;
}

static std::string net_acme_fuzz_take(const uint8_t*& p, const uint8_t* end) {
    u32 n = p < end ? *p++ : 0;
    if (n > (u32)(end - p)) n = (u32)(end - p);
    std::string s((const char*)p, n);
    p += n;
    return s;
}

int net_acme_fuzz_one(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    NetAcmeFuzzWorld* w = net_acme_fuzz_world();
    NetCert* c = w->cert;
    NetAcme* a = c->acme;
    // A client in the middle of an order.
    net_acme_begin(c);  // refused to start: fails with a backoff, the order forgotten
    static char authz[] = "https://ca.invalid/authz/1", order[] = "https://ca.invalid/order/1",
                finalize[] = "https://ca.invalid/finalize/1", token[] = "tok", keyauth[] = "tok.thumb";
    a->authorizations[0] = authz;
    a->authorization_count = 1;
    a->authorization_index = 0;
    a->order_url = order;
    a->finalize_url = finalize;
    a->token = token;
    a->key_authorization = keyauth;
    a->last_url = authz;
    memset(a->certificate_key, 0x11, sizeof a->certificate_key);
    a->state = (i32)(data[0] % 11);
    a->bad_nonce_retries = data[0] >> 6;
    arena_reset(a->step_arena);
    const uint8_t* p = data + 3;
    const uint8_t* end = data + size;
    std::string location = net_acme_fuzz_take(p, end);
    std::string retry = net_acme_fuzz_take(p, end);
    i32 status = (i32)(((u32)data[1] << 8 | data[2]) % 600);
    NetJsonSpan body = {(const char*)p, (u32)(end - p), 0};
    net_acme_on_response(c, status, location.empty() ? nullptr : location.c_str(),
                         retry.empty() ? nullptr : retry.c_str(), body, a->now, 1766016100);

    net_acme_fuzz_check(a->state >= NET_ACME_IDLE && a->state <= NET_ACME_CERTIFICATE);
    net_acme_fuzz_check(a->request == nullptr);
    net_acme_fuzz_check(a->authorization_count <= NET_ACME_AUTHZ_MAX);
    net_acme_fuzz_check(a->authorization_index <= a->authorization_count);
    net_acme_fuzz_check(a->poll_count <= NET_ACME_POLLS_MAX + 1);
    net_acme_fuzz_check(a->bad_nonce_retries <= NET_ACME_BAD_NONCE_RETRIES);
    net_acme_fuzz_check(strlen(c->last_error) <= NET_CERT_ERROR_MAX);
    net_acme_fuzz_check(strlen(a->nonce) < sizeof a->nonce);
    return 0;
}

#ifdef QV_FUZZ_STANDALONE
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return net_acme_fuzz_one(data, size);
}
#endif
