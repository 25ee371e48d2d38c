// The choice of CPU-level build for the image codecs' entry points, made per call from the calling
// thread's cached level.
#include "lib/image/internal/image_levels.h"

#include "lib/thread_context.h"

i32 image_cpu_level(void) {
    // tctx_cpu_level caches os_cpu_level + 1 in the context; a thread without one reads 0.
    return tctx_cpu_level();
}

u32 png_decode_image(const void* data, u64 len, PngHeader* header, u8* pixels, Allocator* allocator,
                     const char** error){
    QV_IMAGE_LEVEL_DISPATCH(png_decode_image(data, len, header, pixels, allocator, error))}

u32 hdr_decode_pixels(const void* data, u64 len, const HdrHeader* header, f32* pixels, Allocator* allocator,
                      const char** error){
    QV_IMAGE_LEVEL_DISPATCH(hdr_decode_pixels(data, len, header, pixels, allocator, error))}

u32 png_unfilter_self_test(Allocator* allocator){QV_IMAGE_LEVEL_DISPATCH(png_unfilter_self_test(allocator))}

u32 hdr_self_test(Allocator* allocator){QV_IMAGE_LEVEL_DISPATCH(hdr_self_test(allocator))}

u32 jpeg_decode_into(const void* data, u64 size, u8* rgba, Allocator* allocator, u32 memory_is_zero, JpegInfo* info,
                     const char** error){
    QV_IMAGE_LEVEL_DISPATCH(jpeg_decode_into(data, size, rgba, allocator, memory_is_zero, info, error))}

u32 jpeg_decode_pixels(const void* data, u64 size, u8* rgba, Allocator* allocator, JpegInfo* info, const char** error){
    QV_IMAGE_LEVEL_DISPATCH(jpeg_decode_pixels(data, size, rgba, allocator, info, error))}

u32 jpeg_read_markers(JpegDecoder* d, u32 headers_only){QV_IMAGE_LEVEL_DISPATCH(jpeg_read_markers(d, headers_only))}

u32 jpeg_kernel_self_test(Allocator* allocator) {
    QV_IMAGE_LEVEL_DISPATCH(jpeg_kernel_self_test(allocator))
}
