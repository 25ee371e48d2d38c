// The UI as a renderer feature, on lavapipe with validation: the renderer's own frame (forward3d
// with its final pass) on an offscreen output, the UI attached and drawn in the overlay over the
// cleared scene, with cached layers on and off; detaching stops the drawing and the old handle is
// refused; a shutdown while attached is refused and leaves the UI usable; wide text shadows come
// from the prepass phase; a backdrop filter splits the overlay pass through the renderer. Also the
// prepass predicate on plain records.
#include "engine/ui/ui_renderer.h"

#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/font/font_runtime.h"
#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_test_thread.h"
#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_feature.h"
#include "engine/rendering/renderer_final.h"
#include "engine/rendering/renderer_frame.h"
#include "engine/ui/ui_element.h"
#include "engine/ui/ui_gpu_backend.h"
#include "engine/ui/ui_layers.h"
#include "engine/ui/ui_pixels.h"
#include "engine/ui/ui_renderer_frames.h"
#include "engine/ui/ui_shadowed_text.h"
#include "engine/ui/ui_system.h"
#include "os/os_time.h"
#include "support/test_env.h"
#include "support/test_fonts.h"
#include "support/test_log_capture.h"

namespace {

TEST(UiRenderer, the_prepass_runs_only_for_text_shadows_or_layered_commands) {
    struct Case {
        const char* what;
        u32 initialised, shadow_jobs, layers_enabled;
        i32 commands;
        int active;
    } cases[] = {
        {"an empty frame", 1, 0, 1, 0, 0},
        {"commands with layers on", 1, 0, 1, 3, 1},
        {"commands with layers off", 1, 0, 0, 3, 0},
        {"text shadows with layers off", 1, 2, 0, 0, 1},
        {"text shadows and commands", 1, 1, 1, 3, 1},
        {"a UI that never initialised", 0, 1, 1, 3, 0},
    };
    for (const Case& c : cases) {
        UISystem ui = {};
        ui.initialised = c.initialised;
        ui.text_shadow_job_count = c.shadow_jobs;
        ui.layers_enabled = c.layers_enabled;
        ui.commands.length = c.commands;
        EXPECT_EQ(ui_feature_prepass_active(&ui), c.active) << c.what;
    }
}

// A red 40 x 20 box at (16, 16) over nothing else: the rest is the scene's clear colour.
void red_box_layout() {
    UIElementDesc root = {};
    root.id = Weave_GetElementId(Weave_String{true, 4, "root"});
    root.padding[0] = root.padding[1] = root.padding[2] = root.padding[3] = 16;
    Weave__OpenElement();
    ui_element_configure(&root, __FILE__, __LINE__);
    ur_leaf(ur_box("red", 40, 20, 255, 0, 0));
    Weave__CloseElement();
}

// A black half and a white half with a frosted card (blur radius 4, no colour of its own) over
// the edge between them.
void frosted_layout() {
    UIElementDesc root = {};
    root.id = Weave_GetElementId(Weave_String{true, 6, "halves"});
    root.direction = WEAVE_LEFT_TO_RIGHT;
    Weave__OpenElement();
    ui_element_configure(&root, __FILE__, __LINE__);
    ur_leaf(ur_box("black", RW / 2, RH, 0, 0, 0));
    ur_leaf(ur_box("white", RW / 2, RH, 255, 255, 255));
    Weave__CloseElement();
    UIElementDesc card = ur_box("frosted", 96, 64, 0, 0, 0);
    card.background[3] = 0;
    card.floating.attachTo = WEAVE_ATTACH_TO_ROOT;
    card.floating.offset = {48, 32};
    card.backdrop_blur = 4;
    ur_leaf(card);
}

TEST_F(UiRendererFrames, the_overlay_draws_the_ui_until_it_is_detached) {
    struct Case {
        const char* what;
        u32 layers;
    } cases[] = {{"layers off", 0}, {"layers on", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ui_set_layers_enabled(ui, c.layers);
        u32 layered_frames = ui->layers.frames;
        u32 handle = ui_system_attach_to_renderer(ui, renderer);
        ASSERT_NE(handle, 0u);
        EXPECT_EQ(ui->renderer_feature, handle);
        EXPECT_EQ(renderer_find_feature(renderer, UI_FEATURE_NAME), handle);
        EXPECT_EQ(renderer_feature_user_data(renderer, handle), (void*)ui);
        ASSERT_TRUE(frames_until(red_box_layout, [&] {
            return red_at(30, 24) && (!c.layers || ui->layers.frames > layered_frames);
        })) << "the overlay never drew the box";
        std::vector<u8> px = read("ui_renderer_overlay.png");
        ui_pixels_expect(px, RW,
                         {
                             {"the box's corner pixel", 16, 16, 255, 0, 0},
                             {"inside the box", 55, 35, 255, 0, 0},
                             {"the scene beside the box", 56, 24, 255, 255, 255},
                             {"the scene below the box", 30, 36, 255, 255, 255},
                             {"the scene far off", RW - 2, RH - 2, 255, 255, 255},
                         });
        EXPECT_EQ(ui->render_mode, 0u);
        EXPECT_EQ(ui->render_renderer, nullptr);

        ui_system_detach_from_renderer(ui, renderer);
        EXPECT_EQ(ui->renderer_feature, 0u);
        EXPECT_EQ(renderer_find_feature(renderer, UI_FEATURE_NAME), 0u);
        EXPECT_EQ(renderer_feature_user_data(renderer, handle), nullptr);
        frame(red_box_layout);
        px = read("ui_renderer_detached.png");
        ui_pixels_expect(px, RW, {{"the box is gone", 30, 24, 255, 255, 255}});
    }
}

// The renderer's output may move to a target of another format while the UI stays attached: the
// overlay then has that format, and the UI still draws into it (and again once the output is back).
TEST_F(UiRendererFrames, the_overlay_draws_the_ui_after_the_output_changes_format) {
    GpuRenderTarget srgb = make_output("ui renderer srgb output", GPU_TEXTURE_FORMAT_RGBA8_SRGB);
    ASSERT_NE(srgb, 0u);
    struct Case {
        const char* what;
        u32 layers;
        GpuRenderTarget* target;
    } cases[] = {
        {"layers off, the sRGB output", 0, &srgb},
        {"layers off, back to the first output", 0, &output},
        {"layers on, the sRGB output", 1, &srgb},
        {"layers on, back to the first output", 1, &output},
    };
    ASSERT_NE(ui_system_attach_to_renderer(ui, renderer), 0u);
    ASSERT_TRUE(frames_until(red_box_layout, [&] { return red_at(30, 24); }));
    TestLogCapture log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ui_set_layers_enabled(ui, c.layers);
        renderer_set_output_target(renderer, *c.target, RW, RH);
        // The final pass for the new output compiles first; until then the scene is not there.
        std::vector<u8> px;
        auto green_at = [&](u32 x, u32 y) { return px[(y * RW + x) * 4 + 1]; };
        ASSERT_TRUE(frames_until(red_box_layout, [&] {
            px = ui_pixels_read(*c.target, RW, RH, "ui_renderer_output_format.png");
            return !px.empty() && green_at(56, 24) == 255 && green_at(30, 24) == 0;
        })) << "the overlay never drew the box over the scene";
        ui_pixels_expect(px, RW,
                         {
                             {"inside the box", 55, 35, 255, 0, 0},
                             {"the scene beside the box", 56, 24, 255, 255, 255},
                         });
    }
    for (const auto& l : log.lines) EXPECT_EQ(l.message.find("draws skipped"), std::string::npos) << l.message;
    ui_system_detach_from_renderer(ui, renderer);
    renderer_set_output_target(renderer, output, RW, RH);
    frame(red_box_layout);
    gpu_destroy_render_target(srgb);
}

TEST_F(UiRendererFrames, a_second_detach_and_a_shutdown_while_attached_release_nothing) {
    u32 handle = ui_system_attach_to_renderer(ui, renderer);
    ASSERT_NE(handle, 0u);
    {
        TestLogCapture log;
        ui_shutdown(ui);
        EXPECT_EQ(log.last(),
                  "ui_shutdown: the ui is still attached to a renderer; call ui_system_detach_from_renderer first");
    }
    // Nothing was released: the UI still draws through the renderer.
    EXPECT_TRUE(ui->initialised);
    ASSERT_TRUE(frames_until(red_box_layout, [&] { return red_at(30, 24); }));
    ui_system_detach_from_renderer(ui, renderer);
    // A feature that takes the freed slot keeps it through the UI's second detach and through the
    // stale handle, whose generation has moved on.
    RendererFeatureDesc other = {};
    other.name = "other";
    u32 other_handle = renderer_attach_feature(renderer, &other);
    ASSERT_NE(other_handle, 0u);
    EXPECT_EQ(other_handle & 0xFFFFu, handle & 0xFFFFu);
    EXPECT_NE(other_handle, handle);
    ui_system_detach_from_renderer(ui, renderer);
    renderer_remove_feature(renderer, handle);
    EXPECT_EQ(renderer_find_feature(renderer, "other"), other_handle);
    // An attached UI refuses to draw itself.
    ASSERT_NE(ui_system_attach_to_renderer(ui, renderer), 0u);
    gpu_begin_frame();
    ui_begin_frame(ui, nullptr, 1.0f / 60);
    red_box_layout();
    {
        TestLogCapture log;
        EXPECT_EQ(ui_end_frame(ui), 0u);
        EXPECT_EQ(
            log.last(),
            "ui_end_frame: this UISystem is attached to a renderer; call ui_finish_layout before renderer_update");
    }
    renderer_update(renderer, &begin);
    gpu_end_frame();
    gpu_wait_idle();
}

TEST_F(UiRendererFrames, wide_text_shadows_come_from_the_prepass_phase) {
    ASSERT_NO_FATAL_FAILURE(load_font());
    ui_set_layers_enabled(ui, 0);
    ASSERT_NE(ui_system_attach_to_renderer(ui, renderer), 0u);
    TestLogCapture log;
    ASSERT_TRUE(frames_until(ui_test_shadowed_text, [&] {
        return ui->text_shadow_prev_count == 1 && !font_runtime_has_pending(ui_font_slot(ui, font)->runtime) &&
               ui->frame_glyphs.count >= 2;
    }));
    frame(ui_test_shadowed_text);
    EXPECT_EQ(ui->text_shadow_prev_count, 1u);
    for (const auto& l : log.lines) EXPECT_EQ(l.message.find("without its prepass"), std::string::npos) << l.message;
    std::vector<u8> px = read("ui_renderer_text_shadow.png");
    u32 y = 0;
    EXPECT_GT(ui_test_expect_wide_shadow(px, RW, ui, font, &y), 24u);
}

TEST_F(UiRendererFrames, a_backdrop_filter_splits_the_overlay_pass_through_the_renderer) {
    ui_set_layers_enabled(ui, 0);
    ASSERT_NE(ui_system_attach_to_renderer(ui, renderer), 0u);
    TestLogCapture log;
    ASSERT_TRUE(frames_until(frosted_layout, [&] { return ui->backdrop.atlas_readable != 0; }))
        << "the backdrop programs never became ready";
    frame(frosted_layout);
    EXPECT_EQ(ui->backdrop.splits_run, 1u);
    for (const auto& l : log.lines) EXPECT_EQ(l.message.find("backdrop-filter"), std::string::npos) << l.message;
    std::vector<u8> px = read("ui_renderer_backdrop.png");
    ui_pixels_expect(px, RW,
                     {
                         {"inside the card, far from the edge: black", 56, 64, 0, 0, 0},
                         {"inside the card, far from the edge: white", 136, 64, 255, 255, 255},
                         {"above the card the edge stays sharp (black)", 95, 16, 0, 0, 0},
                         {"above the card the edge stays sharp (white)", 96, 16, 255, 255, 255},
                     });
    // Across the edge inside the card the halves mix: the copy read what the overlay drew.
    for (u32 x : {95u, 96u}) {
        EXPECT_GT(px[(64 * RW + x) * 4], 10) << x;
        EXPECT_LT(px[(64 * RW + x) * 4], 245) << x;
    }
}

}  // namespace
