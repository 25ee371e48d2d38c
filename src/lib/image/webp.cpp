// The WebP container: the RIFF header reader, the features and info entries, the decoders' block
// arena, and the CPU-level choice of the decode entries.
#include "lib/image/webp.h"

#include <string.h>

#include "lib/image/internal/image_levels.h"
#include "os/os_memory.h"

// The largest payload whose size still fits 32 bits with the 8-byte chunk header and a padding
// byte: 4294967286 + 9 = 4294967295.
#define WEBP_MAX_CHUNK 4294967286ull

static u32 webp_le24(const u8* p) {
    return p[0] | (u32)p[1] << 8 | (u32)p[2] << 16;
}
static u32 webp_le32(const u8* p) {
    return webp_le24(p) | (u32)p[3] << 24;
}

// Any output pointer may be null. With headers given, the parse must reach the image bitstream,
// and headers->have_all_data is read as an input; without it, a short file with a VP8X chunk can
// still be answered from its canvas. Some outputs may already be written when an error is
// returned.
WebpStatus webp_parse_headers(const void* data, u64 size, u32* width, u32* height, u32* has_alpha, u32* has_animation,
                              WebpHeaders* headers) {
    u32 have_all = headers ? headers->have_all_data : 0;
    if (!data || size < 12) return WEBP_TRUNCATED;
    const u8* start = (const u8*)data;
    const u8* p = start;
    u64 n = size;
    u64 riff_size = 0;
    u32 found_riff = 0, found_vp8x = 0, flags = 0, canvas_w = 0, canvas_h = 0;
    const u8* alpha_data = nullptr;
    u64 alpha_size = 0;
    u64 compressed_size = 0;
    u32 is_lossless = 0, image_w = 0, image_h = 0, lossless_alpha = 0;

    if (memcmp(p, "RIFF", 4) == 0) {
        if (memcmp(p + 8, "WEBP", 4) != 0) return WEBP_CORRUPT;
        riff_size = webp_le32(p + 4);
        // The RIFF size counts what follows its own 8 bytes, so it covers at least the WEBP tag
        // and one chunk header, 4 + 8 = 12.
        if (riff_size < 12 || riff_size > WEBP_MAX_CHUNK) return WEBP_CORRUPT;
        if (have_all && riff_size > size - 8) return WEBP_TRUNCATED;
        p += 12;
        n -= 12;
        found_riff = 1;
    }
    if (n < 8) return WEBP_TRUNCATED;
    if (memcmp(p, "VP8X", 4) == 0) {
        if (webp_le32(p + 4) != 10) return WEBP_CORRUPT;
        if (n < 18) return WEBP_TRUNCATED;
        flags = p[8];
        // Canvas sides are stored less one in 24 bits, so a stored 0 means 1 and a side can't be
        // zero.
        canvas_w = 1 + webp_le24(p + 12);
        canvas_h = 1 + webp_le24(p + 15);
        if ((u64)canvas_w * canvas_h >= (1ull << 32)) return WEBP_CORRUPT;
        p += 18;
        n -= 18;
        found_vp8x = 1;
        if (!found_riff) return WEBP_CORRUPT;
    }
    if (has_alpha) *has_alpha = (flags >> 4) & 1;
    if (has_animation) *has_animation = (flags >> 1) & 1;
    // An animation has no single image to measure, so the canvas size is the answer. A caller that
    // wants headers goes on to the chunks.
    if (found_riff && found_vp8x && (flags & 2) && !headers) {
        if (width) *width = canvas_w;
        if (height) *height = canvas_h;
        return WEBP_OK;
    }
    if (n < 4) goto not_enough;
    if ((found_riff && found_vp8x) || (!found_riff && !found_vp8x && memcmp(p, "ALPH", 4) == 0)) {
        // Counts the bytes already passed inside the RIFF payload, the WEBP tag and the whole VP8X
        // chunk (4 + 18), to compare with riff_size.
        u64 total = 22;
        for (;;) {
            if (n < 8) goto not_enough;
            u64 chunk = webp_le32(p + 4);
            if (chunk > WEBP_MAX_CHUNK) return WEBP_CORRUPT;
            // Chunks are padded to an even length: a payload of 5 takes 14 bytes, as does one of
            // 6.
            u64 disk = (chunk + 8 + 1) & ~1ull;
            total += disk;
            if (riff_size > 0 && total > riff_size) return WEBP_CORRUPT;
            // The loop leaves before the length test below, so the image chunk may be incomplete
            // while the chunks skipped on the way must be present in full.
            if (memcmp(p, "VP8 ", 4) == 0 || memcmp(p, "VP8L", 4) == 0) break;
            if (n < disk) goto not_enough;
            if (memcmp(p, "ALPH", 4) == 0) {
                alpha_data = p + 8;
                alpha_size = chunk;
            }
            p += disk;
            n -= disk;
        }
    }
    if (n < 8) goto not_enough;
    if (memcmp(p, "VP8 ", 4) == 0 || memcmp(p, "VP8L", 4) == 0) {
        compressed_size = webp_le32(p + 4);
        if (riff_size >= 12 && compressed_size > riff_size - 12) return WEBP_CORRUPT;
        if (have_all && compressed_size > n - 8) goto not_enough;
        is_lossless = p[3] == 'L';
        p += 8;
        n -= 8;
    } else {
        // No chunk header: the data is taken as a bare bitstream, lossless if it has the signature
        // byte and zero version bits, and all remaining bytes count as its size.
        is_lossless = p[0] == 0x2F && p[4] < 0x20;
        compressed_size = n;
    }
    if (compressed_size > WEBP_MAX_CHUNK) return WEBP_CORRUPT;
    if (!is_lossless) {
        if (n < 10) goto not_enough;
        u32 tag = webp_le24(p);
        if (p[3] != 0x9D || p[4] != 0x01 || p[5] != 0x2A) return WEBP_CORRUPT;
        // The frame tag must describe a key frame (bit 0 clear) of version 0 to 3 that is shown,
        // and its first partition must be shorter than the chunk.
        if ((tag & 1) || ((tag >> 1) & 7) > 3 || !((tag >> 4) & 1) || (tag >> 5) >= compressed_size) {
            return WEBP_CORRUPT;
        }
        // The low 14 bits are the side; the two above them hold a scaling hint and are dropped.
        image_w = (p[6] | (u32)p[7] << 8) & 0x3FFF;
        image_h = (p[8] | (u32)p[9] << 8) & 0x3FFF;
        if (!image_w || !image_h) return WEBP_CORRUPT;
    } else {
        if (n < 5) goto not_enough;
        if (p[0] != 0x2F || p[4] >= 0x20) return WEBP_CORRUPT;
        // After the signature come two 14-bit sides stored less one, the alpha bit and three
        // version bits that must be zero.
        u32 bits = webp_le32(p + 1);
        image_w = (bits & 0x3FFF) + 1;
        image_h = ((bits >> 14) & 0x3FFF) + 1;
        lossless_alpha = (bits >> 28) & 1;
        if (bits >> 29) return WEBP_CORRUPT;
        // The bitstream's own alpha bit replaces the VP8X flag written earlier.
        if (has_alpha) *has_alpha = lossless_alpha;
    }
    if (found_vp8x && (canvas_w != image_w || canvas_h != image_h)) return WEBP_CORRUPT;
    if (headers) {
        // The header record points into the caller's buffer, which must stay alive as long as the
        // record is used. The offset is that of the bitstream itself, past any chunk header.
        headers->data = start;
        headers->data_size = size;
        headers->offset = (u64)(p - start);
        headers->riff_size = riff_size;
        headers->compressed_size = compressed_size;
        headers->alpha_data = alpha_data;
        headers->alpha_size = alpha_size;
        headers->is_lossless = is_lossless;
    }
    if (has_alpha && alpha_data) *has_alpha = 1;
    if (width) *width = image_w;
    if (height) *height = image_h;
    return WEBP_OK;

not_enough:
    // Too little data is still a success when the VP8X canvas is known and only the features were
    // asked for.
    if (found_vp8x && !headers) {
        if (width) *width = canvas_w;
        if (height) *height = canvas_h;
        if (has_alpha && alpha_data) *has_alpha = 1;
        return WEBP_OK;
    }
    return WEBP_TRUNCATED;
}

