// Video rendering: the fitted rectangle, the world block and the colour block over tables; on
// lavapipe with the validation layer, a 64 x 64 NV12 picture (BT.709, limited range) uploaded from
// the CPU into plain R8 and RG8 textures, drawn as a screen surface and read back against its RGB;
// the UI's draw record; and no draw when nothing is shown.
#include "engine/video/play/video_render.h"

#include <gtest/gtest.h>
#include <math.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/gpu/gpu_test_thread.h"
#include "engine/rendering/renderer_sample_count.h"
#include "engine/rendering/renderer_test_util.h"
#include "engine/video/video_test_mp4.h"
#include "os/tcp_test_util.h"
#include "video_play_test_env.h"

namespace {

// Four quadrants of one Y'CbCr each, limited range.
struct RenderQuadrant {
    u8 y, cb, cr;
};
// The four entries were picked to hit the range ends. Worked through render_expected they give
// (255, 24, 0), (0, 216, 0), (0, 15, 255) and the grey (191, 191, 191), so swapped Cb and Cr or a
// wrong matrix shows up as a large difference. The order follows render_quadrant: top left, top
// right, bottom left, bottom right.
const RenderQuadrant k_render_quadrants[4] = {{81, 90, 240}, {145, 54, 34}, {41, 240, 110}, {180, 128, 128}};

u32 render_quadrant(u32 x, u32 y) {
    // The right half adds 1 and the lower half adds 2: (40, 10) is quadrant 1, (10, 40) is
    // quadrant 2 and (40, 40) is quadrant 3.
    return (y >= 32) * 2 + (x >= 32);
}

// BT.709 limited range to 8-bit R'G'B', from the standard's constants.
void render_expected(const RenderQuadrant& q, u8 out[3]) {
    // Limited range puts luma 16..235 onto 0..1 and chroma 16..240 onto -0.5..0.5 around 128. Luma
    // 81 becomes 65 / 219 = 0.297 and Cr 240 becomes 0.5.
    f64 y = (q.y - 16) / 219.0, cb = (q.cb - 128) / 224.0, cr = (q.cr - 128) / 224.0;
    f64 rgb[3] = {y + 1.5748 * cr, y - 0.1873 * cb - 0.4681 * cr, y + 1.8556 * cb};
    // The clamp must come before the cast. Red in the first quadrant comes out at 1.084, which
    // rounds to 276 and would wrap to 20 in a u8.
    for (u32 i = 0; i < 3; i++) out[i] = (u8)lround(fmin(fmax(rgb[i], 0.0), 1.0) * 255.0);
}

// A player showing the four quadrants: luma 64 x 64 and chroma 32 x 32 (interleaved Cb Cr)
// textures in the first output slot of a decoder of the double, and a clip record of the picture's
// size and colour.
struct RenderPicture {
    // The two textures belong to this struct and are destroyed by release(). The decoder belongs
    // to the pool, so the tests also shut the pool down.
    GpuTexture luma = 0, chroma = 0;
    VideoClip clip = {};
    VideoPlayer player = {};
    void make() {
        std::vector<u8> y_plane(64 * 64), c_plane(32 * 32 * 2);
        for (u32 y = 0; y < 64; y++)
            for (u32 x = 0; x < 64; x++) y_plane[y * 64 + x] = k_render_quadrants[render_quadrant(x, y)].y;
        for (u32 y = 0; y < 32; y++) {
            for (u32 x = 0; x < 32; x++) {
                // One chroma sample covers 2 x 2 luma pixels, so it takes its quadrant from the
                // doubled position. The edge at luma 32 falls exactly between chroma samples 15
                // and 16, and no sample mixes two quadrants.
                const RenderQuadrant& q = k_render_quadrants[render_quadrant(x * 2, y * 2)];
                c_plane[(y * 32 + x) * 2] = q.cb;
                c_plane[(y * 32 + x) * 2 + 1] = q.cr;
            }
        }
        GpuTextureMipsDesc ld = {GPU_TEXTURE_KIND_2D, GPU_TEXTURE_FORMAT_R8, 64,    64, 1, 1,
                                 y_plane.data(),      y_plane.size(),        "luma"};
        GpuTextureMipsDesc cd = {GPU_TEXTURE_KIND_2D, GPU_TEXTURE_FORMAT_RG8, 32,      32, 1, 1,
                                 c_plane.data(),      c_plane.size(),         "chroma"};
        luma = gpu_make_texture_mips(&ld);
        chroma = gpu_make_texture_mips(&cd);
        // A failed ASSERT leaves only make(), not the test that called it. Callers wrap the call
        // in ASSERT_NO_FATAL_FAILURE to stop there as well.
        ASSERT_NE(luma, 0u);
        ASSERT_NE(chroma, 0u);
        // The clip is filled in by hand with no file behind it. Coded and display size are equal,
        // so the picture is not cropped.
        clip.open = 1;
        clip.coded_width = clip.coded_height = clip.display_width = clip.display_height = 64;
        clip.colour = video_colour_for_space(VIDEO_COLOUR_BT709, 0);
        // The player points into this same object, so a RenderPicture must stay where it is once
        // make() has run; a copy would still refer to the first one's clip.
        player.clip = &clip;
        player.state = VIDEO_PLAYER_PLAYING;
        // The decoder comes from the pool over the device double, so a VideoDoubleScope has to be
        // alive before make() is called.
        player.decoder = video_pool_acquire(0, 64, 64, 2, 6);
        ASSERT_NE(player.decoder, 0u);
        // The first index is the output slot and the second the plane, 0 for luma and 1 for
        // chroma. Nothing is decoded: the uploaded textures simply stand where a decoded picture
        // would be.
        gpu_vk_video_decoder(player.decoder)->planes[0][0] = luma;
        gpu_vk_video_decoder(player.decoder)->planes[0][1] = chroma;
    }
    void release() {
        gpu_destroy_texture(luma);
        gpu_destroy_texture(chroma);
        luma = chroma = 0;
    }
};

// The 64 x 64 8-bit sRGB target holds the picture (`drawn`) or black, inside the quadrants
// (chroma is filtered across their edges).
void render_expect_picture(GpuRenderTarget target, bool drawn, const char* what) {
    std::vector<u8> got(64 * 64 * 4);
    // The caller has to end the frame and wait for the GPU first, or the read could come before
    // the draw has finished.
    ASSERT_EQ(gpu_read_texture(gpu_get_render_target_color(target, 0), 0, 0, got.data(), (u32)got.size()), 1u);
    u32 far = 0;
    for (u32 y = 0; y < 64; y++) {
        for (u32 x = 0; x < 64; x++) {
            // Eight pixels around each inner edge, 28 to 35, are left out in both directions. That
            // leaves 56 x 56 pixels where filtering cannot bring in a neighbour's chroma.
            if ((x >= 28 && x < 36) || (y >= 28 && y < 36)) continue;
            u8 expected[3] = {0, 0, 0};
            // When nothing is drawn, the expected colour stays at the black the pass clears to.
            if (drawn) render_expected(k_render_quadrants[render_quadrant(x, y)], expected);
            const u8* px = &got[(y * 64 + x) * 4];
            // This counts channels, not pixels, that are more than 2 steps off, which leaves room
            // for rounding in the filter and the sRGB encoding. Alpha is not compared.
            for (u32 k = 0; k < 3; k++) far += abs((int)px[k] - (int)expected[k]) > 2;
        }
    }
    EXPECT_EQ(far, 0u) << what << ": first pixel " << (int)got[0] << " " << (int)got[1] << " " << (int)got[2];
}

}  // namespace

