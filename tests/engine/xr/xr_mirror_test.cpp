// The XR mirror: the fit rectangle and the point mapping as tables, then the left eye drawn into
// the back buffer of a 1280 x 720 offscreen device through the fake runtime's eye images on
// lavapipe with validation, read back: the image inside, black bars around it.
#include <gtest/gtest.h>
#include <math.h>

#include <memory>
#include <vector>

#include "engine/gpu/gpu_test_shutdown.h"
#include "engine/xr/xr.h"
#include "engine/xr/xr_test_fake.h"

namespace {

TEST(XrMirror, fit_rectangle_and_point_mapping) {
    std::unique_ptr<XrContext> c(new XrContext());
    c->view_width = 1680;
    c->view_height = 1760;
    struct Row {
        u32 w, h;
        f32 x, y, width, height;
    } rows[] = {
        {1280, 720, 296.3636f, 0, 687.2727f, 720},  // bars left and right
        {600, 1200, 0, 285.7143f, 600, 628.5714f},  // bars above and below
        {1680, 1760, 0, 0, 1680, 1760},
    };
    for (const Row& r : rows) {
        XrMirrorRect m = xr_mirror_rect(c.get(), r.w, r.h);
        EXPECT_NEAR(m.x, r.x, 1e-3) << r.w << "x" << r.h;
        EXPECT_NEAR(m.y, r.y, 1e-3);
        EXPECT_NEAR(m.width, r.width, 1e-3);
        EXPECT_NEAR(m.height, r.height, 1e-3);
    }
    struct Point {
        f32 x, y;
        u32 on;
        f32 u, v;
    } points[] = {
        {640, 360, 1, 0, 0},                     // the centre
        {296.5f, 0.5f, 1, -0.9996f, 0.9986f},    // just inside the image's top left
        {983.0f, 719.5f, 1, 0.9982f, -0.9986f},  // and its bottom right
        {100, 360, 0, -1.5714f, 0},              // on the left bar: still mapped
    };
    for (const Point& p : points) {
        f32 out[2] = {9, 9};
        const f32 at[2] = {p.x, p.y};
        EXPECT_EQ(xr_mirror_point(c.get(), 1280, 720, at, out), p.on) << p.x;
        EXPECT_NEAR(out[0], p.u, 1e-3) << p.x;
        EXPECT_NEAR(out[1], p.v, 1e-3) << p.x;
    }
    f32 untouched[2] = {9, 9};
    const f32 centre[2] = {640, 360};
    EXPECT_EQ(xr_mirror_point(c.get(), 0, 720, centre, untouched), 0u);
    EXPECT_EQ(xr_mirror_point(nullptr, 1280, 720, centre, untouched), 0u);
    EXPECT_EQ(untouched[0], 9.0f);
}

TEST(XrMirror, projection_through_a_view) {
    XrView v = {};
    v.pose.orientation[3] = 1;
    v.pose.position[1] = 1.6f;
    const f32 a = 0.7853982f;  // 45 degrees every way
    v.fov[0] = -a;
    v.fov[1] = a;
    v.fov[2] = a;
    v.fov[3] = -a;
    struct Row {
        f32 point[3];
        f32 ndc_x, ndc_y;
    } rows[] = {
        {{0, 1.6f, -2}, 0, 0},   // straight ahead
        {{2, 1.6f, -2}, 1, 0},   // on the right edge
        {{0, 0.6f, -1}, 0, -1},  // on the bottom edge
    };
    for (const Row& r : rows) {
        f32 clip[4];
        xr_sim_project_point(&v, r.point, clip);
        EXPECT_NEAR(clip[0] / clip[3], r.ndc_x, 1e-5);
        EXPECT_NEAR(clip[1] / clip[3], r.ndc_y, 1e-5);
        EXPECT_FLOAT_EQ(clip[2], 0.05f);  // depth 0.05 / distance: 1 at the near plane
    }
}

struct XrMirrorDraw : ::testing::Test {
    TestMainThread main_thread;
    TestEnv validate{"QV_GPU_VALIDATE", "1"};
    TestEnv threads{"LP_NUM_THREADS", "2"};
    XrFake fake{false};
    TestLogCapture log;
    XrContext* c = nullptr;

    void TearDown() override {
        xr_destroy(c);
        os_log_hook_set(nullptr, nullptr);
        if (gpu_has_device()) gpu_test_shutdown();
    }
};

TEST_F(XrMirrorDraw, the_left_eye_fits_the_window_between_black_bars) {
    fake.set("view_w", 1680);
    fake.set("view_h", 1760);
    fake.set("swapchain_images", 1);
    c = xr_test_create({});
    ASSERT_NE(c, nullptr);
    GpuInitDesc desc = {};
    desc.offscreen = 1;
    desc.width = 1280;
    desc.height = 720;
    desc.xr_gpu_binding = xr_gpu_binding(c);
    ASSERT_EQ(gpu_init(&desc), 1u);
    ASSERT_TRUE(xr_session_create(c));
    xr_poll_events(c);
    ASSERT_TRUE(xr_session_running(c));
    // Without the eye target acquired the mirror draws nothing at all.
    ASSERT_TRUE(xr_wait_frame(c, nullptr));
    xr_begin_frame(c);
    gpu_begin_frame();
    xr_draw_mirror(c, 1280, 720);
    EXPECT_EQ(gpu_frame_drew_swapchain(), 0u);
    gpu_end_frame();
    xr_end_frame(c);

    ASSERT_TRUE(xr_wait_frame(c, nullptr));
    xr_begin_frame(c);
    gpu_begin_frame();
    GpuRenderTarget eyes = xr_acquire_view_target(c);
    ASSERT_NE(eyes, 0u);
    GpuPassDesc p = {};
    p.render_target = eyes;
    p.clear_color[1] = p.clear_color[3] = 1.0f;  // green in both eyes
    gpu_begin_pass(&p);
    gpu_end_pass();
    xr_draw_mirror(c, 0, 720);  // a zero window size: nothing
    xr_draw_mirror(c, 1280, 720);
    gpu_queue_swapchain_read();
    gpu_end_frame();
    xr_end_frame(c);
    gpu_wait_idle();
    std::vector<u8> got(1280 * 720 * 4);
    u32 w = 0, h = 0;
    ASSERT_EQ(gpu_read_swapchain(got.data(), got.size(), &w, &h), 1u);
    ASSERT_EQ(w, 1280u);
    // The image is 687 x 720 at x 296: columns 296..982 green, the rest black.
    struct Column {
        u32 x;
        bool image;
    } columns[] = {{0, false}, {295, false}, {296, true}, {640, true}, {982, true}, {983, false}, {1279, false}};
    for (const Column& col : columns)
        for (u32 y : {0u, 360u, 719u}) {
            const u8* px = &got[(y * 1280 + col.x) * 4];
            EXPECT_EQ(px[0], 0u) << col.x << "," << y;
            EXPECT_EQ(px[1], col.image ? 255u : 0u) << col.x << "," << y;
            EXPECT_EQ(px[3], 255u) << col.x << "," << y;
        }
    EXPECT_EQ(gpu_validation_error_count(), 0u);
}

}  // namespace
