// The temporal upscaler on lavapipe, where the vendor's kit is never present (every call gives the
// unavailable answer), and its state machine over a double of the kit's table standing in for the
// vendor's library on an adapter said to be NVIDIA's. Nothing is upscaled: the double records
// what it was asked.
#include "engine/gpu/gpu_upscaler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "engine/gpu/internal/gpu_upscaler_kit.h"
#include "engine/gpu/internal/gpu_vulkan_pipeline.h"
#include "gpu_res_test.h"
#include "support/test_log_capture.h"

namespace {

struct UpParams {
    std::map<std::string, u32> ui;
    std::map<std::string, f32> f;
    std::map<std::string, void*> ptr;
    std::map<std::string, GpuUpscalerKitImage> images;  // what the resources pointed at when evaluated
};

// The double's whole state; one test at a time uses it.
struct UpDouble {
    std::atomic<u32> gate{1};  // 0 holds init until the test opens it
    std::atomic<u32> init_entered{0};
    u32 init_calls = 0, shutdowns = 0, evaluations = 0;
    i32 available = 1;
    i32 allocate_result = 0;
    std::vector<UpParams*> params;
    std::vector<void*> released_features;
    u32 destroyed_params = 0;
    u32 features = 0;
    UpParams caps;
    u32 settings_quality = ~0u;
};
UpDouble* g_up_double;

i32 up_init(const char*, u32, const char*, const wchar_t*, VkInstance, VkPhysicalDevice, VkDevice device,
            PFN_vkGetInstanceProcAddr, PFN_vkGetDeviceProcAddr, const GpuUpscalerKitCommonInfo*, u32 version) {
    g_up_double->init_entered = 1;
    while (!g_up_double->gate) std::this_thread::yield();
    g_up_double->init_calls++;
    return device && version == GPU_UPSCALER_KIT_SDK_VERSION ? 1 : (i32)0xBAD00001u;
}
// The optimal size is two thirds of the output; at the kit's quality value 0 the range is left out.
i32 up_settings(void* p) {
    UpParams* c = (UpParams*)p;
    g_up_double->settings_quality = c->ui["PerfQualityValue"];
    c->ui["OutWidth"] = c->ui["Width"] * 2 / 3;
    c->ui["OutHeight"] = c->ui["Height"] * 2 / 3;
    u32 range = g_up_double->settings_quality != 0;
    c->ui["DLSS.Get.Dynamic.Min.Render.Width"] = range ? c->ui["Width"] / 2 : 0;
    c->ui["DLSS.Get.Dynamic.Min.Render.Height"] = range ? c->ui["Height"] / 2 : 0;
    c->ui["DLSS.Get.Dynamic.Max.Render.Width"] = range ? c->ui["Width"] : 0;
    c->ui["DLSS.Get.Dynamic.Max.Render.Height"] = range ? c->ui["Height"] : 0;
    return 1;
}
i32 up_caps(void** out) {
    g_up_double->caps.ptr["DLSSOptimalSettingsCallback"] = (void*)up_settings;
    *out = &g_up_double->caps;
    return 1;
}
i32 up_allocate(void** out) {
    if (g_up_double->allocate_result) return g_up_double->allocate_result;
    g_up_double->params.push_back(new UpParams());
    *out = g_up_double->params.back();
    return 1;
}
i32 up_destroy(void* p) {
    if (p != &g_up_double->caps) g_up_double->destroyed_params++;
    return 1;
}
i32 up_create(VkCommandBuffer cmd, u32 feature, void* p, void** out) {
    if (!cmd || feature != GPU_UPSCALER_KIT_FEATURE_SUPER_SAMPLING || !p) return (i32)0xBAD00002u;
    *out = (void*)(uintptr_t)(0x1000 + ++g_up_double->features);
    return 1;
}
i32 up_evaluate(VkCommandBuffer cmd, const void* feature, const void* p, void*) {
    UpParams* c = (UpParams*)p;
    for (const char* name : {"Color", "Depth", "MotionVectors", "Output"})
        c->images[name] = *(const GpuUpscalerKitImage*)c->ptr[name];
    g_up_double->evaluations++;
    return cmd && feature ? 1 : (i32)0xBAD00003u;
}
i32 up_release(void* feature) {
    g_up_double->released_features.push_back(feature);
    return 1;
}
i32 up_shutdown(VkDevice) {
    g_up_double->shutdowns++;
    return 1;
}
void up_set_ui(void* p, const char* n, u32 v) {
    ((UpParams*)p)->ui[n] = v;
}
void up_set_f(void* p, const char* n, f32 v) {
    ((UpParams*)p)->f[n] = v;
}
void up_set_ptr(void* p, const char* n, void* v) {
    ((UpParams*)p)->ptr[n] = v;
}
i32 up_get_i(void* p, const char* n, i32* out) {
    *out = std::string(n) == "SuperSampling.Available" ? g_up_double->available : (i32)((UpParams*)p)->ui[n];
    return 1;
}
i32 up_get_ui(void* p, const char* n, u32* out) {
    *out = ((UpParams*)p)->ui[n];
    return 1;
}
i32 up_get_ptr(void* p, const char* n, void** out) {
    *out = ((UpParams*)p)->ptr[n];
    return *out ? 1 : (i32)0xBAD00004u;
}

const GpuUpscalerKit k_double_kit = {up_init,     up_caps,    up_allocate, up_destroy, up_create,
                                     up_evaluate, up_release, up_shutdown, up_set_ui,  up_set_f,
                                     up_set_ptr,  up_get_i,   up_get_ui,   up_get_ptr};

// A validated device whose adapter is taken to be NVIDIA's, with the double as the vendor's kit.
struct GpuUpscalerKitTest : GpuResTest {
    UpDouble state;
    void SetUp() override {
        g_up_double = &state;
        gpu_vk_upscaler_kit_override(&k_double_kit, 0x10DE);
        GpuResTest::SetUp();
    }
    void TearDown() override {
        GpuResTest::TearDown();
        gpu_vk_upscaler_kit_override(nullptr, 0);
        for (UpParams* p : state.params) delete p;
        g_up_double = nullptr;
    }
    GpuTemporalUpscaler make(u32 rw, u32 rh, u32 ow, u32 oh, u32 inverted) {
        GpuTemporalUpscalerDesc d = {};
        d.render_width = rw;
        d.render_height = rh;
        d.output_width = ow;
        d.output_height = oh;
        d.output_format = GPU_TEXTURE_FORMAT_RGBA16F;
        d.depth_inverted = inverted;
        d.mv_scale_x = -(f32)rw;
        d.mv_scale_y = (f32)rh;
        return gpu_make_temporal_upscaler(&d);
    }
};

}  // namespace

