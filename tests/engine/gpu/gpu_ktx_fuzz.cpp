// Fuzz entry for KTX files as they arrive from disk and HTTP assets: the reader, then the checks
// each KTX creator runs before anything reaches the device (a texture of its levels, an array
// layer, a cubemap). Whatever the bytes, a file the checks take has every row a creator copies
// inside the file, each level exactly its rows' bytes, and no more levels than its mip chain.
// No device is needed. The test gpu_ktx_fuzz_test.cpp drives it with a fixed-seed mutation loop;
// linked alone with -fsanitize=fuzzer and QV_FUZZ_STANDALONE defined it serves a coverage-guided fuzzer as well.
#include <stdint.h>
#include <stdlib.h>

#include <initializer_list>

#include "engine/gpu/internal/gpu_res.h"
#include "lib/image/ktx.h"
#include "lib/memory.h"

static void gpu_ktx_fuzz_check(bool ok) {
    if (!ok) abort();
}

int gpu_ktx_fuzz_one(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    static Arena* arena = ARENA_CREATE(QV_MB(64), QV_KB(64));
    arena_reset(arena);
    Allocator a;
    arena_allocator(&a, arena);
    KtxFile f = {};
    if (!ktx_read(data, size, &f, &a)) return 0;
    const u8* end = data + size;
    for (u32 use : {GPU_KTX_TEXTURE, GPU_KTX_ARRAY_LAYER, GPU_KTX_CUBE}) {
        VkFormat format;
        if (!gpu_vk_ktx_check(&f, use, &format)) continue;
        u32 width = f.pixel_width, height = f.pixel_height ? f.pixel_height : 1;
        gpu_ktx_fuzz_check(width && f.level_count >= 1 && f.level_count <= QV_KTX_MAX_LEVELS);
        gpu_ktx_fuzz_check((u64)(width > height ? width : height) >> (f.level_count - 1) >= 1);
        u32 faces = use == GPU_KTX_CUBE ? 6 : 1;
        gpu_ktx_fuzz_check(use != GPU_KTX_CUBE || (f.levels[0].faces == 6 && width == height));
        for (u32 m = 0; m < f.level_count; m++) {
            u32 row_bytes, rows;
            u64 bytes = gpu_vk_ktx_level_bytes(format, width >> m ? width >> m : 1, height >> m ? height >> m : 1,
                                               &row_bytes, &rows);
            gpu_ktx_fuzz_check(bytes == f.levels[m].image_size && (u64)row_bytes * rows == bytes);
            u64 stride = ((u64)f.levels[m].image_size + 3) & ~3ull;
            for (u32 face = 0; face < faces; face++) {
                const u8* from = f.levels[m].data + face * stride;
                gpu_ktx_fuzz_check(from >= data && from + bytes <= end);
            }
        }
    }
    return 0;
}

// The GPU tests link two fuzz entries into one binary: the libFuzzer symbol only when built alone.
#ifdef QV_FUZZ_STANDALONE
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return gpu_ktx_fuzz_one(data, size); }
#endif