// Rectangles go in as fractions of the target (left, top, right, bottom) and come out in pixels,
// with all zeros meaning the whole target. For 1920 x 1080 on 1024 x 768 the height becomes 1024 *
// 9 / 16 = 576, leaving bars of (768 - 576) / 2 = 96. For 640 x 480 on 1920 x 1080 the width
// becomes 1440, leaving 240 on each side.
TEST(VideoRender, surface_rect_fits_the_picture_unless_it_stretches) {
    struct Case {
        const char* what;
        f32 rect[4];
        u32 stretch, w, h, pw, ph;
        bool drawn;
        f32 expected[4];
    } cases[] = {
        {"16:9 on 4:3 letterboxes", {0, 0, 0, 0}, 0, 1024, 768, 1920, 1080, true, {0, 96, 1024, 672}},
        {"stretch fills", {0, 0, 0, 0}, 1, 1024, 768, 1920, 1080, true, {0, 0, 1024, 768}},
        {"4:3 on 16:9 pillarboxes", {0, 0, 1, 1}, 0, 1920, 1080, 640, 480, true, {240, 0, 1680, 1080}},
        {"equal aspect is left alone", {0.25f, 0.25f, 0.75f, 0.75f}, 0, 800, 600, 400, 300, true, {200, 150, 600, 450}},
        {"zero width draws nothing", {0.5f, 0.5f, 0.5f, 1}, 0, 800, 600, 400, 300, false, {}},
        {"unknown picture size is not fitted", {0, 0, 0, 0}, 0, 800, 600, 0, 0, true, {0, 0, 800, 600}},
    };
    for (const Case& c : cases) {
        VideoSurfaceDesc d = {};
        memcpy(d.rect, c.rect, sizeof d.rect);
        d.stretch = c.stretch;
        f32 got[4] = {};
        ASSERT_EQ(video_surface_rect(&d, c.w, c.h, c.pw, c.ph, got), c.drawn) << c.what;
        // A refused rectangle has no defined output here, so its values are not looked at.
        if (!c.drawn) continue;
        for (u32 i = 0; i < 4; i++) EXPECT_FLOAT_EQ(got[i], c.expected[i]) << c.what << " " << i;
    }
}

