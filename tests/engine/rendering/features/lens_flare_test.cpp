// The "qv_lens_flare" feature: the projection's edge fade and off-screen rule, the element table and
// the limits on the CPU, and whole frames on lavapipe with validation over a wide (2:1) output: the
// occlusion state read back is 0 for a sun behind an opaque quad and 1 for a clear sky, its disc is
// round on screen (narrower in device x by height / width), and off-screen sources flare only with
// allow_off_screen.
#include "engine/rendering/features/lens_flare.h"

#include <math.h>
#include <string.h>

#include <vector>

#include "../instances_test_util.h"
#include "engine/rendering/renderer_instances.h"
#include "engine/rendering/renderer_pass.h"
#include "engine/rendering/renderer_shadows.h"

namespace {

const f32 kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

LensFlareParams one_circle() {
    LensFlareParams p;
    lens_flare_params_default(&p);
    p.element_count = 1;
    LensFlareElement& e = p.elements[0];
    e.shape = LENS_FLARE_SHAPE_CIRCLE;
    e.color[0] = e.color[1] = e.color[2] = 1.0f;
    e.intensity = 1.0f;
    e.size = 0.2f;
    e.falloff = 1.0f;
    return p;
}

// One point source at device (x, y) through the identity projection (w = 1), white.
LensFlareProjected project_point(const LensFlareParams& p, f32 x, f32 y, f32 aspect = 1.0f) {
    const f32 pt[1][4] = {{x, y, 0.5f, 1.0f}};
    const f32 col[1][3] = {{1.0f, 1.0f, 1.0f}};
    LensFlareProjected out;
    lens_flare_project(&p, kIdentity, nullptr, nullptr, pt, col, 1, aspect, &out);
    return out;
}

TEST(LensFlareModelTest, the_edge_fade_and_the_off_screen_rule) {
    LensFlareParams p = one_circle();
    struct {
        f32 x, y, fade;
    } cases[] = {{0.0f, 0.0f, 1.0f}, {1.45f, 0.0f, 0.5f}, {0.3f, -1.45f, 0.5f}, {1.8f, 0.0f, 0.0f}, {1.1f, 1.0f, 1.0f}};
    p.allow_off_screen = 1;
    for (auto& c : cases) {
        LensFlareProjected pr = project_point(p, c.x, c.y);
        EXPECT_NEAR(pr.colors[1][0], c.fade, 1e-6f) << c.x << "," << c.y;
        EXPECT_EQ((pr.active_mask >> 1) & 1, c.fade > 0.0f ? 1u : 0u);
        EXPECT_EQ(pr.active_mask & 1, 0u) << "no sun";
    }
    // A crossed fade pair behaves as the defaults.
    p.edge_fade_start = 2.0f;
    p.edge_fade_end = 1.0f;
    EXPECT_NEAR(project_point(p, 1.45f, 0.0f).colors[1][0], 0.5f, 1e-6f);
    // Off screen: the disc (2 r, x scaled by height / width) wholly outside.
    p = one_circle();
    p.occlusion_radius = 0.1f;
    struct {
        f32 x, y, aspect;
        bool flares;
    } off[] = {{1.15f, 0.0f, 1.0f, true},  {1.25f, 0.0f, 1.0f, false}, {1.15f, 0.0f, 0.5f, false},
               {0.0f, 1.15f, 0.5f, true},  {0.0f, 1.21f, 0.5f, false}, {-1.19f, 0.0f, 1.0f, true}};
    for (auto& c : off) {
        p.allow_off_screen = 0;
        EXPECT_EQ(project_point(p, c.x, c.y, c.aspect).active_mask != 0, c.flares) << c.x << "," << c.y;
        p.allow_off_screen = 1;
        EXPECT_NE(project_point(p, c.x, c.y, c.aspect).active_mask, 0u) << c.x << "," << c.y;
    }
    // Behind the camera (w <= 1e-6): skipped whatever the rule.
    const f32 behind[1][4] = {{0.0f, 0.0f, 0.5f, -1.0f}};
    const f32 col[1][3] = {{1.0f, 1.0f, 1.0f}};
    LensFlareProjected pr;
    lens_flare_project(&p, kIdentity, nullptr, nullptr, behind, col, 1, 1.0f, &pr);
    EXPECT_EQ(pr.active_mask, 0u);
    // The sun keeps w = 0 and depth 0.
    const f32 sun[4] = {0.2f, 0.1f, 0.7f, 0.0f}, sun_col[3] = {2, 2, 2};
    f32 m[16];
    memcpy(m, kIdentity, sizeof m);
    m[11] = 1.0f, m[15] = 0.0f;  // w = z
    lens_flare_project(&p, m, sun, sun_col, nullptr, nullptr, 0, 1.0f, &pr);
    EXPECT_EQ(pr.active_mask, 1u);
    EXPECT_NEAR(pr.sources[0][0], 0.2f / 0.7f, 1e-6f);
    EXPECT_EQ(pr.sources[0][2], 0.0f);
    EXPECT_EQ(pr.colors[0][0], 2.0f);
}

TEST(LensFlareModelTest, the_element_table) {
    LensFlareParams p;
    lens_flare_params_default(&p);
    p.element_count = 4;
    LensFlareElement* e = p.elements;
    e[0] = {LENS_FLARE_SHAPE_CIRCLE, {0.5f, 1.0f, 0.0f, 9.0f}, 2.0f, 0.25f, 0.1f, 0.0f, 90.0f, 1, 1.5f, 0.5f, 0.3f,
            0.0f, 0, 0.0f, 0.0f};
    e[1] = {LENS_FLARE_SHAPE_RING, {1, 1, 1, 1}, -1.0f, 0.5f, 0.2f, 2.0f, 0.0f, 0, -1.0f, 2.0f, 0.0f, 0.05f, 0, 0, 0};
    e[2] = {LENS_FLARE_SHAPE_POLYGON, {1, 1, 1, 1}, 1.0f, 1.0f, 0.1f, 1.0f, 0.0f, 0, 0.2f, 0.0f, 0.0f, 0.0f, 2, 1.5f, 0};
    e[3] = {LENS_FLARE_SHAPE_STREAK, {1, 1, 1, 1}, 1.0f, 0.0f, 0.3f, 4.0f, 0.0f, 0, 0.0f, 1.0f, 0.0f, 0.02f, 0, 0, 3.0f};
    LensFlareDrawParams d = {};
    lens_flare_element_table(&p, &d);
    f64 half = pow((0.5 + 0.055) / 1.055, 2.4);
    EXPECT_NEAR(d.elem_color[0][0], 2.0 * half, 1e-6);
    EXPECT_NEAR(d.elem_color[0][1], 2.0, 1e-6);
    EXPECT_NEAR(d.elem_color[0][3], 90.0f * 0.017453292f, 1e-6f);
    EXPECT_EQ(d.elem_color[1][0], 0.0f) << "a negative intensity gives black";
    const f32 place0[4] = {0.25f, 0.1f, 0.1f, 1.1f}, place1[4] = {0.5f, 0.4f, 0.2f, 1.0f};
    for (u32 k = 0; k < 4; k++) EXPECT_FLOAT_EQ(d.elem_place[0][k], place0[k]);
    for (u32 k = 0; k < 4; k++) EXPECT_FLOAT_EQ(d.elem_place[1][k], place1[k]);
    EXPECT_FLOAT_EQ(d.elem_shape[0][0], 0.999f);
    EXPECT_FLOAT_EQ(d.elem_shape[0][1], expf(2.0f));
    EXPECT_FLOAT_EQ(d.elem_shape[0][2], 0.3f);
    EXPECT_FLOAT_EQ(d.elem_shape[1][0], 0.0f);
    EXPECT_FLOAT_EQ(d.elem_shape[1][1], 1.0f);
    EXPECT_FLOAT_EQ(d.elem_shape[1][2], 0.05f);
    EXPECT_FLOAT_EQ(d.elem_shape[2][2], 1.0f);
    EXPECT_FLOAT_EQ(d.elem_shape[2][3], 6.0f) << "fewer than 3 sides draw a hexagon";
    EXPECT_FLOAT_EQ(d.elem_shape[3][2], 0.02f);
    EXPECT_FLOAT_EQ(d.elem_shape[3][3], 3.0f);
    EXPECT_EQ(d.elem_kind[0][0], 0);
    EXPECT_EQ(d.elem_kind[0][1], 1);
    EXPECT_EQ(d.elem_kind[3][0], 3);
}

// A 128 x 64 output (height / width 1/2), the camera at z = 4 looking down -z, the sun straight ahead.
struct LensFlareFrameTest : DrawnSceneFixture {
    static constexpr u32 kW = 128, kH = 64;
    LensFlare* s = nullptr;
    void SetUp() override {
        width = kW, height = kH;
        GpuValidatedDeviceTest::SetUp();
        output = renderer_test_float_output(kW, kH, "lens flare output");
        RendererInitDesc d = {};
        d.output_target = output;
        d.output_width = kW, d.output_height = kH;
        d.max_submeshes = 64;
        d.max_submesh_instances = 1024;
        LensFlareParams p = one_circle();
        d.lens_flare_enabled = 1;
        d.lens_flare = &p;
        r = renderer_init(&d);
        ASSERT_NE(r, nullptr);
        CameraDesc c = {};
        c.position[2] = 4.0f;
        camera_init(&cam, &c);
        camera_update(&cam, kW, kH);
        u32 size = 0;
        shader_bytes = test_material_shader_blob({{"color", MAT_PROP_COLOR4, 0, 0}}, 4, &size);
        s = renderer_lens_flare_get(r);
        ASSERT_NE(s, nullptr);
        for (GpuComputePipeline cp : {s->occlusion, s->occlusion_r32f}) {
            for (u32 i = 0; i < 30000 && gpu_compute_pipeline_status(cp) == GPU_PIPELINE_COMPILING; i++)
                os_sleep_us(1000);
            ASSERT_EQ(gpu_compute_pipeline_status(cp), (u32)GPU_PIPELINE_READY);
        }
        ASSERT_TRUE(renderer_test_wait_ready(s->draw));
    }
    // The sun toward device point (x, y) of the camera's view (its light travels the other way).
    void sun_at(f32 x, f32 y) {
        Vec3 o, dir;
        camera_screen_ray(&cam, (x * 0.5f + 0.5f) * kW, (0.5f - y * 0.5f) * kH, (f32)kW, (f32)kH, &o, &dir);
        RendererDirectionalLight l = {};
        l.direction[0] = -dir.x, l.direction[1] = -dir.y, l.direction[2] = -dir.z;
        l.color[0] = l.color[1] = l.color[2] = 1.0f;
        l.intensity = 1.0f / renderer_exposure(r);  // the sun disk's exposed intensity is 1
        renderer_set_directional_lights(r, &l, 1);
    }
    // A flat opaque slab at z = 0 spanning device |x| < hx, |y| < hy (the view's half extents there).
    u64 slab(f32 hx, f32 hy) {
        const f32 half_h = 4.0f * tanf(30.0f * 3.14159265f / 180.0f), half_w = half_h * 2.0f;
        MaterialHandle m = flat("flare_slab", {0.2f, 0.2f, 0.2f, 1.0f}, 0);
        RendererSubmeshInstanceDesc d = {};
        d.submesh = box(-0.5f, 0.5f);
        d.material = m;
        d.transform = {{0.0f, 0.0f, 0.0f}, {0, 0, 0, 1}, {2.0f * hx * half_w, 2.0f * hy * half_h, 0.05f}};
        return renderer_instantiate(r, &d);
    }
    std::vector<f32> output_pixels() {
        std::vector<u16> half(kW * kH * 4);
        EXPECT_NE(gpu_read_texture(gpu_get_render_target_color(output, 0), 0, 0, half.data(), (u32)half.size() * 2),
                  0u);
        std::vector<f32> out(half.size());
        for (size_t i = 0; i < half.size(); i++) out[i] = mesh_half_to_float(half[i]);
        return out;
    }
    // `n` frames; the state slots after the last.
    std::vector<f32> frames_state(u32 n) {
        RendererBeginFrameDesc begin = {};
        begin.camera = &cam;
        for (u32 i = 0; i < n; i++) {
            gpu_begin_frame();
            renderer_update(r, &begin);
            if (i + 1 == n) gpu_queue_buffer_read(s->state);
            gpu_end_frame();
        }
        gpu_wait_idle();
        std::vector<f32> slots(LENS_FLARE_MAX_SOURCES * LENS_FLARE_STATE_SLOT_BYTES / 4);
        EXPECT_NE(gpu_get_buffer_read(s->state, 0, slots.data(), (u32)slots.size() * 4), 0u);
        return slots;
    }
};

TEST_F(LensFlareFrameTest, the_sun_is_seen_in_a_clear_sky_and_hidden_behind_an_opaque_quad) {
    sun_at(0.0f, 0.0f);
    u32 draws = s->draws;
    std::vector<f32> clear = frames_state(3);
    EXPECT_EQ(s->draws, draws + 3);
    EXPECT_EQ(clear[0], 1.0f) << "visibility";
    EXPECT_EQ(clear[1], 1.0f) << "this frame's share";
    EXPECT_NEAR(clear[2], 0.0f, 1e-3f);
    EXPECT_NEAR(clear[3], 0.0f, 1e-3f);
    // The composite adds the flare over the black sky around the sun, and nothing far from it.
    std::vector<f32> px = output_pixels();
    const f32 centre = px[(kH / 2 * kW + kW / 2) * 4];
    EXPECT_GT(centre, 0.3f);
    EXPECT_LT(px[(2 * kW + 2) * 4], 0.01f * centre);
    slab(0.5f, 0.5f);
    std::vector<f32> hidden = frames_state(1);
    EXPECT_EQ(hidden[1], 0.0f) << "this frame's share";
    hidden = frames_state(12);
    EXPECT_LT(hidden[0], 1e-3f) << "the smoothed visibility follows";
    EXPECT_EQ(hidden[1], 0.0f);
    // Hidden: the slab's own (unlit, ambient-free) colour, no flare over it.
    px = output_pixels();
    EXPECT_LT(px[(kH / 2 * kW + kW / 2) * 4], 0.5f * centre);
}

// r = 0.4 of the height is 0.2 of the width: a tall strip 0.24 of the half-width wide hides the
// whole disc, a wide strip 0.24 of the half-height tall only its middle band (~72 %).
TEST_F(LensFlareFrameTest, the_occlusion_disc_is_round_on_a_wide_screen) {
    struct {
        f32 hx, hy, lo, hi;
    } cases[] = {{0.24f, 4.0f, 0.0f, 0.0f}, {4.0f, 0.24f, 0.2f, 0.4f}};
    LensFlareParams p = one_circle();
    p.occlusion_radius = 0.4f;
    renderer_lens_flare_set_params(r, &p);
    sun_at(0.0f, 0.0f);
    for (auto& c : cases) {
        SCOPED_TRACE(c.hx);
        u64 strip = slab(c.hx, c.hy);
        std::vector<f32> st = frames_state(2);
        EXPECT_GE(st[1], c.lo);
        EXPECT_LE(st[1], c.hi);
        renderer_set_submesh_instance_visible(r, strip, 0);
    }
}

TEST_F(LensFlareFrameTest, off_screen_sources_flare_only_when_allowed) {
    LensFlareParams p = one_circle();
    sun_at(1.3f, 0.0f);  // beyond the right edge, inside the fade
    renderer_lens_flare_set_params(r, &p);
    u32 draws = s->draws;
    frames_state(2);
    EXPECT_EQ(s->draws, draws) << "nothing drawn";
    p.allow_off_screen = 1;
    renderer_lens_flare_set_params(r, &p);
    std::vector<f32> state = frames_state(2);
    EXPECT_EQ(s->draws, draws + 2);
    EXPECT_EQ(state[1], 1.0f) << "the disc off the screen: nothing hides it";
    EXPECT_NEAR(state[2], 1.3f, 0.02f);
}

TEST_F(LensFlareFrameTest, a_frame_with_only_the_resolved_depth_copy_flares_from_that_copy) {
    sun_at(0.0f, 0.0f);
    frames_state(2);
    // The record as a frame without a single-sample depth of its own calls it: the resolved R32F
    // copy in slot 7, nothing in slot 6. The copy is a surface at the near plane all over: it hides
    // the sun that the frames before saw in a clear sky.
    std::vector<f32> near(kW * kH, 1.0f);
    GpuTextureMipsDesc dd = {GPU_TEXTURE_KIND_2D, GPU_TEXTURE_FORMAT_R32F, kW, kH, 1, 1, nullptr, 0, "lens flare copy"};
    dd.data = near.data();
    dd.size = near.size() * 4;
    GpuTexture copy = gpu_make_texture_mips(&dd);
    ASSERT_NE(copy, 0u);
    RendererFeatureSlot* slot = renderer_feature_slot(r, renderer_find_feature(r, LENS_FLARE_FEATURE_NAME));
    ASSERT_NE(slot, nullptr);
    RendererPhaseContext c = {};
    c.camera = &cam;
    c.width = kW, c.height = kH;
    c.phase = RENDERER_PHASE_AFTER_RESOLVE;
    c.frame_index = 1000;
    c.inputs[7] = copy;
    u32 draws = s->draws;
    gpu_begin_frame();
    slot->record[RENDERER_PHASE_AFTER_RESOLVE](r, &c, slot->user);
    gpu_queue_buffer_read(s->state);
    gpu_end_frame();
    gpu_wait_idle();
    EXPECT_EQ(s->draws, draws + 1) << "the flare drew";
    std::vector<f32> slots(LENS_FLARE_MAX_SOURCES * LENS_FLARE_STATE_SLOT_BYTES / 4);
    ASSERT_NE(gpu_get_buffer_read(s->state, 0, slots.data(), (u32)slots.size() * 4), 0u);
    EXPECT_EQ(slots[1], 0.0f) << "this frame's share: the copy hides the sun";
    gpu_destroy_texture(copy);
}

TEST_F(LensFlareFrameTest, limits_are_clamped_with_their_messages) {
    LensFlareParams p = one_circle();
    p.element_count = 40;
    renderer_lens_flare_set_params(r, &p);
    EXPECT_EQ(renderer_lens_flare_params(r).element_count, 32u);
    LensFlareSource src[9] = {};
    renderer_lens_flare_set_sources(r, src, 9);
    EXPECT_EQ(s->source_count, 7u);
    renderer_lens_flare_set_sources(r, nullptr, 3);
    EXPECT_EQ(s->source_count, 0u);
    // Default params have no elements: the feature is off.
    LensFlareParams d;
    lens_flare_params_default(&d);
    renderer_lens_flare_set_params(r, &d);
    sun_at(0.0f, 0.0f);
    u32 draws = s->draws;
    frames_state(2);
    EXPECT_EQ(s->draws, draws);
}

}  // namespace
