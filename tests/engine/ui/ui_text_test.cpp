// Text drawing on the recording GPU double: glyph instances field by field, page groups drawn in
// every pass, the staging ceiling splitting a long run, the ellipsis, spaces and pages not yet
// resident; and the text element's extension.
#include "engine/ui/ui_text.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/ui/ui_draw.h"
#include "engine/ui/ui_gpu_recorder.h"
#include "engine/ui/ui_system.h"
#include "engine/ui/ui_test_font.h"
#include "support/test_log_capture.h"

namespace {

// A cooked index in memory: glyphs on two pages, a space without pixels, U+2026 and U+FFFD.
struct PagedIndex {
    // The root and the arrays it refers to sit in one object because root reaches them through
    // relative offsets. Copying root alone would leave those offsets pointing at the wrong memory.
    UIFontBlobAsset root;
    MsdfGlyph glyphs[6];
    StringBlob pages[2];
    TestFontPage page_blobs[2];
};

void paged_index(PagedIndex* t) {
    *t = {};
    for (TestFontPage& p : t->page_blobs) test_font_page(&p);
    t->root.metrics = {1, 1.25f, 1.0f, -0.25f, 0, 0};
    t->root.atlas = {4, 0, 32, 1024, 1024};
    // The order of this table matters: a glyph's index sets its cell in the page, and tests
    // recognise glyphs by it (A is 1, the ellipsis 4, U+FFFD 5).
    struct G {
        u32 cp, page, resident;
        f32 advance;
    } g[6] = {{' ', 0, 0, 0.25f}, {'A', 0, 1, 0.5f},    {'B', 1, 1, 0.6f},
              {'C', 1, 1, 0.7f},  {0x2026, 0, 1, 0.8f}, {0xFFFD, 0, 1, 0.9f}};
    for (u32 i = 0; i < 6; i++) {
        MsdfGlyph* r = &t->glyphs[i];
        r->codepoint = g[i].cp;
        r->advance = g[i].advance;
        r->resident = g[i].resident;
        r->page = g[i].page;
        r->em_left = -0.1f, r->em_bottom = -0.2f, r->em_right = 0.4f, r->em_top = 0.8f;
        // Cells start 64 pixels apart, so the left texture coordinate alone names the glyph: A
        // gives 64 / 1024, B gives 128 / 1024. The top is the larger y.
        r->px_left = 64.0f * (f32)i, r->px_bottom = 0, r->px_right = 64.0f * (f32)i + 16, r->px_top = 32;
    }
    auto point = [](BlobPtr* p, const void* array, u32 size, u32 type_size) {
        // The offset is counted from the BlobPtr's own address, not from the start of the index,
        // so it has to be computed on the pointer in its final place.
        p->offset = (i32)((const u8*)array - (const u8*)p);
        p->size = size;
        p->type_size = type_size;
    };
    point(&t->root.glyphs, t->glyphs, sizeof t->glyphs, sizeof(MsdfGlyph));
    point(&t->root.page_paths, t->pages, sizeof t->pages, sizeof(StringBlob));
}

struct TextFixture : ::testing::Test {
    GpuRecorder gpu;
    UISystem* ui = nullptr;
    PagedIndex index;
    u64 font = 0;
    TestLogCapture log;

