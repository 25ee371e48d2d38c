// The batch builder: quad records field by field, batching by texture, text and scissors, staging
// overflow, as the recording GPU double receives them.
#include "engine/ui/ui_batch.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <vector>

#include "engine/ui/ui_draw.h"
#include "engine/ui/ui_element.h"
#include "engine/ui/ui_gpu.h"
#include "engine/ui/ui_gpu_recorder.h"
#include "engine/ui/ui_system.h"
#include "support/test_log_capture.h"

namespace {

// Starts from a zeroed command, so what a test does not set is 0. The identity transform has to be
// written out: with m[0] and m[3] at 0 the builder emits no quad at all, as
// a_degenerate_transform_draws_nothing checks. The multipliers start at 1 so that they leave the
// opacity as it is.
Weave_RenderCommand command(u32 type, f32 x, f32 y, f32 w, f32 h) {
    Weave_RenderCommand c = {};
    c.commandType = type;
    c.boundingBox = {x, y, w, h};
    c.transform = {{1, 0, 0, 1, 0, 0, 0, 0, 0}};
    c.firstMultiplier = 1;
    c.secondMultiplier = 1;
    return c;
}

// Spreads one radius over all four corners; the defaults give an opaque white box with sharp
// corners.
Weave_RenderCommand rect(f32 x, f32 y, f32 w, f32 h, Weave_Color color = {255, 255, 255, 255}, f32 radius = 0) {
    Weave_RenderCommand c = command(WEAVE_RENDER_COMMAND_TYPE_RECTANGLE, x, y, w, h);
    c.renderData.rectangle.backgroundColor = color;
    c.renderData.rectangle.cornerRadius = {radius, radius, radius, radius};
    return c;
}

// An extension record with nothing attached. The index fields are set to -1 because 0 is a valid
// index: a zeroed record would refer to command 0, paint record 0 and backdrop job 0. A command
// reaches the record through its userData pointer, so the record has to outlive the build.
UIElementExt ext_record() {
    UIElementExt e = {};
    e.tag = UI_EXT_TAG;
    e.first_command = e.first_paint = e.backdrop_job = -1;
    e.border_paint_command = e.border_paint = e.outline_paint = -1;
    return e;
}

// Holds one UI per test together with the recorder and the captured log. Tests fill commands, call
// build() and then read gpu.draws, gpu.quads() or fields of ui. As members, the recorder and the
// log exist before SetUp creates the UI and are destroyed only after TearDown has shut it down.
struct BatchFixture : ::testing::Test {
    GpuRecorder gpu;
    UISystem* ui = nullptr;
    std::vector<Weave_RenderCommand> commands;
    TestLogCapture log;

