// tex_block_encode.h: the RGBA8 image and mip-chain records shared by the texture encoders, the
// CPU block encoders of ETC1, ETC2 RGB and EAC (one 4x4 block at a time, and runs of blocks over a
// padded image), and the ASTC 4x4 compression of one level.
// Callers: the KTX writer (ktx_compress_and_write_mips), the texture mip module, the texture cook
// and its tools, tests and benchmarks.
// Threads: any; the encoders keep no state between calls and their tables are constants, so calls
// on separate images and destinations run side by side. ASTC is astcenc's encoder: each call builds
// and frees its own single-threaded context.
// Never: allocates in the ETC and EAC encoders (they work on fixed stack arrays; only astcenc's
// context allocates), reads past the rows a run's block count reaches, or writes past 8 (16) bytes
// a block.
#pragma once

#include "lib/base.h"

// One RGBA8 image: 4 bytes per texel, red first, rows top to bottom with no gap between them.
struct TexMipImage {
    u8* pixels;
    u32 width;
    u32 height;
};
static_assert(sizeof(TexMipImage) == 16, "TexMipImage layout");

// A mip chain: level i is max(w >> i, 1) x max(h >> i, 1) texels where w x h is level 0.
struct TexMipChain {
    TexMipImage* levels;
    u32 count;
};

// ---- One block ----
// A block buffer is the 16 texels of a 4x4 block column by column: element k is the texel of
// column k / 4 and row k % 4, each as the u32 whose bytes in memory are red, green, blue, alpha.
// A block value is the u64 whose eight bytes, stored little-endian, are the block as the format
// lays it out (most significant byte of the format's 64-bit word first).

u64 etc1_encode_block(const u32* block);
// The fixed block of a block whose 16 texels are equal in all four bytes; 0 when they are not.
u64 etc_check_solid(const u32* block);
u64 etc2_encode_rgb_block(const u32* block, u8 use_heuristics);
// 16 channel values in block order. The alpha form writes a uniform block as the value followed by
// seven zero bytes; the channel form always searches (the 11-bit formats decode that shortcut
// differently).
u64 eac_encode_alpha_block(const u8* values);
u64 eac_encode_channel_block(const u8* values);

// ---- Runs of blocks ----
// src: rows of `width` texels (width a multiple of 4), read band of four rows after band; blocks
// left to right along a band. dst: 8 bytes a block, 16 for ETC2 RGBA (alpha block, colour block)
// and two-channel EAC (red block, green block). block_count is at least 1.

void etc2_compress_rgb(const u8* src, u8* dst, u32 block_count, u64 width);
void etc2_compress_rgba(const u8* src, u8* dst, u32 block_count, u64 width);
void eac_compress_rg(const u8* src, u8* dst, u32 block_count, u64 width);
void etc2_compress_rgb_blocks(const u8* src, u8* dst, u32 block_count, u64 width, u8 use_heuristics);
void etc2_compress_rgba_blocks(const u8* src, u8* dst, u32 block_count, u64 width, u8 use_heuristics);
void eac_compress_rg_blocks(const u8* src, u8* dst, u32 block_count, u64 width);
void eac_compress_r_blocks(const u8* src, u8* dst, u32 block_count, u64 width);
void etc1_compress_rgb_blocks(const u8* src, u8* dst, u32 block_count, u64 width);

// ---- ASTC 4x4 ----
// Compresses one RGBA8 level (sRGB-encoded texels when srgb is not 0) to ceil(w / 4) x ceil(h / 4)
// 16-byte blocks, row by row as astcenc writes them, at its quality 60 on one thread. *out_size
// holds the capacity of `out` in bytes and receives the bytes written. 0 on success; 1 when
// astcenc refuses or the capacity is short (then *out_size is unchanged, and a short capacity is
// found before anything is compressed).
int astc_compress_4x4(const u8* rgba, u32 width, u32 height, u32 srgb, u8* out, u32* out_size);
