// ktx.h: the KTX 1 texture container. Reads a file held in memory into its header words and a list
// of levels that point into the file (either byte order), writes mip chains, uncompressed 2D chains
// and cubemaps into buffers or files, lays out RGBA8 files whose pixels the caller fills in place,
// and names the GL internal formats involved. RGBA8 chains are encoded to ETC2/EAC or ASTC 4x4
// (tex_block_encode.h) before they are written; BC chains come encoded from the GPU.
// Callers: the GPU backend, the renderer's decals and probes (ktx_read, ktx_format_name); the asset
// cooker and the model importers (the writers, ktx_gl_format_bc, ktx_file_suffix, the RGBA8
// layout); tests.
// Threads: any; no shared state; each call uses its arguments, its allocator and the calling
// thread's temporary arena.
// Never: allocates before the file's level count is known to fit the file (at most 32 levels,
// faces 1 or 6), reads outside the file, wraps a size, writes past a capacity, or writes a file
// whose path does not fit 511 bytes. Failures are logged at ERROR with the tag "lib".
#pragma once

#include "lib/base.h"

struct Allocator;

#define QV_KTX_MAX_LEVELS 32u
#define QV_KTX_MAX_PATH 511u

enum KtxCodec {
    KTX_CODEC_BC = 1,
    KTX_CODEC_ETC = 2,
    KTX_CODEC_ASTC = 4,
};

struct KtxLevel {
    const u8* data;  // inside the file buffer
    u32 byte_count;  // faces x imageSize rounded up to 4
    u32 width;
    u32 height;
    u32 faces;
    u32 image_size;  // as stored
};

struct KtxFile {
    u32 gl_type;
    u32 gl_type_size;
    u32 gl_format;
    u32 gl_internal_format;
    u32 gl_base_internal_format;
    u32 pixel_width;
    u32 pixel_height;
    u32 pixel_depth;
    u32 array_elements;
    u32 faces;
    u32 mip_levels;  // 1 when the file says 0
    u32 key_value_bytes;
    KtxLevel* levels;
    u32 level_count;
};

struct KtxMip {
    const u8* data;
    u32 byte_count;
    u32 width;
    u32 height;
};

struct KtxCubeLevel {
    const u8* faces[6];
    u32 byte_count;  // of one face
    u32 width;
    u32 height;
};

struct KtxImage {
    const u8* pixels;  // width x height x 4 bytes, R G B A
    u32 width;
    u32 height;
};

// Where a finished file goes: 1 when it was stored. A null writer stores it with os_write_file;
// the cook passes one that leaves a file whose bytes are already the same untouched.
typedef u32 KtxFileWriteFn(const char* path, const void* data, u64 size, void* user);
struct KtxFileWriter {
    KtxFileWriteFn* write;
    void* user;
};

u32 ktx_read(const void* data, u64 size, KtxFile* file, Allocator* allocator);
u32 ktx_write_to_buffer(u32 gl_internal_format, const KtxMip* mips, u32 count, u8* buffer, u64 capacity);
u32 ktx_write_mips(u32 gl_internal_format, const KtxMip* mips, u32 count, const char* base_path, const char* suffix,
                   Allocator* allocator);
// Encodes an RGBA8 chain (level i of images[i]) once per codec bit and writes base_path + suffix:
// KTX_CODEC_ETC as two-channel 11-bit EAC ("_eac.ktx"), ETC2 RGBA with alpha or ETC2 RGB
// ("_etc2.ktx"), each level padded to whole blocks by repeating its last column and row;
// KTX_CODEC_ASTC as ASTC 4x4 ("_astc.ktx"). KTX_CODEC_BC is refused (BC is encoded on the GPU).
// 1 when every file asked for was written.
u32 ktx_compress_and_write_mips(const KtxImage* images, u32 count, u32 two_channel, u32 alpha, u32 srgb,
                                const char* base_path, u32 codecs, Allocator* allocator);
// The same two writes, each finished file handed to `writer` (null: os_write_file).
u32 ktx_write_mips_with(const KtxFileWriter* writer, u32 gl_internal_format, const KtxMip* mips, u32 count,
                        const char* base_path, const char* suffix, Allocator* allocator);
u32 ktx_compress_and_write_mips_with(const KtxFileWriter* writer, const KtxImage* images, u32 count, u32 two_channel,
                                     u32 alpha, u32 srgb, const char* base_path, u32 codecs, Allocator* allocator);
u32 ktx_gl_format_bc(u32 two_channel, u32 alpha, u32 srgb);
const char* ktx_file_suffix(u32 codec, u32 two_channel, u32 alpha);
const char* ktx_format_name(u32 gl_internal_format);
u32 ktx_format_class(u32 gl_internal_format);
const char* ktx_format_class_name(u32 format_class);
u32 ktx_format_is_srgb(u32 gl_internal_format);
u64 ktx_rgba8_file_size(u32 width, u32 height, u32 levels);
void ktx_rgba8_write_header(u8* buffer, u32 width, u32 height, u32 levels, u32 srgb, u64* offsets);
u32 ktx_write_uncompressed_to_buffer(u32 gl_internal_format, u32 gl_format, u32 gl_type, const KtxMip* levels,
                                     u32 count, u8* buffer, u64 capacity);
u32 ktx_write_cubemap_to_buffer(u32 gl_internal_format, u32 gl_format, u32 gl_type, const KtxCubeLevel* levels,
                                u32 count, u8* buffer, u64 capacity);
