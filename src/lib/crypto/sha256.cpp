// SHA-256: the portable compression and the one on the x86 SHA extensions.
#include "lib/crypto/sha256.h"

#include <immintrin.h>
#include <string.h>

#include "lib/crypto/crypto_md.h"
#include "lib/crypto/crypto_util.h"

// Each digest runs from init through any number of updates to final. Update and final leave
// buffering and padding to the md64 helpers, which get sha256_compress as a callback; it leads to
// sha256_blocks, where the context's feature bits pick a path on every call. Both paths turn the
// same eight host-order state words into the same result, so a context's state does not depend on
// the path taken. They share this table, whose alignment the vector rounds rely on, since they
// read it with aligned 16-byte loads.
alignas(64) static const u32 sha256_k[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

static const u32 sha256_initial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                      0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// n must be 1 to 31, since 0 would shift a 32-bit value by 32, which is undefined. The callers
// here pass constants from 2 to 25.
static inline u32 rotr32(u32 x, int n) {
    return (x >> n) | (x << (32 - n));
}

// A count of 0 leaves the state as it was. All sums wrap modulo 2^32 through unsigned arithmetic,
// as the algorithm requires.
void sha256_blocks_portable(u32 state[8], const u8* blocks, u64 count) {
    u32 w[64];
    for (u64 blk = 0; blk < count; blk++, blocks += 64) {
        for (int i = 0; i < 16; i++) w[i] = load_be32(blocks + 4 * i);
        // Each new word depends on four earlier ones, so the schedule fills in rising order: w[16]
        // comes from w[0], w[1], w[9] and w[14].
        for (int i = 16; i < 64; i++) {
            u32 s0 = rotr32(w[i - 15], 7) ^ rotr32(w[i - 15], 18) ^ (w[i - 15] >> 3);
            u32 s1 = rotr32(w[i - 2], 17) ^ rotr32(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        u32 a = state[0], b = state[1], c = state[2], d = state[3];
        u32 e = state[4], f = state[5], g = state[6], h = state[7];
        for (int i = 0; i < 64; i++) {
            // The expression on e, f, g takes each bit from f where e has a 1 and from g where it
            // has a 0.
            u32 t1 = h + (rotr32(e, 6) ^ rotr32(e, 11) ^ rotr32(e, 25)) + ((e & f) ^ (~e & g)) + sha256_k[i] + w[i];
            // The expression on a, b, c is a bitwise majority: bits 1, 1, 0 give 1 ^ 0 ^ 0 = 1,
            // and bits 1, 0, 0 give 0.
            u32 t2 = (rotr32(a, 2) ^ rotr32(a, 13) ^ rotr32(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            // The words move down from h to a so that each is copied before it is overwritten; e
            // must take the old d before d becomes c.
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        // Adding the block's input state to the round output gives the state that the next block
        // starts from.
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
    // The schedule begins with the message words themselves, so it is wiped. Once after the loop
    // is enough, because each block overwrites all 64 entries.
    crypto_wipe(w, sizeof(w));
}

// Four rounds of the state (s0, s1) on message vector m (already holding w[i..i+3]) with
// constants k[i..i+3].
#define SHA256_ROUNDS4_ON(s0, s1, m, i)                                              \
    do {                                                                             \
        __m128i wk = _mm_add_epi32(m, _mm_load_si128((const __m128i*)&sha256_k[i])); \
        s1 = _mm_sha256rnds2_epu32(s1, s0, wk);                                      \
        wk = _mm_shuffle_epi32(wk, 0x0E);                                            \
        s0 = _mm_sha256rnds2_epu32(s0, s1, wk);                                      \
    } while (0)
// Uses the caller's own variables s0 and s1. i must be a multiple of 4 to keep the constant load
// on a 16-byte boundary. One round instruction does two rounds with the low two words of wk, so
// the shuffle brings the high two down for the second. Two rounds turn the old (a b e f) into the
// new (c d g h), which is why the two registers are written in turn and are back in their roles
// after four rounds.
#define SHA256_ROUNDS4(m, i) SHA256_ROUNDS4_ON(s0, s1, m, i)

// Next message vector: m0 = msg2(msg1(m0, m1) + alignr(m3, m2, 4), m3) gives w[i+16..i+19].
#define SHA256_SCHEDULE(m0, m1, m2, m3)                     \
    do {                                                    \
        m0 = _mm_sha256msg1_epu32(m0, m1);                  \
        m0 = _mm_add_epi32(m0, _mm_alignr_epi8(m3, m2, 4)); \
        m0 = _mm_sha256msg2_epu32(m0, m3);                  \
    } while (0)

// The state words a..h as the round instruction wants them, (a b e f) and (c d g h) highest
// word first, and back.
#define SHA256_STATE_LOAD(state, s0, s1)                                           \
    do {                                                                           \
        __m128i abcd = _mm_loadu_si128((const __m128i*)&(state)[0]); /* d c b a */ \
        __m128i efgh = _mm_loadu_si128((const __m128i*)&(state)[4]); /* h g f e */ \
        abcd = _mm_shuffle_epi32(abcd, 0xB1);                        /* c d a b */ \
        efgh = _mm_shuffle_epi32(efgh, 0x1B);                        /* e f g h */ \
        s0 = _mm_alignr_epi8(abcd, efgh, 8);                         /* a b e f */ \
        s1 = _mm_blend_epi16(efgh, abcd, 0xF0);                      /* c d g h */ \
    } while (0)
// Reverses the load: the shuffles give (f e b a) and (d c h g), highest word first. The blend then
// joins d c with b a, and the alignr joins h g with f e, so memory again holds a to h in rising
// order.
#define SHA256_STATE_STORE(state, s0, s1)                                           \
    do {                                                                            \
        __m128i feba = _mm_shuffle_epi32(s0, 0x1B);                                 \
        __m128i dchg = _mm_shuffle_epi32(s1, 0xB1);                                 \
        _mm_storeu_si128((__m128i*)&(state)[0], _mm_blend_epi16(feba, dchg, 0xF0)); \
        _mm_storeu_si128((__m128i*)&(state)[4], _mm_alignr_epi8(dchg, feba, 8));    \
    } while (0)

__attribute__((target("sha,ssse3,sse4.1"))) void sha256_blocks_shani(u32 state[8], const u8* blocks, u64 count) {
    // Reverses the bytes within each 32-bit word, as message words are big-endian: bytes 61 62 63
    // 80 become the word 0x61626380.
    const __m128i bswap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i s0, s1;
    // The state stays in the round instruction's order across all blocks and is converted just
    // once at each end.
    SHA256_STATE_LOAD(state, s0, s1);
    for (u64 blk = 0; blk < count; blk++, blocks += 64) {
        const __m128i save0 = s0, save1 = s1;
        __m128i m0 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i*)(blocks + 0)), bswap);
        __m128i m1 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i*)(blocks + 16)), bswap);
        __m128i m2 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i*)(blocks + 32)), bswap);
        __m128i m3 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i*)(blocks + 48)), bswap);
        SHA256_ROUNDS4(m0, 0);
        SHA256_ROUNDS4(m1, 4);
        SHA256_ROUNDS4(m2, 8);
        SHA256_ROUNDS4(m3, 12);
        // m0 to m3 form a ring of the latest 16 schedule words, and each step replaces the oldest
        // four. At i = 16, m0 goes from w[0..3] to w[16..19], and m1 then needs that new m0 to
        // make w[20..23], so the steps cannot be reordered. The alignr in the first step supplies
        // w[9..12], the words seven places back.
        for (int i = 16; i < 64; i += 16) {
            SHA256_SCHEDULE(m0, m1, m2, m3);
            SHA256_ROUNDS4(m0, i);
            SHA256_SCHEDULE(m1, m2, m3, m0);
            SHA256_ROUNDS4(m1, i + 4);
            SHA256_SCHEDULE(m2, m3, m0, m1);
            SHA256_ROUNDS4(m2, i + 8);
            SHA256_SCHEDULE(m3, m0, m1, m2);
            SHA256_ROUNDS4(m3, i + 12);
        }
        s0 = _mm_add_epi32(s0, save0);
        s1 = _mm_add_epi32(s1, save1);
    }
    SHA256_STATE_STORE(state, s0, s1);
}

