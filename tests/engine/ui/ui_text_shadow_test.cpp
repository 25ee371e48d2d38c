// Wide text shadows on the recording GPU double: the jobs packed from a frame's text commands
// (down-scale, margins, shelves, the atlas limits, the job ceiling) and their content hashes; the
// prepass drawing only changed jobs into an atlas that grows; the composite of one job.
#include "engine/ui/ui_text_shadow.h"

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

// A text box in points and the blur of each of its shadows (0 ends the list).
struct TextSpec {
    f32 x, y, w, h;
    f32 blur[4];
    const char* text = "Shadow";
};

// Tests derive from this fixture. They call pack to fill the UI's command list and build its jobs,
// then read the results from ui or, for GPU work, from the recorder.
struct ShadowFixture : ::testing::Test {
    GpuRecorder gpu;
    TestMonoFont mono;  // a distance range of 0: every soft shadow is wide
    UISystem* ui = nullptr;
    std::vector<UITextExt> exts;
    std::vector<Weave_RenderCommand> commands;
    TestLogCapture log;

    void SetUp() override {
        ui = test_recorded_ui(&gpu, 2048, 2048);
        test_mono_font(&mono);
        ASSERT_NE(ui_load_font_memory(ui, &mono.root, nullptr, 0), 0u);
    }
    void TearDown() override { ui_shutdown(ui); }

    // Packs one frame of text commands, each with its shadows, at a font size of 10.
    void pack(const std::vector<TextSpec>& texts) {
        // Both arrays get their full size before the loop because each command keeps a raw pointer
        // to its extension. Growing exts inside the loop could move the elements and leave those
        // pointers dangling.
        exts.assign(texts.size(), UITextExt{});
        commands.assign(texts.size(), Weave_RenderCommand{});
        for (size_t i = 0; i < texts.size(); i++) {
            const TextSpec& t = texts[i];
            UITextExt* e = &exts[i];
            e->tag = UI_TEXT_TAG;
            // The loop stops at the first blur of 0, so {4, 0, 4} would give one shadow, not two.
            // Every shadow is opaque black with an offset of (2, 2).
            for (u32 s = 0; s < 4 && t.blur[s] > 0; s++)
                e->shadows[e->shadow_count++] = {{0, 0, 0, 255}, 2, 2, t.blur[s]};
            Weave_RenderCommand* c = &commands[i];
            c->commandType = WEAVE_RENDER_COMMAND_TYPE_TEXT;
            c->boundingBox = {t.x, t.y, t.w, t.h};
            c->transform = {{1, 0, 0, 1, 0, 0, 0, 0, 0}};
            c->firstMultiplier = 1;
            c->userData = e;
            Weave_TextRenderData* d = &c->renderData.text;
            d->stringContents = {(i32)strlen(t.text), t.text, t.text};
            d->textColor = {0, 0, 0, 255};
            d->fontSize = 10;
        }
        // The UI is given the fixture's own array, not a copy. A test can therefore edit
        // commands[0] and pack again, and the array has to stay alive while the UI reads it.
        ui->commands = {(i32)commands.size(), (i32)commands.size(), commands.data()};
        ui_text_shadow_pack(ui);
    }
    // Returns copies, so the values a test holds stay the same when a later pack rewrites the UI's
    // job list.
    std::vector<UITextShadowJob> jobs() const {
        return std::vector<UITextShadowJob>(ui->text_shadow_jobs, ui->text_shadow_jobs + ui->text_shadow_job_count);
    }
    // Counts log lines that contain the text since the log was last cleared. A test that packs
    // several times has to clear the log itself to count per pack.
    u32 warnings(const std::string& text) const {
        u32 n = 0;
        for (const TestLogCapture::Line& l : log.lines) n += l.message.find(text) != std::string::npos;
        return n;
    }
};

