// The image decoding entrance: format sniffing, the per-format entries with their working sets and
// limits, probing, orientation and row flips, EXIF orientation.
#include "lib/image/image.h"

#include <string.h>

#include "lib/image/hdr.h"
#include "lib/image/jpeg.h"
#include "lib/image/png.h"
#include "lib/image/webp.h"
#include "lib/memory.h"
#include "lib/thread_context.h"

// Recognises an encoded image by its leading bytes, hands it to the matching decoder and returns
// tightly packed pixels that the caller releases with image_free. The PNG, JPEG and HDR paths read
// the headers, pass the sizes through image_decode_begin, decode with the working set it sets up
// and release that in image_decode_end; WebP takes only the pixel block. ImageInfo carries the
// format, size, orientation and error, and image_free works out the block size from it, so it must
// stay unchanged beside its pixels. Orientation and row flips act on finished pixels, while
// image_probe stops after the headers.
static const char* IMAGE_UNRECOGNIZED = "image: unrecognized format (not PNG, JPEG, WebP or Radiance HDR)";

// Each test checks the length before it reads, so short data falls through to unknown. WebP needs
// both marks because RIFF also wraps other content, such as WAV audio; the four size bytes between
// them are not looked at.
ImageFormat image_sniff_format(const void* data, u64 len) {
    const u8* p = (const u8*)data;
    static const u8 png_signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    if (!p) return IMAGE_FORMAT_UNKNOWN;
    if (len >= 8 && memcmp(p, png_signature, 8) == 0) return IMAGE_FORMAT_PNG;
    if (len >= 3 && p[0] == 0xFF && p[1] == 0xD8 && p[2] == 0xFF) return IMAGE_FORMAT_JPEG;
    if (len >= 12 && memcmp(p, "RIFF", 4) == 0 && memcmp(p + 8, "WEBP", 4) == 0) return IMAGE_FORMAT_WEBP;
    if (len >= 2 && p[0] == '#' && p[1] == '?') return IMAGE_FORMAT_HDR;
    return IMAGE_FORMAT_UNKNOWN;
}

// Clears results left in info by an earlier call. Orientation starts at 1, pixels as stored, so a
// format that sets none passes image_apply_orientation untouched. The format is kept even when
// decoding fails later.
static ImageFormat image_reset(const void* data, u64 len, ImageInfo* info) {
    ImageFormat format = image_sniff_format(data, len);
    memset(info, 0, sizeof(*info));
    info->format = format;
    info->orientation = 1;
    return format;
}

// Null options and a limit of 0 both select the default, so 0 cannot be used to refuse every
// image.
static u64 image_max_pixels(const ImageDecodeOptions* o) {
    return o && o->max_pixels ? o->max_pixels : QV_IMAGE_MAX_PIXELS;
}

static u64 image_max_working_set(const ImageDecodeOptions* o) {
    return o && o->max_working_set ? o->max_working_set : QV_IMAGE_MAX_WORKING_SET;
}

// A decoder's working set: one os_alloc block with a fixed arena over it, named and registered for
// as long as it lives.
struct ImageWorkingSet {
    void* block;
    // Kept because os_free needs the size as well as the address.
    u64 size;
    Arena* arena;
    Allocator allocator;
};

// The texts of one codec for the steps that take memory.
struct ImageCodecTexts {
    const char* name;  // the working set's arena name
    const char* pixel_limit;
    const char* working_set_limit;
    const char* no_image;
    const char* no_working_set;
};

static const ImageCodecTexts PNG_TEXTS = {
    "png_decode", "png: image is larger than the decoder's pixel limit", "png: decoder working set above the limit",
    "png: out of memory for the decoded image", "png: out of memory for the decoder's working set"};
static const ImageCodecTexts HDR_TEXTS = {
    "hdr_decode", "hdr: image is larger than the decoder's pixel limit", "hdr: decoder working set above the limit",
    "hdr: out of memory for the decoded image", "hdr: out of memory for the decoder's working set"};

