// UI fonts and families: run-time fonts over real faces, text measurement, font ids, style
// matching, the OS-backed default family under the tests' pinned fontconfig, and fallback.
#include "engine/ui/ui_font.h"

#include <gtest/gtest.h>
#include <math.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "engine/assets/assets.h"
#include "engine/font/font_index_blob.h"
#include "engine/ui/ui_family.h"
#include "engine/ui/ui_gpu_recorder.h"
#include "engine/ui/ui_system.h"
#include "engine/ui/ui_test_font.h"
#include "support/test_env.h"
#include "support/test_fonts.h"
#include "support/test_log_capture.h"

namespace {

// Most tests here share a UI whose slot 0 holds DejaVu Sans loaded at run time. The handle is
// still nonzero, since its upper half is a generation and its lower half the slot. If an ASSERT in
// SetUp fails, GoogleTest skips the test body but still runs TearDown, which is why the UI is
// created before the font file is read.
struct FontFixture : PinnedFontsSuite {
    GpuRecorder gpu;
    UISystem* ui = nullptr;
    u64 font = 0;
    void SetUp() override {
        UIInitDesc d = {};
        d.render_target = GpuRecorder::handle(3);
        d.font_cache_dir = "";
        gpu.target_width = 400;
        gpu.target_height = 300;
        ui = ui_create(&d, nullptr);
        ui->font_cache_dir[0] = 0;  // no glyph cache files from these tests
        std::vector<u8> bytes = test_file_bytes(TEST_DEJAVU_SANS);
        ASSERT_FALSE(bytes.empty()) << "fonts-dejavu-core is not installed";
        font = ui_load_font_runtime(ui, bytes.data(), (u32)bytes.size(), nullptr, 0);
        ASSERT_NE(font, 0u);
    }
    void TearDown() override { ui_shutdown(ui); }
    // Measures through the text callback with the UI as its user data, so font id resolution,
    // fallback, spacing, kerning and padding all take part. Font id 0 reaches the fixture's own
    // font as long as no family is pushed. The length comes from strlen, so the text cannot
    // contain a NUL.
    Weave_Dimensions measure(const char* text, f32 size, f32 spacing = 0, u16 padding = 0, u16 font_id = 0) {
        Weave_TextElementConfig c = {};
        c.fontId = font_id;
        c.fontSize = size;
        c.letterSpacing = spacing;
        c.padding = padding;
        Weave_StringSlice s = {(i32)strlen(text), text, text};
        return ui_measure_text_callback(s, &c, ui);
    }
};

TEST_F(FontFixture, runs_measure_by_advance_spacing_and_kerning) {
    const UIFontBlobAsset* index = ui_font_index_blob(ui, font);
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(ui_font_ready(ui, font), 1u);
    const MsdfGlyph* a = ui_font_glyph(index, 'a');
    const MsdfGlyph* b = ui_font_glyph(index, 'b');
    ASSERT_TRUE(a && b);
    f32 plain = measure("ab", 20).width;
    // Advances and kerning are in units of the font size, so both are multiplied by 20. Letter
    // spacing is added after each glyph, the last one included: spacing 2 over two glyphs widens
    // the run by 4, not 2.
    EXPECT_NEAR(plain, (a->advance + b->advance) * 20 + ui_font_kerning(index, a, b) * 20, 1e-3);
    EXPECT_NEAR(measure("ab", 20, 2).width - plain, 4, 1e-3);
    EXPECT_EQ(measure("\xe2\x80\x8b", 20).width, 0);  // U+200B alone
}

// A small index in memory: A, V, W and the missing-glyph box, with a class pair (A, V) and an
// exception pair (A, W).
struct TinyIndex {
    // The root refers to the arrays beside it by relative offsets, so they must stay in one
    // object. A font made from it keeps reading this memory, as slot->index is the root's own
    // address; a test must therefore keep the struct alive and in place until the UI is done with
    // the font.
    UIFontBlobAsset root;
    MsdfGlyph glyphs[4];
    u32 rows[3];
    MsdfKernMatrixEntry matrix[1];
    MsdfKernException exceptions[1];
    StringBlob pages[3];
};

// Fills a blob reference the way a cooked file holds one: the offset counts from the reference's
// own address, not from the root, and the size is in bytes, not elements. The offset is 32 bits
// wide, which suffices because the array lies in the same struct. The record size matters too:
// ui_font_index_check compares it with what the engine expects.
template <typename T>
void point(BlobPtr* p, T* array, u32 count) {
    p->offset = (i32)((u8*)array - (u8*)p);
    p->size = (u32)sizeof(T) * count;
    p->type_size = sizeof(T);
}

void tiny_index(TinyIndex* t) {
    *t = {};
    t->root.metrics = {1, 1.2f, 0.8f, -0.2f, 0, 0};
    t->root.kern_scale = 0.001f;
    t->root.kern_class1_count = 2;
    t->root.kern_class2_count = 2;
    const u32 cps[4] = {'A', 'V', 'W', MSDF_MISSING_GLYPH};
    // Advances come out as 0.5 for A, 0.6 for V, 0.7 for W and 0.8 for the missing-glyph box. They
    // all differ, so a measured width tells which glyph was used.
    for (u32 i = 0; i < 4; i++) {
        t->glyphs[i].codepoint = cps[i];
        t->glyphs[i].advance = 0.5f + 0.1f * (f32)i;
    }
    t->glyphs[0].kern_class1 = 1;
    t->glyphs[1].kern_class2 = 1;
    // Row c of the kerning matrix spans the entries from rows[c] up to rows[c + 1], so two classes
    // need three offsets. Class 0 gets the empty span 0..0 and class 1 gets 0..1. A is left class
    // 1 and V right class 1, so A, V finds the single entry: -100 * 0.001 = -0.1.
    t->rows[0] = 0, t->rows[1] = 0, t->rows[2] = 1;
    t->matrix[0] = {1, -100};
    // An exception names glyphs by their index in the glyph array, not by code point: 0 is A and 2
    // is W. Its value uses the same scale as the matrix, so 50 becomes 0.05. Reordering the glyphs
    // would silently change which pair it kerns.
    t->exceptions[0] = {0, 2, 50, 0};
    point(&t->root.glyphs, t->glyphs, 4);
    point(&t->root.kern_row_offset, t->rows, 3);
    point(&t->root.kern_matrix, t->matrix, 1);
    point(&t->root.kern_exceptions, t->exceptions, 1);
    // The number of page names decides how many pages the font slot gets, three here. The names
    // themselves stay empty, so tests that need a resident page supply it themselves.
    point(&t->root.page_paths, t->pages, 3);
    t->root.atlas.width = t->root.atlas.height = 1024;
}

TEST(UiFont, kerning_from_exceptions_and_the_class_matrix) {
    TinyIndex t;
    tiny_index(&t);
    const MsdfGlyph* A = ui_font_glyph(&t.root, 'A');
    const MsdfGlyph* V = ui_font_glyph(&t.root, 'V');
    const MsdfGlyph* W = ui_font_glyph(&t.root, 'W');
    ASSERT_TRUE(A && V && W);
    // The plain lookup returns null for an absent code point. Putting the missing-glyph box in its
    // place is done further up, by measuring.
    EXPECT_EQ(ui_font_glyph(&t.root, 'B'), nullptr);
    EXPECT_FLOAT_EQ(ui_font_kerning(&t.root, A, V), -0.1f);
    EXPECT_FLOAT_EQ(ui_font_kerning(&t.root, A, W), 0.05f);
    // Pairs are ordered. V has no left class of its own, so V, A lands in the empty row 0 although
    // A, V is kerned.
    EXPECT_EQ(ui_font_kerning(&t.root, V, A), 0);
    EXPECT_EQ(ui_font_index_check(&t.root), 1u);
    t.root.kern_exceptions.type_size = 16;  // an index cooked with other records
    EXPECT_EQ(ui_font_index_check(&t.root), 0u);
}

TEST_F(FontFixture, a_missing_code_point_measures_as_the_box_and_a_tab_breaks_kerning) {
    TinyIndex t;
    tiny_index(&t);
    u64 tiny = ui_load_font_memory(ui, &t.root, nullptr, 0);
    ASSERT_NE(tiny, 0u);
    // A plain font id is the slot number alone, so narrowing the handle drops its generation.
    u16 id = (u16)(u32)tiny;
    // The pair is 0.5 + 0.6 - 0.1 = 1.0, or 10 units at size 10. With the tab between them the
    // result is 11: the tab has no width of its own, but the glyphs on either side no longer count
    // as neighbours.
    EXPECT_FLOAT_EQ(measure("AV", 10, 0, 0, id).width, (0.5f + 0.6f - 0.1f) * 10);
    EXPECT_FLOAT_EQ(measure("A\tV", 10, 0, 0, id).width, (0.5f + 0.6f) * 10);
    // A code point the font lacks comes from the default family's fallbacks (the platform's face
    // here); one that no font has measures as the font's missing-glyph box.
    UIFontRef ref = ui_font_resolve(ui, id, nullptr);
    ASSERT_EQ(ref.font, ui_font_slot(ui, tiny));
    // A plain id still gets a style of the default family. That style is where the lookup for B
    // goes on after the tiny font has failed to supply it.
    ASSERT_NE(ref.style, nullptr);
    UIFontSlot* from = nullptr;
    const MsdfGlyph* b = ui_glyph_lookup(ui, &ref, 'B', &from);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(from, ref.font);
    EXPECT_FLOAT_EQ(measure("B", 10, 0, 0, id).width, b->advance * 10);
    // The box is the fourth glyph, with advance 0.5 + 0.1 * 3 = 0.8. It comes from the font that
    // was asked for, not from the fallback family.
    EXPECT_FLOAT_EQ(measure("\xf4\x8f\xbf\xbd", 10, 0, 0, id).width, 0.8f * 10);  // U+10FFFD
    // Kerning stops at a glyph of another font: A, a fallback glyph, then V.
    EXPECT_FLOAT_EQ(
        measure("ABV", 10, 0, 0, id).width,
        measure("A", 10, 0, 0, id).width + measure("B", 10, 0, 0, id).width + measure("V", 10, 0, 0, id).width);
    EXPECT_FLOAT_EQ(ui_text_width(ui, tiny, "AV", 2, 10, 1), (0.5f + 0.6f - 0.1f) * 10 + 2);
    EXPECT_FLOAT_EQ(ui_text_width(ui, (u32)tiny, "AV", 2, 10, 0), measure("AV", 10).width);  // no generation: id 0
}

TEST_F(FontFixture, line_metrics_and_padding) {
    const UIFontBlobAsset* index = ui_font_index_blob(ui, font);
    f32 top, bottom;
    ui_font_line_metrics(index, 16, &top, &bottom);
    const MsdfMetrics* m = &index->metrics;
    // Gap, ascent and descent are each rounded to whole pixels before they are added. Half the gap
    // goes above the line, so the baseline may fall on a half pixel while the line's full height
    // stays whole. Rounding the sum instead would give other heights at some sizes.
    f32 gap = roundf((m->line_height - (m->ascender - m->descender)) * 16);
    EXPECT_EQ(top, gap * 0.5f + roundf(m->ascender * 16));
    EXPECT_EQ(top + bottom, gap + roundf(-m->descender * 16) + roundf(m->ascender * 16));
    Weave_Dimensions plain = measure("Hi", 16), padded = measure("Hi", 16, 0, 3);
    EXPECT_EQ(plain.height, top + bottom);
    EXPECT_EQ(plain.baseline, top);
    // Padding 3 applies on both sides, adding 6 to width and height, but moves the baseline by the
    // top padding alone.
    EXPECT_FLOAT_EQ(padded.width, plain.width + 6);
    EXPECT_EQ(padded.height, plain.height + 6);
    EXPECT_EQ(padded.baseline, plain.baseline + 3);
    UIFontMetrics fm = ui_font_metrics(ui, font, 10);
    EXPECT_FLOAT_EQ(fm.ascender, m->ascender * 10);
    // The same 0 is read in two ways: ui_font_index_blob and ui_font_ready take it as a null
    // handle, while ui_font_metrics takes it as font id 0 and reaches the font in slot 0.
    EXPECT_EQ(ui_font_index_blob(ui, 0), nullptr);
    EXPECT_EQ(ui_font_ready(ui, 0), 0u);
    EXPECT_FLOAT_EQ(ui_font_metrics(ui, 0, 10).ascender, m->ascender * 10);  // font id 0: the slot 0 font
}

TEST_F(FontFixture, unknown_font_ids_measure_nothing) {
    // Slot 7 holds no font. Height and baseline must be zero as well as width, so a run with an
    // unresolved font takes up no line in the layout.
    Weave_Dimensions d = measure("Hi", 16, 0, 0, 7);
    EXPECT_EQ(d.width, 0);
    EXPECT_EQ(d.height, 0);
    EXPECT_EQ(d.baseline, 0);
}

TEST_F(FontFixture, the_default_family_opens_weights_through_fontconfig_and_shares_faces) {
    u64 family = ui_default_font(ui);
    ASSERT_NE(family, 0u);
    // Asking again must return the same family handle. Ids, pushed families and fallbacks all
    // refer to the default family, and a second one would split their fonts over separate slots.
    EXPECT_EQ(ui_default_font(ui), family);
    u64 regular = ui_family_style_font(ui, family, ui_style_key(400, 0, 0));
    u64 semibold = ui_family_style_font(ui, family, ui_style_key(600, 0, 0));
    u64 bold = ui_family_style_font(ui, family, ui_style_key(700, 0, 0));
    ASSERT_NE(regular, 0u);
    ASSERT_NE(bold, 0u);
    EXPECT_NE(regular, bold);
    // DejaVu Sans has no 600: fontconfig gives the bold face, which is the same font slot.
    EXPECT_EQ(semibold, bold);
    // A font opened for a family records that family in its slot. Later tests rely on this link
    // when they resolve a family-style id and check where its font came from.
    UIFontSlot* slot = ui_font_slot(ui, regular);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->owner_family, family);
    EXPECT_GT(ui_font_glyph(slot->index, 'a')->advance, 0);
    // Weights are normalised to hundreds within 100..900 and kept per style.
    struct Case {
        u32 asked, kept;
    } cases[] = {{0, 400}, {949, 900}, {1000, 900}, {40, 100}};
    // Weights go to the nearest hundred and are then held to the range: 949 gives 900, 1000 is cut
    // to 900, and 40 rounds to 0 and is raised to 100. A weight of 0 means none was asked for and
    // gives 400, so it must be handled before the lower limit applies.
    UIFontFamily* f = ui_family_get(ui, family);
    for (const Case& c : cases) {
        UIFontStyle* s = ui_family_style(ui, f, ui_style_key(c.asked, 0, 0));
        ASSERT_NE(s, nullptr) << c.asked;
        EXPECT_EQ(s->weight, c.kept) << c.asked;
    }
    // A family-style font id (bit 15, family 63 = the default, weight 7) measures with the bold face.
    u16 id = (u16)(0x8000u | 63u << 9 | 7u);
    EXPECT_GT(measure("Hi", 16, 0, 0, id).width, measure("Hi", 16).width);
}

