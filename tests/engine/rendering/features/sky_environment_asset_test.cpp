// An environment from a Radiance picture to the screen: the test writes an HDR file (an even sky
// with one bright texel), decodes it with the image library, turns the equirectangular picture
// into a half-float cube file, and cooks an HdrEnvironmentBlobAsset naming it; the asset system
// loads both from disk, and renderer_set_environment makes the cube the environment. The default
// skybox then shows the even colour times the asset's intensity and the exposure, and the bright
// texel where its direction lands on the screen.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "../instances_test_util.h"
#include "engine/assets/asset_single_file.h"
#include "engine/assets/assets.h"
#include "engine/rendering/features/sky.h"
#include "engine/rendering/ibl.h"
#include "lib/blob_asset.h"
#include "lib/image/image.h"
#include "lib/image/ktx.h"
#include "engine/rendering/renderer_pipeline_table.h"
#include "os/os_thread.h"
#include "os/os_time.h"
#include "support/test_arena.h"
#include "support/test_temp_cwd.h"

namespace {

const u32 kPictureWidth = 64, kPictureHeight = 32, kFaceSize = 32;

// One RGBE texel of a colour whose components are exact in it (a power of two times n/256).
void rgbe(f32 r, f32 g, f32 b, u8 out[4]) {
    f32 v = fmaxf(r, fmaxf(g, b));
    int e = 0;
    f32 m = frexpf(v, &e);
    f32 scale = m * 256.0f / v;
    out[0] = (u8)(r * scale), out[1] = (u8)(g * scale), out[2] = (u8)(b * scale), out[3] = (u8)(e + 128);
}

// A Radiance picture in flat scanlines, top row first: `sky` everywhere but one texel of `bright`.
std::string radiance_picture(const f32 sky[3], const f32 bright[3], u32 bright_x, u32 bright_y) {
    char head[128];
    snprintf(head, sizeof head, "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y %u +X %u\n", kPictureHeight, kPictureWidth);
    std::string out = head;
    u8 even[4], spot[4];
    rgbe(sky[0], sky[1], sky[2], even);
    rgbe(bright[0], bright[1], bright[2], spot);
    for (u32 y = 0; y < kPictureHeight; y++)
        for (u32 x = 0; x < kPictureWidth; x++) out.append((const char*)(x == bright_x && y == bright_y ? spot : even), 4);
    return out;
}

// A half-float cube file of one level from the picture's pixels.
std::string cube_file(const f32* pixels) {
    std::vector<f32> faces(6 * kFaceSize * kFaceSize * 4);
    f32* face_ptrs[6];
    for (u32 f = 0; f < 6; f++) face_ptrs[f] = faces.data() + (size_t)f * kFaceSize * kFaceSize * 4;
    ibl_equirect_to_cube(pixels, kPictureWidth, kPictureHeight, face_ptrs, kFaceSize);
    std::vector<u16> halves(faces.size());
    ibl_pack_half4(faces.data(), 6 * kFaceSize * kFaceSize, halves.data());
    KtxCubeLevel level = {};
    for (u32 f = 0; f < 6; f++) level.faces[f] = (const u8*)(halves.data() + (size_t)f * kFaceSize * kFaceSize * 4);
    level.byte_count = kFaceSize * kFaceSize * 8;
    level.width = level.height = kFaceSize;
    std::string out(6 * level.byte_count + 4096, '\0');
    u32 n = ktx_write_cubemap_to_buffer(0x881A /* RGBA16F */, 0x1908 /* RGBA */, 0x140B /* HALF_FLOAT */, &level, 1,
                                        (u8*)out.data(), out.size());
    out.resize(n);
    return out;
}

// The cooked record: its cube file is `path`.ktx beside it.
std::string environment_blob(const char* path, f32 intensity) {
    TestArena arena;
    BlobBuilder b;
    blob_builder_init(&b, arena.arena, 0);
    auto* env = (HdrEnvironmentBlobAsset*)blob_builder_alloc(&b, sizeof(HdrEnvironmentBlobAsset), 8);
    blob_builder_string(&b, &env->cubemap.path, path, (u32)strlen(path));
    env->intensity = intensity;
    env->source_width = kPictureWidth;
    env->source_height = kPictureHeight;
    blob_write_header(&env->header, &b, "HdrEnvironmentBlobAsset");
    std::string out(b.size, '\0');
    blob_builder_finish_into(&b, out.data());
    return out;
}

void write_file(const std::string& path, const std::string& bytes) {
    std::string dir = path.substr(0, path.rfind('/'));
    std::string cmd = "mkdir -p " + dir;
    ASSERT_EQ(system(cmd.c_str()), 0);
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    fclose(f);
}

struct SkyEnvironmentAssetTest : DrawnSceneFixture {
    TestTempCwd cwd;
    AssetSystem* assets = nullptr;
    void SetUp() override {
        DrawnSceneFixture::SetUp();
        cwd.enter("qv_sky_env");
    }
    void TearDown() override {
        if (r) renderer_set_environment(r, nullptr, nullptr);
        if (assets) asset_system_destroy(assets);
        cwd.leave();
        DrawnSceneFixture::TearDown();
    }
};

}  // namespace

