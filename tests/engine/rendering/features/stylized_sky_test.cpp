// The "qv_stylized_sky" feature on lavapipe with validation: its baked cube handed to the sky
// feature as the environment source with env_intensity x radiance_scale, the sources' priority
// (override, source, asset) with the bake as the source, the change test's bakes counted frame by
// frame, quality levels and the deferred destruction of cubes of an older size, the material's depth
// state and its sample-count switch, the block and the cloud field's placement, and the bake's and
// the cloud field's texels against the sky formula evaluated here.
#include "engine/rendering/features/stylized_sky.h"

#include <gtest/gtest.h>
#include <math.h>

#include <vector>

#include "../cell_hash_test_util.h"
#include "../renderer_test_util.h"
#include "engine/gpu/gpu_resources.h"
#include "engine/rendering/features/sky.h"
#include "engine/rendering/ibl.h"
#include "engine/rendering/material.h"
#include "engine/rendering/mesh_pack.h"
#include "engine/rendering/renderer_feature.h"
#include "engine/rendering/renderer_frame.h"
#include "engine/rendering/renderer_pipeline_table.h"
#include "engine/rendering/renderer_uniforms.h"
#include "lib/checksum.h"

namespace {

// The sky formula of the bake, written out again from its description (qv_stylized_sky.glsl).
namespace formula {

f32 smooth(f32 e0, f32 e1, f32 x) {
    f32 t = fminf(fmaxf((x - e0) / (e1 - e0), 0.0f), 1.0f);
    return t * t * (3.0f - 2.0f * t);
}
f32 mix(f32 a, f32 b, f32 t) {
    return a * (1.0f - t) + b * t;
}
u32 hash(i32 x, i32 y, u32 seed) {
    return test_cell_hash(x, y, seed);
}
f32 rand(i32 x, i32 y, u32 seed) {
    return (f32)(hash(x, y, seed) >> 8) / 16777216.0f;
}
f32 noise(f32 px, f32 py, u32 seed) {
    f32 ix = floorf(px), iy = floorf(py), fx = px - ix, fy = py - iy;
    f32 ux = fx * fx * (3 - 2 * fx), uy = fy * fy * (3 - 2 * fy);
    i32 cx = (i32)ix, cy = (i32)iy;
    return mix(mix(rand(cx, cy, seed), rand(cx + 1, cy, seed), ux),
               mix(rand(cx, cy + 1, seed), rand(cx + 1, cy + 1, seed), ux), uy);
}
f32 fbm(f32 px, f32 py, i32 octaves, u32 seed) {
    f32 sum = 0, amp = 0.5f, norm = 0;
    for (i32 o = 0; o < octaves; o++) {
        sum += amp * noise(px, py, seed + (u32)o);
        norm += amp;
        px = px * 2 + 13.5f, py = py * 2 + 7.25f;
        amp *= 0.5f;
    }
    return sum / norm;
}

i32 octaves(const StylizedSky& s) {
    return (i32)fminf(fmaxf(s.scroll[2], 1.0f), 8.0f);
}
// The layers' alphas at world point (x, z) of their planes (the cirrus before its opacity).
f32 cumulus(const StylizedSky& s, f32 x, f32 z) {
    f32 c = fminf(fmaxf(s.cumulus[0], 0.0f), 1.0f);
    f32 n = fbm((x - s.scroll[0]) * s.cumulus[1], (z - s.scroll[1]) * s.cumulus[1], octaves(s), 1);
    return smooth(1 - c, 1 - c + fmaxf(s.cumulus[3], 1e-3f), n);
}
f32 cirrus(const StylizedSky& s, f32 x, f32 z) {
    f32 c = fminf(fmaxf(s.cirrus[0], 0.0f), 1.0f);
    return smooth(1 - c, 1.5f - c,
                  fbm((x - s.scroll[0]) * s.cirrus[2], (z - s.scroll[1]) * s.cirrus[2], octaves(s), 101));
}

// The environment along unit direction d for block s, RGB.
void environment(const StylizedSky& s, const f32 d[3], f32 out[3]) {
    f32 h = d[1];
    f32 m = fmaxf(d[0] * s.sun_dir[0] + d[1] * s.sun_dir[1] + d[2] * s.sun_dir[2], 0.0f);
    f32 k = fmaxf(s.sun_dir[3], 1.0f);
    f32 g = s.glow_lobes[0] * powf(m, k) + s.glow_lobes[1] * powf(m, k * 0.25f) + s.glow_lobes[2] * powf(m, k * 8);
    g *= mix(s.glow[3], 1.0f, smooth(-0.1f, 0.0f, h));
    f32 cu = 0, ci = 0;
    if (h > 0 && s.cumulus[2] > 0) cu = cumulus(s, d[0] * s.cumulus[2] / h, d[2] * s.cumulus[2] / h);
    if (h > 0 && s.cirrus[1] > 0) ci = s.cirrus[3] * cirrus(s, d[0] * s.cirrus[1] / h, d[2] * s.cirrus[1] / h);
    f32 fade = smooth(0.02f, 0.2f, h);
    f32 mu = d[0] * s.sun_dir[0] + d[1] * s.sun_dir[1] + d[2] * s.sun_dir[2];
    f32 lit = mix(0.5f, 0.5f + 0.5f * mu, fminf(fmaxf(s.cloud_shade[3], 0.0f), 1.0f));
    for (u32 c = 0; c < 3; c++) {
        f32 col = h < 0 ? mix(s.horizon[c], s.ground[c], smooth(0, 0.1f, -h))
                        : mix(mix(s.horizon[c], s.mid[c], smooth(0, 0.3f, h)), s.zenith[c], smooth(0.3f, 1, h));
        col += s.glow[c] * g;
        col = mix(col, s.haze[c], fminf(fmaxf(s.haze[3], 0.0f), 1.0f) * expf(-12 * fabsf(h)));
        col = mix(col, s.cloud_lit[c], ci * fade);
        out[c] = mix(col, mix(s.cloud_shade[c], s.cloud_lit[c], lit), cu * fade);
    }
}

}  // namespace formula

const u32 k_prefilter_size = 16;

struct StylizedSkyTest : RendererLitMaterialFixture {
    SkyState* sky = nullptr;
    u32 handle = 0;
    StylizedSkyState* ss = nullptr;
    Camera camera = {};
    f32 time = 0.0f;