// Checks the limits and the codec's finding on whether the data can fill the image
// (`implausible`, null when it can), then takes the image (pixel_count x unit bytes) and the
// working set. Null with info->error set when a check refuses or memory is short; nothing is held
// then.
static void* image_decode_begin(const ImageDecodeOptions* options, u64 pixel_count, u64 unit, u64 ws_size,
                                const char* implausible, const ImageCodecTexts* texts, ImageWorkingSet* ws,
                                ImageInfo* info) {
    // All three refusals come before the first os_alloc, so they have nothing to release. When
    // several apply, the pixel limit is the one reported.
    if (pixel_count > image_max_pixels(options)) {
        info->error = texts->pixel_limit;
        return nullptr;
    }
    if (implausible) {
        info->error = implausible;
        return nullptr;
    }
    if (ws_size > image_max_working_set(options)) {
        info->error = texts->working_set_limit;
        return nullptr;
    }
    void* pixels = os_alloc(pixel_count * unit);
    if (!pixels) {
        info->error = texts->no_image;
        return nullptr;
    }
    ws->size = ws_size;
    ws->block = os_alloc(ws_size);
    if (!ws->block) {
        // The image is already held here and the caller only sees null, so it has to be given back
        // now.
        os_free(pixels, pixel_count * unit);
        info->error = texts->no_working_set;
        return nullptr;
    }
    ws->arena = arena_from_buffer(ws->block, ws_size, __FILE__, __LINE__);
    arena_set_name(ws->arena, texts->name);
    arena_register(ws->arena);
    arena_allocator(&ws->allocator, ws->arena);
    return pixels;
}

// Returns the working set; on failure also the image.
static void image_decode_end(ImageWorkingSet* ws, u32 ok, void* pixels, u64 image_size) {
    // Registration may have left the arena without a row, so both conditions are tested. The row
    // goes before the block is freed, or the registry would still list an arena whose memory is
    // gone.
    if (ws->arena->registered && ws->arena->registry_row != QV_ALLOC_REGISTRY_NONE) {
        alloc_registry_remove(ws->arena->registry_row);
    }
    os_free(ws->block, ws->size);
    // On success the image stays with the caller, and only the working set is released.
    if (!ok) os_free(pixels, image_size);
}

u8* image_decode_rgba8(const void* data, u64 len, const ImageDecodeOptions* options, ImageInfo* info) {
    ImageFormat format = image_reset(data, len, info);
    u8* pixels = nullptr;
    switch (format) {
        case IMAGE_FORMAT_PNG:
            pixels = png_decode(data, len, options, info);
            break;
        case IMAGE_FORMAT_JPEG:
            pixels = jpeg_decode(data, len, options, info);
            break;
        case IMAGE_FORMAT_WEBP:
            pixels = webp_decode(data, len, options, info);
            break;
        case IMAGE_FORMAT_HDR:
            info->error = "image: Radiance HDR holds float pixels; decode it with image_decode_rgbaf32";
            return nullptr;
        default:
            info->error = IMAGE_UNRECOGNIZED;
            return nullptr;
    }
    // Runs after the codec has applied any orientation, so info holds the final sides: a 4 x 3
    // image turned by orientation 6 is 3 wide and 4 high, and its 4 rows are flipped. One RGBA8
    // pixel is one 4-byte row unit.
    if (pixels && options && options->flip_vertically) image_flip_rows(pixels, info->width, info->height);
    return pixels;
}

// The first match wins. An HDR transfer is reported even beside an sRGB chunk; otherwise that
// chunk silences the ICC and gAMA notes. gAMA stores the exponent times 100,000, so 1/2.2 is 45455
// and falls inside the accepted range; with cICP present gAMA is ignored.
const char* png_colour_note(const PngHeader* h) {
    if (h->cicp && (h->cicp_transfer == 16 || h->cicp_transfer == 18)) {
        return "png: cICP declares an HDR transfer (PQ/HLG); pixels are used as stored";
    }
    if (h->srgb) return nullptr;
    if (h->iccp) return "png: embedded ICC profile is not applied; pixels are used as sRGB";
    if (h->gama && !h->cicp && (h->gamma < 45000 || h->gamma > 46000)) {
        return "png: gAMA is not sRGB's 1/2.2 and is not applied; pixels are used as sRGB";
    }
    return nullptr;
}

// What the header reader (and the decoder's stream warning) tell the caller.
static void png_fill_info(const PngHeader* h, ImageInfo* info) {
    info->width = h->width;
    info->height = h->height;
    info->has_alpha = h->has_alpha;
    info->animated = h->animated;
    info->orientation = h->orientation;
    // There is room for one note, so a warning displaces the colour note.
    info->note = h->warning ? h->warning : png_colour_note(h);
}

