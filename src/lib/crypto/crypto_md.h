// crypto_md.h: the parts that SHA-1 and SHA-256 (and their HMACs) share: buffering input into
// 64-byte blocks, the final padding with the 64-bit big-endian bit length, and HMAC's pad blocks.
// Called only by the hash modules of the crypto unit; any thread, on caller-owned state.
#pragma once

#include "lib/base.h"

// Compresses count whole 64-byte blocks into the hash state behind user.
typedef void (*MdCompress)(void* user, const u8* blocks, u64 count);

// Feeds len bytes: fills the partial block first, compresses whole blocks straight from data, and
// keeps the rest in block. Any split of the input gives the same state.
void md64_update(u8 block[64], u32* buffered, u64* length, const void* data, u64 len, MdCompress compress, void* user);
// 0x80, zeros, the bit length big-endian in bytes 56..63 (a second block when more than 55 bytes
// are buffered), compressed.
void md64_finish(u8 block[64], u32 buffered, u64 length, MdCompress compress, void* user);

// The HMAC pad blocks for a 64-byte-block hash: the key (hashed with hash when over 64 bytes)
// zero-filled, XOR 0x36 (inner) and 0x5C (outer). The caller wipes both pads.
void hmac_pads64(const void* key, u32 key_len, void (*hash)(const void* data, u64 len, u8* digest), u8 inner[64],
                 u8 outer[64]);