    void SetUp() override {
        UIInitDesc d = {};
        d.render_target = GpuRecorder::handle(9);
        // Room for two full staging blocks of 8192 quads, so that
        // staging_overflow_warns_and_starts_a_new_batch overflows the staging and not the GPU
        // buffer.
        d.initial_quad_instances = 16384;
        gpu.target_width = 800;
        gpu.target_height = 600;
        ui = ui_create(&d, nullptr);
    }
    void TearDown() override { ui_shutdown(ui); }
    // Batches the current commands as one new GPU frame. Draws of an earlier build are cleared
    // first, so a test that builds several times sees the draws of the last call only. The frame
    // arena is reset too: nothing allocated from it may be kept from one build to the next.
    void build(f32 ratio = 1) {
        ui->pixel_ratio = ratio;
        arena_reset(ui->frame_arena);
        // The array borrows the vector's storage and gives its size for both counts; the vector
        // must not grow while the builder reads it.
        Weave_RenderCommandArray array = {(i32)commands.size(), (i32)commands.size(), commands.data()};
        gpu.draws.clear();
        gpu.next_frame();
        ui_buffers_peak_report(ui);
        ui_build_batches(ui, &array);
    }
};

TEST_F(BatchFixture, rectangle_quad_fields) {
    // At ratio 2 the box (10, 20, 40, 40) becomes (20, 40, 80, 80) in pixels.
    commands.push_back(rect(10, 20, 40, 40, {255, 128, 0, 128}, 30));
    commands.back().firstMultiplier = 0.5f;
    commands.back().secondMultiplier = 0.25f;
    build(2);
    std::vector<UIQuadInstance> q = gpu.quads();
    ASSERT_EQ(q.size(), 1u);
    const f32* f = q[0].f;
    EXPECT_EQ(f[0], 20);
    EXPECT_EQ(f[1], 40);
    EXPECT_EQ(f[2], 80);
    EXPECT_EQ(f[3], 80);
    EXPECT_FLOAT_EQ(f[4], 1);
    // Colour channels are converted from sRGB to linear: green 128 becomes 0.2158605, not 128 /
    // 255 = 0.502.
    EXPECT_NEAR(f[5], 0.2158605f, 1e-6);
    EXPECT_EQ(f[6], 0);
    // Alpha is not converted, only scaled to 0..1 and multiplied by firstMultiplier: 128 / 255 x
    // 0.5 is about 0.251.
    EXPECT_FLOAT_EQ(f[7], 128.0f / 255 * 0.5f);
    // Radii of 30 on a 40 x 40 box scale down to 20 each, then to pixels.
    for (u32 i = 8; i < 12; i++) EXPECT_FLOAT_EQ(f[i], 40) << i;
    for (u32 i = 12; i < 28; i++) EXPECT_EQ(f[i], 0) << i;
    // Words 28 to 31 hold the linear part of the transform, here the identity.
    EXPECT_EQ(f[28], 1);
    EXPECT_EQ(f[29], 0);
    EXPECT_EQ(f[30], 0);
    EXPECT_EQ(f[31], 1);
    // secondMultiplier travels in a word of its own and is not folded into the alpha above, which
    // would otherwise be about 0.063.
    EXPECT_EQ(f[32], 0.25f);
    for (u32 i = 33; i < 40; i++) EXPECT_EQ(f[i], 0) << i;
    ASSERT_EQ(gpu.draws.size(), 1u);
    const GpuRecorder::Draw& d = gpu.draws[0];
    EXPECT_EQ(d.pipeline, ui->quad_programs[1]);  // a plain rounded rectangle: the surface program
    EXPECT_EQ(d.vertex_count, 6u);
    EXPECT_EQ(d.instance_count, 1u);
    EXPECT_EQ(d.bindings.storage_buffers[0], ui->quad_buffer);
    EXPECT_EQ(d.bindings.storage_buffers[1], ui->clip_path_buffer);
    EXPECT_EQ(d.bindings.storage_buffers[2], ui->paint_buffer);
    EXPECT_EQ(d.bindings.textures[0], ui->white_texture);
    // With no scissor command the scissor is the whole target in pixels: 800 x 600 times the ratio
    // 2.
    const i32 whole[4] = {0, 0, 1600, 1200};
    for (u32 i = 0; i < 4; i++) EXPECT_EQ(d.scissor[i], whole[i]);
}

TEST_F(BatchFixture, border_quad_fields_and_empty_borders) {
    UIElementExt e = ext_record();
    e.border_style = 2;
    Weave_RenderCommand b = command(WEAVE_RENDER_COMMAND_TYPE_BORDER, 5, 6, 100, 50);
    b.renderData.border.color = {0, 0, 255, 255};
    // The first two widths lie across x and the next two across y, so the x scale of 2 doubles
    // only the first pair: 1, 2, 3, 4 arrive in words 12 to 15 as 2, 4, 3, 4.
    b.renderData.border.width = {1, 2, 3, 4, 0};
    b.renderData.border.cornerRadius = {4, 0, 0, 8};
    b.userData = &e;
    // The scale also goes into the box itself: x 5 becomes 10 and the width 100 becomes 200, while
    // the height stays 50.
    b.transform.m[0] = 2;  // scale x 2 on the axis-aligned path
    commands.push_back(b);
    // Its widths are all 0, so it adds no quad; the single record checked below belongs to the
    // first border.
    Weave_RenderCommand none = command(WEAVE_RENDER_COMMAND_TYPE_BORDER, 0, 0, 10, 10);
    commands.push_back(none);
    build();
    std::vector<UIQuadInstance> q = gpu.quads();
    ASSERT_EQ(q.size(), 1u);
    const f32* f = q[0].f;
    EXPECT_EQ(f[0], 10);
    EXPECT_EQ(f[2], 200);
    EXPECT_EQ(f[3], 50);
    EXPECT_EQ(f[6], 1);
    EXPECT_EQ(f[7], 1);
    // Mean scale 1.5: radii 6 and 12.
    EXPECT_EQ(f[8], 6);
    EXPECT_EQ(f[11], 12);
    EXPECT_EQ(f[12], 2);
    EXPECT_EQ(f[13], 4);
    EXPECT_EQ(f[14], 3);
    EXPECT_EQ(f[15], 4);
    EXPECT_EQ(f[26], 2);
}

TEST_F(BatchFixture, outer_and_inset_shadows_around_the_fill) {
    UIElementExt e = ext_record();
    // After the colour come offset x, offset y, blur, spread and the inset flag. At ratio 2 the
    // offsets 2 and 3 become 4 and 6 in words 20 and 21, and the spread 1 becomes 2 in word 23.
    e.shadows[0] = {{0, 0, 0, 255}, 2, 3, 4, 1, 0};
    e.shadows[1] = {{0, 0, 0, 51}, 0, 1, 2, 0, 1};
    e.shadow_count = 2;
    // The outer shadow's quad carries the element's border width in pixels as well: 1 x 2 = 2 in
    // word 12, beside the corner radius 5 x 2 = 10 in word 8.
    e.border_width[0] = 1;
    Weave_RenderCommand r = rect(0, 0, 60, 30, {255, 255, 255, 255}, 5);
    r.userData = &e;
    commands.push_back(r);
    Weave_RenderCommand again = r;  // a second command of the same element draws no shadow again
    commands.push_back(again);
    build(2);
    std::vector<UIQuadInstance> q = gpu.quads();
    ASSERT_EQ(q.size(), 4u);
    // Outer shadow, fill, inset shadow, then the fill of the second command.
    EXPECT_EQ(q[0].f[16], 1);
    EXPECT_EQ(q[0].f[20], 4);
    EXPECT_EQ(q[0].f[21], 6);
    EXPECT_EQ(q[0].f[22], 4);
    EXPECT_EQ(q[0].f[23], 2);
    EXPECT_EQ(q[0].f[12], 2);
    EXPECT_EQ(q[0].f[8], 10);
    EXPECT_EQ(q[1].f[16], 0);
    EXPECT_EQ(q[2].f[16], 2);
    // The inset shadow's alpha: 51 / 255.
    EXPECT_FLOAT_EQ(q[2].f[7], 0.2f);
    EXPECT_EQ(q[3].f[16], 0);
    // The batch holding an outer shadow draws 24 indices per quad; each run of one program is one
    // draw: shadow, surface, shadow (inset), surface.
    ASSERT_EQ(gpu.draws.size(), 4u);
    const u32 programs[4] = {5, 1, 5, 1};
    for (u32 i = 0; i < 4; i++) {
        EXPECT_EQ(gpu.draws[i].pipeline, ui->quad_programs[programs[i]]) << i;
        EXPECT_EQ(gpu.draws[i].vertex_count, 24u) << i;
        EXPECT_EQ(gpu.draws[i].instance_count, 1u) << i;
        EXPECT_EQ(gpu.draws[i].uniforms[2], i) << i;  // first instance in the quad buffer
    }
}

TEST_F(BatchFixture, paint_carrying_quads_and_a_full_paint_buffer) {
    // Enough records for the largest case; each case's paint_count says how many of them the frame
    // holds. The byte value is filler that no check reads.
    std::vector<u8> records(300 * UI_PAINT_BYTES, 7);
    struct Case {
        const char* name;
        u32 paint_count;  // records this frame
        u32 kinds;
        i32 backdrop_job;
        u8 job_ok;
        // The record words expected in the quad. The backdrop is stored as job + 1, so job 3 reads
        // 4 and 0 means none. Kinds 5 is 4 (backdrop) plus 1: where the backdrop cannot be drawn,
        // the 4 is taken off, leaving 1, and the first paint moves from 0 to 1 to pass over the
        // backdrop's header.
        f32 want_first, want_count, want_kinds, want_backdrop, want_alpha;
        u32 program;
    } cases[] = {
        {"gradient", 2, 1, -1, 0, 0, 2, 1, 0, 0.5f, 3},
        {"backdrop without a job: its header is skipped, the other paints stay", 2, 5, -1, 0, 1, 2, 1, 0, 0.5f, 3},
        {"backdrop with its job", 2, 5, 3, 1, 0, 2, 5, 4, 0.5f, 3},
        {"backdrop whose job failed draws its fallback", 2, 5, 3, 0, 1, 2, 1, 0, 0.5f, 3},
        {"paint buffer full: the plain colour", 300, 1, -1, 0, 0, 0, 0, 0, 0.5f, 1},
    };
    for (const Case& c : cases) {
        UIElementExt e = ext_record();
        // The index of the one command in the list, which ties the element's paints to it.
        e.first_command = 0;
        e.first_paint = 0;
        e.paint_count = 2;
        e.paint_kinds = c.kinds;
        e.backdrop_job = c.backdrop_job;
        e.background[0] = 255;
        // Half of 255, so the background's alpha is exactly 0.5.
        e.background[3] = 127.5f;
        // The command's own colour is almost transparent black, so a red of 1 in the quad can only
        // have come from the extension's background.
        Weave_RenderCommand r = rect(0, 0, 10, 10, {0, 0, 0, 1});
        r.firstMultiplier = 0.8f;
        r.userData = &e;
        commands.assign(1, r);
        ui->paint_count = c.paint_count;
        ui->paint_records = records.data();
        // Indexed by backdrop_job: only entry 3 differs between cases. The UI keeps a pointer to
        // this array, so build() has to run inside the same loop pass.
        const u8 jobs[4] = {0, 0, 0, c.job_ok};
        ui->backdrop_job_ok = jobs;
        ui->backdrop_job_count = 4;
        build();
        std::vector<UIQuadInstance> q = gpu.quads();
        ASSERT_EQ(q.size(), 1u) << c.name;
        EXPECT_EQ(q[0].f[17], c.want_first) << c.name;
        EXPECT_EQ(q[0].f[18], c.want_count) << c.name;
        EXPECT_EQ(q[0].f[19], c.want_kinds) << c.name;
        EXPECT_EQ(q[0].f[27], c.want_backdrop) << c.name;
        EXPECT_EQ(q[0].f[4], 1) << c.name;  // the extension's background colour, not the command's
        // With paints the alpha leaves out firstMultiplier and stays 0.5. In the last case the 300
        // records do not fit in 256, the quad falls back to the plain colour path, and the
        // multiplier is applied: 0.5 x 0.8 = 0.4.
        EXPECT_FLOAT_EQ(q[0].f[7], c.paint_count > 256 ? 0.5f * 0.8f : c.want_alpha) << c.name;
        EXPECT_EQ(gpu.draws[0].pipeline, ui->quad_programs[c.program]) << c.name;
    }
    // The last case asks for the capacity of 256 plus the 300 records that did not fit. Nothing is
    // uploaded in part: the paint buffer stays empty for that frame.
    EXPECT_EQ(ui->paint_pending, 556u);
    EXPECT_EQ(ui->paints_usable, 0);
    EXPECT_EQ(log.last(),
              "ui: paint buffer full (capacity 256), gradients, backgrounds and backdrops draw their colour "
              "this frame");
    EXPECT_EQ(gpu.labelled("ui_quad: ui_paints")->bytes.size(), 0u);
}

TEST_F(BatchFixture, quad_writers_clear_and_set_their_words) {
    // The writers are called directly, without a build, so the state they read from the UI is set
    // by hand here.
    ui->pixel_ratio = 2;
    ui->clip_reference = 3;
    ui->second_multiplier = 0.5f;
    ui->paint_base = 10;
    ui->paints_usable = 1;
    f32* f = ui->quad_staging[0].f;
    // A marker value in all 40 words: a word that still reads 9 was not touched by the writer.
    for (u32 i = 0; i < 40; i++) f[i] = 9;
    ui_quad_clear_extras(ui, 0, 2.5f);
    for (u32 i = 0; i < 40; i++) {
        // Word 16 holds the clip reference times 4, which leaves room below for the shape's
        // number: 3 x 4 + 0 = 12. Word 24 takes the argument and word 32 the second multiplier.
        // The other extras become 0, while the box, colour, radii, border widths and transform
        // words keep the marker.
        f32 want = i == 16                                        ? 12
                   : i == 24                                      ? 2.5f
                   : i == 32                                      ? 0.5f
                   : (i >= 17 && i <= 27) || (i >= 33 && i <= 35) ? 0
                                                                  : 9;
        EXPECT_EQ(f[i], want) << i;
    }
    // Corner flags and length: (4 + extra) x the mean scale 2 x the ratio 2; never below 0.
    UIElementExt e = ext_record();
    Weave_RenderCommand c = rect(0, 0, 10, 10);
    c.transform.m[0] = c.transform.m[3] = 2;
    ui_quad_corner_shape(ui, 0, &e, &c, 1);
    EXPECT_EQ(f[33], 0);
    e.corner_shape_mask = 5;
    e.corner_shape_value = 4;
    ui_quad_corner_shape(ui, 0, &e, &c, 1);
    EXPECT_EQ(f[33], 5);
    // (4 + 1) x 2 x 2 = 20. With an extra of -10 the sum is -6, so the length is held at 0 below.
    EXPECT_EQ(f[34], 20);
    ui_quad_corner_shape(ui, 0, &e, &c, -10);
    EXPECT_EQ(f[34], 0);
    // One paint record: none for a negative index or unavailable paints.
    ui_quad_set_paint_index(ui, 0, -1, 0.7f);
    // Word 19 is still 0 from the clearing above, so a rejected paint leaves the quad without any
    // paint kind.
    EXPECT_EQ(f[19], 0);
    ui->paints_usable = 0;
    ui_quad_set_paint_index(ui, 0, 2, 0.7f);
    EXPECT_EQ(f[19], 0);
    ui->paints_usable = 1;
    ui_quad_set_paint_index(ui, 0, 2, 0.7f);
    // Word 17 is an absolute record index: paint_base 10 plus the index 2. The kind in word 19 is
    // 1.
    const f32 paint[4] = {12, 0, 1, 9};
    for (u32 i = 0; i < 3; i++) EXPECT_EQ(f[17 + i], paint[i]) << i;
    EXPECT_FLOAT_EQ(f[25], 0.7f);
    // The opacity 0.7 went to word 25; the alpha word, 9 until now, is set to 1 so that opacity is
    // not applied a second time through it.
    EXPECT_EQ(f[7], 1);
    // Program templates: the variant's program with alpha blending; any other number the general.
    UIGpuPipelineDesc d;
    ui_quad_program_template(&d, 6);
    EXPECT_STREQ(d.name, "ui_quad_shadow_clip");
    EXPECT_EQ(d.blend.enabled, 1u);
    EXPECT_EQ(d.blend.src_factor, UI_GPU_BLEND_SRC_ALPHA);
    EXPECT_EQ(d.blend.dst_factor, UI_GPU_BLEND_ONE_MINUS_SRC_ALPHA);
    ui_quad_program_template(&d, 9);
    EXPECT_STREQ(d.name, "ui_quad");
}

TEST_F(BatchFixture, no_own_fill_draws_only_the_shadows) {
    UIElementExt e = ext_record();
    // The element's shadows hang on its rectangle command, so that command still has to be in the
    // list even though its fill is left out.
    e.no_own_fill = 1;
    e.shadows[0] = {{0, 0, 0, 255}, 0, 0, 8, 0, 0};
    e.shadow_count = 1;
    Weave_RenderCommand r = rect(0, 0, 10, 10, {0, 0, 0, 1});
    r.userData = &e;
    commands.push_back(r);
    build();
    std::vector<UIQuadInstance> q = gpu.quads();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].f[16], 1);
}

