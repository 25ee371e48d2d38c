// image_png_write.h: encodes 8-bit RGBA pixels as a PNG file in a caller's buffer, fast enough
// for screenshots. One dynamic-Huffman deflate block whose code is shaped for table look-ups
// (literals 16..239 share 8-bit group prefixes), zero residual runs coded as matches at distance
// 1, no other matching; the code comes from a histogram of a few rows near the middle of the image
// plus fixed prior counts. Five levels trade speed for size by the row filter chosen.
// Callers: the screenshot writer (image_png_write_bound, then image_png_write at level 4, on its
// encoder threads, each with a thread context so that it runs its CPU level's build); tests.
// Threads: any; no shared state; each encode uses its own allocator.
// Never: writes past `capacity`, starts writing before the arguments are checked, or logs. All
// size arithmetic is 64-bit.
#pragma once

#include "lib/base.h"

struct Allocator;

// Capacity to give image_png_write: f + floor((f + 1,040) / 2,147,483,647) x 12 + 1,052 with
// f = height x (8 x width + 1).
u64 image_png_write_bound(u32 width, u32 height);
// Bytes written, or 0: width or height 0, level outside 1..5, stride below width x 4, capacity
// below the bound, or a split that would not fit. The allocator must supply about
// 16 x width + 144,000 bytes in 16-byte aligned blocks.
u64 image_png_write(const u8* pixels, u32 width, u32 height, u64 stride, u32 level, u8* out, u64 capacity,
                    Allocator* allocator);
// The same with the kernel choice (1 SIMD, 0 scalar; identical bytes) at the thread's level.
u64 png_encode_image(const u8* pixels, u32 width, u32 height, u64 stride, u32 level, u8* out, u64 capacity,
                     Allocator* allocator, u32 simd);
// Splits the one IDAT chunk (data_length bytes at offset 41) of a file laid out by the writer into
// chunks of at most max_chunk bytes; new length, or 0 when it would not fit in capacity or the
// data length runs past the file.
u64 png_split_idat(u8* png, u64 length, u64 capacity, u64 data_length, u64 max_chunk);
// The same, reading the data length from offset 33; 0 for files of 44 bytes or less or max_chunk 0.
u64 image_png_split_idat(u8* png, u64 length, u64 capacity, u64 max_chunk);
// Encodes 96 generated images at every level with both kernels at the thread's level and counts
// the cases that are empty or differ; takes a 4 MiB block from the allocator.
u32 image_png_write_self_test(Allocator* allocator);
