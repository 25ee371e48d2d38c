// The connection fuzz entries' fixed world, shared with their mutation tests so seeds can be sealed
// with the same keys the fuzzed server opens with.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "lib/quic/quic_conn.h"

int quic_params_fuzz_one(const uint8_t* data, size_t size);
int quic_datagram_fuzz_one(const uint8_t* data, size_t size);
int quic_server_fuzz_one(const uint8_t* data, size_t size);
// The fuzzed server of a mode (1 Initial, 2 open with fixed 1-RTT keys), from a seeded rng.
QuicConn* quic_conn_fuzz_server(u32 mode, CryptoRng* rng);
// A client packet of the mode carrying `frames`, sealed with the world's keys; its length.
u32 quic_conn_fuzz_seal(u32 mode, const QuicCid* server_cid, const u8* frames, u32 len, u8* out, u32 cap);
