// The scene colour copy and the opaque depth copy drawn by the whole renderer (forward3d,
// lavapipe, validation on): a transparent surface sampling the copy sees the opaque pixels
// beneath it, the copy is made only when the switch is on and the frame has transparent work,
// and the opaque depth copy holds the depth before transparent surfaces wrote theirs; a frame
// with a depth-writing transparent draw runs the transparent pass that keeps the depth writable
// (at 1 and 4 samples); a feature reading the depth after the resolve is handed the single-sample
// scene depth at 1 and 4 samples; in a stereo frame each view draws into its own layer and both
// copies keep a layer per view.
#include "engine/rendering/renderer_scene_textures.h"

#include <math.h>
#include <string.h>

#include "engine/rendering/forward_phases.h"
#include "engine/rendering/renderer_draw_lists.h"
#include "engine/rendering/renderer_settings.h"
#include "instances_test_util.h"

namespace {

struct RendererSceneTexturesTest : DrawnSceneFixture {
    // A transparent material of `variant` (its pipeline depth-writing when `writes_depth`).
    MaterialHandle glass(const char* name, const ShaderVariantBlobAsset* variant, ColorF32 color, u32 writes_depth) {
        const ShaderPipelineStateBlob state = {GPU_CULL_NONE, {}, 1, writes_depth};
        MaterialDesc d = {};
        d.pipeline.name = name;
        EXPECT_TRUE(shader_variant_to_pipeline_desc(variant, name, &state, &d.pipeline));
        material_desc_read_properties(&d, (const MaterialShaderBlobAsset*)shader_bytes.data());
        d.pipeline.blend = material_alpha_blend();
        d.is_transparent = 1;
        MaterialHandle m = renderer_create_material(r, &d);
        material_set_color(r, m, "color", color);
        const RendererMaterial* rec = renderer_get_material(r, m);
        EXPECT_TRUE(renderer_test_wait_ready(renderer_pipeline_entry(r, rec->pipeline_index)->pipeline));
        // As a material asset whose transparent pass writes depth marks its record.
        const_cast<RendererMaterial*>(rec)->transparent_writes_depth = writes_depth;
        return m;
    }
    // The projected outline of a flat quad from box(lo, hi, true) placed at `at`.
    std::vector<Pt> quad_outline(f32 lo, f32 hi, const f32 at[3], const Camera* seen_by = nullptr) {
        std::vector<Pt> p;
        for (u32 i = 0; i < 4; i++) {
            f32 w[3] = {at[0] + (i & 1 ? hi : lo), at[1] + (i & 2 ? hi : lo), at[2] + lo};
            f32 s[2];
            project_to_screen((seen_by ? seen_by : &cam)->view_proj, w, (f32)kSide, (f32)kSide, s);
            p.push_back({s[0], s[1]});
        }
        return hull(p);
    }
    u32 scene_word(u32 byte) {
        u32 v;
        memcpy(&v, r->frame_lists->scene_constants + byte, 4);
        return v;
    }
    std::vector<f32> depth_texels(GpuTexture t, u32 layer = 0) {
        std::vector<f32> d(kSide * kSide);
        EXPECT_NE(gpu_read_texture(t, 0, layer, d.data(), (u32)d.size() * 4), 0u);
        return d;
    }
    GpuTexture live_depth() {
        return gpu_get_render_target_depth(r->main_pipeline->handles[FORWARD3D_TARGET_HDR]);
    }
    void check_transparent_depth_writes();
    void check_depth_reader_sees_the_scene_depth();
};

// A feature that samples the scene depth after the resolve keeps the texture it is handed.
GpuTexture g_depth_seen = 0;
void keep_scene_depth(RendererState*, RendererPhaseContext* c, void*) {
    g_depth_seen = c->inputs[6];
}

// The same scene drawn at 4 samples: the copy is taken from the resolved depth, and features
// reading the depth get its resolve.
struct RendererSceneTexturesMsaaTest : RendererSceneTexturesTest {
    void SetUp() override {
        samples = 4;
        RendererSceneTexturesTest::SetUp();
    }
};

// An R11G11B10F texel's channels (unsigned small floats: 5 exponent bits, 6 or 5 mantissa bits).
f32 small_float(u32 bits, u32 mantissa_bits) {
    u32 e = bits >> mantissa_bits & 31u, m = bits & ((1u << mantissa_bits) - 1u);
    f32 f = (f32)m / (f32)(1u << mantissa_bits);
    return e ? ldexpf(1.0f + f, (i32)e - 15) : ldexpf(f, -14);
}

// A stereo renderer over a two-view output: the eyes sit 0.6 to either side of the frame camera,
// so the box lands some ten pixels apart in the two layers.
struct RendererStereoTest : RendererSceneTexturesTest {
    Camera pair[2] = {};
    void SetUp() override {
        views = 2;
        RendererSceneTexturesTest::SetUp();
        stereo_test_eyes(pair, kSide);
        eyes = pair;
    }
    // Layer `v` of an R11G11B10F colour texture, `side` texels square, as RGB floats.
    std::vector<f32> small_float_layer(GpuTexture t, u32 v, u32 side) {
        std::vector<u32> texels(side * side);
        EXPECT_NE(gpu_read_texture(t, 0, v, texels.data(), (u32)texels.size() * 4), 0u);
        std::vector<f32> rgb;
        for (u32 x : texels)
            rgb.insert(rgb.end(), {small_float(x & 0x7FFu, 6), small_float(x >> 11 & 0x7FFu, 6), small_float(x >> 22, 5)});
        return rgb;
    }
};

// Texel classes against a box silhouette and a quad outline, a pixel and a half in from the edges.
enum TexelClass { kBoxOnly, kBoxUnderQuad, kQuadOnly, kNeither, kEdge };

TexelClass classify(const std::vector<Pt>& box, const std::vector<Pt>& quad, u32 x, u32 y) {
    Pt q = {(f32)x + 0.5f, (f32)y + 0.5f};
    f32 b = inside_by(box, q), g = inside_by(quad, q);
    if (fabsf(b) < 1.5f || fabsf(g) < 1.5f) return kEdge;
    if (b > 0) return g > 0 ? kBoxUnderQuad : kBoxOnly;
    return g > 0 ? kQuadOnly : kNeither;
}

const f32 kBoxAt[3] = {0, 0, 0};
const f32 kQuadAt[3] = {-1.0f, 0, 2.5f};  // the quad spans x -2..0 at z 1.5: over the box's left half

}  // namespace

