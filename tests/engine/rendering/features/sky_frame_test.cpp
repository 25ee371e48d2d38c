// The built-in skybox through whole renderer frames on lavapipe with validation: the material the
// sky makes at add time tests the far plane (reversed depth, GREATER_EQUAL, no write, no culling);
// drawn behind a box it shows the environment cube's colour along each pixel's ray (the upper half
// above the horizon, the lower half below it), times its tint, intensity and the view's exposure,
// on every pixel the box leaves and on none the box covers. The standard lit ground under an even
// environment and no lights against the CPU environment term (lit_environment): its diffuse from
// the cube or from the sky's harmonics, its specular through the split-sum table; without an
// environment the ground keeps its flat ambient alone.
#include <math.h>
#include <string.h>

#include <vector>

#include "../compute_test_util.h"
#include "../instances_test_util.h"
#include "../lit_ground_test_util.h"
#include "engine/gpu/gpu_resources.h"
#include "engine/rendering/features/sky.h"
#include "engine/rendering/renderer_pipeline_table.h"
#include "engine/rendering/renderer_uniforms.h"
#include "lib/checksum.h"

namespace {

using SkyFrameTest = DrawnSceneFixture;

struct SkyLitTest : LitGroundFixture {
    SkyState* sky = nullptr;
    void SetUp() override {
        LitGroundFixture::SetUp();
        sky = small_sky();
        ASSERT_NE(sky, nullptr);
    }
    // The ambient block the shaders saw in the last frame.
    SkyAmbientInput ambient_block() {
        SkyAmbientInput a = {};
        const u8* block = renderer_named_uniform_data(r, fnv1a32_cstr("_QvAmbientInput"), sizeof a);
        if (block) memcpy(&a, block, sizeof a);
        return a;
    }
};

}  // namespace

TEST_F(SkyFrameTest, the_far_plane_skybox_shows_the_cube_behind_every_opaque_pixel) {
    u64 sky = renderer_sky_standard_material(r);
    ASSERT_NE(sky, 0u);
    const RendererPipelineEntry* e = renderer_pipeline_entry(r, renderer_get_material(r, sky)->pipeline_index);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->depth_test, 1u);
    EXPECT_EQ(e->depth_write, 0u);
    EXPECT_EQ(e->depth_compare, (u32)GPU_COMPARE_GREATER_EQUAL);
    EXPECT_EQ(e->cull_mode, (u32)GPU_CULL_NONE);
    ASSERT_TRUE(renderer_test_wait_ready(e->pipeline));

    // A cube of one colour above the horizon and another below it: the upper rows of the side
    // faces and all of +Y, the lower rows and all of -Y (faces +X -X +Y -Y +Z -Z, row 0 on top).
    const u8 texel[4] = {64, 128, 192, 255}, below[4] = {192, 96, 32, 255};
    const u32 side = 8;
    std::vector<u8> faces(6 * side * side * 4);
    for (u32 f = 0; f < 6; f++)
        for (u32 y = 0; y < side; y++)
            for (u32 x = 0; x < side; x++) {
                bool up = f == 2 || (f != 3 && y < side / 2);
                memcpy(&faces[((f * side + y) * side + x) * 4], up ? texel : below, 4);
            }
    GpuTexture cube = gpu_make_cubemap_rgba8(faces.data(), side, 0);
    ASSERT_NE(cube, 0u);
    material_set_texture(r, sky, "cubemap", cube);
    material_set_color3(r, sky, "tint", {1.0f, 0.5f, 1.0f, 1.0f});
    // Twice the default, which is the reciprocal of the default exposure: the sky shows twice the cube.
    material_set_float(r, sky, "intensity", 2.0f * SKY_DEFAULT_INTENSITY);
    renderer_set_skybox_material(r, sky);
    ASSERT_EQ(renderer_skybox_material(r), sky);

    MaterialHandle red = flat("sky_frame_red", {0.75f, 0.25f, 0.5f, 1.0f}, 0);
    const f32 at[3] = {0.2f, -0.3f, 0.0f};
    place(box(-0.7f, 0.7f), red, at[0], at[1], at[2]);
    std::vector<f32> px = frames(4);
    f32 exposure = 0;
    memcpy(&exposure, r->frame_lists->scene_constants + 304, 4);
    EXPECT_NEAR(exposure * SKY_DEFAULT_INTENSITY, 1.0f, 1e-3f) << "the renderer's default exposure, EV100 15";

    // A tint is a colour: set as sRGB, stored linear.
    const f32 tint[3] = {1.0f, renderer_test_srgb_linear(0.5f), 1.0f};
    const f32 red_srgb[3] = {0.75f, 0.25f, 0.5f};
    std::vector<Pt> shape = silhouette(-0.7f, 0.7f, at);
    // Which pixel rows look up: a point above the camera's axis lands on them. A quarter of the
    // image away from the middle row the ray is well above or below the horizon.
    const f32 above[3] = {cam.pos[0], cam.pos[1] + 1.0f, cam.pos[2] - 4.0f};
    f32 sa[2];
    project_to_screen(cam.view_proj, above, (f32)kSide, (f32)kSide, sa);
    const bool up_is_low_rows = sa[1] < kSide * 0.5f;
    u32 in = 0, out = 0, bad = 0;
    for (u32 y = 0; y < kSide; y++) {
        bool upper = up_is_low_rows ? y < kSide / 4 : y >= kSide * 3 / 4;
        bool lower = up_is_low_rows ? y >= kSide * 3 / 4 : y < kSide / 4;
        for (u32 x = 0; x < kSide; x++) {
            f32 d = inside_by(shape, {(f32)x + 0.5f, (f32)y + 0.5f});
            if (fabsf(d) < 1.0f || (d < 0 && !upper && !lower)) continue;  // the edge band is not judged
            const f32* got = &px[(y * kSide + x) * 4];
            for (u32 c = 0; c < 3; c++) {
                f32 want = d >= 1.0f ? renderer_test_srgb_linear(red_srgb[c])
                                     : (upper ? texel[c] : below[c]) / 255.0f * tint[c] * 2.0f * SKY_DEFAULT_INTENSITY *
                                           exposure;
                // The HDR target keeps five or six mantissa bits: one step is at most 1/32 of the value.
                bad += fabsf(got[c] - want) > 2.0f / 255.0f + want / 32.0f;
            }
            (d >= 1.0f ? in : out)++;
        }
    }
    EXPECT_GT(in, 200u);
    EXPECT_GT(out, 200u);
    EXPECT_EQ(bad, 0u) << "sky at the corner: " << px[0] << " " << px[1] << " " << px[2]
                       << ", box at the centre: " << px[(kSide / 2 * kSide + kSide / 2) * 4];
    renderer_set_skybox_material(r, 0);
    gpu_destroy_texture(cube);
}

