// The splat system drawn by a whole renderer on lavapipe: the layer composited over the scene as
// its premultiplied colour over the scene's transmitted colour, splats behind scene geometry left
// out by the scene depth the layer is tested against, the composite form of each render path,
// the renderer's size followed, and the one-sample rule (attaching to MSAA, refused switches).
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <vector>

#include "engine/rendering/renderer_pipeline.h"
#include "engine/rendering/renderer_quality.h"
#include "engine/rendering/renderer_sample_count.h"
#include "engine/rendering/renderer_settings.h"
#include "engine/rendering/renderer_view_pass.h"
#include "engine/rendering/splat_system.h"
#include "instances_test_util.h"

namespace {

// A grid of round splats on the plane z = 0 (from -1.5 to 1.5 on x and y; one splat: at the
// origin), each of its own colour.
struct SplatGrid {
    std::vector<SplatPackedRecord> records;
    SplatChunkHeader chunk = {{-2.0f, -2.0f, -1.0f}, {2.0f, 2.0f, 1.0f}, {-3.0f, -3.0f, -3.0f}, {0.0f, 0.0f, 0.0f}};
    explicit SplatGrid(u32 side, f32 sigma, f32 opacity) {
        const f32 quat[4] = {1.0f, 0.0f, 0.0f, 0.0f};
        const f32 scale = (logf(sigma) + 3.0f) / 3.0f, scales[3] = {scale, scale, scale};
        for (u32 j = 0; j < side; j++)
            for (u32 i = 0; i < side; i++) {
                const f32 colour[3] = {0.2f + 0.6f * (f32)i / (f32)side, 0.8f - 0.6f * (f32)j / (f32)side, 0.5f};
                SplatPackedRecord r = splat_prepack(quat, colour, opacity);
                const f32 step = side > 1 ? 3.0f / (f32)(side - 1) : 0.0f, first = side > 1 ? -1.5f : 0.0f;
                const f32 x = first + step * (f32)i, y = first + step * (f32)j;
                r.packed_pos_xy = splat_unorm_bits((x + 2.0f) / 4.0f, 16) | splat_unorm_bits((y + 2.0f) / 4.0f, 16)
                                                                                << 16;
                r.packed_pos_z_alpha |= splat_unorm_bits(0.5f, 16);
                r.packed_scale = splat_pack_scale(scales);
                records.push_back(r);
            }
    }
};

// The three channels of an R11G11B10F texel: 6-bit mantissas in red and green, 5 in blue.
void unpack_r11g11b10(u32 packed, f32 out[3]) {
    const u32 fields[3] = {packed & 0x7FF, packed >> 11 & 0x7FF, packed >> 22};
    const u32 mant[3] = {6, 6, 5};
    for (u32 c = 0; c < 3; c++) {
        const u32 e = fields[c] >> mant[c], m = fields[c] & ((1u << mant[c]) - 1);
        out[c] =
            e ? ldexpf(1.0f + (f32)m / (f32)(1u << mant[c]), (i32)e - 15) : ldexpf((f32)m / (f32)(1u << mant[c]), -14);
    }
}

std::vector<u32> read_words(GpuTexture t, u32 count) {
    std::vector<u32> out(count);
    EXPECT_NE(gpu_read_texture(t, 0, 0, out.data(), count * 4), 0u);
    return out;
}

struct SplatFeatureTest : DrawnSceneFixture {
    SplatSystem* s = nullptr;
    void SetUp() override {
        DrawnSceneFixture::SetUp();
        s = new SplatSystem();
        SplatSystemInitDesc d = {kSide, kSide, 1024, 0, 1};
        splat_system_init(s, &d);
    }
    void TearDown() override {
        if (s) {
            splat_system_shutdown(s);
            delete s;
        }
        DrawnSceneFixture::TearDown();
    }
    // n frames, each preparing the splats for the fixture's camera before the renderer draws; with
    // `read_depth_t` the last queues a read of the depth/transmittance buffer.
    void splat_frames(u32 n, bool read_depth_t = false) {
        RendererViewParams view = {};
        memcpy(view.view, cam.view, sizeof view.view);
        memcpy(view.proj, cam.proj, sizeof view.proj);
        memcpy(view.view_proj, cam.view_proj, sizeof view.view_proj);
        memcpy(view.position, cam.pos, sizeof view.position);
        RendererBeginFrameDesc begin = {};
        begin.camera = &cam;
        for (u32 i = 0; i < n; i++) {
            gpu_begin_frame();
            splat_system_prepare(s, &view);
            renderer_update(r, &begin);
            if (read_depth_t && i + 1 == n) gpu_queue_buffer_read(s->depth_t);
            gpu_end_frame();
        }
        gpu_wait_idle();
    }
    void set_grid(const SplatGrid& g) {
        gpu_begin_frame();
        splat_system_set_scene(s, g.records.data(), (u32)g.records.size(), &g.chunk, 1, nullptr, 0, 0);
        gpu_end_frame();
    }
    std::vector<f32> layer() { return read_half_texels(splat_system_layer_texture(s), 4); }
};

// The same renderer on another path: gbuffer, upscaling, sample count and views set before it is made.
template <u32 Gbuffer, u32 Upscale, u32 Samples, u32 Views>
struct SplatFeatureOn : SplatFeatureTest {
    void SetUp() override {
        gbuffer = Gbuffer, upscale = Upscale, samples = Samples, views = Views;
        SplatFeatureTest::SetUp();
    }
};
using SplatFeatureGbufferTest = SplatFeatureOn<1, 0, 0, 0>;
using SplatFeatureTaauTest = SplatFeatureOn<1, 1, 0, 0>;
using SplatFeatureMsaaDeathTest = SplatFeatureOn<0, 0, 4, 0>;
using SplatFeatureStereoTest = SplatFeatureOn<0, 0, 0, 2>;

// Grey boxes: one nearer than the splats on the left, one behind them on the right. The frame
// with the splats is, pixel by pixel, the layer's colour plus the frame without them times the
// layer's transmittance; no splat draws over the near box, and the far one shows through.
TEST_F(SplatFeatureTest, splats_composite_over_the_scene_and_hide_behind_nearer_geometry) {
    ASSERT_NE(splat_system_attach(s, r), 0u);
    EXPECT_EQ(s->composite_mode, 0u);
    EXPECT_EQ(s->composite_built, 1u);
    const u64 cube = box(-0.5f, 0.5f);
    const f32 near_at[3] = {-1.1f, 0.0f, 1.0f}, far_at[3] = {1.1f, 0.0f, -1.5f};
    place(cube, flat("near box", {0.3f, 0.3f, 0.3f, 1.0f}, 0), near_at[0], near_at[1], near_at[2]);
    place(cube, flat("far box", {0.9f, 0.6f, 0.2f, 1.0f}, 0), far_at[0], far_at[1], far_at[2]);
    splat_frames(3);
    const std::vector<f32> scene = read_half_texels(gpu_get_render_target_color(output, 0), 4);
    const SplatGrid grid(12, 0.12f, 0.85f);
    set_grid(grid);
    splat_frames(3);
    const std::vector<f32> both = read_half_texels(gpu_get_render_target_color(output, 0), 4);
    const std::vector<f32> lay = layer();

    const std::vector<Pt> near_shape = silhouette(-0.5f, 0.5f, near_at), far_shape = silhouette(-0.5f, 0.5f, far_at);
    u32 covered = 0, bad = 0, hidden = 0, hidden_bad = 0, over_far = 0;
    for (u32 y = 0; y < kSide; y++)
        for (u32 x = 0; x < kSide; x++) {
            const u32 i = (y * kSide + x) * 4;
            const f32 a = lay[i + 3];
            covered += a > 0.3f;
            for (u32 c = 0; c < 3; c++) {
                // The HDR target keeps six mantissa bits (five in blue).
                const f32 want = lay[i + c] + scene[i + c] * (1.0f - a);
                bad += fabsf(both[i + c] - want) > 0.035f * fmaxf(want, 0.25f);
            }
            const Pt q = {(f32)x + 0.5f, (f32)y + 0.5f};
            if (inside_by(near_shape, q) >= 1.0f) {
                hidden++;
                hidden_bad += a != 0.0f;
            }
            over_far += inside_by(far_shape, q) >= 1.0f && a > 0.3f && scene[i] > 0.5f;
        }
    EXPECT_GT(covered, kSide * kSide / 4) << "the splats cover a good part of the frame";
    EXPECT_EQ(bad, 0u) << "channels off the composite";
    EXPECT_GT(hidden, 60u);
    EXPECT_EQ(hidden_bad, 0u) << "pixels of the near box the splats drew over";
    EXPECT_GT(over_far, 20u) << "the far box's pixels under the splats";
}

// The gbuffer path composites with its own form into the HDR target (read before the temporal
// resolve): the layer over the black clear, and where a splat is opaque the velocity of the splat
// plane between the last two cameras; without the depth/transmittance mode the plain form.
TEST_F(SplatFeatureGbufferTest, the_gbuffer_composite_writes_colour_and_the_splats_velocity) {
    ASSERT_NE(splat_system_attach(s, r), 0u);
    EXPECT_EQ(s->composite_mode, 1u);
    const SplatGrid grid(12, 0.12f, 0.85f);
    set_grid(grid);
    splat_frames(3);
    const Camera before = cam;
    CameraDesc moved = {};
    const f32 eye[3] = {0.3f, -0.2f, 4.0f}, at[3] = {0.3f, -0.2f, 0.0f};
    memcpy(moved.position, eye, sizeof eye);
    memcpy(moved.target, at, sizeof at);
    camera_init(&cam, &moved);
    camera_update(&cam, kSide, kSide);
    splat_frames(1, true);
    const GpuRenderTarget hdr = renderer_pipeline_output(r, (u32)__builtin_ctz(RENDERER_RESOURCE_HDR_COLOR));
    ASSERT_NE(hdr, 0u);
    const std::vector<u32> colour = read_words(gpu_get_render_target_color(hdr, 0), kSide * kSide);
    const std::vector<f32> velocity = renderer_test_read_halves(gpu_get_render_target_color(hdr, 1), kSide * kSide * 2);
    std::vector<u32> depth_t(kSide * kSide * 2);
    ASSERT_NE(gpu_get_buffer_read(s->depth_t, 0, depth_t.data(), (u32)depth_t.size() * 4), 0u);
    const std::vector<f32> lay = layer();
    u32 covered = 0, bad = 0, opaque = 0, bad_velocity = 0;
    for (u32 y = 0; y < kSide; y++)
        for (u32 x = 0; x < kSide; x++) {
            const u32 p = y * kSide + x;
            covered += lay[p * 4 + 3] > 0.3f;
            f32 got[3];
            unpack_r11g11b10(colour[p], got);
            for (u32 c = 0; c < 3; c++) {
                const f32 want = lay[p * 4 + c];  // over black
                bad += fabsf(got[c] - want) > 0.035f * fmaxf(want, 0.25f);
            }
            if (!depth_t[2 * p]) continue;
            // The splat plane z = 0 under the pixel, seen by both cameras.
            opaque++;
            Vec3 o, dir;
            camera_screen_ray(&cam, (f32)x + 0.5f, (f32)y + 0.5f, (f32)kSide, (f32)kSide, &o, &dir);
            const f32 t = -o.z / dir.z, at[3] = {o.x + t * dir.x, o.y + t * dir.y, 0.0f};
            f32 want[2] = {};
            for (u32 k = 0; k < 2; k++) {
                const f32* m = k ? before.view_proj : cam.view_proj;
                const f32 w = m[3] * at[0] + m[7] * at[1] + m[15];
                for (u32 a = 0; a < 2; a++)
                    want[a] += (k ? -1.0f : 1.0f) * (m[a] * at[0] + m[4 + a] * at[1] + m[12 + a]) / w;
            }
            for (u32 a = 0; a < 2; a++)
                bad_velocity += fabsf(velocity[p * 2 + a] - want[a]) > 2e-3f + 0.01f * fabsf(want[a]);
        }
    EXPECT_GT(covered, kSide * kSide / 4);
    EXPECT_EQ(bad, 0u) << "channels off the layer";
    EXPECT_GT(opaque, kSide * kSide / 8);
    EXPECT_EQ(bad_velocity, 0u) << "velocity channels off the plane's";
    s->depth_t_mode = 0;
    EXPECT_EQ(splat_system_composite_mode(s), 0u);
    splat_frames(1);
    EXPECT_EQ(s->composite_mode, 0u) << "the next frame rebuilds the composite";
    EXPECT_EQ(s->composite_built, 1u);
}

// The feature follows a render-size change at the next prepare, refuses switches to more than
// one sample (and stops refusing once detached), a scene-less frame draws nothing, and a
// renderer shut down before the system unlinks it.
TEST_F(SplatFeatureTest, the_feature_follows_the_render_size_and_keeps_one_sample) {
    ASSERT_NE(splat_system_attach(s, r), 0u);
    EXPECT_NE(renderer_find_feature(r, "splats"), 0u);
    splat_frames(2);
    EXPECT_EQ(s->has_prev, 0u) << "no scene, no work";
    const SplatGrid grid(4, 0.2f, 0.9f);
    set_grid(grid);
    renderer_set_render_scale(r, 0.5f);
    splat_frames(2);
    u32 w = 0, h = 0;
    renderer_render_size(r, &w, &h);
    EXPECT_EQ(w, kSide / 2);
    EXPECT_EQ(s->render_width, w);
    EXPECT_EQ(s->render_height, h);
    EXPECT_EQ(gpu_get_render_target_size(s->layer, 0).width, (f32)w);

    const struct {
        u32 samples;
        int accepted;
    } rows[] = {{4, 0}, {1, 1}};
    for (const auto& row : rows) EXPECT_EQ(renderer_set_sample_count(r, row.samples), row.accepted) << row.samples;
    EXPECT_EQ(r->sample_count, 1u);
    const struct {
        u32 stage, samples;
        int accepted;
    } stages[] = {{RENDERER_SAMPLE_COUNT_PREPARE, 4, 0},
                  {RENDERER_SAMPLE_COUNT_PREPARE, 1, 1},
                  {RENDERER_SAMPLE_COUNT_COMMIT, 4, 1},
                  {RENDERER_SAMPLE_COUNT_CANCEL, 4, 1}};
    for (const auto& st : stages)
        EXPECT_EQ(splat_system_accept_sample_count(r, st.stage, st.samples, s), st.accepted) << st.stage;
    splat_system_detach(s);
    EXPECT_EQ(renderer_find_feature(r, "splats"), 0u);
    EXPECT_EQ(renderer_set_sample_count(r, 4), 1) << "without the splats the switch goes ahead";
    renderer_sample_count_cancel(r);
    // A renderer shut down first lets the system go: its shutdown then touches no renderer.
    ASSERT_NE(splat_system_attach(s, r), 0u);
    renderer_shutdown(r);
    r = nullptr;
    EXPECT_EQ(s->attached, 0u);
    EXPECT_EQ(s->renderer, nullptr);
    EXPECT_EQ(s->composite, 0u);
}

// Under the temporal pass's jitter the layer moves with the scene: one splat's alpha-weighted
// centre is where this frame's jittered projection puts the splat, not the unjittered one.
TEST_F(SplatFeatureGbufferTest, the_layer_follows_the_renderers_jitter) {
    ASSERT_NE(splat_system_attach(s, r), 0u);
    const SplatGrid one(1, 0.15f, 0.9f);
    set_grid(one);
    const f32 origin[3] = {0.0f, 0.0f, 0.0f};
    f32 jittered[2] = {}, plain[2] = {};
    for (u32 tries = 0; tries < 4; tries++) {
        splat_frames(1);
        const RendererViewParams* v = renderer_frame_view_block(r);
        project_to_screen(v->view_proj, origin, (f32)kSide, (f32)kSide, jittered);
        project_to_screen(v->view_proj_unjittered, origin, (f32)kSide, (f32)kSide, plain);
        if (hypotf(jittered[0] - plain[0], jittered[1] - plain[1]) > 0.15f) break;
    }
    ASSERT_GT(hypotf(jittered[0] - plain[0], jittered[1] - plain[1]), 0.15f) << "a frame with a jitter to see";
    const std::vector<f32> lay = layer();
    f64 sum = 0.0, cx = 0.0, cy = 0.0;
    for (u32 y = 0; y < kSide; y++)
        for (u32 x = 0; x < kSide; x++) {
            const f64 a = lay[(y * kSide + x) * 4 + 3];
            sum += a, cx += a * (x + 0.5), cy += a * (y + 0.5);
        }
    ASSERT_GT(sum, 4.0);
    EXPECT_NEAR(cx / sum, jittered[0], 0.05);
    EXPECT_NEAR(cy / sum, jittered[1], 0.05);
}

// The upscaling path's form: the layer sized to the render size at the first prepare; where a
// splat is opaque, the device depth attachment takes its depth; the opaque colour attachment
// gets the splats as the colour does.
TEST_F(SplatFeatureTaauTest, the_upscaling_composite_writes_the_splats_depth_and_opaque_colour) {
    ASSERT_NE(splat_system_attach(s, r), 0u);
    EXPECT_EQ(s->composite_mode, 2u);
    renderer_set_upscale_quality(r, 3);  // a render size below the output's
    const SplatGrid grid(12, 0.12f, 0.85f);
    set_grid(grid);
    splat_frames(3, true);
    u32 w = 0, h = 0;
    renderer_render_size(r, &w, &h);
    ASSERT_LT(w, kSide) << "the render size is below the output's";
    EXPECT_EQ(s->render_width, w);
    EXPECT_EQ(s->render_height, h);
    const GpuRenderTarget hdr = renderer_pipeline_output(r, (u32)__builtin_ctz(RENDERER_RESOURCE_HDR_COLOR));
    ASSERT_NE(hdr, 0u);
    const std::vector<u32> colour = read_words(gpu_get_render_target_color(hdr, 0), w * h);
    const std::vector<u32> depth = read_words(gpu_get_render_target_color(hdr, 3), w * h);
    const std::vector<u32> opaque_colour = read_words(gpu_get_render_target_color(hdr, 5), w * h);
    const std::vector<f32> lay = renderer_test_read_halves(splat_system_layer_texture(s), w * h * 4);
    std::vector<u32> depth_t(w * h * 2);
    ASSERT_NE(gpu_get_buffer_read(s->depth_t, 0, depth_t.data(), (u32)depth_t.size() * 4), 0u);
    u32 opaque = 0, bad_depth = 0, bad_colour = 0;
    for (u32 p = 0; p < w * h; p++) {
        f32 c0[3], c5[3];
        unpack_r11g11b10(colour[p], c0);
        unpack_r11g11b10(opaque_colour[p], c5);
        for (u32 c = 0; c < 3; c++) {
            const f32 want = lay[p * 4 + c];
            bad_colour += fabsf(c0[c] - want) > 0.035f * fmaxf(want, 0.25f);
            bad_colour += fabsf(c5[c] - want) > 0.035f * fmaxf(want, 0.25f);
        }
        if (!depth_t[2 * p]) continue;
        opaque++;
        bad_depth += depth[p] != depth_t[2 * p];
    }
    EXPECT_GT(opaque, w * h / 8);
    EXPECT_EQ(bad_depth, 0u) << "depth texels other than the splats' depth word";
    EXPECT_EQ(bad_colour, 0u);
}

TEST_F(SplatFeatureMsaaDeathTest, attaching_to_a_multisampled_renderer_asserts) {
    EXPECT_DEATH(splat_system_attach(s, r),
                 "splat_system: MSAA renderer \\(sample_count 4\\) is unsupported; splats require sample_count 1");
}

// The layer and its composite are one view: a two-view renderer refuses the feature and the
// system stays unlinked, its composite pipeline gone.
TEST_F(SplatFeatureStereoTest, a_two_view_renderer_refuses_the_feature) {
    EXPECT_EQ(splat_system_attach(s, r), 0u);
    EXPECT_EQ(s->attached, 0u);
    EXPECT_EQ(s->renderer, nullptr);
    EXPECT_EQ(s->composite, 0u);
    EXPECT_EQ(renderer_find_feature(r, "splats"), 0u);
}

}  // namespace
