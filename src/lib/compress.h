// compress.h: one-shot zstd compression and decompression under the engine's conventions: memory
// (the library's working memory included) comes from the caller's Allocator, sizes are 32-bit,
// and every failure is a null or zero result with no message (callers log).
// Callers: the asset runtime loading compressed blobs; cooking and packing.
// Threads: any; each call makes and frees its own context.
// Never: logs, streams, or uses a dictionary.
#pragma once

#include "lib/base.h"
#include "lib/memory.h"

// The result is allocated at the compression bound (alignment 16, zeroed); only *out_size of it
// is used.
void* zstd_compress_alloc(const void* src, u32 src_size, i32 level, Allocator* allocator, u32* out_size);
// Needs a frame that stores its content size; allocates exactly that size.
void* zstd_decompress_alloc(const void* src, u32 src_size, Allocator* allocator, u32* out_size);
// 1 only when exactly expected_size bytes came out.
i32 zstd_decompress_into(void* dst, u32 expected_size, const void* src, u32 src_size, Allocator* allocator);
// The frame's stored content size; 0 when absent, invalid, empty or 4 GiB or more.
u32 zstd_frame_size(const void* src, u32 src_size);
