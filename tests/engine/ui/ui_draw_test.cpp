// Draw commands: quad batches cut by program variant and live flag, uploads once per frame,
// damage records in recording mode, glyph commands with their payload and bounds, and the
// scissor given only when it changes; read through the recording GPU double.
#include "engine/ui/ui_draw.h"

#include <gtest/gtest.h>
#include <string.h>

#include "engine/ui/ui_geometry.h"
#include "engine/ui/ui_gpu_recorder.h"
#include "engine/ui/ui_system.h"
#include "support/test_log_capture.h"

namespace {

struct DrawFixture : ::testing::Test {
    GpuRecorder gpu;
    UISystem* ui = nullptr;

    void SetUp() override {
        UIInitDesc d = {};
        d.render_target = GpuRecorder::handle(9);
        d.initial_quad_instances = 1024;
        gpu.target_width = 200;
        gpu.target_height = 100;
        ui = ui_create(&d, nullptr);
        gpu.next_frame();
    }
    void TearDown() override { ui_shutdown(ui); }
    // Stages a plain quad; `paint` gives it paint flags (the paint program).
    void stage(u32 i, f32 x, f32 y, u32 paint = 0) {
        UIQuadInstance* q = &ui->quad_staging[i];
        *q = {};
        q->f[UI_QUAD_X + 0] = x;
        q->f[UI_QUAD_X + 1] = y;
        q->f[UI_QUAD_X + 2] = q->f[UI_QUAD_X + 3] = 10;
        q->f[UI_QUAD_A] = 1;
        q->f[UI_QUAD_ORIENTATION + 0] = q->f[UI_QUAD_ORIENTATION + 3] = 1;
        q->f[UI_QUAD_PAINT_KINDS] = paint ? 1.0f : 0.0f;
    }
    void begin(u32 immediate) {
        arena_reset(ui->frame_arena);
        ui->immediate = immediate;
        ui_frame_lists_init(ui, 200, 100);
    }
    const UIDrawItem* commands() const { return (const UIDrawItem*)ui->draw_commands.data; }
};

TEST_F(DrawFixture, batches_follow_the_program_variant) {
    struct Case {
        const char* what;
        u32 alternate;
        u32 batches;
    } cases[] = {{"300 quads of one variant: one batch", 0, 1}, {"alternating variants: a batch a quad", 1, 300}};
    for (const Case& c : cases) {
        begin(0);
        for (u32 i = 0; i < 300; i++) stage(i, (f32)(i % 20) * 10, (f32)(i / 20) * 6, c.alternate && (i & 1));
        ui_flush_quad_run(ui, 0, 300, ui->white_texture, 6);
        ASSERT_EQ(ui->quad_batches.count, c.batches) << c.what;
        ASSERT_EQ(ui->draw_commands.count, c.batches) << c.what;
        const UIDrawItem* cmd = commands();
        EXPECT_EQ(cmd[0].kind, (u32)UI_DRAW_QUADS);
        EXPECT_EQ(cmd[0].live, 0u);
        EXPECT_EQ(cmd[0].count, 300 / c.batches) << c.what;
        EXPECT_EQ(cmd[0].variant, (u32)UI_QUAD_VARIANT_SURFACE);
        EXPECT_EQ(cmd[c.batches - 1].variant,
                  c.alternate ? (u32)UI_QUAD_VARIANT_SURFACE_PAINT : (u32)UI_QUAD_VARIANT_SURFACE);
        // Recording: one damage record per quad, none drawn yet.
        EXPECT_EQ(ui->damage.count, 300u) << c.what;
        EXPECT_TRUE(gpu.draws.empty());
    }
    // The one batch's bounds cover every quad, clipped to the target.
    begin(0);
    for (u32 i = 0; i < 3; i++) stage(i, 20.0f * (f32)i, 5);
    stage(3, 195, 95);
    ui_flush_quad_run(ui, 0, 4, ui->white_texture, 6);
    const f32 want[4] = {20 * 0, 5, 200, 100};
    for (u32 i = 0; i < 4; i++) EXPECT_EQ(commands()[0].bounds[i], want[i]) << i;
}

TEST_F(DrawFixture, an_image_batch_is_live_and_leaves_no_damage) {
    begin(0);
    stage(0, 0, 0);
    ui_flush_quad_run(ui, 0, 1, GpuRecorder::handle(77), 6);
    EXPECT_EQ(commands()[0].live, 1u);
    EXPECT_EQ(commands()[0].texture, GpuRecorder::handle(77));
    EXPECT_EQ(ui->damage.count, 0u);
}

TEST_F(DrawFixture, immediate_commands_draw_at_once_and_upload_a_batch_once) {
    begin(1);
    stage(0, 0, 0);
    stage(1, 20, 0);
    ui_flush_quad_run(ui, 0, 2, ui->white_texture, 6);
    ASSERT_EQ(gpu.draws.size(), 1u);
    EXPECT_EQ(gpu.draws[0].instance_count, 2u);
    EXPECT_EQ(ui->damage.count, 0u);
    // Executing it again draws again from the same upload.
    ui_draw_item(ui, commands(), 0, nullptr);
    EXPECT_EQ(gpu.draws.size(), 2u);
    EXPECT_EQ(gpu.labelled("ui_quad: quads")->bytes.size(), 2 * sizeof(UIQuadInstance));
    // The scissor went to the GPU once.
    u32 scissors = 0;
    for (const std::string& call : gpu.calls) scissors += call.rfind("scissor", 0) == 0;
    EXPECT_EQ(scissors, 1u);
    EXPECT_EQ(gpu.draws[1].uniforms[2], 0u);  // first instance of the batch in the buffer
}

TEST_F(DrawFixture, damage_needs_a_non_empty_rectangle) {
    begin(0);
    const f32 flat[4] = {5, 5, 5, 9}, inverted[4] = {5, 9, 8, 2}, good[4] = {1, 2, 3, 4};
    ui_push_damage(ui, 1, flat);
    ui_push_damage(ui, 2, inverted);
    ui_push_damage(ui, 3, good);
    ASSERT_EQ(ui->damage.count, 1u);
    const UIDamageRect* d = (const UIDamageRect*)ui->damage.data;
    EXPECT_EQ(d->hash, 3u);
    EXPECT_EQ(d->x1, 3);
    EXPECT_EQ(d->command, 0u);
}

TEST_F(DrawFixture, quad_hashes_change_with_what_decides_the_pixels) {
    stage(0, 0, 0);
    const f32 clip[4] = {0, 0, 200, 100};
    UIQuadInstance q = ui->quad_staging[0];
    u64 base = ui_quad_hash(ui, &q, ui->white_texture, 6, clip);
    EXPECT_EQ(ui_quad_hash(ui, &q, ui->white_texture, 6, clip), base);
    UIQuadInstance moved = q;
    moved.f[UI_QUAD_X] += 1;
    EXPECT_NE(ui_quad_hash(ui, &moved, ui->white_texture, 6, clip), base);
    EXPECT_NE(ui_quad_hash(ui, &q, ui->white_texture, 24, clip), base);
    const f32 other[4] = {0, 0, 100, 100};
    EXPECT_NE(ui_quad_hash(ui, &q, ui->white_texture, 6, other), base);
    // The frame's paint base is not part of it: the same paint at another base hashes the same.
    UIQuadInstance rebased = q;
    rebased.f[UI_QUAD_PAINT_FIRST] = 12;
    EXPECT_EQ(ui_quad_hash(ui, &rebased, ui->white_texture, 6, clip), base);
}

TEST_F(DrawFixture, glyph_commands_carry_their_block_and_bound_their_glyphs) {
    begin(1);
    UIGlyphInstance g[2] = {};
    for (u32 i = 0; i < 2; i++) {
        g[i].f[0] = 10.0f + 30.0f * (f32)i;
        g[i].f[1] = 20;
        g[i].f[2] = g[i].f[3] = 8;
        g[i].f[12] = g[i].f[15] = 1;
    }
    EXPECT_EQ(ui_push_glyphs(ui, g, 2), 0u);
    f32 block[52] = {};
    block[0] = 1;
    block[11] = 3;  // a clip-path index
    const f32 offset[2] = {2, 1};
    ui_push_glyph_command(ui, GpuRecorder::handle(55), 0, 2, block, offset);
    ASSERT_EQ(ui->draw_commands.count, 1u);
    const UIDrawItem* c = commands();
    EXPECT_EQ(c->kind, (u32)UI_DRAW_GLYPHS);
    const f32 want[4] = {12, 21, 50, 29};
    for (u32 i = 0; i < 4; i++) EXPECT_EQ(c->bounds[i], want[i]) << i;
    const UIGlyphPayload* p = (const UIGlyphPayload*)c->payload;
    EXPECT_EQ(p->uniforms[11], 3);
    EXPECT_EQ(block[11], 0);  // the caller's block keeps the index zeroed
    EXPECT_EQ(p->offset[0], 2);
    ASSERT_EQ(gpu.draws.size(), 1u);
    EXPECT_EQ(gpu.draws[0].pipeline, ui->text_program);
    EXPECT_EQ(gpu.draws[0].instance_count, 2u);
    EXPECT_EQ(gpu.draws[0].bindings.storage_buffers[0], ui->glyph_buffer);
    EXPECT_EQ(gpu.labelled("ui_text: glyphs")->bytes.size(), sizeof g);
}

}  // namespace
