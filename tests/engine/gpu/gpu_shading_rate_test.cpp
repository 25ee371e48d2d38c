// Variable-rate shading over shading-rate attachments, on a device that offers them (lavapipe
// does not: there the caps are zero and every rate image is refused, as gpu_pass_test shows).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/gpu/gpu_res_test.h"
#include "support/test_log_capture.h"

namespace {

using GpuShadingRate = GpuResTest;

// The caller owns the returned target and has to destroy it.
GpuRenderTarget vrs_target(u32 width, u32 height) {
    GpuRenderTargetDesc d = {};
    d.label = "vrs";
    d.width = width;
    d.height = height;
    return gpu_make_render_target(&d);
}

TEST_F(GpuShadingRate, rate_image_covers_the_pass_or_says_why) {
    GpuShadingRateCaps caps = gpu_shading_rate_caps();
    // Skips before anything is created, so there is nothing to release on a device without
    // support.
    if (!caps.supported) GTEST_SKIP() << "no VK_KHR_fragment_shading_rate attachments on this device";
    ASSERT_GT(caps.tile_size, 0u);
    TestLogCapture log;
    std::vector<u8> rates(10 * 10, 0x5);  // 2x2 everywhere
    // One byte per tile, 10 x 10 tiles, so rates holds 100 bytes.
    GpuShadingRateImageDesc rd = {10, 10, rates.data(), nullptr};
    GpuTexture image = gpu_make_shading_rate_image(&rd);
    ASSERT_NE(image, 0u);
    GpuTexture plain = gpu_make_texture_rgba8(4, 4, nullptr, 0);
    // The widest pass the image covers. With a tile size of 16 that is 160 pixels; a target of 161
    // would need an eleventh column of tiles.
    u32 edge = caps.tile_size * 10;
    GpuRenderTarget covered = vrs_target(edge, edge);
    GpuRenderTarget wider = vrs_target(edge + 1, edge);
    struct Row {
        const char* name;
        GpuRenderTarget target;
        GpuTexture rate;
        const char* why;  // null: bound without a word
    } table[] = {
        {"covering", covered, image, nullptr},
        {"one pixel wider", wider, image, "it does not cover the pass"},
        {"the swapchain", 0, image, "the swapchain pass has no rate image"},
        {"an ordinary texture", covered, plain, "not a gpu_make_shading_rate_image"},
    };
    for (const Row& row : table) {
        // Clears the lines of the previous row, so that an empty last() means this row logged
        // nothing.
        log.lines.clear();
        GpuPassDesc p = {};
        p.render_target = row.target;
        p.shading_rate_image = row.rate;
        gpu_begin_frame();
        // A refused rate image does not stop the pass from opening, so every row ends its pass and
        // frame the same way.
        gpu_begin_pass(&p);
        gpu_end_pass();
        gpu_end_frame();
        std::string want =
            row.why ? std::string("gpu_begin_pass: shading_rate_image: ") + row.why + "; the pass shades at full rate"
                    : std::string();
        EXPECT_EQ(log.last(), want) << row.name;
    }
    // A null description gives the 0 handle and a log line.
    EXPECT_EQ(gpu_make_shading_rate_image(nullptr), 0u);
    EXPECT_EQ(log.last(), "gpu_make_shading_rate_image: needs width, height and data; refused");
    // The targets and textures are destroyed only after the last frame that used them has ended.
    for (GpuRenderTarget t : {covered, wider}) gpu_destroy_render_target(t);
    gpu_destroy_texture(image);
    gpu_destroy_texture(plain);
    settle();
}

}  // namespace