    void SetUp() override {
        RendererLitMaterialFixture::SetUp();
        ASSERT_NE(renderer_sky_add(&r, &r.allocator), 0u);
        sky = renderer_sky_state(&r);
        // A small prefilter keeps lavapipe quick; the sizes do not change what is tested.
        lighting_skybox_destroy(&sky->skybox);
        LightingSkyboxDesc d = {k_prefilter_size, 2, 4, 0, 0, 1};
        ASSERT_EQ(lighting_skybox_init(&sky->skybox, &d), 1u);
        renderer_feature_publish(&r, sky->feature, "qv_env", sky->skybox.ibl_cubemap);
    }
    void TearDown() override {
        renderer_features_release(&r);
        RendererLitMaterialFixture::TearDown();
    }
    // Adds the stylized sky at the LOW level (64-texel cubes) and waits for its pipelines.
    void add(const StylizedSkyParams* params) {
        handle = renderer_stylized_sky_add(&r, &r.allocator, params);
        ASSERT_NE(handle, 0u);
        ss = renderer_stylized_sky_state(&r);
        ASSERT_NE(ss, nullptr);
        quality(RENDERER_QUALITY_LOW);
        for (GpuComputePipeline p : {ss->bake_pipeline, ss->field_pipeline}) {
            for (u32 i = 0; i < 20000 && gpu_compute_pipeline_status(p) == GPU_PIPELINE_COMPILING; i++)
                os_sleep_us(1000);
            ASSERT_EQ(gpu_compute_pipeline_status(p), (u32)GPU_PIPELINE_READY);
        }
    }
    void quality(u32 level) {
        RendererFeatureSlot* s = renderer_feature_slot(&r, handle);
        s->quality_changed(&r, level, s->user);
    }
    // One frame of every feature's prepare, in the registry's order as the renderer calls them.
    void frame(f32 dt = 1.0f / 60.0f) {
        time += dt;
        RendererPrepareInfo c = {};
        c.camera = &camera;
        c.time = time;
        gpu_begin_frame();
        for (u32 i = 0; i < r.feature_count; i++) {
            RendererFeatureSlot* s = &r.feature_slots[i];
            if (s->live && s->prepare) s->prepare(&r, &c, s->user);
        }
        gpu_end_frame();
        gpu_wait_idle();
    }
    template <class F>
    bool frames_until(F done) {
        for (u32 i = 0; i < 200; i++) {
            frame();
            if (done()) return true;
        }
        return false;
    }
    void set(const StylizedSkyParams& p) { renderer_stylized_sky_set_params(&r, &p); }
    f32 skybox_intensity() { return renderer_test_material_float(&r, sky->standard_material, "intensity"); }
    GpuTexture published(u32 feature, const char* name) {
        RendererFeatureSlot* s = renderer_feature_slot(&r, feature);
        for (u32 o = 0; o < s->output_count; o++)
            if (s->outputs[o].name_hash == fnv1a32_cstr(name)) return s->outputs[o].published;
        return 0;
    }
};

StylizedSkyParams params_with(void (*edit)(StylizedSkyParams*)) {
    StylizedSkyParams p;
    stylized_sky_params_default(&p);
    if (edit) edit(&p);
    return p;
}

}  // namespace