TEST_F(FontFixture, a_name_list_settles_on_the_first_installed_name) {
    TestLogCapture log;
    const char* names[] = {"No Such Family", "DejaVu Serif"};
    // Asking for a style makes the family settle its list. The first name is not installed, so
    // chosen must be 1, the position of DejaVu Serif in the list. The log line is checked as well,
    // since a nonzero font alone could come from a substitute for the first name.
    u64 family = ui_family_create_os_list(ui, names, 2, nullptr);
    EXPECT_NE(ui_family_style_font(ui, family, ui_style_key(400, 0, 0)), 0u);
    bool used = false;
    for (const auto& l : log.lines) used |= l.message == "ui font-family: using DejaVu Serif";
    EXPECT_TRUE(used);
    UIFontFamily* f = ui_family_get(ui, family);
    EXPECT_EQ(f->chosen, 1u);
    EXPECT_EQ(f->resolved, 1u);
}

TEST_F(FontFixture, a_code_point_the_family_lacks_comes_from_the_platform_fallback) {
    TestLogCapture log;
    u64 family = ui_default_font(ui);
    // Weight 4 in the low bits asks for the default family at 400. DejaVu Sans has no Han glyphs,
    // so the width can be had only through the platform's fallback.
    u16 id = (u16)(0x8000u | 63u << 9 | 4u);
    f32 han = measure("\xe4\xb8\xad", 16, 0, 0, id).width;  // U+4E2D, only in WenQuanYi
    EXPECT_GT(han, 0);
    bool opened = false;
    // The message is compared as a prefix, because the path of the face that follows it depends on
    // the machine.
    for (const auto& l : log.lines)
        opened |= l.message.find("ui font fallback: os-system opened the platform's face for U+4e2d in ") == 0;
    EXPECT_TRUE(opened);
    // The answer is cached: a second measure opens nothing.
    size_t lines = log.lines.size();
    EXPECT_EQ(measure("\xe4\xb8\xad", 16, 0, 0, id).width, han);
    EXPECT_EQ(log.lines.size(), lines);
    (void)family;
}

