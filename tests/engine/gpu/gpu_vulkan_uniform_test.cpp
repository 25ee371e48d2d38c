// The uniform chain on a real driver (lavapipe in CI) with the validation layer on: references
// resolve to 256-aligned device addresses of their block, a frame slot keeps the blocks its chain
// grew when it comes round again, and a block beyond the first, bound in a draw, is what the draw
// reads (checked on the pixels read back).
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/internal/gpu_vulkan.h"
#include "engine/gpu/internal/gpu_vulkan_pipeline.h"
#include "gpu_draw_fixture.h"
#include "support/test_log_capture.h"

namespace {

struct GpuUniformChainTest : GpuDrawTest {};

u32 uniform_grow_lines(const TestLogCapture& log) {
    u32 n = 0;
    for (const TestLogCapture::Line& l : log.lines)
        n += l.message.find("uniform chain of frame slot") != std::string::npos ? 1 : 0;
    return n;
}

TEST_F(GpuUniformChainTest, ReferencesResolveToAlignedAddressesAndSlotsKeepTheirBlocks) {
    TestLogCapture log;
    gpu_begin_frame();
    const u32 slot = gpu_vk_device()->slot;
    GpuUniformRef r[4];
    void* cpu;
    const u32 sizes[4] = {10, 300, 100, 20u << 20};
    u64 address[4];
    for (u32 i = 0; i < 4; i++) {
        gpu_upload_uniforms(&r[i], sizes[i], &cpu);
        ASSERT_NE(cpu, nullptr) << i;
        address[i] = gpu_vk_uniform_ref_address(&r[i]);
        EXPECT_NE(address[i], 0u) << i;
        EXPECT_EQ(address[i] % 256, 0u) << i;
    }
    // One block: its address plus the offsets. The 20 MiB upload starts a second block.
    EXPECT_EQ(address[1] - address[0], 256u);
    EXPECT_EQ(address[2] - address[0], 768u);
    EXPECT_EQ(r[3].block, 1u);
    EXPECT_TRUE(address[3] < address[0] || address[3] >= address[0] + (8u << 20));
    EXPECT_EQ(uniform_grow_lines(log), 1u);
    gpu_end_frame();
    // A reference of another frame resolves to nothing.
    gpu_begin_frame();
    EXPECT_EQ(gpu_vk_uniform_ref_address(&r[0]), 0u);
    while (gpu_vk_device()->slot != slot) {
        gpu_end_frame();
        gpu_begin_frame();
    }
    // Back in the same slot: its chain starts again at the first block's start and the second
    // block is still there (no block is made again).
    GpuUniformRef again, big;
    gpu_upload_uniforms(&again, 16, &cpu);
    EXPECT_EQ(gpu_vk_uniform_ref_address(&again), address[0]);
    gpu_upload_uniforms(&big, 20u << 20, &cpu);
    EXPECT_EQ(gpu_vk_uniform_ref_address(&big), address[3]);
    EXPECT_EQ(uniform_grow_lines(log), 1u);
    gpu_end_frame();
}

TEST_F(GpuUniformChainTest, ABlockBoundInADrawIsWhatTheDrawReads) {
    u8 white[4 * 4 * 4];
    memset(white, 255, sizeof white);
    GpuTexture tex = gpu_make_texture_rgba8(4, 4, white, 0);
    GpuPipeline p = pipeline("test_textured");
    ASSERT_TRUE(tex && p);
    ASSERT_TRUE(gpu_test_wait_ready(tex));
    gpu_begin_frame();
    // The first block is filled to its end, so the tint lands at the start of a second block.
    GpuUniformRef filler, tint_ref;
    void* cpu;
    gpu_upload_uniforms(&filler, 8u << 20, &cpu);
    ASSERT_NE(cpu, nullptr);
    const f32 tint[4] = {0.2f, 0.4f, 0.6f, 1.0f};
    gpu_upload_uniforms(&tint_ref, sizeof tint, &cpu);
    ASSERT_NE(cpu, nullptr);
    EXPECT_EQ(tint_ref.block, 1u);
    EXPECT_EQ(tint_ref.offset, 0u);
    memcpy(cpu, tint, sizeof tint);
    begin_texture_draw(p, tex);
    const f32 rect[4] = {-1, -1, 1, 1};
    gpu_apply_uniform_data(0, rect, sizeof rect);
    gpu_apply_uniforms(1, &tint_ref);
    gpu_draw(6, 1);
    gpu_end_pass();
    gpu_end_frame();
    expect_target([](u32, u32, u8* w) {
        w[0] = 51;
        w[1] = 102;
        w[2] = 153;
        w[3] = 255;
    });
    gpu_destroy_pipeline(p);
    gpu_destroy_texture(tex);
}

TEST_F(GpuUniformChainTest, FrameBlocksPastTheTableAreRefusedWhateverTheirSize) {
    struct {
        const char* what;
        u32 size;
        bool registered;
    } cases[] = {
        {"the rest of the table", GPU_FRAME_BLOCKS_BYTES - 16, true},
        {"one byte past it", GPU_FRAME_BLOCKS_BYTES - 15, false},
        {"a size whose sum with the bytes used wraps", 0xFFFFFFF0u, false},
        {"a size whose rounding wraps", 0xFFFFFFF8u, false},
    };
    GpuVkFrameBlocks* t = gpu_vk_frame_blocks();
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        memset(t, 0, sizeof *t);
        gpu_register_frame_uniform_block(1, 16);
        TestLogCapture log;
        gpu_register_frame_uniform_block(2, c.size);
        EXPECT_EQ(t->count, c.registered ? 2u : 1u);
        EXPECT_LE(t->used, GPU_FRAME_BLOCKS_BYTES);
        if (!c.registered) {
            EXPECT_EQ(log.last(), "gpu_register_frame_uniform_block: table full, block 2 binds per draw");
        }
    }
}

}  // namespace