TEST_F(StylizedSkyTest, its_baked_cube_becomes_the_environment_source_with_its_intensity) {
    StylizedSkyParams p = params_with([](StylizedSkyParams* q) { q->env_intensity = 2.0f, q->radiance_scale = 3.0f; });
    add(&p);
    EXPECT_EQ(published(handle, "qv_sky_cloud_field"), ss->field_texture);
    ASSERT_TRUE(frames_until([&] { return ss->last_baked && sky->built_source == ss->last_baked; }));
    EXPECT_EQ(ss->bake_count, 1u);
    EXPECT_EQ(ss->handed_cube, ss->last_baked);
    EXPECT_EQ(sky->pending_direct, 0u) << "the bake goes through the prefilter's resampling";
    EXPECT_EQ(sky->intensity, 6.0f);
    EXPECT_EQ(sky->specular_intensity, 6.0f);
    EXPECT_EQ(skybox_intensity(), 6.0f);
    EXPECT_GE(sky->env_index, 0);
    EXPECT_EQ(published(sky->feature, "qv_env"), sky->skybox.ibl_cubemap);
    const RendererNamedBlock* block = renderer_named_uniform_block(&r, fnv1a32_cstr("_QvStylizedSky"), 320);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->size, 320u);
    EXPECT_EQ(memcmp(block->data, &ss->sky, 320), 0);
    EXPECT_EQ(ss->sky.field_outer[3], p.cirrus[3]) << "the field was drawn this frame";

    // Switched off: the environment is released and nothing bakes.
    GpuTexture baked = ss->last_baked;
    p.env_intensity = 0.0f;
    set(p);
    frame();
    EXPECT_EQ(ss->handed_cube, 0u);
    EXPECT_EQ(sky->built_source, 0u);
    EXPECT_EQ(sky->env_index, -1);
    // Back on: the last bake is handed over again, unbaked, with the new intensity.
    p.env_intensity = 1.0f;
    set(p);
    frame();
    EXPECT_EQ(ss->bake_count, 1u);
    EXPECT_EQ(sky->pending_source, baked);
    EXPECT_EQ(sky->intensity, 3.0f);
    ASSERT_TRUE(frames_until([&] { return sky->built_source == baked; }));
    EXPECT_EQ(ss->bake_count, 1u);
}