TEST_F(FontFixture, unpinned_pages_retire_least_recently_used_and_release_three_frames_later) {
    TinyIndex t;
    tiny_index(&t);
    u64 tiny = ui_load_font_memory(ui, &t.root, nullptr, 0);
    UIFontSlot* slot = ui_font_slot(ui, tiny);
    ASSERT_EQ(slot->page_count, 3u);
    // The budget is smaller than a single 1024 by 1024 page, so both resident pages are over it.
    // What holds a page back is then its age: it may go once more than three frames have passed
    // since its last use.
    ui->font_page_budget = 1;
    ui->frame_counter = 10;
    // Pages 1 and 2 resident and unpinned, page 2 used longer ago.
    const u32 used[3] = {0, 9, 5};
    // The pages are written straight into the slot with textures 501 and 502 and left unpinned.
    // Nothing has counted them this way, so the resident byte total has to be set by hand on the
    // next line: two pages of 1024 * 1024 pixels at 4 bytes each. If it were left at 0, no page
    // would be over the budget.
    for (u32 p = 1; p < 3; p++) slot->pages[p] = {GpuRecorder::handle(500 + p), 0, UI_PAGE_RESIDENT, used[p], 0};
    ui->resident_page_bytes = 2 * 1024 * 1024 * 4;
    ui_font_pages_update(ui);  // frame 10: only page 2 is more than 3 frames old
    EXPECT_EQ(slot->pages[2].state, (u32)UI_PAGE_IDLE);
    EXPECT_EQ(slot->pages[1].state, (u32)UI_PAGE_RESIDENT);
    EXPECT_EQ(ui->retire_count, 1u);
    // Texture 502 was retired at frame 10 and must outlive frames 11 and 12, as frames already
    // handed to the GPU may still read it; it is destroyed at 13. Page 1, last used at frame 9, is
    // exactly three frames old at 12 and stays, then goes at 13.
    for (u32 frame = 11; frame <= 13; frame++) {
        ui->frame_counter = frame;
        ui_font_pages_update(ui);
        bool released = std::find(gpu.destroyed_textures.begin(), gpu.destroyed_textures.end(),
                                  GpuRecorder::handle(502)) != gpu.destroyed_textures.end();
        EXPECT_EQ(released, frame == 13) << frame;
    }
    EXPECT_EQ(slot->pages[1].state, (u32)UI_PAGE_IDLE);  // retired at frame 13, four frames after its use
    EXPECT_EQ(ui->resident_page_bytes, 0u);
}

// A burst of retirements (a budget cut evicting hundreds of pages at once) queues them all.
TEST_F(FontFixture, hundreds_of_textures_retired_in_one_frame_are_all_destroyed_three_frames_later) {
    // All 600 textures are retired at frame 20 and fall due together at 23. A queue of fixed size
    // that dropped or overwrote entries would show up in the retire count or in the tally below.
    const u32 count = 600;
    ui->frame_counter = 20;
    for (u32 i = 0; i < count; i++) ui_texture_retire(ui, GpuRecorder::handle(5000 + i));
    EXPECT_EQ(ui->retire_count, count);
    ui->frame_counter = 23;
    ui_font_pages_update(ui);
    EXPECT_EQ(ui->retire_count, 0u);
    // Each handle must appear exactly once among the destroyed textures. A plain total would hide
    // one texture being destroyed twice while another leaked.
    u32 destroyed = 0;
    for (u32 i = 0; i < count; i++)
        destroyed += std::count(gpu.destroyed_textures.begin(), gpu.destroyed_textures.end(),
                                GpuRecorder::handle(5000 + i)) == 1;
    EXPECT_EQ(destroyed, count);
}

// Fonts added from blobs in memory: the pages given are resident and pinned at once, up to the
// font's own page count, and each raises the glyph-page generation that text-run keys carry.
TEST_F(FontFixture, fonts_added_from_blobs_pin_the_pages_they_have_and_raise_the_page_generation) {
    struct Case {
        const char* what;
        u32 font_pages;
        u32 given;
        u8 blobs[3];  // 1: a page blob at i, 2: a damaged one, 0: null
        u8 resident[3];
        const char* logged;
    } cases[] = {
        {"three blobs for a font of two pages", 2, 3, {1, 1, 1}, {1, 1, 0}, nullptr},
        {"a null blob leaves its page to load later", 3, 3, {1, 0, 1}, {1, 0, 1}, nullptr},
        {"fewer blobs than pages", 3, 1, {1, 1, 1}, {1, 0, 0}, nullptr},
        {"no blobs", 3, 0, {0, 0, 0}, {0, 0, 0}, nullptr},
        // Its sides call for more pixels than it holds: a texture made from it would read past them.
        {"damaged blob", 3, 3, {1, 2, 1}, {1, 0, 1}, "ui: font page 1 given in memory is damaged; it is not drawn"},
    };
    TestFontPage blobs[3], damaged;
    for (TestFontPage& b : blobs) test_font_page(&b);
    test_font_page(&damaged);
    // The sides are changed after the page has been built, so the pixel array keeps its old size
    // and no longer matches them.
    damaged.root.width = 8;
    TinyIndex indexes[5];  // alive as long as the UI holds them
    for (u32 n = 0; n < 5; n++) {
        const Case& c = cases[n];
        TinyIndex& t = indexes[n];
        tiny_index(&t);
        // The reference is set again with the case's own page count, as tiny_index has set it for
        // three names. The slot takes its page_count from here.
        point(&t.root.page_paths, t.pages, c.font_pages);
        const void* pages[3];
        for (u32 i = 0; i < 3; i++) pages[i] = c.blobs[i] == 2 ? &damaged : c.blobs[i] ? &blobs[i] : nullptr;
        ui->frame_counter = 7;
        // The generation is read before the font is added, so the difference afterwards counts the
        // pages this font made resident. Text-run keys carry the generation; without the rise,
        // runs cached while a page was missing would go on being used.
        i32 generation = ui_font_pages_changed(ui);
        TestLogCapture log;
        // The font's page count limits the blobs taken, and the number given limits them from the
        // other side. With three blobs for two pages the third is ignored; with one blob for three
        // pages, pages 1 and 2 stay idle.
        u64 handle = ui_add_font_blob(ui, &t.root, pages, c.given);
        EXPECT_EQ(log.last(), c.logged ? c.logged : "") << c.what;
        UIFontSlot* slot = ui_font_slot(ui, handle);
        ASSERT_NE(slot, nullptr) << c.what;
        EXPECT_EQ(slot->index, &t.root) << c.what;
        ASSERT_EQ(slot->page_count, c.font_pages) << c.what;
        i32 made = 0;
        for (u32 i = 0; i < c.font_pages; i++) {
            const UIFontPage* p = &slot->pages[i];
            made += c.resident[i];
            EXPECT_EQ(p->state, c.resident[i] ? (u32)UI_PAGE_RESIDENT : (u32)UI_PAGE_IDLE) << c.what << " page " << i;
            // A page is resident exactly when it has a texture. The damaged page stays idle with
            // no texture, and its neighbours are still made, so one bad page does not refuse the
            // font.
            EXPECT_EQ(p->texture != 0, c.resident[i] != 0) << c.what << " page " << i;
            if (c.resident[i]) {
                EXPECT_EQ(p->pinned, 1u) << c.what << " page " << i;
                EXPECT_EQ(p->last_used, 7u) << c.what << " page " << i;
            }
        }
        EXPECT_EQ(ui_font_pages_changed(ui) - generation, made) << c.what;
        // Pinned pages are never counted against the page budget, so they never retire.
        EXPECT_EQ(ui->resident_page_bytes, 0u) << c.what;
    }
}