TEST_F(GpuResTest, UpscalerOnLavapipeGivesTheUnavailableAnswers) {
    gpu_temporal_upscale_preload();
    EXPECT_EQ(gpu_temporal_upscale_pending(), 0u);
    EXPECT_EQ(gpu_supports_temporal_upscale(), 0u);
    EXPECT_EQ(gpu_temporal_upscale_sync_loads(), 0u);  // the preload finished it: no load on a caller
    GpuTemporalUpscaleSettings s = {};
    EXPECT_EQ(gpu_temporal_upscale_optimal_settings(1, 1920, 1080, &s), 0u);
    u32 w = 1, h = 1;
    EXPECT_EQ(gpu_temporal_upscale_render_size(1920, 1080, &w, &h), 0u);
    GpuTemporalUpscalerDesc d = {};
    d.render_width = d.output_width = 16;
    d.render_height = d.output_height = 16;
    EXPECT_EQ(gpu_make_temporal_upscaler(&d), 0u);
    EXPECT_EQ(gpu_temporal_upscaler_output(1), 0u);
    gpu_destroy_temporal_upscaler(1);
    EXPECT_EQ(gpu_vk_upscaler_deferred_count(), 0u);
}

TEST_F(GpuUpscalerKitTest, PreloadLoadsOnItsThreadAndTheFirstQueryWaitsForIt) {
    state.gate = 0;
    gpu_temporal_upscale_preload();
    while (!state.init_entered) std::this_thread::yield();
    EXPECT_EQ(gpu_temporal_upscale_pending(), 1u);
    state.gate = 1;
    EXPECT_EQ(gpu_supports_temporal_upscale(), 1u);
    EXPECT_EQ(gpu_temporal_upscale_pending(), 0u);
    EXPECT_EQ(gpu_temporal_upscale_sync_loads(), 0u);
    gpu_temporal_upscale_preload();  // once per device
    EXPECT_EQ(state.init_calls, 1u);
}

