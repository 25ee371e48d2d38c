// Paint records from fill descriptions, word by word, and the frame's paint planning over render
// commands: which elements get which records and where their extensions say they are.
#include "engine/ui/ui_paint.h"

#include <gtest/gtest.h>
#include <math.h>

#include <vector>

#include "engine/ui/ui_element.h"
#include "engine/ui/ui_gpu_recorder.h"
#include "engine/ui/ui_icon_blob.h"
#include "engine/ui/ui_system.h"
#include "support/test_log_capture.h"

namespace {

// All four stops are filled in whatever the count says, so a test can tell whether entries past
// the count are ignored. The third stop lies before the second (0.5 after 1) and the fourth has an
// alpha of 300, which set up the raising and clamping cases. A count of 0 gives a fill that has a
// kind but nothing to paint.
UIFill fill(u32 kind, u32 stops) {
    UIFill f = {};
    f.kind = kind;
    f.stop_count = stops;
    f.stops[0] = {0, 255, 0, 0, 255};
    f.stops[1] = {1, 0, 0, 255, 128};
    f.stops[2] = {0.5f, 0, 255, 0, 255};
    f.stops[3] = {0.9f, 10, 20, 30, 300};
    return f;
}

// Words 0 to 15 hold four colours, 16 to 19 their positions in pixels, 24 the kind, 26 the number
// of stops used and 30 the repeat flag. Words 20 to 23 depend on the kind: direction and half
// length for a linear fill, centre offset and two radii for a radial one. The tests index the
// words directly, so moving one in the record means changing them here too.
TEST(UiPaint, gradient_records_word_by_word) {
    // Linear at 90 degrees over 200 x 100 pixels: direction (1, 0), length 200.
    UIFill f = fill(UI_PAINT_LINEAR, 2);
    f.angle = 90;
    f.stop_offsets[1] = -10;  // layout pixels, times the scale 2
    // 100 and 50 are half extents already in pixels; the scale of 2 is for the stop offsets. The
    // second stop therefore lands at 1 x 200 - 10 x 2 = 180.
    UIPaint p = ui_paint_from_fill(&f, 2, 100, 50);
    EXPECT_NEAR(p.f[20], 1, 1e-6f);
    EXPECT_NEAR(p.f[21], 0, 1e-6f);
    EXPECT_NEAR(p.f[22], 100, 1e-3f);
    EXPECT_EQ(p.f[23], 0);
    EXPECT_EQ(p.f[24], 1);
    EXPECT_EQ(p.f[26], 2);
    EXPECT_NEAR(p.f[16], 0, 1e-3f);
    EXPECT_NEAR(p.f[17], 180, 1e-3f);
    EXPECT_NEAR(p.f[18], 180, 1e-3f);  // later stops repeat the last
    EXPECT_NEAR(p.f[27], 180, 1e-3f);
    // Colours premultiplied from 0..255: blue at alpha 128.
    const f32 blue[4] = {0, 0, 128.0f / 255, 128.0f / 255};
    for (u32 i = 0; i < 4; i++) {
        EXPECT_FLOAT_EQ(p.f[i], i == 0 || i == 3 ? 1 : 0) << i;
        EXPECT_FLOAT_EQ(p.f[4 + i], blue[i]) << i;
        // The helper put (10, 20, 30) in the fourth stop, yet its slot reads as blue: with a count
        // of 2 the filler comes from the last used stop, not from the description.
        EXPECT_FLOAT_EQ(p.f[12 + i], blue[i]) << i;
    }
    for (u32 i = 28; i < 36; i++) EXPECT_EQ(p.f[i], 0) << i;

    // Six stops use the first four; positions going back are raised; alpha is clamped to 255.
    f = fill(UI_PAINT_LINEAR, 6);
    f.repeat = 1;
    // Over a length of 100 the raw positions are 0, 100, 50 and 90. A position may not fall below
    // the one before it, so the last two both become 100.
    p = ui_paint_from_fill(&f, 1, 50, 50);  // angle 0: up, length 100
    EXPECT_NEAR(p.f[21], -1, 1e-6f);
    EXPECT_EQ(p.f[26], 4);
    EXPECT_NEAR(p.f[17], 100, 1e-3f);
    EXPECT_NEAR(p.f[18], 100, 1e-3f);
    EXPECT_NEAR(p.f[19], 100, 1e-3f);
    // The alpha of 300 is clamped before the colour is multiplied by it, so red stays 10 / 255
    // rather than growing by 300 / 255.
    EXPECT_FLOAT_EQ(p.f[15], 1);
    EXPECT_FLOAT_EQ(p.f[12], 10.0f / 255);
    EXPECT_EQ(p.f[30], 1);

    // Radial: a circle to the farthest corner of 200 x 100, centred: radius sqrt(100^2 + 50^2);
    // an ellipse to the closest side from a centre at (0.25, 0.5): offset (-50, 0), radii (50, 50).
    f = fill(UI_PAINT_RADIAL, 2);
    f.circle = 1;
    f.size_keyword = 1;
    // No centre is given here, so the zeroed centre fields must not be read as the top left
    // corner. A stop at position 1 falls on the radius, which is why word 17 repeats it.
    p = ui_paint_from_fill(&f, 1, 100, 50);
    EXPECT_EQ(p.f[24], 2);
    EXPECT_NEAR(p.f[22], 111.803f, 1e-3f);
    EXPECT_NEAR(p.f[23], 111.803f, 1e-3f);
    EXPECT_NEAR(p.f[17], 111.803f, 1e-3f);
    f.circle = 0;
    f.size_keyword = 0;
    // The centre is a fraction of the box: 0.25 x 200 = 50, which is 50 left of the middle at 100.
    // The closest sides are 50 away on both axes (50 against 150 across, 50 and 50 down), so this
    // ellipse has equal radii.
    f.center_given = 1;
    f.center_x = 0.25f;
    f.center_y = 0.5f;
    p = ui_paint_from_fill(&f, 1, 100, 50);
    EXPECT_EQ(p.f[20], -50);
    EXPECT_EQ(p.f[21], 0);
    EXPECT_EQ(p.f[22], 50);
    EXPECT_EQ(p.f[23], 50);
}

// The box is in layout pixels: at a pixel ratio of 2 it covers 200 x 100 pixels from (20, 40), the
// numbers the tests below work from. The transform is the identity, and `ext` may be null for a
// command without an extension.
Weave_RenderCommand command(u32 type, UIElementExt* ext) {
    Weave_RenderCommand c = {};
    c.commandType = type;
    c.boundingBox = {10, 20, 100, 50};
    c.transform = {{1, 0, 0, 1, 0, 0, 0, 0, 0}};
    c.firstMultiplier = c.secondMultiplier = 1;
    c.userData = ext;
    return c;
}

// An extension not planned yet: only what the planning reads and writes.
UIElementExt unplanned() {
    UIElementExt e = {};
    e.tag = UI_EXT_TAG;
    // Command index 0 is valid, so zeroing is not enough: -1 is what marks an element as not
    // planned, and as having no backdrop job.
    e.first_command = e.border_paint_command = e.backdrop_job = -1;
    return e;
}

// The bits of paint_kinds, as these tests read them: 1 for a gradient fill, 2 for background
// layers, 4 for a backdrop and 8 for icon strokes. Border and outline paints have index fields of
// their own.
TEST(UiPaint, planning_writes_each_element_its_paints_once) {
    GpuRecorder gpu;
    UIInitDesc d = {};
    d.render_target = GpuRecorder::handle(9);
    UISystem* ui = ui_create(&d, nullptr);
    ui->pixel_ratio = 2;
    UIElementExt gradient = unplanned(), layered = unplanned(), bordered = unplanned(), plain = unplanned();
    gradient.fill = fill(UI_PAINT_LINEAR, 2);
    UIBackgroundLayers layers = {};
    layers.count = 2;
    layers.layers[0].fill = fill(UI_PAINT_RADIAL, 2);
    // The tile height stays 0, which stands for the whole inner height: (50 - 2 x 5) x 2 = 80
    // pixels.
    layers.layers[0].tile_width = 20;
    layers.layers[0].align_x = 0.5f;
    layers.layers[0].repeat_mode = 2;
    layers.layers[1].fill = fill(UI_PAINT_LINEAR, 0);  // no stops: no paint
    layered.background_layers = &layers;
    for (f32& w : layered.border_width) w = 5;
    bordered.border_fill = fill(UI_PAINT_LINEAR, 2);
    bordered.outline_fill = fill(UI_PAINT_LINEAR, 2);
    bordered.outline_width = 3;
    bordered.outline_offset = 1;
    // The gradient and the bordered element appear twice, as an element with several commands
    // does. Planning them again would raise the record count above 4 and move the indices checked
    // below.
    std::vector<Weave_RenderCommand> commands = {
        command(WEAVE_RENDER_COMMAND_TYPE_RECTANGLE, &gradient),
        command(WEAVE_RENDER_COMMAND_TYPE_RECTANGLE, &gradient),
        command(WEAVE_RENDER_COMMAND_TYPE_RECTANGLE, &layered),
        command(WEAVE_RENDER_COMMAND_TYPE_BORDER, &bordered),
        command(WEAVE_RENDER_COMMAND_TYPE_BORDER, &bordered),
        command(WEAVE_RENDER_COMMAND_TYPE_RECTANGLE, &plain),
    };
    ui->commands = {(i32)commands.size(), (i32)commands.size(), commands.data()};
    ui_plan_paints(ui);
    // One record for the gradient, one for the layer that has stops, one for the border and one
    // for the outline.
    ASSERT_EQ(ui->paint_count, 4u);
    const UIPaint* p = (const UIPaint*)ui->paint_records;
    // The gradient: planned at its first command only, over half the element's pixel size.
    EXPECT_EQ(gradient.first_command, 0);
    EXPECT_EQ(gradient.first_paint, 0);
    // A lone gradient is found through first_paint and its kind bit; its paint_count stays 0,
    // while layers and icon strokes do count their records there.
    EXPECT_EQ(gradient.paint_count, 0u);
    EXPECT_EQ(gradient.paint_kinds, 1u);
    EXPECT_NEAR(p[0].f[22], 50, 1e-3f);  // angle 0: half the element's height of 50 x 2 pixels
    // One layer (the other has no stops): a tile 20 x 2 wide, the inner height 80 high, centred
    // across the inner width 180, from the border's inside; repeat mode 2 repeats across (bit 1).
    EXPECT_EQ(layered.first_command, 2);
    EXPECT_EQ(layered.first_paint, 1);
    EXPECT_EQ(layered.paint_count, 1u);
    EXPECT_EQ(layered.paint_kinds, 2u);
    EXPECT_EQ(p[1].f[24], 2);
    EXPECT_EQ(p[1].f[31], 1);
    // Across, the free space is 180 - 40 = 140; half of it plus the border of 10 pixels gives 80.
    // Down, the tile fills the inner height and starts right after the border.
    const f32 tile[4] = {(180 - 40) * 0.5f + 10, 10, 40, 80};
    for (u32 i = 0; i < 4; i++) EXPECT_FLOAT_EQ(p[1].f[32 + i], tile[i]) << i;
    // Border fill over the element, outline fill over the element grown by width + offset.
    EXPECT_EQ(bordered.border_paint_command, 3);
    EXPECT_EQ(bordered.border_paint, 2);
    EXPECT_EQ(bordered.outline_paint, 3);
    EXPECT_NEAR(p[2].f[22], 50, 1e-3f);
    // Width 3 plus offset 1 reaches 4 beyond the box on both sides, so the height is 50 + 8 = 58
    // layout pixels, or 116 pixels, and half of that is the gradient's half length.
    EXPECT_NEAR(p[3].f[22], (50 + 8) * 2 / 2.0f, 1e-3f);
    EXPECT_EQ(plain.paint_kinds, 0u);
    // An element with nothing to paint is not marked as planned.
    EXPECT_EQ(plain.first_command, -1);
    // The command array belongs to the vector in this test, so the UI lets go of it before
    // shutting down.
    ui->commands = {};
    ui_shutdown(ui);
}

// A planning UI at pixel ratio 2 over the given commands.
struct PaintPlanning : ::testing::Test {
    GpuRecorder gpu;
    UISystem* ui = nullptr;
    std::vector<Weave_RenderCommand> commands;
    void SetUp() override {
        UIInitDesc d = {};
        d.render_target = GpuRecorder::handle(9);
        ui = ui_create(&d, nullptr);
        ui->pixel_ratio = 2;
    }
    void TearDown() override {
        ui->commands = {};
        ui_shutdown(ui);
    }
    // The view is taken anew for each plan, because assigning to `commands` can move the vector's
    // storage or change its size.
    const UIPaint* plan() {
        ui->commands = {(i32)commands.size(), (i32)commands.size(), commands.data()};
        ui_plan_paints(ui);
        return (const UIPaint*)ui->paint_records;
    }
};

// Code point 'A': two strokes of 4 and 2 points in a 10 x 10 view; 'B' sorts before it.
std::vector<u8> letter_blob() {
    // A stroke is its code point, first point, point count and weight. They are sorted by code
    // point ('0' is 48, 'A' 65, 'B' 66), and the two runs of 'A' cover points 0 to 5 of the 7. The
    // third value of a point is 0 where a stroke starts and 1 where it goes on from the point
    // before.
    std::vector<UIIconStroke> strokes = {{'0', 0, 1, 1}, {'A', 0, 4, 2}, {'A', 4, 2, 1}, {'B', 6, 1, 1}};
    std::vector<UIIconStrokePoint> points = {{0, 0, 0, 0}, {10, 0, 1, 0}, {10, 10, 1, 0}, {0, 10, 1, 0},
                                             {5, 2, 0, 0}, {5, 8, 1, 0},  {1, 1, 0, 0}};
    return test_icon_blob(10, 10, strokes, points);
}

TEST_F(PaintPlanning, a_stroke_icon_writes_a_header_and_points_four_to_a_record) {
    std::vector<u8> blob = letter_blob();
    UIElementExt icon = unplanned();
    icon.icon.strokes = blob.data();
    icon.icon.codepoint = 'A';
    icon.icon.stroke[0] = 0.25f;
    icon.icon.stroke[1] = 3;
    icon.fill = fill(UI_PAINT_LINEAR, 2);  // the strokes win over a gradient
    commands = {command(WEAVE_RENDER_COMMAND_TYPE_RECTANGLE, &icon)};
    const UIPaint* p = plan();
    ASSERT_EQ(ui->paint_count, 3u);
    EXPECT_EQ(icon.first_command, 0);
    EXPECT_EQ(icon.first_paint, 0);
    // Six points at four to a record need two records, and the header makes three.
    EXPECT_EQ(icon.paint_count, 3u) << "header and two point records";
    EXPECT_EQ(icon.paint_kinds, 8u);
    EXPECT_EQ(p[0].f[24], 4);
    EXPECT_EQ(p[0].f[26], 6);
    EXPECT_EQ(p[0].f[20], 0.25f);
    EXPECT_EQ(p[0].f[21], 3);
    // The element is 200 x 100 pixels: sx 20, sy 10, points from its centre (100, 50).
    const f32 first[4] = {-100, -50, 0, 2 * 0.25f * 30};
    for (u32 i = 0; i < 4; i++) EXPECT_FLOAT_EQ(p[1].f[i], first[i]) << i;
    const f32 third[4] = {100, 50, 1, 15};
    for (u32 i = 0; i < 4; i++) EXPECT_FLOAT_EQ(p[1].f[8 + i], third[i]) << i;
    // The sixth point is the second slot of the second point record, hence word 4: (5 x 20 - 100,
    // 8 x 10 - 50) = (0, 30).
    const f32 sixth[4] = {0, 30, 1, 1 * 0.25f * 30};
    for (u32 i = 0; i < 4; i++) EXPECT_FLOAT_EQ(p[2].f[4 + i], sixth[i]) << i;
    for (u32 i = 8; i < 36; i++) EXPECT_EQ(p[2].f[i], 0) << "unused slot word " << i;
}

TEST_F(PaintPlanning, a_code_point_without_strokes_logs_its_error_once) {
    TestLogCapture log;
    std::vector<u8> blob = letter_blob();
    UIElementExt a = unplanned(), b = unplanned();
    a.icon.strokes = b.icon.strokes = blob.data();
    // 'Z' (90) lies after the last code point in the blob and '@' (64) between '0' and 'A', so the
    // lookup misses once at the end and once in the middle. Both elements share the blob, and only
    // the first miss is logged.
    a.icon.codepoint = 'Z';
    b.icon.codepoint = '@';
    commands = {command(WEAVE_RENDER_COMMAND_TYPE_RECTANGLE, &a), command(WEAVE_RENDER_COMMAND_TYPE_RECTANGLE, &b)};
    plan();
    EXPECT_EQ(ui->paint_count, 0u);
    EXPECT_EQ(a.paint_kinds, 0u);
    EXPECT_EQ(b.paint_kinds, 0u);
    u32 errors = 0;
    for (const auto& l : log.lines) errors += l.message.find("has no strokes") != std::string::npos;
    EXPECT_EQ(errors, 1u);
    EXPECT_NE(log.lines[0].message.find("codepoint 90"), std::string::npos) << log.lines[0].message;
}

TEST_F(PaintPlanning, damaged_icon_blobs_are_skipped_with_one_warning) {
    struct Damage {
        const char* name;
        void (*apply)(std::vector<u8>* blob);
    };
    // Each row breaks one thing in an otherwise good blob, so a row that fails points at the check
    // concerned.
    const Damage damages[] = {
        {"stroke_type_renamed",
         [](std::vector<u8>* b) { ((UIIconStrokesBlob*)b->data())->strokes.typehash = blob_type_hash("u32"); }},
        {"point_record_size", [](std::vector<u8>* b) { ((UIIconStrokesBlob*)b->data())->points.type_size = 12; }},
        {"points_misaligned", [](std::vector<u8>* b) { ((UIIconStrokesBlob*)b->data())->points.offset -= 2; }},
        {"points_past_the_blob", [](std::vector<u8>* b) { ((UIIconStrokesBlob*)b->data())->points.offset += 64; }},
        {"stroke_runs_past_the_points",
         [](std::vector<u8>* b) {
             UIIconStrokesBlob* r = (UIIconStrokesBlob*)b->data();
             UIIconStroke* s = (UIIconStroke*)blob_rel_resolve(&r->strokes.offset);
             // This is the second run of 'A'. The first is still good, but the icon must get no
             // records at all rather than half its strokes.
             s[2].first_point = 6;  // 6 + 2 > 7 points
         }},
        {"first_point_wraps",
         [](std::vector<u8>* b) {
             UIIconStrokesBlob* r = (UIIconStrokesBlob*)b->data();
             UIIconStroke* s = (UIIconStroke*)blob_rel_resolve(&r->strokes.offset);
             // With 4 points the end wraps round in 32 bits to 3, which looks like a valid end
             // within 7 points; a plain check of the sum would let it through.
             s[1].first_point = 0xFFFFFFFFu;
         }},
        {"header_cut_short", [](std::vector<u8>* b) { ((UIIconStrokesBlob*)b->data())->header.asset_size = 60; }},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.name);
        TestLogCapture log;
        std::vector<u8> blob = letter_blob();
        d.apply(&blob);
        UIElementExt icon = unplanned();
        icon.icon.strokes = blob.data();
        icon.icon.codepoint = 'A';
        commands = {command(WEAVE_RENDER_COMMAND_TYPE_RECTANGLE, &icon)};
        for (u32 frame = 0; frame < 3; frame++) {
            // Marks the element as unplanned again, so each round does the work of a new frame
            // instead of skipping the icon.
            icon.first_command = -1;
            plan();
            EXPECT_EQ(ui->paint_count, 0u);
            EXPECT_EQ(icon.paint_kinds, 0u);
        }
        ASSERT_EQ(log.lines.size(), 1u) << "one warning while the same icon keeps being drawn";
        EXPECT_EQ(log.lines[0].level, OS_LOG_WARN);
        EXPECT_NE(log.lines[0].message.find("codepoint 65"), std::string::npos) << log.lines[0].message;
        // The UI remembers the blob it last warned about. The next row's vector may be given the
        // same address, and its warning would then be held back.
        ui->icon_damaged_blob = nullptr;
    }
}