TEST_F(BatchFixture, a_texture_change_starts_a_batch_and_text_splits_one) {
    struct Case {
        const char* name;
        std::vector<u32> kinds;  // 1 rectangle, 3 text, 4 image
        // The quads in each expected draw, in order; image says whether that draw binds the
        // image's texture or the white one. Three rectangles, an image and two rectangles give 3,
        // 1, 2.
        std::vector<u32> instances;
        std::vector<bool> image;
    } cases[] = {
        {"image between rectangles", {1, 1, 1, 4, 1, 1}, {3, 1, 2}, {false, true, false}},
        {"text between rectangles", {1, 3, 1}, {1, 1}, {false, false}},
    };
    for (const Case& c : cases) {
        commands.clear();
        for (u32 k : c.kinds) {
            Weave_RenderCommand cmd = rect(0, 0, 10, 10);
            cmd.commandType = k;
            // The data pointer carries the texture handle itself as a number; it is not an address
            // to read from.
            if (k == 4) cmd.renderData.image.data = (void*)(uintptr_t)GpuRecorder::handle(77);
            commands.push_back(cmd);
        }
        build();
        ASSERT_EQ(gpu.draws.size(), c.instances.size()) << c.name;
        for (size_t i = 0; i < c.instances.size(); i++) {
            EXPECT_EQ(gpu.draws[i].instance_count, c.instances[i]) << c.name << " " << i;
            EXPECT_EQ(gpu.draws[i].bindings.textures[0], c.image[i] ? GpuRecorder::handle(77) : ui->white_texture)
                << c.name << " " << i;
        }
    }
    // The count is that of the last case: its two rectangles. The text command adds no quad
    // record, yet it splits the rectangles into two draws, although both use the white texture.
    EXPECT_EQ(gpu.quads().size(), 2u);
}

