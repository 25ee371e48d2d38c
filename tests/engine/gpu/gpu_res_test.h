// The GPU resource tests' fixture: a validated offscreen device of 32 x 16 whose teardown also
// checks that every buffer, texture and render target a test made was destroyed.
#pragma once

#include <string.h>

#include <vector>

#include "engine/gpu/internal/gpu_res.h"
#include "gpu_test_thread.h"
#include "lib/allocator_tlsf.h"

struct GpuResTest : GpuValidatedDeviceTest {
    GpuResTest() { width = 32, height = 16; }
    void TearDown() override {
        EXPECT_EQ(gpu_res_live_objects(), 0u);
        GpuValidatedDeviceTest::TearDown();
    }
    // Runs frames until every frame submitted so far has completed.
    void settle(u32 frames = 1) {
        for (u32 i = 0; i < frames; i++) {
            gpu_begin_frame();
            gpu_end_frame();
        }
        gpu_wait_idle();
    }
    // A buffer's first `bytes` as the GPU has them: copied into a readable buffer in a frame and
    // read back once that frame is done.
    static std::vector<u8> read_back(GpuBuffer buffer, u32 bytes) {
        GpuBufferDesc rd = {GPU_BUFFER_STORAGE, GPU_BUFFER_GPU_WRITE, bytes, 0, nullptr, 1, "test readback", 0};
        GpuBuffer rb = gpu_make_buffer(&rd);
        std::vector<u8> got(bytes);
        gpu_begin_frame();
        gpu_copy_buffer(rb, 0, buffer, 0, bytes);
        gpu_queue_buffer_read(rb);
        gpu_end_frame();
        gpu_wait_idle();
        EXPECT_EQ(gpu_get_buffer_read(rb, 0, got.data(), bytes), 1u);
        gpu_destroy_buffer(rb);
        return got;
    }
    static std::vector<u8> pattern(u32 n, u32 seed) {
        std::vector<u8> v(n);
        for (u32 i = 0; i < n; i++) v[i] = (u8)(i * 7 + seed * 13 + (i >> 8));
        return v;
    }
};

// The raw bytes of one level of one layer of a settled texture, copied on the queue (block-compressed
// ones too): `row_texels` texels a row, `rows` texel rows.
inline std::vector<u8> gpu_test_raw_level(GpuTexture h, u32 mip, u32 layer, u32 bytes, u32 row_texels, u32 rows) {
    GpuVkTexture* t = gpu_vk_texture(h);
    std::vector<u8> out(bytes);
    GpuVkHostBuffer hb;
    if (!t || gpu_vk_host_buffer(bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT, 1, &hb) != VK_SUCCESS) return {};
    gpu_vk_texture_transition(t, GPU_USE_COPY_SOURCE);
    VkCommandBuffer cmd = gpu_vk_upload_context_list();
    VkBufferImageCopy c = {};
    c.bufferRowLength = row_texels;
    c.bufferImageHeight = rows;
    c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, mip, layer, 1};
    c.imageExtent = {t->width >> mip ? t->width >> mip : 1, t->height >> mip ? t->height >> mip : 1, 1};
    vkCmdCopyImageToBuffer(cmd, t->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, hb.buffer, 1, &c);
    if (gpu_vk_submit_upload_context(nullptr, 1)) memcpy(out.data(), hb.cpu, bytes);
    gpu_vk_host_buffer_release(&hb);
    return out;
}

// The same with a heap for the caller-side tables a test's records keep (through `allocator`).
struct GpuResHeapTest : GpuResTest {
    TlsfHeap* heap = nullptr;
    Allocator allocator = {};
    void SetUp() override {
        GpuResTest::SetUp();
        heap = TLSF_CREATE(QV_MB(64), QV_MB(1));
        tlsf_allocator(&allocator, heap);
    }
    void TearDown() override {
        GpuResTest::TearDown();
        tlsf_destroy(heap);
    }
};