static const char* webp_header_text(WebpStatus status) {
    return status == WEBP_TRUNCATED ? "webp: truncated file" : "webp: corrupt or unsupported header";
}

u32 webp_get_features(const void* data, u64 size, WebpFeatures* features, const char** message) {
    memset(features, 0, sizeof(*features));
    WebpStatus status = webp_parse_headers(data, size, &features->width, &features->height, &features->has_alpha,
                                           &features->has_animation, nullptr);
    if (status != WEBP_OK) {
        if (message) *message = webp_header_text(status);
        return 0;
    }
    if (features->has_animation) return 1;
    WebpHeaders headers = {};
    // The second pass is only for is_lossless. If it fails, for instance because the file ends
    // before the bitstream, the field keeps its 0 and the features found so far still count.
    if (webp_parse_headers(data, size, nullptr, nullptr, nullptr, nullptr, &headers) == WEBP_OK) {
        features->is_lossless = headers.is_lossless;
    }
    return 1;
}

u32 webp_get_info(const void* data, u64 size, u32* record, const char** message) {
    // The record must have room for 22 words; the parse fills the last four and the rest stay
    // zero.
    memset(record, 0, 22 * sizeof(u32));
    WebpStatus status = webp_parse_headers(data, size, &record[18], &record[19], &record[20], &record[21], nullptr);
    if (status != WEBP_OK) {
        if (message) *message = webp_header_text(status);
        return 0;
    }
    return 1;
}