TEST_F(StylizedSkyTest, sources_follow_the_priority_override_then_source_then_asset) {
    // An environment asset's cube waiting in the sky, as renderer_set_environment leaves it.
    const u32 side = 8;
    std::vector<u8> faces(6 * side * side * 4, 90);
    GpuTexture asset = gpu_make_cubemap_rgba8(faces.data(), side, 0);
    GpuTexture override_cube = gpu_make_cubemap_rgba8(faces.data(), side, 0);
    sky->pending_source = asset;
    sky->pending_direct = 1;
    add(nullptr);
    // The bake is a source texture: it takes the asset's place.
    ASSERT_TRUE(frames_until([&] { return ss->last_baked && sky->built_source == ss->last_baked; }));
    EXPECT_EQ(sky->skybox.last_source, ss->last_baked);

    // An override wins over the bake, also over a new bake made while it is set.
    frame();
    gpu_begin_frame();
    renderer_set_environment_override(&r, override_cube, 5.0f, 0);
    gpu_end_frame();
    gpu_wait_idle();
    ASSERT_TRUE(frames_until([&] { return sky->override_pending == 0 && sky->skybox.last_source == override_cube; }));
    StylizedSkyParams p = renderer_stylized_sky_params(&r);
    p.zenith[2] = 0.9f;
    set(p);
    u32 bakes = ss->bake_count;
    ASSERT_TRUE(frames_until([&] { return ss->bake_count > bakes && ss->new_bake == 0; }));
    frame();
    EXPECT_EQ(sky->skybox.last_source, override_cube);
    EXPECT_EQ(sky->pending_source, ss->last_baked);
    EXPECT_EQ(renderer_environment_ibl(&r).specular_intensity, 5.0f);

    // Cleared: the newest bake is built.
    renderer_set_environment_override(&r, 0, 0.0f, 0);
    ASSERT_TRUE(frames_until([&] { return sky->built_source == ss->last_baked; }));
    EXPECT_EQ(sky->skybox.last_source, ss->last_baked);
    EXPECT_EQ(renderer_environment_ibl(&r).specular_intensity, 1.0f);

    // Removing the feature releases its cube: the sky has no environment left.
    renderer_remove_feature(&r, handle);
    EXPECT_EQ(renderer_stylized_sky_state(&r), nullptr);
    EXPECT_EQ(sky->built_source, 0u);
    EXPECT_EQ(sky->env_index, -1);
    gpu_destroy_texture(asset);
    gpu_destroy_texture(override_cube);
}

TEST_F(StylizedSkyTest, a_parameter_change_rebakes_and_an_unchanged_frame_bakes_nothing) {
    add(nullptr);
    ASSERT_TRUE(frames_until([&] { return ss->bake_count == 1 && ss->new_bake == 0; }));
    frame();
    ASSERT_EQ(ss->bake_count, 1u);
    // Each step changes the params (or not) before one frame, then lets one more frame settle;
    // the bakes counted in each of the two frames.
    struct Step {
        const char* what;
        void (*edit)(StylizedSkyParams*, Camera*);
        u32 bakes_changing, bakes_settled;
    };
    const Step steps[] = {
        {"time and camera only", [](StylizedSkyParams*, Camera* c) { c->pos[0] += 500.0f, c->pos[1] += 20.0f; }, 0, 0},
        {"stars rotate",
         [](StylizedSkyParams* p, Camera*) { p->stars_rotation[1] = 0.3f, p->stars_rotation[3] = 0.95f; }, 0, 0},
        {"a wind change moves only the scroll", [](StylizedSkyParams* p, Camera*) { p->wind_speed = 30.0f; }, 0, 0},
        {"a colour beyond the tolerance", [](StylizedSkyParams* p, Camera*) { p->zenith[0] *= 1.5f; }, 1, 0},
        {"a colour within the tolerance bakes once settled",
         [](StylizedSkyParams* p, Camera*) { p->zenith[0] *= 1.01f; }, 0, 1},
        {"the sun beyond the angle", [](StylizedSkyParams* p, Camera*) { p->sun_dir[0] += 0.03f; }, 1, 0},
        {"the sun within the angle bakes once settled", [](StylizedSkyParams* p, Camera*) { p->sun_dir[0] += 0.004f; },
         0, 1},
        {"radiance scale is not compared", [](StylizedSkyParams* p, Camera*) { p->radiance_scale = 4.0f; }, 0, 0},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        StylizedSkyParams p = renderer_stylized_sky_params(&r);
        s.edit(&p, &camera);
        set(p);
        u32 before = ss->bake_count;
        frame();
        EXPECT_EQ(ss->bake_count - before, s.bakes_changing);
        before = ss->bake_count;
        frame();
        EXPECT_EQ(ss->bake_count - before, s.bakes_settled);
    }
    EXPECT_EQ(sky->intensity, 4.0f) << "a new radiance scale hands the last bake over again";
}

