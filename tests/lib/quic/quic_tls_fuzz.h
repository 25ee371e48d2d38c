// The handshake fuzz entry's fixed world, shared with its mutation test so seeds hold the bytes a
// real peer of that world sends.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "lib/crypto/crypto_rng.h"
#include "lib/quic/quic_tls.h"

void quic_tls_fuzz_config(QuicTlsConfig* c, int server);
void quic_tls_fuzz_rng(CryptoRng* rng, u8 salt);
// A client (rng salt 1) and a server (salt 2) of that world; rngs must outlive them.
void quic_tls_fuzz_pair(QuicTls* client, QuicTls* server, CryptoRng rngs[2], Allocator* allocator);
int quic_tls_fuzz_one(const uint8_t* data, size_t size);
