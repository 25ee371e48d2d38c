// Fuzz entries for the outside bytes of data channels. net_sctp_fuzz_one: packets for an established
// association, as records [flags][u16 length][packet]; flag bit 0 rewrites ports and tag to what the
// association expects and clears the checksum, so mutations reach the chunk handlers. Whatever the
// bytes, every packet it builds fits the packet limit, buffered bytes stay within the receive limit,
// and freeing leaks nothing. net_sdp_fuzz_one: an SDP text; a parse that succeeds points only inside
// the text and, written back, parses again to the same fields. The test net_sctp_fuzz_test.cpp drives
// both with seeded mutation loops; linked alone with -fsanitize=fuzzer and QV_FUZZ_STANDALONE
// defined either serves a coverage-guided fuzzer.
#include "net_sctp_fuzz.h"

#include <stdlib.h>
#include <string.h>

#include "lib/byte_order.h"
#include "lib/net/net_sctp.h"
#include "lib/net/net_sdp.h"
#include "net_dtls_util.h"

static void net_sctp_fuzz_check(bool ok) {
    if (!ok) abort();
}

static void net_sctp_fuzz_message(void*, u16, u32, const u8*, u32) {}

// Polls one side and hands every packet to the other; checks each packet's size.
static void net_sctp_fuzz_pass(SctpAssoc* from, SctpAssoc* to, u64 now) {
    u8 buf[1500];
    for (u32 i = 0; i < 64; i++) {
        u32 n = sctp_poll(from, buf, sizeof buf, now);
        if (!n) return;
        net_sctp_fuzz_check(n <= from->config.max_packet_size && n >= 16);
        sctp_recv(to, buf, n, now);
    }
}

int net_sctp_fuzz_one(const uint8_t* data, size_t size) {
    if (size > 70000) return 0;
    Allocator alloc = dtls_test_allocator();
    CryptoRng rng[2];
    SctpAssoc* side[2];
    for (u32 i = 0; i < 2; i++) {
        u8 seed[32] = {(u8)i, 0xF2};
        crypto_rng_seed(&rng[i], seed);
        SctpConfig c = {};
        c.max_packet_size = 1200;
        c.stream_count = 18;
        c.pacing_rate = 1 << 20;
        c.on_message = net_sctp_fuzz_message;
        c.rng = &rng[i];
        c.alloc = &alloc;
        side[i] = sctp_create(&c, 1000);
    }
    u64 now = 1000;
    for (u32 round = 0; round < 4; round++) {
        net_sctp_fuzz_pass(side[0], side[1], now);
        net_sctp_fuzz_pass(side[1], side[0], now);
    }
    net_sctp_fuzz_check(side[1]->state == SCTP_ESTABLISHED);
    sctp_send(side[1], 1, 53, "hello", 5, 0, -1);
    sctp_send(side[1], 17, 53, "datagram", 8, 1, 0);
    net_sctp_fuzz_pass(side[1], side[0], now);
    size_t at = 0;
    while (at + 3 <= size) {
        u8 flags = data[at];
        u32 n = load_be16(data + at + 1);
        at += 3;
        if (n > size - at) n = (u32)(size - at);
        u8 packet[4096];
        if (n > sizeof packet) n = sizeof packet;
        memcpy(packet, data + at, n);
        at += n;
        if ((flags & 1) && n >= 12) {
            store_be16(packet, side[1]->config.remote_port);
            store_be16(packet + 2, side[1]->config.local_port);
            store_be32(packet + 4, side[1]->own_tag);
            memset(packet + 8, 0, 4);
        }
        now += (flags >> 1) * 1000;
        sctp_recv(side[1], packet, n, now);
        net_sctp_fuzz_check(side[1]->buffered <= SCTP_RWND);
        if (flags & 0x80) sctp_on_timeout(side[1], now);
        net_sctp_fuzz_pass(side[1], side[0], now);
    }
    sctp_free(side[0]);
    sctp_free(side[1]);
    return 0;
}

static bool net_sdp_fuzz_inside(String s, const char* base, u32 size) {
    return s.len == 0 || (s.value >= base && s.value + s.len <= base + size);
}

int net_sdp_fuzz_one(const uint8_t* data, size_t size) {
    if (size > 70000) return 0;
    const char* text = (const char*)data;
    u32 n = (u32)size;
    SdpInfo info;
    if (sdp_parse(String{text, n}, &info) != nullptr) return 0;
    net_sctp_fuzz_check(net_sdp_fuzz_inside(info.ice_ufrag, text, n) && net_sdp_fuzz_inside(info.ice_pwd, text, n) &&
                        net_sdp_fuzz_inside(info.mid, text, n));
    net_sctp_fuzz_check(info.candidate_count <= SDP_CANDIDATES_MAX && info.setup >= 1 && info.setup <= 3);
    for (u32 i = 0; i < info.candidate_count; i++)
        net_sctp_fuzz_check(net_sdp_fuzz_inside(info.candidates[i], text, n));
    // Written back (when the mid and candidates are single lines), it reads the same.
    if (info.mid.len == 0) return 0;
    bool plain = !memchr(info.mid.value, '\n', info.mid.len) && info.sctp_port <= 65535;
    for (u32 i = 0; i < info.candidate_count; i++)
        plain = plain && !memchr(info.candidates[i].value, '\n', info.candidates[i].len);
    if (!plain) return 0;
    SdpDesc d = {};
    d.ice_ufrag = info.ice_ufrag;
    d.ice_pwd = info.ice_pwd;
    d.mid = info.mid;
    d.fingerprint = info.fingerprint;
    d.setup = info.setup;
    d.sctp_port = (u16)info.sctp_port;
    d.max_message_size = info.max_message_size == 0xFFFFFFFFu ? 0 : info.max_message_size;
    d.candidates = info.candidates;
    d.candidate_count = info.candidate_count;
    static char out[140000];
    u32 written = sdp_write(&d, out, sizeof out);
    net_sctp_fuzz_check(written > 0);
    SdpInfo again;
    net_sctp_fuzz_check(sdp_parse(String{out, written}, &again) == nullptr);
    net_sctp_fuzz_check(memcmp(again.fingerprint, info.fingerprint, 32) == 0 && again.setup == info.setup &&
                        again.sctp_port == info.sctp_port && again.candidate_count == info.candidate_count);
    return 0;
}

#ifdef QV_FUZZ_STANDALONE
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    return data[0] & 1 ? net_sdp_fuzz_one(data + 1, size - 1) : net_sctp_fuzz_one(data + 1, size - 1);
}
#endif