TEST_F(StylizedSkyTest, quality_sets_detail_and_size_and_old_cubes_outlive_the_change_by_two_frames) {
    add(nullptr);
    EXPECT_EQ(ss->detail, 3);
    EXPECT_EQ(ss->env_cube_size, 64);
    ASSERT_TRUE(frames_until([&] { return ss->last_baked && sky->built_source == ss->last_baked; }));
    GpuTexture first[2] = {ss->env_cubes[0], ss->env_cubes[1]};
    quality(RENDERER_QUALITY_HIGH);
    EXPECT_EQ(ss->detail, 5);
    EXPECT_EQ(ss->env_cube_size, 256);
    EXPECT_EQ(ss->old_cubes[0], first[0]);
    EXPECT_EQ(ss->old_cubes[1], first[1]);
    EXPECT_EQ(ss->last_baked, 0u);
    // The frame that bakes hands the new cube over and keeps the old pair; the next one (in which
    // the sky feature builds from the new cube first) lets it go.
    ASSERT_TRUE(frames_until([&] { return ss->last_baked != 0; }));
    GpuTextureInfo info = {};
    ASSERT_TRUE(gpu_get_texture_info(ss->last_baked, &info));
    EXPECT_EQ(info.width, 256u);
    EXPECT_EQ(ss->handed_cube, ss->last_baked);
    EXPECT_NE(ss->old_cubes[0], 0u);
    EXPECT_EQ(ss->old_countdown, 1u);
    frame();
    EXPECT_EQ(ss->old_cubes[0], 0u);
    EXPECT_EQ(ss->old_cubes[1], 0u);
    EXPECT_EQ(sky->built_source, ss->last_baked);
    // Same size, new detail: a forced bake and nothing set aside.
    u32 bakes = ss->bake_count;
    quality(RENDERER_QUALITY_ULTRA);
    EXPECT_EQ(ss->old_cubes[0], 0u);
    frame();
    EXPECT_EQ(ss->bake_count, bakes + 1);
}

using StylizedSkyDeathTest = StylizedSkyTest;

TEST_F(StylizedSkyDeathTest, a_quality_level_out_of_range_asserts) {
    add(nullptr);
    EXPECT_DEATH(quality(4), "assert triggered: stylized sky quality: level out of range");
}

TEST_F(StylizedSkyTest, the_sky_material_tests_the_far_plane_without_writing_depth) {
    add(nullptr);
    u64 m = renderer_stylized_sky_material(&r);
    ASSERT_NE(m, 0u);
    const RendererPipelineEntry* e = renderer_pipeline_entry(&r, renderer_get_material(&r, m)->pipeline_index);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->depth_test, 1u) << "the test renderer has no pre-pass";
    EXPECT_EQ(e->depth_write, 0u);
    EXPECT_EQ(e->depth_compare, (u32)GPU_COMPARE_GREATER_EQUAL);
    EXPECT_EQ(e->cull_mode, (u32)GPU_CULL_NONE);
    EXPECT_TRUE(renderer_test_wait_ready(e->pipeline));
    // A sample-count switch keeps a material for the new layout until it commits; a cancel drops it.
    RendererFeatureSlot* slot = renderer_feature_slot(&r, handle);
    EXPECT_EQ(slot->sample_count(&r, RENDERER_SAMPLE_COUNT_PREPARE, 1, slot->user), 1);
    EXPECT_EQ(ss->pending_material, m);
    EXPECT_EQ(slot->sample_count(&r, RENDERER_SAMPLE_COUNT_CANCEL, 1, slot->user), 1);
    EXPECT_EQ(ss->pending_material, 0u);
    slot->sample_count(&r, RENDERER_SAMPLE_COUNT_PREPARE, 1, slot->user);
    EXPECT_EQ(slot->sample_count(&r, RENDERER_SAMPLE_COUNT_COMMIT, 1, slot->user), 1);
    EXPECT_EQ(ss->pending_material, 0u);
    EXPECT_EQ(renderer_stylized_sky_material(&r), m);
    renderer_remove_feature(&r, handle);
    EXPECT_EQ(renderer_stylized_sky_material(&r), 0u);
    StylizedSkyParams d, got = renderer_stylized_sky_params(&r);
    stylized_sky_params_default(&d);
    EXPECT_EQ(memcmp(&d, &got, sizeof d), 0) << "the defaults without the feature";
}

