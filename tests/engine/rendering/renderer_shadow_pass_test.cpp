// The shadow phase on a whole renderer (lavapipe, validation on): casters drawn into the atlas
// through the shadows feature's fit-box cascade, the static one rebuilt into the cache once and
// restored on later frames; the depth read back from the atlas equals a CPU projection of the
// boxes along the light at every texel away from a silhouette, and 0 (nothing) elsewhere.
#include "engine/rendering/renderer_shadow_pass.h"

#include <math.h>

#include "engine/rendering/features/shadows.h"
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

struct RendererShadowPassTest : DrawnSceneFixture {
    RendererShadowDesc settings = {kShadowTile, {}, SHADOW_DEPTH_D32, 1, {}, 0, 0, 0};
    void SetUp() override {
        shadows = 1;
        shadow_settings = &settings;
        DrawnSceneFixture::SetUp();
    }
    std::vector<f32> atlas_depth() {
        std::vector<f32> depth(kShadowTile * kShadowTile);
        EXPECT_NE(gpu_read_texture(renderer_shadows_atlas_texture(r), 0, 0, depth.data(), (u32)depth.size() * 4), 0u);
        return depth;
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

    std::vector<f32> got = atlas_depth();
    const f32* vp = setup->viewport[0];
    ASSERT_EQ(vp[2], (f32)kShadowTile);
    u32 judged_hit[2] = {}, judged_empty = 0, bad = 0;
    for (u32 j = 0; j < kShadowTile; j += 2)
        for (u32 i = 0; i < kShadowTile; i += 2) {
            // Texel centre to NDC: the viewport is flipped, so row 0 is clip y = +1.
            auto ndc = [](f32 px) { return px / (f32)kShadowTile * 2.0f - 1.0f; };
            f32 x = ndc((f32)i + 0.5f), y = -ndc((f32)j + 0.5f);
            f32 want = shadow_reference_depth(setup->view_proj[0], boxes, x, y);
            // Texels within two texels of a silhouette are not judged.
            bool edge = false;
            const f32 step = 2.0f * 2.0f / (f32)kShadowTile;
            for (f32 dx : {-step, 0.0f, step})
                for (f32 dy : {-step, 0.0f, step})
                    edge |=
                        (shadow_reference_depth(setup->view_proj[0], boxes, x + dx, y + dy) < 0.0f) != (want < 0.0f);
            if (edge) continue;
            f32 texel = got[j * kShadowTile + i];
            if (want < 0.0f) {
                judged_empty++;
                bad += texel != 0.0f;
            } else {
                for (u32 k = 0; k < 2; k++)
                    judged_hit[k] += shadow_reference_depth(setup->view_proj[0], {boxes[k]}, x, y) >= 0.0f;
                bad += fabsf(texel - want) > 1e-4f;
            }
        }
    EXPECT_EQ(bad, 0u);
    EXPECT_GT(judged_hit[0], 20u) << "the static box, restored from the cache";
    EXPECT_GT(judged_hit[1], 20u) << "the moving box, drawn this frame";
    EXPECT_GT(judged_empty, 1000u);
}

}  // namespace
