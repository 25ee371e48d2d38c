// Whole UI frames on a real device (lavapipe in CI, validation on), drawn by ui_end_frame through
// the backend into a render target, read back, kept as PNGs in the build folder and checked at
// pixels the layout and the glyph records decide: a layout of boxes with each corner and border
// kind, a shadowed card and text at two sizes from a run-time font; a text with a wide shadow
// blurred in the text-shadow atlas; and boxes under a rounded clip and a mask, and a gradient fill.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "engine/font/font_runtime.h"
#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_test_thread.h"
#include "engine/ui/ui_batch.h"
#include "engine/ui/ui_element.h"
#include "engine/ui/ui_gpu_backend.h"
#include "engine/ui/ui_layers.h"
#include "engine/ui/ui_pixels.h"
#include "engine/ui/ui_shadowed_text.h"
#include "engine/ui/ui_surface.h"
#include "engine/ui/ui_system.h"
#include "engine/ui/ui_text_shadow.h"
#include "support/test_env.h"
#include "support/test_fonts.h"
#include "support/test_temp_dir.h"

namespace {

const u32 W = 192, H = 128;

// The XDG_CACHE_HOME of these tests: one folder for the process, since fontconfig keeps the cache
// folder it first loaded under, removed at exit.
const char* frame_pixels_cache_home() {
    static TestTempDir cache("qv_ui_frame_pixels");
    return cache.c_str();
}

struct UiFramePixels : GpuValidatedDeviceTest {
    // The default family (which plain font ids fall back through) from the tests' pinned fonts.
    TestEnv fonts{"FONTCONFIG_FILE", QV_TEST_DATA "/fonts/fonts.conf"};
    TestEnv xdg{"XDG_CACHE_HOME", frame_pixels_cache_home()};
    void SetUp() override {
        GpuValidatedDeviceTest::SetUp();
        // The first frame builds every UI program on a software device, which a loaded machine
        // may take longer than the backend's usual fence deadline for.
        gpu_debug_set_wait_deadline(60000);
        ui_gpu_install(ui_gpu_backend_calls());
        font_texture_ops_set(ui_font_texture_ops_backend());
    }
    void TearDown() override {
        if (ui) destroy_ui();
        font_texture_ops_set(nullptr);
        ui_gpu_install(nullptr);
        GpuValidatedDeviceTest::TearDown();
    }

