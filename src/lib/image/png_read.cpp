// PNG header reading: chunk framing, the chunk walk up to the image data, and the sizes derived
// from the header that the working set is made from.
#include <string.h>

#include "lib/byte_order.h"
#include "lib/checksum.h"
#include "lib/image/image.h"
#include "lib/image/inflate_stream.h"
#include "lib/image/png.h"

static const u8 PNG_SIGNATURE[8] = {137, 80, 78, 71, 13, 10, 26, 10};

// Indexed by pass: pass p covers the pixels at start + k * step on both axes. Pass 1, for example,
// takes columns 4, 12, 20 and so on from rows 0, 8, 16.
const u8 png_adam7_start_col[7] = {0, 4, 0, 2, 0, 1, 0};
const u8 png_adam7_start_row[7] = {0, 0, 4, 0, 2, 0, 1};
const u8 png_adam7_col_step[7] = {8, 8, 4, 4, 2, 2, 1};
const u8 png_adam7_row_step[7] = {8, 8, 8, 4, 4, 2, 2};

// Samples per pixel. The default covers greyscale and palette images, where a pixel is one grey
// level or one palette index.
u32 png_channels(u32 colour_type) {
    switch (colour_type) {
        case 2:
            return 3;
        case 4:
            return 2;
        case 6:
            return 4;
        default:
            return 1;
    }
}

// Bits rounded up to whole bytes, without the filter type byte. A 1-bit grey row of 10 pixels
// gives (10 + 7) / 8 = 2 bytes; a 16-bit RGBA row of 3 gives 24.
u64 png_row_bytes(const PngHeader* h, u64 width) {
    return (png_channels(h->colour_type) * width * h->bit_depth + 7) / 8;
}

u64 png_pass_width(u32 pass, u64 width) {
    u64 start = png_adam7_start_col[pass], step = png_adam7_col_step[pass];
    // Rounds up, so a partly covered step still yields a column: for pass 1, width 5 gives (5 - 4
    // + 7) / 8 = 1 and width 4 gives 0. The comparison comes first because the unsigned
    // subtraction would wrap for narrow images.
    return width > start ? (width - start + step - 1) / step : 0;
}

u64 png_pass_height(u32 pass, u64 height) {
    u64 start = png_adam7_start_row[pass], step = png_adam7_row_step[pass];
    return height > start ? (height - start + step - 1) / step : 0;
}

u64 png_raw_size(const PngHeader* h) {
    if (!h->interlace) return (u64)h->height * (png_row_bytes(h, h->width) + 1);
    u64 total = 0;
    for (u32 p = 0; p < 7; p++) {
        u64 w = png_pass_width(p, h->width), rows = png_pass_height(p, h->height);
        // A pass without columns has no filter bytes either, so it must be skipped rather than
        // counted as rows of one byte. A 1x1 8-bit grey image has just pass 0 and totals 2 bytes.
        if (w && rows) total += rows * (png_row_bytes(h, w) + 1);
    }
    return total;
}

u64 png_working_set_size(const PngHeader* h) {
    // The decoder streams rows: the inflater and its window, two rows (with 32 bytes of slack for
    // the kernels) unless 8-bit RGBA rows are unfiltered in the image itself, an RGBA row for
    // Adam7, the palette, and the arena's own record and alignment.
    u64 row = png_row_bytes(h, h->width);
    u32 direct = h->colour_type == 6 && h->bit_depth == 8 && !h->interlace;
    // The extra byte on the row is its filter type. The full-width row also bounds the Adam7
    // passes, since the last pass is as wide as the image.
    u64 size = sizeof(InflateStream) + inflate_stream_window_size(row + 1) + 512;
    if (!direct) size += 2 * (row + 32);
    if (h->interlace) size += 4 * (u64)h->width;
    // 256 palette entries of 4 bytes.
    if (h->colour_type == 3) size += 1024;
    return size;
}

u32 png_chunk_type_valid(u32 type) {
    for (u32 i = 0; i < 4; i++) {
        u32 c = (type >> (24 - 8 * i)) & 0xFFu;
        // Clearing bit 0x20 folds lowercase onto uppercase, so one range test accepts both cases.
        u32 upper = c & ~0x20u;
        // A lowercase third letter (the reserved bit) makes it just another unknown chunk.
        if (upper < 'A' || upper > 'Z') return 0;
    }
    return 1;
}