TEST(VideoRender, world_block_takes_the_transform_after_the_view_projection) {
    f32 view_proj[32];
    // The pattern repeats every 7 values and a matrix has 16, so the two views differ: the first
    // starts at -2 and the second at 0. Using the wrong view's matrix therefore fails the
    // comparison.
    for (u32 i = 0; i < 32; i++) view_proj[i] = (f32)(i % 7) - 2.0f;
    VideoSurfaceDesc d = {};
    d.kind = VIDEO_SURFACE_WORLD;
    VideoWorldBlock b;
    // An all-zero transform counts as identity: both views get the one matrix.
    video_world_block(&b, &d, view_proj, 1);
    // With a view count of 1 only the first 16 values are used, and the second half of view_proj
    // must not leak into the block.
    for (u32 i = 0; i < 16; i++) {
        EXPECT_EQ(b.clip_from_model[0][i], view_proj[i]) << i;
        EXPECT_EQ(b.clip_from_model[1][i], view_proj[i]) << i;
    }
    // A translation by (1, 2, 3): the last column becomes view_proj applied to (1, 2, 3, 1).
    const f32 t[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 1, 2, 3, 1};
    memcpy(d.transform, t, sizeof t);
    video_world_block(&b, &d, view_proj, 2);
    for (u32 v = 0; v < 2; v++) {
        const f32* m = view_proj + 16 * v;
        for (u32 r = 0; r < 4; r++) {
            // Matrices are column-major, so element (row r, column c) is at c * 4 + r. For view 0
            // and row 0 this is -2 * 1 + 2 * 2 - 1 * 3 + 3 = 2.
            f32 expected = m[0 * 4 + r] * 1 + m[1 * 4 + r] * 2 + m[2 * 4 + r] * 3 + m[3 * 4 + r];
            EXPECT_FLOAT_EQ(b.clip_from_model[v][12 + r], expected) << v << " " << r;
            // A translation on the right leaves the first column alone. With the product the other
            // way round, row 0 of view 0 would be -2 + 1 * 1 = -1 instead of -2.
            EXPECT_FLOAT_EQ(b.clip_from_model[v][r], m[r]) << v << " " << r;
        }
    }
}

