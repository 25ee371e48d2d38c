// Motion vectors on lavapipe: a whole renderer with motion vectors draws a quad into the
// application's motion target; a still scene reads zero motion where the quad covers, a quad
// moved by a known amount (through its transform, a bone or a morph weight; in each view of a
// stereo renderer) reads its analytic screen motion, the frames after set-up and after a
// camera cut draw none and do not ask for a target, and unsuitable targets are refused with one
// message.
#include "engine/rendering/renderer_motion.h"

#include <math.h>

#include <string>
#include <vector>

#include "engine/perf_stats.h"
#include "engine/rendering/renderer_blendshapes.h"
#include "engine/rendering/renderer_commands.h"
#include "engine/rendering/renderer_model_asset.h"
#include "engine/rendering/renderer_model_instances.h"
#include "engine/rendering/renderer_settings.h"
#include "instances_test_util.h"
#include "model_cook_test_util.h"

namespace {

struct MotionTargetHook {
    GpuRenderTarget target = 0;
    u32 calls = 0;
};

GpuRenderTarget motion_hook(RendererState*, void* user) {
    MotionTargetHook* h = (MotionTargetHook*)user;
    h->calls++;
    return h->target;
}

GpuRenderTarget motion_make_target(u32 format, u32 samples, u32 depth, u32 views = 0) {
    GpuRenderTargetDesc d = {};
    d.label = "motion test target";
    d.width = d.height = kSide;
    d.color_count = 1;
    d.color_formats[0] = format;
    d.sample_count = samples;
    d.needs_depth = depth;
    d.depth_output = depth;
    d.view_count = views;
    return gpu_make_render_target(&d);
}

// The NDC position of a world point under a column-major view-projection.
void motion_ndc(const f32 m[16], const f32 p[3], f32 out[3]) {
    f32 c[4];
    for (u32 r = 0; r < 4; r++) c[r] = m[r] * p[0] + m[4 + r] * p[1] + m[8 + r] * p[2] + m[12 + r];
    for (u32 i = 0; i < 3; i++) out[i] = c[i] / c[3];
}

struct RendererMotionTest : DrawnSceneFixture {
    MotionTargetHook hook;
    void SetUp() override {
        motion_vectors = 1;
        DrawnSceneFixture::SetUp();
        ASSERT_TRUE(renderer_motion_vectors_enabled(r));
        hook.target = motion_make_target(GPU_TEXTURE_FORMAT_RGBA16F, 1, 1, views);
        ASSERT_NE(hook.target, 0u);
        ASSERT_TRUE(renderer_test_wait_ready(renderer_pipeline_entry(r, r->motion->pipeline_row)->pipeline));
    }
    void TearDown() override {
        gpu_wait_idle();
        if (hook.target) gpu_destroy_render_target(hook.target);
        DrawnSceneFixture::TearDown();
    }
    void draw() {
        RendererBeginFrameDesc begin = {};
        begin.camera = &cam;
        begin.acquire_motion = motion_hook;
        begin.acquire_motion_user = &hook;
        if (eyes) begin.views[0] = &eyes[0], begin.views[1] = &eyes[1];
        gpu_begin_frame();
        renderer_update(r, &begin);
        gpu_end_frame();
        gpu_wait_idle();
    }
    // One frame; the motion target's texels (RGBA, f32) after it, of view `layer`.
    std::vector<f32> frame(u32 layer = 0) {
        draw();
        return read_half_texels(gpu_get_render_target_color(hook.target, 0), 4, layer);
    }
    // The screen outline of the z = `z` face of a unit quad centred at (x, 0).
    std::vector<Pt> quad_outline(f32 x, f32 z = -0.5f, const Camera* eye = nullptr) {
        const Camera& c = eye ? *eye : cam;
        std::vector<Pt> p;
        for (u32 i = 0; i < 4; i++) {
            f32 w[3] = {x + (i & 1 ? 0.5f : -0.5f), i & 2 ? 0.5f : -0.5f, z};
            f32 s[2];
            project_to_screen(c.view_proj, w, (f32)kSide, (f32)kSide, s);
            p.push_back({s[0], s[1]});
        }
        return hull(p);
    }
    // Pixels a pixel or more inside the outline must read `want` (rgb within 1e-3) with a = 1;
    // pixels a pixel or more outside must read all zero. Returns the mismatches; `in` counts the
    // judged inside pixels.
    u32 judge(const std::vector<f32>& px, const std::vector<Pt>& outline, const f32 want[3], u32* in) {
        u32 bad = 0;
        for (u32 y = 0; y < kSide; y++)
            for (u32 x = 0; x < kSide; x++) {
                f32 d = inside_by(outline, {(f32)x + 0.5f, (f32)y + 0.5f});
                if (fabsf(d) < 1.0f) continue;
                const f32* got = &px[(y * kSide + x) * 4];
                bool inside = d >= 1.0f;
                for (u32 c = 0; c < 3; c++) bad += fabsf(got[c] - (inside ? want[c] : 0.0f)) > 1e-3f;
                bad += got[3] != (inside ? 1.0f : 0.0f);
                *in += inside;
            }
        return bad;
    }
};

TEST_F(RendererMotionTest, a_still_quad_reads_zero_and_a_moved_one_its_analytic_screen_motion) {
    MaterialHandle m = flat("motion_flat", {1, 1, 1, 1}, 0);
    u64 quad = place(box(-0.5f, 0.5f, true), m, 0, 0, 0);
    // The frame after set-up draws none and does not ask.
    frame();
    EXPECT_EQ(hook.calls, 0u);
    EXPECT_EQ(renderer_motion_drawn(r), 0u);

    std::vector<f32> still = frame();
    EXPECT_EQ(hook.calls, 1u);
    EXPECT_EQ(renderer_motion_drawn(r), 1u);
    const f32 zero[3] = {0, 0, 0};
    u32 in = 0;
    EXPECT_EQ(judge(still, quad_outline(0.0f), zero, &in), 0u);
    EXPECT_GE(in, 64u);

    const f32 dx = 0.25f;
    RendererTransform t = renderer_get_submesh_instance(r, quad)->transform;
    t.position[0] = dx;
    renderer_update_submesh_instance(r, quad, &t);
    std::vector<f32> moved = frame();
    // A translation within the quad's plane moves every point of it by the same NDC offset.
    f32 before[3], after[3], want[3];
    const f32 p0[3] = {0.0f, 0.0f, -0.5f}, p1[3] = {dx, 0.0f, -0.5f};
    motion_ndc(cam.view_proj, p0, before);
    motion_ndc(cam.view_proj, p1, after);
    for (u32 i = 0; i < 3; i++) want[i] = after[i] - before[i];
    ASSERT_GT(fabsf(want[0]), 0.05f);
    in = 0;
    EXPECT_EQ(judge(moved, quad_outline(dx), want, &in), 0u);
    EXPECT_GE(in, 64u);

    // Held still again: zero once more; after a camera cut the next frame draws none.
    std::vector<f32> held = frame();
    in = 0;
    EXPECT_EQ(judge(held, quad_outline(dx), zero, &in), 0u);
    u32 calls = hook.calls;
    renderer_camera_cut(r);
    frame();
    EXPECT_EQ(hook.calls, calls);
    EXPECT_EQ(renderer_motion_drawn(r), 0u);
    frame();
    EXPECT_EQ(hook.calls, calls + 1);
}

// A jitter source that swings the image by most of a pixel between frames.
void swinging_jitter(RendererState* r, void* user, f32 proj[16], f32 out_pixels[2]) {
    f32 sign = (*(u32*)user)++ & 1 ? -1.0f : 1.0f;
    out_pixels[0] = 0.4f * sign;
    out_pixels[1] = -0.3f * sign;
    renderer_test_jitter_projection(r, out_pixels, proj);
}

// Under a jitter that moves the image each frame a still quad still reads zero motion: the pass
// measures through the unjittered matrices.
TEST_F(RendererMotionTest, a_still_quad_reads_zero_under_a_jitter_that_moves_each_frame) {
    RendererFeatureDesc fd = {};
    fd.name = "swinging_jitter";
    fd.record[RENDERER_PHASE_OVERLAY] = renderer_test_record;
    u32 h = renderer_add_feature(r, &fd);
    ASSERT_NE(h, 0u);
    u32 calls = 0;
    renderer_set_jitter_source(r, h, swinging_jitter, &calls);
    MaterialHandle m = flat("motion_flat", {1, 1, 1, 1}, 0);
    place(box(-0.5f, 0.5f, true), m, 0, 0, 0);
    frame();
    const f32 zero[3] = {0, 0, 0};
    for (u32 i = 0; i < 2; i++) {
        std::vector<f32> still = frame();
        ASSERT_EQ(renderer_motion_drawn(r), 1u);
        u32 in = 0;
        EXPECT_EQ(judge(still, quad_outline(0.0f), zero, &in), 0u) << i;
        EXPECT_GE(in, 64u);
    }
    EXPECT_GE(calls, 3u);
}

// A skinned quad whose one bone moves by a known amount each frame while its instance stays put:
// the motion pass blends the previous half of the palette, so the quad reads the bone's analytic
// screen motion, and zero once the bone holds still (both halves written alike).
TEST_F(RendererMotionTest, a_skinned_quad_reads_the_motion_of_its_moving_bone) {
    MaterialHandle m = flat("motion_skinned", {1, 1, 1, 1}, 0);
    const f32 pos[12] = {-0.5f, -0.5f, -0.5f, 0.5f, -0.5f, -0.5f, -0.5f, 0.5f, -0.5f, 0.5f, 0.5f, -0.5f};
    const f32 nrm[12] = {0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1};
    const u16 joints[16] = {};
    const f32 weights[16] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    const u16 idx[6] = {0, 2, 1, 1, 2, 3};
    SubMeshDesc q = {};
    q.vertex_count = 4;
    q.index_count = 6;
    q.indices = idx;
    q.positions = pos;
    q.normals = nrm;
    q.joint_indices = joints;
    q.joint_weights = weights;
    RendererSubmeshInstanceDesc d = {};
    d.submesh = renderer_upload_submesh(r, &q);
    d.material = m;
    d.transform = {{0, 0, 0}, {0, 0, 0, 1}, {1, 1, 1}};
    d.palette_bones = 1;
    u64 h = renderer_instantiate(r, &d);
    ASSERT_NE(h, 0u);
    auto bone_frame = [&](f32 x) {
        const f32 bone[12] = {1, 0, 0, x, 0, 1, 0, 0, 0, 0, 1, 0};
        renderer_submesh_instance_set_bones(r, h, bone, 1);
        return frame();
    };
    bone_frame(0.0f);  // the set-up frame draws none
    const f32 zero[3] = {0, 0, 0};
    u32 in = 0;
    EXPECT_EQ(judge(bone_frame(0.0f), quad_outline(0.0f), zero, &in), 0u);
    EXPECT_GE(in, 64u);

    const f32 dx = 0.25f;
    std::vector<f32> moved = bone_frame(dx);
    f32 before[3], after[3], want[3];
    const f32 p0[3] = {0.0f, 0.0f, -0.5f}, p1[3] = {dx, 0.0f, -0.5f};
    motion_ndc(cam.view_proj, p0, before);
    motion_ndc(cam.view_proj, p1, after);
    for (u32 i = 0; i < 3; i++) want[i] = after[i] - before[i];
    in = 0;
    EXPECT_EQ(judge(moved, quad_outline(dx), want, &in), 0u);
    EXPECT_GE(in, 64u);
    in = 0;
    EXPECT_EQ(judge(bone_frame(dx), quad_outline(dx), zero, &in), 0u) << "the bone held still";
}

// A model box whose one morph target shifts every vertex by (0.5, 0, 0): the motion pass adds the
// previous half of the weights, so a weight stepped from 0.25 to 0.75 reads the analytic screen
// motion of a 0.25 translation, and zero while the weight holds (set again each frame, as the
// halves alternate).
TEST_F(RendererMotionTest, a_morphing_box_reads_the_motion_of_its_weight_change) {
    CookedModel cooked = cook_model({{{{-0.5f, 0.5f}}, 0, {{0, 8}}, {}, false, {{0.5f, 0.0f, 0.0f}}}}, 0, 0);
    u64 model = renderer_upload_model_blob(r, cooked.data(), cooked.size, 0);
    ASSERT_NE(model, 0u);
    RendererModelInstanceDesc d = {};
    d.model = model;
    u64 inst = model_instantiate(r, &d);
    ASSERT_NE(inst, 0u);
    ASSERT_TRUE(renderer_test_wait_ready(renderer_pipeline_entry(r, r->motion->pipeline_row)->pipeline));
    auto weight_frame = [&](f32 w) {
        renderer_model_instance_set_blendshape_weights(r, inst, 0, &w, 1);
        return frame();
    };
    // The box's nearest face (z = 0.5) covers the rest of it.
    const f32 z = 0.5f, w0 = 0.25f, w1 = 0.75f;
    weight_frame(w0);  // the set-up frame draws none
    const f32 zero[3] = {0, 0, 0};
    u32 in = 0;
    EXPECT_EQ(judge(weight_frame(w0), quad_outline(0.5f * w0, z), zero, &in), 0u);
    EXPECT_GE(in, 64u);

    std::vector<f32> moved = weight_frame(w1);
    EXPECT_EQ(renderer_motion_drawn(r), 1u);
    f32 before[3], after[3], want[3];
    const f32 p0[3] = {0.5f * w0, 0.0f, z}, p1[3] = {0.5f * w1, 0.0f, z};
    motion_ndc(cam.view_proj, p0, before);
    motion_ndc(cam.view_proj, p1, after);
    for (u32 i = 0; i < 3; i++) want[i] = after[i] - before[i];
    ASSERT_GT(fabsf(want[0]), 0.05f);
    in = 0;
    EXPECT_EQ(judge(moved, quad_outline(0.5f * w1, z), want, &in), 0u);
    EXPECT_GE(in, 64u);
    in = 0;
    EXPECT_EQ(judge(weight_frame(w1), quad_outline(0.5f * w1, z), zero, &in), 0u) << "the weight held";
}

// Per-draw timing splits the motion pass before the dense square's draw (a scope of its own) and
// the boxes' (one shared): the split pass loads what the first half wrote, so the motion read back
// equals the untimed frame's.
TEST_F(RendererMotionTest, per_draw_scopes_split_the_motion_pass_and_keep_what_was_drawn) {
    MaterialHandle m = flat("motion_split", {1, 1, 1, 1}, 0);
    u64 small = box(-0.3f, 0.3f);
    u64 moving[3] = {place(small, m, -1.0f, 0.6f, 0.5f), place(dense_square(), m, 0.6f, 0.0f, 0.0f),
                     place(small, m, -0.8f, -0.9f, 0.0f)};
    auto step = [&](f32 dx) {
        for (u64 h : moving) {
            RendererTransform t = renderer_get_submesh_instance(r, h)->transform;
            t.position[0] += dx;
            renderer_update_submesh_instance(r, h, &t);
        }
        return frame();
    };
    frame();  // the set-up frame draws none
    step(0.0f);
    std::vector<f32> plain = step(0.125f);
    ASSERT_EQ(renderer_motion_drawn(r), 1u);
    u32 moved = 0;
    for (size_t i = 0; i < plain.size(); i += 4) moved += plain[i] > 0.01f;
    EXPECT_GT(moved, 300u) << "every draw writes its motion";
    step(-0.125f);
    perf_gpu_profile_set(2);
    std::vector<f32> timed = step(0.125f);
    perf_gpu_profile_set(0);
    EXPECT_EQ(renderer_motion_drawn(r), 1u);
    // The square's own scope and the boxes' shared one, in the lit pass and again (named after the
    // motion pipeline) in the motion pass.
    EXPECT_EQ(r->draw_scope_count, 4u);
    u32 differ = 0;
    for (size_t i = 0; i < plain.size(); i++) differ += plain[i] != timed[i];
    EXPECT_EQ(differ, 0u);
}

TEST_F(RendererMotionTest, unsuitable_targets_are_refused_with_one_message) {
    struct Case {
        const char* what;
        u32 format, samples, depth;
    } cases[] = {
        {"4 samples", GPU_TEXTURE_FORMAT_RGBA16F, 4, 1},
        {"RGBA8", GPU_TEXTURE_FORMAT_RGBA8, 1, 1},
        {"no depth", GPU_TEXTURE_FORMAT_RGBA16F, 1, 0},
    };
    draw();  // the set-up frame
    GpuRenderTarget good = hook.target;
    TestLogCapture log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.samples > 1 && !(gpu_supported_sample_count_mask() & c.samples)) continue;
        hook.target = motion_make_target(c.format, c.samples, c.depth);
        ASSERT_NE(hook.target, 0u);
        u32 calls = hook.calls;
        draw();
        EXPECT_EQ(hook.calls, calls + 1);
        EXPECT_EQ(renderer_motion_drawn(r), 0u);
        gpu_wait_idle();
        gpu_destroy_render_target(hook.target);
    }
    hook.target = good;
    u32 messages = 0;
    for (const auto& l : log.lines)
        messages += l.message ==
                    "renderer: acquire_motion returned a target that is not single-sample RGBA16F + depth, unmapped, "
                    "with 1 views; motion vectors skipped";
    EXPECT_EQ(messages, 1u);
    draw();
    EXPECT_EQ(renderer_motion_drawn(r), 1u);
}