    GpuRenderTarget target = 0;
    UISystem* ui = nullptr;
    u64 font = 0;
    // A W x H target, a UI drawing into it and DejaVu Sans as the font of font id 0.
    void make_ui() {
        GpuRenderTargetDesc rt = {};
        rt.label = "ui frame";
        rt.width = W;
        rt.height = H;
        rt.color_count = 1;
        rt.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
        target = gpu_make_render_target(&rt);
        ASSERT_NE(target, 0u);
        UIInitDesc desc = {};
        desc.render_target = target;
        desc.font_cache_dir = "";
        ui = ui_create(&desc, nullptr);
        ASSERT_TRUE(ui && ui->initialised);
        ui->font_cache_dir[0] = 0;
        std::vector<u8> bytes = test_file_bytes(TEST_DEJAVU_SANS);
        ASSERT_FALSE(bytes.empty()) << "fonts-dejavu-core is not installed";
        font = ui_load_font_runtime(ui, bytes.data(), (u32)bytes.size(), nullptr, 0);
        ASSERT_EQ((u32)font, 0u);  // slot 0: the font of font id 0
    }
    void destroy_ui() {
        ui_shutdown(ui);
        gpu_destroy_render_target(target);
        ui = nullptr;
    }
    // One frame on a white target: the layout, drawn by ui_end_frame.
    void frame(void (*layout)()) {
        const f32 white[4] = {1, 1, 1, 1};
        ui_pixels_frame(target, white, UI_PIXELS_AFTER_CLEAR, [&] {
            ui_begin_frame(ui, nullptr, 1.0f / 60);
            layout();
            EXPECT_EQ(ui_end_frame(ui), 1u);
        });
    }
    // Frames until every glyph is generated, placed and its page texture ready; false when they
    // never are.
    bool frames_until_drawable(void (*layout)(), u32 glyphs) {
        UIFontSlot* slot = ui_font_slot(ui, font);
        for (u32 frames = 0; frames < 8; frames++) {
            frame(layout);
            if (frames > 0 && !font_runtime_has_pending(slot->runtime) && ui->frame_glyphs.count >= glyphs) return true;
            font_runtime_generate_here(slot->runtime);
        }
        return false;
    }
};

UIElementDesc box(const char* name, f32 w, f32 h) {
    UIElementDesc d = {};
    d.id = Weave_GetElementId(Weave_String{true, (i32)strlen(name), name});
    d.width = {w, w, WEAVE__SIZING_TYPE_FIXED};
    d.height = {h, h, WEAVE__SIZING_TYPE_FIXED};
    return d;
}

void leaf(const UIElementDesc& d) {
    Weave__OpenElement();
    ui_element_configure(&d, __FILE__, __LINE__);
    Weave__CloseElement();
}

UIElementDesc row(const char* name) {
    UIElementDesc d = {};
    d.id = Weave_GetElementId(Weave_String{true, (i32)strlen(name), name});
    d.child_gap = 8;
    d.direction = WEAVE_LEFT_TO_RIGHT;
    return d;
}

void text(const char* s, f32 size) {
    UITextDesc t = {};
    t.size = size;
    t.color[3] = 255;  // black
    t.wrap = WEAVE_TEXT_WRAP_NONE;
    ui_text_element(Weave_String{true, (i32)strlen(s), s}, &t);
}

// Root column at (0, 0) with padding 8 and gap 8: boxes at y 8 (the last clipped by a triangle),
// the card at y 40, text at y 72.
void layout() {
    UIElementDesc root = box("root", W, H);
    root.padding[0] = root.padding[1] = root.padding[2] = root.padding[3] = 8;
    root.child_gap = 8;
    root.direction = WEAVE_TOP_TO_BOTTOM;
    Weave__OpenElement();
    ui_element_configure(&root, __FILE__, __LINE__);
    {
        UIElementDesc r = row("boxes");
        Weave__OpenElement();
        ui_element_configure(&r, __FILE__, __LINE__);
        UIElementDesc square = box("square", 24, 24);  // x 8
        square.background[0] = square.background[3] = 255;
        leaf(square);
        UIElementDesc round = box("round", 24, 24);  // x 40, corners of 8
        round.background[1] = round.background[3] = 255;
        for (f32& r8 : round.radius) r8 = 8;
        leaf(round);
        UIElementDesc ring = box("ring", 24, 24);  // x 72, a blue border 4 wide
        ring.border_color[2] = ring.border_color[3] = 255;
        for (f32& b : ring.border_width) b = 4;
        leaf(ring);
        UIElementDesc cut = box("cut", 24, 24);  // x 104, its top-left corner cut 8 in
        cut.background[0] = cut.background[2] = cut.background[3] = 255;
        cut.corner_shape[0] = 1;
        cut.corner_shape_value = 8;
        leaf(cut);
        UIElementDesc clipped = box("clipped", 24, 24);  // x 136, cyan cut to its top-left triangle
        clipped.background[1] = clipped.background[2] = clipped.background[3] = 255;
        clipped.clip_shape.point_count = 3;
        clipped.clip_shape.points[1][0] = 1;
        clipped.clip_shape.points[2][1] = 1;
        leaf(clipped);
        Weave__CloseElement();
    }
    UIElementDesc card = box("card", 32, 24);  // x 8, y 40: yellow, a black shadow offset (4, 4)
    card.background[0] = card.background[1] = card.background[3] = 255;
    card.shadows[0] = {{0, 0, 0, 255}, 4, 4, 4, 0, 0};
    leaf(card);
    {
        UIElementDesc r = row("texts");
        r.child_gap = 16;
        Weave__OpenElement();
        ui_element_configure(&r, __FILE__, __LINE__);
        text("HI", 32);
        text("HI", 12);
        Weave__CloseElement();
    }
    Weave__CloseElement();
}

TEST_F(UiFramePixels, a_whole_frame_with_boxes_a_card_and_text_at_two_sizes) {
    ASSERT_NO_FATAL_FAILURE(make_ui());
    ASSERT_TRUE(frames_until_drawable(layout, 4)) << "the glyphs never became drawable";
    EXPECT_EQ(ui->quad_batches_dropped, 0);
    EXPECT_EQ(ui->glyph_batches_dropped, 0);

    std::vector<u8> px = ui_pixels_read(target, W, H, "ui_frame_pixels.png");
    ASSERT_FALSE(px.empty());

    auto at = [&](u32 x, u32 y) { return &px[(y * W + x) * 4]; };
    struct Probe {
        const char* what;
        u32 x, y;
        u8 r, g, b;
    } probes[] = {
        {"background", 2, 2, 255, 255, 255},
        {"square", 20, 20, 255, 0, 0},
        {"square's corner pixel", 8, 8, 255, 0, 0},
        {"beside the square", 34, 20, 255, 255, 255},
        {"round box centre", 52, 20, 0, 255, 0},
        {"outside the round corner", 40, 8, 255, 255, 255},
        {"ring", 73, 20, 0, 0, 255},
        {"inside the ring", 84, 20, 255, 255, 255},
        {"cut corner", 105, 9, 255, 255, 255},
        {"beside the cut", 120, 20, 255, 0, 255},
        {"inside the clip path", 140, 12, 0, 255, 255},
        {"outside the clip path", 155, 27, 255, 255, 255},
        {"card", 30, 50, 255, 255, 0},
        {"far right of the card", 100, 52, 255, 255, 255},
    };
    for (const Probe& p : probes) {
        const u8* c = at(p.x, p.y);
        EXPECT_EQ(c[0], p.r) << p.what;
        EXPECT_EQ(c[1], p.g) << p.what;
        EXPECT_EQ(c[2], p.b) << p.what;
    }
    // A pixel the round corner's arc crosses is blended between green and the white background.
    const u8* arc = at(42, 10);
    EXPECT_GT(arc[0], 20);
    EXPECT_LT(arc[0], 240);
    EXPECT_EQ(arc[1], 255);
    // The shadow darkens the background below and right of the card (8..40, 40..64), fading out:
    // its box is the card's moved by (4, 4), blurred with a deviation of 2.
    const u8* near = at(41, 60);
    EXPECT_LT(near[0], 160);
    EXPECT_EQ(near[0], near[1]);
    EXPECT_EQ(near[2], near[1]);
    EXPECT_GT(at(44, 60)[0], near[0]);
    EXPECT_GT(at(47, 60)[0], at(44, 60)[0]);

    // Text: "HI" at 32 and at 12 points, black, both rows' boxes at y 72 with the baseline at the
    // font's line top. A scan line a fifth of the size above the baseline (below the H's bar)
    // crosses three stems: two of the H, one of the I; one 0.9 sizes above it (over the capitals)
    // crosses nothing.
    const UIFontBlobAsset* index = ui_font_index_blob(ui, font);
    struct Run {
        f32 size, x;
    } runs[2] = {{32, 8}, {12, 8 + ui_text_width(ui, font, "HI", 2, 32, 0) + 16}};
    u32 ink[2] = {};
    for (u32 r = 0; r < 2; r++) {
        f32 top, bottom;
        ui_font_line_metrics(index, runs[r].size, &top, &bottom);
        f32 w = ui_text_width(ui, font, "HI", 2, runs[r].size, 0);
        u32 x0 = (u32)runs[r].x, x1 = (u32)(runs[r].x + w) < W ? (u32)(runs[r].x + w) : W;
        for (u32 y = 72; y < H; y++)
            for (u32 x = x0; x < x1; x++) ink[r] += at(x, y)[0] < 128;
        f32 baseline = 72 + top;
        auto stems = [&](f32 y) {
            u32 runs_found = 0, dark = 0;
            for (u32 x = x0 ? x0 - 1 : 0; x <= x1 && x < W; x++) {
                u32 d = at(x, (u32)y)[0] < 128;
                runs_found += d && !dark;
                dark = d;
            }
            return runs_found;
        };
        EXPECT_EQ(stems(baseline - 0.2f * runs[r].size), 3u) << "size " << runs[r].size;
        EXPECT_EQ(stems(baseline - 0.9f * runs[r].size), 0u) << "size " << runs[r].size;
        // Nothing of the text reaches below the line box.
        EXPECT_EQ(stems(72 + top + bottom + 1), 0u) << "size " << runs[r].size;
    }
    EXPECT_GT(ink[0], 40u);
    EXPECT_GT(ink[1], 8u);
    EXPECT_GT(ink[0], 4 * ink[1]);  // about (32 / 12)^2 times the ink
}

TEST_F(UiFramePixels, a_wide_text_shadow_is_blurred_in_the_atlas_and_drawn_under_the_text) {
    ASSERT_NO_FATAL_FAILURE(make_ui());
    ASSERT_TRUE(frames_until_drawable(ui_test_shadowed_text, 2)) << "the glyphs never became drawable";
    // The frame's one job, as the atlas keeps it for the next frame.
    ASSERT_EQ(ui->text_shadow_prev_count, 1u);
    EXPECT_FLOAT_EQ(ui->text_shadow_prev_jobs[0].texel_scale, 0.25f);
    std::vector<u8> px = ui_pixels_read(target, W, H, "ui_text_shadow_pixels.png");
    ASSERT_FALSE(px.empty());
    auto at = [&](u32 x, u32 y) { return &px[(y * W + x) * 4]; };
    u32 y = 0;
    u32 edge = ui_test_expect_wide_shadow(px, W, ui, font, &y);
    ASSERT_GT(edge, 24u);
    u32 stem = edge;
    while (stem > 24 && at(stem - 1, y)[0] > 200 && at(stem - 1, y)[1] < 60) stem--;
    // The text is drawn over its shadow untouched.
    const u8* middle = at((stem + edge) / 2, y);
    EXPECT_GE(middle[0], 250);
    EXPECT_LE(middle[1], 5);
    EXPECT_LE(middle[2], 5);
    EXPECT_EQ(at(W - 2, H - 2)[0], 255);

    // The same frame again draws nothing into the atlas and shows the same pixels.
    u32 coverage_draws = ui->glyph_draws;
    frame(ui_test_shadowed_text);
    EXPECT_EQ(ui->glyph_draws, coverage_draws);
    EXPECT_EQ(ui_pixels_read(target, W, H, "ui_text_shadow_pixels_again.png"), px);
}

// A row at (8, 8) with gap 8: a red box clipped to a rounded rectangle (radii 12), a black box
// masked by a ramp from transparent at its left to opaque at its right, and a box filled with a
// linear gradient from red to blue, left to right.
void clip_and_paint_layout() {
    static const UIMask mask = {90, 2, {{0, 0, 0}, {1, 0, 1}}};
    UIElementDesc root = box("root", W, H);
    root.padding[0] = root.padding[2] = 8;
    root.child_gap = 8;
    root.direction = WEAVE_LEFT_TO_RIGHT;
    Weave__OpenElement();
    ui_element_configure(&root, __FILE__, __LINE__);
    UIElementDesc round = box("rounded clip", 32, 32);  // x 8
    round.background[0] = round.background[3] = 255;
    for (f32& r : round.clip_shape.radii) r = 12;
    leaf(round);
    UIElementDesc masked = box("masked", 32, 32);  // x 48
    masked.background[3] = 255;
    masked.mask = &mask;
    leaf(masked);
    UIElementDesc gradient = box("gradient", 48, 32);  // x 88
    gradient.background[3] = 255;
    gradient.fill.kind = 1;
    gradient.fill.angle = 90;
    gradient.fill.stop_count = 2;
    gradient.fill.stops[0] = {0, 255, 0, 0, 255};
    gradient.fill.stops[1] = {1, 0, 0, 255, 255};
    leaf(gradient);
    Weave__CloseElement();
}

TEST_F(UiFramePixels, a_frame_with_a_rounded_clip_a_mask_and_a_gradient_fill) {
    ASSERT_NO_FATAL_FAILURE(make_ui());
    frame(clip_and_paint_layout);
    EXPECT_EQ(ui->quad_batches_dropped, 0);
    std::vector<u8> px = ui_pixels_read(target, W, H, "ui_frame_clip_paint_pixels.png");
    ASSERT_FALSE(px.empty());
    auto at = [&](u32 x, u32 y) { return &px[(y * W + x) * 4]; };
    auto unorm = [](f32 v) { return (i32)lroundf(v * 255); };

    ui_pixels_expect(px, W,
                     {
                         {"inside the rounded clip", 24, 24, 255, 0, 0},
                         {"the clip's straight edge", 8, 24, 255, 0, 0},
                         {"outside its round corner", 9, 9, 255, 255, 255},
                     });
    // The rounded corner's arc blends red into the white background.
    const u8* arc = at(10, 12);
    EXPECT_EQ(arc[0], 255);
    EXPECT_GT(arc[1], 20);
    EXPECT_LT(arc[1], 235);
    // Black at the mask's opacity over white.
    for (u32 x : {50u, 60u, 70u, 78u}) {
        i32 want = unorm(1 - (x + 0.5f - 48) / 32);
        EXPECT_NEAR(at(x, 24)[0], want, 2) << x;
        EXPECT_NEAR(at(x, 24)[2], want, 2) << x;
    }
    // The gradient mixes red and blue in sRGB, (x + 0.5 - 88) / 48 of the way.
    for (u32 x : {90u, 100u, 112u, 125u}) {
        f32 f = (x + 0.5f - 88) / 48;
        EXPECT_NEAR(at(x, 24)[0], unorm(ui_srgb_to_linear(255 * (1 - f))), 2) << x;
        EXPECT_EQ(at(x, 24)[1], 0) << x;
        EXPECT_NEAR(at(x, 24)[2], unorm(ui_srgb_to_linear(255 * f)), 2) << x;
    }
}

// The first frame's layout with the square's colour from `square_green` (0 or 255).
u32 square_green = 0;
void layout_with_square() {
    layout();
    UIElementDesc over = box("over the square", 12, 12);
    over.floating.attachTo = WEAVE_ATTACH_TO_ROOT;
    over.floating.offset = {14, 14};
    over.background[1] = (f32)square_green;
    over.background[3] = 255;
    leaf(over);
}

TEST_F(UiFramePixels, layered_frames_match_direct_ones_and_a_change_redraws_only_its_rectangle) {
    ASSERT_NO_FATAL_FAILURE(make_ui());
    ui_set_layers_enabled(ui, 0);
    square_green = 0;
    ASSERT_TRUE(frames_until_drawable(layout_with_square, 4)) << "the glyphs never became drawable";
    std::vector<u8> direct = ui_pixels_read(target, W, H, "ui_layers_direct.png");
    ASSERT_FALSE(direct.empty());
    EXPECT_EQ(ui->layers.frames, 0u);

    // Layers on: frames until the layer programs are built and a frame was drawn layered.
    ui_set_layers_enabled(ui, 1);
    for (u32 i = 0; i < 20 && ui->layers.frames == 0; i++) frame(layout_with_square);
    ASSERT_GT(ui->layers.frames, 0u) << "the layer programs never became ready";
    EXPECT_TRUE(ui->layers.own.valid);
    EXPECT_GE(ui->layers.own.layer_count, 1u);
    std::vector<u8> layered = ui_pixels_read(target, W, H, "ui_layers_layered.png");
    ASSERT_EQ(layered.size(), direct.size());
    u32 worst = 0;
    for (size_t i = 0; i < direct.size(); i++) worst = std::max(worst, (u32)abs(direct[i] - layered[i]));
    EXPECT_LE(worst, 1u);

    // The same frame again rasters nothing; the small box turning green redraws only around it.
    frame(layout_with_square);
    EXPECT_EQ(ui->layers.dirty_rects, 0u);
    EXPECT_EQ(ui->layers.rastered_pixels, 0);
    u32 whole = ui->layers.whole_structural + ui->layers.whole_box + ui->layers.whole_area;
    square_green = 255;
    frame(layout_with_square);
    EXPECT_EQ(ui->layers.dirty_rects, 1u);
    EXPECT_EQ(ui->layers.rastered_pixels, 14.0f * 14.0f);
    EXPECT_EQ(ui->layers.whole_structural + ui->layers.whole_box + ui->layers.whole_area, whole);
    std::vector<u8> changed = ui_pixels_read(target, W, H, "ui_layers_changed.png");
    ASSERT_FALSE(changed.empty());
    ui_pixels_expect(changed, W, {{"the changed box", 20, 20, 0, 255, 0}, {"the square around it", 9, 9, 255, 0, 0}});
    ui_set_layers_enabled(ui, 0);
    frame(layout_with_square);
    worst = 0;
    std::vector<u8> changed_direct = ui_pixels_read(target, W, H, "ui_layers_changed_direct.png");
    for (size_t i = 0; i < changed.size(); i++) worst = std::max(worst, (u32)abs(changed[i] - changed_direct[i]));
    EXPECT_LE(worst, 1u);
}

}  // namespace

