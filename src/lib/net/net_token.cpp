// net_token.cpp: minting and opening connect tokens, the used-token table.
#include "lib/net/net_token.h"

#include <string.h>

#include "lib/byte_order.h"
#include "lib/crypto/chacha_x25519.h"
#include "lib/crypto/crypto_rng.h"
#include "lib/crypto/crypto_util.h"
#include "lib/memory.h"
#include "lib/net/net_endpoint.h"
#include "os/os_assert.h"

// Mints and opens sealed connect tokens, and remembers which address first used each one. The
// magic, app id and expiry travel readable but authenticated, while the client id, user data and
// secret are encrypted. A token goes through net_connect_token_open first; the result, identified
// by its tag, is then given to net_token_cache_check. The cache is an open-addressed table behind
// one mutex, where expiry 0 marks an unused slot and a passed expiry one that may be reused.
static const u8 NET_TOKEN_MAGIC[4] = {'Q', 'V', 'T', '2'};
constexpr u32 NET_TOKEN_AD = NET_TOKEN_NONCE_AT;                          // magic, app id, expiry
constexpr u32 NET_TOKEN_SEALED = NET_TOKEN_TAG_AT - NET_TOKEN_CLIENT_AT;  // 104 bytes

u32 net_connect_token_mint(const u8 key[32], u64 app_id, u64 client_id, const u8* user_data, u32 user_data_length,
                           u64 expiry_s, CryptoRng* rng, u8 out[NET_TOKEN_SIZE], u8* secret_out) {
    memcpy(out + NET_TOKEN_MAGIC_AT, NET_TOKEN_MAGIC, 4);
    store_le64(out + NET_TOKEN_APP_AT, app_id);
    store_le64(out + NET_TOKEN_EXPIRY_AT, expiry_s);
    // Each token needs a fresh nonce, because repeating one under the same key would break the
    // cipher's protection.
    crypto_rng_fill(rng, out + NET_TOKEN_NONCE_AT, 24);
    store_le64(out + NET_TOKEN_CLIENT_AT, client_id);
    memset(out + NET_TOKEN_USER_AT, 0, NET_TOKEN_USER_DATA);
    // Longer user data is cut to the field size, and shorter data keeps the zeros written above.
    u32 n = user_data_length < NET_TOKEN_USER_DATA ? user_data_length : NET_TOKEN_USER_DATA;
    if (n) memcpy(out + NET_TOKEN_USER_AT, user_data, n);
    crypto_rng_fill(rng, out + NET_TOKEN_SECRET_AT, NET_TOKEN_SECRET);
    // The secret is copied out before sealing, which encrypts the fields in place.
    if (secret_out) memcpy(secret_out, out + NET_TOKEN_SECRET_AT, NET_TOKEN_SECRET);
    xchacha20_poly1305_seal(key, out + NET_TOKEN_NONCE_AT, out, NET_TOKEN_AD, out + NET_TOKEN_CLIENT_AT,
                            NET_TOKEN_SEALED, out + NET_TOKEN_CLIENT_AT, out + NET_TOKEN_TAG_AT);
    return NET_TOKEN_SIZE;
}

u32 net_connect_token_open(const u8 key[32], u64 app_id, const u8* token, u32 length, u64 now_s, NetOpenedToken* out) {
    // The length is tested first so that the fixed offsets used below stay inside the token.
    if (length != NET_TOKEN_SIZE || memcmp(token, NET_TOKEN_MAGIC, 4) != 0 ||
        load_le64(token + NET_TOKEN_APP_AT) != app_id) {
        return NET_CLOSE_REFUSED;
    }
    u8 plain[NET_TOKEN_SEALED];
    if (!xchacha20_poly1305_open(key, token + NET_TOKEN_NONCE_AT, token, NET_TOKEN_AD, token + NET_TOKEN_CLIENT_AT,
                                 NET_TOKEN_SEALED, token + NET_TOKEN_TAG_AT, plain)) {
        crypto_wipe(plain, sizeof plain);
        return NET_CLOSE_REFUSED;
    }
    u64 expiry = load_le64(token + NET_TOKEN_EXPIRY_AT);
    // Expiry is judged only after the seal has verified, so an altered token is refused rather
    // than reported as expired. A token expiring at 1000 is already expired when now_s is 1000.
    if (now_s >= expiry) {
        crypto_wipe(plain, sizeof plain);
        return NET_CLOSE_TOKEN_EXPIRED;
    }
    const u32 base = NET_TOKEN_CLIENT_AT;
    out->client_id = load_le64(plain);
    out->expiry = expiry;
    memcpy(out->user_data, plain + (NET_TOKEN_USER_AT - base), NET_TOKEN_USER_DATA);
    memcpy(out->secret, plain + (NET_TOKEN_SECRET_AT - base), NET_TOKEN_SECRET);
    memcpy(out->tag, token + NET_TOKEN_TAG_AT, 16);
    crypto_wipe(plain, sizeof plain);
    return 0;
}