TEST_F(PaintPlanning, a_backdrop_header_comes_first_and_outline_geometry) {
    UIElementExt e = unplanned();
    e.backdrop = 1;
    e.backdrop_job = 2;
    e.backdrop_second = 0.75f;
    e.fill = fill(UI_PAINT_LINEAR, 2);
    commands = {command(WEAVE_RENDER_COMMAND_TYPE_RECTANGLE, &e)};
    const UIPaint* p = plan();
    ASSERT_EQ(ui->paint_count, 2u);
    // 4 for the backdrop plus 1 for the gradient. The backdrop header (kind 3) takes the first
    // record and the gradient follows it.
    EXPECT_EQ(e.paint_kinds, 5u);
    EXPECT_EQ(p[0].f[24], 3);
    EXPECT_EQ(p[0].f[25], 0.75f);
    EXPECT_EQ(p[1].f[24], 1);
    // Outline corners: none stays none, a chamfer moves out by (2 - sqrt 2) of the reach.
    EXPECT_EQ(ui_outline_radius(0, 3, 1, 0), 0);
    EXPECT_EQ(ui_outline_radius(5, 3, 1, 0), 9);
    // The offset acts first and stops at 0 (5 - 10), then the width of 3 is added.
    EXPECT_EQ(ui_outline_radius(5, 3, -10, 0), 3) << "an inward offset cannot make the radius negative";
    EXPECT_NEAR(ui_outline_radius(5, 3, 1, 1), 5 + 4 * (2 - sqrtf(2)), 1e-5f);
    Weave_RenderCommand c = command(WEAVE_RENDER_COMMAND_TYPE_BORDER, &e);
    c.transform = {{1, 0, 0, 1, 0, 0, 0, 0, 0}};
    // The reach is 3 + 1 = 4 on all sides, in layout pixels: the pixel ratio is not applied here.
    UIRect r = ui_outline_rect(&c, 3, 1);
    EXPECT_EQ(r.x, 6);
    EXPECT_EQ(r.y, 16);
    EXPECT_EQ(r.w, 108);
    EXPECT_EQ(r.h, 58);
}