TEST(StylizedSkyBlock, block_follows_the_params_and_places_the_field_around_the_sun_ray) {
    StylizedSkyState s = {};
    stylized_sky_params_default(&s.params);
    s.detail = 4;
    s.field_index = 17;
    s.params.sun_dir[0] = 0.0f, s.params.sun_dir[1] = 3.0f, s.params.sun_dir[2] = 4.0f;
    s.params.wind[0] = 3.0f, s.params.wind[1] = -4.0f;
    const f32 camera[3] = {100.0f, 200.0f, -50.0f};
    stylized_sky_update_block(&s, camera, 2.0f);
    const StylizedSky& b = s.sky;
    EXPECT_FLOAT_EQ(b.sun_dir[1], 0.6f);
    EXPECT_FLOAT_EQ(b.sun_dir[2], 0.8f);
    EXPECT_EQ(b.sun_dir[3], 14.0f);
    EXPECT_EQ(b.sun_color[3], 1.8f);
    EXPECT_EQ(b.glow_lobes[3], 0.99935f);
    EXPECT_EQ(b.cloud_lit[3], 0.99915f);
    EXPECT_EQ(b.zenith[3], 0.0f);
    EXPECT_FLOAT_EQ(b.wind[0], 0.6f);
    EXPECT_FLOAT_EQ(b.wind[1], -0.8f);
    EXPECT_FLOAT_EQ(b.scroll[0], 6.0f * 0.6f * 2.0f);
    EXPECT_FLOAT_EQ(b.scroll[1], 6.0f * -0.8f * 2.0f);
    EXPECT_EQ(b.scroll[2], 4.0f);
    EXPECT_EQ(b.scroll[3], 2.0f);
    EXPECT_EQ(b.camera[0], 100.0f);
    EXPECT_EQ(b.camera[3], 1.0f);
    EXPECT_EQ(b.field[0], 17);
    // The ray toward the sun meets 1800 m after (1800 - 200) / 0.6 along it.
    const f64 ti = (1.0 / 64) / 0.0004, to = 0.0625 / 0.0004, m = 1600.0 / 0.6;
    const f64 px = 100.0, pz = -50.0 + 0.8 * m;
    EXPECT_NEAR(b.field_inner[0], floor(px / ti - 128) * ti, 1e-2);
    EXPECT_NEAR(b.field_inner[1], floor(pz / ti - 128) * ti, 1e-2);
    EXPECT_FLOAT_EQ(b.field_inner[2], (f32)(1.0 / (256 * ti)));
    EXPECT_EQ(b.field_inner[3], 1.0f / 512.0f);
    EXPECT_NEAR(b.field_outer[1], floor(pz / to - 128) * to, 1e-2);
    EXPECT_EQ(b.field_outer[3], 0.0f);
    EXPECT_LE(b.field_inner[1], pz);
    EXPECT_GE(b.field_inner[1] + 256 * ti, pz);

    // A time going back scrolls nothing; a wind of length 0 neither, and has no direction.
    stylized_sky_update_block(&s, camera, 1.0f);
    EXPECT_FLOAT_EQ(s.sky.scroll[0], 7.2f);
    s.params.wind[0] = s.params.wind[1] = 0.0f;
    stylized_sky_update_block(&s, camera, 5.0f);
    EXPECT_FLOAT_EQ(s.sky.scroll[0], 7.2f);
    EXPECT_EQ(s.sky.wind[0], 0.0f);
    // A sun below the horizon takes the divisor 0.1; a zero sun has no direction.
    s.params.sun_dir[0] = 1.0f, s.params.sun_dir[1] = -0.2f, s.params.sun_dir[2] = 0.0f;
    stylized_sky_update_block(&s, camera, 5.0f);
    f64 sx = 1.0 / sqrt(1.04), below = 100.0 + sx * 1600.0 / 0.1;
    EXPECT_NEAR(s.sky.field_outer[0], floor(below / to - 128) * to, 0.05);
    s.params.sun_dir[0] = s.params.sun_dir[1] = 0.0f;
    stylized_sky_update_block(&s, camera, 5.0f);
    EXPECT_EQ(s.sky.sun_dir[0], 0.0f);
    EXPECT_EQ(s.sky.sun_dir[3], 14.0f);
}

