// The alpha plane of lossy WebP for one CPU level: the ALPH header, raw and lossless alpha data
// (with the palette-index byte mode), the spatial unfilters, and the sliding window of alpha rows
// that the lossy decoder asks for batch by batch. Built once per level with QV_LEVEL_NS naming the
// namespace.
#include <string.h>

#include "lib/image/internal/image_levels.h"

namespace QV_LEVEL_NS {

// Turns the raw or compressed alpha bytes of a lossy image into rows of plain alpha values in a
// sliding window. webp_alpha_rows is the entry: its first call builds the decoder through
// webp_alpha_init, and later calls resume where the last one stopped. Lossless data runs through a
// pixel loop whose finished rows go to an extract function, which makes room, writes them and
// unfilters them in place; raw data is unfiltered straight from the input. Batches must be asked
// for in row order, since unfiltering builds on the row before.
static inline i32 alpha_clamp(i32 v) {
    return v < 0 ? 0 : v > 255 ? 255 : v;
}

// The first byte is predicted from the byte above it, or from 0 on the top row. in may equal out,
// because in[x] is read before out[x] is written.
static void webp_alpha_unfilter_horizontal(const u8* prev, const u8* in, u8* out, i32 width) {
    u8 left = prev ? prev[0] : 0;
    for (i32 x = 0; x < width; x++) {
        out[x] = (u8)(in[x] + left);
        left = out[x];
    }
}

void webp_alpha_unfilter_row(i32 filter, const u8* prev, const u8* in, u8* out, i32 width) {
    // Without a row above, the vertical and gradient filters have nothing to predict from, so they
    // fall back to the horizontal one; the branches below can then read prev freely.
    if (filter == 1 || (filter > 1 && !prev)) {
        webp_alpha_unfilter_horizontal(prev, in, out, width);
    } else if (filter == 2) {
        for (i32 x = 0; x < width; x++) out[x] = (u8)(in[x] + prev[x]);
    } else if (filter == 3) {
        // Starting all three from prev[0] makes the prediction of the first pixel equal the byte
        // above it.
        i32 top = prev[0], top_left = top, left = top;
        for (i32 x = 0; x < width; x++) {
            top = prev[x];
            // The prediction is clamped but the sum wraps: left 250, top 20 and top_left 10 give
            // 260, clamped to 255, and an input of 3 then yields 258, stored as 2.
            left = (u8)(in[x] + alpha_clamp(left + top - top_left));
            top_left = top;
            out[x] = (u8)left;
        }
    } else if (in != out) {
        memcpy(out, in, (u64)width);
    }
}

static i32 alpha_window_rows(i32 width, i32 height) {
    // Twice the rows that 4095 pixels span, rounded up, plus 88: width 100 gives 2 * 41 + 88 = 170
    // rows, cut to the image height. The width must not be 0.
    i64 rows = 2 * ((4095 + (i64)width - 1) / width) + 88;
    return rows < height ? (i32)rows : height;
}

// Makes rows up to end fit in the window by dropping old ones. The rows from k to first - 1 are
// already written and move to the top of the plane. Any row address taken earlier is stale
// afterwards, so callers compute theirs after this call.
void webp_alpha_make_room(WebpAlphaDecoder* a, i32 first, i32 end) {
    if (end - a->window_first_row <= a->window_rows) return;
    i32 k = a->keep_from_row;
    // The last unfiltered row is still the predictor of the next one, so it must survive even when
    // the caller no longer needs it.
    if (a->prev_row && a->prev_row_index < k) k = a->prev_row_index;
    i64 w = a->width;
    if (k - a->window_first_row < a->window_rows && first > k) {
        i64 shift = (i64)(k - a->window_first_row) * w;
        memmove(a->plane, a->plane + shift, (u64)(first - k) * (u64)w);
        if (a->prev_row) a->prev_row -= shift;
    }
    a->window_first_row = k;
}

// Works in place from top to bottom: each row predicts from the finished row above, so rows must
// arrive once and in order.
void webp_alpha_unfilter_rows(WebpAlphaDecoder* a, i32 first, i32 end) {
    for (i32 r = first; r < end; r++) {
        u8* row = a->plane + (i64)(r - a->window_first_row) * a->width;
        webp_alpha_unfilter_row(a->filter, r == 0 ? nullptr : a->prev_row, row, row, a->width);
        a->prev_row = row;
        a->prev_row_index = r;
    }
}

void vp8l_extract_alpha_rows(Vp8lImageDecoder* d, i32 row) {
    WebpAlphaDecoder* a = d->alpha_decoder;
    i32 width = a->width;
    while (d->last_row < row) {
        i32 rows = row - d->last_row;
        // argb_cache holds 16 output rows, so a longer run is transformed in steps of 16.
        if (rows > 16) rows = 16;
        const u32* in = d->pixels + (i64)(d->last_row - d->window_first_row) * d->width;
        webp_alpha_make_room(a, d->last_row, d->last_row + rows);
        vp8l_apply_inverse_transforms(d, d->last_row, rows, in);
        u8* dst = a->plane + (i64)(d->last_row - a->window_first_row) * width;
        // The alpha value travels in the green channel, bits 8 to 15 of each pixel.
        for (i64 i = 0; i < (i64)width * rows; i++) dst[i] = (u8)(d->argb_cache[i] >> 8);
        webp_alpha_unfilter_rows(a, d->last_row, d->last_row + rows);
        d->last_row += rows;
        d->last_out_row = d->last_row;
    }
}

void vp8l_extract_paletted_alpha_rows(Vp8lImageDecoder* d, i32 row) {
    WebpAlphaDecoder* a = d->alpha_decoder;
    if (row <= d->last_row) return;
    // In this mode pixels holds one palette index per byte, hence the cast before the row offset
    // is added.
    const u8* in = (const u8*)d->pixels + (i64)(d->last_row - d->window_first_row) * d->width;
    webp_alpha_make_room(a, d->last_row, row);
    u8* dst = a->plane + (i64)(d->last_row - a->window_first_row) * a->width;
    vp8l_colour_index_alpha(&d->transforms[0], d->last_row, row, in, dst);
    webp_alpha_unfilter_rows(a, d->last_row, row);
    d->last_row = row;
    d->last_out_row = row;
}

// Expects arena, width and height to be set in the record already. Returns 0 on a bad header,
// short raw data, a failed allocation or a failed lossless stream.
u32 webp_alpha_init(WebpAlphaDecoder* a, const u8* data, u64 size, const Vp8RowBatch* window, u8* plane) {
    if (!data || size <= 1) return 0;
    u8 h = data[0];
    // From the low bits up: two bits each of method, filter and pre-processing, then two that must
    // be 0. A byte of 9 means method 1 with filter 2.
    a->method = h & 3;
    a->filter = (h >> 2) & 3;
    a->pre_processing = (h >> 4) & 3;
    if (a->method > 1 || a->pre_processing > 1 || (h >> 6)) return 0;
    a->window = Vp8RowBatch{};
    a->window.width = window->width;
    a->window.height = window->height;
    a->window.crop_left = window->crop_left;
    a->window.crop_right = window->crop_right;
    a->window.crop_top = window->crop_top;
    a->window.crop_bottom = window->crop_bottom;
    a->plane = plane;
    a->data = data;
    a->size = size;
    if (a->method == 0) return size - 1 >= (u64)a->width * a->height;
    Vp8lImageDecoder* d = (Vp8lImageDecoder*)webp_arena_calloc(a->arena, sizeof(Vp8lImageDecoder));
    if (!d) return 0;
    a->lossless = d;
    d->arena = a->arena;
    d->window = &a->window;
    d->alpha_decoder = a;
    if (!vp8l_alloc_code_scratch(d)) return 0;
    vp8l_bits_init(&d->bits, data + 1, size - 1);
    d->width = a->width;
    d->height = a->height;
    if (!vp8l_decode_image_stream(a->width, a->height, 1, d, nullptr)) return 0;
    // The byte loop reads no red, blue or alpha symbols and rejects codes of 280 and up, so it
    // serves only a palette image without a colour cache whose groups all have trivial literals.
    u32 simple = d->transform_count == 1 && d->transforms[0].type == VP8L_COLOUR_INDEXING && !d->colour_cache_size;
    for (i32 i = 0; simple && i < d->group_count; i++) simple = d->groups[i].trivial_literal;
    if (simple) {
        a->use_8bit = 1;
        d->window_rows = vp8l_window_rows(d->width, d->height);
        d->pixels = (u32*)webp_arena_alloc(a->arena, (u64)d->width * d->window_rows);
        d->final_width = a->width;
        return d->pixels != nullptr;
    }
    return vp8l_alloc_argb_window(d, a->width);
}

static const char* const ALPHA_DECODE_FAILED = "webp: could not decode alpha data";

static void alpha_set_error(Vp8FrameDecoder* dec, const char* text) {
    if (!dec->error) dec->error = text;
}

// Returns the address of count rows starting at row, or nullptr. The rows lie in the shared
// window, so a later call may move them.
u8* webp_alpha_rows(Vp8FrameDecoder* dec, const Vp8RowBatch* window, i32 row, i32 count) {
    i32 end = row + count;
    if (row < 0 || count <= 0 || end > window->crop_bottom) return nullptr;
    WebpAlphaDecoder* a = dec->alpha_decoder;
    if (!a) {
        if (dec->alpha_done) return nullptr;
        a = (WebpAlphaDecoder*)webp_arena_calloc(dec->arena, sizeof(WebpAlphaDecoder));
        if (!a) {
            alpha_set_error(dec, "webp: out of memory for the alpha decoder");
            return nullptr;
        }
        dec->alpha_decoder = a;
        a->arena = dec->arena;
        a->width = window->width;
        a->height = window->height;
        a->window_rows = alpha_window_rows(a->width, a->height);
        if (!webp_alpha_init(a, dec->alpha_data, dec->alpha_size, window, dec->alpha_plane)) {
            alpha_set_error(dec, "webp: alpha decoder initialization failed");
            return nullptr;
        }
    }
    // Must be set before any decoding below, because webp_alpha_make_room reads it to decide which
    // rows may go.
    a->keep_from_row = row > 0 ? row - 1 : 0;
    if (a->method == 1) {
        Vp8lImageDecoder* d = a->lossless;
        if (d->last_row < end) {
            u32 ok = a->use_8bit ? vp8l_decode_alpha_indices(d, (u8*)d->pixels, d->width, d->height, end)
                                 : vp8l_decode_pixels(d, d->pixels, d->width, d->height, end, VP8L_ROWS_ALPHA);
            if (!ok || d->last_row < end) {
                alpha_set_error(dec, ALPHA_DECODE_FAILED);
                return nullptr;
            }
        }
    } else {
        webp_alpha_make_room(a, row, end);
        for (i32 r = row; r < end; r++) {
            u8* dst = a->plane + (i64)(r - a->window_first_row) * a->width;
            const u8* src = a->data + 1 + (u64)a->width * (u64)r;
            webp_alpha_unfilter_row(a->filter, r == 0 ? nullptr : a->prev_row, src, dst, a->width);
            a->prev_row = dst;
            a->prev_row_index = r;
        }
    }
    // Computed last, as decoding may have moved the window's first row.
    u8* rows = a->plane + (i64)(row - a->window_first_row) * a->width;
    if (end >= a->height) {
        // After the last row the decoder is detached, and this flag keeps a later call from
        // building a new one.
        dec->alpha_done = 1;
        dec->alpha_decoder = nullptr;
    }
    return rows;
}

// The palette-index byte loop of lossless alpha: only the green code, literals and copies.
u32 vp8l_decode_alpha_indices(Vp8lImageDecoder* d, u8* data, i32 width, i32 height, i32 up_to_row) {
    Vp8lBitStream* b = &d->bits;
    i64 offset = (i64)d->window_first_row * width;
    i64 p = d->last_pixel;
    const i64 end = (i64)width * height, stop = (i64)width * up_to_row;
    i32 col = (i32)(p % width), row = (i32)(p / width);
    const Vp8lCodeGroup* g = vp8l_group_at(d, col, row);
    // The window is checked only at row ends, so this leaves room for the rest of a row plus a
    // copy of 4096 pixels. With width 100 and 300 rows it is 25805: from 25804, 99 more pixels and
    // a full copy end at 29999, within 30000.
    const i64 slide_at = (i64)width * (d->window_rows - 1) - 4095;
    // Rows a copy can reach back over, rounded up; they must stay when the window slides.
    const i64 keep_rows = (vp8l_max_distance(width) + width - 1) / width;
    while (p < stop) {
        if (((u32)col & d->group_mask) == 0) g = vp8l_group_at(d, col, row);
        vp8l_fill_bits(b);
        u32 code = vp8l_read_symbol(g->codes[VP8L_GREEN], b);
        u32 length;
        if (code < 256) {
            if (b->at_end) break;
            data[p - offset] = (u8)code;
            length = 1;
        } else if (code < 280) {
            length = vp8l_copy_value(code - 256, b);
            vp8l_fill_bits(b);
            u32 dist_symbol = vp8l_read_symbol(g->codes[VP8L_DISTANCE], b);
            vp8l_fill_bits(b);
            i64 dist = vp8l_plane_distance(width, vp8l_copy_value(dist_symbol, b));
            if (b->at_end) break;
            // A copy may neither start before the window nor run past the image, though it may
            // pass stop; last_pixel then carries the surplus to the next call.
            if (p - dist < offset || end - p < (i64)length) {
                d->failed = 1;
                return 0;
            }
            u8* dst = data + (p - offset);
            // Goes byte by byte because source and target may overlap: distance 1 with length 5
            // repeats the previous byte five times.
            for (u32 i = 0; i < length; i++) dst[i] = dst[(i64)i - dist];
        } else {
            d->failed = 1;
            return 0;
        }
        p += length;
        col += (i32)length;
        while (col >= width) {
            col -= width;
            row++;
            if ((row & 15) == 0 && row <= up_to_row) vp8l_extract_paletted_alpha_rows(d, row);
            if (p - offset >= slide_at && d->window_rows < height) {
                i32 limit = row < up_to_row ? row : up_to_row;
                // Finished rows are extracted before sliding, since the move below may overwrite
                // their indices.
                vp8l_extract_paletted_alpha_rows(d, limit);
                i32 keep = d->last_row - (i32)keep_rows;
                if (keep > d->window_first_row) {
                    i64 drop = (i64)(keep - d->window_first_row) * width;
                    memmove(data, data + drop, (u64)(p - offset - drop));
                    d->window_first_row = keep;
                    offset += drop;
                }
            }
        }
        // A copy can land inside a tile of another code group, which the test at the loop's top
        // would miss.
        if (col & (i32)d->group_mask) g = vp8l_group_at(d, col, row);
    }
    vp8l_fill_bits(b);
    // Running out of input is an error only while pixels are still missing.
    if (b->at_end && p < end) {
        d->failed = 1;
        return 0;
    }
    vp8l_extract_paletted_alpha_rows(d, row < up_to_row ? row : up_to_row);
    d->last_pixel = (i32)p;
    return 1;
}

}  // namespace QV_LEVEL_NS
