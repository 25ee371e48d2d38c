// The lossy WebP decoder for one CPU level. Built once per level with QV_LEVEL_NS naming the
// namespace.
#include "lib/image/internal/image_levels.h"

namespace QV_LEVEL_NS {

u32 vp8_decode_lossy(const WebpHeaders* h, const u8* bitstream, u64 size, u32 width, u32 height, WebpOutput* output,
                     u32 yuv, WebpArena* arena, const char** error) {
    (void)h, (void)bitstream, (void)size, (void)width, (void)height, (void)output, (void)yuv, (void)arena;
    *error = "webp: lossy images are not decoded by this build";
    return 0;
}

}  // namespace QV_LEVEL_NS