TEST_F(BatchFixture, scissors_intersect_and_restore) {
    commands.push_back(command(WEAVE_RENDER_COMMAND_TYPE_SCISSOR_START, 10, 10, 100, 100));
    commands.push_back(rect(0, 0, 5, 5));
    // It does not meet the first scissor, so the intersection keeps its origin (200, 200) with
    // size 0 x 0. The rectangle after it is still recorded as a draw.
    commands.push_back(command(WEAVE_RENDER_COMMAND_TYPE_SCISSOR_START, 200, 200, 50, 50));  // outside
    commands.push_back(rect(0, 0, 5, 5));
    commands.push_back(command(WEAVE_RENDER_COMMAND_TYPE_SCISSOR_END, 0, 0, 0, 0));
    commands.push_back(rect(0, 0, 5, 5));
    commands.push_back(command(WEAVE_RENDER_COMMAND_TYPE_SCISSOR_END, 0, 0, 0, 0));
    commands.push_back(command(WEAVE_RENDER_COMMAND_TYPE_SCISSOR_END, 0, 0, 0, 0));  // never below the target
    commands.push_back(rect(0, 0, 5, 5));
    build();
    // One draw per rectangle: a scissor command ends the running batch, so quads with different
    // scissors are never drawn together.
    ASSERT_EQ(gpu.draws.size(), 4u);
    const i32 want[4][4] = {{10, 10, 100, 100}, {200, 200, 0, 0}, {10, 10, 100, 100}, {0, 0, 800, 600}};
    for (u32 d = 0; d < 4; d++)
        for (u32 i = 0; i < 4; i++) EXPECT_EQ(gpu.draws[d].scissor[i], want[d][i]) << d << " " << i;
}

