// A feature's own view pass over the scene's instances (whole renderer on lavapipe, validation
// on): pixels against the CPU reference, consecutive slots batched into one draw, depth-only
// drawing, view-mask routing, readiness before compilation, the once-only messages without a pass
// and for an unknown draw mode, and the view's _SceneParams byte map.
#include "engine/rendering/renderer_view_pass.h"

#include <math.h>

#include "engine/rendering/renderer_feature.h"
#include "engine/rendering/renderer_scene_textures.h"
#include "instances_test_util.h"

namespace {

// What the recording feature draws this frame, and what it saw.
struct ViewDraw {
    // The list goes to the draw call as a raw pointer and a count, so tests may refill it between
    // frames but not while one is being recorded.
    std::vector<u64> handles;
    u32 mode = RENDERER_DRAW_MATERIALS;
    u8 view_mask = 0;
    // When set, the callback draws with no pass open and returns early, so neither the target nor
    // the call count is touched.
    bool skip_begin = false;
    GpuRenderTarget target = 0;
    RendererPassLayout layout = {};
    // This adds up over frames. A test that expects an exact number resets it before the frame it
    // measures, as draw_ready does.
    u32 calls = 0;
};

// The callback ignores its user pointer, so this one static is the channel between a test and the
// frame being recorded. SetUp overwrites it, so nothing carries over from the test before.
ViewDraw& view_draw() {
    static ViewDraw d;
    return d;
}

// Runs inside each frame and reads the settings at that moment, so a change of mode or mask takes
// effect in the next frame.
void record_view(RendererState* r, RendererPhaseContext*, void*) {
    ViewDraw& v = view_draw();
    RendererDrawInstancesDesc d = {};
    d.view = renderer_frame_view_block(r);
    d.instances = v.handles.data();
    d.count = (u32)v.handles.size();
    d.mode = v.mode;
    d.view_mask = v.view_mask;
    if (v.skip_begin) {
        renderer_draw_instances(r, &d);
        return;
    }
    GpuPassDesc pass = {};
    pass.render_target = v.target;
    // Taking the difference around the pass counts just this pass's draws, whatever the renderer's
    // counter held before.
    u32 before = r->view_pass->draw_calls;
    renderer_begin_view_pass(r, &pass, &v.layout);
    renderer_draw_instances(r, &d);
    renderer_end_view_pass(r);
    v.calls += r->view_pass->draw_calls - before;
}

struct RendererViewPassTest : DrawnSceneFixture {
    void SetUp() override {
        DrawnSceneFixture::SetUp();
        // The reset wipes the target and the layout too, so it has to come before both are filled
        // in.
        view_draw() = ViewDraw{};
        GpuRenderTargetDesc t = {};
        t.label = "view pass target";
        t.width = t.height = kSide;
        t.color_count = 1;
        t.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA16F;
        t.needs_depth = 1;
        t.depth_format = GPU_DEPTH_FORMAT_D32_FLOAT;
        view_draw().target = gpu_make_render_target(&t);
        // The layout repeats the target's colour and depth formats field by field. View pipelines
        // are requested for the layout but used in the target, so a change to one must be made in
        // the other.
        RendererPassLayout& l = view_draw().layout;
        l.color_count = 1;
        l.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA16F;
        l.sample_count = 1;
        l.depth = 1;
        l.depth_format = GPU_DEPTH_FORMAT_D32_FLOAT;
        RendererFeatureDesc fd = {};
        fd.name = "view_pass_test";
        fd.record[RENDERER_PHASE_AFTER_RESOLVE] = record_view;
        ASSERT_NE(renderer_add_feature(r, &fd), 0u);
    }
    // The renderer goes first because its registered feature still draws into the target. The
    // target follows, and the base teardown runs last, with r already null.
    void TearDown() override {
        if (r) renderer_shutdown(r);
        r = nullptr;
        gpu_destroy_render_target(view_draw().target);
        DrawnSceneFixture::TearDown();
    }
    std::vector<f32> view_pixels() {
        return read_half_texels(gpu_get_render_target_color(view_draw().target, 0), 4);
    }
    // Frames until every view pipeline the list needs is compiled, then one more that draws.
    void draw_ready() {
        // The query carries the handles and the mask but leaves the mode at zero, so it does not
        // wait for the pipelines of another mode set in the shared state.
        RendererDrawInstancesDesc d = {};
        d.instances = view_draw().handles.data();
        d.count = (u32)view_draw().handles.size();
        d.view_mask = view_draw().view_mask;
        // The first query itself starts the compilation and must answer 0. A test can therefore
        // call draw_ready only when its list needs at least one view pipeline that is not compiled
        // yet.
        u32 first = renderer_draw_instances_ready(r, &view_draw().layout, &d);
        EXPECT_EQ(first, 0u) << "a new layout's pipelines are only being made";
        // Gives up after 4000 waits of 5 ms, about 20 seconds; the check after the loop then
        // reports the failure.
        for (u32 i = 0; i < 4000 && !renderer_draw_instances_ready(r, &view_draw().layout, &d); i++) os_sleep_us(5000);
        EXPECT_EQ(renderer_draw_instances_ready(r, &view_draw().layout, &d), 1u);
        // With the count cleared here and a single frame after it, calls holds exactly one frame's
        // draws.
        view_draw().calls = 0;
        frames(1);
    }
};

// The f32 at byte `at` of a constant block.
f32 view_pass_f32_at(const u8* block, u32 at) {
    f32 x;
    memcpy(&x, block + at, 4);
    return x;
}

}  // namespace

