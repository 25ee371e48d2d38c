// The KTX 1 container: reading, the writers, the RGBA8 layout and the GL format names.
#include "lib/image/ktx.h"

#include <string.h>

#include "lib/fmt.h"
#include "lib/image/tex_block_encode.h"
#include "lib/memory.h"
#include "os/os_file.h"
#include "os/os_log.h"

// Reads KTX 1 files into level records that point into the caller's bytes, and writes them from
// ready or freshly compressed levels. The compressing path runs from
// ktx_compress_and_write_mips_with through a codec function to ktx_write_mips_with, which lays the
// file out in one buffer and passes it to a KtxFileWriter or the file system. Reader and writers
// share one layout: a 64-byte header, then for each level a size word and data padded to 4 bytes.
// Buffers come from the caller's allocator and are not released here. Most failures log an error
// and return 0.
static const u8 KTX_IDENTIFIER[12] = {0xAB, 0x4B, 0x54, 0x58, 0x20, 0x31, 0x31, 0xBB, 0x0D, 0x0A, 0x1A, 0x0A};

// Logs pattern with args (an FMT_ARGS list) at ERROR and returns 0.
#define KTX_FAIL(pattern, args)                                             \
    do {                                                                    \
        os_log(OS_LOG_ERROR, "lib", (pattern), (args), __FILE__, __LINE__); \
        return 0;                                                           \
    } while (0)

// Goes through memcpy because p may have any alignment.
static u32 ktx_load32(const u8* p, u32 swap) {
    u32 v;
    memcpy(&v, p, 4);
    return swap ? __builtin_bswap32(v) : v;
}

// Writes in the host's byte order. The header's endianness marker goes through here too, so the
// file states the order it was written in.
static void ktx_store32(u8* p, u32 v) {
    memcpy(p, &v, 4);
}

// The level records point into data, which must therefore outlive file. Nothing is written to file
// until every level has passed its checks, so a failed read leaves it as it was.
u32 ktx_read(const void* data, u64 size, KtxFile* file, Allocator* allocator) {
    const u8* p = (const u8*)data;
    if (!p || size < 64) KTX_FAIL("KTX buffer too small: % bytes", FMT_ARGS(size));
    for (u32 i = 0; i < 12; i++) {
        if (p[i] != KTX_IDENTIFIER[i]) KTX_FAIL("Invalid KTX identifier at byte %", FMT_ARGS(i));
    }
    // Read unswapped on purpose: the marker shows whether the file's order matches the host's, and
    // a reversed value turns swapping on for every later word.
    u32 marker = ktx_load32(p + 12, 0);
    if (marker != 0x04030201u && marker != 0x01020304u) KTX_FAIL("Invalid KTX endianness marker: %", FMT_ARGS(marker));
    u32 swap = marker == 0x01020304u;
    u32 w[12];
    // The words at bytes 16..63: w[5] and w[6] are width and height, w[9] faces, w[10] levels and
    // w[11] the key-value bytes that precede the first level.
    for (u32 i = 0; i < 12; i++) w[i] = ktx_load32(p + 16 + 4 * i, swap);
    u32 levels = w[10] ? w[10] : 1;
    u32 faces = w[9] ? w[9] : 1;
    // Summed in 64 bits so that a huge w[11] cannot wrap. The level-count check below subtracts
    // w[11] from size and relies on this having passed.
    if (64 + (u64)w[11] > size) KTX_FAIL("KTX key-value data extends beyond buffer", FMT_ARGS(0));
    // Each level takes at least its 4-byte size word: the file bounds the count before anything is
    // allocated for it.
    if (levels > QV_KTX_MAX_LEVELS || (u64)levels * 4 > size - 64 - w[11]) {
        KTX_FAIL("KTX mip level count % is more than the file can hold (at most %)",
                 FMT_ARGS(levels, QV_KTX_MAX_LEVELS));
    }
    if (faces != 1 && faces != 6) KTX_FAIL("KTX face count % is not 1 or 6", FMT_ARGS(faces));
    KtxLevel* out = (KtxLevel*)allocator->alloc(allocator->user, sizeof(KtxLevel) * levels, 16, 1);
    u64 at = 64 + (u64)w[11];
    u32 width = w[5], height = w[6];
    for (u32 i = 0; i < levels; i++) {
        // at never exceeds size, here or after a level is stepped over, so the unsigned
        // subtraction cannot wrap.
        if (size - at < 4) KTX_FAIL("KTX mipmap % size extends beyond buffer", FMT_ARGS(i));
        u32 image_size = ktx_load32(p + at, swap);
        at += 4;
        // The size word counts one face without padding, and each face is padded by itself: 6
        // faces of 10 bytes take 6 x 12 = 72. The 64-bit sum keeps a size word near 2^32 from
        // wrapping to a small number.
        u64 bytes = (u64)faces * (((u64)image_size + 3) & ~3ull);
        if (bytes > size - at || bytes > 0xFFFFFFFFull)
            KTX_FAIL("KTX mipmap % data extends beyond buffer", FMT_ARGS(i));
        // The record carries both the padded bytes of all faces and the plain image_size of one. A
        // zero side, as the height of a one-dimensional texture, is recorded as 1. The cast is
        // exact because of the limit just checked.
        out[i] = {p + at, (u32)bytes, width ? width : 1, height ? height : 1, faces, image_size};
        at += bytes;
        // Sides halve rounding down and stop at 1, so 5 goes 5, 2, 1, 1.
        width = width > 1 ? width / 2 : 1;
        height = height > 1 ? height / 2 : 1;
    }
    file->gl_type = w[0];
    file->gl_type_size = w[1];
    file->gl_format = w[2];
    file->gl_internal_format = w[3];
    file->gl_base_internal_format = w[4];
    file->pixel_width = w[5];
    file->pixel_height = w[6];
    file->pixel_depth = w[7];
    file->array_elements = w[8];
    // The header's own word, which may be 0; the level records hold the adjusted count of 1
    // instead.
    file->faces = w[9];
    file->mip_levels = levels;
    file->key_value_bytes = w[11];
    file->levels = out;
    file->level_count = levels;
    return 1;
}

