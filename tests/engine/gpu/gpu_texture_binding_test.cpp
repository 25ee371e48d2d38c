// How shaders reach textures, on a real Vulkan device (lavapipe in CI) with the validation layer
// on: draws that pick textures by slot from the slot table, texture-array bindings that read the
// slots from their texture's on, read back pixel by pixel.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "engine/gpu/gpu.h"
#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/internal/gpu_vulkan_pipeline.h"
#include "gpu_draw_fixture.h"

namespace {

// A w x h RGBA8 texture whose texel i has colour (base + 10 i, 255 - base - 20 i, 7 i, 255), ready.
struct TestTexture {
    GpuTexture handle = 0;
    u8 texels[4 * 4 * 4] = {};
    u32 width = 0;
    void make(u32 w, u32 h, u32 base) {
        width = w;
        for (u32 i = 0; i < w * h; i++) {
            texels[i * 4 + 0] = (u8)(base + 10 * i);
            texels[i * 4 + 1] = (u8)(255 - base - 20 * i);
            texels[i * 4 + 2] = (u8)(7 * i);
            texels[i * 4 + 3] = 255;
        }
        handle = gpu_make_texture_rgba8(w, h, texels, 0);
    }
    const u8* texel(u32 x, u32 y) const { return &texels[(y * width + x) * 4]; }
};

void expect_pixel(const u8* got, const u8* want, u32 x, u32 y) {
    for (u32 c = 0; c < 4; c++) ASSERT_EQ(got[c], want[c]) << "pixel " << x << "," << y << " channel " << c;
}

TEST_F(GpuDrawTest, SlotTableDrawShowsTheTextureEachQuadrantsSlotNames) {
    TestTexture tex[4];
    for (u32 i = 0; i < 4; i++) {
        tex[i].make(2, 2, 40 * i);
        ASSERT_NE(tex[i].handle, 0u);
        ASSERT_TRUE(gpu_test_wait_ready(tex[i].handle));
    }
    GpuPipeline p = pipeline("test_bindless");
    ASSERT_NE(p, 0u);
    // The layout takes the slot set as set 2; set 0 holds only the sampler and is not pushed.
    const GpuVkLayout* layout = &gpu_vk_pipeline_get(p)->layout;
    EXPECT_EQ(layout->slot_sets, 1u << 2);
    EXPECT_EQ(layout->push_set, 0u);
    // Quadrants left top, right top, left bottom, right bottom show textures 2, 0, 3, 1.
    const u32 order[4] = {2, 0, 3, 1};
    u32 slots[4];
    for (u32 q = 0; q < 4; q++) slots[q] = gpu_get_texture_srv_index(tex[order[q]].handle);
    gpu_begin_frame();
    begin_pass();
    gpu_apply_pipeline(p);
    gpu_set_push_constants(slots, sizeof slots);
    gpu_draw(6, 1);
    gpu_end_pass();
    gpu_end_frame();
    std::vector<u8> px = read_target();
    // Each quadrant is 8 x 8 pixels over a 2 x 2 texture: 4 x 4 pixels per texel.
    for (u32 y = 0; y < SIZE; y++)
        for (u32 x = 0; x < SIZE; x++) {
            const TestTexture& t = tex[order[(y / 8) * 2 + x / 8]];
            expect_pixel(&px[(y * SIZE + x) * 4], t.texel(x % 8 / 4, y % 8 / 4), x, y);
        }
    gpu_destroy_pipeline(p);
    for (auto& t : tex) gpu_destroy_texture(t.handle);
}

// The stripe (0, 1 or 2) the texture-array shader samples at pixel column x.
u32 stripe(u32 x, u32 size) {
    u32 k = (u32)(((f32)x + 0.5f) / (f32)size * 3.0f);
    return k < 2 ? k : 2;
}

TEST_F(GpuDrawTest, TextureArrayBindingReadsTheSlotsFromItsTexturesOn) {
    TestTexture tex[3];
    for (u32 i = 0; i < 3; i++) {
        tex[i].make(1, 1, 60 * i + 30);
        ASSERT_NE(tex[i].handle, 0u);
        ASSERT_TRUE(gpu_test_wait_ready(tex[i].handle));
    }
    u32 first = gpu_get_texture_srv_index(tex[0].handle);
    ASSERT_EQ(gpu_get_texture_srv_index(tex[1].handle), first + 1);
    ASSERT_EQ(gpu_get_texture_srv_index(tex[2].handle), first + 2);
    GpuPipeline p = pipeline("test_texture_array");
    ASSERT_NE(p, 0u);
    auto draw = [&]() {
        gpu_begin_frame();
        begin_pass();
        gpu_apply_pipeline(p);
        GpuBindings b = {};
        b.texture_count = 1;
        b.textures[0] = gpu_handle32(tex[0].handle);
        EXPECT_EQ(gpu_apply_bindings(&b), 1u);
        gpu_draw(6, 1);
        gpu_end_pass();
        gpu_end_frame();
        return read_target();
    };
    std::vector<u8> px = draw();
    for (u32 y = 0; y < SIZE; y++)
        for (u32 x = 0; x < SIZE; x++) expect_pixel(&px[(y * SIZE + x) * 4], tex[stripe(x, SIZE)].texel(0, 0), x, y);
    // A released slot is never written into a descriptor again: its element shows the bound texture.
    gpu_destroy_texture(tex[2].handle);
    px = draw();
    const u32 shown[3] = {0, 1, 0};
    for (u32 y = 0; y < SIZE; y++)
        for (u32 x = 0; x < SIZE; x++)
            expect_pixel(&px[(y * SIZE + x) * 4], tex[shown[stripe(x, SIZE)]].texel(0, 0), x, y);
    gpu_destroy_pipeline(p);
    gpu_destroy_texture(tex[0].handle);
    gpu_destroy_texture(tex[1].handle);
}

}  // namespace
