// image_level_api.h: the functions that exist once per CPU level. Included inside a level
// namespace (qv_sse42, qv_avx, qv_avx2) by the level sources and by the dispatcher, never at file
// scope, so that each build's symbols, inline helpers included, stay apart and the linker can
// never hand a baseline caller an AVX2 copy. Include image/png.h, image/hdr.h, image/jpeg.h and
// image/internal/webp_internal.h first. No include guard: it is meant to be read three times.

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

// ---- WebP (include image/internal/webp_internal.h first) ----
u32 webp_decode_into(const void* data, u64 size, WebpOutput* output, u32 yuv, const char** message);
u32 webp_decode_rgba8_into(const void* data, u64 size, u8* pixels, const char** message);
u32 webp_decode_yuv_into(const void* data, u64 size, u8* y, u8* u, u8* v, const char** message);
u32 webp_dsp_selfcheck(Allocator* allocator);
u32 webp_selfcheck_next(u32* state);
void webp_selfcheck_fill(u8* buffer, u64 length, u32 kind, u32* state);

// Lossless prefix codes.
u32 vp8l_next_key(u32 key, i32 len);
i32 vp8l_next_table_bits(const i32* count, i32 len, i32 root_bits);
void vp8l_replicate(Vp8lHuffmanEntry* table, i32 step, i32 end, Vp8lHuffmanEntry entry);
// Entries of the root plus second-level tables, or 0 for a refused code. table and sorted null: size only.
i32 vp8l_build_huffman_table(Vp8lHuffmanEntry* table, i32 root_bits, const i32* code_lengths, i32 n, u16* sorted,
                             i32* count, i32* offset);
i32 vp8l_build_code(Vp8lImageDecoder* d, Vp8lCodeTables* tables, i32 root_bits, const i32* code_lengths, i32 count);
u32 vp8l_read_code_lengths(Vp8lImageDecoder* d, const i32* code_length_lengths, i32 symbol_count, i32* code_lengths);
i32 vp8l_read_huffman_code(i32 alphabet_size, Vp8lImageDecoder* d, i32* code_lengths, Vp8lCodeTables* tables);
u32 vp8l_build_packed_table(Vp8lCodeGroup* group, Vp8lImageDecoder* d, Vp8lCodeTables* tables);
u32 vp8l_read_huffman_groups(Vp8lImageDecoder* d, i32 cache_bits, i32 group_count, i32 index_limit,
                             const i32* index_map, Vp8lCodeTables* tables, Vp8lCodeGroup** out_groups);
u32 vp8l_read_symbol(const Vp8lHuffmanEntry* table, Vp8lBitStream* b);
u32 vp8l_read_packed_symbol(const Vp8lCodeGroup* group, Vp8lBitStream* b, u32* pixel);

// Lossless bit stream and decoder.
void vp8l_bits_init(Vp8lBitStream* b, const u8* data, u64 size);
u32 vp8l_read_bits(Vp8lBitStream* b, i32 n);
void vp8l_fill_bits(Vp8lBitStream* b);
u32 vp8l_read_header(Vp8lBitStream* b, i32* width, i32* height, i32* has_alpha);
u32 vp8l_probe(const u8* data, u64 size, i32* width, i32* height, i32* has_alpha);
u32 vp8l_alloc_code_scratch(Vp8lImageDecoder* d);
u32 vp8l_decode_image_stream(i32 xsize, i32 ysize, u32 is_top_level, Vp8lImageDecoder* d, u32** out);
i32 vp8l_window_rows(i32 width, i32 height);
u32 vp8l_alloc_argb_window(Vp8lImageDecoder* d, i32 final_width);
u32 vp8l_decode_pixels(Vp8lImageDecoder* d, u32* data, i32 width, i32 height, i32 up_to_row, u32 processor);
u32 vp8l_decode_alpha_indices(Vp8lImageDecoder* d, u8* data, i32 width, i32 height, i32 up_to_row);
void vp8l_emit_rgba_rows(Vp8lImageDecoder* d, i32 row);
i64 vp8l_max_distance(i32 width);
u32 vp8l_copy_value(u32 symbol, Vp8lBitStream* b);
i64 vp8l_plane_distance(i32 width, u32 code);
const Vp8lCodeGroup* vp8l_group_at(const Vp8lImageDecoder* d, i32 x, i32 y);