// Two messages a block at a time, their rounds interleaved: each round instruction waits on the
// one before it in its own message, and the other message's rounds fill that wait, so two
// streams cost little more than one.
__attribute__((target("sha,ssse3,sse4.1"))) void sha256_blocks_shani_x2(u32 state_a[8], const u8* a, u32 state_b[8],
                                                                        const u8* b, u64 count) {
    const __m128i bswap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i a0, a1, b0, b1;
    SHA256_STATE_LOAD(state_a, a0, a1);
    SHA256_STATE_LOAD(state_b, b0, b1);
    for (u64 blk = 0; blk < count; blk++, a += 64, b += 64) {
        // Each message keeps its own saved state and its own ring of four vectors; nothing passes
        // between the two, so the result equals two separate runs.
        const __m128i save_a0 = a0, save_a1 = a1, save_b0 = b0, save_b1 = b1;
        __m128i ma0 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i*)(a + 0)), bswap);
        __m128i mb0 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i*)(b + 0)), bswap);
        __m128i ma1 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i*)(a + 16)), bswap);
        __m128i mb1 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i*)(b + 16)), bswap);
        __m128i ma2 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i*)(a + 32)), bswap);
        __m128i mb2 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i*)(b + 32)), bswap);
        __m128i ma3 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i*)(a + 48)), bswap);
        __m128i mb3 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i*)(b + 48)), bswap);
        SHA256_ROUNDS4_ON(a0, a1, ma0, 0);
        SHA256_ROUNDS4_ON(b0, b1, mb0, 0);
        SHA256_ROUNDS4_ON(a0, a1, ma1, 4);
        SHA256_ROUNDS4_ON(b0, b1, mb1, 4);
        SHA256_ROUNDS4_ON(a0, a1, ma2, 8);
        SHA256_ROUNDS4_ON(b0, b1, mb2, 8);
        SHA256_ROUNDS4_ON(a0, a1, ma3, 12);
        SHA256_ROUNDS4_ON(b0, b1, mb3, 12);
        // Within one message the order is the same as in the single-stream loop; only the
        // alternation between messages is new.
        for (int i = 16; i < 64; i += 16) {
            SHA256_SCHEDULE(ma0, ma1, ma2, ma3);
            SHA256_SCHEDULE(mb0, mb1, mb2, mb3);
            SHA256_ROUNDS4_ON(a0, a1, ma0, i);
            SHA256_ROUNDS4_ON(b0, b1, mb0, i);
            SHA256_SCHEDULE(ma1, ma2, ma3, ma0);
            SHA256_SCHEDULE(mb1, mb2, mb3, mb0);
            SHA256_ROUNDS4_ON(a0, a1, ma1, i + 4);
            SHA256_ROUNDS4_ON(b0, b1, mb1, i + 4);
            SHA256_SCHEDULE(ma2, ma3, ma0, ma1);
            SHA256_SCHEDULE(mb2, mb3, mb0, mb1);
            SHA256_ROUNDS4_ON(a0, a1, ma2, i + 8);
            SHA256_ROUNDS4_ON(b0, b1, mb2, i + 8);
            SHA256_SCHEDULE(ma3, ma0, ma1, ma2);
            SHA256_SCHEDULE(mb3, mb0, mb1, mb2);
            SHA256_ROUNDS4_ON(a0, a1, ma3, i + 12);
            SHA256_ROUNDS4_ON(b0, b1, mb3, i + 12);
        }
        a0 = _mm_add_epi32(a0, save_a0);
        a1 = _mm_add_epi32(a1, save_a1);
        b0 = _mm_add_epi32(b0, save_b0);
        b1 = _mm_add_epi32(b1, save_b1);
    }
    // Both states are written at the very end, so state_a and state_b must be distinct: with one
    // shared array the second store would replace the first result.
    SHA256_STATE_STORE(state_a, a0, a1);
    SHA256_STATE_STORE(state_b, b0, b1);
}