TEST_F(FontFixture, a_font_from_blobs_is_refused_when_cooked_by_an_older_engine_or_when_slots_run_out) {
    TestLogCapture log;
    TinyIndex t;
    tiny_index(&t);
    t.root.kern_exceptions.type_size = 16;
    // Slot count and page generation are noted before the refused call. A refusal must come before
    // anything is changed: no slot taken, no page made, no cached text run put out of date.
    u32 count = ui->fonts.count;
    i32 generation = ui_font_pages_changed(ui);
    UIFontPageBlobAsset blob = {};
    const void* pages[1] = {&blob};
    EXPECT_EQ(ui_add_font_blob(ui, &t.root, pages, 1), 0u);
    EXPECT_EQ(log.last(),
              "ui: font index cooked by an older engine (kerning record 16 bytes, this engine 12); recook it");
    EXPECT_EQ(ui->fonts.count, count);
    EXPECT_EQ(ui_font_pages_changed(ui), generation);
    EXPECT_EQ(ui_add_font_blob(ui, nullptr, pages, 1), 0u);
    EXPECT_EQ(ui_add_font_blob(nullptr, &t.root, pages, 1), 0u);
    // The table doubles up to its maximum; past it the font is refused with the slot message.
    tiny_index(&t);
    u32 added = 0;
    while (ui_add_font_blob(ui, &t.root, nullptr, 0) && added <= UI_MAX_FONT_SLOTS) added++;
    EXPECT_EQ(ui->fonts.count, UI_MAX_FONT_SLOTS);
    EXPECT_EQ(added, UI_MAX_FONT_SLOTS - count);
    EXPECT_EQ(log.last(), "ui: all 1024 font slots are in use; the font is not loaded");
}

// ui_font_index and ui_text_font answer with the same resolution as measuring and drawing.
TEST_F(FontFixture, font_ids_resolve_to_slot_indices_and_text_configs_to_whole_refs) {
    TinyIndex t;
    tiny_index(&t);
    u64 tiny = ui_load_font_memory(ui, &t.root, nullptr, 0);
    u64 family = ui_default_font(ui);
    u64 bold = ui_family_style_font(ui, family, ui_style_key(700, 0, 0));
    ASSERT_NE(bold, 0u);
    struct Case {
        const char* what;
        u16 id;
        // The expected value is the low half of a handle, which is the slot number. An id with no
        // font behind it also gives 0, which is the fixture font's own slot, so the number alone
        // cannot tell failure from slot 0. The null font in the whole reference can, and the last
        // check in the loop relies on that.
        u32 slot;
    } cases[] = {
        {"a plain id names its slot", (u16)(u32)font, (u32)font},
        {"a font from memory", (u16)(u32)tiny, (u32)tiny},
        {"the default family at weight 700", (u16)(0x8000u | 63u << 9 | 7u), (u32)bold},
        {"no font behind the id", 500, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ui_font_index(ui, c.id), c.slot) << c.what;
        Weave_TextElementConfig config = {};
        config.fontId = c.id;
        UIFontRef want = ui_font_resolve(ui, c.id, nullptr);
        UIFontRef got = ui_text_font(ui, &config);
        EXPECT_EQ(got.font, want.font) << c.what;
        EXPECT_EQ(got.family, want.family) << c.what;
        EXPECT_EQ(got.family_handle, want.family_handle) << c.what;
        EXPECT_EQ(got.style, want.style) << c.what;
        EXPECT_EQ(got.font != nullptr, c.id != 500) << c.what;
    }
    // Id 0 follows a pushed family and style.
    ui_push_font_family(ui, family, ui_style_key(700, 0, 0));
    EXPECT_EQ(ui_font_index(ui, 0), (u32)bold);
    ui_pop_font_family(ui);
    EXPECT_EQ(ui_font_index(ui, 0), 0u);
    EXPECT_EQ(ui_text_font(ui, nullptr).font, nullptr);
}

TEST(UiFamily, cooked_style_matching) {
    UIFontFamily f = {};
    f.style_count = 2;
    f.styles[0].weight = 400;
    f.styles[1].weight = 700;
    struct Case {
        u32 weight;
        u32 want;
    } cases[] = {{550, 400}, {600, 700}, {0, 400}, {900, 700}};
    for (const Case& c : cases) EXPECT_EQ(ui_family_find_style(&f, ui_style_key(c.weight, 0, 0))->weight, c.want);
    UIFontFamily italics = {};
    italics.style_count = 2;
    // With no upright style in the family an italic one still serves an upright request, and the
    // weight picks between them: 700 is nearer to 800 than to 300. Null comes back just for a
    // family with no styles at all.
    italics.styles[0] = {300, 1, 0, 0, 0, 0, {}, 0};
    italics.styles[1] = {800, 1, 0, 0, 0, 0, {}, 0};
    EXPECT_EQ(ui_family_find_style(&italics, ui_style_key(700, 0, 0))->weight, 800);
    UIFontFamily none = {};
    EXPECT_EQ(ui_family_find_style(&none, 0), nullptr);
}

TEST(UiFamily, stacks_keep_eight_and_pop_to_empty) {
    UISystem ui = {};
    // The ninth push is dropped and the top stays at the eighth family. The ninth pop then meets
    // an empty stack; the depths are unsigned, so counting below 0 would wrap to a huge index.
    for (u32 i = 0; i < 9; i++) ui_push_font_family(&ui, i + 1, i);
    EXPECT_EQ(ui.family_depth, 8u);
    EXPECT_EQ(ui.style_depth, 8u);
    EXPECT_EQ(ui.family_stack[7], 8u);
    for (u32 i = 0; i < 9; i++) ui_pop_font_family(&ui);
    EXPECT_EQ(ui.family_depth, 0u);
    EXPECT_EQ(ui.style_depth, 0u);
}

TEST(UiFont, ignorable_code_points) {
    // The two lists sit on either side of the range ends: U+1BCA3 is in and U+1BCA4 out, U+E0FFF
    // is in and U+E1000 out. The soft hyphen U+00AD is ignorable while its neighbour in use, the
    // no-break space U+00A0, has width. Ignorable code points must not measure as a missing-glyph
    // box.
    const u32 yes[] = {0xAD, 0x200B, 0x200D, 0x2060, 0xFEFF, 0xFE0F, 0xE0001, 0x1D173, 0x1BCA3, 0xE0FFF};
    const u32 no[] = {' ', 'a', 0xA0, 0x2010, 0x2028, 0xFFFD, 0x4E2D, 0x1BCA4, 0xE1000};
    for (u32 c : yes) EXPECT_EQ(ui_codepoint_is_ignorable(c), 1u) << c;
    for (u32 c : no) EXPECT_EQ(ui_codepoint_is_ignorable(c), 0u) << c;
}

TEST(UiFont, styled_ids_pack_family_weight_italic_and_width) {
    // The id holds bit 15 as the family mark, the family slot from bit 9, the width from bit 5,
    // italic in bit 4 and the weight in hundreds in the low four bits. For 650 italic with no
    // family: 0xFE00 for slot 63, 0x10 for italic, and 650 rounded up to 7, giving 0xFE17. Width
    // 17 overflows its four bits and is kept as 1 instead of spilling into the family slot.
    struct Case {
        const char* what;
        UIFontIdStyle style;
        u16 id;
    } cases[] = {
        {"650 italic, no family: the current family", {0, 650, 1, 0}, 0xFE17},
        {"no weight keeps the current weight", {0, 0, 0, 0}, 0xFE00},
        {"family slot 2, bold, condensed", {(u64)2 | 1ull << 32, 700, 0, 3}, (u16)(0x8000 | 2 << 9 | 3 << 5 | 7)},
        {"width is kept in four bits", {0, 400, 0, 17}, (u16)(0xFE00 | 1 << 5 | 4)},
        {"weight 949 rounds to 9", {0, 949, 0, 0}, 0xFE09},
    };
    for (const Case& c : cases) EXPECT_EQ(ui_font_id_pack(&c.style), c.id) << c.what;
}

TEST(UiFont, font_specs_split_name_exact_flag_and_number) {
    // A leading = sets the exact flag and is cut from the name. The number is split off at the
    // last @ and only when all that follows is an integer with at least one digit; otherwise the @
    // stays in the name. So A@b@12 gives the name A@b and 12, while X@12a, Tail@ and Neg@- stay
    // whole.
    struct Case {
        const char* text;
        const char* name;
        u32 exact, has_number;
        i32 number;
    } cases[] = {
        {"=Sans@600", "Sans", 1, 1, 600}, {"Mono@x", "Mono@x", 0, 0, 0},
        {"Serif@-2", "Serif", 0, 1, -2},  {"A@b@12", "A@b", 0, 1, 12},
        {"Plain", "Plain", 0, 0, 0},      {"Tail@", "Tail@", 0, 0, 0},
        {"Neg@-", "Neg@-", 0, 0, 0},      {"=", "", 1, 0, 0},
        {"X@12a", "X@12a", 0, 0, 0},
    };
    for (const Case& c : cases) {
        UIFontSpec s = ui_font_spec_parse(c.text, (u32)strlen(c.text));
        // The name is compared by its length and not read up to a NUL, which a caller must not
        // count on finding after it.
        EXPECT_EQ(std::string(s.name, s.name_length), c.name) << c.text;
        EXPECT_EQ(s.exact, c.exact) << c.text;
        EXPECT_EQ(s.has_number, c.has_number) << c.text;
        EXPECT_EQ(s.number, c.number) << c.text;
    }
}

