// The layer cache on the CPU: segments and layers of draw items, the key diff, dirty regions, and
// whole frames through the recording GPU double (what is rastered, composited, kept and dropped).
#include "engine/ui/ui_layers.h"

#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "engine/qv_command_registry.h"
#include "engine/ui/ui_gpu_recorder.h"
#include "engine/ui/ui_system.h"
#include "support/test_log_capture.h"

namespace {

// Gives each test its own 256 x 256 UI whose GPU calls end up in gpu. The recorder's size and
// status are set before the UI is created, and TearDown shuts the UI down while the recorder, a
// member, still exists.
struct LayerFixture : ::testing::Test {
    GpuRecorder gpu;
    UISystem* ui = nullptr;
    void SetUp() override {
        gpu.target_width = 256;
        gpu.target_height = 256;
        gpu.pipeline_status = 1;
        ui = ui_create_sized(256, 256, 1, nullptr);
    }
    void TearDown() override { ui_shutdown(ui); }
    // Items of kind k (0 cacheable quads, 1 direct quads, 4 backdrop split) with their bounds.
    struct Item {
        u32 kind;
        f32 x0, y0, x1, y1;
    };
    // Replaces the frame's draw list with the given one, so a test can hand ui_assign_layers any
    // mix of items without laying out elements. Resetting the arena ends the previous list:
    // pointers from item() must be fetched again after this call. immediate is 0 while items are
    // appended and 1 again on return.
    void items(const std::vector<Item>& list) {
        arena_reset(ui->frame_arena);
        ui->immediate = 0;
        ui_frame_lists_init(ui, 256, 256);
        for (const Item& it : list) {
            UIDrawItem d = {};
            d.kind = it.kind == 4 ? UI_DRAW_BACKDROP : UI_DRAW_QUADS;
            // live goes in as "cannot be cached", true for direct quads and backdrop splits alike.
            // ui_assign_layers may raise it on a cacheable item too, which is why the tests read
            // it back as "drawn directly".
            d.live = it.kind != 0;
            const f32 b[4] = {it.x0, it.y0, it.x1, it.y1};
            memcpy(d.bounds, b, sizeof b);
            ui_draw_item_append(ui, &d);
        }
        ui->immediate = 1;
    }
    const UIDrawItem* item(u32 i) const { return &((const UIDrawItem*)ui->draw_commands.data)[i]; }
};

TEST_F(LayerFixture, segments_and_layers_of_draw_items) {
    struct Case {
        const char* what;
        std::vector<Item> items;
        // Read back from the item's layer field, which holds a segment number here and not a layer
        // index; segment_layer maps one to the other. In the budget case the last item is in
        // segment 3, whose layer is 2.
        std::vector<u32> segments;  // per item
        // Layers are numbered in segment order without gaps, and -1 marks a segment without one,
        // so {0, 1, -1, 2} means that segment 2 draws directly and segment 3 takes the next free
        // layer.
        std::vector<i32> layers;    // per segment
        // 1 where the item ends up drawn directly: it came in live, or its segment got no layer.
        // The fifth item of the budget case is appended cacheable and comes back as 1.
        std::vector<u32> direct;    // per item, after assignment
    } cases[] = {
        {"cacheable items share one segment and one layer",
         {{0, 0, 0, 10, 10}, {0, 100, 100, 120, 120}},
         {0, 0},
         {0},
         {0, 0}},
        {"a direct item followed by an overlapping cacheable one starts a segment",
         {{0, 0, 0, 10, 10}, {1, 5, 5, 30, 30}, {0, 20, 20, 40, 40}},
         {0, 0, 1},
         {0, 1},
         {0, 1, 0}},
        {"a direct item with a cacheable one beside it keeps the segment",
         {{1, 5, 5, 30, 30}, {0, 100, 100, 110, 110}},
         {0, 0},
         {0},
         {1, 0}},
        {"a backdrop split always ends its segment",
         {{0, 0, 0, 10, 10}, {4, 0, 0, 256, 256}, {0, 0, 0, 10, 10}},
         {0, 0, 1},
         {0, 1},
         {0, 1, 0}},
        {"a segment of nothing but direct items gets no layer",
         {{1, 0, 0, 10, 10}, {0, 5, 5, 20, 20}, {4, 0, 0, 1, 1}, {1, 0, 0, 10, 10}},
         {0, 1, 1, 2},
         {-1, 0, -1},
         {1, 0, 1, 1}},
        // Snapped areas 65536 and 49152 leave 16384 of the budget (twice 256 x 256): the third
        // segment's 65536 does not fit, the fourth's 4096 does.
        {"a segment past the budget of twice the target draws directly; a later smaller one fits",
         {{0, 0, 0, 256, 256},
          {1, 0, 0, 256, 256},
          {0, 0, 0, 190, 256},
          {1, 0, 0, 256, 256},
          {0, 0, 0, 256, 256},
          {1, 0, 0, 256, 256},
          {0, 10, 10, 20, 20}},
         {0, 0, 1, 1, 2, 2, 3},
         {0, 1, -1, 2},
         {0, 1, 0, 1, 1, 1, 0}},
    };
    for (const Case& c : cases) {
        items(c.items);
        // A new segment keeps the paint order. In the second case the item at 20..40 must cover
        // the direct one at 5..30, while the first item lies under it, so one layer could not hold
        // both cacheable items.
        ui_assign_layers(ui, 256, 256);
        ASSERT_EQ(ui->layers.segment_count, c.layers.size()) << c.what;
        for (size_t i = 0; i < c.items.size(); i++) {
            EXPECT_EQ(item((u32)i)->layer, c.segments[i]) << c.what << " item " << i;
            EXPECT_EQ(item((u32)i)->live, c.direct[i]) << c.what << " item " << i;
        }
        for (size_t s = 0; s < c.layers.size(); s++)
            EXPECT_EQ(ui->layers.segment_layer[s], c.layers[s]) << c.what << " segment " << s;
    }
    // 33 segments (each a cacheable item after an overlapping direct one): 32 get layers.
    std::vector<Item> many;
    // The direct item spans x 0..40 and so overlaps the cacheable one of the next round, at most x
    // 32..33, which forces a new segment each time. A 1-pixel item snaps to 64 x 64, so 32 layers
    // come to 32 * 4096 = 131072, exactly twice the target.
    for (u32 i = 0; i < 33; i++) {
        many.push_back({0, (f32)i, 0, (f32)i + 1, 1});
        many.push_back({1, 0, 0, 40, 1});
    }
    items(many);
    ui_assign_layers(ui, 256, 256);
    EXPECT_EQ(ui->layers.segment_count, 33u);
    EXPECT_EQ(ui->layers.cache->layer_count, 32u);
    EXPECT_EQ(ui->layers.segment_layer[31], 31);
    EXPECT_EQ(ui->layers.segment_layer[32], -1);
    // Items come in pairs, so item 64 is the cacheable one of the last pair, in segment 32. It has
    // no layer and must therefore turn direct.
    EXPECT_EQ(item(64)->live, 1u);
}

TEST(UiLayers, key_diff_marks_what_both_lists_keep) {
    struct Case {
        const char* what;
        std::vector<u64> before, after;
        u32 ok;
        // 1 for a key that both lists keep in the same order, 0 for one dropped or new. A moved
        // key counts as both: 5 is 0 in each list. In the interleaved case 1, 3, 5 would be as
        // long a match as 2, 4, 6, so the row also pins which one is chosen.
        std::vector<u8> kept_before, kept_after;
    } cases[] = {
        {"the same keys", {1, 2, 3}, {1, 2, 3}, 1, {1, 1, 1}, {1, 1, 1}},
        {"one changed in the middle", {1, 2, 3}, {1, 9, 3}, 1, {1, 0, 1}, {1, 0, 1}},
        {"one inserted", {1, 2, 3}, {1, 2, 7, 3}, 1, {1, 1, 1}, {1, 1, 0, 1}},
        {"one removed", {1, 2, 3, 4}, {1, 3, 4}, 1, {1, 0, 1, 1}, {1, 1, 1}},
        {"moved to the end", {5, 1, 2, 3}, {1, 2, 3, 5}, 1, {0, 1, 1, 1}, {1, 1, 1, 0}},
        {"all new", {1, 2}, {3, 4, 5}, 1, {0, 0}, {0, 0, 0}},
        {"an empty frame after one", {1, 2}, {}, 1, {0, 0}, {}},
        {"interleaved", {1, 2, 3, 4, 5, 6}, {2, 1, 4, 3, 6, 5}, 1, {0, 1, 0, 1, 0, 1}, {1, 0, 1, 0, 1, 0}},
    };
    for (const Case& c : cases) {
        // The fill value 7 is neither flag, so an entry the diff leaves unwritten fails the
        // comparison. The extra element keeps data() a real pointer when a list is empty.
        std::vector<u8> a(c.before.size() + 1, 7), b(c.after.size() + 1, 7);
        EXPECT_EQ(
            ui_key_diff(c.before.data(), (u32)c.before.size(), c.after.data(), (u32)c.after.size(), a.data(), b.data()),
            c.ok)
            << c.what;
        for (size_t i = 0; i < c.before.size(); i++) EXPECT_EQ(a[i], c.kept_before[i]) << c.what << " before " << i;
        for (size_t i = 0; i < c.after.size(); i++) EXPECT_EQ(b[i], c.kept_after[i]) << c.what << " after " << i;
    }
    // 64 keys replaced by 65 others: 129 edits, more than the diff follows.
    std::vector<u64> before(64), after(65);
    for (u32 i = 0; i < 64; i++) before[i] = i;
    // The new keys start at 1000 and share none with 0..63, so the edits are the sum of both
    // lengths. Without the last key there are 64 + 64 = 128, which the diff still follows.
    for (u32 i = 0; i < 65; i++) after[i] = 1000 + i;
    std::vector<u8> a(64), b(65);
    EXPECT_EQ(ui_key_diff(before.data(), 64, after.data(), 65, a.data(), b.data()), 0u);
    after.pop_back();
    EXPECT_EQ(ui_key_diff(before.data(), 64, after.data(), 64, a.data(), b.data()), 1u);
}

TEST(UiLayers, dirty_rectangles_grow_clip_and_merge) {
    const f32 box[4] = {0, 0, 128, 128};
    struct Case {
        const char* what;
        std::vector<std::vector<f32>> adds;
        // Rectangles as stored after growing, clipping and merging. In the first case 10.5 goes
        // down to 10 and then 9, and 20.2 up to 21 and then 22. In the last, the third rectangle
        // grows to x 17..43 and touches both 9..21 and 39..51, leaving one.
        std::vector<std::vector<f32>> want;
    } cases[] = {
        {"grown to whole pixels plus one", {{10.5f, 10.5f, 20.2f, 20}}, {{9, 9, 22, 21}}},
        {"clipped to the raster box", {{-10, 120, 10, 140}}, {{0, 119, 11, 128}}},
        {"outside the box: nothing", {{200, 200, 210, 210}}, {}},
        {"an overlapping one merges", {{10, 10, 20, 20}, {18, 18, 30, 30}}, {{9, 9, 31, 31}}},
        {"a merge that reaches a third merges again",
         {{10, 10, 20, 20}, {40, 10, 50, 20}, {18, 10, 42, 20}},
         {{9, 9, 51, 21}}},
    };
    for (const Case& c : cases) {
        UILayerDirty d = {};
        for (const auto& r : c.adds) ui_layer_add_dirty(&d, r.data(), box);
        ASSERT_EQ(d.count, c.want.size()) << c.what;
        for (u32 i = 0; i < d.count; i++)
            for (u32 k = 0; k < 4; k++) EXPECT_EQ(d.rects[i][k], c.want[i][k]) << c.what << " " << i << " " << k;
    }
    // Eight disjoint rectangles along a row, then a ninth beside the fourth: it merges with the one
    // whose union grows least (the fourth), not with the first stored.
    UILayerDirty d = {};
    // Each is stored as i * 16 .. i * 16 + 5 by 0..5, which leaves 11 pixels to its neighbour.
    // None merge, and the eight slots are full.
    for (u32 i = 0; i < 8; i++) {
        const f32 r[4] = {(f32)i * 16 + 1, 1, (f32)i * 16 + 4, 4};
        ui_layer_add_dirty(&d, r, box);
    }
    ASSERT_EQ(d.count, 8u);
    const f32 ninth[4] = {3 * 16 + 1, 10, 3 * 16 + 4, 13};
    ui_layer_add_dirty(&d, ninth, box);
    ASSERT_EQ(d.count, 8u);
    // The ninth grows to x 48..53, y 9..14 and overlaps nothing; it merges because no slot is
    // left. With the fourth the union is 5 x 14 = 70 pixels, with the third it would be 21 x 14 =
    // 294. The merged rectangle is found in the last slot, not in the fourth.
    EXPECT_EQ(d.rects[7][0], 48);
    EXPECT_EQ(d.rects[7][1], 0);
    EXPECT_EQ(d.rects[7][3], 14);
    // A whole region takes nothing more.
    d.whole = 1;
    ui_layer_add_dirty(&d, ninth, box);
    EXPECT_EQ(d.count, 8u);
}

TEST(UiLayers, boxes_snap_to_the_grid_inside_the_target) {
    f32 b[4] = {65, 10, 70, 100};
    // The grid is 64 pixels: x 65..70 widens to 64..128 and is cut to the width of 100, while y
    // 10..100 widens to 0..128 and stays, being inside the height of 1000.
    ui_layer_snap(b, 100, 1000);
    const f32 want[4] = {64, 0, 100, 128};
    for (u32 i = 0; i < 4; i++) EXPECT_EQ(b[i], want[i]) << i;
    // Minimum above maximum is a box that encloses nothing. It must come back untouched, not
    // snapped into a box with an area.
    f32 empty[4] = {1e30f, 1e30f, -1e30f, -1e30f};
    ui_layer_snap(empty, 100, 100);
    EXPECT_EQ(empty[0], 1e30f);
}

// Whole frames: a column of boxes, one of which changes colour.
struct LayerFrames : LayerFixture {
    Weave_Color second = {0, 255, 0, 255};
    // Places a 40 x 20 box at x 10 outside the flow, so its bounds depend on y alone. The id comes
    // from the name and stays the same from frame to frame.
    void box(const char* name, f32 y, Weave_Color color) {
        Weave__OpenElement();
        Weave_ElementDeclaration d = {};
        d.id = Weave_GetElementId(Weave_String{true, (i32)strlen(name), name});
        d.layout.sizing.width = {40, 40, WEAVE__SIZING_TYPE_FIXED};
        d.layout.sizing.height = {20, 20, WEAVE__SIZING_TYPE_FIXED};
        d.floating.attachTo = WEAVE_ATTACH_TO_ROOT;
        d.floating.offset = {10, y};
        d.backgroundColor = color;
        Weave__ConfigureOpenElement(d);
        Weave__CloseElement();
    }
    // Clears the recorded calls and draws first, so the counts a test reads afterwards belong to
    // this frame alone. destroyed_targets is not cleared and gathers over the whole test.
    void frame() {
        gpu.calls.clear();
        gpu.draws.clear();
        gpu.next_frame();
        ui_begin_frame(ui, nullptr, 1.0f / 60);
        box("a", 10, {255, 0, 0, 255});
        box("b", 150, second);
        EXPECT_EQ(ui_end_frame(ui), 1u);
    }
};

TEST_F(LayerFrames, an_unchanged_frame_rasters_nothing_and_a_change_redraws_only_its_rectangle) {
    frame();
    EXPECT_TRUE(ui->layers.own.valid);
    ASSERT_EQ(ui->layers.own.layer_count, 1u);
    // The boxes cover x 10..50 and y 10..170 together, which snaps to 0..64 by 0..192.
    EXPECT_EQ(gpu.count_calls("make_target ui: layer 64x192"), 1u);
    EXPECT_EQ(ui->layers.whole_structural, 1u);
    frame();
    EXPECT_EQ(ui->layers.dirty_rects, 0u);
    EXPECT_EQ(ui->layers.rastered_pixels, 0);
    EXPECT_EQ(gpu.count_calls("begin_pass"), 1u);  // the UI's own pass alone
    EXPECT_EQ(gpu.draws.size(), 1u);               // the composite
    second = {0, 0, 255, 255};
    frame();
    // Old and new bounds are the same box: one rectangle, grown by a pixel, cleared and redrawn.
    EXPECT_EQ(ui->layers.dirty_rects, 1u);
    EXPECT_EQ(ui->layers.rastered_pixels, 42.0f * 22.0f);
    // One pass is the UI's own, the other draws into the layer. The layer pass has to keep what is
    // there, since only the dirty rectangle is drawn again.
    EXPECT_EQ(gpu.count_calls("begin_pass keep=1"), 2u);
    EXPECT_EQ(gpu.count_calls("make_target"), 0u);
    // The stats line reports and resets.
    TestLogCapture log;
    qv_command_run_line("ui_layer_stats");
    // 64 x 192 = 12288 texels, 0.19 of 65536. The three frames rastered 12288, 0 and 42 * 22 = 924
    // pixels, and 13212 / 3 = 4404.
    EXPECT_EQ(log.last(),
              "ui_layer_stats: segments 1 layers 1 texels 12288 (0.09 MB, 0.19 x target); over 3 frames: raster "
              "px/frame 4404, whole redraws structural 1 box 0 diff 0 area 0");
    EXPECT_EQ(ui->layers.frames, 0u);
}

TEST_F(LayerFrames, switching_layers_off_draws_directly_and_on_again_redraws_wholly) {
    TestLogCapture log;
    frame();
    qv_command_run_line("ui_layers 0");
    EXPECT_EQ(log.last(), "command: ui_layers 0");
    frame();
    EXPECT_EQ(ui->layers.whole_structural, 1u);
    EXPECT_EQ(gpu.draws.size(), 1u);  // the boxes' batch straight into the target
    EXPECT_EQ(gpu.count_calls("begin_pass"), 1u);
    qv_command_run_line("ui_layers");
    EXPECT_EQ(log.last(), "command: ui_layers 1");
    frame();
    // The layer was not kept up to date while layers were off, so its old content cannot be
    // composited and the first frame with layers draws it whole.
    EXPECT_EQ(ui->layers.whole_structural, 2u);
    EXPECT_EQ(gpu.draws.size(), 2u);  // the boxes' batch into the layer, then its composite
}

TEST_F(LayerFrames, a_layer_without_a_target_draws_directly_and_an_idle_target_is_dropped) {
    gpu.refuse_targets = 1;
    frame();
    EXPECT_FALSE(ui->layers.own.valid);
    EXPECT_EQ(gpu.count_calls("begin_pass"), 1u);
    EXPECT_EQ(gpu.draws.size(), 1u);  // the boxes' batch straight into the target
    // A composite would also be a single draw, as in an unchanged frame, so the pipeline is what
    // tells the two apart.
    EXPECT_NE(gpu.draws[0].pipeline, ui->layers.composite_program);
    gpu.refuse_targets = 0;
    frame();
    EXPECT_TRUE(ui->layers.own.valid);
    u64 target = ui->layers.own.targets[0];
    ASSERT_NE(target, 0u);
    // Frames without layers: the slot idles, and after more than 120 of them its target goes.
    for (u32 i = 1; i <= 121; i++) {
        arena_reset(ui->frame_arena);
        ui_frame_lists_init(ui, 256, 256);
        ui->layers.own.layer_count = 0;
        ui_raster_layers(ui, 256, 256);
        EXPECT_EQ(ui->layers.own.targets[0], i <= 120 ? target : 0u) << i;
    }
    // Comparing the whole list also shows that the target was destroyed once and that no other
    // target was.
    EXPECT_EQ(gpu.destroyed_targets, std::vector<u64>{target});
}

}  // namespace