TEST(VideoRender, colour_block_carries_scales_constants_and_a_white_default_tint) {
    VideoPicture pic = {};
    pic.colour = video_colour_for_space(VIDEO_COLOUR_BT709, 0);
    pic.uv_scale[0] = 0.9f;
    pic.uv_offset_2[1] = 0.25f;
    pic.shader_flag = 1;
    VideoColourBlock b;
    // A null tint means white, so the picture is multiplied by 1 in each channel.
    video_colour_block(&b, &pic, nullptr);
    EXPECT_EQ(b.uv_scale[0], 0.9f);
    EXPECT_EQ(b.uv_offset_2[1], 0.25f);
    for (f32 v : b.tint) EXPECT_EQ(v, 1.0f);
    EXPECT_EQ(b.y_offset, pic.colour.y_offset);
    EXPECT_EQ(b.cb_b, pic.colour.cb_b);
    // The integer flag is stored as a float in the block.
    EXPECT_EQ(b.flag, 1.0f);
    const f32 tint[4] = {0.5f, 0, 0, 1};
    video_colour_block(&b, &pic, tint);
    EXPECT_EQ(b.tint[0], 0.5f);
    // A zero component in a given tint is kept as zero and not taken for a missing value.
    EXPECT_EQ(b.tint[1], 0.0f);
}

struct VideoRenderOnLavapipe : GpuValidatedDeviceTest {};

TEST_F(VideoRenderOnLavapipe, an_nv12_picture_drawn_as_a_screen_surface_reads_back_as_its_rgb) {
    VideoDoubleScope decode;
    // The pool outlives a single test, so an idle 64 x 64 decoder left by an earlier one could be
    // handed out again. Shutting it down first gives each test an empty pool.
    video_pool_shutdown();
    RenderPicture picture;
    ASSERT_NO_FATAL_FAILURE(picture.make());
    VideoPlayer& player = picture.player;

    GpuRenderTargetDesc rd = {};
    rd.label = "video target";
    rd.width = rd.height = 64;
    rd.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8_SRGB;
    GpuRenderTarget target = gpu_make_render_target(&rd);
    ASSERT_NE(target, 0u);
    VideoRenderPipelines pipelines;
    // With no renderer, the pipelines are built against the given target, which must therefore
    // exist first.
    video_render_init(&pipelines, nullptr, target);
    ASSERT_EQ(pipelines.built[VIDEO_PIPELINE_SCREEN_OVER], 1u);
    EXPECT_EQ(pipelines.built[VIDEO_PIPELINE_WORLD], 0u);  // the world needs a renderer

    VideoSurface surface = {};
    surface.valid = surface.visible = surface.id = 1;
    surface.player = &player;
    // Layer 1 is drawn over the finished output, which is what the SCREEN_OVER pipeline serves.
    // The kind stays at zero, a screen surface.
    surface.desc.layer = 1;
    struct Case {
        const char* what;
        i32 has_current;
        bool drawn;
    } cases[] = {{"nothing shown: no draw", 0, false}, {"the shown picture", 1, true}};
    // Each case runs its own pass with its own clear, so the second cannot pass on pixels left by
    // the first. The empty case still runs a whole pass, proving that the target really stays
    // black.
    for (const Case& c : cases) {
        player.has_current = c.has_current;
        GpuPassDesc pass = {};
        pass.render_target = target;
        pass.clear_color[3] = 1.0f;
        gpu_begin_frame();
        gpu_begin_pass(&pass);
        EXPECT_EQ(video_draw_screen_surface(&surface, &pipelines, 64, 64), c.drawn) << c.what;
        gpu_end_pass();
        gpu_end_frame();
        // The read-back below and the destruction after the loop both need the GPU to be done with
        // the target.
        gpu_wait_idle();
        render_expect_picture(target, c.drawn, c.what);
    }
    video_render_destroy(&pipelines);
    gpu_destroy_render_target(target);
    picture.release();
    video_pool_shutdown();
}