TEST_F(StylizedSkyTest, bake_and_cloud_field_texels_match_the_sky_formula_evaluated_here) {
    // Clouds that cover about half the sky, a visible glow lobe, haze and a glow share below the
    // horizon, so that every term shows in some texel.
    StylizedSkyParams p = params_with([](StylizedSkyParams* q) {
        q->cumulus[0] = 0.55f, q->cumulus[1] = 0.001f;
        q->cirrus[0] = 0.6f;
        q->haze[3] = 0.3f;
        q->glow_w = 0.4f;
        q->sun_dir[0] = 0.8f, q->sun_dir[1] = 0.35f, q->sun_dir[2] = 0.2f;
        q->sun_dir_w = 4.0f;
    });
    add(&p);
    ASSERT_TRUE(frames_until([&] { return ss->last_baked != 0; }));
    const StylizedSky block = ss->sky;  // the block the bake read (scroll and detail included)
    const u32 n = (u32)ss->env_cube_size;
    u32 checked = 0, clouded = 0;
    for (u32 face = 0; face < 6; face++) {
        std::vector<u16> half(n * n * 4);
        ASSERT_NE(gpu_read_texture(ss->last_baked, 0, face, half.data(), (u32)half.size() * 2), 0u);
        for (u32 y = 1; y < n; y += 9)
            for (u32 x = 2; x < n; x += 9) {
                f32 d[3];
                ibl_cube_face_direction(face, x, y, n, d);
                f32 len = sqrtf(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
                for (f32& c : d) c /= len;
                f32 want[3];
                formula::environment(block, d, want);
                StylizedSky clear = block;
                clear.cumulus[0] = clear.cirrus[0] = 0.0f;
                f32 sky_only[3];
                formula::environment(clear, d, sky_only);
                clouded += fabsf(sky_only[2] - want[2]) > 0.02f;
                const u16* px = &half[(y * n + x) * 4];
                for (u32 c = 0; c < 3; c++)
                    EXPECT_NEAR(mesh_half_to_float(px[c]), want[c], 2e-3f + want[c] * 2e-3f)
                        << "face " << face << " texel " << x << "," << y << " channel " << c;
                checked++;
            }
    }
    EXPECT_GT(checked, 250u);
    EXPECT_GT(clouded, 10u) << "the clouds showed in the texels compared";

    // The cloud field of the last frame: both windows, texel centres at their world points.
    const StylizedSky now = ss->sky;
    std::vector<u16> field(STYLIZED_SKY_FIELD_WIDTH * STYLIZED_SKY_FIELD_HEIGHT * 4);
    ASSERT_NE(gpu_read_texture(ss->field_texture, 0, 0, field.data(), (u32)field.size() * 2), 0u);
    u32 covered = 0;
    for (u32 y = 3; y < STYLIZED_SKY_FIELD_HEIGHT; y += 37)
        for (u32 x = 5; x < STYLIZED_SKY_FIELD_WIDTH; x += 29) {
            bool outer = y >= STYLIZED_SKY_FIELD_WIDTH;
            f32 t = outer ? ss->field_to : ss->field_ti;
            const f32* origin = outer ? now.field_outer : now.field_inner;
            f32 wx = origin[0] + (x + 0.5f) * t, wz = origin[1] + ((outer ? y - 256 : y) + 0.5f) * t;
            const u16* px = &field[(y * STYLIZED_SKY_FIELD_WIDTH + x) * 4];
            f32 cu = formula::cumulus(now, wx, wz);
            covered += cu > 0.5f;
            EXPECT_NEAR(mesh_half_to_float(px[0]), cu, 2e-3f) << x << "," << y;
            EXPECT_NEAR(mesh_half_to_float(px[1]), formula::cirrus(now, wx, wz), 2e-3f) << x << "," << y;
        }
    EXPECT_GT(covered, 5u);
}