// Writes exactly 12 + 13 x 4 = 64 bytes; the caller has made sure they fit. The final 0 says there
// is no key-value data, which is why the writers start their first level at byte 64.
static void ktx_write_header(u8* b, u32 type, u32 type_size, u32 format, u32 internal, u32 base, u32 width, u32 height,
                             u32 faces, u32 levels) {
    memcpy(b, KTX_IDENTIFIER, 12);
    u32 words[13] = {0x04030201u, type, type_size, format, internal, base, width, height, 0, 0, faces, levels, 0};
    for (u32 i = 0; i < 13; i++) ktx_store32(b + 12 + 4 * i, words[i]);
}

// Rounds up to a multiple of 4: 5 becomes 8 and 8 stays 8.
static u64 ktx_padded(u64 n) {
    return (n + 3) & ~3ull;
}

// glTypeSize: the unit a reader swaps the data in when the file's byte order is not its own. Byte
// data and compressed data (type 0) are never swapped, so they say 1.
static u32 ktx_type_size(u32 gl_type) {
    if (gl_type == 0 || gl_type == 0x1400 || gl_type == 0x1401) return 1;
    return gl_type == 0x140B ? 2 : 4;
}

// Header, then each level's size word, bytes and padding; 0 when the capacity is short.
static u32 ktx_write_levels(u32 type, u32 type_size, u32 format, u32 internal, u32 base, const KtxMip* mips, u32 count,
                            u8* buffer, u64 capacity, u64* needed_out) {
    // The whole size is known before the first byte is written, so a refusal leaves the buffer
    // untouched while needed_out still tells the caller what it would take. One level of 10 bytes
    // needs 64 + 4 + 12 = 80.
    u64 needed = 64;
    for (u32 i = 0; i < count; i++) needed += 4 + ktx_padded(mips[i].byte_count);
    *needed_out = needed;
    if (needed > capacity || needed > 0xFFFFFFFFull) return 0;
    ktx_write_header(buffer, type, type_size, format, internal, base, count ? mips[0].width : 0,
                     count ? mips[0].height : 0, 1, count);
    u64 at = 64;
    for (u32 i = 0; i < count; i++) {
        // The size word holds the unpadded count, and a reader must round it up to find the next
        // level. The padding is cleared so that old buffer contents do not reach the file.
        ktx_store32(buffer + at, mips[i].byte_count);
        memcpy(buffer + at + 4, mips[i].data, mips[i].byte_count);
        memset(buffer + at + 4 + mips[i].byte_count, 0, ktx_padded(mips[i].byte_count) - mips[i].byte_count);
        at += 4 + ktx_padded(mips[i].byte_count);
    }
    return (u32)needed;
}