TEST_F(GpuUpscalerKitTest, OptimalSettingsFollowTheQualityTable) {
    // Nothing preloaded: the first query loads on the caller's thread, once.
    struct Case {
        u32 quality, kit_value;
    };
    const Case cases[] = {{0, 5}, {1, 2}, {2, 1}, {3, 0}, {4, 3}, {9, 1}};
    for (const Case& k : cases) {
        GpuTemporalUpscaleSettings s = {};
        ASSERT_EQ(gpu_temporal_upscale_optimal_settings(k.quality, 1920, 1080, &s), 1u) << k.quality;
        EXPECT_EQ(state.settings_quality, k.kit_value) << k.quality;
        EXPECT_EQ(s.render_width, 1280u);
        EXPECT_EQ(s.render_height, 720u);
        // A range the kit leaves out (value 0) takes the optimal size.
        EXPECT_EQ(s.min_render_width, k.kit_value == 0 ? 1280u : 960u) << k.quality;
        EXPECT_EQ(s.max_render_height, k.kit_value == 0 ? 720u : 1080u) << k.quality;
    }
    EXPECT_EQ(gpu_temporal_upscale_sync_loads(), 1u);
    EXPECT_EQ(state.init_calls, 1u);
}

TEST_F(GpuUpscalerKitTest, KitWithoutSuperSamplingLeavesTheUpscalerUnavailable) {
    state.available = 0;
    state.caps.ui["SuperSampling.NeedsUpdatedDriver"] = 1;
    state.caps.ui["SuperSampling.MinDriverVersionMajor"] = 470;
    state.caps.ui["SuperSampling.MinDriverVersionMinor"] = 5;
    TestLogCapture log;
    EXPECT_EQ(gpu_supports_temporal_upscale(), 0u);
    EXPECT_EQ(log.last(), "ngx: DLSS needs a newer driver (minimum 470.5)");
    EXPECT_EQ(state.shutdowns, 1u);
    EXPECT_EQ(make(16, 16, 16, 16, 0), 0u);
}