TEST_F(RendererViewPassTest, instances_draw_into_the_features_target_batching_consecutive_slots) {
    MaterialHandle red = flat("vp_red", {0.75f, 0.25f, 0.5f, 1.0f}, 0);
    MaterialHandle blue = flat("vp_blue", {0.125f, 0.5f, 1.0f, 1.0f}, 0);
    // Each cube is 0.6 wide and neighbours in a row stand 0.8 apart, which leaves a gap of 0.2
    // between their silhouettes.
    u64 cube = box(-0.3f, 0.3f);
    const f32 at[7][3] = {{-1.5f, 1, 0},  {-0.7f, 1, 0},  {0.1f, 1, 0}, {0.9f, 1, 0},
                          {-1.5f, -1, 0}, {-0.7f, -1, 0}, {0.1f, -1, 0}};
    std::vector<u64> h;
    for (u32 i = 0; i < 7; i++) h.push_back(place(cube, i == 3 || i == 5 ? blue : red, at[i][0], at[i][1], at[i][2]));
    // Slots 0-2 share a key and run on: one draw. Slots 4 and 6 share a key with a gap: two
    // draws. Slots 3 and 5: one draw each, 3 and 5 are not consecutive.
    view_draw().handles = h;
    draw_ready();
    EXPECT_EQ(view_draw().calls, 5u);
    std::vector<std::vector<Pt>> shapes;
    f32 colors[7][3];
    for (u32 i = 0; i < 7; i++) {
        shapes.push_back(silhouette(-0.3f, 0.3f, at[i]));
        // The expected colours are the material colours unchanged. Their components are all exact
        // in half floats, so reading the target back loses nothing.
        const f32 c[3] = {i == 3 || i == 5 ? 0.125f : 0.75f, i == 3 || i == 5 ? 0.5f : 0.25f,
                          i == 3 || i == 5 ? 1.0f : 0.5f};
        memcpy(colors[i], c, sizeof c);
    }
    u32 in = 0, out = 0;
    EXPECT_EQ(mismatches(view_pixels(), shapes, colors, &in, &out), 0u);
    // Zero mismatches would mean little if hardly a pixel had been compared, so both counters must
    // be well above zero.
    EXPECT_GT(in, 100u);
    EXPECT_GT(out, 100u);
}