// A clipping element turned about its centre clips its children to the pixels its turned box
// covers: the box's corners mapped by the command's transform, floored and ceiled.
TEST_F(BatchFixture, a_turned_scissor_covers_its_turned_box) {
    struct Case {
        const char* what;
        f32 degrees, scale;
    } cases[] = {
        {"a quarter turn", 90, 1},
        {"thirty degrees", 30, 1},
        {"thirty degrees at twice the size", 30, 2},
        {"a half turn", 180, 1},
    };
    // (px, py) is the centre of the box, (150, 130).
    const f32 x = 100, y = 100, w = 100, h = 60, px = x + w / 2, py = y + h / 2;
    for (const Case& k : cases) {
        f32 r = k.degrees * 3.14159265f / 180, a = cosf(r) * k.scale, b = sinf(r) * k.scale;
        // The translation keeps the centre in place: a x px - b x py + m[4] gives px again. For
        // the quarter turn, a = 0 and b = 1, m[4] is 280 and m[5] is -20. The corner (100, 100)
        // goes to (180, 80) and (200, 160) to (120, 180), so the 100 x 60 box covers 60 x 100
        // pixels.
        f32 m[9] = {a, b, -b, a, px - (a * px - b * py), py - (b * px + a * py), 0, 0, 0};
        Weave_RenderCommand s = command(WEAVE_RENDER_COMMAND_TYPE_SCISSOR_START, x, y, w, h);
        memcpy(s.transform.m, m, sizeof m);
        commands.clear();
        commands.push_back(s);
        commands.push_back(rect(x, y, 5, 5));
        build();
        // The expected bounds are worked out here from the four mapped corners, independently of
        // the builder.
        f32 lo[2] = {1e30f, 1e30f}, hi[2] = {-1e30f, -1e30f};
        for (f32 cx : {x, x + w})
            for (f32 cy : {y, y + h}) {
                f32 p[2] = {m[0] * cx + m[2] * cy + m[4], m[1] * cx + m[3] * cy + m[5]};
                for (u32 i = 0; i < 2; i++) lo[i] = fminf(lo[i], p[i]), hi[i] = fmaxf(hi[i], p[i]);
            }
        ASSERT_EQ(gpu.draws.size(), 1u) << k.what;
        const i32* got = gpu.draws[0].scissor;
        for (u32 i = 0; i < 2; i++) {
            // One pixel of slack: sine and cosine are rounded, so a corner that should fall on a
            // whole pixel can land just beside it, and floor or ceil then moves it by one.
            EXPECT_NEAR(got[i], floorf(lo[i]), 1) << k.what << " " << i;
            // A scissor is stored as origin and size, so the far edge is their sum.
            EXPECT_NEAR(got[i] + got[2 + i], ceilf(hi[i]), 1) << k.what << " " << i;
        }
    }
}

