// The built-in skybox through whole renderer frames on lavapipe with validation: the material the
// sky makes at add time tests the far plane (reversed depth, GREATER_EQUAL, no write, no culling);
// drawn behind a box it shows the environment cube's colour along each pixel's ray (the upper half
// above the horizon, the lower half below it), times its tint, intensity and the view's exposure,
// on every pixel the box leaves and on none the box covers.
#include <math.h>
#include <string.h>

#include <vector>

#include "../instances_test_util.h"
#include "engine/rendering/features/sky.h"
#include "engine/rendering/renderer_pipeline_table.h"

namespace {

using SkyFrameTest = DrawnSceneFixture;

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
