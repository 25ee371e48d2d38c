// The UI's small services: sizing copies, springs keyed by element id (set, read and the id whose
// key is the empty mark), hit tests against a laid-out frame, the segment and ray clipping tests,
// shelf packing, text-run keys and the switches.
#include "engine/ui/ui_services.h"

#include <gtest/gtest.h>
#include <string.h>

#include "engine/ui/ui_gpu_recorder.h"
#include "engine/ui/ui_ids.h"
#include "engine/ui/ui_system.h"
#include "engine/ui/ui_test_font.h"

namespace {

// Runs the UI's small helper functions against values worked out by hand. Functions that need no
// UI are tested directly, while those that read or change UI state use ServicesFixture, which
// gives each test a fresh 200 x 100 UI. Several tests keep state from one call to the next, such
// as the ray's range, the shelf and the UI's page counter, so the order of their rows and calls is
// part of what they expect. Calls with a null UI are covered too: they must return a neutral
// result or do nothing.
TEST(UiServices, sizing_copies_drop_the_second_value_of_a_percent_axis) {
    Weave_Sizing src = {{0.5f, 9, WEAVE__SIZING_TYPE_PERCENT}, {10, 20, WEAVE__SIZING_TYPE_FIXED}};
    Weave_Sizing dst = {};
    // The destination starts at zero, so a width.max of 0 shows that the 9 beside the 0.5 was left
    // behind, while the fixed axis keeps both 10 and 20.
    ui_sizing_copy(&dst, &src);
    EXPECT_EQ(dst.width.min, 0.5f);
    EXPECT_EQ(dst.width.max, 0);
    EXPECT_EQ(dst.width.type, (u32)WEAVE__SIZING_TYPE_PERCENT);
    EXPECT_EQ(dst.height.min, 10);
    EXPECT_EQ(dst.height.max, 20);
}

struct ServicesFixture : ::testing::Test {
    // As a member, the recorder is constructed before SetUp and destroyed after TearDown, so it is
    // there for the UI's whole life, shutdown included.
    GpuRecorder gpu;
    UISystem* ui = nullptr;
    void SetUp() override { ui = ui_create_sized(200, 100, 1, nullptr); }
    void TearDown() override { ui_shutdown(ui); }
};

// A spring snapped by ui_spring_set is the one ui_spring reads: both key by ui_spring_key. (They
// once keyed differently, so a set spring read back as a fresh one moving from 0.)
TEST_F(ServicesFixture, a_set_spring_reads_back_unchanged_and_the_empty_mark_id_never_animates) {
    // No frame is begun in this test, so the time step is written directly. The bounds below are
    // for one step of a sixtieth of a second.
    ui->frame_time = 1.0f / 60;
    Weave_ElementId id = ui_id("slider");
    ui_spring_set(ui, id, 0.75f);
    // The exact comparison can hold because the target equals the stored value: a resting spring
    // has no distance left to cover.
    EXPECT_EQ(ui_spring(ui, id, 0.75f), 0.75f);
    // Moving towards another target starts from the set value, with no velocity.
    f32 v = ui_spring(ui, id, 1);
    // One step must move towards 1 but cover less than a fifth of the remaining 0.25, since 0.05 /
    // 0.25 = 0.2. A value that jumped to its target would break the upper bound.
    EXPECT_GT(v, 0.75f);
    EXPECT_LT(v, 0.8f);
    // An id that was never set starts from 0, so its first step towards 1 stays low. This also
    // shows that the slider's 0.75 is not shared with other ids.
    EXPECT_EQ(ui_spring_ex(ui, ui_id("other"), 1, 320, 34) < 0.2f, true);
    // The id 0xd45e720d keys to 0, the empty mark: it never animates and cannot be set.
    EXPECT_EQ(ui_spring_key(0xd45e720du), 0u);
    // The id is filled in by hand because the case needs one exact hash value, not the hash of
    // some name.
    Weave_ElementId empty = {};
    empty.id = 0xd45e720du;
    ui_spring_set(ui, empty, 0.5f);
    EXPECT_EQ(ui_spring(ui, empty, 1), 1);
    // Reading 0, and neither 0.5 nor 1, shows that the set and the spring call before it both
    // stored nothing under the empty mark.
    EXPECT_EQ(ui_anim_value(&ui->springs, 0), 0);
    // Without a UI the target comes back; setting does nothing.
    EXPECT_EQ(ui_spring(nullptr, id, 3), 3);
    // There is nothing to compare here: the call passes by returning without touching the null UI.
    ui_spring_set(nullptr, id, 3);
}

TEST_F(ServicesFixture, hit_tests_read_the_last_layout_in_the_uis_own_context) {
    // Hit tests read a finished layout, so the box is declared inside a complete frame. It lies at
    // the origin and covers x 0 to 50 and y 0 to 20, so (10, 10) is inside and (60, 10) is 10
    // units past its right edge.
    ui_begin_frame(ui, nullptr, 1.0f / 60);
    Weave__OpenElement();
    Weave_ElementDeclaration d = {};
    d.id = ui_id("box");
    d.layout.sizing.width = {50, 50, WEAVE__SIZING_TYPE_FIXED};
    d.layout.sizing.height = {20, 20, WEAVE__SIZING_TYPE_FIXED};
    Weave__ConfigureOpenElement(d);
    Weave__CloseElement();
    ui_end_frame(ui);
    // With no current context, the hit test can find the box only by switching to the UI's own
    // context, and it must put the null back afterwards.
    Weave_SetCurrentContext(nullptr);
    EXPECT_TRUE(ui_hit_test(ui, {10, 10}));
    EXPECT_FALSE(ui_hit_test(ui, {60, 10}));
    EXPECT_EQ(Weave_GetCurrentContext(), nullptr);  // restored
    EXPECT_FALSE(ui_hit_test(nullptr, {10, 10}));
    // The successful hit test above must not capture the pointer by itself; here only the explicit
    // call does.
    EXPECT_FALSE(ui_pointer_captured(ui));
    ui_capture_pointer(ui);
    EXPECT_TRUE(ui_pointer_captured(ui));
    EXPECT_FALSE(ui_pointer_captured(nullptr));
}

TEST_F(ServicesFixture, switches_set_the_frame_and_the_layers) {
    // The stored flag is the inverse of the argument: asking for no frame sets decorations_off to
    // 1.
    ui_set_window_frame(ui, false);
    EXPECT_EQ(ui->decorations_off, 1u);
    ui_set_window_frame(ui, true);
    EXPECT_EQ(ui->decorations_off, 0u);
    // Marked valid by hand, without a layer being drawn, so the 0 below can only come from
    // switching the layers off.
    ui->layers.own.valid = 1;
    ui_set_layers(ui, false);
    EXPECT_EQ(ui->layers_enabled, 0u);
    EXPECT_EQ(ui->layers.own.valid, 0u);
    ui_set_layers(ui, true);
    EXPECT_EQ(ui->layers_enabled, 1u);
    ui_set_window_frame(nullptr, true);
    ui_set_layers(nullptr, true);
}

// What a text-run key is made from, so each case changes one thing.
struct RunKeyInputs {
    Weave_TextRenderData config;
    u64 extra;
    // Held by pointer, so copies of the inputs share one font reference. Null is allowed and is a
    // case of its own.
    const UIFontRef* font;
    Weave_BoundingBox rect;
    f32 a, b;
};

// Everything that changes how a run lays out or lands on pixels changes its key; a move by whole
// pixels, the colour and where the bytes live do not.
TEST_F(ServicesFixture, text_run_keys_change_with_pages_style_metrics_and_sub_pixel_phase_only) {
    TestMonoFont mono, tall;
    test_mono_font(&mono);
    test_mono_font(&tall);
    // Changed before the font is loaded, and the only difference between the two fonts' data, so
    // the metrics case compares fonts that are otherwise alike.
    tall.root.metrics.ascender = 0.9f;
    UIFontRef mono_ref = ui_font_resolve(ui, (u32)ui_load_font_memory(ui, &mono.root, nullptr, 0), nullptr);
    UIFontRef tall_ref = ui_font_resolve(ui, (u32)ui_load_font_memory(ui, &tall.root, nullptr, 0), nullptr);
    ASSERT_NE(mono_ref.font, nullptr);
    ASSERT_NE(tall_ref.font, nullptr);
    // At two pixels a unit, a move of 0.5 is one whole pixel and a move of 0.25 is half a pixel.
    // The phase and whole-pixel cases depend on this ratio.
    ui->pixel_ratio = 2;
    // The second string serves two cases: its first five bytes, "hellp", differ from "hello" in
    // one byte, and the five bytes from index 6 equal "hello" at another address.
    static const char hello[] = "hello", other[] = "hellp hello";
    RunKeyInputs base = {};
    base.config.stringContents = {5, hello, hello};
    base.config.textColor = {255, 255, 255, 255};
    base.config.fontId = 1;
    base.config.fontSize = 14;
    base.config.letterSpacing = 0.5f;
    base.config.lineHeight = 18;
    base.extra = 0x1234;
    base.font = &mono_ref;
    base.rect = {10.25f, 4, 120, 20};  // pixel x 20.5: phase one half
    base.a = 1;
    base.b = 2;
    // The pixel ratio and the page counter reach the key through the UI and not through the
    // inputs, so copying the inputs does not reset them.
    auto key = [&](const RunKeyInputs& in) {
        return ui_text_run_key(ui, &in.config, in.extra, in.font, in.rect, in.a, in.b);
    };
    TestFontPage page;
    test_font_page(&page);
    const void* pages[1] = {&page};
    // Added twice: without pages inside the table, where the key must stay, and with a page after
    // the loop, where it must change.
    TestMonoFont added;
    test_mono_font(&added);
    struct Case {
        const char* what;
        // A plain function pointer accepts only lambdas without captures, so whatever a change
        // needs from this scope is passed through `user`.
        void (*change)(RunKeyInputs*, UISystem*, void* user);
        void* user;
        bool changes;
    } cases[] = {
        {"a font added without pages",
         [](RunKeyInputs*, UISystem* u, void* p) { ui_add_font_blob(u, (const UIFontBlobAsset*)p, nullptr, 0); },
         &added.root, false},
        {"a glyph page made available", [](RunKeyInputs*, UISystem* u, void*) { u->page_changes++; }, nullptr, true},
        {"the font id", [](RunKeyInputs* in, UISystem*, void*) { in->config.fontId = 2; }, nullptr, true},
        {"the ellipsis", [](RunKeyInputs* in, UISystem*, void*) { in->config.ellipsis = 1; }, nullptr, true},
        {"the ellipsis at the start", [](RunKeyInputs* in, UISystem*, void*) { in->config.ellipsisAtStart = 1; },
         nullptr, true},
        {"the font size", [](RunKeyInputs* in, UISystem*, void*) { in->config.fontSize = 15; }, nullptr, true},
        {"the letter spacing", [](RunKeyInputs* in, UISystem*, void*) { in->config.letterSpacing = 0; }, nullptr, true},
        {"the line height", [](RunKeyInputs* in, UISystem*, void*) { in->config.lineHeight = 0; }, nullptr, true},
        {"the outline width", [](RunKeyInputs* in, UISystem*, void*) { in->config.outlineWidth = 1; }, nullptr, true},
        {"the rect's width", [](RunKeyInputs* in, UISystem*, void*) { in->rect.width = 121; }, nullptr, true},
        {"the rect's height", [](RunKeyInputs* in, UISystem*, void*) { in->rect.height = 19; }, nullptr, true},
        {"a", [](RunKeyInputs* in, UISystem*, void*) { in->a = 0; }, nullptr, true},
        {"b", [](RunKeyInputs* in, UISystem*, void*) { in->b = 0; }, nullptr, true},
        {"a font with other metrics", [](RunKeyInputs* in, UISystem*, void* f) { in->font = (const UIFontRef*)f; },
         &tall_ref, true},
        {"no font", [](RunKeyInputs* in, UISystem*, void*) { in->font = nullptr; }, nullptr, true},
        {"the x phase", [](RunKeyInputs* in, UISystem*, void*) { in->rect.x += 0.25f; }, nullptr, true},
        {"the y phase", [](RunKeyInputs* in, UISystem*, void*) { in->rect.y += 0.25f; }, nullptr, true},
        {"the pixel ratio", [](RunKeyInputs*, UISystem* u, void*) { u->pixel_ratio = 3; }, nullptr, true},
        {"extra", [](RunKeyInputs* in, UISystem*, void*) { in->extra = 0x1235; }, nullptr, true},
        {"one text byte", [](RunKeyInputs* in, UISystem*, void* t) { in->config.stringContents.chars = (char*)t; },
         (void*)other, true},
        {"the text's length", [](RunKeyInputs* in, UISystem*, void*) { in->config.stringContents.length = 4; }, nullptr,
         true},
        {"a move by whole pixels", [](RunKeyInputs* in, UISystem*, void*) { in->rect.x += 0.5f, in->rect.y -= 3; },
         nullptr, false},
        {"the colour", [](RunKeyInputs* in, UISystem*, void*) { in->config.textColor.g = 0; }, nullptr, false},
        {"equal bytes elsewhere",
         [](RunKeyInputs* in, UISystem*, void* t) { in->config.stringContents.chars = (char*)t; }, (void*)(other + 6),
         false},
    };
    // Taken before any case runs. The repeated call on the next line shows that making a key does
    // not itself alter the next one.
    const u64 want = key(base);
    EXPECT_EQ(key(base), want);
    for (const Case& c : cases) {
        RunKeyInputs in = base;
        i32 generation = ui->page_changes;
        c.change(&in, ui, c.user);
        EXPECT_EQ(key(in) != want, c.changes) << c.what;
        // Both values live in the UI and are put back by hand. Without this, one raised page
        // counter would change all later keys, and the cases that expect an equal key would fail.
        ui->page_changes = generation;
        ui->pixel_ratio = 2;
    }
    // A font added with a page makes a glyph page available.
    ASSERT_NE(ui_add_font_blob(ui, &added.root, pages, 1), 0u);
    // The inputs and the ratio are back at their starting values, so the added page is what makes
    // this key differ.
    EXPECT_NE(key(base), want);
}

// The rectangle spans 0 to 10 on both axes and its edges count as inside. The diagonal from (8,
// -5) to (15, 2) overlaps it in both the x and y ranges, yet at x = 10 it is still at y = -3, so
// comparing ranges alone would report a false hit. The one from (5, -5) to (15, 5) passes exactly
// through (10, 0) and hits.
TEST(UiServices, segments_against_a_rectangle) {
    struct Case {
        const char* what;
        Weave_Vector2 p0, p1;
        bool hits;
    } cases[] = {
        {"crossing it", {-5, 5}, {15, 5}, true},
        {"wholly inside", {2, 2}, {3, 3}, true},
        {"ending short of it", {-5, 5}, {-1, 5}, false},
        {"a diagonal past its corner", {8, -5}, {15, 2}, false},
        {"a diagonal through its corner", {5, -5}, {15, 5}, true},
        {"vertical, left of its x range", {-1, -5}, {-1, 15}, false},
        {"vertical, on its left edge", {0, -5}, {0, 15}, true},
        {"horizontal, on its bottom edge", {-5, 10}, {5, 10}, true},
        {"a point on its corner", {10, 10}, {10, 10}, true},
    };
    for (const Case& c : cases) EXPECT_EQ(ui_segment_hits_rect(c.p0, c.p1, 0, 0, 10, 10), c.hits) << c.what;
}

TEST(UiServices, slabs_narrow_a_ray) {
    // Each call intersects its own range with the one left by the call before. Slab 10 to 20 at
    // speed 2 gives 5 to 10; the reversed ray gives 10 to 20, which leaves the single point 10,
    // still a hit; 50 to 60 then leaves nothing.
    f32 tmin = 0, tmax = 100;
    EXPECT_TRUE(ui_slab_clip(0, 2, 10, 20, &tmin, &tmax));
    EXPECT_EQ(tmin, 5);
    EXPECT_EQ(tmax, 10);
    EXPECT_TRUE(ui_slab_clip(30, -1, 10, 20, &tmin, &tmax));  // crossings 10 and 20, swapped
    EXPECT_EQ(tmin, 10);
    EXPECT_EQ(tmax, 10);
    EXPECT_FALSE(ui_slab_clip(0, 1, 50, 60, &tmin, &tmax));
    // With a direction of 0 there is no crossing to divide for: the answer depends only on whether
    // the start lies in the slab, and the range stays as it was.
    f32 a = 1, b = 2;
    EXPECT_TRUE(ui_slab_clip(15, 0, 10, 20, &a, &b));
    EXPECT_FALSE(ui_slab_clip(25, 0, 10, 20, &a, &b));
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 2);
}

