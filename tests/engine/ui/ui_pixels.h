// The UI pixel tests' frame and read-back: one GPU frame on a render target that the device has
// finished, and the target's colour pixels, kept as a PNG (written by the engine's writer) in the
// build folder for the CI artifacts.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "engine/gpu/gpu.h"
#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_resources.h"
#include "engine/ui/ui_gpu.h"
#include "lib/image/image_png_write.h"
#include "os/os_file.h"

// Where a frame's body runs: inside the pass that clears the target, or after it (the body opens
// passes of its own, as ui_end_frame does).
enum UiPixelsBody { UI_PIXELS_IN_PASS, UI_PIXELS_AFTER_CLEAR };

// One GPU frame: the target cleared to `clear`, `body` run where `where` says; returns once the
// device is idle, so the target can be read.
template <typename Body>
inline void ui_pixels_frame(GpuRenderTarget target, const f32 (&clear)[4], UiPixelsBody where, Body body) {
    gpu_begin_frame();
    UIGpuPassDesc pass = {{clear[0], clear[1], clear[2], clear[3]}, 0, 0, target};
    ui_gpu_begin_pass(&pass);
    if (where == UI_PIXELS_IN_PASS) body();
    ui_gpu_end_pass();
    if (where == UI_PIXELS_AFTER_CLEAR) body();
    gpu_end_frame();
    gpu_wait_idle();
}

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