TEST_F(RendererViewPassTest, the_view_mask_routes_and_depth_mode_leaves_transparent_instances_out) {
    MaterialHandle red = flat("vp_red", {0.75f, 0.25f, 0.5f, 1.0f}, 0);
    MaterialHandle glass = flat("vp_glass", {0.0f, 0.0f, 1.0f, 0.5f}, 1);
    u64 cube = box(-0.3f, 0.3f);
    u64 a = place(cube, red, -1, 0, 0), b = place(cube, red, 1, 0, 0), g = place(cube, glass, 0, 1, 0);
    // Only b gets bit 2. The draw counts below rely on a and the glass keeping a default mask that
    // lacks this bit but shares one with 3.
    renderer_submesh_instance_set_view_mask(r, b, 2);
    // The two red cubes are placed one after the other and share mesh and material, so they can
    // merge into one draw once the mask admits both.
    view_draw().handles = {a, b, g};
    view_draw().view_mask = 2;
    draw_ready();
    EXPECT_EQ(view_draw().calls, 1u) << "only the instance in view 2";
    view_draw().view_mask = 3;
    draw_ready();  // the glass's view pipeline is new
    EXPECT_EQ(view_draw().calls, 2u) << "a and b run on in one draw, the glass in its own";
    view_draw().mode = RENDERER_DRAW_DEPTH;
    view_draw().calls = 0;
    // draw_ready does not ask about depth mode, so whole frames are run until one draws, with a
    // pause for the compilation. The loop stops at the first frame that draws, so calls is still
    // one frame's count.
    for (u32 i = 0; i < 2000 && view_draw().calls == 0; i++) {
        frames(1);
        os_sleep_us(5000);
    }
    EXPECT_EQ(view_draw().calls, 1u) << "a and b in one generic depth draw; the glass is left out";
}

TEST_F(RendererViewPassTest, drawing_without_a_view_pass_logs_once) {
    MaterialHandle red = flat("vp_red", {0.75f, 0.25f, 0.5f, 1.0f}, 0);
    view_draw().handles = {place(box(-0.3f, 0.3f), red, 0, 0, 0)};
    view_draw().skip_begin = true;
    TestLogCapture log;
    // Three frames make three draw calls without a pass, so a message logged per call would be
    // found three times.
    frames(3);
    u32 found = 0;
    for (const auto& l : log.lines)
        found += l.message == "renderer_draw_instances: no view pass open (renderer_begin_view_pass)";
    EXPECT_EQ(found, 1u);
}

TEST_F(RendererViewPassTest, an_unknown_draw_mode_draws_nothing_and_logs_once) {
    MaterialHandle red = flat("vp_red", {0.75f, 0.25f, 0.5f, 1.0f}, 0);
    u64 cube = box(-0.3f, 0.3f);
    // Eight instances over three frames show that the message is repeated neither per instance nor
    // per frame. The cubes overlap, which does not matter because nothing is drawn.
    for (u32 i = 0; i < 8; i++) view_draw().handles.push_back(place(cube, red, -1.5f + 0.4f * (f32)i, 0, 0));
    // One past the override mode is 3, the number in the expected message. A mode added after it
    // would change both.
    view_draw().mode = RENDERER_DRAW_OVERRIDE + 1;
    TestLogCapture log;
    frames(3);
    u32 found = 0;
    for (const auto& l : log.lines) found += l.message == "renderer_draw_instances: unknown draw mode 3";
    EXPECT_EQ(found, 1u);
    EXPECT_EQ(view_draw().calls, 0u);
}

