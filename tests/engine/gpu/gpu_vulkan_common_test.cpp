// The self-contained texture, depth-buffer and render-target helpers on lavapipe with the
// validation layer: each kind made and released against a descriptor set of the test's own, with
// the shader views only where they are asked for and possible; shutdown finds nothing left.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "engine/gpu/internal/gpu_vulkan.h"
#include "gpu_test_thread.h"

namespace {

// The fixture adds to the base's device what the helpers expect from their caller: a descriptor
// set with eight image slots and an upload context with command buffer and timeline semaphore.
// Each test passes its own slot counter to the create calls, checks which slot was handed out and
// how far the counter moved, then destroys the object and checks that its struct was cleared. The
// depth and target tests run over tables that pair each request with the expected result. Objects
// of the fixture live inside the device's lifetime, so they are made after the base's SetUp and
// released before its TearDown.
struct GpuVulkanCommon : GpuValidatedDeviceTest {
    // The handles start null because a failed assertion leaves SetUp early while TearDown still
    // runs; it releases just those that were made.
    VkDescriptorSetLayout layout = VK_NULL_HANDLE;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    VkDescriptorSet set = VK_NULL_HANDLE;
    // Its pool is a command pool, unrelated to the descriptor pool above, and its fence is a
    // timeline semaphore.
    GpuVkCommonUpload upload = {};

    static VkDevice dev() { return gpu_vk_device()->device; }

