// CRC-32 and CRC-32C (table and carry-less-multiply paths), MD5, FNV-1a and wyhash.
#include "lib/checksum.h"

#include <immintrin.h>
#include <string.h>

#include "lib/byte_order.h"
#include "lib/memory.h"
#include "lib/rng.h"

// ---------------------------------------------------------------------------------------------
// Tables. Everything is computed at compile time and lives in read-only data.

static constexpr u32 CRC32_POLY = 0xEDB88320u;   // reflected 0x04C11DB7
static constexpr u32 CRC32C_POLY = 0x82F63B78u;  // reflected 0x1EDC6F41

struct CrcTables {
    u32 t[8][256];  // t[k][b]: the register after byte b followed by k zero bytes
};

// Row 0 runs each byte through eight single-bit steps. For b = 0x80, seven shifts bring the bit
// down to position 0 and the eighth step yields the polynomial itself, so t[0][0x80] == poly.
static constexpr CrcTables crc_make_tables(u32 poly) {
    CrcTables tables = {};
    for (u32 b = 0; b < 256; b++) {
        u32 r = b;
        for (u32 i = 0; i < 8; i++) r = (r & 1) ? (r >> 1) ^ poly : r >> 1;
        tables.t[0][b] = r;
    }
    // Feeding one more zero byte to an entry of row k - 1 gives the entry of row k, so row 0 must
    // be complete and the rows must be built in rising order.
    for (u32 k = 1; k < 8; k++) {
        for (u32 b = 0; b < 256; b++) {
            u32 prev = tables.t[k - 1][b];
            tables.t[k][b] = (prev >> 8) ^ tables.t[0][prev & 0xFF];
        }
    }
    return tables;
}

static constexpr CrcTables CRC32_TABLES = crc_make_tables(CRC32_POLY);
static constexpr CrcTables CRC32C_TABLES = crc_make_tables(CRC32C_POLY);

// Expects row 0 of a table set. A length of zero returns the register unchanged, which lets
// callers pass whatever tail is left.
static inline u32 crc_bytes(const u32* table, u32 reg, const u8* p, u64 n) {
    for (u64 i = 0; i < n; i++) reg = (reg >> 8) ^ table[(reg ^ p[i]) & 0xFF];
    return reg;
}

// ---------------------------------------------------------------------------------------------
// CRC-32

u32 crc32_update_bytes(u32 reg, const void* data, u64 length) {
    return crc_bytes(CRC32_TABLES.t[0], reg, (const u8*)data, length);
}

// Steps bytewise to an 8-byte boundary, then takes eight bytes per pass, and leaves up to seven
// tail bytes to crc_bytes.
u32 crc32_update_sliced(u32 reg, const void* data, u64 length) {
    const u8* p = (const u8*)data;
    const u32(*t)[256] = CRC32_TABLES.t;
    while (length && ((uintptr_t)p & 7)) {
        reg = (reg >> 8) ^ t[0][(reg ^ *p++) & 0xFF];
        length--;
    }
    while (length >= 8) {
        // The 32-bit register only affects the next four bytes, so it is mixed into lo and not
        // into hi. The first byte still has seven bytes after it and so uses t[7]; the last has
        // none and uses t[0].
        u32 lo = load_le32(p) ^ reg;
        u32 hi = load_le32(p + 4);
        reg = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^ t[3][hi & 0xFF] ^
              t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
        p += 8;
        length -= 8;
    }
    return crc_bytes(t[0], reg, p, length);
}

// Folding constants. A 128-bit block loaded little-endian holds the message polynomial with bit i
// standing for x^(127-i); its low quadword is then a_lo * x^64 and its high quadword a_hi. A
// carry-less product of two such 64-bit halves carries one extra factor x, so moving a block D
// bits forward takes the constants x^(63+D) and x^(D-1) mod P, stored bit-reflected in the high
// 32 bits of a quadword. The result is only congruent mod P; the last 16 bytes are reduced by the
// table path, which is exact.
static constexpr u32 crc_bitrev32(u32 v) {
    u32 r = 0;
    for (u32 i = 0; i < 32; i++) r |= ((v >> i) & 1) << (31 - i);
    return r;
}

// Computes x^n mod P by n doublings. For n = 32 the top bit falls out once and r becomes
// 0x04C11DB7, which is returned as 0xEDB8832000000000.
static constexpr u64 crc32_fold_constant(u32 n) {
    u32 r = 1;  // x^0, in normal (not reflected) bit order, polynomial 0x04C11DB7
    for (u32 i = 0; i < n; i++) r = (r << 1) ^ ((r & 0x80000000u) ? 0x04C11DB7u : 0);
    return (u64)crc_bitrev32(r) << 32;
}