TEST_F(GpuUpscalerKitTest, UpscalersEvaluateAndReleaseTheirKitObjectsOnceTheirFrameRetired) {
    // Output size equal to the render size asks for anti-aliasing only; flags follow the depth.
    GpuTemporalUpscaler native = make(16, 16, 16, 16, 0);
    GpuTemporalUpscaler up = make(8, 8, 16, 16, 1);
    ASSERT_NE(native, 0u);
    ASSERT_NE(up, 0u);
    ASSERT_EQ(state.params.size(), 2u);
    EXPECT_EQ(state.params[0]->ui["PerfQualityValue"], 5u);
    EXPECT_EQ(state.params[0]->ui["DLSS.Feature.Create.Flags"], 67u);
    EXPECT_EQ(state.params[1]->ui["PerfQualityValue"], 1u);
    EXPECT_EQ(state.params[1]->ui["DLSS.Feature.Create.Flags"], 75u);
    GpuTexture output = gpu_temporal_upscaler_output(up);
    GpuTextureInfo info = {};
    ASSERT_EQ(gpu_get_texture_info(output, &info), 1u);
    EXPECT_EQ(info.width, 16u);
    std::vector<u8> px = pattern(8 * 8 * 4, 1);
    GpuTexture color = gpu_make_texture_rgba8(8, 8, px.data(), 0);
    GpuTexture depth = gpu_make_texture_rgba8(8, 8, px.data(), 0);
    GpuTexture motion = gpu_make_texture_rgba8(8, 8, px.data(), 0);
    settle();
    GpuTemporalUpscaleInputs in = {color, depth, motion, 0.25f, -0.5f, 1, 0.0f};
    gpu_begin_frame();
    gpu_temporal_upscale(up, &in);
    EXPECT_EQ(gpu_vk_record_state()->graphics, 0u);
    gpu_end_frame();
    UpParams* p = state.params[1];
    EXPECT_EQ(state.evaluations, 1u);
    EXPECT_EQ(p->f["DLSS.Pre.Exposure"], 1.0f);  // 0 is sent as 1
    EXPECT_EQ(p->f["Jitter.Offset.Y"], -0.5f);
    EXPECT_EQ(p->f["MV.Scale.X"], -8.0f);
    EXPECT_EQ(p->ui["Reset"], 1u);
    EXPECT_EQ(p->ui["DLSS.Render.Subrect.Dimensions.Width"], 8u);
    EXPECT_EQ(p->images["Color"].image, gpu_vk_texture(color)->image);
    EXPECT_EQ(p->images["Output"].view, gpu_vk_texture(output)->view);
    EXPECT_EQ(p->images["Output"].read_write, 1u);
    EXPECT_EQ(p->images["Depth"].read_write, 0u);
    // Destroyed: the output goes now, the kit's objects at the first frame start more than three
    // frames after the frame counter of the destroy.
    gpu_destroy_temporal_upscaler(up);
    EXPECT_EQ(gpu_temporal_upscaler_output(up), 0u);
    EXPECT_EQ(gpu_get_texture_info(output, &info), 0u);
    EXPECT_EQ(gpu_vk_upscaler_deferred_count(), 1u);
    for (u32 i = 0; i < 4; i++) {
        gpu_begin_frame();
        gpu_end_frame();
    }
    EXPECT_TRUE(state.released_features.empty());
    gpu_begin_frame();
    gpu_end_frame();
    EXPECT_EQ(state.released_features.size(), 1u);
    EXPECT_EQ(gpu_vk_upscaler_deferred_count(), 0u);
    // Nine destroyed in one frame: the ninth waits for the GPU and releases the first eight.
    std::vector<GpuTemporalUpscaler> many;
    for (u32 i = 0; i < 9; i++) many.push_back(make(8, 8, 8, 8, 0));
    for (u32 i = 0; i < 8; i++) gpu_destroy_temporal_upscaler(many[i]);
    EXPECT_EQ(state.released_features.size(), 1u);
    gpu_destroy_temporal_upscaler(many[8]);
    EXPECT_EQ(state.released_features.size(), 9u);
    EXPECT_EQ(gpu_vk_upscaler_deferred_count(), 1u);
    // A kit that cannot give parameters makes nothing.
    state.allocate_result = (i32)0xBAD00005u;
    {
        TestLogCapture log;
        EXPECT_EQ(make(8, 8, 8, 8, 0), 0u);
        EXPECT_EQ(log.last(), "ngx: AllocateParameters failed (bad00005)");
    }
    gpu_destroy_temporal_upscaler(native);
    for (GpuTexture t : {color, depth, motion}) gpu_destroy_texture(t);
    settle();
}

TEST_F(GpuUpscalerKitTest, ShutdownReleasesWhatWaitsAndShutsTheKitDown) {
    GpuTemporalUpscaler a = make(8, 8, 8, 8, 0);
    ASSERT_NE(a, 0u);
    gpu_destroy_temporal_upscaler(a);
    EXPECT_EQ(gpu_vk_upscaler_deferred_count(), 1u);
    gpu_test_shutdown();  // the fixture's own teardown then finds no device
    EXPECT_EQ(state.released_features.size(), 1u);
    EXPECT_EQ(state.shutdowns, 1u);
}
