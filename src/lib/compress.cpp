// compress.cpp: zstd behind the Allocator interface.
#include "lib/compress.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_customMem and the context constructors that take it
#include <zstd.h>

// Wraps one-shot zstd calls so that output buffers and the library's contexts both draw on the
// caller's Allocator. Each compression or decompression creates a context, uses it once and frees
// it before returning, so no state passes between calls. The context keeps a pointer to the
// Allocator, which must therefore stay valid until the context is freed.
static ZSTD_customMem custom_mem(Allocator* allocator) {
    ZSTD_customMem mem;
    mem.customAlloc = allocator_zstd_alloc;
    mem.customFree = allocator_zstd_free;
    mem.opaque = allocator;
    return mem;
}

// The output buffers come from callers' arenas as a rule, where a free does nothing; on other
// allocators a failed call still gives its buffer back.
void* zstd_compress_alloc(const void* src, u32 src_size, i32 level, Allocator* allocator, u32* out_size) {
    size_t capacity = ZSTD_compressBound(src_size);
    void* out = allocator->alloc(allocator->user, capacity, 16, 1);
    if (!out) return nullptr;
    ZSTD_CCtx* cctx = ZSTD_createCCtx_advanced(custom_mem(allocator));
    if (!cctx) {
        allocator->free(allocator->user, out);
        return nullptr;
    }
    size_t n = ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
    // Compressing in one call lets zstd record the content size in the frame, which
    // zstd_decompress_alloc depends on.
    if (!ZSTD_isError(n)) n = ZSTD_compress2(cctx, out, capacity, src, src_size);
    ZSTD_freeCCtx(cctx);
    if (ZSTD_isError(n) || n > 0xFFFFFFFFu) {
        allocator->free(allocator->user, out);
        return nullptr;
    }
    *out_size = (u32)n;
    return out;
}

static size_t decompress_with(Allocator* allocator, void* dst, u32 capacity, const void* src, u32 src_size) {
    ZSTD_DCtx* dctx = ZSTD_createDCtx_advanced(custom_mem(allocator));
    // ZSTD_isError also recognises this value, so callers handle a failed context like a failed
    // decode.
    if (!dctx) return ZSTD_CONTENTSIZE_ERROR;
    size_t n = ZSTD_decompressDCtx(dctx, dst, capacity, src, src_size);
    ZSTD_freeDCtx(dctx);
    return n;
}

void* zstd_decompress_alloc(const void* src, u32 src_size, Allocator* allocator, u32* out_size) {
    unsigned long long size = ZSTD_getFrameContentSize(src, src_size);
    if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR || size > 0xFFFFFFFFull) return nullptr;
    void* out = allocator->alloc(allocator->user, size, 16, 1);
    if (!out) return nullptr;
    size_t n = decompress_with(allocator, out, (u32)size, src, src_size);
    // The size comes from the first frame's header only. If another frame with content follows,
    // its output no longer fits and the call fails.
    if (ZSTD_isError(n) || n != size) {
        allocator->free(allocator->user, out);
        return nullptr;
    }
    *out_size = (u32)size;
    return out;
}

// On failure dst may already hold part of the output, so its contents must not be used.
i32 zstd_decompress_into(void* dst, u32 expected_size, const void* src, u32 src_size, Allocator* allocator) {
    size_t n = decompress_with(allocator, dst, expected_size, src, src_size);
    return !ZSTD_isError(n) && n == expected_size;
}

// Reads only the frame header, so a non-zero result does not show that the rest of the data will
// decode.
u32 zstd_frame_size(const void* src, u32 src_size) {
    unsigned long long size = ZSTD_getFrameContentSize(src, src_size);
    if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR || size > 0xFFFFFFFFull) return 0;
    return (u32)size;
}
