// Fuzz entry for the outside text and bytes of ICE: the first input byte picks the reader. 0: a STUN
// message (parse, integrity check, stream framing); 1: a candidate line; 2: an address text.
// Whatever the bytes, a parsed message points only inside its input, a framed length never exceeds
// the bytes given, and a line or address that parses writes back to text that parses to the same
// record. The test net_stun_fuzz_test.cpp drives it with seeded mutation loops; linked alone with
// -fsanitize=fuzzer and QV_FUZZ_STANDALONE defined it serves a coverage-guided fuzzer.
#include "net_stun_fuzz.h"

#include <stdlib.h>
#include <string.h>

#include "lib/net/net_ice_candidate.h"
#include "lib/net/net_stun.h"

static void net_stun_fuzz_check(bool ok) {
    if (!ok) abort();
}

static bool net_stun_fuzz_inside(const void* p, u32 n, const u8* base, u32 size) {
    if (!p) return n == 0;
    const u8* b = (const u8*)p;
    return b >= base && b + n <= base + size;
}

int net_stun_fuzz_one(const uint8_t* data, size_t size) {
    if (size < 1 || size > 70000) return 0;
    const u8* body = data + 1;
    u32 n = (u32)size - 1;
    if (data[0] % 3 == 0) {
        StunMessage m;
        if (stun_parse(body, n, &m)) {
            net_stun_fuzz_check(m.length == n && m.bytes == body);
            net_stun_fuzz_check(net_stun_fuzz_inside(m.username.value, m.username.len, body, n));
            net_stun_fuzz_check(net_stun_fuzz_inside(m.realm.value, m.realm.len, body, n));
            net_stun_fuzz_check(net_stun_fuzz_inside(m.nonce.value, m.nonce.len, body, n));
            net_stun_fuzz_check(net_stun_fuzz_inside(m.data, m.data_length, body, n));
            net_stun_fuzz_check(net_stun_fuzz_inside(m.reason.value, m.reason.len, body, n));
            net_stun_fuzz_check(m.unknown_count <= 8);
            if (m.flags & STUN_HAS_MESSAGE_INTEGRITY) net_stun_fuzz_check(m.integrity_offset + 24 <= n);
            stun_check_integrity(&m, "key", 3);
        }
        u32 frame = stun_frame_length(body, n);
        net_stun_fuzz_check(frame == STUN_FRAME_INVALID || frame <= n);
        return 0;
    }
    String text = {(const char*)body, n};
    if (data[0] % 3 == 1) {
        NetIceCandidate c, back;
        net_ice_candidate_is_mdns(text);
        if (!net_ice_candidate_parse(text, &c)) return 0;
        char line[256];
        u32 len = net_ice_candidate_write(&c, line, sizeof line);
        net_stun_fuzz_check(len > 0 && net_ice_candidate_parse(String{line, len}, &back));
        net_stun_fuzz_check(back.type == c.type && back.priority == c.priority &&
                            strcmp(back.foundation, c.foundation) == 0 && os_net_address_eq(&back.address, &c.address));
        if (c.type != NET_ICE_CANDIDATE_HOST) net_stun_fuzz_check(os_net_address_eq(&back.related, &c.related));
        return 0;
    }
    OsNetAddress a, back;
    if (!net_address_parse(text, 1, &a)) return 0;
    char out[64];
    u32 len = net_address_to_text(&a, out, sizeof out);
    net_stun_fuzz_check(len > 0 && len < sizeof out && net_address_parse(String{out, len}, 1, &back));
    net_stun_fuzz_check(os_net_address_eq(&a, &back));
    return 0;
}

#ifdef QV_FUZZ_STANDALONE
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return net_stun_fuzz_one(data, size);
}
#endif