// Margin m = ceil(3 s) + 2 + 0.3 x 10 with s = blur / 2; the job is (2m + box) / k texels.
TEST_F(ShadowFixture, a_job_per_wide_shadow_sized_by_its_softness_and_down_scale) {
    // Sizes round up to whole texels. Blur 20 gives s = 10 and m = 30 + 2 + 3 = 35, so the width
    // is (70 + 100) / 4 = 42.5, hence 43, and the height is (70 + 12) / 4 = 20.5, hence 21.
    pack({{10, 20, 100, 12, {4, 20, 200, 0}}});
    std::vector<UITextShadowJob> j = jobs();
    ASSERT_EQ(j.size(), 3u);
    struct Want {
        f32 softness;
        u32 k, w, h;
        f32 margin;
    } want[3] = {
        {2, 1, 122, 34, 11},     // s <= 3 keeps full size
        {10, 4, 43, 21, 35},     // 10 / 4 = 2.5 <= 3
        {100, 16, 45, 39, 305},  // the largest down-scale even though 100 / 16 > 3
    };
    u32 x = 0;
    for (u32 i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(j[i].command, 0u);
        EXPECT_EQ(j[i].shadow, i);
        EXPECT_EQ(j[i].w, want[i].w);
        EXPECT_EQ(j[i].h, want[i].h);
        EXPECT_EQ(j[i].x, x);  // one row, a texel apart
        EXPECT_EQ(j[i].y, 0u);
        EXPECT_FLOAT_EQ(j[i].texel_scale, 1.0f / (f32)want[i].k);
        EXPECT_FLOAT_EQ(j[i].blur, want[i].softness / (f32)want[i].k);
        EXPECT_FLOAT_EQ(j[i].box_x, 10 - want[i].margin);
        EXPECT_FLOAT_EQ(j[i].box_y, 20 - want[i].margin);
        // The box is the rounded texel size scaled back up, so it can exceed the text plus
        // margins: 43 x 4 = 172 points where 170 were needed.
        EXPECT_FLOAT_EQ(j[i].box_w, (f32)(want[i].w * want[i].k));
        EXPECT_FLOAT_EQ(j[i].box_h, (f32)(want[i].h * want[i].k));
        x += want[i].w + 1;
    }
    // The tallest job has 39 rows, plus the one-texel gap below the shelf.
    EXPECT_EQ(ui->text_shadow_rows, 40u);
    EXPECT_EQ(ui->text_shadow_prepass_done, 0u);
}

