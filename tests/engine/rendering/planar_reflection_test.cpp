// Planar reflections: the level counts, the quality table and the binding levels; then, in a whole
// renderer on lavapipe with validation, a box above a floor plane drawn through the mirrored view:
// the colour shows the mirrored box where the camera would see it (the mirrored view flips the
// image left to right), the contact matches a CPU ray cast of the mirrored box, every level is the
// downsample of the one above and left readable, and resized storage retires until its frame is over.
#include "engine/rendering/planar_reflection.h"

#include <math.h>

#include <functional>

#include "bilinear_test_util.h"
#include "engine/gpu/internal/gpu_res.h"
#include "engine/rendering/renderer_feature.h"
#include "engine/rendering/renderer_view_pass.h"
#include "instances_test_util.h"

TEST(PlanarReflection, levels_quality_and_binding_levels) {
    const struct {
        u32 w, h, mips;
    } rows[] = {{1920, 1080, 8}, {256, 2, 2}, {1, 1, 1}, {1000, 4, 3}, {64, 64, 7}, {4096, 4096, 8}, {2, 1, 1}};
    for (const auto& r : rows) EXPECT_EQ(planar_reflection_mip_count(r.w, r.h), r.mips) << r.w << "x" << r.h;
    const PlanarReflectionQuality want[4] = {{0, 0.5f}, {1, 0.5f}, {1, 0.5f}, {1, 0.75f}};
    for (u32 q = 0; q < 4; q++) {
        PlanarReflectionQuality got = planar_reflection_quality_settings((RendererQuality)q);
        EXPECT_EQ(got.flag, want[q].flag) << q;
        EXPECT_EQ(got.scale, want[q].scale) << q;
    }
    GpuComputeBindings b = {};
    for (u32 i = 0; i < 3; i++) b.storage_textures[i].mip = 9;
    planar_reflection_bindings_set_level(&b, 4);
    EXPECT_EQ(b.storage_textures[0].mip, 4u);
    EXPECT_EQ(b.storage_textures[1].mip, 4u);
    EXPECT_EQ(b.storage_textures[2].mip, 9u);
    compute_bindings_set_level(&b, 2);
    EXPECT_EQ(b.storage_textures[0].mip, 2u);
    EXPECT_EQ(b.storage_textures[1].mip, 4u);
}