TEST_F(RendererSceneTexturesTest, a_transparent_surface_reading_the_colour_copy_sees_the_opaque_pixels_beneath) {
    std::vector<u64> reader_bytes;
    const ShaderVariantBlobAsset* reader = test_load_cooked_variant("test_scene_copy_read", &reader_bytes);
    ASSERT_NE(reader, nullptr);
    ASSERT_EQ(renderer_set_scene_color_copy(r, 1), 1u);
    const f32 box_srgb[3] = {0.75f, 0.5f, 0.25f};
    MaterialHandle solid = flat("sc_solid", {box_srgb[0], box_srgb[1], box_srgb[2], 1.0f}, 0);
    MaterialHandle see = glass("sc_reader", reader, {1, 1, 1, 1}, 0);
    place(box(-0.5f, 0.5f), solid, kBoxAt[0], kBoxAt[1], kBoxAt[2]);
    place(box(-1.0f, 1.0f, true), see, kQuadAt[0], kQuadAt[1], kQuadAt[2]);
    std::vector<f32> px = frames(4);
    ASSERT_EQ(renderer_transparent_count(r), 1u);
    prepare(1);  // the frame's copy again: the end-of-frame trim forgets it

    // The copy is the pooled half-size R11G11B10F target, and byte 272 names its texture.
    ASSERT_NE(r->scene_color_target, 0u);
    GpuTexture copy = gpu_get_render_target_color(r->scene_color_target, 0);
    GpuTextureInfo info = {};
    ASSERT_NE(gpu_get_texture_info(copy, &info), 0u);
    EXPECT_EQ(info.width, kSide / 2);
    EXPECT_EQ(info.height, kSide / 2);
    EXPECT_EQ(scene_word(272), gpu_get_texture_srv_index(copy));

    f32 lin[3];
    for (u32 c = 0; c < 3; c++) lin[c] = renderer_test_srgb_linear(box_srgb[c]);
    // The copy's half-size texels average 2 x 2 pixels and keep 5 or 6 mantissa bits: 2% apart.
    auto near = [](f32 got, f32 want) { return fabsf(got - want) <= 0.02f * want + 2.0f / 255.0f; };
    std::vector<Pt> box_shape = silhouette(-0.5f, 0.5f, kBoxAt), quad = quad_outline(-1.0f, 1.0f, kQuadAt);
    u32 counts[4] = {}, bad[4] = {};
    for (u32 y = 0; y < kSide; y++)
        for (u32 x = 0; x < kSide; x++) {
            TexelClass k = classify(box_shape, quad, x, y);
            if (k == kEdge) continue;
            const f32* got = &px[(y * kSide + x) * 4];
            f32 want[3] = {0, 0, 0};
            if (k == kBoxOnly) memcpy(want, lin, sizeof want);
            // Beneath the reader: the box's colour with its channels rotated, read from the copy.
            if (k == kBoxUnderQuad) want[0] = lin[1], want[1] = lin[2], want[2] = lin[0];
            counts[k]++;
            for (u32 c = 0; c < 3; c++) bad[k] += !near(got[c], want[c]);
        }
    for (u32 k = 0; k < 4; k++) {
        EXPECT_GT(counts[k], 20u) << "texel class " << k;
        EXPECT_EQ(bad[k], 0u) << "texel class " << k;
    }
}

