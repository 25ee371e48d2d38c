// byte_order.h: the engine's one set of byte-order helpers: 16-, 32- and 64-bit loads and stores
// in little-endian (least significant byte first) and big-endian (most significant byte first)
// order, on pointers of any alignment. File formats, wire protocols, hashes and ciphers all use
// these.
// Callers: every reader and writer of bytes with a fixed order.
// Threads: pure functions.
// Never: depends on the pointer's alignment or reads past the value's bytes.
#pragma once

#include "lib/base.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the byte-order helpers assume a little-endian host");

static inline u16 load_le16(const void* p) {
    u16 v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}
static inline u32 load_le32(const void* p) {
    u32 v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}
static inline u64 load_le64(const void* p) {
    u64 v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}
static inline u16 load_be16(const void* p) {
    return __builtin_bswap16(load_le16(p));
}
static inline u32 load_be32(const void* p) {
    return __builtin_bswap32(load_le32(p));
}
static inline u64 load_be64(const void* p) {
    return __builtin_bswap64(load_le64(p));
}

static inline void store_le16(void* p, u16 v) {
    __builtin_memcpy(p, &v, sizeof v);
}
static inline void store_le32(void* p, u32 v) {
    __builtin_memcpy(p, &v, sizeof v);
}
static inline void store_le64(void* p, u64 v) {
    __builtin_memcpy(p, &v, sizeof v);
}
static inline void store_be16(void* p, u16 v) {
    store_le16(p, __builtin_bswap16(v));
}
static inline void store_be32(void* p, u32 v) {
    store_le32(p, __builtin_bswap32(v));
}
static inline void store_be64(void* p, u64 v) {
    store_le64(p, __builtin_bswap64(v));
}

// The core runtime's names for the 32-bit forms.
static inline u32 load_u32_le(const void* p) {
    return load_le32(p);
}
static inline void store_u32_le(void* p, u32 v) {
    store_le32(p, v);
}
static inline u32 load_u32_be(const void* p) {
    return load_be32(p);
}