TEST_F(FontFixture, ids_resolve_through_families_or_to_nothing) {
    // Family slot 63 with weight bits 0 and no style pushed: the default family at 400.
    UIFontRef ref = ui_font_resolve(ui, 0xFE00, nullptr);
    ASSERT_NE(ref.font, nullptr);
    EXPECT_EQ(ref.family_handle, ui_default_font(ui));
    ASSERT_NE(ref.style, nullptr);
    EXPECT_EQ(ref.style->weight, 400);
    EXPECT_EQ(ref.font->owner_family, ui_default_font(ui));
    // A family slot at or past the family count resolves nothing, and measures 0.
    ref = ui_font_resolve(ui, 0x8000u | 40u << 9, nullptr);
    EXPECT_EQ(ref.font, nullptr);
    EXPECT_EQ(ui_text_measure(ui, &ref, "Hi", 2, 16, 0, nullptr, nullptr), 0);
    // A plain id names its slot, which takes the default family for its fallbacks.
    u32 slot = 99;
    ref = ui_font_resolve(ui, (u32)font, &slot);
    EXPECT_EQ(ref.font, ui_font_slot(ui, font));
    EXPECT_EQ(slot, (u32)font);
    EXPECT_EQ(ref.family_handle, ui_default_font(ui));
    // A pushed family serves plain id 0 with the pushed style.
    u64 bold_family = ui_default_font(ui);
    ui_push_font_family(ui, bold_family, ui_style_key(700, 0, 0));
    ref = ui_font_resolve(ui, 0, &slot);
    // The family is popped before the checks, so a failing ASSERT cannot leave it pushed. The
    // reference was resolved while it was on the stack and keeps the bold style.
    ui_pop_font_family(ui);
    ASSERT_NE(ref.style, nullptr);
    EXPECT_EQ(ref.style->weight, 700);
    EXPECT_EQ(ref.font, ui_font_slot(ui, ref.style->font));
    // A selection: an explicit font stays; a style alone goes to the default family.
    UIFontSelection sel = {font, 0, 0, 0, 0};
    EXPECT_EQ(ui_font_select(ui, &sel), font);
    // The font is still in the selection here, but once a weight is set the answer comes from the
    // default family. The width left at 0 is looked up as 5, the value the cooked style records
    // also carry.
    sel.weight = 700;
    EXPECT_EQ(ui_font_select(ui, &sel), ui_family_style_font(ui, bold_family, ui_style_key(700, 0, 5)));
}

TEST_F(FontFixture, measuring_spacing_joiners_and_controls) {
    UIFontRef ref = ui_font_resolve(ui, (u32)font, nullptr);
    f32 plain = ui_text_measure(ui, &ref, "Hello", 5, 16, 0, nullptr, nullptr);
    // Five glyphs at spacing 2 add 10, in agreement with measuring through the layout callback.
    EXPECT_NEAR(ui_text_measure(ui, &ref, "Hello", 5, 16, 2, nullptr, nullptr), plain + 10, 1e-3);
    // A zero-width joiner and a tab add nothing; an invalid byte neither.
    EXPECT_EQ(ui_text_measure(ui, &ref, "\xe2\x80\x8d\t\xff", 5, 16, 0, nullptr, nullptr), 0);
    // Ascent and descent start at the caller's and only rise.
    f32 top, bottom;
    ui_font_line_metrics(ref.font->index, 16, &top, &bottom);
    // Ascent and descent are both input and output. They start from the line metrics of the run's
    // own font, so a run that needs no other font must leave them unchanged.
    f32 a = top, d = bottom;
    ui_text_measure(ui, &ref, "Hi", 2, 16, 0, &a, &d);
    EXPECT_EQ(a, top);
    EXPECT_EQ(d, bottom);
    // The page key names the font slot and the page.
    EXPECT_EQ(ui_glyph_page_texture(ui, (u32)font << 16), font_runtime_page_texture(ref.font->runtime, 0));
    EXPECT_EQ(ui_glyph_page_texture(ui, 500u << 16), 0u);
}

// A UI drawing through the GPU recorder (which the caller keeps) over `assets`, whose default
// font is the cooked index at `font_path`.
UISystem* ui_cooked_ui(AssetSystem* assets, const char* font_path) {
    // Tests that use this helper have no fixture to clean up after them: they must shut the UI
    // down themselves, and do so before destroying the asset system whose memory its fonts read.
    UIInitDesc d = {};
    d.render_target = GpuRecorder::handle(3);
    d.font_cache_dir = "";
    d.font_path = font_path;
    return ui_create(&d, assets);
}

void ui_cooked_settle(AssetSystem* assets) {
    // The number of ticks is bounded, so a load that never finishes ends in failed checks and not
    // in a hang. One more tick follows once the system is idle.
    for (u32 i = 0; i < 100000 && !asset_system_is_idle(assets); i++) asset_system_tick(assets);
    asset_system_tick(assets);
}

// Whether an ERROR line starting with `text` was logged.
bool ui_cooked_logged(const TestLogCapture& log, const std::string& text) {
    // Comparing at most as many characters as the text has makes this a prefix test; a message
    // shorter than the text does not match. The level is checked too, so the same words logged as
    // a warning would not count.
    for (const TestLogCapture::Line& l : log.lines)
        if (l.level == OS_LOG_ERROR && l.message.compare(0, text.size(), text) == 0) return true;
    return false;
}

UIFontBlobAsset* ui_cooked_root(std::vector<u8>& file) {
    // The blob's root lies at the start of the file. The pointer is good only until the vector is
    // resized or reallocated, so the edits call this again after a resize instead of keeping it.
    return (UIFontBlobAsset*)file.data();
}

StringBlob* ui_cooked_name(std::vector<u8>& file) {
    // The offset counts from the address of the reference itself, so it must be resolved in place;
    // a copy of the reference elsewhere would point at other bytes.
    return (StringBlob*)blob_rel_resolve(&ui_cooked_root(file)->page_paths);
}

