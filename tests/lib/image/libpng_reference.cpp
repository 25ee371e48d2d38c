// libpng as a black-box reference (see libpng_reference.h).
#include "libpng_reference.h"

#include <png.h>
#include <setjmp.h>
#include <string.h>

// Wraps libpng for work from memory to memory: PNG bytes become RGBA8 pixels, and packed rows
// become PNG bytes. libpng_decode_rgba8 reads the size from the header, allocates the output and
// passes on to libpng_decode_rgba8_into, where libpng pulls its input through a cursor over the
// file. Decoder and encoder both recover from errors with setjmp: png_error jumps back there, the
// libpng structs are freed, and the caller gets 0 or an empty result.
struct LibpngReader {
    const u8* file;
    size_t size, at;
    const LibpngDecodeSetup* setup;
};

static void libpng_read_fn(png_structp png, png_bytep out, size_t n) {
    LibpngReader* r = (LibpngReader*)png_get_io_ptr(png);
    // png_error does not return but jumps to the setjmp in the decoder, so a truncated file fails
    // there before memcpy reads past its end.
    if (r->at + n > r->size) png_error(png, "short");
    memcpy(out, r->file + r->at, n);
    r->at += n;
}

static void libpng_quiet(png_structp, png_const_charp) {}

static png_voidp libpng_malloc(png_structp png, png_alloc_size_t size) {
    const LibpngDecodeSetup* s = (const LibpngDecodeSetup*)png_get_mem_ptr(png);
    return s->malloc_fn(s->mem_user, size);
}

static void libpng_free(png_structp png, png_voidp block) {
    const LibpngDecodeSetup* s = (const LibpngDecodeSetup*)png_get_mem_ptr(png);
    s->free_fn(s->mem_user, block);
}

u32 libpng_decode_rgba8_into(const u8* file, u64 size, u8* out, u64 out_size, const LibpngDecodeSetup* setup,
                             u32* width, u32* height) {
    // With malloc_fn set, free_fn is used too, so the two have to be given together. The null
    // error handler keeps libpng's own, which does the longjmp.
    png_structp png = setup->malloc_fn ? png_create_read_struct_2(PNG_LIBPNG_VER_STRING, nullptr, nullptr, libpng_quiet,
                                                                  (png_voidp)setup, libpng_malloc, libpng_free)
                                       : png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, libpng_quiet);
    png_infop info = png_create_info_struct(png);
    LibpngReader reader = {file, (size_t)size, 0, setup};
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return 0;
    }
    png_set_read_fn(png, &reader, libpng_read_fn);
    if (!setup->check_crc) png_set_crc_action(png, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
    png_read_info(png, info);
    u32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
    if ((u64)w * h * 4 > out_size) png_error(png, "output too small");
    int type = png_get_color_type(png, info);
    png_set_expand(png);
    png_set_strip_16(png);
    if (type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
    // The filler is added only where the expanded image has no alpha of its own, so tRNS values
    // survive.
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    for (int pass = 0; pass < passes; pass++) {
        // An interlaced image takes seven passes over the same rows, each adding its pixels to
        // what earlier passes left in out.
        for (u32 y = 0; y < h; y++) png_read_row(png, out + (size_t)y * w * 4, nullptr);
    }
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    *width = w;
    *height = h;
    return 1;
}

Bytes libpng_decode_rgba8(const Bytes& file, u32* width, u32* height) {
    if (file.size() < 24) return Bytes();
    // Width starts at byte 16, after 8 bytes of signature and 8 of chunk length and type; height
    // ends at 24, hence the size check.
    const u8* ihdr = file.data() + 16;
    u64 w = (u64)ihdr[0] << 24 | (u64)ihdr[1] << 16 | (u64)ihdr[2] << 8 | ihdr[3];
    u64 h = (u64)ihdr[4] << 24 | (u64)ihdr[5] << 16 | (u64)ihdr[6] << 8 | ihdr[7];
    // At most 2^28 pixels, so 1 GiB of output.
    if (w * h > (1ull << 28)) return Bytes();
    Bytes out(w * h * 4);
    LibpngDecodeSetup setup = {};
    if (!libpng_decode_rgba8_into(file.data(), file.size(), out.data(), out.size(), &setup, width, height)) {
        return Bytes();
    }
    return out;
}

static void libpng_write_fn(png_structp png, png_bytep data, size_t n) {
    Bytes* out = (Bytes*)png_get_io_ptr(png);
    out->insert(out->end(), data, data + n);
}

// Not null, because libpng would then install its own flush for stdio files.
static void libpng_flush_fn(png_structp) {}

Bytes libpng_encode(const LibpngImage& im) {
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, libpng_quiet);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return Bytes();
    }
    png_set_write_fn(png, &out, libpng_write_fn, libpng_flush_fn);
    png_set_compression_level(png, im.compression_level);
    png_set_IHDR(png, info, im.width, im.height, im.bit_depth, im.colour_type, im.interlace,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (!im.palette.empty()) png_set_PLTE(png, info, (png_colorp)im.palette.data(), (int)im.palette.size() / 3);
    if (!im.trns.empty()) {
        if (im.colour_type == PNG_COLOR_TYPE_PALETTE) {
            png_set_tRNS(png, info, im.trns.data(), (int)im.trns.size(), nullptr);
        } else {
            png_color_16 key = {};
            // The key is big-endian: bytes 0x12, 0x34 give 0x1234. With six bytes this first pair
            // is red.
            key.gray = (png_uint_16)(im.trns[0] << 8 | im.trns[1]);
            if (im.trns.size() == 6) {
                key.red = key.gray;
                key.green = (png_uint_16)(im.trns[2] << 8 | im.trns[3]);
                key.blue = (png_uint_16)(im.trns[4] << 8 | im.trns[5]);
            }
            png_set_tRNS(png, info, nullptr, 0, &key);
        }
    }
    png_write_info(png, info);
    size_t row_bytes = png_get_rowbytes(png, info);
    std::vector<png_bytep> rows;
    // png_write_image does the Adam7 passes itself, so rows are given whole in both interlace
    // modes.
    for (u32 y = 0; y < im.height; y++) rows.push_back((png_bytep)im.rows.data() + y * row_bytes);
    png_write_image(png, rows.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}
