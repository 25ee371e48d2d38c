// os_sha1: the SHA-1 message digest (FIPS 180-1), incremental and one-shot.
// Callers: the WebSocket accept value (lib/ws_frame) for the client and the server side, and the
// cryptography unit. Pure code over caller-owned contexts: any thread, no locks, no allocation,
// no system calls. SHA-1 is broken for collision resistance; use it only where a protocol fixes it.
#pragma once

#include "lib/base.h"

struct Sha1Context {
    u32 state[5];
    u32 count[2];  // message length in bits, low word first
    u8 buffer[64];
};

void sha1_init(Sha1Context* ctx);
void sha1_update(Sha1Context* ctx, const void* data, u32 length);
// Writes the digest (the five state words big-endian) and zeroes the whole context.
void sha1_final(u8 out[20], Sha1Context* ctx);
void sha1(u8 out[20], const void* data, u32 length);
// The compression function over one 64-byte block.
void sha1_transform(Sha1Context* ctx, const u8 block[64]);
