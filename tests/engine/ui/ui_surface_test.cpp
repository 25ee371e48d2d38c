// UI surfaces on the UI side, against the recording GPU double (no renderer): the shared layout
// context and offscreen programs, the program choice while drawing into a surface, clearing and
// restoring the target, retirement timing, the refusals, and the mesh, mip and billboard maths.
#include "engine/ui/ui_surface.h"

#include <gtest/gtest.h>
#include <math.h>

#include <algorithm>

#include "app/app.h"
#include "engine/rendering/renderer.h"
#include "engine/ui/ui_family.h"
#include "engine/ui/ui_gpu_recorder.h"
#include "engine/ui/ui_system.h"
#include "engine/ui/ui_text.h"
#include "engine/ui/weave/weave_types.h"
#include "lib/memory.h"
#include "support/test_log_capture.h"
#include "engine/ui/ui_test_box.h"
#include "engine/ui/ui_test_quat.h"

namespace {

// Checks how UI surfaces are made, drawn, retired and released by reading the UI's own fields and
// what the GPU recorder noted: pipelines, passes, draws and destroyed targets. Surfaces are
// created with a null renderer, so no scene object is involved. A surface is drawn by begin,
// content and end, mostly within a window frame, and the window's target, size and layout context
// must be back afterwards. Some tests shut the fixture's UI down and make another, and must leave
// `ui` either live or null for TearDown. The UiSurfaceMesh tests need no UI and check the geometry
// alone.
struct UiSurfaceFixture : ::testing::Test {
    GpuRecorder gpu;
    UISystem* ui = nullptr;
    void SetUp() override { ui = ui_create_sized(400, 300, 1, nullptr); }
    void TearDown() override { ui_shutdown(ui); }
    UISurfaceDesc desc(u32 w = 64, u32 h = 32) {
        UISurfaceDesc d = {};
        d.canvas_w = w;
        d.canvas_h = h;
        d.ppu = 32;
        d.rotation[3] = 1;
        // A red of 0.25 is easy to recognise, so the drawing test can tell that a pass got its
        // clear colour from this description.
        d.clear_color[0] = 0.25f;
        d.clear_color[3] = 1;
        return d;
    }
    UISurface* make(u32 w = 64, u32 h = 32) {
        UISurfaceDesc d = desc(w, h);
        return ui_surface_create(ui, nullptr, &d);
    }
    // One plain coloured box, enough for exactly one recorded draw.
    void panel(const char* name, f32 w, f32 h) { ui_test_box(name, w, h, {200, 20, 30, 255}); }
    // Counts pipelines by name over the recorder's whole life, so a program made a second time
    // shows up as a higher number.
    u32 count(const std::string& name) const { return (u32)std::count(gpu.pipelines.begin(), gpu.pipelines.end(), name); }
};

TEST_F(UiSurfaceFixture, two_surfaces_make_the_layout_context_and_the_offscreen_programs_once) {
    UISurface* a = make();
    // Remembered after the first surface, to show below that the second one reuses this context
    // and does not make its own.
    Weave_Context* context = ui->surfaces.weave;
    ASSERT_NE(context, nullptr);
    EXPECT_NE(context, ui->weave);
    EXPECT_EQ(Weave_GetCurrentContext(), ui->weave) << "the current context is given back";
    UISurface* b = make();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(ui->surfaces.weave, context);
    // Counted after two surfaces: there are seven quad programs and one of each text program, so
    // 14 or 2 here would mean that each surface made its own set.
    EXPECT_EQ(count("ui_quad_offscreen"), 7u);
    EXPECT_EQ(count("ui_text_offscreen"), 1u);
    EXPECT_EQ(count("ui_text_shadow_offscreen"), 1u);
    // The limits are read from whichever context is current, so the surfaces' one is selected for
    // these checks and the window's is put back after them.
    Weave_SetCurrentContext(context);
    EXPECT_EQ(Weave_GetMaxElementCount(), 1024);
    EXPECT_EQ(Weave_GetMaxMeasureTextCacheWordCount(), 16384);
    EXPECT_EQ(Weave_GetMeasureTextUserData(), ui);
    Weave_SetCurrentContext(ui->weave);
    EXPECT_EQ(Weave_GetMaxElementCount(), 8192) << "the window's context keeps its limits";
}

TEST_F(UiSurfaceFixture, a_ui_drawing_into_a_render_target_lends_its_window_programs_to_surfaces) {
    // The fixture's UI draws into the window, so it is replaced by one that is given a render
    // target when it is created.
    ui_shutdown(ui);
    gpu.target_width = 128;
    gpu.target_height = 64;
    UIInitDesc d = {};
    d.render_target = GpuRecorder::handle(77);
    ui = ui_create(&d, nullptr);
    // The baseline is taken after the new UI has made its programs, so any growth would come from
    // the surface.
    u32 made = (u32)gpu.pipelines.size();
    ASSERT_NE(make(), nullptr);
    EXPECT_EQ(gpu.pipelines.size(), made) << "no offscreen program is made";
    EXPECT_EQ(count("ui_quad_offscreen"), 0u);
    // Comparing the handles byte for byte shows that the surfaces share the same program objects
    // and not equal copies.
    EXPECT_EQ(memcmp(ui->surfaces.quad_programs, ui->quad_programs, sizeof ui->quad_programs), 0);
    EXPECT_EQ(ui->surfaces.text_program, ui->text_program);
    EXPECT_EQ(ui->surfaces.text_shadow_program, ui->text_shadow_program);
}

TEST_F(UiSurfaceFixture, a_surface_draws_with_the_offscreen_programs_into_its_cleared_target_and_gives_the_window_back) {
    UISurface* s = make(64, 32);
    ASSERT_NE(s, nullptr);
    ASSERT_NE(s->target, 0u);
    ui_begin_frame(ui, nullptr, 0.016f);
    ui_surface_begin(ui, s);
    EXPECT_EQ(ui->render_target, s->target);
    EXPECT_EQ(ui->width, 64u);
    EXPECT_EQ(ui->height, 32u);
    EXPECT_EQ(Weave_GetCurrentContext(), ui->surfaces.weave);
    // Between begin and end the box goes to the surface's layout. The same helper called after the
    // end lands in the window's.
    panel("p", 20, 10);
    ui_surface_end(ui, s);
    ASSERT_EQ(gpu.passes.size(), 1u);
    EXPECT_EQ(gpu.passes[0].render_target, s->target);
    EXPECT_EQ(gpu.passes[0].keep_color, 0u) << "the surface's pass clears";
    EXPECT_EQ(gpu.passes[0].clear_color[0], 0.25f);
    ASSERT_EQ(gpu.draws.size(), 1u);
    const u64* offscreen = ui->surfaces.quad_programs;
    // The surface may use any of the seven quad programs, so the test asks only that the draw's
    // pipeline is in the surfaces' set.
    EXPECT_NE(std::find(offscreen, offscreen + 7, gpu.draws[0].pipeline), offscreen + 7);
    // Uniforms are recorded as raw 32-bit words. 0x42800000 is the float 64: its exponent field is
    // 133, and 2 to the power 133 - 127 is 64.
    EXPECT_EQ(gpu.draws[0].uniforms[0], 0x42800000u) << "the target is 64 pixels wide";
    // The window's frame: its own size, context and programs, and a pass that keeps its colour.
    EXPECT_EQ(ui->render_target, 0u);
    EXPECT_EQ(ui->width, 400u);
    EXPECT_EQ(ui->height, 300u);
    EXPECT_EQ(Weave_GetCurrentContext(), ui->weave);
    EXPECT_EQ(ui->surfaces.drawing, nullptr);
    panel("w", 20, 10);
    EXPECT_EQ(ui_end_frame(ui), 1u);
    ASSERT_EQ(gpu.passes.size(), 2u);
    EXPECT_EQ(gpu.passes[1].keep_color, 1u);
    ASSERT_EQ(gpu.draws.size(), 2u);
    EXPECT_NE(std::find(ui->quad_programs, ui->quad_programs + 7, gpu.draws[1].pipeline), ui->quad_programs + 7);
}

TEST_F(UiSurfaceFixture, an_empty_surface_warns_once_and_draws_nothing) {
    UISurface* s = make();
    // Starts after the surface is made, so only messages from the two frames are counted.
    TestLogCapture log;
    for (u32 i = 0; i < 2; i++) {
        ui_begin_frame(ui, nullptr, 0.016f);
        ui_surface_begin(ui, s);
        ui_surface_end(ui, s);
        ui_end_frame(ui);
    }
    u32 warned = 0;
    // Searching backwards from position 0 can match only at the start of the message, so this is a
    // prefix test and the rest of the text may vary.
    for (const TestLogCapture::Line& l : log.lines)
        warned += l.level == OS_LOG_WARN && l.message.rfind("ui_surface_end: nothing was drawn", 0) == 0;
    EXPECT_EQ(warned, 1u);
    // Neither the empty surface nor the empty window may start a pass.
    EXPECT_EQ(gpu.count_calls("begin_pass"), 0u);
}

// A surface destroyed at frame N is kept until frame N + 3, so two later frame starts still find
// it in use and the third releases it. All cases share one UI, so each must finish its release
// before the next begins.
TEST_F(UiSurfaceFixture, a_destroyed_surface_is_released_at_the_start_of_its_release_frame) {
    struct Case {
        u32 frames;  // frame starts after the destruction
        bool released;
    } cases[] = {{0, false}, {1, false}, {2, false}, {3, true}, {4, true}};
    for (const Case& c : cases) {
        UISurface* s = make();
        ASSERT_NE(s, nullptr);
        u64 target = s->target;
        ui_begin_frame(ui, nullptr, 0.016f);
        ui_end_frame(ui);
        ui_surface_destroy(ui, s);
        EXPECT_EQ(s->retire_frame, ui->frame_counter + 3);
        // Destroying twice must not push the release further back, nor release the target a second
        // time.
        ui_surface_destroy(ui, s);
        EXPECT_EQ(s->retire_frame, ui->frame_counter + 3) << "a second destroy changes nothing";
        // Drops the targets released by earlier cases, so the count below belongs to this surface
        // alone.
        gpu.destroyed_targets.clear();
        for (u32 f = 0; f < c.frames; f++) {
            ui_begin_frame(ui, nullptr, 0.016f);
            ui_end_frame(ui);
        }
        EXPECT_EQ(s->in_use, c.released ? 0u : 1u) << c.frames;
        EXPECT_EQ(std::count(gpu.destroyed_targets.begin(), gpu.destroyed_targets.end(), target), c.released ? 1 : 0)
            << c.frames;
        if (!c.released) {
            // Runs the rest of the three frames for a case that stopped early, so its slot is free
            // again when the next case starts.
            for (u32 f = c.frames; f < 3; f++) ui_begin_frame(ui, nullptr, 0.016f), ui_end_frame(ui);
            ASSERT_EQ(s->in_use, 0u);
        }
    }
}

TEST_F(UiSurfaceFixture, a_full_table_refuses_the_next_surface_and_a_freed_slot_is_taken_again) {
    std::vector<UISurface*> made;
    for (u32 i = 0; i < UI_SURFACE_SLOTS; i++) made.push_back(make(8, 8));
    EXPECT_EQ(std::count(made.begin(), made.end(), nullptr), 0);
    TestLogCapture log;
    EXPECT_EQ(make(8, 8), nullptr);
    ASSERT_FALSE(log.lines.empty());
    EXPECT_EQ(log.lines.back().level, OS_LOG_ERROR);
    // A slot from the middle of the table. Once the three frames have passed it is the only free
    // one, so the next surface must get the same pointer.
    ui_surface_destroy(ui, made[17]);
    for (u32 f = 0; f < 3; f++) ui_begin_frame(ui, nullptr, 0.016f), ui_end_frame(ui);
    EXPECT_EQ(make(8, 8), made[17]);
    // Forgets the release of the old surface in slot 17, so the number below counts only what
    // shutdown destroys.
    gpu.destroyed_targets.clear();
    ui_shutdown(ui);
    EXPECT_EQ(gpu.destroyed_targets.size(), (size_t)UI_SURFACE_SLOTS) << "shutdown releases every live surface";
    // The UI is already gone, so the pointer is cleared to keep TearDown from shutting it down
    // again.
    ui = nullptr;
}

TEST_F(UiSurfaceFixture, a_render_target_the_gpu_refuses_refuses_the_surface_and_keeps_the_slot_free) {
    gpu.refuse_targets = 1;
    TestLogCapture log;
    EXPECT_EQ(make(), nullptr);
    ASSERT_FALSE(log.lines.empty());
    // The size in the message is the default canvas of make().
    EXPECT_EQ(log.lines.back().message, "ui_surface_create: no 64 x 32 render target could be made");
    gpu.refuse_targets = 0;
    UISurface* s = make();
    ASSERT_NE(s, nullptr);
    // Getting the first slot shows that the refused attempt did not leave it marked as taken.
    EXPECT_EQ(s, &ui->surfaces.slots[0]);
}

TEST_F(UiSurfaceFixture, mips_need_the_rgba8_colour_format) {
    struct Case {
        u32 format;
        bool refused;
    } cases[] = {{0, false}, {2, true}};
    for (const Case& c : cases) {
        ui_shutdown(ui);
        // The lambda below becomes a plain function pointer and so cannot capture. A static
        // variable can be read without a capture.
        static u32 format;
        // Assigned on each pass, because an initialiser on the static itself would run only for
        // the first case.
        format = c.format;
        gpu.table.gpu_get_render_target_format = [](u64) { return format; };
        gpu.target_width = 1024;
        gpu.target_height = 512;
        UIInitDesc d = {};
        d.render_target = GpuRecorder::handle(77);
        ui = ui_create(&d, nullptr);
        TestLogCapture log;
        UISurfaceDesc sd = desc(1024, 512);
        sd.mips = 1;
        // The description also holds 32 pixels a unit, which would make 1024 pixels 32 units wide.
        // The 2 expected below shows that an explicit width wins.
        sd.width = 2;
        UISurface* s = ui_surface_create(ui, nullptr, &sd);
        // A format that cannot have mips still gives a usable surface: the levels drop to 0 and an
        // error is logged, but creation succeeds.
        ASSERT_NE(s, nullptr);
        // The longer side, 1024, is 2 to the power 10, so it halves ten times to reach 1 and gives
        // eleven levels.
        EXPECT_EQ(s->mip_levels, c.refused ? 0u : 11u);
        EXPECT_FLOAT_EQ(s->world_w, 2.0f);
        EXPECT_FLOAT_EQ(s->world_h, 1.0f);
        bool error = !log.lines.empty() && log.lines[0].level == OS_LOG_ERROR &&
                     log.lines[0].message ==
                         "ui_surface_create: UISurfaceDesc.mips needs the UI's rgba8 colour format; the surface "
                         "samples one mip";
        EXPECT_EQ(error, c.refused) << c.format;
    }
}

TEST_F(UiSurfaceFixture, the_whole_ui_draws_into_a_target_it_is_given_or_the_window_for_no_valid_handle) {
    gpu.target_width = 96;
    gpu.target_height = 48;
    // The window's expected size and ratio are read from the platform, so the last case does not
    // depend on fixed numbers.
    QvWindowInfo window;
    qv_window_info(&window);
    const f32 green[4] = {0, 1, 0, 1};
    struct Case {
        const char* what;
        // The handle passed in and the target the pass must use. They differ in the last case,
        // where a bare 5, not made by GpuRecorder::handle, falls back to 0, the window.
        u64 target, drawn_into;
        u32 clear;
        u32 width, height;
        f32 ratio;
    } cases[] = {
        {"a target, cleared", GpuRecorder::handle(5), GpuRecorder::handle(5), 1, 96, 48, 1},
        {"a target, kept", GpuRecorder::handle(5), GpuRecorder::handle(5), 0, 96, 48, 1},
        {"no valid handle: the window", 5, 0, 0, window.width, window.height, window.render_dpr > 0 ? window.render_dpr : 1},
    };
    for (const Case& c : cases) {
        ui_set_target(ui, c.target, c.clear, green);
        EXPECT_EQ(ui->width, c.width) << c.what;
        EXPECT_EQ(ui->height, c.height) << c.what;
        EXPECT_EQ(ui->pixel_ratio, c.ratio) << c.what;
        ui->fixed_size = 1;
        ui_begin_frame(ui, nullptr, 0.016f);
        panel("p", 10, 10);
        // The pass is recorded by ui_end_frame, so clearing the list just before it leaves exactly
        // this frame's pass to check.
        gpu.passes.clear();
        EXPECT_EQ(ui_end_frame(ui), 1u) << c.what;
        ASSERT_EQ(gpu.passes.size(), 1u) << c.what;
        EXPECT_EQ(gpu.passes[0].render_target, c.drawn_into) << c.what;
        EXPECT_EQ(gpu.passes[0].keep_color, c.clear ? 0u : 1u) << c.what;
        // Green is passed in all cases, but a pass that keeps its colour must record 0 and not the
        // unused green.
        EXPECT_EQ(gpu.passes[0].clear_color[1], c.clear ? 1.0f : 0.0f) << c.what;
    }
    // The viewport call replaces size and ratio directly, whatever the last target set.
    ui_set_viewport(ui, 300, 200, 2);
    EXPECT_EQ(ui->width, 300u);
    EXPECT_EQ(ui->height, 200u);
    EXPECT_EQ(ui->pixel_ratio, 2.0f);
}

// The expected counts fit 120 segments for half a turn, or one per 1.5 degrees: 1.5708 is 90
// degrees and gives 60. A bend of 4 would need about 153 and is held at 128, 0.01 is raised to 2,
// and the sign of the bend does not matter.
TEST(UiSurfaceMesh, segments_follow_the_arc_and_stay_within_two_and_128) {
    struct Case {
        f32 bend;
        u32 segments;
    } cases[] = {{1.5707964f, 60}, {4.0f, 128}, {0.01f, 2}, {-1.5707964f, 60}, {3.14159265f, 120}};
    for (const Case& c : cases) EXPECT_EQ(ui_surface_bend_segments(c.bend), c.segments) << c.bend;
}

// The longer side decides, halving and rounding down: 3 goes to 1 in two levels, and 640 goes
// through 320, 160, 80, 40, 20, 10, 5 and 2 to 1 in ten.
TEST(UiSurfaceMesh, mip_levels_count_down_to_one_texel) {
    struct Case {
        u32 w, h, levels;
    } cases[] = {{1024, 512, 11}, {1, 1, 1}, {3, 2, 2}, {640, 360, 10}};
    for (const Case& c : cases) EXPECT_EQ(ui_surface_mip_levels(c.w, c.h), c.levels) << c.w << "x" << c.h;
}

TEST(UiSurfaceMesh, a_bent_surface_is_an_arc_of_unit_length_facing_plus_y) {
    Arena* arena = ARENA_CREATE(QV_MB(1), QV_KB(64));
    struct Case {
        f32 bend;
        u32 vertical;
    } cases[] = {{1.5707964f, 0}, {1.5707964f, 1}, {-0.8f, 0}};
    for (const Case& c : cases) {
        UISurfaceMesh m;
        ui_surface_mesh_bent(arena, c.bend, c.vertical, &m);
        u32 n = ui_surface_bend_segments(c.bend);
        // The strip has two vertices at each of its n + 1 cross-sections and two triangles for
        // each of its n segments.
        ASSERT_EQ(m.vertex_count, 2 * (n + 1));
        ASSERT_EQ(m.index_count, 6 * n);
        // The arc through the rows has length 1 (one unit of the bent axis) and radius 1 / |bend|.
        u32 along = c.vertical ? 2 : 0;
        f32 length = 0;
        // Adds up the straight chords between neighbouring cross-sections, taking the first vertex
        // of each pair. Chords are slightly shorter than the arc, which the tolerance of 0.001
        // allows for.
        for (u32 i = 0; i < n; i++) {
            const f32* a = m.positions + 3 * (2 * i);
            const f32* b = m.positions + 3 * (2 * i + 2);
            length += sqrtf((b[along] - a[along]) * (b[along] - a[along]) + (b[1] - a[1]) * (b[1] - a[1]));
        }
        EXPECT_NEAR(length, 1.0f, 1e-3f) << c.bend;
        // The middle of the sheet stays at y = 0, so the circle's centre is one radius away on the
        // y axis. A bend of -0.8 gives a radius of 1.25 and a centre at y = -1.25.
        const f32 r = 1.0f / fabsf(c.bend);
        for (u32 i = 0; i < m.vertex_count; i++) {
            const f32* p = m.positions + 3 * i;
            f32 cy = c.bend > 0 ? r : -r;  // the centre of the circle on the +y side for a positive bend
            EXPECT_NEAR(sqrtf(p[along] * p[along] + (p[1] - cy) * (p[1] - cy)), r, 1e-4f) << i;
        }
        // Every triangle winds so that its face normal agrees with the vertex normals.
        for (u32 t = 0; t < m.index_count; t += 3) {
            const f32* p0 = m.positions + 3 * m.indices[t];
            const f32* p1 = m.positions + 3 * m.indices[t + 1];
            const f32* p2 = m.positions + 3 * m.indices[t + 2];
            f32 e1[3] = {p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]}, e2[3] = {p2[0] - p0[0], p2[1] - p0[1], p2[2] - p0[2]};
            f32 fn[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
            const f32* vn = m.normals + 3 * m.indices[t];
            EXPECT_GT(fn[0] * vn[0] + fn[1] * vn[1] + fn[2] * vn[2], 0.0f) << c.bend << " triangle " << t / 3;
        }
        for (u32 a = 0; a < 3; a++) EXPECT_LE(m.bounds_min[a], m.bounds_max[a]);
    }
    UISurfaceMesh flat;
    ui_surface_mesh_flat(arena, &flat);
    ASSERT_EQ(flat.index_count, 6u);
    for (u32 t = 0; t < 6; t += 3) {
        const f32* p0 = flat.positions + 3 * flat.indices[t];
        const f32* p1 = flat.positions + 3 * flat.indices[t + 1];
        const f32* p2 = flat.positions + 3 * flat.indices[t + 2];
        // The y part of the cross product of two edges, which is enough for a flat quad facing
        // along y. Reversing the index order would turn its sign.
        f32 ny = (p1[2] - p0[2]) * (p2[0] - p0[0]) - (p1[0] - p0[0]) * (p2[2] - p0[2]);
        EXPECT_GT(ny, 0.0f) << "the flat quad's front is +y";
    }
    arena_destroy(arena);
}


// The camera looks along -z with +y up. For the identity rotation the surface's front, +y, must
// turn to (0, 0, 1) and its +z, the direction of the texture rows, to (0, -1, 0). Upright means
// relative to the camera, so a rolled camera rolls the surface with it.
TEST(UiSurfaceMesh, the_billboard_turns_the_front_to_the_camera_and_keeps_it_upright) {
    const f32 s = sqrtf(0.5f);
    struct Case {
        const char* what;
        f32 rot[4];
    } cases[] = {
        {"identity", {0, 0, 0, 1}},
        {"yaw 90", {0, s, 0, s}},
        {"yaw 180", {0, 1, 0, 0}},
        {"pitch down 30", {-0.258819f, 0, 0, 0.9659258f}},
        {"yaw and roll", {0.2f, 0.5f, 0.3f, 0.787f}},
        {"not normalised", {0, 2, 0, 2}},
    };
    for (const Case& c : cases) {
        f32 len = sqrtf(c.rot[0] * c.rot[0] + c.rot[1] * c.rot[1] + c.rot[2] * c.rot[2] + c.rot[3] * c.rot[3]);
        // The expected directions use a normalised copy, while the billboard function gets the raw
        // rotation. The last case, of length 2.83, therefore shows that it copes with other
        // lengths itself.
        f32 q[4] = {c.rot[0] / len, c.rot[1] / len, c.rot[2] / len, c.rot[3] / len};
        const f32 fz[3] = {0, 0, -1}, uy[3] = {0, 1, 0};
        f32 forward[3], up[3];
        ui_test_rotate(q, fz, forward);
        ui_test_rotate(q, uy, up);
        f32 b[4];
        ui_surface_billboard(c.rot, b);
        const f32 py[3] = {0, 1, 0}, pz[3] = {0, 0, 1};
        f32 front[3], down[3];
        ui_test_rotate(b, py, front);
        ui_test_rotate(b, pz, down);
        for (u32 i = 0; i < 3; i++) {
            EXPECT_NEAR(front[i], -forward[i], 1e-4f) << c.what << " front " << i;
            EXPECT_NEAR(down[i], -up[i], 1e-4f) << c.what << " down " << i;
        }
    }
}

}  // namespace

namespace {

TEST_F(UiSurfaceFixture, changing_a_familys_fallbacks_drops_the_words_the_surfaces_measured) {
    UISurface* s = make();
    ui_surface_begin(ui, s);
    UITextDesc t = {};
    t.size = 16;
    ui_text_element(Weave_String{true, 5, "hello"}, &t);
    ui_surface_end(ui, s);
    // Stops the test if no word was cached, because the 0 expected after the change would then
    // prove nothing.
    ASSERT_GT(ui->surfaces.weave->measuredWords.length, 0) << "the surface measured its text";
    ASSERT_EQ(Weave_GetCurrentContext(), ui->weave);
    // New fallbacks can change which font supplies a glyph and so a word's width. The window and
    // the surfaces keep separate word caches, so clearing only the current context's would leave
    // old widths in the surfaces.
    ui_family_set_fallbacks(ui, ui_default_font(ui), nullptr, 0);
    EXPECT_EQ(ui->surfaces.weave->measuredWords.length, 0) << "a surface's text is measured again with the new fonts";
    // The surfaces' cache belongs to another context, so the window's must be current again once
    // it has been cleared.
    EXPECT_EQ(Weave_GetCurrentContext(), ui->weave);
}

}  // namespace