u32 ktx_write_to_buffer(u32 gl_internal_format, const KtxMip* mips, u32 count, u8* buffer, u64 capacity) {
    u64 needed;
    // A type and format of 0 mark compressed data in KTX 1; the internal format alone names the
    // codec.
    u32 n = ktx_write_levels(0, 1, 0, gl_internal_format, 0, mips, count, buffer, capacity, &needed);
    if (!n) KTX_FAIL("ktx write: buffer too small (need %, have %)", FMT_ARGS(needed, capacity));
    return n;
}

// gl_format is written both as the format and as the base internal format. A short buffer returns
// 0 without a log line, unlike the compressed and cubemap writers.
u32 ktx_write_uncompressed_to_buffer(u32 gl_internal_format, u32 gl_format, u32 gl_type, const KtxMip* levels,
                                     u32 count, u8* buffer, u64 capacity) {
    u64 needed;
    return ktx_write_levels(gl_type, ktx_type_size(gl_type), gl_format, gl_internal_format, gl_format, levels, count,
                            buffer, capacity, &needed);
}

// All six faces of a level share one byte_count. The size word gives one face while the level
// takes six padded ones, as ktx_read expects: n = 10 stores 10 and advances by 4 + 72.
u32 ktx_write_cubemap_to_buffer(u32 gl_internal_format, u32 gl_format, u32 gl_type, const KtxCubeLevel* levels,
                                u32 count, u8* buffer, u64 capacity) {
    u64 needed = 64;
    for (u32 i = 0; i < count; i++) needed += 4 + 6 * ktx_padded(levels[i].byte_count);
    if (needed > capacity || needed > 0xFFFFFFFFull) {
        KTX_FAIL("ktx cubemap write: buffer too small (need %, have %)", FMT_ARGS(needed, capacity));
    }
    ktx_write_header(buffer, gl_type, ktx_type_size(gl_type), gl_format, gl_internal_format, gl_format,
                     count ? levels[0].width : 0, count ? levels[0].height : 0, 6, count);
    u64 at = 64;
    for (u32 i = 0; i < count; i++) {
        u32 n = levels[i].byte_count;
        ktx_store32(buffer + at, n);
        at += 4;
        for (u32 f = 0; f < 6; f++) {
            memcpy(buffer + at, levels[i].faces[f], n);
            memset(buffer + at + n, 0, ktx_padded(n) - n);
            at += ktx_padded(n);
        }
    }
    return (u32)needed;
}

u32 ktx_write_mips(u32 gl_internal_format, const KtxMip* mips, u32 count, const char* base_path, const char* suffix,
                   Allocator* allocator) {
    return ktx_write_mips_with(nullptr, gl_internal_format, mips, count, base_path, suffix, allocator);
}

// The file is built whole in memory and handed over in a single call, whose result is returned. A
// null writer means the file system.
u32 ktx_write_mips_with(const KtxFileWriter* writer, u32 gl_internal_format, const KtxMip* mips, u32 count,
                        const char* base_path, const char* suffix, Allocator* allocator) {
    char path[QV_KTX_MAX_PATH + 1];
    i32 truncated = 0;
    u64 length = fmt_write(path, sizeof(path), "%%", FMT_ARGS(base_path, suffix), &truncated);
    if (truncated || length > QV_KTX_MAX_PATH) {
        KTX_FAIL("ktx write: the path %% is longer than % bytes", FMT_ARGS(base_path, suffix, QV_KTX_MAX_PATH));
    }
    // An upper bound: 256 covers the 64-byte header, and 8 per level covers the size word and at
    // most 3 bytes of padding. ktx_write_to_buffer can then refuse only a file beyond 32-bit
    // sizes.
    u64 size = 256 + 8ull * count;
    for (u32 i = 0; i < count; i++) size += mips[i].byte_count;
    u8* buffer = (u8*)allocator->alloc(allocator->user, size, 16, 1);
    if (!buffer) KTX_FAIL("ktx write: no memory for the % bytes of %%", FMT_ARGS(size, base_path, suffix));
    u32 n = ktx_write_to_buffer(gl_internal_format, mips, count, buffer, size);
    if (!n) return 0;
    return writer ? writer->write(path, buffer, n, writer->user) : os_write_file(path, buffer, n);
}