u8* png_decode(const void* data, u64 len, const ImageDecodeOptions* options, ImageInfo* info) {
    PngHeader h;
    // The declared size is weighed against the compressed bytes below: 100 bytes of IDAT can give
    // at most 100 x 1032 + 1032 = 104,232 bytes of rows.
    if (!png_read_header(data, len, &h, &info->error)) return nullptr;
    // Deflate expands at most 1,032:1; data that cannot fill the rows is refused before anything
    // is taken for them.
    const char* implausible = png_raw_size(&h) > (u64)h.idat_bytes * 1032 + 1032
                                  ? "png: image data too small for the declared image size"
                                  : nullptr;
    u64 pixel_count = (u64)h.width * h.height;
    ImageWorkingSet ws = {};
    u8* pixels =
        (u8*)image_decode_begin(options, pixel_count, 4, png_working_set_size(&h), implausible, &PNG_TEXTS, &ws, info);
    if (!pixels) return nullptr;
    u32 ok = png_decode_image(data, len, &h, pixels, &ws.allocator, &info->error);
    image_decode_end(&ws, ok, pixels, pixel_count * 4);
    if (!ok) return nullptr;
    // Must come after decoding, which can still add a warning to h, and before the orientation
    // step, which reads the size and orientation from info.
    png_fill_info(&h, info);
    return image_apply_orientation(pixels, options, info);
}

static const ImageCodecTexts JPEG_TEXTS = {
    "jpeg_decode", "jpeg: image is larger than the decoder's pixel limit", "jpeg: decoder working set above the limit",
    "jpeg: out of memory for the decoded image", "jpeg: out of memory for the decoder's working set"};

// The headers up to the first scan, from a decoder record in the thread's temporary arena.
// implausible: set when the data after the first scan header cannot hold one bit for each block
// that scan must code (a DC or sequential scan codes every block with at least one bit).
static u32 jpeg_read_headers(const void* data, u64 len, JpegInfo* out, const char** implausible, ImageInfo* info) {
    // The decoder record lives only until temp_scope_end, so what the caller needs is copied into
    // out before that.
    Arena* temp = temp_arena_get(nullptr);
    TempScope scope = temp_scope_begin(temp);
    JpegDecoder* d = (JpegDecoder*)arena_push(temp, sizeof(JpegDecoder), 16, 1);
    d->data = (const u8*)data;
    d->size = len;
    // The markers can be read without error and still hold no frame header, so sof_seen is tested
    // too.
    u32 ok = jpeg_read_markers(d, 1) && d->sof_seen;
    if (!ok) {
        info->error = d->message ? d->message : "jpeg: no SOF";
    } else {
        jpeg_fill_info(d, out);
        u64 blocks = 0;
        for (u32 i = 0; i < d->scan_count; i++) {
            const JpegComponent* c = &d->comp[d->scan_comp[i]];
            // A scan of one component codes just that component's own blocks: 17 x 17 samples make
            // 3 x 3 = 9. An interleaved scan codes h x v blocks of each component in every MCU:
            // with 2 x 2, 1 x 1 and 1 x 1 sampling, a 17 x 17 image has 2 x 2 MCUs of 6 blocks, 24
            // in all, which need at least 3 bytes.
            blocks += d->scan_count == 1 ? (u64)((c->width + 7) / 8) * ((c->height + 7) / 8)
                                         : (u64)c->h * c->v * d->mcus_per_row * d->mcu_rows;
        }
        // image_probe passes null and skips this test. It applies only when the scan starts at
        // coefficient 0, since a later band can cover many blocks with a single end-of-band run.
        if (implausible) {
            *implausible = d->ss == 0 && (blocks + 7) / 8 > len - d->pos
                               ? "jpeg: image data too small for the declared image size"
                               : nullptr;
        }
    }
    temp_scope_end(scope);
    return ok;
}

