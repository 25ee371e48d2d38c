// TILE and DIRECT output on lavapipe with validation: whole frames through renderer_init and
// renderer_update with a box in them. The clear colour (converted from sRGB) and the box's colour
// reach the output at the box's CPU-projected pixels; each phase records inside the pass its table
// puts it in, the passes begun and the draws are those of the mode (TILE draws the in-tile final,
// DIRECT none), at 1 and at 4 samples (the multi-sampled tile final).
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/gpu/gpu_frame_stats.h"
#include "engine/gpu/gpu_resources.h"
#include "engine/rendering/forward_phases.h"
#include "engine/rendering/renderer_final.h"
#include "engine/rendering/renderer_pass.h"
#include "engine/rendering/renderer_pipeline_table.h"
#include "engine/rendering/renderer_sample_count.h"
#include "instances_test_util.h"

namespace {

struct TileOutputCase {
    const char* what;
    u32 output_mode;  // RENDERER_OUTPUT_TILE or RENDERER_OUTPUT_DIRECT
    u32 samples;
    u32 pass_count;
    const char* scene_pass;    // where HDR_OPAQUE records
    const char* overlay_pass;  // where OVERLAY records
    u32 begun;                 // the passes begun by the time OVERLAY records (no motion target: no motion pass)
    u32 draws;                 // the box, and the final in TILE output
    const char* final_shader;  // the final drawn in TILE output
};

const TileOutputCase k_cases[] = {
    {"TILE at 1 sample", RENDERER_OUTPUT_TILE, 1, 8, "tile_scene", "tile_overlays", 0xF7, 2, "standard_final_tile"},
    {"TILE at 4 samples", RENDERER_OUTPUT_TILE, 4, 8, "tile_scene", "tile_overlays", 0xF7, 2, "standard_final_ms"},
    {"DIRECT at 1 sample", RENDERER_OUTPUT_DIRECT, 1, 7, "direct", "direct", 0x77, 1, nullptr},
    {"DIRECT at 4 samples", RENDERER_OUTPUT_DIRECT, 4, 7, "direct", "direct", 0x77, 1, nullptr},
};

// Where each phase recorded: the pass of the run at that moment, and the passes begun by then.
struct PhaseWatch {
    std::string scene_pass, overlay_pass;
    u32 begun_at_overlay = 0;
    u32 scene_records = 0, overlay_records = 0;
};

std::string current_pass(const RendererState* r) {
    const RendererPipelineRun* run = r->run;
    if (!run) return "";
    const char* name = run->pipeline->desc.passes[run->current_pass].name;
    return name ? name : "";
}

void watch_scene(RendererState* r, RendererPhaseContext*, void* user) {
    PhaseWatch* w = (PhaseWatch*)user;
    w->scene_pass = current_pass(r);
    w->scene_records++;
}

void watch_overlay(RendererState* r, RendererPhaseContext*, void* user) {
    PhaseWatch* w = (PhaseWatch*)user;
    w->overlay_pass = current_pass(r);
    w->begun_at_overlay = r->run ? r->run->begun : 0;
    w->overlay_records++;
}

const f32 k_clear[4] = {0.8f, 0.4f, 0.02f, 1.0f};
const ColorF32 k_box = {0.1f, 0.6f, 0.9f, 1.0f};

// The box inside its silhouette by a pixel or more, the clear colour outside it by as much;
// "" when every judged pixel holds its colour, else the count and the first that does not. The
// scene surface of TILE output is R11G11B10F (a 64th of red and green, a 32nd of blue).
std::string box_and_clear_mismatches(const std::vector<f32>& px, const std::vector<Pt>& outline) {
    const f32 box_srgb[3] = {k_box.r, k_box.g, k_box.b};
    u32 bad = 0, in = 0, out = 0;
    std::string first;
    for (u32 y = 0; y < kSide; y++)
        for (u32 x = 0; x < kSide; x++) {
            f32 d = inside_by(outline, {(f32)x + 0.5f, (f32)y + 0.5f});
            if (fabsf(d) < 1.0f) continue;
            const f32* srgb = d >= 1.0f ? box_srgb : k_clear;
            (d >= 1.0f ? in : out)++;
            const f32* got = &px[(y * kSide + x) * 4];
            for (u32 ch = 0; ch < 3; ch++) {
                f32 want = renderer_test_srgb_linear(srgb[ch]);
                if (fabsf(got[ch] - want) <= 2.0f / 255.0f + want * (ch < 2 ? 1.0f / 64 : 1.0f / 32)) continue;
                if (!bad++)
                    first = std::to_string(x) + "," + std::to_string(y) + " channel " + std::to_string(ch) + ": " +
                            std::to_string(got[ch]) + " for " + std::to_string(want);
            }
        }
    if (in < 100 || out < 1000) return "too few pixels judged: " + std::to_string(in) + " in, " + std::to_string(out);
    return bad ? std::to_string(bad) + " off, first at " + first : "";
}

struct RendererTileOutputTest : DrawnSceneFixture, testing::WithParamInterface<TileOutputCase> {
    RendererTileOutputTest() {
        output_mode = GetParam().output_mode;
        samples = GetParam().samples;
        memcpy(clear_srgb, k_clear, sizeof k_clear);
    }
    void SetUp() override {
        DrawnSceneFixture::SetUp();
        if (GetParam().samples > 1 && !(gpu_supported_sample_count_mask() & GetParam().samples))
            GTEST_SKIP() << "the device offers no " << GetParam().samples << "-sample targets";
    }
};

TEST_P(RendererTileOutputTest, a_frame_clears_draws_the_box_at_its_projected_pixels_in_the_tables_passes) {
    const TileOutputCase& c = GetParam();
    ASSERT_EQ(renderer_output_mode(r), c.output_mode) << "renderer_init lowered the output mode";
    ASSERT_EQ(r->sample_count, c.samples);
    ASSERT_EQ(r->main_pipeline->desc.pass_count, c.pass_count);
    PhaseWatch watch;
    RendererFeatureDesc fd = {};
    fd.name = "tile_output_watch";
    fd.user = &watch;
    fd.record[RENDERER_PHASE_HDR_OPAQUE] = watch_scene;
    fd.record[RENDERER_PHASE_OVERLAY] = watch_overlay;
    ASSERT_NE(renderer_add_feature(r, &fd), 0u);
    MaterialHandle m = flat("tile_output_box", k_box, 0);
    const f32 at[3] = {0.0f, 0.0f, 0.0f};
    place(box(-0.5f, 0.5f), m, at[0], at[1], at[2]);
    if (c.final_shader) {
        i32 row;
        MaterialHandle final_material;
        GpuPipeline final_pipeline;
        renderer_final_choose(r, &row, &final_material, &final_pipeline);
        ASSERT_GE(row, 0);
        EXPECT_STREQ(renderer_pipeline_entry(r, (u32)row)->name, c.final_shader);
        ASSERT_TRUE(renderer_test_wait_ready(final_pipeline));
    }

    std::vector<f32> px = frames(1);
    gpu_begin_frame();  // the statistics of a frame are its own once the next one begins
    GpuFrameStats stats;
    gpu_frame_stats_get(&stats);
    gpu_end_frame();

    EXPECT_EQ(watch.scene_records, 1u);
    EXPECT_EQ(watch.overlay_records, 1u);
    EXPECT_EQ(watch.scene_pass, c.scene_pass);
    EXPECT_EQ(watch.overlay_pass, c.overlay_pass);
    EXPECT_EQ(watch.begun_at_overlay, c.begun) << std::hex << watch.begun_at_overlay;
    EXPECT_EQ(stats.draws + stats.indirect_draws, c.draws)
        << stats.draws << " direct, " << stats.indirect_draws << " indirect";

    EXPECT_EQ(box_and_clear_mismatches(px, silhouette(-0.5f, 0.5f, at)), "");
    // No pass draws into the HDR target, so it is never made; the companion of the output is made
    // only multi-sampled (at 1 sample the stage draws into the output itself).
    EXPECT_EQ(renderer_pipeline_target(r->main_pipeline, FORWARD3D_TARGET_HDR), 0u);
    GpuRenderTarget companion = renderer_pipeline_target(r->main_pipeline, FORWARD3D_TARGET_TILE_MSAA);
    if (c.samples == 1) {
        EXPECT_EQ(companion, 0u);
    } else {
        ASSERT_NE(companion, 0u);
        EXPECT_EQ(gpu_get_render_target_samples(companion).sample_count, c.samples);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, RendererTileOutputTest, testing::ValuesIn(k_cases),
                         [](const testing::TestParamInfo<TileOutputCase>& i) {
                             std::string n = i.param.what;
                             for (char& ch : n)
                                 if (!isalnum((unsigned char)ch)) ch = '_';
                             return n;
                         });

// TILE output at 1 sample with the box placed, for the sample-count switch.
struct RendererTileSampleCountTest : DrawnSceneFixture {
    const f32 at[3] = {0.0f, 0.0f, 0.0f};
    RendererTileSampleCountTest() {
        output_mode = RENDERER_OUTPUT_TILE;
        memcpy(clear_srgb, k_clear, sizeof k_clear);
    }
    void SetUp() override {
        DrawnSceneFixture::SetUp();
        if (!(gpu_supported_sample_count_mask() & 4u)) GTEST_SKIP() << "the device offers no 4-sample targets";
        ASSERT_EQ(renderer_output_mode(r), (u32)RENDERER_OUTPUT_TILE);
        place(box(-0.5f, 0.5f), flat("tile_switch_box", k_box, 0), at[0], at[1], at[2]);
    }
    // The shader of the final the frame draws with, once its pipeline has compiled.
    std::string drawn_final() {
        i32 row;
        MaterialHandle m;
        GpuPipeline p;
        renderer_final_choose(r, &row, &m, &p);
        if (row < 0 || !renderer_test_wait_ready(p)) return "";
        return renderer_pipeline_entry(r, (u32)row)->name;
    }
    // A final material of its own from a built-in tile final, as an application would set one.
    MaterialHandle custom_final(const char* shader) {
        MaterialDesc d = {};
        EXPECT_TRUE(renderer_builtin_pipeline_desc(shader, &d.pipeline));
        d.pipeline.cull_mode = GPU_CULL_NONE;
        d.pipeline.depth_test = d.pipeline.depth_write = 0;
        return renderer_create_material(r, &d);
    }
    std::string frame_mismatches() { return box_and_clear_mismatches(frames(1), silhouette(-0.5f, 0.5f, at)); }
};

// 1 -> 4 commits over frames drawn at 1 meanwhile and switches to the multi-sampled tile final;
// 4 -> 1 finds everything built and commits within the request. Every frame shows the box.
TEST_F(RendererTileSampleCountTest, one_to_four_and_back_switches_the_tile_final_and_keeps_the_picture) {
    ASSERT_EQ(drawn_final(), "standard_final_tile");
    EXPECT_EQ(frame_mismatches(), "");
    TestLogCapture log;
    ASSERT_EQ(renderer_set_sample_count(r, 4), 1);
    for (u32 i = 0; i < 2000 && r->sample_count != 4; i++) {
        EXPECT_EQ(drawn_final(), "standard_final_tile") << "the new final before the commit";
        run_frames(1);
        os_sleep_us(500);
    }
    ASSERT_EQ(r->sample_count, 4u) << log.last();
    EXPECT_EQ(drawn_final(), "standard_final_ms");
    EXPECT_EQ(frame_mismatches(), "");
    EXPECT_EQ(renderer_final_last_constants(r)->samples, 4u);

    ASSERT_EQ(renderer_set_sample_count(r, 1), 1);
    EXPECT_EQ(r->sample_count, 1u) << "the switch back did not commit within the request";
    EXPECT_EQ(r->pending_sample_count, 0u);
    EXPECT_EQ(drawn_final(), "standard_final_tile");
    EXPECT_EQ(frame_mismatches(), "");
    EXPECT_EQ(renderer_final_last_constants(r)->samples, 1u);
}

// A custom final must read the tile surface in the form the new count needs: the single-sample
// one is refused for 4 samples, the multi-sampled one is taken and draws the picture at 4, and is
// refused in turn for 1 sample; each refusal names both forms and keeps the count. Until the
// commit the frames draw the built-in final of the count in force.
TEST_F(RendererTileSampleCountTest, a_custom_final_without_the_needed_tile_input_form_refuses_the_switch) {
    auto refused = [&](u32 count, const char* line) {
        TestLogCapture log;
        u32 before = r->sample_count;
        EXPECT_EQ(renderer_set_sample_count(r, count), 0);
        EXPECT_EQ(log.last(), line);
        EXPECT_EQ(r->sample_count, before);
        EXPECT_EQ(r->pending_sample_count, 0u);
    };
    MaterialHandle single = custom_final("standard_final_tile"), multi = custom_final("standard_final_ms");
    ASSERT_NE(single, 0u);
    ASSERT_NE(multi, 0u);
    renderer_set_final_material(r, single);
    ASSERT_NE(r->final_is_custom, 0u);
    refused(4,
            "renderer_set_sample_count: the custom final reads @tile_input, 4 samples need @tile_input ms; set a "
            "final material of that form first; refused");

    // Set ahead of the switch, the multi-sampled final waits behind the built-in one of 1 sample.
    renderer_set_final_material(r, multi);
    ASSERT_NE(r->final_is_custom, 0u);
    EXPECT_EQ(drawn_final(), "standard_final_tile");
    EXPECT_EQ(frame_mismatches(), "");
    {
        TestLogCapture log;
        ASSERT_EQ(renderer_set_sample_count(r, 4), 1);
        for (const auto& l : log.lines) EXPECT_NE(l.level, OS_LOG_ERROR) << l.message;
    }
    for (u32 i = 0; i < 2000 && r->sample_count != 4; i++) {
        run_frames(1);
        os_sleep_us(500);
    }
    ASSERT_EQ(r->sample_count, 4u);
    EXPECT_NE(r->final_is_custom, 0u) << "the commit replaced the application's final";
    EXPECT_EQ(drawn_final(), "standard_final_ms");
    EXPECT_EQ(frame_mismatches(), "");
    refused(1,
            "renderer_set_sample_count: the custom final reads @tile_input ms, 1 samples need @tile_input; set a "
            "final material of that form first; refused");
}
}  // namespace