// Lossless inverse transforms; the _ref forms are the definitions.
void vp8l_apply_inverse_transforms(Vp8lImageDecoder* d, i32 first_row, i32 rows, const u32* in);
void vp8l_predictor_inverse(const Vp8lTransformStep* t, i32 y_start, i32 y_end, const u32* in, u32* out);
// out[-1] is the left neighbour of out[0]; upper[-1..count] the row above.
void vp8l_predictor_add_row(u32 mode, const u32* in, const u32* upper, i32 count, u32* out);
void vp8l_predictor_add_row_ref(u32 mode, const u32* in, const u32* upper, i32 count, u32* out);
void vp8l_cross_colour_inverse(const Vp8lTransformStep* t, i32 y_start, i32 y_end, const u32* in, u32* out);
void vp8l_cross_colour_row(u32 multipliers, const u32* in, i32 count, u32* out);
void vp8l_cross_colour_row_ref(u32 multipliers, const u32* in, i32 count, u32* out);
void vp8l_add_green_row(const u32* in, i32 count, u32* out);
void vp8l_add_green_row_ref(const u32* in, i32 count, u32* out);
void vp8l_colour_index_inverse(const Vp8lTransformStep* t, i32 y_start, i32 y_end, const u32* in, u32* out);
void vp8l_colour_index_alpha(const Vp8lTransformStep* t, i32 y_start, i32 y_end, const u8* in, u8* out);
void vp8l_argb_to_rgba_row(const u32* in, i32 count, u8* out);

// Alpha plane.
u8* webp_alpha_rows(Vp8FrameDecoder* dec, const Vp8RowBatch* window, i32 row, i32 count);
u32 webp_alpha_init(WebpAlphaDecoder* a, const u8* data, u64 size, const Vp8RowBatch* window, u8* plane);
void webp_alpha_make_room(WebpAlphaDecoder* a, i32 first, i32 end);
void webp_alpha_unfilter_rows(WebpAlphaDecoder* a, i32 first, i32 end);
void webp_alpha_unfilter_row(i32 filter, const u8* prev, const u8* in, u8* out, i32 width);
void vp8l_extract_alpha_rows(Vp8lImageDecoder* d, i32 row);
void vp8l_extract_paletted_alpha_rows(Vp8lImageDecoder* d, i32 row);

// Lossy: the whole decode of a "VP8 " bitstream behind the decode entry (arena, frame header,
// size check, upsampler memory, frame); the first error text goes to *error.
u32 vp8_decode_lossy(const WebpHeaders* h, const u8* bitstream, u64 size, u32 width, u32 height, WebpOutput* output,
                     u32 yuv, WebpArena* arena, const char** error);

// Lossy: boolean decoder and macroblock parsing.
u32 vp8_bool_init(Vp8BoolDecoder* br, const u8* data, u64 size);
u32 vp8_bool_read_bit(Vp8BoolDecoder* br, u32 prob);
u32 vp8_bool_read_bits(Vp8BoolDecoder* br, i32 n);
i32 vp8_bool_read_signed(Vp8BoolDecoder* br, i32 n);
void vp8_read_quantizers(Vp8FrameDecoder* d);
void vp8_read_token_probabilities(Vp8FrameDecoder* d);
void vp8_parse_intra_modes(Vp8FrameDecoder* d, i32 column);
u32 vp8_parse_residuals(Vp8FrameDecoder* d, i32 column, Vp8BoolDecoder* br);

// Lossy: frame.
u32 vp8_probe(const u8* data, u64 size, u64 chunk_size, u32* width, u32* height);
u32 vp8_read_frame_header(Vp8FrameDecoder* d, const u8* data, u64 size);
u32 vp8_decode_frame(Vp8FrameDecoder* d);
void vp8_emit_yuv_rows(Vp8FrameDecoder* d);
void vp8_emit_rgba_rows(Vp8FrameDecoder* d);

// Lossy: reconstruction in the 32-byte-stride work buffer; the _ref forms are the definitions.
void vp8_reconstruct_row(Vp8FrameDecoder* d);
void vp8_predict_luma16(u32 mode, u8* dst);
void vp8_predict_luma16_ref(u32 mode, u8* dst);
void vp8_predict_chroma8(u32 mode, u8* dst);
void vp8_predict_chroma8_ref(u32 mode, u8* dst);
void vp8_predict_luma4(u32 mode, u8* dst);
void vp8_predict_luma4_ref(u32 mode, u8* dst);
void vp8_idct4_add(const i16* in, u8* dst);
void vp8_idct4_add_ref(const i16* in, u8* dst);
void vp8_idct4_add_ac3(const i16* in, u8* dst);
void vp8_idct_dc_add(const i16* in, u8* dst);
void vp8_idct_dc_add_ref(const i16* in, u8* dst);
void vp8_transform_block(u32 code, const i16* in, u8* dst);
void vp8_transform_chroma(u32 codes, const i16* in, u8* dst);
// The 16 second-order coefficients into coefficient 0 of each of the 16 luma blocks (stride 16).
void vp8_iwht(const i16* in, i16* out);

