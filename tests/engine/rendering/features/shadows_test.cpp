// The shadows feature on a whole renderer (lavapipe, validation on): quality levels and the
// cascades, cache, filter and atlas layout they give (each change republished and registered
// again), one cascade without a cache, the fit box, light parameters, frames fitted and applied
// through frame preparation with the static cache rebuilt then restored, the input block's filter
// mode and dither under a jitter source, fitting and applying without the provider path, the
// atlas pass helpers, and removal.
#include "engine/rendering/features/shadows.h"

#include <math.h>

#include "../instances_test_util.h"
#include "engine/rendering/renderer_commands.h"
#include "engine/rendering/renderer_frame.h"
#include "engine/rendering/renderer_quality.h"
#include "engine/rendering/renderer_settings.h"
#include "engine/rendering/renderer_shadow_pass.h"
#include "engine/rendering/renderer_uniforms.h"
#include "lib/checksum.h"

namespace {

// Fixture for the tests below: a renderer with the shadows feature on, plus shortcuts to its
// record `m`. Tests change settings through the renderer's calls or straight on the record, then
// compare the record with what `r->shadow` holds. `m` is looked up once, so it must not be read
// after the feature is removed.
struct ShadowsTest : InstancesFixture {
    RendererShadowDesc settings = {256, {}, 0, 0, {}, 0, 0, 0};  // four cascades of 256 texels
    ShadowMaps* m = nullptr;
    void SetUp() override {
        // Both fields are set before the base SetUp, and the record is looked up only after it.
        // `settings` is a member, so the pointer stays good for the whole test.
        shadows = 1;
        shadow_settings = &settings;
        InstancesFixture::SetUp();
        m = renderer_shadows_state(r);
        ASSERT_NE(m, nullptr);
    }
    // Finds an output of the feature by name. A missing slot and an unknown name both give 0, so a
    // caller has to know that the texture it compares with is not 0.
    GpuTexture published(const char* name) {
        RendererFeatureSlot* s = renderer_feature_slot(r, m->feature);
        for (u32 i = 0; s && i < s->output_count; i++)
            if (strcmp(s->outputs[i].name, name) == 0) return s->outputs[i].published;
        return 0;
    }
    // The renderer holds what the feature has: atlas, cache target, both outputs.
    void expect_registered(const char* what) {
        EXPECT_EQ(r->shadow->feature, m->feature) << what;
        EXPECT_EQ(r->shadow->provider.atlas, m->atlas) << what;
        EXPECT_EQ(r->shadow->provider.static_cache, m->static_cache) << what;
        GpuTexture depth = gpu_get_render_target_depth(m->atlas);
        // Checked before the two outputs: `published` gives 0 for a missing name, and two zeros
        // would compare equal.
        EXPECT_NE(depth, 0u) << what;
        EXPECT_EQ(published("qv_shadow"), depth) << what;
        EXPECT_EQ(published("qv_shadow_raw"), depth) << what;
    }
    // Replaces the renderer's directional lights with a single one. The last four values are
    // strength, depth bias, normal bias and source angle, in the order the light parameter test
    // reads them back; `casts` 0 gives a light without shadows.
    void light(f32 x, f32 y, f32 z, u32 casts = 1) {
        RendererDirectionalLight l = {{x, y, z}, {1, 1, 1}, 3.0f, casts, 1, 0, 0, 0};
        renderer_set_directional_lights(r, &l, 1);
    }
    // A perspective camera at (0, 3, 6) looking at the origin.
    void look() {
        CameraDesc d = {{0, 3, 6}, {0, 0, 0}, {}, 0, 60};
        camera_init(&cam, &d);
        // The planes are set after camera_init and before the matrices are computed from them. The
        // renderer gets a copy, so a later change to `cam` needs another assignment to reach it.
        cam.near_plane = 0.1f;
        cam.far_plane = 500.0f;
        camera_update_matrices(&cam, 64, 32);
        r->camera = cam;
    }
};

TEST_F(ShadowsTest, quality_levels_set_cascades_cache_filter_and_atlas_and_republish) {
    struct Row {
        u32 level, cascades, cached, filter, pcss_off, columns, rows;
    };
    // Masks hold one bit per cascade: 0x2 is cascade 1 alone, 0xE is cascades 1, 2 and 3, and
    // cascade 0 is cached at no level. Two cascades make a 2 x 1 atlas, four a 2 x 2. The order of
    // the levels makes the layout grow, stay and shrink, and LOW comes twice to show that nothing
    // is left over from the levels between.
    const Row rows[] = {
        {RENDERER_QUALITY_LOW, 2, 0x2, SHADOW_FILTER_HARD, 1, 2, 1},
        {RENDERER_QUALITY_HIGH, 4, 0xE, SHADOW_FILTER_HIGH, 0, 2, 2},
        {RENDERER_QUALITY_MEDIUM, 4, 0xE, SHADOW_FILTER_LOW, 0, 2, 2},
        {RENDERER_QUALITY_LOW, 2, 0x2, SHADOW_FILTER_HARD, 1, 2, 1},
        {RENDERER_QUALITY_ULTRA, 4, 0xE, SHADOW_FILTER_HIGH, 0, 2, 2},
    };
    for (const Row& row : rows) {
        renderer_quality_apply(r, (i32)row.level, 0);
        std::string what = "level " + std::to_string(row.level);
        EXPECT_EQ(shadow_effective_cascades(m), row.cascades) << what;
        EXPECT_EQ(m->cached_cascades, row.cached) << what;
        EXPECT_EQ(m->cache.enabled_mask, row.cached) << what;
        EXPECT_EQ(m->stable_mask, row.cached) << what << ": cached cascades are kept stable";
        EXPECT_EQ(renderer_shadows_filter(r), row.filter) << what;
        EXPECT_EQ(m->pcss_off, row.pcss_off) << what;
        EXPECT_EQ(m->atlas_columns, row.columns) << what;
        EXPECT_EQ(m->atlas_rows, row.rows) << what;
        EXPECT_NE(m->static_cache, 0u) << what;
        expect_registered(what.c_str());
    }
}

// Settings changed on the record take effect on a refresh that forces nothing: the atlas and the
// cache target stay when the layout does.
TEST_F(ShadowsTest, a_default_refresh_applies_record_settings_and_keeps_the_atlas_and_cache_target) {
    renderer_quality_apply(r, RENDERER_QUALITY_HIGH, 0);
    // The handles are kept so that a refresh which remakes either target shows up as a different
    // handle.
    const GpuRenderTarget atlas = m->atlas, cache = m->static_cache;
    ASSERT_NE(cache, 0u);
    shadows_refresh_default(r, m);
    EXPECT_EQ(m->atlas, atlas);
    EXPECT_EQ(m->static_cache, cache);
    // Written straight to the record, going from 0xE to 0x2. The refresh has to carry it into both
    // the cache's enabled mask and the stable mask; four cascades remain, so the 2 x 2 layout and
    // both targets do too.
    m->cached_cascades = 0x2;
    shadows_refresh_default(r, m);
    EXPECT_EQ(m->cache.enabled_mask, 0x2u);
    EXPECT_EQ(m->stable_mask, 0x2u);
    EXPECT_EQ(m->atlas, atlas);
    EXPECT_EQ(m->static_cache, cache);
    expect_registered("after the refresh");
}

TEST_F(ShadowsTest, one_cascade_in_use_caches_nothing_and_makes_no_cache_target) {
    const f32 grey[3] = {0.1f, 0.1f, 0.1f}, none[3] = {0, 0, 0};
    ASSERT_EQ(m->static_cache, 0u) << "no level is chosen before the first frame";
    // The scene asks for one cascade before the level is applied, and HIGH, which otherwise gives
    // four, must not override it. With a single cascade the first split is the whole shadow
    // distance, 80.
    renderer_shadows_apply_scene(r, grey, 1, none, 80.0f);
    renderer_quality_apply(r, RENDERER_QUALITY_HIGH, 0);
    EXPECT_EQ(shadow_effective_cascades(m), 1u);
    EXPECT_EQ(m->cached_cascades, 0u);
    EXPECT_EQ(m->static_cache, 0u);
    EXPECT_EQ(m->atlas_columns * m->atlas_rows, 1u);
    EXPECT_EQ(m->split_distance[0], 80.0f);
    expect_registered("one cascade");
}

TEST_F(ShadowsTest, a_fit_box_gives_one_cached_cascade_and_an_all_zero_or_nan_box_turns_it_off) {
    renderer_quality_apply(r, RENDERER_QUALITY_HIGH, 0);
    // The box is its minimum corner followed by its maximum: (-4, 0, -4) to (4, 2, 4). It replaces
    // the four cascades of HIGH with one tile, and here cascade 0 is the cached one, hence the
    // mask of 1.
    const f32 box[6] = {-4, 0, -4, 4, 2, 4};
    renderer_shadows_set_fit_bounds(r, box);
    f32 got[6];
    renderer_shadows_fit_bounds(r, got);
    EXPECT_EQ(memcmp(got, box, sizeof box), 0);
    EXPECT_EQ(m->atlas_columns * m->atlas_rows, 1u);
    EXPECT_EQ(m->cache.enabled_mask, 1u);
    EXPECT_EQ(m->stable_mask, 0u) << "a fixed box needs no anchors";
    expect_registered("fit box");
    GpuRenderTarget atlas = m->atlas;
    // Cleared by hand so that any invalidation caused by applying the same box again would show as
    // a set bit.
    m->cache.dirty_mask = 0;
    renderer_shadows_apply_fit_bounds(r, box);
    EXPECT_EQ(m->atlas, atlas) << "the same box again changes nothing";
    EXPECT_EQ(m->cache.dirty_mask, 0u);

    // The NaN box has zeros in between, so it is neither all zero nor a usable box. A NaN compares
    // false with every number, so it needs handling of its own.
    const f32 zero[6] = {}, nan_box[6] = {NAN, 0, 0, 0, 0, NAN};
    for (const f32* off : {zero, nan_box}) {
        // Each case starts with the box on again, otherwise the second would only turn off what
        // the first already had. Afterwards the four tiles and the 0xE mask of HIGH must be back.
        renderer_shadows_set_fit_bounds(r, box);
        renderer_shadows_apply_fit_bounds(r, off);
        EXPECT_EQ(m->fit_bounds_enabled, 0u);
        renderer_shadows_fit_bounds(r, got);
        // A bytewise compare: the stored bounds must be true zeros, with no NaN left behind for a
        // later reader.
        EXPECT_EQ(memcmp(got, zero, sizeof zero), 0);
        EXPECT_EQ(m->atlas_columns * m->atlas_rows, 4u);
        EXPECT_EQ(m->cache.enabled_mask, 0xEu);
        expect_registered("box off");
    }
}

TEST_F(ShadowsTest, light_parameters_keep_values_not_above_zero_and_the_angle_gives_the_light_size) {
    f32 strength = m->strength, normal = m->normal_bias;
    // Strength 0 and normal bias -1 are not above zero, so the old values stay; only the depth
    // bias of 0.1 is taken.
    EXPECT_EQ(renderer_shadows_set_light_params(r, 0.0f, 0.1f, -1.0f), m);
    EXPECT_EQ(m->strength, strength);
    EXPECT_EQ(m->depth_bias, 0.1f);
    EXPECT_EQ(m->normal_bias, normal);
    // The light size is the tangent of half the angle: 10 degrees gives tan(5) = 0.0874887 and
    // 0.53 gives tan(0.265) = 0.0046252. Zero, negative and infinite angles, and those of 180
    // degrees or more, give size 0.
    const struct {
        f32 degrees, size;
    } angles[] = {{0.53f, 0.0046252f}, {0.0f, 0.0f},   {-2.0f, 0.0f},   {10.0f, 0.0874887f},
                  {180.0f, 0.0f},      {400.0f, 0.0f}, {INFINITY, 0.0f}};
    for (auto a : angles) {
        renderer_shadows_set_source_angle(r, a.degrees);
        EXPECT_NEAR(m->light_size, a.size, 2e-7f) << a.degrees;
    }
    // The shadow light hands its own values over; a light that casts nothing does not.
    const RendererDirectionalLight lights[2] = {{{0, -1, 0}, {1, 1, 1}, 1.0f, 0, 0.9f, 0.9f, 0.9f, 5.0f},
                                                {{0, -1, 0}, {1, 1, 1}, 1.0f, 1, 0.5f, 0.2f, 0.3f, 0.53f}};
    renderer_set_directional_lights(r, lights, 2);
    EXPECT_EQ(m->strength, 0.5f);
    EXPECT_EQ(m->depth_bias, 0.2f);
    EXPECT_EQ(m->normal_bias, 0.3f);
    EXPECT_NEAR(m->light_size, 0.0046252f, 2e-7f);
    renderer_quality_apply(r, RENDERER_QUALITY_LOW, 0);
    EXPECT_EQ(renderer_shadows_light_size(m), 0.0f) << "PCSS is off at LOW";
    // Turning shadows off and on is checked in two steps: the switch changes the record, then
    // renderer_check_feature_pipelines runs before the active state is read.
    renderer_rperf(r, "shadows=0");
    EXPECT_EQ(m->enabled, 0u);
    renderer_check_feature_pipelines(r);
    EXPECT_FALSE(renderer_shadows_active(r)) << "the rperf toggle leaves the feature inactive";
    EXPECT_EQ(renderer_shadows_set_enabled(r, 1), m);
    renderer_check_feature_pipelines(r);
    EXPECT_TRUE(renderer_shadows_active(r));
}

TEST_F(ShadowsTest, frames_fit_through_preparation_rebuild_the_cache_then_restore_it) {
    renderer_quality_apply(r, RENDERER_QUALITY_HIGH, 0);
    renderer_check_feature_pipelines(r);
    ASSERT_TRUE(renderer_shadows_active(r));
    look();
    light(0.3f, -1.0f, -0.2f);
    u32 lanes = instances_test_lanes();
    prepare(lanes);
    // The setup is fetched once and read again after each later `prepare`, which updates it in
    // place.
    const ShadowFrameSetup* s = renderer_shadow_setup(r);
    ASSERT_EQ(s->cascade_count, 4u);
    EXPECT_EQ(s->tile_size, 256u);
    for (u32 i = 0; i < 4; i++) {
        // Cascade i sits in column i % 2 and row i / 2 of the 2 x 2 atlas, so cascade 3 starts at
        // (256, 256). The last two values are the depth range.
        const f32 vp[6] = {256.0f * (f32)(i % 2), 256.0f * (f32)(i / 2), 256, 256, 0, 1};
        EXPECT_EQ(memcmp(s->viewport[i], vp, sizeof vp), 0) << i;
        // World size of one shadow texel: a cascade is 2 * radius wide over 256 texels, so a
        // radius of 10 gives 20 / 256 = 0.078. Both biases grow with it and with the filter
        // radius, which is why they differ from cascade to cascade.
        f32 texel = 2.0f * s->radius[i] / 256.0f;
        EXPECT_FLOAT_EQ(s->bias[i][0], texel * m->depth_bias * m->filter_radius_texels) << i;
        EXPECT_FLOAT_EQ(s->bias[i][1], texel * m->normal_bias * m->filter_radius_texels) << i;
        EXPECT_EQ(memcmp(s->view_proj[i], m->input.shadow_view_proj[i], 64), 0) << "applied as fitted";
        EXPECT_FLOAT_EQ(m->pcss_cascade[i][0], 2.0f * s->radius[i]);
        EXPECT_FLOAT_EQ(m->pcss_cascade[i][1], 8.0f * s->radius[i]);
    }
    EXPECT_EQ(m->input.cascade_count, 4);
    EXPECT_EQ(s->rebuilt_mask, 0xEu) << "an empty cache renders every cached cascade";
    EXPECT_EQ(s->cached_mask, 0u);
    EXPECT_EQ(m->cache.valid_mask, 0xEu);

    prepare(lanes);
    EXPECT_EQ(s->rebuilt_mask, 0u) << "a still camera keeps every key";
    EXPECT_EQ(s->cached_mask, 0xEu);

    // A static caster placed in the scene dirties the cascades it touches; one is rebuilt a frame.
    u64 sub = box(-0.5f, 0.5f);
    MaterialHandle mat = material("shadows_static", 0);
    u64 h = place(sub, mat, 0, 0.5f, 0);
    renderer_submesh_instance_set_cast_shadows(r, h, 1);
    renderer_submesh_instance_set_static_shadow(r, h, 1);
    prepare(lanes);
    u32 dirty = s->rebuilt_mask;
    EXPECT_EQ(__builtin_popcount(dirty), 1) << "budget of one";
    // Cascades still waiting for their turn are restored from the old cache in the meantime; only
    // the one being rebuilt leaves the cached mask.
    EXPECT_EQ(s->cached_mask, 0xEu & ~dirty);
    // The caster can dirty at most the three cached cascades. One was rebuilt above and two frames
    // cover the rest, so the last of these three must find nothing to do.
    prepare(lanes);
    prepare(lanes);
    prepare(lanes);
    EXPECT_EQ(s->rebuilt_mask, 0u);
    EXPECT_EQ(m->cache.dirty_mask & m->cache.valid_mask, 0u);

    light(0, 0, 0, 0);
    prepare(lanes);
    EXPECT_EQ(s->cascade_count, 0u);
    EXPECT_EQ(m->input.cascade_count, 0) << "no light: lit shaders see no cascades";
}

// A new tile size remakes the cache target empty: no cascade may be restored from it, and none may
// keep the resolution it had in the old tiles.
TEST_F(ShadowsTest, a_tile_resize_rebuilds_every_cached_cascade_in_the_new_tiles) {
    renderer_quality_apply(r, RENDERER_QUALITY_HIGH, 0);
    renderer_check_feature_pipelines(r);
    look();
    light(0.3f, -1.0f, -0.2f);
    u32 lanes = instances_test_lanes();
    // Two frames: the first fills the empty cache, the second restores from it. Without the
    // second, the cached mask would still be 0 before the resize.
    prepare(lanes);
    prepare(lanes);
    const ShadowFrameSetup* s = renderer_shadow_setup(r);
    ASSERT_EQ(s->cached_mask, 0xEu) << "a full cache before the resize";
    renderer_shadows_set_tile_size(r, 128);
    ASSERT_EQ(m->tile_size, 128u);
    prepare(lanes);
    ASSERT_EQ(s->cascade_count, 4u);
    EXPECT_EQ(s->rebuilt_mask, 0xEu) << "the new cache target holds nothing";
    EXPECT_EQ(s->cached_mask, 0u);
    for (u32 i = 0; i < 4; i++) {
        const f32 vp[6] = {128.0f * (f32)(i % 2), 128.0f * (f32)(i / 2), 128, 128, 0, 1};
        EXPECT_EQ(memcmp(s->viewport[i], vp, sizeof vp), 0) << "cascade " << i << " inside its own tile";
        EXPECT_EQ(s->resolution[i], 128u) << i;
        // The scale is one tile's share of the atlas width, 1 of 2 columns, so it is 0.5 at any
        // tile size.
        EXPECT_FLOAT_EQ(m->input.cascade_atlas_mul_add[i][0], 0.5f) << i;
    }
}

// A rebuild whose static casters could not be drawn (the caster pipeline still compiling) leaves
// those cascades to be rebuilt again, not restored empty from then on.
TEST_F(ShadowsTest, a_rebuild_drawn_without_its_casters_is_rebuilt_once_they_can_draw) {
    renderer_quality_apply(r, RENDERER_QUALITY_HIGH, 0);
    renderer_check_feature_pipelines(r);
    look();
    light(0.3f, -1.0f, -0.2f);
    u64 h = place(box(-0.5f, 0.5f), material("shadows_compiling", 0), 0, 0.5f, 0);
    renderer_submesh_instance_set_cast_shadows(r, h, 1);
    renderer_submesh_instance_set_static_shadow(r, h, 1);
    renderer_submesh_instance_set_shadow_when_hidden(r, h, 1);
    renderer_set_submesh_instance_visible(r, h, 0);  // a caster only: the view draws nothing
    GpuPipelineDesc d;
    ASSERT_TRUE(renderer_builtin_pipeline_desc("standard_shadow", &d));
    d.compile_async = 1;
    // With compiles held, the asynchronous pipeline gets a valid handle but stays unready, so the
    // frame below rebuilds the cache while the caster cannot be drawn.
    gpu_hold_pipeline_compiles(true);
    GpuPipeline compiling = gpu_make_pipeline(&d);
    ASSERT_NE(compiling, 0u);
    r->shadow->caster_pipeline = compiling;
    run_frames(1);
    const ShadowFrameSetup* s = renderer_shadow_setup(r);
    EXPECT_EQ(s->rebuilt_mask, 0xEu) << "the first frame rebuilds every cached cascade";
    gpu_hold_pipeline_compiles(false);
    ASSERT_TRUE(renderer_test_wait_ready(compiling));
    // The test owns this pipeline and destroys it once it is ready. The field must be zeroed with
    // it, or the next frame would draw with a destroyed handle.
    gpu_destroy_pipeline(compiling);
    r->shadow->caster_pipeline = 0;  // the shadow phase makes its own again
    // The masks of several frames are joined because one frame rebuilds only one cascade. Three
    // cascades need three frames; the fourth is spare.
    u32 rebuilt = 0;
    for (u32 i = 0; i < 4; i++) {
        run_frames(1);
        rebuilt |= s->rebuilt_mask;
    }
    EXPECT_EQ(rebuilt, 0xEu) << "one cascade a frame, every one the caster was missing from";
    EXPECT_EQ(m->cache.dirty_mask & m->cache.valid_mask, 0u);
}

// The fit box's PCSS margin is the box's depth along the light: the light's direction may come at
// any length (powers of two keep its unit direction bit for bit), and the cascade stays the same.
TEST_F(ShadowsTest, the_fit_box_margin_is_the_same_for_any_length_of_the_light_direction) {
    const f32 fit[6] = {-3, -1, -3, 3, 3, 3};
    renderer_shadows_apply_fit_bounds(r, fit);
    renderer_shadows_set_source_angle(r, 5.0f);
    // Guards the test itself: with a light size of 0 PCSS would be off, and the comparison would
    // say nothing about its margin.
    ASSERT_GT(renderer_shadows_light_size(m), 0.0f);
    look();
    f32 unit[16] = {}, unit_radius = 0.0f;
    for (f32 scale : {1.0f, 8.0f, 0.125f}) {
        RendererLightRecord sun = {{0.3f * scale, -1.0f * scale, 0.2f * scale}, 1.0f, {1, 1, 1}, 1.0f};
        shadow_fit_and_apply(m, &sun, &cam, 1);
        ASSERT_EQ(m->input.cascade_count, 1) << scale;
        // Scale 1 comes first in the list and stores the reference matrix and radius; the other
        // scales are compared with it bit for bit.
        if (scale == 1.0f) {
            memcpy(unit, m->input.shadow_view_proj[0], sizeof unit);
            unit_radius = m->radius[0];
            continue;
        }
        EXPECT_EQ(m->radius[0], unit_radius) << scale;
        EXPECT_EQ(memcmp(m->input.shadow_view_proj[0], unit, sizeof unit), 0) << scale;
    }
}

// A jitter source with a fixed offset in pixels, so the dither expected below is the same in every
// frame. The output before it is left as given.
void shadows_test_jitter(RendererState*, void*, f32*, f32 out_pixels[2]) {
    out_pixels[0] = 0.25f;
    out_pixels[1] = -0.1f;
}

TEST_F(ShadowsTest, the_input_block_takes_its_filter_mode_and_dither_from_the_jitter_source) {
    renderer_quality_apply(r, RENDERER_QUALITY_HIGH, 0);
    look();
    light(0.3f, -1.0f, -0.2f);
    // Without jitter, HARD gives mode 0, LOW and DEFAULT give 1, and HIGH gives 2. A jitter source
    // lifts HARD to mode 1, leaves the other modes alone and turns the dither on for all of them.
    const struct {
        u32 jitter, filter;
        i32 mode;
        f32 dither;
    } rows[] = {
        {0, SHADOW_FILTER_HARD, 0, 0.0f},     {1, SHADOW_FILTER_HARD, 1, 1.75f},   {0, SHADOW_FILTER_LOW, 1, 0.0f},
        {1, SHADOW_FILTER_LOW, 1, 1.75f},     {0, SHADOW_FILTER_HIGH, 2, 0.0f},    {1, SHADOW_FILTER_HIGH, 2, 1.75f},
        {1, SHADOW_FILTER_DEFAULT, 1, 1.75f}, {0, SHADOW_FILTER_DEFAULT, 1, 0.0f},
    };
    for (const auto& row : rows) {
        // The source is set again for each row, and nullptr takes it away, so no row inherits the
        // jitter of the one before. A frame has to run before the uniform block is read.
        renderer_set_jitter_source(r, m->feature, row.jitter ? shadows_test_jitter : nullptr, nullptr);
        renderer_shadows_set_filter(r, row.filter);
        run_frames(1);
        const auto* in = (const ShadowInputBlock*)renderer_named_uniform_data(r, fnv1a32_cstr("_QvShadowInput"),
                                                                              sizeof(ShadowInputBlock));
        ASSERT_NE(in, nullptr);
        EXPECT_EQ(in->shadow_filter, row.mode) << "filter " << row.filter << " jitter " << row.jitter;
        EXPECT_FLOAT_EQ(in->cascade_dither, row.dither) << "filter " << row.filter << " jitter " << row.jitter;
        EXPECT_EQ(memcmp(in, shadow_input_block(m), sizeof *in), 0) << "the block set is the record's";
    }
}

TEST_F(ShadowsTest, fitting_and_applying_directly_matches_the_provider_path_for_the_count_asked) {
    renderer_quality_apply(r, RENDERER_QUALITY_HIGH, 0);
    renderer_check_feature_pipelines(r);
    look();
    light(0.3f, -1.0f, -0.2f);
    prepare(instances_test_lanes());
    ASSERT_EQ(m->input.cascade_count, 4);
    // A copy, since the direct calls below write to the same input block. The matrices are then
    // zeroed so that a fit which wrote nothing could not pass on the old values.
    ShadowInputBlock through_provider = m->input;
    const RendererLightRecord* sun = renderer_directional_light(r, 0);
    ASSERT_NE(sun, nullptr);
    memset(m->input.shadow_view_proj, 0, sizeof m->input.shadow_view_proj);
    shadow_fit_and_apply(m, sun, &cam, 4);
    EXPECT_EQ(m->input.cascade_count, 4);
    EXPECT_EQ(
        memcmp(m->input.shadow_view_proj, through_provider.shadow_view_proj, sizeof through_provider.shadow_view_proj),
        0);
    EXPECT_EQ(memcmp(m->input.cascade_splits, through_provider.cascade_splits, sizeof through_provider.cascade_splits),
              0);
    // Asking for fewer cascades must not change the first ones: two matrices of 64 bytes are
    // compared. The scale of cascade 2, filled by the fit for four, must go back to 0.
    shadow_fit_and_apply(m, sun, &cam, 2);
    EXPECT_EQ(m->input.cascade_count, 2);
    EXPECT_EQ(memcmp(m->input.shadow_view_proj, through_provider.shadow_view_proj, 2 * 64), 0) << "the first two";
    EXPECT_EQ(m->input.cascade_atlas_mul_add[2][0], 0.0f) << "past the count";
    shadow_fit_and_apply(m, nullptr, &cam, 4);
    EXPECT_EQ(m->input.cascade_count, 0) << "no light: no cascades";
}

TEST_F(ShadowsTest, atlas_passes_clear_the_atlas_or_draw_into_one_cascade_tile) {
    renderer_quality_apply(r, RENDERER_QUALITY_HIGH, 0);  // four cascades: a 2 x 2 atlas
    ASSERT_EQ(m->atlas_columns * m->atlas_rows, 4u);
    const u32 side = 2 * settings.tile_size, tile = settings.tile_size;
    ShadowFrameSetup none = {};
    // An empty setup has no views to clear, so the call is used only to have the clear pipeline
    // created; the tile draws below need it ready.
    renderer_clear_shadow_views(r, m->atlas, &none, 0);  // makes the built-in clear, draws nothing
    ASSERT_TRUE(renderer_test_wait_ready(r->shadow->clear_pipeline));
    EXPECT_EQ(shadow_atlas_depth(m), renderer_shadows_atlas_texture(r));
    auto depth = [&] {
        std::vector<f32> out(side * side);
        // Reads the atlas back as floats for either depth format. A 16-bit texel of 0 or 65535
        // becomes exactly 0.0 or 1.0, so the checks can compare without a tolerance.
        if (m->depth_format == GPU_DEPTH_FORMAT_D16_UNORM) {
            std::vector<u16> texels(side * side);
            EXPECT_NE(gpu_read_texture(shadow_atlas_depth(m), 0, 0, texels.data(), side * side * 2), 0u);
            for (u32 i = 0; i < side * side; i++) out[i] = (f32)texels[i] / 65535.0f;
        } else {
            EXPECT_NE(gpu_read_texture(shadow_atlas_depth(m), 0, 0, out.data(), side * side * 4), 0u);
        }
        return out;
    };
    // A frame that fills the atlas at depth 1, then runs `pass` on it.
    auto frame = [&](auto pass) {
        gpu_begin_frame();
        GpuPassDesc fill = {};
        fill.render_target = m->atlas;
        fill.clear_depth = 1.0f;
        gpu_begin_pass(&fill);
        gpu_end_pass();
        pass();
        gpu_end_frame();
        gpu_wait_idle();
        return depth();
    };
    auto count = [&](const std::vector<f32>& d, f32 value) {
        u32 n = 0;
        for (f32 v : d) n += v == value;
        return n;
    };
    // No frame was fitted in this test, so the count is set by hand before tiles are asked for.
    m->input.cascade_count = 4;
    for (u32 k = 0; k < 4; k++) {
        std::vector<f32> d = frame([&] {
            // A failed assertion here leaves only the lambda, not the test; the frame is still
            // ended and the texel check below runs.
            ASSERT_EQ(shadow_atlas_begin_cascade(m, k), 1u);
            gpu_apply_pipeline(r->shadow->clear_pipeline);
            GpuBindings b = {};
            gpu_apply_bindings(&b);
            gpu_draw(3, 1);
            gpu_end_pass();
        });
        u32 wrong = 0;
        for (u32 y = 0; y < side; y++)
            for (u32 x = 0; x < side; x++) {
                // With 256-texel tiles, cascade 3 owns the texels where x / 256 and y / 256 are
                // both 1. Checking all the others as well shows that the draw stays inside its
                // viewport.
                bool in_tile = x / tile == k % 2 && y / tile == k / 2;
                wrong += d[y * side + x] != (in_tile ? 0.0f : 1.0f);
            }
        EXPECT_EQ(wrong, 0u) << "cascade " << k << ": its tile emptied, the others kept";
    }
    // shadow_atlas_clear opens and closes its own pass, while shadow_atlas_begin_all below leaves
    // the pass open for the caller to end.
    std::vector<f32> d = frame([&] { ASSERT_EQ(shadow_atlas_clear(m), 1u); });
    EXPECT_EQ(count(d, 0.0f), side * side) << "cleared";
    d = frame([&] {
        ASSERT_EQ(shadow_atlas_begin_all(m), 1u);
        gpu_end_pass();
    });
    EXPECT_EQ(count(d, 0.0f), side * side) << "begin_all starts from an empty atlas";
    // Called outside a frame, so an index past the last tile must be refused before any pass is
    // begun.
    EXPECT_EQ(shadow_atlas_begin_cascade(m, 4), 0u) << "no fifth tile";
}

TEST_F(ShadowsTest, removing_the_feature_forgets_the_provider_and_its_static_hook) {
    renderer_quality_apply(r, RENDERER_QUALITY_HIGH, 0);
    look();
    light(0, -1, 0);
    u64 sub = box(-0.5f, 0.5f);
    u64 h = place(sub, material("shadows_gone", 0), 0, 0.5f, 0);
    renderer_submesh_instance_set_cast_shadows(r, h, 1);
    // Makes the caster static, so that changing it after the removal exercises the hook that
    // reported to the record.
    renderer_submesh_instance_set_static_shadow(r, h, 1);
    renderer_check_feature_pipelines(r);
    prepare(instances_test_lanes());
    ASSERT_EQ(renderer_shadow_setup(r)->cascade_count, 4u);
    // The last use of `m`. From here on the checks go through the renderer, whose provider and
    // setup must be empty.
    renderer_remove_feature(r, m->feature);
    EXPECT_EQ(renderer_shadows_state(r), nullptr);
    EXPECT_EQ(r->shadow->feature, 0u);
    EXPECT_EQ(r->shadow->provider.fit, nullptr);
    EXPECT_EQ(renderer_shadow_setup(r)->cascade_count, 0u);
    // The record is gone: a static caster that moves must not reach it.
    renderer_submesh_instance_set_static_shadow(r, h, 0);
    prepare(instances_test_lanes());
    EXPECT_EQ(renderer_shadow_setup(r)->cascade_count, 0u);
    // Without a record the getters still answer: a D16 depth format, and 0 for the tile size and
    // the atlas texture.
    EXPECT_EQ(renderer_shadows_depth_format(r), (u32)GPU_DEPTH_FORMAT_D16_UNORM);
    EXPECT_EQ(renderer_shadows_tile_size(r), 0u);
    EXPECT_EQ(renderer_shadows_atlas_texture(r), 0u);
}

}  // namespace
