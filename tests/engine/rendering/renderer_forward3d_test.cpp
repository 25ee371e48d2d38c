// The built-in forward3d pipeline: its tables by output and render mode, the pre-pass it picks and
// its sample-count answer, the notes creation logs, and on lavapipe an empty frame through
// renderer_init and renderer_update: the lit pass clears the HDR target to the linear clear
// colour, the final pass carries it to the output, features record at the scene and overlay
// phases, and without an output the frame stops before the overlay.
#include "engine/rendering/renderer_forward3d.h"

#include <math.h>
#include <string.h>

#include <vector>

#include "engine/gpu/gpu_resources.h"
#include "engine/rendering/renderer_final.h"
#include "engine/rendering/renderer_frame.h"
#include "engine/rendering/renderer_settings.h"
#include "renderer_test_util.h"

namespace {

struct RendererForward3dTest : RendererTest {};

struct TableCase {
    const char* what;
    u32 output_mode, direct, render_mode, normals;
    u32 pass_count, output_mask;
    const char* hdr_name;
    u32 hdr_colours;
    const char* last_pass;
};

const TableCase k_table_cases[] = {
    {"forward FULL", RENDERER_OUTPUT_FULL, 0, QV_RENDERER_MODE_FORWARD, 0, 21, 0x9, "renderer: hdr target", 1,
     "final_no_depth"},
    {"forward FULL with normals", RENDERER_OUTPUT_FULL, 0, QV_RENDERER_MODE_FORWARD, 1, 21, 0xB, "renderer: hdr target",
     1, "final_no_depth"},
    {"gbuffer FULL", RENDERER_OUTPUT_FULL, 0, QV_RENDERER_MODE_GBUFFER, 0, 21, 13, "renderer: hdr gbuffer target", 3,
     "final_no_depth"},
    {"TAAU FULL with normals", RENDERER_OUTPUT_FULL, 0, QV_RENDERER_MODE_TAAU, 1, 21, 15,
     "renderer: hdr gbuffer target", 6, "final_no_depth"},
    {"TILE publishes nothing", RENDERER_OUTPUT_TILE, 0, QV_RENDERER_MODE_FORWARD, 0, 8, 0, "renderer: hdr target", 0,
     "tile_overlays"},
    {"DIRECT", RENDERER_OUTPUT_TILE, 1, QV_RENDERER_MODE_FORWARD, 0, 7, 0, "renderer: hdr target", 0, "direct"},
};

TEST_F(RendererForward3dTest, tables_follow_the_output_and_render_modes) {
    for (const TableCase& c : k_table_cases) {
        SCOPED_TRACE(c.what);
        r.output_mode = c.output_mode;
        r.direct = c.direct;
        r.render_mode = c.render_mode;
        r.normals_prepass = c.normals;
        RendererPipelineDesc d;
        renderer_forward3d_desc(&r, &d);
        EXPECT_STREQ(d.name, "forward3d");
        EXPECT_EQ(d.pass_count, c.pass_count);
        EXPECT_EQ(d.target_count, 7u);
        EXPECT_EQ(d.output_target, 3u);
        EXPECT_EQ(d.output_mask, c.output_mask);
        EXPECT_STREQ(d.targets[0].name, c.hdr_name);
        EXPECT_EQ(d.targets[0].color_count, c.hdr_colours);
        EXPECT_STREQ(d.passes[d.pass_count - 1].name, c.last_pass);
        for (u32 i = 0; i < d.pass_count; i++) EXPECT_EQ(d.passes[i].render_mode, c.render_mode) << i;
    }
}

struct Forward3dPrepassCase {
    u32 depth_prepass, normals, samples;
    i32 runs;  // the pre-pass among 4-6 that runs, -1 none
    u32 answer_prepass, answer_primed;
};

const Forward3dPrepassCase k_forward3d_prepass_cases[] = {
    {0, 0, 1, -1, 0, 0}, {0, 0, 4, -1, 0, 0}, {1, 0, 1, 6, 1, 1}, {1, 0, 4, 6, 1, 1},
    {0, 1, 1, 5, 1, 1},  {1, 1, 1, 5, 1, 1},  {1, 1, 4, 4, 1, 0}, {0, 1, 2, 4, 1, 0},
};

TEST_F(RendererForward3dTest, one_pre_pass_runs_and_the_answer_says_whether_the_lit_pass_is_depth_primed) {
    for (const Forward3dPrepassCase& c : k_forward3d_prepass_cases) {
        SCOPED_TRACE(testing::Message() << "depth " << c.depth_prepass << " normals " << c.normals << " samples "
                                        << c.samples);
        r.desc.depth_prepass = c.depth_prepass;
        r.normals_prepass = c.normals;
        r.sample_count = c.samples;
        RendererPipelineDesc d;
        renderer_forward3d_desc(&r, &d);
        u32 skip = d.skip(&r, nullptr);
        u32 want = 0x70u & ~(c.runs >= 0 ? 1u << c.runs : 0u);
        EXPECT_EQ(skip & 0x70u, want);
        EXPECT_EQ(skip & ~0x70u, 0u);
        RendererSampleCountAnswer a = {};
        d.sample_count(&r, nullptr, c.samples, &a);
        EXPECT_EQ(a.depth_prepass, c.answer_prepass);
        EXPECT_EQ(a.depth_primed, c.answer_primed);
        EXPECT_EQ(a.resolved_final, 0u);
    }
    r.output_mode = RENDERER_OUTPUT_TILE;
    RendererPipelineDesc d;
    renderer_forward3d_desc(&r, &d);
    EXPECT_EQ(d.skip(&r, nullptr), 0u) << "the tile tables have no pre-pass choice";
}

bool logged(const TestLogCapture& log, const std::string& text) {
    for (const auto& l : log.lines)
        if (l.message == text) return true;
    return false;
}

const f32 k_clear_srgb[4] = {0.8f, 0.4f, 0.02f, 1.0f};

// Targets, format taken from the pass; the device is a lavapipe one.
struct RendererForward3dDeviceTest : GpuValidatedDeviceTest {
    GpuRenderTarget output = 0;
    RendererState* renderer = nullptr;
    void make_output() {
        GpuRenderTargetDesc t = {};
        t.label = "forward3d test output";
        t.width = 64;
        t.height = 32;
        t.color_count = 1;
        t.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
        t.needs_depth = 1;
        t.depth_output = 1;
        output = gpu_make_render_target(&t);
        ASSERT_NE(output, 0u);
    }
    Camera camera = {};
    // A frame of `camera` cleared to the sRGB colour k_clear_srgb.
    RendererBeginFrameDesc frame_desc() {
        RendererBeginFrameDesc begin = {};
        begin.camera = &camera;
        memcpy(begin.clear_color, k_clear_srgb, sizeof k_clear_srgb);
        return begin;
    }
    // A 64 x 32 renderer drawing into `output`.
    void make_renderer() {
        make_output();
        RendererInitDesc desc = {};
        desc.output_target = output;
        desc.output_width = 64;
        desc.output_height = 32;
        renderer = renderer_init(&desc);
        ASSERT_NE(renderer, nullptr);
    }
    // The final compiles in the background; a frame before it is ready draws no final.
    void wait_for_final() {
        i32 row;
        MaterialHandle final_material;
        GpuPipeline final_pipeline;
        renderer_final_choose(renderer, &row, &final_material, &final_pipeline);
        ASSERT_TRUE(renderer_test_wait_ready(final_pipeline));
    }
    void TearDown() override {
        if (renderer) renderer_shutdown(renderer);
        if (output) gpu_destroy_render_target(output);
        GpuValidatedDeviceTest::TearDown();
    }
};

TEST_F(RendererForward3dDeviceTest, creation_notes_name_the_pre_pass_configuration) {
    struct Case {
        u32 depth_prepass, normals, samples;
        const char* note;
    } cases[] = {
        {0, 1, 1, "renderer: the normals pre-pass at 1 sample writes the HDR depth: it is the depth pre-pass"},
        {1, 1, 4,
         "renderer: 4 samples with prepass_normals: the pre-pass is the single-sample structure pass, the lit pass is "
         "not depth-primed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.note);
        TestLogCapture log;
        RendererInitDesc desc = {};
        desc.output_width = 64;
        desc.output_height = 32;
        desc.depth_prepass = c.depth_prepass;
        desc.prepass_normals = c.normals;
        desc.sample_count = c.samples;
        RendererState* rs = renderer_init(&desc);
        if (rs->sample_count == c.samples) {
            EXPECT_TRUE(logged(log, c.note));
        }
        ASSERT_NE(rs->main_pipeline, nullptr);
        EXPECT_STREQ(rs->main_pipeline->desc.name, "forward3d");
        renderer_shutdown(rs);
    }
}

f32 unpack_float(u32 bits, u32 mantissa_bits) {
    u32 e = bits >> mantissa_bits, m = bits & ((1u << mantissa_bits) - 1u);
    f32 frac = (f32)m / (f32)(1u << mantissa_bits);
    return e == 0 ? ldexpf(frac, -14) : ldexpf(1.0f + frac, (i32)e - 15);
}

u32 g_f3d_scene_records = 0, g_f3d_overlay_records = 0;

void add_counting_feature(RendererState* rs) {
    RendererFeatureDesc fd = {};
    fd.name = "f3d_counter";
    fd.record[RENDERER_PHASE_HDR_OPAQUE] = [](RendererState*, RendererPhaseContext*, void*) { g_f3d_scene_records++; };
    fd.record[RENDERER_PHASE_OVERLAY] = [](RendererState*, RendererPhaseContext*, void*) { g_f3d_overlay_records++; };
    ASSERT_NE(renderer_add_feature(rs, &fd), 0u);
}

void draw_frame(RendererState* rs, const RendererBeginFrameDesc* begin, GpuRenderTarget read,
                GpuRenderTarget read_too = 0) {
    gpu_begin_frame();
    renderer_update(rs, begin);
    if (read) gpu_queue_render_target_read(read, nullptr);
    if (read_too) gpu_queue_render_target_read(read_too, nullptr);
    gpu_end_frame();
    gpu_wait_idle();
}

TEST_F(RendererForward3dDeviceTest, an_empty_frame_reaches_the_output_through_the_final_pass) {
    ASSERT_NO_FATAL_FAILURE(make_renderer());
    ASSERT_STREQ(renderer->main_pipeline->desc.name, "forward3d");
    EXPECT_EQ(renderer->main_pipeline->desc.pass_count, 21u);
    add_counting_feature(renderer);
    g_f3d_scene_records = g_f3d_overlay_records = 0;
    ASSERT_NO_FATAL_FAILURE(wait_for_final());

    RendererBeginFrameDesc begin = frame_desc();
    const f32* srgb = k_clear_srgb;
    GpuRenderTarget hdr = renderer_pipeline_target(renderer->main_pipeline, 0);
    ASSERT_NE(hdr, 0u);
    draw_frame(renderer, &begin, hdr, output);
    std::vector<u32> px(64 * 32), out(64 * 32);
    ASSERT_EQ(gpu_get_render_target_read(hdr, px.data(), nullptr, nullptr), 1u);
    ASSERT_EQ(gpu_get_render_target_read(output, out.data(), nullptr, nullptr), 1u);
    // R11G11B10F keeps 6 (red, green) and 5 (blue) mantissa bits: one unit in the last place.
    for (u32 i : {0u, 64u * 16u + 32u, 64u * 32u - 1u}) {
        const f32 got[3] = {unpack_float(px[i] & 0x7FFu, 6), unpack_float(px[i] >> 11 & 0x7FFu, 6),
                            unpack_float(px[i] >> 22, 5)};
        for (u32 c = 0; c < 3; c++) {
            f32 want = renderer_test_srgb_linear(srgb[c]);
            EXPECT_NEAR(got[c], want, want * (c < 2 ? 1.0f / 64 : 1.0f / 32)) << "pixel " << i << " channel " << c;
        }
    }
    // The neutral final (no tonemap, no exposure, identity grade) passes the HDR values through to
    // the 8-bit output: within one step of the stored HDR value, opaque.
    u32 bad = 0;
    for (u32 i = 0; i < 64 * 32; i++) {
        const f32 hdr_value[3] = {unpack_float(px[i] & 0x7FFu, 6), unpack_float(px[i] >> 11 & 0x7FFu, 6),
                                  unpack_float(px[i] >> 22, 5)};
        for (u32 c = 0; c < 3; c++) bad += fabsf((f32)(out[i] >> (8 * c) & 0xFFu) - hdr_value[c] * 255.0f) > 1.0f;
        bad += (out[i] >> 24) != 255u;
    }
    EXPECT_EQ(bad, 0u) << "first output pixel " << std::hex << out[0];
    EXPECT_EQ(g_f3d_scene_records, 1u);
    EXPECT_EQ(g_f3d_overlay_records, 1u);
    EXPECT_EQ(renderer->frame_counter, 1u);
}

// A post effect in AFTER_RESOLVE: when on, it replaces the frame's colour with its own texture
// and asks the final for contrast-adaptive sharpening.
struct PostEffect {
    GpuTexture colour;
    u32 on;
};

void post_effect_record(RendererState* rs, RendererPhaseContext*, void* user) {
    const PostEffect* e = (const PostEffect*)user;
    if (!e->on) return;
    renderer_set_post_color(rs, e->colour);
    renderer_set_final_sharpen(rs, 0.75f, 1);
}

// What a post effect hands on reaches the output: its colour, not the lit one, with its sharpening
// and the source flagged as at output size in the final's constants. The next frame without the
// effect draws the lit colour again, unsharpened.
TEST_F(RendererForward3dDeviceTest, a_post_colour_and_its_sharpening_reach_the_output) {
    ASSERT_NO_FATAL_FAILURE(make_renderer());
    const f32 post[4] = {0.25f, 0.5f, 0.75f, 1.0f};
    std::vector<f32> texels(64 * 32 * 4);
    for (size_t i = 0; i < texels.size(); i++) texels[i] = post[i % 4];
    PostEffect effect = {gpu_make_texture_rgba_float(64, 32, texels.data(), 0), 1};
    ASSERT_NE(effect.colour, 0u);
    RendererFeatureDesc fd = {};
    fd.name = "f3d_post_effect";
    fd.user = &effect;
    fd.writes = RENDERER_RESOURCE_HDR_COLOR;
    fd.record[RENDERER_PHASE_AFTER_RESOLVE] = post_effect_record;
    ASSERT_NE(renderer_add_feature(renderer, &fd), 0u);
    ASSERT_NO_FATAL_FAILURE(wait_for_final());

    RendererBeginFrameDesc begin = frame_desc();
    const f32* srgb = k_clear_srgb;
    struct Case {
        const char* what;
        u32 on;
        f32 want[3];
        i32 sharpen_mode;
        f32 sharpness;
        u32 output_res;
    } cases[] = {
        {"with the effect", 1, {post[0], post[1], post[2]}, 1, 0.75f, 1},
        {"without it",
         0,
         {renderer_test_srgb_linear(srgb[0]), renderer_test_srgb_linear(srgb[1]), renderer_test_srgb_linear(srgb[2])},
         0,
         0.0f,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        effect.on = c.on;
        draw_frame(renderer, &begin, output);
        std::vector<u32> out(64 * 32);
        ASSERT_EQ(gpu_get_render_target_read(output, out.data(), nullptr, nullptr), 1u);
        // The neutral final passes the source through to 8 bits; the lit colour went through
        // R11G11B10F first (up to a 32nd of blue).
        u32 bad = 0;
        for (u32 i = 0; i < 64 * 32; i++)
            for (u32 ch = 0; ch < 3; ch++)
                bad += fabsf((f32)(out[i] >> (8 * ch) & 0xFFu) - c.want[ch] * 255.0f) > 1.0f + c.want[ch] * 8.0f;
        EXPECT_EQ(bad, 0u) << "first output pixel " << std::hex << out[0];
        const FinalConstants* fc = renderer_final_last_constants(renderer);
        ASSERT_NE(fc, nullptr);
        EXPECT_EQ(fc->sharpen_mode, c.sharpen_mode);
        EXPECT_EQ(fc->sharpness, c.sharpness);
        EXPECT_EQ(fc->output_res, c.output_res);
    }
    renderer_shutdown(renderer);
    renderer = nullptr;
    gpu_destroy_texture(effect.colour);
}

TEST_F(RendererForward3dDeviceTest, without_an_output_the_frame_stops_before_the_overlay) {
    RendererInitDesc desc = {};
    desc.output_width = 64;
    desc.output_height = 32;
    renderer = renderer_init(&desc);
    add_counting_feature(renderer);
    g_f3d_scene_records = g_f3d_overlay_records = 0;
    RendererBeginFrameDesc begin = frame_desc();
    draw_frame(renderer, &begin, 0);
    EXPECT_EQ(g_f3d_scene_records, 1u);
    EXPECT_EQ(g_f3d_overlay_records, 0u);
    // An application's output serves the next frame.
    make_output();
    begin.acquire_output = [](RendererState*, void* user) { return *(GpuRenderTarget*)user; };
    begin.acquire_output_user = &output;
    draw_frame(renderer, &begin, 0);
    EXPECT_EQ(g_f3d_scene_records, 2u);
    EXPECT_EQ(g_f3d_overlay_records, 1u);
}

}  // namespace
