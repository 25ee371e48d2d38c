// How shaders reach textures, on a real Vulkan device (lavapipe in CI) with the validation layer
// on: draws that pick textures by slot from the slot table, texture-array bindings that read the
// slots from their texture's on, read back pixel by pixel.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "engine/gpu/gpu.h"
#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/internal/gpu_res.h"
#include "engine/gpu/internal/gpu_vulkan_pipeline.h"
#include "gpu_draw_fixture.h"
#include "support/test_log_capture.h"

namespace {

// A w x h RGBA8 texture whose texel i has colour (base + 10 i, 255 - base - 20 i, 7 i, 255), ready.
struct TestTexture {
    GpuTexture handle = 0;
    // Room for 16 texels of four bytes, so w * h passed to make must not exceed 16.
    u8 texels[4 * 4 * 4] = {};
    u32 width = 0;
    // Fills the CPU copy first and uploads from it, so texel() later gives the exact bytes a
    // sampled pixel must match. It neither checks the handle nor waits; the tests do both before
    // they ask for the slot.
    void make(u32 w, u32 h, u32 base) {
        width = w;
        for (u32 i = 0; i < w * h; i++) {
            // With base 40, texel 3 becomes (70, 155, 21, 255). The bases and sizes used here keep
            // every channel within 0 to 255, so no cast wraps.
            texels[i * 4 + 0] = (u8)(base + 10 * i);
            texels[i * 4 + 1] = (u8)(255 - base - 20 * i);
            texels[i * 4 + 2] = (u8)(7 * i);
            texels[i * 4 + 3] = 255;
        }
        handle = gpu_make_texture_rgba8(w, h, texels, 0);
    }
    // Rows are packed at the width given to make: in a 2 x 2 texture, (1, 1) is texel 3, at byte
    // 12.
    const u8* texel(u32 x, u32 y) const { return &texels[(y * width + x) * 4]; }
};

// One frame drawing the slot-table quadrants the four slots name.
void slot_draw(GpuDrawTest* f, GpuPipeline p, const u32 slots[4]) {
    gpu_begin_frame();
    f->begin_pass();
    gpu_apply_pipeline(p);
    // The four slot numbers travel as 16 bytes of push constants. No gpu_apply_bindings call is
    // made, so the shader can find the textures only through these numbers.
    gpu_set_push_constants(slots, 4 * sizeof(u32));
    gpu_draw(6, 1);
    gpu_end_pass();
    gpu_end_frame();
}

// ASSERT_EQ returns from this helper alone, at the first channel that differs. The caller's loop
// goes on, so a wrong pixel gives one failure and the remaining pixels are still compared.
void expect_pixel(const u8* got, const u8* want, u32 x, u32 y) {
    for (u32 c = 0; c < 4; c++) ASSERT_EQ(got[c], want[c]) << "pixel " << x << "," << y << " channel " << c;
}

TEST_F(GpuDrawTest, SlotTableDrawShowsTheTextureEachQuadrantsSlotNames) {
    TestTexture tex[4];
    for (u32 i = 0; i < 4; i++) {
        // Bases 40 apart keep the red ranges separate (0 to 30, 40 to 70, 80 to 110, 120 to 150),
        // so a texel of the wrong texture cannot match by chance.
        tex[i].make(2, 2, 40 * i);
        ASSERT_NE(tex[i].handle, 0u);
        ASSERT_TRUE(gpu_test_wait_ready(tex[i].handle));
    }
    GpuPipeline p = pipeline("test_bindless");
    ASSERT_NE(p, 0u);
    // The layout takes the slot set as set 2; set 0 holds only the sampler and is not pushed.
    const GpuVkLayout* layout = &gpu_vk_pipeline_get(p)->layout;
    // A bit mask with one bit per descriptor set: set 2 gives 4. The exact compare also fails if a
    // further set is marked.
    EXPECT_EQ(layout->slot_sets, 1u << 2);
    EXPECT_EQ(layout->push_set, 0u);
    // Quadrants left top, right top, left bottom, right bottom show textures 2, 0, 3, 1.
    const u32 order[4] = {2, 0, 3, 1};
    u32 slots[4];
    // No quadrant shows the texture of its own number, so a shader that used the quadrant index in
    // place of the slot would fail everywhere.
    for (u32 q = 0; q < 4; q++) slots[q] = gpu_get_texture_srv_index(tex[order[q]].handle);
    slot_draw(this, p, slots);
    std::vector<u8> px = read_target();
    // Each quadrant is 8 x 8 pixels over a 2 x 2 texture: 4 x 4 pixels per texel.
    for (u32 y = 0; y < SIZE; y++)
        for (u32 x = 0; x < SIZE; x++) {
            // Pixel (13, 3) lies in quadrant 1, which shows texture 0, and 13 % 8 / 4 = 1 picks
            // texel (1, 0): (10, 235, 7, 255). The constants 8 and 4 hold only for a target of 16
            // x 16 pixels.
            const TestTexture& t = tex[order[(y / 8) * 2 + x / 8]];
            expect_pixel(&px[(y * SIZE + x) * 4], t.texel(x % 8 / 4, y % 8 / 4), x, y);
        }
    gpu_destroy_pipeline(p);
    for (auto& t : tex) gpu_destroy_texture(t.handle);
}

// A texture whose slot is replaced is drawn through its new slot at once.
TEST_F(GpuDrawTest, ReplacedSlotIsWhatTheNextDrawSamples) {
    TestTexture tex;
    tex.make(2, 2, 90);
    ASSERT_NE(tex.handle, 0u);
    ASSERT_TRUE(gpu_test_wait_ready(tex.handle));
    GpuVkTexture* t = gpu_vk_texture(tex.handle);
    u32 old = t->slot;
    // Changes t->slot in place through the pointer, which is why the old number is saved first.
    gpu_vk_srv_slot_replace(&t->slot);
    // The view has to be in the new slot before the draw, which samples through that number.
    gpu_vk_slot_write(t->slot, t->view);
    ASSERT_NE(t->slot, old);
    EXPECT_EQ(gpu_get_texture_srv_index(tex.handle), t->slot);
    GpuPipeline p = pipeline("test_bindless");
    ASSERT_NE(p, 0u);
    u32 slots[4];
    // Asked for after the replacement; a number kept from before it would name the old slot. All
    // four quadrants show the same texture, so the check below needs no quadrant lookup.
    for (u32& s : slots) s = gpu_get_texture_srv_index(tex.handle);
    slot_draw(this, p, slots);
    std::vector<u8> px = read_target();
    for (u32 y = 0; y < SIZE; y++)
        for (u32 x = 0; x < SIZE; x++) expect_pixel(&px[(y * SIZE + x) * 4], tex.texel(x % 8 / 4, y % 8 / 4), x, y);
    gpu_destroy_pipeline(p);
    gpu_destroy_texture(tex.handle);
}

// The stripe (0, 1 or 2) the texture-array shader samples at pixel column x.
u32 stripe(u32 x, u32 size) {
    // The half moves x to the pixel's centre. At size 16, column 4 gives 0.84 and column 5 gives
    // 1.03, so the stripes cover columns 0 to 4, 5 to 10 and 11 to 15. Without the half, column 5
    // would fall into stripe 0.
    u32 k = (u32)(((f32)x + 0.5f) / (f32)size * 3.0f);
    // Keeps the result a valid index into three textures even if the product were to reach 3.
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
    // The array elements are the slots that follow the bound texture's, so the three textures must
    // have consecutive slots for the expected stripes to hold. If they do not, the test stops here
    // rather than report wrong pixels.
    ASSERT_EQ(gpu_get_texture_srv_index(tex[1].handle), first + 1);
    ASSERT_EQ(gpu_get_texture_srv_index(tex[2].handle), first + 2);
    GpuPipeline p = pipeline("test_texture_array");
    ASSERT_NE(p, 0u);
    // Used before and after the third texture is destroyed, with the same binding both times, so
    // any change in the picture comes from the slots.
    auto draw = [&]() {
        gpu_begin_frame();
        begin_pass();
        gpu_apply_pipeline(p);
        GpuBindings b = {};
        b.texture_count = 1;
        // Only the first texture is named; the other two are reached through the slots after it.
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
    // Element 2 falls back to texture 0, so columns 11 to 15 turn from (150, 105, 0) to (30, 225,
    // 0).
    const u32 shown[3] = {0, 1, 0};
    for (u32 y = 0; y < SIZE; y++)
        for (u32 x = 0; x < SIZE; x++)
            expect_pixel(&px[(y * SIZE + x) * 4], tex[shown[stripe(x, SIZE)]].texel(0, 0), x, y);
    gpu_destroy_pipeline(p);
    gpu_destroy_texture(tex[0].handle);
    gpu_destroy_texture(tex[1].handle);
}

}  // namespace

namespace {

// Dispatches that hand storage writes to each other, with the layer checking the barriers between them.
struct GpuSyncDrawTest : GpuDrawTest {
    // gtest constructs the fixture before it calls SetUp, so the flag is already set by then.
    GpuSyncDrawTest() { sync_validation = true; }
};

TEST_F(GpuSyncDrawTest, ComputeWritesTheStorageMipsItIsGiven) {
    // The last three values are depth, layers and mips. The mips measure 16, 8 and 4 texels a
    // side, and the test writes the last two.
    GpuStorageTextureDesc sd = {GPU_TEXTURE_KIND_2D, GPU_TEXTURE_FORMAT_RGBA8, 16, 16, 0, 0, 3};
    GpuTexture tex = gpu_make_storage_texture(&sd);
    GpuComputePipeline cp = gpu_make_compute_pipeline(gpu_shader_find_compute(&test_gpu_shader_records, "test_store"));
    ASSERT_TRUE(tex && cp);
    gpu_begin_frame();
    gpu_apply_compute_pipeline(cp);
    // Different bases show up in the blue channel, so a write that landed in the wrong mip is
    // noticed.
    const u32 bases[2] = {5, 9};
    for (u32 mip = 1; mip <= 2; mip++) {
        GpuComputeBindings b = {};
        b.storage_texture_count = 1;
        b.storage_textures[0] = {gpu_handle32(tex), mip};
        gpu_apply_compute_bindings(&b);
        gpu_set_push_constants(&bases[mip - 1], 4);
        gpu_dispatch(1, 1, 1);
    }
    // Mip 1 again: the rewrite waits for the first one's writes.
    GpuComputeBindings again = {};
    again.storage_texture_count = 1;
    again.storage_textures[0] = {gpu_handle32(tex), 1};
    gpu_apply_compute_bindings(&again);
    // The same base as before leaves the expected pixels unchanged. What this dispatch adds is a
    // write after a write to the same mip, for the layer to check.
    gpu_set_push_constants(&bases[0], 4);
    gpu_dispatch(1, 1, 1);
    gpu_end_frame();
    gpu_wait_idle();
    for (u32 mip = 1; mip <= 2; mip++) {
        // Gives 8 for mip 1 and 4 for mip 2, which relies on SIZE being equal to the texture's
        // width of 16.
        u32 size = SIZE >> mip;
        std::vector<u8> px(size * size * 4);
        ASSERT_NE(gpu_read_texture(tex, mip, 0, px.data(), (u32)px.size()), 0u) << mip;
        u32 base = bases[mip - 1];
        for (u32 y = 0; y < size; y++)
            for (u32 x = 0; x < size; x++) {
                // In mip 2, with base 9, texel (3, 2) is (57, 32, 9, 255).
                const u8 want[4] = {(u8)(x * 16 + base), (u8)(y * 16), (u8)base, 255};
                expect_pixel(&px[(y * size + x) * 4], want, x, y);
            }
    }
    gpu_destroy_compute_pipeline(cp);
    gpu_destroy_texture(tex);
}

TEST_F(GpuSyncDrawTest, ComputeSamplesOneMipWhileWritingTheNext) {
    GpuStorageTextureDesc sd = {GPU_TEXTURE_KIND_2D, GPU_TEXTURE_FORMAT_RGBA8, 16, 16, 0, 0, 2};
    GpuTexture tex = gpu_make_storage_texture(&sd);
    GpuComputePipeline store =
        gpu_make_compute_pipeline(gpu_shader_find_compute(&test_gpu_shader_records, "test_store"));
    GpuComputePipeline down =
        gpu_make_compute_pipeline(gpu_shader_find_compute(&test_gpu_shader_records, "test_downsample"));
    ASSERT_TRUE(tex && store && down);
    const u32 base = 5;
    gpu_begin_frame();
    gpu_apply_compute_pipeline(store);
    GpuComputeBindings b = {};
    b.storage_texture_count = 1;
    b.storage_textures[0] = {gpu_handle32(tex), 0};
    gpu_apply_compute_bindings(&b);
    gpu_set_push_constants(&base, 4);
    // Four groups fill the 16 x 16 texels of mip 0, 8 x 8 each; the downsample below needs one
    // group for the 8 x 8 texels of mip 1.
    gpu_dispatch(2, 2, 1);
    // One dispatch reads mip 0 of the texture and writes its mip 1.
    gpu_apply_compute_pipeline(down);
    // The binding struct is reused: its storage entry moves on to mip 1, and the same texture is
    // added as a sampled one.
    b.storage_textures[0] = {gpu_handle32(tex), 1};
    b.texture_count = 1;
    b.textures[0] = gpu_handle32(tex);
    gpu_apply_compute_bindings(&b);
    gpu_dispatch(1, 1, 1);
    gpu_end_frame();
    gpu_wait_idle();
    std::vector<u8> px(8 * 8 * 4);
    ASSERT_NE(gpu_read_texture(tex, 1, 0, px.data(), (u32)px.size()), 0u);
    // Mip 0 holds (16 x + base, 16 y, base); the mean of a 2 x 2 block is (32 x + 8 + base, 32 y + 8, base).
    for (u32 y = 0; y < 8; y++)
        for (u32 x = 0; x < 8; x++) {
            // Texel (1, 0) averages mip 0 columns 2 and 3, whose reds are 37 and 53: 45, or 32 + 8
            // + 5. Every mean is a whole number of at most 237, so the compare can be exact.
            const u8 want[4] = {(u8)(32 * x + 8 + base), (u8)(32 * y + 8), (u8)base, 255};
            expect_pixel(&px[(y * 8 + x) * 4], want, x, y);
        }
    gpu_destroy_compute_pipeline(store);
    gpu_destroy_compute_pipeline(down);
    gpu_destroy_texture(tex);
}

TEST_F(GpuDrawTest, ComputeRefusesTexturesWithoutStorageViews) {
    GpuTexture plain = gpu_make_texture_rgba8(1, 1, "\xff\xff\xff\xff", 0);
    GpuStorageTextureDesc sd = {GPU_TEXTURE_KIND_2D, GPU_TEXTURE_FORMAT_RGBA8, 4, 4, 0, 0, 1};
    GpuTexture storage = gpu_make_storage_texture(&sd);
    GpuComputePipeline cp = gpu_make_compute_pipeline(gpu_shader_find_compute(&test_gpu_shader_records, "test_store"));
    ASSERT_TRUE(plain && storage && cp);
    TestLogCapture log;
    gpu_begin_frame();
    gpu_apply_compute_pipeline(cp);
    // Three ways to be refused: a texture made without storage use, a mip past the only one the
    // texture has, and the null handle.
    struct {
        GpuTexture texture;
        u32 mip;
    } cases[] = {{plain, 0}, {storage, 1}, {0, 0}};
    for (auto& c : cases) {
        GpuComputeBindings b = {};
        b.storage_texture_count = 1;
        b.storage_textures[0] = {gpu_handle32(c.texture), c.mip};
        gpu_apply_compute_bindings(&b);
        EXPECT_EQ(log.last(), "gpu_apply_compute_bindings: invalid or non-storage texture at slot 0");
    }
    gpu_dispatch(1, 1, 1);  // dropped, reported
    gpu_end_frame();
    // Read after the frame has ended, so it also shows that ending the frame logged nothing after
    // the drop.
    EXPECT_EQ(log.last(), "vulkan: dispatch dropped: incomplete compute bindings (see prior errors)");
    gpu_destroy_compute_pipeline(cp);
    gpu_destroy_texture(plain);
    gpu_destroy_texture(storage);
}

TEST_F(GpuDrawTest, StorageTextureKindsAndLimits) {
    // The chain length follows the largest side, depth included: 2 x 2 x 16 has five mips (16, 8,
    // 4, 2, 1), while 8 x 8 has four. The request for 17 is over both limits and must report the
    // cap of 16. A cube is given by its width alone and counts six layers.
    struct {
        const char* what;
        GpuStorageTextureDesc desc;
        const char* refusal;  // null: made
        // Compared only for textures that are made; the refused rows leave them at zero.
        u32 kind, layers, mips;
    } cases[] = {
        {"2D with mips",
         {GPU_TEXTURE_KIND_2D, GPU_TEXTURE_FORMAT_RGBA8, 8, 8, 0, 0, 4},
         nullptr,
         GPU_TEXTURE_KIND_2D,
         1,
         4},
        {"an array of one layer is 2D",
         {GPU_TEXTURE_KIND_ARRAY, GPU_TEXTURE_FORMAT_RGBA8, 8, 8, 0, 1, 1},
         nullptr,
         GPU_TEXTURE_KIND_2D,
         1,
         1},
        {"an array",
         {GPU_TEXTURE_KIND_ARRAY, GPU_TEXTURE_FORMAT_R32F, 8, 8, 0, 3, 2},
         nullptr,
         GPU_TEXTURE_KIND_ARRAY,
         3,
         2},
        {"a cube",
         {GPU_TEXTURE_KIND_CUBE, GPU_TEXTURE_FORMAT_RGBA16F, 8, 0, 0, 0, 2},
         nullptr,
         GPU_TEXTURE_KIND_CUBE,
         6,
         2},
        {"a volume keeps one layer",
         {GPU_TEXTURE_KIND_3D, GPU_TEXTURE_FORMAT_RGBA8, 8, 8, 0, 0, 1},
         nullptr,
         GPU_TEXTURE_KIND_3D,
         1,
         1},
        {"the whole chain",
         {GPU_TEXTURE_KIND_3D, GPU_TEXTURE_FORMAT_RGBA8, 2, 2, 16, 0, 5},
         nullptr,
         GPU_TEXTURE_KIND_3D,
         1,
         5},
        {"more mips than the chain",
         {GPU_TEXTURE_KIND_2D, GPU_TEXTURE_FORMAT_RGBA8, 8, 8, 0, 0, 5},
         "gpu_make_storage_texture: 5 mips exceeds the 4 a 8 x 8 x 1 texture has",
         0,
         0,
         0},
        {"17 mips",
         {GPU_TEXTURE_KIND_2D, GPU_TEXTURE_FORMAT_RGBA8, 8, 8, 0, 0, 17},
         "gpu_make_storage_texture: 17 mips exceeds the 16 cap",
         0,
         0,
         0},
        {"too deep",
         {GPU_TEXTURE_KIND_3D, GPU_TEXTURE_FORMAT_RGBA8, 8, 8, 2049, 0, 1},
         "gpu_make_storage_texture: depth 2049 exceeds the 2048 limit",
         0,
         0,
         0},
        {"kind 4",
         {4, GPU_TEXTURE_FORMAT_RGBA8, 8, 8, 0, 0, 1},
         "gpu_make_storage_texture: kind 4 is not a storage kind",
         0,
         0,
         0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestLogCapture log;
        GpuTexture t = gpu_make_storage_texture(&c.desc);
        if (c.refusal) {
            EXPECT_EQ(t, 0u);
            EXPECT_EQ(log.last(), c.refusal);
            // A refused description gives the null handle, so there is nothing to query or
            // destroy.
            continue;
        }
        ASSERT_NE(t, 0u);
        // Compared with the row's own kind and not desc.kind, since an array of one layer comes
        // back as 2D.
        EXPECT_EQ(gpu_get_texture_kind(t), c.kind);
        GpuTextureInfo info = {};
        ASSERT_EQ(gpu_get_texture_info(t, &info), 1u);
        EXPECT_EQ(info.layers, c.layers);
        EXPECT_EQ(info.mips, c.mips);
        EXPECT_EQ(gpu_vk_texture(t)->storage_mips, c.mips);
        gpu_destroy_texture(t);
    }
}

}  // namespace