// Cooked font index assets through the asset runtime, each damaged in one field: glyph lookup and
// kerning read the arrays in place, so a damaged index must never become a font's index.
TEST(UiFont, cooked_font_indexes_damaged_in_one_field_are_refused_with_the_reason) {
    // Three glyphs with code points from 0x20 and the same kerning shape as the tiny index. Every
    // case starts from a copy of this description, so a refusal can be put down to the one thing
    // that case changes.
    FontIndexBlobSpec good;
    good.glyphs = 3;
    good.class1 = good.class2 = 2;
    good.rows = {0, 0, 1};
    good.matrix = {{1, -100}};
    good.exceptions = {{0, 2, 50, 0}};
    good.glyph_class1 = good.glyph_class2 = 1;
    good.resident_pages = 1;
    // Asset paths are not the glyph cache's file names and may be longer than its limit.
    good.names = {"fonts/ui_cooked_font_named_by_a_rather_long_asset_path_here.page000.qva"};
    struct UiCookedCase {
        // A case may change the description before the file is built, or the finished bytes, or
        // neither. A null reason means the index must load; otherwise it is the text the log has
        // to give, which shows that the intended check refused the file and not some other one.
        const char* what;
        void (*spec)(FontIndexBlobSpec&);
        void (*edit)(std::vector<u8>&);
        const char* reason;
    };
    UiCookedCase cases[] = {
        {"good", nullptr, nullptr, nullptr},
        {"good without a layout number", [](FontIndexBlobSpec& s) { s.layout = 0; }, nullptr, nullptr},
        {"good without pages", [](FontIndexBlobSpec& s) { s.names = {}; }, nullptr, nullptr},
        {"a root cut short", nullptr,
         [](std::vector<u8>& f) {
             // The header's size is cut together with the file, so the two agree. What is left to
             // notice is that the root itself no longer fits in 120 bytes.
             f.resize(120);
             ui_cooked_root(f)->header.asset_size = 120;
         },
         "index truncated"},
        {"another asset type", nullptr,
         [](std::vector<u8>& f) { ui_cooked_root(f)->header.asset_type_hash = blob_type_hash("UIFontPageBlobAsset"); },
         "index header"},
        {"glyphs past the end", nullptr, [](std::vector<u8>& f) { ui_cooked_root(f)->glyphs.offset += (i32)f.size(); },
         "index array bounds"},
        {"glyphs before the start", nullptr, [](std::vector<u8>& f) { ui_cooked_root(f)->glyphs.offset = -400; },
         "index array bounds"},
        {"glyphs of another type", nullptr,
         [](std::vector<u8>& f) { ui_cooked_root(f)->glyphs.typehash = blob_type_hash("u32"); }, "index array bounds"},
        {"page names past the end", nullptr, [](std::vector<u8>& f) { ui_cooked_root(f)->page_paths.size = 8 * 1000; },
         "index array bounds"},
        {"glyphs off their alignment", nullptr, [](std::vector<u8>& f) { ui_cooked_root(f)->glyphs.offset += 2; },
         "index array alignment"},
        {"a page width of NaN", nullptr, [](std::vector<u8>& f) { ui_cooked_root(f)->atlas.width = NAN; },
         "atlas size"},
        {"a negative page height", nullptr, [](std::vector<u8>& f) { ui_cooked_root(f)->atlas.height = -1024; },
         "atlas size"},
        {"an infinite page width", nullptr, [](std::vector<u8>& f) { ui_cooked_root(f)->atlas.width = INFINITY; },
         "atlas size"},
        {"a page past 4 GiB", nullptr, [](std::vector<u8>& f) { ui_cooked_root(f)->atlas.width = 2097152; },
         "atlas size"},
        {"a huge page height", nullptr, [](std::vector<u8>& f) { ui_cooked_root(f)->atlas.height = 3e38f; },
         "atlas size"},
        {"row offsets for another class count", nullptr,
         [](std::vector<u8>& f) { ui_cooked_root(f)->kern_class1_count = 5; }, "kerning rows"},
        {"a row past the matrix", nullptr,
         [](std::vector<u8>& f) { ((u32*)blob_rel_resolve(&ui_cooked_root(f)->kern_row_offset))[2] = 9; },
         "kerning rows"},
        {"a matrix class past the count", nullptr,
         [](std::vector<u8>& f) {
             ((MsdfKernMatrixEntry*)blob_rel_resolve(&ui_cooked_root(f)->kern_matrix))[0].class2 = 7;
         },
         "kerning rows"},
        {"an exception past the glyphs", nullptr,
         [](std::vector<u8>& f) {
             ((MsdfKernException*)blob_rel_resolve(&ui_cooked_root(f)->kern_exceptions))[0].right = 3;
         },
         "kerning rows"},
        {"a resident glyph on a page the font lacks", nullptr,
         [](std::vector<u8>& f) { ((MsdfGlyph*)blob_rel_resolve(&ui_cooked_root(f)->glyphs))[0].page = 1; },
         "page count"},
        {"a page name past the end", nullptr, [](std::vector<u8>& f) { ui_cooked_name(f)[0].offset += (i32)f.size(); },
         "page name"},
        {"a page name without its NUL", nullptr,
         [](std::vector<u8>& f) {
             // The text lies at the offset counted from the StringBlob's own address, and its NUL
             // right after len bytes. Overwriting that byte leaves offset and length in range, so
             // a bounds check alone would accept the name although code reading it as a C string
             // would run on.
             StringBlob* n = ui_cooked_name(f);
             ((u8*)n + n->offset)[n->len] = 'x';
         },
         "page name"},
    };
    AssetSystemCreateDesc ad = {};
    AssetSystem* assets = asset_system_create(&ad);
    std::vector<std::string> paths;
    // The registered data points into these buffers, so they have to live as long as the asset
    // system. The outer vector may grow after some are registered: moving a std::vector keeps its
    // buffer, so the addresses handed out earlier stay valid.
    std::vector<std::vector<u8>> files;
    for (const UiCookedCase& c : cases) {
        FontIndexBlobSpec spec = good;
        if (c.spec) c.spec(spec);
        files.push_back(font_index_blob_build(spec));
        if (c.edit) c.edit(files.back());
        paths.push_back("fonts/ui_cooked_" + std::to_string(paths.size()) + ".qva");
        // Files are registered under cooked/, while callers load by the path without that prefix.
        std::string mapped = "cooked/" + paths.back();
        asset_register_static(assets, mapped.c_str(), files.back().data(), (u32)files.back().size());
    }
    GpuRecorder gpu;
    UISystem* ui = ui_cooked_ui(assets, paths[0].c_str());
    TestLogCapture log;
    std::vector<u64> fonts;
    // All the fonts are asked for before the assets are ticked, so good and damaged indexes load
    // side by side and a damaged one must not disturb the rest.
    for (const std::string& p : paths) fonts.push_back(ui_load_font(ui, p.c_str()));
    ui_cooked_settle(assets);
    for (size_t i = 0; i < fonts.size(); i++) {
        const UiCookedCase& c = cases[i];
        SCOPED_TRACE(c.what);
        // The handle is given out before the file has been read, so even a damaged font has one.
        // The refusal shows later, as a null index behind a valid handle.
        ASSERT_NE(fonts[i], 0u);
        const UIFontBlobAsset* index = ui_font_index_blob(ui, fonts[i]);
        // A family's style takes the same asset by its handle.
        AssetLoadDesc again = {};
        again.path = paths[i].c_str();
        // Loading the same path again leads to the same asset. For a good index the UI must return
        // the font it already has, not a second slot; for a damaged one it must refuse with 0, so
        // a family style cannot get round the check made on load.
        u64 from_asset = ui_font_from_asset(ui, asset_load(assets, &again));
        EXPECT_EQ(from_asset, c.reason ? 0u : fonts[i]);
        if (!c.reason) {
            ASSERT_NE(index, nullptr);
            const MsdfGlyph* a = ui_font_glyph(index, 0x20);
            const MsdfGlyph* b = ui_font_glyph(index, 0x22);
            ASSERT_TRUE(a && b);
            // The glyphs at 0x20 and 0x22 are numbers 0 and 2, the exception pair. Both are also
            // in class 1, where the matrix holds -100, so getting 0.05 shows that the exception
            // comes before the matrix.
            EXPECT_FLOAT_EQ(ui_font_kerning(index, a, b), 0.05f);
            continue;
        }
        EXPECT_EQ(index, nullptr);
        std::string line = "ui: font index " + paths[i] + " is damaged (" + c.reason + "); it is not loaded";
        EXPECT_TRUE(ui_cooked_logged(log, line)) << line;
    }
    // The UI goes first, since its fonts point into blobs that the asset system holds.
    ui_shutdown(ui);
    asset_system_destroy(assets);
}

// A cooked glyph page of the given sides, its pixels all 0x80.
std::vector<u8> ui_cooked_page(u32 width, u32 height) {
    BlobBuilder b;
    blob_builder_begin(&b);
    // The root is allocated first so that it sits at the start of the file, where
    // ui_cooked_page_root expects it.
    UIFontPageBlobAsset* root = (UIFontPageBlobAsset*)blob_builder_alloc(&b, sizeof(UIFontPageBlobAsset), 8);
    root->width = width;
    root->height = height;
    u8* px = (u8*)blob_builder_alloc_array(&b, &root->pixels, 1, 4, blob_type_hash("u8"), width * height * 4);
    memset(px, 0x80, width * height * 4);
    // The header is made from the builder, so it comes after the last allocation; written earlier,
    // its size would leave out the pixels.
    blob_write_header(&root->header, &b, "UIFontPageBlobAsset");
    std::vector<u8> out(b.size);
    blob_builder_finish_into(&b, out.data());
    blob_builder_end(&b);
    return out;
}

UIFontPageBlobAsset* ui_cooked_page_root(std::vector<u8>& file) {
    return (UIFontPageBlobAsset*)file.data();
}