// Changes only the state. length and buffered stay as they are, so a caller that feeds blocks
// directly must account for the bytes itself, as sha256_update_x2 does for its paired run.
void sha256_blocks(Sha256* ctx, const u8* blocks, u64 count) {
    if (ctx->features & CRYPTO_CPU_SHA)
        sha256_blocks_shani(ctx->state, blocks, count);
    else
        sha256_blocks_portable(ctx->state, blocks, count);
}

void sha256_init_ex(Sha256* ctx, u32 allowed) {
    memcpy(ctx->state, sha256_initial, sizeof(ctx->state));
    ctx->length = 0;
    ctx->buffered = 0;
    // The mask can only take features away: a bit in allowed that the CPU does not report stays
    // clear, so it cannot select instructions the CPU lacks.
    ctx->features = allowed & crypto_cpu_features();
    memset(ctx->block, 0, sizeof(ctx->block));
}

void sha256_init(Sha256* ctx) {
    sha256_init_ex(ctx, ~0u);
}

// Gives sha256_blocks the callback signature the md64 helpers take; the untyped pointer must be
// the Sha256 passed along with it.
static void sha256_compress(void* ctx, const u8* blocks, u64 count) {
    sha256_blocks((Sha256*)ctx, blocks, count);
}

void sha256_update(Sha256* ctx, const void* data, u64 len) {
    md64_update(ctx->block, &ctx->buffered, &ctx->length, data, len, sha256_compress, ctx);
}

