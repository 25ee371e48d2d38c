// tex_cpu.h: CPU-side texture helpers over RGBA8 images laid out as TexMipImage: the 2 x 2
// downsample with sRGB-correct averaging and its lookup tables, a red-channel resample for packing
// occlusion into ORM images, alpha classification, the texture format values with their codecs
// and names, the small-texture format rule, an exact linear-to-sRGB conversion and three-component
// vector helpers.
// Callers: the run-time model import (CPU mip chains), the texture cook, the terrain prepass, tools
// and tests.
// Threads: any; nothing here keeps state. The lookup tables are built once by their owner and only
// read afterwards.
// Never: allocates except in tex_srgb_luts_init; reads past a source image or writes past dst.
#pragma once

#include "lib/base.h"
#include "lib/memory.h"
#include "lib/type_desc.h"

// The formats a cooked texture declares.
enum TextureFormat {
    TEX_FORMAT_RAW = 0,
    TEX_FORMAT_RAW_R16 = 1,
    TEX_FORMAT_BC1 = 2,
    TEX_FORMAT_BC3 = 3,
    TEX_FORMAT_BC5 = 4,
    TEX_FORMAT_BC7 = 5,
    TEX_FORMAT_ETC2 = 6,
    TEX_FORMAT_ASTC = 7,
    TEX_FORMAT_RGBA8 = 8,
};
// The reflected enum, for text formats and the type table's printers.
extern const EnumDesc texture_format_enum_desc;

// Texture codec numbers: the GPU backend's (GPU_CODEC_*), 0 and others none.
// TEX_FORMAT_BC3, _BC5 and _BC7 give their own codec; every other format BC1.
u32 texture_format_codec(u32 format);
// "bc1", "bc2", "bc3", "bc5", "bc7", "etc2", "astc", else "unknown".
const char* tex_codec_name(u32 codec);

struct TexSrgbLuts {
    f32* to_linear;  // 256 entries: the linear value of each sRGB byte
    u8* to_srgb;     // 65536 entries: the sRGB byte of the linear value i / 65535
};

TexSrgbLuts* tex_srgb_luts_init(TexSrgbLuts* luts, Allocator* allocator);
// dst holds max(src_w / 2, 1) x max(src_h / 2, 1) texels; luts null averages the encoded bytes.
void tex_downsample_2x2_rgba8(const u8* src, u32 src_w, u32 src_h, u8* dst, const TexSrgbLuts* luts);
// Writes byte 0 of every dst texel, bilinearly from the red channel of src; bytes 1 to 3 untouched.
void tex_resample_channel_r(u8* dst, u32 dst_w, u32 dst_h, const u8* src, u32 src_w, u32 src_h);
// The 16.16 source coordinate of destination index i (texel centres, half a texel back, at least 0).
u64 tex_resample_coord(u32 i, u32 dst_n, u32 src_n);
// Scans alphas from the first texel: one below 128 stops the scan (both flags set) and its index is
// returned; else has_alpha tells whether any alpha was below 255 and count is returned.
u64 tex_alpha_classify(const u8* pixels, u64 count, u32* has_alpha, u32* has_cutoff);
// Green 0 and blue 255 in every texel; returns count.
u64 tex_orm_fill_without_mr(u8* pixels, u64 count);
// BC1 and BC3 become BC7 at 128 x 128 and below; everything else stands.
u32 tex_format_for_size(u32 format, u32 width, u32 height);
// "rgba8", or the name of the codec the GPU backend uses for the format.
const char* tex_format_display_name(u32 format);
// Red, green and blue each become the float whose sRGB decoding is nearest the linear input;
// alpha stands. Writes out and returns it.
f32* color_linear_to_srgb_exact(f32* out, const f32* colour);

struct v3 {
    f32 x, y, z;
};
static_assert(sizeof(v3) == 12, "v3 layout");

v3 v3_add(v3 a, v3 b);
v3 v3_sub(v3 a, v3 b);
v3 v3_scale(v3 a, f32 s);
v3 v3_cross(v3 a, v3 b);
f32 v3_length(v3 a);
f32 v3_distance(v3 a, v3 b);
// The zero vector for a zero-length input.
v3 v3_normalize(v3 a);