// The case of the first letter decides: a clear 0x20 bit (uppercase, as in IDAT) means critical, a
// set one (as in tRNS) ancillary.
u32 png_chunk_is_critical(u32 type) {
    return ((type >> 24) & 0x20u) == 0 ? 1u : 0u;
}

// Stores the pointer, not a copy, so the text must outlive the header; the callers here pass
// string literals.
void png_set_warning(PngHeader* header, const char* text) {
    if (!header->warning) header->warning = text;
}

u32 png_read_chunk(const u8* data, u64 len, u64 offset, u32 check_crc, PngChunk* chunk) {
    // 12 bytes is the framing of an empty chunk: length, type and CRC. Testing offset against len
    // first keeps the subtraction from wrapping, and the data length test below relies on both.
    if (offset > len || len - offset < 12) return 0;
    u32 length = load_be32(data + offset);
    if (length & 0x80000000u) return 0;
    if ((u64)length > len - offset - 12) return 0;
    chunk->length = length;
    chunk->type = load_be32(data + offset + 4);
    chunk->data = data + offset + 8;
    chunk->crc_ok = 1;
    // The CRC covers the type and the data but not the length field, hence the start at offset + 4
    // and the 4 added bytes.
    if (check_crc) chunk->crc_ok = crc32(0, data + offset + 4, (u64)length + 4) == load_be32(chunk->data + length);
    return 1;
}

// Keeps an error that is already set, so the caller must start with *error null to see this one.
// Returns 0 so that a failing function can return the call directly.
static u32 png_fail(const char** error, const char* text) {
    if (error && !*error) *error = text;
    return 0;
}

static u32 png_depth_valid(u32 type, u32 depth) {
    switch (type) {
        case 0:
            return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
        case 3:
            return depth == 1 || depth == 2 || depth == 4 || depth == 8;
        case 2:
        case 4:
        case 6:
            return depth == 8 || depth == 16;
        default:
            return 0;
    }
}

// The ancillary chunks the header reader understands; `seen` keeps "first of its kind" per type.
enum PngSeen {
    PNG_SEEN_CHRM = 1u << 0,
    PNG_SEEN_CICP = 1u << 1,
    PNG_SEEN_GAMA = 1u << 2,
    PNG_SEEN_ICCP = 1u << 3,
    PNG_SEEN_SRGB = 1u << 4,
    PNG_SEEN_TRNS = 1u << 5,
};