namespace {

// A black half and a white half under a card whose backdrop is blurred (radius 4: factor 2 in the
// atlas) and which has no colour of its own.
void backdrop_layout() {
    UIElementDesc root = row("halves");
    root.child_gap = 0;
    root.width = {W, W, WEAVE__SIZING_TYPE_FIXED};
    root.height = {H, H, WEAVE__SIZING_TYPE_FIXED};
    Weave__OpenElement();
    ui_element_configure(&root, __FILE__, __LINE__);
    UIElementDesc black = box("black", W / 2, H);
    black.background[3] = 255;
    leaf(black);
    UIElementDesc white = box("white", W / 2, H);
    white.background[0] = white.background[1] = white.background[2] = white.background[3] = 255;
    leaf(white);
    Weave__CloseElement();
    UIElementDesc card = box("frosted", 96, 64);
    card.floating.attachTo = WEAVE_ATTACH_TO_ROOT;
    card.floating.offset = {48, 32};
    card.backdrop_blur = 4;
    leaf(card);
}

TEST_F(UiFramePixels, a_backdrop_blurs_what_lies_behind_the_card_and_nothing_else) {
    ASSERT_NO_FATAL_FAILURE(make_ui());
    ui_set_layers_enabled(ui, 0);
    // Frames until the backdrop programs are built and a split has run.
    for (u32 i = 0; i < 20 && !ui->backdrop.atlas_readable; i++) frame(backdrop_layout);
    ASSERT_TRUE(ui->backdrop.atlas_readable) << "the backdrop programs never became ready";
    frame(backdrop_layout);
    EXPECT_EQ(ui->backdrop.splits_run, 1u);
    std::vector<u8> direct = ui_pixels_read(target, W, H, "ui_backdrop_direct.png");
    ASSERT_FALSE(direct.empty());
    ui_pixels_expect(direct, W,
                     {
                         {"inside the card, far from the edge: black", 56, 64, 0, 0, 0},
                         {"inside the card, far from the edge: white", 136, 64, 255, 255, 255},
                         {"above the card the edge stays sharp (black)", 95, 16, 0, 0, 0},
                         {"above the card the edge stays sharp (white)", 96, 16, 255, 255, 255},
                     });
    // Across the edge inside the card the two colours mix, rising from black to white.
    auto red = [&](u32 x, u32 y) { return (i32)direct[(y * W + x) * 4]; };
    for (u32 x : {94u, 95u, 96u, 97u}) {
        EXPECT_GT(red(x, 64), 10) << x;
        EXPECT_LT(red(x, 64), 245) << x;
    }
    EXPECT_LT(red(93, 64), red(98, 64));

    // Drawn through the layer cache the picture is the same.
    ui_set_layers_enabled(ui, 1);
    for (u32 i = 0; i < 20 && ui->layers.frames == 0; i++) frame(backdrop_layout);
    ASSERT_GT(ui->layers.frames, 0u) << "the layer programs never became ready";
    std::vector<u8> layered = ui_pixels_read(target, W, H, "ui_backdrop_layered.png");
    ASSERT_EQ(layered.size(), direct.size());
    u32 worst = 0;
    for (size_t i = 0; i < direct.size(); i++) worst = std::max(worst, (u32)abs(direct[i] - layered[i]));
    EXPECT_LE(worst, 1u);
}

}  // namespace

