// The JPEG reader's parts that need no CPU-level build: the zig-zag order, the standard Huffman
// tables, the Huffman table build, the colour decision, the header-only read and the working-set
// estimate.
#include <string.h>

#include "lib/image/jpeg.h"
#include "lib/memory.h"

// These are the CPU-neutral parts of the JPEG reader: constant tables, and the functions that turn
// parsed marker state into decode tables and a JpegInfo. jpeg_build_huffman serves tables supplied
// by a caller as well as the standard ones, which jpeg_install_standard_tables feeds through it.
// jpeg_read_info runs the marker reader in headers-only mode on its own decoder record, then lets
// jpeg_fill_info copy the result out, with jpeg_color_of deciding the colour model. State lives in
// the JpegDecoder or the table passed in, and failures leave a text in message unless an earlier
// one is already there.
const u8 JPEG_ZIGZAG[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
                            41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
                            30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Builds canonical codes from counts[0..15], the number of codes of each length 1..16, and the
// symbols in code order. The defined flag is set last, so a zeroed table that fails here stays
// undefined.
u32 jpeg_build_huffman(JpegHuffTable* t, const u8* counts, const u8* symbols, u32 is_ac, const char** message) {
    u32 total = 0;
    for (u32 i = 0; i < 16; i++) total += counts[i];
    if (total > 256) {
        if (!*message) *message = "jpeg: huffman table has more than 256 codes";
        return 0;
    }
    memcpy(t->symbols, symbols, total);
    u32 k = 0;
    for (u32 len = 1; len <= 16; len++) {
        for (u32 i = 0; i < counts[len - 1]; i++) t->sizes[k++] = (u8)len;
    }
    // A zero size ends the loops below; with 256 codes it lands in sizes[256], hence the 257
    // entries.
    t->sizes[k] = 0;
    u32 code = 0;
    u32 len = t->sizes[0];
    k = 0;
    while (t->sizes[k]) {
        while (t->sizes[k] == len) t->codes[k++] = (u16)code++;
        // code is now one past the last code of this length and must still fit in len bits, so the
        // all-ones code is refused too. Two codes of length 1 take 0 and 1, leave code at 2 and
        // fail.
        if (code >= (1u << len)) {
            if (!*message) *message = "jpeg: bogus huffman table";
            return 0;
        }
        code <<= 1;
        len++;
    }
    k = 0;
    for (u32 l = 1; l <= 16; l++) {
        if (counts[l - 1]) {
            // For counts 0, 1, 5 the length-3 codes are 2..6 and start at symbol index 1, so
            // offset[3] is -1 and last_code[3] is 6; code 4 then finds symbol 3.
            t->offset[l] = (i32)k - (i32)t->codes[k];
            k += counts[l - 1];
            t->last_code[l] = t->codes[k - 1];
        } else {
            t->offset[l] = 0;
            t->last_code[l] = -1;
        }
    }
    t->last_code[17] = 0x7FFFFFFF;
    if (!is_ac) {
        // A DC symbol is a count of magnitude bits, so values above 15 are refused before they can
        // become shift widths.
        for (u32 i = 0; i < total; i++) {
            if (t->symbols[i] > 15) {
                if (!*message) *message = "jpeg: bad DC huffman symbol";
                return 0;
            }
        }
    }
    memset(t->lookup, 0, sizeof(t->lookup));
    memset(t->ac_lookup, 0, sizeof(t->ac_lookup));
    for (u32 i = 0; i < total; i++) {
        u32 l = t->sizes[i];
        if (l > 9) continue;
        // The code is left-aligned in 9 bits and fills every index that starts with it: code 010
        // gives base 128 and fills 128..191. Entries left at 0 belong to no code of 9 bits or
        // fewer, since a filled entry has a length of at least 1.
        u32 base = (u32)t->codes[i] << (9 - l);
        u32 sym = t->symbols[i];
        for (u32 j = 0; j < (1u << (9 - l)); j++) {
            t->lookup[base + j] = (u16)(l << 8 | sym);
            u32 s = sym & 15;
            // Symbols with no magnitude bits carry no coefficient, and a code plus magnitude over
            // 9 bits is not wholly in the index; both leave ac_lookup at 0.
            if (!is_ac || s == 0 || l + s > 9) continue;
            u32 v = ((base + j) >> (9 - l - s)) & ((1u << s) - 1);
            i32 value = jpeg_extend(v, s);
            // Eight magnitude bits reach -255..255, more than the high byte of an i16 holds.
            // Example: code 1100 with symbol 0x11 followed by bit 1 has value 1, run 1 and 5 bits
            // in total, stored as 256 + 16 + 5 = 277.
            if (value >= -128 && value <= 127)
                t->ac_lookup[base + j] = (i16)(value * 256 + (i32)(sym & 0xF0) + (i32)(l + s));
        }
    }
    t->defined = 1;
    return 1;
}

JpegColor jpeg_color_of(const JpegDecoder* d) {
    if (d->component_count == 1) return JPEG_COLOR_GRAY;
    if (d->component_count == 4) return d->adobe_seen && d->adobe_transform ? JPEG_COLOR_YCCK : JPEG_COLOR_CMYK;
    // The order is the rule: a JFIF marker outranks an Adobe one, and the component ids count only
    // when neither marker was seen.
    if (d->jfif_seen) return JPEG_COLOR_YCBCR;
    if (d->adobe_seen) return d->adobe_transform ? JPEG_COLOR_YCBCR : JPEG_COLOR_RGB;
    if (d->comp[0].id == 'R' && d->comp[1].id == 'G' && d->comp[2].id == 'B') return JPEG_COLOR_RGB;
    return JPEG_COLOR_YCBCR;
}

void jpeg_fill_info(const JpegDecoder* d, JpegInfo* info) {
    info->width = d->width;
    info->height = d->height;
    info->components = d->component_count;
    info->color = jpeg_color_of(d);
    info->progressive = d->progressive;
    info->orientation = d->orientation ? d->orientation : 1;
}

u32 jpeg_read_info(const void* data, u64 size, JpegInfo* info, Allocator* allocator, const char** error) {
    JpegDecoder* d = (JpegDecoder*)allocator->alloc(allocator->user, sizeof(JpegDecoder), 16, 1);
    d->data = (const u8*)data;
    d->size = size;
    // The marker reader can succeed without having met a frame header, so sof_seen is tested as
    // well; that case has no message of its own and gets the fallback text.
    u32 ok = jpeg_read_markers(d, 1) && d->sof_seen;
    if (error) *error = ok ? nullptr : (d->message ? d->message : "jpeg: no SOF");
    if (ok && info) jpeg_fill_info(d, info);
    return ok;
}

u64 jpeg_working_set_size(const JpegInfo* info) {
    // Every component is counted at full resolution, whatever its sampling, with 32 spare samples
    // each way. Progressive images count three times: one plane byte plus a two-byte coefficient
    // per sample. A baseline 1920 x 1080 image with 3 components gives 30720 + 6511872 + 88512 =
    // 6631104 bytes.
    return 16ull * info->width +
           (u64)info->components * (info->height + 32ull) * (info->width + 32ull) * (info->progressive ? 3 : 1) + 88512;
}

// ITU-T T.81 Annex K.3, Tables K.3 to K.6: luminance (id 0) and chrominance (id 1).
static const u8 STD_DC_COUNTS[2][16] = {{0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0},
                                        {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0}};
static const u8 STD_DC_SYMBOLS[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
// Each row of counts must add up to the 162 symbols of its row below, because the build copies
// exactly that many.
static const u8 STD_AC_COUNTS[2][16] = {{0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d},
                                        {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77}};
static const u8 STD_AC_SYMBOLS[2][162] = {
    {0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71,
     0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72,
     0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37,
     0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,
     0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
     0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3,
     0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
     0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2,
     0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa},
    {0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13, 0x22,
     0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1,
     0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36,
     0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
     0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
     0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a,
     0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba,
     0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda,
     0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa}};

// Each table is tested by itself, so a file may bring some and borrow the rest. A repeated call
// changes nothing, as the build marks what it fills.
u32 jpeg_install_standard_tables(JpegDecoder* d) {
    for (u32 id = 0; id < 2; id++) {
        if (!d->dc[id].defined && !jpeg_build_huffman(&d->dc[id], STD_DC_COUNTS[id], STD_DC_SYMBOLS, 0, &d->message)) {
            return 0;
        }
        if (!d->ac[id].defined &&
            !jpeg_build_huffman(&d->ac[id], STD_AC_COUNTS[id], STD_AC_SYMBOLS[id], 1, &d->message)) {
            return 0;
        }
    }
    return 1;
}
