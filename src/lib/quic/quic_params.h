// quic_params.h: QUIC transport parameters (the RFC 9000 set plus max_datagram_frame_size,
// min_ack_delay and enable_timestamp) encoded for and parsed from the TLS handshake's
// quic_transport_parameters extension, and the address-validation tokens a server puts in Retry
// packets and checks in the Initials that follow.
// Callers: the connection (its own parameters at creation, the peer's after each CRYPTO
// delivery), the QUIC server (tokens).
// Threads: the caller's; nothing here keeps state.
// Errors: the parser returns 0 for any invalid block (the connection then closes with
// TRANSPORT_PARAMETER_ERROR); a token that does not open, is for another address or is older
// than 10 s is simply not valid.
// Never: allocates; keeps a token key or plaintext on the stack after returning.
#pragma once

#include "lib/base.h"
#include "lib/crypto/aes.h"
#include "lib/crypto/crypto_rng.h"
#include "lib/quic/quic_frame.h"
#include "os/os_net.h"

struct QuicTransportParams {
    QuicCid original_dcid;
    QuicCid initial_scid;
    QuicCid retry_scid;
    u8 reset_token[16];
    u64 max_idle_timeout;  // ms
    u64 max_udp_payload_size;
    u64 initial_max_data;
    u64 initial_max_stream_data_bidi_local;
    u64 initial_max_stream_data_bidi_remote;
    u64 initial_max_stream_data_uni;
    u64 initial_max_streams_bidi;
    u64 initial_max_streams_uni;
    u64 ack_delay_exponent;
    u64 max_ack_delay;  // ms
    u64 active_connection_id_limit;
    u64 max_datagram_frame_size;
    u64 min_ack_delay;  // us
    u64 enable_timestamp;
    u32 has_original_dcid, has_initial_scid, has_retry_scid, has_reset_token, has_min_ack_delay;
    u32 disable_active_migration;
    u32 has_preferred_address;
    u8 pref_v4_addr[4];
    u16 pref_v4_port;
    u8 pref_v6_addr[16];
    u16 pref_v6_port;
    QuicCid pref_cid;
    u8 pref_reset_token[16];
};

constexpr u32 QUIC_PARAMS_MAX = 512;  // encoded size this side ever offers
constexpr u32 QUIC_TOKEN_MIN = 29, QUIC_TOKEN_MAX = 92;
constexpr u64 QUIC_TOKEN_LIFETIME = 10000000;  // us

void quic_params_default(QuicTransportParams* params);
// Bytes written, 0 when they do not fit in capacity.
u32 quic_params_encode(const QuicTransportParams* params, int is_server, u8* buffer, u32 capacity);
// 1 valid, 0 invalid. parser_is_client: the block came from a server.
int quic_params_parse(const u8* bytes, u32 length, int parser_is_client, QuicTransportParams* out);

// Address-validation tokens under the server's AES-GCM token key: L + 57 bytes for an id of L.
u32 quic_token_seal(const AesGcm* key, CryptoRng* rng, const OsNetAddress* source, const QuicCid* odcid, u64 now,
                    u8* out);
// 1 when the token opens, is for this address and is at most 10 s old (and not from the future);
// the first destination id it carries goes to odcid_out. `expired` (may be null) is set to 1 for
// a token that is genuine and for this address but too old: the server answers it as if there
// were no token.
int quic_token_open(const AesGcm* key, const u8* token, u32 length, const OsNetAddress* source, u64 now,
                    QuicCid* odcid_out, int* expired = nullptr);
