// Mip chains and box resizes built on the GPU (lavapipe), against the CPU helpers, and the
// module's level arithmetic, lifecycle and failure paths.
#include "engine/assets/tex_mipgen/tex_mipgen.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "engine/assets/tex_mipgen/tex_cpu.h"
#include "engine/gpu/gpu_draw.h"
#include "support/test_log_capture.h"
#include "tex_mipgen_fixture.h"

namespace {

TEST(TexMipgen, level_counts_and_first_level_within_a_limit) {
    struct Case {
        u32 w, h, levels;
    } counts[] = {{1, 1, 1}, {5, 3, 3}, {1024, 1, 11}, {512, 512, 10}, {256, 64, 9}, {16384, 16384, 15}};
    for (const Case& c : counts) EXPECT_EQ(tex_mip_level_count(c.w, c.h), c.levels) << c.w << "x" << c.h;
    struct Within {
        u32 w, h, limit, first;
    } within[] = {
        {512, 512, 0, 0},    // no limit
        {512, 512, 100, 3},  // 64 x 64 is the first level within 100
        {256, 64, 1, 8},     // only the last level (1 x 1)
        {8, 8, 1000, 0},     // fits at once
        {8, 2, 1, 3},        // 8x2, 4x1, 2x1, 1x1
    };
    for (const Within& c : within)
        EXPECT_EQ(tex_mip_first_level_within(c.w, c.h, tex_mip_level_count(c.w, c.h), c.limit), c.first)
            << c.w << "x" << c.h << " limit " << c.limit;
}

TEST(TexMipgen, chain_levels_halve_to_one_texel) {
    TestArena arena;
    TexMipChain chain = {};
    tex_mip_chain_alloc(&chain, 5, 3, 3, arena.get());
    ASSERT_EQ(chain.count, 3u);
    const u32 sizes[3][2] = {{5, 3}, {2, 1}, {1, 1}};
    for (u32 i = 0; i < 3; i++) {
        EXPECT_EQ(chain.levels[i].width, sizes[i][0]);
        EXPECT_EQ(chain.levels[i].height, sizes[i][1]);
        EXPECT_EQ((uintptr_t)chain.levels[i].pixels % 16, 0u);
        for (u32 b = 0; b < sizes[i][0] * sizes[i][1] * 4; b++) ASSERT_EQ(chain.levels[i].pixels[b], 0);
    }
}

TEST(TexMipgen, init_twice_keeps_the_module_and_destroy_without_init_does_nothing) {
    tex_mipgen_destroy();  // never initialised here: nothing to do
    tex_mipgen_init();
    tex_mipgen_init();
    tex_mipgen_destroy();
    tex_mipgen_destroy();
}

// Without a device nothing is recorded and the build fails through its one path, never reporting
// a chain that did not come back.
TEST(TexMipgen, build_without_a_device_fails_with_its_message) {
    TestArena arena;
    tex_mipgen_init();
    std::vector<u8> px = tex_test_image(8, 4, 1);
    TexMipChain chain = {};
    TestLogCapture log;
    EXPECT_FALSE(tex_mipgen_build_rgba8(px.data(), 8, 4, &chain, arena.get()));
    EXPECT_TRUE(tex_log_has(log, "tex_mipgen_build_rgba8: collect did not complete after gpu_wait_idle (status 0)"));
    ASSERT_EQ(chain.count, 4u);
    EXPECT_EQ(memcmp(chain.levels[0].pixels, px.data(), px.size()), 0);  // level 0 is the source
    for (u32 b = 0; b < 4 * 2 * 4; b++) ASSERT_EQ(chain.levels[1].pixels[b], 0);
    tex_mipgen_destroy();
}

TEST(TexMipgenDeathTest, use_before_init_and_bad_arguments_stop_the_process) {
    TestArena arena;
    u8 px[4] = {};
    TexMipChain chain = {};
    TexMipgenReadback r;
    EXPECT_DEATH(tex_mipgen_record(&r, px, 1, 1, &chain, arena.get()), "tex_mipgen_init must be called first");
    EXPECT_DEATH(tex_mipgen_record(&r, nullptr, 1, 1, &chain, arena.get()), "tex_mipgen_record: required args missing");
    EXPECT_DEATH(tex_mipgen_record(&r, px, 0, 1, &chain, arena.get()), "tex_mipgen_record: zero size");
    TexMipImage image = {};
    TexMipgenBoxReadback b;
    EXPECT_DEATH(tex_mipgen_record_box_downsample(&b, 0, 4, 4, 0, 2, &image, arena.get()),
                 "tex_mipgen_record_box_downsample: zero size");
    EXPECT_DEATH(tex_mipgen_record_box_downsample(&b, 0, 4, 4, 2, 2, &image, arena.get()),
                 "tex_mipgen_record_box_downsample: tex_mipgen_init must be called first");
}

// ---- On the GPU ----

// Every level of a GPU chain matches the CPU downsample applied to the level above (both read the
// same 2 x 2 box; the float path may round differently by one). Sides of 3 are left out here: the
// GPU spreads its box over the whole area, see the next test.
TEST_F(TexMipgenGpuTest, rgba8_chain_matches_the_cpu_downsample) {
    struct Size {
        u32 w, h;
    } sizes[] = {{64, 64}, {37, 21}, {5, 2}, {1, 9}, {16, 1}};
    for (const Size& s : sizes) {
        std::vector<u8> px = tex_test_image(s.w, s.h, s.w * 31 + s.h);
        TexMipChain chain = {};
        ASSERT_TRUE(tex_mipgen_build_rgba8(px.data(), s.w, s.h, &chain, arena.get())) << s.w << "x" << s.h;
        ASSERT_EQ(chain.count, tex_mip_level_count(s.w, s.h));
        EXPECT_EQ(memcmp(chain.levels[0].pixels, px.data(), px.size()), 0);
        for (u32 i = 1; i < chain.count; i++) {
            const TexMipImage& above = chain.levels[i - 1];
            const TexMipImage& level = chain.levels[i];
            std::vector<u8> want((u64)level.width * level.height * 4);
            tex_downsample_2x2_rgba8(above.pixels, above.width, above.height, want.data(), nullptr);
            for (u64 b = 0; b < want.size(); b++)
                ASSERT_LE(abs((int)level.pixels[b] - (int)want[b]), 1)
                    << s.w << "x" << s.h << " level " << i << " byte " << b;
        }
    }
}

// Three rows to one: the GPU box spans the area (rows 0 and 2), where the CPU halving reads rows 0
// and 1.
TEST_F(TexMipgenGpuTest, three_texels_to_one_reads_the_first_and_last) {
    const u8 px[12] = {10, 0, 0, 255, 90, 0, 0, 255, 30, 0, 0, 255};
    TexMipChain chain = {};
    ASSERT_TRUE(tex_mipgen_build_rgba8(px, 1, 3, &chain, arena.get()));
    ASSERT_EQ(chain.count, 2u);
    EXPECT_NEAR(chain.levels[1].pixels[0], 20, 1);
}

TEST_F(TexMipgenGpuTest, one_texel_image_records_nothing_and_is_complete_at_once) {
    u8 px[4] = {10, 20, 30, 40};
    u32 live_before = 0, limit = 0, live_after = 0;
    gpu_texture_counts(&live_before, &limit);
    gpu_begin_frame();
    TexMipChain chain = {};
    TexMipgenReadback r;
    tex_mipgen_record(&r, px, 1, 1, &chain, arena.get());
    gpu_texture_counts(&live_after, &limit);
    EXPECT_EQ(live_after, live_before);
    EXPECT_EQ(r.source, 0u);
    EXPECT_EQ(tex_mipgen_collect_mips(&r), 1u);
    gpu_end_frame();
    EXPECT_EQ(memcmp(chain.levels[0].pixels, px, 4), 0);
    EXPECT_TRUE(tex_mipgen_build_rgba8(px, 1, 1, &chain, arena.get()));
}

// A readback recorded in a frame is pending until the GPU has passed that frame; once complete it
// stays complete, and its textures are gone.
TEST_F(TexMipgenGpuTest, recorded_chain_completes_after_its_frame_and_releases_its_textures) {
    std::vector<u8> px = tex_test_image(16, 8, 3);
    u32 live_before = 0, limit = 0, live = 0;
    gpu_texture_counts(&live_before, &limit);
    gpu_begin_frame();
    TexMipChain chain = {};
    TexMipgenReadback r;
    tex_mipgen_record(&r, px.data(), 16, 8, &chain, arena.get());
    EXPECT_EQ(tex_mipgen_collect_mips(&r), 0u);  // the frame is not even submitted
    gpu_end_frame();
    gpu_wait_idle();
    EXPECT_EQ(tex_mipgen_collect_mips(&r), 1u);
    EXPECT_EQ(r.fetched, 0x1Eu);  // levels 1 to 4
    gpu_texture_counts(&live, &limit);
    EXPECT_EQ(live, live_before);
}

// With the sRGB flag two black and two white texels give the linear mean encoded again (188), the
// alpha a plain mean.
TEST_F(TexMipgenGpuTest, srgb_chain_averages_in_linear_light) {
    const u8 px[16] = {0, 0, 0, 0, 255, 255, 255, 255, 0, 0, 0, 0, 255, 255, 255, 255};
    GpuTextureDesc td = {px, 16, GPU_TEXTURE_DATA_RGBA8_LINEAR, 2, 2, 0, 0};
    GpuTexture source = gpu_make_texture(&td);
    GpuStorageTextureDesc sd = {GPU_TEXTURE_KIND_2D, GPU_TEXTURE_FORMAT_RGBA8, 2, 2, 0, 0, 2};
    GpuTexture mips = gpu_make_storage_texture(&sd);
    ASSERT_TRUE(source && mips);
    gpu_begin_frame();
    tex_mipgen_record_downsample_chain(source, mips, 2, 2, 2, 1);
    gpu_end_frame();
    gpu_wait_idle();
    u8 level0[16] = {}, level1[4] = {};
    ASSERT_NE(gpu_read_texture(mips, 0, 0, level0, 16), 0u);
    ASSERT_NE(gpu_read_texture(mips, 1, 0, level1, 4), 0u);
    EXPECT_EQ(memcmp(level0, px, 16), 0);  // level 0 is the source, unchanged by the round trip
    for (u32 c = 0; c < 3; c++) EXPECT_NEAR(level1[c], 188, 1) << c;
    EXPECT_NEAR(level1[3], 128, 1);
    gpu_destroy_texture(source);
    gpu_destroy_texture(mips);
}

struct BoxCase {
    u32 sw, sh, dw, dh;
};

// The CPU reference of the box resize: the mean of the texels of [floor(r x), floor(r (x + 1))),
// r = source / destination worked out exactly.
static void box_reference(const u8* src, const BoxCase& c, u8* out) {
    for (u32 y = 0; y < c.dh; y++)
        for (u32 x = 0; x < c.dw; x++) {
            u32 x0 = c.sw * x / c.dw, x1 = c.sw * (x + 1) / c.dw, y0 = c.sh * y / c.dh, y1 = c.sh * (y + 1) / c.dh;
            if (x1 <= x0) x1 = x0 + 1;
            if (x1 > c.sw) x1 = c.sw;
            if (y1 <= y0) y1 = y0 + 1;
            if (y1 > c.sh) y1 = c.sh;
            for (u32 k = 0; k < 4; k++) {
                f32 sum = 0;
                for (u32 j = y0; j < y1; j++)
                    for (u32 i = x0; i < x1; i++) sum += src[(j * c.sw + i) * 4 + k];
                out[(y * c.dw + x) * 4 + k] = (u8)(sum / (f32)((x1 - x0) * (y1 - y0)) + 0.5f);
            }
        }
}

TEST_F(TexMipgenGpuTest, box_resize_averages_each_destination_area) {
    // 4 -> 3 across reads columns 0, 1, then 2 and 3 (ranges [0,1), [1,2), [2,4)). Edges that are
    // whole numbers a float ratio misses: 13 -> 11 ends with [11,13), 26 -> 22 has [11,13) at 10,
    // 27 -> 19 ends with [25,27).
    BoxCase cases[] = {{4, 1, 3, 1},   {64, 32, 20, 9}, {33, 17, 33, 5}, {7, 7, 1, 1},
                       {13, 1, 11, 1}, {26, 3, 22, 3},  {1, 27, 1, 19},  {13, 26, 11, 22}};
    for (const BoxCase& c : cases) {
        std::vector<u8> px = tex_test_image(c.sw, c.sh, c.sw + c.dw);
        GpuTexture source = gpu_make_texture_rgba8(c.sw, c.sh, px.data(), 0);
        ASSERT_TRUE(source);
        gpu_begin_frame();
        TexMipImage image = {};
        TexMipgenBoxReadback r;
        tex_mipgen_record_box_downsample(&r, source, c.sw, c.sh, c.dw, c.dh, &image, arena.get());
        EXPECT_EQ(r.own_dest, 1u);
        gpu_end_frame();
        gpu_wait_idle();
        ASSERT_EQ(tex_mipgen_collect(&r), 1u);
        EXPECT_EQ(r.own_dest, 0u);
        std::vector<u8> want((u64)c.dw * c.dh * 4);
        box_reference(px.data(), c, want.data());
        for (u64 b = 0; b < want.size(); b++)
            ASSERT_LE(abs((int)image.pixels[b] - (int)want[b]), 1) << c.sw << "->" << c.dw << " byte " << b;
        gpu_destroy_texture(source);
    }
}

TEST_F(TexMipgenGpuTest, box_resize_to_the_same_size_reads_the_source_and_makes_nothing) {
    std::vector<u8> px = tex_test_image(8, 8, 9);
    GpuTexture source = gpu_make_texture_rgba8(8, 8, px.data(), 0);
    u32 live_before = 0, limit = 0, live = 0;
    gpu_texture_counts(&live_before, &limit);
    gpu_begin_frame();
    TexMipImage image = {};
    TexMipgenBoxReadback r;
    tex_mipgen_record_box_downsample(&r, source, 8, 8, 8, 8, &image, arena.get());
    gpu_texture_counts(&live, &limit);
    EXPECT_EQ(live, live_before);
    EXPECT_EQ(r.read_source, 1u);
    EXPECT_EQ(r.dest, 0u);
    gpu_end_frame();
    gpu_wait_idle();
    ASSERT_EQ(tex_mipgen_collect(&r), 1u);
    EXPECT_EQ(memcmp(image.pixels, px.data(), px.size()), 0);
    gpu_destroy_texture(source);
}

}  // namespace
