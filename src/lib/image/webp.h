// webp.h: WebP reading. The RIFF container of a still image held whole in memory (chunks "VP8 ",
// "VP8L", "VP8X", "ALPH"), its features, and decoding into memory the caller owns: RGBA8 pixels for
// lossy (VP8 key frames) and lossless (VP8L) bitstreams, or Y, U and V planes for lossy ones. The
// decoders take every byte of their working memory from a WebpArena of 1 MiB page blocks that lives
// for one call. The decoders and their kernels exist in three CPU-level builds
// (internal/image_level_api.h); the entries here pick the calling thread's.
// Callers: the image interface (image.h: webp_decode, image_probe); tests; the benchmark.
// Threads: any; every call owns its arena and records, the texts are constants.
// Never: decodes animation; reads outside the input; keeps state between calls; logs; lets
// arithmetic that hostile input can push out of range run in signed types.
#pragma once

#include "lib/base.h"

struct Allocator;

enum WebpStatus {
    WEBP_OK = 0,
    WEBP_TRUNCATED = 1,    // the data ends before the headers do, or a declared size runs past it
    WEBP_CORRUPT = 2,      // invalid or inconsistent headers
    WEBP_UNSUPPORTED = 3,  // animated (only inside webp_decode_into)
};

// Where the bitstream lies. have_all_data is the caller's input.
struct WebpHeaders {
    const u8* data;
    u64 data_size;
    u32 have_all_data;
    u64 offset;            // of the VP8 or VP8L bitstream's first byte from data
    u64 riff_size;         // 0 without a RIFF header
    u64 compressed_size;   // the bitstream chunk's declared payload size
    const u8* alpha_data;  // ALPH payload or null
    u64 alpha_size;
    u32 is_lossless;
};

struct WebpFeatures {
    u32 width;
    u32 height;
    u32 has_alpha;
    u32 has_animation;
    u32 is_lossless;
};
static_assert(sizeof(WebpFeatures) == 20, "WebpFeatures is five words");

#define WEBP_OUTPUT_RGBA 0u
#define WEBP_OUTPUT_YUV 1u

// What the decoders write through. Mode 1 planes are packed: Y width x height, U and V
// (width + 1) / 2 x (height + 1) / 2.
struct WebpOutput {
    u32 mode;
    u8* rgba;
    u64 stride;
    u8* y;
    u8* u;
    u8* v;
    u8* upsample_y;  // set by webp_decode_into for lossy RGBA output
    u8* upsample_u;
    u8* upsample_v;
    u8* upsample_scratch;  // 512 bytes
};

// Block header: 64 bytes, then the usable space.
struct WebpArenaBlock {
    WebpArenaBlock* next;
    u64 size;  // whole block, header included
    u64 used;  // header included
    u8 pad[40];
};
static_assert(sizeof(WebpArenaBlock) == 64, "the arena block header is 64 bytes");

struct WebpArena {
    WebpArenaBlock* head;
};

#define WEBP_ARENA_BLOCK_SIZE (1ull << 20)

WebpStatus webp_parse_headers(const void* data, u64 size, u32* width, u32* height, u32* has_alpha, u32* has_animation,
                              WebpHeaders* headers);
u32 webp_get_features(const void* data, u64 size, WebpFeatures* features, const char** message);
// record: 22 words; the first 18 cleared, then width, height, has_alpha, has_animation.
u32 webp_get_info(const void* data, u64 size, u32* record, const char** message);
// pixels hold width x height x 4 bytes, rows packed. CPU-level dispatch.
u32 webp_decode_rgba8_into(const void* data, u64 size, u8* pixels, const char** message);
// Lossy only. CPU-level dispatch.
u32 webp_decode_yuv_into(const void* data, u64 size, u8* y, u8* u, u8* v, const char** message);
// Compares the SIMD kernels of the calling thread's build with their scalar definitions on
// pseudo-random input; the number of disagreements (0 when all agree). Memory from allocator
// (never freed: pass an arena's).
u32 webp_dsp_selfcheck(Allocator* allocator);

void* webp_arena_alloc(WebpArena* arena, u64 size);
void* webp_arena_calloc(WebpArena* arena, u64 size);
void webp_arena_release(WebpArena* arena);