// 1024 bits is the distance between passes of the eight-lane loop, and 128 bits that between
// neighbouring blocks. The LO exponent is 64 higher than the HI one because the low quadword holds
// the earlier, higher powers. Changing the number of lanes means changing 1024 too.
static constexpr u64 CRC32_K1024_LO = crc32_fold_constant(63 + 1024);
static constexpr u64 CRC32_K1024_HI = crc32_fold_constant(1024 - 1);
static constexpr u64 CRC32_K128_LO = crc32_fold_constant(63 + 128);
static constexpr u64 CRC32_K128_HI = crc32_fold_constant(128 - 1);

u32 crc32_has_clmul(void) {
    // The cryptography unit's feature probe sits above this library, so the check is made here;
    // init first in case the first caller runs before the runtime's own CPU probe.
    static const u32 has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1") ? 1u : 0u;
    }();
    return has;
}

// Selector 0x00 multiplies the two low quadwords and 0x11 the two high ones. The XOR of both
// products is the block x moved forward by the distance built into k, ready to be XORed with the
// data found there.
__attribute__((target("pclmul,sse4.1"))) static inline __m128i crc_fold(__m128i x, __m128i k) {
    return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

// For example, 300 bytes at or after an aligned start load 128 into the lanes, fold 128 more in
// one pass, fold two single blocks from the remaining 44, and leave 12 bytes for the tables.
__attribute__((target("pclmul,sse4.1"))) u32 crc32_update_clmul(u32 reg, const void* data, u64 length) {
    const u8* p = (const u8*)data;
    // The eight lanes are filled before any length test, so at least 128 bytes must be present.
    if (length < 128) return crc32_update_sliced(reg, p, length);
    if (length > QV_KB(64) && ((uintptr_t)p & 15)) {
        // Fold the unaligned head by table so the main loop reads aligned blocks.
        u64 head = 16 - ((uintptr_t)p & 15);
        // An address ending in 5 gives a head of 11 bytes. The loads accept any alignment, so this
        // step affects speed and not the result, and the 64 KB condition leaves far more than the
        // 128 bytes needed below.
        reg = crc32_update_sliced(reg, p, head);
        p += head;
        length -= head;
    }

    // Eight independent lanes, written out so they stay in registers.
    const __m128i* b = (const __m128i*)p;
    // The incoming register goes into the first four message bytes, just as the sliced path mixes
    // it into lo. From here on it is part of the data.
    __m128i x0 = _mm_xor_si128(_mm_loadu_si128(b + 0), _mm_cvtsi32_si128((int)reg));
    __m128i x1 = _mm_loadu_si128(b + 1), x2 = _mm_loadu_si128(b + 2), x3 = _mm_loadu_si128(b + 3);
    __m128i x4 = _mm_loadu_si128(b + 4), x5 = _mm_loadu_si128(b + 5), x6 = _mm_loadu_si128(b + 6);
    __m128i x7 = _mm_loadu_si128(b + 7);
    p += 128;
    length -= 128;

    const __m128i k1024 = _mm_set_epi64x((long long)CRC32_K1024_HI, (long long)CRC32_K1024_LO);
    // Each lane moves 128 bytes ahead and absorbs the block at its own position there, so no lane
    // depends on another within a pass.
    while (length >= 128) {
        b = (const __m128i*)p;
        x0 = _mm_xor_si128(crc_fold(x0, k1024), _mm_loadu_si128(b + 0));
        x1 = _mm_xor_si128(crc_fold(x1, k1024), _mm_loadu_si128(b + 1));
        x2 = _mm_xor_si128(crc_fold(x2, k1024), _mm_loadu_si128(b + 2));
        x3 = _mm_xor_si128(crc_fold(x3, k1024), _mm_loadu_si128(b + 3));
        x4 = _mm_xor_si128(crc_fold(x4, k1024), _mm_loadu_si128(b + 4));
        x5 = _mm_xor_si128(crc_fold(x5, k1024), _mm_loadu_si128(b + 5));
        x6 = _mm_xor_si128(crc_fold(x6, k1024), _mm_loadu_si128(b + 6));
        x7 = _mm_xor_si128(crc_fold(x7, k1024), _mm_loadu_si128(b + 7));
        p += 128;
        length -= 128;
    }

    const __m128i k128 = _mm_set_epi64x((long long)CRC32_K128_HI, (long long)CRC32_K128_LO);
    // x0 holds the earliest bytes, so the lanes have to be joined from x0 to x7, each step moving
    // the sum 16 bytes forward onto the next lane.
    __m128i acc = x0;
    acc = _mm_xor_si128(crc_fold(acc, k128), x1);
    acc = _mm_xor_si128(crc_fold(acc, k128), x2);
    acc = _mm_xor_si128(crc_fold(acc, k128), x3);
    acc = _mm_xor_si128(crc_fold(acc, k128), x4);
    acc = _mm_xor_si128(crc_fold(acc, k128), x5);
    acc = _mm_xor_si128(crc_fold(acc, k128), x6);
    acc = _mm_xor_si128(crc_fold(acc, k128), x7);
    while (length >= 16) {
        acc = _mm_xor_si128(crc_fold(acc, k128), _mm_loadu_si128((const __m128i*)p));
        p += 16;
        length -= 16;
    }

    u8 last[16];
    _mm_storeu_si128((__m128i*)last, acc);
    // acc now stands for everything read so far, including the starting register, so this
    // reduction starts from 0; passing reg again would count it twice. The tail of fewer than 16
    // bytes then continues from the reduced register.
    reg = crc32_update_sliced(0, last, 16);
    return crc32_update_sliced(reg, p, length);
}

u32 crc32(u32 previous, const void* data, u64 length) {
    // This comes before any look at length, so null data with length zero also gives 0 and drops
    // the chain, unlike crc32c_checksum. Non-null data with length zero returns previous.
    if (!data) return 0;
    // Undoes the closing inversion of the previous call so that the raw register carries on; a
    // previous of 0 starts from 0xFFFFFFFF.
    u32 reg = ~previous;
    // Both paths give the same register, so this threshold only decides which one is used and can
    // be tuned without changing any checksum.
    if (length >= 4096 && crc32_has_clmul()) {
        reg = crc32_update_clmul(reg, data, length);
    } else {
        reg = crc32_update_sliced(reg, data, length);
    }
    return ~reg;
}

u32 crc32_self_test(Allocator* scratch) {
    if (!crc32_has_clmul()) return 0;
    const u32 size = 562208;
    u8* buffer = (u8*)scratch->alloc(scratch->user, size, 64, 0);
    // A failed allocation is reported as one failure, although no case has run.
    if (!buffer) return 1;
    u32 x = 0x9e3779b9u;
    for (u32 i = 0; i < size; i++) {
        u32 v = xorshift32_next(&x);
        buffer[i] = i % 11 == 0 ? 255 : (u8)v;
    }
    u32 failures = 0;
    for (u32 i = 0; i < 600; i++) {
        u32 v = xorshift32_next(&x);
        u32 offset = v % 61;
        // The first 300 cases take every length from 0 to 299, crossing the 128-byte switch to
        // folding. The last ten are at least 131072 bytes and so reach the head alignment step.
        // The furthest read ends at 60 + 331071 = 331131, inside the buffer; new limits here must
        // stay below size.
        u32 length = i < 300 ? i : (i >= 590 ? v % 200000 + 131072 : v % 300000);
        u32 reg = (i & 1) ? 0xFFFFFFFFu : v;
        if (crc32_update_clmul(reg, buffer + offset, length) != crc32_update_sliced(reg, buffer + offset, length)) {
            failures++;
        }
    }
    return failures;
}

// ---------------------------------------------------------------------------------------------
// CRC-32C. The crc32 instruction is part of the SSE4.2 baseline; one instruction stream is
// latency-bound (3 cycles per 8 bytes), so long inputs run three independent streams over
// consecutive stripes and join them by multiplying the earlier registers by x^(8 * stripe).

static constexpr u32 CRC32C_STRIPE = 4096;

// Product of two reflected polynomials mod P (bit 31 stands for x^0).
static constexpr u32 crc32c_mulmod(u32 a, u32 b) {
    u32 product = 0;
    // Walks a from x^0 downwards while b is multiplied by x on each step, adding b wherever a has
    // a term. With a = 1u << 31 only the first pass adds, so the product is b.
    for (u32 m = 1u << 31; m; m >>= 1) {
        if (a & m) product ^= b;
        b = (b & 1) ? (b >> 1) ^ CRC32C_POLY : b >> 1;
    }
    return product;
}

struct CrcShiftTable {
    u32 t[4][256];  // t[k][b]: (b << 8k) * x^(8 * CRC32C_STRIPE) mod P
};

// k starts as x^0 and is multiplied by x 32768 times, once per bit of a 4096-byte stripe.
// Multiplication distributes over XOR, so a register can be split into four bytes with one table
// row for each.
static constexpr CrcShiftTable crc32c_make_shift(void) {
    u32 k = 1u << 31;
    for (u32 i = 0; i < 8 * CRC32C_STRIPE; i++) k = (k & 1) ? (k >> 1) ^ CRC32C_POLY : k >> 1;
    CrcShiftTable table = {};
    for (u32 j = 0; j < 4; j++) {
        for (u32 b = 0; b < 256; b++) table.t[j][b] = crc32c_mulmod(b << (8 * j), k);
    }
    return table;
}

static constexpr CrcShiftTable CRC32C_SHIFT = crc32c_make_shift();

// Advances a register as if CRC32C_STRIPE zero bytes had followed, with four lookups. It is valid
// for that one distance only.
static inline u32 crc32c_shift(u32 reg) {
    return CRC32C_SHIFT.t[0][reg & 0xFF] ^ CRC32C_SHIFT.t[1][(reg >> 8) & 0xFF] ^
           CRC32C_SHIFT.t[2][(reg >> 16) & 0xFF] ^ CRC32C_SHIFT.t[3][reg >> 24];
}

u32 crc32c_update_bytes(u32 reg, const void* data, u64 length) {
    return crc_bytes(CRC32C_TABLES.t[0], reg, (const u8*)data, length);
}

u32 crc32c_update_hw(u32 reg, const void* data, u64 length) {
    const u8* p = (const u8*)data;
    while (length && ((uintptr_t)p & 7)) {
        reg = _mm_crc32_u8(reg, *p++);
        length--;
    }
    // One pass covers 12288 bytes. An aligned input of 20000 bytes makes one pass and leaves 7712,
    // which the loop below takes in 964 steps.
    while (length >= 3 * CRC32C_STRIPE) {
        // Only the first stream carries the incoming register. The other two start at 0 because
        // the join adds the influence of everything before them.
        u64 a = reg, b = 0, c = 0;
        for (u32 i = 0; i < CRC32C_STRIPE; i += 8) {
            a = _mm_crc32_u64(a, load_le64(p + i));
            b = _mm_crc32_u64(b, load_le64(p + CRC32C_STRIPE + i));
            c = _mm_crc32_u64(c, load_le64(p + 2 * CRC32C_STRIPE + i));
        }
        // The first stripe is followed by two more and so is shifted twice, the second once and
        // the third not at all.
        reg = crc32c_shift(crc32c_shift((u32)a) ^ (u32)b) ^ (u32)c;
        p += 3 * CRC32C_STRIPE;
        length -= 3 * CRC32C_STRIPE;
    }
    u64 r = reg;
    while (length >= 8) {
        r = _mm_crc32_u64(r, load_le64(p));
        p += 8;
        length -= 8;
    }
    reg = (u32)r;
    while (length--) reg = _mm_crc32_u8(reg, *p++);
    return reg;
}

u32 crc32c_checksum(u32 previous, const void* data, u64 length) {
    if (!length) return previous;  // nothing added: the chain goes on unchanged, whatever data is
    // Reached only with a non-zero length. The zero-length test has to stay first, or an empty
    // piece with a null pointer would reset the chain to 0.
    if (!data) return 0;
    return ~crc32c_update_hw(~previous, data, length);
}

// ---------------------------------------------------------------------------------------------
// MD5 (RFC 1321)

static const u32 MD5_K[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};
// Indexed by round, then by step modulo 4. No entry is 0 or 32, so neither shift in the rotation
// of md5_block reaches the full word width.
static const u8 MD5_SHIFT[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

static void md5_block(u32 state[4], const u8* block) {
    u32 m[16];
    for (u32 i = 0; i < 16; i++) m[i] = load_le32(block + 4 * i);
    u32 a = state[0], b = state[1], c = state[2], d = state[3];
    for (u32 i = 0; i < 64; i++) {
        u32 f, g;
        u32 round = i >> 4;
        if (round == 0) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (round == 1) {
            f = (d & b) | (~d & c);
            // Each round reads all sixteen words in its own order: round 1 begins with words 1, 6,
            // 11, and round 2 with 5, 8, 11.
            g = (5 * i + 1) & 15;
        } else if (round == 2) {
            f = b ^ c ^ d;
            g = (3 * i + 5) & 15;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) & 15;
        }
        // t must be formed from the old a, and f from the old b, c and d, before the four names
        // rotate below. b is assigned last because c still needs its old value.
        u32 t = a + f + MD5_K[i] + m[g];
        u32 s = MD5_SHIFT[round][i & 3];
        a = d;
        d = c;
        c = b;
        b = b + ((t << s) | (t >> (32 - s)));
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

void md5_init(Md5* m) {
    m->state[0] = 0x67452301u;
    m->state[1] = 0xefcdab89u;
    m->state[2] = 0x98badcfeu;
    m->state[3] = 0x10325476u;
    m->count = 0;
    memset(m->block, 0, sizeof(m->block));
}

// Between calls, block holds the last count & 63 bytes that have not been hashed. Feeding 70 bytes
// leaves 6; feeding 60 more takes 58 to complete that block and keeps 2.
void md5_update(Md5* m, const void* data, u64 length) {
    const u8* p = (const u8*)data;
    u32 used = (u32)(m->count & 63);
    m->count += length;
    if (used) {
        u32 take = 64 - used;
        if (length < take) {
            memcpy(m->block + used, p, length);
            return;
        }
        memcpy(m->block + used, p, take);
        md5_block(m->state, m->block);
        p += take;
        length -= take;
    }
    while (length >= 64) {
        md5_block(m->state, p);
        p += 64;
        length -= 64;
    }
    // Any partial block was completed above, so the remainder starts at offset 0.
    if (length) memcpy(m->block, p, length);
}

void md5_final(Md5* m, u8 out[16]) {
    // The message length has to be saved first, because the padding goes through md5_update and
    // raises count.
    u64 bits = m->count * 8;
    static const u8 pad[64] = {0x80};
    u32 used = (u32)(m->count & 63);
    // Pads to 56 bytes modulo 64 so that the 8-byte length ends a block exactly. With 3 bytes used
    // it adds 53; with 60 used it adds 60 and spills into another block. The longest pad is 64
    // bytes, at 56 used, which is the size of the array. The state is spent afterwards and needs
    // md5_init before another message.
    md5_update(m, pad, used < 56 ? 56 - used : 120 - used);
    u8 len[8];
    for (u32 i = 0; i < 8; i++) len[i] = (u8)(bits >> (8 * i));
    md5_update(m, len, 8);
    for (u32 i = 0; i < 4; i++) store_le32(out + 4 * i, m->state[i]);
}

void md5(const void* data, u64 length, u8 out[16]) {
    Md5 m;
    md5_init(&m);
    md5_update(&m, data, length);
    md5_final(&m, out);
}

// ---------------------------------------------------------------------------------------------
// FNV-1a

static constexpr u32 FNV32_BASIS = 0x811c9dc5u;
static constexpr u32 FNV32_PRIME = 16777619u;
static constexpr u64 FNV64_BASIS = 0xcbf29ce484222325ull;
static constexpr u64 FNV64_PRIME = 0x100000001b3ull;

u32 fnv1a32_cstr(const char* s) {
    u32 h = FNV32_BASIS;
    // The terminator is not hashed, so the result equals fnv1a32_bytes over the characters. The
    // cast keeps characters from 0x80 up from being sign-extended into the upper bits.
    for (; *s; s++) h = (h ^ (u8)*s) * FNV32_PRIME;
    return h;
}

u32 fnv1a32_bytes(const void* data, u64 length) {
    u32 h = FNV32_BASIS;
    for (u64 i = 0; i < length; i++) h = (h ^ ((const u8*)data)[i]) * FNV32_PRIME;
    return h;
}

u32 fnv1a32_u32(u32 hash, u32 value) {
    for (u32 i = 0; i < 4; i++) hash = (hash ^ ((value >> (8 * i)) & 0xFF)) * FNV32_PRIME;
    return hash;
}

u64 fnv1a64_cstr(const char* s) {
    u64 h = FNV64_BASIS;
    for (; *s; s++) h = (h ^ (u8)*s) * FNV64_PRIME;
    return h;
}

// There is no final step, so hashing in pieces equals hashing in one go. Each call takes a 32-bit
// length; longer data has to be continued over several calls.
u64 fnv1a64_update(u64 hash, const void* data, u32 length) {
    const u8* p = (const u8*)data;
    for (u32 i = 0; i < length; i++) hash = (hash ^ p[i]) * FNV64_PRIME;
    return hash;
}

u64 fnv1a64(const void* data, u32 length) {
    return fnv1a64_update(FNV64_BASIS, data, length);
}

// ---------------------------------------------------------------------------------------------
// wyhash

const u64 wyhash_default_secret[4] = {0xa0761d6478bd642full, 0xe7037ed1a0b428dbull, 0x8ebc6af09c88c6e3ull,
                                      0x589965cc75374cc3ull};

void wyhash_mum(u64* a, u64* b) {
#if defined(__SIZEOF_INT128__)
    // One widening multiply where the compiler has it (the bulk of the cook's content hash).
    unsigned __int128 r = (unsigned __int128)*a * *b;
    *a = (u64)r;
    *b = (u64)(r >> 64);
#else
    // 64 x 64 -> 128 from 32-bit halves, so the result does not depend on a 128-bit type.
    u64 ha = *a >> 32, hb = *b >> 32, la = (u32)*a, lb = (u32)*b;
    // The two middle products straddle the halves: their low 32 bits go into lo and their high 32
    // bits into hi. With both inputs at 2^32 only rh is non-zero, giving lo = 0 and hi = 1.
    u64 rh = ha * hb, rm0 = ha * lb, rm1 = hb * la, rl = la * lb;
    u64 t = rl + (rm0 << 32);
    // An unsigned sum smaller than one of its operands has wrapped, so the two comparisons collect
    // the carries from lo into hi.
    u64 carry = t < rl;
    u64 lo = t + (rm1 << 32);
    carry += lo < t;
    u64 hi = rh + (rm0 >> 32) + (rm1 >> 32) + carry;
    *a = lo;
    *b = hi;
#endif
}

u64 wyhash_mix(u64 a, u64 b) {
    wyhash_mum(&a, &b);
    return a ^ b;
}

static inline u64 wy_r8(const u8* p) {
    u64 v;
    memcpy(&v, p, 8);
    return v;
}
static inline u64 wy_r4(const u8* p) {
    return load_le32(p);
}
// Takes k from 1 to 3 and reads no byte beyond k: one byte is used three times, two bytes give
// p[0], p[1], p[1], and three are each used once.
static inline u64 wy_r3(const u8* p, u64 k) {
    return (u64)p[0] << 16 | (u64)p[k >> 1] << 8 | p[k - 1];
}

u64 wyhash(const void* data, u64 length, u64 seed, const u64 secret[4]) {
    const u8* p = (const u8*)data;
    seed ^= wyhash_mix(seed ^ secret[0], secret[1]);
    u64 a, b;
    if (length <= 16) {
        if (length >= 4) {
            // The four reads overlap to cover every length without a loop. For 10 bytes they start
            // at 0, 4, 6 and 2; for 4 to 7 bytes the offset is 0 and each end is read twice.
            a = wy_r4(p) << 32 | wy_r4(p + ((length >> 3) << 2));
            b = wy_r4(p + length - 4) << 32 | wy_r4(p + length - 4 - ((length >> 3) << 2));
        } else if (length > 0) {
            a = wy_r3(p, length);
            b = 0;
        } else {
            a = b = 0;
        }
    } else {
        u64 i = length;
        // Strictly greater, so that at least one byte is left over for the final reads; exactly 48
        // bytes go through the 16-byte loop instead.
        if (i > 48) {
            u64 see1 = seed, see2 = seed;
            do {
                seed = wyhash_mix(wy_r8(p) ^ secret[1], wy_r8(p + 8) ^ seed);
                see1 = wyhash_mix(wy_r8(p + 16) ^ secret[2], wy_r8(p + 24) ^ see1);
                see2 = wyhash_mix(wy_r8(p + 32) ^ secret[3], wy_r8(p + 40) ^ see2);
                p += 48;
                i -= 48;
            } while (i > 48);
            seed ^= see1 ^ see2;
        }
        while (i > 16) {
            seed = wyhash_mix(wy_r8(p) ^ secret[1], wy_r8(p + 8) ^ seed);
            i -= 16;
            p += 16;
        }
        // i is now 1 to 16, and these reads take the last 16 bytes of the input, reaching back
        // over bytes already mixed when i is smaller. For 20 bytes, p is at 16 and i is 4, so they
        // start at 4 and 12. This is in bounds because length is above 16.
        a = wy_r8(p + i - 16);
        b = wy_r8(p + i - 8);
    }
    a ^= secret[1];
    b ^= seed;
    wyhash_mum(&a, &b);
    // The length separates inputs that load alike: one byte 0x61 and three bytes 0x61 both give
    // 0x616161 from wy_r3.
    return wyhash_mix(a ^ secret[0] ^ length, b ^ secret[1]);
}
