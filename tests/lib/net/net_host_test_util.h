// Shared by the host tests: the description of a host on 127.0.0.1 whose endpoints are signed by
// a certificate manager and take connect tokens of app 0x5156 under a test key.
#pragma once

#include <string.h>

#include "lib/net/net_host.h"
#include "net_test_util.h"

inline void net_test_host_desc(NetHostDesc* d, NetCert* cert, const u8 key[32], u32 max_sessions, u32 slots) {
    *d = {};
    net_endpoint_desc_default(&d->endpoint);
    d->endpoint.cert = cert;
    d->endpoint.token_app_id = 0x5156;
    memcpy(d->endpoint.token_key, key, 32);
    d->endpoint.max_sessions = max_sessions;
    d->endpoint.game_version = 7;
    d->socket.local = net_test_addr("127.0.0.1", 0);
    d->socket.buffer_size = QV_MB(1);
    d->slot_count = slots;
    d->arena_reserve = QV_MB(64);
}
