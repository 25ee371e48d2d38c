// The shadow phase on a whole renderer (lavapipe, validation on): casters drawn into the atlas
// through the shadows feature's fit-box cascade, the static one rebuilt into the cache once and
// restored on later frames; the depth read back from the atlas equals a CPU projection of the
// boxes along the light at every texel away from a silhouette, and 0 (nothing) elsewhere; a lit
// ground under a caster is dark exactly where a CPU ray toward the light meets the caster; clearing
// chosen shadow views empties exactly their rectangles.
#include "engine/rendering/renderer_shadow_pass.h"

#include <math.h>

#include <algorithm>

#include "engine/rendering/features/shadows.h"
#include "engine/rendering/lit_model.h"
#include "engine/rendering/renderer_frame.h"
#include "instances_test_util.h"
#include "lib/mat4.h"

namespace {

constexpr u32 kShadowTile = 128;

struct ShadowBox {
    f32 lo[3], hi[3];
};

// Clip depth (z / w) of the caster surface nearest the light along the light ray through atlas
// NDC (x, y), or -1 where no box is hit. `m` is the cascade's column-major world-to-clip matrix,
// orthographic along the light, so the ray runs along the matrix's inverse z direction.
f32 shadow_reference_depth(const f32 m[16], const std::vector<ShadowBox>& boxes, f32 x, f32 y) {
    f32 inv[16];
    if (!mat4_cofactor_inverse(inv, m)) return -1.0f;
    auto unproject = [&](f32 z, f32 out[3]) {
        f32 w = inv[3] * x + inv[7] * y + inv[11] * z + inv[15];
        for (u32 k = 0; k < 3; k++) out[k] = (inv[k] * x + inv[4 + k] * y + inv[8 + k] * z + inv[12 + k]) / w;
    };
    f32 a[3], b[3];
    unproject(0.0f, a);  // far from the light
    unproject(1.0f, b);  // near the light
    f32 best = -1.0f;
    for (const ShadowBox& box : boxes) {
        // The segment a -> b inside the box: the exit toward b is the surface the light meets.
        f32 t0 = 0.0f, t1 = 1.0f;
        for (u32 k = 0; k < 3 && t0 <= t1; k++) {
            f32 d = b[k] - a[k];
            if (fabsf(d) < 1e-12f) {
                if (a[k] < box.lo[k] || a[k] > box.hi[k]) t0 = 2.0f;
                continue;
            }
            f32 u = (box.lo[k] - a[k]) / d, v = (box.hi[k] - a[k]) / d;
            t0 = fmaxf(t0, fminf(u, v));
            t1 = fminf(t1, fmaxf(u, v));
        }
        if (t0 <= t1) best = fmaxf(best, t1);  // depth runs linearly from 0 at a to 1 at b
    }
    return best;
}

// Entry distance of the ray o + t d (t > 0) into a box, or -1 when it misses.
f32 shadow_ray_box(const f32 o[3], const f32 d[3], const ShadowBox& box) {
    f32 t0 = 1e-4f, t1 = 1e30f;
    for (u32 k = 0; k < 3; k++) {
        if (fabsf(d[k]) < 1e-12f) {
            if (o[k] < box.lo[k] || o[k] > box.hi[k]) return -1.0f;
            continue;
        }
        f32 u = (box.lo[k] - o[k]) / d[k], v = (box.hi[k] - o[k]) / d[k];
        t0 = fmaxf(t0, fminf(u, v));
        t1 = fminf(t1, fmaxf(u, v));
    }
    return t0 <= t1 ? t0 : -1.0f;
}

// What the light (intensity 1, white) adds to the grey ground at `p` seen from the camera of
// ground_scene: the lit model's Lambert and GGX terms.
f32 shadow_pass_lit(const f32 p[3], const f32 to_light[3]) {
    f64 base = renderer_test_srgb_linear(0.5f);
    LitSurface s = {{p[0], p[1], p[2]},     {0, 1, 0},      {0, 4, 4}, {base, base, base},
                    LIT_STANDARD_ROUGHNESS, LIT_STANDARD_F0};
    const f64 l[3] = {to_light[0], to_light[1], to_light[2]}, white[3] = {1, 1, 1};
    f64 out[3];
    lit_directional_light(&s, l, white, out);
    return (f32)out[0];
}

struct RendererShadowPassTest : DrawnSceneFixture {
    RendererShadowDesc settings = {kShadowTile, {}, SHADOW_DEPTH_D32, 1, {}, 0, 0, 0};
    void SetUp() override {
        shadows = 1;
        shadow_settings = &settings;
        DrawnSceneFixture::SetUp();
    }
    // A camera above the ground looking at the origin, ambient 0.2, one shadow-casting light along
    // `dir`, a fit box around the scene; the ground is the top face (y = 0) of a grey cube of side
    // 6, the caster a grey unit box from y = 0.5 to 1.5.
    void ground_scene(const f32 dir[3]) {
        CameraDesc c = {{0.0f, 4.0f, 4.0f}, {0.0f, 0.0f, 0.0f}, {}, 0, 60.0f};
        camera_init(&cam, &c);
        camera_update(&cam, kSide, kSide);
        instances_test_set_ambient(r, 0.2f, 1.0f);
        const f32 fit[6] = {-3, -0.5f, -3, 3, 2, 3};
        renderer_shadows_set_fit_bounds(r, fit);
        const f32 intensity = instances_test_light_intensity(r, 1.0f);
        RendererDirectionalLight light = {{dir[0], dir[1], dir[2]}, {1, 1, 1}, intensity, 1, 1.0f, 0, 0, 0};
        renderer_set_directional_lights(r, &light, 1);
        MaterialHandle grey = flat("shadow_pass_ground", {0.5f, 0.5f, 0.5f, 1.0f}, 0);
        place(box(-3.0f, 3.0f), grey, 0.0f, -3.0f, 0.0f);
        u64 caster = place(box(-0.5f, 0.5f), grey, 0.0f, 1.0f, 0.0f);
        renderer_submesh_instance_set_cast_shadows(r, caster, 1);
    }
    std::vector<f32> atlas_depth(u32 width = kShadowTile, u32 height = kShadowTile) {
        std::vector<f32> depth(width * height);
        EXPECT_NE(gpu_read_texture(renderer_shadows_atlas_texture(r), 0, 0, depth.data(), (u32)depth.size() * 4), 0u);
        return depth;
    }
    // Texels of cascade `k`'s rectangle in an atlas `stride` texels wide (every second one) off the
    // CPU projection of `boxes` through the cascade's matrix: the box depth nearest the light where
    // a box is hit, else 0. Texels within two texels of a silhouette are not judged;
    // `judged_hit[b]` counts judged texels where box b is hit, `judged_empty` the empty ones.
    static u32 cascade_mismatches(const std::vector<f32>& atlas, u32 stride, const ShadowFrameSetup* setup, u32 k,
                                  const std::vector<ShadowBox>& boxes, u32* judged_hit, u32* judged_empty) {
        const f32* vp = setup->viewport[k];
        const f32* m = setup->view_proj[k];
        const u32 res = (u32)vp[2];
        u32 bad = 0;
        for (u32 j = 0; j < res; j += 2)
            for (u32 i = 0; i < res; i += 2) {
                // Texel centre to NDC: the viewport is flipped, so row 0 is clip y = +1.
                auto ndc = [res](f32 px) { return px / (f32)res * 2.0f - 1.0f; };
                f32 x = ndc((f32)i + 0.5f), y = -ndc((f32)j + 0.5f);
                f32 want = shadow_reference_depth(m, boxes, x, y);
                bool edge = false;
                const f32 step = 2.0f * 2.0f / (f32)res;
                for (f32 dx : {-step, 0.0f, step})
                    for (f32 dy : {-step, 0.0f, step})
                        edge |= (shadow_reference_depth(m, boxes, x + dx, y + dy) < 0.0f) != (want < 0.0f);
                if (edge) continue;
                f32 texel = atlas[((u32)vp[1] + j) * stride + (u32)vp[0] + i];
                if (want < 0.0f) {
                    (*judged_empty)++;
                    bad += texel != 0.0f;
                } else {
                    for (u32 b = 0; b < boxes.size(); b++)
                        judged_hit[b] += shadow_reference_depth(m, {boxes[b]}, x, y) >= 0.0f;
                    bad += fabsf(texel - want) > 1e-4f;
                }
            }
        return bad;
    }
};

TEST_F(RendererShadowPassTest, atlas_depth_matches_the_cpu_projection_of_static_and_moving_casters) {
    ShadowMaps* maps = renderer_shadows_state(r);
    ASSERT_NE(maps, nullptr);
    ASSERT_EQ(maps->depth_format, (u32)GPU_DEPTH_FORMAT_D32_FLOAT);
    // Biases far below a texel so that the depth compares with the bare geometry.
    renderer_shadows_set_light_params(r, 1.0f, 1e-6f, 1e-6f);
    const f32 fit[6] = {-3, -1, -3, 3, 3, 3};
    renderer_shadows_set_fit_bounds(r, fit);
    RendererDirectionalLight light = {{0.3f, -1.0f, 0.2f}, {1, 1, 1}, 2.0f, 1, 1.0f, 0, 0, 0};
    renderer_set_directional_lights(r, &light, 1);

    u64 sub = box(-0.5f, 0.5f);
    MaterialHandle m = flat("shadow_pass_caster", {0.8f, 0.8f, 0.8f, 1.0f}, 0);
    u64 still = place(sub, m, 0.0f, 0.5f, 0.0f);
    renderer_submesh_instance_set_cast_shadows(r, still, 1);
    renderer_submesh_instance_set_static_shadow(r, still, 1);
    u64 moving = place(sub, m, 1.5f, 1.5f, -1.0f);
    renderer_submesh_instance_set_cast_shadows(r, moving, 1);
    const std::vector<ShadowBox> boxes = {{{-0.5f, 0.0f, -0.5f}, {0.5f, 1.0f, 0.5f}},
                                          {{1.0f, 1.0f, -1.5f}, {2.0f, 2.0f, -0.5f}}};

    // Frame 1 rebuilds the cached cascade with the static box; later frames restore it.
    frames(1);
    const ShadowFrameSetup* setup = renderer_shadow_setup(r);
    ASSERT_EQ(setup->cascade_count, 1u);
    EXPECT_EQ(setup->rebuilt_mask, 1u);
    EXPECT_EQ(r->frame_lists->stats.static_shadow_triangles, 12u);
    EXPECT_EQ(r->frame_lists->stats.shadow_triangles, 12u);
    frames(3);
    EXPECT_EQ(setup->rebuilt_mask, 0u);
    EXPECT_EQ(setup->cached_mask, 1u);
    EXPECT_EQ(r->frame_lists->stats.static_shadow_triangles, 0u) << "restored, not drawn again";

    ASSERT_EQ(setup->viewport[0][2], (f32)kShadowTile);
    u32 judged_hit[2] = {}, judged_empty = 0;
    u32 bad = cascade_mismatches(atlas_depth(), kShadowTile, setup, 0, boxes, judged_hit, &judged_empty);
    EXPECT_EQ(bad, 0u);
    EXPECT_GT(judged_hit[0], 20u) << "the static box, restored from the cache";
    EXPECT_GT(judged_hit[1], 20u) << "the moving box, drawn this frame";
    EXPECT_GT(judged_empty, 1000u);
}

// The depth bias pushes a caster along the light by a world distance: the light's direction may
// come at any length, and the atlas is the same for each (scales by powers of two keep the fit's
// unit direction bit for bit).
TEST_F(RendererShadowPassTest, the_depth_bias_is_the_same_for_any_length_of_the_light_direction) {
    renderer_shadows_set_light_params(r, 1.0f, 2.0f, 1e-6f);
    const f32 fit[6] = {-3, -1, -3, 3, 3, 3};
    renderer_shadows_set_fit_bounds(r, fit);
    u64 caster = place(box(-0.5f, 0.5f), flat("shadow_pass_biased", {0.8f, 0.8f, 0.8f, 1.0f}, 0), 0.0f, 0.5f, 0.0f);
    renderer_submesh_instance_set_cast_shadows(r, caster, 1);
    std::vector<f32> unit;
    for (f32 scale : {1.0f, 8.0f, 0.125f}) {
        SCOPED_TRACE(scale);
        RendererDirectionalLight light = {{0.3f * scale, -1.0f * scale, 0.2f * scale}, {1, 1, 1}, 2.0f, 1, 1, 0, 0, 0};
        renderer_set_directional_lights(r, &light, 1);
        frames(1);
        std::vector<f32> depth = atlas_depth();
        if (unit.empty()) {
            unit = depth;
            EXPECT_GT(std::count_if(depth.begin(), depth.end(), [](f32 v) { return v > 0.0f; }), 100);
            continue;
        }
        u32 differ = 0;
        for (size_t i = 0; i < depth.size(); i++) differ += depth[i] != unit[i] ? 1u : 0u;
        EXPECT_EQ(differ, 0u);
    }
}

// Two cascades fitted to the camera (splits at 3 and 12), each drawn in one pass through the
// viewport array into its own atlas rectangle.
struct RendererShadowCascadesTest : RendererShadowPassTest {
    void SetUp() override {
        settings.cascade_count = 2;
        settings.cascade_splits[0] = 3.0f;
        settings.cascade_splits[1] = 12.0f;
        settings.max_distance = 12.0f;
        RendererShadowPassTest::SetUp();
    }
};

// A caster 1.5 to 2.5 in front of the camera and one 7.5 to 10.5 away: each cascade's rectangle
// holds the CPU projection, through that cascade's matrix, of the casters routed to it (the far
// one only to the second cascade), and nothing of one cascade spills into the other's rectangle.
TEST_F(RendererShadowCascadesTest, each_cascade_rectangle_matches_the_cpu_projection_through_its_own_matrix) {
    renderer_shadows_set_light_params(r, 1.0f, 1e-6f, 1e-6f);
    RendererDirectionalLight light = {{0.3f, -1.0f, 0.2f}, {1, 1, 1}, 2.0f, 1, 1.0f, 0, 0, 0};
    renderer_set_directional_lights(r, &light, 1);
    MaterialHandle m = flat("shadow_cascade_caster", {0.8f, 0.8f, 0.8f, 1.0f}, 0);
    // The far caster is wider: the second cascade spends a texel on more than a tenth of a unit.
    const f32 at[2][3] = {{0.0f, 0.0f, 2.0f}, {0.5f, 0.0f, -5.0f}}, half[2] = {0.5f, 1.5f};
    std::vector<ShadowBox> boxes;
    for (u32 b = 0; b < 2; b++) {
        const f32* p = at[b];
        renderer_submesh_instance_set_cast_shadows(r, place(box(-half[b], half[b]), m, p[0], p[1], p[2]), 1);
        boxes.push_back({{p[0] - half[b], p[1] - half[b], p[2] - half[b]}, {p[0] + half[b], p[1] + half[b], p[2] + half[b]}});
    }
    frames(2);
    const ShadowFrameSetup* setup = renderer_shadow_setup(r);
    ASSERT_EQ(setup->cascade_count, 2u);
    EXPECT_TRUE(setup->viewport[0][0] != setup->viewport[1][0] || setup->viewport[0][1] != setup->viewport[1][1]);
    GpuTextureInfo info = {};
    ASSERT_NE(gpu_get_texture_info(renderer_shadows_atlas_texture(r), &info), 0u);
    for (u32 k = 0; k < 2; k++) {
        ASSERT_LE(setup->viewport[k][0] + setup->viewport[k][2], (f32)info.width);
        ASSERT_LE(setup->viewport[k][1] + setup->viewport[k][3], (f32)info.height);
    }
    std::vector<f32> atlas = atlas_depth(info.width, info.height);
    // Which caster each cascade draws: the near one in the first; the far one in the second only.
    u32 routed[2];
    for (u32 b = 0; b < 2; b++) {
        const f32 bounds[6] = {boxes[b].lo[0], boxes[b].lo[1], boxes[b].lo[2],
                               boxes[b].hi[0], boxes[b].hi[1], boxes[b].hi[2]};
        routed[b] = shadow_setup_cascade_mask(setup, 3u, bounds);
    }
    EXPECT_TRUE(routed[0] & 1u);
    EXPECT_TRUE(routed[1] & 2u);
    for (u32 k = 0; k < 2; k++) {
        SCOPED_TRACE(testing::Message() << "cascade " << k);
        std::vector<ShadowBox> drawn;
        std::vector<u32> which;
        for (u32 b = 0; b < 2; b++)
            if (routed[b] >> k & 1u) drawn.push_back(boxes[b]), which.push_back(b);
        u32 hit[2] = {}, empty = 0;
        EXPECT_EQ(cascade_mismatches(atlas, info.width, setup, k, drawn, hit, &empty), 0u);
        EXPECT_GT(empty, 1000u);
        u32 near_hits = 0, far_hits = 0;
        for (u32 i = 0; i < drawn.size(); i++) (which[i] ? far_hits : near_hits) += hit[i];
        if (k == 0) {
            EXPECT_GT(near_hits, 20u);
            EXPECT_EQ(far_hits, 0u) << "the far caster lies outside the first cascade";
        } else {
            EXPECT_GT(far_hits, 20u);
        }
    }
}

TEST_F(RendererShadowPassTest, a_lit_ground_is_shadowed_exactly_where_the_caster_blocks_the_light) {
    const f32 dir[3] = {0.3f, -1.0f, 0.2f};
    ground_scene(dir);
    const ShadowBox block = {{-0.5f, 0.5f, -0.5f}, {0.5f, 1.5f, 0.5f}};

    frames(1);  // the first frame picks the quality level, which sets the filter
    renderer_shadows_set_filter(r, SHADOW_FILTER_HARD);
    std::vector<f32> px = frames(2);
    ASSERT_EQ(renderer_shadow_setup(r)->cascade_count, 1u);

    f32 len = sqrtf(dir[0] * dir[0] + dir[1] * dir[1] + dir[2] * dir[2]);
    const f32 to_light[3] = {-dir[0] / len, -dir[1] / len, -dir[2] / len};
    f32 base = renderer_test_srgb_linear(0.5f);
    f32 dark = base * 0.2f;
    // Where the pixel's ray meets the ground: 0 misses or meets the caster first, 1 lit, 2 shadowed.
    f32 ground[3] = {};
    auto state = [&](f32 x, f32 y) {
        Vec3 o, d;
        camera_screen_ray(&cam, x, y, (f32)kSide, (f32)kSide, &o, &d);
        const f32 oo[3] = {o.x, o.y, o.z}, dd[3] = {d.x, d.y, d.z};
        if (d.y >= 0.0f) return 0;
        f32 t = -o.y / d.y;
        const f32 p[3] = {o.x + t * d.x, 0.0f, o.z + t * d.z};
        memcpy(ground, p, sizeof p);
        if (fabsf(p[0]) > 2.9f || fabsf(p[2]) > 2.9f) return 0;
        f32 hit = shadow_ray_box(oo, dd, block);
        if (hit >= 0.0f && hit < t) return 0;
        return shadow_ray_box(p, to_light, block) >= 0.0f ? 2 : 1;
    };
    u32 judged[3] = {}, bad = 0;
    for (u32 y = 0; y < kSide; y++)
        for (u32 x = 0; x < kSide; x++) {
            f32 fx = (f32)x + 0.5f, fy = (f32)y + 0.5f;
            i32 s0 = state(fx, fy);
            f32 lit = dark + shadow_pass_lit(ground, to_light);
            // A pixel and a pixel and a half around it must agree: the edge band is not judged.
            bool edge = false;
            for (f32 dx : {-1.5f, 0.0f, 1.5f})
                for (f32 dy : {-1.5f, 0.0f, 1.5f}) edge |= state(fx + dx, fy + dy) != s0;
            if (edge || s0 == 0) continue;
            judged[s0]++;
            const f32* got = &px[(y * kSide + x) * 4];
            f32 want = s0 == 2 ? dark : lit;
            for (u32 k = 0; k < 3; k++) bad += fabsf(got[k] - want) > 0.01f;
        }
    EXPECT_EQ(bad, 0u);
    EXPECT_GT(judged[1], 200u) << "lit ground";
    EXPECT_GT(judged[2], 10u) << "shadowed ground";
}

// Across the shadow's far edge on one pixel row, each filter mode brightens without a step back,
// and a wider footprint leaves more pixels between shadow and light.
TEST_F(RendererShadowPassTest, wider_filter_modes_soften_the_shadow_edge_monotonically) {
    const f32 dir[3] = {1.2f, -1.0f, 0.0f};
    ground_scene(dir);
    frames(1);
    renderer_shadows_set_tile_size(r, 64);  // coarse texels: the footprints span several pixels
    // The shadow reaches x = 0.5 + 1.5 x 1.2 = 2.3 on the ground; the row through z = 0.
    f32 a[2], b[2];
    const f32 inside[3] = {1.6f, 0.0f, 0.0f}, outside[3] = {2.9f, 0.0f, 0.0f};
    project_to_screen(cam.view_proj, inside, (f32)kSide, (f32)kSide, a);
    project_to_screen(cam.view_proj, outside, (f32)kSide, (f32)kSide, b);
    u32 row = (u32)a[1], x0 = (u32)ceilf(a[0]), x1 = (u32)b[0];
    ASSERT_LT(x0 + 6, x1);
    const f32 to_light[3] = {-dir[0], -dir[1], -dir[2]};
    f32 dark = renderer_test_srgb_linear(0.5f) * 0.2f;
    // The unshadowed value of each pixel of the row (the specular lobe varies along it).
    std::vector<f32> lit(kSide);
    for (u32 x = x0; x <= x1; x++) {
        Vec3 o, d;
        camera_screen_ray(&cam, (f32)x + 0.5f, (f32)row + 0.5f, (f32)kSide, (f32)kSide, &o, &d);
        f32 t = -o.y / d.y;
        const f32 p[3] = {o.x + t * d.x, 0.0f, o.z + t * d.z};
        lit[x] = dark + shadow_pass_lit(p, to_light);
    }
    u32 between[3] = {};
    const u32 filters[3] = {SHADOW_FILTER_HARD, SHADOW_FILTER_LOW, SHADOW_FILTER_HIGH};
    for (u32 k = 0; k < 3; k++) {
        renderer_shadows_set_filter(r, filters[k]);
        std::vector<f32> px = frames(1);
        SCOPED_TRACE(k);
        f32 last = -1.0f;
        for (u32 x = x0; x <= x1; x++) {
            // The share of the light that reaches the pixel: 0 in full shadow, 1 lit.
            f32 v = px[(row * kSide + x) * 4], share = (v - dark) / (lit[x] - dark);
            EXPECT_GE(share, last - 0.01f) << "x " << x;
            last = share;
            between[k] += v > dark + 0.01f && v < lit[x] - 0.01f;
        }
        EXPECT_NEAR(px[(row * kSide + x0) * 4], dark, 0.01f);
        EXPECT_NEAR(px[(row * kSide + x1) * 4], lit[x1], 0.01f);
    }
    EXPECT_LE(between[0], between[1]);
    EXPECT_LE(between[1], between[2]);
    EXPECT_LT(between[0], between[2]);
}

// Clearing shadow views empties exactly the rectangles of the views asked for: an atlas filled at
// depth 1 reads 0 in those views and 1 everywhere else.
TEST_F(RendererShadowPassTest, clearing_views_empties_only_their_rectangles) {
    constexpr u32 kW = 64, kH = 32;
    GpuRenderTargetDesc d = {};
    d.label = "shadow clear test";
    d.width = kW;
    d.height = kH;
    d.depth_only = 1;
    d.depth_format = r->shadow->provider.atlas_format;
    GpuRenderTarget atlas = gpu_make_render_target(&d);
    ASSERT_NE(atlas, 0u);
    ShadowFrameSetup setup = {};
    setup.cascade_count = 3;
    const f32 views[3][6] = {{0, 0, 16, 32, 0, 1}, {16, 0, 16, 32, 0, 1}, {32, 0, 32, 32, 0, 1}};
    memcpy(setup.viewport, views, sizeof views);
    renderer_clear_shadow_views(r, atlas, &setup, 0);  // makes the clear pipeline, draws nothing
    ASSERT_TRUE(renderer_test_wait_ready(r->shadow->clear_pipeline));
    for (u32 mask : {0x5u, 0x2u, 0x8u, 0x0u}) {
        SCOPED_TRACE(mask);
        gpu_begin_frame();
        GpuPassDesc fill = {};
        fill.render_target = atlas;
        fill.clear_depth = 1.0f;
        gpu_begin_pass(&fill);
        gpu_end_pass();
        renderer_clear_shadow_views(r, atlas, &setup, mask);
        gpu_end_frame();
        gpu_wait_idle();
        std::vector<f32> depth(kW * kH);
        ASSERT_NE(gpu_read_texture(gpu_get_render_target_depth(atlas), 0, 0, depth.data(), kW * kH * 4), 0u);
        u32 wrong = 0;
        for (u32 y = 0; y < kH; y++)
            for (u32 x = 0; x < kW; x++) {
                u32 view = x < 16 ? 0u : x < 32 ? 1u : 2u;
                f32 want = (mask >> view & 1u) ? 0.0f : 1.0f;
                wrong += depth[y * kW + x] != want ? 1u : 0u;
            }
        EXPECT_EQ(wrong, 0u);
    }
    gpu_destroy_render_target(atlas);
}

}  // namespace