u8* jpeg_decode(const void* data, u64 len, const ImageDecodeOptions* options, ImageInfo* info) {
    JpegInfo j;
    const char* implausible = nullptr;
    if (!jpeg_read_headers(data, len, &j, &implausible, info)) return nullptr;
    u64 pixel_count = (u64)j.width * j.height;
    // The ull constants make the products 64-bit. A 640 x 480 image with 3 components takes 672 x
    // 512 x 3 + 10,240 + 154,048 = 1,196,480 bytes; a progressive one triples the first term,
    // giving 3,260,864.
    u64 ws_size =
        (u64)(j.progressive ? 3 : 1) * (j.width + 32ull) * (j.height + 32ull) * j.components + 16ull * j.width + 154048;
    ImageWorkingSet ws = {};
    u8* pixels = (u8*)image_decode_begin(options, pixel_count, 4, ws_size, implausible, &JPEG_TEXTS, &ws, info);
    if (!pixels) return nullptr;
    // Starts again from the file data, because the record of the header pass is gone.
    u32 ok = jpeg_decode_into(data, len, pixels, &ws.allocator, 1, nullptr, &info->error);
    image_decode_end(&ws, ok, pixels, pixel_count * 4);
    if (!ok) return nullptr;
    info->width = j.width;
    info->height = j.height;
    info->orientation = j.orientation;
    return image_apply_orientation(pixels, options, info);
}

u8* webp_decode(const void* data, u64 len, const ImageDecodeOptions* options, ImageInfo* info) {
    WebpFeatures f;
    if (!webp_get_features(data, len, &f, &info->error)) return nullptr;
    // image_probe accepts such a file and reports it as animated; only decoding refuses it.
    if (f.has_animation) {
        info->error = "webp: animated WebP is not supported";
        return nullptr;
    }
    // The decoder's own memory grows with the width only; the image itself is held to the limit.
    u64 max_pixels = options && options->max_pixels ? options->max_pixels : QV_IMAGE_MAX_PIXELS;
    u64 pixel_count = (u64)f.width * f.height;
    if (pixel_count > max_pixels) {
        info->error = "webp: image is larger than the decoder's pixel limit";
        return nullptr;
    }
    u8* pixels = (u8*)os_alloc(pixel_count * 4);
    if (!pixels) {
        info->error = "webp: out of memory for the decoded image";
        return nullptr;
    }
    // The image is the only block held here, so it is all that a failure has to release.
    if (!webp_decode_rgba8_into(data, len, pixels, &info->error)) {
        os_free(pixels, pixel_count * 4);
        return nullptr;
    }
    info->width = f.width;
    info->height = f.height;
    info->has_alpha = f.has_alpha;
    return pixels;
}

f32* image_decode_rgbaf32(const void* data, u64 len, const ImageDecodeOptions* options, ImageInfo* info) {
    ImageFormat format = image_reset(data, len, info);
    if (format != IMAGE_FORMAT_HDR) {
        info->error = "image: only Radiance HDR decodes to float (use image_decode_rgba8)";
        return nullptr;
    }
    HdrHeader h;
    // A successful read leaves data_offset at most len, so the subtraction in the next check
    // cannot wrap. An image of 600 scanlines needs at least 2,400 bytes after the header.
    if (!hdr_read_header(data, len, &h, &info->error)) return nullptr;
    // Every scanline takes at least 4 bytes of the file.
    const char* implausible =
        hdr_scanline_count(&h) * 4 > len - h.data_offset ? "hdr: file ends inside the pixel data" : nullptr;
    u64 pixel_count = (u64)h.width * h.height;
    ImageWorkingSet ws = {};
    f32* pixels = (f32*)image_decode_begin(options, pixel_count, 16, hdr_working_set_size(&h), implausible, &HDR_TEXTS,
                                           &ws, info);
    if (!pixels) return nullptr;
    u32 ok = hdr_decode_pixels(data, len, &h, pixels, &ws.allocator, &info->error);
    image_decode_end(&ws, ok, pixels, pixel_count * 16);
    if (!ok) return nullptr;
    info->width = h.width;
    info->height = h.height;
    // A pixel is four floats, hence four row units. Rows arrive top first, and the flip puts the
    // bottom row first.
    if (options && options->flip_vertically) image_flip_rows(pixels, (u64)h.width * 4, h.height);
    return pixels;
}

