// The SHA-1 compression, incremental updates and the final padding.
#include "os/os_sha1.h"

#include <string.h>

#include "lib/byte_order.h"

static inline u32 sha1_rol(u32 x, u32 n) {
    return (x << n) | (x >> (32 - n));
}

// Zeroes through a volatile pointer so the stores survive as dead-store elimination would drop
// a plain memset of memory that is about to go out of scope.
static void sha1_wipe(void* memory, size_t size) {
    volatile u8* v = (volatile u8*)memory;
    for (size_t i = 0; i < size; i++) v[i] = 0;
}

void sha1_init(Sha1Context* ctx) {
    ctx->state[0] = 0x67452301u;
    ctx->state[1] = 0xEFCDAB89u;
    ctx->state[2] = 0x98BADCFEu;
    ctx->state[3] = 0x10325476u;
    ctx->state[4] = 0xC3D2E1F0u;
    ctx->count[0] = 0;
    ctx->count[1] = 0;
    memset(ctx->buffer, 0, sizeof(ctx->buffer));
}

void sha1_transform(Sha1Context* ctx, const u8 block[64]) {
    u32 w[80];
    for (u32 i = 0; i < 16; i++) w[i] = load_be32(block + 4 * i);
    for (u32 i = 16; i < 80; i++) w[i] = sha1_rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);

    u32 a = ctx->state[0], b = ctx->state[1], c = ctx->state[2], d = ctx->state[3], e = ctx->state[4];
    for (u32 i = 0; i < 80; i++) {
        u32 f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999u;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1u;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDCu;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6u;
        }
        u32 t = sha1_rol(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = sha1_rol(b, 30);
        b = a;
        a = t;
    }
    ctx->state[0] += a;
    ctx->state[1] += b;
    ctx->state[2] += c;
    ctx->state[3] += d;
    ctx->state[4] += e;
    // The schedule is the message block in another form; leave none of it on the stack.
    sha1_wipe(w, sizeof(w));
}

void sha1_update(Sha1Context* ctx, const void* data, u32 length) {
    const u8* p = (const u8*)data;
    u32 used = (ctx->count[0] >> 3) & 63;
    u32 low = ctx->count[0] + (length << 3);
    if (low < ctx->count[0]) ctx->count[1]++;
    ctx->count[0] = low;
    ctx->count[1] += length >> 29;

    if (used) {
        u32 take = 64 - used;
        if (length < take) {
            memcpy(ctx->buffer + used, p, length);
            return;
        }
        memcpy(ctx->buffer + used, p, take);
        sha1_transform(ctx, ctx->buffer);
        p += take;
        length -= take;
    }
    while (length >= 64) {
        sha1_transform(ctx, p);
        p += 64;
        length -= 64;
    }
    if (length) memcpy(ctx->buffer, p, length);
}

void sha1_final(u8 out[20], Sha1Context* ctx) {
    u8 bits[8];
    u32 hi = ctx->count[1], lo = ctx->count[0];
    store_be32(bits, hi);
    store_be32(bits + 4, lo);
    static const u8 pad[64] = {0x80};
    u32 used = (lo >> 3) & 63;
    u32 pad_len = used < 56 ? 56 - used : 120 - used;
    sha1_update(ctx, pad, pad_len);
    sha1_update(ctx, bits, 8);
    for (u32 i = 0; i < 5; i++) store_be32(out + 4 * i, ctx->state[i]);
    // The context held message bytes; leave nothing of them behind.
    sha1_wipe(ctx, sizeof(*ctx));
    sha1_wipe(bits, sizeof(bits));
}

void sha1(u8 out[20], const void* data, u32 length) {
    Sha1Context ctx;
    sha1_init(&ctx);
    sha1_update(&ctx, data, length);
    sha1_final(out, &ctx);
}