namespace {

// The plane y = -0.6 under a box of side 0.6 centred at (0.3, 0, 0); the camera at (0, 0, 4).
const f32 kPlane[4] = {0.0f, 1.0f, 0.0f, 0.6f};
const f32 kBox[3] = {0.3f, 0.0f, 0.0f};

// What the recording feature does each frame: one reflection per listed size.
struct ReflectionScript {
    PlanarReflection pr = {};
    std::vector<u64> instances;
    std::vector<u32> sizes;  // each a square reflection this frame, in order
    std::function<void(u32)> after_end;
};

ReflectionScript& script() {
    static ReflectionScript s;
    return s;
}

void record_reflection(RendererState* r, RendererPhaseContext*, void*) {
    ReflectionScript& s = script();
    for (u32 k = 0; k < s.sizes.size(); k++) {
        RendererViewParams mirrored;
        view_params_mirrored(&mirrored, renderer_frame_view_block(r), kPlane, (i32)s.sizes[k], (i32)s.sizes[k]);
        planar_reflection_begin(&s.pr, &mirrored);
        RendererDrawInstancesDesc d = {};
        d.view = &mirrored;
        d.instances = s.instances.data();
        d.count = (u32)s.instances.size();
        if (s.pr.open) renderer_draw_instances(r, &d);
        planar_reflection_end(&s.pr);
        if (s.after_end) s.after_end(k);
    }
}

struct PlanarReflectionTest : DrawnSceneFixture {
    void SetUp() override {
        DrawnSceneFixture::SetUp();
        script() = ReflectionScript{};
        planar_reflection_init(&script().pr, r);
        RendererFeatureDesc fd = {};
        fd.name = "planar_reflection_test";
        fd.record[RENDERER_PHASE_AFTER_RESOLVE] = record_reflection;
        ASSERT_NE(renderer_add_feature(r, &fd), 0u);
    }
    void TearDown() override {
        planar_reflection_release(&script().pr);
        script() = ReflectionScript{};
        DrawnSceneFixture::TearDown();
    }
    // Frames until the view pipelines and both passes are compiled, then one that draws.
    void draw_ready() {
        RendererPassLayout l = {};
        l.color_count = 1;
        l.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA16F;
        l.sample_count = 1;
        l.depth = 1;
        RendererDrawInstancesDesc d = {};
        d.instances = script().instances.data();
        d.count = (u32)script().instances.size();
        for (u32 i = 0;
             i < 4000 && !(renderer_draw_instances_ready(r, &l, &d) && planar_reflection_ready(&script().pr)); i++)
            os_sleep_us(5000);
        ASSERT_TRUE(planar_reflection_ready(&script().pr));
        frames(1);
    }
    std::vector<f32> level(GpuTexture t, u32 mip, u32 w, u32 h) {
        std::vector<u16> half(w * h * 4);
        EXPECT_NE(gpu_read_texture(t, mip, 0, half.data(), (u32)half.size() * 2), 0u);
        std::vector<f32> out(half.size());
        for (size_t i = 0; i < half.size(); i++) out[i] = mesh_half_to_float(half[i]);
        return out;
    }
    // The contact the mirrored box gives at reflection pixel (x, y), or -1 off the box: the
    // mirrored view sees what the frame camera sees of the mirrored scene, flipped left to right.
    f32 contact_at(u32 x, u32 y) {
        f32 ndc[2] = {1.0f - 2.0f * ((f32)x + 0.5f) / kSide, 1.0f - 2.0f * ((f32)y + 0.5f) / kSide};
        f32 a[3], b[3];
        for (u32 k = 0; k < 2; k++) {
            f32 c[4] = {ndc[0], ndc[1], k ? 0.5f : 1.0f, 1.0f}, w[4];
            for (u32 row = 0; row < 4; row++)
                w[row] = cam.inv_view_proj[row] * c[0] + cam.inv_view_proj[4 + row] * c[1] +
                         cam.inv_view_proj[8 + row] * c[2] + cam.inv_view_proj[12 + row] * c[3];
            for (u32 i = 0; i < 3; i++) (k ? b : a)[i] = w[i] / w[3];
        }
        const f32 centre[3] = {kBox[0], -2.0f * kPlane[3] - kBox[1], kBox[2]};
        f32 t0 = -1e30f, t1 = 1e30f;
        for (u32 i = 0; i < 3; i++) {
            f32 dir = b[i] - a[i];
            f32 lo = centre[i] - 0.3f - a[i], hi = centre[i] + 0.3f - a[i];
            if (fabsf(dir) < 1e-12f) {
                if (lo > 0.0f || hi < 0.0f) return -1.0f;
                continue;
            }
            f32 u = lo / dir, v = hi / dir;
            t0 = fmaxf(t0, fminf(u, v)), t1 = fminf(t1, fmaxf(u, v));
        }
        if (t0 > t1 || t1 < 0.0f) return -1.0f;
        f32 hy = a[1] + (b[1] - a[1]) * t0;
        f32 h = fabsf(hy + kPlane[3]), cam_h = kPlane[3];  // the camera sits at y = 0
        return h / (cam_h + h);
    }
};

}  // namespace

