// image_level_api.h: the functions that exist once per CPU level. Included inside a level
// namespace (qv_sse42, qv_avx, qv_avx2) by the level sources and by the dispatcher, never at file
// scope, so that each build's symbols, inline helpers included, stay apart and the linker can
// never hand a baseline caller an AVX2 copy. Include image/png.h and image/hdr.h first.
// No include guard: it is meant to be read three times.

// ---- PNG decoder ----
u32 png_decode_image(const void* data, u64 len, PngHeader* header, u8* pixels, Allocator* allocator,
                     const char** error);
void png_unfilter_row(u8* row, const u8* prior, u64 length, u32 unit, u32 filter_type);
void png_unfilter_row_generic(u8* row, const u8* prior, u64 length, u32 unit, u32 filter_type);
void png_unfilter_up(u8* row, const u8* prior, u64 length);
// Sub, Average and Paeth for units 3 and 4, one pixel per step in 32-bit lanes. May read 4 bytes
// past the row in both row and prior and stores the row's own byte back there for unit 3.
void png_unfilter_row_rgb_rgba(u8* row, const u8* prior, u64 length, u32 unit, u32 filter_type);
void png_convert_row(const PngRowConverter* converter, const u8* row, u64 count, u8* out);
u32 png_sample_bits(const u8* row, u64 index, u32 depth);
u32 png_unfilter_self_test(Allocator* allocator);

// ---- PNG writer ----
u64 png_encode_image(const u8* pixels, u32 width, u32 height, u64 stride, u32 level, u8* out, u64 capacity,
                     Allocator* allocator, u32 simd);
u32 image_png_write_self_test(Allocator* allocator);

// ---- Radiance HDR ----
u32 hdr_decode_pixels(const void* data, u64 len, const HdrHeader* header, f32* pixels, Allocator* allocator,
                      const char** error);
const char* hdr_read_scanline(HdrScanlineReader* reader, u8* out, u64 n);
const char* hdr_read_flat_scanline(HdrScanlineReader* reader, u8* out, u64 n);
// Four pixels per step; hdr_rgbe_row_to_float_scalar one pixel per step; identical values.
void hdr_rgbe_row_to_float(const u8* rgbe, u64 count, f32* out);
void hdr_rgbe_row_to_float_scalar(const u8* rgbe, u64 count, f32* out);
void hdr_rgbe_to_float(const u8* rgbe, f32* out);
u32 hdr_self_test(Allocator* allocator);