namespace {

// A UI made for the window (its own programs draw into the swap chain) drawing a surface: the
// surface's target has the UI's colour format and no depth, so the layers composite into it with
// the offscreen program, and the picture matches the one drawn without layers.
TEST_F(UiFramePixels, a_window_ui_composites_a_layered_surface_into_the_surfaces_target) {
    ui = ui_create_sized(W, H, 1, nullptr);
    ASSERT_TRUE(ui && ui->initialised);
    UISurfaceDesc d = {};
    d.canvas_w = W;
    d.canvas_h = H;
    d.ppu = 1;
    d.rotation[3] = 1;
    for (f32& c : d.clear_color) c = 1;
    UISurface* surface = ui_surface_create(ui, nullptr, &d);
    ASSERT_NE(surface, nullptr);
    auto surface_frame = [&] {
        gpu_begin_frame();
        ui_begin_frame(ui, nullptr, 1.0f / 60);
        ui_surface_begin(ui, surface);
        layout();
        ui_surface_end(ui, surface);
        ui_end_frame(ui);  // the window's own layout is empty
        gpu_end_frame();
        gpu_wait_idle();
    };
    ui_set_layers_enabled(ui, 0);
    surface_frame();
    surface_frame();
    std::vector<u8> direct = ui_pixels_read(surface->target, W, H, "ui_surface_direct.png");
    ASSERT_FALSE(direct.empty());
    ui_pixels_expect(direct, W, {{"background", 2, 2, 255, 255, 255}, {"square", 20, 20, 255, 0, 0}});

    ui_set_layers_enabled(ui, 1);
    for (u32 i = 0; i < 20 && ui->layers.frames == 0; i++) surface_frame();
    ASSERT_GT(ui->layers.frames, 0u) << "the layer programs never became ready";
    surface_frame();
    EXPECT_GE(surface->layers.layer_count, 1u);
    std::vector<u8> layered = ui_pixels_read(surface->target, W, H, "ui_surface_layered.png");
    ASSERT_EQ(layered.size(), direct.size());
    u32 worst = 0;
    for (size_t i = 0; i < direct.size(); i++) worst = std::max(worst, (u32)abs(direct[i] - layered[i]));
    EXPECT_LE(worst, 1u);
    ui_pixels_expect(layered, W, {{"square", 20, 20, 255, 0, 0}, {"round box centre", 52, 20, 0, 255, 0}});
    ui_shutdown(ui);
    ui = nullptr;
}

}  // namespace