TEST_F(BatchFixture, scissors_deeper_than_the_stack_do_not_pop_their_parents) {
    // 40 nested scissors, each 1 pixel inside the last, then a rectangle after every end.
    for (u32 i = 0; i < 40; i++)
        commands.push_back(command(WEAVE_RENDER_COMMAND_TYPE_SCISSOR_START, (f32)i, 0, 400, 400));
    for (u32 i = 0; i < 40; i++) {
        commands.push_back(command(WEAVE_RENDER_COMMAND_TYPE_SCISSOR_END, 0, 0, 0, 0));
        commands.push_back(rect(0, 0, 5, 5));
    }
    build();
    // Each rectangle is its own draw even while the scissor stays the same for the first nine
    // ends, since every scissor command ends the batch.
    ASSERT_EQ(gpu.draws.size(), 40u);
    // The stack holds the target and 31 scissors: the ends of the 9 deeper ones keep the 31st
    // (x = 30); then each end restores its parent.
    for (u32 d = 0; d < 40; d++) {
        // Scissor i starts at x = i, so the intersection's x names the scissor in force. Draws 0
        // to 8 still see x = 30; draw 9 sees 38 - 9 = 29, draw 38 sees 0 from the first scissor,
        // and draw 39 sees 0 from the target.
        i32 want_x = d < 9 ? 30 : (d == 39 ? 0 : 38 - (i32)d);
        EXPECT_EQ(gpu.draws[d].scissor[0], want_x) << d;
    }
}

TEST_F(BatchFixture, staging_overflow_warns_and_starts_a_new_batch) {
    // One quad more than the staging holds.
    for (u32 i = 0; i < 8193; i++) commands.push_back(rect(0, 0, 1, 1));
    build();
    u32 warned = 0;
    for (const auto& l : log.lines) warned += l.message == "ui quad staging overflow, flushing batch";
    EXPECT_EQ(warned, 1u);
    ASSERT_EQ(gpu.draws.size(), 2u);
    EXPECT_EQ(gpu.draws[0].instance_count, 8192u);
    EXPECT_EQ(gpu.draws[1].instance_count, 1u);
    // The second batch follows the first in the same quad buffer, so its first instance is 8192.
    EXPECT_EQ(gpu.draws[1].uniforms[2], 8192u);
}

