// The final pass on lavapipe: the "qv_final" record run in the overlay pass over a known HDR
// image into an offscreen output read back (a neutral grade passes the values through; a spatial
// upscale at 2x is the bilinear image of the 8-bit split final, into outputs of every layout; bloom
// and the exposure state reach it), the choice of final and the constant block's fields.
#include <math.h>
#include <string.h>

#include <vector>

#include "engine/gpu/gpu_resources.h"
#include "engine/rendering/internal/renderer_final_internal.h"
#include "engine/rendering/renderer_pass.h"
#include "engine/rendering/renderer_uniforms.h"
#include "renderer_test_util.h"
#include "support/test_log_capture.h"

namespace {

struct FinalImage {
    u32 width, height;
    std::vector<f32> rgba;
    const f32* at(u32 x, u32 y) const { return &rgba[((u64)y * width + x) * 4]; }
};

// A pattern that is not linear in x or y, so that filtering shows: HDR red and green, blue < 1.
FinalImage final_test_source(u32 w, u32 h, f32 scale) {
    FinalImage img = {w, h, std::vector<f32>((u64)w * h * 4)};
    for (u32 y = 0; y < h; y++)
        for (u32 x = 0; x < w; x++) {
            f32* p = &img.rgba[((u64)y * w + x) * 4];
            p[0] = scale * (f32)((x * 7 + y * 3) % 11) / 10.0f;
            p[1] = scale * (0.05f + 0.1f * (f32)(y % 5));
            p[2] = 0.1f + 0.8f * (f32)(x % 3) / 2.0f;
            p[3] = 1.0f;
        }
    return img;
}

bool final_test_has_transient(const RendererState& r, const char* label) {
    for (u32 i = 0; i < r.transient_count; i++)
        if (strcmp(r.transients[i].label, label) == 0) return true;
    return false;
}

struct RendererFinalDeviceTest : RendererMaterialFixture {
    GpuRenderTarget output = 0;
    GpuTexture source = 0;

    // The output (RGBA16F, 64 x 32, so graded values above 1 survive) and the final pass on it.
    void start(u32 upscaler) {
        output = renderer_test_float_output(64, 32, "final test output");
        ASSERT_NE(output, 0u);
        r.output_target = output;
        r.desc.spatial_upscaler = upscaler;
        // The renderer's neutral blocks: the finals read the camera chain's inputs from them.
        renderer_register_default_blocks(&r);
        renderer_final_init(&r);
        RendererFeatureSlot* slot = renderer_feature_slot(&r, renderer_find_feature(&r, "qv_final"));
        ASSERT_NE(slot, nullptr);
        slot->active = 1;  // the frame function's per-frame answer
    }
    void TearDown() override {
        renderer_final_release(&r);
        renderer_transient_targets_release(&r);
        if (source) gpu_destroy_texture(source);
        if (output) gpu_destroy_render_target(output);
        if (r.neutral_storage) gpu_destroy_buffer(r.neutral_storage);
        RendererMaterialFixture::TearDown();
    }

    // One frame: the inputs outside any pass, then the overlay pass (pass 4) into the output.
    FinalImage frame(const FinalImage& hdr) {
        draw(hdr);
        FinalImage out = {64, 32, renderer_test_read_halves(gpu_get_render_target_color(output, 0), 64 * 32 * 4)};
        return out;
    }
    void draw(const FinalImage& hdr) {
        if (source) gpu_destroy_texture(source);
        source = gpu_make_texture_rgba_float(hdr.width, hdr.height, hdr.rgba.data(), 1);
        RendererPipelineRun run = {};
        run.pipeline = r.main_pipeline;
        run.skip = 0xFu;
        gpu_begin_frame();
        EXPECT_TRUE(renderer_acquire_output(&r, &run));
        RendererFinalInputs in = {};
        in.source = source;
        renderer_set_pass_targets(&r, &in);
        rp_pass_enter(&r, &run, 4);
        rp_draw_phase(&r, &run, RENDERER_PHASE_OVERLAY);
        rp_pass_end(&r, &run);
        gpu_end_frame();
        gpu_wait_idle();
    }

