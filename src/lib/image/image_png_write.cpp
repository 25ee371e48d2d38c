// The PNG writer's level-independent parts: the size bound, IDAT splitting and the choice of the
// CPU-level build.
#include "lib/image/image_png_write.h"

#include <string.h>

#include "lib/byte_order.h"
#include "lib/checksum.h"
#include "lib/image/internal/image_levels.h"

#define QV_PNG_MAX_CHUNK 2147483647ull

u64 image_png_write_bound(u32 width, u32 height) {
    u64 f = (u64)height * (8 * (u64)width + 1);
    return f + (f + 1040) / QV_PNG_MAX_CHUNK * 12 + 1052;
}

u64 png_split_idat(u8* png, u64 length, u64 capacity, u64 data_length, u64 max_chunk) {
    if (max_chunk == 0 || data_length == 0) return length;
    // The data and its CRC must lie inside the file.
    if (length < 45 || data_length > length - 45) return 0;
    u64 k = (data_length + max_chunk - 1) / max_chunk;
    u64 grown = 12 * (k - 1);
    if (length > capacity || grown > capacity - length) return 0;
    u64 data_at = 41;
    u64 tail_at = data_at + data_length + 4;  // the IEND chunk (and anything after it)
    u64 tail = length - tail_at;
    memmove(png + tail_at + grown, png + tail_at, tail);
    // From the last chunk to the first: each part moves right by 12 bytes per chunk before it.
    for (u64 i = k; i-- > 0;) {
        u64 start = i * max_chunk;
        u64 n = data_length - start < max_chunk ? data_length - start : max_chunk;
        u8* chunk = png + 33 + start + 12 * i;
        memmove(chunk + 8, png + data_at + start, n);
        store_be32(chunk, (u32)n);
        memcpy(chunk + 4, "IDAT", 4);
        store_be32(chunk + 8 + n, crc32(0, chunk + 4, n + 4));
    }
    return length + grown;
}

u64 image_png_split_idat(u8* png, u64 length, u64 capacity, u64 max_chunk) {
    if (length <= 44 || max_chunk == 0) return 0;
    return png_split_idat(png, length, capacity, load_be32(png + 33), max_chunk);
}

u64 png_encode_image(const u8* pixels, u32 width, u32 height, u64 stride, u32 level, u8* out, u64 capacity,
                     Allocator* allocator, u32 simd){
    QV_IMAGE_LEVEL_DISPATCH(png_encode_image(pixels, width, height, stride, level, out, capacity, allocator, simd))}

u64 image_png_write(const u8* pixels, u32 width, u32 height, u64 stride, u32 level, u8* out, u64 capacity,
                    Allocator* allocator) {
    return png_encode_image(pixels, width, height, stride, level, out, capacity, allocator, 1);
}

u32 image_png_write_self_test(Allocator* allocator) {
    QV_IMAGE_LEVEL_DISPATCH(image_png_write_self_test(allocator))
}