// Cooked glyph pages damaged in one field: the page texture is made from the pixels the page's
// sides call for, read in place, so a damaged page must never become a texture.
TEST(UiFont, cooked_glyph_pages_damaged_in_one_field_are_not_made_textures) {
    struct UiCookedPageCase {
        // A 2 by 2 page has 16 bytes of pixels. The wrapping case sets the height to 0x80000002: 2
        // * 0x80000002 * 4 is 0x400000010, whose low 32 bits are again 16. A byte count worked out
        // in 32 bits would accept that page, so the product needs 64. A width of 1024 calls for
        // 8192 bytes and fails plainly.
        const char* what;
        void (*edit)(std::vector<u8>&);
        bool drawn;
    } cases[] = {
        {"good", nullptr, true},
        {"good with another layout number", [](std::vector<u8>& f) { ui_cooked_page_root(f)->header.layout_hash = 0; },
         true},
        {"a root cut short",
         [](std::vector<u8>& f) {
             // As with the index, the header's size is made to agree with the shortened file, so
             // the root that no longer fits is the one thing wrong.
             f.resize(72);
             ui_cooked_page_root(f)->header.asset_size = 72;
         },
         false},
        {"another asset type",
         [](std::vector<u8>& f) { ui_cooked_page_root(f)->header.asset_type_hash = blob_type_hash("UIFontBlobAsset"); },
         false},
        {"pixels past the end", [](std::vector<u8>& f) { ui_cooked_page_root(f)->pixels.offset += (i32)f.size(); },
         false},
        {"pixels before the start", [](std::vector<u8>& f) { ui_cooked_page_root(f)->pixels.offset = -200; }, false},
        {"fewer pixels than the sides", [](std::vector<u8>& f) { ui_cooked_page_root(f)->width = 1024; }, false},
        {"sides whose byte count wraps round 32 bits to the pixels there are",
         [](std::vector<u8>& f) { ui_cooked_page_root(f)->height = 0x80000002u; }, false},
        {"no sides and no pixels",
         [](std::vector<u8>& f) {
             // Zero sides and zero pixels agree with each other, so comparing the byte counts
             // would pass; an empty page needs a check of its own before a texture is made.
             ui_cooked_page_root(f)->width = 0;
             ui_cooked_page_root(f)->pixels.size = 0;
         },
         false},
    };
    AssetSystemCreateDesc ad = {};
    AssetSystem* assets = asset_system_create(&ad);
    std::vector<std::string> paths;
    std::vector<std::vector<u8>> files;
    // Each case adds two files, a sound index and the page it names. The page names differ from
    // case to case, so each font depends on its own page and the outcomes stay apart.
    for (const UiCookedPageCase& c : cases) {
        std::string n = std::to_string(paths.size());
        FontIndexBlobSpec spec;
        spec.names = {"fonts/ui_cooked_page_" + n + ".p000.qva"};
        files.push_back(font_index_blob_build(spec));
        asset_register_static(assets, ("cooked/fonts/ui_cooked_page_" + n + ".qva").c_str(), files.back().data(),
                              (u32)files.back().size());
        files.push_back(ui_cooked_page(2, 2));
        if (c.edit) c.edit(files.back());
        asset_register_static(assets, ("cooked/" + spec.names[0]).c_str(), files.back().data(),
                              (u32)files.back().size());
        paths.push_back("fonts/ui_cooked_page_" + n + ".qva");
    }
    GpuRecorder gpu;
    UISystem* ui = ui_cooked_ui(assets, paths[0].c_str());
    TestLogCapture log;
    std::vector<u64> fonts;
    for (const std::string& p : paths) fonts.push_back(ui_load_font(ui, p.c_str()));
    // Two rounds are needed because the page names are inside the index: until the index has
    // arrived, no page can be asked for. The first round brings in the index, and the second asks
    // for the page and lets it load.
    for (u32 round = 0; round < 2; round++) {
        ui_fonts_update(ui);
        ui_cooked_settle(assets);
    }
    for (size_t i = 0; i < fonts.size(); i++) {
        const UiCookedPageCase& c = cases[i];
        SCOPED_TRACE(c.what);
        // The index must still be there when its page is damaged: the text can be measured even
        // though the page has no texture to draw from.
        ASSERT_NE(ui_font_index_blob(ui, fonts[i]), nullptr);
        EXPECT_EQ(ui_font_resident_page(ui, fonts[i], 0) != 0, c.drawn);
        if (c.drawn) continue;
        std::string line =
            "ui: font page fonts/ui_cooked_page_" + std::to_string(i) + ".p000.qva is damaged; it is not drawn";
        EXPECT_TRUE(ui_cooked_logged(log, line)) << line;
    }
    ui_shutdown(ui);
    asset_system_destroy(assets);
}

// A cooked family as its cook lays it out: the name, then 28-byte style records (weight, italic,
// width, and at byte 4 the reference to the style's font index).
struct UiFamilyCookedStyle {
    u16 weight;
    const char* font;
};

std::vector<u8> ui_family_cooked(const char* name, const std::vector<UiFamilyCookedStyle>& styles) {
    // The family is built as raw records because this test lays out the 28 bytes itself. The type
    // hash is given by name, so it has to match the one the loader expects for style records.
    BlobBuilder b;
    blob_builder_begin(&b);
    UIFontFamilyBlobAsset* root = (UIFontFamilyBlobAsset*)blob_builder_alloc(&b, sizeof(UIFontFamilyBlobAsset), 8);
    blob_builder_string(&b, &root->family_name, name, (u32)strlen(name));
    u8* records =
        (u8*)blob_builder_alloc_array(&b, &root->styles, 28, 4, blob_type_hash("FontStyleEntry"), (u32)styles.size());
    for (size_t i = 0; i < styles.size(); i++) {
        // Records follow one another at 28 bytes, so the second starts at byte 28 and its font
        // reference at byte 32. Byte 3 holds the width, and its value 5 matches the style keys
        // asked for below. The reference is built in its place inside the record, since its offset
        // counts from there.
        u8* r = records + i * 28;
        memcpy(r, &styles[i].weight, 2);
        r[3] = 5;
        blob_builder_string(&b, (StringBlob*)(r + 4), styles[i].font, (u32)strlen(styles[i].font));
    }
    blob_write_header(&root->header, &b, "UIFontFamilyBlobAsset");
    std::vector<u8> out(b.size);
    blob_builder_finish_into(&b, out.data());
    blob_builder_end(&b);
    return out;
}

TEST(UiFamily, a_cooked_family_gives_each_style_its_cooked_font) {
    AssetSystemCreateDesc ad = {};
    AssetSystem* assets = asset_system_create(&ad);
    FontIndexBlobSpec regular_spec, bold_spec;
    // The two fonts have different glyph counts, one and two, so the count read back later tells
    // which file a style was given.
    bold_spec.glyphs = 2;
    std::vector<u8> regular = font_index_blob_build(regular_spec), bold = font_index_blob_build(bold_spec);
    std::vector<u8> family =
        ui_family_cooked("Cooked Sans", {{400, "/fonts/ui_family_regular.qva"}, {700, "/fonts/ui_family_bold.qva"}});
    asset_register_static(assets, "cooked/fonts/ui_family_regular.qva", regular.data(), (u32)regular.size());
    asset_register_static(assets, "cooked/fonts/ui_family_bold.qva", bold.data(), (u32)bold.size());
    asset_register_static(assets, "cooked/fonts/ui_family.qva", family.data(), (u32)family.size());
    // The copy is taken from the finished family, and its name's offset is then moved on by the
    // file's whole length, so the name begins past the end.
    std::vector<u8> damaged = family;
    ((UIFontFamilyBlobAsset*)damaged.data())->family_name.offset += (i32)damaged.size();
    asset_register_static(assets, "cooked/fonts/ui_family_damaged.qva", damaged.data(), (u32)damaged.size());
    GpuRecorder gpu;
    UISystem* ui = ui_cooked_ui(assets, "fonts/ui_family_regular.qva");
    TestLogCapture log;
    u64 f = ui_load_family(ui, "fonts/ui_family.qva");
    u64 bad = ui_load_family(ui, "fonts/ui_family_damaged.qva");
    // Both handles are nonzero before any file has been read. The damaged family keeps its handle
    // after the load and is left with no name and no styles.
    ASSERT_TRUE(f && bad);
    ui_cooked_settle(assets);
    UIFontFamily* loaded = ui_family_get(ui, f);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(std::string(loaded->name.value, loaded->name.len), "Cooked Sans");
    EXPECT_EQ(loaded->style_count, 2u);
    struct UiFamilyWant {
        u32 weight;
        u32 glyphs;
    } wants[] = {{400, 1}, {300, 1}, {700, 2}, {900, 2}};
    for (const UiFamilyWant& w : wants) {
        SCOPED_TRACE(w.weight);
        const UIFontBlobAsset* index =
            ui_font_index_blob(ui, ui_family_style_font(ui, f, ui_style_key(w.weight, 0, 5)));
        ASSERT_NE(index, nullptr);
        EXPECT_EQ(index->glyphs.size / sizeof(MsdfGlyph), w.glyphs);
    }
    // A name outside the file: the family is refused, not read past its end.
    EXPECT_EQ(ui_family_get(ui, bad)->style_count, 0u);
    EXPECT_EQ(ui_family_get(ui, bad)->name.len, 0u);
    EXPECT_TRUE(ui_cooked_logged(log,
                                 "ui: font family cooked/fonts/ui_family_damaged.qva is damaged (text outside "
                                 "the blob)"));
    ui_shutdown(ui);
    asset_system_destroy(assets);
}

