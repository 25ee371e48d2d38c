// Shared helpers of the transport tests: addresses, a byte-pattern datagram, a one-shot receive and
// the seeded mutation rounds that drive the fuzz entries.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "../data/fuzz_mutate.h"
#include "lib/net/net_socket.h"

inline OsNetAddress net_test_addr(const char* ip, u16 port) {
    OsNetAddress a;
    EXPECT_TRUE(os_net_address_parse(ip, port, &a));
    return a;
}

inline u32 net_test_send(NetSocket* s, const OsNetAddress& to, const void* data, u32 length, u32 segment = 0) {
    NetDatagram d = {};
    d.peer = to;
    d.data = (u8*)data;
    d.length = length;
    d.capacity = length;
    d.segment_size = segment;
    return s->send(s->context, &d, 1);
}

// One datagram into buf; its length, or -1 when none was waiting.
inline i32 net_test_recv(NetSocket* s, u8* buf, u32 capacity, OsNetAddress* from) {
    NetDatagram d = {};
    d.data = buf;
    d.capacity = capacity;
    if (!s->recv(s->context, &d, 1)) return -1;
    if (from) *from = d.peer;
    return (i32)d.length;
}

// Each seed whole, then `rounds` mutations of it (back to the seed now and then), through a fuzz
// entry whose first byte picks a mode: the mode byte is kept.
inline void net_fuzz_rounds(int (*entry)(const uint8_t*, size_t), const std::vector<std::string>& seeds,
                            const char* alphabet, u32 alphabet_len, u64 rng_seed, u32 rounds, size_t max_size) {
    Pcg32 g;
    pcg32_seed(&g, rng_seed, 3);
    for (const std::string& seed : seeds) {
        ASSERT_EQ(entry((const uint8_t*)seed.data(), seed.size()), 0);
        std::string body = seed;
        for (u32 i = 0; i < rounds; i++) {
            fuzz_mutate(&body, &g, alphabet, alphabet_len, max_size);
            if (body.empty() || pcg32_range_u32(&g, 0, 40) == 0) body = seed;
            body[0] = seed[0];
            entry((const uint8_t*)body.data(), body.size());
        }
    }
}