void net_token_cache_init(NetTokenCache* cache, Allocator* allocator, u32 expected) {
    // 2^31 slots is the largest table a u32 mask can hold.
    QV_ASSERTF(expected <= NET_TOKEN_CACHE_MAX_EXPECTED, "net: a token cache for % tokens (at most %)", expected,
               NET_TOKEN_CACHE_MAX_EXPECTED);
    memset((void*)cache, 0, sizeof *cache);
    // Slots are a power of two so that the mask can wrap an index, and at least twice the expected
    // count: 1000 tokens get 2048 slots.
    u32 slots = 16;
    while (slots < 2ull * expected) slots *= 2;
    cache->allocator = allocator;
    cache->entries =
        (NetTokenCacheEntry*)allocator->alloc(allocator->user, (u64)slots * sizeof(NetTokenCacheEntry), 16, 1);
    cache->mask = slots - 1;
    cache->lock = os_mutex_create();
}

void net_token_cache_free(NetTokenCache* cache) {
    if (cache->entries) cache->allocator->free(cache->allocator->user, cache->entries);
    cache->entries = nullptr;
    if (cache->lock) os_mutex_destroy(cache->lock);
    cache->lock = nullptr;
}

// Keeps the live entries only, each at its first free slot from its start: a fixed-size table that
// sheds expired tokens instead of growing.
static void net_token_cache_rebuild(NetTokenCache* cache, u64 now_s) {
    // The caller must hold the lock. Expired entries are dropped by copying because zeroing them
    // in place would cut probe runs short and hide live entries behind them.
    Allocator* a = cache->allocator;
    u32 slots = cache->mask + 1;
    NetTokenCacheEntry* fresh = (NetTokenCacheEntry*)a->alloc(a->user, (u64)slots * sizeof(NetTokenCacheEntry), 16, 1);
    u32 kept = 0;
    for (u32 i = 0; i < slots; i++) {
        const NetTokenCacheEntry* old = &cache->entries[i];
        if (old->expiry <= now_s) continue;
        u32 at = load_le32(old->tag) & cache->mask;
        while (fresh[at].expiry != 0) at = (at + 1) & cache->mask;
        fresh[at] = *old;
        kept++;
    }
    a->free(a->user, cache->entries);
    cache->entries = fresh;
    cache->used = kept;
}

// Returns 1 for a first use or a repeat from the same peer, and 0 for a different peer or a table
// full of live entries. Lookup and insertion share one lock, so two threads cannot both be first
// with a token.
i32 net_token_cache_check(NetTokenCache* cache, const NetOpenedToken* token, const OsNetAddress* peer, u64 now_s) {
    os_mutex_lock(cache->lock);
    u32 slots = cache->mask + 1;
    // used also counts expired entries that still hold a slot. With 16 slots, the rebuild runs at
    // 13 used, not at 12.
    if ((u64)cache->used * 4 > (u64)slots * 3) net_token_cache_rebuild(cache, now_s);
    u32 at = load_le32(token->tag) & cache->mask;
    NetTokenCacheEntry* dead = nullptr;
    i32 result = -1;
    for (u32 probe = 0; probe < slots && result < 0; probe++, at = (at + 1) & cache->mask) {
        NetTokenCacheEntry* entry = &cache->entries[at];
        if (entry->expiry > now_s) {
            if (crypto_equal(entry->tag, token->tag, 16)) result = os_net_address_eq(&entry->peer, peer);
            continue;
        }
        // The first reusable slot is remembered, but the search goes on past expired ones because
        // the tag may sit further along; only an unused slot proves it absent.
        if (!dead) dead = entry;
        if (entry->expiry == 0) break;
    }
    if (result < 0) {
        result = dead != nullptr;
        if (dead) {
            // An expired slot was counted when it was first filled, so only an unused one raises
            // the count.
            if (dead->expiry == 0) cache->used++;
            memcpy(dead->tag, token->tag, 16);
            dead->expiry = token->expiry;
            dead->peer = *peer;
        }
    }
    os_mutex_unlock(cache->lock);
    return result;
}

void net_token_cache_purge(NetTokenCache* cache, u64 now_s) {
    os_mutex_lock(cache->lock);
    net_token_cache_rebuild(cache, now_s);
    os_mutex_unlock(cache->lock);
}