TEST_F(ShadowFixture, shelves_wrap_and_the_atlas_limits_skip_only_the_shadow_that_does_not_fit) {
    // The atlas is 1024 texels wide. Two 422-texel jobs end at 845, so a third at 846 would reach
    // 1268 and wraps. In the last case the third job would end at 2023 + 2122 = 4145 and is
    // skipped, yet the shelf has already moved on: the small job lands at (0, 2023), not beside
    // the first two.
    struct Case {
        const char* what;
        std::vector<TextSpec> texts;
        std::vector<u32> placed;  // x, y of each job
        u32 rows;
        u32 full_warnings;
    } cases[] = {
        {"a shadow without blur is drawn from the distance field", {{0, 0, 10, 10, {0}}}, {}, 0, 0},
        {"the third 422-texel job starts a row below the tallest of the first",
         {{0, 0, 400, 12, {4}}, {0, 0, 400, 40, {4}}, {0, 0, 400, 12, {4}}},
         {0, 0, 423, 0, 0, 63},
         98,
         0},
        {"a job wider than the atlas", {{0, 0, 1100, 12, {4}}, {0, 0, 10, 10, {4}}}, {0, 0}, 33, 1},
        {"a job past row 4096; a smaller one after it still fits",
         {{0, 0, 400, 2000, {4}}, {0, 0, 400, 2000, {4}}, {0, 0, 400, 2100, {4}}, {0, 0, 10, 10, {4}}},
         {0, 0, 423, 0, 0, 2023},
         2056,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The warning count is per case, so lines from the previous case have to go first.
        log.lines.clear();
        pack(c.texts);
        std::vector<UITextShadowJob> j = jobs();
        // Stops here on a wrong job count, since the loop below indexes placed by job.
        ASSERT_EQ(j.size() * 2, c.placed.size());
        for (size_t i = 0; i < j.size(); i++) {
            EXPECT_EQ(j[i].x, c.placed[2 * i]);
            EXPECT_EQ(j[i].y, c.placed[2 * i + 1]);
        }
        EXPECT_EQ(ui->text_shadow_rows, c.rows);
        EXPECT_EQ(warnings("ui: text-shadow atlas full, a shadow is skipped"), c.full_warnings);
    }
}

TEST_F(ShadowFixture, past_256_wide_shadows_the_rest_of_the_frame_is_skipped_with_one_warning) {
    // 65 texts with 4 shadows each ask for 260 jobs. The 256th is shadow 3 of command 63, and the
    // four of command 64 are dropped. Each job is only 32 x 32 texels, so the job ceiling is
    // reached long before the atlas is full.
    std::vector<TextSpec> texts(65, TextSpec{0, 0, 10, 10, {4, 4, 4, 4}});
    pack(texts);
    EXPECT_EQ(ui->text_shadow_job_count, 256u);
    EXPECT_EQ(ui->text_shadow_jobs[255].command, 63u);
    EXPECT_EQ(ui->text_shadow_jobs[255].shadow, 3u);
    EXPECT_EQ(warnings("ui: more than 256 wide text-shadows this frame, the rest are skipped"), 1u);
}

TEST_F(ShadowFixture, the_hash_follows_what_decides_the_shadow_pixels) {
    // Packs twice because pack always writes an alpha of 255. The alpha is changed in the finished
    // command, and the second pack hashes it.
    auto hash_of = [&](TextSpec t, f32 alpha = 255) {
        pack({t});
        commands[0].renderData.text.textColor.a = alpha;
        ui_text_shadow_pack(ui);
        EXPECT_EQ(ui->text_shadow_job_count, 1u);
        return ui->text_shadow_jobs[0].hash;
    };
    TextSpec base = {10, 20, 100, 12, {6}};
    u64 h = hash_of(base);
    EXPECT_EQ(hash_of(base), h) << "the same text in the same place";
    TextSpec moved = base;
    moved.x += 1;
    EXPECT_NE(hash_of(moved), h) << "a whole pixel";
    // Starts again from base.x, so this differs from the base by the fraction alone, not by 1.25.
    moved.x = base.x + 0.25f;
    EXPECT_NE(hash_of(moved), h) << "a fraction of a pixel";
    TextSpec other = base;
    // The box keeps its size although the text is longer, so only the string can change the hash.
    other.text = "Shadows";
    EXPECT_NE(hash_of(other), h) << "the text";
    TextSpec softer = base;
    softer.blur[0] = 8;
    EXPECT_NE(hash_of(softer), h) << "the blur";
    EXPECT_NE(hash_of(base, 128), h) << "the text's alpha";
    // The counter stays raised, so this check has to come last: from here on the base text no
    // longer hashes to h.
    ui->page_changes++;
    EXPECT_NE(hash_of(base), h) << "a glyph page changed";
}

TEST_F(ShadowFixture, the_prepass_draws_only_changed_jobs_and_grows_the_atlas) {
    auto frame = [&](const std::vector<TextSpec>& texts) {
        gpu.calls.clear();
        gpu.draws.clear();
        pack(texts);
        ui_text_shadow_prepass(ui);
        // A second call in the same frame must add nothing, or the barrier, pass and draw counts
        // below would double.
        ui_text_shadow_prepass(ui);  // once a frame
        EXPECT_EQ(ui->text_shadow_prepass_done, 1u);
        EXPECT_EQ(gpu.count_calls("barrier"), 1u);  // the atlas is left for reading
    };
    TextSpec a = {10, 20, 100, 12, {4}}, b = {10, 60, 100, 12, {4}};
    frame({a, b});
    EXPECT_EQ(gpu.count_calls("make_target ui: text-shadow"), 3u);
    EXPECT_EQ(gpu.count_calls("make_target ui: text-shadow atlas 1024x256"), 1u);
    EXPECT_EQ(gpu.count_calls("begin_pass keep=0"), 1u);  // the coverage, cleared
    EXPECT_EQ(gpu.count_calls("begin_pass keep=1"), 2u);  // the two blur directions
    EXPECT_EQ(gpu.draws.size(), 4u);                      // a quad per job and direction (this font has no pixels)

    // Equal hashes mean no pass is opened at all, though the barrier is still expected.
    frame({a, b});
    EXPECT_EQ(gpu.count_calls("begin_pass"), 0u);

    // Half a pixel changes b's hash but not its job size, so it keeps its place in the atlas. One
    // job in two blur directions makes two draws.
    b.x += 0.5f;
    frame({a, b});
    ASSERT_EQ(gpu.draws.size(), 2u);
    const UITextShadowJob& moved = ui->text_shadow_jobs[1];
    // The scissor confines each draw to the moved job's rectangle, which is what keeps a's
    // finished shadow beside it intact.
    for (const GpuRecorder::Draw& d : gpu.draws) {
        EXPECT_EQ(d.scissor[0], (i32)moved.x);
        EXPECT_EQ(d.scissor[1], (i32)moved.y);
        EXPECT_EQ(d.scissor[2], (i32)moved.w);
        EXPECT_EQ(d.scissor[3], (i32)moved.h);
    }

    TextSpec tall = {0, 0, 100, 300, {4}};  // 322 rows: the atlas doubles and forgets what it held
    frame({a, b, tall});
    EXPECT_EQ(gpu.count_calls("resize_target 1024x512"), 3u);
    // All three jobs are drawn again in both directions, although a and b did not change, because
    // the resized atlas lost their pixels.
    EXPECT_EQ(gpu.draws.size(), 6u);
}

TEST_F(ShadowFixture, a_composite_draws_its_job_from_the_atlas_and_never_without_the_prepass) {
    pack({{10, 20, 100, 12, {20}}});  // s = 10, k = 4, m = 35: a job of 43 x 21 texels
    UIFontRef ref = ui_font_resolve(ui, 0, nullptr);
    const f32 target[2] = {2048, 2048};
    UITextRun run = ui_text_draw_params(ui, &commands[0], 0, &ref, target);
    ui_frame_lists_init(ui, 2048, 2048);
    ui->orientation[0] = ui->orientation[3] = 1;
    // pack leaves the prepass flag at 0, so both calls must draw nothing, and together they log a
    // single warning.
    ui_text_shadow_composite(ui, &run, &exts[0].shadows[0], 0);
    ui_text_shadow_composite(ui, &run, &exts[0].shadows[0], 0);
    EXPECT_EQ(ui->draw_commands.count, 0u);
    EXPECT_EQ(warnings("ui: a wide text-shadow was drawn without its prepass (ui_render outside ui_end_frame or the "
                       "renderer feature); it is skipped"),
              1u);

    ui_text_shadow_prepass(ui);
    ui_text_shadow_composite(ui, &run, &exts[0].shadows[0], 1);  // no such job
    EXPECT_EQ(ui->draw_commands.count, 0u);
    ui_text_shadow_composite(ui, &run, &exts[0].shadows[0], 0);
    ASSERT_EQ(ui->draw_commands.count, 1u);
    const UIDrawItem& c = ((const UIDrawItem*)ui->draw_commands.data)[0];
    EXPECT_EQ(c.kind, (u32)UI_DRAW_TEXT_SHADOWS);
    EXPECT_EQ(c.texture, ui->text_shadow_targets[0] + 100);
    const UITextShadowPayload* p = (const UITextShadowPayload*)c.payload;
    // The box less the margin, moved by the shadow's offset of (2, 2); the job's atlas rectangle.
    const f32 quad[12] = {2048, 2048, 0, 0, 10 - 35 + 2, 20 - 35 + 2, 172, 84, 0, 0, 43.0f / 1024, 21.0f / 256};
    // With s = 10 the box starts at (-23, -13) and measures 43 x 4 = 172 by 21 x 4 = 84. The
    // texture coordinates divide the job's texels by the 1024 x 256 atlas.
    for (u32 i = 0; i < 12; i++) EXPECT_FLOAT_EQ(p->quad[i], quad[i]) << i;
    EXPECT_EQ(p->quad[12], 1);
    EXPECT_EQ(p->quad[15], 1);
    const f32 color[5] = {0, 0, 0, 1, 0};  // black, opaque, no clip path
    for (u32 i = 0; i < 5; i++) EXPECT_FLOAT_EQ(p->color[i], color[i]) << i;
}

}  // namespace