// The copy is taken only with the switch on and transparent work in the frame; otherwise byte
// 272 says "none" and the scene_copy pass is left out.
TEST_F(RendererSceneTexturesTest, the_colour_copy_is_made_only_when_switched_on_with_transparent_draws) {
    MaterialHandle solid = flat("sc_case_solid", {0.5f, 0.5f, 0.5f, 1.0f}, 0);
    MaterialHandle tint = flat("sc_case_glass", {0.0f, 0.0f, 1.0f, 0.5f}, 1);
    place(box(-0.5f, 0.5f), solid, 0, 0, 0);
    u64 quad = box(-1.0f, 1.0f, true);
    struct Case {
        u32 on, transparent, made;
    };
    const Case cases[] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 1}};
    u64 glass_instance = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "switch " << c.on << ", transparent " << c.transparent);
        renderer_set_scene_color_copy(r, c.on);
        if (c.transparent && !glass_instance) glass_instance = place(quad, tint, 0, 0, 2.5f);
        if (!c.transparent && glass_instance) {
            renderer_destroy_submesh_instance(r, glass_instance);
            glass_instance = 0;
        }
        frames(2);
        prepare(1);  // the last frame's decision, without the end-of-frame trim that forgets it
        EXPECT_EQ(r->scene_color_target != 0, c.made != 0);
        EXPECT_EQ(scene_word(272) != RENDERER_NO_TEXTURE_INDEX, c.made != 0);
        EXPECT_EQ((forward3d_skip_mask(r) >> FORWARD3D_PASS_SCENE_COPY & 1u) == 0, c.made != 0);
    }
}

// A transparent draw that writes depth has the opaque depth kept apart, and transparent
// surfaces read it as the scene depth: at sampled texels over the box, beneath the quad and over
// the background the copy equals the depth buffer (the copy starts cleared, so the box's texels
// show it was drawn).
// Nothing draws into the fallback depth that views without a scene depth read: from the first
// frame after it is made it holds the far depth, 0 with the reversed depth, not what its memory
// held. It is made again here after a target cleared to 0.75 came and went, so that its memory
// is not fresh.
TEST_F(RendererSceneTexturesTest, the_fallback_depth_holds_the_far_depth) {
    frames(1);
    renderer_fallback_depth_release(r);
    GpuRenderTargetDesc d = {};
    d.label = "test: used depth";
    d.width = d.height = 1;
    d.depth_only = d.needs_depth = 1;
    const GpuRenderTarget used = gpu_make_render_target(&d);
    ASSERT_NE(used, 0u);
    gpu_begin_frame();
    GpuPassDesc p = {};
    p.render_target = used;
    p.clear_depth = 0.75f;
    gpu_begin_pass(&p);
    gpu_end_pass();
    gpu_end_frame();
    gpu_wait_idle();
    gpu_destroy_render_target(used);
    for (u32 i = 0; i < 3; i++) gpu_begin_frame(), gpu_end_frame();  // its memory is freed once they retire
    gpu_wait_idle();
    renderer_fallback_depth_init(r);
    frames(1);
    const GpuTexture fallback = renderer_fallback_depth(r);
    ASSERT_NE(fallback, 0u);
    f32 texel = -1.0f;
    ASSERT_NE(gpu_read_texture(fallback, 0, 0, &texel, sizeof texel), 0u);
    EXPECT_EQ(texel, 0.0f);
}

