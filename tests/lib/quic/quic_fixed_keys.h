// Puts a connection straight into the open state with fixed 1-RTT keys in both directions, as if
// its handshake had produced them: for the fuzz entries and the receive-path benchmark, which feed
// it packets sealed with the same secret. Header-only.
#pragma once

#include "lib/quic/quic_conn.h"

inline void quic_test_open_with_keys(QuicConn* c, const u8 secret[32]) {
    QuicSpace* app = &c->spaces[2];
    quic_keys_derive(&app->rx_keys, QUIC_TLS_AES_128_GCM_SHA256, secret);
    quic_keys_derive(&app->tx_keys, QUIC_TLS_AES_128_GCM_SHA256, secret);
    quic_keys_update(&c->next_rx_keys, &app->rx_keys);
    app->active = 1;
    c->tls.complete = 1;
    c->state = QUIC_CONN_OPEN;
    c->handshake_confirmed = 1;
    quic_params_default(&c->peer_params);
    c->peer_params_applied = 1;
}