TEST_F(BatchFixture, a_full_quad_buffer_drops_the_batch_and_warns_once) {
    for (u32 i = 0; i < 8193; i++) commands.push_back(rect(0, 0, 1, 1));
    UIInitDesc d = {};
    d.render_target = GpuRecorder::handle(9);
    d.initial_quad_instances = 8192;
    // The UI from SetUp is replaced by one with a smaller buffer. It is shut down before the
    // pointer is overwritten, and TearDown then shuts down the new one.
    ui_shutdown(ui);
    ui = ui_create(&d, nullptr);
    build();
    // build() starts a new GPU frame on each call, so the second call may warn again.
    build();
    u32 warned = 0;
    for (const auto& l : log.lines)
        warned += l.message.find("ui: quad buffer full (capacity=8192 cap=32768), dropping a batch") == 0;
    EXPECT_EQ(warned, 2u);  // once per GPU frame
    // The request is twice the capacity of 8192, although the commands come to 8193 quads.
    EXPECT_EQ(ui->quad_pending, 16384u);
    // Draws of the second build only: the full batch of 8192 fits, and the batch with the one
    // remaining quad is dropped.
    EXPECT_EQ(gpu.draws.size(), 1u);
}

TEST_F(BatchFixture, a_degenerate_transform_draws_nothing) {
    Weave_RenderCommand r = rect(0, 0, 10, 10);
    // With both scales 0 the linear part is all zeros and the box collapses to a point. The batch
    // builder drops such a command and does not read the zeros as an identity.
    r.transform.m[0] = 0;
    r.transform.m[3] = 0;
    commands.push_back(r);
    build();
    EXPECT_TRUE(gpu.quads().empty());
}

// Layouts made by Weave, finished by the UI (paints and clip-path nodes as a frame has them) and
// batched in recording mode: each row gives the draw items in order and what the first quad
// record carries.
void custom_between_boxes() {
    UIElementDesc row = {};
    row.direction = WEAVE_LEFT_TO_RIGHT;
    Weave__OpenElement();
    ui_element_configure(&row, __FILE__, __LINE__);
    for (u32 i = 0; i < 3; i++) {
        UIElementDesc d = {};
        // The same minimum and maximum fix the size, so the three boxes lie at x 0, 20 and 40.
        d.width = {20, 20, WEAVE__SIZING_TYPE_FIXED};
        d.height = {10, 10, WEAVE__SIZING_TYPE_FIXED};
        d.background[0] = d.background[3] = 255;
        // Static because the element is finished and batched after this function has returned, and
        // the description only points at these bytes.
        static const f32 uniforms[4] = {1, 2, 3, 4};
        if (i == 1) {
            d.custom.pipeline = GpuRecorder::handle(55);
            d.custom.uniforms = uniforms;
            d.custom.uniform_size = sizeof uniforms;
            d.custom.texture_count = 1;
            d.custom.textures[0] = GpuRecorder::handle(56);
        }
        Weave__OpenElement();
        ui_element_configure(&d, __FILE__, __LINE__);
        Weave__CloseElement();
    }
    Weave__CloseElement();
}

// A 40 x 40 box at (10, 10) clipped to its top-left triangle, then a plain box beside it.
void clipped_box() {
    UIElementDesc row = {};
    row.direction = WEAVE_LEFT_TO_RIGHT;
    // Entries 0 and 2 are the left and the top padding, which put the first box at (10, 10).
    row.padding[0] = row.padding[2] = 10;
    Weave__OpenElement();
    ui_element_configure(&row, __FILE__, __LINE__);
    UIElementDesc d = {};
    d.width = {40, 40, WEAVE__SIZING_TYPE_FIXED};
    d.height = {40, 40, WEAVE__SIZING_TYPE_FIXED};
    d.background[1] = d.background[3] = 255;
    d.clip_shape.point_count = 3;
    // Points are fractions of the box, and point 0 stays (0, 0). With (1, 0) and (0, 1) a 40 x 40
    // box gets the triangle (0, 0), (40, 0), (0, 40).
    d.clip_shape.points[1][0] = 1;
    d.clip_shape.points[2][1] = 1;
    Weave__OpenElement();
    ui_element_configure(&d, __FILE__, __LINE__);
    Weave__CloseElement();
    // Copied before the clip is removed, so the two boxes differ in nothing but the clip.
    UIElementDesc plain = d;
    plain.clip_shape = {};
    Weave__OpenElement();
    ui_element_configure(&plain, __FILE__, __LINE__);
    Weave__CloseElement();
    Weave__CloseElement();
}