// Takes an ancillary chunk whose CRC has already matched. A chunk that breaks its rules costs at
// most a warning; the header fields it would have set stay as they were.
static void png_read_ancillary(PngHeader* h, const PngChunk* c, u32 plte_seen, u32* seen) {
    u32 first;
    switch (c->type) {
        case PNG_TYPE('a', 'c', 'T', 'L'):
            if (c->length == 8) h->animated = 1;
            return;
        case PNG_TYPE('c', 'H', 'R', 'M'):
            // The seen bit is set before the chunk is judged, so an invalid first chunk also bars
            // a later valid one of the same type. The other types tracked in `seen` follow the
            // same pattern.
            first = !(*seen & PNG_SEEN_CHRM);
            *seen |= PNG_SEEN_CHRM;
            if (first && c->length == 32 && !plte_seen) {
                h->chrm = 1;
            } else {
                png_set_warning(h, "png: invalid or misplaced cHRM ignored");
            }
            return;
        case PNG_TYPE('c', 'I', 'C', 'P'):
            first = !(*seen & PNG_SEEN_CICP);
            *seen |= PNG_SEEN_CICP;
            if (first && c->length == 4 && !plte_seen) {
                h->cicp = 1;
                h->cicp_primaries = c->data[0];
                h->cicp_transfer = c->data[1];
                h->cicp_matrix = c->data[2];
                h->cicp_full_range = c->data[3];
            } else {
                png_set_warning(h, "png: invalid or misplaced cICP ignored");
            }
            return;
        case PNG_TYPE('e', 'X', 'I', 'f'): {
            u32 o = exif_read_orientation(c->data, c->length);
            // 0 means no usable orientation and leaves the earlier value, initially 1, in place.
            if (o) h->orientation = o;
            return;
        }
        case PNG_TYPE('g', 'A', 'M', 'A'):
            first = !(*seen & PNG_SEEN_GAMA);
            *seen |= PNG_SEEN_GAMA;
            // The length test must precede the load, which reads four bytes. Refusing zero means
            // `gamma` is nonzero whenever `gama` is set.
            if (first && c->length == 4 && load_be32(c->data) != 0 && !plte_seen) {
                h->gama = 1;
                h->gamma = load_be32(c->data);
            } else {
                png_set_warning(h, "png: invalid or misplaced gAMA ignored");
            }
            return;
        case PNG_TYPE('i', 'C', 'C', 'P'):
            first = !(*seen & PNG_SEEN_ICCP);
            *seen |= PNG_SEEN_ICCP;
            if (first && c->length >= 3 && !plte_seen) {
                h->iccp = 1;
            } else {
                png_set_warning(h, "png: invalid or misplaced iCCP ignored");
            }
            return;
        case PNG_TYPE('s', 'R', 'G', 'B'):
            first = !(*seen & PNG_SEEN_SRGB);
            *seen |= PNG_SEEN_SRGB;
            if (first && c->length == 1 && c->data[0] <= 3 && !plte_seen) {
                h->srgb = 1;
            } else {
                png_set_warning(h, "png: invalid or misplaced sRGB ignored");
            }
            return;
        case PNG_TYPE('t', 'R', 'N', 'S'): {
            first = !(*seen & PNG_SEEN_TRNS);
            *seen |= PNG_SEEN_TRNS;
            u32 ok = 0;
            if (first) {
                // Greyscale carries one 16-bit key sample and truecolour three. A palette image
                // carries one alpha byte per entry, possibly fewer than the palette has, and needs
                // its PLTE first. Types 4 and 6 already have alpha, so ok stays 0 and they get the
                // warning.
                if (h->colour_type == 0) ok = c->length == 2;
                if (h->colour_type == 2) ok = c->length == 6;
                if (h->colour_type == 3) ok = h->plte && c->length >= 1 && c->length <= h->palette_count;
            }
            if (ok) {
                h->trns = c->data;
                h->trns_len = c->length;
                h->has_alpha = 1;
            } else {
                png_set_warning(h, "png: invalid or misplaced tRNS ignored");
            }
            return;
        }
        default:
            return;
    }
}