// A stereo renderer over a two-view motion target, the eyes 0.6 to either side of the frame
// camera: each layer holds its own eye's view of the moved quad, read against that eye's outline
// and analytic motion (a layer drawn with the other eye's matrices lands some ten pixels off).
struct RendererStereoMotionTest : RendererMotionTest {
    Camera pair[2] = {};
    void SetUp() override {
        views = 2;
        RendererMotionTest::SetUp();
        stereo_test_eyes(pair, kSide);
        eyes = pair;
    }
};

TEST_F(RendererStereoMotionTest, each_layer_holds_its_own_eye_s_motion_of_a_moved_quad) {
    MaterialHandle m = flat("motion_stereo", {1, 1, 1, 1}, 0);
    u64 quad = place(box(-0.5f, 0.5f, true), m, 0, 0, 0);
    frame();  // the set-up frame draws none
    draw();
    const f32 zero[3] = {0, 0, 0};
    const f32 dx = 0.25f;
    for (u32 v = 0; v < 2; v++) {
        SCOPED_TRACE(v);
        u32 in = 0;
        EXPECT_EQ(judge(read_half_texels(gpu_get_render_target_color(hook.target, 0), 4, v),
                        quad_outline(0.0f, -0.5f, &pair[v]), zero, &in),
                  0u);
        EXPECT_GE(in, 64u);
    }
    RendererTransform t = renderer_get_submesh_instance(r, quad)->transform;
    t.position[0] = dx;
    renderer_update_submesh_instance(r, quad, &t);
    draw();
    ASSERT_EQ(renderer_motion_drawn(r), 1u);
    const f32 p0[3] = {0.0f, 0.0f, -0.5f}, p1[3] = {dx, 0.0f, -0.5f};
    for (u32 v = 0; v < 2; v++) {
        SCOPED_TRACE(v);
        f32 before[3], after[3], want[3];
        motion_ndc(pair[v].view_proj, p0, before);
        motion_ndc(pair[v].view_proj, p1, after);
        for (u32 i = 0; i < 3; i++) want[i] = after[i] - before[i];
        ASSERT_GT(fabsf(want[0]), 0.05f);
        u32 in = 0;
        EXPECT_EQ(judge(read_half_texels(gpu_get_render_target_color(hook.target, 0), 4, v),
                        quad_outline(dx, -0.5f, &pair[v]), want, &in),
                  0u);
        EXPECT_GE(in, 64u);
        // The eyes see the quad apart, so a layer holding the other eye's image fails the judge.
        f32 mine[2], other[2];
        project_to_screen(pair[v].view_proj, p1, (f32)kSide, (f32)kSide, mine);
        project_to_screen(pair[1 - v].view_proj, p1, (f32)kSide, (f32)kSide, other);
        EXPECT_GT(fabsf(mine[0] - other[0]), 4.0f);
    }
}

}  // namespace
