// The lossless WebP decoder for one CPU level: the header, the image stream with its transforms,
// colour cache and group image, the pixel loop with backward copies over a sliding row window,
// and the emission of finished rows as RGBA8. Built once per level with QV_LEVEL_NS naming the
// namespace.
#include <string.h>

#include "lib/image/internal/image_levels.h"

namespace QV_LEVEL_NS {

// The 120 nearby (dx, dy) offsets of the short distance codes: dy << 4 | (8 - dx).
static const u8 DISTANCE_MAP[120] = {
    0x18, 0x07, 0x17, 0x19, 0x28, 0x06, 0x27, 0x29, 0x16, 0x1a, 0x26, 0x2a, 0x38, 0x05, 0x37, 0x39, 0x15, 0x1b,
    0x36, 0x3a, 0x25, 0x2b, 0x48, 0x04, 0x47, 0x49, 0x14, 0x1c, 0x35, 0x3b, 0x46, 0x4a, 0x24, 0x2c, 0x58, 0x45,
    0x4b, 0x34, 0x3c, 0x03, 0x57, 0x59, 0x13, 0x1d, 0x56, 0x5a, 0x23, 0x2d, 0x44, 0x4c, 0x55, 0x5b, 0x33, 0x3d,
    0x68, 0x02, 0x67, 0x69, 0x12, 0x1e, 0x66, 0x6a, 0x22, 0x2e, 0x54, 0x5c, 0x43, 0x4d, 0x65, 0x6b, 0x32, 0x3e,
    0x78, 0x01, 0x77, 0x79, 0x53, 0x5d, 0x11, 0x1f, 0x64, 0x6c, 0x42, 0x4e, 0x76, 0x7a, 0x21, 0x2f, 0x75, 0x7b,
    0x31, 0x3f, 0x63, 0x6d, 0x52, 0x5e, 0x00, 0x74, 0x7c, 0x41, 0x4f, 0x10, 0x20, 0x62, 0x6e, 0x30, 0x73, 0x7d,
    0x51, 0x5f, 0x40, 0x72, 0x7e, 0x61, 0x6f, 0x50, 0x71, 0x7f, 0x60, 0x70};

// Sets the failed flag and returns 0, so an error path can record the failure and leave in one
// statement.
static u32 vp8l_fail_u(Vp8lImageDecoder* d) {
    d->failed = 1;
    return 0;
}

// Counts the tiles of 1 << bits that cover n: 17 at 4 bits gives 2.
static i32 div_round_up(i32 n, i32 bits) {
    return (n + (1 << bits) - 1) >> bits;
}

// Sizes are stored less one in 14 bits, so they run from 1 to 16384. The end test comes last: the
// outputs may already be written when this returns 0, and callers must check the result before
// using them.
u32 vp8l_read_header(Vp8lBitStream* b, i32* width, i32* height, i32* has_alpha) {
    if (vp8l_read_bits(b, 8) != 0x2F) return 0;
    *width = (i32)vp8l_read_bits(b, 14) + 1;
    *height = (i32)vp8l_read_bits(b, 14) + 1;
    *has_alpha = (i32)vp8l_read_bits(b, 1);
    if (vp8l_read_bits(b, 3) != 0) return 0;
    return !b->at_end;
}

u32 vp8l_probe(const u8* data, u64 size, i32* width, i32* height, i32* has_alpha) {
    // The header is 8 + 14 + 14 + 1 + 3 = 40 bits, so five bytes are needed. The top three bits of
    // data[4] are the field that must be 0.
    if (!data || size <= 4 || data[0] != 0x2F || data[4] >= 0x20) return 0;
    Vp8lBitStream b;
    vp8l_bits_init(&b, data, size);
    return vp8l_read_header(&b, width, height, has_alpha);
}

u32 vp8l_alloc_code_scratch(Vp8lImageDecoder* d) {
    d->code_lengths = (i32*)webp_arena_alloc(d->arena, (VP8L_MAX_ALPHABET + 8) * sizeof(i32));
    d->sorted = (u16*)webp_arena_alloc(d->arena, (VP8L_MAX_ALPHABET + 8) * sizeof(u16));
    return d->code_lengths && d->sorted;
}

// Drops the codes, groups and colour cache of a nested image so that the level around it does not
// inherit them. The all-ones group_mask matches at column 0 alone, so without a group image the
// group is looked up once per row.
static void vp8l_clear_level(Vp8lImageDecoder* d) {
    d->colour_cache_size = 0;
    d->colour_cache = nullptr;
    d->cache_bits = 0;
    d->cache_shift = 0;
    d->group_mask = ~0u;
    d->group_bits = 0;
    d->group_columns = 0;
    d->group_image = nullptr;
    d->group_count = 0;
    d->groups = nullptr;
    d->tables = Vp8lCodeTables{};
}

static u32 vp8l_read_transform(i32* xsize, i32 ysize, Vp8lImageDecoder* d) {
    Vp8lBitStream* b = &d->bits;
    u32 type = vp8l_read_bits(b, 2);
    // A type may occur once per image. With two bits for the type, that also caps the steps at
    // four.
    if (d->transforms_seen & (1u << type)) return vp8l_fail_u(d);
    d->transforms_seen |= 1u << type;
    Vp8lTransformStep* t = &d->transforms[d->transform_count++];
    t->type = type;
    t->xsize = *xsize;
    t->ysize = ysize;
    t->data = nullptr;
    t->bits = 0;
    if (type == VP8L_PREDICTOR || type == VP8L_CROSS_COLOUR) {
        t->bits = (i32)vp8l_read_bits(b, 3) + 2;
        // Tiles are 4 to 512 pixels on a side, and their data is a nested image. Nested images
        // read no transforms, so this does not recurse further.
        return vp8l_decode_image_stream(div_round_up(t->xsize, t->bits), div_round_up(ysize, t->bits), 0, d, &t->data);
    }
    if (type == VP8L_COLOUR_INDEXING) {
        i32 count = (i32)vp8l_read_bits(b, 8) + 1;
        // Small palettes pack several indices into one pixel: 8 for up to 2 colours, 4 for up to
        // 4, 2 for up to 16. The width for all that follows shrinks to suit: 10 pixels with 4
        // colours become 3.
        i32 bits = count > 16 ? 0 : count > 4 ? 1 : count > 2 ? 2 : 3;
        *xsize = div_round_up(t->xsize, bits);
        t->bits = bits;
        u32* palette = nullptr;
        if (!vp8l_decode_image_stream(count, 1, 0, d, &palette)) return 0;
        // One entry for each value an index of 8 >> bits bits can take; those past count stay
        // zero.
        i32 size = 1 << (8 >> bits);
        u32* table = (u32*)webp_arena_calloc(d->arena, (u64)size * 4);
        if (!table) return vp8l_fail_u(d);
        table[0] = palette[0];
        for (i32 i = 1; i < count; i++) {
            u32 prev = table[i - 1], delta = palette[i];
            // Palette entries are stored as differences from the one before. Channels are added
            // two at a time and the masks drop the carries, so each wraps by itself: 0xF0 + 0x20
            // gives 0x10.
            table[i] = (((prev & 0x00FF00FF) + (delta & 0x00FF00FF)) & 0x00FF00FF) |
                       (((prev & 0xFF00FF00) + (delta & 0xFF00FF00)) & 0xFF00FF00);
        }
        t->data = table;
    }
    return 1;
}

// The group image and the code groups of one level.
static u32 vp8l_read_codes(Vp8lImageDecoder* d, i32 xsize, i32 ysize, i32 cache_bits, u32 is_top_level) {
    Vp8lBitStream* b = &d->bits;
    u32* group_image = nullptr;
    i32 group_bits = 0, group_count = 1, index_limit = 1;
    i32* index_map = nullptr;
    if (is_top_level && vp8l_read_bits(b, 1)) {
        group_bits = (i32)vp8l_read_bits(b, 3) + 2;
        i32 gw = div_round_up(xsize, group_bits), gh = div_round_up(ysize, group_bits);
        if (!vp8l_decode_image_stream(gw, gh, 0, d, &group_image)) return 0;
        i64 tiles = (i64)gw * gh;
        i32 largest = 0;
        for (i64 i = 0; i < tiles; i++) {
            i32 index = (i32)((group_image[i] >> 8) & 0xFFFF);
            group_image[i] = (u32)index;
            if (index > largest) largest = index;
        }
        index_limit = largest + 1;
        group_count = index_limit;
        // Sparse indices are renumbered in order of first use, so unused groups take no slot: 7,
        // 900, 7 becomes 0, 1, 0 with two groups. index_limit stays 901 for the code reader.
        if (index_limit > 200 || index_limit > tiles) {
            index_map = (i32*)webp_arena_alloc(d->arena, (u64)index_limit * sizeof(i32));
            if (!index_map) return vp8l_fail_u(d);
            for (i32 i = 0; i < index_limit; i++) index_map[i] = -1;
            i32 next = 0;
            for (i64 i = 0; i < tiles; i++) {
                u32 index = group_image[i];
                if (index_map[index] < 0) index_map[index] = next++;
                group_image[i] = (u32)index_map[index];
            }
            group_count = next;
        }
        if (group_count == 1) group_image = nullptr;
    }
    Vp8lCodeTables tables = {};
    Vp8lCodeGroup* groups = nullptr;
    if (!vp8l_read_huffman_groups(d, cache_bits, group_count, index_limit, index_map, &tables, &groups)) return 0;
    // The fields are set this late because decoding the group image works on the same ones and
    // clears them at its end.
    d->group_image = group_image;
    d->group_bits = group_image ? group_bits : 0;
    d->group_columns = group_image ? div_round_up(xsize, group_bits) : 0;
    d->group_mask = group_image ? (1u << group_bits) - 1 : ~0u;
    d->group_count = group_count;
    d->groups = groups;
    d->tables = tables;
    return 1;
}

// Reads the transforms, the colour cache size and the codes in stream order. A nested image then
// decodes its pixels and returns them through out. The top level stops before the pixels, leaves
// its state in d for vp8l_decode_pixels and does not write out.
u32 vp8l_decode_image_stream(i32 xsize, i32 ysize, u32 is_top_level, Vp8lImageDecoder* d, u32** out) {
    Vp8lBitStream* b = &d->bits;
    i32 width = xsize;
    if (is_top_level) {
        while (vp8l_read_bits(b, 1)) {
            if (d->transform_count >= 4 || !vp8l_read_transform(&width, ysize, d)) return vp8l_fail_u(d);
        }
    }
    i32 cache_bits = 0;
    if (vp8l_read_bits(b, 1)) {
        cache_bits = (i32)vp8l_read_bits(b, 4);
        if (cache_bits < 1 || cache_bits > VP8L_MAX_CACHE_BITS) return vp8l_fail_u(d);
    }
    if (!vp8l_read_codes(d, width, ysize, cache_bits, is_top_level)) return vp8l_fail_u(d);
    if (b->at_end) return vp8l_fail_u(d);
    // Must follow the codes, since a nested group image ends in vp8l_clear_level, which would wipe
    // these fields. cache_shift keeps the top cache_bits bits of a 32-bit hash.
    if (cache_bits > 0) {
        d->colour_cache = (u32*)webp_arena_calloc(d->arena, (4ull << cache_bits));
        if (!d->colour_cache) return vp8l_fail_u(d);
        d->colour_cache_size = 1 << cache_bits;
        d->cache_bits = cache_bits;
        d->cache_shift = 32 - cache_bits;
    }
    d->width = width;
    d->height = ysize;
    d->last_pixel = 0;
    d->next_cache_insert = 0;
    if (!is_top_level) {
        u32* data = (u32*)webp_arena_alloc(d->arena, (u64)width * ysize * 4);
        if (!data) return vp8l_fail_u(d);
        d->window_first_row = 0;
        if (!vp8l_decode_pixels(d, data, width, ysize, ysize, VP8L_ROWS_NONE)) return vp8l_fail_u(d);
        vp8l_clear_level(d);
        d->last_pixel = 0;
        d->next_cache_insert = 0;
        *out = data;
    }
    return 1;
}

// The largest backward distance at this width.
i64 vp8l_max_distance(i32 width) {
    // The nearby codes reach at most 7 rows up and 8 pixels left. For widths up to 16384 that is
    // at most 114696, and the constant wins.
    i64 d = 7ll * width + 8;
    return d > 1048456 ? d : 1048456;
}

i32 vp8l_window_rows(i32 width, i32 height) {
    // Width 16384 gives 2 * 1 + 2 * 64 + 38 = 168 rows. An image no taller than the result gets a
    // window of its full height and does not slide.
    i64 rows = 2 * ((4095 + width - 1) / width) + 2 * ((vp8l_max_distance(width) + width - 1) / width) + 38;
    return rows < height ? (i32)rows : height;
}

u32 vp8l_alloc_argb_window(Vp8lImageDecoder* d, i32 final_width) {
    d->window_rows = vp8l_window_rows(d->width, d->height);
    // The 17 extra rows are the 16 of argb_cache, the most vp8l_emit_rgba_rows handles at a time,
    // and one row in front of it.
    u64 words = (u64)d->width * d->window_rows + (u64)final_width * 17;
    d->pixels = (u32*)webp_arena_alloc(d->arena, words * 4);
    if (!d->pixels) return vp8l_fail_u(d);
    d->argb_cache = d->pixels + (u64)d->width * d->window_rows + final_width;
    d->final_width = final_width;
    d->window_first_row = 0;
    return 1;
}

static void vp8l_run_processor(Vp8lImageDecoder* d, i32 row, u32 processor) {
    if (processor == VP8L_ROWS_RGBA) vp8l_emit_rgba_rows(d, row);
    if (processor == VP8L_ROWS_ALPHA) vp8l_extract_alpha_rows(d, row);
}

u32 vp8l_copy_value(u32 symbol, Vp8lBitStream* b) {
    // Symbols 0 to 3 mean 1 to 4. Later ones add extra bits to an offset: symbol 5 has one extra
    // bit and offset 6, so it means 7 or 8. Symbol 23, the last for lengths, reaches 4096.
    if (symbol < 4) return symbol + 1;
    u32 extra = (symbol - 2) >> 1;
    u32 offset = (2 + (symbol & 1)) << extra;
    return offset + vp8l_read_bits(b, (i32)extra) + 1;
}

i64 vp8l_plane_distance(i32 width, u32 code) {
    if (code > 120) return (i64)code - 120;
    u8 m = DISTANCE_MAP[code - 1];
    i64 dist = (i64)(m >> 4) * width + (8 - (i64)(m & 15));
    // On narrow images a nearby offset may not point backward: dy 1 with dx -1 at width 1 gives 0,
    // raised to 1.
    return dist >= 1 ? dist : 1;
}

const Vp8lCodeGroup* vp8l_group_at(const Vp8lImageDecoder* d, i32 x, i32 y) {
    if (!d->group_image) return d->groups;
    return d->groups + d->group_image[(i64)(y >> d->group_bits) * d->group_columns + (x >> d->group_bits)];
}

static inline void vp8l_cache_insert(Vp8lImageDecoder* d, const u32* window, i64 offset, i64 upto) {
    // Insertion is lazy: pixels collect until a row end, a copy, a cache symbol or a window slide
    // calls for them. Positions count from the image start, and offset maps them into the window.
    for (i64 p = d->next_cache_insert; p < upto; p++) {
        u32 argb = window[p - offset];
        d->colour_cache[(argb * 0x1e35a7bdu) >> d->cache_shift] = argb;
    }
    d->next_cache_insert = (i32)upto;
}

u32 vp8l_decode_pixels(Vp8lImageDecoder* d, u32* data, i32 width, i32 height, i32 up_to_row, u32 processor) {
    Vp8lBitStream* b = &d->bits;
    // p, stop and end count pixels from the image start, while offset counts those the window has
    // dropped, so data[p - offset] is the current pixel.
    i64 offset = (i64)d->window_first_row * width;
    i64 p = d->last_pixel;
    const i64 end = (i64)width * height;
    const i64 stop = (i64)width * up_to_row;
    i32 col = (i32)(p % width), row = (i32)(p / width);
    const u32 cache = d->colour_cache_size > 0;
    const Vp8lCodeGroup* g = vp8l_group_at(d, col, row);
    const i32 slide = processor != VP8L_ROWS_NONE && d->window_rows < height;
    // Leaves room for the longest copy: 4096 pixels begun just before this point still end inside
    // the window.
    const i64 slide_at = (i64)width * (d->window_rows - 1) - 4095;
    const i64 keep_rows = (vp8l_max_distance(width) + width - 1) / width;
    while (p < stop) {
        if (slide && p - offset >= slide_at) {
            // Keeps the rows not yet emitted and, before them, as many as the largest distance can
            // span.
            i32 keep = d->last_row - (i32)keep_rows;
            if (keep > d->window_first_row) {
                // Must come before the move, while offset still matches data and the pixels about
                // to be dropped can still be read.
                if (cache) vp8l_cache_insert(d, data, offset, p);
                i64 drop = (i64)(keep - d->window_first_row) * width;
                memmove(data, data + drop, (u64)(p - offset - drop) * 4);
                d->window_first_row = keep;
                offset += drop;
            }
        }
        if (((u32)col & d->group_mask) == 0) g = vp8l_group_at(d, col, row);
        u32 pixel;
        if (g->trivial) {
            data[p - offset] = g->literal_pixel;
            goto advance_one;
        }
        vp8l_fill_bits(b);
        u32 code;
        if (g->packed) {
            code = vp8l_read_packed_symbol(g, b, &pixel);
            // Zero means the packed read has produced the whole pixel; any other value is a symbol
            // for the branches below.
            if (code == 0) {
                data[p - offset] = pixel;
                goto advance_one;
            }
        } else {
            code = vp8l_read_symbol(g->codes[VP8L_GREEN], b);
        }
        if (code < 256) {
            if (g->trivial_literal) {
                pixel = g->literal_pixel | code << 8;
            } else {
                vp8l_fill_bits(b);
                u32 red = vp8l_read_symbol(g->codes[VP8L_RED], b);
                vp8l_fill_bits(b);
                u32 blue = vp8l_read_symbol(g->codes[VP8L_BLUE], b);
                vp8l_fill_bits(b);
                u32 alpha = vp8l_read_symbol(g->codes[VP8L_ALPHA], b);
                pixel = alpha << 24 | red << 16 | code << 8 | blue;
            }
            if (b->at_end) break;
            data[p - offset] = pixel;
        advance_one:
            p++;
            if (++col >= width) {
                col = 0;
                row++;
                if (processor && (row & 15) == 0 && row <= up_to_row) vp8l_run_processor(d, row, processor);
                if (cache) vp8l_cache_insert(d, data, offset, p);
            }
        } else if (code < 280) {
            u32 length = vp8l_copy_value(code - 256, b);
            vp8l_fill_bits(b);
            u32 dist_symbol = vp8l_read_symbol(g->codes[VP8L_DISTANCE], b);
            vp8l_fill_bits(b);
            u32 dist_code = vp8l_copy_value(dist_symbol, b);
            i64 dist = vp8l_plane_distance(width, dist_code);
            if (b->at_end) break;
            // The source must start inside the window and the run must end inside the image. A run
            // may pass stop, which is why the final processor call limits the row to up_to_row.
            if (p - dist < offset || end - p < (i64)length) return vp8l_fail_u(d);
            u32* dst = data + (p - offset);
            const u32* src = dst - dist;
            // Copies forward one pixel at a time because the ranges may overlap: dist 1 repeats
            // the previous pixel length times, which memmove would not do.
            for (u32 i = 0; i < length; i++) dst[i] = src[i];
            p += length;
            col += (i32)length;
            while (col >= width) {
                col -= width;
                row++;
                if (processor && (row & 15) == 0 && row <= up_to_row) vp8l_run_processor(d, row, processor);
            }
            // Handles a copy that ends inside a tile; at a tile start the top of the loop does the
            // lookup. At the end of the image col is 0, so no group below the last row is read.
            if (col & (i32)d->group_mask) g = vp8l_group_at(d, col, row);
            if (cache) vp8l_cache_insert(d, data, offset, p);
        } else if (code < 280 + (u32)d->colour_cache_size) {
            // Without this catch-up the lookup could miss pixels decoded since the last insertion
            // and return an old entry.
            if (cache) vp8l_cache_insert(d, data, offset, p);
            data[p - offset] = d->colour_cache[code - 280];
            goto advance_one;
        } else {
            return vp8l_fail_u(d);
        }
        if (d->failed) return 0;
    }
    vp8l_fill_bits(b);
    if (b->at_end || d->failed) return vp8l_fail_u(d);
    if (processor) vp8l_run_processor(d, row < up_to_row ? row : up_to_row, processor);
    d->last_pixel = (i32)p;
    return !d->failed;
}

// ---- Row processor 1: RGBA rows ----

void vp8l_emit_rgba_rows(Vp8lImageDecoder* d, i32 row) {
    i32 width = d->width;
    while (d->last_row < row) {
        i32 rows = row - d->last_row;
        if (rows > 16) rows = 16;
        const u32* in = d->pixels + (i64)(d->last_row - d->window_first_row) * width;
        vp8l_apply_inverse_transforms(d, d->last_row, rows, in);
        WebpOutput* out = d->output;
        for (i32 r = 0; r < rows; r++) {
            vp8l_argb_to_rgba_row(d->argb_cache + (i64)r * d->final_width, d->final_width,
                                  out->rgba + (u64)(d->last_out_row + r) * out->stride);
        }
        d->last_out_row += rows;
        // The pixel loop reads last_row to decide which rows the window may drop, so it advances
        // after the batch is written out.
        d->last_row += rows;
    }
}

}  // namespace QV_LEVEL_NS
