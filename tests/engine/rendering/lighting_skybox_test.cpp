// The environment prefilter on lavapipe, read back: mip 0 carries the source texel for texel, a
// constant environment stays constant on every mip, each prefiltered mip matches a brute-force
// GGX-weighted sum over every source texel computed here, a source of the prefilter's size and
// mips feeds the prefilter without the resampling chain, a built source is not rebuilt, and the
// preview draws the cube's faces where a camera looks.
#include "engine/rendering/lighting_skybox.h"

#include <gtest/gtest.h>
#include <math.h>

#include <functional>
#include <vector>

#include "engine/gpu/gpu_resources.h"
#include "engine/rendering/ibl.h"
#include "engine/rendering/mesh_pack.h"
#include "renderer_test_util.h"

namespace {

// Many samples: the prefilter picks a source mip per sample from its share of the lobe, which
// blurs a little more than the lobe itself; the gap to the brute-force sum shrinks as samples grow
// (at 4096 it stays under 1%, at 256 near 7%).
const u32 k_size = 32, k_mips = 5, k_samples = 4096;

// An RGBA8 source cube with each texel f(unit direction of its centre), kept beside as floats.
struct SkyboxTestSource {
    GpuTexture texture = 0;
    std::vector<f32> texels;  // 6 faces x size^2 x RGB, the stored (quantised) values
};

SkyboxTestSource skybox_test_source(u32 size, const std::function<void(const f32 d[3], f32 rgb[3])>& f) {
    SkyboxTestSource s;
    std::vector<u8> bytes(6 * size * size * 4);
    s.texels.resize(6 * size * size * 3);
    for (u32 face = 0; face < 6; face++)
        for (u32 y = 0; y < size; y++)
            for (u32 x = 0; x < size; x++) {
                f32 d[3], rgb[3];
                ibl_cube_face_direction(face, x, y, size, d);
                f32 len = sqrtf(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
                for (f32& c : d) c /= len;
                f(d, rgb);
                u32 i = (face * size + y) * size + x;
                for (u32 c = 0; c < 3; c++) {
                    u8 q = (u8)lrintf(fminf(fmaxf(rgb[c], 0.0f), 1.0f) * 255.0f);
                    bytes[4 * i + c] = q;
                    s.texels[3 * i + c] = q / 255.0f;
                }
                bytes[4 * i + 3] = 255;
            }
    s.texture = gpu_make_cubemap_rgba8(bytes.data(), size, 0);
    return s;
}

// The prefilter's target for direction n at roughness r, by brute force over the source: the mean
// of the source weighted by NoL x D(NoH) x solid angle over the hemisphere around n (N = V).
void skybox_test_reference(const SkyboxTestSource& s, u32 size, const f32 n[3], f32 r, f64 out[3]) {
    f64 a = (f64)r * r, a2 = a * a, sum[3] = {}, weight = 0;
    for (u32 face = 0; face < 6; face++)
        for (u32 y = 0; y < size; y++)
            for (u32 x = 0; x < size; x++) {
                f32 d[3];
                ibl_cube_face_direction(face, x, y, size, d);
                f64 len2 = (f64)d[0] * d[0] + (f64)d[1] * d[1] + (f64)d[2] * d[2], len = sqrt(len2);
                f64 l[3] = {d[0] / len, d[1] / len, d[2] / len};
                f64 nol = n[0] * l[0] + n[1] * l[1] + n[2] * l[2];
                if (nol <= 0) continue;
                f64 h[3] = {n[0] + l[0], n[1] + l[1], n[2] + l[2]};
                f64 hl = sqrt(h[0] * h[0] + h[1] * h[1] + h[2] * h[2]);
                f64 noh = (n[0] * h[0] + n[1] * h[1] + n[2] * h[2]) / hl;
                f64 t = noh * noh * (a2 - 1) + 1;
                f64 dd = a2 / (t * t);
                f64 solid = 1.0 / (len2 * len);  // the texel's solid angle up to a constant
                f64 w = nol * dd * solid;
                u32 i = (face * size + y) * size + x;
                for (u32 c = 0; c < 3; c++) sum[c] += w * s.texels[3 * i + c];
                weight += w;
            }
    for (u32 c = 0; c < 3; c++) out[c] = sum[c] / weight;
}

struct LightingSkyboxDeviceTest : GpuValidatedDeviceTest {
    LightingSkybox sky = {};
    void SetUp() override {
        no_leaks = true;
        GpuValidatedDeviceTest::SetUp();
        LightingSkyboxDesc d = {k_size, k_mips, k_samples, 0, 0, 1};
        ASSERT_EQ(lighting_skybox_init(&sky, &d), 1u);
    }
    void TearDown() override {
        lighting_skybox_destroy(&sky);
        GpuValidatedDeviceTest::TearDown();
    }
    // Frames until the update takes (uploads and pipelines finish on their own time); 0 if never.
    static u32 build(LightingSkybox* s, GpuTexture source, u32 direct) {
        for (u32 frame = 0; frame < 200; frame++) {
            gpu_begin_frame();
            u32 ok = lighting_skybox_update(s, source, direct);
            gpu_end_frame();
            gpu_wait_idle();
            if (ok) return 1;
        }
        return 0;
    }
    // One face of one mip of the prefiltered cube as floats (RGBA).
    static std::vector<f32> read(GpuTexture cube, u32 mip, u32 face) {
        u32 f = k_size >> mip;
        std::vector<u16> half(f * f * 4);
        EXPECT_NE(gpu_read_texture(cube, mip, face, half.data(), (u32)half.size() * 2), 0u);
        std::vector<f32> out(half.size());
        for (size_t i = 0; i < half.size(); i++) out[i] = mesh_half_to_float(half[i]);
        return out;
    }
    // One frame drawing the preview of `s` into `target` (side x side, depth cleared to
    // `clear_depth` when it has one); its colour as floats (RGBA).
    static std::vector<f32> draw_preview(LightingSkybox* s, GpuRenderTarget target, u32 side,
                                         const f32 inv_view_proj[16], f32 clear_depth = 0.0f) {
        gpu_begin_frame();
        GpuPassDesc pass = {};
        pass.render_target = target;
        pass.clear_depth = clear_depth;
        gpu_begin_pass(&pass);
        lighting_skybox_draw(s, inv_view_proj);
        gpu_end_pass();
        gpu_end_frame();
        gpu_wait_idle();
        return renderer_test_read_halves(gpu_get_render_target_color(target, 0), side * side * 4);
    }
};

}  // namespace

TEST_F(LightingSkyboxDeviceTest, constant_environment_stays_constant_on_every_mip) {
    SkyboxTestSource src =
        skybox_test_source(k_size, [](const f32*, f32 rgb[3]) { rgb[0] = 0.25f, rgb[1] = 0.5f, rgb[2] = 1.0f; });
    ASSERT_NE(src.texture, 0u);
    ASSERT_EQ(build(&sky, src.texture, 0), 1u);
    EXPECT_NE(sky.src_chain, 0u);  // an RGBA8 cube of one mip goes through the chain
    for (u32 mip = 0; mip < k_mips; mip++)
        for (u32 face = 0; face < 6; face++) {
            std::vector<f32> px = read(sky.ibl_cubemap, mip, face);
            for (size_t i = 0; i < px.size() / 4; i++)
                for (u32 c = 0; c < 3; c++)
                    ASSERT_NEAR(px[4 * i + c], src.texels[c], 1e-3f)
                        << "mip " << mip << " face " << face << " texel " << i << " channel " << c;
        }
    gpu_destroy_texture(src.texture);
}

TEST_F(LightingSkyboxDeviceTest, prefiltered_mips_match_brute_force_ggx_sums_of_the_source) {
    // A smooth sky: brighter towards +Y, a warm side towards +X and a cool one towards -Z.
    SkyboxTestSource src = skybox_test_source(k_size, [](const f32 d[3], f32 rgb[3]) {
        rgb[0] = 0.45f + 0.35f * d[1] + 0.2f * d[0];
        rgb[1] = 0.5f + 0.4f * d[1];
        rgb[2] = 0.5f + 0.3f * d[1] - 0.2f * d[2];
    });
    ASSERT_NE(src.texture, 0u);
    ASSERT_EQ(build(&sky, src.texture, 0), 1u);
    // Mip 0 carries the source texel for texel.
    for (u32 face = 0; face < 6; face++) {
        std::vector<f32> px = read(sky.ibl_cubemap, 0, face);
        for (u32 i = 0; i < k_size * k_size; i++)
            for (u32 c = 0; c < 3; c++)
                ASSERT_NEAR(px[4 * i + c], src.texels[3 * ((face * k_size * k_size) + i) + c], 1e-3f)
                    << "face " << face << " texel " << i;
    }
    for (u32 mip = 1; mip < k_mips; mip++) {
        u32 f = k_size >> mip;
        f32 r = ibl_mip_roughness(mip, k_mips);
        f64 worst = 0;
        for (u32 face = 0; face < 6; face++) {
            std::vector<f32> px = read(sky.ibl_cubemap, mip, face);
            for (u32 y = 0; y < f; y++)
                for (u32 x = 0; x < f; x++) {
                    f32 n[3];
                    ibl_cube_face_direction(face, x, y, f, n);
                    f32 len = sqrtf(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
                    for (f32& c : n) c /= len;
                    f64 want[3];
                    skybox_test_reference(src, k_size, n, r, want);
                    for (u32 c = 0; c < 3; c++) worst = fmax(worst, fabs(px[4 * (y * f + x) + c] - want[c]) / want[c]);
                }
        }
        EXPECT_LT(worst, 0.01) << "mip " << mip << " roughness " << r;
    }
    gpu_destroy_texture(src.texture);
}

TEST_F(LightingSkyboxDeviceTest, a_source_of_the_prefilter_shape_skips_the_chain_and_is_built_once) {
    SkyboxTestSource src = skybox_test_source(k_size, [](const f32 d[3], f32 rgb[3]) {
        rgb[0] = 0.5f + 0.5f * d[0], rgb[1] = 0.5f + 0.5f * d[1], rgb[2] = 0.5f + 0.5f * d[2];
    });
    ASSERT_EQ(build(&sky, src.texture, 0), 1u);
    GpuTexture chain = sky.src_chain;
    EXPECT_EQ(lighting_skybox_update(&sky, src.texture, 0), 1u);  // valid: nothing recorded, no frame needed
    EXPECT_EQ(sky.src_chain, chain);

    // A second prefilter fed the first one's cube (size 32, five mips) directly.
    LightingSkybox other = {};
    LightingSkyboxDesc d = {k_size, k_mips, k_samples, 0, 0, 1};
    ASSERT_EQ(lighting_skybox_init(&other, &d), 1u);
    ASSERT_EQ(build(&other, sky.ibl_cubemap, 1), 1u);
    EXPECT_EQ(other.src_chain, 0u);
    EXPECT_EQ(other.last_source, sky.ibl_cubemap);
    for (u32 face = 0; face < 6; face++) {
        std::vector<f32> a = read(sky.ibl_cubemap, 0, face), b = read(other.ibl_cubemap, 0, face);
        for (size_t i = 0; i < a.size(); i++) ASSERT_EQ(a[i], b[i]) << "face " << face << " value " << i;
    }
    // Not direct: the same cube is resampled through the chain.
    LightingSkybox third = {};
    ASSERT_EQ(lighting_skybox_init(&third, &d), 1u);
    ASSERT_EQ(build(&third, sky.ibl_cubemap, 0), 1u);
    EXPECT_NE(third.src_chain, 0u);
    EXPECT_EQ(third.src_chain_mips, 6u);
    lighting_skybox_destroy(&third);
    lighting_skybox_destroy(&other);
    gpu_destroy_texture(src.texture);
}

TEST_F(LightingSkyboxDeviceTest, the_preview_shows_each_face_of_the_cube_where_the_camera_looks) {
    // Six flat faces, told apart by their colour.
    const f32 colors[6][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}, {0, 1, 1}, {1, 0, 1}};
    const auto face_of = [](const f32 d[3]) {
        u32 axis = 0;
        for (u32 i = 1; i < 3; i++)
            if (fabsf(d[i]) > fabsf(d[axis])) axis = i;
        return 2 * axis + (d[axis] < 0.0f ? 1u : 0u);
    };
    SkyboxTestSource src = skybox_test_source(k_size, [&](const f32 d[3], f32 rgb[3]) {
        for (u32 c = 0; c < 3; c++) rgb[c] = colors[face_of(d)][c];
    });
    LightingSkybox preview = {};
    LightingSkyboxDesc d = {k_size, 1, 1, GPU_TEXTURE_FORMAT_RGBA16F, 0, 0};
    ASSERT_EQ(lighting_skybox_init(&preview, &d), 1u);
    ASSERT_TRUE(renderer_test_wait_ready(preview.preview_pipeline));
    ASSERT_EQ(build(&preview, src.texture, 0), 1u);
    const u32 side = 24;
    GpuRenderTarget target = renderer_test_float_output(side, side, "skybox preview");
    for (u32 face = 0; face < 6; face++) {
        // A camera at the origin looking along the face's axis, three times as wide as a face:
        // the middle third shows the face, the left and right edges the faces beside it.
        f32 right[3], up[3], forward[3];
        ibl_cube_face_basis(face, right, up, forward);
        f32 inv_view_proj[16] = {};
        for (u32 i = 0; i < 3; i++) {
            inv_view_proj[i] = 3.0f * right[i];
            inv_view_proj[4 + i] = 3.0f * up[i];
            inv_view_proj[12 + i] = forward[i];
        }
        inv_view_proj[15] = 1.0f;
        std::vector<f32> px = draw_preview(&preview, target, side, inv_view_proj);
        const f32 minus_right[3] = {-right[0], -right[1], -right[2]};
        const struct {
            u32 x0, x1, y0, y1, face;
        } regions[] = {{side / 3 + 1, side * 2 / 3 - 1, side / 3 + 1, side * 2 / 3 - 1, face},
                       {side - 2, side, side / 3 + 1, side * 2 / 3 - 1, face_of(right)},
                       {0, 2, side / 3 + 1, side * 2 / 3 - 1, face_of(minus_right)}};
        for (const auto& g : regions)
            for (u32 y = g.y0; y < g.y1; y++)
                for (u32 x = g.x0; x < g.x1; x++)
                    for (u32 c = 0; c < 3; c++)
                        ASSERT_NEAR(px[4 * (y * side + x) + c], colors[g.face][c], 1e-3f)
                            << "view along face " << face << ", pixel " << x << "," << y << " of face " << g.face;
    }
    gpu_destroy_render_target(target);
    lighting_skybox_destroy(&preview);
    gpu_destroy_texture(src.texture);
}

TEST_F(LightingSkyboxDeviceTest, a_preview_with_depth_draws_only_where_the_far_plane_shows) {
    SkyboxTestSource src =
        skybox_test_source(k_size, [](const f32*, f32 rgb[3]) { rgb[0] = 0.25f, rgb[1] = 0.5f, rgb[2] = 1.0f; });
    LightingSkybox preview = {};
    LightingSkyboxDesc d = {k_size, 1, 1, GPU_TEXTURE_FORMAT_RGBA16F, 1, 0};
    ASSERT_EQ(lighting_skybox_init(&preview, &d), 1u);
    ASSERT_TRUE(renderer_test_wait_ready(preview.preview_pipeline));
    ASSERT_EQ(build(&preview, src.texture, 0), 1u);
    const u32 side = 8;
    GpuRenderTarget target = renderer_test_float_output(side, side, "skybox preview with depth", 0, 1);
    const f32 look_down_z[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1};
    // Reversed depth: 0 is the far plane, where the preview sits; anything nearer hides it.
    const struct {
        f32 clear_depth;
        f32 want;
    } cases[] = {{0.0f, 1.0f}, {0.5f, 0.0f}};
    for (const auto& c : cases) {
        std::vector<f32> px = draw_preview(&preview, target, side, look_down_z, c.clear_depth);
        for (u32 i = 0; i < side * side; i++)
            for (u32 ch = 0; ch < 3; ch++)
                ASSERT_NEAR(px[4 * i + ch], c.want * src.texels[ch], 1e-3f)
                    << "depth cleared to " << c.clear_depth << ", pixel " << i;
    }
    gpu_destroy_render_target(target);
    lighting_skybox_destroy(&preview);
    gpu_destroy_texture(src.texture);
}