TEST_F(PlanarReflectionTest, a_box_above_the_plane_is_mirrored_with_its_contact_and_every_level_downsampled) {
    MaterialHandle red = flat("pr_red", {0.75f, 0.25f, 0.5f, 1.0f}, 0);
    script().instances.push_back(place(box(-0.3f, 0.3f), red, kBox[0], kBox[1], kBox[2]));
    script().sizes = {kSide};
    draw_ready();
    const PlanarReflection& pr = script().pr;
    ASSERT_EQ(pr.mip_count, 7u);
    // Every level is left readable: the frame samples them all, and the next prepare and
    // downsample wait for those reads only through the change from shader reads.
    for (GpuTexture t : {pr.color, pr.contact})
        for (u32 m = 0; m < pr.mip_count; m++) EXPECT_EQ(gpu_vk_texture(t)->uses[m], (u32)GPU_USE_SHADER_READ) << m;

    // Colour: the mirrored box's silhouette, flipped left to right.
    const f32 mirrored[3] = {kBox[0], -2.0f * kPlane[3] - kBox[1], kBox[2]};
    std::vector<Pt> shape = silhouette(-0.3f, 0.3f, mirrored);
    for (Pt& p : shape) p.x = (f32)kSide - p.x;
    shape = hull(shape);
    const f32 colour[1][3] = {{0.75f, 0.25f, 0.5f}};
    std::vector<f32> c0 = level(pr.color, 0, kSide, kSide);
    u32 in = 0, out = 0;
    EXPECT_EQ(mismatches(c0, {shape}, colour, &in, &out), 0u);
    EXPECT_GT(in, 40u);
    EXPECT_GT(out, 60u);

    // Contact: against the ray cast wherever the box is a pixel or more inside; nothing drawn
    // gives (0, 0).
    std::vector<f32> k0 = level(pr.contact, 0, kSide, kSide);
    u32 judged = 0;
    for (u32 y = 0; y < kSide; y++)
        for (u32 x = 0; x < kSide; x++) {
            f32 d = inside_by(shape, {(f32)x + 0.5f, (f32)y + 0.5f});
            if (fabsf(d) < 1.0f) continue;
            const f32* k = &k0[(y * kSide + x) * 4];
            if (d < 0.0f) {
                EXPECT_EQ(k[0], 0.0f) << x << "," << y;
                EXPECT_EQ(k[1], 0.0f) << x << "," << y;
                continue;
            }
            f32 want = contact_at(x, y);
            ASSERT_GE(want, 0.0f) << x << "," << y << ": the ray cast agrees the box is there";
            EXPECT_NEAR(k[0], want, 3e-3f) << x << "," << y;
            EXPECT_EQ(k[1], 1.0f) << x << "," << y;
            judged++;
        }
    EXPECT_GT(judged, 40u);

    // Each level from the one above: colour through the 3 x 3 tent of bilinear taps, contact as
    // the mean of the texels under the pixel.
    for (u32 m = 1; m < pr.mip_count; m++) {
        i32 sw = (i32)kSide >> (m - 1), dw = (i32)kSide >> m;
        std::vector<f32> cs = level(pr.color, m - 1, (u32)sw, (u32)sw), cd = level(pr.color, m, (u32)dw, (u32)dw);
        std::vector<f32> ks = level(pr.contact, m - 1, (u32)sw, (u32)sw), kd = level(pr.contact, m, (u32)dw, (u32)dw);
        u32 off = 0;
        for (i32 y = 0; y < dw; y++)
            for (i32 x = 0; x < dw; x++)
                for (u32 c = 0; c < 4; c++) {
                    f32 u = ((f32)x + 0.5f) / (f32)dw, v = ((f32)y + 0.5f) / (f32)dw, sum = 0.0f;
                    for (i32 oy = -1; oy <= 1; oy++)
                        for (i32 ox = -1; ox <= 1; ox++) {
                            f32 t[4];
                            test_rgba_bilinear(cs, (u32)sw, (u32)sw, u + (f32)ox / (f32)sw, v + (f32)oy / (f32)sw, t);
                            sum += (ox ? 1.0f : 2.0f) * (oy ? 1.0f : 2.0f) * t[c];
                        }
                    off += fabsf(cd[((u32)y * (u32)dw + (u32)x) * 4 + c] - sum / 16.0f) > 4e-3f;
                    if (c < 2) {
                        f32 mean = 0.0f;
                        for (i32 j = 0; j < 2; j++)
                            for (i32 i = 0; i < 2; i++)
                                mean += test_rgba_texel(ks, (u32)sw, (u32)sw, 2 * x + i, 2 * y + j, c) / 4.0f;
                        off += fabsf(kd[((u32)y * (u32)dw + (u32)x) * 4 + c] - mean) > 1e-3f;
                    }
                }
        EXPECT_EQ(off, 0u) << "level " << m;
    }
}

TEST_F(PlanarReflectionTest, a_resize_retires_the_old_pair_until_its_frame_is_over) {
    MaterialHandle red = flat("pr_red", {0.75f, 0.25f, 0.5f, 1.0f}, 0);
    script().instances.push_back(place(box(-0.3f, 0.3f), red, kBox[0], kBox[1], kBox[2]));
    script().sizes = {kSide};
    draw_ready();
    PlanarReflection& pr = script().pr;
    const GpuTexture first = pr.color;
    ASSERT_NE(first, 0u);
    // One frame, three sizes: the first pair retires, the second goes at once, the third stays.
    std::vector<PlanarReflection> seen;
    script().sizes = {32, 16, 16};
    script().after_end = [&](u32) { seen.push_back(script().pr); };
    frames(1);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].retired_color, first);
    EXPECT_EQ(seen[0].width, 32u);
    EXPECT_EQ(seen[0].mip_count, 6u);
    EXPECT_EQ(seen[1].retired_color, first) << "the first pair is still retired";
    EXPECT_NE(seen[1].color, seen[0].color);
    EXPECT_EQ(seen[2].color, seen[1].color) << "the same size keeps its storage";
    EXPECT_EQ(seen[2].mip_count, 5u);
    // A later frame's begin frees the retired pair.
    seen.clear();
    script().sizes = {16};
    frames(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].retired_color, 0u);
    EXPECT_EQ(seen[0].retired_contact, 0u);
    // A zero-sized view leaves everything as it was and closed.
    seen.clear();
    script().sizes = {0};
    frames(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].width, 16u);
    EXPECT_EQ(seen[0].open, 0u);
}