TEST_F(RendererSceneTexturesTest, the_opaque_depth_copy_equals_the_depth_buffer_at_sampled_texels) {
    MaterialHandle solid = flat("dc_solid", {0.5f, 0.5f, 0.5f, 1.0f}, 0);
    MaterialHandle writer = glass("dc_writer", builtin_shader_variant("standard_static")->get(), {0, 0, 1, 0.5f}, 1);
    place(box(-0.5f, 0.5f), solid, kBoxAt[0], kBoxAt[1], kBoxAt[2]);
    u64 quad_mesh = box(-1.0f, 1.0f, true);
    u64 pane = place(quad_mesh, writer, kQuadAt[0], kQuadAt[1], kQuadAt[2]);
    frames(3);
    ASSERT_EQ(r->opaque_depth_copy_active, 1u);
    EXPECT_EQ(forward3d_skip_mask(r) >> FORWARD3D_PASS_DEPTH_COPY & 1u, 0u);
    GpuTexture kept = gpu_get_render_target_depth(r->opaque_depth_copy);
    GpuTexture live = gpu_get_render_target_depth(r->main_pipeline->handles[FORWARD3D_TARGET_HDR]);
    ASSERT_TRUE(kept && live);
    EXPECT_EQ(renderer_scene_depth(r), kept) << "transparent surfaces read the opaque depth";
    std::vector<f32> copy = depth_texels(kept), buffer = depth_texels(live);

    std::vector<Pt> box_shape = silhouette(-0.5f, 0.5f, kBoxAt), quad = quad_outline(-1.0f, 1.0f, kQuadAt);
    u32 counts[4] = {}, unequal[4] = {};
    f32 box_depth = 0.0f, background = 0.0f;
    for (u32 y = 0; y < kSide; y += 3)
        for (u32 x = 0; x < kSide; x += 3) {
            TexelClass k = classify(box_shape, quad, x, y);
            if (k == kEdge) continue;
            u32 i = y * kSide + x;
            if (k == kBoxOnly) box_depth = copy[i];
            if (k == kNeither) background = copy[i];
            counts[k]++;
            unequal[k] += copy[i] != buffer[i];
        }
    for (u32 k = 0; k < 4; k++) {
        EXPECT_GT(counts[k], 3u) << "texel class " << k;
        EXPECT_EQ(unequal[k], 0u) << "texel class " << k;
    }
    EXPECT_NE(box_depth, background) << "the box's depth reached the copy";

    // A transparent draw that leaves the depth alone needs no copy.
    renderer_destroy_submesh_instance(r, pane);
    place(quad_mesh, glass("dc_plain", builtin_shader_variant("standard_static")->get(), {0, 0, 1, 0.5f}, 0),
          kQuadAt[0], kQuadAt[1], kQuadAt[2]);
    frames(2);
    EXPECT_EQ(r->opaque_depth_copy_active, 0u);
    EXPECT_EQ(forward3d_skip_mask(r) >> FORWARD3D_PASS_DEPTH_COPY & 1u, 1u);
}

// A render-size change (a smaller output, then the first one again) remakes the opaque depth copy
// at the new size, and the copy still holds the depth buffer texel for texel.
TEST_F(RendererSceneTexturesTest, the_opaque_depth_copy_follows_a_new_render_size) {
    place(box(-0.5f, 0.5f), flat("dr_solid", {0.5f, 0.5f, 0.5f, 1.0f}, 0), kBoxAt[0], kBoxAt[1], kBoxAt[2]);
    place(box(-1.0f, 1.0f, true),
          glass("dr_writer", builtin_shader_variant("standard_static")->get(), {0, 0, 1, 0.5f}, 1), kQuadAt[0],
          kQuadAt[1], kQuadAt[2]);
    run_frames(3);
    ASSERT_EQ(r->opaque_depth_copy_active, 1u);
    const u32 half = kSide / 2;
    GpuRenderTarget smaller = renderer_test_float_output(half, half, "depth copy smaller output");
    struct SceneTexturesResizeCase {
        GpuRenderTarget target;
        u32 side;
    };
    const SceneTexturesResizeCase cases[] = {{smaller, half}, {output, kSide}};
    for (const SceneTexturesResizeCase& c : cases) {
        SCOPED_TRACE(c.side);
        renderer_set_output_target(r, c.target, c.side, c.side);
        run_frames(2);
        ASSERT_EQ(r->opaque_depth_copy_active, 1u);
        GpuTexture kept = gpu_get_render_target_depth(r->opaque_depth_copy);
        GpuTextureInfo info = {};
        ASSERT_NE(gpu_get_texture_info(kept, &info), 0u);
        EXPECT_EQ(info.width, c.side);
        EXPECT_EQ(info.height, c.side);
        std::vector<f32> copy(c.side * c.side), buffer(c.side * c.side);
        ASSERT_NE(gpu_read_texture(live_depth(), 0, 0, buffer.data(), (u32)buffer.size() * 4), 0u);
        ASSERT_NE(gpu_read_texture(kept, 0, 0, copy.data(), (u32)copy.size() * 4), 0u);
        u32 unequal = 0;
        for (u32 i = 0; i < copy.size(); i++) unequal += copy[i] != buffer[i];
        EXPECT_EQ(unequal, 0u);
    }
    gpu_destroy_render_target(smaller);
}