TEST_F(BatchFixture, layouts_become_draw_items_and_records) {
    struct Item {
        // count is the number of quads, 0 for a custom draw. A custom draw is marked live and its
        // bounds span the whole 800 pixel target, not just its 20 pixel box.
        u32 kind, live, count;
        f32 x0, x1;  // bounds across
    };
    struct Case {
        const char* name;
        void (*declare)();
        std::vector<Item> items;
        u32 quads;
        u32 first_clip;  // clip index (1-based in this frame's clip-path records) of the first quad
    } cases[] = {
        {"a custom draw cuts the quad run and is live",
         custom_between_boxes,
         {{UI_DRAW_QUADS, 0, 1, 0, 20}, {UI_DRAW_CUSTOM, 1, 0, 0, 800}, {UI_DRAW_QUADS, 0, 1, 40, 60}},
         2,
         0},
        {"a clipped box carries its clip (the clip program: its own batch); the next box is plain",
         clipped_box,
         {{UI_DRAW_QUADS, 0, 1, 10, 50}, {UI_DRAW_QUADS, 0, 1, 50, 90}},
         2,
         1},
    };
    for (const Case& c : cases) {
        // A whole frame in its required order: begin, declare the elements, finish the layout,
        // batch, end. The records are read before ui_end_frame, which releases the frame's
        // clip-path records.
        ui_begin_frame(ui, nullptr, 1.0f / 60);
        c.declare();
        ui_finish_layout(ui);
        // Switches the builder from drawing to recording: it then fills draw_commands, frame_quads
        // and damage and issues no GPU draws.
        ui->immediate = 0;
        gpu.draws.clear();
        gpu.next_frame();
        ui_build_batches(ui, &ui->commands);
        ASSERT_EQ(ui->draw_commands.count, c.items.size()) << c.name;
        const UIDrawItem* items = (const UIDrawItem*)ui->draw_commands.data;
        for (size_t i = 0; i < c.items.size(); i++) {
            EXPECT_EQ(items[i].kind, c.items[i].kind) << c.name << " " << i;
            EXPECT_EQ(items[i].live, c.items[i].live) << c.name << " " << i;
            EXPECT_EQ(items[i].count, c.items[i].count) << c.name << " " << i;
            EXPECT_EQ(items[i].bounds[0], c.items[i].x0) << c.name << " " << i;
            EXPECT_EQ(items[i].bounds[2], c.items[i].x1) << c.name << " " << i;
        }
        // Recording draws nothing; every cacheable quad left a damage record.
        EXPECT_TRUE(gpu.draws.empty()) << c.name;
        EXPECT_EQ(ui->damage.count, c.quads) << c.name;
        ASSERT_EQ(ui->frame_quads.count, c.quads) << c.name;
        const UIQuadInstance* q = (const UIQuadInstance*)ui->frame_quads.data;
        // The clip reference is 1-based so that 0 can mean no clip, and it counts from where this
        // frame's records start in the buffer. With clip_path_first at 0 the first record is
        // reference 1, stored as 4 x 1 = 4.
        EXPECT_EQ(q[0].f[UI_QUAD_CLIP_MODE], 4.0f * (f32)(c.first_clip ? c.first_clip + ui->clip_path_first : 0))
            << c.name;
        EXPECT_EQ(q[c.quads - 1].f[UI_QUAD_CLIP_MODE], 0) << c.name;
        for (size_t i = 0; i < c.items.size(); i++) {
            if (items[i].kind != UI_DRAW_CUSTOM) continue;
            // The custom item's payload: the element's pipeline, its own uniform bytes and texture,
            // and the block that places it (target size, then its pixel rectangle).
            const UICustomPayload* p = (const UICustomPayload*)items[i].payload;
            EXPECT_EQ(p->pipeline, GpuRecorder::handle(55)) << c.name;
            EXPECT_EQ(p->uniform_size, 16u) << c.name;
            EXPECT_EQ(((const f32*)p->uniforms)[3], 4) << c.name;
            EXPECT_EQ(p->bindings.textures[0], GpuRecorder::handle(56)) << c.name;
            // The target is 800 x 600, and the middle box lies at (20, 0) with size 20 x 10, right
            // after the first 20 pixel box.
            const f32 block[8] = {800, 600, 0, 0, 20, 0, 20, 10};
            for (u32 k = 0; k < 8; k++) EXPECT_EQ(p->block[k], block[k]) << c.name << " block " << k;
        }
        // Back to drawing directly before the frame ends, so the next case starts from the same
        // state.
        ui->immediate = 1;
        ui_end_frame(ui);
    }
    EXPECT_EQ(ui->clip_path_record_count, 0u);  // the frame's records go with the frame
}

TEST(UiBatch, srgb_to_linear_follows_the_transfer_function) {
    // Inputs run from 0 to 255, not 0 to 1. 10 / 255 is about 0.039, below the curve's threshold
    // of 0.04045, so it is only divided by 12.92; 128 is above it and takes the power branch:
    // ((0.502 + 0.055) / 1.055) ^ 2.4, about 0.2159.
    const f32 cases[][2] = {{0, 0}, {10, 10 / 255.0f / 12.92f}, {255, 1}, {128, 0.2158605f}};
    for (const auto& c : cases) EXPECT_NEAR(ui_srgb_to_linear(c[0]), c[1], 1e-6) << c[0];
}

}  // namespace