// One level copied into whole 4x4 blocks, the last column and row repeated; 0 without memory.
static u8* ktx_pad_to_blocks(const KtxImage* image, u32 padded_w, u32 padded_h, Allocator* allocator) {
    u8* out = (u8*)allocator->alloc(allocator->user, (u64)padded_w * padded_h * 4, 16, 0);
    if (!out) return nullptr;
    for (u32 y = 0; y < padded_h; y++) {
        // Rows past the image reuse its last row, and the loop below repeats the last texel to the
        // right. A 5 x 3 image becomes 8 x 4: columns 5..7 copy column 4 and row 3 copies row 2.
        // Both sides must be at least 1, or the subtractions wrap.
        const u8* row = image->pixels + (u64)(y < image->height ? y : image->height - 1) * image->width * 4;
        u8* dst = out + (u64)y * padded_w * 4;
        memcpy(dst, row, (u64)image->width * 4);
        for (u32 x = image->width; x < padded_w; x++) memcpy(dst + (u64)x * 4, row + (u64)(image->width - 1) * 4, 4);
    }
    return out;
}

// 1 when levels of 4x4 blocks of block_bytes each fit one KTX file, whose sizes are 32-bit words;
// checked before anything is allocated or compressed. In 64 bits: a level of 65536 x 65536 texels
// in 16-byte blocks is already 2^32 bytes.
static u32 ktx_blocks_fit(const KtxImage* images, u32 count, u32 block_bytes, const char* base_path,
                          const char* suffix) {
    u64 size = 64;
    // Stops as soon as the total passes the limit, which also keeps the sum itself from wrapping.
    for (u32 i = 0; i < count && size <= 0xFFFFFFFFull; i++) {
        u64 blocks = ((u64)images[i].width + 3) / 4 * (((u64)images[i].height + 3) / 4);
        // The division tests the product before it is formed. Two sides of 2^32 - 1 give 2^60
        // blocks, and at 16 bytes each the size would wrap to 0 and seem to fit. A 5 x 5 level has
        // 2 x 2 blocks and adds 4 + 64 bytes.
        size += blocks > 0xFFFFFFFFull / block_bytes ? 1ull << 32 : 4 + blocks * block_bytes;
    }
    if (size > 0xFFFFFFFFull) {
        KTX_FAIL("ktx: %% would take more than the 4 GiB a KTX file holds (% levels from % x %)",
                 FMT_ARGS(base_path, suffix, count, images[0].width, images[0].height));
    }
    return 1;
}

static u32 ktx_write_etc(const KtxFileWriter* writer, const KtxImage* images, u32 count, u32 two_channel, u32 alpha,
                         u32 srgb, const char* base_path, Allocator* allocator) {
    // two_channel outranks alpha here, in the choice of encoder and in the format word. The three
    // must agree, or the block size no longer matches what the encoder writes.
    u32 block_bytes = two_channel || alpha ? 16 : 8;
    const char* suffix = ktx_file_suffix(KTX_CODEC_ETC, two_channel, alpha);
    if (!ktx_blocks_fit(images, count, block_bytes, base_path, suffix)) return 0;
    KtxMip* mips = (KtxMip*)allocator->alloc(allocator->user, sizeof(KtxMip) * count, 16, 1);
    if (!mips) KTX_FAIL("ktx: no memory for % levels of %", FMT_ARGS(count, base_path));
    for (u32 i = 0; i < count; i++) {
        const KtxImage* image = &images[i];
        // ktx_blocks_fit bounds the level below 4 GiB, so its block count and sides fit 32 bits.
        u32 padded_w = (u32)(((u64)image->width + 3) & ~3ull), padded_h = (u32)(((u64)image->height + 3) & ~3ull);
        u32 blocks = (u32)((u64)padded_w / 4 * (padded_h / 4));
        u8* padded = ktx_pad_to_blocks(image, padded_w, padded_h, allocator);
        u8* dst = (u8*)allocator->alloc(allocator->user, (u64)blocks * block_bytes, 16, 0);
        if (!padded || !dst) KTX_FAIL("ktx: no memory for level % of %", FMT_ARGS(i, base_path));
        if (two_channel)
            eac_compress_rg(padded, dst, blocks, padded_w);
        else if (alpha)
            etc2_compress_rgba(padded, dst, blocks, padded_w);
        else
            etc2_compress_rgb(padded, dst, blocks, padded_w);
        // The level keeps its true sides, not the padded ones, so the header gives the real image
        // size and a reader rounds up to blocks itself.
        mips[i] = {dst, (u32)((u64)blocks * block_bytes), image->width, image->height};
    }
    // The two-channel format has no sRGB form, so srgb is ignored for it.
    u32 format = two_channel ? 0x9272u : alpha ? (srgb ? 0x9279u : 0x9278u) : (srgb ? 0x9275u : 0x9274u);
    return ktx_write_mips_with(writer, format, mips, count, base_path, suffix, allocator);
}

