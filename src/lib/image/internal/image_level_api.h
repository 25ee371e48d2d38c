// image_level_api.h: the functions that exist once per CPU level. Included inside a level
// namespace (qv_sse42, qv_avx, qv_avx2) by the level sources and by the dispatcher, never at file
// scope, so that each build's symbols, inline helpers included, stay apart and the linker can
// never hand a baseline caller an AVX2 copy. Include image/png.h, image/hdr.h and image/jpeg.h first.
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

// ---- JPEG decoder (include image/jpeg.h first) ----
u32 jpeg_decode_into(const void* data, u64 size, u8* rgba, Allocator* allocator, u32 memory_is_zero, JpegInfo* info,
                     const char** error);
u32 jpeg_decode_pixels(const void* data, u64 size, u8* rgba, Allocator* allocator, JpegInfo* info, const char** error);
u32 jpeg_read_markers(JpegDecoder* d, u32 headers_only);
// The integer inverse DCT of one block into 8 rows of 8 bytes; the scalar form is the reference.
void jpeg_idct_8x8(const i16* coefficients, const u16* quant, u8* out, u64 stride);
void jpeg_idct_8x8_scalar(const i16* coefficients, const u16* quant, u8* out, u64 stride);
void jpeg_finish_progressive(JpegDecoder* d);
u32 jpeg_output_rgba(JpegDecoder* d, u8* rgba);
const u8* jpeg_upsample_row(JpegDecoder* d, u32 component, u32 mode, u32 y, u8* row);
// Triangle filters: 2n outputs from n inputs (n >= 2), and n outputs from two lines.
void jpeg_upsample_h2(const u8* in, u32 n, u8* out);
void jpeg_upsample_h2_scalar(const u8* in, u32 n, u8* out);
void jpeg_upsample_v2(const u8* near, const u8* far, u32 n, u32 bias, u8* out);
void jpeg_upsample_v2_scalar(const u8* near, const u8* far, u32 n, u32 bias, u8* out);
void jpeg_upsample_hv2(const u8* near, const u8* far, u32 n, u8* out);
void jpeg_upsample_hv2_scalar(const u8* near, const u8* far, u32 n, u8* out);
// CrR, CbB, CrG, CbG, 256 words each.
void jpeg_color_table(i32* table);
// Four pixels a step; each returns the pixels it converted, and the scalar form does the rest.
u32 jpeg_ycbcr_row(const u8* y, const u8* cb, const u8* cr, u32 n, u8* out);
void jpeg_ycbcr_row_scalar(const i32* table, const u8* y, const u8* cb, const u8* cr, u32 n, u8* out);
u32 jpeg_gray_row(const u8* y, u32 n, u8* out);
void jpeg_gray_row_scalar(const u8* y, u32 n, u8* out);
u32 jpeg_rgb_row(const u8* r, const u8* g, const u8* b, u32 n, u8* out);
void jpeg_rgb_row_scalar(const u8* r, const u8* g, const u8* b, u32 n, u8* out);
u32 jpeg_kernel_self_test(Allocator* allocator);