TEST_F(RendererViewPassTest, scene_params_of_a_second_view_follow_the_byte_map) {
    // One frame has to run first so that the frame's view block holds a real view to copy.
    frames(1);
    RendererViewParams v = *renderer_frame_view_block(r);
    v.view_proj[0] += 1.0f;  // not the main view
    // The values from here on differ from each other, so a field written at another field's offset
    // shows up.
    v.position[0] = 7.0f;
    v.width = 320;
    v.height = 200;
    v.near = 0.5f;
    v.far = 900.0f;
    RendererViewLights lights = {};
    // One more than the block can hold: the count at byte 640 must come out as 4.
    lights.light_count = 5;
    // The direction has length 2 and green is 0.5, so a missing normalisation or a missing
    // conversion to linear would both be visible.
    lights.lights[0] = {{0, -2, 0}, {1, 0.5f, 0}, 3.0f};
    lights.ambient_color[0] = lights.ambient_color[1] = lights.ambient_color[2] = 1.0f;
    lights.ambient_intensity = 2.0f;
    lights.ev100 = 1.0f;
    RendererDrawInstancesDesc d = {};
    d.view = &v;
    d.lights = &lights;
    // The buffer starts uninitialised, so the zeros expected further down have to be written by
    // the call.
    u8 b[RENDERER_SCENE_PARAMS_SIZE];
    renderer_view_scene_params(r, &d, b);
    auto f = [&](u32 at) { return view_pass_f32_at(b, at); };
    auto u = [&](u32 at) {
        u32 x;
        memcpy(&x, b + at, 4);
        return x;
    };
    EXPECT_EQ(memcmp(b + 0, v.view_proj, 64), 0);
    EXPECT_EQ(memcmp(b + 64, v.view, 64), 0);
    EXPECT_EQ(memcmp(b + 128, v.view_proj_unjittered, 64), 0);
    EXPECT_EQ(memcmp(b + 192, v.prev_view_proj, 64), 0);
    EXPECT_EQ(f(256), 7.0f);
    EXPECT_EQ(u(300), 0u);
    EXPECT_EQ(u(308), 320u);
    EXPECT_EQ(u(312), 200u);
    EXPECT_EQ(f(316), 0.5f);
    EXPECT_EQ(f(320), 900.0f);
    EXPECT_EQ(u(324), 1u);
    EXPECT_EQ(u(328), 1u) << "not the main view";
    // The scene's own copies are the main view's: other views read black and the fallback depth.
    ASSERT_NE(renderer_fallback_depth(r), 0u);
    EXPECT_EQ(u(272), gpu_get_texture_srv_index(r->default_textures[2]));
    EXPECT_EQ(u(276), gpu_get_texture_srv_index(renderer_fallback_depth(r)));
    EXPECT_EQ(f(352), 7.0f);
    EXPECT_EQ(memcmp(b + 368, v.inv_view_proj_rotation, 64), 0);
    // 432: the view without translation, times the unjittered projection (column vectors).
    f32 rot[16];
    // Matrices are stored by column, so elements 12 to 14 are the translation; clearing them
    // leaves only the rotation.
    memcpy(rot, v.view, 64);
    rot[12] = rot[13] = rot[14] = 0;
    for (u32 c = 0; c < 4; c++)
        for (u32 row = 0; row < 4; row++) {
            f32 want = 0;
            // Element (row, c) of projection times rotation, stored at 432 + 4 * (c * 4 + row):
            // column 3, row 2 is at byte 488. The product is recomputed here, hence the float
            // tolerance instead of a byte comparison.
            for (u32 k = 0; k < 4; k++) want += v.proj_unjittered[k * 4 + row] * rot[c * 4 + k];
            EXPECT_FLOAT_EQ(f(432 + 4 * (c * 4 + row)), want) << c << "," << row;
        }
    // The matrices at bytes 0, 128 and 192 appear a second time from here, and both copies must
    // agree with the view.
    EXPECT_EQ(memcmp(b + 656, v.view_proj, 64), 0);
    EXPECT_EQ(memcmp(b + 720, v.view_proj_unjittered, 64), 0);
    EXPECT_EQ(memcmp(b + 784, v.prev_view_proj, 64), 0);
    EXPECT_EQ(f(848), 2.0f);
    EXPECT_EQ(f(852), 1.0f);
    EXPECT_EQ(f(856), 1.0f);
    EXPECT_EQ(f(860), 0.0f);
    for (u32 i = 864; i < 880; i++) EXPECT_EQ(b[i], 0u) << i;
    // The view's own lights: exposure 1 / (1.2 x 2^ev100), at most four, normalised, linear.
    const f32 exposure = 1.0f / 2.4f;
    EXPECT_FLOAT_EQ(f(304), exposure);
    EXPECT_EQ(u(332), 0u);
    EXPECT_EQ(u(640), 4u);
    // Lights start at 496 and take 32 bytes each, so four of them end at 624, where the ambient
    // colour begins. The y component is -2 / 2 = -1.
    EXPECT_FLOAT_EQ(f(496 + 4), -1.0f);
    EXPECT_EQ(u(496 + 12), 0u);
    EXPECT_FLOAT_EQ(f(496 + 16), 1.0f);
    // 0.5 decoded from sRGB is ((0.5 + 0.055) / 1.055)^2.4, about 0.214.
    EXPECT_NEAR(f(496 + 20), 0.21404f, 1e-4f);
    // Intensity is multiplied by the exposure and divided by pi: 3 / (2.4 * pi), about 0.398.
    EXPECT_FLOAT_EQ(f(496 + 28), 3.0f / (1.2f * 3.14159265f * 2.0f));
    EXPECT_FLOAT_EQ(f(624), 1.0f);
    EXPECT_FLOAT_EQ(f(636), exposure * 2.0f);
    // The same buffer is filled again, so the ambient intensity has to go from 2 / 2.4 to 0.
    d.no_ambient = 1;
    renderer_view_scene_params(r, &d, b);
    EXPECT_EQ(f(636), 0.0f);
    // The main view keeps the scene's texture indices and the main-view word.
    d.view = renderer_frame_view_block(r);
    d.lights = nullptr;
    renderer_view_scene_params(r, &d, b);
    EXPECT_EQ(u(328), 0u);
}

