// UI system creation, limits, GPU resources and buffer growth, against the recording GPU double.
#include "engine/ui/ui_system.h"

#include <gtest/gtest.h>

#include "app/app.h"
#include "engine/ui/ui_draw.h"
#include "engine/ui/ui_gpu_recorder.h"
#include "support/test_log_capture.h"

// The UI reads the window's facts through the engine's application services.
const QvAppConfig qv_app_config = {.name = "ui tests"};

namespace {

// With no desc, each limit comes from creation itself, and these numbers pin them. Both buffers
// start below their ceilings, 8192 of 32768 quads and 1024 of 32768 glyphs, which leaves them room
// to grow. The recorder is declared ahead of the UI so that it is in place for creation and still
// there for the shutdown.
TEST(UiSystem, creation_without_a_desc_takes_every_default) {
    GpuRecorder gpu;
    UISystem* ui = ui_create_sized(800, 600, 1, nullptr);
    ASSERT_TRUE(ui->initialised);
    EXPECT_EQ(ui->quad_capacity, 8192u);
    EXPECT_EQ(ui->quad_ceiling, 32768u);
    EXPECT_EQ(ui->glyph_capacity, 1024u);
    EXPECT_EQ(ui->glyph_ceiling, 32768u);
    EXPECT_EQ(ui->font_page_budget, 25165824u);
    EXPECT_EQ(ui->quad_program_mask, 0xFFFFFFFFu);
    // The layout limits are read through calls that take no UI, so they show what creation left
    // set in Weave itself.
    EXPECT_EQ(Weave_GetMaxElementCount(), 8192);
    EXPECT_EQ(Weave_GetMaxMeasureTextCacheWordCount(), 65536);
    // Programs and buffers, named and sized as the shaders and the growth messages expect.
    const char* programs[] = {"ui_quad",
                              "ui_quad_surface",
                              "ui_quad_surface_clip",
                              "ui_quad_surface_paint",
                              "ui_quad_surface_clip_paint",
                              "ui_quad_shadow",
                              "ui_quad_shadow_clip",
                              "ui_text",
                              "ui_text_shadow",
                              "ui_text_coverage",
                              "ui_shadow_blur"};
    // A wrong count ends the test here, before the loop could index past the recorded names. The
    // loop compares by position, so the order in which programs are made is checked too.
    ASSERT_EQ(gpu.pipelines.size(), 11u);
    for (u32 i = 0; i < 11; i++) EXPECT_EQ(gpu.pipelines[i], programs[i]);
    // Sizes are in bytes, element count times element size: 8192 quads of 160 bytes make 1310720,
    // and 1024 glyphs of 80 bytes make 81920.
    EXPECT_EQ(gpu.labelled("ui_quad: quads")->size, 8192u * 160);
    EXPECT_EQ(gpu.labelled("ui_text: glyphs")->size, 1024u * 80);
    EXPECT_EQ(gpu.labelled("ui_quad: ui_clip_paths")->size, 256u * 176);
    EXPECT_EQ(gpu.labelled("ui_quad: ui_paints")->size, 256u * 144);
    EXPECT_NE(ui->white_texture, 0u);
    ui_shutdown(ui);
}

// Each row asks for limits through the desc and states what creation turns them into. A zero glyph
// count means the default, so the first two rows still start at 1024 glyphs.
TEST(UiSystem, limits_follow_the_desc) {
    GpuRecorder gpu;
    struct Case {
        i32 max_elements;
        u32 initial_glyphs, max_glyphs;
        i32 elements;
        u32 glyph_capacity;
    } cases[] = {
        {100, 0, 0, 2048, 1024},         // small element counts become 2048
        {0, 0, 0, 8192, 1024},           // 0 is the default
        {4096, 5000, 3000, 4096, 3000},  // a start above the ceiling starts at the ceiling
    };
    for (const Case& c : cases) {
        UIInitDesc d = {};
        d.max_elements = c.max_elements;
        d.initial_glyphs = c.initial_glyphs;
        d.max_glyphs = c.max_glyphs;
        d.render_target = GpuRecorder::handle(7);
        // The target's size has to be known before ui_create, which takes the layout size from it.
        gpu.target_width = 640;
        gpu.target_height = 480;
        UISystem* ui = ui_create(&d, nullptr);
        EXPECT_EQ(Weave_GetMaxElementCount(), c.elements) << c.max_elements;
        EXPECT_EQ(ui->glyph_capacity, c.glyph_capacity);
        // A render target gives the layout its pixel size at ratio 1.
        EXPECT_EQ(ui->width, 640u);
        EXPECT_EQ(ui->height, 480u);
        EXPECT_EQ(ui->pixel_ratio, 1.0f);
        ui_shutdown(ui);
    }
}

TEST(UiSystem, refused_glyphs_grow_the_buffer_at_the_next_frame_start) {
    struct Case {
        // Glyphs asked for beyond a full buffer. The new capacity is the larger of twice the old
        // one and the old one plus the refused glyphs: 1024 + 1500 = 2524 beats 2048, while 1024 +
        // 500 = 1524 does not.
        u32 refused;
        u32 grown;
    } cases[] = {{1500, 2524}, {500, 2048}};
    for (const Case& c : cases) {
        GpuRecorder gpu;
        UISystem* ui = ui_create_sized(800, 600, 1, nullptr);
        TestLogCapture log;
        ui_begin_frame(ui, nullptr, 1.0f / 60);
        // One frame's glyph runs, refused because the buffer is full of this frame's glyphs.
        ASSERT_EQ(ui_glyph_reserve(ui, 1024 * 80), 0u);
        // The reservation alone writes nothing, so the append plays the part of the draw code and
        // fills the buffer to its last byte.
        GpuRecorder::append(ui->glyph_buffer, std::vector<u8>(1024 * 80).data(), 1024 * 80);
        // A reservation is given in bytes and answers 1 when it is refused. The refusal only notes
        // the wanted capacity in glyph_pending; the buffer itself stays as it is during the frame.
        EXPECT_EQ(ui_glyph_reserve(ui, c.refused * 80), 1u);
        EXPECT_EQ(ui->glyph_pending, c.grown);
        ui_end_frame(ui);
        // Growth waits for a GPU frame that did not write the buffer.
        ui_begin_frame(ui, nullptr, 1.0f / 60);
        EXPECT_EQ(ui->glyph_capacity, 1024u);
        gpu.next_frame();
        ui_begin_frame(ui, nullptr, 1.0f / 60);
        EXPECT_EQ(ui->glyph_capacity, c.grown);
        EXPECT_EQ(gpu.labelled("ui_text: glyphs")->size, c.grown * 80);
        u32 grew = 0, warned = 0;
        for (const auto& l : log.lines) {
            // Each comparison adds 0 or 1, so the sums count matching lines and the checks below
            // catch a repeated message as well as an absent one.
            grew += l.message == "ui: grew glyph buffer to " + std::to_string(c.grown) + " elements";
            warned += l.message.find("ui: glyph buffer full at 1024 elements (ceiling 32768)") == 0;
        }
        EXPECT_EQ(grew, 1u);
        EXPECT_EQ(warned, 1u);
        ui_end_frame(ui);
        ui_shutdown(ui);
    }
}

TEST(UiSystem, a_buffer_at_its_ceiling_never_grows_and_warns_once_per_gpu_frame) {
    GpuRecorder gpu;
    UIInitDesc d = {};
    // Start and ceiling are equal, so a refusal has no larger size to ask for and glyph_pending
    // stays 0.
    d.initial_glyphs = 16;
    d.max_glyphs = 16;
    UISystem* ui = ui_create(&d, nullptr);
    TestLogCapture log;
    for (u32 frame = 0; frame < 2; frame++) {
        ui_begin_frame(ui, nullptr, 0.016f);
        EXPECT_EQ(ui_glyph_reserve(ui, 17 * 80), 1u);
        EXPECT_EQ(ui_glyph_reserve(ui, 17 * 80), 1u);
        EXPECT_EQ(ui->glyph_pending, 0u);
        ui_end_frame(ui);
        gpu.next_frame();
    }
    u32 warned = 0;
    for (const auto& l : log.lines) warned += l.message.find("ui: glyph buffer full") == 0;
    EXPECT_EQ(warned, 2u);
    // Every refused batch is counted, two in each of two frames, although only the first refusal
    // of a GPU frame writes a warning.
    EXPECT_EQ(ui->glyph_batches_dropped, 4);
    ui_shutdown(ui);
}

TEST(UiSystem, a_failed_growth_keeps_the_old_buffer) {
    GpuRecorder gpu;
    UISystem* ui = ui_create_sized(100, 100, 1, nullptr);
    TestLogCapture log;
    u64 old = ui->quad_buffer;
    // The request is planted by hand, twice the 8192 quads in place, instead of being provoked by
    // drawing.
    ui->quad_pending = 16384;
    gpu.next_frame();
    // Set only after creation, so that the refusal meets the growth and not the buffers the UI
    // starts with.
    gpu.refuse_buffers = 1;
    ui_begin_frame(ui, nullptr, 0.016f);
    EXPECT_EQ(ui->quad_buffer, old);
    EXPECT_EQ(ui->quad_capacity, 8192u);
    // The request is dropped along with the failed attempt, so it is not tried again at each
    // following frame start.
    EXPECT_EQ(ui->quad_pending, 0u);
    EXPECT_EQ(log.last(), "ui: failed to grow quad buffer to 16384 elements");
    ui_end_frame(ui);
    ui_shutdown(ui);
}

// No recorder exists in this test, so the handles stay 0. The frame must still run from begin to
// end, with the layout done on the CPU.
TEST(UiSystem, without_a_gpu_nothing_is_made_and_frames_still_lay_out) {
    UISystem* ui = ui_create_sized(320, 200, 2, nullptr);
    EXPECT_EQ(ui->quad_buffer, 0u);
    EXPECT_EQ(ui->white_texture, 0u);
    ui_begin_frame(ui, nullptr, 0.016f);
    Weave__OpenElement();
    Weave_ElementDeclaration d = {};
    // Equal minimum and maximum pin the box to 50 by 20 whatever space its parent has.
    d.layout.sizing.width = {50, 50, WEAVE__SIZING_TYPE_FIXED};
    d.layout.sizing.height = {20, 20, WEAVE__SIZING_TYPE_FIXED};
    d.backgroundColor = {255, 0, 0, 255};
    Weave__ConfigureOpenElement(d);
    Weave__CloseElement();
    EXPECT_EQ(ui_end_frame(ui), 1u);
    ui_shutdown(ui);
}

}  // namespace