// A video system on a renderer whose output moves to a target of another format: its overlay
// screen pipeline follows the output's overlay pass, and the picture draws into the new output.
TEST_F(VideoRenderOnLavapipe, the_overlay_screen_pipeline_follows_the_output_to_another_format) {
    VideoDoubleScope decode;
    video_pool_shutdown();
    RenderPicture picture;
    ASSERT_NO_FATAL_FAILURE(picture.make());
    GpuRenderTarget wide = renderer_test_float_output(64, 64, "video half-float output");
    GpuRenderTargetDesc rd = {};
    rd.label = "video 8-bit output";
    rd.width = rd.height = 64;
    rd.color_count = 1;
    rd.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8_SRGB;
    GpuRenderTarget narrow = gpu_make_render_target(&rd);
    ASSERT_NE(wide, 0u);
    ASSERT_NE(narrow, 0u);
    RendererInitDesc init = {};
    init.output_target = wide;
    init.output_width = init.output_height = 64;
    RendererState* renderer = renderer_init(&init);
    ASSERT_NE(renderer, nullptr);
    VideoSystemDesc sd = {};
    sd.renderer = renderer;
    // The system is created while the output is still the half-float target, so its overlay
    // pipeline first matches that format. The move to the 8-bit target comes only afterwards.
    VideoSystem* s = video_create(&sd);
    renderer_set_output_target(renderer, narrow, 64, 64);
    // Capture starts after the move, so lines logged during setup do not count.
    TestLogCapture log;
    // One whole renderer frame runs on the new output before the pipelines are looked up below.
    renderer_test_gpu_frame(renderer);
    gpu_wait_idle();

    VideoSurface surface = {};
    surface.valid = surface.visible = surface.id = 1;
    surface.player = &picture.player;
    surface.desc.layer = 1;
    picture.player.has_current = 1;
    const VideoRenderPipelines* p = video_render_pipelines(s);
    // The pipeline for the new format may still be compiling, and a draw with it would not show
    // yet.
    ASSERT_TRUE(renderer_test_wait_ready(p->pipelines[VIDEO_PIPELINE_SCREEN_OVER]));
    GpuPassDesc pass = {};
    pass.render_target = narrow;
    pass.clear_color[3] = 1.0f;
    gpu_begin_frame();
    gpu_begin_pass(&pass);
    EXPECT_TRUE(video_draw_screen_surface(&surface, p, 64, 64));
    gpu_end_pass();
    gpu_end_frame();
    gpu_wait_idle();
    render_expect_picture(narrow, true, "the picture in the moved output");
    for (const TestLogCapture::Line& l : log.lines)
        EXPECT_EQ(l.message.find("draws skipped"), std::string::npos) << l.message;
    // The system is registered with the renderer as a feature, so it goes first, while the
    // renderer still exists.
    video_destroy(s);
    renderer_shutdown(renderer);
    gpu_destroy_render_target(narrow);
    gpu_destroy_render_target(wide);
    picture.release();
    video_pool_shutdown();
}