TEST_F(RendererViewPassTest, instances_are_drawable_only_when_their_rows_pull_instances_with_supplied_blocks) {
    MaterialHandle standard = flat("vp_red", {0.75f, 0.25f, 0.5f, 1.0f}, 0);
    lit = test_load_cooked_variant("renderer_variant_lit", &lit_bytes);
    ASSERT_NE(lit, nullptr);
    MaterialHandle vertex_input = material("vp_vertex_input", 0);  // vertex attributes, an unsupplied block
    u64 cube = box(-0.3f, 0.3f);
    const u64 a = place(cube, standard, 0, 0, 0), b = place(cube, vertex_input, 1, 0, 0);
    // Adding to the high 32 bits keeps a's low half, so the handle resembles a live one but no
    // longer matches it.
    const u64 stale = a + (1ull << 32);
    RendererInstanceList good = {1, &a}, bad = {1, &b}, gone = {1, &stale};
    const RendererPipelineEntry* e = renderer_pipeline_entry(r, renderer_get_material(r, vertex_input)->pipeline_index);
    ASSERT_NE(e, nullptr);
    // The pipeline entry exists, so it is the unsupplied block that makes the answer false here,
    // not a missing pipeline.
    EXPECT_FALSE(renderer_pipeline_buffers_supplied(r, renderer_get_material(r, vertex_input)->pipeline_index,
                                                    renderer_get_material(r, vertex_input)));
    EXPECT_TRUE(renderer_pipeline_buffers_supplied(r, renderer_get_material(r, standard)->pipeline_index,
                                                   renderer_get_material(r, standard)));
    // A single unsuitable row in any list turns the answer to 0. Rows that cannot be resolved
    // count neither way, and with no rows at all nothing stands against drawing.
    struct Case {
        const char* what;
        std::vector<RendererInstanceList> lists;
        u32 expect;
    } cases[] = {
        {"empty", {}, 1},
        {"standard material", {good}, 1},
        {"stale handles are skipped", {gone, good}, 1},
        {"one row that cannot pull instances", {good, bad}, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(renderer_instances_drawable(r, c.lists.data(), (u32)c.lists.size()), c.expect) << c.what;
}

// An EV100 far outside any scene overflows 2^EV100 or its inverse: a view's own lights, ambient and
// exposure stay finite, and a light of intensity 0 stays 0 rather than 0 / 0.
TEST_F(RendererViewPassTest, a_views_own_lights_stay_finite_at_any_ev100) {
    frames(1);
    RendererViewParams v = *renderer_frame_view_block(r);
    v.view_proj[0] += 1.0f;  // not the main view
    RendererViewLights lights = {};
    // The lights differ only in intensity, 3 and 0, so the second one shows what the scaling does
    // to a zero.
    lights.light_count = 2;
    lights.lights[0] = {{0, -1, 0}, {1, 1, 1}, 3.0f};
    lights.lights[1] = {{0, -1, 0}, {1, 1, 1}, 0.0f};
    lights.ambient_color[0] = lights.ambient_color[1] = lights.ambient_color[2] = 1.0f;
    lights.ambient_intensity = 2.0f;
    // 2^-129 still fits a subnormal f32 but its inverse overflows; 2^-160 and 2^-1000 become 0, so
    // the inverse divides by zero; 2^129 and 2^1000 are themselves too large.
    const f32 ev100s[] = {-129.0f, -160.0f, -1000.0f, 129.0f, 1000.0f};
    for (f32 ev : ev100s) {
        lights.ev100 = ev;
        RendererDrawInstancesDesc d = {};
        d.view = &v;
        d.lights = &lights;
        u8 b[RENDERER_SCENE_PARAMS_SIZE];
        renderer_view_scene_params(r, &d, b);
        auto f = [&](u32 at) { return view_pass_f32_at(b, at); };
        EXPECT_TRUE(isfinite(f(304))) << ev;
        EXPECT_TRUE(isfinite(f(496 + 28))) << ev;
        // Byte 556 is the intensity of the second light, one 32-byte step after the first.
        EXPECT_EQ(f(496 + 32 + 28), 0.0f) << ev;
        EXPECT_TRUE(isfinite(f(636))) << ev;
        u8 block[RENDERER_LIGHTING_SIZE];
        renderer_view_lighting(r, &d, block);
        // Parts are found by name because their offsets come from the table. Word 1 of the
        // exposure part holds 1.2 x 2^EV100, which exceeds the f32 range at 129.
        for (u32 i = 0; i < RENDERER_LIGHTING_PARTS; i++)
            if (!strcmp(renderer_lighting_parts[i].name, "_QvExposureInput")) {
                f32 inverse;
                memcpy(&inverse, block + renderer_lighting_parts[i].offset + 4, 4);
                EXPECT_TRUE(isfinite(inverse)) << ev;
            }
    }
}

TEST_F(RendererViewPassTest, the_views_lighting_drops_screen_space_inputs_and_applies_the_calls_switches) {
    // Reads the 32-bit word w of a named part. An unknown name fails the test and returns 0, so a
    // renamed part cannot pass unnoticed.
    auto word = [](const u8* b, const char* part, u32 w) {
        for (u32 i = 0; i < RENDERER_LIGHTING_PARTS; i++)
            if (!strcmp(renderer_lighting_parts[i].name, part)) {
                u32 v;
                memcpy(&v, b + renderer_lighting_parts[i].offset + w * 4, 4);
                return v;
            }
        ADD_FAILURE() << part;
        return 0u;
    };
    RendererViewLights lights = {};
    lights.ev100 = 2.0f;
    constexpr u32 kFrame = 0x12345678u;  // "the frame's value": left as the frame's block has it
    struct Case {
        const char* what;
        u32 no_shadows, no_ambient;
        const RendererViewLights* lights;
        // The number in each name is the index of the word in its part: shadow86 is word 86 of the
        // shadow input.
        u32 shadow86, ambient0, fog6, exposure1;
    } cases[] = {
        {"plain", 0, 0, nullptr, kFrame, kFrame, kFrame, kFrame},
        {"no shadows", 1, 0, nullptr, 0, kFrame, kFrame, kFrame},
        {"no ambient", 0, 1, nullptr, kFrame, 0xFFFFFFFFu, 0, kFrame},
        {"own lights", 0, 0, &lights, 0, 0xFFFFFFFFu, 0, 0x4099999Au},  // 1.2 x 2^2 = 4.8
    };
    for (const Case& c : cases) {
        RendererDrawInstancesDesc d = {};
        d.no_shadows = c.no_shadows;
        d.no_ambient = c.no_ambient;
        d.lights = c.lights;
        u8 b[RENDERER_LIGHTING_SIZE];
        renderer_view_lighting(r, &d, b);
        const u8* frame = r->lighting;  // the frame's block the call started from
        auto expect = [&](u32 want, const char* part, u32 w) {
            // Words are compared as raw bits, so the exposure is given as the bit pattern of 4.8f.
            EXPECT_EQ(word(b, part, w), want == kFrame ? word(frame, part, w) : want) << c.what << " " << part << w;
        };
        // The words from here to the fog's word 7 are the same in every case: screen-space inputs
        // are dropped even when no switch is set.
        expect(0xFFFFFFFFu, "_QvAoInput", 0);
        expect(0, "_QvReflectionInput", 0);
        expect(0, "_QvClusters", 7);
        expect(0, "_QvDecals", 2);
        expect(0, "_QvAerialPerspective", 3);
        expect(0, "_QvClouds", 109);
        expect(0, "_QvFogInput", 7);
        // These last four depend on the case. Own lights change all of them, since the frame's
        // shadows, ambient, fog and exposure belong to the scene's lights.
        expect(c.shadow86, "_QvShadowInput", 86);
        expect(c.ambient0, "_QvAmbientInput", 0);
        expect(c.fog6, "_QvFogInput", 6);
        expect(c.exposure1, "_QvExposureInput", 1);
    }
}
