// ASTC 4x4 compression of one RGBA8 level through astcenc: a context per call, one thread, quality 60.
#include <astcenc.h>

#include "lib/image/tex_block_encode.h"

int astc_compress_4x4(const u8* rgba, u32 width, u32 height, u32 srgb, u8* out, u32* out_size) {
    astcenc_config config;
    if (astcenc_config_init(srgb ? ASTCENC_PRF_LDR_SRGB : ASTCENC_PRF_LDR, 4, 4, 1, 60.0f, 0, &config) !=
        ASTCENC_SUCCESS)
        return 1;
    astcenc_context* context = nullptr;
    if (astcenc_context_alloc(&config, 1, &context) != ASTCENC_SUCCESS) return 1;
    // In 64 bits: a level past 65535 blocks a side overflows u32 and is refused by any capacity.
    u64 size = ((u64)width + 3) / 4 * (((u64)height + 3) / 4) * 16;
    if (*out_size < size) {
        astcenc_context_free(context);
        return 1;
    }
    // The compressor only reads the slice; its image record just has no const form.
    void* slice = (void*)rgba;
    astcenc_image image = {width, height, 1, ASTCENC_TYPE_U8, &slice};
    const astcenc_swizzle swizzle = {ASTCENC_SWZ_R, ASTCENC_SWZ_G, ASTCENC_SWZ_B, ASTCENC_SWZ_A};
    astcenc_error status = astcenc_compress_image(context, &image, &swizzle, out, (size_t)size, 0);
    astcenc_context_free(context);
    if (status != ASTCENC_SUCCESS) return 1;
    *out_size = (u32)size;
    return 0;
}
