// The renderer drawing into a real window: a private Xvfb, a lavapipe swap chain with validation
// on, and a whole renderer created without an output target, so its frames end in the window.
// Each frame clears to another colour; the X server's copy of the window shows it once presented.
// A window resize reaches the swap chain in the frame that sees it and the render size in the next.
#include <stdlib.h>
#include <xcb/xcb.h>

#include "app/engine_state.h"
#include "engine/rendering/renderer_final.h"
#include "os/os_window.h"
#include "renderer_test_util.h"
#include "support/test_env.h"
#include "support/test_x_display.h"

namespace {

struct RendererWindowTest : ::testing::Test {
    TestMainThread main_thread;
    TestEnv validate{"QV_GPU_VALIDATE", "1"};
    TestEnv threads{"LP_NUM_THREADS", "2"};
    TestXDisplay display;
    char message[512] = {};
    static constexpr u32 W = 64, H = 48;

    void SetUp() override {
        ASSERT_TRUE(display.start());
        OsWindowDesc wd = {"renderer", W, H, 0};
        ASSERT_EQ(os_window_open(&wd), 1u);
        GpuInitDesc d = {};
        d.window = (void*)(uintptr_t)os_window_id();
        d.platform = os_window_native_connection();
        d.width = W;
        d.height = H;
        d.vsync = 1;
        d.error_text = message;
        d.error_text_capacity = sizeof message;
        ASSERT_EQ(gpu_init(&d), 1u) << message;
    }
    void TearDown() override {
        gpu_wait_idle();
        gpu_test_shutdown();
        os_window_close();
    }
    // The window's pixel as the X server holds it (B, G, R bytes at depth 24), waiting up to two
    // seconds for the presentation, which may run behind the frame, to show `want`.
    static u32 window_pixel(u32 x, u32 y, u32 want) {
        xcb_connection_t* conn = (xcb_connection_t*)os_window_native_connection();
        u32 got = 0;
        u64 until = os_now_ns() + 2000000000ull;
        do {
            xcb_get_image_reply_t* img = xcb_get_image_reply(
                conn, xcb_get_image(conn, XCB_IMAGE_FORMAT_Z_PIXMAP, os_window_id(), (i16)x, (i16)y, 1, 1, ~0u),
                nullptr);
            if (img && xcb_get_image_data_length(img) >= 3) {
                const u8* p = xcb_get_image_data(img);
                got = (u32)p[2] << 16 | (u32)p[1] << 8 | p[0];
            }
            free(img);
        } while (got != want && os_now_ns() < until);
        return got;
    }
    // A renderer drawing to the window, its final compiled so that every frame draws.
    static RendererState* windowed_renderer() {
        RendererInitDesc desc = {};
        desc.output_width = W;
        desc.output_height = H;
        RendererState* r = renderer_init(&desc);
        if (!r) return nullptr;
        i32 row;
        MaterialHandle final_material;
        GpuPipeline final_pipeline;
        renderer_final_choose(r, &row, &final_material, &final_pipeline);
        EXPECT_TRUE(renderer_test_wait_ready(final_pipeline));
        return r;
    }
    // One whole frame cleared to a pure colour (the same bytes in an sRGB and a linear swap chain).
    static void frame(RendererState* r, const f32 clear[4]) {
        Camera camera = {};
        RendererBeginFrameDesc begin = {};
        begin.camera = &camera;
        memcpy(begin.clear_color, clear, sizeof begin.clear_color);
        gpu_begin_frame();
        renderer_update(r, &begin);
        EXPECT_TRUE(gpu_frame_drew_swapchain());
        gpu_end_frame();
        gpu_wait_idle();
    }
};

TEST_F(RendererWindowTest, frames_reach_the_window_through_the_swap_chain) {
    RendererState* r = windowed_renderer();
    ASSERT_NE(r, nullptr);
    const struct {
        f32 clear[4];
        u32 rgb;
    } frames[] = {{{1, 0, 0, 1}, 0xFF0000u}, {{0, 1, 0, 1}, 0x00FF00u}, {{1, 0, 1, 1}, 0xFF00FFu}};
    for (const auto& f : frames) {
        u64 index = gpu_get_frame_index(), presents = gpu_swapchain_present_count();
        frame(r, f.clear);
        EXPECT_EQ(gpu_get_frame_index(), index + 1);
        EXPECT_EQ(gpu_swapchain_present_count(), presents + 1);
        for (u32 at : {0u, (H / 2) * W + W / 2, H * W - 1})
            EXPECT_EQ(window_pixel(at % W, at / W, f.rgb), f.rgb) << std::hex << f.rgb << " at " << std::dec << at;
    }
    EXPECT_EQ(r->frame_counter, 3u);
    EXPECT_FALSE(gpu_device_lost());
    renderer_shutdown(r);
}

// The window grows as the application's window events would tell it: the frame that sees the new
// size draws the whole larger window (its swap chain follows at once) while its render targets keep
// the old size; the next frame renders at the new size.
TEST_F(RendererWindowTest, a_window_resize_reaches_the_swap_chain_at_once_and_the_render_size_next_frame) {
    QvApp* window = &qv_engine()->store;
    const QvApp saved = *window;
    window->width = W;
    window->height = H;
    window->render_dpr = 1.0f;
    RendererState* r = windowed_renderer();
    ASSERT_NE(r, nullptr);
    constexpr u32 W2 = 80, H2 = 60;
    const f32 red[4] = {1, 0, 0, 1}, green[4] = {0, 1, 0, 1}, blue[4] = {0, 0, 1, 1};
    frame(r, red);
    EXPECT_EQ(r->render_width, W);
    os_window_resize(W2, H2);
    os_window_sync();
    window->width = W2;
    window->height = H2;
    frame(r, green);
    EXPECT_EQ(r->display_width, W2);
    EXPECT_EQ(r->display_height, H2);
    EXPECT_EQ(r->render_width, W) << "the targets change at the next frame";
    EXPECT_EQ(r->render_height, H);
    EXPECT_EQ(window_pixel(W2 - 1, H2 - 1, 0x00FF00u), 0x00FF00u) << "the swap chain has the new size";
    frame(r, blue);
    EXPECT_EQ(r->render_width, W2);
    EXPECT_EQ(r->render_height, H2);
    for (u32 at : {0u, H2 * W2 - 1}) EXPECT_EQ(window_pixel(at % W2, at / W2, 0x0000FFu), 0x0000FFu) << "at " << at;
    EXPECT_FALSE(gpu_device_lost());
    renderer_shutdown(r);
    *window = saved;
}

}  // namespace