    // Waits for the final the frame will choose and, with an upscaler, the split pipelines.
    void wait_for_pipelines() {
        i32 row;
        MaterialHandle m;
        GpuPipeline p;
        renderer_final_choose(&r, &row, &m, &p);
        ASSERT_TRUE(renderer_test_wait_ready(p));
    }
};

TEST_F(RendererFinalDeviceTest, neutral_grade_passes_the_hdr_image_through) {
    start(0);
    wait_for_pipelines();
    FinalImage hdr = final_test_source(64, 32, 3.0f);
    FinalImage out = frame(hdr);
    u32 bad = 0;
    for (u32 y = 0; y < 32; y++)
        for (u32 x = 0; x < 64; x++)
            for (u32 c = 0; c < 3; c++) {
                f32 want = hdr.at(x, y)[c], got = out.at(x, y)[c];
                // RGBA16F keeps 11 significant bits.
                if (fabsf(got - want) > 1e-3f + want * 1.0e-3f && bad++ < 5)
                    ADD_FAILURE() << "pixel " << x << "," << y << " channel " << c << ": " << got << " want " << want;
            }
    EXPECT_EQ(bad, 0u);
    const FinalConstants* fc = renderer_final_last_constants(&r);
    ASSERT_NE(fc, nullptr);
    EXPECT_EQ(fc->output_width, 64.0f);
    EXPECT_EQ(fc->output_height, 32.0f);
    EXPECT_EQ(fc->source_index, gpu_get_texture_srv_index(source));
}

// The grading refresh bakes the LUT from the renderer's own settings: the settings' exposure is a
// multiplier, the LUT's gain at the black corner shows it (1 neutral).
TEST_F(RendererFinalDeviceTest, color_grading_update_bakes_the_lut_from_the_current_settings) {
    start(0);
    GradeLut* lut = &renderer_final_state(&r)->lut;
    PostProcessingParams* post = renderer_post_processing(&r);
    const f32 exposures[] = {1.0f, 2.0f, 4.0f, 4.0f};
    for (f32 exposure : exposures) {
        post->exposure = exposure;
        gpu_begin_frame();
        renderer_update_color_grading(&r);
        gpu_end_frame();
        gpu_wait_idle();
        std::vector<f32> px(GRADE_LUT_WIDTH * GRADE_LUT_HEIGHT * 4);
        ASSERT_NE(gpu_read_texture(lut->lut, 0, 0, px.data(), (u32)px.size() * 4), 0u);
        EXPECT_EQ(px[0], exposure) << "exposure " << exposure;
    }
    GradeParams g;
    renderer_post_grade_params(post, &g);
    alignas(16) u8 expect[GRADE_LUT_BLOCK_SIZE];
    grade_lut_block(&g, expect);
    EXPECT_EQ(memcmp(lut->block, expect, sizeof expect), 0);
    // A tonemap change reaches the block too.
    post->tonemap_mode = TONEMAP_ACES;
    gpu_begin_frame();
    renderer_update_color_grading(&r);
    gpu_end_frame();
    gpu_wait_idle();
    renderer_post_grade_params(post, &g);
    grade_lut_block(&g, expect);
    EXPECT_EQ(memcmp(lut->block, expect, sizeof expect), 0);
}

// Bilinear filtering of `img` at normalised coordinates, edges clamped.
f32 final_test_bilinear(const FinalImage& img, f32 u, f32 v, u32 c) {
    f32 x = u * (f32)img.width - 0.5f, y = v * (f32)img.height - 0.5f;
    i32 x0 = (i32)floorf(x), y0 = (i32)floorf(y);
    f32 fx = x - (f32)x0, fy = y - (f32)y0;
    auto texel = [&](i32 px, i32 py) {
        px = px < 0 ? 0 : px >= (i32)img.width ? (i32)img.width - 1 : px;
        py = py < 0 ? 0 : py >= (i32)img.height ? (i32)img.height - 1 : py;
        return img.at((u32)px, (u32)py)[c];
    };
    f32 top = texel(x0, y0) * (1 - fx) + texel(x0 + 1, y0) * fx;
    f32 bottom = texel(x0, y0 + 1) * (1 - fx) + texel(x0 + 1, y0 + 1) * fx;
    return top * (1 - fy) + bottom * fy;
}

TEST_F(RendererFinalDeviceTest, spatial_upscale_at_2x_is_the_bilinear_image_of_the_8_bit_split_final) {
    start(1);
    wait_for_pipelines();
    FinalImage hdr = final_test_source(32, 16, 1.0f);
    // The split row of a neutral grade (no effect bits) and the upscaler, compiled asynchronously.
    ASSERT_TRUE(renderer_test_wait_ready(renderer_final_split_pipeline(&r, 0)));
    ASSERT_TRUE(renderer_test_wait_ready(renderer_final_upscaler_pipeline(&r)));
    FinalImage out = frame(hdr);
    ASSERT_TRUE(final_test_has_transient(r, "renderer: split final")) << "the split final never ran";
    // The split image: the graded (neutral) source stored in 8 bits.
    FinalImage split = hdr;
    for (f32& v : split.rgba) v = roundf((v < 0 ? 0 : v > 1 ? 1 : v) * 255.0f) / 255.0f;
    u32 bad = 0;
    for (u32 y = 0; y < 32; y++)
        for (u32 x = 0; x < 64; x++)
            for (u32 c = 0; c < 3; c++) {
                f32 want = final_test_bilinear(split, ((f32)x + 0.5f) / 64.0f, ((f32)y + 0.5f) / 32.0f, c);
                f32 got = out.at(x, y)[c];
                if (fabsf(got - want) > 2.0f / 255.0f && bad++ < 5)
                    ADD_FAILURE() << "pixel " << x << "," << y << " channel " << c << ": " << got << " want " << want;
            }
    EXPECT_EQ(bad, 0u);
}

// The upscaler draws into every output it is moved to, however many layouts (colour format and
// depth) they span: each frame takes the split path and shows the 8-bit split colour.
TEST_F(RendererFinalDeviceTest, the_upscaler_draws_into_outputs_of_every_layout) {
    start(1);
    const u32 formats[] = {GPU_TEXTURE_FORMAT_RGBA8, GPU_TEXTURE_FORMAT_RGBA8_SRGB, GPU_TEXTURE_FORMAT_RGBA16F,
                           GPU_TEXTURE_FORMAT_RGBA32F, GPU_TEXTURE_FORMAT_RGBA16_UNORM};
    FinalImage hdr = {32, 16, std::vector<f32>(32 * 16 * 4)};
    const f32 color[4] = {0.25f, 0.5f, 0.75f, 1.0f};
    for (u32 i = 0; i < 32 * 16 * 4; i++) hdr.rgba[i] = color[i % 4];
    u32 layouts = 0;
    for (u32 depth = 0; depth < 2; depth++)
        for (u32 format : formats) {
            SCOPED_TRACE(testing::Message() << "format " << format << ", depth " << depth);
            GpuRenderTarget moved = renderer_test_output(64, 32, "final test layout output", format, 0, depth);
            ASSERT_NE(moved, 0u);
            r.output_target = moved;
            renderer_final_output_changed(&r);
            layouts++;
            EXPECT_TRUE(renderer_test_wait_final_ready(&r));
            EXPECT_TRUE(renderer_test_wait_ready(renderer_final_upscaler_pipeline(&r)));
            renderer_transient_targets_release(&r);
            draw(hdr);
            EXPECT_TRUE(final_test_has_transient(r, "renderer: split final")) << "layout " << layouts;
            std::vector<f32> px = renderer_test_read_rgba(gpu_get_render_target_color(moved, 0), format, 64 * 32);
            u32 bad = 0;
            for (u32 t = 0; t < 64 * 32 * 4; t++)
                bad += fabsf(px[t] - roundf(color[t % 4] * 255.0f) / 255.0f) > 3.0f / 255.0f;
            EXPECT_EQ(bad, 0u) << "layout " << layouts;
            r.output_target = output;
            gpu_destroy_render_target(moved);
        }
    EXPECT_GT(layouts, 8u);
}

// With grain alone the effects final draws the noise row, whatever the sharpening mode; a custom
// final whose pipeline is not compiled yet falls back to the default.
TEST_F(RendererFinalDeviceTest, effect_bits_choose_the_variant_row) {
    start(0);
    RendererFinalState* f = renderer_final_state(&r);
    renderer_post_processing(&r)->grain = 0.5f;
    for (i32 mode : {0, 1, 2}) {
        SCOPED_TRACE(mode);
        f->inputs.sharpen_mode = mode;
        ASSERT_TRUE(renderer_test_wait_ready(renderer_final_pipeline(&r, f->rows[RENDERER_FINAL_NOISE][mode])));
        i32 row;
        MaterialHandle m;
        GpuPipeline p;
        renderer_final_choose(&r, &row, &m, &p);
        ASSERT_GE(row, 0);
        EXPECT_STREQ(renderer_pipeline_entry(&r, (u32)row)->name, "standard_final_fx_noise");
        EXPECT_EQ(m, f->effects);
    }
    renderer_post_processing(&r)->debug_nan = 1;
    i32 row;
    MaterialHandle m;
    GpuPipeline p;
    renderer_final_choose(&r, &row, &m, &p);
    EXPECT_EQ((u32)row, renderer_get_material(&r, f->effects)->pipeline_index);
}

struct FinalBlockCase {
    const char* what;
    void (*set)(PostProcessingParams*);
    u32 tile;
    void (*check)(const FinalConstants&);
};

const FinalBlockCase k_block_cases[] = {
    {"a vignette before the tonemap pulls three times as hard",
     [](PostProcessingParams* p) { p->vignette_intensity = 0.2f; }, 0,
     [](const FinalConstants& c) {
         EXPECT_FLOAT_EQ(c.vignette_intensity, 0.6f);
         EXPECT_EQ(c.vignette_post, 0u);
     }},
    {"a vignette after the tonemap is taken as set",
     [](PostProcessingParams* p) {
         p->vignette_intensity = 0.2f;
         p->vignette_mode = VIGNETTE_POST_TONEMAP;
     },
     0,
     [](const FinalConstants& c) {
         EXPECT_FLOAT_EQ(c.vignette_intensity, 0.2f);
         EXPECT_EQ(c.vignette_post, 1u);
     }},
    {"a rounded vignette follows the output's aspect", [](PostProcessingParams* p) { p->vignette_rounded = 1; }, 0,
     [](const FinalConstants& c) {
         EXPECT_FLOAT_EQ(c.vignette_aspect, 1280.0f / 720.0f);
         EXPECT_FLOAT_EQ(c.vignette_smoothness, 1.0f);  // 0.2 x 5
     }},
    {"a canvas of tile size 0 is off",
     [](PostProcessingParams* p) {
         p->canvas_texture = 1ull << 32 | 3u;
         p->canvas_strength = 0.7f;
     },
     0,
     [](const FinalConstants& c) {
         EXPECT_EQ(c.canvas_strength, 0.0f);
         EXPECT_EQ(c.canvas_inv_tile, 0.0f);
     }},
    {"TILE output neither sharpens nor smears and names its samples",
     [](PostProcessingParams* p) {
         p->chromatic_aberration = 0.3f;
         p->speed_blur = 0.2f;
     },
     1,
     [](const FinalConstants& c) {
         EXPECT_EQ(c.sharpen_mode, 0);
         EXPECT_EQ(c.sharpness, 0.0f);
         EXPECT_EQ(c.chromatic_aberration, 0.0f);
         EXPECT_EQ(c.speed_blur, 0.0f);
         EXPECT_EQ(c.samples, 4u);
     }},
    {"FULL output keeps them", [](PostProcessingParams* p) { p->chromatic_aberration = 0.3f; }, 0,
     [](const FinalConstants& c) {
         EXPECT_EQ(c.sharpen_mode, 2);
         EXPECT_FLOAT_EQ(c.sharpness, 0.5f);
         EXPECT_FLOAT_EQ(c.chromatic_aberration, 0.3f);
         EXPECT_EQ(c.samples, 0u);
         EXPECT_EQ(c.output_res, 1u);
     }},
};

// Without an output target the block's output size is the display size times the pixel scale.
TEST_F(RendererFinalDeviceTest, constant_block_carries_the_settings_as_the_shaders_read_them) {
    r.display_width = 640;
    r.display_height = 360;
    r.pixel_ratio = 2.0f;
    r.sample_count = 4;
    renderer_make_default_textures(&r);
    for (const FinalBlockCase& c : k_block_cases) {
        SCOPED_TRACE(c.what);
        renderer_post_processing_defaults(renderer_post_processing(&r));
        c.set(renderer_post_processing(&r));
        r.output_mode = c.tile;
        FinalConstants fc;
        renderer_final_constants(&r, 0, 0, 0.5f, 2, 7, &fc);
        EXPECT_EQ(fc.output_width, 1280.0f);
        EXPECT_EQ(fc.output_height, 720.0f);
        EXPECT_EQ(fc.canvas_index, gpu_get_texture_srv_index(r.default_textures[0]));
        c.check(fc);
    }
    EXPECT_NE(gpu_get_texture_srv_index(r.default_textures[0]), 0u);
    r.output_mode = 0;
    for (GpuTexture t : r.default_textures) gpu_destroy_texture(t);
    for (u32 i = 0; i < 5; i++) {
        gpu_destroy_texture(r.default_array_textures[i]);
        gpu_destroy_texture(r.default_3d_textures[i]);
    }
}

// The camera chain ahead of the grade: a feature's bloom input adds its glow with tint and
// intensity, and its exposure input with the state buffer rescales the frame from the EV100 it
// was lit with to the adapted one; an unwritten state or a non-finite EV leaves the frame as lit.
struct FinalChainCase {
    const char* what;
    f32 intensity;  // 0: bloom off (index 0xFFFFFFFF)
    u32 exposure_on;
    f32 lit_ev, adapted_ev, written;  // the frame's EV100, the state's adapted EV100 and last word
};

TEST_F(RendererFinalDeviceTest, bloom_adds_its_tinted_glow_and_the_exposure_state_rescales_the_frame) {
    static const FinalChainCase k_cases[] = {
        {"both off", 0.0f, 0, 0.0f, 0.0f, 1.0f},
        {"bloom at half intensity", 0.5f, 0, 0.0f, 0.0f, 1.0f},
        {"adapted one stop above the lit EV halves", 0.0f, 1, 3.0f, 4.0f, 1.0f},
        {"adapted two stops below quadruples, bloom too", 2.0f, 1, 5.0f, 3.0f, 1.0f},
        {"an unwritten state is ignored", 0.0f, 1, 3.0f, 6.0f, 0.0f},
        {"a NaN EV is ignored", 0.5f, 1, 3.0f, NAN, 1.0f},
        {"exposure input off ignores the state", 0.0f, 0, 3.0f, 6.0f, 1.0f},
    };
    start(0);
    wait_for_pipelines();
    RendererFeatureDesc fd = {};
    fd.name = "camera chain";
    u32 feature = renderer_add_feature(&r, &fd);
    ASSERT_NE(renderer_feature_slot(&r, feature), nullptr);
    renderer_feature_slot(&r, feature)->active = 1;
    FinalImage hdr = final_test_source(64, 32, 1.0f);
    // A glow that differs from the frame in every channel and varies across it.
    FinalImage glow = final_test_source(64, 32, 0.5f);
    for (f32& v : glow.rgba) v = 0.25f + v * 0.5f;
    GpuTexture bloom = gpu_make_texture_rgba_float(64, 32, glow.rgba.data(), 1);
    ASSERT_NE(bloom, 0u);
    const f32 tint[3] = {1.0f, 0.5f, 2.0f};
    std::vector<GpuBuffer> states;
    for (const FinalChainCase& c : k_cases) {
        SCOPED_TRACE(c.what);
        struct {
            f32 tint[3], intensity;
            u32 index, zero[3];
        } in = {{tint[0], tint[1], tint[2]},
                c.intensity,
                c.intensity > 0.0f ? gpu_get_texture_srv_index(bloom) : ~0u,
                {0, 0, 0}};
        renderer_set_uniforms(&r, feature, "_QvBloomInput", &in, sizeof in);
        struct {
            u32 on;
            f32 inverse, zero[2];
        } ex = {c.exposure_on, 1.2f * exp2f(c.lit_ev), {0.0f, 0.0f}};
        renderer_set_uniforms(&r, feature, "_QvExposureInput", &ex, sizeof ex);
        const f32 state[4] = {c.adapted_ev, c.adapted_ev, c.adapted_ev, c.written};
        GpuBufferDesc bd = {};
        bd.type = GPU_BUFFER_STORAGE;
        bd.usage = GPU_BUFFER_STATIC;
        bd.size = sizeof state;
        bd.stride = 4;
        bd.data = state;
        bd.label = "final test exposure state";
        states.push_back(gpu_make_buffer(&bd));
        renderer_feature_publish_buffer(&r, feature, "_QvExposureState", states.back());
        bool rescale = c.exposure_on && c.written == 1.0f && isfinite(c.adapted_ev);
        f32 scale = rescale ? exp2f(c.lit_ev - c.adapted_ev) : 1.0f;
        FinalImage out = frame(hdr);
        u32 bad = 0;
        for (u32 y = 0; y < 32; y++)
            for (u32 x = 0; x < 64; x++)
                for (u32 k = 0; k < 3; k++) {
                    f32 want = (hdr.at(x, y)[k] + glow.at(x, y)[k] * tint[k] * c.intensity) * scale;
                    f32 got = out.at(x, y)[k];
                    if (fabsf(got - want) > 2e-3f + want * 2e-3f && bad++ < 5)
                        ADD_FAILURE() << "pixel " << x << "," << y << " channel " << k << ": " << got << " want "
                                      << want;
                }
        EXPECT_EQ(bad, 0u);
    }
    gpu_destroy_texture(bloom);
    for (GpuBuffer b : states) gpu_destroy_buffer(b);
}

// A source already at the output size is drawn by the final itself, upscaler or not.
TEST_F(RendererFinalDeviceTest, a_source_at_output_size_takes_no_split_path) {
    start(2);
    wait_for_pipelines();
    ASSERT_TRUE(renderer_test_wait_ready(renderer_final_split_pipeline(&r, 0)));
    ASSERT_TRUE(renderer_test_wait_ready(renderer_final_upscaler_pipeline(&r)));
    FinalImage hdr = final_test_source(64, 32, 1.0f);
    FinalImage out = frame(hdr);
    EXPECT_FALSE(final_test_has_transient(r, "renderer: split final"));
    EXPECT_NEAR(out.at(5, 3)[0], hdr.at(5, 3)[0], 2e-3f);
}

// RCAS with chromatic aberration sharpens in a pass of its own; the final then draws unsharpened.
TEST_F(RendererFinalDeviceTest, rcas_with_chromatic_aberration_runs_its_own_pass_first) {
    start(0);
    RendererFinalState* f = renderer_final_state(&r);
    renderer_post_processing(&r)->chromatic_aberration = 0.01f;
    ASSERT_TRUE(renderer_test_wait_ready(f->rcas));
    ASSERT_TRUE(renderer_test_wait_ready(renderer_final_pipeline(&r, f->rows[RENDERER_FINAL_SOURCE][0])));
    source = gpu_make_texture_rgba_float(64, 32, final_test_source(64, 32, 1.0f).rgba.data(), 1);
    gpu_begin_frame();
    RendererFinalInputs in = {};
    in.source = source;
    in.sharpness = 0.5f;
    in.sharpen_mode = 2;
    renderer_set_pass_targets(&r, &in);
    gpu_end_frame();
    gpu_wait_idle();
    EXPECT_TRUE(final_test_has_transient(r, "renderer: rcas"));
    EXPECT_NE(f->inputs.source, source);
    EXPECT_EQ(f->inputs.sharpen_mode, 0);
    EXPECT_EQ(f->inputs.sharpness, 0.0f);
    i32 row;
    MaterialHandle m;
    GpuPipeline p;
    renderer_final_choose(&r, &row, &m, &p);
    EXPECT_STREQ(renderer_pipeline_entry(&r, (u32)row)->name, "standard_final_fx_source_plain");
}

}  // namespace