    // Passing pages_resident = 1 still declares two pages but hands over null for the second,
    // which leaves B, C and anything else on page 1 without pixels.
    void make(u32 max_glyphs, u32 pages_resident = 2) {
        UIInitDesc d = {};
        d.render_target = GpuRecorder::handle(9);
        d.max_glyphs = max_glyphs;
        gpu.target_width = 400;
        gpu.target_height = 200;
        ui = ui_create(&d, nullptr);
        paged_index(&index);
        const void* pages[2] = {&index.page_blobs[0], pages_resident > 1 ? &index.page_blobs[1] : nullptr};
        font = ui_load_font_memory(ui, &index.root, pages, 2);
        ASSERT_EQ((u32)font, 0u);
        // The arena is reset before the frame lists are set up again. Tests that draw more than
        // once repeat this pair, so counts start from zero and no list outlives its memory.
        arena_reset(ui->frame_arena);
        ui_frame_lists_init(ui, 400, 200);
        ui->orientation[0] = ui->orientation[3] = 1;
    }
    void TearDown() override {
        if (ui) ui_shutdown(ui);
    }
    Weave_RenderCommand command(const char* text, f32 size) {
        Weave_RenderCommand c = {};
        c.commandType = WEAVE_RENDER_COMMAND_TYPE_TEXT;
        c.boundingBox = {10, 20, 300, 40};
        c.transform = {{1, 0, 0, 1, 0, 0, 0, 0, 0}};
        c.firstMultiplier = 1;
        c.secondMultiplier = 1;
        Weave_TextRenderData* t = &c.renderData.text;
        // The command keeps the caller's pointer, so the string has to live until the draw is
        // done.
        t->stringContents = {(i32)strlen(text), text, text};
        t->textColor = {255, 255, 255, 255};
        t->fontSize = size;
        t->baselineOffset = 15;
        return c;
    }
    void draw(const Weave_RenderCommand& c) {
        UIFontRef ref = ui_font_resolve(ui, 0, nullptr);
        // A failed assertion here leaves only this helper. The calling test goes on and then fails
        // on its own counts.
        ASSERT_NE(ref.font, nullptr);
        const f32 target[2] = {400, 200};
        UITextRun run = ui_text_draw_params(ui, &c, 0, &ref, target);
        ui_text_command_draw(ui, &c, &ref, &run);
    }
    std::vector<UIDrawItem> commands() const {
        const UIDrawItem* c = (const UIDrawItem*)ui->draw_commands.data;
        return std::vector<UIDrawItem>(c, c + ui->draw_commands.count);
    }
    const UIGlyphInstance* glyphs() const { return (const UIGlyphInstance*)ui->frame_glyphs.data; }
    // Slot 9 of the uniforms tells the passes apart: 0 is the fill, 1 the outline and 2 a sharp
    // shadow.
    static u32 pass_of(const UIDrawItem& c) { return (u32)((const UIGlyphPayload*)c.payload)->uniforms[9]; }
};

TEST_F(TextFixture, glyph_instances_field_by_field) {
    make(0);
    ui->pixel_ratio = 2;
    draw(command("A", 10));
    ASSERT_EQ(ui->frame_glyphs.count, 1u);
    const f32* w = glyphs()[0].f;
    // Pen at x 10, baseline at 20 + 15 = 35 (points), size 10, ratio 2.
    EXPECT_FLOAT_EQ(w[0], (-0.1f * 10 + 10) * 2);
    // The em box is measured up from the baseline while the screen's y grows downwards, so the top
    // is subtracted: (35 - 8) x 2 = 54 pixels.
    EXPECT_FLOAT_EQ(w[1], (35 - 0.8f * 10) * 2);
    EXPECT_FLOAT_EQ(w[2], 0.5f * 10 * 2);
    EXPECT_FLOAT_EQ(w[3], 1.0f * 10 * 2);
    EXPECT_FLOAT_EQ(w[4], 64.0f / 1024);
    // The top edge comes before the bottom one, 32 / 1024 and then 0, because the cell's y runs
    // upwards in the page.
    EXPECT_FLOAT_EQ(w[5], 32.0f / 1024);
    EXPECT_FLOAT_EQ(w[6], 80.0f / 1024);
    EXPECT_FLOAT_EQ(w[7], 0);
    EXPECT_EQ(w[8], 4);
    EXPECT_EQ(w[9], 1024);
    EXPECT_EQ(w[10], 1024);
    EXPECT_EQ(w[12], 1);
    EXPECT_EQ(w[15], 1);
    std::vector<UIDrawItem> c = commands();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].kind, (u32)UI_DRAW_GLYPHS);
    const f32* u = ((const UIGlyphPayload*)c[0].payload)->uniforms;
    EXPECT_EQ(u[0], 1);   // white, linear
    EXPECT_EQ(u[9], 0);   // the fill pass
    EXPECT_EQ(u[48], 1);  // intensity
}

