// Backdrop-filter planning on the CPU: downsample factors and blur sigmas, atlas shelves and the
// sampling windows written into the elements' paints, pass splits, and each warning logged once.
#include "engine/ui/ui_backdrop.h"

#include <gtest/gtest.h>
#include <math.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/ui/ui_element.h"
#include "engine/ui/ui_gpu_recorder.h"
#include "engine/ui/ui_paint.h"
#include "engine/ui/ui_system.h"
#include "support/test_log_capture.h"

namespace {

struct BackdropPlanning : ::testing::Test {
    GpuRecorder gpu;
    UISystem* ui = nullptr;
    std::vector<UIElementExt> exts;
    std::vector<Weave_RenderCommand> commands;

    void SetUp() override {
        UIInitDesc d = {};
        d.render_target = GpuRecorder::handle(9);
        ui = ui_create(&d, nullptr);
        ui->width = 4096;
        ui->height = 2048;
        ui->pixel_ratio = 1;
        exts.reserve(128);
    }
    void TearDown() override { ui_shutdown(ui); }

    // A rectangle at (x, y, w, h) points; with a blur radius above 0 it asks for a backdrop.
    void add(f32 x, f32 y, f32 w, f32 h, f32 blur) {
        UIElementExt e = {};
        e.tag = UI_EXT_TAG;
        e.first_command = e.border_paint_command = e.backdrop_job = -1;
        e.backdrop = blur > 0;
        e.backdrop_blur = blur;
        e.backdrop_second = 1;
        push(WEAVE_RENDER_COMMAND_TYPE_RECTANGLE, x, y, w, h, e);
    }
    // The border command of an element at (x, y, w, h) with an outline around it.
    void add_outlined_border(f32 x, f32 y, f32 w, f32 h, f32 outline_width, f32 outline_offset) {
        UIElementExt e = {};
        e.tag = UI_EXT_TAG;
        e.first_command = e.border_paint_command = e.backdrop_job = e.outline_paint = e.border_paint = -1;
        e.outline_width = outline_width;
        e.outline_offset = outline_offset;
        e.outline_color[3] = 255;
        push(WEAVE_RENDER_COMMAND_TYPE_BORDER, x, y, w, h, e);
    }
    // An untransformed command of the type at (x, y, w, h) with its element's extension.
    void push(Weave_RenderCommandType type, f32 x, f32 y, f32 w, f32 h, const UIElementExt& e) {
        exts.push_back(e);
        Weave_RenderCommand c = {};
        c.commandType = type;
        c.boundingBox = {x, y, w, h};
        c.transform = {{1, 0, 0, 1, 0, 0, 0, 0, 0}};
        c.firstMultiplier = c.secondMultiplier = 1;
        c.userData = &exts.back();
        commands.push_back(c);
    }
    void plan() {
        ui->commands = {(i32)commands.size(), (i32)commands.size(), commands.data()};
        ui_plan_paints(ui);
    }
    const UIBackdropJob& job(u32 i) { return ui->backdrop.jobs[i]; }
};

TEST_F(BackdropPlanning, factor_and_sigma_follow_the_blur_radius) {
    struct Case {
        const char* name;
        f32 blur, width;
        u32 factor;
        f32 sigma;
    } cases[] = {
        {"sigma 3 keeps factor 1", 3, 100, 1, 3},
        {"sigma 0 blurs nothing", 0.0001f, 100, 1, 0.0001f},
        {"sigma 40 picks 16 (2.5 left, less the box's own blur)", 40, 100, 16,
         sqrtf(2.5f * 2.5f - 255.0f / (12 * 256) - 1.0f / 6)},
        {"sigma 6 halves once", 6, 100, 2, sqrtf(9 - 3.0f / 48 - 1.0f / 6)},
        {"the factor stops at 32", 1000, 100, 32, sqrtf(31.25f * 31.25f - 1023.0f / (12 * 1024) - 1.0f / 6)},
        {"a region too wide for the atlas at its factor is halved further", 1, 4000, 2,
         sqrtf(fmaxf(0.25f - 3.0f / 48 - 1.0f / 6, 0.04f))},
    };
    for (const Case& c : cases) {
        commands.clear();
        exts.clear();
        add(0, 0, c.width, 50, c.blur);
        plan();
        ASSERT_EQ(ui->backdrop.job_count, 1u) << c.name;
        EXPECT_EQ(job(0).factor, c.factor) << c.name;
        EXPECT_NEAR(job(0).sigma, c.sigma, 1e-5f) << c.name;
        EXPECT_EQ(job(0).atlas_w, (u32)ceilf(c.width / c.factor)) << c.name;
        EXPECT_EQ(exts[0].backdrop_job, 0) << c.name;
    }
    EXPECT_EQ(ui_backdrop_sigma_after(0.5f, 4), 0.2f) << "never below 0.2 after downsampling";
}

TEST_F(BackdropPlanning, jobs_share_shelves_and_write_their_sampling_windows) {
    add(10.4f, 20.6f, 100, 40, 2);  // source 10..111 x 20..61: 101 x 41
    add(300, 0, 1950, 30, 2);       // 1950 + 1 does not fit after the first: a new shelf
    add(0, 1950, 90, 200, 2);       // clipped to the layout's 2048 rows; fits beside it
    plan();
    ASSERT_EQ(ui->backdrop.job_count, 3u);
    EXPECT_EQ(job(0).source_x, 10u);
    EXPECT_EQ(job(0).source_y, 20u);
    EXPECT_EQ(job(0).source_w, 101u);
    EXPECT_EQ(job(0).source_h, 41u);
    EXPECT_EQ(job(0).atlas_x, 0u);
    EXPECT_EQ(job(0).atlas_y, 0u);
    EXPECT_EQ(job(1).atlas_x, 0u);
    EXPECT_EQ(job(1).atlas_y, 42u);
    EXPECT_EQ(job(2).atlas_x, 1951u);
    EXPECT_EQ(job(2).atlas_y, 42u);
    EXPECT_EQ(job(2).source_h, 98u);
    EXPECT_EQ(ui->backdrop.needed_height, 42u + 98 + 1);
    EXPECT_EQ(ui->backdrop.atlas_height, 256u);
    // The first element's paint: the backdrop header with its window into the atlas.
    ASSERT_EQ(exts[0].paint_kinds, (u32)UI_PAINT_BIT_BACKDROP);
    const f32* w = ((const UIPaint*)ui->paint_records)[exts[0].first_paint].f;
    EXPECT_FLOAT_EQ(w[0], 1.0f / 2048);
    EXPECT_FLOAT_EQ(w[1], 1.0f / 256);
    EXPECT_FLOAT_EQ(w[2], -10.0f / 2048);
    EXPECT_FLOAT_EQ(w[3], -20.0f / 256);
    EXPECT_FLOAT_EQ(w[4], 0.5f / 2048);
    EXPECT_FLOAT_EQ(w[6], 100.5f / 2048);
    EXPECT_FLOAT_EQ(w[7], 40.5f / 256);
    EXPECT_EQ(w[24], (f32)UI_PAINT_BACKDROP);
    EXPECT_EQ(w[25], 1.0f);
}

TEST_F(BackdropPlanning, a_split_opens_only_where_something_was_drawn_over_a_later_region) {
    add(0, 0, 100, 100, 2);     // the first job opens split 0
    add(200, 0, 100, 100, 2);   // nothing drawn over it since: split 0
    add(0, 200, 50, 50, 0);     // drawn, but not under the next one
    add(400, 0, 50, 50, 2);     // still split 0
    add(500, 0, 50, 50, 0);     // drawn over the next one's region
    add(490, 10, 100, 100, 2);  // split 1
    plan();
    ASSERT_EQ(ui->backdrop.job_count, 4u);
    EXPECT_EQ(ui->backdrop.split_count, 2u);
    EXPECT_EQ(job(0).split, 0);
    EXPECT_EQ(job(1).split, 0);
    EXPECT_EQ(job(2).split, 0);
    EXPECT_EQ(job(3).split, 1);
    EXPECT_EQ(ui->backdrop.split_elements[0], 0u);
    EXPECT_EQ(ui->backdrop.split_elements[1], 5u);
    // The batch builder meets them in order.
    EXPECT_EQ(ui_backdrop_next_split(ui, 1), -1);
    EXPECT_EQ(ui_backdrop_next_split(ui, 0), 0);
    EXPECT_EQ(ui_backdrop_next_split(ui, 0), -1);
    EXPECT_EQ(ui_backdrop_next_split(ui, 5), 1);
}

TEST_F(BackdropPlanning, an_outline_drawn_over_a_later_region_opens_a_split) {
    // A bordered element at x 200..300 with an outline, then a backdrop from x 310.
    struct Case {
        const char* name;
        f32 width, offset;
        u32 splits;
    } cases[] = {
        {"an outline reaching into the region", 20, 0, 2},
        {"an offset carrying a thin outline there", 5, 10, 2},
        {"an outline short of the region", 5, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        exts.clear();
        commands.clear();
        add(0, 0, 100, 100, 2);
        add_outlined_border(200, 0, 100, 100, c.width, c.offset);
        add(310, 0, 100, 100, 2);
        plan();
        ASSERT_EQ(ui->backdrop.job_count, 2u);
        EXPECT_EQ(ui->backdrop.split_count, c.splits);
    }
}

TEST_F(BackdropPlanning, limits_warn_once_and_the_element_draws_without_its_filter) {
    TestLogCapture log;
    // Nine elements each covered by the one before: the ninth split is refused.
    for (u32 i = 0; i < 9; i++) add(0, 0, 64, 64, 2);
    plan();
    EXPECT_EQ(ui->backdrop.split_count, 8u);
    EXPECT_EQ(ui->backdrop.job_count, 8u);
    EXPECT_EQ(exts[8].backdrop_job, -1);
    EXPECT_EQ(exts[8].paint_kinds & UI_PAINT_BIT_BACKDROP, 0u);
    // Sixty-five side by side: the sixty-fifth has no job. An invisible one is not planned.
    commands.clear();
    exts.clear();
    for (u32 i = 0; i < 65; i++) add((f32)(i % 30) * 70, (f32)(i / 30) * 70, 64, 64, 2);
    add(0, 600, 64, 64, 2);
    commands.back().firstMultiplier = 0;
    plan();
    EXPECT_EQ(ui->backdrop.job_count, 64u);
    EXPECT_EQ(exts[64].backdrop_job, -1);
    EXPECT_EQ(exts[65].backdrop_job, -1);
    // A too-wide region and a full atlas: 1 x 4000 rows at factor 1 cannot fit 4096 rows twice.
    commands.clear();
    exts.clear();
    ui->height = 8192;
    add(0, 0, 4000, 10, 1);
    add(0, 0, 40, 4000, 1);
    add(20, 0, 40, 4000, 1);
    plan();
    EXPECT_EQ(exts[1].backdrop_job, 1);
    EXPECT_EQ(exts[2].backdrop_job, -1);
    // Outside a pass of the UI's own a split warns and its jobs stay without their filter.
    ui->render_mode = 0;
    const f32 clip[4] = {0, 0, 100, 100};
    ui_backdrop_run(ui, 0, 1, clip);
    ui_backdrop_run(ui, 0, 1, clip);
    EXPECT_EQ(ui->backdrop_job_ok[0], 0);
    // On the window without backdrop_filters, and a target this device cannot copy: the pass is
    // still split and resumed, and nothing is drawn with the filter.
    ui->render_mode = 1;
    ui->render_target = 0;
    gpu.pipeline_status = 1;
    gpu.calls.clear();
    ui_backdrop_run(ui, 0, 1, clip);
    ui_backdrop_run(ui, 0, 1, clip);
    EXPECT_EQ(ui->backdrop_job_ok[0], 0);
    EXPECT_EQ(ui->backdrop.splits_run, 2u);
    EXPECT_EQ(std::count(gpu.calls.begin(), gpu.calls.end(), "end_pass"), 2);
    std::vector<std::string> warnings;
    for (const auto& l : log.lines) {
        if (l.message.rfind("ui: backdrop-filter: ", 0) == 0) warnings.push_back(l.message.substr(21));
    }
    const std::vector<std::string> want = {
        "more than UI_BACKDROP_LAYERS_MAX pass splits a frame; the rest draw without it",
        "more than UI_BACKDROP_JOBS_MAX elements a frame; the rest draw without it",
        "a region too wide for its blur is downsampled further than it needs",
        "the atlas is full; an element draws without it",
        "ui_render inside a pass the UI does not own cannot split it (use ui_end_frame or "
        "ui_system_attach_to_renderer); drawn without it",
        "on the swapchain it needs UIInitDesc.backdrop_filters (vulkan draws without it)",
        "the target cannot be copied (multisampled, headless, or a vulkan swapchain without "
        "UIInitDesc.backdrop_filters); drawn without it",
    };
    EXPECT_EQ(warnings, want);
}

}  // namespace