// Plain glass draws in the transparent pass that only reads depth and leaves the box's depth
// beneath it; glass whose pipeline writes depth makes the frame run the pass that keeps the depth
// writable instead, its depth lands over the box's and the background's, and the opaque copy
// keeps what was there before it.
void RendererSceneTexturesTest::check_transparent_depth_writes() {
    place(box(-0.5f, 0.5f), flat("tw_solid", {0.5f, 0.5f, 0.5f, 1.0f}, 0), kBoxAt[0], kBoxAt[1], kBoxAt[2]);
    u64 quad_mesh = box(-1.0f, 1.0f, true);
    std::vector<Pt> box_shape = silhouette(-0.5f, 0.5f, kBoxAt), quad = quad_outline(-1.0f, 1.0f, kQuadAt);
    struct Case {
        const char* name;
        u32 writes;
    };
    const Case cases[] = {{"plain glass", 0}, {"depth-writing glass", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MaterialHandle m = c.writes ? depth_writer("tw_writer", {0, 0, 1, 0.5f})
                                    : flat("tw_plain", {0.0f, 0.0f, 1.0f, 0.5f}, 1);
        u64 pane = place(quad_mesh, m, kQuadAt[0], kQuadAt[1], kQuadAt[2]);
        frames(3);
        u32 skip = forward3d_skip_mask(r);
        EXPECT_EQ(skip >> FORWARD3D_PASS_TRANSPARENT & 1u, c.writes);
        EXPECT_EQ(skip >> FORWARD3D_PASS_TRANSPARENT_WRITE & 1u, 1u - c.writes);
        EXPECT_EQ(r->opaque_depth_copy_active, c.writes);
        std::vector<f32> buffer = depth_texels(live_depth()), copy;
        if (c.writes) {
            EXPECT_EQ(renderer_scene_depth(r), gpu_get_render_target_depth(r->opaque_depth_copy));
            copy = depth_texels(gpu_get_render_target_depth(r->opaque_depth_copy));
        }
        // The box's front face and the quad are planes facing the camera: one depth each.
        f32 at[4] = {-1.0f, -1.0f, -1.0f, -1.0f};
        u32 counts[4] = {}, off[4] = {}, copy_off = 0;
        for (u32 pass = 0; pass < 2; pass++)
            for (u32 y = 0; y < kSide; y++)
                for (u32 x = 0; x < kSide; x++) {
                    TexelClass k = classify(box_shape, quad, x, y);
                    if (k == kEdge) continue;
                    f32 got = buffer[y * kSide + x];
                    if (pass == 0) {
                        if (at[k] < 0.0f) at[k] = got;
                        continue;
                    }
                    counts[k]++;
                    off[k] += fabsf(got - at[k]) > 1e-6f;
                    // The copy holds the opaque depth: the box's beneath the quad, else cleared.
                    if (c.writes) copy_off += fabsf(copy[y * kSide + x] - (k <= kBoxUnderQuad ? at[kBoxOnly] : 0.0f)) > 1e-6f;
                }
        for (u32 k = 0; k < 4; k++) {
            EXPECT_GT(counts[k], 20u) << "texel class " << k;
            EXPECT_EQ(off[k], 0u) << "texel class " << k;
        }
        EXPECT_GT(at[kBoxOnly], 0.0f);
        EXPECT_EQ(at[kNeither], 0.0f);
        if (c.writes) {
            EXPECT_GT(at[kQuadOnly], at[kBoxOnly]) << "the quad is nearer (reversed depth)";
            EXPECT_EQ(at[kBoxUnderQuad], at[kQuadOnly]);
            EXPECT_EQ(copy_off, 0u);
        } else {
            EXPECT_EQ(at[kQuadOnly], 0.0f);
            EXPECT_EQ(at[kBoxUnderQuad], at[kBoxOnly]);
        }
        renderer_destroy_submesh_instance(r, pane);
    }
}

// The box's front face faces the camera: inside its outline the depth is that of its plane
// (reversed depth, as the camera projects it), outside the cleared 0. At 4 samples the feature
// gets the resolve of the multi-sampled depth, which must match the single-sample value.
void RendererSceneTexturesTest::check_depth_reader_sees_the_scene_depth() {
    RendererFeatureDesc d = {};
    d.name = "depth_reader";
    d.reads = RENDERER_RESOURCE_DEPTH;
    d.record[RENDERER_PHASE_AFTER_RESOLVE] = keep_scene_depth;
    ASSERT_NE(renderer_add_feature(r, &d), 0u);
    place(box(-0.5f, 0.5f), flat("dr_solid", {0.5f, 0.5f, 0.5f, 1.0f}, 0), kBoxAt[0], kBoxAt[1], kBoxAt[2]);
    g_depth_seen = 0;
    frames(3);
    ASSERT_NE(g_depth_seen, 0u) << "the depth reader was handed no depth";
    std::vector<f32> depth = depth_texels(g_depth_seen);
    // Column-major: clip row i is the sum over k of view_proj[4 k + i] times the point's k.
    const f32 face[4] = {kBoxAt[0], kBoxAt[1], kBoxAt[2] + 0.5f, 1.0f};
    f32 clip_z = 0.0f, clip_w = 0.0f;
    for (u32 k = 0; k < 4; k++) {
        clip_z += cam.view_proj[4 * k + 2] * face[k];
        clip_w += cam.view_proj[4 * k + 3] * face[k];
    }
    const f32 want = clip_z / clip_w;
    ASSERT_GT(want, 0.0f);
    std::vector<Pt> outline = silhouette(-0.5f, 0.5f, kBoxAt);
    u32 inside = 0, outside = 0, bad = 0;
    for (u32 y = 0; y < kSide; y++)
        for (u32 x = 0; x < kSide; x++) {
            f32 in = inside_by(outline, {(f32)x + 0.5f, (f32)y + 0.5f});
            if (fabsf(in) < 1.5f) continue;
            f32 got = depth[y * kSide + x];
            bad += fabsf(got - (in > 0 ? want : 0.0f)) > 1e-5f;
            (in > 0 ? inside : outside)++;
        }
    EXPECT_GT(inside, 50u);
    EXPECT_GT(outside, 50u);
    EXPECT_EQ(bad, 0u);
}

TEST_F(RendererSceneTexturesTest, a_depth_reader_after_the_resolve_gets_the_scene_depth) {
    check_depth_reader_sees_the_scene_depth();
}

TEST_F(RendererSceneTexturesMsaaTest, a_depth_reader_after_the_resolve_gets_the_scene_depth) {
    check_depth_reader_sees_the_scene_depth();
}

TEST_F(RendererSceneTexturesTest, transparent_depth_writes_pick_the_writable_pass_and_the_copy_keeps_the_opaque_depth) {
    check_transparent_depth_writes();
}

TEST_F(RendererSceneTexturesMsaaTest, transparent_depth_writes_pick_the_writable_pass_and_the_copy_keeps_the_opaque_depth) {
    ASSERT_EQ(r->sample_count, 4u);
    check_transparent_depth_writes();
}

// Each view draws with its own camera into its own layer of the scene's HDR target: each layer
// matches the CPU silhouette of the box seen by its eye (and so not the other's); an instance
// whose view mask names only a view pipeline's bit is drawn in neither layer. The final pass
// reads its inputs as texture arrays without complaint and carries each eye's image into its
// layer of the output.
TEST_F(RendererStereoTest, each_view_draws_its_camera_into_its_layer_and_view_masks_route_instances) {
    if (r->view_count != 2) GTEST_SKIP() << "the device draws no two-view passes (gpu_max_view_count below 2)";
    const f32 srgb[3] = {0.75f, 0.5f, 0.25f};
    place(box(-0.5f, 0.5f), flat("st_solid", {srgb[0], srgb[1], srgb[2], 1.0f}, 0), kBoxAt[0], kBoxAt[1], kBoxAt[2]);
    u64 masked = place(box(-0.4f, 0.4f), flat("st_masked", {0.0f, 1.0f, 0.0f, 1.0f}, 0), 1.4f, 0.0f, 0.0f);
    renderer_submesh_instance_set_view_mask(r, masked, 1u << 3);  // view pipeline 1's bit
    {
        TestLogCapture log;
        run_frames(3);
        for (const TestLogCapture::Line& l : log.lines)
            EXPECT_EQ(l.message.find("not a 2D-array texture"), std::string::npos) << l.tag << ": " << l.message;
    }
    EXPECT_EQ(r->frame_lists->visible, 1u);
    std::vector<Pt> seen[2] = {silhouette(-0.5f, 0.5f, kBoxAt, &pair[0]), silhouette(-0.5f, 0.5f, kBoxAt, &pair[1])};
    auto mean_x = [](const std::vector<Pt>& h) {
        f32 x = 0.0f;
        for (const Pt& p : h) x += p.x;
        return x / (f32)h.size();
    };
    EXPECT_GT(fabsf(mean_x(seen[0]) - mean_x(seen[1])), 6.0f) << "the eyes see the box apart";
    f32 lin[3];
    for (u32 c = 0; c < 3; c++) lin[c] = renderer_test_srgb_linear(srgb[c]);
    GpuTexture hdr = gpu_get_render_target_color(r->main_pipeline->handles[FORWARD3D_TARGET_HDR], 0);
    // Texels off the colour of `shape` inside it (by a pixel or more) or off black outside it.
    auto off = [&](const std::vector<f32>& px, const std::vector<Pt>& shape, u32* judged) {
        u32 bad = 0;
        for (u32 y = 0; y < kSide; y++)
            for (u32 x = 0; x < kSide; x++) {
                f32 d = inside_by(shape, {(f32)x + 0.5f, (f32)y + 0.5f});
                if (fabsf(d) < 1.0f) continue;
                judged[d > 0]++;
                for (u32 c = 0; c < 3; c++) {
                    f32 want = d > 0 ? lin[c] : 0.0f;
                    bad += fabsf(px[(y * kSide + x) * 3 + c] - want) > 0.02f * want + 2.0f / 255.0f;
                }
            }
        return bad;
    };
    for (u32 v = 0; v < 2; v++) {
        SCOPED_TRACE(testing::Message() << "view " << v);
        std::vector<f32> px = small_float_layer(hdr, v, kSide);
        u32 judged[2] = {};
        EXPECT_EQ(off(px, seen[v], judged), 0u);
        EXPECT_GT(judged[1], 100u);
        EXPECT_GT(judged[0], 1000u);
        // The other eye's view of the box in this layer would leave its colour outside this one.
        EXPECT_GT(off(px, seen[1 - v], judged), 30u);
    }
    // The output's layers: the same eyes through the final pass.
    for (u32 v = 0; v < 2; v++) {
        SCOPED_TRACE(testing::Message() << "output layer " << v);
        std::vector<f32> px = read_half_texels(gpu_get_render_target_color(output, 0), 4, v);
        u32 in = 0, out = 0, other_in = 0, other_out = 0;
        EXPECT_EQ(mismatches(px, {seen[v]}, &srgb, &in, &out), 0u);
        EXPECT_GT(in, 100u);
        EXPECT_GT(out, 1000u);
        EXPECT_GT(mismatches(px, {seen[1 - v]}, &srgb, &other_in, &other_out), 30u);
    }
}

// With a depth-writing pane in a stereo frame, both copies keep a layer per view: the colour
// copy (the multiview copy draw) holds each eye's opaque image at half size, and the opaque
// depth copy each eye's depth before the pane wrote its own; bytes 272 and 276 name them as
// texture arrays.
TEST_F(RendererStereoTest, the_colour_and_opaque_depth_copies_keep_a_layer_per_view) {
    if (r->view_count != 2) GTEST_SKIP() << "the device draws no two-view passes (gpu_max_view_count below 2)";
    ASSERT_NE(r->scene_copy_pipeline, 0u) << "the copy's multiview twin";
    ASSERT_EQ(renderer_set_scene_color_copy(r, 1), 1u);
    const f32 box_srgb[3] = {0.75f, 0.5f, 0.25f};
    place(box(-0.5f, 0.5f), flat("sd_solid", {box_srgb[0], box_srgb[1], box_srgb[2], 1.0f}, 0), kBoxAt[0], kBoxAt[1],
          kBoxAt[2]);
    place(box(-1.0f, 1.0f, true), depth_writer("sd_writer", {0, 0, 1, 0.5f}), kQuadAt[0], kQuadAt[1], kQuadAt[2]);
    run_frames(3);
    ASSERT_EQ(r->opaque_depth_copy_active, 1u);
    prepare(1);  // the frame's colour copy again: the end-of-frame trim forgets it
    ASSERT_NE(r->scene_color_target, 0u);
    GpuTexture colour = gpu_get_render_target_color(r->scene_color_target, 0);
    GpuTexture kept = gpu_get_render_target_depth(r->opaque_depth_copy);
    GpuTextureInfo ci = {}, di = {};
    ASSERT_TRUE(gpu_get_texture_info(colour, &ci) && gpu_get_texture_info(kept, &di));
    EXPECT_EQ(ci.layers, 2u);
    EXPECT_EQ(di.layers, 2u);
    EXPECT_EQ(scene_word(272), gpu_get_texture_array_srv_index(colour));
    EXPECT_EQ(scene_word(276), gpu_get_texture_array_srv_index(kept));

    f32 lin[3];
    for (u32 c = 0; c < 3; c++) lin[c] = renderer_test_srgb_linear(box_srgb[c]);
    const u32 half = kSide / 2;
    for (u32 v = 0; v < 2; v++) {
        SCOPED_TRACE(testing::Message() << "view " << v);
        std::vector<Pt> box_shape = silhouette(-0.5f, 0.5f, kBoxAt, &pair[v]);
        std::vector<Pt> quad = quad_outline(-1.0f, 1.0f, kQuadAt, &pair[v]);
        // The colour copy: half-size texels average 2 x 2 pixels of the eye's opaque image.
        std::vector<f32> rgb = small_float_layer(colour, v, half);
        u32 judged[2] = {}, bad = 0;
        for (u32 y = 0; y < half; y++)
            for (u32 x = 0; x < half; x++) {
                f32 d = inside_by(box_shape, {(f32)x * 2.0f + 1.0f, (f32)y * 2.0f + 1.0f});
                if (fabsf(d) < 2.5f) continue;
                judged[d > 0]++;
                for (u32 c = 0; c < 3; c++) {
                    f32 want = d > 0 ? lin[c] : 0.0f;
                    bad += fabsf(rgb[(y * half + x) * 3 + c] - want) > 0.02f * want + 2.0f / 255.0f;
                }
            }
        EXPECT_GT(judged[0], 100u);
        EXPECT_GT(judged[1], 15u);
        EXPECT_EQ(bad, 0u);
        // The depth copy: the eye's box depth beneath the pane, where the live depth has the pane's.
        std::vector<f32> copy = depth_texels(kept, v), live = depth_texels(live_depth(), v);
        u32 counts[4] = {}, off[4] = {};
        f32 box_depth = -1.0f;
        for (u32 y = 0; y < kSide; y++)
            for (u32 x = 0; x < kSide; x++)
                if (classify(box_shape, quad, x, y) == kBoxOnly) box_depth = live[y * kSide + x];
        for (u32 y = 0; y < kSide; y++)
            for (u32 x = 0; x < kSide; x++) {
                TexelClass k = classify(box_shape, quad, x, y);
                if (k == kEdge) continue;
                f32 want = k <= kBoxUnderQuad ? box_depth : 0.0f;
                counts[k]++;
                off[k] += fabsf(copy[y * kSide + x] - want) > 1e-6f;
                if (k == kQuadOnly || k == kBoxUnderQuad) off[k] += live[y * kSide + x] <= box_depth;
            }
        EXPECT_GT(box_depth, 0.0f);
        for (u32 k = 0; k < 4; k++) {
            EXPECT_GT(counts[k], 8u) << "texel class " << k;
            EXPECT_EQ(off[k], 0u) << "texel class " << k;
        }
    }
}