TEST_F(SkyEnvironmentAssetTest, a_radiance_picture_cooked_to_a_cube_lights_the_skybox_with_its_bright_texel_in_place) {
    const f32 sky[3] = {0.5f, 0.25f, 0.125f}, bright[3] = {8.0f, 8.0f, 8.0f};
    // A texel a little right of straight ahead (the camera looks down -z) and just below the horizon.
    const u32 bx = kPictureWidth / 4 + 2, by = kPictureHeight / 2;
    const std::string picture = radiance_picture(sky, bright, bx, by);

    ImageInfo info = {};
    f32* pixels = image_decode_rgbaf32(picture.data(), picture.size(), nullptr, &info);
    ASSERT_NE(pixels, nullptr) << (info.error ? info.error : "");
    ASSERT_EQ(info.width, kPictureWidth);
    ASSERT_EQ(info.height, kPictureHeight);
    // RGBE stores 8 mantissa bits; the reader takes the middle of each step.
    f32 even_sky[3];
    for (u32 c = 0; c < 3; c++) {
        EXPECT_NEAR(pixels[c], sky[c], 0.5f / 256.0f);
        EXPECT_NEAR(pixels[(by * kPictureWidth + bx) * 4 + c], bright[c], 8.0f / 256.0f);
        even_sky[c] = pixels[c];
    }
    write_file("cooked/env/dusk.ktx", cube_file(pixels));
    image_free(pixels, &info);
    const f32 intensity = 2.0f * SKY_DEFAULT_INTENSITY;
    write_file("cooked/env/dusk.qva", environment_blob("env/dusk", intensity));

    AssetSystemCreateDesc ad = {};
    assets = asset_system_create(&ad);
    ASSERT_NE(assets, nullptr);
    AssetLoadDesc ld = {};
    ld.path = "env/dusk.qva";
    AssetHandle env = asset_load(assets, &ld);
    ASSERT_NE(env, 0u);
    for (u32 i = 0; i < 1000000 && !asset_system_is_idle(assets); i++) {
        asset_system_tick(assets);
        os_yield();
    }
    asset_system_tick(assets);
    ASSERT_EQ(asset_get_state(assets, env), (u32)ASSET_STATE_READY);

    RendererEnvironmentDesc d = {env, 0.0f};
    renderer_set_environment(r, assets, &d);
    ASSERT_EQ(renderer_environment_asset(r), env);
    // The prefilter's programs and the skybox's compile on their own time: frames until the built
    // environment brings the default skybox (twenty seconds at most, a deadline, not a speed check).
    const u64 start = os_now_ns();
    while (!renderer_skybox_material(r) && os_now_ns() - start < 20000000000ull) run_frames(1);
    ASSERT_EQ(renderer_skybox_material(r), renderer_sky_standard_material(r)) << "the asset brings the default skybox";
    const RendererPipelineEntry* e =
        renderer_pipeline_entry(r, renderer_get_material(r, renderer_skybox_material(r))->pipeline_index);
    ASSERT_NE(e, nullptr);
    ASSERT_TRUE(renderer_test_wait_ready(e->pipeline));
    std::vector<f32> px = frames(2);
    const f32 exposure = renderer_exposure(r);

    // Where the bright texel's direction lands: its centre in the picture's longitude and latitude.
    const f32 pi = 3.14159265358979f;
    const f32 lon = (((f32)bx + 0.5f) / (f32)kPictureWidth - 0.5f) * 2.0f * pi;
    const f32 lat = (0.5f - ((f32)by + 0.5f) / (f32)kPictureHeight) * pi;
    const f32 far_point[3] = {cam.pos[0] + 100.0f * cosf(lat) * cosf(lon), cam.pos[1] + 100.0f * sinf(lat),
                              cam.pos[2] + 100.0f * cosf(lat) * sinf(lon)};
    f32 spot[2];
    project_to_screen(cam.view_proj, far_point, (f32)kSide, (f32)kSide, spot);
    ASSERT_GT(spot[0], 8.0f);
    ASSERT_LT(spot[0], kSide - 8.0f);

    // Away from the spot the sky is the even colour times the asset's intensity and the exposure;
    // the spot's light-weighted centre is where its direction projects.
    u32 even = 0, bad = 0;
    std::string first_bad;
    f64 weight = 0, cx = 0, cy = 0;
    for (u32 y = 0; y < kSide; y++)
        for (u32 x = 0; x < kSide; x++) {
            const f32* got = &px[(y * kSide + x) * 4];
            f32 dx = (f32)x + 0.5f - spot[0], dy = (f32)y + 0.5f - spot[1];
            f32 extra = got[1] - even_sky[1] * intensity * exposure;
            if (extra > 0.05f) {
                weight += extra, cx += extra * ((f32)x + 0.5f), cy += extra * ((f32)y + 0.5f);
            }
            if (dx * dx + dy * dy < 24.0f * 24.0f) continue;
            even++;
            for (u32 c = 0; c < 3; c++) {
                f32 want = even_sky[c] * intensity * exposure;
                bool off = fabsf(got[c] - want) > 2.0f / 255.0f + want / 32.0f;
                if (off && !bad) first_bad = std::to_string(x) + "," + std::to_string(y) + " channel " +
                                             std::to_string(c) + ": " + std::to_string(got[c]) + " against " +
                                             std::to_string(want);
                bad += off;
            }
        }
    EXPECT_GT(even, 1000u);
    EXPECT_EQ(bad, 0u) << "first at " << first_bad;
    ASSERT_GT(weight, 1.0) << "the bright texel shows";
    EXPECT_NEAR(cx / weight, spot[0], 2.0) << "spot at " << spot[0] << ", " << spot[1];
    EXPECT_NEAR(cy / weight, spot[1], 2.0) << "spot at " << spot[0] << ", " << spot[1];
}