// ---- The arena ----

void* webp_arena_alloc(WebpArena* arena, u64 size) {
    // The limit also keeps the rounding below from overflowing. Sizes are rounded to 64, so every
    // piece starts at a multiple of 64 from its block.
    if (size > (1ull << 32)) return nullptr;
    size = (size + 63) & ~63ull;
    WebpArenaBlock* head = arena->head;
    // Only the head block is tried; space left in the blocks behind it is not used again.
    if (head && head->used + size <= head->size) {
        u8* p = (u8*)head + head->used;
        head->used += size;
        return p;
    }
    // Requests above 512 KiB get a block of their own, with 64 bytes in front for the block
    // header.
    u64 block_size = size <= (512u << 10) ? WEBP_ARENA_BLOCK_SIZE : size + 64;
    WebpArenaBlock* block = (WebpArenaBlock*)os_alloc(block_size);
    if (!block) return nullptr;
    block->size = block_size;
    block->used = size + 64;
    // A large block is full from the start, so it goes behind the head, and the head's remaining
    // space stays available to later small requests.
    if (size > (512u << 10) && head) {
        block->next = head->next;
        head->next = block;
    } else {
        block->next = head;
        arena->head = block;
    }
    return (u8*)block + 64;
}

void* webp_arena_calloc(WebpArena* arena, u64 size) {
    void* p = webp_arena_alloc(arena, size);
    if (p) memset(p, 0, size);
    return p;
}

void webp_arena_release(WebpArena* arena) {
    WebpArenaBlock* block = arena->head;
    while (block) {
        // next is read first because the block that holds it is about to be freed.
        WebpArenaBlock* next = block->next;
        os_free(block, block->size);
        block = next;
    }
    // Leaves an empty arena, so it can be used again and a second release does nothing.
    arena->head = nullptr;
}

// ---- CPU-level choice ----

u32 webp_decode_rgba8_into(const void* data, u64 size, u8* pixels, const char** message){
    QV_IMAGE_LEVEL_DISPATCH(webp_decode_rgba8_into(data, size, pixels, message))}

u32 webp_decode_yuv_into(const void* data, u64 size, u8* y, u8* u, u8* v, const char** message){
    QV_IMAGE_LEVEL_DISPATCH(webp_decode_yuv_into(data, size, y, u, v, message))}

u32 webp_dsp_selfcheck(Allocator* allocator) {
    QV_IMAGE_LEVEL_DISPATCH(webp_dsp_selfcheck(allocator))
}
