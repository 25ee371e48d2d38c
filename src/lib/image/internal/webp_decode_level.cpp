// The WebP decode entry for one CPU level: reads the headers, sets up the arena and the decoder
// records, and drives the lossy or lossless decoder into RGBA8 rows or Y, U and V planes. Built
// once per level with QV_LEVEL_NS naming the namespace.
#include <string.h>

#include "lib/image/internal/image_levels.h"
#include "os/os_memory.h"

namespace QV_LEVEL_NS {

// Decodes a whole WebP file held in memory into buffers that the caller owns. The two public
// wrappers describe those buffers in a WebpOutput and pass it to webp_decode_into, which checks
// the headers, picks the lossless or lossy decoder and releases the arena that both work in.
// Failure is reported as 0 plus a text in *message, which stays untouched on success.
static const char* const WEBP_TRUNCATED_TEXT = "webp: truncated file";
static const char* const WEBP_HEADER_TEXT = "webp: corrupt or unsupported header";
static const char* const WEBP_MEMORY_TEXT = "webp: out of memory";

// Returns 2 when the two records cannot be allocated and 0 on bad data, so the caller can tell the
// texts apart.
static u32 webp_decode_lossless(const WebpHeaders* h, const u8* bitstream, u64 size, u32 width, u32 height,
                                WebpOutput* output, WebpArena* arena) {
    Vp8lImageDecoder* d = (Vp8lImageDecoder*)webp_arena_calloc(arena, sizeof(Vp8lImageDecoder));
    Vp8RowBatch* window = d ? (Vp8RowBatch*)webp_arena_calloc(arena, sizeof(Vp8RowBatch)) : nullptr;
    if (!window) return 2;
    (void)h;
    d->arena = arena;
    d->window = window;
    d->output = output;
    if (!vp8l_alloc_code_scratch(d)) return 0;
    vp8l_bits_init(&d->bits, bitstream, size);
    i32 w = 0, hh = 0, has_alpha = 0;
    if (!vp8l_read_header(&d->bits, &w, &hh, &has_alpha)) return 0;
    // The output was laid out for the size from the file headers, so a bitstream that states
    // another size must be refused before any pixel is written.
    if ((u32)w != width || (u32)hh != height) return 0;
    if (!vp8l_decode_image_stream(w, hh, 1, d, nullptr)) return 0;
    // The crop covers the full image; its left and top edges stay 0 from the zeroed allocation.
    window->width = w;
    window->height = hh;
    window->crop_right = w;
    window->crop_bottom = hh;
    if (!vp8l_alloc_argb_window(d, w)) return 0;
    return vp8l_decode_pixels(d, d->pixels, d->width, d->height, hh, VP8L_ROWS_RGBA);
}

u32 webp_decode_into(const void* data, u64 size, WebpOutput* output, u32 yuv, const char** message) {
    u32 width = 0, height = 0, has_alpha = 0, animated = 0;
    WebpStatus status = webp_parse_headers(data, size, &width, &height, &has_alpha, &animated, nullptr);
    if (status != WEBP_OK) {
        *message = status == WEBP_TRUNCATED ? WEBP_TRUNCATED_TEXT : WEBP_HEADER_TEXT;
        return 0;
    }
    // The second parse fills h, which supplies the bitstream offset and the choice between
    // lossless and lossy.
    WebpHeaders h = {};
    h.have_all_data = 1;
    status = webp_parse_headers(data, size, &width, &height, &has_alpha, &animated, &h);
    if (status == WEBP_OK && animated) status = WEBP_UNSUPPORTED;
    if (status != WEBP_OK) {
        *message = status == WEBP_UNSUPPORTED ? "webp: animated WebP is not supported"
                   : status == WEBP_TRUNCATED ? WEBP_TRUNCATED_TEXT
                                              : "webp: corrupt header";
        return 0;
    }
    if (yuv && h.is_lossless) {
        *message = "webp: YUV planes exist only for lossy streams";
        return 0;
    }
    const u8* bitstream = (const u8*)data + h.offset;
    u64 bitstream_size = size - h.offset;
    // The earlier returns need no cleanup, as the arena is created only here; both decoders then
    // meet at the single release below.
    WebpArena arena = {};
    u32 ok;
    if (h.is_lossless) {
        ok = webp_decode_lossless(&h, bitstream, bitstream_size, width, height, output, &arena);
        if (ok != 1) *message = ok == 2 ? WEBP_MEMORY_TEXT : "webp: corrupt VP8L data";
    } else {
        const char* error = nullptr;
        ok = vp8_decode_lossy(&h, bitstream, bitstream_size, width, height, output, yuv, &arena, &error);
        if (!ok) *message = error ? error : "webp: corrupt VP8 data";
    }
    webp_arena_release(&arena);
    // Compares with 1 because the lossless path can also return 2, which must not count as
    // success.
    return ok == 1;
}

u32 webp_decode_rgba8_into(const void* data, u64 size, u8* pixels, const char** message) {
    u32 width = 0, height = 0;
    WebpStatus status = webp_parse_headers(data, size, &width, &height, nullptr, nullptr, nullptr);
    if (status != WEBP_OK) {
        *message = status == WEBP_TRUNCATED ? WEBP_TRUNCATED_TEXT : WEBP_HEADER_TEXT;
        return 0;
    }
    WebpOutput output = {};
    output.mode = WEBP_OUTPUT_RGBA;
    output.rgba = pixels;
    // Rows are packed without gaps: width 100 gives a stride of 400, so pixels must hold width *
    // height * 4 bytes. This is why the headers are parsed once here, before webp_decode_into
    // parses them again.
    output.stride = (u64)width * 4;
    return webp_decode_into(data, size, &output, 0, message);
}

// Needs no width up front because no stride is set. Passing 1 for yuv makes webp_decode_into
// refuse lossless files, and it must agree with the output mode.
u32 webp_decode_yuv_into(const void* data, u64 size, u8* y, u8* u, u8* v, const char** message) {
    WebpOutput output = {};
    output.mode = WEBP_OUTPUT_YUV;
    output.y = y;
    output.u = u;
    output.v = v;
    return webp_decode_into(data, size, &output, 1, message);
}

}  // namespace QV_LEVEL_NS