// Gives the size without decoding pixels. With swap_axes set, PNG and JPEG report the sides as
// they are after orientation: 4000 x 3000 with orientation 6 becomes 3000 x 4000.
// info->orientation keeps the file's value either way.
u32 image_probe(const void* data, u64 len, u32 swap_axes, ImageInfo* info) {
    ImageFormat format = image_reset(data, len, info);
    if (format == IMAGE_FORMAT_PNG) {
        PngHeader h;
        if (!png_read_header(data, len, &h, &info->error)) return 0;
        png_fill_info(&h, info);
        if (swap_axes && image_orientation_swaps_axes(h.orientation)) {
            info->width = h.height;
            info->height = h.width;
        }
        return 1;
    }
    if (format == IMAGE_FORMAT_HDR) {
        HdrHeader h;
        if (!hdr_read_header(data, len, &h, &info->error)) return 0;
        info->width = h.width;
        info->height = h.height;
        return 1;
    }
    if (format == IMAGE_FORMAT_JPEG) {
        JpegInfo j;
        // Without the plausibility test a truncated file can pass here and still be refused by
        // jpeg_decode.
        if (!jpeg_read_headers(data, len, &j, nullptr, info)) return 0;
        u32 swap = swap_axes && image_orientation_swaps_axes(j.orientation);
        info->width = swap ? j.height : j.width;
        info->height = swap ? j.width : j.height;
        info->orientation = j.orientation;
        return 1;
    }
    if (format == IMAGE_FORMAT_WEBP) {
        WebpFeatures f;
        if (!webp_get_features(data, len, &f, &info->error)) return 0;
        info->width = f.width;
        info->height = f.height;
        info->has_alpha = f.has_alpha;
        info->animated = f.has_animation;
        return 1;
    }
    info->error = IMAGE_UNRECOGNIZED;
    return 0;
}

// The size must match the original allocation. Sides swapped by orientation give the same product,
// but a changed format would pick the wrong pixel size. unit is 64-bit and comes first, so the
// product is computed in 64 bits.
void image_free(void* pixels, const ImageInfo* info) {
    if (!pixels) return;
    u64 unit = info->format == IMAGE_FORMAT_HDR ? 16 : 4;
    os_free(pixels, unit * info->width * info->height);
}

// Gives null for an unknown format, so the result needs a test before it is used as a string.
const char* image_format_extension(u32 format) {
    switch (format) {
        case IMAGE_FORMAT_PNG:
            return ".png";
        case IMAGE_FORMAT_JPEG:
            return ".jpg";
        case IMAGE_FORMAT_WEBP:
            return ".webp";
        case IMAGE_FORMAT_HDR:
            return ".hdr";
        default:
            return nullptr;
    }
}

// Values 5 to 8 turn rows into columns. 0 and values above 8 count as not swapping, which agrees
// with the plain copy image_orient_pixels makes for them.
u32 image_orientation_swaps_axes(u32 orientation) {
    return orientation >= 5 && orientation <= 8;
}

// Takes over pixels: the result is the same block, a new one with the old freed, or null with the
// old freed. info must already hold the stored size and orientation. The orientation is left as it
// was, so a second call would turn the image again.
u8* image_apply_orientation(u8* pixels, const ImageDecodeOptions* options, ImageInfo* info) {
    if (!options || !options->apply_orientation || info->orientation == 1) return pixels;
    // Computed before the sides are swapped, and right for both blocks because the pixel count
    // does not change.
    u64 size = (u64)info->width * info->height * 4;
    u8* oriented = (u8*)os_alloc(size);
    if (!oriented) {
        os_free(pixels, size);
        info->error = "image: out of memory for the oriented image";
        return nullptr;
    }
    image_orient_pixels(pixels, info->width, info->height, info->orientation, oriented);
    os_free(pixels, size);
    if (image_orientation_swaps_axes(info->orientation)) {
        u32 w = info->width;
        info->width = info->height;
        info->height = w;
    }
    return oriented;
}

// Walks the output and looks up the source of each pixel, so every output pixel is written once.
// src and dst must not overlap, or pixels would be overwritten before they are read.
void image_orient_pixels(const u8* src, u32 width, u32 height, u32 orientation, u8* dst) {
    u64 W = width, H = height;
    u32 swaps = image_orientation_swaps_axes(orientation);
    u64 dw = swaps ? H : W, dh = swaps ? W : H;
    // When the axes swap, y stays below W and x below H, so the unsigned subtractions below never
    // wrap and sx and sy stay inside the source.
    for (u64 y = 0; y < dh; y++) {
        for (u64 x = 0; x < dw; x++) {
            u64 sx, sy;
            switch (orientation) {
                case 2:
                    sx = W - 1 - x, sy = y;
                    break;
                case 3:
                    sx = W - 1 - x, sy = H - 1 - y;
                    break;
                case 4:
                    sx = x, sy = H - 1 - y;
                    break;
                case 5:
                    // Mirrors across the main diagonal; case 7 mirrors across the other one.
                    sx = y, sy = x;
                    break;
                case 6:
                    // A quarter turn clockwise: for a 4 x 3 source the output is 3 x 4, its
                    // top-left pixel comes from (0, 2), the bottom-left, and its bottom-right from
                    // (3, 0), the top-right.
                    sx = y, sy = H - 1 - x;
                    break;
                case 7:
                    sx = W - 1 - y, sy = H - 1 - x;
                    break;
                case 8:
                    // A quarter turn the other way: the top-left output pixel comes from the
                    // source's top-right.
                    sx = W - 1 - y, sy = x;
                    break;
                default:
                    sx = x, sy = y;
                    break;
            }
            memcpy(dst + (y * dw + x) * 4, src + (sy * W + sx) * 4, 4);
        }
    }
}

