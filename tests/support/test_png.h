// A PNG file of RGBA8 pixels, encoded with the engine's own writer through the thread's temporary
// arena, for tests that hand images to loaders and texture uploads.
#pragma once

#include <vector>

#include "lib/image/image_png_write.h"
#include "lib/memory.h"
#include "lib/thread_context.h"

inline std::vector<u8> test_png_rgba(const u8* pixels, u32 width, u32 height) {
    std::vector<u8> out(image_png_write_bound(width, height));
    Arena* arena = temp_arena_get(nullptr);
    TempScope scope = temp_scope_begin(arena);
    Allocator a;
    arena_allocator(&a, arena);
    u64 n = image_png_write(pixels, width, height, (u64)width * 4, 1, out.data(), out.size(), &a);
    temp_scope_end(scope);
    out.resize(n);
    return out;
}