TEST_F(VideoRenderOnLavapipe, the_ui_draw_record_is_filled_once_a_picture_is_shown) {
    VideoDoubleScope decode;
    video_pool_shutdown();
    GpuRenderTargetDesc rd = {};
    rd.label = "ui target";
    rd.width = rd.height = 16;
    GpuRenderTarget target = gpu_make_render_target(&rd);
    VideoSystemDesc sd = {};
    // An output target alone, without a renderer, is enough for the UI and overlay screen
    // pipelines.
    sd.output_target = target;
    VideoSystem* s = video_create(&sd);
    ASSERT_EQ(video_render_pipelines(s)->built[VIDEO_PIPELINE_UI], 1u);
    ASSERT_EQ(video_render_pipelines(s)->built[VIDEO_PIPELINE_SCREEN_OVER], 1u);
    std::string path = vt_fixture("ipp.mp4");
    VideoOpenDesc d = {};
    d.path = path.c_str();
    d.play = 1;
    d.surface.kind = VIDEO_SURFACE_UI;
    VideoHandle v = video_open(s, &d);
    ASSERT_NE(v, 0u);
    VideoUiDraw draw;
    video_surface_ui_draw(&draw, s, v, 1);
    EXPECT_EQ(draw.pipeline, 0u);  // still opening
    // The file is read on the platform's workers: bounded by a deadline, not by a count of polls.
    wait_for([&] {
        video_update(s, 0.0f);
        // The double does not finish decode work by itself. Setting the completed value to the
        // last one submitted makes the queued decodes count as done, so the player can show a
        // picture.
        decode.dbl.completed[0] = gpu_vk_video_queue()->last_value;
        return video_get(s, v)->player.has_current != 0;
    });
    ASSERT_EQ(video_get(s, v)->player.has_current, 1);
    // Without a renderer the surface from the open description keeps no player; one added now has it.
    video_surface_ui_draw(&draw, s, v, 1);
    EXPECT_EQ(draw.pipeline, 0u);
    VideoSurfaceDesc ui = {};
    ui.kind = VIDEO_SURFACE_UI;
    // The surface is added after the player exists, so it is bound at once.
    u32 id = video_add_surface(s, v, &ui);
    video_surface_ui_draw(&draw, s, v, id);
    EXPECT_EQ(draw.pipeline, video_render_pipelines(s)->pipelines[VIDEO_PIPELINE_UI]);
    ASSERT_NE(draw.uniforms, nullptr);
    EXPECT_EQ(draw.uniform_size, 80u);
    // No tint was set on the surface, so the block carries the white default.
    EXPECT_EQ(((const VideoColourBlock*)draw.uniforms)->tint[3], 1.0f);
    EXPECT_EQ(draw.bindings.texture_count, 2u);
    VideoPicture pic;
    video_picture(&pic, s, v);
    // The binding is compared with the picture now shown, luma first, so a record with stale or
    // swapped planes fails.
    EXPECT_EQ(draw.bindings.textures[0].index, gpu_handle32(pic.luma).index);
    // A hidden surface draws nothing.
    video_surface_set_visible(s, v, id, 0);
    // The record still holds the values from the draw above, so the zero pipeline shows that the
    // call resets it and does not just leave it untouched.
    video_surface_ui_draw(&draw, s, v, id);
    EXPECT_EQ(draw.pipeline, 0u);
    video_destroy(s);
    video_pool_shutdown();
    gpu_destroy_render_target(target);
}

// The video system on a renderer record with the test frame pipeline (no frame is drawn).
struct VideoRenderFeature : GpuValidatedDeviceTest {
    RendererState r;
    void SetUp() override {
        // The base class brings up the device that the renderer record needs, so it runs first
        // here and last in TearDown.
        GpuValidatedDeviceTest::SetUp();
        renderer_test_state_init(&r);
        // Starting from one sample makes the later switch to 4 a real change.
        r.sample_count = 1;
        RendererPipelineDesc d = renderer_test_pipeline_desc();
        r.main_pipeline = renderer_register_pipeline(&r, &d);
    }
    void TearDown() override {
        renderer_test_state_release(&r);
        GpuValidatedDeviceTest::TearDown();
    }
};

