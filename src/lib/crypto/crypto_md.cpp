// Block buffering, final padding and HMAC pad blocks shared by the SHA-1 and SHA-256 modules.
#include "lib/crypto/crypto_md.h"

#include <string.h>

#include "lib/crypto/crypto_util.h"

void md64_update(u8 block[64], u32* buffered, u64* length, const void* data, u64 len, MdCompress compress, void* user) {
    if (len == 0) return;
    const u8* p = (const u8*)data;
    *length += len;
    if (*buffered) {
        u64 n = 64 - *buffered;
        if (n > len) n = len;
        memcpy(block + *buffered, p, n);
        *buffered += (u32)n;
        if (*buffered < 64) return;
        // A full block is compressed at once, so buffered stays below 64 between calls and
        // md64_finish has room for the 0x80 byte.
        compress(user, block, 1);
        *buffered = 0;
        p += n;
        len -= n;
    }
    // With 10 bytes buffered and 150 fed, 54 complete the block, 64 of the remaining 96 are
    // compressed straight from data and 32 are kept.
    if (len >= 64) {
        compress(user, p, len / 64);
        p += len & ~(u64)63;
        len &= 63;
    }
    if (len) {
        memcpy(block, p, len);
        *buffered = (u32)len;
    }
}

void md64_finish(u8 block[64], u32 buffered, u64 length, MdCompress compress, void* user) {
    u32 n = buffered;
    block[n++] = 0x80;
    // n already counts the 0x80: 55 buffered bytes give 56 and leave bytes 56..63 for the length,
    // while 56 give 57 and need another block.
    if (n > 56) {
        memset(block + n, 0, 64 - n);
        compress(user, block, 1);
        n = 0;
    }
    memset(block + n, 0, 56 - n);
    store_be64(block + 56, length * 8);
    compress(user, block, 1);
}

void hmac_pads64(const void* key, u32 key_len, void (*hash)(const void* data, u64 len, u8* digest), u8 inner[64],
                 u8 outer[64]) {
    // The initial zeros are the padding for a short key; an empty key leaves the whole block zero.
    u8 key_block[64] = {0};
    if (key_len > 64)
        hash(key, key_len, key_block);
    else if (key_len)
        memcpy(key_block, key, key_len);
    for (int i = 0; i < 64; i++) {
        inner[i] = key_block[i] ^ 0x36;
        outer[i] = key_block[i] ^ 0x5C;
    }
    crypto_wipe(key_block, sizeof(key_block));
}