// Takes the whole free asset heap, filled with 0x5A: freed asset bytes read as garbage.
std::vector<void*> ui_reload_fill_heap(AssetSystem* assets) {
    // The caller owns the blocks returned and must free them with asset_heap_free before the heap
    // is needed again; until then no allocation of any size worth having succeeds.
    std::vector<void*> filler;
    while (u64 n = asset_heap_largest_free(assets)) {
        // When the largest free block is under 16 bytes, the others are too, so the loop can stop
        // there.
        void* p = n >= 16 ? asset_heap_alloc(assets, n) : nullptr;
        if (!p) break;
        memset(p, 0x5A, n);
        filler.push_back(p);
    }
    return filler;
}

// A copy of `file` in the asset heap put in under `path`, or as the new data of `replaced`.
AssetHandle ui_reload_put(AssetSystem* assets, const std::string& path, const std::vector<u8>& file,
                          AssetHandle replaced) {
    // The new copy is allocated while the old data is still in the heap, so the two never share an
    // address and a font holding the old pointer cannot happen to read the right bytes. The asset
    // system takes over the copy; the caller does not free it.
    void* data = asset_heap_alloc(assets, file.size());
    memcpy(data, file.data(), file.size());
    if (!replaced) return asset_set_blob(assets, path.c_str(), data, (u32)file.size(), "UIFontBlobAsset");
    asset_replace_data(assets, replaced, data, (u32)file.size());
    return replaced;
}

// New bytes for a cooked font index that a font reads: the old bytes are freed (and here
// overwritten at once), so the font must read the new index, checked as a load checks it, and load
// its pages again; damaged new bytes leave it without an index.
TEST(UiFont, a_cooked_font_whose_index_gets_new_bytes_reads_them_and_never_the_freed_ones) {
    struct UiReloadCase {
        const char* what;
        bool from_asset;  // the font a family style takes from the asset's handle
        bool by_handle;   // new data for the handle, else new bytes under the same path
        bool damaged;
    } cases[] = {
        {"a loaded font, new bytes under its path", false, false, false},
        {"a loaded font, new data for its handle", false, true, false},
        {"a style's font, new bytes under its path", true, false, false},
        {"a style's font, new data for its handle", true, true, false},
        {"a loaded font, damaged new bytes", false, false, true},
        {"a style's font, damaged new data", true, true, true},
    };
    AssetSystemCreateDesc ad = {};
    AssetSystem* assets = asset_system_create(&ad);
    // The old index has one glyph and the new one three. The text measured below uses 0x21 and
    // 0x22, which the old index lacks, so the expected width cannot come from it.
    FontIndexBlobSpec before, after;
    before.names = after.names = {"fonts/ui_reload_page.p000.qva"};
    after.glyphs = 3;
    std::vector<u8> old_file = font_index_blob_build(before), new_file = font_index_blob_build(after);
    std::vector<u8> damaged_file = new_file;
    ui_cooked_root(damaged_file)->glyphs.offset += (i32)damaged_file.size();
    std::vector<u8> page = ui_cooked_page(2, 2);
    asset_register_static(assets, "cooked/fonts/ui_reload_page.p000.qva", page.data(), (u32)page.size());
    std::vector<std::string> paths;
    for (size_t i = 0; i < std::size(cases); i++) paths.push_back("/fonts/ui_reload_" + std::to_string(i) + ".qva");
    std::vector<AssetHandle> handles;
    for (const std::string& p : paths) handles.push_back(ui_reload_put(assets, p, old_file, 0));
    GpuRecorder gpu;
    UISystem* ui = ui_cooked_ui(assets, paths[0].c_str());
    TestLogCapture log;
    // The same text measured with a font over the new index as it stands.
    u64 reference = ui_load_font_memory(ui, ui_cooked_root(new_file), nullptr, 0);
    f32 want = ui_text_width(ui, reference, "!\"", 2, 10, 0);
    // Checks the yardstick itself: the second character must add width, or a font that measured
    // part of the text could still match.
    ASSERT_GT(want, ui_text_width(ui, reference, "!", 1, 10, 0));
    for (size_t i = 0; i < std::size(cases); i++) {
        const UiReloadCase& c = cases[i];
        SCOPED_TRACE(c.what);
        u64 font = c.from_asset ? ui_font_from_asset(ui, handles[i]) : ui_load_font(ui, paths[i].c_str());
        for (u32 round = 0; round < 2; round++) {
            ui_fonts_update(ui);
            ui_cooked_settle(assets);
        }
        // Before the swap the font must really be reading the asset's current bytes and have its
        // page resident. Otherwise the checks after the swap would pass without anything having
        // been replaced.
        ASSERT_EQ(ui_font_index_blob(ui, font), asset_get_blob(assets, handles[i]));
        ASSERT_NE(ui_font_resident_page(ui, font, 0), 0u);
        // New bytes under the same path must keep the asset's handle, just as replacing the data
        // by handle does, because fonts and family styles hold on to that handle.
        EXPECT_EQ(ui_reload_put(assets, paths[i], c.damaged ? damaged_file : new_file, c.by_handle ? handles[i] : 0),
                  handles[i]);
        std::vector<void*> filler = ui_reload_fill_heap(assets);
        // The measuring comes right after the swap, with no ui_fonts_update in between. The font
        // has to notice the new data on its own; a stale pointer would read 0x5A bytes here.
        f32 got = ui_text_width(ui, font, "!\"", 2, 10, 0);
        const UIFontBlobAsset* index = ui_font_index_blob(ui, font);
        // The filler is given back before the checks, since a later failure or the next case must
        // not find the heap full.
        for (void* p : filler) asset_heap_free(assets, p);
        if (c.damaged) {
            EXPECT_EQ(index, nullptr);
            // A damaged replacement must not leave the old index in use either, as its bytes are
            // gone. The width is 0, the same as for a font that never had an index.
            EXPECT_EQ(got, 0.0f);
            std::string line = std::string("ui: font index ") + asset_get_path(assets, handles[i]) + " is damaged";
            EXPECT_TRUE(ui_cooked_logged(log, line)) << line;
            continue;
        }
        EXPECT_EQ(index, asset_get_blob(assets, handles[i]));
        EXPECT_EQ(got, want);
        // The pages come again from the new index.
        for (u32 round = 0; round < 2; round++) {
            ui_fonts_update(ui);
            ui_cooked_settle(assets);
        }
        EXPECT_NE(ui_font_resident_page(ui, font, 0), 0u);
    }
    ui_shutdown(ui);
    asset_system_destroy(assets);
}

// A font whose index gets new data again and again sets its pages up each time in the records it
// has: the UI's own memory stays as it was after the first time, and the page is drawn each time.
TEST(UiFont, a_font_given_new_index_data_many_times_reuses_its_page_records) {
    AssetSystemCreateDesc ad = {};
    AssetSystem* assets = asset_system_create(&ad);
    FontIndexBlobSpec spec;
    spec.names = {"fonts/ui_reload_page.p000.qva"};
    std::vector<u8> file = font_index_blob_build(spec);
    std::vector<u8> page = ui_cooked_page(2, 2);
    asset_register_static(assets, "cooked/fonts/ui_reload_page.p000.qva", page.data(), (u32)page.size());
    const std::string path = "/fonts/ui_reload_many.qva";
    AssetHandle index = ui_reload_put(assets, path, file, 0);
    GpuRecorder gpu;
    UISystem* ui = ui_cooked_ui(assets, path.c_str());
    u64 font = ui_load_font(ui, path.c_str());
    u64 remaining = 0;
    // The loop runs 65 times but replaces the data 64 times: pass 0 checks the first load, and the
    // last pass checks the final replacement without making another.
    const u32 reloads = 64;
    for (u32 reload = 0; reload <= reloads; reload++) {
        for (u32 round = 0; round < 2; round++) {
            ui_fonts_update(ui);
            ui_cooked_settle(assets);
        }
        ASSERT_NE(ui_font_resident_page(ui, font, 0), 0u) << reload;
        // The arena is read after the first replacement, not after the first load, so whatever is
        // set aside once is already included. An arena does not give back single allocations, so
        // page records taken anew on each reload would shrink the remainder steadily and show in
        // the comparison at the end.
        if (reload == 1) remaining = arena_remaining(ui->system_arena);
        // The data is replaced by handle with the same bytes. The font must still set its pages up
        // again, because its old index pointer and what it read from there are no longer valid.
        if (reload < reloads) ui_reload_put(assets, path, file, index);
    }
    EXPECT_EQ(arena_remaining(ui->system_arena), remaining);
    ui_shutdown(ui);
    asset_system_destroy(assets);
}

}  // namespace
