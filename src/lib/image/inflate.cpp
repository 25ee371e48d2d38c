// Deflate decoding, zlib framing and Adler-32 over libdeflate, with the decompressor's memory taken
// from an engine Allocator.
#include "lib/image/inflate.h"

#include <libdeflate.h>
#include <stdlib.h>
#include <string.h>

#include "lib/byte_order.h"
#include "lib/checksum.h"
#include "lib/memory.h"
#include "lib/rng.h"

// libdeflate 1.14 has no per-call allocator, only one process-wide pair of malloc/free hooks. The
// hooks below allocate from the Allocator that the calling thread named for the duration of
// inflate_state_create; every block carries a 16-byte prefix naming its allocator (null: the C
// heap, for decompressors made by anyone else) so that the free hook returns it where it came from.
static thread_local Allocator* t_inflate_allocator;

struct InflateBlockPrefix {
    Allocator* allocator;
    u64 pad;
};
static_assert(sizeof(InflateBlockPrefix) == 16, "the prefix keeps the block 16-byte aligned");

static void* inflate_hook_malloc(size_t size) {
    Allocator* a = t_inflate_allocator;
    InflateBlockPrefix* p;
    if (a) {
        p = (InflateBlockPrefix*)a->alloc(a->user, (u64)size + sizeof(InflateBlockPrefix), 16, 0);
    } else {
        p = (InflateBlockPrefix*)aligned_alloc(16, align_up_pow2((u64)size + sizeof(InflateBlockPrefix), 16));
    }
    if (!p) return nullptr;
    p->allocator = a;
    p->pad = 0;
    return p + 1;
}

static void inflate_hook_free(void* block) {
    if (!block) return;
    InflateBlockPrefix* p = (InflateBlockPrefix*)block - 1;
    if (p->allocator) {
        p->allocator->free(p->allocator->user, p);
    } else {
        free(p);
    }
}

static void inflate_install_hooks(void) {
    // A function-local static runs once, and every other thread waits for it: no decompressor
    // exists while the hooks change, because every one is made after this point.
    static const int installed = (libdeflate_set_memory_allocator(inflate_hook_malloc, inflate_hook_free), 1);
    (void)installed;
}

InflateState* inflate_state_create(Allocator* allocator) {
    inflate_install_hooks();
    t_inflate_allocator = allocator;
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    t_inflate_allocator = nullptr;
    return (InflateState*)d;
}

void inflate_state_destroy(InflateState* state) {
    if (state) libdeflate_free_decompressor((libdeflate_decompressor*)state);
}

i32 inflate_buffer(InflateState* state, const void* in, u64 in_len, void* out, u64 out_cap, u64* in_used,
                   u64* out_len) {
    size_t used = 0, produced = 0;
    libdeflate_result r = libdeflate_deflate_decompress_ex((libdeflate_decompressor*)state, in, (size_t)in_len, out,
                                                           (size_t)out_cap, &used, out_len ? &produced : nullptr);
    switch (r) {
        case LIBDEFLATE_SUCCESS:
            if (in_used) *in_used = used;
            if (out_len) *out_len = produced;
            return INFLATE_OK;
        case LIBDEFLATE_SHORT_OUTPUT:
            return INFLATE_SHORT_OUTPUT;
        case LIBDEFLATE_INSUFFICIENT_SPACE:
            if (out_len) *out_len = out_cap;
            return INFLATE_NO_SPACE;
        default:
            if (out_len) *out_len = 0;
            return INFLATE_BAD_DATA;
    }
}

u32 zlib_header_ok(const u8* h) {
    u32 cmf = h[0], flg = h[1];
    return ((cmf * 256u + flg) % 31u == 0 && (cmf & 15u) == 8 && (cmf >> 4) <= 7 && (flg & 0x20u) == 0) ? 1u : 0u;
}

i32 zlib_inflate_buffer(InflateState* state, const void* in, u64 in_len, void* out, u64 out_cap, u64* in_used,
                        u64* out_len) {
    const u8* bytes = (const u8*)in;
    if (in_len <= 5 || !zlib_header_ok(bytes)) return INFLATE_BAD_DATA;
    u64 used = 0, produced = 0;
    i32 r = inflate_buffer(state, bytes + 2, in_len - 6, out, out_cap, &used, out_len ? &produced : nullptr);
    if (out_len) *out_len = produced;
    if (r != INFLATE_OK) return r;
    u64 length = out_len ? produced : out_cap;
    // The trailer follows the deflate data, which may end before the last 4 bytes of the input.
    if (adler32(1, out, length) != load_be32(bytes + 2 + used)) return INFLATE_BAD_CHECKSUM;
    if (in_used) *in_used = used + 6;
    return INFLATE_OK;
}

u32 adler32(u32 adler, const void* data, u64 len) {
    const u8* p = (const u8*)data;
    // libdeflate takes size_t lengths; a u64 never loses bits here, but keep the chunking explicit
    // so that a caller's null pointer with length 0 stays the start value.
    if (len == 0) return adler;
    return (u32)libdeflate_adler32(adler, p, (size_t)len);
}

u32 adler32_or_one(u32 adler, const void* data, u64 len) {
    if (!data) return 1;
    return adler32(adler, data, len);
}

u32 adler32_scalar(u32 adler, const void* data, u64 len) {
    const u8* p = (const u8*)data;
    u32 a = adler & 0xFFFFu, b = adler >> 16;
    for (u64 i = 0; i < len; i++) {
        a = (a + p[i]) % 65521u;
        b = (b + a) % 65521u;
    }
    return (b << 16) | a;
}

u32 adler32_self_test(Allocator* allocator) {
    const u64 size = 200064;
    u8* buffer = (u8*)allocator->alloc(allocator->user, size, 16, 0);
    if (!buffer) return 1;
    u32 rng = 625341585u;
    for (u64 i = 0; i < size; i++) buffer[i] = (i % 7 == 0) ? 255 : (u8)xorshift32_next(&rng);
    u32 bad = 0;
    for (u32 i = 0; i < 400; i++) {
        u64 len = i < 200 ? i : xorshift32_next(&rng) % 200000u;
        u32 start = (i & 1) ? 1u : (xorshift32_next(&rng) & ~0x000F000Fu);
        u64 offset = xorshift32_next(&rng) % 61u;
        if (adler32(start, buffer + offset, len) != adler32_scalar(start, buffer + offset, len)) bad++;
    }
    allocator->free(allocator->user, buffer);
    return bad;
}