TEST(UiServices, shelves_pack_rows_with_a_gutter) {
    struct Step {
        u32 w, h;
        bool ok;
        u32 x, y;
    } steps[] = {
        {10, 10, true, 0, 0},   {10, 10, true, 11, 0}, {10, 10, true, 0, 11},  // 22 + 11 > 32: a new row
        {10, 12, true, 11, 11}, {31, 5, true, 0, 24},                          // a row below the tallest of the last
        {32, 1, false, 0, 0},                                                  // wider than the atlas with its gutter
        {5, 8, false, 0, 0},                                                   // no row below has room
    };
    // One shelf takes all the steps, so each position depends on those before it. The 12-high box
    // makes the second row 13 high with its gutter, so the third starts at 11 + 13 = 24. That row
    // takes 5 + 1 and ends at 30, where a box needing 8 + 1 no longer fits in 32.
    UIShelf shelf = {};
    for (const Step& s : steps) {
        // No step expects 99, so a success that left the outputs unwritten would be noticed.
        u32 x = 99, y = 99;
        bool ok = ui_shelf_alloc(32, 32, &shelf, s.w, s.h, &x, &y);
        EXPECT_EQ(ok, s.ok) << s.w << "x" << s.h;
        if (ok) {
            EXPECT_EQ(x, s.x) << s.w << "x" << s.h;
            EXPECT_EQ(y, s.y) << s.w << "x" << s.h;
        }
    }
    // Sides whose gutter would wrap round to a small size are refused, not placed.
    const u32 huge[][2] = {{0xFFFFFFFFu, 1}, {1, 0xFFFFFFFFu}};
    for (const auto& side : huge) {
        // An empty shelf for each size, so a refusal comes from the size alone and not from space
        // already taken.
        UIShelf fresh = {};
        u32 x = 99, y = 99;
        EXPECT_FALSE(ui_shelf_alloc(32, 32, &fresh, side[0], side[1], &x, &y)) << side[0] << "x" << side[1];
    }
}

TEST(UiServices, indexed_ids_differ_from_weaves_own_and_are_named_so) {
    // Both ids use the same name and index. Since they differ, an element declared with one cannot
    // be looked up with the other.
    Weave_ElementId mine = ui_idi("row", 3);
    Weave_ElementId weave = Weave__HashString(Weave_String{false, 3, "row"}, 3, 0);
    EXPECT_NE(mine.id, weave.id);
    Arena* arena = ARENA_CREATE(QV_KB(64), QV_KB(64));
    Allocator a;
    arena_allocator(&a, arena);
    // The name is built with the arena's allocator, so it is compared before the arena is
    // destroyed, and by its length.
    String name = ui_id_name(mine, &a);
    EXPECT_EQ(std::string(name.value, name.len), "ui_idi(\"row\", 3)");
    arena_destroy(arena);
}

}  // namespace
