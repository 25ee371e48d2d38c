// The quad programs on a real device (lavapipe in CI, validation on) through the UI's GPU table
// filled with the backend's calls: filled, rounded and bordered boxes and a shadowed card drawn
// into a render target, read back, kept as "ui_draw_pixels.png" in the build folder, and checked
// at chosen pixels against what the geometry says.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <vector>

#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_test_thread.h"
#include "engine/ui/ui_batch.h"
#include "engine/ui/ui_clip.h"
#include "engine/ui/ui_element.h"
#include "engine/ui/ui_geometry.h"
#include "engine/ui/ui_gpu_backend.h"
#include "engine/ui/ui_paint.h"
#include "engine/ui/ui_pixels.h"
#include "engine/ui/ui_system.h"

namespace {

const u32 SIZE = 64;
const f32 BLACK[4] = {0, 0, 0, 1};

struct QuadUniforms {
    f32 width, height;
    u32 first_instance, indices_per_quad;
    f32 reserved[4];
};

UIQuadInstance quad(f32 x, f32 y, f32 w, f32 h, f32 r, f32 g, f32 b) {
    UIQuadInstance q = {};
    q.f[UI_QUAD_X + 0] = x;
    q.f[UI_QUAD_X + 1] = y;
    q.f[UI_QUAD_X + 2] = w;
    q.f[UI_QUAD_X + 3] = h;
    q.f[UI_QUAD_R + 0] = r;
    q.f[UI_QUAD_R + 1] = g;
    q.f[UI_QUAD_R + 2] = b;
    q.f[UI_QUAD_A] = 1;
    q.f[UI_QUAD_ORIENTATION + 0] = q.f[UI_QUAD_ORIENTATION + 3] = 1;
    return q;
}

struct UiDrawPixels : GpuValidatedDeviceTest {
    GpuRenderTarget target = 0;
    u64 quads = 0, clips = 0, paints = 0, tex = 0;
    u32 width = 0, height = 0;

