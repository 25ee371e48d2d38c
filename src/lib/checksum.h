// checksum: the engine's non-cryptographic digests: CRC-32 (ISO-HDLC), CRC-32C (Castagnoli), MD5,
// FNV-1a and wyhash. (Byte-order loads and stores are in byte_order.h.)
// Callers: image codecs (PNG chunks), gamepad reports, the network layer, name hashing everywhere.
// Pure functions over caller-owned data and state: any thread, no locks, no system calls. The
// fast CRC paths (carry-less multiply, the SSE4.2 crc32 instruction) are chosen at run time; the
// table paths stay callable directly so the two can be compared. Nothing here is a secure hash.
#pragma once

#include "lib/base.h"

struct Allocator;

// CRC-32, reflected polynomial 0xEDB88320, inverted on entry and exit. `previous` is a finished
// CRC (0 to start), so crc32(crc32(0, a), b) == crc32(0, a followed by b). Null data gives 0.
u32 crc32(u32 previous, const void* data, u64 length);
// Raw register updates (no inversion); all three give the same register.
u32 crc32_update_sliced(u32 reg, const void* data, u64 length);
u32 crc32_update_clmul(u32 reg, const void* data, u64 length);  // only when crc32_has_clmul()
u32 crc32_update_bytes(u32 reg, const void* data, u64 length);
// 1 when this CPU can run the carry-less multiplication path (checked once, then cached).
u32 crc32_has_clmul(void);
// Runs 600 generated cases through both the folding and the sliced update; returns how many
// disagreed (0 when they agree, and also 0 when the CPU has no folding path to compare).
u32 crc32_self_test(Allocator* scratch);

// CRC-32C, reflected polynomial 0x82F63B78, inverted on entry and exit; chains like crc32.
u32 crc32c_checksum(u32 previous, const void* data, u64 length);
// Raw register updates: the SSE4.2 instruction and the one-table fallback.
u32 crc32c_update_hw(u32 reg, const void* data, u64 length);
u32 crc32c_update_bytes(u32 reg, const void* data, u64 length);

struct Md5 {
    u32 state[4];
    u64 count;  // bytes fed
    u8 block[64];
};

void md5_init(Md5* m);
void md5_update(Md5* m, const void* data, u64 length);
void md5_final(Md5* m, u8 out[16]);
void md5(const void* data, u64 length, u8 out[16]);

u32 fnv1a32_cstr(const char* s);
u32 fnv1a32_bytes(const void* data, u64 length);
// FNV-1a 32 continued over the four bytes of value, lowest byte first.
u32 fnv1a32_u32(u32 hash, u32 value);
u64 fnv1a64_cstr(const char* s);
u64 fnv1a64(const void* data, u32 length);
u64 fnv1a64_update(u64 hash, const void* data, u32 length);

// wyhash's default secret (wyhash("abc", 3, 0, wyhash_default_secret) == 0x02A4F1D7CB516C72).
extern const u64 wyhash_default_secret[4];
// wyhash, final version 4, with a caller-chosen secret of four words.
u64 wyhash(const void* data, u64 length, u64 seed, const u64 secret[4]);
u64 wyhash_mix(u64 a, u64 b);
void wyhash_mum(u64* a, u64* b);