static u32 ktx_write_astc(const KtxFileWriter* writer, const KtxImage* images, u32 count, u32 srgb,
                          const char* base_path, Allocator* allocator) {
    if (!ktx_blocks_fit(images, count, 16, base_path, "_astc.ktx")) return 0;
    KtxMip* mips = (KtxMip*)allocator->alloc(allocator->user, sizeof(KtxMip) * count, 16, 1);
    if (!mips) KTX_FAIL("ktx: no memory for % levels of %", FMT_ARGS(count, base_path));
    for (u32 i = 0; i < count; i++) {
        const KtxImage* image = &images[i];
        u32 size = (u32)(((u64)image->width + 3) / 4 * (((u64)image->height + 3) / 4) * 16);  // under 4 GiB
        // No padded copy is made on this path: the encoder is given the image's real sides, and
        // dst has room for the rounded-up blocks, 64 bytes for a 5 x 5 level.
        u8* dst = (u8*)allocator->alloc(allocator->user, size, 16, 0);
        if (!dst || astc_compress_4x4(image->pixels, image->width, image->height, srgb, dst, &size) != 0)
            KTX_FAIL("astc compression failed at mip % for %", FMT_ARGS(i, base_path));
        // size was passed to the encoder by address, so the level is recorded with the value it
        // holds after the call.
        mips[i] = {dst, size, image->width, image->height};
    }
    return ktx_write_mips_with(writer, srgb ? 0x93D0u : 0x93B0u, mips, count, base_path, "_astc.ktx", allocator);
}

u32 ktx_compress_and_write_mips(const KtxImage* images, u32 count, u32 two_channel, u32 alpha, u32 srgb,
                                const char* base_path, u32 codecs, Allocator* allocator) {
    return ktx_compress_and_write_mips_with(nullptr, images, count, two_channel, alpha, srgb, base_path, codecs,
                                            allocator);
}

// Each requested codec is tried even if an earlier one failed, and the result is 1 only when none
// did. A return of 0 can therefore still leave a finished file of another codec behind.
u32 ktx_compress_and_write_mips_with(const KtxFileWriter* writer, const KtxImage* images, u32 count, u32 two_channel,
                                     u32 alpha, u32 srgb, const char* base_path, u32 codecs, Allocator* allocator) {
    // An empty request fails silently; a level without pixels is logged.
    if (!images || !count || !codecs) return 0;
    // Every level is checked before any codec runs, since the edge repetition in ktx_pad_to_blocks
    // subtracts 1 from both sides.
    for (u32 i = 0; i < count; i++)
        if (!images[i].pixels || !images[i].width || !images[i].height)
            KTX_FAIL("ktx: level % of % has no pixels", FMT_ARGS(i, base_path));
    u32 result = 1;
    if (codecs & KTX_CODEC_BC) {
        os_log(OS_LOG_ERROR, "lib",
               "ktx: BC is encoded on the gpu (tex_mipgen_build_bc_batch), not by ktx_compress_and_write_mips",
               FMT_ARGS(0), __FILE__, __LINE__);
        result = 0;
    }
    if ((codecs & KTX_CODEC_ETC) &&
        !ktx_write_etc(writer, images, count, two_channel, alpha, srgb, base_path, allocator))
        result = 0;
    if ((codecs & KTX_CODEC_ASTC) && !ktx_write_astc(writer, images, count, srgb, base_path, allocator)) return 0;
    return result;
}

// two_channel is decided first and ignores both other flags; alpha then picks BC3 over BC1, each
// with an sRGB twin.
u32 ktx_gl_format_bc(u32 two_channel, u32 alpha, u32 srgb) {
    if (two_channel) return 0x8DBD;
    if (alpha) return srgb ? 0x8C4F : 0x83F3;
    return srgb ? 0x8C4C : 0x83F0;
}

// Takes a single codec, not a mask; any other value gives null. The ETC suffix does not tell RGB
// from RGBA, so only the format word in the file does.
const char* ktx_file_suffix(u32 codec, u32 two_channel, u32 alpha) {
    switch (codec) {
        case KTX_CODEC_BC:
            return two_channel ? "_bc5.ktx" : (alpha ? "_bc3.ktx" : "_bc1.ktx");
        case KTX_CODEC_ETC:
            return two_channel ? "_eac.ktx" : "_etc2.ktx";
        case KTX_CODEC_ASTC:
            return "_astc.ktx";
        default:
            return nullptr;
    }
}

