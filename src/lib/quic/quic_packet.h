// quic_packet.h: the TLS 1.3 key schedule behind QUIC's packet keys (SHA-256 only, no pre-shared
// keys): HKDF-Expand-Label for "tls13 " and the real-time transports' "dtls13", Derive-Secret,
// the secret chain, Finished values, the transcript and its HelloRetryRequest rewrite, and the
// storing and keylog reporting of traffic secrets in QuicTls.
// Callers: the handshake (quic_tls), QUIC packet protection, the transports' DTLS 1.3.
// Threads: the thread that owns the QuicTls; the keylog callback runs inside the step that made
// the secret. Pure derivations may run on any thread.
// Never: allocates, or leaves a temporary key, block or secret copy unwiped when it returns.
#pragma once

#include "lib/base.h"
#include "lib/quic/quic_tls.h"

// Writes out_len bytes. prefix is exactly 6 characters, labels at most 249, contexts at most 255,
// out_len at most 8160: every caller passes constants, so a broken bound asserts.
void quic_hkdf_expand_label(const char* prefix, const u8 secret[32], const char* label, const u8* context,
                            u32 context_len, u8* out, u32 out_len);
void quic_tls_expand_label(const u8 secret[32], const char* label, const u8* context, u32 context_len, u8* out,
                           u32 out_len);
void quic_tls_derive_secret(const u8 secret[32], const char* label, const u8 hash[32], u8 out[32]);
// HKDF-Extract with the "derived" expansion of `secret` as salt.
void quic_tls_extract_derived(const u8 secret[32], const u8* ikm, u32 ikm_len, u8 out[32]);
void quic_tls_handshake_secret(const u8* shared, u32 shared_len, u8 out[32]);
void quic_tls_master_secret(const u8 handshake_secret[32], u8 out[32]);
void quic_tls_finished_mac(const u8 base_secret[32], const u8 hash[32], u8 out[32]);

// SHA-256 of the transcript so far; the running hash continues.
void quic_tls_transcript_hash(const QuicTls* tls, u8 out[32]);
// Replaces the transcript by message_hash (254) of its hash, for a HelloRetryRequest.
void quic_tls_transcript_hrr(QuicTls* tls);
// The transcript must hold the ServerHello; shared is 32 bytes, or 64 for the hybrid group.
void quic_tls_handshake_secrets(QuicTls* tls, const u8* shared, u32 shared_len);
// The transcript must hold the server Finished.
void quic_tls_application_secrets(QuicTls* tls);
// Stores a traffic secret of level 1 or 2 in a direction, sets its bit and reports it.
void quic_tls_set_secret(QuicTls* tls, u32 level, int own, const u8 secret[32]);
