// net_token.h: connect tokens, 164 bytes a holder of the server's token key mints for a client
// (magic "QVT2", application id and expiry in clear; client id, user data and a 32-byte secret
// sealed with XChaCha20-Poly1305), and the used-token table that keeps one token from admitting
// two different peers.
// Callers: the session protocol's HELLO checks (open, cache check) and whatever mints tokens for
// clients (a matchmaker or a test).
// Threads: mint and open keep no state; a NetTokenCache may be shared by several endpoints (its own
// lock covers every call).
// Never: logs tokens or secrets, tells apart why a token is invalid (one answer: refused), or
// leaves opened plaintext in memory.
#pragma once

#include "lib/base.h"
#include "os/os_memory.h"
#include "os/os_net.h"

struct Allocator;
struct CryptoRng;

constexpr u32 NET_TOKEN_SIZE = 164;
constexpr u32 NET_TOKEN_USER_DATA = 64;
constexpr u32 NET_TOKEN_SECRET = 32;

// Byte layout of a token (integers little-endian).
enum {
    NET_TOKEN_MAGIC_AT = 0,
    NET_TOKEN_APP_AT = 4,
    NET_TOKEN_EXPIRY_AT = 12,
    NET_TOKEN_NONCE_AT = 20,
    NET_TOKEN_CLIENT_AT = 44,
    NET_TOKEN_USER_AT = 52,
    NET_TOKEN_SECRET_AT = 116,
    NET_TOKEN_TAG_AT = 148,
};

struct NetOpenedToken {
    u64 client_id;
    u64 expiry;
    u8 user_data[NET_TOKEN_USER_DATA];
    u8 secret[NET_TOKEN_SECRET];
    u8 tag[16];  // names the token in the used-token table
};

struct NetTokenCacheEntry {
    u8 tag[16];
    u64 expiry;  // seconds; 0 = empty
    OsNetAddress peer;
};

struct NetTokenCache {
    OsMutex lock;
    NetTokenCacheEntry* entries;
    u32 mask;  // slots - 1
    u32 used;  // entries filled since the last rebuild
    Allocator* allocator;
};

// Returns NET_TOKEN_SIZE. Only the first 64 bytes of user data are sealed; secret may be null.
u32 net_connect_token_mint(const u8 key[32], u64 app_id, u64 client_id, const u8* user_data, u32 user_data_length,
                           u64 expiry_s, CryptoRng* rng, u8 out[NET_TOKEN_SIZE], u8* secret_out);
// 0 valid; NET_CLOSE_REFUSED (258) malformed, foreign or forged; NET_CLOSE_TOKEN_EXPIRED (259) once
// now_s reaches its expiry (told only after the token proved authentic).
u32 net_connect_token_open(const u8 key[32], u64 app_id, const u8* token, u32 length, u64 now_s, NetOpenedToken* out);

constexpr u32 NET_TOKEN_CACHE_MAX_EXPECTED = 1u << 30;

// Room for expected tokens at half load; an expected count above NET_TOKEN_CACHE_MAX_EXPECTED asserts.
void net_token_cache_init(NetTokenCache* cache, Allocator* allocator, u32 expected);
void net_token_cache_free(NetTokenCache* cache);
// 1 admits (a fresh token, or the same token again from the same address), 0 refuses.
i32 net_token_cache_check(NetTokenCache* cache, const NetOpenedToken* token, const OsNetAddress* peer, u64 now_s);
// Drops expired entries.
void net_token_cache_purge(NetTokenCache* cache, u64 now_s);
