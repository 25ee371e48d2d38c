// image.h: the one entrance that turns an encoded image held in memory into pixels. It recognises
// the format by its first bytes, runs the matching decoder (PNG, JPEG, WebP, Radiance HDR), gives each decoder one
// exactly sized working block, reports size and properties in an ImageInfo, and optionally applies the EXIF orientation
// and flips the rows. It also probes properties without decoding, names each format's file
// extension, and reads EXIF orientation for the decoders.
// Callers: the asset cooker, the model importers, the GPU backend (texture files), tests.
// Threads: any thread, any number of decodes at once; nothing is kept between calls. The decoders'
// inner loops run in the build of the calling thread's CPU level (the thread context's cached
// level; a thread without a context runs the baseline build).
// Never: reads files, streams, logs, or allocates before the header has proven the image's size
// against the limits in ImageDecodeOptions (a small file claiming a huge image is refused).
//
// Pixels are RGBA8 (4 bytes) or float RGBA (16 bytes) per pixel, top row first, rows without gaps,
// from os_alloc; return them with image_free and the ImageInfo of the decode. Failure is a null
// pointer (0 from image_probe) and a static text in info->error beginning with the codec's prefix
// ("png: ", "hdr: ", "jpeg: ", "webp: ", "image: ").
#pragma once

#include "lib/base.h"

enum ImageFormat {
    IMAGE_FORMAT_UNKNOWN = 0,
    IMAGE_FORMAT_PNG = 1,   // the 8-byte PNG signature
    IMAGE_FORMAT_JPEG = 2,  // FF D8 FF
    IMAGE_FORMAT_WEBP = 3,  // "RIFF" at 0 and "WEBP" at 8 (12 bytes at least)
    IMAGE_FORMAT_HDR = 4,   // "#?"
};

struct ImageInfo {
    u32 format;  // ImageFormat
    u32 width;   // of the returned image (after orientation)
    u32 height;
    u32 has_alpha;      // PNG colour types 4 and 6 or an accepted tRNS
    u32 animated;       // PNG acTL
    u32 orientation;    // EXIF 1..8 as stored; 1 when none
    const char* error;  // why the call failed; null on success
    const char* note;   // a non-fatal remark on success (PNG only); null otherwise
};

// Default limits, used where the options leave them 0.
#define QV_IMAGE_MAX_PIXELS (1ull << 26)
#define QV_IMAGE_MAX_WORKING_SET (1ull << 31)

struct ImageDecodeOptions {
    u32 apply_orientation;  // rotate and mirror by the EXIF orientation (PNG and JPEG)
    u32 flip_vertically;    // reverse the rows after decoding (and after the orientation)
    u64 max_pixels;         // width x height above this is refused before allocating; 0: default
    u64 max_working_set;    // a decoder working set above this is refused; 0: default
};

ImageFormat image_sniff_format(const void* data, u64 len);
// PNG, JPEG and WebP to RGBA8.
u8* image_decode_rgba8(const void* data, u64 len, const ImageDecodeOptions* options, ImageInfo* info);
// Radiance HDR to float RGBA; of the options only flip_vertically and the limits are used.
f32* image_decode_rgbaf32(const void* data, u64 len, const ImageDecodeOptions* options, ImageInfo* info);
// Size and properties without pixels. swap_axes: report the oriented size for orientations 5..8
// (PNG and JPEG only).
u32 image_probe(const void* data, u64 len, u32 swap_axes, ImageInfo* info);
// Returns pixels of either decode; null is ignored.
void image_free(void* pixels, const ImageInfo* info);
// ".png", ".jpg", ".webp", ".hdr" for formats 1..4, else null.
const char* image_format_extension(u32 format);
u32 image_orientation_swaps_axes(u32 orientation);
// EXIF orientation 1..8 from a TIFF-structured block, else 0.
u32 exif_read_orientation(const void* data, u64 len);

// ---- Steps of the decode, callable on their own ----

struct PngHeader;

u8* png_decode(const void* data, u64 len, const ImageDecodeOptions* options, ImageInfo* info);
u8* jpeg_decode(const void* data, u64 len, const ImageDecodeOptions* options, ImageInfo* info);
// WebP holds the image to options->max_pixels; its decoder manages its own working memory.
u8* webp_decode(const void* data, u64 len, const ImageDecodeOptions* options, ImageInfo* info);
// The oriented pixels (a new buffer, the old one freed), the same pointer when there is nothing to
// do, or null (the image freed, info->error set).
u8* image_apply_orientation(u8* pixels, const ImageDecodeOptions* options, ImageInfo* info);
// dst has height columns and width rows for orientations 5..8, else width columns, height rows.
void image_orient_pixels(const u8* src, u32 width, u32 height, u32 orientation, u8* dst);
// Reverses the row order; row_units is the row length in 4-byte units.
void image_flip_rows(void* pixels, u64 row_units, u64 rows);
const char* png_colour_note(const PngHeader* header);
