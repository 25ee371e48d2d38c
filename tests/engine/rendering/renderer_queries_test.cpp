// Renderer queries: exposure of EV100 values and of a new renderer, the mirrored-scale test, and
// the packed instance transform read back as the shaders read it.
#include "engine/rendering/renderer_queries.h"

#include <float.h>
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <array>
#include <vector>

#include "compute_test_util.h"
#include "engine/gpu/gpu_test_thread.h"
#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_instances.h"
#include "engine/rendering/renderer_pipeline.h"
#include "engine/rendering/renderer_prepare.h"
#include "engine/rendering/renderer_settings.h"
#include "engine/rendering/renderer_shadows.h"
#include "instances_test_util.h"
#include "support/test_xorshift.h"

namespace {

TEST(RendererQueries, exposure_is_one_over_1_2_times_two_to_the_ev100) {
    struct Case {
        f32 ev100, expect;
    } cases[] = {{0, 0.8333333f}, {1, 0.41666666f}, {15, 0.8333333f / 32768.0f}, {-2, 3.3333333f}};
    for (const Case& c : cases) EXPECT_FLOAT_EQ(exposure_from_ev100(c.ev100), c.expect) << c.ev100;
    // A light of intensity 3 at EV100 1 draws its sun disk at 1.25.
    EXPECT_FLOAT_EQ(3.0f * exposure_from_ev100(1.0f), 1.25f);
    RendererState* r = renderer_state_create(QV_MB(1));
    renderer_settings_init(r);
    EXPECT_FLOAT_EQ(renderer_exposure(r), exposure_from_ev100(15.0f));  // 15 until set
    r->exposure_ev100 = 0.0f;
    EXPECT_FLOAT_EQ(renderer_exposure(r), 0.8333333f);
    EXPECT_EQ(renderer_pipeline_bit(r), 1u);
    Arena* arena = r->arena;
    arena_destroy(arena);
}

// An EV100 far outside any scene keeps the multiplier finite (the largest f32 stands in for an
// overflow), and the ratio of two exposures a history is rescaled by stays finite and defined.
TEST(RendererQueries, extreme_ev100_and_exposure_swings_stay_finite) {
    const f32 ev100s[] = {-127.0f, -128.5f, -129.0f, -200.0f, -1e30f, 127.0f, 200.0f};
    for (f32 ev : ev100s) {
        const f32 e = exposure_from_ev100(ev);
        EXPECT_TRUE(isfinite(e) && e >= 0.0f) << ev << " gives " << e;
    }
    EXPECT_EQ(exposure_from_ev100(-200.0f), FLT_MAX);
    struct Case {
        f32 current, previous, expect;
    } cases[] = {
        {3.0f, 2.0f, 1.5f},                               // an ordinary swing
        {3.0f, 0.0f, 1.0f},                               // nothing saved yet
        {FLT_MAX, exposure_from_ev100(126.0f), FLT_MAX},  // from near black to the brightest
        {exposure_from_ev100(-200.0f), FLT_MAX, 1.0f},    // both at the top
        {INFINITY, INFINITY, 1.0f},                       // a caller's infinities
        {exposure_from_ev100(200.0f), exposure_from_ev100(-200.0f), 0.0f},
    };
    for (const Case& c : cases)
        EXPECT_EQ(exposure_ratio(c.current, c.previous), c.expect) << c.current << " / " << c.previous;
}

// The resolved size follows the display on the temporal-upscaling path, the render size elsewhere;
// the frame pipeline query answers its key and zeros.
TEST(RendererQueries, resolve_size_render_path_and_the_pipeline_query) {
    RendererState* r = renderer_state_create(QV_MB(1));
    renderer_settings_init(r);
    r->display_width = 1280;
    r->display_height = 720;
    r->pixel_ratio = 1.5f;
    r->render_width = 640;
    r->render_height = 360;
    struct Case {
        u32 mode, width, height;
    } cases[] = {{QV_RENDERER_MODE_TAAU, 1920, 1080}, {QV_RENDERER_MODE_FORWARD, 640, 360},
                 {QV_RENDERER_MODE_GBUFFER, 640, 360}};
    for (const Case& c : cases) {
        r->render_mode = c.mode;
        u32 w = 0, h = 0;
        renderer_resolve_size(r, &w, &h);
        EXPECT_EQ(w, c.width) << c.mode;
        EXPECT_EQ(h, c.height) << c.mode;
        EXPECT_EQ(renderer_render_path(r), (i32)c.mode);
        renderer_resolve_size(r, nullptr, &h);  // either output may be left out
        EXPECT_EQ(h, c.height);
    }
    u32 out[RENDERER_PIPELINE_QUERY_WORDS];
    memset(out, 0xAB, sizeof out);
    renderer_frame_pipeline_query(r, 0x5157u, out);
    EXPECT_EQ(out[0], 0x5157u);
    for (u32 i = 1; i < RENDERER_PIPELINE_QUERY_WORDS; i++) EXPECT_EQ(out[i], 0u) << i;
    Arena* arena = r->arena;
    arena_destroy(arena);
}

// The configuration queries read the state in force, or the one a sample-count switch prepares.
TEST(RendererQueries, configuration_in_force_and_while_a_switch_is_prepared) {
    RendererState* r = renderer_state_create(QV_MB(1));
    renderer_settings_init(r);
    struct Mode {
        u32 mode;
        bool taau;
        u32 samples;  // no device: the device mask is bit 0 only
    } modes[] = {{QV_RENDERER_MODE_FORWARD, false, 1}, {QV_RENDERER_MODE_GBUFFER, false, 1},
                 {QV_RENDERER_MODE_TAAU, true, 1}};
    for (const Mode& m : modes) {
        r->render_mode = m.mode;
        EXPECT_EQ(renderer_uses_taau(r), m.taau) << m.mode;
        EXPECT_EQ(renderer_supported_sample_counts(r), m.samples) << m.mode;
    }
    r->desc.upscale = 1;
    r->upscale_mode = 3;
    EXPECT_TRUE(renderer_temporal_upscale_enabled(r));
    EXPECT_EQ(renderer_upscale_mode(r), 3u);
    EXPECT_FALSE(renderer_has_jitter_source(r));
    r->committed_depth_prepass = 1;
    r->committed_depth_primed = 0;
    r->pending_config = {4, 0, 1, 0};
    EXPECT_EQ(renderer_effective_depth_prepass(r), 1u);
    EXPECT_EQ(renderer_effective_prepass_variant(r), 0u);
    r->switch_preparing = 1;
    EXPECT_EQ(renderer_effective_depth_prepass(r), 0u);
    EXPECT_EQ(renderer_effective_prepass_variant(r), 1u);
    // Bone halves alternate by frame parity only with a double-buffered palette.
    struct Half {
        u64 frame;
        u32 half, current, previous;
    } halves[] = {{6, 1000, 0, 1000}, {7, 1000, 1000, 0}, {7, 0, 0, 0}};
    for (const Half& h : halves) {
        r->frame_counter = h.frame;
        r->transform_half = h.half;
        EXPECT_EQ(renderer_bone_half_current(r), h.current) << h.frame << " " << h.half;
        EXPECT_EQ(renderer_bone_half_previous(r), h.previous) << h.frame << " " << h.half;
    }
    // No blend-shape system yet: the neutral buffer at half 0.
    r->neutral_storage = 0x1234;
    EXPECT_EQ(renderer_blendshape_weights_buffer(r), 0x1234u);
    EXPECT_EQ(renderer_blendshape_half_current(r), 0u);
    EXPECT_EQ(renderer_blendshape_half_previous(r), 0u);
    EXPECT_EQ(renderer_null_query(), 0u);
    Arena* arena = r->arena;
    arena_destroy(arena);
}

TEST(RendererQueries, texture_kinds_map_to_dimensions_and_pass_through_1_to_4) {
    const u32 dimension[] = {0, 3, 1, 2, 0, 0, 0};
    const u32 passthrough[] = {0, 1, 2, 3, 4, 0, 0};
    const u32 kinds[] = {0, 1, 2, 3, 4, 5, 0xFFFFFFFFu};
    for (u32 i = 0; i < 7; i++) {
        EXPECT_EQ(renderer_texture_dimension_of_kind(kinds[i]), dimension[i]) << kinds[i];
        EXPECT_EQ(renderer_kind_passthrough(kinds[i]), passthrough[i]) << kinds[i];
    }
    RendererPassLayout layout = {};
    layout.color_count = 1;
    layout.sample_count = 4;
    EXPECT_EQ(renderer_layout_hash_kind4(&layout), renderer_pass_layout_hash(&layout, 4));
    EXPECT_NE(renderer_layout_hash_kind4(&layout), renderer_pass_layout_hash(&layout, 1));
}

TEST(RendererQueries, mirrored_scales_have_an_odd_number_of_negative_axes) {
    struct Case {
        f32 s[3];
        bool mirrored;
    } cases[] = {
        {{1, 1, 1}, false},   {{-1, -1, 1}, false}, {{-1, 1, 1}, true},
        {{-1, -1, -1}, true}, {{0, -1, 1}, false},  {{NAN, 1, 1}, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(scale_is_mirrored(c.s), c.mirrored) << c.s[0] << " " << c.s[1] << " " << c.s[2];
}

TEST(RendererQueries, packed_transforms_read_back_within_their_precision) {
    const f32 h = sqrtf(0.5f);
    struct Case {
        const char* what;
        RendererTransform t;
    } cases[] = {
        {"identity", {{0, 0, 0}, {0, 0, 0, 1}, {1, 1, 1}}},
        {"90 degrees about z, far away", {{1e5f, -3.25f, 7}, {0, 0, h, h}, {2, 0.5f, 3}}},
        {"negative w flips to the same rotation", {{1, 2, 3}, {0.5f, -0.5f, 0.5f, -0.5f}, {1, 1, 1}}},
        {"mirrored scale", {{0, 1, 0}, {0.1825742f, 0.3651484f, 0.5477226f, 0.7302967f}, {-1, 1, 1}}},
    };
    for (const Case& c : cases) {
        u32 words[6];
        renderer_pack_transform(&c.t, words);
        f32 p[3], q[4], s[3];
        instance_transform_unpack(words, p, q, s);
        f32 sign = c.t.rotation[3] < 0.0f ? -1.0f : 1.0f;
        for (u32 i = 0; i < 3; i++) {
            EXPECT_EQ(p[i], c.t.position[i]) << c.what;  // positions travel as bits
            EXPECT_NEAR(q[i], sign * c.t.rotation[i], 0.5f / 32767.0f) << c.what;
            EXPECT_NEAR(s[i], c.t.scale[i], fabsf(c.t.scale[i]) / 1024.0f) << c.what;
        }
        EXPECT_GE(q[3], 0.0f) << c.what;
        EXPECT_NEAR(q[3], sign * c.t.rotation[3], 2e-4f) << c.what;
        // The batch packer given the non-negative rotation writes the same words.
        f32 xyz[3] = {sign * c.t.rotation[0], sign * c.t.rotation[1], sign * c.t.rotation[2]};
        u32 batch[6];
        renderer_transform_pack(batch, c.t.position, xyz, c.t.scale);
        for (u32 i = 0; i < 6; i++) EXPECT_EQ(batch[i], words[i]) << c.what << " word " << i;
    }
}

// The shaders' decode on lavapipe against the CPU unpack, bit for bit: seeded transforms (any
// rotation, negative w, mirrored, tiny and huge scales, snorm extremes) and hand-made words.
struct RendererTransformDecodeTest : GpuValidatedDeviceTest {};

TEST_F(RendererTransformDecodeTest, the_shader_decode_equals_the_cpu_unpack_bit_for_bit) {
    std::vector<std::array<u32, 6>> packed;
    TestXorshift next = {0x9E3779B97F4A7C15ull};
    auto unit = [&]() { return (f32)(next() % 2000001) / 1000000.0f - 1.0f; };
    const f32 scales[] = {1.0f, -1.0f, 0.5f, 3.75f, 1e-5f, 7e4f, -2.0f, 65504.0f};
    for (u32 i = 0; i < 500; i++) {
        RendererTransform t = {{unit() * 1e4f, unit(), unit() * 0.01f}, {unit(), unit(), unit(), unit()}, {}};
        for (u32 a = 0; a < 3; a++) t.scale[a] = scales[next() % 8] * (1.0f + 0.5f * unit());
        renderer_normalise_rotation(t.rotation);
        std::array<u32, 6> w;
        renderer_pack_transform(&t, w.data());
        packed.push_back(w);
    }
    // Words a packer never writes still decode alike: the snorm ends, an over-long xyz, half NaN.
    packed.push_back({0, 0, 0, 0x80008000u, 0x8000FC00u, 0x7E007C00u});
    packed.push_back({0x7F800000u, 0xFF800000u, 0x7FC00000u, 0x7FFF7FFFu, 0x7FFF0001u, 0x00010400u});
    const u32 count = (u32)packed.size();
    std::vector<u32> words((size_t)count * 16, 0);
    for (u32 i = 0; i < count; i++) memcpy(&words[(size_t)i * 16], packed[i].data(), 24);
    GpuBuffer buffer = test_storage_buffer(words.data(), (u32)words.size() * 4, "transform decode records");
    ASSERT_NE(buffer, 0u);
    std::vector<u32> back(words.size());
    ASSERT_TRUE(test_compute_run("test_transform_decode", {buffer}, &count, 4, (count + 63) / 64, buffer, back.data(),
                                 (u32)back.size() * 4));
    for (u32 i = 0; i < count; i++) {
        f32 cpu[10];
        instance_transform_unpack(packed[i].data(), cpu, cpu + 3, cpu + 7);
        for (u32 k = 0; k < 10; k++) {
            u32 want;
            memcpy(&want, &cpu[k], 4);
            // NaNs may differ in payload; any NaN equals any NaN.
            if (cpu[k] != cpu[k]) {
                f32 got;
                memcpy(&got, &back[(size_t)i * 16 + 6 + k], 4);
                EXPECT_NE(got, got) << "record " << i << " value " << k;
                continue;
            }
            ASSERT_EQ(back[(size_t)i * 16 + 6 + k], want) << "record " << i << " value " << k;
        }
    }
    gpu_destroy_buffer(buffer);
}

// Light queries on a whole renderer: nothing without a directional light; light 0 as set (colour
// linearised) and its sun disk at intensity x exposure.
struct RendererQueriesLightTest : InstancesFixture {};

TEST_F(RendererQueriesLightTest, the_main_light_is_light_0_as_set_and_its_sun_disk_follows_the_exposure) {
    const u8 zero[32] = {};
    RendererMainLight none = renderer_main_light(r);
    RendererSunDisk no_sun = renderer_sun_disk(r);
    EXPECT_EQ(memcmp(&none, zero, 32), 0);
    EXPECT_EQ(memcmp(&no_sun, zero, 32), 0);
    RendererDirectionalLight lights[2] = {};
    lights[0] = {{0, -1, 0}, {0.5f, 1.0f, 0.0f}, 3.0f, 0, 0, 0, 0, 0};
    lights[1] = {{1, 0, 0}, {1, 1, 1}, 9.0f, 0, 0, 0, 0, 0};
    renderer_set_directional_lights(r, lights, 2);
    r->exposure_ev100 = 1.0f;
    RendererMainLight main = renderer_main_light(r);
    EXPECT_EQ(main.present, 1u);
    EXPECT_EQ(main.direction[1], -1.0f);
    EXPECT_NEAR(main.color[0], 0.2140411f, 1e-6f);  // sRGB 0.5 in linear
    EXPECT_EQ(main.color[1], 1.0f);
    EXPECT_EQ(main.color[2], 0.0f);
    EXPECT_EQ(main.intensity, 3.0f);
    RendererSunDisk sun = renderer_sun_disk(r);
    EXPECT_EQ(sun.present, 1u);
    EXPECT_EQ(memcmp(sun.direction, main.direction, 24), 0);
    EXPECT_FLOAT_EQ(sun.intensity, 1.25f);
    renderer_set_directional_lights(r, lights, 0);
    EXPECT_EQ(renderer_main_light(r).present, 0u);
}

struct MainLightSeen {
    u32 calls;
    RendererMainLight light;
    const Camera* camera;
    u32 active;
};

void queries_main_light(RendererState*, void* user, const RendererMainLight* light, const Camera* camera,
                        f32 factors[3]) {
    MainLightSeen* seen = (MainLightSeen*)user;
    seen->calls++;
    seen->light = *light;
    seen->camera = camera;
    factors[0] = 0.5f;
    factors[2] = 0.25f;  // factors[1] left at its start value, 1
}

int queries_main_light_active(void* user) {
    return (int)((MainLightSeen*)user)->active;
}

// A feature that is the renderer's main light source, active while `seen->active` is set.
u32 queries_main_light_source(RendererState* r, MainLightSeen* seen, const char* name) {
    RendererFeatureDesc d = {};
    d.name = name;
    d.user = seen;
    d.enabled = queries_main_light_active;
    d.lighting_slots = 1u << 2;  // MAIN_LIGHT
    u32 feature = renderer_add_feature(r, &d);
    if (feature) renderer_set_main_light_source(r, feature, queries_main_light, seen);
    return feature;
}

// The sun disk takes light 0's frame colour: the colour as set times the factors the main light
// source returns, asked once a frame while that feature is active; the main light itself stays as
// set. An inactive source leaves the colour as set.
TEST_F(RendererQueriesLightTest, the_sun_disk_colour_is_tinted_by_an_active_main_light_source) {
    MainLightSeen seen = {};
    seen.active = 1;
    u32 feature = queries_main_light_source(r, &seen, "sun tint");
    ASSERT_NE(feature, 0u);
    run_frames(1);
    EXPECT_EQ(seen.calls, 0u) << "no directional light yet";
    EXPECT_EQ(renderer_sun_disk(r).present, 0u);
    RendererDirectionalLight light = {{0, -1, 0}, {0.5f, 1.0f, 1.0f}, 3.0f, 0, 0, 0, 0, 0};
    renderer_set_directional_lights(r, &light, 1);
    r->exposure_ev100 = 1.0f;
    run_frames(1);
    ASSERT_EQ(seen.calls, 1u);
    const RendererMainLight main = renderer_main_light(r);
    EXPECT_EQ(memcmp(&seen.light, &main, sizeof main), 0) << "light 0 as set";
    EXPECT_EQ(seen.camera, &r->camera);
    RendererSunDisk sun = renderer_sun_disk(r);
    EXPECT_FLOAT_EQ(sun.color[0], main.color[0] * 0.5f);
    EXPECT_EQ(sun.color[1], 1.0f);
    EXPECT_EQ(sun.color[2], 0.25f);
    EXPECT_FLOAT_EQ(sun.intensity, 1.25f);
    EXPECT_NEAR(main.color[0], 0.2140411f, 1e-6f) << "the main light keeps its colour";
    seen.active = 0;
    run_frames(1);
    EXPECT_EQ(seen.calls, 1u);
    sun = renderer_sun_disk(r);
    EXPECT_EQ(memcmp(sun.color, main.color, 12), 0);
    renderer_remove_feature(r, feature);
}

// The frame lighting writes, each frame, the exposure, every directional light's frame colour and
// intensity / (1.2 pi 2^EV100), the ambient colour and ambient intensity x exposure into the scene
// constants the shaders read; the lights as set stay as set. The design defaults (EV100 15, a
// light of pi x 1.2 x 2^15, ambient 1.2 x 2^15) expose to 1.
TEST_F(RendererQueriesLightTest, the_frame_lighting_exposes_the_lights_and_the_ambient_into_the_scene_constants) {
    struct Case {
        f32 ev100;
        u32 count;
        f32 intensity[2];
        f32 ambient;
        bool tint;
    };
    const f32 design = 3.14159265f * 1.2f * 32768.0f;
    const Case cases[] = {
        {15.0f, 1, {design, 0}, 1.2f * 32768.0f, false},
        {1.0f, 2, {3.0f, 9.0f}, 3.0f, false},
        {-2.5f, 2, {0.5f, 0.0f}, 0.0f, true},
        {4.0f, 0, {0, 0}, 2.0f, false},
    };
    MainLightSeen seen = {};
    u32 feature = queries_main_light_source(r, &seen, "frame lighting tint");
    ASSERT_NE(feature, 0u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ev100);
        seen.active = c.tint;
        RendererDirectionalLight lights[2] = {};
        lights[0] = {{0, -1, 0}, {0.5f, 1.0f, 1.0f}, c.intensity[0], 0, 0, 0, 0, 0};
        lights[1] = {{0.6f, 0.0f, 0.8f}, {1.0f, 0.25f, 0.0f}, c.intensity[1], 0, 0, 0, 0, 0};
        renderer_set_directional_lights(r, lights, c.count);
        ASSERT_EQ(renderer_set_exposure_ev100(r, c.ev100), 1u);
        r->ambient_color[0] = 0.25f;
        r->ambient_color[1] = 0.5f;
        r->ambient_color[2] = 1.0f;
        r->ambient_intensity = c.ambient;
        run_frames(1);
        const u8* sc = r->frame_lists->scene_constants;
        const f32 exposure = renderer_exposure(r);
        f32 f[4];
        memcpy(f, sc + 304, 4);
        EXPECT_EQ(f[0], exposure);
        EXPECT_FLOAT_EQ(exposure, 1.0f / (1.2f * exp2f(c.ev100)));
        memcpy(f, sc + 624, 16);
        EXPECT_EQ(memcmp(f, r->ambient_color, 12), 0);
        EXPECT_FLOAT_EQ(f[3], c.ambient * exposure);
        if (c.ev100 == 15.0f) {
            EXPECT_NEAR(f[3], 1.0f, 1e-6f);
        }
        u32 count = 0;
        memcpy(&count, sc + 640, 4);
        EXPECT_EQ(count, c.count);
        for (u32 i = 0; i < c.count; i++) {
            const RendererLightRecord* set = renderer_directional_light(r, i);
            ASSERT_NE(set, nullptr);
            EXPECT_EQ(set->intensity, c.intensity[i]) << "the light as set keeps its intensity";
            RendererLightRecord frame;
            memcpy(&frame, sc + 496 + 32 * i, 32);
            EXPECT_EQ(memcmp(frame.direction, set->direction, 16), 0) << "direction and shadow word as set";
            const f32 tint[3] = {0.5f, 1.0f, 0.25f};
            for (u32 k = 0; k < 3; k++)
                EXPECT_EQ(frame.color[k], i == 0 && c.tint ? set->color[k] * tint[k] : set->color[k]) << i << k;
            EXPECT_FLOAT_EQ(frame.intensity, c.intensity[i] / (1.2f * 3.14159265f * exp2f(c.ev100))) << i;
            if (c.intensity[i] == design) {
                EXPECT_NEAR(frame.intensity, 1.0f, 1e-6f);
            }
        }
    }
    renderer_remove_feature(r, feature);
}

// An EV100 low enough to overflow the exposure (or to underflow 2^EV100 to 0) still writes finite
// exposed lights and ambient, and the EV100 stays as set.
TEST_F(RendererQueriesLightTest, an_extreme_ev100_writes_finite_exposed_lighting) {
    const f32 ev100s[] = {-129.0f, -160.0f, -1000.0f};
    RendererDirectionalLight lights[2] = {{{0, -1, 0}, {1.0f, 1.0f, 1.0f}, 3.0f, 0, 0, 0, 0, 0},
                                          {{1, 0, 0}, {1.0f, 1.0f, 1.0f}, 0.0f, 0, 0, 0, 0, 0}};
    renderer_set_directional_lights(r, lights, 2);
    r->ambient_intensity = 2.0f;
    for (f32 ev : ev100s) {
        SCOPED_TRACE(ev);
        ASSERT_EQ(renderer_set_exposure_ev100(r, ev), 1u);
        run_frames(1);
        EXPECT_EQ(renderer_exposure_ev100(r), ev);
        const u8* sc = r->frame_lists->scene_constants;
        f32 exposure, ambient;
        memcpy(&exposure, sc + 304, 4);
        memcpy(&ambient, sc + 636, 4);
        EXPECT_EQ(exposure, FLT_MAX);
        EXPECT_EQ(ambient, FLT_MAX);
        RendererLightRecord frame[2];
        memcpy(frame, sc + 496, sizeof frame);
        EXPECT_EQ(frame[0].intensity, FLT_MAX);
        EXPECT_EQ(frame[1].intensity, 0.0f) << "an unlit light stays unlit";
    }
}

// On a device with multisampling the forward path offers the device's counts; the gbuffer path
// resolves no samples and offers 1 only.
TEST_F(RendererQueriesLightTest, sample_counts_are_the_devices_on_the_forward_path_only) {
    u32 device = gpu_supported_sample_count_mask();
    EXPECT_NE(device & 4u, 0u);
    u32 mode = r->render_mode;
    r->render_mode = QV_RENDERER_MODE_FORWARD;
    EXPECT_EQ(renderer_supported_sample_counts(r), device | 1u);
    r->render_mode = QV_RENDERER_MODE_GBUFFER;
    EXPECT_EQ(renderer_supported_sample_counts(r), 1u);
    r->render_mode = mode;
}

}  // namespace
