// libpng as a black-box reference (see libpng_reference.h).
#include "libpng_reference.h"

#include <png.h>
#include <setjmp.h>
#include <string.h>

struct LibpngReader {
    const Bytes* file;
    size_t at;
};

static void libpng_read_fn(png_structp png, png_bytep out, size_t n) {
    LibpngReader* r = (LibpngReader*)png_get_io_ptr(png);
    if (r->at + n > r->file->size()) png_error(png, "short");
    memcpy(out, r->file->data() + r->at, n);
    r->at += n;
}

static void libpng_quiet(png_structp, png_const_charp) {}

Bytes libpng_decode_rgba8(const Bytes& file, u32* width, u32* height) {
    Bytes out;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, libpng_quiet);
    png_infop info = png_create_info_struct(png);
    LibpngReader reader = {&file, 0};
    std::vector<png_bytep> rows;
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return Bytes();
    }
    png_set_read_fn(png, &reader, libpng_read_fn);
    png_set_crc_action(png, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
    png_read_info(png, info);
    u32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
    int type = png_get_color_type(png, info);
    png_set_expand(png);
    png_set_strip_16(png);
    if (type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    out.resize((size_t)w * h * 4);
    for (u32 y = 0; y < h; y++) rows.push_back(out.data() + (size_t)y * w * 4);
    png_read_image(png, rows.data());
    png_destroy_read_struct(&png, &info, nullptr);
    *width = w;
    *height = h;
    return out;
}

static void libpng_write_fn(png_structp png, png_bytep data, size_t n) {
    Bytes* out = (Bytes*)png_get_io_ptr(png);
    out->insert(out->end(), data, data + n);
}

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
    for (u32 y = 0; y < im.height; y++) rows.push_back((png_bytep)im.rows.data() + y * row_bytes);
    png_write_image(png, rows.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}