TEST_F(TextFixture, pages_group_and_every_pass_draws_each_group_once) {
    make(0);
    struct Case {
        const char* what;
        // Each pass issues one draw per page and "ABAB" touches two pages, so every pass appears
        // twice in the expected list.
        u16 outline;
        f32 shadow_alpha;
        std::vector<u32> passes;  // in drawing order, per page group
    } cases[] = {
        {"fill only", 0, 0, {0, 0}},
        {"an outline first", 2, 0, {1, 1, 0, 0}},
        {"a sharp shadow, then outline, then fill", 2, 255, {2, 2, 1, 1, 0, 0}},
    };
    for (const Case& k : cases) {
        arena_reset(ui->frame_arena);
        ui_frame_lists_init(ui, 400, 200);
        Weave_RenderCommand c = command("ABAB", 10);
        c.renderData.text.outlineWidth = k.outline;
        // The command only points at this extension, so it is declared in the same scope as the
        // draw that reads it.
        UITextExt ext = {};
        ext.tag = UI_TEXT_TAG;
        if (k.shadow_alpha > 0) {
            ext.shadow_count = 1;
            // A blur of 0 keeps the shadow in the glyph passes, so no shadow prepass is needed
            // here.
            ext.shadows[0] = {{0, 0, 0, k.shadow_alpha}, 1, 1, 0};
            c.userData = &ext;
        }
        draw(c);
        std::vector<UIDrawItem> cmds = commands();
        ASSERT_EQ(cmds.size(), k.passes.size()) << k.what;
        for (size_t i = 0; i < cmds.size(); i++) {
            EXPECT_EQ(pass_of(cmds[i]), k.passes[i]) << k.what << " " << i;
            // Two instances per draw: both As or both Bs.
            EXPECT_EQ(cmds[i].count, 2u) << k.what;
            // Page 0 (the As) first: the group of each page's first glyph.
            EXPECT_EQ(cmds[i].texture, ui_glyph_page_texture(ui, i % 2 ? 1u : 0u)) << k.what;
        }
        if (k.shadow_alpha > 0) {
            EXPECT_EQ(((const UIGlyphPayload*)cmds[0].payload)->uniforms[10], 0);  // softness
        }
        // Both groups uploaded as one reordered array: A, A, B, B.
        ASSERT_EQ(ui->frame_glyphs.count, 4u);
        // Text order would put a B at index 1. The instance count also stays at 4 with three
        // passes, since the passes share one upload.
        EXPECT_EQ(glyphs()[1].f[4], glyphs()[0].f[4]);
        EXPECT_NE(glyphs()[2].f[4], glyphs()[0].f[4]);
    }
}

TEST_F(TextFixture, spaces_advance_without_an_instance_and_the_ellipsis_trails) {
    make(0);
    Weave_RenderCommand c = command("A A", 10);
    c.renderData.text.ellipsis = 1;
    draw(c);
    // Two As and the ellipsis. The space moves the pen by 0.25 em but adds no instance.
    ASSERT_EQ(ui->frame_glyphs.count, 3u);
    f32 second = glyphs()[1].f[0], first = glyphs()[0].f[0];
    EXPECT_FLOAT_EQ(second - first, (0.5f + 0.25f) * 10);
    // The ellipsis at the pen after the text: 10 + (0.5 + 0.25 + 0.5) x 10.
    EXPECT_FLOAT_EQ(glyphs()[2].f[0], -0.1f * 10 + 10 + 12.5f);
    EXPECT_FLOAT_EQ(glyphs()[2].f[4], 4 * 64.0f / 1024);
    // A leading ellipsis moves the text by its advance.
    arena_reset(ui->frame_arena);
    ui_frame_lists_init(ui, 400, 200);
    c.renderData.text.ellipsisAtStart = 1;
    draw(c);
    ASSERT_EQ(ui->frame_glyphs.count, 3u);
    // The ellipsis is now instance 0 and the first A instance 1. Both have the same left bearing,
    // so their distance is the ellipsis's advance alone, 8 points.
    EXPECT_FLOAT_EQ(glyphs()[1].f[0] - glyphs()[0].f[0], 0.8f * 10);
}

