// The stylized sky's material through whole renderer frames on lavapipe with validation: drawn
// against the far plane behind a box, it shows the sky colour above the horizon and the ground
// colour below it (the ray through each pixel rebuilt from the scene block), times radiance_scale
// and the view's exposure, on every pixel the box leaves and on none the box covers. The baked
// cube becomes the scene's environment, so the box is lit by it on top of its flat ambient.
#include <math.h>
#include <string.h>

#include <vector>

#include "../instances_test_util.h"
#include "engine/rendering/features/sky.h"
#include "engine/rendering/features/stylized_sky.h"
#include "engine/rendering/renderer_pipeline_table.h"

namespace {

using StylizedSkyFrameTest = DrawnSceneFixture;

}  // namespace

TEST_F(StylizedSkyFrameTest, the_sky_shows_its_gradient_behind_every_opaque_pixel) {
    // One colour above the horizon, another below, no glow, haze or clouds, and the sun behind
    // the camera (which looks down -z), so that each pixel is one of two colours away from the
    // horizon's band.
    StylizedSkyParams p;
    stylized_sky_params_default(&p);
    const f32 sky_rgb[3] = {0.2f, 0.4f, 0.8f}, ground_rgb[3] = {0.5f, 0.3f, 0.1f};
    for (u32 c = 0; c < 3; c++) p.zenith[c] = p.mid[c] = p.horizon[c] = sky_rgb[c], p.ground[c] = ground_rgb[c];
    p.glow_lobes[0] = p.glow_lobes[1] = p.glow_lobes[2] = 0.0f;
    p.cumulus[0] = p.cirrus[0] = 0.0f;
    p.sun_dir[0] = 0.0f, p.sun_dir[1] = 0.6f, p.sun_dir[2] = 0.8f;
    p.radiance_scale = SKY_DEFAULT_INTENSITY;  // the colours as given at the default exposure
    u32 h = renderer_stylized_sky_add(r, &r->allocator, &p);
    ASSERT_NE(h, 0u);
    StylizedSkyState* s = renderer_stylized_sky_state(r);
    for (GpuComputePipeline cp : {s->bake_pipeline, s->field_pipeline})
        for (u32 i = 0; i < 20000 && gpu_compute_pipeline_status(cp) == GPU_PIPELINE_COMPILING; i++) os_sleep_us(1000);
    u64 m = renderer_stylized_sky_material(r);
    ASSERT_NE(m, 0u);
    ASSERT_TRUE(
        renderer_test_wait_ready(renderer_pipeline_entry(r, renderer_get_material(r, m)->pipeline_index)->pipeline));

    MaterialHandle red = flat("stylized_frame_red", {0.75f, 0.25f, 0.5f, 1.0f}, 0);
    const f32 at[3] = {0.0f, 0.0f, 0.0f};
    place(box(-0.6f, 0.6f), red, at[0], at[1], at[2]);
    std::vector<f32> px = frames(4);
    EXPECT_GE(s->bake_count, 1u);
    f32 exposure = 0;
    memcpy(&exposure, r->frame_lists->scene_constants + 304, 4);

    // Which pixel rows look up: a point above the camera's axis lands on them.
    const f32 above[3] = {cam.pos[0], cam.pos[1] + 1.0f, cam.pos[2] - 4.0f};
    f32 sa[2];
    project_to_screen(cam.view_proj, above, (f32)kSide, (f32)kSide, sa);
    const bool up_is_low_rows = sa[1] < kSide * 0.5f;
    const f32 red_srgb[3] = {0.75f, 0.25f, 0.5f};
    std::vector<Pt> shape = silhouette(-0.6f, 0.6f, at);
    u32 sky_px = 0, ground_px = 0, box_px = 0, bad = 0;
    for (u32 y = 0; y < kSide; y++) {
        // The horizon is the middle row; a quarter of the image away the ray is well above or below it.
        bool upper = up_is_low_rows ? y < kSide / 4 : y >= kSide * 3 / 4;
        bool lower = up_is_low_rows ? y >= kSide * 3 / 4 : y < kSide / 4;
        for (u32 x = 0; x < kSide; x++) {
            f32 d = inside_by(shape, {(f32)x + 0.5f, (f32)y + 0.5f});
            if (fabsf(d) < 1.0f || (d < 0 && !upper && !lower)) continue;
            const f32* got = &px[(y * kSide + x) * 4];
            for (u32 c = 0; c < 3; c++) {
                f32 want = d >= 1.0f ? renderer_test_srgb_linear(red_srgb[c])
                                     : (upper ? sky_rgb[c] : ground_rgb[c]) * SKY_DEFAULT_INTENSITY * exposure;
                // The HDR target keeps five or six mantissa bits: one step is at most 1/32 of the value.
                f32 tolerance = 2.0f / 255.0f + want / 32.0f;
                // The box: its flat colour plus what the environment adds, never less.
                bad += d >= 1.0f ? got[c] < want - tolerance : fabsf(got[c] - want) > tolerance;
            }
            (d >= 1.0f ? box_px : upper ? sky_px : ground_px)++;
        }
    }
    EXPECT_GT(box_px, 200u);
    EXPECT_GT(sky_px, 200u);
    EXPECT_GT(ground_px, 200u);
    EXPECT_EQ(bad, 0u) << "corner " << px[0] << " " << px[1] << " " << px[2] << ", centre "
                       << px[(kSide / 2 * kSide + kSide / 2) * 4];
}