    void SetUp() override {
        GpuValidatedDeviceTest::SetUp();
        // Programs build on first use, which a loaded machine may take longer than the backend's
        // usual fence deadline for on a software device.
        gpu_debug_set_wait_deadline(60000);
        ui_gpu_install(ui_gpu_backend_calls());
    }
    void TearDown() override {
        ui_gpu_destroy_buffer(quads);
        ui_gpu_destroy_buffer(clips);
        ui_gpu_destroy_buffer(paints);
        ui_gpu_destroy_texture(tex);
        if (target) gpu_destroy_render_target(target);
        ui_gpu_install(nullptr);
        GpuValidatedDeviceTest::TearDown();
    }
    // A quad program variant as the UI makes it, for an RGBA8 target without depth.
    static u64 program(u32 variant) {
        UIGpuPipelineDesc d;
        ui_quad_program_template(&d, variant);
        d.color_attachment_count = 1;
        d.color_format = UI_GPU_TEXTURE_FORMAT_RGBA8;
        d.no_depth = 1;
        return ui_gpu_make_pipeline(&d);
    }
    // A w x h target, the three buffers with room for n records each and the white texture, ready.
    void resources(const char* label, u32 w, u32 h, u32 n) {
        GpuRenderTargetDesc rt = {};
        rt.label = label;
        rt.width = width = w;
        rt.height = height = h;
        rt.color_count = 1;
        rt.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
        target = gpu_make_render_target(&rt);
        ASSERT_NE(target, 0u);
        UIGpuBufferDesc qd = {"ui quads", n * 160, 160}, cd = {"ui clip paths", n * 176, 176},
                        pd = {"ui paints", n * 144, 144};
        quads = ui_gpu_make_buffer(&qd), clips = ui_gpu_make_buffer(&cd), paints = ui_gpu_make_buffer(&pd);
        const u8 white[4] = {255, 255, 255, 255};
        UIGpuTextureDesc td = {white, 4, 1, 1, 1, 0};
        tex = ui_gpu_make_texture(&td);
        ASSERT_TRUE(quads && clips && paints && tex);
        for (u32 i = 0; i < 10 && !ui_gpu_texture_ready(tex); i++) {
            gpu_begin_frame();
            gpu_end_frame();
            gpu_wait_idle();
        }
        ASSERT_TRUE(ui_gpu_texture_ready(tex));
    }
    // Quads [first, first + count) of the quad buffer from `base`, by one program.
    void draw(u64 program, u32 base, u32 first, u32 count, u32 indices) {
        ui_gpu_apply_pipeline(program);
        UIGpuBindings b = {{quads, clips, paints}, 3, {tex, tex}, 2};  // no backdrops: any texture
        EXPECT_EQ(ui_gpu_apply_bindings(&b), 1u);
        QuadUniforms u = {(f32)width, (f32)height, base + first, indices, {}};
        ui_gpu_apply_uniform_data(0, &u, sizeof u);
        ui_gpu_draw(indices, count);
    }
};

TEST_F(UiDrawPixels, boxes_borders_corners_and_a_shadowed_card) {
    ASSERT_NO_FATAL_FAILURE(resources("ui pixels", SIZE, SIZE, 16));
    u64 general = program(UI_QUAD_VARIANT_GENERAL), shadow = program(UI_QUAD_VARIANT_SHADOW);
    ASSERT_TRUE(general && shadow);

    UIQuadInstance q[6];
    q[0] = quad(4, 4, 16, 16, 1, 0, 0);   // plain red square
    q[1] = quad(24, 4, 16, 16, 0, 1, 0);  // green, corners of 8
    for (u32 i = 0; i < 4; i++) q[1].f[UI_QUAD_RADII + i] = 8;
    q[2] = quad(44, 4, 16, 16, 0, 0, 1);  // blue ring, 3 wide
    for (u32 i = 0; i < 4; i++) q[2].f[UI_QUAD_BORDER + i] = 3;
    q[3] = quad(8, 32, 20, 20, 1, 1, 1);  // the card's white shadow: offset (4, 4), deviation 2
    q[3].f[UI_QUAD_CLIP_MODE] = UI_SHADOW_OUTER;
    q[3].f[UI_QUAD_SHADOW_OFFSET + 0] = q[3].f[UI_QUAD_SHADOW_OFFSET + 1] = 4;
    q[3].f[UI_QUAD_SHADOW_BLUR] = 2;
    q[4] = quad(8, 32, 20, 20, 1, 1, 0);   // the yellow card
    q[5] = quad(40, 32, 20, 20, 1, 0, 1);  // magenta, its top-left corner cut 6 pixels in
    q[5].f[UI_QUAD_SHAPE_MASK] = 1;
    q[5].f[UI_QUAD_SHAPE_VALUE] = 6;

    ui_pixels_frame(target, BLACK, UI_PIXELS_IN_PASS, [&] {
        u32 base = ui_gpu_append_buffer(quads, q, sizeof q) / 160;
        const u8 zero[176] = {};
        ui_gpu_append_buffer(clips, zero, 176);
        ui_gpu_append_buffer(paints, zero, 144);
        draw(general, base, 0, 3, 6);
        draw(shadow, base, 3, 1, 24);
        draw(general, base, 4, 2, 6);
    });
    std::vector<u8> px = ui_pixels_read(target, SIZE, SIZE, "ui_draw_pixels.png");
    ASSERT_FALSE(px.empty());

    auto at = [&](u32 x, u32 y) { return &px[(y * SIZE + x) * 4]; };
    ui_pixels_expect(px, SIZE,
                     {
                         {"background", 1, 1, 0, 0, 0},
                         {"square", 12, 12, 255, 0, 0},
                         {"square's corner pixel", 4, 4, 255, 0, 0},
                         {"rounded box centre", 32, 12, 0, 255, 0},
                         {"outside the round corner", 24, 4, 0, 0, 0},
                         {"ring", 45, 12, 0, 0, 255},
                         {"inside the ring", 52, 12, 0, 0, 0},
                         {"card", 18, 42, 255, 255, 0},
                         {"far from the shadow", 40, 62, 0, 0, 0},
                         {"cut corner", 41, 33, 0, 0, 0},
                         {"beside the cut", 50, 42, 255, 0, 255},
                     });
    // A pixel the round corner's arc crosses is blended: (26.5, 6.5) is 7.78 from the centre (32, 12).
    EXPECT_GT(at(26, 6)[1], 100);
    EXPECT_LT(at(26, 6)[1], 250);
    EXPECT_EQ(at(26, 6)[0], 0);
    // The shadow shows grey below and right of the card, fading away from its box (12..32, 36..56).
    const u8* near = at(30, 53);
    EXPECT_GT(near[0], 120);
    EXPECT_LT(near[0], 255);
    EXPECT_EQ(near[0], near[1]);
    EXPECT_EQ(near[0], near[2]);
    EXPECT_GT(at(30, 53)[0], at(34, 53)[0]);
    EXPECT_GT(at(34, 53)[0], at(36, 53)[0]);

    ui_gpu_destroy_pipeline(general);
    ui_gpu_destroy_pipeline(shadow);
}

Weave__ClipPathNode box_node(f32 x, f32 y, f32 w, f32 h) {
    Weave__ClipPathNode n = {};
    n.points[0] = {x, y};
    n.points[1] = {x + w, y};
    n.points[2] = {x + w, y + h};
    n.points[3] = {x, y + h};
    n.pointCount = 4;
    return n;
}

// Clip paths (rounded, masked, rounded in perspective) and gradient paints (linear; radial over the
// quad's own colour) through the clip and paint programs, checked against the geometry at chosen
// pixels; colours interpolate in sRGB and reach the target in linear light.
TEST_F(UiDrawPixels, clip_paths_and_gradient_paints) {
    const u32 W = 96, H = 64;
    ASSERT_NO_FATAL_FAILURE(resources("ui clip and paint pixels", W, H, 8));
    u64 clip = program(UI_QUAD_VARIANT_SURFACE_CLIP), paint = program(UI_QUAD_VARIANT_SURFACE_PAINT),
        general = program(UI_QUAD_VARIANT_GENERAL);
    ASSERT_TRUE(clip && paint && general);

    // Records: a rounded rectangle (4, 4, 24, 24) with radii 8; a box (36, 4, 24, 24) masked by a
    // ramp from opacity 0 at its left edge to 1 at its right; a 20-pixel rounded rectangle with radii
    // 6 at (70, 8) seen in perspective (w = 1 + x / 500).
    UIClipPathRecord records[3];
    Weave__ClipPathNode round = box_node(4, 4, 24, 24);
    round.rounded = 1;
    for (f32& r : round.radii) r = 8;
    ui_clip_path_convert(&records[0], &round, 0, 1);
    UIMask mask = {90, 2, {{0, 0, 0}, {1, 0, 1}}};
    Weave__ClipPathNode masked = box_node(36, 4, 24, 24);
    masked.mask = (const Weave_MaskShape*)&mask;
    ui_clip_path_convert(&records[1], &masked, 1, 1);
    Weave__ClipPathNode tilted = box_node(0, 0, 20, 20);
    tilted.rounded = 1;
    for (f32& r : tilted.radii) r = 6;
    tilted.transform = {{1, 0, 0, 1, 70, 8, 0.002f, 0, 0}};
    ui_clip_path_convert(&records[2], &tilted, 2, 1);
    ASSERT_EQ(records[2].projective, 1);

    UIFill linear = {};
    linear.kind = UI_PAINT_LINEAR;
    linear.angle = 90;
    linear.stop_count = 2;
    linear.stops[0] = {0, 255, 0, 0, 255};
    linear.stops[1] = {1, 0, 0, 255, 255};
    UIFill radial = {};
    radial.kind = UI_PAINT_RADIAL;
    radial.circle = 1;
    radial.size_keyword = 0;  // closest side: radius 12
    radial.stop_count = 2;
    radial.stops[0] = {0, 255, 255, 255, 255};
    radial.stops[1] = {1, 255, 255, 255, 0};
    const UIPaint paint_records[2] = {ui_paint_from_fill(&linear, 1, 12, 12), ui_paint_from_fill(&radial, 1, 12, 12)};

    UIQuadInstance q[5];
    q[0] = quad(0, 0, 32, 32, 1, 1, 1);  // white under the rounded clip
    q[0].f[UI_QUAD_CLIP_MODE] = 4 * 1;
    q[1] = quad(36, 4, 24, 24, 1, 1, 1);  // white under the mask
    q[1].f[UI_QUAD_CLIP_MODE] = 4 * 2;
    q[2] = quad(66, 0, 30, 40, 1, 1, 1);  // white under the tilted rounded clip
    q[2].f[UI_QUAD_CLIP_MODE] = 4 * 3;
    q[3] = quad(4, 36, 24, 24, 0, 0, 0);   // red to blue, left to right
    q[4] = quad(36, 36, 24, 24, 0, 1, 0);  // white fading to the quad's green
    for (u32 i = 3; i < 5; i++) {
        q[i].f[UI_QUAD_PAINT_FIRST] = (f32)(i - 3);
        q[i].f[UI_QUAD_PAINT_KINDS] = 1;
        q[i].f[UI_QUAD_PAINT_OPACITY] = 1;
    }

    ui_pixels_frame(target, BLACK, UI_PIXELS_IN_PASS, [&] {
        u32 base = ui_gpu_append_buffer(quads, q, sizeof q) / 160;
        EXPECT_EQ(ui_gpu_append_buffer(clips, records, sizeof records), 0u);
        EXPECT_EQ(ui_gpu_append_buffer(paints, paint_records, sizeof paint_records), 0u);
        draw(clip, base, 0, 3, 6);
        draw(paint, base, 3, 1, 6);
        draw(general, base, 4, 1, 6);
    });
    std::vector<u8> px = ui_pixels_read(target, W, H, "ui_clip_paint_pixels.png");
    ASSERT_FALSE(px.empty());
    auto at = [&](u32 x, u32 y) { return &px[(y * W + x) * 4]; };
    auto unorm = [](f32 v) { return (i32)lroundf(v * 255); };

    ui_pixels_expect(px, W,
                     {
                         {"inside the rounded clip", 16, 16, 255, 255, 255},
                         {"quad left of the rounded clip", 2, 16, 0, 0, 0},
                         {"outside the clip's round corner", 5, 5, 0, 0, 0},
                         {"inside the tilted clip", 80, 18, 255, 255, 255},
                         {"outside its round corner", 70, 8, 0, 0, 0},
                         {"below the tilted clip", 80, 32, 0, 0, 0},
                         {"radial gradient past its radius", 37, 37, 0, 255, 0},
                     });
    // A pixel the clip's arc crosses is blended: (5.5, 7.5) is 7.9 from the corner's centre (12, 12).
    EXPECT_GT(at(5, 7)[0], 60);
    EXPECT_LT(at(5, 7)[0], 230);
    // The mask's opacity is the pixel centre's share of the way across the box.
    for (u32 x : {38u, 41u, 48u, 53u, 58u}) {
        i32 want = unorm((x + 0.5f - 36) / 24);
        EXPECT_NEAR(at(x, 16)[0], want, 2) << x;
        EXPECT_NEAR(at(x, 16)[1], want, 2) << x;
    }
    EXPECT_EQ(at(62, 16)[0], 0);
    // Linear: at pixel x the gradient is (x + 0.5 - 4) / 24 of the way from red to blue, mixed in
    // sRGB.
    for (u32 x : {5u, 10u, 16u, 22u, 27u}) {
        f32 f = (x + 0.5f - 4) / 24;
        const u8* c = at(x, 48);
        EXPECT_NEAR(c[0], unorm(ui_srgb_to_linear(255 * (1 - f))), 2) << x;
        EXPECT_EQ(c[1], 0) << x;
        EXPECT_NEAR(c[2], unorm(ui_srgb_to_linear(255 * f)), 2) << x;
    }
    // Radial: white premultiplied by 1 - d / 12 over the green colour.
    for (u32 x : {44u, 48u, 52u}) {
        f32 d = fabsf(x + 0.5f - 48) * 1.0f, e = sqrtf(d * d + 0.25f);
        const u8* c = at(x, 48);
        EXPECT_NEAR(c[0], unorm(1 - e / 12), 2) << x;
        EXPECT_EQ(c[1], 255) << x;
        EXPECT_NEAR(c[2], unorm(1 - e / 12), 2) << x;
    }

    ui_gpu_destroy_pipeline(clip);
    ui_gpu_destroy_pipeline(paint);
    ui_gpu_destroy_pipeline(general);
}

TEST_F(UiDrawPixels, stroke_icons_and_a_tiled_layer) {
    const u32 W = 96, H = 48;
    ASSERT_NO_FATAL_FAILURE(resources("ui stroke and layer pixels", W, H, 8));
    u64 paint = program(UI_QUAD_VARIANT_SURFACE_PAINT);
    ASSERT_TRUE(paint);
    // The icon over the box (4, 4, 40, 40), centre (24, 24): a stroke from (-12, 0) joined to
    // (12, 0), then a dot at (0, -12) that starts a stroke of its own; radius 3 each.
    UIPaint records[3] = {};
    records[0].f[UI_PAINT_KIND] = UI_PAINT_STROKES;
    records[0].f[UI_PAINT_STOP_COUNT] = 3;
    const f32 points[12] = {-12, 0, 0, 3, 12, 0, 1, 3, 0, -12, 0, 3};
    memcpy(records[1].f, points, sizeof points);
    // A layer tiled every 10 pixels both ways over the box (52, 4, 40, 40): red to blue across
    // each tile.
    UIFill linear = {};
    linear.kind = UI_PAINT_LINEAR;
    linear.angle = 90;
    linear.stop_count = 2;
    linear.stops[0] = {0, 255, 0, 0, 255};
    linear.stops[1] = {1, 0, 0, 255, 255};
    records[2] = ui_paint_from_fill(&linear, 1, 5, 5);
    records[2].f[UI_PAINT_TILE_REPEAT] = 3;
    const f32 tile[4] = {0, 0, 10, 10};
    memcpy(&records[2].f[UI_PAINT_TILE], tile, sizeof tile);

    UIQuadInstance q[2];
    q[0] = quad(4, 4, 40, 40, 1, 1, 1);
    q[0].f[UI_QUAD_A] = 1;
    q[0].f[UI_QUAD_PAINT_FIRST] = 0;
    q[0].f[UI_QUAD_PAINT_COUNT] = 2;
    q[0].f[UI_QUAD_PAINT_KINDS] = 8;
    q[0].f[UI_QUAD_PAINT_OPACITY] = 1;
    q[1] = quad(52, 4, 40, 40, 0, 0, 0);
    q[1].f[UI_QUAD_A] = 0;
    q[1].f[UI_QUAD_PAINT_FIRST] = 2;
    q[1].f[UI_QUAD_PAINT_COUNT] = 1;
    q[1].f[UI_QUAD_PAINT_KINDS] = 2;
    q[1].f[UI_QUAD_PAINT_OPACITY] = 1;

    ui_pixels_frame(target, BLACK, UI_PIXELS_IN_PASS, [&] {
        u32 base = ui_gpu_append_buffer(quads, q, sizeof q) / 160;
        EXPECT_EQ(ui_gpu_append_buffer(paints, records, sizeof records), 0u);
        draw(paint, base, 0, 2, 6);
    });
    std::vector<u8> px = ui_pixels_read(target, W, H, "ui_stroke_layer_pixels.png");
    ASSERT_FALSE(px.empty());
    auto at = [&](u32 x, u32 y) { return &px[(y * W + x) * 4]; };
    ui_pixels_expect(px, W,
                     {
                         {"on the stroke", 24, 24, 255, 255, 255},
                         {"inside its round end cap", 37, 24, 255, 255, 255},
                         {"past its end cap", 40, 24, 0, 0, 0},
                         {"beside the stroke", 24, 29, 0, 0, 0},
                         {"on the dot", 24, 12, 255, 255, 255},
                         {"between the stroke and the dot: not joined", 30, 18, 0, 0, 0},
                         {"the box's corner", 5, 5, 0, 0, 0},
                     });
    // The layer repeats with its 10-pixel period across and down; within a tile it runs red to blue.
    for (u32 x : {53u, 56u, 60u}) {
        for (u32 k = 1; k < 4; k++) {
            EXPECT_EQ(memcmp(at(x, 9), at(x + 10 * k, 9), 3), 0) << x << " + " << 10 * k;
            EXPECT_EQ(memcmp(at(x, 9), at(x + 10 * k, 9 + 10 * k), 3), 0) << x << " down " << 10 * k;
        }
    }
    EXPECT_GT(at(52, 9)[0], 200);
    EXPECT_LT(at(52, 9)[2], 60);
    EXPECT_LT(at(61, 9)[0], 60);
    EXPECT_GT(at(61, 9)[2], 200);
    ui_gpu_destroy_pipeline(paint);
}

TEST_F(UiDrawPixels, a_ui_made_with_a_device_draws_through_the_backend) {
    ui_gpu_install(nullptr);
    UISystem* ui = ui_create_sized(SIZE, SIZE, 1, nullptr);
    ASSERT_NE(ui, nullptr);
    EXPECT_EQ(ui_gpu(), ui_gpu_backend_calls());
    EXPECT_NE(ui->quad_buffer, 0u);
    EXPECT_NE(ui->white_texture, 0u);
    for (u32 i = 0; i < UI_QUAD_PROGRAMS; i++) {
        EXPECT_NE(ui->quad_programs[i], 0u) << i;
        EXPECT_NE(gpu_pipeline_status(ui->quad_programs[i]), (u32)GPU_PIPELINE_FAILED) << i;
    }
    ui_shutdown(ui);
}

}  // namespace