TEST_F(SkyLitTest, a_ground_under_an_even_environment_equals_the_cpu_split_sum_and_its_diffuse) {
    MaterialHandle ground_material = ground();
    const u8 texel[4] = {204, 128, 64, 255};
    std::vector<u8> faces(6 * 16 * 16 * 4);
    for (size_t i = 0; i < faces.size(); i += 4) memcpy(&faces[i], texel, 4);
    GpuTexture cube = gpu_make_cubemap_rgba8(faces.data(), 16, 0);
    ASSERT_NE(cube, 0u);
    const f64 radiance[3] = {texel[0] / 255.0, texel[1] / 255.0, texel[2] / 255.0};
    // The sky's harmonics of an even sky of radiance `sky_radiance` (band 0 alone, L sqrt(4 pi)),
    // plus a band-1 gradient that brightens toward +y, which the ground's normal faces.
    const f64 sky_radiance[3] = {0.3, 0.6, 0.9};
    f32 sh[9][4] = {};
    f64 sh64[9][3] = {};
    for (u32 c = 0; c < 3; c++) {
        sh64[0][c] = sh[0][c] = (f32)(sky_radiance[c] * 3.5449077018110318);
        sh64[1][c] = sh[1][c] = (f32)(sky_radiance[c] * 0.5);
    }
    GpuBuffer sh_buffer = test_storage_buffer(sh, sizeof sh, "sky lit test: sky sh");
    ASSERT_NE(sh_buffer, 0u);
    material_set_buffer(r, ground_material, "_QvSkySh", sh_buffer);

    const f32 exposure = renderer_exposure(r);
    const f32 scale[3] = {1.5f / exposure, 1.0f / exposure, 0.5f / exposure};
    enum { NONE, CUBE, SKY_SH } const kinds[] = {NONE, CUBE, SKY_SH};
    for (auto kind : kinds) {
        SCOPED_TRACE(kind == NONE ? "no environment" : kind == CUBE ? "diffuse from the cube" : "diffuse from the SH");
        if (kind == NONE) {
            instances_test_set_ambient(r, 0.25f, 1.0f);
        } else {
            instances_test_set_ambient(r, 0.0f, 0.0f);
        }
        if (kind == CUBE) {
            // A dim diffuse and a bright specular path, so that the highlight's share shows.
            renderer_set_environment_texture(r, cube, 1.0f / exposure, 10.0f / exposure, 0.0f);
            for (u32 i = 0; i < 100 && sky->built_source != cube; i++) run_frames(1);
            ASSERT_EQ(sky->built_source, cube);
        }
        if (kind == SKY_SH) renderer_set_sky_irradiance(r, 1, scale);
        std::vector<f32> px = frames(2);
        SkyAmbientInput a = ambient_block();
        if (kind == NONE) {
            EXPECT_EQ(a.cubemap_idx, -1);
        } else {
            EXPECT_EQ(a.cubemap_idx, sky->env_index);
            EXPECT_GT(a.brdf_table_idx, 0);
        }
        u32 lit = 0;
        f64 spec_share = 0.0;
        expect_pixels(
            px,
            [&](const LitSurface* s, f64 out[3]) {
                if (kind == NONE) {
                    for (u32 k = 0; k < 3; k++) out[k] = s->base[k] * 0.25;
                    return;
                }
                f64 irradiance[3], prefiltered[3], e[3];
                lit_sh_irradiance(sh64, s->normal, e);
                for (u32 k = 0; k < 3; k++) {
                    irradiance[k] = kind == CUBE ? radiance[k] * a.intensity : e[k] * a.irradiance_scale[k];
                    prefiltered[k] = radiance[k] * a.specular_intensity;
                }
                lit_environment(s, sky_brdf_table(), SKY_BRDF_TABLE_SIZE, irradiance, prefiltered, out);
            },
            &lit, &spec_share);
        EXPECT_GT(lit, 1000u);
        if (kind == NONE) {
            EXPECT_EQ(spec_share, 0.0);
        } else {
            EXPECT_GT(spec_share, 0.3) << "a surface without the specular term would fail";
        }
    }
    renderer_set_sky_irradiance(r, 0, nullptr);
    renderer_environment_texture_released(r, cube);
    gpu_destroy_texture(cube);
    gpu_destroy_buffer(sh_buffer);
}
