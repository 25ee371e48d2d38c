// Shared helpers of the transport tests: addresses, a byte-pattern datagram and a one-shot receive.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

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