TEST_F(TextFixture, a_run_past_the_ceiling_draws_in_batches) {
    make(4096);
    // 10000 glyphs split into 4096 + 4096 + 1808. The warning comes once per split, hence two for
    // three batches, and the staging capacity stays at the ceiling instead of growing.
    std::string text(10000, 'A');
    draw(command(text.c_str(), 10));
    ASSERT_EQ(ui->glyph_batches.count, 3u);
    const UIBatch* b = (const UIBatch*)ui->glyph_batches.data;
    EXPECT_EQ(b[0].count, 4096u);
    EXPECT_EQ(b[1].count, 4096u);
    EXPECT_EQ(b[2].count, 1808u);
    u32 warnings = 0;
    for (const auto& l : log.lines)
        warnings += l.message ==
                    "ui glyph staging: a text run past the 4096 glyph ceiling (UIInitDesc.max_glyphs) draws in batches";
    EXPECT_EQ(warnings, 2u);
    EXPECT_EQ(ui->glyph_staging_capacity, 4096u);
}

TEST_F(TextFixture, a_glyph_on_a_page_not_resident_shows_the_replacement_and_asks_for_its_page) {
    make(0, 1);
    UIFontSlot* slot = ui_font_slot(ui, font);
    // C is marked resident in the index, but its page 1 was never supplied. The page's state
    // decides, so C's own cell at 3 x 64 must not be used.
    draw(command("C", 10));
    ASSERT_EQ(ui->frame_glyphs.count, 1u);
    EXPECT_FLOAT_EQ(glyphs()[0].f[4], 5 * 64.0f / 1024);  // U+FFFD's cell
    // Drawing is what requests the page: the draw marks it wanted and stamps it with the current
    // frame.
    EXPECT_EQ(slot->pages[1].state, (u32)UI_PAGE_WANTED);
    EXPECT_EQ(slot->pages[1].last_used, ui->frame_counter);
}

TEST(UiTextElement, the_extension_keeps_leading_visible_shadows_and_the_paint) {
    UITextDesc d = {};
    // Without a visible shadow or a paint no extension is made, and callers get null.
    EXPECT_EQ(ui_text_ext_make(&d), nullptr);
    d.shadows[0] = {{0, 0, 0, 128}, 1, 2, 3};
    d.shadows[1] = {{0, 0, 0, 0}, 1, 2, 3};  // alpha 0 ends the list
    // This shadow is opaque but follows the transparent one, so it must not be counted: the list
    // is cut at the gap, not compacted.
    d.shadows[2] = {{0, 0, 0, 255}, 1, 2, 3};
    UITextExt* e = ui_text_ext_make(&d);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->tag, UI_TEXT_TAG);
    EXPECT_EQ(e->shadow_count, 1u);
    // Clears the shadows so that the paint alone has to be enough to produce an extension.
    d = {};
    d.paint.kind = 1;
    e = ui_text_ext_make(&d);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->shadow_count, 0u);
    // A style field turns the plain id into a styled one.
    d.font_id = 3;
    EXPECT_EQ(ui_text_config(&d).fontId, 3);
    d.weight = 650;
    d.italic = 1;
    EXPECT_EQ(ui_text_config(&d).fontId, 0xFE17);
}

TEST(UiTextElement, wide_shadows_outreach_the_distance_range) {
    struct Case {
        f32 softness, outline, range;
        // The cases fit the rule outline + 3 x softness > range. With softness 1 and outline 2 the
        // reach is 5, which is past a range of 4.5 but not past 5, so an exact fit is not wide.
        u32 wide;
    } cases[] = {{2, 0, 4, 1}, {2, 0, 8, 0}, {0, 0, 0, 0}, {1, 2, 4.5f, 1}, {1, 2, 5, 0}};
    for (const Case& c : cases) EXPECT_EQ(ui_text_shadow_is_wide(c.softness, c.outline, c.range), c.wide);
}

}  // namespace