TEST_F(PaintPlanning, visual_bounds_reach_shadows_and_text_overhang) {
    UIElementExt e = unplanned();
    e.shadow_count = 2;
    // The larger offset counts, whatever its sign: 6 from the -6 down, with 2 of spread and 15 for
    // the blur of 10. The inset shadow has far larger numbers and must add nothing.
    e.shadows[0] = {{0, 0, 0, 255}, 4, -6, 10, 2, 0};
    e.shadows[1] = {{0, 0, 0, 255}, 50, 50, 50, 50, 1};  // inset: inside the box
    Weave_RenderCommand c = command(WEAVE_RENDER_COMMAND_TYPE_RECTANGLE, &e);
    f32 b[4];
    ui_command_visual_bounds(b, ui, &c);
    // (6 + 2 + 15) x 2 + 2 = 48 pixels, plus 1.
    const f32 want[4] = {20 - 49, 40 - 49, 220 + 49, 140 + 49};
    for (u32 i = 0; i < 4; i++) EXPECT_FLOAT_EQ(b[i], want[i]) << i;
    Weave_RenderCommand t = command(WEAVE_RENDER_COMMAND_TYPE_TEXT, nullptr);
    t.renderData.text.fontSize = 20;
    ui_command_visual_bounds(b, ui, &t);
    EXPECT_FLOAT_EQ(b[0], 20 - 22) << "half the size at ratio 2, plus 2";
    // With no extension and no text, what remains is the margin of 1 pixel: 10 x 2 - 1 = 19.
    Weave_RenderCommand plain = command(WEAVE_RENDER_COMMAND_TYPE_RECTANGLE, nullptr);
    ui_command_visual_bounds(b, ui, &plain);
    EXPECT_FLOAT_EQ(b[0], 19);
}

}  // namespace