    void SetUp() override {
        GpuValidatedDeviceTest::SetUp();
        GpuDevice* d = gpu_vk_device();
        // Binding 0 is an array of eight sampled images; a slot number in the tests is an index
        // into it.
        VkDescriptorSetLayoutBinding b = {0, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 8, VK_SHADER_STAGE_FRAGMENT_BIT,
                                          nullptr};
        VkDescriptorSetLayoutCreateInfo li = {};
        li.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
        li.bindingCount = 1;
        li.pBindings = &b;
        ASSERT_EQ(vkCreateDescriptorSetLayout(d->device, &li, nullptr, &layout), VK_SUCCESS);
        // Room for exactly one set of that layout.
        VkDescriptorPoolSize size = {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 8};
        VkDescriptorPoolCreateInfo pi = {};
        pi.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
        pi.maxSets = 1;
        pi.poolSizeCount = 1;
        pi.pPoolSizes = &size;
        ASSERT_EQ(vkCreateDescriptorPool(d->device, &pi, nullptr, &pool), VK_SUCCESS);
        VkDescriptorSetAllocateInfo ai = {};
        ai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
        ai.descriptorPool = pool;
        ai.descriptorSetCount = 1;
        ai.pSetLayouts = &layout;
        ASSERT_EQ(vkAllocateDescriptorSets(d->device, &ai, &set), VK_SUCCESS);
        upload.device = d->device;
        upload.physical = d->physical;
        upload.queue = d->queue;
        VkCommandPoolCreateInfo ci = {};
        ci.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        // Command buffers may only be submitted to a queue of the family their pool was made for,
        // so this must match upload.queue.
        ci.queueFamilyIndex = d->queue_family;
        ASSERT_EQ(vkCreateCommandPool(d->device, &ci, nullptr, &upload.pool), VK_SUCCESS);
        VkCommandBufferAllocateInfo cai = {};
        cai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        cai.commandPool = upload.pool;
        cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        cai.commandBufferCount = 1;
        ASSERT_EQ(vkAllocateCommandBuffers(d->device, &cai, &upload.cmd), VK_SUCCESS);
        // The type is chained in through pNext; without it the semaphore would be binary and have
        // no counter to read. The zeroed initial value makes the count start at 0.
        VkSemaphoreTypeCreateInfo ti = {};
        ti.sType = VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO;
        ti.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
        VkSemaphoreCreateInfo si = {};
        si.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
        si.pNext = &ti;
        ASSERT_EQ(vkCreateSemaphore(d->device, &si, nullptr, &upload.fence), VK_SUCCESS);
    }
    void TearDown() override {
        // A test may have shut the device down itself, and dev() needs one.
        if (gpu_has_device()) {
            // Objects still in use by the queue must not be destroyed.
            vkDeviceWaitIdle(dev());
            if (upload.fence) vkDestroySemaphore(dev(), upload.fence, nullptr);
            // Destroying a pool also frees what was allocated from it: upload.cmd here, the
            // descriptor set with the next one.
            if (upload.pool) vkDestroyCommandPool(dev(), upload.pool, nullptr);
            if (pool) vkDestroyDescriptorPool(dev(), pool, nullptr);
            if (layout) vkDestroyDescriptorSetLayout(dev(), layout, nullptr);
        }
        GpuValidatedDeviceTest::TearDown();
    }
};

TEST_F(GpuVulkanCommon, TexturesTakeConsecutiveSlotsAndWaitForTheirUpload) {
    // Rows are four bytes a pixel, rounded up to 256: 65 pixels are 260 bytes and take 512, 64
    // fill 256 exactly, and 1 pixel still takes 256.
    EXPECT_EQ(gpu_vk_texture_row_pitch(65), 512u);
    EXPECT_EQ(gpu_vk_texture_row_pitch(64), 256u);
    EXPECT_EQ(gpu_vk_texture_row_pitch(1), 256u);
    // The source rows are packed at 260 bytes while the pitch is 512, so this width needs a copy
    // row by row. The 4 x 4 texture reads the first 64 bytes of the same buffer.
    std::vector<u8> pixels(65 * 3 * 4, 0x7f);
    // Starting at 2 shows that slots come from the counter and not from zero.
    u32 next = 2;
    GpuVkSimpleTexture a, b;
    ASSERT_EQ(gpu_vk_texture_create(&a, &upload, set, 0, &next, pixels.data(), 65, 3), 1u);
    ASSERT_EQ(gpu_vk_texture_create(&b, &upload, set, 0, &next, pixels.data(), 4, 4), 1u);
    EXPECT_EQ(a.slot, 2u);
    EXPECT_EQ(b.slot, 3u);
    EXPECT_EQ(next, 4u);
    EXPECT_EQ(upload.fence_value, 2u);  // one fence value per texture, each already reached
    u64 reached = 0;
    // The counter is read without waiting, so 2 here means that both uploads had finished when
    // create returned.
    ASSERT_EQ(vkGetSemaphoreCounterValue(dev(), upload.fence, &reached), VK_SUCCESS);
    EXPECT_EQ(reached, 2u);
    EXPECT_EQ(a.width, 65u);
    EXPECT_EQ(a.height, 3u);
    gpu_vk_texture_destroy(dev(), &a);
    gpu_vk_texture_destroy(dev(), &b);
    EXPECT_EQ(a.image, (VkImage)VK_NULL_HANDLE);
    EXPECT_EQ(a.width, 0u);
}

// One request and the view index it should yield. Each row starts its counter at 0, so a view that
// is made gets index 0.
struct DepthHelperCase {
    VkFormat format;
    u32 samples, sampled;
    u32 give_counter;
    i32 srv_index;  // -1: no shader view
};

const DepthHelperCase depth_helper_cases[] = {
    {VK_FORMAT_D32_SFLOAT, 1, 1, 1, 0},  {VK_FORMAT_D32_SFLOAT, 4, 1, 1, 0},  // multisampled views
    {VK_FORMAT_D16_UNORM, 1, 1, 1, -1},   // sampled, but this format gets no shader view
    {VK_FORMAT_D32_SFLOAT, 1, 0, 1, -1},  // not asked for
    {VK_FORMAT_D32_SFLOAT, 1, 1, 0, -1},  // no counter
};

TEST_F(GpuVulkanCommon, DepthBuffersGetShaderViewsOnlyWhereAskedAndPossible) {
    for (const DepthHelperCase& c : depth_helper_cases) {
        u32 next = 0;
        GpuVkDepthBufferDesc desc = {(u32)c.format, c.samples, c.sampled};
        GpuVkDepthBuffer z;
        ASSERT_EQ(gpu_vk_depth_buffer_create(&z, dev(), gpu_vk_device()->physical, 32, 16, &desc, set, 0,
                                             c.give_counter ? &next : nullptr),
                  VK_SUCCESS)
            << c.format;
        EXPECT_NE(z.dsv, (VkImageView)VK_NULL_HANDLE);
        EXPECT_EQ(z.srv_index, c.srv_index) << c.format << " " << c.samples;
        // Handle, index and counter must agree: without a view the handle is null, the index -1
        // and no slot is used up.
        EXPECT_EQ(z.srv != VK_NULL_HANDLE, c.srv_index >= 0);
        EXPECT_EQ(next, c.srv_index >= 0 ? 1u : 0u);
        EXPECT_EQ(z.samples, c.samples);
        EXPECT_EQ(z.use, (u32)GPU_USE_DEPTH_WRITE);
        gpu_vk_depth_buffer_destroy(dev(), &z);
        GpuVkDepthBuffer zero = {};
        // Compares the whole struct, so destroy has to clear every field and not just the handles.
        EXPECT_EQ(memcmp(&z, &zero, sizeof z), 0);
    }
}

struct TargetHelperCase {
    u32 samples, readable, give_counter;
    u32 use;
    i32 srv_index;
};

// The starting use follows readable alone, while a view also needs the counter; the second row
// keeps the two apart.
const TargetHelperCase target_helper_cases[] = {
    {1, 0, 1, GPU_USE_RENDER_TARGET, -1},
    {1, 1, 0, GPU_USE_SHADER_READ, -1},  // readable, but no counter: no view
    {1, 1, 1, GPU_USE_SHADER_READ, 0},
    {4, 0, 1, GPU_USE_RENDER_TARGET, -1},
};

TEST_F(GpuVulkanCommon, RenderTargetsStartInTheirUseAndGetAViewOnlyWhenReadable) {
    for (const TargetHelperCase& c : target_helper_cases) {
        u32 next = 0;
        GpuVkRenderTargetDesc desc = {VK_FORMAT_R8G8B8A8_UNORM, c.samples, c.readable};
        GpuVkSimpleRenderTarget rt;
        ASSERT_EQ(gpu_vk_render_target_create(&rt, dev(), gpu_vk_device()->physical, 24, 24, &desc, set, 0,
                                              c.give_counter ? &next : nullptr),
                  1u);
        // The attachment view exists in every row, whether or not shaders can read the target.
        EXPECT_NE(rt.rtv, (VkImageView)VK_NULL_HANDLE);
        EXPECT_EQ(rt.use, c.use);
        EXPECT_EQ(rt.srv_index, c.srv_index);
        EXPECT_EQ(next, c.srv_index >= 0 ? 1u : 0u);
        EXPECT_EQ(rt.format, (u32)VK_FORMAT_R8G8B8A8_UNORM);
        gpu_vk_render_target_destroy(dev(), &rt);
        EXPECT_EQ(rt.image, (VkImage)VK_NULL_HANDLE);
    }
}

}  // namespace
