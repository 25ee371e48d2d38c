// The lossy WebP decoder for one CPU level: the VP8 frame header, the macroblock-row loop (modes,
// coefficients, reconstruction, loop filter), and the emission of finished rows as Y, U and V
// planes or as RGBA with fancy upsampling and the alpha plane. Built once per level with
// QV_LEVEL_NS naming the namespace.
#include <string.h>

#include "lib/image/internal/image_levels.h"

namespace QV_LEVEL_NS {

// Keeps the first message and ignores later ones, so the reported error names the earliest
// failure. The zero result lets a caller fail and return in one statement.
static u32 vp8_fail(Vp8FrameDecoder* d, const char* text) {
    if (!d->error) d->error = text;
    return 0;
}

static u32 vp8_le24(const u8* p) {
    return p[0] | (u32)p[1] << 8 | (u32)p[2] << 16;
}

// Looks at the first ten bytes: a three-byte frame tag, a three-byte start code and two
// little-endian size fields. Width and height are written only on success, so a caller must not
// read them after a zero result.
u32 vp8_probe(const u8* data, u64 size, u64 chunk_size, u32* width, u32* height) {
    if (!data || size <= 9) return 0;
    u32 tag = vp8_le24(data);
    if (data[3] != 0x9D || data[4] != 0x01 || data[5] != 0x2A) return 0;
    // Bit 0 must be clear (a key frame), bits 1 to 3 hold a profile up to 3, bit 4 is the show
    // flag and the rest is the first partition's size. Bytes 10 02 00 (hex) give tag 0x210: key
    // frame, profile 0, shown, partition of 16 bytes.
    if ((tag & 1) || ((tag >> 1) & 7) > 3 || !((tag >> 4) & 1) || (tag >> 5) >= chunk_size) return 0;
    // The low 14 bits are the dimension. The top two bits are an upscaling hint and are dropped.
    u32 w = (data[6] | (u32)data[7] << 8) & 0x3FFF, h = (data[8] | (u32)data[9] << 8) & 0x3FFF;
    if (!w || !h) return 0;
    *width = w;
    *height = h;
    return 1;
}

// Parses the plain byte headers, then the arithmetic-coded fields in stream order. A field whose
// value is not wanted must still be read, because each read moves the decoder on. On success
// header_reader is left at the first macroblock's modes, where vp8_parse_intra_modes carries on.
u32 vp8_read_frame_header(Vp8FrameDecoder* d, const u8* data, u64 size) {
    if (size < 4) return vp8_fail(d, "webp: truncated VP8 header");
    u32 tag = vp8_le24(data);
    u32 key_frame = !(tag & 1), profile = (tag >> 1) & 7, show = (tag >> 4) & 1;
    d->first_partition_size = tag >> 5;
    if (profile > 3) return vp8_fail(d, "webp: incorrect VP8 keyframe parameters");
    if (!show) return vp8_fail(d, "webp: VP8 frame not displayable");
    data += 3;
    size -= 3;
    if (key_frame) {
        if (size < 7) return vp8_fail(d, "webp: cannot parse VP8 picture header");
        if (data[0] != 0x9D || data[1] != 0x01 || data[2] != 0x2A) return vp8_fail(d, "webp: bad VP8 code word");
        d->width = (data[3] | (u32)data[4] << 8) & 0x3FFF;
        d->height = (data[5] | (u32)data[6] << 8) & 0x3FFF;
        data += 7;
        size -= 7;
        // Rounds up to whole macroblocks: a width of 17 gives 32 / 16 = 2.
        d->mb_w = (i32)(d->width + 15) / 16;
        d->mb_h = (i32)(d->height + 15) / 16;
        d->batch.width = (i32)d->width;
        d->batch.height = (i32)d->height;
        d->batch.crop_left = 0;
        d->batch.crop_top = 0;
        d->batch.crop_right = (i32)d->width;
        d->batch.crop_bottom = (i32)d->height;
        d->use_segments = d->update_map = 0;
        d->absolute_deltas = 1;
        memset(d->quantizer, 0, sizeof(d->quantizer));
        memset(d->filter_level, 0, sizeof(d->filter_level));
        memset(d->segment_probs, 255, sizeof(d->segment_probs));
    }
    // By now size counts only the bytes after the headers, so this proves that the first partition
    // lies inside the buffer.
    if (d->first_partition_size > size) return vp8_fail(d, "webp: bad VP8 partition length");
    Vp8BoolDecoder* br = &d->header_reader;
    if (!vp8_bool_init(br, data, d->first_partition_size)) {
        return vp8_fail(d, "webp: cannot initialize VP8 bit reader");
    }
    data += d->first_partition_size;
    size -= d->first_partition_size;
    if (key_frame) vp8_bool_read_bits(br, 2);  // colour space and clamping
    d->use_segments = vp8_bool_read_bit(br, 128);
    if (d->use_segments) {
        d->update_map = vp8_bool_read_bit(br, 128);
        // This flag guards the per-segment values. When it is clear they keep the zeros set for
        // the key frame. Each value is an optional magnitude followed by its sign, so 7 bits give
        // -127 to 127, which fits an i8.
        if (vp8_bool_read_bit(br, 128)) {
            d->absolute_deltas = vp8_bool_read_bit(br, 128);
            for (i32 s = 0; s < 4; s++)
                d->quantizer[s] = (i8)(vp8_bool_read_bit(br, 128) ? vp8_bool_read_signed(br, 7) : 0);
            for (i32 s = 0; s < 4; s++) {
                d->filter_level[s] = (i8)(vp8_bool_read_bit(br, 128) ? vp8_bool_read_signed(br, 6) : 0);
            }
        }
        if (d->update_map) {
            for (i32 i = 0; i < 3; i++)
                d->segment_probs[i] = (u8)(vp8_bool_read_bit(br, 128) ? vp8_bool_read_bits(br, 8) : 255);
        }
    } else {
        d->update_map = 0;
    }
    // Reads past the end still return bits and only raise at_end, so one check after a group of
    // fields is enough.
    if (br->at_end) return vp8_fail(d, "webp: cannot parse VP8 segment header");
    d->simple = vp8_bool_read_bit(br, 128);
    d->level = vp8_bool_read_bits(br, 6);
    d->sharpness = vp8_bool_read_bits(br, 3);
    d->use_deltas = vp8_bool_read_bit(br, 128);
    // Only flagged deltas are replaced. The others keep their value, which starts at zero because
    // the decoder struct is allocated cleared.
    if (d->use_deltas && vp8_bool_read_bit(br, 128)) {
        for (i32 i = 0; i < 4; i++) {
            if (vp8_bool_read_bit(br, 128)) d->ref_delta[i] = vp8_bool_read_signed(br, 6);
        }
        for (i32 i = 0; i < 4; i++) {
            if (vp8_bool_read_bit(br, 128)) d->mode_delta[i] = vp8_bool_read_signed(br, 6);
        }
    }
    // A frame level of zero turns the filter off for the whole frame, even if a segment carries a
    // level of its own.
    d->filter_type = d->level == 0 ? 0 : d->simple ? 1 : 2;
    if (br->at_end) return vp8_fail(d, "webp: cannot parse VP8 filter header");
    // The count is 1, 2, 4 or 8, so count - 1 works as a mask that picks a partition from a row
    // number.
    u32 count = 1u << vp8_bool_read_bits(br, 2);
    d->partition_mask = count - 1;
    // The table has a three-byte size for each partition but the last, which takes whatever
    // remains. Four partitions need 9 bytes of table.
    u64 table = 3ull * (count - 1);
    if (size < table) return vp8_fail(d, "webp: cannot parse VP8 partitions");
    const u8* part = data + table;
    u64 left = size - table;
    for (u32 p = 0; p + 1 < count; p++) {
        u64 n = vp8_le24(data + 3 * p);
        // A size larger than the remaining data is cut down, not refused. The shortage then shows
        // as at_end while the coefficients are read, or as an empty last partition just below.
        if (n > left) n = left;
        if (!vp8_bool_init(&d->token_readers[p], part, n)) return vp8_fail(d, "webp: cannot parse VP8 partitions");
        part += n;
        left -= n;
    }
    if (left == 0 || !vp8_bool_init(&d->token_readers[count - 1], part, left)) {
        return vp8_fail(d, "webp: cannot parse VP8 partitions");
    }
    vp8_read_quantizers(d);
    if (!key_frame) return vp8_fail(d, "webp: VP8 frame is not a key frame");
    vp8_bool_read_bit(br, 128);  // the probability refresh flag
    vp8_read_token_probabilities(d);
    return 1;
}

// Works out the filter limits once per segment and prediction type (i4 is 1 for 4x4 prediction),
// so that the macroblock loop only copies an entry.
static void vp8_filter_strengths(Vp8FrameDecoder* d) {
    for (i32 s = 0; s < 4; s++) {
        for (i32 i4 = 0; i4 < 2; i4++) {
            i32 level = d->use_segments ? d->filter_level[s] + (d->absolute_deltas ? 0 : (i32)d->level) : (i32)d->level;
            if (d->use_deltas) {
                // Key frames hold only intra macroblocks, so just the first reference delta
                // applies, and the first mode delta is for 4x4 prediction alone.
                level += d->ref_delta[0];
                if (i4) level += d->mode_delta[0];
            }
            level = level < 0 ? 0 : level > 63 ? 63 : level;
            Vp8FilterParams* f = &d->filter_strengths[s][i4];
            *f = Vp8FilterParams{};
            // The entry stays all zero, and a zero limit is what makes vp8_filter_macroblock leave
            // the macroblock alone.
            if (level == 0) continue;
            i32 inner = level, sharpness = (i32)d->sharpness;
            if (sharpness > 0) {
                // Sharpness lowers the inner limit. Level 32 with sharpness 5 gives 32 >> 2 = 8,
                // capped to 9 - 5 = 4; the edge limit is then 2 * 32 + 4 = 68 and the threshold 1.
                inner >>= sharpness > 4 ? 2 : 1;
                if (inner > 9 - sharpness) inner = 9 - sharpness;
            }
            if (inner < 1) inner = 1;
            f->inner_limit = (u8)inner;
            f->limit = (u8)(2 * level + inner);
            f->hev_threshold = (u8)(level >= 40 ? 2 : level >= 15 ? 1 : 0);
            f->inner = (u8)i4;
        }
    }
}

static u32 vp8_alloc_frame(Vp8FrameDecoder* d) {
    WebpArena* a = d->arena;
    i32 mb_w = d->mb_w, extra = d->extra_rows;
    d->top_modes = (u8*)webp_arena_calloc(a, 4ull * mb_w);
    d->top_samples = (u8*)webp_arena_alloc(a, 32ull * mb_w + 32);
    // One pair of bytes per macroblock plus a leading pair, which holds the context of the left
    // neighbour. Column x therefore uses the pair at x + 1.
    d->nz_contexts = (u8*)webp_arena_calloc(a, 2ull * (mb_w + 1));
    d->filter_info = d->filter_type ? (Vp8FilterParams*)webp_arena_calloc(a, 4ull * mb_w) : nullptr;
    d->work = (u8*)webp_arena_calloc(a, VP8_WORK_SIZE);
    d->macroblocks = (Vp8Macroblock*)webp_arena_calloc(a, sizeof(Vp8Macroblock) * (u64)mb_w);
    d->cache_y_stride = 16 * mb_w;
    d->cache_uv_stride = 8 * mb_w;
    // Room for one macroblock row of all three planes plus the held-back rows above each. With
    // extra = 8 this is 72 / 2 = 36 lines of 16 * mb_w bytes: 24 for luma and 12 for both chroma
    // planes together.
    u64 cache = (u64)(48 + 3 * extra) / 2 * 16 * mb_w;
    u8* mem = (u8*)webp_arena_alloc(a, cache);
    if (d->alpha_data) {
        // A tall image gets a window of alpha rows, not the full plane, and narrow images get a
        // longer window. Width 100 gives 2 * 41 + 88 = 170 rows, capped at the height.
        u64 w = d->width, rows = 2 * ((4095 + w - 1) / w) + 88;
        if (rows > d->height) rows = d->height;
        d->alpha_plane = (u8*)webp_arena_alloc(a, w * rows);
        if (!d->alpha_plane) return 0;
    }
    if (!d->top_modes || !d->top_samples || !d->nz_contexts || (d->filter_type && !d->filter_info) || !d->work ||
        !d->macroblocks || !mem) {
        return 0;
    }
    // Each plane pointer skips its held-back rows, so negative offsets down to extra rows (half
    // that for chroma) are valid.
    d->cache_y = mem + (u64)extra * d->cache_y_stride;
    d->cache_u = d->cache_y + 16ull * d->cache_y_stride + (u64)(extra / 2) * d->cache_uv_stride;
    d->cache_v = d->cache_u + 8ull * d->cache_uv_stride + (u64)(extra / 2) * d->cache_uv_stride;
    return 1;
}

// The order is left edge, inner vertical edges, top edge, inner horizontal edges. Each step works
// on samples the previous one changed, so another order gives different pixels. Macroblocks must
// also be filtered left to right, since the left edge changes the neighbour too.
static void vp8_filter_macroblock(Vp8FrameDecoder* d, i32 x) {
    const Vp8FilterParams* f = &d->filter_info[x];
    if (!f->limit) return;
    i32 ys = d->cache_y_stride, uvs = d->cache_uv_stride;
    u8* y = d->cache_y + 16 * x;
    i32 limit = f->limit;
    // The simple filter touches luma only. Edges between macroblocks use a limit 4 higher than the
    // inner edges.
    if (d->filter_type == 1) {
        if (x > 0) vp8_lf_simple_left16(y, ys, limit + 4);
        if (f->inner) vp8_lf_simple_inner_cols16(y, ys, limit);
        if (d->mb_y > 0) vp8_lf_simple_top16(y, ys, limit + 4);
        if (f->inner) vp8_lf_simple_inner_rows16(y, ys, limit);
        return;
    }
    u8* u = d->cache_u + 8 * x;
    u8* v = d->cache_v + 8 * x;
    i32 il = f->inner_limit, hev = f->hev_threshold;
    if (x > 0) {
        vp8_lf_left16(y, ys, limit + 4, il, hev);
        vp8_lf_left8uv(u, v, uvs, limit + 4, il, hev);
    }
    if (f->inner) {
        vp8_lf_inner_cols16(y, ys, limit, il, hev);
        vp8_lf_inner_col8uv(u, v, uvs, limit, il, hev);
    }
    // The top edge also changes rows above cache_y. Those are the held-back rows that
    // vp8_finish_row copied there after the previous macroblock row.
    if (d->mb_y > 0) {
        vp8_lf_top16(y, ys, limit + 4, il, hev);
        vp8_lf_top8uv(u, v, uvs, limit + 4, il, hev);
    }
    if (f->inner) {
        vp8_lf_inner_rows16(y, ys, limit, il, hev);
        vp8_lf_inner_row8uv(u, v, uvs, limit, il, hev);
    }
}

void vp8_emit_yuv_rows(Vp8FrameDecoder* d) {
    const Vp8RowBatch* b = &d->batch;
    WebpOutput* out = d->output;
    u64 w = (u64)b->width, uvw = (w + 1) / 2;
    for (i32 i = 0; i < b->rows; i++) {
        memcpy(out->y + (u64)(b->first_row + i) * w, b->y + (i64)i * b->y_stride, (u64)b->columns);
    }
    // Chroma sizes round up for odd dimensions. Batches start on an even row because the held-back
    // count is 0, 2 or 8, so first_row / 2 is exact.
    for (i32 i = 0; i < (b->rows + 1) / 2; i++) {
        u64 row = (u64)(b->first_row / 2 + i);
        memcpy(out->u + row * uvw, b->u + (i64)i * b->uv_stride, (u64)(b->columns + 1) / 2);
        memcpy(out->v + row * uvw, b->v + (i64)i * b->uv_stride, (u64)(b->columns + 1) / 2);
    }
}

// Fancy upsampling needs the chroma row below each luma pair, so each batch finishes the row the
// previous one left and keeps its own last row (unless the frame ends there).
void vp8_emit_rgba_rows(Vp8FrameDecoder* d) {
    const Vp8RowBatch* b = &d->batch;
    WebpOutput* out = d->output;
    i32 first = b->first_row, end = first + b->rows, w = b->columns;
    u64 uvw = (u64)(w + 1) / 2;
    // These helpers take row numbers of the whole picture and translate them to the batch, so the
    // code below can reason in picture rows.
    auto y_row = [&](i32 r) { return b->y + (i64)(r - first) * b->y_stride; };
    auto u_row = [&](i32 c) { return b->u + (i64)(c - first / 2) * b->uv_stride; };
    auto v_row = [&](i32 c) { return b->v + (i64)(c - first / 2) * b->uv_stride; };
    auto out_row = [&](i32 r) { return out->rgba + (u64)r * out->stride; };
    u8* scratch = out->upsample_scratch;
    i32 written_from;
    i32 r;
    // Row 0 has no chroma row above it, so its own chroma row is passed as both neighbours. The
    // null pointers mean that no second luma row is produced.
    if (first == 0) {
        vp8_upsample_rgba_rows(y_row(0), nullptr, u_row(0), v_row(0), u_row(0), v_row(0), out_row(0), nullptr, w,
                               scratch);
        written_from = 0;
        r = 1;
    } else {
        vp8_upsample_rgba_rows(out->upsample_y, y_row(first), out->upsample_u, out->upsample_v, u_row(first / 2),
                               v_row(first / 2), out_row(first - 1), out_row(first), w, scratch);
        written_from = first - 1;
        r = first + 1;
    }
    // Pairs start on odd rows because rows 2k - 1 and 2k lie between chroma rows k - 1 and k. For
    // a batch of rows 8 to 23, the held row 7 is finished with row 8, then (9, 10) uses chroma
    // rows 4 and 5, up to (21, 22), and row 23 is held.
    for (; r + 1 < end; r += 2) {
        vp8_upsample_rgba_rows(y_row(r), y_row(r + 1), u_row((r - 1) / 2), v_row((r - 1) / 2), u_row((r + 1) / 2),
                               v_row((r + 1) / 2), out_row(r), out_row(r + 1), w, scratch);
    }
    i32 written_to = r;  // rows before this one are finished
    if (r < end) {
        // More rows will follow, so the unpaired row is saved with its chroma. It must be copied,
        // since the cache is reused for the next macroblock row. At the bottom of the picture its
        // own chroma stands in for the missing row instead.
        if (end < b->crop_bottom) {
            memcpy(out->upsample_y, y_row(r), (u64)w);
            memcpy(out->upsample_u, u_row(r / 2), uvw);
            memcpy(out->upsample_v, v_row(r / 2), uvw);
        } else {
            vp8_upsample_rgba_rows(y_row(r), nullptr, u_row(r / 2), v_row(r / 2), u_row(r / 2), v_row(r / 2),
                                   out_row(r), nullptr, w, scratch);
            written_to = end;
        }
    }
    if (b->a) {
        // Alpha goes into exactly the rows finished here; the row before the batch stays readable.
        for (i32 row = written_from; row < written_to; row++) {
            // The row finished from the previous batch gives an offset of -1, so the alpha row
            // just before b->a must still hold its data.
            webp_alpha_to_rgba_row(b->a + (i64)(row - first) * b->width, w, out_row(row));
        }
    }
}

// Filters the reconstructed macroblock row, emits the rows that can no longer change, and carries
// the others over to the next call. Calls must therefore run in row order from 0.
static u32 vp8_finish_row(Vp8FrameDecoder* d) {
    i32 extra = d->extra_rows, mb_y = d->mb_y;
    i64 ysize = (i64)extra * d->cache_y_stride, uvsize = (i64)(extra / 2) * d->cache_uv_stride;
    if (d->filter_type > 0 && mb_y >= d->filter_first_y) {
        for (i32 x = d->filter_first_x; x < d->filter_end_x; x++) vp8_filter_macroblock(d, x);
    }
    i32 first = mb_y == 0, last = mb_y == d->filter_end_y - 1;
    // The bottom rows wait until the next macroblock row has filtered its top edge. With extra =
    // 8, row 0 emits 0 to 7, row 1 emits 8 to 23, and the last row emits all that is left, cut at
    // crop_bottom.
    i32 y_start = 16 * mb_y, y_end = 16 * (mb_y + 1);
    Vp8RowBatch* b = &d->batch;
    b->y = d->cache_y;
    b->u = d->cache_u;
    b->v = d->cache_v;
    if (!first) {
        y_start -= extra;
        b->y -= ysize;
        b->u -= uvsize;
        b->v -= uvsize;
    }
    if (!last) y_end -= extra;
    if (y_end > b->crop_bottom) y_end = b->crop_bottom;
    b->a = nullptr;
    if (d->alpha_data && y_start < y_end) {
        b->a = webp_alpha_rows(d, b, y_start, y_end - y_start);
        if (!b->a) return vp8_fail(d, "webp: could not decode alpha data");
    }
    if (y_start < y_end) {
        b->first_row = y_start;
        b->columns = b->crop_right - b->crop_left;
        b->rows = y_end - y_start;
        if (d->output->mode == WEBP_OUTPUT_YUV) {
            vp8_emit_yuv_rows(d);
        } else {
            vp8_emit_rgba_rows(d);
        }
    }
    // Moves the bottom rows above the cache for the next macroblock row. This must come after the
    // emission, which reads the older held-back rows from that same place.
    if (!last && extra > 0) {
        memcpy(d->cache_y - ysize, d->cache_y + 16ll * d->cache_y_stride - ysize, (u64)ysize);
        memcpy(d->cache_u - uvsize, d->cache_u + 8ll * d->cache_uv_stride - uvsize, (u64)uvsize);
        memcpy(d->cache_v - uvsize, d->cache_v + 8ll * d->cache_uv_stride - uvsize, (u64)uvsize);
    }
    return 1;
}

u32 vp8_decode_frame(Vp8FrameDecoder* d) {
    // The number of luma rows held back for the next row's edge filter. It is even in every case,
    // so chroma can use half of it.
    i32 extra = d->filter_type == 0 ? 0 : d->filter_type == 1 ? 2 : 8;
    d->extra_rows = extra;
    if (d->filter_type == 2) {
        d->filter_first_x = d->filter_first_y = 0;
    } else {
        // The shift can go below zero: a crop at 0 with extra = 2 gives -2 >> 4 = -1, which is
        // raised to 0.
        i32 fx = (d->batch.crop_left - extra) >> 4, fy = (d->batch.crop_top - extra) >> 4;
        d->filter_first_x = fx < 0 ? 0 : fx;
        d->filter_first_y = fy < 0 ? 0 : fy;
    }
    d->filter_end_x = (d->batch.crop_right + 15 + extra) >> 4;
    d->filter_end_y = (d->batch.crop_bottom + 15 + extra) >> 4;
    if (d->filter_end_x > d->mb_w) d->filter_end_x = d->mb_w;
    if (d->filter_end_y > d->mb_h) d->filter_end_y = d->mb_h;
    if (d->filter_type > 0) vp8_filter_strengths(d);
    // The allocation sizes depend on extra_rows and filter_type, so both must be set before this
    // call.
    if (!vp8_alloc_frame(d)) return vp8_fail(d, "webp: out of memory for the VP8 frame");
    d->nz_contexts[0] = d->nz_contexts[1] = 0;
    memset(d->left_modes, 0, 4);
    d->mb_x = d->mb_y = 0;
    d->batch.y_stride = d->cache_y_stride;
    d->batch.uv_stride = d->cache_uv_stride;
    d->batch.a = nullptr;
    for (i32 mb_y = 0; mb_y < d->filter_end_y; mb_y++) {
        d->mb_y = mb_y;
        // Modes come from the first partition and coefficients from the token partitions. The
        // whole row's modes are read first, because the coefficient pass needs each macroblock's
        // segment, skip flag and prediction type.
        for (i32 x = 0; x < d->mb_w; x++) vp8_parse_intra_modes(d, x);
        if (d->header_reader.at_end) return vp8_fail(d, "webp: premature end of VP8 partition 0");
        // Rows are dealt out to the partitions in turn: with four, row 5 uses 5 & 3 = 1. Each
        // reader keeps its position until its next row.
        Vp8BoolDecoder* tokens = &d->token_readers[mb_y & (i32)d->partition_mask];
        for (i32 x = 0; x < d->mb_w; x++) {
            Vp8Macroblock* mb = &d->macroblocks[x];
            u32 skip;
            if (d->use_skip_prob && mb->skip) {
                u8* top_nz = d->nz_contexts + 2 * (x + 1);
                top_nz[0] = d->nz_contexts[0] = 0;
                // A 4x4 macroblock has no second-order luma block, so that context must stay as it
                // was for the next macroblock that has one.
                if (!mb->is_i4x4) top_nz[1] = d->nz_contexts[1] = 0;
                // The coefficient array is not cleared on this path; the zero masks alone mark the
                // blocks as empty.
                mb->non_zero_y = mb->non_zero_uv = 0;
                skip = 1;
            } else {
                skip = vp8_parse_residuals(d, x, tokens);
            }
            if (d->filter_type > 0) {
                Vp8FilterParams f = d->filter_strengths[mb->segment][mb->is_i4x4];
                // Inner edges are filtered for 4x4 prediction or when there are coefficients. A
                // 16x16 macroblock without any gets only its outer edges.
                f.inner |= !skip;
                d->filter_info[x] = f;
            }
            if (tokens->at_end) return vp8_fail(d, "webp: premature end of VP8 data");
        }
        // Clears the left neighbour for the next row. The top contexts behind this pair are kept,
        // as the next row depends on them.
        d->nz_contexts[0] = d->nz_contexts[1] = 0;
        memset(d->left_modes, 0, 4);
        d->mb_x = 0;
        vp8_reconstruct_row(d);
        if (!vp8_finish_row(d)) return 0;
    }
    return 1;
}

// Sets up a cleared decoder in the arena, parses the header, prepares the upsampling rows and runs
// the frame. On success *error receives null, because no message was stored.
u32 vp8_decode_lossy(const WebpHeaders* h, const u8* bitstream, u64 size, u32 width, u32 height, WebpOutput* output,
                     u32 yuv, WebpArena* arena, const char** error) {
    Vp8FrameDecoder* d = (Vp8FrameDecoder*)webp_arena_calloc(arena, sizeof(Vp8FrameDecoder));
    if (!d) {
        *error = "webp: out of memory";
        return 0;
    }
    d->arena = arena;
    d->alpha_data = h->alpha_data;
    d->alpha_size = h->alpha_size;
    d->output = output;
    u32 ok = vp8_read_frame_header(d, bitstream, size);
    // The emitters index the output by the frame's own size, so a size that differs from the
    // caller's is refused before any row is written.
    if (ok && (d->width != width || d->height != height)) ok = vp8_fail(d, "webp: VP8 size mismatch");
    if (ok && !yuv) {
        // One buffer holds a luma row and two chroma rows for the line held between batches: width
        // 5 needs 5 + 3 + 3 = 11 bytes. Planar output has no such line and skips this.
        u64 uvw = (width + 1) / 2;
        u8* rows = (u8*)webp_arena_alloc(arena, width + 2 * uvw);
        u8* scratch = (u8*)webp_arena_alloc(arena, 512);
        if (!rows || !scratch) ok = vp8_fail(d, "webp: out of memory");
        if (ok) {
            output->upsample_y = rows;
            output->upsample_u = rows + width;
            output->upsample_v = rows + width + uvw;
            output->upsample_scratch = scratch;
        }
    }
    if (ok) ok = vp8_decode_frame(d);
    *error = d->error;
    return ok;
}

}  // namespace QV_LEVEL_NS