// Lossy: loop filters (p is the block's top-left pixel), colour and alpha kernels.
void vp8_lf_simple_top16(u8* p, i32 stride, i32 thresh);
void vp8_lf_simple_top16_ref(u8* p, i32 stride, i32 thresh);
void vp8_lf_simple_left16(u8* p, i32 stride, i32 thresh);
void vp8_lf_simple_left16_ref(u8* p, i32 stride, i32 thresh);
void vp8_lf_simple_inner_rows16(u8* p, i32 stride, i32 thresh);
void vp8_lf_simple_inner_rows16_ref(u8* p, i32 stride, i32 thresh);
void vp8_lf_simple_inner_cols16(u8* p, i32 stride, i32 thresh);
void vp8_lf_simple_inner_cols16_ref(u8* p, i32 stride, i32 thresh);
void vp8_lf_top16(u8* p, i32 stride, i32 thresh, i32 ithresh, i32 hev_thresh);
void vp8_lf_top16_ref(u8* p, i32 stride, i32 thresh, i32 ithresh, i32 hev_thresh);
void vp8_lf_left16(u8* p, i32 stride, i32 thresh, i32 ithresh, i32 hev_thresh);
void vp8_lf_left16_ref(u8* p, i32 stride, i32 thresh, i32 ithresh, i32 hev_thresh);
void vp8_lf_inner_rows16(u8* p, i32 stride, i32 thresh, i32 ithresh, i32 hev_thresh);
void vp8_lf_inner_rows16_ref(u8* p, i32 stride, i32 thresh, i32 ithresh, i32 hev_thresh);
void vp8_lf_inner_cols16(u8* p, i32 stride, i32 thresh, i32 ithresh, i32 hev_thresh);
void vp8_lf_inner_cols16_ref(u8* p, i32 stride, i32 thresh, i32 ithresh, i32 hev_thresh);
void vp8_lf_top8uv(u8* u, u8* v, i32 stride, i32 thresh, i32 ithresh, i32 hev_thresh);
void vp8_lf_top8uv_ref(u8* u, u8* v, i32 stride, i32 thresh, i32 ithresh, i32 hev_thresh);
void vp8_lf_left8uv(u8* u, u8* v, i32 stride, i32 thresh, i32 ithresh, i32 hev_thresh);
void vp8_lf_left8uv_ref(u8* u, u8* v, i32 stride, i32 thresh, i32 ithresh, i32 hev_thresh);
void vp8_lf_inner_row8uv(u8* u, u8* v, i32 stride, i32 thresh, i32 ithresh, i32 hev_thresh);
void vp8_lf_inner_row8uv_ref(u8* u, u8* v, i32 stride, i32 thresh, i32 ithresh, i32 hev_thresh);
void vp8_lf_inner_col8uv(u8* u, u8* v, i32 stride, i32 thresh, i32 ithresh, i32 hev_thresh);
void vp8_lf_inner_col8uv_ref(u8* u, u8* v, i32 stride, i32 thresh, i32 ithresh, i32 hev_thresh);
void vp8_yuv_to_rgba(u32 y, u32 u, u32 v, u8* out);
void vp8_yuv_to_rgba_x8(const u8* y, const u8* u, const u8* v, u8* out);
void vp8_yuv_to_rgba_x32(const u8* y, const u8* u, const u8* v, u8* out);
// One or two rows of len pixels between two chroma rows; bottom_y and bottom_out may be null.
void vp8_upsample_rgba_rows(const u8* top_y, const u8* bottom_y, const u8* top_u, const u8* top_v, const u8* cur_u,
                            const u8* cur_v, u8* top_out, u8* bottom_out, i32 len, u8* scratch);
void vp8_upsample_rgba_rows_ref(const u8* top_y, const u8* bottom_y, const u8* top_u, const u8* top_v, const u8* cur_u,
                                const u8* cur_v, u8* top_out, u8* bottom_out, i32 len);
void webp_alpha_to_rgba_row(const u8* alpha, i32 len, u8* rgba);