// Walks the chunks once, from the signature through the run of IDAT chunks, and reads nothing
// beyond the chunk that ends the run. On a 0 return the header may be partly filled.
u32 png_read_header(const void* data_in, u64 len, PngHeader* h, const char** error) {
    const u8* data = (const u8*)data_in;
    memset(h, 0, sizeof(*h));
    h->orientation = 1;
    if (len < 8 || memcmp(data, PNG_SIGNATURE, 8) != 0) return png_fail(error, "png: bad signature");
    PngChunk c;
    if (!png_read_chunk(data, len, 8, 1, &c) || c.type != PNG_TYPE('I', 'H', 'D', 'R') || c.length != 13) {
        return png_fail(error, "png: IHDR missing or not first");
    }
    if (!c.crc_ok) return png_fail(error, "png: IHDR CRC mismatch");
    h->width = load_be32(c.data);
    h->height = load_be32(c.data + 4);
    // The upper bound also keeps the 64-bit size arithmetic above from wrapping: at most 2^24 rows
    // of about 2^27 bytes.
    if (h->width == 0 || h->height == 0 || h->width > QV_PNG_MAX_DIMENSION || h->height > QV_PNG_MAX_DIMENSION) {
        return png_fail(error, "png: width or height is 0 or above 16777216");
    }
    h->bit_depth = c.data[8];
    h->colour_type = c.data[9];
    if (!png_depth_valid(h->colour_type, h->bit_depth)) return png_fail(error, "png: invalid colour type / bit depth");
    if (c.data[10] != 0 || c.data[11] != 0 || c.data[12] > 1) {
        return png_fail(error, "png: unknown compression, filter or interlace method");
    }
    h->interlace = c.data[12];
    h->has_alpha = h->colour_type == 4 || h->colour_type == 6;

    // Just past the signature (8), the chunk framing (12) and the IHDR data (13).
    u64 offset = 8 + 12 + 13;
    u32 plte_seen = 0, seen = 0;
    // Ends because the offset grows by at least 12 per chunk, until image data, an error or the
    // end of the file is reached.
    for (;;) {
        // An IDAT's CRC is checked by the decoder, which reads the data anyway.
        if (!png_read_chunk(data, len, offset, 0, &c)) return png_fail(error, "png: truncated before image data");
        if (!png_chunk_type_valid(c.type)) return png_fail(error, "png: chunk type is not four ASCII letters");
        if (c.type == PNG_TYPE('I', 'D', 'A', 'T')) {
            if (h->colour_type == 3 && !h->plte) return png_fail(error, "png: palette image without PLTE");
            h->first_idat = offset;
            u64 total = 0;
            u32 count = 0;
            // Starts again at the IDAT just found, so that one is counted too. The run ends at the
            // first chunk of another type or one that does not fit the file; the latter is not an
            // error here.
            while (png_read_chunk(data, len, offset, 0, &c) && c.type == PNG_TYPE('I', 'D', 'A', 'T')) {
                total += c.length;
                count++;
                offset += 12 + (u64)c.length;
            }
            // Summed in 64 bits and checked before it is narrowed into the 32-bit `idat_bytes`.
            if (total >= (1ull << 32)) return png_fail(error, "png: image data above 4 GB");
            h->idat_bytes = (u32)total;
            h->idat_count = count;
            return 1;
        }
        // Computed here rather than by png_read_chunk, because the type has to be known first to
        // leave IDAT out.
        c.crc_ok = crc32(0, data + offset + 4, (u64)c.length + 4) == load_be32(c.data + c.length);
        if (png_chunk_is_critical(c.type)) {
            if (!c.crc_ok) return png_fail(error, "png: critical chunk CRC mismatch");
            if (c.type == PNG_TYPE('P', 'L', 'T', 'E')) {
                if (plte_seen) return png_fail(error, "png: duplicate PLTE");
                // Skipped without setting plte_seen, so later colour chunks in a greyscale image
                // do not count as misplaced.
                if (h->colour_type == 0 || h->colour_type == 4) {
                    png_set_warning(h, "png: PLTE in a greyscale image ignored");
                } else {
                    u32 entries = c.length / 3;
                    // Three bytes per entry, and no more entries than the bit depth can index: a
                    // 4-bit palette image may have 16 entries, 48 bytes.
                    if (c.length % 3 != 0 || entries < 1 || entries > 256 ||
                        (h->colour_type == 3 && entries > (1u << h->bit_depth))) {
                        return png_fail(error, "png: invalid PLTE length");
                    }
                    // Reached by truecolour images: a palette image's tRNS is not accepted before
                    // its PLTE, so `trns` is still null there.
                    if (h->trns) return png_fail(error, "png: PLTE after tRNS");
                    plte_seen = 1;
                    // In truecolour images the PLTE is checked and its position noted, but its
                    // entries are not kept.
                    if (h->colour_type == 3) {
                        h->plte = c.data;
                        h->palette_count = entries;
                    }
                }
            } else if (c.type == PNG_TYPE('I', 'E', 'N', 'D')) {
                return png_fail(error, "png: IEND before image data");
            } else if (c.type == PNG_TYPE('I', 'H', 'D', 'R')) {
                return png_fail(error, "png: duplicate IHDR");
            } else {
                return png_fail(error, "png: unknown critical chunk");
            }
        } else if (!c.crc_ok) {
            // The damaged chunk never reaches png_read_ancillary and sets no seen bit, so an
            // intact one of the same type later still counts as the first.
            png_set_warning(h, "png: ancillary chunk with a bad CRC ignored");
        } else {
            png_read_ancillary(h, &c, plte_seen, &seen);
        }
        offset += 12 + (u64)c.length;
    }
}

// Drops the success flag, so failure shows only through *error, which the caller must set to null
// beforehand.
PngHeader png_read_header_copy(const void* data, u64 len, const char** error) {
    PngHeader h;
    png_read_header(data, len, &h, error);
    return h;
}