void sha256_update_x2(Sha256* a, const void* data_a, Sha256* b, const void* data_b, u64 len) {
    // With len = 200, blocks is 3: 192 bytes go through as pairs and 8 bytes of each message are
    // left for the ordinary update.
    u64 blocks = len / 64;
    // Both at a block boundary on the SHA-extensions path: the whole blocks go through together.
    if (blocks && a->buffered == 0 && b->buffered == 0 && (a->features & b->features & CRYPTO_CPU_SHA)) {
        sha256_blocks_shani_x2(a->state, (const u8*)data_a, b->state, (const u8*)data_b, blocks);
        // The block function sees only the states, so the lengths are advanced here; otherwise the
        // final padding would encode too short a message.
        a->length += blocks * 64;
        b->length += blocks * 64;
        data_a = (const u8*)data_a + blocks * 64;
        data_b = (const u8*)data_b + blocks * 64;
        len -= blocks * 64;
    }
    // Takes the tail after a paired run, or the whole input when either context holds buffered
    // bytes, lacks the SHA path or len is below 64.
    sha256_update(a, data_a, len);
    sha256_update(b, data_b, len);
}

void sha256_final(Sha256* ctx, u8 digest[32]) {
    // Finishing runs the last blocks through the callback, so the state is the digest only after
    // this call. The words are then stored big-endian, before the wipe destroys them.
    md64_finish(ctx->block, ctx->buffered, ctx->length, sha256_compress, ctx);
    for (int i = 0; i < 8; i++) store_be32(digest + 4 * i, ctx->state[i]);
    crypto_wipe(ctx, sizeof(*ctx));
}

void sha256(const void* data, u64 len, u8 digest[32]) {
    Sha256 ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, data, len);
    // Final also wipes this local context, so no separate cleanup is needed.
    sha256_final(&ctx, digest);
}