TEST_F(VideoRenderFeature, the_feature_draws_in_three_phases_while_a_bound_surface_shows) {
    VideoDoubleScope decode;
    video_pool_shutdown();
    VideoSystemDesc sd = {};
    sd.renderer = &r;
    VideoSystem* s = video_create(&sd);
    u32 feature = renderer_find_feature(&r, "video");
    ASSERT_NE(feature, 0u);
    EXPECT_EQ(s->feature, feature);
    const RendererFeatureSlot* slot = renderer_feature_slot(&r, feature);
    ASSERT_NE(slot, nullptr);
    // The feature registers its callbacks for all three phases up front; record_when decides per
    // frame whether a phase has anything to draw.
    for (u32 phase : {RENDERER_PHASE_HDR_OPAQUE, RENDERER_PHASE_HDR_TRANSPARENT, RENDERER_PHASE_OVERLAY}) {
        EXPECT_NE(slot->record[phase], nullptr) << phase;
        EXPECT_EQ(slot->record_when[phase](s), 0) << phase;  // nothing open yet
    }
    EXPECT_EQ(slot->record[RENDERER_PHASE_SHADOW], nullptr);
    // With a renderer the world pipeline is built too, unlike in the tests that only have a
    // target.
    for (u32 i = 0; i < 4; i++) EXPECT_EQ(video_render_pipelines(s)->built[i], 1u) << i;

    std::string path = vt_fixture("ipp.mp4");
    VideoOpenDesc d = {};
    d.path = path.c_str();
    d.play = 1;
    d.surface.layer = 1;
    VideoHandle v = video_open(s, &d);
    VideoSurfaceDesc world = {};
    world.kind = VIDEO_SURFACE_WORLD;
    // This surface is added right after the open call, without waiting for the file, so it must be
    // bound when opening completes.
    video_add_surface(s, v, &world);
    wait_for([&] {
        video_update(s, 0.0f);
        return video_state(s, v) != VIDEO_STATE_OPENING;
    });
    ASSERT_EQ(video_state(s, v), (u32)VIDEO_STATE_PLAYING);
    // With a renderer the surfaces made before opening take the player.
    EXPECT_EQ(video_get(s, v)->surfaces_bound, 1u);
    struct Case {
        u32 kind, layer;
        bool has;
    } cases[] = {{VIDEO_SURFACE_SCREEN, 0, false},
                 {VIDEO_SURFACE_SCREEN, 1, true},
                 {VIDEO_SURFACE_WORLD, 0, true},
                 {VIDEO_SURFACE_UI, 0, false}};
    for (const Case& c : cases) EXPECT_EQ(video_feature_has_surface(s, c.kind, c.layer), c.has) << c.kind << c.layer;
    // One overlay screen surface and one world surface are bound, which gives the overlay and
    // transparent phases work and the opaque phase none.
    EXPECT_EQ(slot->record_when[RENDERER_PHASE_OVERLAY](s), 1);
    EXPECT_EQ(slot->record_when[RENDERER_PHASE_HDR_TRANSPARENT](s), 1);
    EXPECT_EQ(slot->record_when[RENDERER_PHASE_HDR_OPAQUE](s), 0);
    video_set_visible(s, v, 0);
    EXPECT_EQ(slot->record_when[RENDERER_PHASE_OVERLAY](s), 0);

    // A renderer sample-count switch: the scene pipelines are built again for the new count and
    // the switch waits for them; the old ones draw until the commit; the UI's stays.
    if (gpu_supported_sample_count_mask() & 4u) {
        // A copy, not a reference: the commit replaces the handles in the system, and the old ones
        // are needed for comparison.
        VideoRenderPipelines before = *video_render_pipelines(s);
        // Holding the compiles freezes the switch halfway, so the state between request and commit
        // can be checked without a race.
        gpu_hold_pipeline_compiles(true);
        ASSERT_EQ(renderer_set_sample_count(&r, 4), 1);
        for (u32 i : {0u, 1u, 2u}) EXPECT_EQ(s->pending_pipelines.built[i], 1u) << i;
        EXPECT_EQ(s->pending_pipelines.built[3], 0u);
        // The switch waits for exactly the three scene pipelines; the UI pipeline was not rebuilt
        // and adds no wait.
        EXPECT_EQ(r.wait_count, 3u);
        EXPECT_EQ(r.sample_count, 1u);
        EXPECT_EQ(video_render_pipelines(s)->pipelines[0], before.pipelines[0]);
        gpu_hold_pipeline_compiles(false);
        // The pending handles are saved because the commit empties the pending set. Comparing them
        // afterwards shows that the commit takes over these pipelines instead of building others.
        VideoRenderPipelines pending = s->pending_pipelines;
        // The commit happens inside a step once the compiles are ready. The loop is bounded at
        // 4000 rounds of at least 500 microseconds, about 2 seconds, so a stuck switch fails the
        // check below instead of hanging.
        for (u32 i = 0; i < 4000 && r.pending_sample_count; i++) {
            gpu_begin_frame();
            renderer_sample_count_step(&r);
            gpu_end_frame();
            usleep(500);
        }
        ASSERT_EQ(r.sample_count, 4u);
        for (u32 i : {0u, 1u, 2u}) EXPECT_EQ(video_render_pipelines(s)->pipelines[i], pending.pipelines[i]) << i;
        EXPECT_EQ(video_render_pipelines(s)->pipelines[3], before.pipelines[3]);
        EXPECT_EQ(s->pending_pipelines.built[0], 0u);
        // A cancelled switch drops what PREPARE built.
        gpu_hold_pipeline_compiles(true);
        ASSERT_EQ(renderer_set_sample_count(&r, 1), 1);
        EXPECT_EQ(s->pending_pipelines.built[0], 1u);
        // The hold is lifted before the cancel, so no compile stays blocked while its pipeline is
        // dropped.
        gpu_hold_pipeline_compiles(false);
        gpu_wait_idle();
        renderer_sample_count_cancel(&r);
        EXPECT_EQ(s->pending_pipelines.built[0], 0u);
        EXPECT_EQ(r.sample_count, 4u);
    }
    gpu_wait_idle();
    video_destroy(s);
    // Destroying the system also takes its feature off the renderer, so no callback is left with a
    // dangling system pointer.
    EXPECT_EQ(renderer_find_feature(&r, "video"), 0u);
    video_pool_shutdown();
}