void image_flip_rows(void* pixels, u64 row_units, u64 rows) {
    // Rows trade places a piece at a time: a row may be wider than any scratch there is (a float
    // row of 2^24 pixels is 256 MiB).
    u8* p = (u8*)pixels;
    // A unit is 4 bytes: a whole RGBA8 pixel or one float channel.
    u64 row = row_units * 4;
    alignas(16) u8 piece[4096];
    // With 5 rows, 0 trades with 4 and 1 with 3, while row 2 stays. Halving also keeps a and b on
    // different rows, as memcpy requires, and does nothing for 0 or 1 rows.
    for (u64 i = 0; i < rows / 2; i++) {
        u8* a = p + i * row;
        u8* b = p + (rows - 1 - i) * row;
        for (u64 at = 0; at < row; at += sizeof(piece)) {
            // The last piece is the remainder: a row of 10,000 bytes moves as 4,096, 4,096 and
            // 1,808.
            u64 n = row - at < sizeof(piece) ? row - at : sizeof(piece);
            memcpy(piece, a + at, n);
            memcpy(a + at, b + at, n);
            memcpy(b + at, piece, n);
        }
    }
}

static u32 exif_u16(const u8* p, u32 little) {
    // Built from single bytes, so p needs no alignment and the machine's own byte order does not
    // matter. The bytes 01 12 give 0x0112 in big-endian order and 0x1201 in little-endian.
    return little ? (u32)p[0] | (u32)p[1] << 8 : (u32)p[0] << 8 | p[1];
}

static u32 exif_u32(const u8* p, u32 little) {
    return little ? exif_u16(p, 1) | exif_u16(p + 2, 1) << 16 : exif_u16(p, 0) << 16 | exif_u16(p + 2, 0);
}

// Expects data to begin at the byte-order mark, since offsets count from there. Returns 1 to 8, or
// 0 when the block is malformed or holds no usable orientation.
u32 exif_read_orientation(const void* data, u64 len) {
    const u8* p = (const u8*)data;
    if (!p || len < 8) return 0;
    u32 little;
    if (p[0] == 'I' && p[1] == 'I') {
        little = 1;
    } else if (p[0] == 'M' && p[1] == 'M') {
        little = 0;
    } else {
        return 0;
    }
    if (exif_u16(p + 2, little) != 42) return 0;
    // Held in 64 bits so that the entry offsets added below cannot wrap.
    u64 d = exif_u32(p + 4, little);
    // d > len is tested first, which keeps len - d from wrapping.
    if (d > len || len - d < 2) return 0;
    u64 count = exif_u16(p + d, little);
    for (u64 i = 0; i < count; i++) {
        // Entries of 12 bytes follow the 2-byte count: with d = 8 the first is at 10 and the
        // second at 22. The count is only the file's claim, so the loop ends at the first entry
        // that does not fit.
        u64 at = d + 2 + 12 * i;
        if (at > len || len - at < 12) break;
        const u8* e = p + at;
        // Tag, type 3 (a 16-bit value) and a count of 1 must all match; otherwise the search goes
        // on.
        if (exif_u16(e, little) != 0x0112 || exif_u16(e + 2, little) != 3 || exif_u32(e + 4, little) != 1) continue;
        // A single 16-bit value fills the first two bytes of the 4-byte value field in both byte
        // orders, so the offset is 8 for either. The first matching entry decides, even when its
        // value is out of range.
        u32 value = exif_u16(e + 8, little);
        return value >= 1 && value <= 8 ? value : 0;
    }
    return 0;
}
