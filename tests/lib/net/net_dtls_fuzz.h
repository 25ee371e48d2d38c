// The DTLS fuzz entries (net_dtls_fuzz.cpp), shared with their mutation test.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

// The first byte picks the reader: 0 the record reader of a connected DTLS 1.3 endpoint, 1 that of
// a connected DTLS 1.2 endpoint, 2 the handshake message reader of a server waiting for its
// ClientHello, 3 a client that has sent its ClientHello and reads the server's datagrams.
int dtls_fuzz_one(const uint8_t* data, size_t size);
// A valid record (mode 0 or 1) for the keys of the fuzzed endpoints, first byte included.
std::string dtls_fuzz_seed_record(uint8_t mode, uint8_t type, const std::string& payload);