// format_class is an index into the names in ktx_format_class_name, so the two tables have to be
// changed together.
struct KtxFormatRow {
    u32 format;
    const char* name;
    u32 format_class;
    u32 srgb;
};

static const KtxFormatRow KTX_FORMATS[] = {
    {0x8058, "RGBA8", 10, 0},        {0x8C43, "sRGBA8", 10, 1},         {0x822F, "RG16F", 9, 0},
    {0x881A, "RGBA16F", 8, 0},       {0x83F0, "BC1 RGB", 1, 0},         {0x83F1, "BC1 RGBA", 1, 0},
    {0x8C4C, "BC1 sRGB", 1, 1},      {0x8C4D, "BC1 sRGBA", 1, 1},       {0x83F2, "BC2 RGBA", 2, 0},
    {0x8C4E, "BC2 sRGBA", 2, 1},     {0x83F3, "BC3 RGBA", 3, 0},        {0x8C4F, "BC3 sRGBA", 3, 1},
    {0x8DBD, "BC5 RG", 4, 0},        {0x8DBE, "BC5 RG (signed)", 4, 0}, {0x8E8C, "BC7 RGBA", 5, 0},
    {0x8E8D, "BC7 sRGBA", 5, 1},     {0x9278, "ETC2 RGBA", 7, 0},       {0x9279, "ETC2 sRGBA", 7, 1},
    {0x93B0, "ASTC 4x4 RGBA", 6, 0}, {0x93D0, "ASTC 4x4 sRGBA", 6, 1},
};

// Returns null for a format not in the table; the lookups below turn that into "Unknown", class 0
// or not sRGB.
static const KtxFormatRow* ktx_format_row(u32 format) {
    for (const KtxFormatRow& row : KTX_FORMATS) {
        if (row.format == format) return &row;
    }
    return nullptr;
}

const char* ktx_format_name(u32 gl_internal_format) {
    const KtxFormatRow* row = ktx_format_row(gl_internal_format);
    return row ? row->name : "Unknown";
}

u32 ktx_format_class(u32 gl_internal_format) {
    const KtxFormatRow* row = ktx_format_row(gl_internal_format);
    return row ? row->format_class : 0;
}

u32 ktx_format_is_srgb(u32 gl_internal_format) {
    const KtxFormatRow* row = ktx_format_row(gl_internal_format);
    return row ? row->srgb : 0;
}

const char* ktx_format_class_name(u32 format_class) {
    static const char* const names[11] = {"Unknown",     "BC1 (DXT1)", "BC2 (DXT3)", "BC3 (DXT5)",
                                          "BC5 (RGTC2)", "BC7 (BPTC)", "ASTC 4x4",   "ETC2",
                                          "RGBA16F",     "RG16F",      "RGBA8"};
    // The bound is the last index of names; a new class must raise it along with the array's
    // length.
    return format_class <= 10 ? names[format_class] : "Unknown";
}

u64 ktx_rgba8_file_size(u32 width, u32 height, u32 levels) {
    u64 size = 64;
    for (u32 i = 0; i < levels; i++) {
        // Four bytes per texel is already a multiple of 4, so no padding is counted. A 4 x 4 image
        // with 3 levels gives 64 + 68 + 20 + 8 = 160.
        size += 4 + (u64)width * height * 4;
        // Tested at each level, so 0 means that the chain does not fit the 32-bit sizes.
        if (size >= (1ull << 32)) return 0;
        width = width > 1 ? width / 2 : 1;
        height = height > 1 ? height / 2 : 1;
    }
    return size;
}

// Writes the header and size words only; the caller fills in the pixels at offsets[i]. The buffer
// must hold the size ktx_rgba8_file_size gives for the same sides and levels. For 4 x 4 with 3
// levels the offsets are 68, 136 and 156.
void ktx_rgba8_write_header(u8* buffer, u32 width, u32 height, u32 levels, u32 srgb, u64* offsets) {
    ktx_write_header(buffer, 0x1401, 1, 0x1908, srgb ? 0x8C43 : 0x8058, 0x1908, width, height, 1, levels);
    u64 at = 64;
    for (u32 i = 0; i < levels; i++) {
        // A 32-bit product, exact only for a level below 4 GiB.
        u32 n = width * height * 4;
        ktx_store32(buffer + at, n);
        offsets[i] = at + 4;
        at += 4 + (u64)n;
        width = width > 1 ? width / 2 : 1;
        height = height > 1 ? height / 2 : 1;
    }
}
