// Fuzz entry for the admission messages a client sends first: the bytes are cut into messages of
// kind 4 (registry hash) and 5 (ID token) for one new connection of a server that requires ID
// tokens and knows one fixed RS256 key (RFC 7515's example key; a test may install its own set),
// issuer "joe", audience "orvel", host "aaa...a". Whatever the bytes,
// net_server_receive never traps, answers 0 or a close reason 1 to 3, and a ready connection holds
// a usable identity. The test net_admit_fuzz_test.cpp drives it with a fixed-seed mutation loop;
// linked alone with -fsanitize=fuzzer and QV_FUZZ_STANDALONE defined it serves a coverage-guided
// fuzzer as well.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "engine/ecs/ecs_entity.h"
#include "engine/netcode/net_server.h"
#include "lib/memory.h"
#include "net_server_test_world.h"

static void net_admit_check(bool ok) {
    if (!ok) abort();
}

static const char k_admit_fuzz_jwks[] =
    "{\"keys\":[{\"kty\":\"RSA\",\"kid\":\"rfc\",\"e\":\"AQAB\",\"n\":\""
    "ofgWCuLjybRlzo0tZWJjNiuSfb4p4fAkd_wWJcyQoTbji9k0l8W26mPddxHmfHQp-Vaw-4qPCJrcS2mJPMEzP1Pt0Bm4d4QlL-yRT-SFd2lZS-"
    "pCgNMsD1W_YpRPEwOWvG6b32690r2jZ47soMZo9wGzjb_7OMg0LOL-bSf63kpaSHSXndS5z5rexMdbBYUsLA9e-KXBdQOS-UTo7WTBEMa2R2CapHg6"
    "65xsmtdVMTBQY4uDZlxvb3qCo5ZwKh9kG4LT6_I5IhlJH7aGhyxXFvUK-DWNmoudF8NAco9_h9iaGNj8q2ethFkMLs91kzk2PAcDTW9gb54h4FRWy"
    "uXpoQ\"}]}";

struct NetAdmitFuzzSetup {
    net_server_test::ServerWorld w;
    Arena* keys_arena = ARENA_CREATE(QV_MB(1), QV_KB(64));
    Allocator keys_alloc;
    NetIdentityConfig config = {};
    NetAdmitFuzzSetup() {
        arena_allocator(&keys_alloc, keys_arena);
        net_admit_check(jwks_parse(k_admit_fuzz_jwks, sizeof k_admit_fuzz_jwks - 1, &keys_alloc, &config.keys) == 1);
        config.issuer = {"joe", 3};
        config.audience = {"orvel", 5};
        memset(config.hosts[0], 'a', NET_IDENTITY_HOST_CHARS);
        config.host_count = 1;
        config.now = 1300819000;  // inside the example token's validity
        netcode_server_set_identity_verifier(w.server, &config);
    }
};

static NetAdmitFuzzSetup& admit_fuzz_setup() {
    static NetAdmitFuzzSetup setup;
    return setup;
}

void net_admit_fuzz_use_keys(const char* jwks, u32 length) {
    NetAdmitFuzzSetup& setup = admit_fuzz_setup();
    net_admit_check(jwks_parse(jwks, length, &setup.keys_alloc, &setup.config.keys) == 1);
}

// Input: a flags byte (bit 0: a 9-byte kind-4 message carries the server's own hash), then
// messages, each a u16 little-endian length and its bytes; a message's first byte picks kind 4
// (even) or 5 (odd).
int net_admit_fuzz_one(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 16)) return 0;
    NetcodeServer* s = admit_fuzz_setup().w.server;
    u32 row = net_server_connection_open(s);
    net_admit_check(row != 0xFFFFFFFFu);
    const NetServerConnection* c = &s->connections[row];
    u8 message[1u << 16];
    for (size_t at = 1; at + 2 <= size;) {
        u32 length = data[at] | (u32)data[at + 1] << 8;
        at += 2;
        if (length > size - at) length = (u32)(size - at);
        memcpy(message, data + at, length);
        at += length;
        if (length) message[0] = message[0] & 1 ? 5 : 4;
        if (length == 9 && message[0] == 4 && (data[0] & 1)) {
            for (u32 i = 0; i < 8; i++) message[1 + i] = (u8)(s->registry_hash >> (8 * i));
        }
        u32 reason = net_server_receive(s, row, message, length);
        net_admit_check(reason <= NET_CLOSE_LOGIN);
        net_admit_check(!c->ready || c->hello_seen);
        net_admit_check(!c->ready || (c->identity_known && c->identity_length >= 1 && c->identity_length <= 64));
        net_admit_check(c->name_length <= 128);
        if (reason) break;
    }
    net_server_connection_close(s, row);
    return 0;
}

#ifdef QV_FUZZ_STANDALONE
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return net_admit_fuzz_one(data, size);
}
#endif
