// The UI pixel tests' read-back: a render target's colour pixels, kept as a PNG (written by the
// engine's writer) in the build folder for the CI artifacts.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_resources.h"
#include "lib/image/image_png_write.h"
#include "os/os_file.h"

// RGBA8 rows, top first; empty when the read-back failed.
inline std::vector<u8> ui_pixels_read(GpuRenderTarget target, u32 width, u32 height, const char* png_name) {
    std::vector<u8> px((size_t)width * height * 4);
    if (!gpu_read_texture(gpu_get_render_target_color(target, 0), 0, 0, px.data(), (u32)px.size())) return {};
    Arena* arena = arena_create(QV_MB(8), 0, __FILE__, __LINE__);
    Allocator allocator;
    arena_allocator(&allocator, arena);
    std::vector<u8> png(image_png_write_bound(width, height));
    u64 bytes = image_png_write(px.data(), width, height, width * 4, 4, png.data(), png.size(), &allocator);
    EXPECT_GT(bytes, 0u);
    EXPECT_EQ(os_write_file(png_name, png.data(), bytes), 1u);
    arena_destroy(arena);
    return px;
}

// A pixel whose colour is known exactly.
struct UiPixelProbe {
    const char* what;
    u32 x, y;
    i32 r, g, b;
};

inline void ui_pixels_expect(const std::vector<u8>& px, u32 width, std::initializer_list<UiPixelProbe> probes) {
    for (const UiPixelProbe& p : probes) {
        const u8* c = &px[((size_t)p.y * width + p.x) * 4];
        EXPECT_EQ(c[0], p.r) << p.what;
        EXPECT_EQ(c[1], p.g) << p.what;
        EXPECT_EQ(c[2], p.b) << p.what;
    }
}