TEST_F(VideoRenderFeature, an_overlay_surface_stands_without_a_video_system) {
    VideoSurface surface;
    VideoRenderPipelines pipelines;
    // Both structs are passed in uninitialised; the call has to fill them completely.
    video_surface_init_overlay(&surface, &pipelines, &r);
    ASSERT_EQ(pipelines.built[VIDEO_PIPELINE_SCREEN_OVER], 1u);
    EXPECT_EQ(surface.visible, 1u);
    EXPECT_EQ(surface.desc.kind, (u32)VIDEO_SURFACE_SCREEN);
    EXPECT_EQ(surface.desc.layer, 1u);
    EXPECT_EQ(surface.player, nullptr);
    video_surface_set_rect_values(&surface, 0.5f, 0.5f, 0.5f, 1.0f);
    video_surface_set_stretch(&surface, 1);
    f32 rect[4];
    // The picture size of 0 x 0 switches fitting off, so the refusal comes from the rectangle
    // alone: left and right are both 0.5.
    EXPECT_FALSE(video_surface_rect(&surface.desc, 64, 32, 0, 0, rect));  // zero width
    EXPECT_EQ(surface.desc.stretch, 1u);
    // No player: nothing draws, whatever the rectangle.
    video_surface_set_rect_values(&surface, 0, 0, 1, 1);
    EXPECT_FALSE(video_draw_screen_surface(&surface, &pipelines, 64, 32));
    // The surface and its pipelines are released together, since no video system owns them here.
    video_surface_release(&surface, &pipelines);
    EXPECT_EQ(surface.valid, 0u);
    EXPECT_EQ(pipelines.built[VIDEO_PIPELINE_SCREEN_OVER], 0u);
    // Without a renderer or an output target there are no pipelines and no surface.
    video_surface_init_overlay(&surface, &pipelines, nullptr);
    EXPECT_EQ(surface.valid, 0u);
    for (u32 built : pipelines.built) EXPECT_EQ(built, 0u);
}
